// Node identities and the name-id cache: the 80-byte record and its checks,
// names to identities and back through the cache, comparisons, the node's
// unique-id file, the system name and the peer identity of a link.
//
// Each test gets its own root directory and a table-driven resolver, so
// the resolver's calls can be counted and no test depends on the hosts of
// the machine (one test uses the real resolver for "localhost").
#include <gtest/gtest.h>

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include "../common/test_root.h"

namespace {

// The calls return these statuses in their fatal form, so the expected values are built the same
// way. The test for unknown names also pins the number of the first one.
constexpr zeb_status_t kNoName = ZEB_STS_FATAL(KNL_STS_NONAME);
constexpr zeb_status_t kSystemF = ZEB_STS_FATAL(KNL_STS_SYSTEM);

using addr4_t = std::array<uint8_t, 4>;

// ---- the test resolver ----------------------------------------------------

struct n2id_host_t {
    // The addresses are handed out in this order, which the tests rely on when they compare whole
    // address lists. An empty canon means that the host has no canonical name to report.
    std::vector<addr4_t> addrs;
    std::string canon;
};
// The resolver hooks are plain functions without a context argument, so their tables and call
// counters are globals. SetUp clears them, and each test therefore counts from zero.
std::map<std::string, n2id_host_t> n2id_hosts;   // by lower-case name
std::map<uint32_t, std::string> n2id_rev_names; // by address
std::map<std::string, int> n2id_fwd_calls;
int n2id_rev_calls;
// Tests move this time forward by hand, in seconds, so the expiry of cache entries can be checked
// to the exact second without sleeping.
int64_t n2id_now = 1000;

std::string n2id_lower(const char *s)
{
    std::string out(s);
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (char &c : out)
        c = (char)std::tolower((unsigned char)c);
    return out;
}

uint32_t n2id_key(const uint8_t *a)
{
    return (uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3];
}

// Stands in for the forward look-up. It returns the number of addresses stored, at most max, and 0
// for an unknown name. The call is counted before the search, so failed look-ups count too, and
// canon is terminated in either case.
int n2id_fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    n2id_fwd_calls[n2id_lower(name)]++;
    canon[0] = '\0';
    auto it = n2id_hosts.find(n2id_lower(name));
    if (it == n2id_hosts.end())
        return 0;
    int n = 0;
    for (const addr4_t &a : it->second.addrs)
        if (n < max)
            std::memcpy(addrs[n++], a.data(), 4);
    std::snprintf(canon, canon_size, "%s", it->second.canon.c_str());
    return n;
}

// Stands in for the reverse look-up: 1 with the name filled in, or 0 with name left as it was. All
// calls share one counter, whatever the address.
int n2id_rev(const uint8_t addr[4], char *name, size_t size)
{
    n2id_rev_calls++;
    auto it = n2id_rev_names.find(n2id_key(addr));
    if (it == n2id_rev_names.end())
        return 0;
    std::snprintf(name, size, "%s", it->second.c_str());
    return 1;
}

int64_t n2id_clock(void)
{
    return n2id_now;
}

// ---- building records by hand --------------------------------------------

knl_net_full_id_t n2id_fresh()
{
    knl_net_full_id_t id;
    knl_net_init_id(&id);
    return id;
}

// Builds a record through the append call itself, with the addresses in the order given. The
// helper returns a value, so it uses EXPECT: the ASSERT macros return without one and would not
// compile here.
knl_net_full_id_t n2id_with_ips(std::initializer_list<addr4_t> ips, uint16_t cpl = 0)
{
    knl_net_full_id_t id = n2id_fresh();
    id.cpl_flg = cpl;
    for (const addr4_t &a : ips)
        EXPECT_EQ(knl_net_append_id(&id, knl_net_inet, a.data(), 4, "test"), 1);
    return id;
}

// Collects the IPv4 addresses in stored order by asking for index 0, 1, 2 and so on until the
// accessor returns null. An identity without IPv4 entries gives an empty vector.
std::vector<std::string> n2id_ips(const knl_net_full_id_t &id)
{
    std::vector<std::string> out;
    for (uint32_t i = 0;; i++) {
        const uint8_t *a = knl_net_get_inet_fromID_n(&id, i);
        if (a == nullptr)
            return out;
        out.push_back(knl_net_dotted_decimal(a, 4));
    }
}

std::string n2id_names(const knl_net_full_id_t &id)
{
    char buf[KNL_NET_NAME_LIST_SIZE];
    knl_net_id_to_name(&id, buf, sizeof buf);
    return buf;
}

std::string n2id_slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t n2id_count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // The search goes on one character after the last hit, so overlapping occurrences would be
    // counted as well.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// One node: a fresh root directory with its parameter store, the operator
// log in log/n2id.log, the test resolver and clock, TCP/IP preferred.
class KnlN2id : public ::testing::Test {
protected:
    std::string root;

    static void SetUpTestSuite() { env_all_first_calls(); }
    void SetUp() override
    {
        char tmpl[] = "/tmp/zeb_n2id_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The root is set before the reset, the parameter space and the log, since all of these
        // are meant to live under the new directory.
        setenv("ZEB_DIRECTORY", root.c_str(), 1);
        unsetenv("ZEB_NAME_CACHE_NEGATIVE_SECS");
        knl_file_test_reset(nullptr);
        env_set_process_role(env_role_application);
        env_prm_detach_space();
        ASSERT_NE(env_prm_create_space(), nullptr);
        // Several tests search the log for message texts, so the messages of three subsystems are
        // registered before anything can be logged.
        for (uint32_t sbs : {env_sbs_err, env_sbs_zeb, env_sbs_knl})
            ASSERT_EQ(err_register_builtin_messages(sbs), ZEB_STS_OK);
        ASSERT_EQ(err_set_log_files(0, 0, 1, "n2id.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
        knl_flush_all_log_buffers(); // from here on every entry is written at once

        n2id_hosts.clear();
        n2id_rev_names.clear();
        n2id_fwd_calls.clear();
        n2id_rev_calls = 0;
        n2id_now = 1000;
        // The hooks are in place before the cache is reset and before the first look-up, so no
        // name of a test reaches the machine's own resolver.
        knl_n2id_test_set_resolver(n2id_fwd, n2id_rev);
        knl_n2id_test_set_clock(n2id_clock);
        knl_n2id_test_set_hostname("selfhost");
        knl_n2id_test_reset();
        // The two asserts pin what this setting must mean for the tests: TCP/IP is on and the
        // other protocol family is off. Tests that use phase IV records rely on the second half.
        knl_net_set_preference(2, 0);
        ASSERT_EQ(knl_net_tcp_enabled(), 1);
        ASSERT_EQ(knl_net_gza_enabled(), 0);

        // These two hosts are the common ground of the tests. Counts such as the nine cache
        // entries in the flush test depend on alpha having exactly two addresses and two names.
        host("selfhost", {{10, 0, 0, 5}});
        host("alpha", {{10, 1, 1, 1}, {10, 1, 1, 2}}, "alpha.example.com");
    }
    void TearDown() override
    {
        // Undoes SetUp: the cache is emptied, null gives back the defaults behind the hooks, and
        // the parameter space is detached before its directory is removed. The file layer is reset
        // last, after the common root has been restored.
        knl_n2id_test_reset();
        knl_n2id_test_set_resolver(nullptr, nullptr);
        knl_n2id_test_set_clock(nullptr);
        knl_n2id_test_set_hostname(nullptr);
        knl_net_set_preference(2, 1);
        unsetenv("ZEB_NAME_CACHE_NEGATIVE_SECS");
        env_prm_detach_space();
        std::filesystem::remove_all(root);
        zeb_test_restore_root();
        knl_file_test_reset(nullptr);
    }
    // Adds a host or replaces the one of that name, which lets a test make a name appear later. A
    // canonical name becomes a host of its own with the same addresses, so asking for it would
    // succeed; tests must look at the call counter to see whether the cache answered.
    static void host(const char *name, std::vector<addr4_t> addrs, const char *canon = "")
    {
        n2id_hosts[n2id_lower(name)] = {std::move(addrs), canon};
        if (canon[0] != '\0')
            n2id_hosts[n2id_lower(canon)] = n2id_hosts[n2id_lower(name)];
    }
    std::string log() const { return n2id_slurp(root + "/log/n2id.log"); }
    std::string uid_path() const { return root + "/" KNL_NET_UID_FILE; }
};

// ---- the record ----------------------------------------------------------------

TEST_F(KnlN2id, FreshIdentityAndEntriesHaveTheDocumentedBytes)
{
    knl_net_full_id_t id = n2id_fresh();
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&id);
    // The list of entries starts at byte 4, after size and cpl_flg. The unique id takes 2 + 20 =
    // 22 bytes there, so the first address entry begins at byte 26 of the record, which is
    // ids[22].
    std::array<uint8_t, 80> expect{};
    expect[0] = 78; // size, little-endian
    expect[4] = 6;  // the unique id: protocol 6, length 20
    expect[5] = 20;
    EXPECT_EQ(std::memcmp(raw, expect.data(), 80), 0);

    const uint8_t ip[4] = {192, 168, 7, 9};
    ASSERT_EQ(knl_net_append_id(&id, knl_net_inet, ip, 4, "n"), 1);
    const uint8_t nsap[3] = {0x49, 1, 2};
    ASSERT_EQ(knl_net_append_id(&id, knl_net_nsap, nsap, 3, "n"), 1); // 0x49 first: stored as 5
    const uint8_t nsap2[2] = {0x39, 8};
    ASSERT_EQ(knl_net_append_id(&id, knl_net_nsap_priv, nsap2, 2, "n"), 1); // not 0x49: stored as 4
    // Each entry is a protocol byte, a length byte and the address: 6 + 5 + 4 bytes for the three
    // appended here, then the closing 0. These 16 bytes fill offsets 26 to 41, and everything
    // after them must still be zero.
    const uint8_t tail[] = {1, 4, 192, 168, 7, 9, 5, 3, 0x49, 1, 2, 4, 2, 0x39, 8, 0};
    EXPECT_EQ(std::memcmp(raw + 26, tail, sizeof tail), 0);
    for (size_t i = 26 + sizeof tail; i < 80; i++)
        EXPECT_EQ(raw[i], 0) << i;
    EXPECT_EQ(knl_net_check_id(&id, 0), ZEB_STS_OK);

    char text[128];
    // The text form prints address bytes in decimal, so 0x49 appears as 73 and 0x39 as 57.
    EXPECT_STREQ(knl_net_id_to_text(&id, text, sizeof text), "cpl=0 uid=00000000 1:192.168.7.9 5:73.1.2 4:57.8");
}

TEST_F(KnlN2id, CapacityEightAddressesOrPhaseFourAndEight)
{
    // The ninth IPv4 entry would not leave room for the closing 0.
    knl_net_full_id_t id = n2id_fresh();
    // The list has 76 bytes. The unique id takes 22 and each IPv4 entry 6, so eight entries end at
    // 22 + 48 = 70, and a ninth would end exactly at 76.
    for (uint8_t i = 1; i <= 8; i++) {
        const uint8_t a[4] = {10, 0, 0, i};
        ASSERT_EQ(knl_net_append_id(&id, knl_net_inet, a, 4, "many"), 1) << (int)i;
    }
    const uint8_t ninth[4] = {10, 0, 0, 9};
    EXPECT_EQ(knl_net_append_id(&id, knl_net_inet, ninth, 4, "many"), 0);
    // The node name serves the log entry only. The call fails in the same way without it, and the
    // count of 1 below shows that just the named attempt was logged.
    EXPECT_EQ(knl_net_append_id(&id, knl_net_inet, ninth, 4, nullptr), 0); // no node: no log entry
    EXPECT_EQ(n2id_count(log(), "TOOMANYNETIDS, too many net IDs for node many"), 1u) << log();

    knl_net_full_id_t ph;
    // The phase IV address packs the area above ten bits of node number: 5 << 10 | 17 is 0x1411.
    // Its entry takes 4 bytes, so eight IPv4 entries end at 26 + 48 = 74 and still leave room for
    // the closing 0.
    knl_net_make_phiv_id((uint16_t)(5 << 10 | 17), &ph);
    for (uint8_t i = 1; i <= 8; i++) {
        const uint8_t a[4] = {10, 0, 0, i};
        ASSERT_EQ(knl_net_append_id(&ph, knl_net_inet, a, 4, nullptr), 1) << (int)i;
    }
    EXPECT_EQ(knl_net_append_id(&ph, knl_net_inet, ninth, 4, nullptr), 0);
    EXPECT_EQ(knl_net_check_id(&ph, 0), ZEB_STS_OK);
    // the phase IV address in network order, also in the unique id
    EXPECT_EQ(ph.ids[2], 0x14);
    EXPECT_EQ(ph.ids[3], 0x11);
    EXPECT_EQ(ph.ids[22], 3);
    EXPECT_EQ(ph.ids[23], 2);
    uint8_t u[KNL_NET_UNIQ_LEN];
    knl_net_get_uniq_id(&ph, u);
    EXPECT_EQ(u[0], 0x14);
    EXPECT_EQ(u[1], 0x11);
    uint8_t b[2];
    // The record does hold a phase IV entry, but the getter reports none while the protocol is
    // disabled. The name list below prints it all the same, as area.node.
    EXPECT_EQ(knl_net_get_phiv_from_id(b, &ph), 0) << "Ulvorn is not enabled";
    EXPECT_EQ(n2id_names(ph), "5.17 10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 10.0.0.7 10.0.0.8");
}

TEST_F(KnlN2id, CheckIdRefusesEveryMalformedRecord)
{
    // Each row changes a good record in one way. The lambdas capture nothing, so they convert to
    // the plain function pointer.
    struct row_t {
        const char *what;
        void (*spoil)(knl_net_full_id_t *);
        zeb_status_t expect;
    };
    // The records hold the unique id in ids[0] to ids[21] and one IPv4 entry after it, so ids[22]
    // is that entry's protocol and ids[23] its length. Size 0x4E00 is 78, or 0x4E, with its two
    // bytes swapped.
    const row_t rows[] = {
        {"well formed", [](knl_net_full_id_t *) {}, ZEB_STS_OK},
        {"size 77", [](knl_net_full_id_t *id) { id->size = 77; }, ZEB_STS_BADIDSIZ},
        {"size in the other byte order", [](knl_net_full_id_t *id) { id->size = 0x4E00; }, ZEB_STS_BADIDSIZ},
        {"empty list", [](knl_net_full_id_t *id) { id->ids[0] = 0; }, ZEB_STS_BADIDTYP},
        {"cpl_flg 2", [](knl_net_full_id_t *id) { id->cpl_flg = 2; }, ZEB_STS_BADIDTYP},
        {"first entry not the unique id", [](knl_net_full_id_t *id) { id->ids[0] = 1; }, ZEB_STS_BADIDTYP},
        {"unique id of 19 bytes", [](knl_net_full_id_t *id) { id->ids[1] = 19; }, ZEB_STS_BADIDSIZ},
        {"unique id of 255 bytes", [](knl_net_full_id_t *id) { id->ids[1] = 255; }, ZEB_STS_BADIDSIZ},
        {"IPv4 of 5 bytes", [](knl_net_full_id_t *id) { id->ids[23] = 5; }, ZEB_STS_BADIDSIZ},
        {"IPv4 running past the record", [](knl_net_full_id_t *id) { id->ids[23] = 60; }, ZEB_STS_BADIDSIZ},
        {"phase IV of 3 bytes", [](knl_net_full_id_t *id) { id->ids[22] = 3, id->ids[23] = 3; }, ZEB_STS_BADIDSIZ},
        {"NSAP of 0 bytes", [](knl_net_full_id_t *id) { id->ids[22] = 4, id->ids[23] = 0; }, ZEB_STS_BADIDSIZ},
        {"NSAP of 21 bytes", [](knl_net_full_id_t *id) { id->ids[22] = 5, id->ids[23] = 21; }, ZEB_STS_BADIDSIZ},
        {"link protocol 2", [](knl_net_full_id_t *id) { id->ids[22] = 2; }, ZEB_STS_BADIDTYP},
        {"mailbox protocol 7", [](knl_net_full_id_t *id) { id->ids[22] = 7; }, ZEB_STS_BADIDTYP},
        {"protocol 9", [](knl_net_full_id_t *id) { id->ids[22] = 9; }, ZEB_STS_BADIDTYP},
        {"protocol 255", [](knl_net_full_id_t *id) { id->ids[22] = 255; }, ZEB_STS_BADIDTYP},
        {"a second unique id", [](knl_net_full_id_t *id) { id->ids[22] = 6, id->ids[23] = 4; }, ZEB_STS_BADIDTYP},
        {"no closing 0",
         [](knl_net_full_id_t *id) {
             // eight more IPv4 entries fill the list up to its last byte
             for (int k = 0; k < 8; k++) {
                 // Entry k starts at 28 + 6k, so the last one covers ids[70] to ids[75] and leaves
                 // no byte for the closing 0.
                 uint8_t *e = &id->ids[28 + 6 * k];
                 e[0] = 1, e[1] = 4, e[2] = 10, e[3] = 0, e[4] = 0, e[5] = (uint8_t)k;
             }
         },
         ZEB_STS_BADIDSIZ},
        {"last entry leaves no room for the 0",
         [](knl_net_full_id_t *id) {
             // unique id (22) + NSAP of 20 (22) + NSAP of 20 (22) = 66, then
             // an NSAP of 8 ends exactly at 76
             for (int k = 0; k < 2; k++) {
                 id->ids[22 + 22 * k] = 4;
                 id->ids[23 + 22 * k] = 20;
                 std::memset(&id->ids[24 + 22 * k], 0x11, 20);
             }
             id->ids[66] = 4;
             id->ids[67] = 8;
             std::memset(&id->ids[68], 0x22, 8);
         },
         ZEB_STS_BADIDSIZ},
    };
    for (const row_t &r : rows) {
        // A new record is built for each row, so the damage of one row cannot carry over to the
        // next.
        knl_net_full_id_t id = n2id_with_ips({{10, 2, 3, 4}});
        r.spoil(&id);
        EXPECT_EQ(knl_net_check_id(&id, 0), r.expect) << r.what;
    }
    EXPECT_EQ(knl_net_check_id(nullptr, 0), KNL_STS_INTERNAL);
    // The second argument of knl_net_check_id switches reporting on. The checks so far passed 0,
    // so the log must hold no trace of them; the calls at the end of this test pass 1.
    EXPECT_EQ(log().find("BADID"), std::string::npos) << "reporting was off";
    for (const row_t &r : rows) {
        // Whatever the record holds, the readers stay inside it.
        knl_net_full_id_t id = n2id_with_ips({{10, 2, 3, 4}});
        // The results are ignored here. The calls only have to come back without leaving the
        // record, also for rows whose length byte points past its end.
        r.spoil(&id);
        char names[KNL_NET_NAME_LIST_SIZE];
        knl_net_id_to_nameEx(&id, names, sizeof names, 1);
        (void)knl_net_compare_ids(&id, &id);
        (void)knl_net_get_inet_fromID_n(&id, 3);
        char text[300];
        (void)knl_net_id_to_text(&id, text, sizeof text);
    }

    knl_net_full_id_t id = n2id_fresh();
    id.size = 177;
    EXPECT_EQ(knl_net_check_id(&id, 1), ZEB_STS_BADIDSIZ);
    id = n2id_fresh();
    id.ids[0] = 0;
    EXPECT_EQ(knl_net_check_id(&id, 1), ZEB_STS_BADIDTYP);
    std::string l = log();
    EXPECT_NE(l.find("%ZEB-E-BADIDSIZ, bad node ID size 177 detected at 0x"), std::string::npos) << l;
    EXPECT_NE(l.find("%ZEB-E-BADIDTYP, empty node ID encountered at 0x"), std::string::npos) << l;
}

TEST_F(KnlN2id, RandomRecordsNeverTakeAReaderOutside)
{
    // Peers send arbitrary bytes; under the sanitizers any read outside the
    // 80 bytes is reported.  Records are made on the heap at their exact size.
    std::mt19937 rng(1234);
    // This partner is a well-formed, complete identity. Comparing it with the random record in
    // both directions makes each of the two take both argument places.
    knl_net_full_id_t me = n2id_with_ips({{10, 9, 9, 9}}, 1);
    for (int round = 0; round < 3000; round++) {
        if (round % 50 == 0)
            knl_flush_name_cache(); // keep the cache small: this is about bounds
        // The block is exactly as large as the record, so that an address sanitizer notices even a
        // read of one byte behind it. A local variable could have other data next to it.
        auto *id = static_cast<knl_net_full_id_t *>(std::malloc(sizeof(knl_net_full_id_t)));
        auto *raw = reinterpret_cast<uint8_t *>(id);
        for (size_t i = 0; i < sizeof *id; i++)
            raw[i] = (uint8_t)rng();
        // mostly plausible headers, so the walks get deep
        if (round % 2 == 0) {
            id->size = 78;
            id->cpl_flg = (uint16_t)(rng() % 2);
            id->ids[0] = 6;
            id->ids[1] = 20;
            // Protocols run from 0 to 6 and lengths from 0 to 23, and no length is cut to the
            // space left: an entry at 70 with length 20 claims to end at 92. The inner check keeps
            // the generator itself inside the list when an entry starts at the last byte.
            for (uint32_t off = 22; off < 76;) {
                uint8_t p = (uint8_t)(rng() % 7), len = (uint8_t)(rng() % 24);
                id->ids[off] = p;
                if (off + 1 < 76)
                    id->ids[off + 1] = len;
                off += 2u + len;
            }
        }
        (void)knl_net_check_id(id, 0);
        (void)knl_net_compare_ids(id, &me);
        (void)knl_net_compare_ids(&me, id);
        // The small buffer also puts the size limit of the name list under test, as a record can
        // yield more text than 64 bytes hold.
        char names[64];
        knl_net_id_to_nameEx(id, names, sizeof names, 0);
        uint8_t b[2], u[KNL_NET_UNIQ_LEN];
        (void)knl_net_get_phiv_from_id(b, id);
        knl_net_get_uniq_id(id, u);
        char **protos = nullptr, **addrs = nullptr;
        uint32_t n = 0;
        knl_net_id_list_addresses(id, &protos, &addrs, &n);
        // The lists are allocated by the call before and are given back in each round. Both
        // pointers start as null, so the free call has defined arguments whatever the record held.
        knl_net_id_free_address_lists(protos, addrs);
        std::free(id);
    }
    knl_flush_name_cache();
}

// ---- names to identities -----------------------------------------------------

TEST_F(KnlN2id, NameResolvesOnceThenFromTheCache)
{
    knl_net_full_id_t a, b;
    uint32_t flags = 0;
    ASSERT_EQ(knl_net_name_to_idEx("alpha", &a, &flags), ZEB_STS_OK);
    EXPECT_EQ(n2id_ips(a), (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
    EXPECT_EQ(a.cpl_flg, 0);
    // One bit is set per protocol number found: 1 << 1 for IPv4 plus 1 << 6 for the unique id
    // makes 0x42.
    EXPECT_EQ(flags, 0x42u) << "IPv4 and the unique id";
    EXPECT_EQ(n2id_fwd_calls["alpha"], 1);

    // The other spelling must reach the same cache entry, and the copy built from the cache must
    // equal the first answer in all 80 bytes.
    ASSERT_EQ(knl_net_name_to_id("ALPHA", &b), ZEB_STS_OK) << "names ignore case";
    EXPECT_EQ(n2id_fwd_calls["alpha"], 1) << "the second look-up is answered by the cache";
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

    // The canonical name is learnt with the addresses.
    ASSERT_EQ(knl_net_name_to_id("alpha.example.com", &b), ZEB_STS_OK);
    // The test resolver knows this name too, so success alone would prove nothing. The count of 0
    // shows that the answer came from what the look-up of alpha had stored.
    EXPECT_EQ(n2id_fwd_calls["alpha.example.com"], 0);
    EXPECT_EQ(n2id_ips(b), n2id_ips(a));

    // "", "0" and NULL are this node.
    host("selfhost", {{10, 0, 0, 5}});
    for (const char *self : {"", "0", (const char *)nullptr}) {
        knl_net_full_id_t s;
        ASSERT_EQ(knl_net_name_to_id(self, &s), ZEB_STS_OK) << (self ? self : "NULL");
        EXPECT_EQ(n2id_ips(s), (std::vector<std::string>{"10.0.0.5"}));
    }
    // Three spellings of this node lead to one resolver call, so they all end at the same cached
    // host name.
    EXPECT_EQ(n2id_fwd_calls["selfhost"], 1);

    const env_node_counters_t *c = env_get_node_counters();
    // The look-ups above add up to these numbers: ALPHA, the canonical name and two of the three
    // own names are hits, alpha and the first own name are misses. That makes six calls. The
    // checks are lower bounds, because other calls may count as well.
    EXPECT_GE(c->knlnet_n2id_ip_cache_hits, 4u);
    EXPECT_GE(c->knlnet_n2id_ip_cache_misses, 2u);
    EXPECT_GE(c->knlnet_name_to_id, 6u);
}

TEST_F(KnlN2id, UnknownNameIsNonameAndItsNegativeEntryExpires)
{
    setenv("ZEB_NAME_CACHE_NEGATIVE_SECS", "5", 1);
    knl_net_full_id_t id;
    id.size = 1; // overwritten: the identity is always initialised
    EXPECT_EQ(knl_net_name_to_id("ghost", &id), kNoName);
    EXPECT_EQ((uint32_t)kNoName, 0xFFF70090u);
    EXPECT_EQ(knl_net_check_id(&id, 0), ZEB_STS_OK);
    EXPECT_EQ(id.ids[22], 0) << "only the unique-id entry";
    EXPECT_EQ(n2id_fwd_calls["ghost"], 1);
    EXPECT_STREQ(env_get_node_counters()->knlnet_n2id_last_cache_miss, "ghost");

    // The negative entry was made at time 1000 and is 4 seconds old now, one less than the limit
    // of 5.
    n2id_now += 5 - 1;
    EXPECT_EQ(knl_net_name_to_id("ghost", &id), kNoName);
    EXPECT_EQ(n2id_fwd_calls["ghost"], 1) << "the negative entry answers while it is young";

    // Expired: asked again; the name now exists and its negative entry goes.
    host("ghost", {{10, 7, 7, 7}});
    // The entry is now 6 seconds old. The count is taken before the look-up, so that the change it
    // causes can be checked: the negative entry goes and the one address comes in under two
    // protocols.
    n2id_now += 2;
    uint32_t before = knl_net_name_cache_count();
    ASSERT_EQ(knl_net_name_to_id("ghost", &id), ZEB_STS_OK);
    EXPECT_EQ(n2id_fwd_calls["ghost"], 2);
    EXPECT_EQ(n2id_ips(id), (std::vector<std::string>{"10.7.7.7"}));
    EXPECT_EQ(knl_net_name_cache_count(), before - 1 + 2) << "negative gone; protocol 1 and 4 entries";

    // A time-out of 0 believes a negative answer not at all.
    setenv("ZEB_NAME_CACHE_NEGATIVE_SECS", "0", 1);
    // The clock stands still between these two calls, yet both must ask the resolver.
    EXPECT_EQ(knl_net_name_to_id("nobody", &id), kNoName);
    EXPECT_EQ(knl_net_name_to_id("nobody", &id), kNoName);
    EXPECT_EQ(n2id_fwd_calls["nobody"], 2);

    // Without the setting: 30 seconds.
    unsetenv("ZEB_NAME_CACHE_NEGATIVE_SECS");
    EXPECT_EQ(knl_net_name_to_id("later", &id), kNoName);
    // The boundary is exact: at 29 seconds the entry still answers, and at 30 it has expired.
    n2id_now += 29;
    EXPECT_EQ(knl_net_name_to_id("later", &id), kNoName);
    EXPECT_EQ(n2id_fwd_calls["later"], 1);
    n2id_now += 1;
    EXPECT_EQ(knl_net_name_to_id("later", &id), kNoName);
    EXPECT_EQ(n2id_fwd_calls["later"], 2);
}

TEST_F(KnlN2id, LoopbackAddressesAndNineAddressHosts)
{
    // The three hosts separate the cases: only loopback addresses leave nothing and count as an
    // unknown name, a mixed list loses just its loopback address, and localhost is the exception
    // that keeps it.
    host("loonly", {{127, 0, 1, 1}});
    host("mixed", {{127, 0, 0, 1}, {10, 3, 3, 3}});
    host("localhost", {{127, 0, 0, 1}});
    knl_net_full_id_t id;
    EXPECT_EQ(knl_net_name_to_id("loonly", &id), kNoName) << "127.x is dropped";
    ASSERT_EQ(knl_net_name_to_id("mixed", &id), ZEB_STS_OK);
    EXPECT_EQ(n2id_ips(id), (std::vector<std::string>{"10.3.3.3"}));
    ASSERT_EQ(knl_net_name_to_id("localhost", &id), ZEB_STS_OK) << "kept for the name localhost";
    EXPECT_EQ(n2id_ips(id), (std::vector<std::string>{"127.0.0.1"}));

    std::vector<addr4_t> nine;
    for (uint8_t i = 1; i <= 9; i++)
        nine.push_back({172, 16, 0, i});
    host("ninefold", nine);
    // An identity holds eight IPv4 entries, so the look-up succeeds with the first eight. The log
    // entry shows that the ninth address was dropped with notice and not silently.
    ASSERT_EQ(knl_net_name_to_id("ninefold", &id), ZEB_STS_OK);
    EXPECT_EQ(n2id_ips(id).size(), 8u);
    EXPECT_EQ(n2id_ips(id).back(), "172.16.0.8");
    EXPECT_EQ(n2id_count(log(), "too many net IDs for node ninefold"), 1u) << log();
}

TEST_F(KnlN2id, SystemResolverFindsLocalhost)
{
    // Null hooks bring back the system resolver. Only the first address is compared, since a
    // machine may list more than one for localhost.
    knl_n2id_test_set_resolver(nullptr, nullptr);
    knl_net_full_id_t id;
    ASSERT_EQ(knl_net_name_to_id("localhost", &id), ZEB_STS_OK);
    EXPECT_EQ(n2id_ips(id).front(), "127.0.0.1");
}

// ---- identities to names -------------------------------------------------------

TEST_F(KnlN2id, IdToNameThroughTheCacheAndTheResolver)
{
    // This is the only reverse name in the table. Other addresses get their text from the cache
    // or, failing that, from their own digits.
    n2id_rev_names[n2id_key(addr4_t{10, 4, 4, 4}.data())] = "delta.example.com";

    struct row_t {
        const char *what;
        std::initializer_list<addr4_t> ips;
        const char *names;
    };
    knl_net_full_id_t alpha;
    // This look-up must come before the rows: it stores both names of alpha with both addresses,
    // and the first and last rows expect to find them there.
    ASSERT_EQ(knl_net_name_to_id("alpha", &alpha), ZEB_STS_OK);
    const row_t rows[] = {
        {"learnt by a forward look-up: every name of it", {{10, 1, 1, 2}}, "alpha alpha.example.com"},
        {"known to the reverse look-up", {{10, 4, 4, 4}}, "delta.example.com"},
        {"known to nobody: the dotted text", {{10, 1, 2, 3}}, "10.1.2.3"},
        {"a loopback address gives no name", {{127, 0, 0, 9}}, ""},
        {"two addresses, names not repeated", {{10, 1, 1, 1}, {10, 1, 1, 2}}, "alpha alpha.example.com"},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(n2id_names(n2id_with_ips(r.ips)), r.names) << r.what;
    int revs = n2id_rev_calls;
    EXPECT_EQ(revs, 2) << "one reverse look-up per address that was not in the cache (127.x: none)";

    // Names found by a reverse look-up are cached, also for forward use.
    EXPECT_EQ(n2id_names(n2id_with_ips({{10, 4, 4, 4}})), "delta.example.com");
    EXPECT_EQ(n2id_names(n2id_with_ips({{10, 1, 2, 3}})), "10.1.2.3");
    EXPECT_EQ(n2id_rev_calls, revs);
    knl_net_full_id_t d;
    ASSERT_EQ(knl_net_name_to_id("delta.example.com", &d), ZEB_STS_OK);
    EXPECT_EQ(n2id_fwd_calls["delta.example.com"], 0);
    EXPECT_EQ(n2id_ips(d), (std::vector<std::string>{"10.4.4.4"}));

    // Size limits: what does not fit is left out, the text stays terminated.
    char small[9];
    std::memset(small, 'x', sizeof small);
    knl_net_id_to_name(&alpha, small, sizeof small);
    EXPECT_STREQ(small, "alpha");
    // With room for one byte the result is just the terminator.
    char one[1] = {'x'};
    knl_net_id_to_name(&alpha, one, sizeof one);
    EXPECT_EQ(one[0], '\0');
    // Without an identity the buffer is not touched at all, not even cleared.
    char untouched[4] = "abc";
    knl_net_id_to_name(nullptr, untouched, sizeof untouched);
    EXPECT_STREQ(untouched, "abc");
}

TEST_F(KnlN2id, ShortNodeNameIsTheFirstNameUpperCaseWithoutDomain)
{
    n2id_rev_names[n2id_key(addr4_t{10, 4, 4, 4}.data())] = "delta.example.com";
    n2id_rev_names[n2id_key(addr4_t{10, 4, 4, 5}.data())] = "Echo";
    knl_net_full_id_t alpha;
    ASSERT_EQ(knl_net_name_to_id("alpha", &alpha), ZEB_STS_OK); // names: "alpha alpha.example.com"
    // The rows hold the identities by value, so they are built before the first conversion runs.
    struct row_t {
        const char *what;
        knl_net_full_id_t id;
        const char *name;
    };
    const row_t rows[] = {
        {"first of several names", alpha, "ALPHA"},
        {"domain cut off", n2id_with_ips({{10, 4, 4, 4}}), "DELTA"},
        {"no domain", n2id_with_ips({{10, 4, 4, 5}}), "ECHO"},
        {"an address text stays whole", n2id_with_ips({{10, 1, 2, 3}}), "10.1.2.3"},
        {"no name at all", n2id_fresh(), ""},
    };
    for (const row_t &r : rows) {
        char buf[KNL_NET_NAME_LIST_SIZE];
        // The filling shows that the call writes a result for each row, also the empty text for an
        // identity without names.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(knl_node_id_to_name(&r.id, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, r.name) << r.what;
    }
    // One byte below the required 256 must end the process with the given text. The threadsafe
    // style runs the statement in a newly started copy of the test program and not in a bare fork.
    char small[255];
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(knl_node_id_to_name(&alpha, small, sizeof small), "bufsize >=256");
}

TEST_F(KnlN2id, CachedNamesOfAnAddressFollowTheListRule)
{
    const uint8_t a[4] = {10, 6, 6, 6};
    // The names cover the rules one by one: "One" repeats "one" in another case, "with blank" and
    // "" cannot stand in a blank-separated list, and "tw" is the start of "two" but a name of its
    // own.
    for (const char *n : {"one", "One", "two", "with blank", "", "tw"})
        (void)create_nid(knl_net_inet, a, 4, n);
    // The call adds to the text already in the buffer, so the list must start as a terminated
    // string. That is also why the second call below, on the full list, can show that nothing is
    // added twice.
    char list[64] = "";
    EXPECT_EQ(get_all_cached_names_for_id(a, knl_net_inet, 4, list, sizeof list), 1);
    EXPECT_STREQ(list, "one two tw") << "same name in another case is one entry; blanks and empty names stay out";
    // already present as a whole word: not added again
    EXPECT_EQ(get_all_cached_names_for_id(a, knl_net_inet, 4, list, sizeof list), 1);
    EXPECT_STREQ(list, "one two tw");
    // size must hold list + blank + name + terminator
    char tight[8] = "";
    EXPECT_EQ(get_all_cached_names_for_id(a, knl_net_inet, 4, tight, sizeof tight), 1);
    EXPECT_STREQ(tight, "one two");
    // another protocol, another address, no address at all
    const uint8_t other[4] = {10, 6, 6, 7};
    EXPECT_EQ(get_all_cached_names_for_id(a, knl_net_phiv, 4, list, sizeof list), 0);
    EXPECT_EQ(get_all_cached_names_for_id(other, knl_net_inet, 4, list, sizeof list), 0);
    EXPECT_EQ(get_all_cached_names_for_id(a, knl_net_inet, 0, list, sizeof list), 0);
    // The last miss is the other address, in decimal form. The call with length 0 came after it
    // and did not replace it.
    EXPECT_STREQ(env_get_node_counters()->knlnet_id2n_last_cache_miss, "10.6.6.7");
}

TEST_F(KnlN2id, NsapEntriesAreCachedUnderTheirNormalisedProtocol)
{
    const uint8_t priv[3] = {0x49, 0, 1};
    // The first address byte decides the stored protocol: 0x49 gives the private form, anything
    // else here the public one. The caller's value is corrected both ways, as the entry for 0x39
    // below shows.
    knl_node_id_name_t *e = create_nid(knl_net_nsap, priv, 3, "vee");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->protocol, knl_net_nsap_priv);
    EXPECT_STREQ(e->node_id, "73.0.1");
    EXPECT_STREQ(e->node_id_hex, "49.0.1");
    // The same pointer comes back, so no second entry is made for a name that differs only in case
    // or for the other protocol number.
    EXPECT_EQ(create_nid(knl_net_nsap_priv, priv, 3, "VEE"), e) << "found again, whatever the caller said";
    const uint8_t pub[2] = {0x39, 0xAB};
    EXPECT_EQ(create_nid(knl_net_nsap_priv, pub, 2, "vee")->protocol, knl_net_nsap);

    knl_net_full_id_t id = n2id_fresh();
    EXPECT_EQ(get_all_cached_ids_for_name(knl_net_nsap, &id, "vee"), 1) << "4 and 5 count as one";
    char text[128];
    // One request for either protocol brings both entries, each under its own number: 5 for the
    // address starting with 0x49 and 4 for the other, where 0xAB prints as 171.
    EXPECT_STREQ(knl_net_id_to_text(&id, text, sizeof text), "cpl=0 uid=00000000 5:73.0.1 4:57.171");
    EXPECT_EQ(n2id_names(id), "vee");
}

TEST_F(KnlN2id, FlushEmptiesTheCache)
{
    knl_net_full_id_t id;
    ASSERT_EQ(knl_net_name_to_id("alpha", &id), ZEB_STS_OK);
    EXPECT_EQ(knl_net_name_to_id("ghost", &id), kNoName);
    const uint32_t entries = knl_net_name_cache_count();
    EXPECT_EQ(entries, 2u * 2u * 2u + 1u) << "two addresses x two names x protocols 1 and 4, one negative";
    // This counter belongs to the node's shared counters and may include more than this cache, so
    // its fall is checked as a difference and not against zero.
    const uint32_t shared = env_get_node_counters()->knlnet_name_id_cache_entries;

    // The cached identities group a node's names and addresses.
    uint32_t ctx = 0;
    int groups = 0;
    for (auto *cid = static_cast<knl_net_full_id_t *>(rdm_find(nullptr, knl_dt_net_full_id, &ctx)); cid != nullptr;
         cid = static_cast<knl_net_full_id_t *>(rdm_find(nullptr, knl_dt_net_full_id, &ctx)))
        groups++;
    EXPECT_EQ(groups, 1) << "alpha is one node; a negative entry joins none";

    knl_flush_name_cache();
    EXPECT_EQ(knl_net_name_cache_count(), 0u);
    EXPECT_EQ(env_get_node_counters()->knlnet_name_id_cache_entries, shared - entries);
    ctx = 0;
    EXPECT_EQ(rdm_find(nullptr, knl_dt_net_full_id, &ctx), nullptr);
    ASSERT_EQ(knl_net_name_to_id("alpha", &id), ZEB_STS_OK);
    EXPECT_EQ(n2id_fwd_calls["alpha"], 2) << "asked again after the flush";
}

// ---- comparisons ------------------------------------------------------------------

TEST_F(KnlN2id, CompareIds)
{
    // A record of zero bytes has size 0. The comparison treats it as a special case: equal to
    // another such record and different from any real one, without reporting it as malformed.
    knl_net_full_id_t zero{};
    knl_net_full_id_t p12 = n2id_with_ips({{10, 0, 0, 1}, {10, 0, 0, 2}});
    knl_net_full_id_t p23 = n2id_with_ips({{10, 0, 0, 3}, {10, 0, 0, 2}});
    knl_net_full_id_t p5 = n2id_with_ips({{10, 0, 0, 5}});
    knl_net_full_id_t p4 = n2id_with_ips({{10, 0, 0, 4}});
    knl_net_full_id_t c1 = n2id_with_ips({{10, 0, 0, 1}}, 1);
    knl_net_full_id_t c1other = n2id_with_ips({{10, 9, 9, 9}, {10, 9, 9, 8}}, 1);
    // The two complete identities have no address in common, so only their unique ids can make
    // them the same.
    c1.ids[2] = c1other.ids[2] = 0x33; // equal unique ids
    knl_net_full_id_t c2 = c1;
    // ids[21] is the last of the 20 unique-id bytes. The order between c1 and c2 therefore shows
    // that the whole id is compared and not just its start.
    c2.ids[21] = 0x01; // a later byte higher
    knl_net_full_id_t phiv;
    knl_net_make_phiv_id(0x0405, &phiv);
    // This copy differs in the completeness flag alone. Against the same partial IPv4 identity the
    // complete one counts as different, while two partial ones without a common protocol cannot be
    // compared.
    knl_net_full_id_t cphiv = phiv;
    cphiv.cpl_flg = 1;

    struct row_t {
        const char *what;
        const knl_net_full_id_t *a, *b;
        int expect;
    };
    const row_t rows[] = {
        {"NULL", nullptr, &p5, KNL_NET_ID_NOT_COMP},
        {"both size 0", &zero, &zero, KNL_NET_ID_SAME},
        {"a size 0", &zero, &p5, KNL_NET_ID_DIFFERENT},
        {"b size 0", &p5, &zero, KNL_NET_ID_DIFFERENT},
        {"partials sharing one of several addresses", &p12, &p23, KNL_NET_ID_SAME},
        {"partials without a common address: order", &p4, &p5, KNL_NET_ID_BEFORE},
        {"the same, the other way", &p5, &p4, KNL_NET_ID_AFTER},
        {"complete, equal unique ids, other addresses", &c1, &c1other, KNL_NET_ID_SAME},
        {"complete, unique ids differ", &c1, &c2, KNL_NET_ID_BEFORE},
        {"complete, unique ids differ, other way", &c2, &c1, KNL_NET_ID_AFTER},
        {"complete and partial share an address", &c1, &p12, KNL_NET_ID_SAME},
        {"complete and partial, no common protocol", &cphiv, &p5, KNL_NET_ID_DIFFERENT},
        {"partials, no common protocol", &phiv, &p5, KNL_NET_ID_NOT_COMP},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(knl_net_compare_ids(r.a, r.b), r.expect) << r.what;
    EXPECT_EQ(log().find("BADID"), std::string::npos) << "well-formed records are not reported";

    // A malformed record is reported and compared anyway.
    knl_net_full_id_t bad = p5;
    // Only the size field is wrong here and the address entries are intact, so the shared address
    // still decides the result after the report.
    bad.size = 70;
    EXPECT_EQ(knl_net_compare_ids(&bad, &p5), KNL_NET_ID_SAME);
    EXPECT_NE(log().find("bad node ID size 70"), std::string::npos) << log();
}

// ---- the own identity and the unique id ---------------------------------------------

TEST_F(KnlN2id, OwnIdentityIsCompleteWithTheStoredUniqueId)
{
    knl_net_full_id_t me;
    // The own identity joins two sources: the addresses come from the host name through the
    // resolver, the unique id from the file in the root directory. The checks below take them one
    // by one.
    knl_net_get_my_full_id(&me);
    EXPECT_EQ(me.cpl_flg, 1);
    EXPECT_EQ(knl_net_check_id(&me, 0), ZEB_STS_OK);
    EXPECT_EQ(n2id_ips(me), (std::vector<std::string>{"10.0.0.5"}));
    uint8_t uid[KNL_NET_UNIQ_LEN], in_id[KNL_NET_UNIQ_LEN];
    ASSERT_EQ(knl_net_load_unique_id(uid), ZEB_STS_OK);
    knl_net_get_uniq_id(&me, in_id);
    EXPECT_EQ(std::memcmp(uid, in_id, sizeof uid), 0);
    EXPECT_NE(std::memcmp(in_id, addr4_t{10, 0, 0, 5}.data(), 4), 0) << "not derived from the address";

    // Another node on the same machine (same address, own root) is another node.
    knl_net_full_id_t partial;
    ASSERT_EQ(knl_net_name_to_id("selfhost", &partial), ZEB_STS_OK);
    EXPECT_EQ(knl_net_compare_ids(&me, &partial), KNL_NET_ID_SAME) << "complete and partial by address";
    knl_net_full_id_t other = me;
    // One changed byte in the unique id is enough: both identities are complete, so their equal
    // addresses no longer matter. This is how two nodes on one machine are told apart.
    other.ids[2] ^= 0xFF;
    EXPECT_NE(knl_net_compare_ids(&me, &other), KNL_NET_ID_SAME);

    struct stat st;
    // lstat looks at the entry itself, so a symbolic link in this place would not pass as a
    // regular file.
    ASSERT_EQ(lstat(uid_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_size, 32);
}

TEST_F(KnlN2id, UniqueIdSurvivesRestartsAndTwoStartingProcessesAgree)
{
    // Two processes that start together on a fresh root end with one id.
    int go[2], out[2];
    // The pipe go releases both children at once, and out carries their ids back to the parent.
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t kids[2];
    for (pid_t &k : kids) {
        k = fork();
        ASSERT_GE(k, 0);
        if (k == 0) {
            // The child must drop its copy of the write end, or its read would never see the end
            // of file.
            close(go[1]);
            char c;
            (void)read(go[0], &c, 1); // wait for the start signal (end of file)
            uint8_t uid[KNL_NET_UNIQ_LEN];
            if (!zeb_sts_ok(knl_net_load_unique_id(uid)))
                _exit(2);
            // A pipe takes a write as short as this in one piece, so the two ids cannot mix. Exit
            // code 2 means that the load failed, 3 that the write did.
            _exit(write(out[1], uid, sizeof uid) == (ssize_t)sizeof uid ? 0 : 3);
        }
    }
    close(go[0]);
    close(go[1]);
    // The parent gives up its write end too. If a child fails without writing, the read below then
    // ends with 0 bytes and does not hang.
    close(out[1]);
    uint8_t got[2][KNL_NET_UNIQ_LEN];
    for (auto &g : got)
        ASSERT_EQ(read(out[0], g, sizeof g), (ssize_t)sizeof g);
    close(out[0]);
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(std::memcmp(got[0], got[1], KNL_NET_UNIQ_LEN), 0);

    uint8_t mine[KNL_NET_UNIQ_LEN];
    ASSERT_EQ(knl_net_load_unique_id(mine), ZEB_STS_OK);
    EXPECT_EQ(std::memcmp(mine, got[0], sizeof mine), 0) << "a later start reads the same file";
    // The reset drops the id held in memory, so the next load has to use the file. The file's
    // content is compared as well, because a start must not write it again.
    knl_n2id_test_reset(); // a restart of this process
    std::string before = n2id_slurp(uid_path());
    ASSERT_EQ(knl_net_load_unique_id(mine), ZEB_STS_OK);
    EXPECT_EQ(std::memcmp(mine, got[0], sizeof mine), 0);
    EXPECT_EQ(n2id_slurp(uid_path()), before);
    // No file with ".new." in its name may remain after the two starts, whichever of the processes
    // came first.
    for (const auto &ent : std::filesystem::directory_iterator(root))
        EXPECT_EQ(ent.path().filename().string().find(".new."), std::string::npos) << ent.path();

    // Another root, another node: another id.
    std::string other = root + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    setenv("ZEB_DIRECTORY", other.c_str(), 1);
    knl_file_test_reset(nullptr);
    knl_n2id_test_reset();
    uint8_t theirs[KNL_NET_UNIQ_LEN];
    ASSERT_EQ(knl_net_load_unique_id(theirs), ZEB_STS_OK);
    EXPECT_NE(std::memcmp(mine, theirs, sizeof mine), 0);
}

TEST_F(KnlN2id, CorruptUniqueIdFileIsAClearErrorAndLeftAlone)
{
    // A good file to spoil.
    uint8_t uid[KNL_NET_UNIQ_LEN];
    ASSERT_EQ(knl_net_load_unique_id(uid), ZEB_STS_OK);
    // The spoiled copies rely on the layout of these 32 bytes: four bytes of magic, the version
    // from byte 4, the id in bytes 8 to 27 and the checksum in bytes 28 to 31.
    const std::string good = n2id_slurp(uid_path());
    ASSERT_EQ(good.size(), 32u);

    struct row_t {
        const char *what;
        std::string (*spoil)(const std::string &good);
        const char *reason;
    };
    // The two flipped bits lie on either side of the checksum's border: byte 9 is part of the id,
    // byte 30 part of the stored checksum. Both must end in the same message.
    const row_t rows[] = {
        {"short", [](const std::string &g) { return g.substr(0, 31); }, "31 bytes, expected 32"},
        {"long", [](const std::string &g) { return g + "x"; }, "33 bytes, expected 32"},
        {"empty", [](const std::string &) { return std::string(); }, "0 bytes, expected 32"},
        {"foreign magic", [](const std::string &g) { return "ABCD" + g.substr(4); }, "not a unique-id file"},
        {"version 2", [](const std::string &g) { std::string s = g; s[4] = 2; return s; }, "version 2, expected 1"},
        {"a flipped id bit", [](const std::string &g) { std::string s = g; s[9] ^= 1; return s; }, "checksum mismatch"},
        {"a flipped checksum bit", [](const std::string &g) { std::string s = g; s[30] ^= 1; return s; },
         "checksum mismatch"},
    };
    for (const row_t &r : rows) {
        std::string bad = r.spoil(good);
        {
            // The inner block closes the stream, so the bad content is on disk before the load
            // reads it.
            std::ofstream f(uid_path(), std::ios::binary | std::ios::trunc);
            f << bad;
        }
        // Without this reset the id loaded earlier could be served from memory and the bad file
        // would go unread.
        knl_n2id_test_reset();
        uint8_t out[KNL_NET_UNIQ_LEN];
        EXPECT_EQ(knl_net_load_unique_id(out), kSystemF) << r.what;
        EXPECT_NE(log().find(std::string("node unique id file ") + uid_path() + ": "), std::string::npos) << r.what;
        EXPECT_NE(log().find(r.reason), std::string::npos) << r.what << "\n" << log();
        // A refused file has to keep its content. Writing a new id in its place would silently
        // turn this node into another one.
        EXPECT_EQ(n2id_slurp(uid_path()), bad) << r.what << ": the evidence stays";
    }

    // An all-zero id with a right checksum is refused too.
    {
        std::string z = good;
        std::memset(&z[8], 0, 20);
        // The checksum covers the 28 bytes before it and is stored with its lowest byte first. It
        // is computed anew here so that the zero id, and not a mismatch, is the reason for the
        // refusal.
        uint32_t crc = (uint32_t)crc32(0L, reinterpret_cast<const Bytef *>(z.data()), 28);
        for (int i = 0; i < 4; i++)
            z[28 + i] = (char)(crc >> (8 * i));
        std::ofstream f(uid_path(), std::ios::binary | std::ios::trunc);
        f << z;
    }
    knl_n2id_test_reset();
    // A null result pointer is accepted when only the status matters.
    EXPECT_EQ(knl_net_load_unique_id(nullptr), kSystemF);
    EXPECT_NE(log().find("the unique id is all zero"), std::string::npos);

    // Not a regular file, and a symbolic link (never followed).
    std::filesystem::remove(uid_path());
    ASSERT_EQ(mkdir(uid_path().c_str(), 0700), 0);
    knl_n2id_test_reset();
    EXPECT_EQ(knl_net_load_unique_id(nullptr), kSystemF);
    EXPECT_NE(log().find("not a regular file"), std::string::npos);
    std::filesystem::remove(uid_path());
    // The link leads to a file with good content, so the refusal can only come from the link
    // itself. The logged text is the system's message for an open that does not follow links.
    std::string victim = root + "/victim";
    { std::ofstream(victim) << good; }
    ASSERT_EQ(symlink(victim.c_str(), uid_path().c_str()), 0);
    knl_n2id_test_reset();
    EXPECT_EQ(knl_net_load_unique_id(nullptr), kSystemF);
    EXPECT_NE(log().find("open: Too many levels of symbolic links"), std::string::npos) << log();

    // The own identity still works: its unique id falls back to the address.
    knl_net_full_id_t me;
    knl_net_get_my_full_id(&me);
    EXPECT_EQ(me.cpl_flg, 1);
    // The four address bytes come first and the other 16 are zero. The identity is still marked
    // complete although the stored id could not be read.
    const uint8_t expect[KNL_NET_UNIQ_LEN] = {10, 0, 0, 5};
    knl_net_get_uniq_id(&me, uid);
    EXPECT_EQ(std::memcmp(uid, expect, sizeof uid), 0);
}

// ---- the system name -------------------------------------------------------------------

TEST_F(KnlN2id, SystemNameFromThePreferredProtocol)
{
    // A row gives the host name, what the resolver knows about it, and the expected status, name
    // and log text.
    struct row_t {
        const char *what;
        const char *host;
        std::vector<addr4_t> addrs;
        const char *reverse; // name of the first address, or NULL
        zeb_status_t sts;
        const char *name;
        const char *logged; // a text the operator log must hold, or NULL
    };
    const row_t rows[] = {
        {"the host name without domain", "n1.example.com", {{10, 8, 0, 1}}, nullptr, ZEB_STS_OK, "n1", nullptr},
        {"the host's reverse name is not needed", "n3", {{10, 8, 0, 3}}, "other.example.com", ZEB_STS_OK, "n3",
         nullptr},
        {"a numeric name stays whole", "10.8.0.2", {{10, 8, 0, 2}}, nullptr, ZEB_STS_OK, "10.8.0.2",
         "node id did not translate to name for node: 10.8.0.2"},
        {"loopback only: the host name", "solo.lan", {{127, 0, 1, 1}}, nullptr, ZEB_STS_OK, "solo",
         "KNL-W-LOOPBACK, no network address, trying loopback"},
        {"no address at all", "void", {}, nullptr, (zeb_status_t)-1, "", "no inet protocol found"},
    };
    for (const row_t &r : rows) {
        // The reset makes each row act like a new process, so messages limited to one per process
        // can appear again.
        knl_n2id_test_reset();
        knl_n2id_test_set_hostname(r.host);
        if (!r.addrs.empty())
            host(r.host, r.addrs);
        if (r.reverse != nullptr)
            n2id_rev_names[n2id_key(r.addrs[0].data())] = r.reverse;
        // The old content shows that the buffer is written in each case; on failure it must come
        // back empty.
        char buf[64] = "junk";
        EXPECT_EQ(knl_get_system_name(buf, sizeof buf), r.sts) << r.what;
        EXPECT_STREQ(buf, r.name) << r.what;
        if (r.logged != nullptr) {
            // The log grows over all rows, so the count of 1 also says that no other row so far
            // has written that text.
            EXPECT_EQ(n2id_count(log(), r.logged), 1u) << r.what << "\n" << log();
        }
    }
    // The loopback warning is written once per process.
    knl_n2id_test_reset();
    knl_n2id_test_set_hostname("solo.lan");
    char buf[8];
    // The warning is expected for the first of these calls only. The two earlier ones come from
    // the loopback row and from the row without any address, where loopback is tried before giving
    // up.
    ASSERT_EQ(knl_get_system_name(buf, sizeof buf), ZEB_STS_OK);
    ASSERT_EQ(knl_get_system_name(buf, sizeof buf), ZEB_STS_OK);
    EXPECT_STREQ(buf, "solo");
    EXPECT_EQ(n2id_count(log(), "KNL-W-LOOPBACK"), 3u) << "once per process: two rows before, one here";

    // With TCP/IP no longer preferred the same host name gives no system name, and with no
    // protocol at all the reason logged is a different one.
    knl_net_set_preference(1, 0);
    EXPECT_EQ(knl_get_system_name(buf, sizeof buf), (zeb_status_t)-1);
    EXPECT_NE(log().find("no Ulvorn protocol found"), std::string::npos);
    knl_net_set_preference(0, 0);
    EXPECT_EQ(knl_get_system_name(buf, sizeof buf), (zeb_status_t)-1);
    EXPECT_NE(log().find("no preferred protocol defined"), std::string::npos);
}

// ---- the peer of a link, address lists, the dictionary -------------------------------------

TEST_F(KnlN2id, PartnerIdOfATcpLink)
{
    int lis = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lis, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    // No port is set, so the system picks a free one. getsockname then fills it into sin, which
    // serves as the target of the connect.
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lis, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(lis, 1), 0);
    socklen_t sl = sizeof sin;
    ASSERT_EQ(getsockname(lis, reinterpret_cast<struct sockaddr *>(&sin), &sl), 0);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    // One thread can play both sides, because the system completes the connection in the listen
    // queue before accept is called.
    ASSERT_EQ(connect(cli, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin), 0);
    int acc = accept(lis, nullptr, nullptr);
    ASSERT_GE(acc, 0);

    IO_HANDLE *io = nullptr;
    ASSERT_EQ(knl_net_create_handleEx("PEER", 0, 0, KNL_NET_NO_SBS, nullptr, 0, &io), ZEB_STS_OK);
    // The handle is not opened through the library. The test gives it the accepted socket
    // directly, which is enough for a call that asks the socket for its peer.
    io->sd = acc;
    io->prot = knl_net_inet;

    knl_net_full_id_t id = n2id_with_ips({{1, 2, 3, 4}}, 1);
    const knl_net_full_id_t before = id;
    // A link is named by its index together with its magic number. A magic that does not match
    // must leave the caller's identity alone, byte for byte.
    knl_net_get_partner_id((uint32_t)io->index, io->magic + 1, &id);
    EXPECT_EQ(std::memcmp(&id, &before, sizeof id), 0) << "a stale name changes nothing";
    knl_net_get_partner_id((uint32_t)io->index, io->magic, &id);
    // The old content was complete with address 1.2.3.4. Both are replaced: a peer is known by its
    // address alone, and its loopback address is kept here, unlike in a look-up by name.
    EXPECT_EQ(id.cpl_flg, 0);
    EXPECT_EQ(n2id_ips(id), (std::vector<std::string>{"127.0.0.1"}));

    io->prot = knl_net_unix;
    id = before;
    knl_net_get_partner_id((uint32_t)io->index, io->magic, &id);
    EXPECT_EQ(std::memcmp(&id, &before, sizeof id), 0) << "no peer address for other transports";

    // A link whose socket is gone: logged, and a fresh identity without address.
    io->prot = knl_net_inet;
    // The handle loses its socket before the test closes it, so the descriptor has a single owner.
    // The address query then fails on -1, and the old identity must not survive the failure.
    io->sd = -1;
    close(acc);
    knl_net_get_partner_id((uint32_t)io->index, io->magic, &id);
    EXPECT_TRUE(n2id_ips(id).empty());
    EXPECT_NE(log().find("getpeername, (10009: "), std::string::npos) << log();
    knl_net_delete_handle(io);
    close(cli);
    close(lis);
}

TEST_F(KnlN2id, AddressListsAndTheTypeDictionary)
{
    knl_net_full_id_t id;
    // The value 0x0811 is listed byte by byte as 8.17. This differs from the name list, which
    // prints phase IV as area.node and would split the same value into 2.17.
    knl_net_make_phiv_id(0x0811, &id);
    const uint8_t ip[4] = {10, 20, 30, 40};
    ASSERT_EQ(knl_net_append_id(&id, knl_net_inet, ip, 4, "x"), 1);
    char **protos = nullptr, **addrs = nullptr;
    uint32_t n = 0;
    knl_net_id_list_addresses(&id, &protos, &addrs, &n);
    // The unique id is not listed, so two entries remain, in stored order. Both arrays also end
    // with a null pointer, so they can be walked without the count.
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(protos[0], "3");
    EXPECT_STREQ(addrs[0], "8.17");
    EXPECT_STREQ(protos[1], "1");
    EXPECT_STREQ(addrs[1], "10.20.30.40");
    EXPECT_EQ(protos[2], nullptr);
    EXPECT_EQ(addrs[2], nullptr);
    knl_net_id_free_address_lists(protos, addrs);

    knl_net_full_id_t none = n2id_fresh();
    // The pointers still hold the lists just freed. The call must overwrite them with null when
    // there is nothing to list.
    knl_net_id_list_addresses(&none, &protos, &addrs, &n);
    EXPECT_EQ(protos, nullptr);
    EXPECT_EQ(addrs, nullptr);
    EXPECT_EQ(n, 0u);

    // The getter returns a pointer into the record and no copy: 22 bytes of unique id, 4 of phase
    // IV and 2 for the protocol and length of the IPv4 entry make 28.
    EXPECT_EQ(knl_net_get_inet_fromID(&id), id.ids + 28);
    // The index counts IPv4 entries only, so 1 is already past the end although the record has two
    // addresses.
    EXPECT_EQ(knl_net_get_inet_fromID_n(&id, 1), nullptr);

    knl_n2id_first_call();
    EXPECT_EQ(ddc_check_dtype(knl_dt_net_full_id), ZEB_STS_OK);
    EXPECT_EQ(ddc_check_dtype(knl_dt_node_id_name), ZEB_STS_OK);
    EXPECT_EQ(ddc_dtype_size(knl_dt_net_full_id), 80u);
    char text[128];
    ASSERT_EQ(ddc_convert_2_text("knl_net_full_id_t", DDC_DTYPE_O, 1, &id, text, sizeof text), ZEB_STS_OK);
    // The dictionary's text for the type has the same form as knl_net_id_to_text. The uid part
    // shows the first four bytes of the unique id, which starts with the phase IV address.
    EXPECT_STREQ(text, "cpl=0 uid=08110000 3:8.17 1:10.20.30.40");

    // The texts of addresses and their way back.
    const uint8_t v[5] = {0, 9, 10, 255, 128};
    EXPECT_STREQ(knl_net_dotted_decimal(v, 5), "0.9.10.255.128");
    EXPECT_STREQ(knl_net_dotted_hex(v, 5), "0.9.a.ff.80");
    EXPECT_STREQ(knl_net_dotted_decimal(v, 0), "");
    uint8_t back[8];
    // The result is the number of bytes stored, which lets the caller tell the empty text, with 0
    // bytes, from an address of zeros.
    EXPECT_EQ(undotted_decimal("0.9.10.255.128", back, sizeof back), 5u);
    EXPECT_EQ(std::memcmp(back, v, 5), 0);
    EXPECT_EQ(undotted_decimal("", back, sizeof back), 0u);
}

} // namespace
