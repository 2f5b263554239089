// Configuration queries: address lists by role kind and selection, their
// sorted and allocating forms, facility and node look-ups, link checks,
// versions by role and a back end's router links.
#include "ncf_fixture.h"

#include "ncf/ncf_db_int.h"
#include "runtime/rdm.h"

using namespace ncf_test;

namespace {

class NcfQryTest : public NcfTest {
protected:
    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr;

    ncf_ndb_t *peer(const char *name, uint32_t roles, ncf_fdb_t *f = nullptr)
    {
        ncf_adr_t id = id_of(name);
        return ncf_add_node_to_facility(f != nullptr ? f : fac, name, &id, roles);
    }
    ncf_fac_t *fac_of(const char *name, ncf_fdb_t *f = nullptr)
    {
        return ncf_get_fac(ncf__get_node_ptr_in_ndb(name), f != nullptr ? f : fac);
    }
    static std::vector<std::string> names(ncf_ndb_t *const *list)
    {
        std::vector<std::string> v;
        for (; *list != nullptr; list++)
            v.push_back((*list)->ndb_name);
        return v;
    }
    std::vector<std::string> list_of(uint32_t kind, uint32_t sel)
    {
        ncf_ndb_t *list[16];
        zeb_status_t sts = ncf_get_address_list(fac, kind, sel, list, 16);
        std::vector<std::string> v = names(list);
        uint32_t n = 99;
        EXPECT_EQ(ncf_get_address_list_size(fac, kind, sel, &n), sts);
        EXPECT_EQ(n, v.size());
        EXPECT_EQ(sts, v.empty() ? NCF_STS_W_EMPTYLIST : NCF_STS_S_NORMAL);
        return v;
    }
};

using names_t = std::vector<std::string>;

TEST_F(NcfQryTest, AddressListsByRoleKindAndSelection)
{
    // The own node is a router and a front end in the facility.
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR | NCF_ROLE_FE, 0, 0);
    self = ncf_get_own_ndb();
    peer("selfnode", NCF_ROLE_TR | NCF_ROLE_FE);
    peer("alpha", NCF_ROLE_FE);               // an FE: connected, gain reported
    peer("beta", NCF_ROLE_FE);                // an FE: current, gain never reported
    peer("gamma", NCF_ROLE_BE);               // a back end holding quorum
    peer("delta", NCF_ROLE_BE | NCF_ROLE_TR); // a back end marked for deletion, a router
    fac_of("alpha")->fac_fe |= ncf_rol_cur;
    fac_of("alpha")->fac_event_bits |= ncf_fev_zeb_fe_gain;
    fac_of("beta")->fac_fe |= ncf_rol_cur;
    fac_of("gamma")->fac_be |= ncf_rol_quorum | ncf_rol_qmaster;
    fac_of("gamma")->fac_event_bits |= ncf_fev_zeb_be_gain;
    fac_of("delta")->fac_be |= ncf_rol_mrkdel | ncf_rol_quorum;
    fac_of("delta")->fac_event_bits |= ncf_fev_zeb_be_gain | ncf_fev_fe_zeb_gain;
    fac_of("delta")->fac_tr |= ncf_rol_cur;

    struct row_t {
        uint32_t kind, sel;
        names_t want;
    } rows[] = {
        // a router's FEs: configured, then connected (gain reported)
        {NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, {"selfnode", "alpha", "beta"}},
        {NCF_KIND_CONNECTED, NCF_SEL_TR_FES, {"alpha"}},
        // a router's back ends: never those marked for deletion
        {NCF_KIND_CONFIGURED, NCF_SEL_TR_BES, {"gamma"}},
        {NCF_KIND_QUORATE, NCF_SEL_TR_BES, {"gamma"}},
        {NCF_KIND_CONNECTED, NCF_SEL_TR_BES, {"gamma"}},
        // a front end's routers, and its current router
        {NCF_KIND_CONFIGURED, NCF_SEL_FE_ROUTERS, {"selfnode", "delta"}},
        {NCF_KIND_CONNECTED, NCF_SEL_FE_CURRENT, {"delta"}},
        // the own node is no back end here: selection 2 is empty
        {NCF_KIND_CONFIGURED, NCF_SEL_BE_ROUTERS, {}},
        // the master of the back ends
        {NCF_KIND_CONFIGURED, NCF_SEL_MASTER, {"gamma"}},
        // the own node whatever its roles, and combined selections
        {NCF_KIND_CONNECTED, NCF_SEL_SELF, {"selfnode"}},
        {NCF_KIND_CONNECTED, NCF_SEL_SELF | NCF_SEL_TR_FES, {"selfnode", "alpha"}},
        {NCF_KIND_CONFIGURED, NCF_SEL_TR_FES | NCF_SEL_TR_BES, {"selfnode", "alpha", "beta", "gamma"}},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(list_of(r.kind, r.sel), r.want) << "kind " << r.kind << " sel " << r.sel;

    // The own node needs flag 0x40 when it holds none of the selected roles.
    ncf_fdb_t *f2 = ncf_add_facility("FAC2", "selfnode", NCF_ROLE_TR, 0, 0);
    peer("alpha", NCF_ROLE_FE, f2);
    peer("selfnode", NCF_ROLE_BE, f2);
    ncf_ndb_t *list[4];
    EXPECT_EQ(ncf_get_address_list(f2, NCF_KIND_CONFIGURED, NCF_SEL_SELF | NCF_SEL_TR_FES, list, 4), NCF_STS_S_NORMAL);
    EXPECT_EQ(names(list), (names_t{"alpha", "selfnode"}));
    EXPECT_EQ(ncf_get_address_list(f2, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, list, 4), NCF_STS_S_NORMAL);
    EXPECT_EQ(names(list), (names_t{"alpha"}));
}

TEST_F(NcfQryTest, AddressListTooSmall)
{
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    peer("alpha", NCF_ROLE_FE);
    peer("beta", NCF_ROLE_FE);
    ncf_ndb_t *list[3] = {self, self, self};
    // Room for one node and the terminator... with one node wanted.
    EXPECT_EQ(ncf_get_address_list(fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, list, 1), NCF_STS_W_LISTOOSML);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(ncf_get_address_list(fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, list, 2), NCF_STS_W_LISTOOSML);
    EXPECT_EQ(names(list), (names_t{"alpha"}));
    EXPECT_EQ(ncf_get_address_list(fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, list, 3), NCF_STS_S_NORMAL);
    EXPECT_EQ(names(list), (names_t{"alpha", "beta"}));
    // No room even for the terminator: nothing written.
    list[0] = self;
    EXPECT_EQ(ncf_get_address_list(fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, list, 0), NCF_STS_W_LISTOOSML);
    EXPECT_EQ(list[0], self);
}

TEST_F(NcfQryTest, AllocatedListsGrowByTheHintAndAreSorted)
{
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    for (const char *n : {"delta", "beta", "gamma", "alpha"})
        peer(n, NCF_ROLE_FE);
    ncf_ndb_t **list = nullptr;
    uint32_t count = 0;
    // A hint of 1 grows the array three times.
    EXPECT_EQ(ncf_get_address_list_ex(env_sbs_rsc, fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, 1, &list, &count),
              NCF_STS_S_NORMAL);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(names(list), (names_t{"delta", "beta", "gamma", "alpha"}));
    EXPECT_EQ(list[5], nullptr);
    ncf_free_address_list(env_sbs_rsc, list);

    EXPECT_EQ(ncf_get_address_list_ex_sorted(env_sbs_rsc, fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, 0, &list,
                                             &count),
              NCF_STS_S_NORMAL);
    // Ascending by the bytes of the current ids (NDB_COMPARE 1).
    EXPECT_EQ(names(list), (names_t{"alpha", "beta", "gamma", "delta"}));
    ncf_free_address_list(env_sbs_rsc, list);

    ncf_ndb_t *fixed[8];
    EXPECT_EQ(ncf_get_address_list_sorted(fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, fixed, 8), NCF_STS_S_NORMAL);
    EXPECT_EQ(names(fixed), (names_t{"alpha", "beta", "gamma", "delta"}));

    // An empty list is still an array, with its two terminators, and its
    // status the warning (as the fixed-size form gives), not a fatal form.
    EXPECT_EQ(ncf_get_address_list_ex(env_sbs_rsc, fac, NCF_KIND_CONNECTED, NCF_SEL_TR_FES, 0, &list, &count),
              NCF_STS_W_EMPTYLIST);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    ncf_free_address_list(env_sbs_rsc, list);
    ncf_free_address_list(env_sbs_rsc, nullptr);
}

TEST_F(NcfQryTest, SortOrderComesFromTheSetting)
{
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    for (const char *n : {"gamma", "alpha", "delta", "beta"})
        peer(n, NCF_ROLE_FE);
    // A node without a current id.
    ncf_add_node_to_facility(fac, "nosuch", nullptr, NCF_ROLE_FE);
    struct row_t {
        const char *setting; // nullptr: undefined
        names_t want;
    } rows[] = {
        {nullptr, {"nosuch", "alpha", "beta", "gamma", "delta"}},
        {"1", {"nosuch", "alpha", "beta", "gamma", "delta"}},
        {"2", {"delta", "gamma", "beta", "alpha", "nosuch"}},
        // by the kernel's comparison; what it cannot compare keeps its place
        {"3", {"alpha", "beta", "gamma", "delta", "nosuch"}},
        // out of range: reported, and the default order
        {"5", {"nosuch", "alpha", "beta", "gamma", "delta"}},
    };
    for (const row_t &r : rows) {
        if (r.setting != nullptr)
            setenv("ZEB_NDB_COMPARE", r.setting, 1);
        else
            unsetenv("ZEB_NDB_COMPARE");
        ncf_qry_test_reset_compare();
        ncf_ndb_t *list[8];
        EXPECT_EQ(ncf_get_address_list_sorted(fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, list, 8), NCF_STS_S_NORMAL);
        EXPECT_EQ(names(list), r.want) << (r.setting != nullptr ? r.setting : "(none)");
        // Read once: a change afterwards has no effect.
        setenv("ZEB_NDB_COMPARE", "2", 1);
        EXPECT_EQ(ncf_get_address_list_sorted(fac, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, list, 8), NCF_STS_S_NORMAL);
        EXPECT_EQ(names(list), r.want);
    }
    unsetenv("ZEB_NDB_COMPARE");
    ncf_qry_test_reset_compare();
}

TEST_F(NcfQryTest, FacilityLookUpsSeeOnlyStartedFacilities)
{
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_fdb_t *f2 = ncf_add_facility("FAC2", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_ndb_t *a = peer("alpha", NCF_ROLE_FE);
    self = ncf_get_own_ndb();
    ncf_fdb_t *p = fac;
    // Exists but is not started yet.
    EXPECT_EQ(ncf_get_fac_id("fac1", &p), ZEB_STS_NOSUCHFAC);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ncf_get_fdb_for_query(fac->fdb_id, self, &p), ZEB_STS_NOSUCHFAC);
    EXPECT_EQ(p, nullptr);
    fac->fdb_status |= ncf_fdb_st_started;
    f2->fdb_status |= ncf_fdb_st_started;
    EXPECT_EQ(ncf_get_fac_id("fac1", &p), NCF_STS_S_NORMAL);
    EXPECT_EQ(p, fac);
    // The own node names our id; a peer its own, recorded in fac_rfn.
    EXPECT_EQ(ncf_get_fdb_for_query(fac->fdb_id, self, &p), NCF_STS_S_NORMAL);
    EXPECT_EQ(p, fac);
    EXPECT_EQ(ncf_get_fdb_for_query(fac->fdb_id, a, &p), ZEB_STS_NOSUCHFAC);
    fac_of("alpha")->fac_rfn = 77;
    EXPECT_EQ(ncf_get_fdb_for_query(77, a, &p), NCF_STS_S_NORMAL);
    EXPECT_EQ(p, fac);
    EXPECT_EQ(ncf_find_fdb_by_facid(78, a, &p), ZEB_STS_FATAL(ZEB_STS_NOSUCHFAC));

    std::vector<ncf_fdb_t *> started;
    uint32_t ctx = 0;
    while (zeb_sts_ok(ncf_get_next_started_fdb(&p, &ctx)))
        started.push_back(p);
    EXPECT_EQ(started, (std::vector<ncf_fdb_t *>{fac, f2}));
    EXPECT_EQ(p, nullptr);

    char buf[32];
    uint32_t len = 0;
    EXPECT_EQ(ncf_get_fac_name(buf, &len, f2), NCF_STS_S_NORMAL);
    EXPECT_STREQ(buf, "FAC2");
    EXPECT_EQ(len, 4u);

    ncf_adr_t id;
    char name[ERR_NODE_NAME_SIZE + 1];
    uint32_t attr = 0, credit = 1;
    self->ndb_credit = 12;
    EXPECT_EQ(ncf_get_node_info(fac, &id, name, &attr, &credit), NCF_STS_S_NORMAL);
    EXPECT_TRUE(ncf_is_own_node_id(&id));
    EXPECT_STREQ(name, "selfnode");
    EXPECT_EQ(attr, fac->fdb_attr);
    EXPECT_EQ(credit, 12u);
    ncf_adr_t aid;
    EXPECT_EQ(ncf_get_node_id(a, &aid), NCF_STS_S_NORMAL);
    EXPECT_EQ(std::memcmp(&aid, a->ndb_idp, sizeof aid), 0);
}

TEST_F(NcfQryTest, LinkChecks)
{
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_BE, 0, 0);
    self = ncf_get_own_ndb();
    ncf_ndb_t *a = peer("alpha", NCF_ROLE_TR);
    ncf_ndb_t *b = ncf_get_node_ptr("beta", nullptr);
    peer("selfnode", NCF_ROLE_BE);
    uint32_t id = 99;
    EXPECT_EQ(ncf_check_facility_link(fac, a, &id), ZEB_STS_NOSUCHFAC);
    EXPECT_EQ(id, 0u);
    fac->fdb_status |= ncf_fdb_st_started;
    fac_of("alpha")->fac_rfn = 5;
    EXPECT_EQ(ncf_check_facility_link(fac, a, &id), NCF_STS_S_NORMAL);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(ncf_check_facility_link(fac, self, &id), NCF_STS_S_NORMAL);
    EXPECT_EQ(id, fac->fdb_id);
    EXPECT_EQ(ncf_check_facility_link(fac, b, &id), NCF_STS_E_NOSUCHNOD);
    EXPECT_EQ(ncf_check_router_link(fac, a, &id), ZEB_STS_FATAL(ZEB_STS_TRNOQUO));
    EXPECT_EQ(id, 5u);
    fac_of("alpha")->fac_tr |= ncf_rol_quorum;
    EXPECT_EQ(ncf_check_router_link(fac, a, &id), ZEB_STS_TRINQUO);
}

TEST_F(NcfQryTest, VersionsByRole)
{
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_ndb_t *a = peer("alpha", NCF_ROLE_FE);
    ncf_ndb_t *b = peer("beta", NCF_ROLE_FE);
    ncf_ndb_t *c = peer("gamma", NCF_ROLE_FE);
    ncf_ndb_t *d = peer("delta", NCF_ROLE_BE);
    a->ndb_vers = 30200000;
    b->ndb_vers = 40200000;
    c->ndb_vers = 0; // ignored
    d->ndb_vers = 19940401;
    for (const char *n : {"alpha", "beta", "gamma"})
        fac_of(n)->fac_event_bits |= ncf_fev_zeb_fe_gain;
    uint32_t lo = 1, hi = 1;
    ncf_get_versions_by_role(fac, 1, 0, &lo, &hi);
    EXPECT_EQ(lo, 30200000u);
    EXPECT_EQ(hi, 40200000u);
    // The back end's gain was never reported: no peer of that pairing.
    ncf_get_versions_by_role(fac, 1, 2, &lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
    struct row_t {
        uint32_t own, peer, lowest, highest;
        int ok;
    } rows[] = {
        {1, 0, 0, 0, 1},
        {1, 0, 30200000, 0, 1},
        {1, 0, 30210000, 0, 0},
        {1, 0, 0, 40200000, 1},
        {1, 0, 0, 40199999, 0},
        {1, 2, 50000000, 1, 1}, // no peers: nothing out of bounds
        {7, 0, 1, 1, 1},        // no such pairing
    };
    for (const row_t &r : rows)
        EXPECT_EQ(ncf_check_version_by_role(fac, r.own, r.peer, r.lowest, r.highest), r.ok)
            << r.own << "/" << r.peer << " " << r.lowest << ".." << r.highest;
    EXPECT_TRUE(ncf_check_node_version(a, 30200000, 30200000));
    EXPECT_TRUE(ncf_check_node_version(b, 30210000, 0));
    EXPECT_FALSE(ncf_check_node_version(a, 30210000, 0));
    EXPECT_FALSE(ncf_check_node_version(b, 0, 40199999));
}

TEST_F(NcfQryTest, BackEndIsIsolatedWithoutRouterLinks)
{
    // No back end anywhere.
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    fac->fdb_status |= ncf_fdb_st_started;
    peer("alpha", NCF_ROLE_BE);
    uint32_t secs = 99;
    EXPECT_TRUE(ncf_is_be_isolated(&secs));
    EXPECT_EQ(secs, 0u);

    // A back end and router with one connected router and one back end.
    ncf_fdb_t *f2 = ncf_add_facility("FAC2", "selfnode", NCF_ROLE_BE | NCF_ROLE_TR, 0, 0);
    f2->fdb_status |= ncf_fdb_st_started;
    ncf_ndb_t *b = peer("beta", NCF_ROLE_TR, f2);
    ncf_ndb_t *g = peer("gamma", NCF_ROLE_BE, f2);
    peer("selfnode", NCF_ROLE_TR | NCF_ROLE_BE, f2);
    b->ndb_lw_inact = 30;
    g->ndb_lw_inact = 45;
    EXPECT_TRUE(ncf_is_be_isolated(nullptr));
    fac_of("beta", f2)->fac_event_bits |= ncf_fev_be_zeb_gain;
    fac_of("selfnode", f2)->fac_event_bits |= ncf_fev_be_zeb_gain | ncf_fev_zeb_be_gain; // not counted
    EXPECT_EQ(ncf__get_remote_tr_link_count(f2, &secs), 1u);
    EXPECT_EQ(secs, 30u);
    fac_of("gamma", f2)->fac_event_bits |= ncf_fev_zeb_be_gain;
    EXPECT_EQ(ncf__get_remote_tr_link_count(f2, &secs), 2u);
    EXPECT_EQ(secs, 45u);
    EXPECT_FALSE(ncf_is_be_isolated(&secs));
    EXPECT_EQ(secs, 45u);
}

TEST_F(NcfQryTest, IterationsAndNodeHandles)
{
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_ndb_t *a = peer("alpha", NCF_ROLE_FE | NCF_ROLE_BE);
    ncf_ndb_t *b = peer("beta", NCF_ROLE_TR);
    ncf_ndb_iter_t it{nullptr};
    uint32_t roles = 0;
    EXPECT_EQ(ncf_get_next_ndb(fac, &it, &roles), a);
    EXPECT_EQ(roles, NCF_ROLE_FE | NCF_ROLE_BE);
    EXPECT_EQ(ncf_get_next_ndb(fac, &it, &roles), b);
    EXPECT_EQ(roles, NCF_ROLE_TR);
    EXPECT_EQ(ncf_get_next_ndb(fac, &it, &roles), nullptr);
    EXPECT_EQ(it.p_ndb, nullptr);
    // Starting again from NULL restarts the one walk.
    EXPECT_EQ(ncf_get_next_ndb(fac, &it, &roles), a);

    std::vector<ncf_ndb_t *> all;
    uint32_t ctx = 0;
    while (ncf_ndb_t *p = ncf_scan_ndbs(&ctx))
        all.push_back(p);
    EXPECT_EQ(all, (std::vector<ncf_ndb_t *>{ncf_get_own_ndb(), a, b}));

    EXPECT_FALSE(ncf_is_cluster_member(a));
    EXPECT_FALSE(ncf_valid_ndb(nullptr));
    int on_stack = 0;
    EXPECT_FALSE(ncf_valid_ndb(&on_stack)); // never read: not in the database
}

TEST_F(NcfQryTest, ConversionTowardsAPeer)
{
    fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_ndb_t *a = peer("alpha", NCF_ROLE_FE);
    ddc_marshal_operation_t op;
    // Not yet known: nothing to convert to.
    EXPECT_EQ(ncf_get_arch_conversion(a, 0, &op), 0);
    // A peer of our own kind needs nothing either way.
    a->ndb_arch = ncf_get_own_ndb()->ndb_arch;
    EXPECT_EQ(ncf_get_arch_conversion(a, 0, &op), 0);
    EXPECT_EQ(ncf_get_arch_conversion(a, 1, &op), 0);
    // A big-endian peer, as the dictionary says.
    a->ndb_arch = ncf_arch_sparc;
    ddc_marshal_operation_t want;
    int in = ddc_get_marshal_op(ncf_arch_sparc, 1, ncf_get_own_ndb()->ndb_arch, &want);
    EXPECT_EQ(ncf_get_arch_conversion(a, 1, &op), in);
    EXPECT_EQ(op.mo_flags, want.mo_flags);
    int out = ddc_get_marshal_op(ncf_get_own_ndb()->ndb_arch, 0, ncf_arch_sparc, &want);
    EXPECT_EQ(ncf_get_arch_conversion(a, 0, &op), out);
    EXPECT_EQ(op.mo_flags, want.mo_flags);
    // The sender converts between byte orders; the receiver takes the bytes.
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 1);
    EXPECT_TRUE(op.mo_flags & DDC_MOP_SWAP);
}

} // namespace
