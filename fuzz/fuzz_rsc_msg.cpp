// Partition messages as other nodes send them, and the flat key range
// descriptor of the engine's recovery messages.  Every input sits in a heap
// block of exactly its length, so a read past it is seen.
//
// - Current form (network order): the dispatcher's check, then the
//   conversion to host order; a message the check accepts must convert,
//   pass the check again in host order, and convert back to the very bytes
//   that came in.  The dispatcher itself is fed the same bytes.
// - Version-2 forms, from a big-endian peer and from a version-2
//   representation peer: the converter must stay inside its output buffer,
//   and what it writes goes through the dispatcher's host-order check.
// - Flat key range descriptor: the length answered never exceeds what was
//   given; a descriptor swapped out converts back to itself.
//
// Input: byte 0 the mode (bits 0-1: 0 current form, 1 version-2 from a
// big-endian peer, 2 version-2 from a version-2 representation peer, 3 flat
// descriptor; bit 2: force the message type to byte 1 mod 6 (the flat
// descriptor: swap); bit 3: the flat descriptor comes in), byte 1 the type
// or nothing, then the message.
#include "rsc/rsc_msg.h"

#include "ncf/ncf.h"
#include "knl/knl_net.h"
#include "runtime/env.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

ncf_fdb_t *fuzz__fdb;
ncf_ndb_t *fuzz__v3;
ncf_ndb_t *fuzz__v2_be;
ncf_ndb_t *fuzz__v2_rep;

void fuzz__setup()
{
    env_set_process_role(env_role_acp);
    env_all_first_calls();
    rsc_define_types();
    ncf_db_create_roots();
    fuzz__fdb = ncf_add_facility("FUZZFAC", "localhost", 6, 0, 0);
    if (fuzz__fdb == nullptr)
        return;
    ncf_adr_t a{}, b{}, c{};
    knl_net_make_phiv_id(0x0401, &a);
    knl_net_make_phiv_id(0x0402, &b);
    knl_net_make_phiv_id(0x0403, &c);
    fuzz__v3 = ncf_add_node_to_facility(fuzz__fdb, "fuzzv3", &a, 2);
    fuzz__v2_be = ncf_add_node_to_facility(fuzz__fdb, "fuzzv2be", &b, 2);
    fuzz__v2_rep = ncf_add_node_to_facility(fuzz__fdb, "fuzzv2", &c, 2);
    if (fuzz__v3 == nullptr || fuzz__v2_be == nullptr || fuzz__v2_rep == nullptr)
        return;
    fuzz__v3->ndb_vers = 50200438;
    fuzz__v3->ndb_arch = ncf_arch_i386;
    fuzz__v2_be->ndb_vers = QRM_K_V2_MAX_VERS;
    fuzz__v2_be->ndb_arch = ncf_arch_dolomar;
    fuzz__v2_be->ndb_attr |= ncf_ndb_at_bendian;
    fuzz__v2_rep->ndb_vers = QRM_K_V2_MAX_VERS;
    fuzz__v2_rep->ndb_arch = ncf_arch_zebv2;
}

uint8_t *fuzz__exact(const uint8_t *p, size_t n)
{
    uint8_t *b = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
    if (n != 0)
        memcpy(b, p, n);
    return b;
}

void fuzz__dispatch(ncf_ndb_t *from, const uint8_t *msg, size_t len)
{
    qrm_rsp_id_t rsp{0, qrm_k_sbs_rsc};
    uint8_t *m = fuzz__exact(msg, len);
    if (rsc__qrm_dispatcher(&rsp, m, (uint32_t)len, from, nullptr, 0) != ZEB_STS_OK)
        abort();
    free(m);
}

void fuzz__current(const uint8_t *data, size_t size)
{
    uint8_t *m = fuzz__exact(data, size);
    const char *why;
    // The dispatcher's check (names required from this sender) and the
    // conversion's own (structure only, as for senders without names).
    zeb_status_t strict = rsc__check_msg(m, (uint32_t)size, 1, fuzz__v3->ndb_vers, &why);
    zeb_status_t loose = rsc__check_msg(m, (uint32_t)size, 1, 1, &why);
    if (zeb_sts_ok(strict) && !zeb_sts_ok(loose))
        abort();
    zeb_status_t cs = rsc__cnvrt_msg(m, (uint32_t)size, 0);
    if (zeb_sts_ok(loose)) {
        if (!zeb_sts_ok(cs) || !zeb_sts_ok(rsc__check_msg(m, (uint32_t)size, 0, 1, &why)))
            abort();
        if (zeb_sts_ok(strict) && !zeb_sts_ok(rsc__check_msg(m, (uint32_t)size, 0, fuzz__v3->ndb_vers, &why)))
            abort();
        if (!zeb_sts_ok(rsc__cnvrt_msg(m, (uint32_t)size, 1)) || memcmp(m, data, size) != 0)
            abort();
    } else if (zeb_sts_ok(cs) || memcmp(m, data, size) != 0) {
        abort(); // a refused message is left as it came
    }
    free(m);
    fuzz__dispatch(fuzz__v3, data, size);
}

void fuzz__v2(ncf_ndb_t *from, const uint8_t *data, size_t size)
{
    uint8_t *m = fuzz__exact(data, size);
    uint32_t cap = (uint32_t)(size + size / 5 + 636);
    uint8_t *out = static_cast<uint8_t *>(malloc(cap));
    uint32_t olen = cap;
    int32_t dtype = -1;
    (void)rsc__cnv_from_v2(from, m, (uint32_t)size, out, &olen, &dtype);
    if (olen > cap || dtype != 0)
        abort();
    uint8_t *exact = fuzz__exact(out, olen);
    fuzz__dispatch(from, exact, olen);
    free(exact);
    free(out);
    free(m);
}

void fuzz__krd(const uint8_t *data, size_t size, uint32_t op)
{
    uint8_t *in = fuzz__exact(data, size);
    uint8_t *out = static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
    uint32_t n = rsc_cnvrt_krd(in, out, (uint32_t)size, op);
    if (n > size)
        abort();
    if (n != 0 && op == RSC_KRD_OP_SWAP) {
        uint8_t *back = static_cast<uint8_t *>(malloc(n));
        if (rsc_cnvrt_krd(out, back, n, RSC_KRD_OP_SWAP | RSC_KRD_OP_INCOMING) != n || memcmp(back, in, n) != 0)
            abort();
        free(back);
    }
    free(out);
    free(in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz__setup(), true);
    (void)ready;
    if (size < 2 || size > 8192 || fuzz__v2_rep == nullptr)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t type = data[1];
    data += 2;
    size -= 2;
    uint8_t *msg = fuzz__exact(data, size);
    if ((mode & 3) != 3 && (mode & 4) != 0 && size >= 4) {
        uint32_t t = type % 6u;
        if ((mode & 3) == 2) {
            memcpy(msg, &t, 4); // the version-2 representation is little-endian
        } else {
            msg[0] = msg[1] = msg[2] = 0;
            msg[3] = (uint8_t)t;
        }
    }
    switch (mode & 3) {
    case 0:
        fuzz__current(msg, size);
        break;
    case 1:
        fuzz__v2(fuzz__v2_be, msg, size);
        break;
    case 2:
        fuzz__v2(fuzz__v2_rep, msg, size);
        break;
    default:
        fuzz__krd(msg, size, ((mode & 4) ? RSC_KRD_OP_SWAP : 0) | ((mode & 8) ? RSC_KRD_OP_INCOMING : 0));
        break;
    }
    free(msg);
    return 0;
}
