// Broadcast event routing in the ACP: creating a broadcast, sending it to
// the facility's nodes of the target role (through the routers), checking
// what arrives from other nodes, routing it on as router and delivering it
// to the local channels that subscribed.  Broadcasts are never retried and
// their loss never reaches the sender: losses are counted and logged at
// most once in ten seconds, so a flood costs bounded memory and log lines.
#include "api/brm.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "crm/crm.h"
#include "fct/fct.h"
#include "knl/ipc.h"
#include "knl/knl.h"
#include "knl/knl_io.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm_emgy.h"

#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr uint32_t brm__sbs = env_sbs_brm;
constexpr int32_t brm__dtype_msg = brm_dt_v3_message;

qrm_qcr_t *brm__query_ctx;
bool brm__types_defined;
bool brm__started;
uint32_t brm__rotation;       // goes up by one for every send
int64_t brm__last_discard_us; // the last discard line of the operator log (shared limit)
bool brm__discard_logged;
int64_t brm__last_refusal_us; // the last refusal line
bool brm__refusal_logged;
int brm__no_event_data = -1;  // NO_NCF_EVENT_DATA, read at the first network event
brm_stats_t brm__stats;
std::vector<ncf_ndb_t *> brm__sent; // the list the last send gave the query manager

#ifdef ZEB_FAULT_INJECTION
uint32_t brm__test_counts[256];
std::vector<uint8_t> brm__test_last;
#endif

const char *const brm__routing_p[] = {
    "%32FL(brm_backend_to_backend,brm_backend_to_all_routers,brm_router_to_all_backends,"
    "brm_router_to_all_frontends,brm_frontend_to_router,brm_frontend_to_frontend,brm_data_is_compressed,"
    "brm_07,brm_08,brm_09,brm_10,brm_11,brm_12,brm_13,brm_14,brm_15,brm_16,brm_17,brm_18,brm_19,brm_20,"
    "brm_21,brm_22,brm_23,brm_24,brm_25,brm_26,brm_27,brm_28)routing",
    ""};
const char *const brm__v3_p[] = {"%O(brm_routing_info_t)routing%ULevent_number%32Crecip_spec%UWmessage_type%UWpadding",
                                  ""};
const char *const brm__v2_p[] = {"%UBv2_type%16Bv2_evt_mask%3Bv2_pad%ULv2_evt_sts%ULv2_evtnam_len%32Cv2_evtnam"
                                 "%ULv2_data_len",
                                 ""};

bool brm__may_log(int64_t *last_us, bool *logged)
{
    int64_t now = knl_io_now_us();
    if (*logged && now - *last_us < (int64_t)BRM_DISCARD_LOG_SECS * 1000000)
        return false;
    *last_us = now;
    *logged = true;
    brm__stats.log_lines++;
    return true;
}

void brm__add_bytes(uint32_t *bytes, uint32_t *kbytes, uint32_t n)
{
    uint64_t b = (uint64_t)*bytes + n;
    if (b >= 1024) {
        *kbytes += (uint32_t)(b / 1024);
        b %= 1024;
    }
    *bytes = (uint32_t)b;
}

// 1 when the peer's byte order is not ours.
int brm__swapped(const ncf_ndb_t *p_ndb)
{
    const ncf_ndb_t *own = ncf_get_own_ndb();
    const uint32_t mine = own != nullptr ? (own->ndb_attr & ncf_ndb_at_bendian) : 0;
    return p_ndb != nullptr && (p_ndb->ndb_attr & ncf_ndb_at_bendian) != mine ? 1 : 0;
}

const char *brm__node_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "<null>";
}

// Bytes of the padded format text at the start of the event data, or 0
// when the data hold no whole one.
uint32_t brm__padded_format(const uint8_t *data, uint32_t len)
{
    const void *nul = len != 0 ? std::memchr(data, 0, len) : nullptr;
    if (nul == nullptr)
        return 0;
    uint32_t with_nul = (uint32_t)(static_cast<const uint8_t *>(nul) - data) + 1;
    uint32_t padded = (with_nul + 3u) & ~3u;
    return padded <= len ? padded : 0;
}

// Delivery on a front end or back end: every local channel of the right
// kind whose subscription and recipient name match.
void brm__deliver(const brm_v3_message_t *m, const uint8_t *data, uint32_t data_len, ncf_fdb_t *p_fdb)
{
    p_fdb->fdb_cn_bm_ncf_events_delivered++;
    char recip[BRM_RECIP_SIZE + 1];
    std::memcpy(recip, m->recip_spec, BRM_RECIP_SIZE);
    recip[BRM_RECIP_SIZE] = '\0';
    uint32_t count = 0;
    rsc_r_rcvinf_t *rcv = nullptr;
    (void)rsc_getevtrcv_sbs(brm__sbs, p_fdb, m->event_number, m->message_type, recip, &count, &rcv);
    if (rcv == nullptr)
        return;
    const uint8_t *app = nullptr;
    uint32_t app_len = 0;
    if (data_len != 0) {
        uint32_t fmt = brm__padded_format(data, data_len);
        app = data + fmt;
        app_len = data_len - fmt;
    }
    const bool for_servers = (m->routing & (brm_backend_to_backend | brm_router_to_all_backends)) != 0;
    const uint32_t want = for_servers ? (uint32_t)ZEB_OPE_SERVER : (uint32_t)ZEB_OPE_CLIENT;
    const uint32_t option = (m->routing & brm_data_is_compressed) != 0 ? 1u : 0u;
    for (uint32_t i = 0; i < count; i++) {
        const rsc_r_rcvinf_t &r = rcv[i];
        if ((r.rsc_rcvinf_dclflg & want) == 0)
            continue;
        rsc_prc_cntr_t *pc = rsc_get_process_counters_by_ipchdl(r.rsc_rcvinf_mhqid);
        if (api_send_channel_over_event_limit(r.rsc_rcvinf_mhqid, r.rsc_rcvinf_chan) != 0 ||
            rdm_in_emergency_mode() != 0) {
            if (pc != nullptr)
                pc->bm_brd_lost++;
            p_fdb->fdb_cn_bm_dest_brd_lost++;
            brm__stats.lost++;
            if (brm__may_log(&brm__last_discard_us, &brm__discard_logged))
                (void)ERR_LOG(ZEB_STS_FATAL(ZEB_STS_BRODISCAC));
            continue;
        }
        (void)brm_create_channel_eventEx(p_fdb, r.rsc_rcvinf_chan, r.rsc_rcvinf_mhqid, m->event_number,
                                         for_servers ? 0u : 1u, app, app_len, m->message_type, option);
        if (pc != nullptr)
            pc->bm_brd_delivered++;
        p_fdb->fdb_cn_bm_dest_brd_delivered++;
        brm__stats.delivered++;
    }
    rsc_free_item_sbs(brm__sbs, rcv);
}

// Routing on a router: the nodes of the target role whose channels
// subscribed to the event get it.
void brm__route(const brm_v3_message_t *m, const uint8_t *data, uint32_t data_len, ncf_fdb_t *p_fdb)
{
    const bool to_bes = (m->routing & brm_frontend_to_router) != 0;
    char recip[BRM_RECIP_SIZE + 1];
    std::memcpy(recip, m->recip_spec, BRM_RECIP_SIZE);
    recip[BRM_RECIP_SIZE] = '\0';
    ncf_ndb_t **dst = nullptr;
    (void)rsc_getevtdst_sbs(brm__sbs, p_fdb, m->event_number, m->message_type, recip,
                            to_bes ? RSC_EVT_DST_BE : RSC_EVT_DST_FE, &dst);
    if (dst == nullptr)
        return;
    if (dst[0] != nullptr) {
        brm__stats.routed++;
        // The header is rewritten in a copy: the query manager's copy of
        // the received message is not ours.
        std::vector<uint8_t> copy(BRM_V3_HDR_LEN + data_len);
        std::memcpy(copy.data(), m, BRM_V3_HDR_LEN);
        if (data_len != 0)
            std::memcpy(copy.data() + BRM_V3_HDR_LEN, data, data_len);
        auto *out = reinterpret_cast<brm_v3_message_t *>(copy.data());
        out->routing = (m->routing & brm_data_is_compressed) |
                       (to_bes ? (uint32_t)brm_router_to_all_backends : (uint32_t)brm_router_to_all_frontends);
        (void)brm_query(dst, out, data_len, p_fdb);
    }
    rsc_free_item_sbs(brm__sbs, dst);
}

// A checked broadcast, from another node or from this one: routed on or
// delivered here.
void brm__act(const brm_v3_message_t *m, const uint8_t *data, uint32_t data_len, ncf_fdb_t *p_fdb)
{
    if ((m->routing & (brm_backend_to_all_routers | brm_frontend_to_router)) != 0)
        brm__route(m, data, data_len, p_fdb);
    else
        brm__deliver(m, data, data_len, p_fdb);
}

zeb_status_t brm__qrm_handler(qrm_rsp_id_t *rsp_id, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb,
                              int32_t dtype)
{
    (void)rsp_id;
    (void)dtype;
    (void)brm_qrm_query_handler(msg, len, p_ndb, p_fdb);
    return ZEB_STS_OK;
}

zeb_status_t brm__from_v2(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out, uint32_t *out_len, void *arg)
{
    if (arg != nullptr)
        *static_cast<int32_t *>(arg) = brm_dt_v3_message;
    zeb_status_t sts = brm_convert_from_v2(msg, len, brm__swapped(p_ndb), out, out_len);
    if (zeb_sts_failed(sts)) {
        // Refused here, counted as any malformed broadcast: the handler
        // sees a message too short to act on.
        ZEB_TRACE(brm__sbs, "version-2 broadcast of %u bytes from %s not converted", (unsigned)len,
                  brm__node_name(p_ndb));
        *out_len = 0;
    }
    return ZEB_STS_OK;
}

zeb_status_t brm__to_v2(ncf_ndb_t *p_ndb, void *usr_arg, int32_t dtype, const void *msg, uint32_t len, void *out,
                        uint32_t *out_len)
{
    (void)usr_arg;
    (void)dtype;
    // A peer of another representation reads the data in its own layout,
    // as a current peer does.
    ddc_marshal_operation_t op;
    const bool conv = p_ndb != nullptr && ncf_get_arch_conversion(p_ndb, 0, &op) != 0;
    if (zeb_sts_failed(brm_convert_to_v2_laid_out(msg, len, brm__swapped(p_ndb), conv ? &op : nullptr, out, out_len)))
        *out_len = 0;
    return ZEB_STS_OK;
}

// Application broadcast: API event 7 (client channel) or 18 (server
// channel), checked like every request of an application.
void brm__evt_dispatch(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)sbs;
    api_req_view_t view;
    if (!zeb_sts_ok(api_check_app_request(evtcod, data, len, &view))) {
        brm__stats.dropped_app++;
        return;
    }
    uint32_t src, dst;
    if (evtcod == API_EVT_REQ2ACP_BROADCAST) {
        src = BRM_ROLE_FE;
        dst = BRM_ROLE_BE;
    } else {
        // A server of a key range that is only the shadow (secondary-active or
        // in shadow recovery) stays silent: the primary's servers speak.
        if (crmbe_is_server_channel(view.ipchdl, view.chanword)) {
            brm__stats.dropped_app++;
            return;
        }
        src = BRM_ROLE_BE;
        dst = BRM_ROLE_FE;
    }
    ncf_fdb_t *p_fdb = ncf_get_fdb_by_id(view.fac_id);
    if (p_fdb == nullptr) {
        brm__stats.dropped_app++;
        return;
    }
    const auto *b = static_cast<const uint8_t *>(data);
    api_brd_hdr_t h;
    std::memcpy(&h, b, sizeof h);
    char recip[BRM_RECIP_SIZE + 1];
    std::memcpy(recip, h.recipient, BRM_RECIP_SIZE);
    recip[BRM_RECIP_SIZE] = '\0';
    (void)brm_create_eventEx(p_fdb, src, dst, h.evtnum, recip, b + sizeof h, len - (uint32_t)sizeof h,
                             BRM_MT_USER_EVENT, h.compressed & 1u);
}

// The data of a network event: an empty format text, the facility's name
// and the node's, each with its NUL.
std::vector<uint8_t> brm__net_event_data(const ncf_fdb_t *p_fdb, const ncf_ndb_t *p_ndb)
{
    std::vector<uint8_t> d;
    if (brm__no_event_data < 0)
        brm__no_event_data = env_getenv_exists("NO_NCF_EVENT_DATA") != 0 ? 1 : 0;
    if (brm__no_event_data == 1)
        return d;
    d.push_back(0);
    const size_t fl = strnlen(p_fdb->fdb_f_name, sizeof p_fdb->fdb_f_name);
    d.insert(d.end(), p_fdb->fdb_f_name, p_fdb->fdb_f_name + fl);
    d.push_back(0);
    const char *nn = brm__node_name(p_ndb);
    d.insert(d.end(), nn, nn + std::strlen(nn));
    d.push_back(0);
    return d;
}

struct brm__net_row_t {
    uint32_t ncf_event;
    uint32_t src1, dst1, evt1;
    uint32_t src2, dst2, evt2; // evt2 0: one event only
};
constexpr uint32_t FE = BRM_ROLE_FE, TR = BRM_ROLE_TR, BE = BRM_ROLE_BE;
constexpr brm__net_row_t brm__net_rows[] = {
    {ncf_ev_facility_down, FE, FE, 97, BE, BE, 97},
    {ncf_ev_zeb_fe_loss, TR, BE, 107, 0, 0, 0},
    {ncf_ev_zeb_be_loss, TR, FE, 101, 0, 0, 0},
    {ncf_ev_zeb_fe_gain, TR, BE, 106, 0, 0, 0},
    {ncf_ev_zeb_be_gain, TR, FE, 100, 0, 0, 0},
    {ncf_ev_fe_zeb_nocur, FE, FE, 99, FE, FE, 97},
    {ncf_ev_fe_zeb_gain, FE, FE, 96, FE, FE, 98},
    {ncf_ev_be_zeb_loss, BE, BE, 105, 0, 0, 0},
    {ncf_ev_be_zeb_gain, BE, BE, 104, 0, 0, 0},
    {ncf_ev_be_quo_gain, BE, BE, 96, 0, 0, 0},
    {ncf_ev_be_quo_loss, BE, BE, 97, 0, 0, 0},
};

void brm__ncf_event_handler(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)sbs;
    if (data == nullptr || len < sizeof(ncf_event_data_t))
        return;
    ncf_event_data_t ev;
    std::memcpy(&ev, data, sizeof ev);
    if (ev.p_ndb == nullptr || ev.p_fdb == nullptr)
        return;
    for (const brm__net_row_t &r : brm__net_rows) {
        if (r.ncf_event != evtcod)
            continue;
        std::vector<uint8_t> d = brm__net_event_data(ev.p_fdb, ev.p_ndb);
        (void)brm_create_event(ev.p_fdb, r.src1, r.dst1, r.evt1, "*", d.empty() ? nullptr : d.data(),
                               (uint32_t)d.size(), BRM_MT_ZEB_EVENT);
        if (r.evt2 != 0)
            (void)brm_create_event(ev.p_fdb, r.src2, r.dst2, r.evt2, "*", d.empty() ? nullptr : d.data(),
                                   (uint32_t)d.size(), BRM_MT_ZEB_EVENT);
        return;
    }
}

} // namespace

zeb_status_t brm_first_call(void)
{
    if (brm__types_defined)
        return ZEB_STS_OK;
    ddc_define_ds("brm_routing_info_t", brm_dt_routing_info, 4, 4, 0, nullptr, "", brm__routing_p);
    ddc_define_ds("brm_v3_message_t", brm_dt_v3_message, sizeof(brm_v3_message_t), 4, 0, nullptr, "", brm__v3_p);
    ddc_define_ds("brm_v2_message_t", brm_dt_v2_message, sizeof(brm_v2_message_t), 4, 0, nullptr, "", brm__v2_p);
    brm__types_defined = true;
    return ZEB_STS_OK;
}

zeb_status_t brm_first_call_as_acp(void)
{
    if (brm__started)
        return ZEB_STS_OK;
    (void)brm_first_call();
    static constexpr evt_listener_t listeners[] = {
        {env_sbs_api, API_EVT_REQ2ACP_BROADCAST, brm__evt_dispatch, "brm_evt_dispatch"},
        {env_sbs_api, API_EVT_SRV2ACP_BROADCAST, brm__evt_dispatch, "brm_evt_dispatch"},
        {env_sbs_ncf, ncf_ev_be_quo_loss, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_be_quo_gain, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_zeb_be_gain, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_zeb_be_loss, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_be_zeb_gain, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_be_zeb_loss, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_zeb_fe_gain, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_zeb_fe_loss, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_fe_zeb_gain, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_fe_zeb_nocur, brm__ncf_event_handler, "brm_ncf_event_handler"},
        {env_sbs_ncf, ncf_ev_facility_down, brm__ncf_event_handler, "brm_ncf_event_handler"},
    };
    KNL_MUST_SUCCEED(evt_listen_table(listeners, std::size(listeners)));
    zeb_status_t sts = qrm_declare_query_handler(qrm_k_sbs_bm, brm__qrm_handler, brm__from_v2);
    if (zeb_sts_failed(sts))
        KNL_DIED_DOING("qrm_declare_query_handler(QRM_K_SBS_BM, brm_qrm_query_handler, brm__cnvrt_from_v2)", sts);
    // Broadcasts to a peer of another representation carry their data in
    // its layout, as the format text describes them; the query manager
    // alone would convert the header only.
    sts = qrm_set_marshaller(brm_dt_v3_message, brm_marshall_out);
    if (zeb_sts_failed(sts))
        KNL_DIED_DOING("qrm_set_marshaller(brm_dt_v3_message, brm_marshall_out)", sts);
    sts = qrm_dcl_query_context(&brm__query_ctx, QRM_K_EC_NR, qrm_k_sbs_bm, nullptr, 0, 0, 0, nullptr);
    if (zeb_sts_failed(sts))
        KNL_DIED_DOING("qrm_dcl_query_context(&brm_query_ctx, QRM_K_EC_NR, QRM_K_SBS_BM)", sts);
    brm__started = true;
    return ZEB_STS_OK;
}

zeb_status_t brm_create_eventEx(ncf_fdb_t *p_fdb, uint32_t src, uint32_t dst, uint32_t evtnum, const char *rcpnam,
                                const void *data, uint32_t len, uint32_t msgtype, uint32_t option)
{
    if (p_fdb == nullptr)
        return ZEB_STS_OK;
    if (len != 0 && data == nullptr)
        return ZEB_STS_INVBUFLEN;
    // The data start with the format text and its NUL; it is padded to 4
    // bytes on the way.
    const auto *d = static_cast<const uint8_t *>(data);
    uint32_t fmt_with_nul = 0;
    if (len != 0) {
        const void *nul = std::memchr(d, 0, len);
        if (nul == nullptr)
            return ZEB_STS_INVBUFLEN;
        fmt_with_nul = (uint32_t)(static_cast<const uint8_t *>(nul) - d) + 1;
    }
    if (len > IPC_MSGMAX)
        return ZEB_STS_INVBUFLEN;
    uint32_t routing, sel;
    if (src == BRM_ROLE_FE && dst == BRM_ROLE_FE) {
        routing = brm_frontend_to_frontend;
        sel = NCF_SEL_SELF;
    } else if (src == BRM_ROLE_FE && dst == BRM_ROLE_BE) {
        routing = brm_frontend_to_router;
        sel = NCF_SEL_FE_CURRENT;
    } else if (src == BRM_ROLE_TR && dst == BRM_ROLE_FE) {
        routing = brm_router_to_all_frontends;
        sel = NCF_SEL_TR_FES;
    } else if (src == BRM_ROLE_TR && dst == BRM_ROLE_BE) {
        routing = brm_router_to_all_backends;
        sel = NCF_SEL_TR_BES;
    } else if (src == BRM_ROLE_BE && dst == BRM_ROLE_FE) {
        routing = brm_backend_to_all_routers;
        sel = NCF_SEL_BE_ROUTERS;
    } else if (src == BRM_ROLE_BE && dst == BRM_ROLE_BE) {
        routing = brm_backend_to_backend;
        sel = NCF_SEL_SELF;
    } else {
        return BRM_STS_FAIDELBRO;
    }
    p_fdb->fdb_cn_bm_ncf_events_rcvd++;
    brm__stats.created++;
#ifdef ZEB_FAULT_INJECTION
    brm__test_counts[evtnum & 0xFFu]++;
    brm__test_last.assign(d, d + len);
#endif
    if ((option & 1u) != 0)
        routing |= brm_data_is_compressed;
    const uint32_t data_len = len == 0 ? 0 : len + (3u - ((fmt_with_nul - 1u) % 4u));
    std::vector<uint8_t> buf(BRM_V3_HDR_LEN + data_len + 4u, 0);
    brm_v3_message_t m{};
    m.routing = routing;
    m.event_number = evtnum & 0xFFu;
    if (msgtype == BRM_MT_ZEB_EVENT)
        m.recip_spec[0] = '*';
    else if (rcpnam != nullptr)
        std::memcpy(m.recip_spec, rcpnam, strnlen(rcpnam, BRM_RECIP_SIZE));
    m.message_type = (uint16_t)msgtype;
    std::memcpy(buf.data(), &m, sizeof m);
    if (len != 0) {
        std::memcpy(buf.data() + BRM_V3_HDR_LEN, d, fmt_with_nul);
        const uint32_t padded = (fmt_with_nul + 3u) & ~3u;
        std::memcpy(buf.data() + BRM_V3_HDR_LEN + padded, d + fmt_with_nul, len - fmt_with_nul);
    }
    ncf_ndb_t **list = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex(brm__sbs, p_fdb, NCF_KIND_CONNECTED, sel, 1024, &list, &n);
    if (list != nullptr && n != 0)
        (void)brm_query(list, reinterpret_cast<const brm_v3_message_t *>(buf.data()), data_len, p_fdb);
    ncf_free_address_list(brm__sbs, list);
    return ZEB_STS_OK;
}

zeb_status_t brm_create_event(ncf_fdb_t *p_fdb, uint32_t src, uint32_t dst, uint32_t evtnum, const char *rcpnam,
                              const void *data, uint32_t len, uint32_t msgtype)
{
    return brm_create_eventEx(p_fdb, src, dst, evtnum, rcpnam, data, len, msgtype, 0);
}

zeb_status_t brm_create_channel_eventEx(ncf_fdb_t *p_fdb, uint32_t chan, uint32_t ipchdl, uint32_t evtnum,
                                        uint32_t client, const void *data, uint32_t len, uint32_t msgtype,
                                        uint32_t option)
{
    if (len > IPC_MSGMAX - sizeof(api_acp2app_msg_t) || (len != 0 && data == nullptr))
        return ZEB_STS_INVBUFLEN;
    api_acp2app_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.chan = (uint16_t)(chan & 0xFFFFu);
    m.chan_seq = (uint16_t)(chan >> 16);
    m.fac_id = p_fdb != nullptr ? p_fdb->fdb_id : 0;
    m.msgtype = msgtype;
    m.msglen = len;
    m.evtnum = evtnum;
    m.compressed = option & 1u;
    const api_piece_t pieces[3] = {{&m, (uint32_t)sizeof m}, {len != 0 ? data : nullptr, len}, {nullptr, 0}};
    api_send_acp_msg_to_app(p_fdb, client != 0 ? api_client : api_server, ipchdl, chan, pieces);
    return ZEB_STS_OK;
}

zeb_status_t brm_query(ncf_ndb_t *const *nodes, const brm_v3_message_t *msg, uint32_t data_len, ncf_fdb_t *p_fdb)
{
    if (nodes == nullptr || msg == nullptr || p_fdb == nullptr)
        return ZEB_STS_OK;
    const uint32_t r = msg->routing;
    uint32_t dir;
    if ((r & (brm_router_to_all_frontends | brm_frontend_to_frontend)) != 0)
        dir = fct_fctl_brd_tr_to_fe;
    else if ((r & brm_frontend_to_router) != 0)
        dir = fct_fctl_brd_fe_to_tr;
    else if ((r & brm_backend_to_all_routers) != 0)
        dir = fct_fctl_brd_be_to_tr;
    else
        dir = fct_fctl_brd_tr_to_be;
    ncf_ndb_t *own = ncf_get_own_ndb();
    std::vector<ncf_ndb_t *> remote;
    bool to_self = false;
    for (ncf_ndb_t *const *p = nodes; *p != nullptr; p++) {
        if (*p == own) {
            to_self = true;
            continue;
        }
        remote.push_back(*p);
    }
    // The own node is served here, without a link.
    if (to_self) {
        brm__stats.sent_nodes++;
        brm__act(msg, reinterpret_cast<const uint8_t *>(msg) + BRM_V3_HDR_LEN, data_len, p_fdb);
    }
    if (remote.empty())
        return ZEB_STS_OK;
    remote.push_back(nullptr);
    fct_consume_link_credit(p_fdb, remote.data(), dir, data_len + BRM_V3_HDR_LEN);
    remote.pop_back();
    std::vector<ncf_ndb_t *> kept;
    kept.reserve(remote.size());
    for (ncf_ndb_t *p_ndb : remote) {
        if (p_ndb->ndb_cn_nio_xbufs > BRM_MAX_LINK_XBUFS) {
            p_fdb->fdb_cn_bm_transit_brd_lost++;
            p_ndb->ndb_cn_bm_transit_lost++;
            brm__stats.blocked_nodes++;
            if (brm__may_log(&brm__last_discard_us, &brm__discard_logged))
                (void)ERR_LOG(ZEB_STS_FATAL(ZEB_STS_BRODISBLO));
            continue;
        }
        p_fdb->fdb_cn_bm_transit_brd_delivered++;
        p_ndb->ndb_cn_bm_transit_delivered++;
        kept.push_back(p_ndb);
    }
    if (kept.empty())
        return ZEB_STS_OK;
    // Successive broadcasts start at different nodes.
    const uint32_t n = (uint32_t)kept.size();
    const uint32_t c = brm__rotation++;
    brm__sent.assign(n + 1, nullptr);
    for (uint32_t j = 0; j < n; j++)
        brm__sent[(c + j) % n] = kept[j];
    brm__stats.sent_nodes += n;
    if (brm__query_ctx == nullptr)
        return ZEB_STS_OK;
    (void)qrm_query(brm__query_ctx, brm__sent.data(), msg, BRM_V3_HDR_LEN + data_len, nullptr, p_fdb,
                    &brm__dtype_msg, brm__to_v2);
    return ZEB_STS_OK;
}

zeb_status_t brm_qrm_query_handler(const void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    brm__stats.received++;
    if (p_ndb != nullptr) {
        p_ndb->ndb_cn_bm_qry_rcv_cnt++;
        brm__add_bytes(&p_ndb->ndb_cn_bm_qry_rcv_bytes, &p_ndb->ndb_cn_bm_qry_rcv_kbytes, len);
    }
    if (p_fdb != nullptr) {
        p_fdb->fdb_cn_bm_qry_rcv_cnt++;
        brm__add_bytes(&p_fdb->fdb_cn_bm_qry_rcv_bytes, &p_fdb->fdb_cn_bm_qry_rcv_kbytes, len);
    }
    brm_v3_message_t m{};
    const bool whole = msg != nullptr && len >= BRM_V3_HDR_LEN;
    if (whole)
        std::memcpy(&m, msg, sizeof m);
    const uint32_t data_len = whole ? len - BRM_V3_HDR_LEN : 0;
    const auto *data = whole ? static_cast<const uint8_t *>(msg) + BRM_V3_HDR_LEN : nullptr;
    // A broadcast names its event in the 0 to 250 range and its type as a
    // ZEB or user event; data carry a whole padded format text.  Anything
    // else is refused, counted and logged (at most once in 10 seconds: a
    // peer that floods must not flood the log), never acted on.
    const bool ok = whole && p_fdb != nullptr && (m.routing & BRM_ROUTING_UNUSED_BITS) == 0 &&
                    (m.routing & ~(uint32_t)brm_data_is_compressed) != 0 && m.event_number <= BRM_MAX_EVTNUM &&
                    (m.message_type == BRM_MT_ZEB_EVENT || m.message_type == BRM_MT_USER_EVENT) &&
                    (data_len == 0 || brm__padded_format(data, data_len) != 0);
    if (!ok) {
        brm__stats.refused++;
        if (p_ndb != nullptr)
            p_ndb->ndb_cn_bm_qry_rcv_err_cnt++;
        if (p_fdb != nullptr)
            p_fdb->fdb_cn_bm_qry_rcv_err_cnt++;
        if (brm__may_log(&brm__last_refusal_us, &brm__refusal_logged)) {
            char recip[BRM_RECIP_SIZE + 1];
            std::memcpy(recip, m.recip_spec, BRM_RECIP_SIZE);
            recip[BRM_RECIP_SIZE] = '\0';
            for (char &ch : recip)
                if (ch != '\0' && (ch < 0x20 || ch > 0x7E))
                    ch = '?';
            (void)ERR_LOG(ZEB_STS_BMHDRVSN, brm__node_name(p_ndb), p_fdb != nullptr ? p_fdb->fdb_f_name : "<null>",
                          (unsigned)m.routing, (unsigned)m.event_number, (unsigned)m.message_type, recip);
        }
        return BRM_STS_FAIDELBRO;
    }
    brm__act(&m, data, data_len, p_fdb);
    return ZEB_STS_OK;
}

namespace {

// The event data (the padded format text and the application's bytes) for
// a peer of another representation, into o (cap bytes): the text goes as
// it is; the data after it are laid out by it.  Data the text does not
// describe (compressed data, an empty text, a text of fewer bytes than it
// asks for, or one that is not a descriptor) go unchanged; bytes behind
// the described part follow unchanged.  The bytes written, or UINT32_MAX
// when they do not fit.
uint32_t brm__marshall_data(const uint8_t *data, uint32_t data_len, uint32_t routing, uint8_t *o, uint32_t cap,
                            ddc_marshal_operation_t *op)
{
    const uint32_t fmt = data_len != 0 ? brm__padded_format(data, data_len) : 0;
    if (data_len > cap)
        return UINT32_MAX;
    std::memcpy(o, data, fmt);
    uint32_t n = fmt;
    const uint8_t *app = data + fmt;
    const uint32_t app_len = data_len - fmt;
    const char *text = reinterpret_cast<const char *>(data);
    uint32_t native = 0, align = 0;
    uint32_t done = 0;
    if (fmt != 0 && text[0] != '\0' && (routing & brm_data_is_compressed) == 0 &&
        zeb_sts_ok(ddc_descriptor_layout(text, &native, &align)) && native != 0 && native <= app_len) {
        // The record side is read at its natural alignment: a copy.
        std::vector<uint8_t> rec(app, app + native);
        uint32_t w = cap - n;
        if (zeb_sts_ok(ddc_marshal_msg(rec.data(), native, 0, o + n, op, &w, text)) && w <= cap - n &&
            (uint64_t)n + w + (app_len - native) <= cap) {
            n += w;
            done = native;
        }
    }
    if ((uint64_t)n + (app_len - done) > cap)
        return UINT32_MAX;
    std::memcpy(o + n, app + done, app_len - done);
    return n + (app_len - done);
}

} // namespace

uint32_t brm_marshall_out(const void *msg, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op,
                          ncf_ndb_t *)
{
    if (op == nullptr || msg == nullptr || out == nullptr || len < BRM_V3_HDR_LEN)
        return 0;
    const auto *m = static_cast<const uint8_t *>(msg);
    auto *o = static_cast<uint8_t *>(out);
    brm_v3_message_t hdr;
    std::memcpy(&hdr, m, sizeof hdr);
    uint32_t n = cap;
    if (zeb_sts_failed(ddc_marshal_msg(&hdr, (uint32_t)sizeof hdr, brm_dt_v3_message, o, op, &n, nullptr)) || n > cap)
        return 0;
    const uint32_t w = brm__marshall_data(m + BRM_V3_HDR_LEN, len - BRM_V3_HDR_LEN, hdr.routing, o + n, cap - n, op);
    return w == UINT32_MAX ? 0 : n + w;
}

zeb_status_t brm_convert_to_v2_laid_out(const void *msg, uint32_t len, int swapped, ddc_marshal_operation_t *op,
                                        void *out, uint32_t *out_len)
{
    if (op == nullptr || msg == nullptr || len <= BRM_V3_HDR_LEN)
        return brm_convert_to_v2(msg, len, swapped, out, out_len);
    // The header stays ours (the older form is built from it); the data
    // take the peer's layout first, as for a current peer.
    const auto *m = static_cast<const uint8_t *>(msg);
    brm_v3_message_t hdr;
    std::memcpy(&hdr, m, sizeof hdr);
    const uint32_t data_len = len - BRM_V3_HDR_LEN;
    std::vector<uint8_t> laid(BRM_V3_HDR_LEN + (size_t)data_len * 2 + 64);
    std::memcpy(laid.data(), m, BRM_V3_HDR_LEN);
    const uint32_t w = brm__marshall_data(m + BRM_V3_HDR_LEN, data_len, hdr.routing, laid.data() + BRM_V3_HDR_LEN,
                                          (uint32_t)laid.size() - BRM_V3_HDR_LEN, op);
    if (w == UINT32_MAX) {
        if (out_len != nullptr)
            *out_len = 0;
        return BRM_STS_FAIDELBRO;
    }
    return brm_convert_to_v2(laid.data(), BRM_V3_HDR_LEN + w, swapped, out, out_len);
}

const brm_stats_t *brm_get_stats(void)
{
    return &brm__stats;
}

#ifdef ZEB_FAULT_INJECTION
uint32_t brm_test_rotation(void)
{
    return brm__rotation;
}
ncf_ndb_t *const *brm_test_last_sent(void)
{
    return brm__sent.empty() ? nullptr : brm__sent.data();
}
void brm_test_reset_stats(void)
{
    brm__stats = brm_stats_t{};
}
uint32_t api_test_brm_count(uint32_t evtnum)
{
    return brm__test_counts[evtnum & 0xFFu];
}
const void *api_test_brm_last(uint32_t *len)
{
    if (len != nullptr)
        *len = (uint32_t)brm__test_last.size();
    return brm__test_last.data();
}
void api_test_brm_reset(void)
{
    std::memset(brm__test_counts, 0, sizeof brm__test_counts);
    brm__test_last.clear();
}
#endif
