// The journal access manager in one process acting as the ACP: a node
// database with one started facility, the manager started, and other
// nodes' lock holders played by forked children that take the same lock
// files (they share this process's root directory, as two nodes share the
// cluster's lock directory).
#ifndef ZEB_TESTS_JAM_JAM_FIXTURE_H
#define ZEB_TESTS_JAM_JAM_FIXTURE_H

#include "../ncf/ncf_fixture.h"

#include "jnl/jam_int.h"
#include "knl/knl.h"
#include "knl/knl_lock.h"
#include "knl/knl_net.h"
#include "ncf/qrm.h"
#include "runtime/ddc.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "tests/common/suite_once.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace jam_test {

using namespace ncf_test;

// A lock holder in another process: takes the lock (exclusive or shared,
// waiting for it or not), reports 'G' (held) or 'R' (refused), and lets
// it go when told.
class holder_t {
public:
    holder_t(const std::string &resource, bool exclusive, bool wait)
    {
        if (pipe(to_) != 0 || pipe(from_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Not the parent's lock files: an open-file-description lock
            // inherited through fork would be held by both.
            for (int fd = 3; fd < 1024; fd++)
                if (fd != to_[0] && fd != from_[1])
                    close(fd);
            knl_lksb_t lk{};
            knl_init_lock(&lk, resource.c_str());
            zeb_status_t s = knl_get_cluster_lock(&lk, exclusive, 0, 0, wait);
            char c = zeb_sts_ok(s) ? 'G' : 'R';
            if (write(from_[1], &c, 1) != 1)
                _exit(2);
            char x;
            if (read(to_[0], &x, 1) < 0)
                _exit(2);
            (void)knl_free_node_lock(&lk);
            c = 'F';
            if (write(from_[1], &c, 1) != 1)
                _exit(2);
            _exit(0);
        }
        close(to_[0]);
        close(from_[1]);
    }
    ~holder_t()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(to_[1]);
        close(from_[0]);
    }
    // The child's next report, or 0 when none came within ms.
    char report(int ms)
    {
        pollfd p{from_[0], POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return 0;
        char c = 0;
        return read(from_[0], &c, 1) == 1 ? c : 0;
    }
    // Tells the child to let go, and waits until it did.
    bool let_go()
    {
        char c = 'x';
        if (write(to_[1], &c, 1) != 1)
            return false;
        return report(5000) == 'F';
    }

private:
    pid_t pid_ = -1;
    int to_[2] = {-1, -1}, from_[2] = {-1, -1};
};

// Runs the event loop (events and timers) until pred holds or secs pass.
inline bool pump_until(const std::function<bool()> &pred, double secs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    for (;;) {
        (void)evt_dispatch_all();
        (void)tim_dispatch();
        (void)evt_dispatch_all();
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline void pump_for(double secs)
{
    (void)pump_until([] { return false; }, secs);
}

// What the users were told, and what open requests were answered.
struct user_evt_t {
    uint32_t dsp;
    jam_evt_code_t code;
    knl_net_full_id_t node;
    ncf_fdb_t *p_fdb;
};
inline std::vector<user_evt_t> &user_events()
{
    static std::vector<user_evt_t> v;
    return v;
}
inline std::vector<uint32_t> &answers() // host-order statuses of 4-byte answers
{
    static std::vector<uint32_t> v;
    return v;
}
template <uint32_t D>
zeb_status_t rec_event(jam_evt_code_t code, const knl_net_full_id_t *node, ncf_fdb_t *p_fdb)
{
    user_events().push_back({D, code, *node, p_fdb});
    return ZEB_STS_OK;
}
inline zeb_status_t rec_query(qrm_qcr_t *, ncf_ndb_t *const *, const void *, uint32_t, void *, ncf_fdb_t *,
                              const int32_t *)
{
    return QRM_STS_NORMAL;
}
inline zeb_status_t rec_respond(const qrm_rsp_id_t *, const void *msg, uint32_t len, const int32_t *)
{
    if (len == 4) {
        uint32_t v;
        std::memcpy(&v, msg, 4);
        answers().push_back(knl_ntohl(v));
    }
    return QRM_STS_NORMAL;
}
inline const jam_msg_ops_t kRecOps = {rec_query, rec_respond};

class JamTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        zeb_test_once([] {
            ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
            ASSERT_EQ(jam_first_call(), ZEB_STS_OK);
            ASSERT_EQ(err_register_builtin_messages(env_sbs_jam), ZEB_STS_OK);
            // Short periods; the default retain mode (resign and wait).
            setenv("ZEB_JAM_STANDBY_LOCK_BLOCK_SECS", "1", 1);
            setenv("ZEB_JNL_RELEASE_SECS", "30", 1);
            ASSERT_EQ(jam_startup(), ZEB_STS_OK);
            ASSERT_NE(jam__config, nullptr);
            // The two users as the engine and the partition subsystem register.
            ASSERT_EQ(jam_declare(JAM_DSP_CODE_ENGINE, rec_event<JAM_DSP_CODE_ENGINE>, nullptr, nullptr), ZEB_STS_OK);
            ASSERT_EQ(jam_declare(JAM_DSP_CODE_PARTITIONS, rec_event<JAM_DSP_CODE_PARTITIONS>, nullptr, nullptr),
                      ZEB_STS_OK);
        });
    }
    void SetUp() override
    {
        NcfTest::SetUp();
        knl_clu_test_reset();
        unsetenv("ZEB_STANDBY_WITHOUT_CLUSTER");
        (void)knl_clu_decide_cluster_type();
        jam__config->jnl_retain_mode = env_resign_jnl_and_wait;
        jam__config->failover_wait_secs = 0;
        define_facility();
        jam_msg_test_set_ops(&kRecOps);
        user_events().clear();
        answers().clear();
    }
    void TearDown() override
    {
        // JLBs live for the process in the ACP; here each test starts
        // without any, their locks released.
        uint32_t ctx = 0;
        while (auto *p = static_cast<jam_jnl_lock_blk_t *>(rdm_find(nullptr, jam_dt_jnl_lock_blk, &ctx))) {
            (void)jlbCancelOwnerLockTimer(p);
            if (p->open_to_id != 0)
                (void)tim_cancel_timer_id(p->open_to_id);
            if (p->sby_close_to_id != 0)
                (void)tim_cancel_timer_id(p->sby_close_to_id);
            (void)knl_free_node_lock(&p->owner_lksb);
            (void)knl_free_node_lock(&p->standby_lksb);
            RDM_DELETE(env_sbs_jam, p);
        }
        pump_for(0.05);
        jam_msg_test_reset();
        jam_msg_test_set_ops(nullptr);
        NcfTest::TearDown();
    }

    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *self = nullptr, *alpha = nullptr, *beta = nullptr;

    // FAC: this node a back end, alpha and beta back ends, gamma a router.
    void define_facility()
    {
        fac = ncf_add_facility("FAC", "selfnode", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fac, nullptr);
        ncf_adr_t id = id_of("selfnode");
        self = ncf_add_node_to_facility(fac, "selfnode", &id, NCF_ROLE_BE);
        id = id_of("alpha");
        alpha = ncf_add_node_to_facility(fac, "alpha", &id, NCF_ROLE_BE);
        id = id_of("beta");
        beta = ncf_add_node_to_facility(fac, "beta", &id, NCF_ROLE_BE);
        id = id_of("gamma");
        ASSERT_NE(ncf_add_node_to_facility(fac, "gamma", &id, NCF_ROLE_TR), nullptr);
        ASSERT_NE(alpha, nullptr);
        fac->fdb_status |= ncf_fdb_st_started;
        fac->fdb_attr |= ncf_fdb_at_is_be;
        dispatch();
    }

    static knl_net_full_id_t own_id()
    {
        knl_net_full_id_t id;
        knl_net_get_my_full_id(&id);
        return id;
    }
    // Node's journal held here as standby (owner and standby locks),
    // opened and reported served by this node.
    jam_jnl_lock_blk_t *standby_opened(const char *node, jam_jnl_acs_blk_t **jab_out)
    {
        ncf_adr_t a = id_of(node);
        jam_jnl_lock_blk_t *p = jam__find_jlb(&a);
        EXPECT_EQ(jam_get_lock(1, 0, 0, 1, p, &a, &p->owner_lksb), ZEB_STS_OK);
        EXPECT_EQ(jam_get_lock(0, 1, 0, 1, p, &a, &p->standby_lksb), ZEB_STS_OK);
        p->jnl_opened = 1;
        jam_jnl_acs_blk_t *jab = jam__find_jab(fac, nullptr, p);
        knl_net_full_id_t own = own_id();
        report_jnl_open(p, &own, jab, 0, self, 0);
        *jab_out = jab;
        return p;
    }
    // The lock resource of a node's journal, as another node names it.
    static std::string resource(char kind, const char *node)
    {
        std::string n = node;
        for (char &c : n)
            c = (char)std::toupper((unsigned char)c);
        return std::string("zeb_jam_") + kind + "_" + n;
    }
    // The codes the engine's user was told about node in FAC, in order.
    std::vector<jam_evt_code_t> told(const knl_net_full_id_t &node) const
    {
        std::vector<jam_evt_code_t> v;
        for (const user_evt_t &e : user_events())
            if (e.dsp == JAM_DSP_CODE_ENGINE && e.p_fdb == fac &&
                knl_net_compare_ids(&e.node, &node) == KNL_NET_ID_SAME)
                v.push_back(e.code);
        return v;
    }
    static uint32_t responses_sent() { return env_get_node_counters()->jam_be_remote_jnl_open_responses_sent; }
    static void add_pending(jam_jnl_lock_blk_t *p)
    {
        qrm_rsp_id_t r{12345, qrm_k_sbs_jam};
        jam__add_jlb_response(p, &r);
    }
    static uint32_t pending(jam_jnl_lock_blk_t *p)
    {
        uint32_t n = 0, ctx = 0;
        while (rdm_find(p, qrm_dt_rsp_id, &ctx) != nullptr)
            n++;
        return n;
    }
};

} // namespace jam_test

#endif
