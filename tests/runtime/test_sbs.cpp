/*
 * Checks the exact bit patterns and predicates of the runtime's status codes, then the lookup
 * between subsystem numbers and names in both directions, with 32 standing for no such subsystem.
 */
#include <gtest/gtest.h>

#include "runtime/env_sbs.h"
#include "runtime/err_sts.h"

TEST(StatusLayout, ComposesAndSplits)
{
    EXPECT_EQ((uint32_t)ZEB_STS_OK, 0x004A003Au);
    EXPECT_EQ((uint32_t)ZEB_STS_FATAL(ZEB_STS_NFW), 0xFFB1009Au);
    EXPECT_EQ((uint32_t)ERR_STS_NULL_CODE, 0x00000009u);
    EXPECT_EQ(ZEB_STS_MSGNO(ZEB_STS_LINKISOLATED), -631);
    EXPECT_TRUE(zeb_sts_ok(ZEB_STS_OK));
    EXPECT_TRUE(zeb_sts_failed(ZEB_STS_NFW));
    EXPECT_TRUE(zeb_sts_same(ZEB_STS_NFW, ZEB_STS_FATAL(ZEB_STS_NFW)));
}

TEST(SubsystemNames, Table)
{
    struct { uint32_t sbs; const char *lower, *upper; } rows[] = {
        {0, "env", "ENV"}, {16, "knl", "KNL"}, {26, "zeb", "ZEB"}, {31, "orr", "ORR"}, {32, "xxx", "XXX"},
    };
    for (auto &r : rows) {
        EXPECT_STREQ(env_sbs_name(r.sbs), r.lower);
        EXPECT_STREQ(env_sbs_upper_name(r.sbs), r.upper);
    }
    EXPECT_EQ(env_sbs_number("zeb"), 26u);
    // The search is case-sensitive and needs the whole name; a failed one gives 32.
    EXPECT_EQ(env_sbs_number("ZEB"), 32u);
    EXPECT_EQ(env_sbs_number("zebx"), 32u);
}
