// Routing by key on a router: which back ends take a new transaction, found
// from the key in its first message; the key offsets derived once for this
// node's representation when the key was declared by a node of another;
// and the key layout told to front ends (KEYINF) and learnt there.
#include "rsc/rsc.h"
#include "rsc/rsc_int.h"
#include "rsc/rsc_msg.h"

#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

/* The answers of a key-range state, in the order of rsc_krb_state_t. */
constexpr zeb_status_t rsc__krb_state_sts[] = {
    ZEB_STS_FATAL(ZEB_STS_NODSTFND),   /* not defined */
    ZEB_STS_FATAL(ZEB_STS_KRRVYINPRG), /* blocked */
    ZEB_STS_OK,                        /* active */
    ZEB_STS_FATAL(ZEB_STS_KRCATCHUP),  /* catch-up: the engine sends to the primary only */
    ZEB_STS_FATAL(ZEB_STS_KRTAKEOVR),  /* take-over */
    ZEB_STS_FATAL(ZEB_STS_KRRVYINPRG), /* lagging */
};
static_assert(sizeof(rsc__krb_state_sts) / sizeof(rsc__krb_state_sts[0]) == rsc_kr_lagging + 1,
              "one answer per key-range state");

/* The architecture code this node's records are in. */
uint32_t rsc__own_arch()
{
    const ncf_ndb_t *own = ncf_get_own_ndb();
    if (own != nullptr && (uint32_t)own->ndb_arch < DDC_ARCH_COUNT)
        return (uint32_t)own->ndb_arch;
    return DDC_ARCH_OWN;
}

/* ---- deriving the key offsets from a message format ---- */

/* The walk over a format's fields.  `declared` counts in the declaring
   node's representation, which is packed when the conversion says so and
   otherwise aligned like ours; the local offset is the dictionary's own
   running offset (our native layout, alignment gaps included). */
struct rsc__key_walk_t {
    rsc_ksd_t *cur;        /* next descriptor to place (declared offsets until placed) */
    uint32_t left;         /* descriptors still to place */
    uint32_t flags;        /* the conversion's DDC_MOP_* flags */
    uint64_t declared;     /* offset in the declaring node's representation */
    zeb_status_t sts;      /* MSGFMTTOOSHORT until the walk ends */
};

const zeb_status_t rsc__walk_open = ZEB_STS_FATAL(ZEB_STS_MSGFMTTOOSHORT);

uint64_t rsc__round(uint64_t v, uint32_t a)
{
    return a > 1 ? (v + a - 1) / a * a : v;
}

/* A descriptor lies on a field's start: it moves to the local offset.
   The ordering check compares in declared offsets, which is what the
   descriptors still to place hold. */
void rsc__place(rsc__key_walk_t *w, uint64_t declared_at, uint64_t local_at, bool or_equal)
{
    w->cur->ksd_offset = (uint32_t)local_at;
    if (--w->left == 0) {
        w->sts = ZEB_STS_OK;
        return;
    }
    const rsc_ksd_t *next = w->cur + 1;
    if (next->ksd_offset < declared_at || (or_equal && next->ksd_offset == declared_at)) {
        w->sts = ZEB_STS_FATAL(ZEB_STS_BADKSDORDERING);
        return;
    }
    w->cur++;
}

/* Element size of the numeric kinds (0: not numeric). */
uint32_t rsc__numeric_size(uint32_t kind)
{
    switch (kind) {
    case DDC_DTYPE_UL:
    case DDC_DTYPE_SL:
    case DDC_DTYPE_B:
    case DDC_DTYPE_T:
    case DDC_DTYPE_E: return 4;
    case DDC_DTYPE_UW:
    case DDC_DTYPE_SW: return 2;
    case DDC_DTYPE_SQ:
    case DDC_DTYPE_UQ: return 8;
    default: return 0;
    }
}

void rsc__consume_key(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                      ddc_offset_t *offset, void *user)
{
    (void)name;
    (void)type_text;
    auto *w = static_cast<rsc__key_walk_t *>(user);
    if (w->sts != rsc__walk_open)
        return;
    const bool packed = (w->flags & DDC_MOP_PACKED) != 0;
    uint64_t local = (uint64_t)*offset;

    if (uint32_t s = rsc__numeric_size(kind); s != 0) {
        if (!packed)
            w->declared = rsc__round(w->declared, s);
        uint64_t i = 0;
        while (i < count) {
            if (w->cur->ksd_offset == w->declared) {
                rsc__place(w, w->declared, local, false);
                if (w->sts != rsc__walk_open)
                    return;
                w->declared += s;
                local += s;
                i++;
                continue;
            }
            if (w->cur->ksd_offset < w->declared + s) {
                // a segment that starts inside (or before) a number
                w->sts = ZEB_STS_FATAL(ZEB_STS_INCONSTMSGFMT);
                return;
            }
            // on to the element where the segment starts, or the field's end
            const uint64_t skip = std::min<uint64_t>(count - i, (w->cur->ksd_offset - w->declared) / s);
            w->declared += skip * s;
            local += skip * s;
            i += skip;
        }
        return;
    }

    switch (kind) {
    case DDC_DTYPE_UB:
    case DDC_DTYPE_SB:
    case DDC_DTYPE_C:
    case DDC_DTYPE_UC: {
        const uint64_t n = count;
        for (;;) {
            const uint64_t at = w->cur->ksd_offset;
            uint64_t to;
            if (at == w->declared)
                to = local; // its length is not held against the run
            else if (at > w->declared && at + w->cur->ksd_length <= w->declared + n)
                to = at - w->declared + local; // wholly inside: keeps its place in the run
            else
                break;
            rsc__place(w, at, to, true);
            if (w->sts != rsc__walk_open)
                return;
        }
        if (w->cur->ksd_offset < w->declared + n) {
            // starts inside the run and reaches past its end
            w->sts = ZEB_STS_FATAL(ZEB_STS_INCONSTMSGFMT);
            return;
        }
        w->declared += n;
        return;
    }
    case DDC_DTYPE_FL: {
        // A set takes 4 bytes per started 32 bits here; a packed
        // representation keeps only the bytes its bits need.
        const uint32_t words = (uint32_t)(((uint64_t)count + 31) / 32);
        const uint32_t dsize = packed ? (uint32_t)(((uint64_t)count + 7) / 8) : 4 * words;
        if (!packed)
            w->declared = rsc__round(w->declared, 4);
        if (w->cur->ksd_offset == w->declared) {
            if (w->cur->ksd_length > dsize) {
                w->sts = ZEB_STS_FATAL(ZEB_STS_INCONSTMSGFMT);
                return;
            }
            rsc__place(w, w->declared, local, false);
            if (w->sts != rsc__walk_open)
                return;
        } else if (w->cur->ksd_offset < w->declared + dsize) {
            w->sts = ZEB_STS_FATAL(ZEB_STS_INCONSTMSGFMT);
            return;
        }
        w->declared += dsize;
        return;
    }
    default:
        ZEB_TRACE(rsc__sbs, "rsc__consume_key: Unsupported data type %d", (int)kind);
        w->sts = ZEB_STS_FATAL(ZEB_STS_UNRECOGMSGFMT);
        return;
    }
}

/* Makes the facility's key offsets those of this node's representation.
   The layout is marked local only when that is true: no conversion is
   needed, or the offsets were derived from a format.  Anything else leaves
   descriptors, minimum length and architecture as they were, so a later
   transaction with a format tries again. */
zeb_status_t rsc__localize_key(rsc_fad_t *fad, const char *fmt, uint32_t own)
{
    ddc_marshal_operation_t op{};
    const bool convert = ddc_get_marshal_op(own, 0, (uint32_t)fad->fad_key_arch, &op) == 1 && op.mo_flags != 0;
    const uint32_t n = fad->fad_tr_nr_keysegs;
    if (!convert || n == 0 || fad->fad_tr_ksdarradr == nullptr) {
        ZEB_TRACE(rsc__sbs, "gettxdst: key offsets of architecture %d taken as local", (int)fad->fad_key_arch);
        fad->fad_key_arch = (int32_t)own;
        return ZEB_STS_OK;
    }
    if (fmt == nullptr || fmt[0] == '\0') {
        // Without a format the offsets cannot be derived; taking them as
        // they are would send every later transaction by the wrong key.
        ZEB_TRACE(rsc__sbs, "gettxdst: key of architecture %d needs a message format, none given",
                  (int)fad->fad_key_arch);
        return ZEB_STS_FATAL(ZEB_STS_MSGFMTTOOSHORT);
    }

    auto *ksd = static_cast<rsc_ksd_t *>(RDM_MALLOC(rsc__sbs, (size_t)n * sizeof(rsc_ksd_t)));
    std::memcpy(ksd, fad->fad_tr_ksdarradr, (size_t)n * sizeof(rsc_ksd_t));
    rsc__key_walk_t w{ksd, n, op.mo_flags, 0, rsc__walk_open};
    ddc_offset_t off = 0;
    zeb_status_t sts = ddc_find_fields(fmt, &off, "*", rsc__consume_key, &w);
    if (!zeb_sts_ok(sts)) {
        ZEB_TRACE(rsc__sbs, "gettxdst: message format \"%.64s\" cannot be read", fmt);
        sts = ZEB_STS_FATAL(ZEB_STS_UNRECOGMSGFMT);
    } else {
        sts = w.sts;
    }
    if (!zeb_sts_ok(sts)) {
        RDM_FREE(rsc__sbs, ksd);
        return sts;
    }
    RDM_FREE(rsc__sbs, fad->fad_tr_ksdarradr);
    fad->fad_tr_ksdarradr = ksd;
    // The local key can end further out than the declared one did (a bit
    // set is wider here than packed): the minimum follows the new offsets.
    fad->fad_minmsglen = rsc_ksd_key_end(n, ksd);
    ZEB_TRACE(rsc__sbs, "gettxdst: key offsets of architecture %d derived, key ends at %u", (int)fad->fad_key_arch,
              (unsigned)fad->fad_minmsglen);
    fad->fad_key_arch = (int32_t)own;
    return ZEB_STS_OK;
}

/* ---- KEYINF ---- */

int rsc__find_if_kr_active(rsc_node_list_t *node, void *ctx)
{
    const rsc_krb_t *krb = node->bpsb_krbptr;
    if (krb != nullptr &&
        (krb->krb_sts == rsc_kr_active || krb->krb_sts == rsc_kr_catchup || krb->krb_sts == rsc_kr_takeovr)) {
        *static_cast<bool *>(ctx) = true;
        return 0;
    }
    return 1;
}

/* Every requester of the facility waiting for key information goes on.
   Each may be answered and freed on the way, so they are listed first and
   each is looked for again before it goes on. */
void rsc__release_keyinf_waiters(rsc_fad_t *fad)
{
    void *reqh = rdm_first(fad, rsc_dt_req_dpb_hdr);
    if (reqh == nullptr)
        return;
    std::vector<rsc_dpb_t *> waiting;
    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(reqh, rsc_dt_dpb, &ctx)))
        if (dpb->dpb_req_sts == rsc_rs_wait_keyinf)
            waiting.push_back(dpb);
    for (rsc_dpb_t *want : waiting) {
        reqh = rdm_first(fad, rsc_dt_req_dpb_hdr);
        bool still = false;
        ctx = 0;
        while (reqh != nullptr && !still) {
            auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(reqh, rsc_dt_dpb, &ctx));
            if (dpb == nullptr)
                break;
            still = dpb == want && dpb->dpb_req_sts == rsc_rs_wait_keyinf;
        }
        if (still)
            rsc_complete_req_decl(fad->fad_facid, want);
    }
}

} // namespace

/* ---- routing ---- */

zeb_status_t rsc_gettxdst(ncf_fdb_t *p_fdb, const void *data, uint32_t len, ncf_ndb_t **pri, uint32_t *pri_krid,
                          ncf_ndb_t **shd, uint32_t *shd_krid, const char *fmt)
{
    if (p_fdb == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_NODSTFND);
    p_fdb->fdb_cn_rsc_gettxdst_calls++;
    ZEB_TRACE(rsc__sbs, "gettxdst(%s)", rsc_fac_name(p_fdb));
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr) {
        ZEB_TRACE(rsc__sbs, "gettxdst: facility %s has no partition block", rsc_fac_name(p_fdb));
        return ZEB_STS_FATAL(ZEB_STS_NODSTFND);
    }
    if (len < fad->fad_minmsglen)
        return ZEB_STS_FATAL(ZEB_STS_INVTXBUFLEN);

    const uint32_t own = rsc__own_arch();
    if (fad->fad_key_arch == RSC_KEY_ARCH_UNKNOWN) {
        p_fdb->fdb_cn_rsc_gettxdst_unknown_arch++;
        ZEB_TRACE(rsc__sbs, "gettxdst called for unknown architecture: key segs %d KSD %p KRBroot %p",
                  (int)fad->fad_tr_nr_keysegs, (void *)fad->fad_tr_ksdarradr, (void *)fad->fad_krbroot);
    } else if ((uint32_t)fad->fad_key_arch != own) {
        zeb_status_t sts = rsc__localize_key(fad, fmt, own);
        if (!zeb_sts_ok(sts)) {
            p_fdb->fdb_cn_rsc_gettxdst_key_failure++;
            return sts;
        }
        // long enough for the declared key, but not for the local one
        if (len < fad->fad_minmsglen)
            return ZEB_STS_FATAL(ZEB_STS_INVTXBUFLEN);
    }

    rsc_krb_t *krb = rsc_find_krb_in_msg(fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr, fad->fad_krbroot, data, len);
    if (krb == nullptr || krb->krb_pri_act_bpsbptr == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_NODSTFND);

    const rsc_bpsb_t *p = krb->krb_pri_act_bpsbptr;
    const rsc_bpsb_t *s = krb->krb_sec_act_bpsbptr;
    *pri = p->bpsb_ndbptr;
    *pri_krid = p->bpsb_krid;
    *shd = s != nullptr ? s->bpsb_ndbptr : nullptr;
    *shd_krid = s != nullptr ? s->bpsb_krid : 0;
    ZEB_TRACE(rsc__sbs, "gettxdst: Primary NDBE %p, Shadow NDBE %p, State %d", (void *)*pri, (void *)*shd,
              (int)krb->krb_sts);
    p_fdb->fdb_cn_rsc_gettxdst_success++;
    return krb->krb_sts <= rsc_kr_lagging ? rsc__krb_state_sts[krb->krb_sts] : ZEB_STS_FATAL(ZEB_STS_NODSTFND);
}

/* ---- KEYINF ---- */

void rsc_send_keyinf(ncf_fdb_t *p_fdb, ncf_ndb_t *const *nodes)
{
    ZEB_TRACE(rsc__sbs, "RSC_SEND_KEYINF called, facility %s", rsc_fac_name(p_fdb));
    rsc_fad_t *fad = rsc_find_fad(p_fdb);
    if (fad == nullptr || nodes == nullptr || nodes[0] == nullptr)
        return;
    const uint32_t n = fad->fad_tr_nr_keysegs;
    if (n != 0) {
        // Front ends hear of the layout once a range can take work.
        bool usable = false;
        (void)rsc_krt_traverse(fad->fad_krbroot, rsc__find_if_kr_active, &usable);
        if (!usable) {
            ZEB_TRACE(rsc__sbs, "RSC_SEND_KEYINF: no usable key range in facility %s", rsc_fac_name(p_fdb));
            return;
        }
        if (fad->fad_tr_ksdarradr == nullptr || n > RSC_KEY_MAX_DESCRIPTORS)
            return;
    }
    const uint32_t len = RSC_KEYINF_LEN(n);
    auto *m = static_cast<uint8_t *>(RDM_CALLOC(rsc__sbs, len));
    rsc_qrmmsg_keyinf_t k{};
    k.qrmmsg_header.type = QRMMSG_K_KEYINF;
    k.access = fad->fad_tr_access;
    k.nr_keysegs = n;
    std::memcpy(m, &k, sizeof k);
    if (n != 0)
        std::memcpy(m + sizeof k, fad->fad_tr_ksdarradr, (size_t)n * sizeof(rsc_ksd_t));
    rsc_send_qrmmsg(nodes, m, len, p_fdb);
    RDM_FREE(rsc__sbs, m);
    fad->fad_flags |= rsc_fad_keyinf_sent;
}

void rsc__send_keyinf_to(rsc_fad_t *fad, ncf_ndb_t *p_ndb)
{
    // Only a router has key information to give; from any other node a
    // KEYINF without segments would wipe what the front end learnt.
    if (fad == nullptr || p_ndb == nullptr || !(fad->fad_flags & rsc_fad_tr))
        return;
    ncf_ndb_t *to[2] = {p_ndb, nullptr};
    rsc_send_keyinf(fad->fad_facid, to);
}

void rsc_handle_keyinf(rsc_fad_t *fad, const rsc_qrmmsg_keyinf_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    if (fad == nullptr || msg == nullptr)
        return;
    ZEB_TRACE(rsc__sbs, "RSC$HANDLE_KEYINF called, facility %s", rsc_fac_name(fad->fad_facid));
    if (!(fad->fad_flags & rsc_fad_fe)) {
        ZEB_TRACE(rsc__sbs, "KEYINF ignored: not a front end of facility %s", rsc_fac_name(fad->fad_facid));
        return;
    }
    // Only a router of the facility tells a front end its key layout.
    const ncf_fac_t *fac = p_ndb != nullptr ? ncf_get_fac(p_ndb, fad->fad_facid) : nullptr;
    if (fac == nullptr || fac->fac_tr == 0) {
        ZEB_TRACE(rsc__sbs, "KEYINF from %s dropped: not a router of facility %s",
                  p_ndb != nullptr && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "<none>",
                  rsc_fac_name(fad->fad_facid));
        return;
    }
    const uint32_t n = len >= sizeof *msg ? msg->nr_keysegs : 0;
    if (len < sizeof *msg || n > RSC_KEY_MAX_DESCRIPTORS || sizeof *msg + 16ull * n > len) {
        ZEB_TRACE(rsc__sbs, "KEYINF of %u bytes dropped: descriptors beyond the message", (unsigned)len);
        return;
    }
    rsc_free_ksd_array(&fad->fad_fe_ksdarradr, &fad->fad_fe_nr_keysegs);
    if (n != 0) {
        fad->fad_fe_ksdarradr = static_cast<rsc_ksd_t *>(RDM_MALLOC(rsc__sbs, (size_t)n * sizeof(rsc_ksd_t)));
        std::memcpy(fad->fad_fe_ksdarradr, reinterpret_cast<const uint8_t *>(msg) + sizeof *msg,
                    (size_t)n * sizeof(rsc_ksd_t));
    }
    fad->fad_fe_nr_keysegs = n;
    fad->fad_fe_access = msg->access;
    if (n != 0)
        rsc__release_keyinf_waiters(fad);
}
