// The terminal-capability reader on arbitrary text: a termcap file is
// outside input (any file TERMCAP names, or TERMCAP's value itself).  The
// entry search, the tc chain and the value decoder must stay inside their
// buffers, end, and give NUL-terminated results of bounded length.
#include "cif/cif_tio.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *fuzz__caps[] = {"k1", "k;", "kl", "ku", "cm", "tc", "is", "le", "k ", "ks"};

void fuzz__check_value(const char *v)
{
    if (v != nullptr && std::strlen(v) >= 1024)
        abort();
}

} // namespace

// Input: byte 0 the output size class, then "term NUL file text".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t out_sizes[] = {2, 16, 256, 32768};
    const size_t out_size = out_sizes[data[0] & 3];
    const char *rest = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    const void *nul = std::memchr(rest, '\0', n);
    const size_t term_len = nul != nullptr ? (size_t)(static_cast<const char *>(nul) - rest) : 0;
    const std::string term(rest, term_len);
    // An exact copy of the file text, so that a read past it is caught.
    const size_t text_at = nul != nullptr ? term_len + 1 : 0;
    std::vector<char> text(rest + text_at, rest + n);

    std::vector<char> out(out_size);
    const int found = tiotermcap_find_entry(text.data(), text.size(), term.c_str(), out.data(), out.size());
    if (found != 0 && found != 1)
        abort();
    if (found) {
        if (std::memchr(out.data(), '\0', out.size()) == nullptr)
            abort();
        for (const char *cap : fuzz__caps)
            fuzz__check_value(tiotermcap__getstr(cap, out.data()));
    }
    // The text itself as an entry (TERMCAP's value when it is no path).
    std::string entry(text.begin(), text.end());
    entry = entry.c_str();
    for (const char *cap : fuzz__caps)
        fuzz__check_value(tiotermcap__getstr(cap, entry.c_str()));
    if (!entry.empty() && entry[0] != '/' && setenv("TERMCAP", entry.c_str(), 1) == 0) {
        const int loaded = tio_load_termcap(term.empty() ? nullptr : term.c_str());
        if (loaded != 1)
            abort();
        for (uint32_t k = 0; k < 138; k++)
            if (std::strlen(tio_key_current_sequence(k)) >= 32)
                abort();
        for (int i = 0; i < 20; i++)
            if (std::strlen(tio_output_capability(i)) >= 64)
                abort();
        unsetenv("TERMCAP");
    }
    return 0;
}
