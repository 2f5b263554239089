/* The handshake records of the link machine on the wire: encoders and
   decoders without state or I/O.  Every decoder checks the length of what
   was received before it reads a byte, and reads the fields byte by byte in
   little-endian order, so a peer's bytes never reach a cast struct. */
#include "ncf/ncf_link.h"

#include "knl/knl_n2id.h"
#include "runtime/err_sts.h"

#include <cstring>

// Turns the link handshake's messages into bytes and back, one build and parse pair for most of
// them. The 16- and 32-bit helpers carry nearly all fields, and ids pass through one put and one
// get helper. A parser clears its output first, then fills it and returns a status, so after a
// length error the caller finds zeros. Builders write into the caller's buffer; those that take a
// size return the length written, or -1 when it is too small. Reject codes and protocol numbers
// are also translated here.
uint16_t ncf_link_get_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t ncf_link_get_le32(const uint8_t *p)
{
    // The casts come before the shifts: a byte of 0x80 or more shifted by 24 as a plain int would
    // run into the sign bit. Bytes 78 56 34 12 give 0x12345678.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void ncf_link_put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void ncf_link_put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* An id as it lies on the wire: our own ids are written with size and
   flags little-endian, as every field of the handshake. */
static void ncf__put_id(uint8_t *p, const knl_net_full_id_t *id)
{
    ncf_link_put_le16(p, id->size);
    ncf_link_put_le16(p + 2, id->cpl_flg);
    memcpy(p + 4, id->ids, sizeof id->ids);
}

/* An id from the wire.  The peer wrote size and flags in its own order,
   which its attr bit names; read little-endian they are right for a
   little-endian peer and swapped for a big-endian one. */
static void ncf__get_id(const uint8_t *p, int peer_bendian, knl_net_full_id_t *id)
{
    id->size = ncf_link_get_le16(p);
    id->cpl_flg = ncf_link_get_le16(p + 2);
    memcpy(id->ids, p + 4, sizeof id->ids);
    // Example: a big-endian peer sends size 28 as 00 1C; read little-endian that is 0x1C00, and
    // the swap makes it 0x001C again.
    if (peer_bendian)
        ncf_link_swap_id_head(id);
}

// Swaps size and flags and leaves the ids bytes alone, as they are copied unchanged in both
// directions. A second call undoes the first, so it must run exactly once per received id.
void ncf_link_swap_id_head(knl_net_full_id_t *id)
{
    id->size = (uint16_t)((id->size >> 8) | (id->size << 8));
    id->cpl_flg = (uint16_t)((id->cpl_flg >> 8) | (id->cpl_flg << 8));
}

// Looks at the whole struct, so an id with zero address bytes but a size or flag set does not
// count as empty.
int ncf_link_id_is_empty(const knl_net_full_id_t *id)
{
    const uint8_t *p = (const uint8_t *)id;
    for (size_t i = 0; i < sizeof *id; i++)
        if (p[i] != 0)
            return 0;
    return 1;
}

void ncf_link_build_cimsg(uint32_t rbsz, uint16_t cputyp, uint8_t out[sizeof(ncf_cimsg_t)])
{
    // The field has 16 bits, so a larger buffer is announced as the largest value that fits: 70000
    // goes out as 65535, where a plain cast would give 4464.
    ncf_link_put_le16(out, rbsz > 0xFFFFu ? (uint16_t)0xFFFF : (uint16_t)rbsz);
    ncf_link_put_le16(out + 2, cputyp);
    ncf_link_put_le32(out + 4, NCF_LINK_VERSION_CI);
    out[8] = 0;
}

zeb_status_t ncf_link_parse_cimsg(const void *data, int32_t len, ncf_cimsg_t *out)
{
    memset(out, 0, sizeof *out);
    // The length must match exactly; a longer message is refused as well as a shorter one.
    if (data == NULL || len != (int32_t)sizeof(ncf_cimsg_t))
        return ZEB_STS_PROTOCOL;
    const uint8_t *p = (const uint8_t *)data;
    out->ci_bufsiz2 = ncf_link_get_le16(p);
    out->ci_cputyp = ncf_link_get_le16(p + 2);
    out->ci_version = ncf_link_get_le32(p + 4);
    out->ci_fill = p[8];
    return ZEB_STS_OK;
}

void ncf_link_build_ccmsgv2(uint32_t rbsz, uint8_t out[sizeof(ncf_ccmsgv2_t)])
{
    ncf_link_put_le16(out, (uint16_t)rbsz);
    ncf_link_put_le16(out + 2, 0);
    ncf_link_put_le32(out + 4, NCF_LINK_VERSION);
    out[8] = 0;
}

void ncf_link_build_ccmsg(uint32_t rbsz, uint8_t attr, uint8_t arch, uint8_t out[sizeof(ncf_ccmsg_t)])
{
    ncf_link_put_le16(out, 0);
    ncf_link_put_le16(out + 2, 0);
    ncf_link_put_le32(out + 4, NCF_LINK_VERSION);
    ncf_link_put_le32(out + 8, rbsz);
    out[12] = attr;
    out[13] = arch;
}

zeb_status_t ncf_link_parse_confirm(const void *data, int32_t len, ncf_confirm_t *out)
{
    memset(out, 0, sizeof *out);
    if (data == NULL || (len != (int32_t)sizeof(ncf_ccmsgv2_t) && len != (int32_t)sizeof(ncf_ccmsg_t)))
        return ZEB_STS_PROTOCOL;
    const uint8_t *p = (const uint8_t *)data;
    // The version lies at offset 4 in both layouts, so it can be read before it is known which of
    // them arrived. It, and not the length, decides first how the rest is read.
    out->version = ncf_link_get_le32(p + 4);
    if (out->version <= NCF_LINK_VERSION_V2_MAX) {
        /* A version-2 acceptor gives its buffer in 16 bits; 0 would leave
           the link without a transmit buffer. */
        out->kind = ncf_confirm_v2;
        out->bufsiz = ncf_link_get_le16(p);
        return out->bufsiz == 0 ? ZEB_STS_PROTOCOL : ZEB_STS_OK;
    }
    // The short layout from a newer acceptor is accepted with bufsiz, attr and arch still 0. The
    // caller has to look at kind before it uses them.
    if (len == (int32_t)sizeof(ncf_ccmsgv2_t)) {
        out->kind = ncf_confirm_v3_short;
        return ZEB_STS_OK;
    }
    out->kind = ncf_confirm_v3;
    out->bufsiz = ncf_link_get_le32(p + 8);
    out->attr = p[12];
    out->arch = p[13];
    return out->bufsiz == 0 ? ZEB_STS_PROTOCOL : ZEB_STS_OK;
}

int32_t ncf_link_build_ci2(uint32_t rbsz, uint8_t attr, uint8_t arch, const knl_net_full_id_t *target,
                           const knl_net_full_id_t *own, uint32_t version, uint8_t *out, size_t size)
{
    if (size < sizeof(ncf_cimsg2_ids_t))
        return -1;
    ncf_link_put_le32(out, rbsz);
    out[4] = attr;
    out[5] = arch;
    ncf__put_id(out + offsetof(ncf_cimsg2_ids_t, target_id), target);
    ncf__put_id(out + offsetof(ncf_cimsg2_ids_t, own_id), own);
    // The version is the one field written high byte first; 0x01020304 goes out as 01 02 03 04.
    // The parser reads it the same way, whatever byte order the peer has.
    uint8_t *v = out + offsetof(ncf_cimsg2_ids_t, version_be);
    v[0] = (uint8_t)(version >> 24);
    v[1] = (uint8_t)(version >> 16);
    v[2] = (uint8_t)(version >> 8);
    v[3] = (uint8_t)version;
    return (int32_t)sizeof(ncf_cimsg2_ids_t);
}

zeb_status_t ncf_link_parse_ci2(const void *data, int32_t len, ncf_ci2_t *out)
{
    memset(out, 0, sizeof *out);
    // The version at the end is optional, so the least length stops just before it. has_version
    // tells a missing version from one that is 0.
    if (data == NULL || len < (int32_t)offsetof(ncf_cimsg2_ids_t, version_be))
        return ZEB_STS_INVMSGLEN;
    const uint8_t *p = (const uint8_t *)data;
    out->bufsiz = ncf_link_get_le32(p);
    out->attr = p[4];
    out->arch = p[5];
    // Bit 0 of attr gives the peer's byte order and applies to the heads of the two ids; bufsiz is
    // read little-endian in either case.
    int bendian = out->attr & 1;
    ncf__get_id(p + offsetof(ncf_cimsg2_ids_t, target_id), bendian, &out->target_id);
    ncf__get_id(p + offsetof(ncf_cimsg2_ids_t, own_id), bendian, &out->own_id);
    if (len >= (int32_t)sizeof(ncf_cimsg2_ids_t)) {
        const uint8_t *v = p + offsetof(ncf_cimsg2_ids_t, version_be);
        out->has_version = 1;
        out->version = ((uint32_t)v[0] << 24) | ((uint32_t)v[1] << 16) | ((uint32_t)v[2] << 8) | v[3];
    }
    // These checks come after the fields are filled, so on ZEB_STS_PROTOCOL the output holds the
    // refused values and must not be taken for an accepted message.
    if (out->bufsiz == 0)
        return ZEB_STS_PROTOCOL;
    if (!zeb_sts_ok(knl_net_check_id(&out->target_id, 0)) || !zeb_sts_ok(knl_net_check_id(&out->own_id, 0)))
        return ZEB_STS_PROTOCOL;
    return ZEB_STS_OK;
}

int32_t ncf_link_build_idreply(const knl_net_full_id_t *peer, const knl_net_full_id_t *own, uint8_t *out,
                               size_t size)
{
    if (size < sizeof(ncf_idreply_t))
        return -1;
    ncf__put_id(out, peer);
    ncf__put_id(out + offsetof(ncf_idreply_t, own_id), own);
    return (int32_t)sizeof(ncf_idreply_t);
}

zeb_status_t ncf_link_parse_idreply(const void *data, int32_t len, int peer_bendian, knl_net_full_id_t *peer,
                                    knl_net_full_id_t *own)
{
    memset(peer, 0, sizeof *peer);
    memset(own, 0, sizeof *own);
    // Bytes beyond the reply are ignored. The ids are not checked here: a reply of zeros, which a
    // refusing acceptor sends, also returns ZEB_STS_OK, and the caller must test for it.
    if (data == NULL || len < (int32_t)sizeof(ncf_idreply_t))
        return NCF_STS_E_CPROTOR;
    const uint8_t *p = (const uint8_t *)data;
    ncf__get_id(p, peer_bendian, peer);
    ncf__get_id(p + offsetof(ncf_idreply_t, own_id), peer_bendian, own);
    return ZEB_STS_OK;
}

void ncf_link_build_crmsg(uint32_t reason, uint8_t out[sizeof(ncf_crmsg_t)])
{
    ncf_link_put_le32(out, reason);
    out[4] = 0;
}

zeb_status_t ncf_link_parse_crmsg(const void *data, int32_t len, uint32_t *reason)
{
    *reason = 0;
    if (data == NULL || len != (int32_t)sizeof(ncf_crmsg_t))
        return ZEB_STS_PROTOCOL;
    *reason = ncf_link_get_le32((const uint8_t *)data);
    return ZEB_STS_OK;
}

zeb_status_t ncf_reject_reason_to_status(zeb_status_t code)
{
    // The switch compares the exact code from the wire; the two tests after it use zeb_sts_same. A
    // code that matches none of them is returned unchanged.
    switch ((uint32_t)code) {
    case NCF_CR_NOTRECOGNISED:
        return ZEB_STS_FATAL(ZEB_STS_NOTRECOGNISED);
    case NCF_CR_ALRDCNCTD:
        return ZEB_STS_FATAL(ZEB_STS_ALRDCNCTD);
    case NCF_CR_ALRINPRGS:
        return ZEB_STS_FATAL(ZEB_STS_ALRINPRGS);
    case NCF_CR_PROTOCOL:
        return ZEB_STS_FATAL(ZEB_STS_PROTOCOL);
    case NCF_CR_NODISOLATED_V2:
        return ZEB_STS_NODISOLATED;
    default:
        break;
    }
    if (zeb_sts_same(code, NCF_STS_E_ALRINPRGS))
        return ZEB_STS_FATAL(ZEB_STS_ALRINPRGS);
    if (zeb_sts_same(code, KNL_STS_REFUSED))
        return NCF_STS_E_REFUSED;
    return code;
}

const char *ncf_link_protocol_name(uint32_t protocol)
{
    static constexpr const char *names[] = {"none", "GZA", "TCP", "Local"};
    // The bound comes from the table itself: 3 gives "Local", 4 and above give "Other".
    return protocol < sizeof names / sizeof names[0] ? names[protocol] : "Other";
}
