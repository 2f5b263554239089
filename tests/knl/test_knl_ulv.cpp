// The Ulvorn transport on a platform without it: loading answers "not
// loaded", listen and connect are refused with their statuses, no incoming
// connect exists, the node services know no node, and the network layer
// keeps Ulvorn out of its preferences.
#include <gtest/gtest.h>

#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "knl/knl_ulv.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"

#include <cstdlib>

namespace {

constexpr zeb_status_t kRefused = ZEB_STS_FATAL(KNL_STS_REFUSED);

class KnlUlv : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_all_first_calls(); }
    void SetUp() override
    {
        knl_ulv_test_reset();
        env_set_process_role(env_role_application);
    }
    void TearDown() override
    {
        unsetenv("ZEB_PREF_PROT");
        env_set_process_role(env_role_application);
        knl_net_set_preference(2, 1);
    }
};

TEST_F(KnlUlv, LoadingAnswersNotLoaded)
{
    env_node_counters_t *c = env_get_node_counters();
    c->knlnet_gza_enabled = 7;
    EXPECT_EQ(load_gza(), 0);
    EXPECT_EQ(c->knlnet_gza_enabled, 0u);
    EXPECT_EQ(load_gza(), 0) << "asked once per process, the answer kept";
    EXPECT_EQ(knl_net_gza_loaded(), 0);

    // The node's local Ulvorn data and its node look-ups: nothing.
    EXPECT_EQ(knl_ulv_getnodename(), nullptr);
    EXPECT_EQ(knl_ulv_getnodebyname("ANY"), nullptr);
    const uint8_t a[2] = {1, 4};
    EXPECT_EQ(knl_ulv_getnodebyaddr(a, 2, KNL_ULV_AF), nullptr);
    EXPECT_EQ(knlnet__cache_local_node_data(), 0);
    EXPECT_EQ(knlnet__get_node_by_name("ANY"), nullptr);
    EXPECT_EQ(knl_net_gza_probe_filter(nullptr), 1);
}

TEST_F(KnlUlv, ListenConnectAndAcceptAreRefused)
{
    EXPECT_EQ((uint32_t)kRefused, 0xFFFE0090u);
    env_node_counters_t *c = env_get_node_counters();
    IO_HANDLE *io = nullptr;
    ASSERT_EQ(knl_net_create_handleEx("ZEBOBJ", 0, 0, KNL_NET_NO_SBS, nullptr, 0, &io), ZEB_STS_OK);
    const uint32_t init0 = c->knlnet_init_gza, conn0 = c->knlnet_connect_gza;

    EXPECT_EQ(knl_net_init_gza(io), kRefused);
    EXPECT_EQ(c->knlnet_init_gza, init0 + 1);
    EXPECT_EQ(io->sd, -1) << "no socket was made";

    EXPECT_EQ(knl_connect_gza(io), kRefused);
    EXPECT_EQ(c->knlnet_connect_gza, conn0 + 1);
    EXPECT_EQ(io->prot, knl_net_phv);
    EXPECT_EQ(io->sd, -1);

    int32_t read_connect_data = 7;
    EXPECT_EQ(knl_net_connect_ind_gza(io, io, &read_connect_data), -1);
    EXPECT_EQ(read_connect_data, 0);
    EXPECT_EQ(knl_net_connect_ind_gza(io, nullptr, nullptr), -1);

    // A stray connect-readiness event is only traced.
    knl_net_gza_crdy(env_sbs_knl, KNL_NET_GZA_CRDY_ACC, nullptr, 0);
    const uint8_t data[100] = {'Z', 0, 'e', 0x7F, 'b'};
    dump_TRACE(100, data, 16, "CONNECT DATA FROM CLIENT:");
    dump_TRACE(0, nullptr, 16, nullptr);
    knl_net_delete_handle(io);
}

TEST_F(KnlUlv, TheNetworkLayerTakesItsTcpPath)
{
    // Even a process that prefers Ulvorn ends with TCP/IP only.
    for (const char *pref : {"ZEB_GZA_FIRST", "ZEB_TCP_FIRST"}) {
        setenv("ZEB_PREF_PROT", pref, 1);
        env_set_process_role(env_role_acp);
        knl_net_test_reset();
        knl_net_first_call();
        EXPECT_EQ(knl_net_gza_enabled(), 0) << pref;
        EXPECT_EQ(knl_net_tcp_enabled(), 1) << pref;
        int32_t first = -1, second = -1;
        knl_net_get_preference(&first, &second);
        EXPECT_TRUE((first == 2 && second == 0) || (first == 0 && second == 2)) << pref;
        EXPECT_EQ(knlnet_GetSingleNetProtocol(), 2) << pref;
    }
    // Identities skip the Ulvorn step and have no phase IV address.
    uint16_t ph = 1;
    knl_net_get_my_phiv_addr(&ph);
    EXPECT_EQ(ph, 0);
    knl_net_full_id_t id;
    knl_net_make_phiv_id(0x0405, &id);
    uint8_t b[2] = {9, 9};
    EXPECT_EQ(knl_net_get_phiv_from_id(b, &id), 0);
    char names[64];
    knl_net_id_to_nameEx(&id, names, sizeof names, 1);
    EXPECT_STREQ(names, "") << "with skip, the Ulvorn entry is passed over";
    while (evt_pending_count() != 0)
        (void)evt_dispatch_all();
}

} // namespace
