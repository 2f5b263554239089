// Information requests and settings in the library, with the requests
// captured instead of sent: the bytes of event 21 and event 22 as the ACP
// reads them, the checks of the set items, and the class lookups.  (The
// answers of a real ACP are in tests/e2e/test_rqif_e2e.cpp.)
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "api/api_rqif.h"

#include "runtime/env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One captured request, held as its own copy of the bytes so a test can inspect them after the
// sending call has returned.
struct req_t {
    uint32_t evt;
    std::vector<uint8_t> body;
    // Reads through memcpy because values need not be aligned: the timeout in the set request lies
    // at byte 146. There is no bounds check, so a test must assert the body size first; off + 4
    // may not exceed it.
    uint32_t u32(size_t off) const
    {
        uint32_t v = 0;
        std::memcpy(&v, body.data() + off, 4);
        return v;
    }
};
// Shared by the capture function, which has no context argument to carry a test's own list, and by
// the tests, which clear it between steps.
std::vector<req_t> g_sent;

// Returning success lets the request builders finish as if the ACP link had taken the message.
zeb_status_t capture(uint32_t evtcod, const void *body, uint32_t len)
{
    g_sent.push_back({evtcod, std::vector<uint8_t>((const uint8_t *)body, (const uint8_t *)body + len)});
    return ZEB_STS_OK;
}

class RqifTest : public ::testing::Test {
  protected:
    // The started flag is set by hand because no ACP is there to start against. The list is
    // emptied last, so a test begins with nothing captured.
    void SetUp() override
    {
        env_all_first_calls();
        api_test_set_send_capture(capture);
        api_glo()->started = 1;
        g_sent.clear();
    }
    void TearDown() override
    {
        // The tests keep the channels they are given, and this state outlives a single test. A
        // test that gets a channel above 8 needs a higher bound here.
        for (uint32_t c = 1; c <= 8; c++)
            api__release_channel(c);
        api_test_set_send_capture(nullptr);
    }
};

TEST_F(RqifTest, RequestInfoSendsHeaderAndFourTextsOnAFreshChannel)
{
    zeb_channel_t ch = 99;
    ASSERT_EQ(api_request_info_body(&ch, 0, "bpt", "ppb_name", "PRT*", "ppb_name,#"), ZEB_STS_OK);
    ASSERT_NE(ch, 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const req_t &r = g_sent[0];
    EXPECT_EQ(r.evt, (uint32_t)API_EVT_APP2ACP_GET);
    // The length is explicit because the constructor would otherwise stop at the first NUL. It is
    // 4 + 9 + 5 + 11 = 29 with the terminators, so the body has 24 + 29 = 53 bytes.
    const std::string texts("bpt\0ppb_name\0PRT*\0ppb_name,#\0", 29);
    ASSERT_EQ(r.body.size(), 24 + texts.size());
    // Only the low 16 bits of this word are compared with the channel.
    EXPECT_EQ(r.u32(8) & 0xFFFFu, (uint32_t)ch);
    EXPECT_EQ(r.u32(12), 0u);
    EXPECT_EQ(std::string((const char *)r.body.data() + 24, texts.size()), texts);
    // The ACP's check takes exactly this layout.
    api_req_view_t v;
    EXPECT_EQ(api_check_app_request_layout(API_EVT_APP2ACP_GET, r.body.data(), (uint32_t)r.body.size(), &v),
              api_req_ok);

    // Refusals: flags, null texts; the out channel is 0 and nothing is sent.
    g_sent.clear();
    // A non-zero start value shows that the refusal itself writes the 0.
    ch = 5;
    EXPECT_EQ(api_request_info_body(&ch, 1, "bpt", "", "", "x"), ZEB_STS_INVFLAGS);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(api_request_info_body(&ch, 0, "bpt", nullptr, "", "x"), ZEB_STS_INVARGPTR);
    EXPECT_EQ(api_request_info_body(&ch, 0, "bpt", "", "", nullptr), ZEB_STS_INVARGPTR);
    const std::string big(64000, 'a');
    EXPECT_EQ(api_request_info_body(&ch, 0, "bpt", "", "", big.c_str()), ZEB_STS_CMDTOOLON);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(RqifTest, SetInfoBuildsTheRequestFromItsContent)
{
    const char *fac = "FAC1";
    const char *prt = "PRT1";
    const uint32_t suspend = 3, timeout = 20, ignored = 7;
    const zeb_set_item_t sel[] = {{20, &ignored}, {21, fac}, {51, prt}, {ZEB_SET_ITEM_END, nullptr}};
    // Code 54 stands before 52 on purpose: the checks below expect the caller's order, not a
    // sorted one.
    const zeb_set_item_t items[] = {{54, &timeout}, {52, &suspend}, {ZEB_SET_ITEM_END, nullptr}};
    zeb_channel_t ch = 0;
    ASSERT_EQ(api_set_info_body(&ch, 0, 0, ZEB_PARTITION_OBJECT, sel, items), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    const req_t &r = g_sent[0];
    EXPECT_EQ(r.evt, (uint32_t)API_EVT_APP2ACP_SET);
    // 104 bytes, four entries (code 20 left out), then 5 + 5 + 4 + 4 bytes of values.
    ASSERT_EQ(r.body.size(), 104u + 4 * 8 + 18);
    EXPECT_EQ(r.u32(8) & 0xFFFFu, (uint32_t)ch);
    EXPECT_EQ(r.u32(92), ZEB_PARTITION_OBJECT);
    // The first count covers the selection entries alone, the second those plus the items to set:
    // 2 and 2 + 2.
    EXPECT_EQ(r.u32(96), 2u);
    EXPECT_EQ(r.u32(100), 4u);
    const uint32_t codes[] = {21, 51, 54, 52};
    // Offsets count from the entry table at byte 104, not from the start of the body. Four 8-byte
    // entries put the first value at 32; the texts take 5 bytes each with their NUL, giving 37 and
    // 42, and the 4-byte timeout puts the last at 46. No padding is added between them.
    const uint32_t offs[] = {32, 37, 42, 46};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r.u32(104 + 8 * i), codes[i]) << i;
        EXPECT_EQ(r.u32(108 + 8 * i), offs[i]) << i;
    }
    EXPECT_STREQ((const char *)r.body.data() + 104 + 32, "FAC1");
    EXPECT_STREQ((const char *)r.body.data() + 104 + 37, "PRT1");
    EXPECT_EQ(r.u32(104 + 42), timeout);
    EXPECT_EQ(r.u32(104 + 46), suspend);
    api_req_view_t v;
    EXPECT_EQ(api_check_app_request_layout(API_EVT_APP2ACP_SET, r.body.data(), (uint32_t)r.body.size(), &v),
              api_req_ok);
}

TEST_F(RqifTest, SetInfoRefusals)
{
    const uint32_t four = 3;
    const std::string fac31(31, 'f'), prt64(64, 'p'), list(4100, 'n'), list_over(58501, 'n');
    // Each row spoils one thing and keeps the other arguments acceptable, so the expected status
    // can come from that check only.
    struct row_t {
        const char *what;
        uint32_t flags, verb, object;
        std::vector<zeb_set_item_t> items;
        // Needed because data() of an empty vector is not guaranteed to be null.
        bool null_items;
        zeb_status_t sts;
    };
    const zeb_set_item_t end = {ZEB_SET_ITEM_END, nullptr};
    const row_t rows[] = {
        {"flags", 1, 0, 1, {{52, &four}, end}, false, ZEB_STS_INVFLAGS},
        {"verb", 0, 1, 1, {{52, &four}, end}, false, ZEB_STS_IVVERB},
        {"object", 0, 0, 3, {{52, &four}, end}, false, ZEB_STS_INVOBJCT},
        {"no list", 0, 0, 1, {}, true, ZEB_STS_NOACTION},
        {"code 23", 0, 0, 1, {{23, &four}, end}, false, ZEB_STS_IVQUAL},
        {"code 49", 0, 0, 1, {{49, &four}, end}, false, ZEB_STS_IVQUAL},
        {"null value", 0, 0, 1, {{52, nullptr}, end}, false, ZEB_STS_VALREQ},
        {"facility 31", 0, 0, 1, {{21, fac31.c_str()}, end}, false, ZEB_STS_FACNAMLONG},
        {"partition 64", 0, 0, 1, {{51, prt64.c_str()}, end}, false, ZEB_STS_PARTNAMELONG},
        {"code 220", 0, 0, 1, {{220, &four}, end}, false, ZEB_STS_UNKNOWQUAL},
        // Within its own limit, yet more than the ACP takes in one request.
        {"list 4100", 0, 0, 1, {{56, list.c_str()}, end}, false, ZEB_STS_CMDTOOLON},
        {"list over", 0, 0, 1, {{56, list_over.c_str()}, end}, false, ZEB_STS_CMDTOOLON},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        g_sent.clear();
        // Set afresh for each row, so a 0 left by the row before cannot pass for this one's.
        zeb_channel_t ch = 77;
        EXPECT_EQ(api_set_info_body(&ch, r.flags, r.verb, r.object, nullptr, r.null_items ? nullptr : r.items.data()),
                  r.sts);
        EXPECT_EQ(ch, 0);
        EXPECT_TRUE(g_sent.empty());
    }
    zeb_status_t sts = ZEB_STS_OK;
    const char *diag = nullptr;
    // A length of 0 marks a known code with a bad value, -1 an unknown code.
    EXPECT_EQ(api__set_item_length(21, fac31.c_str(), &sts, &diag), 0);
    EXPECT_EQ(sts, ZEB_STS_FACNAMLONG);
    EXPECT_STREQ(diag, "facility name too long");
    // Skipping one character leaves 30, the longest name accepted; the result of 31 includes the
    // NUL.
    EXPECT_EQ(api__set_item_length(21, fac31.c_str() + 1, &sts, &diag), 31);
    // This length follows from the code, not from the value, which is only 4 bytes here.
    EXPECT_EQ(api__set_item_length(155, &four, &sts, &diag), 28);
    EXPECT_EQ(api__set_item_length(222, &four, &sts, &diag), -1);
    EXPECT_EQ(sts, ZEB_STS_UNKNOWQUAL);
}

TEST_F(RqifTest, ClassLookups)
{
    // The position in this list is the class number, so the order matters.
    const char *names[] = {"zeb", "lnk", "fac", "prc", "rpt", "bpt", "ksg", "ftx",
                           "rtx", "btx", "srv", "cli", "hpt", "gfl", "gcs", "nfc"};
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_STREQ(apirqif_infcla_name(i), names[i]);
        EXPECT_EQ(apirqif_find_infcla(names[i]), i);
    }
    // 16 is one past the last class and doubles as the "not found" result; the lookup is
    // case-sensitive.
    EXPECT_STREQ(apirqif_infcla_name(16), "End-of-infcla-name-list");
    EXPECT_EQ(apirqif_find_infcla("GCS"), 16u);
    EXPECT_EQ(apirqif_find_infcla("nosuch"), 16u);
    EXPECT_EQ(apirqif_find_infcla(nullptr), 16u);
    // Items resolve against the dictionary types the subsystems registered
    // in this process (most register theirs in the ACP only).
    EXPECT_EQ(apirqif_check_infcla_item("nosuch", "x"), 0);
    EXPECT_EQ(apirqif_check_infcla_item("zeb", "knlnet_system_name"), 1);
    EXPECT_EQ(apirqif_check_infcla_item("zeb", "$name"), 1);
    EXPECT_EQ(apirqif_check_infcla_item("zeb", "no_such_field"), 0);
    EXPECT_EQ(apirqif_check_infcla_item("srv", "$name"), 0);
    EXPECT_EQ(apirqif_check_infcla_item("lnk", "#"), 1);
    // A type name after the # must belong to the class, while a bare # is accepted without one.
    EXPECT_EQ(apirqif_check_infcla_item("lnk", "#ncf_fac_t"), 1);
    EXPECT_EQ(apirqif_check_infcla_item("lnk", "#ncf_fdb_t"), 0);
    EXPECT_EQ(apirqif_check_infcla_item("zeb", std::string(136, 'k').c_str()), 0);
    // Every class's fields are walked in table order.
    struct seen_t {
        std::vector<std::string> classes;
        uint32_t fields = 0;
    } seen;
    // The callback is a plain function pointer, so the lambda cannot capture; the test's state
    // reaches it through the context's user pointer.
    apirqif_for_each_infcla(
        nullptr,
        [](const char *, uint32_t, const char *, uint32_t, uintptr_t *, void *ctx) {
            auto *c = static_cast<apirqif_for_each_ctx_t *>(ctx);
            auto *s = static_cast<seen_t *>(c->user);
            // A name is added only when it differs from the last one, which reduces the many
            // fields of a class to one entry in walk order.
            if (s->classes.empty() || s->classes.back() != c->class_name)
                s->classes.emplace_back(c->class_name);
            s->fields++;
        },
        &seen);
    EXPECT_GT(seen.fields, 100u);
    // Must be an ASSERT, since front() on an empty vector is undefined.
    ASSERT_FALSE(seen.classes.empty());
    EXPECT_EQ(seen.classes.front(), "zeb");
}

} // namespace
