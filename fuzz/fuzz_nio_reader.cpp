// The link-message reader: arbitrary bytes taken as one received message
// from a version-3 or a version-2 peer, with or without conversion of the
// header words and of the packet prefixes, possibly compressed and
// checksummed.  Byte 0 chooses the peer; the rest is the message.  The
// reader must never read or write outside the received bytes or the
// decompression area, and every packet a successful walk hands out must
// lie inside the message.  A message that opens is also walked a second
// time by the sender's own framing: its packets, re-framed and re-opened,
// must come back the same.
#include "ncf/nio_int.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct fuzz__ctx {
    const uint8_t *lo, *hi;
    std::vector<std::vector<uint8_t>> pkts;
};

void fuzz__pckt(void *c, const uint8_t *p, uint32_t n)
{
    fuzz__ctx *x = static_cast<fuzz__ctx *>(c);
    if (p < x->lo || p + n > x->hi)
        abort();
    x->pkts.emplace_back(p, p + n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > NIO_MAX_MSG + 64)
        return 0;
    nio_fmt_t f{};
    f.v3 = (data[0] & 1) ? 1 : 0;
    f.swap_hdr = (data[0] & 2) ? 1 : 0;
    f.swap_pfx = (data[0] & 4) ? 1 : 0;
    f.self = (data[0] & 8) ? 1 : 0;
    // exactly the received bytes, so that ASan sees any overrun
    std::vector<uint8_t> buf(data + 1, data + size);
    static std::vector<uint8_t> zarea(NIO_ZAREA);
    nio_rx_t rx;
    if (nio_rx_open(buf.data(), (uint32_t)buf.size(), &f, zarea.data(), &rx) != nio_rx_ok)
        return 0;
    const uint8_t *lo = rx.msg, *hi = rx.msg + rx.msg_len;
    if (rx.msg == buf.data() ? rx.msg_len > buf.size() : rx.msg_len > NIO_ZAREA)
        abort();
    fuzz__ctx ctx{lo, hi, {}};
    if (!nio_walk_message(&rx, &f, nullptr, nullptr, nullptr))
        return 0;
    nio_walk_message(&rx, &f, fuzz__pckt, &ctx, nullptr);
    if (ctx.pkts.size() != rx.pckt_cnt)
        abort();

    // Re-frame what fits into one message of our own and read it back.
    static std::vector<uint8_t> out(NIO_NWB_MSG + 1);
    nio_frm_init(out.data(), f.v3);
    size_t taken = 0;
    for (const auto &p : ctx.pkts) {
        if (!nio_frm_fits(out.data(), f.v3, (uint32_t)p.size()))
            break;
        nio_piece_t pc[2] = {{p.data(), (uint32_t)p.size()}, {nullptr, 0}};
        nio_frm_add(out.data(), &f, pc, (uint32_t)p.size());
        taken++;
    }
    if (taken == 0)
        return 0;
    nio_seal_t seal;
    if (!nio_frm_seal(out.data(), &f, rx.xsq, 0, data[0] & 16, data[0] & 32, NIO_THRESHOLD_MIN, zarea.data(), &seal))
        abort();
    std::vector<uint8_t> back(out.begin(), out.begin() + seal.len);
    static std::vector<uint8_t> zarea2(NIO_ZAREA);
    nio_rx_t rx2;
    if (nio_rx_open(back.data(), (uint32_t)back.size(), &f, zarea2.data(), &rx2) != nio_rx_ok)
        abort();
    fuzz__ctx ctx2{rx2.msg, rx2.msg + rx2.msg_len, {}};
    if (!nio_walk_message(&rx2, &f, fuzz__pckt, &ctx2, nullptr) || ctx2.pkts.size() != taken)
        abort();
    for (size_t i = 0; i < taken; i++)
        if (ctx2.pkts[i] != ctx.pkts[i])
            abort();
    return 0;
}
