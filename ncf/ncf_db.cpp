/* The node and facility database: blocks, their creation, look-up and
   deletion, node names and their transport prefixes, sorted node lists,
   role control blocks, the dump and the operator-log callback of the
   configuration events. */
#include "ncf/ncf.h"
#include "ncf/ncf_db_int.h"


#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "knl/knl_proc.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/rdm_index.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>


// Keeps nodes, facilities and the blocks that pair them as rdm records under these roots, with
// plain next chains beside the rdm links. ncf_add_facility makes a facility and settles the own
// node; ncf_add_node_to_facility then joins a node to it through a block that is a child of both.
// Removal runs the other way: when a node's last pairing block goes, ncf_delete_ndb starts a
// countdown of events and ncf_hdl_delete_ndb frees the node at its end. Pointers that arrive
// through events are checked by address against the chains before they are read.
ncf_roots_t ncf_g_roots;

namespace {

constexpr uint32_t ncf__sbs = env_sbs_ncf;

/* The own node block: the node named by the first facility defined. */
ncf_ndb_t *ncf__self;
/* Creation sequence of node blocks (first 0) and facility ids (first 1):
   handles that timers and events carry, never reused within a run. */
uint32_t ncf__ndb_sequence;
uint32_t ncf__fdb_next_id = 1;
// Set once per process and left set by ncf_db_destroy: the type definitions outlive the roots, so
// creating the roots again does not define them twice.
bool ncf__types_defined;

/* The sort ids' generator: the C library's classic one, kept here so that
   no other user of the library's generator shifts our sequence. */
bool ncf__sort_seeded;
uint32_t ncf__sort_state;


// The copy belongs to the node block that holds it and is given back with RDM_FREE in
// ncf__delete_ndb. The argument must not be null, since its length is taken at once.
char *ncf__strdup(const char *s)
{
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(RDM_MALLOC(ncf__sbs, n));
    std::memcpy(p, s, n);
    return p;
}

/* Bounded copy: at most size - 1 characters, always terminated. */
void ncf__copy(char *buf, uint32_t size, const char *s)
{
    // A missing or zero-sized buffer makes the call do nothing, so ncf_get_name_type can be asked
    // for the type alone.
    if (buf == nullptr || size == 0)
        return;
    std::snprintf(buf, size, "%s", s);
    buf[size - 1] = '\0';
}

// Gives the environment's prefix or the default. The result may point into the environment's own
// string, so callers use it at once and do not keep or free it.
const char *ncf__prefix(const char *env_name, const char *dflt)
{
    const char *v = knl_get_env_string(env_name);
    /* An empty prefix would make every name look prefixed. */
    return v != nullptr && v[0] != '\0' ? v : dflt;
}

int ncf__resolves(const char *name, ncf_adr_t *id)
{
    /* "" names this node to the kernel; as the rest of a prefixed name it
       names nothing. */
    if (name[0] == '\0')
        return 0;
    ncf_adr_t tmp;
    // The kernel call needs somewhere to put the id, so a local one stands in when the caller only
    // wants the yes or no.
    return zeb_sts_ok(knl_net_name_to_id(name, id != nullptr ? id : &tmp)) ? 1 : 0;
}

/* Check interval and query time-out of a link-watch period. */
void ncf__split_lw_period(uint32_t p, uint32_t *timr, uint32_t *qtmo)
{
    // The period is cut into two check intervals and one query time-out, with the remainder of the
    // division going to the time-out. A period of 10 gives an interval of 3 and a time-out of 10 -
    // 6 = 4; 0 counts as 60 and gives 20 and 20; 1 and 2 are raised to 3, because a third of them
    // would be an interval of 0.
    uint32_t pe = p == 0 ? 60 : (p <= 2 ? 3 : p);
    *timr = pe / 3;
    *qtmo = pe - 2 * (pe / 3);
}

/* The transport check; *resolved tells whether the name gave an id. */
zeb_status_t ncf__resolve(const char *node_name, ncf_adr_t *id, int *resolved)
{
    // The same two bits are used for enabled, found and required: 1 is GZA and 2 is TCP. That lets
    // the checks below be simple masks, and nenabled tells whether one or both transports are in
    // play.
    uint32_t enabled = 0, nenabled = 0;
    if (knl_net_tcp_enabled()) {
        enabled |= 2;
        nenabled++;
    }
    if (knl_net_gza_enabled()) {
        enabled |= 1;
        nenabled++;
    }
    char buf[1024];
    ncf_name_t type = ncf_get_name_type(node_name, buf, sizeof buf);
    uint32_t found = 0, required = 0;
    *resolved = 0;
    // The id is initialised before any look-up, so the caller gets a defined id even when the name
    // gives none.
    knl_net_init_id(id);
    // An unknown type or an empty remainder skips the look-up: the kernel takes an empty name for
    // this node, which would make a bad name look like our own.
    if (type != ncf_type_unknown && buf[0] != '\0') {
        uint32_t flags = 0;
        // A prefix becomes a requirement only after the name has given an id. Note that resolved
        // is already 1 at that point, so the function can return an error status and still deliver
        // a usable id; the node look-up ignores the status and relies on resolved alone.
        if (zeb_sts_ok(knl_net_name_to_idEx(buf, id, &flags))) {
            *resolved = 1;
            if (flags & 0x2u)
                found |= 2;
            if (flags & 0x3Cu)
                found |= 1;
            if (type == ncf_gzapref)
                required = 1;
            else if (type == ncf_tcppref)
                required = 2;
        }
    }
    // The checks run from the general to the particular: no transport at all, then a prefix whose
    // transport is switched off, then a prefix whose transport has no address for the name. Only
    // after these does the number of enabled transports matter.
    if (enabled == 0)
        return ZEB_STS_ENOTRANSPORTS;
    if (required != 0 && (required & enabled) == 0)
        return required == 1 ? ZEB_STS_NOGZA : ZEB_STS_NOTCP;
    if (required != 0 && (required & found) == 0)
        return required == 1 ? ZEB_STS_ENOGZANAM : ZEB_STS_ENOIPNAM;
    // With a single transport its address is mandatory. If only TCP is enabled, enabled is 2, and
    // a name found only through GZA has found 1; the mask gives 0 and the result is
    // ZEB_STS_ENOIPNAM.
    if (nenabled == 1) {
        if ((enabled & found) == 0)
            return enabled == 1 ? ZEB_STS_ENOGZANAM : ZEB_STS_ENOIPNAM;
        return ZEB_STS_OK;
    }
    // Here both transports are enabled. No address at all is fatal, while one address out of two
    // is reported by naming the missing kind: found 2 means there is a TCP address but no GZA one.
    if (found == 0)
        return ZEB_STS_FATAL(ZEB_STS_NODNOTKNO);
    if (found == 2)
        return ZEB_STS_NOGZANAM;
    if (found == 1)
        return ZEB_STS_NOIPNAM;
    return ZEB_STS_OK;
}

/* ---- chains ------------------------------------------------------------ */

void ncf__rebuild_ndb_chain(void)
{
    // The chain is rewritten from the rdm children after each creation or deletion of a node
    // block, and link always points at the field to fill next, first the header's and then each
    // block's own. With no children left, the closing null goes into the header and the chain is
    // empty. The address checks trust this chain, so a change that skips the rebuild would leave
    // them with a stale answer.
    if (ncf_g_roots.ndb_root == nullptr)
        return;
    ncf_ndb_t **link = &ncf_g_roots.ndb_root->hdr_next;
    uint32_t ctx = 0;
    while (ncf_ndb_t *p = static_cast<ncf_ndb_t *>(rdm_find(ncf_g_roots.ndb_root, ncf_dt_ndb, &ctx))) {
        *link = p;
        link = &p->ndb_next;
    }
    *link = nullptr;
}

void ncf__rebuild_fdb_chain(void)
{
    if (ncf_g_roots.fdb_root == nullptr)
        return;
    // Same method as for the nodes. ncf_db_fdb_is_live walks the result, so a new facility counts
    // as live only once this has run.
    ncf_fdb_t **link = &ncf_g_roots.fdb_root->hdr_next;
    uint32_t ctx = 0;
    while (ncf_fdb_t *p = static_cast<ncf_fdb_t *>(rdm_find(ncf_g_roots.fdb_root, ncf_dt_fdb, &ctx))) {
        *link = p;
        link = &p->fdb_next;
    }
    *link = nullptr;
}

void ncf__rebuild_fac_chain(void)
{
    if (ncf_g_roots.fac_root == nullptr)
        return;
    ncf_fac_t **link = &ncf_g_roots.fac_root->hdr_next;
    uint32_t ctx = 0;
    while (ncf_fac_t *p = static_cast<ncf_fac_t *>(rdm_find(ncf_g_roots.fac_root, ncf_dt_fac, &ctx))) {
        *link = p;
        link = &p->fac_next;
    }
    *link = nullptr;
}

/* ---- sorted node lists ---------------------------------------------------- */

void ncf__insert_sorted(ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    const ncf_adr_t *id = p_fac->fac_ndb != nullptr ? p_fac->fac_ndb->ndb_idp : nullptr;
    // Walking by the address of the link field makes insertion at the head the same as insertion
    // in the middle. A block without a node, or with an id that compares with nothing, never meets
    // the break and goes to the end.
    ncf_fac_t **link = &p_fdb->fdb_nlink;
    while (*link != nullptr) {
        const ncf_adr_t *other = (*link)->fac_ndb != nullptr ? (*link)->fac_ndb->ndb_idp : nullptr;
        /* Before the first that orders after the new one; equal and
           incomparable ids keep insertion order. */
        if (id != nullptr && other != nullptr && knl_net_compare_ids(other, id) == KNL_NET_ID_AFTER)
            break;
        link = &(*link)->fac_nlink;
    }
    p_fac->fac_nlink = *link;
    *link = p_fac;
}

void ncf__unlink_sorted(ncf_fdb_t *p_fdb, ncf_fac_t *p_fac)
{
    // A block that is not in the list is no error: the loop ends without touching it. Both
    // ncf_remove_node_from_facility and ncf_delete_fac therefore may call this for the same block.
    for (ncf_fac_t **link = &p_fdb->fdb_nlink; *link != nullptr; link = &(*link)->fac_nlink) {
        if (*link == p_fac) {
            *link = p_fac->fac_nlink;
            p_fac->fac_nlink = nullptr;
            return;
        }
    }
}

/* Final step of the deferred deletion. */
void ncf__delete_ndb(ncf_ndb_t *p_ndb)
{
    ZEB_TRACE(ncf__sbs, "deleting NDB %s", p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "");
    // The own node pointer is dropped before the block is freed, so ncf_get_own_ndb returns null
    // afterwards and the next facility that names an own node sets it again.
    if (p_ndb == ncf__self)
        ncf__self = nullptr;
    if (!(p_ndb->ndb_status & ncf_ndb_st_writing))
        (void)nio_delete_nwb(p_ndb);
    else
        ZEB_TRACE(ncf__sbs, "Not deleting nwb...ndb_status = writing !");
    for (uint8_t **buf : {&p_ndb->ndb_cimsg, &p_ndb->ndb_ccmsg}) {
        if (*buf != nullptr)
            RDM_FREE(ncf__sbs, *buf);
        *buf = nullptr;
    }
    for (char **name : {&p_ndb->ndb_name, &p_ndb->ndb_realname}) {
        if (*name != nullptr)
            RDM_FREE(ncf__sbs, *name);
        *name = nullptr;
    }
    // The successor is read before the record is freed, since the link lies inside the freed
    // memory.
    for (ncf_ndb_record_time *t = p_ndb->ndb_auto_isolate_timer_list_head; t != nullptr;) {
        ncf_ndb_record_time *next = t->next;
        RDM_FREE(ncf__sbs, t);
        t = next;
    }
    p_ndb->ndb_auto_isolate_timer_list_head = nullptr;
    /* A node-in-facility block still linked here must not keep the
       address; the walks pass over blocks without a node. */
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_ndb, ncf_dt_fac, &ctx)))
        p_fac->fac_ndb = nullptr;
    // A size of 0 marks the block as finished: both ncf_is_valid_ndb and the range check in
    // ncf_hdl_delete_ndb refuse it.
    p_ndb->ndb_size = 0;
    RDM_DELETE(ncf__sbs, p_ndb);
    ncf__rebuild_ndb_chain();
}

/* ---- type dictionary ------------------------------------------------------- */

#define NCF__DESC_U(name) "%UL" #name
// Each counter list entry carries a kind letter and a name, and the letter picks one of these
// macros, which put the matching type code in front of the name.
#define NCF__DESC_S(name) "%SL" #name
#define NCF__DESC_T(name) "%T" #name
#define NCF__DESC_C(name) "%C*" #name
#define NCF__DESC_P(name) "%O(ncf_ndb_t)*" #name
#define NCF__DESC_E(name)                                                                     \
    "%E(ncf_no_connection,ncf_conn_init,ncf_isend,ncf_irecv,ncf_acc_init,ncf_arecv,ncf_asend," \
    "ncf_connected)" #name
// Pastes the kind letter onto the macro name, so that kind U with the name x becomes "%ULx".
// Neighbouring string literals are joined by the compiler, and a whole counter list turns into one
// descriptor piece that cannot drift away from the list.
#define NCF__DESC(kind, name) NCF__DESC_##kind(name)

// The number before FL is the width of the bit field and the names are given from the lowest bit
// up. Here 24 names fill all 24 bits, so a new status bit needs both a new name and a larger
// number.
#define NCF__NDB_STATUS_FL                                                                       \
    "%24FL(configured,connecting,connected,initiator,reading,writing,aborted,blocked,rdincmp,"  \
    "rderror,wrerror,wbufalc,wbufrdy,wbuftmo,clear,plost,khndl,chksum,template,fromtemplate,"   \
    "tunneler,fromtunnel,chksum_enable_ack_pend,chksum_disable_ack_pend)"
// Twelve names in a field of 32 bits, shared by the facility's attributes and those of the pairing
// block, so a change here changes both descriptors.
#define NCF__FDB_ATTR_FL                                                                         \
    "%32FL(is_fe,is_zeb,is_be,fe_call_out,tr_call_out,be_call_out,jou_enable,no_currou,feshare," \
    "qrt_chk,fac_sorted,reply_enabled)"
// Used three times in the pairing block, once for each role, so that the front-end, router and
// back-end states have the same layout.
#define NCF__ROLE_FL "%6FL(rol_cfg,rol_cur,rol_quorum,rol_qmaster,rol_maydel,rol_mrkdel)"

// The descriptor carries no offsets: the order of the fields and their type codes are all that
// tells the dictionary where a field lies. A field added to or moved in ncf_ndb_t must be changed
// here at the same place. The empty string ends the list of pieces.
const char *const ncf__ndb_pieces[] = {
    "%O(ncf_ndb_t)*ndb_next%UWndb_size%UBndb_type%4FL(rptloss,rptgain,rptrjct,lwact)ndb_reservation"
    "%C*ndb_name%C*ndb_realname" NCF__NDB_STATUS_FL "ndb_status"
    "%5FL(linkisolated,isol_ebld,isolated,disabled,bendian)ndb_attr"
    "%E(ncf_none,ncf_gza,ncf_tcp,ncf_local,ncf_last_proto)ndb_link_protocol%ULndb_link_protocol_mon"
    "%E(ncf_adj_noinit,ncf_adj_self,ncf_adj_neighbour,ncf_adj_remote)ndb_adjacency"
    "%ULndb_reasons%ULndb_credit%ULndb_cdt_out%UWndb_faccnt%ULndb_latency"
    "%UB*ndb_rbuf%ULndb_rtid%UB*ndb_xbuf%ULndb_xtid%ULndb_btid%ULndb_rbsz%ULndb_xbsz"
    "%UWndb_rcnt%UWndb_xcnt%UWndb_pxct%UWndb_txct%ULndb_vers%UWndb_rmem%ULndb_htid%SLndb_reason"
    "%ULndb_id%UB*ndb_cimsg%ULndb_cimsg_len%UB*ndb_ccmsg%ULndb_ccmsg_len"
    "%ULndb_lw_inact%ULndb_lwtimr%ULndb_lwqtmo%ULndb_lw_ts%ULndb_lw_trips%ULndb_lw_trips_ms"
    "%ULndb_lw_trips_ms_max%Tndb_lw_check_ts"
    "%E(ncf_c_none,ncf_noaction,ncf_set_timer,ncf_sent_query,ncf_advance_timer)ndb_lw_check_actn"
    "%SLndb_lw_check_qsts%ULndb_lw_check_qsts_err%Tndb_lw_rsp_ts"
    "%E(ncf_r_none,ncf__r_noaction,ncf_r_set_timer,ncf_r_isolate)ndb_lw_rsp_actn"
    "%SLndb_lw_rsp_insts%ULndb_lw_msgs_done%ULndb_connect_tid%ULndb_accept_tid"
    "%E(ncf_type_unknown,ncf_realname,ncf_tunnelname,ncf_gzapref,ncf_tcppref)ndb_name_type"
    "%ULndb_ip_addr_index%Bndb_fault_injection",
    NCF_NDB_COUNTERS(NCF__DESC)
    "%E(ncf_arch_zebv2,ncf_arch_moskel,ncf_arch_tervin,ncf_arch_i386,ncf_arch_dolomar,ncf_arch_rs6000,"
    "ncf_arch_disused_mips,ncf_arch_sparc,ncf_arch_power_pc,ncf_arch_68000,ncf_arch_mips,ncf_arch_i370,"
    "ncf_arch_lendp,ncf_arch_lenda,ncf_arch_bendp,ncf_arch_benda,ncf_arch_error,ncf_arch_unknown)ndb_arch"
    "%SLndb_arch_mon%O(ncf_adr_t)ndb_store_only%O(ncf_adr_t)*ndb_idp%ULndb_sequence"
    "%O(ncf_adr_t)ndb_id_remote%O(ncf_adr_t)ndb_id_create%O(knl_net_handle_t)ndb_knlhdl"
    "%ULndb_auto_isolate_counter%ULndb_auto_isolate_timer"
    "%O(ncf_ndb_record_time)*ndb_auto_isolate_timer_list_head%ULndb_cn_link_auto_isolated",
    ""};

// As with the node block, order and types must follow ncf_fdb_t, and the counters come from the
// shared list instead of being written out.
const char *const ncf__fdb_pieces[] = {
    "%O(ncf_fdb_t)*fdb_next%O(ncf_fac_t)*fdb_nlink%UWfdb_size%UBfdb_type"
    "%7FL(initial,spare,curzeb,qm_tr,qm_be,started,markdel)fdb_status" NCF__FDB_ATTR_FL "fdb_attr"
    "%3FL(delpend,tr_qrt,be_qrt)fdb_state%32Cfdb_f_name%ULfdb_tidld%ULfdb_tid"
    "%UWfdb_ng_cnt%UWfdb_fecnt%UWfdb_fecdt%UWfdb_fetot%UWfdb_curcdt%UWfdb_trtot%UWfdb_trupd"
    "%E(ncf_unused,ncf_waiting,ncf_cncting,ncf_asking,ncf_abort,ncf_current)fdb_trsrch"
    "%O(ncf_fac_t)*fdb_qmtr%O(ncf_fac_t)*fdb_qmbe%ULfdb_iqt_cnt%ULfdb_id%ULdtx_ope_flags"
    "%16UBdtx_log_id",
    NCF_FDB_COUNTERS(NCF__DESC),
    ""};

// The three role fields and the event bits are described as flags, so that rdm_sink_fields can
// work from names in the dump. Order and types must follow ncf_fac_t.
const char *const ncf__fac_pieces[] = {
    "%O(ncf_fac_t)*fac_next%O(ncf_fac_t)*fac_nlink%UWfac_size%UBfac_type"
    "%FL(init_compl)fac_status_bits" NCF__ROLE_FL "fac_fe" NCF__ROLE_FL "fac_tr" NCF__ROLE_FL "fac_be"
    NCF__FDB_ATTR_FL "fac_attr"
    "%32FL(zeb_fe_loss,zeb_be_loss,zeb_fe_gain,zeb_be_gain,zeb_fqm_loss,zeb_fqm_gain,fe_zeb_loss,"
    "fe_zeb_nocur,fe_zeb_gain,be_zeb_loss,be_zeb_gain,be_fqm_gain,fqm_zeb_loss,delete_loss)fac_event_bits"
    "%O(ncf_ndb_t)*fac_ndb%O(ncf_fdb_t)*fac_ifn%ULfac_rfn%UWfac_fecnt%UWfac_fecdt%UWfac_cputyp"
    "%UBfac_fepref%4FL(fetrlnk,trfelnk,trbelnk,betrlnk)fac_reasons%ULfac_newtr_tmrid"
    "%ULfac_newtr_run_timer_id%ULfac_sort_id%O(utl_his_hdr_t)fac_his%Tfac_resume_fe_notification"
    "%ULfac_fe_cnctd",
    ""};

const char *const ncf__rcb_pieces[] = {
    "%UWrcb_size%UBrcb_type%7FL(link,curzeb,be_zeb,norep,facupd,mrkdel,init)rcb_reason_bits"
    "%O(ncf_fdb_t)*rcb_fdbe%O(ncf_fac_t)*rcb_facb%ULrcb_event%FNrcb_ok_call%FNrcb_fail_call",
    ""};

// One row of the registration table in ncf_db_define_types. The size and alignment are taken from
// the compiler, while pieces gives the field descriptors up to an empty string.
struct ncf__dtype_def_t {
    const char *name;
    int32_t dtype;
    uint32_t size;
    uint32_t alignment;
    const char *const *pieces;
};

} // namespace

/* Names of the configuration events, by code. */
const char *const ncf_ev_names[NCF_EV_COUNT] = {
    "ncf_ev_link_loss", "ncf_ev_link_gain", "ncf_ev_facility_up", "ncf_ev_facility_down",
    "ncf_ev_facility_init", "ncf_ev_facility_dcl", "ncf_ev_facility_del", "ncf_ev_zeb_fe_loss",
    "ncf_ev_zeb_be_loss", "ncf_ev_zeb_fe_gain", "ncf_ev_zeb_be_gain", "ncf_ev_zeb_fqm_loss",
    "ncf_ev_zeb_fqm_gain", "ncf_ev_fe_zeb_loss", "ncf_ev_fe_zeb_nocur", "ncf_ev_fe_zeb_gain",
    "ncf_ev_be_zeb_loss", "ncf_ev_be_zeb_gain", "ncf_ev_be_fqm_gain", "ncf_ev_fqm_zeb_loss",
    "ncf_ev_fqm_enable", "ncf_ev_fqm_disable", "ncf_ev_link_config", "ncf_ev_link_uncnfg",
    "ncf_ev_link_clear", "ncf_ev_rou_quo_gain", "ncf_ev_rou_quo_loss", "ncf_ev_be_quo_gain",
    "ncf_ev_be_quo_loss", "ncf_ev_mod_add_fe", "ncf_ev_mod_add_tr", "ncf_ev_mod_add_be",
    "ncf_ev_mod_del_fe", "ncf_ev_mod_del_tr", "ncf_ev_mod_del_be", "ncf_ev_reconnect_tmo",
    "ncf_ev_connect_pend", "ncf_ev_add_fac_counters", "ncf_ev_restart_net", "ncf_ev_connect",
    "ncf_ev_accept", "ncf_ev_close_link", "ncf_ev_delete_obj", "ncf_ev_remove_link",
    "ncf_ev_break_link", "ncf_ev_set_del", "ncf_ev_schedule_reevaluation", "ncf_ev_check_link_state",
    "ncf_ev_connect2", "ncf_ev_accept2", "ncf_ev_connect3", "ncf_ev_accept3",
    "ncf_ev_fe_role_down", "ncf_ev_tr_role_down", "ncf_ev_be_role_down", "ncf_ev_connect_tmo",
    "ncf_ev_connect_restart", "ncf_ev_badtun", "ncf_ev_new_tr", "ncf_ev_new_tr_next_fe",
    "ncf_ev_delete_ndb", "ncf_ev_detect_problems", "ncf_ev_accept_failed", "ncf_ev_none",
    "ncf_ev_rqif_gcs_timeout",
};
// Only the length is checked. The array is declared with NCF_EV_COUNT entries, so a forgotten name
// would shift the later ones and leave a null at the end without failing here; the order must be
// kept in step with ncf_ev_t by hand.
static_assert(sizeof ncf_ev_names / sizeof ncf_ev_names[0] == ncf_ev_rqif_gcs_timeout + 1,
              "one name per ncf_ev_t code");

zeb_status_t ncf_db_define_types(void)
{
    // Later calls return at once, so any entry point that needs the types may call this without
    // asking whether it has been done.
    if (ncf__types_defined)
        return ZEB_STS_OK;
    ncf__types_defined = true;
    knl_n2id_first_call();
    static const char *const hdr_p[] = {"%ULhdr_unused", ""};
    static const char *const ndb_hdr_p[] = {"%O(ncf_ndb_t)*hdr_next", ""};
    static const char *const fdb_hdr_p[] = {"%O(ncf_fdb_t)*hdr_next%UL*hdr_fdb_index", ""};
    static const char *const fac_hdr_p[] = {"%O(ncf_fac_t)*hdr_next", ""};
    static const char *const adr_p[] = {KNL_NET_FULL_ID_DESCRIPTOR, ""};
    static const char *const rt_p[] = {"%ULconnect_time%O(ncf_ndb_record_time)*next", ""};
    static const char *const trfac_p[] = {"%O(ncf_fac_t)*trfac", ""};
    static const char *const fecfg_p[] = {"%O(ncf_adr_t)fecfg_id", ""};
    static const char *const newtr_p[] = {"%O(ncf_adr_t)newtr_id%ULnewtr_sndr_vers%Tnewtr_time", ""};
    static const char *const hist_p[] = {"%Thist_time%E(ncf_k_tr_qtr_msg)hist_msg", ""};
    /* Flag and enumeration types come first: the records name them. */
    static const ncf__dtype_def_t defs[] = {
        {"ncf_adr_t", ncf_dt_adr, sizeof(ncf_adr_t), alignof(ncf_adr_t), adr_p},
        {"ncf_hdr_t", ncf_dt_hdr, sizeof(ncf_hdr_t), alignof(ncf_hdr_t), hdr_p},
        {"ncf_ndb_hdr_t", ncf_dt_ndb_hdr, sizeof(ncf_ndb_hdr_t), alignof(ncf_ndb_hdr_t), ndb_hdr_p},
        {"ncf_fdb_hdr_t", ncf_dt_fdb_hdr, sizeof(ncf_fdb_hdr_t), alignof(ncf_fdb_hdr_t), fdb_hdr_p},
        {"ncf_fac_hdr_t", ncf_dt_fac_hdr, sizeof(ncf_fac_hdr_t), alignof(ncf_fac_hdr_t), fac_hdr_p},
        {"ncf_ndb_record_time", ncf_dt_ndb_record_time, sizeof(ncf_ndb_record_time),
         alignof(ncf_ndb_record_time), rt_p},
        {"ncf_ndb_t", ncf_dt_ndb, sizeof(ncf_ndb_t), alignof(ncf_ndb_t), ncf__ndb_pieces},
        {"ncf_fdb_t", ncf_dt_fdb, sizeof(ncf_fdb_t), alignof(ncf_fdb_t), ncf__fdb_pieces},
        {"ncf_fac_t", ncf_dt_fac, sizeof(ncf_fac_t), alignof(ncf_fac_t), ncf__fac_pieces},
        {"ncf_trfac_t", ncf_dt_trfac, sizeof(ncf_trfac_t), alignof(ncf_trfac_t), trfac_p},
        {"ncf_rcb_t", ncf_dt_rcb, sizeof(ncf_rcb_t), alignof(ncf_rcb_t), ncf__rcb_pieces},
        {"ncf_fecfg_t", ncf_dt_fecfg, sizeof(ncf_fecfg_t), alignof(ncf_fecfg_t), fecfg_p},
        {"ncf_newtr_t", ncf_dt_newtr, sizeof(ncf_newtr_t), alignof(ncf_newtr_t), newtr_p},
        {"ncf_fac_hist_t", ncf_dt_fac_hist, sizeof(ncf_fac_hist_t), alignof(ncf_fac_hist_t), hist_p},
    };
    for (const ncf__dtype_def_t &d : defs)
        ddc_define_ds(d.name, d.dtype, d.size, d.alignment, 0, nullptr, "", d.pieces);
    // The name list is built from ncf_ev_names so that the dictionary and the table cannot
    // disagree. The string and the array that points into it are static, so the pointers stay
    // valid after the return. The finished text has the form E(name0,name1,...).
    static std::string ev_desc;
    ev_desc = "E(";
    for (uint32_t i = 0; i < NCF_EV_COUNT; i++) {
        if (i != 0)
            ev_desc += ",";
        ev_desc += ncf_ev_names[i];
    }
    ev_desc += ")";
    static const char *ev_p[2];
    ev_p[0] = ev_desc.c_str();
    ev_p[1] = "";
    ddc_define_ds("ncf_ev_t", ncf_dt_ev, 4, 4, 0, nullptr, "", ev_p);
    return ZEB_STS_OK;
}

/* ---- roots --------------------------------------------------------------- */

void ncf_db_create_roots(void)
{
    // The node root stands for all of them: if it exists, the others do too. The types are defined
    // first because each root is created by its type code.
    if (ncf_g_roots.ndb_root != nullptr)
        return;
    (void)ncf_db_define_types();
    ncf_g_roots.ndb_root = static_cast<ncf_ndb_hdr_t *>(RDM_CREATE(ncf__sbs, nullptr, ncf_dt_ndb_hdr));
    std::memset(ncf_g_roots.ndb_root, 0, sizeof *ncf_g_roots.ndb_root);
    ncf_g_roots.fdb_root = static_cast<ncf_fdb_hdr_t *>(RDM_CREATE(ncf__sbs, nullptr, ncf_dt_fdb_hdr));
    std::memset(ncf_g_roots.fdb_root, 0, sizeof *ncf_g_roots.fdb_root);
    // The index finds facilities by the four bytes at the offset of fdb_id. A block must therefore
    // have its id before it is inserted, and the id must not change until it has been removed.
    ncf_g_roots.fdb_root->hdr_fdb_index =
        rdm_index_create_Ex((uint32_t)offsetof(ncf_fdb_t, fdb_id), 4, NCF_FDB_INDEX_BUCKETS);
    ncf_g_roots.fac_root = static_cast<ncf_fac_hdr_t *>(RDM_CREATE(ncf__sbs, nullptr, ncf_dt_fac_hdr));
    std::memset(ncf_g_roots.fac_root, 0, sizeof *ncf_g_roots.fac_root);
    ncf_g_roots.spare_root = static_cast<ncf_hdr_t *>(RDM_CREATE(ncf__sbs, nullptr, ncf_dt_hdr));
    ncf_g_roots.spare_root->hdr_unused = 0;
    ncf_g_roots.rcb_root = static_cast<ncf_hdr_t *>(RDM_CREATE(ncf__sbs, nullptr, ncf_dt_hdr));
    ncf_g_roots.rcb_root->hdr_unused = 0;
}

void ncf_db_destroy(void)
{
    if (ncf_g_roots.ndb_root == nullptr)
        return;
    // The pairing blocks go first, because deleting one still looks at its facility, then the
    // facilities, then the nodes. Each loop keeps its own search context and starts it from 0. The
    // nodes are freed directly here, without the countdown, since no later event will be waited
    // for.
    uint32_t ctx = 0;
    while (ncf_fac_t *p = static_cast<ncf_fac_t *>(rdm_find(ncf_g_roots.fac_root, ncf_dt_fac, &ctx)))
        ncf_delete_fac(p);
    ctx = 0;
    while (ncf_fdb_t *p = static_cast<ncf_fdb_t *>(rdm_find(ncf_g_roots.fdb_root, ncf_dt_fdb, &ctx)))
        ncf_delete_fdb(p);
    ctx = 0;
    while (ncf_ndb_t *p = static_cast<ncf_ndb_t *>(rdm_find(ncf_g_roots.ndb_root, ncf_dt_ndb, &ctx)))
        ncf__delete_ndb(p);
    // The index may go only now: every ncf_delete_fdb above took its block out of it.
    rdm_index_delete(ncf_g_roots.fdb_root->hdr_fdb_index);
    RDM_DELETE(ncf__sbs, ncf_g_roots.rcb_root);
    RDM_DELETE(ncf__sbs, ncf_g_roots.spare_root);
    RDM_DELETE(ncf__sbs, ncf_g_roots.fac_root);
    RDM_DELETE(ncf__sbs, ncf_g_roots.fdb_root);
    RDM_DELETE(ncf__sbs, ncf_g_roots.ndb_root);
    // With the roots cleared, look-ups return nothing and the address checks answer 0, so a
    // deletion event still queued is dropped by ncf_hdl_delete_ndb. The sequence and the id
    // counter go on from where they were.
    ncf_g_roots = ncf_roots_t{};
    ncf__self = nullptr;
}

int ncf_db_fdb_is_live(const ncf_fdb_t *p)
{
    // Only the address is compared and the argument is never read, so this may be asked about a
    // facility that has already been freed. The answer depends on the chain that
    // ncf__rebuild_fdb_chain keeps.
    if (p == nullptr || ncf_g_roots.fdb_root == nullptr)
        return 0;
    for (const ncf_fdb_t *q = ncf_g_roots.fdb_root->hdr_next; q != nullptr; q = q->fdb_next)
        if (q == p)
            return 1;
    return 0;
}

int ncf_db_ndb_is_listed(const ncf_ndb_t *p)
{
    // Also compares addresses only. A node in its deletion countdown is still listed, so a yes
    // means that the memory may be read, not that the node is in use; ncf_is_valid_ndb tells the
    // latter.
    if (p == nullptr || ncf_g_roots.ndb_root == nullptr)
        return 0;
    for (const ncf_ndb_t *q = ncf_g_roots.ndb_root->hdr_next; q != nullptr; q = q->ndb_next)
        if (q == p)
            return 1;
    return 0;
}

ncf_ndb_t *ncf_get_own_ndb(void)
{
    // Null until a facility has been added with an own node, and null again after that node's
    // block has been freed.
    return ncf__self;
}

/* ---- names ------------------------------------------------------------------ */

int ncf_is_template_name(const char *node_name)
{
    // A null name is not a template. Templates are matched only by their exact text and are never
    // resolved to an address.
    return node_name != nullptr && std::strpbrk(node_name, "*%?") != nullptr ? 1 : 0;
}

ncf_name_t ncf_get_name_type(const char *node_name, char *buf, uint32_t size)
{
    // The buffer is emptied first, so every return without a copy, such as for a null or
    // unresolvable name, leaves an empty string.
    if (buf != nullptr && size != 0)
        buf[0] = '\0';
    if (node_name == nullptr)
        return ncf_type_unknown;
    /* Read on every call: the environment may change between definitions. */
    const char *tunnel = ncf__prefix("ZEB_TUNNEL_PREFIX", "tunnel.");
    const char *tcp = ncf__prefix("ZEB_TCP_PREFIX", "tcp.");
    const char *gza = ncf__prefix("ZEB_GZA_PREFIX", "gza.");
    ncf_name_t type = ncf_realname;
    size_t plen = 0;
    // The prefixes are tried in the order tunnel, TCP, GZA and the first that fits decides, which
    // matters if the environment makes one the beginning of another. For "tcp.alpha" with the
    // default prefix plen is 4 and the rest is "alpha".
    if (std::strncmp(node_name, tunnel, std::strlen(tunnel)) == 0) {
        type = ncf_tunnelname;
        plen = std::strlen(tunnel);
    } else if (std::strncmp(node_name, tcp, std::strlen(tcp)) == 0) {
        type = ncf_tcppref;
        plen = std::strlen(tcp);
    } else if (std::strncmp(node_name, gza, std::strlen(gza)) == 0) {
        type = ncf_gzapref;
        plen = std::strlen(gza);
    }
    // A name without a prefix is returned unchecked: its type says nothing about whether it
    // resolves.
    if (type == ncf_realname) {
        ncf__copy(buf, size, node_name);
        return type;
    }
    const char *rest = node_name + plen;
    // The remainder is tried before the whole name, so a prefix is honoured whenever what follows
    // it is a known node. Only if that fails may the full text be a plain node name that merely
    // begins like a prefix; it is then reported as ncf_realname with nothing cut off.
    if (ncf__resolves(rest, nullptr)) {
        ncf__copy(buf, size, rest);
        return type;
    }
    if (ncf__resolves(node_name, nullptr)) {
        ncf__copy(buf, size, node_name);
        return ncf_realname;
    }
    // With its transport switched off the name could not be expected to resolve, so the prefix is
    // still believed. If the transport is enabled, the same failure makes the type unknown and the
    // buffer stays empty.
    if ((type == ncf_gzapref && !knl_net_gza_enabled()) || (type == ncf_tcppref && !knl_net_tcp_enabled())) {
        ncf__copy(buf, size, rest);
        return type;
    }
    return ncf_type_unknown;
}

zeb_status_t ncf_resolve_node_name(const char *node_name, ncf_adr_t *id)
{
    int resolved;
    ncf_adr_t tmp;
    // A null name is treated as an empty one, which is never looked up, and a null id is replaced
    // by a local one, so callers may ask for the status alone.
    return ncf__resolve(node_name != nullptr ? node_name : "", id != nullptr ? id : &tmp, &resolved);
}

/* ---- look-ups -------------------------------------------------------------- */

ncf_ndb_t *ncf__get_node_ptr_in_ndb(const char *node_name)
{
    if (node_name == nullptr || ncf_g_roots.ndb_root == nullptr)
        return nullptr;
    // The name is resolved once, before the walk, as the id is the same for all blocks. The status
    // does not matter here; an id is enough to recognise a node under another name.
    int tmpl = ncf_is_template_name(node_name);
    ncf_adr_t id;
    int resolved = 0;
    if (!tmpl)
        (void)ncf__resolve(node_name, &id, &resolved);
    uint32_t ctx = 0;
    while (ncf_ndb_t *p = static_cast<ncf_ndb_t *>(rdm_find(ncf_g_roots.ndb_root, ncf_dt_ndb, &ctx))) {
        // All three tests are made on each block before the next is read, so the first block that
        // fits in any way is returned. A template on either side can be matched by its exact text
        // only.
        if (p->ndb_name != nullptr && std::strcmp(p->ndb_name, node_name) == 0) {
            ZEB_TRACE(ncf__sbs, "NDB for %s located by name", node_name);
            return p;
        }
        if (tmpl || !resolved || ncf_is_template_name(p->ndb_name))
            continue;
        // The creation id is kept apart from the current one, so a node can still be found by the
        // address it had when its block was made, even if ndb_idp has since been given another.
        if (knl_net_compare_ids(&p->ndb_id_create, &id) == KNL_NET_ID_SAME) {
            ZEB_TRACE(ncf__sbs, "NDB for %s located by creation ID", node_name);
            return p;
        }
        if (p->ndb_idp != nullptr && knl_net_compare_ids(p->ndb_idp, &id) == KNL_NET_ID_SAME) {
            ZEB_TRACE(ncf__sbs, "NDB for %s located by current ID", node_name);
            return p;
        }
    }
    return nullptr;
}

int ncf_node_is_unknown(const char *node_name)
{
    return ncf__get_node_ptr_in_ndb(node_name) == nullptr ? 1 : 0;
}

ncf_ndb_t *ncf_get_node_ptr(const char *node_name, int *existed)
{
    ncf_ndb_t *p = ncf__get_node_ptr_in_ndb(node_name);
    if (p != nullptr) {
        if (existed != nullptr)
            *existed = 1;
        return p;
    }
    if (existed != nullptr)
        *existed = 0;
    // A null name or a missing root creates nothing; existed has already been set to 0, so it is
    // valid on every path.
    if (node_name == nullptr || ncf_g_roots.ndb_root == nullptr)
        return nullptr;
    p = static_cast<ncf_ndb_t *>(RDM_CREATE(ncf__sbs, ncf_g_roots.ndb_root, ncf_dt_ndb));
    std::memset(p, 0, sizeof *p);
    p->ndb_size = NCF_NDB_SIZE;
    p->ndb_name = ncf__strdup(node_name);
    p->ndb_rbsz = NCF_NDB_RBSZ_INIT;
    p->ndb_reservation = ncf_ndb_rsv_rptloss | ncf_ndb_rsv_rptgain | ncf_ndb_rsv_rptrjct;
    p->ndb_arch = ncf_arch_unknown;
    p->ndb_arch_mon = ncf_arch_unknown;
    p->ndb_type = NCF_NDB_TYPE;
    // The current id lies inside the block itself, so a node block must not be copied to another
    // address. It is all zero after the memset until ncf_add_facility or ncf_add_node_to_facility
    // fills it.
    p->ndb_idp = &p->ndb_store_only;
    p->ndb_lw_inact = env_get_node_counters()->ncf_lw_inact;
    ncf__split_lw_period(p->ndb_lw_inact, &p->ndb_lwtimr, &p->ndb_lwqtmo);
    // The sequence goes up for each block made, which lets a holder tell a new block from an old
    // one at the same address.
    p->ndb_sequence = ncf__ndb_sequence++;
    // Both message buffers belong to the block and are freed with it. ncf_is_valid_ndb demands
    // that they exist.
    p->ndb_cimsg = static_cast<uint8_t *>(RDM_CALLOC(ncf__sbs, NCF_CIMSG_BUFSIZE));
    p->ndb_ccmsg = static_cast<uint8_t *>(RDM_CALLOC(ncf__sbs, NCF_CCMSG_BUFSIZE));
    // A real node has its link counted and gets its creation id from its name; a failed resolution
    // is ignored, leaving the id as initialised. A template stands for many nodes, so it gets the
    // template bit and no address.
    if (!ncf_is_template_name(node_name)) {
        p->ndb_cn_count_links = 1;
        (void)ncf_resolve_node_name(node_name, &p->ndb_id_create);
    } else {
        p->ndb_status |= ncf_ndb_st_template;
    }
    char real[1024];
    ncf_name_t type = ncf_get_name_type(node_name, real, sizeof real);
    if (type == ncf_tunnelname)
        p->ndb_status |= ncf_ndb_st_tunneler;
    p->ndb_name_type = type;
    // An unknown type stores an empty string, not a null, because a null real name would make
    // ncf_is_valid_ndb refuse the block.
    p->ndb_realname = ncf__strdup(type == ncf_type_unknown ? "" : real);
    ncf__rebuild_ndb_chain();
    return p;
}

ncf_fdb_t *ncf_find_fdb_by_name(const char *fac_name)
{
    if (fac_name == nullptr || ncf_g_roots.fdb_root == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    // Facility names are compared without regard to case, unlike node names, and the first match
    // in rdm order is returned.
    while (ncf_fdb_t *p = static_cast<ncf_fdb_t *>(rdm_find(ncf_g_roots.fdb_root, ncf_dt_fdb, &ctx)))
        if (strncasecmp(p->fdb_f_name, fac_name, NCF_FAC_NAME_SIZE) == 0)
            return p;
    return nullptr;
}

int ncf_facility_exists(const char *fac_name)
{
    return ncf_find_fdb_by_name(fac_name) != nullptr ? 1 : 0;
}

ncf_fdb_t *ncf_get_fdb_by_id(uint32_t fdb_id)
{
    if (ncf_g_roots.fdb_root == nullptr)
        return nullptr;
    // The cursor starts at 0 to ask for the first entry with this id. Ids are handed out by a
    // rising counter, so no second one is expected.
    uint32_t cursor = 0;
    return static_cast<ncf_fdb_t *>(rdm_index_find(ncf_g_roots.fdb_root->hdr_fdb_index, &fdb_id, &cursor));
}

ncf_fdb_t *ncf_recheck_fdb(ncf_fdb_t *p_fdb)
{
    /* The block may be gone: compare addresses before reading its id. */
    if (!ncf_db_fdb_is_live(p_fdb))
        return nullptr;
    return ncf_get_fdb_by_id(p_fdb->fdb_id);
}

void ncf_set_call_out(ncf_fdb_t *p_fdb, uint32_t callout)
{
    // The old call-out bits are cleared first, so the call replaces the setting and does not add
    // to it. A role is given call-out only if the facility has that role: asking for FE and BE on
    // a facility with FE and TR sets just the FE bit. The role bits must therefore be in place
    // before the call.
    uint32_t a = p_fdb->fdb_attr & ~(uint32_t)(ncf_fdb_at_fe_call_out | ncf_fdb_at_tr_call_out |
                                               ncf_fdb_at_be_call_out);
    if ((callout & NCF_ROLE_FE) && (a & ncf_fdb_at_is_fe))
        a |= ncf_fdb_at_fe_call_out;
    if ((callout & NCF_ROLE_TR) && (a & ncf_fdb_at_is_zeb))
        a |= ncf_fdb_at_tr_call_out;
    if ((callout & NCF_ROLE_BE) && (a & ncf_fdb_at_is_be))
        a |= ncf_fdb_at_be_call_out;
    p_fdb->fdb_attr = a;
}

/* ---- creation ------------------------------------------------------------ */

ncf_fdb_t *ncf_add_facility(const char *fac_name, const char *own_node, uint32_t roles, uint32_t callout,
                            int loadbal)
{
    // The first facility may arrive before the database exists, so the roots are made on demand.
    if (ncf_g_roots.fdb_root == nullptr)
        ncf_db_create_roots();
    ncf_fdb_t *p = static_cast<ncf_fdb_t *>(RDM_CREATE(ncf__sbs, ncf_g_roots.fdb_root, ncf_dt_fdb));
    std::memset(p, 0, sizeof *p);
    p->fdb_id = ncf__fdb_next_id++;
    p->fdb_size = NCF_FDB_SIZE;
    ncf__copy(p->fdb_f_name, sizeof p->fdb_f_name, fac_name != nullptr ? fac_name : "");
    uint32_t a = 0;
    if (roles & NCF_ROLE_FE)
        a |= ncf_fdb_at_is_fe;
    if (roles & NCF_ROLE_TR)
        a |= ncf_fdb_at_is_zeb;
    if (roles & NCF_ROLE_BE)
        a |= ncf_fdb_at_is_be;
    if (loadbal)
        a |= ncf_fdb_at_feshare;
    p->fdb_attr = a;
    ncf_set_call_out(p, callout);
    p->fdb_type = NCF_FDB_TYPE;
    // Inserted after the id is set, as the index reads the key from the block.
    rdm_index_insert(ncf_g_roots.fdb_root->hdr_fdb_index, p);

    // The own node goes through the normal look-up, so it may already exist or be known under
    // another name with the same address.
    ncf_ndb_t *p_ndb = ncf_get_node_ptr(own_node, nullptr);
    if (p_ndb == nullptr) {
        /* No own node named: the facility stays without one. */
    } else if (ncf__self == nullptr) {
        // The first facility with an own node fixes it for all later ones. This is also where the
        // node gets its platform, its byte order bit and its full id, none of which the general
        // creation can know.
        ncf__self = p_ndb;
        uint32_t order = 0, platform = 0;
        knl_gethostplatform(&order, &platform);
        p_ndb->ndb_arch = (ncf_ndb_arch_t)platform;
        p_ndb->ndb_arch_mon = (int32_t)platform;
        if (order == 1)
            p_ndb->ndb_attr |= ncf_ndb_at_bendian;
        knl_net_get_my_full_id(p_ndb->ndb_idp);
    } else {
        /* Every facility names the same own node. */
#define NCF_NDB_SELF ncf__self
        KNL_ASSERT(NCF_NDB_SELF == p_ndb);
#undef NCF_NDB_SELF
    }
    ncf__rebuild_fdb_chain();
    return p;
}

ncf_ndb_t *ncf_add_node_to_facility(ncf_fdb_t *p_fdb, const char *node_name, const ncf_adr_t *id,
                                    uint32_t roles)
{
    int existed = 0;
    // A node already known keeps its address: the id passed in is used only for a block that this
    // call has just created and that is not the own node, whose id came from the kernel.
    ncf_ndb_t *p_ndb = ncf_get_node_ptr(node_name, &existed);
    if (p_ndb == nullptr)
        return nullptr;
    if (!existed && p_ndb != ncf__self && id != nullptr)
        std::memcpy(p_ndb->ndb_idp, id, sizeof(ncf_adr_t));
    // Without a role the call just makes sure that the node block exists; no pairing block is
    // created.
    if ((roles & (NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE)) == 0)
        return p_ndb;
    ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(RDM_CREATE(ncf__sbs, ncf_g_roots.fac_root, ncf_dt_fac));
    std::memset(p_fac, 0, sizeof *p_fac);
    p_fac->fac_size = NCF_FAC_SIZE;
    p_fac->fac_type = NCF_FAC_TYPE;
    // Facility and node are set before the block is put in the sorted list, since
    // ncf__insert_sorted reads the node's id through fac_ndb to find the place.
    p_fac->fac_ifn = p_fdb;
    p_fac->fac_ndb = p_ndb;
    if (roles & NCF_ROLE_TR)
        p_fac->fac_tr |= ncf_rol_cfg;
    if (roles & NCF_ROLE_FE)
        p_fac->fac_fe |= ncf_rol_cfg;
    if (roles & NCF_ROLE_BE)
        p_fac->fac_be |= ncf_rol_cfg;
    // The block was created under the pairing root and now becomes a child of the node and of the
    // facility as well. The link to the node also keeps the node alive: once no such child is
    // left, the removal functions start its deletion.
    rdm_link(p_ndb, p_fac);
    rdm_link(p_fdb, p_fac);
    ncf__insert_sorted(p_fdb, p_fac);
    p_fac->fac_sort_id = ncf_GetNewSortId();
    ncf__rebuild_fac_chain();
    return p_ndb;
}

/* ---- removal and deletion ---------------------------------------------------- */

void ncf_release_node_from_fac(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    // The link must go before the question is asked, otherwise this very block would count as a
    // remaining child and the node would never be deleted. The pairing block itself is neither
    // freed nor changed, so its owner still has to delete it.
    rdm_unlink(p_ndb, p_fac);
    if (!rdm_has_children(p_ndb, ncf_dt_fac))
        ncf_delete_ndb(p_ndb);
}

void ncf_unlink_fac_from_ndb(ncf_ndb_t *p_ndb, ncf_fac_t *p_fac)
{
    ncf_release_node_from_fac(p_ndb, p_fac);
}

zeb_status_t ncf_remove_node_from_facility(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    // A node that is not in the facility counts as removed, so a repeated request succeeds without
    // effect.
    if (p_fac == nullptr)
        return ZEB_STS_OK;
    ncf__unlink_sorted(p_fdb, p_fac);
    /* The masters must not keep pointing at the block that goes. */
    if (p_fdb->fdb_qmtr == p_fac)
        p_fdb->fdb_qmtr = nullptr;
    if (p_fdb->fdb_qmbe == p_fac)
        p_fdb->fdb_qmbe = nullptr;
    // The block leaves both parents before the node's children are checked, and the search for a
    // new quorum master comes after it has left the node list and the master fields, so that it is
    // not met there again. It is freed last, since all the steps before still use its address.
    rdm_unlink(p_fdb, p_fac);
    rdm_unlink(p_ndb, p_fac);
    if (!rdm_has_children(p_ndb, ncf_dt_fac))
        ncf_delete_ndb(p_ndb);
    (void)ncf_check_for_new_fqm(p_fdb);
    ncf_delete_fac(p_fac);
    return ZEB_STS_OK;
}

zeb_status_t ncf_del_node_from_fac(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb)
{
    return ncf_remove_node_from_facility(p_fdb, p_ndb);
}

void ncf_delete_newtr(void *rec)
{
    if (rec != nullptr)
        RDM_DELETE(ncf__sbs, rec);
}

void ncf_delete_fac(ncf_fac_t *p_fac)
{
    if (p_fac == nullptr)
        return;
    /* Every path that deletes a block (a template's link going, a role or
       facility deletion) must leave no role control block pointing at it:
       a reconnection waiting for the retry timer would run on freed
       memory. */
    ncf_forget_fac_rcbs(p_fac);
    // Every search for another kind of child starts with the context at 0; a context left over
    // from an earlier search would continue from there.
    uint32_t ctx = 0;
    while (void *q = rdm_find(p_fac, ncf_dt_newtr, &ctx))
        RDM_DELETE(ncf__sbs, q);
    // Both timers are cancelled while the block still exists, and their ids are zeroed so that
    // none is cancelled twice.
    if (p_fac->fac_newtr_tmrid != 0) {
        (void)tim_cancel_timer_id(p_fac->fac_newtr_tmrid);
        p_fac->fac_newtr_tmrid = 0;
    }
    if (p_fac->fac_newtr_run_timer_id != 0) {
        (void)tim_cancel_timer_id(p_fac->fac_newtr_run_timer_id);
        p_fac->fac_newtr_run_timer_id = 0;
    }
    ctx = 0;
    if (void *q = rdm_find(p_fac, ncf_dt_trfac, &ctx))
        RDM_DELETE(ncf__sbs, q);
    /* A block still in its facility's node list or named as a master would
       leave a dangling pointer behind. */
    if (ncf_fdb_t *p_fdb = p_fac->fac_ifn; ncf_db_fdb_is_live(p_fdb)) {
        ncf__unlink_sorted(p_fdb, p_fac);
        if (p_fdb->fdb_qmtr == p_fac)
            p_fdb->fdb_qmtr = nullptr;
        if (p_fdb->fdb_qmbe == p_fac)
            p_fdb->fdb_qmbe = nullptr;
    }
    RDM_DELETE(ncf__sbs, p_fac);
    ncf__rebuild_fac_chain();
}

void ncf_delete_fdb(ncf_fdb_t *p_fdb)
{
    if (p_fdb == nullptr)
        return;
    // Type and size are cleared so that the block no longer looks like a facility, but fdb_id is
    // left alone: the index still needs it to find the entry to remove.
    p_fdb->fdb_type = 0;
    p_fdb->fdb_size = 0;
    rdm_index_remove(ncf_g_roots.fdb_root->hdr_fdb_index, p_fdb);
    /* Node-in-facility blocks that outlive their facility must not point
       at it. */
    for (ncf_fac_t *q = p_fdb->fdb_nlink; q != nullptr; q = q->fac_nlink)
        q->fac_ifn = nullptr;
    RDM_DELETE(ncf__sbs, p_fdb);
    ncf__rebuild_fdb_chain();
}

namespace {
// A single hook: setting another replaces it, and null switches it off.
ncf_ndb_deleted_fn_t ncf__ndb_deleted_hook;
}

void ncf_set_ndb_deleted_hook(ncf_ndb_deleted_fn_t fn)
{
    ncf__ndb_deleted_hook = fn;
}

void ncf_delete_ndb(ncf_ndb_t *p_ndb)
{
    // Once the countdown has begun the size is no longer NCF_NDB_SIZE, so a second call returns
    // here and cannot start a second chain of events.
    if (p_ndb == nullptr || p_ndb->ndb_size != NCF_NDB_SIZE)
        return;
    // No transaction of the engine may keep the node's address.
    if (ncf__ndb_deleted_hook != nullptr)
        ncf__ndb_deleted_hook(p_ndb);
    // The size field becomes the countdown. Each event takes one off: the first leaves 2, the
    // second 1, and the third reaches 0 and frees the block. Work queued before that gets a chance
    // to run and to see that the node is no longer valid.
    p_ndb->ndb_size = 3;
    p_ndb->ndb_status &= ~(uint32_t)ncf_ndb_st_configured;
    if (p_ndb->ndb_accept_tid != 0) {
        (void)tim_cancel_timer_id(p_ndb->ndb_accept_tid);
        p_ndb->ndb_accept_tid = 0;
    }
    if (p_ndb->ndb_connect_tid != 0) {
        (void)tim_cancel_timer_id(p_ndb->ndb_connect_tid);
        p_ndb->ndb_connect_tid = 0;
    }
    /* The pointer travels: the block stays allocated until the countdown
       ends, and every reader revalidates it (ndb_size is no longer
       NCF_NDB_SIZE). */
    (void)evt_gen(ncf__sbs, ncf_ev_delete_ndb, &p_ndb, (uint32_t)sizeof p_ndb);
}

void ncf_hdl_delete_ndb(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(ncf_ndb_t *))
        return;
    ncf_ndb_t *p_ndb;
    std::memcpy(&p_ndb, data, sizeof p_ndb);
    /* Only blocks of this countdown: a stray or repeated event must not
       free a block twice. */
    if (!ncf_db_ndb_is_listed(p_ndb) || p_ndb->ndb_size == 0 || p_ndb->ndb_size > 3)
        return;
    p_ndb->ndb_size--;
    // While the count is not 0 the same event is queued again with the same pointer, which puts
    // the next step behind whatever has been queued meanwhile.
    if (p_ndb->ndb_size != 0) {
        (void)evt_gen(ncf__sbs, ncf_ev_delete_ndb, &p_ndb, (uint32_t)sizeof p_ndb);
        return;
    }
    ncf__delete_ndb(p_ndb);
}

int ncf_is_valid_ndb(const ncf_ndb_t *p_ndb)
{
    // The fields are read straight from the block, so the pointer must still refer to allocated
    // memory. Where that is in doubt, ncf_db_ndb_is_listed has to be asked first. The size test
    // alone already refuses a node in its countdown.
    return p_ndb != nullptr && p_ndb->ndb_size == NCF_NDB_SIZE && p_ndb->ndb_type == NCF_NDB_TYPE &&
                   p_ndb->ndb_cimsg != nullptr && p_ndb->ndb_ccmsg != nullptr && p_ndb->ndb_name != nullptr &&
                   p_ndb->ndb_realname != nullptr
               ? 1
               : 0;
}

void ncf_resort_node_lists(ncf_ndb_t *p_ndb)
{
    uint32_t ctx = 0;
    // For use after the node's id has changed: the node's place in every facility it belongs to
    // may then be wrong. The walk follows the rdm links, which the relinking of fac_nlink does not
    // disturb.
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_ndb, ncf_dt_fac, &ctx))) {
        ncf_fdb_t *p_fdb = p_fac->fac_ifn;
        if (p_fdb == nullptr)
            continue;
        // The whole list is taken off and put back block by block. Because equal ids are inserted
        // behind each other, blocks that compare equal keep their former order.
        ncf_fac_t *list = p_fdb->fdb_nlink;
        p_fdb->fdb_nlink = nullptr;
        while (list != nullptr) {
            // The successor is saved first, since the insertion overwrites fac_nlink.
            ncf_fac_t *next = list->fac_nlink;
            list->fac_nlink = nullptr;
            ncf__insert_sorted(p_fdb, list);
            list = next;
        }
    }
}

uint32_t ncf_GetNewSortId(void)
{
    if (!ncf__sort_seeded) {
        knl_timespec_t now{};
        (void)knl_gettime(&now);
        // The seed is the nanosecond part of the clock; if that is 0 the seconds are tried, and
        // then the C library's time.
        uint32_t seed = (uint32_t)now.nanoseconds;
        if (seed == 0)
            seed = (uint32_t)now.seconds;
        if (seed == 0)
            seed = (uint32_t)std::time(nullptr);
        ncf__sort_state = seed;
        ncf__sort_seeded = true;
        ZEB_TRACE(ncf__sbs, "NewSortId - seed is %u", (unsigned)seed);
    }
    // The multiplication is meant to overflow: unsigned arithmetic wraps modulo 2 to the 32nd.
    // From a state of 1 the next state is 1103527590, which divided by 65536 gives 16838 as the
    // result. Results lie between 0 and 32767, so two blocks can get the same sort id.
    ncf__sort_state = ncf__sort_state * 1103515245u + 12345u;
    uint32_t r = (ncf__sort_state / 65536u) % 32768u;
    ZEB_TRACE(ncf__sbs, "NewSortId - result %u", (unsigned)r);
    return r;
}

/* ---- role control blocks ------------------------------------------------------ */

ncf_rcb_t *ncf_get_rcb(void)
{
    // A control block can be asked for before any facility exists, so the roots are made on
    // demand. The block comes back zeroed but for size and type; the caller fills in the rest and
    // later hands it to ncf_free_rcb.
    if (ncf_g_roots.rcb_root == nullptr)
        ncf_db_create_roots();
    ncf_rcb_t *p = static_cast<ncf_rcb_t *>(RDM_CREATE(ncf__sbs, ncf_g_roots.rcb_root, ncf_dt_rcb));
    std::memset(p, 0, sizeof *p);
    p->rcb_size = NCF_RCB_SIZE;
    p->rcb_type = NCF_RCB_TYPE;
    ZEB_TRACE(ncf__sbs, "get_rcb");
    return p;
}

void ncf_free_rcb(ncf_rcb_t *p_rcb)
{
    // The number is the value ncf_get_rcb must have stored through NCF_RCB_TYPE, so the two have
    // to agree. The type is cleared before the block is freed, so that the check no longer holds
    // for it.
    KNL_ASSERT(p_rcb -> rcb_type == 96);
    p_rcb->rcb_type = 0;
    ZEB_TRACE(ncf__sbs, "free_rcb");
    RDM_DELETE(ncf__sbs, p_rcb);
}

/* ---- dump ---------------------------------------------------------------------- */

namespace {

const char *ncf__ndb_name(const ncf_ndb_t *p)
{
    return p != nullptr && p->ndb_name != nullptr ? p->ndb_name : "(Null)";
}

} // namespace

void ncf_show_structures(uint32_t role, cifshow_dump_sink_t *sink)
{
    if (sink == nullptr || sink->write == nullptr)
        return;
    // Only a process in this one role with its roots created has anything to show; others get a
    // single line.
    if (role != env_role_acp || ncf_g_roots.ndb_root == nullptr) {
        sink->write(sink, "\n\nNCF not active in this process\n");
        return;
    }
    uint32_t ctx = 0;
    bool any = false;
    while (ncf_ndb_t *p = static_cast<ncf_ndb_t *>(rdm_find(ncf_g_roots.ndb_root, ncf_dt_ndb, &ctx))) {
        any = true;
        rdm_sink_printf(sink, "\n\nNDB %s at %p\n\n", ncf__ndb_name(p), (void *)p);
        rdm_sink_fields(sink, ncf_dt_ndb, p);
    }
    if (!any)
        sink->write(sink, "NCF - no NDBs\n");
    ctx = 0;
    any = false;
    while (ncf_fdb_t *p = static_cast<ncf_fdb_t *>(rdm_find(ncf_g_roots.fdb_root, ncf_dt_fdb, &ctx))) {
        any = true;
        // The precision keeps the output within the name field even if it had no terminator.
        rdm_sink_printf(sink, "\n\nFDB %.31s at %p\n\n", p->fdb_f_name, (void *)p);
        rdm_sink_fields(sink, ncf_dt_fdb, p);
    }
    if (!any)
        sink->write(sink, "NCF - no FDBs\n");
    ctx = 0;
    any = false;
    while (ncf_fac_t *p = static_cast<ncf_fac_t *>(rdm_find(ncf_g_roots.fac_root, ncf_dt_fac, &ctx))) {
        any = true;
        rdm_sink_printf(sink, "\n\nFAC at %p, facility: %.31s, link %s\n\n", (void *)p,
                        p->fac_ifn != nullptr ? p->fac_ifn->fdb_f_name : "(Null)", ncf__ndb_name(p->fac_ndb));
        rdm_sink_fields(sink, ncf_dt_fac, p);
        char name[1024];
        // The children have a search context of their own, so the outer walk over the pairing
        // blocks keeps its place.
        uint32_t c2 = 0;
        bool child = false;
        while (ncf_fecfg_t *q = static_cast<ncf_fecfg_t *>(rdm_find(p, ncf_dt_fecfg, &c2))) {
            child = true;
            // Emptied before each conversion, so that an id without a name prints as an empty
            // string and not as the name of the entry before.
            name[0] = '\0';
            knl_net_id_to_name(&q->fecfg_id, name, sizeof name);
            rdm_sink_printf(sink, "\nFECFG '%s' at %p\n", name, (void *)q);
            rdm_sink_fields(sink, ncf_dt_fecfg, q);
        }
        if (!child)
            sink->write(sink, "\nNCF - no FECFG this FAC\n");
        c2 = 0;
        child = false;
        while (ncf_newtr_t *q = static_cast<ncf_newtr_t *>(rdm_find(p, ncf_dt_newtr, &c2))) {
            child = true;
            name[0] = '\0';
            knl_net_id_to_name(&q->newtr_id, name, sizeof name);
            rdm_sink_printf(sink, "\nNEWTR '%s' at %p\n", name, (void *)q);
            rdm_sink_fields(sink, ncf_dt_newtr, q);
        }
        if (!child)
            sink->write(sink, "\nNCF - no NEWTR this FAC\n");
    }
    if (!any)
        sink->write(sink, "NCF - no FACs\n");
    ctx = 0;
    any = false;
    while (ncf_rcb_t *p = static_cast<ncf_rcb_t *>(rdm_find(ncf_g_roots.rcb_root, ncf_dt_rcb, &ctx))) {
        any = true;
        // A control block can outlive its facility, so the name is read only when the address is
        // still in the chain.
        rdm_sink_printf(sink, "\n\nRCB at %p, facility: %.31s\n\n", (void *)p,
                        ncf_db_fdb_is_live(p->rcb_fdbe) ? p->rcb_fdbe->fdb_f_name : "(Null)");
        rdm_sink_fields(sink, ncf_dt_rcb, p);
    }
    if (!any)
        sink->write(sink, "NCF - no RCBs\n");
}

/* ---- operator log ------------------------------------------------------------ */

void ncf_log_cfg_event(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    ncf_event_data_t ev{};
    // Data that is missing or too short leaves the event zeroed. Both blocks are then null, and
    // the messages show "(Null)" for the names.
    if (data != nullptr && len >= sizeof ev)
        std::memcpy(&ev, data, sizeof ev);
    env_node_counters_t *nc = env_get_node_counters();
    // Counted before the check for a pending deletion below, which returns early: a facility that
    // goes down because it is being deleted still counts, but is not logged.
    if (evtcod == ncf_ev_facility_down)
        env_node_counter_add(&nc->ncf_facility_down, 1);
    /* The blocks may have gone since the event was queued: use them only
       while they are still in the database. */
    ncf_ndb_t *p_ndb = ncf_db_ndb_is_listed(ev.p_ndb) ? ev.p_ndb : nullptr;
    ncf_fdb_t *p_fdb = ncf_db_fdb_is_live(ev.p_fdb) ? ev.p_fdb : nullptr;
    if (p_fdb != nullptr && (p_fdb->fdb_state & ncf_fdb_state_delpend))
        return;
    const char *node = ncf__ndb_name(p_ndb);
    char fac[NCF_FAC_NAME_SIZE];
    // The name is copied with a bound, so the messages work from a terminated local string.
    ncf__copy(fac, sizeof fac, p_fdb != nullptr ? p_fdb->fdb_f_name : "(Null)");
    // The cases only choose the counter, and the increment stands once at the end. It stays null
    // when the event has no facility counter or the facility is gone; the message is logged all
    // the same.
    uint32_t *fc = nullptr; /* the facility counter of the event */
    switch (evtcod) {
    case ncf_ev_link_loss:
        if (p_ndb != nullptr)
            p_ndb->ndb_cn_ncf_link_loss++;
        break;
    case ncf_ev_link_gain:
        if (p_ndb != nullptr)
            p_ndb->ndb_cn_ncf_link_gain++;
        break;
    case ncf_ev_facility_up:
        env_node_counter_add(&nc->ncf_facility_up, 1);
        break;
    case ncf_ev_facility_down:
        (void)ERR_LOG(ZEB_STS_FACSTOP, fac, node);
        break;
    case ncf_ev_zeb_fe_loss:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_tr_fe_loss : nullptr;
        (void)ERR_LOG(ZEB_STS_FACLOSTFE, fac, node);
        break;
    case ncf_ev_zeb_be_loss:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_tr_be_loss : nullptr;
        (void)ERR_LOG(ZEB_STS_FACLOSTBE, fac, node);
        break;
    // Besides the facility's own counter, a gained link is added to the node-wide total for the
    // router side; the back-end side has a total of its own.
    case ncf_ev_zeb_fe_gain:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_tr_fe_gain : nullptr;
        env_node_counter_add(&nc->tr_link_gains, 1);
        (void)ERR_LOG(ZEB_STS_FACSTARTFE, fac, node);
        break;
    case ncf_ev_zeb_be_gain:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_tr_be_gain : nullptr;
        env_node_counter_add(&nc->tr_link_gains, 1);
        (void)ERR_LOG(ZEB_STS_FACSTARTBE, fac, node);
        break;
    case ncf_ev_zeb_fqm_loss:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_tr_fqm_loss : nullptr;
        break;
    case ncf_ev_fe_zeb_loss:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_fe_tr_loss : nullptr;
        (void)ERR_LOG(ZEB_STS_FATAL(ZEB_STS_CURZEBLOSS), fac);
        break;
    case ncf_ev_fe_zeb_nocur:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_fe_tr_nocur : nullptr;
        (void)ERR_LOG(ZEB_STS_FATAL(ZEB_STS_NOCURZEB), fac);
        break;
    // This message takes the node first and the facility second, the reverse of the others.
    case ncf_ev_fe_zeb_gain:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_fe_tr_gain : nullptr;
        (void)ERR_LOG(ZEB_STS_CURZEB, node, fac);
        break;
    case ncf_ev_be_zeb_loss:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_be_tr_loss : nullptr;
        (void)ERR_LOG(ZEB_STS_FACLOSTTR, fac, node);
        break;
    case ncf_ev_be_zeb_gain:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_be_tr_gain : nullptr;
        env_node_counter_add(&nc->be_link_gains, 1);
        (void)ERR_LOG(ZEB_STS_FACSTARTTR, fac, node);
        break;
    case ncf_ev_fqm_zeb_loss:
        fc = p_fdb != nullptr ? &p_fdb->fdb_cn_ncf_fqm_tr_loss : nullptr;
        break;
    case ncf_ev_rou_quo_gain:
        (void)ERR_LOG(ZEB_STS_TRINQUO, fac);
        break;
    case ncf_ev_rou_quo_loss:
        (void)ERR_LOG(ZEB_STS_FATAL(ZEB_STS_TRNOQUO), fac);
        break;
    case ncf_ev_be_quo_gain:
        (void)ERR_LOG(ZEB_STS_BEINQUO, fac);
        break;
    case ncf_ev_be_quo_loss:
        (void)ERR_LOG(ZEB_STS_FATAL(ZEB_STS_BENOQUO), fac);
        break;
    case ncf_ev_mod_add_fe:
        (void)ERR_LOG(ZEB_STS_FACEXTNFE, fac, node);
        break;
    case ncf_ev_mod_add_tr:
        (void)ERR_LOG(ZEB_STS_FACEXTNTR, fac, node);
        break;
    case ncf_ev_mod_add_be:
        (void)ERR_LOG(ZEB_STS_FACEXTNBE, fac, node);
        break;
    case ncf_ev_mod_del_fe:
        (void)ERR_LOG(ZEB_STS_FACTRMFE, fac, node);
        break;
    case ncf_ev_mod_del_tr:
        (void)ERR_LOG(ZEB_STS_FACTRMTR, fac, node);
        break;
    case ncf_ev_mod_del_be:
        (void)ERR_LOG(ZEB_STS_FACTRMBE, fac, node);
        break;
    default:
        break;
    }
    if (fc != nullptr)
        (*fc)++;
}

void ncf_LogFailLink(const char *node_name, zeb_status_t sts)
{
    env_node_counters_t *nc = env_get_node_counters();
    // The ten latest failures are kept in a ring. The remainder protects the arrays below from an
    // index out of range, whatever value the counter holds.
    uint32_t i = nc->ncf_acceptfailnext % 10;
    // The slots are separate numbered fields, so tables of pointers make them addressable by
    // index. The pointer type includes the length 40, so a field of another size would not
    // compile.
    char (*links[10])[40] = {&nc->ncf_acceptfaillink0, &nc->ncf_acceptfaillink1, &nc->ncf_acceptfaillink2,
                             &nc->ncf_acceptfaillink3, &nc->ncf_acceptfaillink4, &nc->ncf_acceptfaillink5,
                             &nc->ncf_acceptfaillink6, &nc->ncf_acceptfaillink7, &nc->ncf_acceptfaillink8,
                             &nc->ncf_acceptfaillink9};
    char (*rsns[10])[40] = {&nc->ncf_acceptfailrsn0, &nc->ncf_acceptfailrsn1, &nc->ncf_acceptfailrsn2,
                            &nc->ncf_acceptfailrsn3, &nc->ncf_acceptfailrsn4, &nc->ncf_acceptfailrsn5,
                            &nc->ncf_acceptfailrsn6, &nc->ncf_acceptfailrsn7, &nc->ncf_acceptfailrsn8,
                            &nc->ncf_acceptfailrsn9};
    uint32_t *tss[10] = {&nc->ncf_acceptfailts0, &nc->ncf_acceptfailts1, &nc->ncf_acceptfailts2,
                         &nc->ncf_acceptfailts3, &nc->ncf_acceptfailts4, &nc->ncf_acceptfailts5,
                         &nc->ncf_acceptfailts6, &nc->ncf_acceptfailts7, &nc->ncf_acceptfailts8,
                         &nc->ncf_acceptfailts9};
    // Names and reasons longer than 39 characters are cut off. A null name or a status without a
    // text is stored as an empty string, so nothing of the slot's former entry shows through.
    ncf__copy(*links[i], 40, node_name != nullptr ? node_name : "");
    const char *text = err_zeb_message_text(sts);
    ncf__copy(*rsns[i], 40, text != nullptr ? text : "");
    *tss[i] = (uint32_t)tim_get_cached_time();
    // Moved on only after the slot is filled. After slot 9 the value goes back to 0, and the next
    // failure overwrites the oldest entry.
    nc->ncf_acceptfailnext = (i + 1) % 10;
}
