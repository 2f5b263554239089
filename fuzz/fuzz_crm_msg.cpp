// Engine messages as other nodes send them (dispatch code 20).  The reader
// is compiled here with its test hooks, so that the role handlers are
// replaced by a hook that only records what it is given.  Every input sits
// in a heap block of exactly its length, so a read past it is seen.
//
// - The check and the dispatcher must agree: a message from a current peer
//   of our representation reaches the hook exactly when crm_msg_check
//   accepts it, and what the hook gets passes the check again.
// - Whatever any sender sends, what reaches the hook passes the check.
// - The version-2 converter, given the input and an output buffer of a
//   chosen capacity, never writes past that capacity nor reports more.
// - A message the check accepts converts to the version-2 form within the
//   query/response manager's buffer, and that form, converted back and
//   dispatched from a version-2 peer, reaches the hook.
//
// Input: byte 0 the mode (bits 0-2 the sender: 0 current, 1 before XIDs,
// 2 version-2 through the converter, 3 current of the packed
// representation (converted on receipt), 4 unknown (NULL); bit 3: no
// facility), byte 1 the converter's capacity (x 2, 255: the manager's own),
// then the message.
#include "crm/crm_int.h"

#include "knl/knl_net.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "runtime/env.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

ncf_fdb_t *fuzz__fdb;
ncf_ndb_t *fuzz__cur, *fuzz__old, *fuzz__v2, *fuzz__packed;
int fuzz__hooked;

void fuzz__setup()
{
    env_set_process_role(env_role_acp);
    env_all_first_calls();
    crm_msg_define_types();
    ncf_db_create_roots();
    fuzz__fdb = ncf_add_facility("FUZZFAC", "localhost", 6, 0, 0);
    if (fuzz__fdb == nullptr)
        abort();
    ncf_adr_t a{}, b{}, c{}, d{};
    knl_net_make_phiv_id(0x0401, &a);
    knl_net_make_phiv_id(0x0402, &b);
    knl_net_make_phiv_id(0x0403, &c);
    knl_net_make_phiv_id(0x0404, &d);
    // Every role: which role may send which code has its own test; here
    // every well-formed message must reach its handler.
    fuzz__cur = ncf_add_node_to_facility(fuzz__fdb, "fuzzcur", &a, 7);
    fuzz__old = ncf_add_node_to_facility(fuzz__fdb, "fuzzold", &b, 7);
    fuzz__v2 = ncf_add_node_to_facility(fuzz__fdb, "fuzzv2", &c, 7);
    fuzz__packed = ncf_add_node_to_facility(fuzz__fdb, "fuzzpacked", &d, 7);
    if (fuzz__cur == nullptr || fuzz__old == nullptr || fuzz__v2 == nullptr || fuzz__packed == nullptr)
        abort();
    fuzz__cur->ndb_vers = 50200438;
    fuzz__cur->ndb_arch = ncf_arch_i386;
    fuzz__old->ndb_vers = 30100000;
    fuzz__old->ndb_arch = ncf_arch_i386;
    fuzz__v2->ndb_vers = QRM_K_V2_MAX_VERS;
    fuzz__v2->ndb_arch = ncf_arch_zebv2;
    fuzz__packed->ndb_vers = 50200438;
    fuzz__packed->ndb_arch = ncf_arch_zebv2;
    crm_test_set_rcv_hook([](ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *) -> int {
        if (!zeb_sts_ok(crm_msg_check(msg, len)))
            abort();
        fuzz__hooked++;
        return 1;
    });
}

uint8_t *fuzz__exact(const uint8_t *p, size_t n)
{
    auto *b = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
    if (n != 0)
        memcpy(b, p, n);
    return b;
}

int fuzz__dispatch(ncf_ndb_t *from, ncf_fdb_t *fac, const uint8_t *msg, size_t len)
{
    qrm_rsp_id_t rsp{0, qrm_k_sbs_tm};
    uint8_t *m = fuzz__exact(msg, len);
    int before = fuzz__hooked;
    if (crm_query_dispatch(&rsp, m, (uint32_t)len, from, fac, 0) != ZEB_STS_OK)
        abort();
    free(m);
    return fuzz__hooked - before;
}

// The converter from a version-2 peer into a buffer of cap bytes with a
// guard behind it; the dispatcher gets what it wrote.
int fuzz__from_v2(const uint8_t *msg, size_t len, uint32_t cap, ncf_fdb_t *fac)
{
    uint8_t *in = fuzz__exact(msg, len);
    auto *out = static_cast<uint8_t *>(malloc((size_t)cap + 16));
    memset(out, 0xA5, (size_t)cap + 16);
    uint32_t olen = cap;
    int32_t dtype = 0;
    if (crm_cnv_from_v2(fuzz__v2, in, (uint32_t)len, out, &olen, &dtype) != ZEB_STS_OK || olen > cap)
        abort();
    for (uint32_t i = 0; i < 16; i++)
        if (out[cap + i] != 0xA5)
            abort();
    free(in);
    int n = fuzz__dispatch(fuzz__v2, fac, out, olen);
    free(out);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz__setup();
        ready = true;
    }
    if (size < 2 || size > 65536)
        return 0;
    uint32_t mode = data[0];
    uint32_t capb = data[1];
    const uint8_t *msg = data + 2;
    size_t len = size - 2;
    ncf_fdb_t *fac = (mode & 8) != 0 ? nullptr : fuzz__fdb;

    bool ok = zeb_sts_ok(crm_msg_check(msg, (uint32_t)len));
    switch (mode & 7) {
    case 0: {
        int n = fuzz__dispatch(fuzz__cur, fac, msg, len);
        bool expect = ok && (fac != nullptr || msg[0] == crm_test_query);
        if (n != (expect ? 1 : 0))
            abort();
        break;
    }
    case 1:
        (void)fuzz__dispatch(fuzz__old, fac, msg, len);
        break;
    case 2: {
        uint32_t cap = capb == 255 ? (uint32_t)(len + len / 5 + 636) : capb * 2u;
        (void)fuzz__from_v2(msg, len, cap, fac);
        break;
    }
    case 3: {
        // Playing a node of the packed representation, which converts what
        // it receives.
        ncf_ndb_t *own = ncf_get_own_ndb();
        ncf_ndb_arch_t saved = own->ndb_arch;
        own->ndb_arch = ncf_arch_zebv2;
        fuzz__packed->ndb_arch = ncf_arch_dolomar;
        (void)fuzz__dispatch(fuzz__packed, fac, msg, len);
        own->ndb_arch = saved;
        fuzz__packed->ndb_arch = ncf_arch_zebv2;
        break;
    }
    default:
        (void)fuzz__dispatch(nullptr, fac, msg, len);
        break;
    }

    // A well-formed message has a version-2 form that comes back whole.
    if (ok && fac != nullptr) {
        uint32_t cap = (uint32_t)(len + len / 5 + 100);
        auto *out = static_cast<uint8_t *>(malloc(cap + 16));
        memset(out, 0xA5, (size_t)cap + 16);
        uint32_t olen = cap;
        uint8_t *in = fuzz__exact(msg, len);
        (void)crm_cnv_to_v2(fuzz__v2, nullptr, 0, in, (uint32_t)len, out, &olen);
        free(in);
        if (olen > cap || olen < 52)
            abort();
        for (uint32_t i = 0; i < 16; i++)
            if (out[cap + i] != 0xA5)
                abort();
        if (fuzz__from_v2(out, olen, olen + olen / 5 + 636, fac) != 1)
            abort();
        free(out);
    }
    return 0;
}
