// The end-to-end harness: real processes of the real build on nodes made
// for one test.
//
// A node is a temporary root directory (ZEB_DIRECTORY), a name, and an
// address.  With network namespaces each node gets its own namespace with
// one interface on a bridge that lives in a namespace of its own (nothing
// reaches the machine's uplink), an address 10.213.0.<n>/24, and its own
// hosts file /etc/netns/<namespace>/hosts naming every node of the test,
// so every node uses the default port and finds the others by name.
// Without namespaces the nodes share the loopback interface and each gets
// a free port of its own.
//
// Processes are started with an argument vector (never a shell): the
// product's program (ZEB_TEST_BINARY_DIR "/zeb") or this test program in
// child mode (ZEB_TEST_BINARY_DIR "/tests/test_e2e", running its child
// entry E2EChild with the role named by ZEB_E2E_ROLE), inside the
// node's namespace through "ip netns exec".  Their output goes to files
// under <root>/out/.
//
// Teardown ends every process of the nodes, fails the test on any fatal
// line in a node's operator log (<root>/log/operator.log) and on any
// sanitizer report (ASAN_OPTIONS / UBSAN_OPTIONS log_path point into
// <root>/sanitizer/), then deletes namespaces, hosts files and roots.
#ifndef ZEB_TESTS_E2E_HARNESS_H
#define ZEB_TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Polls cond every few milliseconds until it holds (true) or timeout_ms
// has passed (false).  The only way tests wait.
bool zeb_e2e_wait_until(const std::function<bool()> &cond, int timeout_ms);

// "" when this process may make network namespaces (it is root and a probe
// namespace could be made and deleted), else why not.  Probed once.
std::string zeb_e2e_netns_unavailable();

// The programs of the build under test.
std::string zeb_e2e_zeb_binary();
std::string zeb_e2e_test_binary();

// Runs a program (absolute path) outside any node and waits for it: its
// exit code (-1 when it could not run or a signal ended it); its output
// and error text in *out when given.
int zeb_e2e_run(const std::vector<std::string> &argv, std::string *out = nullptr);

// One process the harness started.
struct zeb_e2e_proc_t {
    pid_t pid = -1;
    std::string tag;
    std::vector<std::string> argv; // as started (before "ip netns exec")
    std::string output;            // file of its standard output and error
    bool exited = false;
    int status = 0; // waitpid status once exited
};

struct zeb_e2e_node_t {
    std::string name;    // node (host) name
    std::string root;    // root directory, without a trailing '/'
    std::string netns;   // its namespace; "" without
    std::string address; // where the node listens: 10.213.0.<n> or 127.0.0.1
    uint16_t port = 46000;
    std::vector<std::pair<std::string, std::string>> env; // more environment for its processes
    std::vector<zeb_e2e_proc_t> procs;
    // Substrings of fatal log lines this test expects (not failures).
    std::vector<std::string> expected_fatal;
    uint32_t outputs = 0;

    // Starts a program (absolute path) in the node; the pid, or -1 (a test
    // failure is added).
    pid_t start(const std::string &tag, const std::vector<std::string> &argv);
    // The product's program with these arguments.
    pid_t start_zeb(const std::string &tag, const std::vector<std::string> &args);
    // Runs the product's program with these arguments to its end: its exit
    // code, or -1 when it ended on a signal or did not end within
    // timeout_ms (then it is killed and a test failure is added); *output
    // gets what it wrote.
    int run_zeb(const std::vector<std::string> &args, std::string *output, int timeout_ms = 120000);
    // The node's port daemon ("zeb zebd"), once its port takes a
    // connection: its pid, or -1 when it ended or never answered in time.
    pid_t start_zebd(int timeout_ms = 15000);
    // This test program in child mode.
    pid_t start_child(const std::string &tag, const std::string &role, const std::vector<std::string> &args);
    // A child to its end: its exit code (-1 when it timed out and was
    // killed, or a signal ended it), its output in *out when given.
    int run_child(const std::string &role, const std::vector<std::string> &args, int timeout_ms,
                  std::string *out = nullptr);

    zeb_e2e_proc_t *find(pid_t pid);
    // Reaps without waiting: true while the process runs.
    bool running(pid_t pid);
    // Waits for the end of a process: true when it ended, its waitpid
    // status in *status.
    bool wait_exit(pid_t pid, int timeout_ms, int *status = nullptr);
    // SIGKILL and reap.
    void kill(pid_t pid);
    // SIGTERM; SIGKILL when it has not ended within timeout_ms.  True when
    // it ended on the SIGTERM.
    bool stop(pid_t pid, int timeout_ms = 5000);
    // Stops the process and starts its argument vector again: the new pid.
    pid_t restart(pid_t pid);
    // The output text of a process so far.
    std::string output_of(pid_t pid);

    // A socket made in the node's namespace (the harness's own network
    // without one); -1 on failure.
    int socket_in_node(int domain, int type);
    // A TCP connection from this node to addr:port (blocking socket), or -1.
    int connect_tcp(const std::string &addr, uint16_t port, int timeout_ms);

    // The operator-log files' text, and their fatal lines that the test
    // did not expect.
    std::string log_text();
    std::vector<std::string> fatal_log_lines();
    // The states a partition ("FAC1:PRT1") entered, in order, from the
    // operator log's transition lines.
    std::vector<std::string> partition_states(const std::string &fac_prt);
    // Names of the sanitizer report files.
    std::vector<std::string> sanitizer_reports();

    // The environment of a process of this node (internal).
    std::vector<std::string> environment() const;
};

struct zeb_e2e_cluster_t {
    std::string prefix;    // unique for this program run and cluster
    std::string switch_ns; // the bridge's namespace; "" without namespaces
    bool use_netns = false;
    std::vector<std::unique_ptr<zeb_e2e_node_t>> nodes;
    bool torn_down = false;

    // Makes the nodes (names: host names, at most 15 characters of
    // [a-z0-9-]) with or without namespaces, and points each node's
    // operator log at <root>/log/operator.log.  False with *why.
    bool setup(const std::vector<std::string> &names, bool netns, std::string *why);
    zeb_e2e_node_t &node(size_t i) { return *nodes.at(i); }
    // Ends the nodes' processes, checks logs and sanitizer reports (test
    // failures), deletes namespaces, hosts files and roots.  Once.
    void teardown();
    ~zeb_e2e_cluster_t() { teardown(); }
};

// Child mode.  The role this process was started for (NULL: not a child),
// and its arguments.
const char *zeb_e2e_child_role();
std::vector<std::string> zeb_e2e_child_args();
// A child's result line: "E2E-RESULT <key>=<value>" on standard output;
// zeb_e2e_result_of finds the value in a child's output ("" when absent).
void zeb_e2e_child_result(const std::string &key, const std::string &value);
std::string zeb_e2e_result_of(const std::string &output, const std::string &key);

#endif
