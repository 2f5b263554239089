// The handshake records of the link machine as a peer may send them: the
// first byte chooses which record the rest is read as (connect data,
// confirm, second message, identity reply, reject data).  The decoders must
// never read past the bytes given, whatever lengths and ids they hold, and
// a record they accept must come out of its encoder again unchanged.
#include "ncf/ncf_link.h"

#include "knl/knl_n2id.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t which = data[0] % 5;
    // A copy of exactly the record's bytes, so that the sanitizer sees any
    // read past them.
    std::vector<uint8_t> rec(data + 1, data + size);
    const void *p = rec.empty() ? nullptr : rec.data();
    const int32_t len = (int32_t)rec.size();
    switch (which) {
    case 0: {
        ncf_cimsg_t ci;
        if (zeb_sts_ok(ncf_link_parse_cimsg(p, len, &ci)) && ci.ci_fill == 0 && ci.ci_version == NCF_LINK_VERSION_CI &&
            ci.ci_bufsiz2 != 0xFFFF) {
            uint8_t out[sizeof(ncf_cimsg_t)];
            ncf_link_build_cimsg(ci.ci_bufsiz2, ci.ci_cputyp, out);
            if (memcmp(out, rec.data(), sizeof out) != 0)
                abort();
        }
        break;
    }
    case 1: {
        ncf_confirm_t cc;
        if (zeb_sts_ok(ncf_link_parse_confirm(p, len, &cc)) && cc.kind == ncf_confirm_v2 && cc.bufsiz == 0)
            abort(); // a zero buffer must be refused
        break;
    }
    case 2: {
        ncf_ci2_t ci2;
        if (zeb_sts_ok(ncf_link_parse_ci2(p, len, &ci2))) {
            if (ci2.bufsiz == 0 || !zeb_sts_ok(knl_net_check_id(&ci2.own_id, 0)))
                abort();
            char text[256];
            knl_net_id_to_text(&ci2.own_id, text, sizeof text);
        }
        break;
    }
    case 3: {
        knl_net_full_id_t a, b;
        for (int bendian = 0; bendian < 2; bendian++)
            if (zeb_sts_ok(ncf_link_parse_idreply(p, len, bendian, &a, &b))) {
                (void)ncf_link_id_is_empty(&a);
                (void)knl_net_check_id(&a, 0);
                (void)knl_net_check_id(&b, 0);
            }
        break;
    }
    default: {
        uint32_t reason;
        if (zeb_sts_ok(ncf_link_parse_crmsg(p, len, &reason)))
            (void)ncf_reject_reason_to_status((zeb_status_t)reason);
        break;
    }
    }
    return 0;
}
