// The open-time scan: rebuilds in memory what an open journal works with
// (segment order, free segments, every live entry and record, the next
// entry number, the next segment id and, in the ACP, the zombies) from the
// journal's files.
//
// Nothing a file holds is trusted: ids, positions, lengths and locations
// are checked before they are used, every read goes through the segment
// buffers of segments that exist in the files, and whatever does not fit
// is skipped with a trace.  Only our own invariants are asserted.
#include "jnl/jnl.h"
#include "jnl/jnl_int.h"

#include "knl/knl.h"
#include "knl/knl_jnl.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// What block 1 of a segment said, in the order the segments were read.
struct jnlscan__seg_info_t {
    jnl_segref_t ref;
    uint32_t segment_id;     // JNL_SEGID_NONE for a formatted or empty segment
    uint32_t earliest_id;
    uint32_t next_location;
};

struct jnlscan__ctx_t {
    jnl_hsd_t *hsd;
    int acp;
    // The maxima of block 1's ids over the segments with data.
    int have_ids;
    uint32_t max_earliest_id;
    uint32_t max_segment_id;
    int32_t nr_valid_segments;
    std::vector<std::vector<uint8_t>> dropped; // ACP: per disk, per segment

    // The reader.
    jnl_segref_t next_ref;  // next segment of the used list to read; 0 at the end
    jnl_segref_t cur_ref;
    uint32_t expected_id;
    uint32_t blocks_read;   // of cur_ref, 0..32
    const uint8_t *block;   // the current block (512 bytes), or NULL
    uint32_t block_nr;      // its number 1..32
    uint32_t pos;           // 1..499
    int end;
    int resync;
    uint32_t rec_start;     // location of the record being read
    uint8_t hdr[JNL_REC_HDR_SIZE];

    // The reader's window: a run of segments of one disk read at once (the
    // used list follows the files' order but for the wrap).  Nothing writes
    // to the files while the records are read.
    uint8_t *win;
    uint32_t win_disk, win_first, win_count;
    int win_off; // a run could not be read whole: one segment at a time from here
};

constexpr uint32_t jnlscan__win_segments = 16;
constexpr size_t jnlscan__win_bytes = (size_t)jnlscan__win_segments * JNL_SEGMENT_SIZE;

// The window's memory, made at the first scan and kept for the process (the
// journal's calls all run in the opener's event loop): memory given back
// to the system is faulted in again page by page at the next open, and
// clearing it is work the reads redo.  Before the records are read, it
// takes the batches of block 1.
uint8_t *jnlscan__win_mem;

uint8_t *jnlscan__window()
{
    if (jnlscan__win_mem == nullptr)
        jnlscan__win_mem = (uint8_t *)RDM_MALLOC(env_sbs_jnl, jnlscan__win_bytes);
    return jnlscan__win_mem;
}

const jnl_block_hdr_t *jnlscan__bh(const uint8_t *block)
{
    return (const jnl_block_hdr_t *)block;
}

jnl_segment_t *jnlscan__elem(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    return jnlint__seg_of_ref(hsd, ref);
}

bool jnlscan__usable(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment)
{
    return disk >= 1 && disk <= hsd->defn.nr_disks && segment >= 1 && segment <= hsd->nr_segments[disk - 1];
}

void jnlscan__set_dropped(jnlscan__ctx_t *c, jnl_segref_t ref)
{
    if (c->acp)
        c->dropped[jnl_segref_disk(ref) - 1][jnl_segref_segment(ref) - 1] = 1;
}

bool jnlscan__is_dropped(jnlscan__ctx_t *c, jnl_segref_t ref)
{
    return c->dropped[jnl_segref_disk(ref) - 1][jnl_segref_segment(ref) - 1] != 0;
}

/* ---- start-up --------------------------------------------------------- */

void jnlscan__settings(jnl_hsd_t *hsd, int acp)
{
    env_node_counters_t *ctr = env_get_node_counters();
    hsd->reformat = acp && env_getenv_exists("JNL_FMT");
    ZEB_TRACE(env_sbs_jnl, "reformatting_segments? %s", hsd->reformat ? "Y" : "N");
    if (hsd->reformat) {
        hsd->max_delwri = env_atoi_getenv("JNL_MAX_DELWRI", 50, 10, 200);
        ZEB_TRACE(env_sbs_jnl, "reformatting is on - max dels to rewrite = %d", (int)hsd->max_delwri);
    } else {
        hsd->max_delwri = 50;
    }
    if (ctr != nullptr) {
        ctr->jnl_lcl_seg_fmt_state = (uint32_t)hsd->reformat;
        ctr->jnl_lcl_max_delwrites = (uint32_t)hsd->max_delwri;
    }
}

void jnlscan__close_files(jnl_hsd_t *hsd, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (hsd->jnlfil[i].fd >= 0) {
            zeb_status_t s = knl_jnl_runtime_close(&hsd->jnlfil[i]);
            if (!zeb_sts_ok(s))
                KNL_DIED_DOING("knl_jnl_file_close( al->hsdptr->jnlfil[tididx -1] )", s);
        }
        knl_jnl_release_file(&hsd->jnlfil[i]);
    }
}

zeb_status_t jnlscan__open_files(jnl_hsd_t *hsd)
{
    hsd->segments_in_files = 0;
    hsd->maximum_segments = 0;
    for (uint32_t i = 0; i < hsd->defn.nr_disks; i++) {
        jnl_one_disk_description_t *dd = &hsd->defn.dskdsc[i];
        char path[JNL_FILE_NAME_SIZE];
        uint32_t len = dd->dde_file_name_length < sizeof path ? dd->dde_file_name_length : sizeof path - 1;
        std::memcpy(path, dd->dde_file_name, len);
        path[len] = '\0';
        // A segment number has 14 bits: segments beyond cannot be named.
        uint32_t segs = dd->dde_usable_nr_blox / JNL_BLOCKS_PER_SEGMENT;
        uint32_t maxs = dd->dde_maxi_nr_blox / JNL_BLOCKS_PER_SEGMENT;
        if (segs > JNL_MAX_SEGMENTS_PER_DISK)
            segs = JNL_MAX_SEGMENTS_PER_DISK;
        if (maxs > JNL_MAX_SEGMENTS_PER_DISK)
            maxs = JNL_MAX_SEGMENTS_PER_DISK;
        hsd->nr_segments[i] = segs;
        hsd->segments_in_files += (int32_t)segs;
        hsd->maximum_segments += (int32_t)maxs;
        hsd->jnlfil[i] = knl_jnlfil_t{-1, 0, nullptr};
        zeb_status_t s = knl_jnl_runtime_open(&hsd->jnlfil[i], path);
        if (!zeb_sts_ok(s)) {
            ZEB_TRACE(env_sbs_jnl, "JNL file open failed, sts=%d, file: %s", (int)s, path);
            jnlscan__close_files(hsd, i + 1);
            return s;
        }
    }
    return ZEB_STS_OK;
}

/* ---- finding the used segments ---------------------------------------- */

// Every usable segment on the used list: segment 1 of each disk, then
// segment 2 of each disk that has one, and so on.
void jnlscan__build_lists(jnlscan__ctx_t *c, std::vector<jnlscan__seg_info_t> *order)
{
    jnl_hsd_t *hsd = c->hsd;
    uint32_t most = 0;
    c->dropped.assign(hsd->defn.nr_disks, {});
    for (uint32_t d = 0; d < hsd->defn.nr_disks; d++) {
        uint32_t n = hsd->nr_segments[d];
        most = std::max(most, n);
        hsd->segarr[d] = n != 0 ? (jnl_segment_t *)RDM_CALLOC(env_sbs_jnl, n * sizeof(jnl_segment_t)) : nullptr;
        for (uint32_t s = 0; s < n; s++) {
            jnl_segment_t *e = &hsd->segarr[d][s];
            jnlq_init(&e->entries_created_here, offsetof(jnl_entry_t, seg_link));
            jnlq_init(&e->zombies_created_here, offsetof(jnl_zombie_t, created_link));
            jnlq_init(&e->zombies_deleted_here, offsetof(jnl_zombie_t, deleted_link));
            e->segment_id = JNL_SEGID_NONE;
        }
        c->dropped[d].assign(n, 0);
    }
    hsd->used_head = hsd->used_tail = 0;
    hsd->free_head = hsd->free_tail = 0;
    hsd->free_segments = 0;
    for (uint32_t s = 1; s <= most; s++)
        for (uint32_t d = 1; d <= hsd->defn.nr_disks; d++)
            if (s <= hsd->nr_segments[d - 1]) {
                jnl_segref_t ref = jnl_segref_make(d, s);
                jnlint__used_append(hsd, ref);
                order->push_back({ref, JNL_SEGID_NONE, 0, 0});
                c->nr_valid_segments++;
            }
}

// Copies n data bytes of the journal starting at offset off of segment
// refs[0], going on into refs[1], ...; false when they run out.
bool jnlscan__data_bytes(jnl_hsd_t *hsd, const jnl_segref_t *refs, uint32_t nrefs, uint32_t off, uint8_t *out,
                         uint32_t n)
{
    uint32_t i = 0;
    uint32_t block = jnl_off_block(off), pos = (off & 0x1FFu) >= 14u ? jnl_off_pos(off) : 1u;
    while (n > 0) {
        if (pos > JNL_BLOCK_DATA) {
            pos = 1;
            if (++block > JNL_BLOCKS_PER_SEGMENT) {
                block = 1;
                if (++i >= nrefs)
                    return false;
            }
        }
        if (block > JNL_BLOCKS_PER_SEGMENT)
            return false;
        const uint8_t *b = jnlint__get_block(hsd, jnl_segref_disk(refs[i]), jnl_segref_segment(refs[i]), block);
        uint32_t k = std::min(n, JNL_BLOCK_DATA + 1 - pos);
        std::memcpy(out, b + JNL_BLOCK_HDR_SIZE + pos - 1, k);
        out += k;
        n -= k;
        pos += k;
    }
    return true;
}

// Does the record stream of candidate cand (an incarnation of id) run on
// into succ?  Its last block of that id names where its last completed
// record ended; the record that starts there crosses into succ and must
// end exactly where succ's block 1 has its first record header.
bool jnlscan__continues_into(jnl_hsd_t *hsd, jnl_segref_t cand, uint32_t id, jnl_segref_t succ)
{
    uint32_t d = jnl_segref_disk(cand), s = jnl_segref_segment(cand);
    uint32_t last = 0;
    uint32_t end_loc = 0;
    for (uint32_t b = 1; b <= JNL_BLOCKS_PER_SEGMENT; b++) {
        const jnl_block_hdr_t *bh = jnlscan__bh(jnlint__get_block(hsd, d, s, b));
        if (bh->segment_id != id)
            break;
        last = b;
        end_loc = bh->next_location;
    }
    // The writer leaves a segment only after its block 32.
    if (last != JNL_BLOCKS_PER_SEGMENT)
        return false;
    const jnl_block_hdr_t *sh =
        jnlscan__bh(jnlint__get_block(hsd, jnl_segref_disk(succ), jnl_segref_segment(succ), 1));
    uint32_t frp = sh->first_record_pos;
    if (jnl_segref_of_loc(end_loc) != cand) {
        // The last record ended exactly at the segment's end: the location
        // was set in the successor's block 1, and its first header is at 1.
        return jnl_segref_of_loc(end_loc) == succ && jnl_loc_offset(end_loc) == JNL_FIRST_OFFSET && frp == 1;
    }
    uint32_t off = jnl_loc_offset(end_loc);
    if (off < JNL_FIRST_OFFSET || jnl_off_block(off) > JNL_BLOCKS_PER_SEGMENT)
        return false;
    uint32_t p = jnl_off_pos(off);
    if (p < 1 || p > JNL_BLOCK_DATA + 1)
        return false;
    // Data bytes left in cand from the record's start.
    uint32_t avail = (JNL_BLOCKS_PER_SEGMENT - jnl_off_block(off)) * JNL_BLOCK_DATA + (JNL_BLOCK_DATA + 1 - p);
    jnl_segref_t refs[2] = {cand, succ};
    jnl_record_hdr_t h;
    if (!jnlscan__data_bytes(hsd, refs, 2, off, (uint8_t *)&h, sizeof h))
        return false;
    uint32_t total = ((h.record_class & JNL_CLASS_NEW_HDR) ? JNL_REC_HDR_SIZE : JNL_OLD_REC_HDR_SIZE) +
                     (uint32_t)h.record_length;
    if (total <= avail)
        return false;
    uint32_t r = total - avail; // data bytes of the record in succ
    // Blocks of succ wholly inside the record start no header; the next
    // header follows right after the record.
    uint32_t full = r / JNL_BLOCK_DATA, rem = r % JNL_BLOCK_DATA;
    if (full >= JNL_BLOCKS_PER_SEGMENT)
        return false;
    uint32_t succ_id = jnlscan__elem(hsd, succ)->segment_id;
    for (uint32_t b = 1; b <= full + 1; b++) {
        const jnl_block_hdr_t *h2 =
            jnlscan__bh(jnlint__get_block(hsd, jnl_segref_disk(succ), jnl_segref_segment(succ), b));
        if (h2->segment_id != succ_id)
            return false;
        if (h2->first_record_pos != (b <= full ? 0u : rem + 1))
            return false;
    }
    return true;
}

void jnlscan__drop_shared(jnlscan__ctx_t *c, jnl_segref_t ref, uint32_t id, jnl_segref_t kept)
{
    jnl_hsd_t *hsd = c->hsd;
    char text[200];
    if (kept != 0) {
        std::snprintf(text, sizeof text,
                      "Journal segment [%u,%u] holds a stale copy of segment id %u (kept [%u,%u]): its records are dropped",
                      jnl_segref_disk(ref), jnl_segref_segment(ref), id, jnl_segref_disk(kept),
                      jnl_segref_segment(kept));
        ERR_LOG(KNL_STS_SYSTEM, text);
        jnlint__vacate_segment(hsd, jnl_segref_disk(ref), jnl_segref_segment(ref), 1);
    } else {
        std::snprintf(text, sizeof text,
                      "Journal segment [%u,%u] shares segment id %u with other segments and cannot be placed: "
                      "left out of the journal with its records until it is opened again",
                      jnl_segref_disk(ref), jnl_segref_segment(ref), id);
        ERR_LOG(KNL_STS_SYSTEM, text);
        jnlint__used_unlink(hsd, ref);
    }
    jnlscan__set_dropped(c, ref);
    c->nr_valid_segments--;
}

// Segments that carry the id of the first: only one incarnation of an id
// can be the journal's, and it is the one whose records run on into the
// segment of the next id.  That one is kept, the stale ones are freed;
// when none can be told apart, all are left out (and named in the log).
void jnlscan__resolve_shared_first_id(jnlscan__ctx_t *c)
{
    jnl_hsd_t *hsd = c->hsd;
    if (jnl_segref_segment(hsd->used_head) == 0)
        return;
    uint32_t id = jnlscan__elem(hsd, hsd->used_head)->segment_id;
    std::vector<jnl_segref_t> group;
    jnl_segref_t r = hsd->used_head;
    for (; jnl_segref_segment(r) != 0 && jnlscan__elem(hsd, r)->segment_id == id; r = jnlscan__elem(hsd, r)->next)
        group.push_back(r);
    if (group.size() < 2)
        return;
    jnl_segref_t succ = 0;
    if (jnl_segref_segment(r) != 0 && jnlscan__elem(hsd, r)->segment_id == jnlint_next_segment_id(id))
        succ = r;
    jnl_segref_t kept = 0;
    uint32_t matches = 0;
    if (succ != 0)
        for (jnl_segref_t g : group)
            if (jnlscan__continues_into(hsd, g, id, succ)) {
                kept = g;
                matches++;
            }
    if (matches != 1)
        kept = 0;
    ZEB_TRACE(env_sbs_jnl, "%u segments share id %u; kept [%u,%u]", (unsigned)group.size(), id,
              jnl_segref_disk(kept), jnl_segref_segment(kept));
    for (jnl_segref_t g : group)
        if (g != kept)
            jnlscan__drop_shared(c, g, id, kept);
}

// Block 1 of a segment, read on its own: ordering the segments needs no
// more, and reading whole segments here would read the journal twice (the
// rescue reads it again, segments at a time).  A block that does not come
// whole reads as zeros, as in the segment buffers: no id matches it.
void jnlscan__read_block1(jnl_hsd_t *hsd, jnl_segref_t ref, uint8_t *out)
{
    knl_jnlfil_t *f = &hsd->jnlfil[jnl_segref_disk(ref) - 1];
    knl_jnl_iosb_t iosb;
    knl_jnl_init_iosb(&iosb);
    uint32_t first = (jnl_segref_segment(ref) - 1u) * JNL_BLOCKS_PER_SEGMENT + 1u;
    if (!zeb_sts_ok(knl_jnl_runtime_read(f, first, out, JNL_BLOCK_SIZE, &iosb)))
        std::memset(out, 0, JNL_BLOCK_SIZE);
    knl_jnl_init_iosb(&iosb);
}

void jnlscan__find_the_used_segments(jnlscan__ctx_t *c)
{
    jnl_hsd_t *hsd = c->hsd;
    std::vector<jnlscan__seg_info_t> order;
    jnlscan__build_lists(c, &order);

    bool have_earliest = false;
    alignas(8) uint8_t block1[JNL_BLOCK_SIZE];
    // Block 1 of every segment, a batch of them at a time: hundreds of
    // small reads in a few system calls (the window is free until the
    // records are read).  A block the batch did not bring whole is read
    // again alone, which makes it zeros when it cannot be had.
    uint8_t *batch = jnlscan__window();
    constexpr uint32_t per_batch = 256;
    static_assert(per_batch * JNL_BLOCK_SIZE <= jnlscan__win_bytes);
    uint32_t blocks[per_batch];
    uint8_t whole[per_batch];
    uint32_t slot_of[per_batch]; // where in the batch the i-th segment's block lies
    for (size_t i = 0; i < order.size(); i++) {
        jnlscan__seg_info_t &si = order[i];
        uint32_t k = (uint32_t)(i % per_batch);
        if (k == 0) {
            // One call per disk, the blocks of a disk together.
            size_t end = std::min(order.size(), i + per_batch);
            uint32_t at = 0;
            for (uint32_t d = 1; d <= hsd->defn.nr_disks; d++) {
                uint32_t from = at;
                for (size_t j = i; j < end; j++) {
                    if (jnl_segref_disk(order[j].ref) != d)
                        continue;
                    blocks[at] = (jnl_segref_segment(order[j].ref) - 1u) * JNL_BLOCKS_PER_SEGMENT + 1u;
                    slot_of[j - i] = at++;
                }
                if (at > from)
                    knl_jnl_read_blocks(&hsd->jnlfil[d - 1], blocks + from, at - from,
                                        batch + (size_t)from * JNL_BLOCK_SIZE, whole + from);
            }
        }
        jnl_segment_t *e = jnlscan__elem(hsd, si.ref);
        const uint8_t *b1 = batch + (size_t)slot_of[k] * JNL_BLOCK_SIZE;
        if (!whole[slot_of[k]]) {
            jnlscan__read_block1(hsd, si.ref, block1);
            b1 = block1;
        }
        const jnl_block_hdr_t *bh = jnlscan__bh(b1);
        if (bh->first_record_pos == JNL_FMT_FIRST_POS || bh->segment_id == JNL_SEGID_NONE) {
            e->segment_id = JNL_SEGID_NONE;
            e->header_formatted = bh->first_record_pos == JNL_FMT_FIRST_POS ? 1u : 0u;
            continue;
        }
        si.segment_id = bh->segment_id;
        si.earliest_id = bh->earliest_segment_id;
        si.next_location = bh->next_location;
        e->segment_id = bh->segment_id;
        e->header_formatted = 0;
        if (!c->have_ids || jnlint_segid_earlier(c->max_segment_id, si.segment_id))
            c->max_segment_id = si.segment_id;
        c->have_ids = 1;
        // A segment cannot have been started while a segment younger than
        // itself was the oldest in use: such a value is damage, and taking
        // it would throw away everything before it.
        if (jnlint_segid_earlier(si.segment_id, si.earliest_id)) {
            ZEB_TRACE(env_sbs_jnl, "Seg %u claims earliest Seg %u: ignored", si.segment_id, si.earliest_id);
            continue;
        }
        ZEB_TRACE(env_sbs_jnl, "Earliest known by Seg %u is Seg %u", si.segment_id, si.earliest_id);
        if (!have_earliest || jnlint_segid_earlier(c->max_earliest_id, si.earliest_id))
            c->max_earliest_id = si.earliest_id;
        have_earliest = true;
    }
    if (c->have_ids && !have_earliest)
        c->max_earliest_id = c->max_segment_id - 0x7FFFFFFFu;

    // Order by id counted from the oldest segment still needed: a total
    // order whatever the ids hold, so damaged ids cannot break the sort;
    // equal ids keep their interleaved order.
    uint32_t base = c->max_earliest_id;
    std::stable_sort(order.begin(), order.end(), [base](const jnlscan__seg_info_t &a, const jnlscan__seg_info_t &b) {
        return (uint32_t)(a.segment_id - base) < (uint32_t)(b.segment_id - base);
    });
    for (const jnlscan__seg_info_t &si : order)
        jnlint__used_unlink(hsd, si.ref);
    for (const jnlscan__seg_info_t &si : order)
        jnlint__used_append(hsd, si.ref);

    // The prehistory: segments older than the oldest that any block 1
    // still needed, and segments without data.
    for (const jnlscan__seg_info_t &si : order) {
        if (c->have_ids && si.segment_id != JNL_SEGID_NONE && !jnlint_segid_earlier(si.segment_id, base))
            continue;
        jnlint__vacate_segment(hsd, jnl_segref_disk(si.ref), jnl_segref_segment(si.ref), 1);
        jnlscan__set_dropped(c, si.ref);
        c->nr_valid_segments--;
    }

    // Sorted by construction; counted to catch a list primitive gone wrong.
    int32_t n = 0;
    const jnl_segment_t *prev = nullptr;
    for (jnl_segref_t r = hsd->used_head; jnl_segref_segment(r) != 0;) {
        const jnl_segment_t *e = jnlscan__elem(hsd, r);
        if (prev != nullptr)
            KNL_ASSERT(!jnlint_segid_earlier(e->segment_id, prev->segment_id));
        prev = e;
        n++;
        r = e->next;
    }
    KNL_ASSERT(c->nr_valid_segments == n);
}

/* ---- the reader --------------------------------------------------------- */

// Block b of segment ref for the reader: from the window, which reads the
// segment and the ones after it on its disk when it does not hold it.  A
// run the file cannot give whole goes through the segment buffers instead,
// which take what there is block by block.
const uint8_t *jnlscan__block(jnlscan__ctx_t *c, jnl_segref_t ref, uint32_t b)
{
    uint32_t d = jnl_segref_disk(ref), s = jnl_segref_segment(ref);
    if (d == c->win_disk && s >= c->win_first && s - c->win_first < c->win_count)
        return c->win + ((size_t)(s - c->win_first) * JNL_BLOCKS_PER_SEGMENT + b - 1u) * JNL_BLOCK_SIZE;
    c->win_count = 0;
    if (!c->win_off) {
        uint32_t n = std::min(jnlscan__win_segments, c->hsd->nr_segments[d - 1] - s + 1u);
        c->win = jnlscan__window();
        knl_jnl_iosb_t iosb;
        knl_jnl_init_iosb(&iosb);
        if (zeb_sts_ok(knl_jnl_runtime_read(&c->hsd->jnlfil[d - 1], (s - 1u) * JNL_BLOCKS_PER_SEGMENT + 1u,
                                            c->win, n * JNL_SEGMENT_SIZE, &iosb))) {
            c->win_disk = d;
            c->win_first = s;
            c->win_count = n;
            return c->win + (size_t)(b - 1u) * JNL_BLOCK_SIZE;
        }
        knl_jnl_init_iosb(&iosb);
        c->win_off = 1;
    }
    return jnlint__get_block(c->hsd, d, s, b);
}


void jnlscan__next_segment(jnlscan__ctx_t *c)
{
    jnl_hsd_t *hsd = c->hsd;
    if (jnl_segref_segment(c->next_ref) == 0) {
        ZEB_TRACE(env_sbs_jnl, "No more segments in journal");
        c->end = 1;
        c->resync = 1;
        c->block = nullptr;
        return;
    }
    jnl_segment_t *e = jnlscan__elem(hsd, c->next_ref);
    if (e->segment_id != c->expected_id + 1u && e->segment_id != jnlint_next_segment_id(c->expected_id)) {
        ZEB_TRACE(env_sbs_jnl, "Expected segment_id %u, encountered %u", c->expected_id + 1u, e->segment_id);
        c->resync = 1;
    }
    c->cur_ref = c->next_ref;
    c->next_ref = e->next;
    c->expected_id = e->segment_id;
    c->blocks_read = 0;
}

// Moves to the next block of the write sequence that belongs to the
// current incarnation of its segment; sets end when there is none.
void jnlscan__next_block(jnlscan__ctx_t *c)
{
    for (;;) {
        if (c->end)
            return;
        if (c->blocks_read >= JNL_BLOCKS_PER_SEGMENT) {
            jnlscan__next_segment(c);
            if (c->end)
                return;
        }
        c->blocks_read++;
        c->block_nr = c->blocks_read;
        c->block = jnlscan__block(c, c->cur_ref, c->block_nr);
        uint32_t id = jnlscan__bh(c->block)->segment_id;
        if (id != c->expected_id) {
            ZEB_TRACE(env_sbs_jnl, "Expected segment_id %u, encountered %u", c->expected_id, id);
            c->resync = 1;
            c->blocks_read = JNL_BLOCKS_PER_SEGMENT;
            continue;
        }
        c->pos = 1;
        return;
    }
}

uint32_t jnlscan__here(const jnlscan__ctx_t *c)
{
    return jnl_loc_make(jnl_segref_disk(c->cur_ref), jnl_segref_segment(c->cur_ref),
                        jnl_block_pos_off(c->block_nr, c->pos));
}

// Reads n bytes of the record stream; false when the end was reached or
// the stream broke on the way (resync).
bool jnlscan__read(jnlscan__ctx_t *c, uint8_t *out, uint32_t n)
{
    while (n > 0) {
        if (c->pos > JNL_BLOCK_DATA) {
            jnlscan__next_block(c);
            if (c->end || c->resync)
                return false;
        }
        uint32_t k = std::min(n, JNL_BLOCK_DATA + 1 - c->pos);
        if (out != nullptr) {
            std::memcpy(out, c->block + JNL_BLOCK_HDR_SIZE + c->pos - 1, k);
            out += k;
        }
        n -= k;
        c->pos += k;
    }
    return true;
}

enum jnlscan__got_t { jnlscan_end = 0, jnlscan_valid = 1, jnlscan_headless = 2 };

// The next record whose bytes were completed on disk (valid), or one whose
// header is whole but whose data runs into a break of the write sequence
// before the end of the journal (headless: skipped; a later record of its
// entry files the entry itself, see jnlint__insert_record); end at the end.
jnlscan__got_t jnlscan__next_record(jnlscan__ctx_t *c, jnl_record_hdr_t *hdr, uint32_t *start)
{
    jnl_hsd_t *hsd = c->hsd;
    for (;;) {
        if (c->end)
            return jnlscan_end;
        // 1. a record start
        if (c->block == nullptr) {
            jnlscan__next_block(c);
            continue;
        }
        uint32_t frp = jnlscan__bh(c->block)->first_record_pos;
        if (!c->resync && frp == 0)
            c->resync = 1;
        if (c->resync) {
            // Never go back in a block: a damaged first_record_pos could
            // otherwise send the reader round in circles.
            if (frp == 0 || frp > JNL_BLOCK_DATA || frp < c->pos) {
                jnlscan__next_block(c);
                continue;
            }
            c->pos = frp;
            c->resync = 0;
        }
        if (c->pos > JNL_BLOCK_DATA) {
            jnlscan__next_block(c);
            continue;
        }
        *start = jnlscan__here(c);

        // 2. the header: 16 bytes, 4 more in the current layout
        std::memset(hdr, 0, sizeof *hdr);
        if (!jnlscan__read(c, (uint8_t *)hdr, JNL_OLD_REC_HDR_SIZE))
            continue;
        if (hdr->record_class & JNL_CLASS_NEW_HDR) {
            if (!jnlscan__read(c, (uint8_t *)&hdr->record_version, 4))
                continue;
        } else {
            hdr->record_version = JNL_OLD_RECORD_VERSION;
        }

        // 3. the next entry number counts every entry seen, rescued or not
        if (hdr->record_nr != JNL_RECNR_DELETE || hdr->entry_nr != 0) {
            uint32_t next = (uint32_t)hsd->next_entry_nr;
            if (next == 0 || !jnlint_segid_earlier(hdr->entry_nr, next))
                hsd->next_entry_nr = (int32_t)(hdr->entry_nr + 1u);
        }

        // 4. the data
        bool broke = !jnlscan__read(c, nullptr, hdr->record_length);
        if (c->end)
            return jnlscan_end;
        if (broke)
            return jnlscan_headless;

        // 5. confirm: the block where the record ended must have seen it
        // completed
        if (c->pos > JNL_BLOCK_DATA) {
            // The record's last byte closed its block, and a block reaches
            // the disk only once it is full: the record was complete.  The
            // next block, where the writer noted its end, need not exist
            // (the segment's last block written before a crash, the next
            // segment never flushed); without it the record still counts.
            uint32_t closed = c->block_nr;
            jnl_segref_t in = c->cur_ref;
            jnlscan__next_block(c);
            if (c->end || c->resync) {
                if (closed < JNL_BLOCKS_PER_SEGMENT)
                    hsd->last_record_end.record_location =
                        jnl_loc_make(jnl_segref_disk(in), jnl_segref_segment(in), closed * JNL_BLOCK_SIZE);
                return jnlscan_valid;
            }
        }
        const jnl_block_hdr_t *bh = jnlscan__bh(c->block);
        if (bh->next_location == *start) {
            ZEB_TRACE(env_sbs_jnl, "record at [%u,%u,%u] never completed", jnl_loc_disk(*start),
                      jnl_loc_segment(*start), jnl_loc_offset(*start));
            c->resync = 1;
            jnlscan__next_block(c);
            continue;
        }
        hsd->last_record_end.record_location = bh->next_location;
        return jnlscan_valid;
    }
}

/* ---- rescuing the records ----------------------------------------------- */

bool jnlscan__loc_usable(jnl_hsd_t *hsd, uint32_t loc)
{
    bool ok = jnlscan__usable(hsd, jnl_loc_disk(loc), jnl_loc_segment(loc));
    if (!ok)
        ZEB_TRACE(env_sbs_jnl, "Rejected segment [%u,%u]", jnl_loc_disk(loc), jnl_loc_segment(loc));
    return ok;
}

void jnlscan__mark_in_use(jnl_hsd_t *hsd, const jnl_record_hdr_t *hdr, uint32_t loc)
{
    uint32_t n = jnlint__nr_segments_used(hdr->record_length, jnl_loc_offset(loc));
    jnl_segref_t r = jnl_segref_of_loc(loc);
    for (uint32_t i = 0; i < n && jnl_segref_segment(r) != 0; i++) {
        jnl_segment_t *e = jnlscan__elem(hsd, r);
        e->in_use = 1;
        r = e->next;
    }
}

uint32_t jnlscan__rescue_records(jnlscan__ctx_t *c)
{
    jnl_hsd_t *hsd = c->hsd;
    jnlq_init(&hsd->record_queue, offsetof(jnl_record_t, jnl_link));
    jnlq_init(&hsd->zombies_to_kill, offsetof(jnl_zombie_t, deleted_link));
    if (hsd->format_queue == nullptr)
        hsd->format_queue = (jnl_format_block_hdr_t *)RDM_CREATE(env_sbs_jnl, nullptr, jnl_dt_format_block_hdr);

    c->next_ref = hsd->used_head;
    c->cur_ref = 0;
    c->expected_id = 0xFFFFFFFFu;
    c->blocks_read = JNL_BLOCKS_PER_SEGMENT;
    c->block = nullptr;
    c->resync = 1;
    c->end = 0;

    uint32_t zombies = 0;
    char loc_text[40];
    jnl_record_hdr_t hdr;
    uint32_t start = 0;
    for (jnlscan__got_t got; (got = jnlscan__next_record(c, &hdr, &start)) != jnlscan_end;) {
        if (got != jnlscan_valid)
            continue;
        if (hdr.record_nr == JNL_RECNR_DELETE && hdr.entry_nr == 0 && hdr.record_1_location == 0)
            continue; // a filler
        if (!jnlscan__loc_usable(hsd, start) || !jnlscan__loc_usable(hsd, hdr.record_1_location))
            continue;
        jnl_je_id_t je_id = {hdr.entry_nr, hdr.record_1_location};
        if (hdr.record_nr == JNL_RECNR_DELETE) {
            if (!jnlint__destroy_records(hsd, &je_id, hdr.record_class, 1)) {
                ZEB_TRACE(env_sbs_jnl, "Record ignored: %s at %s", "jnlint__destroy_records failed",
                          jnlint_location_text(start, loc_text, sizeof loc_text));
                continue;
            }
            jnl_segref_t created = jnl_segref_of_loc(hdr.record_1_location);
            jnl_segref_t deleted = jnl_segref_of_loc(start);
            if (c->acp && !jnlscan__is_dropped(c, created) && created != deleted) {
                auto *z = (jnl_zombie_t *)RDM_CALLOC(env_sbs_jnl, sizeof(jnl_zombie_t));
                z->entry_nr = hdr.entry_nr;
                z->record_1_location = hdr.record_1_location;
                z->mask = hdr.record_class & ~JNL_CLASS_NEW_HDR;
                z->created_in = created;
                z->deleted_in = deleted;
                z->incarnation = jnlscan__elem(hsd, created)->incarnation;
                jnlq_append(&hsd->zombies_to_kill, &z->deleted_link);
                zombies++;
            }
            continue;
        }
        // Record 1 is written where its entry says it is; a header that
        // claims otherwise is damage and would file the entry where no
        // look-up finds it.
        if (hdr.record_nr == 1 && hdr.record_1_location != start) {
            ZEB_TRACE(env_sbs_jnl, "Record ignored: %s at %s", "record 1 not at its entry's location",
                      jnlint_location_text(start, loc_text, sizeof loc_text));
            continue;
        }
        jnl_record_hdr_t ins = hdr;
        ins.record_class &= ~JNL_CLASS_NEW_HDR;
        jnl_record_t *rec = nullptr;
        if (ins.record_nr == 0 || !zeb_sts_ok(jnlint__insert_record(hsd, &ins, start, &rec))) {
            ZEB_TRACE(env_sbs_jnl, "Record ignored: %s at %s", "jnlint__insert_record failed",
                      jnlint_location_text(start, loc_text, sizeof loc_text));
            continue;
        }
        jnlscan__mark_in_use(hsd, &hdr, start);
    }
    if (hsd->next_entry_nr == 0)
        hsd->next_entry_nr = 1;
    ZEB_TRACE(env_sbs_jnl, "zombies added: %u", zombies);
    return zombies;
}

void jnlscan__vacate_idle(jnlscan__ctx_t *c)
{
    jnl_hsd_t *hsd = c->hsd;
    for (jnl_segref_t r = hsd->used_head; jnl_segref_segment(r) != 0;) {
        jnl_segref_t next = jnlscan__elem(hsd, r)->next;
        if (!jnlint__segment_busy(hsd, r)) {
            jnlint__vacate_segment(hsd, jnl_segref_disk(r), jnl_segref_segment(r), 1);
            jnlscan__set_dropped(c, r);
        }
        r = next;
    }
}

void jnlscan__prune_zombies(jnlscan__ctx_t *c)
{
    jnl_hsd_t *hsd = c->hsd;
    uint32_t rewritten = 0;
    for (jnl_qlink_t *l = jnlq_first(&hsd->zombies_to_kill); l != nullptr; l = jnlq_first(&hsd->zombies_to_kill)) {
        auto *z = (jnl_zombie_t *)jnlq_member(&hsd->zombies_to_kill, l);
        jnlq_unlink(l);
        jnl_segref_t created = jnl_segref_of_loc(z->record_1_location);
        jnl_segment_t *ce = jnlscan__elem(hsd, created);
        if (jnlscan__is_dropped(c, created)) {
            if (ce->header_formatted) {
                ZEB_TRACE(env_sbs_jnl, "zs dropping zombie: je_id.entry_nr %u, rec_1_loc %u, SL [%u,%u]",
                          z->entry_nr, z->record_1_location, jnl_segref_disk(created),
                          jnl_segref_segment(created));
                RDM_FREE(env_sbs_jnl, z);
                continue;
            }
            // The entry's segment is free but not formatted: its records
            // are still on the disk, and a later scan finds them again as
            // soon as the delete record's segment is reused.  The zombie
            // stays, tracked through its delete record only, until the
            // segment is formatted or written by a later incarnation.
            z->created_in = created;
            ZEB_TRACE(env_sbs_jnl, "zs keeping zombie of a free segment: Entry_Nr: %u, SL [%u,%u]", z->entry_nr,
                      jnl_segref_disk(created), jnl_segref_segment(created));
        } else {
            jnlq_append(&ce->zombies_created_here, &z->created_link);
            ce->nr_zombies_created_here++;
            ZEB_TRACE(env_sbs_jnl, "zs keeping zombie: Entry_Nr: %u, rec_1_loc %u,  SL [%u,%u]", z->entry_nr,
                      z->record_1_location, jnl_segref_disk(created), jnl_segref_segment(created));
        }
        if (jnlscan__is_dropped(c, z->deleted_in)) {
            // Its delete record lies in a segment that may be overwritten:
            // write it again into the write segment before anything else.
            if (hsd->write_buffer == 0)
                jnlint__open_write_segment(hsd);
            jnl_segment_t *we = jnlscan__elem(hsd, hsd->used_tail);
            jnlq_append(&we->zombies_deleted_here, &z->deleted_link);
            we->nr_zombies_deleted_here++;
            ZEB_TRACE(env_sbs_jnl, "zs rewrite and track Entry_Nr: %u: SL: [%u,%u]", z->entry_nr,
                      jnl_segref_disk(hsd->used_tail), jnl_segref_segment(hsd->used_tail));
            jnlint__rewrite_zombie(hsd, z);
            rewritten++;
        } else {
            jnl_segment_t *de = jnlscan__elem(hsd, z->deleted_in);
            jnlq_append(&de->zombies_deleted_here, &z->deleted_link);
            de->nr_zombies_deleted_here++;
            ZEB_TRACE(env_sbs_jnl, "zs tracking Entry_Nr: %u: SL: [%u,%u]", z->entry_nr,
                      jnl_segref_disk(z->deleted_in), jnl_segref_segment(z->deleted_in));
        }
    }
    // The old copies lie in segments that are free now: get the new ones
    // to the disk at the first turn of the loop, not at the next write.
    if (rewritten != 0)
        (void)jnlint__request_flush(hsd);
}

void jnlscan__what_is_in_journal(jnlscan__ctx_t *c)
{
    jnl_hsd_t *hsd = c->hsd;
    hsd->active_records = 0;
    hsd->active_entries = 0;
    jnlscan__find_the_used_segments(c);
    jnlscan__resolve_shared_first_id(c);

    hsd->last_segment_id =
        c->have_ids ? jnlint_next_segment_id(jnlint_next_segment_id(c->max_segment_id)) : 2u;
    ZEB_TRACE(env_sbs_jnl, "before rescue_records: nr_segments = %d", (int)c->nr_valid_segments);
    uint32_t i = 0;
    for (jnl_segref_t r = hsd->used_head; jnl_segref_segment(r) != 0; r = jnlscan__elem(hsd, r)->next)
        ZEB_TRACE(env_sbs_jnl, "%u: id %u [%u,%u]", ++i, jnlscan__elem(hsd, r)->segment_id, jnl_segref_disk(r),
                  jnl_segref_segment(r));

    (void)jnlscan__rescue_records(c);
    jnlscan__vacate_idle(c);
    if (c->acp) {
        jnlscan__prune_zombies(c);
        int32_t used = 0;
        for (jnl_segref_t r = hsd->used_head; jnl_segref_segment(r) != 0; r = jnlscan__elem(hsd, r)->next)
            used++;
        ZEB_TRACE(env_sbs_jnl, "after prune_zombies: used_segments = %d", (int)used);
    }
}

} // namespace

zeb_status_t jnlinit__startup_init(jnl_hsd_t *hsd)
{
    int acp = env_get_process_role() == env_role_acp;
    jnlscan__settings(hsd, acp);

    zeb_status_t s = jnlman__read_channel_defn(&hsd->jnl_node_id, &hsd->defn);
    if (!zeb_sts_ok(s))
        return s;
    ZEB_TRACE(env_sbs_jnl, "Found Nr_Disk_Files: %d", (int)hsd->defn.nr_disks);
    s = jnlscan__open_files(hsd);
    if (!zeb_sts_ok(s))
        return s;

    jnlscan__ctx_t c{};
    c.hsd = hsd;
    c.acp = acp;
    hsd->scanning = 1;
    jnlscan__what_is_in_journal(&c);
    hsd->scanning = 0;
    ZEB_TRACE(env_sbs_jnl, "End. active_entries: %d, active_records: %d", (int)hsd->active_entries,
              (int)hsd->active_records);
    return ZEB_STS_OK;
}
