// The engine's user of the journal access manager (dispatch code 15) and
// the journal search, as far as the partition history needs it: when the
// own journal is opened for a facility, its partition records go to the
// partition subsystem (rsc_AddPHR), the transactions are counted against
// their partition records (rsc_UpdatePhr), and at the end the history is
// purged (rsc_PurgePhr, which also lets parked server opens run).
//
// The search does not ask for an entry's journal state (crm_jstate.cpp);
// recovery will.  Until then every entry is counted at its first record
// when that record names a partition record: an entry that recovery would
// find finished is counted too, so a history record may be kept that could
// go.  Keeping too much is safe.
//
// One record is read per pass of the event loop (a 0-second timer of
// CRM_EVTNUM_TX_RCVY_FIND whose data is the search's number, not its
// address), so a long journal does not hold up the ACP.
#include "crm/crm_int.h"

#include "knl/knl.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#ifdef ZEB_FAULT_INJECTION
#include "jnl/jam_int.h"
#endif

#include <cstdio>
#include <cstring>

namespace {

// Classes the search reads: ENQ, VOTE, ABORT, EXCEPTION, PREPARE and the
// partition records.
constexpr uint32_t crm__search_classes = 0x20A0Bu;

// One search of a (journal node, facility); plain memory of crm, on a list.
struct crm__search_t {
    crm__search_t *next;
    knl_net_full_id_t node;
    uint32_t fdb_id;          /* the facility, looked up again at each step */
    uint32_t seq;             /* the handle the step timer carries */
    uint32_t read_ctx;
    uint32_t timer_id;        /* pending step; 0 none */
    uint32_t history;         /* the own journal: partition records count */
    uint32_t done;            /* the end of the journal was reached */
};

crm__search_t *crm__searches;
uint32_t crm__search_seq;
bool crm__started;
uint8_t crm__data[CRM_JNL_MAX_DATA];

crm__search_t *crm__find(const knl_net_full_id_t *node, uint32_t fdb_id)
{
    for (crm__search_t *s = crm__searches; s != nullptr; s = s->next)
        if (s->fdb_id == fdb_id && knl_net_compare_ids(&s->node, node) == KNL_NET_ID_SAME)
            return s;
    return nullptr;
}

void crm__free(crm__search_t *gone)
{
    for (crm__search_t **pp = &crm__searches; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == gone) {
            *pp = gone->next;
            break;
        }
    }
    if (gone->timer_id != 0)
        (void)tim_cancel_timer_id(gone->timer_id);
    RDM_FREE(crm__sbs, gone);
}

const char *crm__node_text(const knl_net_full_id_t *node)
{
    return rsc_node_id_text(node);
}

void crm__arm(crm__search_t *s)
{
    uint32_t seq = s->seq;
    (void)tim_set_timer(crm__sbs, CRM_EVTNUM_TX_RCVY_FIND, &seq, sizeof seq, 0, &s->timer_id);
}

void crm__end(crm__search_t *s, ncf_fdb_t *p_fdb)
{
    s->done = 1;
    (void)jam_report_jnl_opened(&s->node, p_fdb);
    char node_name[64];
    std::snprintf(node_name, sizeof node_name, "%s", crm__node_text(&s->node));
    (void)ERR_LOG(ZEB_STS_JOUSEACOM, node_name, p_fdb->fdb_f_name, 0);
    if (s->history) {
        if (rsc_fad_t *fad = rsc_find_fad(p_fdb))
            rsc_PurgePhr(fad);
    }
}

// One step: one record of the journal.
void crm__step(crm__search_t *s, ncf_fdb_t *p_fdb)
{
    if (!s->history) {
        // A journal of another node: its transactions are recovery's
        // (not built yet), and no partition history comes from it.
        crm__end(s, p_fdb);
        return;
    }
    jnl_je_id_t entry{0, 0};
    uint16_t recnr = 0;
    uint32_t cls = 0;
    uint32_t dlen = 0;
    crm_jnl_record_hdr_t hdr;
    zeb_status_t sts = crm_jnl_read_next(&s->read_ctx, &entry, &recnr, p_fdb->fdb_f_name, crm__search_classes, &cls,
                                         nullptr, &s->node, &hdr, crm__data, &dlen);
    if (!zeb_sts_ok(sts)) {
        if (!zeb_sts_same(sts, JNL_STS_RNF))
            ZEB_TRACE(crm__sbs, "journal search of %s ends on status 0x%08x", crm__node_text(&s->node),
                      (unsigned)sts);
        crm__end(s, p_fdb);
        return;
    }
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad != nullptr) {
        if (cls == CRM_JRC_PARTITION) {
            p_fdb->fdb_cn_rsc_pjr_jnl_read++;
            (void)rsc_AddPHR(fad, crm__data, dlen, &entry);
        } else if (recnr == 1 && (hdr.pjr_entry.entry_nr != 0 || hdr.pjr_entry.record_1_location != 0)) {
            (void)rsc_UpdatePhr(fad, &hdr.pjr_entry, 0);
        }
    }
    crm__arm(s);
}

void crm__find_tx_to_recover_now(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint32_t seq;
    if (data == nullptr || len < sizeof seq)
        return;
    std::memcpy(&seq, data, sizeof seq);
    crm__search_t *s = crm__searches;
    while (s != nullptr && s->seq != seq)
        s = s->next;
    if (s == nullptr)
        return; // closed meanwhile
    s->timer_id = 0;
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(s->fdb_id);
    if (p_fdb == nullptr) {
        // The facility went without closing the journal for it.
        crm_jnl_close(&s->node);
        crm__free(s);
        return;
    }
    crm__step(s, p_fdb);
}

void crm__open(const knl_net_full_id_t *node, ncf_fdb_t *p_fdb, bool ftm)
{
    crm__search_t *s = crm__find(node, p_fdb->fdb_id);
    if (s == nullptr) {
        zeb_status_t sts = crm_jnl_open(node);
        if (!zeb_sts_ok(sts)) {
            ZEB_TRACE(crm__sbs, "open of the journal of %s failed, status 0x%08x", crm__node_text(node),
                      (unsigned)sts);
            jam_report_jnl_open_failed(node, p_fdb, sts);
            return;
        }
        s = static_cast<crm__search_t *>(RDM_CALLOC(crm__sbs, sizeof(crm__search_t)));
        s->node = *node;
        s->fdb_id = p_fdb->fdb_id;
        s->next = crm__searches;
        crm__searches = s;
    } else if (s->timer_id != 0) {
        // Opened again: the search starts over.
        (void)tim_cancel_timer_id(s->timer_id);
        s->timer_id = 0;
    }
    if (++crm__search_seq == 0)
        ++crm__search_seq;
    s->seq = crm__search_seq;
    s->read_ctx = 0;
    s->done = 0;
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    s->history = (!ftm && jab->own_node_jnl && rsc_find_fad(p_fdb) != nullptr) ? 1 : 0;
    char node_name[64];
    std::snprintf(node_name, sizeof node_name, "%s", crm__node_text(node));
    (void)ERR_LOG(ZEB_STS_COMJOUSEA, node_name, p_fdb->fdb_f_name);
    crm__step(s, p_fdb);
}

void crm__close(const knl_net_full_id_t *node, ncf_fdb_t *p_fdb)
{
    crm__search_t *s = crm__find(node, p_fdb->fdb_id);
    if (s == nullptr)
        return;
    crm_jnl_close(node);
    crm__free(s);
}

} // namespace

zeb_status_t crm_jam_event_handler(jam_evt_code_t code, const knl_net_full_id_t *node, ncf_fdb_t *p_fdb)
{
    ZEB_TRACE(crm__sbs, "journal event %s for %s",
              code <= OPEN_FTM_JNL ? jam_evt_code_names[code] : "?", crm__node_text(node));
    if (node == nullptr || p_fdb == nullptr)
        return ZEB_STS_OK;
    switch (code) {
    case OPEN_JNL:
        crm__open(node, p_fdb, false);
        break;
    case OPEN_FTM_JNL:
        crm__open(node, p_fdb, true);
        break;
    case CLOSE_JNL:
        crm__close(node, p_fdb);
        break;
    default:
        // JNL_UP repeats the engine's outstanding done writes; JNL_DOWN
        // is ignored.
        break;
    }
    return ZEB_STS_OK;
}

zeb_status_t crm_jam_startup(void)
{
    if (env_get_process_role() != env_role_acp)
        return ZEB_STS_OK;
    crm_jnl_first_use();
    if (!crm__started) {
        (void)evt_listen_ex(crm__sbs, CRM_EVTNUM_TX_RCVY_FIND, crm__find_tx_to_recover_now,
                            "env_sbs_crm CRM_EVTNUM_TX_RCVY_FIND");
        crm__started = true;
    }
    return jam_declare(JAM_DSP_CODE_ENGINE, crm_jam_event_handler, nullptr, crm_jam_response_dispatch);
}

#ifdef ZEB_FAULT_INJECTION
void crm_test_release_jam_user(void)
{
    while (crm__searches != nullptr) {
        crm__search_t *s = crm__searches;
        crm_jnl_close(&s->node);
        crm__free(s);
    }
    jam_msg_test_undeclare(JAM_DSP_CODE_ENGINE);
}
#endif
