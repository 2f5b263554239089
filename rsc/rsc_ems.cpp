// Broadcast destinations.  Front ends and back ends tell their routers the
// union of their channels' event sets and the list of their event names
// (UPDMSK); a router keeps one event-mask block per such node and answers
// which nodes want an event, and every node answers which of its own
// channels want it.  The answers are growing arrays that the caller frees.
#include "rsc/rsc_int.h"
#include "rsc/rsc_msg.h"

#include "knl/knl.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <cstdio>
#include <cstring>

namespace {

// Largest count each look-up family has returned so far: the next array of
// that family starts this big, so a steady load allocates once per call.
uint32_t rsc__evtdst_hint = 1;
// This hint counts plain records, whereas rsc__evtdst_hint also counts the null terminator of its
// arrays. Both only grow, and they are shared by all facilities.
uint32_t rsc__evtrcv_hint = 1;

#ifdef ZEB_FAULT_INJECTION
// Copy of the last message built, owned by this module: the next rsc_send_updmsk or
// rsc_ems_test_reset frees it.
uint8_t *rsc__last_updmsk = nullptr;
uint32_t rsc__last_updmsk_len = 0;
uint32_t rsc__last_updmsk_routers = 0;
#endif

// The fields stand in the order of the members of rsc_ems_t, so a change to that struct has to be
// made here too.
const char *const rsc__ems_p[] = {
    "%4Cems_blid%O(ncf_ndb_t)*ems_ndbe%255UBems_zeb_evtnum%255UBems_user_evtnum%ULems_nr_evtnams"
    "%O(rdm_optr_t)ems_evtnamtab%ULems_evtnamtablen",
    ""};
const char *const rsc__rcvinf_p[] = {
    "%O(knl_pid_t)rsc_rcvinf_pid%ULrsc_rcvinf_mhqid%O(zeb_channel_t)rsc_rcvinf_chan"
    "%O(zeb_ope_flag_t)rsc_rcvinf_dclflg",
    ""};

// A context of 0 starts the walk at the beginning, so this answers the first record of the type
// under the facility block, or NULL. Some callers treat NULL as fatal, others as nothing to do.
void *rsc__find_hdr(rsc_fad_t *fad, int32_t dtype)
{
    uint32_t ctx = 0;
    return rdm_find(fad, dtype, &ctx);
}

// Event n of a set: bit (n mod 8) of byte n / 8, n taken modulo 256.  The
// set holds 255 bytes, so numbers 248 to 255 fall in the missing last
// byte and are never set.
bool rsc__evt_bit(const uint8_t *set, uint32_t evtnum)
{
    // After the modulo n / 8 is at most 31, so the read stays in the first 32 bytes of the set.
    // Event 300 becomes 44, which is bit 4 of byte 5.
    uint32_t n = evtnum % 256u;
    if (n / 8u >= RSC_EVT_ARRAY_SIZE)
        return false;
    return (set[n / 8u] >> (n % 8u)) & 1u;
}

// The recipient name cut to 32 characters and terminated.
void rsc__rcpnam(const char *rcpnam, char out[RSC_UPDMSK_MAX_NAME + 1])
{
    // A null name becomes the empty string. A name of 40 characters keeps its first 32, with the
    // terminator in out[32].
    size_t l = rcpnam != nullptr ? strnlen(rcpnam, RSC_UPDMSK_MAX_NAME) : 0;
    if (l != 0)
        std::memcpy(out, rcpnam, l);
    out[l] = '\0';
}

// A name table holds `nr` names, each a length byte of at most 32 and its
// characters, in exactly `tablen` bytes.  Anything else is malformed.
bool rsc__name_table_ok(const uint8_t *tab, uint32_t tablen, uint32_t nr, const char **why)
{
    // pos is the offset of the next length byte. The 7 bytes 3 A B C 2 X Y with nr 2 move it from
    // 0 to 4 to 7, which equals tablen, so the table is good; with nr 1 it stops at 4 and the
    // table is refused. No names in 0 bytes is also good.
    uint32_t pos = 0;
    for (uint32_t i = 0; i < nr; i++) {
        if (pos >= tablen) {
            *why = "more names than the table holds";
            return false;
        }
        uint32_t l = tab[pos];
        if (l > RSC_UPDMSK_MAX_NAME) {
            *why = "name longer than 32 characters";
            return false;
        }
        // pos is below tablen here, so the subtraction cannot wrap. Adding l to pos and comparing
        // afterwards would lose that property for the next turn.
        if (l > tablen - pos - 1) {
            *why = "name beyond the table";
            return false;
        }
        pos += 1 + l;
    }
    if (pos != tablen) {
        *why = "bytes after the last name";
        return false;
    }
    return true;
}

// The item is the address of a node pointer, not the node block: the array receives the pointer
// and does not own the node.
void rsc__store_ndb(void *array, uint32_t index, const void *item)
{
    static_cast<ncf_ndb_t **>(array)[index] = *static_cast<ncf_ndb_t *const *>(item);
}

void rsc__store_rcvinf(void *array, uint32_t index, const void *item)
{
    static_cast<rsc_r_rcvinf_t *>(array)[index] = *static_cast<const rsc_r_rcvinf_t *>(item);
}

// Decides whether a server channel counts in the back-end masks. A channel without a partition, or
// one whose partition is in another state such as standby or local recovery, adds nothing, so
// routers do not choose this node on its account.
bool rsc__server_sends_masks(rsc_dpb_t *dpb)
{
    rsc_ppb_t *ppb = rsc_dpb_ppb(dpb);
    if (ppb == nullptr)
        return false;
    switch (ppb->ppb_pst) {
    case rsc_ps_active:
    case rsc_ps_catchup:
    case rsc_ps_remember:
    case rsc_ps_pri_act:
    case rsc_ps_sec_act:
        return true;
    default:
        return false;
    }
}

} // namespace

void rsc_ems_define_types(void)
{
    ddc_define_ds("rsc_ems_t", rsc_dt_ems, sizeof(rsc_ems_t), alignof(rsc_ems_t), 0, nullptr, "", rsc__ems_p);
    ddc_define_ds("rsc_r_rcvinf_t", rsc_dt_r_rcvinf, sizeof(rsc_r_rcvinf_t), alignof(rsc_r_rcvinf_t), 0, nullptr,
                  "", rsc__rcvinf_p);
}

/* ---- event-mask blocks ---- */

rsc_ems_t *rsc_create_ems_block(rsc_fad_t *fad)
{
    // The block is a child of the facility block and so goes with it. It is linked here under the
    // node-wide root only; the caller links it under the front-end or back-end header and sets its
    // node.
    auto *ems = static_cast<rsc_ems_t *>(RDM_CREATE(rsc__sbs, fad, rsc_dt_ems));
    std::memset(ems, 0, sizeof *ems);
    ems->ems_blid = RSC_EMS_BLID;
    rdm_link(rsc_g_roots.ems_hdr, ems);
    return ems;
}

// The name table is a separate piece of memory that deleting the record does not release, so it is
// freed first. The identifier is wiped so that the dead block no longer carries RSC_EMS_BLID.
void rsc_delete_ems_block(rsc_ems_t *ems)
{
    rsc_check_ems_block(ems);
    if (ems->ems_evtnamtab != nullptr)
        RDM_FREE(rsc__sbs, ems->ems_evtnamtab);
    ems->ems_evtnamtab = nullptr;
    ems->ems_blid = 0;
    RDM_DELETE(rsc__sbs, ems);
}

// Only the tables go; the blocks stay until the facility block is deleted. Zero names means "any
// name" to rsc_getevtdst_sbs, so this suits only a facility that is being taken down.
void rsc_ems_free_fad_records(rsc_fad_t *fad)
{
    uint32_t ctx = 0;
    while (auto *ems = static_cast<rsc_ems_t *>(rdm_find(fad, rsc_dt_ems, &ctx))) {
        if (ems->ems_evtnamtab != nullptr)
            RDM_FREE(rsc__sbs, ems->ems_evtnamtab);
        ems->ems_evtnamtab = nullptr;
        ems->ems_evtnamtablen = 0;
        ems->ems_nr_evtnams = 0;
    }
}

void rsc__dump_ems_blocks(void *hdr)
{
    // Two hex digits for each of the 40 bytes and a terminator make 81 characters. Both texts
    // appear in one trace line, so each needs its own buffer.
    char zeb[2 * RSC_EMS_MASK_TEXT_BYTES + 1], user[2 * RSC_EMS_MASK_TEXT_BYTES + 1];
    int i = 0;
    uint32_t ctx = 0;
    while (auto *ems = static_cast<rsc_ems_t *>(rdm_find(hdr, rsc_dt_ems, &ctx))) {
        i++;
        ZEB_TRACE(rsc__sbs, "EMS(%d) node %s, %u names in %u bytes", i, rsc_ndb_name(ems->ems_ndbe),
                  (unsigned)ems->ems_nr_evtnams, (unsigned)ems->ems_evtnamtablen);
        ZEB_TRACE(rsc__sbs, "EMS(%d) zeb %s user %s", i, rsc_ems_mask_text(ems->ems_zeb_evtnum, zeb),
                  rsc_ems_mask_text(ems->ems_user_evtnum, user));
    }
}

/* ---- sending masks ---- */

void rsc_send_updmsk(rsc_fad_t *fad, uint32_t kind)
{
    ZEB_TRACE(rsc__sbs, "RSC_SEND_UPDMSK called");
    if (fad == nullptr || (kind != RSC_UPDMSK_NODE_FE && kind != RSC_UPDMSK_NODE_BE))
        return;
    // Front-end masks come from the requester channels and back-end masks from the server
    // channels. A node holding both roles therefore sends two separate messages, one per kind.
    void *list_hdr = rsc__find_hdr(fad, kind == RSC_UPDMSK_NODE_FE ? rsc_dt_req_dpb_hdr : rsc_dt_srv_dpb_hdr);
    if (list_hdr == nullptr)
        KNL_FATAL("list_hdr != ((void *)0)");

    ncf_ndb_t **routers = nullptr;
    uint32_t n = 0;
    zeb_status_t sts =
        ncf_get_address_list_ex(rsc__sbs, fad->fad_facid, NCF_KIND_CONNECTED,
                                kind == RSC_UPDMSK_NODE_FE ? NCF_SEL_FE_CURRENT : NCF_SEL_BE_ROUTERS, 2048, &routers,
                                &n);
    if (zeb_sts_failed(sts) || n == 0) {
        // No router to tell: each one gets the masks on its own gain event.
        ZEB_TRACE(rsc__sbs, "RSC_SEND_UPDMSK: no routers for fac %s (status %d)", rsc_fac_name(fad->fad_facid),
                  (int)sts);
        ncf_free_address_list(rsc__sbs, routers);
        return;
    }

    // The area holds the fixed part of 532 bytes with the name table directly behind it, which
    // leaves 65540 - 532 = 65008 bytes for names. Only the fixed part is cleared, because just the
    // bytes of the table that were written are sent.
    auto *work = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, RSC_UPDMSK_WORK_SIZE));
    std::memset(work, 0, sizeof(rsc_qrmmsg_updmsk_t));
    uint8_t *tab = work + sizeof(rsc_qrmmsg_updmsk_t);
    constexpr uint32_t tabmax = RSC_UPDMSK_WORK_SIZE - (uint32_t)sizeof(rsc_qrmmsg_updmsk_t);
    // The pad byte of each channel set is or-ed too: 256 bytes each.
    uint8_t zeb_set[RSC_EVT_ARRAY_SIZE + 1] = {}, user_set[RSC_EVT_ARRAY_SIZE + 1] = {};
    uint32_t nr = 0, tablen = 0;
    bool empty_written = false, overflow = false;

    uint32_t ctx = 0;
    while (auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(list_hdr, rsc_dt_dpb, &ctx))) {
        // A requester counts once its declaration has completed; a server counts by the state of
        // its partition.
        if (kind == RSC_UPDMSK_NODE_FE ? dpb->dpb_req_sts != rsc_rs_declared : !rsc__server_sends_masks(dpb))
            continue;
        for (uint32_t i = 0; i < RSC_EVT_ARRAY_SIZE; i++) {
            zeb_set[i] |= dpb->dpb_zeb_evtnum[i];
            user_set[i] |= dpb->dpb_user_evtnum[i];
        }
        zeb_set[RSC_EVT_ARRAY_SIZE] |= dpb->dpb_zeb_pad;
        user_set[RSC_EVT_ARRAY_SIZE] |= dpb->dpb_user_pad;
        // The sets above are still or-ed for the remaining channels after an overflow: the masks
        // must stay complete even when the names are given up.
        if (overflow)
            continue;
        uint32_t l = dpb->dpb_evtnamlen <= RSC_DPB_EVTNAM_SIZE ? dpb->dpb_evtnamlen : RSC_DPB_EVTNAM_SIZE;
        // One zero-length entry stands for all channels without a name, so three of them cost a
        // single byte. It must be written once, because a router that holds other names for this
        // node compares only the names in the table. Equal names that are not empty are repeated.
        if (l == 0 && empty_written)
            continue;
        if (tablen + 1 + l > tabmax) {
            overflow = true;
            continue;
        }
        tab[tablen] = (uint8_t)l;
        std::memcpy(tab + tablen + 1, dpb->dpb_evtnam, l);
        tablen += 1 + l;
        nr++;
        if (l == 0)
            empty_written = true;
    }
    if (overflow) {
        // Names that do not fit would leave their channels unreachable; a
        // table of no names makes every router take this node for every
        // name of the sets instead, and the node's own receiver look-up
        // still delivers only to matching channels.
        ZEB_TRACE(rsc__sbs, "RSC_SEND_UPDMSK: event names of fac %s exceed %u bytes, sent without names",
                  rsc_fac_name(fad->fad_facid), (unsigned)tabmax);
        // Both values must be cleared together: the receiver refuses a table whose name count does
        // not use up exactly its length.
        nr = 0;
        tablen = 0;
    }

    // The message goes out even when no channel qualified. Its empty sets then replace the masks
    // the routers still hold, which is how they learn that the last channel has gone.
    rsc_qrmmsg_updmsk_t m{};
    m.qrmmsg_header.type = QRMMSG_K_UPDMSK;
    m.node = kind;
    std::memcpy(m.zeb_evtnum, zeb_set, RSC_EVT_ARRAY_SIZE);
    std::memcpy(m.user_evtnum, user_set, RSC_EVT_ARRAY_SIZE);
    m.nr_evtnams = nr;
    m.evtnamtablen = tablen;
    std::memcpy(work, &m, sizeof m);
    // For example, a channel named ABC and one without a name give a table of 4 + 1 = 5 bytes and
    // a message of 532 + 5 = 537.
    const uint32_t len = (uint32_t)sizeof m + tablen;
    ZEB_TRACE(rsc__sbs, "RSC_SEND_UPDMSK: kind %u, %u names, %u bytes to %u routers", (unsigned)kind,
              (unsigned)nr, (unsigned)len, (unsigned)n);
#ifdef ZEB_FAULT_INJECTION
    if (rsc__last_updmsk != nullptr)
        RDM_FREE(rsc__sbs, rsc__last_updmsk);
    rsc__last_updmsk = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, len));
    std::memcpy(rsc__last_updmsk, work, len);
    rsc__last_updmsk_len = len;
    rsc__last_updmsk_routers = n;
#endif
    // The send converts copies to network order, so work keeps host order and is still ours to
    // free.
    rsc_send_qrmmsg(routers, work, len, fad->fad_facid);
    RDM_FREE(rsc__sbs, work);
    ncf_free_address_list(rsc__sbs, routers);
}

// kind takes the RSC_UPDMSK_NODE_ values here (1 front end, 2 back end), unlike rsc__remove_ems,
// which takes 0 and 1.
void rsc__send_updmsk(rsc_fad_t *fad, uint32_t kind)
{
    rsc_send_updmsk(fad, kind);
}

/* ---- receiving masks ---- */

void rsc_handle_updmsk(rsc_fad_t *fad, const rsc_qrmmsg_updmsk_t *msg, uint32_t len, ncf_ndb_t *p_ndb)
{
    ZEB_TRACE(rsc__sbs, "RSC_HANDLE_UPDMSK called");
    // Only a router of the facility keeps event-mask blocks, so any other node ignores the
    // message.
    if (fad == nullptr || msg == nullptr || p_ndb == nullptr || !(fad->fad_flags & rsc_fad_tr))
        return;
    // The dispatcher checked the message against its length; the table is
    // checked again here because a block keeps it and every later look-up
    // walks it.
    const char *why = nullptr;
    // The order of these tests matters: the length is checked before any field is read, and this
    // also keeps len - sizeof *msg from wrapping in the third test.
    if (len < sizeof *msg)
        why = "shorter than its fixed part";
    else if (msg->node != RSC_UPDMSK_NODE_FE && msg->node != RSC_UPDMSK_NODE_BE)
        why = "unknown node kind";
    else if (msg->evtnamtablen > len - sizeof *msg)
        why = "name table beyond the message";
    else
        (void)rsc__name_table_ok(reinterpret_cast<const uint8_t *>(msg + 1), msg->evtnamtablen, msg->nr_evtnams,
                                 &why);
    // A refused message changes nothing: the masks from the sender's previous UPDMSK stay in
    // force.
    if (why != nullptr) {
        ZEB_TRACE(rsc__sbs, "RSC_HANDLE_UPDMSK: UPDMSK of %u bytes from %s dropped: %s", (unsigned)len,
                  rsc_ndb_name(p_ndb), why);
        return;
    }

    const bool fe = msg->node == RSC_UPDMSK_NODE_FE;
    void *hdr = rsc__find_hdr(fad, fe ? rsc_dt_fe_ems_hdr : rsc_dt_be_ems_hdr);
    if (hdr == nullptr)
        KNL_FATAL("ems_hdr != ((void *)0)");
    rsc_dump_ems("before update", hdr);
    rsc_ems_t *ems = nullptr;
    uint32_t ctx = 0;
    // Blocks are matched by the address of the node block. A node that is both front end and back
    // end has one block under each header.
    while (auto *e = static_cast<rsc_ems_t *>(rdm_find(hdr, rsc_dt_ems, &ctx)))
        if (e->ems_ndbe == p_ndb) {
            ems = e;
            break;
        }
    // The node counter rises only when a block is created, so repeated messages from one node
    // count once. update_ems_list takes the count back when it removes the block.
    if (ems == nullptr) {
        ncf_fdb_t *p_fdb = fad->fad_facid;
        if (p_fdb != nullptr) {
            if (fe)
                p_fdb->fdb_cn_rsc_fe_nodes++;
            else
                p_fdb->fdb_cn_rsc_be_nodes++;
        }
        ems = rsc_create_ems_block(fad);
        rdm_link(hdr, ems);
        ems->ems_ndbe = p_ndb;
    }
    rsc_check_ems_block(ems);
    // A message replaces the node's earlier sets and names as a whole and is not merged with them,
    // so an event or name that was dropped disappears here.
    std::memcpy(ems->ems_zeb_evtnum, msg->zeb_evtnum, RSC_EVT_ARRAY_SIZE);
    std::memcpy(ems->ems_user_evtnum, msg->user_evtnum, RSC_EVT_ARRAY_SIZE);
    if (ems->ems_evtnamtab != nullptr)
        RDM_FREE(rsc__sbs, ems->ems_evtnamtab);
    ems->ems_evtnamtab = nullptr;
    ems->ems_nr_evtnams = msg->nr_evtnams;
    ems->ems_evtnamtablen = msg->evtnamtablen;
    // A table of 0 bytes passed the check only with 0 names, so a null pointer here goes with a
    // count of 0, which the look-up reads as "any name".
    if (msg->evtnamtablen != 0) {
        ems->ems_evtnamtab = static_cast<uint8_t *>(RDM_MALLOC(rsc__sbs, msg->evtnamtablen));
        std::memcpy(ems->ems_evtnamtab, msg + 1, msg->evtnamtablen);
    }
    rsc_dump_ems("after update", hdr);
}

/* ---- node loss ---- */

void update_ems_list(rsc_fad_t *fad, ncf_ndb_t *p_ndb, uint32_t kind)
{
    ZEB_TRACE(rsc__sbs, "Updating EMS list");
    if (fad == nullptr)
        return;
    // kind is 0 for the front-end list and anything else for the back-end list; these are not the
    // kinds of rsc_send_updmsk.
    void *hdr = rsc__find_hdr(fad, kind == 0 ? rsc_dt_fe_ems_hdr : rsc_dt_be_ems_hdr);
    if (hdr == nullptr)
        return;
    rsc_dump_ems("before node loss update", hdr);
    uint32_t ctx = 0;
    while (auto *ems = static_cast<rsc_ems_t *>(rdm_find(hdr, rsc_dt_ems, &ctx))) {
        rsc_check_ems_block(ems);
        if (ems->ems_ndbe != p_ndb)
            continue;
        rsc_delete_ems_block(ems);
        if (ncf_fdb_t *p_fdb = fad->fad_facid; p_fdb != nullptr) {
            uint32_t &cnt = kind == 0 ? p_fdb->fdb_cn_rsc_fe_nodes : p_fdb->fdb_cn_rsc_be_nodes;
            // The counter is unsigned, so a decrement at 0 would turn it into a huge number.
            if (cnt > 0)
                cnt--;
        }
        // The walk has to end here because the block it stands on has just been deleted. Nothing
        // is missed, as a header holds at most one block per node.
        break;
    }
    rsc_dump_ems("after node loss update", hdr);
}

void rsc__remove_ems(rsc_fad_t *fad, ncf_ndb_t *p_ndb, uint32_t be_list)
{
    update_ems_list(fad, p_ndb, be_list);
}

/* ---- growing arrays ---- */

zeb_status_t rsc_add_item_sbs(uint32_t sbs, const void *item, void **array, uint32_t item_size,
                              rsc_store_item_fn_t store, uint32_t size_hint, uint32_t *count, uint32_t *capacity)
{
    // Appends one item through the store routine, growing the array when it is full. Start with a
    // null array and zero count and capacity. On an error the array and count are unchanged, and
    // the caller still owns the array and must free it.
    if (array == nullptr || count == nullptr || capacity == nullptr || store == nullptr || item_size == 0)
        return ZEB_STS_INVARGPTR;
    if (*capacity == 0 || *count >= *capacity) {
        // The hint sets only the first size; after that the capacity doubles. With a hint of 1,
        // five items go through capacities 1, 2, 4 and 8.
        uint64_t ncap = *capacity == 0 ? (size_hint != 0 ? size_hint : 1u) : 2ull * *capacity;
        // Covers a capacity that would not hold the next item: capacity 0 with count 3 and hint 1
        // gives 1, which is raised to 4.
        if (ncap <= *count)
            ncap = (uint64_t)*count + 1;
        // The sizes are computed in 64 bits so that a doubling or a byte count beyond 32 bits is
        // caught here and not cut off.
        if (ncap > UINT32_MAX || ncap * item_size > UINT32_MAX)
            return RSC_STS_ARRAYTOOBIG;
        ZEB_TRACE(rsc__sbs, "Reallocating - new size %u", (unsigned)ncap);
        void *b = RDM_MALLOC(sbs, (size_t)(ncap * item_size));
        if (*array != nullptr) {
            std::memcpy(b, *array, (size_t)*count * item_size);
            RDM_FREE(sbs, *array);
        }
        *array = b;
        *capacity = (uint32_t)ncap;
    }
    store(*array, *count, item);
    (*count)++;
    return ZEB_STS_OK;
}

// sbs must be the subsystem that the array was built with. A null array is accepted, so an empty
// result needs no special case.
void rsc_free_item_sbs(uint32_t sbs, void *array)
{
    if (array != nullptr)
        RDM_FREE(sbs, array);
}

/* ---- the look-ups ---- */

zeb_status_t rsc_getevtdst_sbs(uint32_t sbs, ncf_fdb_t *p_fdb, uint32_t evtnum, uint32_t evtkind, const char *rcpnam,
                               uint32_t dst_role, ncf_ndb_t ***array)
{
    // Answers a null-terminated array of node pointers, which the caller frees with the same sbs.
    // With ZEB_STS_OK the array can still be NULL: when the facility has no block, or when the
    // event kind is unknown and there was a block to test.
    if (array == nullptr)
        return ZEB_STS_INVARGPTR;
    *array = nullptr;
    char rcp[RSC_UPDMSK_MAX_NAME + 1];
    rsc__rcpnam(rcpnam, rcp);
    ZEB_TRACE(rsc__sbs, "facility %s, node type %d evtnam rcpspc %.32s", rsc_fac_name(p_fdb), (int)dst_role, rcp);
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr)
        return ZEB_STS_OK;
    p_fdb->fdb_cn_rsc_getevtdst_calls++;
    // An unknown role leaves hdr null. The loop is then skipped and the caller gets an array that
    // holds only the terminator.
    void *hdr = nullptr;
    if (dst_role == RSC_EVT_DST_BE)
        hdr = rsc__find_hdr(fad, rsc_dt_be_ems_hdr);
    else if (dst_role == RSC_EVT_DST_FE)
        hdr = rsc__find_hdr(fad, rsc_dt_fe_ems_hdr);
    else
        ZEB_TRACE(rsc__sbs, "No backend or frontend ems for fac=%s", rsc_fac_name(p_fdb));

    void *arr = nullptr;
    uint32_t count = 0, cap = 0;
    uint32_t ctx = 0;
    while (hdr != nullptr) {
        auto *ems = static_cast<rsc_ems_t *>(rdm_find(hdr, rsc_dt_ems, &ctx));
        if (ems == nullptr)
            break;
        rsc_check_ems_block(ems);
        // The kind is tested inside the loop, so an unknown one is counted only when the header
        // has at least one block.
        if (evtkind != RSC_EVT_KIND_ZEB && evtkind != RSC_EVT_KIND_USER) {
            p_fdb->fdb_cn_rsc_getevtdst_unknown_type_cnt++;
            p_fdb->fdb_cn_rsc_getevtdst_unknown_type_last = evtkind;
            rsc_free_item_sbs(sbs, arr);
            return ZEB_STS_OK;
        }
        if (!rsc__evt_bit(evtkind == RSC_EVT_KIND_ZEB ? ems->ems_zeb_evtnum : ems->ems_user_evtnum, evtnum))
            continue;
        // A node that sent no names, for instance because they did not fit its message, is taken
        // for any recipient name once its event bit is set.
        bool take = ems->ems_nr_evtnams == 0;
        // The table was checked when it came; the walk still stays inside
        // it whatever the count says.
        const uint8_t *tab = ems->ems_evtnamtab;
        uint32_t pos = 0;
        for (uint32_t i = 0; !take && i < ems->ems_nr_evtnams && tab != nullptr && pos < ems->ems_evtnamtablen;
             i++) {
            uint32_t l = tab[pos];
            if (l > RSC_UPDMSK_MAX_NAME || l > ems->ems_evtnamtablen - pos - 1)
                break;
            char cand[RSC_UPDMSK_MAX_NAME + 1];
            std::memcpy(cand, tab + pos + 1, l);
            cand[l] = '\0';
            pos += 1 + l;
            // The first matching name ends the walk, so a node enters the array once however many
            // of its channels match.
            if (utl_str_match_wild(cand, rcp))
                take = true;
            else
                ZEB_TRACE(rsc__sbs, "Channel name match failed.  cand_str=%s, wild_str=%s", cand, rcp);
        }
        if (!take)
            continue;
        ZEB_TRACE(rsc__sbs, "Adding node=%s to destination array", rsc_ndb_name(ems->ems_ndbe));
        zeb_status_t sts =
            rsc_add_item_sbs(sbs, &ems->ems_ndbe, &arr, sizeof(ncf_ndb_t *), rsc__store_ndb, rsc__evtdst_hint, &count,
                             &cap);
        if (zeb_sts_failed(sts)) {
            rsc_free_item_sbs(sbs, arr);
            return sts;
        }
    }
    // Taken before the terminator is added, so that the success counter counts nodes only.
    const uint32_t found = count;
    ncf_ndb_t *terminator = nullptr;
    zeb_status_t sts =
        rsc_add_item_sbs(sbs, &terminator, &arr, sizeof(ncf_ndb_t *), rsc__store_ndb, rsc__evtdst_hint, &count, &cap);
    if (zeb_sts_failed(sts)) {
        rsc_free_item_sbs(sbs, arr);
        return sts;
    }
    if (found != 0)
        p_fdb->fdb_cn_rsc_getevtdst_success += found;
    else
        p_fdb->fdb_cn_rsc_getevtdst_nodst++;
    // The count includes the terminator. Three nodes with a hint of 1 need capacities 1, 2 and 4;
    // the hint then becomes 4, and the next such call allocates once.
    if (count > rsc__evtdst_hint)
        rsc__evtdst_hint = count;
    *array = static_cast<ncf_ndb_t **>(arr);
    return ZEB_STS_OK;
}

zeb_status_t rsc_getevtrcv_sbs(uint32_t sbs, ncf_fdb_t *p_fdb, uint32_t evtnum, uint32_t evtkind, const char *rcpnam,
                               uint32_t *count, rsc_r_rcvinf_t **array)
{
    // Answers this node's own channels that want the event, as a counted array without a
    // terminator. When nothing matches, the count is 0 and the array NULL. Otherwise the caller
    // frees it with the same sbs.
    if (count == nullptr || array == nullptr)
        return ZEB_STS_INVARGPTR;
    *count = 0;
    *array = nullptr;
    char rcp[RSC_UPDMSK_MAX_NAME + 1];
    rsc__rcpnam(rcpnam, rcp);
    ZEB_TRACE(rsc__sbs, "facility %s, event nr %u, rcpspc %.32s", rsc_fac_name(p_fdb), (unsigned)evtnum, rcp);
    rsc_fad_t *fad = p_fdb != nullptr ? rsc_find_fad(p_fdb) : nullptr;
    if (fad == nullptr)
        return ZEB_STS_OK;
    p_fdb->fdb_cn_rsc_getevtrcv_calls++;

    void *arr = nullptr;
    uint32_t n = 0, cap = 0;
    // Server channels come before requester channels in the result.
    const int32_t hdrs[2] = {rsc_dt_srv_dpb_hdr, rsc_dt_req_dpb_hdr};
    for (int32_t ht : hdrs) {
        void *hdr = rsc__find_hdr(fad, ht);
        uint32_t ctx = 0;
        while (hdr != nullptr) {
            auto *dpb = static_cast<rsc_dpb_t *>(rdm_find(hdr, rsc_dt_dpb, &ctx));
            if (dpb == nullptr)
                break;
            if (evtkind != RSC_EVT_KIND_ZEB && evtkind != RSC_EVT_KIND_USER) {
                p_fdb->fdb_cn_rsc_getevtrcv_unknown_type_cnt++;
                p_fdb->fdb_cn_rsc_getevtrcv_unknown_type_last = evtkind;
                rsc_free_item_sbs(sbs, arr);
                return ZEB_STS_OK;
            }
            // A channel without its opened message is not open yet for the
            // application: nothing may arrive on it before that message.
            if (!(dpb->dpb_flags & 0x1u))
                continue;
            if (!rsc__evt_bit(evtkind == RSC_EVT_KIND_ZEB ? dpb->dpb_zeb_evtnum : dpb->dpb_user_evtnum, evtnum))
                continue;
            // The stored name has no terminator when it fills all 32 characters, so it is compared
            // through a terminated copy.
            char name[RSC_DPB_EVTNAM_SIZE + 1];
            uint32_t l = dpb->dpb_evtnamlen <= RSC_DPB_EVTNAM_SIZE ? dpb->dpb_evtnamlen : RSC_DPB_EVTNAM_SIZE;
            std::memcpy(name, dpb->dpb_evtnam, l);
            name[l] = '\0';
            // The name is tested for each channel, with no shortcut for missing names as on the
            // router. This drops the channels that do not match when a router chose the node
            // without knowing its names.
            if (!utl_str_match_wild(name, rcp))
                continue;
            // The values follow the order pid, mhqid, chan, dclflg, the same as in rsc__rcvinf_p.
            // They are copies, so the result does not refer to the declaration block.
            rsc_r_rcvinf_t r{dpb->dpb_pid, dpb->dpb_mhqid, dpb->dpb_chan, dpb->dpb_dclflg};
            zeb_status_t sts =
                rsc_add_item_sbs(sbs, &r, &arr, sizeof r, rsc__store_rcvinf, rsc__evtrcv_hint, &n, &cap);
            if (zeb_sts_failed(sts)) {
                rsc_free_item_sbs(sbs, arr);
                return sts;
            }
        }
    }
    *count = n;
    *array = static_cast<rsc_r_rcvinf_t *>(arr);
    p_fdb->fdb_cn_rsc_getevtrcv_success += n;
    // The hint is raised only after a complete look-up; the error paths above leave it alone.
    if (n > rsc__evtrcv_hint)
        rsc__evtrcv_hint = n;
    return ZEB_STS_OK;
}

#ifdef ZEB_FAULT_INJECTION
// The pointer stays owned by this module and is good until the next rsc_send_updmsk that builds a
// message, or until rsc_ems_test_reset. A send that finds no routers leaves the earlier copy in
// place.
const void *rsc_ems_test_last_updmsk(uint32_t *len, uint32_t *routers)
{
    if (len != nullptr)
        *len = rsc__last_updmsk_len;
    if (routers != nullptr)
        *routers = rsc__last_updmsk_routers;
    return rsc__last_updmsk;
}

void rsc_ems_test_reset(void)
{
    if (rsc__last_updmsk != nullptr)
        RDM_FREE(rsc__sbs, rsc__last_updmsk);
    // Clearing the pointer keeps the next send from freeing the same copy again.
    rsc__last_updmsk = nullptr;
    rsc__last_updmsk_len = 0;
    rsc__last_updmsk_routers = 0;
}
#endif
