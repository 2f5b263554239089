// Deadlock checks on a back end: the scan's hang check and the check it
// starts (code 10 to the transaction's router, caught here), the router's
// relay played by the test (code 17 back to the back end), the chase over
// key ranges, the rescheduling that breaks a cycle, and what a check from
// a wrong or flooding router gets.  The scan's ticks are run one by one.
#include "besched_fixture.h"

#include "api/api.h"
#include "crm/crm_msg.h"
#include "runtime/tim.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace besched_test;

constexpr uint32_t kPartA = 0x01000011;
constexpr uint32_t kPartB = 0x01000012;

struct check_t {
    crm_dlk_chk_msg_t msg;
    ncf_ndb_t *to;
};
std::deque<check_t> g_checks;
std::vector<std::vector<uint8_t>> g_to_servers;

void capture(ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *const *nodes)
{
    const auto *b = static_cast<const uint8_t *>(msg);
    if (len != sizeof(crm_dlk_chk_msg_t) || b[0] != crm_tr_dlk_chk_from_be)
        return;
    check_t c{};
    std::memcpy(&c.msg, msg, sizeof c.msg);
    c.to = nodes[0];
    g_checks.push_back(c);
}
void capture_srv(uint32_t, const void *msg, uint32_t len)
{
    const auto *b = static_cast<const uint8_t *>(msg);
    g_to_servers.emplace_back(b, b + len);
}

// The statuses of the rejected messages servers got.
std::vector<int32_t> rejections()
{
    std::vector<int32_t> v;
    for (const auto &m : g_to_servers) {
        api_acp2app_msg_t h;
        if (m.size() < sizeof h + 4)
            continue;
        std::memcpy(&h, m.data(), sizeof h);
        if (h.msgtype != zeb_mt_rejected)
            continue;
        int32_t s;
        std::memcpy(&s, m.data() + sizeof h, 4);
        v.push_back(s);
    }
    return v;
}

class BeDlk : public BeSched {
protected:
    ncf_ndb_t *fe = nullptr;
    void SetUp() override
    {
        BeSched::SetUp();
        fe = add_node_to(fdb, "beta", NCF_ROLE_FE);
        ASSERT_NE(fe, nullptr);
        // beta's unique id, as its link would have told it.
        ASSERT_EQ(fe->ndb_idp->ids[0], 6);
        ASSERT_EQ(fe->ndb_idp->ids[1], KNL_NET_UNIQ_LEN);
        for (uint32_t i = 0; i < KNL_NET_UNIQ_LEN; i++)
            fe->ndb_idp->ids[2 + i] = (uint8_t)(0xB0 + i);
        crm_test_set_send_capture(capture);
        api_test_set_capture(capture_srv);
        crm_test_reset_dlk();
        g_checks.clear();
        g_to_servers.clear();
    }
    void TearDown() override
    {
        crm_test_set_send_capture(nullptr);
        api_test_set_capture(nullptr);
        BeSched::TearDown();
    }

    // A transaction from the front end beta whose id sorts by lead: the
    // unique id in front is the same for all, so lead goes into word 5.
    crm_tx_dx_t tx(uint8_t lead)
    {
        crm_tx_dx_t t = txdx();
        knl_net_get_uniq_id(fe->ndb_idp, reinterpret_cast<uint8_t *>(t.tx_id));
        reinterpret_cast<uint8_t *>(&t.tx_id[5])[0] = lead;
        return t;
    }
    // The transaction's TKB on krid, made by its message number first.
    crm_tx_kr_block *on(const crm_tx_dx_t &t, uint32_t krid, uint32_t first)
    {
        crm_tx_kr_block *k = tkb(krid, 0, first, &t);
        EXPECT_NE(k, nullptr);
        if (k != nullptr && k->srb_ptr != nullptr)
            k->enqs_to_sr = k->enqs_from_tr = 1; // its server has its first message
        return k;
    }
    static void ticks(int n)
    {
        for (int i = 0; i < n; i++)
            crm_test_scan_tick();
    }
    // The router's relay: each check sent goes back to this node as code
    // 17 from the router (at most n hops).
    void relay(int n = 20)
    {
        for (int i = 0; i < n && !g_checks.empty(); i++) {
            check_t c = g_checks.front();
            g_checks.pop_front();
            EXPECT_EQ(c.to, router);
            c.msg.hdr.code = crm_be_dlk_chk_from_tr;
            crmbe_dlk_chk_from_tr(fdb, &c.msg, sizeof c.msg, router);
        }
    }
    static crm_dlk_chk_msg_t check(const crm_tx_dx_t &about, const crm_tx_dx_t &orig)
    {
        crm_dlk_chk_msg_t m{};
        m.hdr.code = crm_be_dlk_chk_from_tr;
        m.hdr.txdx = about;
        std::memcpy(m.data.originating_txid, orig.tx_id, sizeof orig.tx_id);
        return m;
    }
    static bool same(const uint32_t a[7], const crm_tx_dx_t &b)
    {
        return std::memcmp(a, b.tx_id, sizeof b.tx_id) == 0;
    }
};

// Ids order as 28-byte strings: the first differing byte decides,
// unsigned, whatever the words say as numbers.
TEST_F(BeDlk, TransactionIdsCompareAsByteStrings)
{
    uint32_t a[7] = {}, b[7] = {};
    EXPECT_EQ(crmbe_tid_cmp(a, b), 0);
    reinterpret_cast<uint8_t *>(a)[0] = 0x01; // word 0 = 1
    reinterpret_cast<uint8_t *>(b)[1] = 0x01; // word 0 = 256
    EXPECT_GT(crmbe_tid_cmp(a, b), 0);
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    reinterpret_cast<uint8_t *>(a)[27] = 0x80;
    reinterpret_cast<uint8_t *>(b)[27] = 0x7f;
    EXPECT_GT(crmbe_tid_cmp(a, b), 0);
    EXPECT_LT(crmbe_tid_cmp(b, a), 0);
}

// A key range whose servers are all busy but keep getting messages never
// starts a check however long TKBs wait; one whose servers hear nothing
// starts one at its second check (the sixth tick with a check every three),
// from the lowest transaction holding a server, and again at each check
// while it lasts; the operator hears of it once, naming the holders.
TEST_F(BeDlk, HangNeedsWaitersAndSilentServers)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active, 3);
    std::strcpy(k->kr_name, "ACCOUNTS");
    crm_tx_dx_t t5 = tx(5), t2 = tx(2), t9 = tx(9), w = tx(1);
    crm_tx_kr_block *a5 = on(t5, kPart7, 1);
    on(t2, kPart7, 1);
    on(t9, kPart7, 1);
    crm_tx_kr_block *waiting = on(w, kPart7, 1);
    ASSERT_EQ(waiting->in_wait_q, (uint32_t)crm_wq_get_server);

    // Busy, with a message to a server every tick.
    for (int i = 0; i < 9; i++) {
        crmbe_msg_to_server(a5, zeb_mt_msgn, ZEB_STS_OK, "x", 1);
        ticks(1);
    }
    crmbe_msg_to_server(a5, zeb_mt_msgn, ZEB_STS_OK, "x", 1);
    EXPECT_TRUE(g_checks.empty());
    EXPECT_EQ(crmbe_dlk_counts()->hangs_logged, 0u);
    EXPECT_GE(k->free_sr_wait_time, 2u) << "they did wait";

    // Silent from now: checks at ticks 12 and 15 count, the second hangs.
    ticks(5);
    EXPECT_TRUE(g_checks.empty());
    const size_t log0 = read_log().size();
    ticks(1);
    ASSERT_EQ(g_checks.size(), 1u);
    EXPECT_EQ(g_checks[0].to, router);
    EXPECT_EQ(g_checks[0].msg.hdr.code, (uint8_t)crm_tr_dlk_chk_from_be);
    EXPECT_TRUE(same(g_checks[0].msg.hdr.txdx.tx_id, t2)) << "the lowest holder";
    EXPECT_TRUE(same(g_checks[0].msg.data.originating_txid, t2));
    EXPECT_EQ(crmbe_dlk_counts()->started, 1u);

    // It lasts: a check every third tick, one operator-log line in all.
    ticks(9);
    EXPECT_EQ(g_checks.size(), 4u);
    EXPECT_EQ(crmbe_dlk_counts()->hangs_logged, 1u);
    const std::string log = read_log().substr(log0);
    EXPECT_NE(log.find("ACCOUNTS"), std::string::npos) << log;
    char tid[64];
    for (const crm_tx_dx_t &t : {t5, t2, t9})
        EXPECT_NE(log.find(crm_tid_text(t.tx_id, tid, sizeof tid)), std::string::npos) << log;
    EXPECT_NE(log.find("front end beta"), std::string::npos) << log;
    EXPECT_EQ(log.find(crm_tid_text(w.tx_id, tid, sizeof tid)), std::string::npos) << "the waiter holds nothing";

    // A message to a server ends the hang; the next one is logged again.
    crmbe_msg_to_server(a5, zeb_mt_msgn, ZEB_STS_OK, "x", 1);
    ticks(9);
    EXPECT_EQ(crmbe_dlk_counts()->hangs_logged, 2u);
}

// T1 < T2; T1 holds A's only server and waits for B, T2 holds B's only
// server and waits for A.  A's hang starts a check from T1, which moves on
// at B to T2 and closes at A: T1 gives up A's server with "Deadlock
// detected, transaction rescheduled", T2 gets it and T1 waits behind.  The
// check B starts from T2 stops at A, where T1 is lower.
TEST_F(BeDlk, CycleOverTwoKeyRangesIsBrokenAtItsLowestMember)
{
    crm_kr_block *a = krb(kPartA, crm_krs_active, 1);
    crm_kr_block *b = krb(kPartB, crm_krs_active, 1);
    crm_tx_dx_t t1 = tx(1), t2 = tx(2);
    crm_tx_kr_block *t1a = on(t1, kPartA, 1);
    crm_tx_kr_block *t2b = on(t2, kPartB, 1);
    crm_tx_kr_block *t2a = on(t2, kPartA, 5);
    crm_tx_kr_block *t1b = on(t1, kPartB, 5);
    ASSERT_NE(t1a->srb_ptr, nullptr);
    ASSERT_NE(t2b->srb_ptr, nullptr);
    ASSERT_EQ(t2a->in_wait_q, (uint32_t)crm_wq_get_server);
    ASSERT_EQ(t1b->in_wait_q, (uint32_t)crm_wq_get_server);
    crm_server_block *a_srv = t1a->srb_ptr;

    ticks(6);
    ASSERT_EQ(g_checks.size(), 2u) << "both key ranges hang";
    relay();
    EXPECT_TRUE(g_checks.empty());

    const crmbe_dlk_counts_t *c = crmbe_dlk_counts();
    EXPECT_EQ(c->rescheduled, 1u);
    EXPECT_EQ(c->moved_on, 1u);
    EXPECT_EQ(c->stopped, 2u) << "T2's at A, and T1's once it closed";
    EXPECT_EQ(rejections(), std::vector<int32_t>{(int32_t)ZEB_STS_DLKTXRES});
    EXPECT_EQ(t2a->srb_ptr, a_srv);
    EXPECT_EQ(t2a->sr_state, (uint32_t)crm_tks_deq);
    EXPECT_EQ(t1a->srb_ptr, nullptr);
    EXPECT_EQ(t1a->sr_state, (uint32_t)crm_tks_wait);
    EXPECT_EQ(queue(&a->get_sr_wait_q), std::vector<crm_tx_kr_block *>{t1a});
    EXPECT_EQ(t1a->enqs_to_sr, 0u) << "its messages go again from the first";
    EXPECT_EQ(t1a->betb_ptr->status, (int32_t)ZEB_STS_OK) << "the transaction itself is not aborted";
    EXPECT_NE(t2b->srb_ptr, nullptr);
    EXPECT_EQ(t1b->in_wait_q, (uint32_t)crm_wq_get_server);
    EXPECT_EQ(a->free_sr_wait_time, 0u);
    (void)b;
}

// One key range the checked transaction waits on, by what holds its
// servers (in list order): a higher holder moves the check on (the last
// found wins), a lower one stops it, the originator itself closes the
// cycle, but only where this node saw TKBs wait.
TEST_F(BeDlk, ChaseOnOneKeyRange)
{
    struct {
        const char *name;
        std::vector<uint8_t> holders; // leads; 50 is the originator
        bool seen_waiting;
        int next; // lead the check moves on to; -1 none
        bool rescheduled;
    } rows[] = {
        {"one higher", {70}, true, 70, false},
        {"the last higher wins", {70, 60}, true, 60, false},
        {"a lower one stops it", {70, 30}, true, -1, false},
        {"the originator closes it", {50}, true, -1, true},
        {"closed and moved on", {50, 80}, true, 80, true},
        {"closed where nothing was seen waiting", {50}, false, -1, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        crm_test_reset_dlk();
        g_checks.clear();
        g_to_servers.clear();
        crm_kr_block *k = krb(kPartA, crm_krs_active, (uint32_t)r.holders.size());
        std::vector<crm_tx_kr_block *> held;
        crm_tx_dx_t orig{};
        for (uint8_t lead : r.holders) {
            crm_tx_dx_t t = tx(lead);
            if (lead == 50)
                orig = t;
            held.push_back(on(t, kPartA, 1));
        }
        if (orig.tx_id[0] == 0)
            orig = tx(50);
        crm_tx_dx_t waiter = tx(90);
        crm_tx_kr_block *w = on(waiter, kPartA, 1);
        ASSERT_EQ(w->in_wait_q, (uint32_t)crm_wq_get_server);
        k->free_sr_wait_time = r.seen_waiting ? 2 : 0;

        crm_dlk_chk_msg_t m = check(waiter, orig);
        crmbe_dlk_chk_from_tr(fdb, &m, sizeof m, router);

        if (r.next < 0) {
            EXPECT_TRUE(g_checks.empty());
        } else {
            ASSERT_EQ(g_checks.size(), 1u);
            EXPECT_EQ(g_checks[0].to, router);
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(&g_checks[0].msg.hdr.txdx.tx_id[5])[0], r.next);
            EXPECT_TRUE(same(g_checks[0].msg.data.originating_txid, orig)) << "the originator stays";
        }
        EXPECT_EQ(crmbe_dlk_counts()->rescheduled, r.rescheduled ? 1u : 0u);
        EXPECT_EQ(rejections().size(), r.rescheduled ? 1u : 0u);
        EXPECT_EQ(w->srb_ptr != nullptr, r.rescheduled) << "the waiter got the freed server";
        const bool closes = std::find(r.holders.begin(), r.holders.end(), 50) != r.holders.end();
        EXPECT_EQ(crmbe_dlk_counts()->refused_not_waiting, closes && !r.seen_waiting ? 1u : 0u);
        clear_engine();
    }
}

// A check from a node that is not the transaction's router, a short one,
// one about an unknown transaction, and one about a transaction that waits
// for nothing: each is counted and changes nothing.  A flood of forged
// checks that would close "cycles" both ways takes one server, once per
// check period, and is acted on a bounded number of times per tick.
TEST_F(BeDlk, ChecksFromOtherNodesAreCheckedAndBounded)
{
    ncf_ndb_t *other = add_node_to(fdb, "gamma", NCF_ROLE_TR);
    ASSERT_NE(other, nullptr);
    crm_kr_block *a = krb(kPartA, crm_krs_active, 1);
    crm_tx_dx_t t1 = tx(1), t2 = tx(2);
    crm_tx_kr_block *t1a = on(t1, kPartA, 1);
    crm_tx_kr_block *t2a = on(t2, kPartA, 1);
    ASSERT_EQ(t2a->in_wait_q, (uint32_t)crm_wq_get_server);
    a->free_sr_wait_time = 2;

    crm_dlk_chk_msg_t closing = check(t2, t1); // T2 waits on A, held by T1
    crmbe_dlk_chk_from_tr(fdb, &closing, sizeof closing, other);
    crmbe_dlk_chk_from_tr(fdb, &closing, sizeof closing - 1, router);
    crm_tx_dx_t nobody = tx(3);
    crm_dlk_chk_msg_t unknown = check(nobody, t1);
    crmbe_dlk_chk_from_tr(fdb, &unknown, sizeof unknown, router);
    crm_dlk_chk_msg_t idle = check(t1, t1); // T1 waits for nothing
    crmbe_dlk_chk_from_tr(fdb, &idle, sizeof idle, router);
    const crmbe_dlk_counts_t *c = crmbe_dlk_counts();
    EXPECT_EQ(c->refused_sender, 1u);
    EXPECT_EQ(c->refused_length, 1u);
    EXPECT_EQ(c->unknown_tx, 1u);
    EXPECT_EQ(c->rescheduled, 0u);
    EXPECT_TRUE(g_checks.empty());
    EXPECT_TRUE(rejections().empty());
    EXPECT_EQ(t1a->sr_state, (uint32_t)crm_tks_deq);

    // The flood: both directions, a thousand times.
    crm_dlk_chk_msg_t back = check(t1, t2);
    for (int i = 0; i < 1000; i++) {
        crmbe_dlk_chk_from_tr(fdb, &closing, sizeof closing, router);
        crmbe_dlk_chk_from_tr(fdb, &back, sizeof back, router);
    }
    EXPECT_EQ(c->rescheduled, 1u);
    EXPECT_EQ(rejections().size(), 1u);
    EXPECT_NE(t2a->srb_ptr, nullptr);
    EXPECT_EQ(t1a->in_wait_q, (uint32_t)crm_wq_get_server);
    // 256 acted on this tick (the check about idle T1 was the first).
    EXPECT_EQ(c->dropped_overrun, 2000u - 255u);
    EXPECT_LE(c->refused_not_waiting, 128u);
    EXPECT_TRUE(g_checks.empty());

    // The next tick lets checks in again, but A was not seen waiting since
    // it gave its server: still no second reschedule.
    ticks(1);
    crmbe_dlk_chk_from_tr(fdb, &back, sizeof back, router);
    EXPECT_EQ(c->rescheduled, 1u);
    EXPECT_EQ(c->dropped_overrun, 2000u - 255u);
}

// A key range whose two servers are held while a third transaction waits:
// the holder that has had no message from its router for the idle-holder
// time is ended with a time-out once the waiter has waited as long, and the
// waiter gets its server; the holder whose router keeps sending, and a
// holder that has voted, keep theirs.  Without another transaction
// waiting, an idle holder is left alone.
TEST_F(BeDlk, IdleHolderOfAHungKeyRangeIsTimedOut)
{
    struct restore_t {
        uint32_t v = crm_config()->be_idle_holder_secs;
        ~restore_t() { crm_config()->be_idle_holder_secs = v; }
    } restore;
    crm_config()->be_idle_holder_secs = 6; // the third check with a waiter
    crm_kr_block *k = krb(kPart7, crm_krs_active, 3);
    std::strcpy(k->kr_name, "ACCOUNTS");
    crm_tx_dx_t ti = tx(5), tl = tx(2), tv = tx(7), w = tx(9);
    crm_tx_kr_block *idle = on(ti, kPart7, 1);
    crm_tx_kr_block *live = on(tl, kPart7, 1);
    crm_tx_kr_block *voted = on(tv, kPart7, 1);
    ASSERT_NE(idle->srb_ptr, nullptr);
    ASSERT_NE(live->srb_ptr, nullptr);
    ASSERT_NE(voted->srb_ptr, nullptr);
    voted->sr_state = crm_tks_voted;
    const uint32_t now = tim_get_uptime();
    idle->betb_ptr->last_tr_msg_secs = now - 1000;
    voted->betb_ptr->last_tr_msg_secs = now - 1000;
    live->betb_ptr->last_tr_msg_secs = now - 1000;

    // Idle for long, but nobody else waits: nothing is ended.
    ticks(12);
    EXPECT_EQ(crmbe_dlk_counts()->idle_holders_ended, 0u);

    // The live holder's router sends; a message from another node about
    // it does not count.
    crm_msg_hdr_t m{};
    m.code = crm_be_enq_from_tr;
    m.txdx = tl;
    crmbe_note_tr_msg(&m, sizeof m, router);
    EXPECT_GE(live->betb_ptr->last_tr_msg_secs, now);
    m.txdx = ti;
    crmbe_note_tr_msg(&m, sizeof m, fe);
    crmbe_note_tr_msg(&m, sizeof m - 1, router);
    EXPECT_EQ(idle->betb_ptr->last_tr_msg_secs, now - 1000);

    crm_tx_kr_block *waiting = on(w, kPart7, 1);
    ASSERT_EQ(waiting->in_wait_q, (uint32_t)crm_wq_get_server);
    const size_t log0 = read_log().size();
    crm_be_tx_block *ib = idle->betb_ptr;
    ticks(6); // two checks with the waiter: not long enough
    EXPECT_EQ(crmbe_dlk_counts()->idle_holders_ended, 0u);
    EXPECT_EQ(ib->state, (uint32_t)crm_bts_receiving);
    ticks(3);
    EXPECT_EQ(crmbe_dlk_counts()->idle_holders_ended, 1u);
    EXPECT_NE(waiting->srb_ptr, nullptr) << "the waiter has the idle holder's server";
    EXPECT_EQ(waiting->in_wait_q, 0u);
    EXPECT_NE(live->srb_ptr, nullptr);
    EXPECT_EQ(live->betb_ptr->state, (uint32_t)crm_bts_receiving);
    EXPECT_NE(voted->srb_ptr, nullptr);
    EXPECT_EQ(voted->betb_ptr->state, (uint32_t)crm_bts_receiving);
    crm_be_tx_block *gone = nullptr;
    if (crmbe_find_betb(ti.tx_id, &gone) && gone != nullptr) {
        EXPECT_EQ(gone->state, (uint32_t)crm_bts_abort);
        EXPECT_EQ(gone->status, (int32_t)ZEB_STS_TXTIMOUT);
    }
    const std::string log = read_log().substr(log0);
    char tid[64];
    EXPECT_NE(log.find(std::string("TX ") + crm_tid_text(ti.tx_id, tid, sizeof tid) + " (front end beta"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("timed out"), std::string::npos) << log;
    EXPECT_EQ(log.find("held a server"), log.rfind("held a server")) << "one holder ended\n" << log;

    // The next checks end nobody else.
    ticks(9);
    EXPECT_EQ(crmbe_dlk_counts()->idle_holders_ended, 1u);
}

// Holders that hear no router for reasons of their own are left alone
// however long others wait: a recovered transaction, one whose router was
// lost, and any holder of a key range that is still recovering.
TEST_F(BeDlk, IdleHolderRulesSpareRecoveredRouterlessAndRecoveringHolders)
{
    struct restore_t {
        uint32_t v = crm_config()->be_idle_holder_secs;
        ~restore_t() { crm_config()->be_idle_holder_secs = v; }
    } restore;
    crm_config()->be_idle_holder_secs = 3;
    crm_kr_block *k = krb(kPart7, crm_krs_active, 2);
    crm_tx_kr_block *rec = on(tx(1), kPart7, 1);
    crm_tx_kr_block *lost = on(tx(2), kPart7, 1);
    ASSERT_NE(rec->srb_ptr, nullptr);
    ASSERT_NE(lost->srb_ptr, nullptr);
    rec->invocation = crm_recovery;
    lost->betb_ptr->tr_ndbptr = nullptr;
    const uint32_t now = tim_get_uptime();
    rec->betb_ptr->last_tr_msg_secs = lost->betb_ptr->last_tr_msg_secs = now - 1000;
    crm_tx_kr_block *waiting = on(tx(9), kPart7, 1);
    ASSERT_EQ(waiting->in_wait_q, (uint32_t)crm_wq_get_server);
    ticks(15);
    EXPECT_EQ(crmbe_dlk_counts()->idle_holders_ended, 0u);

    // The same key range in local recovery: an ordinary holder is spared too.
    lost->betb_ptr->tr_ndbptr = router;
    k->kr_state = crm_krs_lcl_rec;
    ticks(15);
    EXPECT_EQ(crmbe_dlk_counts()->idle_holders_ended, 0u);
    k->kr_state = crm_krs_active;
    ticks(3);
    EXPECT_EQ(crmbe_dlk_counts()->idle_holders_ended, 1u) << "once the key range serves";
    EXPECT_NE(rec->srb_ptr, nullptr) << "the recovered holder keeps its server";
}

// Deleting the last key range stops the scan at its next tick; the next
// key range starts it at once, not a second later.
TEST_F(BeDlk, LastKeyRangeStopsTheScanAndTheNextStartsIt)
{
    crm_kr_block *k = krb(kPart7, crm_krs_active, 1);
    for (crm_qhead_t *q : {&k->srb_active_q, &k->srb_free_q})
        while (crm_qlink_t *s = crm_q_first(q))
            crmbe_delete_srb(CRM_Q_ENTRY(s, crm_server_block, q_link));
    crmbe_delete_krb(k);
    ticks(1);
    EXPECT_FALSE(crm_g.scan_running);
    const uint32_t t0 = crmbe_dlk_counts()->ticks;
    krb(kPartA, crm_krs_active, 1);
    EXPECT_TRUE(crm_g.scan_running);
    ASSERT_TRUE(zeb_test_pump([&] { return crmbe_dlk_counts()->ticks > t0; }, 400));
}

} // namespace
