// Blocking socket helpers for tests that speak a wire protocol by hand
// (fake peers, fake port daemons, hostile peers).
#ifndef ZEB_TESTS_COMMON_SOCK_H
#define ZEB_TESTS_COMMON_SOCK_H

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A 32-bit value in network byte order, as the length prefixes carry it.
inline std::string zeb_test_be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = (char)(v >> 24);
    s[1] = (char)(v >> 16);
    s[2] = (char)(v >> 8);
    s[3] = (char)v;
    return s;
}

// All the bytes, or false when the peer went away.
inline bool zeb_test_send_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// Exactly n bytes, or false at the end of the stream or an error.
inline bool zeb_test_recv_exact(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, (char *)buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

// Reads (reading) or writes exactly n bytes through fd: false when the
// stream ended, failed or timed out first.
inline bool zeb_test_full_io(int fd, void *buf, size_t n, bool reading)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t k = reading ? read(fd, p, n) : write(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

#endif
