// The end-to-end harness (see harness.h).
#include "harness.h"
#include "tests/common/child_main.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include "../common/free_port.h"
#include "../common/testnode.h"

// Runs the processes of an end-to-end test on per-test nodes and checks what they leave behind.
// The cluster's setup gives each node a root, an address and a port, then runs a "setup-log" child
// on it. Processes started on a node go through its start(), which builds their environment,
// spawns them and records them in procs; the methods that take a pid look it up there. Child mode
// passes the role and arguments in environment variables and results back as marked output lines.
// Teardown first ends the processes, then reads logs and sanitizer files, and deletes namespaces
// and roots last.
extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr const char *e2e__log_name = "operator.log";
// Keeps the prefixes of several clusters in one program run apart: in process 4321 the first is
// "zt4321c1", the second "zt4321c2".
std::atomic<uint32_t> e2e__cluster_seq{0};

// Reads in binary, so NUL bytes survive, which the search of /proc/<pid>/environ needs. A file
// that cannot be opened gives "", the same as an empty one.
std::string e2e__read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Every environment variable but those the harness sets itself.
bool e2e__inherited(const char *entry)
{
    // Compared as prefixes, so "ZEB_" also stops a ZEB_E2E_ROLE or ZEB_E2E_ARG0 of the calling
    // process from reaching a node's process, and "GTEST_" stops its test filter.
    static constexpr const char *dropped[] = {"ZEB_", "ZEB$", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "GTEST_"};
    for (const char *d : dropped)
        if (std::strncmp(entry, d, std::strlen(d)) == 0)
            return false;
    return true;
}

bool e2e__pid_alive(pid_t pid)
{
    // Signal 0 delivers nothing and only checks that the pid exists; EPERM means it exists under
    // another user. A process that ended but was not yet reaped by its parent still counts as
    // alive.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Processes not started by the harness that belong to a node: those in
// its namespace, or (without one) those whose environment names its root.
std::vector<pid_t> e2e__stray_pids(const zeb_e2e_node_t &n)
{
    std::vector<pid_t> pids;
    if (!n.netns.empty()) {
        std::string out;
        // When the command fails, the list stays empty and the node counts as having no strays.
        // Pid 1 and the harness itself are left out below because teardown sends SIGKILL to every
        // pid returned.
        if (zeb_e2e_run({zeb_testnode_ip(), "netns", "pids", n.netns}, &out) == 0) {
            std::istringstream in(out);
            long p;
            while (in >> p)
                if (p > 1 && p != getpid())
                    pids.push_back((pid_t)p);
        }
        return pids;
    }
    const std::string want = "ZEB_DIRECTORY=" + n.root;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return pids;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long p = std::strtol(e->d_name, &end, 10);
        // Only names that are a number to the last character are processes: "self" has no digits
        // to convert, so end stays at its start. Pid 1 and the harness itself are skipped here
        // too.
        if (end == e->d_name || *end != '\0' || p <= 1 || p == getpid())
            continue;
        // A process that has ended meanwhile, or whose environment may not be read, gives "" and
        // is passed over.
        std::string env = e2e__read_file(std::string("/proc/") + e->d_name + "/environ");
        size_t pos = 0;
        while (pos < env.size()) {
            size_t z = env.find('\0', pos);
            if (z == std::string::npos)
                z = env.size();
            // The whole entry must be equal, not just its start: a root "/tmp/a" does not match a
            // process whose root is "/tmp/ab".
            if (env.compare(pos, z - pos, want) == 0) {
                pids.push_back((pid_t)p);
                break;
            }
            pos = z + 1;
        }
    }
    closedir(d);
    return pids;
}

} // namespace

// ---- free functions ------------------------------------------------------

bool zeb_e2e_wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the clock, so cond runs at least once even with a timeout of 0, and a
        // condition that came true during the last sleep still counts. A slow cond is not
        // interrupted and can stretch the wait past timeout_ms.
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string zeb_e2e_zeb_binary()
{
    return std::string(ZEB_TEST_BINARY_DIR) + "/zeb";
}

std::string zeb_e2e_test_binary()
{
    return std::string(ZEB_TEST_BINARY_DIR) + "/tests/test_e2e";
}

int zeb_e2e_run(const std::vector<std::string> &argv, std::string *out)
{
    return zeb_testnode_run(argv, out);
}

std::string zeb_e2e_netns_unavailable()
{
    return zeb_testnode_netns_unavailable();
}

// ---- child mode ------------------------------------------------------------

const char *zeb_e2e_child_role()
{
    const char *r = std::getenv("ZEB_E2E_ROLE");
    return r != nullptr && r[0] != '\0' ? r : nullptr;
}

std::vector<std::string> zeb_e2e_child_args()
{
    std::vector<std::string> args;
    // The first unset number ends the list, so arguments must be numbered from 0 without a gap. An
    // argument that is set but empty is kept.
    for (int i = 0;; i++) {
        const char *v = std::getenv(("ZEB_E2E_ARG" + std::to_string(i)).c_str());
        if (v == nullptr)
            break;
        args.emplace_back(v);
    }
    return args;
}

void zeb_e2e_child_result(const std::string &key, const std::string &value)
{
    std::printf("E2E-RESULT %s=%s\n", key.c_str(), value.c_str());
    // Standard output is a file here and so fully buffered; without the flush, the line would be
    // missing from output_of() while the child runs, and lost if it is killed.
    std::fflush(stdout);
}

std::string zeb_e2e_result_of(const std::string &output, const std::string &key)
{
    const std::string mark = "E2E-RESULT " + key + "=";
    // Searches from the end, so when a child reports a key twice the later value wins: "a=1"
    // followed by "a=2" gives "2".
    size_t p = output.rfind(mark);
    if (p == std::string::npos)
        return "";
    size_t b = p + mark.size();
    size_t e = output.find('\n', b);
    return output.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// ---- a node's processes --------------------------------------------------------

std::vector<std::string> zeb_e2e_node_t::environment() const
{
    std::vector<std::string> envp;
    std::string asan, ubsan;
    // The sanitizer options are taken aside rather than dropped, so that what the caller set in
    // them can be joined with the harness's own part below.
    for (char **e = environ; *e != nullptr; e++) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asan = *e + 13;
        else if (std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0)
            ubsan = *e + 14;
        else if (e2e__inherited(*e))
            envp.emplace_back(*e);
    }
    envp.push_back("ZEB_DIRECTORY=" + root);
    envp.push_back("ZEB_NET_PORT=" + std::to_string(port));
    // The operator log is written line by line: teardown kills the
    // processes, and a line still in a log buffer (flushed a few seconds
    // later) would escape the check for fatal lines.
    envp.push_back("ZEB_LOG_BUFFER_DISABLE=1");
    // An inherited "detect_leaks=0" becomes "detect_leaks=0:log_path=<root>/sanitizer/asan"; with
    // nothing inherited, the colon is left out. sanitizer_reports() looks in that directory.
    envp.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "log_path=" + root + "/sanitizer/asan");
    envp.push_back("UBSAN_OPTIONS=" + ubsan + (ubsan.empty() ? "" : ":") + "print_stacktrace=1:log_path=" + root +
                   "/sanitizer/ubsan");
    // Read afresh at each start: a change to env affects processes started later, not those
    // already running. start_child() relies on this.
    for (const auto &kv : env)
        envp.push_back(kv.first + "=" + kv.second);
    return envp;
}

pid_t zeb_e2e_node_t::start(const std::string &tag, const std::vector<std::string> &argv)
{
    std::vector<std::string> full;
    // The prefix goes only into full. The entry in procs keeps the plain vector, so restart() can
    // pass it to start() again without wrapping it twice.
    if (!netns.empty()) {
        full = {zeb_testnode_ip(), "netns", "exec", netns};
    }
    full.insert(full.end(), argv.begin(), argv.end());
    zeb_e2e_proc_t p;
    p.tag = tag;
    p.argv = argv;
    // The counter is shared by all tags of the node and never reused, so a restart does not
    // overwrite earlier output: "zebd-2.txt" may be followed by "zebd-3.txt".
    p.output = root + "/out/" + tag + "-" + std::to_string(++outputs) + ".txt";
    p.pid = zeb_testnode_spawn(full, environment(), p.output, -1);
    if (p.pid < 0) {
        ADD_FAILURE() << "node " << name << ": cannot start " << argv.at(0);
        return -1;
    }
    // May move the entries of procs, so a pointer from find() must not be used after another
    // start.
    procs.push_back(p);
    return p.pid;
}

pid_t zeb_e2e_node_t::start_zebd(int timeout_ms)
{
    pid_t zebd = start_zeb("zebd", {"zebd"});
    if (zebd <= 0)
        return -1;
    // Each try makes a connection of its own, waits at most 200 ms for it and closes it again. The
    // wait also stops when the daemon has ended, instead of using up the whole timeout.
    bool up = zeb_e2e_wait_until(
        [&] {
            int fd = connect_tcp(address, port, 200);
            if (fd >= 0)
                close(fd);
            return fd >= 0 || !running(zebd);
        },
        timeout_ms);
    // up is also true when the wait stopped because the daemon ended, hence the second look. After
    // a timeout the process is left running, and teardown kills it.
    return up && running(zebd) ? zebd : -1;
}

pid_t zeb_e2e_node_t::start_zeb(const std::string &tag, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {zeb_e2e_zeb_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(tag, argv);
}

int zeb_e2e_node_t::run_zeb(const std::vector<std::string> &args, std::string *output, int timeout_ms)
{
    pid_t p = start_zeb("zeb", args);
    EXPECT_GT(p, 0);
    // Covers a failed start as well: pid -1 has no entry in procs, so wait_exit() returns true at
    // once and leaves status at -1. WIFEXITED is false for that value, and the result is -1.
    int status = -1;
    bool ended = wait_exit(p, timeout_ms, &status);
    *output = output_of(p);
    EXPECT_TRUE(ended) << "zeb did not end: " << *output;
    if (!ended)
        kill(p);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t zeb_e2e_node_t::start_child(const std::string &tag, const std::string &role, const std::vector<std::string> &args)
{
    // The role and its arguments travel in the environment.
    std::vector<std::pair<std::string, std::string>> saved = env;
    // Added to the node's env only for this one start. With args {"x", "y"} the child sees
    // ZEB_E2E_ARG0=x and ZEB_E2E_ARG1=y.
    env.emplace_back("ZEB_E2E_ROLE", role);
    for (size_t i = 0; i < args.size(); i++)
        env.emplace_back("ZEB_E2E_ARG" + std::to_string(i), args[i]);
    pid_t pid = start(tag, {zeb_e2e_test_binary(), zeb_test_child_arg("E2EChild")});
    // Must come after start(), which reads env; without it, the node's next process would inherit
    // the role and arguments.
    env = saved;
    return pid;
}

int zeb_e2e_node_t::run_child(const std::string &role, const std::vector<std::string> &args, int timeout_ms,
                              std::string *out)
{
    pid_t pid = start_child(role, role, args);
    // start() has already added the test failure.
    if (pid < 0)
        return -1;
    int st = 0;
    if (!wait_exit(pid, timeout_ms, &st)) {
        kill(pid);
        if (out != nullptr)
            *out = output_of(pid);
        ADD_FAILURE() << "child " << role << " on node " << name << " timed out:\n" << output_of(pid);
        return -1;
    }
    if (out != nullptr)
        *out = output_of(pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The pointer leads into procs and holds only until the next start on this node. NULL for a pid
// this node did not start.
zeb_e2e_proc_t *zeb_e2e_node_t::find(pid_t pid)
{
    for (zeb_e2e_proc_t &p : procs)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

bool zeb_e2e_node_t::running(pid_t pid)
{
    zeb_e2e_proc_t *p = find(pid);
    if (p == nullptr)
        return false;
    // A process can be reaped only once, so the result is kept in exited and status, and later
    // calls answer from there. An unknown pid counts as not running.
    if (!p->exited && zeb_testnode_reap(pid, false, &p->status))
        p->exited = true;
    return !p->exited;
}

bool zeb_e2e_node_t::wait_exit(pid_t pid, int timeout_ms, int *status)
{
    // Also true at once for an unknown pid. In that case, and after a timeout, *status is left
    // untouched; a process that timed out keeps running.
    bool ended = zeb_e2e_wait_until([&] { return !running(pid); }, timeout_ms);
    zeb_e2e_proc_t *p = find(pid);
    if (ended && status != nullptr && p != nullptr)
        *status = p->status;
    return ended;
}

void zeb_e2e_node_t::kill(pid_t pid)
{
    zeb_e2e_proc_t *p = find(pid);
    // Once reaped, the pid may be given to an unrelated process, so it must not be signalled
    // again.
    if (p == nullptr || p->exited)
        return;
    ::kill(pid, SIGKILL);
    // Waits for the end, so on success the status is final and the process writes no more output
    // when this returns.
    if (zeb_testnode_reap(pid, true, &p->status))
        p->exited = true;
}

bool zeb_e2e_node_t::stop(pid_t pid, int timeout_ms)
{
    zeb_e2e_proc_t *p = find(pid);
    // A process that has already ended, for whatever reason, counts as stopped.
    if (p == nullptr || p->exited)
        return true;
    ::kill(pid, SIGTERM);
    if (wait_exit(pid, timeout_ms))
        return true;
    kill(pid);
    return false;
}

pid_t zeb_e2e_node_t::restart(pid_t pid)
{
    zeb_e2e_proc_t *p = find(pid);
    if (p == nullptr)
        return -1;
    // Copies, because start() appends to procs and could leave p dangling. The old entry stays, so
    // the output of the earlier run can still be read by its pid.
    std::string tag = p->tag;
    std::vector<std::string> argv = p->argv;
    stop(pid);
    return start(tag, argv);
}

std::string zeb_e2e_node_t::output_of(pid_t pid)
{
    zeb_e2e_proc_t *p = find(pid);
    return p != nullptr ? e2e__read_file(p->output) : "";
}

int zeb_e2e_node_t::socket_in_node(int domain, int type)
{
    return zeb_testnode_socket_in(netns, domain, type);
}

int zeb_e2e_node_t::connect_tcp(const std::string &addr, uint16_t to_port, int timeout_ms)
{
    // Non-blocking, so that connect() returns at once with EINPROGRESS and poll() below can limit
    // the wait to timeout_ms.
    int s = socket_in_node(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    if (s < 0)
        return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to_port);
    // Takes only a dotted IPv4 address; a host name is not looked up and gives -1.
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        close(s);
        return -1;
    }
    int rc = connect(s, (struct sockaddr *)&sa, sizeof sa);
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd p = {s, POLLOUT, 0};
        int err = 0;
        socklen_t el = sizeof err;
        // A refused connection also makes the socket writable, so SO_ERROR has to tell success
        // from failure.
        if (poll(&p, 1, timeout_ms) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0)
            rc = 0;
    }
    // Connected to itself is nobody answering (see zeb_testnode_make_net).
    if (rc != 0 || zeb_testnode_connected_to_itself(s)) {
        close(s);
        return -1;
    }
    int fl = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, fl & ~O_NONBLOCK);
    return s;
}

std::string zeb_e2e_node_t::log_text()
{
    std::string text;
    std::error_code ec;
    // With the error code, a missing log directory gives an empty text instead of an exception.
    // Files are joined in the order the directory yields them, which need not be by name or age.
    for (const auto &e : fs::directory_iterator(root + "/log", ec))
        if (e.is_regular_file())
            text += e2e__read_file(e.path().string());
    return text;
}

std::vector<std::string> zeb_e2e_node_t::partition_states(const std::string &fac_prt)
{
    // "from IDLE to ACTIVE, 2/FAC1:PRT1" yields "ACTIVE". The final \b keeps "FAC1:PRT1" from
    // matching "FAC1:PRT10". fac_prt becomes part of the pattern, so special characters in it act
    // as such.
    const std::regex re("[Ff]rom +[A-Z_]+ +to +([A-Z_]+), [0-9]+/" + fac_prt + "\\b");
    std::vector<std::string> v;
    // Kept in a variable because the regex iterator points into the text while it runs.
    std::string log = log_text();
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        v.push_back((*it)[1]);
    return v;
}

std::vector<std::string> zeb_e2e_node_t::fatal_log_lines()
{
    std::vector<std::string> bad;
    std::istringstream in(log_text());
    std::string line;
    while (std::getline(in, line)) {
        // "%KNL-F-NAME, ..." (a status of severity F) or an exception report.
        bool fatal = line.find("ZEB exception") != std::string::npos;
        // Tries each '%' in the line until one fits: in "%KNL-F-NAME" the letters are at p+1 to
        // p+3 and "-F-" begins at p+4. The size test comes first so that no index lies past the
        // end of a short line.
        for (size_t p = line.find('%'); !fatal && p != std::string::npos; p = line.find('%', p + 1))
            fatal = line.size() >= p + 6 && std::isupper((unsigned char)line[p + 1]) &&
                    std::isupper((unsigned char)line[p + 2]) && std::isupper((unsigned char)line[p + 3]) &&
                    line.compare(p + 4, 3, "-F-") == 0;
        if (!fatal)
            continue;
        bool expected = false;
        // One matching substring is enough to excuse the line. An empty string in expected_fatal
        // would match, and so excuse, every line.
        for (const std::string &x : expected_fatal)
            expected = expected || line.find(x) != std::string::npos;
        if (!expected)
            bad.push_back(line);
    }
    return bad;
}

// The leak checker stops every thread of a process with ptrace at its exit;
// on a loaded machine it sometimes cannot read a thread's registers and says
// so in a line of its own ("==N==Unable to get registers from thread N.").
// A report of nothing but such lines is the checker's hiccup, not a finding:
// a leak or an error it found always has lines of its own.
static bool e2e__is_finding(const std::string &report)
{
    // An empty report is no finding; a single line of any other kind makes the whole report one.
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line.find("Unable to get registers from thread") == std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::string> zeb_e2e_node_t::sanitizer_reports()
{
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root + "/sanitizer", ec))
        if (e.is_regular_file() && e2e__is_finding(e2e__read_file(e.path().string())))
            files.push_back(e.path().string());
    return files;
}

// ---- the cluster -----------------------------------------------------------------

bool zeb_e2e_cluster_t::setup(const std::vector<std::string> &names, bool netns, std::string *why)
{
    use_netns = netns;
    prefix = "zt" + std::to_string(getpid()) + "c" + std::to_string(++e2e__cluster_seq);
    for (size_t i = 0; i < names.size(); i++) {
        auto n = std::make_unique<zeb_e2e_node_t>();
        n->name = names[i];
        n->root = zeb_testnode_make_root("e2e_" + names[i]);
        if (n->root.empty()) {
            *why = "mkdtemp failed";
            return false;
        }
        n->address = "127.0.0.1";
        if (!netns) {
            // The nodes share the loopback address here, so the port is what tells them apart.
            n->port = zeb_test_free_port();
            if (n->port == 0) {
                *why = "no free port";
                return false;
            }
        }
        nodes.push_back(std::move(n));
    }

    if (netns) {
        zeb_testnode_net_t net;
        bool made = zeb_testnode_make_net(&net, prefix, names, why);
        // Whatever was made is deleted by the teardown.
        switch_ns = net.switch_ns;
        // Done before made is checked, and bounded by both sizes, so that the namespaces of a
        // network only partly built are recorded for teardown.
        for (size_t i = 0; i < nodes.size() && i < net.node_ns.size(); i++) {
            nodes[i]->netns = net.node_ns[i];
            nodes[i]->address = net.addresses[i];
            nodes[i]->port = 46000; // each node has its own network: the default port
        }
        if (!made)
            return false;
    }

    // Every node's operator log goes to <root>/log/operator.log.
    for (auto &n : nodes) {
        std::string out;
        // Runs after the address and namespace are set, since the child's environment and start
        // depend on them. The first node that fails ends the set-up.
        int rc = n->run_child("setup-log", {e2e__log_name}, 30000, &out);
        if (rc != 0) {
            *why = "node " + n->name + ": operator log set-up failed: " + out;
            return false;
        }
    }
    return true;
}

void zeb_e2e_cluster_t::teardown()
{
    // The destructor calls this too; after an explicit call it finds the flag set and does
    // nothing.
    if (torn_down)
        return;
    torn_down = true;
    for (auto &n : nodes) {
        for (zeb_e2e_proc_t &p : n->procs)
            n->kill(p.pid);
        // Processes the node started itself.
        for (int round = 0; round < 3; round++) {
            // Listed anew in each round, as a stray may have started another process before it was
            // killed. The wait below lets the killed ones disappear before the next listing, for
            // at most 2 seconds.
            std::vector<pid_t> stray = e2e__stray_pids(*n);
            if (stray.empty())
                break;
            for (pid_t p : stray)
                ::kill(p, SIGKILL);
            zeb_e2e_wait_until(
                [&] {
                    for (pid_t p : stray)
                        if (e2e__pid_alive(p))
                            return false;
                    return true;
                },
                2000);
        }
    }

    // Checked only after the kills, so that the nodes' processes no longer add to the files.
    // ADD_FAILURE does not return from the function, so the clean-up below still runs.
    bool failed = false;
    for (auto &n : nodes) {
        for (const std::string &line : n->fatal_log_lines()) {
            ADD_FAILURE() << "node " << n->name << ": fatal line in the operator log: " << line;
            failed = true;
        }
        for (const std::string &f : n->sanitizer_reports()) {
            ADD_FAILURE() << "node " << n->name << ": sanitizer report " << f << ":\n" << e2e__read_file(f);
            failed = true;
        }
    }
    // ZEB_E2E_SHOW prints what a passing test's nodes did too (the main
    // job's script shows a run of the node network that way).
    if (failed || ::testing::Test::HasFailure() || std::getenv("ZEB_E2E_SHOW") != nullptr) {
        for (auto &n : nodes) {
            std::printf("---- node %s (%s) operator log:\n%s", n->name.c_str(), n->root.c_str(), n->log_text().c_str());
            for (zeb_e2e_proc_t &p : n->procs)
                std::printf("---- %s pid %d output:\n%s", p.tag.c_str(), (int)p.pid, e2e__read_file(p.output).c_str());
        }
    }

    for (auto &n : nodes)
        zeb_testnode_delete_netns(n->netns);
    zeb_testnode_delete_netns(switch_ns);
    // Setting the variable to any value, even an empty one, keeps the roots for inspection;
    // namespaces are deleted regardless.
    if (std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr)
        for (auto &n : nodes) {
            // With the error code, a file that cannot be removed raises no exception, which
            // matters because this also runs from the destructor.
            std::error_code ec;
            if (!n->root.empty())
                fs::remove_all(n->root, ec);
        }
}
