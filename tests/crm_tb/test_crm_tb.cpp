// The engine's tables, identifiers, settings and dumps in one process: the
// settings as the ACP's start-up reads them, the recovery-protocol choice,
// the BETB state rules, XID comparison, the replay-queue budget, the done
// table, the counters of distributed-transaction operations, identifier
// blocks (GETTID through the real check of application requests) with the
// incarnation file in the node root, and the dump.
#include "crm/crm_int.h"

#include "api/api.h"
#include "api/api_msg.h"
#include "knl/knl_file.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Settings of one row, set for the row and removed after it.
struct env_guard_t {
    // Names are kept without the ZEB_ prefix; set() and the destructor both put it in front, so a
    // caller passes the bare setting name.
    std::vector<std::string> names;
    // An existing value is overwritten and not saved: after the guard the variable is unset, not
    // put back to what it was.
    void set(const std::string &name, const char *value)
    {
        ::setenv(("ZEB_" + name).c_str(), value, 1);
        names.push_back(name);
    }
    ~env_guard_t()
    {
        for (const std::string &n : names)
            ::unsetenv(("ZEB_" + n).c_str());
    }
};

// Different seeds give ids that differ in all seven words: seed 1 gives 1000 to 1006, seed 2 gives
// 2000 to 2006. A test that needs a near miss changes one word itself.
crm_tx_dx_t txdx(uint32_t seed)
{
    crm_tx_dx_t t{};
    for (uint32_t i = 0; i < 7; i++)
        t.tx_id[i] = seed * 1000 + i;
    t.tx_start_time.l1 = 0x12340000u;
    std::snprintf(t.fe_user, sizeof t.fe_user, "user%u", (unsigned)seed);
    return t;
}

// A stand-in descriptor of a type recovery registers when it comes (a
// journal read block refuses a change of recovery protocol).
void define_if_missing(const char *name, int32_t dtype, uint32_t size, uint32_t align, const char *desc)
{
    // SetUp comes here for every test, but a size other than zero means the type is known, so only
    // the first call registers it.
    if (ddc_dtype_size(dtype) != 0)
        return;
    // The dictionary keeps the pieces it is given: they live as long as
    // the process (the one type this registers is registered once).
    static const char *pieces[2] = {nullptr, ""};
    // One array serves every call, so registering a second type through this function would also
    // change the text the first one points at.
    pieces[0] = desc;
    ddc_define_ds(name, dtype, size, align, 0, nullptr, "", pieces);
}

// Entry i here and entry i of g_app_hdls belong to the same message; SetUp empties both together.
std::vector<std::vector<uint8_t>> g_app_msgs;
std::vector<uint32_t> g_app_hdls;
// Takes the place of the sending of messages to applications. The bytes are copied, so a test can
// read them after the sender has returned.
void capture_app(uint32_t ipchdl, const void *msg, uint32_t len)
{
    g_app_hdls.push_back(ipchdl);
    g_app_msgs.emplace_back((const uint8_t *)msg, (const uint8_t *)msg + len);
}

// The tables, counters and settings belong to the process and outlive a test. TearDown therefore
// empties the block tables, while counters that keep running are compared with a value read at the
// start of the test.
class CrmTb : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_all_first_calls();
        // The type must be known before any test runs, because TearDown searches for such blocks
        // and the recovery option test creates one. Its eight bytes are the two UL fields a and b.
        define_if_missing("crm_fr_block", crm_dt_fr_block, 8, 4, "%ULa%ULb");
        crm_tb_init();
        g_app_msgs.clear();
        g_app_hdls.clear();
        api_test_set_capture(capture_app);
    }
    void TearDown() override
    {
        api_test_set_capture(nullptr);
        // The context carries the position of a search from call to call. It has to be zero at the
        // start of each loop, or the search for the next type would begin where the last one
        // ended.
        uint32_t ctx = 0;
        while (auto *b = static_cast<crm_be_tx_block *>(rdm_find(nullptr, crm_dt_be_tx_block, &ctx)))
            crmbe_delete_betb(b);
        ctx = 0;
        while (auto *f = static_cast<crm_fe_tx_block *>(rdm_find(nullptr, crm_dt_fe_tx_block, &ctx)))
            crmfe_delete_fetb(f);
        ctx = 0;
        while (auto *t = static_cast<crm_tr_tx_block *>(rdm_find(nullptr, crm_dt_tr_tx_block, &ctx)))
            crmtr_delete_trtb(t);
        ctx = 0;
        while (auto *r = rdm_find(nullptr, crm_dt_fr_block, &ctx))
            RDM_DELETE(crm__sbs, r);
        // Switched off here as well, so a test that ends early with the failure on does not pass
        // it to the next one.
        crm_test_fail_incarnation_write(0);
    }
    // No separator is put between the two parts, so the root directory has to end with its own.
    static std::string inc_path() { return std::string(knl_get_root_directory()) + "crm_incarnation"; }
};

/* ---- settings ---- */

TEST_F(CrmTb, SettingsTakeTheirRangesAndDefaults)
{
    // The pointer to member lets one loop check a different field in each row; only that field is
    // compared.
    struct row_t {
        const char *what;
        std::vector<std::pair<const char *, const char *>> env;
        uint32_t crm_config_t::*field;
        uint32_t want;
    };
    // The cancel limit is the router's forget time less 60: 1000 gives 940, and the default 600
    // gives 540. A value over it is not cut to the limit but replaced by the default, so 941 gives
    // 480. Response words become bytes at two each, 5000 giving 10000. The back-end forget time is
    // different: 90 is raised to the router's 600.
    const row_t rows[] = {
        {"forget time raises the cancel limit", {{"CRM_TR_FORGET_TO_SECS", "1000"}, {"CRM_FE_CANCEL_REPLAY_SECS", "940"}},
         &crm_config_t::fe_cancel_replay_secs, 940},
        {"one above the raised limit", {{"CRM_TR_FORGET_TO_SECS", "1000"}, {"CRM_FE_CANCEL_REPLAY_SECS", "941"}},
         &crm_config_t::fe_cancel_replay_secs, 480},
        {"cancel above the default limit 540", {{"CRM_FE_CANCEL_REPLAY_SECS", "600"}},
         &crm_config_t::fe_cancel_replay_secs, 480},
        {"response words too small", {{"CRM_BE_REC_RSP_NETWORK_MSG_WORDS", "4999"}},
         &crm_config_t::be_rec_rsp_network_msg_bytes, 65342},
        {"response words at the minimum", {{"CRM_BE_REC_RSP_NETWORK_MSG_WORDS", "5000"}},
         &crm_config_t::be_rec_rsp_network_msg_bytes, 10000},
        {"router abort time below 60", {{"CRM_TR_ABORT_TO_SECS", "59"}}, &crm_config_t::tr_abort_to_secs, 60},
        {"back-end forget time below the router's: raised", {{"CRM_BE_FORGET_TO_SECS", "90"}},
         &crm_config_t::be_forget_to_secs, 600},
        {"back-end forget time", {{"CRM_BE_FORGET_TO_SECS", "900"}}, &crm_config_t::be_forget_to_secs, 900},
        {"uncertain count above 100", {{"CRM_BE_UNCERTAIN_TX", "101"}}, &crm_config_t::be_standby_uncrtn_tx, 10},
        {"queued recovery limit", {{"CRM_BE_QUEUED_REC_TX_LIMIT", "7"}}, &crm_config_t::be_queued_rec_tx_limit, 7},
        {"not a number", {{"CRM_BE_QUEUED_REC_TX_LIMIT", "many"}}, &crm_config_t::be_queued_rec_tx_limit, 25},
        {"nothing set: the router's forget time", {}, &crm_config_t::tr_forget_to_secs, 600},
        {"fixed replay time", {}, &crm_config_t::tr_replay_to_secs, 120},
        {"fixed deadlock check", {}, &crm_config_t::be_deadlock_check_secs, 3},
    };
    for (const row_t &r : rows) {
        // Declared inside the loop so that its destructor removes this row's variables before the
        // next row reads the settings.
        env_guard_t g;
        for (auto &e : r.env)
            g.set(e.first, e.second);
        crm_config_t c;
        // The pattern makes a field that crm_read_settings leaves alone stand out; with zeros or
        // the values of the last row it could pass unseen.
        std::memset(&c, 0xAB, sizeof c);
        crm_read_settings(&c);
        EXPECT_EQ(c.*r.field, r.want) << r.what;
    }
}

TEST_F(CrmTb, FlagSettingsAndTheRecoveryProtocol)
{
    struct row_t {
        const char *name;
        const char *value; // nullptr: unset
        uint32_t protocol;
        bool noreplay;
        bool immediate;
    };
    // The protocol numbers shown fall into two groups: 32 and 35 give V32, 41 and no setting give
    // V40. NOREPLAY_ON_RECOVERY counts as on by being set at all, even to "0", while
    // IMMEDIATE_COMMIT is on with "1" and stays off with "2".
    const row_t rows[] = {
        {"CRM_BE_RECOVERY_PROTOCOL", "35", CRM_REC_PROTOCOL_V32, false, false},
        {"CRM_BE_RECOVERY_PROTOCOL", "41", CRM_REC_PROTOCOL_V40, false, false},
        {"CRM_BE_RECOVERY_PROTOCOL", "32", CRM_REC_PROTOCOL_V32, false, false},
        {"CRM_BE_RECOVERY_PROTOCOL", nullptr, CRM_REC_PROTOCOL_V40, false, false},
        {"NOREPLAY_ON_RECOVERY", "", CRM_REC_PROTOCOL_V40, true, false},
        {"NOREPLAY_ON_RECOVERY", "0", CRM_REC_PROTOCOL_V40, true, false},
        {"IMMEDIATE_COMMIT", "1", CRM_REC_PROTOCOL_V40, false, true},
        {"IMMEDIATE_COMMIT", "2", CRM_REC_PROTOCOL_V40, false, false},
    };
    for (const row_t &r : rows) {
        env_guard_t g;
        // For a null value the guard stays empty, and the row tests what is read when nothing is
        // set.
        if (r.value != nullptr)
            g.set(r.name, r.value);
        crm_config_t c{};
        crm_read_settings(&c);
        std::string what = std::string(r.name) + "=" + (r.value ? r.value : "(unset)");
        // The protocol and the no-replay flag go into process-wide data, not into c. Reading must
        // write them on every call: the IMMEDIATE_COMMIT rows expect no-replay off right after a
        // row that turned it on.
        EXPECT_EQ(env_get_node_counters()->crm_be_recovery_protocol, r.protocol) << what;
        EXPECT_EQ(crm_g.noreplay_on_recovery, r.noreplay) << what;
        EXPECT_EQ(c.be_immediate_commit != 0, r.immediate) << what;
    }
    env_guard_t g;
    g.set("CRM_BE_DONE_Q_TBL_SIZE", "499999");
    crm_config_t c{};
    crm_read_settings(&c);
    // 499999 is not accepted as a size, and the table gets its default instead.
    EXPECT_EQ(crm_g.done_table_size, CRM_BE_DONE_Q_TBL_SIZE_DEFAULT);
}

TEST_F(CrmTb, RecoveryOptionIsExactlyV32)
{
    struct row_t {
        const char *option;
        uint32_t protocol;
        uint32_t limit;
    };
    // The near misses exclude looser comparisons: V32X a test of the first three letters, V3 a
    // test over the length of the option, v32 one that ignores case. The protocol also picks the
    // default limit of queued recoveries, 50 for V32 and 25 for V40.
    const row_t rows[] = {
        {"V32", CRM_REC_PROTOCOL_V32, 50}, {"V32X", CRM_REC_PROTOCOL_V40, 25}, {"v32", CRM_REC_PROTOCOL_V40, 25},
        {"V3", CRM_REC_PROTOCOL_V40, 25},  {"", CRM_REC_PROTOCOL_V40, 25},     {nullptr, CRM_REC_PROTOCOL_V40, 25},
    };
    for (const row_t &r : rows) {
        EXPECT_EQ(crm_set_rec_protocol(r.option), ZEB_STS_OK);
        EXPECT_EQ(env_get_node_counters()->crm_be_recovery_protocol, r.protocol) << (r.option ? r.option : "NULL");
        EXPECT_EQ(crm_config()->be_queued_rec_tx_limit, r.limit) << (r.option ? r.option : "NULL");
    }
    {
        // The inner block ends the guard's life before the checks that follow. If the variable
        // stayed set, the limit there would be 9 and not the default 50.
        env_guard_t g;
        g.set("CRM_BE_QUEUED_REC_TX_LIMIT", "9");
        EXPECT_EQ(crm_set_rec_protocol("V32"), ZEB_STS_OK);
        EXPECT_EQ(crm_config()->be_queued_rec_tx_limit, 9u) << "a set limit wins over either default";
    }
    // A recovery reading a journal keeps its protocol; the limit is
    // already changed by then.
    ASSERT_EQ(crm_set_rec_protocol("V40"), ZEB_STS_OK);
    // The mere existence of this block makes the change of protocol fail; once it is deleted the
    // same call succeeds.
    void *frb = RDM_CREATE(crm__sbs, nullptr, crm_dt_fr_block);
    ASSERT_NE(frb, nullptr);
    EXPECT_EQ(crm_set_rec_protocol("V32"), ZEB_STS_BADPRTSTATE);
    EXPECT_EQ(env_get_node_counters()->crm_be_recovery_protocol, CRM_REC_PROTOCOL_V40);
    EXPECT_EQ(crm_config()->be_queued_rec_tx_limit, 50u);
    RDM_DELETE(crm__sbs, frb);
    EXPECT_EQ(crm_set_rec_protocol("V32"), ZEB_STS_OK);
    EXPECT_EQ(env_get_node_counters()->crm_be_recovery_protocol, CRM_REC_PROTOCOL_V32);
}

/* ---- dictionary ---- */

TEST_F(CrmTb, DescriptorsMatchTheNativeLayouts)
{
    const int32_t types[] = {crm_dt_config,         crm_dt_qhead,          crm_dt_rsc_krid,       crm_dt_be_tx_block,
                             crm_dt_fe_tx_block,    crm_dt_tr_tx_block,    crm_dt_replay_q_entry, crm_dt_be_tx_done_block,
                             crm_dt_kr_state,       crm_dt_be_tx_state,    crm_dt_tx_kr_server_state,
                             crm_dt_invocation,     crm_dt_fe_tx_state,    crm_dt_tr_tx_state,
                             crm_dt_tr_fe_notified_state, crm_dt_rqm,     crm_dt_rec_next_tx_state, crm_dt_ctr_class};
    for (int32_t t : types) {
        // An unknown type has size zero. The test stops there, as the layout check after it needs
        // a registered descriptor.
        ASSERT_NE(ddc_dtype_size(t), 0u) << t;
        EXPECT_EQ(ddc_check_dtype(t), ZEB_STS_OK) << ddc_dtype_name(t);
    }
    EXPECT_EQ(ddc_enum_value(ddc_dtype_descriptor(crm_dt_be_tx_state), "crm_bts_abort", 4), (int32_t)crm_bts_abort);
    EXPECT_EQ(ddc_enum_value(ddc_dtype_descriptor(crm_dt_kr_state), "crm_krs_catchup_sec", 7),
              (int32_t)crm_krs_catchup_sec);
    EXPECT_EQ(ddc_enum_value(ddc_dtype_descriptor(crm_dt_tx_kr_server_state), "crm_tks_exception", 8),
              (int32_t)crm_tks_exception);
}

/* ---- tables ---- */

TEST_F(CrmTb, BlocksAreFoundByIdAndGoWithTheirChildren)
{
    crm_tx_dx_t a = txdx(1), b = txdx(2);
    // The counter goes on through all tests of the process, so only its growth is checked: two
    // calls for the same id add one.
    uint32_t before = env_get_node_counters()->be_txns_processed;
    crm_be_tx_block *ba = nullptr, *again = nullptr;
    // The result tells the two cases apart: 1 for a new block, 0 for one that was already there,
    // which is then handed back through the second argument.
    EXPECT_EQ(crmbe_find_or_create_betb(nullptr, &ba, &a), 1);
    EXPECT_EQ(crmbe_find_or_create_betb(nullptr, &again, &a), 0);
    EXPECT_EQ(again, ba);
    EXPECT_EQ(env_get_node_counters()->be_txns_processed, before + 1);
    EXPECT_EQ(ba->state, (uint32_t)crm_bts_receiving);
    EXPECT_EQ(ba->vreq.msg.data.xid_formatid, -1);
    EXPECT_EQ(std::memcmp(&ba->tb_txdx, &a, sizeof a), 0);
    crm_be_tx_block *found = nullptr;
    EXPECT_FALSE(crmbe_find_betb(b.tx_id, &found));
    EXPECT_EQ(found, nullptr);

    // An id that differs only in its last word is another transaction.
    crm_tx_dx_t near = a;
    // Word 6 goes from 1006 to 1007 while words 0 to 5 stay equal, so a comparison over fewer than
    // all seven words would wrongly find ba.
    near.tx_id[6]++;
    EXPECT_FALSE(crmbe_find_betb(near.tx_id, &found));

    void *tkb = RDM_CREATE(crm__sbs, ba, crm_dt_tx_kr_block);
    ASSERT_NE(tkb, nullptr);
    EXPECT_EQ(crm_count_children(ba, crm_dt_tx_kr_block), 1u);
    // Deleting the block also deletes the child made under it, so tkb must not be used or deleted
    // after this call.
    crmbe_delete_betb(ba);
    EXPECT_FALSE(crmbe_find_betb(a.tx_id, &found));
    EXPECT_EQ(crm_count_children(nullptr, crm_dt_tx_kr_block), 0u);

    // Router: one block per id, counted once.
    uint32_t tr_before = env_get_node_counters()->tr_txns_processed;
    crm_tr_tx_block *t1 = nullptr, *t2 = nullptr;
    EXPECT_EQ(crmtr_create_trtb(nullptr, &t1, &b), 1);
    EXPECT_EQ(crmtr_create_trtb(nullptr, &t2, &b), 0);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(t1->timeout, 0xFFFFFFFFu);
    EXPECT_EQ(env_get_node_counters()->tr_txns_processed, tr_before + 1);
    crmtr_delete_trtb(t1);
    EXPECT_FALSE(crmtr_find_trtb(b.tx_id, &t2));
}

TEST_F(CrmTb, FrontEndBlocksByIdSequenceAndXid)
{
    const char user[16] = "clerk";
    tim_timblk_t start{0x10000, 0x20};
    crm_tx_dx_t a = txdx(3), b = txdx(4);
    // Both blocks share the first number, 41, and differ in the two after it, so the search by
    // sequence below has to tell 7 from 8.
    crm_fe_tx_block *fa = crmfe_create_fetb(nullptr, 41, 2, 7, user, &start, a.tx_id);
    crm_fe_tx_block *fb = crmfe_create_fetb(nullptr, 41, 3, 8, user, &start, b.tx_id);
    EXPECT_EQ(fa->timeout, 0xFFFFFFFFu);
    EXPECT_EQ(fa->ftm_xid.formatID, -1);
    EXPECT_STREQ(fa->fe_user, "clerk");
    crm_fe_tx_block *f = nullptr;
    EXPECT_TRUE(crmfe_find_fetb(b.tx_id, &f));
    EXPECT_EQ(f, fb);
    EXPECT_EQ(crmfe_find_fetb_by_seq(41, 8, &f), 1);
    EXPECT_EQ(f, fb);
    // The same 8 under 42 finds nothing, so both numbers have to match. The pointer still held fb
    // from the search before, which shows that a miss sets it to null.
    EXPECT_EQ(crmfe_find_fetb_by_seq(42, 8, &f), 0);
    EXPECT_EQ(f, nullptr);

    // Two blocks without a branch: a null XID finds neither.
    zeb_xid_t x{};
    // A format of -1 marks a null XID, the value both new blocks carry. Comparing it as an
    // ordinary number would match the first block without a branch.
    x.formatID = -1;
    EXPECT_EQ(crmfe_find_fetb_by_XID(&x, &f), 0);
    fb->ftm_xid.formatID = 5;
    fb->ftm_xid.gtrid_length = 2;
    fb->ftm_xid.bqual_length = 1;
    std::memcpy(fb->ftm_xid.data, "abc", 3);
    x = fb->ftm_xid;
    EXPECT_EQ(crmfe_find_fetb_by_XID(&x, &f), 1);
    EXPECT_EQ(f, fb);

    // A voting block going leaves the voting count one less.
    env_get_node_counters()->fct_txs_voting = 3;
    fa->state = crm_fts_voting;
    // The message belongs to the replay queue once it is added; the test does not release it, and
    // deleting the block removes the entry too.
    void *m = RDM_MALLOC(crm__sbs, 16);
    crm_rqe_add(fa, m, 16);
    crmfe_delete_fetb(fa);
    EXPECT_EQ(env_get_node_counters()->fct_txs_voting, 2u);
    EXPECT_FALSE(crmfe_find_fetb(a.tx_id, &f));
    EXPECT_EQ(crm_count_children(nullptr, crm_dt_replay_q_entry), 0u);
}

TEST_F(CrmTb, XidsCompareByFormatLengthsAndTheirBytesOnly)
{
    auto xid = [](int32_t fmt, uint32_t g, uint32_t b, const char *data) {
        // The zeroed data makes unset bytes equal in both XIDs, so a row differs only where its
        // own text or numbers do.
        zeb_xid_t x{};
        x.formatID = fmt;
        x.gtrid_length = g;
        x.bqual_length = b;
        std::memcpy(x.data, data, std::strlen(data));
        return x;
    };
    struct row_t {
        const char *what;
        zeb_xid_t a, b;
        int want;
    };
    // Zero means equal, 1 different. The split row has the same three bytes on both sides, read as
    // "ab" and "c" or as "a" and "bc". With lengths 2 and 1 only three bytes count, so X and Y in
    // the fourth do not matter. Lengths of 100 and 100 ask for 200 bytes, and such XIDs are
    // different even from an exact copy.
    const row_t rows[] = {
        {"two null XIDs", xid(-1, 0, 0, ""), xid(-1, 0, 0, ""), 1},
        {"one null", xid(-1, 2, 1, "abc"), xid(7, 2, 1, "abc"), 1},
        {"the same", xid(7, 2, 1, "abc"), xid(7, 2, 1, "abc"), 0},
        {"bytes beyond the lengths", xid(7, 2, 1, "abcX"), xid(7, 2, 1, "abcY"), 0},
        {"bqual differs", xid(7, 2, 1, "abc"), xid(7, 2, 1, "abd"), 1},
        {"split differs", xid(7, 2, 1, "abc"), xid(7, 1, 2, "abc"), 1},
        {"format differs", xid(7, 2, 1, "abc"), xid(8, 2, 1, "abc"), 1},
        {"lengths past the data", xid(7, 100, 100, "a"), xid(7, 100, 100, "a"), 1},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(crmtb__CompareXid(&r.a, &r.b), r.want) << r.what;
}

TEST_F(CrmTb, BetbStatesNeverStepBackAndRefuseWhatAPeerCannotAsk)
{
    const uint32_t R = crm_bts_receiving, V = crm_bts_vote, C = crm_bts_commit, A = crm_bts_abort;
    // want[current][new]; 9: refused (state kept, counted as an anomaly).
    const uint32_t want[4][4] = {
        {R, V, C, A},
        {V, V, C, A},
        {C, C, C, 9},
        {9, 9, 9, A},
    };
    crm_tx_dx_t t = txdx(5);
    crm_be_tx_block *b = crmbe_create_betb(nullptr, &t);
    for (uint32_t cur = 0; cur < 4; cur++) {
        for (uint32_t nw = 0; nw < 4; nw++) {
            // The starting state is written directly, past the rules, since a block once in abort
            // could not be brought back for the next pair.
            b->state = cur;
            uint32_t anomalies = crm_g.anomalies;
            crmbe_set_betb_state(b, nw);
            if (want[cur][nw] == 9) {
                EXPECT_EQ(b->state, cur) << cur << " -> " << nw;
                EXPECT_EQ(crm_g.anomalies, anomalies + 1) << cur << " -> " << nw;
            } else {
                EXPECT_EQ(b->state, want[cur][nw]) << cur << " -> " << nw;
                EXPECT_EQ(crm_g.anomalies, anomalies) << cur << " -> " << nw;
            }
        }
    }
}

TEST_F(CrmTb, ClockStepMovesEveryBetbCreationTime)
{
    crm_tx_dx_t a = txdx(6), b = txdx(7);
    crm_be_tx_block *ba = crmbe_create_betb(nullptr, &a);
    crm_be_tx_block *bb = crmbe_create_betb(nullptr, &b);
    ba->created_timestamp = 1000000;
    bb->created_timestamp = 2000000;
    int32_t shift = -3600;
    // The shift is signed and added to each block's time: 1000000 becomes 996400 and 2000000
    // becomes 1996400.
    crmbe_rebase_betb_timestamps(env_sbs_tim, tim_ev_rebase_time, &shift, sizeof shift);
    EXPECT_EQ(ba->created_timestamp, 1000000 - 3600);
    EXPECT_EQ(bb->created_timestamp, 2000000 - 3600);
    // Two bytes cannot hold the four-byte shift, so the call must change nothing: a second shift
    // would give 992800.
    crmbe_rebase_betb_timestamps(env_sbs_tim, tim_ev_rebase_time, &shift, 2); // short data: nothing
    EXPECT_EQ(ba->created_timestamp, 1000000 - 3600);
}

/* ---- replay queue, done table ---- */

TEST_F(CrmTb, OverTheBudgetTheAddingTransactionDropsItsOwnOlderMessages)
{
    crm_tx_dx_t a = txdx(8), b = txdx(9);
    crm_be_tx_block *big = crmbe_create_betb(nullptr, &a);
    crm_be_tx_block *mine = crmbe_create_betb(nullptr, &b);
    // The budget covers the whole process, so what is already counted is taken off the filler:
    // base, plus 64, plus 10000000 - 64 - base, makes exactly 10000000. The length passed with a
    // message is what counts, not the size of its buffer.
    uint64_t base = crm_g.rqe_bytes;
    crm_rqe_add(mine, RDM_MALLOC(crm__sbs, 32), 32);
    crm_rqe_add(mine, RDM_MALLOC(crm__sbs, 32), 32);
    // Another transaction's messages bring the total to exactly the budget:
    // not over it yet.
    crm_rqe_add(big, RDM_MALLOC(crm__sbs, 8), (uint32_t)(10000000 - 64 - base));
    // The total is compared with the budget before the new message is counted. At exactly 10000000
    // nothing is dropped, and these 16 bytes take it to 10000016.
    crm_rqe_add(mine, RDM_MALLOC(crm__sbs, 16), 16);
    EXPECT_EQ(crm_g.rqe_bytes, 10000016u);
    // Now over: the adding transaction's own kept messages go (entries
    // stay, empty); the new one and the other transaction's stay.
    crm_rqe_add(mine, RDM_MALLOC(crm__sbs, 40), 40);
    EXPECT_EQ(crm_count_children(mine, crm_dt_replay_q_entry), 4u);
    std::vector<uint32_t> lens;
    uint32_t ctx = 0;
    // An entry whose message was dropped has a null pointer and is noted as 0. The entries come
    // back in the order they were added: 32, 32, 16, 40.
    while (auto *q = static_cast<crm_replay_q_entry *>(rdm_find(mine, crm_dt_replay_q_entry, &ctx)))
        lens.push_back(q->msg_ptr != nullptr ? q->msglen : 0);
    EXPECT_EQ(lens, (std::vector<uint32_t>{0, 0, 0, 40}));
    auto *kept = static_cast<crm_replay_q_entry *>(rdm_first(big, crm_dt_replay_q_entry));
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept->msg_ptr, nullptr);
    // Dropping 32, 32 and 16 takes 80 off 10000016, and the new 40 makes 9999976, which is
    // 10000000 - 64 + 40.
    EXPECT_EQ(crm_g.rqe_bytes, 10000000u - 64 + 40);
    crm_rqe_delete_all(big);
    crm_rqe_delete_all(mine);
    EXPECT_EQ(crm_g.rqe_bytes, base);
    EXPECT_EQ(crm_count_children(mine, crm_dt_replay_q_entry), 0u);
}

TEST_F(CrmTb, DoneTableFindsExactlyTheDoneIds)
{
    crm_tx_dx_t a = txdx(10), b = txdx(11);
    // TearDown does not empty the done table, so entries of other tests may be there and the count
    // is compared with its value before the insert.
    uint32_t n = crm_g.done_q.count;
    crmbe_done_insert(a.tx_id, 77);
    EXPECT_TRUE(crmbe_done_find(a.tx_id));
    EXPECT_FALSE(crmbe_done_find(b.tx_id));
    EXPECT_EQ(crm_g.done_q.count, n + 1);
    // New entries go to the tail, so the one just added is the link before the queue head. The
    // macro leads from that link to the block that contains it.
    auto *d = CRM_Q_ENTRY(crm_g.done_q.head.prev, crm_be_tx_done_block_t, done_link);
    EXPECT_EQ(d->forget_wait_secs, 77u);
    EXPECT_EQ(std::memcmp(d->tx_id, a.tx_id, 28), 0);
}

/* ---- shared services ---- */

TEST_F(CrmTb, DtxOperationsCountOneByStateAndOneByResult)
{
    ncf_fdb_t fdb;
    std::memset(&fdb, 0, sizeof fdb);
    struct row_t {
        int set;
        uint32_t state, result;
        uint32_t ncf_fdb_t::*by_state;
        uint32_t ncf_fdb_t::*by_result;
    };
    // The first number tells an inquiry (0) from a setting (1), and the same result counts
    // differently for each: 5 is prepared for an inquiry but other for a setting. A journal state
    // with no counter of its own, such as prepared in an inquiry, goes to the other counter.
    const row_t rows[] = {
        {0, zeb_tx_jnl_sending, 5, &ncf_fdb_t::fdb_cn_dtx_inquire_tkj_enq, &ncf_fdb_t::fdb_cn_dtx_inquire_prepared},
        {0, zeb_tx_jnl_voted, 7, &ncf_fdb_t::fdb_cn_dtx_inquire_tkj_voted, &ncf_fdb_t::fdb_cn_dtx_inquire_committed},
        {0, zeb_tx_jnl_sec_done, 9, &ncf_fdb_t::fdb_cn_dtx_inquire_tkj_done, &ncf_fdb_t::fdb_cn_dtx_inquire_aborted},
        {0, zeb_tx_jnl_prepared, 0, &ncf_fdb_t::fdb_cn_dtx_inquire_tkj_other, &ncf_fdb_t::fdb_cn_dtx_inquire_error},
        {1, zeb_tx_jnl_commit, 5, &ncf_fdb_t::fdb_cn_dtx_set_tkj_commit, &ncf_fdb_t::fdb_cn_dtx_set_other},
        {1, zeb_tx_jnl_abort, 1, &ncf_fdb_t::fdb_cn_dtx_set_tkj_abort, &ncf_fdb_t::fdb_cn_dtx_set_unknown},
        {1, zeb_tx_jnl_pri_done, 3, &ncf_fdb_t::fdb_cn_dtx_set_tkj_done, &ncf_fdb_t::fdb_cn_dtx_set_other},
    };
    for (const row_t &r : rows) {
        // Cleared for every row, so a counter of 1 means this one call counted it exactly once.
        std::memset(&fdb, 0, sizeof fdb);
        crm_count_dtx_op(&fdb, r.set, r.state, r.result);
        EXPECT_EQ(fdb.*r.by_state, 1u) << r.state << "/" << r.result;
        EXPECT_EQ(fdb.*r.by_result, 1u) << r.state << "/" << r.result;
        EXPECT_EQ(fdb.fdb_cn_dtx_set_prepared, 0u) << "a setting never counts prepared";
    }
    EXPECT_STREQ(crm_fac_name(nullptr, ""), "");
    std::snprintf(fdb.fdb_f_name, sizeof fdb.fdb_f_name, "ORDERS");
    EXPECT_STREQ(crm_fac_name(&fdb, ""), "ORDERS");
    EXPECT_STREQ(crm_jnl_state_name(zeb_tx_jnl_voted), "voted");
    EXPECT_STREQ(crm_jnl_state_name(zeb_tx_jnl_prepared), "prepared");
    EXPECT_STREQ(crm_jnl_state_name(12), "?");
}

/* ---- identifiers ---- */

struct tid_msg_t {
    // Captured messages are copied whole over this struct, so the mask has to follow the header
    // directly. The length in the header covers only the four bytes of the mask.
    api_acp2app_msg_t hdr;
    uint32_t mask;
};

// A GETTID request as the local message layer posts it (pid and IPC
// identity in words 0 and 1, channel 0), through the engine's wrapper.
void get_tid(uint32_t ipchdl, uint32_t len = 20)
{
    // The length is the caller's, so that a request of the wrong size can be posted: 20 bytes is
    // accepted, 24 is refused.
    std::vector<uint8_t> body(len, 0);
    api_req_hdr_t h{};
    h.pid = 4000 + ipchdl;
    h.ipc_id = ipchdl;
    // The copy is cut to the shorter of the two lengths, so a request shorter than the header does
    // not write past the body.
    std::memcpy(body.data(), &h, std::min<size_t>(len, sizeof h));
    crm_app_request(env_sbs_api, API_EVT_REQ2ACP_GETTID, body.data(), len);
}

TEST_F(CrmTb, IdBlocksStartAtTheBaseAndNeverRepeat)
{
    // Without the file the start takes a random incarnation, so the checks below compare with base
    // and not with a fixed number.
    std::remove(inc_path().c_str());
    crm_init_txid_base();
    uint32_t base[7];
    // A copy is needed because each identifier block handed out moves the base in the settings
    // forward.
    std::memcpy(base, crm_config()->txid_base, sizeof base);
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    uint8_t uid[KNL_NET_UNIQ_LEN];
    knl_net_get_uniq_id(&own, uid);
    EXPECT_EQ(std::memcmp(base, uid, 20), 0) << "words 0-4 are the node's unique id";
    EXPECT_EQ(base[6], 0u);

    get_tid(17);
    get_tid(18);
    get_tid(17, 24); // refused by the check: no answer
    ASSERT_EQ(g_app_msgs.size(), 2u);
    tid_msg_t m[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(g_app_msgs[i].size(), sizeof(tid_msg_t));
        std::memcpy(&m[i], g_app_msgs[i].data(), sizeof m[i]);
        EXPECT_EQ(m[i].hdr.msgtype, 14u);
        EXPECT_EQ(m[i].hdr.msglen, 4u);
        EXPECT_EQ(m[i].hdr.chan, 0u);
        EXPECT_EQ(m[i].hdr.fac_id, 0u);
        // A block holds 8192 ids and the mask is one less, the low 13 bits of word 6. The first
        // answer covers 0 to 8191 there, the second begins at 8192.
        EXPECT_EQ(m[i].mask, 8191u);
    }
    EXPECT_EQ(g_app_hdls, (std::vector<uint32_t>{17, 18}));
    EXPECT_EQ(std::memcmp(m[0].hdr.tid, base, 28), 0) << "the first block is the base itself";
    EXPECT_EQ(m[1].hdr.tid[6], 8192u);
    EXPECT_EQ(m[1].hdr.tid[5], base[5]);

    // A base off a block boundary goes to the next multiple of 8192.
    crm_config()->txid_base[6] = 3 * 8192 + 8188;
    crm_txid_advance();
    EXPECT_EQ(crm_config()->txid_base[6], 4u * 8192);

    // The last block of an incarnation is followed by the next
    // incarnation, taken from the file, never by word 6 wrapping into ids
    // of this run's first blocks.
    crm_config()->txid_base[6] = 0xFFFFE000u;
    crm_txid_advance();
    EXPECT_EQ(crm_config()->txid_base[6], 0u);
    EXPECT_EQ(crm_config()->txid_base[5], base[5] + 1);
}

TEST_F(CrmTb, IncarnationFileRaisesEveryStartAndSurvivesDamage)
{
    std::remove(inc_path().c_str());
    // No file (a node's first start): a random one, written down.
    uint32_t first = crm_next_incarnation();
    std::ifstream f(inc_path(), std::ios::binary);
    ASSERT_TRUE(f.good());
    // The buffer is larger than the 16 bytes expected, so a file that is too long shows in the
    // count as well as one that is too short.
    uint8_t b[32];
    f.read(reinterpret_cast<char *>(b), sizeof b);
    ASSERT_EQ(f.gcount(), 16);
    EXPECT_EQ(std::memcmp(b, "ZINC", 4), 0);
    uint32_t stored;
    // The incarnation lies at offset 8 of the file, after the four letters and another four bytes.
    std::memcpy(&stored, b + 8, 4);
    EXPECT_EQ(stored, first);
    f.close();

    // Each start takes the next one.
    EXPECT_EQ(crm_next_incarnation(), first + 1);
    EXPECT_EQ(crm_next_incarnation(), first + 2);

    // Damaged: short, wrong checksum, someone else's file.  A fresh random
    // incarnation, then counting on from it.
    const std::vector<std::string> damage = {std::string("ZINC\x01\0\0\0", 8),
                                             std::string("ZINC\x01\0\0\0\x05\0\0\0\0\0\0\0", 16),
                                             std::string(16, 'x')};
    // The strings are built with explicit lengths because they contain zero bytes, which would
    // otherwise end them early.
    for (const std::string &d : damage) {
        // The unnamed stream is closed at the end of this statement, so the damaged bytes are in
        // the file before the next call reads it.
        std::ofstream(inc_path(), std::ios::binary | std::ios::trunc) << d;
        uint32_t r = crm_next_incarnation();
        EXPECT_EQ(crm_next_incarnation(), r + 1) << "the damaged file was replaced";
    }

    // A write that fails: the number is not used, since the next start
    // would take it again.
    uint32_t before = crm_next_incarnation();
    crm_test_fail_incarnation_write(1);
    // The caller still gets a number, but not the one after before: the file was not changed, and
    // the following start hands out before + 1.
    uint32_t during = crm_next_incarnation();
    crm_test_fail_incarnation_write(0);
    EXPECT_NE(during, before + 1);
    uint32_t after = crm_next_incarnation();
    EXPECT_EQ(after, before + 1) << "the next start goes on from the file";
}

/* ---- dump ---- */

struct sink_t {
    // Must stay the first member: sink_write gets a pointer to it and casts that to the whole
    // sink_t to reach the text.
    cifshow_dump_sink_t s;
    std::string text;
};
size_t sink_write(cifshow_dump_sink_t *s, const char *t)
{
    reinterpret_cast<sink_t *>(s)->text += t;
    return std::strlen(t);
}

TEST_F(CrmTb, DumpShowsTheBlocksInTheAcpOnly)
{
    sink_t k{{sink_write, nullptr, 1}, ""};
    crm_dump_structures(env_role_comserv, &k.s);
    EXPECT_EQ(k.text, "\n\nCRM not active in this process\n");

    crm_tx_dx_t a = txdx(12);
    crm_be_tx_block *b = crmbe_create_betb(nullptr, &a);
    // An unusual number, so that finding it in the dump shows that this field's value was printed.
    b->nr_tx_enqs = 4242;
    (void)RDM_CREATE(crm__sbs, b, crm_dt_tx_kr_block);
    const char user[16] = "u";
    tim_timblk_t start{};
    crmfe_create_fetb(nullptr, 1, 1, 1, user, &start, txdx(13).tx_id);
    // The text only grows, so the message of the first dump is removed before the second is
    // searched.
    k.text.clear();
    crm_dump_structures(env_role_acp, &k.s);
    // The pieces are looked for one by one, in no order, but with their exact spacing. The totals
    // of one and zero hold only because earlier tests left no blocks behind.
    for (const char *piece : {"***** Start of CRM Data Structure ******", " BETB <null> at ", "nr_tx_enqs",
                              "4242", "TKB  at ", "Total of 1 TKB for BETB of <null> at ", "Total number of BETB is  1",
                              "Total of number FETB is 1", "Total number of TRTB is 0", "Total number of KRB is  0",
                              "***** End of CRM Data Structure ******"})
        EXPECT_NE(k.text.find(piece), std::string::npos) << piece << "\n" << k.text;
}

} // namespace
