/* Configuration queries: the address lists (destinations of nearly every
   message the ACP sends) and their sorted forms, look-ups of facilities and
   nodes, link checks, protocol versions by role, a back end's router links
   and the data conversion towards a peer.  All read-only. */
#include "ncf/ncf.h"
#include "ncf/ncf_db_int.h"

#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Passed to ZEB_TRACE and used for the scratch list in ncf__GetCountAndMaxInactS. The
// ncf_get_address_list_ex functions allocate under the caller's own sbs instead.
constexpr uint32_t ncf__sbs = env_sbs_ncf;

/* What an address-list walk takes: include, exclude and event masks. */
struct ncf__sel_t {
    // One mask per role, tested against fac_fe, fac_tr and fac_be of a facility/node entry. One
    // hit in an include mask is enough to qualify a node, and one hit in an exclude mask is enough
    // to drop it.
    uint32_t inc_fe, inc_tr, inc_be;
    uint32_t exc_fe, exc_tr, exc_be;
    // Tested for NCF_KIND_CONNECTED alone; the other kinds ignore it.
    uint32_t events;
    uint32_t kind;
    bool self;
};

// Turns the caller's flags into masks. Each NCF_SEL_ flag except NCF_SEL_SELF counts only when
// fdb_attr shows the matching own role; otherwise it adds nothing, and a selection left with empty
// include masks takes no node. Example: NCF_SEL_TR_FES with NCF_KIND_CONNECTED on a facility with
// ncf_fdb_at_is_zeb gives inc_fe = ncf_rol_cur, exc_fe = ncf_rol_mrkdel and events =
// ncf_fev_zeb_fe_gain. Flags may be combined, as their masks are or-ed together.
ncf__sel_t ncf__build_sel(const ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel)
{
    ncf__sel_t s{};
    s.kind = kind;
    uint32_t a = p_fdb->fdb_attr;
    if ((sel & NCF_SEL_FE_ROUTERS) && (a & ncf_fdb_at_is_fe)) {
        s.inc_tr |= kind == NCF_KIND_CONNECTED ? ncf_rol_cur : ncf_rol_cfg;
        // Entries marked for deletion are left out of the connected list but stay in the
        // configured one, unlike the router/back-end selections below, which exclude them for
        // every kind.
        if (kind == NCF_KIND_CONNECTED)
            s.exc_tr |= ncf_rol_mrkdel;
        s.events |= ncf_fev_fe_zeb_gain;
    }
    // Takes ncf_rol_cur whatever the kind is. Combined with NCF_SEL_FE_ROUTERS it widens the
    // include mask, but its exclusion then applies to the routers found by that flag too.
    if ((sel & NCF_SEL_FE_CURRENT) && (a & ncf_fdb_at_is_fe)) {
        s.inc_tr |= ncf_rol_cur;
        s.exc_tr |= ncf_rol_mrkdel;
        s.events |= ncf_fev_fe_zeb_gain;
    }
    if ((sel & NCF_SEL_TR_FES) && (a & ncf_fdb_at_is_zeb)) {
        s.inc_fe |= kind == NCF_KIND_CONNECTED ? ncf_rol_cur : ncf_rol_cfg;
        if (kind == NCF_KIND_CONNECTED)
            s.exc_fe |= ncf_rol_mrkdel;
        s.events |= ncf_fev_zeb_fe_gain;
    }
    if ((sel & NCF_SEL_TR_BES) && (a & ncf_fdb_at_is_zeb)) {
        // Only NCF_KIND_QUORATE narrows the role bits here. A connected walk includes the
        // configured nodes and leaves it to the event bit to drop those without a link.
        s.inc_be |= kind == NCF_KIND_QUORATE ? ncf_rol_quorum : ncf_rol_cfg;
        s.exc_be |= ncf_rol_mrkdel;
        s.events |= ncf_fev_zeb_be_gain;
    }
    if ((sel & NCF_SEL_BE_ROUTERS) && (a & ncf_fdb_at_is_be)) {
        s.inc_tr |= kind == NCF_KIND_QUORATE ? ncf_rol_quorum : ncf_rol_cfg;
        s.exc_tr |= ncf_rol_mrkdel;
        s.events |= ncf_fev_be_zeb_gain;
    }
    // Adds include bits for the opposite role on each side: a router looks for a back end, a back
    // end for a router. A node holding both roles looks for both. No exclusion or event bit is
    // added.
    if (sel & NCF_SEL_MASTER) {
        if (a & ncf_fdb_at_is_zeb)
            s.inc_be |= ncf_rol_qmaster;
        if (a & ncf_fdb_at_is_be)
            s.inc_tr |= ncf_rol_qmaster;
    }
    if (sel & NCF_SEL_SELF)
        s.self = true;
    return s;
}

// Decides on one entry in the order self, include, events, exclude. The exclude masks cover the
// whole entry: when NCF_SEL_TR_FES and NCF_SEL_TR_BES are combined for a connected walk, a node
// marked for deletion as front end is dropped even if it qualified as back end.
bool ncf__takes(const ncf__sel_t &s, const ncf_fac_t *p_fac)
{
    // The own node bypasses all masks, so NCF_SEL_SELF yields it even when it has no link or role
    // that the other flags ask for. It still needs an entry in the facility, because the walk
    // visits nothing else.
    if (s.self && p_fac->fac_ndb == ncf_get_own_ndb())
        return true;
    if (!((p_fac->fac_fe & s.inc_fe) || (p_fac->fac_tr & s.inc_tr) || (p_fac->fac_be & s.inc_be)))
        return false;
    if (s.kind == NCF_KIND_CONNECTED && !(p_fac->fac_event_bits & s.events))
        return false;
    return !((p_fac->fac_fe & s.exc_fe) || (p_fac->fac_tr & s.exc_tr) || (p_fac->fac_be & s.exc_be));
}

/* Calls take(node, user) for each node of the facility that the selection
   takes, in the facility's child-list order; stops when take returns 0. */
template <typename F> void ncf__walk(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel, F take)
{
    // The masks are built once, before the walk, so a change of fdb_attr during the walk has no
    // effect on it.
    ncf__sel_t s = ncf__build_sel(p_fdb, kind, sel);
    uint32_t ctx = 0;
    // ctx is the position rdm_find keeps between calls; it has to start at 0 for a full walk.
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        if (p_fac->fac_ndb == nullptr)
            continue;
        if (ncf__takes(s, p_fac) && !take(p_fac->fac_ndb))
            return;
    }
}

/* Order of sorted address lists (NDB_COMPARE), read once at the first sort. */
int32_t ncf__ndb_compare = 0;

// Both a missing address and one of size 0 count as having no id.
bool ncf__has_id(const ncf_ndb_t *p)
{
    return p->ndb_idp != nullptr && p->ndb_idp->size != 0;
}

/* <0 when a goes before b. */
int ncf__cmp(const ncf_ndb_t *a, const ncf_ndb_t *b)
{
    // Order 2 is descending by the raw bytes of the address with id-less nodes last; the default
    // order is ascending with id-less nodes first, so one is the mirror image of the other. Two
    // nodes without ids compare equal and keep their places in the stable sort.
    bool ha = ncf__has_id(a), hb = ncf__has_id(b);
    switch (ncf__ndb_compare) {
    case 2:
        if (!ha || !hb)
            return ha == hb ? 0 : (ha ? -1 : 1);
        return -std::memcmp(a->ndb_idp, b->ndb_idp, sizeof(ncf_adr_t));
    case 3: {
        // Uses the kernel's own notion of order instead of raw bytes. Any answer other than before
        // or after counts as equal, so the sort leaves such a pair as it stands.
        int r = knl_net_compare_ids(a->ndb_idp, b->ndb_idp);
        if (r == KNL_NET_ID_BEFORE)
            return -1;
        if (r == KNL_NET_ID_AFTER)
            return 1;
        if (r != KNL_NET_ID_SAME)
            ZEB_TRACE(ncf__sbs, "knl_net_compare_ids returned %d", r);
        return 0;
    }
    default:
        if (!ha || !hb)
            return ha == hb ? 0 : (ha ? 1 : -1);
        return std::memcmp(a->ndb_idp, b->ndb_idp, sizeof(ncf_adr_t));
    }
}

/* A stable insertion sort: lists are short, and ids that cannot be
   compared (order 3) keep their places instead of upsetting a sort that
   needs a consistent order. */
void ncf__sort(ncf_ndb_t **list, uint32_t n)
{
    if (n < 2)
        return;
    // 0 stands for not read yet. The value is kept for the life of the process, so a later change
    // of NDB_COMPARE has no effect. Lists of fewer than two nodes return earlier and do not
    // trigger the read.
    if (ncf__ndb_compare == 0)
        ncf__ndb_compare = env_atoi_getenv("NDB_COMPARE", 1, 1, 3);
    for (uint32_t i = 1; i < n; i++) {
        ncf_ndb_t *x = list[i];
        uint32_t j = i;
        // The strict comparison is what makes the sort stable: x stops behind an equal element.
        // With keys 3, 1, 2 the first round moves 3 up and gives 1, 3, 2; the second moves 3 up
        // again and gives 1, 2, 3.
        while (j > 0 && ncf__cmp(x, list[j - 1]) < 0) {
            list[j] = list[j - 1];
            j--;
        }
        list[j] = x;
    }
}

// The list must end in a null pointer; there is no other bound.
uint32_t ncf__count(const ncf_ndb_t *const *list)
{
    uint32_t n = 0;
    while (list[n] != nullptr)
        n++;
    return n;
}

} // namespace

#ifdef ZEB_FAULT_INJECTION
// Makes the next sort of two or more nodes read NDB_COMPARE again, so one test process can try
// several orders.
void ncf_qry_test_reset_compare(void)
{
    ncf__ndb_compare = 0;
}
#endif

/* ---- address lists --------------------------------------------------------- */

zeb_status_t ncf_get_address_list(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel, ncf_ndb_t **list, uint32_t size)
{
    /* Not even room for the terminator. */
    if (p_fdb == nullptr || list == nullptr || size == 0)
        return NCF_STS_W_LISTOOSML;
    uint32_t n = 0;
    bool too_small = false;
    ncf__walk(p_fdb, kind, sel, [&](ncf_ndb_t *p_ndb) {
        // One slot is kept for the terminator: size 4 holds three nodes. Exactly three matches
        // return NCF_STS_S_NORMAL; a fourth sets too_small and ends the walk.
        if (n >= size - 1) {
            too_small = true;
            return false;
        }
        ZEB_TRACE(ncf__sbs, "Adding node %u:'%s'", (unsigned)n, p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "<null>");
        list[n++] = p_ndb;
        return true;
    });
    // Written on the overflow path too, whatever the trace text below says. The caller then holds
    // the first size - 1 matches with a valid end, which ncf_get_address_list_sorted needs in
    // order to count them.
    list[n] = nullptr;
    if (too_small) {
        ZEB_TRACE(ncf__sbs, "List too small");
        ZEB_TRACE(ncf__sbs, "returning without termination");
        return NCF_STS_W_LISTOOSML;
    }
    return n != 0 ? (zeb_status_t)NCF_STS_S_NORMAL : (zeb_status_t)NCF_STS_W_EMPTYLIST;
}

// Runs the same walk as the list functions, so the count equals the number of nodes they would
// deliver at that moment. The terminator is not included: a list for ncf_get_address_list needs
// count + 1 slots.
zeb_status_t ncf_get_address_list_size(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel, uint32_t *count)
{
    uint32_t n = 0;
    if (p_fdb != nullptr)
        ncf__walk(p_fdb, kind, sel, [&](ncf_ndb_t *) {
            n++;
            return true;
        });
    if (count != nullptr)
        *count = n;
    return n != 0 ? (zeb_status_t)NCF_STS_S_NORMAL : (zeb_status_t)NCF_STS_W_EMPTYLIST;
}

// Allocates the list itself, so it has no too-small case. Once list is given, *list is allocated
// even for an empty result or a null facility, and the caller has to release it with
// ncf_free_address_list under the same sbs.
zeb_status_t ncf_get_address_list_ex(uint32_t sbs, ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel, uint32_t hint,
                                     ncf_ndb_t ***list, uint32_t *count)
{
    if (list == nullptr)
        return NCF_STS_W_BADPARAM;
    *list = nullptr;
    if (count != nullptr)
        *count = 0;
    if (hint == 0)
        hint = 256;
    uint32_t cap = hint, n = 0;
    // The two extra slots beyond cap hold the two null pointers written at the end, so a list
    // filled exactly to cap still has room for them.
    ncf_ndb_t **a = static_cast<ncf_ndb_t **>(RDM_MALLOC(sbs, (size_t)(cap + 2) * sizeof(ncf_ndb_t *)));
    if (p_fdb != nullptr)
        ncf__walk(p_fdb, kind, sel, [&](ncf_ndb_t *p_ndb) {
            // With a hint of 2 and five nodes the third node grows the list to 4 and the fifth to
            // 6. The block is replaced by a new one each time, so the address of the list is final
            // only after the walk.
            if (n == cap) {
                /* Grown in steps of the hint so that a broadcast to a large
                   facility allocates once. */
                uint32_t ncap = cap + hint;
                ncf_ndb_t **b = static_cast<ncf_ndb_t **>(RDM_MALLOC(sbs, (size_t)(ncap + 2) * sizeof(ncf_ndb_t *)));
                std::memcpy(b, a, (size_t)n * sizeof(ncf_ndb_t *));
                RDM_FREE(sbs, a);
                a = b;
                cap = ncap;
            }
            a[n++] = p_ndb;
            return true;
        });
    // Written after the walk because n and a may both have changed in it.
    a[n] = nullptr;
    a[n + 1] = nullptr;
    *list = a;
    if (count != nullptr)
        *count = n;
    return n != 0 ? (zeb_status_t)NCF_STS_S_NORMAL : (zeb_status_t)NCF_STS_W_EMPTYLIST;
}

// Frees the array alone; the node blocks it points to belong to the configuration database. A null
// list is accepted.
void ncf_free_address_list(uint32_t sbs, ncf_ndb_t **list)
{
    if (list != nullptr)
        RDM_FREE(sbs, list);
}

zeb_status_t ncf_get_address_list_sorted(ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel, ncf_ndb_t **list,
                                         uint32_t size)
{
    zeb_status_t sts = ncf_get_address_list(p_fdb, kind, sel, list, size);
    if (list != nullptr && size != 0) {
        // A list cut short for lack of room is sorted as well. It then holds the first matches in
        // child-list order, sorted among themselves, and not the lowest nodes of the whole
        // facility.
        uint32_t n = ncf__count(list);
        ZEB_TRACE(ncf__sbs, "Found %u nodes", (unsigned)n);
        ncf__sort(list, n);
    }
    return sts;
}

zeb_status_t ncf_get_address_list_ex_sorted(uint32_t sbs, ncf_fdb_t *p_fdb, uint32_t kind, uint32_t sel,
                                            uint32_t hint, ncf_ndb_t ***list, uint32_t *count)
{
    // Counted into a local variable because the sort needs n even when the caller passes no count.
    uint32_t n = 0;
    zeb_status_t sts = ncf_get_address_list_ex(sbs, p_fdb, kind, sel, hint, list, &n);
    if (count != nullptr)
        *count = n;
    // Any other status means an empty list or no list at all, so *list is not touched there.
    if (sts == NCF_STS_S_NORMAL)
        ncf__sort(*list, n);
    return sts;
}

/* ---- facilities ------------------------------------------------------------------ */

zeb_status_t ncf_get_fac_id(const char *fac_name, ncf_fdb_t **p_fdb)
{
    // p doubles as the result: the loop leaves it null when it runs out of blocks and set when it
    // breaks. The other look-ups here use the same pattern.
    ncf_fdb_t *p = nullptr;
    uint32_t ctx = 0;
    // Facilities that are not started are skipped, so a stopped block of the same name cannot hide
    // a started one. The name comparison ignores case, while ncf_find_ndb_by_name is
    // case-sensitive.
    if (fac_name != nullptr && ncf_g_roots.fdb_root != nullptr)
        while ((p = static_cast<ncf_fdb_t *>(rdm_find(ncf_g_roots.fdb_root, ncf_dt_fdb, &ctx))) != nullptr)
            if ((p->fdb_status & ncf_fdb_st_started) && strncasecmp(p->fdb_f_name, fac_name, NCF_FAC_NAME_SIZE) == 0)
                break;
    if (p_fdb != nullptr)
        *p_fdb = p;
    return p != nullptr ? (zeb_status_t)NCF_STS_S_NORMAL : (zeb_status_t)ZEB_STS_NOSUCHFAC;
}

// Walks the started facilities: the caller sets *ctx to 0 before the first call and passes it back
// unchanged. ZEB_STS_NOSUCHFAC marks the end of the walk, with *p_fdb set to null.
zeb_status_t ncf_get_next_started_fdb(ncf_fdb_t **p_fdb, uint32_t *ctx)
{
    ncf_fdb_t *p = nullptr;
    if (ncf_g_roots.fdb_root != nullptr && ctx != nullptr)
        while ((p = static_cast<ncf_fdb_t *>(rdm_find(ncf_g_roots.fdb_root, ncf_dt_fdb, ctx))) != nullptr)
            if (p->fdb_status & ncf_fdb_st_started)
                break;
    if (p_fdb != nullptr)
        *p_fdb = p;
    return p != nullptr ? (zeb_status_t)NCF_STS_S_NORMAL : (zeb_status_t)ZEB_STS_NOSUCHFAC;
}

zeb_status_t ncf_get_fac_name(char *buf, uint32_t *len, const ncf_fdb_t *p_fdb)
{
    // Capped one below NCF_FAC_NAME_SIZE so that a name filling the whole field still gets its
    // terminator. buf must hold NCF_FAC_NAME_SIZE bytes; the returned length leaves the terminator
    // out.
    size_t n = strnlen(p_fdb->fdb_f_name, NCF_FAC_NAME_SIZE - 1);
    std::memcpy(buf, p_fdb->fdb_f_name, n);
    buf[n] = '\0';
    if (len != nullptr)
        *len = (uint32_t)n;
    return NCF_STS_S_NORMAL;
}

// Maps the facility id in a message to the local block. The same facility can have a different id
// on each node, so the id has a meaning only together with its sender: an id of 7 from a peer
// selects the entry under that peer whose fac_rfn is 7, and the facility that entry belongs to.
// The own node's ids are looked up directly.
zeb_status_t ncf_get_fdb_for_query(uint32_t fac_id, ncf_ndb_t *p_ndb, ncf_fdb_t **p_fdb)
{
    ncf_fdb_t *p = nullptr;
    if (p_ndb != nullptr && p_ndb == ncf_get_own_ndb()) {
        p = ncf_get_fdb_by_id(fac_id);
    } else if (p_ndb != nullptr && fac_id != 0) {
        /* The sender names its own facility id, which the negotiation
           recorded in fac_rfn. */
        uint32_t ctx = 0;
        while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_ndb, ncf_dt_fac, &ctx))) {
            if (p_fac->fac_rfn == fac_id) {
                p = p_fac->fac_ifn;
                break;
            }
        }
    }
    // Applied to both ways of finding the block, so a facility that is known but not started looks
    // like an unknown one to the caller.
    if (p != nullptr && !(p->fdb_status & ncf_fdb_st_started))
        p = nullptr;
    if (p_fdb != nullptr)
        *p_fdb = p;
    return p != nullptr ? (zeb_status_t)NCF_STS_S_NORMAL : (zeb_status_t)ZEB_STS_NOSUCHFAC;
}

// The same look-up as ncf_get_fdb_for_query, but a failure is reported with fatal severity.
zeb_status_t ncf_find_fdb_by_facid(uint32_t fac_id, ncf_ndb_t *p_ndb, ncf_fdb_t **p_fdb)
{
    zeb_status_t sts = ncf_get_fdb_for_query(fac_id, p_ndb, p_fdb);
    return zeb_sts_ok(sts) ? sts : ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC);
}

// Does not look at fdb_status, so the block returned need not be started.
ncf_fdb_t *ncf_find_fdb_by_id(uint32_t fdb_id)
{
    return ncf_get_fdb_by_id(fdb_id);
}

int ncf_fdb_is_indexed(const ncf_fdb_t *p_fdb)
{
    // Comes first because the look-up below reads fdb_id out of the block.
    if (!ncf_db_fdb_is_live(p_fdb))
        return 0;
    uint32_t cursor = 0;
    // The index may hold several blocks under one id, so finding the id is not enough: the entries
    // are gone through until one is this very block.
    while (void *q = rdm_index_find(ncf_g_roots.fdb_root->hdr_fdb_index, &p_fdb->fdb_id, &cursor))
        if (q == p_fdb)
            return 1;
    return 0;
}

/* ---- nodes ---------------------------------------------------------------------- */

zeb_status_t ncf_get_node_info(ncf_fdb_t *p_fdb, ncf_adr_t *id, char *name, uint32_t *attr, uint32_t *credit)
{
    // Reports on the own node; p_fdb matters for attr alone. Each output may be null. Before the
    // own node block exists, the address comes from the kernel, the name is empty and the credit
    // is 0.
    const ncf_ndb_t *self = ncf_get_own_ndb();
    if (id != nullptr) {
        if (self != nullptr)
            std::memcpy(id, self->ndb_idp, sizeof *id);
        else
            knl_net_get_my_full_id(id);
    }
    if (name != nullptr) {
        /* Callers pass a node-name buffer of ERR_NODE_NAME_SIZE + 1 bytes. */
        std::snprintf(name, ERR_NODE_NAME_SIZE + 1, "%s",
                      self != nullptr && self->ndb_name != nullptr ? self->ndb_name : "");
    }
    if (attr != nullptr)
        *attr = p_fdb != nullptr ? p_fdb->fdb_attr : 0;
    if (credit != nullptr)
        *credit = self != nullptr ? self->ndb_credit : 0;
    return NCF_STS_S_NORMAL;
}

// Blocks without an address are passed over. Equality is decided by knl_net_compare_ids and not by
// comparing bytes, as in ncf_is_own_node_id.
zeb_status_t ncf_find_ndb_by_id(const ncf_adr_t *id, ncf_ndb_t **p_ndb)
{
    ncf_ndb_t *p = nullptr;
    uint32_t ctx = 0;
    if (id != nullptr && ncf_g_roots.ndb_root != nullptr)
        while ((p = static_cast<ncf_ndb_t *>(rdm_find(ncf_g_roots.ndb_root, ncf_dt_ndb, &ctx))) != nullptr)
            if (p->ndb_idp != nullptr && knl_net_compare_ids(p->ndb_idp, id) == KNL_NET_ID_SAME)
                break;
    if (p_ndb != nullptr)
        *p_ndb = p;
    return p != nullptr ? (zeb_status_t)NCF_STS_S_NORMAL : (zeb_status_t)NCF_STS_E_NOSUCHNOD;
}

zeb_status_t ncf_find_ndb_by_name(const char *node_name, ncf_ndb_t **p_ndb)
{
    ncf_ndb_t *p = nullptr;
    uint32_t ctx = 0;
    if (node_name != nullptr && ncf_g_roots.ndb_root != nullptr)
        while ((p = static_cast<ncf_ndb_t *>(rdm_find(ncf_g_roots.ndb_root, ncf_dt_ndb, &ctx))) != nullptr)
            if (p->ndb_name != nullptr && std::strcmp(p->ndb_name, node_name) == 0)
                break;
    if (p_ndb != nullptr)
        *p_ndb = p;
    return p != nullptr ? (zeb_status_t)NCF_STS_S_NORMAL : (zeb_status_t)NCF_STS_E_NOSUCHNOD;
}

zeb_status_t ncf_find_ndb(const char *node_name, const ncf_adr_t *id, ncf_ndb_t **p_ndb)
{
    // A template name is looked up by name and its id is ignored; for every other node the id
    // decides and the name is ignored.
    if (ncf_is_template_name(node_name))
        return ncf_find_ndb_by_name(node_name, p_ndb);
    return ncf_find_ndb_by_id(id, p_ndb);
}

// The first block with the sequence number settles the answer; when it is no longer valid the
// search does not go on to others.
ncf_ndb_t *ncf_find_ndb_by_sequence(uint32_t sequence)
{
    if (ncf_g_roots.ndb_root == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (ncf_ndb_t *p = static_cast<ncf_ndb_t *>(rdm_find(ncf_g_roots.ndb_root, ncf_dt_ndb, &ctx)))
        if (p->ndb_sequence == sequence)
            /* A block counting down to its deletion is gone for its handle's holders. */
            return ncf_is_valid_ndb(p) ? p : nullptr;
    return nullptr;
}

int ncf_valid_ndb(const void *p)
{
    const ncf_ndb_t *n = static_cast<const ncf_ndb_t *>(p);
    // The order matters: p may be any pointer a caller kept, and ncf_is_valid_ndb runs only on one
    // that ncf_db_ndb_is_listed has accepted.
    return ncf_db_ndb_is_listed(n) && ncf_is_valid_ndb(n) ? 1 : 0;
}

// An entry joins one node and one facility, fac_ndb pointing to the first and fac_ifn to the
// second, and can be reached from either. This search goes through the node's entries, whereas
// ncf__walk goes through the facility's.
ncf_fac_t *ncf_get_fac(const ncf_ndb_t *p_ndb, const ncf_fdb_t *p_fdb)
{
    if (p_ndb == nullptr || p_fdb == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(const_cast<ncf_ndb_t *>(p_ndb), ncf_dt_fac, &ctx)))
        if (p_fac->fac_ifn == p_fdb)
            return p_fac;
    return nullptr;
}

// Both pointers and the node's ndb_idp must be set; nothing is tested here.
zeb_status_t ncf_get_node_id(const ncf_ndb_t *p_ndb, ncf_adr_t *id)
{
    std::memcpy(id, p_ndb->ndb_idp, sizeof *id);
    return NCF_STS_S_NORMAL;
}

// The reverse of ncf_get_fdb_for_query: gives the id under which p_ndb itself knows the facility,
// to be put into messages sent to it. For the own node that is fdb_id, for a peer the fac_rfn
// recorded for it. *p_id is 0 on each failure.
zeb_status_t ncf_check_facility_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, uint32_t *p_id)
{
    KNL_ASSERT(p_id != ((void *)0));
    *p_id = 0;
    if (p_fdb == nullptr || !(p_fdb->fdb_status & ncf_fdb_st_started))
        return ZEB_STS_NOSUCHFAC;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    if (p_fac == nullptr)
        return NCF_STS_E_NOSUCHNOD;
    *p_id = p_ndb == ncf_get_own_ndb() ? p_fdb->fdb_id : p_fac->fac_rfn;
    return NCF_STS_S_NORMAL;
}

// Like ncf_check_facility_link, but the node is expected to be in the facility, hence the
// assertion, and the status tells whether the router has quorum. *p_id is filled in before that
// test, so it is valid with ZEB_STS_TRNOQUO as well.
zeb_status_t ncf_check_router_link(ncf_fdb_t *p_fdb, ncf_ndb_t *p_ndb, uint32_t *p_id)
{
    KNL_ASSERT(p_id != ((void *)0));
    *p_id = 0;
    if (p_fdb == nullptr || !(p_fdb->fdb_status & ncf_fdb_st_started))
        return ZEB_STS_NOSUCHFAC;
    ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
    KNL_ASSERT(p_fac != ((void *)0));
    if (p_fac == nullptr)
        return NCF_STS_E_NOSUCHNOD;
    *p_id = p_ndb == ncf_get_own_ndb() ? p_fdb->fdb_id : p_fac->fac_rfn;
    return (p_fac->fac_tr & ncf_rol_quorum) ? (zeb_status_t)ZEB_STS_TRINQUO : (zeb_status_t)ZEB_STS_FATAL(ZEB_STS_TRNOQUO);
}

namespace {
/* The one walk position of ncf_get_next_ndb in the whole process. */
uint32_t ncf__next_ndb_ctx;
} // namespace

// A null iter->p_ndb starts a walk, and the end of the walk sets it back to null, so the same
// iterator can be used again. As the position is shared by the process and not kept in iter, one
// walk has to be finished or given up before another starts; walks must not be nested.
ncf_ndb_t *ncf_get_next_ndb(ncf_fdb_t *p_fdb, ncf_ndb_iter_t *iter, uint32_t *roles)
{
    if (iter->p_ndb == nullptr)
        ncf__next_ndb_ctx = 0;
    ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ncf__next_ndb_ctx));
    if (p_fac == nullptr) {
        iter->p_ndb = nullptr;
        if (roles != nullptr)
            *roles = 0;
        return nullptr;
    }
    KNL_ASSERT((p_fac->fac_ndb != ((void *)0)));
    iter->p_ndb = p_fac->fac_ndb;
    // Built from the configured role bits, not from the current ones, so a node without a link
    // still reports its roles. An entry configured as front end and router gives NCF_ROLE_FE |
    // NCF_ROLE_TR.
    if (roles != nullptr)
        *roles = ((p_fac->fac_fe & ncf_rol_cfg) ? NCF_ROLE_FE : 0) | ((p_fac->fac_tr & ncf_rol_cfg) ? NCF_ROLE_TR : 0) |
                 ((p_fac->fac_be & ncf_rol_cfg) ? NCF_ROLE_BE : 0);
    return iter->p_ndb;
}

// Returns the blocks as they come, without the ncf_is_valid_ndb test that ncf_find_ndb_by_sequence
// makes. *ctx has to be 0 at the first call.
ncf_ndb_t *ncf_scan_ndbs(uint32_t *ctx)
{
    if (ncf_g_roots.ndb_root == nullptr || ctx == nullptr)
        return nullptr;
    return static_cast<ncf_ndb_t *>(rdm_find(ncf_g_roots.ndb_root, ncf_dt_ndb, ctx));
}

int ncf_is_cluster_member(const ncf_ndb_t *p_ndb)
{
    if (p_ndb != nullptr && p_ndb == ncf_get_own_ndb())
        return 1;
    /* No cluster software on this platform: only the own node is a member. */
    if (!knl_is_windows_nt())
        return 0;
    return 0;
}

int ncf_is_own_node_id(const ncf_adr_t *id)
{
    if (id == nullptr)
        return 0;
    // Falls back to the kernel's address while there is no own node block yet, so the question can
    // be asked during start-up.
    const ncf_ndb_t *self = ncf_get_own_ndb();
    if (self != nullptr)
        return knl_net_compare_ids(self->ndb_idp, id) == KNL_NET_ID_SAME ? 1 : 0;
    ncf_adr_t mine;
    knl_net_get_my_full_id(&mine);
    return knl_net_compare_ids(&mine, id) == KNL_NET_ID_SAME ? 1 : 0;
}

int ncf_get_arch_conversion(const ncf_ndb_t *p_ndb, uint32_t direction, ddc_marshal_operation_t *op)
{
    // Cleared first so that the early return for an unknown architecture leaves a defined,
    // all-zero operation.
    std::memset(op, 0, sizeof *op);
    const ncf_ndb_t *self = ncf_get_own_ndb();
    uint32_t own;
    if (self != nullptr) {
        own = self->ndb_arch;
    } else {
        uint32_t order = 0;
        knl_gethostplatform(&order, &own);
    }
    // Direction 1 converts from the peer's architecture to the own one; any other value converts
    // the opposite way. The test for an unknown peer below therefore covers the outgoing direction
    // alone.
    if (direction == 1)
        return ddc_get_marshal_op(p_ndb->ndb_arch, 1, own, op);
    /* A peer whose architecture is not yet known needs no conversion. */
    if (p_ndb->ndb_arch == ncf_arch_unknown)
        return 0;
    return ddc_get_marshal_op(own, 0, p_ndb->ndb_arch, op);
}

// Finds the lowest and highest protocol version among peers whose event bit for the role pairing
// is set. The roles are numbered 0 for front end, 1 for router and 2 for back end. Only front
// end/router and router/back end pairings exist; any other pair leaves bit at 0 and yields 0 and
// 0.
void ncf_get_versions_by_role(ncf_fdb_t *p_fdb, uint32_t own_role, uint32_t peer_role, uint32_t *lowest,
                              uint32_t *highest)
{
    uint32_t bit = 0;
    if (own_role == 0 && peer_role == 1)
        bit = ncf_fev_fe_zeb_gain;
    else if (own_role == 1 && peer_role == 0)
        bit = ncf_fev_zeb_fe_gain;
    else if (own_role == 1 && peer_role == 2)
        bit = ncf_fev_zeb_be_gain;
    else if (own_role == 2 && peer_role == 1)
        bit = ncf_fev_be_zeb_gain;
    uint32_t lo = 0, hi = 0;
    uint32_t ctx = 0;
    while (ncf_fac_t *p_fac = static_cast<ncf_fac_t *>(rdm_find(p_fdb, ncf_dt_fac, &ctx))) {
        if (own_role > 2)
            ZEB_TRACE(ncf__sbs, "ncf_check_version_by_role - bad case: %d", (int)own_role);
        if (bit == 0 || !(p_fac->fac_event_bits & bit) || p_fac->fac_ndb == nullptr)
            continue;
        uint32_t v = p_fac->fac_ndb->ndb_vers;
        // A version of 0 is not known yet and must not count, since lo == 0 also means that no
        // peer has been found. Versions 0, 30, 20 and 50 give a lowest of 20 and a highest of 50.
        if (v == 0)
            continue;
        if (lo == 0 || v < lo)
            lo = v;
        if (v > hi)
            hi = v;
    }
    if (lowest != nullptr)
        *lowest = lo;
    if (highest != nullptr)
        *highest = hi;
}

int ncf_check_version_by_role(ncf_fdb_t *p_fdb, uint32_t own_role, uint32_t peer_role, uint32_t lowest,
                              uint32_t highest)
{
    uint32_t lo = 0, hi = 0;
    ncf_get_versions_by_role(p_fdb, own_role, peer_role, &lo, &hi);
    /* No peer of the pairing: nothing is out of bounds. */
    if (lo == 0)
        return 1;
    // Comparing the two extremes covers all peers between them. Both bounds are inclusive and 0
    // means no bound: peers from 20 to 50 pass 20..50 and 0..60 but fail 30..0, because the lowest
    // peer is below 30.
    if (lowest != 0 && lo < lowest)
        return 0;
    return highest == 0 || hi <= highest ? 1 : 0;
}

// Uses the same bounds as ncf_check_version_by_role, but a version of 0 is not skipped: such a
// node fails any lower bound and passes when only an upper one is given.
int ncf_check_node_version(const ncf_ndb_t *p_ndb, uint32_t lowest, uint32_t highest)
{
    uint32_t v = p_ndb->ndb_vers;
    return (lowest == 0 || v >= lowest) && (highest == 0 || v <= highest) ? 1 : 0;
}

/* ---- a back end's router links --------------------------------------------------- */

uint32_t ncf__GetCountAndMaxInactS(ncf_fdb_t *p_fdb, uint32_t sel, uint32_t *secs)
{
    uint32_t n = 0, count = 0, max = 0;
    (void)ncf_get_address_list_size(p_fdb, NCF_KIND_CONNECTED, sel, &n);
    // Sized from the count just taken, plus one for the terminator, so the second walk fits as
    // long as the links do not change in between.
    ncf_ndb_t **list = static_cast<ncf_ndb_t **>(RDM_MALLOC(ncf__sbs, (size_t)(n + 1) * sizeof(ncf_ndb_t *)));
    zeb_status_t sts = ncf_get_address_list(p_fdb, NCF_KIND_CONNECTED, sel, list, n + 1);
    if (!zeb_sts_ok(sts) && sts != NCF_STS_W_EMPTYLIST)
        ZEB_TRACE(ncf__sbs, "NCF$GAL failed");
    for (uint32_t i = 0; list[i] != nullptr; i++) {
        // The own node can be its own router or back end. That link says nothing about contact
        // with other nodes, so neither the count nor the maximum includes it.
        if (list[i] == ncf_get_own_ndb()) {
            ZEB_TRACE(ncf__sbs, "Dropping local link");
            continue;
        }
        count++;
        if (list[i]->ndb_lw_inact > max)
            max = list[i]->ndb_lw_inact;
    }
    RDM_FREE(ncf__sbs, list);
    if (secs != nullptr)
        *secs = max;
    return count;
}

// Counts the links that tie this node, as a back end, to other nodes; a facility without the
// back-end role gives 0. If the node is a router too, its links to back ends are added: two router
// links with maximum 4 and one back-end link with maximum 9 give 3 and 9. A peer holding both
// roles can be counted once in each group.
uint32_t ncf__get_remote_tr_link_count(ncf_fdb_t *p_fdb, uint32_t *secs)
{
    uint32_t count = 0, max = 0;
    if (p_fdb->fdb_attr & ncf_fdb_at_is_be) {
        uint32_t s = 0;
        uint32_t c = ncf__GetCountAndMaxInactS(p_fdb, NCF_SEL_BE_ROUTERS, &s);
        ZEB_TRACE(ncf__sbs, "%u TR links, max inact. %u", (unsigned)c, (unsigned)s);
        count += c;
        max = s;
        if (p_fdb->fdb_attr & ncf_fdb_at_is_zeb) {
            c = ncf__GetCountAndMaxInactS(p_fdb, NCF_SEL_TR_BES, &s);
            ZEB_TRACE(ncf__sbs, "%u BE links, max inact. %u", (unsigned)c, (unsigned)s);
            count += c;
            if (s > max)
                max = s;
        }
    }
    if (secs != nullptr)
        *secs = max;
    return count;
}

// Sums up the remote links of all started facilities, so a single link in any of them is enough
// for the answer 0. With no started facility, or none with the back-end role here, the total stays
// 0 and the answer is 1, with *secs 0.
int ncf_is_be_isolated(uint32_t *secs)
{
    uint32_t total = 0, max = 0, ctx = 0;
    ncf_fdb_t *p_fdb = nullptr;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&p_fdb, &ctx))) {
        uint32_t s = 0;
        total += ncf__get_remote_tr_link_count(p_fdb, &s);
        if (s > max)
            max = s;
    }
    ZEB_TRACE(ncf__sbs, "Total of %u BE-TR-BE facility links, max. inact. %u s", (unsigned)total, (unsigned)max);
    if (secs != nullptr)
        *secs = max;
    return total == 0 ? 1 : 0;
}
