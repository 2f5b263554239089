// A simulated core's entry for flow-control credits: charges link credit
// the way the engine will, plays an application asking for credit, sends
// raw credit queries as a peer would, and reads the results.
#include "api/api.h"
#include "api/api_msg.h"
#include "fct/fct_int.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"

#include <cstring>
#include <vector>

#ifndef ZEB_FAULT_INJECTION
#error "a simulated core needs the fault-injection points"
#endif

#define SIM_CORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct sim_fct_msg_t {
    uint32_t ipchdl;
    api_acp2app_msg_t hdr;
    uint32_t word;
};
std::vector<sim_fct_msg_t> sim_fct__msgs;
bool sim_fct__capturing;

void sim_fct__capture(uint32_t ipchdl, const void *msg, uint32_t len)
{
    sim_fct_msg_t m{};
    m.ipchdl = ipchdl;
    std::memcpy(&m.hdr, msg, sizeof m.hdr);
    if (len >= sizeof m.hdr + 4)
        std::memcpy(&m.word, static_cast<const uint8_t *>(msg) + sizeof m.hdr, 4);
    sim_fct__msgs.push_back(m);
}

qrm_qcr_t *sim_fct__ctx;
int64_t sim_fct__last_rsp = -1;
uint32_t sim_fct__last_word;

zeb_status_t sim_fct__rsp(zeb_status_t status, void *, void *msg, uint32_t len, uint32_t, ncf_ndb_t *)
{
    sim_fct__last_rsp = (int64_t)(uint32_t)status;
    sim_fct__last_word = 0;
    if (msg != nullptr && len == 4)
        std::memcpy(&sim_fct__last_word, msg, 4);
    return ZEB_STS_OK;
}

std::vector<ncf_ndb_t *> sim_fct__dst(ncf_fdb_t *p_fdb, uint32_t dir)
{
    static const uint32_t sel[] = {0, NCF_SEL_FE_CURRENT, NCF_SEL_TR_FES, NCF_SEL_TR_BES, NCF_SEL_BE_ROUTERS,
                                   NCF_SEL_FE_CURRENT, NCF_SEL_TR_BES, NCF_SEL_BE_ROUTERS, NCF_SEL_TR_FES};
    std::vector<ncf_ndb_t *> out;
    if (dir < 1 || dir > 8)
        return out;
    ncf_ndb_t **list = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex(env_sbs_fct, p_fdb, NCF_KIND_CONNECTED, sel[dir], 0, &list, &n);
    for (uint32_t i = 0; list != nullptr && list[i] != nullptr; i++)
        out.push_back(list[i]);
    if (list != nullptr)
        ncf_free_address_list(env_sbs_fct, list);
    return out;
}

} // namespace

// op 0: charge arg bytes in direction dir toward the direction's nodes;
//       the answer is the number of nodes.
// op 1: the credit a grant check sees in the direction.
// op 2 / 3: held peer / application requests of the direction.
// op 4: the journal's free bytes as the checks see them (arg; -1 real).
// op 5: an application (IPC identity arg) asks for credit in dir on
//       channel word 0x00020005.  op 12: the same for the facility id
//       given as dir (direction 1).
// op 6: credit messages to applications so far whose data word is dir;
//       op 13: closed messages so far, answer the status of the last.
// op 7: messages the ACP side refused.
// op 8 / 11: avail_credit / grant_wait_secs of the link credit toward the
//       direction's first node (INT64_MIN when there is none).
// op 9: a raw credit query to the direction's first node: arg 4 sends the
//       direction word dir in network order, any other arg that many bytes
//       of zeros.  op 10: the status of its answer (-1: none yet); op 14:
//       the answer's word.
// op 15: the node counter fct_bad_facid.  op 16: the direction's nodes.
SIM_CORE_EXPORT int64_t sim_core_fct(const char *fac, uint32_t op, uint32_t dir, int64_t arg)
{
    if (!sim_fct__capturing) {
        sim_fct__capturing = true;
        api_test_set_capture(sim_fct__capture);
    }
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac);
    if (p_fdb == nullptr)
        return INT64_MIN;
    switch (op) {
    case 0: {
        std::vector<ncf_ndb_t *> dst = sim_fct__dst(p_fdb, dir);
        if (dst.empty())
            return 0;
        dst.push_back(nullptr);
        fct_consume_link_credit(p_fdb, dst.data(), dir, (uint32_t)arg);
        return (int64_t)dst.size() - 1;
    }
    case 1: return fct_test_dir_credit(p_fdb, dir);
    case 2: return fct_test_held_peer_reqs(p_fdb, dir);
    case 3: return fct_test_held_app_reqs(p_fdb, dir);
    case 4: fct_test_set_free_jnl_bytes(arg); return 0;
    case 5:
    case 12: {
        fct_app_req_msg_t m{};
        m.pid = (uint32_t)arg;
        m.ipc_id = (uint32_t)arg;
        m.chanword = 0x00020005u;
        m.fac_id = op == 5 ? p_fdb->fdb_id : dir;
        m.msg_dir = op == 5 ? dir : 1;
        return zeb_sts_ok(evt_gen(env_sbs_api, API_EVT_APP2ACP_REQ_CREDIT, &m, sizeof m)) ? 0 : -1;
    }
    case 6: {
        int64_t n = 0;
        for (const sim_fct_msg_t &m : sim_fct__msgs)
            n += m.hdr.msgtype == FCT_MT_CREDIT && m.word == dir && m.hdr.chan == 5 && m.hdr.chan_seq == 2 &&
                 m.hdr.fac_id == p_fdb->fdb_id && m.hdr.msglen == 4;
        return n;
    }
    case 13: {
        int64_t last = 0;
        for (const sim_fct_msg_t &m : sim_fct__msgs)
            if (m.hdr.msgtype == API_MT_CLOSED)
                last = m.word;
        return last;
    }
    case 7: return fct_test_acp_bad_msgs();
    case 8:
    case 11: {
        std::vector<ncf_ndb_t *> dst = sim_fct__dst(p_fdb, dir);
        const fct_link_credit_t *lc = dst.empty() ? nullptr : fct_test_link_credit(p_fdb, dir, dst[0]);
        if (lc == nullptr)
            return INT64_MIN;
        return op == 8 ? (int64_t)lc->avail_credit : (int64_t)lc->grant_wait_secs;
    }
    case 9: {
        if (sim_fct__ctx == nullptr &&
            zeb_sts_failed(qrm_dcl_query_context(&sim_fct__ctx, QRM_K_EC_BE, qrm_k_sbs_fct, sim_fct__rsp, 0, 1, 64,
                                                 nullptr)))
            return -1;
        uint32_t sel = dir;
        std::vector<ncf_ndb_t *> dst;
        for (uint32_t d = 1; d <= 8 && dst.empty(); d++)
            dst = sim_fct__dst(p_fdb, d);
        if (dst.empty())
            return -1;
        ncf_ndb_t *one[2] = {dst[0], nullptr};
        uint8_t body[64] = {};
        uint32_t len = arg < 0 ? 0 : arg > 64 ? 64 : (uint32_t)arg;
        if (len == 4) {
            uint32_t w = knl_htonl(sel);
            std::memcpy(body, &w, 4);
        }
        sim_fct__last_rsp = -1;
        (void)qrm_query(sim_fct__ctx, one, body, len, nullptr, p_fdb, nullptr, nullptr);
        return 0;
    }
    case 10: return sim_fct__last_rsp;
    case 14: return knl_ntohl(sim_fct__last_word);
    case 15: return env_get_node_counters()->fct_bad_facid;
    case 16: return (int64_t)sim_fct__dst(p_fdb, dir).size();
    default: return INT64_MIN;
    }
}
