// The broadcast router's own rules without a network: the check of a
// received broadcast, the conversions to and from the older protocol's
// form, and what brm_create_eventEx refuses.  The routing between real
// ACPs is tests/e2e/test_brm_e2e.cpp's.
#include "api/brm.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err_sts.h"
#include "tests/common/suite_once.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class BrmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zeb_test_once([] { env_all_first_calls(); });
    }
};

std::vector<uint8_t> v3(uint32_t routing, uint32_t evt, uint16_t type, const char *recip,
                        const std::vector<uint8_t> &data = {})
{
    brm_v3_message_t m{};
    m.routing = routing;
    m.event_number = evt;
    std::strncpy(m.recip_spec, recip, sizeof m.recip_spec);
    m.message_type = type;
    std::vector<uint8_t> b(sizeof m + data.size());
    std::memcpy(b.data(), &m, sizeof m);
    if (!data.empty())
        std::memcpy(b.data() + sizeof m, data.data(), data.size());
    return b;
}

brm_v2_message_t v2(uint8_t type, int evt, const char *name, uint32_t data_len)
{
    brm_v2_message_t m{};
    m.v2_type = type;
    if (evt >= 0)
        m.v2_evt_mask[evt / 8] = (uint8_t)(1u << (evt % 8));
    m.v2_evt_sts = 1;
    m.v2_evtnam_len = (uint32_t)std::strlen(name);
    std::memcpy(m.v2_evtnam, name, std::min<size_t>(std::strlen(name), sizeof m.v2_evtnam));
    m.v2_data_len = data_len;
    return m;
}

// Every malformed broadcast is refused and counted, on the facility and
// the peer; none is acted on.  Event 250 with a padded format text passes
// the check.
TEST_F(BrmTest, ReceivedBroadcastsFailingTheCheckAreRefusedAndCounted)
{
    auto fdb = std::make_unique<ncf_fdb_t>();
    std::strcpy(fdb->fdb_f_name, "FAC1");
    auto ndb = std::make_unique<ncf_ndb_t>();
    const std::vector<uint8_t> fmt_abcd = {0, 0, 0, 0, 'A', 'B', 'C', 'D'};
    struct row_t {
        const char *what;
        std::vector<uint8_t> msg;
    };
    std::vector<row_t> rows = {
        {"event 251", v3(brm_frontend_to_router, 251, 6, "*")},
        {"routing bit 7", v3(brm_frontend_to_router | 0x80u, 12, 6, "*")},
        {"routing bit 28", v3(brm_frontend_to_router | 0x10000000u, 12, 6, "*")},
        {"no routing bit", v3(0, 12, 6, "*")},
        {"message type 7", v3(brm_frontend_to_router, 12, 7, "*")},
        {"message type 0", v3(brm_frontend_to_router, 12, 0, "*")},
        {"data without a NUL", v3(brm_frontend_to_router, 12, 6, "*", {'A', 'B', 'C'})},
        {"format text padded beyond the data", v3(brm_frontend_to_router, 12, 6, "*", {'%', 'U', 'L', 'x', 0})},
        {"43 bytes", std::vector<uint8_t>(43, 0)},
        {"empty", {}},
    };
    const brm_stats_t before = *brm_get_stats();
    for (const row_t &r : rows)
        EXPECT_EQ(brm_qrm_query_handler(r.msg.empty() ? nullptr : r.msg.data(), (uint32_t)r.msg.size(), ndb.get(),
                                        fdb.get()),
                  BRM_STS_FAIDELBRO)
            << r.what;
    EXPECT_EQ(brm_get_stats()->refused - before.refused, rows.size());
    EXPECT_EQ(fdb->fdb_cn_bm_qry_rcv_err_cnt, rows.size());
    EXPECT_EQ(ndb->ndb_cn_bm_qry_rcv_err_cnt, rows.size());
    EXPECT_EQ(fdb->fdb_cn_bm_qry_rcv_cnt, rows.size());
    // One line for the lot: a flood does not flood the log.
    EXPECT_LE(brm_get_stats()->log_lines - before.log_lines, 1u);
    EXPECT_EQ(brm_get_stats()->routed, before.routed);

    // No facility: refused as well.
    std::vector<uint8_t> good = v3(brm_router_to_all_backends, 250, 6, "*", fmt_abcd);
    EXPECT_EQ(brm_qrm_query_handler(good.data(), (uint32_t)good.size(), ndb.get(), nullptr), BRM_STS_FAIDELBRO);
    // Bytes go to the kbytes counter in whole KiB.
    std::vector<uint8_t> big = v3(brm_router_to_all_backends, 250, 6, "*");
    big.resize(1024 + 44 + 100, 0);
    const uint32_t k0 = fdb->fdb_cn_bm_qry_rcv_kbytes;
    (void)brm_qrm_query_handler(big.data(), (uint32_t)big.size(), ndb.get(), fdb.get());
    EXPECT_EQ(fdb->fdb_cn_bm_qry_rcv_kbytes, k0 + 1);
    EXPECT_LT(fdb->fdb_cn_bm_qry_rcv_bytes, 1024u);
}

// From the older form: routing by type, the event from the mask, the name
// or "*", the message type by the event's range, the data behind an empty
// format text; and back.
TEST_F(BrmTest, OlderFormConvertsBothWays)
{
    struct row_t {
        uint8_t type;
        int evt;
        const char *name;
        uint32_t routing;
        const char *recip;
        uint16_t msgtype;
    };
    const row_t rows[] = {
        {0, 12, "alpha", brm_frontend_to_router, "alpha", 6},
        {1, 0, "", brm_backend_to_all_routers, "*", 6},
        {2, 100, "", brm_router_to_all_backends, "*", 5},
        {3, 113, "x", brm_router_to_all_frontends, "x", 5},
        {3, 127, "abcdefghijabcdefghijabcdefghij12", brm_router_to_all_frontends,
         "abcdefghijabcdefghijabcdefghij12", 6},
    };
    for (const row_t &r : rows) {
        std::vector<uint8_t> in(sizeof(brm_v2_message_t) + 3);
        brm_v2_message_t m = v2(r.type, r.evt, r.name, 3);
        std::memcpy(in.data(), &m, sizeof m);
        std::memcpy(in.data() + sizeof m, "xyz", 3);
        std::vector<uint8_t> out(200);
        uint32_t len = (uint32_t)out.size();
        ASSERT_EQ(brm_convert_from_v2(in.data(), (uint32_t)in.size(), 0, out.data(), &len), ZEB_STS_OK) << r.evt;
        ASSERT_EQ(len, 44u + 4u + 3u);
        brm_v3_message_t h;
        std::memcpy(&h, out.data(), sizeof h);
        EXPECT_EQ(h.routing, r.routing);
        EXPECT_EQ(h.event_number, (uint32_t)r.evt);
        EXPECT_EQ(std::string(h.recip_spec, strnlen(h.recip_spec, 32)), r.recip);
        EXPECT_EQ(h.message_type, r.msgtype);
        EXPECT_EQ(std::memcmp(out.data() + 44, "\0\0\0\0xyz", 7), 0);

        // Back: the same fields, the data without the format text.
        std::vector<uint8_t> back(200);
        uint32_t blen = (uint32_t)back.size();
        ASSERT_EQ(brm_convert_to_v2(out.data(), len, 0, back.data(), &blen), ZEB_STS_OK);
        ASSERT_EQ(blen, 64u + 3u);
        brm_v2_message_t b;
        std::memcpy(&b, back.data(), sizeof b);
        EXPECT_EQ(b.v2_type, r.type);
        EXPECT_EQ(std::memcmp(b.v2_evt_mask, m.v2_evt_mask, 16), 0);
        EXPECT_EQ(b.v2_evtnam_len, (uint32_t)std::strlen(r.name));
        EXPECT_EQ(b.v2_data_len, 3u);
        EXPECT_EQ(b.v2_evt_sts, 1u);
        EXPECT_EQ(std::memcmp(back.data() + 64, "xyz", 3), 0);
    }
    // Swapped peers: the words travel in their order.
    brm_v3_message_t h{};
    h.routing = brm_backend_to_backend;
    h.event_number = 5;
    h.recip_spec[0] = '*';
    h.message_type = 6;
    std::vector<uint8_t> back(100);
    uint32_t blen = (uint32_t)back.size();
    ASSERT_EQ(brm_convert_to_v2(&h, sizeof h, 1, back.data(), &blen), ZEB_STS_OK);
    brm_v2_message_t b;
    std::memcpy(&b, back.data(), sizeof b);
    EXPECT_EQ(b.v2_type, 1);
    EXPECT_EQ(b.v2_evt_sts, 0x01000000u);
    EXPECT_EQ(b.v2_evtnam_len, 0u);
    // Events from 128 have no mask bit.
    h.event_number = 200;
    blen = (uint32_t)back.size();
    ASSERT_EQ(brm_convert_to_v2(&h, sizeof h, 0, back.data(), &blen), ZEB_STS_OK);
    std::memcpy(&b, back.data(), sizeof b);
    EXPECT_EQ(std::count(b.v2_evt_mask, b.v2_evt_mask + 16, 0), 16);
}

// What no peer may make this side trust: a short message, a name above 32
// characters, a type above 3, a mask without a bit, data beyond the
// message, an output too small.  Each is refused with nothing written.
TEST_F(BrmTest, OlderFormRefusesWhatDoesNotFit)
{
    struct row_t {
        const char *what;
        brm_v2_message_t m;
        uint32_t extra; // data bytes really behind the header
        uint32_t cap;
    };
    brm_v2_message_t long_name = v2(0, 12, "", 0);
    long_name.v2_evtnam_len = 33;
    const row_t rows[] = {
        {"name of 33", long_name, 0, 200},
        {"type 4", v2(4, 12, "a", 0), 0, 200},
        {"type 255", v2(255, 12, "a", 0), 0, 200},
        {"no event bit", v2(0, -1, "a", 0), 0, 200},
        {"data beyond the message", v2(0, 12, "a", 10), 9, 200},
        {"data length near 4 GB", v2(0, 12, "a", 0xFFFFFFF0u), 4, 200},
        {"output too small", v2(0, 12, "a", 10), 10, 44 + 4 + 9},
    };
    for (const row_t &r : rows) {
        std::vector<uint8_t> in(sizeof r.m + r.extra, 'd');
        std::memcpy(in.data(), &r.m, sizeof r.m);
        std::vector<uint8_t> out(r.cap);
        uint32_t len = r.cap;
        EXPECT_EQ(brm_convert_from_v2(in.data(), (uint32_t)in.size(), 0, out.data(), &len), BRM_STS_FAIDELBRO)
            << r.what;
        EXPECT_EQ(len, 0u) << r.what;
    }
    brm_v2_message_t ok = v2(0, 12, "a", 0);
    uint8_t out[100];
    uint32_t len = sizeof out;
    EXPECT_EQ(brm_convert_from_v2(&ok, 63, 0, out, &len), BRM_STS_FAIDELBRO) << "63 bytes";
    // The other way: a short message, data without a format text.
    len = sizeof out;
    EXPECT_EQ(brm_convert_to_v2(out, 43, 0, out, &len), BRM_STS_FAIDELBRO);
    std::vector<uint8_t> nofmt = v3(brm_frontend_to_router, 1, 6, "*", {'a', 'b'});
    len = sizeof out;
    EXPECT_EQ(brm_convert_to_v2(nofmt.data(), (uint32_t)nofmt.size(), 0, out, &len), BRM_STS_FAIDELBRO);
}

// Creating: data must start with a format text; roles are front end,
// router or back end with a target of front end or back end.
TEST_F(BrmTest, CreateRefusesDataWithoutFormatAndUnknownRoles)
{
    auto fdb = std::make_unique<ncf_fdb_t>();
    EXPECT_EQ(brm_create_eventEx(fdb.get(), 0, 2, 12, "*", "abc", 3, 6, 0), ZEB_STS_INVBUFLEN);
    EXPECT_EQ(brm_create_eventEx(fdb.get(), 0, 2, 12, "*", nullptr, 3, 6, 0), ZEB_STS_INVBUFLEN);
    EXPECT_EQ(brm_create_eventEx(fdb.get(), 0, 1, 12, "*", nullptr, 0, 6, 0), BRM_STS_FAIDELBRO);
    EXPECT_EQ(brm_create_eventEx(fdb.get(), 3, 0, 12, "*", nullptr, 0, 6, 0), BRM_STS_FAIDELBRO);
    EXPECT_EQ(fdb->fdb_cn_bm_ncf_events_rcvd, 0u);
}

// A broadcast to a big-endian peer leaves in the peer's layout: the header
// by its type, the format text as it is, the data as the format text
// describes them.  The expected bytes are written out by hand.  Data the
// text cannot convert (compressed, no text, too short for it) go as they
// are, and a peer of our own layout gets the body untouched.
TEST_F(BrmTest, DataToAPeerOfTheOtherByteOrderAreLaidOutByTheirFormat)
{
    ASSERT_EQ(brm_first_call(), ZEB_STS_OK);
    ASSERT_GT(ddc_dtype_size(brm_dt_v3_message), 0u);
    ddc_marshal_operation_t op{};
    ASSERT_EQ(ddc_get_marshal_op(DDC_ARCH_OWN, 0, 7 /* sparc: big-endian, aligned */, &op), 1);
    const std::string fmt = "%ULcount%UWcode%2Ctag"; // 21 characters, padded to 24 with its NUL
    auto body = [&](const std::string &text, const std::vector<uint8_t> &app) {
        std::vector<uint8_t> d(text.begin(), text.end());
        d.push_back(0);
        while (d.size() % 4 != 0)
            d.push_back(0);
        d.insert(d.end(), app.begin(), app.end());
        return d;
    };
    // count 0x01020304, code 0x0506, "XY", and two bytes behind the record.
    const std::vector<uint8_t> app = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 'X', 'Y', 0xAA, 0xBB};
    const std::vector<uint8_t> swapped_app = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 'X', 'Y', 0xAA, 0xBB};
    // The header as the peer reads it: the routing flags bit-mirrored per
    // byte (bit 4 becomes bit 3), the event number and type big-endian.
    auto peer_hdr = [](uint8_t routing_byte0) {
        std::vector<uint8_t> h = {routing_byte0, 0, 0, 0, 0, 0, 0, 12, '*'};
        h.resize(40, 0);
        h.insert(h.end(), {0, 6, 0, 0});
        return h;
    };
    struct row_t {
        const char *what;
        uint32_t routing;
        std::string text;
        std::vector<uint8_t> app;
        std::vector<uint8_t> want_app;
        uint8_t want_routing;
    };
    const std::vector<row_t> rows = {
        {"described data", 0x10, fmt, app, swapped_app, 0x08},
        {"compressed data", 0x10 | 0x40, "", app, app, 0x0A},
        {"no format text", 0x10, "", app, app, 0x08},
        {"fewer bytes than the text asks", 0x10, fmt, {1, 2, 3}, {1, 2, 3}, 0x08},
        {"a text that is no descriptor", 0x10, "%QQ", app, app, 0x08},
    };
    for (const row_t &r : rows) {
        const std::vector<uint8_t> d = body(r.text, r.app);
        const std::vector<uint8_t> msg = v3(r.routing, 12, 6, "*", d);
        std::vector<uint8_t> want = peer_hdr(r.want_routing);
        const std::vector<uint8_t> wd = body(r.text, r.want_app);
        want.insert(want.end(), wd.begin(), wd.end());
        std::vector<uint8_t> out(msg.size() + msg.size() / 5 + 100, 0xEE);
        ddc_marshal_operation_t o = op;
        const uint32_t n = brm_marshall_out(msg.data(), (uint32_t)msg.size(), out.data(), (uint32_t)out.size(), &o,
                                            nullptr);
        ASSERT_EQ(n, want.size()) << r.what;
        out.resize(n);
        EXPECT_EQ(out, want) << r.what;
    }
    // Our own layout: the query manager sends the body as it is.
    const std::vector<uint8_t> msg = v3(0x10, 12, 6, "*", body(fmt, app));
    std::vector<uint8_t> out(msg.size() * 2);
    EXPECT_EQ(brm_marshall_out(msg.data(), (uint32_t)msg.size(), out.data(), (uint32_t)out.size(), nullptr, nullptr),
              0u);
    // A body shorter than a header is not the marshaller's.
    ddc_marshal_operation_t o = op;
    EXPECT_EQ(brm_marshall_out(msg.data(), 20, out.data(), (uint32_t)out.size(), &o, nullptr), 0u);
}

// A version-2 peer of the other byte order gets the older form with its
// words swapped and the data laid out by the format text, which the older
// form then leaves out; data the text does not describe go unchanged.
TEST_F(BrmTest, DataToAnOlderPeerOfTheOtherByteOrderAreLaidOutByTheirFormat)
{
    ASSERT_EQ(brm_first_call(), ZEB_STS_OK);
    ddc_marshal_operation_t op{};
    ASSERT_EQ(ddc_get_marshal_op(DDC_ARCH_OWN, 0, 7 /* sparc: big-endian, aligned */, &op), 1);
    const std::string fmt = "%ULcount%UWcode%2Ctag";
    auto body = [](const std::string &text, const std::vector<uint8_t> &app) {
        std::vector<uint8_t> d(text.begin(), text.end());
        d.push_back(0);
        while (d.size() % 4 != 0)
            d.push_back(0);
        d.insert(d.end(), app.begin(), app.end());
        return d;
    };
    const std::vector<uint8_t> app = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 'X', 'Y', 0xAA, 0xBB};
    const std::vector<uint8_t> swapped_app = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 'X', 'Y', 0xAA, 0xBB};
    // The older header as the peer reads it, built by hand: type 1 (back
    // end to routers), bit 12 of the mask, status 1, no name, the data's
    // length, every word big-endian.
    auto v2_hdr = [](uint32_t data_len) {
        std::vector<uint8_t> h(64, 0);
        h[0] = 1;
        h[1 + 12 / 8] = (uint8_t)(1u << (12 % 8));
        h[20 + 3] = 1;
        h[60] = (uint8_t)(data_len >> 24);
        h[61] = (uint8_t)(data_len >> 16);
        h[62] = (uint8_t)(data_len >> 8);
        h[63] = (uint8_t)data_len;
        return h;
    };
    struct row_t {
        const char *what;
        uint32_t routing;
        std::string text;
        std::vector<uint8_t> want;
    };
    const std::vector<row_t> rows = {
        {"described data", brm_backend_to_all_routers, fmt, swapped_app},
        {"compressed data", brm_backend_to_all_routers | brm_data_is_compressed, fmt, app},
        {"no format text", brm_backend_to_all_routers, "", app},
        {"a text that is no descriptor", brm_backend_to_all_routers, "%QQ", app},
    };
    for (const row_t &r : rows) {
        const std::vector<uint8_t> msg = v3(r.routing, 12, 6, "*", body(r.text, app));
        std::vector<uint8_t> out(200, 0xEE);
        uint32_t n = (uint32_t)out.size();
        ddc_marshal_operation_t o = op;
        ASSERT_EQ(brm_convert_to_v2_laid_out(msg.data(), (uint32_t)msg.size(), 1, &o, out.data(), &n), ZEB_STS_OK)
            << r.what;
        out.resize(n);
        std::vector<uint8_t> want = v2_hdr((uint32_t)r.want.size());
        want.insert(want.end(), r.want.begin(), r.want.end());
        EXPECT_EQ(out, want) << r.what;
    }
    // Our own representation: the data go as they are.
    const std::vector<uint8_t> msg = v3(brm_backend_to_all_routers, 12, 6, "*", body(fmt, app));
    std::vector<uint8_t> out(200);
    uint32_t n = (uint32_t)out.size();
    ASSERT_EQ(brm_convert_to_v2_laid_out(msg.data(), (uint32_t)msg.size(), 0, nullptr, out.data(), &n), ZEB_STS_OK);
    ASSERT_EQ(n, 64u + app.size());
    EXPECT_TRUE(std::equal(app.begin(), app.end(), out.begin() + 64));
    // An output too small for the laid-out data is refused, nothing written.
    n = 70;
    ddc_marshal_operation_t o = op;
    EXPECT_EQ(brm_convert_to_v2_laid_out(msg.data(), (uint32_t)msg.size(), 1, &o, out.data(), &n), BRM_STS_FAIDELBRO);
    EXPECT_EQ(n, 0u);
}

} // namespace
