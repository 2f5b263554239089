// A private node name for a process that opens its own node's journal
// outside the tests' resolver override (benchmarks, fuzz targets).
#ifndef ZEB_TESTS_COMMON_PRIVATE_NODE_H
#define ZEB_TESTS_COMMON_PRIVATE_NODE_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// The journal names its files after the node, and a name that resolves to
// a loopback address names no node.  This process therefore gets a private
// host name ("nodea") and hosts file (10.9.9.9) in mount and UTS namespaces
// of its own; nothing outside the process sees them.  Needs root.
inline bool zeb_test_private_node_name(const std::string &dir, std::string *why)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
        *why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    std::string hosts = dir + "/hosts";
    FILE *h = std::fopen(hosts.c_str(), "w");
    if (h == nullptr) {
        *why = "cannot write the hosts file";
        return false;
    }
    std::fputs("127.0.0.1 localhost\n10.9.9.9 nodea\n", h);
    std::fclose(h);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 || sethostname("nodea", 5) != 0) {
        *why = std::string("mount or sethostname: ") + std::strerror(errno);
        return false;
    }
    return true;
}

#endif
