// The NCF dialogue's checks of received messages and the version-2
// converter, without a database: every case here is decided before a
// handler would look at the sender or the facility.
#include "../runtime/err_node_fixture.h"

#include "knl/knl_n2id.h"
#include "ncf/ncf_msg.h"
#include "runtime/err_sts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The least length of each subtype, from the layouts as the peers send
// them; every subtype not listed needs the header alone.
uint32_t expected_min(uint32_t subtyp)
{
    switch (subtyp) {
    case 1: return 52;
    case 3: return 8;
    // The FE counts and credits carry the low 16 bits of their word; the
    // router's quorum and credit losses the header alone.
    case 5: case 6: case 7: case 8: return 6;
    case 12: case 26: return 82;
    case 13: return 4;
    case 27: case 30: return 8;
    // The system browser's 36-byte header and at least the NUL of its text.
    case 31: return 37;
    default: return 2;
    }
}

std::vector<uint8_t> message(uint32_t subtyp, uint32_t len)
{
    std::vector<uint8_t> m(len < 2 ? 2 : len, 0);
    m[0] = NCF_MSG_TYPE;
    m[1] = (uint8_t)subtyp;
    m.resize(len);
    return m;
}

TEST(NcfDialogueLength, EachSubtypeNeedsItsLayout)
{
    for (uint32_t subtyp = 0; subtyp <= 255; subtyp++) {
        uint32_t min = expected_min(subtyp);
        SCOPED_TRACE(subtyp);
        std::vector<uint8_t> m = message(subtyp, min);
        EXPECT_EQ(ncf_dlg_check_length(m.data(), min), ZEB_STS_OK);
        if (min > 2) {
            // One byte short, held in a buffer of exactly that size so that
            // a read past it shows under the sanitizer.
            std::vector<uint8_t> s = message(subtyp, min - 1);
            EXPECT_EQ(ncf_dlg_check_length(s.data(), min - 1), NCF_STS_E_RANGERR);
        }
    }
}

TEST(NcfDialogueLength, HeaderAndTypeAreChecked)
{
    uint8_t one[1] = {NCF_MSG_TYPE};
    EXPECT_EQ(ncf_dlg_check_length(one, 1), NCF_STS_E_RANGERR);
    EXPECT_EQ(ncf_dlg_check_length(nullptr, 0), NCF_STS_E_RANGERR);
    std::vector<uint8_t> m = message(2, 8);
    m[0] = 93;
    EXPECT_EQ(ncf_dlg_check_length(m.data(), 8), NCF_STS_E_RANGERR);
}

TEST(NcfDialogueLength, RouterListCountIsBoundByTheBytes)
{
    struct row_t {
        uint32_t count, len;
        bool ok;
    };
    const row_t rows[] = {
        {0, 8, true},           {1, 88, true},       {1, 87, false},         {2, 168, true},
        {2, 167, false},        {3, 168, false},     {0xFFFFFFFFu, 248, false}, {0x03333334u, 88, false},
    };
    for (uint32_t subtyp : {27u, 30u})
        for (const row_t &r : rows) {
            SCOPED_TRACE(::testing::Message() << subtyp << " count " << r.count << " len " << r.len);
            std::vector<uint8_t> m = message(subtyp, r.len);
            memcpy(m.data() + 4, &r.count, 4);
            EXPECT_EQ(ncf_dlg_check_length(m.data(), r.len), r.ok ? (zeb_status_t)ZEB_STS_OK : (zeb_status_t)NCF_STS_E_RANGERR);
        }
}

TEST(NcfDialogue, RefusedMessagesReachNoHandlerAndAreCounted)
{
    uint32_t before = ncf_dlg_refused_count();
    std::vector<uint8_t> bad_type = message(1, 52);
    bad_type[0] = 0;
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, bad_type.data(), 52, nullptr, nullptr), NCF_STS_E_RANGERR);
    std::vector<uint8_t> short_upd = message(1, 51);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, short_upd.data(), 51, nullptr, nullptr), NCF_STS_E_RANGERR);
    std::vector<uint8_t> long_list = message(30, 88);
    uint32_t count = 2;
    memcpy(long_list.data() + 4, &count, 4);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, long_list.data(), 88, nullptr, nullptr), NCF_STS_E_RANGERR);
    EXPECT_EQ(ncf_dlg_refused_count(), before + 3);
}

TEST(NcfDialogue, SubtypesWithoutHandlerAnswerOk)
{
    uint32_t before = ncf_dlg_refused_count();
    for (uint32_t subtyp : {0u, 2u, 4u, 11u, 14u, 16u, 21u, 22u, 25u, 29u, 32u, 200u}) {
        SCOPED_TRACE(subtyp);
        std::vector<uint8_t> m = message(subtyp, NCF_MSG_SIZE);
        EXPECT_EQ(ncf_hdl_dialogue(nullptr, m.data(), NCF_MSG_SIZE, nullptr, nullptr), ZEB_STS_OK);
        std::vector<uint8_t> h = message(subtyp, 2);
        EXPECT_EQ(ncf_hdl_dialogue(nullptr, h.data(), 2, nullptr, nullptr), ZEB_STS_OK);
    }
    EXPECT_EQ(ncf_dlg_refused_count(), before);
}

TEST(NcfDialogue, LinkCheckQueryIsRefusedAsUnknownFacility)
{
    ncf_fpd_msg_t fpd{};
    fpd.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_upd};
    fpd.fpd_n_siz = NCF_LINK_CHECK_NAME_LEN;
    memcpy(fpd.fpd_f_name, NCF_LINK_CHECK_NAME, NCF_LINK_CHECK_NAME_LEN);
    EXPECT_EQ(ncf_is_link_check_msg(&fpd, sizeof fpd), 1);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, &fpd, sizeof fpd, nullptr, nullptr), ZEB_STS_FACNOTDEC);
    // What a peer's link watch sends: the update's first 50 bytes, held in a
    // buffer of exactly that size so that a read past them shows under the
    // sanitizer.  One byte less is no check query and a short update.
    std::vector<uint8_t> sent(reinterpret_cast<const uint8_t *>(&fpd), reinterpret_cast<const uint8_t *>(&fpd) + 50);
    EXPECT_EQ(ncf_is_link_check_msg(sent.data(), 50), 1);
    EXPECT_EQ(ncf_dlg_check_length(sent.data(), 50), ZEB_STS_OK);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, sent.data(), 50, nullptr, nullptr), ZEB_STS_FACNOTDEC);
    sent.resize(49);
    EXPECT_EQ(ncf_is_link_check_msg(sent.data(), 49), 0);
    EXPECT_EQ(ncf_hdl_dialogue(nullptr, sent.data(), 49, nullptr, nullptr), NCF_STS_E_RANGERR);

    fpd.fpd_n_siz = 30;
    EXPECT_EQ(ncf_is_link_check_msg(&fpd, sizeof fpd), 0);
    fpd.fpd_n_siz = NCF_LINK_CHECK_NAME_LEN;
    fpd.fpd_f_name[0] = 'x';
    EXPECT_EQ(ncf_is_link_check_msg(&fpd, sizeof fpd), 0);
}

class NcfConvertV2 : public ::testing::Test {
protected:
    err_test_node_t node;
    void SetUp() override
    {
        node.set_up(env_role_acp, "ncf.log");
        ASSERT_EQ(err_register_builtin_messages(env_sbs_ncf), ZEB_STS_OK);
    }
    void TearDown() override { node.tear_down(); }
    std::string log() const
    {
        std::ifstream f(node.root + "/log/ncf.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(NcfConvertV2, NewRouterGetsTheIdOfItsAddress)
{
    ncf_qtrv2_msg_t v2{};
    v2.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_tr_qtr};
    v2.qtr_traddr = 0x0c05;
    ncf_msg_t out;
    memset(&out, 0xAA, sizeof out);
    uint32_t out_len = sizeof out;
    int32_t dtype = 0;
    ASSERT_EQ(ncf__convert_v2_query(nullptr, &v2, sizeof v2, &out, &out_len, &dtype), ZEB_STS_OK);
    ASSERT_EQ(out_len, 82u);
    EXPECT_EQ(dtype, 539);
    EXPECT_EQ(out.qtr.ncf_msg_hdr.hdr_typ, NCF_MSG_TYPE);
    EXPECT_EQ(out.qtr.ncf_msg_hdr.hdr_subtyp, ncf_k_tr_qtr);
    knl_net_full_id_t want;
    knl_net_make_phiv_id(0x0c05, &want);
    EXPECT_EQ(memcmp(&out.qtr.qtr_traddr, &want, sizeof want), 0);
}

TEST_F(NcfConvertV2, ConvertibleFormsKeepTheirBytes)
{
    const struct {
        uint8_t subtyp;
        uint32_t len;
        int32_t dtype;
    } forms[] = {{1, 52, 518}, {2, 8, 520}, {3, 8, 522}, {5, 8, 524}, {6, 8, 528}, {7, 8, 526}, {8, 8, 530},
                 {9, 8, 532}, {10, 8, 534}, {11, 4, 536}, {13, 4, 542}, {22, 12, 545}};
    for (const auto &f : forms) {
        SCOPED_TRACE(f.subtyp);
        std::vector<uint8_t> m(f.len);
        for (uint32_t i = 0; i < f.len; i++)
            m[i] = (uint8_t)(i * 7 + 1);
        m[0] = NCF_MSG_TYPE;
        m[1] = f.subtyp;
        uint8_t out[NCF_MSG_SIZE];
        uint32_t out_len = sizeof out;
        int32_t dtype = 0;
        ASSERT_EQ(ncf__convert_v2_query(nullptr, m.data(), f.len, out, &out_len, &dtype), ZEB_STS_OK);
        EXPECT_EQ(out_len, f.len);
        EXPECT_EQ(dtype, f.dtype);
        EXPECT_EQ(memcmp(out, m.data(), f.len), 0);
        // Short by one: refused, nothing read past it.
        std::vector<uint8_t> s(m.begin(), m.end() - 1);
        out_len = sizeof out;
        EXPECT_EQ(ncf__convert_v2_query(nullptr, s.data(), f.len - 1, out, &out_len, nullptr), NCF_STS_E_RANGERR);
    }
}

TEST_F(NcfConvertV2, OtherSubtypesAreRefusedAndLogged)
{
    for (uint8_t subtyp : {0, 4, 14, 16, 21, 23, 26, 30, 99}) {
        SCOPED_TRACE((int)subtyp);
        std::vector<uint8_t> m = message(subtyp, NCF_MSG_SIZE);
        uint8_t out[NCF_MSG_SIZE];
        uint32_t out_len = sizeof out;
        EXPECT_EQ(ncf__convert_v2_query(nullptr, m.data(), NCF_MSG_SIZE, out, &out_len, nullptr), NCF_STS_E_RANGERR);
        EXPECT_EQ(out_len, sizeof out);
        std::string want = std::to_string(subtyp) + " (10)";
        EXPECT_NE(log().find(want), std::string::npos) << log();
    }
    // A first byte other than 94 is refused without a log line.
    std::vector<uint8_t> m = message(1, 52);
    m[0] = 95;
    std::string before = log();
    uint8_t out[NCF_MSG_SIZE];
    uint32_t out_len = sizeof out;
    EXPECT_EQ(ncf__convert_v2_query(nullptr, m.data(), 52, out, &out_len, nullptr), NCF_STS_E_RANGERR);
    EXPECT_EQ(log(), before);
}

} // namespace
