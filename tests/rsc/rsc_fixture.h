// A process acting as the ACP with the partition subsystem started (300
// partition slots) on top of the node database of the node network's tests.
#ifndef ZEB_TESTS_RSC_RSC_FIXTURE_H
#define ZEB_TESTS_RSC_RSC_FIXTURE_H

#include "../ncf/ncf_fixture.h"

#include "ncf/qrm.h"
#include "rsc/rsc_int.h"

#include "runtime/ddc.h"
#include "runtime/rdm.h"
#include "tests/common/suite_once.h"

#include <string>

namespace rsc_test {

using namespace ncf_test;


// The SHOW dump into a string.
struct text_sink_t {
    cifshow_dump_sink_t sink;
    std::string text;
};
inline size_t sink_write(cifshow_dump_sink_t *s, const char *text)
{
    reinterpret_cast<text_sink_t *>(s)->text += text;
    return std::strlen(text);
}
inline std::string show(uint32_t role)
{
    text_sink_t t{{sink_write, nullptr, 1}, {}};
    rsc_show_structures(role, &t.sink);
    return t.text;
}

inline int count_children(void *parent, int32_t dtype)
{
    int n = 0;
    uint32_t ctx = 0;
    while (rdm_find(parent, dtype, &ctx) != nullptr)
        n++;
    return n;
}

inline void set_partition(const char *value)
{
    if (value == nullptr)
        ASSERT_EQ(env_prm_delete_parameter(env_prm_scope_group, RSC_PARTITION_PARAM), ZEB_STS_OK);
    else
        ASSERT_EQ(env_prm_set_parameter(env_prm_scope_group, RSC_PARTITION_PARAM, value), ZEB_STS_OK);
}

class RscTest : public NcfTest {
protected:
    static void SetUpTestSuite()
    {
        NcfTest::SetUpTestSuite();
        zeb_test_once([] {
            ASSERT_EQ(rsc_first_call(), ZEB_STS_OK);
            // The start-up declares the partition messages' query handler.
            ASSERT_EQ(qrm_first_call(), ZEB_STS_OK);
            set_partition("300");
            ASSERT_EQ(rsc_startup(), ZEB_STS_OK);
        });
    }
    void TearDown() override
    {
        // No facility block outlives its test (nor the facility it names).
        dispatch();
        free_fads();
        NcfTest::TearDown();
        free_fads();
    }
    static void free_fads()
    {
        uint32_t ctx = 0;
        while (rsc_fad_t *fad = static_cast<rsc_fad_t *>(rdm_find(rsc_g_roots.fad_hdr, rsc_dt_fad, &ctx)))
            rsc_free_fad(fad);
    }
    static void event(uint32_t code, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
    {
        ncf_event_data_t d{p_ndb, p_fdb};
        rsc_ncf_event(env_sbs_ncf, code, &d, sizeof d);
    }
};

} // namespace rsc_test

#endif
