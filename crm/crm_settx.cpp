// SET TRANSACTION: an operator changes the journal state of transactions on
// a back end, at run time on the live blocks (TKB, TRB) or offline on the
// own node's journal file, record by record.
//
// Every request is answered exactly once (crm_set_tran_complete): at once,
// or for an offline change when its scan of the journal ends.  One offline
// change runs at a time; it steps one record per timer event so that the
// ACP keeps serving meanwhile, and it holds the journal open (one count of
// its own) from the request to its end.
#include "crm/crm_int.h"

#include "api/api.h"
#include "jnl/jnl.h"
#include "ncf/ncf.h"
#include "rsc/rsc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

// The settings request: fixed part, then the item table from byte 104.
constexpr uint32_t crm__sreq_ipchdl = 4;
// One 32-bit word holds both the channel and its sequence number; crm_set_tran_complete splits it
// again for the answer.
constexpr uint32_t crm__sreq_chan = 8;
// The first nr_sel items choose transactions and the rest say what to change, so an item's
// position decides its meaning as well as its code.
constexpr uint32_t crm__sreq_nr_sel = 96;
constexpr uint32_t crm__sreq_nr_items = 100;
// Each table entry takes 8 bytes: the item code, then the offset of its value, counted from byte
// 104 and not from the start of the request.
constexpr uint32_t crm__sreq_items = 104;

// Item codes of the transaction object.
constexpr uint32_t crm__item_fac = 21;
constexpr uint32_t crm__item_prt = 51;
constexpr uint32_t crm__item_before = 152;
constexpr uint32_t crm__item_since = 153;
// Used on both sides: among the selecting items it is the current state, among the others the new
// one.
constexpr uint32_t crm__item_state = 154;
constexpr uint32_t crm__item_tid = 155;
constexpr uint32_t crm__item_tid_text = 156;
constexpr uint32_t crm__item_user = 158;
// Accepted among the changing items, but its value is not read.
constexpr uint32_t crm__item_confirm = 221;

// Longest texts of the items (without the NUL).
constexpr size_t crm__fac_max = 30;
constexpr size_t crm__prt_max = 63;
constexpr size_t crm__tid_text_max = 128;
constexpr size_t crm__user_max = 64;

// A partition record keeps its partition's name at byte 12, 64 bytes.
constexpr uint32_t crm__pjr_name_off = 12;
// With the offset this makes 76 bytes (12 + 64), the least a partition record must hold before its
// name is read.
constexpr uint32_t crm__pjr_name_size = 64;

// Who routes a transaction must run at least this version for the back end
// to ask it to abort (message 22).
constexpr uint32_t crm__vers_settx_abort = 30210000u;

// Scenario numbers, current state down, new state across (0: refused).
constexpr uint16_t crm__scenarios[CRM_SETTX_STATES][CRM_SETTX_STATES] = {
    /* 0 sending    */ {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    /* 1 voted      */ {0, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0},
    /* 2 commit     */ {0, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0},
    /* 3 abort      */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 4 done       */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 5 pri_done   */ {0, 0, 0, 0, 6, 0, 0, 0, 0, 9, 0},
    /* 6 sec_done   */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 7 pri_forget */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 8 exception  */ {0, 0, 7, 0, 8, 0, 0, 0, 0, 0, 0},
    /* 9 deferred   */ {0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0},
    /* 10 prepare   */ {0, 0, 7, 0, 8, 0, 0, 0, 0, 0, 0},
};

// Trace labels of the scenarios; 0 to 8 are 17 characters wide.
constexpr const char *crm__scenario_names[] = {
    "                 ", "SENDING->ABORT   ", "VOTE->COMMIT     ", "VOTE->ABORT      ",
    "COMMIT->DONE     ", "COMMIT->EXCEPTION", "PRI_DONE->DONE   ", "EXCEPTION->COMMIT",
    "EXCEPTION->DONE  ", "PRI_DONE->DEFER",   "DEFER->PRI_DONE",
};

// Indexed by state number. It runs one further than the scenario table's rows: prepared (11) can
// be named in a log line but has no row to be changed from.
constexpr const char *crm__state_names[] = {
    "zeb_tx_jnl_sending",   "zeb_tx_jnl_voted",      "zeb_tx_jnl_commit",    "zeb_tx_jnl_abort",
    "zeb_tx_jnl_done",      "zeb_tx_jnl_pri_done",   "zeb_tx_jnl_sec_done",  "zeb_tx_jnl_pri_forget",
    "zeb_tx_jnl_exception", "zeb_tx_jnl_deferred",   "zeb_tx_jnl_prepare",   "zeb_tx_jnl_prepared",
};

// The record class of each state (prepared has none).
constexpr uint32_t crm__state_class[] = {
    CRM_JRC_ENQ,       CRM_JRC_VOTE,       CRM_JRC_COMMIT,    CRM_JRC_ABORT,
    CRM_JRC_DONE,      CRM_JRC_PRI_DONE,   CRM_JRC_SEC_DONE,  CRM_JRC_PRI_FORGET,
    CRM_JRC_EXCEPTION, CRM_JRC_DEFERRED,   CRM_JRC_PREPARE,   0,
};

// The one offline change in progress, or NULL.
crm_settx_ctx *crm__settx_running = nullptr;

// Copies byte by byte because a value may lie at any offset of the request, where a direct 32-bit
// load could be misaligned.
uint32_t crm__rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// An empty text and "*" both mean that the operator set no restriction.
bool crm__any(const char *s)
{
    return s[0] == '\0' || std::strcmp(s, "*") == 0;
}

// Seconds since 1970 of a time block.
int64_t crm__unix_secs(tim_timblk_t t)
{
    // The block counts units of 100 nanoseconds in two halves; dividing by 10000000 gives seconds,
    // and the offset then moves the zero point to 1970. A time before 1970 comes out negative,
    // hence the signed result.
    uint64_t v = ((uint64_t)t.l2 << 32) | t.l1;
    return (int64_t)(v / 10000000u) - TIM_K_EPOCH_OFFSET;
}

// Local time of seconds since 1970, or "eternity" for none.
const char *crm__time_text(uint32_t secs, char *buf, size_t len)
{
    // Zero stands for "no limit" in the since and before filters, so it must not be printed as a
    // date in 1970.
    if (secs == 0) {
        std::snprintf(buf, len, "eternity");
        return buf;
    }
    time_t t = (time_t)secs;
    struct tm tm{};
    // If the time cannot be converted or does not fit the buffer, the bare number of seconds is
    // shown, so the caller gets a terminated text either way.
    if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, len, "%d-%b-%Y %H:%M:%S", &tm) == 0)
        std::snprintf(buf, len, "%u", (unsigned)secs);
    return buf;
}

// The front-end user of a descriptor as a terminated text.
void crm__fe_user(const char fe_user[16], char out[17])
{
    // The field may fill all 16 bytes without a NUL, so it is copied whole and terminated in the
    // 17th byte before any string function sees it.
    std::memcpy(out, fe_user, 16);
    out[16] = '\0';
}

// Whether a transaction passes the user and time filters.
bool crm__passes(const crm_tx_dx_t *txdx, const char *user, uint32_t since, uint32_t before)
{
    // An empty user lets everyone pass; otherwise the filter may hold wildcards.
    if (user[0] != '\0') {
        char u[17];
        crm__fe_user(txdx->fe_user, u);
        if (!utl_str_match_wild(u, user))
            return false;
    }
    int64_t start = crm__unix_secs(txdx->tx_start_time);
    // The range includes since and excludes before: with since 1000 and before 2000, a start at
    // 1000 or 1999 passes and one at 2000 does not. Zero switches either limit off.
    if (before != 0 && start >= (int64_t)before)
        return false;
    if (since != 0 && start < (int64_t)since)
        return false;
    return true;
}

void crm__log_changed(const crm_tx_dx_t *txdx, uint32_t from, uint32_t to)
{
    char t[64];
    (void)ERR_LOG(ZEB_STS_STATECHANGED, crm_tid_text(txdx->tx_id, t, sizeof t), crm_settx_state_name(from),
                  crm_settx_state_name(to));
}

/* ---- the request's items ---- */

// A text item's value: terminated within the request and at most max
// characters, copied into out; else the refusal.
zeb_status_t crm__item_text(const uint8_t *b, uint32_t len, uint64_t at, size_t max, zeb_status_t too_long,
                            char *out)
{
    // The offset is 64 bits wide, so an entry offset near 4294967295 plus 104 stays large and is
    // refused here instead of wrapping to a small, valid-looking one.
    if (at >= len)
        return ZEB_STS_INVSELITM;
    // The search stops at the end of the request, so a text without its NUL is refused and not
    // read past the buffer.
    const void *nul = std::memchr(b + at, '\0', len - (uint32_t)at);
    if (nul == nullptr)
        return ZEB_STS_INVSELITM;
    size_t n = (size_t)(static_cast<const uint8_t *>(nul) - (b + at));
    // The NUL is not counted: a facility name of 30 characters passes and one of 31 gets too_long.
    // The caller's buffer must hold max + 1 bytes, since the copy below takes the NUL along.
    if (n > max)
        return too_long;
    std::memcpy(out, b + at, n + 1);
    return ZEB_STS_OK;
}

// The value must lie wholly inside the request: with a length of 120, offset 116 is the last one
// accepted.
zeb_status_t crm__item_u32(const uint8_t *b, uint32_t len, uint64_t at, uint32_t *v)
{
    if (at + 4 > len)
        return ZEB_STS_INVSELITM;
    *v = crm__rd32(b + at);
    return ZEB_STS_OK;
}

/* ---- the offline change ---- */

void crm__offline_end(crm_settx_ctx *ctx, zeb_status_t sts)
{
    // A scan that ran to its end without a change is turned into a reason, from the widest miss to
    // the narrowest: no partition record of the facility, none with the partition's name, or no
    // transaction that fitted. A real error from the scan is kept as it is.
    if (zeb_sts_ok(sts) && ctx->count == 0) {
        if (ctx->fac_hits == 0)
            sts = ZEB_STS_INVALIDFACILITY;
        else if (ctx->prt_hits == 0)
            sts = ZEB_STS_NOSUCHPRTN;
        else
            sts = ZEB_STS_TXNOTFOUND;
    }
    // The requester is answered from the copies taken at the start, because the request itself is
    // long gone by the time a stepped scan ends.
    crm_settx_requester_t rq{ctx->chan, ctx->ipchdl};
    crm_set_tran_complete(&rq, ctx->count, sts);
    (void)ERR_LOG(ZEB_STS_SETTRANEND, (int)sts, (int)ctx->count, ctx->prt, ctx->fac);
    if (ctx->timer_id != 0)
        (void)tim_cancel_timer_id(ctx->timer_id);
    // The scan held the journal open since the request: its count goes
    // back now, or the journal would never close again.
    crm_jnl_close(nullptr);
    // Cleared before the memory goes, so that a new request is no longer refused as busy and a
    // late timer cannot match the freed context. Callers must not touch ctx after this function.
    crm__settx_running = nullptr;
    RDM_FREE(crm__sbs, ctx->data);
    RDM_FREE(crm__sbs, ctx);
}

// One change of a transaction record found by the scan; its status.
zeb_status_t crm__offline_change(crm_settx_ctx *ctx, const jnl_je_id_t *entry, const crm_tx_dx_t *txdx)
{
    // These are the scenarios that end in done (from commit, pri_done and exception). A done
    // transaction needs no record, so its records are deleted; the other scenarios write a record
    // of the new state's class, tied to the partition record found earlier.
    if (ctx->scenario == 4 || ctx->scenario == 6 || ctx->scenario == 8) {
        jnl_je_id_t e = *entry;
        (void)crm_jnl_delete(&e, CRM_JRC_ALL_TX, nullptr);
    } else {
        // A copy goes to the writer because it takes a changeable entry id, while the caller's
        // stays as the scan read it.
        jnl_je_id_t e = *entry;
        zeb_status_t sts = crm_jnl_write(ctx->fac, &e, txdx, crm__state_class[ctx->new_state], &ctx->pjr_entry,
                                         nullptr, nullptr);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    crm_jnl_start_flush_node(nullptr);
    // Counted only after the write succeeded; this number goes to the requester and also keeps
    // crm__offline_end from reporting "not found".
    ctx->count++;
    crm__log_changed(txdx, ctx->cur_state, ctx->new_state);
    return ZEB_STS_OK;
}

// Handles records up to the end of one step; false when the change ended.
bool crm__offline_step(crm_settx_ctx *ctx)
{
    // The loop goes round again for records that cost no step of their own: the wanted facility's
    // partition records and, for one named transaction, whatever does not match. A break ends the
    // step and leads to the timer below.
    for (;;) {
        jnl_je_id_t entry{0, 0};
        uint16_t recnr = 0;
        uint32_t cls = 0, dlen = 0;
        crm_tx_dx_t txdx{};
        crm_jnl_record_hdr_t hdr{};
        // The mask decides which records come back. It starts with partition records only and
        // switches to the current state's class once the partition is found; read_ctx carries the
        // position from one step to the next.
        zeb_status_t sts = crm_jnl_read_next(&ctx->read_ctx, &entry, &recnr, ctx->fac, ctx->mask, &cls, &txdx,
                                             nullptr, &hdr, ctx->data, &dlen);
        if (!zeb_sts_ok(sts)) {
            // "Record not found" is the normal end of the journal, so it counts as success and
            // crm__offline_end works out the final status from the counters.
            crm__offline_end(ctx, zeb_sts_same(sts, JNL_STS_RNF) ? ZEB_STS_OK : sts);
            return false;
        }
        if (cls == CRM_JRC_PARTITION) {
            char fac[sizeof hdr.fac_name + 1];
            // The name in the record header need not be terminated, hence the extra byte.
            std::memcpy(fac, hdr.fac_name, sizeof hdr.fac_name);
            fac[sizeof hdr.fac_name] = '\0';
            if (strcasecmp(fac, ctx->fac) != 0) {
                // A search for one named transaction runs through in a single call, so it reads
                // on; a scan for many gives control back after a record of another facility.
                if (ctx->one_tx)
                    continue;
                break;
            }
            ctx->fac_hits++;
            // A shorter record has no complete name field and is passed over, though it has
            // already counted as a hit for the facility.
            if (dlen >= crm__pjr_name_off + crm__pjr_name_size) {
                char name[crm__pjr_name_size + 1];
                std::memcpy(name, ctx->data + crm__pjr_name_off, crm__pjr_name_size);
                name[crm__pjr_name_size] = '\0';
                if (strcasecmp(name, ctx->prt) == 0) {
                    ctx->prt_hits++;
                    // The entry of the partition record is remembered because transaction records
                    // point to it; that link, not a name, later tells whether a transaction
                    // belongs to the partition.
                    ctx->pjr_entry = entry;
                    // From here the scan reads records of the current state only. For
                    // COMMIT->DONE, for instance, the mask goes from CRM_JRC_PARTITION to
                    // CRM_JRC_COMMIT, and partition records no longer come up.
                    ctx->mask = crm__state_class[ctx->cur_state];
                }
            }
            continue;
        }
        char fac[sizeof hdr.fac_name + 1];
        std::memcpy(fac, hdr.fac_name, sizeof hdr.fac_name);
        fac[sizeof hdr.fac_name] = '\0';
        char tid[64];
        (void)crm_tid_text(txdx.tx_id, tid, sizeof tid);
        // A record counts if its facility, its partition entry and its id text all fit. In state
        // sending a transaction can have several records, so only the one numbered 1 is taken;
        // otherwise the same transaction would be handled once per record.
        bool considered = strcasecmp(fac, ctx->fac) == 0 && jnl_je_id_equal(&hdr.pjr_entry, &ctx->pjr_entry) &&
                          utl_str_match_wild(tid, ctx->tx_text) &&
                          (ctx->cur_state != zeb_tx_jnl_sending || recnr == 1);
        // A transaction named by the operator is not filtered further; crm__go_offline leaves the
        // user and time filters empty in that case too.
        if (considered && !ctx->one_tx) {
            char u[17];
            crm__fe_user(txdx.fe_user, u);
            int64_t start = crm__unix_secs(txdx.tx_start_time);
            if ((ctx->user[0] != '\0' && strcasecmp(u, ctx->user) != 0) ||
                (ctx->before != 0 && start >= (int64_t)ctx->before) ||
                (ctx->since != 0 && start < (int64_t)ctx->since))
                considered = false;
        }
        if (!considered) {
            if (ctx->one_tx)
                continue;
            break;
        }
        ctx->tx_entry = entry;
        const uint32_t cur_class = crm__state_class[ctx->cur_state];
        // A pri_done or exception record is taken as proof of the state. For other classes, such
        // as commit, a later record may have moved the transaction on, so its state is first
        // worked out from the journal. Scenarios 9 and 10, to and from deferred, are always
        // checked that way, even for one named transaction.
        bool at_once = (cur_class == CRM_JRC_PRI_DONE || cur_class == CRM_JRC_EXCEPTION || ctx->one_tx) &&
                       ctx->scenario != 9 && ctx->scenario != 10;
        bool change = at_once;
        if (!at_once) {
            uint32_t krid = 0, first = 0, nr_kr = 0, nr_tx = 0, csn = 0, krs = 0, forget = 0, dtx = 0;
            uint32_t state = crm_get_jnl_tx_state(nullptr, &entry, &krid, &first, &nr_kr, &nr_tx, &csn, &krs,
                                                  &forget, &dtx, nullptr);
            // If the transaction has left the state the operator named, it is passed over without
            // an error and is not counted.
            change = state == ctx->cur_state;
        }
        if (change) {
            sts = crm__offline_change(ctx, &entry, &txdx);
            if (!zeb_sts_ok(sts)) {
                // One failed change ends the whole scan; the changes made before it stay and are
                // reported in the count.
                crm__offline_end(ctx, sts);
                return false;
            }
        }
        break;
    }
    // One named transaction is finished with its first matching record, whether or not that was
    // changed, so no timer is set.
    if (ctx->one_tx) {
        crm__offline_end(ctx, ZEB_STS_OK);
        return false;
    }
    // The payload is the pointer itself, not the context: crm_set_tran_offline expects exactly the
    // size of a pointer and compares it with the change in progress. The next record is read when
    // this event arrives.
    crm_settx_ctx *p = ctx;
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_SCAN_JNL, &p, sizeof p, 0, &ctx->timer_id);
    return true;
}

// Step 7 of a request: the change goes offline.
void crm__go_offline(const crm_settx_request_t *r, uint32_t scenario, bool one_tx)
{
    // The open is paired with the close in crm__offline_end. If it fails there is no context yet,
    // so the request is answered here and nothing has to be closed.
    zeb_status_t sts = crm_jnl_open(nullptr);
    if (!zeb_sts_ok(sts)) {
        crm_set_tran_complete(&r->rq, 0, sts);
        (void)ERR_LOG(ZEB_STS_SETTRANEND, (int)sts, 0, r->prt, r->fac);
        return;
    }
    auto *ctx = static_cast<crm_settx_ctx *>(RDM_MALLOC(crm__sbs, sizeof(crm_settx_ctx)));
    // The zeroes matter: they are the start values of the hit counters, the count, the read
    // position and the timer id, and they mean "no filter" for user, since and before.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->data = static_cast<uint8_t *>(RDM_MALLOC(crm__sbs, CRM_JNL_MAX_DATA));
    std::snprintf(ctx->fac, sizeof ctx->fac, "%s", r->fac);
    std::snprintf(ctx->prt, sizeof ctx->prt, "%s", r->prt);
    // A binary id is turned into its text form, so the scan has just one way to compare, text
    // against pattern.
    if (r->has_tid)
        (void)crm_tid_text(r->tid, ctx->tx_text, sizeof ctx->tx_text);
    else
        std::snprintf(ctx->tx_text, sizeof ctx->tx_text, "%s", r->tx_text);
    if (!one_tx) {
        std::snprintf(ctx->user, sizeof ctx->user, "%s", r->user);
        ctx->since = r->since;
        ctx->before = r->before;
    }
    ctx->cur_state = r->cur_state;
    ctx->new_state = r->new_state;
    ctx->scenario = scenario;
    // Nothing can be matched before the partition's entry is known, so the scan begins with
    // partition records alone.
    ctx->mask = CRM_JRC_PARTITION;
    ctx->chan = r->rq.chan;
    ctx->ipchdl = r->rq.ipchdl;
    ctx->one_tx = one_tx;
    // Set before the first step, because that step may already end the change and free ctx; set
    // afterwards, the pointer would name freed memory and block later requests.
    crm__settx_running = ctx;
    (void)crm__offline_step(ctx);
}

/* ---- run time ---- */

// The first live block of one named transaction in the current state.
zeb_status_t crm__one_named(const crm_settx_request_t *r, uint32_t *count)
{
    // The transaction block is chosen by id alone. Facility, partition and state are checked
    // afterwards, so that each miss gets its own status.
    crm_be_tx_block *betb = nullptr;
    if (r->has_tid) {
        if (!crmbe_find_betb(r->tid, &betb))
            betb = nullptr;
    } else {
        uint32_t ctx = 0;
        char t[64];
        // With a pattern, the first block that matches wins and others are not looked at, even if
        // this one then fails a later check.
        while (auto *b = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx)))
            if (utl_str_match_wild(crm_tid_text(b->tb_txdx.tx_id, t, sizeof t), r->tx_text)) {
                betb = b;
                break;
            }
    }
    if (betb == nullptr)
        return ZEB_STS_TXNOTFOUND;
    if (!crm__any(r->fac) && (betb->fac_id == nullptr || std::strcmp(r->fac, betb->fac_id->fdb_f_name) != 0))
        return ZEB_STS_INVALIDFACILITY;
    uint32_t krid = 0;
    if (!crm__any(r->prt)) {
        // Key range id 0 means that the name was not found; in the searches below, 0 means that
        // any partition will do.
        krid = rsc_find_phr_krid(betb->fac_id, r->prt, nullptr);
        if (krid == 0)
            return ZEB_STS_NOSUCHPRTN;
    }
    crm_tx_kr_block *tkb = nullptr;
    uint32_t c = 0;
    // Blocks of normal processing come first; recovery blocks are searched only if none of these
    // is in the current state. At most one block is changed, so the count is 0 or 1.
    while (auto *k = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &c)))
        if (k->jnl_state == r->cur_state && (krid == 0 || (k->krb_ptr != nullptr && k->krb_ptr->kr_id == krid))) {
            tkb = k;
            break;
        }
    crm_tr_block *trb = nullptr;
    if (tkb == nullptr) {
        c = 0;
        while (auto *t = static_cast<crm_tr_block *>(rdm_find(betb, crm_dt_tr_block, &c)))
            if (t->rvy_jnl_state == r->cur_state && (krid == 0 || t->krid == krid)) {
                trb = t;
                break;
            }
    }
    if (tkb == nullptr && trb == nullptr)
        return ZEB_STS_INVSTATCHANGE;
    zeb_status_t sts = crm__set_new_state(r->new_state, betb->fac_id, tkb, trb, r->cur_state);
    if (zeb_sts_ok(sts))
        *count = 1;
    return sts;
}

void crm__settx_log(const crm_settx_request_t *r, const char *operator_name)
{
    char tx[crm__tid_text_max + 1];
    if (r->has_tid)
        (void)crm_tid_text(r->tid, tx, sizeof tx);
    else
        std::snprintf(tx, sizeof tx, "%s", r->tx_text);
    char since[64], before[64];
    (void)ERR_LOG(ZEB_STS_SETTRAN, crm__any(r->fac) ? "<none>" : r->fac, crm__any(r->prt) ? "<none>" : r->prt,
                  tx, crm_settx_state_name(r->cur_state), crm_settx_state_name(r->new_state),
                  crm__time_text(r->since, since, sizeof since), crm__time_text(r->before, before, sizeof before),
                  r->user[0] != '\0' ? r->user : "<none>", operator_name);
}

} // namespace

/* ---- table ---- */

uint32_t crm_settx_scenario(uint32_t cur_state, uint32_t new_state)
{
    // State numbers come straight from the request, so they are checked before they index the
    // table. An unknown state gives 0, the same answer as a forbidden change.
    if (cur_state >= CRM_SETTX_STATES || new_state >= CRM_SETTX_STATES)
        return 0;
    return crm__scenarios[cur_state][new_state];
}

const char *crm_settx_scenario_name(uint32_t scenario)
{
    return scenario < std::size(crm__scenario_names) ? crm__scenario_names[scenario] : crm__scenario_names[0];
}

const char *crm_settx_state_name(uint32_t state)
{
    return state < std::size(crm__state_names) ? crm__state_names[state] : "<none>";
}

// True from crm__go_offline until crm__offline_end, also between the timer steps.
bool crm_settx_in_progress(void)
{
    return crm__settx_running != nullptr;
}

/* ---- the request ---- */

zeb_status_t crm_settx_parse(const void *request, uint32_t len, crm_settx_request_t *r)
{
    std::memset(r, 0, sizeof *r);
    // Zero would read as the state sending, so a state the request does not give must be marked in
    // another way.
    r->cur_state = r->new_state = CRM_SETTX_NO_STATE;
    const auto *b = static_cast<const uint8_t *>(request);
    if (b == nullptr || len < crm__sreq_items)
        return ZEB_STS_INVSELITM;
    // The requester is read before anything can be refused for its content, so that
    // crm_set_transaction can address its refusal. Only a request shorter than 104 bytes leaves
    // these fields empty.
    r->rq.ipchdl = crm__rd32(b + crm__sreq_ipchdl);
    r->rq.chan = crm__rd32(b + crm__sreq_chan);
    const uint32_t nr_sel = crm__rd32(b + crm__sreq_nr_sel);
    const uint32_t nr_items = crm__rd32(b + crm__sreq_nr_items);
    // Counts and offsets come from another process: each is checked
    // against the request before anything is read through it.
    if (nr_items > (len - crm__sreq_items) / 8u || nr_sel > nr_items)
        return ZEB_STS_INVSELITM;
    bool has_text = false;
    for (uint32_t i = 0; i < nr_items; i++) {
        const uint8_t *e = b + crm__sreq_items + 8u * i;
        const uint32_t code = crm__rd32(e);
        const uint64_t at = (uint64_t)crm__sreq_items + crm__rd32(e + 4);
        zeb_status_t sts = ZEB_STS_OK;
        // Behind the selecting items only the new state and the confirmation are allowed.
        if (i >= nr_sel) {
            if (code == crm__item_state)
                sts = crm__item_u32(b, len, at, &r->new_state);
            else if (code != crm__item_confirm)
                sts = ZEB_STS_INVSTATCHANGE;
        } else {
            switch (code) {
            case crm__item_fac:
                sts = crm__item_text(b, len, at, crm__fac_max, ZEB_STS_FACNAMLONG, r->fac);
                break;
            case crm__item_prt:
                sts = crm__item_text(b, len, at, crm__prt_max, ZEB_STS_PARTNAMELONG, r->prt);
                break;
            case crm__item_before:
                sts = crm__item_u32(b, len, at, &r->before);
                break;
            case crm__item_since:
                sts = crm__item_u32(b, len, at, &r->since);
                break;
            case crm__item_state:
                sts = crm__item_u32(b, len, at, &r->cur_state);
                break;
            case crm__item_tid:
                // The binary id has a fixed size and no terminator, so its whole length must fit
                // into the request.
                if (at + sizeof r->tid > len) {
                    sts = ZEB_STS_INVSELITM;
                } else {
                    std::memcpy(r->tid, b + at, sizeof r->tid);
                    r->has_tid = true;
                }
                break;
            case crm__item_tid_text:
                sts = crm__item_text(b, len, at, crm__tid_text_max, ZEB_STS_INVSELITM, r->tx_text);
                has_text = true;
                break;
            case crm__item_user:
                sts = crm__item_text(b, len, at, crm__user_max, ZEB_STS_INVSELITM, r->user);
                break;
            default:
                sts = ZEB_STS_INVSTATCHANGE;
                break;
            }
        }
        if (!zeb_sts_ok(sts))
            return sts;
    }
    // An id may be given in binary or as text, but not both; with neither, "*" selects every
    // transaction, which crm_set_transaction treats as unnamed.
    if (r->has_tid && has_text)
        return ZEB_STS_INVOBJCT;
    if (!r->has_tid && !has_text)
        std::snprintf(r->tx_text, sizeof r->tx_text, "*");
    return ZEB_STS_OK;
}

void crm_set_tran_complete(const crm_settx_requester_t *rq, uint32_t count, zeb_status_t sts)
{
    zeb_status_t answer = ZEB_STS_SETTRANDONE;
    // Failures have the top bit set and so are negative as a signed number; they are passed on, as
    // is "busy". Any other status is answered as SETTRANDONE, and the count tells how much was
    // changed.
    if ((int32_t)sts < 0 || zeb_sts_same(sts, ZEB_STS_SETTRANBUSY))
        answer = sts;
    uint8_t buf[sizeof(api_acp2app_msg_t) + 12];
    api_acp2app_msg_t m;
    std::memset(&m, 0, sizeof m);
    // The low half is the channel and the high half its sequence number: 0x00050012 gives channel
    // 0x12 and sequence 5.
    m.chan = (uint16_t)(rq->chan & 0xFFFFu);
    m.chan_seq = (uint16_t)(rq->chan >> 16);
    m.msgtype = API_MT_CLOSED;
    m.msglen = 12;
    // Three words of 4 bytes make up the message length of 12: the status, a zero and the count.
    const uint32_t words[3] = {(uint32_t)answer, 0, count};
    std::memcpy(buf, &m, sizeof m);
    std::memcpy(buf + sizeof m, words, sizeof words);
    const api_piece_t pieces[2] = {{buf, (uint32_t)sizeof buf}, {nullptr, 0}};
    api_send_acp_msg_to_app(nullptr, api_client, rq->ipchdl, rq->chan, pieces);
}

zeb_status_t crm__set_new_state(uint32_t new_state, ncf_fdb_t *p_fdb, crm_tx_kr_block *tkb, crm_tr_block *trb,
                                uint32_t cur_state)
{
    // The caller passes a TKB or a TRB; if both are given, the TKB decides which transaction is
    // meant.
    crm_be_tx_block *betb = tkb != nullptr ? tkb->betb_ptr : trb != nullptr ? trb->betb_ptr : nullptr;
    if (betb == nullptr)
        return ZEB_STS_INVSTATCHANGE;
    const uint32_t scenario = crm_settx_scenario(cur_state, new_state);
    const crm_tx_dx_t txdx = betb->tb_txdx; // the block may go below
    char t[64];
    ZEB_TRACE(crm__sbs, "SET TRAN %s TX %s", crm_settx_scenario_name(scenario),
              crm_tid_text(txdx.tx_id, t, sizeof t));
    // The log shows the state really taken, which for scenarios 4 and 8 may be sec_done or
    // pri_done where the operator asked for done.
    uint32_t logged_new = new_state;
    // The state a done transaction takes: what its key range's role asks.
    auto done_state = [&](uint32_t kr_state) -> uint32_t {
        if (kr_state == crm_krs_active)
            return zeb_tx_jnl_done;
        if (kr_state == crm_krs_sec_act || kr_state == crm_krs_shd_rec)
            return zeb_tx_jnl_sec_done;
        return zeb_tx_jnl_pri_done;
    };
    switch (scenario) {
    case 1:
        crmbe_abort_tx(betb, ZEB_STS_SETABOTX, 0);
        break;
    case 2: {
        // Forcing a commit is allowed only when no router is connected for the facility. The
        // refusal comes before the block is touched, so the transaction stays voted.
        uint32_t routers = 0;
        (void)ncf_get_address_list_size(p_fdb, NCF_KIND_CONNECTED, NCF_SEL_BE_ROUTERS, &routers);
        if (routers != 0) {
            char text[256];
            std::snprintf(text, sizeof text, "cannot process, %u routers still available %s:%u %s",
                          (unsigned)routers, __FILE__, (unsigned)__LINE__, __func__);
            (void)ERR_LOG(ZEB_STS_FATAL(KNL_STS_SYSTEM), text);
            return ZEB_STS_SETTRANROUTER;
        }
        crmbe_commit_tx(&betb);
        break;
    }
    case 3: {
        uint32_t routers = 0;
        (void)ncf_get_address_list_size(p_fdb, NCF_KIND_CONNECTED, NCF_SEL_BE_ROUTERS, &routers);
        // With routers connected and one known for this transaction, the abort is not made here
        // but asked for by message, provided that router's version is high enough. In all other
        // cases the back end aborts the transaction itself.
        if (routers != 0 && betb->tr_ndbptr != nullptr) {
            if (betb->tr_ndbptr->ndb_vers < crm__vers_settx_abort)
                return ZEB_STS_BADTRVERSION;
            crmbe_send_settx_abort(tkb, trb);
        } else {
            crmbe_abort_tx(betb, ZEB_STS_SETABOTX, 0);
        }
        break;
    }
    case 4:
    case 8:
        if (trb != nullptr) {
            logged_new = done_state(trb->kr_state);
            zeb_status_t sts = crmbe_set_trb_state(trb, logged_new);
            if (!zeb_sts_ok(sts))
                return sts;
            // Marks the transaction as ready to be forgotten. The call that follows may free the
            // block, so betb must not be used after it; the log line works from the copy.
            betb->forget_in_prg = 1;
            crmbe_forget_tx_if_done(&betb);
        } else {
            logged_new = done_state(tkb->kr_state);
            // Only EXCEPTION->DONE writes the state into the block here; for COMMIT->DONE the
            // block's journal state is left alone and just the server state below becomes done.
            if (scenario == 8)
                tkb->jnl_state = logged_new;
            tkb->sr_state = crm_tks_done;
            // A recovered transaction's block of the same journal entry
            // takes the state too: left in commit, it held the transaction
            // in memory until the next start.  Only recovery knows such a
            // transaction, so it goes as its recovery block would.
            if (crm_tr_block *rtrb = crmbe_find_trb(betb, nullptr, &tkb->jnl_entry)) {
                zeb_status_t sts = crmbe_set_trb_state(rtrb, logged_new);
                if (!zeb_sts_ok(sts))
                    return sts;
                betb->forget_in_prg = 1;
            }
            // The router's forget may have come already: nothing would
            // look at the transaction again.
            if (betb->forget_in_prg)
                crmbe_forget_tx_if_done(&betb);
        }
        break;
    case 5:
        if (tkb != nullptr) {
            crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_exception, nullptr);
            tkb->sr_state = crm_tks_exception;
        } else {
            // Without a TKB the recovery block takes the exception; if that fails, the function
            // leaves before the change is logged.
            zeb_status_t sts = crmbe_set_trb_state(trb, zeb_tx_jnl_exception);
            if (!zeb_sts_ok(sts))
                return sts;
        }
        crm_jnl_start_flush_node(nullptr);
        break;
    case 6: {
        if (trb == nullptr)
            return ZEB_STS_INVSTATCHANGE;
        zeb_status_t sts = crmbe_set_trb_state(trb, zeb_tx_jnl_done);
        if (!zeb_sts_ok(sts))
            return sts;
        betb->forget_in_prg = 1;
        crmbe_forget_tx_if_done(&betb);
        break;
    }
    case 7:
        if (tkb != nullptr) {
            crm_fr_block *frb = crmbe_find_frb(nullptr, p_fdb);
            // The restarted transaction is handed out as a recovery if the facility has a recovery
            // block and a TRB exists for the same journal entry; otherwise it is a replay.
            bool recovered = frb != nullptr && crmbe_find_trb(betb, nullptr, &tkb->jnl_entry) != nullptr;
            tkb->invocation = recovered ? crm_recovery : crm_replay;
            // The count of killed servers starts again; a count left from the earlier tries would
            // weigh on the new attempt. The block then waits for a server with its journal state
            // back at commit.
            tkb->nr_servers_killed = 0;
            tkb->srv_died_cmt = 1;
            tkb->enqs_to_sr = 0;
            crmbe_set_tkb_jnl_state(tkb, zeb_tx_jnl_commit, nullptr);
            tkb->sr_state = crm_tks_wait;
        } else {
            trb->nr_servers_killed = 0;
            zeb_status_t sts = crmbe_set_trb_state(trb, zeb_tx_jnl_commit);
            if (!zeb_sts_ok(sts))
                return sts;
        }
        crm_jnl_start_flush_node(nullptr);
        break;
    default:
        // 9 and 10 are made offline only; 0 never gets here.
        return ZEB_STS_INVSTATCHANGE;
    }
    crm__log_changed(&txdx, cur_state, logged_new);
    return ZEB_STS_OK;
}

zeb_status_t crm__set_tran_runtime(const char *prt_name, ncf_fdb_t *p_fdb, uint32_t cur_state, uint32_t new_state,
                                   uint32_t since, uint32_t before, const char *user, uint32_t *count)
{
    *count = 0;
    // The partition must be known by name first; its id then selects the blocks in both branches
    // below.
    uint32_t krid = rsc_find_phr_krid(p_fdb, prt_name, nullptr);
    if (krid == 0)
        return ZEB_STS_NOSUCHPRTN;
    crm_kr_block *krb = nullptr;
    // With a live key range its queue of TKBs is searched; without one, only the facility's
    // recovery blocks can hold the transaction.
    if (crmbe_find_krb(krid, p_fdb, &krb) && krb != nullptr) {
        // The next TKB is taken before the change: an abort or commit may
        // take the current one off the queue.
        crm_qlink_t *l = crm_q_first(&krb->tkb_q);
        while (l != nullptr) {
            crm_qlink_t *next = crm_q_next(&krb->tkb_q, l);
            crm_tx_kr_block *tkb = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
            if (tkb->jnl_state == cur_state && tkb->betb_ptr != nullptr &&
                crm__passes(&tkb->betb_ptr->tb_txdx, user, since, before)) {
                zeb_status_t sts = crm__set_new_state(new_state, p_fdb, tkb, nullptr, cur_state);
                // The first refusal stops the run. What was changed before it stays changed, and
                // *count already includes it.
                if (!zeb_sts_ok(sts))
                    return sts;
                (*count)++;
            }
            l = next;
        }
    } else {
        // Recovery blocks are not searched for these two states, so the answer is success with a
        // count of 0, not "not found".
        if (cur_state == zeb_tx_jnl_sending || cur_state == zeb_tx_jnl_pri_done)
            return ZEB_STS_OK;
        crm_fr_block *frb = crmbe_find_frb(nullptr, p_fdb);
        if (frb != nullptr) {
            uint32_t ctx = 0;
            crm_tr_block *trb = static_cast<crm_tr_block *>(rdm_find(frb, crm_dt_tr_block, &ctx));
            while (trb != nullptr) {
                // The next block is fetched before the change, which may free the current one
                // together with its transaction.
                crm_tr_block *next = static_cast<crm_tr_block *>(rdm_find(frb, crm_dt_tr_block, &ctx));
                if (trb->krid == krid && trb->rvy_jnl_state == cur_state && trb->betb_ptr != nullptr &&
                    crm__passes(&trb->betb_ptr->tb_txdx, user, since, before)) {
                    zeb_status_t sts = crm__set_new_state(new_state, p_fdb, nullptr, trb, cur_state);
                    if (!zeb_sts_ok(sts))
                        return sts;
                    (*count)++;
                }
                trb = next;
            }
        }
        crm_jnl_start_flush_node(nullptr);
    }
    return *count == 0 ? ZEB_STS_TXNOTFOUND : ZEB_STS_OK;
}

void crm_set_transaction(const void *request, uint32_t len, const char *operator_name)
{
    crm_settx_request_t r;
    // The status is kept but not acted on yet: a request too short to name its requester is
    // dropped, and a running change is reported as busy before any fault in the request.
    zeb_status_t sts = crm_settx_parse(request, len, &r);
    if (request == nullptr || len < crm__sreq_items)
        return; // nobody to answer
    if (crm__settx_running != nullptr) {
        crm_set_tran_complete(&r.rq, 0, ZEB_STS_SETTRANBUSY);
        return;
    }
    if (!zeb_sts_ok(sts)) {
        crm_set_tran_complete(&r.rq, 0, sts);
        return;
    }
    crm__settx_log(&r, operator_name != nullptr ? operator_name : "");
    const uint32_t scenario = crm_settx_scenario(r.cur_state, r.new_state);
    // Covers a forbidden pair of states as well as a missing or unknown one, before any block or
    // journal is looked at.
    if (scenario == 0) {
        crm_set_tran_complete(&r.rq, 0, ZEB_STS_INVSTATCHANGE);
        return;
    }
    // PRI_DONE->DONE and the two changes to and from deferred are made in the journal even when
    // the facility is known here.
    const bool offline_only = scenario == 6 || scenario == 9 || scenario == 10;
    const bool named = r.has_tid || std::strcmp(r.tx_text, "*") != 0;
    // A named transaction is looked up directly in memory, so facility and partition may be left
    // out. This must come before the checks below, which demand them.
    if (named && !offline_only) {
        uint32_t count = 0;
        sts = crm__one_named(&r, &count);
        crm_set_tran_complete(&r.rq, count, sts);
        return;
    }
    if (crm__any(r.fac)) {
        crm_set_tran_complete(&r.rq, 0, ZEB_STS_FATAL(ZEB_STS_INVFACNAM));
        return;
    }
    ncf_fdb_t *p_fdb = nullptr;
    const bool known = zeb_sts_ok(ncf_get_fac_id(r.fac, &p_fdb)) && p_fdb != nullptr;
    uint32_t attr = 0;
    if (known)
        (void)ncf_get_node_info(p_fdb, nullptr, nullptr, &attr, nullptr);
    // A front end with FTM channels counts as well: it needs neither a partition name nor the
    // back-end role in the checks that follow.
    const bool ftm = known && (attr & ncf_fdb_at_is_fe) != 0 && rsc_fac_has_ftm_channels(p_fdb);
    if (crm__any(r.prt) && !ftm) {
        crm_set_tran_complete(&r.rq, 0, ZEB_STS_PRTNAMNOTFND);
        return;
    }
    // The role can be checked only for a facility this node knows. An unknown one is let through,
    // because its records may still be in the journal.
    if (known && (attr & ncf_fdb_at_is_be) == 0 && !ftm) {
        crm_set_tran_complete(&r.rq, 0, ZEB_STS_FATAL(ZEB_STS_NODNOTBAC));
        return;
    }
    if (known && !offline_only) {
        uint32_t count = 0;
        sts = crm__set_tran_runtime(r.prt, p_fdb, r.cur_state, r.new_state, r.since, r.before, r.user, &count);
        crm_set_tran_complete(&r.rq, count, sts);
        (void)ERR_LOG(ZEB_STS_SETTRANEND, (int)sts, (int)count, r.prt, r.fac);
        return;
    }
    // Reached for an offline-only change or a facility not known here. The last argument is true
    // only for a named transaction, which is then searched for in one go without timer steps.
    crm__go_offline(&r, scenario, named && offline_only);
}

void crm_set_tran_offline(uint32_t, uint32_t, void *data, uint32_t len)
{
    crm_settx_ctx *ctx = nullptr;
    if (data == nullptr || len != sizeof ctx)
        return;
    std::memcpy(&ctx, data, sizeof ctx);
    // Only the change in progress is stepped: a stale timer of one that
    // ended finds no context.
    if (ctx == nullptr || ctx != crm__settx_running)
        return;
    // This timer has fired, so its id is forgotten; otherwise crm__offline_end would cancel an id
    // that is no longer pending.
    ctx->timer_id = 0;
    (void)crm__offline_step(ctx);
}
