// The engine records each call the partition subsystem makes, one line in
// a fixed format, in the process and (with the setting
// ZEB_TEST_CRM_CALL_LOG) in the node's out/crm_calls.log, which tests of
// real processes read.
#include "../ncf/ncf_fixture.h"

#include "crm/crm.h"
#include "knl/knl_file.h"
#include "rsc/rsc_int.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace ncf_test;

class CrmFakeTest : public NcfTest {};

// Eight calls are made with the setting on, then one with it off. The setting changes within one
// process, so the engine must not keep its first reading of it.
TEST_F(CrmFakeTest, EachCallIsOneLineInTheLogAndTheFile)
{
    // No separator is added before "out", so the root directory has to end in one.
    std::string out_dir = std::string(knl_get_root_directory()) + "out";
    std::filesystem::create_directories(out_dir);
    // The file is compared whole below, so lines left by an earlier run would break the match.
    std::filesystem::remove(out_dir + "/crm_calls.log");
    ASSERT_EQ(setenv("ZEB_TEST_CRM_CALL_LOG", "1", 1), 0);

    ncf_fdb_t *f = ncf_add_facility("CRMFAKE", "selfnode", NCF_ROLE_BE, 0, 0);
    ASSERT_NE(f, nullptr);
    ncf_adr_t alpha_id = id_of("alpha");
    ASSERT_NE(ncf_add_node_to_facility(f, "alpha", &alpha_id, NCF_ROLE_TR), nullptr);
    ncf_adr_t stranger = id_of("gamma"); // resolves, but is in no facility

    rsc_ppb_t ppb{};
    ppb.ppb_krid = 0x01000003;
    rsc_dpb_t dpb{};
    dpb.dpb_chan = 0x00010002;
    dpb.dpb_pid = 4100;
    const uint8_t log_id[16] = {0xde, 0xad, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xff};

    // This empties only the log in the process. The file keeps what it has, so the set-up above
    // must not record a call either.
    crm_test_clear_call_log();
    crm_set_kr_state(0x01000003, f, crm_krs_lcl_rec, nullptr);
    crm_set_kr_state(0x01000003, f, crm_krs_active, &alpha_id);
    // A null node prints as "-", but one given without a facility to find it in prints as "?".
    crm_set_kr_state(0x0100ffff, nullptr, crm_krs_pri_lone, &stranger);
    crmbe_add_server(f, &ppb, &dpb);
    EXPECT_EQ(crmbe_add_ftm_server(f, 0x06000001, 4100, 0x00010001, 4100), ZEB_STS_OK);
    crm_s_shutdown(4100, 0x00020001);
    EXPECT_EQ(crmbe_declare_srv_dtx_info(f, 0x402, log_id), ZEB_STS_OK);
    // A refused call is recorded too, with "-" for the null facility and the null log id.
    EXPECT_EQ(crmbe_declare_srv_dtx_info(nullptr, 0x800, nullptr), ZEB_STS_NOSUCHFAC);

    // Ids, channels and flags are zero-padded hex, pids and states decimal. Each log_id byte takes
    // two digits, so 0xde, 0xad, 0, 1 begins dead0001.
    const std::string want = "crm_set_kr_state krid=0x01000003 state=0 node=-\n"
                             "crm_set_kr_state krid=0x01000003 state=2 node=alpha\n"
                             "crm_set_kr_state krid=0x0100ffff state=5 node=?\n"
                             "crmbe_add_server fac=CRMFAKE krid=0x01000003 chan=0x00010002 pid=4100\n"
                             "crmbe_add_ftm_server fac=CRMFAKE krid=0x06000001 mhqid=4100 chan=0x00010001 pid=4100\n"
                             "crm_s_shutdown pid=4100 chan=0x00020001\n"
                             "crmbe_declare_srv_dtx_info fac=CRMFAKE flags=0x00000402 "
                             "log_id=dead000102030405060708090a0b0cff\n"
                             "crmbe_declare_srv_dtx_info fac=- flags=0x00000800 log_id=-\n";
    EXPECT_EQ(crm_test_call_log(), want);
    std::ifstream file(out_dir + "/crm_calls.log");
    std::stringstream ss;
    ss << file.rdbuf();
    EXPECT_EQ(ss.str(), want);

    // Without the setting the file gets nothing more; the log is cleared.
    ASSERT_EQ(unsetenv("ZEB_TEST_CRM_CALL_LOG"), 0);
    crm_test_clear_call_log();
    crm_s_shutdown(1, 1);
    EXPECT_EQ(crm_test_call_log(), std::string("crm_s_shutdown pid=1 chan=0x00000001\n"));
    // An unchanged size shows that neither the clear nor the last call touched the file.
    EXPECT_EQ(std::filesystem::file_size(out_dir + "/crm_calls.log"), want.size());
}

} // namespace
