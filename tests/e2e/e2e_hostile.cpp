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
//   link CASES TARGET
//                as a node of the facility (this node's own identity),
//                completes the handshake with node TARGET's ACP, then sends
//                one malformed or hostile link message per case, each on
//                a link of its own; CASES is "all" or a comma list of
//                names, each optionally followed by "*N" (run N times).  Per
//                case "case=<name> <closed|open> <what came back>": closed
//                when the ACP broke the link, open with the status of the
//                answer to the query that the case ends with (or "none")
//                when the link stayed.  link-failed=<case> <step> when a
//                handshake did not complete.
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
#include <zlib.h>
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

// ---- past the handshake ------------------------------------------------------------

void e2e__put_le32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = (char)(v >> (8 * i));
}

void e2e__put_be32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = (char)(v >> (24 - 8 * i));
}

uint32_t e2e__get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A query/response packet: the 24-byte header (our representation), the
// body length in network order and the body.
std::string e2e__qrm_pkt(uint16_t dsp, uint32_t id1, uint32_t qual, const std::string &body)
{
    std::string p(28, '\0');
    p[0] = (char)120;
    p[1] = (char)24;
    p[2] = (char)(dsp & 0xFF);
    p[3] = (char)(dsp >> 8);
    e2e__put_le32(p, 4, id1);
    e2e__put_le32(p, 12, 10); // the requester's time-out
    e2e__put_le32(p, 20, qual);
    e2e__put_be32(p, 24, (uint32_t)body.size());
    return p + body;
}

// The plain packet area: each packet's 4-byte size (network order) at a
// multiple of 4 from the message start, fill before it, none after the
// last.
std::string e2e__pkt_area(const std::vector<std::string> &pkts)
{
    std::string a;
    for (const std::string &p : pkts) {
        while ((12 + a.size()) % 4 != 0)
            a.push_back('\0');
        std::string sz(4, '\0');
        e2e__put_be32(sz, 0, (uint32_t)p.size());
        a += sz + p;
    }
    return a;
}

// A version-3 link message: header {type, 12, send count, 0, length to the
// end of the last packet, packet count} and the area.
std::string e2e__link_msg(uint8_t xsq, const std::string &area, uint32_t count, uint8_t type = 0x64,
                          uint8_t hdr_len = 12, uint32_t msg_len = 0)
{
    std::string m(12, '\0');
    m[0] = (char)type;
    m[1] = (char)hdr_len;
    m[2] = (char)xsq;
    e2e__put_le32(m, 4, msg_len != 0 ? msg_len : (uint32_t)(12 + area.size()));
    e2e__put_le32(m, 8, count);
    return m + area;
}

// Reads one kernel link record within timeout_ms: 1 and its body, 0 on
// time-out, -1 when the link closed.
int e2e__read_record(int fd, std::string *body, int timeout_ms)
{
    uint8_t pre[4];
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0)
        return 0;
    if (!e2e__recv_all(fd, pre, 4, timeout_ms))
        return -1;
    uint32_t n = e2e__get_be32(pre);
    if (n > KNL_LINK_MAX_MSG)
        return -1;
    body->assign(n, '\0');
    return n == 0 || e2e__recv_all(fd, body->data(), n, timeout_ms) ? 1 : -1;
}

struct e2e__link_t {
    int fd = -1;
    uint8_t xsq = 0; // our send count mod 256
};

// Connect data, confirm, second message, identity reply: a link of this
// node (its own identity and address) to target's ACP.  "" when it is up,
// else the step that failed.
std::string e2e__handshake(const std::string &addr, uint16_t port, const std::string &target, e2e__link_t *l)
{
    l->fd = e2e__connect(addr, port);
    if (l->fd < 0)
        return "connect";
    uint8_t ci[sizeof(ncf_cimsg_t)];
    ncf_link_build_cimsg(8192, 0, ci);
    std::string r = e2e__record(ci, sizeof ci);
    std::string body;
    if (!e2e__send_all(l->fd, r.data(), r.size()) || e2e__read_record(l->fd, &body, 5000) != 1)
        return "confirm";
    ncf_confirm_t cc;
    if (!zeb_sts_ok(ncf_link_parse_confirm(body.data(), (int32_t)body.size(), &cc)) || cc.kind != ncf_confirm_v3)
        return "confirm " + std::to_string(body.size());
    knl_net_full_id_t tid{}, oid{};
    if (!zeb_sts_ok(knl_net_name_to_id(target.c_str(), &tid)))
        return "target id";
    knl_net_get_my_full_id(&oid);
    uint8_t ci2[sizeof(ncf_cimsg2_ids_t)];
    int32_t n = ncf_link_build_ci2(8192, 0, cc.arch, &tid, &oid, NCF_LINK_VERSION, ci2, sizeof ci2);
    r = e2e__record(ci2, (uint32_t)n);
    if (!e2e__send_all(l->fd, r.data(), r.size()) || e2e__read_record(l->fd, &body, 5000) != 1)
        return "identity reply";
    knl_net_full_id_t peer{}, acceptor{};
    if (!zeb_sts_ok(ncf_link_parse_idreply(body.data(), (int32_t)body.size(), 0, &peer, &acceptor)) ||
        ncf_link_id_is_empty(&peer))
        return "not recognised";
    return "";
}

bool e2e__send_msg(e2e__link_t *l, const std::string &msg)
{
    std::string r = e2e__record(msg.data(), (uint32_t)msg.size());
    return e2e__send_all(l->fd, r.data(), r.size());
}

// Reads the ACP's messages until the link closes ("closed") or the status
// answer to query id1 arrives (its status in hex); "none" when neither
// came within timeout_ms.  The ACP's own queries to us are dropped.
std::string e2e__await(e2e__link_t *l, uint32_t id1, int timeout_ms)
{
    int64_t end = e2e__now_ms() + timeout_ms;
    for (;;) {
        int left = (int)(end - e2e__now_ms());
        if (left <= 0)
            return "none";
        std::string m;
        int rc = e2e__read_record(l->fd, &m, left);
        if (rc < 0)
            return "closed";
        if (rc == 0 || m.size() < 12 || (uint8_t)m[0] != 0x64)
            continue;
        uint32_t len = ncf_link_get_le32((const uint8_t *)m.data() + 4);
        size_t at = 12;
        while (at + 4 <= len && len <= m.size()) {
            at = (at + 3) & ~(size_t)3;
            if (at + 4 > len)
                break;
            uint32_t psz = e2e__get_be32((const uint8_t *)m.data() + at);
            at += 4;
            if (at + psz > len)
                break;
            const uint8_t *p = (const uint8_t *)m.data() + at;
            if (psz >= 32 && p[0] == 120 && (ncf_link_get_le32(p + 20) & 3) == 2 && ncf_link_get_le32(p + 4) == id1) {
                char t[16];
                std::snprintf(t, sizeof t, "%08x", (unsigned)ncf_link_get_le32(p + 28));
                return t;
            }
            at += psz;
        }
    }
}

// Waits until the ACP closes the link: "closed", else "open".
std::string e2e__await_close(e2e__link_t *l, int timeout_ms)
{
    return e2e__await(l, 0xFFFFFFFFu, timeout_ms) == "closed" ? "closed" : "open";
}

std::string e2e__ncf_body(uint8_t subtype)
{
    return std::string{(char)94, (char)subtype};
}

// One case: its name and what it sends once the link is up; it returns
// what came back.
struct e2e__link_case_t {
    const char *name;
    std::string (*run)(e2e__link_t *l);
};

constexpr uint32_t e2e__probe_id = 0x7E57;

// A query the ACP answers (an NCF message of a subtype without handler),
// guaranteed delivery: proves that the link still carries traffic.
std::string e2e__probe(e2e__link_t *l)
{
    std::string area = e2e__pkt_area({e2e__qrm_pkt(9, e2e__probe_id, 17, e2e__ncf_body(4))});
    if (!e2e__send_msg(l, e2e__link_msg(l->xsq++, area, 1)))
        return "closed";
    return e2e__await(l, e2e__probe_id, 10000);
}

std::string e2e__one_packet(e2e__link_t *l, const std::string &pkt)
{
    if (!e2e__send_msg(l, e2e__link_msg(l->xsq++, e2e__pkt_area({pkt}), 1)))
        return "closed";
    return e2e__await_close(l, 10000);
}

std::string e2e__random(size_t n, uint32_t seed)
{
    std::string r;
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        r.push_back((char)x);
    }
    return r;
}

const e2e__link_case_t e2e__link_cases[] = {
    // The header says 7 bytes of header, which a version-3 link never has.
    {"bad-header-len",
     [](e2e__link_t *l) {
         std::string area = e2e__pkt_area({e2e__qrm_pkt(9, 1, 1, e2e__ncf_body(0))});
         (void)e2e__send_msg(l, e2e__link_msg(l->xsq++, area, 1, 0x64, 7));
         return e2e__await_close(l, 10000);
     }},
    // The message claims far more bytes than it carries.
    {"length-beyond-message",
     [](e2e__link_t *l) {
         std::string area = e2e__pkt_area({e2e__qrm_pkt(9, 1, 1, e2e__ncf_body(0))});
         (void)e2e__send_msg(l, e2e__link_msg(l->xsq++, area, 1, 0x64, 12, 60000));
         return e2e__await_close(l, 10000);
     }},
    // More packets counted than there are.
    {"bad-packet-count",
     [](e2e__link_t *l) {
         std::string area = e2e__pkt_area({e2e__qrm_pkt(9, 1, 1, e2e__ncf_body(0))});
         (void)e2e__send_msg(l, e2e__link_msg(l->xsq++, area, 5));
         return e2e__await_close(l, 10000);
     }},
    // A packet size that runs past the message.
    {"bad-packet-size",
     [](e2e__link_t *l) {
         std::string area = e2e__pkt_area({e2e__qrm_pkt(9, 1, 1, e2e__ncf_body(0))});
         e2e__put_be32(area, 0, 5000);
         (void)e2e__send_msg(l, e2e__link_msg(l->xsq++, area, 1));
         return e2e__await_close(l, 10000);
     }},
    // A message out of sequence.
    {"bad-sequence",
     [](e2e__link_t *l) {
         std::string area = e2e__pkt_area({e2e__qrm_pkt(9, 1, 1, e2e__ncf_body(0))});
         (void)e2e__send_msg(l, e2e__link_msg((uint8_t)(l->xsq + 7), area, 1));
         return e2e__await_close(l, 10000);
     }},
    // A record length beyond what any link message may have: the link
    // layer drops the link before reading it.
    {"record-over-max",
     [](e2e__link_t *l) {
         std::string r = std::string("\x00\x10\x00\x00", 4) + std::string(4096, 'x');
         (void)e2e__send_all(l->fd, r.data(), r.size());
         return e2e__await_close(l, 10000);
     }},
    // A compressed message whose stream inflates to more than a message
    // may hold.
    {"inflates-past-max",
     [](e2e__link_t *l) {
         std::string plain(70000, '\0');
         uLongf zlen = compressBound((uLong)plain.size());
         std::string z(zlen, '\0');
         if (compress2((Bytef *)z.data(), &zlen, (const Bytef *)plain.data(), (uLong)plain.size(), 9) != Z_OK)
             return std::string("zlib");
         z.resize(zlen);
         (void)e2e__send_msg(l, e2e__link_msg(l->xsq++, z, 1, 0x7D));
         return e2e__await_close(l, 10000);
     }},
    // A stream that is no zlib stream at all.
    {"compressed-garbage",
     [](e2e__link_t *l) {
         (void)e2e__send_msg(l, e2e__link_msg(l->xsq++, e2e__random(300, 0x1234567u), 1, 0x7D));
         return e2e__await_close(l, 10000);
     }},
    // A packet of random bytes.
    {"garbage-packet", [](e2e__link_t *l) { return e2e__one_packet(l, e2e__random(64, 0x9E3779B9u)); }},
    // A packet shorter than the query/response header.
    {"short-qrm-header", [](e2e__link_t *l) { return e2e__one_packet(l, std::string(10, '\x78')); }},
    // A header whose own length is not 24.
    {"bad-qrm-header-len",
     [](e2e__link_t *l) {
         std::string p = e2e__qrm_pkt(9, 1, 17, e2e__ncf_body(4));
         p[1] = 30;
         return e2e__one_packet(l, p);
     }},
    // A body length that is not the bytes that follow.
    {"bad-qrm-body-len",
     [](e2e__link_t *l) {
         std::string p = e2e__qrm_pkt(9, 1, 17, e2e__ncf_body(4));
         e2e__put_be32(p, 24, 1000);
         return e2e__one_packet(l, p);
     }},
    // A status answer whose status is not 4 bytes.
    {"bad-status-answer",
     [](e2e__link_t *l) { return e2e__one_packet(l, e2e__qrm_pkt(9, 5, 18, std::string(9, '\0'))); }},
    // Dispatch codes nobody declared, one inside the table and one beyond
    // it: each is refused with a status answer and the link stays.
    {"unknown-dispatch",
     [](e2e__link_t *l) {
         std::string area = e2e__pkt_area({e2e__qrm_pkt(22, e2e__probe_id, 17, "x")});
         (void)e2e__send_msg(l, e2e__link_msg(l->xsq++, area, 1));
         return e2e__await(l, e2e__probe_id, 10000);
     }},
    {"dispatch-beyond-table",
     [](e2e__link_t *l) {
         std::string area = e2e__pkt_area({e2e__qrm_pkt(0xFFFF, e2e__probe_id, 17, "x")});
         (void)e2e__send_msg(l, e2e__link_msg(l->xsq++, area, 1));
         return e2e__await(l, e2e__probe_id, 10000);
     }},
    // A flood of valid queries that want no answer and do nothing, then one
    // that is answered: the link is still up and the ACP still answers.
    {"useless-flood",
     [](e2e__link_t *l) {
         std::vector<std::string> pkts(200, e2e__qrm_pkt(9, 1, 1, e2e__ncf_body(0)));
         std::string msg_area = e2e__pkt_area(pkts);
         for (int i = 0; i < 500; i++) {
             if (!e2e__send_msg(l, e2e__link_msg(l->xsq++, msg_area, (uint32_t)pkts.size())))
                 return std::string("closed");
             // Drain what the ACP sends meanwhile, so that its writes never
             // wait on us.
             std::string m;
             while (e2e__read_record(l->fd, &m, 0) == 1) {
             }
         }
         return e2e__probe(l);
     }},
};

int e2e__link_attack(const std::string &addr, uint16_t port, const std::string &cases, const std::string &target)
{
    // The cases to run, in order: every case for "all", else the names
    // listed, each as often as a "*N" after it says.
    std::vector<const e2e__link_case_t *> run;
    size_t from = 0;
    while (cases != "all" && from < cases.size()) {
        size_t comma = cases.find(',', from);
        std::string item = cases.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        from = comma == std::string::npos ? cases.size() : comma + 1;
        size_t star = item.find('*');
        int times = star == std::string::npos ? 1 : std::atoi(item.c_str() + star + 1);
        std::string name = item.substr(0, star);
        for (const e2e__link_case_t &c : e2e__link_cases)
            if (name == c.name)
                for (int i = 0; i < times; i++)
                    run.push_back(&c);
    }
    if (cases == "all")
        for (const e2e__link_case_t &c : e2e__link_cases)
            run.push_back(&c);
    for (const e2e__link_case_t *cp : run) {
        const e2e__link_case_t &c = *cp;
        // The ACP may still be tearing down the previous case's link: its
        // "already connected" refusal is retried.
        e2e__link_t l;
        std::string step;
        for (int attempt = 0; attempt < 40; attempt++) {
            step = e2e__handshake(addr, port, target, &l);
            if (step.empty())
                break;
            if (l.fd >= 0)
                close(l.fd);
            l.fd = -1;
            pollfd none{-1, 0, 0};
            (void)poll(&none, 0, 250);
        }
        if (!step.empty()) {
            zeb_e2e_child_result("link-failed", std::string(c.name) + " " + step);
            continue;
        }
        std::string got = c.run(&l);
        std::string state = got == "closed" ? "closed" : "open";
        zeb_e2e_child_result("case", std::string(c.name) + " " + state + " " + got);
        close(l.fd);
    }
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
    if (attack == "link" && args.size() > 4)
        return e2e__link_attack(addr, port, args[3], args[4]);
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
