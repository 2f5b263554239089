// The router's key-range tree against std::map holding the same bounds, in
// the same run.  10,000 key ranges of one unsigned 32-bit segment are
// declared in key order (the order that turns an unbalanced tree into a
// list):
//   rsc_key_lookup   a transaction's key found with rsc_find_krb_in_msg
//                    (one descent, the key compared at each node as the
//                    router compares it), against std::map::upper_bound
//                    on the low bounds and a check of the high bound;
//   rsc_key_insert   the 10,000 ranges put into an empty tree in key order
//                    (each checked against the tree for overlaps, then
//                    inserted), against std::map inserts of the same
//                    bounds, each checked against its two neighbours;
//   rsc_key_order    look-ups in the tree built in key order, against the
//                    same look-ups in a tree of the same ranges built in
//                    shuffled order: the declaration order must not matter.
// The keys looked up are a fixed pseudo-random sequence, the same for both
// sides; every look-up's answer is checked once before timing.
#include "bench_common.h"

#include "rsc/rsc_key.h"
#include "runtime/ddc.h"

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr uint32_t k_ranges = 10000;
constexpr uint32_t k_keys = 4096;

rsc_ksd_t k_ksd;

struct range_set {
    std::vector<rsc_node_list_t *> lists; // one node list per range
    rsc_krt_root_t *root = nullptr;
};

rsc_krb_t *krb_of(uint32_t i) { return reinterpret_cast<rsc_krb_t *>((uintptr_t)(i + 1) * 16); }

uint32_t low_of(uint32_t i) { return i * 10; }
uint32_t high_of(uint32_t i) { return i * 10 + 7; } // gaps of two keys between ranges

bool make_lists(range_set *s)
{
    for (uint32_t i = 0; i < k_ranges; i++) {
        uint32_t lo = low_of(i), hi = high_of(i);
        rsc_node_list_t *nodes = nullptr;
        uint32_t count = 0;
        if (rsc_create_node_list(1, &k_ksd, &k_ksd, &lo, &hi, 1, &nodes, &count) != ZEB_STS_OK || count != 1)
            return false;
        s->lists.push_back(nodes);
    }
    return true;
}

bool insert_all(range_set *s, const std::vector<uint32_t> &order)
{
    for (uint32_t i : order) {
        rsc_krb_t *ex = nullptr;
        if (rsc_krt_insert_nodes(&s->root, 1, &k_ksd, s->lists[i], 1, krb_of(i), &ex) != ZEB_STS_OK)
            return false;
    }
    return true;
}

typedef std::map<uint32_t, std::pair<uint32_t, rsc_krb_t *>> map_t;

// The map's look-up of the range holding key, as a router would do it with
// a sorted map of low bounds.
rsc_krb_t *map_find(const map_t &m, uint32_t key)
{
    auto it = m.upper_bound(key);
    if (it == m.begin())
        return nullptr;
    --it;
    return key <= it->second.first ? it->second.second : nullptr;
}

// Insert with the same refusal the tree makes: no overlap with a neighbour.
bool map_insert(map_t &m, uint32_t lo, uint32_t hi, rsc_krb_t *krb)
{
    auto it = m.lower_bound(lo);
    if (it != m.end() && it->first <= hi)
        return false;
    if (it != m.begin() && std::prev(it)->second.first >= lo)
        return false;
    m.emplace_hint(it, lo, std::make_pair(hi, krb));
    return true;
}

} // namespace

int main()
{
    memcpy(k_ksd.ksd_blid, "ksd", 4);
    k_ksd.ksd_dtyp = DDC_DTYPE_UL;
    k_ksd.ksd_length = 4;
    k_ksd.ksd_offset = 0;

    std::vector<uint32_t> in_order(k_ranges), shuffled(k_ranges);
    for (uint32_t i = 0; i < k_ranges; i++)
        in_order[i] = shuffled[i] = i;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    range_set ordered, mixed;
    map_t map;
    if (!make_lists(&ordered) || !insert_all(&ordered, in_order) || !make_lists(&mixed) ||
        !insert_all(&mixed, shuffled)) {
        zeb_bench_fail("rsc_key_lookup", "the ranges could not be declared");
        return zeb_bench_exit();
    }
    for (uint32_t i = 0; i < k_ranges; i++)
        map_insert(map, low_of(i), high_of(i), krb_of(i));
    std::printf("  tree height: %u in key order, %u shuffled (%u ranges)\n", rsc_krt_height(ordered.root),
                rsc_krt_height(mixed.root), k_ranges);

    // keys over the whole span, one in five falling into a gap
    std::vector<uint32_t> keys(k_keys);
    std::uniform_int_distribution<uint32_t> any(0, k_ranges * 10 - 1);
    for (uint32_t &k : keys)
        k = any(rng);
    for (uint32_t k : keys) {
        rsc_krb_t *t = rsc_find_krb_in_msg(1, &k_ksd, ordered.root, &k, 4);
        if (t != map_find(map, k) || t != rsc_find_krb_in_msg(1, &k_ksd, mixed.root, &k, 4)) {
            zeb_bench_fail("rsc_key_lookup", "the tree and the map disagree");
            return zeb_bench_exit();
        }
    }

    auto tree_lookups = [&](const range_set &s) {
        return [&](uint64_t n) {
            double t0 = zeb_bench_cpu_now();
            for (uint64_t i = 0; i < n; i++) {
                const uint32_t *key = &keys[i % k_keys];
                zeb_bench_keep(rsc_find_krb_in_msg(1, &k_ksd, s.root, key, 4));
            }
            return zeb_bench_cpu_now() - t0;
        };
    };
    auto map_lookups = [&](uint64_t n) {
        double t0 = zeb_bench_cpu_now();
        for (uint64_t i = 0; i < n; i++)
            zeb_bench_keep(map_find(map, keys[i % k_keys]));
        return zeb_bench_cpu_now() - t0;
    };
    static const zeb_bench_case_t lookup = {"rsc_key_lookup", ZEB_BENCH_COST, 2.0};
    zeb_bench_compare(lookup, map_lookups, tree_lookups(ordered));

    // n whole declarations of the 10,000 ranges; clearing is not timed
    auto tree_inserts = [&](uint64_t n) {
        double total = 0;
        for (uint64_t r = 0; r < n; r++) {
            rsc_krt_clear(&ordered.root);
            double t0 = zeb_bench_cpu_now();
            if (!insert_all(&ordered, in_order))
                return -1.0;
            total += zeb_bench_cpu_now() - t0;
        }
        return total;
    };
    auto map_inserts = [&](uint64_t n) {
        double total = 0;
        for (uint64_t r = 0; r < n; r++) {
            map.clear();
            double t0 = zeb_bench_cpu_now();
            for (uint32_t i = 0; i < k_ranges; i++)
                if (!map_insert(map, low_of(i), high_of(i), krb_of(i)))
                    return -1.0;
            total += zeb_bench_cpu_now() - t0;
        }
        return total;
    };
    static const zeb_bench_case_t insert = {"rsc_key_insert", ZEB_BENCH_COST, 2.0};
    zeb_bench_compare(insert, map_inserts, tree_inserts);

    static const zeb_bench_case_t order = {"rsc_key_order", ZEB_BENCH_COST, 1.5};
    zeb_bench_compare(order, tree_lookups(mixed), tree_lookups(ordered));

    rsc_krt_clear(&ordered.root);
    rsc_krt_clear(&mixed.root);
    for (rsc_node_list_t *l : ordered.lists)
        rsc_free_node_list(l, 1);
    for (rsc_node_list_t *l : mixed.lists)
        rsc_free_node_list(l, 1);
    return zeb_bench_exit();
}
