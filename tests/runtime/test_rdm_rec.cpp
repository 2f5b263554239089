// Typed records: creation under parents and type roots, searches with
// contexts, extra links, matching searches, sorting, deletion, the
// alloc/adopt pair, and the dump helpers.
#include <gtest/gtest.h>

#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/rdm.h"
#include "runtime/rdm_int.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Small record types in slots of a subsystem that registers none (and that
// the other tests of this program leave alone).
struct trec_t {
    uint32_t id;
    uint32_t key;
    const char *name;
};

constexpr int32_t dt_a = DDC_DTYPE(env_sbs_oor, 101); // parents
constexpr int32_t dt_b = DDC_DTYPE(env_sbs_oor, 102); // children
constexpr int32_t dt_c = DDC_DTYPE(env_sbs_oor, 103); // grandchildren
constexpr int32_t dt_d = DDC_DTYPE(env_sbs_oor, 104); // linked only
// Never created before its test.  Type roots stay for the life of the
// process, so each run of that test (--gtest_repeat) takes a slot of its own.
constexpr int32_t dt_never_slots[] = {105, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118};
constexpr int32_t dt_roots = DDC_DTYPE(env_sbs_oor, 106); // created without a parent

const char *const rqe_desc[] = {"%5UQwords", ""};

class RdmRec : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static const char *const desc[] = {"%ULid%ULkey", "%C*name", ""};
        const struct {
            const char *name;
            int32_t dtype;
        } types[] = {{"oor_a_t", dt_a}, {"oor_b_t", dt_b}, {"oor_c_t", dt_c},
                     {"oor_d_t", dt_d}, {"oor_roots_t", dt_roots}};
        for (const auto &t : types)
            ddc_define_ds(t.name, t.dtype, sizeof(trec_t), alignof(trec_t), 0, nullptr, "", desc);
        static char names[std::size(dt_never_slots)][24];
        for (size_t i = 0; i < std::size(dt_never_slots); i++) {
            std::snprintf(names[i], sizeof names[i], "oor_never%u_t", (unsigned)i);
            ddc_define_ds(names[i], DDC_DTYPE(env_sbs_oor, dt_never_slots[i]), sizeof(trec_t), alignof(trec_t), 0,
                          nullptr, "", desc);
        }
    }

    // A type of the slots above that has no root yet; 0 when all have one.
    static int32_t unrooted_type()
    {
        for (int32_t slot : dt_never_slots)
            if (rdm_type_root(DDC_DTYPE(env_sbs_oor, slot)) == nullptr)
                return DDC_DTYPE(env_sbs_oor, slot);
        return 0;
    }

    trec_t *make(uint32_t sbs, void *parent, int32_t dtype, uint32_t id, uint32_t key = 0, const char *name = nullptr)
    {
        auto *r = static_cast<trec_t *>(RDM_CREATE(sbs, parent, dtype));
        r->id = id;
        r->key = key;
        r->name = name;
        return r;
    }

    static std::vector<uint32_t> ids(void *rec, int32_t dtype)
    {
        std::vector<uint32_t> v;
        uint32_t ctx = 0;
        while (auto *r = static_cast<trec_t *>(rdm_find(rec, dtype, &ctx)))
            v.push_back(r->id);
        return v;
    }
};

TEST_F(RdmRec, ChildrenInCreationOrderAndParentByItsType)
{
    trec_t *p = make(env_sbs_api, nullptr, dt_a, 1);
    trec_t *b1 = make(env_sbs_api, p, dt_b, 10);
    trec_t *b2 = make(env_sbs_api, p, dt_b, 11);
    trec_t *b3 = make(env_sbs_api, p, dt_b, 12);
    make(env_sbs_api, p, dt_c, 20);

    EXPECT_EQ(ids(p, dt_b), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(ids(p, dt_c), (std::vector<uint32_t>{20}));
    EXPECT_EQ(ids(p, dt_d), std::vector<uint32_t>{});
    // links are symmetric: a child finds its parent by the parent's type
    uint32_t ctx = 0;
    EXPECT_EQ(rdm_find(b2, dt_a, &ctx), p);
    EXPECT_EQ(rdm_find(b2, dt_a, &ctx), nullptr);
    EXPECT_EQ(rdm_parent(b3), p);
    EXPECT_EQ(rdm_dtype(b1), dt_b);
    EXPECT_EQ(rdm_first(p, dt_b), b1);
    EXPECT_EQ(rdm_has_children(p, dt_b), 1);
    EXPECT_EQ(rdm_has_children(b1, dt_c), 0);
    // the data is cleared and 16-byte aligned
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b1) % rdm_k_align, 0u);

    // the context numbers are the entries' sequence numbers plus one
    ctx = 0;
    rdm_find(p, dt_b, &ctx);
    EXPECT_EQ(ctx, 2u);
    rdm_find(p, dt_b, &ctx);
    EXPECT_EQ(ctx, 3u);
    RDM_DELETE(env_sbs_api, p);
}

TEST_F(RdmRec, TypeRoots)
{
    const int32_t dt_never = unrooted_type();
    ASSERT_NE(dt_never, 0) << "every spare type slot has a root: too many repeats";
    // before any record of the type: nothing, and no root made
    uint32_t ctx = 0;
    EXPECT_EQ(rdm_find(nullptr, dt_never, &ctx), nullptr);
    EXPECT_EQ(rdm_type_root(dt_never), nullptr);
    // rdm_first makes the root and still finds nothing
    EXPECT_EQ(rdm_first(nullptr, dt_never), nullptr);
    ASSERT_NE(rdm_type_root(dt_never), nullptr);

    trec_t *r1 = make(env_sbs_api, nullptr, dt_roots, 1);
    trec_t *r2 = make(env_sbs_api, nullptr, dt_roots, 2);
    EXPECT_EQ(ids(nullptr, dt_roots).size() >= 2, true);
    // the parent of a record made without one is the root's data address
    EXPECT_NE(rdm_parent(r1), nullptr);
    EXPECT_EQ(rdm_parent(r1), rdm_data_of(rdm_type_root(dt_roots)));
    EXPECT_EQ(rdm_parent(r1), rdm_parent(r2));
    RDM_DELETE(env_sbs_api, r1);
    RDM_DELETE(env_sbs_api, r2);
    EXPECT_EQ(ids(nullptr, dt_roots), std::vector<uint32_t>{});
    EXPECT_NE(rdm_type_root(dt_roots), nullptr); // roots stay
}

TEST_F(RdmRec, DeleteTakesDescendantsEachUnderItsOwnSubsystem)
{
    trec_t *p = make(env_sbs_rsc, nullptr, dt_a, 1);
    trec_t *b = make(env_sbs_crm, p, dt_b, 2);
    make(env_sbs_jnl, b, dt_c, 3);
    make(env_sbs_jnl, b, dt_c, 4);
    trec_t *other = make(env_sbs_quo, nullptr, dt_d, 5); // only linked to p
    rdm_link(p, other);
    rdm_link(other, b); // and to the child, the other way round
    uint32_t ctx = 0;
    EXPECT_EQ(rdm_find(other, dt_a, &ctx), p);

    rdm_node_counters_t before = *rdm_g_counters;
    RDM_DELETE(env_sbs_rsc, p);
    EXPECT_EQ(rdm_g_counters->rdm_free_rsc, before.rdm_free_rsc + 1);
    EXPECT_EQ(rdm_g_counters->rdm_free_crm, before.rdm_free_crm + 1);
    EXPECT_EQ(rdm_g_counters->rdm_free_jnl, before.rdm_free_jnl + 2);
    EXPECT_EQ(rdm_g_counters->rdm_free_quo, before.rdm_free_quo);
    // the linked record survives and has lost both links
    ctx = 0;
    EXPECT_EQ(rdm_find(other, dt_a, &ctx), nullptr);
    ctx = 0;
    EXPECT_EQ(rdm_find(other, dt_b, &ctx), nullptr);
    EXPECT_EQ(other->id, 5u);
    // nothing of the deleted records is left in other's tree but empty nodes
    EXPECT_EQ(rdm_tree_link_count(other), 1u); // its creation link to its root
    RDM_DELETE(env_sbs_quo, other);
}

TEST_F(RdmRec, IterationSurvivesDeletionAndSeesNewLinks)
{
    trec_t *p = make(env_sbs_api, nullptr, dt_a, 1);
    trec_t *b[4];
    for (uint32_t i = 0; i < 4; i++)
        b[i] = make(env_sbs_api, p, dt_b, 10 + i);

    std::vector<uint32_t> seen;
    uint32_t ctx = 0;
    auto *r = static_cast<trec_t *>(rdm_find(p, dt_b, &ctx));
    seen.push_back(r->id);
    r = static_cast<trec_t *>(rdm_find(p, dt_b, &ctx));
    seen.push_back(r->id);
    // delete the record just returned; the same context goes on with the next
    RDM_DELETE(env_sbs_api, r);
    // a record linked after the iteration began comes when its turn comes
    trec_t *late = make(env_sbs_api, p, dt_b, 99);
    while ((r = static_cast<trec_t *>(rdm_find(p, dt_b, &ctx))) != nullptr)
        seen.push_back(r->id);
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 11, 12, 13, 99}));

    // interleaved searches of the same record and type stay correct
    uint32_t c1 = 0, c2 = 0;
    EXPECT_EQ(rdm_find(p, dt_b, &c1), b[0]);
    EXPECT_EQ(rdm_find(p, dt_b, &c1), b[2]);
    EXPECT_EQ(rdm_find(p, dt_b, &c2), b[0]);
    EXPECT_EQ(rdm_find(p, dt_b, &c1), b[3]);
    EXPECT_EQ(rdm_find(p, dt_b, &c2), b[2]);
    EXPECT_EQ(rdm_find(p, dt_b, &c1), late);
    RDM_DELETE(env_sbs_api, p);
}

TEST_F(RdmRec, ExtraLinksAndUnlink)
{
    trec_t *x = make(env_sbs_api, nullptr, dt_a, 1);
    trec_t *y = make(env_sbs_api, nullptr, dt_d, 2);
    uint32_t frees = rdm_g_counters->rdm_free_rdm;
    rdm_link(x, y);
    uint32_t ctx = 0;
    EXPECT_EQ(rdm_find(x, dt_d, &ctx), y);
    ctx = 0;
    EXPECT_EQ(rdm_find(y, dt_a, &ctx), x);
    // a link to the root of the parent's own type, and from a type root
    rdm_link(x, nullptr);
    rdm_link(nullptr, y);
    EXPECT_EQ(rdm_tree_link_count(x), 3u); // root (creation), y, root (extra)
    rdm_unlink(x, nullptr);
    rdm_unlink(nullptr, y);
    rdm_unlink(x, y);
    ctx = 0;
    EXPECT_EQ(rdm_find(x, dt_d, &ctx), nullptr);
    ctx = 0;
    EXPECT_EQ(rdm_find(y, dt_a, &ctx), nullptr);
    EXPECT_EQ(rdm_g_counters->rdm_free_rdm, frees + 3);
    RDM_DELETE(env_sbs_api, x);
    RDM_DELETE(env_sbs_api, y);
}

TEST_F(RdmRec, MatchAndStringSearches)
{
    trec_t *p = make(env_sbs_api, nullptr, dt_a, 1);
    make(env_sbs_api, p, dt_b, 10, 7, "alpha");
    trec_t *b2 = make(env_sbs_api, p, dt_b, 11, 8, "beta");
    trec_t *b3 = make(env_sbs_api, p, dt_b, 12, 7, nullptr);
    trec_t *b4 = make(env_sbs_api, p, dt_b, 13, 7, "beta");
    uint32_t key = 7;
    std::vector<uint32_t> got;
    uint32_t ctx = 0;
    while (auto *r = static_cast<trec_t *>(rdm_find_match(p, dt_b, &ctx, offsetof(trec_t, key), 4, &key)))
        got.push_back(r->id);
    EXPECT_EQ(got, (std::vector<uint32_t>{10, 12, 13}));
    ctx = 0;
    EXPECT_EQ(rdm_find_string(p, dt_b, &ctx, offsetof(trec_t, name), "beta"), b2);
    EXPECT_EQ(rdm_find_string(p, dt_b, &ctx, offsetof(trec_t, name), "beta"), b4);
    EXPECT_EQ(rdm_find_string(p, dt_b, &ctx, offsetof(trec_t, name), "beta"), nullptr);
    ctx = 0;
    EXPECT_EQ(rdm_find_string(p, dt_b, &ctx, offsetof(trec_t, name), "gamma"), nullptr);
    key = 8;
    ctx = 0;
    EXPECT_EQ(rdm_find_match(p, dt_b, &ctx, offsetof(trec_t, key), 4, &key), b2);
    (void)b3;
    RDM_DELETE(env_sbs_api, p);
}

int by_key(const void *a, const void *b)
{
    const trec_t *x = *static_cast<const trec_t *const *>(a);
    const trec_t *y = *static_cast<const trec_t *const *>(b);
    return (x->key > y->key) - (x->key < y->key);
}

TEST_F(RdmRec, SortIsStableAndKeepsSequenceOrder)
{
    trec_t *p = make(env_sbs_api, nullptr, dt_a, 1);
    const uint32_t keys[] = {3, 1, 2, 1, 3, 0};
    for (uint32_t i = 0; i < 6; i++)
        make(env_sbs_api, p, dt_b, 10 + i, keys[i]);
    rdm_sort_tree(p, dt_b, by_key);
    EXPECT_EQ(ids(p, dt_b), (std::vector<uint32_t>{15, 11, 13, 12, 10, 14}));
    // sequence numbers still grow along the list: a search resumed from
    // any context returns the rest in the new order
    uint32_t ctx = 0;
    rdm_find(p, dt_b, &ctx);
    rdm_find(p, dt_b, &ctx);
    std::vector<uint32_t> rest;
    while (auto *r = static_cast<trec_t *>(rdm_find(p, dt_b, &ctx)))
        rest.push_back(r->id);
    EXPECT_EQ(rest, (std::vector<uint32_t>{13, 12, 10, 14}));
    // new records still go to the end
    make(env_sbs_api, p, dt_b, 99, 0);
    EXPECT_EQ(ids(p, dt_b).back(), 99u);
    // fewer than two: nothing to do
    rdm_sort_tree(p, dt_c, by_key);
    RDM_DELETE(env_sbs_api, p);
}

// The type node of dtype in h's tree (test-side walk).
rdm_tnode_t *node_of(rdm_hdr_t *h, int32_t dtype)
{
    rdm_tnode_t *n = &h->root;
    while (n != nullptr && n->dtype != dtype)
        n = dtype > n->dtype ? n->greater : n->smaller;
    return n;
}

TEST_F(RdmRec, SequenceNumbersWrapPastZero)
{
    trec_t *p = make(env_sbs_api, nullptr, dt_a, 1);
    make(env_sbs_api, p, dt_b, 10);
    rdm_tnode_t *n = node_of(rdm_hdr_of(p), dt_b);
    ASSERT_NE(n, nullptr);
    // as if 2^32 - 4 links had come and gone under p
    n->ql.next->seq = 0xFFFFFFFDu;
    n->next_seq = 0xFFFFFFFEu;
    make(env_sbs_api, p, dt_b, 11);
    make(env_sbs_api, p, dt_b, 12);
    EXPECT_EQ(n->ql.prev->seq, 1u);
    EXPECT_EQ(n->ql.prev->prev->seq, 0xFFFFFFFEu);
    // the walk compares modulo 2^32: the wrapped entry still follows
    EXPECT_EQ(ids(p, dt_b), (std::vector<uint32_t>{10, 11, 12}));
    uint32_t ctx = 0;
    rdm_find(p, dt_b, &ctx);
    EXPECT_EQ(ctx, 0xFFFFFFFEu);
    rdm_find(p, dt_b, &ctx);
    EXPECT_EQ(ctx, 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<trec_t *>(rdm_find(p, dt_b, &ctx))->id, 12u);
    EXPECT_EQ(ctx, 2u);
    RDM_DELETE(env_sbs_api, p);
}

TEST_F(RdmRec, CreatedAheadAndAdoptedLater)
{
    trec_t *q = make(env_sbs_evt, nullptr, dt_a, 1);
    for (int round = 0; round < 3; round++) {
        auto *r = static_cast<trec_t *>(RDM_ALLOC_RECORD(env_sbs_evt, dt_b, 64));
        std::memset(r, 0x5A, sizeof(trec_t) + 64); // the extra bytes are ours
        r->id = 40 + round;
        rdm_adopt(env_sbs_evt, r, q, dt_b);
        EXPECT_EQ(rdm_first(q, dt_b), r);
        EXPECT_EQ(rdm_parent(r), q);
        // taken out of the queue: links gone, block still ours, then freed
        EXPECT_EQ(rdm_remove_links(env_sbs_evt, r), r);
        EXPECT_EQ(rdm_first(q, dt_b), nullptr);
        EXPECT_EQ(r->id, 40u + round);
        RDM_FREE_RECORD(env_sbs_evt, r);
    }
    RDM_DELETE(env_sbs_evt, q);
}

TEST_F(RdmRec, DumpHelpersWalkTheWholeTree)
{
    trec_t *p = make(env_sbs_api, nullptr, dt_a, 1); // link to its root
    trec_t *b = make(env_sbs_api, p, dt_b, 2);
    trec_t *c = make(env_sbs_api, p, dt_c, 3);
    trec_t *d = make(env_sbs_api, nullptr, dt_d, 4);
    rdm_link(p, d);
    ASSERT_EQ(rdm_tree_link_count(p), 4u);
    rdm_optr_t out[8];
    ASSERT_EQ(rdm_tree_links(p, out, 8), 4u);
    std::vector<rdm_optr_t> v(out, out + 4);
    EXPECT_NE(std::find(v.begin(), v.end(), nullptr), v.end()); // the type root
    for (void *r : {static_cast<void *>(b), static_cast<void *>(c), static_cast<void *>(d)})
        EXPECT_NE(std::find(v.begin(), v.end(), r), v.end());
    EXPECT_EQ(rdm_tree_links(p, out, 2), 2u);
    RDM_DELETE(env_sbs_api, p);
    RDM_DELETE(env_sbs_api, d);
}

TEST_F(RdmRec, TheRequestElementUsesItsOwnList)
{
    EXPECT_EXIT(
        {
            env_set_process_role(env_role_application);
            rdm_test_reinit();
            ddc_define_ds("crm_rqe_t", rdm_k_crm_rqe_dtype, 40, 8, 0, nullptr, "", rqe_desc);
            void *r1 = rdm_create_noaudit(env_sbs_crm, nullptr, rdm_k_crm_rqe_dtype);
            void *r2 = rdm_create_noaudit(env_sbs_crm, nullptr, rdm_k_crm_rqe_dtype);
            bool ok = crm_rqe_freelist.requests[0] == 2 &&
                      crm_rqe_freelist.granularity == sizeof(rdm_fl_hdr_t) + sizeof(rdm_hdr_t) + 40;
            rdm_delete_noaudit(env_sbs_crm, r1);
            rdm_delete_noaudit(env_sbs_crm, r2);
            ok = ok && crm_rqe_freelist.free_count[0] == 2;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

using RdmRecDeathTest = RdmRec;

TEST_F(RdmRecDeathTest, CallerErrors)
{
    trec_t *x = make(env_sbs_api, nullptr, dt_a, 1);
    trec_t *y = make(env_sbs_api, x, dt_b, 2);
    trec_t *z = make(env_sbs_api, nullptr, dt_d, 3);
    // unlinking a pair that has no link, or a creation link
    EXPECT_DEATH(rdm_unlink(x, z), "linkp != &qheadp->ql");
    EXPECT_DEATH(rdm_unlink(x, y), "linkp != &qheadp->ql");
    EXPECT_DEATH(rdm_delete_noaudit(env_sbs_api, nullptr), "record != ");
    EXPECT_DEATH(rdm_create_noaudit(env_sbs_api, nullptr, DDC_DTYPE(env_sbs_oor, 119)), "not registered");
    RDM_DELETE(env_sbs_api, x);
    RDM_DELETE(env_sbs_api, z);
}

} // namespace
