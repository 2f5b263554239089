// The application library's reader of the ACP's answers: arbitrary messages
// into the arrival handler (api_cb_AAM), then every queued message taken out
// by receives of each mode with buffers of chosen sizes.  Each receive must
// end with a status, a returned message must fit its buffer, and the queue
// must be empty at the end except for what no receive may take.
//
// Input: byte 0 the channel flags of slots 1 to 3 (server bit 0, explicit
// accept bit 1, explicit prepare bit 2, NTFY_PREP_PEND bit 3, an active
// transaction bit 4), byte 1 the buffer size class, then messages as a
// 16-bit little-endian length and that many bytes (the last one cut to what
// is left).
#include "api/api_lib.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/rdm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void fuzz__setup(uint8_t mode)
{
    static bool once;
    if (!once) {
        env_all_first_calls();
        // Not an application: no poll thread, the waits poll in place.
        env_set_process_role(1);
        once = true;
    }
    api_glo_t *g = api_glo();
    for (uint32_t c = 0; c <= 4; c++)
        api__drop_channel_entries(c, 1, nullptr);
    std::memset(g->chan, 0, sizeof g->chan);
    g->acp_status = ZEB_STS_OK;
    g->implied_accept_chan = -1;
    g->open_channels = 3;
    for (uint32_t c = 1; c <= 3; c++) {
        api_chan_t &s = g->chan[c];
        s.in_use = 1;
        s.seq = (uint16_t)c;
        s.flags = (mode & 1) ? ZEB_OPE_SERVER : ZEB_OPE_CLIENT;
        if (mode & 2)
            s.flags |= ZEB_OPE_EXPLICIT_ACCEPT;
        if (mode & 4)
            s.flags |= ZEB_OPE_EXPLICIT_PREPARE;
        if (mode & 8)
            s.flags |= ZEB_OPE_NTFY_PREP_PEND;
        s.tx_active = (mode >> 4) & 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    knl_glo_lock();
    fuzz__setup(data[0]);
    static const uint32_t sizes[] = {0, 4, 8, 64, 1000, 70400};
    uint32_t buflen = sizes[data[1] % (sizeof sizes / sizeof sizes[0])];
    size_t pos = 2;
    while (pos + 2 <= size) {
        uint32_t n = (uint32_t)data[pos] | ((uint32_t)data[pos + 1] << 8);
        pos += 2;
        if (n > size - pos)
            n = (uint32_t)(size - pos);
        // The event layer hands the handler a buffer of exactly n bytes.
        uint8_t *copy = (uint8_t *)std::malloc(n != 0 ? n : 1);
        std::memcpy(copy, data + pos, n);
        api_cb_AAM(14, 1, copy, n);
        std::free(copy);
        pos += n;
    }

    std::vector<uint8_t> buf(70400);
    const zeb_channel_t list[] = {1, 2, 3, 0};
    for (uint32_t mode = 3; mode >= 1; mode--) {
        for (int guard = 0; guard < 10000; guard++) {
            zeb_channel_t ch = -7;
            zeb_msgsb_t sb;
            std::memset(&sb, 0xEE, sizeof sb);
            uint32_t len = mode == 1 ? buflen : 4;
            zeb_status_t sts = api_receive_selected_message(mode, 0, &ch, 0, buf.data(), len,
                                                            mode == 1 ? ZEB_ALL_CHANNELS : list, &sb);
            if (sts == ZEB_STS_TIMOUT || sts == API_STS_CHAN_CLOSED)
                break;
            if (sts == ZEB_STS_TRUNCATED && mode != 1) {
                // Credit and identifier blocks are cut to the buffer and taken.
                if (sb.msglen != len)
                    abort();
                continue;
            }
            if (sts == ZEB_STS_TRUNCATED) {
                // Left queued with the length it needs: take it with room.
                if (sb.msglen <= len || sb.msglen > 70400)
                    abort();
                sts = api_receive_selected_message(mode, 0, &ch, 0, buf.data(), 70400,
                                                   mode == 1 ? ZEB_ALL_CHANNELS : list, &sb);
            }
            if (zeb_sts_ok(sts) && (sb.msglen > 70400 || ch < 0 || ch > ZEB_MAX_CHANNELS))
                abort();
        }
    }
    // Whatever the receives may not take (identifier blocks and credit of
    // other channels) goes with the slots.
    for (uint32_t c = 0; c <= ZEB_MAX_CHANNELS; c++)
        api__drop_channel_entries(c, 1, nullptr);
    if (api__rcvq_length() != 0)
        abort();
    knl_glo_unlock();
    return 0;
}
