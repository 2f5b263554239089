// The ACP's reader of application requests: the one check every listener
// of an application's request runs (layout, texts, XID lengths, the
// channel and facility it names), then the delivery layer's close listener
// that acts on what passed.  Every input sits in a heap block of exactly
// its length, so a read past it is seen.
//
// Checks of its own on every input:
// - a request the check accepts has the length its event allows (the
//   fixed lengths, the limits of format, data and prepare data);
// - the view of an accepted request names a channel number 1..1024 where
//   the event needs one, and 0 where it needs none;
// - asking again gives the same answer, and a refusal is counted once.
//
// - nothing that must name a declared channel passes: the partition layer
//   is not started here, so no channel is declared.
//
// Input: byte 0 the event code (mod 32), then the request body.
#include "api/api.h"
#include "api/api_lib.h"
#include "api/api_msg.h"

#include "runtime/env.h"
#include "runtime/evt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void fuzz__check(bool ok)
{
    if (!ok)
        std::abort();
}

uint32_t fuzz__word(const uint8_t *p, uint32_t off)
{
    uint32_t w;
    std::memcpy(&w, p + off, 4);
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        env_set_process_role(env_role_acp);
        env_all_first_calls();
        api_send_first_call_as_acp();
        ready = true;
    }
    if (size < 1 || size > 1 + IPC_MSGMAX)
        return 0;
    const uint32_t evtcod = data[0] % 32;
    const uint32_t len = (uint32_t)(size - 1);
    uint8_t *body = static_cast<uint8_t *>(std::malloc(len > 0 ? len : 1));
    std::memcpy(body, data + 1, len);

    const uint32_t refused_before = api_get_request_stats()->refused;
    api_req_view_t v;
    zeb_status_t s = api_check_app_request(evtcod, len > 0 ? body : nullptr, len, &v);
    const bool ok = zeb_sts_ok(s);
    fuzz__check(api_get_request_stats()->refused == refused_before + (ok ? 0u : 1u));
    api_req_view_t v2;
    fuzz__check(api_check_app_request(evtcod, len > 0 ? body : nullptr, len, &v2) == s);
    fuzz__check(api_get_request_stats()->refused == refused_before + (ok ? 0u : 1u));

    if (ok) {
        fuzz__check(evtcod >= 2 && evtcod <= 25 && evtcod != 24);
        fuzz__check(v.evtcod == evtcod && v.ipchdl == fuzz__word(body, 4));
        const uint32_t n = v.chanword & 0xFFFFu;
        switch (evtcod) {
        case API_EVT_REQ2ACP_CLOSE:
        case API_EVT_SRV2ACP_CLOSE:
            fuzz__check(len == sizeof(api_close_req_t));
            break;
        case API_EVT_REQ2ACP_GETTID:
            fuzz__check(len == sizeof(api_req_hdr_t) && v.chanword == 0);
            break;
        case API_EVT_REQ2ACP_ACCEPT:
        case API_EVT_SRV2ACP_ACCEPT:
            fuzz__check(len == sizeof(api_accept_req_t));
            break;
        case API_EVT_REQ2ACP_REJECT:
        case API_EVT_SRV2ACP_REJECT:
            fuzz__check(len == sizeof(api_reject_req_t));
            break;
        case API_EVT_REQ2ACP_PREPARE:
            fuzz__check(len >= sizeof(api_prepare_req_t) && len <= sizeof(api_prepare_req_t) + API_PREPARE_MAX_DATA);
            break;
        case API_EVT_REQ2ACP_START:
            fuzz__check(len == API_START_REQ_LEN || len == sizeof(api_start_req_t));
            break;
        case API_EVT_REQ2ACP_MESSAGE_1:
        case API_EVT_REQ2ACP_MESSAGE_1_STARTED:
        case API_EVT_REQ2ACP_MESSAGE_N:
            fuzz__check(len > sizeof(api_txmsg_hdr_t) && len <= sizeof(api_txmsg_hdr_t) + API_MAX_FORMAT + API_MAX_DATA);
            break;
        default:
            break;
        }
        if (evtcod != API_EVT_REQ2ACP_GETTID && evtcod != API_EVT_APP2ACP_NEW_COUNTER &&
            !(v.chanword == 0 && (evtcod == API_EVT_REQ2ACP_CLOSE || evtcod == API_EVT_SRV2ACP_CLOSE)))
            fuzz__check(n >= 1 && n <= ZEB_MAX_CHANNELS);
        // Without declarations nothing that needs one passes.
        const bool needs_decl = (evtcod >= 4 && evtcod <= 11) || evtcod == 13 || (evtcod >= 16 && evtcod <= 20) ||
                                evtcod == 23;
        fuzz__check(!needs_decl);
    }

    // The close listener acts on what passed the check.
    if (evtcod == API_EVT_REQ2ACP_CLOSE || evtcod == API_EVT_SRV2ACP_CLOSE) {
        if (zeb_sts_ok(evt_gen(env_sbs_api, evtcod, len > 0 ? body : nullptr, len)))
            (void)evt_dispatch_all();
    }
    std::free(body);
    return 0;
}
