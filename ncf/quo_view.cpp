/* Quorum: the view exchange.  A node sends its view of its partners to its
   quorum master (QM); the QM keeps the views, decides whether it is an
   official or a rogue master, picks the best view and publishes it; the
   partners take the published view as their master's view.  Messages are
   queries of dispatch code 11 that want no answer. */
#include "ncf/quo_int.h"

#include "knl/knl.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t quo__sbs = env_sbs_quo;

// Indexed directly by the dispatch code, so the order must match the qcd_ values. The assertion
// below ties the table's length to the last code, so a code added at the end without a name here
// stops the build.
const char *const quo__code_names[] = {"qcd_tr_view_of_bes_to_be0trqm", "qcd_be_view_of_trs_to_tr0beqm",
                                       "qcd_publish_view_of_trs_to_be", "qcd_publish_view_of_bes_to_tr"};
static_assert(sizeof quo__code_names / sizeof quo__code_names[0] == qcd_publish_view_of_bes_to_tr + 1);

const char *quo__code_name(uint32_t code)
{
    // The code may come straight from a received header. It is unsigned, so the one upper bound
    // covers every value outside the table.
    return code <= qcd_publish_view_of_bes_to_tr ? quo__code_names[code] : "qcd?";
}

const char *quo__ndb_name(const ncf_ndb_t *p)
{
    return p != nullptr && p->ndb_name != nullptr ? p->ndb_name : "<null>";
}

// Two states count as live: quorate and uncertain. A partner that moves between these two
// therefore causes no "quorum change" message in qm_handles_new_partner_view.
bool quo__live(uint32_t s)
{
    return s == quo_rqs_quorate || s == quo_rqs_uncertain;
}

/* The message buffer: one full-size message per send, taken from the
   memory manager (a send may run inside another's evaluation). */
struct quo__msg_buf_t {
    quo_qry_t *q;
    // Zero-filled, so header fields and entries that a sender does not set go out as zero.
    quo__msg_buf_t() : q(static_cast<quo_qry_t *>(RDM_CALLOC(quo__sbs, sizeof(quo_qry_t)))) {}
    // Runs on every way out of the sending functions, including the early return when no QM is
    // found.
    ~quo__msg_buf_t() { RDM_FREE(quo__sbs, q); }
    // Copying is forbidden because two owners would free the same message twice.
    quo__msg_buf_t(const quo__msg_buf_t &) = delete;
    quo__msg_buf_t &operator=(const quo__msg_buf_t &) = delete;
};

void trace_query(const quo_qry_hdr_t *h, const quo_node_info_t *e, uint32_t n)
{
    // The state is masked here because an outgoing header carries the full quorum_state word,
    // while an incoming one has already been cut to 16 bits.
    ZEB_TRACE(quo__sbs, "%s, colleagues:[%d(%d/%d)], partners:[%d(%d/%d)] (q,r/c), snd: %s",
              quo__code_name(h->qry_code), (int)h->colleagues.nr_quorate, (int)h->colleagues.nr_reachable,
              (int)h->colleagues.nr_configured, (int)h->partners.nr_quorate, (int)h->partners.nr_reachable,
              (int)h->partners.nr_configured, quo_rqs_name(h->sender_quorum_state & 0xFFFFu));
    for (uint32_t i = 0; i < n; i++)
        ZEB_TRACE(quo__sbs, "  - partner node %s, sts %s, attr 0x%x, fes: %d/%d (cnctd/cfg)",
                  node_name_of_id(&e[i].node_id), quo_nss_name(e[i].node_status), (unsigned)e[i].node_attr,
                  (int)e[i].nr_fes_connected, (int)e[i].nr_fes_configured);
}

/* Copies n entries as child records of rec, in order. */
void quo__store_entries(void *rec, const quo_node_info_t *e, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        quo_node_info_t *c = static_cast<quo_node_info_t *>(RDM_CREATE(quo__sbs, rec, quo_dt_node_info));
        *c = e[i];
    }
}

/* Caps a view at what one message carries, with the operator told once
   per send. */
uint32_t quo__cap_entries(quo_qri_t *qri, uint32_t n)
{
    // Exactly QUO_MAX_ENTRIES still fits; the log entry and the cut start at one more.
    if (n <= QUO_MAX_ENTRIES)
        return n;
    ZEB_TRACE(quo__sbs, "QUO qry full (%u) - skipping additional items", (unsigned)QUO_MAX_ENTRIES);
    ERR_LOG(ZEB_STS_TOOMANYTRBE, qri->p_fdb_owner != nullptr ? qri->p_fdb_owner->fdb_f_name : "<null>");
    return QUO_MAX_ENTRIES;
}

// Compares configured first, then reachable, then quorate; a later count matters only when the
// earlier ones tie. A view with 5 configured and 1 reachable thus beats one with 4 configured and
// 4 reachable. Equal counts give 0, so the first of two equal views stays the best.
int quo__counts_greater(const quo_role_counts_t &a, const quo_role_counts_t &b)
{
    if (a.nr_configured != b.nr_configured)
        return a.nr_configured > b.nr_configured;
    if (a.nr_reachable != b.nr_reachable)
        return a.nr_reachable > b.nr_reachable;
    return a.nr_quorate > b.nr_quorate;
}

bool quo__counts_equal(const quo_role_counts_t &a, const quo_role_counts_t &b)
{
    return a.nr_configured == b.nr_configured && a.nr_reachable == b.nr_reachable && a.nr_quorate == b.nr_quorate;
}

// Starts a new round of collecting views: partners that name this node as QM are put on hold, all
// others are released. A released partner is one that get_partner_participant_subset will inform,
// so that it answers with a fresh view.
void set_partner_views_2_can_publish(quo_qri_t *qri)
{
    uint32_t ctx = 0;
    while (quo_pvw_t *pvw = static_cast<quo_pvw_t *>(rdm_find(qri, quo_dt_pvw, &ctx))) {
        pvw->hold_publish = partner_says_i_am_his_qm(pvw) ? ZEB_TRUE : ZEB_FALSE;
        if (pvw->hold_publish)
            ZEB_TRACE(quo__sbs, "SPVW2CANPUB: not allowing publish to %s (it thinks I am QM)",
                      quo__ndb_name(pvw->p_ndb_partner));
        else
            ZEB_TRACE(quo__sbs, "SPVW2CANPUB: allowing publish (again) to %s", quo__ndb_name(pvw->p_ndb_partner));
    }
}

// Ends the round of a rogue master. The stored views stay as they are; only the flag is cleared,
// so the next partner view that arrives while this node is not official opens a new round.
void rogue_QM_afterburn(quo_qri_t *qri)
{
    uint32_t ctx = 0;
    while (quo_pvw_t *pvw = static_cast<quo_pvw_t *>(rdm_find(qri, quo_dt_pvw, &ctx)))
        if (partner_says_i_am_his_qm(pvw))
            ZEB_TRACE(quo__sbs, "Rogue_QM_Afterburn: Keeping view from %s - he thinks I am his QM",
                      quo__ndb_name(pvw->p_ndb_partner));
    qri->building_rogue_view = ZEB_FALSE;
}

/* The one place where view messages leave the node.  The header's
   partners.nr_configured is the number of entries carried. */
void send_qrm_query(quo_qri_t *qri, quo_qry_t *msg)
{
    // Stamped at the moment of sending, so a message that goes out twice carries the current state
    // each time.
    msg->hdr.sender_quorum_state = qri->quorum_state;
    ZEB_TRACE(quo__sbs, "%s send qrm_query %s =======>", fac_role_label(qri), quo__code_name(msg->hdr.qry_code));
    ncf_fdb_t *f = qri->p_fdb_owner;
    // The second slot stays null and ends the list. With no valid QM the first slot is null too,
    // and the send further down is skipped.
    ncf_ndb_t *one[2] = {nullptr, nullptr};
    ncf_ndb_t **list = nullptr;
    bool free_list = false;
    switch (msg->hdr.qry_code) {
    case qcd_tr_view_of_bes_to_be0trqm:
    case qcd_be_view_of_trs_to_tr0beqm:
        // The counters rise before the addressees are known, so they count send attempts,
        // including those that reach nobody.
        if (msg->hdr.qry_code == qcd_tr_view_of_bes_to_be0trqm)
            f->fdb_cn_quo_tr_dmrs++;
        else
            f->fdb_cn_quo_be_dmrs++;
        /* A QM whose node block has gone gets nothing. */
        if (qri->p_ndb_my_partner_qm != nullptr && ncf_valid_ndb(qri->p_ndb_my_partner_qm))
            one[0] = qri->p_ndb_my_partner_qm;
        list = one;
        break;
    default:
        if (msg->hdr.qry_code == qcd_publish_view_of_trs_to_be)
            f->fdb_cn_quo_be_mdps++;
        else
            f->fdb_cn_quo_tr_mdps++;
        // Publication lists are allocated by the list builders and must be released at the end;
        // the one-entry list above lives on the stack and must not be.
        free_list = true;
        // A master that is not rogue publishes to all connected partners and closes any open
        // round. A rogue one publishes to the subset only, and closes the round once all its
        // connected partners are on hold.
        if (qri->extended_qm_status != quo_eqs_rogue_qm) {
            qri->building_rogue_view = ZEB_FALSE;
            get_partner_participant_list(&list, qri, NCF_KIND_CONNECTED);
        } else if (get_partner_participant_subset(&list, qri)) {
            rogue_QM_afterburn(qri);
        }
        break;
    }
    // The count in the header also sets the number of bytes sent. With 3 entries the message is
    // QUO_HDR_LEN + 3 * QUO_ENTRY_LEN long, not the full size of the buffer.
    uint32_t n = std::min(msg->hdr.partners.nr_configured, QUO_MAX_ENTRIES);
    msg->hdr.partners.nr_configured = n;
    trace_query(&msg->hdr, msg->partner_nodeinfo, n);
    if (list != nullptr && list[0] != nullptr) {
        // The context is demanded only when the operation table points at the real qrm_query; any
        // other query routine is called without one.
        if (quo_g_ops->query == qrm_query && g_quo_qry_ctx == nullptr) {
            ZEB_TRACE(quo__sbs, "send_qrm_query: no query context (quorum not started)");
        } else {
            const int32_t dtype = quo_dt_qry_hdr;
            zeb_status_t sts =
                quo_g_ops->query(g_quo_qry_ctx, list, msg, QUO_HDR_LEN + QUO_ENTRY_LEN * n, nullptr, f, &dtype, nullptr);
            /* Nothing a peer does makes this fail; a failure is traced, and the
               next change or publication carries the view again. */
            if (!zeb_sts_ok(sts) && sts != QRM_STS_NORMAL)
                ZEB_TRACE(quo__sbs, "died_doing(%.31s) %s", "qrm_query ( g_quo_qry_ctx, p_ndb_list, (char *) p_qry, nr_bytes, 0, p_qri->p_fdb_owner, &dtype, 0 )",
                          err_get_message_text(sts, nullptr));
        }
    }
    if (free_list)
        ncf_free_address_list(quo__sbs, list);
}

// Acts only when mastership really changes, so callers may report the same standing repeatedly.
// Both arguments are reduced to true or false before they are compared.
void report_quorum_master_change(quo_qri_t *qri, int official)
{
    if ((official != 0) == (qri->quorum_master != 0))
        return;
    if (official) {
        if (qri->role == quo_qct_router)
            (void)quo_g_ops->enable_master_tr(qri->p_fdb_owner);
        else
            (void)quo_g_ops->enable_master_be(qri->p_fdb_owner);
    } else {
        // Forgets what was last published. After mastership is regained, the counts are compared
        // with zeros, so nonzero counts are seen as a change and published again.
        qri->qm_prv_partners = {};
        qri->qm_prv_best_colleagues = {};
        qri->qm_prv_partner_is_qrts = 0;
        if (qri->role == quo_qct_router)
            (void)quo_g_ops->disable_master_tr(qri->p_fdb_owner);
        else
            (void)quo_g_ops->disable_master_be(qri->p_fdb_owner);
    }
    qri->quorum_master = official ? ZEB_TRUE : ZEB_FALSE;
}

// The links belong to the opposite role: a router reports its backend links, a backend its router
// links. The call is made even when the standing has not changed since the last report.
void report_link_quorum(quo_qri_t *qri, ncf_ndb_t *partner, bool quorate)
{
    if (qri->role == quo_qct_router)
        (void)(quorate ? quo_g_ops->enable_backend_link : quo_g_ops->disable_backend_link)(qri->p_fdb_owner, partner);
    else
        (void)(quorate ? quo_g_ops->enable_router_link : quo_g_ops->disable_router_link)(qri->p_fdb_owner, partner);
}

void change_extended_qm_status(quo_qri_t *qri, quo_qm_extended_qm_state_t s)
{
    if (qri->extended_qm_status != s)
        ZEB_TRACE(quo__sbs, "change_extended_qm_status: from %11s to %11s", quo_eqs_name(qri->extended_qm_status),
                  quo_eqs_name(s));
    qri->extended_qm_status = s;
}

// True when each connected partner has sent a view that is on hold or names this node as QM. One
// partner without a view is enough to say no; with no connected partners the answer is yes. It
// lets get_new_quorum_master_view publish although no count has changed.
int rogue_can_finally_publish(quo_qri_t *qri)
{
    if (qri->extended_qm_status != quo_eqs_rogue_qm)
        return 0;
    ncf_ndb_t **cur = nullptr;
    get_partner_participant_list(&cur, qri, NCF_KIND_CONNECTED);
    int ok = 1;
    uint32_t n = 0;
    for (ncf_ndb_t **p = cur; p != nullptr && *p != nullptr && ok; p++, n++) {
        quo_pvw_t *pvw = find_a_partners_view(qri, *p);
        if (pvw == nullptr || !(pvw->hold_publish || partner_says_i_am_his_qm(pvw)))
            ok = 0;
    }
    ncf_free_address_list(quo__sbs, cur);
    if (ok)
        ZEB_TRACE(quo__sbs, "rogue_can_finally_publish: all %d are on hold now", (int)n);
    return ok;
}

/* The entry improved against the own QM's view: the view that our own QM
   sent us, naming us its QM, and that we hold as its partner view.  Its
   entries are nodes of the role we publish about, and our QM, being their
   QM too when it names us, knows which of them are quorate.  (The master's
   view of the block lists the nodes of our own role: its ids never match
   the entries published here unless a node holds both roles, so every
   partner would be published as merely reachable and no partner's
   standing would ever be reported quorate.) */
void let_qm_improve_quorum_status(quo_node_info_t *e, quo_pvw_t *mop)
{
    // A node that is merely configured is left alone, since raising it to reachable would claim a
    // link that the best view does not have.
    if (e->node_status == quo_nss_configured) {
        ZEB_TRACE(quo__sbs, "let_qm_improve_quorum_status: node %s only configured - leave", node_name_of_id(&e->node_id));
        return;
    }
    uint32_t ctx = 0;
    // Without a view from our QM the loop does not run, and the entry ends as reachable even if it
    // came in as quorate.
    while (mop != nullptr) {
        quo_node_info_t *m = static_cast<quo_node_info_t *>(rdm_find(mop, quo_dt_node_info, &ctx));
        if (m == nullptr)
            break;
        if (m->node_status == quo_nss_quorate && quo_match_ids(&m->node_id, &e->node_id)) {
            ZEB_TRACE(quo__sbs, "lqmiqs: qm has node %s quorate - set quorate", node_name_of_id(&e->node_id));
            e->node_status = quo_nss_quorate;
            return;
        }
    }
    ZEB_TRACE(quo__sbs, "lqmiqs: qm has node %s not quorate - set reachable", node_name_of_id(&e->node_id));
    e->node_status = quo_nss_reachable;
}

// Translates an entry's node id into the local node block by searching the configured partners.
// Returns null when the id belongs to none of them, and the caller then reports no link for that
// entry.
ncf_ndb_t *get_p_ndb_configured_partner(quo_qri_t *qri, quo_node_info_t *e)
{
    ncf_ndb_t **cnf = nullptr;
    get_partner_participant_list(&cnf, qri, NCF_KIND_CONFIGURED);
    ncf_ndb_t *found = nullptr;
    for (ncf_ndb_t **p = cnf; p != nullptr && *p != nullptr && found == nullptr; p++) {
        /* The node block's id is the node network's: only the stored entry
           is completed. */
        knl_net_full_id_t id{};
        (void)ncf_get_node_id(*p, &id);
        if (quo_match_ids(&id, &e->node_id))
            found = *p;
    }
    ncf_free_address_list(quo__sbs, cnf);
    return found;
}

void qm_handles_new_partner_view(ncf_ndb_t *sender, quo_qri_t *qri, const quo_qry_hdr_t *h,
                                 const quo_node_info_t *e, uint32_t n)
{
    // The old view is removed before the new one is created, so there is at most one view per
    // partner. Its live state must be read before the delete. A partner without an old view counts
    // as not live.
    quo_pvw_t *old = find_a_partners_view(qri, sender);
    bool had_old = old != nullptr, old_live = false;
    if (old != nullptr) {
        old_live = quo__live(old->partner_quorum_state);
        RDM_DELETE(quo__sbs, old);
    }
    // The first view to arrive outside a round opens one. This is done before the new record
    // exists, so the sender's new view is not touched by the reset and gets its own hold below.
    if (qri->extended_qm_status != quo_eqs_official_qm && !qri->building_rogue_view) {
        ZEB_TRACE(quo__sbs, "SPVW2CANPUB: Rogue_Foreburn triggered by arrival of unexpected view from %10s",
                  quo__ndb_name(sender));
        set_partner_views_2_can_publish(qri);
        qri->building_rogue_view = ZEB_TRUE;
    }
    quo_pvw_t *pvw = static_cast<quo_pvw_t *>(RDM_CREATE(quo__sbs, qri, quo_dt_pvw));
    pvw->p_ndb_partner = sender;
    pvw->his_partners = h->partners;
    pvw->partner_quorum_state = h->sender_quorum_state;
    // The sender has just spoken, so a rogue master need not prompt it again in this round.
    pvw->hold_publish = ZEB_TRUE;
    quo__store_entries(pvw, e, n);
    // An official master passes on a change in a partner's standing. For example, a first view
    // that arrives in state uncertain turns false into true and is sent, while a change from
    // uncertain to quorate is not.
    if (qri->extended_qm_status == quo_eqs_official_qm && old_live != quo__live(pvw->partner_quorum_state)) {
        ZEB_TRACE(quo__sbs, "qm_remembers_a_partners_view: Must send to master qm: quorum change");
        send_my_view_to_master_partner(qri, 0);
    }
    // Forgetting the best partner makes get_new_quorum_master_view see a change as soon as it
    // finds a best one, so the sender gets a publication even if all counts are the same.
    if (partner_says_i_am_his_qm(pvw) &&
        (sender == qri->qm_p_ndb_best_partner || sender == qri->p_ndb_my_partner_qm || !had_old))
        qri->qm_p_ndb_best_partner = nullptr;
    act_if_change_of_quorum(qri, 0);
}

void slave_handles_new_master_view(quo_qri_t *qri, const quo_qry_hdr_t *h, const quo_node_info_t *e, uint32_t n,
                                   ncf_ndb_t *sender)
{
    // A publication from a node other than the recorded QM is not stored. The sender is recorded
    // as QM just long enough for send_my_view_to_master_partner to address it; that call then puts
    // the proper QM, or null, in its place.
    if (sender != qri->p_ndb_my_partner_qm) {
        ZEB_TRACE(quo__sbs, "%s I no longer think that node %s is my QM, ignore his view", fac_role_label(qri),
                  quo__ndb_name(sender));
        qri->p_ndb_my_partner_qm = sender;
        send_my_view_to_master_partner(qri, 1);
        return;
    }
    // Only the quorate count is taken over from the publication; the reachable and configured
    // counts of the partners stay as this node has them.
    qri->partners.nr_quorate = h->partners.nr_quorate;
    forget_old_master_view(qri);
    qri->best_colleagues = h->colleagues;
    quo_mop_t *mop = static_cast<quo_mop_t *>(RDM_CREATE(quo__sbs, qri, quo_dt_mop));
    mop->p_ndb_my_partner_qm = sender;
    quo__store_entries(mop, e, n);
    uint32_t ctx = 0;
    // Only the status quorate enables a link. Entries that are reachable or configured disable it,
    // and nodes that are not configured partners here are skipped.
    while (quo_node_info_t *s = static_cast<quo_node_info_t *>(rdm_find(mop, quo_dt_node_info, &ctx)))
        if (ncf_ndb_t *partner = get_p_ndb_configured_partner(qri, s))
            report_link_quorum(qri, partner, s->node_status == quo_nss_quorate);
    act_if_change_of_quorum(qri, 0);
}

} // namespace

/* ---- records ---- */

quo_pvw_t *find_a_partners_view(quo_qri_t *qri, const ncf_ndb_t *p_ndb)
{
    uint32_t ctx = 0;
    while (quo_pvw_t *pvw = static_cast<quo_pvw_t *>(rdm_find(qri, quo_dt_pvw, &ctx)))
        if (pvw->p_ndb_partner == p_ndb)
            return pvw;
    return nullptr;
}

void forget_a_partners_view(quo_qri_t *qri, const ncf_ndb_t *p_ndb)
{
    if (quo_pvw_t *pvw = find_a_partners_view(qri, p_ndb))
        RDM_DELETE(quo__sbs, pvw);
}

quo_mop_t *find_master_view(quo_qri_t *qri)
{
    uint32_t ctx = 0;
    return static_cast<quo_mop_t *>(rdm_find(qri, quo_dt_mop, &ctx));
}

// Each search starts afresh after a delete, so no search position is carried over from a deleted
// record.
void forget_old_master_view(quo_qri_t *qri)
{
    while (quo_mop_t *mop = find_master_view(qri))
        RDM_DELETE(quo__sbs, mop);
}

// The first entry that is not merely configured names the partner's QM, so the order of the
// entries carries meaning and must survive sending and storing. With A configured, B reachable and
// this node third, the QM is B and the answer is 0. A view without such an entry names nobody.
int partner_says_i_am_his_qm(quo_pvw_t *pvw)
{
    uint32_t ctx = 0;
    while (quo_node_info_t *e = static_cast<quo_node_info_t *>(rdm_find(pvw, quo_dt_node_info, &ctx)))
        if (e->node_status != quo_nss_configured)
            return ncf_is_own_node_id(&e->node_id) ? 1 : 0;
    return 0;
}

// Chooses whom a rogue master informs. Take A and B on hold, only A naming this node, and C
// without a view: 2 of 3 are held, so only C is told. Once C has sent a view, all 3 are held and
// those naming this node get the publication, but B does not. Returns 1 when all are held, also
// for no partners. The caller frees the list.
int get_partner_participant_subset(ncf_ndb_t ***list, quo_qri_t *qri)
{
    ncf_ndb_t **cur = nullptr;
    get_partner_participant_list(&cur, qri, NCF_KIND_CONNECTED);
    uint32_t i = 0, held = 0;
    for (ncf_ndb_t **p = cur; p != nullptr && *p != nullptr; p++, i++) {
        quo_pvw_t *pvw = find_a_partners_view(qri, *p);
        // A partner without a view is not counted as held, which keeps the round open until it has
        // sent one.
        if (pvw == nullptr)
            continue;
        if (pvw->hold_publish) {
            held++;
        } else if (partner_says_i_am_his_qm(pvw)) {
            // A partner that already names this node needs no prompting. The hold is set in this
            // first pass so that the second pass sees the final state of all partners.
            pvw->hold_publish = ZEB_TRUE;
            held++;
            ZEB_TRACE(quo__sbs, "get_partner_participant_subset: no need to publish and wait for %s", quo__ndb_name(*p));
        }
    }
    bool all_held = held == i;
    // Room for all connected partners plus the closing null; an empty subset is a list with only
    // the null.
    ncf_ndb_t **out = static_cast<ncf_ndb_t **>(RDM_MALLOC(quo__sbs, (size_t)(i + 1) * sizeof(ncf_ndb_t *)));
    uint32_t k = 0;
    for (ncf_ndb_t **p = cur; p != nullptr && *p != nullptr; p++) {
        quo_pvw_t *pvw = find_a_partners_view(qri, *p);
        if (pvw == nullptr) {
            ZEB_TRACE(quo__sbs, "get_partner_participant_subset: no partner view from %s - tell him! %d",
                      quo__ndb_name(*p), (int)k);
            out[k++] = *p;
        } else if (!pvw->hold_publish) {
            ZEB_TRACE(quo__sbs, "get_partner_participant_subset: view from %s not inhibited - inform! %d",
                      quo__ndb_name(*p), (int)k);
            out[k++] = *p;
        } else if (all_held && partner_says_i_am_his_qm(pvw)) {
            ZEB_TRACE(quo__sbs, "get_partner_participant_subset: everyone inhibited - publish2 %s %d",
                      quo__ndb_name(*p), (int)k);
            out[k++] = *p;
            qri->building_rogue_view = ZEB_FALSE;
        } else {
            ZEB_TRACE(quo__sbs, "get_partner_participant_subset: view from %s inhibited - don't inform !!!",
                      quo__ndb_name(*p));
        }
    }
    out[k] = nullptr;
    ZEB_TRACE(quo__sbs, "get_partner_participant_subset: publish to subset (to %d of %d)", (int)k, (int)i);
    ncf_free_address_list(quo__sbs, cur);
    *list = out;
    return all_held ? 1 : 0;
}

/* ---- sending ---- */

void send_my_view_to_master_partner(quo_qri_t *qri, int to_rogue)
{
    // Tells the partner QM which partners this node sees. With to_rogue set, the view goes to the
    // node now recorded as QM and only there; otherwise it goes to the QM just determined, and
    // before that to the old one if the two differ.
    uint32_t code = 0;
    if (qri->role == quo_qct_router)
        code = qcd_tr_view_of_bes_to_be0trqm;
    else if (qri->role == quo_qct_backend)
        code = qcd_be_view_of_trs_to_tr0beqm;
    else
        KNL_BUGCHECK("unexpected role");
    quo_node_info_t *own = nullptr;
    uint32_t n = 0;
    get_my_view_of_partners(qri, &own, &n);
    quo__msg_buf_t buf;
    quo_qry_t *m = buf.q;
    m->hdr.qry_code = code;
    m->hdr.colleagues = qri->best_colleagues;
    m->hdr.partners = qri->partners;
    /* The count sent is the count of entries carried. */
    n = quo__cap_entries(qri, n);
    m->hdr.partners.nr_configured = n;
    // The count has been capped above, so the copy stays within the entry array of the message.
    std::memcpy(m->partner_nodeinfo, own, (size_t)n * sizeof(quo_node_info_t));
    RDM_FREE(quo__sbs, own);

    ncf_ndb_t *qm = get_p_ndb_my_partner_qm(qri);
    // With no QM to be found nothing is sent, not even to the old one, and the recorded QM is
    // cleared.
    if (qm == nullptr) {
        qri->p_ndb_my_partner_qm = nullptr;
        return;
    }
    const char *label = fac_role_label(qri);
    ncf_ndb_t *old = qri->p_ndb_my_partner_qm;
    // send_qrm_query addresses whatever p_ndb_my_partner_qm holds, so the old QM must be served
    // before the field is overwritten below.
    if (old != nullptr) {
        if (to_rogue) {
            ZEB_TRACE(quo__sbs, "%s ==> Sending view to rogue QM ( %s )", label, quo__ndb_name(old));
            send_qrm_query(qri, m);
        } else if (qm != old) {
            // The old node block may be gone by now, so its name is read only after the validity
            // check; send_qrm_query makes the same check before sending.
            ZEB_TRACE(quo__sbs, "%s ==> Got new QM. Send view to old QM ( %s ), then to new QM ( %s )", label,
                      ncf_valid_ndb(old) ? quo__ndb_name(old) : "<gone>", quo__ndb_name(qm));
            send_qrm_query(qri, m);
        }
    }
    qri->p_ndb_my_partner_qm = qm;
    if (!to_rogue) {
        ZEB_TRACE(quo__sbs, "%s ==> tell qm ( %s ) my view", label, quo__ndb_name(qm));
        send_qrm_query(qri, m);
    }
}

// Decides the node's standing from the stored views. With 3 connected partners, 3 naming this node
// make it official, 1 or 2 make it rogue, and 0 make it no QM. Returns 1 when there is something
// new to publish and stores the number of partners naming this node in *np.
int get_new_quorum_master_view(quo_qri_t *qri, uint32_t *np)
{
    const char *label = fac_role_label(qri);
    ncf_ndb_t **cur = nullptr;
    get_partner_participant_list(&cur, qri, NCF_KIND_CONNECTED);
    uint32_t i = 0, n = 0, q = 0;
    ncf_ndb_t *best = nullptr;
    quo_role_counts_t best_counts{};
    for (ncf_ndb_t **p = cur; p != nullptr && *p != nullptr; p++, i++) {
        quo_pvw_t *pvw = find_a_partners_view(qri, *p);
        if (pvw == nullptr) {
            ZEB_TRACE(quo__sbs, "%s get_new_quorum_master_view: no partner view from %s - I cannot be his qm", label,
                      quo__ndb_name(*p));
            continue;
        }
        if (partner_says_i_am_his_qm(pvw)) {
            n++;
            ZEB_TRACE(quo__sbs, "%s get_new_quorum_master_view: partner %s says I am his qm", label, quo__ndb_name(*p));
        } else {
            ZEB_TRACE(quo__sbs, "%s get_new_quorum_master_view: partner %s has sent a view, but I am not his qm",
                      label, quo__ndb_name(*p));
        }
        // Any partner's view can be the best, also that of a partner with another QM. The
        // comparison starts from zeros, so a view whose counts are all zero is never chosen.
        if (quo__counts_greater(pvw->his_partners, best_counts)) {
            best = *p;
            best_counts = pvw->his_partners;
        }
        if (quo__live(pvw->partner_quorum_state))
            q++;
    }
    ncf_free_address_list(quo__sbs, cur);
    *np = n;
    // Comes before the comparison below because losing mastership clears the remembered counts. A
    // rogue master is reported as no master; only the full set of connected partners counts.
    report_quorum_master_change(qri, n == i && i > 0);
    if (n == 0) {
        ZEB_TRACE(quo__sbs, "get_new_quorum_master_view: no partners for whom I am qm");
        change_extended_qm_status(qri, quo_eqs_not_qm);
        return 0;
    }
    quo_qm_extended_qm_state_t ext = n < i ? quo_eqs_rogue_qm : quo_eqs_official_qm;
    // On becoming official the node first tells its own QM. The test needs the old status, so it
    // must stand before the status is changed.
    if (ext == quo_eqs_official_qm && qri->extended_qm_status != quo_eqs_official_qm)
        send_my_view_to_master_partner(qri, 0);
    change_extended_qm_status(qri, ext);
    // Publication is skipped only if the best partner, both sets of counts and the number of live
    // partners are unchanged and no rogue round has just been completed. That last test reads the
    // status set on the line above.
    if (best == qri->qm_p_ndb_best_partner && quo__counts_equal(qri->best_colleagues, qri->qm_prv_best_colleagues) &&
        quo__counts_equal(qri->partners, qri->qm_prv_partners) && q == qri->qm_prv_partner_is_qrts &&
        !rogue_can_finally_publish(qri)) {
        ZEB_TRACE(quo__sbs, "%s gnqv: no change of best_partner - still %s [%d(%d/%d)]", label, quo__ndb_name(best),
                  (int)best_counts.nr_quorate, (int)best_counts.nr_reachable, (int)best_counts.nr_configured);
        return 0;
    }
    // Remembers what this publication is based on, for the comparison in the next run.
    qri->qm_prv_partners = qri->partners;
    qri->qm_prv_best_colleagues = qri->best_colleagues;
    qri->qm_prv_partner_is_qrts = q;
    qri->qm_p_ndb_best_partner = best;
    return 1;
}

// Builds the publication from the best partner's view, so get_new_quorum_master_view must have
// chosen that partner first.
void publish_quorum_masters_view(quo_qri_t *qri)
{
    uint32_t code = 0;
    if (qri->role == quo_qct_router)
        code = qcd_publish_view_of_trs_to_be;
    else if (qri->role == quo_qct_backend)
        code = qcd_publish_view_of_bes_to_tr;
    else
        KNL_BUGCHECK("unexpected role");
    quo_pvw_t *best = qri->qm_p_ndb_best_partner != nullptr ? find_a_partners_view(qri, qri->qm_p_ndb_best_partner)
                                                            : nullptr;
    if (best == nullptr) {
        /* Only views with no partner counts at all leave no best one. */
        ZEB_TRACE(quo__sbs, "%s publish_quorum_masters_view: no best partner view", fac_role_label(qri));
        return;
    }
    quo__msg_buf_t buf;
    quo_qry_t *m = buf.q;
    m->hdr.qry_code = code;
    // The counts change sides because the receivers have the opposite role: our partners are their
    // colleagues, and our colleagues are their partners. slave_handles_new_master_view stores them
    // accordingly.
    m->hdr.colleagues = qri->partners;
    m->hdr.partners.nr_quorate = qri->best_colleagues.nr_quorate;
    m->hdr.partners.nr_reachable = best->his_partners.nr_reachable;
    quo_pvw_t *qm_view =
        qri->p_ndb_my_partner_qm != nullptr ? find_a_partners_view(qri, qri->p_ndb_my_partner_qm) : nullptr;
    uint32_t n = 0, ctx = 0;
    while (quo_node_info_t *e = static_cast<quo_node_info_t *>(rdm_find(best, quo_dt_node_info, &ctx))) {
        // Tested before the write, so no entry lands beyond the array. Passing n + 1 puts the
        // count over the limit and makes quo__cap_entries log the cut.
        if (n == QUO_MAX_ENTRIES) {
            (void)quo__cap_entries(qri, n + 1);
            break;
        }
        // The status is adjusted in the message copy; the stored view keeps what the partner sent.
        m->partner_nodeinfo[n] = *e;
        let_qm_improve_quorum_status(&m->partner_nodeinfo[n], qm_view);
        n++;
    }
    m->hdr.partners.nr_configured = n;
    ZEB_TRACE(quo__sbs, "==> Publish qm view");
    send_qrm_query(qri, m);
}

/* ---- receiving ---- */

zeb_status_t quo_cb_qrm2quo_query_handler(qrm_rsp_id_t *, void *msg, uint32_t len, ncf_ndb_t *p_ndb,
                                          ncf_fdb_t *p_fdb, int32_t)
{
    // The length must cover the header before it is copied, and the subtraction below would wrap
    // around for a shorter message. All paths of this handler return ZEB_STS_OK; refused views
    // show only in the trace and in the counter.
    if (msg == nullptr || len < QUO_HDR_LEN) {
        quo_g_views_refused++;
        ZEB_TRACE(quo__sbs, "view of %u bytes from node %s refused: shorter than its header", (unsigned)len,
                  quo__ndb_name(p_ndb));
        return ZEB_STS_OK;
    }
    quo_qry_hdr_t h;
    std::memcpy(&h, msg, sizeof h);
    /* Only the low 16 bits of the state word count. */
    h.sender_quorum_state &= 0xFFFFu;
    /* Entries: no more than announced, carried and allowed. */
    uint32_t n = std::min({h.partners.nr_configured, (len - QUO_HDR_LEN) / QUO_ENTRY_LEN, QUO_MAX_ENTRIES});
    h.partners.nr_configured = n;
    ZEB_TRACE(quo__sbs, "got qrm_query %s from node %s for facility %s <======", quo__code_name(h.qry_code),
              quo__ndb_name(p_ndb), p_fdb != nullptr ? p_fdb->fdb_f_name : "<none>");
    quo_qct_role_t role;
    // The role is the receiver's own: a router's view and a router master's publication are both
    // meant for the backend side, and the reverse.
    switch (h.qry_code) {
    case qcd_tr_view_of_bes_to_be0trqm:
    case qcd_publish_view_of_trs_to_be: role = quo_qct_backend; break;
    case qcd_be_view_of_trs_to_tr0beqm:
    case qcd_publish_view_of_bes_to_tr: role = quo_qct_router; break;
    default:
        ZEB_TRACE(quo__sbs, "view code %u ignored", (unsigned)h.qry_code);
        return ZEB_STS_OK;
    }
    if (p_fdb == nullptr || p_ndb == nullptr) {
        quo_g_views_refused++;
        ZEB_TRACE(quo__sbs, "view without facility or sender refused");
        return ZEB_STS_OK;
    }
    quo_qri_t *qri = find_role_qri(p_fdb, role);
    if (qri == nullptr) {
        if (role == quo_qct_backend)
            ZEB_TRACE(quo__sbs, "no backend qri for facility %s!", p_fdb->fdb_f_name);
        else
            ZEB_TRACE(quo__sbs, "no router qri for facility %s!", p_fdb->fdb_f_name);
        return ZEB_STS_OK;
    }
    /* Only a linked partner in the role the message needs is heard. */
    ncf_ndb_t **cur = nullptr;
    // The list is built for the role found above, so a node linked only in another role is refused
    // here.
    get_partner_participant_list(&cur, qri, NCF_KIND_CONNECTED);
    bool partner = quo_list_has(cur, p_ndb) != 0;
    ncf_free_address_list(quo__sbs, cur);
    if (!partner) {
        quo_g_views_refused++;
        ZEB_TRACE(quo__sbs, "view from node %s refused: not a linked partner of %s", quo__ndb_name(p_ndb),
                  fac_role_label(qri));
        return ZEB_STS_OK;
    }
    // At least one entry is allocated, so a view without entries does not ask for zero bytes. The
    // handlers copy what they keep into records, so this array can be freed right after them.
    quo_node_info_t *e = static_cast<quo_node_info_t *>(RDM_MALLOC(quo__sbs, (size_t)(n != 0 ? n : 1) * QUO_ENTRY_LEN));
    std::memcpy(e, static_cast<const uint8_t *>(msg) + QUO_HDR_LEN, (size_t)n * QUO_ENTRY_LEN);
    trace_query(&h, e, n);
    if (h.qry_code == qcd_tr_view_of_bes_to_be0trqm || h.qry_code == qcd_be_view_of_trs_to_tr0beqm)
        qm_handles_new_partner_view(p_ndb, qri, &h, e, n);
    else
        slave_handles_new_master_view(qri, &h, e, n, p_ndb);
    RDM_FREE(quo__sbs, e);
    return ZEB_STS_OK;
}
