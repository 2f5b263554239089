// Quorum views as another ACP sends them: arbitrary bytes of any length go
// through the view-message handler of a node that is router and back end
// of one facility, from a peer that is linked in both roles, so that every
// kind of view reaches its block.  Nothing may be read outside the bytes
// received, whatever the header's counts say; the message sits in a heap
// block of exactly its length so that the sanitizer sees any read past it.
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "ncf/quo_int.h"
#include "runtime/env.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

ncf_fdb_t *fuzz__fdb;
ncf_ndb_t *fuzz__peer;

void fuzz__setup()
{
    env_set_process_role(env_role_acp);
    (void)knl_glo_lock();
    env_all_first_calls();
    ncf_db_create_roots();
    fuzz__fdb = ncf_add_facility("FUZZFAC", "localhost", NCF_ROLE_TR | NCF_ROLE_BE, 0, 0);
    if (fuzz__fdb == nullptr)
        return;
    ncf_adr_t own{}, peer{};
    (void)ncf_resolve_node_name("localhost", &own);
    knl_net_make_phiv_id(0x0401, &peer);
    (void)ncf_add_node_to_facility(fuzz__fdb, "localhost", &own, NCF_ROLE_TR | NCF_ROLE_BE);
    fuzz__peer = ncf_add_node_to_facility(fuzz__fdb, "fuzzpeer", &peer, NCF_ROLE_TR | NCF_ROLE_BE);
    if (ncf_fac_t *f = ncf_get_fac(fuzz__peer, fuzz__fdb))
        f->fac_event_bits |= ncf_fev_zeb_be_gain | ncf_fev_be_zeb_gain;
    fuzz__fdb->fdb_status |= ncf_fdb_st_started;
    (void)quo_hdl_fac_gain(fuzz__fdb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz__setup(), true);
    (void)ready;
    if (size > 32 + 600 * 92)
        return 0;
    uint8_t *exact = static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
    if (size != 0)
        memcpy(exact, data, size);
    // Keep most inputs on the four kinds, so that their handling is what
    // gets explored.
    if (size >= 4 && (exact[1] & 0x80) == 0) {
        exact[0] &= 3;
        exact[1] = exact[2] = exact[3] = 0;
    }
    (void)quo_cb_qrm2quo_query_handler(nullptr, exact, (uint32_t)size, fuzz__peer, fuzz__fdb, 0);
    free(exact);
    return 0;
}
