/* Link establishment: the outgoing connect and the accept of an incoming
   one, the three-step handshake over kernel links, the connect, relax and
   accept timers, fail-over to the next address and the next transport, the
   connect collision and the reject reasons.

   Every step is an event handler of subsystem ncf that runs to completion.
   Kernel completions and timers carry the node block's ndb_sequence, never
   a pointer, so a completion for a node block deleted meanwhile finds
   nothing and only drops its kernel link.

   Handshake (initiator I, acceptor A):
     I: knl_net_connect with ncf_cimsg_t (9 bytes)          state conn_init
     A: connect indication -> checks -> accept with the confirm    acc_init
     I: confirm (9 or 14 bytes) -> writes the second message         isend
     A: accept written -> reads the second message                  arecv
     I: second message written -> reads the identity reply          irecv
     A: second message read, ids checked -> writes the reply        asend
     I: reply read, ids checked -> link up                      connected
     A: reply written -> link up                                connected
   A version-2 peer stops after the confirm. */
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/ncf_link_int.h"
#include "ncf/nio.h"

#include "knl/knl.h"
#include "knl/knl_link.h"
#include "knl/knl_n2id.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/utl.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#define NCF__SBS env_sbs_ncf

/* Addresses an identity can hold are far fewer than this. */
#define NCF__MAX_ADDR_INDEX 32u

/* Settings read once. */
static int32_t ncf__connect_tmo = -1; /* TIMEOUT_CONNECT, read at the first connect */
// Bit 0 makes ncf_link_connect_fail put the id made from the name back as the node's current id
// after a failed connect. The setting is read in ncfnet_listen_events with a range of 0 to 1, so
// it is 0 until the listeners are registered.
static int32_t ncf__link_options;    /* NCF_LINK_OPTIONS */

/* ---- small helpers ------------------------------------------------------------ */

static void *ncf__uhdl(const ncf_ndb_t *p_ndb) { return (void *)(uintptr_t)p_ndb->ndb_sequence; }

// Reverses ncf__uhdl. The user handle's value is the sequence number itself, so it must be looked
// up and not dereferenced.
static uint32_t ncf__seq_of(const knl_net_evtblk_t *evt) { return (uint32_t)(uintptr_t)evt->usrhdl; }

// Writes the working state and its _mon copy together, so the two stay equal as long as changes go
// through here. The handshake handlers compare the working state with the step they expect and
// discard completions that do not fit.
void ncf_link_set_state(ncf_ndb_t *p_ndb, ncf_connect_state_t state)
{
    p_ndb->ndb_cn_ncf_connect_state = state;
    p_ndb->ndb_cn_ncf_connect_state_mon = state;
}

// Keeps the protocol and its _mon copy equal. ncf__attempt_connect_fover reads the protocol to
// decide whether another address or another transport is left, so it must name the transport of
// the running attempt.
static void ncf__set_protocol(ncf_ndb_t *p_ndb, ncf_ndb_link_protocol_t proto)
{
    p_ndb->ndb_link_protocol = proto;
    p_ndb->ndb_link_protocol_mon = proto;
}

/* The node's current id; a block whose current id was never set goes by
   the id made from its name. */
static const knl_net_full_id_t *ncf__node_id(const ncf_ndb_t *p_ndb)
{
    // A size of 0 marks an id that was not set yet. Such a block falls back to the id made from
    // its name, so id comparisons have something to work with before the first link.
    if (p_ndb->ndb_idp != NULL && p_ndb->ndb_idp->size != 0)
        return p_ndb->ndb_idp;
    return &p_ndb->ndb_id_create;
}

#ifdef ZEB_FAULT_INJECTION
/* Test builds: ZEB_TEST_PEER_VERSION=<node>:<version> makes this node take
   that peer for one of an older release, whatever version its handshake
   announced (the peer itself runs as it is). */
static void ncf__test_peer_version(ncf_ndb_t *p_ndb)
{
    const char *v = getenv("ZEB_TEST_PEER_VERSION");
    const char *colon = v != NULL ? strchr(v, ':') : NULL;
    if (colon == NULL || p_ndb->ndb_name == NULL)
        return;
    // n is the length of the node part: "ab:2" gives n = 2 and version 2. The length test comes
    // first because strncasecmp over n characters alone would also match a longer name that starts
    // with "ab".
    const size_t n = (size_t)(colon - v);
    if (strlen(p_ndb->ndb_name) == n && strncasecmp(v, p_ndb->ndb_name, n) == 0)
        p_ndb->ndb_vers = (uint32_t)strtoul(colon + 1, NULL, 10);
}
// Must stand after each assignment of ndb_vers from a handshake message, or the announced version
// would overwrite the one the test asks for.
#define NCF__TEST_PEER_VERSION(p_ndb) ncf__test_peer_version(p_ndb)
#else
#define NCF__TEST_PEER_VERSION(p_ndb) ((void)0)
#endif

static const char *ncf__name(const ncf_ndb_t *p_ndb)
{
    // Accepts a NULL block or a block without a name, so the result can go straight to a %s in a
    // trace or a log call.
    return p_ndb != NULL && p_ndb->ndb_name != NULL ? p_ndb->ndb_name : "(Null)";
}

env_node_counters_t *ncf_link_ctr(void) { return env_get_node_counters(); }

int64_t ncf_link_time_secs(void)
{
    knl_timespec_t now;
    (void)knl_gettime(&now);
    return now.seconds;
}

void ncf_link_drop_held(ncf_ndb_t *p_ndb)
{
    // The flag, not the handle value, says whether the block holds a link: ndb_knlhdl keeps its
    // old contents after the drop. Clearing the flag makes a second call do nothing.
    if ((p_ndb->ndb_status & ncf_ndb_st_khndl) != 0) {
        knl_net_drop_link(p_ndb->ndb_knlhdl.io_han, p_ndb->ndb_knlhdl.magic);
        p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
    }
}

/* Drops the kernel link of a completion; when it is the one the node block
   holds, the block no longer holds it. */
static void ncf__drop_evt_link(ncf_ndb_t *p_ndb, const knl_net_evtblk_t *evt)
{
    // A magic of 0 means the completion carries no link, as with the one made up in
    // ncf__connect_restart.
    if (evt->knlhdl.magic == 0)
        return;
    knl_net_drop_link(evt->knlhdl.io_han, evt->knlhdl.magic);
    // Both parts of the handle must match. If the block has moved on to a newer link, its flag
    // stays set and only the old link goes.
    if (p_ndb != NULL && p_ndb->ndb_knlhdl.io_han == evt->knlhdl.io_han &&
        p_ndb->ndb_knlhdl.magic == evt->knlhdl.magic)
        p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
}

/* A completion of a handshake step on a link other than the one the node
   block holds is stale (an earlier attempt's), never an assertion: the
   link may have been replaced by a collision or a fail-over. */
static int ncf__evt_is_current(const ncf_ndb_t *p_ndb, const knl_net_evtblk_t *evt)
{
    // The flag is tested along with the handle because the handle fields stay behind after a drop
    // and could still equal those of a late completion.
    return (p_ndb->ndb_status & ncf_ndb_st_khndl) != 0 && p_ndb->ndb_knlhdl.io_han == evt->knlhdl.io_han &&
           p_ndb->ndb_knlhdl.magic == evt->knlhdl.magic;
}

/* ncf__validate_link: the node block of a handshake completion, or NULL
   (counted, the completion's link dropped). */
static ncf_ndb_t *ncf__validate_link(const knl_net_evtblk_t *evt, int accept_side)
{
    // Looks the block up anew for each completion, since it may have been deleted between the
    // kernel request and its end.
    ncf_ndb_t *p_ndb = ncf_find_ndb_by_sequence(ncf__seq_of(evt));
    if (p_ndb != NULL)
        return p_ndb;
    ZEB_TRACE(NCF__SBS, "connect/accept abandoned, failed to locate sequence nr: %lu",
              (unsigned long)ncf__seq_of(evt));
    env_node_counter_add(accept_side ? &ncf_link_ctr()->ncf_accept_abandoned : &ncf_link_ctr()->ncf_connect_abandoned,
                         1);
    // With no block left to hold the link, this is the last place that knows its handle. Without
    // the drop here the link would stay open.
    if (evt->knlhdl.magic != 0)
        knl_net_drop_link(evt->knlhdl.io_han, evt->knlhdl.magic);
    return NULL;
}

static int ncf__evt_ok(const void *data, uint32_t len)
{
    // Handlers return on 0 before they read any field, so a missing or short payload is ignored
    // without a trace.
    return data != NULL && len >= sizeof(knl_net_evtblk_t);
}

/* ---- settings and names --------------------------------------------------------- */

uint8_t ncf_get_send_arch(void)
{
    // An override counts only when it parses as a number and fits the one byte sent on the wire:
    // 255 is used, while 256 is ignored and the own node's architecture is taken.
    const char *v = env_getenv_val("ZEB_NCF_SEND_ARCH");
    uint32_t n;
    if (v != NULL && utl_str_to_number(v, &n) && n <= 0xFFu)
        return (uint8_t)n;
    // Before the own node block exists there is no architecture to announce, so the peer is told
    // it is unknown.
    ncf_ndb_t *own = ncf_get_own_ndb();
    return own != NULL ? (uint8_t)own->ndb_arch : (uint8_t)ncf_arch_unknown;
}

static uint8_t ncf__own_attr(void)
{
    // The result is 1 or 0 because the receiving side tests bit 0 of the attribute byte to learn
    // the byte order of its peer.
    ncf_ndb_t *own = ncf_get_own_ndb();
    return own != NULL && (own->ndb_attr & ncf_ndb_at_bendian) != 0 ? 1 : 0;
}

static void ncf__own_id(knl_net_full_id_t *id)
{
    // Prefers the current id in the own node block and asks the kernel only when there is no block
    // or no id in it. The identity checks of both sides compare against this value.
    ncf_ndb_t *own = ncf_get_own_ndb();
    if (own != NULL && own->ndb_idp != NULL)
        *id = *own->ndb_idp;
    else
        knl_net_get_my_full_id(id);
}

zeb_status_t ncf_map_link_status(zeb_status_t sts) { return ncf_reject_reason_to_status(sts); }

void ncf_set_link_failcode(ncf_ndb_t *p_ndb, zeb_status_t sts)
{
    // The code is stored unmapped, because ncf__connect_completion may take it back as the final
    // reason once the addresses run out. Only the text is made from the mapped status.
    p_ndb->ndb_cn_ncf_failcode = sts;
    p_ndb->ndb_ncf_failcode_ts = (uint32_t)ncf_link_time_secs();
    p_ndb->ndb_cn_ncf_failtext = err_zeb_message_text(ncf_map_link_status(sts));
}

/* The object name of the ACP's network object: the group of the process's
   user, "#11" when it has none. */
const char *ncf_link_object_name(void)
{
    // Filled at the first call and kept. A first character of 0 means not resolved yet, and the
    // pointer handed out refers to this static buffer, so callers must not free it.
    static char name[64];
    if (name[0] == '\0') {
        // A failed lookup and an empty group name are treated alike. Since the fallback is not
        // empty, the lookup is not repeated on later calls.
        if (!zeb_sts_ok(env_get_group(name, sizeof name)) || name[0] == '\0')
            strcpy(name, "#11");
    }
    return name;
}

/* ---- peers that said this node is isolated --------------------------------------- */

/* A peer's "node isolated" reject holds back only the link to that peer,
   and only for NCF_PEER_ISOLATED_HOLD seconds: one peer must not be able to
   shut every link of this node. */
#define NCF__PEER_HOLDS 64
// A sequence of 0 marks a free entry, and until is the uptime second at which the hold ends.
// Entries refer to peers by sequence, so a deleted node block leaves no dangling pointer here.
static struct {
    uint32_t sequence;
    int64_t until;
} ncf__holds[NCF__PEER_HOLDS];

// Both the end of a hold and the tests against it use this clock, so they can be compared
// directly. The fail code's time stamp comes from ncf_link_time_secs instead and must not be mixed
// with it.
static int64_t ncf__now_secs(void) { return (int64_t)tim_get_uptime(); }

static void ncf__hold_peer(const ncf_ndb_t *p_ndb)
{
    // The setting is limited to 1 to 86400 seconds. At uptime 1000 with a hold of 30 the entry
    // gets 1030; it still holds at 1029 and has ended at 1030.
    int64_t until = ncf__now_secs() + env_atoi_getenv("NCF_PEER_ISOLATED_HOLD", NCF_PEER_ISOLATED_HOLD_DEFAULT, 1, 86400);
    int slot = -1;
    for (int i = 0; i < NCF__PEER_HOLDS; i++) {
        // The search goes on past a free slot until the peer's own entry is found or the table
        // ends. Stopping at the first free slot could give one peer two holds, and the older one
        // would be the first found later.
        if (ncf__holds[i].sequence == p_ndb->ndb_sequence) {
            slot = i;
            break;
        }
        // Remembers the first entry that is free or whose hold has run out. It is used only if the
        // peer has no entry of its own.
        if (slot < 0 && (ncf__holds[i].sequence == 0 || ncf__holds[i].until <= ncf__now_secs()))
            slot = i;
    }
    if (slot < 0) { /* full: replace the hold that ends first */
        slot = 0;
        for (int i = 1; i < NCF__PEER_HOLDS; i++)
            if (ncf__holds[i].until < ncf__holds[slot].until)
                slot = i;
    }
    ncf__holds[slot].sequence = p_ndb->ndb_sequence;
    ncf__holds[slot].until = until;
}

int ncf_link_peer_held(const ncf_ndb_t *p_ndb)
{
    for (int i = 0; i < NCF__PEER_HOLDS; i++)
        if (ncf__holds[i].sequence == p_ndb->ndb_sequence) {
            // An entry whose time is up is freed on the way, so the query also tidies the table.
            // The end time itself no longer holds.
            if (ncf__holds[i].until > ncf__now_secs())
                return 1;
            ncf__holds[i].sequence = 0;
        }
    return 0;
}

// A NULL block releases all holds, which ncf_link_test_reset uses. Both link-up paths call it for
// their node, so that a peer that connected is not held back by an older reject.
void ncf_link_release_peer(const ncf_ndb_t *p_ndb)
{
    for (int i = 0; i < NCF__PEER_HOLDS; i++)
        if (p_ndb == NULL || ncf__holds[i].sequence == p_ndb->ndb_sequence)
            ncf__holds[i].sequence = 0;
}

/* A peer this node isolated (link watch, a blocked write) has its connects
   refused as "node isolated"; this node does not connect to it either, or
   a role's reconnection after the loss would bring back at once the link
   the isolation took down.  Whoever waits for the link is failed now, so
   that a search moves on and a reconnection keeps its slow retry. */
static int ncf__isolated_by_us(ncf_ndb_t *p_ndb)
{
    if ((p_ndb->ndb_attr & ncf_ndb_at_isolated) == 0)
        return 0;
    ZEB_TRACE(NCF__SBS, "%s isolated by this node, won't initiate connections", ncf__name(p_ndb));
    // The fail code is recorded before the rcbs are failed, so a callee that looks at the node
    // block already finds the reason there.
    ncf_set_link_failcode(p_ndb, ZEB_STS_LINKISOLATED);
    ncf_link_complete_rcbs(p_ndb, 0, ZEB_STS_LINKISOLATED);
    return 1;
}

/* ---- role control blocks waiting for the link -------------------------------------- */

/* Unlinks every rcb under the node block and calls its ok or fail call.
   Each callee owns its block from then on. */
void ncf_link_complete_rcbs(ncf_ndb_t *p_ndb, int ok, zeb_status_t sts)
{
    for (;;) {
        // The search starts over in each round. The entry just found was unlinked and its callee
        // may have changed the list, so a position kept from the previous round could not be
        // relied on.
        uint32_t ctx = 0;
        ncf_rcb_t *rcb = (ncf_rcb_t *)rdm_find(p_ndb, ncf_dt_rcb, &ctx);
        if (rcb == NULL)
            break;
        // Unlinking comes before the call because the callee may delete its block. After the call
        // nothing here reads the rcb again.
        rdm_unlink(p_ndb, rcb);
        // An entry of another type is taken off the node but has no call made, since the call
        // fields mean something only for an rcb.
        if (rcb->rcb_type != NCF_RCB_TYPE)
            continue;
        ncf_rcb_call_t call = ok ? rcb->rcb_ok_call : rcb->rcb_fail_call;
        if (call != NULL)
            call(rcb, NULL, sts);
    }
}

// A mask of 0 matches any rcb at all, which ncf__confirm uses. Otherwise one common bit is enough,
// so the connect time-out can ask whether a ncf_rcb_be_zeb reason is among those waiting.
static int ncf__has_rcb(ncf_ndb_t *p_ndb, uint32_t reason_bits)
{
    uint32_t ctx = 0;
    ncf_rcb_t *rcb;
    while ((rcb = (ncf_rcb_t *)rdm_find(p_ndb, ncf_dt_rcb, &ctx)) != NULL)
        if (reason_bits == 0 || (rcb->rcb_reason_bits & reason_bits) != 0)
            return 1;
    return 0;
}

/* ---- timers ------------------------------------------------------------------------ */

static void ncf__set_connect_timer(ncf_ndb_t *p_ndb, uint32_t secs)
{
    // A block has one connect timer at most. The old one is cancelled first, since its id is
    // overwritten below and could not be cancelled afterwards.
    if (p_ndb->ndb_connect_tid != 0)
        (void)tim_cancel_timer_id(p_ndb->ndb_connect_tid);
    uint32_t seq = p_ndb->ndb_sequence;
    (void)tim_set_timer(NCF__SBS, ncf_ev_connect_tmo, &seq, sizeof seq, secs, &p_ndb->ndb_connect_tid);
    ZEB_TRACE(NCF__SBS, "setting connect timer for link %s, time %u", ncf__name(p_ndb), secs);
}

static uint32_t ncf__connect_timeout_secs(void)
{
    // The negative start value means not read yet. The setting defaults to 60 seconds within 5 to
    // 300 and is then kept, so a later change of the environment has no effect.
    if (ncf__connect_tmo < 0)
        ncf__connect_tmo = env_atoi_getenv("TIMEOUT_CONNECT", 60, 5, 300);
    return (uint32_t)ncf__connect_tmo;
}

void ncf_link_cancel_connect_timer(ncf_ndb_t *p_ndb)
{
    // The same id field also holds the relax timer, so this ends a pending pause as well. The id
    // must go back to 0, because ncf_initiate_asynch takes any other value as an attempt still
    // under way.
    if (p_ndb->ndb_connect_tid != 0) {
        (void)tim_cancel_timer_id(p_ndb->ndb_connect_tid);
        p_ndb->ndb_connect_tid = 0;
    }
}

void ncf_link_cancel_accept_timer(ncf_ndb_t *p_ndb)
{
    // Zeroing the id also defuses a time-out event that is already on its way: ncf__accept_failed
    // fails the accept only while the id is not 0.
    if (p_ndb->ndb_accept_tid != 0) {
        ZEB_TRACE(NCF__SBS, "Cancel accept timeout timer for link %s, ID %u", ncf__name(p_ndb), p_ndb->ndb_accept_tid);
        (void)tim_cancel_timer_id(p_ndb->ndb_accept_tid);
        p_ndb->ndb_accept_tid = 0;
    }
}

/* ---- 1. starting a connect ------------------------------------------------------------ */

static int32_t ncf__choose_transport(const ncf_ndb_t *p_ndb)
{
    // A name type that prefers one transport decides alone. Otherwise the kernel's first
    // preference is used, or the second when the first is 0.
    if (p_ndb->ndb_name_type == ncf_tcppref)
        return ncf_tcp;
    if (p_ndb->ndb_name_type == ncf_gzapref)
        return ncf_gza;
    int32_t first = 0, second = 0;
    knl_net_get_preference(&first, &second);
    return first != 0 ? first : second;
}

static const char *ncf__realname(const ncf_ndb_t *p_ndb)
{
    // Connects go to the real name when there is one. ncf__accept checks an incoming partner's
    // address against the same name, so both directions agree on which host the node is.
    return p_ndb->ndb_realname != NULL && p_ndb->ndb_realname[0] != '\0' ? p_ndb->ndb_realname : ncf__name(p_ndb);
}

zeb_status_t ncf_initiate_asynch(ncf_ndb_t *p_ndb)
{
    // Each path returns ZEB_STS_OK, so the return value says nothing about the link. The outcome
    // reaches the caller through the ok or fail call of the rcbs linked under the node block.
    if (p_ndb == NULL)
        return ZEB_STS_OK;
    // The handlers must be registered before the connect below is issued, or its completion could
    // arrive with nobody to take it.
    ncfnet_listen_events();
    // Makes repeated calls harmless. A running connect timer, a relax pause, an accept in progress
    // and an existing link each mean that no second attempt is started.
    if ((p_ndb->ndb_status & ncf_ndb_st_configured) == 0 || p_ndb->ndb_connect_tid != 0 ||
        (p_ndb->ndb_status & (ncf_ndb_st_connecting | ncf_ndb_st_connected)) != 0)
        return ZEB_STS_OK;
    // The own node is linked by ncf_connect_self without the kernel and must not come here.
    if (p_ndb->ndb_adjacency == ncf_adj_self) {
        KNL_BUGCHECK("ncf_initiate_asynch on the own node");
        return ZEB_STS_OK;
    }
    // Both bits are needed: the link is isolated and automatic isolation is enabled for it. One
    // bit alone does not stop the connect at this point.
    if ((p_ndb->ndb_attr & (ncf_ndb_at_isol_ebld | ncf_ndb_at_linkisolated)) ==
        (ncf_ndb_at_isol_ebld | ncf_ndb_at_linkisolated)) {
        ZEB_TRACE(NCF__SBS, "%s Link Autoisolated, won't initiate connections", ncf__name(p_ndb));
        return ZEB_STS_OK;
    }
    if (ncf__isolated_by_us(p_ndb))
        return ZEB_STS_OK;
    if (ncf_link_peer_held(p_ndb)) {
        /* The peer said we are isolated: wait out the hold; the waiting role
           logic retries later. */
        ZEB_TRACE(NCF__SBS, "%s isolated us, holding the link back", ncf__name(p_ndb));
        ncf_set_link_failcode(p_ndb, ZEB_STS_NODISOLATED);
        ncf_link_complete_rcbs(p_ndb, 0, ZEB_STS_NODISOLATED);
        return ZEB_STS_OK;
    }

    // Both flags must be set for the completion to count. ncf__connect_ast treats a completion
    // without them as one of an attempt that was given up.
    p_ndb->ndb_status |= ncf_ndb_st_connecting | ncf_ndb_st_initiator;
    ZEB_TRACE(NCF__SBS, "initiating connect to node %s", ncf__name(p_ndb));
    // The value travels in the first message. An acceptor that takes this node for a version-2
    // peer builds an id from it and compares that with the id it expects.
    uint16_t cputyp = 0;
    knl_net_get_my_phiv_addr(&cputyp);
    // The message is built in the node block and not in a local, because
    // ncf__attempt_connect_fover sends the same bytes again to the next address or over the next
    // transport.
    ncf_link_build_cimsg(p_ndb->ndb_rbsz, cputyp, p_ndb->ndb_cimsg);
    p_ndb->ndb_cimsg_len = sizeof(ncf_cimsg_t);

    int32_t proto = ncf__choose_transport(p_ndb);
    // Index 0 stands for the address this first connect uses. Fail-over raises the index before
    // each further try.
    p_ndb->ndb_ip_addr_index = 0;
    knl_net_handle_t h = {0, 0};
    (void)knl_net_connect(proto, ncf__realname(p_ndb), ncf_link_object_name(), p_ndb->ndb_cimsg,
                          (int32_t)p_ndb->ndb_cimsg_len, ncf_ev_connect, NCF__SBS, ncf__uhdl(p_ndb), &h);
    p_ndb->ndb_knlhdl = h;
    // The block counts as holding a link only if the call returned one. The call's status is not
    // looked at: the completion or the connect timer decides how the attempt ends.
    if (h.magic != 0)
        p_ndb->ndb_status |= ncf_ndb_st_khndl;
    p_ndb->ndb_cn_ncf_scheduled++;
    p_ndb->ndb_cn_ncf_initiated++;
    ncf__set_protocol(p_ndb, (ncf_ndb_link_protocol_t)proto);
    ncf_link_set_state(p_ndb, ncf_conn_init);
    // Bounds the whole attempt. Moving on to further addresses does not restart this timer, except
    // after a relax pause, when none is running any more.
    ncf__set_connect_timer(p_ndb, ncf__connect_timeout_secs());
    p_ndb->ndb_id_remote = *ncf__node_id(p_ndb);
    return ZEB_STS_OK;
}

/* ---- 7. link up --------------------------------------------------------------------------- */

static void ncf__connect_accepted(ncf_ndb_t *p_ndb)
{
    // Runs after a version-2 confirm or after the identity reply passed its checks. The timer goes
    // first, so that it cannot expire on a link that is already up.
    ncf_link_cancel_connect_timer(p_ndb);
    p_ndb->ndb_status &= ~ncf_ndb_st_connecting;
    p_ndb->ndb_status |= ncf_ndb_st_connected;
    ncf_link_release_peer(p_ndb);
    // The buffer size, architecture and version of the peer must be in the block by now, since the
    // link is initialised and started from here on.
    nio_init_link(p_ndb);
    nio_start_link(p_ndb);
    ncf_report_link_gain(p_ndb);
    // Turns a reported gain into a reservation to report the loss. ncf_link_connect_fail uses up
    // that reservation with a single operator log entry.
    if ((p_ndb->ndb_reservation & ncf_ndb_rsv_rptgain) != 0) {
        p_ndb->ndb_reservation |= ncf_ndb_rsv_rptloss;
        ZEB_TRACE(NCF__SBS, "connect confirmed received from node %s", ncf__name(p_ndb));
    }
    p_ndb->ndb_cn_ncf_confirmed++;
    // A block left over from the previous link is lifted and reported as cleared, because the new
    // link starts without it.
    if ((p_ndb->ndb_status & ncf_ndb_st_blocked) != 0) {
        p_ndb->ndb_status &= ~ncf_ndb_st_blocked;
        ncf_report_link_clear(p_ndb);
    }
    ncf_link_set_state(p_ndb, ncf_connected);
    // The waiting roles are called last, when flags, state and I/O are complete, so a callee can
    // use the link at once.
    ncf_link_complete_rcbs(p_ndb, 1, ZEB_STS_OK);
}

static void ncf__post_accept(ncf_ndb_t *p_ndb)
{
    // Reached directly after the accept for a version-2 peer, and after the identity reply was
    // written for later versions. This ends the one accept timer that covered all the steps.
    ncf_link_cancel_accept_timer(p_ndb);
    p_ndb->ndb_status &= ~ncf_ndb_st_connecting;
    p_ndb->ndb_status |= ncf_ndb_st_connected;
    ncf_link_set_state(p_ndb, ncf_connected);
    ncf_link_release_peer(p_ndb);
    nio_init_link(p_ndb);
    // The sending credit starts at the peer's receive buffer size. It is set after nio_init_link
    // and before nio_start_link, so the link starts with this value.
    p_ndb->ndb_credit = p_ndb->ndb_xbsz;
    nio_start_link(p_ndb);
    ncf_report_link_gain(p_ndb);
    if ((p_ndb->ndb_status & ncf_ndb_st_blocked) != 0) {
        p_ndb->ndb_status &= ~ncf_ndb_st_blocked;
        ncf_report_link_clear(p_ndb);
    }
    ZEB_TRACE(NCF__SBS, "Connect accepted from node %s", ncf__name(p_ndb));
    ncf_link_complete_rcbs(p_ndb, 1, ZEB_STS_OK);
    // Unlike on the initiating side, this does not depend on ncf_ndb_rsv_rptgain: an accepted link
    // has its later loss reported in any case.
    p_ndb->ndb_reservation |= ncf_ndb_rsv_rptloss;
}

zeb_status_t ncf_connect_self(ncf_ndb_t *p_ndb)
{
    if (p_ndb == NULL)
        return ZEB_STS_OK;
    // The node is its own peer, so the size it may send is the size it can receive. There is no
    // handshake that could supply the value.
    p_ndb->ndb_xbsz = p_ndb->ndb_rbsz;
    p_ndb->ndb_vers = NCF_LINK_VERSION;
    p_ndb->ndb_status |= ncf_ndb_st_connected;
    ncf__set_protocol(p_ndb, ncf_local);
    nio_init_link(p_ndb);
    nio_start_link(p_ndb);
    ncf_report_link_gain(p_ndb);
    ncf_link_set_state(p_ndb, ncf_connected);
    // Takes at most one rcb off the node and calls it, whereas ncf_link_complete_rcbs goes on
    // until none is left.
    uint32_t ctx = 0;
    ncf_rcb_t *rcb = (ncf_rcb_t *)rdm_find(p_ndb, ncf_dt_rcb, &ctx);
    if (rcb == NULL) {
        ZEB_TRACE(NCF__SBS, "no RCB");
    } else {
        rdm_unlink(p_ndb, rcb);
        if (rcb->rcb_type == NCF_RCB_TYPE && rcb->rcb_ok_call != NULL)
            rcb->rcb_ok_call(rcb, NULL, ZEB_STS_OK);
    }
    p_ndb->ndb_id_remote = *ncf__node_id(p_ndb);
    return ZEB_STS_OK;
}

/* ---- 8. connect failure ---------------------------------------------------------------------- */

/* What the waiting role logic hears of a failed connect: always a failure.
   A version-2 reject reason is a plain positive number (764906 for "not
   recognised") that reads as success to any caller testing the sign; it is
   handed on as the status it stands for, in the form the other refusals of
   the link machine use.  A reason that is no failure and no known code
   (the peer chose it) is a refusal. */
static zeb_status_t ncf__failure_status(zeb_status_t code)
{
    if (zeb_sts_failed(code))
        return code;
    // Raising the mapped status to error severity gives the waiting roles one form for these
    // refusals, whatever severity the mapping returned.
    zeb_status_t mapped = ncf_map_link_status(code);
    if (zeb_sts_failed(mapped))
        return ZEB_STS_WITH_SEV(mapped, ZEB_SEV_E);
    return NCF_STS_E_REFUSED;
}

void ncf_link_connect_fail(ncf_ndb_t *p_ndb, zeb_status_t code)
{
    ZEB_TRACE(NCF__SBS, "to node %s, reason %d", ncf__name(p_ndb), code);
    ncf_link_cancel_connect_timer(p_ndb);
    // For a block that is no longer configured only the timer is stopped. State, fail code and
    // waiting rcbs stay as they are.
    if ((p_ndb->ndb_status & ncf_ndb_st_configured) == 0)
        return;
    ncf_link_set_state(p_ndb, ncf_no_connection);
    ncf_set_link_failcode(p_ndb, code);
    // The reservation is used up by the first failure after a link, so a node that stays away is
    // logged once and not at each retry.
    if ((p_ndb->ndb_reservation & ncf_ndb_rsv_rptloss) != 0) {
        p_ndb->ndb_reservation &= ~ncf_ndb_rsv_rptloss;
        // A mapped reason has a message of its own and is logged as that status. A code the
        // mapping leaves unchanged is logged as its text followed by the number.
        zeb_status_t mapped = ncf_map_link_status(code);
        if (mapped != code)
            err_write_operator_log(ZEB_STS_RSPNODE, 1, ncf__name(p_ndb), mapped, -1);
        else
            err_write_operator_log(ZEB_STS_RSPNODE, 1, ncf__name(p_ndb), NCF_STS_I_STATUS_TEXT, 1,
                                   err_zeb_message_text(code), NCF_STS_I_STATUS_IS, 1, code, -1);
    }
    // Forgets the id learned from the last peer, so the next attempt compares against the id made
    // from the name. This helps when the node may come back under another address.
    if ((ncf__link_options & 1) != 0 && p_ndb->ndb_idp != NULL)
        *p_ndb->ndb_idp = p_ndb->ndb_id_create;
    // Comes last because a callee may start the next connect at once. By now the timer id is 0 and
    // the state is ncf_no_connection, so ncf_initiate_asynch does not mistake the old attempt for
    // a running one.
    ncf_link_complete_rcbs(p_ndb, 0, ncf__failure_status(code));
}

/* Tear-down of a failed attempt: the link's reasons go, the link breaks,
   the waiting rcbs hear the code. */
static void ncf__fail_attempt(ncf_ndb_t *p_ndb, zeb_status_t code)
{
    // These flags go before the waiting rcbs are called further down. If connecting were still
    // set, a callee's new connect would be turned away as already under way.
    p_ndb->ndb_status &= ~(ncf_ndb_st_connecting | ncf_ndb_st_initiator);
    ncf_link_drop_held(p_ndb);
    ncf_clear_all_link_reasons(p_ndb);
    ncf_break_link(p_ndb);
    ncf_link_connect_fail(p_ndb, code);
}

/* ---- 2. connect completion --------------------------------------------------------------------- */

/* Fail-over: 1 when a new attempt was started. */
static int ncf__attempt_connect_fover(ncf_ndb_t *p_ndb, zeb_status_t code)
{
    /* A name that does not resolve has no next address either, and the
       index is bounded: the loop of attempts must end whatever the kernel
       answers. */
    if (p_ndb->ndb_link_protocol == ncf_tcp &&
        (zeb_sts_same(code, KNL_STS_UNREACH) || p_ndb->ndb_ip_addr_index >= NCF__MAX_ADDR_INDEX))
        code = KNL_STS_NOMOREADDR;
    // The limit ends the walk. With index 31 the next try uses 32; when that fails too, the index
    // has reached the limit and the code becomes "no more addresses". TCP thus gets at most 33
    // tries, index 0 included.
    if (p_ndb->ndb_link_protocol == ncf_tcp && !zeb_sts_same(code, KNL_STS_NOMOREADDR)) {
        p_ndb->ndb_ip_addr_index++;
        ZEB_TRACE(NCF__SBS, "retrying IP connect to %s using index %u", ncf__name(p_ndb), p_ndb->ndb_ip_addr_index);
        knl_net_handle_t h = {0, 0};
        zeb_status_t s = knl_net_connect_n(ncf_tcp, ncf__realname(p_ndb), ncf_link_object_name(), p_ndb->ndb_cimsg,
                                           (int32_t)p_ndb->ndb_cimsg_len, ncf_ev_connect, NCF__SBS,
                                           ncf__uhdl(p_ndb), &h, p_ndb->ndb_ip_addr_index);
        p_ndb->ndb_knlhdl = h;
        if (h.magic != 0)
            p_ndb->ndb_status |= ncf_ndb_st_khndl;
        // Only a try that started is counted, but 1 is returned either way. The caller then marks
        // the node as connecting again and leaves the result to a completion or the connect timer.
        if (zeb_sts_ok(s)) {
            p_ndb->ndb_cn_ncf_addr_fover++;
            p_ndb->ndb_cn_ncf_initiated++;
        }
        return 1;
    }
    // Takes back the count ncf__connect_completion added just before for this completion. The test
    // keeps the counter from going below zero.
    if (p_ndb->ndb_link_protocol == ncf_tcp && p_ndb->ndb_cn_ncf_rejectee > 0)
        p_ndb->ndb_cn_ncf_rejectee--; /* no more addresses is no reject of the peer */
    int32_t first = 0, second = 0;
    knl_net_get_preference(&first, &second);
    // Moves from the first to the second transport only. Once the protocol is the second one the
    // test fails, so the node does not swing back. A name type that prefers one transport rules
    // the change out.
    if ((int32_t)p_ndb->ndb_link_protocol == first && second != 0 && p_ndb->ndb_name_type != ncf_gzapref &&
        p_ndb->ndb_name_type != ncf_tcppref) {
        p_ndb->ndb_cn_ncf_transport_fover++;
        // The new transport starts again at the first address.
        p_ndb->ndb_ip_addr_index = 0;
        knl_net_handle_t h = {0, 0};
        (void)knl_net_connect(second, ncf__realname(p_ndb), ncf_link_object_name(), p_ndb->ndb_cimsg,
                              (int32_t)p_ndb->ndb_cimsg_len, ncf_ev_connect, NCF__SBS, ncf__uhdl(p_ndb), &h);
        p_ndb->ndb_knlhdl = h;
        if (h.magic != 0)
            p_ndb->ndb_status |= ncf_ndb_st_khndl;
        p_ndb->ndb_cn_ncf_initiated++;
        // Must be updated here, because the next failure is judged by it: only with the new
        // protocol recorded does that failure count as the last one.
        ncf__set_protocol(p_ndb, (ncf_ndb_link_protocol_t)second);
        ZEB_TRACE(NCF__SBS, "retrying connect to %s using %s", ncf__name(p_ndb), ncf_link_protocol_name((uint32_t)second));
        return 1;
    }
    ZEB_TRACE(NCF__SBS, "connect to %s - %s is last/only protocol available, connect fails", ncf__name(p_ndb),
              ncf_link_protocol_name(p_ndb->ndb_link_protocol));
    return 0;
}

static zeb_status_t ncf__confirm(ncf_ndb_t *p_ndb, const knl_net_evtblk_t *evt);

/* Algorithms 2 from step 3 on; evt may be a made-up completion of the
   relax timer (no kernel link, status ZEB_STS_CONTIMOUT). */
static void ncf__connect_completion(ncf_ndb_t *p_ndb, const knl_net_evtblk_t *evt)
{
    zeb_status_t code = evt->status;
    // Only a successful completion with one of the two confirm lengths goes on to ncf__confirm.
    // Any other successful length is a reject message or a protocol error.
    int good = zeb_sts_ok(evt->status) && (evt->datlen == 9 || evt->datlen == 14);

    // After a failed completion there is no link left to drop. Clearing the flag keeps
    // ncf__fail_attempt from dropping it again.
    if (zeb_sts_failed(evt->status))
        p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
    if ((p_ndb->ndb_status & ncf_ndb_st_configured) == 0) {
        ncf__drop_evt_link(p_ndb, evt);
        ncf__fail_attempt(p_ndb, code);
        return;
    }
    if (good) {
        // Success here does not have to mean that the link is up. It also covers the cases where
        // the second message was written or another read was issued, and the later completions
        // carry on.
        zeb_status_t r = ncf__confirm(p_ndb, evt);
        if (zeb_sts_ok(r))
            return;
        // Drops the completion's link and clears the held flag if it is the same link, so the
        // tear-down that follows finds nothing to drop twice.
        ncf__drop_evt_link(p_ndb, evt);
        ncf__fail_attempt(p_ndb, r);
        return;
    }

    // Counts time-outs and transport errors as well as real rejects. Fail-over takes the count
    // back when the only news was that no address is left.
    p_ndb->ndb_cn_ncf_rejectee++;
    p_ndb->ndb_status &= ~(ncf_ndb_st_connecting | ncf_ndb_st_initiator);
    int no_fover = 0;
    // Three outcomes are told apart: the connect itself failed, the answer has a length no message
    // of the handshake has, or the peer sent a reject with a reason.
    if (zeb_sts_failed(evt->status)) {
        ZEB_TRACE(NCF__SBS, "connect to node %s failed: (%d) %s", ncf__name(p_ndb), evt->status,
                  err_zeb_message_text(evt->status));
        (void)nio_break_link(p_ndb);
    } else if (evt->datlen != (int32_t)sizeof(ncf_crmsg_t)) {
        ZEB_TRACE(NCF__SBS, "bad msg length of %u, node %s", (unsigned)evt->datlen, ncf__name(p_ndb));
        (void)nio_break_link(p_ndb);
        code = ZEB_STS_PROTOCOL;
    } else {
        uint32_t reason = 0;
        (void)ncf_link_parse_crmsg(evt->datptr, evt->datlen, &reason);
        code = (zeb_status_t)reason;
        ZEB_TRACE(NCF__SBS, "Explicit reject: (%d) %s", code, err_zeb_message_text(ncf_map_link_status(code)));
        // When the peer says the nodes are already connected, the I/O side is left alone here;
        // each other reason breaks it.
        if (reason != NCF_CR_ALRDCNCTD)
            (void)nio_break_link(p_ndb);
        if (reason == NCF_CR_ALRINPRGS) {
            knl_net_full_id_t me;
            ncf__own_id(&me);
            // Each side is trying to connect to the other. The ids decide: the node whose own id
            // compares as AFTER takes the retry status, so the two sides do not both react in the
            // same way.
            int cmp = knl_net_compare_ids(&me, ncf__node_id(p_ndb));
            ZEB_TRACE(NCF__SBS, "collision detected with  node %s, cmp %u", ncf__name(p_ndb), (unsigned)cmp);
            if (cmp == KNL_NET_ID_AFTER) {
                ZEB_TRACE(NCF__SBS, "Retrying connect");
                code = NCF_STS_E_ALRINPRGS;
            }
        } else if (reason == NCF_CR_NODISOLATED_V2 || code == ZEB_STS_NODISOLATED) {
            /* Only the link to this peer is held back, for a bounded time. */
            ncf__hold_peer(p_ndb);
            // The refusal concerns this node and not the path to the peer, so another address or
            // transport would meet the same answer.
            no_fover = 1;
        } else if (code == ZEB_STS_LINKISOLATED) {
            ncf_clear_all_link_reasons(p_ndb);
            ncf_break_link(p_ndb);
        }
    }

    if (!no_fover) {
        if (ncf__attempt_connect_fover(p_ndb, code)) {
            // Only the completion made up after a relax pause arrives without a running timer. The
            // others come while the first attempt's timer still runs, so all addresses tried in a
            // row share one TIMEOUT_CONNECT.
            if (code == ZEB_STS_CONTIMOUT)
                ncf__set_connect_timer(p_ndb, ncf__connect_timeout_secs());
            // Sets again what was cleared above, or ncf__connect_ast would discard the completion
            // of the new attempt as one given up.
            p_ndb->ndb_status |= ncf_ndb_st_connecting | ncf_ndb_st_initiator;
            // The block already holds the handle of the new attempt, so the old link is dropped
            // directly and the held flag stays as it is.
            if (evt->knlhdl.magic != 0)
                knl_net_drop_link(evt->knlhdl.io_han, evt->knlhdl.magic);
            // Keeps the real reason for the case that the following tries only end with "no more
            // addresses".
            ncf_set_link_failcode(p_ndb, code);
            return;
        }
        // Example: address 0 is refused with code X, which is stored. The try of address 1 reports
        // that there is no such address, and the roles hear X, which says more about what went
        // wrong.
        if (zeb_sts_same(code, KNL_STS_NOMOREADDR) && p_ndb->ndb_cn_ncf_failcode != 0) {
            code = p_ndb->ndb_cn_ncf_failcode;
            ZEB_TRACE(NCF__SBS, "No failover - restoring reason (%d) %s", code, err_zeb_message_text(code));
        }
    }
    ncf__drop_evt_link(p_ndb, evt);
    ncf__fail_attempt(p_ndb, code);
}

static void ncf__connect_ast(uint32_t, uint32_t, void *data, uint32_t len)
{
    // Takes the end of each connect attempt, fail-over tries included, and also the data of the
    // extra read that ncf__confirm issues after a short confirm.
    if (!ncf__evt_ok(data, len))
        return;
    const knl_net_evtblk_t *evt = (const knl_net_evtblk_t *)data;
    ZEB_TRACE(NCF__SBS, "entering");
    ncf_ndb_t *p_ndb = ncf__validate_link(evt, 0);
    if (p_ndb == NULL || p_ndb->ndb_fault_injection)
        return;
    // The node got its link in another way while this attempt was still out, for example by
    // accepting the peer's connect.
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) != 0) {
        if (zeb_sts_ok(evt->status) && (evt->datlen == 9 || evt->datlen == 14)) {
            /* A second link to a connected peer: the two sides disagree about
               the link, so it starts again from nothing. */
            p_ndb->ndb_cn_ncf_connect_late_success++;
            ncf__drop_evt_link(p_ndb, evt);
            ncf_clear_all_link_reasons(p_ndb);
            ncf_break_link(p_ndb);
        } else {
            p_ndb->ndb_cn_ncf_connect_late_fail++;
            // The link is dropped only if it is not the one in use. Otherwise a late answer would
            // take the working connection down.
            if (zeb_sts_ok(evt->status) && evt->knlhdl.magic != 0 && !ncf__evt_is_current(p_ndb, evt))
                knl_net_drop_link(evt->knlhdl.io_han, evt->knlhdl.magic);
        }
        return;
    }
    // Both flags are needed: connecting without initiator means that an accept now owns the node's
    // link, and its handshake must not be disturbed.
    if ((p_ndb->ndb_status & ncf_ndb_st_connecting) == 0 || (p_ndb->ndb_status & ncf_ndb_st_initiator) == 0) {
        /* A completion of an attempt that was given up meanwhile (timer,
           collision with an accept): drop its link, nothing else. */
        if (evt->knlhdl.magic != 0 && !ncf__evt_is_current(p_ndb, evt))
            knl_net_drop_link(evt->knlhdl.io_han, evt->knlhdl.magic);
        else if (zeb_sts_ok(evt->status) && (p_ndb->ndb_status & ncf_ndb_st_connecting) == 0) {
            ZEB_TRACE(NCF__SBS, "unexpected confirmation message from node %s discarded", ncf__name(p_ndb));
            ncf__drop_evt_link(p_ndb, evt);
        }
        return;
    }
    ncf__connect_completion(p_ndb, evt);
}

/* ---- 3. confirm ------------------------------------------------------------------------------------- */

static zeb_status_t ncf__confirm(ncf_ndb_t *p_ndb, const knl_net_evtblk_t *evt)
{
    if ((p_ndb->ndb_status & ncf_ndb_st_connecting) == 0) {
        ZEB_TRACE(NCF__SBS, "unexpected confirmation message from node %s discarded", ncf__name(p_ndb));
        return NCF_STS_E_CPROTO1;
    }
    ncf_confirm_t cc;
    zeb_status_t s = ncf_link_parse_confirm(evt->datptr, evt->datlen, &cc);
    // With no rcb left nobody wants the link any more, so the attempt ends. This is tested before
    // the parse result and therefore wins over a malformed confirm.
    if (!ncf__has_rcb(p_ndb, 0))
        return NCF_STS_E_0REASONS;
    if (!zeb_sts_ok(s)) {
        /* A buffer size of 0 leaves the link without a transmit buffer: a
           protocol error of this connect, not an assertion. */
        ZEB_TRACE(NCF__SBS, "bad confirm from node %s, %d bytes", ncf__name(p_ndb), evt->datlen);
        return ZEB_STS_PROTOCOL;
    }
    // From here on this is the node's link. The completions of the later steps are compared with
    // it to sort out stale ones.
    p_ndb->ndb_knlhdl = evt->knlhdl;
    p_ndb->ndb_status |= ncf_ndb_st_khndl;
    p_ndb->ndb_vers = cc.version;
    NCF__TEST_PEER_VERSION(p_ndb);
    // A different version is only traced. What follows depends on the kind of confirm.
    if (cc.version != NCF_LINK_VERSION)
        ZEB_TRACE(NCF__SBS, "version mismatch - remote node %s, versions: %u %u", ncf__name(p_ndb), cc.version,
                  NCF_LINK_VERSION);
    // This confirm holds all there is to know: the buffer size comes from it, the architecture is
    // fixed and the byte order is taken as not big-endian. The link is up without any further
    // message.
    if (cc.kind == ncf_confirm_v2) {
        p_ndb->ndb_xbsz = cc.bufsiz;
        p_ndb->ndb_attr &= ~ncf_ndb_at_bendian;
        p_ndb->ndb_arch = ncf_arch_zebv2;
        p_ndb->ndb_arch_mon = ncf_arch_zebv2;
        ncf__connect_accepted(p_ndb);
        return ZEB_STS_OK;
    }
    if (cc.kind == ncf_confirm_v3_short) {
        ZEB_TRACE(NCF__SBS, "Looks like a misbehaving NT Sennick node - issue read for cc data");
        // The read completes under the same event as the connect, so the data passes through
        // ncf__connect_ast and this method runs a second time. The state and the connect timer
        // stay unchanged meanwhile.
        knl_net_read(evt->knlhdl.io_han, evt->knlhdl.magic, ncf_ev_connect, NCF__SBS, ncf__uhdl(p_ndb));
        return ZEB_STS_OK;
    }
    // The size the peer announces as its buffer limits what this node sends. The own receive size
    // goes the other way in the second message.
    p_ndb->ndb_xbsz = cc.bufsiz;
    p_ndb->ndb_arch = (ncf_ndb_arch_t)cc.arch;
    p_ndb->ndb_arch_mon = cc.arch;
    // Only bit 0 counts. It must be stored before the identity reply arrives, because that reply
    // is parsed with the peer's byte order.
    if ((cc.attr & 1) != 0)
        p_ndb->ndb_attr |= ncf_ndb_at_bendian;
    else
        p_ndb->ndb_attr &= ~ncf_ndb_at_bendian;
    knl_net_full_id_t own;
    ncf__own_id(&own);
    // The second message replaces the first one in the same buffer. From now on the connect bytes
    // for a fail-over are gone, and the later steps fail the attempt outright when something goes
    // wrong.
    int32_t n = ncf_link_build_ci2(p_ndb->ndb_rbsz, ncf__own_attr(), ncf_get_send_arch(), ncf__node_id(p_ndb), &own,
                                   NCF_LINK_VERSION, p_ndb->ndb_cimsg, NCF_CIMSG_BUFSIZE);
    p_ndb->ndb_cimsg_len = (uint32_t)n;
    knl_net_write(evt->knlhdl.io_han, evt->knlhdl.magic, p_ndb->ndb_cimsg, n, ncf_ev_connect2, NCF__SBS,
                  ncf__uhdl(p_ndb));
    ncf_link_set_state(p_ndb, ncf_isend);
    return ZEB_STS_OK;
}

/* ---- 4. initiator steps 2 and 3 ------------------------------------------------------------------------ */

static void ncf__connect_ast2(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (!ncf__evt_ok(data, len))
        return;
    const knl_net_evtblk_t *evt = (const knl_net_evtblk_t *)data;
    ncf_ndb_t *p_ndb = ncf__validate_link(evt, 0);
    if (p_ndb == NULL)
        return;
    // The completion must belong to the link held now and to the step that waits for a finished
    // write. Otherwise only its own link is dropped, and NULL keeps the node block out of it.
    if (!ncf__evt_is_current(p_ndb, evt) || p_ndb->ndb_cn_ncf_connect_state != ncf_isend) {
        ncf__drop_evt_link(NULL, evt);
        return;
    }
    if ((p_ndb->ndb_status & ncf_ndb_st_configured) != 0 && zeb_sts_ok(evt->status)) {
        // The second message is out, so the next thing due on the link is the acceptor's identity
        // reply, which ncf__connect_ast3 takes.
        knl_net_read(evt->knlhdl.io_han, evt->knlhdl.magic, ncf_ev_connect3, NCF__SBS, ncf__uhdl(p_ndb));
        ncf_link_set_state(p_ndb, ncf_irecv);
        return;
    }
    // A failed write leaves no link to drop. When the write succeeded but the node was
    // unconfigured, the flag stays and ncf__fail_attempt closes the link.
    if (zeb_sts_failed(evt->status))
        p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
    ncf__fail_attempt(p_ndb, NCF_STS_E_CPROTOW);
}

static void ncf__connect_ast3(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (!ncf__evt_ok(data, len))
        return;
    const knl_net_evtblk_t *evt = (const knl_net_evtblk_t *)data;
    ncf_ndb_t *p_ndb = ncf__validate_link(evt, 0);
    if (p_ndb == NULL)
        return;
    // Only a successful completion is checked against the held link. A failed one is judged by the
    // state alone, in the next test.
    if (zeb_sts_ok(evt->status) && (!ncf__evt_is_current(p_ndb, evt) || p_ndb->ndb_cn_ncf_connect_state != ncf_irecv)) {
        ncf__drop_evt_link(NULL, evt);
        return;
    }
    if (p_ndb->ndb_cn_ncf_connect_state != ncf_irecv)
        return; /* a failed read of a link given up already */
    zeb_status_t fail = ZEB_STS_OK;
    knl_net_full_id_t peer_view, acceptor;
    // The checks run from the transport up to the identities, and the first one that fails sets
    // the code. The link comes up only if fail is still ZEB_STS_OK at the end.
    if (zeb_sts_failed(evt->status)) {
        ZEB_TRACE(NCF__SBS, "link %s failed", ncf__name(p_ndb));
        p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
        // A link that breaks while the reply is awaited is taken as the acceptor closing it, hence
        // as a refusal. Other errors count as a failed read.
        fail = zeb_sts_same(evt->status, KNL_STS_LINKFAIL) ? NCF_STS_E_REFUSED : NCF_STS_E_CPROTOR;
    } else if (!zeb_sts_ok(ncf_link_parse_idreply(evt->datptr, evt->datlen,
                                                  (p_ndb->ndb_attr & ncf_ndb_at_bendian) != 0, &peer_view,
                                                  &acceptor))) {
        ZEB_TRACE(NCF__SBS, "link %s received %d, expected %d bytes", ncf__name(p_ndb), evt->datlen,
                  (int)sizeof(ncf_idreply_t));
        fail = NCF_STS_E_CPROTOR;
    } else if (ncf_link_id_is_empty(&peer_view)) {
        // ncf_link_refuse_after_accept answers with a reply of zeros, and this is where the
        // initiator recognises that refusal.
        ZEB_TRACE(NCF__SBS, "rejected on empty address field to %s", ncf__name(p_ndb));
        fail = ZEB_STS_NOTRECOGNISED;
    } else if (!zeb_sts_ok(knl_net_check_id(&peer_view, 0))) {
        ZEB_TRACE(NCF__SBS, "Invalid local ID received from %s", ncf__name(p_ndb));
        p_ndb->ndb_cn_ncf_lcl_id_err++;
        fail = ZEB_STS_PROTOCOL;
    } else if (!zeb_sts_ok(knl_net_check_id(&acceptor, 0))) {
        ZEB_TRACE(NCF__SBS, "Invalid remote ID received from %s", ncf__name(p_ndb));
        p_ndb->ndb_cn_ncf_lcl_id_err++;
        fail = ZEB_STS_PROTOCOL;
    } else {
        // peer_view is the id under which the acceptor knows this node, so it has to equal the own
        // id. The acceptor's id is compared with the target node next, except for tunnel nodes.
        knl_net_full_id_t me;
        ncf__own_id(&me);
        if (knl_net_compare_ids(&peer_view, &me) != KNL_NET_ID_SAME) {
            /* The acceptor took us for another node: refused, not only traced. */
            ZEB_TRACE(NCF__SBS, "local ID address check error - %s", ncf__name(p_ndb));
            p_ndb->ndb_cn_ncf_lcl_id_err++;
            fail = ZEB_STS_NOTRECOGNISED;
        } else if ((p_ndb->ndb_status & ncf_ndb_st_fromtunnel) == 0 &&
                   knl_net_compare_ids(&acceptor, ncf__node_id(p_ndb)) != KNL_NET_ID_SAME) {
            /* The node that answered is not the one we connected to. */
            ZEB_TRACE(NCF__SBS, "remote ID check failed - %s", ncf__name(p_ndb));
            p_ndb->ndb_cn_ncf_lcl_id_err++;
            fail = ZEB_STS_PROTOCOL;
        }
    }
    if (zeb_sts_failed(fail)) {
        ncf__fail_attempt(p_ndb, fail);
        return;
    }
    // The id the peer gave becomes the current one. ncf__find_incoming compares it first when this
    // peer connects by itself later.
    if (p_ndb->ndb_idp != NULL)
        *p_ndb->ndb_idp = acceptor;
    ncf__connect_accepted(p_ndb);
}

/* ---- 5. accepting --------------------------------------------------------------------------------------- */

static void ncf__connect_reject(const knl_net_evtblk_t *evt, const char *name, uint32_t reason)
{
    // Works from the completion and a name alone and touches no node block, so it also serves
    // partners that match no node. The reason goes to the peer as given, while the local log gets
    // the mapped status.
    ZEB_TRACE(NCF__SBS, "ncf__connect_reject(): node %s", name);
    env_node_counter_add(&ncf_link_ctr()->ncf_rejecter, 1);
    ncf_LogFailLink(name, ncf_map_link_status((zeb_status_t)reason));
    uint8_t cr[sizeof(ncf_crmsg_t)];
    ncf_link_build_crmsg(reason, cr);
    (void)knl_net_reject_req(evt->knlhdl.io_han, evt->knlhdl.magic, cr, (int32_t)sizeof cr);
}

static ncf_ndb_t *ncf__find_incoming(const knl_net_full_id_t *partner)
{
    uint32_t ctx = 0;
    ncf_ndb_t *p_ndb;
    while ((p_ndb = ncf_scan_ndbs(&ctx)) != NULL) {
        if (!ncf_is_valid_ndb(p_ndb))
            continue;
        // The own node and templates cannot be the partner of a link. An unconfigured block is
        // passed over, even if its id would match.
        if ((p_ndb->ndb_status & ncf_ndb_st_configured) == 0 || p_ndb->ndb_adjacency == ncf_adj_self ||
            (p_ndb->ndb_status & ncf_ndb_st_template) != 0)
            continue;
        // The first block in scan order that matches by either id is taken. Within a block the
        // current id is tried before the one made from the name.
        if (p_ndb->ndb_idp != NULL && p_ndb->ndb_idp->size != 0 &&
            knl_net_compare_ids(p_ndb->ndb_idp, partner) == KNL_NET_ID_SAME) {
            ZEB_TRACE(NCF__SBS, "accept match on current ID - %s", ncf__name(p_ndb));
            return p_ndb;
        }
        // Covers a peer whose current id in the block differs from the id made from its name but
        // which connects from the latter.
        if (knl_net_compare_ids(&p_ndb->ndb_id_create, partner) == KNL_NET_ID_SAME) {
            ZEB_TRACE(NCF__SBS, "accept match on local ID - %s", ncf__name(p_ndb));
            return p_ndb;
        }
    }
    return NULL;
}

static void ncf__accept(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (!ncf__evt_ok(data, len))
        return;
    const knl_net_evtblk_t *evt = (const knl_net_evtblk_t *)data;
    if (zeb_sts_failed(evt->status)) {
        ZEB_TRACE(NCF__SBS, "_accept called with bad KNL sts: %d", evt->status);
        return;
    }
    knl_net_full_id_t partner;
    knl_net_init_id(&partner);
    knl_net_get_partner_id(evt->knlhdl.io_han, evt->knlhdl.magic, &partner);
    // Configured nodes are tried first. Only a partner that matches none of them may get a block
    // through a template.
    ncf_ndb_t *p_ndb = ncf__find_incoming(&partner);
    if (p_ndb == NULL)
        p_ndb = ncf_link_match_incoming_to_template(evt, &partner);
    if (p_ndb == NULL) {
        char text[128];
        ZEB_TRACE(NCF__SBS, "node not recognised: %s", knl_net_id_to_text(&partner, text, sizeof text));
        ncf__connect_reject(evt, "?", NCF_CR_NOTRECOGNISED);
        return;
    }
    /* The partner's address must belong to the node it is taken for; the
       kernel refuses and drops the link otherwise. */
    if (!zeb_sts_ok(knl_net_set_handle_nodename(evt->knlhdl.io_han, evt->knlhdl.magic, ncf__realname(p_ndb)))) {
        // No reject message is sent, since the kernel has already dropped the link. The refusal is
        // counted and logged here because ncf__connect_reject is not used.
        env_node_counter_add(&ncf_link_ctr()->ncf_rejecter, 1);
        ncf_LogFailLink(ncf__name(p_ndb), ZEB_STS_NOTRECOGNISED);
        // A block that was made from a template for this connect has no further use. It may be
        // gone afterwards, so the method returns at once.
        ncf_link_remove_if_from_template(p_ndb);
        return;
    }
    if ((p_ndb->ndb_attr & ncf_ndb_at_linkisolated) != 0) {
        ncf__connect_reject(evt, ncf__name(p_ndb), (uint32_t)ZEB_STS_LINKISOLATED);
        return;
    }
    if ((p_ndb->ndb_attr & ncf_ndb_at_isolated) != 0) {
        ZEB_TRACE(NCF__SBS, "link closed");
        // The reason is sent in the form the peer's release knows, going by ndb_vers: above
        // NCF_LINK_VERSION_V2_MAX the status itself, otherwise the version-2 reason number.
        ncf__connect_reject(evt, ncf__name(p_ndb),
                            p_ndb->ndb_vers > NCF_LINK_VERSION_V2_MAX ? (uint32_t)ZEB_STS_NODISOLATED
                                                                      : NCF_CR_NODISOLATED_V2);
        return;
    }
    if ((p_ndb->ndb_attr & ncf_ndb_at_disabled) != 0) {
        ZEB_TRACE(NCF__SBS, "link closed");
        ncf__connect_reject(evt, ncf__name(p_ndb), (uint32_t)ZEB_STS_LINKDISABLED);
        return;
    }
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) != 0) {
        ZEB_TRACE(NCF__SBS, "node already connected");
        ncf__connect_reject(evt, ncf__name(p_ndb), NCF_CR_ALRDCNCTD);
        return;
    }
    ncf_cimsg_t ci;
    if (!zeb_sts_ok(ncf_link_parse_cimsg(evt->datptr, evt->datlen, &ci))) {
        ZEB_TRACE(NCF__SBS, "protocol error, connect rejected");
        ncf__connect_reject(evt, ncf__name(p_ndb), NCF_CR_PROTOCOL);
        return;
    }
    if ((p_ndb->ndb_status & ncf_ndb_st_connecting) != 0) {
        if ((p_ndb->ndb_status & ncf_ndb_st_initiator) == 0) {
            /* An earlier accept of this node is still in progress: the new
               connect replaces it. */
            ncf_link_drop_held(p_ndb);
            ncf_link_cancel_accept_timer(p_ndb);
        } else {
            ZEB_TRACE(NCF__SBS, "collision detected, connect rejected");
            // The node's own connect is still out, so the incoming one is refused. The peer then
            // compares the ids to settle the collision.
            ncf__connect_reject(evt, ncf__name(p_ndb), NCF_CR_ALRINPRGS);
            // Cuts the rest of the own attempt to one second, so a lost collision does not have to
            // wait for the full TIMEOUT_CONNECT. With no timer running none is started.
            if (p_ndb->ndb_connect_tid != 0)
                ncf__set_connect_timer(p_ndb, 1);
            return;
        }
    }
    p_ndb->ndb_id_remote = partner;
    p_ndb->ndb_vers = ci.ci_version;
    NCF__TEST_PEER_VERSION(p_ndb);
    int32_t cclen;
    // A newer peer sends its buffer size, byte order and architecture in the second message, so
    // nothing of these is stored yet. A version-2 peer gets no further step, and its values have
    // to come from the first one.
    if (ci.ci_version > NCF_LINK_VERSION_V2_MAX) {
        ncf_link_build_ccmsg(p_ndb->ndb_rbsz, ncf__own_attr(), ncf_get_send_arch(), p_ndb->ndb_ccmsg);
        cclen = (int32_t)sizeof(ncf_ccmsg_t);
    } else {
        if (ci.ci_cputyp != 0) {
            knl_net_full_id_t phiv;
            // A version-2 peer identifies itself only by this number. The id made from it must
            // equal the node's id, and a value of 0 skips the check.
            knl_net_make_phiv_id(ci.ci_cputyp, &phiv);
            if (knl_net_compare_ids(&phiv, ncf__node_id(p_ndb)) != KNL_NET_ID_SAME) {
                ZEB_TRACE(NCF__SBS, "address check failed");
                ZEB_TRACE(NCF__SBS, "connect rejected - from node %s", ncf__name(p_ndb));
                ncf__connect_reject(evt, ncf__name(p_ndb), NCF_CR_NOTRECOGNISED);
                return;
            }
        }
        // A size of 0 would leave the link without a transmit buffer, so it is refused before the
        // block takes it over.
        if (ci.ci_bufsiz2 == 0) {
            ncf__connect_reject(evt, ncf__name(p_ndb), NCF_CR_PROTOCOL);
            return;
        }
        p_ndb->ndb_xbsz = ci.ci_bufsiz2;
        p_ndb->ndb_arch = ncf_arch_zebv2;
        p_ndb->ndb_arch_mon = ncf_arch_zebv2;
        ncf_link_build_ccmsgv2(p_ndb->ndb_rbsz, p_ndb->ndb_ccmsg);
        cclen = (int32_t)sizeof(ncf_ccmsgv2_t);
    }
    p_ndb->ndb_ccmsg_len = (uint32_t)cclen;
    p_ndb->ndb_cn_ncf_accepted++;
    // The accept takes the node's link: connecting is set without initiator, which tells the
    // connect handlers and the connect time-out to keep away.
    p_ndb->ndb_status |= ncf_ndb_st_connecting | ncf_ndb_st_khndl;
    p_ndb->ndb_status &= ~ncf_ndb_st_initiator;
    p_ndb->ndb_knlhdl = evt->knlhdl;
    int32_t kp = knl_net_accept_req(evt->knlhdl.io_han, evt->knlhdl.magic, p_ndb->ndb_ccmsg, cclen, ncf_ev_accept,
                                    NCF__SBS, ncf__uhdl(p_ndb));
    // The accept returns the kernel's protocol number, which is translated to the link's own
    // value. A number that is not known here is recorded as ncf_none.
    ncf__set_protocol(p_ndb, kp == knl_net_inet ? ncf_tcp : (kp == 2 || kp == 3) ? ncf_gza : ncf_none);
    ncf_link_cancel_accept_timer(p_ndb);
    // This one timer covers the whole accept side and is not restarted between the steps.
    // TIMEOUT_ACCEPT is 20 seconds by default and at least 5.
    uint32_t seq = p_ndb->ndb_sequence;
    (void)tim_set_timer(NCF__SBS, ncf_ev_accept_failed, &seq, sizeof seq,
                        (uint32_t)env_atoi_getenv("TIMEOUT_ACCEPT", 20, 5, 2147483647), &p_ndb->ndb_accept_tid);
    // The accept now decides about the link. A connect or relax timer left over could otherwise
    // start a second attempt next to it.
    ncf_link_cancel_connect_timer(p_ndb);
    ZEB_TRACE(NCF__SBS, "accepted connect from node %s", ncf__name(p_ndb));
    ncf_link_set_state(p_ndb, ncf_acc_init);
}

/* ---- 9. accept failure ---------------------------------------------------------------------------------- */

void ncf_link_accept_fail(ncf_ndb_t *p_ndb, zeb_status_t code)
{
    // Common end of an accept that failed at any step after the kernel accept, the time-out
    // included. A reject sent before that point goes through ncf__connect_reject instead.
    ERR_LOG(ZEB_STS_CNCTERR, err_zeb_message_text(code), ncf__name(p_ndb));
    ncf_link_cancel_accept_timer(p_ndb);
    p_ndb->ndb_status &= ~ncf_ndb_st_connecting;
    ncf_link_set_state(p_ndb, ncf_no_connection);
    (void)nio_break_link(p_ndb);
    ncf_link_complete_rcbs(p_ndb, 0, code);
    ncf_link_drop_held(p_ndb);
    ncf_LogFailLink(ncf__name(p_ndb), code);
    ncf_set_link_failcode(p_ndb, code);
    // Must stay last: a block made from a template may be deleted here. Callers must not touch
    // p_ndb after this method returns.
    ncf_link_remove_if_from_template(p_ndb);
}

/* ---- 6. acceptor steps -------------------------------------------------------------------------------------- */

static ncf_ndb_t *ncf__accept_step(const void *data, uint32_t len, ncf_connect_state_t want,
                                   const knl_net_evtblk_t **out)
{
    if (!ncf__evt_ok(data, len))
        return NULL;
    const knl_net_evtblk_t *evt = (const knl_net_evtblk_t *)data;
    *out = evt;
    ncf_ndb_t *p_ndb = ncf__validate_link(evt, 1);
    if (p_ndb == NULL)
        return NULL;
    // The state tells whether this step is still awaited. A successful completion must also be on
    // the held link, while a failed one is judged by the state alone.
    if (p_ndb->ndb_cn_ncf_connect_state != want || (zeb_sts_ok(evt->status) && !ncf__evt_is_current(p_ndb, evt))) {
        if (zeb_sts_ok(evt->status) && !ncf__evt_is_current(p_ndb, evt))
            ncf__drop_evt_link(NULL, evt);
        return NULL;
    }
    // Clearing the flag keeps ncf_link_accept_fail from dropping a link that has already failed.
    // If the node was merely unconfigured, the link is still held and gets dropped there.
    if ((p_ndb->ndb_status & ncf_ndb_st_configured) == 0 || zeb_sts_failed(evt->status)) {
        if (zeb_sts_failed(evt->status))
            p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
        ncf_link_accept_fail(p_ndb, zeb_sts_failed(evt->status) ? evt->status : NCF_STS_E_CNCTERR);
        return NULL;
    }
    return p_ndb;
}

static void ncf__accept_ast(uint32_t, uint32_t, void *data, uint32_t len)
{
    const knl_net_evtblk_t *evt = NULL;
    ncf_ndb_t *p_ndb = ncf__accept_step(data, len, ncf_acc_init, &evt);
    if (p_ndb == NULL)
        return;
    ZEB_TRACE(NCF__SBS, "Link %s, sts %d", ncf__name(p_ndb), evt->status);
    // The version comes from the peer's first message. A version-2 peer is finished once the
    // accept is written, while a later one still has to send its identity.
    if (p_ndb->ndb_vers > NCF_LINK_VERSION_V2_MAX) {
        knl_net_read(evt->knlhdl.io_han, evt->knlhdl.magic, ncf_ev_accept2, NCF__SBS, ncf__uhdl(p_ndb));
        ncf_link_set_state(p_ndb, ncf_arecv);
        return;
    }
    ncf__post_accept(p_ndb);
}

/* Refuses an initiator after the accept: the identity reply of zeros makes
   it fail with "not recognised", then the link is closed. */
void ncf_link_refuse_after_accept(ncf_ndb_t *p_ndb, const char *why)
{
    ZEB_TRACE(NCF__SBS, "refusing %s: %s", ncf__name(p_ndb), why);
    memset(p_ndb->ndb_ccmsg, 0, sizeof(ncf_idreply_t));
    p_ndb->ndb_ccmsg_len = sizeof(ncf_idreply_t);
    env_node_counter_add(&ncf_link_ctr()->ncf_rejecter, 1);
    // The handle is copied because the held flag is cleared next. If the flag stayed set,
    // ncf_link_accept_fail would close the link right after the write was issued, and the
    // initiator might not see the zeros.
    knl_net_handle_t h = p_ndb->ndb_knlhdl;
    /* The write's completion closes the link (no node block needed); the
       node block forgets the link now. */
    p_ndb->ndb_status &= ~ncf_ndb_st_khndl;
    knl_net_write(h.io_han, h.magic, p_ndb->ndb_ccmsg, (int32_t)sizeof(ncf_idreply_t), ncf_ev_badtun, NCF__SBS, NULL);
    // This may delete a block made from a template, so callers return without using it again.
    ncf_link_accept_fail(p_ndb, ZEB_STS_NOTRECOGNISED);
}

static void ncf__accept_ast2(uint32_t, uint32_t, void *data, uint32_t len)
{
    const knl_net_evtblk_t *evt = NULL;
    ncf_ndb_t *p_ndb = ncf__accept_step(data, len, ncf_arecv, &evt);
    if (p_ndb == NULL)
        return;
    ZEB_TRACE(NCF__SBS, "received %d, expected >= %d bytes", evt->datlen, (int)offsetof(ncf_cimsg2_ids_t, version_be));
    ncf_ci2_t m;
    zeb_status_t s = ncf_link_parse_ci2(evt->datptr, evt->datlen, &m);
    // A wrong length keeps its own status. Any other parse error counts as an invalid id and is
    // reported as a protocol error.
    if (zeb_sts_same(s, ZEB_STS_INVMSGLEN)) {
        ncf_link_accept_fail(p_ndb, ZEB_STS_INVMSGLEN);
        return;
    }
    if (!zeb_sts_ok(s)) {
        ZEB_TRACE(NCF__SBS, "Invalid ID received from %s", ncf__name(p_ndb));
        p_ndb->ndb_cn_ncf_lcl_id_err++;
        ncf_link_accept_fail(p_ndb, ZEB_STS_PROTOCOL);
        return;
    }
    p_ndb->ndb_xbsz = m.bufsiz;
    p_ndb->ndb_arch = (ncf_ndb_arch_t)m.arch;
    p_ndb->ndb_arch_mon = m.arch;
    if ((m.attr & 1) != 0)
        p_ndb->ndb_attr |= ncf_ndb_at_bendian;
    else
        p_ndb->ndb_attr &= ~ncf_ndb_at_bendian;
    // The version is optional in this message. When it is missing or 0, the one from the first
    // message stays in force.
    if (m.has_version && m.version != 0) {
        ZEB_TRACE(NCF__SBS, "Version of host %s is %d", ncf__name(p_ndb), (int)m.version);
        p_ndb->ndb_vers = m.version;
        NCF__TEST_PEER_VERSION(p_ndb);
    }
    knl_net_full_id_t me;
    ncf__own_id(&me);
    if (knl_net_compare_ids(&m.target_id, &me) != KNL_NET_ID_SAME) {
        /* The initiator meant another node. */
        ZEB_TRACE(NCF__SBS, "local ID check failed");
        p_ndb->ndb_cn_ncf_lcl_id_err++;
        ncf_link_refuse_after_accept(p_ndb, "wrong target id");
        return;
    }
    /* The id the initiator claims must be that of the address it came from. */
    if (!zeb_sts_ok(knl_net_check_partner(evt->knlhdl.io_han, evt->knlhdl.magic, NULL, &m.own_id))) {
        p_ndb->ndb_cn_ncf_lcl_id_err++;
        ncf_link_refuse_after_accept(p_ndb, "claimed id not of its address");
        return;
    }
    if ((p_ndb->ndb_status & ncf_ndb_st_fromtunnel) != 0) {
        // The check may hand back a different block for the tunnel's real node, and all that
        // follows uses that one. NULL ends the handshake here.
        p_ndb = ncf_link_validate_tunneler(p_ndb, &m.own_id);
        if (p_ndb == NULL)
            return;
    } else if ((p_ndb->ndb_status & ncf_ndb_st_fromtemplate) == 0 &&
               knl_net_compare_ids(&m.own_id, ncf__node_id(p_ndb)) != KNL_NET_ID_SAME &&
               knl_net_compare_ids(&m.own_id, &p_ndb->ndb_id_create) != KNL_NET_ID_SAME) {
        /* It claims to be another node than the one its address named. */
        p_ndb->ndb_cn_ncf_lcl_id_err++;
        ncf_link_refuse_after_accept(p_ndb, "claimed id of another node");
        return;
    }
    // Tested again, now that the node is known for certain: the check for a tunnel may have
    // changed the block since ncf__accept looked at its attributes.
    if ((p_ndb->ndb_attr & (ncf_ndb_at_isol_ebld | ncf_ndb_at_linkisolated)) ==
        (ncf_ndb_at_isol_ebld | ncf_ndb_at_linkisolated)) {
        ZEB_TRACE(NCF__SBS, "Many reconnections within the threshold time limit autoisolate the link %s",
                  ncf__name(p_ndb));
        ncf_link_accept_fail(p_ndb, ZEB_STS_LINKISOLATED);
        return;
    }
    // The reply tells the initiator under which id this node knows it, and the initiator compares
    // that with its own. So the copy is taken before the block's current id is replaced by the
    // claimed one below.
    knl_net_full_id_t peer_view = *ncf__node_id(p_ndb);
    int32_t n = ncf_link_build_idreply(&peer_view, &me, p_ndb->ndb_ccmsg, NCF_CCMSG_BUFSIZE);
    p_ndb->ndb_ccmsg_len = (uint32_t)n;
    if (p_ndb->ndb_idp != NULL)
        *p_ndb->ndb_idp = m.own_id;
    knl_net_write(p_ndb->ndb_knlhdl.io_han, p_ndb->ndb_knlhdl.magic, p_ndb->ndb_ccmsg, n, ncf_ev_accept3, NCF__SBS,
                  ncf__uhdl(p_ndb));
    ncf_link_set_state(p_ndb, ncf_asend);
}

static void ncf__accept_ast3(uint32_t, uint32_t, void *data, uint32_t len)
{
    const knl_net_evtblk_t *evt = NULL;
    ncf_ndb_t *p_ndb = ncf__accept_step(data, len, ncf_asend, &evt);
    if (p_ndb == NULL)
        return;
    ncf__post_accept(p_ndb);
}

/* ---- 10. time-outs ---------------------------------------------------------------------------------------------- */

static ncf_ndb_t *ncf__timer_ndb(const void *data, uint32_t len)
{
    if (data == NULL || len < sizeof(uint32_t))
        return NULL;
    // Copied bytewise, so the event data does not have to be aligned for a 32-bit read.
    uint32_t seq;
    memcpy(&seq, data, sizeof seq);
    ncf_ndb_t *p_ndb = ncf_find_ndb_by_sequence(seq);
    if (p_ndb == NULL)
        ZEB_TRACE(NCF__SBS, "sequence %u no longer valid", seq);
    return p_ndb;
}

static void ncf__connect_timeout(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb = ncf__timer_ndb(data, len);
    if (p_ndb == NULL)
        return;
    // This timer has fired, so its id is no longer valid. Zeroing it first keeps later code from
    // cancelling it and lets a new timer take the field.
    p_ndb->ndb_connect_tid = 0;
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) != 0) {
        ZEB_TRACE(NCF__SBS, "%s connect completed", ncf__name(p_ndb));
        return;
    }
    if ((p_ndb->ndb_status & ncf_ndb_st_initiator) == 0 && (p_ndb->ndb_status & ncf_ndb_st_connecting) != 0)
        return; /* an accept took over this node's link */
    // Gives the attempt up without telling the waiting rcbs. A completion that still arrives finds
    // connecting cleared and is discarded, and the rcbs wait until the attempt after the pause
    // succeeds or fails.
    ncf_link_drop_held(p_ndb);
    p_ndb->ndb_status &= ~ncf_ndb_st_connecting;
    p_ndb->ndb_cn_ncf_connect_timeouts++;
    uint32_t relax;
    // The length of the pause depends on who waits: with a ncf_rcb_be_zeb reason it is 90 seconds
    // or the configured value, otherwise one second.
    if (ncf__has_rcb(p_ndb, ncf_rcb_be_zeb)) {
        ZEB_TRACE(NCF__SBS, "BE/TR LINK sought");
        const char *v = env_getenv_val("TIMEOUT_CONNECT_RELAX");
        relax = 90u;
        uint32_t n;
        // A value that is no number or is above 86400 is ignored, so 100000 leaves the 90 seconds.
        // A value of 0 is accepted and then raised to 1.
        if (v != NULL && utl_str_to_number(v, &n) && n <= 86400u)
            relax = n;
        if (relax == 0)
            relax = 1;
    } else {
        ZEB_TRACE(NCF__SBS, "FE link only, shortening relax timer");
        relax = 1;
    }
    ZEB_TRACE(NCF__SBS, "relax timer set to %u s", relax);
    // Stored in the connect timer's field on purpose: while the pause runs, ncf_initiate_asynch
    // sees an id other than 0 and starts nothing.
    uint32_t seq = p_ndb->ndb_sequence;
    (void)tim_set_timer(NCF__SBS, ncf_ev_connect_restart, &seq, sizeof seq, relax, &p_ndb->ndb_connect_tid);
    ZEB_TRACE(NCF__SBS, "%s starting relax timer", ncf__name(p_ndb));
}

static void ncf__connect_restart(uint32_t, uint32_t, void *data, uint32_t len)
{
    ncf_ndb_t *p_ndb = ncf__timer_ndb(data, len);
    if (p_ndb == NULL)
        return;
    p_ndb->ndb_connect_tid = 0;
    if ((p_ndb->ndb_status & ncf_ndb_st_connected) != 0) {
        ZEB_TRACE(NCF__SBS, "%s already connected", ncf__name(p_ndb));
        return;
    }
    if ((p_ndb->ndb_status & ncf_ndb_st_connecting) != 0)
        return; /* an accept is in progress */
    ZEB_TRACE(NCF__SBS, "connect to %s timed out - restarting", ncf__name(p_ndb));
    // Marks the node as initiator again, so that the retry which follows is treated as this node's
    // own attempt.
    p_ndb->ndb_status |= ncf_ndb_st_initiator;
    knl_net_evtblk_t evt;
    // The zeros matter: a magic of 0 means there is no link to drop, and a length of 0 cannot be
    // taken for a confirm.
    memset(&evt, 0, sizeof evt);
    evt.usrhdl = ncf__uhdl(p_ndb);
    evt.status = ZEB_STS_CONTIMOUT;
    p_ndb->ndb_cn_ncf_connect_restarts++;
    // Sends the time-out through the same path as a refused connect, so a silent address also
    // leads on to the next address or transport before the roles are failed.
    ncf__connect_completion(p_ndb, &evt);
}

static void ncf__accept_failed(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == NULL || len < sizeof(uint32_t))
        return;
    uint32_t seq;
    memcpy(&seq, data, sizeof seq);
    ncf_ndb_t *p_ndb = ncf_find_ndb_by_sequence(seq);
    if (p_ndb == NULL) {
        ZEB_TRACE(NCF__SBS, "No link with handle %u", seq);
        return;
    }
    ZEB_TRACE(NCF__SBS, "Accept on link %s timed out, timer ID %u", ncf__name(p_ndb), p_ndb->ndb_accept_tid);
    p_ndb->ndb_cn_ncf_accept_timeouts++;
    // An id of 0 means the accept ended after this event was already on its way. In that case only
    // the time-out counter changes.
    if (p_ndb->ndb_accept_tid != 0) {
        p_ndb->ndb_accept_tid = 0;
        ncf_link_accept_fail(p_ndb, ZEB_STS_ACCTIMOUT);
    }
}

// Gives the events for closing a link and deleting an object a listener, although there is nothing
// left to do when they arrive.
static void ncf__no_work(uint32_t, uint32_t, void *, uint32_t) {}

/* ---- registration ---------------------------------------------------------------------------------------------- */

/* Registered by the start-up; also on the first use of the link machine, so
   that a start-up that only creates the network object or starts a connect
   still gets its completions handled. */
static int ncf__listening;

void ncfnet_listen_events(void)
{
    // The first call registers the table and later ones return here, which lets
    // ncf_initiate_asynch call this at each connect.
    if (ncf__listening)
        return;
    ncf__listening = 1;
    // Ties each event to the handler of one step. A request issued with an event number ends in
    // the handler listed here, so a new handshake step needs its row as well.
    static const evt_listener_t rows[] = {
        {NCF__SBS, ncf_ev_connect_pend, ncf__accept, "ncf__accept"},
        {NCF__SBS, ncf_ev_connect, ncf__connect_ast, "ncf__connect_ast"},
        {NCF__SBS, ncf_ev_connect2, ncf__connect_ast2, "ncf__connect_ast2"},
        {NCF__SBS, ncf_ev_connect3, ncf__connect_ast3, "ncf__connect_ast3"},
        {NCF__SBS, ncf_ev_accept, ncf__accept_ast, "ncf__accept_ast"},
        {NCF__SBS, ncf_ev_accept2, ncf__accept_ast2, "ncf__accept_ast2"},
        {NCF__SBS, ncf_ev_accept3, ncf__accept_ast3, "ncf__accept_ast3"},
        {NCF__SBS, ncf_ev_connect_tmo, ncf__connect_timeout, "ncf__connect_timeout"},
        {NCF__SBS, ncf_ev_connect_restart, ncf__connect_restart, "ncf__connect_restart"},
        {NCF__SBS, ncf_ev_accept_failed, ncf__accept_failed, "ncf__accept_failed"},
        {NCF__SBS, ncf_ev_restart_net, ncf_link_restart_network, "ncf__restart_network"},
        {NCF__SBS, ncf_ev_close_link, ncf__no_work, "ncf__close_link"},
        {NCF__SBS, ncf_ev_delete_obj, ncf__no_work, "ncf__delete_obj"},
        {NCF__SBS, ncf_ev_remove_link, ncf_link_remove_link_comp, "ncf__remove_link_comp"},
        {NCF__SBS, ncf_ev_break_link, ncf_link_break_link_cont, "ncf__break_link_cont"},
        {NCF__SBS, ncf_ev_badtun, ncf_link_close_bad_tunnel, "ncf__close_bad_tunnel"},
        {NCF__SBS, ncf_ev_link_gain, ncf_hdl_link_gain, "ncf_hdl_link_gain"},
        {NCF__SBS, ncf_ev_link_loss, ncf_hdl_link_loss, "ncf_hdl_link_loss"},
        {NCF__SBS, ncf_ev_link_config, ncf_hdl_link_config, "ncf_hdl_link_config"},
        {NCF__SBS, ncf_ev_check_link_state, ncf_check_link_state, "ncf_check_link_state"},
    };
    KNL_MUST_SUCCEED(evt_listen_table(rows, std::size(rows)));
    ncf__link_options = env_atoi_getenv("NCF_LINK_OPTIONS", 0, 0, 1);
}

void ncf_link_test_reset(void)
{
    // The negative value makes the next connect read TIMEOUT_CONNECT again, and the NULL below
    // clears the holds of all peers.
    ncf__connect_tmo = -1;
    ncf__link_options = 0;
    ncf_link_release_peer(NULL);
}
