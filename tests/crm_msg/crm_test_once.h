/* What the engine's one-process tests set up once for the whole test
   program: the engine's messages, its tables and the dictionary types a
   fixture asks for.  Each lives as long as the program, and registering
   one twice is an error, so fixtures of one program share this. */
#ifndef ZEB_TESTS_CRM_TEST_ONCE_H
#define ZEB_TESTS_CRM_TEST_ONCE_H

#include "crm/crm_int.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <gtest/gtest.h>

#include <cstdio>

enum : unsigned {
    crm_test_types_tb = 1u,  // crm_tb_define_types
    crm_test_types_be = 2u,  // crm_be_define_types
    crm_test_types_jnl = 4u, // crm_jnl_define_types
};

inline void crm_test_first_call(unsigned types)
{
    static bool tables = false;
    static unsigned defined = 0;
    if (!tables) {
        tables = true;
        ASSERT_EQ(err_register_builtin_messages(env_sbs_crm), ZEB_STS_OK);
        crm_tb_init();
    }
    const unsigned todo = types & ~defined;
    defined |= types;
    if (todo & crm_test_types_tb)
        crm_tb_define_types();
    if (todo & crm_test_types_be)
        crm_be_define_types();
    if (todo & crm_test_types_jnl)
        crm_jnl_define_types();
}

// Transaction descriptor number n of a fixture: seven id words from
// prefix (each fixture its own, so that ids never meet in one program's
// done table), the start time's first word n and user "user<n>".
inline crm_tx_dx_t crm_test_txdx(uint32_t prefix, uint32_t n)
{
    crm_tx_dx_t t{};
    for (uint32_t i = 0; i < 7; i++)
        t.tx_id[i] = prefix + n * 16 + i;
    t.tx_start_time.l1 = n;
    std::snprintf(t.fe_user, sizeof t.fe_user, "user%u", (unsigned)n);
    return t;
}

#endif
