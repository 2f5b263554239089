// Broadcasts to and from peers of the older protocol: their 64-byte form
// carries an event mask, a name with its length and the bare data.  A
// message from such a peer is read with every length checked against what
// arrived and what the output holds; one that does not fit is refused, not
// trusted.
#include "api/brm.h"

#include "runtime/err_sts.h"

#include <cstring>

namespace {

uint32_t brm__swap32(uint32_t v)
{
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

uint32_t brm__v2_word(uint32_t v, int swapped)
{
    return swapped != 0 ? brm__swap32(v) : v;
}

} // namespace

zeb_status_t brm_convert_from_v2(const void *msg, uint32_t len, int swapped, void *out, uint32_t *out_len)
{
    if (out_len == nullptr)
        return BRM_STS_FAIDELBRO;
    const uint32_t cap = *out_len;
    *out_len = 0;
    if (msg == nullptr || out == nullptr || len < BRM_V2_HDR_LEN)
        return BRM_STS_FAIDELBRO;
    brm_v2_message_t v;
    std::memcpy(&v, msg, sizeof v);
    const uint32_t name_len = brm__v2_word(v.v2_evtnam_len, swapped);
    const uint32_t data_len = brm__v2_word(v.v2_data_len, swapped);
    if (v.v2_type > 3 || name_len > BRM_RECIP_SIZE || data_len > len - BRM_V2_HDR_LEN)
        return BRM_STS_FAIDELBRO;
    // The event is the lowest bit of the mask; a mask without any names no
    // event and is refused.
    uint32_t evt = 0;
    bool found = false;
    for (uint32_t i = 0; i < 128 && !found; i++)
        if ((v.v2_evt_mask[i / 8] >> (i % 8)) & 1u) {
            evt = i;
            found = true;
        }
    if (!found)
        return BRM_STS_FAIDELBRO;
    const uint32_t total = BRM_V3_HDR_LEN + (data_len != 0 ? 4u + data_len : 0u);
    if (total > cap)
        return BRM_STS_FAIDELBRO;
    static constexpr uint32_t routing[4] = {brm_frontend_to_router, brm_backend_to_all_routers,
                                            brm_router_to_all_backends, brm_router_to_all_frontends};
    brm_v3_message_t m{};
    m.routing = routing[v.v2_type];
    m.event_number = evt;
    if (name_len == 0)
        m.recip_spec[0] = '*';
    else
        std::memcpy(m.recip_spec, v.v2_evtnam, name_len);
    m.message_type = (uint16_t)(evt >= 96 && evt <= 113 ? BRM_MT_ZEB_EVENT : BRM_MT_USER_EVENT);
    auto *o = static_cast<uint8_t *>(out);
    std::memcpy(o, &m, sizeof m);
    if (data_len != 0) {
        // An empty format text, padded to 4 bytes, then the data.
        std::memset(o + BRM_V3_HDR_LEN, 0, 4);
        std::memcpy(o + BRM_V3_HDR_LEN + 4, static_cast<const uint8_t *>(msg) + BRM_V2_HDR_LEN, data_len);
    }
    *out_len = total;
    return ZEB_STS_OK;
}

zeb_status_t brm_convert_to_v2(const void *msg, uint32_t len, int swapped, void *out, uint32_t *out_len)
{
    if (out_len == nullptr)
        return BRM_STS_FAIDELBRO;
    const uint32_t cap = *out_len;
    *out_len = 0;
    if (msg == nullptr || out == nullptr || len < BRM_V3_HDR_LEN)
        return BRM_STS_FAIDELBRO;
    brm_v3_message_t m;
    std::memcpy(&m, msg, sizeof m);
    const auto *data = static_cast<const uint8_t *>(msg) + BRM_V3_HDR_LEN;
    uint32_t data_len = len - BRM_V3_HDR_LEN;
    if (data_len != 0) {
        // The older form has no format text: the data after the padded one.
        const void *nul = std::memchr(data, 0, data_len);
        if (nul == nullptr)
            return BRM_STS_FAIDELBRO;
        const uint32_t padded = ((uint32_t)(static_cast<const uint8_t *>(nul) - data) + 4u) & ~3u;
        if (padded > data_len)
            return BRM_STS_FAIDELBRO;
        data += padded;
        data_len -= padded;
    }
    if (BRM_V2_HDR_LEN + data_len > cap)
        return BRM_STS_FAIDELBRO;
    brm_v2_message_t v{};
    if ((m.routing & (brm_backend_to_backend | brm_backend_to_all_routers)) != 0)
        v.v2_type = 1;
    else if ((m.routing & brm_router_to_all_backends) != 0)
        v.v2_type = 2;
    else if ((m.routing & brm_router_to_all_frontends) != 0)
        v.v2_type = 3;
    else
        v.v2_type = 0;
    if (m.event_number < 128)
        v.v2_evt_mask[m.event_number / 8] = (uint8_t)(1u << (m.event_number % 8));
    size_t name_len = strnlen(m.recip_spec, BRM_RECIP_SIZE);
    if (name_len == 1 && m.recip_spec[0] == '*')
        name_len = 0;
    std::memcpy(v.v2_evtnam, m.recip_spec, name_len);
    v.v2_evt_sts = brm__v2_word(1, swapped);
    v.v2_evtnam_len = brm__v2_word((uint32_t)name_len, swapped);
    v.v2_data_len = brm__v2_word(data_len, swapped);
    auto *o = static_cast<uint8_t *>(out);
    std::memcpy(o, &v, sizeof v);
    if (data_len != 0)
        std::memcpy(o + BRM_V2_HDR_LEN, data, data_len);
    *out_len = BRM_V2_HDR_LEN + data_len;
    return ZEB_STS_OK;
}
