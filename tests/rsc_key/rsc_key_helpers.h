// Builders of descriptors and packed bound bytes for the key tests.
#ifndef ZEB_TESTS_RSC_KEY_HELPERS_H
#define ZEB_TESTS_RSC_KEY_HELPERS_H

#include "rsc/rsc_key.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace rsc_key_test {

using bytes = std::vector<uint8_t>;

inline rsc_ksd_t ksd(uint32_t kind, uint32_t len, uint32_t off)
{
    rsc_ksd_t k;
    // The count of 4 takes in the terminating zero, so the tag fills four bytes.
    memcpy(k.ksd_blid, "ksd", 4);
    k.ksd_dtyp = kind;
    k.ksd_length = len;
    k.ksd_offset = off;
    return k;
}

// Copies the object's own bytes, so multi-byte values come out in the host's byte order and T must
// be trivially copyable.
template <typename T> bytes raw(T v)
{
    bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}
inline bytes u16(uint16_t v) { return raw(v); }
inline bytes u32(uint32_t v) { return raw(v); }
inline bytes s32(int32_t v) { return raw(v); }
inline bytes u64(uint64_t v) { return raw(v); }
inline bytes s64(int64_t v) { return raw(v); }
inline bytes str(const char *s) { return bytes(s, s + strlen(s)); }
// For text with zero bytes inside, where strlen would stop early.
inline bytes str(const char *s, size_t n) { return bytes(s, s + n); }

template <typename... B> bytes cat(const bytes &first, const B &...rest)
{
    bytes out = first;
    // Every further argument must itself be a bytes object, since its address is taken.
    for (const bytes *b : std::initializer_list<const bytes *>{&rest...})
        out.insert(out.end(), b->begin(), b->end());
    return out;
}

} // namespace rsc_key_test

#endif
