// The node and facility database: names and prefixes, look-ups, creation,
// sorted node lists, deferred node deletion, the dump and the log callback.
#include "ncf_fixture.h"

#include "knl/knl.h"
#include "runtime/env_prm.h"

#include <cctype>
#include <string>

using namespace ncf_test;

namespace {

// Sets one environment variable for the lifetime of the object. A null value unsets the variable
// instead, and the destructor unsets it in both cases, so a value present before the guard is not
// restored. Only the pointer to the name is kept, so the string must outlive the guard; string
// literals do.
struct env_guard_t {
    const char *name;
    explicit env_guard_t(const char *n, const char *v) : name(n)
    {
        if (v != nullptr)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~env_guard_t() { unsetenv(name); }
};

TEST_F(NcfTest, NameTypesFollowThePrefixesOfTheEnvironment)
{
    // One case: the optional prefix variable, the name to classify, the expected type and the text
    // expected in the caller's buffer. For a recognised prefix the copy is the rest of the name
    // (tunnel.beta gives beta), for a plain name the whole of it, and for an unknown one the empty
    // string.
    struct row_t {
        const char *env_name;  // a prefix variable to set, or nullptr
        const char *env_value;
        const char *name;
        ncf_name_t type;
        const char *copied;
    } rows[] = {
        {nullptr, nullptr, "alpha", ncf_realname, "alpha"},
        {nullptr, nullptr, "nosuch", ncf_realname, "nosuch"},
        {nullptr, nullptr, "tcp.alpha", ncf_tcppref, "alpha"},
        // the rest does not resolve, the whole name does: a plain name
        {nullptr, nullptr, "tcp.weird", ncf_realname, "tcp.weird"},
        // TCP/IP is enabled and knows neither
        {nullptr, nullptr, "tcp.nosuch", ncf_type_unknown, ""},
        {nullptr, nullptr, "gza.alpha", ncf_gzapref, "alpha"},
        // Ulvorn is never enabled here: the transport check reports it
        {nullptr, nullptr, "gza.nosuch", ncf_gzapref, "nosuch"},
        {nullptr, nullptr, "tunnel.beta", ncf_tunnelname, "beta"},
        {nullptr, nullptr, "tunnel.nosuch", ncf_type_unknown, ""},
        // a prefix alone names no node (not the own one)
        {nullptr, nullptr, "tcp.", ncf_type_unknown, ""},
        {"ZEB_TCP_PREFIX", "ip:", "ip:beta", ncf_tcppref, "beta"},
        {"ZEB_TCP_PREFIX", "ip:", "tcp.alpha", ncf_realname, "tcp.alpha"},
        {"ZEB_TUNNEL_PREFIX", "via-", "via-gamma", ncf_tunnelname, "gamma"},
        {"ZEB_GZA_PREFIX", "u/", "u/delta", ncf_gzapref, "delta"},
        // an empty prefix would match every name: the default stays
        {"ZEB_TCP_PREFIX", "", "alpha", ncf_realname, "alpha"},
        {"ZEB_TCP_PREFIX", "", "tcp.beta", ncf_tcppref, "beta"},
    };
    for (const row_t &r : rows) {
        // The guard lives for one pass of the loop, so a prefix set by one row is gone before the
        // next row runs. Changed prefixes take effect only if they are looked up again on later
        // calls; a value cached at first use would fail these rows. Rows without a variable still
        // need some name to unset.
        env_guard_t g(r.env_name != nullptr ? r.env_name : "ZEB_NCF_TEST_UNUSED", r.env_value);
        char buf[64];
        // The filler has no terminator, so a call that leaves the buffer untouched cannot pass for
        // one that wrote an empty string in the unknown rows.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(ncf_get_name_type(r.name, buf, sizeof buf), r.type) << r.name;
        EXPECT_STREQ(buf, r.copied) << r.name;
    }
    // The copy is bounded by the buffer.
    char small[4];
    // Four bytes hold three characters and the terminator: the prefix is taken off first, then
    // alpha is cut to alp. The type does not suffer from the cut.
    EXPECT_EQ(ncf_get_name_type("tcp.alpha", small, sizeof small), ncf_tcppref);
    EXPECT_STREQ(small, "alp");
    // A caller that wants only the type may pass no buffer, with a size of 0.
    EXPECT_EQ(ncf_get_name_type("alpha", nullptr, 0), ncf_realname);
}

TEST_F(NcfTest, TransportCheckReportsByStatus)
{
    ncf_adr_t id;
    EXPECT_EQ(ncf_resolve_node_name("alpha", &id), ZEB_STS_OK);
    ncf_adr_t want = id_of("alpha");
    EXPECT_EQ(knl_net_compare_ids(&id, &want), KNL_NET_ID_SAME);
    EXPECT_EQ(ncf_resolve_node_name("tcp.beta", &id), ZEB_STS_OK);
    EXPECT_EQ(ncf_resolve_node_name("nosuch", &id), ZEB_STS_ENOIPNAM);
    // Here the part after the prefix does resolve, so the name calls for a transport that is not
    // enabled, and the status reports that transport instead of a failed look-up.
    EXPECT_EQ(ncf_resolve_node_name("gza.alpha", &id), ZEB_STS_NOGZA);
    // Resolved by no transport: no transport is required, and TCP/IP (the
    // only one) did not find it.
    EXPECT_EQ(ncf_resolve_node_name("gza.nosuch", &id), ZEB_STS_ENOIPNAM);
    // No transport at all.
    knl_net_set_preference(0, 0);
    EXPECT_EQ(ncf_resolve_node_name("alpha", &id), ZEB_STS_ENOTRANSPORTS);
    // SetUp does not touch the transport preference, so the test puts it back itself. Left at 0, 0
    // it would make name resolution fail in tests that run later in the same process.
    knl_net_set_preference(2, 1);
    EXPECT_EQ(ncf_resolve_node_name("alpha", &id), ZEB_STS_OK);
}

TEST_F(NcfTest, NodeBlockIsCreatedWithItsFields)
{
    // Starting from -1 shows that the call itself writes the 0 for a newly made block.
    int existed = -1;
    ncf_ndb_t *a = ncf_get_node_ptr("alpha", &existed);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(a->ndb_size, NCF_NDB_SIZE);
    EXPECT_EQ(a->ndb_type, NCF_NDB_TYPE);
    EXPECT_STREQ(a->ndb_name, "alpha");
    EXPECT_STREQ(a->ndb_realname, "alpha");
    EXPECT_EQ(a->ndb_name_type, ncf_realname);
    EXPECT_EQ(a->ndb_rbsz, 2048u);
    EXPECT_EQ(a->ndb_reservation, 0x7u);
    EXPECT_EQ(a->ndb_arch, ncf_arch_unknown);
    EXPECT_EQ(a->ndb_arch_mon, 17);
    // The current id is reached through a pointer into the block itself, apart from ndb_id_create,
    // which holds the id at creation. A bytewise copy of a block would therefore still point at
    // the current id of the original.
    EXPECT_EQ(a->ndb_idp, &a->ndb_store_only);
    // Equals the ncf_lw_inact counter that SetUp sets to 60 before each test; changing it there
    // breaks this check.
    EXPECT_EQ(a->ndb_lw_inact, 60u);
    EXPECT_EQ(a->ndb_lwtimr, 20u);
    EXPECT_EQ(a->ndb_lwqtmo, 20u);
    EXPECT_NE(a->ndb_cimsg, nullptr);
    EXPECT_NE(a->ndb_ccmsg, nullptr);
    EXPECT_EQ(a->ndb_cn_count_links, 1u);
    ncf_adr_t want = id_of("alpha");
    EXPECT_EQ(knl_net_compare_ids(&a->ndb_id_create, &want), KNL_NET_ID_SAME);
    EXPECT_TRUE(ncf_is_valid_ndb(a));
    EXPECT_TRUE(ncf_valid_ndb(a));

    ncf_ndb_t *b = ncf_get_node_ptr("beta", &existed);
    // Sequence numbers are handed out one by one at creation, so two blocks made in a row differ
    // by exactly 1. The second request for alpha below returns the existing block and reports 1
    // through existed.
    EXPECT_EQ(b->ndb_sequence, a->ndb_sequence + 1);
    EXPECT_EQ(ncf_get_node_ptr("alpha", &existed), a);
    EXPECT_EQ(existed, 1);
    EXPECT_EQ(ncf_find_ndb_by_sequence(b->ndb_sequence), b);

    // A template: by name only, no creation id, no link count.
    ncf_ndb_t *t = ncf_get_node_ptr("al*", &existed);
    EXPECT_EQ(existed, 0);
    EXPECT_TRUE(t->ndb_status & ncf_ndb_st_template);
    EXPECT_EQ(t->ndb_id_create.size, 0u);
    EXPECT_EQ(t->ndb_cn_count_links, 0u);
    EXPECT_TRUE(ncf_is_template_name("a%b"));
    EXPECT_TRUE(ncf_is_template_name("a?b"));
    EXPECT_FALSE(ncf_is_template_name("alpha"));

    // A tunnel name marks the block; a name of type 0 still gets a block.
    ncf_ndb_t *tu = ncf_get_node_ptr("tunnel.gamma", &existed);
    // The block keeps the full name tunnel.gamma in ndb_name, as the chain below shows, while
    // ndb_realname holds the name without its prefix.
    EXPECT_TRUE(tu->ndb_status & ncf_ndb_st_tunneler);
    EXPECT_STREQ(tu->ndb_realname, "gamma");
    ncf_ndb_t *u = ncf_get_node_ptr("tcp.nosuch", &existed);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->ndb_name_type, ncf_type_unknown);
    EXPECT_STREQ(u->ndb_realname, "");

    // The chain follows the creation order.
    std::vector<std::string> chain;
    // Walks from the root header through ndb_next. Five names for six requests: asking for alpha a
    // second time added no block.
    for (ncf_ndb_t *p = ncf_g_roots.ndb_root->hdr_next; p != nullptr; p = p->ndb_next)
        chain.push_back(p->ndb_name);
    EXPECT_EQ(chain, (std::vector<std::string>{"alpha", "beta", "al*", "tunnel.gamma", "tcp.nosuch"}));
}

TEST_F(NcfTest, NodeIsFoundByNameCreationIdOrCurrentId)
{
    // The existed argument is optional; a caller that does not care passes null.
    ncf_ndb_t *a = ncf_get_node_ptr("alpha", nullptr);
    ncf_ndb_t *b = ncf_get_node_ptr("beta", nullptr);
    ncf_ndb_t *t = ncf_get_node_ptr("al*", nullptr);
    // Another name of the same address: by creation id.
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("alias-of-alpha"), a);
    // beta now answers for gamma's address: by current id.
    *b->ndb_idp = id_of("gamma");
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("gamma"), b);
    // Templates match by name only, in both directions.
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("al*"), t);
    // A pattern is compared as text and not expanded: a* would cover alpha, yet no block bears
    // that very name.
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("a*"), nullptr);
    EXPECT_TRUE(ncf_node_is_unknown("delta"));
    EXPECT_FALSE(ncf_node_is_unknown("alpha"));
    // A name that does not resolve matches by name only, and its block
    // (with no address in its creation id) matches no other name.
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("nosuch"), nullptr);
    ncf_ndb_t *n = ncf_get_node_ptr("nosuch", nullptr);
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("nosuch"), n);
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("nosuch2"), nullptr);
    ncf_ndb_t *d = ncf_get_node_ptr("delta", nullptr);
    EXPECT_NE(d, n);
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("delta"), d);

    ncf_ndb_t *f = nullptr;
    ncf_adr_t g = id_of("gamma");
    // Finds beta, since its current id was set to gamma's address above.
    EXPECT_EQ(ncf_find_ndb_by_id(&g, &f), NCF_STS_S_NORMAL);
    EXPECT_EQ(f, b);
    // Unlike ncf__get_node_ptr_in_ndb, this look-up compares names only and does not resolve the
    // alias to alpha's address. On failure it also clears the result, which still pointed to beta
    // from the call before.
    EXPECT_EQ(ncf_find_ndb_by_name("alias-of-alpha", &f), NCF_STS_E_NOSUCHNOD);
    EXPECT_EQ(f, nullptr);
    // The name is tried before the id: al* wins although the id passed belongs to beta. With a
    // name that no block has, the id decides, as the next call shows.
    EXPECT_EQ(ncf_find_ndb("al*", &g, &f), NCF_STS_S_NORMAL);
    EXPECT_EQ(f, t);
    EXPECT_EQ(ncf_find_ndb("anything", &g, &f), NCF_STS_S_NORMAL);
    EXPECT_EQ(f, b);
}

TEST_F(NcfTest, FacilitiesShareTheOwnNode)
{
    // The third argument gives the roles of the own node, the fourth the roles that are to call
    // out. FAC1 asks for call-out as frontend and backend but is only frontend and router, so the
    // backend request is dropped. The last argument turns on ncf_fdb_at_feshare, which FAC2
    // therefore lacks.
    ncf_fdb_t *f1 = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_FE | NCF_ROLE_TR, NCF_ROLE_FE | NCF_ROLE_BE, 1);
    ncf_fdb_t *f2 = ncf_add_facility("Fac2", "selfnode", NCF_ROLE_BE, NCF_ROLE_BE, 0);
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f2->fdb_id, f1->fdb_id + 1);
    EXPECT_EQ(f1->fdb_size, NCF_FDB_SIZE);
    EXPECT_EQ(f1->fdb_type, NCF_FDB_TYPE);
    // Call-out only for roles the node has.
    EXPECT_EQ(f1->fdb_attr, (uint32_t)(ncf_fdb_at_is_fe | ncf_fdb_at_is_zeb | ncf_fdb_at_fe_call_out | ncf_fdb_at_feshare));
    EXPECT_EQ(f2->fdb_attr, (uint32_t)(ncf_fdb_at_is_be | ncf_fdb_at_be_call_out));
    // Sets the call-out roles anew instead of adding to them: the frontend call-out given at
    // creation is gone and only the router one remains.
    ncf_set_call_out(f1, NCF_ROLE_TR);
    EXPECT_EQ(f1->fdb_attr & 0x38u, (uint32_t)ncf_fdb_at_tr_call_out);

    ncf_ndb_t *self = ncf_get_own_ndb();
    ASSERT_NE(self, nullptr);
    EXPECT_STREQ(self->ndb_name, "selfnode");
    uint32_t order = 9, platform = 0;
    knl_gethostplatform(&order, &platform);
    EXPECT_EQ((uint32_t)self->ndb_arch, platform);
    EXPECT_EQ(self->ndb_idp->cpl_flg, 1u);
    EXPECT_TRUE(ncf_is_own_node_id(self->ndb_idp));
    ncf_adr_t other = id_of("alpha");
    EXPECT_FALSE(ncf_is_own_node_id(&other));
    EXPECT_TRUE(ncf_is_cluster_member(self));

    EXPECT_EQ(ncf_get_fdb_by_id(f2->fdb_id), f2);
    // Facility names are compared without regard to case: the facility was created as Fac2 and is
    // found as fac2 and as FAC2.
    EXPECT_EQ(ncf_find_fdb_by_name("fac2"), f2);
    EXPECT_TRUE(ncf_facility_exists("FAC2"));
    EXPECT_FALSE(ncf_facility_exists("FAC3"));
    EXPECT_EQ(ncf_recheck_fdb(f1), f1);
    EXPECT_EQ(ncf_recheck_fdb(nullptr), nullptr);
    EXPECT_TRUE(ncf_fdb_is_indexed(f1));

    // The id is saved first because the block must not be read once it is deleted; afterwards f2
    // serves only as an address to look for.
    uint32_t id2 = f2->fdb_id;
    ncf_delete_fdb(f2);
    EXPECT_EQ(ncf_get_fdb_by_id(id2), nullptr);
    EXPECT_EQ(ncf_recheck_fdb(f2), nullptr); // gone: found by address, never read
    // Deletion also takes the block out of the facility chain, leaving FAC1 both first and last.
    EXPECT_EQ(ncf_g_roots.fdb_root->hdr_next, f1);
    EXPECT_EQ(f1->fdb_next, nullptr);
}

TEST_F(NcfTest, NodeListIsSortedByNetworkId)
{
    ncf_fdb_t *f = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    // The nodes are added out of order on purpose: by address they are 4, 1, 3, 2, so a list that
    // merely kept the insertion order would fail.
    for (const char *n : {"delta", "alpha", "gamma", "beta"}) {
        ncf_adr_t id = id_of(n);
        ASSERT_NE(ncf_add_node_to_facility(f, n, &id, NCF_ROLE_FE), nullptr);
    }
    // Two nodes that no name resolves, given the same id: insertion order.
    ncf_adr_t same = id_of("gamma");
    ncf_add_node_to_facility(f, "x1", &same, NCF_ROLE_BE);
    ncf_add_node_to_facility(f, "x2", &same, NCF_ROLE_BE);
    // No roles: a node block, no node-in-facility block.
    ncf_ndb_t *none = ncf_add_node_to_facility(f, "zeta-none", nullptr, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(ncf_get_fac(none, f), nullptr);

    // Reads the names along the facility's node chain at the time of the call, so the same lambda
    // serves before and after the re-sort. The own node is not in this chain, which is why
    // selfnode is missing from the expected lists.
    auto order = [&] {
        std::vector<std::string> v;
        for (ncf_fac_t *p = f->fdb_nlink; p != nullptr; p = p->fac_nlink)
            v.push_back(p->fac_ndb->ndb_name);
        return v;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"alpha", "beta", "gamma", "x1", "x2", "delta"}));

    // beta's id changes with a link gain: the re-sort moves it.
    ncf_ndb_t *b = ncf__get_node_ptr_in_ndb("beta");
    uint8_t addr[4] = {10, 0, 0, 50};
    knl_net_init_id(b->ndb_idp);
    ASSERT_TRUE(knl_net_append_id(b->ndb_idp, knl_net_inet, addr, 4, nullptr));
    ncf_resort_node_lists(b);
    EXPECT_EQ(order(), (std::vector<std::string>{"alpha", "gamma", "x1", "x2", "delta", "beta"}));

    ncf_fac_t *fa = ncf_get_fac(b, f);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->fac_size, NCF_FAC_SIZE);
    EXPECT_EQ(fa->fac_type, NCF_FAC_TYPE);
    EXPECT_EQ(fa->fac_fe, (uint32_t)ncf_rol_cfg);
    EXPECT_LE(fa->fac_sort_id, 32767u);
}

TEST_F(NcfTest, NodeDeletionIsDeferredOverThreePasses)
{
    ncf_fdb_t *f = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_ndb_t *a = ncf_add_node_to_facility(f, "alpha", nullptr, NCF_ROLE_FE);
    // Set by hand so that the check further down proves that the deletion clears the flag.
    a->ndb_status |= ncf_ndb_st_configured;
    a->ndb_connect_tid = 0;
    // An event queued before the deletion carries the pointer.
    ncf_report_link_gain(a);
    // FAC1 is the only facility alpha belongs to, so removing it from there also starts the
    // deletion of the node block.
    ASSERT_EQ(ncf_remove_node_from_facility(f, a), ZEB_STS_OK);
    // Rejected at once, still found by name until the countdown ends.
    EXPECT_FALSE(ncf_is_valid_ndb(a));
    EXPECT_FALSE(ncf_valid_ndb(a));
    EXPECT_FALSE(a->ndb_status & ncf_ndb_st_configured);
    // From here on ndb_size holds the countdown, starting at 3, instead of the block's size. Code
    // that takes ndb_size for a length must therefore check the block's validity first.
    EXPECT_EQ(a->ndb_size, 3u);
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("alpha"), a);
    // The look-up by sequence number refuses a block under deletion, while the look-up by name
    // just above still returns it.
    EXPECT_EQ(ncf_find_ndb_by_sequence(a->ndb_sequence), nullptr);
    // A second deletion is ignored.
    ncf_delete_ndb(a);
    EXPECT_EQ(a->ndb_size, 3u);
    // An event queued during the countdown still finds the block.
    ncf_report_link_clear(a);
    // The fixture repeats the dispatch until no event is pending, so the whole countdown runs
    // within this call. After it, the pointer a may be compared or passed on, but not followed.
    dispatch();
    // The recorder does not listen for ncf_ev_delete_ndb, so the deletion passes leave no entry
    // here.
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].code, (uint32_t)ncf_ev_link_gain);
    // The recorder fills in a name only if a scan of the database still finds the block, so this
    // text proves that the block was there when the event arrived.
    EXPECT_EQ(seen()[0].node, "alpha");
    EXPECT_EQ(seen()[1].code, (uint32_t)ncf_ev_link_clear);
    EXPECT_EQ(seen()[1].node, "alpha");
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("alpha"), nullptr);
    EXPECT_EQ(f->fdb_nlink, nullptr);
    // A stray deletion event for a freed block changes nothing.
    ncf_hdl_delete_ndb(env_sbs_ncf, ncf_ev_delete_ndb, &a, sizeof a);
}

TEST_F(NcfTest, NodeDeletedWhileStillInAFacilityLeavesNoDanglingPointer)
{
    ncf_fdb_t *f = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_adr_t id = id_of("alpha");
    ncf_ndb_t *a = ncf_add_node_to_facility(f, "alpha", &id, NCF_ROLE_FE);
    ncf_fac_t *fa = ncf_get_fac(a, f);
    // Deletes the node directly, without taking it out of the facility first. The node-in-facility
    // block stays behind, so its pointer to the node has to be cleared, and fa can still be read
    // after the dispatch.
    ncf_delete_ndb(a);
    dispatch();
    EXPECT_EQ(fa->fac_ndb, nullptr);
    ncf_ndb_t *list[4];
    // The list builder has to cope with an entry whose node is gone: it leaves the entry out and
    // reports an empty list.
    EXPECT_EQ(ncf_get_address_list(f, NCF_KIND_CONFIGURED, NCF_SEL_TR_FES, list, 4), NCF_STS_W_EMPTYLIST);
}

TEST_F(NcfTest, NodeInTwoFacilitiesOutlivesOneOfThem)
{
    ncf_fdb_t *f1 = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_fdb_t *f2 = ncf_add_facility("FAC2", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_ndb_t *a = ncf_add_node_to_facility(f1, "alpha", nullptr, NCF_ROLE_FE);
    // Both facilities refer to the same node block; only the node-in-facility blocks are separate.
    EXPECT_EQ(ncf_add_node_to_facility(f2, "alpha", nullptr, NCF_ROLE_BE), a);
    ncf_fac_t *fa1 = ncf_get_fac(a, f1);
    // A facility can hold a pointer of its own to one of its node-in-facility blocks. It is
    // planted here by hand to show that removing the node resets it, as it would otherwise point
    // to a block that is gone.
    f1->fdb_qmbe = fa1;
    ASSERT_EQ(ncf_remove_node_from_facility(f1, a), ZEB_STS_OK);
    EXPECT_EQ(f1->fdb_qmbe, nullptr);
    dispatch();
    EXPECT_TRUE(ncf_valid_ndb(a));
    EXPECT_EQ(ncf_get_fac(a, f1), nullptr);
    ncf_fac_t *fa2 = ncf_get_fac(a, f2);
    ASSERT_NE(fa2, nullptr);
    // Facility deletion's path: unlink from the node, then the block.
    ncf_release_node_from_fac(a, fa2);
    EXPECT_FALSE(ncf_is_valid_ndb(a));
    ncf_delete_fac(fa2);
    EXPECT_EQ(f2->fdb_nlink, nullptr);
    dispatch();
    EXPECT_EQ(ncf__get_node_ptr_in_ndb("alpha"), nullptr);
}

TEST_F(NcfTest, RoleControlBlocks)
{
    ncf_rcb_t *r = ncf_get_rcb();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rcb_size, NCF_RCB_SIZE);
    EXPECT_EQ(r->rcb_type, NCF_RCB_TYPE);
    EXPECT_EQ(r->rcb_reason_bits, 0u);
    EXPECT_EQ(r->rcb_ok_call, nullptr);
    // A block obtained from ncf_get_rcb hangs below rcb_root until ncf_free_rcb takes it off, so
    // the root shows whether one is still in use.
    EXPECT_TRUE(rdm_has_children(ncf_g_roots.rcb_root, ncf_dt_rcb));
    ncf_free_rcb(r);
    EXPECT_FALSE(rdm_has_children(ncf_g_roots.rcb_root, ncf_dt_rcb));
}

// A dump sink that collects the output in a string. The base has to stay the first member, because
// sink_write casts the pointer to it back to the whole structure.
struct sink_t {
    cifshow_dump_sink_t base;
    std::string text;
};
// Appends the text and returns its length as the number of characters written.
size_t sink_write(cifshow_dump_sink_t *s, const char *t)
{
    reinterpret_cast<sink_t *>(s)->text += t;
    return std::strlen(t);
}

TEST_F(NcfTest, DumpWritesEveryBlockWithItsFields)
{
    sink_t s{{sink_write, nullptr, 1}, ""};
    // The role passed in decides, not that of the process, which is still the ACP here.
    ncf_show_structures(env_role_application, &s.base);
    EXPECT_EQ(s.text, "\n\nNCF not active in this process\n");

    s.text.clear();
    ncf_show_structures(env_role_acp, &s.base);
    EXPECT_EQ(s.text, "NCF - no NDBs\nNCF - no FDBs\nNCF - no FACs\nNCF - no RCBs\n");

    ncf_fdb_t *f = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_TR, 0, 0);
    ncf_ndb_t *a = ncf_add_node_to_facility(f, "alpha", nullptr, NCF_ROLE_FE | NCF_ROLE_BE);
    ncf_rcb_t *r = ncf_get_rcb();
    // Ties the role control block to the facility; its heading below then names FAC1.
    r->rcb_fdbe = f;
    s.text.clear();
    ncf_show_structures(env_role_acp, &s.base);
    const std::string &t = s.text;
    char head[128];
    // The headings contain the block's address, so the expected text is built at run time with the
    // same %p format. For selfnode only the part before the address is compared.
    std::snprintf(head, sizeof head, "\n\nNDB alpha at %p\n\n", (void *)a);
    EXPECT_NE(t.find(head), std::string::npos) << t.substr(0, 400);
    EXPECT_NE(t.find("\n\nNDB selfnode at "), std::string::npos);
    std::snprintf(head, sizeof head, "\n\nFDB FAC1 at %p\n\n", (void *)f);
    EXPECT_NE(t.find(head), std::string::npos);
    std::snprintf(head, sizeof head, "\n\nFAC at %p, facility: FAC1, link alpha\n\n", (void *)ncf_get_fac(a, f));
    EXPECT_NE(t.find(head), std::string::npos);
    EXPECT_NE(t.find("\nNCF - no FECFG this FAC\n"), std::string::npos);
    EXPECT_NE(t.find("\nNCF - no NEWTR this FAC\n"), std::string::npos);
    std::snprintf(head, sizeof head, "\n\nRCB at %p, facility: FAC1\n\n", (void *)r);
    EXPECT_NE(t.find(head), std::string::npos);
    // Fields through the type dictionary, the counters included.
    for (const char *field : {"ndb_size: 1124", "ndb_name: alpha", "ndb_cn_sysb_gather_pbs_recd: 0",
                              "ndb_cn_link_auto_isolated: 0", "fdb_f_name: FAC1", "fdb_cn_facility_spare_5: 0",
                              "fac_size: 100", "rcb_type: 96"})
        EXPECT_NE(t.find(field), std::string::npos) << field;
    ncf_free_rcb(r);
}

TEST_F(NcfTest, RecordLayoutsMatchTheirDictionaryEntries)
{
    // The dictionary describes each of these records apart from its C++ structure, so both must be
    // changed together. The dump test also spells out the sizes 1124 and 100, which a change of
    // layout has to follow.
    EXPECT_EQ(ddc_dtype_size(ncf_dt_ndb), (uint32_t)sizeof(ncf_ndb_t));
    EXPECT_EQ(ddc_dtype_size(ncf_dt_fdb), (uint32_t)sizeof(ncf_fdb_t));
    EXPECT_EQ(ddc_dtype_size(ncf_dt_fac), (uint32_t)sizeof(ncf_fac_t));
    EXPECT_EQ(ddc_dtype_size(ncf_dt_rcb), (uint32_t)sizeof(ncf_rcb_t));
    for (int32_t t : {ncf_dt_ndb, ncf_dt_fdb, ncf_dt_fac, ncf_dt_rcb, ncf_dt_newtr, ncf_dt_fecfg, ncf_dt_trfac,
                      ncf_dt_hdr, ncf_dt_ndb_hdr, ncf_dt_fdb_hdr, ncf_dt_fac_hdr, ncf_dt_fac_hist}) {
        EXPECT_EQ(ddc_check_dtype(t), ZEB_STS_OK) << ddc_dtype_name(t);
    }
    // A field at its native offset.
    struct probe_t {
        // Equal sizes would not reveal two fields swapped within a record, so chosen fields are
        // also compared by offset, several of them far into their records.
        int32_t dtype;
        const char *field;
        size_t offset;
    } probes[] = {
        {ncf_dt_ndb, "ndb_cn_checksum_ena", offsetof(ncf_ndb_t, ndb_cn_checksum_ena)},
        {ncf_dt_ndb, "ndb_cn_ncf_failtext", offsetof(ncf_ndb_t, ndb_cn_ncf_failtext)},
        {ncf_dt_ndb, "ndb_arch", offsetof(ncf_ndb_t, ndb_arch)},
        {ncf_dt_ndb, "ndb_knlhdl", offsetof(ncf_ndb_t, ndb_knlhdl)},
        {ncf_dt_fdb, "fdb_cn_ncf_fe_in_prog", offsetof(ncf_fdb_t, fdb_cn_ncf_fe_in_prog)},
        {ncf_dt_fdb, "fdb_cn_facility_spare_5", offsetof(ncf_fdb_t, fdb_cn_facility_spare_5)},
        {ncf_dt_fac, "fac_his", offsetof(ncf_fac_t, fac_his)},
        {ncf_dt_rcb, "rcb_fail_call", offsetof(ncf_rcb_t, rcb_fail_call)},
    };
    for (const probe_t &p : probes) {
        struct found_t {
            const char *name;
            // Stays at UINT32_MAX if the callback is never called, so a field that is not found
            // fails the comparison instead of passing as offset 0. The lambda captures nothing and
            // reaches this object through its last argument.
            uint32_t offset = UINT32_MAX;
        } found{p.field};
        const ddc_dsdef_t *def = ddc_dtype_dsdef(p.dtype);
        ASSERT_NE(def, nullptr);
        ddc_offset_t off = 0;
        ASSERT_EQ(ddc_for_named_field(p.dtype, &off, p.field,
                                      [](const char *, uint32_t, const char *, uint32_t, ddc_offset_t *o,
                                         void *u) { static_cast<found_t *>(u)->offset = (uint32_t)*o; },
                                      &found),
                  ZEB_STS_OK)
            << p.field;
        EXPECT_EQ(found.offset, p.offset) << p.field;
    }
}

// The log writes a message with its first letter in lower case.
bool log_has(const std::string &log, std::string line)
{
    // The line is taken by value because it is changed here: "Facility FACL" is looked for as
    // "facility FACL". The cast keeps the argument within the range that tolower accepts.
    line[0] = (char)std::tolower((unsigned char)line[0]);
    return log.find(line) != std::string::npos;
}

TEST_F(NcfTest, LogCallbackCountsAndLogsTheEvents)
{
    ncf_fdb_t *f = ncf_add_facility("FACL", "selfnode", NCF_ROLE_TR | NCF_ROLE_BE | NCF_ROLE_FE, 0, 0);
    ncf_ndb_t *a = ncf_add_node_to_facility(f, "alpha", nullptr, NCF_ROLE_FE);
    ncf_ndb_t *self = ncf_get_own_ndb();
    env_node_counters_t *nc = env_get_node_counters();
    // The node counters are not reset between tests, so their values are noted here and only the
    // differences are checked. The counters in the facility and in alpha start afresh with their
    // blocks and are compared as plain numbers.
    uint32_t up0 = nc->ncf_facility_up, down0 = nc->ncf_facility_down, trg0 = nc->tr_link_gains,
             beg0 = nc->be_link_gains;
    struct row_t {
        uint32_t code;
        ncf_ndb_t *node;
        const char *line; // nullptr: nothing logged
    } rows[] = {
        {ncf_ev_link_loss, a, nullptr},
        {ncf_ev_link_gain, a, nullptr},
        {ncf_ev_facility_up, self, nullptr},
        {ncf_ev_facility_down, self, "Facility FACL stopped on node selfnode"},
        {ncf_ev_zeb_fe_loss, a, "Facility FACL lost Frontend node alpha"},
        {ncf_ev_zeb_be_loss, a, "Facility FACL lost backend node alpha"},
        {ncf_ev_zeb_fe_gain, a, "Facility FACL started on node alpha as frontend"},
        {ncf_ev_zeb_be_gain, a, "Facility FACL started on node alpha as backend"},
        {ncf_ev_zeb_fqm_loss, a, nullptr},
        {ncf_ev_fe_zeb_loss, a, "Current router lost for facility FACL"},
        {ncf_ev_fe_zeb_nocur, a, "Current router search failed for facility FACL"},
        {ncf_ev_fe_zeb_gain, a, "Node alpha now a router for facility FACL"},
        {ncf_ev_be_zeb_loss, a, "Facility FACL lost Router node alpha"},
        {ncf_ev_be_zeb_gain, a, "Facility FACL started on node alpha as router"},
        {ncf_ev_fqm_zeb_loss, a, nullptr},
        {ncf_ev_rou_quo_gain, self, "Router is quorate in facility FACL"},
        {ncf_ev_rou_quo_loss, self, "Router has no quorum in facility FACL"},
        {ncf_ev_be_quo_gain, self, "Backend is quorate in facility FACL"},
        {ncf_ev_be_quo_loss, self, "Backend has no quorum in facility FACL"},
        {ncf_ev_mod_add_fe, a, "Facility FACL extended with frontend alpha"},
        {ncf_ev_mod_add_tr, a, "Facility FACL extended with router alpha"},
        {ncf_ev_mod_add_be, a, "Facility FACL extended with backend alpha"},
        {ncf_ev_mod_del_fe, a, "Facility FACL modified: alpha no longer a frontend"},
        {ncf_ev_mod_del_tr, a, "Facility FACL modified: alpha no longer a router"},
        {ncf_ev_mod_del_be, a, "Facility FACL modified: alpha no longer a backend"},
    };
    for (const row_t &r : rows) {
        // The log is read from its file after a flush and only grows, so the text beyond the
        // earlier length is what this event added. The event is merely queued by ncf_gen_evt;
        // without the dispatch before the second read, nothing would be there yet.
        size_t before = read_log().size();
        ncf_gen_evt(r.code, r.node, r.code <= 1 ? nullptr : f);
        dispatch();
        std::string added = read_log().substr(before);
        if (r.line == nullptr)
            EXPECT_EQ(added, "") << ncf_ev_names[r.code];
        else
            EXPECT_TRUE(log_has(added, r.line)) << ncf_ev_names[r.code] << ": " << added;
    }
    EXPECT_EQ(a->ndb_cn_ncf_link_loss, 1u);
    EXPECT_EQ(a->ndb_cn_ncf_link_gain, 1u);
    // The start of a facility is counted although its row logs nothing. The totals here hold for
    // one pass over the table, so a new or repeated row can change them.
    EXPECT_EQ(nc->ncf_facility_up, up0 + 1);
    EXPECT_EQ(nc->ncf_facility_down, down0 + 1);
    EXPECT_EQ(nc->tr_link_gains, trg0 + 2);
    EXPECT_EQ(nc->be_link_gains, beg0 + 1);
    for (uint32_t *c : {&f->fdb_cn_ncf_tr_fe_loss, &f->fdb_cn_ncf_tr_be_loss, &f->fdb_cn_ncf_tr_fe_gain,
                        &f->fdb_cn_ncf_tr_be_gain, &f->fdb_cn_ncf_tr_fqm_loss, &f->fdb_cn_ncf_fe_tr_loss,
                        &f->fdb_cn_ncf_fe_tr_nocur, &f->fdb_cn_ncf_fe_tr_gain, &f->fdb_cn_ncf_be_tr_loss,
                        &f->fdb_cn_ncf_be_tr_gain, &f->fdb_cn_ncf_fqm_tr_loss})
        EXPECT_EQ(*c, 1u);

    // A facility whose deletion is pending: counted, not logged.
    f->fdb_state |= ncf_fdb_state_delpend;
    size_t before = read_log().size();
    ncf_gen_evt(ncf_ev_facility_down, self, f);
    ncf_gen_evt(ncf_ev_zeb_fe_loss, a, f);
    dispatch();
    EXPECT_EQ(read_log().substr(before), "");
    EXPECT_EQ(nc->ncf_facility_down, down0 + 2);
    // Still 1 from the table: with the deletion pending, the facility's own counter is left alone,
    // whereas the node-wide count of stopped facilities went up once more.
    EXPECT_EQ(f->fdb_cn_ncf_tr_fe_loss, 1u);
    f->fdb_state = 0;

    // A node without a name, and a facility that is gone: "(Null)".
    before = read_log().size();
    ncf_gen_evt(ncf_ev_zeb_fe_loss, nullptr, nullptr);
    dispatch();
    EXPECT_TRUE(log_has(read_log().substr(before), "Facility (Null) lost Frontend node (Null)"));
}

TEST_F(NcfTest, FailedLinksGoIntoARingOfTen)
{
    env_node_counters_t *nc = env_get_node_counters();
    // Starts near the end so that three entries cross the wrap: they go into slots 8, 9 and 0, and
    // the next free slot is then 1.
    nc->ncf_acceptfailnext = 8;
    ncf_LogFailLink("alpha", NCF_STS_E_REFUSED);
    ncf_LogFailLink("a-node-name-that-is-much-longer-than-forty-characters", NCF_STS_E_REFUSED);
    ncf_LogFailLink("gamma", NCF_STS_E_NOSUCHNOD);
    EXPECT_STREQ(nc->ncf_acceptfaillink8, "alpha");
    EXPECT_STREQ(nc->ncf_acceptfailrsn8, "Connection refused by remote host");
    // The name is cut to 39 characters plus the terminator, so a long one does not run into the
    // neighbouring field.
    EXPECT_EQ(std::strlen(nc->ncf_acceptfaillink9), 39u);
    EXPECT_STREQ(nc->ncf_acceptfaillink0, "gamma");
    // The reason stored is the message text that belongs to the status, not its number.
    EXPECT_STREQ(nc->ncf_acceptfailrsn0, "No such Node defined");
    EXPECT_EQ(nc->ncf_acceptfailnext, 1u);
}

} // namespace
