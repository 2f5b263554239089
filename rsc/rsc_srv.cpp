// The router's side of server declaration: key-range blocks, the state
// blocks of their back ends, the declare status sent back, and the
// facility-level calls of the key-range tree.
#include "rsc/rsc_int.h"
#include "rsc/rsc_msg.h"

#include "api/api.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

/* ---- state blocks and history ---- */

rsc_bpsb_t *rsc__find_bpsb(rsc_krb_t *krb, ncf_ndb_t *p_ndb)
{
    if (krb == nullptr)
        return nullptr;
    // ctx starts at 0 and carries the position of the walk from one rdm_find call to the next, so
    // each walk over the state blocks needs its own variable set to 0. The other loops over
    // key-range and state blocks work the same way.
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx)))
        if (b->bpsb_ndbptr == p_ndb)
            return b;
    return nullptr;
}

// Highest sequence number among the range's back ends, or 0 when it has none. With numbers 1 and 3
// present the result is 3 and update_krb assigns 4; the first back end of a new range gets 1.
uint32_t get_cur_seq_nr(rsc_krb_t *krb)
{
    uint32_t high = 0;
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx)))
        if (b->bpsb_seq_nr > high)
            high = b->bpsb_seq_nr;
    return high;
}

// Adds one event record to the range's history. Callers may pass a null krb, as a refusal does
// when no block matched, and then nothing is recorded. The record hangs below the block and goes
// away with it.
void rsc__add_krb_history(rsc_krb_t *krb, uint32_t event, ncf_ndb_t *p_ndb, zeb_status_t sts, uint32_t state,
                          const knl_net_full_id_t *rvy_be)
{
    if (krb == nullptr)
        return;
    utl_his_init(&krb->k_his, nullptr);
    // Pruning comes before the new record is created. The offset of kh_aatime is handed over along
    // with the record type.
    utl_his_prune(rsc__sbs, &krb->k_his, rsc_dt_krb_his, krb, (zeb_uns_32_t)offsetof(rsc_krb_his_t, kh_aatime));
    auto *h = static_cast<rsc_krb_his_t *>(RDM_CREATE(rsc__sbs, krb, rsc_dt_krb_his));
    // Members not set below stay zero; kh_rvy_be in particular stays an empty text when no
    // recovery node is given.
    std::memset(h, 0, sizeof *h);
    h->kh_aatime = (uint32_t)tim_get_cached_time();
    h->kh_aatype = event;
    // The range's own state at this moment, while kh_ps takes the back end's state from the
    // caller.
    h->kh_krb_state = krb->krb_sts;
    h->kh_ndb = p_ndb;
    h->kh_sts = (uint32_t)sts;
    h->kh_ps = state;
    // Quorum belongs to a facility, so a block without one records 0.
    h->kh_quo_state = krb->krb_fdbptr != nullptr ? (uint32_t)quo_get_router_quorum_state(krb->krb_fdbptr) : 0;
    // The precision of 31 leaves room for the terminating zero in the 32 characters that the
    // layout text gives kh_rvy_be.
    if (rvy_be != nullptr)
        std::snprintf(h->kh_rvy_be, sizeof h->kh_rvy_be, "%.31s", rsc_node_id_text(rvy_be));
    krb->k_his.hs_created++;
}

/* ---- declare status ---- */

void rsc__send_dclsts_no_log(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, rsc_krid_t krid, zeb_status_t sts, uint32_t state,
                             const knl_net_full_id_t *rvy_be, uint32_t policy, uint32_t instance, uint32_t seq_nr)
{
    if (p_ndb == nullptr)
        return;
    // Value-initialised, so members not assigned below go out as zero and not as stack contents.
    rsc_qrmmsg_dclsts_t m{};
    m.qrmmsg_header.type = QRMMSG_K_DCLSTS;
    m.qrmmsg_header.instance = (uint8_t)instance;
    m.qrmmsg_header.failover_policy = (uint8_t)policy;
    m.dclsts_krid = krid;
    m.dclsts_seq_nr = seq_nr;
    m.dclsts_status = (uint32_t)sts;
    m.dclsts_pst = state;
    // A missing recovery node goes out as rsc_no_node, so the receiver finds a defined value in
    // the field in either case.
    m.dclsts_rvy_be = rvy_be != nullptr ? *rvy_be : rsc_no_node;
    ZEB_TRACE(rsc__sbs, "send DCLSTS krid %08x status %08X state %s seq %u to %s", (unsigned)krid, (unsigned)sts,
              rsc_ps_to_str(state), (unsigned)seq_nr, p_ndb->ndb_name);
    // The send routine takes a list of receivers ended by a null pointer; here the list has one
    // entry.
    ncf_ndb_t *to[2] = {p_ndb, nullptr};
    rsc_send_qrmmsg(to, &m, sizeof m, p_fdb);
}

// Records the answer in the block's history and then sends it. The two parts treat null
// differently: without a krb the message still goes out but leaves no record, and without a p_ndb
// the record is made but nothing is sent.
void rsc__send_dclsts(rsc_krb_t *krb, ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, rsc_krid_t krid, zeb_status_t sts,
                      uint32_t state, const knl_net_full_id_t *rvy_be, uint32_t policy, uint32_t instance,
                      uint32_t seq_nr)
{
    rsc__add_krb_history(krb, rsc_krb_msg_out, p_ndb, sts, state, rvy_be);
    rsc__send_dclsts_no_log(p_fdb, p_ndb, krid, sts, state, rvy_be, policy, instance, seq_nr);
}

// Tells one back end its current state. The status combines two things, standby or not and a
// pending shadow change, while the state itself travels in its own field.
void rsc__send_bpsb_dclsts(rsc_bpsb_t *bpsb)
{
    rsc_krb_t *krb = bpsb->bpsb_krbptr;
    zeb_status_t sts;
    // If both bits were set, on would win. rsc__ChangeKRBMode clears both before it sets one.
    const bool on = (bpsb->bpsb_flags & RSC_BPSB_SHADOW_ON) != 0;
    const bool off = (bpsb->bpsb_flags & RSC_BPSB_SHADOW_OFF) != 0;
    if (bpsb->bpsb_pst == rsc_ps_standby)
        sts = on ? RSC_STS_STANDBY_SHADOW_ON : off ? RSC_STS_STANDBY_SHADOW_OFF : ZEB_STS_SRVDCLSBY;
    else
        sts = on ? RSC_STS_SHADOW_ON : off ? RSC_STS_SHADOW_OFF : ZEB_STS_OK;
    // The shadow bits are reported once. A standby with SHADOW_ON is sent
    // RSC_STS_STANDBY_SHADOW_ON now and plain ZEB_STS_SRVDCLSBY the next time. The status was
    // worked out above, so clearing must stay after it.
    bpsb->bpsb_flags &= ~(RSC_BPSB_SHADOW_ON | RSC_BPSB_SHADOW_OFF);
    rsc__send_dclsts(krb, krb->krb_fdbptr, bpsb->bpsb_ndbptr, bpsb->bpsb_krid, sts, bpsb->bpsb_pst,
                     &bpsb->bpsb_rvy_be, krb->krb_failover_policy, rsc_msg_standard, bpsb->bpsb_seq_nr);
}

// Sends every back end of the range, except skip, the range's failover policy together with that
// back end's own state and number. It goes out as advice with ZEB_STS_OK and leaves pending shadow
// bits alone, so the next rsc__send_bpsb_dclsts still reports them. rsc_handle_dclsrv passes null
// for skip, which includes the node that asked.
void rsc__BroadcastDclsts(rsc_krb_t *krb, ncf_ndb_t *skip)
{
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx))) {
        if (b->bpsb_ndbptr == skip) {
            ZEB_TRACE(rsc__sbs, "Skip update to %s", rsc_ndb_name(b->bpsb_ndbptr));
            continue;
        }
        ZEB_TRACE(rsc__sbs, "Send update to %s", rsc_ndb_name(b->bpsb_ndbptr));
        rsc__send_dclsts(krb, krb->krb_fdbptr, b->bpsb_ndbptr, b->bpsb_krid, ZEB_STS_OK, b->bpsb_pst,
                         &b->bpsb_rvy_be, krb->krb_failover_policy, rsc_msg_set_advice, b->bpsb_seq_nr);
    }
}

/* ---- record layouts ---- */

namespace {

// One list of state names serves both history layouts, so kh_ps and ph_ps cannot drift apart. A
// new state has to be added here as well as to the enumeration.
#define RSC__PS_MEMBERS                                                                                          \
    "rsc_ps_wt_tr_ok,rsc_ps_wt_quorum,rsc_ps_lcl_rec,rsc_ps_lcl_rec_fail,rsc_ps_lcl_rec_icpl,rsc_ps_lcl_rec_cpl," \
    "rsc_ps_shd_rec,rsc_ps_shd_rec_fail,rsc_ps_shd_rec_icpl,rsc_ps_shd_rec_cpl,rsc_ps_catchup,rsc_ps_standby,"    \
    "rsc_ps_active,rsc_ps_pri_act,rsc_ps_sec_act,rsc_ps_remember,rsc_ps_no_servers,rsc_ps_rundown"

// The text describes rsc_krb_t by its member names and is registered together with the struct's
// sizeof in rsc_srv_define_types. A member added to or moved in the struct needs the same change
// here.
const char *const rsc__krb_p[] = {
    "%O(rsc_krb_state_t)krb_sts%ULkrb_dclflg%ULkrb_curflg%O(rdm_optr_t)krb_low_bound_data"
    "%O(rdm_optr_t)krb_high_bound_data%C*krb_low_bound%C*krb_high_bound%ULkrb_node_count%ULkrb_node_scan_count"
    "%O(rsc_node_list_t)*krb_node_list%O(rsc_bpsb_t)*krb_pri_act_bpsbptr%O(ncf_ndb_t)*krb_prv_pri_ndbptr"
    "%O(rsc_bpsb_t)*krb_sec_act_bpsbptr%O(ncf_ndb_t)*krb_prv_sec_ndbptr"
    "%2FL(krgain_sent,general_election)krb_flags%O(ncf_fdb_t)*krb_fdbptr"
    "%O(rsc_prt_failover_policy_t)krb_failover_policy%80UBkrb_cur_inaug_pri_cluid"
    "%O(ncf_ndb_t)*krb_prv_inaug_pri_ndbptr%O(utl_his_hdr_t)k_his",
    ""};
// Same rule as for the key-range block: the names and array sizes here have to agree with
// rsc_bpsb_t, such as 64 characters for bpsb_name and 81 for bpsb_clu_alias.
const char *const rsc__bpsb_p[] = {
    "%80UBbpsb_cluid%O(ncf_ndb_t)*bpsb_ndbptr%ULbpsb_seq_nr%O(rsc_krid_t)bpsb_krid"
    "%O(rsc_prt_state_t)bpsb_pst%O(knl_net_full_id_t)bpsb_rvy_be%O(rsc_krb_t)*bpsb_krbptr%64Cbpsb_name%81Cbpsb_clu_alias"
    "%2FL(shadow_on,shadow_off)bpsb_flags",
    ""};
const char *const rsc__krb_event_p[] = {
    "E(rsc_krb_undefined,rsc_krb_msg_in,rsc_krb_msg_out,rsc_krb_no_action,rsc_krb_quorum_event,rsc_krb_delscl)",
    ""};
const char *const rsc__krb_his_p[] = {
    "%ULkh_aatime%O(rsc_krb_event_t)kh_aatype%O(rsc_krb_state_t)kh_krb_state%O(ncf_ndb_t)*kh_ndb%ULkh_sts"
    "%E(" RSC__PS_MEMBERS ")kh_ps%ULkh_quo_state%32Ckh_rvy_be",
    ""};
const char *const rsc__ppb_event_p[] = {
    "E(rsc_ppb_e_undefined,rsc_ppb_e_msg_in,rsc_ppb_e_msg_out_other,rsc_ppb_e_msg_out_master,rsc_ppb_e_no_action,"
    "rsc_ppb_e_quorum_event,rsc_ppb_e_delscl_out_all,rsc_ppb_e_ncf_event,rsc_ppb_e_no_quorate_tr)",
    ""};
const char *const rsc__ppb_his_p[] = {
    "%ULph_aatime%O(rsc_ppb_event_t)ph_aatype%O(ncf_ndb_t)*ph_ndb%ULph_sts%E(" RSC__PS_MEMBERS
    ")ph_ps%ULph_quo_state%ULph_ncf_ev%32Cph_rvy_be",
    ""};

} // namespace

// Registers the record types under the names that the layout texts use to refer to one another,
// for example rsc_krb_event_t inside the history layout. A type renamed here must be renamed in
// those texts too.
void rsc_srv_define_types(void)
{
    // The event types are enumerations held in 32-bit members, hence the literal size and
    // alignment of 4 where the records below use sizeof and alignof.
    ddc_define_ds("rsc_krb_event_t", rsc_dt_krb_event, 4, 4, 0, nullptr, "", rsc__krb_event_p);
    ddc_define_ds("rsc_ppb_event_t", rsc_dt_ppb_event, 4, 4, 0, nullptr, "", rsc__ppb_event_p);
    ddc_define_ds("rsc_bpsb_t", rsc_dt_bpsb, sizeof(rsc_bpsb_t), alignof(rsc_bpsb_t), 0, nullptr, "", rsc__bpsb_p);
    ddc_define_ds("rsc_krb_t", rsc_dt_krb, sizeof(rsc_krb_t), alignof(rsc_krb_t), 0, nullptr, "", rsc__krb_p);
    ddc_define_ds("rsc_krb_his_t", rsc_dt_krb_his, sizeof(rsc_krb_his_t), alignof(rsc_krb_his_t), 0, nullptr, "",
                  rsc__krb_his_p);
    ddc_define_ds("rsc_ppb_his_t", rsc_dt_ppb_his, sizeof(rsc_ppb_his_t), alignof(rsc_ppb_his_t), 0, nullptr, "",
                  rsc__ppb_his_p);
}

/* ---- the declaration being handled ---- */

namespace {

// What one DCLSRV brings, taken apart once.  Only the handler's own call
// chain reads it; the message stays the caller's and is never written:
// the shadow commands change the copies of flags and state here.
struct rsc__dcl_t {
    // The pointers msg, ksd, low and high all lead into the caller's message, so this struct must
    // not outlive the call that handles it.
    const rsc_qrmmsg_dclsrv_t *msg;
    ncf_ndb_t *sender;
    rsc_fad_t *fad;
    const rsc_ksd_t *ksd;   /* the declaration's descriptors (alternatives included) */
    // Number of descriptors, alternatives counted one by one. Neighbours with the same offset are
    // alternatives of one key field, so offsets 0, 0, 8 give nsegs 3 and groups 2.
    uint32_t nsegs;
    uint32_t keylen;        /* k: bytes of each bound */
    uint32_t groups;        /* key fields */
    uint32_t key_end;       /* largest offset + length */
    // The low bound follows the descriptors in the message, and the high bound follows the low one
    // directly. Both are keylen bytes of raw key data without a terminator.
    const uint8_t *low;
    const uint8_t *high;
    uint32_t dclflg;        /* declared flags, command bits cleared once carried out */
    uint32_t pst;           /* declared state */
    // Both texts stay empty when the sender's version is below RSC_DCLSRV_NAMES_VERS, as its
    // message is not read for names.
    char name[RSC_DCLSRV_NAME_SIZE];
    char alias[RSC_DCLSRV_CLUNAME_SIZE];
};

// These bits ask for a change and are no lasting property of a range. They are masked out wherever
// declared flags are copied to krb_curflg.
const uint32_t rsc__cmd_bits = RSC_DCLSRV_SHADOW_ON | RSC_DCLSRV_SHADOW_OFF;
// From this version on a sender hears of a refused shadow command.
const uint32_t rsc__vers_shdchg_answer = 30210000u;

// The refusal of a declaration: a DCLSTS with the status and nothing else.
void rsc__refuse(const rsc__dcl_t &d, rsc_krb_t *krb, zeb_status_t sts)
{
    ZEB_TRACE(rsc__sbs, "DCLSRV krid %08x from %s refused with %08X", (unsigned)d.msg->dclsrv_krid,
              rsc_ndb_name(d.sender), (unsigned)sts);
    // krb is null when no existing block matched, and the refusal then goes unrecorded. The
    // facility comes from d.fad for that reason and not from the block.
    rsc__send_dclsts(krb, d.fad->fad_facid, d.sender, d.msg->dclsrv_krid, sts, 0, nullptr, 0, rsc_msg_standard, 0);
}

// Forgets the facility's key layout, leaving no descriptors and an unknown architecture. It runs
// before a new layout is set, when the last range goes and when the facility's records are freed.
void rsc__free_key_definition(rsc_fad_t *fad)
{
    rsc_free_ksd_array(&fad->fad_tr_ksdarradr, &fad->fad_tr_nr_keysegs);
    fad->fad_minmsglen = 0;
    fad->fad_tr_access = 0;
    fad->fad_key_arch = RSC_KEY_ARCH_UNKNOWN;
}

// The first declaration of a facility on this router sets its key layout:
// one descriptor per key field (the first alternative of each).
void first_server(const rsc__dcl_t &d)
{
    rsc_fad_t *fad = d.fad;
    rsc__free_key_definition(fad);
    // The array is sized by d.groups while the loop below counts for itself, so both must agree on
    // what opens a new field: a descriptor whose offset differs from the one before it.
    auto *f = static_cast<rsc_ksd_t *>(RDM_MALLOC(rsc__sbs, sizeof(rsc_ksd_t) * (d.groups > 0 ? d.groups : 1)));
    uint32_t g = 0;
    // With offsets 0, 0, 8 the descriptors 0 and 2 are copied and g ends at 2; descriptor 1 is an
    // alternative of the first field and is left out.
    for (uint32_t i = 0; i < d.nsegs; i++)
        if (i == 0 || d.ksd[i].ksd_offset != d.ksd[i - 1].ksd_offset)
            f[g++] = d.ksd[i];
    fad->fad_tr_ksdarradr = f;
    fad->fad_tr_nr_keysegs = g;
    // Shortest message that holds the whole key. Fields at offset 0 and offset 8, each 4 bytes
    // long, give 12.
    fad->fad_minmsglen = d.key_end;
    fad->fad_tr_access = d.msg->dclsrv_access;
    // Remembers whose offsets these are. Later declarations have their offsets compared just when
    // the sender has this architecture.
    fad->fad_key_arch = (int32_t)d.sender->ndb_arch;
    ZEB_TRACE(rsc__sbs, "first server of facility %s: %u key fields, key ends at %u", rsc_fac_name(fad->fad_facid),
              (unsigned)g, (unsigned)d.key_end);
}

// Checks of a declaration against the facility and the existing ranges, in
// a fixed order: access, key fields, the adoption of offsets, overlap, a
// repeated declaration, then the flag rules of the block found.
zeb_status_t check_declare_parameters(const rsc__dcl_t &d, rsc_node_list_t *nodes, uint32_t count, rsc_krb_t **krb)
{
    // Three outcomes matter to the caller: success with *krb null means a new range, success with
    // *krb set means a back end for an existing range, and a failure may also leave *krb set, so
    // that the refusal is entered in that block's history.
    rsc_fad_t *fad = d.fad;
    *krb = nullptr;
    ncf_ndb_t *own = ncf_get_own_ndb();
    // Offsets given by a back end of the router's own architecture win.
    if (own != nullptr && fad->fad_key_arch != (int32_t)own->ndb_arch &&
        d.sender->ndb_arch == own->ndb_arch) {
        // rsc_compare_keysegs has already matched the number, types and lengths of the fields. It
        // skipped the offsets because the architectures differ, so the offsets are what is left to
        // copy, again from the first alternative of each field.
        uint32_t g = 0;
        for (uint32_t i = 0; i < d.nsegs && g < fad->fad_tr_nr_keysegs; i++)
            if (i == 0 || d.ksd[i].ksd_offset != d.ksd[i - 1].ksd_offset)
                fad->fad_tr_ksdarradr[g++].ksd_offset = d.ksd[i].ksd_offset;
        fad->fad_key_arch = (int32_t)own->ndb_arch;
        // Moved offsets move the end of the key, so the minimum message length is worked out
        // again. A last field of 4 bytes that moves from offset 4 to 8 raises it from 8 to 12.
        fad->fad_minmsglen = rsc_ksd_key_end(fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr);
        ZEB_TRACE(rsc__sbs, "facility %s adopts the key offsets of %s", rsc_fac_name(fad->fad_facid),
                  rsc_ndb_name(d.sender));
    }
    // With no tree there is nothing to overlap, and *krb stays null so that the caller creates a
    // block.
    if (fad->fad_krbroot == nullptr)
        return ZEB_STS_OK;
    rsc_krb_t *found = nullptr;
    zeb_status_t sts =
        rsc_krt_check_nodes(fad->fad_krbroot, fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr, nodes, count, &found);
    if (sts == ZEB_STS_OK)
        return ZEB_STS_OK;
    // The one acceptable clash is an exact match with an existing range, reported as
    // RSC_STS_KEYALRINS with its block. Other results count as overlap.
    if (sts != RSC_STS_KEYALRINS || found == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_KEYRANOVE);
    *krb = found;
    // A repeated declaration skips the flag rules below, since they decide whether a further back
    // end may join and this one is already a member.
    if (rsc__find_bpsb(found, d.sender) != nullptr) {
        ZEB_TRACE(rsc__sbs, "requester's bpsb already created, just return!");
        return ZEB_STS_OK;
    }
    const uint32_t cur = found->krb_curflg;
    // The exclusive or leaves a bit set where declaration and range disagree, whichever side has
    // it. A range with SHADOW set and a declaration without it fail the same way as the reverse.
    // The order of the tests decides which status the sender sees when several disagree.
    if ((d.dclflg ^ cur) & RSC_OPE_STRICT_SHD_ORDER)
        return ZEB_STS_ALLSRVSTRCT;
    if ((d.dclflg ^ cur) & RSC_OPE_NO_STANDBY)
        return ZEB_STS_FATAL(ZEB_STS_ALLSRVSTA);
    if ((d.dclflg ^ cur) & RSC_OPE_SHADOW)
        return ZEB_STS_FATAL(ZEB_STS_ALLSRVSHA);
    const rsc_bpsb_t *pri = found->krb_pri_act_bpsbptr;
    const rsc_bpsb_t *sec = found->krb_sec_act_bpsbptr;
    // Without standby and without shadowing a range is served from one node, so a primary on
    // another node rules the sender out.
    if ((d.dclflg & RSC_OPE_NO_STANDBY) && !(d.dclflg & RSC_OPE_SHADOW) && pri != nullptr &&
        pri->bpsb_ndbptr != d.sender)
        return ZEB_STS_FATAL(ZEB_STS_NOTSAMNOD);
    // Both shadow places are taken. With NO_STANDBY a further member could have no role, so it is
    // refused outright; otherwise it may join as a standby, subject to the site test below.
    if ((d.dclflg & RSC_OPE_SHADOW) && pri != nullptr && sec != nullptr) {
        if (d.dclflg & RSC_OPE_NO_STANDBY)
            return ZEB_STS_FATAL(ZEB_STS_TOOMANSHA);
        // A third member of a shadow set must share a site with one of the two.
        if (std::memcmp(d.msg->dclsrv_cluid, pri->bpsb_cluid, RSC_CLUID_SIZE) != 0 &&
            std::memcmp(d.msg->dclsrv_cluid, sec->bpsb_cluid, RSC_CLUID_SIZE) != 0)
            return ZEB_STS_FATAL(ZEB_STS_TOOMANSHA);
    }
    return ZEB_STS_OK;
}

// Builds the block for a new range and takes over the node list, which rsc_delete_krb later frees.
// The block is a child of the facility record at once, so walks over the facility's blocks find it
// even before rsc_insert_tree has run.
rsc_krb_t *create_krb(rsc_fad_t *fad, const rsc__dcl_t &d, rsc_node_list_t *nodes, uint32_t count)
{
    auto *krb = static_cast<rsc_krb_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_krb));
    std::memset(krb, 0, sizeof *krb);
    // The zeroed extra byte puts a terminator after the key bytes and keeps the size above zero.
    krb->krb_low_bound_data = static_cast<uint8_t *>(RDM_CALLOC(rsc__sbs, (size_t)d.keylen + 1));
    krb->krb_high_bound_data = static_cast<uint8_t *>(RDM_CALLOC(rsc__sbs, (size_t)d.keylen + 1));
    std::memcpy(krb->krb_low_bound_data, d.low, d.keylen);
    std::memcpy(krb->krb_high_bound_data, d.high, d.keylen);
    krb->krb_fdbptr = fad->fad_facid;
    // The texts are built with the declaration's own descriptors, because the bounds in the
    // message are laid out by those and not by the facility's.
    krb->krb_low_bound = rsc_new_bound_string(d.low, d.ksd, d.nsegs);
    krb->krb_high_bound = rsc_new_bound_string(d.high, d.ksd, d.nsegs);
    krb->krb_node_list = nodes;
    krb->krb_node_count = count;
    krb->krb_node_scan_count = count;
    // A new range starts blocked; update_krb has the state worked out once the first back end is
    // attached.
    krb->krb_sts = rsc_kr_blocked;
    return krb;
}

// A shadow on (or off) command carried by a declaration.
zeb_status_t rsc__ChangeKRBMode(rsc_krb_t *krb, rsc__dcl_t &d)
{
    // Both refusals come before the first change to the block or to d, so a failed command leaves
    // an existing range as it was. When both command bits are set, on is carried out.
    const bool on = (d.dclflg & RSC_DCLSRV_SHADOW_ON) != 0;
    const zeb_status_t cmd = on ? ZEB_STS_PRTSHDWON : ZEB_STS_PRTSHDWOFF;
    const char *fac = rsc_fac_name(krb->krb_fdbptr);
    const int krid = (int)d.msg->dclsrv_krid;
    if (!ncf_check_version_by_role(krb->krb_fdbptr, 1, 2, RSC_MSG_POLICY_VERS, 0)) {
        // The sender's version decides about the log entries alone; the status is returned either
        // way.
        if (d.sender->ndb_vers <= RSC_MSG_POLICY_VERS) {
            (void)ERR_LOG(ZEB_STS_PRTSETFAILTR);
            (void)ERR_LOG(ZEB_STS_PRTCMDFRMBE, fac, krid, rsc_ndb_name(d.sender));
            (void)ERR_LOG(cmd);
            (void)ERR_LOG(ZEB_STS_BENOTALL032);
        }
        return RSC_STS_SHDCHG_OLDVER;
    }
    if (on) {
        krb->krb_curflg |= RSC_OPE_SHADOW;
        d.dclflg |= RSC_OPE_SHADOW;
    } else {
        // Shadowing can be switched off while some back end of the range is in the remember state.
        // A block just created has no back ends yet, so an off command on it ends in
        // RSC_STS_SHDCHG_NOREMEMBER and the caller removes the block again.
        bool remember = false;
        uint32_t ctx = 0;
        while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx)))
            remember = remember || b->bpsb_pst == rsc_ps_remember;
        if (!remember) {
            (void)ERR_LOG(ZEB_STS_PRTSETFAILTR);
            (void)ERR_LOG(ZEB_STS_PRTCMDFRMBE, fac, krid, rsc_ndb_name(d.sender));
            (void)ERR_LOG(cmd);
            (void)ERR_LOG(ZEB_STS_PRTMODRMBR);
            return RSC_STS_SHDCHG_NOREMEMBER;
        }
        krb->krb_curflg &= ~RSC_OPE_SHADOW;
        d.dclflg &= ~RSC_OPE_SHADOW;
    }
    // The sender may have no state block yet and would be missed by the loop below. Changing the
    // copy in d makes update_krb give it the same state as the others.
    d.pst = rsc_ps_wt_tr_ok;
    uint32_t ctx = 0;
    while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &ctx))) {
        b->bpsb_pst = rsc_ps_wt_tr_ok;
        // Clearing both bits first keeps a still unreported earlier change from standing beside
        // the new one. The bit set here picks the status in rsc__send_bpsb_dclsts.
        b->bpsb_flags &= ~(RSC_BPSB_SHADOW_ON | RSC_BPSB_SHADOW_OFF);
        b->bpsb_flags |= on ? RSC_BPSB_SHADOW_ON : RSC_BPSB_SHADOW_OFF;
    }
    (void)ERR_LOG(ZEB_STS_PRTCMDFRMBE, fac, krid, rsc_ndb_name(d.sender));
    (void)ERR_LOG(cmd);
    // The command is done. With the bits gone, d.dclflg holds lasting flags, with SHADOW as the
    // command left it.
    d.dclflg &= ~rsc__cmd_bits;
    return ZEB_STS_OK;
}

// Attaches the sender to the range, or refreshes it, settles its sequence number and then has the
// states worked out anew. State and recovery node are stored before rsc_set_krb_from_bpsbs, since
// that call works from the state blocks.
void update_krb(rsc_krb_t *krb, const rsc__dcl_t &d)
{
    // Flags already in force are kept; a joining back end had to match them in
    // check_declare_parameters.
    if (krb->krb_curflg == 0)
        krb->krb_curflg = d.dclflg & ~rsc__cmd_bits;
    rsc_bpsb_t *bpsb = rsc__find_bpsb(krb, d.sender);
    if (bpsb == nullptr) {
        bpsb = static_cast<rsc_bpsb_t *>(RDM_CREATE(rsc__sbs, krb, rsc_dt_bpsb));
        std::memset(bpsb, 0, sizeof *bpsb);
        std::memcpy(bpsb->bpsb_cluid, d.msg->dclsrv_cluid, RSC_CLUID_SIZE);
        bpsb->bpsb_ndbptr = d.sender;
        bpsb->bpsb_krbptr = krb;
        bpsb->bpsb_krid = d.msg->dclsrv_krid;
        std::snprintf(bpsb->bpsb_name, sizeof bpsb->bpsb_name, "%s", d.name);
        std::snprintf(bpsb->bpsb_clu_alias, sizeof bpsb->bpsb_clu_alias, "%s", d.alias);
        // The new back end follows the key range's shadow mode.
        const bool krb_shadow = (krb->krb_curflg & RSC_OPE_SHADOW) != 0;
        const bool dcl_shadow = (d.dclflg & RSC_OPE_SHADOW) != 0;
        if (krb_shadow && !dcl_shadow)
            bpsb->bpsb_flags |= RSC_BPSB_SHADOW_ON;
        if (!krb_shadow && dcl_shadow)
            bpsb->bpsb_flags |= RSC_BPSB_SHADOW_OFF;
    }
    // A back end re-declaring after a restart may come with a new krid.
    bpsb->bpsb_krid = d.msg->dclsrv_krid;
    rsc__add_krb_history(krb, rsc_krb_msg_in, d.sender, ZEB_STS_OK, d.pst, &d.msg->dclsrv_rvy_be);

    const uint32_t seq = d.msg->dclsrv_seq_nr;
    // A sender without a number goes behind all others. With 1 and 3 in use it gets 4. A back end
    // created just above still has 0 and does not affect the maximum.
    if (seq == 0) {
        // The caller refused a range whose highest number would wrap.
        bpsb->bpsb_seq_nr = get_cur_seq_nr(krb) + 1;
        ZEB_TRACE(rsc__sbs, "Assigning %s a seq_nr of %u", rsc_ndb_name(d.sender), (unsigned)bpsb->bpsb_seq_nr);
    } else {
        // A new block takes the supplied number quietly. The log entry below is for a number that
        // replaces a different one, for example 2 declared where 1 was held.
        if (bpsb->bpsb_seq_nr == 0) {
            bpsb->bpsb_seq_nr = seq;
            ZEB_TRACE(rsc__sbs, "Adopting sequence number supplied by %s : %u", rsc_ndb_name(d.sender), (unsigned)seq);
        }
        if (bpsb->bpsb_seq_nr != seq) {
            bpsb->bpsb_seq_nr = seq;
            (void)ERR_LOG(ZEB_STS_PRTNEWPRITR, rsc_fac_name(krb->krb_fdbptr), (int)d.msg->dclsrv_krid,
                          rsc_ndb_name(d.sender), (unsigned)seq);
        }
        const rsc_bpsb_t *pri = krb->krb_pri_act_bpsbptr;
        const rsc_bpsb_t *sec = krb->krb_sec_act_bpsbptr;
        // A lower number stands for a higher claim, so a sender at or ahead of the primary reopens
        // the choice. If the sender is itself the primary, its number was just set to seq and the
        // comparison holds as well. A node that was primary before triggers it too.
        if ((pri != nullptr && seq <= pri->bpsb_seq_nr) || d.sender == krb->krb_prv_pri_ndbptr) {
            krb->krb_flags |= RSC_KRB_GENERAL_ELECTION;
            ZEB_TRACE(rsc__sbs, "Calling general election of primary");
        } else if ((sec != nullptr && sec->bpsb_seq_nr >= seq) || d.sender == krb->krb_prv_sec_ndbptr) {
            ZEB_TRACE(rsc__sbs, "May need new secondary, if in same site");
        }
    }
    bpsb->bpsb_pst = d.pst;
    bpsb->bpsb_rvy_be = d.msg->dclsrv_rvy_be;
    rsc_set_krb_from_bpsbs(krb);
    // The election sent nothing when it left the state as declared: confirm.
    if (bpsb->bpsb_pst == d.pst)
        rsc__send_bpsb_dclsts(bpsb);
}

// The sender must be a back end of the facility as configured here: a
// DCLSRV from any other node would plant key ranges for it.
bool rsc__sender_is_backend(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    // The configured role is tested, so whether the back end is connected at the moment plays no
    // part. A null facility or node counts as no back end.
    ncf_fac_t *f = p_fdb != nullptr && p_ndb != nullptr ? ncf_get_fac(p_ndb, p_fdb) : nullptr;
    return f != nullptr && (f->fac_be & ncf_rol_cfg) != 0;
}

} // namespace

// Compares declared descriptors with the facility's key fields. A declaration may carry several
// alternatives per field, while the facility has one descriptor each. Offsets are compared when
// same is set, since another architecture may align the same fields differently.
zeb_status_t rsc_compare_keysegs(uint32_t n, const rsc_ksd_t *dcl, uint32_t fac_n, const rsc_ksd_t *fac, int same)
{
    // Number of facility fields matched so far. Declared offsets 0, 0, 8 against two facility
    // fields end with cur at 2 and pass.
    uint32_t cur = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (std::memcmp(dcl[i].ksd_blid, RSC_KSD_BLID, 4) != 0)
            return ZEB_STS_FATAL(ZEB_STS_INVKEYFMT);
        if (i == 0 || dcl[i].ksd_offset != dcl[i - 1].ksd_offset) {
            // More declared fields than the facility has. The test also keeps the index below
            // within fac. The opposite case, too few fields, shows up in the final comparison of
            // cur with fac_n.
            if (cur >= fac_n)
                return ZEB_STS_FATAL(ZEB_STS_NRSEGSDIF);
            const rsc_ksd_t &f = fac[cur++];
            if (dcl[i].ksd_dtyp != f.ksd_dtyp)
                return ZEB_STS_FATAL(ZEB_STS_DATTYPDIF);
            if (same && dcl[i].ksd_offset != f.ksd_offset)
                return ZEB_STS_FATAL(ZEB_STS_KEYOFFDIF);
            if (dcl[i].ksd_length != f.ksd_length)
                return ZEB_STS_FATAL(ZEB_STS_KEYLENDIF);
        } else if (dcl[i].ksd_dtyp != dcl[i - 1].ksd_dtyp) {
            return ZEB_STS_FATAL(ZEB_STS_DATTYPDIF);
        }
    }
    return cur == fac_n ? ZEB_STS_OK : ZEB_STS_FATAL(ZEB_STS_NRSEGSDIF);
}

// Sets the range's failover policy on a back end's request. It does nothing for a null block,
// which is what the handler passes when the declared range does not exist here.
void rsc__UpdateKrbPolicy(uint32_t policy, rsc_krb_t *krb, ncf_ndb_t *p_ndb, rsc_krid_t krid)
{
    if (krb == nullptr)
        return;
    // rsc_prt_pre_v32_compatibilty is the highest value accepted. A number above it leaves the
    // current policy in place, and the sender gets no error.
    if (policy > rsc_prt_pre_v32_compatibilty) {
        ZEB_TRACE(rsc__sbs, "policy %u from %s for krid %08x is unknown: ignored", (unsigned)policy, rsc_ndb_name(p_ndb),
                  (unsigned)krid);
        return;
    }
    const char *fac = rsc_fac_name(krb->krb_fdbptr);
    ZEB_TRACE(rsc__sbs, "Request received from node %s to update failover policy for %s:%d to %s", rsc_ndb_name(p_ndb),
              fac, (int)krid, rsc_failover_policy_to_str(policy));
    krb->krb_failover_policy = policy;
    (void)ERR_LOG(ZEB_STS_PRTNEWFPOLTR, fac, (int)krid, rsc_ndb_name(p_ndb), rsc_failover_policy_to_str(policy));
}

// Handles one declaration from a back end. Malformed or misdirected messages are dropped without
// an answer; a well-formed one that breaks a rule is refused with a DCLSTS. What passes either
// changes the failover policy alone, or creates or finds the range, carries out a shadow command
// and attaches the sender.
void rsc_handle_dclsrv(rsc_fad_t *fad, const rsc_qrmmsg_dclsrv_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    if (fad == nullptr || msg == nullptr || p_ndb == nullptr || len < sizeof(rsc_qrmmsg_dclsrv_t))
        return;
    // The dispatcher checked the message against its length; callers
    // inside the process get the same check.
    const char *why = nullptr;
    // A node whose version is not known yet, shown as 0, is checked as version 1.
    const uint32_t vers = p_ndb->ndb_vers != 0 ? p_ndb->ndb_vers : 1;
    if (zeb_sts_failed(rsc__check_msg(msg, len, 0, vers, &why)) || msg->qrmmsg_header.type != QRMMSG_K_DCLSRV) {
        ZEB_TRACE(rsc__sbs, "DCLSRV of %u bytes from %s dropped: %s", (unsigned)len, rsc_ndb_name(p_ndb),
                  why != nullptr ? why : "not a DCLSRV");
        return;
    }
    if (!(fad->fad_flags & rsc_fad_tr) || !rsc__sender_is_backend(fad->fad_facid, p_ndb)) {
        ZEB_TRACE(rsc__sbs, "DCLSRV krid %08x from %s for fac %s dropped: %s", (unsigned)msg->dclsrv_krid,
                  rsc_ndb_name(p_ndb), rsc_fac_name(fad->fad_facid),
                  (fad->fad_flags & rsc_fad_tr) ? "not a back end of the facility" : "not a router here");
        return;
    }
    // Zeroed so that name and alias are empty texts for senders that supply none.
    rsc__dcl_t d{};
    d.msg = msg;
    d.sender = p_ndb;
    d.fad = fad;
    const auto *base = reinterpret_cast<const uint8_t *>(msg);
    d.nsegs = msg->dclsrv_nr_keysegs;
    d.ksd = reinterpret_cast<const rsc_ksd_t *>(base + sizeof *msg);
    d.keylen = rsc_ksd_key_length(d.nsegs, d.ksd);
    d.groups = rsc_ksd_count_groups(d.nsegs, d.ksd);
    d.key_end = rsc_ksd_key_end(d.nsegs, d.ksd);
    // Each descriptor takes 16 bytes. With 2 descriptors and a key of 8 bytes, the low bound
    // starts 32 bytes after the fixed part, the high bound at 40 and the names at 48.
    d.low = base + sizeof *msg + 16u * d.nsegs;
    d.high = d.low + d.keylen;
    d.dclflg = msg->dclsrv_dclflg;
    d.pst = msg->dclsrv_pst;
    if (p_ndb->ndb_vers >= RSC_DCLSRV_NAMES_VERS) {
        const char *names = reinterpret_cast<const char *>(d.high + d.keylen);
        std::snprintf(d.name, sizeof d.name, "%s", names);
        std::snprintf(d.alias, sizeof d.alias, "%s", names + RSC_DCLSRV_NAME_SIZE);
    }
    ZEB_TRACE(rsc__sbs, "DCLSRV krid %08x from %s for fac %s: %u descriptors, state %s, seq %u, flags %08x",
              (unsigned)msg->dclsrv_krid, rsc_ndb_name(p_ndb), rsc_fac_name(fad->fad_facid), (unsigned)d.nsegs,
              rsc_ps_to_str(d.pst), (unsigned)msg->dclsrv_seq_nr, (unsigned)d.dclflg);

    // Descriptors no back end sends never reach the facility's layout.
    if (d.nsegs == 0 || zeb_sts_failed(rsc_ksd_check(d.nsegs, d.ksd))) {
        rsc__refuse(d, nullptr, ZEB_STS_FATAL(ZEB_STS_INVKEYFMT));
        return;
    }
    // While the tree is empty a declaration sets the layout anew. If it is then refused, its
    // layout stays behind, but the next declaration replaces it here.
    if (fad->fad_krbroot == nullptr)
        first_server(d);
    if (d.groups != fad->fad_tr_nr_keysegs) {
        rsc__refuse(d, nullptr, ZEB_STS_FATAL(ZEB_STS_NRSEGSDIF));
        return;
    }
    if (msg->dclsrv_access != fad->fad_tr_access) {
        rsc__refuse(d, nullptr, ZEB_STS_FATAL(ZEB_STS_NOACCESS));
        return;
    }
    // The last argument asks for equal offsets when the sender's architecture is the one the
    // facility's offsets came from. Otherwise check_declare_parameters may adopt the sender's
    // offsets.
    zeb_status_t sts = rsc_compare_keysegs(d.nsegs, d.ksd, fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr,
                                           (int32_t)p_ndb->ndb_arch == fad->fad_key_arch);
    if (zeb_sts_failed(sts)) {
        rsc__refuse(d, nullptr, sts);
        return;
    }
    // Once filled, the list belongs to this function until create_krb takes it over. Each path
    // that does not create a block has to free it.
    rsc_node_list_t *nodes = nullptr;
    uint32_t count = 0;
    sts = rsc_create_node_list(fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr, d.ksd, d.low, d.high, d.nsegs, &nodes,
                               &count);
    if (zeb_sts_failed(sts)) {
        rsc__refuse(d, nullptr, sts);
        return;
    }
    rsc_krb_t *krb = nullptr;
    sts = check_declare_parameters(d, nodes, count, &krb);
    // A state, krid or number that no back end sends is refused before it
    // changes anything.  A number of all ones would make the next
    // assignment (highest plus one) wrap to 0, the "no number" value.
    if (zeb_sts_ok(sts) && (d.pst >= RSC_PRT_PS_COUNT || msg->dclsrv_krid == 0 || msg->dclsrv_seq_nr == UINT32_MAX ||
                            (msg->dclsrv_seq_nr == 0 && krb != nullptr && get_cur_seq_nr(krb) == UINT32_MAX))) {
        ZEB_TRACE(rsc__sbs, "DCLSRV from %s: state %u, krid %08x or seq %u out of range", rsc_ndb_name(p_ndb),
                  (unsigned)d.pst, (unsigned)msg->dclsrv_krid, (unsigned)msg->dclsrv_seq_nr);
        sts = ZEB_STS_FATAL(ZEB_STS_INVMSGFMT);
    }
    if (zeb_sts_failed(sts)) {
        rsc_free_node_list(nodes, count);
        rsc__refuse(d, krb, sts);
        return;
    }
    const uint8_t instance = msg->qrmmsg_header.instance;
    // Here the declaration is just a carrier for a policy change: no block is created, no back end
    // attached and no state changed. The policy is updated before the broadcast because the
    // broadcast sends the value stored in the block.
    if (p_ndb->ndb_vers >= RSC_MSG_POLICY_VERS &&
        (instance == rsc_msg_set_advice || instance == rsc_msg_set_pls_forward)) {
        rsc_free_node_list(nodes, count);
        rsc__UpdateKrbPolicy(msg->qrmmsg_header.failover_policy, krb, p_ndb, msg->dclsrv_krid);
        if (instance == rsc_msg_set_pls_forward && krb != nullptr)
            rsc__BroadcastDclsts(krb, nullptr);
        return;
    }
    rsc_dump_tree("before updating tree", fad);
    bool created = false;
    // The existing block has its own node list for the same range, so the new one is not needed.
    if (krb != nullptr) {
        rsc_free_node_list(nodes, count);
    } else {
        // From here the node list is freed through the block; freeing it separately as well would
        // release it twice.
        krb = create_krb(fad, d, nodes, count);
        sts = rsc_insert_tree(fad, krb);
        if (sts != ZEB_STS_OK) {
            // cannot happen: the same check passed just above
            rsc_delete_krb(krb);
            rsc__refuse(d, nullptr, ZEB_STS_FATAL(ZEB_STS_KEYRANOVE));
            return;
        }
        // Remembered so that a failed shadow command can undo the creation.
        created = true;
        // The flags in force come from the creating declaration before a
        // shadow command it carries changes them: a command alone would
        // otherwise leave SHADOW as the range's only flag.
        krb->krb_curflg = d.dclflg & ~rsc__cmd_bits;
        env_get_node_counters()->tr_ptn_activations++;
        // An unknown policy does not cost the sender its declaration; the new range falls back to
        // rsc_prt_fail_to_standby.
        krb->krb_failover_policy = msg->qrmmsg_header.failover_policy <= rsc_prt_pre_v32_compatibilty
                                       ? msg->qrmmsg_header.failover_policy
                                       : (uint32_t)rsc_prt_fail_to_standby;
    }
    // Runs before update_krb, which needs the changed flags and state in d.
    if (d.dclflg & rsc__cmd_bits) {
        sts = rsc__ChangeKRBMode(krb, d);
        if (sts != ZEB_STS_OK) {
            ZEB_TRACE(rsc__sbs, "rsc__ChangeKRBMode failed with sts=%d", (int)sts);
            // Older senders get no answer to a refused command. For a block created just now the
            // history is bypassed by passing null, as the block is removed right after.
            if (p_ndb->ndb_vers >= rsc__vers_shdchg_answer)
                rsc__send_dclsts(created ? nullptr : krb, fad->fad_facid, p_ndb, msg->dclsrv_krid, sts, 0, nullptr,
                                 0, rsc_msg_standard, 0);
            // A block made for this declaration alone does not stay empty.
            if (created)
                rsc__remove_krb(fad, krb);
            return;
        }
    }
    update_krb(krb, d);
    rsc_dump_tree("after updating tree", fad);
}

/* ---- key-range blocks and the facility's tree ---- */

void rsc_delete_krb(rsc_krb_t *krb)
{
    if (krb == nullptr)
        return;
    // Frees what the block owns and then the record itself. The tree's nodes belong to the block,
    // so callers have to take them out of the tree first or, inside a rebuild, report no nodes for
    // it.
    if (krb->krb_low_bound_data != nullptr)
        RDM_FREE(rsc__sbs, krb->krb_low_bound_data);
    if (krb->krb_high_bound_data != nullptr)
        RDM_FREE(rsc__sbs, krb->krb_high_bound_data);
    rsc_delete_bound_string(krb->krb_low_bound);
    rsc_delete_bound_string(krb->krb_high_bound);
    rsc_free_node_list(krb->krb_node_list, krb->krb_node_count);
    krb->krb_node_list = nullptr;
    krb->krb_node_count = 0;
    RDM_DELETE(rsc__sbs, krb); /* its state blocks and history with it */
}

// Puts the block's nodes into the facility's tree. An exact duplicate and an overlap both return
// without raising the count of server classes, and the block stays the caller's to delete.
zeb_status_t rsc_insert_tree(rsc_fad_t *fad, rsc_krb_t *krb)
{
    ZEB_TRACE(rsc__sbs, "RSC_INSERT_KRB called, facility %s, KRB %p", rsc_fac_name(fad->fad_facid), (void *)krb);
    ZEB_TRACE(rsc__sbs, "Number of nodes to be inserted : %u", (unsigned)krb->krb_node_count);
    rsc_krb_t *existing = nullptr;
    zeb_status_t sts = rsc_krt_insert_nodes(&fad->fad_krbroot, fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr,
                                            krb->krb_node_list, krb->krb_node_count, krb, &existing);
    if (sts == RSC_STS_KEYALRINS) {
        ZEB_TRACE(rsc__sbs, "RSC_STS_KEYALRINS: Duplicate entry found Not going to insert into tree");
        return sts;
    }
    if (sts != ZEB_STS_OK) {
        ZEB_TRACE(rsc__sbs, "KRB %p overlaps the tree (%08X): not inserted", (void *)krb, (unsigned)sts);
        return sts;
    }
    // Counts blocks and not nodes: a range with three nodes adds 1. The functions that delete
    // ranges count the blocks afresh.
    fad->fad_facid->fdb_cn_rsc_tr_server_classes++;
    return ZEB_STS_OK;
}

namespace {

// What rsc_delete_tree passes to each step of the rebuild. A null lost removes every block;
// otherwise that node's back ends go, limited to one krid unless krid is 0.
struct rsc__rebuild_t {
    rsc_fad_t *fad;
    ncf_ndb_t *lost;
    rsc_krid_t krid;
    // Collected during the rebuild and worked off after it, as the tree is incomplete while blocks
    // are still being visited.
    std::vector<rsc_krb_t *> elect; /* blocks that lost their primary or secondary */
};

// Raises the key-range loss event with the range's bounds as data. It reads the block's first
// node, so it has to run before the block is deleted. Without nodes or key fields there are no
// bounds to report and no event is raised.
void rsc__raise_krloss(rsc_fad_t *fad, rsc_krb_t *krb)
{
    if (krb->krb_node_count == 0 || fad->fad_tr_nr_keysegs == 0)
        return;
    // The event names the range in the facility's layout: the block's
    // first node (with alternatives, the first combination).
    const rsc_node_list_t &n = krb->krb_node_list[0];
    const uint32_t size = rsc_kr_event_data_size(fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr);
    std::vector<uint8_t> buf(size);
    const uint32_t len = rsc_make_kr_event_data(buf.data(), size, fad->fad_tr_ksdarradr, fad->fad_tr_nr_keysegs,
                                                n.krb_low_bound_data, n.krb_high_bound_data);
    (void)brm_create_event(fad->fad_facid, 1, 0, ZEB_EVTNUM_KEYRANGELOSS, "*", buf.data(), len, 5);
}

// Called for each block during a rebuild. The block stays in the tree through the nodes handed
// back in *nodes and *count; null and 0 leave it out. Depending on the context it drops one back
// end, the whole block or nothing.
void rsc__rebuild_one(rsc_krb_t *krb, void *ctx, rsc_node_list_t **nodes, uint32_t *count)
{
    auto *r = static_cast<rsc__rebuild_t *>(ctx);
    krb->krb_node_scan_count = krb->krb_node_count;
    if (r->lost != nullptr) {
        rsc_bpsb_t *b = rsc__find_bpsb(krb, r->lost);
        // The lost node does not serve this range, or serves it under another krid, so the block
        // goes back with all its nodes.
        if (b == nullptr || (r->krid != 0 && b->bpsb_krid != r->krid)) {
            *nodes = krb->krb_node_list;
            *count = krb->krb_node_count;
            return;
        }
        // The event takes its krid from the state block and so has to be built before that block
        // is deleted. A failure to post it is traced and does not stop the removal.
        rsc_tr_be_loss_t ev{r->fad->fad_facid->fdb_id, r->lost->ndb_sequence, b->bpsb_krid};
        if (zeb_sts_failed(evt_gen(env_sbs_rsc, rsc_evt_tr_be_loss, &ev, sizeof ev)))
            ZEB_TRACE(rsc__sbs, "back-end loss event for krid %08x not posted", (unsigned)b->bpsb_krid);
        ZEB_TRACE(rsc__sbs, "deleting bpsb for node %s", rsc_ndb_name(r->lost));
        // Noted before the pointers are cleared, because the question whether an election is
        // needed comes after the deletion. The pointers themselves must not be left leading to a
        // deleted block.
        const bool was_pri = krb->krb_pri_act_bpsbptr == b;
        const bool was_sec = krb->krb_sec_act_bpsbptr == b;
        if (was_pri)
            krb->krb_pri_act_bpsbptr = nullptr;
        if (was_sec)
            krb->krb_sec_act_bpsbptr = nullptr;
        RDM_DELETE(rsc__sbs, b);
        uint32_t bctx = 0;
        // Other back ends remain, so the range stays. A new election is due when the primary or
        // secondary went; the loss of a standby changes neither place.
        if (rdm_find(krb, rsc_dt_bpsb, &bctx) != nullptr) {
            if (was_pri || was_sec)
                r->elect.push_back(krb);
            *nodes = krb->krb_node_list;
            *count = krb->krb_node_count;
            return;
        }
    }
    // No back end left (or every block goes): the front ends hear of it.
    rsc__raise_krloss(r->fad, krb);
    rsc_delete_krb(krb);
    *nodes = nullptr;
    *count = 0;
}

struct rsc__remove_one_t {
    rsc_krb_t *victim;
};
// Rebuild step that leaves out one block and hands the others back unchanged. It does not delete
// the victim; rsc__remove_krb does so afterwards.
void rsc__remove_one(rsc_krb_t *krb, void *ctx, rsc_node_list_t **nodes, uint32_t *count)
{
    const bool gone = static_cast<rsc__remove_one_t *>(ctx)->victim == krb;
    *nodes = gone ? nullptr : krb->krb_node_list;
    *count = gone ? 0 : krb->krb_node_count;
}

// Counts the facility's block records instead of tree nodes, since one block can own several
// nodes. Deleted blocks have to be gone before it is called.
uint32_t rsc__count_tree_blocks(rsc_fad_t *fad)
{
    uint32_t n = 0, ctx = 0;
    while (rdm_find(fad, rsc_dt_krb, &ctx) != nullptr)
        n++;
    return n;
}

} // namespace

// Takes one block out of the tree and deletes it. The rebuild comes first, while the nodes still
// exist. No loss event is raised, unlike in rsc_delete_tree, as the block was made for a
// declaration that failed and never had a back end.
void rsc__remove_krb(rsc_fad_t *fad, rsc_krb_t *krb)
{
    rsc__remove_one_t r{krb};
    rsc_krt_rebuild(&fad->fad_krbroot, fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr, rsc__remove_one, &r);
    rsc_delete_krb(krb);
    fad->fad_facid->fdb_cn_rsc_tr_server_classes = rsc__count_tree_blocks(fad);
}

// Removes the ranges, or the back ends, selected by lost and krid. The tree is rebuilt from what
// remains, elections follow, and if nothing remains the key layout is dropped and the connected
// front ends are told.
void rsc_delete_tree(rsc_fad_t *fad, ncf_ndb_t *lost, rsc_krid_t krid)
{
    if (fad == nullptr)
        return;
    ZEB_TRACE(rsc__sbs, "rsc_delete_tree: facility %s", rsc_fac_name(fad->fad_facid));
    const bool had = fad->fad_krbroot != nullptr;
    // Without a tree there is nothing to remove, and the front ends are not messaged a second time
    // about a facility already empty.
    if (!had)
        return;
    rsc_dump_tree("before cleaning tree", fad);
    fad->fad_facid->fdb_cn_rsc_tr_server_classes = 0;
    rsc__rebuild_t r{fad, lost, krid, {}};
    rsc_krt_rebuild(&fad->fad_krbroot, fad->fad_tr_nr_keysegs, fad->fad_tr_ksdarradr, rsc__rebuild_one, &r);
    fad->fad_facid->fdb_cn_rsc_tr_server_classes = rsc__count_tree_blocks(fad);
    // Elections run on the rebuilt tree, once every block is in place.
    for (rsc_krb_t *krb : r.elect)
        rsc_set_krb_from_bpsbs(krb);
    rsc_dump_tree("after cleaning tree", fad);
    // Ranges remain, so the key layout they were checked against has to stay.
    if (fad->fad_krbroot != nullptr)
        return;
    ZEB_TRACE(rsc__sbs, "No more servers for facility %s", rsc_fac_name(fad->fad_facid));
    // The next declaration after this may come with a different key layout; first_server then sets
    // it.
    rsc__free_key_definition(fad);
    ncf_ndb_t **fes = nullptr;
    uint32_t n = 0;
    zeb_status_t sts = ncf_get_address_list_ex(rsc__sbs, fad->fad_facid, NCF_KIND_CONNECTED, NCF_SEL_TR_FES, 1024,
                                               &fes, &n);
    if (zeb_sts_ok(sts) && fes != nullptr) {
        ZEB_TRACE(rsc__sbs, "%u FE nodes messaged", (unsigned)n);
        if (n != 0)
            rsc_send_keyinf(fad->fad_facid, fes);
    }
    ncf_free_address_list(rsc__sbs, fes);
}

// Releases the router's records when the facility record goes. The tree is cleared before the
// blocks, whose nodes it refers to. No events are raised, no elections run and no front end is
// messaged.
void rsc_srv_free_fad_records(rsc_fad_t *fad)
{
    if (fad == nullptr)
        return;
    rsc_krt_clear(&fad->fad_krbroot);
    uint32_t ctx = 0;
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &ctx)))
        rsc_delete_krb(krb);
    rsc__free_key_definition(fad);
}

// An unknown facility or a missing routine gives ZEB_STS_OK without a single call, so success does
// not prove that any range was visited.
zeb_status_t rsc_traverse_tree(ncf_fdb_t *p_fdb, rsc_krt_routine_t routine, void *ctx)
{
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr || routine == nullptr)
        return ZEB_STS_OK;
    return rsc_krt_traverse(fad->fad_krbroot, routine, ctx);
}

// Checks that a key lies within the partition named by krid.
zeb_status_t rsc_enq_in_key_range(ncf_fdb_t *p_fdb, uint32_t krid, const void *data, uint32_t len)
{
    const uint32_t kind = RSC_KRID_KIND(krid);
    // The three call-out kinds are not bound to a key range, so they pass before any partition is
    // looked up.
    if (kind == RSC_KRID_KIND_FE_CALL_OUT || kind == RSC_KRID_KIND_TR_CALL_OUT || kind == RSC_KRID_KIND_BE_CALL_OUT)
        return ZEB_STS_OK;
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    rsc_ppb_t *ppb = fad != nullptr ? rsc__find_ppb_by_krid(fad, krid) : nullptr;
    // An unknown facility or partition answers like a key out of range, not as a success.
    if (ppb == nullptr)
        return RSC_STS_KEY_NOT_IN_RANGE;
    // The partition's own descriptors and count; data shorter than the key
    // is refused rather than waved through unchecked.
    return rsc_krd_check_key(&ppb->ppb_krd, data, len);
}

/* ---- node-network and journal events on the router ---- */

void rsc__tree_be_lost(rsc_fad_t *fad, ncf_ndb_t *p_ndb)
{
    // krid 0 selects every range the node serves in this facility.
    rsc_delete_tree(fad, p_ndb, 0);
}

namespace {

// A back end waiting after a failed recovery is sent back to recover.
bool rsc__restart_recovery(rsc_bpsb_t *b)
{
    // Each failed state goes back to the recovery it came from, local or shadow. bpsb_rvy_be is
    // left alone, so the message names the same recovery node as before. Other states return false
    // and nothing is sent.
    if (b->bpsb_pst == rsc_ps_lcl_rec_fail)
        b->bpsb_pst = rsc_ps_lcl_rec;
    else if (b->bpsb_pst == rsc_ps_shd_rec_fail)
        b->bpsb_pst = rsc_ps_shd_rec;
    else
        return false;
    rsc__send_bpsb_dclsts(b);
    return true;
}

} // namespace

// Restarts every failed recovery in the facility, whatever node it was to recover from.
// rsc__retry_router_recoveries is the narrower form for one node.
void rsc__retry_wait_jnl_partitions(rsc_fad_t *fad)
{
    uint32_t kctx = 0;
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &kctx))) {
        uint32_t bctx = 0;
        while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &bctx)))
            if (b->bpsb_pst == rsc_ps_lcl_rec_fail || b->bpsb_pst == rsc_ps_shd_rec_fail) {
                ZEB_TRACE(rsc__sbs, "be %s krid %x was waiting to recover: restart after trim",
                          rsc_ndb_name(b->bpsb_ndbptr), (unsigned)b->bpsb_krid);
                (void)rsc__restart_recovery(b);
            }
    }
}

// Restarts the failed recoveries that were directed at the given node. With one back end waiting
// for node A and another for node B, a call for A moves the first and leaves the second waiting.
void rsc__retry_router_recoveries(rsc_fad_t *fad, const knl_net_full_id_t *node)
{
    if (fad == nullptr || node == nullptr || !(fad->fad_flags & rsc_fad_tr))
        return;
    uint32_t kctx = 0;
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &kctx))) {
        uint32_t bctx = 0;
        while (auto *b = static_cast<rsc_bpsb_t *>(rdm_find(krb, rsc_dt_bpsb, &bctx)))
            if ((b->bpsb_pst == rsc_ps_lcl_rec_fail || b->bpsb_pst == rsc_ps_shd_rec_fail) &&
                std::memcmp(&b->bpsb_rvy_be, node, sizeof *node) == 0) {
                ZEB_TRACE(rsc__sbs, "be %s krid %x was waiting to recover from node %s", rsc_ndb_name(b->bpsb_ndbptr),
                          (unsigned)b->bpsb_krid, rsc_node_id_text(node));
                (void)rsc__restart_recovery(b);
            }
    }
}

// Clears the blocks' memory of earlier primaries and secondaries where it refers to this node.
// update_krb compares a sender with these pointers, and a cleared one matches no sender because
// senders are not null.
void rsc__forget_prv_nodes(rsc_fad_t *fad, ncf_ndb_t *p_ndb)
{
    uint32_t ctx = 0;
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &ctx))) {
        if (krb->krb_prv_pri_ndbptr == p_ndb)
            krb->krb_prv_pri_ndbptr = nullptr;
        if (krb->krb_prv_sec_ndbptr == p_ndb)
            krb->krb_prv_sec_ndbptr = nullptr;
        if (krb->krb_prv_inaug_pri_ndbptr == p_ndb)
            krb->krb_prv_inaug_pri_ndbptr = nullptr;
    }
}

// Hands out the block's bound texts, or empty texts when the block or a bound is missing, so
// callers need no null test. The texts stay the block's property and end with it.
void rsc__krb_bound_texts(const void *p, const char **low, const char **high)
{
    const auto *krb = static_cast<const rsc_krb_t *>(p);
    *low = krb != nullptr && krb->krb_low_bound != nullptr ? krb->krb_low_bound : "";
    *high = krb != nullptr && krb->krb_high_bound != nullptr ? krb->krb_high_bound : "";
}

namespace {
int rsc__dump_node(rsc_node_list_t *n, void *)
{
    ZEB_TRACE(rsc__sbs, "  node %p krb %p balance %d: %s .. %s", (void *)n, (void *)n->bpsb_krbptr,
              (int)n->krb_tree_hdr.balance, n->krb_low_bound != nullptr ? n->krb_low_bound : "",
              n->krb_high_bound != nullptr ? n->krb_high_bound : "");
    return 1;
}
} // namespace

void rsc__dump_tree_nodes(rsc_fad_t *fad)
{
    // The trace below reads the node count through the root, so an empty tree is handled first.
    if (fad->fad_krbroot == nullptr) {
        ZEB_TRACE(rsc__sbs, "  tree of facility %s is empty", rsc_fac_name(fad->fad_facid));
        return;
    }
    ZEB_TRACE(rsc__sbs, "  tree of facility %s: %u nodes, height %u", rsc_fac_name(fad->fad_facid),
              (unsigned)fad->fad_krbroot->krt_nodes, (unsigned)rsc_krt_height(fad->fad_krbroot));
    (void)rsc_krt_traverse(fad->fad_krbroot, rsc__dump_node, nullptr);
}

/* ---- DELSCL on the router ---- */

void rsc_handle_delscl(rsc_fad_t *fad, const rsc_qrmmsg_delscl_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    if (fad == nullptr || msg == nullptr || p_ndb == nullptr || len < sizeof *msg)
        return;
    // krid 0 would mean "every range of the sender" to the rebuild.
    if (!(fad->fad_flags & rsc_fad_tr) || msg->krid == 0) {
        ZEB_TRACE(rsc__sbs, "DELSCL krid %08x from %s for fac %s dropped", (unsigned)msg->krid, rsc_ndb_name(p_ndb),
                  rsc_fac_name(fad->fad_facid));
        return;
    }
    ZEB_TRACE(rsc__sbs, "DELSCL krid %08x from %s for fac %s", (unsigned)msg->krid, rsc_ndb_name(p_ndb),
              rsc_fac_name(fad->fad_facid));
    // The history of the blocks that keep other back ends tells of it.
    uint32_t ctx = 0;
    // Recorded before the deletion, while the sender's state block still holds the state to log.
    // If the sender is the last back end, the record goes away with its block. A krid the sender
    // does not hold matches nothing here and leaves the ranges as they are.
    while (auto *krb = static_cast<rsc_krb_t *>(rdm_find(fad, rsc_dt_krb, &ctx))) {
        rsc_bpsb_t *b = rsc__find_bpsb(krb, p_ndb);
        if (b != nullptr && b->bpsb_krid == msg->krid)
            rsc__add_krb_history(krb, rsc_krb_delscl, p_ndb, ZEB_STS_OK, b->bpsb_pst, nullptr);
    }
    rsc_delete_tree(fad, p_ndb, msg->krid);
}
