// Recovery's blocks on a back end: the FRB (one per journal node and
// facility the engine has open for recovery), the TRB (one per transaction
// recovery found in such a journal, a child of the transaction's BETB) and
// the TCB (one per transaction copied from a primary's journal into this
// shadow's journal, or found in a journal as such a copy), with their
// look-ups and the two journal-state machines.
//
// The rule both machines keep: a state change writes its record at once,
// and what the change means to anyone else (a vote counted, a commit, an
// abort, the copy's next step) waits for the flush of that record.  The
// recovering and answering sides drive these machines; they never write
// these transactions' records themselves.
//
// Whatever a peer's answer can lead to (a state asked out of turn, an
// answer for another transaction, a journal that is gone) is traced,
// counted and answered with a status, never an internal error.
#include "crm/crm_int.h"

#include "crm/crm_rec.h"
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <cstring>

namespace {

// ---- dictionary descriptors (the dump prints the blocks through them) ----

#define CRM__TXDX_D(p) "%O(crm_zeb_tid_t)" p "tx_id%O(tim_timblk_t)" p "tx_start_time%16C" p "fe_user"
#define CRM__JE_D(p) "%UL" p "_entry_nr%UL" p "_record_1_location"
#define CRM__TKJ_MEMBERS                                                                                     \
    "zeb_tx_jnl_sending,zeb_tx_jnl_voted,zeb_tx_jnl_commit,zeb_tx_jnl_abort,zeb_tx_jnl_done,"                 \
    "zeb_tx_jnl_pri_done,zeb_tx_jnl_sec_done,zeb_tx_jnl_pri_forget,zeb_tx_jnl_exception,"                     \
    "zeb_tx_jnl_deferred,zeb_tx_jnl_prepare,zeb_tx_jnl_prepared"
#define CRM__KRS_MEMBERS                                                                                     \
    "crm_krs_lcl_rec,crm_krs_shd_rec,crm_krs_active,crm_krs_sec_act,crm_krs_pri_act,crm_krs_pri_lone,"        \
    "crm_krs_catchup_sec"
#define CRM__INV_MEMBERS "crm_original,crm_replay,crm_recovery,crm_waitonexception,crm_retry"
#define CRM__LINK(name) "%O(rdm_optr_t)" name "_next%O(rdm_optr_t)" name "_prev"

const char *const crm__frb_p[] = {
    "%O(knl_net_full_id_t)node_id%O(rdm_optr_t)fac_id%ULread_ctxt%ULread_to_id%O(zeb_ope_flag_t)dtx_ope_flags"
    "%16UBdtx_log_id%Bown_node_jnl%ULread_jrc_class%4ULjnl_record_version",
    ""};
const char *const crm__trb_p[] = {
    "%O(rdm_optr_t)frb_ptr%O(rdm_optr_t)betb_ptr%O(rdm_optr_t)p_tcb%O(rdm_optr_t)in_flushing_q"
    "%E(" CRM__TKJ_MEMBERS ")rvy_jnl_state" CRM__JE_D("jnl") "%O(jnl_ticket_t)jnl_flush_nr%Bjnl_flush_started_as_tkb"
    "%ULfirst_enq_nr%ULenqs_from_tr%ULrsnsts%O(rsc_krid_t)krid%E(" CRM__KRS_MEMBERS ")kr_state%ULcommit_seq_nr"
    "%Bdtx_prepared%ULnr_servers_killed%ULrecovery_retry_limit" CRM__JE_D("pjr") CRM__LINK("flush_link"),
    ""};
const char *const crm__tcb_p[] = {
    "%O(rdm_optr_t)frb_ptr%O(rdm_optr_t)trb_ptr%O(rdm_optr_t)krb_ptr" CRM__TXDX_D("") "%O(rsc_krid_t)rec_krid"
    "%Bforget%Bcopy_tx_done_in_progress%E(" CRM__INV_MEMBERS ")invocation%E(" CRM__TKJ_MEMBERS ")jnl_state"
    "%ULnr_kr_enqs%ULfirst_enq_nr%ULenqs_from_tr%O(zeb_status_t)status%Bincmpl_tx_synched" CRM__JE_D("copy_jnl")
    "%O(jnl_ticket_t)copy_jnl_flush_nr%O(rdm_optr_t)copy_jnl_flush_q" CRM__JE_D("copy_jnl_pjr")
    CRM__JE_D("remember_jnl") "%Bjnl_full_entry_deleted%ULcommit_seq_nr%ULnr_tx_enqs" CRM__LINK("flush_link")
    "%Bapplied_here",
    ""};

// The slot mark of the version check, and the current record version.
constexpr uint32_t crm__version_mark = CRM_JNL_RECORD_VERSION;
constexpr uint32_t crm__last_v32_version = 30199999u;

#ifdef ZEB_FAULT_INJECTION
crmbe_test_tcb_query_t crm__tcb_query_hook;
#endif

void crm__types(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    if (ddc_dtype_size(crm_dt_fr_block) == 0)
        crm_rblk_define_types();
}

const knl_net_full_id_t *crm__own_id(void)
{
    static knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    return &own;
}

bool crm__je_zero(const jnl_je_id_t &e)
{
    return e.entry_nr == 0 && e.record_1_location == 0;
}

bool crm__is_ftm(uint32_t krid)
{
    return CRM_KRID_KIND(krid) == CRM_KIND_FTM;
}

const char *crm__tid(const crm_tr_block *trb, char *buf, size_t len)
{
    return crm_tid_text(trb->betb_ptr->tb_txdx.tx_id, buf, len);
}

// ---- queries of the copy machine ----

zeb_status_t crm__tcb_write_query(crm_tx_copy_t *tcb, uint32_t jrc_class)
{
#ifdef ZEB_FAULT_INJECTION
    if (crm__tcb_query_hook != nullptr)
        return crm__tcb_query_hook(tcb, rqm_write_jnl, jrc_class);
#endif
    return crmbe_send_tcb_write_query(tcb, jrc_class);
}

zeb_status_t crm__copy_tx_done_query(crm_tx_copy_t *tcb)
{
#ifdef ZEB_FAULT_INJECTION
    if (crm__tcb_query_hook != nullptr)
        return crm__tcb_query_hook(tcb, rqm_copy_tx_done, 0);
#endif
    return crmbe_send_copy_tx_done(tcb);
}

} // namespace

// ---- what the recovery dialogue takes of a copy ----

#ifdef ZEB_FAULT_INJECTION
namespace {
zeb_status_t (*crm__tcb_fields_stub)(const crm_tx_copy_t *, crm_tcb_query_fields_t *);
void (*crm__tcb_drop_stub)(crm_kr_block *);
} // namespace

void crm_test_set_tcb_stubs(zeb_status_t (*fields)(const crm_tx_copy_t *tcb, crm_tcb_query_fields_t *out),
                            void (*drop)(crm_kr_block *krb))
{
    crm__tcb_fields_stub = fields;
    crm__tcb_drop_stub = drop;
}
#endif

zeb_status_t crmbe_tcb_query_fields(const crm_tx_copy_t *tcb, crm_tcb_query_fields_t *out)
{
#ifdef ZEB_FAULT_INJECTION
    if (crm__tcb_fields_stub != nullptr)
        return crm__tcb_fields_stub(tcb, out);
#endif
    if (tcb == nullptr || out == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
    out->txdx = tcb->txdx;
    out->copy_jnl_entry = tcb->copy_jnl_entry;
    out->remember_jnl_entry = tcb->remember_jnl_entry;
    out->status = tcb->status;
    out->nr_kr_enqs = tcb->nr_kr_enqs;
    out->rec_krid = tcb->rec_krid;
    out->enqs_from_tr = tcb->enqs_from_tr;
    out->jnl_state = tcb->jnl_state;
    return ZEB_STS_OK;
}

// After a copy query: a copy whose journal write found the journal full
// and whose partial entry went is forgotten, so that the next answer
// copies the transaction again.
void crmbe_drop_full_jnl_copies(crm_kr_block *krb)
{
#ifdef ZEB_FAULT_INJECTION
    if (crm__tcb_drop_stub != nullptr) {
        crm__tcb_drop_stub(krb);
        return;
    }
#endif
    uint32_t ctx = 0;
    while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_find(krb, crm_dt_tx_copy, &ctx))) {
        if (zeb_sts_same(tcb->status, ZEB_STS_JOUFILFUL) && tcb->jnl_full_entry_deleted) {
            crmbe_delete_tcb(tcb);
            ctx = 0;
        }
    }
}

// A copy's state goes to the node that holds its copy journal, through
// the key range that copies; a copy found by a journal scan has none and
// is settled by the node whose journal holds it.
zeb_status_t crmbe_send_tcb_write_query(crm_tx_copy_t *tcb, uint32_t jrc_class)
{
    if (tcb->krb_ptr == nullptr) {
        ZEB_TRACE(crm__sbs, "copy write (class 0x%x) for TCB %p: no copying key range", (unsigned)jrc_class,
                  (void *)tcb);
        return ZEB_STS_FATAL(ZEB_STS_DATANOTAVAILABL);
    }
    return crmbe_send_copy_query(rqm_write_jnl, tcb->krb_ptr, tcb);
}

zeb_status_t crmbe_send_copy_tx_done(crm_tx_copy_t *tcb)
{
    if (tcb->krb_ptr == nullptr) {
        ZEB_TRACE(crm__sbs, "copy done for TCB %p: no copying key range", (void *)tcb);
        return ZEB_STS_FATAL(ZEB_STS_DATANOTAVAILABL);
    }
    return crmbe_send_copy_query(rqm_copy_tx_done, tcb->krb_ptr, tcb);
}

namespace {

// ---- the TRB machine ----

void crm__trb_unlink_flush(crm_tr_block *trb)
{
    if (trb->in_flushing_q == nullptr)
        return;
    crm_q_remove(&trb->in_flushing_q->trb_flush_waiters, &trb->flush_link);
    trb->in_flushing_q = nullptr;
}

void crm__tcb_unlink_flush(crm_tx_copy_t *tcb)
{
    if (tcb->copy_jnl_flush_q == nullptr)
        return;
    crm_q_remove(&tcb->copy_jnl_flush_q->tcb_flush_waiters, &tcb->flush_link);
    tcb->copy_jnl_flush_q = nullptr;
}

// One record of the TRB's entry in its FRB's journal.
zeb_status_t crm__trb_write(crm_tr_block *trb, uint32_t jrc_class, const void *data)
{
    crm_be_tx_block *betb = trb->betb_ptr;
    return crm_jnl_write(crm_fac_name(betb->fac_id, ""), &trb->jnl_entry, &betb->tb_txdx, jrc_class, &trb->pjr_entry,
                         &trb->frb_ptr->node_id, data);
}

// A record that could not be written: the journal layer reported it; the
// trace says which transaction lost it.
void crm__trb_write_failed(crm_tr_block *trb, const char *what, zeb_status_t sts)
{
    char t[64];
    ZEB_TRACE(crm__sbs, "%s record of recovered TX %s not written (%d)", what, crm__tid(trb, t, sizeof t), (int)sts);
}

void crm__trb_delete_tcb(crm_tr_block *trb)
{
    if (trb->p_tcb != nullptr)
        crmbe_delete_tcb(trb->p_tcb);
}

// done, also where another state is taken as done: the entry's ENQ records
// (PREPARE records of a foreign manager's transaction) go, and a journal
// entry without them reads as done.
void crm__trb_done(crm_tr_block *trb)
{
    trb->rvy_jnl_state = zeb_tx_jnl_done;
    crm__trb_delete_tcb(trb);
    (void)crm_jnl_delete(&trb->jnl_entry, crm__is_ftm(trb->krid) ? CRM_JRC_PREPARE : CRM_JRC_ENQ,
                         &trb->frb_ptr->node_id);
}

// A prepared branch of a distributed transaction is settled with its
// resource manager before the TRB moves on.  No resource-manager layer is
// built: the settling cannot happen, and moving on would leave the branch
// prepared in the manager while the journal forgets what it was decided.
// The TRB keeps its state and its mark, and the caller is told.
zeb_status_t crm__trb_settle_dtx(crm_tr_block *trb, uint32_t new_state)
{
    char t[64];
    ncf_fdb_t *fdb = trb->betb_ptr->fac_id;
    crm_count_dtx_op(fdb, 0, new_state, 0);
    if (fdb != nullptr)
        fdb->fdb_cn_dtx_inquire_failure++;
    ZEB_TRACE(crm__sbs,
              "prepared DTX TX %s KR x%08x: resource-manager settling not available yet, state %s not taken (%s)",
              crm__tid(trb, t, sizeof t), (unsigned)trb->krid, crm_jnl_state_name(new_state),
              (trb->frb_ptr->dtx_ope_flags & 0x800u) != 0 ? "XA-managed" : "Kolvane-managed");
    return ZEB_STS_FUNCNOTSUP;
}

// ---- the TCB machine ----

// Vote data of a copy: the copying key range's id in the copy journal, its
// messages, the primary's CSN, key-range state shadow recovery.
crm_vote_msg_data_t crm__tcb_vote_data(const crm_tx_copy_t *tcb, uint32_t csn)
{
    crm_vote_msg_data_t v{};
    v.kr_id = tcb->krb_ptr != nullptr ? tcb->krb_ptr->ctr_krid : tcb->rec_krid;
    v.first_kr_enq = tcb->first_enq_nr;
    v.nr_kr_enqs = tcb->nr_kr_enqs;
    v.state = (int8_t)zeb_tx_jnl_sending;
    v.commit_seq_nr = csn;
    v.nr_tx_enqs = tcb->enqs_from_tr;
    v.kr_state = (uint8_t)crm_krs_shd_rec;
    return v;
}

zeb_status_t crm__tcb_write(crm_tx_copy_t *tcb, uint32_t jrc_class, const void *data)
{
    const ncf_fdb_t *fdb = tcb->frb_ptr->fac_id;
    zeb_status_t sts = crm_jnl_write(crm_fac_name(fdb, ""), &tcb->copy_jnl_entry, &tcb->txdx, jrc_class,
                                     &tcb->copy_jnl_pjr_entry, &tcb->frb_ptr->node_id, data);
    if (!zeb_sts_ok(sts)) {
        // A journal that is full gave up the entry of a record that may
        // start or hold one: the copy is gone and must be made again.
        if (zeb_sts_same(sts, ZEB_STS_JOUFILFUL) && crm__je_zero(tcb->copy_jnl_entry))
            tcb->jnl_full_entry_deleted = 1;
        tcb->status = sts;
        char t[64];
        ZEB_TRACE(crm__sbs, "copy of TX %s: record 0x%x not written (%d)",
                  crm_tid_text(tcb->txdx.tx_id, t, sizeof t), (unsigned)jrc_class, (int)sts);
    }
    return sts;
}

void crm__trace_line(const char *text, void *)
{
    ZEB_TRACE(crm__sbs, "  %s", text);
}

// The primary is told the copy is complete.  A query that cannot go leaves
// the copy to be retried (invocation retry), as a failed answer does.
zeb_status_t crm__send_copy_done(crm_tx_copy_t *tcb)
{
    tcb->copy_tx_done_in_progress = 1;
    zeb_status_t sts = crm__copy_tx_done_query(tcb);
    if (!zeb_sts_ok(sts)) {
        tcb->copy_tx_done_in_progress = 0;
        tcb->invocation = crm_retry;
        tcb->status = sts;
        char t[64];
        ZEB_TRACE(crm__sbs, "copy of TX %s: copy-done query not sent (%d), to be retried",
                  crm_tid_text(tcb->txdx.tx_id, t, sizeof t), (int)sts);
    }
    return sts;
}

// sec_done: the state is taken, and the primary told.
zeb_status_t crm__tcb_sec_done(crm_tx_copy_t *tcb)
{
    tcb->jnl_state = zeb_tx_jnl_sec_done;
    return crm__send_copy_done(tcb);
}

// A state asked of a TCB out of turn: the answers of the primary decide
// these steps, so it is counted and refused, with the blocks in the trace.
zeb_status_t crm__tcb_refused(crm_tx_copy_t *tcb, uint32_t new_state)
{
    char t[64];
    ZEB_TRACE(crm__sbs, "TCB at %p", (void *)tcb);
    (void)ddc_print_record(crm_dt_tx_copy, tcb, "*", crm__trace_line, nullptr);
    if (tcb->trb_ptr != nullptr)
        (void)ddc_print_record(crm_dt_tr_block, tcb->trb_ptr, "*", crm__trace_line, nullptr);
    if (tcb->frb_ptr != nullptr)
        (void)ddc_print_record(crm_dt_fr_block, tcb->frb_ptr, "*", crm__trace_line, nullptr);
    crm_anomaly("copy of TX %s: state %s asked in state %s", crm_tid_text(tcb->txdx.tx_id, t, sizeof t),
                crm_jnl_state_name(new_state), crm_jnl_state_name(tcb->jnl_state));
    return ZEB_STS_INVSTATCHANGE;
}

// The TRB of a flushed copy: the transaction's BETB is found or made, the
// TRB stands for the copy's entry in the copy journal.
void crm__make_trb_for_tcb(crm_tx_copy_t *tcb)
{
    char t[64];
    crm_fr_block *frb = tcb->frb_ptr;
    if (frb == nullptr) {
        ZEB_TRACE(crm__sbs, "copy of TX %s: its journal is not open here, no TRB",
                  crm_tid_text(tcb->txdx.tx_id, t, sizeof t));
        return;
    }
    ncf_fdb_t *fdb = tcb->krb_ptr != nullptr ? tcb->krb_ptr->fac_id : frb->fac_id;
    crm_be_tx_block *betb = nullptr;
    int created = crmbe_find_or_create_betb(fdb, &betb, &tcb->txdx);
    uint32_t krid = tcb->krb_ptr != nullptr ? tcb->krb_ptr->kr_id : tcb->rec_krid;
    crm_tr_block *trb = nullptr;
    if (!crmbe_create_trb(betb, &frb->node_id, krid, tcb->first_enq_nr, &tcb->copy_jnl_entry, &trb)) {
        if (created)
            crmbe_delete_betb(betb);
        return;
    }
    trb->rvy_jnl_state = tcb->jnl_state == zeb_tx_jnl_sec_done ? (uint32_t)zeb_tx_jnl_pri_done : tcb->jnl_state;
    trb->p_tcb = tcb;
    tcb->trb_ptr = trb;
    trb->enqs_from_tr = tcb->nr_kr_enqs;
    trb->commit_seq_nr = tcb->commit_seq_nr;
    trb->kr_state = crm_krs_shd_rec;
    trb->pjr_entry = tcb->copy_jnl_pjr_entry;
    betb->forget_in_prg = tcb->forget;
}

// A confirmed copy (pri_forget) of a transaction that another TKB of this
// node has had its server commit: the entry goes now, with its TRB if it
// has one.  Kept, the copy waited for copied-transaction recovery to let it
// go, and a restart before that, with no TKB or done table left to tell,
// delivered it a second time.
void crm__let_applied_copy_go(crm_tx_copy_t *tcb)
{
    char t[64];
    ZEB_TRACE(crm__sbs, "copy of TX %s applied here already: entry %u let go",
              crm_tid_text(tcb->txdx.tx_id, t, sizeof t), (unsigned)tcb->copy_jnl_entry.entry_nr);
    if (crm_tr_block *trb = tcb->trb_ptr) {
        crm_be_tx_block *betb = trb->betb_ptr;
        crmbe_delete_trb(trb, true);
        if (betb != nullptr && betb->forget_in_prg)
            crmbe_forget_tx_if_done(&betb);
        return;
    }
    if (tcb->frb_ptr == nullptr || crm__je_zero(tcb->copy_jnl_entry))
        return;
    (void)crm_jnl_delete(&tcb->copy_jnl_entry, CRM_JRC_ALL_TX, &tcb->frb_ptr->node_id);
    crm_jnl_start_flush(nullptr, nullptr, nullptr, &tcb->frb_ptr->node_id);
}

} // namespace

void crm_rblk_define_types(void)
{
    ddc_define_ds("crm_fr_block", crm_dt_fr_block, sizeof(crm_fr_block), alignof(crm_fr_block), 0, nullptr, "",
                  crm__frb_p);
    ddc_define_ds("crm_tr_block", crm_dt_tr_block, sizeof(crm_tr_block), alignof(crm_tr_block), 0, nullptr, "",
                  crm__trb_p);
    ddc_define_ds("crm_tx_copy_t", crm_dt_tx_copy, sizeof(crm_tx_copy_t), alignof(crm_tx_copy_t), 0, nullptr, "",
                  crm__tcb_p);
}

#ifdef ZEB_FAULT_INJECTION
void crmbe_test_set_tcb_query(crmbe_test_tcb_query_t fn)
{
    crm__tcb_query_hook = fn;
}
#endif

// ---------------------------------------------------------------------
// FRB
// ---------------------------------------------------------------------

crm_fr_block *crmbe_find_frb(const knl_net_full_id_t *node, const ncf_fdb_t *p_fdb)
{
    crm__types();
    const knl_net_full_id_t *id = node != nullptr ? node : crm__own_id();
    uint32_t ctx = 0;
    while (auto *frb = static_cast<crm_fr_block *>(rdm_find(nullptr, crm_dt_fr_block, &ctx)))
        if (frb->fac_id == p_fdb && knl_net_compare_ids(&frb->node_id, id) == KNL_NET_ID_SAME)
            return frb;
    return nullptr;
}

zeb_status_t crmbe_create_frb(const knl_net_full_id_t *node, ncf_fdb_t *p_fdb, crm_fr_block **out)
{
    // One FRB holds one use of its journal: finding it again opens nothing,
    // so that the one close of crmbe_close_frb balances.
    *out = crmbe_find_frb(node, p_fdb);
    if (*out != nullptr)
        return ZEB_STS_OK;
    zeb_status_t sts = crm_jnl_open(node);
    if (!zeb_sts_ok(sts))
        return sts;
    auto *frb = static_cast<crm_fr_block *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_fr_block));
    std::memset(frb, 0, sizeof *frb);
    const knl_net_full_id_t *own = crm__own_id();
    frb->node_id = node != nullptr ? *node : *own;
    frb->fac_id = p_fdb;
    frb->own_node_jnl = knl_net_compare_ids(&frb->node_id, own) == KNL_NET_ID_SAME ? 1 : 0;
    frb->read_jrc_class = 0;
    for (uint32_t &v : frb->jnl_record_version)
        v = crm__version_mark;
    char name[256];
    ZEB_TRACE(crm__sbs, "FRB %p for the journal of %s, facility %s", (void *)frb,
              knl_node_id_to_name(&frb->node_id, name, sizeof name), crm_fac_name(p_fdb, "-"));
    *out = frb;
    return ZEB_STS_OK;
}

void crmbe_check_jnl_record_version(crm_fr_block *frb, uint32_t version)
{
    if (version == crm__version_mark)
        return;
    uint32_t slot = 0;
    for (; slot < 4; slot++) {
        if (frb->jnl_record_version[slot] == crm__version_mark)
            break;
        if (frb->jnl_record_version[slot] == version)
            return; // reported already
    }
    if (slot == 4) {
        // No mark: never so after the FRB is made; start again at the first.
        slot = 0;
    }
    const char *fac = crm_fac_name(frb->fac_id, "");
    if (version > crm__last_v32_version) {
        (void)ERR_LOG(ZEB_STS_JOUTXVERSION, version, crm__version_mark, fac);
    } else if (env_get_node_counters()->crm_be_recovery_protocol > CRM_REC_PROTOCOL_V32) {
        // One entry: the version, and why its transactions stay where they are.
        char name[256];
        (void)err_write_operator_log(ZEB_STS_JOUTXVERSION, 3, version, crm__version_mark, fac, ZEB_STS_JOUTXUNRECOV, 1,
                                     knl_node_id_to_name(&frb->node_id, name, sizeof name), -1);
    }
    frb->jnl_record_version[slot] = version;
    frb->jnl_record_version[(slot + 1) % 4] = crm__version_mark;
}

void crmbe_close_frb(crm_fr_block *frb)
{
    // The TRBs go without touching the journal: the transactions stay in
    // it for the next recovery.  Each BETB left with nothing goes too.
    while (auto *trb = static_cast<crm_tr_block *>(rdm_first(frb, crm_dt_tr_block))) {
        crm_be_tx_block *betb = trb->betb_ptr;
        crmbe_delete_trb(trb, false);
        crmbe_forget_tx_if_done(&betb);
    }
    // Copies found in this journal go with it; a copying key range's copy
    // loses its journal here and goes on through its journal node.
    while (auto *tcb = static_cast<crm_tx_copy_t *>(rdm_first(frb, crm_dt_tx_copy))) {
        if (rdm_parent(tcb) == frb) {
            crmbe_delete_tcb(tcb);
        } else {
            tcb->frb_ptr = nullptr;
            rdm_unlink(frb, tcb);
        }
    }
    crm_jnl_close(&frb->node_id);
    if (frb->read_to_id != 0) {
        (void)tim_cancel_timer_id(frb->read_to_id);
        frb->read_to_id = 0;
    }
    ZEB_TRACE(crm__sbs, "FRB %p closed", (void *)frb);
    RDM_DELETE(crm__sbs, frb);
}

// ---------------------------------------------------------------------
// TRB
// ---------------------------------------------------------------------

crm_tr_block *crmbe_find_trb(crm_be_tx_block *betb, const knl_net_full_id_t *node, const jnl_je_id_t *entry)
{
    crm__types();
    const knl_net_full_id_t *id = node != nullptr ? node : crm__own_id();
    uint32_t ctx = 0;
    while (auto *trb = static_cast<crm_tr_block *>(rdm_find(betb, crm_dt_tr_block, &ctx)))
        if (trb->jnl_entry.entry_nr == entry->entry_nr &&
            trb->jnl_entry.record_1_location == entry->record_1_location &&
            knl_net_compare_ids(&trb->frb_ptr->node_id, id) == KNL_NET_ID_SAME)
            return trb;
    return nullptr;
}

bool crmbe_create_trb(crm_be_tx_block *betb, const knl_net_full_id_t *node, uint32_t krid, uint32_t first_enq,
                      const jnl_je_id_t *entry, crm_tr_block **out)
{
    *out = crmbe_find_trb(betb, node, entry);
    if (*out != nullptr)
        return true;
    crm_fr_block *frb = crmbe_find_frb(node, betb->fac_id);
    if (frb == nullptr) {
        char t[64];
        crm_anomaly("no open journal for a TRB of TX %s, entry %u", crm_tid_text(betb->tb_txdx.tx_id, t, sizeof t),
                    (unsigned)entry->entry_nr);
        return false;
    }
    auto *trb = static_cast<crm_tr_block *>(RDM_CREATE(crm__sbs, betb, crm_dt_tr_block));
    std::memset(trb, 0, sizeof *trb);
    rdm_link(frb, trb);
    trb->frb_ptr = frb;
    trb->betb_ptr = betb;
    trb->jnl_entry = *entry;
    trb->first_enq_nr = first_enq;
    trb->krid = krid;
    trb->rsnsts = 0;
    *out = trb;
    return true;
}

void crmbe_delete_trb(crm_tr_block *trb, bool delete_jnl)
{
    if (trb->p_tcb != nullptr) {
        trb->p_tcb->trb_ptr = nullptr;
        trb->p_tcb = nullptr;
    }
    crm__trb_unlink_flush(trb);
    crm_fr_block *frb = trb->frb_ptr;
    if (delete_jnl && frb != nullptr && !crm__je_zero(trb->jnl_entry)) {
        (void)crm_jnl_delete(&trb->jnl_entry, CRM_JRC_ALL_TX, &frb->node_id);
        crm_jnl_start_flush(nullptr, nullptr, nullptr, &frb->node_id);
    }
    // The link to the FRB goes with the record.
    RDM_DELETE(crm__sbs, trb);
}

zeb_status_t crmbe_set_trb_state(crm_tr_block *trb, uint32_t new_state)
{
    char t[64];
    uint32_t cur = trb->rvy_jnl_state;
    if (trb->dtx_prepared && new_state != zeb_tx_jnl_voted)
        return crm__trb_settle_dtx(trb, new_state);
    bool ftm = crm__is_ftm(trb->krid);
    zeb_status_t sts = ZEB_STS_OK;
    uint32_t written = 0; // the class of the record written, 0 none
    switch (new_state) {
    case zeb_tx_jnl_voted:
        if (!ftm && (cur == zeb_tx_jnl_sending || cur == zeb_tx_jnl_voted)) {
            crm_vote_msg_data_t v{};
            v.kr_id = trb->krid;
            v.first_kr_enq = trb->first_enq_nr;
            v.nr_kr_enqs = trb->enqs_from_tr;
            v.state = (int8_t)zeb_tx_jnl_voted;
            v.commit_seq_nr = trb->commit_seq_nr;
            v.nr_tx_enqs = trb->betb_ptr->nr_tx_enqs;
            v.kr_state = (uint8_t)trb->kr_state;
            sts = crm__trb_write(trb, CRM_JRC_VOTE, &v);
            if (!zeb_sts_ok(sts)) {
                // A vote that is not on disk is no vote: nothing may count it.
                crm__trb_write_failed(trb, "VOTE", sts);
                return sts;
            }
            trb->rvy_jnl_state = zeb_tx_jnl_voted;
            written = CRM_JRC_VOTE;
        } else if (ftm && (cur == zeb_tx_jnl_prepare || cur == zeb_tx_jnl_voted)) {
            // A foreign manager's transaction has its PREPARE record: its
            // vote goes to the router.
            trb->rvy_jnl_state = zeb_tx_jnl_voted;
            crmbe_send_vote(trb->first_enq_nr, trb->krid, trb->enqs_from_tr, zeb_tx_jnl_voted, trb->commit_seq_nr,
                            trb->kr_state, nullptr, trb->betb_ptr);
        }
        break;
    case zeb_tx_jnl_commit:
        if (cur == zeb_tx_jnl_voted || cur == zeb_tx_jnl_exception) {
            trb->rvy_jnl_state = zeb_tx_jnl_commit;
            if (trb->p_tcb != nullptr)
                trb->p_tcb->jnl_state = zeb_tx_jnl_commit;
            written = CRM_JRC_COMMIT;
        }
        break;
    case zeb_tx_jnl_abort:
        if (cur == zeb_tx_jnl_sending || cur == zeb_tx_jnl_voted || cur == zeb_tx_jnl_prepare) {
            trb->rvy_jnl_state = zeb_tx_jnl_abort;
            crm__trb_delete_tcb(trb);
            written = CRM_JRC_ABORT;
        }
        break;
    case zeb_tx_jnl_done:
        if (cur == zeb_tx_jnl_voted || cur == zeb_tx_jnl_commit || cur == zeb_tx_jnl_pri_done ||
            cur == zeb_tx_jnl_sec_done || cur == zeb_tx_jnl_exception) {
            crm__trb_done(trb);
            crm_jnl_start_flush(nullptr, trb, nullptr, nullptr);
            return ZEB_STS_OK;
        }
        break;
    case zeb_tx_jnl_pri_done:
        if (cur == zeb_tx_jnl_voted || cur == zeb_tx_jnl_commit) {
            trb->rvy_jnl_state = zeb_tx_jnl_pri_done;
            if (trb->p_tcb != nullptr)
                trb->p_tcb->jnl_state = zeb_tx_jnl_pri_done;
            written = CRM_JRC_PRI_DONE;
        } else if (cur == zeb_tx_jnl_sec_done) {
            crm__trb_done(trb);
            crm_jnl_start_flush(nullptr, trb, nullptr, nullptr);
            return ZEB_STS_OK;
        }
        break;
    case zeb_tx_jnl_sec_done:
        if ((cur == zeb_tx_jnl_voted || cur == zeb_tx_jnl_commit) && trb->p_tcb == nullptr) {
            trb->rvy_jnl_state = zeb_tx_jnl_sec_done;
            written = CRM_JRC_SEC_DONE;
        } else if (cur == zeb_tx_jnl_voted || cur == zeb_tx_jnl_commit || cur == zeb_tx_jnl_pri_done) {
            // Both sides are done with it: the primary's (a copy, or the
            // pri_done already written) and now the shadow's.
            crm__trb_done(trb);
            crm_jnl_start_flush(nullptr, trb, nullptr, nullptr);
            return ZEB_STS_OK;
        }
        break;
    case zeb_tx_jnl_exception:
        if (cur == zeb_tx_jnl_voted || cur == zeb_tx_jnl_commit || cur == zeb_tx_jnl_pri_done ||
            cur == zeb_tx_jnl_sec_done) {
            trb->rvy_jnl_state = zeb_tx_jnl_exception;
            crm__trb_delete_tcb(trb);
            written = CRM_JRC_EXCEPTION;
        }
        break;
    default:
        break;
    }
    if (written == 0) {
        if (trb->rvy_jnl_state == cur && new_state != cur)
            ZEB_TRACE(crm__sbs, "recovered TX %s: state %s in state %s ignored", crm__tid(trb, t, sizeof t),
                      crm_jnl_state_name(new_state), crm_jnl_state_name(cur));
        return ZEB_STS_OK;
    }
    if (written != CRM_JRC_VOTE) {
        sts = crm__trb_write(trb, written, nullptr);
        // The outcome stands without its record: the vote on disk binds,
        // and an entry without an outcome is asked about again.
        if (!zeb_sts_ok(sts))
            crm__trb_write_failed(trb, crm_jnl_state_name(trb->rvy_jnl_state), sts);
    }
    if (written == CRM_JRC_ABORT && !ftm)
        (void)crm_jnl_delete(&trb->jnl_entry, CRM_JRC_ENQ, &trb->frb_ptr->node_id);
    if (written == CRM_JRC_EXCEPTION)
        (void)ERR_LOG(ZEB_STS_JOUEXCWRIT, crm__tid(trb, t, sizeof t), crm_jnl_state_name(cur), (int)trb->rsnsts);
    crm_jnl_start_flush(nullptr, trb, nullptr, nullptr);
    return ZEB_STS_OK;
}

void crmbe_trb_flush_done(crm_tr_block *trb)
{
    crm__trb_unlink_flush(trb);
    crm_be_tx_block *betb = trb->betb_ptr;
    uint32_t state = trb->rvy_jnl_state;
    switch (state) {
    case zeb_tx_jnl_voted:
        crmbe_check_vote_complete(&betb);
        break;
    case zeb_tx_jnl_commit:
        crmbe_commit_tx(&betb);
        break;
    case zeb_tx_jnl_abort:
        // The router hears of the abort from the votes when it was a
        // foreign manager's vote or a TKB's that this TRB took over.
        if (crm__is_ftm(trb->krid) || trb->jnl_flush_started_as_tkb) {
            trb->jnl_flush_started_as_tkb = 0;
            crmbe_send_tx_votes(betb, nullptr);
        }
        // The abort forgets what is done itself; the TRB may be gone after.
        crmbe_abort_tx(betb, ZEB_STS_ABORT, trb->rsnsts);
        return;
    default:
        break;
    }
    if (betb != nullptr)
        crmbe_forget_tx_if_done(&betb);
}

// ---------------------------------------------------------------------
// TCB
// ---------------------------------------------------------------------

crm_tx_copy_t *crmbe_create_tcb(crm_kr_block *krb, crm_fr_block *parent, const crm_rec_rsp_msg_t *rsp)
{
    crm__types();
    crm_tx_copy_t *tcb;
    if (krb != nullptr) {
        tcb = static_cast<crm_tx_copy_t *>(RDM_CREATE(crm__sbs, krb, crm_dt_tx_copy));
        std::memset(tcb, 0, sizeof *tcb);
        tcb->krb_ptr = krb;
        tcb->frb_ptr = crmbe_find_frb(&krb->ctr_be, krb->fac_id);
        if (tcb->frb_ptr != nullptr)
            rdm_link(tcb->frb_ptr, tcb);
        tcb->invocation = crm_original;
        if (rsp != nullptr) {
            tcb->rec_krid = rsp->qry.rec_krid;
            tcb->txdx = rsp->qry.txdx;
            tcb->nr_kr_enqs = rsp->nr_kr_enqs;
            tcb->first_enq_nr = rsp->first_kr_enq;
            tcb->commit_seq_nr = rsp->commit_seq_nr;
            tcb->nr_tx_enqs = rsp->nr_tx_enqs;
            tcb->forget = rsp->forget != 0 ? 1 : 0;
        }
    } else {
        tcb = static_cast<crm_tx_copy_t *>(RDM_CREATE(crm__sbs, parent, crm_dt_tx_copy));
        std::memset(tcb, 0, sizeof *tcb);
        tcb->frb_ptr = parent;
        tcb->invocation = crm_recovery;
        if (rsp != nullptr)
            tcb->txdx = rsp->qry.txdx;
    }
    tcb->jnl_state = zeb_tx_jnl_sending;
    tcb->status = ZEB_STS_OK;
    return tcb;
}

void crmbe_delete_tcb(crm_tx_copy_t *tcb)
{
    if (tcb->trb_ptr != nullptr) {
        tcb->trb_ptr->p_tcb = nullptr;
        tcb->trb_ptr = nullptr;
    }
    crm__tcb_unlink_flush(tcb);
    RDM_DELETE(crm__sbs, tcb);
}

bool crmbe_frb_has_shd_rec_trb(crm_fr_block *frb, uint32_t krid)
{
    // A partition's key range is one whether named in its own form (kind 1)
    // or the engine's (kind 5), as journals hold it.
    auto engine_form = [](uint32_t k) {
        return CRM_KRID_KIND(k) == CRM_KIND_PARTITION ? CRM_KRID_WITH_KIND(k, CRM_KIND_ENGINE_PARTITION) : k;
    };
    uint32_t ctx = 0;
    while (auto *trb = static_cast<crm_tr_block *>(rdm_find(frb, crm_dt_tr_block, &ctx)))
        if (engine_form(trb->krid) == engine_form(krid) && trb->kr_state == crm_krs_shd_rec)
            return true;
    return false;
}

zeb_status_t crmbe_set_tcb_jnl_state(crm_tx_copy_t *tcb, uint32_t new_state, uint32_t csn)
{
    uint32_t cur = tcb->jnl_state;
    if (new_state == cur)
        return ZEB_STS_OK;
    bool allowed = false;
    uint32_t cls = 0; // the record of the change; ~0u: the entry goes
    switch (new_state) {
    case zeb_tx_jnl_voted:
        allowed = cur == zeb_tx_jnl_sending;
        cls = CRM_JRC_VOTE;
        break;
    case zeb_tx_jnl_commit:
        allowed = cur == zeb_tx_jnl_voted;
        // All messages copied: the VOTE record says all there is.
        cls = tcb->nr_kr_enqs != tcb->enqs_from_tr ? (uint32_t)CRM_JRC_COMMIT : 0u;
        break;
    case zeb_tx_jnl_abort:
        allowed = cur == zeb_tx_jnl_voted;
        cls = ~0u;
        break;
    case zeb_tx_jnl_pri_done:
        allowed = cur == zeb_tx_jnl_commit;
        cls = CRM_JRC_PRI_DONE;
        break;
    case zeb_tx_jnl_sec_done:
        allowed = cur == zeb_tx_jnl_pri_done || cur == zeb_tx_jnl_commit;
        break;
    case zeb_tx_jnl_pri_forget:
        allowed = cur == zeb_tx_jnl_sec_done || cur == zeb_tx_jnl_pri_done;
        cls = CRM_JRC_PRI_FORGET;
        break;
    default:
        break;
    }
    if (!allowed)
        return crm__tcb_refused(tcb, new_state);

    if (tcb->frb_ptr == nullptr) {
        // The copy journal is not open here: its node writes for us.
        if (new_state == zeb_tx_jnl_voted)
            return ZEB_STS_INVJOUCHN; // the vote data needs the copy's own entry
        if (new_state == zeb_tx_jnl_sec_done)
            return crm__tcb_sec_done(tcb);
        if (cls != 0) {
            zeb_status_t sts = crm__tcb_write_query(tcb, cls == ~0u ? 0u : cls);
            if (!zeb_sts_ok(sts)) {
                tcb->status = sts;
                return sts;
            }
        }
        if (new_state == zeb_tx_jnl_abort) {
            crmbe_delete_tcb(tcb);
            return ZEB_STS_OK;
        }
        tcb->jnl_state = new_state;
        return ZEB_STS_OK;
    }

    zeb_status_t sts = ZEB_STS_OK;
    switch (new_state) {
    case zeb_tx_jnl_voted: {
        crm_vote_msg_data_t v = crm__tcb_vote_data(tcb, csn);
        sts = crm__tcb_write(tcb, CRM_JRC_VOTE, &v);
        if (zeb_sts_ok(sts)) {
            tcb->jnl_state = zeb_tx_jnl_voted;
            tcb->commit_seq_nr = csn;
        }
        return sts;
    }
    case zeb_tx_jnl_commit:
        if (cls != 0)
            sts = crm__tcb_write(tcb, CRM_JRC_COMMIT, nullptr);
        if (zeb_sts_ok(sts))
            tcb->jnl_state = zeb_tx_jnl_commit;
        return sts;
    case zeb_tx_jnl_abort: {
        // The copy's whole entry goes (its TRB's, when it has one).
        knl_net_full_id_t node = tcb->frb_ptr->node_id;
        if (tcb->trb_ptr != nullptr) {
            crmbe_delete_trb(tcb->trb_ptr, true);
        } else if (!crm__je_zero(tcb->copy_jnl_entry)) {
            (void)crm_jnl_delete(&tcb->copy_jnl_entry, CRM_JRC_ALL_TX, &node);
            crm_jnl_start_flush(nullptr, nullptr, nullptr, &node);
        }
        crmbe_delete_tcb(tcb);
        return ZEB_STS_OK;
    }
    case zeb_tx_jnl_pri_done:
    case zeb_tx_jnl_pri_forget:
        sts = crm__tcb_write(tcb, cls, nullptr);
        if (zeb_sts_ok(sts)) {
            tcb->jnl_state = new_state;
            crm_jnl_start_flush(nullptr, nullptr, tcb, nullptr);
        }
        return sts;
    case zeb_tx_jnl_sec_done:
        return crm__tcb_sec_done(tcb);
    default:
        return ZEB_STS_OK;
    }
}

void crmbe_tcb_flush_done(crm_tx_copy_t *tcb)
{
    crm__tcb_unlink_flush(tcb);
    switch (tcb->jnl_state) {
    case zeb_tx_jnl_voted:
    case zeb_tx_jnl_commit:
        if (tcb->trb_ptr != nullptr)
            tcb->trb_ptr->rvy_jnl_state = tcb->jnl_state;
        else
            crm__make_trb_for_tcb(tcb);
        return;
    case zeb_tx_jnl_pri_done:
        if (zeb_sts_ok(crm__tcb_sec_done(tcb)))
            tcb->status = ZEB_STS_OK;
        if (tcb->trb_ptr == nullptr && tcb->frb_ptr != nullptr &&
            crmbe_frb_has_shd_rec_trb(tcb->frb_ptr, tcb->rec_krid))
            crm__make_trb_for_tcb(tcb);
        return;
    case zeb_tx_jnl_pri_forget:
        if (tcb->applied_here)
            crm__let_applied_copy_go(tcb);
        // Otherwise its TRB keeps the entry.
        crmbe_delete_tcb(tcb);
        return;
    default: {
        char t[64];
        crm_anomaly("invalid TCB flush state %s, %s", crm_jnl_state_name(tcb->jnl_state),
                    crm_tid_text(tcb->txdx.tx_id, t, sizeof t));
        return;
    }
    }
}

bool crmbe_resolve_tcb_with_rsp(crm_tx_copy_t *tcb, const crm_rec_rsp_msg_t *rsp)
{
    char t[64];
    if (rsp != nullptr) {
        if (std::memcmp(rsp->qry.txdx.tx_id, tcb->txdx.tx_id, sizeof tcb->txdx.tx_id) != 0)
            return false;
        if (tcb->incmpl_tx_synched)
            return true;
        tcb->remember_jnl_entry = rsp->qry.jnl_entry;
        tcb->incmpl_tx_synched = 1;
        uint32_t ans = rsp->qry.jnl_state;
        switch (tcb->jnl_state) {
        case zeb_tx_jnl_voted:
            // The primary's answer decides a copy that only voted: not yet
            // decided there (sending, voted) leaves it; an abort there
            // aborts it; any later state means it committed.
            if (ans == zeb_tx_jnl_sending || ans == zeb_tx_jnl_voted) {
                ZEB_TRACE(crm__sbs, "copy of TX %s: primary still in %s", crm_tid_text(tcb->txdx.tx_id, t, sizeof t),
                          crm_jnl_state_name(ans));
                break;
            }
            if (ans == zeb_tx_jnl_abort) {
                (void)crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_abort, 0);
                return true; // the copy is gone
            }
            tcb->forget = rsp->forget != 0 ? 1 : 0;
            if (!zeb_sts_ok(crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_commit, 0)))
                break;
            if (ans == zeb_tx_jnl_commit)
                crm_jnl_start_flush(nullptr, nullptr, tcb, nullptr);
            else
                (void)crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_done, 0);
            break;
        case zeb_tx_jnl_commit:
            if (ans == zeb_tx_jnl_pri_done)
                (void)crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_done, 0);
            tcb->forget = rsp->forget != 0 ? 1 : 0;
            break;
        case zeb_tx_jnl_pri_done:
        case zeb_tx_jnl_sec_done:
            // The primary is told again that the copy is complete.
            if (tcb->jnl_state == zeb_tx_jnl_pri_done)
                (void)crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_sec_done, 0);
            else if (!tcb->copy_tx_done_in_progress)
                (void)crm__send_copy_done(tcb);
            if (!tcb->forget)
                tcb->forget = rsp->forget != 0 ? 1 : 0;
            break;
        default:
            break;
        }
        return true;
    }

    // The primary no longer has the transaction.
    if (tcb->invocation == crm_retry && tcb->copy_tx_done_in_progress)
        return false;
    if (tcb->invocation == crm_retry && tcb->jnl_state != zeb_tx_jnl_pri_forget) {
        (void)crm__send_copy_done(tcb);
        return false;
    }
    tcb->incmpl_tx_synched = 1;
    switch (tcb->jnl_state) {
    case zeb_tx_jnl_voted:
        (void)crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_abort, 0);
        break;
    case zeb_tx_jnl_pri_done:
    case zeb_tx_jnl_sec_done:
        tcb->forget = 1;
        (void)crmbe_set_tcb_jnl_state(tcb, zeb_tx_jnl_pri_forget, 0);
        break;
    case zeb_tx_jnl_pri_forget:
        crmbe_tcb_flush_done(tcb);
        break;
    default:
        tcb->status = ZEB_STS_ORPHANSHADTX;
        crm_log_tx_status(ZEB_STS_ORPHANSHADTX, &tcb->txdx);
        break;
    }
    return false;
}
