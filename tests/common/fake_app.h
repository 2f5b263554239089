// An application's side of channel opens and closes, for tests that run
// real processes: the process talks to its node's ACP over the local
// message layer as an application library would, and follows a script.
// Header only (like jam_user.h); no gtest inside.
//
// The script is a file that is read as it grows, so a test may write the
// whole script at once or append commands one by one while the process
// runs.  One command per line; blank lines and lines from '#' are skipped.
//
//   open server FAC FLAGS ACCESS PRTNAME [SEG...] [LOW HIGH] [--OPT=N...]
//   open client FAC FLAGS ACCESS [PRTNAME] [--OPT=N...]
//       The open request of a server (API event 14) or client (event 2)
//       channel, on the next channel number (1, 2, ...).  FLAGS: a number
//       (0x.. allowed) or names joined by '+' (create, delete, shadow,
//       nostandby, noconc, trcallout, becallout, kolvane, xa, ftm; "-" for
//       none); SERVER or CLIENT is added.  ACCESS and PRTNAME: "-" for an
//       empty text.  SEG: TYPE:LEN:OFFSET with TYPE s (signed), u
//       (unsigned) or c (string).  LOW and HIGH: one value per segment,
//       comma-separated: a number for s and u (little-endian, LEN bytes),
//       a text for c (NUL-padded to LEN).  Options change the request after
//       it is built, to forge it: --nsegs=N (the count word), --pid=N (word
//       0), --ipc=N (word 4), --len=N (the body cut or zero-extended to N
//       bytes).
//   close CHAN [FLAGS]
//       The close request (event 15 for a server channel, 3 for a client),
//       naming the facility id of the channel's opened message (0 before
//       one); FLAGS default 1 (0: a panic close).
//   set CHAN FAC PRT [CODE=VALUE...]
//       A managed-object set request of a partition (API event 22) on
//       channel CHAN: the facility (item 21) and partition (51) selectors,
//       then the items in order; VALUE is a number, except for item 56 (a
//       text, the back-end node list).  The answer is a closed message on
//       CHAN (printed as "closed chan=CHAN ...").
//   settx CHAN [CODE=VALUE...] [/ CODE=VALUE...]
//       A managed-object set request of the transaction object (object 2)
//       on channel CHAN: the selection items, then after "/" the set items.
//       VALUE is a number, except for items 21, 51, 156 and 158 (texts).
//       The answer is a closed message on CHAN, printed with the count of
//       transactions changed ("closed chan=CHAN sts=0xS fac=0 n=N").
//   credit CHAN DIR [--fac=N] [--pid=N] [--ipc=N] [--len=N]
//       A flow-control credit request (API event 23) of channel CHAN in
//       direction DIR, naming the facility id of the channel's opened
//       message unless --fac says another; the other options forge words 0
//       and 4 or cut / extend the body.  A credit message in answer is
//       printed as "credit chan=CHAN dir=DIR fac=FAC".
//   send EVTCOD LEN [OFF=VALUE...]
//       Any request (API event EVTCOD) of LEN bytes, zero but for the
//       process id at 0 and the IPC identity at 4, then each OFF=VALUE: the
//       32-bit word VALUE (a number, 0x.. allowed) at byte OFF.  For bodies
//       the library would never build, and bodies that name another
//       process's channels.
//   wait [TEXT...]
//       Without TEXT: until every open sent has had its opened or closed
//       message.  With TEXT: until a line that contains TEXT was printed.
//       Gives up after 60 s with "timeout <what>".
//   exit
//       Ends the process (its local link closes).
//
// With E2E_APP_AS=UID:GID[:GROUP] in its environment the process becomes
// that user (primary group GID, GROUP its one supplementary group) before
// it connects to its ACP: an application of a user other than the node's.
//
// Printed, one line each (flushed at once):
//   sent open chan=N len=L sts=0xS        an open request went (S: the send)
//   sent close chan=N sts=0xS
//   sent set chan=N len=L sts=0xS
//   sent raw evt=E len=L sts=0xS
//   opened chan=N sts=0xS page=P slot=K fac=F
//   closed chan=N sts=0xS fac=F
//   event chan=N evtnum=E
//   tid-block w5=X w6=X mask=M chan=N     an identifier block (type 14)
//   message type=T chan=N len=L           any other message of the ACP
//   bad-message len=L                     shorter than its 64-byte header
//   bad-command <line>
//   timeout <what>
#ifndef ZEB_TESTS_COMMON_FAKE_APP_H
#define ZEB_TESTS_COMMON_FAKE_APP_H

#include "api/api.h"
#include "knl/ipc.h"
#include "knl/knl_ipc.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "tests/common/pump.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <grp.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Offsets of the open request (the ACP reads the same ones).
inline constexpr uint32_t zeb_fake_app_oreq_flags = 20;
inline constexpr uint32_t zeb_fake_app_oreq_facnam = 24;
inline constexpr uint32_t zeb_fake_app_oreq_access = 600;
inline constexpr uint32_t zeb_fake_app_oreq_nsegs = 632;
inline constexpr uint32_t zeb_fake_app_oreq_prtnam = 652;
inline constexpr uint32_t zeb_fake_app_oreq_fixed = 748;

struct zeb_fake_app_chan_t {
    bool server = false;
    bool answered = false;
    uint32_t fac_id = 0;
};

struct zeb_fake_app_t {
    int32_t acp = 0;        // the ACP's IPC identity
    std::FILE *out = stdout;
    std::string script;     // path of the script file
    long script_off = 0;    // bytes of it taken so far
    std::string partial;    // a line not yet ended
    std::vector<std::string> lines; // read, not yet run
    uint16_t next_chan = 1;
    std::map<uint16_t, zeb_fake_app_chan_t> chans;
    std::vector<std::string> printed;
    // The wait in progress: none, every open answered, or a text.
    int waiting = 0; // 0 none, 1 answers, 2 text
    std::string wait_text;
    std::chrono::steady_clock::time_point wait_since;
    bool done = false;
};

inline zeb_fake_app_t *&zeb_fake_app_current()
{
    static zeb_fake_app_t *app = nullptr;
    return app;
}

inline void zeb_fake_app_say(zeb_fake_app_t *app, const std::string &line)
{
    std::fprintf(app->out, "%s\n", line.c_str());
    std::fflush(app->out);
    app->printed.push_back(line);
}

inline std::string zeb_fake_app_hex(uint32_t v)
{
    char t[16];
    std::snprintf(t, sizeof t, "0x%08x", (unsigned)v);
    return t;
}

inline uint32_t zeb_fake_app_word(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// api event 1: one message of the ACP.
inline void zeb_fake_app_on_msg(uint32_t, uint32_t, void *data, uint32_t len)
{
    zeb_fake_app_t *app = zeb_fake_app_current();
    if (app == nullptr)
        return;
    const uint8_t *b = static_cast<const uint8_t *>(data);
    if (len < sizeof(api_acp2app_msg_t)) {
        zeb_fake_app_say(app, "bad-message len=" + std::to_string(len));
        return;
    }
    api_acp2app_msg_t h;
    std::memcpy(&h, b, sizeof h);
    auto st = [&](uint32_t off) { return len >= off + 4 ? zeb_fake_app_word(b + off) : 0u; };
    std::string chan = "chan=" + std::to_string(h.chan);
    auto it = app->chans.find(h.chan);
    if (h.msgtype == API_MT_OPENED || h.msgtype == API_MT_CLOSED) {
        if (it != app->chans.end()) {
            it->second.answered = true;
            if (h.fac_id != 0)
                it->second.fac_id = h.fac_id;
        }
    }
    if (h.msgtype == API_MT_OPENED)
        zeb_fake_app_say(app, "opened " + chan + " sts=" + zeb_fake_app_hex(st(64)) + " page=" +
                                  std::to_string(st(72)) + " slot=" + std::to_string(st(76)) +
                                  " fac=" + std::to_string(h.fac_id));
    else if (h.msgtype == API_MT_CLOSED && h.msglen >= 12)
        zeb_fake_app_say(app, "closed " + chan + " sts=" + zeb_fake_app_hex(st(64)) + " fac=" +
                                  std::to_string(h.fac_id) + " n=" + std::to_string(st(72)));
    else if (h.msgtype == API_MT_CLOSED)
        zeb_fake_app_say(app, "closed " + chan + " sts=" + zeb_fake_app_hex(st(64)) + " fac=" +
                                  std::to_string(h.fac_id));
    else if (h.msgtype == 15u)
        zeb_fake_app_say(app, "credit " + chan + " dir=" + std::to_string(st(64)) + " fac=" +
                                  std::to_string(h.fac_id) + " len=" + std::to_string(h.msglen));
    else if (h.msgtype == API_MT_ZEB_EVENT)
        zeb_fake_app_say(app, "event " + chan + " evtnum=" + std::to_string(h.evtnum));
    else if (h.msgtype == 14u && h.msglen >= 4) {
        // An identifier block: words 5 and 6 of its base and the mask.
        char text[96];
        std::snprintf(text, sizeof text, "tid-block w5=%08x w6=%08x mask=%u", (unsigned)h.tid[5],
                      (unsigned)h.tid[6], (unsigned)st(64));
        zeb_fake_app_say(app, std::string(text) + " " + chan);
    }
    else
        zeb_fake_app_say(app, "message type=" + std::to_string(h.msgtype) + " " + chan +
                                  " len=" + std::to_string(len));
}

inline uint32_t zeb_fake_app_flags(const std::string &t, bool *ok)
{
    static const std::pair<const char *, uint32_t> names[] = {
        {"create", 0x1000},   {"delete", 0x2000},    {"shadow", 0x40}, {"nostandby", 0x80},
        {"noconc", 0x100},    {"trcallout", 0x10},   {"becallout", 0x20}, {"kolvane", 0x400},
        {"xa", 0x800},        {"ftm", 0x4000},
    };
    *ok = true;
    if (t == "-")
        return 0;
    if (!t.empty() && t[0] >= '0' && t[0] <= '9')
        return (uint32_t)std::strtoul(t.c_str(), nullptr, 0);
    uint32_t f = 0;
    std::stringstream ss(t);
    std::string part;
    while (std::getline(ss, part, '+')) {
        bool found = false;
        for (const auto &[n, v] : names)
            if (part == n) {
                f |= v;
                found = true;
            }
        *ok = *ok && found;
    }
    return f;
}

// Copies text (at most size - 1 bytes) into a zeroed field; "-" is empty.
inline void zeb_fake_app_text(std::vector<uint8_t> &b, uint32_t off, uint32_t size, const std::string &t)
{
    if (t == "-")
        return;
    std::memcpy(b.data() + off, t.data(), t.size() < size ? t.size() : size - 1);
}

inline void zeb_fake_app_put(std::vector<uint8_t> &b, uint32_t off, uint32_t w)
{
    std::memcpy(b.data() + off, &w, sizeof w);
}

inline std::vector<std::string> zeb_fake_app_split(const std::string &s, char sep)
{
    std::vector<std::string> v;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, sep))
        v.push_back(part);
    return v;
}

// Builds and sends one open request; false for a malformed command.
inline bool zeb_fake_app_open(zeb_fake_app_t *app, const std::vector<std::string> &w)
{
    if (w.size() < 5 || (w[1] != "server" && w[1] != "client"))
        return false;
    bool server = w[1] == "server";
    bool ok = true;
    uint32_t flags = zeb_fake_app_flags(w[3], &ok) | (server ? 0x2u : 0x1u);
    if (!ok)
        return false;
    bool named = w.size() > 5 && w[5].rfind("--", 0) != 0;
    std::string prtnam = named ? w[5] : "-";
    struct seg_t {
        uint32_t type, len, off;
    };
    std::vector<seg_t> segs;
    std::vector<std::string> rest;
    std::map<std::string, long long> opts;
    for (size_t i = named ? 6 : 5; i < w.size(); i++) {
        if (w[i].rfind("--", 0) == 0) {
            size_t eq = w[i].find('=');
            if (eq == std::string::npos)
                return false;
            opts[w[i].substr(2, eq - 2)] = std::strtoll(w[i].c_str() + eq + 1, nullptr, 0);
        } else if (rest.empty() && w[i].find(':') != std::string::npos) {
            std::vector<std::string> p = zeb_fake_app_split(w[i], ':');
            if (p.size() != 3 || (p[0] != "s" && p[0] != "u" && p[0] != "c"))
                return false;
            segs.push_back({p[0] == "s" ? 0u : p[0] == "u" ? 1u : 2u, (uint32_t)std::strtoul(p[1].c_str(), nullptr, 0),
                            (uint32_t)std::strtoul(p[2].c_str(), nullptr, 0)});
        } else {
            rest.push_back(w[i]);
        }
    }
    if (rest.size() != (segs.empty() ? 0u : 2u))
        return false;
    uint32_t keylen = 0;
    for (const seg_t &s : segs) {
        if (s.len > 4096)
            return false;
        keylen += s.len;
    }
    std::vector<uint8_t> b(zeb_fake_app_oreq_fixed + 12 * segs.size() + 2 * keylen, 0);
    uint16_t chan = app->next_chan++;
    zeb_fake_app_put(b, 0, (uint32_t)getpid());
    zeb_fake_app_put(b, 4, (uint32_t)ipc_get_my_pid());
    zeb_fake_app_put(b, 8, chan | (1u << 16));
    zeb_fake_app_put(b, zeb_fake_app_oreq_flags, flags);
    zeb_fake_app_text(b, zeb_fake_app_oreq_facnam, 31, w[2]);
    zeb_fake_app_text(b, zeb_fake_app_oreq_access, 31, w[4]);
    zeb_fake_app_put(b, zeb_fake_app_oreq_nsegs, (uint32_t)segs.size());
    zeb_fake_app_text(b, zeb_fake_app_oreq_prtnam, 64, prtnam);
    uint32_t at = zeb_fake_app_oreq_fixed;
    for (const seg_t &s : segs) {
        zeb_fake_app_put(b, at, s.type);
        zeb_fake_app_put(b, at + 4, s.len);
        zeb_fake_app_put(b, at + 8, s.off);
        at += 12;
    }
    for (const std::string &bounds : rest) {
        std::vector<std::string> vals = zeb_fake_app_split(bounds, ',');
        if (vals.size() != segs.size())
            return false;
        for (size_t k = 0; k < segs.size(); k++) {
            if (segs[k].type == 2) {
                std::memcpy(b.data() + at, vals[k].data(), vals[k].size() < segs[k].len ? vals[k].size() : segs[k].len);
            } else {
                uint64_t v = (uint64_t)std::strtoll(vals[k].c_str(), nullptr, 0);
                for (uint32_t i = 0; i < segs[k].len && i < 8; i++)
                    b[at + i] = (uint8_t)(v >> (8 * i));
            }
            at += segs[k].len;
        }
    }
    if (opts.count("nsegs"))
        zeb_fake_app_put(b, zeb_fake_app_oreq_nsegs, (uint32_t)opts["nsegs"]);
    if (opts.count("pid"))
        zeb_fake_app_put(b, 0, (uint32_t)opts["pid"]);
    if (opts.count("ipc"))
        zeb_fake_app_put(b, 4, (uint32_t)opts["ipc"]);
    if (opts.count("len")) {
        if (opts["len"] < 1 || opts["len"] > 65000)
            return false;
        b.resize((size_t)opts["len"], 0);
    }
    app->chans[chan] = zeb_fake_app_chan_t{server, false, 0};
    zeb_status_t s = ipc_send(env_sbs_api, server ? API_EVT_SRV2ACP_OPEN : API_EVT_REQ2ACP_OPEN, b.data(),
                              (uint32_t)b.size(), 0, app->acp, nullptr);
    zeb_fake_app_say(app, "sent open chan=" + std::to_string(chan) + " len=" + std::to_string(b.size()) +
                              " sts=" + zeb_fake_app_hex(s));
    return true;
}

inline bool zeb_fake_app_close(zeb_fake_app_t *app, const std::vector<std::string> &w)
{
    if (w.size() < 2 || w.size() > 3)
        return false;
    uint16_t chan = (uint16_t)std::strtoul(w[1].c_str(), nullptr, 0);
    auto it = app->chans.find(chan);
    bool server = it != app->chans.end() && it->second.server;
    std::vector<uint8_t> b(24, 0);
    zeb_fake_app_put(b, 0, (uint32_t)getpid());
    zeb_fake_app_put(b, 4, (uint32_t)ipc_get_my_pid());
    zeb_fake_app_put(b, 8, chan | (1u << 16));
    zeb_fake_app_put(b, 16, it != app->chans.end() ? it->second.fac_id : 0);
    zeb_fake_app_put(b, 20, w.size() == 3 ? (uint32_t)std::strtoul(w[2].c_str(), nullptr, 0) : 1u);
    zeb_status_t s = ipc_send(env_sbs_api, server ? API_EVT_SRV2ACP_CLOSE : API_EVT_REQ2ACP_CLOSE, b.data(),
                              (uint32_t)b.size(), 0, app->acp, nullptr);
    zeb_fake_app_say(app, "sent close chan=" + std::to_string(chan) + " sts=" + zeb_fake_app_hex(s));
    return true;
}

// Builds and sends one credit request; false for a malformed command.
inline bool zeb_fake_app_credit(zeb_fake_app_t *app, const std::vector<std::string> &w)
{
    if (w.size() < 3)
        return false;
    uint16_t chan = (uint16_t)std::strtoul(w[1].c_str(), nullptr, 0);
    auto it = app->chans.find(chan);
    std::vector<uint8_t> b(24, 0);
    zeb_fake_app_put(b, 0, (uint32_t)getpid());
    zeb_fake_app_put(b, 4, (uint32_t)ipc_get_my_pid());
    zeb_fake_app_put(b, 8, chan | (1u << 16));
    zeb_fake_app_put(b, 16, it != app->chans.end() ? it->second.fac_id : 0);
    zeb_fake_app_put(b, 20, (uint32_t)std::strtoul(w[2].c_str(), nullptr, 0));
    for (size_t i = 3; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos)
            return false;
        std::string k = w[i].substr(0, eq);
        uint32_t v = (uint32_t)std::strtoul(w[i].c_str() + eq + 1, nullptr, 0);
        if (k == "--fac")
            zeb_fake_app_put(b, 16, v);
        else if (k == "--pid")
            zeb_fake_app_put(b, 0, v);
        else if (k == "--ipc")
            zeb_fake_app_put(b, 4, v);
        else if (k == "--len" && v >= 1 && v <= 4096)
            b.resize(v, 0);
        else
            return false;
    }
    zeb_status_t s = ipc_send(env_sbs_api, 23, b.data(), (uint32_t)b.size(), 0, app->acp, nullptr);
    zeb_fake_app_say(app, "sent credit chan=" + std::to_string(chan) + " sts=" + zeb_fake_app_hex(s));
    return true;
}

// Sends one settings request (event 22) for object with its items, the
// first nr_sel of them selections, and reports it as "sent <what> ...".
inline bool zeb_fake_app_send_set(zeb_fake_app_t *app, uint16_t chan, uint32_t object, uint32_t nr_sel,
                                  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &items,
                                  const std::string &what)
{
    constexpr uint32_t items_at = 104;
    std::vector<uint8_t> b(items_at + 8 * items.size(), 0);
    zeb_fake_app_put(b, 0, (uint32_t)getpid());
    zeb_fake_app_put(b, 4, (uint32_t)ipc_get_my_pid());
    zeb_fake_app_put(b, 8, chan | (1u << 16));
    zeb_fake_app_text(b, 20, 64, "someone-else"); // the ACP logs the link's user, not this
    zeb_fake_app_put(b, 92, object);
    zeb_fake_app_put(b, 96, nr_sel);
    zeb_fake_app_put(b, 100, (uint32_t)items.size());
    for (size_t i = 0; i < items.size(); i++) {
        zeb_fake_app_put(b, items_at + 8 * (uint32_t)i, items[i].first);
        zeb_fake_app_put(b, items_at + 8 * (uint32_t)i + 4, (uint32_t)b.size() - items_at);
        b.insert(b.end(), items[i].second.begin(), items[i].second.end());
    }
    zeb_status_t s = ipc_send(env_sbs_api, API_EVT_APP2ACP_SET, b.data(), (uint32_t)b.size(), 0, app->acp, nullptr);
    zeb_fake_app_say(app, "sent " + what + " chan=" + std::to_string(chan) + " len=" + std::to_string(b.size()) +
                              " sts=" + zeb_fake_app_hex(s));
    return true;
}

// Builds and sends one set request; false for a malformed command.
inline bool zeb_fake_app_set(zeb_fake_app_t *app, const std::vector<std::string> &w)
{
    if (w.size() < 4)
        return false;
    uint16_t chan = (uint16_t)std::strtoul(w[1].c_str(), nullptr, 0);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> items;
    auto text = [](const std::string &t) { return std::vector<uint8_t>(t.c_str(), t.c_str() + t.size() + 1); };
    items.push_back({21, text(w[2])});
    items.push_back({51, text(w[3])});
    for (size_t i = 4; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos)
            return false;
        uint32_t code = (uint32_t)std::strtoul(w[i].substr(0, eq).c_str(), nullptr, 0);
        std::string v = w[i].substr(eq + 1);
        if (code == 56) {
            items.push_back({code, text(v)});
        } else {
            std::vector<uint8_t> n(4);
            uint32_t x = (uint32_t)std::strtoul(v.c_str(), nullptr, 0);
            std::memcpy(n.data(), &x, 4);
            items.push_back({code, n});
        }
    }
    return zeb_fake_app_send_set(app, chan, 1, 2, items, "set"); // object: partition
}

// Builds and sends one SET TRANSACTION request; false for a malformed command.
inline bool zeb_fake_app_settx(zeb_fake_app_t *app, const std::vector<std::string> &w)
{
    if (w.size() < 2)
        return false;
    uint16_t chan = (uint16_t)std::strtoul(w[1].c_str(), nullptr, 0);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> items;
    uint32_t nr_sel = 0;
    bool set_part = false;
    for (size_t i = 2; i < w.size(); i++) {
        if (w[i] == "/") {
            set_part = true;
            continue;
        }
        size_t eq = w[i].find('=');
        if (eq == std::string::npos)
            return false;
        uint32_t code = (uint32_t)std::strtoul(w[i].substr(0, eq).c_str(), nullptr, 0);
        std::string v = w[i].substr(eq + 1);
        if (code == 21 || code == 51 || code == 156 || code == 158) {
            items.push_back({code, std::vector<uint8_t>(v.c_str(), v.c_str() + v.size() + 1)});
        } else {
            std::vector<uint8_t> n(4);
            uint32_t x = (uint32_t)std::strtoul(v.c_str(), nullptr, 0);
            std::memcpy(n.data(), &x, 4);
            items.push_back({code, n});
        }
        nr_sel += set_part ? 0 : 1;
    }
    return zeb_fake_app_send_set(app, chan, 2, nr_sel, items, "settx"); // object: transaction
}

// E2E_APP_AS=UID:GID[:GROUP]: the process becomes that user; false when
// it cannot.
inline bool zeb_fake_app_become_user()
{
    const char *as = std::getenv("E2E_APP_AS");
    if (as == nullptr || as[0] == '\0')
        return true;
    unsigned uid = 0, gid = 0, extra = 0;
    int n = std::sscanf(as, "%u:%u:%u", &uid, &gid, &extra);
    if (n < 2)
        return false;
    gid_t groups[1] = {(gid_t)extra};
    return setgroups(n == 3 ? 1 : 0, groups) == 0 && setgid((gid_t)gid) == 0 && setuid((uid_t)uid) == 0;
}

// Builds and sends one request of any event; false for a malformed command.
inline bool zeb_fake_app_send(zeb_fake_app_t *app, const std::vector<std::string> &w)
{
    if (w.size() < 3)
        return false;
    uint32_t evt = (uint32_t)std::strtoul(w[1].c_str(), nullptr, 0);
    uint32_t len = (uint32_t)std::strtoul(w[2].c_str(), nullptr, 0);
    if (len < 8 || len > 65000)
        return false;
    std::vector<uint8_t> b(len, 0);
    zeb_fake_app_put(b, 0, (uint32_t)getpid());
    zeb_fake_app_put(b, 4, (uint32_t)ipc_get_my_pid());
    for (size_t i = 3; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos)
            return false;
        uint32_t off = (uint32_t)std::strtoul(w[i].substr(0, eq).c_str(), nullptr, 0);
        if (off > len - 4)
            return false;
        zeb_fake_app_put(b, off, (uint32_t)std::strtoul(w[i].c_str() + eq + 1, nullptr, 0));
    }
    zeb_status_t s = ipc_send(env_sbs_api, evt, b.data(), len, 0, app->acp, nullptr);
    zeb_fake_app_say(app, "sent raw evt=" + std::to_string(evt) + " len=" + std::to_string(len) +
                              " sts=" + zeb_fake_app_hex(s));
    return true;
}

// Takes the complete lines the script file has gained.
inline void zeb_fake_app_read_script(zeb_fake_app_t *app)
{
    std::FILE *f = std::fopen(app->script.c_str(), "r");
    if (f == nullptr)
        return;
    if (std::fseek(f, app->script_off, SEEK_SET) == 0) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            app->script_off += (long)n;
            app->partial.append(buf, n);
        }
    }
    std::fclose(f);
    size_t nl;
    while ((nl = app->partial.find('\n')) != std::string::npos) {
        app->lines.push_back(app->partial.substr(0, nl));
        app->partial.erase(0, nl + 1);
    }
}

inline bool zeb_fake_app_wait_over(zeb_fake_app_t *app)
{
    if (app->waiting == 1) {
        for (const auto &[c, ch] : app->chans)
            if (!ch.answered)
                return false;
        return true;
    }
    for (const std::string &l : app->printed)
        if (l.find(app->wait_text) != std::string::npos)
            return true;
    return false;
}

// One turn: ends a wait that is over, else runs the script's next lines
// up to the next wait.
inline void zeb_fake_app_step(zeb_fake_app_t *app)
{
    if (app->waiting != 0) {
        if (zeb_fake_app_wait_over(app)) {
            app->waiting = 0;
        } else if (std::chrono::steady_clock::now() - app->wait_since > std::chrono::seconds(60)) {
            zeb_fake_app_say(app, "timeout " + (app->waiting == 1 ? std::string("answers") : app->wait_text));
            app->waiting = 0;
        } else {
            return;
        }
    }
    zeb_fake_app_read_script(app);
    while (!app->lines.empty() && app->waiting == 0 && !app->done) {
        std::string line = app->lines.front();
        app->lines.erase(app->lines.begin());
        std::vector<std::string> w;
        std::istringstream ss(line);
        for (std::string t; ss >> t;)
            w.push_back(t);
        if (w.empty() || w[0][0] == '#')
            continue;
        bool ok = true;
        if (w[0] == "open") {
            ok = zeb_fake_app_open(app, w);
        } else if (w[0] == "close") {
            ok = zeb_fake_app_close(app, w);
        } else if (w[0] == "set") {
            ok = zeb_fake_app_set(app, w);
        } else if (w[0] == "settx") {
            ok = zeb_fake_app_settx(app, w);
        } else if (w[0] == "credit") {
            ok = zeb_fake_app_credit(app, w);
        } else if (w[0] == "send") {
            ok = zeb_fake_app_send(app, w);
        } else if (w[0] == "wait") {
            app->waiting = w.size() == 1 ? 1 : 2;
            app->wait_text.clear();
            for (size_t i = 1; i < w.size(); i++)
                app->wait_text += (i > 1 ? " " : "") + w[i];
            app->wait_since = std::chrono::steady_clock::now();
            if (zeb_fake_app_wait_over(app))
                app->waiting = 0;
        } else if (w[0] == "exit") {
            app->done = true;
        } else {
            ok = false;
        }
        if (!ok)
            zeb_fake_app_say(app, "bad-command " + line);
    }
}

// Runs the script against the ACP whose IPC identity is acp until it says
// "exit" (0) or the local message layer cannot start (1).  The caller has
// made the process an application (role 0) and run the first calls.
inline int zeb_fake_app_run(int32_t acp, const std::string &script, std::FILE *out)
{
    static zeb_fake_app_t app;
    app = zeb_fake_app_t{};
    app.acp = acp;
    app.script = script;
    app.out = out;
    zeb_fake_app_current() = &app;
    if (!zeb_fake_app_become_user()) {
        zeb_fake_app_say(&app, "failed to become E2E_APP_AS");
        return 1;
    }
    // As the library does: only the ACP's messages are taken from others.
    knl_ipc_accept_as(env_role_application);
    zeb_status_t s = ipc_first_call();
    if (!zeb_sts_ok(s)) {
        zeb_fake_app_say(&app, "failed ipc_first_call " + zeb_fake_app_hex(s));
        return 1;
    }
    (void)evt_listen_ex(env_sbs_api, API_EVT_ACP2APP_MSG, zeb_fake_app_on_msg, "fake application: ACP message");
    zeb_fake_app_say(&app, "ready pid=" + std::to_string(getpid()) + " ipc=" + std::to_string(ipc_get_my_pid()));
    for (;;) {
        if (zeb_test_pump([&] { return app.done; }, 1000, [&] { zeb_fake_app_step(&app); }, 20))
            break;
    }
    zeb_fake_app_current() = nullptr;
    return 0;
}

#endif
