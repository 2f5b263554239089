// The older call set's pieces that need no ACP: the time-out text, the
// declaration's flags, the status conversion, the event list, the status
// block and the delivery of completions to routines and descriptors.
#include "api/api_old_int.h"

#include "api/api_tx_int.h"
#include "knl/knl_thr.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/rdm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(ApiOldTime, TextsReadOrAreRefused)
{
    struct row_t {
        const char *text;
        zeb_status_t sts;
        int32_t ms;
    };
    const row_t rows[] = {
        {nullptr, ZEB_STS_OK, -1},
        {"", ZEB_STS_OK, -1},
        {"   ", ZEB_STS_OK, -1},
        {"0", ZEB_STS_OK, 0},
        {"30", ZEB_STS_OK, 30000},
        {" 30 ", ZEB_STS_OK, 30000},
        {"1.5", ZEB_STS_OK, 1500},
        {"0.05", ZEB_STS_OK, 50},
        {"0.123", ZEB_STS_OK, 123},
        {"2:05", ZEB_STS_OK, 125000},
        {"1:00:00", ZEB_STS_OK, 3600000},
        {"0 00:01:00.00", ZEB_STS_OK, 60000},
        {"1 02:03:04.50", ZEB_STS_OK, ((26 * 60 + 3) * 60 + 4) * 1000 + 500},
        {"24 20:31:23.647", ZEB_STS_OK, 2147483647},
        // Whatever used to become five minutes is read or refused now.
        {"soon", ZEB_STS_INVDATETIME, 0},
        {"5 minutes", ZEB_STS_INVDATETIME, 0},
        {"1:60", ZEB_STS_INVDATETIME, 0},
        {"1:00:60", ZEB_STS_INVDATETIME, 0},
        {"1 24:00:00", ZEB_STS_INVDATETIME, 0},
        {"1 10:00", ZEB_STS_INVDATETIME, 0},
        {"1:2:3:4", ZEB_STS_INVDATETIME, 0},
        {"-5", ZEB_STS_INVDATETIME, 0},
        {"5.", ZEB_STS_INVDATETIME, 0},
        {":30", ZEB_STS_INVDATETIME, 0},
        {"24 20:31:23.648", ZEB_STS_INVDATETIME, 0},
        {"99999999999", ZEB_STS_INVDATETIME, 0},
        {"30x", ZEB_STS_INVDATETIME, 0},
    };
    for (const row_t &r : rows) {
        int32_t ms = 7;
        zeb_status_t sts = ios_translate_time(r.text, &ms);
        const char *what = r.text != nullptr ? r.text : "(null)";
        EXPECT_EQ(sts, r.sts) << what;
        EXPECT_EQ(ms, r.sts == ZEB_STS_OK ? r.ms : 7) << what;
    }
}

TEST(ApiOldFlags, EveryDeclarationFlagReachesTheOpen)
{
    struct row_t {
        uint32_t flags;
        uint32_t open;
    };
    const row_t rows[] = {
        {0, 0}, // refused by the open (ZEB_STS_INVFLAGS), as before
        {ZEB_DCL_REQUESTER, ZEB_OPE_CLIENT},
        {ZEB_DCL_SERVER, ZEB_OPE_SERVER},
        {ZEB_DCL_FLAGS(ZEB_OPE_SERVER | ZEB_OPE_EXPLICIT_ACCEPT), ZEB_OPE_SERVER | ZEB_OPE_EXPLICIT_ACCEPT},
        {ZEB_DCL_FLAGS(ZEB_OPE_CLIENT | ZEB_OPE_RECEIVE_REPLIES), ZEB_OPE_CLIENT | ZEB_OPE_RECEIVE_REPLIES},
        {ZEB_DCL_FLAGS(ZEB_OPE_SERVER | ZEB_OPE_SHADOW | ZEB_OPE_NO_STANDBY),
         ZEB_OPE_SERVER | ZEB_OPE_SHADOW | ZEB_OPE_NO_STANDBY},
        {ZEB_DCL_FLAGS(ZEB_OPE_NO_RECOVERY), ZEB_OPE_NO_RECOVERY},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(ios_map_dcl_flags(r.flags), r.open) << std::hex << r.flags;
}

TEST(ApiOldChannels, NumbersOneTo1024)
{
    EXPECT_EQ(ios_check_channel_number(0), (uint32_t)IOS_CC_INVCHANNEL);
    EXPECT_EQ(ios_check_channel_number(1), 0u);
    EXPECT_EQ(ios_check_channel_number(1024), 0u);
    EXPECT_EQ(ios_check_channel_number(1025), (uint32_t)IOS_CC_INVCHANNEL);
}

// With IOS_HISTORY_DEPTH 2 a facility keeps the records of its last two
// calls only, typed records with the call's kind, channel and creation
// number; a call block that goes stamps its deletion number into its
// record, and one whose record has gone already stamps nothing.
TEST(ApiOldHistory, AFacilityKeepsItsLastCallsUpToTheDepth)
{
    setenv("ZEB_IOS_HISTORY_DEPTH", "2", 1);
    ios_first_call();
    ASSERT_EQ(ios_history_limit(), 2u) << "the depth is read once per process";
    EXPECT_EQ(ddc_name_to_dtype("ios_call_his_t"), IOS_DT_CALL_HIS);
    EXPECT_EQ(ddc_name_to_dtype("ios_srtp_t"), IOS_DT_SRTP);
    ios_ccb_t *ccb = ios_create_ccb("hisfac");
    ASSERT_NE(ccb, nullptr);
    ccb->chid = 5;
    ios_trcb_t *a = ios_create_trcb(ccb, srtp_start_tx);
    ios_trcb_t *b = ios_create_trcb(ccb, srtp_enq_tx);
    ios_trcb_t *c = ios_create_trcb(ccb, srtp_commit_tx);
    ASSERT_TRUE(a && b && c);
    const uint32_t sb = b->start_seq, sc = c->start_seq;
    ios_delete_trcb(b);
    ios_delete_trcb(a); // its record went when the third call came
    ios_facility_t *f = ccb->fac;
    ASSERT_NE(f, nullptr);
    std::vector<ios_call_his_t> his;
    uint32_t ctx = 0;
    while (void *r = rdm_find(f, IOS_DT_CALL_HIS, &ctx))
        his.push_back(*static_cast<ios_call_his_t *>(r));
    ASSERT_EQ(his.size(), 2u);
    EXPECT_EQ(f->fc_history_count, 2u);
    const ios_call_his_t *first = f->fc_history[f->fc_history_first];
    const ios_call_his_t *second = f->fc_history[(f->fc_history_first + 1) % 2];
    EXPECT_EQ(first->ch_type, srtp_enq_tx);
    EXPECT_EQ(first->ch_chid, 5u);
    EXPECT_EQ(first->ch_start_sequence, sb);
    EXPECT_NE(first->ch_end_sequence, 0u);
    EXPECT_EQ(second->ch_type, srtp_commit_tx);
    EXPECT_EQ(second->ch_start_sequence, sc);
    EXPECT_EQ(second->ch_end_sequence, 0u);
    const uint32_t end_b = first->ch_end_sequence;
    ios_delete_trcb(c);
    EXPECT_EQ(second->ch_end_sequence, end_b + 2) << "a's deletion counted between them";
}

// Every control block of the emulation is a typed record of its own
// dictionary type (3241 to 3251, in the order registered), laid out as its
// descriptor says: a dump of the process finds the facility and channel
// blocks at the root and each channel's calls and transactions under it,
// and a channel that goes takes nothing of another's with it.
TEST(ApiOldTypes, ControlBlocksAreTypedRecordsTheDictionaryKnows)
{
    ios_first_call();
    const char *const names[] = {"ios_srtp_t",     "ios_chan_state_t", "ios_tx_state_t",       "ios_held_calls_q_t",
                                 "ios_facility_t", "ios_txcb_t",       "ios_trcb_t",           "ios_ccb_t",
                                 "ios_msg_t",      "ios_completion_ast_t", "ios_call_his_t"};
    for (int32_t i = 0; i < 11; i++) {
        EXPECT_EQ(ddc_name_to_dtype(names[i]), IOS_DT_SRTP + i) << names[i];
        if (i >= 3) {
            EXPECT_EQ(ddc_check_dtype(IOS_DT_SRTP + i), ZEB_STS_OK) << names[i];
        }
    }
    EXPECT_EQ(ddc_dtype_size(IOS_DT_CCB), sizeof(ios_ccb_t));
    EXPECT_EQ(ddc_dtype_size(IOS_DT_TRCB), sizeof(ios_trcb_t));

    ios_ccb_t *a = ios_create_ccb("typfac");
    ios_ccb_t *b = ios_create_ccb("TypFac");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->fac, b->fac) << "one facility record per name";
    ios_trcb_t *ta = ios_create_trcb(a, srtp_start_tx);
    ios_txcb_t *xa = ios_create_txcb(a);
    ios_trcb_t *tb = ios_create_trcb(b, srtp_enq_tx);
    ASSERT_TRUE(ta && xa && tb);
    EXPECT_EQ(rdm_dtype(a), IOS_DT_CCB);
    EXPECT_EQ(rdm_dtype(a->fac), IOS_DT_FACILITY);
    EXPECT_EQ(rdm_parent(ta), a);
    EXPECT_EQ(rdm_parent(xa), a);
    EXPECT_EQ(rdm_parent(tb), b);
    auto all = [](void *parent, int32_t type) {
        std::vector<void *> v;
        uint32_t ctx = 0;
        while (void *r = rdm_find(parent, type, &ctx))
            v.push_back(r);
        return v;
    };
    const std::vector<void *> roots = all(nullptr, IOS_DT_CCB);
    EXPECT_NE(std::find(roots.begin(), roots.end(), a), roots.end());
    EXPECT_NE(std::find(roots.begin(), roots.end(), b), roots.end());
    const std::vector<void *> facs = all(nullptr, IOS_DT_FACILITY);
    EXPECT_NE(std::find(facs.begin(), facs.end(), a->fac), facs.end());
    EXPECT_EQ(all(a, IOS_DT_TRCB), (std::vector<void *>{ta}));
    EXPECT_EQ(all(a, IOS_DT_TXCB), (std::vector<void *>{xa}));
    EXPECT_STREQ(static_cast<ios_ccb_t *>(all(nullptr, IOS_DT_CCB).back())->facnam, "TYPFAC");

    ios_delete_ccb(a);
    const std::vector<void *> left = all(nullptr, IOS_DT_CCB);
    EXPECT_EQ(std::find(left.begin(), left.end(), a), left.end());
    EXPECT_EQ(all(b, IOS_DT_TRCB), (std::vector<void *>{tb}));
    ios_delete_trcb(tb);
    EXPECT_TRUE(all(b, IOS_DT_TRCB).empty());
    ios_delete_ccb(b);
}

TEST(ApiOldStatus, ConversionBothWays)
{
    struct row_t {
        zeb_status_t v3;
        uint32_t v2;
    };
    const row_t rows[] = {
        {ZEB_STS_OK, 1},
        {ZEB_STS_CHANOTOPE, IOS_CC_CHANOTOPE},
        {ZEB_STS_NOCHANOPEN, IOS_CC_NOCHANOPEN},
        {ZEB_STS_INVCHANNEL, IOS_CC_INVCHANNEL},
        {ZEB_STS_ABORT, IOS_CC_ABORT},
        {ZEB_STS_SYNCHCOMM, IOS_CC_SYNCHCOMM},
        {ZEB_STS_INVFLAGS, IOS_CC_INVFLAGS},
        {ZEB_STS_UNKNOFAC, IOS_CC_UNKNOFAC},
    };
    for (const row_t &r : rows) {
        EXPECT_EQ(ios_set_status(r.v3), r.v2) << r.v2;
        EXPECT_TRUE(zeb_sts_same(ios_get_status(r.v2), r.v3)) << r.v2;
    }
    // From the fallback table only.
    EXPECT_EQ(ios_set_status(ZEB_STS_INVKSTYPE), 760314u);
    EXPECT_TRUE(zeb_sts_same(ios_get_status(777698), ZEB_STS_INSVIRMEM));
    // Known nowhere.
    EXPECT_EQ(ios_get_status(12345), 0);
    EXPECT_EQ(ios_set_status(ZEB_STS_INVDATETIME), (uint32_t)ZEB_STS_INVDATETIME);
}

TEST(ApiOldEvents, MaskToList)
{
    uint8_t list[131];
    ios_event_mask_to_list(nullptr, list);
    EXPECT_EQ(std::vector<uint8_t>(list, list + 4), (std::vector<uint8_t>{252, 0, 253, 255}));
    zeb_old_evtmsk_t user = {0, 0x80000005u, nullptr};
    ios_event_mask_to_list(&user, list);
    EXPECT_EQ(std::vector<uint8_t>(list, list + 6), (std::vector<uint8_t>{252, 0, 2, 31, 253, 255}));
    // Bytes: the first 8 are user events, the rest ZEB events.
    uint8_t bits[13] = {0x02, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0x01};
    zeb_old_evtmsk_t bytes = {13, 0, bits};
    ios_event_mask_to_list(&bytes, list);
    EXPECT_EQ(std::vector<uint8_t>(list, list + 5), (std::vector<uint8_t>{252, 1, 63, 253, 96}));
    EXPECT_EQ(list[5], 255);
    zeb_old_evtmsk_t few = {2, 0, bits};
    ios_event_mask_to_list(&few, list);
    EXPECT_EQ(std::vector<uint8_t>(list, list + 3), (std::vector<uint8_t>{252, 1, 255}));
    // Every bit set: the list stays within its 131 bytes and ends.
    uint8_t all[32];
    std::memset(all, 0xFF, sizeof all);
    zeb_old_evtmsk_t full = {32, 0, all};
    ios_event_mask_to_list(&full, list);
    EXPECT_EQ(list[130], 255);
}

TEST(ApiOldStatusBlock, WordsAndTid)
{
    zeb_txsb_t sb = {9, 9, 9, 9};
    zeb_tid_t tid = {{1, 2, 3, 4, 5, 6, 7}};
    ios_write_txsb(&sb, 753960, 42, 100, &tid);
    EXPECT_EQ(sb.code, 753960u);
    EXPECT_EQ(sb.value, 42u);
    EXPECT_EQ(sb.tid5, 6u);
    EXPECT_EQ(sb.tid6, 7u);
    // Value 0: the length; a tid whose first word is 0 leaves words 2-3.
    zeb_tid_t none = {{0, 0, 0, 0, 0, 0x55, 0x66}};
    ios_write_txsb(&sb, 1, 0, 100, &none);
    EXPECT_EQ(sb.value, 100u);
    EXPECT_EQ(sb.tid5, 6u);
    ios_write_txsb(nullptr, 1, 0, 0, nullptr); // ignored
}

std::atomic<uint32_t> g_routine_param{0};
void routine(uint32_t prm)
{
    g_routine_param = prm;
}

TEST(ApiOldCompletion, RoutineDescriptorAndFlag)
{
    uint8_t efn = 0;
    ios__deliver_completion(&efn, ZEB_OLD_AST_ROUTINE(routine), 4711);
    EXPECT_EQ(efn, 1);
    EXPECT_EQ(g_routine_param.load(), 4711u);

    // A pipe: one 8-byte record per completion.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_LE(p[1], 0xFFFF);
    uint32_t fails = ios_counters()->pmfail;
    ios__deliver_completion(nullptr, ZEB_OLD_AST_FD(p[1]), 0);
    zeb_old_post_t rec{};
    ASSERT_EQ(read(p[0], &rec, sizeof rec), (ssize_t)sizeof rec);
    EXPECT_EQ(rec.msgnum, ZEB_OLD_CALLBACK_MSG);
    EXPECT_EQ(rec.word1, 0);
    EXPECT_EQ(rec.word2, 0);
    EXPECT_EQ(ios_counters()->pmfail, fails);

    // A full pipe is not waited for: the post fails and is counted.
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    char junk[4096] = {};
    while (write(p[1], junk, sizeof junk) > 0) {
    }
    ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0); // blocking again: the post must not block
    ios__deliver_completion(nullptr, ZEB_OLD_AST_FD(p[1]), 0);
    EXPECT_EQ(ios_counters()->pmfail, fails + 1);

    // Nobody reads any more: a failed post, and no SIGPIPE ends the test.
    close(p[0]);
    ios__deliver_completion(nullptr, ZEB_OLD_AST_FD(p[1]), 0);
    EXPECT_EQ(ios_counters()->pmfail, fails + 2);
    close(p[1]);

    // An eventfd adds the message number per completion.
    int ev = eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(ev, 0);
    ios__deliver_completion(nullptr, ZEB_OLD_AST_FD(ev), 0);
    ios__deliver_completion(nullptr, ZEB_OLD_AST_FD(ev), 0);
    uint64_t v = 0;
    ASSERT_EQ(read(ev, &v, sizeof v), (ssize_t)sizeof v);
    EXPECT_EQ(v, 2u * ZEB_OLD_CALLBACK_MSG);
    close(ev);

    // A descriptor that is not open: counted, nothing else.
    ios__deliver_completion(nullptr, 0xFFFF, 0);
    EXPECT_EQ(ios_counters()->pmfail, fails + 3);
}

// The waiting form's wait ends when another thread completes the call,
// and does not keep the global lock meanwhile.
TEST(ApiOldCompletion, SynchWaitsForFlagAndStatusBlock)
{
    uint8_t efn = 0;
    zeb_txsb_t sb{};
    std::thread completer([&] {
        knl_glo_guard_t lock;
        ios_write_txsb(&sb, 1, 0, 3, nullptr);
        ios_set_event_flag(&efn);
    });
    knl_glo_lock();
    ios_synch(&efn, &sb);
    EXPECT_EQ(knl_glo_depth(), 1u);
    knl_glo_unlock();
    completer.join();
    EXPECT_EQ(sb.value, 3u);
}

// The poll thread calls the wakeup routine with the lock released; the
// routine takes it before it walks the emulation's records.
TEST(ApiOldWakeup, RoutineTakesTheLock)
{
    ios_first_call();
    const uint32_t before = ios_counters()->call_wakeup;
    std::atomic<bool> done{false};
    knl_glo_lock();
    std::thread poll([&] {
        ios_wakeup_routine();
        done = true;
    });
    // However long the thread takes to start, it cannot finish while the
    // lock is held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(ios_counters()->call_wakeup, before);
    knl_glo_unlock();
    poll.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ios_counters()->call_wakeup, before + 1);
}

// The exported text of a status is counted as the current form is.
TEST(ApiOldErrorText, ExportedEntryCountsItsSuccess)
{
    ASSERT_FALSE(ios_v2_mode());
    const uint32_t before = api__cnt()->zeb_error_text_succ;
    const char *text = zeb_error_text(ZEB_STS_TXACTIVE);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(api__cnt()->zeb_error_text_succ - before, 1u);
    // The older form's text of a code, cut to the buffer without a NUL.
    char buf[8];
    uint16_t len = sizeof buf;
    EXPECT_EQ(ios_error_text(IOS_CC_TXACTIVE, buf, &len), 1);
    EXPECT_EQ(len, sizeof buf);
    const char *full = zeb_error_text(ZEB_STS_TXACTIVE);
    EXPECT_EQ(std::string(buf, len), std::string(full).substr(0, sizeof buf));
    char big[128];
    len = sizeof big;
    EXPECT_EQ(ios_error_text(12345, big, &len), 1);
    EXPECT_STREQ(big, "Not an ZEB error code - no text");
    EXPECT_EQ(len, std::strlen(big));
}

} // namespace
