// The scripted router: an ACP of a router node that, instead of routing,
// follows a script of engine messages to one back end and reports every
// engine message the back end sends it.  The ACP's own engine never sees
// those messages: the receive hook of the engine's dispatch (test builds)
// takes them all.  Messages go out through the engine's own sending
// (crm_send_query_to_node), so they travel the real link in their real
// layouts.
//
// The script is a file under the node's out/ directory, read as it grows
// (a test may append lines while the ACP runs).  Lines, in order:
//   be NODE              the back end; the next line waits for its link
//   fac NAME             the facility (default: the ACP's first)
//   kr NAME              waits until the router knows the back end's
//                        partition NAME and its key range is active;
//                        reports "kr=NAME 0x<krid>"; NAME then stands for
//                        that krid in the lines below
//   enq TX KR ENQNR FIRST DATA [FLAGS]
//                        an enq (code 13): KR a name bound by "kr" or a
//                        krid (0x..), DATA "-" none, "#N" N bytes, "@K"
//                        100 bytes keyed K (first 4 bytes), else the
//                        text; FLAGS send flags (a number or names joined
//                        by "+": accept, expendable, readonly, rts)
//   vreq TX NRENQS       a vote request (code 14), no XID
//   commit TX | forget TX
//                        codes 16 and 12 (the header alone)
//   abort TX STATUS      code 15 with that status (hex)
//   wait CODE TX [MS]    until a message of that code for TX arrived that no
//                        earlier wait took (TX "-": any); default 30 s,
//                        then "timeout=wait CODE TX" and the script goes on
//   sleep MS             (resolution: the once-a-second tick)
//   raw HEX              these bytes as one message
//   rawtx TX CODE LEN [OFF=HEX...]
//                        LEN bytes: the header of TX with CODE, the rest
//                        zero but for the 32-bit words given
//   load N CONC SIZE [KR]
//                        N transactions, CONC in flight, each an enq of
//                        SIZE bytes and a vote request of 1; on a vote of
//                        commit a forget, of voted a commit then a forget,
//                        of abort a forget; reports at the end
//                        "load=N done=D aborted=A ms=T tps=R p50=.. p90=..
//                        p99=.." (latencies in microseconds, enq to vote)
//   vote TX KR STATE FIRST NR [CSN]
//                        a vote (code 7) of state STATE (a journal state
//                        number) for key range KR, FIRST and NR its enqs,
//                        commit sequence number CSN (default 1); with "as
//                        19" the primary's vote a router relays to a
//                        shadow secondary
//   dlk TX ORIG          a deadlock check (code 17) about TX whose
//                        originator is transaction ORIG
//   flood N LINE         LINE (a sending line) N times, reported once as
//                        "sent=flood N failed=<sends that failed>"
//   as CODE LINE         LINE (one of the sending lines above) sent with
//                        message code CODE instead of its own: a node that
//                        is no router speaks to one (code 4 enqs, code 6
//                        vote requests, code 8 aborts of a front end)
//   brm N HEX            these bytes N times as broadcasts (dispatch code
//                        3, no answer) to the node of "be", as a peer's
//                        broadcast router would send them
//   report TEXT          "note=TEXT", a mark in the output
// TX is a small number; the script's 28-byte ids are made unique per run
// (process id, start time, the number).
//
// Reports, one line each: "crm=<code> tx=<n|-> len=<bytes> status=<hex>"
// and per code: 5 "enq=<n> buflen=<b>", 7/19 "state=<s> csn=<c>
// krid=0x.. first=<f> nr=<n> krstate=<k>", 11 "krid=0x..", then
// "sent=<what> TX sts=<hex>" per line sent, "step=<line number>" when a
// line starts, "script=end" when the script is through (more lines may
// follow).
#include "e2e_crm_router.h"

#include "harness.h"

#include "crm/crm.h"
#include "crm/crm_msg.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "rsc/rsc_int.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "crm/crm_int.h"
#include "jnl/jnl.h"
#include "runtime/rdm.h"
#include "runtime/rdm_index.h"
#include "runtime/tim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t crmr__sbs = env_sbs_orr;
constexpr uint32_t crmr__tick_evt = 61; // once a second
constexpr uint32_t crmr__run_evt = 62;  // at once, outside the receive hook
constexpr uint32_t crmr__flush_tick_evt = 63;
constexpr uint32_t crmr__blocks_tick_evt = 64;

using crmr__clock = std::chrono::steady_clock;

std::string crmr__hex(uint32_t v, int width = 8)
{
    char t[16];
    std::snprintf(t, sizeof t, "%0*x", width, (unsigned)v);
    return t;
}

struct crmr__tx_t {
    crm_tx_dx_t txdx;
    crmr__clock::time_point enq_sent;
    bool load = false;
};

struct crmr__state_t {
    std::string script;
    std::string fac;
    std::string be;
    std::streamoff offset = 0;
    std::string partial;
    std::deque<std::string> lines;
    uint32_t line_nr = 0;
    ncf_fdb_t *p_fdb = nullptr;
    ncf_ndb_t *p_be = nullptr;
    bool be_linked = false;
    std::map<std::string, uint32_t> krs;
    uint32_t last_krid = 0;
    std::map<int, crmr__tx_t> txs;
    // Received messages per (code, tx) and how many waits took them.
    std::map<std::pair<int, int>, uint32_t> rcvd, taken;
    // What the script blocks on.
    enum { none, wait_link, wait_kr, wait_msg, sleeping, loading } block = none;
    std::string wait_kr_name;
    int wait_code = 0, wait_tx = 0;
    crmr__clock::time_point deadline;
    bool run_pending = false;
    bool ended_reported = false;
    // The load.
    uint32_t load_n = 0, load_conc = 0, load_size = 0, load_krid = 0;
    uint32_t load_started = 0, load_done = 0, load_aborted = 0, load_in_flight = 0;
    int load_next_tx = 1000000;
    crmr__clock::time_point load_t0;
    std::vector<uint32_t> load_lat_us;
    uint32_t tid_seed[3] = {};
    // Messages the router could not send.
    std::deque<std::pair<int, int>> load_votes; // (tx, state) to act on
};

crmr__state_t crmr__s;
// The code of the "as" line being run, or -1.
int crmr__code_as = -1;
// Inside a "flood" line: sends are counted, not reported one by one.
bool crmr__quiet = false;
uint32_t crmr__quiet_failed = 0;

void crmr__schedule_run();

// ---- transactions ----------------------------------------------------------------

crmr__tx_t &crmr__tx(int n)
{
    auto it = crmr__s.txs.find(n);
    if (it != crmr__s.txs.end())
        return it->second;
    crmr__tx_t &t = crmr__s.txs[n];
    std::memset(&t.txdx, 0, sizeof t.txdx);
    t.txdx.tx_id[0] = crmr__s.tid_seed[0];
    t.txdx.tx_id[1] = crmr__s.tid_seed[1];
    t.txdx.tx_id[2] = crmr__s.tid_seed[2];
    t.txdx.tx_id[3] = 0xE2E0C0DEu;
    t.txdx.tx_id[6] = (uint32_t)n;
    (void)tim_get_current_time(&t.txdx.tx_start_time);
    std::snprintf(t.txdx.fe_user, sizeof t.txdx.fe_user, "e2e-router");
    return t;
}

// The script's number of a transaction id, or -1.
int crmr__tx_of(const uint32_t tid[7])
{
    if (tid[0] != crmr__s.tid_seed[0] || tid[1] != crmr__s.tid_seed[1] || tid[2] != crmr__s.tid_seed[2] ||
        tid[3] != 0xE2E0C0DEu)
        return -1;
    return crmr__s.txs.count((int)tid[6]) ? (int)tid[6] : -1;
}

// ---- sending ---------------------------------------------------------------------

zeb_status_t crmr__send(const void *msg, uint32_t len)
{
    if (crmr__s.p_fdb == nullptr || crmr__s.p_be == nullptr)
        return NCF_STS_W_BADPARAM;
    return crm_send_query_to_node(crmr__s.p_fdb, msg, len, crmr__s.p_be);
}

void crmr__fill_hdr(crm_msg_hdr_t *h, uint32_t code, int tx)
{
    std::memset(h, 0, sizeof *h);
    h->code = (uint8_t)(crmr__code_as >= 0 ? (uint32_t)crmr__code_as : code);
    h->invocation = crm_original;
    h->txdx = crmr__tx(tx).txdx;
    h->status = (int32_t)ZEB_STS_OK;
}

bool crmr__data_of(const std::string &word, std::string *out)
{
    if (word == "-") {
        out->clear();
        return true;
    }
    if (word.size() > 1 && word[0] == '@') {
        // 100 bytes whose first 4 are the key N (little-endian), as the
        // test client's messages.
        uint32_t key = (uint32_t)std::strtoul(word.c_str() + 1, nullptr, 0);
        out->assign(100, 'k');
        std::memcpy(out->data(), &key, 4);
        return true;
    }
    if (word.size() > 1 && word[0] == '#') {
        long n = std::strtol(word.c_str() + 1, nullptr, 10);
        if (n < 0 || n > 64000)
            return false;
        out->assign((size_t)n, 'x');
        for (size_t i = 0; i < out->size(); i++)
            (*out)[i] = (char)('a' + i % 26);
        return true;
    }
    *out = word;
    return true;
}

bool crmr__flags_of(const std::string &word, uint32_t *flags)
{
    *flags = 0;
    if (word.empty() || word == "-")
        return true;
    if (word[0] >= '0' && word[0] <= '9') {
        *flags = (uint32_t)std::strtoul(word.c_str(), nullptr, 0);
        return true;
    }
    std::stringstream ss(word);
    for (std::string f; std::getline(ss, f, '+');) {
        if (f == "accept")
            *flags |= CRM_SNDF_ACCEPT;
        else if (f == "expendable")
            *flags |= CRM_SNDF_EXPENDABLE;
        else if (f == "readonly")
            *flags |= CRM_SNDF_READ_ONLY;
        else if (f == "rts")
            *flags |= CRM_SNDF_RETURN_TO_SENDER;
        else
            return false;
    }
    return true;
}

zeb_status_t crmr__send_enq(int tx, uint32_t krid, uint32_t enq_nr, uint32_t first, const std::string &data,
                            uint32_t flags)
{
    std::vector<uint8_t> buf(sizeof(crm_enq_msg_t) + data.size() + 1, 0);
    crm_enq_msg_t m;
    crmr__fill_hdr(&m.hdr, crm_be_enq_from_tr, tx);
    m.hdr.rsnsts = flags;
    m.data.kr_id = krid;
    m.data.first_kr_enq = first;
    m.data.enq_nr = enq_nr;
    m.data.buflen = (uint32_t)data.size();
    std::memcpy(buf.data(), &m, sizeof m);
    if (!data.empty())
        std::memcpy(buf.data() + sizeof m, data.data(), data.size());
    crmr__tx(tx).enq_sent = crmr__clock::now();
    return crmr__send(buf.data(), (uint32_t)buf.size());
}

zeb_status_t crmr__send_vreq(int tx, uint32_t nr_enqs)
{
    crm_vreq_msg_t m;
    crmr__fill_hdr(&m.hdr, crm_be_vreq_from_tr, tx);
    m.data.nr_tx_enqs = nr_enqs;
    m.data.xid_formatid = -1;
    m.data.xid_gtrid_len = 0;
    m.data.xid_bqual_len = 0;
    return crmr__send(&m, sizeof m);
}

zeb_status_t crmr__send_hdr(int tx, uint32_t code, zeb_status_t status)
{
    crm_msg_hdr_t h;
    crmr__fill_hdr(&h, code, tx);
    h.status = (int32_t)status;
    return crmr__send(&h, sizeof h);
}

void crmr__report_sent(const std::string &what, int tx, zeb_status_t sts)
{
    if (crmr__quiet) {
        crmr__quiet_failed += zeb_sts_ok(sts) ? 0 : 1;
        return;
    }
    zeb_e2e_child_result("sent", what + " " + (tx < 0 ? std::string("-") : std::to_string(tx)) + " sts=" +
                                     crmr__hex((uint32_t)sts) + " (" + err_get_code_text(sts) + ")");
}

// ---- the load --------------------------------------------------------------------

void crmr__load_start_one()
{
    int tx = crmr__s.load_next_tx++;
    crmr__tx(tx).load = true;
    crmr__s.load_started++;
    crmr__s.load_in_flight++;
    (void)crmr__send_enq(tx, crmr__s.load_krid, 1, 1, std::string(crmr__s.load_size, 'L'), 0);
    (void)crmr__send_vreq(tx, 1);
}

uint32_t crmr__pct(std::vector<uint32_t> &v, double p)
{
    if (v.empty())
        return 0;
    size_t k = (size_t)(p * (double)(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

void crmr__load_finish_one(int tx, bool aborted)
{
    crmr__tx_t &t = crmr__s.txs[tx];
    crmr__s.load_lat_us.push_back(
        (uint32_t)std::chrono::duration_cast<std::chrono::microseconds>(crmr__clock::now() - t.enq_sent).count());
    crmr__s.txs.erase(tx);
    crmr__s.load_done++;
    if (aborted)
        crmr__s.load_aborted++;
    crmr__s.load_in_flight--;
    if (crmr__s.load_started < crmr__s.load_n)
        crmr__load_start_one();
}

// A vote for a transaction of the load: forget what the back end committed
// or aborted itself, commit (then forget) what it voted.
void crmr__load_vote(int tx, int state)
{
    if (state == zeb_tx_jnl_voted || state == zeb_tx_jnl_prepared)
        (void)crmr__send_hdr(tx, crm_be_commit_from_tr, ZEB_STS_OK);
    (void)crmr__send_hdr(tx, crm_be_forget_from_tr, ZEB_STS_OK);
    crmr__load_finish_one(tx, state == zeb_tx_jnl_abort);
}

void crmr__load_report()
{
    double ms = std::chrono::duration<double, std::milli>(crmr__clock::now() - crmr__s.load_t0).count();
    std::vector<uint32_t> &v = crmr__s.load_lat_us;
    char t[256];
    std::snprintf(t, sizeof t, "%u done=%u aborted=%u ms=%.1f tps=%.1f p50=%u p90=%u p99=%u", crmr__s.load_n,
                  crmr__s.load_done, crmr__s.load_aborted, ms, ms > 0 ? crmr__s.load_done * 1000.0 / ms : 0.0,
                  crmr__pct(v, 0.5), crmr__pct(v, 0.9), crmr__pct(v, 0.99));
    zeb_e2e_child_result("load", t);
}

// ---- receiving -------------------------------------------------------------------

int crmr__rcv_hook(ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *)
{
    if (len < sizeof(crm_msg_hdr_t)) {
        zeb_e2e_child_result("crm", "? tx=- len=" + std::to_string(len));
        return 1;
    }
    crm_msg_hdr_t h;
    std::memcpy(&h, msg, sizeof h);
    int tx = crmr__tx_of(h.txdx.tx_id);
    std::string line = std::to_string(h.code) + " tx=" + (tx < 0 ? std::string("-") : std::to_string(tx)) +
                       " len=" + std::to_string(len) + " status=" + crmr__hex((uint32_t)h.status) + " (" +
                       err_get_code_text((zeb_status_t)h.status) + ")";
    int vote_state = -1;
    if ((h.code == crm_tr_enq_from_be) && len >= sizeof(crm_enq_msg_t)) {
        crm_enq_msg_t m;
        std::memcpy(&m, msg, sizeof m);
        line += " enq=" + std::to_string(m.data.enq_nr) + " buflen=" + std::to_string(m.data.buflen);
    } else if ((h.code == crm_tr_vote_from_be || h.code == crm_be_pri_vote_from_tr) && len >= sizeof(crm_vote_msg_t)) {
        crm_vote_msg_t m;
        std::memcpy(&m, msg, sizeof m);
        vote_state = m.data.state;
        line += " state=" + std::to_string(m.data.state) + " csn=" + std::to_string(m.data.commit_seq_nr) +
                " krid=0x" + crmr__hex(m.data.kr_id) + " first=" + std::to_string(m.data.first_kr_enq) +
                " nr=" + std::to_string(m.data.nr_kr_enqs) + " krstate=" + std::to_string(m.data.kr_state);
    } else if (h.code == crm_tr_rep_req_from_be && len >= sizeof(crm_rep_req_msg_t)) {
        crm_rep_req_msg_t m;
        std::memcpy(&m, msg, sizeof m);
        line += " krid=0x" + crmr__hex(m.data.kr_id);
    }
    bool load_tx = tx >= 0 && crmr__s.txs[tx].load;
    // The load's messages are many: only its summary is reported.
    if (!load_tx)
        zeb_e2e_child_result("crm", line);
    if (load_tx && h.code == crm_tr_vote_from_be && vote_state >= 0)
        crmr__s.load_votes.push_back({tx, vote_state});
    else if (!load_tx)
        crmr__s.rcvd[{(int)h.code, tx}]++;
    crmr__schedule_run();
    return 1;
}

// ---- the script ------------------------------------------------------------------

void crmr__read_more()
{
    std::ifstream f(crmr__s.script, std::ios::binary);
    if (!f)
        return;
    f.seekg(crmr__s.offset);
    std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    crmr__s.offset += (std::streamoff)chunk.size();
    crmr__s.partial += chunk;
    for (size_t nl; (nl = crmr__s.partial.find('\n')) != std::string::npos;) {
        crmr__s.lines.push_back(crmr__s.partial.substr(0, nl));
        crmr__s.partial.erase(0, nl + 1);
    }
}

bool crmr__krid_of(const std::string &w, uint32_t *krid)
{
    auto it = crmr__s.krs.find(w);
    if (it != crmr__s.krs.end()) {
        *krid = it->second;
        return true;
    }
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        *krid = (uint32_t)std::strtoul(w.c_str(), nullptr, 16);
        return true;
    }
    return false;
}

// The back end's krid of partition name, once its key range is active at
// this router.
bool crmr__find_kr(const std::string &name, uint32_t *krid)
{
    rsc_fad_t *fad = crmr__s.p_fdb != nullptr ? rsc_find_fad(crmr__s.p_fdb) : nullptr;
    if (fad == nullptr)
        return false;
    uint32_t c1 = 0;
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &c1))) {
        uint32_t c2 = 0;
        while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &c2))) {
            if (b->bpsb_ndbptr != crmr__s.p_be || name != b->bpsb_name)
                continue;
            if (krb->krb_sts != rsc_kr_active || krb->krb_pri_act_bpsbptr != b)
                return false;
            *krid = b->bpsb_krid;
            return true;
        }
    }
    return false;
}

bool crmr__hex_bytes(const std::string &hex, std::vector<uint8_t> *out)
{
    out->clear();
    std::string h;
    for (char c : hex)
        if (c != ' ' && c != ':')
            h += c;
    if (h.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        char *end = nullptr;
        std::string b = h.substr(i, 2);
        long v = std::strtol(b.c_str(), &end, 16);
        if (end == nullptr || *end != 0)
            return false;
        out->push_back((uint8_t)v);
    }
    return true;
}

// Runs one line; false when the script must wait (the line is kept).
bool crmr__step(const std::string &line, bool first_try)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    if (w.empty() || w[0][0] == '#')
        return true;
    if (first_try)
        zeb_e2e_child_result("step", std::to_string(crmr__s.line_nr));
    auto tx_arg = [&](size_t i) { return i < w.size() ? std::atoi(w[i].c_str()) : -1; };
    auto bad = [&] {
        zeb_e2e_child_result("bad-line", line);
        return true;
    };
    const std::string &op = w[0];
    if (op == "be" && w.size() == 2) {
        if (first_try) {
            crmr__s.be = w[1];
            crmr__s.p_be = nullptr;
        }
        if (crmr__s.p_be == nullptr && !zeb_sts_ok(ncf_find_ndb_by_name(crmr__s.be.c_str(), &crmr__s.p_be)))
            crmr__s.p_be = nullptr;
        crmr__s.p_fdb = ncf_find_fdb_by_name(crmr__s.fac.c_str());
        if (crmr__s.p_be == nullptr || crmr__s.p_fdb == nullptr ||
            (crmr__s.p_be->ndb_status & ncf_ndb_st_connected) == 0) {
            crmr__s.block = crmr__state_t::wait_link;
            return false;
        }
        zeb_e2e_child_result("linked", crmr__s.be);
        return true;
    }
    if (op == "fac" && w.size() == 2) {
        crmr__s.fac = w[1];
        crmr__s.p_fdb = ncf_find_fdb_by_name(crmr__s.fac.c_str());
        return true;
    }
    if (op == "kr" && w.size() == 2) {
        uint32_t krid = 0;
        if (!crmr__find_kr(w[1], &krid)) {
            crmr__s.block = crmr__state_t::wait_kr;
            return false;
        }
        crmr__s.krs[w[1]] = krid;
        crmr__s.last_krid = krid;
        zeb_e2e_child_result("kr", w[1] + " 0x" + crmr__hex(krid));
        return true;
    }
    if (op == "enq" && (w.size() == 6 || w.size() == 7)) {
        uint32_t krid = 0, flags = 0;
        std::string data;
        if (!crmr__krid_of(w[2], &krid) || !crmr__data_of(w[5], &data) ||
            !crmr__flags_of(w.size() == 7 ? w[6] : "", &flags))
            return bad();
        zeb_status_t s = crmr__send_enq(tx_arg(1), krid, (uint32_t)std::strtoul(w[3].c_str(), nullptr, 0),
                                        (uint32_t)std::strtoul(w[4].c_str(), nullptr, 0), data, flags);
        crmr__report_sent("enq", tx_arg(1), s);
        return true;
    }
    if (op == "as" && w.size() >= 3) {
        size_t at = line.find(w[2], line.find(w[1]) + w[1].size());
        crmr__code_as = (int)std::strtoul(w[1].c_str(), nullptr, 0) & 0xff;
        bool done = crmr__step(line.substr(at), false);
        crmr__code_as = -1;
        return done;
    }
    if (op == "vote" && (w.size() == 6 || w.size() == 7)) {
        uint32_t krid = 0;
        if (!crmr__krid_of(w[2], &krid))
            return bad();
        crm_vote_msg_t m;
        crmr__fill_hdr(&m.hdr, crm_tr_vote_from_be, tx_arg(1));
        std::memset(&m.data, 0, sizeof m.data);
        m.data.kr_id = krid;
        m.data.state = (int8_t)std::atoi(w[3].c_str());
        m.data.first_kr_enq = (uint32_t)std::strtoul(w[4].c_str(), nullptr, 0);
        m.data.nr_kr_enqs = (uint32_t)std::strtoul(w[5].c_str(), nullptr, 0);
        m.data.nr_tx_enqs = m.data.nr_kr_enqs;
        m.data.commit_seq_nr = w.size() == 7 ? (uint32_t)std::strtoul(w[6].c_str(), nullptr, 0) : 1;
        crmr__report_sent("vote", tx_arg(1), crmr__send(&m, sizeof m));
        return true;
    }
    if (op == "dlk" && w.size() == 3) {
        crm_dlk_chk_msg_t m;
        crmr__fill_hdr(&m.hdr, crm_be_dlk_chk_from_tr, tx_arg(1));
        std::memcpy(m.data.originating_txid, crmr__tx(tx_arg(2)).txdx.tx_id, sizeof m.data.originating_txid);
        crmr__report_sent("dlk", tx_arg(1), crmr__send(&m, sizeof m));
        return true;
    }
    if (op == "flood" && w.size() >= 3) {
        const unsigned long n = std::strtoul(w[1].c_str(), nullptr, 10);
        if (n == 0 || n > 1000000 || crmr__quiet)
            return bad();
        const std::string sub = line.substr(line.find(w[2], line.find(w[1]) + w[1].size()));
        crmr__quiet = true;
        crmr__quiet_failed = 0;
        for (unsigned long k = 0; k < n; k++)
            (void)crmr__step(sub, false);
        crmr__quiet = false;
        zeb_e2e_child_result("sent", "flood " + w[1] + " failed=" + std::to_string(crmr__quiet_failed));
        return true;
    }
    if (op == "vreq" && w.size() == 3) {
        crmr__report_sent("vreq", tx_arg(1),
                          crmr__send_vreq(tx_arg(1), (uint32_t)std::strtoul(w[2].c_str(), nullptr, 0)));
        return true;
    }
    if ((op == "commit" || op == "forget") && w.size() == 2) {
        uint32_t code = op == "commit" ? crm_be_commit_from_tr : crm_be_forget_from_tr;
        crmr__report_sent(op, tx_arg(1), crmr__send_hdr(tx_arg(1), code, ZEB_STS_OK));
        return true;
    }
    if (op == "abort" && w.size() == 3) {
        zeb_status_t st = (zeb_status_t)std::strtoul(w[2].c_str(), nullptr, 16);
        crmr__report_sent("abort", tx_arg(1), crmr__send_hdr(tx_arg(1), crm_be_abort_from_tr, st));
        return true;
    }
    if (op == "wait" && (w.size() == 3 || w.size() == 4)) {
        if (first_try) {
            crmr__s.wait_code = std::atoi(w[1].c_str());
            crmr__s.wait_tx = w[2] == "-" ? -1 : std::atoi(w[2].c_str());
            long ms = w.size() == 4 ? std::atol(w[3].c_str()) : 30000;
            crmr__s.deadline = crmr__clock::now() + std::chrono::milliseconds(ms);
        }
        std::pair<int, int> key{crmr__s.wait_code, crmr__s.wait_tx};
        if (crmr__s.wait_tx < 0) {
            // Any transaction: the first (code, tx) with messages not taken.
            for (auto &r : crmr__s.rcvd)
                if (r.first.first == crmr__s.wait_code && r.second > crmr__s.taken[r.first]) {
                    crmr__s.taken[r.first]++;
                    return true;
                }
        } else if (crmr__s.rcvd[key] > crmr__s.taken[key]) {
            crmr__s.taken[key]++;
            return true;
        }
        if (crmr__clock::now() >= crmr__s.deadline) {
            zeb_e2e_child_result("timeout", "wait " + w[1] + " " + w[2]);
            return true;
        }
        crmr__s.block = crmr__state_t::wait_msg;
        return false;
    }
    if (op == "sleep" && w.size() == 2) {
        if (first_try)
            crmr__s.deadline = crmr__clock::now() + std::chrono::milliseconds(std::atol(w[1].c_str()));
        if (crmr__clock::now() >= crmr__s.deadline)
            return true;
        crmr__s.block = crmr__state_t::sleeping;
        return false;
    }
    if (op == "raw" && w.size() >= 2) {
        std::vector<uint8_t> b;
        std::string hex;
        for (size_t i = 1; i < w.size(); i++)
            hex += w[i];
        if (!crmr__hex_bytes(hex, &b) || b.empty())
            return bad();
        crmr__report_sent("raw", -1, crmr__send(b.data(), (uint32_t)b.size()));
        return true;
    }
    if (op == "brm" && w.size() >= 3) {
        std::vector<uint8_t> b;
        std::string hex;
        for (size_t i = 2; i < w.size(); i++)
            hex += w[i];
        const unsigned long n = std::strtoul(w[1].c_str(), nullptr, 0);
        if (!crmr__hex_bytes(hex, &b) || b.empty() || n == 0 || n > 1000000)
            return bad();
        static qrm_qcr_t *ctx = nullptr;
        zeb_status_t sts = ZEB_STS_OK;
        if (ctx == nullptr)
            sts = qrm_dcl_query_context(&ctx, QRM_K_EC_NR, qrm_k_sbs_bm, nullptr, 0, 0, 0, nullptr);
        if (crmr__s.p_fdb == nullptr || crmr__s.p_be == nullptr)
            sts = NCF_STS_W_BADPARAM;
        ncf_ndb_t *one[2] = {crmr__s.p_be, nullptr};
        for (unsigned long k = 0; k < n && zeb_sts_ok(sts); k++)
            sts = qrm_query(ctx, one, b.data(), (uint32_t)b.size(), nullptr, crmr__s.p_fdb, nullptr, nullptr);
        crmr__report_sent("brm", -1, sts);
        return true;
    }
    if (op == "rawtx" && w.size() >= 4) {
        int tx = tx_arg(1);
        uint32_t code = (uint32_t)std::strtoul(w[2].c_str(), nullptr, 0);
        uint32_t len = (uint32_t)std::strtoul(w[3].c_str(), nullptr, 0);
        if (len > 70000)
            return bad();
        std::vector<uint8_t> b(std::max<size_t>(len, sizeof(crm_msg_hdr_t)), 0);
        crm_msg_hdr_t h;
        crmr__fill_hdr(&h, code, tx);
        std::memcpy(b.data(), &h, sizeof h);
        for (size_t i = 4; i < w.size(); i++) {
            size_t eq = w[i].find('=');
            if (eq == std::string::npos)
                return bad();
            uint32_t off = (uint32_t)std::strtoul(w[i].substr(0, eq).c_str(), nullptr, 0);
            uint32_t v = (uint32_t)std::strtoul(w[i].substr(eq + 1).c_str(), nullptr, 16);
            if (off + 4 > b.size())
                return bad();
            std::memcpy(b.data() + off, &v, 4);
        }
        crmr__report_sent("rawtx", tx, crmr__send(b.data(), len));
        return true;
    }
    if (op == "load" && (w.size() == 4 || w.size() == 5)) {
        if (first_try) {
            crmr__s.load_n = (uint32_t)std::strtoul(w[1].c_str(), nullptr, 10);
            crmr__s.load_conc = std::max<uint32_t>(1, (uint32_t)std::strtoul(w[2].c_str(), nullptr, 10));
            crmr__s.load_size = (uint32_t)std::strtoul(w[3].c_str(), nullptr, 10);
            crmr__s.load_krid = crmr__s.last_krid;
            if (w.size() == 5 && !crmr__krid_of(w[4], &crmr__s.load_krid))
                return bad();
            crmr__s.load_started = crmr__s.load_done = crmr__s.load_aborted = crmr__s.load_in_flight = 0;
            crmr__s.load_lat_us.clear();
            crmr__s.load_t0 = crmr__clock::now();
            while (crmr__s.load_started < crmr__s.load_n && crmr__s.load_in_flight < crmr__s.load_conc)
                crmr__load_start_one();
        }
        if (crmr__s.load_done >= crmr__s.load_n) {
            crmr__load_report();
            return true;
        }
        crmr__s.block = crmr__state_t::loading;
        return false;
    }
    if (op == "report") {
        zeb_e2e_child_result("note", line.size() > 7 ? line.substr(7) : "");
        return true;
    }
    return bad();
}

bool crmr__blocked_first_try; // the current head line has been started

void crmr__run()
{
    crmr__s.run_pending = false;
    while (!crmr__s.load_votes.empty()) {
        auto v = crmr__s.load_votes.front();
        crmr__s.load_votes.pop_front();
        crmr__load_vote(v.first, v.second);
    }
    crmr__read_more();
    while (!crmr__s.lines.empty()) {
        bool first = !crmr__blocked_first_try;
        if (first)
            crmr__s.line_nr++;
        crmr__s.block = crmr__state_t::none;
        if (!crmr__step(crmr__s.lines.front(), first)) {
            crmr__blocked_first_try = true;
            return;
        }
        crmr__blocked_first_try = false;
        crmr__s.lines.pop_front();
        crmr__s.ended_reported = false;
    }
    if (!crmr__s.ended_reported) {
        crmr__s.ended_reported = true;
        zeb_e2e_child_result("script", "end");
    }
}

void crmr__on_run(uint32_t, uint32_t, void *, uint32_t)
{
    crmr__run();
}

void crmr__schedule_run()
{
    if (crmr__s.run_pending)
        return;
    crmr__s.run_pending = true;
    (void)tim_set_timer(crmr__sbs, crmr__run_evt, nullptr, 0, 0, nullptr);
}

void crmr__on_tick(uint32_t, uint32_t, void *, uint32_t)
{
    crmr__run();
    (void)tim_set_timer(crmr__sbs, crmr__tick_evt, nullptr, 0, 1, nullptr);
}

// ---- flushes of the node's journals ------------------------------------------------

uint64_t crmr__flushes, crmr__flushes_reported = UINT64_MAX;

void crmr__on_flush(uint32_t, uint32_t, void *, uint32_t)
{
    crmr__flushes++;
}

void crmr__on_flush_tick(uint32_t, uint32_t, void *, uint32_t)
{
    e2e_crm_count_flushes_tick();
    (void)tim_set_timer(crmr__sbs, crmr__flush_tick_evt, nullptr, 0, 1, nullptr);
}

// Records an index holds (the index is read, never changed).
uint32_t crmr__index_count(const rdm_index_t *index)
{
    uint32_t n = 0;
    if (index != nullptr)
        for (uint32_t b = 0; b < index->nbuckets; b++)
            for (const rdm_index_entry_t *e = index->buckets[b]; e != nullptr; e = e->next)
                n++;
    return n;
}

std::string crmr__blocks_reported;
std::string crmr__jnl_reported;

// The transaction entries of the own node's journal (every facility's;
// partition records are not counted) and the bytes it uses; "" when this
// node has no journal open.  Read through the journal's own channel, the
// engine's records untouched.
std::string crmr__own_jnl_use()
{
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx))) {
        if (!jab->own_node_jnl || jab->use_count == 0 || jab->channel == nullptr)
            continue;
        static uint8_t hdr[CRM_JNL_HDR_LEN];
        static uint8_t data[CRM_JNL_MAX_DATA];
        std::vector<jnl_je_id_t> seen;
        uint32_t rctx = 0;
        for (;;) {
            jnl_piece_t bufs[3] = {{CRM_JNL_HDR_LEN, hdr}, {CRM_JNL_MAX_DATA, data}, {0, nullptr}};
            jnl_je_id_t id{};
            uint16_t recnr = 0;
            uint32_t len = 0, cls = 0;
            int32_t ver = 0;
            if (!zeb_sts_ok(jnl_read_next_record(jab->channel, &rctx, &id, &recnr, CRM_JRC_ALL_TX, bufs, &len, &cls,
                                                 &ver)))
                break;
            if (std::none_of(seen.begin(), seen.end(), [&](const jnl_je_id_t &e) { return jnl_je_id_equal(&e, &id); }))
                seen.push_back(id);
        }
        uint32_t max = 0, total = 0, used = 0;
        (void)jnl_get_usage(jab->channel, &max, &total, &used);
        return std::to_string(seen.size()) + " used=" + std::to_string(used);
    }
    return "";
}

void crmr__on_blocks_tick(uint32_t, uint32_t, void *, uint32_t)
{
    std::string now = "fe=" + std::to_string(crmr__index_count(crm_g.fetb_index)) +
                      " tr=" + std::to_string(crmr__index_count(crm_g.trtb_index)) +
                      " be=" + std::to_string(crmr__index_count(crm_g.betb_index)) +
                      " anomalies=" + std::to_string(crm_g.anomalies);
    if (now != crmr__blocks_reported) {
        crmr__blocks_reported = now;
        zeb_e2e_child_result("blocks", now);
    }
    std::string jnl = crmr__own_jnl_use();
    if (!jnl.empty() && jnl != crmr__jnl_reported) {
        crmr__jnl_reported = jnl;
        zeb_e2e_child_result("jnl-txs", jnl);
    }
    (void)tim_set_timer(crmr__sbs, crmr__blocks_tick_evt, nullptr, 0, 1, nullptr);
}

} // namespace

void e2e_crm_count_blocks_start()
{
    (void)evt_listen_ex(crmr__sbs, crmr__blocks_tick_evt, crmr__on_blocks_tick, "e2e crm blocks tick");
    (void)tim_set_timer(crmr__sbs, crmr__blocks_tick_evt, nullptr, 0, 1, nullptr);
}

bool e2e_crm_router_start(const std::string &script, const std::string &fac)
{
#ifdef ZEB_FAULT_INJECTION
    crmr__s.script = script;
    crmr__s.fac = fac;
    crmr__s.tid_seed[0] = (uint32_t)getpid();
    crmr__s.tid_seed[1] = (uint32_t)std::time(nullptr);
    crmr__s.tid_seed[2] = (uint32_t)crmr__clock::now().time_since_epoch().count();
    crm_test_set_rcv_hook(crmr__rcv_hook);
    (void)evt_listen_ex(crmr__sbs, crmr__run_evt, crmr__on_run, "e2e crm router run");
    (void)evt_listen_ex(crmr__sbs, crmr__tick_evt, crmr__on_tick, "e2e crm router tick");
    (void)tim_set_timer(crmr__sbs, crmr__tick_evt, nullptr, 0, 1, nullptr);
    crmr__schedule_run();
    return true;
#else
    (void)script, (void)fac;
    zeb_e2e_child_result("failed", "crm-router 0");
    return false;
#endif
}

void e2e_crm_count_flushes_start()
{
    // The engine opens its journals with flush event 2 of its subsystem;
    // this listener comes after the engine's own.
    (void)evt_listen_ex(env_sbs_crm, 2, crmr__on_flush, "e2e crm flush count");
    (void)evt_listen_ex(crmr__sbs, crmr__flush_tick_evt, crmr__on_flush_tick, "e2e crm flush tick");
    (void)tim_set_timer(crmr__sbs, crmr__flush_tick_evt, nullptr, 0, 1, nullptr);
}

void e2e_crm_count_flushes_tick()
{
    if (crmr__flushes == crmr__flushes_reported)
        return;
    crmr__flushes_reported = crmr__flushes;
    zeb_e2e_child_result("flushes", std::to_string(crmr__flushes));
}
