// The builder of test nodes (see testnode.h).
#include "testnode.h"
#include "child_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

// Builds and drives a network of test nodes through the ip program. Every program start goes
// through zeb_testnode_spawn; zeb_testnode_run adds a pipe and a wait, and the namespace functions
// use that to call ip. zeb_testnode_make_net has to succeed before processes or sockets are placed
// in a node, and the names it records are what zeb_testnode_delete_net later removes. Work inside
// a namespace is done on a short-lived thread, so the caller's own namespace does not change.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Node i gets i + 1 as its last number, because 0 is the network's own address. With the /24 mask
// used below that leaves 1 to 254, so at most 254 nodes.
constexpr const char *testnode__subnet = "10.213.0.";

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged while
// it is in use.
std::vector<char *> testnode__cvec(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    // posix_spawn finds the end of both lists by this null pointer.
    out.push_back(nullptr);
    return out;
}

} // namespace

std::string zeb_testnode_ip()
{
    // Fixed absolute paths, because zeb_testnode_spawn does not search PATH.
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

pid_t zeb_testnode_spawn(const std::vector<std::string> &argv_in, const std::vector<std::string> &envp_in,
                         const std::string &out_path, int out_fd)
{
    if (argv_in.empty())
        return -1;
    // Private copies, since the argument vectors need writable char pointers and the caller's
    // strings are const.
    std::vector<std::string> argv = argv_in, envp = envp_in;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 already leads to the output
    // here. Both streams then share one open file and one offset, and neither overwrites the
    // other's text.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // A fresh process group: signals meant for the caller do not reach it.
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child's pid its group id, so a signal sent to -pid also reaches
    // descendants that stayed in the group.
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t none, all;
    sigemptyset(&none);
    // An ignored signal would stay ignored across exec, and so would a blocked one; the full
    // default set and the empty mask undo both.
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    std::vector<char *> a = testnode__cvec(argv);
    std::vector<char *> e = testnode__cvec(envp);
    pid_t pid = -1;
    // The result is an error number, not -1 with errno, and pid counts only when it is 0.
    int rc = posix_spawn(&pid, a[0], &fa, &at, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return rc == 0 ? pid : -1;
}

// False leaves *status untouched; without waiting it is the usual answer while the child still
// runs.
bool zeb_testnode_reap(pid_t pid, bool wait_for_it, int *status)
{
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, wait_for_it ? 0 : WNOHANG);
        if (r == pid) {
            *status = st;
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == ECHILD) {
            *status = -1;
            return true; // not ours, or reaped already
        }
        return false;
    }
}

int zeb_testnode_run(const std::vector<std::string> &argv, std::string *out)
{
    int p[2];
    // Close-on-exec keeps both pipe ends out of the child; the copies that dup2 makes on 1 and 2
    // do not carry the flag.
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> envp;
    for (char **e = environ; *e != nullptr; e++)
        envp.emplace_back(*e);
    pid_t pid = zeb_testnode_spawn(argv, envp, "", p[1]);
    // Our own write end has to go first, or the read below would never see the end of the output.
    close(p[1]);
    std::string text;
    char buf[4096];
    // Reads to the end before reaping: a child that fills the pipe would block for ever if we
    // waited for it first. The end comes only when the last holder of the write end closes it, so
    // a background process that keeps its output open holds up this call too.
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0)
            text.append(buf, (size_t)n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    close(p[0]);
    if (out != nullptr)
        *out = text;
    if (pid < 0)
        return -1;
    int st = 0;
    zeb_testnode_reap(pid, true, &st);
    // A status of -1 from the reap carries no exit code, so it is ruled out before the macros look
    // at it. An exit with 3 arrives as 768 and comes back as 3.
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string zeb_testnode_make_root(const std::string &tag)
{
    std::string tmpl = "/tmp/zeb_" + tag + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return "";
    std::error_code ec;
    for (const char *sub : {"/out", "/log", "/sanitizer"})
        fs::create_directories(tmpl + sub, ec);
    return tmpl;
}

void zeb_testnode_delete_netns(const std::string &ns)
{
    // With an empty name the remove_all below would take /etc/netns/ itself, and with it the files
    // of every namespace.
    if (ns.empty())
        return;
    // ip keeps a file here for each named namespace; a name that was never made skips the command,
    // so deleting it again does no harm.
    if (access(("/run/netns/" + ns).c_str(), F_OK) == 0)
        (void)zeb_testnode_run({zeb_testnode_ip(), "netns", "del", ns});
    std::error_code ec;
    fs::remove_all("/etc/netns/" + ns, ec);
}

std::string zeb_testnode_netns_unavailable()
{
    // The static is initialised by calling the lambda, so the probe runs on the first call and
    // later calls return the stored answer.
    static std::string why = [] {
        if (geteuid() != 0)
            return std::string("network namespaces need root");
        std::string ip = zeb_testnode_ip();
        if (ip.empty())
            return std::string("no ip program");
        std::string probe = "zt" + std::to_string(getpid()) + "probe";
        // An earlier process with the same pid may have left this name behind, and the add would
        // then fail.
        zeb_testnode_delete_netns(probe);
        std::string out;
        if (zeb_testnode_run({ip, "netns", "add", probe}, &out) != 0)
            return "ip netns add failed: " + out;
        int rc = zeb_testnode_run({ip, "-n", probe, "link", "add", "br0", "type", "bridge"}, &out);
        // Deleted before rc is looked at, so the probe goes away on either outcome; out still
        // holds the message of the link command.
        zeb_testnode_delete_netns(probe);
        if (rc != 0)
            return "no bridge in a namespace: " + out;
        return std::string();
    }();
    return why;
}

bool zeb_testnode_make_net(zeb_testnode_net_t *net, const std::string &prefix, const std::vector<std::string> &names,
                           std::string *why)
{
    const std::string ip = zeb_testnode_ip();
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    net->switch_ns = prefix + "s";
    net->node_ns.clear();
    net->addresses.clear();
    for (size_t i = 0; i < names.size(); i++) {
        net->node_ns.push_back(prefix + "n" + std::to_string(i));
        net->addresses.push_back(testnode__subnet + std::to_string(i + 1));
    }
    // Leftovers of an earlier run that had this prefix.
    zeb_testnode_delete_netns(net->switch_ns);
    for (const std::string &ns : net->node_ns)
        zeb_testnode_delete_netns(ns);

    std::string out;
    auto sh = [&](std::vector<std::string> argv) {
        if (zeb_testnode_run(argv, &out) == 0)
            return true;
        *why = "";
        for (const std::string &a : argv)
            *why += a + " ";
        *why += "failed: " + out;
        return false;
    };
    const std::string &sw = net->switch_ns;
    if (!sh({ip, "netns", "add", sw}) || !sh({ip, "-n", sw, "link", "add", "br0", "type", "bridge"}) ||
        !sh({ip, "-n", sw, "link", "set", "br0", "up"}))
        return false;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string &ns = net->node_ns[i];
        // The far ends all live in the switch namespace and need distinct names there, while eth0
        // can repeat because each node has a namespace of its own.
        std::string peer = "p" + std::to_string(i);
        if (!sh({ip, "netns", "add", ns}) || !sh({ip, "-n", ns, "link", "set", "lo", "up"}) ||
            !sh({ip, "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", peer, "netns", sw}) ||
            !sh({ip, "-n", sw, "link", "set", peer, "master", "br0"}) || !sh({ip, "-n", sw, "link", "set", peer, "up"}) ||
            !sh({ip, "-n", ns, "addr", "add", net->addresses[i] + "/24", "dev", "eth0"}) ||
            !sh({ip, "-n", ns, "link", "set", "eth0", "up"}))
            return false;
        // The machine's local port range holds the ports our daemons listen
        // on (46000 and up).  A probe connecting before the daemon listens
        // could draw the very port it connects to and connect to itself,
        // and the daemon would then find its port taken.  Outgoing
        // connections of a node take ports above every listener's.
        bool set = false;
        // /proc/sys/net shows the settings of the opening thread's namespace, so the file must be
        // opened from inside ns. If ns cannot be entered, set stays false.
        zeb_testnode_in_netns(ns, [&] {
            std::ofstream f("/proc/sys/net/ipv4/ip_local_port_range");
            f << zeb_testnode_local_ports_low << " " << zeb_testnode_local_ports_high << "\n";
            // Forces the write now, so that a refusal by the kernel shows in the state of f.
            f.flush();
            set = static_cast<bool>(f);
        });
        if (!set) {
            *why = "cannot set the local port range of " + ns;
            return false;
        }
    }
    for (size_t i = 0; i < names.size(); i++) {
        std::string hosts = "127.0.0.1 localhost\n";
        for (size_t j = 0; j < names.size(); j++) {
            hosts += net->addresses[j] + " " + names[j];
            if (j == i && host[0] != '\0' && names[j] != host)
                hosts += std::string(" ") + host;
            hosts += "\n";
        }
        const std::string dir = "/etc/netns/" + net->node_ns[i];
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream f(dir + "/hosts", std::ios::binary | std::ios::trunc);
        f << hosts;
        if (!f) {
            *why = "cannot write " + dir + "/hosts";
            return false;
        }
    }
    return true;
}

// Also works after a zeb_testnode_make_net that failed part way, since missing namespaces are
// skipped. The cleared names make a second call do nothing.
void zeb_testnode_delete_net(zeb_testnode_net_t *net)
{
    for (const std::string &ns : net->node_ns)
        zeb_testnode_delete_netns(ns);
    zeb_testnode_delete_netns(net->switch_ns);
    net->node_ns.clear();
    net->addresses.clear();
    net->switch_ns.clear();
}

bool zeb_testnode_enter_netns(const std::string &ns)
{
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // CLONE_NEWNET makes the kernel refuse a file of another namespace kind. The thread stays in
    // the namespace after fd is closed.
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

pid_t zeb_testnode_spawn_in_node(const std::string &ns, const std::vector<std::string> &env,
                                 const std::vector<std::string> &cmd, const std::string &test_e2e,
                                 const std::string &role, const std::vector<std::string> &args,
                                 const std::string &output)
{
    // "ip netns exec" replaces itself with the command, so the pid returned is that of the node's
    // own process.
    std::vector<std::string> argv = {zeb_testnode_ip(), "netns", "exec", ns};
    std::vector<std::string> envs;
    // An inherited ZEB_DIRECTORY, for one, would point the node at the caller's root instead of
    // its own.
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "ZEB_", 4) != 0 && std::strncmp(*e, "GTEST_", 6) != 0)
            envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    if (!cmd.empty()) {
        argv.insert(argv.end(), cmd.begin(), cmd.end());
    } else {
        // The role and its arguments travel in the environment.
        argv.insert(argv.end(), {test_e2e, zeb_test_child_arg("E2EChild")});
        envs.push_back("ZEB_E2E_ROLE=" + role);
        for (size_t i = 0; i < args.size(); i++)
            envs.push_back("ZEB_E2E_ARG" + std::to_string(i) + "=" + args[i]);
    }
    return zeb_testnode_spawn(argv, envs, output, -1);
}

bool zeb_testnode_in_netns(const std::string &ns, const std::function<void()> &fn)
{
    if (ns.empty()) {
        fn();
        return true;
    }
    // setns changes only the calling thread: a thread of its own enters the
    // namespace, runs fn and ends, and this thread stays where it was.
    bool entered = false;
    // fn runs on another thread here, so it must not rely on thread-local state, and an exception
    // leaving it would end the program.
    std::thread t([&] {
        entered = zeb_testnode_enter_netns(ns);
        if (entered)
            fn();
    });
    // The join keeps the references captured above valid and makes entered readable here.
    t.join();
    return entered;
}

int zeb_testnode_socket_in(const std::string &ns, int domain, int type)
{
    // A socket belongs to the namespace it was made in.
    int fd = -1;
    // Threads share one descriptor table, so the caller can use fd after the thread has ended.
    zeb_testnode_in_netns(ns, [&] { fd = socket(domain, type | SOCK_CLOEXEC, 0); });
    return fd;
}

bool zeb_testnode_connected_to_itself(int fd)
{
    // Zeroed, so that bytes the kernel leaves alone compare equal in the memcmp.
    struct sockaddr_storage me = {}, peer = {};
    socklen_t ml = sizeof me, pl = sizeof peer;
    if (getsockname(fd, (struct sockaddr *)&me, &ml) != 0 || getpeername(fd, (struct sockaddr *)&peer, &pl) != 0)
        return false;
    return ml == pl && std::memcmp(&me, &peer, ml) == 0;
}

bool zeb_testnode_port_open(const std::string &ns, const std::string &addr, uint16_t port)
{
    int s = zeb_testnode_socket_in(ns, AF_INET, SOCK_STREAM);
    if (s < 0)
        return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    // connect follows the socket's namespace, so it can run on this thread. A connection to itself
    // counts as closed, because nobody listens there.
    bool ok = connect(s, (struct sockaddr *)&sa, sizeof sa) == 0 && !zeb_testnode_connected_to_itself(s);
    close(s);
    return ok;
}
