// The fixture the ACP tests share: a cluster of nodes, each in its own
// namespace with its port daemon, whose ACPs the driver role "acp" starts,
// and the reads of what each ACP reported.
#ifndef ZEB_TESTS_E2E_ACP_TEST_H
#define ZEB_TESTS_E2E_ACP_TEST_H

#include "harness.h"

#include "zeb/zeb_status.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

inline std::string zeb_e2e_hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

// The lines of an application's output that start with "<prog> <what> ",
// each as its key=value pairs.
inline std::vector<std::map<std::string, std::string>> zeb_e2e_app_lines(const std::string &out,
                                                                         const std::string &prog,
                                                                         const std::string &what)
{
    std::vector<std::map<std::string, std::string>> lines;
    std::istringstream in(out);
    std::string line, head = prog + " " + what + " ";
    static const std::regex kv("([a-z-]+)=([^ ]*)");
    while (std::getline(in, line)) {
        if (line.compare(0, head.size(), head) != 0)
            continue;
        std::map<std::string, std::string> m;
        for (std::sregex_iterator it(line.begin(), line.end(), kv), end; it != end; ++it)
            m[(*it)[1]] = (*it)[2];
        lines.push_back(m);
    }
    return lines;
}

// The report lines "E2E-RESULT <key>=<first> k=v ..." as their pairs, the
// first value under the empty key.
inline std::vector<std::map<std::string, std::string>> zeb_e2e_result_lines(const std::string &out,
                                                                            const std::string &key)
{
    std::vector<std::map<std::string, std::string>> v;
    std::istringstream in(out);
    std::string prefix = "E2E-RESULT " + key + "=";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::map<std::string, std::string> m;
        std::istringstream w(line.substr(11));
        bool first = true;
        for (std::string kv; w >> kv; first = false) {
            size_t eq = kv.find('=');
            if (first && eq != std::string::npos)
                m[""] = kv.substr(eq + 1);
            else if (eq != std::string::npos)
                m[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        v.push_back(m);
    }
    return v;
}

// How often what occurs in text (overlapping occurrences count).
inline size_t zeb_e2e_count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Settings (environment) of one node's processes.
using zeb_e2e_env_t = std::vector<std::pair<std::string, std::string>>;

class zeb_e2e_acp_test_t : public ::testing::Test {
protected:
    zeb_e2e_cluster_t cluster;
    std::vector<pid_t> acps;
    int fake_app_scripts = 0;

    void SetUp() override
    {
        std::string no_netns = zeb_e2e_netns_unavailable();
        if (!no_netns.empty())
            GTEST_SKIP() << no_netns;
    }

    // The nodes and their port daemons (links are made through the port
    // daemon of the node called).  env[i], when given, holds node i's
    // settings, in force from its port daemon on; only the first `zebds`
    // nodes get a port daemon (a node that runs no ACP needs none).  With
    // pinned_ids each node gets a unique id of its own before its first
    // process starts: node i's id is 0x51, i + 1, then zeros.  The node
    // database orders the nodes of a facility by id (and so the quorum
    // masters and the tie of the majority rule follow it); a node's first
    // start otherwise draws its id at random, and so the order.
    void make_nodes(const std::vector<std::string> &names, const std::vector<zeb_e2e_env_t> &env = {},
                    size_t zebds = SIZE_MAX, bool pinned_ids = false)
    {
        std::string why;
        ASSERT_TRUE(cluster.setup(names, true, &why)) << why;
        for (size_t i = 0; i < names.size() && i < env.size(); i++)
            node(i).env.insert(node(i).env.end(), env[i].begin(), env[i].end());
        for (size_t i = 0; i < names.size(); i++) {
            if (pinned_ids) {
                ASSERT_TRUE(pin_unique_id(i)) << node(i).root;
            }
            if (i < zebds) {
                ASSERT_GT(node(i).start_zebd(), 0) << node(i).log_text();
            }
        }
    }

    // Writes node i's unique-id file (32 bytes: "ZNID", version 1, the id,
    // CRC-32 of the bytes before it).
    bool pin_unique_id(size_t i)
    {
        uint8_t rec[32] = {'Z', 'N', 'I', 'D', 1, 0, 0, 0};
        rec[8] = 0x51;
        rec[9] = (uint8_t)(i + 1);
        uint32_t crc = (uint32_t)crc32(0L, rec, 28);
        for (int k = 0; k < 4; k++)
            rec[28 + k] = (uint8_t)(crc >> (8 * k));
        std::string path = node(i).root + "/zeb_node.uid";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return false;
        bool ok = std::fwrite(rec, 1, sizeof rec, f) == sizeof rec;
        ok = std::fclose(f) == 0 && ok;
        return ok && chmod(path.c_str(), 0660) == 0;
    }

    zeb_e2e_node_t &node(size_t i) { return cluster.node(i); }

    // Creates node i's journal, as the journal command "create" does.
    void create_journal(size_t i)
    {
        std::string o;
        ASSERT_EQ(node(i).run_child("jam-jnl-cmd", {"create"}, 30000, &o), 0) << o;
        ASSERT_EQ(zeb_e2e_result_of(o, "status"), zeb_e2e_hex(ZEB_STS_OK)) << o << node(i).log_text();
    }

    // Starts node i's ACP with its own options and then the common
    // definition, and waits until it has defined its facilities.
    void start_acp(size_t i, const std::vector<std::string> &common, const std::vector<std::string> &own = {})
    {
        if (acps.size() < cluster.nodes.size())
            acps.assign(cluster.nodes.size(), -1);
        std::vector<std::string> args(own);
        args.insert(args.end(), common.begin(), common.end());
        acps[i] = node(i).start_child("acp", "acp", args);
        ASSERT_GT(acps[i], 0);
        ASSERT_TRUE(zeb_e2e_wait_until([&] { return has(i, "E2E-RESULT ready=1") || !node(i).running(acps[i]); },
                                       30000))
            << node(i).output_of(acps[i]);
        ASSERT_TRUE(node(i).running(acps[i])) << node(i).output_of(acps[i]) << node(i).log_text();
    }

    // Starts a fake application (the child role "fake-app", which the test
    // program registers) on node i's ACP running script, and waits for its
    // ready line.
    pid_t start_fake_app(size_t i, const std::string &script)
    {
        std::string path = node(i).root + "/out/app" + std::to_string(++fake_app_scripts) + ".script";
        std::ofstream(path) << script;
        pid_t p = node(i).start_child("app", "fake-app", {std::to_string(acps.at(i)), path});
        EXPECT_GT(p, 0);
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return node(i).output_of(p).find("ready pid=") != std::string::npos; },
                                       20000))
            << node(i).output_of(p);
        return p;
    }

    // What node i's (current) ACP has reported so far.
    std::string out(size_t i) { return node(i).output_of(acps.at(i)); }
    bool has(size_t i, const std::string &text) { return out(i).find(text) != std::string::npos; }
    size_t count(size_t i, const std::string &text) { return zeb_e2e_count(out(i), text); }

    // Waits for the report line "E2E-RESULT <text>" of node i.
    void expect_line(size_t i, const std::string &text, int timeout_ms = 30000)
    {
        expect_lines(i, text, 1, timeout_ms);
    }

    // Waits until node i has reported "E2E-RESULT <text>" n times.
    void expect_lines(size_t i, const std::string &text, size_t n, int timeout_ms = 30000)
    {
        std::string line = "E2E-RESULT " + text;
        EXPECT_TRUE(zeb_e2e_wait_until([&] { return count(i, line) >= n; }, timeout_ms))
            << "node " << node(i).name << " never reported " << line << " (" << n << " times)\n"
            << out(i) << node(i).log_text();
    }
};

#endif
