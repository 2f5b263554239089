// A router's key ranges under a stream of messages from three back ends:
// server declarations, declare statuses, server-class deletions (each
// built from a few input bytes, so that most of them pass the checks and
// reach the handlers), raw messages, and back-end losses.  Every message
// goes through the dispatcher in network order as a peer's would.  After
// each one the router's state must hold:
// - every tree node belongs to a live key-range block, and every node of
//   every block is in the tree;
// - the in-order walk is strictly increasing and the ranges do not meet;
// - the tree's height is within the balanced bound;
// - a block's primary and secondary, when set, are its own state blocks;
//   at most one state block per node per block; no priority of 0.
//
// Input: a sequence of records.  Byte 0: bits 0-1 the sender, bits 2-4 the
// kind (0-3 DCLSRV, 4 DCLSTS, 5 DELSCL, 6 raw message, 7 back-end loss);
// then the kind's bytes (see fuzz__dclsrv; raw: a length byte and that
// many bytes).
#include "rsc/rsc_msg.h"

#include "knl/knl_net.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/rdm.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

ncf_fdb_t *fuzz__fdb;
rsc_fad_t *fuzz__fad;
ncf_ndb_t *fuzz__be[3];

void fuzz__setup()
{
    env_set_process_role(env_role_acp);
    env_all_first_calls();
    (void)env_prm_create_space();
    (void)env_prm_set_parameter(env_prm_scope_group, RSC_PARTITION_PARAM, "64");
    if (rsc_first_call() != ZEB_STS_OK || qrm_first_call() != ZEB_STS_OK)
        return;
    ncf_db_create_roots();
    if (rsc_startup() != ZEB_STS_OK)
        return;
    fuzz__fdb = ncf_add_facility("FUZZRTR", "localhost", NCF_ROLE_TR, 0, 0);
    if (fuzz__fdb == nullptr)
        return;
    fuzz__fdb->fdb_status |= ncf_fdb_st_started;
    static const char *const names[3] = {"fuzzbe1", "fuzzbe2", "fuzzbe3"};
    const uint32_t vers[3] = {50200438, 40100000, 30200000};
    for (int i = 0; i < 3; i++) {
        ncf_adr_t a{};
        knl_net_make_phiv_id((uint16_t)(0x0411 + i), &a);
        fuzz__be[i] = ncf_add_node_to_facility(fuzz__fdb, names[i], &a, NCF_ROLE_BE);
        if (fuzz__be[i] == nullptr)
            return;
        fuzz__be[i]->ndb_vers = vers[i];
        fuzz__be[i]->ndb_arch = ncf_arch_i386;
    }
    ncf_event_data_t d{ncf_get_own_ndb(), fuzz__fdb};
    rsc_ncf_event(env_sbs_ncf, ncf_ev_facility_up, &d, sizeof d);
    fuzz__fad = rsc_find_fad(fuzz__fdb);
    if (fuzz__fad != nullptr)
        fuzz__fad->fad_flags |= rsc_fad_tr;
}

struct fuzz__in_t {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
};

void fuzz__send(ncf_ndb_t *from, std::vector<uint8_t> &m, bool convert)
{
    if (convert && rsc__cnvrt_msg(m.data(), (uint32_t)m.size(), 1) != ZEB_STS_OK)
        return; /* the writer's own check refused it: nothing to send */
    // A heap block of exactly the message's length, so a read past it shows.
    uint8_t *b = static_cast<uint8_t *>(malloc(m.empty() ? 1 : m.size()));
    if (!m.empty())
        memcpy(b, m.data(), m.size());
    qrm_rsp_id_t rsp{0, qrm_k_sbs_rsc};
    if (rsc__qrm_dispatcher(&rsp, b, (uint32_t)m.size(), from, fuzz__fdb, 0) != ZEB_STS_OK)
        abort();
    free(b);
}

// DCLSRV: krid, priority, flags, state, instance and policy, access, then
// 1 or 2 segments (kind, offset, low and high), the cluster id.
void fuzz__dclsrv(ncf_ndb_t *from, fuzz__in_t &in)
{
    const uint8_t krid = in.byte(), seq = in.byte(), fl = in.byte(), pst = in.byte(), inst = in.byte();
    const uint8_t acc = in.byte(), segb = in.byte();
    static const uint32_t kinds[4][2] = {{0, 4}, {4, 2}, {1, 1}, {6, 3}};
    const uint32_t nsegs = 1 + (segb & 1);
    uint32_t k = 0;
    rsc_ksd_t ksd[2];
    uint32_t off = 0;
    for (uint32_t i = 0; i < nsegs; i++) {
        const uint8_t s = in.byte();
        const uint32_t *kind = kinds[s & 3];
        // bit 2: an alternative of the field before (same offset)
        if (i > 0 && (s & 4))
            off = ksd[i - 1].ksd_offset;
        else
            off += (s >> 3) & 3;
        ksd[i] = rsc_ksd_t{{'k', 's', 'd', 0}, kind[0], kind[1], off};
        if (!(i > 0 && (s & 4)))
            off += kind[1];
        k += kind[1];
    }
    std::vector<uint8_t> m(RSC_DCLSRV_LEN(nsegs, k), 0);
    rsc_qrmmsg_dclsrv_t h{};
    h.qrmmsg_header.type = QRMMSG_K_DCLSRV;
    h.qrmmsg_header.instance = inst & 3;
    h.qrmmsg_header.failover_policy = (inst >> 2) & 3;
    h.dclsrv_cluid[0] = (char)('A' + (fl >> 6));
    h.dclsrv_msg_len = (uint32_t)m.size();
    h.dclsrv_access = acc & 1;
    h.dclsrv_pst = pst % 20;
    h.dclsrv_krid = (krid & 0x80) ? (krid & 7) : 0x01000000u | (krid & 7);
    h.dclsrv_seq_nr = seq == 255 ? UINT32_MAX : seq == 254 ? UINT32_MAX - 1 : seq;
    h.dclsrv_dclflg = RSC_OPE_SERVER | ((fl & 1) ? RSC_OPE_SHADOW : 0) | ((fl & 2) ? RSC_OPE_NO_STANDBY : 0) |
                      ((fl & 4) ? RSC_OPE_STRICT_SHD_ORDER : 0) | ((fl & 8) ? RSC_DCLSRV_SHADOW_ON : 0) |
                      ((fl & 16) ? RSC_DCLSRV_SHADOW_OFF : 0);
    h.dclsrv_nr_keysegs = nsegs;
    h.dclsrv_key_info_len = 16 * nsegs + 2 * k;
    memcpy(m.data(), &h, sizeof h);
    memcpy(m.data() + sizeof h, ksd, 16 * nsegs);
    uint8_t *b = m.data() + sizeof h + 16 * nsegs;
    for (uint32_t i = 0; i < 2 * k; i++)
        b[i] = in.byte() & 0x1F; /* small values: ranges meet often */
    fuzz__send(from, m, true);
}

int fuzz__collect(rsc_node_list_t *n, void *ctx)
{
    static_cast<std::vector<rsc_node_list_t *> *>(ctx)->push_back(n);
    return 1;
}

void fuzz__check()
{
    rsc_fad_t *fad = fuzz__fad;
    std::set<rsc_krb_t *> live;
    uint32_t want_nodes = 0, ctx = 0;
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &ctx))) {
        live.insert(krb);
        want_nodes += krb->krb_node_count;
        std::set<ncf_ndb_t *> nodes;
        bool pri = krb->krb_pri_act_bpsbptr == nullptr, sec = krb->krb_sec_act_bpsbptr == nullptr;
        uint32_t bctx = 0;
        while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &bctx))) {
            if (!nodes.insert(b->bpsb_ndbptr).second || b->bpsb_seq_nr == 0 || b->bpsb_krbptr != krb)
                abort();
            pri = pri || b == krb->krb_pri_act_bpsbptr;
            sec = sec || b == krb->krb_sec_act_bpsbptr;
        }
        if (!pri || !sec)
            abort();
    }
    std::vector<rsc_node_list_t *> order;
    (void)rsc_krt_traverse(fad->fad_krbroot, fuzz__collect, &order);
    if (order.size() != want_nodes || (fad->fad_krbroot != nullptr && fad->fad_krbroot->krt_nodes != want_nodes))
        abort();
    for (size_t i = 0; i < order.size(); i++) {
        if (live.count(order[i]->bpsb_krbptr) == 0)
            abort();
        if (i > 0 && rsc_krt_compare_boxes(fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr,
                                           order[i - 1]->krb_low_bound_data, order[i - 1]->krb_high_bound_data,
                                           order[i]->krb_low_bound_data, order[i]->krb_high_bound_data) != -1)
            abort();
    }
    // An AVL tree of n nodes is at most 1.44 log2(n + 2) high.
    const double bound = 1.4405 * std::log2((double)want_nodes + 2.0) - 0.3277;
    if ((double)rsc_krt_height(fad->fad_krbroot) > bound + 1e-9)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz__setup();
        ready = true;
    }
    if (fuzz__fad == nullptr)
        return 0;
    fuzz__in_t in{data, size};
    while (in.n > 0) {
        const uint8_t op = in.byte();
        ncf_ndb_t *from = fuzz__be[(op & 3) % 3];
        switch ((op >> 2) & 7) {
        case 4: {
            rsc_qrmmsg_dclsts_t m{};
            m.qrmmsg_header.type = QRMMSG_K_DCLSTS;
            m.dclsts_krid = 0x01000000u | (in.byte() & 7);
            m.dclsts_status = in.byte();
            std::vector<uint8_t> v(reinterpret_cast<uint8_t *>(&m), reinterpret_cast<uint8_t *>(&m) + sizeof m);
            fuzz__send(from, v, true);
            break;
        }
        case 5: {
            rsc_qrmmsg_delscl_t m{};
            m.qrmmsg_header.type = QRMMSG_K_DELSCL;
            const uint8_t k = in.byte();
            m.krid = (k & 0x80) ? 0 : 0x01000000u | (k & 7);
            std::vector<uint8_t> v(reinterpret_cast<uint8_t *>(&m), reinterpret_cast<uint8_t *>(&m) + sizeof m);
            fuzz__send(from, v, true);
            break;
        }
        case 6: {
            size_t len = in.byte();
            len = len < in.n ? len : in.n;
            std::vector<uint8_t> v(in.p, in.p + len);
            in.p += len;
            in.n -= len;
            fuzz__send(from, v, false);
            break;
        }
        case 7:
            rsc_delete_tree(fuzz__fad, from, 0);
            break;
        default:
            fuzz__dclsrv(from, in);
            break;
        }
        fuzz__check();
    }
    // Each input starts from an empty router.
    rsc_delete_tree(fuzz__fad, nullptr, 0);
    fuzz__check();
    return 0;
}
