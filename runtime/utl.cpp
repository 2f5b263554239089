// The remaining utilities of subsystem utl: the first call, the stable merge
// sort, history lists, the text forms of transaction ids and XA ids, the
// text of an enumeration value without a name, and the nibble-table CRC.
#include "runtime/utl.h"
#include "runtime/utl_int.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cinttypes>
#include <cstring>

namespace {

// History counters of this process.
zeb_uns_32_t utl__his_bytes_count = 0;
zeb_uns_32_t utl__his_created_count = 0;
zeb_uns_32_t utl__his_deleted_count = 0;

// Static buffers of the formatters for callers that pass no buffer; used
// under the global lock like every other static result.
char utl__tid_text[UTL_TID_TEXT_SIZE];
char utl__xid_text[UTL_XID_TEXT_SIZE];
char utl__bad_index_buf[UTL_BAD_INDEX_TEXT_SIZE];

void utl__merge_sort(char *base, size_t count, size_t size, utl_sort_compare_t compare, char *scratch)
{
    if (count < 2)
        return;
    size_t nl = count / 2;
    char *right = base + nl * size;
    utl__merge_sort(base, nl, size, compare, scratch);
    utl__merge_sort(right, count - nl, size, compare, scratch);
    // Already in order: the last of the left run does not belong after the
    // first of the right run.
    if (compare(right - size, right) <= 0)
        return;
    char *l = base;
    char *l_end = right;
    char *r = right;
    char *r_end = base + count * size;
    char *o = scratch;
    while (l < l_end && r < r_end) {
        // the right element goes first only when the left one belongs after
        // it, so that equal elements keep their order
        if (compare(l, r) > 0) {
            std::memcpy(o, r, size);
            r += size;
        } else {
            std::memcpy(o, l, size);
            l += size;
        }
        o += size;
    }
    if (l < l_end) {
        std::memcpy(o, l, static_cast<size_t>(l_end - l));
        o += l_end - l;
    }
    if (r < r_end) {
        std::memcpy(o, r, static_cast<size_t>(r_end - r));
        o += r_end - r;
    }
    std::memcpy(base, scratch, count * size);
}

void utl__get_words(const void *src, size_t avail, zeb_uns_32_t *words, size_t nwords)
{
    // Bytes beyond avail count as zero.
    unsigned char bytes[28] = {};
    size_t want = nwords * sizeof(zeb_uns_32_t);
    std::memcpy(bytes, src, avail < want ? avail : want);
    std::memcpy(words, bytes, want);
}

} // namespace

// Registers the types of the utl files, ordinals 1 to 10 without gaps.
// The hash table's bucket head and element are described in the native
// layout they have here; the automaton and joining types are kept for the
// numbering and for dumps although nothing allocates them any more.
zeb_status_t utl_first_call(void)
{
    static const char *const test_d[] = {"E(utl_any_char,utl_no_char,utl_specific_char)", ""};
    static const char *const table_d[] = {"%ULunused", ""};
    static const char *const entry_d[] = {"%ULstate_number%O(utl_wildstr_test_t)test%Ctest_char", "%ULgoes_to",
                                          "%Bis_final_state", ""};
    static const char *const unused_d[] = {"%Cunused", ""};
    static const char *const str_d[] = {"%C*str%ULstrlen", ""};
    static const char *const his_d[] = {"%ULhs_created%ULhs_deleted%ULhs_life_secs%ULhs_max%ULhs_min", ""};
    static const char *const bucket_d[] = {"%O(utl_hash_entry_t)*first%O(utl_hash_entry_t)*last", ""};
    static const char *const hentry_d[] = {"%O(void)*entry%O(void)*key%O(utl_hash_entry_t)*next", ""};
    static const char *const prime_d[] = {"%UQprime_number", ""};
    ddc_define_ds("utl_wildstr_test_t", utl_dt_wildstr_test, 4, 4, 0, nullptr, "", test_d);
    ddc_define_ds("utl_wildstr_automata_table_t", utl_dt_wildstr_automata_table,
                  sizeof(utl_wildstr_automata_table_t), alignof(utl_wildstr_automata_table_t), 0, nullptr, "",
                  table_d);
    ddc_define_ds("utl_wildstr_automata_entry_t", utl_dt_wildstr_automata_entry,
                  sizeof(utl_wildstr_automata_entry_t), alignof(utl_wildstr_automata_entry_t), 0, nullptr, "",
                  entry_d);
    ddc_define_ds("utl_str_hdr_t", utl_dt_str_hdr, sizeof(utl_str_hdr_t), alignof(utl_str_hdr_t), 0, nullptr, "",
                  unused_d);
    ddc_define_ds("utl_str_t", utl_dt_str, sizeof(utl_str_t), alignof(utl_str_t), 0, nullptr, "", str_d);
    ddc_define_ds("utl_his_hdr_t", utl_dt_his_hdr, sizeof(utl_his_hdr_t), alignof(utl_his_hdr_t), 0, nullptr, "",
                  his_d);
    ddc_define_ds("utl_hash_hdr_t", utl_dt_hash_hdr, sizeof(utl_hash_hdr_t), alignof(utl_hash_hdr_t), 0, nullptr,
                  "", unused_d);
    ddc_define_ds("utl_hash_bucket_t", utl_dt_hash_bucket, sizeof(utl_hash_bucket_t), alignof(utl_hash_bucket_t),
                  0, nullptr, "", bucket_d);
    ddc_define_ds("utl_hash_entry_t", utl_dt_hash_entry, sizeof(utl_hash_entry_t), alignof(utl_hash_entry_t), 0,
                  nullptr, "", hentry_d);
    ddc_define_ds("utl_prime_t", utl_dt_prime, sizeof(utl_prime_t), alignof(utl_prime_t), 0, nullptr, "",
                  prime_d);
    return ZEB_STS_OK;
}

// ---- sorting ----

void utl_merge_sort(void *base, size_t count, size_t size, utl_sort_compare_t compare)
{
    if (count < 2 || size == 0)
        return;
    if (count > SIZE_MAX / size)
        KNL_FATAL("merge sort of an array beyond the address space");
    // One scratch block serves every merge of this sort.
    char *scratch = static_cast<char *>(RDM_MALLOC(env_sbs_utl, count * size));
    utl__merge_sort(static_cast<char *>(base), count, size, compare, scratch);
    RDM_FREE(env_sbs_utl, scratch);
}

// ---- history lists ----

utl_his_hdr_t *utl_his_init(utl_his_hdr_t *hdr, void *unused)
{
    (void)unused;
    if (hdr->hs_created == 0) {
        hdr->hs_life_secs = 3600;
        hdr->hs_max = 50;
        hdr->hs_min = 30;
    }
    return hdr;
}

int utl__his_prune_step(const utl_his_hdr_t *hdr, int64_t now, zeb_uns_32_t rec_time, int *all_old_so_far)
{
    zeb_uns_32_t live = hdr->hs_created - hdr->hs_deleted;
    if (live <= hdr->hs_min)
        return 0;
    // Old: more than hs_life_secs before now, and every record before it
    // was old too.  The record's time is unsigned seconds since 1970 (good
    // beyond 2038) and the difference is taken in 64 bits, so that neither
    // side can wrap into "young" or "old"; before the first timer pass now
    // is -1 and every record is young.
    int64_t age = now - static_cast<int64_t>(rec_time);
    int old = *all_old_so_far && age > static_cast<int64_t>(hdr->hs_life_secs);
    *all_old_so_far = old;
    return live >= hdr->hs_max || old;
}

void utl_his_prune(uint32_t sbs, utl_his_hdr_t *hdr, int32_t dtype, void *parent, zeb_uns_32_t time_offset)
{
    int64_t now = tim_get_cached_time();
    zeb_uns_32_t size = ddc_dtype_size(dtype);
    KNL_ASSERT(static_cast<uint64_t>(time_offset) + sizeof(zeb_uns_32_t) <= size);
    // Oldest first: the records of the type under the parent are listed in
    // the order they were created.  The context survives the deletion of
    // the record just returned.
    zeb_uns_32_t ctx = 0;
    int all_old = 1;
    for (rdm_optr_t rec; (rec = rdm_find(parent, dtype, &ctx)) != nullptr;) {
        zeb_uns_32_t created;
        std::memcpy(&created, static_cast<const char *>(rec) + time_offset, sizeof created);
        if (!utl__his_prune_step(hdr, now, created, &all_old))
            break;
        RDM_DELETE(sbs, rec);
        ++hdr->hs_deleted;
        ++utl__his_deleted_count;
        utl__his_bytes_count -= size;
    }
    // for the record the owner is about to add
    utl__his_bytes_count += size;
    ++utl__his_created_count;
}

zeb_uns_32_t utl_his_bytes(void)
{
    return utl__his_bytes_count;
}

zeb_uns_32_t utl_his_created(void)
{
    return utl__his_created_count;
}

zeb_uns_32_t utl_his_deleted(void)
{
    return utl__his_deleted_count;
}

// ---- ids as text ----

char *utl_format_tid(const void *tid, char *buf)
{
    char *out = buf != nullptr ? buf : utl__tid_text;
    zeb_uns_32_t w[7];
    std::memcpy(w, tid, sizeof w);
    knl_snprintf(out, UTL_TID_TEXT_SIZE, "%" PRIx32 ",%" PRIx32 ",%" PRIx32 ",%" PRIx32 ",%" PRIx32 ",%" PRIx32
                 ",%" PRIx32, w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
    return out;
}

// The id's lengths come from outside (transaction managers, journals,
// other nodes): they are checked against the XA bounds before any byte of
// the data is read, and the branch qualifier's text is read only within
// bqual_length and up to its first NUL.
char *utl_format_xa_xid(const void *xid_in, char *buf)
{
    char *out = buf != nullptr ? buf : utl__xid_text;
    utl_xid_layout_t xid;
    std::memcpy(&xid, xid_in, sizeof xid);
    int len = knl_snprintf(out, UTL_XID_TEXT_SIZE, "%016" PRIx32 ",%016" PRIx32 ",%016" PRIx32 ",",
                           static_cast<zeb_uns_32_t>(xid.formatID), static_cast<zeb_uns_32_t>(xid.gtrid_length),
                           static_cast<zeb_uns_32_t>(xid.bqual_length));
    size_t used = static_cast<size_t>(len);
    if (xid.gtrid_length < 0 || xid.gtrid_length > UTL_XID_MAXGTRIDSIZE || xid.bqual_length < 0 ||
        xid.bqual_length > UTL_XID_MAXBQUALSIZE) {
        knl_snprintf(out + used, UTL_XID_TEXT_SIZE - used, "{error: malformed XID}");
        return out;
    }
    size_t glen = static_cast<size_t>(xid.gtrid_length);
    size_t blen = static_cast<size_t>(xid.bqual_length);
    zeb_uns_32_t g[7];
    utl__get_words(xid.data, glen, g, 7);
    const char *bqual = xid.data + glen;
    zeb_uns_32_t b[2];
    utl__get_words(bqual, blen, b, 2);
    // the facility name behind the key-range id and the first-enqueue flag
    const char *name = bqual + 8;
    size_t name_len = 0;
    if (blen > 8) {
        const void *nul = std::memchr(name, '\0', blen - 8);
        name_len = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - name) : blen - 8;
    }
    knl_snprintf(out + used, UTL_XID_TEXT_SIZE - used,
                 "%" PRIx32 ",%" PRIx32 ",%" PRIx32 ",%" PRIx32 ",%" PRIx32 ",%" PRIx32 ",%" PRIx32 ",%04" PRIx32
                 ",%04" PRIx32 ",%.*s",
                 g[0], g[1], g[2], g[3], g[4], g[5], g[6], b[0], b[1], static_cast<int>(name_len), name);
    return out;
}

char *utl_bad_index_text(int value, const char *file, int line)
{
    // The file name is bounded so that the text always fits its buffer.
    knl_snprintf(utl__bad_index_buf, sizeof utl__bad_index_buf, "{error: bad index value %d at %.200s:%d}", value,
                 file != nullptr ? file : "", line);
    return utl__bad_index_buf;
}

// ---- CRC ----

void utl_crc_make_table(zeb_uns_32_t poly, zeb_uns_32_t table[16])
{
    for (zeb_uns_32_t i = 0; i < 16; ++i) {
        zeb_uns_32_t x = i;
        for (int k = 0; k < 4; ++k)
            x = (x >> 1) ^ ((x & 1u) != 0 ? poly : 0u);
        table[i] = x;
    }
}

zeb_uns_32_t utl_crc_update(const zeb_uns_32_t table[16], zeb_uns_32_t crc, const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; ++i) {
        crc ^= p[i];
        crc = table[crc & 15u] ^ (crc >> 4);
        crc = table[crc & 15u] ^ (crc >> 4);
    }
    return crc;
}
