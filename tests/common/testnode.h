// The builder of test nodes, shared by the end-to-end harness and the
// benchmarks: node root directories, network namespaces joined by a private
// bridge, and processes started with an argument vector (never a shell).
//
// Network layout made by zeb_testnode_make_net for nodes 0..n-1:
//   - a namespace <prefix>s holding only the bridge br0 (no uplink: traffic
//     never leaves these namespaces);
//   - per node a namespace <prefix>n<i> with lo up and eth0, a veth whose
//     peer p<i> is a port of br0, address 10.213.0.<i+1>/24;
//   - per node /etc/netns/<namespace>/hosts: localhost and every node's
//     address and name; the node's own line also carries the machine's host
//     name, so the node's processes ("ip netns exec") find their own address
//     and take the node's name as their host name.
// Names carry the caller's pid in the prefix, so parallel runs never share a
// namespace; leftovers of an earlier run with the same prefix are deleted
// first.
#ifndef ZEB_TESTS_COMMON_TESTNODE_H
#define ZEB_TESTS_COMMON_TESTNODE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The ip program ("" when there is none).
std::string zeb_testnode_ip();

// Starts argv (absolute program) with exactly envp: standard input
// /dev/null, standard output and error to out_path (created), or to out_fd
// when out_fd >= 0; a process group of its own, default signal actions and
// an empty signal mask.  The pid, or -1.
pid_t zeb_testnode_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &envp,
                         const std::string &out_path, int out_fd);
// Reaps pid (waiting for it or not): true when it ended, its waitpid status
// in *status (-1 when it is not a child of ours).
bool zeb_testnode_reap(pid_t pid, bool wait_for_it, int *status);
// Runs argv with this process's environment and waits for it: its exit code
// (-1 when it could not run or a signal ended it), its output in *out.
int zeb_testnode_run(const std::vector<std::string> &argv, std::string *out = nullptr);

// A fresh node root /tmp/zeb_<tag>_XXXXXX with out/, log/ and sanitizer/
// below it; "" when it could not be made.
std::string zeb_testnode_make_root(const std::string &tag);

// "" when this process may make network namespaces (it is root, has ip, and
// a probe namespace with a bridge could be made and deleted), else why not.
// Probed once.
std::string zeb_testnode_netns_unavailable();

struct zeb_testnode_net_t {
    std::string switch_ns;              // the bridge's namespace
    std::vector<std::string> node_ns;   // per node
    std::vector<std::string> addresses; // per node: 10.213.0.<i+1>
};

// Makes the namespaces, bridge, addresses and hosts files for the nodes
// named (host names of at most 15 characters of [a-z0-9-]).  False with
// *why; what was made is in *net for zeb_testnode_delete_net.
bool zeb_testnode_make_net(zeb_testnode_net_t *net, const std::string &prefix, const std::vector<std::string> &names,
                           std::string *why);
// Deletes the namespaces and hosts files of *net.
void zeb_testnode_delete_net(zeb_testnode_net_t *net);
void zeb_testnode_delete_netns(const std::string &ns);

// Moves the calling thread into namespace ns: true when it did.
bool zeb_testnode_enter_netns(const std::string &ns);
// Starts a process of a node in namespace ns through "ip netns exec":
// program cmd, or (cmd empty) the end-to-end test program test_e2e in
// child mode with role and its arguments.  Its environment is this
// process's without ZEB_ and GTEST_ settings, then env (the node's own
// VAR=value settings).  Output goes to file output.  -1 on failure.
pid_t zeb_testnode_spawn_in_node(const std::string &ns, const std::vector<std::string> &env,
                                 const std::vector<std::string> &cmd, const std::string &test_e2e,
                                 const std::string &role, const std::vector<std::string> &args,
                                 const std::string &output);

// Runs fn inside namespace ns (here when ns is "") without moving the
// calling thread; false when the namespace could not be entered.
bool zeb_testnode_in_netns(const std::string &ns, const std::function<void()> &fn);
// A socket (close-on-exec) made inside namespace ns (here when ns is ""),
// without moving the calling thread; -1 on failure.
int zeb_testnode_socket_in(const std::string &ns, int domain, int type);
// True when connected socket fd has its own address as its peer's: a TCP
// connect to a port of the local range can draw that very port and
// connect to itself with nobody listening.
bool zeb_testnode_connected_to_itself(int fd);
// The local port range of every node namespace: above every port that a
// node or a test listens on.
constexpr int zeb_testnode_local_ports_low = 50000;
constexpr int zeb_testnode_local_ports_high = 60999;
// True when something accepts TCP connections at addr:port (IPv4), tried
// from inside namespace ns.
bool zeb_testnode_port_open(const std::string &ns, const std::string &addr, uint16_t port);

#endif
