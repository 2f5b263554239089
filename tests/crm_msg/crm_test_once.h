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

#endif
