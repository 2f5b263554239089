// Tree nodes of declared key ranges and the key-range tree: alternatives,
// duplicates and overlaps, balance under ordered declarations, and look-ups
// checked against a brute-force search.
#include <gtest/gtest.h>

#include "rsc/rsc_key.h"
#include "runtime/ddc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rsc_key_helpers.h"

using namespace rsc_key_test;

namespace {

// A stand-in key-range block: the tree only carries its address.
struct fake_krb_t {
    // Nodes made by rsc_create_node_list. The block owns them, and the tree links them in place.
    rsc_node_list_t *nodes = nullptr;
    uint32_t count = 0;
};
// Only the address matters, as an identity to compare; keep_unless_dropped casts it back to reach
// the nodes.
rsc_krb_t *as_krb(fake_krb_t *f) { return reinterpret_cast<rsc_krb_t *>(f); }

// A facility whose key has segments of the given descriptors, with its
// tree and the blocks declared into it.
struct facility {
    // One descriptor for each segment, without alternatives, because nsegs() takes its size as the
    // segment count.
    std::vector<rsc_ksd_t> key;
    rsc_krt_root_t *root = nullptr;
    // Accepted blocks in order of declaration. Tests rely on this: blocks[i] is the i-th range
    // that went in, and refused ones leave no entry.
    std::vector<fake_krb_t *> blocks;

    explicit facility(std::vector<rsc_ksd_t> k) : key(std::move(k)) {}
    ~facility()
    {
        // The tree goes first, because its links live inside the nodes that the loop then frees.
        rsc_krt_clear(&root);
        for (fake_krb_t *b : blocks) {
            rsc_free_node_list(b->nodes, b->count);
            delete b;
        }
    }
    uint32_t nsegs() const { return (uint32_t)key.size(); }

    // Declares a range (descriptors with alternatives and their bounds);
    // returns the status, and the block that an equal range found.
    zeb_status_t declare(const std::vector<rsc_ksd_t> &dcl, const bytes &low, const bytes &high,
                         rsc_krb_t **existing = nullptr, uint32_t *nodes_made = nullptr)
    {
        // The block exists before the outcome is known, since the insert needs its address to
        // record it as owner.
        auto *b = new fake_krb_t;
        zeb_status_t s = rsc_create_node_list(nsegs(), key.data(), dcl.data(), low.data(), high.data(),
                                              (uint32_t)dcl.size(), &b->nodes, &b->count);
        // Set before the insert, so the caller learns the count even when the tree refuses the
        // range.
        if (nodes_made != nullptr)
            *nodes_made = b->count;
        rsc_krb_t *ex = nullptr;
        // Without nodes there is nothing to insert; ex then stays null and the creation status is
        // returned.
        if (zeb_sts_ok(s))
            s = rsc_krt_insert_nodes(&root, nsegs(), key.data(), b->nodes, b->count, as_krb(b), &ex);
        if (existing != nullptr)
            *existing = ex;
        // Tested for exactly ZEB_STS_OK: an equal range has a status of its own, and its new nodes
        // are not in the tree either. In every other case the block and its nodes can therefore be
        // freed at once.
        if (s == ZEB_STS_OK) {
            blocks.push_back(b);
        } else {
            rsc_free_node_list(b->nodes, b->count);
            delete b;
        }
        return s;
    }
    // One segment per descriptor, no alternatives.
    zeb_status_t declare(const bytes &low, const bytes &high, rsc_krb_t **existing = nullptr)
    {
        return declare(key, low, high, existing);
    }
    // The root does not exist before the first insert, so null counts as an empty tree.
    uint32_t nodes() const { return root != nullptr ? root->krt_nodes : 0; }
};

std::vector<rsc_node_list_t *> in_order(const rsc_krt_root_t *root)
{
    // The walk takes a plain function pointer, so the lambda captures nothing and gets the vector
    // through the context argument. Returning 1 keeps the walk going.
    std::vector<rsc_node_list_t *> v;
    (void)rsc_krt_traverse(
        root, [](rsc_node_list_t *n, void *c) {
            static_cast<std::vector<rsc_node_list_t *> *>(c)->push_back(n);
            return 1;
        },
        &v);
    return v;
}

// Every node's balance is its subtree heights' difference and within -1..1.
int check_avl(const rsc_node_list_t *n)
{
    if (n == nullptr)
        return 0;
    // Works from the leaves up: each call returns its subtree's height, so one pass checks every
    // node against heights that were measured and not taken from the stored balance.
    int l = check_avl(n->krb_tree_hdr.left_link), r = check_avl(n->krb_tree_hdr.right_link);
    // Positive means the right side is higher.
    EXPECT_EQ(n->krb_tree_hdr.balance, r - l);
    EXPECT_LE(std::abs(r - l), 1);
    return 1 + std::max(l, r);
}

TEST(RscKeyNodes, AlternativesGiveOneNodePerCombination)
{
    // segment 0: two alternatives, segment 1: three
    std::vector<rsc_ksd_t> fac = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 1, 4)};
    // Neighbouring descriptors with the same offset are alternatives of one segment, so these five
    // describe two segments.
    std::vector<rsc_ksd_t> dcl = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 1, 4),
                                  ksd(DDC_DTYPE_C, 1, 4), ksd(DDC_DTYPE_C, 1, 4)};
    // One value for each descriptor, in descriptor order: 4 + 4 + 1 + 1 + 1 = 11 bytes.
    bytes low = cat(u32(10), u32(30), str("a"), str("g"), str("p"));
    bytes high = cat(u32(19), u32(39), str("c"), str("k"), str("t"));
    rsc_node_list_t *nodes = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(rsc_create_node_list(2, fac.data(), dcl.data(), low.data(), high.data(), 5, &nodes, &count),
              ZEB_STS_OK);
    ASSERT_EQ(count, 6u);
    // The first segment's alternative changes fastest. Node i takes UL alternative i % 2 and
    // string alternative i / 2: node 3 has 1 and 1, which gives 30..39 and "g".."k".
    const char *expect[6][2] = {{"10,\"a\"", "19,\"c\""}, {"30,\"a\"", "39,\"c\""}, {"10,\"g\"", "19,\"k\""},
                                {"30,\"g\"", "39,\"k\""}, {"10,\"p\"", "19,\"t\""}, {"30,\"p\"", "39,\"t\""}};
    for (uint32_t i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(nodes[i].krb_low_bound, expect[i][0]);
        EXPECT_STREQ(nodes[i].krb_high_bound, expect[i][1]);
        // A node's packed bound is 4 + 1 = 5 bytes, so index 5 is just past it.
        EXPECT_EQ(nodes[i].krb_low_bound_data[5], 0); // the extra zero byte
        // No owner yet: the block's address is passed only to the insert.
        EXPECT_EQ(nodes[i].bpsb_krbptr, nullptr);
    }
    // the six are disjoint and orderable: they all go in as one range
    rsc_krt_root_t *root = nullptr;
    fake_krb_t blk;
    rsc_krb_t *ex = nullptr;
    EXPECT_EQ(rsc_krt_insert_nodes(&root, 2, fac.data(), nodes, count, as_krb(&blk), &ex), ZEB_STS_OK);
    EXPECT_EQ(root->krt_nodes, 6u);
    // 35 is in 30..39 and "h" in "g".."k", so one combination holds it. The 25 below falls between
    // 19 and 30 and matches none, even though its string still fits.
    bytes key = cat(u32(35), str("h"));
    EXPECT_EQ(rsc_find_krb_in_msg(2, fac.data(), root, key.data(), 5), as_krb(&blk));
    key = cat(u32(25), str("h"));
    EXPECT_EQ(rsc_find_krb_in_msg(2, fac.data(), root, key.data(), 5), nullptr);
    // Clearing drops the tree and nulls the root but leaves the nodes, which are freed separately
    // afterwards.
    rsc_krt_clear(&root);
    EXPECT_EQ(root, nullptr);
    rsc_free_node_list(nodes, count);
}

TEST(RscKeyNodes, DeclarationsThatDoNotFitTheFacilityAreRefused)
{
    std::vector<rsc_ksd_t> fac = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 2, 4)};
    // Valid bounds for a UL and a two-byte string, shared by the rows whose descriptors are at
    // fault.
    bytes l2 = cat(u32(1), str("aa")), h2 = cat(u32(2), str("bb"));
    struct {
        const char *name;
        std::vector<rsc_ksd_t> dcl;
        bytes low, high;
        // Each kind of misfit has its own status. In the "low above high" row the UL is in order
        // and only the string is reversed, so the check has to look at every segment.
        uint32_t expect;
    } rows[] = {
        {"one segment short", {ksd(DDC_DTYPE_UL, 4, 0)}, u32(1), u32(2), 0xFF63009Au},
        {"kind differs", {ksd(DDC_DTYPE_SL, 4, 0), ksd(DDC_DTYPE_C, 2, 4)}, l2, h2, 0xFF62009Au},
        {"length differs", {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 3, 4)}, cat(u32(1), str("aaa")),
         cat(u32(2), str("bbb")), 0xFF60009Au},
        {"low above high", {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_C, 2, 4)}, cat(u32(1), str("bb")),
         cat(u32(2), str("aa")), 0xFF5E009Au},
        {"bad descriptor", {ksd(DDC_DTYPE_UL, 3, 0), ksd(DDC_DTYPE_C, 2, 4)}, l2, h2, 0xFED1009Au},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Both outputs start with junk, so the checks below prove that a refusal resets them to
        // null and 0.
        rsc_node_list_t *nodes = reinterpret_cast<rsc_node_list_t *>(1);
        uint32_t count = 7;
        EXPECT_EQ((uint32_t)rsc_create_node_list(2, fac.data(), r.dcl.data(), r.low.data(), r.high.data(),
                                                 (uint32_t)r.dcl.size(), &nodes, &count),
                  r.expect);
        EXPECT_EQ(nodes, nullptr);
        EXPECT_EQ(count, 0u);
    }
    // 13 segments of two alternatives each: 8192 combinations, refused
    std::vector<rsc_ksd_t> f13, d13;
    bytes lo, hi;
    for (uint32_t i = 0; i < 13; i++) {
        f13.push_back(ksd(DDC_DTYPE_UB, 1, i));
        d13.push_back(ksd(DDC_DTYPE_UB, 1, i));
        d13.push_back(ksd(DDC_DTYPE_UB, 1, i));
        // Each segment adds two bytes to either bound, for the alternatives 1..2 and 5..6. They
        // are valid and disjoint, so only the number of combinations, 2 to the 13th, is left to
        // refuse.
        lo = cat(lo, bytes{1, 5});
        hi = cat(hi, bytes{2, 6});
    }
    rsc_node_list_t *nodes = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(rsc_create_node_list(13, f13.data(), d13.data(), lo.data(), hi.data(), 26, &nodes, &count),
              ZEB_STS_FATAL(ZEB_STS_TOOMANYOBJ));
}

TEST(RscKeyTree, BoxOrderRelation)
{
    std::vector<rsc_ksd_t> k = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UL, 4, 4)};
    // Takes each segment's low and high side by side and regroups them into a packed low and a
    // packed high: box(1, 5, 4, 9) gives low {1, 4} and high {5, 9}.
    auto box = [](uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
        return std::pair<bytes, bytes>{cat(u32(a0), u32(b0)), cat(u32(a1), u32(b1))};
    };
    struct {
        const char *name;
        std::pair<bytes, bytes> a, b;
        // -1 when a comes before b, 1 when after, 0 when equal, 2 when they cannot be ordered.
        // Being disjoint is not enough for an order: 0..10 x 6..10 and 5..15 x 0..5 share no key,
        // yet the first segment puts a lower and the second puts it higher, so the answer is 2.
        int expect;
    } rows[] = {
        {"equal", box(1, 5, 1, 5), box(1, 5, 1, 5), 0},
        {"first segment apart", box(1, 5, 0, 99), box(6, 9, 0, 0), -1},
        {"first segment apart, mirrored", box(6, 9, 0, 0), box(1, 5, 0, 99), 1},
        {"same first, second apart", box(1, 5, 0, 3), box(1, 5, 4, 9), -1},
        {"first overlaps on the low side, second apart", box(0, 10, 0, 5), box(5, 15, 6, 10), -1},
        {"first overlaps on the low side, second apart the other way", box(0, 10, 6, 10), box(5, 15, 0, 5), 2},
        {"first contains, second apart", box(0, 10, 0, 0), box(5, 5, 5, 5), 2},
        {"intersect", box(0, 10, 0, 10), box(5, 15, 5, 15), 2},
        {"one inside the other", box(0, 10, 0, 10), box(2, 3, 2, 3), 2},
        {"touching ends share a key", box(0, 5, 0, 0), box(5, 9, 0, 0), 2},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(rsc_krt_compare_boxes(2, k.data(), r.a.first.data(), r.a.second.data(), r.b.first.data(),
                                        r.b.second.data()),
                  r.expect);
    }
}

TEST(RscKeyTree, DuplicatesAndOverlapsAreRefusedWithTheTreeUnchanged)
{
    // key: UL at 0, UB at 4; each row declares into a tree holding
    // A = {100..199} x {10..20} and B = {300..399} x ({10..20} or {40..50})
    std::vector<rsc_ksd_t> one = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UB, 1, 4)};
    // Two alternatives for the second segment, as B has; alt0 below has them for the first
    // segment.
    std::vector<rsc_ksd_t> alt1 = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UB, 1, 4), ksd(DDC_DTYPE_UB, 1, 4)};
    std::vector<rsc_ksd_t> alt0 = {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UB, 1, 4)};
    // An equal range is not reported as an overlap: it has its own status, and the insert also
    // hands back the block already there.
    const uint32_t ovl = 0xFF5F009Au, ok = 0x004A003Au, dup = 0x0001006Du;
    struct {
        const char *name;
        std::vector<rsc_ksd_t> dcl;
        bytes low, high;
        uint32_t expect;
        // Index into f.blocks, where A is declared first and B second.
        int same_as; // 0: A, 1: B, -1: none
    } rows[] = {
        {"disjoint", one, cat(u32(200), bytes{10}), cat(u32(299), bytes{20}), ok, -1},
        {"same first segment, second apart", one, cat(u32(100), bytes{21}), cat(u32(199), bytes{30}), ok, -1},
        {"equal to A", one, cat(u32(100), bytes{10}), cat(u32(199), bytes{20}), dup, 0},
        {"equal to B with its alternatives", alt1, cat(u32(300), bytes{10}, bytes{40}),
         cat(u32(399), bytes{20}, bytes{50}), dup, 1},
        {"equal to one of B's alternatives only", one, cat(u32(300), bytes{40}), cat(u32(399), bytes{50}), ovl, -1},
        {"partly over A", one, cat(u32(150), bytes{10}), cat(u32(249), bytes{20}), ovl, -1},
        {"inside A", one, cat(u32(120), bytes{12}), cat(u32(130), bytes{13}), ovl, -1},
        {"contains A", one, cat(u32(50), bytes{0}), cat(u32(250), bytes{99}), ovl, -1},
        {"contains A and B", one, cat(u32(0), bytes{0}), cat(u32(1000), bytes{255}), ovl, -1},
        {"shares only A's high bound", one, cat(u32(199), bytes{20}), cat(u32(250), bytes{20}), ovl, -1},
        {"alternative partly over B's gap", alt1, cat(u32(300), bytes{21}, bytes{45}),
         cat(u32(399), bytes{30}, bytes{60}), ovl, -1},
        {"alternatives overlapping each other", alt0, cat(u32(500), u32(550), bytes{0}),
         cat(u32(599), u32(650), bytes{9}), ovl, -1},
        {"alternatives equal to each other", alt0, cat(u32(500), u32(500), bytes{0}),
         cat(u32(599), u32(599), bytes{9}), ovl, -1},
        {"a repeated alternative among others", {ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UL, 4, 0), ksd(DDC_DTYPE_UL, 4, 0),
                                                 ksd(DDC_DTYPE_UB, 1, 4)},
         cat(u32(500), u32(500), u32(700), bytes{0}), cat(u32(599), u32(599), u32(799), bytes{9}), ovl, -1},
        {"disjoint from A but not orderable against it", one, cat(u32(150), bytes{30}), cat(u32(150), bytes{30}),
         ovl, -1},
    };
    // Each row gets a fresh facility, so an accepted range cannot influence a later row. "Equal"
    // means the whole set of boxes: a range matching just one of B's two alternatives is an
    // overlap. The last row, 150 x 30, shares no key with A, 100..199 x 10..20, but is refused
    // because the two cannot be ordered.
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        facility f(one);
        ASSERT_EQ(f.declare(cat(u32(100), bytes{10}), cat(u32(199), bytes{20})), ZEB_STS_OK);
        ASSERT_EQ(f.declare(alt1, cat(u32(300), bytes{10}, bytes{40}), cat(u32(399), bytes{20}, bytes{50})),
                  ZEB_STS_OK);
        // One node for A and two for B, one for each alternative.
        ASSERT_EQ(f.nodes(), 3u);
        // Node addresses in key order; comparing them later shows any node that was added, lost or
        // moved.
        auto before = in_order(f.root);
        rsc_krb_t *existing = nullptr;
        EXPECT_EQ((uint32_t)f.declare(r.dcl, r.low, r.high, &existing), r.expect);
        // Null for overlaps as well as for accepted ranges: only an equal range reports a block.
        EXPECT_EQ(existing, r.same_as >= 0 ? as_krb(f.blocks[(size_t)r.same_as]) : nullptr);
        if (r.expect != ok) {
            EXPECT_EQ(in_order(f.root), before);
        }
        // Checked after refusals too, so a range with several nodes must not leave the balances
        // disturbed.
        check_avl(f.root->krt_top);
    }
}

TEST(RscKeyTree, RangesInKeyOrderStayBalanced)
{
    facility f({ksd(DDC_DTYPE_UL, 4, 0)});
    const uint32_t n = 10000;
    // Rising ranges each go in at the far right, which would make a plain binary tree a list 10000
    // nodes deep.
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(f.declare(u32(i * 10), u32(i * 10 + 9)), ZEB_STS_OK);
    EXPECT_EQ(f.nodes(), n);
    // an AVL tree of 10,000 nodes is at most 1.44 log2(n) high (19)
    EXPECT_LE(rsc_krt_height(f.root), 19u);
    check_avl(f.root->krt_top);
    auto v = in_order(f.root);
    ASSERT_EQ(v.size(), n);
    // The ranges were declared in key order, so position i of the walk must belong to the i-th
    // block.
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(v[i]->bpsb_krbptr, as_krb(f.blocks[i]));
    for (uint32_t i = 0; i < n; i += 37) {
        // The high bound itself, the last key that still belongs to range i: for i = 37 it is 379
        // in 370..379.
        bytes key = u32(i * 10 + 9);
        ASSERT_EQ(rsc_find_krb_in_msg(1, f.key.data(), f.root, key.data(), 4), as_krb(f.blocks[i]));
    }
    // 100000 is one past the last range, 99990..99999. The look-up finds nothing but reports the
    // nearest range below the key.
    bytes past = u32(n * 10);
    rsc_krb_t *below = nullptr;
    EXPECT_EQ(rsc_find_krb_packed(1, f.key.data(), f.root, past.data(), &below), nullptr);
    EXPECT_EQ(below, as_krb(f.blocks[n - 1]));
}

TEST(RscKeyTree, LookUpsAgreeWithBruteForce)
{
    // Random boxes over a small domain of two and of three segments (a
    // signed byte, an unsigned byte, a one-byte string): whatever the tree
    // accepts, every key of the domain must be found in exactly the box
    // that holds it, and whatever it refuses must clash with an accepted box.
    const std::vector<rsc_ksd_t> all = {ksd(DDC_DTYPE_SB, 1, 0), ksd(DDC_DTYPE_UB, 1, 1), ksd(DDC_DTYPE_C, 1, 2)};
    // The domains are -8..7, 0..15 and 'a'..'p'. The signed byte crosses zero, so treating it as
    // unsigned would misplace its negative half.
    const int base[3] = {-8, 0, 'a'}; // each segment's values: base .. base + 15
    for (uint32_t nseg = 2; nseg <= 3; nseg++)
        for (unsigned seed = 1; seed <= 20; seed++) {
            SCOPED_TRACE(testing::Message() << nseg << " segments, seed " << seed);
            std::vector<rsc_ksd_t> k(all.begin(), all.begin() + nseg);
            // Fixed seeds repeat the same boxes on each run with one standard library; the
            // distribution's results may differ between libraries.
            std::mt19937 rng(seed);
            auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
            facility f(k);
            std::vector<std::pair<bytes, bytes>> accepted;
            for (int t = 0; t < 60; t++) {
                bytes lo, hi;
                for (uint32_t i = 0; i < nseg; i++) {
                    // The low end is at most base + 11 and the width at most 4, so the high end
                    // never passes base + 15, the edge of the domain.
                    int a = base[i] + rnd(0, 11), w = rnd(0, 4);
                    // The int8_t step keeps the bit pattern: -8 is stored as 0xF8, which the SB
                    // segment reads as -8 again.
                    lo.push_back((uint8_t)(int8_t)a);
                    hi.push_back((uint8_t)(int8_t)(a + w));
                }
                // accepted and f.blocks grow together, so an index into one is valid for the
                // other.
                if (f.declare(lo, hi) == ZEB_STS_OK) {
                    accepted.push_back({lo, hi});
                    continue;
                }
                bool clash = false;
                for (auto &b : accepted) {
                    int c = rsc_krt_compare_boxes(nseg, k.data(), lo.data(), hi.data(), b.first.data(),
                                                  b.second.data());
                    // 0 is an equal box and 2 one that cannot be ordered. Against boxes that
                    // answered only -1 or 1, a refusal would be unjustified.
                    clash |= c == 0 || c == 2;
                }
                EXPECT_TRUE(clash) << "refused box " << t;
            }
            // Without alternatives every accepted box is exactly one node.
            ASSERT_EQ(f.nodes(), accepted.size());
            EXPECT_GE(accepted.size(), 4u); // the test is not vacuous
            check_avl(f.root->krt_top);
            bytes key(nseg);
            const uint32_t points = nseg == 2 ? 16 * 16 : 16 * 16 * 16;
            for (uint32_t p = 0; p < points; p++) {
                // Four bits of p choose each segment's value, so counting p up visits every key
                // once. p = 0x21 gives base[0] + 1 and base[1] + 2.
                for (uint32_t i = 0; i < nseg; i++)
                    key[i] = (uint8_t)(int8_t)(base[i] + (int)((p >> (4 * i)) & 15));
                // Accepted boxes share no key, so at most one can match and the order of the
                // search does not matter; -1 means no box holds the key.
                int holder = -1;
                for (size_t b = 0; b < accepted.size(); b++)
                    if (rsc_compare_key_func(nseg, k.data(), key.data(), accepted[b].first.data(),
                                             accepted[b].second.data(), 1) == 0)
                        holder = (int)b;
                // The segments lie at offsets 0, 1 and 2 without gaps, so the key bytes serve both
                // as a message of nseg bytes and as a packed key, and the two look-ups must agree.
                rsc_krb_t *got = rsc_find_krb_in_msg(nseg, k.data(), f.root, key.data(), nseg);
                ASSERT_EQ(got, holder < 0 ? nullptr : as_krb(f.blocks[(size_t)holder])) << "point " << p;
                ASSERT_EQ(rsc_find_krb_packed(nseg, k.data(), f.root, key.data(), nullptr), got);
            }
        }
}

TEST(RscKeyTree, WalksAndShortMessages)
{
    // Six bytes precede the key in a message, while the declared bounds hold just the two key
    // bytes.
    facility f({ksd(DDC_DTYPE_UW, 2, 6)});
    // The ranges are 0..50, 100..150 and so on up to 600..650, with gaps between them.
    for (uint16_t i = 0; i < 7; i++)
        ASSERT_EQ(f.declare(u16((uint16_t)(i * 100)), u16((uint16_t)(i * 100 + 50))), ZEB_STS_OK);
    // in-order walk stops when the routine answers 0
    int seen = 0;
    (void)rsc_krt_traverse(
        f.root, [](rsc_node_list_t *, void *c) { return ++*static_cast<int *>(c) < 3 ? 1 : 0; }, &seen);
    // The third call answers 0, so it is still counted but no fourth call follows.
    EXPECT_EQ(seen, 3);
    // post-order: children before their parent, every node once
    std::vector<rsc_node_list_t *> post;
    rsc_krt_traverse_postorder(
        f.root, [](rsc_node_list_t *n, void *c) {
            static_cast<std::vector<rsc_node_list_t *> *>(c)->push_back(n);
            return 1;
        },
        &post);
    ASSERT_EQ(post.size(), 7u);
    // The top node has to come last, after both of its subtrees.
    EXPECT_EQ(post.back(), f.root->krt_top);
    // the key ends at byte 8: shorter data finds nothing
    bytes msg = cat(bytes(6, 0), u16(120));
    // 120 lies in 100..150, the second range. With 7 bytes half the key is missing, and the
    // look-up answers null, just as it does without a tree.
    EXPECT_EQ(rsc_find_krb_in_msg(1, f.key.data(), f.root, msg.data(), 8), as_krb(f.blocks[1]));
    EXPECT_EQ(rsc_find_krb_in_msg(1, f.key.data(), f.root, msg.data(), 7), nullptr);
    EXPECT_EQ(rsc_find_krb_in_msg(1, f.key.data(), nullptr, msg.data(), 8), nullptr);
    EXPECT_EQ(rsc_krt_height(nullptr), 0u);
}

} // namespace

namespace {

struct rebuild_ctx {
    // Every block the routine was called for, in call order, so that repeated calls show up.
    std::vector<rsc_krb_t *> seen;
    // Blocks the routine is to leave out of the new tree.
    std::vector<rsc_krb_t *> drop;
};

// The rebuild calls this to ask for a block's nodes. It returns the nodes made at declaration,
// which the block goes on owning, so dropped blocks are still freed by the facility's destructor.
void keep_unless_dropped(rsc_krb_t *krb, void *c, rsc_node_list_t **nodes, uint32_t *count)
{
    auto *ctx = static_cast<rebuild_ctx *>(c);
    ctx->seen.push_back(krb);
    for (rsc_krb_t *d : ctx->drop)
        if (d == krb)
            return; // *count stays 0: the block is left out
    auto *f = reinterpret_cast<fake_krb_t *>(krb);
    *nodes = f->nodes;
    *count = f->count;
}

TEST(RscKeyTree, RebuildHandlesEachBlockOnceAndKeepsTheRest)
{
    std::vector<rsc_ksd_t> key = {ksd(DDC_DTYPE_UL, 4, 0)};
    // Three copies of the one segment's descriptor make three alternatives.
    std::vector<rsc_ksd_t> alt3 = {key[0], key[0], key[0]};
    facility f(key);
    // Block 1 covers 10..11, 1010..1011 and 2010..2011. Other blocks lie between its nodes in key
    // order, so a walk over the old tree meets the same block at places that are not next to each
    // other.
    for (uint32_t i = 0; i < 20; i++) {
        // every other block has three alternatives, spread among the others
        if (i % 2 == 0)
            ASSERT_EQ(f.declare(u32(i * 10), u32(i * 10 + 1)), ZEB_STS_OK);
        else
            ASSERT_EQ(f.declare(alt3, cat(u32(i * 10), u32(1000 + i * 10), u32(2000 + i * 10)),
                                cat(u32(i * 10 + 1), u32(1001 + i * 10), u32(2001 + i * 10))),
                      ZEB_STS_OK);
    }
    // Ten blocks with one node and ten with three.
    ASSERT_EQ(f.nodes(), 10u + 30u);

    rebuild_ctx ctx;
    // One block of each sort: block 3 takes three nodes with it and block 4 takes one.
    ctx.drop = {as_krb(f.blocks[3]), as_krb(f.blocks[4])};
    rsc_krt_rebuild(&f.root, 1, key.data(), keep_unless_dropped, &ctx);
    // Twenty calls for forty nodes: one for each block, however many nodes it has.
    EXPECT_EQ(ctx.seen.size(), 20u);
    // Sorting a copy puts equal addresses side by side, so adjacent_find can detect a block that
    // was handled twice.
    std::vector<rsc_krb_t *> sorted = ctx.seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    ASSERT_NE(f.root, nullptr);
    EXPECT_EQ(f.nodes(), 40u - 3u - 1u);
    check_avl(f.root->krt_top);
    for (uint32_t i = 0; i < 20; i++) {
        // Blocks with alternatives are looked up by their third one, so a rebuild that kept only a
        // block's first node would fail here.
        bytes k = u32(i % 2 == 0 ? i * 10 : 2000 + i * 10);
        rsc_krb_t *expect = (i == 3 || i == 4) ? nullptr : as_krb(f.blocks[i]);
        EXPECT_EQ(rsc_find_krb_in_msg(1, key.data(), f.root, k.data(), 4), expect) << i;
    }

    // dropping everything leaves no tree
    ctx = rebuild_ctx{};
    for (fake_krb_t *b : f.blocks)
        ctx.drop.push_back(as_krb(b));
    rsc_krt_rebuild(&f.root, 1, key.data(), keep_unless_dropped, &ctx);
    EXPECT_EQ(f.root, nullptr);
    // Blocks 3 and 4 are on the drop list again but had already left the tree, so the routine is
    // called for 18 blocks, not 20.
    EXPECT_EQ(ctx.seen.size(), 18u);
    // Without a tree there is nothing to ask about: the routine is not called and the count stays
    // at 18.
    rsc_krt_rebuild(&f.root, 1, key.data(), keep_unless_dropped, &ctx);
    EXPECT_EQ(ctx.seen.size(), 18u);
}

} // namespace
