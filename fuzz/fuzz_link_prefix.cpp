// The link reader's framing: arbitrary bytes, cut at arbitrary places, go
// through the length-prefix and body assembly and the request-head
// assembly of raw links.  The first bytes of the input choose the mode, the
// starting buffer size and the cuts; the reader must never read or write
// outside its buffer, whatever the lengths on the wire say.
#include "knl/knl_link.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const bool allow_raw = (data[0] & 1) != 0;
    const bool in_place = (data[0] & 2) != 0; // bodies received straight into the buffer
    const int32_t start = (int32_t)(data[0] >> 2) * 64; // 0 .. 4032
    const uint8_t cut = data[1] | 1;
    data += 2;
    size -= 2;

    std::vector<char> buf((size_t)start);
    knl_link_rx_t rx;
    knl_link_rx_init(&rx, start > 0 ? buf.data() : nullptr, start, allow_raw ? 1 : 0);
    size_t off = 0;
    unsigned seed = cut;
    while (off < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % cut;
        if (n > size - off)
            n = size - off;
        size_t pos = 0;
        while (pos < n) {
            char *at = nullptr;
            int32_t room = knl_link_rx_body_room(&rx, &at);
            knl_link_rx_sts_t s;
            if (in_place && room > 0) {
                int32_t k = (int32_t)(n - pos) < room ? (int32_t)(n - pos) : room;
                std::memcpy(at, data + off + pos, (size_t)k);
                pos += (size_t)k;
                s = knl_link_rx_body_filled(&rx, k);
            } else {
                size_t used = 0;
                s = knl_link_rx_feed(&rx, data + off + pos, n - pos, &used);
                if (used > n - pos)
                    abort();
                pos += used;
            }
            if (s == knl_link_rx_message) {
                if (rx.msglen < 0 || rx.msglen > rx.bufsiz || (!rx.raw && rx.msglen > KNL_LINK_MAX_MSG) ||
                    (rx.raw && rx.msglen > KNL_LINK_RAW_MAX))
                    abort();
                volatile char sink = rx.msglen > 0 ? rx.buf[rx.msglen - 1] : 0;
                (void)sink;
                knl_link_rx_next(&rx);
            } else if (s == knl_link_rx_grow) {
                int32_t need = knl_link_rx_need(&rx);
                if (need <= rx.bufsiz || need > 65536)
                    abort();
                std::vector<char> nb((size_t)knl_link_rx_grow_size(need));
                if (rx.curlen > 0)
                    std::memcpy(nb.data(), buf.data(), (size_t)rx.curlen);
                buf.swap(nb);
                rx.buf = buf.data();
                rx.bufsiz = (int32_t)buf.size();
            } else if (s == knl_link_rx_bad_length || s == knl_link_rx_too_long) {
                return 0; // the link would break here
            } else if (s != knl_link_rx_more) {
                abort();
            }
        }
        off += n;
    }
    return 0;
}
