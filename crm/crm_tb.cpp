// The engine's transaction tables: one hash index per role (front end,
// router, back end) keyed by the 28-byte transaction id, the back end's
// table of done transactions with its queue in insertion order, the kept
// messages of the replay queues under one byte budget for the process, the
// transaction-id allocator with its incarnation, and a few small services
// every role shares (child counts, facility names, the operator report of
// a transaction, the id as text).
//
// Everything runs in the ACP's event loop; nothing here takes a lock.
#include "crm/crm_int.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_lock.h"
#include "knl/knl_proc.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Bytes the kept messages of all replay queues may hold before an adding
// transaction gives up its own older ones.
constexpr uint64_t crm__rqe_budget = 10000000u;
constexpr uint32_t crm__tb_buckets = 1024u;
constexpr uint32_t crm__txid_block = 8192u;

// ---- dictionary descriptors of the blocks ----

// The kept vote request is spelled out field by field (the same layout as
// crm_vreq_msg_template_t), so that these blocks lay out and print
// whatever else is registered.
#define CRM__TXDX_D(p) "%O(crm_zeb_tid_t)" p "tx_id%O(tim_timblk_t)" p "tx_start_time%16C" p "fe_user"
// The blocks' own identification is the embedded record crm_tx_dx_t, so
// that its parts are reached as tb_txdx.tx_id and so on: the information
// classes ftx, rtx and btx key their rows by tb_txdx.tx_id.
#define CRM__TB_TXDX_D "%O(crm_tx_dx_t)tb_txdx"
#define CRM__VREQ_D                                                                                                \
    "%UBvreq_code%UBvreq_invocation%2UBvreq_pad1" CRM__TXDX_D("vreq_") "%ULvreq_rsnsts%O(zeb_status_t)vreq_status" \
    "%UBvreq_uncertain%3UBvreq_pad2%ULvreq_nr_tx_enqs%SLvreq_xid_formatid%SLvreq_xid_gtrid_len"                     \
    "%SLvreq_xid_bqual_len%128UBvreq_xid_data"
static_assert(sizeof(crm_vreq_msg_template_t) == 212 && offsetof(crm_vreq_msg_template_t, msg.data.xid_formatid) == 72 &&
                  offsetof(crm_vreq_msg_template_t, xid_data) == 84,
              "the vote request as the descriptor spells it");

const char *const crm__betb_p[] = {
    "%O(ncf_ndb_t)*tr_ndbptr%O(ncf_fdb_t)*fac_id%O(rdm_optr_t)xid_data_ptr" CRM__TB_TXDX_D
    "%E(receiving,vote,commit,abort)state%ULrsnsts%O(zeb_status_t)status"
    "%ULnr_tx_enqs%ULreplay_to_id%Bcrp_in_prg%Bforget_in_prg" CRM__VREQ_D
    "%SQcreated_timestamp%ULtx_age_string%ULtx_age_secs%ULvreq_asked_secs%Bvreq_unanswered"
    "%ULlast_tr_msg_secs",
    ""};
const char *const crm__fetb_p[] = {
    CRM__TB_TXDX_D "%O(ncf_fdb_t)*fac_id%ULipchdl%ULrq_tx_seq_nr%ULch_id%16Cfe_user"
    "%O(tim_timblk_t)tx_start_time%O(rdm_optr_t)ftm_betb_ptr%O(ncf_ndb_t)*tr_ndbptr%ULstate%ULtimeout"
    "%SLftm_xid_formatID%ULftm_xid_gtrid_length%ULftm_xid_bqual_length%128UBftm_xid_data"
    "%ULtx_to_id%ULenqs_from_rq%ULenqs_to_tr%Buncertain%ULreplay_count%O(rdm_optr_t)last_replay_tr"
    "%ULrsnsts%ULreplys_rcvd%ULreplys_dupl%ULusrhdl%ULtx_age_string%ULtx_age_secs",
    ""};
const char *const crm__trtb_p[] = {
    CRM__TB_TXDX_D "%O(ncf_fdb_t)*fac_id%ULstate%O(ncf_ndb_t)*fe_ndbptr%O(rdm_optr_t)xid_data_ptr"
    "%ULrsnsts%O(zeb_status_t)status%Buncertain%ULnr_tx_enqs%ULforget_wait_secs%Bcrp_in_prg%Breplay_reqd"
    "%ULreplay_reqd_count%ULreplay_recv_count%Bdeferred_replay_reqd%ULnodstfnds_ignored%ULnr_votes_rcvd"
    "%ULfe_notified%O(zeb_status_t)gettxdst_sts%ULreply_count%ULtimeout_id%Bdelete_trtb%ULtimeout" CRM__VREQ_D
    "%ULtx_age_string%ULtx_age_secs",
    ""};
const char *const crm__ble_p[] = {
    "%O(ncf_ndb_t)*be_ndbptr%ULbe_state%ULkr_id%ULfirst_enq_nr%ULnr_enqs%ULkr_state%ULcommit_seq_nr"
    "%Bbe_requested_replay%Bbe_partstate_change",
    ""};
const char *const crm__rqe_p[] = {
    "%O(rdm_optr_t)msg_ptr%ULmsglen%ULlast_reply_nr%Bnodstfnd_evented%ULrcvd_reply_crc%ULprocessed_reply_crc", ""};
const char *const crm__done_p[] = {
    "%ULforget_wait_secs%O(crm_zeb_tid_t)tx_id%O(rdm_optr_t)done_link_next%O(rdm_optr_t)done_link_prev", ""};

struct crm__def_t {
    const char *name;
    int32_t dtype;
    uint32_t size, alignment;
    const char *const *pieces;
};

// ---- small helpers ----

bool crm__indexes_made;

void crm__make_indexes(void)
{
    if (crm__indexes_made)
        return;
    crm__indexes_made = true;
    constexpr uint32_t key = offsetof(crm_tx_dx_t, tx_id);
    crm_g.betb_index = rdm_index_create_Ex(offsetof(crm_be_tx_block, tb_txdx) + key, 28, crm__tb_buckets);
    crm_g.fetb_index = rdm_index_create_Ex(offsetof(crm_fe_tx_block, tb_txdx) + key, 28, crm__tb_buckets);
    // Every client message finds its transaction by (IPC handle, sequence
    // number): an index, not a walk of every FETB of the node.
    static_assert(offsetof(crm_fe_tx_block, rq_tx_seq_nr) == offsetof(crm_fe_tx_block, ipchdl) + 4);
    crm_g.fetb_seq_index = rdm_index_create_Ex(offsetof(crm_fe_tx_block, ipchdl), 8, crm__tb_buckets);
    crm_g.trtb_index = rdm_index_create_Ex(offsetof(crm_tr_tx_block, tb_txdx) + key, 28, crm__tb_buckets);
    if (crm_g.done_table_size == 0)
        crm_g.done_table_size = CRM_BE_DONE_Q_TBL_SIZE_DEFAULT;
    crm_g.done_index = rdm_index_create_Ex(offsetof(crm_be_tx_done_block_t, tx_id), 28, crm_g.done_table_size);
    crm_q_init(&crm_g.done_q);
}

env_node_counters_t *crm__cn(void)
{
    return env_get_node_counters();
}

const char *crm__state_names[] = {"receiving", "vote", "commit", "abort"};

const char *crm__bts_name(uint32_t s)
{
    return s < 4 ? crm__state_names[s] : "?";
}

// One line of a block dump, to the trace.
void crm__trace_line(const char *text, void *)
{
    ZEB_TRACE(crm__sbs, "  %s", text);
}

} // namespace

void crm_tb_define_types(void)
{
    // crm_tx_dx_t, which the blocks embed, is one of the message types.
    crm_msg_define_types();
    static const crm__def_t defs[] = {
        {"crm_be_tx_block", crm_dt_be_tx_block, sizeof(crm_be_tx_block), alignof(crm_be_tx_block), crm__betb_p},
        {"crm_fe_tx_block", crm_dt_fe_tx_block, sizeof(crm_fe_tx_block), alignof(crm_fe_tx_block), crm__fetb_p},
        {"crm_tr_tx_block", crm_dt_tr_tx_block, sizeof(crm_tr_tx_block), alignof(crm_tr_tx_block), crm__trtb_p},
        {"crm_be_list_entry", crm_dt_be_list_entry, sizeof(crm_be_list_entry), alignof(crm_be_list_entry),
         crm__ble_p},
        {"crm_replay_q_entry", crm_dt_replay_q_entry, sizeof(crm_replay_q_entry), alignof(crm_replay_q_entry),
         crm__rqe_p},
        {"crm_be_tx_done_block_t", crm_dt_be_tx_done_block, sizeof(crm_be_tx_done_block_t),
         alignof(crm_be_tx_done_block_t), crm__done_p},
    };
    for (const crm__def_t &d : defs)
        ddc_define_ds(d.name, d.dtype, d.size, d.alignment, 0, nullptr, "", d.pieces);
}

void crm_tb_init(void)
{
    static bool defined;
    if (!defined) {
        // Tests of one module run without the first call: the types must be
        // known before the first record is made.
        defined = true;
        if (ddc_dtype_size(crm_dt_be_tx_block) == 0)
            crm_tb_define_types();
    }
    crm__make_indexes();
}

/* ---- back end ---- */

crm_be_tx_block *crmbe_create_betb(ncf_fdb_t *p_fdb, const crm_tx_dx_t *txdx)
{
    crm_tb_init();
    auto *b = static_cast<crm_be_tx_block *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_be_tx_block));
    std::memset(b, 0, sizeof *b);
    b->tb_txdx = *txdx;
    b->fac_id = p_fdb;
    b->tr_ndbptr = nullptr;
    b->xid_data_ptr = nullptr;
    b->state = crm_bts_receiving;
    b->vreq.msg.data.xid_formatid = -1;
    b->vreq.msg.data.xid_gtrid_len = 0;
    b->vreq.msg.data.xid_bqual_len = 0;
    b->created_timestamp = tim_get_cached_time();
    b->tx_age_string = b->tx_age_secs = tim_get_uptime();
    b->last_tr_msg_secs = b->tx_age_secs;
    rdm_index_insert(crm_g.betb_index, b);
    return b;
}

int crmbe_find_or_create_betb(ncf_fdb_t *p_fdb, crm_be_tx_block **betb, const crm_tx_dx_t *txdx)
{
    if (crmbe_find_betb(txdx->tx_id, betb))
        return 0;
    *betb = crmbe_create_betb(p_fdb, txdx);
    env_node_counter_add(&crm__cn()->be_txns_processed, 1);
    return 1;
}

bool crmbe_find_betb(const uint32_t tid[7], crm_be_tx_block **betb)
{
    crm_tb_init();
    uint32_t cur = 0;
    *betb = static_cast<crm_be_tx_block *>(rdm_index_find(crm_g.betb_index, tid, &cur));
    return *betb != nullptr;
}

void crmbe_delete_betb(crm_be_tx_block *betb)
{
    uint32_t ctx = 0;
    while (auto *tkb = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx)))
        crmbe_delete_tkb(tkb);
    // Recovery's TRBs go first: each leaves its flush queue and its copy.
    while (auto *trb = static_cast<crm_tr_block *>(rdm_first(betb, crm_dt_tr_block)))
        crmbe_delete_trb(trb, false);
    if (betb->replay_to_id != 0) {
        (void)tim_cancel_timer_id(betb->replay_to_id);
        betb->replay_to_id = 0;
    }
    rdm_index_remove(crm_g.betb_index, betb);
    RDM_DELETE(crm__sbs, betb);
}

// Moves the BETB to its new state.  Nothing steps back: receiving after a
// vote, or anything but abort after a commit, leaves the state alone.  A
// committed transaction told to abort, or an aborted one told anything but
// abort, is what a late or crossed message of a router brings: the BETB is
// dumped to the trace, the case counted, and the state kept.
void crmbe_set_betb_state(crm_be_tx_block *betb, uint32_t new_state)
{
    uint32_t cur = betb->state;
    bool refused = (cur == crm_bts_commit && new_state == crm_bts_abort) ||
                   (cur == crm_bts_abort && new_state != crm_bts_abort) || new_state > crm_bts_abort;
    if (refused) {
        crmbe_dump_betb(betb);
        char tid[64];
        crm_anomaly("BETB %s: state %s to %s refused", crm_tid_text(betb->tb_txdx.tx_id, tid, sizeof tid),
                    crm__bts_name(cur), crm__bts_name(new_state));
        return;
    }
    if (cur == crm_bts_commit || (cur == crm_bts_vote && new_state == crm_bts_receiving))
        return;
    betb->state = new_state;
}

void crmbe_dump_betb(crm_be_tx_block *betb)
{
    ZEB_TRACE(crm__sbs, "BETB at %p", (void *)betb);
    (void)ddc_print_record(crm_dt_be_tx_block, betb, "*", crm__trace_line, nullptr);
    uint32_t ctx = 0;
    while (auto *tkb = rdm_find(betb, crm_dt_tx_kr_block, &ctx)) {
        ZEB_TRACE(crm__sbs, "TKB at %p", tkb);
        (void)ddc_print_record(crm_dt_tx_kr_block, tkb, "*", crm__trace_line, nullptr);
    }
    ctx = 0;
    while (auto *trb = rdm_find(betb, crm_dt_tr_block, &ctx)) {
        ZEB_TRACE(crm__sbs, "TRB at %p", trb);
        (void)ddc_print_record(crm_dt_tr_block, trb, "*", crm__trace_line, nullptr);
    }
}

void crmbe_rebase_betb_timestamps(uint32_t, uint32_t, void *data, uint32_t len)
{
    int32_t shift = 0;
    if (data == nullptr || len < sizeof shift)
        return;
    std::memcpy(&shift, data, sizeof shift);
    uint32_t ctx = 0;
    while (auto *b = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx)))
        b->created_timestamp += shift;
}

/* ---- front end ---- */

crm_fe_tx_block *crmfe_create_fetb(ncf_fdb_t *p_fdb, uint32_t ipchdl, uint32_t chan, uint32_t rq_tx_seq_nr,
                                   const char fe_user[16], const tim_timblk_t *start, const uint32_t tid[7])
{
    crm_tb_init();
    auto *f = static_cast<crm_fe_tx_block *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_fe_tx_block));
    std::memset(f, 0, sizeof *f);
    std::memcpy(f->tb_txdx.tx_id, tid, sizeof f->tb_txdx.tx_id);
    f->fac_id = p_fdb;
    f->ipchdl = ipchdl;
    f->ch_id = chan;
    f->rq_tx_seq_nr = rq_tx_seq_nr;
    std::memcpy(f->fe_user, fe_user, sizeof f->fe_user);
    f->tx_start_time = *start;
    f->state = crm_fts_sending_enqs;
    f->timeout = 0xFFFFFFFFu;
    f->ftm_xid.formatID = -1;
    f->tx_age_string = f->tx_age_secs = tim_get_uptime();
    rdm_index_insert(crm_g.fetb_index, f);
    rdm_index_insert(crm_g.fetb_seq_index, f);
    return f;
}

bool crmfe_find_fetb(const uint32_t tid[7], crm_fe_tx_block **fetb)
{
    crm_tb_init();
    uint32_t cur = 0;
    *fetb = static_cast<crm_fe_tx_block *>(rdm_index_find(crm_g.fetb_index, tid, &cur));
    return *fetb != nullptr;
}

int crmfe_find_fetb_by_seq(uint32_t ipchdl, uint32_t rq_tx_seq_nr, crm_fe_tx_block **fetb)
{
    crm_tb_init();
    const uint32_t key[2] = {ipchdl, rq_tx_seq_nr};
    uint32_t cur = 0;
    *fetb = static_cast<crm_fe_tx_block *>(rdm_index_find(crm_g.fetb_seq_index, key, &cur));
    return *fetb != nullptr ? 1 : 0;
}

void crmfe_set_fetb_channel(crm_fe_tx_block *fetb, uint32_t ipchdl, uint32_t ch_id)
{
    if (fetb->ipchdl != ipchdl) {
        rdm_index_remove(crm_g.fetb_seq_index, fetb);
        fetb->ipchdl = ipchdl;
        rdm_index_insert(crm_g.fetb_seq_index, fetb);
    }
    fetb->ch_id = ch_id;
}

int crmfe_find_fetb_by_XID(const zeb_xid_t *xid, crm_fe_tx_block **fetb)
{
    uint32_t ctx = 0;
    while (auto *f = static_cast<crm_fe_tx_block *>(rdm_find(nullptr, crm_dt_fe_tx_block, &ctx))) {
        if (crmtb__CompareXid(&f->ftm_xid, xid) == 0) {
            *fetb = f;
            return 1;
        }
    }
    *fetb = nullptr;
    return 0;
}

// A null XID (formatID -1) equals nothing, not even another null XID.  The
// lengths come from applications and peers: lengths beyond the 128 data
// bytes make the XIDs different rather than read past the data.
int crmtb__CompareXid(const zeb_xid_t *a, const zeb_xid_t *b)
{
    if (a->formatID == -1 || b->formatID == -1)
        return 1;
    if (a->formatID != b->formatID || a->gtrid_length != b->gtrid_length || a->bqual_length != b->bqual_length)
        return 1;
    uint64_t n = (uint64_t)a->gtrid_length + a->bqual_length;
    if (n > sizeof a->data)
        return 1;
    return std::memcmp(a->data, b->data, (size_t)n) == 0 ? 0 : 1;
}

void crmfe_delete_fetb(crm_fe_tx_block *fetb)
{
    if (fetb->state == crm_fts_voting) {
        uint32_t &v = crm__cn()->fct_txs_voting;
        if (v != 0)
            env_node_counter_add(&v, (uint32_t)-1);
    }
    crm_rqe_delete_all(fetb);
    if (fetb->tx_to_id != 0) {
        (void)tim_cancel_timer_id(fetb->tx_to_id);
        fetb->tx_to_id = 0;
    }
    rdm_index_remove(crm_g.fetb_index, fetb);
    rdm_index_remove(crm_g.fetb_seq_index, fetb);
    RDM_DELETE(crm__sbs, fetb);
}

/* ---- router ---- */

int crmtr_create_trtb(ncf_fdb_t *p_fdb, crm_tr_tx_block **trtb, const crm_tx_dx_t *txdx)
{
    if (crmtr_find_trtb(txdx->tx_id, trtb))
        return 0;
    auto *t = static_cast<crm_tr_tx_block *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_tr_tx_block));
    std::memset(t, 0, sizeof *t);
    t->tb_txdx = *txdx;
    rdm_index_insert(crm_g.trtb_index, t);
    env_node_counter_add(&crm__cn()->tr_txns_processed, 1);
    t->fac_id = p_fdb;
    t->state = crm_rts_enqing;
    t->timeout = 0xFFFFFFFFu;
    t->vreq.msg.data.xid_formatid = -1;
    t->tx_age_string = t->tx_age_secs = tim_get_uptime();
    *trtb = t;
    return 1;
}

bool crmtr_find_trtb(const uint32_t tid[7], crm_tr_tx_block **trtb)
{
    crm_tb_init();
    uint32_t cur = 0;
    *trtb = static_cast<crm_tr_tx_block *>(rdm_index_find(crm_g.trtb_index, tid, &cur));
    return *trtb != nullptr;
}

void crmtr_delete_trtb(crm_tr_tx_block *trtb)
{
    rdm_index_remove(crm_g.trtb_index, trtb);
    if (trtb->timeout_id != 0) {
        (void)tim_cancel_timer_id(trtb->timeout_id);
        trtb->timeout_id = 0;
    }
    RDM_DELETE(crm__sbs, trtb);
}

/* ---- transaction ids ----

   The 28-byte id is seven 32-bit words:
     0..4  the node's 20-byte unique id (made at random on the node's first
           start and kept in its root directory);
     5     the incarnation: a number kept in <root>/crm_incarnation, raised
           and written to disk at every start of the ACP before any id is
           handed out;
     6     the offset of the id within the incarnation, handed out to
           applications in blocks of 8192.
   Two starts of one node so never share an incarnation, and a run that
   uses up the 2^32 ids of word 6 takes the next incarnation from the file
   before it goes on, so it never reaches into the ids of another run. */

namespace {

constexpr const char crm__inc_file[] = "crm_incarnation";
constexpr uint8_t crm__inc_magic[4] = {'Z', 'I', 'N', 'C'};
constexpr uint32_t crm__inc_version = 1;
constexpr uint32_t crm__inc_file_size = 16;

uint32_t crm__inc_crc_table[16];

void crm__put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t crm__get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t crm__inc_crc(const uint8_t *b)
{
    if (crm__inc_crc_table[1] == 0)
        utl_crc_make_table(0xEDB88320u, crm__inc_crc_table);
    return utl_crc_update(crm__inc_crc_table, 0xFFFFFFFFu, b, 12) ^ 0xFFFFFFFFu;
}

// The incarnation in the file: 1 read, 0 missing, -1 not readable or not
// one of ours (why says what).
int crm__read_incarnation(uint32_t *inc, char *why, size_t why_len)
{
    FILE *f = knl_fopen_zeb_path(crm__inc_file, "rb");
    if (f == nullptr) {
        std::snprintf(why, why_len, "is missing or unreadable");
        return 0;
    }
    uint8_t b[crm__inc_file_size + 1];
    size_t got = std::fread(b, 1, sizeof b, f);
    (void)knl_close_file(f);
    if (got != crm__inc_file_size) {
        std::snprintf(why, why_len, "is corrupt: %zu bytes", got);
        return -1;
    }
    if (std::memcmp(b, crm__inc_magic, 4) != 0 || crm__get32(b + 4) != crm__inc_version) {
        std::snprintf(why, why_len, "is corrupt: not an incarnation file");
        return -1;
    }
    if (crm__inc_crc(b) != crm__get32(b + 12)) {
        std::snprintf(why, why_len, "is corrupt: checksum mismatch");
        return -1;
    }
    *inc = crm__get32(b + 8);
    return 1;
}

zeb_status_t crm__write_incarnation(uint32_t inc)
{
    uint8_t b[crm__inc_file_size];
    std::memcpy(b, crm__inc_magic, 4);
    crm__put32(b + 4, crm__inc_version);
    crm__put32(b + 8, inc);
    crm__put32(b + 12, crm__inc_crc(b));
    return knl_replace_file_durably(crm__inc_file, b, sizeof b);
}

#ifdef ZEB_FAULT_INJECTION
int crm__fail_inc_write;
#endif

} // namespace

// Takes the next incarnation: the file's number plus one, on disk (synced)
// before it is used.  A missing or damaged file, or one that cannot be
// written, gives a fresh random incarnation instead: a number the node
// used before is then met only by a chance of one in four thousand million
// per earlier start, where going on from a guess (1, or the damaged
// bytes) would meet the last runs' ids for certain.  Refusing to start
// would leave the node down for a file the operator can do nothing
// better with.  Each such case is written to the operator log.
uint32_t crm_next_incarnation(void)
{
    uint32_t inc = 0;
    char why[96] = "";
    int r = crm__read_incarnation(&inc, why, sizeof why);
    bool fresh = r != 1;
    if (fresh) {
        if (zeb_sts_failed(knl_random_bytes(&inc, sizeof inc))) {
            // No random source: the clock is the best left.
            tim_timblk_t now;
            (void)tim_get_current_time(&now);
            inc = now.l1 ^ now.l2 ^ (uint32_t)knl_get_my_pid();
        }
    } else {
        inc++;
    }
    zeb_status_t sts;
#ifdef ZEB_FAULT_INJECTION
    if (crm__fail_inc_write)
        sts = KNL_STS_FILEOPEN;
    else
#endif
        sts = crm__write_incarnation(inc);
    if (zeb_sts_failed(sts) && !fresh) {
        // The raised number did not reach the disk: the next start would
        // take it again.  Use a random one now; the next start goes on
        // from the file's number, which this run does not use.
        std::snprintf(why, sizeof why, "cannot be written");
        r = -1;
        (void)knl_random_bytes(&inc, sizeof inc);
        fresh = true;
    }
    if (fresh) {
        // A node's first start has no file yet: that is worth a line, not
        // an error.
        char text[300];
        std::snprintf(text, sizeof text, "transaction-id incarnation file %s%s %s: incarnation %08" PRIx32
                      " taken at random", knl_get_root_directory(), crm__inc_file, why, inc);
        (void)ERR_LOG(r == 0 ? ZEB_STS_ZEBLOGENT : ZEB_STS_ZEBSTS, text);
    }
    ZEB_TRACE(crm__sbs, "transaction-id incarnation %08" PRIx32, inc);
    return inc;
}

void crm_init_txid_base(void)
{
    crm_config_t *cfg = crm_config();
    cfg->txid_alloc_mask = crm__txid_block - 1;
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    uint8_t uid[KNL_NET_UNIQ_LEN];
    knl_net_get_uniq_id(&own, uid);
    std::memcpy(cfg->txid_base, uid, 20);
    cfg->txid_base[5] = crm_next_incarnation();
    cfg->txid_base[6] = 0;
}

void crm_txid_advance(void)
{
    crm_config_t *cfg = crm_config();
    cfg->txid_base[6] &= ~(crm__txid_block - 1);
    cfg->txid_base[6] += crm__txid_block;
    if (cfg->txid_base[6] == 0)
        cfg->txid_base[5] = crm_next_incarnation();
}

// GETTID (API event 12): the requester gets the current base and the mask
// and numbers its transactions from base + 1; the base then moves on, so
// no block is handed out twice.  The request was checked by the engine's
// wrapper of application events (a 20-byte header naming channel 0).
void crmfe_cb_get_tid(uint32_t, uint32_t, void *data, uint32_t len)
{
    api_req_hdr_t req;
    if (data == nullptr || len < sizeof req)
        return;
    std::memcpy(&req, data, sizeof req);
    crm_config_t *cfg = crm_config();
    struct {
        api_acp2app_msg_t hdr;
        uint32_t mask;
    } m;
    static_assert(sizeof m == 68);
    std::memset(&m, 0, sizeof m);
    m.hdr.msgtype = zeb_mt_tid;
    m.hdr.msglen = 4;
    std::memcpy(m.hdr.tid, cfg->txid_base, sizeof m.hdr.tid);
    m.mask = cfg->txid_alloc_mask;
    crm_txid_advance();
    const api_piece_t pieces[2] = {{&m, sizeof m}, {nullptr, 0}};
    api_send_acp_msg_to_app(nullptr, api_client, req.ipc_id, 0, pieces);
}

/* ---- replay queues ---- */

void crm_rqe_add(rdm_optr_t parent, void *msg, uint32_t len)
{
    crm_tb_init();
    // Over the budget, the adding transaction gives up its own kept
    // messages, so its newest one is always kept and no other transaction
    // loses anything.
    if (crm_g.rqe_bytes > crm__rqe_budget)
        crm_delete_replay_q_messages(parent);
    auto *q = static_cast<crm_replay_q_entry *>(RDM_CREATE(crm__sbs, parent, crm_dt_replay_q_entry));
    std::memset(q, 0, sizeof *q);
    q->msg_ptr = msg;
    q->msglen = len;
    crm_g.rqe_bytes += len;
}

void crm_delete_replay_q_messages(rdm_optr_t parent)
{
    uint32_t ctx = 0;
    while (auto *q = static_cast<crm_replay_q_entry *>(rdm_find(parent, crm_dt_replay_q_entry, &ctx))) {
        if (q->msg_ptr == nullptr)
            continue;
        crm_g.rqe_bytes -= q->msglen;
        RDM_FREE(crm__sbs, q->msg_ptr);
        q->msg_ptr = nullptr;
        q->msglen = 0;
    }
}

void crm_rqe_delete_all(rdm_optr_t parent)
{
    crm_delete_replay_q_messages(parent);
    uint32_t ctx = 0;
    while (auto *q = rdm_find(parent, crm_dt_replay_q_entry, &ctx))
        RDM_DELETE(crm__sbs, q);
}

crm_replay_q_entry *crm_rqe_nth(rdm_optr_t parent, uint32_t n)
{
    if (n == 0)
        return nullptr;
    uint32_t ctx = 0;
    uint32_t i = 0;
    while (auto *q = static_cast<crm_replay_q_entry *>(rdm_find(parent, crm_dt_replay_q_entry, &ctx))) {
        if (++i == n)
            return q;
    }
    return nullptr;
}

/* ---- done table ---- */

void crmbe_done_insert(const uint32_t tid[7], uint32_t forget_wait_secs)
{
    crm_tb_init();
    auto *d = static_cast<crm_be_tx_done_block_t *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_be_tx_done_block));
    std::memset(d, 0, sizeof *d);
    std::memcpy(d->tx_id, tid, sizeof d->tx_id);
    d->forget_wait_secs = forget_wait_secs;
    rdm_index_insert(crm_g.done_index, d);
    crm_q_append(&crm_g.done_q, &d->done_link);
}

bool crmbe_done_find(const uint32_t tid[7])
{
    crm_tb_init();
    uint32_t cur = 0;
    return rdm_index_find(crm_g.done_index, tid, &cur) != nullptr;
}

/* ---- shared services ---- */

uint32_t crm_count_children(rdm_optr_t rec, int32_t dtype)
{
    uint32_t n = 0, ctx = 0;
    while (rdm_find(rec, dtype, &ctx) != nullptr)
        n++;
    return n;
}

const char *crm_fac_name(const ncf_fdb_t *p_fdb, const char *none)
{
    return p_fdb != nullptr ? p_fdb->fdb_f_name : none;
}

const char *crm_ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "-";
}

void crm_count_dtx_op(ncf_fdb_t *p_fdb, int set, uint32_t jnl_state, uint32_t result)
{
    if (p_fdb == nullptr)
        return;
    uint32_t *by_state, *by_result;
#define CRM__DTX(o)                                                                                                \
    do {                                                                                                           \
        switch (jnl_state) {                                                                                       \
        case zeb_tx_jnl_sending: by_state = &p_fdb->fdb_cn_dtx_##o##_tkj_enq; break;                               \
        case zeb_tx_jnl_voted: by_state = &p_fdb->fdb_cn_dtx_##o##_tkj_voted; break;                               \
        case zeb_tx_jnl_commit: by_state = &p_fdb->fdb_cn_dtx_##o##_tkj_commit; break;                             \
        case zeb_tx_jnl_abort: by_state = &p_fdb->fdb_cn_dtx_##o##_tkj_abort; break;                               \
        case zeb_tx_jnl_done:                                                                                      \
        case zeb_tx_jnl_pri_done:                                                                                  \
        case zeb_tx_jnl_sec_done: by_state = &p_fdb->fdb_cn_dtx_##o##_tkj_done; break;                             \
        default: by_state = &p_fdb->fdb_cn_dtx_##o##_tkj_other; break;                                             \
        }                                                                                                          \
        switch (result) {                                                                                          \
        case 0: by_result = &p_fdb->fdb_cn_dtx_##o##_error; break;                                                 \
        case 1: by_result = &p_fdb->fdb_cn_dtx_##o##_unknown; break;                                               \
        case 7: by_result = &p_fdb->fdb_cn_dtx_##o##_committed; break;                                             \
        case 9: by_result = &p_fdb->fdb_cn_dtx_##o##_aborted; break;                                               \
        default: by_result = &p_fdb->fdb_cn_dtx_##o##_other; break;                                                \
        }                                                                                                          \
    } while (0)
    if (set) {
        CRM__DTX(set);
    } else {
        CRM__DTX(inquire);
        // Only an inquiry can find a branch prepared; a setting answered so
        // counts as other.
        if (result == 5)
            by_result = &p_fdb->fdb_cn_dtx_inquire_prepared;
    }
#undef CRM__DTX
    (*by_state)++;
    (*by_result)++;
}

const char *crm_tid_text(const uint32_t tid[7], char *buf, size_t len)
{
    std::snprintf(buf, len, "%08" PRIx32 "-%08" PRIx32 "-%08" PRIx32, tid[4], tid[5], tid[6]);
    return buf;
}

void crm_log_tx_status(zeb_status_t sts, const crm_tx_dx_t *txdx)
{
    (void)ERR_LOG(sts);
    char user[sizeof txdx->fe_user + 1];
    std::memcpy(user, txdx->fe_user, sizeof txdx->fe_user);
    user[sizeof txdx->fe_user] = '\0';
    (void)ERR_LOG(ZEB_STS_RQEQUALS, user);
    char when[64];
    tim_timblk_to_string(txdx->tx_start_time, when, sizeof when);
    (void)ERR_LOG(ZEB_STS_TIMEEQUALS, when);
    char tid[64];
    (void)ERR_LOG(ZEB_STS_TXIDEQUALS, crm_tid_text(txdx->tx_id, tid, sizeof tid));
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_fail_incarnation_write(int on)
{
    crm__fail_inc_write = on;
}
#endif
