// Channel declaration in the ACP: the open and close requests of the
// applications' client and server channels, the two opens that only create
// or delete a partition, the parking of opens that cannot be served yet,
// and the loss of an application's local link.
//
// Everything here runs in the ACP's event loop.  The requests come from
// applications: every length, count and name is checked against the bytes
// received before it is used, and a bad request is answered with a status
// (or dropped with a trace when it is too short to name its channel).  The
// pid and IPC handle at offsets 0 and 4 are the words the local message
// layer verified for the sending connection; no other identity in a body is
// believed.
#include "rsc/rsc_int.h"

#include "api/api.h"
#include "crm/crm.h"
#include "jnl/jam.h"
#include "knl/knl.h"
#include "knl/knl_proc.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t rsc__api_sbs = env_sbs_api;
constexpr uint32_t rsc__evt_srv_open = API_EVT_SRV2ACP_OPEN;
constexpr uint32_t rsc__client_kind = 0;
constexpr uint32_t rsc__server_kind = 1;
constexpr uint32_t rsc__dpb_dclsts_sent = 0x1u;
// The smallest request that names its channel: pid, IPC handle, channel.
constexpr uint32_t rsc__oreq_min_named = RSC_OREQ_CHAN + 4;
// Segment kinds that servers may key on, with their allowed lengths.
constexpr uint32_t rsc__max_key_len = 64000;

uint32_t rsc__word(const uint8_t *m, uint32_t off)
{
    return (uint32_t)m[off] | (uint32_t)m[off + 1] << 8 | (uint32_t)m[off + 2] << 16 | (uint32_t)m[off + 3] << 24;
}

// What the ACP reads of an open request, after the structural checks.
struct rsc__oreq_t {
    const uint8_t *msg;
    uint32_t len;
    knl_pid_t pid;
    uint32_t ipchdl;
    uint32_t chan;
    uint32_t flags;
    uint32_t nsegs;
    const char *facnam;
    const char *access;
    const char *prtnam;
    const char *rmname;
    const uint8_t *log_id;
};

bool rsc__terminated(const uint8_t *m, uint32_t off, uint32_t size)
{
    return std::memchr(m + off, '\0', size) != nullptr;
}

// The structure of an open request: long enough for its fixed part, its
// names terminated inside their fields, its descriptors inside the
// message.  *named tells whether the request is long enough to answer.
// The bounds that follow the descriptors are checked with the key
// segments (rsc__check_keysegs), since only servers carry them.
zeb_status_t rsc__parse_oreq(const void *data, uint32_t len, rsc__oreq_t *o, bool *named)
{
    std::memset(o, 0, sizeof *o);
    *named = false;
    if (data == nullptr || len < rsc__oreq_min_named)
        return ZEB_STS_INVBUFLEN;
    const uint8_t *m = static_cast<const uint8_t *>(data);
    o->msg = m;
    o->len = len;
    o->pid = (knl_pid_t)rsc__word(m, RSC_OREQ_PID);
    o->ipchdl = rsc__word(m, RSC_OREQ_IPCHDL);
    o->chan = rsc__word(m, RSC_OREQ_CHAN);
    *named = true;
    if (len < RSC_OREQ_FIXED_LEN)
        return ZEB_STS_INVBUFLEN;
    if (!rsc__terminated(m, RSC_OREQ_FACNAM, 32) || !rsc__terminated(m, RSC_OREQ_ACCESS, 32) ||
        !rsc__terminated(m, RSC_OREQ_PRTNAM, RSC_PPB_NAME_SIZE) || !rsc__terminated(m, RSC_OREQ_RMNAME, RSC_RMNAME_SIZE))
        return ZEB_STS_INVBUFLEN;
    o->flags = rsc__word(m, RSC_OREQ_FLAGS);
    o->nsegs = rsc__word(m, RSC_OREQ_NR_KEYSEGS);
    if ((uint64_t)o->nsegs * RSC_OREQ_KSD_LEN > (uint64_t)(len - RSC_OREQ_FIXED_LEN))
        return ZEB_STS_INVNUMSEG;
    o->facnam = reinterpret_cast<const char *>(m + RSC_OREQ_FACNAM);
    o->access = reinterpret_cast<const char *>(m + RSC_OREQ_ACCESS);
    o->prtnam = reinterpret_cast<const char *>(m + RSC_OREQ_PRTNAM);
    o->rmname = reinterpret_cast<const char *>(m + RSC_OREQ_RMNAME);
    o->log_id = m + RSC_OREQ_DTX_LOG_ID;
    return ZEB_STS_OK;
}

// The key segments of a server open: signed and unsigned segments of 1, 2,
// 4 or 8 bytes, strings of any non-zero length.  The low and the high
// bounds (each as long as the key) must lie inside the message, or the
// partition look-up and the key range descriptor would read beyond it.
zeb_status_t rsc__check_keysegs(const rsc__oreq_t *o)
{
    uint64_t keylen = 0;
    for (uint32_t i = 0; i < o->nsegs; i++) {
        const uint32_t at = RSC_OREQ_FIXED_LEN + i * RSC_OREQ_KSD_LEN;
        const uint32_t type = rsc__word(o->msg, at);
        const uint32_t seglen = rsc__word(o->msg, at + 4);
        if (type == RSC_OREQ_KEYSEG_SIGNED || type == RSC_OREQ_KEYSEG_UNSIGNED) {
            if (seglen != 1 && seglen != 2 && seglen != 4 && seglen != 8)
                return ZEB_STS_INVKEYFMT;
        } else if (type == RSC_OREQ_KEYSEG_STRING) {
            if (seglen == 0 || seglen > rsc__max_key_len)
                return ZEB_STS_INVKEYFMT;
        } else {
            return ZEB_STS_INVKEYFMT;
        }
        keylen += seglen;
    }
    const uint64_t need = (uint64_t)RSC_OREQ_FIXED_LEN + (uint64_t)o->nsegs * RSC_OREQ_KSD_LEN + 2 * keylen;
    if (need > o->len)
        return ZEB_STS_INVNUMSEG;
    return ZEB_STS_OK;
}

void rsc__drop(const char *who, const char *why, uint32_t len)
{
    ZEB_TRACE(rsc__sbs, "%s: request of %u bytes dropped - %s", who, (unsigned)len, why);
}

void *rsc__first(void *parent, int32_t dtype)
{
    return parent != nullptr ? rdm_first(parent, dtype) : nullptr;
}

void *rsc__req_hdr(rsc_fad_t *fad)
{
    return rsc__first(fad, rsc_dt_req_dpb_hdr);
}

void *rsc__srv_hdr(rsc_fad_t *fad)
{
    return rsc__first(fad, rsc_dt_srv_dpb_hdr);
}

rsc_prc_cntr_t *rsc__prc_counters(rsc_dpb_t *dpb)
{
    rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb_of_dpb(dpb);
    return pidb != nullptr ? rscutl__GetProcessCountersPtr(pidb) : nullptr;
}

int rsc__casecmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char ca = (unsigned char)a[i];
        unsigned char cb = (unsigned char)b[i];
        if (ca >= 'a' && ca <= 'z')
            ca = (unsigned char)(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z')
            cb = (unsigned char)(cb - 'a' + 'A');
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == '\0')
            return 0;
    }
    return 0;
}

// The server process's image name for the partition's counter record:
// upper case, at most 63 characters and a terminating zero.
void rsc__set_image_name(rsc_prt_counter_t *cnt, knl_pid_t pid)
{
    if (cnt == nullptr)
        return;
    char buf[4096];
    (void)knl_get_image_file_name(&pid, buf, sizeof buf);
    std::memset(cnt->image_name, 0, sizeof cnt->image_name);
    for (size_t i = 0; i + 1 < sizeof cnt->image_name && buf[i] != '\0'; i++) {
        char c = buf[i];
        cnt->image_name[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
}

void rsc__queue_open(uint32_t sbs, uint32_t evtcod, void *parent, const void *msg, uint32_t len)
{
    // The copy lives in the same block as its record, so whoever deletes
    // the parent (a facility or partition going away) frees it too.
    auto *aq = static_cast<rsc_ppb_actnq_t *>(RDM_ALLOC_RECORD(rsc__sbs, rsc_dt_ppb_actnq, len));
    rdm_adopt(rsc__sbs, aq, parent, rsc_dt_ppb_actnq);
    aq->aq_sbs = sbs;
    aq->aq_evtcod = evtcod;
    aq->aq_msglen = len;
    aq->aq_msgptr = reinterpret_cast<uint8_t *>(aq) + sizeof *aq;
    if (len != 0)
        std::memcpy(aq->aq_msgptr, msg, len);
}

} // namespace

// The parked open's layout is registered with the partition records.
void rsc_dcl_define_types(void) {}

/* ---- parking and replay ---- */

void rsc__QOpenEventFad(uint32_t sbs, uint32_t evtcod, rsc_fad_t *fad, const void *msg, uint32_t len)
{
    ZEB_TRACE(rsc__sbs, "Queueing open event %u/%u (%u bytes) on facility %s until its partition history is read",
              (unsigned)sbs, (unsigned)evtcod, (unsigned)len, rsc_fac_name(fad->fad_facid));
    rsc__queue_open(sbs, evtcod, fad, msg, len);
}

void rsc__QOpenEventPpb(uint32_t sbs, uint32_t evtcod, rsc_ppb_t *ppb, const void *msg, uint32_t len)
{
    ZEB_TRACE(rsc__sbs, "Queueing open event %u/%u (%u bytes) on partition krid %X until its rundown ends",
              (unsigned)sbs, (unsigned)evtcod, (unsigned)len, (unsigned)ppb->ppb_krid);
    rsc__queue_open(sbs, evtcod, ppb, msg, len);
}

void rsc__replay_open_events(void *parent)
{
    if (parent == nullptr)
        return;
    uint32_t ctx = 0;
    while (auto *aq = static_cast<rsc_ppb_actnq_t *>(rdm_find(parent, rsc_dt_ppb_actnq, &ctx))) {
        ZEB_TRACE(rsc__sbs, "Replaying open event %u/%u (%u bytes)", (unsigned)aq->aq_sbs, (unsigned)aq->aq_evtcod,
                  (unsigned)aq->aq_msglen);
        zeb_status_t sts = evt_gen(aq->aq_sbs, aq->aq_evtcod, aq->aq_msgptr, aq->aq_msglen);
        if (!zeb_sts_ok(sts))
            ZEB_TRACE(rsc__sbs, "Replaying open event failed, status %X", (unsigned)sts);
        RDM_DELETE(rsc__sbs, aq);
    }
}

void rsc_DisposeOpenEvent(rsc_ppb_actnq_t *aq, ncf_fdb_t *p_fdb, zeb_status_t sts)
{
    if (aq == nullptr)
        return;
    if (aq->aq_msglen >= rsc__oreq_min_named) {
        const uint8_t *m = static_cast<const uint8_t *>(aq->aq_msgptr);
        rsc_return_declare_status(rsc__word(m, RSC_OREQ_IPCHDL), rsc__word(m, RSC_OREQ_CHAN), p_fdb, sts, nullptr,
                                  rsc__server_kind);
    }
    RDM_DELETE(rsc__sbs, aq);
}

/* ---- look-ups ---- */

rsc_ppb_t *rsc__FindPpbByKey(rsc_fad_t *fad, const uint8_t *oreq, uint32_t len)
{
    if (fad == nullptr || oreq == nullptr || len < RSC_OREQ_FIXED_LEN)
        return nullptr;
    const uint32_t flags = rsc__word(oreq, RSC_OREQ_FLAGS);
    uint32_t ctx = 0;
    if (flags & RSC_OPE_CALL_OUT) {
        // A call-out partition has no key range: there is one per kind.
        const uint32_t kind =
            (flags & RSC_OPEN_TR_CALL_OUT) ? RSC_KRID_KIND_TR_CALL_OUT : RSC_KRID_KIND_BE_CALL_OUT;
        while (rsc_ppb_t *ppb = rsc_next_ppb(fad, &ctx))
            if (RSC_KRID_KIND(ppb->ppb_krid) == kind)
                return ppb;
        return nullptr;
    }
    rsc_krd_t krd{};
    if (!zeb_sts_ok(rsc_fill_krd(&krd, oreq, len)))
        return nullptr;
    rsc_ppb_t *found = nullptr;
    while (rsc_ppb_t *ppb = rsc_next_ppb(fad, &ctx)) {
        const rsc_krd_t &p = ppb->ppb_krd;
        if (p.krd_nr_segs != krd.krd_nr_segs || p.krd_keylen != krd.krd_keylen)
            continue;
        if (krd.krd_nr_segs != 0 &&
            (p.krd_ksdptr == nullptr ||
             std::memcmp(p.krd_ksdptr, krd.krd_ksdptr, (size_t)krd.krd_nr_segs * sizeof(rsc_ksd_t)) != 0))
            continue;
        if (krd.krd_keylen != 0 &&
            (p.krd_low_bound_data == nullptr || p.krd_high_bound_data == nullptr ||
             std::memcmp(p.krd_low_bound_data, krd.krd_low_bound_data, krd.krd_keylen) != 0 ||
             std::memcmp(p.krd_high_bound_data, krd.krd_high_bound_data, krd.krd_keylen) != 0))
            continue;
        found = ppb;
        break;
    }
    rsc__DestroyKrd(&krd);
    return found;
}

rsc_ppb_t *rsc__FindPpbByName(rsc_fad_t *fad, const char *name)
{
    if (fad == nullptr || name == nullptr || name[0] == '\0')
        return nullptr;
    uint32_t ctx = 0;
    while (rsc_ppb_t *ppb = rsc_next_ppb(fad, &ctx))
        if (ppb->ppb_name[0] != '\0' && rsc__casecmp(ppb->ppb_name, name, RSC_PPB_NAME_SIZE) == 0)
            return ppb;
    return nullptr;
}

/* ---- requester declaration ---- */

void rsc_complete_req_decl(ncf_fdb_t *p_fdb, rsc_dpb_t *dpb)
{
    rsc_fad_t *fad = rsc_get_fad(p_fdb, "rsc_complete_req_decl");
    zeb_status_t sts = ZEB_STS_OK;
    bool final = false;
    while (!final) {
        switch (dpb->dpb_req_sts) {
        case rsc_rs_init:
            dpb->dpb_req_sts = rsc_rs_wait_keyinf;
            if (fad->fad_fe_nr_keysegs == 0) {
                ZEB_TRACE(rsc__sbs, "Requester pid %u chan %u waits for the routers' key information",
                          (unsigned)dpb->dpb_pid, (unsigned)dpb->dpb_chan);
                return;
            }
            break;
        case rsc_rs_wait_keyinf:
            if (fad->fad_fe_nr_keysegs == 0) {
                sts = ZEB_STS_NOSRVAVL;
                final = true;
            } else if (dpb->dpb_req_access != fad->fad_fe_access) {
                sts = ZEB_STS_INVACCESS;
                final = true;
            } else if ((dpb->dpb_dclflg & RSC_OPE_FOREIGN_TM) == 0) {
                sts = ZEB_STS_OK;
                final = true;
            } else {
                // A foreign-TM requester needs this node's own journal.
                ncf_adr_t own{};
                ncf_ndb_t *own_ndb = ncf_get_own_ndb();
                (void)ncf_get_node_id(own_ndb, &own);
                if (jam_get_jnl_ndb(p_fdb, &own) == own_ndb && own_ndb != nullptr) {
                    dpb->dpb_req_sts = rsc_rs_wait_jnlscan;
                    break;
                }
                sts = jam_open_own_jnl();
                if (!zeb_sts_ok(sts)) {
                    final = true;
                    break;
                }
                // The journal-up event resumes the declaration.
                dpb->dpb_req_sts = rsc_rs_wait_jnlscan;
                return;
            }
            break;
        case rsc_rs_wait_jnlscan:
            dpb->dpb_req_sts = rsc_rs_wait_jnlrcvy;
            sts = crmbe_add_ftm_server(p_fdb, dpb->dpb_krid, dpb->dpb_mhqid, dpb->dpb_chan, dpb->dpb_pid);
            if (!zeb_sts_ok(sts))
                final = true;
            break;
        case rsc_rs_wait_jnlrcvy:
            sts = ZEB_STS_OK;
            final = true;
            break;
        default:
            // Declared already, or not a requester: nothing is waiting.
            ZEB_TRACE(rsc__sbs, "rsc_complete_req_decl: requester in state %u left alone",
                      (unsigned)dpb->dpb_req_sts);
            return;
        }
    }
    rsc_return_declare_status(dpb->dpb_mhqid, dpb->dpb_chan, p_fdb, sts, zeb_sts_ok(sts) ? dpb : nullptr,
                              rsc__client_kind);
    if (!zeb_sts_ok(sts)) {
        (void)rsc_deallocate_dpb(dpb);
        rsc_dump_dpb("after unsuccesful requester declare", rsc__req_hdr(fad));
        return;
    }
    dpb->dpb_flags |= rsc__dpb_dclsts_sent;
    dpb->dpb_req_sts = rsc_rs_declared;
    if (rsc_prc_cntr_t *cnt = rsc__prc_counters(dpb))
        cnt->rsc_requester_decl++;
    p_fdb->fdb_cn_rsc_requester_chans++;
    rsc__send_updmsk(fad, 1);
}

namespace {

// A process numbers its channels 1 to RSC_MAX_CHANNEL and holds at most
// one client and one server declaration per number in a facility.  Without
// this an application could declare the same channel again and again and
// grow the ACP's memory without end.
bool rsc__chan_free(const rsc__oreq_t *o)
{
    const uint32_t num = o->chan & 0xFFFFu;
    if (num < 1 || num > RSC_MAX_CHANNEL)
        return false;
    ncf_fdb_t *p_fdb = nullptr;
    if (!zeb_sts_ok(ncf_get_fac_id(o->facnam, &p_fdb)) || p_fdb == nullptr)
        return true;
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    const uint32_t client = o->flags & RSC_OPE_CLIENT;
    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(rsc_g_roots.dpb_hdr, rsc_dt_dpb, &ctx)))
        if (dpb->dpb_mhqid == o->ipchdl && (dpb->dpb_chan & 0xFFFFu) == num &&
            (dpb->dpb_dclflg & RSC_OPE_CLIENT) == client && rdm_parent(dpb) == fad)
            return false;
    return true;
}

// An open request of the application interface, parsed and checked: false
// when it was dropped (not from an application, or too short to name its
// channel) or refused as malformed (answered with a closed message of that
// kind of channel).
bool rsc__take_oreq(const char *who, uint32_t sbs, void *data, uint32_t len, uint32_t kind, rsc__oreq_t *o)
{
    if (sbs != rsc__api_sbs) {
        rsc__drop(who, "not from the application interface", len);
        return false;
    }
    bool named = false;
    zeb_status_t sts = rsc__parse_oreq(data, len, o, &named);
    if (zeb_sts_ok(sts) && !rsc__chan_free(o))
        sts = ZEB_STS_EXCHANNELCNT;
    if (zeb_sts_ok(sts))
        return true;
    if (!named) {
        rsc__drop(who, "too short to name its channel", len);
        return false;
    }
    ZEB_TRACE(rsc__sbs, "%s: malformed open request of %u bytes from IPC handle %u refused", who, (unsigned)len,
              (unsigned)o->ipchdl);
    rsc_return_declare_status(o->ipchdl, o->chan, nullptr, sts, nullptr, kind);
    return false;
}

} // namespace

void rsc_r_declare(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)evtcod;
    rsc__oreq_t o;
    if (!rsc__take_oreq("rsc_r_declare", sbs, data, len, rsc__client_kind, &o))
        return;
    ncf_fdb_t *p_fdb = nullptr;
    zeb_status_t sts = ncf_get_fac_id(o.facnam, &p_fdb);
    rsc_fad_t *fad = zeb_sts_ok(sts) ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr) {
        rsc_return_declare_status(o.ipchdl, o.chan, nullptr, zeb_sts_ok(sts) ? ZEB_STS_NOSUCHFAC : sts, nullptr,
                                  rsc__client_kind);
        return;
    }
    if ((p_fdb->fdb_attr & ncf_fdb_at_is_fe) == 0) {
        rsc_return_declare_status(o.ipchdl, o.chan, p_fdb, ZEB_STS_NODNOTFRO, nullptr, rsc__client_kind);
        return;
    }
    rsc_dpb_t *dpb = rsc_allocate_dpb(fad, o.msg, o.len);
    if (dpb == nullptr) {
        rsc_return_declare_status(o.ipchdl, o.chan, nullptr, ZEB_STS_ACPINSRES, nullptr, rsc__client_kind);
        return;
    }
    dpb->dpb_req_access = rsc_access_hash(o.access, (uint32_t)std::strlen(o.access));
    dpb->dpb_req_sts = rsc_rs_init;
    rsc_complete_req_decl(p_fdb, dpb);
}

/* ---- server declaration ---- */

void rsc_add_server(ncf_fdb_t *p_fdb, rsc_ppb_t *ppb, rsc_dpb_t *dpb)
{
    crmbe_add_server(p_fdb, ppb, dpb);
    rsc_prt_counter_t *pcnt = rsc_get_prt_counter(ppb->ppb_krid);
    if (pcnt != nullptr)
        pcnt->rsc_servers++;
    p_fdb->fdb_cn_rsc_server_chans++;
    if (rsc_prc_cntr_t *cnt = rsc__prc_counters(dpb)) {
        if (dpb->dpb_dclflg & RSC_OPEN_TR_CALL_OUT)
            cnt->rsc_tr_call_out_decl++;
        else if (dpb->dpb_dclflg & RSC_OPEN_BE_CALL_OUT)
            cnt->rsc_be_call_out_decl++;
        else
            cnt->rsc_kr_server_decl++;
    }
    if (p_fdb->fdb_cn_rsc_server_chans == 1)
        rsc__set_image_name(pcnt, dpb->dpb_pid);
}

namespace {

// Refuses a server open: the declaration block made so far (never linked
// to a partition here) goes first, then the application has its status.
void rsc__s_refuse(const rsc__oreq_t *o, ncf_fdb_t *p_fdb, zeb_status_t sts, rsc_dpb_t *dpb)
{
    ZEB_TRACE(rsc__sbs, "Server open of IPC handle %u chan %u refused, status %X", (unsigned)o->ipchdl,
              (unsigned)o->chan, (unsigned)sts);
    if (dpb != nullptr)
        (void)rsc_deallocate_dpb(dpb);
    rsc_return_declare_status(o->ipchdl, o->chan, p_fdb, sts, nullptr, rsc__server_kind);
}

// Flags of a further server against its partition's.
zeb_status_t rsc__CheckServerFlags(uint32_t ppb_flags, uint32_t new_flags)
{
    if ((ppb_flags & RSC_OPE_CREATE_PARTITION) == 0) {
        if ((ppb_flags & RSC_OPE_NO_CONCURRENT) && (new_flags & RSC_OPE_NO_CONCURRENT) == 0)
            return ZEB_STS_EXINOTCON;
        if (new_flags & RSC_OPE_NO_CONCURRENT)
            return ZEB_STS_CONNOTSET;
    }
    if ((ppb_flags ^ new_flags) & RSC_OPE_NO_STANDBY)
        return ZEB_STS_ALLSRVSTA;
    if ((ppb_flags ^ new_flags) & RSC_OPE_SHADOW)
        return ZEB_STS_ALLSRVSHA;
    return ZEB_STS_OK;
}

zeb_status_t rscsdcl__DeletePartition(const rsc__oreq_t *o, ncf_fdb_t *p_fdb, rsc_ppb_t *ppb, rsc_dpb_t *dpb)
{
    zeb_status_t sts = ZEB_STS_OK;
    if (ppb == nullptr)
        sts = ZEB_STS_NOSUCHPRTN;
    else if (ppb->ppb_pst != rsc_ps_no_servers)
        sts = ZEB_STS_PRTNACTIVE;
    if (!zeb_sts_ok(sts)) {
        (void)api_send_closed_msg(o->chan, rsc__server_kind, o->ipchdl, p_fdb, sts);
        (void)rsc_deallocate_dpb(dpb);
        return sts;
    }
    // The answer waits for the end of the rundown, which posts the parked
    // open as the partition-deleted event.
    rsc__QOpenEventPpb(rsc__sbs, rsc_evt_partition_deleted, ppb, o->msg, o->len);
    (void)rsc_deallocate_dpb(dpb);
    if (ppb->ppb_pst != rsc_ps_rundown)
        rsc__deallocate_ppb(ppb);
    return ZEB_STS_OK;
}

// A further server joins an existing partition.  The checks all run before
// the block is linked, so a refused open never touches the partition.
void rsc__join_partition(const rsc__oreq_t *o, ncf_fdb_t *p_fdb, rsc_fad_t *fad, rsc_ppb_t *ppb, rsc_dpb_t *dpb,
                         uint32_t flags)
{
    if (flags & RSC_OPE_XA_MANAGED) {
        if ((ppb->ppb_dclflg & RSC_OPE_XA_MANAGED) == 0 ||
            rsc__casecmp(ppb->ppb_rminame, o->rmname, RSC_RMNAME_SIZE) != 0) {
            rsc__s_refuse(o, p_fdb, ZEB_STS_INVRMNAME, dpb);
            return;
        }
    }
    constexpr uint32_t inherited = RSC_OPE_SHADOW | RSC_OPE_NO_STANDBY | RSC_OPE_NO_CONCURRENT;
    if (ppb->ppb_dclflg & RSC_OPE_CREATE_PARTITION) {
        flags = (flags & ~inherited) | (ppb->ppb_dclflg & inherited);
        dpb->dpb_dclflg = flags;
        if ((ppb->ppb_dclflg & RSC_OPE_NO_CONCURRENT) && rdm_first(ppb, rsc_dt_dpb) != nullptr) {
            rsc__s_refuse(o, p_fdb, ZEB_STS_CONNOTSET, dpb);
            return;
        }
    }
    zeb_status_t sts = rsc__CheckServerFlags(ppb->ppb_dclflg, flags);
    if (!zeb_sts_ok(sts)) {
        rsc__s_refuse(o, p_fdb, sts, dpb);
        return;
    }
    const uint32_t access = rsc_access_hash(o->access, (uint32_t)std::strlen(o->access));
    if (ppb->ppb_access != 0 && ppb->ppb_access != access) {
        rsc__s_refuse(o, p_fdb, ZEB_STS_NOACCESS, dpb);
        return;
    }
    if (ppb->ppb_access == 0)
        ppb->ppb_access = access;
    dpb->dpb_krid = ppb->ppb_krid;
    rsc_link_dpb_to_ppb(dpb, ppb);
    if (ppb->ppb_pst == rsc_ps_no_servers) {
        rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, &ppb->ppb_rvy_be);
        rscprtn_set_partition_warning(ppb, 1);
        rsc_set_ppb_from_tpsbs(ppb);
    }
    if ((flags & RSC_OPEN_TR_CALL_OUT) == 0)
        rsc__send_updmsk(fad, 2);
    rsc_dump_dpb("after adding concurrent", rsc__srv_hdr(fad));
    const uint32_t pst = ppb->ppb_pst;
    if (pst == rsc_ps_wt_tr_ok || pst == rsc_ps_wt_quorum || pst == rsc_ps_no_servers)
        return; // the opened message follows the routers' declare status
    dpb->dpb_flags |= rsc__dpb_dclsts_sent;
    rsc_return_declare_status(o->ipchdl, o->chan, p_fdb, ZEB_STS_OK, dpb, rsc__server_kind);
    rsc_add_server(p_fdb, ppb, dpb);
}

// The partition's counter record learns the bounds: the first four bytes
// of each bound, zero-filled when the key is shorter.
void rsc__set_prt_counter_bounds(rsc_ppb_t *ppb)
{
    rsc_prt_counter_t *cnt = rsc_get_prt_counter(ppb->ppb_krid);
    if (cnt == nullptr)
        return;
    const rsc_krd_t &k = ppb->ppb_krd;
    uint8_t lo[4] = {0, 0, 0, 0};
    uint8_t hi[4] = {0, 0, 0, 0};
    const uint32_t n = k.krd_keylen < 4 ? k.krd_keylen : 4;
    if (k.krd_low_bound_data != nullptr)
        std::memcpy(lo, k.krd_low_bound_data, n);
    if (k.krd_high_bound_data != nullptr)
        std::memcpy(hi, k.krd_high_bound_data, n);
    std::memcpy(&cnt->rsc_kr_lobound, lo, 4);
    std::memcpy(&cnt->rsc_kr_hibound, hi, 4);
    cnt->rsc_kr_segments = k.krd_nr_segs;
    cnt->fac_indx = ppb->ppb_fdbptr != nullptr ? ppb->ppb_fdbptr->fdb_id : 0;
    cnt->partition_id = ppb->ppb_krid;
}

void rsc__new_partition(const rsc__oreq_t *o, ncf_fdb_t *p_fdb, rsc_fad_t *fad, rsc_dpb_t *dpb, uint32_t flags)
{
    const bool create = (flags & RSC_OPE_CREATE_PARTITION) != 0;
    if ((flags & RSC_OPEN_TR_CALL_OUT) == 0 && (fad->fad_flags & rsc_fad_jnl_up) == 0) {
        // The journal could not be opened: no history will come.
        if (fad->fad_flags & rsc_fad_jnl_failed) {
            rsc__s_refuse(o, p_fdb, ZEB_STS_ERROPEJOU, dpb);
            return;
        }
        // Until the partition history is read a new partition could take a
        // krid or name that the journal still holds.
        rsc__QOpenEventFad(rsc__api_sbs, rsc__evt_srv_open, fad, o->msg, o->len);
        (void)rsc_deallocate_dpb(dpb);
        return;
    }
    rsc_ppb_t *ppb = nullptr;
    zeb_status_t sts = rsc_allocate_ppb(fad, o->msg, o->len, &ppb);
    if (!zeb_sts_ok(sts) || ppb == nullptr) {
        rsc__s_refuse(o, p_fdb, zeb_sts_ok(sts) ? ZEB_STS_ACPINSRES : sts, dpb);
        return;
    }
    // A create-partition open leaves no channel: its block never joins the
    // partition, so freeing it neither counts a server down nor ends the
    // partition it has just made.
    if (!create) {
        dpb->dpb_krid = ppb->ppb_krid;
        rsc_link_dpb_to_ppb(dpb, ppb);
    }
    ppb->ppb_curflg = flags;
    ppb->ppb_dclflg = flags;
    ppb->ppb_access = create ? 0 : rsc_access_hash(o->access, (uint32_t)std::strlen(o->access));
    rsc_dump_dpb("after adding new class", rsc__srv_hdr(fad));

    if ((flags & RSC_OPE_CALL_OUT) == 0) {
        rsc__update_ppb_state(ppb, rsc_ps_wt_quorum, &ppb->ppb_rvy_be);
        rscprtn_set_partition_warning(ppb, 1);
        rsc__set_prt_counter_bounds(ppb);
        rsc_prt_counter_t *cnt = rsc_get_prt_counter(ppb->ppb_krid);
        rsc__set_image_name(cnt, o->pid);
        char pid_text[16];
        (void)knl_format_pid(pid_text, sizeof pid_text, o->pid);
        char facnam[NCF_FAC_NAME_SIZE + 1];
        std::snprintf(facnam, sizeof facnam, "%s", rsc_fac_name(p_fdb));
        ERR_LOG(ZEB_STS_PRTCREATED, pid_text, (int)ppb->ppb_krid, facnam,
                ppb->ppb_name[0] != '\0' ? ppb->ppb_name : "<no partition name>",
                cnt != nullptr ? cnt->image_name : "");

        ncf_ndb_t **routers = nullptr;
        uint32_t n = 0;
        sts = ncf_get_address_list_ex(rsc__sbs, p_fdb, NCF_KIND_CONFIGURED, NCF_SEL_BE_ROUTERS, 0, &routers, &n);
        if (!zeb_sts_ok(sts) && n != 0)
            KNL_DIED_DOING("galsts", sts);
        for (uint32_t i = 0; i < n; i++)
            (void)rsc__create_tpsb(ppb, routers[i]);
        ncf_free_address_list(rsc__sbs, routers);

        if (create) {
            rsc__update_ppb_state(ppb, rsc_ps_no_servers, &ppb->ppb_rvy_be);
            rscprtn_set_partition_warning(ppb, 1);
            dpb->dpb_flags |= rsc__dpb_dclsts_sent;
            (void)api_send_closed_msg(o->chan, rsc__server_kind, o->ipchdl, p_fdb, ZEB_STS_PRTCREATE);
            (void)rsc_deallocate_dpb(dpb);
            return;
        }
        rsc_set_ppb_from_tpsbs(ppb);
        return;
    }

    // A call-out partition serves no key range: it is open at once.
    if (flags & RSC_OPEN_BE_CALL_OUT)
        rsc__send_updmsk(fad, 2);
    dpb->dpb_flags |= rsc__dpb_dclsts_sent;
    rsc_return_declare_status(o->ipchdl, o->chan, p_fdb, ZEB_STS_OK, dpb, rsc__server_kind);
    rsc_add_server(p_fdb, ppb, dpb);
    ncf_adr_t own{};
    (void)ncf_get_node_id(ncf_get_own_ndb(), &own);
    ppb->ppb_rvy_be = own;
    rsc__update_ppb_state(ppb, rsc_ps_lcl_rec, &own);
}

} // namespace

void rsc_s_declare(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)evtcod;
    rsc__oreq_t o;
    if (!rsc__take_oreq("rsc_s_declare", sbs, data, len, rsc__server_kind, &o))
        return;
    zeb_status_t sts = ZEB_STS_OK;
    uint32_t flags = o.flags;
    const bool create = (flags & RSC_OPE_CREATE_PARTITION) != 0;
    const bool del = (flags & RSC_OPE_DELETE_PARTITION) != 0;

    ncf_fdb_t *p_fdb = nullptr;
    sts = ncf_get_fac_id(o.facnam, &p_fdb);
    rsc_fad_t *fad = zeb_sts_ok(sts) ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr) {
        if (zeb_sts_ok(sts) || sts == ZEB_STS_NOSUCHFAC)
            sts = create ? ZEB_STS_NOSUCHFACILITY : ZEB_STS_NOSUCHFAC;
        rsc__s_refuse(&o, nullptr, sts, nullptr);
        return;
    }
    const uint32_t attr = p_fdb->fdb_attr;
    if (((flags & RSC_OPEN_TR_CALL_OUT) && (attr & ncf_fdb_at_tr_call_out) == 0) ||
        ((flags & RSC_OPEN_BE_CALL_OUT) && (attr & ncf_fdb_at_be_call_out) == 0)) {
        rsc__s_refuse(&o, p_fdb, ZEB_STS_NOCALLOUT, nullptr);
        return;
    }
    if ((flags & RSC_OPEN_TR_CALL_OUT) == 0 && (attr & ncf_fdb_at_is_be) == 0) {
        rsc__s_refuse(&o, p_fdb, ZEB_STS_NODNOTBAC, nullptr);
        return;
    }
    rsc_dump_dpb("before server declare", rsc__srv_hdr(fad));
    sts = rsc__check_keysegs(&o);
    if (!zeb_sts_ok(sts)) {
        rsc__s_refuse(&o, p_fdb, sts, nullptr);
        return;
    }

    // A library that sends a transaction-manager-bound declaration anyway
    // (an old or altered one) is refused here too: there is no
    // distributed-transaction layer to bind it to, and the other manager
    // does not exist on this platform.
    if (flags & (RSC_OPE_XA_MANAGED | RSC_OPE_KOLVANE_MANAGED)) {
        rsc__s_refuse(&o, p_fdb, ZEB_STS_FUNCNOTSUP, nullptr);
        return;
    }

    // Distributed-transaction binding of the facility.
    if (flags & RSC_OPE_XA_MANAGED) {
        p_fdb->dtx_ope_flags |= RSC_OPE_XA_MANAGED;
    } else if (flags & RSC_OPE_KOLVANE_MANAGED) {
        if (p_fdb->dtx_ope_flags & RSC_OPE_KOLVANE_MANAGED) {
            // Every managed server of a facility shares one log; an
            // application naming another is refused, not believed.
            if (std::memcmp(p_fdb->dtx_log_id, o.log_id, sizeof p_fdb->dtx_log_id) != 0) {
                ZEB_TRACE(rsc__sbs, "Server open of IPC handle %u names another transaction log id than facility %s",
                          (unsigned)o.ipchdl, rsc_fac_name(p_fdb));
                rsc__s_refuse(&o, p_fdb, ZEB_STS_DTXERROR, nullptr);
                return;
            }
        } else {
            sts = crmbe_declare_srv_dtx_info(p_fdb, flags, o.log_id);
            if (!zeb_sts_ok(sts)) {
                rsc__s_refuse(&o, p_fdb, sts, nullptr);
                return;
            }
            std::memcpy(p_fdb->dtx_log_id, o.log_id, sizeof p_fdb->dtx_log_id);
            p_fdb->dtx_ope_flags |= RSC_OPE_KOLVANE_MANAGED;
        }
    }

    rsc_ppb_t *by_key = rsc__FindPpbByKey(fad, o.msg, o.len);
    rsc_ppb_t *by_name = rsc__FindPpbByName(fad, o.prtnam);
    rsc_ppb_t *running_down = nullptr;
    if (by_key != nullptr && by_key->ppb_pst == rsc_ps_rundown)
        running_down = by_key;
    else if (by_name != nullptr && by_name->ppb_pst == rsc_ps_rundown)
        running_down = by_name;
    if (running_down != nullptr) {
        rsc__QOpenEventPpb(rsc__api_sbs, rsc__evt_srv_open, running_down, o.msg, o.len);
        return;
    }

    rsc_dpb_t *dpb = rsc_allocate_dpb_ex(fad, o.msg, o.len, create ? 0 : 1);
    if (dpb == nullptr) {
        rsc__s_refuse(&o, nullptr, ZEB_STS_ACPINSRES, nullptr);
        return;
    }

    rsc_ppb_t *ppb = nullptr;
    const bool named_prt = o.prtnam[0] != '\0';
    if (create) {
        if (by_key != nullptr) {
            rsc__s_refuse(&o, p_fdb, by_key == by_name ? ZEB_STS_PRTALREXI : ZEB_STS_KRINUSE, dpb);
            return;
        }
        if (by_name != nullptr) {
            rsc__s_refuse(&o, p_fdb, ZEB_STS_PRTNAMINUSE, dpb);
            return;
        }
    } else if (named_prt) {
        if (o.nsegs != 0 && by_key != by_name) {
            rsc__s_refuse(&o, p_fdb, ZEB_STS_PRTDEFNCONFLICT, dpb);
            return;
        }
        if (o.nsegs == 0 && by_name == nullptr) {
            rsc__s_refuse(&o, p_fdb, ZEB_STS_PRTNAMNOTFND, dpb);
            return;
        }
        ppb = by_key != nullptr ? by_key : by_name;
    } else {
        if (o.nsegs == 0 && (flags & RSC_OPE_CALL_OUT) == 0) {
            rsc__s_refuse(&o, p_fdb, ZEB_STS_INVNUMSEG, dpb);
            return;
        }
        ppb = by_key;
    }

    if (del) {
        (void)rscsdcl__DeletePartition(&o, p_fdb, ppb, dpb);
        return;
    }
    if (ppb != nullptr)
        rsc__join_partition(&o, p_fdb, fad, ppb, dpb, flags);
    else
        rsc__new_partition(&o, p_fdb, fad, dpb, flags);
}

void rsc__hdl_partition_deleted(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)sbs;
    (void)evtcod;
    rsc__oreq_t o;
    bool named = false;
    zeb_status_t sts = rsc__parse_oreq(data, len, &o, &named);
    if (!named) {
        rsc__drop("rsc__hdl_partition_deleted", "too short to name its channel", len);
        return;
    }
    if (zeb_sts_ok(sts)) {
        ncf_fdb_t *p_fdb = nullptr;
        sts = ncf_get_fac_id(o.facnam, &p_fdb);
        if (zeb_sts_ok(sts))
            sts = ZEB_STS_PRTNDELETED;
    }
    (void)api_send_closed_msg(o.chan, rsc__server_kind, o.ipchdl, nullptr, sts);
}

/* ---- close and link loss ---- */

namespace {

bool rsc__chan_matches(const rsc_dpb_t *dpb, uint32_t ipchdl, uint32_t chan)
{
    // The channel word carries the slot's sequence number in its top half;
    // a close names the channel by its number.
    return dpb->dpb_mhqid == ipchdl && (chan == 0 || (dpb->dpb_chan & 0xFFFFu) == (chan & 0xFFFFu));
}

// Frees the matching blocks under one header; true when any was freed.
bool rsc__undeclare_list(rsc_fad_t *fad, void *hdr, bool server, uint32_t ipchdl, uint32_t chan)
{
    if (hdr == nullptr)
        return false;
    ncf_fdb_t *p_fdb = fad->fad_facid;
    bool freed = false;
    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(hdr, rsc_dt_dpb, &ctx))) {
        if (!rsc__chan_matches(dpb, ipchdl, chan))
            continue;
        rsc_prc_cntr_t *cnt = rsc__prc_counters(dpb);
        if (!server) {
            if (dpb->dpb_req_sts == rsc_rs_declared) {
                if (cnt != nullptr)
                    cnt->rsc_requester_undecl++;
                if (p_fdb->fdb_cn_rsc_requester_chans != 0)
                    p_fdb->fdb_cn_rsc_requester_chans--;
            }
        } else if ((dpb->dpb_flags & rsc__dpb_dclsts_sent) && cnt != nullptr) {
            const uint32_t kind = RSC_KRID_KIND(dpb->dpb_krid);
            if (kind == RSC_KRID_KIND_TR_CALL_OUT)
                cnt->rsc_tr_call_out_undecl++;
            else if (kind == RSC_KRID_KIND_BE_CALL_OUT)
                cnt->rsc_be_call_out_undecl++;
            else
                cnt->rsc_kr_server_undecl++;
        }
        (void)rsc_deallocate_dpb(dpb);
        freed = true;
        if (!server)
            rsc__send_updmsk(fad, 1);
        else if (p_fdb->fdb_attr & ncf_fdb_at_is_be)
            rsc__send_updmsk(fad, 2);
        if (chan != 0)
            break;
    }
    return freed;
}

void rsc__undeclare(uint32_t ipchdl, uint32_t chan, uint32_t facid)
{
    uint32_t ctx = 0;
    while (auto *fad = static_cast<rsc_fad_t *>(rdm_find(rsc_g_roots.fad_hdr, rsc_dt_fad, &ctx))) {
        ncf_fdb_t *p_fdb = fad->fad_facid;
        if (p_fdb == nullptr || (facid != 0 && p_fdb->fdb_id != facid))
            continue;
        bool freed = false;
        if (p_fdb->fdb_attr & ncf_fdb_at_is_fe) {
            void *hdr = rsc__req_hdr(fad);
            rsc_dump_dpb("before requester undeclare", hdr);
            freed |= rsc__undeclare_list(fad, hdr, false, ipchdl, chan);
            rsc_dump_dpb("after requester undeclare", hdr);
        }
        if (p_fdb->fdb_attr & (ncf_fdb_at_is_zeb | ncf_fdb_at_is_be)) {
            void *hdr = rsc__srv_hdr(fad);
            rsc_dump_dpb("before server undeclare", hdr);
            freed |= rsc__undeclare_list(fad, hdr, true, ipchdl, chan);
            rsc_dump_dpb("after server undeclare", hdr);
        }
        if (facid != 0 && freed)
            break;
    }
}

// An open of the process parked under parent (a facility or a partition).
bool rsc__has_parked_open(void *parent, uint32_t ipchdl)
{
    uint32_t ctx = 0;
    while (auto *aq = static_cast<rsc_ppb_actnq_t *>(rdm_find(parent, rsc_dt_ppb_actnq, &ctx)))
        if (aq->aq_sbs == rsc__api_sbs && aq->aq_msglen >= rsc__oreq_min_named &&
            rsc__word(static_cast<const uint8_t *>(aq->aq_msgptr), RSC_OREQ_IPCHDL) == ipchdl)
            return true;
    return false;
}

// Parked server opens of a process whose link is gone would declare a
// channel nobody can use when they run again: they go with the process.
void rsc__drop_parked_opens(void *parent, uint32_t ipchdl)
{
    uint32_t ctx = 0;
    while (auto *aq = static_cast<rsc_ppb_actnq_t *>(rdm_find(parent, rsc_dt_ppb_actnq, &ctx))) {
        if (aq->aq_sbs != rsc__api_sbs || aq->aq_msglen < rsc__oreq_min_named)
            continue;
        if (rsc__word(static_cast<const uint8_t *>(aq->aq_msgptr), RSC_OREQ_IPCHDL) == ipchdl)
            RDM_DELETE(rsc__sbs, aq);
    }
}

} // namespace

void rsc_undeclare(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)sbs;
    if (data == nullptr || len < RSC_CREQ_LEN) {
        rsc__drop("rsc_undeclare", "shorter than a close request", len);
        return;
    }
    // The application interface's check of every request: the layout, and
    // a facility id that is the declared channel's.  It counts a refusal.
    api_req_view_t view;
    if (!zeb_sts_ok(api_check_app_request(evtcod, data, len, &view))) {
        rsc__drop("rsc_undeclare", "refused by the request check", len);
        return;
    }
    const uint8_t *m = static_cast<const uint8_t *>(data);
    // The handle is the one the local message layer verified for the
    // sender, so a close can only name the sender's own channels.
    rsc__undeclare(rsc__word(m, RSC_CREQ_IPCHDL), rsc__word(m, RSC_CREQ_CHAN), rsc__word(m, RSC_CREQ_FACID));
}

int rsc_process_holds_channel(uint32_t ipchdl)
{
    if (ipchdl == 0 || rsc_g_roots.dpb_hdr == nullptr)
        return 0;
    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(rsc_g_roots.dpb_hdr, rsc_dt_dpb, &ctx)))
        if (dpb->dpb_mhqid == ipchdl)
            return 1;
    // An open that waits (for the partition history, or a rundown) is
    // one the application counts on as much.
    rsc_fad_t *fad = nullptr;
    ctx = 0;
    while (rsc_g_roots.fad_hdr != nullptr &&
           (fad = static_cast<rsc_fad_t *>(rdm_find(rsc_g_roots.fad_hdr, rsc_dt_fad, &ctx))) != nullptr) {
        if (rsc__has_parked_open(fad, ipchdl))
            return 1;
        uint32_t pctx = 0;
        while (rsc_ppb_t *ppb = rsc_next_ppb(fad, &pctx))
            if (rsc__has_parked_open(ppb, ipchdl))
                return 1;
    }
    return 0;
}

void rsc_hdl_ipc_lost(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)sbs;
    (void)evtcod;
    if (data == nullptr || len < sizeof(int32_t)) {
        rsc__drop("rsc_hdl_ipc_lost", "no IPC handle", len);
        return;
    }
    const uint32_t ipchdl = rsc__word(static_cast<const uint8_t *>(data), 0);
    ZEB_TRACE(rsc__sbs, "IPC link of handle %u lost: closing its channels", (unsigned)ipchdl);
    // Its parked opens go first: closing its channels can end a rundown,
    // which would post them again.
    uint32_t ctx = 0;
    while (auto *fad = static_cast<rsc_fad_t *>(rdm_find(rsc_g_roots.fad_hdr, rsc_dt_fad, &ctx))) {
        rsc__drop_parked_opens(fad, ipchdl);
        uint32_t pctx = 0;
        while (rsc_ppb_t *ppb = rsc_next_ppb(fad, &pctx))
            rsc__drop_parked_opens(ppb, ipchdl);
    }
    rsc__undeclare(ipchdl, 0, 0);

    ctx = 0;
    while (auto *pidb = static_cast<rsc_prc_cntr_pidb_t *>(
               rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb, &ctx))) {
        if (pidb->ipchdl == ipchdl) {
            rsc_deallocate_process_counters(pidb);
            break;
        }
    }
}
