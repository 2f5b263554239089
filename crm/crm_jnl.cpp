// The engine's journal layer: one access block per journal node, opens
// and closes with a use count, writes of engine records (a 100-byte header
// and the class's data) to the journal or, for key ranges that run without
// one, to memory under the TKB; reads by entry and in journal order
// filtered by facility, conversion of older record versions, deletes, and
// flushes with their waiters.
//
// A transaction record that cannot reach the journal is a failure, never a
// silent success: the back end would otherwise flush nothing, report its
// vote and commit a transaction of which the journal knows nothing.
#include "crm/crm_int.h"

#include "knl/knl.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cctype>
#include <cstring>

namespace {

bool crm__jnl_first_done;
// A journal-full condition is reported once, until a write succeeds again.
bool crm__jnl_full_reported;
// Data buffer of reads whose caller asked for the header only: the krid of
// a partition record is read from its data all the same.
uint8_t crm__scratch[CRM_JNL_MAX_DATA];

// The waiter list is spelled out field by field (with the padding that
// ends its head) so that the descriptor does not depend on the order in
// which the engine's types are registered.
const char *const crm__jab_p[] = {
    "%O(knl_net_full_id_t)node_id%O(jnl_channel_t)channel%ULuse_count%O(jnl_ticket_t)last_flush_started"
    "%O(jnl_ticket_t)last_flush_done%ULjnl_delete_errors%Bown_node_jnl"
    "%O(rdm_optr_t)flush_waiters_next%O(rdm_optr_t)flush_waiters_prev%ULflush_waiters_count%ULflush_waiters_pad%Bno_defers"
    "%O(rdm_optr_t)trb_flush_waiters_next%O(rdm_optr_t)trb_flush_waiters_prev%ULtrb_flush_waiters_count"
    "%ULtrb_flush_waiters_pad%O(rdm_optr_t)tcb_flush_waiters_next%O(rdm_optr_t)tcb_flush_waiters_prev"
    "%ULtcb_flush_waiters_count%ULtcb_flush_waiters_pad"
    "%O(rdm_optr_t)pending_deletes_next%O(rdm_optr_t)pending_deletes_prev%ULpending_deletes_count"
    "%ULpending_deletes_pad",
    ""};
const char *const crm__jrec_p[] = {"%ULjr_class%ULjr_len%ULjr_enq_nr%UB*jr_buf", ""};
const char *const crm__prepare_p[] = {
    "%ULkr_id%ULbloblen%ULvreq_nr_tx_enqs%SLvreq_xid_formatid%SLvreq_xid_gtrid_len%SLvreq_xid_bqual_len"
    "%128UBxid_data",
    ""};
const char *const crm__dtx_info_p[] = {"%O(zeb_ope_flag_t)dtx_ope_flag%16UBdtx_log_id", ""};

// ---- the waiters of a flush ----

// Links that are no TKB's: place holders of the walk below, never seen by
// anyone else since the walk is the only reader of the list.
void crm__q_insert_after(crm_qlink_t *pos, crm_qlink_t *l)
{
    l->prev = pos;
    l->next = pos->next;
    pos->next->prev = l;
    pos->next = l;
}
void crm__q_unlink_mark(crm_qlink_t *l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
}

// A flushed TKB is held back while its key range must not move on yet: a
// shadow secondary keeps at most 50 CSNs ahead of the transaction now at a
// server, and a lone primary waits until the key range's latest ticket is
// on disk too.  The scan forces a flush without deferrals now and then.
bool crm__should_defer_flush_done(const crm_jnl_access_block *jab, const crm_tx_kr_block *tkb)
{
    if (jab->no_defers || crm_config()->be_no_defers_of_this_flush)
        return false;
    const crm_kr_block *krb = tkb->krb_ptr;
    if (krb == nullptr)
        return false;
    switch (krb->kr_state) {
    case crm_krs_sec_act:
        // Serial numbers: a plain unsigned comparison would hold back every
        // TKB a few CSNs ahead once the key range's CSN nears the wrap.
        return crm_csn_before(krb->cur_sr_unvoted_csn + 50u, tkb->commit_seq_nr);
    case crm_krs_pri_lone:
        return !crm_jnl_ticket_done(jab->last_flush_done, krb->latest_jnl_ticket_nr);
    default:
        return false;
    }
}

// Completes every TKB of the journal whose ticket is done.  A completion
// may delete TKBs (its own BETB's, others') and start flushes that link
// TKBs again: the walk keeps its place with a mark linked after the TKB it
// hands on, and stops at an end mark, so that a TKB linked by a completion
// waits for its own event.
crm_jnl_access_block *crm__walking; // the journal whose waiters are being walked

// The walk of a list of recovery blocks (TRBs or TCBs): each whose ticket
// is done is handed to its completion, which takes it off the list first.
void crm__complete_rblk_waiters(crm_jnl_access_block *jab, crm_qhead_t *q, jnl_ticket_t (*ticket)(crm_qlink_t *),
                                void (*done)(crm_qlink_t *))
{
    crm_qlink_t end{}, mark{};
    crm__q_insert_after(q->head.prev, &end);
    crm_qlink_t *l = q->head.next;
    while (l != &end) {
        if (!crm_jnl_ticket_done(jab->last_flush_done, ticket(l))) {
            l = l->next;
            continue;
        }
        crm__q_insert_after(l, &mark);
        done(l);
        l = mark.next;
        crm__q_unlink_mark(&mark);
    }
    crm__q_unlink_mark(&end);
}

void crm__process_done_flushes(crm_jnl_access_block *jab)
{
    ZEB_TRACE(crm__sbs, "journal %p flushed up to ticket %d", (void *)jab->channel, (int)jab->last_flush_done);
    // Should a completion ever run the event loop, a second walk of the
    // same list would meet the first one's marks: the first walk reads the
    // done ticket afresh at every step and finishes the work.
    if (crm__walking == jab)
        return;
    crm_jnl_access_block *outer = crm__walking;
    crm__walking = jab;
    crm_qhead_t *q = &jab->flush_waiters;
    crm_qlink_t end{}, mark{};
    crm__q_insert_after(q->head.prev, &end);
    crm_qlink_t *l = q->head.next;
    while (l != &end) {
        crm_tx_kr_block *tkb = CRM_Q_ENTRY(l, crm_tx_kr_block, flush_link);
        KNL_ASSERT(tkb->in_flushing_q == jab);
        if (tkb->jnl_flush_failed) {
            // Asked of a journal that was not open: no ticket of it says
            // anything about this TKB's records.
            crm__q_insert_after(l, &mark);
            crmbe_tkb_flush_failed(tkb);
            l = mark.next;
            crm__q_unlink_mark(&mark);
            continue;
        }
        if (!crm_jnl_ticket_done(jab->last_flush_done, tkb->jnl_flush_nr)) {
            l = l->next;
            continue;
        }
        if (crm__should_defer_flush_done(jab, tkb)) {
            crm_config()->be_deferred_flush_reqd = 1;
            l = l->next;
            continue;
        }
        crm__q_insert_after(l, &mark);
        // Off the list before the completion runs, so that a TKB is never
        // completed twice for one flush.
        crm_jnl_unlink_flush_waiter(tkb);
        crmbe_tkb_flush_done(tkb);
        l = mark.next;
        crm__q_unlink_mark(&mark);
    }
    crm__q_unlink_mark(&end);
    // Recovery's blocks follow, never deferred, with the same marks.
    crm__complete_rblk_waiters(jab, &jab->trb_flush_waiters, [](crm_qlink_t *w) {
        return CRM_Q_ENTRY(w, crm_tr_block, flush_link)->jnl_flush_nr;
    }, [](crm_qlink_t *w) { crmbe_trb_flush_done(CRM_Q_ENTRY(w, crm_tr_block, flush_link)); });
    crm__complete_rblk_waiters(jab, &jab->tcb_flush_waiters, [](crm_qlink_t *w) {
        return CRM_Q_ENTRY(w, crm_tx_copy_t, flush_link)->copy_jnl_flush_nr;
    }, [](crm_qlink_t *w) { crmbe_tcb_flush_done(CRM_Q_ENTRY(w, crm_tx_copy_t, flush_link)); });
    crm__walking = outer;
    jab->no_defers = 0;
    crm_config()->be_no_defers_of_this_flush = 0;
}

// A flush finished (event CRM_EVTNUM_JNL_FLUSHED, {channel, ticket}).  The
// channel is looked up among the access blocks, never dereferenced.  The
// layer posts the event itself for a journal that is not open (channel
// NULL): every such journal then completes the waiters it has.
void crm__jnl_flush_dispatch(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(jnl_flushmsg_t))
        return;
    jnl_flushmsg_t m;
    std::memcpy(&m, data, sizeof m);
    bool found = false;
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx))) {
        if (jab->channel != m.channel)
            continue;
        found = true;
        if (m.channel != nullptr && !crm_jnl_ticket_done(jab->last_flush_done, m.ticket_nr))
            jab->last_flush_done = m.ticket_nr;
        crm__process_done_flushes(jab);
        if (m.channel != nullptr)
            return;
    }
    // A journal closed before its last flush event arrived: its close wrote
    // everything out and completed its waiters.
    if (!found)
        ZEB_TRACE(crm__sbs, "flush event for channel %p without an access block", (void *)m.channel);
}

// Upper case, at most 31 characters, always terminated.
void crm__fac_upper(const char *in, size_t max, char out[32])
{
    size_t i = 0;
    for (; i < 31 && i < max && in[i] != '\0'; i++)
        out[i] = (char)std::toupper((unsigned char)in[i]);
    out[i] = '\0';
}

// Length of the data of a record of the class.  The lengths come from the
// record bodies our own code builds; a body that does not fit a record is
// refused rather than written short.
zeb_status_t crm__data_length(uint32_t jrc_class, const void *data, uint32_t *len)
{
    *len = 0;
    if (data == nullptr)
        return ZEB_STS_OK;
    const auto *b = static_cast<const uint8_t *>(data);
    uint64_t n = 0;
    switch (jrc_class) {
    case CRM_JRC_ENQ: {
        // The message body, its bytes, then its format text with the NUL.
        crm_enq_msg_data_t enq;
        std::memcpy(&enq, b, sizeof enq);
        n = sizeof enq + (uint64_t)enq.buflen;
        if (n >= CRM_JNL_MAX_DATA)
            return ZEB_STS_FATAL(ZEB_STS_INVBUFLEN);
        size_t text = strnlen(reinterpret_cast<const char *>(b + n), CRM_JNL_MAX_DATA - n);
        n += text + 1;
        break;
    }
    case CRM_JRC_VOTE:
        n = sizeof(crm_vote_msg_data_t);
        break;
    case CRM_JRC_PREPARE: {
        crm_jrc_prepare_t prep;
        std::memcpy(&prep, b, sizeof prep);
        if (prep.bloblen > CRM_PREPARE_BLOB_MAX)
            return ZEB_STS_FATAL(ZEB_STS_INVBUFLEN);
        n = sizeof prep + (uint64_t)prep.bloblen;
        break;
    }
    case CRM_JRC_DTX_INFO:
        n = sizeof(crm_dtx_info_data_t);
        break;
    case CRM_JRC_PARTITION: {
        // The partition record says its own length in its third word.
        uint32_t w;
        std::memcpy(&w, b + 8, sizeof w);
        n = w;
        break;
    }
    default:
        KNL_FATAL("crm_jnl_write? invalid class");
    }
    if (n > CRM_JNL_MAX_DATA)
        return ZEB_STS_FATAL(ZEB_STS_INVBUFLEN);
    *len = (uint32_t)n;
    return ZEB_STS_OK;
}

// A report about one transaction goes with the transaction's details; one
// without a transaction (a partition record) alone.
void crm__report(zeb_status_t sts, const crm_tx_dx_t *txdx)
{
    if (txdx != nullptr)
        crm_log_tx_status(sts, txdx);
    else
        (void)ERR_LOG(sts);
}

void crm__free_jrec(crm_jnl_rec_t *rec)
{
    ZEB_TRACE(crm__sbs, "Destroying entry %u", (unsigned)rec->jr_enq_nr);
    // The data lives in the record's own block.
    RDM_DELETE(crm__sbs, rec);
}

zeb_status_t crm__read_bufs(crm_jnl_access_block *jab, jnl_je_id_t *entry, uint16_t *recnr, uint32_t *rd_ctx,
                            uint32_t mask, crm_jnl_record_hdr_t *hdr, void *data, uint32_t *data_len,
                            uint32_t *jrc_class, uint32_t *version)
{
    void *dbuf = data != nullptr ? data : crm__scratch;
    jnl_piece_t bufs[3] = {{CRM_JNL_HDR_LEN, hdr}, {CRM_JNL_MAX_DATA, dbuf}, {0, nullptr}};
    uint32_t length = 0;
    // A read by entry with record number 0 takes the entry's first record
    // of the classes asked for.
    uint32_t cls = (rd_ctx == nullptr && jrc_class != nullptr) ? *jrc_class : 0;
    int32_t ver = 0;
    std::memset(hdr, 0, sizeof *hdr);
    zeb_status_t sts = rd_ctx != nullptr
                           ? jnl_read_next_record(jab->channel, rd_ctx, entry, recnr, mask, bufs, &length, &cls, &ver)
                           : jnl_read_record(jab->channel, entry, recnr, bufs, &length, &cls, &ver);
    if (!zeb_sts_ok(sts))
        return sts;
    if ((uint32_t)ver != CRM_JNL_RECORD_VERSION)
        crmjnl_ConvertRecord(bufs, (uint32_t)ver, length, cls);
    if (data_len != nullptr)
        *data_len = crm_jnl_read_data_len((uint32_t)ver, length, hdr);
    if (jrc_class != nullptr)
        *jrc_class = cls;
    if (version != nullptr)
        *version = (uint32_t)ver;
    return sts;
}

jnl_ticket_t crm__start_flush(crm_jnl_access_block *jab)
{
    // The scan's flush without deferrals is one flag for every journal,
    // cleared by the first journal that reports: each journal keeps its
    // own copy, or a journal that answers at once (one not open, one with
    // nothing to write) would let the busy one defer again for ever.
    if (crm_config()->be_no_defers_of_this_flush)
        jab->no_defers = 1;
    if (jab->use_count != 0) {
        jnl_ticket_t t = 0;
        zeb_status_t sts = jnl_flush_to_disk(jab->channel, &t);
        if (zeb_sts_ok(sts)) {
            jab->last_flush_started = t;
            return t;
        }
        if (!zeb_sts_same(sts, ZEB_STS_NOFLUSH))
            KNL_DIED_DOING("sts", sts);
    }
    if (jab->last_flush_started != jab->last_flush_done)
        return jab->last_flush_started;
    // Everything written is on disk: the waiters are completed by the
    // event, never inside the caller that asked.
    jnl_flushmsg_t m{jab->use_count != 0 ? jab->channel : nullptr, jab->last_flush_done};
    (void)evt_gen(crm__sbs, CRM_EVTNUM_JNL_FLUSHED, &m, sizeof m);
    return jab->last_flush_done;
}

// A delete the journal refused because it was full.  The entry is still
// on disk with everything the delete was to remove: forgotten, the
// transaction would be found again at the next open.
struct crm__pending_delete_t {
    crm_qlink_t link; // on the access block's pending_deletes
    jnl_je_id_t entry;
    uint32_t mask;
};

crm__pending_delete_t *crm__find_pending(crm_jnl_access_block *jab, const jnl_je_id_t *entry)
{
    for (crm_qlink_t *l = crm_q_first(&jab->pending_deletes); l != nullptr; l = crm_q_next(&jab->pending_deletes, l)) {
        auto *p = CRM_Q_ENTRY(l, crm__pending_delete_t, link);
        if (jnl_je_id_equal(&p->entry, entry))
            return p;
    }
    return nullptr;
}

void crm__drop_pending(crm_jnl_access_block *jab, crm__pending_delete_t *p)
{
    crm_q_remove(&jab->pending_deletes, &p->link);
    RDM_FREE(crm__sbs, p);
}

// One delete of an open journal, with what is still pending for the entry
// (so that records are always deleted in the order they were asked for).
// A full journal keeps it pending; any other outcome settles it.  One
// pending delete per entry: their number is bounded by the entries on disk.
zeb_status_t crm__delete(crm_jnl_access_block *jab, const jnl_je_id_t *entry, uint32_t mask)
{
    crm__pending_delete_t *p = crm__find_pending(jab, entry);
    uint32_t m = mask | (p != nullptr ? p->mask : 0);
    jnl_je_id_t id = *entry;
    zeb_status_t sts = jnl_delete_records(jab->channel, &id, m);
    if (zeb_sts_failed(sts) && zeb_sts_same(sts, ZEB_STS_JOUFILFUL)) {
        if (p == nullptr) {
            p = static_cast<crm__pending_delete_t *>(RDM_CALLOC(crm__sbs, sizeof *p));
            p->entry = *entry;
            crm_q_append(&jab->pending_deletes, &p->link);
        }
        p->mask = m;
        return sts;
    }
    if (p != nullptr)
        crm__drop_pending(jab, p);
    if (!zeb_sts_ok(sts)) {
        // Nothing of the classes left (another delete took them): done.
        jab->jnl_delete_errors++;
        ZEB_TRACE(crm__sbs, "Delete journal record failed with status %d delclass 0x%x location[%u %u]", (int)sts,
                  (unsigned)m, (unsigned)entry->entry_nr, (unsigned)entry->record_1_location);
    }
    return sts;
}

// Tries the journal's pending deletes in the order they were refused; the
// first that the journal still refuses ends the pass.
void crm__retry_deletes(crm_jnl_access_block *jab)
{
    uint32_t done = 0;
    while (crm_qlink_t *l = crm_q_first(&jab->pending_deletes)) {
        auto *p = CRM_Q_ENTRY(l, crm__pending_delete_t, link);
        jnl_je_id_t id = p->entry;
        zeb_status_t sts = jnl_delete_records(jab->channel, &id, p->mask);
        if (zeb_sts_failed(sts) && zeb_sts_same(sts, ZEB_STS_JOUFILFUL))
            break;
        if (zeb_sts_ok(sts))
            done++;
        crm__drop_pending(jab, p);
    }
    if (done != 0) {
        (void)ERR_LOG(ZEB_STS_JOUREDEL);
        crm_config()->be_deferred_flush_reqd = 1;
    }
}

bool crm__id_is_zero(const knl_net_full_id_t *id)
{
    const auto *b = reinterpret_cast<const uint8_t *>(id);
    for (size_t i = 0; i < sizeof *id; i++)
        if (b[i] != 0)
            return false;
    return true;
}

} // namespace

void crm_jnl_define_types(void)
{
    ddc_define_ds("crm_jnl_access_block", crm_dt_jnl_access_block, sizeof(crm_jnl_access_block),
                  alignof(crm_jnl_access_block), 0, nullptr, "", crm__jab_p);
    ddc_define_ds("crm_jnl_rec_t", crm_dt_jnl_rec, sizeof(crm_jnl_rec_t), alignof(crm_jnl_rec_t), 0, nullptr, "",
                  crm__jrec_p);
    ddc_define_ds("crm_jrc_prepare_t", crm_dt_jrc_prepare, sizeof(crm_jrc_prepare_t), alignof(crm_jrc_prepare_t), 0,
                  nullptr, "", crm__prepare_p);
    ddc_define_ds("crm_dtx_info_data_t", crm_dt_dtx_info_data, sizeof(crm_dtx_info_data_t),
                  alignof(crm_dtx_info_data_t), 0, nullptr, "", crm__dtx_info_p);
}

void crm_jnl_first_use(void)
{
    if (crm__jnl_first_done)
        return;
    crm__jnl_first_done = true;
    crm_jnl_define_types();
    (void)evt_listen_ex(crm__sbs, CRM_EVTNUM_JNL_FLUSHED, crm__jnl_flush_dispatch,
                        "env_sbs_crm CRM_EVTNUM_JNL_FLUSHED");
}

int crm_jnl_ticket_done(jnl_ticket_t last_done, jnl_ticket_t ticket)
{
    return (int32_t)((uint32_t)last_done - (uint32_t)ticket) >= 0;
}

crm_jnl_access_block *crm_jnl_find_jab(const knl_net_full_id_t *node)
{
    crm_jnl_first_use();
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    const knl_net_full_id_t *id = node != nullptr ? node : &own;
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx)))
        if (knl_net_compare_ids(&jab->node_id, id) == KNL_NET_ID_SAME)
            return jab;
    auto *jab = static_cast<crm_jnl_access_block *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_jnl_access_block));
    std::memset(jab, 0, sizeof *jab);
    jab->node_id = *id;
    jab->own_node_jnl = knl_net_compare_ids(id, &own) == KNL_NET_ID_SAME ? 1 : 0;
    crm_q_init(&jab->flush_waiters);
    crm_q_init(&jab->trb_flush_waiters);
    crm_q_init(&jab->tcb_flush_waiters);
    crm_q_init(&jab->pending_deletes);
    return jab;
}

zeb_status_t crm_jnl_open(const knl_net_full_id_t *node)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count != 0) {
        jab->use_count++;
        return ZEB_STS_OK;
    }
    zeb_status_t sts = jnl_open_journal(&jab->node_id, crm__sbs, 1, &jab->channel, CRM_EVTNUM_JNL_FLUSHED);
    if (zeb_sts_ok(sts)) {
        jab->use_count = 1;
        // Tickets start again with every open.
        jab->last_flush_started = jab->last_flush_done = 0;
    } else {
        jab->channel = nullptr;
    }
    return sts;
}

uint32_t crm_jnl_free_bytes(void)
{
    if (!crm__jnl_first_done)
        return 0;
    // Looked up without creating an access block: flow control asks every
    // second, also on nodes that never open a journal.
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx))) {
        if (!jab->own_node_jnl || jab->use_count == 0 || jab->channel == nullptr)
            continue;
        uint32_t max = 0, total = 0, used = 0;
        if (zeb_sts_failed(jnl_get_usage(jab->channel, &max, &total, &used)))
            return 0;
        // The journal may already have grown beyond what it may grow to.
        uint32_t room = max > total ? max : total;
        return room > used ? room - used : 0;
    }
    return 0;
}

uint32_t crm_jnl_entry_count(const knl_net_full_id_t *node)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    uint32_t n = 0;
    if (jab->use_count == 0 || jab->channel == nullptr || zeb_sts_failed(jnl_get_entry_count(jab->channel, &n)))
        return 0;
    return n;
}

void crm_jnl_close(const knl_net_full_id_t *node)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count == 0)
        return;
    if (--jab->use_count != 0)
        return;
    // Entry ids name entries of this journal as this open knows it; a
    // journal made again would give the same ids to other transactions.
    // What cannot be deleted now stays on disk for recovery to settle.
    crm__retry_deletes(jab);
    while (crm_qlink_t *l = crm_q_first(&jab->pending_deletes)) {
        auto *p = CRM_Q_ENTRY(l, crm__pending_delete_t, link);
        jab->jnl_delete_errors++;
        ZEB_TRACE(crm__sbs, "journal closed with a delete pending: class 0x%x location[%u %u]", (unsigned)p->mask,
                  (unsigned)p->entry.entry_nr, (unsigned)p->entry.record_1_location);
        crm__drop_pending(jab, p);
    }
    zeb_status_t sts = jnl_close_journal(jab->channel);
    if (!zeb_sts_ok(sts))
        KNL_DIED_DOING("jnl_close_journal(p_jab->channel)", sts);
    jab->channel = nullptr;
    // The close wrote out everything asked for: the waiters of flushes in
    // flight would never hear of them otherwise.
    jab->last_flush_done = jab->last_flush_started;
    if (!crm_q_empty(&jab->flush_waiters) || !crm_q_empty(&jab->trb_flush_waiters) ||
        !crm_q_empty(&jab->tcb_flush_waiters)) {
        jnl_flushmsg_t m{nullptr, jab->last_flush_done};
        (void)evt_gen(crm__sbs, CRM_EVTNUM_JNL_FLUSHED, &m, sizeof m);
    }
}

zeb_status_t crm_jnl_write(const char *fac_name, jnl_je_id_t *entry, const crm_tx_dx_t *txdx, uint32_t jrc_class,
                           const jnl_je_id_t *pjr_entry, const knl_net_full_id_t *node, const void *data)
{
    return crm_jnl_writeEx(fac_name, entry, txdx, jrc_class, pjr_entry, node, data, nullptr);
}

zeb_status_t crm_jnl_writeEx(const char *fac_name, jnl_je_id_t *entry, const crm_tx_dx_t *txdx, uint32_t jrc_class,
                             const jnl_je_id_t *pjr_entry, const knl_net_full_id_t *node, const void *data,
                             crm_tx_kr_block *tkb)
{
    uint32_t dlen = 0;
    zeb_status_t sts = crm__data_length(jrc_class, data, &dlen);
    if (!zeb_sts_ok(sts))
        return sts;

    // A key range without a journal keeps its records with the TKB, journal
    // open or not: they are what its server is given.
    if (tkb != nullptr && tkb->krb_ptr != nullptr && !tkb->krb_ptr->use_journal) {
        *entry = jnl_je_id_t{0, 0};
        return crm_jnl_write_to_memory(tkb, jrc_class, data, dlen);
    }

    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count == 0) {
        // Partition and DTX records have their own way without a journal
        // (the partition history lives in memory then).  A transaction
        // record that is not written must not count as written: the vote
        // that follows it would be reported after a flush of nothing.  An
        // ABORT needs no record to hold: an entry without a vote aborts.
        if ((jrc_class & CRM_JRC_ALL_TX) == 0 || jrc_class == CRM_JRC_ABORT)
            return ZEB_STS_OK;
        return ZEB_STS_INVJOUCHN;
    }

    if (entry->record_1_location == 0 && entry->entry_nr == 0 && (jrc_class & CRM_JRC_MAY_START_ENTRY) == 0) {
        // The entry is gone (its start could not be written, or the
        // journal was full and the entry was deleted): this record would
        // start an entry of its own that recovery could not read.  The
        // transaction has lost what it had journalled, so the record
        // fails; only an ABORT is as good unwritten.
        if (jrc_class == CRM_JRC_ABORT)
            return ZEB_STS_OK;
        crm__report(ZEB_STS_JOUOVERFL, txdx);
        return ZEB_STS_JOUOVERFL;
    }

    crm_jnl_record_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.hdr_len = CRM_JNL_HDR_LEN;
    hdr.jrc_class = jrc_class;
    if (txdx != nullptr) {
        std::memcpy(hdr.tx_id, txdx->tx_id, sizeof hdr.tx_id);
        hdr.tx_start_time = txdx->tx_start_time;
        std::memcpy(hdr.fe_user, txdx->fe_user, sizeof hdr.fe_user);
    }
    if (pjr_entry != nullptr)
        hdr.pjr_entry = *pjr_entry;
    if (fac_name != nullptr)
        std::strncpy(hdr.fac_name, fac_name, sizeof hdr.fac_name - 1);

    jnl_piece_t pieces[3] = {{CRM_JNL_HDR_LEN, &hdr}, {dlen, const_cast<void *>(data)}, {0, nullptr}};
    if (dlen == 0)
        pieces[1] = jnl_piece_t{0, nullptr};
    // A delete of the entry still pending goes first: written after it, a
    // record of a class it deletes would go with it.
    crm__pending_delete_t *pending = entry->entry_nr != 0 ? crm__find_pending(jab, entry) : nullptr;
    if (pending != nullptr)
        sts = crm__delete(jab, entry, pending->mask);
    if (pending == nullptr || !(zeb_sts_failed(sts) && zeb_sts_same(sts, ZEB_STS_JOUFILFUL)))
        sts = jnl_write_record(jab->channel, entry, jrc_class, pieces);
    if (!zeb_sts_ok(sts)) {
        bool full = zeb_sts_same(sts, ZEB_STS_JOUFILFUL);
        if (full && !crm__jnl_full_reported) {
            (void)ERR_LOG(ZEB_STS_JOUFILFUL);
            crm__jnl_full_reported = true;
        }
        if ((jrc_class & CRM_JRC_FAIL_DELETES_ENTRY) != 0) {
            (void)crm_jnl_delete(entry, CRM_JRC_ALL_TX, node);
            if (full)
                crm__report(ZEB_STS_JOUFULDEL, txdx);
        }
    } else if (crm__jnl_full_reported) {
        (void)ERR_LOG(ZEB_STS_JOUNOTFUL);
        crm__jnl_full_reported = false;
    }
    // The back end's scan flushes what was written without a waiter.
    crm_config()->be_deferred_flush_reqd = 1;
    return sts;
}

zeb_status_t crm_jnl_write_to_memory(crm_tx_kr_block *tkb, uint32_t jrc_class, const void *data, uint32_t len)
{
    crm_jnl_first_use();
    // The data lives in the record's own block: a TKB deleted with its
    // records takes their data with it.
    auto *rec = static_cast<crm_jnl_rec_t *>(RDM_ALLOC_RECORD(crm__sbs, crm_dt_jnl_rec, len));
    rdm_adopt(crm__sbs, rec, tkb, crm_dt_jnl_rec);
    rec->jr_class = jrc_class;
    rec->jr_len = len;
    rec->jr_enq_nr = tkb->enqs_from_tr;
    rec->jr_buf = len != 0 ? reinterpret_cast<uint8_t *>(rec) + sizeof *rec : nullptr;
    if (len != 0)
        std::memcpy(rec->jr_buf, data, len);
    ZEB_TRACE(crm__sbs, "Writing entry %u", (unsigned)rec->jr_enq_nr);
    return ZEB_STS_OK;
}

void *crm_jnl_find_mem_enq(crm_tx_kr_block *tkb, uint16_t *recnr, uint32_t *jrc_class, uint32_t *len)
{
    // Records below the number were delivered: they go as the walk passes.
    uint32_t ctx = 0;
    while (auto *rec = static_cast<crm_jnl_rec_t *>(rdm_find(tkb, crm_dt_jnl_rec, &ctx))) {
        if (rec->jr_enq_nr < *recnr) {
            crm__free_jrec(rec);
            continue;
        }
        if (rec->jr_enq_nr != *recnr)
            break;
        *jrc_class = rec->jr_class;
        *len = rec->jr_len;
        return rec->jr_buf;
    }
    *jrc_class = 0;
    *len = 0;
    return nullptr;
}

void crm_jnl_free_mem_recs(crm_tx_kr_block *tkb)
{
    uint32_t ctx = 0;
    while (auto *rec = static_cast<crm_jnl_rec_t *>(rdm_find(tkb, crm_dt_jnl_rec, &ctx)))
        crm__free_jrec(rec);
}

uint32_t crm_jnl_read_data_len(uint32_t version, uint32_t length, const crm_jnl_record_hdr_t *hdr)
{
    uint32_t dlen;
    if (version == CRM_JNL_VERSION_V1 || version == CRM_JNL_VERSION_V2)
        dlen = length > CRM_JNL_OLD_HDR_LEN ? length - CRM_JNL_OLD_HDR_LEN : 0;
    else if (version > CRM_JNL_RECORD_VERSION && length >= CRM_JNL_HDR_LEN && hdr->hdr_len > CRM_JNL_HDR_LEN)
        dlen = length > hdr->hdr_len ? length - hdr->hdr_len : 0;
    else
        dlen = length > CRM_JNL_HDR_LEN ? length - CRM_JNL_HDR_LEN : 0;
    return dlen > CRM_JNL_MAX_DATA ? CRM_JNL_MAX_DATA : dlen;
}

zeb_status_t crm_jnl_read(const jnl_je_id_t *entry, uint16_t *recnr, uint32_t *jrc_class,
                          const knl_net_full_id_t *node, crm_jnl_record_hdr_t *hdr, void *data, uint32_t *data_len,
                          uint32_t *version)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count == 0)
        return ZEB_STS_INVJOUCHN;
    jnl_je_id_t id = *entry;
    return crm__read_bufs(jab, &id, recnr, nullptr, 0, hdr, data, data_len, jrc_class, version);
}

zeb_status_t crm_jnl_read_next(uint32_t *read_ctx, jnl_je_id_t *entry, uint16_t *recnr, const char *fac_name,
                               uint32_t mask, uint32_t *jrc_class, crm_tx_dx_t *txdx, const knl_net_full_id_t *node,
                               crm_jnl_record_hdr_t *hdr, void *data, uint32_t *data_len)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count == 0)
        return ZEB_STS_INVJOUCHN;
    if (mask == 0)
        mask = CRM_JRC_ALL_TX;
    char want[32];
    crm__fac_upper(fac_name != nullptr ? fac_name : "", 31, want);
    for (;;) {
        uint32_t cls = 0;
        uint32_t dlen = 0;
        void *dbuf = data != nullptr ? data : crm__scratch;
        zeb_status_t sts = crm__read_bufs(jab, entry, recnr, read_ctx, mask, hdr, dbuf, &dlen, &cls, nullptr);
        if (!zeb_sts_ok(sts))
            return sts;
        // A partition record of the own journal holds a krid that is in
        // use here, whichever facility it belongs to.  A record too short
        // to hold the word names no krid.
        if (cls == CRM_JRC_PARTITION && jab->own_node_jnl && dlen >= 80) {
            uint32_t krid;
            std::memcpy(&krid, static_cast<const uint8_t *>(dbuf) + 76, sizeof krid);
            rsc_set_krid(1, krid);
        }
        char got[32];
        crm__fac_upper(hdr->fac_name, sizeof hdr->fac_name, got);
        if (std::strcmp(got, want) != 0)
            continue;
        if (jrc_class != nullptr)
            *jrc_class = cls;
        if (data_len != nullptr)
            *data_len = dlen;
        if (txdx != nullptr) {
            std::memcpy(txdx->tx_id, hdr->tx_id, sizeof txdx->tx_id);
            txdx->tx_start_time = hdr->tx_start_time;
            std::memcpy(txdx->fe_user, hdr->fe_user, sizeof txdx->fe_user);
        }
        return sts;
    }
}

void crmjnl_ConvertRecord(const jnl_piece_t *bufs, uint32_t version, uint32_t length, uint32_t jrc_class)
{
    (void)jrc_class;
    bool old = version == CRM_JNL_VERSION_V1 || version == CRM_JNL_VERSION_V2;
    bool newer = false;
    if (!old && version > CRM_JNL_RECORD_VERSION && bufs[0].length >= 4 && length >= 4) {
        uint32_t hl;
        std::memcpy(&hl, bufs[0].pointer, sizeof hl);
        newer = hl > CRM_JNL_HDR_LEN;
    }
    if (!old && !newer)
        return;

    // Gather what was read (never more than the buffers hold).
    uint32_t cap = 0;
    for (const jnl_piece_t *b = bufs; b->length != 0; b++)
        cap += b->length;
    uint32_t n = length < cap ? length : cap;
    auto *tmp = static_cast<uint8_t *>(RDM_MALLOC(crm__sbs, n + 1));
    uint32_t at = 0;
    for (const jnl_piece_t *b = bufs; b->length != 0 && at < n; b++) {
        uint32_t k = b->length < n - at ? b->length : n - at;
        std::memcpy(tmp + at, b->pointer, k);
        at += k;
    }

    crm_jnl_record_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    uint32_t data_from;
    if (old) {
        // 88 bytes: class, tx id, start time, user, facility; no length
        // word and no partition record entry.
        uint8_t o[CRM_JNL_OLD_HDR_LEN] = {};
        std::memcpy(o, tmp, n < sizeof o ? n : sizeof o);
        hdr.hdr_len = CRM_JNL_HDR_LEN;
        std::memcpy(&hdr.jrc_class, o + 0, 4);
        std::memcpy(hdr.tx_id, o + 4, 28);
        std::memcpy(&hdr.tx_start_time, o + 32, 8);
        std::memcpy(hdr.fe_user, o + 40, 16);
        std::memcpy(hdr.fac_name, o + 56, 31);
        hdr.fac_name[31] = '\0';
        data_from = CRM_JNL_OLD_HDR_LEN;
    } else {
        std::memcpy(&hdr, tmp, n < sizeof hdr ? n : sizeof hdr);
        std::memcpy(&data_from, tmp, sizeof data_from);
    }
    std::memcpy(bufs[0].pointer, &hdr, bufs[0].length < sizeof hdr ? bufs[0].length : sizeof hdr);
    uint32_t left = n > data_from ? n - data_from : 0;
    const uint8_t *src = tmp + (n > data_from ? data_from : n);
    for (const jnl_piece_t *b = bufs + 1; b->length != 0 && left != 0; b++) {
        uint32_t k = b->length < left ? b->length : left;
        std::memcpy(b->pointer, src, k);
        src += k;
        left -= k;
    }
    RDM_FREE(crm__sbs, tmp);
}

zeb_status_t crm_jnl_delete(jnl_je_id_t *entry, uint32_t mask, const knl_net_full_id_t *node)
{
    if (entry->entry_nr == 0 && entry->record_1_location == 0)
        return ZEB_STS_OK;
    if (mask == 0)
        mask = CRM_JRC_ALL_TX;
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    zeb_status_t sts = ZEB_STS_OK;
    if (jab->use_count != 0) {
        sts = crm__delete(jab, entry, mask);
        if (zeb_sts_failed(sts) && zeb_sts_same(sts, ZEB_STS_JOUFILFUL)) {
            // Kept and tried again by the scan: the caller may forget the
            // entry as it would after a delete that was done.
            crmbe_start_scan();
        }
    }
    if (mask == CRM_JRC_ALL_TX)
        *entry = jnl_je_id_t{0, 0};
    crm_config()->be_deferred_flush_reqd = 1;
    return sts;
}

void crm_jnl_unlink_flush_waiter(crm_tx_kr_block *tkb)
{
    if (tkb->in_flushing_q == nullptr)
        return;
    crm_q_remove(&tkb->in_flushing_q->flush_waiters, &tkb->flush_link);
    tkb->in_flushing_q = nullptr;
}

void crm_jnl_start_flush(crm_tx_kr_block *tkb, void *trb, void *tcb, const knl_net_full_id_t *node)
{
    if (tkb != nullptr) {
        // A TKB made here journals to the own node; an id never set names
        // no other journal, and a flush of the wrong journal would let the
        // vote go before its record is on disk.
        const knl_net_full_id_t *id = crm__id_is_zero(&tkb->jnl_node_id) ? nullptr : &tkb->jnl_node_id;
        crm_jnl_access_block *jab = crm_jnl_find_jab(id);
        // A journal that is not open writes nothing: the TKB waits all the
        // same, and the flushed event that follows fails it instead of
        // completing it (its vote must not leave on a flush of nothing).
        // Once failed it stays so until the failure has been handled.
        if (jab->use_count == 0)
            tkb->jnl_flush_failed = ZEB_TRUE;
        jnl_ticket_t t = crm__start_flush(jab);
        if (tkb->in_flushing_q != jab) {
            crm_jnl_unlink_flush_waiter(tkb);
            crm_q_append(&jab->flush_waiters, &tkb->flush_link);
            tkb->in_flushing_q = jab;
        }
        tkb->jnl_flush_nr = t;
        if (tkb->krb_ptr != nullptr)
            tkb->krb_ptr->latest_jnl_ticket_nr = t;
        return;
    }
    if (trb != nullptr) {
        // A TRB waits on the journal it was found in.
        auto *r = static_cast<crm_tr_block *>(trb);
        crm_jnl_access_block *jab = crm_jnl_find_jab(&r->frb_ptr->node_id);
        jnl_ticket_t t = crm__start_flush(jab);
        if (r->in_flushing_q != jab) {
            if (r->in_flushing_q != nullptr)
                crm_q_remove(&r->in_flushing_q->trb_flush_waiters, &r->flush_link);
            crm_q_append(&jab->trb_flush_waiters, &r->flush_link);
            r->in_flushing_q = jab;
        }
        r->jnl_flush_nr = t;
        return;
    }
    if (tcb != nullptr) {
        // A TCB waits on the journal that holds the copy: its FRB's, or the
        // copying key range's copy journal.
        auto *c = static_cast<crm_tx_copy_t *>(tcb);
        const knl_net_full_id_t *id = c->frb_ptr != nullptr   ? &c->frb_ptr->node_id
                                      : c->krb_ptr != nullptr ? &c->krb_ptr->ctr_be
                                                              : nullptr;
        crm_jnl_access_block *jab = crm_jnl_find_jab(id);
        jnl_ticket_t t = crm__start_flush(jab);
        if (c->copy_jnl_flush_q != jab) {
            if (c->copy_jnl_flush_q != nullptr)
                crm_q_remove(&c->copy_jnl_flush_q->tcb_flush_waiters, &c->flush_link);
            crm_q_append(&jab->tcb_flush_waiters, &c->flush_link);
            c->copy_jnl_flush_q = jab;
        }
        c->copy_jnl_flush_nr = t;
        return;
    }
    crm_jnl_start_flush_node(node);
}

void crm_jnl_vote_flush_hint(crm_tx_kr_block *tkb)
{
    crm_kr_block *krb = tkb->krb_ptr;
    if (krb == nullptr)
        return;
    const knl_net_full_id_t *id = crm__id_is_zero(&tkb->jnl_node_id) ? nullptr : &tkb->jnl_node_id;
    crm_jnl_access_block *jab = crm_jnl_find_jab(id);
    if (jab->use_count == 0)
        return;
    // A walk of the key range's transactions: as many as its clients have
    // in flight, once per vote.
    uint32_t more = 0;
    for (crm_qlink_t *l = crm_q_first(&krb->tkb_q); l != nullptr; l = crm_q_next(&krb->tkb_q, l)) {
        auto *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
        if (t != tkb && t->jnl_state == zeb_tx_jnl_sending &&
            (t->sr_state == crm_tks_deq || t->sr_state == crm_tks_vreq))
            more++;
    }
    jnl_flush_hint(jab->channel, more);
    // Alone: no other transaction of the node's back end is at a server, on
    // its way to one or waiting for one (those left are finished and only
    // wait for their forget).  Nothing can come for this ACP to do while the
    // vote's record goes to the disk, so the write is done here rather than
    // by the writer thread, whose wake-up would add to a lone client's
    // commit.
    bool alone = more == 0;
    for (crm_qlink_t *kl = crm_q_first(&crm_g.krbs); kl != nullptr && alone; kl = crm_q_next(&crm_g.krbs, kl)) {
        auto *k = CRM_Q_ENTRY(kl, crm_kr_block, all_link);
        for (crm_qlink_t *l = crm_q_first(&k->tkb_q); l != nullptr; l = crm_q_next(&k->tkb_q, l)) {
            auto *t = CRM_Q_ENTRY(l, crm_tx_kr_block, krb_link);
            if (t != tkb && t->sr_state <= crm_tks_commit) {
                alone = false;
                break;
            }
        }
    }
    jnl_flush_alone(jab->channel, alone ? 1 : 0);
}

void crm_jnl_start_flush_node(const knl_net_full_id_t *node)
{
    if (node != nullptr) {
        (void)crm__start_flush(crm_jnl_find_jab(node));
        return;
    }
    crm_jnl_first_use();
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx)))
        (void)crm__start_flush(jab);
}

void crm_write_dtx_info(const char *fac_name, uint32_t ope_flags, const uint8_t log_id16[16], jnl_je_id_t *entry)
{
    // An entry of its own, under no transaction: what a journal search
    // finds when it rebuilds the facility's binding to its resource
    // manager's log after a restart or a takeover.
    crm_dtx_info_data_t dtx_info_data;
    std::memset(&dtx_info_data, 0, sizeof dtx_info_data);
    dtx_info_data.dtx_ope_flag = ope_flags & (ZEB_OPE_KOLVANE_MANAGED | ZEB_OPE_XA_MANAGED);
    if (log_id16 != nullptr)
        std::memcpy(dtx_info_data.dtx_log_id, log_id16, sizeof dtx_info_data.dtx_log_id);
    crm_tx_dx_t txdx;
    std::memset(&txdx, 0, sizeof txdx);
    (void)tim_get_current_time(&txdx.tx_start_time);
    knl_net_full_id_t local_adr;
    knl_net_get_my_full_id(&local_adr);
    jnl_je_id_t entry_id{0, 0};
    zeb_status_t sts =
        crm_jnl_write(fac_name, &entry_id, &txdx, CRM_JRC_DTX_INFO, nullptr, &local_adr, &dtx_info_data);
    if (!zeb_sts_ok(sts))
        KNL_DIED_DOING("crm_jnl_write( fac_id->fdb_f_name, &entry_id, &txdx, CRM_JRC_DTX_INFO, NULL, &local_adr, "
                       "&dtx_info_data)",
                       sts);
    if (entry != nullptr)
        *entry = entry_id;
    crm_jnl_start_flush_node(&local_adr);
}

void crm_jnl_retry_deletes(void)
{
    if (!crm__jnl_first_done)
        return;
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx)))
        if (jab->use_count != 0)
            crm__retry_deletes(jab);
}

uint32_t crm_jnl_deletes_pending(void)
{
    if (!crm__jnl_first_done)
        return 0;
    uint32_t n = 0, ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx)))
        n += jab->pending_deletes.count;
    return n;
}
