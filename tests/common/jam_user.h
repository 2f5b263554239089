// A journal user in a process that has become its node's ACP: the user that
// the transaction engine will be, as far as the journal access manager sees
// it (the partition subsystem registers its own code, 13, at start-up).
// Dispatch code 15 gets an event, a query and a response handler.  On OPEN_JNL
// and OPEN_FTM_JNL the journal is opened (one channel per journal node,
// whatever the number of facilities that asked) and the open reported back;
// on CLOSE_JNL of the last facility it is closed.  Optionally each open
// journal gets a few records per second, tagged with the writer and its
// open, so that a reader can tell afterwards whether two writers ever
// shared the journal.  Header only, for the end-to-end driver and the
// benchmarks alike.
//
// Reports go through the caller's function (key, value), one line each:
//   jam=DSP CODE JNL FAC MS         every user event (CODE: JNL_UP ...)
//   up=JNL FAC SERVER HOPS          a JNL_UP, with the serving node and the
//                                   hops the access block recorded
//   opened=JNL FAC STS EPOCH MS     the journal opened for the facility
//   closed=JNL FAC STS MS           closed (STS of the close; "-" while
//                                   other facilities keep it open)
//   flushed=JNL EPOCH SEQ           once a second while records are written:
//                                   the last record known to be on disk
//   uqry-rcvd=FROM JNL FAC CODE     a user query reached this node's handler
//   uqry=ROUND STS FROM LEN TEXT    the answer to this node's query ROUND
// MS: milliseconds of the wall clock (the same clock on every node of a
// test, which runs on one machine).
#ifndef ZEB_TESTS_COMMON_JAM_USER_H
#define ZEB_TESTS_COMMON_JAM_USER_H

#include "crm/crm.h"
#include "jnl/jam.h"
#include "jnl/jam_int.h"
#include "jnl/jnl.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

// The record class of the test records: any class below bit 31.
inline constexpr uint32_t zeb_jam_user_rec_class = 0x40;
// Events of this user (subsystem orr, beside the driver's tick 60).
inline constexpr uint32_t zeb_jam_user_sbs = env_sbs_orr;
inline constexpr uint32_t zeb_jam_user_flush_evt = 61;
inline constexpr uint32_t zeb_jam_user_write_evt = 62;

using zeb_jam_user_say_t = void (*)(const std::string &key, const std::string &value);

struct zeb_jam_user_jnl_t {
    knl_net_full_id_t id{};
    std::string name;
    jnl_channel_t chan = nullptr;
    std::set<uint32_t> facs; // fdb_id of the facilities it is open for
    uint32_t epoch = 0;      // the how-manieth open of this journal in this process
    uint32_t seq = 0;        // records written in this open
    std::map<int32_t, uint32_t> pending; // flush ticket -> last record it covers
    uint32_t flushed = 0;
    uint32_t flushed_said = 0;
};

struct zeb_jam_user_t {
    zeb_jam_user_say_t say = nullptr;
    uint32_t writes_per_sec = 0; // 0: no records
    std::string own;             // this node's name, lower case
    std::map<std::string, zeb_jam_user_jnl_t> jnls; // by journal node name
    uint32_t epochs = 0;
    uint32_t query_round = 0;
};

inline zeb_jam_user_t zeb_jam_user_g;

inline std::string zeb_jam_user_hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

inline std::string zeb_jam_user_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::to_string((long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

inline std::string zeb_jam_user_lower(std::string s)
{
    for (char &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

inline std::string zeb_jam_user_id_name(const knl_net_full_id_t *id)
{
    char buf[256] = "";
    if (id == nullptr || knl_node_id_to_name(id, buf, sizeof buf) == nullptr || buf[0] == '\0')
        return "?";
    std::string s(buf);
    return zeb_jam_user_lower(s.substr(0, s.find('.')));
}

inline std::string zeb_jam_user_ndb_name(ncf_ndb_t *p)
{
    return p != nullptr && ncf_is_valid_ndb(p) && p->ndb_name != nullptr ? zeb_jam_user_lower(p->ndb_name) : "-";
}

inline std::string zeb_jam_user_fac_name(ncf_fdb_t *p_fdb)
{
    p_fdb = p_fdb != nullptr ? ncf_recheck_fdb(p_fdb) : nullptr;
    return p_fdb != nullptr ? std::string(p_fdb->fdb_f_name) : "-";
}

inline const char *zeb_jam_user_code_name(uint32_t code)
{
    static const char *const names[] = {"JNL_UP", "JNL_DOWN", "OPEN_JNL", "CLOSE_JNL", "OPEN_FTM_JNL"};
    return code < 5 ? names[code] : "?";
}

inline void zeb_jam_user_say(const std::string &k, const std::string &v)
{
    if (zeb_jam_user_g.say != nullptr)
        zeb_jam_user_g.say(k, v);
}

// ---- opening and closing -----------------------------------------------------

inline void zeb_jam_user_open(const knl_net_full_id_t *id, ncf_fdb_t *p_fdb)
{
    zeb_jam_user_t &u = zeb_jam_user_g;
    std::string name = zeb_jam_user_id_name(id);
    zeb_jam_user_jnl_t &j = u.jnls[name];
    zeb_status_t s = ZEB_STS_OK;
    if (j.chan == nullptr) {
        std::memcpy(&j.id, id, sizeof j.id);
        j.name = name;
        s = jnl_open_journal(id, zeb_jam_user_sbs, 1, &j.chan, zeb_jam_user_flush_evt);
        if (zeb_sts_ok(s)) {
            j.epoch = ++u.epochs;
            j.seq = 0;
            j.flushed = j.flushed_said = 0;
            j.pending.clear();
        } else {
            j.chan = nullptr;
        }
    }
    if (j.chan != nullptr) {
        j.facs.insert(p_fdb->fdb_id);
        (void)jam_report_jnl_opened(id, p_fdb);
    }
    zeb_jam_user_say("opened", name + " " + zeb_jam_user_fac_name(p_fdb) + " " + zeb_jam_user_hex(s) + " " +
                                   std::to_string(j.epoch) + " " + zeb_jam_user_ms());
}

inline void zeb_jam_user_close(const knl_net_full_id_t *id, ncf_fdb_t *p_fdb)
{
    zeb_jam_user_t &u = zeb_jam_user_g;
    std::string name = zeb_jam_user_id_name(id);
    auto it = u.jnls.find(name);
    if (it == u.jnls.end() || it->second.chan == nullptr) {
        zeb_jam_user_say("closed", name + " " + zeb_jam_user_fac_name(p_fdb) + " none " + zeb_jam_user_ms());
        return;
    }
    zeb_jam_user_jnl_t &j = it->second;
    j.facs.erase(p_fdb->fdb_id);
    if (!j.facs.empty()) {
        zeb_jam_user_say("closed", name + " " + zeb_jam_user_fac_name(p_fdb) + " - " + zeb_jam_user_ms());
        return;
    }
    zeb_status_t s = jnl_close_journal(j.chan);
    j.chan = nullptr;
    zeb_jam_user_say("closed", name + " " + zeb_jam_user_fac_name(p_fdb) + " " + zeb_jam_user_hex(s) + " " +
                                   zeb_jam_user_ms());
}

// ---- the handlers --------------------------------------------------------------

inline zeb_status_t zeb_jam_user_event(uint32_t dsp, jam_evt_code_t code, const knl_net_full_id_t *id,
                                       ncf_fdb_t *p_fdb)
{
    std::string jnl = zeb_jam_user_id_name(id);
    std::string fac = zeb_jam_user_fac_name(p_fdb);
    zeb_jam_user_say("jam", std::to_string(dsp) + " " + zeb_jam_user_code_name((uint32_t)code) + " " + jnl + " " +
                                fac + " " + zeb_jam_user_ms());
    if (dsp != JAM_DSP_CODE_ENGINE || p_fdb == nullptr || ncf_recheck_fdb(p_fdb) == nullptr)
        return ZEB_STS_OK;
    switch (code) {
    case JNL_UP: {
        ncf_ndb_t *server = jam_get_jnl_ndb(p_fdb, id);
        jam_jnl_acs_blk_t *jab = jam__find_jab(p_fdb, id, nullptr);
        zeb_jam_user_say("up", jnl + " " + fac + " " + zeb_jam_user_ndb_name(server) + " " +
                                   (jab != nullptr ? std::to_string(jab->nr_hops) : "?"));
        break;
    }
    case OPEN_JNL:
    case OPEN_FTM_JNL:
        zeb_jam_user_open(id, p_fdb);
        break;
    case CLOSE_JNL:
        zeb_jam_user_close(id, p_fdb);
        break;
    default:
        break;
    }
    return ZEB_STS_OK;
}

inline zeb_status_t zeb_jam_user_event_15(jam_evt_code_t code, const knl_net_full_id_t *id, ncf_fdb_t *p_fdb)
{
    return zeb_jam_user_event(JAM_DSP_CODE_ENGINE, code, id, p_fdb);
}

// A query reaches the node that serves the journal: the answer names this
// node, so the asker sees who answered.  Body: a 32-bit code, then text.
inline zeb_status_t zeb_jam_user_query(const qrm_rsp_id_t *rsp_id, ncf_ndb_t *sender, ncf_fdb_t *p_fdb, void *body,
                                       uint32_t body_len)
{
    uint32_t code = 0;
    if (body != nullptr && body_len >= sizeof code)
        std::memcpy(&code, body, sizeof code);
    zeb_jam_user_say("uqry-rcvd", zeb_jam_user_ndb_name(sender) + " " + zeb_jam_user_fac_name(p_fdb) + " " +
                                      std::to_string(code));
    std::string ans = "ANS " + zeb_jam_user_g.own;
    (void)jam_respond(rsp_id, ans.data(), (uint32_t)ans.size(), nullptr);
    return ZEB_STS_OK;
}

inline zeb_status_t zeb_jam_user_response(zeb_status_t sts, void *data, uint32_t len, ncf_ndb_t *responder,
                                          ncf_fdb_t *p_fdb)
{
    // The round travels in the query body behind the code word; an answer
    // with a body is the server's text, a failure returns the query's body.
    std::string text;
    if (data != nullptr && len > 0)
        text.assign((const char *)data, len);
    std::string shown;
    for (char c : text)
        shown += std::isprint((unsigned char)c) && c != ' ' ? c : '_';
    (void)p_fdb;
    zeb_jam_user_say("uqry", std::to_string(zeb_jam_user_g.query_round) + " " + zeb_jam_user_hex(sts) + " " +
                                 zeb_jam_user_ndb_name(responder) + " " + std::to_string(len) + " " +
                                 (shown.empty() ? "-" : shown));
    return ZEB_STS_OK;
}

// Sends a user query about journal node JNL in facility FAC with CODE in
// its first word.  False when the node or facility is unknown here.
inline bool zeb_jam_user_send_query(const std::string &jnl, const std::string &fac, uint32_t code)
{
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac.c_str());
    ncf_ndb_t *p_ndb = nullptr;
    ncf_adr_t id{};
    if (p_fdb == nullptr || zeb_sts_failed(ncf_find_ndb_by_name(jnl.c_str(), &p_ndb)) || p_ndb == nullptr ||
        zeb_sts_failed(ncf_get_node_id(p_ndb, &id)))
        return false;
    zeb_jam_user_g.query_round++;
    std::string tail = "Q" + std::to_string(zeb_jam_user_g.query_round);
    uint32_t len = (uint32_t)(sizeof code + tail.size());
    jam_usr_qry_blk_t *q = jam_new_query(JAM_DSP_CODE_ENGINE, &id, p_fdb, len);
    if (q == nullptr)
        return false;
    std::memcpy(q->p_msg, &code, sizeof code);
    std::memcpy((char *)q->p_msg + sizeof code, tail.data(), tail.size());
    jam_cb_send_user_query(0, 0, &q, sizeof q);
    return true;
}

// ---- records -------------------------------------------------------------------

inline void zeb_jam_user_on_flush(uint32_t, uint32_t, void *data, uint32_t len)
{
    jnl_flushmsg_t m{};
    if (data == nullptr || len < sizeof m)
        return;
    std::memcpy(&m, data, sizeof m);
    for (auto &kv : zeb_jam_user_g.jnls) {
        zeb_jam_user_jnl_t &j = kv.second;
        if (j.chan == nullptr || j.chan != m.channel)
            continue;
        while (!j.pending.empty() && j.pending.begin()->first <= m.ticket_nr) {
            if (j.pending.begin()->second > j.flushed)
                j.flushed = j.pending.begin()->second;
            j.pending.erase(j.pending.begin());
        }
    }
}

// Once a second: the records of this second into every open journal, a
// flush, and the report of what the previous flushes put on disk.  A record
// reads "W <writer> <pid> <epoch> <seq>".
inline void zeb_jam_user_write_tick(uint32_t, uint32_t, void *, uint32_t)
{
    zeb_jam_user_t &u = zeb_jam_user_g;
    for (auto &kv : u.jnls) {
        zeb_jam_user_jnl_t &j = kv.second;
        if (j.chan == nullptr)
            continue;
        if (j.flushed != j.flushed_said) {
            j.flushed_said = j.flushed;
            zeb_jam_user_say("flushed",
                             j.name + " " + u.own + "." + std::to_string(getpid()) + "." + std::to_string(j.epoch) +
                                 " " + std::to_string(j.flushed));
        }
        bool wrote = false;
        for (uint32_t k = 0; k < u.writes_per_sec; k++) {
            std::string rec = "W " + u.own + " " + std::to_string(getpid()) + " " + std::to_string(j.epoch) + " " +
                              std::to_string(j.seq + 1);
            jnl_piece_t pieces[2] = {{(uint32_t)rec.size(), rec.data()}, {0, nullptr}};
            jnl_je_id_t je{};
            if (!zeb_sts_ok(jnl_write_record(j.chan, &je, zeb_jam_user_rec_class, pieces)))
                break;
            j.seq++;
            wrote = true;
        }
        jnl_ticket_t t = 0;
        if (wrote && zeb_sts_ok(jnl_flush_to_disk(j.chan, &t)))
            j.pending[t] = j.seq;
    }
    (void)tim_set_timer(zeb_jam_user_sbs, zeb_jam_user_write_evt, nullptr, 0, 1, nullptr);
}

// Registers the user (after the product's start-up, which started the
// journal access manager).  writes_per_sec 0: no records.
inline zeb_status_t zeb_jam_user_start(zeb_jam_user_say_t say, uint32_t writes_per_sec)
{
    zeb_jam_user_t &u = zeb_jam_user_g;
    u.say = say;
    u.writes_per_sec = writes_per_sec;
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    u.own = zeb_jam_user_id_name(&own);
    // The product's engine registered code 15 at start-up; the driver
    // takes it over (a seam of test builds only).
#ifdef ZEB_FAULT_INJECTION
    crm_test_release_jam_user();
#endif
    zeb_status_t s = jam_declare(JAM_DSP_CODE_ENGINE, zeb_jam_user_event_15, zeb_jam_user_query, zeb_jam_user_response);
    if (zeb_sts_failed(s))
        return s;
    (void)evt_listen_ex(zeb_jam_user_sbs, zeb_jam_user_flush_evt, zeb_jam_user_on_flush, "jam user flush");
    if (writes_per_sec != 0) {
        (void)evt_listen_ex(zeb_jam_user_sbs, zeb_jam_user_write_evt, zeb_jam_user_write_tick, "jam user write");
        (void)tim_set_timer(zeb_jam_user_sbs, zeb_jam_user_write_evt, nullptr, 0, 1, nullptr);
    }
    return ZEB_STS_OK;
}

#endif
