// A local peer of an allowed user posts every event to a real ACP: each
// (subsystem, event code) pair at a few body lengths (4, 32, and for the
// pairs the ACP takes its bounds and one past each), on a new connection
// whenever the ACP closes one.  The ACP takes an application's requests
// within their bounds and nothing else: it refuses, counts and cuts off
// every other message (internal events among them, whose handlers would
// write through addresses in their data or run an operator's script), and
// afterwards still serves an application.
//
// The probe is the child role "ipc-probe": plain socket code speaking the
// wire format, which works out what the ACP should refuse and why with the
// header check itself (the ACP's set installed in the probe process).
#include "acp_test.h"
#include "e2e_roles.h"

#include "knl/ipc.h"
#include "knl/knl_ipc.h"
#include "runtime/env.h"
#include "runtime/evt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- the probe (child role) --------------------------------------------------------

int probe__connect(const std::string &path)
{
    int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    for (int tries = 0; connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0; tries++) {
        // A full listen queue: the ACP has not accepted the last ones yet.
        if ((errno != EAGAIN && errno != EINTR) || tries > 5000) {
            close(sd);
            return -1;
        }
        usleep(1000);
    }
    return sd;
}

// Writes everything, reading (and dropping) what the ACP answers meanwhile
// so that neither side waits for the other.
bool probe__write_all(int sd, const std::vector<uint8_t> &b)
{
    size_t off = 0;
    uint8_t sink[65536];
    while (off < b.size()) {
        pollfd p = {sd, POLLOUT | POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return false;
        if (p.revents & POLLIN)
            (void)recv(sd, sink, sizeof sink, MSG_DONTWAIT);
        if (p.revents & POLLOUT) {
            ssize_t n = send(sd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false; // cut off before the end: the caller sees it in the counts
            if (n > 0)
                off += (size_t)n;
        }
        if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLOUT))
            return false;
    }
    return true;
}

// Until the ACP closes the connection (10 s at most).
bool probe__wait_closed(int sd)
{
    uint8_t sink[65536];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p = {sd, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0 && errno != EINTR)
            return false;
        ssize_t n = recv(sd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

struct probe__msg_t {
    uint32_t sbs, evtcod, len;
    knl_ipc_bad_t verdict;
};

void probe__append(std::vector<uint8_t> *b, const probe__msg_t &m)
{
    const uint32_t me = (uint32_t)getpid();
    const knl_ipc_hdr_t h = {m.len + 20, me, me, m.sbs, m.evtcod, m.len};
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&h);
    b->insert(b->end(), p, p + sizeof h);
    // The body of a refused header is never read: a few bytes stand for it.
    b->insert(b->end(), m.verdict == knl_ipc_bad_none ? m.len : std::min<uint32_t>(m.len, 64), 0);
}

// args: the ACP's IPC identity.  Reports the expected refusals by reason
// ("expect=<reason number> <count>"), and "probes=<n> taken=<n>
// connections=<n> failed=<n>".
int probe__run(const std::vector<std::string> &args)
{
    const char *root = std::getenv("ZEB_DIRECTORY");
    if (args.empty() || root == nullptr)
        return 1;
    const std::string path = std::string(root) + "/" KNL_IPC_RUN_DIR "/" KNL_IPC_SOCK_PREFIX + args[0];
    // The verdicts come from the check the ACP runs, with the ACP's set.
    knl_ipc_accept_as(env_role_acp);
    IO_HANDLE link;
    std::memset(&link, 0, sizeof link);
    link.prot = knl_net_unix;
    link.con_pid = link.pid = (int32_t)getpid();
    link.sd = -1;

    std::vector<probe__msg_t> msgs;
    for (uint32_t sbs = 0; sbs < env_nr_subsystems; sbs++) {
        for (uint32_t e = 0; e <= EVT_K_MAX_EVTCOD; e++) {
            std::vector<uint32_t> lens = {4, 32};
            uint32_t lo = 0, hi = 0;
            if (knl_ipc_accepted_len(env_role_acp, sbs, e, &lo, &hi)) {
                for (uint32_t l : {lo - 1, lo, hi, hi + 1})
                    if (l >= 1 && std::find(lens.begin(), lens.end(), l) == lens.end())
                        lens.push_back(l);
            }
            for (uint32_t l : lens) {
                knl_ipc_hdr_t h = {l + 20, (uint32_t)link.pid, (uint32_t)link.pid, sbs, e, l};
                msgs.push_back({sbs, e, l, knl_ipc_check_header(&link, &h)});
            }
        }
    }
    uint32_t expect[knl_ipc_bad_count] = {};
    uint32_t taken = 0, connections = 0, failed = 0;
    // Messages the ACP takes share a connection; the first it refuses ends it.
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < msgs.size(); i++) {
        probe__append(&batch, msgs[i]);
        expect[msgs[i].verdict]++;
        if (msgs[i].verdict == knl_ipc_bad_none) {
            taken++;
            if (batch.size() < 256 * 1024 && i + 1 < msgs.size())
                continue;
        }
        int sd = probe__connect(path);
        connections++;
        bool ok = sd >= 0 && probe__write_all(sd, batch);
        if (ok && msgs[i].verdict != knl_ipc_bad_none)
            ok = probe__wait_closed(sd);
        if (sd >= 0)
            close(sd);
        batch.clear();
        if (!ok) {
            // The ACP is gone or stuck: nothing more to learn.
            failed++;
            zeb_e2e_child_result("stopped-at", std::string(env_sbs_name(msgs[i].sbs)) + " " +
                                                   std::to_string(msgs[i].evtcod) + " " +
                                                   std::to_string(msgs[i].len));
            break;
        }
    }
    for (uint32_t r = 1; r < knl_ipc_bad_count; r++)
        zeb_e2e_child_result("expect", std::to_string(r) + " " + std::to_string(expect[r]));
    zeb_e2e_child_result("probes", std::to_string(msgs.size()) + " taken=" + std::to_string(taken) +
                                       " connections=" + std::to_string(connections) +
                                       " failed=" + std::to_string(failed));
    return 0;
}

constexpr e2e_role_t probe__roles[] = {
    {"ipc-probe", probe__run},
    {nullptr, nullptr},
};

// ---- the test ------------------------------------------------------------------

const std::string kFac = "FAC1";

class IpcProbeTest : public zeb_e2e_acp_test_t {
protected:
    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        make_nodes({"ipcp"});
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(create_journal(0));
        ASSERT_NO_FATAL_FAILURE(start_acp(0, {"--ipc-stats", "--facility", kFac, "--node", "ipcp:B"}));
    }
    // The latest "ipc=" report of the ACP, as numbers.
    std::vector<uint64_t> ipc_report()
    {
        std::vector<uint64_t> v;
        std::string o = out(0);
        size_t at = o.rfind("E2E-RESULT ipc=");
        if (at == std::string::npos)
            return v;
        std::istringstream in(o.substr(at + 15, o.find('\n', at) - at - 15));
        for (std::string w; in >> w;)
            if (w != "over-cap")
                v.push_back(std::strtoull(w.c_str(), nullptr, 10));
        return v;
    }
};

TEST_F(IpcProbeTest, EveryEventFromALocalPeerRefusedButTheRequestsAndTheAcpServes)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::string o;
    ASSERT_EQ(node(0).run_child("ipc-probe", {std::to_string(acps[0])}, 60000, &o), 0) << o << out(0);
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o, m, std::regex("probes=([0-9]+) taken=([0-9]+) connections=([0-9]+) "
                                                   "failed=([0-9]+)")))
        << o;
    std::printf("ipc probe: %s messages, %s taken, %s connections in %.1f s\n", m[1].str().c_str(),
                m[2].str().c_str(), m[3].str().c_str(), secs);
    EXPECT_EQ(m[4].str(), "0") << "connections the probe could not make or finish\n" << o;
    EXPECT_GT(std::stoul(m[2].str()), 0u);
    ASSERT_TRUE(node(0).running(acps[0])) << out(0) << node(0).log_text();

    // Every refusal the check predicts was counted, by reason: each pair
    // reached the check, and nothing was cut off for another cause.
    uint64_t total = 0;
    std::vector<uint64_t> want(knl_ipc_bad_count, 0);
    for (uint32_t r = 1; r < knl_ipc_bad_count; r++) {
        std::smatch e;
        std::regex re("E2E-RESULT expect=" + std::to_string(r) + " ([0-9]+)");
        ASSERT_TRUE(std::regex_search(o, e, re)) << o;
        want[r] = std::stoull(e[1].str());
        total += want[r];
    }
    EXPECT_GT(want[knl_ipc_bad_unexpected], 2000u) << "every pair but the requests is refused";
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] {
            std::vector<uint64_t> v = ipc_report();
            return !v.empty() && v[0] >= total;
        },
        10000))
        << out(0);
    std::vector<uint64_t> got = ipc_report();
    ASSERT_EQ(got.size(), (size_t)knl_ipc_bad_count + 1) << out(0);
    EXPECT_EQ(got[0], total);
    for (uint32_t r = 1; r < knl_ipc_bad_count; r++)
        EXPECT_EQ(got[r], want[r]) << knl_ipc_bad_names[r];
    EXPECT_EQ(got[knl_ipc_bad_count], 0u) << "connections closed over the cap";

    // Still serving: an application's server declaration creates its
    // partition.
    std::string script = node(0).root + "/out/app.script";
    std::ofstream(script) << "open server FAC1 - ACC1 PRT1 u:4:0 100 199\n";
    pid_t app = node(0).start_child("app", "fake-app", {std::to_string(acps[0]), script});
    ASSERT_GT(app, 0);
    std::regex created("created +[0-9]+/" + kFac + ":PRT1\\b");
    EXPECT_TRUE(zeb_e2e_wait_until([&] { return std::regex_search(node(0).log_text(), created); }, 30000))
        << node(0).output_of(app) << node(0).log_text();
    EXPECT_TRUE(node(0).running(acps[0])) << out(0);
    // Operator-log lines of refusals are throttled, not one per message.
    EXPECT_LT(zeb_e2e_count(node(0).log_text(), "IPCERR:rrdy bad"), 64u);
}

} // namespace

const e2e_role_t *e2e_ipc_probe_roles()
{
    return probe__roles;
}
