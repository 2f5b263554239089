// CRC-32C computed bit by bit (reflected polynomial 0x82F63B78), the
// reference the journal's table and instruction forms are held against.
// crc carries the running value, not inverted: start with 0xFFFFFFFF and
// invert at the end for the standard check value.
#ifndef ZEB_TESTS_COMMON_CRC32C_REF_H
#define ZEB_TESTS_COMMON_CRC32C_REF_H

#include <cstddef>
#include <cstdint>

inline uint32_t crc32c_bits(uint32_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
}

#endif
