/* Journal segments: the used and free lists, the 32 segment buffers of the
   process, taking a segment for writing, vacating idle segments, the
   bookkeeping of deleted entries whose delete records must outlive the
   segment they were written in (zombies), queued block-1 formats,
   destroying records, and growing a disk's segment array.

   The point of all of it: a segment may be reused only when no live record
   has bytes in it, and reusing a segment must never let the open-time scan
   find a deleted entry again.  An entry's records stay readable on disk
   (as "stale" data of their segment) until that segment's block 1 is
   reformatted or rewritten by a later incarnation; as long as that is so,
   the entry's delete record must exist somewhere later in the write
   sequence.  A zombie stands for such a delete record: whenever the
   segment that holds it is vacated, the delete record is written again
   into the write segment (at once, or through the zombies-to-kill queue
   before the segment can be taken again). */
#include "jnl/jnl_int.h"

#include "knl/knl.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"

#include <string.h>

/* Depth of nested vacates (a rewrite that fills the write segment vacates
   the segment it leaves, which may rewrite again). */
static uint32_t jnlseg__vacate_depth;

static int jnlseg__in_acp(void)
{
    return env_get_process_role() == env_role_acp;
}

/* ---- List primitives over segment references ----------------------------- */

jnl_segment_t *jnlint__seg_of_ref(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    if (jnl_segref_segment(ref) == 0)
        return nullptr;
    return jnlint__seg(hsd, jnl_segref_disk(ref), jnl_segref_segment(ref));
}

/* The element of a reference that must name a segment of the journal. */
static jnl_segment_t *jnlseg__el(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    jnl_segment_t *el = jnlint__seg_of_ref(hsd, ref);
    if (el == nullptr)
        KNL_BUGCHECK("segment reference outside the journal");
    return el;
}

static void jnlseg__list_unlink(jnl_hsd_t *hsd, jnl_segref_t *head, jnl_segref_t *tail, jnl_segref_t ref)
{
    jnl_segment_t *el = jnlseg__el(hsd, ref);
    if (el->previous)
        jnlseg__el(hsd, el->previous)->next = el->next;
    else
        *head = el->next;
    if (el->next)
        jnlseg__el(hsd, el->next)->previous = el->previous;
    else
        *tail = el->previous;
    el->next = el->previous = 0;
}

static void jnlseg__list_insert_after(jnl_hsd_t *hsd, jnl_segref_t *head, jnl_segref_t *tail,
                                      jnl_segref_t after, jnl_segref_t ref)
{
    jnl_segment_t *el = jnlseg__el(hsd, ref);
    el->previous = after;
    if (after) {
        jnl_segment_t *a = jnlseg__el(hsd, after);
        el->next = a->next;
        a->next = ref;
    } else {
        el->next = *head;
        *head = ref;
    }
    if (el->next)
        jnlseg__el(hsd, el->next)->previous = ref;
    else
        *tail = ref;
}

void jnlint__used_unlink(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    jnlseg__list_unlink(hsd, &hsd->used_head, &hsd->used_tail, ref);
}

void jnlint__used_append(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    jnlseg__list_insert_after(hsd, &hsd->used_head, &hsd->used_tail, hsd->used_tail, ref);
}

/* after 0: at the head. */
void jnlint__used_insert_after(jnl_hsd_t *hsd, jnl_segref_t after, jnl_segref_t ref)
{
    jnlseg__list_insert_after(hsd, &hsd->used_head, &hsd->used_tail, after, ref);
}

void jnlint__free_unlink(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    jnlseg__list_unlink(hsd, &hsd->free_head, &hsd->free_tail, ref);
    hsd->free_segments--;
}

void jnlint__free_append(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    jnlseg__list_insert_after(hsd, &hsd->free_head, &hsd->free_tail, hsd->free_tail, ref);
    hsd->free_segments++;
}

jnl_segref_t jnlint__take_free_head(jnl_hsd_t *hsd)
{
    jnl_segref_t ref = hsd->free_head;
    if (ref)
        jnlint__free_unlink(hsd, ref);
    return ref;
}

/* The segment of the write buffer, 0 when no write segment is open. */
static jnl_segref_t jnlseg__write_ref(const jnl_hsd_t *hsd)
{
    if (hsd->write_buffer == 0)
        return 0;
    const jnl_iobuf_t *b = jnl_iobuf(hsd->write_buffer);
    return jnl_segref_make(b->disk, b->segment);
}

int jnlint__segment_busy(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    jnl_segment_t *el = jnlseg__el(hsd, ref);
    return el->in_use || el->pinned || !jnlq_empty(&el->entries_created_here) ||
           ref == jnlseg__write_ref(hsd);
}

/* ---- Segment buffers ------------------------------------------------------ */

void jnlint__make_iobufs(void)
{
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++) {
        if (jnl_g_iobufs[i])
            continue;
        jnl_iobuf_t *b = (jnl_iobuf_t *)RDM_CALLOC(env_sbs_jnl, sizeof(jnl_iobuf_t));
        b->disk = 255;
        b->segment = 0xFFFF;
        knl_jnl_init_iosb(&b->iosb);
        jnl_g_iobufs[i] = b;
        env_get_node_counters()->jnl_lcl_mem_bytes_got += (uint32_t)sizeof(jnl_iobuf_t);
    }
}

/* 1 when a disk write of buffer idx (1..32) waits for its completion. */
static int jnlseg__has_write_record(uint32_t idx)
{
    uint32_t ctx = 0;
    for (rdm_optr_t r; (r = rdm_find(nullptr, jnl_dt_write_sync_data, &ctx)) != nullptr;)
        if (((jnl_write_sync_data_t *)r)->iobuf_idx == idx - 1u)
            return 1;
    return 0;
}

void jnlint__complete_buffer_io(uint32_t idx)
{
    jnl_iobuf_t *b = jnl_iobuf(idx);
    if (knl_jnl_io_pending(&b->iosb))
        knl_jnl_check_io_done(&b->iosb);
    /* The write records of this buffer: their completion events have not
       run yet; complete them now (each gets its flush event there, so no
       ticket handed out goes unreported). */
    uint32_t ctx = 0;
    for (rdm_optr_t r; (r = rdm_find(nullptr, jnl_dt_write_sync_data, &ctx)) != nullptr;) {
        jnl_write_sync_data_t *wr = (jnl_write_sync_data_t *)r;
        if (wr->iobuf_idx != idx - 1u)
            continue;
        if (wr->p_iosb && knl_jnl_io_pending(wr->p_iosb))
            knl_jnl_check_io_done(wr->p_iosb);
        jnlint__complete_write_record(wr);
    }
}

static void jnlseg__reset_iobuf(jnl_iobuf_t *b)
{
    b->disk = 255;
    b->segment = 0xFFFF;
    b->valid = 0;
    b->next_flush_start = 1;
    b->owner = nullptr;
    b->saptr = nullptr;
    b->jnlfil = nullptr;
    b->age = 0;
    knl_jnl_init_iosb(&b->iosb);
}

void jnlint__release_iobufs(jnl_hsd_t *hsd)
{
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++) {
        jnl_iobuf_t *b = jnl_g_iobufs[i];
        if (b == nullptr || b->owner != hsd)
            continue;
        jnlint__complete_buffer_io(i + 1);
        jnlseg__reset_iobuf(b);
    }
    if (jnl_g_open_local + jnl_g_open_remote != 0)
        return;
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++) {
        if (jnl_g_iobufs[i] == nullptr)
            continue;
        jnlint__complete_buffer_io(i + 1);
        RDM_FREE(env_sbs_jnl, jnl_g_iobufs[i]);
        jnl_g_iobufs[i] = nullptr;
        env_get_node_counters()->jnl_lcl_mem_bytes_freed += (uint32_t)sizeof(jnl_iobuf_t);
    }
}

uint16_t jnlint__select_buffer(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment)
{
    uint32_t age = ++jnl_g_iobuf_age;
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++) {
        jnl_iobuf_t *b = jnl_g_iobufs[i];
        if (b && b->owner == hsd && b->disk == disk && b->segment == segment) {
            b->age = age;
            return (uint16_t)(i + 1);
        }
    }

    /* The victim: the oldest buffer that no journal reads or writes through
       right now; a buffer without a segment or whose segment holds no live
       data counts 1000 older.  One whose I/O is finished wins over one that
       still has a write outstanding. */
    int idle = -1, pending = -1;
    uint32_t idle_age = age, pending_age = age;
    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++) {
        jnl_iobuf_t *b = jnl_g_iobufs[i];
        if (b == nullptr)
            continue;
        if (b->owner && (b->owner->read_buffer == i + 1 || b->owner->write_buffer == i + 1))
            continue;
        uint32_t adj = b->age;
        if (b->saptr == nullptr || b->saptr->in_use == 0)
            adj -= 1000u;
        if (!knl_jnl_io_pending(&b->iosb) && !jnlseg__has_write_record(i + 1)) {
            if ((int32_t)(adj - idle_age) < 0) {
                idle = (int)i;
                idle_age = adj;
            }
        } else if ((int32_t)(adj - pending_age) < 0) {
            pending = (int)i;
            pending_age = adj;
        }
    }
    int v = idle >= 0 ? idle : pending;
    if (v < 0) {
        KNL_BUGCHECK("no segment buffer can be chosen");
        return 0;
    }
    jnlint__complete_buffer_io((uint32_t)v + 1);
    jnl_iobuf_t *b = jnl_g_iobufs[v];
    b->owner = hsd;
    b->disk = (uint8_t)disk;
    b->segment = (uint16_t)segment;
    b->valid = 0;
    b->next_flush_start = 1;
    b->saptr = jnlint__seg(hsd, disk, segment);
    b->jnlfil = &hsd->jnlfil[disk - 1];
    b->age = jnl_g_iobuf_age;
    return (uint16_t)(v + 1);
}

/* ---- Taking a segment for writing ----------------------------------------- */

static void jnlseg__count_segment_got(jnl_hsd_t *hsd)
{
    JNL_CTR(hsd, segments_got)++;
    uint32_t in_use = ++JNL_CTR(hsd, segments_in_use);
    if (in_use > JNL_CTR(hsd, top_segments_used))
        JNL_CTR(hsd, top_segments_used) = in_use;
}

static int jnlseg__is_format_entry(const jnl_zombie_t *z)
{
    return z->entry_nr == 0 && z->mask == 0;
}

/* 1 when a zombie waiting on the zombies-to-kill queue has its delete
   record in segment ref.  Counted per segment as zombies join and leave
   the queue: taking a write segment and the open-time scan ask this for
   every free segment, and a walk of the queue each time made both
   quadratic in a long history. */
static int jnlseg__named_by_kill_queue(jnl_hsd_t *hsd, jnl_segref_t ref)
{
    jnl_segment_t *el = jnlint__seg_of_ref(hsd, ref);
    return el != nullptr && el->nr_zombies_queued_here != 0;
}

void jnlint__kill_queue_append(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    jnlq_append(&hsd->zombies_to_kill, &z->deleted_link);
    jnl_segment_t *el = jnlseg__is_format_entry(z) ? nullptr : jnlint__seg_of_ref(hsd, z->deleted_in);
    if (el != nullptr)
        el->nr_zombies_queued_here++;
}

void jnlint__kill_queue_unlink(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    jnlq_unlink(&z->deleted_link);
    jnl_segment_t *el = jnlseg__is_format_entry(z) ? nullptr : jnlint__seg_of_ref(hsd, z->deleted_in);
    if (el != nullptr) {
        KNL_ASSERT(el->nr_zombies_queued_here > 0);
        el->nr_zombies_queued_here--;
    }
}

static int jnlseg__stale_gone(jnl_hsd_t *hsd, const jnl_zombie_t *z);
static void jnlseg__drop_zombie(jnl_hsd_t *hsd, jnl_zombie_t *z);

/* Drops the zombies tracked by a free segment whose entries can no longer
   be read; returns how many it still tracks. */
static uint32_t jnlseg__drop_stale_deleted(jnl_hsd_t *hsd, jnl_segment_t *el)
{
    jnl_queue_t *q = &el->zombies_deleted_here;
    for (jnl_qlink_t *l = jnlq_first(q); l != nullptr;) {
        jnl_qlink_t *next = jnlq_next(q, l);
        jnl_zombie_t *z = (jnl_zombie_t *)jnlq_member(q, l);
        if (jnlseg__stale_gone(hsd, z)) {
            jnlq_unlink(l);
            el->nr_zombies_deleted_here--;
            jnlseg__drop_zombie(hsd, z);
        }
        l = next;
    }
    return el->nr_zombies_deleted_here;
}

/* Puts a zombie at the front of the zombies-to-kill queue. */
static void jnlseg__kill_queue_push_front(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    jnl_queue_t *q = &hsd->zombies_to_kill;
    jnl_qlink_t *l = &z->deleted_link;
    l->next = q->anchor.next;
    l->prev = &q->anchor;
    q->anchor.next->prev = l;
    q->anchor.next = l;
    if (!jnlseg__is_format_entry(z))
        jnlseg__el(hsd, z->deleted_in)->nr_zombies_queued_here++;
}

/* The free segment to write next: the first on the free list that holds
   no delete record still needed, neither one waiting on the
   zombies-to-kill queue nor one that a vacated segment keeps (without
   reformatting, a vacated segment's delete records stay where they are
   until the segment is written again: its old contents are still read
   by the open-time scan).  Writing over them first would leave their
   entries unprotected until the next flush.  At most a few free segments'
   zombies are checked per taking, so a long free list of segments whose
   delete records still count costs a pass over counters, not over the
   zombies.  When no free segment qualifies, the head is taken and the
   delete records it holds go to the front of the queue, so that they are
   written again right after the record that opens the segment: once per
   reuse of their segment, not each time it is vacated. */
static jnl_segref_t jnlseg__take_free(jnl_hsd_t *hsd)
{
    uint32_t checked = 0;
    for (jnl_segref_t r = hsd->free_head; r; r = jnlseg__el(hsd, r)->next) {
        jnl_segment_t *el = jnlseg__el(hsd, r);
        if (el->nr_zombies_queued_here != 0)
            continue;
        if (el->nr_zombies_deleted_here != 0 && checked < 16) {
            checked++;
            (void)jnlseg__drop_stale_deleted(hsd, el);
        }
        if (el->nr_zombies_deleted_here == 0) {
            jnlint__free_unlink(hsd, r);
            return r;
        }
    }
    jnl_segref_t ref = jnlint__take_free_head(hsd);
    if (ref == 0)
        return ref;
    jnl_segment_t *el = jnlseg__el(hsd, ref);
    jnl_queue_t *q = &hsd->zombies_to_kill;
    if (el->nr_zombies_queued_here != 0) {
        /* Move each zombie named by the segment to the front, their order
           among themselves kept: walked from the front, each goes behind the
           last one moved, and the walk ends with the last of them (the
           segment counts them), not at the end of the queue.  They were
           queued when the segment was left or vacated, so they lie near the
           front; a long queue of other segments' delete records behind them
           is not walked at every taking. */
        uint32_t left = el->nr_zombies_queued_here;
        jnl_qlink_t *behind = &q->anchor;
        for (jnl_qlink_t *l = jnlq_first(q); l != nullptr && left != 0;) {
            jnl_qlink_t *next = jnlq_next(q, l);
            jnl_zombie_t *z = (jnl_zombie_t *)jnlq_member(q, l);
            if (z->deleted_in == ref && !jnlseg__is_format_entry(z)) {
                left--;
                if (l != behind->next) {
                    jnlq_unlink(l);
                    l->next = behind->next;
                    l->prev = behind;
                    behind->next->prev = l;
                    behind->next = l;
                }
                behind = l;
            }
            l = next;
        }
        KNL_ASSERT(left == 0);
    }
    /* The delete records the segment kept since it was vacated, in front
       of those (their order among themselves kept). */
    if (jnlseg__drop_stale_deleted(hsd, el) != 0) {
        jnl_qlink_t *l;
        while ((l = jnlq_last(&el->zombies_deleted_here)) != nullptr) {
            jnl_zombie_t *z = (jnl_zombie_t *)jnlq_member(&el->zombies_deleted_here, l);
            jnlq_unlink(l);
            el->nr_zombies_deleted_here--;
            jnlseg__kill_queue_push_front(hsd, z);
        }
    }
    return ref;
}

void jnlint__open_write_segment(jnl_hsd_t *hsd)
{
    if (hsd->write_buffer)
        return;
    if (hsd->free_head == 0)
        jnlint__extend(hsd, 2);
    jnl_segref_t ref = jnlseg__take_free(hsd);
    if (ref == 0) {
        /* Writes keep a reserve of free segments and deletes check for one
           before they get here. */
        KNL_BUGCHECK("journal has no free segment to write");
        return;
    }
    uint32_t disk = jnl_segref_disk(ref), segment = jnl_segref_segment(ref);
    jnl_segment_t *el = jnlseg__el(hsd, ref);

    hsd->last_segment_id = jnlint_next_segment_id(hsd->last_segment_id);
    el->segment_id = hsd->last_segment_id;
    el->in_use = 0;
    el->header_formatted = 0;
    el->incarnation++;
    jnlint__used_append(hsd, ref);
    hsd->write_location.record_location = jnl_loc_make(disk, segment, JNL_FIRST_OFFSET);

    uint16_t idx = jnlint__select_buffer(hsd, disk, segment);
    hsd->write_buffer = idx;
    jnlint__complete_buffer_io(idx);
    jnl_iobuf_t *b = jnl_iobuf(idx);
    b->valid = 1;
    b->next_flush_start = 1;

    hsd->write_block = 1;
    hsd->block_position = 1;
    hsd->current_block = b->data;
    jnl_block_hdr_t h;
    h.segment_id = el->segment_id;
    h.earliest_segment_id = jnlseg__el(hsd, hsd->used_head)->segment_id;
    h.next_location = hsd->last_record_end.record_location;
    h.first_record_pos = 0;
    memcpy(b->data, &h, sizeof h);
    jnlseg__count_segment_got(hsd);
}

/* ---- Zombies -------------------------------------------------------------- */

/* 1 when the records of the zombie's entry can no longer be found in its
   created-in segment by a scan: block 1 holds the format pattern, or a
   later incarnation of the segment has written its block 1. */
static int jnlseg__stale_gone(jnl_hsd_t *hsd, const jnl_zombie_t *z)
{
    jnl_segment_t *c = jnlint__seg_of_ref(hsd, z->created_in);
    if (c == nullptr || c->header_formatted)
        return 1;
    if (c->incarnation == z->incarnation)
        return 0;
    /* Taken again: its block 1 is on disk unless it is the write segment
       and nothing of it has been written yet. */
    if (z->created_in == jnlseg__write_ref(hsd) && jnl_iobuf(hsd->write_buffer)->next_flush_start <= 1)
        return 0;
    return 1;
}

static void jnlseg__free_zombie(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    jnlint__zombie_put(hsd, z);
    env_get_node_counters()->jnl_potential_zombies_freed++;
}

static void jnlseg__unlink_created(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    if (!jnlq_linked(&z->created_link))
        return;
    jnlq_unlink(&z->created_link);
    jnl_segment_t *c = jnlseg__el(hsd, z->created_in);
    KNL_ASSERT(c->nr_zombies_created_here > 0);
    c->nr_zombies_created_here--;
}

/* Frees a zombie whose deleted link is in no queue. */
static void jnlseg__drop_zombie(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    jnlseg__unlink_created(hsd, z);
    jnlseg__free_zombie(hsd, z);
}

static void jnlseg__to_kill_queue(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    jnlint__kill_queue_append(hsd, z);
}

void jnlint__rewrite_zombie(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    jnl_record_hdr_t h;
    h.entry_nr = z->entry_nr;
    h.record_1_location = z->record_1_location;
    h.record_nr = JNL_RECNR_DELETE;
    h.record_length = (uint16_t)sizeof z->limit;
    h.record_class = z->mask & ~JNL_CLASS_NEW_HDR;
    h.record_version = JNL_RECORD_VERSION;
    z->deleted_in = hsd->used_tail;
    /* The copy lands after whatever the entry got since the delete: it
       names where the delete was made, so that the scan removes only what
       was written before. */
    jnl_delete_limit_t limit = z->limit;
    const jnl_piece_t pieces[2] = {{(uint32_t)sizeof limit, &limit}, {0, nullptr}};
    jnlint__append_record(hsd, &h, pieces);
    hsd->unwritten_data++;
}

/* Tracks the zombie in the write segment and writes its delete record
   there again. */
static void jnlseg__track_and_rewrite(jnl_hsd_t *hsd, jnl_zombie_t *z)
{
    jnlint__open_write_segment(hsd);
    jnl_segment_t *w = jnlseg__el(hsd, hsd->used_tail);
    z->deleted_in = hsd->used_tail;
    jnlq_append(&w->zombies_deleted_here, &z->deleted_link);
    w->nr_zombies_deleted_here++;
    jnlint__rewrite_zombie(hsd, z);
}

void jnlint__rewrite_first_zombie(jnl_hsd_t *hsd)
{
    jnl_qlink_t *l = jnlq_first(&hsd->zombies_to_kill);
    if (l == nullptr)
        return;
    jnl_zombie_t *z = (jnl_zombie_t *)jnlq_member(&hsd->zombies_to_kill, l);
    jnlint__kill_queue_unlink(hsd, z);
    if (jnlseg__is_format_entry(z)) {
        jnl_segment_t *s = jnlint__seg_of_ref(hsd, z->deleted_in);
        /* A segment taken again since its format entry was queued has new
           data in block 1: the format is stale. */
        if (s && s->incarnation == z->incarnation)
            jnlint__queue_format(hsd, jnl_segref_disk(z->deleted_in), jnl_segref_segment(z->deleted_in));
        jnlint__zombie_put(hsd, z);
        return;
    }
    if (jnlseg__stale_gone(hsd, z)) {
        jnlseg__drop_zombie(hsd, z);
        return;
    }
    jnlseg__track_and_rewrite(hsd, z);
}

/* ---- Queued formats ------------------------------------------------------- */

void jnlint__queue_format(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment)
{
    jnl_segment_t *s = jnlint__seg(hsd, disk, segment);
    if (s == nullptr)
        return;
    jnl_format_block_data_t *f =
        (jnl_format_block_data_t *)RDM_CREATE(env_sbs_jnl, hsd->format_queue, jnl_dt_format_block_data);
    f->saved_write_buf_nr = hsd->write_buffer;
    f->saved_write_blk_nr = hsd->write_block;
    f->disk_nr = disk;
    f->segment_nr = segment;
    f->incarnation = s->incarnation;
    hsd->outstanding_formats++;
    JNL_CTR(hsd, seg_fmt_que)++;
}

static void jnlseg__format_block_1(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment)
{
    uint32_t first = JNL_BLOCKS_PER_SEGMENT * (segment - 1) + 1;
    jnlbkt_rt_format_segments(&hsd->jnlfil[disk - 1], first, first);
}

void jnlint__work_off_formats(jnl_hsd_t *hsd)
{
    if (hsd->format_queue == nullptr)
        return;
    uint32_t ctx = 0;
    for (rdm_optr_t r; (r = rdm_find(hsd->format_queue, jnl_dt_format_block_data, &ctx)) != nullptr;) {
        jnl_format_block_data_t *f = (jnl_format_block_data_t *)r;
        /* Wait until the block that was being written when the format was
           queued (it holds the rewritten delete records) is on disk. */
        if (f->saved_write_buf_nr != 0 && f->saved_write_buf_nr == hsd->write_buffer &&
            jnl_iobuf(hsd->write_buffer)->next_flush_start <= f->saved_write_blk_nr) {
            JNL_CTR(hsd, seg_fmt_reque)++;
            ZEB_TRACE(env_sbs_jnl, "fmt format requeued");
            break;
        }
        jnl_segment_t *s = jnlint__seg(hsd, f->disk_nr, f->segment_nr);
        if (s && s->incarnation == f->incarnation) {
            jnlseg__format_block_1(hsd, f->disk_nr, f->segment_nr);
            s->header_formatted = 1;
            JNL_CTR(hsd, seg_fmt_defer)++;
        } else {
            ZEB_TRACE(env_sbs_jnl, "fmt stale format of [%u,%u] dropped", (unsigned)f->disk_nr,
                      (unsigned)f->segment_nr);
        }
        hsd->outstanding_formats--;
        RDM_DELETE(env_sbs_jnl, r);
    }
}

/* ---- Vacating ------------------------------------------------------------- */

/* Zombies whose entry was created in the segment being vacated: their
   delete records must go on protecting the entry until the segment's block
   1 is formatted or rewritten, so none is dropped here.  One whose delete
   record is not tracked anywhere any more is queued to be written again. */
static void jnlseg__created_loop(jnl_hsd_t *hsd, jnl_segment_t *el)
{
    jnl_qlink_t *l;
    while ((l = jnlq_first(&el->zombies_created_here)) != nullptr) {
        jnl_zombie_t *z = (jnl_zombie_t *)jnlq_member(&el->zombies_created_here, l);
        jnlq_unlink(l);
        el->nr_zombies_created_here--;
        if (jnlq_linked(&z->deleted_link))
            continue;
        ZEB_TRACE(env_sbs_jnl, "zw delete record of Entry_Nr: %u queued to be written again",
                  (unsigned)z->entry_nr);
        jnlseg__to_kill_queue(hsd, z);
    }
}

/* Zombies whose delete record lies in the segment being vacated.  mode_q:
   queue them for rewriting (zombies-to-kill); else write them again now.
   Returns the number rewritten or queued. */
static uint32_t jnlseg__deleted_loop(jnl_hsd_t *hsd, jnl_segment_t *el, int mode_q)
{
    uint32_t n = 0;
    jnl_qlink_t *l;
    while ((l = jnlq_first(&el->zombies_deleted_here)) != nullptr) {
        jnl_zombie_t *z = (jnl_zombie_t *)jnlq_member(&el->zombies_deleted_here, l);
        jnlq_unlink(l);
        el->nr_zombies_deleted_here--;
        if (jnlseg__stale_gone(hsd, z)) {
            jnlseg__drop_zombie(hsd, z);
            continue;
        }
        n++;
        if (mode_q)
            jnlseg__to_kill_queue(hsd, z);
        else
            jnlseg__track_and_rewrite(hsd, z);
    }
    return n;
}

static void jnlseg__append_format_entry(jnl_hsd_t *hsd, jnl_segref_t ref, jnl_segment_t *el)
{
    jnl_zombie_t *f = jnlint__zombie_get(hsd);
    f->deleted_in = ref;
    f->incarnation = el->incarnation;
    jnlseg__to_kill_queue(hsd, f);
}

void jnlint__vacate_segment(jnl_hsd_t *hsd, uint32_t disk, uint32_t segment, int initialising)
{
    jnl_segref_t ref = jnl_segref_make(disk, segment);
    jnl_segment_t *el = jnlseg__el(hsd, ref);

    if (initialising || !jnlseg__in_acp()) {
        /* The open-time scan drops the zombies of the segments it frees.
           With reformatting on, a later vacate formats a segment at once,
           delete records and all, so a dropped segment that kept its old
           records could outlive the delete records that cover them: it is
           formatted now, unless it holds delete records that the scan is
           about to write again (the zombies waiting on the queue): those
           must stay until the copies are on disk. */
        if (initialising && jnlseg__in_acp() && hsd->reformat && !el->header_formatted &&
            el->segment_id != JNL_SEGID_NONE && !jnlseg__named_by_kill_queue(hsd, ref)) {
            jnlseg__format_block_1(hsd, disk, segment);
            el->header_formatted = 1;
            JNL_CTR(hsd, seg_fmt_direct)++;
        }
        jnlint__used_unlink(hsd, ref);
        jnlint__free_append(hsd, ref);
        return;
    }
    KNL_ASSERT(jnlseg__vacate_depth++ < 10);

    /* Inside a record append that just left its write segment: nothing may
       be appended now (the outer record is half copied), so every delete
       record of the segment waits on the zombies-to-kill queue; they are
       written again at the next flush fill, or after the next record when
       this segment becomes the write segment again. */
    int in_switch = hsd->write_buffer == 0;
    if (!in_switch)
        jnlint__open_write_segment(hsd);

    jnlseg__created_loop(hsd, el);
    if (!hsd->reformat) {
        /* Nothing formats the segment: its delete records stay readable on
           the disk, and the segment keeps tracking their zombies until it
           is taken for writing again (jnlseg__take_free writes them again
           then).  Written again at every vacate instead, each copy's own
           segment, left with nothing but delete records, was vacated in
           turn and the same records went round and round. */
        (void)jnlseg__drop_stale_deleted(hsd, el);
        jnlint__used_unlink(hsd, ref);
        el->header_formatted = 0;
    } else {
        int mode_q = in_switch || el->nr_zombies_deleted_here >= (uint32_t)hsd->max_delwri;
        uint32_t n = jnlseg__deleted_loop(hsd, el, mode_q);
        KNL_ASSERT(el->nr_zombies_deleted_here == 0);
        KNL_ASSERT(el->nr_zombies_created_here == 0);
        jnlint__used_unlink(hsd, ref);
        if (mode_q && n > 0) {
            jnlseg__append_format_entry(hsd, ref, el);
            el->header_formatted = 0;
        } else if (n > 0) {
            (void)jnlint__request_flush(hsd);
            jnlint__queue_format(hsd, disk, segment);
            el->header_formatted = 0;
        } else {
            jnlseg__format_block_1(hsd, disk, segment);
            el->header_formatted = 1;
            JNL_CTR(hsd, seg_fmt_direct)++;
        }
    }
    jnlint__free_append(hsd, ref);
    JNL_CTR(hsd, segments_freed)++;
    if (JNL_CTR(hsd, segments_in_use) > 0)
        JNL_CTR(hsd, segments_in_use)--;
    jnlseg__vacate_depth--;
}

/* ---- Destroying records ---------------------------------------------------- */

uint32_t jnlint__nr_segments_used(uint32_t length, uint32_t offset)
{
    if (length + offset <= 15915u)
        return 1;
    return ((((offset & 0x1FFu) + length + 503u) / 498u) + (offset >> 9) + 31u) >> 5;
}

/* The segment reached from ref by n steps along the used list (0 past its end). */
static jnl_segref_t jnlseg__used_step(jnl_hsd_t *hsd, jnl_segref_t ref, uint32_t n)
{
    while (ref && n--)
        ref = jnlseg__el(hsd, ref)->next;
    return ref;
}

void jnlint__free_segments_of_record(jnl_hsd_t *hsd, jnl_record_t *rec, int initialising)
{
    jnl_segref_t s_ref = jnl_segref_of_loc(rec->location);
    uint32_t sid = jnlseg__el(hsd, s_ref)->segment_id;

    /* E: the segment where the next record begins (shared with it). */
    uint32_t e;
    jnl_qlink_t *nl = jnlq_next(&hsd->record_queue, &rec->jnl_link);
    if (nl == nullptr)
        e = sid + 42u;
    else
        e = jnlseg__el(hsd, jnl_segref_of_loc(((jnl_record_t *)jnlq_member(&hsd->record_queue, nl))->location))
                ->segment_id;
    if (!jnlint_segid_earlier(sid, e))
        return;

    /* P: the segment where the previous record ends (shared with it). */
    uint32_t p = sid - 1u;
    jnl_qlink_t *pl = jnlq_prev(&hsd->record_queue, &rec->jnl_link);
    if (pl) {
        jnl_record_t *prev = (jnl_record_t *)jnlq_member(&hsd->record_queue, pl);
        uint32_t n = jnlint__nr_segments_used(prev->record_length, jnl_loc_offset(prev->location));
        jnl_segref_t end = jnlseg__used_step(hsd, jnl_segref_of_loc(prev->location), n - 1);
        if (end)
            p = jnlseg__el(hsd, end)->segment_id;
    }

    uint32_t n = jnlint__nr_segments_used(rec->record_length, jnl_loc_offset(rec->location));
    jnl_segref_t ref = s_ref;
    for (uint32_t i = 0; i < n && ref; i++) {
        jnl_segment_t *el = jnlseg__el(hsd, ref);
        jnl_segref_t next = el->next;
        if (el->segment_id != p && el->segment_id != e) {
            el->in_use = 0;
            if (!initialising && !jnlint__segment_busy(hsd, ref))
                jnlint__vacate_segment(hsd, jnl_segref_disk(ref), jnl_segref_segment(ref), 0);
        }
        ref = next;
    }
}

/* Pins the segments after the first that a record at loc of length len
   spans (following the used list); returns how many segments it spans. */
static uint32_t jnlseg__pin_span(jnl_hsd_t *hsd, uint32_t loc, uint32_t len)
{
    uint32_t n = jnlint__nr_segments_used(len, jnl_loc_offset(loc));
    jnl_segref_t ref = jnl_segref_of_loc(loc);
    for (uint32_t i = 1; i < n && ref; i++) {
        ref = jnlseg__el(hsd, ref)->next;
        if (ref)
            jnlseg__el(hsd, ref)->pinned++;
    }
    return n;
}

/* Unpins what jnlseg__pin_span pinned for the entry's record 1; the
   segments left idle (at most max) are returned for vacating. */
static uint32_t jnlseg__unpin_span(jnl_hsd_t *hsd, jnl_entry_t *entry, jnl_segref_t *idle, uint32_t max)
{
    uint32_t k = 0;
    jnl_segref_t ref = jnl_segref_of_loc(entry->record_1_location);
    for (uint32_t i = 1; i < entry->record_1_pinned && ref; i++) {
        ref = jnlseg__el(hsd, ref)->next;
        if (ref == 0)
            break;
        jnl_segment_t *el = jnlseg__el(hsd, ref);
        KNL_ASSERT(el->pinned > 0);
        el->pinned--;
        if (!jnlint__segment_busy(hsd, ref) && k < max)
            idle[k++] = ref;
    }
    return k;
}

/* Where the next record will be written: the write segment's id and the
   write location (past the last segment's end when none is open). */
static jnl_delete_limit_t jnlseg__write_position(jnl_hsd_t *hsd)
{
    jnl_delete_limit_t p = {0, 0};
    jnl_segref_t w = jnlseg__write_ref(hsd);
    if (w != 0) {
        p.segment_id = jnlseg__el(hsd, w)->segment_id;
        p.location = hsd->write_location.record_location;
    } else if (hsd->used_tail != 0) {
        p.segment_id = jnlseg__el(hsd, hsd->used_tail)->segment_id;
        p.location = jnl_loc_make(jnl_segref_disk(hsd->used_tail), jnl_segref_segment(hsd->used_tail), 0x3FFFu);
    }
    return p;
}

/* 1 when the record matches the delete: a class in the mask, and written
   before the limit when there is one. */
static int jnlseg__deleted_by(jnl_hsd_t *hsd, const jnl_record_t *rec, uint32_t mask, const jnl_delete_limit_t *before)
{
    if ((rec->record_class & mask) == 0)
        return 0;
    if (before == nullptr)
        return 1;
    jnl_segment_t *el = jnlint__seg(hsd, jnl_loc_disk(rec->location), jnl_loc_segment(rec->location));
    if (el == nullptr)
        return 0;
    jnl_delete_limit_t at = {el->segment_id, rec->location};
    return jnlint_limit_earlier(&at, before);
}

int jnlint__destroy_records(jnl_hsd_t *hsd, const jnl_je_id_t *je_id, uint32_t mask,
                            const jnl_delete_limit_t *before, int initialising)
{
    jnl_entry_t *entry = jnlint__find_entry(hsd, je_id);
    if (entry == nullptr)
        return 0;
    mask &= ~JNL_CLASS_NEW_HDR;
    /* The delete record follows at once (after rewritten delete records at
       most): nothing of the entry lies past this point, and whatever the
       entry gets from now on does. */
    jnl_delete_limit_t made_at = jnlseg__write_position(hsd);

    /* Does the entry keep a record? */
    int survives = 0;
    for (jnl_qlink_t *l = jnlq_first(&entry->records); l && !survives; l = jnlq_next(&entry->records, l))
        survives = !jnlseg__deleted_by(hsd, (jnl_record_t *)jnlq_member(&entry->records, l), mask, before);

    int destroyed = 0;
    jnl_qlink_t *l = jnlq_first(&entry->records);
    while (l) {
        jnl_qlink_t *next = jnlq_next(&entry->records, l);
        jnl_record_t *rec = (jnl_record_t *)jnlq_member(&entry->records, l);
        if (jnlseg__deleted_by(hsd, rec, mask, before)) {
            /* The open-time scan creates an entry only from its record 1:
               while later records live, record 1 must stay readable on
               disk, so the segments it runs into stay pinned.  Its first
               segment stays busy with the entry itself. */
            if (rec->record_nr == 1 && survives)
                entry->record_1_pinned = jnlseg__pin_span(hsd, rec->location, rec->record_length);
            jnlint__free_segments_of_record(hsd, rec, initialising);
            jnlint__remove_record(hsd, rec); /* active records - 1 */
            destroyed = 1;
        }
        l = next;
    }
    if (jnlq_empty(&entry->records)) {
        if (entry->record_1_pinned) {
            jnl_segref_t idle[8];
            uint32_t n_idle = jnlseg__unpin_span(hsd, entry, idle, 8);
            entry->record_1_pinned = 0;
            for (uint32_t i = 0; i < n_idle && !initialising; i++)
                jnlint__vacate_segment(hsd, jnl_segref_disk(idle[i]), jnl_segref_segment(idle[i]), 0);
        }
        jnlint__remove_entry(hsd, entry); /* active entries - 1 */
    }

    /* Zombies are kept only where vacating works them off (the ACP);
       elsewhere a vacated segment simply goes to the free list. */
    if (initialising || !jnlseg__in_acp())
        return destroyed;

    jnl_segref_t c = jnl_segref_of_loc(je_id->record_1_location);
    jnl_segref_t w = hsd->used_tail;
    if (c == w || jnlint__seg_of_ref(hsd, c) == nullptr)
        return destroyed;
    if (jnlint__segment_busy(hsd, c)) {
        /* A delete that removed nothing writes no delete record, so there is
           nothing to keep. */
        if (!destroyed)
            return 0;
        jnl_segment_t *ce = jnlseg__el(hsd, c), *we = jnlseg__el(hsd, w);
        jnl_zombie_t *z = jnlint__zombie_get(hsd);
        z->entry_nr = je_id->entry_nr;
        z->record_1_location = je_id->record_1_location;
        z->mask = mask;
        z->created_in = c;
        z->deleted_in = w;
        z->incarnation = ce->incarnation;
        z->limit = made_at;
        jnlq_append(&ce->zombies_created_here, &z->created_link);
        ce->nr_zombies_created_here++;
        jnlq_append(&we->zombies_deleted_here, &z->deleted_link);
        we->nr_zombies_deleted_here++;
        env_get_node_counters()->jnl_potential_zombies_got++;
    } else {
        jnlint__vacate_segment(hsd, jnl_segref_disk(c), jnl_segref_segment(c), 0);
    }
    return destroyed;
}

/* ---- Enlarging a disk's segment array ------------------------------------ */

void jnlint__enlarge_segarr(jnl_hsd_t *hsd, uint32_t disk, uint32_t old_blocks, uint32_t new_blocks)
{
    uint32_t u = old_blocks / JNL_BLOCKS_PER_SEGMENT, t = new_blocks / JNL_BLOCKS_PER_SEGMENT;
    if (t <= u)
        return;
    jnl_segment_t *old = hsd->segarr[disk - 1];
    jnl_segment_t *arr = (jnl_segment_t *)RDM_CALLOC(env_sbs_jnl, (size_t)t * sizeof(jnl_segment_t));
    if (u)
        memcpy(arr, old, (size_t)u * sizeof(jnl_segment_t));

    for (uint32_t i = 0; i < JNL_NR_IOBUFS; i++) {
        jnl_iobuf_t *b = jnl_g_iobufs[i];
        if (b && b->saptr && old && b->saptr >= old && b->saptr < old + u)
            b->saptr = arr + (b->saptr - old);
    }
    for (uint32_t i = 0; i < u; i++) {
        jnlq_moved(&arr[i].entries_created_here, &old[i].entries_created_here);
        jnlq_moved(&arr[i].zombies_created_here, &old[i].zombies_created_here);
        jnlq_moved(&arr[i].zombies_deleted_here, &old[i].zombies_deleted_here);
    }
    jnlint__poscache_clear(0);
    if (old)
        RDM_FREE(env_sbs_jnl, old);
    hsd->segarr[disk - 1] = arr;
    hsd->nr_segments[disk - 1] = t;

    for (uint32_t i = u; i < t; i++) {
        jnl_segment_t *el = &arr[i];
        el->segment_id = JNL_SEGID_NONE;
        jnlq_init(&el->entries_created_here, (uint32_t)offsetof(jnl_entry_t, seg_link));
        jnlq_init(&el->zombies_created_here, (uint32_t)offsetof(jnl_zombie_t, created_link));
        jnlq_init(&el->zombies_deleted_here, (uint32_t)offsetof(jnl_zombie_t, deleted_link));
        el->header_formatted = 1;
        jnlint__free_append(hsd, jnl_segref_make(disk, i + 1));
    }
}

/* ---- Close ------------------------------------------------------------------ */

void jnlint_free_zombies_to_kill(jnl_hsd_t *hsd)
{
    jnl_qlink_t *l;
    while ((l = jnlq_first(&hsd->zombies_to_kill)) != nullptr) {
        jnl_zombie_t *z = (jnl_zombie_t *)jnlq_member(&hsd->zombies_to_kill, l);
        jnlint__kill_queue_unlink(hsd, z);
        jnlseg__drop_zombie(hsd, z);
    }
    /* The zombies still tracked by their segments go with the journal. */
    for (uint32_t d = 0; d < JNL_MAX_DISKS; d++) {
        jnl_segment_t *arr = hsd->segarr[d];
        for (uint32_t s = 0; arr && s < hsd->nr_segments[d]; s++) {
            jnl_segment_t *el = &arr[s];
            while ((l = jnlq_first(&el->zombies_deleted_here)) != nullptr) {
                jnl_zombie_t *z = (jnl_zombie_t *)jnlq_member(&el->zombies_deleted_here, l);
                jnlq_unlink(l);
                el->nr_zombies_deleted_here--;
                jnlseg__drop_zombie(hsd, z);
            }
        }
    }
}
