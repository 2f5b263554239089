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

// Where the reader stands, to come back to after a record that failed its
// check was taken at its word and what followed it did not check either.
struct jnlscan__mark_t {
    jnl_segref_t next_ref, cur_ref;
    uint32_t expected_id, blocks_read, block_nr, pos, last_match;
    int end, resync, block_damaged;
};

// A damaged range of one segment, logged when the next loss lies elsewhere.
struct jnlscan__loss_t {
    jnl_segref_t ref; // 0: none open
    uint32_t first, last;
    uint32_t records, skipped;
    const char *why;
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
    uint32_t last_match;    // last block of cur_ref with the segment's own id
    int block_damaged;      // the current block's header is not believed
    int skipped_damage;     // the last block passed over had a damaged header
    int sealed;             // a sealed record was read: every later one must be
    jnlscan__mark_t *verify; // a record that failed its check was passed as its header says
    jnlscan__mark_t verify_mark;
    jnlscan__loss_t loss;
    uint32_t nr_losses;     // ranges logged
    uint8_t hdr[JNL_REC_HDR_SIZE];
    // The data of the last delete record read that carries its limit (a
    // delete record written again); has_limit 0 for an ordinary one.
    jnl_delete_limit_t limit;
    int has_limit;
    // With a hook: the data of the record read last, for the hook.
    uint8_t *data;

    // The reader's window: a run of segments of one disk read at once (the
    // used list follows the files' order but for the wrap).  Nothing writes
    // to the files while the records are read.
    const uint8_t *win;
    uint32_t win_disk, win_first, win_count;
    int win_off; // a run could not be read whole: one segment at a time from here
};

constexpr uint32_t jnlscan__win_segments = 16;
constexpr size_t jnlscan__win_bytes = (size_t)jnlscan__win_segments * JNL_SEGMENT_SIZE;
static_assert(jnlscan__win_segments == JNL_KEEP_RUN, "a reader's channel keeps the window's runs");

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

// The data of a record for the scan's hook: a record's length has 16 bits,
// so any fits whole.  Made at the first hooked scan and kept for the
// process, as the window is.
uint8_t *jnlscan__hook_mem;

uint8_t *jnlscan__hook_data()
{
    if (jnlscan__hook_mem == nullptr)
        jnlscan__hook_mem = (uint8_t *)RDM_MALLOC(env_sbs_jnl, 0x10000u);
    return jnlscan__hook_mem;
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

// A file cut short.  With no journal block left (cut to its header) there
// is nothing to read and nothing the journal could promise: the open
// fails.  A file that ends inside a segment that holds data (block 1 is not
// the format pattern; a file made with a size that is no multiple of 32
// blocks ends in a never used, formatted piece) was cut there: it gets the
// rest of that segment back, as zeros that no block id matches, so the
// blocks it still holds are read.
zeb_status_t jnlscan__check_length(jnl_hsd_t *hsd, uint32_t i, const char *path)
{
    jnl_one_disk_description_t *dd = &hsd->defn.dskdsc[i];
    uint32_t have = dd->dde_usable_nr_blox;
    char text[JNL_FILE_NAME_SIZE + 200];
    if (have == 0) {
        std::snprintf(text, sizeof text,
                      "Journal file \"%s\" holds no journal block (cut to its header): the journal cannot be opened",
                      path);
        ERR_LOG(KNL_STS_SYSTEM, text);
        return ZEB_STS_FATAL(ZEB_STS_JOUREADINC);
    }
    uint32_t part = have % JNL_BLOCKS_PER_SEGMENT;
    uint32_t seg = have / JNL_BLOCKS_PER_SEGMENT + 1u;
    if (part == 0 || seg > JNL_MAX_SEGMENTS_PER_DISK)
        return ZEB_STS_OK;
    jnl_block_hdr_t b1;
    knl_jnl_iosb_t iosb;
    knl_jnl_init_iosb(&iosb);
    uint8_t block[JNL_BLOCK_SIZE];
    if (!zeb_sts_ok(knl_jnl_runtime_read(&hsd->jnlfil[i], (seg - 1u) * JNL_BLOCKS_PER_SEGMENT + 1u, block,
                                         JNL_BLOCK_SIZE, &iosb)))
        return ZEB_STS_OK;
    std::memcpy(&b1, block, sizeof b1);
    // Formatted, or zeros (the unused piece after an extension): no data.
    if (b1.first_record_pos == JNL_FMT_FIRST_POS || b1.segment_id == JNL_SEGID_NONE ||
        (b1.segment_id == 0 && b1.next_location == 0 && b1.first_record_pos == 0))
        return ZEB_STS_OK;
    uint32_t whole = seg * JNL_BLOCKS_PER_SEGMENT, result = have;
    (void)knl_jnl_change_alq(&hsd->jnlfil[i], have, whole, &result);
    std::snprintf(text, sizeof text,
                  "Journal file \"%s\" ends at block %u of segment %u (cut short): the segment is read as far "
                  "as it goes, what lay beyond is lost%s",
                  path, part, seg, result == whole ? "" : " (the file could not be grown back; segment left out)");
    ERR_LOG(KNL_STS_SYSTEM, text);
    hsd->scan_reports++;
    if (result == whole)
        dd->dde_usable_nr_blox = dd->dde_alq_nr_blox = whole;
    return ZEB_STS_OK;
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
        s = jnlscan__check_length(hsd, i, path);
        if (!zeb_sts_ok(s)) {
            jnlscan__close_files(hsd, i + 1);
            return s;
        }
        uint32_t grown = std::min(dd->dde_usable_nr_blox / JNL_BLOCKS_PER_SEGMENT, JNL_MAX_SEGMENTS_PER_DISK);
        hsd->segments_in_files += (int32_t)(grown - hsd->nr_segments[i]);
        hsd->nr_segments[i] = grown;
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
// into succ (of id succ_id)?  Its last block of that id names where its
// last completed record ended; the record that starts there crosses into
// succ and must end exactly where succ's block 1 has its first record
// header.  With any_b1_id the id of succ's block 1 is not looked at (it is
// the one in doubt).
bool jnlscan__continues_into(jnl_hsd_t *hsd, jnl_segref_t cand, uint32_t id, jnl_segref_t succ, uint32_t succ_id,
                             bool any_b1_id)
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
    for (uint32_t b = 1; b <= full + 1; b++) {
        const jnl_block_hdr_t *h2 =
            jnlscan__bh(jnlint__get_block(hsd, jnl_segref_disk(succ), jnl_segref_segment(succ), b));
        if (h2->segment_id != succ_id && !(b == 1 && any_b1_id))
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
            if (jnlscan__continues_into(hsd, g, id, succ, jnlscan__elem(hsd, succ)->segment_id, false)) {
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

void jnlscan__loss_flush(jnlscan__ctx_t *c);
void jnlscan__loss(jnlscan__ctx_t *c, jnl_segref_t ref, uint32_t b, uint32_t records, uint32_t skipped,
                   const char *why);

bool jnlscan__real_id(uint32_t id)
{
    return id != JNL_SEGID_NONE && id != 0x7C7C7C7Cu && id != 0;
}

// Positions in order of the segments with data, by id, the highest last.
std::vector<size_t> jnlscan__by_id(const jnlscan__ctx_t *c, const std::vector<jnlscan__seg_info_t> &order)
{
    std::vector<size_t> ix;
    for (size_t i = 0; i < order.size(); i++)
        if (order[i].segment_id != JNL_SEGID_NONE)
            ix.push_back(i);
    uint32_t base = c->max_segment_id + 1u;
    std::stable_sort(ix.begin(), ix.end(), [&](size_t a, size_t b) {
        return (uint32_t)(order[a].segment_id - base) < (uint32_t)(order[b].segment_id - base);
    });
    return ix;
}

// Does a block 1 with data carry this id?
bool jnlscan__id_held(const jnlscan__ctx_t *c, const std::vector<jnlscan__seg_info_t> &order,
                      const std::vector<size_t> &ix, uint32_t id, size_t *at)
{
    uint32_t base = c->max_segment_id + 1u;
    auto it = std::lower_bound(ix.begin(), ix.end(), id - base, [&](size_t i, uint32_t v) {
        return (uint32_t)(order[i].segment_id - base) < v;
    });
    if (it == ix.end() || order[*it].segment_id != id)
        return false;
    if (at != nullptr)
        *at = *it;
    return true;
}

// A block 1 whose segment_id was damaged to a later value sorts its segment
// where it was never written, and the segment's other blocks, which carry
// the true id, then look like the rest of an older incarnation.  The
// tell-tale: block 2 carries an earlier id that no block 1 holds, the id the
// writer took after a segment whose records run on into this one.  Such a
// segment gets the id of its blocks back (the reader then reads its block 1
// as a block with a damaged header).  One that cannot be placed so, while
// the id of its blocks is the one due after a segment of the journal, is
// named in the log with the blocks that are passed over.  Only the segments
// whose id does not follow the one before (and the first and the last) are
// looked at: a journal written in one go costs two block reads.
void jnlscan__check_later_ids(jnlscan__ctx_t *c, std::vector<jnlscan__seg_info_t> *order)
{
    jnl_hsd_t *hsd = c->hsd;
    if (!c->have_ids)
        return;
    std::vector<size_t> ix = jnlscan__by_id(c, *order);
    std::vector<size_t> cands;
    for (size_t k = 0; k < ix.size(); k++) {
        uint32_t id = (*order)[ix[k]].segment_id;
        if (k == 0 || k + 1 == ix.size() || id != jnlint_next_segment_id((*order)[ix[k - 1]].segment_id) ||
            (*order)[ix[k + 1]].segment_id == id)
            cands.push_back(ix[k]);
    }
    bool changed = false;
    for (size_t i : cands) {
        jnlscan__seg_info_t &si = (*order)[i];
        uint32_t d = jnl_segref_disk(si.ref), s = jnl_segref_segment(si.ref);
        uint32_t x = si.segment_id, y = jnlscan__bh(jnlint__get_block(hsd, d, s, 2))->segment_id;
        if (!jnlscan__real_id(y) || !jnlint_segid_earlier(y, x) || jnlscan__id_held(c, *order, ix, y, nullptr))
            continue;
        uint32_t prev = y - 1u == JNL_SEGID_NONE ? y - 2u : y - 1u;
        size_t p = 0;
        if (jnlscan__id_held(c, *order, ix, prev, &p) &&
            jnlscan__continues_into(hsd, (*order)[p].ref, prev, si.ref, y, true)) {
            ZEB_TRACE(env_sbs_jnl, "Seg [%u,%u]: block 1 says id %u, its blocks %u", d, s, x, y);
            jnlscan__loss(c, si.ref, 1, 0, 0, "segment id of block 1 damaged, the id of its blocks taken");
            jnlscan__loss_flush(c);
            si.segment_id = y;
            jnlscan__elem(hsd, si.ref)->segment_id = y;
            changed = true;
            continue;
        }
        if (!jnlscan__id_held(c, *order, ix, prev, nullptr) &&
            !jnlscan__id_held(c, *order, ix, prev - 1u, nullptr))
            continue;
        uint32_t last = 0, n = 0;
        for (uint32_t b = 2; b <= JNL_BLOCKS_PER_SEGMENT; b++)
            if (jnlscan__bh(jnlint__get_block(hsd, d, s, b))->segment_id == y) {
                last = b;
                n++;
            }
        jnlscan__loss(c, si.ref, 2, 0, n, "segment id of block 1 later than its blocks', they are passed over");
        c->loss.last = last;
        jnlscan__loss_flush(c);
    }
    if (!changed)
        return;
    c->have_ids = 0;
    for (const jnlscan__seg_info_t &si : *order) {
        if (si.segment_id == JNL_SEGID_NONE)
            continue;
        if (!c->have_ids || jnlint_segid_earlier(c->max_segment_id, si.segment_id))
            c->max_segment_id = si.segment_id;
        c->have_ids = 1;
    }
}

// The oldest segment still needed: the latest earliest id that block 1s
// claim.  Claims that cannot be true are damage and left out, since taking
// one would throw away every segment before it: a segment cannot have been
// started while a segment younger than itself was the oldest in use, and
// the oldest in use only moves on, so no segment claims a later one than a
// segment written after it (nor than the later blocks of its own
// incarnation, which is what tells about the last segment).
bool jnlscan__max_earliest(jnlscan__ctx_t *c, const std::vector<jnlscan__seg_info_t> &order)
{
    if (!c->have_ids)
        return false;
    std::vector<size_t> ix = jnlscan__by_id(c, order);
    bool have = false, have_floor = false;
    uint32_t floor = 0;
    for (size_t k = ix.size(); k-- > 0;) {
        const jnlscan__seg_info_t &si = order[ix[k]];
        if (jnlint_segid_earlier(si.segment_id, si.earliest_id)) {
            ZEB_TRACE(env_sbs_jnl, "Seg %u claims earliest Seg %u: ignored", si.segment_id, si.earliest_id);
            continue;
        }
        bool believed = !have_floor || !jnlint_segid_earlier(floor, si.earliest_id);
        if (believed && k + 1 == ix.size()) {
            const jnl_block_hdr_t *b2 = jnlscan__bh(
                jnlint__get_block(c->hsd, jnl_segref_disk(si.ref), jnl_segref_segment(si.ref), 2));
            believed = b2->segment_id != si.segment_id ||
                       !jnlint_segid_earlier(b2->earliest_segment_id, si.earliest_id);
        }
        if (!have_floor || jnlint_segid_earlier(si.earliest_id, floor))
            floor = si.earliest_id;
        have_floor = true;
        if (!believed) {
            ZEB_TRACE(env_sbs_jnl, "Seg %u claims earliest Seg %u, later than segments after it: ignored",
                      si.segment_id, si.earliest_id);
            jnlscan__loss(c, si.ref, 1, 0, 0, "earliest segment id of block 1 damaged, ignored");
            jnlscan__loss_flush(c);
            continue;
        }
        ZEB_TRACE(env_sbs_jnl, "Earliest known by Seg %u is Seg %u", si.segment_id, si.earliest_id);
        if (!have || jnlint_segid_earlier(c->max_earliest_id, si.earliest_id))
            c->max_earliest_id = si.earliest_id;
        have = true;
    }
    return have;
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
    }
    jnlscan__check_later_ids(c, &order);
    have_earliest = jnlscan__max_earliest(c, order);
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
    // A reader's channel keeps a copy of every run the scan reads (runs
    // start at a multiple of the window's size then): its records are
    // taken from there afterwards instead of from the files.  The walk
    // itself reads the window, which the read has just warmed.  While a
    // hook takes every record as it is read, nothing is read afterwards:
    // the runs go through the window, which stays in the cache, and the
    // channel starts keeping them once a record has left the index again
    // (or the hook stopped), as the reader will then read the records.
    const jnl_hsd_t *hsd = c->hsd;
    const int keep = hsd->keep && (hsd->scan_hook == nullptr || hsd->hook_stopped || hsd->removals != 0);
    if (keep) {
        if (const uint8_t *kept = jnlint__kept_segment(c->hsd, d, s))
            return kept + (size_t)(b - 1u) * JNL_BLOCK_SIZE;
    }
    if (!c->win_off) {
        uint32_t first = keep ? (s - 1u) / JNL_KEEP_RUN * JNL_KEEP_RUN + 1u : s;
        uint32_t n = std::min(jnlscan__win_segments, c->hsd->nr_segments[d - 1] - first + 1u);
        // Read straight into the run the channel keeps, when it keeps one:
        // one copy of the file's bytes, not a second one out of the window.
        uint8_t *run = keep ? jnlint__claim_run(c->hsd, d, first, n) : nullptr;
        uint8_t *win = run != nullptr ? run : jnlscan__window();
        c->win = win;
        knl_jnl_iosb_t iosb;
        knl_jnl_init_iosb(&iosb);
        if (zeb_sts_ok(knl_jnl_runtime_read(&c->hsd->jnlfil[d - 1], (first - 1u) * JNL_BLOCKS_PER_SEGMENT + 1u,
                                            win, n * JNL_SEGMENT_SIZE, &iosb))) {
            c->win_disk = d;
            c->win_first = first;
            c->win_count = n;
            return c->win + ((size_t)(s - first) * JNL_BLOCKS_PER_SEGMENT + b - 1u) * JNL_BLOCK_SIZE;
        }
        knl_jnl_init_iosb(&iosb);
        if (run != nullptr)
            jnlint__unclaim_run(c->hsd, d, first);
        c->win_off = 1;
    }
    return jnlint__get_block(c->hsd, d, s, b);
}

/* ---- losses ---- */

// What the scan could not rescue is named in the operator log, one line per
// damaged range of a segment: the file, the segment, the blocks, the
// records dropped there and the blocks skipped.
void jnlscan__loss_flush(jnlscan__ctx_t *c)
{
    if (c->loss.ref == 0)
        return;
    jnl_hsd_t *hsd = c->hsd;
    uint32_t d = jnl_segref_disk(c->loss.ref);
    const jnl_one_disk_description_t *dd = &hsd->defn.dskdsc[d - 1];
    uint32_t n = std::min<uint32_t>(dd->dde_file_name_length, sizeof dd->dde_file_name);
    char text[JNL_FILE_NAME_SIZE + 220];
    std::snprintf(text, sizeof text,
                  "Journal file \"%.*s\": damage in segment %u, blocks %u to %u (%s): %u record(s) lost, %u "
                  "block(s) passed over",
                  (int)n, dd->dde_file_name, jnl_segref_segment(c->loss.ref), c->loss.first, c->loss.last,
                  c->loss.why, c->loss.records, c->loss.skipped);
    ERR_LOG(KNL_STS_SYSTEM, text);
    c->nr_losses++;
    hsd->scan_reports++;
    c->loss = jnlscan__loss_t{};
}

// A loss at block b of segment ref: joins the open range when it follows on
// in the same segment.
void jnlscan__loss(jnlscan__ctx_t *c, jnl_segref_t ref, uint32_t b, uint32_t records, uint32_t skipped,
                   const char *why)
{
    if (c->loss.ref != ref || b + 1u < c->loss.first || b > c->loss.last + 1u)
        jnlscan__loss_flush(c);
    if (c->loss.ref == 0) {
        c->loss.ref = ref;
        c->loss.first = c->loss.last = b;
        c->loss.why = why;
    }
    c->loss.first = std::min(c->loss.first, b);
    c->loss.last = std::max(c->loss.last, b);
    c->loss.records += records;
    c->loss.skipped += skipped;
}

/* ---- walking the write sequence ---- */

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
    // The writer writes a segment's blocks in ascending order: a block of
    // another id before the last one of the segment's own id was written in
    // this incarnation and has a damaged header; after it the segment was
    // simply not written further.
    c->last_match = 0;
    for (uint32_t b = JNL_BLOCKS_PER_SEGMENT; b >= 1 && c->last_match == 0; b--)
        if (jnlscan__bh(jnlscan__block(c, c->cur_ref, b))->segment_id == e->segment_id)
            c->last_match = b;
    // Block 2 written later than block 1 says: block 1's id is damaged.
    // The segment was ordered by that id and cannot be read; say so.
    // A block 2 left from an earlier life of the segment (ids start again
    // when a journal is emptied) names an oldest needed segment later than
    // block 1's id, which no block of this life can: it proves nothing.
    const jnl_block_hdr_t *bh2 = jnlscan__bh(jnlscan__block(c, c->cur_ref, 2));
    uint32_t id2 = bh2->segment_id;
    if (c->last_match == 1 && id2 != JNL_SEGID_NONE && id2 != 0x7C7C7C7Cu && id2 != 0 &&
        jnlint_segid_earlier(e->segment_id, id2) && !jnlint_segid_earlier(e->segment_id, bh2->earliest_segment_id)) {
        jnlscan__loss(c, c->cur_ref, 1, 0, JNL_BLOCKS_PER_SEGMENT, "segment id of block 1 damaged");
        c->loss.last = JNL_BLOCKS_PER_SEGMENT;
    }
}

// Whether the segment being read was finished in its life: a later segment
// of the write sequence follows it.  The last segment may hold, past where
// the writer stopped, blocks of an earlier life under the same id (ids
// start again when a journal is emptied): no block of another id is read
// through there.
bool jnlscan__segment_finished(const jnlscan__ctx_t *c)
{
    return jnl_segref_segment(c->next_ref) != 0;
}

// Gives up the rest of the current segment after a record that failed its
// check led the walk astray, naming the range from where it went wrong.
// The walk does not look for the next record start in the blocks after:
// past the torn end of a crash they can hold an earlier life's records
// under the same segment id (ids start again when a journal is emptied),
// which check as well as any and would undo deletes.
// When the walk has crossed into a later segment meanwhile, that segment's
// block 1, which put it in the write sequence, says where its first record
// starts: the walk starts again there.
void jnlscan__give_up_segment(jnlscan__ctx_t *c, const jnlscan__mark_t &from)
{
    const bool crossed = from.cur_ref != c->cur_ref;
    jnlscan__loss(c, from.cur_ref, from.block_nr, 0, JNL_BLOCKS_PER_SEGMENT - from.block_nr,
                  "records after a damaged one, rest of the segment passed over");
    c->loss.last = JNL_BLOCKS_PER_SEGMENT;
    c->verify = nullptr;
    c->resync = 1;
    if (crossed) {
        c->end = 0;
        c->blocks_read = 0;
        c->block = nullptr;
        return;
    }
    c->blocks_read = JNL_BLOCKS_PER_SEGMENT;
    c->pos = JNL_BLOCK_DATA + 1;
}

// Whether the current block, whose id is not its segment's, can be a block
// of this incarnation with a damaged id rather than one left from an earlier
// life of the segment (ids start again when a journal is emptied, so a
// later block with the segment's id proves nothing alone).  Its oldest
// needed segment must lie between those of the blocks around it that carry
// the segment's id, and not after the segment itself: the writer never
// names an older one in a later block, and a block from another life names
// another.
bool jnlscan__same_life(jnlscan__ctx_t *c)
{
    const uint32_t mine = jnlscan__bh(c->block)->earliest_segment_id;
    if (jnlint_segid_earlier(c->expected_id, mine))
        return false;
    if (c->block_nr > 1 &&
        jnlint_segid_earlier(mine, jnlscan__bh(jnlscan__block(c, c->cur_ref, c->block_nr - 1u))->earliest_segment_id))
        return false;
    for (uint32_t b = c->block_nr + 1u; b <= c->last_match; b++) {
        const jnl_block_hdr_t *h = jnlscan__bh(jnlscan__block(c, c->cur_ref, b));
        if (h->segment_id == c->expected_id)
            return !jnlint_segid_earlier(h->earliest_segment_id, mine);
    }
    return true;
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
        c->block_damaged = 0;
        uint32_t id = jnlscan__bh(c->block)->segment_id;
        if (id != c->expected_id) {
            ZEB_TRACE(env_sbs_jnl, "Expected segment_id %u, encountered %u", c->expected_id, id);
            // Block 1 is this life's whatever its id says: the segment
            // stands in the write sequence by the blocks after it.  A
            // journal written before the seals keeps skipping just the block
            // (its walk checks nothing either way).
            const bool damaged = c->block_nr < c->last_match &&
                                 (c->block_nr == 1 || !c->sealed || jnlscan__segment_finished(c)) &&
                                 jnlscan__same_life(c);
            // The look at the blocks around may have moved the window.
            c->block = jnlscan__block(c, c->cur_ref, c->block_nr);
            if (damaged) {
                if (c->sealed) {
                    // Its data is read on: every record is sealed, so what
                    // the damage reached is found out record by record.
                    // Only the header is not believed.
                    ZEB_TRACE(env_sbs_jnl, "block %u of [%u,%u]: header damaged, read through", c->block_nr,
                              jnl_segref_disk(c->cur_ref), jnl_segref_segment(c->cur_ref));
                    jnlscan__loss(c, c->cur_ref, c->block_nr, 0, 0, "damaged block header, read through");
                    c->block_damaged = 1;
                    c->pos = 1;
                    return;
                }
                jnlscan__loss(c, c->cur_ref, c->block_nr, 0, 1, "damaged block header");
                c->skipped_damage = 1;
                c->resync = 1;
                continue;
            }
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

// Reads n bytes of the record stream (into out unless NULL, into the
// running seal unless NULL); false when the end was reached or the stream
// broke on the way (resync).
bool jnlscan__read(jnlscan__ctx_t *c, uint8_t *out, uint32_t n, uint32_t *crc)
{
    while (n > 0) {
        if (c->pos > JNL_BLOCK_DATA) {
            jnlscan__next_block(c);
            if (c->end || c->resync)
                return false;
        }
        uint32_t k = std::min(n, JNL_BLOCK_DATA + 1 - c->pos);
        const uint8_t *src = c->block + JNL_BLOCK_HDR_SIZE + c->pos - 1;
        if (out != nullptr) {
            std::memcpy(out, src, k);
            out += k;
        }
        if (crc != nullptr)
            *crc = jnlint_seal_more(*crc, src, k);
        n -= k;
        c->pos += k;
    }
    return true;
}

jnlscan__mark_t jnlscan__mark(const jnlscan__ctx_t *c)
{
    return {c->next_ref, c->cur_ref, c->expected_id, c->blocks_read, c->block_nr,
            c->pos,      c->last_match, c->end,       c->resync,      c->block_damaged};
}

void jnlscan__count_entry(jnl_hsd_t *hsd, const jnl_record_hdr_t *hdr)
{
    if (hdr->record_nr != JNL_RECNR_DELETE || hdr->entry_nr != 0) {
        uint32_t next = (uint32_t)hsd->next_entry_nr;
        if (next == 0 || !jnlint_segid_earlier(hdr->entry_nr, next))
            hsd->next_entry_nr = (int32_t)(hdr->entry_nr + 1u);
    }
}

enum jnlscan__got_t { jnlscan_end = 0, jnlscan_valid = 1, jnlscan_headless = 2 };

// The check of a record read whole: a sealed record must match its seal;
// once one sealed record has been read, every later one must be sealed
// (the writer never goes back to unsealed records), so a damaged version
// field or class bit cannot pass a record unchecked.
bool jnlscan__checks(jnlscan__ctx_t *c, const jnl_record_hdr_t *hdr, bool new_form, uint32_t crc)
{
    if (new_form && jnlint_is_sealed(hdr->record_version)) {
        if (jnlint_seal_of(crc) != hdr->record_version)
            return false;
        c->sealed = 1;
        return true;
    }
    if (c->sealed)
        return false;
    return !new_form || hdr->record_version == JNL_RECORD_VERSION;
}

// The next record whose bytes were completed on disk (valid), or one whose
// header is whole but whose data runs into a break of the write sequence
// before the end of the journal (headless: skipped; a later record of its
// entry files the entry itself, see jnlint__insert_record); end at the end.
// A record that fails its check is dropped and logged; the reader goes on
// after it as its header says, and when the next record does not check
// either, gives up the rest of the segment (logged) and goes on with the
// next one: it never looks for a record start in a segment's later blocks,
// which past a crash can be an earlier life's.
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
        // A record start in a block whose header says none starts there:
        // the boundaries were lost, unless every record is sealed and the
        // walk itself is checked.
        if (!c->resync && frp == 0 && !c->sealed)
            c->resync = 1;
        if (c->resync) {
            // Never go back in a block: a damaged first_record_pos could
            // otherwise send the reader round in circles.
            if (c->block_damaged || frp == 0 || frp > JNL_BLOCK_DATA || frp < c->pos) {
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
        // A header reached through a block whose header is damaged, or
        // after a record that failed its check, counts only once it checks.
        bool trusted = c->verify == nullptr && !c->block_damaged;
        jnlscan__mark_t at_start = jnlscan__mark(c);
        jnl_segref_t start_ref = c->cur_ref;
        uint32_t start_block = c->block_nr;

        // 2. the header: 16 bytes, 4 more in the current layout
        std::memset(hdr, 0, sizeof *hdr);
        if (!jnlscan__read(c, (uint8_t *)hdr, JNL_OLD_REC_HDR_SIZE, nullptr))
            continue;
        bool new_form = (hdr->record_class & JNL_CLASS_NEW_HDR) != 0;
        if (new_form) {
            if (!jnlscan__read(c, (uint8_t *)&hdr->record_version, 4, nullptr))
                continue;
        } else {
            hdr->record_version = JNL_OLD_RECORD_VERSION;
        }
        bool sealed = new_form && jnlint_is_sealed(hdr->record_version);
        uint32_t crc = sealed ? jnlint_seal_start(hdr) : 0;
        // The next entry number counts every entry seen, rescued or not.
        if (trusted)
            jnlscan__count_entry(hsd, hdr);

        // 3. the data (kept only for a delete record that carries its limit)
        c->skipped_damage = 0;
        c->has_limit = hdr->record_nr == JNL_RECNR_DELETE && hdr->record_length == sizeof c->limit;
        bool broke = !jnlscan__read(c, c->has_limit ? (uint8_t *)&c->limit : c->data, hdr->record_length,
                                    sealed ? &crc : nullptr);
        if (c->sealed && (broke || c->end)) {
            if (c->verify != nullptr) {
                // The walk went astray after a damaged record.
                jnlscan__give_up_segment(c, *c->verify);
                continue;
            }
            if (c->cur_ref != start_ref) {
                // A length that led past its segment: the segment it
                // reached starts again at its block 1.
                jnlscan__loss(c, start_ref, start_block, 1, 0, "record cut off by a damaged block or the end");
                c->end = 0;
                c->resync = 1;
                c->blocks_read = 0;
                c->block = nullptr;
                continue;
            }
        }
        if (c->end)
            return jnlscan_end;
        bool ok = !broke && jnlscan__checks(c, hdr, new_form, crc);
        if (!ok && c->verify != nullptr) {
            // The record taken at its word led here: its length was
            // damaged too.
            jnlscan__give_up_segment(c, *c->verify);
            continue;
        }
        if (broke) {
            // A break at a damaged block is damage; a break at the unwritten
            // rest of a segment is the torn end of an earlier open.
            if (c->skipped_damage)
                jnlscan__loss(c, start_ref, start_block, 1, 0, "record cut off by a damaged block");
            return jnlscan_headless;
        }
        if (!ok) {
            ZEB_TRACE(env_sbs_jnl, "record at [%u,%u,%u] fails its check", jnl_loc_disk(*start),
                      jnl_loc_segment(*start), jnl_loc_offset(*start));
            jnlscan__loss(c, start_ref, start_block, 1, 0, "record check failed");
            if (!c->sealed) {
                c->resync = 1;
                continue;
            }
            if (c->cur_ref != start_ref) {
                // Its length led into the next segment: start there again.
                c->end = 0;
                c->resync = 1;
                c->blocks_read = 0;
                c->block = nullptr;
                continue;
            }
            c->verify_mark = at_start;
            c->verify = &c->verify_mark;
            continue;
        }
        c->verify = nullptr;
        jnlscan__count_entry(hsd, hdr);

        // 4. confirm: the block where the record ended must have seen it
        // completed (a sealed record in a block whose header is damaged
        // is confirmed by its seal)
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
        if (c->block_damaged) {
            hsd->last_record_end.record_location = jnlscan__here(c);
            return jnlscan_valid;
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
            // An ordinary delete record removes what was read before it.  A
            // copy written again later names where the delete was made and
            // removes only what was written before that: the entry may have
            // got records of the deleted classes since.  A limit that is not
            // before the copy itself is damage and counts as the copy's own
            // position.
            jnl_delete_limit_t here = {jnlscan__elem(hsd, jnl_segref_of_loc(start))->segment_id, start};
            jnl_delete_limit_t limit = here;
            if (c->has_limit && jnlint_limit_earlier(&c->limit, &here))
                limit = c->limit;
            const jnl_delete_limit_t *before = c->has_limit ? &limit : nullptr;
            if (!jnlint__destroy_records(hsd, &je_id, hdr.record_class, before, 1)) {
                ZEB_TRACE(env_sbs_jnl, "Record ignored: %s at %s", "jnlint__destroy_records failed",
                          jnlint_location_text(start, loc_text, sizeof loc_text));
                continue;
            }
            jnl_segref_t created = jnl_segref_of_loc(hdr.record_1_location);
            jnl_segref_t deleted = jnl_segref_of_loc(start);
            if (c->acp && !jnlscan__is_dropped(c, created) && created != deleted) {
                auto *z = jnlint__zombie_get(hsd);
                z->entry_nr = hdr.entry_nr;
                z->record_1_location = hdr.record_1_location;
                z->mask = hdr.record_class & ~JNL_CLASS_NEW_HDR;
                z->created_in = created;
                z->deleted_in = deleted;
                z->incarnation = jnlscan__elem(hsd, created)->incarnation;
                z->limit = limit;
                jnlint__kill_queue_append(hsd, z);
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
        // A reader that takes the records as they are read: while the index
        // only grew, it is what the reader would read through afterwards.
        if (c->data != nullptr && !hsd->hook_stopped && hsd->removals == 0) {
            int32_t version = jnlint_is_sealed(hdr.record_version) ? (int32_t)JNL_RECORD_VERSION
                                                                   : (int32_t)hdr.record_version;
            if (hsd->scan_hook(hsd->scan_hook_arg, &je_id, rec->record_nr, ins.record_class, version, c->data,
                               hdr.record_length) != 0)
                hsd->hook_stopped = 1;
        }
    }
    if (hsd->next_entry_nr == 0)
        hsd->next_entry_nr = 1;
    jnlscan__loss_flush(c);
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

// The scan's zombies wait on the zombies-to-kill queue.  Each is placed
// once: linked into its created-in segment (or freed, or kept through its
// delete record only when that segment was dropped), and tracked where its
// delete record lies.  With reformatting, those whose delete record lies in
// a dropped segment stay queued and are written again afterwards, through
// the same path as at run time.  The two steps are kept apart because writing them again
// fills write segments, and a write segment left with nothing but delete
// records is vacated at once: its zombies, placed already, go back on the
// queue.  Placed a second time, their created links were appended to a
// queue they were already in, and the first delete that vacated that
// segment wrote through a null link.
void jnlscan__prune_zombies(jnlscan__ctx_t *c)
{
    jnl_hsd_t *hsd = c->hsd;
    jnl_queue_t *q = &hsd->zombies_to_kill;
    uint32_t to_rewrite = 0;
    for (jnl_qlink_t *l = jnlq_first(q); l != nullptr;) {
        jnl_qlink_t *next = jnlq_next(q, l);
        auto *z = (jnl_zombie_t *)jnlq_member(q, l);
        jnl_segref_t created = jnl_segref_of_loc(z->record_1_location);
        jnl_segment_t *ce = jnlscan__elem(hsd, created);
        if (jnlscan__is_dropped(c, created)) {
            if (ce->header_formatted) {
                ZEB_TRACE(env_sbs_jnl, "zs dropping zombie: je_id.entry_nr %u, rec_1_loc %u, SL [%u,%u]",
                          z->entry_nr, z->record_1_location, jnl_segref_disk(created),
                          jnl_segref_segment(created));
                jnlint__kill_queue_unlink(hsd, z);
                jnlint__zombie_put(hsd, z);
                l = next;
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
        if (jnlscan__is_dropped(c, z->deleted_in) && hsd->reformat) {
            // Its delete record lies in a segment that may be formatted:
            // it stays queued, so that no write segment is taken over it
            // before it is written again below.  Without reformatting, a
            // dropped segment keeps its delete records on the disk until it
            // is taken for writing again, which writes them again then: the
            // zombie is tracked there like any other, and the open writes
            // nothing for it.
            ZEB_TRACE(env_sbs_jnl, "zs rewrite Entry_Nr: %u", z->entry_nr);
            to_rewrite++;
        } else {
            jnlint__kill_queue_unlink(hsd, z);
            jnl_segment_t *de = jnlscan__elem(hsd, z->deleted_in);
            jnlq_append(&de->zombies_deleted_here, &z->deleted_link);
            de->nr_zombies_deleted_here++;
            ZEB_TRACE(env_sbs_jnl, "zs tracking Entry_Nr: %u: SL: [%u,%u]", z->entry_nr,
                      jnl_segref_disk(z->deleted_in), jnl_segref_segment(z->deleted_in));
        }
        l = next;
    }
    // Written again into the write segment before anything else, as many
    // as were queued here: the zombies of write segments vacated meanwhile
    // are queued behind them and wait for the flush fill, as at run time;
    // taking them here too would write the same records round and round.
    for (uint32_t i = 0; i < to_rewrite && !jnlq_empty(q); i++)
        jnlint__rewrite_first_zombie(hsd);
    // The old copies lie in segments that are free now: get the new ones
    // to the disk at the first turn of the loop, not at the next write.
    if (to_rewrite != 0)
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
    c.data = hsd->scan_hook != nullptr ? jnlscan__hook_data() : nullptr;
    if (hsd->scan_hook != nullptr && c.data == nullptr)
        hsd->hook_stopped = 1; // the hook sees nothing: the reader reads through
    hsd->scanning = 1;
    jnlscan__what_is_in_journal(&c);
    hsd->scanning = 0;
    hsd->keep = 0; // what the scan kept stays; nothing more is kept
    ZEB_TRACE(env_sbs_jnl, "End. active_entries: %d, active_records: %d", (int)hsd->active_entries,
              (int)hsd->active_records);
    return ZEB_STS_OK;
}
