// The channel table and the held calls' bookkeeping: visibility and name
// patterns, held calls that own their request and are found by a 32-bit
// handle, the clean-up of a lost requester (which ends a command's channel
// wait as it ends the API verbs' calls), and the lost-terminal check that
// must not take a new process with a reused pid for the owner.
#include "tests/cif_out/cif_out_fixture.h"

#include "cif/cif_apichan.h"
#include "cif/cif_hold.h"
#include "knl/knl_proc.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

class CifApiTable : public CifOutServer {
protected:
    std::vector<std::unique_ptr<cif_cmd_req_t>> reqs;

    // A request of a requester, made current.
    cif_cmd_req_t *current_request(uint32_t term_id, uint32_t ipchdl)
    {
        reqs.push_back(std::make_unique<cif_cmd_req_t>());
        cif_cmd_req_t *r = reqs.back().get();
        std::memset(r, 0, sizeof *r);
        r->header.term_id = term_id;
        r->header.rq_ipchdl = ipchdl;
        (void)cifcomserv_set_current_req(r);
        return r;
    }

    void TearDown() override
    {
        (void)cifcomserv_set_current_req(nullptr);
        cifapi_last_call();
        CifOutServer::TearDown();
    }

    std::vector<std::string> names(const char *pattern, uint32_t term_id, int all)
    {
        std::vector<std::string> out;
        uint64_t cursor = 0;
        cif_channel_dsc_t *d;
        while ((d = cifapi_find_channel(pattern, term_id, all, &cursor)) != nullptr)
            out.emplace_back(d->channel_name);
        return out;
    }
};

TEST_F(CifApiTable, VisibilityByOwnerAndPatterns)
{
    (void)current_request(100, 7);
    cif_channel_dsc_t *a = cifapi__create_channel("ALPHA", "RECIP", 100, client_chnl);
    cif_channel_dsc_t *b = cifapi__create_channel("BETA", nullptr, 200, server_chnl);
    cif_channel_dsc_t *g = cifapi__create_channel("GAMMA_GLOBAL", "", 0, client_chnl);
    EXPECT_EQ(a->ipchdl, 7u);
    EXPECT_STREQ(a->zeb_chanam, "RECIP");
    EXPECT_STREQ(b->zeb_chanam, "");
    EXPECT_EQ(cifapi_channel_count(), 3u);
    EXPECT_EQ(cifapi_any_channel_open(), 1);

    EXPECT_EQ(names("*", 100, 0), (std::vector<std::string>{"ALPHA", "GAMMA_GLOBAL"}));
    EXPECT_EQ(names("*", 200, 0), (std::vector<std::string>{"BETA", "GAMMA_GLOBAL"}));
    EXPECT_EQ(names("*", 300, 1), (std::vector<std::string>{"ALPHA", "BETA", "GAMMA_GLOBAL"}));
    // Patterns are upper-cased; % and ? stand for one character.
    EXPECT_EQ(names("al*", 100, 0), (std::vector<std::string>{"ALPHA"}));
    EXPECT_EQ(names("B%TA", 100, 0), std::vector<std::string>{});
    EXPECT_EQ(names("B?TA", 200, 0), (std::vector<std::string>{"BETA"}));

    // A name is cut to 31 characters, never overruns its field.
    cif_channel_dsc_t *l = cifapi__create_channel(std::string(40, 'N').c_str(), nullptr, 0, client_chnl);
    EXPECT_EQ(std::strlen(l->channel_name), 31u);

    a->channel_id = 5;
    EXPECT_EQ(cifapi_channel_by_id(5), a);
    EXPECT_EQ(cifapi_channel_by_id(6), nullptr);

    // Deleting while walking: the walk goes on with the next descriptor.
    uint64_t cursor = 0;
    std::vector<std::string> seen;
    cif_channel_dsc_t *d;
    while ((d = cifapi_next_channel(&cursor)) != nullptr) {
        seen.emplace_back(d->channel_name);
        if (d == b)
            cifapi__delete_channel(g);
        cifapi__delete_channel(d);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ALPHA", "BETA", std::string(31, 'N')}));
    EXPECT_EQ(cifapi_channel_count(), 0u);
    EXPECT_EQ(cifapi_any_channel_open(), 0);
}

TEST_F(CifApiTable, HeldCallOwnsItsRequestAndIsFoundByHandle)
{
    cif_zeb_receiver_t *none = nullptr;
    (void)cifcomserv_set_current_req(nullptr);
    EXPECT_TRUE(zeb_sts_failed(cifapi_remember_waiter(&none, cifapiarn_receive_message)));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(cifapi_held_count(), 0u);

    std::set<uint32_t> handles;
    std::vector<cif_zeb_receiver_t *> calls;
    for (uint32_t i = 0; i < 5; i++) {
        cif_cmd_req_t *r = current_request(100 + i, 10 + i);
        cif_zeb_receiver_t *h = nullptr;
        ASSERT_EQ(cifapi_remember_waiter(&h, cifapiarn_receive_message), ZEB_STS_OK);
        ASSERT_NE(h, nullptr);
        // The request went with the call: none is current any more.
        EXPECT_EQ(cifcomserv_get_current_req(), nullptr);
        EXPECT_EQ(h->req, r);
        EXPECT_EQ(h->term_id, 100 + i);
        EXPECT_EQ(h->rq_ipchdl, 10 + i);
        EXPECT_EQ(h->routine, (uint32_t)cifapiarn_receive_message);
        EXPECT_EQ(h->timoutms, -1);
        EXPECT_NE(h->handle, 0u);
        handles.insert(h->handle);
        calls.push_back(h);
    }
    EXPECT_EQ(handles.size(), 5u);
    EXPECT_EQ(cifapi_held_count(), 5u);
    for (cif_zeb_receiver_t *h : calls)
        EXPECT_EQ(cifapi_held_call_by_handle(h->handle), h);
    EXPECT_EQ(cifapi_held_call_by_handle(0), nullptr);

    // Owned fields and a running timer go with the call.
    cif_zeb_receiver_t *h = calls[2];
    const uint32_t gone = h->handle;
    h->channel_list_ptr = static_cast<uint32_t *>(std::calloc(3, sizeof(uint32_t)));
    h->recipients = static_cast<char *>(std::calloc(1, 8));
    h->timoutms = 2500;
    cifapi__start_receive_timer(h);
    EXPECT_NE(h->timer_id, 0u);
    cifapi__forget_waiter(h);
    EXPECT_EQ(cifapi_held_call_by_handle(gone), nullptr);
    EXPECT_EQ(cifapi_held_count(), 4u);
}

TEST_F(CifApiTable, LostRequesterEndsOnlyItsOwnCalls)
{
    for (uint32_t ipc : {21u, 22u, 21u, 23u}) {
        (void)current_request(1000 + ipc, ipc);
        cif_zeb_receiver_t *h = nullptr;
        ASSERT_EQ(cifapi_remember_waiter(&h, cifapiarn_send_to_server), ZEB_STS_OK);
    }
    cifapi_cleanup_after_prc_death(21);
    EXPECT_EQ(cifapi_held_count(), 2u);
    std::set<uint32_t> left;
    for (uint32_t handle = 1; handle < 100; handle++)
        if (cif_zeb_receiver_t *h = cifapi_held_call_by_handle(handle))
            left.insert(h->rq_ipchdl);
    EXPECT_EQ(left, (std::set<uint32_t>{22u, 23u}));
    EXPECT_EQ(cifcomserv_get_current_req(), nullptr);
}

// What a command's wait was told at its end.
struct wait_ends_t {
    std::vector<std::pair<zeb_status_t, int>> ends;
};

int never_done(void *, const zeb_msgsb_t *, const char *, uint32_t)
{
    return 0;
}

void note_end(void *ctx, zeb_status_t status, int gone)
{
    static_cast<wait_ends_t *>(ctx)->ends.emplace_back(status, gone);
}

// A command's wait for a channel is a held call like the API verbs' calls:
// it takes its request, is counted and found with them, and the clean-ups
// that end theirs end it once, quietly when its requester is gone; its
// time-out is the calls' receive timer.
TEST_F(CifApiTable, AChannelWaitIsAHeldCallEndedByTheSameCleanUps)
{
    static const cifhold_ops_t ops = {never_done, note_end};
    wait_ends_t lost, timed, last;
    cif_cmd_req_t *r = current_request(700, 31);
    cifhold_wait(4711, 30000, &ops, &lost);
    EXPECT_EQ(cifcomserv_get_current_req(), nullptr);
    (void)current_request(701, 32);
    cif_zeb_receiver_t *rcv = nullptr;
    ASSERT_EQ(cifapi_remember_waiter(&rcv, cifapiarn_receive_message), ZEB_STS_OK);
    (void)current_request(702, 33);
    cifhold_wait(4712, 30000, &ops, &timed);
    (void)current_request(703, 34);
    cifhold_wait(4713, -1, &ops, &last);
    EXPECT_EQ(cifapi_held_count(), 4u);
    EXPECT_EQ(cifhold_waiting_count(), 3u);
    cif_zeb_receiver_t *wait = nullptr;
    cif_zeb_receiver_t *timed_call = nullptr;
    for (uint32_t handle = 1; handle < 100; handle++)
        if (cif_zeb_receiver_t *h = cifapi_held_call_by_handle(handle)) {
            if (h->channel_id == 4711)
                wait = h;
            if (h->channel_id == 4712)
                timed_call = h;
        }
    ASSERT_NE(wait, nullptr);
    ASSERT_NE(timed_call, nullptr);
    EXPECT_EQ(wait->routine, (uint32_t)cifapiarn_wait_channel);
    EXPECT_EQ(wait->req, r);
    EXPECT_NE(wait->timer_id, 0u) << "the time-out runs on the calls' timer";

    cifapi_cleanup_after_prc_death(31);
    ASSERT_EQ(lost.ends.size(), 1u);
    EXPECT_EQ(lost.ends[0].second, 1) << "a gone requester's wait must not write";
    EXPECT_EQ(cifhold_waiting_count(), 2u);
    EXPECT_EQ(cifapi_held_call_by_handle(rcv->handle), rcv) << "another requester's call stays";

    // Its timer firing ends it with the time-out (its request is not
    // queued here, so it ends as one whose requester is gone).
    cifapi__pseudo_timer_fire(timed_call);
    ASSERT_EQ(timed.ends.size(), 1u);
    EXPECT_EQ(timed.ends[0].first, ZEB_STS_TIMOUT);
    EXPECT_EQ(cifhold_waiting_count(), 1u);

    cifapi_last_call();
    EXPECT_EQ(last.ends.size(), 1u);
    EXPECT_EQ(cifapi_held_count(), 0u);
    EXPECT_EQ(lost.ends.size() + timed.ends.size(), 2u) << "each wait ends once";
}

TEST_F(CifApiTable, LostTerminalCheckKnowsAReusedPid)
{
    (void)current_request((uint32_t)getpid(), 3);
    cif_channel_dsc_t *mine = cifapi__create_channel("MINE", nullptr, (uint32_t)getpid(), client_chnl);
    EXPECT_NE(mine->owner_start[0], '\0');
    cifapi__create_channel("GLOBAL", nullptr, 0, server_chnl);
    // The same pid, but the owner that opened it started at another time:
    // this process only reuses the pid of a user who is gone.
    cif_channel_dsc_t *reused = cifapi__create_channel("REUSED", nullptr, (uint32_t)getpid(), client_chnl);
    std::snprintf(reused->owner_start, sizeof reused->owner_start, " 0000000000000001");
    // An owner that ended.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    cif_channel_dsc_t *dead = cifapi__create_channel("DEAD", nullptr, (uint32_t)child, client_chnl);
    (void)dead;
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);

    cifapi__check_window_exists();
    std::vector<std::string> left;
    uint64_t cursor = 0;
    cif_channel_dsc_t *d;
    while ((d = cifapi_next_channel(&cursor)) != nullptr)
        left.emplace_back(d->channel_name);
    EXPECT_EQ(left, (std::vector<std::string>{"MINE", "GLOBAL"}));
}

} // namespace
