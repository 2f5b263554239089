// Record I/O on journals made and opened by journal management: extension,
// a journal that cannot grow, and what an open finds after a close.
#include "jnl_fixture.h"

#include "knl/knl_file.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"

#include "tests/common/tmpfs_child.h"

#include <map>

#include <sys/stat.h>

#include <unistd.h>

using namespace jnltest;

namespace {

// This host is node "nodea" at 10.9.9.9 for the resolver of these tests,
// so that the own node has a name for its journal files.
int nodea_fwd(const char *, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (max < 1)
        return 0;
    const uint8_t a[4] = {10, 9, 9, 9};
    memcpy(addrs[0], a, 4);
    snprintf(canon, canon_size, "nodea.example.com");
    return 1;
}
int nodea_rev(const uint8_t addr[4], char *name, size_t size)
{
    if (addr[0] != 10 || addr[1] != 9 || addr[2] != 9 || addr[3] != 9)
        return 0;
    snprintf(name, size, "nodea.example.com");
    return 1;
}

class JnlOpen : public ::testing::Test {
protected:
    fs::path root, jroot;
    jnl_channel_t chan = nullptr;

    static void SetUpTestSuite()
    {
        env_all_first_calls();
        jnl_first_call();
        evt_listen_ex(flush_sbs, flush_code, on_flush, "jnl test flush");
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_jnlopen_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        setenv("ZEB_SCAN_ALL", "1", 1);
        knl_file_test_reset(nullptr);
        env_set_process_role(env_role_cli);
        env_prm_detach_space();
        ASSERT_NE(env_prm_create_space(), nullptr);
        for (uint32_t sbs : {env_sbs_err, env_sbs_zeb, env_sbs_knl, env_sbs_jnl, env_sbs_jam})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        ASSERT_EQ(err_set_log_files(0, 0, 1, "jnl.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
        jroot = root / "jroot";
        fs::create_directories(jroot / "DISK0");
        std::ofstream(root / "zeb.ini") << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << jroot.string()
                                        << "\n";
        knl_n2id_test_reset();
        knl_n2id_test_set_resolver(nodea_fwd, nodea_rev);
        knl_net_set_preference(2, 0);
        jnl_startup();
        flush_events().clear();
    }

    void TearDown() override
    {
        if (chan != nullptr) {
            EXPECT_EQ(jnl_close_journal(chan), ZEB_STS_OK);
        }
        for (int i = 0; i < 20; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
        knl_net_set_preference(2, 1);
        knl_n2id_test_set_resolver(nullptr, nullptr);
        knl_n2id_test_reset();
        knl_flush_all_log_buffers();
        unsetenv("ZEB_SCAN_ALL");
        env_prm_detach_space();
        env_set_process_role(env_role_application);
        fs::remove_all(root);
        zeb_test_restore_root();
        knl_file_test_reset(nullptr);
    }

    void create(uint32_t segments, uint32_t max_segments)
    {
        jnl_all_disks_description_t r;
        memset(&r, 0, sizeof r);
        r.nr_disks = 1;
        std::string d = (jroot / "DISK0").string() + "/";
        snprintf(r.dskdsc[0].dde_disk_name, sizeof r.dskdsc[0].dde_disk_name, "%s", d.c_str());
        r.dskdsc[0].dde_disk_name_length = (uint32_t)d.size();
        r.dskdsc[0].dde_desi_nr_blox = segments * 32;
        r.dskdsc[0].dde_maxi_nr_blox = max_segments * 32;
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
    }
    void open() { ASSERT_EQ(jnl_open_journal(nullptr, flush_sbs, 1, &chan, flush_code), ZEB_STS_OK); }
    void close()
    {
        ASSERT_EQ(jnl_close_journal(chan), ZEB_STS_OK);
        chan = nullptr;
    }
    std::string file_path() const
    {
        for (auto &e : fs::recursive_directory_iterator(jroot))
            if (e.is_regular_file())
                return e.path().string();
        return "";
    }
    void flush_and_wait()
    {
        jnl_ticket_t t = 0;
        if (!zeb_sts_ok(jnl_flush_to_disk(chan, &t)))
            return;
        EXPECT_TRUE(zeb_test_pump(
            [&] {
                for (auto &e : flush_events())
                    if (e.channel == chan && e.ticket_nr >= t)
                        return true;
                return false;
            },
            5000));
    }
    zeb_status_t write(jnl_je_id_t *id, uint32_t cls, const std::vector<uint8_t> &data)
    {
        jnl_piece_t p[2] = {{(uint32_t)data.size(), (void *)data.data()}, {0, nullptr}};
        return jnl_write_record(chan, id, cls, p);
    }
    // Writes whole-segment records until free segments reach n.
    void use_segments_down_to(int32_t n)
    {
        while (chan->free_segments > n) {
            jnl_je_id_t id = {0, 0};
            ASSERT_EQ(write(&id, 1, pattern_data(15000, 1)), ZEB_STS_OK);
        }
    }
};

TEST_F(JnlOpen, ExtensionWhenFewSegmentsAreFree)
{
    create(16, 64);
    open();
    ASSERT_EQ(chan->segments_in_files, 16);
    // 11 free: a write needs no extension
    use_segments_down_to(11);
    jnl_je_id_t id = {0, 0};
    ASSERT_EQ(write(&id, 1, pattern_data(10, 1)), ZEB_STS_OK);
    EXPECT_EQ(chan->segments_in_files, 16);
    use_segments_down_to(10);
    uint32_t extends = env_get_node_counters()->jnl_lcl_extends;
    // 10 free: the write first grows the journal by 26 - 10 segments
    ASSERT_EQ(write(&id, 1, pattern_data(10, 2)), ZEB_STS_OK);
    EXPECT_EQ(env_get_node_counters()->jnl_lcl_extends, extends + 1);
    EXPECT_EQ(chan->segments_in_files, 32);
    EXPECT_EQ(chan->free_segments, 26);
    EXPECT_EQ(chan->defn.dskdsc[0].dde_usable_nr_blox, 32u * 32);

    std::string path = file_path();
    std::vector<uint8_t> f = slurp(path);
    // 32 whole segments after the header (the kernel's extension also
    // writes the block past the last one)
    ASSERT_GE(f.size(), (32u * 32 + 1) * 512);
    ASSERT_LT(f.size(), (33u * 32 + 1) * 512);
    // the new segments carry the format pattern, and the file has no holes
    const uint8_t *pat = jnlint__format_pattern();
    for (uint32_t s = 17; s <= 32; s++)
        EXPECT_EQ(0, memcmp(f.data() + ((s - 1) * 32 + 1) * 512, pat, JNL_SEGMENT_SIZE)) << s;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE((uint64_t)st.st_blocks * 512, (uint64_t)st.st_size);
    uint32_t mx, total, used;
    ASSERT_EQ(jnl_get_usage(chan, &mx, &total, &used), ZEB_STS_OK);
    EXPECT_EQ(mx, 64u * 16384);
    EXPECT_EQ(total, 32u * 16384);
}

TEST_F(JnlOpen, AJournalAtItsMaximumIsFull)
{
    create(14, 14);
    open();
    zeb_status_t s = ZEB_STS_OK;
    for (int i = 0; i < 100 && s == ZEB_STS_OK; i++) {
        jnl_je_id_t id = {0, 0};
        s = write(&id, 1, pattern_data(15000, (uint32_t)i));
    }
    EXPECT_EQ(s, (zeb_status_t)0xFF94009A);
    EXPECT_EQ(chan->segments_in_files, 14);
    EXPECT_EQ(slurp(file_path()).size(), (14u * 32 + 1) * 512);
}

// The disk fills before the journal reaches its maximum: the extension that
// finds no room leaves the file as it was, writes are refused as full, and
// every record that was accepted and flushed reads back.  The disk is a
// 1 MB tmpfs in a private mount namespace of a child process.
TEST_F(JnlOpen, AFullDiskRefusesWritesAsFull)
{
    std::string fails;
    bool mounted = zeb_test_in_tmpfs_child((jroot / "DISK0").string(), "size=1m", [&]() {
        std::string fails;
        auto check = [&](bool ok, const char *what) {
            if (!ok)
                fails += std::string("failed: ") + what + "\n";
        };
        create(16, 4000);
        open();
        zeb_status_t s = ZEB_STS_OK;
        std::vector<jnl_je_id_t> ids;
        for (uint32_t i = 0; i < 200 && s == ZEB_STS_OK; i++) {
            jnl_je_id_t id = {0, 0};
            s = write(&id, 1, pattern_data(15000, i));
            if (s == ZEB_STS_OK)
                ids.push_back(id);
        }
        check(s == (zeb_status_t)0xFF94009A, "the write after the disk filled is refused as full");
        check(chan->segments_in_files < 64, "the journal stopped growing at the disk's size");
        struct stat st;
        check(stat(file_path().c_str(), &st) == 0 && (uint64_t)st.st_blocks * 512 >= (uint64_t)st.st_size,
              "the file has no holes");
        flush_and_wait();
        for (size_t i = 0; i < ids.size(); i++) {
            std::vector<uint8_t> got(15000);
            jnl_piece_t b[2] = {{15000, got.data()}, {0, nullptr}};
            uint16_t nr = 1;
            uint32_t len = 0, cls = 0;
            int32_t ver = 0;
            check(jnl_read_record(chan, &ids[i], &nr, b, &len, &cls, &ver) == ZEB_STS_OK &&
                      got == pattern_data(15000, (uint32_t)i),
                  "an accepted record reads back");
        }
        close();
        open();
        check(chan->active_entries == (int32_t)ids.size(), "the reopened journal holds every accepted record");
        close();
        if (HasFailure())
            fails += "failed: a check of the fixture in the child\n";
        return fails;
    }, &fails);
    if (!mounted)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    EXPECT_EQ(fails, "");
}

// What was flushed comes back at the next open, deleted entries do not,
// and an entry whose delete was refused does.
TEST_F(JnlOpen, ReopenFindsTheFlushedLiveRecords)
{
    create(20, 20);
    open();
    std::vector<jnl_je_id_t> ids(300, jnl_je_id_t{0, 0});
    for (uint32_t i = 0; i < ids.size(); i++) {
        ASSERT_EQ(write(&ids[i], 0x1, pattern_data(100 + i, i)), ZEB_STS_OK);
        if (i % 3 == 0) {
            ASSERT_EQ(write(&ids[i], 0x2, pattern_data(50, i + 1000)), ZEB_STS_OK);
        }
    }
    for (uint32_t i = 0; i < ids.size(); i += 4)
        ASSERT_EQ(jnl_delete_records(chan, &ids[i], 0x3), ZEB_STS_OK);
    for (uint32_t i = 3; i < ids.size(); i += 6)
        ASSERT_EQ(jnl_delete_records(chan, &ids[i], 0x2), ZEB_STS_OK);
    // Every fourth entry went whole; a deleted later record leaves its entry.
    const uint32_t live = 300 - 75;
    uint32_t count = 0;
    ASSERT_EQ(jnl_get_entry_count(chan, &count), ZEB_STS_OK);
    EXPECT_EQ(count, live);
    flush_and_wait();
    close();
    EXPECT_EQ(jnl_get_entry_count(nullptr, &count), ZEB_STS_CHNNOTOPE);

    open();
    // The scan's count of what it found, before anything is read.
    ASSERT_EQ(jnl_get_entry_count(chan, &count), ZEB_STS_OK);
    EXPECT_EQ(count, live);
    std::map<std::pair<uint32_t, uint16_t>, std::vector<uint8_t>> found;
    uint32_t ctx = 0;
    for (;;) {
        std::vector<uint8_t> buf(1000);
        jnl_piece_t p[2] = {{1000, buf.data()}, {0, nullptr}};
        jnl_je_id_t id;
        uint16_t nr;
        uint32_t len, cls;
        int32_t ver;
        if (jnl_read_next_record(chan, &ctx, &id, &nr, 0, p, &len, &cls, &ver) != ZEB_STS_OK)
            break;
        buf.resize(len);
        found[{id.entry_nr, nr}] = buf;
    }
    size_t want = 0;
    for (uint32_t i = 0; i < ids.size(); i++) {
        bool gone = i % 4 == 0;
        auto r1 = found.find({ids[i].entry_nr, 1});
        EXPECT_EQ(r1 != found.end(), !gone) << i;
        if (r1 != found.end()) {
            EXPECT_EQ(r1->second, pattern_data(100 + i, i)) << i;
            want++;
        }
        if (i % 3 == 0) {
            bool r2_gone = gone || i % 6 == 3;
            EXPECT_EQ(found.count({ids[i].entry_nr, 2}) == 1, !r2_gone) << i;
            want += r2_gone ? 0 : 1;
        }
    }
    EXPECT_EQ(found.size(), want);
    // new entries after an open continue the numbering
    jnl_je_id_t id = {0, 0};
    ASSERT_EQ(write(&id, 1, pattern_data(5, 5)), ZEB_STS_OK);
    EXPECT_GT(id.entry_nr, ids.back().entry_nr);
    ASSERT_EQ(jnl_get_entry_count(chan, &count), ZEB_STS_OK);
    EXPECT_EQ(count, live + 1);
}

// Record 1 deleted while the entry keeps record 2: the segment that only
// record 1 filled is free again and may be reformatted or reused, so the
// next open cannot read record 1 back.  Record 2 must still come back.
TEST_F(JnlOpen, ALaterRecordOutlivesItsDeletedRecord1)
{
    create(20, 20);
    open();
    jnl_je_id_t id = {0, 0};
    ASSERT_EQ(write(&id, 0x1, pattern_data(40000, 1)), ZEB_STS_OK); // segments 1..3
    ASSERT_EQ(write(&id, 0x2, pattern_data(300, 2)), ZEB_STS_OK);
    uint32_t seg1 = jnl_loc_segment(id.record_1_location);
    int32_t free_before = chan->free_segments;
    ASSERT_EQ(jnl_delete_records(chan, &id, 0x1), ZEB_STS_OK);
    // The middle segment, which only record 1 filled, stays in use while a
    // later record of the entry lives: the scan needs record 1 whole.
    EXPECT_EQ(chan->free_segments, free_before);
    flush_and_wait();
    // Should that segment still be overwritten (damage, or a journal
    // written before it was kept), record 2 must survive without record 1.
    jnlbkt_rt_format_segments(&chan->jnlfil[0], seg1 * 32 + 1, seg1 * 32 + 1);
    close();

    open();
    std::vector<uint8_t> got(300);
    jnl_piece_t p[2] = {{300, got.data()}, {0, nullptr}};
    uint16_t nr = 2;
    uint32_t len = 0, cls = 0;
    int32_t ver = 0;
    ASSERT_EQ(jnl_read_record(chan, &id, &nr, p, &len, &cls, &ver), ZEB_STS_OK);
    EXPECT_EQ(got, pattern_data(300, 2));
    nr = 1;
    EXPECT_EQ(jnl_read_record(chan, &id, &nr, p, &len, &cls, &ver), ZEB_STS_FATAL(JNL_STS_RNF));
    // and the entry is whole again for the journal's users
    ASSERT_EQ(write(&id, 0x4, pattern_data(10, 3)), ZEB_STS_OK);
    ASSERT_EQ(jnl_delete_records(chan, &id, 0x6), ZEB_STS_OK);
    EXPECT_EQ(chan->active_entries, 0);
}

// A delete record for an entry that got records of the deleted class after
// the delete, written again by hand after them: an ordinary copy (what
// journals written before copies carried their limit hold) removes every
// earlier record of the class, new ones too, as it always did; a copy that
// names where the delete was made removes only what lies before; a named
// point past the copy itself is damage and counts as the copy's own place.
TEST_F(JnlOpen, DeleteRecordCopiesReadAsTheirFormSays)
{
    struct copy_case_t {
        const char *name;
        int form; // 0 ordinary, 1 limited to the delete, 2 limited past itself
        bool new_record_kept;
    } cases[] = {{"ordinary copy", 0, false}, {"copy naming the delete", 1, true}, {"copy naming a later point", 2, false}};
    create(20, 20);
    open();
    std::vector<jnl_je_id_t> ids;
    std::vector<jnl_delete_limit_t> made_at;
    for (size_t i = 0; i < std::size(cases); i++) {
        jnl_je_id_t id = {0, 0};
        ASSERT_EQ(write(&id, 0x1, pattern_data(100, (uint32_t)i)), ZEB_STS_OK);
        ASSERT_EQ(write(&id, 0x2, pattern_data(200, (uint32_t)i)), ZEB_STS_OK);
        jnl_segment_t *w = jnlint__seg(chan, jnl_segref_disk(chan->used_tail), jnl_segref_segment(chan->used_tail));
        made_at.push_back({w->segment_id, chan->write_location.record_location});
        ASSERT_EQ(jnl_delete_records(chan, &id, 0x2), ZEB_STS_OK);
        ASSERT_EQ(write(&id, 0x2, pattern_data(300, (uint32_t)i)), ZEB_STS_OK); // record 2 again
        ids.push_back(id);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        jnl_record_hdr_t h = {ids[i].entry_nr, ids[i].record_1_location, JNL_RECNR_DELETE, 0, 0x2, 0};
        jnl_delete_limit_t limit = made_at[i];
        if (cases[i].form == 2)
            limit.segment_id += 5;
        jnl_piece_t p[2] = {{8, &limit}, {0, nullptr}};
        if (cases[i].form != 0)
            h.record_length = 8;
        jnlint__append_record(chan, &h, cases[i].form != 0 ? p : nullptr);
        chan->unwritten_data++;
    }
    flush_and_wait();
    close();

    open();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        std::vector<uint8_t> got(400);
        jnl_piece_t p[2] = {{400, got.data()}, {0, nullptr}};
        uint16_t nr = 1;
        uint32_t len = 0, cls = 0;
        int32_t ver = 0;
        ASSERT_EQ(jnl_read_record(chan, &ids[i], &nr, p, &len, &cls, &ver), ZEB_STS_OK);
        EXPECT_EQ(len, 100u);
        nr = 2;
        zeb_status_t sts = jnl_read_record(chan, &ids[i], &nr, p, &len, &cls, &ver);
        if (cases[i].new_record_kept) {
            ASSERT_EQ(sts, ZEB_STS_OK);
            got.resize(len);
            EXPECT_EQ(got, pattern_data(300, (uint32_t)i)); // the new record 2, not the deleted one
        } else {
            EXPECT_EQ(sts, ZEB_STS_FATAL(JNL_STS_RNF));
        }
    }
    EXPECT_EQ(chan->active_records, 4); // records 1, and the one new record 2 kept
}

} // namespace
