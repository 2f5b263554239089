// The journal access manager between real ACPs, each node in its own
// namespace, all nodes sharing one host directory as their journal root
// (the INI file's JOURNAL): the journals of the back ends and the cluster
// lock files live there, and with STANDBY_WITHOUT_CLUSTER a back end may
// stand in for another.  Every ACP runs the driver's journal user
// (--jnl-user): it opens and closes journals when told and reports each
// user event.  The protocol's periods are shortened through their
// settings; the lock polling (1 s) and the doorbell test (3 s) of the
// kernel are not, so hand-overs take seconds.
//
// Node indexes: 0 zeba (router), 1 zebb (back end, the journal owner of
// most tests), 2 zebc (back end, the standby).  Unique ids are pinned in
// index order, so the node database orders zebb before zebc everywhere.
#include "acp_test.h"
#include "e2e_roles.h"

#include "jnl/jnl.h"
#include "knl/knl_n2id.h"
#include "runtime/err_sts.h"
#include "tests/common/jam_user.h"
#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string jam__hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

// ---- child roles: the journal as the journal commands see it --------------------

constexpr uint32_t jam__jnl_blocks = 2000;

jnl_all_disks_description_t jam__request(const std::string &disk, const std::string &file)
{
    jnl_all_disks_description_t r;
    std::memset(&r, 0, sizeof r);
    r.nr_disks = 1;
    jnl_one_disk_description_t *d = &r.dskdsc[0];
    std::snprintf(d->dde_disk_name, sizeof d->dde_disk_name, "%s", disk.c_str());
    d->dde_disk_name_length = (uint32_t)std::strlen(d->dde_disk_name);
    std::snprintf(d->dde_file_name, sizeof d->dde_file_name, "%s", file.c_str());
    d->dde_file_name_length = (uint32_t)std::strlen(d->dde_file_name);
    d->dde_desi_nr_blox = jam__jnl_blocks;
    d->dde_maxi_nr_blox = jam__jnl_blocks;
    return r;
}

// args: create | delete | modify FILE.  The journal command on the node's
// own journal (DISK0, 2000 blocks; MODIFY with the sizes it has, so that a
// MODIFY that gets through changes nothing); "status=<hex>".
int jam__jnl_cmd(const std::vector<std::string> &args)
{
    jnl_startup();
    const std::string &what = args.at(0);
    zeb_status_t s = ZEB_STS_OK;
    if (what == "create") {
        jnl_all_disks_description_t r = jam__request("DISK0", "");
        s = jnl_create_journal(&r);
    } else if (what == "delete") {
        s = jnl_delete_journal();
    } else if (what == "modify") {
        jnl_all_disks_description_t r = jam__request("DISK0", args.at(1));
        s = jnl_modify_journal(&r);
    } else {
        return 2;
    }
    zeb_e2e_child_result("status", jam__hex(s));
    return 0;
}

// Reads the node's own journal back and reports the writers' records as
// runs: "run=<writer>.<pid>.<epoch> <first seq> <last seq> <count>" for
// each stretch of consecutive records of one open, in the journal's order,
// then "records=<n>" and "bad=<n>" (records that are not a writer's).
int jam__jnl_read(const std::vector<std::string> &)
{
    jnl_startup();
    jnl_channel_t chan = nullptr;
    zeb_status_t s = jnl_open_journal(nullptr, zeb_jam_user_sbs, 0, &chan, zeb_jam_user_flush_evt);
    zeb_e2e_child_result("open", jam__hex(s));
    if (!zeb_sts_ok(s))
        return 1;
    uint32_t ctx = 0, n = 0, bad = 0;
    std::string run_tag;
    uint32_t first = 0, last = 0, count = 0;
    auto end_run = [&] {
        if (count != 0)
            zeb_e2e_child_result("run", run_tag + " " + std::to_string(first) + " " + std::to_string(last) + " " +
                                            std::to_string(count));
        count = 0;
    };
    for (;;) {
        char buf[512];
        jnl_piece_t bufs[2] = {{sizeof buf - 1, buf}, {0, nullptr}};
        jnl_je_id_t id{};
        uint16_t nr = 0;
        uint32_t len = 0, cls = 0;
        int32_t ver = 0;
        s = jnl_read_next_record(chan, &ctx, &id, &nr, zeb_jam_user_rec_class, bufs, &len, &cls, &ver);
        if (!zeb_sts_ok(s))
            break;
        n++;
        buf[len < sizeof buf - 1 ? len : sizeof buf - 1] = '\0';
        std::istringstream in(buf);
        std::string w, writer, pid, epoch;
        uint32_t seq = 0;
        if (!(in >> w >> writer >> pid >> epoch >> seq) || w != "W") {
            bad++;
            continue;
        }
        std::string tag = writer + "." + pid + "." + epoch;
        if (count == 0 || tag != run_tag || seq != last + 1) {
            end_run();
            run_tag = tag;
            first = seq;
        }
        last = seq;
        count++;
    }
    end_run();
    zeb_e2e_child_result("records", std::to_string(n));
    zeb_e2e_child_result("bad", std::to_string(bad));
    (void)jnl_close_journal(chan);
    return 0;
}

constexpr e2e_role_t jam__roles[] = {
    {"jam-jnl-cmd", jam__jnl_cmd},
    {"jam-jnl-read", jam__jnl_read},
    {nullptr, nullptr},
};

} // namespace

const e2e_role_t *e2e_jam_roles()
{
    return jam__roles;
}

namespace {

const std::vector<std::string> jam_names = {"zeba", "zebb", "zebc"};

// Milliseconds of the wall clock: the ACPs stamp their reports with it.
int64_t jam_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The values of every "E2E-RESULT <key>=" line of a text, in order.
std::vector<std::string> jam_values(const std::string &text, const std::string &key)
{
    std::vector<std::string> v;
    const std::string k = "E2E-RESULT " + key + "=";
    for (size_t p = text.find(k); p != std::string::npos; p = text.find(k, p + 1)) {
        size_t b = p + k.size();
        v.push_back(text.substr(b, text.find('\n', b) - b));
    }
    return v;
}

std::vector<std::string> jam_words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// One incarnation of a node's ACP.
struct jam_acp_run_t {
    size_t node;
    pid_t pid;
    int64_t end_ms; // when the test ended it; 0 while it runs
};

class JamE2eTest : public zeb_e2e_acp_test_t {
protected:
    std::string shared; // the journal root every node names
    std::vector<std::vector<std::string>> own_args;
    std::vector<std::string> common;
    std::vector<jam_acp_run_t> runs;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char tmpl[] = "/tmp/zeb_e2e_jam_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        shared = tmpl;
        // The directory stands for a shared file system: each node's ACP
        // runs as the same user here, and the disk is a plain directory.
        fs::create_directories(shared + "/DISK0");
        fs::permissions(shared, fs::perms::owner_all);
    }

    void TearDown() override
    {
        cluster.teardown();
        if (!shared.empty() && std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr) {
            std::error_code ec;
            fs::remove_all(shared, ec);
        }
    }

    // The three nodes with their daemons; every node names the shared
    // journal root in its INI file and may stand in for the others.  extra:
    // more settings of node i.
    void make(const std::vector<zeb_e2e_env_t> &extra = {}, const std::vector<std::string> &facility = {},
              bool idle_fourth = false)
    {
        // A fourth node zebd runs nothing at all (no daemon, no ACP, no
        // journal): a back end that is configured and never there.
        std::vector<std::string> names = jam_names;
        if (idle_fourth)
            names.push_back("zebd");
        zeb_e2e_env_t base = {{"ZEB_STANDBY_WITHOUT_CLUSTER", "1"},
                              {"ZEB_NCF_RECONNECT_RETRY_SECS", "2"},
                              {"ZEB_NCF_RECONNECT_COLLISION_SECS", "1"},
                              {"ZEB_FE_SEARCH_RETRY_SECS", "1"},
                              {"ZEB_NCF_NEWTR_NOTICE_SECS", "1"},
                              {"ZEB_TIMEOUT_CONNECT", "5"},
                              {"ZEB_TIMEOUT_CONNECT_RELAX", "1"},
                              {"ZEB_JAM_DEAD_BE_SCAN_SECS", "1"},
                              {"ZEB_JAM_DEAD_BE_MASTER_SCAN_SECS", "1"},
                              {"ZEB_JAM_QUERY_RETRY_SECS", "2"},
                              {"ZEB_JAM_STANDBY_LOCK_BLOCK_SECS", "2"},
                              {"ZEB_JAM_JNL_OPEN_RETRY_SECS", "2"},
                              {"ZEB_JNL_RETAIN_SECS", "5"}};
        std::vector<zeb_e2e_env_t> env(names.size(), base);
        // A setting given for a node replaces the base's (a process finds
        // the first of two equal names in its environment).
        for (size_t i = 0; i < extra.size() && i < env.size(); i++)
            for (const auto &kv : extra[i]) {
                std::erase_if(env[i], [&](const auto &b) { return b.first == kv.first; });
                env[i].push_back(kv);
            }
        make_nodes(names, env, jam_names.size(), true);
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < jam_names.size(); i++)
            std::ofstream(node(i).root + "/zeb.ini")
                << "[SOFTWARE\\Quillmarsh Company\\ZQ Zebrano]\nJOURNAL = " << shared << "\n";
        common = facility.empty() ? std::vector<std::string>{"--facility", "FAC1",   "--node", "zeba:T",
                                                             "--node",     "zebb:B", "--node", "zebc:B"}
                                  : facility;
        own_args.assign(names.size(), {"--jnl-user"});
        acps.assign(names.size(), -1);
    }

    // The journal of back end i, created by the journal command on its node.
    void create_journal(size_t i)
    {
        std::string o;
        ASSERT_EQ(node(i).run_child("jam-jnl-cmd", {"create"}, 30000, &o), 0) << o;
        ASSERT_EQ(zeb_e2e_result_of(o, "status"), jam__hex(ZEB_STS_OK)) << o << node(i).log_text();
        ASSERT_TRUE(fs::exists(journal_file(i))) << journal_file(i);
    }

    std::string journal_file(size_t i)
    {
        std::string up = jam_names[i];
        for (char &c : up)
            c = (char)std::toupper((unsigned char)c);
        return shared + "/DISK0/zebjnl/SYSTEM/" + up + ".J00";
    }

    void start(size_t i)
    {
        ASSERT_NO_FATAL_FAILURE(start_acp(i, common, own_args[i]));
        runs.push_back({i, acps[i], 0});
    }

    void kill_acp(size_t i)
    {
        int64_t t = jam_now_ms();
        node(i).kill(acps[i]);
        for (jam_acp_run_t &r : runs)
            if (r.pid == acps[i] && r.end_ms == 0)
                r.end_ms = t;
    }

    // Everything every incarnation of node i's ACP reported.
    std::string all_out(size_t i)
    {
        std::string t;
        for (const jam_acp_run_t &r : runs)
            if (r.node == i)
                t += node(i).output_of(r.pid);
        return t;
    }

    // The state of a cluster lock as its lock file shows it: "free",
    // "shared", "exclusive", or "missing" when nobody ever took it.
    std::string lock_state(const std::string &resource)
    {
        std::string path;
        for (const auto &e : fs::directory_iterator(shared)) {
            std::string n = e.path().filename().string();
            const std::string tail = "_" + resource + ".LCK";
            if (n.size() > tail.size() && n[0] == 'C' && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
                path = e.path().string();
        }
        if (path.empty())
            return "missing";
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return "unreadable";
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        std::string r = "error";
        if (fcntl(fd, F_OFD_GETLK, &fl) == 0)
            r = fl.l_type == F_UNLCK ? "free" : fl.l_type == F_WRLCK ? "exclusive" : "shared";
        close(fd);
        return r;
    }

    void expect_locks(const std::string &node_up, const std::string &owner, const std::string &standby)
    {
        EXPECT_TRUE(zeb_e2e_wait_until(
            [&] {
                return lock_state("zeb_jam_o_" + node_up) == owner &&
                       (standby.empty() || lock_state("zeb_jam_s_" + node_up) == standby);
            },
            10000))
            << node_up << ": owner lock " << lock_state("zeb_jam_o_" + node_up) << " (want " << owner
            << "), standby lock " << lock_state("zeb_jam_s_" + node_up) << " (want " << standby << ")";
    }

    // Waits until node i reports a line starting with "key=prefix" more
    // often than `seen` times; the count now.
    size_t expect_more(size_t i, const std::string &key, const std::string &prefix, size_t seen, int ms = 30000)
    {
        auto n = [&] {
            size_t c = 0;
            for (const std::string &v : jam_values(all_out(i), key))
                if (v.compare(0, prefix.size(), prefix) == 0)
                    c++;
            return c;
        };
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return n() > seen; }, ms))
            << node(i).name << " never reported " << key << "=" << prefix << " (beyond " << seen << ")\n"
            << all_out(i) << node(i).log_text();
        return n();
    }
    size_t seen(size_t i, const std::string &key, const std::string &prefix)
    {
        size_t c = 0;
        for (const std::string &v : jam_values(all_out(i), key))
            if (v.compare(0, prefix.size(), prefix) == 0)
                c++;
        return c;
    }

    // The node that node i last reported as the server of journal jnl in
    // facility fac ("" when none yet).
    std::string last_up(size_t i, const std::string &jnl, const std::string &fac = "FAC1")
    {
        std::string r;
        for (const std::string &v : jam_values(all_out(i), "up")) {
            std::vector<std::string> w = jam_words(v);
            if (w.size() >= 4 && w[0] == jnl && w[1] == fac)
                r = w[2] + " " + w[3];
        }
        return r;
    }

    // Checks that no two ACPs ever had journal jnl open at the same time:
    // each open lasts from its "opened" report to its "closed" report, or
    // to the moment the test ended that ACP.
    void expect_one_writer_at_a_time(const std::string &jnl)
    {
        struct span_t {
            std::string who;
            int64_t from, to;
        };
        std::vector<span_t> spans;
        const std::string ok = jam__hex(ZEB_STS_OK);
        for (const jam_acp_run_t &r : runs) {
            std::string o = node(r.node).output_of(r.pid);
            int64_t open_at = -1;
            // Reports in their order: walk both kinds together.
            const std::string ko = "E2E-RESULT opened=" + jnl + " ", kc = "E2E-RESULT closed=" + jnl + " ";
            size_t p = 0;
            for (;;) {
                size_t a = o.find(ko, p), c = o.find(kc, p);
                if (a == std::string::npos && c == std::string::npos)
                    break;
                bool is_open = a < c;
                size_t at = is_open ? a : c;
                std::string line = o.substr(at, o.find('\n', at) - at);
                std::vector<std::string> w = jam_words(line.substr(line.find('=') + 1));
                p = at + 1;
                if (is_open && w.size() >= 5 && w[2] == ok && open_at < 0)
                    open_at = std::atoll(w[4].c_str());
                if (!is_open && w.size() >= 4 && w[2] != "-" && w[2] != "none" && open_at >= 0) {
                    spans.push_back({node(r.node).name + ":" + std::to_string(r.pid), open_at, std::atoll(w[3].c_str())});
                    open_at = -1;
                }
            }
            if (open_at >= 0)
                spans.push_back({node(r.node).name + ":" + std::to_string(r.pid), open_at,
                                 r.end_ms != 0 ? r.end_ms : jam_now_ms()});
        }
        for (size_t a = 0; a < spans.size(); a++)
            for (size_t b = a + 1; b < spans.size(); b++)
                EXPECT_TRUE(spans[a].to <= spans[b].from || spans[b].to <= spans[a].from)
                    << jnl << " open on " << spans[a].who << " [" << spans[a].from << ", " << spans[a].to << "] and "
                    << spans[b].who << " [" << spans[b].from << ", " << spans[b].to << "]";
    }

    // After every ACP has ended: the owner's journal read back must hold
    // each writer's open as one stretch of records 1..n without a gap, and
    // every record its writer knew to be on disk.
    void expect_journal_intact(size_t owner)
    {
        std::map<std::string, uint32_t> flushed; // writer.pid.epoch -> last on disk
        for (const jam_acp_run_t &r : runs)
            for (const std::string &v : jam_values(node(r.node).output_of(r.pid), "flushed")) {
                std::vector<std::string> w = jam_words(v);
                if (w.size() == 3 && w[0] == jam_names[owner]) {
                    uint32_t n = (uint32_t)std::stoul(w[2]);
                    if (n > flushed[w[1]])
                        flushed[w[1]] = n;
                }
            }
        std::string o;
        ASSERT_EQ(node(owner).run_child("jam-jnl-read", {}, 60000, &o), 0) << o;
        EXPECT_EQ(zeb_e2e_result_of(o, "bad"), "0") << o;
        std::set<std::string> tags;
        for (const std::string &v : jam_values(o, "run")) {
            std::vector<std::string> w = jam_words(v);
            ASSERT_EQ(w.size(), 4u) << v;
            EXPECT_TRUE(tags.insert(w[0]).second) << "the records of " << w[0] << " are split by another writer's\n" << o;
            EXPECT_EQ(w[1], "1") << "the first records of " << w[0] << " are missing\n" << o;
            auto f = flushed.find(w[0]);
            if (f != flushed.end()) {
                EXPECT_GE(std::stoul(w[2]), f->second) << "records of " << w[0] << " that reached the disk are gone\n"
                                                       << o;
            }
        }
        for (const auto &f : flushed) {
            EXPECT_TRUE(f.second == 0 || tags.count(f.first) != 0) << "no records of " << f.first << "\n" << o;
        }
    }
};

// A back end's facility comes up: each back end holds its own owner lock
// exclusively and opens its journal when its users are told to; the
// journal-up message reaches the router first hand (hops 1) and the other
// back end passed on once by the router (hops 2), which records the router
// as the way to the journal; each node's users hear JNL_UP once.
TEST_F(JamE2eTest, FacilityUpOpensOwnJournalsUnderTheOwnerLock)
{
    make();
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(create_journal(1));
    ASSERT_NO_FATAL_FAILURE(create_journal(2));
    for (size_t i : {1u, 2u, 0u})
        ASSERT_NO_FATAL_FAILURE(start(i));

    const std::string ok = jam__hex(ZEB_STS_OK);
    expect_more(1, "opened", "zebb FAC1 " + ok, 0);
    expect_more(2, "opened", "zebc FAC1 " + ok, 0);
    if (HasFailure())
        return;
    // The standby locks are free: the journal commands that made the
    // journals took them and let them go.
    expect_locks("ZEBB", "exclusive", "free");
    expect_locks("ZEBC", "exclusive", "free");

    struct want_t {
        size_t i;
        const char *jnl, *server_hops;
    } wants[] = {
        {1, "zebb", "zebb 0"}, {2, "zebc", "zebc 0"}, // own, first hand
        {0, "zebb", "zebb 1"}, {0, "zebc", "zebc 1"}, // the router, from the back end
        {2, "zebb", "zeba 2"}, {1, "zebc", "zeba 2"}, // passed on once: the router is the way to it
    };
    for (const want_t &w : wants)
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_up(w.i, w.jnl) == w.server_hops; }, 30000))
            << node(w.i).name << " " << w.jnl << ": " << last_up(w.i, w.jnl) << ", want " << w.server_hops << "\n"
            << all_out(w.i);
    // Let the broadcasts settle, then each user heard each journal come up
    // once, and only the owner was told to open it.
    (void)zeb_e2e_wait_until([] { return false; }, 3000);
    for (size_t i = 0; i < 3; i++)
        for (const char *jnl : {"zebb", "zebc"})
            for (const char *dsp : {"15"}) {
                EXPECT_EQ(seen(i, "jam", std::string(dsp) + " JNL_UP " + jnl + " FAC1"), 1u)
                    << node(i).name << " user " << dsp << " " << jnl << "\n"
                    << all_out(i);
                EXPECT_EQ(seen(i, "jam", std::string(dsp) + " JNL_DOWN " + jnl), 0u) << all_out(i);
            }
    EXPECT_EQ(seen(0, "jam", "15 OPEN_JNL"), 0u) << all_out(0);
    EXPECT_EQ(seen(1, "jam", "15 OPEN_JNL zebc"), 0u) << all_out(1);
    EXPECT_EQ(seen(2, "jam", "15 OPEN_JNL zebb"), 0u) << all_out(2);
    EXPECT_EQ(seen(1, "jam", "15 OPEN_JNL zebb FAC1"), 1u) << all_out(1);
}

// The owner dies (SIGKILL): the router's scan asks the standby, which takes
// the owner's journal under the shared owner lock and its exclusive
// standby lock and serves it, writing into it.  The journal commands see
// the journal in use: while the owner serves it they are refused at once;
// while the standby serves it they wait for the standby lock, which the
// standby gives up when it hears of the waiter.  The owner comes back: the
// standby hears of its waiting request, closes, and the owner takes its
// journal back.  At no time do two nodes write it.
TEST_F(JamE2eTest, StandbyTakesOverAKilledOwnersJournalAndGivesItBack)
{
    make();
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(create_journal(1));
    ASSERT_NO_FATAL_FAILURE(create_journal(2));
    for (size_t i : {1u, 2u})
        own_args[i].insert(own_args[i].end(), {"--jnl-writes", "5"});
    own_args[0].insert(own_args[0].end(), {"--user-query", "zebb", "FAC1", "0"});
    for (size_t i : {0u, 1u, 2u})
        ASSERT_NO_FATAL_FAILURE(start(i));
    const std::string ok = jam__hex(ZEB_STS_OK);
    expect_more(1, "opened", "zebb FAC1 " + ok, 0);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_up(0, "zebb") == "zebb 1"; }, 30000)) << all_out(0);
    expect_more(1, "flushed", "zebb ", 0);
    if (HasFailure())
        return;

    // The journal commands of the owner's node, while its ACP serves it.
    const std::string inuse = jam__hex(ZEB_STS_FATAL(ZEB_STS_JOUINUSE));
    for (const std::vector<std::string> &cmd :
         {std::vector<std::string>{"create"}, {"delete"}, {"modify", journal_file(1)}}) {
        std::string o;
        ASSERT_EQ(node(1).run_child("jam-jnl-cmd", cmd, 30000, &o), 0) << o;
        EXPECT_EQ(zeb_e2e_result_of(o, "status"), inuse) << cmd[0] << "\n" << o;
    }
    EXPECT_TRUE(fs::exists(journal_file(1)));

    // Take-over.
    kill_acp(1);
    expect_more(0, "jam", "15 JNL_DOWN zebb FAC1", 0);
    expect_more(2, "opened", "zebb FAC1 " + ok, 0, 60000);
    if (HasFailure())
        return;
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_up(0, "zebb") == "zebc 1"; }, 30000)) << all_out(0);
    expect_locks("ZEBB", "shared", "exclusive");
    expect_locks("ZEBC", "exclusive", "free");
    expect_more(2, "flushed", "zebb ", 0);
    // A query about the owner's journal now reaches the standby.
    ASSERT_EQ(0, ::kill(acps[0], SIGUSR1));
    expect_more(0, "uqry", "1 " + jam__hex(JAM_STS_OK) + " zebc", 0);
    expect_more(2, "uqry-rcvd", "zeba FAC1 0", 0);
    if (HasFailure())
        return;

    // A journal command on the owner's node now waits for the standby lock:
    // its doorbell makes the standby give the journal up after the
    // standby lock's hold time (2 s here), and only then does the command
    // run (and find nothing to change).
    size_t closed0 = seen(2, "closed", "zebb FAC1 " + ok);
    int64_t t_cmd = jam_now_ms();
    pid_t cmd = node(1).start_child("jam-jnl-cmd", "jam-jnl-cmd", {"modify", journal_file(1)});
    ASSERT_GT(cmd, 0);
    EXPECT_TRUE(node(1).wait_exit(cmd, 30000)) << node(1).output_of(cmd);
    int64_t t_done = jam_now_ms();
    EXPECT_EQ(zeb_e2e_result_of(node(1).output_of(cmd), "status"), jam__hex(ZEB_STS_NOCHANGES))
        << node(1).output_of(cmd);
    // The hold is a timer of 2 s, which expires at the second tick of the
    // clock's second: between 1 and 2 s after it is set.
    EXPECT_GE(t_done - t_cmd, 1000) << "MODIFY did not wait for the standby lock";
    std::vector<std::string> closes = jam_values(all_out(2), "closed");
    ASSERT_GT(closes.size(), closed0) << "MODIFY ran while the standby still had the journal\n" << all_out(2);
    std::vector<std::string> cw = jam_words(closes.back());
    ASSERT_EQ(cw.size(), 4u);
    EXPECT_LE(std::atoll(cw[3].c_str()), t_done);
    // The router's scan asks the standby again (forced, after the open
    // retry period): it serves the journal again.
    expect_more(2, "opened", "zebb FAC1 " + ok, 1, 60000);
    if (HasFailure())
        return;

    // Fail-back: the owner returns; the standby closes, the owner opens.
    closed0 = seen(2, "closed", "zebb FAC1 " + ok);
    ASSERT_NO_FATAL_FAILURE(start(1));
    expect_more(2, "closed", "zebb FAC1 " + ok, closed0, 60000);
    expect_more(1, "opened", "zebb FAC1 " + ok, 1, 60000);
    if (HasFailure())
        return;
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_up(0, "zebb") == "zebb 1"; }, 30000)) << all_out(0);
    expect_locks("ZEBB", "exclusive", "free");
    expect_more(1, "flushed", "zebb ", seen(1, "flushed", "zebb "));

    expect_one_writer_at_a_time("zebb");
    for (size_t i = 0; i < 3; i++)
        kill_acp(i);
    expect_journal_intact(1);
}

// User queries about a journal: answered by the node that serves it; for
// a journal nobody serves in the facility, sent again after the retry
// period at most twice and then failed as unreachable (a query whose code
// is not one of recovery's asks only once); from a node that is neither
// back end nor router with call-out servers, failed at once.  FAC2 has a
// back end zebd that never runs and has no journal, so nobody ever serves
// its journal (zebb is FAC2's front end: every ACP defines both).  One set of nodes; each SIGUSR1 to an ACP sends its next query.
struct jam_query_case_t {
    size_t from;
    const char *fac;
    uint32_t code;
    zeb_status_t want;
    const char *via;    // the responding node the asker sees, "-" for none
    const char *text;   // the answer's text, "" when not checked
    int min_ms, max_ms; // from the signal to the answer
};

TEST_F(JamE2eTest, UserQueriesReachTheServerOrFailAsSpecified)
{
    // Retry period 4 s (setting), timers in whole seconds: the third send
    // goes 4 to 8 s after the first.  The tick that notices the signal
    // comes within a second.  An answer to the first send comes well
    // inside one period, also on a loaded machine under the sanitizers
    // (2.8 s was seen there), and a retried one only after it.  The other
    // back end knows the router as the way to zebb's journal: the router
    // forwards its query to zebb and relays zebb's answer.
    const jam_query_case_t cases[] = {
        {2, "FAC1", 0, JAM_STS_OK, "zeba", "ANS_zebb", 0, 3900},      // forwarded by the router
        {0, "FAC1", 3, JAM_STS_OK, "zebb", "ANS_zebb", 0, 3900},      // the router to the server
        {2, "FAC2", 6, JAM_STS_JNLNODEUNREACH, "-", "", 3900, 17000}, // nobody serves zebd's: retried
        {2, "FAC2", 5, JAM_STS_JNLNODEUNREACH, "-", "", 0, 3900},     // not recovery's code: once
        {0, "FAC2", 0, JAM_STS_NOROUTERAVA, "-", "", 0, 3900},        // a router without a server
    };
    const zeb_e2e_env_t slow_retry = {{"ZEB_JAM_QUERY_RETRY_SECS", "4"}};
    make({slow_retry, slow_retry, slow_retry, slow_retry},
         {"--facility", "FAC1", "--node", "zeba:T", "--node", "zebb:B", "--node", "zebc:B", "--facility", "FAC2",
          "--node", "zeba:T", "--node", "zebb:F", "--node", "zebc:B", "--node", "zebd:B"},
         true);
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(create_journal(1));
    ASSERT_NO_FATAL_FAILURE(create_journal(2));
    for (const jam_query_case_t &c : cases)
        own_args[c.from].insert(own_args[c.from].end(),
                                {"--user-query", std::string(c.fac) == "FAC1" ? "zebb" : "zebd", c.fac,
                                 std::to_string(c.code)});
    for (size_t i : {0u, 1u, 2u})
        ASSERT_NO_FATAL_FAILURE(start(i));
    const std::string ok = jam__hex(ZEB_STS_OK);
    expect_more(1, "opened", "zebb FAC1 " + ok, 0);
    if (HasFailure())
        return;
    for (size_t i : {0u, 2u})
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_up(i, "zebb") == (i == 0 ? "zebb 1" : "zeba 2"); }, 30000))
            << all_out(i);
    // Both facilities negotiated between the router and the standby.
    for (const char *fac : {"FAC1", "FAC2"})
        expect_line(2, std::string("event=ncf_ev_be_zeb_gain zeba ") + fac + "\n", 60000);

    std::map<size_t, uint32_t> rounds;
    for (const jam_query_case_t &c : cases) {
        SCOPED_TRACE(std::string(jam_names[c.from]) + " " + c.fac + " code " + std::to_string(c.code));
        uint32_t round = ++rounds[c.from];
        const std::string key = std::to_string(round) + " ";
        size_t rcvd = seen(1, "uqry-rcvd", "");
        int64_t t0 = jam_now_ms();
        ASSERT_EQ(0, ::kill(acps[c.from], SIGUSR1));
        expect_more(c.from, "uqry", key, 0, 30000);
        if (HasFailure())
            return;
        int64_t ms = jam_now_ms() - t0;
        std::vector<std::string> answers;
        for (const std::string &v : jam_values(all_out(c.from), "uqry"))
            if (v.compare(0, key.size(), key) == 0)
                answers.push_back(v);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.size(), 1u) << "the user heard more than once\n" << all_out(c.from);
        std::vector<std::string> w = jam_words(answers[0]);
        ASSERT_EQ(w.size(), 5u) << answers[0];
        EXPECT_EQ(w[1], jam__hex(c.want)) << all_out(c.from);
        EXPECT_EQ(w[2], c.via) << all_out(c.from);
        if (c.text[0] != '\0') {
            EXPECT_EQ(w[4], c.text) << all_out(c.from);
        }
        EXPECT_GE(ms, c.min_ms) << all_out(c.from);
        EXPECT_LE(ms, c.max_ms) << all_out(c.from);
        if (c.want == JAM_STS_OK) {
            // zebb's user got it once, from the router in both cases.
            expect_more(1, "uqry-rcvd", "zeba FAC1 " + std::to_string(c.code), 0);
            EXPECT_EQ(seen(1, "uqry-rcvd", ""), rcvd + 1) << all_out(1);
        }
    }
    // Nobody but zebb's user ever saw a query.
    EXPECT_EQ(seen(0, "uqry-rcvd", ""), 0u) << all_out(0);
    EXPECT_EQ(seen(2, "uqry-rcvd", ""), 0u) << all_out(2);
}

// Resignation: the owner's namespace loses its link.  The router's link
// watch drops it, the scan asks the standby, whose probe is refused (the
// owner is alive and holds its lock), so the standby queues a request that
// the owner give its journal up.  The owner, cut off from every router,
// resigns after the retention time: by stopping its ACP (retain mode with
// bit 0) or by closing its journal and waiting (mode 6, the default).  The
// standby then serves the journal.  When the link returns the owner takes
// its journal back (after a restart where it stopped).
struct jam_resign_case_t {
    const char *name;
    const char *mode;
    bool stops;
};
void PrintTo(const jam_resign_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class JamResignTest : public JamE2eTest, public ::testing::WithParamInterface<jam_resign_case_t> {};

TEST_P(JamResignTest, CutOffOwnerResignsAndTakesItsJournalBack)
{
    const jam_resign_case_t c = GetParam();
    make({{}, {{"ZEB_JNL_RETAIN_MODE", c.mode}}, {}});
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(create_journal(1));
    ASSERT_NO_FATAL_FAILURE(create_journal(2));
    for (size_t i = 0; i < 3; i++)
        own_args[i].insert(own_args[i].end(), {"--lw-period", "3", "--relink"});
    for (size_t i : {1u, 2u, 0u})
        ASSERT_NO_FATAL_FAILURE(start(i));
    const std::string ok = jam__hex(ZEB_STS_OK);
    expect_more(1, "opened", "zebb FAC1 " + ok, 0);
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_up(0, "zebb") == "zebb 1"; }, 30000)) << all_out(0);
    if (HasFailure())
        return;

    std::string ip = zeb_e2e_run({"/usr/sbin/ip", "-V"}) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    ASSERT_EQ(zeb_e2e_run({ip, "netns", "exec", node(1).netns, ip, "link", "set", "eth0", "down"}), 0);
    int64_t cut = jam_now_ms();
    // The standby serves the journal once the owner let go.
    expect_more(2, "opened", "zebb FAC1 " + ok, 0, 90000);
    if (HasFailure())
        return;
    int64_t served = jam_now_ms();
    EXPECT_GE(served - cut, 5000) << "served before the retention time ran out";
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] { return node(1).log_text().find("JNLRSG, journal host role resigned at the request") != std::string::npos; },
        10000))
        << node(1).log_text();
    if (c.stops) {
        expect_line(1, "stopped=1", 30000);
        EXPECT_TRUE(node(1).wait_exit(acps[1], 30000));
        // Its journal stays open in a process whose loop has ended: it
        // writes no more from the moment the loop ended.
        std::vector<std::string> ended = jam_values(out(1), "loop-ended");
        for (jam_acp_run_t &r : runs)
            if (r.pid == acps[1] && r.end_ms == 0)
                r.end_ms = ended.empty() ? jam_now_ms() : std::atoll(ended[0].c_str());
    } else {
        expect_more(1, "closed", "zebb FAC1 " + ok, 0, 30000);
        EXPECT_TRUE(node(1).running(acps[1]));
    }
    expect_locks("ZEBB", "shared", "exclusive");

    ASSERT_EQ(zeb_e2e_run({ip, "netns", "exec", node(1).netns, ip, "link", "set", "eth0", "up"}), 0);
    size_t closed0 = seen(2, "closed", "zebb FAC1 " + ok);
    if (c.stops) {
        ASSERT_NO_FATAL_FAILURE(start(1));
    }
    expect_more(2, "closed", "zebb FAC1 " + ok, closed0, 90000);
    expect_more(1, "opened", "zebb FAC1 " + ok, 1, 60000);
    if (HasFailure())
        return;
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return last_up(0, "zebb") == "zebb 1"; }, 30000)) << all_out(0);
    expect_locks("ZEBB", "exclusive", "free");
    expect_one_writer_at_a_time("zebb");
}

std::string jam_resign_name(const ::testing::TestParamInfo<jam_resign_case_t> &i)
{
    return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(RetainMode, JamResignTest,
                         ::testing::Values(jam_resign_case_t{"WaitAndTakeBack", "6", false},
                                           jam_resign_case_t{"StopTheNode", "1", true}),
                         jam_resign_name);

// The owner's return races the standby's take-over: the owner is killed
// and started again after a random delay, sometimes before the standby has
// opened its journal, sometimes after, many times over, both writing
// records whenever they hold the journal.  The lock files show one
// holder's pattern whenever a node has reported its open, the reports'
// open spans never overlap, and the journal read back holds every open's
// records as one unbroken stretch.  ZEB_E2E_JAM_RACE_ROUNDS sets the number
// of rounds (default 4).
TEST_F(JamE2eTest, OwnerReturnRacesStandbyTakeOver)
{
    make();
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(create_journal(1));
    ASSERT_NO_FATAL_FAILURE(create_journal(2));
    for (size_t i : {1u, 2u})
        own_args[i].insert(own_args[i].end(), {"--jnl-writes", "20"});
    for (size_t i : {0u, 1u, 2u})
        ASSERT_NO_FATAL_FAILURE(start(i));
    const std::string ok = jam__hex(ZEB_STS_OK);
    expect_more(1, "opened", "zebb FAC1 " + ok, 0);
    if (HasFailure())
        return;

    int rounds = 4;
    if (const char *r = std::getenv("ZEB_E2E_JAM_RACE_ROUNDS"))
        rounds = std::max(1, std::atoi(r));
    std::mt19937 rng((unsigned)jam_now_ms());
    for (int k = 0; k < rounds && !HasFailure(); k++) {
        size_t owner_opens = seen(1, "opened", "zebb FAC1 " + ok);
        kill_acp(1);
        // 0 to 4 seconds: before, around and after the standby's open.
        int delay = (int)(rng() % 4000);
        (void)zeb_e2e_wait_until([] { return false; }, delay);
        if (lock_state("zeb_jam_s_ZEBB") == "exclusive") {
            EXPECT_EQ(lock_state("zeb_jam_o_ZEBB"), "shared") << "round " << k;
        }
        ASSERT_NO_FATAL_FAILURE(start(1));
        expect_more(1, "opened", "zebb FAC1 " + ok, owner_opens, 60000);
        expect_locks("ZEBB", "exclusive", "");
        EXPECT_NE(lock_state("zeb_jam_s_ZEBB"), "exclusive") << "round " << k;
        std::cout << "round " << k << ": owner back after " << delay << " ms, standby opens so far "
                  << seen(2, "opened", "zebb FAC1 " + ok) << std::endl;
    }
    // Let the owner write a little after the last hand-over.
    expect_more(1, "flushed", "zebb ", seen(1, "flushed", "zebb "));
    expect_one_writer_at_a_time("zebb");
    for (size_t i = 0; i < 3; i++)
        kill_acp(i);
    expect_journal_intact(1);
}

} // namespace
