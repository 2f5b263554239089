// Journal record I/O: writing, deleting and reading records, the in-memory
// index (entries and records), the position cache of read-next, extension
// of the journal files, the channel table and the start-up calls.
#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

// ---- process-wide state ----

jnl_iobuf_t *jnl_g_iobufs[JNL_NR_IOBUFS];
uint32_t jnl_g_iobuf_age = 1;
jnl_hsd_t *jnl_g_channels[JNL_CHANNEL_SLOTS];
uint32_t jnl_g_open_local, jnl_g_open_remote;
jnl_hsd_t *jnl_g_open_list;
knl_net_full_id_t jnl_g_my_node_id;

typedef struct jnl__poscache_slot_t {
    jnl_qlink_t *member;
    const jnl_queue_t *queue;
    uint32_t remote;
} jnl__poscache_slot_t;
static jnl__poscache_slot_t jnl__poscache[JNL_POSCACHE_SLOTS];

static int jnl__plrc_print = -1; // PLRC_PRINT, looked at on the first insertion

// ---- small helpers ----

static inline uint32_t jnl__min(uint32_t a, uint32_t b) { return a < b ? a : b; }

jnl_segment_t *jnlint__seg(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment)
{
    if (disk < 1 || disk > JNL_MAX_DISKS || disk > hsd->defn.nr_disks || segment < 1 ||
        segment > hsd->nr_segments[disk - 1] || hsd->segarr[disk - 1] == nullptr)
        return nullptr;
    return &hsd->segarr[disk - 1][segment - 1];
}

// Where the writer stands: the location of the next byte it writes.
static uint32_t jnl__here(const jnl_hsd_t *hsd)
{
    const jnl_iobuf_t *b = jnl_iobuf(hsd->write_buffer);
    return jnl_loc_make(b->disk, b->segment, jnl_block_pos_off(hsd->write_block, hsd->block_position));
}

static void jnl__set_hdr_field_u32(uint8_t *block, uint32_t offset, uint32_t v) { memcpy(block + offset, &v, 4); }

jnl_hsd_t *jnlint__get_data_ptr(jnl_channel_t chan)
{
    if (chan == nullptr || chan->valid_mark != JNL_VALID_MARK) {
        char text[256];
        snprintf(text, sizeof text, "%s, %.128s", "ZEB_STS_INVJOUCHN", err_zeb_message_text(ZEB_STS_INVJOUCHN));
        KNL_BUGCHECK(text);
    }
    return chan;
}

// ---- channel table ----

void jnlint__channel_add(jnl_hsd_t *hsd)
{
    hsd->open_next = jnl_g_open_list;
    jnl_g_open_list = hsd;
    if (hsd->is_remote)
        jnl_g_open_remote++;
    else
        jnl_g_open_local++;
    for (uint32_t i = 0; i < JNL_CHANNEL_SLOTS; i++)
        if (jnl_g_channels[i] == nullptr) {
            jnl_g_channels[i] = hsd;
            return;
        }
}

void jnlint__channel_remove(jnl_hsd_t *hsd)
{
    for (jnl_hsd_t **pp = &jnl_g_open_list; *pp != nullptr; pp = &(*pp)->open_next)
        if (*pp == hsd) {
            *pp = hsd->open_next;
            hsd->open_next = nullptr;
            if (hsd->is_remote)
                jnl_g_open_remote--;
            else
                jnl_g_open_local--;
            break;
        }
    for (uint32_t i = 0; i < JNL_CHANNEL_SLOTS; i++)
        if (jnl_g_channels[i] == hsd)
            jnl_g_channels[i] = nullptr;
}

int jnlint__channel_is_open(const jnl_hsd_t *hsd)
{
    for (const jnl_hsd_t *h = jnl_g_open_list; h != nullptr; h = h->open_next)
        if (h == hsd)
            return 1;
    return 0;
}

// ---- position cache ----

void jnlint__poscache_clear(int remote_only)
{
    for (auto &s : jnl__poscache)
        if (!remote_only || s.remote)
            s = jnl__poscache_slot_t{};
}

static void jnl__poscache_forget(jnl_qlink_t *link)
{
    jnl__poscache_slot_t &s = jnl__poscache[(link->seq >> 5) & (JNL_POSCACHE_SLOTS - 1)];
    if (s.member == link)
        s = jnl__poscache_slot_t{};
}

// The first member of q whose sequence number is after n (0: the first
// member).  Long queues are entered at a member remembered near n rather
// than at their head.
static jnl_qlink_t *jnl__first_after(jnl_hsd_t *hsd, jnl_queue_t *q, uint32_t n)
{
    jnl_qlink_t *first = jnlq_first(q);
    if (first == nullptr)
        return nullptr;
    jnl_qlink_t *l = first;
    if (n != 0 && (int32_t)(first->seq - n) <= 0) {
        int32_t d = (int32_t)(n - first->seq);
        uint32_t nslots = jnl__min((uint32_t)d / 32u + 1u, JNL_POSCACHE_SLOTS - 1);
        uint32_t slot = (n >> 5) & (JNL_POSCACHE_SLOTS - 1);
        for (uint32_t i = 0; i < nslots; i++) {
            const jnl__poscache_slot_t &s = jnl__poscache[(slot - i) & (JNL_POSCACHE_SLOTS - 1)];
            if (s.queue == q && s.member != nullptr && (int32_t)(s.member->seq - n) <= 0) {
                l = s.member;
                break;
            }
        }
        while (l != nullptr && (int32_t)(l->seq - n) <= 0)
            l = jnlq_next(q, l);
    }
    if (l != nullptr) {
        jnl__poscache_slot_t &s = jnl__poscache[(l->seq >> 5) & (JNL_POSCACHE_SLOTS - 1)];
        s.member = l;
        s.queue = q;
        s.remote = hsd->is_remote ? 1u : 0u;
    }
    return l;
}

// ---- the index ----

jnl_entry_t *jnlint__find_entry(jnl_hsd_t *hsd, const jnl_je_id_t *je_id)
{
    uint32_t loc = je_id->record_1_location;
    jnl_segment_t *seg = jnlint__seg(hsd, jnl_loc_disk(loc), jnl_loc_segment(loc));
    if (seg == nullptr)
        return nullptr;
    jnl_queue_t *q = &seg->entries_created_here;
    // The entry made last is asked first: the later records of an entry
    // mostly follow its record 1 (as the scan meets them, and as the engine
    // writes a transaction's records), while others were made since.
    if (jnl_qlink_t *l = jnlq_last(q); l != nullptr) {
        auto *e = (jnl_entry_t *)jnlq_member(q, l);
        if (e->entry_nr == je_id->entry_nr && e->record_1_location == loc)
            return e;
    }
    // Entries were created in write order, so an entry near the end of the
    // segment is found sooner from the tail.
    if (jnl_loc_offset(loc) < 0x2000) {
        for (jnl_qlink_t *l = jnlq_first(q); l != nullptr; l = jnlq_next(q, l)) {
            auto *e = (jnl_entry_t *)jnlq_member(q, l);
            if (e->entry_nr == je_id->entry_nr && e->record_1_location == loc)
                return e;
        }
    } else {
        for (jnl_qlink_t *l = jnlq_last(q); l != nullptr; l = jnlq_prev(q, l)) {
            auto *e = (jnl_entry_t *)jnlq_member(q, l);
            if (e->entry_nr == je_id->entry_nr && e->record_1_location == loc)
                return e;
        }
    }
    return nullptr;
}

jnl_record_t *jnlint__find_record(jnl_entry_t *entry, uint32_t record_nr)
{
    jnl_queue_t *q = &entry->records;
    if (record_nr < entry->records.seq_counter / 2) {
        for (jnl_qlink_t *l = jnlq_first(q); l != nullptr; l = jnlq_next(q, l)) {
            auto *r = (jnl_record_t *)jnlq_member(q, l);
            if (r->record_nr == record_nr)
                return r;
        }
    } else {
        for (jnl_qlink_t *l = jnlq_last(q); l != nullptr; l = jnlq_prev(q, l)) {
            auto *r = (jnl_record_t *)jnlq_member(q, l);
            if (r->record_nr == record_nr)
                return r;
        }
    }
    return nullptr;
}

static int jnl__nontx(uint32_t cls) { return (cls & JNL_NONTX_MASK) == 0; }

// 1 when the segment of a record-1 location is on the used list in the
// incarnation that record 1 was written in: not later than the segment of
// the record at loc (record 1 comes first, and its segment stays busy, so
// is not taken again, while its entry lives).
static int jnl__record_1_segment_in_use(jnl_hsd_t *hsd, uint32_t r1, uint32_t loc)
{
    jnl_segment_t *s1 = jnlint__seg(hsd, jnl_loc_disk(r1), jnl_loc_segment(r1));
    jnl_segment_t *sn = jnlint__seg(hsd, jnl_loc_disk(loc), jnl_loc_segment(loc));
    if (s1 == nullptr || sn == nullptr || jnlint_segid_earlier(sn->segment_id, s1->segment_id))
        return 0;
    jnl_segref_t ref = jnl_segref_of_loc(r1);
    for (jnl_segref_t x = hsd->used_head; jnl_segref_segment(x) != 0;) {
        if (x == ref)
            return 1;
        jnl_segment_t *el = jnlint__seg(hsd, jnl_segref_disk(x), jnl_segref_segment(x));
        if (el == nullptr)
            break;
        x = el->next;
    }
    return 0;
}

// ---- index slots ----
//
// A journal holds an entry and a record for nearly every record on its
// disks, and the open-time scan makes all of them at once: one allocation
// each made the scan spend most of its time in the allocator.  They come
// from chunks of the journal's own instead; a slot given back is reused by
// the journal, and the chunks go at close.  Freed slots stay poisoned for
// the address sanitizer, so a use after free is still caught.
//
// The chunks of a closed journal are kept for the next open in the process
// (up to jnl__spare_max of them), as the allocator kept the single blocks
// before: memory given back to the system must be faulted in again, page
// by page, and that cost more than the scan's reading.

namespace {

constexpr size_t jnl__slot_size =
    ((sizeof(jnl_entry_t) > sizeof(jnl_record_t) ? sizeof(jnl_entry_t) : sizeof(jnl_record_t)) + 15u) & ~(size_t)15u;
constexpr uint32_t jnl__slots_per_chunk = 1024;
constexpr size_t jnl__chunk_head = 16; // link to the previous chunk, keeps slots 16-aligned
constexpr size_t jnl__chunk_size = jnl__chunk_head + jnl__slots_per_chunk * jnl__slot_size;
constexpr uint32_t jnl__spare_max = 256; // about 20 MB, the index of 250,000 records
void *jnl__spare_chunks;                 // process-wide, linked like a journal's
uint32_t jnl__nr_spare;

void *jnl__slot_get(jnl_hsd_t *hsd)
{
    void *slot;
    if (hsd->index_free != nullptr) {
        slot = hsd->index_free;
        ASAN_UNPOISON_MEMORY_REGION(slot, jnl__slot_size);
        memcpy(&hsd->index_free, slot, sizeof(void *));
    } else {
        if (hsd->index_left == 0) {
            auto *chunk = (uint8_t *)jnl__spare_chunks;
            if (chunk != nullptr) {
                memcpy(&jnl__spare_chunks, chunk, sizeof(void *));
                jnl__nr_spare--;
            } else {
                chunk = (uint8_t *)RDM_MALLOC(env_sbs_jnl, jnl__chunk_size);
            }
            memcpy(chunk, &hsd->index_chunks, sizeof(void *));
            hsd->index_chunks = chunk;
            hsd->index_left = jnl__slots_per_chunk;
            ASAN_POISON_MEMORY_REGION(chunk + jnl__chunk_head, jnl__slots_per_chunk * jnl__slot_size);
        }
        slot = (uint8_t *)hsd->index_chunks + jnl__chunk_head +
               (size_t)(jnl__slots_per_chunk - hsd->index_left) * jnl__slot_size;
        hsd->index_left--;
        ASAN_UNPOISON_MEMORY_REGION(slot, jnl__slot_size);
    }
    memset(slot, 0, jnl__slot_size);
    return slot;
}

void jnl__slot_put(jnl_hsd_t *hsd, void *slot)
{
    memcpy(slot, &hsd->index_free, sizeof(void *));
    hsd->index_free = slot;
    ASAN_POISON_MEMORY_REGION(slot, jnl__slot_size);
}

} // namespace

// Gives back every chunk (to the spares, or freed): at the end of
// jnlint__free_index, or with the index as it stands when an open fails.
void jnlint__free_index_slots(jnl_hsd_t *hsd)
{
    void *chunk = hsd->index_chunks;
    while (chunk != nullptr) {
        void *prev;
        memcpy(&prev, chunk, sizeof(void *));
        if (jnl__nr_spare < jnl__spare_max) {
            ASAN_POISON_MEMORY_REGION((uint8_t *)chunk + jnl__chunk_head, jnl__slots_per_chunk * jnl__slot_size);
            memcpy(chunk, &jnl__spare_chunks, sizeof(void *));
            jnl__spare_chunks = chunk;
            jnl__nr_spare++;
        } else {
            ASAN_UNPOISON_MEMORY_REGION((uint8_t *)chunk + jnl__chunk_head, jnl__slots_per_chunk * jnl__slot_size);
            RDM_FREE(env_sbs_jnl, chunk);
        }
        chunk = prev;
    }
    hsd->index_chunks = nullptr;
    hsd->index_free = nullptr;
    hsd->index_left = 0;
}

// ---- zombies ----
//
// The open-time scan of an ACP keeps a zombie for nearly every finished
// entry whose delete record lies in another segment than its record 1: a
// long history makes as many zombies as it had transactions, and they live
// until their segments are taken again.  One allocation each cost a block
// of the memory manager's smallest class (200 bytes), more than twice a
// zombie's size, and memory touched for the first time is dear: a page is
// faulted in for every 4 KB.  They come from chunks of the journal's own
// instead, growing from a small first one, so that a journal with few
// zombies keeps little; freed zombies are reused by the journal and the
// chunks go at close.  Freed zombies stay poisoned for the address sanitizer.

namespace {

constexpr size_t jnl__zombie_size = (sizeof(jnl_zombie_t) + 7u) & ~(size_t)7u;
static_assert(sizeof(jnl_zombie_t) <= 80, "a zombie grew: the open of a long history touches that much more memory");
constexpr size_t jnl__zchunk_head = 16; // link to the previous chunk and the chunk's zombies
constexpr uint32_t jnl__zchunk_first = 64;
constexpr uint32_t jnl__zchunk_most = 16384; // about 1.4 MB

} // namespace

jnl_zombie_t *jnlint__zombie_get(jnl_hsd_t *hsd)
{
    void *z;
    if (hsd->zombie_free != nullptr) {
        z = hsd->zombie_free;
        ASAN_UNPOISON_MEMORY_REGION(z, jnl__zombie_size);
        memcpy(&hsd->zombie_free, z, sizeof(void *));
    } else {
        if (hsd->zombie_left == 0) {
            uint32_t n = hsd->zombie_chunk_size == 0 ? jnl__zchunk_first : hsd->zombie_chunk_size * 2u;
            if (n > jnl__zchunk_most)
                n = jnl__zchunk_most;
            auto *chunk = (uint8_t *)RDM_MALLOC(env_sbs_jnl, jnl__zchunk_head + (size_t)n * jnl__zombie_size);
            memcpy(chunk, &hsd->zombie_chunks, sizeof(void *));
            memcpy(chunk + sizeof(void *), &n, sizeof n);
            hsd->zombie_chunks = chunk;
            hsd->zombie_chunk_size = n;
            hsd->zombie_left = n;
            ASAN_POISON_MEMORY_REGION(chunk + jnl__zchunk_head, (size_t)n * jnl__zombie_size);
        }
        z = (uint8_t *)hsd->zombie_chunks + jnl__zchunk_head +
            (size_t)(hsd->zombie_chunk_size - hsd->zombie_left) * jnl__zombie_size;
        hsd->zombie_left--;
        ASAN_UNPOISON_MEMORY_REGION(z, jnl__zombie_size);
    }
    memset(z, 0, jnl__zombie_size);
    return (jnl_zombie_t *)z;
}

void jnlint__zombie_put(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    memcpy((void *)z, &hsd->zombie_free, sizeof(void *));
    hsd->zombie_free = z;
    ASAN_POISON_MEMORY_REGION(z, jnl__zombie_size);
}

void jnlint__free_zombie_slots(jnl_hsd_t *hsd)
{
    void *chunk = hsd->zombie_chunks;
    while (chunk != nullptr) {
        void *prev;
        uint32_t n;
        memcpy(&prev, chunk, sizeof(void *));
        memcpy(&n, (uint8_t *)chunk + sizeof(void *), sizeof n);
        ASAN_UNPOISON_MEMORY_REGION((uint8_t *)chunk + jnl__zchunk_head, (size_t)n * jnl__zombie_size);
        RDM_FREE(env_sbs_jnl, chunk);
        chunk = prev;
    }
    hsd->zombie_chunks = nullptr;
    hsd->zombie_free = nullptr;
    hsd->zombie_left = 0;
    hsd->zombie_chunk_size = 0;
}

zeb_status_t jnlint__insert_record(jnl_hsd_t *hsd, jnl_record_hdr_t *hdr, uint32_t location,
                                   jnl_record_t **out)
{
    if (jnl__plrc_print < 0)
        jnl__plrc_print = env_getenv_exists("PLRC_PRINT") ? 1 : 0;
    jnl_entry_t *entry = nullptr;
    uint32_t cls = hdr->record_class & ~JNL_CLASS_NEW_HDR;
    if (hdr->record_nr != 1) {
        jnl_je_id_t id = {hdr->entry_nr, hdr->record_1_location};
        entry = jnlint__find_entry(hsd, &id);
        if (entry == nullptr && (hdr->record_nr == 0 || !jnl__record_1_segment_in_use(hsd, id.record_1_location, location)))
            return JNL_STS_RNF;
        if (entry != nullptr) {
            jnl_qlink_t *last = jnlq_last(&entry->records);
            uint32_t last_nr = last ? ((jnl_record_t *)jnlq_member(&entry->records, last))->record_nr : 0;
            if (hdr->record_nr == 0) {
                if (last_nr >= JNL_MAX_RECNR)
                    return ZEB_STS_TOOMANREC;
                hdr->record_nr = (uint16_t)(last_nr + 1);
            } else if (hdr->record_nr == JNL_RECNR_DELETE) {
                return ZEB_STS_TOOMANREC;
            }
        }
    }
    if (entry == nullptr) {
        // Record 1 makes its entry.  So does a later record (at open) whose
        // record 1 could not be read back: once record 1 was deleted, the
        // segments that only it occupied were free for reuse, so its header
        // may still be there and its tail gone, while the entry lives on in
        // its later records.
        uint32_t r1 = hdr->record_nr == 1 ? location : hdr->record_1_location;
        jnl_segment_t *seg = jnlint__seg(hsd, jnl_loc_disk(r1), jnl_loc_segment(r1));
        if (seg == nullptr)
            return JNL_STS_RNF;
        entry = (jnl_entry_t *)jnl__slot_get(hsd);
        entry->entry_nr = hdr->entry_nr;
        entry->record_1_location = r1;
        jnlq_init(&entry->records, offsetof(jnl_record_t, entry_link));
        jnlq_append(&seg->entries_created_here, &entry->seg_link);
        hsd->active_entries++;
        JNL_CTR(hsd, mem_bytes_got) += sizeof(jnl_entry_t);
        if (jnl__nontx(cls))
            JNL_CTR(hsd, nontx_entries_cre)++;
        else
            JNL_CTR(hsd, entries_cre)++;
        if (jnl__plrc_print)
            fprintf(stderr, "q_link = %u, entry_nr = %u record_header = %u\n",
                    (unsigned)(uintptr_t)&entry->seg_link, hdr->entry_nr, r1);
    }
    auto *rec = (jnl_record_t *)jnl__slot_get(hsd);
    rec->record_nr = hdr->record_nr;
    rec->record_length = hdr->record_length;
    rec->record_class = cls;
    rec->location = location;
    rec->entry = entry;
    // Record-number order: a record from the scan may come with a number
    // below the entry's last one.
    jnl_qlink_t *after = jnlq_last(&entry->records);
    while (after != nullptr && ((jnl_record_t *)jnlq_member(&entry->records, after))->record_nr > rec->record_nr)
        after = jnlq_prev(&entry->records, after);
    jnlq_append(&entry->records, &rec->entry_link);
    if (after != jnlq_prev(&entry->records, &rec->entry_link)) {
        // move it just behind 'after' (or to the front)
        jnl_qlink_t *l = &rec->entry_link;
        uint32_t seq = l->seq;
        jnlq_unlink(l);
        jnl_qlink_t *a = after ? after : &entry->records.anchor;
        l->next = a->next;
        l->prev = a;
        a->next->prev = l;
        a->next = l;
        l->seq = seq;
    }
    jnlq_append(&hsd->record_queue, &rec->jnl_link);
    hsd->active_records++;
    JNL_CTR(hsd, mem_bytes_got) += sizeof(jnl_record_t);
    if (jnl__nontx(cls)) {
        JNL_CTR(hsd, nontx_records_cre)++;
        hsd->nontx_records_live++;
        if (!entry->nontx)
            hsd->nontx_entries_live++;
        entry->nontx = 1;
    } else {
        JNL_CTR(hsd, records_cre)++;
    }
    if (jnl__plrc_print)
        fprintf(stderr, "%d: record_nr = %u, ptr = %u\n", __LINE__, rec->record_nr,
                (unsigned)(uintptr_t)rec);
    if (out != nullptr)
        *out = rec;
    return ZEB_STS_OK;
}

void jnlint__remove_record(jnl_hsd_t *hsd, jnl_record_t *rec)
{
    hsd->removals++;
    jnl__poscache_forget(&rec->jnl_link);
    jnlq_unlink(&rec->jnl_link);
    jnlq_unlink(&rec->entry_link);
    hsd->active_records--;
    if (jnl__nontx(rec->record_class)) {
        JNL_CTR(hsd, nontx_records_del)++;
        hsd->nontx_records_live--;
    }
    else
        JNL_CTR(hsd, records_del)++;
    JNL_CTR(hsd, mem_bytes_freed) += sizeof(jnl_record_t);
    jnl__slot_put(hsd, rec);
}

void jnlint__remove_entry(jnl_hsd_t *hsd, jnl_entry_t *entry)
{
    jnl_qlink_t *l;
    while ((l = jnlq_first(&entry->records)) != nullptr)
        jnlint__remove_record(hsd, (jnl_record_t *)jnlq_member(&entry->records, l));
    jnlq_unlink(&entry->seg_link);
    hsd->active_entries--;
    if (entry->nontx) {
        JNL_CTR(hsd, nontx_entries_del)++;
        hsd->nontx_entries_live--;
    }
    else
        JNL_CTR(hsd, entries_del)++;
    JNL_CTR(hsd, mem_bytes_freed) += sizeof(jnl_entry_t);
    jnl__slot_put(hsd, entry);
}

// At close the whole index goes at once: its slots go back with their
// chunks, and the counts of what it held are taken from the live counts,
// not by unlinking every entry and record (a walk over all of them, most no
// longer in the cache).  The position cache forgets the journal's queue.
void jnlint__free_index(jnl_hsd_t *hsd)
{
    const int32_t records = hsd->active_records > 0 ? hsd->active_records : 0;
    const int32_t entries = hsd->active_entries > 0 ? hsd->active_entries : 0;
    const int32_t nontx_records = std::min(std::max(hsd->nontx_records_live, 0), records);
    const int32_t nontx_entries = std::min(std::max(hsd->nontx_entries_live, 0), entries);
    JNL_CTR(hsd, records_del) += (uint32_t)(records - nontx_records);
    JNL_CTR(hsd, nontx_records_del) += (uint32_t)nontx_records;
    JNL_CTR(hsd, entries_del) += (uint32_t)(entries - nontx_entries);
    JNL_CTR(hsd, nontx_entries_del) += (uint32_t)nontx_entries;
    JNL_CTR(hsd, mem_bytes_freed) +=
        (uint32_t)((uint64_t)records * sizeof(jnl_record_t) + (uint64_t)entries * sizeof(jnl_entry_t));
    hsd->removals += (uint32_t)records;
    hsd->active_records = hsd->active_entries = 0;
    hsd->nontx_records_live = hsd->nontx_entries_live = 0;
    for (auto &slot : jnl__poscache)
        if (slot.queue == &hsd->record_queue)
            slot = jnl__poscache_slot_t{};
    jnlq_init(&hsd->record_queue, offsetof(jnl_record_t, jnl_link));
    for (uint32_t d = 0; d < JNL_MAX_DISKS; d++) {
        if (hsd->segarr[d] == nullptr)
            continue;
        for (uint32_t s = 0; s < hsd->nr_segments[d]; s++)
            jnlq_init(&hsd->segarr[d][s].entries_created_here, offsetof(jnl_entry_t, seg_link));
    }
    jnlint__free_index_slots(hsd);
}

// ---- appending to the write segment ----

void jnlint__start_block(jnl_hsd_t *hsd)
{
    jnl_iobuf_t *b = jnl_iobuf(hsd->write_buffer);
    uint8_t *blk = b->data + (hsd->write_block - 1u) * JNL_BLOCK_SIZE;
    jnl_segment_t *tail = jnlint__seg(hsd, jnl_segref_disk(hsd->used_tail), jnl_segref_segment(hsd->used_tail));
    jnl_segment_t *head = jnlint__seg(hsd, jnl_segref_disk(hsd->used_head), jnl_segref_segment(hsd->used_head));
    KNL_ASSERT(tail != nullptr && head != nullptr);
    jnl_block_hdr_t h;
    h.segment_id = tail->segment_id;
    h.earliest_segment_id = head->segment_id;
    h.next_location = hsd->last_record_end.record_location;
    h.first_record_pos = 0;
    memcpy(blk, &h, sizeof h);
    hsd->current_block = blk;
    hsd->block_position = 1;
}

// The writer has filled the data of its block: on to the next block, or,
// after block 32, the segment goes to the disk and a new write segment is
// taken.
static void jnl__next_block(jnl_hsd_t *hsd)
{
    if (hsd->write_block < JNL_BLOCKS_PER_SEGMENT) {
        hsd->write_block++;
        jnlint__start_block(hsd);
        return;
    }
    jnl_iobuf_t *b = jnl_iobuf(hsd->write_buffer);
    uint32_t disk = b->disk, segment = b->segment;
    if (b->next_flush_start <= JNL_BLOCKS_PER_SEGMENT)
        jnlint__start_flush(hsd, JNL_BLOCKS_PER_SEGMENT);
    jnl_segref_t ref = jnl_segref_make(disk, segment);
    hsd->write_buffer = 0;
    hsd->current_block = nullptr;
    if (!jnlint__segment_busy(hsd, ref))
        jnlint__vacate_segment(hsd, disk, segment, 0);
    jnlint__open_write_segment(hsd);
}

// Copies n bytes at the writer's position, crossing blocks and segments.
static void jnl__put_bytes(jnl_hsd_t *hsd, const uint8_t *src, uint32_t n, int live)
{
    while (n > 0) {
        uint32_t k = jnl__min(JNL_BLOCK_DATA + 1u - hsd->block_position, n);
        memcpy(hsd->current_block + 13u + hsd->block_position, src, k);
        if (live)
            jnl_iobuf(hsd->write_buffer)->saptr->in_use = 1;
        hsd->block_position = (uint16_t)(hsd->block_position + k);
        src += k;
        n -= k;
        // Moving on at once means a record that ends exactly at position
        // 498 is completed in the next block, whose next_location says so.
        if (hsd->block_position > JNL_BLOCK_DATA)
            jnl__next_block(hsd);
    }
}

void jnlint__append_record(jnl_hsd_t *hsd, const jnl_record_hdr_t *hdr, const jnl_piece_t *pieces)
{
    KNL_ASSERT(!(hdr->record_class & 0x80000000));
    if (hsd->write_buffer == 0)
        jnlint__open_write_segment(hsd);
    jnl_record_hdr_t h = *hdr;
    h.record_class |= JNL_CLASS_NEW_HDR;
    // Sealed: the open-time scan tells a damaged record from an intact one.
    uint32_t crc = jnlint_seal_start(&h);
    for (const jnl_piece_t *p = pieces; p != nullptr && p->length != 0; ++p)
        crc = jnlint_seal_more(crc, (const uint8_t *)p->pointer, p->length);
    h.record_version = jnlint_seal_of(crc);
    int live = h.record_nr != JNL_RECNR_DELETE;
    uint16_t first_pos;
    memcpy(&first_pos, hsd->current_block + 12, 2);
    if (first_pos == 0) {
        first_pos = hsd->block_position;
        memcpy(hsd->current_block + 12, &first_pos, 2);
    }
    if (live)
        jnl_iobuf(hsd->write_buffer)->saptr->in_use = 1;
    jnl__put_bytes(hsd, (const uint8_t *)&h, sizeof h, live);
    for (const jnl_piece_t *p = pieces; p != nullptr && p->length != 0; ++p)
        jnl__put_bytes(hsd, (const uint8_t *)p->pointer, p->length, live);

    uint32_t here = jnl__here(hsd);
    hsd->write_location.record_location = here;
    hsd->last_record_end.record_location = here;
    jnl__set_hdr_field_u32(hsd->current_block, 8, here);

    // Too little room left in block 32 for a header: a filler carries the
    // writer into the next segment, so no header starts where it cannot fit.
    if (hsd->write_block == JNL_BLOCKS_PER_SEGMENT && JNL_BLOCK_DATA - hsd->block_position < JNL_REC_HDR_SIZE) {
        jnl_record_hdr_t filler = {0, 0, JNL_RECNR_DELETE, 0, 0, 0};
        jnlint__append_record(hsd, &filler, nullptr);
    }

    // Delete records of zombies that were deleted in the segment that is now
    // being written again must be written again before that segment's old
    // contents are gone.  Worked off here in a loop, not by recursion.
    if (hsd->zombie_rewriting)
        return;
    hsd->zombie_rewriting = 1;
    for (;;) {
        jnl_qlink_t *l = jnlq_first(&hsd->zombies_to_kill);
        if (l == nullptr)
            break;
        auto *z = (jnl_zombie_t *)jnlq_member(&hsd->zombies_to_kill, l);
        if (z->deleted_in != hsd->used_tail)
            break;
        jnlint__rewrite_first_zombie(hsd);
    }
    hsd->zombie_rewriting = 0;
}

// ---- reading ----

// A reader's position in the journal.
typedef struct jnl__cursor_t {
    uint32_t disk, segment, block, pos;
    uint8_t *blk;
} jnl__cursor_t;

static void jnl__cursor_at(jnl_hsd_t *hsd, jnl__cursor_t *c, uint32_t loc)
{
    c->disk = jnl_loc_disk(loc);
    c->segment = jnl_loc_segment(loc);
    c->block = jnl_off_block(jnl_loc_offset(loc));
    c->pos = jnl_off_pos(jnl_loc_offset(loc));
    c->blk = nullptr;
    (void)hsd;
}

static void jnl__cursor_advance_block(jnl_hsd_t *hsd, jnl__cursor_t *c)
{
    if (c->block < JNL_BLOCKS_PER_SEGMENT) {
        c->block++;
    } else {
        jnl_segment_t *seg = jnlint__seg(hsd, c->disk, c->segment);
        if (seg == nullptr || jnl_segref_segment(seg->next) == 0)
            KNL_BUGCHECK("journal record continues beyond the end of the used list");
        c->disk = jnl_segref_disk(seg->next);
        c->segment = jnl_segref_segment(seg->next);
        c->block = 1;
    }
    c->pos = 1;
    c->blk = nullptr;
}

static void jnl__cursor_get(jnl_hsd_t *hsd, jnl__cursor_t *c, uint8_t *dst, uint32_t n)
{
    while (n > 0) {
        if (c->pos > JNL_BLOCK_DATA)
            jnl__cursor_advance_block(hsd, c);
        if (c->blk == nullptr)
            c->blk = jnlint__get_block(hsd, c->disk, c->segment, c->block);
        uint32_t k = jnl__min(JNL_BLOCK_DATA + 1u - c->pos, n);
        if (dst != nullptr) {
            memcpy(dst, c->blk + 13u + c->pos, k);
            dst += k;
        }
        c->pos += k;
        n -= k;
    }
}

static void jnl__read_segment(jnl_hsd_t *hsd, jnl_iobuf_t *b, uint32_t disk, uint32_t segment)
{
    knl_jnlfil_t *f = &hsd->jnlfil[disk - 1];
    b->jnlfil = f;
    uint32_t first = (segment - 1u) * JNL_BLOCKS_PER_SEGMENT + 1u;
    zeb_status_t sts = knl_jnl_runtime_read(f, first, b->data, JNL_SEGMENT_SIZE, &b->iosb);
    if (!zeb_sts_ok(sts)) {
        // A file cut short (a crash while it grew, or damage) or a block the
        // disk cannot give: take what there is block by block.  A block
        // that does not come whole reads as zeros, which no segment id
        // matches, so readers pass over it; the buffer's earlier contents
        // must never stand in for it.
        for (uint32_t k = 0; k < JNL_BLOCKS_PER_SEGMENT; k++) {
            uint8_t *blk = b->data + k * JNL_BLOCK_SIZE;
            if (!zeb_sts_ok(knl_jnl_runtime_read(f, first + k, blk, JNL_BLOCK_SIZE, &b->iosb)))
                memset(blk, 0, JNL_BLOCK_SIZE);
        }
        knl_jnl_init_iosb(&b->iosb);
    }
    b->valid = 1;
    JNL_CTR(hsd, disk_reads)++;
    JNL_CTR(hsd, blocks_read) += JNL_BLOCKS_PER_SEGMENT;
}

// ---- what a reader's channel keeps ----

// The runs' buffers are kept for the process once made, as the scan's
// window is, and shared by every channel of the process up to
// JNL_KEEP_MAX_BYTES (several dumps may run at once in a command server):
// memory given back to the system is faulted in again page by page at the
// next dump, which costs more than reading the files a second time.
constexpr uint32_t jnl__run_bytes = JNL_KEEP_RUN * JNL_SEGMENT_SIZE;
constexpr uint32_t jnl__max_runs = JNL_KEEP_MAX_BYTES / jnl__run_bytes;
static uint8_t *jnl__spare_runs[jnl__max_runs];
static uint32_t jnl__nr_spare_runs, jnl__nr_runs_made;

const uint8_t *jnlint__kept_segment(const jnl_hsd_t *hsd, uint32_t disk, uint32_t segment)
{
    if (hsd->kept_bytes == 0 || disk < 1 || disk > JNL_MAX_DISKS || segment < 1)
        return nullptr;
    uint32_t k = (segment - 1u) / JNL_KEEP_RUN;
    if (k >= hsd->kept_runs[disk - 1] || hsd->kept[disk - 1][k] == nullptr)
        return nullptr;
    return hsd->kept[disk - 1][k] + (size_t)((segment - 1u) % JNL_KEEP_RUN) * JNL_SEGMENT_SIZE;
}

uint8_t *jnlint__claim_run(jnl_hsd_t *hsd, uint32_t disk, uint32_t first, uint32_t count)
{
    if (!hsd->keep || disk < 1 || disk > hsd->defn.nr_disks || disk > JNL_MAX_DISKS || first < 1 ||
        (first - 1u) % JNL_KEEP_RUN != 0 || count < 1 || count > JNL_KEEP_RUN ||
        first - 1u + count > hsd->nr_segments[disk - 1])
        return nullptr;
    uint32_t d = disk - 1u;
    uint32_t k = (first - 1u) / JNL_KEEP_RUN;
    if (hsd->kept[d] != nullptr && hsd->kept[d][k] != nullptr)
        return nullptr;
    if (jnl__nr_spare_runs == 0 && jnl__nr_runs_made == jnl__max_runs)
        return nullptr;
    if (hsd->kept[d] == nullptr) {
        uint32_t runs = (hsd->nr_segments[d] + JNL_KEEP_RUN - 1u) / JNL_KEEP_RUN;
        hsd->kept[d] = (uint8_t **)RDM_CALLOC(env_sbs_jnl, sizeof(uint8_t *) * runs);
        if (hsd->kept[d] == nullptr)
            return nullptr;
        hsd->kept_runs[d] = runs;
    }
    uint8_t *mem = nullptr;
    if (jnl__nr_spare_runs != 0) {
        mem = jnl__spare_runs[--jnl__nr_spare_runs];
    } else {
        mem = (uint8_t *)RDM_MALLOC(env_sbs_jnl, jnl__run_bytes);
        if (mem == nullptr)
            return nullptr;
        jnl__nr_runs_made++;
    }
    hsd->kept[d][k] = mem;
    hsd->kept_bytes += jnl__run_bytes;
    return mem;
}

void jnlint__unclaim_run(jnl_hsd_t *hsd, uint32_t disk, uint32_t first)
{
    if (disk < 1 || disk > JNL_MAX_DISKS || first < 1 || hsd->kept[disk - 1] == nullptr)
        return;
    uint32_t k = (first - 1u) / JNL_KEEP_RUN;
    if (k >= hsd->kept_runs[disk - 1] || hsd->kept[disk - 1][k] == nullptr)
        return;
    jnl__spare_runs[jnl__nr_spare_runs++] = hsd->kept[disk - 1][k];
    hsd->kept[disk - 1][k] = nullptr;
    hsd->kept_bytes -= jnl__run_bytes;
}

void jnlint__drop_kept(jnl_hsd_t *hsd)
{
    for (uint32_t d = 0; d < JNL_MAX_DISKS; d++) {
        if (hsd->kept[d] == nullptr)
            continue;
        for (uint32_t k = 0; k < hsd->kept_runs[d]; k++)
            if (hsd->kept[d][k] != nullptr)
                jnl__spare_runs[jnl__nr_spare_runs++] = hsd->kept[d][k];
        RDM_FREE(env_sbs_jnl, hsd->kept[d]);
        hsd->kept[d] = nullptr;
        hsd->kept_runs[d] = 0;
    }
    hsd->kept_bytes = 0;
    hsd->keep = 0;
}

uint8_t *jnlint__get_block(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment, uint32_t block)
{
    // A reader's channel has most segments in memory: the files are not
    // read again for them.  Nothing writes on such a channel while it keeps
    // them (a write drops them), so they are what the files hold.
    if (const uint8_t *kept = jnlint__kept_segment(hsd, disk, segment))
        return const_cast<uint8_t *>(kept) + (block - 1u) * JNL_BLOCK_SIZE;
    jnl_iobuf_t *rb = hsd->read_buffer ? jnl_iobuf(hsd->read_buffer) : nullptr;
    if (rb != nullptr && rb->owner == hsd && rb->disk == disk && rb->segment == segment) {
        rb->age = ++jnl_g_iobuf_age;
    } else {
        hsd->read_buffer = jnlint__select_buffer(hsd, disk, segment);
        rb = jnl_iobuf(hsd->read_buffer);
        if (!rb->valid)
            jnl__read_segment(hsd, rb, disk, segment);
        // Read ahead along the used list: read-next walks the journal in
        // write order.  Not for the open-time scan: it reads each segment
        // once, in order, and the segments ahead hold no live records yet,
        // which makes their buffers the first to be taken again, so every
        // segment was read twice.
        jnl_segment_t *seg = hsd->scanning ? nullptr : jnlint__seg(hsd, disk, segment);
        for (uint32_t i = 0; seg != nullptr && i < JNL_READ_AHEAD; i++) {
            jnl_segref_t nx = seg->next;
            if (jnl_segref_segment(nx) == 0)
                break;
            uint32_t nd = jnl_segref_disk(nx), ns = jnl_segref_segment(nx);
            if (jnlint__kept_segment(hsd, nd, ns) == nullptr) {
                jnl_iobuf_t *ab = jnl_iobuf(jnlint__select_buffer(hsd, nd, ns));
                if (!ab->valid)
                    jnl__read_segment(hsd, ab, nd, ns);
            }
            seg = jnlint__seg(hsd, nd, ns);
        }
        rb = jnl_iobuf(hsd->read_buffer);
    }
    KNL_ASSERT(rb->valid);
    knl_jnl_check_io_done(&rb->iosb);
    return rb->data + (block - 1u) * JNL_BLOCK_SIZE;
}

// Reads the record whose header is at loc into the buffers.
static void jnl__read_data(jnl_hsd_t *hsd, uint32_t loc, const jnl_piece_t *bufs, jnl_record_hdr_t *hdr,
                           uint32_t *length, uint32_t *cls, int32_t *version)
{
    jnl__cursor_t c;
    jnl__cursor_at(hsd, &c, loc);
    memset(hdr, 0, sizeof *hdr);
    jnl__cursor_get(hsd, &c, (uint8_t *)hdr, JNL_OLD_REC_HDR_SIZE);
    if (hdr->record_class & JNL_CLASS_NEW_HDR) {
        jnl__cursor_get(hsd, &c, (uint8_t *)&hdr->record_version, 4);
        // A seal stands for the one version this form is written with.
        if (jnlint_is_sealed(hdr->record_version))
            hdr->record_version = JNL_RECORD_VERSION;
        *version = (int32_t)hdr->record_version;
    } else {
        // The older 16-byte header: the data follows at once.
        *version = (int32_t)JNL_OLD_RECORD_VERSION;
    }
    *length = hdr->record_length;
    *cls = hdr->record_class & ~JNL_CLASS_NEW_HDR;
    uint32_t left = hdr->record_length;
    uint32_t delivered = 0;
    for (const jnl_piece_t *p = bufs; p != nullptr && p->length != 0 && left > 0; ++p) {
        uint32_t k = jnl__min(p->length, left);
        jnl__cursor_get(hsd, &c, (uint8_t *)p->pointer, k);
        left -= k;
        delivered += k;
    }
    JNL_CTR(hsd, records_read)++;
    JNL_CTR(hsd, rec_bytes_read) += delivered;
}

// ---- the calls ----

zeb_status_t jnl_write_record(jnl_channel_t chan, jnl_je_id_t *je_id, uint32_t cls, const jnl_piece_t *pieces)
{
    if (chan == nullptr)
        return ZEB_STS_CHNNOTOPE;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    KNL_ASSERT(!(cls & 0x80000000));
    if (hsd->kept_bytes != 0)
        jnlint__drop_kept(hsd);
    uint64_t length = 0;
    for (const jnl_piece_t *p = pieces; p != nullptr && p->length != 0; ++p)
        length += p->length;
    // The header holds the length in 16 bits: a longer record could not be
    // read back.
    if (length > JNL_MAX_RECORD_LENGTH) {
        JNL_CTR(hsd, stfail_write)++;
        return ZEB_STS_INVBUFLEN;
    }
    if (hsd->free_segments <= JNL_FREE_RESERVE) {
        jnlint__extend(hsd, 26 - hsd->free_segments);
        if (hsd->free_segments <= JNL_FREE_RESERVE) {
            JNL_CTR(hsd, stfail_write)++;
            return ZEB_STS_FATAL(ZEB_STS_JOUFILFUL);
        }
    }
    if (hsd->write_buffer == 0)
        jnlint__open_write_segment(hsd);

    jnl_record_hdr_t h{};
    if (je_id->entry_nr == 0) {
        if (hsd->next_entry_nr == 0)
            hsd->next_entry_nr = 1;
        h.entry_nr = (uint32_t)hsd->next_entry_nr++;
        h.record_1_location = hsd->write_location.record_location;
        h.record_nr = 1;
    } else {
        h.entry_nr = je_id->entry_nr;
        h.record_1_location = je_id->record_1_location;
        h.record_nr = 0;
    }
    h.record_length = (uint16_t)length;
    h.record_class = cls;
    uint32_t loc = hsd->write_location.record_location;
    zeb_status_t sts = jnlint__insert_record(hsd, &h, loc, nullptr);
    if (zeb_sts_ok(sts)) {
        jnlint__append_record(hsd, &h, pieces);
        if (je_id->entry_nr == 0) {
            je_id->entry_nr = h.entry_nr;
            je_id->record_1_location = h.record_1_location;
        }
        JNL_CTR(hsd, stsucc_write)++;
    } else {
        if (h.record_nr == 1)
            hsd->next_entry_nr--;
        JNL_CTR(hsd, stfail_write)++;
        if (sts == JNL_STS_RNF)
            sts = ZEB_STS_FATAL(JNL_STS_RNF);
    }
    hsd->unwritten_data++;
    return sts;
}

zeb_status_t jnl_delete_records(jnl_channel_t chan, jnl_je_id_t *je_id, uint32_t mask)
{
    if (chan == nullptr)
        return ZEB_STS_CHNNOTOPE;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    mask &= ~JNL_CLASS_NEW_HDR;
    if (hsd->kept_bytes != 0)
        jnlint__drop_kept(hsd);
    jnl_entry_t *entry = jnlint__find_entry(hsd, je_id);
    int matches = 0;
    if (entry != nullptr) {
        jnl_queue_t *q = &entry->records;
        for (jnl_qlink_t *l = jnlq_first(q); l != nullptr && !matches; l = jnlq_next(q, l))
            matches = (((jnl_record_t *)jnlq_member(q, l))->record_class & mask) != 0;
    }
    if (!matches) {
        JNL_CTR(hsd, stfail_delete)++;
        return ZEB_STS_FATAL(ZEB_STS_NOFLUSH);
    }
    // The delete record must reach the journal, or the entry would come
    // back at the next open.  Deletes may use the free segments that writes
    // keep in reserve, but not the last one: a flush in block 32 needs it
    // for the filler that completes the block.  Without it the delete is
    // refused and the entry stays.
    if (hsd->free_segments < 1) {
        jnlint__extend(hsd, 2);
        if (hsd->free_segments < 1) {
            char where[64], loc[32];
            snprintf(where, sizeof where, " Entry_Nr: %u at %s", je_id->entry_nr,
                     jnlint_location_text(je_id->record_1_location, loc, sizeof loc));
            int saved = errno;
            char text[256];
            snprintf(text, sizeof text,
                     "JOUFULLRECNOTDEL - Journal is FULL: delete record, class %u not written for%s; "
                     "delete refused", mask, where);
            ERR_LOG(KNL_STS_SYSTEM, text);
            errno = saved;
            JNL_CTR(hsd, stfail_delete)++;
            return ZEB_STS_FATAL(ZEB_STS_JOUFILFUL);
        }
    }
    if (hsd->write_buffer == 0)
        jnlint__open_write_segment(hsd);
    jnlint__destroy_records(hsd, je_id, mask, nullptr, 0);
    if (hsd->write_buffer == 0)
        jnlint__open_write_segment(hsd);
    jnl_record_hdr_t h = {je_id->entry_nr, je_id->record_1_location, JNL_RECNR_DELETE, 0, mask, 0};
    jnlint__append_record(hsd, &h, nullptr);
    hsd->unwritten_data++;
    JNL_CTR(hsd, stsucc_delete)++;
    return ZEB_STS_OK;
}

zeb_status_t jnl_read_record(jnl_channel_t chan, jnl_je_id_t *je_id, uint16_t *record_nr,
                             const jnl_piece_t *bufs, uint32_t *length, uint32_t *cls, int32_t *version)
{
    if (chan == nullptr)
        return ZEB_STS_CHNNOTOPE;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    jnl_entry_t *entry = jnlint__find_entry(hsd, je_id);
    jnl_record_t *rec = nullptr;
    if (entry != nullptr) {
        if (*record_nr != 0) {
            rec = jnlint__find_record(entry, *record_nr);
        } else {
            jnl_queue_t *q = &entry->records;
            for (jnl_qlink_t *l = jnlq_first(q); l != nullptr && rec == nullptr; l = jnlq_next(q, l)) {
                auto *r = (jnl_record_t *)jnlq_member(q, l);
                if (r->record_class & *cls)
                    rec = r;
            }
        }
    }
    if (rec == nullptr) {
        JNL_CTR(hsd, stfail_read)++;
        return ZEB_STS_FATAL(JNL_STS_RNF);
    }
    jnl_record_hdr_t hdr;
    jnl__read_data(hsd, rec->location, bufs, &hdr, length, cls, version);
    *record_nr = rec->record_nr;
    JNL_CTR(hsd, stsucc_read)++;
    return ZEB_STS_OK;
}

// The end of a successful read of the next record: its entry and number
// to the caller, counted.
static zeb_status_t jnl__next_found(jnl_hsd_t *hsd, const jnl_record_hdr_t *hdr, const jnl_record_t *r,
                                    jnl_je_id_t *je_id, uint16_t *record_nr)
{
    je_id->entry_nr = hdr->entry_nr;
    je_id->record_1_location = hdr->record_1_location;
    *record_nr = r->record_nr;
    JNL_CTR(hsd, stsucc_readnext)++;
    return ZEB_STS_OK;
}

zeb_status_t jnl_read_next_record(jnl_channel_t chan, uint32_t *ctx, jnl_je_id_t *je_id, uint16_t *record_nr,
                                  uint32_t mask, const jnl_piece_t *bufs, uint32_t *length, uint32_t *cls,
                                  int32_t *version)
{
    if (chan == nullptr)
        return ZEB_STS_CHNNOTOPE;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    jnl_queue_t *q = &hsd->record_queue;
    for (jnl_qlink_t *l = jnl__first_after(hsd, q, *ctx); l != nullptr; l = jnlq_next(q, l)) {
        *ctx = l->seq;
        auto *r = (jnl_record_t *)jnlq_member(q, l);
        if (mask != 0 && (r->record_class & mask) == 0)
            continue;
        jnl_record_hdr_t hdr;
        jnl__read_data(hsd, r->location, bufs, &hdr, length, cls, version);
        return jnl__next_found(hsd, &hdr, r, je_id, record_nr);
    }
    JNL_CTR(hsd, stfail_readnext)++;
    return ZEB_STS_FATAL(JNL_STS_RNF);
}

// The record whose header is at loc as it lies in the memory a reader's
// channel keeps, when header and data are in one block there: no copy, no
// cursor.  NULL otherwise (a record that crosses a block end, a segment not
// kept), and the caller copies it.
static const uint8_t *jnl__kept_record(jnl_hsd_t *hsd, uint32_t loc, jnl_record_hdr_t *hdr, uint32_t *hdr_len)
{
    const uint8_t *seg = jnlint__kept_segment(hsd, jnl_loc_disk(loc), jnl_loc_segment(loc));
    if (seg == nullptr)
        return nullptr;
    uint32_t off = jnl_loc_offset(loc);
    uint32_t block = jnl_off_block(off), pos = jnl_off_pos(off);
    if (block < 1 || block > JNL_BLOCKS_PER_SEGMENT || pos < 1 || pos + JNL_REC_HDR_SIZE - 1u > JNL_BLOCK_DATA)
        return nullptr;
    const uint8_t *at = seg + (size_t)(block - 1u) * JNL_BLOCK_SIZE + JNL_BLOCK_HDR_SIZE + (pos - 1u);
    memcpy(hdr, at, JNL_REC_HDR_SIZE);
    uint32_t hl = (hdr->record_class & JNL_CLASS_NEW_HDR) ? JNL_REC_HDR_SIZE : JNL_OLD_REC_HDR_SIZE;
    if (pos - 1u + hl + hdr->record_length > JNL_BLOCK_DATA)
        return nullptr;
    *hdr_len = hl;
    return at + hl;
}

zeb_status_t jnl_view_next_record(jnl_channel_t chan, uint32_t *ctx, jnl_je_id_t *je_id, uint16_t *record_nr,
                                  uint32_t mask, uint8_t *scratch, uint32_t scratch_size, const uint8_t **data,
                                  uint32_t *length, uint32_t *cls, int32_t *version)
{
    if (chan == nullptr)
        return ZEB_STS_CHNNOTOPE;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    jnl_queue_t *q = &hsd->record_queue;
    // Read on from the record returned last, while nothing was taken out of
    // the index since; otherwise the queue is entered by sequence number.
    jnl_qlink_t *l = nullptr;
    if (*ctx != 0 && hsd->view_link != nullptr && hsd->view_seq == *ctx && hsd->view_removals == hsd->removals)
        l = jnlq_next(q, hsd->view_link);
    else
        l = jnl__first_after(hsd, q, *ctx);
    for (; l != nullptr; l = jnlq_next(q, l)) {
        auto *r = (jnl_record_t *)jnlq_member(q, l);
        if (mask != 0 && (r->record_class & mask) == 0)
            continue;
        *ctx = l->seq;
        hsd->view_link = l;
        hsd->view_seq = l->seq;
        hsd->view_removals = hsd->removals;
        jnl_record_hdr_t hdr;
        uint32_t hl = 0;
        const uint8_t *kept = jnl__kept_record(hsd, r->location, &hdr, &hl);
        if (kept != nullptr) {
            if (hl == JNL_REC_HDR_SIZE) {
                // A seal stands for the one version this form is written with.
                *version = jnlint_is_sealed(hdr.record_version) ? (int32_t)JNL_RECORD_VERSION
                                                                : (int32_t)hdr.record_version;
            } else {
                *version = (int32_t)JNL_OLD_RECORD_VERSION;
            }
            *length = hdr.record_length;
            *cls = hdr.record_class & ~JNL_CLASS_NEW_HDR;
            *data = kept;
            JNL_CTR(hsd, records_read)++;
            JNL_CTR(hsd, rec_bytes_read) += jnl__min((uint32_t)hdr.record_length, scratch_size);
        } else {
            jnl_piece_t bufs[2] = {{scratch_size, scratch}, {0, nullptr}};
            jnl__read_data(hsd, r->location, bufs, &hdr, length, cls, version);
            *data = scratch;
        }
        return jnl__next_found(hsd, &hdr, r, je_id, record_nr);
    }
    JNL_CTR(hsd, stfail_readnext)++;
    return ZEB_STS_FATAL(JNL_STS_RNF);
}

zeb_status_t jnl_get_usage(jnl_channel_t chan, uint32_t *max_nr_bytes, uint32_t *total_nr_bytes,
                           uint32_t *nr_bytes_used)
{
    if (chan == nullptr)
        return ZEB_STS_CHNNOTOPE;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    int32_t reserve = hsd->free_segments < JNL_FREE_RESERVE ? hsd->free_segments : JNL_FREE_RESERVE;
    *max_nr_bytes = (uint32_t)hsd->maximum_segments * JNL_SEGMENT_SIZE;
    *total_nr_bytes = (uint32_t)hsd->segments_in_files * JNL_SEGMENT_SIZE;
    *nr_bytes_used = (uint32_t)(hsd->segments_in_files - hsd->free_segments + reserve) * JNL_SEGMENT_SIZE;
    JNL_CTR(hsd, stsucc_getuse)++;
    return ZEB_STS_OK;
}

// The live entries of the journal: what the open-time scan found plus the
// entries written since, less those deleted.  Kept by the index, so asking
// costs nothing and reads no file.
zeb_status_t jnl_get_entry_count(jnl_channel_t chan, uint32_t *nr_entries)
{
    if (chan == nullptr || nr_entries == nullptr)
        return ZEB_STS_CHNNOTOPE;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    *nr_entries = hsd->active_entries > 0 ? (uint32_t)hsd->active_entries : 0u;
    return ZEB_STS_OK;
}

int jnl_je_id_equal(const jnl_je_id_t *a, const jnl_je_id_t *b)
{
    return a->entry_nr == b->entry_nr && a->record_1_location == b->record_1_location;
}

uint32_t jnl_get_scan_reports(jnl_channel_t chan)
{
    if (chan == nullptr)
        return 0;
    return jnlint__get_data_ptr(chan)->scan_reports;
}

zeb_status_t jnl_get_journal_defn(const knl_net_full_id_t *node, jnl_all_disks_description_t *defn)
{
    return jnlman__read_channel_defn(node, defn);
}

zeb_status_t jnl_get_default_disk_name(char *buf, uint32_t size) { return knl_jnl_default_journal_disk(buf, size); }

zeb_status_t jnl_good_disk(const char *disk) { return knl_jnl_good_disk(disk); }

// ---- extension ----

static uint32_t jnl__file_data_blocks(knl_jnlfil_t *f)
{
    uint32_t blocks = 0;
    zeb_status_t sts = knl_jnl_get_file_blocks(nullptr, f, &blocks, nullptr);
    if (!zeb_sts_ok(sts) || blocks < 1)
        KNL_BUGCHECK("can't get size after extension");
    return blocks - 1u; // less the definition block
}

void jnlint__extend(jnl_hsd_t *hsd, int32_t wanted)
{
    if (hsd->kept_bytes != 0)
        jnlint__drop_kept(hsd);
    jnl_all_disks_description_t fresh;
    memset(&fresh, 0, sizeof fresh);
    if (!zeb_sts_ok(jnlman__read_channel_defn(hsd->is_remote ? &hsd->jnl_node_id : nullptr, &fresh)))
        return;
    if (hsd->write_buffer != 0)
        jnlint__complete_buffer_io(hsd->write_buffer);
    if (hsd->read_buffer != 0)
        jnlint__complete_buffer_io(hsd->read_buffer);
    int32_t maxseg = 0;
    for (uint32_t d = 0; d < fresh.nr_disks && d < JNL_MAX_DISKS; d++)
        maxseg += (int32_t)(fresh.dskdsc[d].dde_maxi_nr_blox / JNL_BLOCKS_PER_SEGMENT);
    hsd->maximum_segments = maxseg;
    uint32_t n = wanted < 2 ? 2u : (uint32_t)wanted;
    for (uint32_t d = 1; d <= hsd->defn.nr_disks && d <= fresh.nr_disks; d++) {
        jnl_one_disk_description_t *cur = &hsd->defn.dskdsc[d - 1];
        const jnl_one_disk_description_t *fr = &fresh.dskdsc[d - 1];
        uint32_t u = cur->dde_usable_nr_blox / JNL_BLOCKS_PER_SEGMENT * JNL_BLOCKS_PER_SEGMENT;
        uint32_t m = fr->dde_maxi_nr_blox / JNL_BLOCKS_PER_SEGMENT * JNL_BLOCKS_PER_SEGMENT;
        uint32_t ext = n * JNL_BLOCKS_PER_SEGMENT;
        if ((uint64_t)u + ext > m || u / JNL_BLOCKS_PER_SEGMENT + n > JNL_MAX_SEGMENTS_PER_DISK)
            continue;
        uint32_t old = cur->dde_usable_nr_blox;
        uint32_t result = old;
        // A full disk leaves the file as it was (the kernel allocates the
        // whole range first, so no holes are left behind).
        (void)knl_jnl_change_alq(&hsd->jnlfil[d - 1], old, old + ext, &result);
        if (result == old)
            continue;
        uint32_t size = jnl__file_data_blocks(&hsd->jnlfil[d - 1]);
        if (size < old || size - old < JNL_BLOCKS_PER_SEGMENT)
            continue;
        uint32_t newu = size / JNL_BLOCKS_PER_SEGMENT * JNL_BLOCKS_PER_SEGMENT;
        jnlbkt_rt_format_segments(&hsd->jnlfil[d - 1], u + 1, newu);
        jnlint__enlarge_segarr(hsd, d, u, newu);
        hsd->nr_segments[d - 1] = newu / JNL_BLOCKS_PER_SEGMENT;
        hsd->segments_in_files += (int32_t)((newu - u) / JNL_BLOCKS_PER_SEGMENT);
        JNL_CTR(hsd, extends)++;
        JNL_CTR(hsd, extend_blocks) += size - old;
        *cur = *fr;
        cur->dde_usable_nr_blox = newu;
        cur->dde_alq_nr_blox = jnl__file_data_blocks(&hsd->jnlfil[d - 1]);
    }
}

void jnlbkt_refresh_open_journals(void)
{
    for (jnl_hsd_t *h = jnl_g_open_list; h != nullptr; h = h->open_next)
        if (!h->is_remote)
            jnlint__extend(h, 2);
}

// ---- start-up ----

void jnl_startup(void)
{
    evt_listen_ex(env_sbs_jnl, JNL_EVT_FLUSH_REQD, jnlint_flush_reqd_callback, "env_sbs_jnl JNL_EVT_FLUSH_REQD");
    jnlint__poscache_clear(0);
    for (auto &b : jnl_g_iobufs)
        b = nullptr;
    for (auto &c : jnl_g_channels)
        c = nullptr;
    jnl_g_open_list = nullptr;
    jnl_g_iobuf_age = 1;
    jnl_g_open_local = jnl_g_open_remote = 0;
    knl_net_get_my_full_id(&jnl_g_my_node_id);
}

void jnl_first_call(void)
{
    static const char *const loc_d[] = {"%ULrecord_location", ""};
    static const char *const jeid_d[] = {"%ULentry_nr", "%ULrecord_1_location", ""};
    static const char *const flush_d[] = {"%UB*channel", "%SLticket_nr", ""};
    static const char *const one_d[] = {"%ULdde_alq_nr_blox", "%ULdde_desi_nr_blox", "%ULdde_maxi_nr_blox",
                                        "%ULdde_usable_nr_blox", "%ULdde_disk_name_length", "%60Cdde_disk_name",
                                        "%ULdde_file_name_length", "%100Cdde_file_name", ""};
    static const char *const all_d[] = {"%ULnr_disks", "%64Cservice", "%16O(jnl_one_disk_description_t)dskdsc", ""};
    static const char *const wsd_d[] = {"%ULiobuf_idx", "%SLflush_ast_ticket_nr", "%UB*p_iosb", "%UB*sd_hsdptr", ""};
    static const char *const fbd_d[] = {"%UWsaved_write_buf_nr", "%UWsaved_write_blk_nr", "%ULdisk_nr",
                                        "%ULsegment_nr", "%ULincarnation", ""};
    static const char *const fbh_d[] = {"%ULnr_formats", ""};
    static const char *const sort_d[] = {"%ULsort_kind", ""};
#define JNL__DEFINE(type, dt, d) ddc_define_ds(#type, dt, sizeof(type), alignof(type), 0, nullptr, "", d)
    JNL__DEFINE(jnl_record_location_t, jnl_dt_record_location, loc_d);
    JNL__DEFINE(jnl_je_id_t, jnl_dt_je_id, jeid_d);
    JNL__DEFINE(jnl_flushmsg_t, jnl_dt_flushmsg, flush_d);
    JNL__DEFINE(jnl_one_disk_description_t, jnl_dt_one_disk_description, one_d);
    JNL__DEFINE(jnl_all_disks_description_t, jnl_dt_all_disks_description, all_d);
    JNL__DEFINE(jnl_write_sync_data_t, jnl_dt_write_sync_data, wsd_d);
    JNL__DEFINE(jnl_format_block_data_t, jnl_dt_format_block_data, fbd_d);
    JNL__DEFINE(jnl_format_block_hdr_t, jnl_dt_format_block_hdr, fbh_d);
    JNL__DEFINE(jnl_list_sort_type, jnl_dt_list_sort_type, sort_d);
#undef JNL__DEFINE
    if (err_registered_messages(env_sbs_jnl).items == nullptr)
        (void)err_register_builtin_messages(env_sbs_jnl);
}
