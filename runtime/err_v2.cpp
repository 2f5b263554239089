// Translation between current statuses and the completion codes of the older
// (version 2) interface, for peers and applications that still speak it.
//
// A version-2 code is 32 bits: severity in bits 0-2 (W S E I F as today),
// message number in bits 3-14, bit 15 set, facility 11 in bits 16-27; the
// older interface's success is the plain code 1.  Only codes whose meaning
// is known are listed: a guessed code would make an older peer print the
// wrong message, while an unknown one passes through unchanged and is
// traced.
#include "runtime/err.h"

#include <algorithm>
#include <array>

namespace {

struct err__v2_to_v3_t {
    uint32_t v2;
    zeb_status_t v3;
};

struct err__v3_to_v2_t {
    zeb_status_t v3; // compared by message number; all of subsystem zeb
    uint32_t v2;
};

// Sorted by code for binary search.  Several older codes may name one
// status.
constexpr err__v2_to_v3_t err__v2_to_v3[] = {
    {0x000B801Au, ZEB_STS_CHANOTOPE},
    {0x000B8022u, ZEB_STS_CHNOTACTIVE},
    {0x000B802Au, ZEB_STS_TXACTIVE},
    {0x000B8032u, ZEB_STS_NOCHANOPEN},
    {0x000B803Au, ZEB_STS_TXNOTACT},
    {0x000B8042u, ZEB_STS_ABORTINPROG},
    {0x000B804Au, ZEB_STS_COMMITINPROG},
    {0x000B805Au, ZEB_STS_TXNOTACT},
    {0x000B8072u, ZEB_STS_TRUNCATED},
    {0x000B8082u, ZEB_STS_INVCHANNEL},
    {0x000B808Au, ZEB_STS_INVACCESS},
    {0x000B8092u, ZEB_STS_INVFACNAM},
    {0x000B809Au, ZEB_STS_INVNUMSEG},
    {0x000B80A2u, ZEB_STS_INVMESSAGE},
    {0x000B80AAu, ZEB_STS_INVBUFLEN},
    {0x000B80B2u, ZEB_STS_INVEVTNUM},
    {0x000B80C2u, ZEB_STS_INVFLAGS},
    {0x000B80EAu, ZEB_STS_FUNCNOTSUP},
    {0x000B8122u, ZEB_STS_NOACP},
    {0x000B8128u, ZEB_STS_ABORT},
    {0x000B8130u, ZEB_STS_DCLNOTTERM},
    {0x000B8140u, ZEB_STS_SHUTDOWN},
    {0x000B8153u, ZEB_STS_SYNCHCOMM},
    {0x000B815Bu, ZEB_STS_ABORTPEND},
    {0x000B8171u, ZEB_STS_COMMIT},
    {0x000B81C3u, ZEB_STS_NOCHANOPEN},
    {0x000B8641u, ZEB_STS_STARTTX},
    {0x000B8649u, ZEB_STS_VOTETX},
    {0x000B8672u, ZEB_STS_SRVABOTX},
    {0x000B86F9u, ZEB_STS_STATXREC},
    {0x000B8C81u, ZEB_STS_ZEBSTART},
    {0x000B8C89u, ZEB_STS_ZEBSTOP},
    {0x000B8C91u, ZEB_STS_FACADDED},
    {0x000B996Au, ZEB_STS_TXNOTACT},
    {0x000B99FAu, ZEB_STS_INVKSTYPE},
    {0x000BA592u, ZEB_STS_UNKNOFAC},
    {0x000BA632u, ZEB_STS_INVKSLENGTH},
    {0x000BABEAu, ZEB_STS_NOTRECOGNISED},
    {0x000BABFAu, ZEB_STS_ALRDCNCTD},
    {0x000BAC02u, ZEB_STS_ALRINPRGS},
    {0x000BAC0Au, ZEB_STS_PROTOCOL},
    {0x000BACFAu, ZEB_STS_NODISOLATED},
    {0x000BDDE2u, ZEB_STS_INSVIRMEM},
};

// Sorted by message number for binary search; one row per status.
constexpr err__v3_to_v2_t err__v3_to_v2[] = {
    {ZEB_STS_NODISOLATED, 0x000BACFAu},
    {ZEB_STS_CHNOTACTIVE, 0x000B8022u},
    {ZEB_STS_NOCHANOPEN, 0x000B8032u},
    {ZEB_STS_SHUTDOWN, 0x000B8140u},
    {ZEB_STS_DCLNOTTERM, 0x000B8130u},
    {ZEB_STS_COMMITINPROG, 0x000B804Au},
    {ZEB_STS_ABORTINPROG, 0x000B8042u},
    {ZEB_STS_TXACTIVE, 0x000B802Au},
    {ZEB_STS_INVMESSAGE, 0x000B80A2u},
    {ZEB_STS_CHANOTOPE, 0x000B801Au},
    {ZEB_STS_INSVIRMEM, 0x000BDDE2u},
    {ZEB_STS_TRUNCATED, 0x000B8072u},
    {ZEB_STS_TXNOTACT, 0x000B8022u},
    {ZEB_STS_FUNCNOTSUP, 0x000B80EAu},
    {ZEB_STS_INVMSGLEN, 0x000B80AAu},
    {ZEB_STS_INVKSLENGTH, 0x000BA632u},
    {ZEB_STS_INVKSTYPE, 0x000B99FAu},
    {ZEB_STS_INVNUMSEG, 0x000B809Au},
    {ZEB_STS_INVEVTNUM, 0x000B80B2u},
    {ZEB_STS_INVFLAGS, 0x000B80C2u},
    {ZEB_STS_INVCHANNEL, 0x000B8082u},
    {ZEB_STS_SRVABOTX, 0x000B8672u},
    {ZEB_STS_UNKNOFAC, 0x000BA592u},
    {ZEB_STS_PROTOCOL, 0x000BAC0Au},
    {ZEB_STS_ALRINPRGS, 0x000BAC02u},
    {ZEB_STS_ALRDCNCTD, 0x000BABFAu},
    {ZEB_STS_NOTRECOGNISED, 0x000BABEAu},
    {ZEB_STS_SYNCHCOMM, 0x000B8153u},
    {ZEB_STS_ABORT, 0x000B8128u},
    {ZEB_STS_NOACP, 0x000B8122u},
    {ZEB_STS_INVBUFLEN, 0x000B80AAu},
    {ZEB_STS_INVFACNAM, 0x000B8092u},
    {ZEB_STS_INVACCESS, 0x000B808Au},
    {ZEB_STS_ZEBSTART, 0x000B8C81u},
    {ZEB_STS_ZEBSTOP, 0x000B8C89u},
    {ZEB_STS_FACADDED, 0x000B8C91u},
    {ZEB_STS_COMMIT, 0x000B8171u},
    {ZEB_STS_STARTTX, 0x000B8641u},
    {ZEB_STS_VOTETX, 0x000B8649u},
    {ZEB_STS_STATXREC, 0x000B86F9u},
    {ZEB_STS_OK, 0x00000001u},
    {ZEB_STS_ABORTPEND, 0x000B815Bu},
};

constexpr bool err__is_v2_code(uint32_t v2)
{
    return (v2 & 0xF0000000u) == 0 && ((v2 >> 16) & 0xFFFu) == 11 && (v2 & 0x8000u) != 0 &&
           (v2 & 7u) <= ZEB_SEV_F;
}

constexpr bool err__v2_table_ok()
{
    for (size_t i = 0; i < std::size(err__v2_to_v3); i++) {
        if (!err__is_v2_code(err__v2_to_v3[i].v2) || ZEB_STS_SBS(err__v2_to_v3[i].v3) != ZEB_SBS_ZEB)
            return false;
        if (i > 0 && err__v2_to_v3[i - 1].v2 >= err__v2_to_v3[i].v2)
            return false;
    }
    return true;
}

constexpr bool err__v3_table_ok()
{
    for (size_t i = 0; i < std::size(err__v3_to_v2); i++) {
        const err__v3_to_v2_t &r = err__v3_to_v2[i];
        if (ZEB_STS_SBS(r.v3) != ZEB_SBS_ZEB || (r.v2 != 1 && !err__is_v2_code(r.v2)))
            return false;
        if (i > 0 && ZEB_STS_MSGNO(err__v3_to_v2[i - 1].v3) >= ZEB_STS_MSGNO(r.v3))
            return false;
    }
    return true;
}

static_assert(err__v2_table_ok(), "version-2 codes: facility 11, bit 15, ascending");
static_assert(err__v3_table_ok(), "current statuses: subsystem zeb, ascending message numbers");

} // namespace

zeb_status_t err_v2cc_to_v3status(uint32_t v2cc)
{
    const err__v2_to_v3_t *end = std::end(err__v2_to_v3);
    const err__v2_to_v3_t *it = std::lower_bound(
        std::begin(err__v2_to_v3), end, v2cc,
        [](const err__v2_to_v3_t &row, uint32_t code) { return row.v2 < code; });
    if (it == end || it->v2 != v2cc) {
        ZEB_TRACE(env_sbs_err, "Untranslatable V2 condition code: %d", (int)v2cc);
        return (zeb_status_t)v2cc;
    }
    // Failures from older peers are reported in their fatal form, as the
    // current code that received them would have raised them.
    return zeb_sts_failed(it->v3) ? ZEB_STS_FATAL(it->v3) : it->v3;
}

uint32_t err_v3status_to_v2cc(zeb_status_t status)
{
    if (ZEB_STS_SBS(status) == ZEB_SBS_ZEB && ((uint32_t)status & 0xFF00u) == 0) {
        const err__v3_to_v2_t *end = std::end(err__v3_to_v2);
        int32_t n = ZEB_STS_MSGNO(status);
        const err__v3_to_v2_t *it = std::lower_bound(
            std::begin(err__v3_to_v2), end, n,
            [](const err__v3_to_v2_t &row, int32_t no) { return ZEB_STS_MSGNO(row.v3) < no; });
        if (it != end && ZEB_STS_MSGNO(it->v3) == n)
            return it->v2;
    }
    // The kernel's own translation knows no further codes on this platform.
    ZEB_TRACE(env_sbs_err, "Untranslatable V3 condition code: %d", (int)status);
    return (uint32_t)status;
}
