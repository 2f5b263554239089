// Key-range descriptors as other nodes and applications send them: a
// descriptor count, the descriptors, the low and high bounds, then a
// second range's bounds and the data of transactions to route.  Whatever
// the counts and kinds say, nothing may be read outside the input (every
// piece sits in a heap block of exactly its length), and the tree must
// stay consistent: a range it refuses clashes with one it holds, and every
// key it finds lies in the range found while every key it misses lies in
// none.
//
// Input: byte 0 the descriptor count, then that many 16-byte descriptors
// (host order), then the bounds (the rest is cut as the descriptors say).
#include "rsc/rsc_key.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A heap copy of exactly n bytes, so that a read past it is seen.
uint8_t *fuzz__exact(const uint8_t *p, size_t n)
{
    uint8_t *b = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
    if (n != 0)
        memcpy(b, p, n);
    return b;
}

struct fuzz__find_t {
    uint32_t nsegs;
    const rsc_ksd_t *ksd;
    const uint8_t *data;
    uint32_t hits;
};

int fuzz__contains(rsc_node_list_t *node, void *c)
{
    fuzz__find_t *f = static_cast<fuzz__find_t *>(c);
    if (rsc_compare_key_func(f->nsegs, f->ksd, f->data, node->krb_low_bound_data, node->krb_high_bound_data, 0) == 0)
        f->hits++;
    return 1;
}

void fuzz__check_texts(uint32_t n, const rsc_ksd_t *ksd, const uint8_t *low, const uint8_t *high)
{
    rsc_delete_bound_string(rsc_new_bound_string(low, ksd, n));
    rsc_delete_bound_string(rsc_create_uniq_id(n, ksd, low, high));
    uint32_t size = rsc_kr_event_data_size(n, ksd);
    if (size > (rsc_ksd_key_length(n, ksd) + 32 * n) * 2)
        abort();
    uint8_t *out = static_cast<uint8_t *>(malloc(size));
    if (rsc_make_kr_event_data(out, size, ksd, n, low, high) != size)
        abort();
    free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t n = data[0];
    size_t at = 1;
    if (size - at < (size_t)n * sizeof(rsc_ksd_t))
        return 0;
    rsc_ksd_t *ksd = reinterpret_cast<rsc_ksd_t *>(fuzz__exact(data + at, (size_t)n * sizeof(rsc_ksd_t)));
    at += (size_t)n * sizeof(rsc_ksd_t);
    // most generated descriptors should get past the block id
    for (uint32_t i = 0; i < n; i++)
        if (ksd[i].ksd_blid[0] != 'K')
            memcpy(ksd[i].ksd_blid, "ksd", 4);

    if (rsc_ksd_check(n, ksd) != ZEB_STS_OK) {
        free(ksd);
        return 0;
    }
    uint32_t keylen = rsc_ksd_key_length(n, ksd);
    if (size - at < 2 * (size_t)keylen) {
        free(ksd);
        return 0;
    }
    uint8_t *low = fuzz__exact(data + at, keylen);
    uint8_t *high = fuzz__exact(data + at + keylen, keylen);
    at += 2 * (size_t)keylen;
    fuzz__check_texts(n, ksd, low, high);

    // the back end's partition and its key check
    rsc_krd_t krd;
    if (rsc_krd_build(&krd, n, ksd, low, high) == ZEB_STS_OK) {
        size_t mlen = size - at;
        uint8_t *msg = fuzz__exact(data + at, mlen);
        zeb_status_t s = rsc_krd_check_key(&krd, msg, (uint32_t)mlen);
        if (mlen < rsc_ksd_key_end(n, ksd) ? s != ZEB_STS_FATAL(ZEB_STS_INVTXBUFLEN)
                                           : s != ZEB_STS_OK && s != RSC_STS_KEY_NOT_IN_RANGE)
            abort();
        free(msg);
        rsc_krd_destroy(&krd);
    }

    // the router: the facility's key is one descriptor per segment
    std::vector<rsc_ksd_t> fac;
    for (uint32_t i = 0; i < n; i++)
        if (i == 0 || ksd[i].ksd_offset != ksd[i - 1].ksd_offset)
            fac.push_back(ksd[i]);
    uint32_t g = (uint32_t)fac.size();
    rsc_krt_root_t *root = nullptr;
    rsc_node_list_t *lists[2] = {nullptr, nullptr};
    uint32_t counts[2] = {0, 0};
    rsc_krb_t *blocks[2] = {reinterpret_cast<rsc_krb_t *>(16), reinterpret_cast<rsc_krb_t *>(32)};
    bool in_tree[2] = {false, false};
    for (int r = 0; r < 2; r++) {
        // the second range takes its bounds from the bytes after the first
        const uint8_t *lo = low, *hi = high;
        if (r == 1) {
            if (size - at < 2 * (size_t)keylen)
                break;
            lo = data + at;
            hi = data + at + keylen;
            at += 2 * (size_t)keylen;
        }
        if (rsc_create_node_list(g, fac.data(), ksd, lo, hi, n, &lists[r], &counts[r]) != ZEB_STS_OK)
            continue;
        rsc_krb_t *ex = nullptr;
        zeb_status_t s = rsc_krt_insert_nodes(&root, g, fac.data(), lists[r], counts[r], blocks[r], &ex);
        in_tree[r] = s == ZEB_STS_OK;
        if (s == RSC_STS_KEYALRINS ? ex != blocks[0]
                                   : !in_tree[r] && s != ZEB_STS_FATAL(ZEB_STS_KEYRANOVE))
            abort();
        if (r == 1 && !in_tree[1] && in_tree[0] && counts[0] <= 64 && counts[1] <= 64) {
            // refused: some node of it must clash with, or equal, a node of the first
            bool clash = false;
            for (uint32_t a = 0; a < counts[1]; a++)
                for (uint32_t b = 0; b < counts[0]; b++) {
                    int c = rsc_krt_compare_boxes(g, fac.data(), lists[1][a].krb_low_bound_data,
                                                  lists[1][a].krb_high_bound_data, lists[0][b].krb_low_bound_data,
                                                  lists[0][b].krb_high_bound_data);
                    clash |= c == 0 || c == 2;
                }
            for (uint32_t a = 0; a + 1 < counts[1] && !clash; a++)
                for (uint32_t b = a + 1; b < counts[1]; b++) {
                    int c = rsc_krt_compare_boxes(g, fac.data(), lists[1][a].krb_low_bound_data,
                                                  lists[1][a].krb_high_bound_data, lists[1][b].krb_low_bound_data,
                                                  lists[1][b].krb_high_bound_data);
                    clash |= c == 0 || c == 2;
                }
            if (!clash)
                abort();
        }
    }

    // route the rest of the input, one key per step through it
    uint32_t kend = rsc_ksd_key_end(g, fac.data());
    int steps = 0;
    for (size_t off = at; off < size && root != nullptr && steps < 64; off += kend > 0 ? kend : 1, steps++) {
        size_t mlen = size - off;
        uint8_t *msg = fuzz__exact(data + off, mlen);
        rsc_node_list_t *hit = rsc_krt_find_in_msg(root, g, fac.data(), msg, (uint32_t)mlen);
        if (mlen >= kend) {
            fuzz__find_t f = {g, fac.data(), msg, 0};
            (void)rsc_krt_traverse(root, fuzz__contains, &f);
            if (f.hits > 1 || (hit == nullptr) != (f.hits == 0))
                abort();
        } else if (hit != nullptr) {
            abort();
        }
        free(msg);
    }

    rsc_krt_clear(&root);
    for (int r = 0; r < 2; r++)
        rsc_free_node_list(lists[r], counts[r]);
    free(low);
    free(high);
    free(ksd);
    return 0;
}
