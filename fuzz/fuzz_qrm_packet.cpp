// Query/response packets from a peer: arbitrary bytes go to
// qrm_dispatch_nio_read_pkt as packets that link I/O took out of a link
// message.  Byte 0 chooses the peer (version 2 or 3, byte order, header
// conversion on receipt) and how many queries of ours are open towards it
// (so answers find expected answers); the rest is a list of packets, each
// a 16-bit little-endian length and that many bytes.  Query handlers of
// three dispatch codes answer at once, later, with a failure, or with a
// query of their own, by the first body byte.  Calls into the node
// network and link I/O are replaced: every packet the manager sends is
// checked to be well formed, and nothing may read outside the input.
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "ncf/qrm_int.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/rdm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kFuzzNdbType = DDC_DTYPE(env_sbs_oor, 1);
constexpr int32_t kFuzzFdbType = DDC_DTYPE(env_sbs_oor, 2);

ncf_ndb_t *g_peer;
ncf_ndb_t *g_own;
ncf_fdb_t *g_fdb;
bool g_swap_in;
qrm_qcr_t *g_ctx_be, *g_ctx_gd;
std::vector<qrm_rsp_id_t> g_later;

zeb_status_t f_check_link(ncf_fdb_t *, ncf_ndb_t *, uint32_t *id)
{
    *id = 7;
    return ZEB_STS_OK;
}
zeb_status_t f_find_fdb(uint32_t id, ncf_ndb_t *, ncf_fdb_t **f)
{
    if (id != 7)
        return ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC);
    *f = g_fdb;
    return ZEB_STS_OK;
}
int f_arch(const ncf_ndb_t *, uint32_t dir, ddc_marshal_operation_t *op)
{
    *op = ddc_marshal_operation_t{};
    if (dir == 1 && g_swap_in) {
        op->mo_flags = DDC_MOP_SWAP | DDC_MOP_INCOMING;
        return 1;
    }
    return 0;
}
int f_version(const ncf_ndb_t *, uint32_t, uint32_t)
{
    return 1;
}
zeb_status_t f_link(ncf_ndb_t *, zeb_status_t)
{
    return ZEB_STS_OK;
}
zeb_status_t f_disc(ncf_ndb_t *)
{
    return ZEB_STS_OK;
}
// Every packet we send must be one the other side can read.
zeb_status_t f_send(const nio_piece_t *pieces, ncf_ndb_t *n, int32_t)
{
    std::vector<uint8_t> pkt;
    for (const nio_piece_t *p = pieces; p->addr != nullptr; p++)
        pkt.insert(pkt.end(), static_cast<const uint8_t *>(p->addr), static_cast<const uint8_t *>(p->addr) + p->len);
    bool v2 = qrm__ndb_is_v2(n) != 0;
    size_t h = v2 ? 23 : 28;
    if (pkt.size() < h || pkt[0] != 120 || pkt[1] != (v2 ? 21 : 24))
        abort();
    uint32_t blen;
    if (v2) {
        uint16_t l;
        memcpy(&l, &pkt[21], 2);
        blen = qrm__ndb_swapped(n) ? (uint32_t)ddc_swap16(l) : l;
    } else {
        blen = (uint32_t)pkt[24] << 24 | (uint32_t)pkt[25] << 16 | (uint32_t)pkt[26] << 8 | pkt[27];
    }
    if (blen != pkt.size() - h)
        abort();
    return ZEB_STS_OK;
}
ncf_ndb_t *f_own()
{
    return g_own;
}
int f_valid(const ncf_ndb_t *)
{
    return 1;
}
ncf_fdb_t *f_recheck(ncf_fdb_t *f)
{
    return f;
}
const qrm_peer_ops_t kOps = {f_check_link, f_find_fdb, f_arch, f_version, f_link,
                             f_disc,       f_send,     f_own,  f_valid,   f_recheck, nullptr};

zeb_status_t on_response(zeb_status_t, void *, void *msg, uint32_t len, uint32_t, ncf_ndb_t *)
{
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < len; i++)
        sink = sink + static_cast<uint8_t *>(msg)[i];
    return ZEB_STS_OK;
}

zeb_status_t on_query(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *from, ncf_fdb_t *fdb, int32_t)
{
    uint8_t how = len != 0 ? static_cast<uint8_t *>(msg)[len - 1] % 5 : 0; // last byte: reads all of it
    switch (how) {
    case 1:
        (void)qrm_respond(rsp_id, msg, len, nullptr, nullptr, nullptr);
        return ZEB_STS_OK;
    case 2:
        if (rsp_id->usecnt != 0 && g_later.size() < 64)
            g_later.push_back(*rsp_id);
        return ZEB_STS_OK;
    case 3: {
        ncf_ndb_t *to[] = {from, nullptr};
        (void)qrm_query(g_ctx_gd, to, msg, len, nullptr, fdb, nullptr, nullptr);
        return ZEB_STS_OK;
    }
    case 4:
        return QRM_STS_BADPARAM;
    default:
        return ZEB_STS_OK;
    }
}

void setup()
{
    env_all_first_calls();
    (void)qrm_first_call();
    static const char *const ndb_d[] = {"%2000UCraw", ""};
    static const char *const fdb_d[] = {"%20000UCraw", ""};
    static_assert(sizeof(ncf_ndb_t) <= 2000 && sizeof(ncf_fdb_t) <= 20000);
    ddc_define_ds("fuzz_ndb_t", kFuzzNdbType, 2000, 8, 0, nullptr, "", ndb_d);
    ddc_define_ds("fuzz_fdb_t", kFuzzFdbType, 20000, 8, 0, nullptr, "", fdb_d);
    g_own = static_cast<ncf_ndb_t *>(RDM_CREATE(env_sbs_ncf, nullptr, kFuzzNdbType));
    g_peer = static_cast<ncf_ndb_t *>(RDM_CREATE(env_sbs_ncf, nullptr, kFuzzNdbType));
    g_fdb = static_cast<ncf_fdb_t *>(RDM_CREATE(env_sbs_ncf, nullptr, kFuzzFdbType));
    g_own->ndb_name = const_cast<char *>("OWN");
    g_peer->ndb_name = const_cast<char *>("PEER");
    strcpy(g_fdb->fdb_f_name, "FAC");
    qrm_g_ops = &kOps;
    (void)qrm_declare_query_handler(qrm_k_sbs_ncf, on_query, nullptr);
    (void)qrm_declare_query_handler(qrm_k_sbs_rsc, on_query, nullptr);
    (void)qrm_declare_query_handler(qrm_k_sbs_jam, on_query, nullptr);
    (void)qrm_dcl_query_context(&g_ctx_be, qrm_best_effort, qrm_k_sbs_rsc, on_response, 0, 1, 0, nullptr);
    (void)qrm_dcl_query_context(&g_ctx_gd, qrm_guaranteed_delivery, qrm_k_sbs_ncf, on_response, 0, 1, 0,
                                nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    g_peer->ndb_vers = (mode & 1) ? 19940400u : 50200438u;
    g_peer->ndb_attr = (mode & 2) ? ncf_ndb_at_bendian : 0;
    g_swap_in = (mode & 4) != 0;
    // Queries of ours that answers may match: ids follow one another.
    uint32_t open = (mode >> 3) & 7;
    ncf_ndb_t *to[] = {g_peer, nullptr};
    for (uint32_t i = 0; i < open; i++)
        (void)qrm_query(i & 1 ? g_ctx_gd : g_ctx_be, to, "q", 1, nullptr, i & 2 ? g_fdb : nullptr, nullptr,
                        nullptr);

    size_t off = 0;
    while (off + 2 <= size) {
        size_t n = (size_t)data[off] | (size_t)data[off + 1] << 8;
        off += 2;
        if (n > size - off)
            n = size - off;
        // An exact copy, so that any read past the packet is caught.
        uint8_t *pkt = static_cast<uint8_t *>(malloc(n ? n : 1));
        if (n)
            memcpy(pkt, data + off, n);
        qrm_dispatch_nio_read_pkt(g_peer, pkt, (uint32_t)n);
        free(pkt);
        off += n;
    }
    for (const qrm_rsp_id_t &id : g_later)
        (void)qrm_respond(&id, "late", 4, nullptr, nullptr, nullptr);
    g_later.clear();
    // Everything still open ends as when the node leaves the configuration.
    qrm_hdl_nodeunconfig(g_peer);
    const env_node_counters_t *c = env_get_node_counters();
    if (c->qrm_raes != 0 || c->qrm_qars != 0 || c->qrm_qirs != 0)
        abort();
    return 0;
}
