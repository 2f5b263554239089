// Record index (chains of small entries in a fixed bucket array, keyed by
// whole words inside the records), the heap-usage total, and the
// registration of the memory manager's own record types.
#include "runtime/rdm_index.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/rdm.h"
#include "runtime/rdm_emgy.h"
#include "runtime/rdm_int.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t rdm__word = sizeof(zeb_uns_32_t);

// The layouts runtime/doc/rdm.md shows (in-process only).
static_assert(sizeof(rdm_index_entry_t) == 24 && offsetof(rdm_index_entry_t, seq) == 16);
static_assert(sizeof(rdm_index_t) == 32 && offsetof(rdm_index_t, buckets) == 16 &&
              offsetof(rdm_index_t, nbuckets) == 24 && offsetof(rdm_index_t, heap) == 28);

#define RDM__ASSERT(cond, text)                                                \
    do {                                                                       \
        if (__builtin_expect(!(cond), 0))                                      \
            knl_assert_failed((text), __func__, __FILE__, __LINE__);           \
    } while (0)

// ---- memory of the two kinds ----

// Audit indexes live outside the memory manager: the audit walks the
// manager's lists while it fills them.
void *rdm__heap_alloc(size_t n, bool zero)
{
    void *p = zero ? std::calloc(1, n) : std::malloc(n);
    if (p == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "unable to allocate %lu bytes of data\n", (unsigned long)n);
        knl_fatal(text, "rdmaudit_malloc", __FILE__, __LINE__);
    }
    return p;
}

inline void *rdm__alloc(const rdm_index_t *ix, size_t n, bool zero)
{
    if (ix->heap)
        return rdm__heap_alloc(n, zero);
    return zero ? RDM_CALLOC(env_sbs_rdm, n) : RDM_MALLOC(env_sbs_rdm, n);
}

inline void rdm__free(const rdm_index_t *ix, void *p)
{
    if (ix->heap)
        std::free(p);
    else
        RDM_FREE(env_sbs_rdm, p);
}

// ---- keys ----

inline uint32_t rdm__word_at(const unsigned char *p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline const unsigned char *rdm__key_of(const rdm_index_t *ix, const void *record)
{
    return static_cast<const unsigned char *>(record) + ix->key_offset;
}

inline uint32_t rdm__bucket(const rdm_index_t *ix, const unsigned char *key)
{
    uint32_t w = rdm__word_at(key + ix->key_len - rdm__word);
    if (ix->key_len > rdm__word)
        w += rdm__word_at(key + ix->key_len - 2 * rdm__word); // 32-bit wrap intended
    return w % ix->nbuckets;
}

// Chain order: the last word as an unsigned number, then the bytes before
// it in memory order.  <0, 0, >0 as a is below, equal to, above b.
inline int rdm__compare(const rdm_index_t *ix, const unsigned char *a, const unsigned char *b)
{
    const uint32_t last = ix->key_len - rdm__word;
    uint32_t wa = rdm__word_at(a + last), wb = rdm__word_at(b + last);
    if (wa != wb)
        return wa > wb ? 1 : -1;
    return last != 0 ? std::memcmp(a, b, last) : 0;
}

// The link in front of the first entry whose key is below key, or equal
// with a number above seq (or the chain's end); *equal tells whether the
// entry there has the key.
rdm_index_entry_t **rdm__locate(const rdm_index_t *ix, const unsigned char *key, uint32_t seq, bool *equal)
{
    rdm_index_entry_t **link = &ix->buckets[rdm__bucket(ix, key)];
    for (rdm_index_entry_t *e; (e = *link) != nullptr; link = &e->next) {
        int c = rdm__compare(ix, rdm__key_of(ix, e->record), key);
        if (c > 0 || (c == 0 && e->seq <= seq))
            continue;
        *equal = c == 0;
        return link;
    }
    *equal = false;
    return link;
}

rdm_index_t *rdm__create(uint32_t key_offset, uint32_t key_len, uint32_t nbuckets, bool heap)
{
    RDM__ASSERT(0 == (key_len % sizeof(zeb_uns_32_t)), "0 == (key_len % sizeof(zeb_uns_32_t))");
    RDM__ASSERT(0 == (key_offset % sizeof(zeb_uns_32_t)), "0 == (key_offset % sizeof(zeb_uns_32_t))");
    // An empty key or no buckets would make every look-up read past the
    // key or divide by zero.
    RDM__ASSERT(key_len >= sizeof(zeb_uns_32_t), "key_len >= sizeof(zeb_uns_32_t)");
    RDM__ASSERT(nbuckets != 0, "nbuckets != 0");
    rdm_index_t *ix;
    if (heap)
        ix = static_cast<rdm_index_t *>(rdm__heap_alloc(sizeof *ix, true));
    else
        ix = static_cast<rdm_index_t *>(RDM_CALLOC(env_sbs_rdm, sizeof *ix));
    ix->seq = 0;
    ix->key_offset = key_offset;
    ix->key_len = key_len;
    ix->nbuckets = nbuckets;
    ix->heap = heap ? 1 : 0;
    ix->buckets = static_cast<rdm_index_entry_t **>(rdm__alloc(ix, sizeof(rdm_index_entry_t *) * nbuckets, true));
    return ix;
}

void rdm__insert(rdm_index_t *ix, void *record)
{
    // 0 means "from the start" to a find, so the numbers wrap to 1.
    const uint32_t seq = ix->seq == 0xFFFFFFFFu ? 1 : ix->seq + 1;
    ix->seq = seq;
    rdm_index_entry_t *e = static_cast<rdm_index_entry_t *>(rdm__alloc(ix, sizeof *e, false));
    e->record = record;
    e->seq = seq;
    bool equal;
    rdm_index_entry_t **link = rdm__locate(ix, rdm__key_of(ix, record), seq, &equal);
    e->next = *link;
    *link = e;
}

void rdm__remove(rdm_index_t *ix, void *record)
{
    bool equal;
    rdm_index_entry_t **link = rdm__locate(ix, rdm__key_of(ix, record), 0, &equal);
    while (*link != nullptr && (*link)->record != record)
        link = &(*link)->next;
    rdm_index_entry_t *e = *link;
    if (e == nullptr)
        return; // not in the index: nothing to take out
    *link = e->next;
    rdm__free(ix, e);
}

void rdm__delete(rdm_index_t *ix)
{
    rdm__free(ix, ix->buckets);
    rdm__free(ix, ix);
}

} // namespace

rdm_index_t *rdm_index_create_Ex(uint32_t key_offset, uint32_t key_len, uint32_t nbuckets)
{
    return rdm__create(key_offset, key_len, nbuckets, false);
}

rdm_index_t *rdm_index_create(uint32_t key_offset, uint32_t key_len)
{
    return rdm__create(key_offset, key_len, RDM_INDEX_DEFAULT_BUCKETS, false);
}

void rdm_index_insert(rdm_index_t *index, void *record)
{
    rdm__insert(index, record);
}

void *rdm_index_find(rdm_index_t *index, const void *key, uint32_t *cursor)
{
    bool equal;
    rdm_index_entry_t **link = rdm__locate(index, static_cast<const unsigned char *>(key), *cursor, &equal);
    if (!equal)
        return nullptr;
    *cursor = (*link)->seq;
    return (*link)->record;
}

void rdm_index_remove(rdm_index_t *index, void *record)
{
    rdm__remove(index, record);
}

void rdm_index_delete(rdm_index_t *index)
{
    rdm__delete(index);
}

rdm_index_t *rdmaudit_index_create(uint32_t key_offset, uint32_t key_len)
{
    return rdm__create(key_offset, key_len, RDM_INDEX_DEFAULT_BUCKETS, true);
}

void rdmaudit_index_insert(rdm_index_t *index, void *record)
{
    rdm__insert(index, record);
}

void rdmaudit_index_remove(rdm_index_t *index, void *record)
{
    rdm__remove(index, record);
}

void rdmaudit_index_delete(rdm_index_t *index)
{
    rdm__delete(index);
}

// ---------------------------------------------------------------------
// Heap-usage total
// ---------------------------------------------------------------------

double rdm_heap_usage_mb(void)
{
    // Unsigned difference: right across a wrap of either counter.
    const uint32_t net = rdm_g_counters->rdm_malloc_os_bytes - rdm_g_counters->rdm_free_os_bytes;
    double mb = (double)net / 1048576.0;
    if (env_get_process_role() == env_role_acp)
        mb += rdm_reserve_mb();
    return mb;
}

// ---------------------------------------------------------------------
// The memory manager's record types
// ---------------------------------------------------------------------
namespace {

struct rdm__type_t {
    const char *name;
    int32_t dtype;
    uint32_t size;      // 0: the layout of the descriptor
    uint32_t alignment; // 0 with size 0
    const char *descriptor;
};

// Types the manager keeps in rdm_int.h are registered with their native
// size; the dump and dump-analysis types with the layout their descriptor
// gives, which is what a native struct with these fields in this order has.
// The record header is described by one word only, as it always was.
constexpr rdm__type_t rdm__types[] = {
    {"rdm_hdr_t", rdm_dt_hdr, 4, 4, "%ULlh_cnt"},
    {"rdm_list_t", rdm_dt_list, 0, 0,
     "%O(rdm_list_t)*l_self%ULl_sbs%ULl_initial%ULl_current%ULl_free%SLl_dtype%ULl_bufsiz%ULl_gets"
     "%UB*l_ownerp%UB*l_free_list"},
    {"rdm_trace_queue_t", rdm_dt_trace_queue, sizeof(rdm_trace_queue_t), alignof(rdm_trace_queue_t),
     "%Bsuspended%SLdtype%ULnitems%ULitem_size%Bisfull%UB*bufstart%UB*bufptr%UB*bufend%FNget_object_info"},
    {"rdm_trace_root_t", rdm_dt_trace_root, sizeof(rdm_trace_root_t), alignof(rdm_trace_root_t),
     "%6O(rdm_trace_queue_t)*trace_q"},
    {"rdm_trace_header_t", rdm_dt_trace_header, sizeof(rdm_trace_header_t), alignof(rdm_trace_header_t),
     "%SQtrace_time%16Ctrace_file%ULtrace_line"},
    {"rdm_sbs_trace_t", rdm_dt_sbs_trace, sizeof(rdm_sbs_trace_t), alignof(rdm_sbs_trace_t),
     "%O(rdm_trace_header_t)hdr%132Ctrace_text"},
    {"rdm_evt_trace_t", rdm_dt_evt_trace, sizeof(rdm_evt_trace_t), alignof(rdm_evt_trace_t),
     "%O(rdm_trace_header_t)hdr%ULspare"},
    {"rdm_net_trace_t", rdm_dt_net_trace, sizeof(rdm_net_trace_t), alignof(rdm_net_trace_t),
     "%O(rdm_trace_header_t)hdr%ULspare"},
    {"rdm_msg_trace_t", rdm_dt_msg_trace, sizeof(rdm_msg_trace_t), alignof(rdm_msg_trace_t),
     "%O(rdm_trace_header_t)hdr%ULspare"},
    {"rdm_txn_trace_data_t", rdm_dt_txn_trace_data, sizeof(rdm_txn_trace_data_t), alignof(rdm_txn_trace_data_t),
     "%32Csr_state%32Ckr_state%32Cjnl_state%64Ctxid%ULenqs%132Ctrace_text"},
    {"rdm_txn_trace_t", rdm_dt_txn_trace, sizeof(rdm_txn_trace_t), alignof(rdm_txn_trace_t),
     "%O(rdm_trace_header_t)hdr%O(rdm_txn_trace_data_t)txn"},
    {"rdm_cnt_trace_t", rdm_dt_cnt_trace, sizeof(rdm_cnt_trace_t), alignof(rdm_cnt_trace_t),
     "%O(rdm_trace_header_t)hdr%ULspare"},
    // The dump file's own layouts: fixed, as on disk.
    {"rdmdump_hdr_t", rdm_dt_dump_hdr, 11288, 4,
     "%ULzeb_vers%ULos%ULarch%ULapp_type%ULextra2%ULextra3%1024Chost_name%1024Cnode_name%1024Cdump_time"
     "%1024Ctcp_enabled%1024Cgza_version%1024Czeb_vers_string%1024Cos_runtime_string"
     "%1024Cos_compile_string%1024Ccompile_date%1024Ckrv_class%1024Cextra4"},
    {"rdmdump_rhdr_t", rdm_dt_dump_rhdr, 288, 4,
     "%ULsbs%256Cmodule%ULline%ULcaddr%ULasize%ULrsize%ULesize%SLdtype%ULnr_links"},
    // What LOAD DUMP builds in memory.
    {"rdmdump_record_t", rdm_dt_dump_record, 0, 0,
     "%O(rdmdump_rhdr_t)rhdr%O(rdmdump_dtype_t)*dtype_ring%UL*addr_list%ULoffset"},
    {"rdmdump_link_t", rdm_dt_dump_link, 0, 0,
     "%O(rdmdump_record_t)*addr%O(rdmdump_link_t)*next%O(rdmdump_link_t)*prev"},
    {"rdmdump_dtype_t", rdm_dt_dump_dtype, 0, 0,
     "%SLdtype%O(rdmdump_dtype_t)*next%O(rdmdump_dtype_t)*prev%O(rdmdump_link_t)*link_ring"},
    {"rdm_load_sts_t", rdm_dt_load_sts, 4, 4, "E(rdm_not_loaded,rdm_loaded)"},
    {"rdm_load_hdr_t", rdm_dt_load_hdr, 0, 0,
     "%O(rdm_load_sts_t)sts%O(rdmdump_hdr_t)*hdr%UB*htable%O(rdmdump_record_t)*root%ULnr_records"
     "%ULsize_read%UB*file%32O(rdm_dsbs_t)*dsbs"},
    {"rdm_show_link_t", rdm_dt_show_link, 0, 0, "%C*dtype_str"},
    {"rdm_s1_t", rdm_dt_s1, 0, 0, "%ULaddr%SLdtype%O(rdmdump_record_t)*record%SLcdtype%C*token"},
    {"rdm_s2_t", rdm_dt_s2, 0, 0, "%ULaddr%SLdtype%O(rdmdump_record_t)*record%SLcdtype%C*token"},
    {"rdm_s3_t", rdm_dt_s3, 0, 0, "%ULaddr%SLdtype%O(rdmdump_record_t)*record%SLcdtype%C*token"},
    {"rdm_dsbs_t", rdm_dt_dsbs, 0, 0, "%ULsbs%ULblocks%ULasize%ULrsize%ULesize%ULnr_blocks%UB*mod_hash"},
    {"rdm_dmod_t", rdm_dt_dmod, 0, 0,
     "%ULsbs%C*module%ULblocks%ULasize%ULrsize%ULesize%ULnr_blocks%UB*line_hash"},
    {"rdm_dline_t", rdm_dt_dline, 0, 0, "%ULsbs%C*module%ULline%ULblocks%ULasize%ULrsize%ULesize%ULnr_blocks"},
    {"rdm_daddr_t", rdm_dt_daddr, 0, 0,
     "%ULsbs%C*module%ULline%O(rdmdump_record_t)*record%ULasize%ULrsize%ULesize"},
};
// Ordinals 1 .. 27 of subsystem rdm, in order and without gaps.
static_assert(sizeof rdm__types / sizeof rdm__types[0] == 27);
static_assert(rdm__types[0].dtype == DDC_DTYPE(env_sbs_rdm, 1) &&
              rdm__types[26].dtype == DDC_DTYPE(env_sbs_rdm, 27));
constexpr bool rdm__types_in_order()
{
    for (size_t i = 0; i < sizeof rdm__types / sizeof rdm__types[0]; i++)
        if (rdm__types[i].dtype != DDC_DTYPE(env_sbs_rdm, 1) + (int32_t)i)
            return false;
    return true;
}
static_assert(rdm__types_in_order());

// Each descriptor is one piece; the dictionary uses it in place.
const char *const *rdm__pieces(size_t i)
{
    static const char *pieces[sizeof rdm__types / sizeof rdm__types[0]][2];
    pieces[i][0] = rdm__types[i].descriptor;
    pieces[i][1] = "";
    return pieces[i];
}

} // namespace

void rdm_register_types(void)
{
    for (size_t i = 0; i < sizeof rdm__types / sizeof rdm__types[0]; i++) {
        const rdm__type_t &t = rdm__types[i];
        uint32_t size = t.size, alignment = t.alignment;
        // Types named inside a descriptor are registered before it (by
        // value) or only pointed to, so the layout is known here.
        if (size == 0 && !zeb_sts_ok(ddc_descriptor_layout(t.descriptor, &size, &alignment)))
            knl_bugcheck("died_doing(rdm_register_types) malformed descriptor", __func__, __FILE__, __LINE__);
        ddc_define_ds(t.name, t.dtype, size, alignment, 0, nullptr, "", rdm__pieces(i));
    }
}
