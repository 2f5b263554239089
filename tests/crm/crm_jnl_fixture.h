// The engine's tests on a real journal: a test root (JnlFixture) whose own
// journal is made and opened through the engine's journal layer, and closed
// again, with the flush events that follow drained, at the end.
#ifndef ZEB_TESTS_CRM_CRM_JNL_FIXTURE_H
#define ZEB_TESTS_CRM_CRM_JNL_FIXTURE_H

#include "../jnl_man/jnl_man_fixture.h"

#include "crm/crm_int.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <utility>

namespace crm_test {

class CrmJnlFixture : public jnlman_test::JnlFixture {
protected:
    // Blocks of the journal (desired, maximum).
    virtual std::pair<uint32_t, uint32_t> size() const { return {1024, 2048}; }
    // Whether SetUp opens the own journal (some tests open it themselves).
    virtual bool open_on_setup() const { return true; }

    void SetUp() override
    {
        JnlFixture::SetUp();
        ASSERT_EQ(err_register_builtin_messages(env_sbs_crm), ZEB_STS_OK);
        jnl_all_disks_description_t r = jnlman_test::make_request({{"DISK0", size().first, size().second}});
        ASSERT_EQ(jnl_create_journal(&r), ZEB_STS_OK);
        if (open_on_setup()) {
            ASSERT_EQ(crm_jnl_open(nullptr), ZEB_STS_OK);
        }
    }
    void TearDown() override
    {
        while (crm_jnl_find_jab(nullptr)->use_count != 0)
            crm_jnl_close(nullptr);
        drain();
        JnlFixture::TearDown();
    }
    // Runs timers and events until what the test started has settled.
    static void drain()
    {
        for (int i = 0; i < 20; i++) {
            (void)tim_dispatch();
            (void)evt_dispatch_all();
        }
    }
};

} // namespace crm_test

#endif
