// The channel table of an application process: allocation and release of
// slots, zeb_open_channel with all its argument checks and the open request
// it sends, zeb_close_channel, the panic close, and the clean-up routines
// the receive side and the transaction calls use when a transaction or a
// channel ends.
//
// Everything here runs under glo_zeb_lock (taken by the exported entries, or
// held by the product's own processes); the poll thread reads the table when
// it queues a message.
#include "api/api_lib.h"
#include "api/api_msg.h"

#include "fct/fct.h"
#include "knl/knl_ipc.h"
#include "rsc/rsc.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>

namespace {

constexpr uint32_t api__sbs = env_sbs_api;

// Limits of the open call's arguments.
constexpr size_t api__max_facnam = 30;
constexpr size_t api__max_rcpnam = 32;    // accepted; the request keeps 31
constexpr size_t api__max_access = 30;
constexpr size_t api__max_prtnam = 63;
constexpr size_t api__max_rmname = 31;
constexpr size_t api__max_rmopen = 255;
constexpr uint32_t api__max_segs = 20;
constexpr uint32_t api__max_keylen = 64000;
constexpr uint32_t api__max_evtnum = 250; // highest range end

// Event-list bytes.
constexpr uint8_t api__evl_user = ZEB_EVL_USER;
constexpr uint8_t api__evl_zeb = ZEB_EVL_ZEB;
constexpr uint8_t api__evl_range = ZEB_EVL_RANGE;
constexpr uint8_t api__evl_end = ZEB_EVL_END;

// Flags each kind of channel may carry.
constexpr uint32_t api__client_ok =
    ZEB_OPE_CLIENT | ZEB_OPE_FOREIGN_TM | ZEB_OPE_NONBLOCK_SEND | ZEB_OPE_EXPLICIT_START;
constexpr uint32_t api__server_ok = 0xFFEu /* SERVER .. XA_MANAGED */ | ZEB_OPE_RECEIVE_REPLIES |
                                    ZEB_OPE_NONBLOCK_SEND | ZEB_OPE_NTFY_PREP_PEND | ZEB_OPE_STRICT_ORDER |
                                    ZEB_OPE_NO_RECOVERY;
constexpr uint32_t api__create_ok = ZEB_OPE_SERVER | ZEB_OPE_BE_CALL_OUT | ZEB_OPE_SHADOW | ZEB_OPE_NO_STANDBY |
                                    ZEB_OPE_NO_CONCURRENT | ZEB_OPE_XA_MANAGED | ZEB_OPE_CREATE_PARTITION |
                                    ZEB_OPE_STRICT_ORDER | ZEB_OPE_NO_RECOVERY;
constexpr uint32_t api__delete_ok = ZEB_OPE_SERVER | ZEB_OPE_DELETE_PARTITION;
constexpr uint32_t api__call_out = ZEB_OPE_FE_CALL_OUT | ZEB_OPE_TR_CALL_OUT | ZEB_OPE_BE_CALL_OUT;
constexpr uint32_t api__prt_kinds = ZEB_OPE_CREATE_PARTITION | ZEB_OPE_DELETE_PARTITION;

// Counter kinds (api__chan_kind).
constexpr uint32_t api__kind_other = 0;
constexpr uint32_t api__kind_client = 1;
constexpr uint32_t api__kind_server = 2;

// The 72-byte closed message a panic close queues for the application.
struct api__closed_msg_t {
    api_acp2app_msg_t hdr;
    zeb_status_t sts;
    int32_t reason;
};
static_assert(sizeof(api__closed_msg_t) == API_STATUS_MSG_LEN);

// The process counter block; NULL until the start-up gives the process one.
rsc_prc_cntr_t *api__cnt(void)
{
    return api_glo()->counters;
}

#define API__COUNT(field)                                  \
    do {                                                   \
        if (rsc_prc_cntr_t *api__c = api__cnt())           \
            api__c->field++;                               \
    } while (0)
#define API__COUNT_BYTES(field, n)                         \
    do {                                                   \
        if (rsc_prc_cntr_t *api__c = api__cnt())           \
            api__c->field += (n);                          \
    } while (0)

api_chan_t *api__slot(uint32_t channel)
{
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return nullptr;
    api_chan_t *c = &api_glo()->chan[channel];
    return c->in_use ? c : nullptr;
}

uint32_t api__chanword(uint32_t channel)
{
    return (channel & 0xFFFFu) | (uint32_t)api_glo()->chan[channel].seq << 16;
}

// ---- the distributed-transaction layer ----
// No resource manager is ever defined in this build and no branch exists:
// the attach and detach of a managed channel succeed at once and leave the
// log id zero.

bool api__xa_rm_defined(const char *prtnam, char *rmname, size_t size)
{
    (void)prtnam;
    (void)rmname;
    (void)size;
    return false;
}

zeb_status_t api__dtx_attach(uint32_t channel, const char *facility, const char *rmname, const char *rmopen,
                             uint32_t flags, uint8_t *log_id)
{
    (void)channel;
    (void)facility;
    (void)rmname;
    (void)rmopen;
    (void)flags;
    (void)log_id;
    return ZEB_STS_OK;
}

zeb_status_t api__dtx_detach(uint32_t channel)
{
    (void)channel;
    return ZEB_STS_OK;
}

// ---- argument checks of the open call ----

// Checks the flags and completes them (SERVER is added to the kinds that
// only create or delete a partition).  The partition kinds are told apart
// before the plain server, since they name SERVER among their own flags.
zeb_status_t api__check_flags(uint32_t *flags)
{
    uint32_t f = *flags;
    if (f & ZEB_OPE_CLIENT) {
        if (f & ~api__client_ok)
            return ZEB_STS_INVFLAGS;
    } else if (f & ZEB_OPE_CREATE_PARTITION) {
        if (f & ~api__create_ok)
            return ZEB_STS_INVFLAGS;
        f |= ZEB_OPE_SERVER;
    } else if (f & ZEB_OPE_DELETE_PARTITION) {
        if (f & ~api__delete_ok)
            return ZEB_STS_INVFLAGS;
        f |= ZEB_OPE_SERVER;
    } else if (f & ZEB_OPE_SERVER) {
        if (f & ~api__server_ok)
            return ZEB_STS_INVFLAGS;
        const uint32_t co = f & api__call_out;
        if (co != 0 && co != ZEB_OPE_TR_CALL_OUT && co != ZEB_OPE_BE_CALL_OUT)
            return ZEB_STS_INVFLAGS;
        if ((f & ZEB_OPE_RECEIVE_REPLIES) && co != ZEB_OPE_BE_CALL_OUT)
            return ZEB_STS_INVFLAGS;
    } else {
        return ZEB_STS_INVFLAGS;
    }
    if ((f & ZEB_OPE_STRICT_ORDER) && (f & ZEB_OPE_SHADOW) == 0)
        return ZEB_STS_INVFLAGS;
    *flags = f;
    return ZEB_STS_OK;
}

// Walks an event list; with masks not NULL it also sets their bits (the
// list has been checked by then).  A range needs an event number before
// its 254: one that follows a switch or starts the list is refused, as a
// list that ends after the 254 is.
zeb_status_t api__event_list(const uint8_t *list, uint8_t *zeb_mask, uint8_t *user_mask)
{
    if (list == nullptr)
        return ZEB_STS_OK;
    uint8_t *mask = zeb_mask;
    bool have_prev = false; // the byte before is an event number
    uint32_t prev = 0;      // that number
    uint32_t last_single = 0; // the last number read that was not a range end
    for (const uint8_t *p = list; *p != api__evl_end; p++) {
        const uint8_t b = *p;
        if (b == api__evl_zeb || b == api__evl_user) {
            mask = b == api__evl_zeb ? zeb_mask : user_mask;
            have_prev = false;
            continue;
        }
        if (b == api__evl_range) {
            const uint8_t end = p[1];
            if (!have_prev || end == api__evl_end || end > api__max_evtnum || end < last_single)
                return ZEB_STS_INVEVTRAN;
            if (mask != nullptr) {
                // A range that ends below the number before it sets only its end.
                for (uint32_t n = prev <= end ? prev : end; n <= end; n++)
                    mask[n / 8] |= (uint8_t)(1u << (n % 8));
            }
            prev = end;
            have_prev = true;
            p++;
            continue;
        }
        if (mask != nullptr)
            mask[b / 8] |= (uint8_t)(1u << (b % 8));
        prev = last_single = b;
        have_prev = true;
    }
    return ZEB_STS_OK;
}

// Compares two bounds of a signed or unsigned segment of len bytes in
// native order: 1 when high is below low.
bool api__int_bound_inverted(uint32_t type, uint32_t len, const void *low, const void *high)
{
    uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, low, len);
    std::memcpy(&hi, high, len);
    if (type == zeb_keyseg_unsigned)
        return hi < lo;
    // Sign-extend from len bytes.
    const uint32_t shift = 64 - 8 * len;
    const int64_t slo = (int64_t)(lo << shift) >> shift;
    const int64_t shi = (int64_t)(hi << shift) >> shift;
    return shi < slo;
}

bool api__valid_prtnam_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

// What the key-segment checks found, for the request.
struct api__segs_t {
    uint32_t ndesc;             // descriptors in the request
    uint32_t keylen;            // sum of their lengths
    const zeb_keyseg_t *arr;    // the caller's array (NULL: none)
    uint32_t n;                 // entries of arr to walk
    const char *prtnam;         // the partition segment's name, or NULL
    const char *rmname;         // XA_MANAGED: the rmname segment's name
    const char *rmopen;         //             and its open string
    zeb_keyseg_t ftm;           // the FOREIGN_TM client's descriptor
    bool use_ftm;
};

zeb_status_t api__check_server_segs(uint32_t flags, uint32_t nsegs, const zeb_keyseg_t *segs, api__segs_t *out)
{
    if (nsegs < 1 || nsegs > api__max_segs)
        return ZEB_STS_INVNUMSEG;
    if (segs == nullptr)
        return ZEB_STS_INVPKEYSEG;
    const bool xa = (flags & ZEB_OPE_XA_MANAGED) != 0;
    uint64_t keylen = 0;
    for (uint32_t i = 0; i < nsegs; i++) {
        const zeb_keyseg_t &s = segs[i];
        switch (s.type) {
        case zeb_keyseg_signed:
        case zeb_keyseg_unsigned:
        case zeb_keyseg_string:
            if (s.high == nullptr)
                return ZEB_STS_NORUPPBND;
            if (s.low == nullptr)
                return ZEB_STS_NORLOWBND;
            if (s.type == zeb_keyseg_string) {
                if (s.length < 1 || s.length > api__max_keylen)
                    return ZEB_STS_INVKSLENGTH;
                if (std::memcmp(s.low, s.high, s.length) > 0)
                    return ZEB_STS_UPPLESLOW;
            } else {
                if (s.length != 1 && s.length != 2 && s.length != 4 && s.length != 8)
                    return ZEB_STS_INVKSLENGTH;
                if (api__int_bound_inverted(s.type, s.length, s.low, s.high))
                    return ZEB_STS_UPPLESLOW;
            }
            keylen += s.length;
            out->ndesc++;
            break;
        case zeb_keyseg_partition: {
            if (out->prtnam != nullptr)
                return ZEB_STS_DUPLPARTNAME;
            const char *name = static_cast<const char *>(s.low);
            if (name == nullptr)
                return ZEB_STS_NORLOWBND;
            const size_t len = strnlen(name, api__max_prtnam + 1);
            if (len > api__max_prtnam)
                return ZEB_STS_PARTNAMELONG;
            for (size_t k = 0; k < len; k++)
                if (!api__valid_prtnam_char(name[k]))
                    return ZEB_STS_ILLPARTCHAR;
            out->prtnam = name;
            break;
        }
        case zeb_keyseg_rmname: {
            if (!xa)
                break;
            if (out->rmname != nullptr)
                return ZEB_STS_DUPLRMNAME;
            const char *name = static_cast<const char *>(s.low);
            if (name == nullptr || strnlen(name, api__max_rmname + 1) > api__max_rmname)
                return ZEB_STS_INVRMNAME;
            const char *open = static_cast<const char *>(s.high);
            if (open != nullptr && strnlen(open, api__max_rmopen + 1) > api__max_rmopen)
                return ZEB_STS_RMSTRINGLONG;
            out->rmname = name;
            out->rmopen = open;
            break;
        }
        default:
            return ZEB_STS_INVKSTYPE;
        }
    }
    if (keylen > api__max_keylen)
        return ZEB_STS_INVKSLENGTH;
    out->keylen = (uint32_t)keylen;
    out->arr = segs;
    out->n = nsegs;
    return ZEB_STS_OK;
}

zeb_status_t api__check_segs(uint32_t flags, uint32_t nsegs, const zeb_keyseg_t *segs, api__segs_t *out)
{
    std::memset(out, 0, sizeof *out);
    if (flags & ZEB_OPE_CLIENT) {
        if ((flags & ZEB_OPE_FOREIGN_TM) == 0)
            return nsegs == 0 ? ZEB_STS_OK : ZEB_STS_INVNUMSEG;
        // A foreign transaction manager's client carries one descriptor and
        // no bounds: the built-in one, or the caller's of the same type.
        if (segs == nullptr)
            nsegs = 0;
        if (nsegs > 1)
            return ZEB_STS_INVNUMSEG;
        if (nsegs == 1 && segs[0].type != zeb_keyseg_foreign_tm_id)
            return ZEB_STS_INVPKEYSEG;
        out->ftm = nsegs == 1 ? segs[0] : zeb_keyseg_t{zeb_keyseg_foreign_tm_id, 0, 0, nullptr, nullptr};
        out->use_ftm = true;
        out->ndesc = 1;
        return ZEB_STS_OK;
    }
    if (flags & (ZEB_OPE_TR_CALL_OUT | ZEB_OPE_BE_CALL_OUT))
        return ZEB_STS_OK; // a call-out server has no key
    return api__check_server_segs(flags, nsegs, segs, out);
}

// The open request's buffer, freed on every way out.
struct api__req_buf_t {
    uint8_t *p = nullptr;
    ~api__req_buf_t()
    {
        if (p != nullptr)
            RDM_FREE(api__sbs, p);
    }
};

void api__copy_name(char *dst, size_t size, const char *src)
{
    if (src != nullptr)
        std::memcpy(dst, src, strnlen(src, size - 1));
}

zeb_status_t api__open_fail(zeb_status_t sts)
{
    API__COUNT(zeb_open_channel_fail);
    return sts;
}

} // namespace

/* ---- slots ---- */

uint32_t api_allocate_new_channel_v2(uint32_t flags, void *user_context)
{
    api_glo_t *g = api_glo();
    for (uint32_t i = 1; i <= ZEB_MAX_CHANNELS; i++) {
        api_chan_t *c = &g->chan[i];
        if (c->in_use)
            continue;
        std::memset(c, 0, sizeof *c);
        c->in_use = 1;
        c->flags = flags;
        c->seq = g->chan_seq_counter++;
        c->start_on_next_send = 1;
        c->xid.formatID = -1;
        c->user_context = user_context;
        g->open_channels++;
        return i;
    }
    return 0;
}

void api__channel_shutdown_afterburn(uint32_t channel, uint32_t mode)
{
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return;
    api_glo_t *g = api_glo();
    api__drop_channel_entries(channel, mode, nullptr);
    if (g->implied_accept_chan == (int32_t)channel)
        g->implied_accept_chan = -1;
    api_chan_t *c = &g->chan[channel];
    if (!c->in_use)
        return; // released already: the count must not drop twice
    c->in_use = 0;
    if (g->open_channels > 0)
        g->open_channels--;
    fct_app_pending_req(api__chanword(channel));
    // Every wait in progress rechecks its channel list after a release.
    g->recheck_allowance = 2 * g->waits_in_progress;
    if (g->open_channels == 0) {
        // The next call attaches to the ACP afresh; what this process still
        // owes the ACP (the close that got it here) leaves first.
        g->started = 0;
        fct_app_reset_credits();
        knl_ipc_flush_all_links();
    }
}

void api__release_channel(uint32_t channel)
{
    api__channel_shutdown_afterburn(channel, 1);
}

void api__tx_afterburn(uint32_t mode, uint32_t channel, const zeb_tid_t *tid)
{
    if (channel < 1 || channel > ZEB_MAX_CHANNELS || tid == nullptr)
        return;
    api_glo_t *g = api_glo();
    // A closed message never goes with a transaction's messages: it is what
    // releases the slot.
    if (mode == 1)
        api__drop_channel_entries(channel, 0, tid);
    api_chan_t *c = &g->chan[channel];
    if (std::memcmp(&c->tid, tid, sizeof *tid) != 0)
        return;
    c->tx_active = 0;
    c->rejected = 0;
    c->msgs_sent = 0;
    c->prepare_received = 0;
    c->posted_accept = 0;
    c->start_sent = 0;
    c->start_on_next_send = 1;
    c->xid.formatID = -1;
    if (g->implied_accept_chan == (int32_t)channel)
        g->implied_accept_chan = -1;
}

uint32_t api__chan_kind(uint32_t channel)
{
    const api_chan_t *c = api__slot(channel);
    if (c == nullptr)
        return api__kind_other;
    if (c->flags & ZEB_OPE_CLIENT)
        return api__kind_client;
    if (c->flags & ZEB_OPE_SERVER)
        return api__kind_server;
    return api__kind_other;
}

zeb_status_t api_get_channel_flags(uint32_t *flags, uint32_t channel)
{
    const api_chan_t *c = api__slot(channel);
    if (flags == nullptr)
        return ZEB_STS_INVARGPTR;
    *flags = c != nullptr ? c->flags : 0;
    return c != nullptr ? ZEB_STS_OK : ZEB_STS_INVCHANNEL;
}

void api_set_channel_xid(uint32_t channel, const zeb_xid_t *xid)
{
    api_chan_t *c = api__slot(channel);
    if (c == nullptr || xid == nullptr)
        return;
    c->tx_active = 1;
    std::memcpy(&c->xid, xid, sizeof c->xid);
    c->start_sent = 1;
}

/* ---- open ---- */

zeb_status_t api_open_channel_body(zeb_channel_t *channel, uint32_t flags, const char *facility,
                                   const char *recipient, const uint8_t *event_list, const char *access,
                                   uint32_t nsegs, const zeb_keyseg_t *segs)
{
    api_glo_t *g = api_glo();
    // The caller's variable holds 0 until the open has succeeded.
    if (channel == nullptr)
        return api__open_fail(ZEB_STS_INVARGPTR);
    *channel = 0;
    if (g->last_calls_done)
        return api__open_fail(ZEB_STS_INVCHANNEL);
    if (!g->started) {
        zeb_status_t sts = api__startup();
        if (!zeb_sts_ok(sts)) {
            api__log_startup_error(sts, __FILE__, __LINE__, "zeb_open_channel");
            return api__open_fail(sts);
        }
    }

    const uint32_t given = flags;
    zeb_status_t sts = api__check_flags(&flags);
    if (!zeb_sts_ok(sts))
        return api__open_fail(sts);
    if (facility == nullptr || strnlen(facility, api__max_facnam + 1) > api__max_facnam)
        return api__open_fail(ZEB_STS_INVFACNAM);
    if (recipient != nullptr && strnlen(recipient, api__max_rcpnam + 1) > api__max_rcpnam)
        return api__open_fail(ZEB_STS_INVRCPNAM);
    sts = api__event_list(event_list, nullptr, nullptr);
    if (!zeb_sts_ok(sts))
        return api__open_fail(sts);
    if (access != nullptr && strnlen(access, api__max_access + 1) > api__max_access)
        return api__open_fail(ZEB_STS_INVACCESS);
    api__segs_t sg;
    sts = api__check_segs(flags, nsegs, segs, &sg);
    if (!zeb_sts_ok(sts))
        return api__open_fail(sts);

    // The request: the fixed part, the descriptors, the low and the high
    // bounds.  The bounds are at most 2 x 64000 bytes, so the length fits.
    const uint32_t len = (uint32_t)sizeof(api_open_req_t) + sg.ndesc * (uint32_t)sizeof(api_open_seg_t) +
                         2 * sg.keylen;
    api__req_buf_t buf;
    buf.p = static_cast<uint8_t *>(RDM_CALLOC(api__sbs, len));
    if (buf.p == nullptr)
        return api__open_fail(ZEB_STS_INSVIRMEM);
    api_open_req_t req;
    std::memset(&req, 0, sizeof req);
    api__fill_request_header(&req, 0); // the process ids; the channel comes last
    req.chanword = 0;
    req.zero1 = req.zero2 = 0;
    api__copy_name(req.facility, sizeof req.facility, facility);
    api__copy_name(req.recipient, sizeof req.recipient, recipient);
    api__copy_name(req.partition, sizeof req.partition, sg.prtnam);

    const bool prt_kind = (flags & api__prt_kinds) != 0;
    if (flags & ZEB_OPE_XA_MANAGED) {
        if (sg.rmname == nullptr)
            return api__open_fail(ZEB_STS_INVRMNAME);
        api__copy_name(req.rmname, sizeof req.rmname, sg.rmname);
    } else if ((flags & ZEB_OPE_SERVER) && !prt_kind &&
               api__xa_rm_defined(sg.prtnam != nullptr ? sg.prtnam : "", req.rmname, sizeof req.rmname)) {
        flags |= ZEB_OPE_XA_MANAGED;
    }
    req.flags = flags;
    // Transaction-manager-bound channels have nothing to bind to: the
    // distributed-transaction layer is not built, and the other manager does
    // not exist on this platform.  Refused, never opened as plain channels.
    if (flags & (ZEB_OPE_XA_MANAGED | ZEB_OPE_KOLVANE_MANAGED))
        return api__open_fail(ZEB_STS_FUNCNOTSUP);

    const uint32_t ch = api_allocate_new_channel_v2(flags, channel);
    if (ch == 0)
        return api__open_fail(ZEB_STS_TOOMANCHA);
    *channel = (zeb_channel_t)ch;
    api_chan_t *c = &g->chan[ch];
    if ((flags & ZEB_OPE_CLIENT) && (flags & ZEB_OPE_EXPLICIT_START))
        c->explicit_start_only = 1;

    if ((flags & (ZEB_OPE_KOLVANE_MANAGED | ZEB_OPE_XA_MANAGED)) && !prt_kind) {
        sts = api__dtx_attach(ch, facility, req.rmname, sg.rmopen, flags, req.dtx_log_id);
        if (sts != ZEB_STS_OK && sts != ZEB_STS_DTXASYNC) {
            api__release_channel(ch);
            *channel = 0;
            return api__open_fail(sts);
        }
    }

    (void)api__event_list(event_list, req.zeb_mask, req.user_mask);
    api__copy_name(req.access, sizeof req.access, access);
    req.nsegs = sg.ndesc;
    uint8_t *desc = buf.p + sizeof req;
    uint8_t *low = desc + sg.ndesc * sizeof(api_open_seg_t);
    uint8_t *high = low + sg.keylen;
    if (sg.use_ftm) {
        const api_open_seg_t d = {sg.ftm.type, sg.ftm.length, sg.ftm.offset};
        std::memcpy(desc, &d, sizeof d);
    }
    for (uint32_t i = 0; i < sg.n; i++) {
        const zeb_keyseg_t &s = sg.arr[i];
        if (s.type != zeb_keyseg_signed && s.type != zeb_keyseg_unsigned && s.type != zeb_keyseg_string)
            continue;
        const api_open_seg_t d = {s.type, s.length, s.offset};
        std::memcpy(desc, &d, sizeof d);
        desc += sizeof d;
        std::memcpy(low, s.low, s.length);
        std::memcpy(high, s.high, s.length);
        low += s.length;
        high += s.length;
    }
    req.chanword = api__chanword(ch);
    std::memcpy(buf.p, &req, sizeof req);

    const bool client = (flags & ZEB_OPE_CLIENT) != 0;
    sts = api_send_n_message_wrap(client ? API_EVT_REQ2ACP_OPEN : API_EVT_SRV2ACP_OPEN, buf.p, len);
    if (!zeb_sts_ok(sts)) {
        (void)api__dtx_detach(ch); // the slot goes whatever it answers
        api__release_channel(ch);
        *channel = 0;
        return api__open_fail(sts);
    }
    // Counted by the kind the caller asked for: the partition kinds, which
    // name neither, are the others.
    if (given & ZEB_OPE_CLIENT) {
        API__COUNT_BYTES(zeb_open_channel_cli_bytes, len);
        API__COUNT(zeb_open_channel_cli_succ);
    } else if (given & ZEB_OPE_SERVER) {
        API__COUNT_BYTES(zeb_open_channel_srv_bytes, len);
        API__COUNT(zeb_open_channel_srv_succ);
    } else {
        API__COUNT_BYTES(zeb_open_channel_oth_bytes, len);
        API__COUNT(zeb_open_channel_oth_succ);
    }
    return ZEB_STS_OK;
}

/* ---- close ---- */

namespace {

zeb_status_t api__send_close(uint32_t channel, uint32_t flags)
{
    api_close_req_t req;
    std::memset(&req, 0, sizeof req);
    api__fill_request_header(&req.hdr, channel);
    req.flags = flags;
    const uint32_t evt =
        api__chan_kind(channel) == api__kind_client ? API_EVT_REQ2ACP_CLOSE : API_EVT_SRV2ACP_CLOSE;
    return api_send_n_message_wrap(evt, &req, sizeof req);
}

zeb_status_t api__close_fail(zeb_status_t sts)
{
    API__COUNT(zeb_close_channel_fail);
    return sts;
}

} // namespace

zeb_status_t api_close_channel_body(zeb_channel_t channel, uint32_t flags)
{
    api_glo_t *g = api_glo();
    if (g->last_calls_done)
        return api__close_fail(ZEB_STS_INVCHANNEL);
    if (!g->started) {
        zeb_status_t sts = api__startup();
        if (!zeb_sts_ok(sts)) {
            api__log_startup_error(sts, __FILE__, __LINE__, "zeb_close_channel");
            return api__close_fail(sts);
        }
    }
    if (channel < 1 || channel > ZEB_MAX_CHANNELS)
        return api__close_fail(ZEB_STS_INVCHANNEL);
    const uint32_t ch = (uint32_t)channel;
    if (api__slot(ch) == nullptr)
        return api__close_fail(ZEB_STS_CHANOTOPE);
    if (flags > 1)
        return api__close_fail(ZEB_STS_INVFLAGS);
    const uint32_t kind = api__chan_kind(ch);
    if ((flags & 1) == 0) {
        zeb_status_t sts = api__send_tx_ack_if_reqd(kind == api__kind_server, ch);
        if (!zeb_sts_ok(sts))
            return api__close_fail(sts);
    }
    zeb_status_t sts = api__send_close(ch, flags);
    if (!zeb_sts_ok(sts)) {
        api__release_channel(ch);
        return api__close_fail(sts);
    }
    const uint32_t bytes = (uint32_t)sizeof(api_close_req_t);
    if (kind == api__kind_client)
        API__COUNT_BYTES(zeb_close_channel_cli_bytes, bytes);
    else if (kind == api__kind_server)
        API__COUNT_BYTES(zeb_close_channel_srv_bytes, bytes);
    else
        API__COUNT_BYTES(zeb_close_channel_oth_bytes, bytes);
    sts = api__dtx_detach(ch);
    if (!zeb_sts_ok(sts))
        return api__close_fail(sts);
    api__release_channel(ch);
    if (kind == api__kind_client)
        API__COUNT(zeb_close_channel_cli_succ);
    else if (kind == api__kind_server)
        API__COUNT(zeb_close_channel_srv_succ);
    else
        API__COUNT(zeb_close_channel_oth_succ);
    return ZEB_STS_OK;
}

zeb_status_t api_panic_close_channel(uint32_t channel, uint32_t fac_id, zeb_status_t sts, int32_t reason)
{
    api_chan_t *c = api__slot(channel);
    if (c == nullptr || c->close_pending)
        return ZEB_STS_OK;
    c->close_pending = 1;
    api__drop_channel_entries(channel, 1, nullptr);
    // The ACP may be gone already; the application learns of the close
    // from its own queue either way.
    (void)api__send_close(channel, 0);

    api__closed_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.hdr.chan = (uint16_t)channel; // queued entries carry the bare number
    m.hdr.fac_id = fac_id;
    m.hdr.msgtype = zeb_mt_closed;
    m.hdr.msglen = API_STATUS_MSG_LEN - (uint32_t)sizeof(api_acp2app_msg_t);
    m.sts = sts;
    m.reason = reason;
    api__queue_local_msg(&m, sizeof m);
    return ZEB_STS_OK;
}
