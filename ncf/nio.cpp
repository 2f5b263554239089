/* Link I/O: write buffers, batching, timers, reading, sequence checks,
   checksum state and counters.  The bytes themselves are framed and
   unframed by nio_frame.cpp.

   Lifetimes.  A write buffer is created under the root of its type and
   linked to its node block, so that deleting the node block can never
   free a buffer the kernel is still writing: it only breaks the link, and
   the write completion, finding no node block linked any more, frees the
   buffer.  Timers whose data is a buffer pointer are cancelled whenever
   the buffer is freed (a cancel also removes an expired timer whose event
   is still queued), so their pointer is live when they fire.  Timers and
   completions whose data is a node block pointer are checked with
   ncf_valid_ndb first: the node network deletes node blocks by a
   countdown over several passes, during which they are no longer valid
   but not yet freed. */
#include "ncf/nio_int.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"

#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cstring>
#include <iterator>

namespace {

/* Settings, read at ACP start-up. */
int nio__compress_all;
uint32_t nio__threshold = NIO_THRESHOLD_DEFAULT;
uint32_t nio__write_tmo = NIO_WRITE_TIMEOUT_DEFAULT;

/* The scratch areas; one event-loop thread uses them, one message at a time. */
uint8_t nio__zarea_send[NIO_ZAREA];
uint8_t nio__zarea_recv[NIO_ZAREA];

/* Automatic checksum changes written to the operator log: they are caused
   from outside, so after the first few only every NIO__AUTO_LOG_EVERY-th
   is written, with the count. */
constexpr uint32_t NIO__AUTO_LOG_FIRST = 16;
constexpr uint32_t NIO__AUTO_LOG_EVERY = 1000;
uint32_t nio__auto_changes;
/* Faults in messages received from peers (lengths, checksums, inflation,
   sequence) go to the operator log the same way: a peer that links again
   and again with bad messages must not flood the log.  Counted per process. */
uint32_t nio__peer_faults;

/* An own-node message travels as a read completion whose data is the
   write buffer itself; this ev_type marks it (the kernel uses 0 and 1). */
constexpr int32_t NIO__EV_TYPE_OWN = 0x6E696F; /* "nio" */

/* Links whose checksum the operator switched on (by ndb_sequence): the
   peer cannot switch it off for them. */
uint32_t *nio__op_chksum;
uint32_t nio__op_chksum_n, nio__op_chksum_cap;

/* Per-subsystem counters: which fields count a subsystem's packets. */
struct nio__sbs_row_t {
    int32_t sbs;
    uint32_t ncf_ndb_t::*send_n, ncf_ndb_t::*send_kb, ncf_ndb_t::*send_b;
    uint32_t ncf_ndb_t::*done_n, ncf_ndb_t::*done_kb, ncf_ndb_t::*done_b;
    uint32_t nio_nwb_t::*nwb_pckts, nio_nwb_t::*nwb_bytes;
};
#define NIO__SBS_ROW(S, name)                                                                                  \
    {S,                                                                                                        \
     &ncf_ndb_t::ndb_cn_nio_send_##name,                                                                       \
     &ncf_ndb_t::ndb_cn_nio_send_##name##_kbytes,                                                              \
     &ncf_ndb_t::ndb_cn_nio_send_##name##_bytes,                                                               \
     &ncf_ndb_t::ndb_cn_nio_done_##name,                                                                       \
     &ncf_ndb_t::ndb_cn_nio_done_##name##_kbytes,                                                              \
     &ncf_ndb_t::ndb_cn_nio_done_##name##_bytes,                                                               \
     &nio_nwb_t::nwb_##name##_pckts,                                                                           \
     &nio_nwb_t::nwb_##name##_bytes}
constexpr nio__sbs_row_t nio__sbs_rows[] = {
    NIO__SBS_ROW(env_sbs_ncf, ncf), NIO__SBS_ROW(env_sbs_rsc, rsc), NIO__SBS_ROW(env_sbs_crm, crm),
    NIO__SBS_ROW(env_sbs_fct, fct), NIO__SBS_ROW(env_sbs_quo, quo), NIO__SBS_ROW(env_sbs_jam, jam),
    NIO__SBS_ROW(env_sbs_brm, brm),
};
#undef NIO__SBS_ROW
/* The subsystem number that asks not to be counted per subsystem. */
constexpr int32_t NIO__SBS_UNCOUNTED = 32;

/* Links whose packets queued in this pass go out at its end, as one link
   message each (nio__pass_end).  ndb_xtid holds NIO__XTID_PASS_END while a
   link is on the list; it is no timer id (no timer is set for it).  The
   list may keep the pointer of a node block that was deleted meanwhile:
   the end of the pass checks each with ncf_valid_ndb before use. */
constexpr uint32_t NIO__XTID_PASS_END = 0xFFFFFFFFu;
ncf_ndb_t **nio__pend;
uint32_t nio__pend_n, nio__pend_cap;

/* Freed write buffers kept for the next message: a link sends one message
   after the other, and each would otherwise cost the allocation and the
   clearing of some 65 KB.  A kept buffer stays a record of its type, under
   the type's root and linked to no node block; it is never on the wire as
   it is: whoever takes it writes every byte that is sent (header, fill,
   prefixes, packets). */
constexpr uint32_t NIO__SPARE_MAX = 2;
nio_nwb_t *nio__spare[NIO__SPARE_MAX];
uint32_t nio__spare_n;

} // namespace

#ifdef ZEB_FAULT_INJECTION
static nio_test_ops_t nio__test_ops;
void nio_test_set_ops(const nio_test_ops_t *ops)
{
    if (ops)
        nio__test_ops = *ops;
    else
        memset(&nio__test_ops, 0, sizeof nio__test_ops);
}
#define NIO__CALL(member, fn, ...) (nio__test_ops.member ? nio__test_ops.member(__VA_ARGS__) : fn(__VA_ARGS__))
#else
#define NIO__CALL(member, fn, ...) fn(__VA_ARGS__)
#endif
#define NIO__VALID(p) NIO__CALL(valid_ndb, ncf_valid_ndb, (p))
#define NIO__REMOVE(p, s) NIO__CALL(remove_link, ncf_remove_link, (p), (s))
#define NIO__ISOLATE(p) NIO__CALL(isolate_link, ncf_isolate_link, (p))
#define NIO__DISPATCH(p, a, n) NIO__CALL(dispatch, qrm_dispatch_nio_read_pkt, (p), (a), (n))

static const nio__sbs_row_t *nio__sbs_row(int32_t sbs)
{
    for (const nio__sbs_row_t &r : nio__sbs_rows)
        if (r.sbs == sbs)
            return &r;
    return nullptr;
}

/* A kilobyte count and its remainder below 1024. */
static void nio__kb_add(uint32_t *kb, uint32_t *b, uint32_t add)
{
    uint64_t sum = (uint64_t)*b + add;
    *kb += (uint32_t)(sum / 1024u);
    *b = (uint32_t)(sum % 1024u);
}

static int nio__is_v3(const ncf_ndb_t *p_ndb)
{
    return p_ndb->ndb_vers > NIO_V2_LAST_VERSION;
}

static int nio__is_self(const ncf_ndb_t *p_ndb)
{
    return p_ndb->ndb_adjacency == ncf_adj_self;
}

/* How the link frames in one direction (0 outgoing, 1 incoming).  Our
   nodes are little-endian, so a peer marked bendian has the other byte
   order for the version-2 packet prefixes. */
static void nio__fmt(const ncf_ndb_t *p_ndb, uint32_t direction, nio_fmt_t *fmt)
{
    fmt->v3 = nio__is_v3(p_ndb) ? 1 : 0;
    fmt->self = nio__is_self(p_ndb) ? 1 : 0;
    fmt->swap_pfx = (p_ndb->ndb_attr & ncf_ndb_at_bendian) ? 1 : 0;
    fmt->swap_hdr = 0;
    if (!fmt->self) {
        ddc_marshal_operation_t op;
        memset(&op, 0, sizeof op);
        if (ncf_get_arch_conversion(p_ndb, direction, &op) && (op.mo_flags & DDC_MOP_SWAP))
            fmt->swap_hdr = 1;
    }
}

static uint32_t nio__now(void)
{
    tim_timblk_t t;
    return (uint32_t)tim_get_current_time(&t);
}

static const char *nio__name(const ncf_ndb_t *p_ndb)
{
    return p_ndb->ndb_name ? p_ndb->ndb_name : "?";
}

/* ---- checksum state ------------------------------------------------------ */

static int nio__op_chksum_find(uint32_t seq)
{
    for (uint32_t i = 0; i < nio__op_chksum_n; i++)
        if (nio__op_chksum[i] == seq)
            return (int)i;
    return -1;
}

static void nio__op_chksum_set(uint32_t seq, int on)
{
    int i = nio__op_chksum_find(seq);
    if (!on) {
        if (i >= 0)
            nio__op_chksum[i] = nio__op_chksum[--nio__op_chksum_n];
        return;
    }
    if (i >= 0)
        return;
    if (nio__op_chksum_n == nio__op_chksum_cap) {
        uint32_t cap = nio__op_chksum_cap ? nio__op_chksum_cap * 2 : 16;
        uint32_t *n = static_cast<uint32_t *>(RDM_MALLOC(env_sbs_nio, cap * sizeof(uint32_t)));
        if (!n)
            return;
        if (nio__op_chksum_n)
            memcpy(n, nio__op_chksum, nio__op_chksum_n * sizeof(uint32_t));
        if (nio__op_chksum)
            RDM_FREE(env_sbs_nio, nio__op_chksum);
        nio__op_chksum = n;
        nio__op_chksum_cap = cap;
    }
    nio__op_chksum[nio__op_chksum_n++] = seq;
}

/* The node-wide default of the link's protocol. */
static int nio__link_checksum_default(const ncf_ndb_t *p_ndb)
{
    const env_node_counters_t *c = env_get_node_counters();
    if (p_ndb->ndb_link_protocol == ncf_tcp)
        return c->nio_checksum_tcp_state != 0;
    if (p_ndb->ndb_link_protocol == ncf_gza)
        return c->nio_checksum_gza_state != 0;
    return 0;
}

static void nio__log_auto_change(ncf_ndb_t *p_ndb, int on)
{
    uint32_t n = ++nio__auto_changes;
    if (n <= NIO__AUTO_LOG_FIRST || n % NIO__AUTO_LOG_EVERY == 0) {
        char text[200];
        snprintf(text, sizeof text, "Checksum of link %.64s switched %s to follow the peer (change %u)",
                 nio__name(p_ndb), on ? "on" : "off", n);
        ERR_LOG(ZEB_STS_ZEBLOGENT, text);
    }
}

static void nio__auto_checksum_state(ncf_ndb_t *p_ndb, int enable)
{
    uint32_t was = p_ndb->ndb_status & ncf_ndb_st_chksum;
    if (enable) {
        if (p_ndb->ndb_status & ncf_ndb_st_chksum_disable_ack_pend) {
            ZEB_TRACE(env_sbs_nio,
                      "Awaiting checksum disabled message from '%s', automatic checksum enable surpressed",
                      nio__name(p_ndb));
            return;
        }
        p_ndb->ndb_status |= ncf_ndb_st_chksum;
        if (!was) {
            ZEB_TRACE(env_sbs_nio, "Enable checksum for link '%s'", nio__name(p_ndb));
            nio__log_auto_change(p_ndb, 1);
        }
        return;
    }
    if (p_ndb->ndb_status & ncf_ndb_st_chksum_enable_ack_pend) {
        ZEB_TRACE(env_sbs_nio,
                  "Awaiting checksum enabled message from '%s', automatic checksum disable surpressed",
                  nio__name(p_ndb));
        return;
    }
    /* A checksum that the operator switched on, or that the node-wide
       switch asks for, stays on: one plain message of the peer cannot
       take it away. */
    if (nio__op_chksum_find(p_ndb->ndb_sequence) >= 0 || nio__link_checksum_default(p_ndb)) {
        p_ndb->ndb_status |= ncf_ndb_st_chksum;
        return;
    }
    p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_chksum;
    if (was) {
        ZEB_TRACE(env_sbs_nio, "Disable checksum for link '%s'", nio__name(p_ndb));
        nio__log_auto_change(p_ndb, 0);
    }
}

void nio_set_link_checksum(ncf_ndb_t *p_ndb, int on)
{
    if (on) {
        p_ndb->ndb_status |= ncf_ndb_st_chksum | ncf_ndb_st_chksum_enable_ack_pend;
        p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_chksum_disable_ack_pend;
    } else {
        p_ndb->ndb_status &= ~(uint32_t)(ncf_ndb_st_chksum | ncf_ndb_st_chksum_enable_ack_pend);
        p_ndb->ndb_status |= ncf_ndb_st_chksum_disable_ack_pend;
    }
    nio__op_chksum_set(p_ndb->ndb_sequence, on);
}

/* ---- write buffers ------------------------------------------------------ */

/* The node block a buffer is linked to, or NULL once it has lost it. */
static ncf_ndb_t *nio__nwb_ndb(nio_nwb_t *nwb)
{
    uint32_t ctx = 0;
    return static_cast<ncf_ndb_t *>(rdm_find(nwb, ncf_dt_ndb, &ctx));
}

static nio_nwb_t *nio__oldest_nwb(ncf_ndb_t *p_ndb)
{
    uint32_t ctx = 0;
    return static_cast<nio_nwb_t *>(rdm_find(p_ndb, nio_dt_nwb, &ctx));
}

static int nio__is_spare(const nio_nwb_t *nwb)
{
    for (uint32_t i = 0; i < nio__spare_n; i++)
        if (nio__spare[i] == nwb)
            return 1;
    return 0;
}

static nio_nwb_t *nio__get_nwb(ncf_ndb_t *p_ndb)
{
    /* A kept buffer is not cleared: every field below is set, and the
       framing writes every byte of the message it sends. */
    nio_nwb_t *nwb = nio__spare_n ? nio__spare[--nio__spare_n]
                                  : static_cast<nio_nwb_t *>(RDM_CREATE(env_sbs_nio, nullptr, nio_dt_nwb));
    rdm_link(p_ndb, nwb);
    nwb->nwb_sent_len = 0;
    nwb->nwb_sent_pckts = 0;
    nwb->nwb_wait_to_id = 0;
    if (p_ndb->ndb_latency != 0)
        tim_set_timer(env_sbs_nio, nio_ev_pckthold, &nwb, sizeof nwb, p_ndb->ndb_latency, &nwb->nwb_wait_to_id);
    nwb->nwb_write_to_id = 0;
    for (const nio__sbs_row_t &r : nio__sbs_rows)
        nwb->*r.nwb_pckts = nwb->*r.nwb_bytes = 0;
    env_get_node_counters()->nio_bytes_alloc += (uint32_t)sizeof(nio_nwb_t);
    p_ndb->ndb_cn_nio_xbufs++;
    if (p_ndb->ndb_cn_nio_xbufs > p_ndb->ndb_cn_nio_max_wait_xbufs)
        p_ndb->ndb_cn_nio_max_wait_xbufs = p_ndb->ndb_cn_nio_xbufs;
    p_ndb->ndb_status |= ncf_ndb_st_wbufalc;
    p_ndb->ndb_xbuf = nwb;
    nwb->nwb_v3 = (uint8_t)nio__is_v3(p_ndb);
    nio_frm_init(reinterpret_cast<uint8_t *>(nwb), nwb->nwb_v3);
    return nwb;
}

static void nio__cancel_nwb_timers(nio_nwb_t *nwb)
{
    if (nwb->nwb_write_to_id) {
        tim_cancel_timer_id(nwb->nwb_write_to_id);
        nwb->nwb_write_to_id = 0;
    }
    if (nwb->nwb_wait_to_id) {
        tim_cancel_timer_id(nwb->nwb_wait_to_id);
        nwb->nwb_wait_to_id = 0;
    }
}

/* Frees a buffer; with its node block, folds it into the done counters. */
static void nio__free_nwb(ncf_ndb_t *p_ndb, nio_nwb_t *nwb)
{
    const uint8_t *msg = reinterpret_cast<const uint8_t *>(nwb);
    uint32_t cnt = nwb->nwb_sent_pckts ? nwb->nwb_sent_pckts : nio_frm_count(msg, nwb->nwb_v3);
    uint32_t len = nwb->nwb_sent_len ? nwb->nwb_sent_len : nio_frm_len(msg, nwb->nwb_v3);
    ZEB_TRACE(env_sbs_nio, "Packet count %u, bytes %u, efficiency %lu%%", cnt, len,
              (unsigned long)len * 100ul / NIO_NWB_MSG);
    nio__cancel_nwb_timers(nwb);
    if (p_ndb) {
        if (p_ndb->ndb_xbuf == nwb) {
            p_ndb->ndb_xbuf = nullptr;
            p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_wbufalc;
        }
        if (p_ndb->ndb_cn_nio_xbufs)
            p_ndb->ndb_cn_nio_xbufs--;
        p_ndb->ndb_cn_nio_msgs_done++;
        p_ndb->ndb_cn_nio_pckts_done += cnt;
        nio__kb_add(&p_ndb->ndb_cn_nio_done_kbytes, &p_ndb->ndb_cn_nio_done_bytes, len);
        for (const nio__sbs_row_t &r : nio__sbs_rows) {
            p_ndb->*r.done_n += nwb->*r.nwb_pckts;
            nio__kb_add(&(p_ndb->*r.done_kb), &(p_ndb->*r.done_b), nwb->*r.nwb_bytes);
        }
    }
    env_node_counters_t *c = env_get_node_counters();
    c->nio_bytes_alloc = c->nio_bytes_alloc >= sizeof(nio_nwb_t) ? c->nio_bytes_alloc - (uint32_t)sizeof(nio_nwb_t) : 0;
    if (nio__spare_n < NIO__SPARE_MAX) {
        /* Kept: linked to no node block any more.  Freed without its node
           block, it may still be linked to one that is being deleted. */
        ncf_ndb_t *owner = p_ndb ? p_ndb : nio__nwb_ndb(nwb);
        if (owner) {
            rdm_unlink(owner, nwb);
            if (owner->ndb_xbuf == nwb) {
                owner->ndb_xbuf = nullptr;
                owner->ndb_status &= ~(uint32_t)ncf_ndb_st_wbufalc;
            }
        }
        nwb->nwb_sent_len = 0;
        nwb->nwb_sent_pckts = 0;
        nio__spare[nio__spare_n++] = nwb;
        return;
    }
    RDM_DELETE(env_sbs_nio, nwb);
}

/* Buffers whose node block went without nio_delete_nwb (the node network
   keeps them while a write is outstanding) are found under the root of
   their type: every one that is neither linked nor handed on is freed. */
static void nio__sweep_orphans(void)
{
    uint32_t ctx = 0;
    nio_nwb_t *nwb;
    while ((nwb = static_cast<nio_nwb_t *>(rdm_find(nullptr, nio_dt_nwb, &ctx))) != nullptr)
        if (nwb->nwb_sent_len == 0 && !nio__is_spare(nwb) && !nio__nwb_ndb(nwb))
            nio__free_nwb(nullptr, nwb);
}

static void nio__not_current(ncf_ndb_t *p_ndb, nio_nwb_t *nwb)
{
    if (p_ndb->ndb_xbuf == nwb) {
        p_ndb->ndb_xbuf = nullptr;
        p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_wbufalc;
    }
}

/* ---- zlib failures ------------------------------------------------------ */

static zeb_status_t nio_report_zlib_err(int code, const char *file, uint32_t line, const char *func)
{
    switch (code) {
    case 0:
        return ZEB_STS_OK;
    case -5:
        return ZEB_STS_Z_BUF;
    case -4:
        return ZEB_STS_Z_MEM;
    case -3:
        return ZEB_STS_Z_DATA;
    case -2:
        return ZEB_STS_Z_STREAM;
    default:
        break;
    }
    int32_t e = knl_get_errno();
    char text[512];
    snprintf(text, sizeof text, "zlib error in pckt compression %d, %.128s, %s:%u %s", code, knl_net_errno_text(),
             file, line, func);
    ERR_LOG(ZEB_STS_FATAL(KNL_STS_SYSTEM), text);
    knl_set_errno(e);
    return ZEB_STS_Z_OTHER;
}

/* 1 when this fault of a peer's message is to be logged: the first few,
   then every NIO__AUTO_LOG_EVERY-th with a line that gives the count. */
static int nio__log_peer_fault(void)
{
    uint32_t n = ++nio__peer_faults;
    if (n <= NIO__AUTO_LOG_FIRST)
        return 1;
    if (n % NIO__AUTO_LOG_EVERY != 0)
        return 0;
    char text[120];
    snprintf(text, sizeof text, "%u faulty messages received from peers so far; the next is logged", n);
    ERR_LOG(ZEB_STS_ZEBLOGENT, text);
    return 1;
}

static void nio__log_zlib_failure(const char *what, int code, uint32_t line, const char *func)
{
    (void)nio_report_zlib_err(code, __FILE__, line, func);
    int32_t e = knl_get_errno();
    char text[512];
    snprintf(text, sizeof text, "Zlib unrecoverable error in %s : %d, %.128s, %s:%u %s", what, code,
             knl_net_errno_text(), __FILE__, line, func);
    ERR_LOG(ZEB_STS_FATAL(KNL_STS_SYSTEM), text);
    knl_set_errno(e);
}

/* ---- sending ------------------------------------------------------------ */

/* Puts the link on the list of the end of the pass.  Without memory for
   the list (only an injected failure: the memory manager otherwise ends
   the process) the link stays unmarked, and the next packet queued for it
   tries again. */
static void nio__pend_add(ncf_ndb_t *p_ndb)
{
    if (nio__pend_n == nio__pend_cap) {
        uint32_t cap = nio__pend_cap ? nio__pend_cap * 2 : 16;
        ncf_ndb_t **n = static_cast<ncf_ndb_t **>(RDM_MALLOC(env_sbs_nio, cap * sizeof(ncf_ndb_t *)));
        if (!n)
            return;
        if (nio__pend_n)
            memcpy(n, nio__pend, nio__pend_n * sizeof(ncf_ndb_t *));
        if (nio__pend)
            RDM_FREE(env_sbs_nio, nio__pend);
        nio__pend = n;
        nio__pend_cap = cap;
    }
    nio__pend[nio__pend_n++] = p_ndb;
    p_ndb->ndb_xtid = NIO__XTID_PASS_END;
}

/* The link no longer waits for the end of the pass (broken, deleted). */
static void nio__pend_drop(ncf_ndb_t *p_ndb)
{
    if (p_ndb->ndb_xtid == 0)
        return;
    p_ndb->ndb_xtid = 0;
    for (uint32_t i = 0; i < nio__pend_n; i++)
        if (nio__pend[i] == p_ndb)
            nio__pend[i] = nullptr;
}

/* Sends the oldest buffer.  Entered only with no write outstanding and
   the link not waiting for the end of the pass (from there or after it). */
static void nio__xmit_msg(ncf_ndb_t *p_ndb)
{
    nio_nwb_t *nwb = nio__oldest_nwb(p_ndb);
    if (!nwb)
        return;
    if (nwb->nwb_wait_to_id != 0) {
        ZEB_TRACE(env_sbs_nio, "nio__xmit_msg: nwb not yet ripe for sending on link %s", nio__name(p_ndb));
        nio__not_current(p_ndb, nwb);
        return;
    }
    /* Already handed on (an own-node message not yet read): its reader
       frees it and sends the next. */
    if (nwb->nwb_sent_len != 0)
        return;
    uint8_t *msg = reinterpret_cast<uint8_t *>(nwb);
    /* The current buffer may be empty (a version-2 buffer that filled up
       opens the next one at once): nothing to send yet. */
    if (nio_frm_count(msg, nwb->nwb_v3) == 0 && nwb == p_ndb->ndb_xbuf)
        return;
    nio_fmt_t fmt;
    nio__fmt(p_ndb, 0, &fmt);
    /* The framing was fixed when the buffer was opened. */
    fmt.v3 = nwb->nwb_v3;
    nio_seal_t seal;
    int chksum = (p_ndb->ndb_status & ncf_ndb_st_chksum) != 0;
    int ok = nio_frm_seal(msg, &fmt, (uint8_t)p_ndb->ndb_xcnt, (uint8_t)p_ndb->ndb_rcnt, chksum, nio__compress_all,
                          nio__threshold, nio__zarea_send, &seal);
    nio__not_current(p_ndb, nwb);
    if (!ok) {
        /* Not sent: the link goes, from a timer, as every link loss does. */
        nio__log_zlib_failure("compression", seal.zlib_code, __LINE__, __func__);
        tim_set_timer(env_sbs_nio, nio_ev_zliberror, &p_ndb, sizeof p_ndb, 0, nullptr);
        return;
    }
    nwb->nwb_sent_len = seal.msg_len;
    nwb->nwb_sent_pckts = seal.pckt_cnt;
    p_ndb->ndb_status |= ncf_ndb_st_writing;
    p_ndb->ndb_xcnt++;
    p_ndb->ndb_txct++;
    p_ndb->ndb_cn_nio_msgs_sent++;
    p_ndb->ndb_cn_time_write_start = nio__now();

    if (fmt.self) {
        knl_net_evtblk_t ev;
        memset(&ev, 0, sizeof ev);
        ev.usrhdl = p_ndb;
        ev.status = ZEB_STS_OK;
        ev.datptr = nwb;
        ev.datlen = (int32_t)seal.len;
        ev.ev_type = NIO__EV_TYPE_OWN;
        p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_writing;
        if (!zeb_sts_ok(evt_gen_knl(env_sbs_nio, nio_ev_read, &ev, sizeof ev))) {
            ZEB_TRACE(env_sbs_nio, "own-node message lost, node %s", nio__name(p_ndb));
            nio__free_nwb(p_ndb, nwb);
        }
        return;
    }

    if (chksum)
        ZEB_TRACE(env_sbs_nio, "chksum: %3.3d %3.3d %s - %5.5d %2.2x %2.2x", (int)(uint8_t)(p_ndb->ndb_xcnt - 1),
                  (int)(uint8_t)p_ndb->ndb_rcnt, fmt.v3 ? "   out yes        new" : "   out yes    old    ",
                  (int)seal.len, (unsigned)msg[0], (unsigned)seal.lrc);
    else
        ZEB_TRACE(env_sbs_nio, "chksum: %3.3d %3.3d %s - %5.5d %2.2x %2.2x", (int)(uint8_t)(p_ndb->ndb_xcnt - 1),
                  (int)(uint8_t)p_ndb->ndb_rcnt, "   out     no        ", (int)seal.len, (unsigned)msg[0], 0u);

    p_ndb->ndb_cn_nio_writes_active++;
    tim_set_timer(env_sbs_nio, nio_ev_link_blocked, &nwb, sizeof nwb, nio__write_tmo, &nwb->nwb_write_to_id);
    knl_net_write(p_ndb->ndb_knlhdl.io_han, p_ndb->ndb_knlhdl.magic, msg, (int32_t)seal.len, nio_ev_write,
                  env_sbs_nio, nwb);
}

zeb_status_t nio_send_split_pckt(const nio_piece_t *pieces, ncf_ndb_t *p_ndb, int32_t sbs)
{
    if (!(p_ndb->ndb_status & (ncf_ndb_st_connecting | ncf_ndb_st_connected)))
        return ZEB_STS_FATAL(NIO_STS_E_NOLINK);
    uint64_t s = 0;
    for (const nio_piece_t *p = pieces; p->addr; p++)
        s += p->len;
    /* A caller's bug, not outside input: it is reported, not asserted. */
    if (s > NIO_MAX_PCKT) {
        ZEB_TRACE(env_sbs_nio, "packet of %lu bytes exceeds the link limit, node %s", (unsigned long)s,
                  nio__name(p_ndb));
        return ZEB_STS_FATAL(NIO_STS_W_EXCLNKLIM);
    }
    if (!(p_ndb->ndb_status & ncf_ndb_st_wbufalc) || !p_ndb->ndb_xbuf)
        nio__get_nwb(p_ndb);
    nio_nwb_t *nwb = static_cast<nio_nwb_t *>(p_ndb->ndb_xbuf);
    uint8_t *msg = reinterpret_cast<uint8_t *>(nwb);
    if (!nio_frm_fits(msg, nwb->nwb_v3, (uint32_t)s)) {
        p_ndb->ndb_pxct++;
        nwb = nio__get_nwb(p_ndb);
        msg = reinterpret_cast<uint8_t *>(nwb);
    }
    nio_fmt_t fmt;
    nio__fmt(p_ndb, 0, &fmt);
    fmt.v3 = nwb->nwb_v3;
    int first = nio_frm_count(msg, nwb->nwb_v3) == 0;
    uint32_t g = nio_frm_add(msg, &fmt, pieces, (uint32_t)s);
    if (first)
        g += nwb->nwb_v3 ? NIO_HDRV3_LEN : NIO_HDRV2_LEN;
    p_ndb->ndb_cn_nio_bytes_sent += g;
    nio__kb_add(&p_ndb->ndb_cn_nio_send_kbytes, &p_ndb->ndb_cn_nio_send_bytes, g);
    uint32_t unsent = p_ndb->ndb_cn_nio_send_kbytes - p_ndb->ndb_cn_nio_done_kbytes;
    if (unsent > p_ndb->ndb_nio_kbytes_unsent_max && unsent < 0x80000000u)
        p_ndb->ndb_nio_kbytes_unsent_max = unsent;

    const nio__sbs_row_t *row = nio__sbs_row(sbs);
    if (row) {
        nwb->*row->nwb_pckts += 1;
        nwb->*row->nwb_bytes += (uint32_t)s;
    } else if (sbs != NIO__SBS_UNCOUNTED) {
        ZEB_TRACE(env_sbs_nio, "Uncounted subsystem %d", sbs);
    }
    if (!nwb->nwb_v3 && nio_frm_count(msg, 0) >= NIO_V2_MAX_PCKTS) {
        p_ndb->ndb_pxct++;
        nio__get_nwb(p_ndb);
    }

    p_ndb->ndb_cn_nio_pckts_sent++;
    if (row) {
        p_ndb->*row->send_n += 1;
        nio__kb_add(&(p_ndb->*row->send_kb), &(p_ndb->*row->send_b), (uint32_t)s);
    } else if (sbs != NIO__SBS_UNCOUNTED) {
        ZEB_TRACE(env_sbs_nio, "Uncounted subsystem: %d", sbs);
    }
    if (p_ndb->ndb_status & ncf_ndb_st_writing)
        p_ndb->ndb_cn_nio_waiting++;
    if (p_ndb->ndb_xtid == 0 && !(p_ndb->ndb_status & ncf_ndb_st_writing) &&
        (p_ndb->ndb_status & ncf_ndb_st_connected))
        nio__pend_add(p_ndb);
    return ZEB_STS_OK;
}

/* ---- link life ---------------------------------------------------------- */

void nio_init_link(ncf_ndb_t *p_ndb)
{
    p_ndb->ndb_rcnt = 0;
    p_ndb->ndb_xcnt = 0;
    p_ndb->ndb_pxct = 0;
    p_ndb->ndb_txct = 0;
    p_ndb->ndb_nio_kbytes_unsent_max = 0;
    if (nio__link_checksum_default(p_ndb))
        p_ndb->ndb_status |= ncf_ndb_st_chksum;
    ZEB_TRACE(env_sbs_nio, "CheckSum state %s", (p_ndb->ndb_status & ncf_ndb_st_chksum) ? "ON" : "OFF");
}

static void nio__start_read(ncf_ndb_t *p_ndb)
{
    if (!(p_ndb->ndb_status & ncf_ndb_st_connected))
        return;
    p_ndb->ndb_status |= ncf_ndb_st_reading;
    p_ndb->ndb_cn_nio_reads_active++;
    if (!nio__is_self(p_ndb) && (p_ndb->ndb_status & ncf_ndb_st_khndl))
        knl_net_read(p_ndb->ndb_knlhdl.io_han, p_ndb->ndb_knlhdl.magic, nio_ev_read, env_sbs_nio, p_ndb);
}

void nio_start_link(ncf_ndb_t *p_ndb)
{
    nio__start_read(p_ndb);
    if (p_ndb->ndb_xtid == 0 && !(p_ndb->ndb_status & ncf_ndb_st_writing))
        nio__xmit_msg(p_ndb);
}

/* Frees every buffer of the node block.  A buffer already handed on (to
   the kernel's write, or as an own-node message to the read handler) is
   only unlinked: its completion frees it.  The link stops writing here,
   since that completion no longer finds this node block. */
static void nio__drop_buffers(ncf_ndb_t *p_ndb)
{
    nio_nwb_t *nwb;
    while ((nwb = nio__oldest_nwb(p_ndb)) != nullptr) {
        if (nwb->nwb_sent_len != 0) {
            nio__cancel_nwb_timers(nwb);
            rdm_unlink(p_ndb, nwb);
            if (p_ndb->ndb_cn_nio_xbufs)
                p_ndb->ndb_cn_nio_xbufs--;
            if (p_ndb->ndb_status & ncf_ndb_st_writing) {
                p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_writing;
                if (p_ndb->ndb_cn_nio_writes_active)
                    p_ndb->ndb_cn_nio_writes_active--;
            }
        } else {
            nio__free_nwb(p_ndb, nwb);
        }
    }
    p_ndb->ndb_xbuf = nullptr;
    p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_wbufalc;
}

zeb_status_t nio_break_link(ncf_ndb_t *p_ndb)
{
    if (nio__is_self(p_ndb))
        return ZEB_STS_OK;
    nio__pend_drop(p_ndb);
    nio__drop_buffers(p_ndb);
    return ZEB_STS_OK;
}

zeb_status_t nio_delete_nwb(ncf_ndb_t *p_ndb)
{
    nio__pend_drop(p_ndb);
    nio__drop_buffers(p_ndb);
    nio__op_chksum_set(p_ndb->ndb_sequence, 0);
    return ZEB_STS_OK;
}

/* ---- event handlers ----------------------------------------------------- */

/* The end of every dispatch pass: each link that queued packets in it
   sends them, as one message (more when they did not fit one), unless a
   write started meanwhile (its completion sends the next).  Sending here
   instead of from a timer of the next pass spares the main loop one more
   wait for I/O per message. */
static void nio__pass_end(void)
{
    /* Sending queues no packets; should a link be listed meanwhile all the
       same, it is appended and sent in this loop too. */
    for (uint32_t i = 0; i < nio__pend_n; i++) {
        ncf_ndb_t *p_ndb = nio__pend[i];
        if (!p_ndb || !NIO__VALID(p_ndb) || p_ndb->ndb_xtid != NIO__XTID_PASS_END)
            continue;
        p_ndb->ndb_xtid = 0;
        if ((p_ndb->ndb_status & ncf_ndb_st_connected) && !(p_ndb->ndb_status & ncf_ndb_st_writing)) {
            p_ndb->ndb_cn_nio_tmo_sends++;
            nio__xmit_msg(p_ndb);
        }
    }
    nio__pend_n = 0;
}

/* The buffer a timer names, when it is still a buffer: the address in the
   event is compared with every buffer there is and only then followed, so
   that a stale or foreign one is never written through. */
static nio_nwb_t *nio__timer_nwb(const void *data, uint32_t len)
{
    nio_nwb_t *want;
    if (data == nullptr || len != sizeof want)
        return nullptr;
    memcpy(&want, data, sizeof want);
    uint32_t ctx = 0;
    nio_nwb_t *nwb;
    while ((nwb = static_cast<nio_nwb_t *>(rdm_find(nullptr, nio_dt_nwb, &ctx))) != nullptr)
        if (nwb == want)
            return nwb;
    return nullptr;
}

static void nio__hdl_pckthold(uint32_t, uint32_t, void *data, uint32_t len)
{
    nio_nwb_t *nwb = nio__timer_nwb(data, len);
    if (nwb == nullptr)
        return;
    nwb->nwb_wait_to_id = 0;
    ncf_ndb_t *p_ndb = nio__nwb_ndb(nwb);
    if (p_ndb && NIO__VALID(p_ndb) && (p_ndb->ndb_status & ncf_ndb_st_connected) && p_ndb->ndb_xtid == 0 &&
        !(p_ndb->ndb_status & ncf_ndb_st_writing))
        nio__xmit_msg(p_ndb);
}

static void nio__hdl_link_blocked(uint32_t, uint32_t, void *data, uint32_t len)
{
    nio_nwb_t *nwb = nio__timer_nwb(data, len);
    if (nwb == nullptr)
        return;
    nwb->nwb_write_to_id = 0;
    ncf_ndb_t *p_ndb = nio__nwb_ndb(nwb);
    if (p_ndb && NIO__VALID(p_ndb)) {
        ZEB_TRACE(env_sbs_nio, "write on link %s not done in %u seconds: isolating", nio__name(p_ndb),
                  nio__write_tmo);
        (void)NIO__ISOLATE(p_ndb);
    }
}

static void nio__hdl_zliberror(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb;
    if (len != sizeof p_ndb)
        return;
    memcpy(&p_ndb, data, sizeof p_ndb);
    if (NIO__VALID(p_ndb))
        (void)NIO__REMOVE(p_ndb, ZEB_STS_BADNETMSG);
}

static void nio__write_comp(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t ev;
    if (len != sizeof ev)
        return;
    memcpy(&ev, data, sizeof ev);
    nio_nwb_t *nwb = static_cast<nio_nwb_t *>(ev.usrhdl);
    if (!nwb)
        return;
    ncf_ndb_t *p_ndb = nio__nwb_ndb(nwb);
    if (!p_ndb || !NIO__VALID(p_ndb)) {
        nio__free_nwb(nullptr, nwb);
        nio__sweep_orphans();
        return;
    }
    if (p_ndb->ndb_cn_nio_writes_active)
        p_ndb->ndb_cn_nio_writes_active--;
    p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_writing;
    uint32_t t = nio__now();
    p_ndb->ndb_cn_time_write_end = t;
    uint32_t d = t - p_ndb->ndb_cn_time_write_start;
    if (d != 0 && d < 0x80000000u) {
        p_ndb->ndb_cn_nio_tot_stall++;
        p_ndb->ndb_cn_nio_tot_stall_sec += d;
        if (d < 3)
            p_ndb->ndb_cn_nio_stall_1_sec++;
        else if (d < 10)
            p_ndb->ndb_cn_nio_stall_3_sec++;
        else if (d < 30)
            p_ndb->ndb_cn_nio_stall_10_sec++;
        else
            p_ndb->ndb_cn_nio_stall_30_sec++;
    }
    nio__free_nwb(p_ndb, nwb);
    if (!zeb_sts_ok(ev.status)) {
        ZEB_TRACE(env_sbs_nio, "knl_sts %d, node %s, state 0x%x", (int)ev.status, nio__name(p_ndb),
                  (unsigned)p_ndb->ndb_status);
        p_ndb->ndb_cn_nio_wrerror++;
        p_ndb->ndb_status |= ncf_ndb_st_wrerror;
        if (!(p_ndb->ndb_status & ncf_ndb_st_reading))
            (void)NIO__REMOVE(p_ndb, ev.status);
        return;
    }
    if (p_ndb->ndb_xtid == 0)
        nio__xmit_msg(p_ndb);
}

namespace {
struct nio__dispatch_ctx_t {
    ncf_ndb_t *p_ndb;
};
} // namespace

static void nio__deliver(void *ctx, const uint8_t *pckt, uint32_t len)
{
    NIO__DISPATCH(static_cast<nio__dispatch_ctx_t *>(ctx)->p_ndb, pckt, len);
}

static void nio__bad_message(ncf_ndb_t *p_ndb, const int32_t ind[7])
{
    if (nio__log_peer_fault())
        ERR_LOG(ZEB_STS_BADNETMSG, nio__name(p_ndb), ind[0], ind[1], ind[2], ind[3], ind[4], ind[5], ind[6]);
    (void)NIO__REMOVE(p_ndb, ZEB_STS_BADNETMSG);
}

static void nio__read_comp(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t ev;
    if (len != sizeof ev)
        return;
    memcpy(&ev, data, sizeof ev);
    ncf_ndb_t *p_ndb = static_cast<ncf_ndb_t *>(ev.usrhdl);
    nio_nwb_t *own = ev.ev_type == NIO__EV_TYPE_OWN ? static_cast<nio_nwb_t *>(ev.datptr) : nullptr;
    if (!NIO__VALID(p_ndb)) {
        /* An own-node message outlived its node block: only the buffer is left. */
        if (own) {
            nio__free_nwb(nullptr, own);
            nio__sweep_orphans();
        }
        return;
    }
    if (own && nio__nwb_ndb(own) != p_ndb) {
        nio__free_nwb(nullptr, own);
        return;
    }
    if (p_ndb->ndb_cn_nio_reads_active)
        p_ndb->ndb_cn_nio_reads_active--;

    nio_fmt_t fmt;
    nio__fmt(p_ndb, 1, &fmt);
    uint32_t R = ev.datlen > 0 ? (uint32_t)ev.datlen : 0;
    uint8_t *buf = static_cast<uint8_t *>(ev.datptr);
    if (own)
        fmt.v3 = own->nwb_v3;

    if (!own && zeb_sts_ok(ev.status) && !fmt.v3 && R == 4) {
        ZEB_TRACE(env_sbs_nio, "Ignoring V2 interrupt msg from node %s", nio__name(p_ndb));
        nio__start_read(p_ndb);
        return;
    }
    if (!(p_ndb->ndb_status & ncf_ndb_st_reading)) {
        ZEB_TRACE(env_sbs_nio, "ignoring completed read for disconnected link %s", nio__name(p_ndb));
        if (own)
            nio__free_nwb(p_ndb, own);
        return;
    }
    p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_reading;
    if (!zeb_sts_ok(ev.status)) {
        ZEB_TRACE(env_sbs_nio, "knl_sts %d, node %s, state 0x%x", (int)ev.status, nio__name(p_ndb),
                  (unsigned)p_ndb->ndb_status);
        p_ndb->ndb_cn_nio_rderror++;
        p_ndb->ndb_status |= ncf_ndb_st_rderror;
        if (!(p_ndb->ndb_status & ncf_ndb_st_writing))
            (void)NIO__REMOVE(p_ndb, ev.status);
        return;
    }
    p_ndb->ndb_cn_nio_msgs_rcvd++;
    if (!buf)
        R = 0;

    nio_rx_t rx;
    nio_rx_sts_t st = nio_rx_open(buf, R, &fmt, nio__zarea_recv, &rx);
    int32_t ind[7] = {0, 0, 0, 0, 0, 0, 0};
    switch (st) {
    case nio_rx_ok:
    case nio_rx_interrupt:
        break;
    case nio_rx_short: {
        uint32_t want = rx.wire_len > R ? rx.wire_len : (fmt.v3 ? NIO_HDRV3_LEN : NIO_HDRV2_LEN);
        p_ndb->ndb_cn_nio_recv2short++;
        p_ndb->ndb_cn_nio_recv2shortbytes += want - R;
        ZEB_TRACE(env_sbs_nio, "msg length discrepancy, node %s %d != %d", nio__name(p_ndb), (int)R, (int)want);
        if (nio__log_peer_fault())
            ERR_LOG(ZEB_STS_FATAL(NIO_STS_E_LEN), nio__name(p_ndb), (int)R, (int)want);
        if (own)
            nio__free_nwb(p_ndb, own);
        (void)NIO__REMOVE(p_ndb, ZEB_STS_FATAL(NIO_STS_E_LEN));
        return;
    }
    case nio_rx_lrc:
        p_ndb->ndb_cn_nio_lrcerror++;
        if (rx.lrc_form == nio_lrc_trailer)
            p_ndb->ndb_cn_nio_lrctrailer++;
        else
            p_ndb->ndb_cn_nio_lrcheader++;
        ZEB_TRACE(env_sbs_nio, "msg from node %s has a LRC error", nio__name(p_ndb));
        if (nio__log_peer_fault())
            ERR_LOG(ZEB_STS_FATAL(NIO_STS_E_LRCERROR), nio__name(p_ndb));
        (void)NIO__REMOVE(p_ndb, ZEB_STS_FATAL(ZEB_STS_LRCERROR));
        return;
    case nio_rx_zlib:
        if (nio__log_peer_fault())
            nio__log_zlib_failure("decompression", rx.zlib_code, __LINE__, __func__);
        (void)NIO__REMOVE(p_ndb, ZEB_STS_BADNETMSG);
        return;
    case nio_rx_badhdr:
        ind[0] = (int32_t)R;
        ind[1] = (int32_t)rx.wire_len;
        ind[2] = (int32_t)rx.hdr_len;
        ind[5] = (int32_t)rx.pckt_cnt;
        if (own)
            nio__free_nwb(p_ndb, own);
        nio__bad_message(p_ndb, ind);
        return;
    }
    if (rx.excess) {
        p_ndb->ndb_cn_nio_recv2long++;
        p_ndb->ndb_cn_nio_recv2longbytes += rx.excess;
    }

    /* The checksum form decides the link's checksum state: it follows the peer. */
    switch (rx.lrc_form) {
    case nio_lrc_self:
        break;
    case nio_lrc_trailer:
        p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_chksum_enable_ack_pend;
        p_ndb->ndb_cn_nio_lrctrailer++;
        ZEB_TRACE(env_sbs_nio, "in     yes        new");
        nio__auto_checksum_state(p_ndb, 1);
        break;
    case nio_lrc_header:
        p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_chksum_enable_ack_pend;
        p_ndb->ndb_cn_nio_lrcheader++;
        ZEB_TRACE(env_sbs_nio, "in     yes    old    ");
        nio__auto_checksum_state(p_ndb, 1);
        break;
    case nio_lrc_none:
        p_ndb->ndb_cn_nio_lrcundone++;
        p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_chksum_disable_ack_pend;
        ZEB_TRACE(env_sbs_nio, "in         no        ");
        nio__auto_checksum_state(p_ndb, 0);
        break;
    }

    if (rx.xsq != (uint8_t)p_ndb->ndb_rcnt) {
        p_ndb->ndb_cn_nio_seqerr++;
        if (nio__log_peer_fault())
            ERR_LOG(ZEB_STS_BADNETMSG, nio__name(p_ndb), (int)rx.xsq, (int)p_ndb->ndb_rcnt, (int)rx.pckt_cnt,
                    (int)rx.hdr_len, (int)rx.msg_len, (int)rx.excess, 0);
        if (own)
            nio__free_nwb(p_ndb, own);
        (void)NIO__REMOVE(p_ndb, ZEB_STS_BADNETMSG);
        return;
    }
    p_ndb->ndb_rcnt++;

    if (rx.pckt_cnt != 0) {
        ZEB_TRACE(env_sbs_nio, "Nio msg_ptr = %p, pckt_ptr = %p pckt_cnt = %d input_msg_len = %d",
                  (const void *)rx.msg, (const void *)(rx.msg + rx.hdr_len), (int)rx.pckt_cnt, (int)rx.msg_len);
        p_ndb->ndb_cn_nio_pckts_rcvd += rx.pckt_cnt;
        p_ndb->ndb_cn_nio_bytes_rcvd += rx.msg_len;
        nio_walk_fail_t fail;
        /* Check the whole message first: a bad one delivers nothing. */
        if (!nio_walk_message(&rx, &fmt, nullptr, nullptr, &fail)) {
            if (own)
                nio__free_nwb(p_ndb, own);
            nio__bad_message(p_ndb, fail.ind);
            return;
        }
        ZEB_TRACE(env_sbs_nio, "Done");
        nio__dispatch_ctx_t ctx{p_ndb};
        nio_walk_message(&rx, &fmt, nio__deliver, &ctx, nullptr);
        /* A packet's handler may have had the node block deleted; a link it
           removed is no longer connected, and no read is started below. */
        if (!NIO__VALID(p_ndb)) {
            if (own)
                nio__free_nwb(nullptr, own);
            return;
        }
    }
    if (own) {
        /* A handler may have dropped the node block's buffers meanwhile:
           then this one is no longer linked and is freed alone. */
        nio__free_nwb(nio__nwb_ndb(own), own);
        if (p_ndb->ndb_xtid == 0)
            nio__xmit_msg(p_ndb);
    }
    nio__start_read(p_ndb);
}

/* ---- start-up ------------------------------------------------------------ */

static void nio__register_types(void)
{
    static const char *const hdrv2_d[] = {"%UBhdr_type", "%UBhdr_len", "%UWhdr_msg_len", "%UBhdr_xsq_nr",
                                          "%UBhdr_rsq_nr", "%UBhdr_pckt_cnt", ""};
    static const char *const hdrv3_d[] = {"%UBhdr_type", "%UBhdr_len", "%UBhdr_xsq_nr", "%UBhdr_rsq_nr",
                                          "%ULhdr_msg_len", "%ULhdr_pckt_cnt", ""};
    static const char *const pfxv2_d[] = {"%UWp_size", ""};
    static const char *const pfxv3_d[] = {"%ULp_size", ""};
    static const char *const msgv2_d[] = {"%O(nio_msg_hdrv2_t)msg_hdr", "%UBmsg_packet", ""};
    static const char *const msgv3_d[] = {"%O(nio_msg_hdrv3_t)msg_hdr", "%UBmsg_packet", ""};
    static const char *const nwb_d[] = {"%O(nio_msg_hdrv3_t)nwb_hdr",
                                        "%65450UBnwb_pkts",
                                        "%ULnwb_wait_to_id",
                                        "%ULnwb_write_to_id",
                                        "%ULnwb_fct_pckts",
                                        "%ULnwb_fct_bytes",
                                        "%ULnwb_jam_pckts",
                                        "%ULnwb_jam_bytes",
                                        "%ULnwb_ncf_pckts",
                                        "%ULnwb_ncf_bytes",
                                        "%ULnwb_quo_pckts",
                                        "%ULnwb_quo_bytes",
                                        "%ULnwb_rsc_pckts",
                                        "%ULnwb_rsc_bytes",
                                        "%ULnwb_brm_pckts",
                                        "%ULnwb_brm_bytes",
                                        "%ULnwb_crm_pckts",
                                        "%ULnwb_crm_bytes",
                                        "%ULnwb_sent_len",
                                        "%ULnwb_sent_pckts",
                                        "%UBnwb_v3",
                                        ""};
    /* The version-2 header as its peers lay it out in memory: 8 bytes,
       aligned 2; on the wire it is 7 (nio_msg_hdrv2_t here is the wire form). */
    ddc_define_ds("nio_msg_hdrv2_t", nio_dt_msg_hdrv2, 8, 2, 0, nullptr, "", hdrv2_d);
    ddc_define_ds("nio_msg_hdrv3_t", nio_dt_msg_hdrv3, sizeof(nio_msg_hdrv3_t), 4, 0, nullptr, "", hdrv3_d);
    ddc_define_ds("nio_msgpfxv2_t", nio_dt_msgpfxv2, sizeof(nio_msgpfxv2_t), 2, 0, nullptr, "", pfxv2_d);
    ddc_define_ds("nio_msgpfxv3_t", nio_dt_msgpfxv3, sizeof(nio_msgpfxv3_t), 4, 0, nullptr, "", pfxv3_d);
    ddc_define_ds("nio_msgv2_t", nio_dt_msgv2, 10, 2, 0, nullptr, "", msgv2_d);
    ddc_define_ds("nio_msgv3_t", nio_dt_msgv3, 16, 4, 0, nullptr, "", msgv3_d);
    ddc_define_ds("nio_nwb_t", nio_dt_nwb, sizeof(nio_nwb_t), alignof(nio_nwb_t), 0, nullptr, "", nwb_d);
}

void nio_first_call(void)
{
    nio__register_types();
    (void)err_register_builtin_messages(env_sbs_nio);
}

zeb_status_t nio_startup(void)
{
    static constexpr evt_listener_t listeners[] = {
        {env_sbs_nio, nio_ev_link_blocked, nio__hdl_link_blocked, "env_sbs_nio nio_ev_link_blocked"},
        {env_sbs_nio, nio_ev_pckthold, nio__hdl_pckthold, "env_sbs_nio nio_ev_pckthold"},
        {env_sbs_nio, nio_ev_read, nio__read_comp, "env_sbs_nio nio_ev_read"},
        {env_sbs_nio, nio_ev_write, nio__write_comp, "env_sbs_nio nio_ev_write"},
        {env_sbs_nio, nio_ev_zliberror, nio__hdl_zliberror, "env_sbs_nio nio_ev_zliberror"},
    };
    zeb_status_t sts = evt_listen_table(listeners, std::size(listeners));
    if (!zeb_sts_ok(sts))
        return sts;
    evt_at_pass_end(nio__pass_end);
    nio__compress_all = env_getenv_exists("COMPRESS_ALL_PCKT");
    nio__threshold = (uint32_t)env_atoi_getenv("COMPRESS_PCKT_THRESHOLD", NIO_THRESHOLD_DEFAULT,
                                               NIO_THRESHOLD_MIN, NIO_THRESHOLD_MAX);
    nio__write_tmo = (uint32_t)env_atoi_getenv("NIO_WRITE_TIMEOUT", NIO_WRITE_TIMEOUT_DEFAULT, 1, 3600);
    return ZEB_STS_OK;
}
