// Handshake records of the link machine: golden bytes of what our nodes
// send, and the decoders against short, long and hostile records.
#include "ncf/ncf_link.h"

#include "knl/knl_n2id.h"
#include "runtime/err_sts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds an id with a single IPv4 entry, 10.0.0.last_octet. Different uniq and octet values keep
// two ids distinguishable, so a test notices if target and own are swapped. The check is EXPECT_EQ
// because ASSERT_EQ returns without a value and does not compile in a function that returns one.
knl_net_full_id_t make_id(uint8_t uniq, uint8_t last_octet)
{
    knl_net_full_id_t id;
    knl_net_init_id(&id);
    id.ids[2] = uniq; // first byte of the unique id
    const uint8_t ip[4] = {10, 0, 0, last_octet};
    EXPECT_EQ(knl_net_append_id(&id, knl_net_inet, ip, 4, "t"), 1);
    return id;
}

// The expected 80-byte wire image of an id: two 16-bit words, low byte first, then the ids array
// from offset 4. The words are split by shifts, so the expectation does not depend on the host's
// byte order. The array has to fit in the remaining 76 bytes.
std::vector<uint8_t> id_bytes_le(const knl_net_full_id_t &id)
{
    std::vector<uint8_t> b(80);
    b[0] = (uint8_t)id.size;
    b[1] = (uint8_t)(id.size >> 8);
    b[2] = (uint8_t)id.cpl_flg;
    b[3] = (uint8_t)(id.cpl_flg >> 8);
    for (size_t i = 0; i < sizeof id.ids; i++)
        b[4 + i] = id.ids[i];
    return b;
}

} // namespace

TEST(NcfLinkWire, FirstMessageGoldenBytes)
{
    uint8_t b[9];
    ncf_link_build_cimsg(2048, 0, b);
    // 19940401 is 0x01304431, hence 31 44 30 01 with the low byte first.
    const uint8_t want[9] = {0x00, 0x08, 0x00, 0x00, 0x31, 0x44, 0x30, 0x01, 0x00}; // 2048, 0, 19940401, 0
    EXPECT_EQ(0, memcmp(b, want, 9));
    ncf_link_build_cimsg(0x12345, 0x0102, b); // larger than 16 bits: 0xFFFF
    const uint8_t want2[9] = {0xFF, 0xFF, 0x02, 0x01, 0x31, 0x44, 0x30, 0x01, 0x00};
    EXPECT_EQ(0, memcmp(b, want2, 9));

    ncf_cimsg_t ci;
    ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_cimsg(want, 9, &ci));
    EXPECT_EQ(2048u, ci.ci_bufsiz2);
    EXPECT_EQ(NCF_LINK_VERSION_CI, ci.ci_version);
    // The length must be exactly 9. It is signed, so -1 has to be refused too and not pass as a
    // huge unsigned size.
    for (int32_t len : {0, 8, 10, -1})
        EXPECT_EQ(ZEB_STS_PROTOCOL, ncf_link_parse_cimsg(want, len, &ci)) << len;
    EXPECT_EQ(ZEB_STS_PROTOCOL, ncf_link_parse_cimsg(nullptr, 9, &ci));
}

TEST(NcfLinkWire, ConfirmGoldenBytesAndKinds)
{
    uint8_t v3[14];
    ncf_link_build_ccmsg(4096, 0, 1, v3);
    // In the 14-byte form the leading size word stays 0 and the buffer size follows the version as
    // 32 bits: 4096 is 0x1000, giving 00 10 00 00 at offset 8. The last byte is read back as arch.
    const uint8_t want3[14] = {0, 0, 0, 0, 0x76, 0xFF, 0xFD, 0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(v3, want3, 14));
    uint8_t v2[9];
    // Unlike the first message, which saturates at 0xFFFF, this form truncates: 0x10800 becomes
    // 0x0800, sent as 00 08.
    ncf_link_build_ccmsgv2(0x10800, v2); // low 16 bits only
    const uint8_t want2[9] = {0x00, 0x08, 0, 0, 0x76, 0xFF, 0xFD, 0x02, 0};
    EXPECT_EQ(0, memcmp(v2, want2, 9));

    ncf_confirm_t cc;
    ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_confirm(v3, 14, &cc));
    EXPECT_EQ(ncf_confirm_v3, cc.kind);
    EXPECT_EQ(NCF_LINK_VERSION, cc.version);
    EXPECT_EQ(4096u, cc.bufsiz);
    EXPECT_EQ(1u, cc.arch);
    // Our 9-byte confirm carries a version-3 number: the initiator must read the 14.
    ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_confirm(v2, 9, &cc));
    // Version and length together decide the kind: the same version number in 14 bytes gave
    // ncf_confirm_v3.
    EXPECT_EQ(ncf_confirm_v3_short, cc.kind);

    struct {
        std::vector<uint8_t> bytes;
        zeb_status_t want;
        // Compared only when the parse succeeds; in the refused rows it is a filler.
        ncf_confirm_kind_t kind;
    } cases[] = {
        {{0x00, 0x04, 0, 0, 0x30, 0x44, 0x30, 0x01, 0}, ZEB_STS_OK, ncf_confirm_v2},       // v2 peer, 1024
        {{0x00, 0x00, 0, 0, 0x30, 0x44, 0x30, 0x01, 0}, ZEB_STS_PROTOCOL, ncf_confirm_v2}, // v2 with buffer 0
        {{0, 0, 0, 0, 0x76, 0xFF, 0xFD, 0x02, 0, 0, 0, 0, 0, 1}, ZEB_STS_PROTOCOL, ncf_confirm_v3}, // v3 buffer 0
        {{0, 0, 0, 0, 0x76, 0xFF, 0xFD, 0x02, 0, 0x10, 0, 0, 0}, ZEB_STS_PROTOCOL, ncf_confirm_v2}, // 13 bytes
        {{}, ZEB_STS_PROTOCOL, ncf_confirm_v2},
    };
    for (auto &c : cases) {
        zeb_status_t s = ncf_link_parse_confirm(c.bytes.empty() ? nullptr : c.bytes.data(), (int32_t)c.bytes.size(), &cc);
        EXPECT_EQ(c.want, s) << c.bytes.size();
        if (zeb_sts_ok(s)) {
            EXPECT_EQ(c.kind, cc.kind);
        }
    }
}

TEST(NcfLinkWire, SecondMessageRoundTripAndChecks)
{
    knl_net_full_id_t target = make_id(0xAA, 1), own = make_id(0xBB, 2);
    uint8_t buf[NCF_CIMSG_BUFSIZ];
    // 170 is 6 bytes of head, two 80-byte ids (target first, then own) and 4 bytes of version. A
    // buffer one byte short yields -1.
    ASSERT_EQ(170, ncf_link_build_ci2(2048, 0, 1, &target, &own, NCF_LINK_VERSION, buf, sizeof buf));
    EXPECT_EQ(-1, ncf_link_build_ci2(2048, 0, 1, &target, &own, NCF_LINK_VERSION, buf, 169));
    // Golden head, ids little-endian, version in network order at the end.
    const uint8_t head[6] = {0x00, 0x08, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(buf, head, 6));
    EXPECT_EQ(id_bytes_le(target), std::vector<uint8_t>(buf + 6, buf + 86));
    EXPECT_EQ(id_bytes_le(own), std::vector<uint8_t>(buf + 86, buf + 166));
    const uint8_t ver[4] = {0x02, 0xFD, 0xFF, 0x76};
    EXPECT_EQ(0, memcmp(buf + 166, ver, 4));

    ncf_ci2_t m;
    ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_ci2(buf, 170, &m));
    EXPECT_EQ(2048u, m.bufsiz);
    EXPECT_EQ(1, m.has_version);
    EXPECT_EQ(NCF_LINK_VERSION, m.version);
    EXPECT_EQ(0, memcmp(&m.own_id, &own, 80));
    EXPECT_EQ(0, memcmp(&m.target_id, &target, 80));
    // Older initiators send no version; 167..169 bytes do not make one either.
    for (int32_t len : {166, 167, 169}) {
        ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_ci2(buf, len, &m)) << len;
        EXPECT_EQ(0, m.has_version);
    }
    EXPECT_EQ(ZEB_STS_INVMSGLEN, ncf_link_parse_ci2(buf, 165, &m));
    EXPECT_EQ(ZEB_STS_INVMSGLEN, ncf_link_parse_ci2(buf, 0, &m));

    // A big-endian peer writes size and flags in its order: swapped back.
    uint8_t be[170];
    memcpy(be, buf, 170);
    // Byte 4 tells the parser the sender's byte order. Only the two leading words of each id, at
    // offsets 6 and 86, are swapped here; the ids array is a plain byte string and stays as it is.
    be[4] = 1;
    for (int off : {6, 86}) {
        std::swap(be[off], be[off + 1]);
        std::swap(be[off + 2], be[off + 3]);
    }
    ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_ci2(be, 170, &m));
    EXPECT_EQ(0, memcmp(&m.own_id, &own, 80));

    // A receive buffer of 0 and ids that do not check are refused.
    uint8_t bad[170];
    // Each case starts from a fresh copy of the good record, so a refusal can only come from the
    // one field changed.
    memcpy(bad, buf, 170);
    memset(bad, 0, 4);
    EXPECT_EQ(ZEB_STS_PROTOCOL, ncf_link_parse_ci2(bad, 170, &m));
    memcpy(bad, buf, 170);
    bad[86] = 79; // own id's size word
    EXPECT_EQ(ZEB_STS_PROTOCOL, ncf_link_parse_ci2(bad, 170, &m));
    memcpy(bad, buf, 170);
    // The target id starts at 6 and its ids array 4 bytes later, so this is ids[22]. Together with
    // the case before, it shows that both ids are checked.
    bad[6 + 4 + 22] = 0x77; // an entry of the target id with an unknown protocol
    EXPECT_EQ(ZEB_STS_PROTOCOL, ncf_link_parse_ci2(bad, 170, &m));
}

TEST(NcfLinkWire, IdentityReplyAndReject)
{
    knl_net_full_id_t a = make_id(1, 5), b = make_id(2, 6), x, y;
    uint8_t buf[NCF_CCMSG_BUFSIZ];
    ASSERT_EQ(160, ncf_link_build_idreply(&a, &b, buf, sizeof buf));
    EXPECT_EQ(id_bytes_le(a), std::vector<uint8_t>(buf, buf + 80));
    ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_idreply(buf, 160, 0, &x, &y));
    EXPECT_EQ(0, memcmp(&x, &a, 80));
    EXPECT_EQ(0, memcmp(&y, &b, 80));
    EXPECT_EQ(NCF_STS_E_CPROTOR, ncf_link_parse_idreply(buf, 159, 0, &x, &y));
    // An all-zero reply parses successfully, so ZEB_STS_OK alone does not mean an identity was
    // received; ncf_link_id_is_empty tells the two apart.
    uint8_t zero[160] = {};
    ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_idreply(zero, 160, 0, &x, &y));
    EXPECT_EQ(1, ncf_link_id_is_empty(&x));
    EXPECT_EQ(0, ncf_link_id_is_empty(&a));

    uint8_t cr[5];
    // The reason goes out low byte first, followed by a zero byte. Four bytes would hold the whole
    // reason, yet the parser insists on exactly five.
    ncf_link_build_crmsg(0xFE90005Au, cr);
    const uint8_t want[5] = {0x5A, 0x00, 0x90, 0xFE, 0x00};
    EXPECT_EQ(0, memcmp(cr, want, 5));
    uint32_t reason;
    ASSERT_EQ(ZEB_STS_OK, ncf_link_parse_crmsg(cr, 5, &reason));
    EXPECT_EQ(0xFE90005Au, reason);
    EXPECT_EQ(ZEB_STS_PROTOCOL, ncf_link_parse_crmsg(cr, 4, &reason));
    EXPECT_EQ(ZEB_STS_PROTOCOL, ncf_link_parse_crmsg(cr, 6, &reason));
}

TEST(NcfLinkWire, RejectReasonMapping)
{
    // Several codes may fold into one status, as the two ALRINPRGS rows do. ZEB_STS_NODISOLATED is
    // returned without the ZEB_STS_FATAL wrapping, and the last two rows come back unchanged.
    struct {
        zeb_status_t code, want;
    } cases[] = {
        {(zeb_status_t)NCF_CR_NOTRECOGNISED, ZEB_STS_FATAL(ZEB_STS_NOTRECOGNISED)},
        {(zeb_status_t)NCF_CR_ALRDCNCTD, ZEB_STS_FATAL(ZEB_STS_ALRDCNCTD)},
        {(zeb_status_t)NCF_CR_ALRINPRGS, ZEB_STS_FATAL(ZEB_STS_ALRINPRGS)},
        {NCF_STS_E_ALRINPRGS, ZEB_STS_FATAL(ZEB_STS_ALRINPRGS)},
        {(zeb_status_t)NCF_CR_PROTOCOL, ZEB_STS_FATAL(ZEB_STS_PROTOCOL)},
        {(zeb_status_t)NCF_CR_NODISOLATED_V2, ZEB_STS_NODISOLATED},
        {KNL_STS_REFUSED, NCF_STS_E_REFUSED},
        {ZEB_STS_LINKISOLATED, ZEB_STS_LINKISOLATED},
        {ZEB_STS_CONTIMOUT, ZEB_STS_CONTIMOUT},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, ncf_reject_reason_to_status(c.code)) << std::hex << c.code;
    // The statuses named by their hex values on the wire.
    EXPECT_EQ((zeb_status_t)0xFE90005Au, ZEB_STS_NODISOLATED);
    EXPECT_EQ((zeb_status_t)0xFD89005Au, ZEB_STS_LINKISOLATED);
    EXPECT_EQ((zeb_status_t)0xFE91005Au, ZEB_STS_LINKDISABLED);
    EXPECT_STREQ("TCP", ncf_link_protocol_name(2));
    EXPECT_STREQ("Local", ncf_link_protocol_name(3));
    // 9 stands for a number without a name of its own, which gets the fallback text.
    EXPECT_STREQ("Other", ncf_link_protocol_name(9));
}
