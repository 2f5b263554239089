/* Front-end load balancing.

   Two exchanges keep the front ends of a facility spread over its routers:

   - Credits.  The facility's back-end quorum master is the load master: it
     keeps every router's front-end count and gives each quorate router a
     credit, the front ends it may serve (total / routers + 1).  A router
     above its credit sheds front ends (with load sharing) or reports its
     count again; a router that loses router quorum sheds all of them.
   - Preferred routers.  A back end tells the routers which routers are
     quorate (subtypes 26, 30); each router remembers them and, on a timer,
     walks its connected front ends and tells one per step about a router
     that front end prefers to this one (subtype 12), throttled per front
     end.  The front end's preference is the router list it sends after
     every accept (subtype 27).

   Every message here comes from another node: a handler acts only when the
   sender is linked and holds, in the facility, the role the message needs;
   the dialogue has checked each message's length before (the router lists'
   counts against the bytes received).  Timers carry handles (fdb_id,
   ndb_sequence), never block pointers. */
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"

#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cstring>
#include <ctime>

namespace {

// Balances front ends over routers by exchanging counts, credits and router lists. The load master
// keeps fdb_fetot as the sum of the routers' fac_fecnt and derives a credit from it; a router
// keeps its own count in fdb_fecnt and its credit in fdb_fecdt, and answers a credit by shedding
// front ends or reporting its count. Separately, a router stores reported routers under its own
// facility block and each front end's preferences under that front end's block, and a self-arming
// timer matches the two. Outgoing queries take their targets from ncf__list_t, and a nonzero timer
// id field means that the timer is pending.
constexpr uint32_t ncf__sbs = env_sbs_ncf;
// Peers with a lower ndb_vers get the older forms: a byte-swapped count answer where byte orders
// differ, and one notice per reported router.
constexpr uint32_t ncf__v2_dialogue_below = 19940401u;
/* fac_attr of a front end whose negotiation is forgotten. */
constexpr uint32_t ncf__attr_forgotten = 0x30303030u;
/* Quorate routers a router remembers per facility: a back end can name
   only so many, whatever it sends. */
constexpr uint32_t ncf__newtr_max = 256;
/* The count and credit messages carry the low 16 bits of their word. */
constexpr uint32_t ncf__count_msg_len = 6;

// Accepts a null node or name, so traces can use it before the node has been checked.
const char *ncf__name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "<null>";
}

/* The sender's block when the sender is linked and holds role (a member
   of ncf_fac_t) configured in the facility; NULL otherwise (traced). */
ncf_fac_t *ncf__sender(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, uint32_t ncf_fac_t::*role, const char *what)
{
    // A null node or facility ends up as a null p_fac, so the tests on the next line can use p_ndb
    // freely.
    ncf_fac_t *p_fac = p_fdb != nullptr && p_ndb != nullptr ? ncf_get_fac(p_ndb, p_fdb) : nullptr;
    if (p_fac == nullptr || (p_ndb->ndb_status & ncf_ndb_st_connected) == 0 || (p_fac->*role & ncf_rol_cfg) == 0) {
        ZEB_TRACE(ncf__sbs, "%s from %s for facility %s ignored: sender not linked in that role", what,
                  ncf__name(p_ndb), p_fdb != nullptr ? p_fdb->fdb_f_name : "<none>");
        return nullptr;
    }
    return p_fac;
}

/* The 16-bit count of a count or credit message (offset 4). */
uint16_t ncf__msg_count(const void *msg)
{
    // Copied bytewise because the message is only known as a byte buffer; its length must have
    // been checked before.
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(msg) + 4, sizeof v);
    return v;
}

// Stops at zero: 3 minus 5 gives 0, where plain 16-bit arithmetic would give 65534 and ruin the
// credit calculation.
uint16_t ncf__sub16(uint16_t a, uint32_t b)
{
    return a > b ? (uint16_t)(a - b) : 0;
}

// Adds in 32 bits and stops at the top: 65530 plus 10 gives 65535 instead of wrapping to 4.
uint16_t ncf__add16(uint16_t a, uint32_t b)
{
    uint32_t s = (uint32_t)a + b;
    return s > 0xFFFFu ? 0xFFFFu : (uint16_t)s;
}

/* The peer's byte order differs from ours. */
bool ncf__swapped(const ncf_ndb_t *p_ndb)
{
    // With no own node block yet, the own side is taken as little-endian.
    const ncf_ndb_t *own = ncf_get_own_ndb();
    bool own_be = own != nullptr && (own->ndb_attr & ncf_ndb_at_bendian) != 0;
    return ((p_ndb->ndb_attr & ncf_ndb_at_bendian) != 0) != own_be;
}

/* The 4-byte answer to a load update request: network order, except to
   a version-2 peer of the other byte order, which reads it swapped from
   the sender's order. */
uint32_t ncf__fecnt_to_wire(const ncf_ndb_t *p_ndb, uint32_t v)
{
    // The two forms differ on a big-endian host: for a count of 5 the swap yields the bytes 05 00
    // 00 00, while network order yields 00 00 00 05.
    if (p_ndb->ndb_vers < ncf__v2_dialogue_below && ncf__swapped(p_ndb))
        return __builtin_bswap32(v);
    return knl_htonl(v);
}

// The inverse of ncf__fecnt_to_wire. Both must use the same test, or the two ends would disagree
// about the form on the wire.
uint32_t ncf__fecnt_from_wire(const ncf_ndb_t *p_ndb, uint32_t v)
{
    if (p_ndb->ndb_vers < ncf__v2_dialogue_below && ncf__swapped(p_ndb))
        return __builtin_bswap32(v);
    return knl_ntohl(v);
}

/* Node lists for a send: a NULL-terminated array grown as nodes come. */
struct ncf__list_t {
    // The array belongs to the list and the nodes do not. Pass it by reference: a copy would free
    // the same array a second time.
    ncf_ndb_t **v = nullptr;
    uint32_t n = 0, cap = 0;
    void add(ncf_ndb_t *p)
    {
        // One slot is kept for the terminating NULL, so the first 10 slots hold 9 nodes and the
        // tenth add doubles the array to 20.
        if (n + 1 >= cap) {
            uint32_t ncap = cap == 0 ? 10 : cap * 2;
            auto **nv = static_cast<ncf_ndb_t **>(RDM_MALLOC(ncf__sbs, ncap * sizeof(ncf_ndb_t *)));
            if (n != 0)
                std::memcpy(nv, v, n * sizeof(ncf_ndb_t *));
            if (v != nullptr)
                RDM_FREE(ncf__sbs, v);
            v = nv;
            cap = ncap;
        }
        v[n++] = p;
        v[n] = nullptr;
    }
    ~ncf__list_t()
    {
        if (v != nullptr)
            RDM_FREE(ncf__sbs, v);
    }
};

// Carries the facility's id rather than its address, so an answer that arrives after the facility
// has gone fails the lookup instead of reaching a dead block.
void *ncf__fdb_ctx(const ncf_fdb_t *p_fdb)
{
    return reinterpret_cast<void *>((uintptr_t)p_fdb->fdb_id);
}

/* A send whose failure nothing can mend: traced and counted per node. */
void ncf__send_list(ncf_qxt_t qxt, const ncf__list_t &l, const void *msg, uint32_t len, ncf_fdb_t *p_fdb,
                    int32_t dtype, const char *what)
{
    // Callers may pass an empty list, as the shedding functions do when no link survives; v would
    // be null then.
    if (l.n == 0)
        return;
    zeb_status_t sts = ncf_dlg_query(qxt, l.v, msg, len, ncf__fdb_ctx(p_fdb), p_fdb, dtype);
    if (!zeb_sts_ok(sts))
        ZEB_TRACE(ncf__sbs, "died_doing(%.31s) send of %s failed, status 0x%08x", p_fdb->fdb_f_name, what,
                  (unsigned)sts);
}

ncf_fdb_t *ncf__event_fdb(void *data, uint32_t len, ncf_ndb_t **p_ndb)
{
    // Event data carries block pointers that may be out of date by now, so both are checked before
    // use. A stale node becomes null and the facility is still returned.
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return nullptr;
    ncf_event_data_t d;
    std::memcpy(&d, data, sizeof d);
    if (p_ndb != nullptr)
        *p_ndb = ncf_valid_ndb(d.p_ndb) ? d.p_ndb : nullptr;
    return ncf_recheck_fdb(d.p_fdb);
}

/* Drops the router-to-FE link reason of a front end; when the link stays
   up for other facilities the front end is listed for the notice and its
   loss reported here (a link that breaks reports its own loss). */
void ncf__shed_fe(ncf_fdb_t *p_fdb, ncf_fac_t *p_fac, ncf__list_t &l)
{
    ncf_ndb_t *p_ndb = p_fac->fac_ndb;
    // Has to come before the test below, because dropping the last reason breaks the link. A front
    // end used by two facilities goes from 2 to 1 and is listed for the notice; one used by a
    // single facility goes from 1 to 0 and gets none.
    ncf_decr_reasons(ncf_ev_zeb_fe_gain, p_ndb, p_fac);
    if (p_ndb->ndb_reasons != 0) {
        l.add(p_ndb);
        p_ndb->ndb_cn_ncf_queries_sent++;
        ncf_report_fac_feloss(p_ndb, p_fdb, p_fac);
    }
}

// Read from the environment at each call, so a changed setting applies from the next time the
// timer is armed. The default is 30 seconds.
uint32_t ncf__reeval_secs(void)
{
    return (uint32_t)env_atoi_getenv("NCF_FE_REEVALUATION_SECS", 30, 1, 3600);
}

} // namespace

/* ===== credits: the load master ============================================ */

extern "C" void ncf_hdl_fqm_enable(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_fdb_t *p_fdb = ncf__event_fdb(data, len, nullptr);
    if (p_fdb == nullptr)
        return;
    // A new load master starts from zero and asks the routers again. The total and the routers'
    // counts are reset together, because the answers subtract the old count before adding the new
    // one.
    p_fdb->fdb_fetot = 0;
    ncf__list_t l;
    for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink) {
        // Nodes without the router role, or not yet negotiated with, could not answer and are left
        // out.
        if ((p_fac->fac_tr & ncf_rol_cfg) == 0 || p_fac->fac_rfn == 0 || p_fac->fac_ndb == nullptr)
            continue;
        p_fac->fac_ndb->ndb_cn_ncf_queries_sent++;
        p_fac->fac_fecnt = 0;
        l.add(p_fac->fac_ndb);
    }
    if (l.n == 0)
        return;
    // The facility's id travels as the query context and comes back to
    // ncf_hdl_load_update_response as usr_ctxt.
    ncf_msg_hdr_t hdr{NCF_MSG_TYPE, ncf_k_ld_urq};
    ncf__send_list(ncf_qxt_loadbal, l, &hdr, sizeof hdr, p_fdb, 516, "load update request");
    ZEB_TRACE(ncf__sbs, "Sent load update request for %s", p_fdb->fdb_f_name);
}

extern "C" zeb_status_t ncf_hdl_load_update_request(void *qid, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    // Answers only while the facility is started here and a load master is known; the sender must
    // also be one of its back ends.
    if (p_fdb == nullptr || p_fdb->fdb_qmbe == nullptr || (p_fdb->fdb_status & ncf_fdb_st_started) == 0)
        return ZEB_STS_FACNOTDEC;
    if (ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_be, "load update request") == nullptr)
        return ZEB_STS_FACNOTDEC;
    ZEB_TRACE(ncf__sbs, "Sending load upd for %s", p_fdb->fdb_f_name);
    uint32_t wire = ncf__fecnt_to_wire(p_ndb, p_fdb->fdb_fecnt);
    zeb_status_t sts = ncf_dlg_respond(qid, &wire, sizeof wire, 0);
    if (!zeb_sts_ok(sts))
        return sts;
    p_ndb->ndb_cn_ncf_responses_sent++;
    return NCF_STS_S_NORMAL;
}

extern "C" zeb_status_t ncf_hdl_load_update_response(zeb_status_t sts, void *usr_ctxt, void *msg, uint32_t len,
                                                     uint32_t outstanding, ncf_ndb_t *p_ndb)
{
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id((uint32_t)(uintptr_t)usr_ctxt);
    if (p_fdb == nullptr)
        return ZEB_STS_OK;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return ZEB_STS_OK;
    // Takes the router's old count out of the total before its answer is looked at. With a total
    // of 12, an old count of 5 and an answer of 7, the total becomes 7 and then 14. A failed
    // answer leaves the router at zero.
    p_fdb->fdb_fetot = ncf__sub16(p_fdb->fdb_fetot, p_fac->fac_fecnt);
    p_fac->fac_fecnt = 0;
    if (zeb_sts_ok(sts) && sts != ZEB_STS_FACSTOPPED) {
        /* The answer is the router's: a wrong length counts nothing. */
        if (msg != nullptr && len == sizeof(uint32_t)) {
            uint32_t wire;
            std::memcpy(&wire, msg, sizeof wire);
            uint32_t cnt = ncf__fecnt_from_wire(p_ndb, wire);
            // The wire carries 32 bits and the block keeps 16, so larger counts are cut to 65535.
            p_fac->fac_fecnt = cnt > 0xFFFFu ? 0xFFFFu : (uint16_t)cnt;
            p_fdb->fdb_fetot = ncf__add16(p_fdb->fdb_fetot, p_fac->fac_fecnt);
            ZEB_TRACE(ncf__sbs, "Got FE update msg from %s,FE cnt:%u", ncf__name(p_ndb), (unsigned)cnt);
        } else {
            ZEB_TRACE(ncf__sbs, "load update answer of %u bytes from %s ignored", (unsigned)len, ncf__name(p_ndb));
        }
    }
    /* Only the load master hands out credits; it may have stepped down
       while the answers came. */
    if (outstanding == 0 && (p_fdb->fdb_status & ncf_fdb_st_qm_be) != 0)
        ncf_reevaluate_fe_load(p_fdb);
    return ZEB_STS_OK;
}

extern "C" void ncf_reevaluate_fe_load(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return;
    // For 10 front ends on 3 routers the credit is 10 / 3 + 1 = 4, room for 12 in total. The added
    // one makes the credits exceed the total even when it divides evenly: 9 on 3 also gives 4.
    // Without routers the credit is 1, which avoids a division by zero.
    uint32_t c = p_fdb->fdb_trtot != 0 ? (uint32_t)p_fdb->fdb_fetot / p_fdb->fdb_trtot + 1 : 1;
    ZEB_TRACE(ncf__sbs, "Tot FEs: %u Tot TRs: %u Prps cdt: %u Cur cdt %u", (unsigned)p_fdb->fdb_fetot,
              (unsigned)p_fdb->fdb_trtot, (unsigned)c, (unsigned)p_fdb->fdb_curcdt);
    p_fdb->fdb_curcdt = (uint16_t)c;
    for (ncf_fac_t *p_fac = p_fdb->fdb_nlink; p_fac != nullptr; p_fac = p_fac->fac_nlink) {
        // Both role bits must be set, so a configured router without quorum gets no credit. A
        // router that already has this credit is passed over, which keeps repeated evaluations
        // quiet.
        if ((p_fac->fac_tr & (ncf_rol_cfg | ncf_rol_quorum)) != (ncf_rol_cfg | ncf_rol_quorum) ||
            p_fac->fac_fecdt == c || p_fac->fac_ndb == nullptr)
            continue;
        p_fac->fac_fecdt = (uint16_t)c;
        ncf_fre_msg_t fre{};
        fre.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fe_enb};
        fre.fre_credit = c;
        // A fresh list per router: each message has one receiver, and the destructor frees the
        // array at the end of the pass.
        ncf__list_t l;
        l.add(p_fac->fac_ndb);
        ncf__send_list(ncf_qxt_feload, l, &fre, ncf__count_msg_len, p_fdb, 0, "credit");
    }
}

extern "C" zeb_status_t ncf_hdl_fe_addition(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg)
{
    ncf_fac_t *p_fac = ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_tr, "FE addition");
    if (p_fac == nullptr || (p_fdb->fdb_status & ncf_fdb_st_qm_be) == 0)
        return ZEB_STS_OK;
    // The message carries the router's whole count, not a difference, so a repeated report does no
    // harm.
    uint16_t cnt = ncf__msg_count(msg);
    if (cnt != p_fac->fac_fecnt) {
        // With a total of 20 and 6 recorded, a report of 8 gives 14 and then 22. An unchanged
        // count brings no evaluation, which is also what happens when a router over its credit
        // merely repeats its count.
        p_fdb->fdb_fetot = ncf__add16(ncf__sub16(p_fdb->fdb_fetot, p_fac->fac_fecnt), cnt);
        p_fac->fac_fecnt = cnt;
        ncf_reevaluate_fe_load(p_fdb);
    } else {
        ZEB_TRACE(ncf__sbs, "Got redundant FE-add message, connected %u", (unsigned)cnt);
    }
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_hdl_fe_deletion(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg)
{
    ncf_fac_t *p_fac = ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_tr, "FE deletion");
    if (p_fac == nullptr || (p_fdb->fdb_status & ncf_fdb_st_qm_be) == 0)
        return ZEB_STS_OK;
    uint16_t cnt = ncf__msg_count(msg);
    // Lowers the master's own figures by one and uses the reported count as a check, not as the
    // new value. A recorded 6 becomes 5: a report of 5 triggers an evaluation, a report of 4 is
    // traced and the credit stays.
    p_fdb->fdb_fetot = ncf__sub16(p_fdb->fdb_fetot, 1);
    p_fac->fac_fecnt = ncf__sub16(p_fac->fac_fecnt, 1);
    if (p_fac->fac_fecnt == cnt)
        ncf_reevaluate_fe_load(p_fdb);
    else
        ZEB_TRACE(ncf__sbs, "Expected FE count link %s %u, reported %u", ncf__name(p_ndb),
                  (unsigned)p_fac->fac_fecnt, (unsigned)cnt);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncf_hdl_fe_credit_update(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg)
{
    ncf_fac_t *p_fac = ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_tr, "FE update");
    if (p_fac == nullptr)
        return ZEB_STS_OK;
    // Each report stops the pending timer, and the branch below arms it again while more are due.
    // The delay therefore runs from the latest report, not from the first.
    if (p_fdb->fdb_tidld != 0) {
        (void)tim_cancel_timer_id(p_fdb->fdb_tidld);
        p_fdb->fdb_tidld = 0;
    }
    // Tested after the timer is stopped, so a node that is no longer load master leaves no
    // evaluation pending.
    if ((p_fdb->fdb_status & ncf_fdb_st_qm_be) == 0)
        return ZEB_STS_OK;
    uint16_t cnt = ncf__msg_count(msg);
    p_fdb->fdb_fetot = ncf__add16(ncf__sub16(p_fdb->fdb_fetot, p_fac->fac_fecnt), cnt);
    p_fac->fac_fecnt = cnt;
    p_fdb->fdb_trupd++;
    ZEB_TRACE(ncf__sbs, "Got FE update msg from %s,msg cnt %d FE cnt:%d", ncf__name(p_ndb), (int)p_fdb->fdb_trupd,
              (int)cnt);
    // With three routers, the first two reports arm the timer and the third evaluates at once and
    // starts a new round. The timer covers routers that do not report.
    if (p_fdb->fdb_trupd >= p_fdb->fdb_trtot) {
        ncf_reevaluate_fe_load(p_fdb);
        p_fdb->fdb_trupd = 0;
    } else {
        // The timer data holds the facility's id, which ncf_schedule_reevaluation looks up again
        // when it fires.
        uint32_t fid = p_fdb->fdb_id;
        (void)tim_set_timer(ncf__sbs, ncf_ev_schedule_reevaluation, &fid, sizeof fid, ncf__reeval_secs(),
                            &p_fdb->fdb_tidld);
    }
    return ZEB_STS_OK;
}

extern "C" void ncf_schedule_reevaluation(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len != sizeof(uint32_t))
        return;
    uint32_t fid;
    std::memcpy(&fid, data, sizeof fid);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(fid);
    if (p_fdb == nullptr)
        return;
    // This timer has fired, so its id must not be left for ncf_hdl_fe_credit_update to cancel.
    p_fdb->fdb_tidld = 0;
    // The load master may have changed while the timer ran; an evaluation by any other node would
    // hand out credits it has no right to give.
    if ((p_fdb->fdb_status & ncf_fdb_st_qm_be) != 0)
        ncf_reevaluate_fe_load(p_fdb);
}

/* ===== credits: the router ================================================== */

extern "C" void ncf_send_loadshare_msg(ncf_fdb_t *p_fdb, uint32_t subtyp)
{
    // Goes to the load master alone; without a known one there is nobody to tell and the call does
    // nothing.
    if (p_fdb == nullptr || p_fdb->fdb_qmbe == nullptr || p_fdb->fdb_qmbe->fac_ndb == nullptr)
        return;
    ncf_fra_msg_t m{};
    m.ncf_msg_hdr = {NCF_MSG_TYPE, (uint8_t)subtyp};
    // Callers must bring fdb_fecnt up to date first, since the message carries the count itself.
    // The subtype tells the master whether to replace its figure or to take one off.
    m.fra_count = p_fdb->fdb_fecnt;
    ncf__list_t l;
    l.add(p_fdb->fdb_qmbe->fac_ndb);
    ncf__send_list(ncf_qxt_feload, l, &m, ncf__count_msg_len, p_fdb, 0, "FE count");
}

extern "C" zeb_status_t ncf_hdl_fe_credit_enable(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg)
{
    if (ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_be, "FE credit") == nullptr)
        return ZEB_STS_OK;
    uint16_t credit = ncf__msg_count(msg);
    ZEB_TRACE(ncf__sbs, "NEW credit: %u, OLD credit: %u, count: %u", (unsigned)credit, (unsigned)p_fdb->fdb_fecdt,
              (unsigned)p_fdb->fdb_fecnt);
    // Stored before anything else, because ncf_fe_credit_loss works out the excess from this
    // field.
    p_fdb->fdb_fecdt = credit;
    // A credit equal to the count is enough: 5 front ends on a credit of 5 all stay.
    if (credit >= p_fdb->fdb_fecnt)
        return ZEB_STS_OK;
    // Front ends are sent away only in a facility with load sharing. Otherwise the count goes back
    // to the master and the connections stay as they are.
    if ((p_fdb->fdb_attr & ncf_fdb_at_feshare) != 0) {
        ncf_fe_credit_loss(p_fdb);
    } else {
        ncf_send_loadshare_msg(p_fdb, ncf_k_fe_add);
        ZEB_TRACE(ncf__sbs, "Sent fake FE addition msg, count %u", (unsigned)p_fdb->fdb_fecnt);
    }
    return ZEB_STS_OK;
}

extern "C" void ncf_hdl_fe_gain(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_fdb_t *p_fdb = ncf__event_fdb(data, len, nullptr);
    if (p_fdb == nullptr || (p_fdb->fdb_attr & ncf_fdb_at_is_zeb) == 0)
        return;
    // Without load sharing, a router above its credit does not announce further front ends; one at
    // or below its credit does.
    if ((p_fdb->fdb_attr & ncf_fdb_at_feshare) == 0 && p_fdb->fdb_fecdt < p_fdb->fdb_fecnt)
        return;
    ncf_send_loadshare_msg(p_fdb, ncf_k_fe_add);
    ZEB_TRACE(ncf__sbs, "Sent FE addition msg, count %d", (int)p_fdb->fdb_fecnt);
}

extern "C" void ncf_hdl_fe_loss(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb = nullptr;
    ncf_fdb_t *p_fdb = ncf__event_fdb(data, len, &p_ndb);
    if (p_fdb == nullptr || (p_fdb->fdb_status & ncf_fdb_st_started) == 0)
        return;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    // When no other reason ties this pair together the negotiation is forgotten, and the zero
    // fac_rfn takes the block out of the shedding and notice loops.
    if (p_fac != nullptr && p_fac->fac_reasons == 0) {
        p_fac->fac_rfn = 0;
        p_fac->fac_attr = ncf__attr_forgotten;
    }
    // Lowered before the report, which sends this field. The count falls even without router
    // quorum, while the master is told only when the router has it.
    p_fdb->fdb_fecnt = ncf__sub16(p_fdb->fdb_fecnt, 1);
    if ((p_fdb->fdb_state & ncf_fdb_state_tr_qrt) != 0) {
        ncf_send_loadshare_msg(p_fdb, ncf_k_fe_del);
        ZEB_TRACE(ncf__sbs, "Sent FE deletion msg, count %d", (int)p_fdb->fdb_fecnt);
    }
}

extern "C" void ncf_fe_credit_loss(ncf_fdb_t *p_fdb)
{
    // Returns when the credit covers the count, which also keeps the unsigned subtraction below
    // from wrapping: 9 front ends on a credit of 6 leave 3 to shed.
    if (p_fdb == nullptr || p_fdb->fdb_fecnt <= p_fdb->fdb_fecdt)
        return;
    uint32_t n = (uint32_t)p_fdb->fdb_fecnt - p_fdb->fdb_fecdt;
    ZEB_TRACE(ncf__sbs, "Attempting to disconnect %u FEs", (unsigned)n);
    ncf_ndb_t *own = ncf_get_own_ndb();
    ncf__list_t l;
    uint32_t ctx = 0;
    while (n != 0) {
        auto *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx));
        // Fewer front ends may qualify than need to go; the loop then ends with the excess only
        // partly removed.
        if (p_fac == nullptr)
            break;
        // The own node, unnegotiated or unconnected front ends and those without load sharing are
        // passed over and do not count towards n.
        if (p_fac->fac_rfn == 0 || (p_fac->fac_fe & ncf_rol_cur) == 0 ||
            (p_fac->fac_attr & ncf_fdb_at_feshare) == 0 || p_fac->fac_ndb == nullptr || p_fac->fac_ndb == own)
            continue;
        ncf__shed_fe(p_fdb, p_fac, l);
        n--;
    }
    // One message serves the whole list. Front ends whose link broke are not on it, since the
    // broken link already tells them.
    ncf_msg_hdr_t hdr{NCF_MSG_TYPE, ncf_k_tr_noc};
    ncf__send_list(ncf_qxt_feshed, l, &hdr, sizeof hdr, p_fdb, 516, "router lost credit");
}

// Like ncf_fe_credit_loss, but with no limit and no regard to load sharing: a router without
// quorum keeps no connected front end.
extern "C" void ncf_tr_quorum_loss(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_fdb_t *p_fdb = ncf__event_fdb(data, len, nullptr);
    if (p_fdb == nullptr)
        return;
    ZEB_TRACE(ncf__sbs, "Disconnecting all %u FEs due to quorum loss", (unsigned)p_fdb->fdb_fecnt);
    ncf__list_t l;
    uint32_t ctx = 0;
    while (auto *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        if (p_fac->fac_rfn == 0 || (p_fac->fac_fe & ncf_rol_cur) == 0 || p_fac->fac_ndb == nullptr)
            continue;
        // Drops the reason and lists the node if its link survives, so the notice goes out once,
        // after the whole facility has been walked.
        ncf__shed_fe(p_fdb, p_fac, l);
    }
    ZEB_TRACE(ncf__sbs, ". . . %u participants", (unsigned)l.n);
    ncf_msg_hdr_t hdr{NCF_MSG_TYPE, ncf_k_tr_noq};
    ncf__send_list(ncf_qxt_feshed, l, &hdr, sizeof hdr, p_fdb, 516, "router lost quorum");
}

/* ===== credits: the front end =============================================== */

extern "C" zeb_status_t ncf_hdl_tr_quorum_loss_msg(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *)
{
    if (p_fdb == nullptr)
        return ZEB_STS_OK;
    ZEB_TRACE(ncf__sbs, "NCF_HDL_TR_QUORUM_LOSS_MSG called for fac %.31s", p_fdb->fdb_f_name);
    ncf_fac_t *p_fac = ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_tr, "router lost quorum or credit");
    // Meaningful only on a front end that still holds a link reason for this router; a late
    // message for a pair already given up ends here.
    if (p_fac == nullptr || (p_fdb->fdb_attr & ncf_fdb_at_is_fe) == 0 || (p_fac->fac_reasons & ncf_rsn_fetrlnk) == 0)
        return ZEB_STS_OK;
    p_fdb->fdb_cn_ncf_fe_quo_loss++;
    // ncf_current means that the front end has settled on a router. In other states a search is in
    // progress, and the else branch marks it aborted instead of dropping a reason.
    if (p_fdb->fdb_trsrch == ncf_current) {
        /* Only the current router can send the front end away. */
        if ((p_fac->fac_tr & ncf_rol_cur) == 0)
            return ZEB_STS_OK;
        ncf_decr_reasons(ncf_ev_fe_zeb_gain, p_ndb, p_fac);
        // As in ncf__shed_fe, a link kept up by another facility brings no link loss, so the
        // router loss has to be reported here.
        if (p_ndb->ndb_reasons != 0) {
            ncf_report_fac_trloss(p_ndb, p_fdb, p_fac);
            // With no reason left in this facility, the pair is put back to its unnegotiated
            // state.
            if (p_fac->fac_reasons == 0) {
                p_fac->fac_rfn = 0;
                p_fac->fac_attr = ncf__attr_forgotten;
            }
        }
    } else {
        p_fdb->fdb_trsrch = ncf_abort;
        p_fdb->fdb_cn_ncf_fe_state = ncf_abort;
    }
    return ZEB_STS_OK;
}

/* ===== router lists and preferred-router notices (on a router) ============== */

extern "C" void ncfzeb__SwapTRListIds(void *msg, uint32_t len, int to_network)
{
    // A buffer shorter than the header has no count to read.
    if (msg == nullptr || len < NCF_TRLST_HDR_SIZE)
        return;
    auto *b = static_cast<uint8_t *>(msg);
    uint32_t count;
    std::memcpy(&count, b + offsetof(ncf_trlst_msg_t, trlst_count), sizeof count);
    uint32_t fits = (len - NCF_TRLST_HDR_SIZE) / (uint32_t)sizeof(ncf_adr_t);
    // Bounds the loop by the bytes really present: a count of 10 with room for 4 addresses is cut
    // to 4.
    if (count > fits)
        count = fits;
    for (uint32_t i = 1; i < count; i++) {
        uint8_t *id = b + NCF_TRLST_SIZE(i);
        uint16_t w[2];
        std::memcpy(w, id, sizeof w);
        // Converts the first two 16-bit words of an address in place and leaves its remaining
        // bytes as they are. The copy through w avoids unaligned access.
        for (uint16_t &x : w)
            x = to_network ? knl_htons(x) : knl_ntohs(x);
        std::memcpy(id, w, sizeof w);
    }
}

namespace {

/* Settings of the notice throttle, read at the first check. */
struct ncf__throttle_t {
    // The values match the defaults given to env_atoi_getenv: 3 notices within 600 seconds, then a
    // pause of 14400 seconds.
    bool read = false;
    int32_t count = 3, secs = 600, resume = 14400;
};
// One set of limits for the whole process, while the counting is done per front end block.
ncf__throttle_t ncf__thr;

/* Counts of the scan trace, across facilities, reset at each completion. */
uint32_t ncf__scan_nodes, ncf__scan_fes, ncf__scan_msgs;

uint32_t ncf__now(void)
{
    // A negative time becomes 0, so that the conversion to unsigned cannot turn it into a far
    // future.
    int64_t t = tim_get_cached_time();
    return t < 0 ? 0u : (uint32_t)t;
}

ncf_newtr_t *ncf__find_newtr(ncf_fac_t *own_fac, const ncf_adr_t *id)
{
    // A linear walk, bounded by ncf__newtr_max records; null means that the router has not been
    // reported yet.
    uint32_t ctx = 0;
    while (auto *q = static_cast<ncf_newtr_t *>(rdm_find(own_fac, ncf_dt_newtr, &ctx)))
        if (knl_net_compare_ids(&q->newtr_id, id) == KNL_NET_ID_SAME)
            return q;
    return nullptr;
}

void ncf__add_newtr(ncf_fdb_t *p_fdb, ncf_fac_t *own_fac, const ncf_adr_t *id, uint32_t vers)
{
    // Enforces the record limit. fdb_newtr_count has to follow the records under own_fac: it rises
    // here, falls in ncf__scan_complete and is zeroed when a list update deletes them.
    if (p_fdb->fdb_newtr_count >= ncf__newtr_max) {
        ZEB_TRACE(ncf__sbs, "facility %s - %u TR records, one more dropped", p_fdb->fdb_f_name,
                  (unsigned)p_fdb->fdb_newtr_count);
        return;
    }
    auto *q = static_cast<ncf_newtr_t *>(RDM_CREATE(ncf__sbs, own_fac, ncf_dt_newtr));
    std::memcpy(&q->newtr_id, id, sizeof q->newtr_id);
    // The reporting back end's version is kept because it decides in ncf__scan_complete whether
    // the record outlives the scan.
    q->newtr_sndr_vers = vers;
    q->newtr_time = ncf__now();
    p_fdb->fdb_newtr_count++;
}

void ncf__newtr_added(ncf_fdb_t *p_fdb, ncf_fac_t *own_fac)
{
    if (p_fdb->fdb_newtr_count > p_fdb->fdb_cn_rfb_trs_maxdepth)
        p_fdb->fdb_cn_rfb_trs_maxdepth = p_fdb->fdb_newtr_count;
    // Sends the scan back to the first front end, since those already passed were judged by the
    // old records. If a step is already pending, ncfzeb__FeScanStart leaves it alone and that step
    // starts from here.
    p_fdb->fdb_newtr_srchcntxt = 0;
    ncfzeb__FeScanStart(own_fac, p_fdb);
}

void ncf__arm_scan(ncf_fac_t *own_fac, ncf_fdb_t *p_fdb, uint32_t secs)
{
    // The data names the node by sequence and the facility by id. The timer's id is kept in
    // own_fac, where a nonzero value stands for a pending step.
    ncf_fescan_evt_t d{own_fac->fac_ndb->ndb_sequence, p_fdb->fdb_id};
    (void)tim_set_timer(ncf__sbs, ncf_ev_new_tr_next_fe, &d, sizeof d, secs, &own_fac->fac_newtr_run_timer_id);
}

/* 1 when the front end may be told now; counts its notices of the window
   and suspends it when they reach the limit. */
int check_fe_notification(ncf_fac_t *p_fac)
{
    uint32_t now = ncf__now();
    // The settings are read once, so later changes to the environment have no effect on a running
    // process.
    if (!ncf__thr.read) {
        ncf__thr.read = true;
        ncf__thr.count = env_atoi_getenv("FE_NOTIFICATION_MSG_COUNT", 3, 3, 100);
        ncf__thr.secs = env_atoi_getenv("FE_NOTIFICATION_MSG_SECS", 600, 60, 43200);
        ncf__thr.resume = env_atoi_getenv("FE_NOTIFICATION_RESUME_SECS", 14400, 7200, 43200);
    }
    // The suspension includes its last second. A resume time of zero lets the front end through at
    // any later time.
    if (p_fac->fac_resume_fe_notification >= now) {
        char when[64] = "?";
        time_t t = (time_t)p_fac->fac_resume_fe_notification;
        struct tm tmv;
        if (localtime_r(&t, &tmv) != nullptr)
            (void)strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
        ZEB_TRACE(ncf__sbs, "Preferred TR notification for node %s suspended until %s", ncf__name(p_fac->fac_ndb),
                  when);
        return 0;
    }
    // Computed in 64 bits because the result is negative when the clock value is smaller than the
    // window.
    int64_t since = (int64_t)now - ncf__thr.secs;
    int32_t n = 0;
    uint32_t ctx = 0;
    while (auto *h = static_cast<ncf_fac_hist_t *>(rdm_find(p_fac, ncf_dt_fac_hist, &ctx))) {
        if ((int64_t)h->hist_time <= since)
            continue;
        // With a limit of 3, three notices can go out within 600 seconds. The next check in that
        // window counts to 3, sets the resume time to now + 14400 and refuses.
        if (++n >= ncf__thr.count) {
            p_fac->fac_resume_fe_notification = now + (uint32_t)ncf__thr.resume;
            return 0;
        }
    }
    return 1;
}

void ncfzeb__RecordFENotification(ncf_fac_t *p_fac)
{
    // A zero hs_created also serves as the sign that the history header has not been set up; the
    // increment below ends that state.
    if (p_fac->fac_his.hs_created == 0)
        (void)utl_his_init(&p_fac->fac_his, nullptr);
    // Prunes before adding, so the new record is not part of the pruning.
    utl_his_prune(ncf__sbs, &p_fac->fac_his, ncf_dt_fac_hist, p_fac, offsetof(ncf_fac_hist_t, hist_time));
    p_fac->fac_his.hs_created++;
    auto *h = static_cast<ncf_fac_hist_t *>(RDM_CREATE(ncf__sbs, p_fac, ncf_dt_fac_hist));
    h->hist_time = ncf__now();
    h->hist_msg = ncf_k_tr_qtr_msg;
}

/* The reported router this front end prefers to this one, or NULL. */
ncf_newtr_t *ncfzeb__FEPreferredTR(ncf_fac_t *own_fac, ncf_fac_t *fe_fac)
{
    uint32_t ctx = 0;
    bool any = false;
    while (auto *cfg = static_cast<ncf_fecfg_t *>(rdm_find(fe_fac, ncf_dt_fecfg, &ctx))) {
        any = true;
        // The list is walked in order of preference and the first match decides. For the list C,
        // own node, D, a reported D gives null, because this router ranks higher, while a reported
        // C is returned.
        if (ncf_is_own_node_id(&cfg->fecfg_id))
            return nullptr;
        if (ncf_newtr_t *q = ncf__find_newtr(own_fac, &cfg->fecfg_id))
            return q;
    }
    // The front end sent a list, but it names neither this router nor a reported one, so there is
    // nothing to recommend.
    if (any) {
        ZEB_TRACE(ncf__sbs, "_FEPreferredTR() ?? local node not TR of FE %s in fac %s", ncf__name(fe_fac->fac_ndb),
                  fe_fac->fac_ifn != nullptr ? fe_fac->fac_ifn->fdb_f_name : "?");
        return nullptr;
    }
    // A front end without a list has stated no preference, so the first reported router will do;
    // null if there is none.
    return static_cast<ncf_newtr_t *>(rdm_first(own_fac, ncf_dt_newtr));
}

/* The notice in the form of a front end older than the current dialogue:
   one message per reported router that has a phase IV address. */
void ncfzeb__NewTRtoV2(ncf_fdb_t *p_fdb, ncf_fac_t *own_fac, const ncf__list_t &l)
{
    uint32_t ctx = 0;
    while (auto *q = static_cast<ncf_newtr_t *>(rdm_find(own_fac, ncf_dt_newtr, &ctx))) {
        uint8_t ph[2];
        // A router without such an address cannot be expressed in the older message and is left
        // out.
        if (!knl_net_get_phiv_from_id(ph, &q->newtr_id))
            continue;
        ncf_msg_t m{};
        ncf_qtrv2_msg_t v2{};
        v2.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_tr_qtr};
        uint16_t addr;
        std::memcpy(&addr, ph, sizeof addr);
        v2.qtr_traddr = addr;
        // The short older message is laid over the start of a zeroed full-size one, and the full
        // size is sent.
        std::memcpy(m.bytes, &v2, sizeof v2);
        ncf__send_list(ncf_qxt_feshed, l, m.bytes, sizeof m, p_fdb, 540, "v2 preferred router");
        p_fdb->fdb_cn_rfb_trs_fe_msgs++;
        p_fdb->fdb_cn_rfb_trs_fe_qry++;
    }
}

bool ncf__vers_dropped_after_scan(uint32_t vers)
{
    // True for records whose sender had a version that ncf_router_takes_list refuses. Other
    // records stay until a list update replaces them.
    return !ncf_router_takes_list(vers);
}

/* The end of a complete scan: forget what older back ends reported, pause,
   and start again at the beginning. */
void ncf__scan_complete(ncf_fdb_t *p_fdb, ncf_fac_t *own_fac)
{
    p_fdb->fdb_cn_rfb_trs_scan_cnt++;
    ZEB_TRACE(ncf__sbs, "Scan complete - nodes %u, connected FE %u, msgs %u", ncf__scan_nodes, ncf__scan_fes,
              ncf__scan_msgs);
    // Reset for the next trace. The counters are shared, so with several facilities a figure can
    // include steps of another one's scan.
    ncf__scan_nodes = ncf__scan_fes = ncf__scan_msgs = 0;
    uint32_t ctx = 0;
    while (auto *q = static_cast<ncf_newtr_t *>(rdm_find(own_fac, ncf_dt_newtr, &ctx))) {
        if (!ncf__vers_dropped_after_scan(q->newtr_sndr_vers))
            continue;
        char name[KNL_NET_NAME_LIST_SIZE];
        knl_net_id_to_name(&q->newtr_id, name, sizeof name);
        ZEB_TRACE(ncf__sbs, "Dropping TR %s", name);
        RDM_DELETE(ncf__sbs, q);
        // Keeps the count in step with the deleted record without letting it pass below zero.
        if (p_fdb->fdb_newtr_count != 0)
            p_fdb->fdb_newtr_count--;
    }
    // The pause between two complete scans, 20 seconds by default.
    uint32_t relax = (uint32_t)env_atoi_getenv("FE_SCAN_RELAX_SECONDS", 20, 1, 2147483647);
    p_fdb->fdb_cn_rfb_trs_relax_secs = relax;
    // Armed even when no record is left, so the scan goes on until ncrzeb_NotifyNextFETEvent finds
    // the facility, the membership or the router role gone.
    ncf__arm_scan(own_fac, p_fdb, relax);
    p_fdb->fdb_newtr_srchcntxt = 0;
}

} // namespace

#ifdef ZEB_FAULT_INJECTION
/* Tests: read the throttle settings again at the next check. */
extern "C" void ncf_fel_test_reset(void)
{
    ncf__thr = ncf__throttle_t{};
    ncf__scan_nodes = ncf__scan_fes = ncf__scan_msgs = 0;
}
#endif

extern "C" zeb_status_t ncf_hdl_fe_config_list(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg)
{
    ncf_fac_t *p_fac = ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_fe, "FE router list");
    if (p_fac == nullptr)
        return ZEB_STS_OK;
    /* The dialogue has bounded the count by the bytes received. */
    auto *b = static_cast<uint8_t *>(msg);
    uint32_t count;
    std::memcpy(&count, b + offsetof(ncf_trlst_msg_t, trlst_count), sizeof count);
    // The ids must be in host order before they are stored, because they are compared later with
    // the own id and the reported ones.
    ncfzeb__SwapTRListIds(msg, NCF_TRLST_SIZE(count), 0);
    // A list replaces the earlier one completely. An empty list leaves no records, and
    // ncfzeb__FEPreferredTR then treats the front end as having no preference.
    uint32_t ctx = 0;
    while (void *q = rdm_find(p_fac, ncf_dt_fecfg, &ctx))
        RDM_DELETE(ncf__sbs, q);
    // Records are created in message order, which is the order of preference.
    for (uint32_t i = 0; i < count; i++) {
        auto *cfg = static_cast<ncf_fecfg_t *>(RDM_CREATE(ncf__sbs, p_fac, ncf_dt_fecfg));
        std::memcpy(&cfg->fecfg_id, b + NCF_TRLST_SIZE(i), sizeof cfg->fecfg_id);
    }
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncfzeb_add_quorate_router(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, const ncf_adr_t *id)
{
    if (ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_be, "new quorate router") == nullptr)
        return ZEB_STS_OK;
    p_fdb->fdb_cn_rfb_trs_qryin++;
    ncf_fac_t *own_fac = ncf_get_fac(ncf_get_own_ndb(), p_fdb);
    // The own id is not recorded: this router must not recommend itself as the better choice.
    if (id == nullptr || ncf_is_own_node_id(id) || own_fac == nullptr)
        return ZEB_STS_OK;
    // A router already known gets no second record, but the scan still starts again from the first
    // front end.
    if (ncf__find_newtr(own_fac, id) == nullptr)
        ncf__add_newtr(p_fdb, own_fac, id, p_ndb->ndb_vers);
    ncf__newtr_added(p_fdb, own_fac);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t ncfzeb_BEUpdateTRList(ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, void *msg)
{
    if (ncf__sender(p_ndb, p_fdb, &ncf_fac_t::fac_be, "router list update") == nullptr)
        return ZEB_STS_OK;
    p_fdb->fdb_cn_rfb_trs_qryin++;
    p_fdb->fdb_cn_rfb_trs_updbe = p_ndb;
    ncf_fac_t *own_fac = ncf_get_fac(ncf_get_own_ndb(), p_fdb);
    if (own_fac == nullptr)
        return ZEB_STS_OK;
    auto *b = static_cast<uint8_t *>(msg);
    uint32_t count;
    std::memcpy(&count, b + offsetof(ncf_trlst_msg_t, trlst_count), sizeof count);
    // Has to come before the ids are copied out below, where each one is compared with the own
    // node's id.
    ncfzeb__SwapTRListIds(msg, NCF_TRLST_SIZE(count), 0);
    ZEB_TRACE(ncf__sbs, "facility %s - delete %u TR records", p_fdb->fdb_f_name, (unsigned)p_fdb->fdb_newtr_count);
    uint32_t ctx = 0;
    while (void *q = rdm_find(own_fac, ncf_dt_newtr, &ctx))
        RDM_DELETE(ncf__sbs, q);
    // Zeroed with the deletion and before the new records arrive, because ncf__add_newtr checks
    // its limit against this count.
    p_fdb->fdb_newtr_count = 0;
    for (uint32_t i = 0; i < count; i++) {
        ncf_adr_t id;
        std::memcpy(&id, b + NCF_TRLST_SIZE(i), sizeof id);
        // The back end's list may contain this router, which is left out of its own records.
        if (!ncf_is_own_node_id(&id))
            ncf__add_newtr(p_fdb, own_fac, &id, p_ndb->ndb_vers);
    }
    ncf__newtr_added(p_fdb, own_fac);
    return ZEB_STS_OK;
}

extern "C" void ncfzeb__FeScanStart(ncf_fac_t *own_fac, ncf_fdb_t *p_fdb)
{
    if (own_fac == nullptr || p_fdb == nullptr || own_fac->fac_ndb == nullptr)
        return;
    // One timer per own block: arming another would overwrite the id of the pending one. Its step
    // will see the new records anyway.
    if (own_fac->fac_newtr_run_timer_id != 0) {
        ZEB_TRACE(ncf__sbs, "Timer already running");
        return;
    }
    // The one-second delay lets reports that arrive close together share a single scan.
    ncf__arm_scan(own_fac, p_fdb, 1);
    ZEB_TRACE(ncf__sbs, "Timer set");
}

extern "C" void ncrzeb_NotifyNextFETEvent(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len != sizeof(ncf_fescan_evt_t))
        return;
    ncf_fescan_evt_t d;
    std::memcpy(&d, data, sizeof d);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(d.fdb_id);
    ncf_ndb_t *own = ncf_find_ndb_by_sequence(d.ndb_sequence);
    // Facility or node may have gone while the timer ran; returning without arming ends the scan.
    if (p_fdb == nullptr || own == nullptr) {
        ZEB_TRACE(ncf__sbs, "facility %d no longer valid", (int)d.fdb_id);
        return;
    }
    ncf_fac_t *own_fac = ncf_get_fac(own, p_fdb);
    if (own_fac == nullptr) {
        ZEB_TRACE(ncf__sbs, "no longer member of facility %s", p_fdb->fdb_f_name);
        return;
    }
    // A zero id means that the timer was cancelled although its event still arrived. Losing the
    // router role ends the scan as well.
    if ((own_fac->fac_tr & ncf_rol_cfg) == 0 || own_fac->fac_newtr_run_timer_id == 0) {
        ZEB_TRACE(ncf__sbs, (own_fac->fac_tr & ncf_rol_cfg) == 0 ? "no longer TR in facility %s" : "timer cancelled",
                  p_fdb->fdb_f_name);
        own_fac->fac_newtr_run_timer_id = 0;
        return;
    }
    // The timer has fired. Left in place, the id would make ncfzeb__FeScanStart believe that a
    // step is still pending.
    own_fac->fac_newtr_run_timer_id = 0;

    uint32_t pos = 0, ctx = 0;
    while (auto *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        // fdb_newtr_srchcntxt holds how many blocks earlier steps have dealt with. With a value of
        // 2, positions 0 and 1 are skipped and the third block is examined, after which the field
        // becomes 3.
        if (pos++ < p_fdb->fdb_newtr_srchcntxt)
            continue;
        p_fdb->fdb_newtr_srchcntxt = pos;
        ncf__scan_nodes++;
        ncf_ndb_t *fe = p_fac->fac_ndb;
        if (fe == nullptr || fe == own || p_fac->fac_rfn == 0 || (p_fac->fac_fe & ncf_rol_cur) == 0)
            continue;
        // A suspended front end is passed over for this scan and considered again in the next one.
        if (!check_fe_notification(p_fac))
            continue;
        ncf__scan_fes++;
        ncf_newtr_t *pref = ncfzeb__FEPreferredTR(own_fac, p_fac);
        bool v2 = fe->ndb_vers < ncf__v2_dialogue_below;
        // An older front end goes on even without a preference, because it is sent the reported
        // routers rather than one choice.
        if (pref == nullptr && !v2) {
            ZEB_TRACE(ncf__sbs, "%s not interested", ncf__name(fe));
            // Counts the notices saved, one for each router record that would otherwise have been
            // sent.
            p_fdb->fdb_cn_rfb_trs_msgopt += p_fdb->fdb_newtr_count;
            continue;
        }
        fe->ndb_cn_ncf_queries_sent++;
        ncf__list_t l;
        l.add(fe);
        if (v2) {
            ncfzeb__NewTRtoV2(p_fdb, own_fac, l);
        } else {
            ncf_msg_t m{};
            m.qtr.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_tr_qtr};
            std::memcpy(&m.qtr.qtr_traddr, &pref->newtr_id, sizeof m.qtr.qtr_traddr);
            ncf__send_list(ncf_qxt_feshed, l, m.bytes, sizeof m, p_fdb, 539, "preferred router");
            p_fdb->fdb_cn_rfb_trs_fe_msgs++;
            p_fdb->fdb_cn_rfb_trs_fe_qry++;
            // Adds the notice to the front end's history, which check_fe_notification counts
            // against the limit.
            ncfzeb__RecordFENotification(p_fac);
        }
        ncf__scan_msgs++;
        // Spaces the steps by half of this value in seconds and by at least one: 5 gives 2, while
        // 1 gives 0 and is raised to 1.
        uint32_t step = p_fdb->fdb_cn_quo_tr_trs_qrt / 2;
        ncf__arm_scan(own_fac, p_fdb, step != 0 ? step : 1);
        // At most one front end is served per timer step; the cursor saved above lets the next
        // step go on behind it.
        return;
    }
    // Reached when the walk came to the end without a notice, so the whole facility has been
    // covered.
    ncf__scan_complete(p_fdb, own_fac);
}

/* ===== the notice to a back end, after the own router became quorate ======== */

namespace {

void ncf__NotifyNewTrToBE(const ncf_newtr_evt_t &d, ncf_fdb_t *p_fdb)
{
    p_fdb->fdb_cn_rfb_tr_qevents++;
    ncf_ndb_t **bes = nullptr;
    uint32_t n = 0;
    // A failed lookup and an empty list are treated alike: counted, with the list released.
    if (!zeb_sts_ok(ncf_get_address_list_ex(ncf__sbs, p_fdb, NCF_KIND_QUORATE, NCF_SEL_TR_BES, 0, &bes, &n)) ||
        n == 0) {
        p_fdb->fdb_cn_rfb_tr_nobe++;
        ncf_free_address_list(ncf__sbs, bes);
        return;
    }
    // Shortens the NULL-terminated list to one entry. At least one back end is present here, so
    // slot 1 exists.
    bes[1] = nullptr; /* the first back end only */
    // The answer arrives after this function has returned, so the event data needs its own copy.
    // ncfzeb__NewTrToBEResponse frees it once the query has been accepted.
    auto *saved = static_cast<ncf_newtr_evt_t *>(RDM_MALLOC(ncf__sbs, sizeof(ncf_newtr_evt_t)));
    *saved = d;
    ncf_msg_hdr_t hdr{NCF_MSG_TYPE, ncf_k_be_qry};
    zeb_status_t sts = ncf_dlg_query(ncf_qxt_newtr, bes, &hdr, sizeof hdr, saved, p_fdb, 516);
    if (zeb_sts_ok(sts)) {
        p_fdb->fdb_cn_rfb_tr_be_qry++;
    } else {
        /* Nothing was sent, so no answer will free the copy. */
        p_fdb->fdb_cn_rfb_tr_be_qryfail++;
        RDM_FREE(ncf__sbs, saved);
    }
    ncf_free_address_list(ncf__sbs, bes);
}

} // namespace

extern "C" void ncfzeb_NewTREvent(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len != sizeof(ncf_newtr_evt_t))
        return;
    ncf_newtr_evt_t d;
    std::memcpy(&d, data, sizeof d);
    ncf_ndb_t *own = ncf_find_ndb_by_sequence(d.ndb_sequence);
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(d.fdb_id);
    ncf_fac_t *own_fac = ncf_get_fac(own, p_fdb);
    if (own_fac == nullptr) {
        ZEB_TRACE(ncf__sbs, "_NewTrEvent - link no longer defined");
        return;
    }
    // The event carries the id of its timer. A different id in the block means that a newer timer
    // has taken over, and this event must do nothing.
    if (d.tmrid != own_fac->fac_newtr_tmrid) {
        ZEB_TRACE(ncf__sbs, "_NewTrEvent - event superceded for %s in facility %s", ncf__name(own), p_fdb->fdb_f_name);
        return;
    }
    // Marks the timer as used up, so running the same event again fails the comparison above.
    own_fac->fac_newtr_tmrid = 0;
    // Role and quorum are tested again because either may have been lost since the timer was set.
    if ((own_fac->fac_tr & ncf_rol_cfg) != 0 && (p_fdb->fdb_state & ncf_fdb_state_tr_qrt) != 0)
        ncf__NotifyNewTrToBE(d, p_fdb);
    else
        ZEB_TRACE(ncf__sbs, "_NewTrEvent - %s no longer a quorate TR in facility %s", ncf__name(own),
                  p_fdb->fdb_f_name);
}

extern "C" zeb_status_t ncfzeb__NewTrToBEResponse(zeb_status_t sts, void *usr_ctxt, void *, uint32_t, uint32_t,
                                                  ncf_ndb_t *)
{
    // Without a context there is neither an event to run again nor a copy to free.
    if (usr_ctxt == nullptr)
        return ZEB_STS_OK;
    /* A failed notice runs the timer's event again, which finds itself
       stale: the notice is not repeated. */
    if (!zeb_sts_ok(sts))
        ncfzeb_NewTREvent(ncf__sbs, ncf_ev_new_tr, usr_ctxt, sizeof(ncf_newtr_evt_t));
    // Ends the life of the copy made in ncf__NotifyNewTrToBE, for good and failed answers alike.
    // It must follow the event call, which reads the same data.
    RDM_FREE(ncf__sbs, usr_ctxt);
    return ZEB_STS_OK;
}
