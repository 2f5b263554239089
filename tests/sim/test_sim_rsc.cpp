// Partition messages between real ACP cores: a back end sends one DCLSRV
// buffer to each of its two routers in turn (the pattern that used to send
// the second router a doubly swapped message), and each router's
// dispatcher hands its handler exactly what the back end built.
#include "tests/sim/sim.h"

#include "rsc/rsc_msg.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string FAC = "RFAC";

typedef int32_t (*rsc_msg_fn)(const char *fac, uint32_t op, uint8_t *buf, uint32_t cap, uint32_t *len);

std::string hex(const uint8_t *b, uint32_t n)
{
    std::string s;
    char t[4];
    for (uint32_t i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

TEST(SimRsc, OneDclsrvBufferSentToTwoRoutersArrivesWholeAtBoth)
{
    if (sim_unavailable() != nullptr)
        GTEST_SKIP() << sim_unavailable();
    int rc = sim_fork_run([] {
        sim_t s;
        std::string why;
        const std::vector<std::string> names = {"rta", "rtb", "bea"};
        if (!sim_create(&s, names, &why)) {
            ADD_FAILURE() << why;
            return 1;
        }
        EXPECT_TRUE(zeb_sts_ok(sim_define_facility(&s, FAC, {{"rta", 2}, {"rtb", 2}, {"bea", 4}})));
        const int32_t bea = sim_core_index(&s, "bea");
        // Both routers quorate and linked to the back end.
        bool up = sim_run_until(&s,
                                [&] {
                                    for (int32_t c : {0, 1})
                                        if (sim_quorum(&s, c, FAC, 0).state != 4)
                                            return false;
                                    return sim_quorum(&s, bea, FAC, 1).state == 4;
                                },
                                180000);
        EXPECT_TRUE(up) << s.error;
        std::vector<rsc_msg_fn> fn;
        for (const sim_core_t &c : s.cores)
            fn.push_back(reinterpret_cast<rsc_msg_fn>(dlsym(c.dl, "sim_core_rsc_msg")));
        for (rsc_msg_fn f : fn)
            EXPECT_NE(f, nullptr);
        if (up && !::testing::Test::HasFailure()) {
            uint8_t built[1024];
            uint32_t blen = 0;
            EXPECT_EQ(fn[(size_t)bea](FAC.c_str(), 0, built, sizeof built, &blen), 2);
            EXPECT_EQ(blen, RSC_DCLSRV_LEN(2, 6));
            sim_run_for(&s, 2000);
            // What each router's handler got is the back end's message, with
            // the catch-up state as SEC_ACT and the name and key as built.
            for (int32_t c : {0, 1}) {
                SCOPED_TRACE(names[(size_t)c]);
                uint8_t got[1024];
                uint32_t glen = 0;
                EXPECT_EQ(fn[(size_t)c](FAC.c_str(), 1, got, sizeof got, &glen), 1);
                EXPECT_EQ(glen, blen);
                if (glen != blen)
                    continue;
                EXPECT_EQ(hex(got, glen), hex(built, blen));
                rsc_qrmmsg_dclsrv_t d;
                std::memcpy(&d, got, sizeof d);
                EXPECT_EQ(d.dclsrv_pst, (uint32_t)rsc_ps_sec_act);
                EXPECT_EQ(d.dclsrv_krid, 0x01000007u);
                EXPECT_STREQ(reinterpret_cast<const char *>(got + 200 + 32 + 12), "SIMPART");
            }
            // The back end itself received nothing.
            uint8_t none[16];
            uint32_t nlen = 0;
            EXPECT_EQ(fn[(size_t)bea](FAC.c_str(), 1, none, sizeof none, &nlen), 0);
        }
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(sim_fatal_lines(&s, {}), "");
        sim_destroy(&s);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "the scenario failed in its child (see above)";
}

} // namespace
