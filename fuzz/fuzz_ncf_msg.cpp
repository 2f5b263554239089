// NCF messages as another ACP sends them: arbitrary bodies of any subtype
// and length go through the dialogue's handler and the version-2
// converter, with a database of one facility (the own node its router)
// and one peer (its back end).  Nothing may be read outside the bytes
// received, whatever the subtype and the counts in the body say; the
// message sits in a heap block of exactly its length so that the
// sanitizer sees any read past it.
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"
#include "runtime/env.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

ncf_fdb_t *fuzz__fdb;
ncf_ndb_t *fuzz__peer;

void fuzz__setup()
{
    env_set_process_role(env_role_acp);
    (void)knl_glo_lock();
    env_all_first_calls();
    ncf_db_create_roots();
    fuzz__fdb = ncf_add_facility("FUZZFAC", "localhost", 2, 2, 0);
    if (fuzz__fdb == nullptr)
        return; /* no database in this build: the checks alone are fuzzed */
    ncf_adr_t own{}, peer{};
    (void)ncf_resolve_node_name("localhost", &own);
    knl_net_make_phiv_id(0x0401, &peer);
    (void)ncf_add_node_to_facility(fuzz__fdb, "localhost", &own, 2);
    fuzz__peer = ncf_add_node_to_facility(fuzz__fdb, "fuzzpeer", &peer, 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz__setup(), true);
    (void)ready;
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> msg(data + 1, data + size);
    // Most inputs are NCF messages: keep the type byte right so that the
    // subtypes' own checks are what gets explored.
    if ((mode & 1) == 0 && !msg.empty())
        msg[0] = NCF_MSG_TYPE;
    uint8_t *exact = static_cast<uint8_t *>(malloc(msg.empty() ? 1 : msg.size()));
    if (!msg.empty())
        memcpy(exact, msg.data(), msg.size());
    ncf_fdb_t *p_fdb = (mode & 2) != 0 ? fuzz__fdb : nullptr;
    if ((mode & 4) == 0) {
        (void)ncf_hdl_dialogue(nullptr, exact, (uint32_t)msg.size(), fuzz__peer, p_fdb);
    } else {
        ncf_msg_t out;
        uint32_t out_len = sizeof out;
        int32_t dtype = 0;
        zeb_status_t sts = ncf__convert_v2_query(fuzz__peer, exact, (uint32_t)msg.size(), &out, &out_len, &dtype);
        if (zeb_sts_ok(sts)) {
            if (out_len > sizeof out)
                abort();
            (void)ncf_hdl_dialogue(nullptr, &out, out_len, fuzz__peer, p_fdb);
        }
    }
    free(exact);
    return 0;
}
