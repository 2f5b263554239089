/* Quorum: the SHOW QUORUM listing, the quorum section of the structure
   dump and the interface self-test.  All three only read: what they must
   compute with the live routines (own view, rogue subset) is computed on
   saved copies of the block's state, which are put back afterwards. */
#include "ncf/quo_int.h"

#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the quorum blocks under the started facilities into text, handed piece by piece to the
// caller's writer. The listing walks facility, then block, compares the entries the quorum master
// published with the node's own view, and passes each difference or match to a line writer that
// puts the heading out first. The dump walks the same facilities but prints the raw records,
// nested as they hang under each block. The self-test works on one back-end block of one facility
// and judges itself by the memory counters. Nothing is kept here between calls; the shared state
// is the live blocks.
constexpr uint32_t quo__sbs = env_sbs_quo;

// The wording is relative to quorum, not to the enum names: a configured node without a link reads
// "not reachable", and a linked one (quo_nss_reachable) reads "not quorate". Published entries are
// passed in too, so a value outside the enum gets "nss?".
const char *quo__status_text(uint32_t s)
{
    switch (s) {
    case quo_nss_configured: return "not reachable";
    case quo_nss_reachable: return "not quorate";
    case quo_nss_quorate: return "quorate";
    default: return "nss?";
    }
}

// State for listing one block. header_done starts false and makes quo__line print the facility and
// master heading just before the first node line, so a block with nothing to report prints nothing
// at all.
struct quo__lines_t {
    quo_write_line_t write;
    void *user;
    quo_qri_t *qri;
    bool header_done;
};

void quo__line(quo__lines_t &l, const knl_net_full_id_t *id, uint32_t status, const char *suffix)
{
    char buf[256];
    if (!l.header_done) {
        l.header_done = true;
        std::snprintf(buf, sizeof buf, "\nFacility: %39s", l.qri->p_fdb_owner->fdb_f_name);
        l.write(buf, l.user);
        quo_mop_t *mop = find_master_view(l.qri);
        // Three outcomes stay distinguishable in the heading: no master's view held gives "<not
        // available>", a view whose node pointer is NULL or no longer valid gives "NULL", and
        // otherwise the node's name appears.
        const char *qm = "<not available>";
        // Declared outside the branch because qm points into it until the heading is formatted
        // below.
        std::string qm_name;
        if (mop != nullptr) {
            qm = "NULL";
            if (mop->p_ndb_my_partner_qm != nullptr && ncf_valid_ndb(mop->p_ndb_my_partner_qm)) {
                knl_net_full_id_t qid{};
                (void)ncf_get_node_id(mop->p_ndb_my_partner_qm, &qid);
                qm_name = node_name_of_id(&qid);
                qm = qm_name.c_str();
            }
        }
        std::snprintf(buf, sizeof buf, "%s %26s",
                      l.qri->role == quo_qct_router ? "Router Quorum Master: " : "Backend Quorum Master:", qm);
        l.write(buf, l.user);
    }
    // The role printed is that of the listed node, the opposite of the block's own: a router block
    // lists back ends.
    std::snprintf(buf, sizeof buf, "   %-27s %15s %s%s", node_name_of_id(id), quo__status_text(status),
                  l.qri->role == quo_qct_router ? "BE" : "TR", suffix);
    l.write(buf, l.user);
}

void display_role_quorum_info(quo_qri_t *qri, int anomalies_only, quo_write_line_t write_line, void *user)
{
    /* The listing must not move the block's counts: the next evaluation
       would otherwise start from a listing's side effect. */
    quo_role_counts_t saved = qri->partners;
    quo_node_info_t *own = nullptr;
    uint32_t n = 0;
    get_my_view_of_partners(qri, &own, &n);
    qri->partners = saved;
    // One mark per own entry. An own entry pairs with at most one published entry, so a node
    // published twice but configured once shows up the second time as "not configured".
    std::vector<bool> matched(n, false);
    quo__lines_t l{write_line, user, qri, false};
    quo_mop_t *mop = find_master_view(qri);
    if (mop != nullptr) {
        uint32_t ctx = 0;
        while (quo_node_info_t *e = static_cast<quo_node_info_t *>(rdm_find(mop, quo_dt_node_info, &ctx))) {
            // k == n means no match yet; it ends the search at the first hit and afterwards tells
            // a found index from none.
            uint32_t k = n;
            for (uint32_t i = 0; i < n && k == n; i++)
                if (!matched[i] && quo_match_ids(&own[i].node_id, &e->node_id))
                    k = i;
            char suffix[64] = "";
            bool anomaly = true;
            if (k == n) {
                std::snprintf(suffix, sizeof suffix, ",I(not configured)");
            } else {
                // a is the master's status, b our own. Equal values are an anomaly unless both are
                // quorate. 1 against 2 is none, since both sides see a link. When just one side is
                // 0 the anomaly stands and our status is appended: master 2 and own 0 give
                // "quorate" with ",I(not reachable)".
                uint32_t a = e->node_status, b = own[k].node_status;
                if (a == b)
                    anomaly = a != quo_nss_quorate;
                else if (a != 0 && b != 0)
                    anomaly = false;
                else
                    std::snprintf(suffix, sizeof suffix, ",I(%s)", quo__status_text(b));
                // Marked before the anomaly filter, so that an entry left out of the output is not
                // reported below as missing from the master's view.
                matched[k] = true;
            }
            if (anomalies_only && !anomaly)
                continue;
            quo__line(l, &e->node_id, e->node_status, suffix);
        }
    }
    // Own partners the master did not publish are listed even with anomalies_only set. Without a
    // master's view that is every configured partner, each with its own status.
    for (uint32_t i = 0; i < n; i++)
        if (!matched[i])
            quo__line(l, &own[i].node_id, own[i].node_status, mop != nullptr ? ", not in qm view" : ", no qm view");
    RDM_FREE(quo__sbs, own);
}

// Copies at most size - 1 characters and terminates the result, so size must be at least 1. The
// cast to unsigned char is needed because toupper is undefined for negative values other than EOF.
void quo__upper(char *out, size_t size, const char *in)
{
    size_t i = 0;
    for (; in[i] != '\0' && i + 1 < size; i++)
        out[i] = (char)std::toupper((unsigned char)in[i]);
    out[i] = '\0';
}

// Takes a NULL-terminated list; a NULL list prints nothing. Name and separator go out as separate
// texts, so the writer must not add line ends of its own.
void quo__names(quo_write_line_t w, void *user, ncf_ndb_t *const *list)
{
    for (ncf_ndb_t *const *p = list; p != nullptr && *p != nullptr; p++) {
        w((*p)->ndb_name != nullptr ? (*p)->ndb_name : "?", user);
        w(" ", user);
    }
}

} // namespace

void quo_display_quorum_info(const char *pattern, int anomalies_only, int show_router, int show_backend,
                             quo_write_line_t write_line, void *user)
{
    if (write_line == nullptr)
        return;
    char pat[NCF_FAC_NAME_SIZE * 2 + 1], name[NCF_FAC_NAME_SIZE + 1];
    // Pattern and facility name are both raised to upper case, which makes the match independent
    // of case. A NULL or empty pattern becomes "*", and an overlong one is cut to the buffer.
    quo__upper(pat, sizeof pat, pattern != nullptr && pattern[0] != '\0' ? pattern : "*");
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (ncf_get_next_started_fdb(&p_fdb, &ctx) == NCF_STS_S_NORMAL && p_fdb != nullptr) {
        char fn[NCF_FAC_NAME_SIZE + 1];
        std::memcpy(fn, p_fdb->fdb_f_name, NCF_FAC_NAME_SIZE);
        fn[NCF_FAC_NAME_SIZE] = '\0';
        quo__upper(name, sizeof name, fn);
        if (!utl_str_match_wild(name, pat))
            continue;
        if (show_router)
            if (quo_qri_t *qri = find_role_qri(p_fdb, quo_qct_router))
                display_role_quorum_info(qri, anomalies_only, write_line, user);
        if (show_backend)
            if (quo_qri_t *qri = find_role_qri(p_fdb, quo_qct_backend))
                display_role_quorum_info(qri, anomalies_only, write_line, user);
    }
}

// Outside the ACP one line is written and no facility is looked at. Each nesting level has its own
// search context, set to 0 anew for every parent; sharing one would lose the outer position.
// Totals follow the records they count, so the NIF total belongs to the one PVW above it.
void quo_show_structures(uint32_t role, cifshow_dump_sink_t *sink)
{
    if (sink == nullptr || sink->write == nullptr)
        return;
    if (role != env_role_acp) {
        sink->write(sink, "\n\nQUO not active in this process\n");
        return;
    }
    sink->write(sink, "\n\t\t\t***** Start of QUO Data Structure ******\n\n");
    uint32_t nfdb = 0;
    ncf_fdb_t *p_fdb = nullptr;
    uint32_t ctx = 0;
    while (ncf_get_next_started_fdb(&p_fdb, &ctx) == NCF_STS_S_NORMAL && p_fdb != nullptr) {
        nfdb++;
        rdm_sink_printf(sink, "\n\n FDB  at %p\n\n", (void *)p_fdb);
        uint32_t nqri = 0, qctx = 0;
        while (quo_qri_t *qri = static_cast<quo_qri_t *>(rdm_find(p_fdb, quo_dt_qri, &qctx))) {
            nqri++;
            rdm_sink_printf(sink, "\n\n QRI  at %p\n\n", (void *)qri);
            rdm_sink_fields(sink, quo_dt_qri, qri);
            sink->write(sink, "\n  Recent quorum state history for above facility/role:\n");
            uint32_t hctx = 0;
            while (quo_fac_hist_t *h = static_cast<quo_fac_hist_t *>(rdm_find(qri, quo_dt_fac_hist, &hctx)))
                rdm_sink_fields(sink, quo_dt_fac_hist, h);
            uint32_t npvw = 0, pctx = 0;
            while (quo_pvw_t *pvw = static_cast<quo_pvw_t *>(rdm_find(qri, quo_dt_pvw, &pctx))) {
                npvw++;
                rdm_sink_printf(sink, "\n\n PVW  at %p\n\n", (void *)pvw);
                rdm_sink_fields(sink, quo_dt_pvw, pvw);
                uint32_t nnif = 0, nctx = 0;
                while (quo_node_info_t *e = static_cast<quo_node_info_t *>(rdm_find(pvw, quo_dt_node_info, &nctx))) {
                    nnif++;
                    rdm_sink_printf(sink, "\n\n NIF  at %p\n\n", (void *)e);
                    rdm_sink_fields(sink, quo_dt_node_info, e);
                }
                rdm_sink_printf(sink, "\nTotal number of NIF is  %d\n\n", (int)nnif);
            }
            rdm_sink_printf(sink, "\nTotal number of PVW is  %d\n\n", (int)npvw);
            uint32_t nmop = 0, mctx = 0;
            // Only the record itself is dumped for a master's view; its node entries are not
            // walked, unlike those of a partner's view.
            while (quo_mop_t *mop = static_cast<quo_mop_t *>(rdm_find(qri, quo_dt_mop, &mctx))) {
                nmop++;
                rdm_sink_printf(sink, "\n\n MOP  at %p\n\n", (void *)mop);
                rdm_sink_fields(sink, quo_dt_mop, mop);
            }
            rdm_sink_printf(sink, "\nTotal number of MOP is  %d\n\n", (int)nmop);
        }
        rdm_sink_printf(sink, "\nTotal number of QRI is  %d\n\n", (int)nqri);
    }
    rdm_sink_printf(sink, "\nTotal number of FDB is  %d\n\n", (int)nfdb);
    sink->write(sink, "\t\t\t***** End of QUO Data Structure ******\n\n");
}

// Returns 1 at once when there is no writer, no default facility or no back-end block in it;
// otherwise 0 or 1 from the leak check, the only check that counts as a failure. The lists
// themselves are printed for the reader to judge.
uint32_t quo_test(quo_write_line_t w, void *user)
{
    if (w == nullptr)
        return 1;
    const rdm_node_counters_t *c = rdm_g_counters;
    // Outstanding amounts, not totals: 12 allocations and 10 frees before, 15 and 13 after, both
    // leave 2 and pass. Unsigned subtraction keeps the difference right when a counter wraps.
    uint32_t allocs = c->rdm_malloc_quo - c->rdm_free_quo;
    uint32_t bytes = c->rdm_malloc_quo_bytes - c->rdm_free_quo_bytes;
    const char *fac_name = "ZEB$DEFAULT_FACILITY";
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac_name);
    if (p_fdb == nullptr) {
        w("No such facility: ", user);
        w(fac_name, user);
        w(", unable to test.\n", user);
        return 1;
    }
    // The back-end block is used, so its partners are routers, as the texts below say.
    quo_qri_t *qri = find_role_qri(p_fdb, quo_qct_backend);
    if (qri == nullptr) {
        w("No QRI record - unable to execute QUO test.\n", user);
        w("Does the facility have a backend role on this machine?\n", user);
        return 1;
    }
    w("QUO\n", user);
    w("  Testing interface get_partner_participant_list\n", user);
    ncf_ndb_t **cnf = nullptr, **cur = nullptr;
    get_partner_participant_list(&cnf, qri, NCF_KIND_CONFIGURED);
    get_partner_participant_list(&cur, qri, NCF_KIND_CONNECTED);
    w("  Configured routers are: ", user);
    quo__names(w, user, cnf);
    w("\n  Current routers are: ", user);
    quo__names(w, user, cur);
    w("\n  Testing interface get_partner_participant_subset\n", user);
    /* The subset marks views as held; the test puts the marks back. */
    std::vector<std::pair<quo_pvw_t *, zeb_bool_t>> holds;
    uint32_t pctx = 0;
    while (quo_pvw_t *pvw = static_cast<quo_pvw_t *>(rdm_find(qri, quo_dt_pvw, &pctx)))
        holds.emplace_back(pvw, pvw->hold_publish);
    zeb_bool_t building = qri->building_rogue_view;
    ncf_ndb_t **sub = nullptr;
    (void)get_partner_participant_subset(&sub, qri);
    for (auto &h : holds)
        h.first->hold_publish = h.second;
    qri->building_rogue_view = building;
    w("  Participants are: ", user);
    quo__names(w, user, sub);
    w("\n", user);
    // All three lists must be released before the counters are compared, or they would count as a
    // leak. The subset is a plain RDM block and is freed differently from the two address lists.
    ncf_free_address_list(quo__sbs, cnf);
    ncf_free_address_list(quo__sbs, cur);
    RDM_FREE(quo__sbs, sub);
    uint32_t failures = 0;
    if (c->rdm_malloc_quo - c->rdm_free_quo == allocs && c->rdm_malloc_quo_bytes - c->rdm_free_quo_bytes == bytes) {
        w("  No memory leaks\n", user);
    } else {
        w("  Memory leak - test failed\n", user);
        failures++;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "  QUO test complete -- %u failures.\n\n", (unsigned)failures);
    w(buf, user);
    return failures;
}
