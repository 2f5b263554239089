// Typed records: a header before every record's data ties it into a graph
// of symmetric links, searched by record type through a small tree of type
// nodes per record.  Deleting a record deletes what was created under it.
#include "runtime/rdm_int.h"

#include "knl/knl.h"
#include "runtime/ddc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Type roots stand for "no parent"; indexed directly by dtype.
rdm_hdr_t *rdm__roots[rdm_k_ndtypes];
// Guards a single run of rdm_register_types; rdm__reset_records clears it so that registration
// runs again.
bool rdm__types_registered = false;

#define RDM__ASSERT(cond, text)                                                \
    do {                                                                       \
        if (__builtin_expect(!(cond), 0))                                      \
            knl_assert_failed((text), __func__, __FILE__, __LINE__);           \
    } while (0)

// Nodes, links, type roots and sort work space all come from here under type 0, so they must be
// freed with env_sbs_rdm and 0, not with a record's own type.
inline void *rdm__rdm_block(size_t size)
{
    return rdm__alloc_typed_at(env_sbs_rdm, 0, size, __FILE__, __LINE__);
}

inline void rdm__init_node(rdm_tnode_t *n, int32_t dtype)
{
    n->greater = nullptr;
    n->smaller = nullptr;
    // ql is the sentinel of a circular list, so an empty list points at itself and insertion or
    // removal needs no null checks.
    n->ql.next = &n->ql;
    n->ql.prev = &n->ql;
    // A null related marks the sentinel; rdm_find and rdm_first recognise the end of a list by it.
    n->ql.related = nullptr;
    n->ql.link = nullptr;
    n->ql.seq = 0;
    n->next_seq = 1;
    n->dtype = dtype;
}

// The node of h's tree for dtype: the cached one, else a descent by signed
// comparison; a missing node becomes a new leaf when create is set.
rdm_tnode_t *rdm__lookup(rdm_hdr_t *h, int32_t dtype, bool create)
{
    rdm_tnode_t *n = h->cached;
    if (n != nullptr && n->dtype == dtype)
        return n;
    n = &h->root;
    for (;;) {
        if (n->dtype == dtype) {
            h->cached = n;
            return n;
        }
        rdm_tnode_t **next = dtype > n->dtype ? &n->greater : &n->smaller;
        if (*next == nullptr) {
            // A failed search leaves the tree and the cached node as they were.
            if (!create)
                return nullptr;
            rdm_tnode_t *leaf = static_cast<rdm_tnode_t *>(rdm__rdm_block(sizeof(rdm_tnode_t)));
            rdm__init_node(leaf, dtype);
            *next = leaf;
            h->cached = leaf;
            return leaf;
        }
        n = *next;
    }
}

inline void rdm__append(rdm_tnode_t *n, rdm_lent_t *e)
{
    // Appending at the tail keeps numbers ascending until they wrap: after 0xFFFFFFFD comes
    // 0xFFFFFFFE, then 1.
    e->seq = n->next_seq;
    // 0 and 0xFFFFFFFF never occur: 0 means "from the start" to a search.
    n->next_seq = n->next_seq >= 0xFFFFFFFEu ? 1 : n->next_seq + 1;
    e->next = &n->ql;
    e->prev = n->ql.prev;
    n->ql.prev->next = e;
    n->ql.prev = e;
}

// Entry 0 sits in p's list for c's type and points to c; entry 1 sits in c's list for p's type and
// points to p. Either side can thus find the other, or undo the link, without a scan of unrelated
// types.
void rdm__make_link(rdm_hdr_t *p, rdm_hdr_t *c, rdm_link_t *l)
{
    l->e[0].related = c;
    l->e[0].link = l;
    l->e[1].related = p;
    l->e[1].link = l;
    rdm__append(rdm__lookup(p, c->dtype, true), &l->e[0]);
    rdm__append(rdm__lookup(c, p->dtype, true), &l->e[1]);
}

// Takes e out of its list; a search cursor on it moves on to the next
// entry, so that an iteration survives the deletion of what it returned.
inline void rdm__remove_entry(rdm_lent_t *e)
{
    rdm_link_t *l = e->link;
    // An entry names the far record, so the owner of the list it sits in is found through the
    // other half of the link.
    rdm_hdr_t *owner = e == &l->e[0] ? l->e[1].related : l->e[0].related;
    // If e was the last entry the cursor lands on the sentinel; rdm_find sees its null related and
    // starts from the head of the list.
    if (owner->cursor == e)
        owner->cursor = e->next;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    // related and link stay intact, because removing the second half of the link still reads the
    // first half to find its owner.
    e->next = e->prev = e;
}

inline void rdm__break_link(rdm_link_t *l)
{
    rdm__remove_entry(&l->e[0]);
    rdm__remove_entry(&l->e[1]);
}

// A type root is its own creation parent, which no record set up by rdm__fill under another header
// can be.
inline bool rdm__is_root(const rdm_hdr_t *h)
{
    return h->cparent == h;
}

// Roots are made on first need. Pure searches pass create as false and take null to mean that
// nothing is there yet.
rdm_hdr_t *rdm__root(int32_t dtype, bool create)
{
    RDM__ASSERT(dtype >= 0 && dtype < rdm_k_ndtypes, "( dtype >= 0 ) && ( dtype < ((env_nr_subsystems) * (120)) )");
    rdm_hdr_t *r = rdm__roots[dtype];
    if (r != nullptr || !create)
        return r;
    r = static_cast<rdm_hdr_t *>(rdm__rdm_block(sizeof(rdm_hdr_t)));
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    rdm__init_node(&r->root, dtype);
    r->cparent = r;
    r->cursor = nullptr;
    r->cached = &r->root;
    r->dtype = dtype;
    r->sbs = env_sbs_rdm;
    rdm__roots[dtype] = r;
    return r;
}

// The embedded node takes the parent's type, so the link back to the parent needs no extra node.
// The link itself is the embedded clink. rdm__make_link has to come last, since it reads the type
// and tree set just before.
void rdm__fill(rdm_hdr_t *h, uint32_t sbs, rdm_hdr_t *ph, int32_t dtype)
{
    rdm__init_node(&h->root, ph->dtype);
    h->cparent = ph;
    h->cursor = nullptr;
    h->cached = &h->root;
    h->dtype = dtype;
    h->sbs = sbs;
    rdm__make_link(ph, h, &h->clink);
}

inline rdm_hdr_t *rdm__parent_hdr(rdm_optr_t parent, int32_t dtype)
{
    return parent != nullptr ? rdm_hdr_of(parent) : rdm__root(dtype, true);
}

void rdm__ensure_types(void)
{
    if (!rdm__types_registered) {
        // Set before the call, so that a record created during registration does not start it a
        // second time.
        rdm__types_registered = true;
        rdm_register_types();
    }
}

void rdm__delete_tree(rdm_hdr_t *r, rdm_tnode_t *n);

// Deletes r's links and, depth first, the records created under r; r's own
// block stays.
void rdm__strip(rdm_hdr_t *r)
{
    // The entry for r's own parent is in this tree too, so this also takes r out of its parent's
    // list.
    rdm__delete_tree(r, &r->root);
    r->root.greater = nullptr;
    r->root.smaller = nullptr;
    // Both pointers may still refer to nodes that were just freed. Resetting them leaves an empty
    // but usable tree.
    r->cached = &r->root;
    r->cursor = nullptr;
}

void rdm__delete_tree(rdm_hdr_t *r, rdm_tnode_t *n)
{
    if (n->greater != nullptr)
        rdm__delete_tree(r, n->greater);
    if (n->smaller != nullptr)
        rdm__delete_tree(r, n->smaller);
    // Always take the list's first entry again: deleting a child removes
    // its entries here (and maybe others of this list) behind our back.
    rdm_lent_t *e;
    while ((e = n->ql.next) != &n->ql) {
        rdm_hdr_t *q = e->related;
        rdm_link_t *l = e->link;
        // Only records created under r go with it; those merely linked lose the link. The second
        // test matters for a type root, whose cparent is itself. Stripping q also removes its
        // entry from this list, which is what moves the loop forward.
        if (q->cparent == r && q != r) {
            rdm__strip(q);
            rdm_free_typed(q->sbs, q->dtype, q);
        } else {
            rdm__break_link(l);
            // A clink is part of a record's header and goes with that block; only links made by
            // rdm_link have a block of their own.
            if (l != &r->clink && l != &q->clink)
                rdm_free_typed(env_sbs_rdm, 0, l);
        }
    }
    // The first node is embedded in the header, so only the added leaves are freed.
    if (n != &r->root)
        rdm_free_typed(env_sbs_rdm, 0, n);
}

// Returns a zeroed record outside the graph. Its list heads are null rather than self-linked until
// rdm_adopt fills the header, so linking, searching and stripping have to wait until then.
rdm_optr_t rdm__alloc_block(uint32_t sbs, int32_t dtype, size_t extra, const char *file, uint32_t line)
{
    rdm__ensure_types();
    size_t size = rdm__dtype_size(dtype) + extra;
    unsigned char *block =
        static_cast<unsigned char *>(rdm__alloc_typed_at(sbs, dtype, size + sizeof(rdm_hdr_t), file, line));
    rdm_hdr_t *h = reinterpret_cast<rdm_hdr_t *>(block);
    std::memset(block, 0, size + sizeof(rdm_hdr_t));
    h->dtype = dtype;
    h->sbs = sbs;
    return rdm_data_of(h);
}

uint32_t rdm__count_tree(const rdm_tnode_t *n)
{
    uint32_t count = 0;
    for (const rdm_lent_t *e = n->ql.next; e != &n->ql; e = e->next)
        count++;
    if (n->greater != nullptr)
        count += rdm__count_tree(n->greater);
    if (n->smaller != nullptr)
        count += rdm__count_tree(n->smaller);
    return count;
}

// Order is greater subtree, smaller subtree, then the node itself: with 5 at the top, 9 and 2
// below, the output runs 9, 2, 5. Type roots take up a slot as null, and k is shared by the whole
// recursion so that max holds overall.
void rdm__collect_tree(const rdm_tnode_t *n, rdm_optr_t *out, uint32_t max, uint32_t *k)
{
    if (n->greater != nullptr)
        rdm__collect_tree(n->greater, out, max, k);
    if (n->smaller != nullptr)
        rdm__collect_tree(n->smaller, out, max, k);
    for (const rdm_lent_t *e = n->ql.next; e != &n->ql && *k < max; e = e->next)
        out[(*k)++] = rdm__is_root(e->related) ? nullptr : rdm_data_of(e->related);
}

} // namespace

// ---------------------------------------------------------------------

size_t (*rdm_test_size_hook)(int32_t dtype) = nullptr;

// A set hook replaces both the size and the registration check.
size_t rdm__dtype_size(int32_t dtype)
{
    if (rdm_test_size_hook != nullptr)
        return rdm_test_size_hook(dtype);
    // Creating a record of a type nobody registered is our own error.
    if (ddc_find_dtype_name(dtype) == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "record type %d is not registered", (int)dtype);
        knl_bugcheck(text, __func__, __FILE__, __LINE__);
    }
    return ddc_dtype_size(dtype);
}

// Null means either a type out of range or one whose root has not been made yet; nothing is
// created here.
rdm_hdr_t *rdm_type_root(int32_t dtype)
{
    if (dtype < 0 || dtype >= rdm_k_ndtypes)
        return nullptr;
    return rdm__roots[dtype];
}

// The caller supplies the size and must have run rdm__ensure_types. Only the data part is zeroed
// here; rdm__fill sets up the header.
rdm_optr_t rdm__create_sized(uint32_t sbs, rdm_optr_t parent, int32_t dtype, size_t size, const char *file,
                             uint32_t line)
{
    rdm_hdr_t *ph = rdm__parent_hdr(parent, dtype);
    unsigned char *block =
        static_cast<unsigned char *>(rdm__alloc_typed_at(sbs, dtype, size + sizeof(rdm_hdr_t), file, line));
    rdm_hdr_t *h = reinterpret_cast<rdm_hdr_t *>(block);
    std::memset(block + sizeof(rdm_hdr_t), 0, size);
    rdm__fill(h, sbs, ph, dtype);
    return rdm_data_of(h);
}

rdm_optr_t rdm_create_noaudit(uint32_t sbs, rdm_optr_t parent, int32_t dtype)
{
    // Must precede the size lookup, which bugchecks on a type that is not registered.
    rdm__ensure_types();
    return rdm__create_sized(sbs, parent, dtype, rdm__dtype_size(dtype), nullptr, 0);
}

rdm_optr_t rdm_create_audit(uint32_t sbs, rdm_optr_t parent, int32_t dtype, const char *file, uint32_t line)
{
    rdm__ensure_types();
    return rdm__create_sized(sbs, parent, dtype, rdm__dtype_size(dtype), file, line);
}

rdm_optr_t rdm_alloc_record(uint32_t sbs, int32_t dtype, size_t extra)
{
    return rdm__alloc_block(sbs, dtype, extra, nullptr, 0);
}

rdm_optr_t rdm_alloc_record_audit(uint32_t sbs, int32_t dtype, size_t extra, const char *file, uint32_t line)
{
    return rdm__alloc_block(sbs, dtype, extra, file, line);
}

// The header is written afresh, so rec must have no links: either new from rdm_alloc_record or
// stripped by rdm_remove_links. Otherwise its old neighbours would keep pointing at overwritten
// entries. The sbs and dtype given here are the ones a parent's deletion later frees the block
// with.
void rdm_adopt(uint32_t sbs, rdm_optr_t rec, rdm_optr_t parent, int32_t dtype)
{
    RDM__ASSERT(rec != nullptr, "record != ((void *)0)");
    rdm__fill(rdm_hdr_of(rec), sbs, rdm__parent_hdr(parent, dtype), dtype);
}

// A null side stands for the type root of the other side's type. Duplicates are not checked, so
// linking twice gives two entries. cparent is untouched, hence deleting one side does not delete
// the other on account of this link.
void rdm_link(rdm_optr_t parent, rdm_optr_t child)
{
    RDM__ASSERT(parent != nullptr || child != nullptr, "parent || child");
    rdm_hdr_t *ph = parent != nullptr ? rdm_hdr_of(parent) : rdm__root(rdm_hdr_of(child)->dtype, true);
    rdm_hdr_t *ch = child != nullptr ? rdm_hdr_of(child) : rdm__root(rdm_hdr_of(parent)->dtype, true);
    rdm_link_t *l = static_cast<rdm_link_t *>(rdm__rdm_block(sizeof(rdm_link_t)));
    rdm__make_link(ph, ch, l);
}

// Removes one matching link, so a pair linked twice needs two calls. The arguments may come in
// either order, as both records hold an entry. A pair without such a link fails the assertion.
void rdm_unlink(rdm_optr_t parent, rdm_optr_t child)
{
    RDM__ASSERT(parent != nullptr || child != nullptr, "parent || child");
    rdm_hdr_t *ph = parent != nullptr ? rdm_hdr_of(parent) : rdm__root(rdm_hdr_of(child)->dtype, true);
    rdm_hdr_t *ch = child != nullptr ? rdm_hdr_of(child) : rdm__root(rdm_hdr_of(parent)->dtype, true);
    rdm_tnode_t *n = rdm__lookup(ph, ch->dtype, false);
    RDM__ASSERT(n != nullptr, "linkp != &qheadp->ql");
    rdm_lent_t *e = n->ql.next;
    // Creation links go with their record, never through here.
    while (e != &n->ql && (e->related != ch || e->link == &ch->clink || e->link == &ph->clink))
        e = e->next;
    RDM__ASSERT(e != &n->ql, "linkp != &qheadp->ql");
    rdm_link_t *l = e->link;
    rdm__break_link(l);
    rdm_free_typed(env_sbs_rdm, 0, l);
}

// ctx holds a number, not a pointer: 0 starts, and each hit stores its number plus one. With
// entries 1, 2, 3 the first call returns 1 and sets 2; if entry 2 is then deleted, the next call
// returns 3. The cursor is one per record, shared by all searches, and serves only as a shortcut.
rdm_optr_t rdm_find(rdm_optr_t rec, int32_t dtype, uint32_t *ctx)
{
    rdm_hdr_t *h = rec != nullptr ? rdm_hdr_of(rec) : rdm__root(dtype, false);
    if (h == nullptr)
        return nullptr;
    const uint32_t k = *ctx;
    rdm_lent_t *e;
    rdm_lent_t *c = h->cursor;
    // Resume at the cursor when it cannot be past the context: entries are
    // in ascending sequence order, so nothing before it can qualify.
    if (k != 0 && c != nullptr && c->related != nullptr && (uint32_t)(k - c->seq) < 0x7FFFFFFFu &&
        c->related->dtype == dtype) {
        e = c;
    } else {
        rdm_tnode_t *n = rdm__lookup(h, dtype, false);
        if (n == nullptr)
            return nullptr;
        e = n->ql.next;
    }
    for (; e->related != nullptr; e = e->next) {
        if (k == 0 || (uint32_t)(e->seq - k) < 0x7FFFFFFFu) {
            h->cursor = e;
            *ctx = e->seq + 1;
            return rdm_data_of(e->related);
        }
    }
    return nullptr;
}

// ctx is left just past the match, so calling again with it continues to the next one.
rdm_optr_t rdm_find_match(rdm_optr_t rec, int32_t dtype, uint32_t *ctx, size_t offset, size_t len,
                          const void *value)
{
    rdm_optr_t q;
    while ((q = rdm_find(rec, dtype, ctx)) != nullptr) {
        // A type root has no data to compare.
        if (!rdm__is_root(rdm_hdr_of(q)) && std::memcmp(static_cast<unsigned char *>(q) + offset, value, len) == 0)
            return q;
    }
    return nullptr;
}

rdm_optr_t rdm_find_string(rdm_optr_t rec, int32_t dtype, uint32_t *ctx, size_t offset, const char *text)
{
    rdm_optr_t q;
    while ((q = rdm_find(rec, dtype, ctx)) != nullptr) {
        if (rdm__is_root(rdm_hdr_of(q)))
            continue;
        const char *s;
        // The field at offset holds a pointer to the text, not the text itself; memcpy reads it
        // whatever its alignment. Null on either side matches nothing.
        std::memcpy(&s, static_cast<unsigned char *>(q) + offset, sizeof s);
        if (s != nullptr && text != nullptr && std::strcmp(s, text) == 0)
            return q;
    }
    return nullptr;
}

// Unlike rdm_find this may allocate the type root or a tree node, even when the answer is null. It
// leaves the search cursor alone.
rdm_optr_t rdm_first(rdm_optr_t rec, int32_t dtype)
{
    rdm_hdr_t *h = rec != nullptr ? rdm_hdr_of(rec) : rdm__root(dtype, true);
    rdm_tnode_t *n = rdm__lookup(h, dtype, true);
    rdm_lent_t *e = n->ql.next;
    return e->related != nullptr ? rdm_data_of(e->related) : nullptr;
}

// Links are symmetric, so a parent counts as well: for a record created under one of type 3,
// asking for type 3 gives 1.
int rdm_has_children(rdm_optr_t rec, int32_t dtype)
{
    return rdm_first(rec, dtype) != nullptr ? 1 : 0;
}

// For a record created without a parent this is the type root's position, not null, and there is
// no data behind it.
rdm_optr_t rdm_parent(rdm_optr_t rec)
{
    return rdm_data_of(rdm_hdr_of(rec)->cparent);
}

int32_t rdm_dtype(rdm_optr_t rec)
{
    return rdm_hdr_of(rec)->dtype;
}

// Stripping leaves the header readable, so its type can still be passed on. The block is freed
// under the caller's sbs, while records below it use the one in their own headers.
void rdm_delete_noaudit(uint32_t sbs, rdm_optr_t rec)
{
    RDM__ASSERT(rec != nullptr, "record != ((void *)0)");
    rdm_hdr_t *h = rdm_hdr_of(rec);
    rdm__strip(h);
    rdm_free_typed(sbs, h->dtype, h);
}

void rdm_delete_audit(uint32_t sbs, rdm_optr_t rec, const char *, uint32_t)
{
    rdm_delete_noaudit(sbs, rec);
}

// Records created under rec are deleted as well; only rec's own block survives, ready for
// rdm_adopt or rdm_free_record.
rdm_optr_t rdm_remove_links(uint32_t, rdm_optr_t rec)
{
    RDM__ASSERT(rec != nullptr, "record != ((void *)0)");
    rdm__strip(rdm_hdr_of(rec));
    return rec;
}

// Frees the block without touching any list, so the record must have no links left.
void rdm_free_record(uint32_t sbs, rdm_optr_t rec)
{
    RDM__ASSERT(rec != nullptr, "record != ((void *)0)");
    rdm_hdr_t *h = rdm_hdr_of(rec);
    rdm_free_typed(sbs, h->dtype, h);
}

void rdm_free_record_audit(uint32_t sbs, rdm_optr_t rec, const char *, uint32_t)
{
    rdm_free_record(sbs, rec);
}

// Reorders one type's entries, with ties kept in their old order. A search context held across the
// sort keeps its number, not its record, so a walk in progress may repeat or miss entries.
void rdm_sort_tree(rdm_optr_t rec, int32_t dtype, rdm_compare_t compare)
{
    rdm_hdr_t *h = rec != nullptr ? rdm_hdr_of(rec) : rdm__root(dtype, false);
    if (h == nullptr)
        return;
    rdm_tnode_t *n = rdm__lookup(h, dtype, false);
    if (n == nullptr)
        return;
    uint32_t count = 0;
    for (rdm_lent_t *e = n->ql.next; e != &n->ql; e = e->next)
        count++;
    if (count < 2)
        return;

    // Entries and their sequence numbers in list order (ascending).
    size_t bytes = (count + 1) * (sizeof(rdm_lent_t *) + sizeof(uint32_t));
    void *work = rdm__rdm_block(bytes);
    rdm_lent_t **entries = static_cast<rdm_lent_t **>(work);
    // The numbers follow the pointers in the same block; pointers first keeps both arrays aligned.
    uint32_t *seqs = reinterpret_cast<uint32_t *>(entries + count + 1);
    uint32_t i = 0;
    for (rdm_lent_t *e = n->ql.next; e != &n->ql; e = e->next, i++) {
        entries[i] = e;
        seqs[i] = e->seq;
    }
    RDM__ASSERT(i == count, "array_index == num_children");

    std::stable_sort(entries, entries + count, [compare](rdm_lent_t *a, rdm_lent_t *b) {
        rdm_optr_t ra = rdm_data_of(a->related);
        rdm_optr_t rb = rdm_data_of(b->related);
        // compare gets pointers to the record pointers, as a qsort callback over an array of
        // records would.
        return compare(&ra, &rb) < 0;
    });

    // Relink in the new order; the old numbers, still ascending along the list.
    n->ql.next = n->ql.prev = &n->ql;
    for (i = 0; i < count; i++) {
        rdm_lent_t *e = entries[i];
        // Positions keep their numbers, as rdm_find relies on ascending order: A3, B5, C9 sorted
        // to C, A, B become C3, A5, B9.
        e->seq = seqs[i];
        e->next = &n->ql;
        e->prev = n->ql.prev;
        n->ql.prev->next = e;
        n->ql.prev = e;
    }
    rdm_free_typed(env_sbs_rdm, 0, work);
}

// The link to the parent counts too, so a newly created record without children gives 1.
uint32_t rdm_tree_link_count(rdm_optr_t rec)
{
    return rdm__count_tree(&rdm_hdr_of(rec)->root);
}

// Stores at most max entries and returns how many; rdm_tree_link_count gives the room needed for
// all of them.
uint32_t rdm_tree_links(rdm_optr_t rec, rdm_optr_t *out, uint32_t max)
{
    uint32_t k = 0;
    rdm__collect_tree(&rdm_hdr_of(rec)->root, out, max, &k);
    return k;
}

#ifdef ZEB_FAULT_INJECTION
void rdm__reset_trace(void);
// Drops the type roots without freeing them. Records made earlier still point to the old roots,
// while new ones get new roots and trigger registration again.
void rdm__reset_records(void)
{
    std::memset(rdm__roots, 0, sizeof rdm__roots);
    rdm__types_registered = false;
    rdm__reset_trace();
}
#endif
