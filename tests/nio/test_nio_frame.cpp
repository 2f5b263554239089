/* Link-message framing without sockets: golden bytes of both framings,
   round trips, compression, checksums, and hostile input. */
#include "ncf/nio_int.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// p() points into the vector, so it stays valid only while b is not resized.
struct msgbuf {
    bytes b = bytes(NIO_NWB_MSG + 16, 0xEE); /* what an earlier message left: the fill must not send it */
    uint8_t *p() { return b.data(); }
};

// The work area handed to both sealing and opening; sealing compresses through it and opening
// inflates into it.
bytes zarea_v() { return bytes(NIO_ZAREA, 0); }

// Adds one packet in two pieces, so that joining pieces is exercised too. A failed ASSERT here
// returns from add only; the calling test runs on.
void add(msgbuf &m, const nio_fmt_t &f, const std::string &s)
{
    // The halves round down: "ABC" goes as 1 and 2 bytes, "hello" as 2 and 3. The null entry ends
    // the list.
    nio_piece_t pc[3] = {{s.data(), (uint32_t)s.size() / 2}, {s.data() + s.size() / 2, (uint32_t)(s.size() - s.size() / 2)}, {nullptr, 0}};
    ASSERT_TRUE(nio_frm_fits(m.p(), f.v3, (uint32_t)s.size()));
    nio_frm_add(m.p(), &f, pc, (uint32_t)s.size());
}

// Walks the message twice: first without a handler, which only checks the layout, then with one
// that copies each packet. A bad layout therefore gives an empty list, with *ok telling it apart
// from a message that had nothing to deliver.
std::vector<std::string> collect(const nio_rx_t &rx, const nio_fmt_t &f, int *ok)
{
    std::vector<std::string> out;
    nio_walk_fail_t fail;
    *ok = nio_walk_message(&rx, &f, nullptr, nullptr, &fail);
    if (*ok)
        nio_walk_message(
            &rx, &f,
            [](void *ctx, const uint8_t *p, uint32_t n) {
                // Packets are not terminated by a zero byte, so the copy goes by length n.
                static_cast<std::vector<std::string> *>(ctx)->emplace_back((const char *)p, n);
            },
            &out, nullptr);
    return out;
}

// One way of framing the packets "ABC" and "hello", with the exact bytes it must give; chksum goes
// to nio_frm_seal as it stands.
struct golden_row {
    const char *name;
    nio_fmt_t fmt;
    int chksum;
    bytes expect;
};

// Version 3: 12 header bytes, then a 4-byte big-endian size before each packet, which starts on a
// multiple of 4: 12+4+3 = 19, one fill byte, 20+4+5 = 29 (0x1D). Version 2: 7 header bytes, 2-byte
// sizes, no fill: 7+2+3+2+5 = 19 (0x13). The checksum makes all bytes add up to 0 modulo 256: in
// version 3 the others sum to 793, which leaves 25, so the last byte is 0xE7.
const golden_row golden[] = {
    {"v3 plain", {1, 0, 0, 0}, 0,
     {0x64, 0x0C, 0x05, 0x07, 0x1D, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
      'A',  'B',  'C',  0x00, 0x00, 0x00, 0x00, 0x05, 'h',  'e',  'l',  'l',  'o'}},
    {"v3 checksum behind", {1, 0, 0, 0}, 1,
     {0x00, 0x0C, 0x05, 0x07, 0x1D, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x03, 'A',  'B',  'C',  0x00, 0x00, 0x00, 0x00, 0x05, 'h',  'e',  'l',  'l',  'o',  0xE7}},
    {"v3 header words of a big-endian peer", {1, 0, 1, 0}, 0,
     {0x64, 0x0C, 0x05, 0x07, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03,
      'A',  'B',  'C',  0x00, 0x00, 0x00, 0x00, 0x05, 'h',  'e',  'l',  'l',  'o'}},
    {"v2 plain", {0, 0, 0, 0}, 0,
     {0x64, 0x07, 0x13, 0x00, 0x05, 0x07, 0x02, 0x03, 0x00, 'A', 'B', 'C', 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'}},
    {"v2 checksum in byte 0", {0, 0, 0, 0}, 1,
     {0xF6, 0x07, 0x13, 0x00, 0x05, 0x07, 0x02, 0x03, 0x00, 'A', 'B', 'C', 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'}},
    {"v2 peer of the other byte order", {0, 1, 1, 0}, 0,
     {0x64, 0x07, 0x00, 0x13, 0x05, 0x07, 0x02, 0x00, 0x03, 'A', 'B', 'C', 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}},
};

TEST(NioFrame, GoldenBytesAndRoundTrip)
{
    for (const golden_row &g : golden) {
        SCOPED_TRACE(g.name);
        // A fresh buffer for each row, so that fill bytes the framing fails to write show up as
        // 0xEE.
        msgbuf m;
        nio_frm_init(m.p(), g.fmt.v3);
        add(m, g.fmt, "ABC");
        add(m, g.fmt, "hello");
        bytes z = zarea_v();
        nio_seal_t seal;
        // 5 and 7 must land in bytes 2 and 3 of version 3, and 4 and 5 of version 2. Compression
        // is allowed here, but these messages are too short for it.
        ASSERT_TRUE(nio_frm_seal(m.p(), &g.fmt, 5, 7, g.chksum, 1, NIO_THRESHOLD_DEFAULT, z.data(), &seal));
        // The length must match first: the next check cuts seal.len bytes out of the buffer. With
        // a version-3 checksum it is 30, the byte behind the message included.
        ASSERT_EQ(seal.len, g.expect.size());
        EXPECT_EQ(bytes(m.b.begin(), m.b.begin() + seal.len), g.expect);
        EXPECT_FALSE(seal.compressed);

        // The receiver reads the table's bytes, not the sender's buffer, so a mistake made alike
        // on both sides cannot cancel out.
        bytes wire = g.expect;
        nio_rx_t rx;
        ASSERT_EQ(nio_rx_open(wire.data(), (uint32_t)wire.size(), &g.fmt, z.data(), &rx), nio_rx_ok);
        EXPECT_EQ(rx.xsq, 5);
        EXPECT_EQ(rx.pckt_cnt, 2u);
        EXPECT_EQ(rx.lrc_form, g.chksum ? (g.fmt.v3 ? nio_lrc_trailer : nio_lrc_header) : nio_lrc_none);
        int ok;
        EXPECT_EQ(collect(rx, g.fmt, &ok), (std::vector<std::string>{"ABC", "hello"}));
        EXPECT_TRUE(ok);
    }
}

TEST(NioFrame, ChecksumFailureIsDetected)
{
    for (const golden_row &g : golden) {
        if (!g.chksum)
            continue;
        SCOPED_TRACE(g.name);
        bytes wire = g.expect;
        // Offset 17 is the 'B' of "ABC" in version 3 and the second 'l' of "hello" in version 2.
        // One flipped bit changes the sum, and no length is touched.
        wire[17] ^= 0x01; /* a bit of a packet */
        bytes z = zarea_v();
        nio_rx_t rx;
        EXPECT_EQ(nio_rx_open(wire.data(), (uint32_t)wire.size(), &g.fmt, z.data(), &rx), nio_rx_lrc);
    }
}

TEST(NioFrame, VersionTwoChecksumThatLooksLikeThePlainMarkerCountsAsNone)
{
    /* Pick a packet byte so that the checksum comes out as 'd'. */
    nio_fmt_t f{0, 0, 0, 0};
    // Raising x by one lowers the checksum by one, so the 256 values give each checksum exactly
    // once. The other bytes sum to 86, and 'd' is 100, so the hit is x = 70: 86 + 70 + 100 = 256.
    for (int x = 0; x < 256; x++) {
        msgbuf m;
        nio_frm_init(m.p(), 0);
        std::string s = "AB";
        s[1] = (char)x;
        add(m, f, s);
        bytes z = zarea_v();
        nio_seal_t seal;
        ASSERT_TRUE(nio_frm_seal(m.p(), &f, 0, 0, 1, 0, NIO_THRESHOLD_DEFAULT, z.data(), &seal));
        if (seal.lrc != NIO_MARK_PLAIN)
            continue;
        nio_rx_t rx;
        ASSERT_EQ(nio_rx_open(m.p(), seal.len, &f, z.data(), &rx), nio_rx_ok);
        // In version 2, byte 0 holds either the marker or the checksum, so a checksum equal to the
        // marker cannot be told from a plain message and goes unchecked.
        EXPECT_EQ(rx.lrc_form, nio_lrc_none);
        return;
    }
    FAIL() << "no byte gave the checksum 'd'";
}

/* One packet making a version-3 message of exactly len bytes. */
void one_packet_of_len(msgbuf &m, const nio_fmt_t &f, uint32_t len, char fillc)
{
    nio_frm_init(m.p(), f.v3);
    // Takes off the header and the 4-byte size; the first packet needs no fill, as 12 is a
    // multiple of 4. len must be at least 16, or the unsigned subtraction wraps. For 1024 the
    // packet has 1008 bytes.
    std::string s(len - NIO_HDRV3_LEN - 4, fillc);
    for (size_t i = 0; i < s.size(); i += 7)
        s[i] = (char)('a' + i % 13); /* compressible, but not trivially */
    add(m, f, s);
    ASSERT_EQ(nio_frm_len(m.p(), 1), len);
}

TEST(NioFrame, CompressionAtTheThresholdRoundTripsThroughZlib)
{
    // The rows sit on both sides of the threshold: 1023 stays plain, 1024 is compressed. The same
    // 1024 bytes stay plain when compression is off or the framing is version 2.
    struct row {
        uint32_t len;
        int compress;
        int chksum;
        int v3;
        int expect_compressed;
    } rows[] = {
        {1023, 1, 0, 1, 0}, {1024, 1, 0, 1, 1}, {1024, 1, 1, 1, 1}, {40000, 1, 1, 1, 1},
        {1024, 0, 0, 1, 0}, {1024, 1, 0, 0, 0}, {NIO_MAX_PLAIN, 1, 1, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "len " << r.len << " compress " << r.compress << " lrc " << r.chksum
                                        << " v3 " << r.v3);
        nio_fmt_t f{(uint8_t)r.v3, 0, 0, 0};
        msgbuf m;
        if (r.v3) {
            one_packet_of_len(m, f, r.len, 'x');
        } else {
            nio_frm_init(m.p(), 0);
            add(m, f, std::string(r.len - NIO_HDRV2_LEN - 2, 'x'));
        }
        // Copied before sealing, because sealing replaces the packets in the buffer with the
        // compressed stream. The packet data starts at 12+4 = 16 in version 3 and at 7+2 = 9 in
        // version 2.
        std::string orig((const char *)m.p() + (r.v3 ? 16 : 9), r.len - (r.v3 ? 16 : 9));
        bytes z = zarea_v();
        nio_seal_t seal;
        ASSERT_TRUE(nio_frm_seal(m.p(), &f, 1, 0, r.chksum, r.compress, NIO_THRESHOLD_DEFAULT, z.data(), &seal));
        EXPECT_EQ(seal.compressed, r.expect_compressed);
        if (r.expect_compressed) {
            EXPECT_LT(seal.msg_len, r.len);
            EXPECT_EQ(m.p()[0], r.chksum ? NIO_MARK_COMPRESSED_LRC : NIO_MARK_COMPRESSED);
        } else if (r.v3) {
            EXPECT_EQ(m.p()[0], r.chksum ? NIO_MARK_PLAIN_LRC : NIO_MARK_PLAIN);
        }
        // msg_len leaves out the version-3 checksum byte behind the message; a version-2 checksum
        // lies in byte 0 and adds no length.
        EXPECT_EQ(seal.len, seal.msg_len + (r.chksum && r.v3 ? 1u : 0u));

        bytes wire(m.b.begin(), m.b.begin() + seal.len);
        // A separate area for the receiver, so that nothing the sender left in z can stand in for
        // inflated data.
        bytes z2 = zarea_v();
        nio_rx_t rx;
        ASSERT_EQ(nio_rx_open(wire.data(), (uint32_t)wire.size(), &f, z2.data(), &rx), nio_rx_ok);
        EXPECT_EQ(rx.compressed, r.expect_compressed);
        // After opening, msg_len is the inflated length, not the number of bytes received.
        EXPECT_EQ(rx.msg_len, r.len);
        int ok;
        auto got = collect(rx, f, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == orig);
    }
}

TEST(NioFrame, IncompressibleMessageIsSentPlain)
{
    nio_fmt_t f{1, 0, 0, 0};
    msgbuf m;
    nio_frm_init(m.p(), 1);
    std::string s(4000, 0);
    uint32_t x = 12345;
    for (char &c : s) {
        // A fixed seed gives the same bytes in every run. The top byte is taken because the low
        // bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 24);
    }
    add(m, f, s);
    bytes z = zarea_v();
    nio_seal_t seal;
    // With the lowest threshold, size cannot be what keeps this message plain.
    ASSERT_TRUE(nio_frm_seal(m.p(), &f, 0, 0, 0, 1, NIO_THRESHOLD_MIN, z.data(), &seal));
    EXPECT_FALSE(seal.compressed);
    EXPECT_EQ(m.p()[0], NIO_MARK_PLAIN);
    EXPECT_EQ(seal.len, 4000u + 16u);
}

/* A version-3 message whose packets are a zlib stream of raw bytes. */
bytes compressed_message(const bytes &plain_pkts, uint32_t cnt, uint8_t marker)
{
    uLongf n = compressBound(plain_pkts.size());
    bytes stream(n);
    // compress2 overwrites n with the real stream size, which the resize below needs. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(compress2(stream.data(), &n, plain_pkts.data(), plain_pkts.size(), 9), Z_OK);
    stream.resize(n);
    bytes w(NIO_HDRV3_LEN);
    w[0] = marker;
    w[1] = NIO_HDRV3_LEN;
    // The length in the header counts the compressed bytes, not the inflated ones.
    uint32_t L = NIO_HDRV3_LEN + (uint32_t)n;
    memcpy(&w[4], &L, 4);
    memcpy(&w[8], &cnt, 4);
    w.insert(w.end(), stream.begin(), stream.end());
    return w;
}

TEST(NioFrame, HostileStreamInflatingBeyondTheLimitIsRefused)
{
    nio_fmt_t f{1, 0, 0, 0};
    // plain is the inflated size without the header, which the limit does count; hence the 12
    // bytes taken off.
    struct row {
        size_t plain;
        nio_rx_sts_t expect;
    } rows[] = {
        {NIO_MAX_MSG - NIO_HDRV3_LEN, nio_rx_ok},       /* exactly the largest message */
        {NIO_MAX_MSG - NIO_HDRV3_LEN + 1, nio_rx_zlib}, /* one byte more */
        {1u << 20, nio_rx_zlib},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.plain);
        /* One packet filling the plain bytes exactly. */
        bytes plain(r.plain, 0);
        // The packet takes all plain bytes but its own 4-byte size, written big-endian as in every
        // version-3 packet.
        uint32_t ps = (uint32_t)r.plain - 4;
        plain[0] = (uint8_t)(ps >> 24), plain[1] = (uint8_t)(ps >> 16), plain[2] = (uint8_t)(ps >> 8),
        plain[3] = (uint8_t)ps;
        bytes w = compressed_message(plain, 1, NIO_MARK_COMPRESSED);
        /* The area is exactly as large as promised: ASan sees any overrun. */
        bytes z(NIO_ZAREA);
        nio_rx_t rx;
        EXPECT_EQ(nio_rx_open(w.data(), (uint32_t)w.size(), &f, z.data(), &rx), r.expect);
        if (r.expect == nio_rx_ok) {
            EXPECT_EQ(rx.msg_len, NIO_MAX_MSG);
            int ok;
            EXPECT_EQ(collect(rx, f, &ok).size(), 1u);
            EXPECT_TRUE(ok);
        } else {
            // Z_BUF_ERROR says that the output area ran out, so the refusal comes from the limit
            // and not from a damaged stream.
            EXPECT_EQ(rx.zlib_code, Z_BUF_ERROR);
        }
    }
    /* Garbage behind the marker. */
    bytes w = {NIO_MARK_COMPRESSED, 12, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    bytes z(NIO_ZAREA);
    nio_rx_t rx;
    // The lengths agree, 12 + 8 = 20, so only the stream can be refused: 1, 2 is no zlib header.
    EXPECT_EQ(nio_rx_open(w.data(), (uint32_t)w.size(), &f, z.data(), &rx), nio_rx_zlib);
}

TEST(NioFrame, VersionTwoMarkerLookalikeIsNeverInflated)
{
    /* A version-2 checksum byte of '}' is a checksum, not a compression marker. */
    nio_fmt_t f{0, 0, 0, 0};
    // As x runs through all values, each checksum comes up once; the other bytes sum to 102, so
    // '}' (125) is met at x = 29.
    for (int x = 0; x < 256; x++) {
        msgbuf m;
        nio_frm_init(m.p(), 0);
        std::string s = "QQ";
        s[1] = (char)x;
        add(m, f, s);
        bytes z = zarea_v();
        nio_seal_t seal;
        ASSERT_TRUE(nio_frm_seal(m.p(), &f, 0, 0, 1, 1, NIO_THRESHOLD_MIN, z.data(), &seal));
        if (seal.lrc != NIO_MARK_COMPRESSED)
            continue;
        nio_rx_t rx;
        ASSERT_EQ(nio_rx_open(m.p(), seal.len, &f, z.data(), &rx), nio_rx_ok);
        EXPECT_FALSE(rx.compressed);
        int ok;
        EXPECT_EQ(collect(rx, f, &ok).size(), 1u);
        return;
    }
    FAIL();
}

TEST(NioFrame, LengthsAreCheckedAgainstTheReceivedBytes)
{
    const bytes v3 = golden[0].expect; /* hdr_msg_len 29 */
    nio_fmt_t f3{1, 0, 0, 0}, f2{0, 0, 0, 0};
    // Takes the message by value, so each row changes its own copy; calls can be nested to set two
    // bytes.
    auto with = [](bytes b, size_t off, uint8_t v) {
        b[off] = v;
        return b;
    };
    bytes longer = v3;
    longer.insert(longer.end(), 5, 0x55);
    // excess is compared for accepted messages only. Five bytes too many count as 4, because one
    // byte behind the message is allowed for: 34 - 29 - 1.
    struct row {
        const char *name;
        bytes b;
        const nio_fmt_t *f;
        nio_rx_sts_t expect;
        uint32_t excess;
    } rows[] = {
        {"one byte short", bytes(v3.begin(), v3.end() - 1), &f3, nio_rx_short, 0},
        {"shorter than a header", bytes(v3.begin(), v3.begin() + 11), &f3, nio_rx_short, 0},
        {"empty", bytes(), &f3, nio_rx_short, 0},
        {"five bytes too long", longer, &f3, nio_rx_ok, 4},
        {"header length below 12", with(v3, 1, 11), &f3, nio_rx_badhdr, 0},
        {"header length beyond the message", with(v3, 1, 200), &f3, nio_rx_badhdr, 0},
        {"message length below the header", with(with(v3, 4, 8), 1, 8), &f3, nio_rx_badhdr, 0},
        {"message length beyond the bytes", with(v3, 5, 0x10), &f3, nio_rx_short, 0},
        {"v2 interrupt message", bytes{1, 2, 3, 4}, &f2, nio_rx_interrupt, 0},
        {"v2 shorter than its header", bytes{0x64, 7, 6, 0, 0, 0}, &f2, nio_rx_short, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes b = r.b;
        // Gives the empty row a real address too; data() of a vector without storage may be null.
        b.reserve(b.size() + 1);
        bytes z = zarea_v();
        nio_rx_t rx;
        EXPECT_EQ(nio_rx_open(b.data(), (uint32_t)b.size(), r.f, z.data(), &rx), r.expect);
        if (r.expect == nio_rx_ok) {
            EXPECT_EQ(rx.excess, r.excess);
        }
    }
}

TEST(NioFrame, MalformedPacketLayoutFailsTheWholeWalk)
{
    nio_fmt_t f3{1, 0, 0, 0};
    /* {name, byte offset to set, value, hdr_msg_len, pckt_cnt} on the golden v3 message */
    struct row {
        const char *name;
        uint32_t msg_len;
        uint32_t cnt;
        int poke_off;
        uint8_t poke;
    } rows[] = {
        {"3 bytes left over", 32, 2, -1, 0},
        {"one packet too many", 29, 3, -1, 0},
        {"count far beyond the bytes", 29, 0xFFFFFFFFu, -1, 0},
        {"packet size beyond the message", 29, 2, 15, 0x20},
        {"packet size near 4 GiB", 29, 2, 12, 0xFF},
        {"fewer packets than bytes", 29, 1, -1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes w = golden[0].expect;
        // Growing to 32 adds three zero bytes; the header length is then set to match, so that
        // opening succeeds and the fault is left for the walk to find.
        w.resize(r.msg_len, 0);
        memcpy(&w[4], &r.msg_len, 4);
        memcpy(&w[8], &r.cnt, 4);
        // Byte 15 is the lowest of the first packet's size, making it 32 in a message of 29; byte
        // 12 is the highest, making it 0xFF000003.
        if (r.poke_off >= 0)
            w[(size_t)r.poke_off] = r.poke;
        bytes z = zarea_v();
        nio_rx_t rx;
        ASSERT_EQ(nio_rx_open(w.data(), (uint32_t)w.size(), &f3, z.data(), &rx), nio_rx_ok);
        int calls = 0;
        nio_walk_fail_t fail;
        EXPECT_FALSE(nio_walk_message(&rx, &f3, nullptr, nullptr, &fail));
        EXPECT_EQ(fail.ind[1], (int32_t)r.msg_len);
        // The count is reported as a signed number, so 0xFFFFFFFF comes back as -1.
        EXPECT_EQ(fail.ind[5], (int32_t)r.cnt);
        int ok;
        // In several rows "ABC" is intact ahead of the fault, yet not even that may be delivered.
        EXPECT_TRUE(collect(rx, f3, &ok).empty());
        EXPECT_FALSE(ok);
        (void)calls;
    }
}

TEST(NioFrame, BufferLimitsAndAlignment)
{
    nio_fmt_t f3{1, 0, 0, 0}, f2{0, 0, 0, 0};
    msgbuf m;
    nio_frm_init(m.p(), 1);
    EXPECT_TRUE(nio_frm_fits(m.p(), 1, NIO_MAX_PCKT));
    EXPECT_FALSE(nio_frm_fits(m.p(), 1, NIO_MAX_PCKT + 1));
    const nio_piece_t a[] = {{"a", 1}, {nullptr, 0}}, bc[] = {{"bc", 2}, {nullptr, 0}};
    // The result is the number of bytes the message grew by: a 4-byte size and one byte of data.
    EXPECT_EQ(nio_frm_add(m.p(), &f3, a, 1), 5u);
    /* the second packet starts on a multiple of 4: 3 fill bytes */
    EXPECT_EQ(nio_frm_add(m.p(), &f3, bc, 2), 9u);
    // 12 + 5 = 17, filled to 20, then 4 + 2 gives 26.
    EXPECT_EQ(nio_frm_len(m.p(), 1), 26u);
    /* a packet ending beyond NIO_MAX_PLAIN must go to a new buffer */
    EXPECT_TRUE(nio_frm_fits(m.p(), 1, NIO_MAX_PLAIN - 28 - 4));
    // The next packet would start at 28, that is 26 rounded up, with its data at 32. A size of
    // NIO_MAX_PLAIN - 32 ends exactly at the limit; this one is a byte longer.
    EXPECT_FALSE(nio_frm_fits(m.p(), 1, NIO_MAX_PLAIN - 28 - 3));

    // Starting the buffer again drops both packets; the count below would otherwise be off.
    nio_frm_init(m.p(), 0);
    // Version 2 keeps its packet count in one byte, so 255 is the most it can hold. These packets
    // take only 7 + 255 * 3 = 772 bytes, so the next one is refused for the count, not for room.
    for (int i = 0; i < 255; i++) {
        ASSERT_TRUE(nio_frm_fits(m.p(), 0, 1));
        nio_frm_add(m.p(), &f2, a, 1);
    }
    EXPECT_EQ(nio_frm_count(m.p(), 0), 255u);
    EXPECT_FALSE(nio_frm_fits(m.p(), 0, 1));
}

} // namespace
