// Partition messages: the layouts are in rsc_msg.h, the byte-order list and
// the rules of the checks in rsc/doc/messages.md.
//
// A message is checked against the bytes that arrived before anything of
// it is swapped or copied: its counts and lengths come from another node,
// and a count that reaches past the end would otherwise make us read or
// write beyond the manager's buffer.  A bad message is dropped with a
// trace and counted; nothing a peer sends reaches an assertion.
//
// Sending converts a copy: the caller's buffer stays in host order, so the
// same message can be sent to one router after another.
#include "rsc/rsc_msg.h"

#include "crm/crm.h"
#include "knl/knl.h"
#include "knl/knl_lock.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

constexpr bool rsc__host_is_net = std::endian::native == std::endian::big;

// Partition history events written here, and the declaration block's
// "told of its declaration" bit.
constexpr uint32_t rsc__ppb_e_msg_in = 1;
constexpr uint32_t rsc__ppb_e_msg_out_other = 2;
constexpr uint32_t rsc__ppb_e_msg_out_master = 3;
constexpr uint32_t rsc__dpb_dclsts_sent = 0x1u;

qrm_qcr_t *rsc__qrm_ctx = nullptr;
rsc_msg_counters_t rsc__ctr;

#ifdef ZEB_FAULT_INJECTION
uint8_t *rsc__last_msg = nullptr;
uint32_t rsc__last_len = 0;
ncf_ndb_t *rsc__last_from = nullptr;
struct rsc__sent_t {
    ncf_ndb_t *to;
    std::vector<uint8_t> bytes;
};
std::vector<rsc__sent_t> rsc__test_sent;
#endif

const char *const rsc__type_names[RSC_QRMMSG_TYPES] = {"null marker",     "QRMMSG_K_UPDMSK", "QRMMSG_K_DCLSRV",
                                                       "QRMMSG_K_DCLSTS", "QRMMSG_K_KEYINF", "QRMMSG_K_DELSCL"};

/* ---- reading and swapping words ---- */

// A word of a message as a host value: net says whether the bytes are in
// network order.
uint32_t rsc__rd32(const uint8_t *p, int net)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return net && !rsc__host_is_net ? ddc_swap32(v) : v;
}
void rsc__swap_at(uint8_t *p, uint32_t size)
{
    if (!rsc__host_is_net)
        ddc_reverse_bytes(p, size);
}

// Bytes of a bound value that the byte order changes: 2, 4 or 8 for the
// integer kinds wider than a byte, 0 for bytes and texts, -1 for a kind
// that is no key kind.
int rsc__kind_width(uint32_t kind)
{
    switch (kind) {
    case DDC_DTYPE_UL:
    case DDC_DTYPE_SL:
        return 4;
    case DDC_DTYPE_UW:
    case DDC_DTYPE_SW:
        return 2;
    case DDC_DTYPE_SQ:
    case DDC_DTYPE_UQ:
        return 8;
    case DDC_DTYPE_UB:
    case DDC_DTYPE_SB:
    case DDC_DTYPE_C:
    case DDC_DTYPE_UC:
        return 0;
    default:
        return -1;
    }
}

// Checks n descriptors at d (inside the message): every kind a key kind,
// an integer kind exactly its width, the key no longer than a key may be.
// The key length in *keylen.
zeb_status_t rsc__check_ksds(const uint8_t *d, uint32_t n, int net, uint32_t *keylen, const char **why)
{
    uint64_t k = 0;
    for (uint32_t i = 0; i < n; i++, d += sizeof(rsc_ksd_t)) {
        uint32_t kind = rsc__rd32(d + offsetof(rsc_ksd_t, ksd_dtyp), net);
        uint32_t length = rsc__rd32(d + offsetof(rsc_ksd_t, ksd_length), net);
        int w = rsc__kind_width(kind);
        if (w < 0) {
            *why = "unsupported field type";
            return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
        }
        if (w > 0 && length != (uint32_t)w) {
            *why = "integer key segment of a length other than its kind's";
            return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
        }
        k += length;
        if (k > RSC_KEY_MAX_KEYLEN) {
            *why = "key longer than a key may be";
            return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
        }
    }
    *keylen = (uint32_t)k;
    return ZEB_STS_OK;
}

// Swaps the bound values of n descriptors: each segment's value at the
// same offset in the low and in the high bound.  The kinds and lengths
// are read in the order the descriptors are in now (net).
void rsc__swap_bounds(const uint8_t *d, uint32_t n, int net, uint8_t *low, uint8_t *high)
{
    uint32_t off = 0;
    for (uint32_t i = 0; i < n; i++, d += sizeof(rsc_ksd_t)) {
        uint32_t kind = rsc__rd32(d + offsetof(rsc_ksd_t, ksd_dtyp), net);
        uint32_t length = rsc__rd32(d + offsetof(rsc_ksd_t, ksd_length), net);
        if (rsc__kind_width(kind) > 0) {
            rsc__swap_at(low + off, length);
            rsc__swap_at(high + off, length);
        }
        off += length;
    }
}

void rsc__swap_ksds(uint8_t *d, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++, d += sizeof(rsc_ksd_t)) {
        rsc__swap_at(d + offsetof(rsc_ksd_t, ksd_dtyp), 4);
        rsc__swap_at(d + offsetof(rsc_ksd_t, ksd_length), 4);
        rsc__swap_at(d + offsetof(rsc_ksd_t, ksd_offset), 4);
    }
}

void rsc__swap_node_id(uint8_t *id)
{
    rsc__swap_at(id, 2);
    rsc__swap_at(id + 2, 2);
}

zeb_status_t rsc__bad(const char **why, const char *text)
{
    *why = text;
    return ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
}

} // namespace

/* ---- checks ---- */

zeb_status_t rsc__check_msg(const void *msg, uint32_t len, int net, uint32_t vers, const char **why)
{
    const char *dummy;
    if (why == nullptr)
        why = &dummy;
    *why = "";
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    if (m == nullptr || len < 4)
        return rsc__bad(why, "shorter than its type");
    uint32_t type = rsc__rd32(m, net);
    switch (type) {
    case QRMMSG_K_UPDMSK: {
        if (len < sizeof(rsc_qrmmsg_updmsk_t))
            return rsc__bad(why, "UPDMSK shorter than its fixed part");
        uint32_t nr = rsc__rd32(m + offsetof(rsc_qrmmsg_updmsk_t, nr_evtnams), net);
        uint32_t tablen = rsc__rd32(m + offsetof(rsc_qrmmsg_updmsk_t, evtnamtablen), net);
        if (tablen > len - sizeof(rsc_qrmmsg_updmsk_t))
            return rsc__bad(why, "UPDMSK name table beyond the message");
        // Each name is a length byte and that many characters; the walk of
        // nr_evtnams names must stay inside the table.
        const uint8_t *tab = m + sizeof(rsc_qrmmsg_updmsk_t);
        uint32_t off = 0;
        for (uint32_t i = 0; i < nr; i++) {
            if (off >= tablen)
                return rsc__bad(why, "UPDMSK names beyond the name table");
            uint32_t l = tab[off];
            if (l > RSC_UPDMSK_MAX_NAME)
                return rsc__bad(why, "UPDMSK event name longer than 32 characters");
            if (tablen - off - 1 < l)
                return rsc__bad(why, "UPDMSK names beyond the name table");
            off += 1 + l;
        }
        return ZEB_STS_OK;
    }
    case QRMMSG_K_DCLSRV: {
        if (len < sizeof(rsc_qrmmsg_dclsrv_t))
            return rsc__bad(why, "DCLSRV shorter than its fixed part");
        uint32_t s = rsc__rd32(m + offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_nr_keysegs), net);
        if (s > RSC_KEY_MAX_DESCRIPTORS)
            return rsc__bad(why, "DCLSRV with too many descriptors");
        uint64_t end = sizeof(rsc_qrmmsg_dclsrv_t) + 16ull * s;
        if (end > len)
            return rsc__bad(why, "DCLSRV descriptors beyond the message");
        uint32_t k = 0;
        zeb_status_t sts = rsc__check_ksds(m + sizeof(rsc_qrmmsg_dclsrv_t), s, net, &k, why);
        if (zeb_sts_failed(sts))
            return sts;
        if (rsc__rd32(m + offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_key_info_len), net) != 16u * s + 2u * k)
            return rsc__bad(why, "DCLSRV key information length disagrees with its descriptors");
        end += 2ull * k;
        if (end > len)
            return rsc__bad(why, "DCLSRV bounds beyond the message");
        if (rsc__rd32(m + offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_msg_len), net) > len)
            return rsc__bad(why, "DCLSRV message length beyond the message");
        // Senders that know partition names always send both texts; older
        // ones may stop after the bounds (their names are taken as empty).
        if (vers != 0 && vers < RSC_DCLSRV_NAMES_VERS)
            return ZEB_STS_OK;
        if (end + RSC_DCLSRV_NAME_SIZE + RSC_DCLSRV_CLUNAME_SIZE > len)
            return rsc__bad(why, "DCLSRV names beyond the message");
        if (std::memchr(m + end, 0, RSC_DCLSRV_NAME_SIZE) == nullptr)
            return rsc__bad(why, "DCLSRV partition name not terminated");
        if (std::memchr(m + end + RSC_DCLSRV_NAME_SIZE, 0, RSC_DCLSRV_CLUNAME_SIZE) == nullptr)
            return rsc__bad(why, "DCLSRV cluster name not terminated");
        return ZEB_STS_OK;
    }
    case QRMMSG_K_DCLSTS:
        return len < sizeof(rsc_qrmmsg_dclsts_t) ? rsc__bad(why, "DCLSTS too short") : ZEB_STS_OK;
    case QRMMSG_K_KEYINF: {
        if (len < sizeof(rsc_qrmmsg_keyinf_t))
            return rsc__bad(why, "KEYINF shorter than its fixed part");
        uint32_t n = rsc__rd32(m + offsetof(rsc_qrmmsg_keyinf_t, nr_keysegs), net);
        if (n > RSC_KEY_MAX_DESCRIPTORS)
            return rsc__bad(why, "KEYINF with too many descriptors");
        // The zero word after the descriptors is never read: a message
        // that leaves it out is still whole.
        if (sizeof(rsc_qrmmsg_keyinf_t) + 16ull * n > len)
            return rsc__bad(why, "KEYINF descriptors beyond the message");
        uint32_t k;
        return rsc__check_ksds(m + sizeof(rsc_qrmmsg_keyinf_t), n, net, &k, why);
    }
    case QRMMSG_K_DELSCL:
        return len < sizeof(rsc_qrmmsg_delscl_t) ? rsc__bad(why, "DELSCL too short") : ZEB_STS_OK;
    default:
        // Well-formed as far as anyone can tell; the dispatcher drops it
        // as a type it does not know.
        return ZEB_STS_OK;
    }
}

/* ---- byte order ---- */

zeb_status_t rsc__cnvrt_msg(void *msg, uint32_t len, int direction)
{
    int net = direction == 0 ? 1 : 0; /* the order the message is in now */
    const char *why;
    // Conversion needs only the structure: the texts are not touched, so
    // the check is the one for senders that may leave them out.
    zeb_status_t sts = rsc__check_msg(msg, len, net, 1, &why);
    if (zeb_sts_failed(sts)) {
        ZEB_TRACE(rsc__sbs, "rsc__cnvrt_msg(): %s", why);
        return sts;
    }
    if (rsc__host_is_net)
        return ZEB_STS_OK;
    uint8_t *m = static_cast<uint8_t *>(msg);
    uint32_t type = rsc__rd32(m, net);
    rsc__swap_at(m, 4);
    switch (type) {
    case QRMMSG_K_UPDMSK:
        rsc__swap_at(m + offsetof(rsc_qrmmsg_updmsk_t, node), 4);
        rsc__swap_at(m + offsetof(rsc_qrmmsg_updmsk_t, nr_evtnams), 4);
        rsc__swap_at(m + offsetof(rsc_qrmmsg_updmsk_t, evtnamtablen), 4);
        break;
    case QRMMSG_K_DCLSRV: {
        uint32_t s = rsc__rd32(m + offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_nr_keysegs), net);
        uint8_t *d = m + sizeof(rsc_qrmmsg_dclsrv_t);
        uint32_t k = 0;
        (void)rsc__check_ksds(d, s, net, &k, &why);
        // Bounds first, while the descriptors are still in the order they
        // were read in; then the descriptors and the fixed fields.
        rsc__swap_bounds(d, s, net, d + 16u * s, d + 16u * s + k);
        rsc__swap_ksds(d, s);
        for (size_t off : {offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_msg_len), offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_access),
                           offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_pst), offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_krid),
                           offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_seq_nr), offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_dclflg),
                           offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_nr_keysegs),
                           offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_key_info_len)})
            rsc__swap_at(m + off, 4);
        rsc__swap_node_id(m + offsetof(rsc_qrmmsg_dclsrv_t, dclsrv_rvy_be));
        break;
    }
    case QRMMSG_K_DCLSTS:
        for (size_t off : {offsetof(rsc_qrmmsg_dclsts_t, dclsts_krid), offsetof(rsc_qrmmsg_dclsts_t, dclsts_seq_nr),
                           offsetof(rsc_qrmmsg_dclsts_t, dclsts_status), offsetof(rsc_qrmmsg_dclsts_t, dclsts_pst)})
            rsc__swap_at(m + off, 4);
        rsc__swap_node_id(m + offsetof(rsc_qrmmsg_dclsts_t, dclsts_rvy_be));
        break;
    case QRMMSG_K_KEYINF: {
        uint32_t n = rsc__rd32(m + offsetof(rsc_qrmmsg_keyinf_t, nr_keysegs), net);
        rsc__swap_ksds(m + sizeof(rsc_qrmmsg_keyinf_t), n);
        rsc__swap_at(m + offsetof(rsc_qrmmsg_keyinf_t, access), 4);
        rsc__swap_at(m + offsetof(rsc_qrmmsg_keyinf_t, nr_keysegs), 4);
        break;
    }
    case QRMMSG_K_DELSCL:
        rsc__swap_at(m + offsetof(rsc_qrmmsg_delscl_t, krid), 4);
        break;
    default:
        // Only the type: the dispatcher drops it as unsupported.
        break;
    }
    return ZEB_STS_OK;
}

/* ---- version-2 forms ---- */

namespace {

struct rsc__v2_code_t {
    uint32_t code;
    uint32_t kind;
};
const rsc__v2_code_t rsc__v2_codes[] = {
    {2, DDC_DTYPE_UB}, {3, DDC_DTYPE_UW}, {4, DDC_DTYPE_UL}, {5, DDC_DTYPE_UQ}, {6, DDC_DTYPE_SB},
    {7, DDC_DTYPE_SW}, {8, DDC_DTYPE_SL}, {9, DDC_DTYPE_SQ}, {14, DDC_DTYPE_C}, {21, DDC_DTYPE_C},
};

// A version-2 peer reads and writes numbers in its own byte order, as its
// node block's big-endian attribute says.  The version-2 layouts have no
// padding (words and byte arrays only), so the forms are written field by
// field; nothing of the message is converted in place.
bool rsc__peer_is_be(const ncf_ndb_t *p_ndb)
{
    return (p_ndb->ndb_attr & ncf_ndb_at_bendian) != 0;
}
void rsc__put_peer32(uint8_t *p, uint32_t v, bool be)
{
    if (be != rsc__host_is_net)
        v = ddc_swap32(v);
    std::memcpy(p, &v, 4);
}
uint32_t rsc__get_peer32(const uint8_t *p, bool be)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return be != rsc__host_is_net ? ddc_swap32(v) : v;
}

} // namespace

int rsc__v2_code_of_kind(uint32_t kind, uint32_t *code)
{
    if (kind == DDC_DTYPE_C || kind == DDC_DTYPE_UC) {
        *code = 14;
        return 1;
    }
    for (const rsc__v2_code_t &c : rsc__v2_codes)
        if (c.kind == kind) {
            *code = c.code;
            return 1;
        }
    *code = RSC_V2_DEFAULT_CODE;
    return 0;
}

int rsc__kind_of_v2_code(uint32_t code, uint32_t *kind)
{
    for (const rsc__v2_code_t &c : rsc__v2_codes)
        if (c.code == code) {
            *kind = c.kind;
            return 1;
        }
    *kind = DDC_DTYPE_UL;
    return 0;
}

zeb_status_t rsc__cnv_to_v2(ncf_ndb_t *p_ndb, void *, int32_t, const void *msg, uint32_t len, void *out,
                            uint32_t *out_len)
{
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    uint32_t cap = *out_len;
    *out_len = 0;
    uint32_t type = len >= 4 ? rsc__rd32(m, 1) : 0;
    ZEB_TRACE(rsc__sbs, "rsc__cnv_to_v2: msg typ %u from node %s", (unsigned)type, rsc_ndb_name(p_ndb));
    // The message is our own, converted to network order by the send; it
    // was checked there.
    const char *why;
    if (zeb_sts_failed(rsc__check_msg(msg, len, 1, 0, &why))) {
        char text[120];
        std::snprintf(text, sizeof text, "rsc__cnv_to_v2(): %s", why);
        KNL_BUGCHECK(text);
    }
    const bool be = rsc__peer_is_be(p_ndb);
    uint8_t *o = static_cast<uint8_t *>(out);
    switch (type) {
    case QRMMSG_K_UPDMSK: {
        uint32_t tablen = rsc__rd32(m + offsetof(rsc_qrmmsg_updmsk_t, evtnamtablen), 1);
        if (sizeof(rsc_v2_updmsk_msg_t) + (uint64_t)tablen > cap)
            KNL_BUGCHECK("lu_siz <= *plen_out");
        std::memset(o, 0, sizeof(rsc_v2_updmsk_msg_t));
        rsc__put_peer32(o + offsetof(rsc_v2_updmsk_msg_t, hdr.type), type, be);
        constexpr size_t b = offsetof(rsc_v2_updmsk_msg_t, body);
        rsc__put_peer32(o + b + offsetof(rsc_v2msg_updmsk_t, node),
                        rsc__rd32(m + offsetof(rsc_qrmmsg_updmsk_t, node), 1), be);
        std::memcpy(o + b + offsetof(rsc_v2msg_updmsk_t, user_evtnum), m + offsetof(rsc_qrmmsg_updmsk_t, user_evtnum),
                    sizeof(rsc_v2msg_updmsk_t::user_evtnum));
        std::memcpy(o + b + offsetof(rsc_v2msg_updmsk_t, zeb_evtnum), m + offsetof(rsc_qrmmsg_updmsk_t, zeb_evtnum),
                    sizeof(rsc_v2msg_updmsk_t::zeb_evtnum));
        rsc__put_peer32(o + b + offsetof(rsc_v2msg_updmsk_t, nr_evtnams),
                        rsc__rd32(m + offsetof(rsc_qrmmsg_updmsk_t, nr_evtnams), 1), be);
        rsc__put_peer32(o + b + offsetof(rsc_v2msg_updmsk_t, evtnamtablen), tablen, be);
        std::memcpy(o + sizeof(rsc_v2_updmsk_msg_t), m + sizeof(rsc_qrmmsg_updmsk_t), tablen);
        *out_len = (uint32_t)sizeof(rsc_v2_updmsk_msg_t) + tablen;
        break;
    }
    case QRMMSG_K_KEYINF: {
        uint32_t n = rsc__rd32(m + offsetof(rsc_qrmmsg_keyinf_t, nr_keysegs), 1);
        if (sizeof(rsc_v2_keyinf_msg_t) + 16ull * n > cap)
            KNL_BUGCHECK("len_net >= lu_siz");
        std::memset(o, 0, sizeof(rsc_v2_keyinf_msg_t));
        rsc__put_peer32(o + offsetof(rsc_v2_keyinf_msg_t, hdr.type), type, be);
        constexpr size_t b = offsetof(rsc_v2_keyinf_msg_t, body);
        rsc__put_peer32(o + b + offsetof(rsc_v2msg_keyinf_t, access),
                        rsc__rd32(m + offsetof(rsc_qrmmsg_keyinf_t, access), 1), be);
        rsc__put_peer32(o + b + offsetof(rsc_v2msg_keyinf_t, nr_keysegs), n, be);
        const uint8_t *d = m + sizeof(rsc_qrmmsg_keyinf_t);
        uint8_t *od = o + sizeof(rsc_v2_keyinf_msg_t);
        for (uint32_t i = 0; i < n; i++, d += sizeof(rsc_ksd_t), od += sizeof(rsc_ksd_t)) {
            std::memcpy(od, RSC_KSD_BLID, 4);
            uint32_t code;
            if (!rsc__v2_code_of_kind(rsc__rd32(d + offsetof(rsc_ksd_t, ksd_dtyp), 1), &code))
                p_ndb->ndb_cn_link_cnv_v3_to_v2++;
            rsc__put_peer32(od + offsetof(rsc_ksd_t, ksd_dtyp), code, be);
            rsc__put_peer32(od + offsetof(rsc_ksd_t, ksd_length), rsc__rd32(d + offsetof(rsc_ksd_t, ksd_length), 1),
                            be);
            rsc__put_peer32(od + offsetof(rsc_ksd_t, ksd_offset), rsc__rd32(d + offsetof(rsc_ksd_t, ksd_offset), 1),
                            be);
        }
        *out_len = (uint32_t)sizeof(rsc_v2_keyinf_msg_t) + 16u * n;
        break;
    }
    case QRMMSG_K_DCLSRV:
    case QRMMSG_K_DCLSTS:
    case QRMMSG_K_DELSCL:
        // No version-2 form: the send leaves such peers out, so this is
        // only reached through another caller's node list.
        ZEB_TRACE(rsc__sbs, "rsc__cnv_to_v2: msg typ %u has no version-2 form, nothing sent to %s", (unsigned)type,
                  rsc_ndb_name(p_ndb));
        break;
    default:
        KNL_BUGCHECK("rsc__cnv_to_v2(): bad switch");
    }
    return ZEB_STS_OK;
}

zeb_status_t rsc__cnv_from_v2(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out, uint32_t *out_len,
                              void *arg)
{
    if (arg != nullptr)
        *static_cast<int32_t *>(arg) = 0;
    uint32_t cap = *out_len;
    *out_len = 0; /* a message that cannot be converted reaches the dispatcher empty and is dropped */
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    if (m == nullptr || len < 4 || cap < sizeof(rsc_qrmmsg_keyinf_t) + 4) {
        ZEB_TRACE(rsc__sbs, "rsc__cnv_from_v2: %u bytes from node %s, too short", (unsigned)len, rsc_ndb_name(p_ndb));
        return ZEB_STS_OK;
    }
    const bool be = rsc__peer_is_be(p_ndb);
    uint32_t type = rsc__get_peer32(m, be);
    ZEB_TRACE(rsc__sbs, "rsc__cnv_from_v2: msg typ %u from node %s", (unsigned)type, rsc_ndb_name(p_ndb));
    uint8_t *o = static_cast<uint8_t *>(out);
    switch (type) {
    case QRMMSG_K_UPDMSK: {
        constexpr size_t b = offsetof(rsc_v2_updmsk_msg_t, body);
        if (len < sizeof(rsc_v2_updmsk_msg_t)) {
            ZEB_TRACE(rsc__sbs, "rsc__cnv_from_v2: UPDMSK of %u bytes from %s too short", (unsigned)len,
                      rsc_ndb_name(p_ndb));
            return ZEB_STS_OK;
        }
        uint32_t tablen = rsc__get_peer32(m + b + offsetof(rsc_v2msg_updmsk_t, evtnamtablen), be);
        if (tablen > len - sizeof(rsc_v2_updmsk_msg_t) || sizeof(rsc_qrmmsg_updmsk_t) + (uint64_t)tablen > cap) {
            ZEB_TRACE(rsc__sbs, "rsc__cnv_from_v2: UPDMSK name table of %u bytes beyond the %u received from %s",
                      (unsigned)tablen, (unsigned)len, rsc_ndb_name(p_ndb));
            return ZEB_STS_OK;
        }
        rsc_qrmmsg_updmsk_t u{};
        u.qrmmsg_header.type = QRMMSG_K_UPDMSK;
        u.node = rsc__get_peer32(m + b + offsetof(rsc_v2msg_updmsk_t, node), be);
        std::memcpy(u.user_evtnum, m + b + offsetof(rsc_v2msg_updmsk_t, user_evtnum),
                    sizeof(rsc_v2msg_updmsk_t::user_evtnum));
        std::memcpy(u.zeb_evtnum, m + b + offsetof(rsc_v2msg_updmsk_t, zeb_evtnum),
                    sizeof(rsc_v2msg_updmsk_t::zeb_evtnum));
        u.nr_evtnams = rsc__get_peer32(m + b + offsetof(rsc_v2msg_updmsk_t, nr_evtnams), be);
        u.evtnamtablen = tablen;
        std::memcpy(o, &u, sizeof u);
        std::memcpy(o + sizeof u, m + sizeof(rsc_v2_updmsk_msg_t), tablen);
        *out_len = (uint32_t)sizeof u + tablen;
        break;
    }
    case QRMMSG_K_KEYINF: {
        constexpr size_t b = offsetof(rsc_v2_keyinf_msg_t, body);
        if (len < sizeof(rsc_v2_keyinf_msg_t)) {
            ZEB_TRACE(rsc__sbs, "rsc__cnv_from_v2: KEYINF of %u bytes from %s too short", (unsigned)len,
                      rsc_ndb_name(p_ndb));
            return ZEB_STS_OK;
        }
        uint32_t n = rsc__get_peer32(m + b + offsetof(rsc_v2msg_keyinf_t, nr_keysegs), be);
        if (n > RSC_KEY_MAX_DESCRIPTORS || 16ull * n > len - sizeof(rsc_v2_keyinf_msg_t) ||
            RSC_KEYINF_LEN((uint64_t)n) > cap) {
            ZEB_TRACE(rsc__sbs, "rsc__cnv_from_v2: KEYINF with %u descriptors beyond the %u bytes received from %s",
                      (unsigned)n, (unsigned)len, rsc_ndb_name(p_ndb));
            return ZEB_STS_OK;
        }
        rsc_qrmmsg_keyinf_t k{};
        k.qrmmsg_header.type = QRMMSG_K_KEYINF;
        k.access = rsc__get_peer32(m + b + offsetof(rsc_v2msg_keyinf_t, access), be);
        k.nr_keysegs = n;
        std::memcpy(o, &k, sizeof k);
        const uint8_t *d = m + sizeof(rsc_v2_keyinf_msg_t);
        uint8_t *od = o + sizeof k;
        for (uint32_t i = 0; i < n; i++, d += sizeof(rsc_ksd_t), od += sizeof(rsc_ksd_t)) {
            rsc_ksd_t ksd;
            std::memcpy(ksd.ksd_blid, d, 4);
            if (!rsc__kind_of_v2_code(rsc__get_peer32(d + offsetof(rsc_ksd_t, ksd_dtyp), be), &ksd.ksd_dtyp))
                p_ndb->ndb_cn_link_cnv_v2_to_v3++;
            ksd.ksd_length = rsc__get_peer32(d + offsetof(rsc_ksd_t, ksd_length), be);
            ksd.ksd_offset = rsc__get_peer32(d + offsetof(rsc_ksd_t, ksd_offset), be);
            std::memcpy(od, &ksd, sizeof ksd);
        }
        std::memset(od, 0, 4);
        *out_len = RSC_KEYINF_LEN(n);
        break;
    }
    default:
        // Only the type, so that the dispatcher names it and drops it.
        std::memcpy(o, &type, 4);
        *out_len = 4;
        break;
    }
    return ZEB_STS_OK;
}

/* ---- start-up, sending, dispatch ---- */

namespace {

void rsc__define_msg_types(void)
{
    static const char *const hdr_d[] = {"%ULtype", "%UBinstance", "%UBfailover_policy", "%UWunused_word", ""};
    static const char *const updmsk_d[] = {"%O(rsc_qrmmsg_header_t)qrmmsg_header", "%ULnode", "%255UBzeb_evtnum",
                                           "%255UBuser_evtnum", "%UWfix_alignment", "%ULnr_evtnams",
                                           "%ULevtnamtablen", ""};
    static const char *const dclsrv_d[] = {"%O(rsc_qrmmsg_header_t)qrmmsg_header",
                                           "%80Cdclsrv_cluid",
                                           "%ULdclsrv_msg_len",
                                           "%ULdclsrv_access",
                                           "%E(rsc_prt_ps_t)dclsrv_pst",
                                           "%O(knl_net_full_id_t)dclsrv_rvy_be",
                                           "%ULdclsrv_krid",
                                           "%ULdclsrv_seq_nr",
                                           "%ULdclsrv_dclflg",
                                           "%ULdclsrv_nr_keysegs",
                                           "%ULdclsrv_key_info_len",
                                           ""};
    static const char *const dclsts_d[] = {"%O(rsc_qrmmsg_header_t)qrmmsg_header",
                                           "%ULdclsts_krid",
                                           "%ULdclsts_seq_nr",
                                           "%SLdclsts_status",
                                           "%E(rsc_prt_ps_t)dclsts_pst",
                                           "%O(knl_net_full_id_t)dclsts_rvy_be",
                                           ""};
    static const char *const keyinf_d[] = {"%O(rsc_qrmmsg_header_t)qrmmsg_header", "%ULaccess", "%ULnr_keysegs", ""};
    static const char *const delscl_d[] = {"%O(rsc_qrmmsg_header_t)qrmmsg_header", "%ULkrid", ""};
    static const char *const v2hdr_d[] = {"%ULtype", "%ULfacid", ""};
    static const char *const v2updmsk_d[] = {"%ULnode", "%12UBuser_evtnum", "%4UBzeb_evtnum", "%ULnr_evtnams",
                                             "%ULevtnamtablen", ""};
    static const char *const v2keyinf_d[] = {"%ULaccess", "%ULnr_keysegs", ""};
    static const char *const v2updmsk_msg_d[] = {"%O(rsc_v2msg_header_t)hdr", "%O(rsc_v2msg_updmsk_t)body", ""};
    static const char *const v2keyinf_msg_d[] = {"%O(rsc_v2msg_header_t)hdr", "%O(rsc_v2msg_keyinf_t)body", ""};
#define RSC__DEFINE(type, dtype, d) ddc_define_ds(#type, dtype, sizeof(type), alignof(type), 0, nullptr, "", d)
    RSC__DEFINE(rsc_qrmmsg_header_t, rsc_dt_qrmmsg_header, hdr_d);
    RSC__DEFINE(rsc_qrmmsg_updmsk_t, rsc_dt_qrmmsg_updmsk, updmsk_d);
    RSC__DEFINE(rsc_qrmmsg_dclsrv_t, rsc_dt_qrmmsg_dclsrv, dclsrv_d);
    RSC__DEFINE(rsc_qrmmsg_dclsts_t, rsc_dt_qrmmsg_dclsts, dclsts_d);
    RSC__DEFINE(rsc_qrmmsg_keyinf_t, rsc_dt_qrmmsg_keyinf, keyinf_d);
    RSC__DEFINE(rsc_qrmmsg_delscl_t, rsc_dt_qrmmsg_delscl, delscl_d);
    RSC__DEFINE(rsc_v2msg_header_t, rsc_dt_v2msg_header, v2hdr_d);
    RSC__DEFINE(rsc_v2msg_updmsk_t, rsc_dt_v2msg_updmsk, v2updmsk_d);
    RSC__DEFINE(rsc_v2msg_keyinf_t, rsc_dt_v2msg_keyinf, v2keyinf_d);
    RSC__DEFINE(rsc_v2_updmsk_msg_t, rsc_dt_v2_updmsk_msg, v2updmsk_msg_d);
    RSC__DEFINE(rsc_v2_keyinf_msg_t, rsc_dt_v2_keyinf_msg, v2keyinf_msg_d);
#undef RSC__DEFINE
}

void rsc__died_doing(const char *what, zeb_status_t sts)
{
    char text[200];
    std::snprintf(text, sizeof text, "died_doing(%.31s) %s (status %d)", what, what, (int)sts);
    KNL_BUGCHECK(text);
}

} // namespace

void rsc_msg_define_types(void)
{
    rsc__define_msg_types();
}

zeb_status_t rsc_qrm_initialize(void)
{
    // Once per process: a second start-up (refused or not) keeps the
    // handler and context it has.
    if (rsc__qrm_ctx != nullptr)
        return ZEB_STS_OK;
    std::memset(&rsc__ctr, 0, sizeof rsc__ctr);
    zeb_status_t sts = qrm_declare_query_handler(qrm_k_sbs_rsc, rsc__qrm_dispatcher, rsc__cnv_from_v2);
    if (zeb_sts_failed(sts))
        rsc__died_doing("qrm_declare_query_handler( QRM_K_SBS_RSC, rsc__qrm_dispatcher, rsc__cnv_from_v2 )", sts);
    sts = qrm_dcl_query_context(&rsc__qrm_ctx, QRM_K_EC_NR, qrm_k_sbs_rsc, nullptr, 0, 1, 4096, rsc__cnv_from_v2);
    if (zeb_sts_failed(sts))
        rsc__died_doing("qrm_dcl_query_context( &qrm_ctx, QRM_K_EC_NR, QRM_K_SBS_RSC, 0, 0, 1, 4096, rsc__cnv_from_v2 )",
                        sts);
    return ZEB_STS_OK;
}

void rsc_send_qrmmsg(ncf_ndb_t *const *nodes, const void *msg, uint32_t len, ncf_fdb_t *p_fdb)
{
    const char *why;
    if (zeb_sts_failed(rsc__check_msg(msg, len, 0, 0, &why))) {
        char text[120];
        std::snprintf(text, sizeof text, "rsc__cnvrt_msg(): %s", why);
        KNL_BUGCHECK(text);
    }
    uint32_t type = rsc__rd32(static_cast<const uint8_t *>(msg), 0);
    if (type < QRMMSG_K_UPDMSK || type > QRMMSG_K_DELSCL)
        KNL_BUGCHECK("rsc__cnvrt_msg(): bad switch");
#ifdef ZEB_FAULT_INJECTION
    for (uint32_t i = 0; nodes != nullptr && nodes[i] != nullptr; i++)
        if (rsc__test_sent.size() < RSC_TEST_SENT_MAX)
            rsc__test_sent.push_back({nodes[i], std::vector<uint8_t>(static_cast<const uint8_t *>(msg),
                                                                      static_cast<const uint8_t *>(msg) + len)});
#endif
    if (rsc__qrm_ctx == nullptr || nodes == nullptr) {
        ZEB_TRACE(rsc__sbs, "rsc_send_qrmmsg: %s not sent, no query context", rsc__type_names[type]);
        return;
    }
    // Only UPDMSK and KEYINF have a version-2 form: version-2 peers are
    // left out of the others rather than sent something they cannot read.
    uint32_t n = 0;
    while (nodes[n] != nullptr)
        n++;
    ncf_ndb_t **list = static_cast<ncf_ndb_t **>(RDM_MALLOC(rsc__sbs, ((size_t)n + 1) * sizeof(ncf_ndb_t *)));
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (type != QRMMSG_K_UPDMSK && type != QRMMSG_K_KEYINF && nodes[i]->ndb_vers <= QRM_K_V2_MAX_VERS) {
            ZEB_TRACE(rsc__sbs, "rsc_send_qrmmsg: %s has no version-2 form, not sent to %s", rsc__type_names[type],
                      rsc_ndb_name(nodes[i]));
            rsc__ctr.v2_skipped++;
            continue;
        }
        list[kept++] = nodes[i];
    }
    list[kept] = nullptr;
    if (kept != 0) {
        // A copy per send: the caller's message stays as it is.
        void *copy = RDM_MALLOC(rsc__sbs, len);
        std::memcpy(copy, msg, len);
        zeb_status_t sts = rsc__cnvrt_msg(copy, len, 1);
        if (zeb_sts_ok(sts))
            sts = qrm_query(rsc__qrm_ctx, list, copy, len, nullptr, p_fdb, nullptr, rsc__cnv_to_v2);
        RDM_FREE(rsc__sbs, copy);
        if (zeb_sts_failed(sts))
            rsc__died_doing("qrm_query( qrm_ctx, parties, (char *) msg, len, 0, facid, NULL, rsc__cnv_to_v2 )", sts);
        rsc__ctr.sent++;
    }
    RDM_FREE(rsc__sbs, list);
}

zeb_status_t rsc__qrm_dispatcher(qrm_rsp_id_t *, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb, int32_t)
{
    // Messages of version-2 peers come converted to host order by
    // rsc__cnv_from_v2; the others are in network order.
    int net = p_ndb != nullptr && p_ndb->ndb_vers <= QRM_K_V2_MAX_VERS ? 0 : 1;
    uint32_t vers = p_ndb != nullptr ? p_ndb->ndb_vers : 1;
    if (vers == 0)
        vers = 1; /* 0 means "this node" to the check */
    const char *why;
    if (zeb_sts_failed(rsc__check_msg(msg, len, net, vers, &why))) {
        ZEB_TRACE(rsc__sbs, "RSCQRM: malformed msg of %u bytes from node %s for fac %s dropped: %s", (unsigned)len,
                  rsc_ndb_name(p_ndb), p_fdb != nullptr ? rsc_fac_name(p_fdb) : "<none>", why);
        rsc__ctr.dropped++;
        return ZEB_STS_OK;
    }
    uint32_t type = rsc__rd32(static_cast<const uint8_t *>(msg), net);
    const char *name = type < RSC_QRMMSG_TYPES ? rsc__type_names[type] : "";
    ZEB_TRACE(rsc__sbs, "RSCQRM: msg typ %s from node %s for fac %s", name, rsc_ndb_name(p_ndb),
              p_fdb != nullptr ? rsc_fac_name(p_fdb) : "<none>");
    if (type < QRMMSG_K_UPDMSK || type > QRMMSG_K_DELSCL) {
        ZEB_TRACE(rsc__sbs, "RSCQRM: Unsupported msg typ %u from node %s for fac %s", (unsigned)type,
                  rsc_ndb_name(p_ndb), p_fdb != nullptr ? rsc_fac_name(p_fdb) : "<none>");
        rsc__ctr.unsupported++;
        return ZEB_STS_OK;
    }
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr || p_ndb == nullptr) {
        ZEB_TRACE(rsc__sbs, "RSCQRM: %s from node %s for a facility without partition block dropped", name,
                  rsc_ndb_name(p_ndb));
        rsc__ctr.dropped++;
        return ZEB_STS_OK;
    }
    // The handlers get their own aligned copy in host order.
    uint8_t *m = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, len));
    std::memcpy(m, msg, len);
    if (net && zeb_sts_failed(rsc__cnvrt_msg(m, len, 0))) {
        RDM_FREE(rsc__sbs, m); /* cannot happen: checked above */
        rsc__ctr.dropped++;
        return ZEB_STS_OK;
    }
    rsc__ctr.received[type]++;
#ifdef ZEB_FAULT_INJECTION
    if (rsc__last_msg != nullptr)
        RDM_FREE(rsc__sbs, rsc__last_msg);
    rsc__last_msg = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, len));
    std::memcpy(rsc__last_msg, m, len);
    rsc__last_len = len;
    rsc__last_from = p_ndb;
#endif
    switch (type) {
    case QRMMSG_K_UPDMSK:
        rsc_handle_updmsk(fad, reinterpret_cast<const rsc_qrmmsg_updmsk_t *>(m), len, p_ndb);
        break;
    case QRMMSG_K_DCLSRV:
        rsc_handle_dclsrv(fad, reinterpret_cast<const rsc_qrmmsg_dclsrv_t *>(m), len, p_ndb);
        break;
    case QRMMSG_K_DCLSTS:
        rsc_handle_dclsts(fad, reinterpret_cast<const rsc_qrmmsg_dclsts_t *>(m), len, p_ndb);
        break;
    case QRMMSG_K_KEYINF:
        rsc_handle_keyinf(fad, reinterpret_cast<const rsc_qrmmsg_keyinf_t *>(m), len, p_ndb);
        break;
    case QRMMSG_K_DELSCL:
        rsc_handle_delscl(fad, reinterpret_cast<const rsc_qrmmsg_delscl_t *>(m), len, p_ndb);
        break;
    default:
        break;
    }
    RDM_FREE(rsc__sbs, m);
    return ZEB_STS_OK;
}

const rsc_msg_counters_t *rsc_msg_get_counters(void)
{
    return &rsc__ctr;
}

#ifdef ZEB_FAULT_INJECTION
uint32_t rsc_msg_test_sent_count(void)
{
    return (uint32_t)rsc__test_sent.size();
}
const void *rsc_msg_test_sent(uint32_t i, uint32_t *len, ncf_ndb_t **to)
{
    if (i >= rsc__test_sent.size())
        return nullptr;
    if (len != nullptr)
        *len = (uint32_t)rsc__test_sent[i].bytes.size();
    if (to != nullptr)
        *to = rsc__test_sent[i].to;
    return rsc__test_sent[i].bytes.data();
}
void rsc_msg_test_sent_reset(void)
{
    rsc__test_sent.clear();
}
const void *rsc_msg_test_last(uint32_t *len, ncf_ndb_t **from)
{
    if (len != nullptr)
        *len = rsc__last_len;
    if (from != nullptr)
        *from = rsc__last_from;
    return rsc__last_msg;
}
void rsc_msg_test_reset(void)
{
    if (rsc__last_msg != nullptr)
        RDM_FREE(rsc__sbs, rsc__last_msg);
    rsc__last_msg = nullptr;
    rsc__last_len = 0;
    rsc__last_from = nullptr;
    std::memset(&rsc__ctr, 0, sizeof rsc__ctr);
}
#endif

/* ---- the writers of DCLSRV and DELSCL ---- */

rsc_qrmmsg_dclsrv_t *rsc__build_dclsrv_msg(rsc_ppb_t *ppb, uint32_t add_flags, uint32_t *len)
{
    uint32_t s = ppb->ppb_krd.krd_nr_segs, k = ppb->ppb_krd.krd_keylen;
    uint32_t l = RSC_DCLSRV_LEN(s, k);
    uint8_t *m = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, l));
    std::memset(m, 0, l);
    rsc_qrmmsg_dclsrv_t d{};
    d.qrmmsg_header.type = QRMMSG_K_DCLSRV;
    d.qrmmsg_header.instance = rsc_msg_standard;
    d.qrmmsg_header.failover_policy = (uint8_t)ppb->ppb_failover_policy;
    // The cluster id and the cluster name are the same text: the id is the
    // 80-byte buffer (all zero without cluster), the name is terminated.
    char clu[RSC_DCLSRV_CLUNAME_SIZE] = {};
    if (zeb_sts_failed(knl_get_cluster_name(clu, sizeof clu)))
        std::memset(clu, 0, sizeof clu);
    clu[sizeof clu - 1] = '\0';
    std::memcpy(d.dclsrv_cluid, clu, RSC_CLUID_SIZE);
    d.dclsrv_msg_len = l;
    d.dclsrv_access = ppb->ppb_access;
    d.dclsrv_pst = ppb->ppb_pst == rsc_ps_catchup ? (uint32_t)rsc_ps_sec_act : ppb->ppb_pst;
    d.dclsrv_krid = ppb->ppb_krid;
    d.dclsrv_seq_nr = ppb->ppb_seq_nr;
    d.dclsrv_dclflg = ppb->ppb_curflg | add_flags;
    d.dclsrv_nr_keysegs = s;
    d.dclsrv_key_info_len = 16u * s + 2u * k;
    std::memcpy(m, &d, sizeof d);
    uint8_t *v = m + sizeof d;
    if (s != 0)
        std::memcpy(v, ppb->ppb_krd.krd_ksdptr, 16u * s);
    if (k != 0) {
        std::memcpy(v + 16u * s, ppb->ppb_krd.krd_low_bound_data, k);
        std::memcpy(v + 16u * s + k, ppb->ppb_krd.krd_high_bound_data, k);
    }
    char *name = reinterpret_cast<char *>(v + 16u * s + 2u * k);
    std::memcpy(name, ppb->ppb_name, strnlen(ppb->ppb_name, RSC_DCLSRV_NAME_SIZE - 1));
    std::memcpy(name + RSC_DCLSRV_NAME_SIZE, clu, strnlen(clu, RSC_DCLSRV_CLUNAME_SIZE - 1));
    *len = l;
    return reinterpret_cast<rsc_qrmmsg_dclsrv_t *>(m);
}

void rsc_send_dclsrv(rsc_ppb_t *ppb, rsc_tpsb_t *tpsb, uint32_t add_flags)
{
    if (ppb == nullptr || tpsb == nullptr || tpsb->tpsb_ndbptr == nullptr) {
        ZEB_TRACE(rsc__sbs, "rsc_send_dclsrv: no router to send to");
        return;
    }
    uint32_t len;
    rsc_qrmmsg_dclsrv_t *d = rsc__build_dclsrv_msg(ppb, add_flags, &len);
    int master = tpsb == ppb->ppb_master_tpsb;
    if (rsc_prt_counter_t *c = rsc_get_prt_counter(ppb->ppb_krid)) {
        rsc_hist_add_ulong(&c->bpt_call_hist, master ? send_dclsrv_master : send_dclsrv_other);
        rsc_hist_add_ulong(&c->bpt_call_timestamp, (uint32_t)tim_get_cached_time());
        rsc_hist_add_ulong(&c->bpt_call_state_hist, ppb->ppb_pst);
        rsc_hist_add_ulong(&c->bpt_call_seqnr_hist, ppb->ppb_seq_nr);
        rsc_hist_add_name(&c->bpt_call_node_hist, rsc_ndb_name(tpsb->tpsb_ndbptr));
    }
    rsc__add_ppb_history(ppb, master ? rsc__ppb_e_msg_out_master : rsc__ppb_e_msg_out_other, 0);
    // Every router gets back the recovery back end it proposed itself.
    d->dclsrv_rvy_be = tpsb->tpsb_rvy_be;
    ZEB_TRACE(rsc__sbs, "send DCLSRV krid %08x state %u seq %u to %s", (unsigned)ppb->ppb_krid, (unsigned)d->dclsrv_pst,
              (unsigned)ppb->ppb_seq_nr, rsc_ndb_name(tpsb->tpsb_ndbptr));
    ncf_ndb_t *to[2] = {tpsb->tpsb_ndbptr, nullptr};
    rsc_send_qrmmsg(to, d, len, ppb->ppb_fdbptr);
    RDM_FREE(rsc__sbs, d);
}

void rsc_send_delscl(rsc_fad_t *fad, rsc_krid_t krid)
{
    if (fad == nullptr)
        return;
    ncf_ndb_t **list = nullptr;
    uint32_t n = 0;
    zeb_status_t sts =
        ncf_get_address_list_ex(rsc__sbs, fad->fad_facid, NCF_KIND_CONNECTED, NCF_SEL_BE_ROUTERS, 0, &list, &n);
    if (zeb_sts_ok(sts) && n != 0) {
        rsc_qrmmsg_delscl_t m{};
        m.qrmmsg_header.type = QRMMSG_K_DELSCL;
        m.krid = krid;
        ZEB_TRACE(rsc__sbs, "send DELSCL krid %08x to %u routers", (unsigned)krid, (unsigned)n);
        rsc_send_qrmmsg(list, &m, sizeof m, fad->fad_facid);
    } else {
        ZEB_TRACE(rsc__sbs, "send DELSCL krid %08x: no routers", (unsigned)krid);
    }
    ncf_free_address_list(rsc__sbs, list);
}

/* ---- the flat key range descriptor of the engine's recovery messages ---- */

uint32_t rsc_cnvrt_krd(const void *in, void *out, uint32_t avail, uint32_t op)
{
    if (in == nullptr || out == nullptr || avail < 4)
        return 0;
    const uint8_t *src = static_cast<const uint8_t *>(in);
    // The input is in the peer's order when it comes in and the order
    // differs; our own form otherwise.
    int swap = (op & RSC_KRD_OP_SWAP) != 0;
    int in_swapped = swap && (op & RSC_KRD_OP_INCOMING) != 0;
    auto rd = [&](const uint8_t *p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return in_swapped ? ddc_swap32(v) : v;
    };
    uint32_t nsegs = rd(src);
    if (nsegs == 0) {
        ZEB_TRACE(rsc__sbs, "No keysegs");
        std::memmove(out, in, 4);
        if (swap)
            ddc_reverse_bytes(out, 4);
        return 4;
    }
    if (avail < 8 || nsegs > RSC_KEY_MAX_DESCRIPTORS) {
        ZEB_TRACE(rsc__sbs, "rsc_cnvrt_krd: %u segments in %u bytes refused", (unsigned)nsegs, (unsigned)avail);
        return 0;
    }
    uint32_t keylen = rd(src + 4);
    uint64_t total = 8ull + 16ull * nsegs + 2ull * keylen;
    if (keylen > RSC_KEY_MAX_KEYLEN || total > avail) {
        ZEB_TRACE(rsc__sbs, "rsc_cnvrt_krd: %u segments, key of %u bytes, beyond the %u bytes given", (unsigned)nsegs,
                  (unsigned)keylen, (unsigned)avail);
        return 0;
    }
    // The descriptors must describe exactly the key: the bounds are walked
    // segment by segment.  They are checked in our order: in the input when
    // it is ours, else in the output once their words are turned.
    std::memmove(out, in, (size_t)total);
    uint8_t *o = static_cast<uint8_t *>(out);
    uint8_t *d = o + 8;
    auto turn_words = [&] {
        ddc_reverse_bytes(o, 4);
        ddc_reverse_bytes(o + 4, 4);
        for (uint32_t i = 0; i < nsegs; i++)
            for (uint32_t w = 4; w < 16; w += 4)
                ddc_reverse_bytes(d + 16u * i + w, 4);
    };
    auto turn_bounds = [&] {
        uint8_t *low = d + 16u * nsegs;
        uint32_t off = 0;
        for (uint32_t i = 0; i < nsegs; i++) {
            uint32_t kind, length;
            std::memcpy(&kind, d + 16u * i + 4, 4);
            std::memcpy(&length, d + 16u * i + 8, 4);
            if (rsc__kind_width(kind) > 0) {
                ddc_reverse_bytes(low + off, length);
                ddc_reverse_bytes(low + keylen + off, length);
            }
            off += length;
        }
    };
    if (in_swapped)
        turn_words();
    uint32_t k = 0;
    const char *why;
    if (zeb_sts_failed(rsc__check_ksds(d, nsegs, 0, &k, &why)) || k != keylen) {
        ZEB_TRACE(rsc__sbs, "rsc_cnvrt_krd(keylen=%u): bad key: %s", (unsigned)keylen,
                  k != keylen ? "segment lengths disagree with the key length" : why);
        return 0;
    }
    ZEB_TRACE(rsc__sbs, "numsegs: %u, size %u", (unsigned)nsegs, (unsigned)total);
    if (!swap)
        return (uint32_t)total;
    // Bounds by the kinds of our own form: after the words are turned when
    // coming in, before when going out.
    turn_bounds();
    if (!in_swapped)
        turn_words();
    return (uint32_t)total;
}

/* ---- DCLSTS on the back end ---- */

namespace {

// What the applications waiting for a server declaration are told for a
// router's status (and whether it is a success).
zeb_status_t rsc__dclsts_app_status(zeb_status_t sts)
{
    switch ((uint32_t)sts) {
    case (uint32_t)RSC_STS_SHADOW_ON:
    case (uint32_t)RSC_STS_SHADOW_OFF:
        return ZEB_STS_OK;
    case (uint32_t)RSC_STS_STANDBY_SHADOW_ON:
    case (uint32_t)RSC_STS_STANDBY_SHADOW_OFF:
        return ZEB_STS_SRVDCLSBY;
    case (uint32_t)RSC_STS_SHDCHG_OLDVER:
        return ZEB_STS_FATAL(ZEB_STS_BENOTALL032);
    case (uint32_t)RSC_STS_SHDCHG_NOREMEMBER:
        return ZEB_STS_FATAL(ZEB_STS_PRTMODRMBR);
    default:
        return sts;
    }
}

void rsc__dclsts_call_hist(rsc_ppb_t *ppb, uint32_t call, const ncf_ndb_t *p_ndb)
{
    rsc_prt_counter_t *c = rsc_get_prt_counter(ppb->ppb_krid);
    if (c == nullptr)
        return;
    rsc_hist_add_ulong(&c->bpt_call_hist, call);
    rsc_hist_add_ulong(&c->bpt_call_timestamp, (uint32_t)tim_get_cached_time());
    rsc_hist_add_ulong(&c->bpt_call_state_hist, ppb->ppb_pst);
    rsc_hist_add_ulong(&c->bpt_call_seqnr_hist, ppb->ppb_seq_nr);
    rsc_hist_add_name(&c->bpt_call_node_hist, rsc_ndb_name(p_ndb));
}

// The next server declaration block of the partition (ctx from 0).
rsc_dpb_t *rsc__next_dpb(rsc_ppb_t *ppb, uint32_t *ctx)
{
    return static_cast<rsc_dpb_t *>(rdm_find(ppb, rsc_dt_dpb, ctx));
}

} // namespace

void rsc_handle_dclsts(rsc_fad_t *fad, const rsc_qrmmsg_dclsts_t *msg, uint32_t, ncf_ndb_t *p_ndb)
{
    rsc_krid_t krid = msg->dclsts_krid;
    zeb_status_t sts = (zeb_status_t)msg->dclsts_status;
    rsc_ppb_t *ppb = rsc__find_ppb_by_krid(fad, krid);
    if (ppb == nullptr) {
        ZEB_TRACE(rsc__sbs, "dcl sts msg for krid %d which no longer exists on BE", (int)krid);
        return;
    }
    rsc__add_ppb_history(ppb, rsc__ppb_e_msg_in, (uint32_t)sts);
    // Only a router this partition has a view of may change it: a DCLSTS
    // from any other node would otherwise set the policy, the priority or
    // shut the servers down.
    rsc_tpsb_t *tpsb = rsc__find_tpsb(ppb, p_ndb);
    if (tpsb == nullptr) {
        ZEB_TRACE(rsc__sbs, "no tpsb for krid %d", (int)krid);
        return;
    }
    int knows_policy = p_ndb->ndb_vers >= RSC_MSG_POLICY_VERS;
    if (knows_policy && msg->qrmmsg_header.failover_policy != ppb->ppb_failover_policy) {
        ppb->ppb_failover_policy = msg->qrmmsg_header.failover_policy;
        ERR_LOG(ZEB_STS_PRTNEWFPOLBE, rsc_fac_name(fad->fad_facid), ppb->ppb_name, rsc_ndb_name(p_ndb),
                rsc_failover_policy_to_str(ppb->ppb_failover_policy));
    }
    if (ppb->ppb_seq_nr == 0)
        ppb->ppb_seq_nr = msg->dclsts_seq_nr;
    if (knows_policy && msg->qrmmsg_header.instance == rsc_msg_set_advice)
        return;

    if (zeb_sts_failed(sts)) {
        // Refused: a shadow change waiting for this answer hears it too;
        // every waiting server hears it; servers already told they were
        // declared are shut down by the engine.
        rsc__complete_shadow_change(ppb, sts);
        rsc__dclsts_call_hist(ppb, handle_dclsts_error, p_ndb);
        ncf_fdb_t *p_fdb = fad->fad_facid;
        for (;;) {
            uint32_t ctx = 0;
            rsc_dpb_t *dpb = rsc__next_dpb(ppb, &ctx);
            if (dpb == nullptr)
                break;
            rsc_return_declare_status(dpb->dpb_mhqid, dpb->dpb_chan, p_fdb, sts, dpb, 1);
            if (dpb->dpb_flags & rsc__dpb_dclsts_sent) {
                ZEB_TRACE(rsc__sbs, "declare failed after succeeding!, telling CRM to kill servers for krid %d",
                          (int)krid);
                crm_s_shutdown(dpb->dpb_pid, dpb->dpb_chan);
            }
            if (rsc_deallocate_dpb(dpb) == nullptr)
                return; /* the partition went with its last server */
            // A deallocation that leaves the block in place would loop.
            uint32_t again = 0;
            if (rsc__next_dpb(ppb, &again) == dpb)
                break;
        }
        return;
    }
    if (sts == RSC_STS_SHADOW_ON || sts == RSC_STS_STANDBY_SHADOW_ON) {
        ppb->ppb_curflg |= RSC_OPE_SHADOW;
        ZEB_TRACE(rsc__sbs, "shadowing on for partition %s:%s", rsc_fac_name(fad->fad_facid), ppb->ppb_name);
    } else if (sts == RSC_STS_SHADOW_OFF || sts == RSC_STS_STANDBY_SHADOW_OFF) {
        ppb->ppb_curflg &= ~RSC_OPE_SHADOW;
        ZEB_TRACE(rsc__sbs, "shadowing off for partition %s:%s", rsc_fac_name(fad->fad_facid), ppb->ppb_name);
    }
    rsc__complete_shadow_change(ppb, sts);

    // The router's view, unless the partition (or that view) waits for
    // the back-end quorum.
    if (ppb->ppb_pst == rsc_ps_wt_quorum || ppb->ppb_pst == rsc_ps_no_servers ||
               tpsb->tpsb_pst == rsc_ps_wt_quorum) {
        ZEB_TRACE(rsc__sbs, "Partition in rsc_ps_wt_quorum ignoring router updates : %s", ppb->ppb_name);
    } else {
        tpsb->tpsb_pst = msg->dclsts_pst;
        tpsb->tpsb_rvy_be = msg->dclsts_rvy_be;
        rsc_set_ppb_from_tpsbs(ppb);
        // The derivation may have run the partition down: look it up again.
        ppb = rsc__find_ppb_by_krid(fad, krid);
        if (ppb == nullptr)
            return;
    }

    // Servers waiting for their declaration hear of it once the partition
    // is past waiting for routers and quorum.  A refused shadow command
    // (SHDCHG_*) concerns the command alone: the servers already running
    // stay, and waiting ones wait for the router's next answer.
    rsc__dclsts_call_hist(ppb, handle_dclsts_ok, p_ndb);
    zeb_status_t app_sts = rsc__dclsts_app_status(sts);
    if (zeb_sts_failed(app_sts)) {
        ZEB_TRACE(rsc__sbs, "shadow change for partition %s:%s refused by %s: %X", rsc_fac_name(fad->fad_facid),
                  ppb->ppb_name, rsc_ndb_name(p_ndb), (unsigned)app_sts);
        return;
    }
    if (ppb->ppb_pst == rsc_ps_wt_tr_ok || ppb->ppb_pst == rsc_ps_wt_quorum || ppb->ppb_pst == rsc_ps_no_servers)
        return;
    uint32_t ctx = 0;
    while (rsc_dpb_t *dpb = rsc__next_dpb(ppb, &ctx)) {
        if (dpb->dpb_flags & rsc__dpb_dclsts_sent)
            continue;
        dpb->dpb_flags |= rsc__dpb_dclsts_sent;
        rsc_return_declare_status(dpb->dpb_mhqid, dpb->dpb_chan, fad->fad_facid, app_sts, dpb, 1);
        rsc_add_server(fad->fad_facid, ppb, dpb);
    }
}
