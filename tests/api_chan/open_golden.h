// Open requests written out byte by byte from the documented layout, without
// the library's structs, so that the library's builder (test_api_chan) and
// the ACP's reader (test_api_chan_acp) are both held to the same bytes.
#ifndef ZEB_TESTS_API_CHAN_OPEN_GOLDEN_H
#define ZEB_TESTS_API_CHAN_OPEN_GOLDEN_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace open_golden {

inline void put32(std::vector<uint8_t> &m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        m[at + i] = (uint8_t)(v >> (8 * i));
}

inline void put_str(std::vector<uint8_t> &m, size_t at, const char *s)
{
    std::memcpy(&m[at], s, std::strlen(s));
}

inline uint32_t get32(const std::vector<uint8_t> &m, size_t at)
{
    return (uint32_t)m[at] | (uint32_t)m[at + 1] << 8 | (uint32_t)m[at + 2] << 16 | (uint32_t)m[at + 3] << 24;
}

constexpr const char *fac = "DCLFAC";
constexpr const char *rcp = "RCP*";
constexpr const char *acc = "acc";
constexpr const char *prt = "PRT_1";
// {253, 1, 254, 4, 252, 7, 255}: ZEB events 1 to 4, user event 7.
constexpr uint8_t events[] = {253, 1, 254, 4, 252, 7, 255};
constexpr uint32_t u_low = 10, u_high = 20; // segment 0: unsigned, 4 bytes at offset 0
constexpr int32_t s_low = -5, s_high = 5;   // segment 1: signed, 4 bytes at offset 4

// The fixed 748 bytes common to every open.
inline std::vector<uint8_t> head(uint32_t len, uint32_t pid, uint32_t ipc, uint32_t chanword, uint32_t flags,
                                 uint32_t nsegs, const char *prtnam)
{
    std::vector<uint8_t> m(len, 0);
    put32(m, 0, pid);
    put32(m, 4, ipc);
    put32(m, 8, chanword);
    put32(m, 20, flags);
    put_str(m, 24, fac);
    put_str(m, 56, rcp);
    m[88] = 0x1E;  // ZEB events 1, 2, 3, 4
    m[344] = 0x80; // user event 7
    put_str(m, 600, acc);
    put32(m, 632, nsegs);
    put_str(m, 652, prtnam);
    return m;
}

// A server of partition PRT_1 keyed on two 4-byte segments: 788 bytes, the
// low bounds at 772, the high bounds at 780.
inline std::vector<uint8_t> server(uint32_t pid, uint32_t ipc, uint32_t chanword)
{
    std::vector<uint8_t> m = head(788, pid, ipc, chanword, 0x2, 2, prt);
    put32(m, 748, 1); // unsigned
    put32(m, 752, 4);
    put32(m, 756, 0);
    put32(m, 760, 0); // signed
    put32(m, 764, 4);
    put32(m, 768, 4);
    put32(m, 772, u_low);
    put32(m, 776, (uint32_t)s_low);
    put32(m, 780, u_high);
    put32(m, 784, (uint32_t)s_high);
    return m;
}

// A plain client: the 748 bytes alone.
inline std::vector<uint8_t> client(uint32_t pid, uint32_t ipc, uint32_t chanword)
{
    return head(748, pid, ipc, chanword, 0x1, 0, "");
}

// A FOREIGN_TM client: one descriptor {5, 0, 0}, no bounds, 760 bytes.
inline std::vector<uint8_t> ftm_client(uint32_t pid, uint32_t ipc, uint32_t chanword)
{
    std::vector<uint8_t> m = head(760, pid, ipc, chanword, 0x4001, 1, "");
    put32(m, 748, 5);
    return m;
}

} // namespace open_golden

#endif
