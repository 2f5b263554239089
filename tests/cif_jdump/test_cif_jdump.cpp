// DUMP JOURNAL on a journal whose records this test writes itself, in the
// transaction engine's layout: the test process takes the role of the
// command server with no request current (the dump then runs all its steps
// at once) and runs command lines as a request would.  What is checked: the
// record lines and bodies, the selection by every qualifier, the final
// states and statistics, the refusals, /RAW_DATA's file and its
// confinement, and a damaged journal file.
#include "../jnl_man/jnl_man_fixture.h"

#include "cif/cif_command.h"
#include "cif/cif_jdump.h"
#include "cif/cif_out.h"
#include "crm/crm.h"
#include "runtime/utl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace jnlman_test;

// The output layer expands tabs into blanks at its own tab stops: texts are
// compared with every run of blanks and tabs as one blank.
std::string norm(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        bool blank = ch == ' ' || ch == '\t';
        if (blank && !out.empty() && out.back() == ' ')
            continue;
        out += blank ? ' ' : ch;
    }
    return out;
}

bool has(const std::string &text, const std::string &piece)
{
    return norm(text).find(norm(piece)) != std::string::npos;
}

size_t count(const std::string &text, const std::string &piece)
{
    const std::string t = norm(text);
    const std::string p = norm(piece);
    size_t n = 0;
    for (size_t at = t.find(p); at != std::string::npos; at = t.find(p, at + 1))
        n++;
    return n;
}

struct tx_t {
    uint32_t id[7];
    const char *user;
};

class CifJdump : public JnlFixture {
protected:
    std::vector<std::string> lines;
    zeb_status_t status = ZEB_STS_OK;
    jnl_channel_t chan = nullptr;
    jnl_je_id_t partition_entry{};

    static void collect(const char *line, void *ctx) { static_cast<CifJdump *>(ctx)->lines.emplace_back(line); }

    void SetUp() override
    {
        JnlFixture::SetUp();
        if (HasFatalFailure())
            return;
        jnl_all_disks_description_t req = make_request({{"DISK0", 1000, 1000}});
        ASSERT_EQ(jnl_create_journal(&req), ZEB_STS_OK) << log();
        env_set_process_role(env_role_comserv);
        configure_output(10000, 8);
        cifoutp_set_request_sink(collect, this);
        cifoutp_set_request_status(&status);
    }

    void TearDown() override
    {
        cifoutp_set_request_sink(nullptr, nullptr);
        cifoutp_set_request_status(nullptr);
        JnlFixture::TearDown();
    }

    // Opens the journal for writing (as the ACP would) ...
    void open_for_writing()
    {
        env_set_process_role(env_role_acp);
        knl_net_full_id_t own;
        knl_net_get_my_full_id(&own);
        ASSERT_EQ(jnl_open_journal(&own, env_sbs_crm, 1, &chan, 0), ZEB_STS_OK) << log();
    }
    // ... and closes it, which writes everything out.
    void close_journal()
    {
        ASSERT_EQ(jnl_close_journal(chan), ZEB_STS_OK);
        chan = nullptr;
        env_set_process_role(env_role_comserv);
    }

    static crm_jnl_record_hdr_t header(uint32_t cls, const tx_t *tx, const jnl_je_id_t &pjr)
    {
        crm_jnl_record_hdr_t h;
        std::memset(&h, 0, sizeof h);
        h.hdr_len = CRM_JNL_HDR_LEN;
        h.jrc_class = cls;
        if (tx != nullptr) {
            std::memcpy(h.tx_id, tx->id, sizeof h.tx_id);
            std::snprintf(h.fe_user, sizeof h.fe_user, "%s", tx->user);
            h.tx_start_time.l2 = 0x1000;
        }
        h.pjr_entry = pjr;
        std::snprintf(h.fac_name, sizeof h.fac_name, "%s", "FAC1");
        return h;
    }

    void write(jnl_je_id_t *entry, uint32_t cls, const tx_t *tx, const std::vector<uint8_t> &body,
               const jnl_je_id_t &pjr)
    {
        crm_jnl_record_hdr_t h = header(cls, tx, pjr);
        jnl_piece_t p[3] = {{sizeof h, &h}, {(uint32_t)body.size(), (void *)body.data()}, {0, nullptr}};
        if (body.empty())
            p[1] = {0, nullptr};
        ASSERT_EQ(jnl_write_record(chan, entry, cls, p), ZEB_STS_OK);
    }

    static void put(std::vector<uint8_t> &b, size_t at, uint32_t v)
    {
        if (b.size() < at + 4)
            b.resize(at + 4);
        std::memcpy(b.data() + at, &v, 4);
    }
    static std::vector<uint8_t> enq(uint32_t nr, const std::string &msg)
    {
        std::vector<uint8_t> b(16);
        put(b, 0, 3);
        put(b, 4, 1);
        put(b, 8, nr);
        put(b, 12, (uint32_t)msg.size());
        b.insert(b.end(), msg.begin(), msg.end());
        b.push_back(0);
        return b;
    }
    static std::vector<uint8_t> vote(uint32_t csn, uint8_t state)
    {
        std::vector<uint8_t> b(44, 0);
        put(b, 0, 3);
        put(b, 4, 1);
        put(b, 8, 2);
        b[12] = state;
        put(b, 16, csn);
        put(b, 20, 2);
        b[24] = 2;
        return b;
    }
    static std::vector<uint8_t> partition(const char *name)
    {
        std::vector<uint8_t> b(136, 0);
        put(b, 8, 136);
        std::memcpy(b.data() + 12, name, std::strlen(name));
        put(b, 76, 3);
        put(b, 84, 1);
        put(b, 92, 112);
        put(b, 112 + 4, 0);
        put(b, 112 + 8, 4);
        put(b, 112 + 12, 0);
        put(b, 104, 128);
        put(b, 108, 132);
        std::memcpy(b.data() + 128, "100", 4);
        std::memcpy(b.data() + 132, "199", 4);
        return b;
    }

    const tx_t a{{0xa, 1, 2, 3, 4, 5, 6}, "alice"};
    const tx_t b{{0xb, 1, 2, 3, 4, 5, 6}, "bob"};
    const tx_t c{{0xc, 1, 2, 3, 4, 5, 6}, "carol"};
    const tx_t d{{0xd, 1, 2, 3, 4, 5, 6}, "dave"};

    // A transaction (d) read before the partition record, the partition
    // PRT1, then a (two messages and a vote: voted), b (a vote alone, then
    // a commit: done), c (a message, then an abort) and one record of a
    // class no dump expects.
    void write_journal()
    {
        ASSERT_NO_FATAL_FAILURE(open_for_writing());
        const jnl_je_id_t none{};
        jnl_je_id_t ed{};
        ASSERT_NO_FATAL_FAILURE(write(&ed, CRM_JRC_ENQ, &d, enq(1, "early"), jnl_je_id_t{99, 99}));
        partition_entry = {};
        ASSERT_NO_FATAL_FAILURE(write(&partition_entry, CRM_JRC_PARTITION, nullptr, partition("PRT1"), none));
        jnl_je_id_t ea{}, eb{}, ec{}, ex{};
        ASSERT_NO_FATAL_FAILURE(write(&ea, CRM_JRC_ENQ, &a, enq(1, "hello"), partition_entry));
        ASSERT_NO_FATAL_FAILURE(write(&ea, CRM_JRC_ENQ, &a, enq(2, "world"), partition_entry));
        ASSERT_NO_FATAL_FAILURE(write(&ea, CRM_JRC_VOTE, &a, vote(7, 1), partition_entry));
        ASSERT_NO_FATAL_FAILURE(write(&eb, CRM_JRC_VOTE, &b, vote(8, 4), partition_entry));
        ASSERT_NO_FATAL_FAILURE(write(&eb, CRM_JRC_COMMIT, &b, {}, partition_entry));
        ASSERT_NO_FATAL_FAILURE(write(&ec, CRM_JRC_ENQ, &c, enq(1, "gone"), partition_entry));
        ASSERT_NO_FATAL_FAILURE(write(&ec, CRM_JRC_ABORT, &c, {}, partition_entry));
        ASSERT_NO_FATAL_FAILURE(write(&ex, CRM_JRC_DONE, &c, {}, partition_entry));
        ASSERT_NO_FATAL_FAILURE(close_journal());
    }

    zeb_status_t run(const std::string &line)
    {
        lines.clear();
        status = ZEB_STS_OK;
        (void)cifcommand_process_one_command(line.c_str());
        return status;
    }

    std::string output() const
    {
        std::string all;
        for (const std::string &l : lines)
            all += l;
        return all;
    }

    // The text of the final-state block of the transaction whose id text is given.
    std::string tx_block(const std::string &tid) const
    {
        std::string all = output();
        size_t at = all.find("txid            =  " + tid);
        if (at == std::string::npos)
            return "";
        size_t end = all.find("TX  #", at);
        size_t stats = all.find("Journal Record Statistics", at);
        if (end == std::string::npos || (stats != std::string::npos && stats < end))
            end = stats;
        return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
};

TEST(CifJdumpHelpers, KeywordsHexDumpAndSegmentNames)
{
    const struct {
        const char *keyword;
        uint32_t bit;
    } rows[] = {
        {"ABORT", 0x8},          {"COMMIT", 0x4},        {"DONE", 0x400},      {"EXCEPTION", 0x200},
        {"EX", 0x200},           {"ENQ", 0x1},           {"E", 0x1},           {"INFO", 0x10000},
        {"PARTITION", 0x20000},  {"PA", 0x20000},        {"PRI_DONE", 0x10},   {"PRI_FORGET", 0x40},
        {"PRI_START", 0x100},    {"PREPARE", 0x800},     {"PREP", 0},          {"PRX", 0},
        {"SEND", 0x1},           {"SEC_DONE", 0x20},     {"SEC_DOWN", 0x80},   {"S", 0x80},
        {"VOTED", 0x2},          {"XYZ", 0},             {"", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(cifjnl_record_class_bit(r.keyword), r.bit) << r.keyword;

    const uint8_t bytes[20] = {'A', 'B', 0, 1, 'z', 0x7F, 0x80, 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'L', 'M'};
    const uint8_t *cursor = bytes;
    uint32_t left = 18, offset = 0;
    char line[160];
    cifjnl_hex_dump_line(line, sizeof line, &offset, &cursor, &left);
    EXPECT_STREQ(line, "    000000  41 42 00 01 7A 7F 80 71 72 73 74 75 76 77 78 79  AB..z..qrstuvwxy\n");
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(offset, 16u);
    cifjnl_hex_dump_line(line, sizeof line, &offset, &cursor, &left);
    EXPECT_STREQ(line, "    000010  4C 4D                                            LM              \n");
    EXPECT_EQ(left, 0u);

    EXPECT_STREQ(cifjnl_segment_type_name(0), "unsigned longword");
    EXPECT_STREQ(cifjnl_segment_type_name(17), "unsigned quadword");
    EXPECT_STREQ(cifjnl_segment_type_name(18), "?");
    EXPECT_STREQ(cifjnl_segment_type_name(0xFFFFFFFFu), "?");
}

TEST_F(CifJdump, EmptyJournalGivesZeroStatisticsAndNoHeading)
{
    ASSERT_EQ(run("DUMP JOURNAL"), ZEB_STS_OK) << output();
    EXPECT_FALSE(has(output(), "Final Tx States")) << output();
    EXPECT_TRUE(has(output(), "Journal Record Statistics")) << output();
    EXPECT_TRUE(has(output(), "  total records processed   =  0\n")) << output();
    EXPECT_EQ(cifjnl_dumps_running(), 0u);
}

TEST_F(CifJdump, FinalStatesAndStatisticsWithoutQualifiers)
{
    ASSERT_NO_FATAL_FAILURE(write_journal());
    ASSERT_EQ(run("DUMP JOURNAL"), ZEB_STS_OK) << output();
    std::string all = output();
    EXPECT_FALSE(has(all, "Record #")) << all;
    EXPECT_TRUE(has(all, "\n\n    Final Tx States\n ===================================\n")) << all;
    EXPECT_EQ(count(all, "TX  #"), 4u) << all;
    // The final state of each transaction, and its counts.
    EXPECT_TRUE(has(tx_block("a,1,2,3,4,5,6"), "final tx state  =  zeb_tx_jnl_voted")) << all;
    EXPECT_TRUE(has(tx_block("a,1,2,3,4,5,6"), "number of enqs  =  2")) << all;
    EXPECT_TRUE(has(tx_block("a,1,2,3,4,5,6"), "num of records  =  3")) << all;
    EXPECT_TRUE(has(tx_block("a,1,2,3,4,5,6"), "commit_seq_nr   =  7")) << all;
    EXPECT_TRUE(has(tx_block("a,1,2,3,4,5,6"), "fe user         =  alice")) << all;
    EXPECT_TRUE(has(tx_block("a,1,2,3,4,5,6"), "partition names =  PRT1")) << all;
    // A vote alone is done, and a commit after it does not change that.
    EXPECT_TRUE(has(tx_block("b,1,2,3,4,5,6"), "final tx state  =  zeb_tx_jnl_done")) << all;
    EXPECT_TRUE(has(tx_block("c,1,2,3,4,5,6"), "final tx state  =  zeb_tx_jnl_abort")) << all;
    // Read before any partition record: no name.
    EXPECT_TRUE(has(tx_block("d,1,2,3,4,5,6"), "final tx state  =  zeb_tx_jnl_sending")) << all;
    EXPECT_TRUE(has(tx_block("d,1,2,3,4,5,6"), "partition names =  <NONE FOUND>")) << all;
    // The class that no dump expects is skipped with a line.
    EXPECT_TRUE(has(all, "SKIPPING UNEXPECTED Record Class 1024\n")) << all;
    // Statistics: 8 transaction records and one partition record.
    EXPECT_TRUE(has(all, "  total records processed   =  9\n")) << all;
    EXPECT_TRUE(has(all, "   send       =  4\n")) << all;
    EXPECT_TRUE(has(all, "   vote       =  2\n")) << all;
    EXPECT_TRUE(has(all, "   commit     =  1\n")) << all;
    EXPECT_TRUE(has(all, "   abort      =  1\n")) << all;
    EXPECT_TRUE(has(all, "   partition  =  1\n")) << all;
    EXPECT_TRUE(has(all, " restart recovery txns   =  1\n")) << all;

    ASSERT_EQ(run("DUMP JOURNAL/STATISTICS"), ZEB_STS_OK) << output();
    EXPECT_FALSE(has(output(), "Final Tx States")) << output();
    EXPECT_FALSE(has(output(), "TX  #")) << output();
    EXPECT_TRUE(has(output(), "  total records processed   =  9\n")) << output();

    // The same through the index's absence: the search finds the same states.
    setenv("ZEB_SLOW_DUMP_JOURNAL", "1", 1);
    ASSERT_EQ(run("DUMP JOURNAL"), ZEB_STS_OK) << output();
    unsetenv("ZEB_SLOW_DUMP_JOURNAL");
    EXPECT_EQ(output(), all);
}

// Hundreds of transactions whose records come back after many others
// (the index finds each one again, through its batches of new states),
// ids of every width of word, and commit sequence numbers past 2^31
// (printed as the signed numbers they always were).
TEST_F(CifJdump, ManyInterleavedTransactionsKeepTheirStatesAndTexts)
{
    constexpr uint32_t n = 600;
    ASSERT_NO_FATAL_FAILURE(open_for_writing());
    partition_entry = {};
    ASSERT_NO_FATAL_FAILURE(write(&partition_entry, CRM_JRC_PARTITION, nullptr, partition("PRT1"), jnl_je_id_t{}));
    std::vector<tx_t> txs(n);
    std::vector<jnl_je_id_t> entries(n);
    for (uint32_t t = 0; t < n; t++) {
        txs[t] = {{t, 0, 0xF, 0x10, 0xFFFFFFFFu, 0x80000000u, 0xABCDE + t}, "user"};
        ASSERT_NO_FATAL_FAILURE(write(&entries[t], CRM_JRC_ENQ, &txs[t], enq(1, "m"), partition_entry));
    }
    // Every third transaction's vote names a second partition.
    jnl_je_id_t second{};
    ASSERT_NO_FATAL_FAILURE(write(&second, CRM_JRC_PARTITION, nullptr, partition("PRT2"), jnl_je_id_t{}));
    for (uint32_t t = n; t-- > 0;) {
        uint32_t csn = t == n - 1 ? 0xFFFFFFFFu : t == n - 2 ? 0x80000000u : t * 1000003u;
        ASSERT_NO_FATAL_FAILURE(
            write(&entries[t], CRM_JRC_VOTE, &txs[t], vote(csn, 1), t % 3 == 0 ? second : partition_entry));
    }
    ASSERT_NO_FATAL_FAILURE(close_journal());

    ASSERT_EQ(run("DUMP JOURNAL"), ZEB_STS_OK) << output();
    const std::string all = output();
    EXPECT_EQ(count(all, "TX  #"), (size_t)n);
    EXPECT_TRUE(has(all, "\n    TX  #600\n")) << all.substr(all.size() - 2000);
    EXPECT_EQ(count(all, "number of enqs  =  1\n"), (size_t)n);
    EXPECT_EQ(count(all, "num of records  =  2\n"), (size_t)n);
    EXPECT_EQ(count(all, "final tx state  =  zeb_tx_jnl_voted\n"), (size_t)n);
    for (uint32_t t : {0u, 1u, 255u, 256u, 257u, 511u, n - 2, n - 1}) {
        char tid[UTL_TID_TEXT_SIZE];
        (void)utl_format_tid(txs[t].id, tid);
        const std::string block = tx_block(tid);
        ASSERT_FALSE(block.empty()) << tid;
        char csn[32];
        std::snprintf(csn, sizeof csn, "commit_seq_nr   =  %d\n",
                      t == n - 1 ? -1 : t == n - 2 ? INT32_MIN : (int)(t * 1000003u));
        EXPECT_TRUE(has(block, csn)) << block;
    }
    EXPECT_TRUE(has(tx_block("0,0,f,10,ffffffff,80000000,abcde"), "fe user         =  user")) << all;
    EXPECT_EQ(count(all, "partition names =  PRT2,PRT1\n"), (size_t)n / 3);
    EXPECT_EQ(count(all, "partition names =  PRT1\n"), (size_t)n - n / 3);
    EXPECT_TRUE(has(all, "  total records processed   =  1202\n")) << all;

    // The search without the index finds the same states.
    setenv("ZEB_SLOW_DUMP_JOURNAL", "1", 1);
    ASSERT_EQ(run("DUMP JOURNAL"), ZEB_STS_OK) << output();
    unsetenv("ZEB_SLOW_DUMP_JOURNAL");
    EXPECT_EQ(output(), all);
}

TEST_F(CifJdump, FullPrintsEveryRecordWithItsBody)
{
    ASSERT_NO_FATAL_FAILURE(write_journal());
    ASSERT_EQ(run("DUMP JOURNAL/FULL"), ZEB_STS_OK) << output();
    std::string all = output();
    EXPECT_EQ(count(all, "    Record  #"), 9u) << all;
    EXPECT_TRUE(has(all, "\n    Record  #1\t\t\tEntry (")) << all;
    EXPECT_TRUE(has(all, "\tFacility name   =  FAC1\n")) << all;
    EXPECT_TRUE(has(all, "\tTxid            =  a,1,2,3,4,5,6\n")) << all;
    EXPECT_TRUE(has(all, "\tFE user name    =  alice\n")) << all;
    EXPECT_TRUE(has(all, "\tPartition name  =  PRT1\n")) << all;
    EXPECT_TRUE(has(all, "\tPartition name  =  <NONE FOUND>\n")) << all;
    EXPECT_TRUE(has(all, "\tRecord class    =  send\n")) << all;
    EXPECT_TRUE(has(all, "\tRecord version  =  50200438\n")) << all;
    EXPECT_TRUE(has(all, "\tRecord state:\n")) << all;
    // An ENQ: its numbers and the message's bytes.
    EXPECT_TRUE(has(all, "\t    enq_nr          =  2 \t\tbuflen          =  5\n")) << all;
    EXPECT_TRUE(has(all, "   000000  77 6F 72 6C 64")) << all;
    EXPECT_TRUE(has(all, "world           \n")) << all;
    // A VOTE: its states by name.
    EXPECT_TRUE(has(all, "\t    state           =  zeb_tx_jnl_voted\tkr_state        =  crm_krs_active\n")) << all;
    EXPECT_TRUE(has(all, "\t    commit_seq_nr   =  8\n")) << all;
    // The partition record.
    EXPECT_TRUE(has(all, "\t Partition name =  PRT1\n")) << all;
    EXPECT_TRUE(has(all, "\t   Key range ID =  3 (0x3)\n")) << all;
    EXPECT_TRUE(has(all, "\t   Low bound(s) =  100\n")) << all;
    EXPECT_TRUE(has(all, "\t              1      0      4 unsigned longword\n")) << all;
    // The records, then the transactions, then the statistics.
    EXPECT_LT(all.find("Record  #9"), all.find("Final Tx States"));
    EXPECT_NE(all.find("Record  #9"), std::string::npos);
    EXPECT_LT(all.find("Final Tx States"), all.find("Journal Record Statistics"));
}

TEST_F(CifJdump, SelectionByQualifiers)
{
    ASSERT_NO_FATAL_FAILURE(write_journal());
    struct row_t {
        const char *line;
        size_t records;       // "Record  #" lines
        const char *present;  // a piece that must be there, or null
        const char *absent;   // a piece that must not, or null
    };
    const row_t rows[] = {
        // Only the ENQ records with enqueue number 2, then 1 and 2.
        {"DUMP JOURNAL/TID=*/MESSAGE_NUMBER=2/FULL", 1, "enq_nr          =  2", "enq_nr          =  1"},
        {"DUMP JOURNAL/TID=*/MESSAGE_NUMBER=(1,2)/FULL", 4, "enq_nr          =  1", "Record class    =  vote"},
        {"DUMP JOURNAL/TID=\"a,*\"/MESSAGE_NUMBER/FULL", 2, "Txid            =  a,1", "Txid            =  c,1"},
        {"DUMP JOURNAL/TID=\"b,*\"/FULL", 2, "Record class    =  commit", "Txid            =  a,1"},
        {"DUMP JOURNAL/RECORD_CLASS=PREPARE", 0, nullptr, "Record  #"},
        {"DUMP JOURNAL/RECORD_CLASS=(VOTED,ABORT)", 3, "Record class    =  abort", "Record class    =  send"},
        {"DUMP JOURNAL/RECORD_CLASS=DONE", 0, nullptr, "Record  #"},
        {"DUMP JOURNAL/COMMIT_SEQUENCE_NUMBER=7/FULL", 1, "commit_seq_nr   =  7", "commit_seq_nr   =  8"},
        {"DUMP JOURNAL/USER_NAME=\"bo*\"/FULL", 2, "FE user name    =  bob", "alice"},
        {"DUMP JOURNAL/FACILITY=fac1/FULL", 9, nullptr, nullptr},
        {"DUMP JOURNAL/FACILITY=OTHER/FULL", 0, nullptr, "TX  #"},
        // Only the partition and the records that name it.
        {"DUMP JOURNAL/PARTITION=prt*/FULL", 8, "Partition name =  PRT1", "dave"},
        {"DUMP JOURNAL/PARTITION=PRT9/FULL", 0, nullptr, "Final Tx States"},
        {"DUMP JOURNAL/FINAL_STATE=ABORT", 0, "txid            =  c,1", "txid            =  a,1"},
        {"DUMP JOURNAL/FINAL_STATE=VOTED/FULL", 0, "txid            =  a,1", "txid            =  b,1"},
        {"DUMP JOURNAL/SINCE=TOMORROW/FULL", 0, nullptr, "TX  #"},
        {"DUMP JOURNAL/BEFORE=TOMORROW/FULL", 9, nullptr, nullptr},
    };
    for (const row_t &r : rows) {
        ASSERT_EQ(run(r.line), ZEB_STS_OK) << r.line << "\n" << output();
        std::string all = output();
        EXPECT_EQ(count(all, "    Record  #"), r.records) << r.line << "\n" << all;
        if (r.present != nullptr) {
            EXPECT_TRUE(has(all, r.present)) << r.line << "\n" << all;
        }
        if (r.absent != nullptr) {
            EXPECT_FALSE(has(all, r.absent)) << r.line << "\n" << all;
        }
        EXPECT_TRUE(has(all, "Journal Record Statistics")) << r.line << "\n" << all;
    }
}

TEST_F(CifJdump, RefusedQualifiers)
{
    ASSERT_NO_FATAL_FAILURE(write_journal());
    // An abbreviation of PREPARE is no keyword of the dump.
    EXPECT_NE(run("DUMP JOURNAL/RECORD_CLASS=PREP"), ZEB_STS_OK);
    EXPECT_TRUE(has(output(), "IVKEYW")) << output();
    EXPECT_FALSE(has(output(), "Statistics")) << output();
    // A wrong class among good ones is reported; the good ones are used.
    run("DUMP JOURNAL/RECORD_CLASS=(PREP,ABORT)");
    EXPECT_TRUE(has(output(), "IVKEYW")) << output();
    EXPECT_EQ(count(output(), "    Record  #"), 1u) << output();
    // A final state no transaction can end in.
    EXPECT_NE(run("DUMP JOURNAL/FINAL_STATE=INFO"), ZEB_STS_OK);
    EXPECT_TRUE(has(output(), "IVKEYW")) << output();
    EXPECT_FALSE(has(output(), "Statistics")) << output();
    // The parser's rules.
    EXPECT_NE(run("DUMP JOURNAL/MESSAGE_NUMBER=5"), ZEB_STS_OK);
    EXPECT_FALSE(has(output(), "Statistics")) << output();
    EXPECT_NE(run("DUMP JOURNAL/TID=*/RAW_DATA=x.raw"), ZEB_STS_OK);
    EXPECT_NE(run("DUMP JOURNAL/LOCK/UNSUPPORTED"), ZEB_STS_OK);
    // Empty values and bad numbers.
    EXPECT_NE(run("DUMP JOURNAL/FACILITY=\"\""), ZEB_STS_OK);
    EXPECT_TRUE(has(output(), "VALREQ")) << output();
    EXPECT_NE(run("DUMP JOURNAL/TID=*/MESSAGE_NUMBER=abc"), ZEB_STS_OK);
    EXPECT_FALSE(has(output(), "Statistics")) << output();
    // More message numbers than the dump keeps: refused, not overflowed.
    std::string many = "DUMP JOURNAL/TID=*/MESSAGE_NUMBER=(";
    for (int i = 0; i < 101; i++)
        many += std::to_string(i) + (i < 100 ? "," : ")");
    EXPECT_NE(run(many), ZEB_STS_OK);
    EXPECT_FALSE(has(output(), "Statistics")) << output();
    EXPECT_EQ(cifjnl_dumps_running(), 0u);
}

TEST_F(CifJdump, RawDataInsideTheNodeOnlyAndNeverOverAFile)
{
    ASSERT_NO_FATAL_FAILURE(write_journal());
    fs::create_directories(root / "out");
    ASSERT_EQ(run("DUMP JOURNAL/TID=*/MESSAGE_NUMBER=(2)/RAW_DATA=\"out/msgs.raw\""), ZEB_STS_OK) << output();
    std::string raw = slurp(root / "out" / "msgs.raw");
    const std::string tid = "a,1,2,3,4,5,6";
    ASSERT_EQ(raw.size(), 268 + tid.size() + 5) << output();
    uint32_t w[3];
    std::memcpy(w, raw.data(), sizeof w);
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(w[1], 5u);
    EXPECT_EQ(w[2], tid.size());
    EXPECT_EQ(raw.substr(12, 256), std::string(256, '\0'));
    EXPECT_EQ(raw.substr(268), tid + "world");
    struct stat st{};
    ASSERT_EQ(stat((root / "out" / "msgs.raw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Outside the node's directory, in its log directory, over an existing
    // file or through a link: refused, nothing written, the dump goes on.
    const std::string outside = "/tmp/zeb_jdump_raw_" + std::to_string(getpid());
    std::ofstream(root / "out" / "keep.raw") << "keep";
    fs::create_symlink(outside + ".link", root / "out" / "link.raw");
    const std::string refused[] = {outside, "../" + root.filename().string() + "x/raw", "log/dump.raw",
                                   "out/keep.raw", "out/link.raw", "jroot/DISK0/x.raw"};
    for (const std::string &name : refused) {
        run("DUMP JOURNAL/TID=*/MESSAGE_NUMBER/RAW_DATA=\"" + name + "\"");
        EXPECT_TRUE((has(output(), "ACCDENIED") || has(output(), "FILEOPEN"))) << name << "\n" << output();
        EXPECT_TRUE(has(output(), "Journal Record Statistics")) << name << "\n" << output();
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(outside + ".link"));
    EXPECT_FALSE(fs::exists(root / "log" / "dump.raw"));
    EXPECT_EQ(slurp(root / "out" / "keep.raw"), "keep");
}

// The body lengths of a record read: the engine and the dump take the same,
// at most the longest body the engine writes.
TEST(CifJdumpHelpers, BodyLengthOfEveryRecordVersion)
{
    crm_jnl_record_hdr_t h{};
    h.hdr_len = CRM_JNL_HDR_LEN;
    crm_jnl_record_hdr_t longer{};
    longer.hdr_len = 120;
    const struct {
        uint32_t version;
        uint32_t length;
        const crm_jnl_record_hdr_t *hdr;
        uint32_t body;
    } rows[] = {
        {CRM_JNL_RECORD_VERSION, CRM_JNL_HDR_LEN + CRM_JNL_MAX_DATA, &h, CRM_JNL_MAX_DATA},
        {CRM_JNL_RECORD_VERSION, CRM_JNL_HDR_LEN + CRM_JNL_MAX_DATA - 1, &h, CRM_JNL_MAX_DATA - 1},
        {CRM_JNL_RECORD_VERSION, CRM_JNL_HDR_LEN + CRM_JNL_MAX_DATA + 1, &h, CRM_JNL_MAX_DATA},
        {CRM_JNL_RECORD_VERSION, CRM_JNL_HDR_LEN + CRM_JNL_MAX_DATA + 2, &h, CRM_JNL_MAX_DATA},
        {CRM_JNL_RECORD_VERSION, 65535, &h, CRM_JNL_MAX_DATA},
        {CRM_JNL_RECORD_VERSION, CRM_JNL_HDR_LEN, &h, 0},
        {CRM_JNL_RECORD_VERSION, 10, &h, 0},
        {CRM_JNL_VERSION_V1, CRM_JNL_OLD_HDR_LEN + 44, &h, 44},
        {CRM_JNL_VERSION_V2, CRM_JNL_OLD_HDR_LEN + CRM_JNL_MAX_DATA + 12, &h, CRM_JNL_MAX_DATA},
        {CRM_JNL_VERSION_V2, CRM_JNL_OLD_HDR_LEN - 1, &h, 0},
        {CRM_JNL_RECORD_VERSION + 1, 120 + 44, &longer, 44},
        {CRM_JNL_RECORD_VERSION + 1, 119, &longer, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(crm_jnl_read_data_len(r.version, r.length, r.hdr), r.body) << r.version << " " << r.length;
}

// The longest body the engine writes is dumped whole; a longer one (a
// damaged or foreign record: the journal takes records up to 65535 bytes)
// is cut where the engine's own reader cuts it.
TEST_F(CifJdump, LongestBodiesAreCutWhereTheEngineCutsThem)
{
    ASSERT_NO_FATAL_FAILURE(open_for_writing());
    auto big = [](uint32_t nr, uint32_t body) {
        std::vector<uint8_t> b(body, 0);
        put(b, 0, 3);
        put(b, 4, 1);
        put(b, 8, nr);
        put(b, 12, body - 16);
        for (uint32_t i = 16; i < body; i++)
            b[i] = (uint8_t)('a' + i % 26);
        return b;
    };
    jnl_je_id_t ea{};
    ASSERT_NO_FATAL_FAILURE(write(&ea, CRM_JRC_ENQ, &a, big(1, CRM_JNL_MAX_DATA), jnl_je_id_t{}));
    ASSERT_NO_FATAL_FAILURE(write(&ea, CRM_JRC_ENQ, &a, big(2, CRM_JNL_MAX_DATA + 2), jnl_je_id_t{}));
    ASSERT_NO_FATAL_FAILURE(write(&ea, CRM_JRC_ENQ, &a, big(3, 65535 - CRM_JNL_HDR_LEN), jnl_je_id_t{}));
    ASSERT_NO_FATAL_FAILURE(close_journal());

    fs::create_directories(root / "out");
    ASSERT_EQ(run("DUMP JOURNAL/TID=*/MESSAGE_NUMBER/RAW_DATA=\"out/big.raw\"/FULL"), ZEB_STS_OK) << output();
    EXPECT_EQ(count(output(), "    Record  #"), 3u) << output();
    // Each record's own length word is shown as written.
    for (uint32_t body : {CRM_JNL_MAX_DATA, CRM_JNL_MAX_DATA + 2, 65535 - CRM_JNL_HDR_LEN})
        EXPECT_TRUE(has(output(), "buflen          =  " + std::to_string(body - 16) + "\n")) << output();
    // The raw entries: the whole message of the first, the others cut.
    const std::string raw = slurp(root / "out" / "big.raw");
    const std::string tid = "a,1,2,3,4,5,6";
    const size_t entry = 268 + tid.size() + (CRM_JNL_MAX_DATA - 16);
    ASSERT_EQ(raw.size(), 3 * entry) << output();
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t w[3];
        std::memcpy(w, raw.data() + i * entry, sizeof w);
        EXPECT_EQ(w[0], i + 1);
        EXPECT_EQ(w[1], CRM_JNL_MAX_DATA - 16) << i;
        EXPECT_EQ(raw.substr(i * entry + 268, tid.size()), tid);
        EXPECT_EQ(raw[i * entry + 268 + tid.size()], 'q') << i; // 'a' + 16 % 26
        EXPECT_EQ(raw[(i + 1) * entry - 1], (char)('a' + (CRM_JNL_MAX_DATA - 1) % 26)) << i;
    }
}

TEST_F(CifJdump, DamagedJournalFileGivesAMessage)
{
    ASSERT_NO_FATAL_FAILURE(write_journal());
    fs::path f = file("DISK0", 1, 1);
    ASSERT_TRUE(fs::exists(f));
    const std::string good = slurp(f);
    struct damage_t {
        const char *what;
        std::function<void()> apply;
        bool reported; // the file's state is told to the requester
    };
    const damage_t damages[] = {
        {"cut to its first block", [&] { fs::resize_file(f, 512); }, true},
        {"cut inside its records", [&] { fs::resize_file(f, 3 * 512); }, true},
        {"garbage after the header",
         [&] {
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(1024);
             std::string junk(good.size() > 4096 ? good.size() - 2048 : 1024, '\xA5');
             io.write(junk.data(), (std::streamsize)junk.size());
         },
         false},
        {"empty", [&] { fs::resize_file(f, 0); }, true},
    };
    for (const damage_t &d : damages) {
        std::ofstream(f, std::ios::binary | std::ios::trunc).write(good.data(), (std::streamsize)good.size());
        d.apply();
        zeb_status_t s = run("DUMP JOURNAL/FULL");
        std::string all = output();
        // The journal refuses the file, or reads what it can and the dump
        // says that records were lost; never a crash.
        if (d.reported) {
            EXPECT_NE(s, ZEB_STS_OK) << d.what << "\n" << all;
            EXPECT_TRUE(has(all, "%ZEB-")) << d.what << "\n" << all;
        }
        if (s != ZEB_STS_OK) {
            EXPECT_FALSE(all.empty()) << d.what;
        }
        EXPECT_EQ(cifjnl_dumps_running(), 0u) << d.what;
    }
}

// The command server hands a request's lines on in blocks (a message per
// block): joined, the blocks must be the text the lines made, on intact
// and damaged journals alike (damage messages included), with every
// message line alone in its block and no block over 16 KB.
TEST_F(CifJdump, BlocksCarryTheTextOfTheLinesOnIntactAndDamagedJournals)
{
    constexpr uint32_t n = 300;
    ASSERT_NO_FATAL_FAILURE(open_for_writing());
    partition_entry = {};
    ASSERT_NO_FATAL_FAILURE(write(&partition_entry, CRM_JRC_PARTITION, nullptr, partition("PRT1"), jnl_je_id_t{}));
    for (uint32_t t = 0; t < n; t++) {
        const tx_t tx{{t, 7, 0, 0, 0, 0, 1}, "user"};
        jnl_je_id_t e{};
        ASSERT_NO_FATAL_FAILURE(write(&e, CRM_JRC_ENQ, &tx, enq(1, std::string(40 + t % 50, 'q')), partition_entry));
        ASSERT_NO_FATAL_FAILURE(write(&e, CRM_JRC_VOTE, &tx, vote(t, 1), partition_entry));
        if (t % 3 == 0) {
            ASSERT_EQ(jnl_delete_records(chan, &e, CRM_JRC_ENQ), ZEB_STS_OK);
        }
    }
    ASSERT_NO_FATAL_FAILURE(close_journal());
    const fs::path f = file("DISK0", 1, 1);
    const std::string good = slurp(f);
    ASSERT_GT(good.size(), 64u * 512u);

    struct blocks_t {
        std::vector<std::string> got;
        static void sink(const char *text, size_t len, void *ctx)
        {
            static_cast<blocks_t *>(ctx)->got.emplace_back(text, len);
        }
    };
    std::mt19937 rng(40);
    // 0 intact, 1-4 cut short, 5-12 block headers hit, 13-29 random bytes.
    for (int k = 0; k < 30; k++) {
        std::string bytes = good;
        if (k >= 1 && k <= 4) {
            bytes.resize(bytes.size() * (size_t)k / 5 / 512 * 512);
        } else if (k >= 5 && k <= 12) {
            for (int i = 0; i < 3; i++) {
                size_t blk = 2 + rng() % (bytes.size() / 512 - 2);
                bytes[blk * 512 + rng() % 32] ^= (char)(1 + rng() % 255);
            }
        } else if (k >= 13) {
            for (int i = 0; i < 1 + k % 5; i++)
                bytes[1024 + rng() % (bytes.size() - 1024)] ^= (char)(1 + rng() % 255);
        }
        for (const char *cmd : {"DUMP JOURNAL", "DUMP JOURNAL/FULL", "DUMP JOURNAL/STATISTICS"}) {
            std::ofstream(f, std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)bytes.size());
            const zeb_status_t by_line = run(cmd);
            const std::string text = output();
            std::ofstream(f, std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)bytes.size());
            blocks_t b;
            cifoutp_set_request_block_sink(blocks_t::sink, &b);
            const zeb_status_t by_block = run(cmd);
            cifoutp_set_request_sink(collect, this);
            EXPECT_EQ(by_block, by_line) << "journal " << k << ", " << cmd;
            std::string joined;
            for (const std::string &t : b.got) {
                joined += t;
                const size_t nl = t.find('\n');
                if (t.compare(0, 5, "%ZEB-") == 0 || t.find("\n%ZEB-") != std::string::npos) {
                    EXPECT_EQ(nl, t.size() - 1) << "a message line shares its block: " << t.substr(0, 200);
                }
                if (t.size() > 16384) {
                    EXPECT_EQ(nl, t.size() - 1) << "journal " << k << ": a block of " << t.size();
                }
            }
            EXPECT_TRUE(joined == text) << "journal " << k << ", " << cmd;
            if (k == 0 && std::string(cmd) != "DUMP JOURNAL/STATISTICS") {
                EXPECT_GT(b.got.size(), 1u) << cmd;
            }
            EXPECT_EQ(cifjnl_dumps_running(), 0u);
        }
    }
}

} // namespace

namespace {

// From the final states on (or the statistics, when there are none): what
// every form of the dump prints the same.
std::string from_final_states(const std::string &all)
{
    size_t at = all.find("Final Tx States");
    if (at == std::string::npos)
        at = all.find("Journal Record Statistics");
    return at == std::string::npos ? std::string() : all.substr(at);
}

} // namespace

// Without /FULL or /RAW_DATA the dump takes the records as the journal's
// open-time scan reads them, and reads them again after the open only when
// that scan's records are not what a reading through would give (a delete
// record matched some, or a record of a class no dump expects asks for a
// line).  Either way the final states and statistics must be those of
// /FULL, which always reads the records through after the open: on
// journals with and without deletes, intact and damaged, with a selection
// (and /FULL/STATISTICS is /FULL).
TEST_F(CifJdump, RecordsTakenFromTheOpenGiveTheStatesOfAReadingThrough)
{
    struct journal_t {
        const char *what;
        bool deletes, odd_class;
        int damage; // 0 none, else bytes of the records' part hit
        bool read_after_open;
    };
    const journal_t journals[] = {
        {"no deletes", false, false, 0, false},
        {"deletes", true, false, 0, true},
        {"a record of an unexpected class", false, true, 0, true},
        {"no deletes, damaged", false, false, 3, false},
        {"deletes, damaged", true, false, 3, true},
    };
    for (const journal_t &j : journals) {
        SCOPED_TRACE(j.what);
        ASSERT_NO_FATAL_FAILURE(open_for_writing());
        partition_entry = {};
        ASSERT_NO_FATAL_FAILURE(write(&partition_entry, CRM_JRC_PARTITION, nullptr, partition("PRT1"), jnl_je_id_t{}));
        jnl_je_id_t other_part{};
        ASSERT_NO_FATAL_FAILURE(write(&other_part, CRM_JRC_PARTITION, nullptr, partition("PRT2"), jnl_je_id_t{}));
        for (uint32_t t = 0; t < 200; t++) {
            const tx_t tx{{t, 9, 0, 0, 0, 0, 1}, t % 2 ? "odd" : "even"};
            const jnl_je_id_t &p = t % 5 == 0 ? other_part : partition_entry;
            jnl_je_id_t e{};
            ASSERT_NO_FATAL_FAILURE(write(&e, CRM_JRC_ENQ, &tx, enq(1, std::string(30 + t % 70, 'm')), p));
            if (t % 4 != 0) {
                ASSERT_NO_FATAL_FAILURE(write(&e, CRM_JRC_ENQ, &tx, enq(2, "second"), p));
            }
            if (t % 3 != 0) {
                ASSERT_NO_FATAL_FAILURE(write(&e, CRM_JRC_VOTE, &tx, vote(t, 1), p));
            }
            if (t % 7 == 0) {
                ASSERT_NO_FATAL_FAILURE(write(&e, CRM_JRC_COMMIT, &tx, {}, p));
            }
            if (j.deletes && t % 6 == 1) {
                ASSERT_EQ(jnl_delete_records(chan, &e, t % 12 == 1 ? CRM_JRC_ENQ : 0x33FFFu), ZEB_STS_OK);
            }
            if (j.odd_class && t == 150) {
                jnl_je_id_t x{};
                ASSERT_NO_FATAL_FAILURE(write(&x, CRM_JRC_DONE, &tx, {}, p));
            }
        }
        ASSERT_NO_FATAL_FAILURE(close_journal());
        const fs::path f = file("DISK0", 1, 1);
        if (j.damage != 0) {
            std::mt19937 rng(7);
            std::string bytes = slurp(f);
            for (int i = 0; i < j.damage; i++)
                bytes[2048 + rng() % (bytes.size() / 2)] ^= (char)0x5A;
            std::ofstream(f, std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)bytes.size());
        }
        for (const char *sel : {"", "/USER_NAME=odd", "/PARTITION=PRT2", "/STATISTICS"}) {
            SCOPED_TRACE(sel);
            const uint32_t read_before = env_get_node_counters()->jnl_lcl_stsucc_readnext;
            const zeb_status_t taken = run(std::string("DUMP JOURNAL") + sel);
            const uint32_t read = env_get_node_counters()->jnl_lcl_stsucc_readnext - read_before;
            const std::string one = output();
            EXPECT_EQ(read != 0, j.read_after_open) << read << " records read after the open";
            // /FULL prints the final states whatever /STATISTICS says: the
            // statistics are compared then.
            const bool stats = std::strcmp(sel, "/STATISTICS") == 0;
            const zeb_status_t through = run(std::string("DUMP JOURNAL/FULL") + (stats ? "" : sel));
            const std::string full = output();
            EXPECT_EQ(taken, through);
            EXPECT_FALSE(from_final_states(one).empty());
            if (stats) {
                EXPECT_EQ(from_final_states(one), full.substr(std::min(full.size(), full.find("Journal Record Statistics"))));
                // Under /FULL, /STATISTICS changes nothing: the same records,
                // final states and totals as /FULL alone.
                EXPECT_EQ(run("DUMP JOURNAL/FULL/STATISTICS"), through);
                EXPECT_EQ(output(), full);
            } else {
                EXPECT_EQ(from_final_states(one), from_final_states(full));
            }
            EXPECT_EQ(has(one, "The journal file is damaged"), j.damage != 0);
        }
        // The next journal starts from nothing.
        ASSERT_EQ(jnl_delete_journal(), ZEB_STS_OK) << log();
        jnl_all_disks_description_t req = make_request({{"DISK0", 1000, 1000}});
        ASSERT_EQ(jnl_create_journal(&req), ZEB_STS_OK) << log();
    }
}
