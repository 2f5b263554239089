// Deadlock checks: a transaction holds its server of a key range from its
// first message to its outcome, so two transactions that each hold the
// only free server of one key range and wait for the other's block each
// other for good.  The scan looks at every key range every few ticks
// (crmbe_check_krb_for_hang); a key range whose TKBs waited for a server
// through two checks while none of its servers got a message is hung, and
// a check starts from the lowest transaction holding one of its servers.
//
// The check lives only in its messages: code 10 to the transaction's
// router, which hands it on as code 17 to the transaction's back ends.
// Each back end looks at the key ranges the transaction waits on and moves
// the check on to a transaction holding a server there that is higher than
// the originator; it stops at a lower one.  A check therefore only climbs,
// and a cycle is broken where it comes back to its lowest member, the
// originator: that one loses its server on that key range (the server gets
// a rejected message with "Deadlock detected, transaction rescheduled") and
// queues for a server again.
//
// Every code 17 comes from another node.  Its length, its transaction and
// its sender (the transaction's own router) are checked before anything is
// done; what fails is traced and counted.  A node flooded with checks acts
// on a bounded number each tick, traces a bounded number of refusals, and
// gives away a server only on a key range that its own checks found
// waiting, at most once per check period: rescheduling hands the server to
// a waiter, which starts the key range's wait count again.
//
// A front end that opens transactions on a key range and never finishes
// them pins its servers without any cycle, and the router's time-out
// leaves a transaction alone while its front end is connected.  So while
// other transactions have waited for a server of the key range for the
// idle-holder time (be_idle_holder_secs, by default the router's abort
// time), a holder that has had no message from its router for as long is
// ended with ZEB_STS_TXTIMOUT through the ordinary abort, which its router
// and front end hear of.  A holder whose client keeps sending, or one that
// has voted, is never ended here.
#include "crm/crm_int.h"

#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

crmbe_dlk_counts_t crm__dlk;

// Checks acted on in one tick, and refusals traced in one tick: a router
// that floods this node costs it a bounded amount of work and trace.
constexpr uint32_t crm__dlk_hops_per_tick = 256;
constexpr uint32_t crm__dlk_traces_per_tick = 16;
uint32_t crm__dlk_hops_this_tick;
uint32_t crm__dlk_traces_this_tick;
bool crm__dlk_overrun_traced;

// A hang is told to the operator at its first check and then every this
// many checks while it lasts, not at every check.
constexpr uint32_t crm__hang_log_every = 100;
// Holders named in one operator-log line.
constexpr uint32_t crm__hang_log_holders = 8;

const char *crm__fn = "crmbe_dlk_chk_from_tr";

bool crm__dlk_may_trace()
{
    return crm__dlk_traces_this_tick++ < crm__dlk_traces_per_tick;
}

const uint32_t *crm__served_tid(const crm_tx_kr_block *tkb)
{
    return tkb->betb_ptr->tb_txdx.tx_id;
}

// The transaction holding each active server, in list order (NULL: a
// server let go early, accepted with forget, still on the active list).
crm_tx_kr_block *crm__served(const crm_qlink_t *l)
{
    const crm_server_block *srb = CRM_Q_ENTRY(l, crm_server_block, q_link);
    crm_tx_kr_block *t = srb->tkb_ptr;
    return t != nullptr && t->betb_ptr != nullptr ? t : nullptr;
}

crm_tx_kr_block *crm__lowest_active(crm_kr_block *krb)
{
    crm_tx_kr_block *low = nullptr;
    for (crm_qlink_t *l = crm_q_first(&krb->srb_active_q); l != nullptr; l = crm_q_next(&krb->srb_active_q, l)) {
        crm_tx_kr_block *t = crm__served(l);
        if (t != nullptr && (low == nullptr || crmbe_tid_cmp(crm__served_tid(t), crm__served_tid(low)) < 0))
            low = t;
    }
    return low;
}

// The front end that issued a transaction: the first five words of its id
// are that node's unique id.
void crm__fe_of(const uint32_t tid[7], char *buf, size_t len)
{
    static const uint8_t none[KNL_NET_UNIQ_LEN] = {};
    uint8_t want[KNL_NET_UNIQ_LEN];
    std::memcpy(want, tid, sizeof want);
    uint32_t ctx = 0;
    // A node whose unique id is not known yet (zeros) matches nothing.
    while (ncf_ndb_t *n = std::memcmp(want, none, sizeof none) != 0 ? ncf_scan_ndbs(&ctx) : nullptr) {
        if (n->ndb_idp == nullptr)
            continue;
        uint8_t uid[KNL_NET_UNIQ_LEN];
        knl_net_get_uniq_id(n->ndb_idp, uid);
        if (std::memcmp(uid, want, sizeof uid) == 0) {
            std::snprintf(buf, len, "%s", crm_ndb_name(n));
            return;
        }
    }
    // A front end this node has no link to: its unique id, byte by byte.
    size_t n = (size_t)std::snprintf(buf, len, "uid ");
    for (size_t i = 0; i < sizeof want && n + 3 <= len; i++)
        n += (size_t)std::snprintf(buf + n, len - n, "%02x", want[i]);
}

// Appends to text (cap bytes, n used); what does not fit is cut.
__attribute__((format(printf, 4, 5))) void crm__put(char *text, size_t cap, size_t *n, const char *fmt, ...)
{
    if (*n >= cap)
        return;
    va_list ap;
    va_start(ap, fmt);
    int w = std::vsnprintf(text + *n, cap - *n, fmt, ap);
    va_end(ap);
    if (w > 0)
        *n += (size_t)w;
}

// One operator-log line for a hung key range: what waits, and who holds
// its servers, so that a front end that opens transactions on a key range
// and never ends them can be found.
void crm__log_hang(crm_kr_block *krb)
{
    char text[1024];
    size_t n = 0;
    crm__put(text, sizeof text, &n,
             "key range %s (KRID x%08x) hung: %u transaction(s) wait for a server, no message to its servers "
             "for %u checks;",
             krb->kr_name, (unsigned)krb->kr_id, (unsigned)krb->get_sr_wait_q.count, (unsigned)krb->last_sr_msg_time);
    uint32_t named = 0, more = 0;
    for (crm_qlink_t *l = crm_q_first(&krb->srb_active_q); l != nullptr; l = crm_q_next(&krb->srb_active_q, l)) {
        crm_tx_kr_block *t = crm__served(l);
        if (t == nullptr)
            continue;
        if (named == crm__hang_log_holders) {
            more++;
            continue;
        }
        char tid[64], fe[96];
        crm_tid_text(crm__served_tid(t), tid, sizeof tid);
        crm__fe_of(crm__served_tid(t), fe, sizeof fe);
        char user[sizeof t->betb_ptr->tb_txdx.fe_user + 1];
        std::memcpy(user, t->betb_ptr->tb_txdx.fe_user, sizeof t->betb_ptr->tb_txdx.fe_user);
        user[sizeof user - 1] = '\0';
        crm__put(text, sizeof text, &n, "%s TX %s (front end %s, client %s)", named == 0 ? " servers held by" : ",",
                 tid, fe, user);
        named++;
    }
    if (named == 0)
        crm__put(text, sizeof text, &n, " no server is held");
    if (more != 0)
        crm__put(text, sizeof text, &n, " and %u more", (unsigned)more);
    if (n >= sizeof text)
        std::memcpy(text + sizeof text - 4, "...", 4);
    crm__dlk.hangs_logged++;
    (void)ERR_LOG(ZEB_STS_ZEBLOGENT, text);
}

// Has another transaction than the holder's waited for a server?
bool crm__others_wait(crm_kr_block *krb, const crm_be_tx_block *holder)
{
    for (crm_qlink_t *l = crm_q_first(&krb->get_sr_wait_q); l != nullptr; l = crm_q_next(&krb->get_sr_wait_q, l)) {
        const crm_tx_kr_block *w = CRM_Q_ENTRY(l, crm_tx_kr_block, wait_link);
        if (w->betb_ptr != holder)
            return true;
    }
    return false;
}

// The holders of a hung key range's servers that are idle: delivered to,
// not voting, and without a message from their router for the idle-holder
// time, while other transactions have waited as long.  Each is ended with
// a time-out; the operator hears which.
void crm__end_idle_holders(crm_kr_block *krb)
{
    const crm_config_t *cfg = crm_config();
    const uint32_t period = cfg->be_idle_holder_secs;
    const uint32_t check_secs = cfg->be_deadlock_check_secs != 0 ? cfg->be_deadlock_check_secs : 3;
    // The first check that saw a waiter counts 1; the wait began at most a
    // check period before it.
    if (period == 0 || krb->free_sr_wait_time < 2 ||
        (uint64_t)(krb->free_sr_wait_time - 1) * check_secs < period)
        return;
    // A key range in recovery or catching up is fed by recovery answers,
    // not by routers: their silence says nothing there.
    if (krb->kr_state == crm_krs_lcl_rec || krb->kr_state == crm_krs_shd_rec ||
        krb->kr_state == crm_krs_catchup_sec)
        return;
    const uint32_t now = tim_get_uptime();
    // Collected first: an abort frees the server, which takes a waiter at
    // once and changes the active list.
    constexpr uint32_t max_idle = 16;
    uint32_t tids[max_idle][7];
    uint32_t idle_secs[max_idle];
    uint32_t n = 0;
    for (crm_qlink_t *l = crm_q_first(&krb->srb_active_q); l != nullptr && n < max_idle;
         l = crm_q_next(&krb->srb_active_q, l)) {
        crm_tx_kr_block *t = crm__served(l);
        if (t == nullptr)
            continue;
        const crm_be_tx_block *b = t->betb_ptr;
        if (b->state != crm_bts_receiving || t->sr_state != crm_tks_deq || t->jnl_state != zeb_tx_jnl_sending)
            continue;
        // A recovered transaction hears no router; one whose router was
        // lost is the router's replay's or time-out's to end.
        if (t->invocation == crm_recovery || t->invocation == crm_waitonexception || b->tr_ndbptr == nullptr)
            continue;
        const uint32_t idle = now - b->last_tr_msg_secs;
        if (idle < period || !crm__others_wait(krb, b))
            continue;
        std::memcpy(tids[n], b->tb_txdx.tx_id, sizeof tids[n]);
        idle_secs[n] = idle;
        n++;
    }
    for (uint32_t i = 0; i < n; i++) {
        crm_be_tx_block *b = nullptr;
        if (!crmbe_find_betb(tids[i], &b) || b == nullptr || b->state != crm_bts_receiving)
            continue;
        char tid[64], fe[96];
        crm_tid_text(tids[i], tid, sizeof tid);
        crm__fe_of(tids[i], fe, sizeof fe);
        char user[sizeof b->tb_txdx.fe_user + 1];
        std::memcpy(user, b->tb_txdx.fe_user, sizeof b->tb_txdx.fe_user);
        user[sizeof user - 1] = '\0';
        char text[512];
        std::snprintf(text, sizeof text,
                      "key range %s (KRID x%08x) hung: TX %s (front end %s, client %s) held a server with no "
                      "message from its router for %u s while others waited: timed out",
                      krb->kr_name, (unsigned)krb->kr_id, tid, fe, user, (unsigned)idle_secs[i]);
        (void)ERR_LOG(ZEB_STS_ZEBLOGENT, text);
        ZEB_TRACE(crm__sbs, "idle holder TX %s of KRID x%08x timed out after %u s", tid, (unsigned)krb->kr_id,
                  (unsigned)idle_secs[i]);
        crm__dlk.idle_holders_ended++;
        crmbe_abort_tx(b, ZEB_STS_TXTIMOUT, 0);
    }
}

void crm__send_check(ncf_fdb_t *p_fdb, ncf_ndb_t *router, const crm_tx_dx_t &about, const uint32_t originator[7])
{
    crm_dlk_chk_msg_t m{};
    m.hdr.code = crm_tr_dlk_chk_from_be;
    m.hdr.txdx = about;
    std::memcpy(m.data.originating_txid, originator, sizeof m.data.originating_txid);
    zeb_status_t s = crm_send_query_to_node(p_fdb, &m, sizeof m, router);
    if (!zeb_sts_ok(s)) {
        char tid[64];
        ZEB_TRACE(crm__sbs, "deadlock check for TX %s not sent to %s: status %d",
                  crm_tid_text(about.tx_id, tid, sizeof tid), crm_ndb_name(router), (int)s);
        return;
    }
    crm__dlk.sent++;
}

} // namespace

int crmbe_tid_cmp(const uint32_t a[7], const uint32_t b[7])
{
    // Compared as 28-byte strings, so that every node orders alike.
    return std::memcmp(a, b, 7 * sizeof(uint32_t));
}

void crmbe_dlk_tick(void)
{
    crm__dlk.ticks++;
    if (crm__dlk_hops_this_tick > crm__dlk_hops_per_tick || crm__dlk_traces_this_tick > crm__dlk_traces_per_tick)
        ZEB_TRACE(crm__sbs, "deadlock checks last tick: %u acted on or dropped, %u refusals (limits %u, %u)",
                  (unsigned)crm__dlk_hops_this_tick, (unsigned)crm__dlk_traces_this_tick,
                  (unsigned)crm__dlk_hops_per_tick, (unsigned)crm__dlk_traces_per_tick);
    crm__dlk_hops_this_tick = 0;
    crm__dlk_traces_this_tick = 0;
    crm__dlk_overrun_traced = false;
}

void crmbe_check_krb_for_hang(crm_kr_block *krb)
{
    if (!crm_q_empty(&krb->get_sr_wait_q)) {
        krb->last_sr_msg_time++;
        krb->free_sr_wait_time++;
    } else {
        krb->free_sr_wait_time = 0;
    }
    // Before the deadlock check, and also when the key range's other
    // servers still get messages: an idle holder pins its server either way.
    crm__end_idle_holders(krb);
    if (krb->last_sr_msg_time <= 1 || krb->free_sr_wait_time <= 1)
        return;
    // Both counts grow by one each check while the hang lasts: the smaller
    // one says how many checks it has lasted (1 at the first).
    uint32_t lasted = (krb->last_sr_msg_time < krb->free_sr_wait_time ? krb->last_sr_msg_time
                                                                        : krb->free_sr_wait_time) -
                      1;
    if (lasted == 1 || lasted % crm__hang_log_every == 0)
        crm__log_hang(krb);
    crm_tx_kr_block *low = crm__lowest_active(krb);
    if (low == nullptr) {
        ZEB_TRACE(crm__sbs, "check_krb_for_hang? no servers of KRID x%08x", (unsigned)krb->kr_id);
        return;
    }
    crm_be_tx_block *betb = low->betb_ptr;
    char tid[64];
    crm_tid_text(betb->tb_txdx.tx_id, tid, sizeof tid);
    if (betb->tr_ndbptr == nullptr) {
        // Its router was lost: the router's replay or time-out ends it.
        ZEB_TRACE(crm__sbs, "check_krb_for_hang? no router for TX %s on KRID x%08x", tid, (unsigned)krb->kr_id);
        return;
    }
    ZEB_TRACE(crm__sbs, "check_krb_for_hang? starting deadlock check for KRID x%08x TX %s", (unsigned)krb->kr_id,
              tid);
    crm__dlk.started++;
    crm__send_check(betb->fac_id, betb->tr_ndbptr, betb->tb_txdx, betb->tb_txdx.tx_id);
}

void crmbe_dlk_chk_active_kr_txs(crm_kr_block *krb, const crm_dlk_chk_msg_t *msg, ncf_fdb_t *p_fdb,
                                 ncf_ndb_t *p_ndb)
{
    const uint32_t *orig = msg->data.originating_txid;
    crm_tx_dx_t next = msg->hdr.txdx;
    bool stop = false, found = false;
    crm_tx_kr_block *closing = nullptr;
    for (crm_qlink_t *l = crm_q_first(&krb->srb_active_q); l != nullptr; l = crm_q_next(&krb->srb_active_q, l)) {
        crm_tx_kr_block *t = crm__served(l);
        if (t == nullptr)
            continue;
        int c = crmbe_tid_cmp(crm__served_tid(t), orig);
        if (c < 0) {
            stop = true;
        } else if (c == 0) {
            closing = t;
        } else {
            found = true;
            next = t->betb_ptr->tb_txdx;
        }
    }
    char tid[64];
    if (closing != nullptr) {
        crm_tid_text(orig, tid, sizeof tid);
        // Only a key range this node saw waiting gives its server away,
        // and rescheduling hands the server to a waiter, which starts the
        // wait count again: a stream of forged checks cannot take servers
        // from a key range that is not stuck, nor more than once a period.
        uint32_t st = closing->sr_state;
        if (st != crm_tks_deq && st != crm_tks_vreq && st != crm_tks_voted) {
            crmbe_reschedule_tkb(closing, ZEB_STS_DLKTXRES); // traces why not
        } else if (krb->free_sr_wait_time == 0 || crm_q_empty(&krb->get_sr_wait_q)) {
            crm__dlk.refused_not_waiting++;
            ZEB_TRACE(crm__sbs, "deadlock closed on TX %s but KRID x%08x is not waiting: not rescheduled", tid,
                      (unsigned)krb->kr_id);
        } else {
            ZEB_TRACE(crm__sbs, "deadlock found for TX %s, rescheduling KR activity", tid);
            crm__dlk.rescheduled++;
            if (rsc_prt_counter_t *pc = rsc_get_prt_counter(krb->kr_id))
                pc->crm_prt_dlktxres_aborts++;
            // The server is given to the next waiter before the TKB queues
            // again behind it.
            crmbe_reschedule_tkb(closing, ZEB_STS_DLKTXRES);
        }
    }
    if (found && !stop) {
        ZEB_TRACE(crm__sbs, "next deadlock check, TX %s", crm_tid_text(next.tx_id, tid, sizeof tid));
        crm__dlk.moved_on++;
        crm__send_check(p_fdb, p_ndb, next, orig);
    } else {
        ZEB_TRACE(crm__sbs, "higher, or no next TX found; stopping check for TX %s",
                  crm_tid_text(orig, tid, sizeof tid));
        crm__dlk.stopped++;
    }
}

void crmbe_dlk_chk_from_tr(ncf_fdb_t *p_fdb, const crm_dlk_chk_msg_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    crm__dlk.received++;
    char tid[64], otid[64];
    if (msg == nullptr || len < sizeof *msg) {
        crm__dlk.refused_length++;
        if (crm__dlk_may_trace())
            ZEB_TRACE(crm__sbs, "%s?%u bytes from %s, not a whole check: dropped", crm__fn, (unsigned)len,
                      crm_ndb_name(p_ndb));
        return;
    }
    crm_tid_text(msg->hdr.txdx.tx_id, tid, sizeof tid);
    crm_be_tx_block *betb = nullptr;
    if (!crmbe_find_betb(msg->hdr.txdx.tx_id, &betb)) {
        crm__dlk.unknown_tx++;
        if (crm__dlk_may_trace())
            ZEB_TRACE(crm__sbs, "%s?no BETB for TX %s, presumably aborted", crm__fn, tid);
        return;
    }
    if (p_ndb == nullptr || betb->tr_ndbptr != p_ndb || (p_fdb != nullptr && betb->fac_id != p_fdb)) {
        crm__dlk.refused_sender++;
        if (crm__dlk_may_trace())
            ZEB_TRACE(crm__sbs, "%s?check for TX %s from %s, whose router is %s: dropped", crm__fn, tid,
                      crm_ndb_name(p_ndb), crm_ndb_name(betb->tr_ndbptr));
        return;
    }
    if (crm__dlk_hops_this_tick++ >= crm__dlk_hops_per_tick) {
        // A later check of a hang that lasts starts again at its next period.
        crm__dlk.dropped_overrun++;
        if (!crm__dlk_overrun_traced) {
            crm__dlk_overrun_traced = true;
            ZEB_TRACE(crm__sbs, "%s?more than %u checks this tick: dropped until the next", crm__fn,
                      (unsigned)crm__dlk_hops_per_tick);
        }
        return;
    }
    ZEB_TRACE(crm__sbs, "%s?deadlock check for TX %s, originator TX %s", crm__fn, tid,
              crm_tid_text(msg->data.originating_txid, otid, sizeof otid));

    // The key ranges first, then the chase: rescheduling gives servers out
    // and starts deliveries, which may change the transaction's TKBs.
    constexpr uint32_t max_krs = 64;
    uint32_t krids[max_krs];
    uint32_t nr = 0;
    uint32_t ctx = 0;
    while (auto *t = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx))) {
        if (nr == max_krs)
            break;
        if (t->sr_state == crm_tks_wait && t->krb_ptr != nullptr && t->krb_ptr->kr_state != crm_krs_sec_act)
            krids[nr++] = t->krb_ptr->kr_id;
    }
    ncf_fdb_t *fac = betb->fac_id;
    for (uint32_t i = 0; i < nr; i++) {
        crm_kr_block *krb = nullptr;
        if (crmbe_find_krb(krids[i], fac, &krb))
            crmbe_dlk_chk_active_kr_txs(krb, msg, fac, p_ndb);
    }
}

void crmbe_note_tr_msg(const void *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    crm_msg_hdr_t h;
    if (msg == nullptr || len < sizeof h)
        return;
    std::memcpy(&h, msg, sizeof h);
    crm_be_tx_block *betb = nullptr;
    // Only the transaction's own router keeps it alive.
    if (crmbe_find_betb(h.txdx.tx_id, &betb) && betb != nullptr && betb->tr_ndbptr == p_ndb)
        betb->last_tr_msg_secs = tim_get_uptime();
}

const crmbe_dlk_counts_t *crmbe_dlk_counts(void)
{
    return &crm__dlk;
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_reset_dlk(void)
{
    crm__dlk = crmbe_dlk_counts_t{};
    crm__dlk_hops_this_tick = 0;
    crm__dlk_traces_this_tick = 0;
    crm__dlk_overrun_traced = false;
}
#endif
