// Recovery queries and responses as other nodes send them (journal-access
// user queries of dispatch code 15).  Every input sits in a heap block of
// exactly its length, so a read past it is seen.
//
// - The checks never read outside the message, whatever it holds.
// - The copy walk of the recovering side steps from block to block of an
//   accepted copy response without leaving it.
// - What a check accepts marshals for a node of the other byte order (and
//   a query for an older node) within the query/response manager's buffer,
//   never writing past it.
//
// Input: byte 0 bit 0 the direction (0 query, 1 response), bit 1 the peer
// of a query is older; then the message.
#include "crm/crm_int.h"
#include "crm/crm_rec.h"

#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/env.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void fuzz__setup()
{
    env_set_process_role(env_role_acp);
    env_all_first_calls();
    if (!zeb_sts_ok(crm_rec_msg_first_call()))
        abort();
}

// The marshaller's output in a buffer of the manager's capacity with a
// guard behind it.
void fuzz__marshal(const uint8_t *m, uint32_t len, bool response, bool current)
{
    ddc_marshal_operation_t op{};
    if (ddc_get_marshal_op(DDC_ARCH_OWN, 0, ncf_arch_dolomar, &op) != 1)
        abort();
    uint32_t cap = len + len / 5 + 100;
    auto *out = static_cast<uint8_t *>(malloc((size_t)cap + 16));
    memset(out + cap, 0xA5, 16);
    uint32_t n = response ? crm_marshall_rec_rsp(m, len, out, cap, &op)
                          : crm_marshall_rec_qry(m, len, out, cap, &op, current);
    if (n > cap)
        abort();
    if (!response && crm_marshall_rec_qry(m, len, out, cap, nullptr, current) > cap)
        abort();
    for (uint32_t i = 0; i < 16; i++)
        if (out[cap + i] != 0xA5)
            abort();
    free(out);
}

// The copy walk's own checks and its block steps stay within the answer.
void fuzz__walk_copy(const uint8_t *m, uint32_t len)
{
    (void)crmbe_check_copy_blocks(m, len);
    const uint8_t *b = m;
    while (b != nullptr) {
        if (b < m || b >= m + len)
            abort();
        b = crmbe_next_copy_block(b, (uint32_t)(len - (uint32_t)(b - m)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz__setup();
        ready = true;
    }
    if (size < 1 || size > CRM_REC_RSP_BUF_BYTES + 64)
        return 0;
    bool response = (data[0] & 1) != 0;
    bool current = (data[0] & 2) == 0;
    size_t len = size - 1;
    auto *m = static_cast<uint8_t *>(malloc(len == 0 ? 1 : len));
    if (len != 0)
        memcpy(m, data + 1, len);
    zeb_status_t sts = response ? crmbe_check_rec_response(m, (uint32_t)len, nullptr)
                                : crmbe_check_rec_query(m, (uint32_t)len, nullptr);
    if (zeb_sts_ok(sts)) {
        // Only copy responses have a marshaller of their own.
        bool copy = response && len >= CRM_REC_RSP_LEN && m[0] == rqm_copy_next_txs && m[1] == 0 && m[2] == 0 &&
                    m[3] == 0;
        if (!response || copy)
            fuzz__marshal(m, (uint32_t)len, response, current);
        if (copy)
            fuzz__walk_copy(m, (uint32_t)len);
    }
    free(m);
    return 0;
}
