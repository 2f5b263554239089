// Journal flush and write completion: flush requests become a zero-second
// timer, so that every request of one loop turn joins one disk write; the
// handler completes the current block and writes the blocks not yet
// written; each finished write is reported with the channel's flush event.
// One flush write is outstanding at a time: what is appended while it is on
// its way waits for its completion and goes to the disk in the next write,
// so that under load each write carries the records of many callers.
// Under load a flush that could start is also held back briefly while the
// callers expect more requests soon (jnl_flush_hint): a lone caller's flush
// never waits.
#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "knl/knl_io.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <algorithm>
#include <string.h>

namespace {

// The one channel holding a flush back: the short timer is one per process.
jnl_hsd_t *jnl__holder;

uint64_t jnl__word(jnl_hsd_t *hsd)
{
    return (uint64_t)(uintptr_t)hsd;
}

void jnl__drop_hold(jnl_hsd_t *hsd)
{
    hsd->hold_until_us = 0;
    if (jnl__holder == hsd) {
        jnl__holder = nullptr;
        knl_io_cancel_short_timer(jnl__word(hsd));
    }
}

// Whether a flush that could start now is held back.  Only while the
// callers expect more requests, and only after a write has been timed: the
// hold lasts at most that write's time (capped), so what it adds to a
// request's wait is bounded by one more write, against writes that carry
// more requests each.  The short timer, or a hint of 0, ends it.
bool jnl__hold(jnl_hsd_t *hsd)
{
    int64_t now = knl_io_now_us();
    if (hsd->hold_until_us != 0) {
        if (now < hsd->hold_until_us && hsd->flush_hint != 0 && jnl__holder == hsd) {
            knl_io_set_short_timer(env_sbs_jnl, JNL_EVT_FLUSH_REQD, jnl__word(hsd), hsd->hold_until_us - now);
            return true;
        }
        jnl__drop_hold(hsd);
        return false;
    }
    if (hsd->flush_hint == 0 || hsd->last_write_us <= 0 || (jnl__holder != nullptr && jnl__holder != hsd))
        return false;
    int64_t hold = std::min<int64_t>(hsd->last_write_us, JNL_FLUSH_HOLD_MAX_US);
    hsd->hold_until_us = now + hold;
    jnl__holder = hsd;
    knl_io_set_short_timer(env_sbs_jnl, JNL_EVT_FLUSH_REQD, jnl__word(hsd), hold);
    return true;
}

} // namespace

void jnlint__end_hold(jnl_hsd_t *hsd)
{
    jnl__drop_hold(hsd);
}

int jnlint__request_flush(jnl_hsd_t *hsd)
{
    if (hsd->flush_pending)
        return 1;
    if (hsd->unwritten_data == 0)
        return 0;
    hsd->flush_pending = 1;
    jnl_hsd_t *data = hsd;
    (void)tim_set_timer(env_sbs_jnl, JNL_EVT_FLUSH_REQD, &data, sizeof data, 0, &hsd->flush_timer_id);
    return 1;
}

zeb_status_t jnl_flush_to_disk(jnl_channel_t chan, jnl_ticket_t *ticket)
{
    if (chan == nullptr)
        return ZEB_STS_CHNNOTOPE;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    *ticket = hsd->next_ticket;
    if (jnlint__request_flush(hsd)) {
        JNL_CTR(hsd, stsucc_flush)++;
        return ZEB_STS_OK;
    }
    JNL_CTR(hsd, stfail_flush)++;
    return ZEB_STS_FATAL(ZEB_STS_NOFLUSH);
}

void jnl_flush_hint(jnl_channel_t chan, uint32_t more)
{
    if (chan == nullptr)
        return;
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    hsd->flush_hint = more;
    // Nothing more to wait for: the held flush goes at the next turn.
    if (more == 0 && hsd->hold_until_us != 0) {
        jnl__drop_hold(hsd);
        if (hsd->flush_pending && hsd->flush_timer_id == 0 && hsd->outstanding_writes == 0) {
            hsd->flush_pending = 0;
            jnlint__request_flush(hsd);
        }
    }
}

void jnl_flush_alone(jnl_channel_t chan, int alone)
{
    if (chan == nullptr)
        return;
    jnlint__get_data_ptr(chan)->flush_alone = alone != 0 ? 1 : 0;
}

void jnlint_flush_reqd_callback(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (jnl_g_iobufs[0] == nullptr) {
        env_node_counters_t *c = env_get_node_counters();
        ZEB_TRACE(env_sbs_jnl, "rw don't flush-journal closed! cntrs: global = %d, lcl = %u, rmt = %u",
                  (int)(jnl_g_open_local + jnl_g_open_remote), c->jnl_lcl_open_journals,
                  c->jnl_rmt_open_journals);
        return;
    }
    jnl_hsd_t *hsd = nullptr;
    if (data == nullptr || len != sizeof hsd)
        return;
    memcpy(&hsd, data, sizeof hsd);
    // A channel closed after its timer expired: nothing of it is left.
    if (!jnlint__channel_is_open(hsd))
        return;
    hsd->flush_timer_id = 0;
    // A write on its way: the flush stays pending and starts as soon as
    // that write completes, with everything appended until then.
    if (!hsd->flush_pending || hsd->outstanding_writes != 0)
        return;
    // Other zero-second timers this turn (link traffic, completions): wait
    // one more turn so that what they write joins this flush, but only a
    // few turns, or a steady stream of them would hold the flush back.
    if (tim_immediate_timer_pending() && hsd->flush_postponed < JNL_FLUSH_MAX_POSTPONE) {
        hsd->flush_postponed++;
        hsd->flush_pending = 0;
        jnlint__request_flush(hsd);
        return;
    }
    hsd->flush_postponed = 0;
    if (jnl__hold(hsd))
        return;
    jnlint_start_flush(hsd);
}

void jnlint_start_flush(jnl_hsd_t *hsd)
{
    env_get_node_counters()->jnl_wc_start_flush_calls++;
    if (hsd->write_buffer == 0) {
        hsd->flush_pending = 0;
        return;
    }
    uint16_t wb = hsd->write_buffer;
    uint16_t b = hsd->write_block;
    ZEB_TRACE(env_sbs_jnl, "rw fill %u bytes in block with dummy records",
              (unsigned)(JNL_BLOCK_DATA + 1u - hsd->block_position));
    // Only whole blocks go to the disk: complete this one, with delete
    // records that must be written again where there are any.
    while (hsd->write_buffer == wb && hsd->write_block == b) {
        if (!jnlq_empty(&hsd->zombies_to_kill)) {
            jnlint__rewrite_first_zombie(hsd);
        } else {
            jnl_record_hdr_t filler = {0, 0, JNL_RECNR_DELETE, 0, 0, 0};
            jnlint__append_record(hsd, &filler, nullptr);
        }
    }
    // Carried into a new segment: the old one was written up to block 32
    // on the way.
    if (hsd->write_buffer == wb && hsd->write_block != 1)
        jnlint__start_flush(hsd, b);
}

void jnlint__start_flush(jnl_hsd_t *hsd, uint32_t last)
{
    jnl_iobuf_t *buf = jnl_iobuf(hsd->write_buffer);
    uint32_t first = buf->next_flush_start;
    uint32_t nr_blocks_to_write = last + 1u - first;
    KNL_ASSERT(last >= first && nr_blocks_to_write > 0);
    KNL_ASSERT(nr_blocks_to_write <= 32);
    buf->next_flush_start = (uint16_t)(last + 1u);
    auto *wr = (jnl_write_sync_data_t *)RDM_CREATE(env_sbs_jnl, nullptr, jnl_dt_write_sync_data);
    wr->iobuf_idx = hsd->write_buffer - 1u;
    wr->flush_ast_ticket_nr = hsd->next_ticket++;
    wr->p_iosb = knl_jnl_alloc_flush_block();
    wr->sd_hsdptr = hsd;
    hsd->outstanding_writes++;
    knl_jnlfil_t *f = &hsd->jnlfil[buf->disk - 1];
    buf->jnlfil = f;
    // Started before the call: a write done in this thread is over on return.
    hsd->write_started_us = knl_io_now_us();
    if (hsd->flush_alone != 0)
        knl_jnl_write_here_next();
    zeb_status_t sts = knl_jnl_runtime_write(f, (buf->segment - 1u) * JNL_BLOCKS_PER_SEGMENT + first,
                                             buf->data + (first - 1u) * JNL_BLOCK_SIZE,
                                             nr_blocks_to_write * JNL_BLOCK_SIZE, wr->p_iosb,
                                             jnlint__write_complete, hsd);
    // A journal that cannot be written is no journal: the records that
    // callers were told are safe would not be.
    if (!zeb_sts_ok(sts))
        KNL_DIED_DOING("knl_jnl_runtime_write", sts);
    JNL_CTR(hsd, disk_writes)++;
    JNL_CTR(hsd, blocks_written) += nr_blocks_to_write;
    hsd->flush_pending = 0;
    hsd->unwritten_data = 0;
    // The callers' hints count the requests that may join the next write.
    hsd->flush_hint = 0;
    hsd->flush_alone = 0;
    jnl__drop_hold(hsd);
}

static void jnl__flush_event(jnl_hsd_t *hsd, jnl_ticket_t ticket)
{
    jnl_flushmsg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.channel = hsd;
    msg.ticket_nr = ticket;
    if ((int32_t)(ticket - hsd->last_reported_ticket) > 0)
        hsd->last_reported_ticket = ticket;
    env_get_node_counters()->jnl_wc_flush_events++;
    (void)evt_gen(hsd->flush_evt_sbs, hsd->flush_evt_code, &msg, sizeof msg);
}

void jnlint__write_complete(void *param)
{
    env_node_counters_t *c = env_get_node_counters();
    c->jnl_wc_calls++;
    auto *hsd = (jnl_hsd_t *)param;
    // The completion of a write of a channel that was closed meanwhile: the
    // close completed its writes already.
    if (!jnlint__channel_is_open(hsd))
        return;
    hsd->last_write_us = knl_io_now_us() - hsd->write_started_us;
    uint32_t ctx = 0;
    jnl_write_sync_data_t *wr;
    while ((wr = (jnl_write_sync_data_t *)rdm_find(nullptr, jnl_dt_write_sync_data, &ctx)) != nullptr) {
        if (knl_jnl_io_pending(wr->p_iosb)) {
            c->jnl_wc_pending++;
            continue;
        }
        if (wr->sd_hsdptr != hsd) {
            c->jnl_wc_other_hsdptr++;
            continue;
        }
        jnl__flush_event(hsd, wr->flush_ast_ticket_nr);
        jnlint__free_write_record(wr);
        jnlint__work_off_formats(hsd);
    }
    // The flush that waited for the writes on their way starts now, not a
    // loop turn later: the time a request waits is at most one disk write.
    if (hsd->outstanding_writes == 0 && hsd->flush_pending && hsd->flush_timer_id == 0) {
        hsd->flush_postponed = 0;
        if (!jnl__hold(hsd))
            jnlint_start_flush(hsd);
    }
}

void jnlint__free_write_record(jnl_write_sync_data_t *wr)
{
    jnl_hsd_t *hsd = wr->sd_hsdptr;
    RDM_DELETE(env_sbs_jnl, wr);
    hsd->outstanding_writes--;
}

void jnlint__complete_write_record(jnl_write_sync_data_t *wr)
{
    // The write is on the disk (writes are synchronous); its completion
    // routine will find nothing left to report, so report it now: a caller
    // waiting for this ticket would otherwise wait for ever.
    knl_jnl_check_io_done(wr->p_iosb);
    jnl_hsd_t *hsd = wr->sd_hsdptr;
    jnl__flush_event(hsd, wr->flush_ast_ticket_nr);
    jnlint__free_write_record(wr);
    // A flush that waited for this write: this runs inside an append or a
    // buffer's take-over, where no write may start, so it is asked for
    // again from the loop.
    if (hsd->outstanding_writes == 0 && hsd->flush_pending && hsd->flush_timer_id == 0) {
        hsd->flush_pending = 0;
        jnlint__request_flush(hsd);
    }
}
