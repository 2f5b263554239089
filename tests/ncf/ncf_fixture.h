// A node database in a process acting as the ACP: names resolve through a
// fixed table, the configuration events are recorded as they are
// dispatched, and the operator log goes to log/ncf.log of the test root.
#ifndef ZEB_TESTS_NCF_NCF_FIXTURE_H
#define ZEB_TESTS_NCF_NCF_FIXTURE_H

#include <gtest/gtest.h>

#include "knl/knl_file.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "ncf/ncf.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "tests/common/suite_once.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace ncf_test {

struct host_t {
    const char *name;
    uint8_t addr[4];
};

// The hosts that resolve; every other name is unknown.
inline const host_t kHosts[] = {
    {"selfnode", {10, 0, 0, 100}}, {"alpha", {10, 0, 0, 1}},   {"beta", {10, 0, 0, 2}},
    {"gamma", {10, 0, 0, 3}},      {"delta", {10, 0, 0, 4}},   {"tcp.weird", {10, 0, 0, 9}},
    {"alias-of-alpha", {10, 0, 0, 1}}, {"epsilon", {10, 0, 0, 5}},
};

inline int fake_fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (canon != nullptr && canon_size != 0)
        canon[0] = '\0';
    for (const host_t &h : kHosts) {
        if (std::strcmp(h.name, name) == 0 && max > 0) {
            std::memcpy(addrs[0], h.addr, 4);
            return 1;
        }
    }
    return 0;
}

inline int fake_rev(const uint8_t addr[4], char *name, size_t size)
{
    for (const host_t &h : kHosts) {
        if (std::memcmp(h.addr, addr, 4) == 0) {
            std::snprintf(name, size, "%s", h.name);
            return 1;
        }
    }
    return 0;
}

// One dispatched configuration event.
struct seen_t {
    uint32_t code;
    ncf_ndb_t *p_ndb;
    ncf_fdb_t *p_fdb;
    std::string node; // the node's name at dispatch, "" when it was gone
};

inline std::vector<seen_t> &seen()
{
    static std::vector<seen_t> v;
    return v;
}

inline void record_cb(uint32_t, uint32_t code, void *data, uint32_t len)
{
    seen_t s{code, nullptr, nullptr, ""};
    if (code <= ncf_ev_mod_del_be && data != nullptr && len >= sizeof(ncf_event_data_t)) {
        ncf_event_data_t d;
        std::memcpy(&d, data, sizeof d);
        s.p_ndb = d.p_ndb;
        s.p_fdb = d.p_fdb;
        // The name only while the block is still in the database.
        uint32_t ctx = 0;
        while (ncf_ndb_t *p = ncf_scan_ndbs(&ctx))
            if (p == d.p_ndb && p->ndb_name != nullptr)
                s.node = p->ndb_name;
    }
    seen().push_back(s);
}

inline void dispatch()
{
    for (int i = 0; i < 100 && evt_pending_count() != 0; i++)
        ASSERT_TRUE(zeb_sts_ok(evt_dispatch_all()));
}

inline std::string log_path()
{
    return std::string(std::getenv("ZEB_DIRECTORY")) + "/" ERR_LOG_DIRECTORY "ncf.log";
}

inline std::string read_log()
{
    knl_flush_all_log_buffers();
    std::ifstream f(log_path());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Listeners a fixture registers as the start-up under test would, in order.
struct listener_t {
    uint32_t evt;
    evt_callback_fn_t cb;
};
inline void listen_all(uint32_t sbs, std::initializer_list<listener_t> rows, const char *tag)
{
    for (const listener_t &r : rows)
        evt_listen_ex(sbs, r.evt, r.cb, tag);
}

class NcfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zeb_test_once([] {
            env_all_first_calls();
            env_set_process_role(env_role_acp);
            (void)env_prm_create_space();
            ASSERT_EQ(err_set_log_files(0, 0, 1, "ncf.log", nullptr, nullptr, nullptr, nullptr), ZEB_STS_OK);
            knl_n2id_test_set_resolver(fake_fwd, fake_rev);
            knl_n2id_test_set_hostname("selfnode");
            knl_n2id_test_reset();
            knl_n2id_test_set_resolver(fake_fwd, fake_rev);
            knl_n2id_test_set_hostname("selfnode");
            ASSERT_EQ(ncf_db_define_types(), ZEB_STS_OK);
            // The start-up registers the subsystem's messages in the ACP.
            ASSERT_EQ(err_register_builtin_messages(env_sbs_ncf), ZEB_STS_OK);
            // The operator-log callback first, as the start-up registers it.
            for (uint32_t code : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 10u, 11u, 13u, 14u, 15u, 16u, 17u, 19u, 25u, 26u,
                                  27u, 28u, 29u, 30u, 31u, 32u, 33u, 34u})
                evt_listen_ex(env_sbs_ncf, code, ncf_log_cfg_event, "env_sbs_ncf TEST_LOG");
            for (uint32_t code = 0; code < NCF_EV_COUNT; code++)
                if (code != ncf_ev_delete_ndb)
                    evt_listen_ex(env_sbs_ncf, code, record_cb, "env_sbs_ncf TEST_RECORD");
            evt_listen_ex(env_sbs_ncf, ncf_ev_delete_ndb, ncf_hdl_delete_ndb, "env_sbs_ncf ncf_ev_delete_ndb");
        });
    }
    void SetUp() override
    {
        env_set_process_role(env_role_acp);
        env_get_node_counters()->ncf_lw_inact = 60;
        ncf_db_create_roots();
        dispatch();
        seen().clear();
    }
    void TearDown() override
    {
        dispatch();
        ncf_db_destroy();
        dispatch();
        seen().clear();
    }

    // Codes of the recorded events, in order.
    static std::vector<uint32_t> codes()
    {
        std::vector<uint32_t> v;
        for (const seen_t &s : seen())
            v.push_back(s.code);
        return v;
    }
    static ncf_adr_t id_of(const char *name)
    {
        ncf_adr_t id;
        EXPECT_TRUE(zeb_sts_ok(knl_net_name_to_id(name, &id))) << name;
        return id;
    }
    // A node of the host table added to fdb in roles (NCF_ROLE_*), under
    // the address its name resolves to.
    static ncf_ndb_t *add_node_to(ncf_fdb_t *fdb, const char *name, uint32_t roles)
    {
        ncf_adr_t id = id_of(name);
        return ncf_add_node_to_facility(fdb, name, &id, roles);
    }
};

} // namespace ncf_test

#endif
