// The journal driver: this test program started again as a child process
// of its own node root, doing journal calls that the parent sends it as
// lines on a pipe and answering each with one line.  The parent owns the
// files and the model of what must be on disk; the child only calls the
// journal, so a SIGKILL can land between any two calls (or between a
// flush request and its completion).
//
// Commands (one line each) and answers:
//   create <desired> <max>        -> created <sts>
//   open                          -> opened <sts>
//   write <entry> <r1loc> <class> <len> <seed>
//                                 -> wrote <sts> <entry> <r1loc>
//      data: the 8 bytes of seed (little-endian), then byte i = drv_byte(seed, i)
//   delete <entry> <r1loc> <mask> -> deleted <sts>
//   flush                         -> flushed <sts> <ticket> <event ticket>
//      (waits for the flush event covering the ticket; NOFLUSH answers at once)
//   flushreq                      -> flushreq <sts> <ticket>   (does not wait)
//   pump <ms>                     -> pumped <highest event ticket so far>
//   dump                          -> rec <entry> <r1loc> <recnr> <class> <len> <seed> <hash> <version>
//                                    end <sts> <records>
//   usage                         -> usage <sts> <max> <total> <used>
//   close                         -> closed <sts>
//   quit                          -> (exits 0)
// Numbers are decimal except statuses and locations (hex, no prefix).
#ifndef ZEB_TESTS_JNL_JNL_DRV_H
#define ZEB_TESTS_JNL_JNL_DRV_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The driver reads commands on this descriptor and answers on the next.
constexpr int kDrvCmdFd = 3;
constexpr int kDrvAnsFd = 4;

// Data byte i (i >= 8) of a record written with seed.
inline uint8_t drv_byte(uint64_t seed, uint32_t i)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return (uint8_t)(x & 0xFF);
}

// A record's data: its seed (when it has room) and the pattern.
inline std::vector<uint8_t> drv_data(uint64_t seed, uint32_t len)
{
    std::vector<uint8_t> d(len);
    for (uint32_t i = 0; i < len; i++)
        d[i] = i < 8 ? (uint8_t)(seed >> (8 * i)) : drv_byte(seed, i);
    return d;
}

inline uint64_t drv_hash(const uint8_t *p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

#endif
