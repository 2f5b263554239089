/* Partitions: key segments, key comparison and the key-range tree.
   (Owner: rsc_key.cpp for descriptors, comparison, bound texts, node lists,
   event data and the back end's key check; rsc_krt.cpp for the tree.)

   A key range is a box: for every segment of the facility's key a low and
   a high bound.  Bounds are stored packed (each segment's value in
   ksd_length bytes, descriptor order, no alignment, this node's own
   representation); a key taken from a message is read at each segment's
   ksd_offset.  Consecutive descriptors with the same ksd_offset are
   alternatives for one segment; a range with alternatives is the union of
   every combination of one alternative per segment, and the router's tree
   holds one node per combination.

   Everything here runs in the ACP's event-loop thread and takes no locks. */
#ifndef ZEB_RSC_RSC_KEY_H
#define ZEB_RSC_RSC_KEY_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "runtime/env_sbs.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct rsc_krb_t; /* a router's key-range block (declared with the router side) */

/* ---------------------------------------------------------------------
   Records
   --------------------------------------------------------------------- */

/* Key segment descriptor: 16 bytes, also carried in the partition
   messages and the partition journal records, so the layout is fixed. */
#define RSC_KSD_BLID "ksd"
struct rsc_ksd_t {
    char ksd_blid[4];        /* "ksd" and a zero byte */
    zeb_uns_32_t ksd_dtyp;   /* kind code of the type dictionary (DDC_DTYPE_*) */
    zeb_uns_32_t ksd_length; /* bytes of the segment */
    zeb_uns_32_t ksd_offset; /* offset of the segment in the message data */
};
static_assert(sizeof(rsc_ksd_t) == 16, "rsc_ksd_t is 16 bytes");
static_assert(offsetof(rsc_ksd_t, ksd_dtyp) == 4 && offsetof(rsc_ksd_t, ksd_length) == 8 &&
                  offsetof(rsc_ksd_t, ksd_offset) == 12,
              "rsc_ksd_t field offsets");

/* Key range descriptor of a back end's partition (in-process).  One block
   at krd_ksdptr holds the descriptors followed by the low and the high
   bound bytes; the two bound data pointers point into it. */
struct rsc_krd_t {
    zeb_uns_32_t krd_nr_segs; /* descriptors, alternatives included */
    zeb_uns_32_t krd_keylen;  /* sum of the descriptors' lengths */
    rsc_ksd_t *krd_ksdptr;
    uint8_t *krd_low_bound_data;
    uint8_t *krd_high_bound_data;
    char *krd_low_bound;  /* printable bounds (rsc_new_bound_string) */
    char *krd_high_bound;
};

struct rsc_node_list_t;

/* Tree links of one node.  The tree is kept height-balanced: balance (the
   right subtree's height minus the left's) stays within -1 .. 1. */
struct rsc_node_header_t {
    rsc_node_list_t *left_link;
    rsc_node_list_t *right_link;
    int16_t balance;
};

/* One tree node: one combination of alternatives of a key-range block.
   Its bounds are packed in the facility's descriptors (one per segment)
   and carry one extra zero byte.  The node belongs to its block's node
   array; the tree owns no memory of its own. */
struct rsc_node_list_t {
    rsc_node_header_t krb_tree_hdr;
    uint8_t *krb_low_bound_data;
    uint8_t *krb_high_bound_data;
    char *krb_low_bound;
    char *krb_high_bound;
    struct rsc_krb_t *bpsb_krbptr; /* the block the node belongs to */
};

/* Root of a facility's key-range tree (the facility block's fad_krbroot).
   Made when the first node goes in and freed when the tree empties, so a
   null root means the facility has no key range. */
struct rsc_krt_root_t {
    rsc_node_list_t *krt_top;
    zeb_uns_32_t krt_nodes; /* nodes in the tree */
};

/* ---------------------------------------------------------------------
   Limits and statuses
   --------------------------------------------------------------------- */

/* Descriptors of one key (alternatives included), bytes of one packed
   bound, and tree nodes of one key range (the product of the alternative
   counts).  Descriptors arrive from other nodes and from applications:
   beyond these they are refused rather than allocated for. */
#define RSC_KEY_MAX_DESCRIPTORS 256u
#define RSC_KEY_MAX_KEYLEN 32768u
#define RSC_KEY_MAX_NODES 4096u

/* Internal result of the tree insertion: the range is already there (every
   node equal to a node of one existing block).  Never given to
   applications. */
#define RSC_STS_KEYALRINS ZEB_STS_MAKE(env_sbs_rsc, 1, ZEB_SEV_I) /* 0x0001006D */

/* The back end's answer for a key outside its partition (or a krid with
   no partition); the transaction engine compares against this value. */
#define RSC_STS_KEY_NOT_IN_RANGE ZEB_STS_FATAL(ZEB_STS_NFW) /* 0xFFB1009A */

/* Tree walk routine: 0 stops the walk. */
typedef int (*rsc_krt_routine_t)(rsc_node_list_t *node, void *ctx);

ZEB_BEGIN_DECLS

/* ---------------------------------------------------------------------
   Descriptors and comparison (rsc_key.cpp)
   --------------------------------------------------------------------- */

/* Sum of the descriptors' lengths: the length of a packed bound. */
uint32_t rsc_ksd_key_length(uint32_t nsegs, const rsc_ksd_t *ksd);
/* Largest ksd_offset + ksd_length: the data a message key needs. */
uint32_t rsc_ksd_key_end(uint32_t nsegs, const rsc_ksd_t *ksd);
/* Number of segments: 1 + descriptors whose offset differs from the one
   before (0 for no descriptors). */
uint32_t rsc_ksd_count_groups(uint32_t nsegs, const rsc_ksd_t *ksd);

/* Checks descriptors that came from outside (messages, journal records,
   applications) before anything else reads them: block id "ksd", one of
   the ten key kinds, the kind's own length for numeric kinds (1 to
   RSC_KEY_MAX_KEYLEN for strings), offsets without wrap-around,
   alternatives of one segment of equal kind and length, 1 to
   RSC_KEY_MAX_DESCRIPTORS descriptors and at most RSC_KEY_MAX_KEYLEN bytes
   of key.  ZEB_STS_OK or the fatal form of ZEB_STS_INVKEYFMT. */
ZEB_NODISCARD zeb_status_t rsc_ksd_check(uint32_t nsegs, const rsc_ksd_t *ksd);

/* Compares a key with a box: -1 when, at the first segment whose value
   lies outside its bounds, the value is below the low bound; 1 when above
   the high bound; 0 when every segment lies within its bounds (0 also for
   no segments).  packed 0: the key's segments are read at ksd_offset;
   packed 1: they follow each other.  The bounds are packed.  Integers
   compare by their signedness, strings bytewise as unsigned bytes over the
   full length (case counts).  The descriptors must have passed
   rsc_ksd_check, and the key must hold them (rsc_ksd_key_end /
   rsc_ksd_key_length bytes). */
int rsc_compare_key_func(uint32_t nsegs, const rsc_ksd_t *ksd, const void *key, const void *low,
                         const void *high, int packed);

/* The same for a key in message data of len bytes: ZEB_STS_OK and the
   result in *result, or the fatal form of ZEB_STS_INVTXBUFLEN when the
   data ends before the key does (nothing is read then). */
ZEB_NODISCARD zeb_status_t rsc_compare_key_msg(uint32_t nsegs, const rsc_ksd_t *ksd, const void *data,
                                               uint32_t len, const void *low, const void *high,
                                               int *result);

/* ---------------------------------------------------------------------
   Texts (rsc_key.cpp)
   --------------------------------------------------------------------- */

/* Printable form of a packed bound: the segments' values separated by
   ","; integers in decimal, strings between double quotes with control
   and non-ASCII bytes as \xHH and '"' and '\' escaped.  A new block of
   subsystem rsc, sized to the text however long the key is. */
char *rsc_new_bound_string(const void *bound, const rsc_ksd_t *ksd, uint32_t nsegs);
/* Frees a bound text; NULL is ignored. */
void rsc_delete_bound_string(char *text);

/* Text identity of a range: per segment the low bound's bytes in lower-case
   hex, ".", the high bound's, ";".  The empty text for no segments.  A new
   block of subsystem rsc (free with rsc_delete_bound_string). */
char *rsc_create_uniq_id(uint32_t nsegs, const rsc_ksd_t *ksd, const void *low, const void *high);
/* Lower-case hex of len bytes (two digits each), a new block of subsystem
   rsc; the empty text for len 0. */
char *rsc__bin2ascii_create(uint32_t len, const void *bytes);

/* Bytes the key-range event data of these descriptors can take: the
   output buffer of rsc_make_kr_event_data must hold this many. */
uint32_t rsc_kr_event_data_size(uint32_t nsegs, const rsc_ksd_t *ksd);
/* Payload of the key-range gained and lost events: the format text of one
   bound ("%UL%12C" ...), written twice, a zero byte, then the low and the
   high bound values each aligned to its natural size inside the data part
   and the end padded to the largest alignment used.  Returns the length,
   or 0 when out_size is below rsc_kr_event_data_size. */
uint32_t rsc_make_kr_event_data(void *out, uint32_t out_size, const rsc_ksd_t *ksd, uint32_t nsegs,
                                const void *low, const void *high);

/* ---------------------------------------------------------------------
   Key range descriptors of back-end partitions (rsc_key.cpp)
   --------------------------------------------------------------------- */

/* Fills *krd from nsegs descriptors and the two packed bounds that follow
   them (low then high, rsc_ksd_key_length bytes each): one block holding
   descriptors and bounds, and the two bound texts.  The descriptors are
   checked (rsc_ksd_check) and every alternative's low bound must not lie
   above its high bound (the fatal form of ZEB_STS_UPPLESLOW). */
ZEB_NODISCARD zeb_status_t rsc_krd_build(rsc_krd_t *krd, uint32_t nsegs, const rsc_ksd_t *ksd,
                                         const void *low, const void *high);
/* Frees what rsc_krd_build made and clears the fields. */
void rsc_krd_destroy(rsc_krd_t *krd);

/* The back end's check of a transaction's key against its partition: the
   key is read from data at each descriptor's offset.  ZEB_STS_OK when it
   lies in the range (for each segment, within one of its alternatives),
   RSC_STS_KEY_NOT_IN_RANGE when not, and the fatal form of
   ZEB_STS_INVTXBUFLEN when the data is shorter than the key, so a short
   message is never taken as checked. */
ZEB_NODISCARD zeb_status_t rsc_krd_check_key(const rsc_krd_t *krd, const void *data, uint32_t len);

/* ---------------------------------------------------------------------
   Tree nodes of a key range (rsc_key.cpp)
   --------------------------------------------------------------------- */

/* Builds the tree nodes of a declared key range: ndcl descriptors
   (alternatives included) with their low and high bound data, against the
   facility's key definition (fac_nsegs descriptors, one per segment).
   One node per combination of alternatives, segment 0's alternative
   changing fastest; each node's bounds packed in the facility's layout
   with one extra zero byte, and its two bound texts.  Refused: bad
   descriptors (INVKEYFMT), a segment count other than the facility's
   (NRSEGSDIF), a kind or length other than the facility's (DATTYPDIF,
   KEYLENDIF), an alternative whose low bound lies above its high bound
   (UPPLESLOW), more than RSC_KEY_MAX_NODES combinations (TOOMANYOBJ); all
   in their fatal forms.  bpsb_krbptr stays null until the nodes go into a
   tree. */
ZEB_NODISCARD zeb_status_t rsc_create_node_list(uint32_t fac_nsegs, const rsc_ksd_t *fac_ksd,
                                                const rsc_ksd_t *dcl_ksd, const void *low,
                                                const void *high, uint32_t ndcl,
                                                rsc_node_list_t **nodes, uint32_t *count);
/* Frees a node array with its bounds and texts; NULL is ignored.  The
   nodes' bound data live in the array's own block. */
void rsc_free_node_list(rsc_node_list_t *nodes, uint32_t count);

/* Registers the record types of this module with the type dictionary
   (rsc_node_header_t, rsc_node_list_t, rsc_ksd_t, rsc_krd_t; numbers
   1561, 1562, 1564, 1565).  Part of the subsystem's first call. */
void rsc_key_define_types(void);

/* ---------------------------------------------------------------------
   The key-range tree (rsc_krt.cpp)
   --------------------------------------------------------------------- */

/* Compares two boxes of the same layout as the look-up sees them:
   -1 when every key of a lies below b (the look-up, at b, goes left for
   each of them and at a goes right for every key of b), 1 for the mirror
   case, 0 when the bounds are equal, and 2 when the two can be told apart
   by no descent: they intersect, or neither lies wholly on one side.
   Two boxes are on one side of each other when, at the first segment where
   their intervals are disjoint, a's lies below b's, and at every earlier
   segment a's interval starts and ends no later than b's. */
int rsc_krt_compare_boxes(uint32_t nsegs, const rsc_ksd_t *ksd, const void *a_low, const void *a_high,
                          const void *b_low, const void *b_high);

/* Inserts one node (bounds in the layout of nsegs/ksd).  ZEB_STS_OK;
   RSC_STS_KEYALRINS when a node of equal bounds is in the tree; the fatal
   form of ZEB_STS_KEYRANOVE when the node overlaps, or cannot be ordered
   against, a node in the tree.  The tree is unchanged unless ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t rsc_lib_insert_tree(rsc_krt_root_t **root, rsc_node_list_t *node,
                                               uint32_t nsegs, const rsc_ksd_t *ksd);

/* Checks the count nodes of one key range against the tree and each
   other, changing nothing.  ZEB_STS_OK: they can all go in.
   RSC_STS_KEYALRINS with *existing set: an existing block has exactly
   these ranges (every node equal to one of the block's and as many).
   Fatal ZEB_STS_KEYRANOVE: some node intersects, or cannot be ordered
   against, a node of the tree or of the same range, or equals only part of
   an existing block. */
ZEB_NODISCARD zeb_status_t rsc_krt_check_nodes(const rsc_krt_root_t *root, uint32_t nsegs,
                                               const rsc_ksd_t *ksd, const rsc_node_list_t *nodes,
                                               uint32_t count, struct rsc_krb_t **existing);
/* rsc_krt_check_nodes, then on ZEB_STS_OK every node goes in with
   bpsb_krbptr = krb.  Nothing is inserted on any other status. */
ZEB_NODISCARD zeb_status_t rsc_krt_insert_nodes(rsc_krt_root_t **root, uint32_t nsegs,
                                                const rsc_ksd_t *ksd, rsc_node_list_t *nodes,
                                                uint32_t count, struct rsc_krb_t *krb,
                                                struct rsc_krb_t **existing);

/* Calls routine for every node in key order; stops when it returns 0.
   ZEB_STS_OK (an empty or null tree included). */
zeb_status_t rsc_krt_traverse(const rsc_krt_root_t *root, rsc_krt_routine_t routine, void *ctx);
/* Calls routine for every node in post-order (left, right, node); the
   routine may reuse the node's links (the rebuild re-inserts nodes into a
   new tree), since each node's children are visited before it. */
void rsc_krt_traverse_postorder(rsc_krt_root_t *root, rsc_krt_routine_t routine, void *ctx);

/* The node whose range holds a message's key (data of len bytes, each
   segment at its ksd_offset), or null; data shorter than the key finds
   nothing. */
rsc_node_list_t *rsc_krt_find_in_msg(const rsc_krt_root_t *root, uint32_t nsegs, const rsc_ksd_t *ksd,
                                     const void *data, uint32_t len);
/* The node whose range holds a packed key, or null; *below (may be null)
   receives the nearest node passed on the way whose range lies wholly
   below the key, or null. */
rsc_node_list_t *rsc_krt_find_packed(const rsc_krt_root_t *root, uint32_t nsegs, const rsc_ksd_t *ksd,
                                     const void *key, rsc_node_list_t **below);

/* The block of rsc_krt_find_in_msg's node, or null. */
struct rsc_krb_t *rsc_find_krb_in_msg(uint32_t nsegs, const rsc_ksd_t *ksd, const rsc_krt_root_t *root,
                                      const void *data, uint32_t len);
/* The block of rsc_krt_find_packed's node, or null; *below gets the block
   of the node below (may be null). */
struct rsc_krb_t *rsc_find_krb_packed(uint32_t nsegs, const rsc_ksd_t *ksd, const rsc_krt_root_t *root,
                                      const void *key, struct rsc_krb_t **below);

/* Rebuilding a tree without some blocks (a back end or a server class has
   gone).  The handler is called once per block of the old tree, at the
   block's last node in post-order, and answers with the nodes to put back
   (normally the block's whole node array) or a count of 0 to leave the
   block out; it may delete that block, never another one. */
typedef void (*rsc_krt_rebuild_fn_t)(struct rsc_krb_t *krb, void *ctx, rsc_node_list_t **nodes,
                                     uint32_t *count);
/* Takes every node out of *root and builds the tree again from what the
   handler keeps, in the order the blocks were handled.  *root is null
   afterwards when nothing was kept. */
void rsc_krt_rebuild(rsc_krt_root_t **root, uint32_t nsegs, const rsc_ksd_t *ksd, rsc_krt_rebuild_fn_t fn,
                     void *ctx);

/* Height of the tree (0 when empty): the number of comparisons of the
   longest look-up, shown by dumps and checked by tests. */
uint32_t rsc_krt_height(const rsc_krt_root_t *root);
/* Takes every node out (the nodes stay with their blocks) and frees the
   root; *root becomes null. */
void rsc_krt_clear(rsc_krt_root_t **root);

/* Internal error for a kind outside the ten key kinds in a comparison
   (descriptors are checked where they enter, so this is one of ours);
   returns 0 where the internal error returns. */
int rsc__key_bad_kind(const rsc_ksd_t *k);

ZEB_END_DECLS

/* ---------------------------------------------------------------------
   The comparison itself, inline: a router compares a key at every level
   of the tree for every transaction, and the tree's own code needs it
   too.  Not for other modules; they call rsc_compare_key_func.
   --------------------------------------------------------------------- */

/* <0, 0 or >0 as the value at a lies below, at or above the value at b. */
static inline int rsc__key_cmp_value(const rsc_ksd_t *k, const uint8_t *a, const uint8_t *b)
{
#define RSC__CMP(type)                                                                                 \
    do {                                                                                               \
        type x_, y_;                                                                                   \
        memcpy(&x_, a, sizeof x_);                                                                     \
        memcpy(&y_, b, sizeof y_);                                                                     \
        return (x_ > y_) - (x_ < y_);                                                                  \
    } while (0)
    switch (k->ksd_dtyp) {
    case 0: RSC__CMP(uint32_t);  /* UL */
    case 1: RSC__CMP(uint8_t);   /* UB */
    case 2: RSC__CMP(int32_t);   /* SL */
    case 3: RSC__CMP(int8_t);    /* SB */
    case 4: RSC__CMP(uint16_t);  /* UW */
    case 5: RSC__CMP(int16_t);   /* SW */
    case 16: RSC__CMP(int64_t);  /* SQ: the high word signed, then the low word unsigned */
    case 17: RSC__CMP(uint64_t); /* UQ */
    case 6: {                    /* C: bytewise, unsigned, full length */
        int c = memcmp(a, b, k->ksd_length);
        return (c > 0) - (c < 0);
    }
    default: return rsc__key_bad_kind(k);
    }
#undef RSC__CMP
}

/* -1, 0 or 1 as the value at v lies below, within or above [lo, hi]: one
   dispatch on the kind for both bounds. */
static inline int rsc__key_cmp_range(const rsc_ksd_t *k, const uint8_t *v, const uint8_t *lo, const uint8_t *hi)
{
#define RSC__RANGE(type)                                                                               \
    do {                                                                                               \
        type x_, l_, h_;                                                                               \
        memcpy(&x_, v, sizeof x_);                                                                     \
        memcpy(&l_, lo, sizeof l_);                                                                    \
        memcpy(&h_, hi, sizeof h_);                                                                    \
        return x_ < l_ ? -1 : x_ > h_ ? 1 : 0;                                                         \
    } while (0)
    switch (k->ksd_dtyp) {
    case 0: RSC__RANGE(uint32_t);
    case 1: RSC__RANGE(uint8_t);
    case 2: RSC__RANGE(int32_t);
    case 3: RSC__RANGE(int8_t);
    case 4: RSC__RANGE(uint16_t);
    case 5: RSC__RANGE(int16_t);
    case 16: RSC__RANGE(int64_t);
    case 17: RSC__RANGE(uint64_t);
    case 6: return memcmp(v, lo, k->ksd_length) < 0 ? -1 : memcmp(v, hi, k->ksd_length) > 0 ? 1 : 0;
    default: return rsc__key_bad_kind(k);
    }
#undef RSC__RANGE
}

/* rsc_compare_key_func's body: the first segment outside its bounds decides. */
static inline int rsc__key_compare(uint32_t nsegs, const rsc_ksd_t *ksd, const uint8_t *key, const uint8_t *lo,
                                   const uint8_t *hi, int packed)
{
    const uint8_t *kp = key;
    for (uint32_t i = 0; i < nsegs; i++) {
        const rsc_ksd_t *k = &ksd[i];
        int c = rsc__key_cmp_range(k, packed ? kp : key + k->ksd_offset, lo, hi);
        if (c != 0)
            return c;
        kp += k->ksd_length;
        lo += k->ksd_length;
        hi += k->ksd_length;
    }
    return 0;
}

#endif
