// A journal opened by hand over a real file: the file is created and
// formatted as journal management does, the control block is built with
// every segment free, and the records go through the real write, read,
// delete and flush paths, the segment buffers and the kernel's file I/O.
#ifndef ZEB_TESTS_JNL_CORE_JNL_FIXTURE_H
#define ZEB_TESTS_JNL_CORE_JNL_FIXTURE_H

#include <gtest/gtest.h>

#include "jnl/jnl_int.h"
#include "knl/knl.h"
#include "knl/knl_file.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/pump.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/test_root.h"

namespace jnltest {

namespace fs = std::filesystem;

// Event of the flush reports in these tests.
constexpr uint32_t flush_sbs = env_sbs_jnl;
// Must be the code that open() stores in flush_evt_code and that SetUpTestSuite listens on; if
// they differ, flush() waits in vain for its event.
constexpr uint32_t flush_code = 9;

// The static inside an inline function gives one list for the whole program, shared by on_flush,
// which appends, and flush(), which searches it.
inline std::vector<jnl_flushmsg_t> &flush_events()
{
    static std::vector<jnl_flushmsg_t> v;
    return v;
}

// Copies the message out, so the list does not depend on how long the event's data lives. On a
// wrong length the assertion returns before anything is recorded.
inline void on_flush(uint32_t, uint32_t, void *data, uint32_t len)
{
    jnl_flushmsg_t m;
    ASSERT_EQ(len, sizeof m);
    memcpy(&m, data, sizeof m);
    flush_events().push_back(m);
}

// A file that cannot be opened gives an empty vector, not an error, so check the size before
// indexing.
inline std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian read with no bounds check: off + 3 must lie inside b. Widening each byte before
// the shift keeps the top one out of the sign bit of an int.
inline uint32_t u32_at(const std::vector<uint8_t> &b, size_t off)
{
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 | (uint32_t)b[off + 3] << 24;
}
inline uint16_t u16_at(const std::vector<uint8_t> &b, size_t off) { return (uint16_t)(b[off] | b[off + 1] << 8); }

// File offset of data position pos of block k of segment s (1-based).
inline size_t file_off(uint32_t s, uint32_t k, uint32_t pos)
{
    // Block 0 of the file is the definition block, and positions count from 1 after a 14-byte
    // block header. Segment 1, block 1, position 1 is 512 + 14 = 526; the same place in segment 2
    // is 33 * 512 + 14 = 16910.
    return (size_t)(32 * (s - 1) + k) * 512 + 13 + pos;
}

class JnlCore : public ::testing::Test {
protected:
    fs::path root;
    std::string path;
    jnl_hsd_t *hsd = nullptr;

    static void SetUpTestSuite()
    {
        env_all_first_calls();
        jnl_first_call();
        evt_listen_ex(flush_sbs, flush_code, on_flush, "jnl test flush");
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_jnlcore_XXXXXX";
        // mkdtemp writes the final name into tmpl, which therefore has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        knl_file_test_reset(nullptr);
        env_prm_detach_space();
        ASSERT_NE(env_prm_create_space(), nullptr);
        for (uint32_t sbs : {env_sbs_err, env_sbs_zeb, env_sbs_knl, env_sbs_jnl})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        ASSERT_EQ(err_set_log_files(0, 0, 1, "jnl.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
        jnl_startup();
        // Tickets restart at 1 for each control block, and a new block may get the address of a
        // freed one, so an old event left here could satisfy flush() too early.
        flush_events().clear();
        drain();
    }

    void TearDown() override
    {
        // A test that has already called close() left hsd null, so the journal is not closed
        // twice.
        if (hsd != nullptr)
            close();
        drain();
        knl_flush_all_log_buffers();
        env_prm_detach_space();
        fs::remove_all(root);
        zeb_test_restore_root();
        knl_file_test_reset(nullptr);
    }

    // Creates the file with `segments` formatted segments (the maximum is
    // max_segments) and opens a control block over it.
    void open(uint32_t segments, uint32_t max_segments = 0)
    {
        if (max_segments == 0)
            max_segments = segments;
        path = (root / "NODEA.J00").string();
        // This handle serves only to create and format the file; it is closed and released before
        // the control block opens the same path through its own handle.
        knl_jnlfil_t f = {-1, 0, nullptr};
        std::vector<char> defn(KNL_JNL_DEFN_SIZE, 0);
        ASSERT_EQ(knl_jnl_open_create(&f, path.c_str(), defn.data()), ZEB_STS_OK);
        ASSERT_EQ(jnlbkt__format_segments(&f, 1, segments * 32), ZEB_STS_OK);
        ASSERT_EQ(knl_jnl_file_close(&f), 0);
        knl_jnl_release_file(&f);

        hsd = (jnl_hsd_t *)RDM_CALLOC(env_sbs_jnl, sizeof(jnl_hsd_t));
        knl_net_get_my_full_id(&hsd->jnl_node_id);
        for (auto &jf : hsd->jnlfil)
            jf = knl_jnlfil_t{-1, 0, nullptr};
        ASSERT_EQ(knl_jnl_runtime_open(&hsd->jnlfil[0], path.c_str()), ZEB_STS_OK);
        hsd->defn.nr_disks = 1;
        jnl_one_disk_description_t &d = hsd->defn.dskdsc[0];
        // Sizes are in blocks, 32 to a segment: 3 segments give 96. The definition block is not
        // counted.
        d.dde_alq_nr_blox = d.dde_usable_nr_blox = d.dde_desi_nr_blox = segments * 32;
        d.dde_maxi_nr_blox = max_segments * 32;
        snprintf(d.dde_file_name, sizeof d.dde_file_name, "%s", path.c_str());
        d.dde_file_name_length = (uint32_t)strlen(d.dde_file_name);
        hsd->segments_in_files = (int32_t)segments;
        hsd->maximum_segments = (int32_t)max_segments;
        hsd->last_segment_id = 2; // a journal without data: the first segment gets id 3
        jnlq_init(&hsd->record_queue, offsetof(jnl_record_t, jnl_link));
        // A zombie is linked here and in zombies_deleted_here through the same deleted_link, so it
        // can be in only one of these queues at a time. created_link is separate and lets it stay
        // in zombies_created_here as well.
        jnlq_init(&hsd->zombies_to_kill, offsetof(jnl_zombie_t, deleted_link));
        hsd->format_queue =
            (jnl_format_block_hdr_t *)RDM_CREATE(env_sbs_jnl, nullptr, jnl_dt_format_block_hdr);
        hsd->segarr[0] = (jnl_segment_t *)RDM_CALLOC(env_sbs_jnl, segments * sizeof(jnl_segment_t));
        hsd->nr_segments[0] = segments;
        for (uint32_t s = 0; s < segments; s++) {
            jnl_segment_t *e = &hsd->segarr[0][s];
            e->segment_id = JNL_SEGID_NONE;
            // True because jnlbkt__format_segments has already written the pattern over these
            // blocks.
            e->header_formatted = 1;
            jnlq_init(&e->entries_created_here, offsetof(jnl_entry_t, seg_link));
            jnlq_init(&e->zombies_created_here, offsetof(jnl_zombie_t, created_link));
            jnlq_init(&e->zombies_deleted_here, offsetof(jnl_zombie_t, deleted_link));
            // References count disks and segments from 1 while the array counts from 0. Appending
            // in rising order leaves segment 1 at the head of the free list.
            jnlint__free_append(hsd, jnl_segref_make(1, s + 1));
        }
        jnlint__make_iobufs();
        hsd->valid_mark = JNL_VALID_MARK;
        hsd->flush_evt_sbs = flush_sbs;
        hsd->flush_evt_code = flush_code;
        hsd->next_ticket = 1;
        jnlint__channel_add(hsd);
    }

    // What close does with the control block, less the flush.
    void close()
    {
        // The buffers are shared between channels, so only those owned by this one are completed.
        // This comes before the buffers are released and the file is closed.
        for (uint32_t i = 1; i <= JNL_NR_IOBUFS; i++)
            if (jnl_g_iobufs[i - 1] && jnl_g_iobufs[i - 1]->owner == hsd)
                jnlint__complete_buffer_io(i);
        // An id of 0 means no timer is pending. A pending one is cancelled while the control block
        // still exists.
        if (hsd->flush_timer_id)
            tim_cancel_timer_id(hsd->flush_timer_id);
        jnlint__end_hold(hsd);
        jnlint_free_zombies_to_kill(hsd);
        RDM_DELETE(env_sbs_jnl, hsd->format_queue);
        jnlint__channel_remove(hsd);
        jnlint__free_index(hsd);
        jnlint__free_zombie_slots(hsd);
        jnlint__release_iobufs(hsd);
        // EXPECT instead of ASSERT, so that a failed close still goes on to free the memory and
        // clear hsd.
        EXPECT_EQ(knl_jnl_runtime_close(&hsd->jnlfil[0]), ZEB_STS_OK);
        knl_jnl_release_file(&hsd->jnlfil[0]);
        RDM_FREE(env_sbs_jnl, hsd->segarr[0]);
        hsd->valid_mark = JNL_CLOSED_MARK;
        RDM_FREE(env_sbs_jnl, hsd);
        hsd = nullptr;
        jnlint__poscache_clear(0);
    }

    // Runs the event loop until cond holds (or 5 s pass).
    bool pump_until(const std::function<bool()> &cond, int ms = 5000) { return zeb_test_pump(cond, ms); }
    // A few turns of the loop with nothing to wait for.
    void drain()
    {
        // Each turn serves timers first and then events, so an event queued by a timer is
        // delivered in the same turn. Nothing sleeps here: a timer that is not yet due stays
        // pending.
        for (int i = 0; i < 20; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
    }

    zeb_status_t write(jnl_je_id_t *id, uint32_t cls, const std::vector<uint8_t> &data)
    {
        // The piece list ends with a zero-length entry. For empty data the call starts at that
        // terminator, which passes a list without pieces.
        jnl_piece_t p[2] = {{(uint32_t)data.size(), (void *)data.data()}, {0, nullptr}};
        return jnl_write_record(hsd, id, cls, data.empty() ? &p[1] : p);
    }

    // Flushes and waits for the event that covers the ticket.
    jnl_ticket_t flush()
    {
        // An event with a higher ticket also counts: ticket 3 is covered by an event for 5. If the
        // flush call fails, the function returns at once without waiting.
        jnl_ticket_t t = 0;
        zeb_status_t s = jnl_flush_to_disk(hsd, &t);
        if (!zeb_sts_ok(s))
            return t;
        EXPECT_TRUE(pump_until([&] {
            for (auto &e : flush_events())
                if (e.channel == hsd && e.ticket_nr >= t)
                    return true;
            return false;
        }));
        return t;
    }

    std::vector<uint8_t> file() const { return slurp(path); }
    std::string log_text() const
    {
        // Lines still held in the log buffers would otherwise be missing from the file read next.
        knl_flush_all_log_buffers();
        std::vector<uint8_t> b = slurp((root / "log" / "jnl.log").string());
        return std::string(b.begin(), b.end());
    }
};

// The i >> 8 term keeps the data from repeating every 256 bytes, so misplaced blocks show up. With
// seed 1, byte 0 is 31, byte 1 is 38 and byte 256 is 32.
inline std::vector<uint8_t> pattern_data(uint32_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed * 31u + i * 7u + (i >> 8));
    return v;
}

} // namespace jnltest

#endif
