// A hostile peer of an ACP, speaking raw sockets: it asks the ACP node's
// port daemon for the port of the ACP's network object and then attacks
// that listener.  Arguments: ATTACK ADDRESS DAEMON_PORT [COUNT [NAMES]].
//   idle N       N connections that send nothing; waits until the ACP drops
//                them: opened=N dropped=K
//   garbage      one connection per malformed handshake (random bytes,
//                a truncated record, a length beyond the limit, a zero
//                buffer size, a claimed identity that is not ours): per
//                case "case=<name> <closed|open> <bytes received>"
//   flood N      N connects and closes, as fast as they go: flooded=N
//                (refused=K: connects the system refused)
// Every attack first reports port=<the object's port>; failures of its own
// setup report failed=<step>.
#include "e2e_roles.h"
#include "harness.h"

#include "knl/knl_link.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf_link.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t e2e__now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A blocking TCP connection to addr:port, or -1.
int e2e__connect(const std::string &addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 || connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool e2e__send_all(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// Reads exactly len bytes within timeout_ms.
bool e2e__recv_all(int fd, void *data, size_t len, int timeout_ms)
{
    char *p = (char *)data;
    int64_t end = e2e__now_ms() + timeout_ms;
    while (len > 0) {
        pollfd pf{fd, POLLIN, 0};
        int left = (int)(end - e2e__now_ms());
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            return false;
        ssize_t n = recv(fd, p, len, 0);
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

std::string e2e__record(const void *body, uint32_t len)
{
    std::string r(4, '\0');
    r[0] = (char)(len >> 24);
    r[1] = (char)(len >> 16);
    r[2] = (char)(len >> 8);
    r[3] = (char)len;
    r.append((const char *)body, len);
    return r;
}

// The port of the ACP's network object from the node's port daemon; 0
// when there is none.
uint16_t e2e__object_port(const std::string &addr, uint16_t daemon_port)
{
    char group[ENV_PRM_VALUE_SIZE] = "";
    (void)env_get_group(group, sizeof group);
    char req[KNL_LINK_PORT_REQ_SIZE];
    // The ACP's object is named after the group of its user ("#11" without
    // one); the hostile peer runs as the same user.
    int32_t n = knl_link_port_request(group[0] != '\0' ? group : "#11", group, req, sizeof req);
    if (n < 0)
        return 0;
    int fd = e2e__connect(addr, daemon_port);
    if (fd < 0)
        return 0;
    uint8_t ans[KNL_LINK_PREFIX + KNL_LINK_PORT_ANSWER_LEN];
    std::string rec = e2e__record(req, (uint32_t)n);
    bool ok = e2e__send_all(fd, rec.data(), rec.size()) && e2e__recv_all(fd, ans, sizeof ans, 5000);
    close(fd);
    if (!ok || ans[3] != KNL_LINK_PORT_ANSWER_LEN)
        return 0;
    return (uint16_t)(ans[4] << 8 | ans[5]);
}

// One attack connection and what came back on it.
struct e2e__conn_t {
    std::string name;
    int fd = -1;
    bool closed = false;
    size_t received = 0;
};

// Polls the connections until each is closed by the other side or
// timeout_ms has passed.  Received bytes are counted and dropped.
void e2e__wait_closed(std::vector<e2e__conn_t> &conns, int timeout_ms)
{
    int64_t end = e2e__now_ms() + timeout_ms;
    for (;;) {
        std::vector<pollfd> pfs;
        std::vector<size_t> idx;
        for (size_t i = 0; i < conns.size(); i++)
            if (!conns[i].closed && conns[i].fd >= 0) {
                pfs.push_back({conns[i].fd, POLLIN, 0});
                idx.push_back(i);
            }
        int left = (int)(end - e2e__now_ms());
        if (pfs.empty() || left <= 0)
            return;
        if (poll(pfs.data(), pfs.size(), left) <= 0)
            continue;
        for (size_t k = 0; k < pfs.size(); k++) {
            if (pfs[k].revents == 0)
                continue;
            e2e__conn_t &c = conns[idx[k]];
            char buf[4096];
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0)
                c.received += (size_t)n;
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                c.closed = true;
        }
    }
}

void e2e__close_all(std::vector<e2e__conn_t> &conns)
{
    for (e2e__conn_t &c : conns)
        if (c.fd >= 0)
            close(c.fd);
}

int e2e__idle(const std::string &addr, uint16_t port, int count, int timeout_ms)
{
    std::vector<e2e__conn_t> conns;
    for (int i = 0; i < count; i++) {
        e2e__conn_t c;
        c.fd = e2e__connect(addr, port);
        if (c.fd < 0)
            c.closed = true; // refused by the system: never held by the ACP
        conns.push_back(c);
    }
    zeb_e2e_child_result("opened", std::to_string(count));
    e2e__wait_closed(conns, timeout_ms);
    int dropped = 0;
    for (const e2e__conn_t &c : conns)
        dropped += c.closed ? 1 : 0;
    e2e__close_all(conns);
    zeb_e2e_child_result("dropped", std::to_string(dropped));
    return 0;
}

int e2e__garbage(const std::string &addr, uint16_t port, const std::string &target, const std::string &claimed,
                 int timeout_ms)
{
    std::vector<e2e__conn_t> conns;
    auto open_with = [&](const std::string &name, const std::string &bytes) {
        e2e__conn_t c;
        c.name = name;
        c.fd = e2e__connect(addr, port);
        if (c.fd < 0 || !e2e__send_all(c.fd, bytes.data(), bytes.size()))
            c.closed = true;
        conns.push_back(c);
    };

    // Random bytes: a fixed seed, so a failure can be replayed.
    std::string rnd;
    uint32_t x = 0x2545F491u;
    for (int i = 0; i < 512; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        rnd.push_back((char)x);
    }
    open_with("random", rnd);

    uint8_t ci[sizeof(ncf_cimsg_t)];
    ncf_link_build_cimsg(8192, 0, ci);
    // The prefix promises the whole connect data; half of it comes.
    open_with("truncated", e2e__record(ci, sizeof ci).substr(0, 4 + 4));
    // A length far beyond the data and the limit.
    open_with("huge-length", std::string("\x7f\xff\xff\xf0", 4) + std::string((const char *)ci, sizeof ci));
    // A length just above the limit, with every byte it promises.
    open_with("over-limit", e2e__record(std::string(KNL_LINK_MAX_MSG + 1, 'A').data(), KNL_LINK_MAX_MSG + 1));
    // Connect data that announces no receive buffer at all.
    uint8_t zero[sizeof(ncf_cimsg_t)];
    ncf_link_build_cimsg(0, 0, zero);
    open_with("zero-bufsiz", e2e__record(zero, sizeof zero));
    // A connect data record of the wrong size.
    open_with("short-cimsg", e2e__record(ci, 3));

    // Good connect data, then a second message claiming to be another
    // node of the facility (this address is not that node's).
    e2e__conn_t spoof;
    spoof.name = "spoofed-id";
    spoof.fd = e2e__connect(addr, port);
    std::string first = e2e__record(ci, sizeof ci);
    uint8_t cc[4 + sizeof(ncf_ccmsg_t)];
    knl_net_full_id_t tid{}, oid{};
    std::string spoof_step = "confirm";
    if (spoof.fd >= 0 && e2e__send_all(spoof.fd, first.data(), first.size()) &&
        e2e__recv_all(spoof.fd, cc, sizeof cc, timeout_ms)) {
        spoof.received = sizeof cc;
        spoof_step = "ids";
        if (zeb_sts_ok(knl_net_name_to_id(target.c_str(), &tid)) &&
            zeb_sts_ok(knl_net_name_to_id(claimed.c_str(), &oid))) {
            uint8_t ci2[sizeof(ncf_cimsg2_ids_t)];
            int32_t n = ncf_link_build_ci2(8192, 0, 1, &tid, &oid, NCF_LINK_VERSION, ci2, sizeof ci2);
            std::string second = e2e__record(ci2, (uint32_t)n);
            if (e2e__send_all(spoof.fd, second.data(), second.size()))
                spoof_step = "sent";
        }
    } else if (spoof.fd < 0) {
        spoof.closed = true;
    }
    zeb_e2e_child_result("spoof-step", spoof_step);
    conns.push_back(spoof);

    e2e__wait_closed(conns, timeout_ms);
    for (const e2e__conn_t &c : conns)
        zeb_e2e_child_result("case", c.name + (c.closed ? " closed " : " open ") + std::to_string(c.received));
    e2e__close_all(conns);
    return 0;
}

int e2e__flood(const std::string &addr, uint16_t port, int count)
{
    int refused = 0;
    for (int i = 0; i < count; i++) {
        int fd = e2e__connect(addr, port);
        if (fd < 0) {
            refused++;
            continue;
        }
        if (i % 2 == 1) {
            // Half of them end with a reset rather than a close.
            linger lg{1, 0};
            (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(fd);
    }
    zeb_e2e_child_result("refused", std::to_string(refused));
    zeb_e2e_child_result("flooded", std::to_string(count));
    return 0;
}

int e2e__hostile(const std::vector<std::string> &args)
{
    if (args.size() < 3) {
        zeb_e2e_child_result("failed", "args");
        return 1;
    }
    const std::string &attack = args[0], &addr = args[1];
    uint16_t daemon_port = (uint16_t)std::atoi(args[2].c_str());
    uint16_t port = e2e__object_port(addr, daemon_port);
    zeb_e2e_child_result("port", std::to_string(port));
    if (port == 0) {
        zeb_e2e_child_result("failed", "port");
        return 1;
    }
    int count = args.size() > 3 ? std::atoi(args[3].c_str()) : 0;
    if (attack == "idle")
        return e2e__idle(addr, port, count, 15000);
    if (attack == "garbage" && args.size() > 5)
        return e2e__garbage(addr, port, args[4], args[5], 15000);
    if (attack == "flood")
        return e2e__flood(addr, port, count);
    zeb_e2e_child_result("failed", "attack");
    return 1;
}

constexpr e2e_role_t e2e__hostile_roles[] = {
    {"hostile", e2e__hostile},
    {nullptr, nullptr},
};

} // namespace

const e2e_role_t *e2e_hostile_roles()
{
    return e2e__hostile_roles;
}
