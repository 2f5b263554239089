// A loopback port the system has free now, with room above it for a node's
// listeners (they take the ports after the well-known one); 0 when none.
#ifndef ZEB_TESTS_COMMON_FREE_PORT_H
#define ZEB_TESTS_COMMON_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

inline uint16_t zeb_test_free_port()
{
    for (int attempt = 0; attempt < 64; attempt++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return 0;
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof sa;
        uint16_t port = 0;
        if (bind(s, (struct sockaddr *)&sa, sizeof sa) == 0 && getsockname(s, (struct sockaddr *)&sa, &l) == 0)
            port = ntohs(sa.sin_port);
        close(s);
        if (port != 0 && port <= 60000)
            return port;
    }
    return 0;
}

#endif
