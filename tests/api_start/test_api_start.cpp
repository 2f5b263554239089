// The application library's link to its ACP, with real processes in one
// node root: a test ACP (this program in child mode, role ACP: it publishes
// itself as the real ACP does and counts the requests it reads) and
// applications (this program in child mode, role 0) that start the library
// and send requests through it.  Parent and children talk through files in
// the node root.
//
// What is checked: no ACP gives NOACP (no node, an ACP that stopped) or
// ACPNOTVIA (an ACP that died); a restarted ACP is used by the next send at
// once; a full link makes the sender wait with the global lock free and go
// on when the ACP reads again (or give up after its wait without counting
// the ACP as lost); an ACP that runs as another user than the node's owner
// or root is not used; counters written before the shared counter slot is
// known move into it and back.
#include "api/api_lib.h"
#include "api/api_msg.h"

#include "knl/ipc.h"
#include "knl/knl_file.h"
#include "knl/knl_ipc.h"
#include "knl/knl_io.h"
#include "knl/knl_mem.h"
#include "knl/knl_thr.h"
#include "rsc/rsc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"

#include "tests/common/child.h"
#include "tests/common/node_root.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The request the test applications send (any api event the test ACP
// listens to).
constexpr uint32_t t_evt = API_EVT_REQ2ACP_ACKTX;

std::string t_root()
{
    return env_or("ZEB_DIRECTORY");
}

std::string t_hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

void t_append(const std::string &path, const std::string &line)
{
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    std::FILE *f = std::fopen(path.c_str(), "a");
    if (f != nullptr) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

// ---- the test ACP ------------------------------------------------------------

std::atomic<uint32_t> t_acp_msgs{0};

void t_acp_count(uint32_t, uint32_t, void *, uint32_t)
{
    t_acp_msgs++;
}

// Files: acp.<tag>.ready (its pid), acp.<tag>.count (requests read);
// acp.pause present: it stops reading; acp.<tag>.stop: it ends cleanly.
int t_run_acp(const std::string &tag)
{
    std::string root = t_root();
    env_set_process_role(env_role_acp);
    knl_glo_lock();
    env_all_first_calls();
    if (!zeb_sts_ok(ipc_first_call()))
        return 2;
    evt_listen_ex(env_sbs_api, t_evt, t_acp_count, "test ACP count");
    api_first_call_as_acp();
    write_file(root + "/acp." + tag + ".ready", std::to_string(getpid()));
    uint32_t written = UINT32_MAX;
    while (access((root + "/acp." + tag + ".stop").c_str(), F_OK) != 0) {
        if (access((root + "/acp.pause").c_str(), F_OK) == 0) {
            knl_glo_unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            knl_glo_lock();
            continue;
        }
        (void)knl_io_poll(20);
        (void)evt_dispatch_all();
        if (t_acp_msgs != written) {
            written = t_acp_msgs;
            write_file(root + "/acp." + tag + ".count", std::to_string(written));
        }
    }
    env_run_last_calls();
    knl_glo_unlock();
    return 0;
}

// ---- the test application ------------------------------------------------------

// Environment: T_SENDS requests of T_SIZE bytes; T_GATE: before each
// request after the first, wait for the file app.<tag>.go<i>; T_PROBE: a
// thread takes the global lock every 100 ms and notes it.  Output lines in
// app.<tag>.out: "startup <hex>", "send <i> <hex> <ms>", "probe <n>",
// "acp_status <hex>", "done".
int t_run_app(const std::string &tag)
{
    std::string root = t_root();
    std::string out = root + "/app." + tag + ".out";
    int sends = std::atoi(env_or("T_SENDS", "1").c_str());
    uint32_t size = (uint32_t)std::atoi(env_or("T_SIZE", "100").c_str());
    bool gate = !env_or("T_GATE").empty();
    env_set_process_role(env_role_application);
    std::atomic<bool> stop{false};
    std::thread probe;
    if (!env_or("T_PROBE").empty()) {
        probe = std::thread([&] {
            uint32_t n = 0;
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                knl_glo_lock();
                n++;
                knl_glo_unlock();
                t_append(out, "probe " + std::to_string(n));
            }
        });
    }
    std::vector<uint8_t> body(size, 0x5a);
    {
        knl_glo_guard_t lock;
        zeb_status_t s = api__startup();
        t_append(out, "startup " + t_hex(s));
        const api_glo_t *g = api_glo();
        t_append(out, "compress " + std::to_string(g->reply_threshold) + " " + std::to_string(g->reply_level) + " " +
                          std::to_string(g->event_threshold) + " " + std::to_string(g->event_level) + " " +
                          std::to_string(g->performance_goal) + " " +
                          std::to_string(g->compress_buf != nullptr ? 1 : 0));
    }
    for (int i = 0; i < sends; i++) {
        if (gate && i > 0 && !wait_for_file(root + "/app." + tag + ".go" + std::to_string(i), 60000))
            break;
        auto t0 = std::chrono::steady_clock::now();
        zeb_status_t s;
        {
            knl_glo_guard_t lock;
            s = api_send_n_message_wrap(t_evt, body.data(), size);
        }
        t_append(out, "send " + std::to_string(i) + " " + t_hex(s) + " " + std::to_string(ms_since(t0)));
    }
    {
        knl_glo_guard_t lock;
        t_append(out, "acp_status " + t_hex(api_glo()->acp_status));
        // Whatever is still buffered leaves before the process ends.
        knl_ipc_flush_all_links();
    }
    stop = true;
    if (probe.joinable())
        probe.join();
    t_append(out, "done");
    return 0;
}

// ---- the parent's side -------------------------------------------------------

class ApiStartTest : public ::testing::Test {
protected:
    zeb_test_node_root_t root;
    std::string cur; // the node root the children use
    std::vector<pid_t> children;

    void SetUp() override
    {
        ASSERT_TRUE(root.make("apistart"));
        cur = root.path;
    }
    void TearDown() override
    {
        for (pid_t p : children)
            (void)zeb_test_finish_child(p, 0);
        // The store and the counter pages are files below the root.
        root.remove();
        zeb_test_restore_root();
    }

    std::string path(const std::string &name) { return cur + "/" + name; }

    pid_t spawn(const std::string &role, const std::string &tag, zeb_test_env_t env = {})
    {
        env.push_back({"T_ROLE", role});
        env.push_back({"T_TAG", tag});
        env.push_back({"ZEB_DIRECTORY", cur});
        pid_t p = zeb_test_spawn_child("ApiStartChild", env, path(role + "." + tag + ".log"));
        children.push_back(p);
        return p;
    }

    pid_t start_acp(const std::string &tag, zeb_test_env_t env = {})
    {
        pid_t p = spawn("acp", tag, std::move(env));
        EXPECT_TRUE(wait_for_file(path("acp." + tag + ".ready"), 30000)) << read_file(path("acp." + tag + ".log"));
        return p;
    }

    void stop_acp(const std::string &tag, pid_t p)
    {
        write_file(path("acp." + tag + ".stop"), "");
        EXPECT_EQ(zeb_test_finish_child(p, 30000), 0) << read_file(path("acp." + tag + ".log"));
    }

    uint32_t acp_count(const std::string &tag)
    {
        return (uint32_t)std::atoi(read_file(path("acp." + tag + ".count")).c_str());
    }

    // Runs an application to its end and returns its output.
    std::string run_app(const std::string &tag, zeb_test_env_t env = {})
    {
        pid_t p = spawn("app", tag, std::move(env));
        EXPECT_EQ(zeb_test_finish_child(p, 120000), 0) << read_file(path("app." + tag + ".log"));
        return read_file(path("app." + tag + ".out"));
    }

    std::string app_out(const std::string &tag) { return read_file(path("app." + tag + ".out")); }
};

bool t_wait(const std::function<bool()> &cond, int ms)
{
    auto t0 = std::chrono::steady_clock::now();
    while (!cond()) {
        if (ms_since(t0) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool t_has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// The milliseconds the i-th send took, -1 when it is not there.
int64_t t_send_ms(const std::string &out, int i, std::string *sts = nullptr)
{
    std::string key = "send " + std::to_string(i) + " ";
    size_t at = out.find(key);
    if (at == std::string::npos)
        return -1;
    std::string rest = out.substr(at + key.size());
    if (sts != nullptr)
        *sts = rest.substr(0, 8);
    return std::atoll(rest.substr(9).c_str());
}

} // namespace

ZEB_TEST_CHILD(ApiStartChild)
{
    std::string role = env_or("T_ROLE");
    if (role.empty())
        FAIL() << "started without T_ROLE";
    std::string uid = env_or("T_UID");
    if (!uid.empty()) {
        // An ACP of another user: the node group's, not the owner.
        gid_t gid = (gid_t)std::atoi(env_or("T_GID").c_str());
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(gid), 0);
        ASSERT_EQ(setuid((uid_t)std::atoi(uid.c_str())), 0);
    }
    int rc = role == "acp" ? t_run_acp(env_or("T_TAG")) : t_run_app(env_or("T_TAG"));
    EXPECT_EQ(rc, 0);
}

// No ACP: before any node exists, after the ACP ended cleanly (it takes
// its parameters with it), and after it died (its parameters name a
// process that is gone).
TEST_F(ApiStartTest, WithoutAnAcpCallsFailAtOnce)
{
    std::string out = run_app("none");
    EXPECT_TRUE(t_has(out, "startup " + t_hex(ZEB_STS_NOACP))) << out;
    EXPECT_TRUE(t_has(out, "send 0 " + t_hex(ZEB_STS_NOACP))) << out;

    pid_t acp = start_acp("a");
    out = run_app("up");
    EXPECT_TRUE(t_has(out, "send 0 " + t_hex(ZEB_STS_OK))) << out;
    EXPECT_TRUE(wait_for_file(path("acp.a.count"), 10000));
    stop_acp("a", acp);
    out = run_app("stopped");
    EXPECT_TRUE(t_has(out, "startup " + t_hex(ZEB_STS_NOACP))) << out;
    EXPECT_TRUE(t_has(out, "send 0 " + t_hex(ZEB_STS_NOACP))) << out;

    acp = start_acp("b");
    kill(acp, SIGKILL);
    (void)zeb_test_finish_child(acp, 10000);
    out = run_app("died");
    EXPECT_TRUE(t_has(out, "startup " + t_hex(ZEB_STS_ACPNOTVIA))) << out;
    EXPECT_TRUE(t_has(out, "send 0 " + t_hex(ZEB_STS_ACPNOTVIA))) << out;
    int64_t ms = t_send_ms(out, 0);
    EXPECT_LT(ms, 1000) << "a dead ACP is no reason to sleep: " << out;
}

// The ACP dies and a new one starts between two sends of one application:
// the second send goes to the new ACP at once.
TEST_F(ApiStartTest, ARestartedAcpIsFoundByTheNextSend)
{
    pid_t a = start_acp("a");
    pid_t app = spawn("app", "r", {{"T_SENDS", "3"}, {"T_GATE", "1"}});
    ASSERT_TRUE(t_wait([&] { return acp_count("a") == 1; }, 20000)) << app_out("r");
    kill(a, SIGKILL);
    (void)zeb_test_finish_child(a, 10000);
    start_acp("b");
    write_file(path("app.r.go1"), "");
    write_file(path("app.r.go2"), "");
    EXPECT_EQ(zeb_test_finish_child(app, 60000), 0) << read_file(path("app.r.log"));
    std::string out = app_out("r");
    for (int i = 0; i < 3; i++) {
        std::string sts;
        int64_t ms = t_send_ms(out, i, &sts);
        EXPECT_EQ(sts, t_hex(ZEB_STS_OK)) << i << ": " << out;
        EXPECT_LT(ms, 1000) << i << ": " << out;
    }
    EXPECT_TRUE(t_wait([&] { return acp_count("b") == 2; }, 20000)) << out;
    EXPECT_TRUE(t_has(out, "acp_status " + t_hex(ZEB_STS_OK))) << out;
}

// An ACP that reads nothing for a while: the sender waits for room with the
// global lock free (another thread takes it meanwhile) and goes on, without
// losing a request, once the ACP reads again.
TEST_F(ApiStartTest, AFullLinkMakesTheSenderWaitNotFail)
{
    pid_t a = start_acp("a");
    (void)a;
    write_file(path("acp.pause"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    constexpr int n = 40; // 2.4 MB: far more than the link and the socket hold
    pid_t app = spawn("app", "f", {{"T_SENDS", std::to_string(n)}, {"T_SIZE", "60000"}, {"T_PROBE", "1"}});
    // Stuck in a send: no new send line for a while, and the probe thread
    // takes the lock meanwhile.
    ASSERT_TRUE(t_wait([&] { return t_has(app_out("f"), "send 0 "); }, 30000)) << read_file(path("app.f.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string mid = app_out("f");
    size_t last_send = mid.rfind("send ");
    ASSERT_NE(last_send, std::string::npos);
    EXPECT_FALSE(t_has(mid, "send " + std::to_string(n - 1) + " ")) << "the ACP read nothing, yet all went: " << mid;
    EXPECT_FALSE(t_has(mid, "done")) << mid;
    size_t probes_after = 0;
    for (size_t at = mid.find("probe ", last_send); at != std::string::npos; at = mid.find("probe ", at + 1))
        probes_after++;
    EXPECT_GE(probes_after, 5u) << "the lock was held while the send waited: " << mid;

    std::filesystem::remove(path("acp.pause"));
    EXPECT_EQ(zeb_test_finish_child(app, 60000), 0) << read_file(path("app.f.log"));
    std::string out = app_out("f");
    for (int i = 0; i < n; i++) {
        std::string sts;
        (void)t_send_ms(out, i, &sts);
        EXPECT_EQ(sts, t_hex(ZEB_STS_OK)) << i << ": " << out;
    }
    EXPECT_TRUE(t_has(out, "acp_status " + t_hex(ZEB_STS_OK))) << out;
    EXPECT_TRUE(t_wait([&] { return acp_count("a") == (uint32_t)n; }, 30000)) << acp_count("a");
}

// The wait for room is bounded (ACP_SEND_WAIT seconds): the send then
// fails with a time-out, but the ACP is not given up: once it reads again
// the next send goes through.
TEST_F(ApiStartTest, AFullLinkTimesOutWithoutLosingTheAcp)
{
    (void)start_acp("a");
    write_file(path("acp.pause"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pid_t app = spawn("app", "t",
                      {{"T_SENDS", "10"}, {"T_SIZE", "60000"}, {"T_GATE", "1"}, {"ZEB_ACP_SEND_WAIT", "1"}});
    // Let sends go until one times out.
    int timed_out = -1;
    for (int i = 1; i < 10 && timed_out < 0; i++) {
        std::string sts;
        ASSERT_TRUE(t_wait([&] { return t_send_ms(app_out("t"), i - 1, &sts) >= 0; }, 30000)) << app_out("t");
        if (sts == t_hex(ZEB_STS_TIMOUT)) {
            timed_out = i - 1;
            int64_t ms = t_send_ms(app_out("t"), i - 1);
            EXPECT_GE(ms, 900) << app_out("t");
            EXPECT_LT(ms, 5000) << app_out("t");
            break;
        }
        ASSERT_EQ(sts, t_hex(ZEB_STS_OK)) << app_out("t");
        write_file(path("app.t.go" + std::to_string(i)), "");
    }
    ASSERT_GE(timed_out, 1) << "the link held everything: " << app_out("t");
    std::filesystem::remove(path("acp.pause"));
    for (int i = timed_out + 1; i < 10; i++)
        write_file(path("app.t.go" + std::to_string(i)), "");
    EXPECT_EQ(zeb_test_finish_child(app, 60000), 0) << read_file(path("app.t.log"));
    std::string out = app_out("t");
    for (int i = timed_out + 1; i < 10; i++) {
        std::string sts;
        (void)t_send_ms(out, i, &sts);
        EXPECT_EQ(sts, t_hex(ZEB_STS_OK)) << i << ": " << out;
    }
    EXPECT_TRUE(t_has(out, "acp_status " + t_hex(ZEB_STS_OK))) << out;
    EXPECT_TRUE(t_wait([&] { return acp_count("a") == 9u; }, 30000)) << acp_count("a");
}

// The ACP must run as the node's owner or as root.  Here it runs as a
// member of the node's group, which the local message layer lets talk to
// the node: it is used only when it is also the node's owner.
TEST_F(ApiStartTest, AnAcpOfAnotherUserIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the ACP as another user";
    constexpr uid_t acp_uid = 4243;
    constexpr gid_t node_gid = 4242;
    ASSERT_EQ(chmod(root.path.c_str(), 0711), 0);
    struct row_t {
        uid_t owner;
        zeb_status_t send;
        uint32_t read;
    };
    const row_t rows[] = {
        {0, ZEB_STS_NOACP, 0},     // the owner is root, the ACP is not: refused
        {acp_uid, ZEB_STS_OK, 1},  // the ACP is the node's owner
    };
    int i = 0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.owner);
        cur = root.path + "/n" + std::to_string(i++);
        ASSERT_EQ(mkdir(cur.c_str(), 0770), 0);
        ASSERT_EQ(chown(cur.c_str(), r.owner, node_gid), 0);
        ASSERT_EQ(chmod(cur.c_str(), 0770), 0);
        std::string run = cur + "/run";
        ASSERT_EQ(mkdir(run.c_str(), 0770), 0);
        ASSERT_EQ(chown(run.c_str(), 0, node_gid), 0);
        ASSERT_EQ(chmod(run.c_str(), 0770), 0);
        pid_t a = start_acp("u", {{"T_UID", std::to_string(acp_uid)}, {"T_GID", std::to_string(node_gid)}});
        std::string out = run_app("u");
        std::string sts;
        (void)t_send_ms(out, 0, &sts);
        EXPECT_EQ(sts, t_hex(r.send)) << out << read_file(path("app.u.log"));
        if (r.read == 1)
            EXPECT_TRUE(t_wait([&] { return acp_count("u") == 1; }, 20000));
        else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(acp_count("u"), 0u);
        }
        stop_acp("u", a);
    }
    cur = root.path;
}

// Counters the library keeps before the ACP names its slot in the shared
// counter page move into that slot, and back into private memory when the
// ACP is gone.  A slot outside the page or one that names another process
// is not taken.
TEST_F(ApiStartTest, CountersMoveIntoTheSharedSlotAndBack)
{
    knl_glo_guard_t lock;
    env_set_process_role(env_role_application);
    env_all_first_calls();
    api_glo_t *g = api_glo();
    ASSERT_EQ(g->own_pid, (uint32_t)getpid());
    rsc_prc_cntr_t *priv = g->counters;
    priv->quota_tqlm = 1234;
    priv->api_compress_reply_level = -1;
    constexpr uint32_t blk = sizeof(rsc_prc_cntr_t);
    auto *page = static_cast<uint8_t *>(knl_create_shmem_area(np_write, env_get_prc_ctr_section_name(1), 11 * blk));
    ASSERT_NE(page, nullptr);
    auto slot = [&](uint32_t i) { return reinterpret_cast<rsc_prc_cntr_t *>(page + (size_t)i * blk); };
    slot(3)->process_id = (knl_pid_t)getpid();
    slot(4)->process_id = (knl_pid_t)getpid() + 1;
    auto opened = [](uint32_t pg, uint32_t sl) {
        std::vector<uint8_t> m(API_OPENED_MSG_LEN, 0);
        std::memcpy(m.data() + 72, &pg, 4);
        std::memcpy(m.data() + 76, &sl, 4);
        return m;
    };
    struct bad_t {
        uint32_t page, slot;
    };
    for (const bad_t &b : {bad_t{1, 11}, bad_t{1, 4}, bad_t{2, 3}, bad_t{0, 3}}) {
        std::vector<uint8_t> m = opened(b.page, b.slot);
        map_process_counters(m.data(), (uint32_t)m.size());
        EXPECT_EQ(api__counters_mapped(), 0) << b.page << "/" << b.slot;
        EXPECT_EQ(g->counters, priv);
    }
    std::vector<uint8_t> m = opened(1, 3);
    map_process_counters(m.data(), (uint32_t)m.size());
    ASSERT_EQ(api__counters_mapped(), 1);
    // The library maps the page itself: the same bytes at another address.
    EXPECT_NE(g->counters, priv);
    EXPECT_EQ(slot(3)->quota_tqlm, 1234u);
    EXPECT_EQ(slot(3)->api_compress_reply_level, -1);
    EXPECT_EQ(slot(3)->first_app_private_counter, 1u);
    EXPECT_EQ(slot(3)->process_id, (knl_pid_t)getpid()) << "the head stays the ACP's";
    EXPECT_NE(slot(3)->image_name[0], '\0');
    EXPECT_EQ(slot(4)->quota_tqlm, 0u);

    g->counters->quota_tqlm = 99; // counted while mapped
    EXPECT_EQ(slot(3)->quota_tqlm, 99u);
    detach_from_dead_acp();
    EXPECT_EQ(api__counters_mapped(), 0);
    EXPECT_EQ(g->counters, priv);
    EXPECT_EQ(priv->quota_tqlm, 99u);
    (void)knl_delete_shmem_area(page, nullptr);
}

// The compression settings and the performance goal, read once at start-up.
TEST_F(ApiStartTest, CompressionSettingsAreReadAtStartUp)
{
    pid_t a = start_acp("a");
    struct row_t {
        zeb_test_env_t env;
        const char *want; // reply threshold, level, event threshold, level, goal, buffer
    };
    const row_t rows[] = {
        {{}, "0 -1 0 -1 1 0"},
        {{{"ZEB_REPLY_COMPRESS", "1"}}, "128 -1 0 -1 1 1"},
        {{{"ZEB_REPLY_COMPRESS", "1"}, {"ZEB_REPLY_COMPRESS_THRESHOLD", "900"}}, "128 -1 0 -1 1 1"},
        {{{"ZEB_REPLY_COMPRESS_THRESHOLD", "900"}, {"ZEB_REPLY_COMPRESS_LEVEL", "9"}}, "900 9 0 -1 1 1"},
        {{{"ZEB_EVENT_COMPRESS_THRESHOLD", "500"}, {"ZEB_EVENT_COMPRESS_LEVEL", "0"}, {"ZEB_GOAL_RESPONSE", "1"}},
         "0 -1 500 0 2 1"},
        // Out of range: the defaults.
        {{{"ZEB_REPLY_COMPRESS_THRESHOLD", "70000"}, {"ZEB_EVENT_COMPRESS_LEVEL", "12"}}, "0 -1 0 5 1 0"},
    };
    int i = 0;
    for (const row_t &r : rows) {
        std::string tag = "c" + std::to_string(i++);
        std::string out = run_app(tag, r.env);
        EXPECT_TRUE(t_has(out, std::string("compress ") + r.want + "\n")) << tag << ": " << out;
    }
    stop_acp("a", a);
}

// zlib's results as statuses; an unexpected one is logged, and the caller's
// errno survives the log write.
TEST_F(ApiStartTest, ZlibResultsBecomeStatuses)
{
    knl_glo_guard_t lock;
    env_all_first_calls();
    const std::pair<int, zeb_status_t> rows[] = {
        {0, ZEB_STS_OK},           {-5, ZEB_STS_Z_BUF},    {-4, ZEB_STS_Z_MEM},   {-3, ZEB_STS_Z_DATA},
        {-2, ZEB_STS_Z_STREAM},    {-6, ZEB_STS_Z_OTHER},  {2, ZEB_STS_Z_OTHER},
    };
    for (const auto &[z, want] : rows) {
        errno = EACCES;
        EXPECT_EQ(report_zlib_err(z, __FILE__, __LINE__, "test"), want) << z;
        EXPECT_EQ(errno, EACCES) << z;
    }
}
