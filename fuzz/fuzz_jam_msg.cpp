// The journal access manager's messages as other ACPs send them, and the
// answers they give: any bytes of any length go into the query handler of
// dispatch code 23 from a chosen sender, or into the response handler as
// the answer to a user query of ours, to a query we passed on, or to a
// standby open request of the dead back-end scan.  The node is router and
// back end of one facility with linked back ends and routers, one of them
// of the version-2 representation (its messages are converted), and an
// unlinked one.
// The query/response manager is the real one; its sends fail at once (no
// facility link is negotiated), so every failure path of the responses
// runs too, and the timers run with their periods set to 0.
//
// Nothing may be read outside the bytes received (the message sits in a
// heap block of exactly its length), no assertion may fire, and a user's
// response handler is called at most once per query with one of the
// statuses it may get.
//
// Input: byte 0 the mode (bits 0-1: a query, an answer to a user query of
// ours, an answer to a query passed on, an answer to a standby open
// request; bits 2-4: the sender; bit 5: no facility; bit 6: the message's
// journal and opener ids replaced by those of a configured node chosen by
// byte 1; bit 7: keep the code byte as given (else taken modulo 6)); byte
// 1 the node choice; for answers bytes 2-5 the status; then the message.
#include "jnl/jam.h"
#include "jnl/jam_int.h"
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

ncf_fdb_t *fuzz__fdb;
ncf_ndb_t *fuzz__nodes[6]; // own, back end, router, both, version-2 representation, unlinked
jam_config_t fuzz__config;

// The query whose answer is being fed, and how often its user heard of it.
jam_usr_qry_blk_t *fuzz__q;
int fuzz__q_calls;

zeb_status_t fuzz__evt(jam_evt_code_t code, const knl_net_full_id_t *, ncf_fdb_t *)
{
    if (code > OPEN_FTM_JNL)
        abort();
    return ZEB_STS_OK;
}

zeb_status_t fuzz__qry(const qrm_rsp_id_t *rsp_id, ncf_ndb_t *, ncf_fdb_t *, void *body, uint32_t len)
{
    // Touch every byte the manager claims the body has.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < len; i++)
        sum = (uint8_t)(sum + static_cast<uint8_t *>(body)[i]);
    (void)jam_respond(rsp_id, &sum, 1, nullptr);
    return ZEB_STS_OK;
}

zeb_status_t fuzz__rsp(zeb_status_t status, void *data, uint32_t len, ncf_ndb_t *, ncf_fdb_t *)
{
    if (status != JAM_STS_OK && status != JAM_STS_NOROUTERAVA && status != JAM_STS_SETNODRCVY &&
        status != JAM_STS_JNLNODEUNREACH)
        abort();
    if (len != 0 && data == nullptr)
        abort();
    volatile uint8_t x = 0;
    for (uint32_t i = 0; i < len; i++)
        x = (uint8_t)(x ^ static_cast<uint8_t *>(data)[i]);
    (void)x;
    fuzz__q_calls++;
    return ZEB_STS_OK;
}

ncf_ndb_t *fuzz__node(ncf_adr_t *id, const char *name, uint32_t roles, bool linked)
{
    ncf_ndb_t *p = ncf_add_node_to_facility(fuzz__fdb, name, id, roles);
    if (p == nullptr)
        abort();
    if (linked)
        p->ndb_status |= ncf_ndb_st_connected;
    p->ndb_vers = 50200438;
    if (ncf_fac_t *f = ncf_get_fac(p, fuzz__fdb))
        f->fac_event_bits |= ncf_fev_be_zeb_gain | ncf_fev_zeb_be_gain;
    return p;
}

void fuzz__setup()
{
    env_set_process_role(env_role_acp);
    (void)knl_glo_lock();
    env_all_first_calls();
    (void)jam_first_call();
    ncf_db_create_roots();
    fuzz__fdb = ncf_add_facility("FUZZFAC", "localhost", NCF_ROLE_TR | NCF_ROLE_BE, 0, 0);
    if (fuzz__fdb == nullptr)
        abort();
    ncf_adr_t own{}, ids[5]{};
    (void)ncf_resolve_node_name("localhost", &own);
    for (uint16_t i = 0; i < 5; i++)
        knl_net_make_phiv_id((uint16_t)(0x0401 + i), &ids[i]);
    fuzz__nodes[0] = fuzz__node(&own, "localhost", NCF_ROLE_TR | NCF_ROLE_BE, true);
    fuzz__nodes[1] = fuzz__node(&ids[0], "fuzzbe", NCF_ROLE_BE, true);
    fuzz__nodes[2] = fuzz__node(&ids[1], "fuzztr", NCF_ROLE_TR, true);
    fuzz__nodes[3] = fuzz__node(&ids[2], "fuzzboth", NCF_ROLE_TR | NCF_ROLE_BE, true);
    fuzz__nodes[4] = fuzz__node(&ids[3], "fuzzv2", NCF_ROLE_TR | NCF_ROLE_BE, true);
    fuzz__nodes[5] = fuzz__node(&ids[4], "fuzzgone", NCF_ROLE_TR | NCF_ROLE_BE, false);
    for (ncf_ndb_t *p : fuzz__nodes)
        p->ndb_arch = fuzz__nodes[0]->ndb_arch;
    fuzz__nodes[4]->ndb_arch = ncf_arch_zebv2;
    fuzz__fdb->fdb_status |= ncf_fdb_st_started | ncf_fdb_st_qm_tr;
    // One journal served here, so that user queries reach a user's handler.
    jam__find_jab(fuzz__fdb, &ids[2], nullptr)->ndbptr = fuzz__nodes[0];

    // Periods of 0: what a timer starts runs within the input's turns.
    static int be_ctx_made = 0;
    if (!be_ctx_made) {
        be_ctx_made = 1;
        if (!zeb_sts_ok(qrm_dcl_query_context(&fuzz__config.qrm_be_query_ctxt, qrm_best_effort, qrm_k_sbs_jam,
                                              jam_qrm_response_handler, 0, 1, 0, nullptr)) ||
            !zeb_sts_ok(qrm_dcl_query_context(&fuzz__config.qrm_nr_query_ctxt, qrm_no_response_reqd,
                                              qrm_k_sbs_jam, nullptr, 0, 1, 0, nullptr)))
            abort();
    }
    fuzz__config.failover_enabled = 1;
    jam__config = &fuzz__config;
    struct {
        uint32_t evt;
        evt_callback_fn_t cb;
    } const rows[] = {
        {evtcod_scan_dead_be, jam_cb_scan_dead_be},
        {evtcod_resend_user_query, jam_cb_send_user_query},
        {evtcod_call_next_sby_be, jam_cb_poll_next_standby_be},
        {evtcod_dispatch_events, jam_cb_dispatch_jam_event},
    };
    for (const auto &r : rows)
        evt_listen_ex(env_sbs_jam, r.evt, r.cb, "env_sbs_jam FUZZ");
    (void)jam_declare(15, fuzz__evt, fuzz__qry, fuzz__rsp);
    (void)jam_declare(13, fuzz__evt, nullptr, nullptr);
}

void fuzz__turns()
{
    for (int i = 0; i < 8; i++) {
        (void)tim_dispatch();
        (void)evt_dispatch_all();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz__setup(), true);
    (void)ready;
    if (size < 2 || size > 4096)
        return 0;
    uint8_t mode = data[0];
    ncf_ndb_t *chosen = fuzz__nodes[1 + data[1] % 5];
    ncf_ndb_t *sender = fuzz__nodes[(mode >> 2) % 6];
    ncf_fdb_t *p_fdb = (mode & 0x20) ? nullptr : fuzz__fdb;
    data += 2;
    size -= 2;
    zeb_status_t status = ZEB_STS_OK;
    if ((mode & 3) != 0) {
        if (size < 4)
            return 0;
        memcpy(&status, data, 4);
        data += 4;
        size -= 4;
    }
    uint8_t *exact = static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
    if (size != 0)
        memcpy(exact, data, size);
    if ((mode & 0x80) == 0 && size >= 1)
        exact[0] = (uint8_t)(exact[0] % 6);
    if ((mode & 0x40) != 0) {
        if (size >= 2 + sizeof(knl_net_full_id_t))
            memcpy(exact + 2, chosen->ndb_idp, sizeof(knl_net_full_id_t));
        if (size >= 82 + sizeof(knl_net_full_id_t))
            memcpy(exact + 82, sender->ndb_idp, sizeof(knl_net_full_id_t));
    }

    switch (mode & 3) {
    case 0: {
        qrm_rsp_id_t rsp{99, qrm_k_sbs_jam};
        (void)jam_qrm_query_handler(&rsp, exact, (uint32_t)size, sender, p_fdb, 0);
        break;
    }
    case 1: {
        // A user query of ours about the chosen node's journal, its body the
        // input's first bytes, and this answer to it.
        uint32_t blen = size < 64 ? (uint32_t)size : 64u;
        fuzz__q = jam_new_query(15, chosen->ndb_idp, fuzz__fdb, blen);
        if (blen != 0)
            memcpy(fuzz__q->p_msg, exact, blen);
        fuzz__q_calls = 0;
        jam_rsp_ctx_blk_t *c = static_cast<jam_rsp_ctx_blk_t *>(RDM_CALLOC(env_sbs_jam, sizeof *c));
        c->p_uqb = fuzz__q;
        c->code = qmc_usr_qry;
        (void)jam_qrm_response_handler(status, c, size != 0 ? exact : nullptr, (uint32_t)size, 0, sender);
        fuzz__turns();
        if (fuzz__q_calls > 1)
            abort();
        if (fuzz__q_calls == 0) {
            // Still retrying: end it as a stopped facility would.
            c = static_cast<jam_rsp_ctx_blk_t *>(RDM_CALLOC(env_sbs_jam, sizeof *c));
            c->p_uqb = fuzz__q;
            c->code = qmc_usr_qry;
            (void)jam_qrm_response_handler(ZEB_STS_FACSTOPPED, c, nullptr, 0, 0, nullptr);
            if (fuzz__q_calls != 0)
                abort();
        }
        fuzz__q = nullptr;
        break;
    }
    case 2: {
        jam_rsp_ctx_blk_t *c = static_cast<jam_rsp_ctx_blk_t *>(RDM_CALLOC(env_sbs_jam, sizeof *c));
        c->next_rsp = {98, qrm_k_sbs_jam};
        c->code = qmc_usr_qry;
        (void)jam_qrm_response_handler(status, c, size != 0 ? exact : nullptr, (uint32_t)size, 0, sender);
        break;
    }
    default: {
        jam_dead_be_blk_t *d = jam__find_dbb(fuzz__fdb, 1);
        if (d->dead_be_ndbptr == nullptr) {
            d->dead_be_ndbptr = chosen;
            d->cur_sby_ndbptr = chosen;
        }
        jam_rsp_ctx_blk_t *c = static_cast<jam_rsp_ctx_blk_t *>(RDM_CALLOC(env_sbs_jam, sizeof *c));
        c->p_dbb = d;
        c->code = qmc_sby_open_req;
        (void)jam_qrm_response_handler(status, c, size != 0 ? exact : nullptr, (uint32_t)size, 0, sender);
        break;
    }
    }
    fuzz__turns();
    free(exact);
    return 0;
}
