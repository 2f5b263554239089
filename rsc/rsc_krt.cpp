// The key-range tree of a facility: the router's nodes ordered so that one
// descent finds the range of a transaction's key.
//
// A descent compares the key with a node's box and goes left when, at the
// first segment outside the box, the key lies below it.  That finds every
// range only if the boxes in the tree form a chain under "every key of A
// lies below B" (rsc_krt_compare_boxes).  Intersecting boxes, and boxes
// that one descent cannot tell apart, are therefore refused when they are
// declared; within a chain the relation is transitive, so a new box that is
// ordered against each node on its insertion path (which includes its
// neighbours in key order) is ordered against the whole tree.  The tree is
// an AVL tree: ranges declared in key order must not make it a list.
#include "rsc/rsc_key.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <cstring>

namespace {

struct rsc__layout_t {
    uint32_t nsegs;
    const rsc_ksd_t *ksd;
};

inline int rsc__seg_cmp(const rsc_ksd_t *k, const uint8_t *a, const uint8_t *b)
{
    return rsc__key_cmp_value(k, a, b);
}

int rsc__cmp_nodes(const rsc__layout_t *l, const rsc_node_list_t *a, const rsc_node_list_t *b)
{
    return rsc_krt_compare_boxes(l->nsegs, l->ksd, a->krb_low_bound_data, a->krb_high_bound_data,
                                 b->krb_low_bound_data, b->krb_high_bound_data);
}

// Where a node would go: the equal node, or null with *conflict set when
// the node cannot be ordered against one on its path.
const rsc_node_list_t *rsc__probe(const rsc_krt_root_t *root, const rsc__layout_t *l,
                                  const rsc_node_list_t *node, bool *conflict)
{
    *conflict = false;
    const rsc_node_list_t *p = root != nullptr ? root->krt_top : nullptr;
    while (p != nullptr) {
        int c = rsc__cmp_nodes(l, node, p);
        if (c == 0)
            return p;
        if (c == 2) {
            *conflict = true;
            return nullptr;
        }
        p = c < 0 ? p->krb_tree_hdr.left_link : p->krb_tree_hdr.right_link;
    }
    return nullptr;
}

rsc_node_list_t *rsc__rotate_fix_left(rsc_node_list_t *p)
{
    // p is two levels heavier on the left
    rsc_node_list_t *l = p->krb_tree_hdr.left_link;
    if (l->krb_tree_hdr.balance <= 0) {
        p->krb_tree_hdr.left_link = l->krb_tree_hdr.right_link;
        l->krb_tree_hdr.right_link = p;
        p->krb_tree_hdr.balance = 0;
        l->krb_tree_hdr.balance = 0;
        return l;
    }
    rsc_node_list_t *m = l->krb_tree_hdr.right_link;
    l->krb_tree_hdr.right_link = m->krb_tree_hdr.left_link;
    p->krb_tree_hdr.left_link = m->krb_tree_hdr.right_link;
    m->krb_tree_hdr.left_link = l;
    m->krb_tree_hdr.right_link = p;
    l->krb_tree_hdr.balance = m->krb_tree_hdr.balance > 0 ? -1 : 0;
    p->krb_tree_hdr.balance = m->krb_tree_hdr.balance < 0 ? 1 : 0;
    m->krb_tree_hdr.balance = 0;
    return m;
}

rsc_node_list_t *rsc__rotate_fix_right(rsc_node_list_t *p)
{
    rsc_node_list_t *r = p->krb_tree_hdr.right_link;
    if (r->krb_tree_hdr.balance >= 0) {
        p->krb_tree_hdr.right_link = r->krb_tree_hdr.left_link;
        r->krb_tree_hdr.left_link = p;
        p->krb_tree_hdr.balance = 0;
        r->krb_tree_hdr.balance = 0;
        return r;
    }
    rsc_node_list_t *m = r->krb_tree_hdr.left_link;
    r->krb_tree_hdr.left_link = m->krb_tree_hdr.right_link;
    p->krb_tree_hdr.right_link = m->krb_tree_hdr.left_link;
    m->krb_tree_hdr.right_link = r;
    m->krb_tree_hdr.left_link = p;
    r->krb_tree_hdr.balance = m->krb_tree_hdr.balance < 0 ? 1 : 0;
    p->krb_tree_hdr.balance = m->krb_tree_hdr.balance > 0 ? -1 : 0;
    m->krb_tree_hdr.balance = 0;
    return m;
}

// Results of one insertion below a slot besides 0 (done, the subtree kept
// its height) and 1 (done, it grew a level).  The descent compares before
// it changes anything, and links and balances change only on the way back
// up from a success, so a refusal leaves the tree as it was.
enum { rsc__ins_equal = -2, rsc__ins_conflict = -1 };

int rsc__avl_insert(rsc_node_list_t **slot, rsc_node_list_t *node, const rsc__layout_t *l)
{
    rsc_node_list_t *p = *slot;
    if (p == nullptr) {
        node->krb_tree_hdr.left_link = nullptr;
        node->krb_tree_hdr.right_link = nullptr;
        node->krb_tree_hdr.balance = 0;
        *slot = node;
        return 1;
    }
    int c = rsc__cmp_nodes(l, node, p);
    if (c == 0)
        return rsc__ins_equal;
    if (c == 2)
        return rsc__ins_conflict;
    int r;
    if (c < 0) {
        if ((r = rsc__avl_insert(&p->krb_tree_hdr.left_link, node, l)) <= 0)
            return r;
        if (--p->krb_tree_hdr.balance == 0)
            return 0;
        if (p->krb_tree_hdr.balance == -1)
            return 1;
        *slot = rsc__rotate_fix_left(p);
        return 0;
    }
    if ((r = rsc__avl_insert(&p->krb_tree_hdr.right_link, node, l)) <= 0)
        return r;
    if (++p->krb_tree_hdr.balance == 0)
        return 0;
    if (p->krb_tree_hdr.balance == 1)
        return 1;
    *slot = rsc__rotate_fix_right(p);
    return 0;
}

// Inserts one node: 0 or 1 when it went in, else rsc__ins_*.
int rsc__insert_one(rsc_krt_root_t **root, rsc_node_list_t *node, const rsc__layout_t *l)
{
    if (*root == nullptr)
        *root = (rsc_krt_root_t *)RDM_CALLOC(env_sbs_rsc, sizeof(rsc_krt_root_t));
    int r = rsc__avl_insert(&(*root)->krt_top, node, l);
    if (r >= 0)
        (*root)->krt_nodes++;
    return r;
}

void rsc__insert_checked(rsc_krt_root_t **root, rsc_node_list_t *node, const rsc__layout_t *l)
{
    int r = rsc__insert_one(root, node, l);
    KNL_ASSERT(r >= 0);
}

int rsc__inorder(rsc_node_list_t *p, rsc_krt_routine_t routine, void *ctx)
{
    if (p == nullptr)
        return 1;
    if (!rsc__inorder(p->krb_tree_hdr.left_link, routine, ctx))
        return 0;
    if (routine(p, ctx) == 0)
        return 0;
    return rsc__inorder(p->krb_tree_hdr.right_link, routine, ctx);
}

void rsc__postorder(rsc_node_list_t *p, rsc_krt_routine_t routine, void *ctx)
{
    if (p == nullptr)
        return;
    // read the links first: the routine may relink the node
    rsc_node_list_t *l = p->krb_tree_hdr.left_link, *r = p->krb_tree_hdr.right_link;
    rsc__postorder(l, routine, ctx);
    rsc__postorder(r, routine, ctx);
    routine(p, ctx);
}

uint32_t rsc__height(const rsc_node_list_t *p)
{
    if (p == nullptr)
        return 0;
    uint32_t l = rsc__height(p->krb_tree_hdr.left_link), r = rsc__height(p->krb_tree_hdr.right_link);
    return 1 + (l > r ? l : r);
}

struct rsc__count_ctx_t {
    const rsc_krb_t *krb;
    uint32_t n;
};

int rsc__count_block(rsc_node_list_t *node, void *ctx)
{
    rsc__count_ctx_t *c = (rsc__count_ctx_t *)ctx;
    if (node->bpsb_krbptr == c->krb)
        c->n++;
    return 1;
}

} // namespace

int rsc_krt_compare_boxes(uint32_t nsegs, const rsc_ksd_t *ksd, const void *a_low, const void *a_high,
                          const void *b_low, const void *b_high)
{
    const uint8_t *al = (const uint8_t *)a_low, *ah = (const uint8_t *)a_high;
    const uint8_t *bl = (const uint8_t *)b_low, *bh = (const uint8_t *)b_high;
    int need = 0; // the side that earlier overlapping segments leave open
    for (uint32_t i = 0; i < nsegs; i++) {
        const rsc_ksd_t *k = &ksd[i];
        if (rsc__seg_cmp(k, ah, bl) < 0)
            return need > 0 ? 2 : -1;
        if (rsc__seg_cmp(k, bh, al) < 0)
            return need < 0 ? 2 : 1;
        // The intervals overlap: the keys in the overlap go on to the next
        // segment, the rest of a's leave here.  They all leave on one side
        // only when both ends of a lie on the same side of b's ends.
        int cl = rsc__seg_cmp(k, al, bl), ch = rsc__seg_cmp(k, ah, bh);
        if (cl != 0 || ch != 0) {
            int side = cl <= 0 && ch <= 0 ? -1 : cl >= 0 && ch >= 0 ? 1 : 2;
            if (side == 2 || (need != 0 && need != side))
                return 2;
            need = side;
        }
        al += k->ksd_length;
        ah += k->ksd_length;
        bl += k->ksd_length;
        bh += k->ksd_length;
    }
    // no segment apart: equal boxes, or boxes that share keys
    return need == 0 ? 0 : 2;
}

zeb_status_t rsc_lib_insert_tree(rsc_krt_root_t **root, rsc_node_list_t *node, uint32_t nsegs,
                                 const rsc_ksd_t *ksd)
{
    rsc__layout_t l = {nsegs, ksd};
    int r = rsc__insert_one(root, node, &l);
    if (r == rsc__ins_equal)
        return RSC_STS_KEYALRINS;
    if (r == rsc__ins_conflict)
        return ZEB_STS_FATAL(ZEB_STS_KEYRANOVE);
    return ZEB_STS_OK;
}

zeb_status_t rsc_krt_check_nodes(const rsc_krt_root_t *root, uint32_t nsegs, const rsc_ksd_t *ksd,
                                 const rsc_node_list_t *nodes, uint32_t count, rsc_krb_t **existing)
{
    const zeb_status_t overlap = ZEB_STS_FATAL(ZEB_STS_KEYRANOVE);
    rsc__layout_t l = {nsegs, ksd};
    *existing = nullptr;
    ZEB_TRACE(env_sbs_rsc, "Number of segment to be checked : %d", (int)nsegs);

    // Against the tree: each node new, or each equal to a node of one block.
    rsc_krb_t *same = nullptr;
    uint32_t equal = 0;
    for (uint32_t i = 0; i < count; i++) {
        bool conflict;
        const rsc_node_list_t *hit = rsc__probe(root, &l, &nodes[i], &conflict);
        if (conflict)
            return overlap;
        if (hit != nullptr) {
            if (equal > 0 && hit->bpsb_krbptr != same)
                return overlap;
            same = hit->bpsb_krbptr;
            equal++;
        }
    }
    if (equal != 0 && equal != count)
        return overlap;

    // Against each other: alternatives that overlap, or cannot be ordered,
    // are refused like ranges of two declarations.  Copies go into a
    // scratch tree so the caller's nodes stay untouched.
    if (count > 1) {
        rsc_node_list_t *scratch = (rsc_node_list_t *)RDM_MALLOC(env_sbs_rsc, sizeof(rsc_node_list_t) * count);
        memcpy(scratch, nodes, sizeof(rsc_node_list_t) * count);
        rsc_krt_root_t *tmp = nullptr;
        zeb_status_t s = ZEB_STS_OK;
        // RSC_STS_KEYALRINS is a success status too: stop on anything but OK
        for (uint32_t i = 0; i < count && s == ZEB_STS_OK; i++)
            s = rsc_lib_insert_tree(&tmp, &scratch[i], nsegs, ksd);
        rsc_krt_clear(&tmp);
        RDM_FREE(env_sbs_rsc, scratch);
        if (s != ZEB_STS_OK)
            return overlap;
    }

    if (equal == 0)
        return ZEB_STS_OK;
    // Equal ranges join the block only when it has no other ranges.
    rsc__count_ctx_t cc = {same, 0};
    (void)rsc_krt_traverse(root, rsc__count_block, &cc);
    if (cc.n != count)
        return overlap;
    *existing = same;
    ZEB_TRACE(env_sbs_rsc, "RSC_STS_KEYALRINS: Duplicate entry found Not going to insert into tree");
    return RSC_STS_KEYALRINS;
}

zeb_status_t rsc_krt_insert_nodes(rsc_krt_root_t **root, uint32_t nsegs, const rsc_ksd_t *ksd,
                                  rsc_node_list_t *nodes, uint32_t count, rsc_krb_t *krb,
                                  rsc_krb_t **existing)
{
    ZEB_TRACE(env_sbs_rsc, "Number of nodes to be inserted : %d", (int)count);
    rsc__layout_t l = {nsegs, ksd};
    *existing = nullptr;
    if (count == 1) {
        // The usual range without alternatives: one descent checks and
        // inserts; only an equal range needs the full check for its answer.
        nodes[0].bpsb_krbptr = krb;
        int r = rsc__insert_one(root, &nodes[0], &l);
        if (r >= 0)
            return ZEB_STS_OK;
        nodes[0].bpsb_krbptr = nullptr;
        if (r == rsc__ins_conflict)
            return ZEB_STS_FATAL(ZEB_STS_KEYRANOVE);
    }
    zeb_status_t s = rsc_krt_check_nodes(*root, nsegs, ksd, nodes, count, existing);
    if (s != ZEB_STS_OK)
        return s;
    for (uint32_t i = 0; i < count; i++) {
        nodes[i].bpsb_krbptr = krb;
        rsc__insert_checked(root, &nodes[i], &l);
    }
    return ZEB_STS_OK;
}

zeb_status_t rsc_krt_traverse(const rsc_krt_root_t *root, rsc_krt_routine_t routine, void *ctx)
{
    if (root != nullptr)
        (void)rsc__inorder(root->krt_top, routine, ctx);
    return ZEB_STS_OK;
}

void rsc_krt_traverse_postorder(rsc_krt_root_t *root, rsc_krt_routine_t routine, void *ctx)
{
    if (root != nullptr)
        rsc__postorder(root->krt_top, routine, ctx);
}

rsc_node_list_t *rsc_krt_find_in_msg(const rsc_krt_root_t *root, uint32_t nsegs, const rsc_ksd_t *ksd,
                                     const void *data, uint32_t len)
{
    // the key's end is checked once, not at every node
    if (root == nullptr || len < rsc_ksd_key_end(nsegs, ksd))
        return nullptr;
    rsc_node_list_t *p = root->krt_top;
    while (p != nullptr) {
        int c = rsc__key_compare(nsegs, ksd, (const uint8_t *)data, p->krb_low_bound_data,
                                 p->krb_high_bound_data, 0);
        if (c == 0)
            return p;
        p = c < 0 ? p->krb_tree_hdr.left_link : p->krb_tree_hdr.right_link;
    }
    return nullptr;
}

rsc_node_list_t *rsc_krt_find_packed(const rsc_krt_root_t *root, uint32_t nsegs, const rsc_ksd_t *ksd,
                                     const void *key, rsc_node_list_t **below)
{
    if (below != nullptr)
        *below = nullptr;
    rsc_node_list_t *p = root != nullptr ? root->krt_top : nullptr;
    while (p != nullptr) {
        int c = rsc__key_compare(nsegs, ksd, (const uint8_t *)key, p->krb_low_bound_data,
                                 p->krb_high_bound_data, 1);
        if (c == 0)
            return p;
        if (c > 0 && below != nullptr)
            *below = p;
        p = c < 0 ? p->krb_tree_hdr.left_link : p->krb_tree_hdr.right_link;
    }
    return nullptr;
}

rsc_krb_t *rsc_find_krb_in_msg(uint32_t nsegs, const rsc_ksd_t *ksd, const rsc_krt_root_t *root,
                               const void *data, uint32_t len)
{
    rsc_node_list_t *n = rsc_krt_find_in_msg(root, nsegs, ksd, data, len);
    return n != nullptr ? n->bpsb_krbptr : nullptr;
}

rsc_krb_t *rsc_find_krb_packed(uint32_t nsegs, const rsc_ksd_t *ksd, const rsc_krt_root_t *root,
                               const void *key, rsc_krb_t **below)
{
    rsc_node_list_t *b = nullptr;
    rsc_node_list_t *n = rsc_krt_find_packed(root, nsegs, ksd, key, &b);
    if (below != nullptr)
        *below = b != nullptr ? b->bpsb_krbptr : nullptr;
    return n != nullptr ? n->bpsb_krbptr : nullptr;
}

namespace {

struct rsc__collect_t {
    rsc_node_list_t **at;
    uint32_t n;
};

int rsc__collect(rsc_node_list_t *node, void *ctx)
{
    rsc__collect_t *c = (rsc__collect_t *)ctx;
    c->at[c->n++] = node;
    return 1;
}

struct rsc__visit_t {
    uintptr_t krb;
    uint32_t idx;
};

int rsc__visit_order(const void *a, const void *b)
{
    const rsc__visit_t *x = (const rsc__visit_t *)a, *y = (const rsc__visit_t *)b;
    if (x->krb != y->krb)
        return x->krb > y->krb ? 1 : -1;
    return x->idx > y->idx ? 1 : x->idx < y->idx ? -1 : 0;
}

} // namespace

void rsc_krt_rebuild(rsc_krt_root_t **root, uint32_t nsegs, const rsc_ksd_t *ksd, rsc_krt_rebuild_fn_t fn,
                     void *ctx)
{
    rsc_krt_root_t *old = *root;
    *root = nullptr;
    if (old == nullptr)
        return;
    uint32_t n = old->krt_nodes;
    // All nodes are read out of the old tree before any handler runs: a
    // handler may free its block's nodes, and re-insertion relinks nodes.
    rsc_node_list_t **order = (rsc_node_list_t **)RDM_MALLOC(env_sbs_rsc, sizeof(rsc_node_list_t *) * (n + 1));
    rsc__collect_t c = {order, 0};
    rsc__postorder(old->krt_top, rsc__collect, &c);
    KNL_ASSERT(c.n == n);
    RDM_FREE(env_sbs_rsc, old);

    // A block is handled at its last node in post-order, once.
    rsc__visit_t *v = (rsc__visit_t *)RDM_MALLOC(env_sbs_rsc, sizeof(rsc__visit_t) * (n + 1));
    uint8_t *last = (uint8_t *)RDM_CALLOC(env_sbs_rsc, (size_t)n + 1);
    for (uint32_t i = 0; i < n; i++)
        v[i] = {(uintptr_t)order[i]->bpsb_krbptr, i};
    utl_merge_sort(v, n, sizeof *v, rsc__visit_order);
    for (uint32_t i = 0; i < n; i++)
        if (i + 1 == n || v[i + 1].krb != v[i].krb)
            last[v[i].idx] = 1;
    RDM_FREE(env_sbs_rsc, v);

    for (uint32_t i = 0; i < n; i++) {
        if (!last[i])
            continue;
        rsc_krb_t *krb = order[i]->bpsb_krbptr;
        rsc_node_list_t *nodes = nullptr;
        uint32_t count = 0;
        fn(krb, ctx, &nodes, &count);
        if (count == 0)
            continue;
        rsc_krb_t *ex = nullptr;
        // these ranges were in one tree together: they still fit
        zeb_status_t s = rsc_krt_insert_nodes(root, nsegs, ksd, nodes, count, krb, &ex);
        if (s != ZEB_STS_OK)
            KNL_DIED_DOING("rsc_krt_insert_nodes", s);
    }
    RDM_FREE(env_sbs_rsc, last);
    RDM_FREE(env_sbs_rsc, order);
}

uint32_t rsc_krt_height(const rsc_krt_root_t *root)
{
    return root != nullptr ? rsc__height(root->krt_top) : 0;
}

void rsc_krt_clear(rsc_krt_root_t **root)
{
    if (*root == nullptr)
        return;
    RDM_FREE(env_sbs_rsc, *root);
    *root = nullptr;
}
