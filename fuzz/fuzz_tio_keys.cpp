// The terminal's key decoder on arbitrary bytes: what the terminal sends is
// outside input (a paste, a hostile program writing to the terminal, line
// noise).  The decoder must never read past its input, must always make
// progress, and must give the same keys however the bytes are split into
// reads.  A key it rewrites must be one of the key table's sequences.
#include "knl/knl_tio.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decodes what is pending; at_end only after the last byte.
void fuzz__drain(std::string &pending, int at_end, std::vector<std::string> &keys)
{
    while (!pending.empty()) {
        char out[KNLTIO_MAX_SEQUENCE];
        size_t used = 0;
        // A copy of exactly the pending bytes, so that a read past them is
        // caught by the sanitizer.
        std::vector<uint8_t> in(pending.begin(), pending.end());
        int n = knltio_decode_key(in.data(), in.size(), at_end, &used, out, sizeof out);
        if (n < 0)
            abort();
        if (n == 0) {
            // Only the start of a sequence waits, and never at the end.
            if (at_end || in[0] != 0x1b || used != 0 || in.size() >= KNLTIO_MAX_SEQUENCE)
                abort();
            return;
        }
        if (used == 0 || used > in.size() || (size_t)n > KNLTIO_MAX_SEQUENCE)
            abort();
        std::string key(out, (size_t)n);
        std::string raw(pending, 0, used);
        if (key != raw && knltio_lookup_capability(knltio_by_sequence, key.c_str(), 0) == nullptr)
            abort();
        keys.push_back(key);
        pending.erase(0, used);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses where the input is cut into reads.
    const uint8_t cut = data[0];
    data++;
    size--;

    std::vector<std::string> whole, pieces;
    std::string pending(reinterpret_cast<const char *>(data), size);
    fuzz__drain(pending, 0, whole);
    fuzz__drain(pending, 1, whole);

    pending.clear();
    size_t step = (cut & 7) + 1;
    for (size_t i = 0; i < size; i += step) {
        pending.append(reinterpret_cast<const char *>(data) + i, i + step <= size ? step : size - i);
        fuzz__drain(pending, 0, pieces);
    }
    fuzz__drain(pending, 1, pieces);
    if (whole != pieces)
        abort();
    return 0;
}
