// libFuzzer target for record marshalling: records and message tails arrive
// from other nodes.  The input chooses a record type (or carries a
// descriptor of its own, as a message tail does), an architecture pair and
// direction (or raw flags), and a buffer size; the rest are the bytes.
// Every area is allocated at exactly its size, so any read or write past it
// is caught by the sanitizers.  Checks:
//   - a status that is not OK leaves the record or buffer untouched;
//   - an accepted record reports a length within the bytes it was given,
//     equal to what ddc_marshal_size says;
//   - buffer -> record -> buffer gives the buffer's length back, and on a
//     packed buffer side the same bytes (packed has no padding to lose);
//     with no conversion bit the way back is a plain copy of the record.
#include "runtime/ddc.h"
#include "runtime/env_sbs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct fz_type_t {
    const char *name;
    int32_t dtype;
    uint32_t size, align;
    const char *descriptor;
};

constexpr int32_t FZ = DDC_DTYPE(env_sbs_orr, 0);
const fz_type_t fz_types[] = {
    {"orr_fz_colour_t", FZ + 1, 4, 4, "E(red,green,blue)"},
    {"orr_fz_attr_t", FZ + 2, 4, 4, "%5FL(a,b,c,d,e)bits"},
    {"orr_fz_pair_t", FZ + 3, 4, 2, "%UWw%UBb"},
    {"orr_fz_all_t", FZ + 4, 80, 8,
     "%UBub%ULul%SBsb%SLsl%UWuw%SWsw%3Cc%Bb%5FL(a,b,c,d,e)fl%Tt%E(x,y)e%2O(orr_fz_pair_t)pr%2UCuc"
     "%SQsq%UQuq%O(orr_fz_colour_t)col%O(orr_fz_attr_t)attr"},
    {"orr_fz_ccmsg_t", FZ + 5, 16, 4, "%UWcc_bufsiz2%UWcc_cputyp%ULcc_version%ULcc_bufsiz%UCcc_attr%UCcc_arch"},
    {"orr_fz_wide_t", FZ + 6, 16, 4, "%70FL(f)f%UBz"},
    {"orr_fz_nest_t", FZ + 7, 176, 8, "%UBn%2O(orr_fz_all_t)a%UWw"},
    {"orr_fz_ptr_t", FZ + 8, 16, 8, "%ULa%C*s"},
    {"orr_fz_empty_t", FZ + 9, 0, 1, ""},
};
constexpr size_t fz_ntypes = sizeof(fz_types) / sizeof(fz_types[0]);

void fz_register()
{
    if (!zeb_sts_ok(ddc_first_call()))
        std::abort();
    for (const fz_type_t &t : fz_types) {
        const char *pieces[] = {t.descriptor, ""};
        ddc_define_ds(t.name, t.dtype, t.size, t.align, 0, nullptr, "", pieces);
    }
}

uint32_t fz_native_size(int32_t dtype, const char *d)
{
    if (dtype != 0)
        return ddc_dtype_size(dtype);
    uint32_t size = 0, align = 0;
    return zeb_sts_ok(ddc_descriptor_layout(d, &size, &align)) ? size : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (fz_register(), true);
    (void)once;
    if (size < 5)
        return 0;
    uint8_t pick = data[0], a = data[1], b = data[2], how = data[3], extra = data[4];
    data += 5;
    size -= 5;

    // the type: registered, or a descriptor text carried in the input
    int32_t dtype = 0;
    std::string descriptor;
    if (pick % (fz_ntypes + 1) < fz_ntypes) {
        dtype = fz_types[pick % (fz_ntypes + 1)].dtype;
    } else {
        const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
        size_t dlen = nul != nullptr ? (size_t)(nul - data) : size;
        descriptor.assign(reinterpret_cast<const char *>(data), dlen);
        data += nul != nullptr ? dlen + 1 : dlen;
        size -= nul != nullptr ? dlen + 1 : dlen;
    }
    const char *d = dtype == 0 ? descriptor.c_str() : nullptr;

    // the operation: an architecture pair, or flags filled by hand
    ddc_marshal_operation_t op;
    if (how & 0x80) {
        std::memset(&op, 0, sizeof(op));
        op.mo_flags = how & 0x3F;
    } else if (!ddc_get_marshal_op(a % 18, how & 1, b % 18, &op)) {
        op.mo_flags = how & 0x04;
    }
    bool incoming = (op.mo_flags & DDC_MOP_INCOMING) != 0;

    uint32_t want = 0;
    zeb_status_t sized = ddc_marshal_size(dtype, d, &op, &want);
    uint32_t native = fz_native_size(dtype, d);
    if (native > (1u << 20))
        native = 0; // keep the areas small; a too-small record area must be refused
    // sometimes a record area one byte short
    uint32_t rec_len = (extra & 0x40) && native > 0 ? native - 1 : native;

    if (incoming) {
        std::vector<uint8_t> in(data, data + size);
        std::vector<uint8_t> rec(rec_len);
        std::fill(rec.begin(), rec.end(), (uint8_t)0xA5); // not memset: an empty vector's data() is null
        uint32_t len = (uint32_t)in.size();
        static uint8_t nothing;
        zeb_status_t s = ddc_marshal_msg(rec.empty() ? &nothing : rec.data(), rec_len, dtype,
                                         in.empty() ? &nothing : in.data(), &op, &len, d);
        if (!zeb_sts_ok(s)) {
            for (uint8_t c : rec)
                if (c != 0xA5)
                    std::abort();
            return 0;
        }
        if (!zeb_sts_ok(sized) || len != want || len > in.size() || rec_len < native)
            std::abort();
        if (op.mo_buffer_end != (in.empty() ? &nothing : in.data()) + len && op.mo_flags != 0)
            std::abort();
        // back out through the same layout: packed sides give the bytes back.
        // An incoming walk with no conversion bit (flags exactly INCOMING)
        // has no outgoing twin: outgoing flags 0 mean a plain copy of the
        // native record, which differs from the aligned peer's layout
        // wherever a nested record's end padding or a flag set's rounding
        // is dropped on the wire.  Then the way back must give exactly the
        // native record.
        ddc_marshal_operation_t back = op;
        back.mo_flags &= ~DDC_MOP_INCOMING;
        bool copy_back = back.mo_flags == 0;
        uint32_t back_len = copy_back ? native : len;
        std::vector<uint8_t> out(back_len);
        uint32_t olen = back_len;
        s = ddc_marshal_msg(rec.empty() ? &nothing : rec.data(), rec_len, dtype, out.empty() ? &nothing : out.data(),
                            &back, &olen, d);
        if (!zeb_sts_ok(s) || olen != back_len)
            std::abort();
        if (copy_back && !std::equal(out.begin(), out.end(), rec.begin()))
            std::abort();
        // len may be 0, where memcmp on a null data() is undefined
        if ((op.mo_flags & DDC_MOP_PACKED) && !std::equal(out.begin(), out.end(), in.begin()))
            std::abort();
    } else {
        // the record's bytes come from the input; the buffer may be short
        std::vector<uint8_t> rec(rec_len);
        for (size_t i = 0; i < rec.size() && size > 0; i++)
            rec[i] = data[i % size];
        uint32_t cap = zeb_sts_ok(sized) && want <= (1u << 20) ? want : 64;
        if (extra & 0x80)
            cap = cap > 0 ? cap - 1 : 0;
        else
            cap += extra & 0x0F;
        std::vector<uint8_t> buf(cap);
        std::fill(buf.begin(), buf.end(), (uint8_t)0x5A); // not memset: an empty vector's data() is null
        static uint8_t nothing;
        uint32_t len = cap;
        zeb_status_t s = ddc_marshal_msg(rec.empty() ? &nothing : rec.data(), rec_len, dtype,
                                         buf.empty() ? &nothing : buf.data(), &op, &len, d);
        if (!zeb_sts_ok(s)) {
            for (uint8_t c : buf)
                if (c != 0x5A)
                    std::abort();
            return 0;
        }
        if (!zeb_sts_ok(sized) || len != want || len > cap || rec_len < native)
            std::abort();
    }
    return 0;
}
