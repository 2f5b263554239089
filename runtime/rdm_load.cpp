// Dump loading and analysis in the command-line program: LOAD DUMP reads a
// dump file's headers and link words, SHOW ALLOCATIONS /DUMP and LIST /DUMP
// print from them (record bytes are read again from the file whenever they
// are printed), UNLOAD DUMP forgets it all.
//
// A dump file is outside input: every count and size in it is checked
// against the bytes the file really has before it is used, a record's
// fields are walked only when it holds all the bytes its type needs, and
// addresses in the data are only ever looked up in the address table,
// never followed.  The tables live on the process heap, so analysing a dump
// leaves the analysing process's own audit lists as they were.
#include "runtime/rdm_dump.h"

#include "knl/knl.h"
#include "knl/knl_net.h"
#include "runtime/ddc.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm_int.h"
#include "runtime/utl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Index that stands for the made-up root record rather than an entry of recs; rdm_load__rec turns
// it into the address of st.root, so it must not be used to index recs directly.
constexpr uint32_t rdm_load__none = 0xFFFFFFFFu;
// Least number of bytes between two STATUS lines while records are read. The distance is measured
// from the last line printed, so one very large record yields a single line even if it spans
// several such steps.
constexpr uint64_t rdm_load__progress_bytes = 10485760;

// One record of the dump as kept in memory: its header and links, but not its bytes, which stay in
// the file. Other records are named by index into recs, not by pointer, so the indices stay good
// while that vector grows during the load.
struct rdm_load__rec_t {
    rdmdump_rhdr_t rh;           // module holds the module name (upper case)
    // Together with rh.esize this is all that rdm_load__record_bytes needs to fetch the bytes
    // later; it is only valid for the file that the state holds open.
    uint64_t offset;             // file offset of the record's bytes
    // Each word is the address of a parent record, and 0 stands for the root.
    // rdm_load__reconstruct turns the words into entries of the parents' children lists.
    std::vector<uint32_t> links; // link words as read
    // children by record type, each in the order they were linked
    std::vector<std::pair<int32_t, std::vector<uint32_t>>> children;
};

// Sums kept at three levels: a record's header is added once to its line, once to its module and
// once to its subsystem, so a parent's totals equal the sum over its parts.
struct rdm_load__totals_t {
    uint64_t blocks = 0, asize = 0, rsize = 0, esize = 0;
    void add(const rdmdump_rhdr_t &rh)
    {
        blocks++;
        asize += rh.asize;
        rsize += rh.rsize;
        esize += rh.esize;
    }
};
struct rdm_load__line_t {
    rdm_load__totals_t t;
    // Indices into recs, in file order; their number equals t.blocks.
    std::vector<uint32_t> recs;
};
struct rdm_load__module_t {
    rdm_load__totals_t t;
    // Ordered by line number, which is the order the listing prints them in.
    std::map<uint32_t, rdm_load__line_t> lines;
};
struct rdm_load__sbs_t {
    rdm_load__totals_t t;
    // Keyed by the name that rdm_load__module_name leaves, upper case and without directories; a
    // look-up has to use the same form.
    std::map<std::string, rdm_load__module_t> modules;
};

// Everything known about the one loaded dump. It exists from just before the first byte is read,
// because the read helpers count into size_read, until rdm_load__free.
struct rdm_load__state_t {
    // Becomes true once the header is accepted, before the records are read, so a dump whose
    // records break off part way still counts as loaded.
    bool loaded = false;
    rdmdump_hdr_t hdr;
    // Stays open after the load, since every print of a record's contents reads from it again. The
    // state owns it and rdm_load__free closes it.
    FILE *file = nullptr;
    std::string path;
    // Bytes consumed so far, including record contents that were skipped rather than read; used
    // for the STATUS lines.
    uint64_t size_read = 0;
    std::vector<rdm_load__rec_t> recs;
    // Holds the first record seen for an address. A later record with the same address is still in
    // recs and in the totals, but a look-up or a link by address reaches the first one.
    std::unordered_map<uint32_t, uint32_t> htable; // caddr -> record index
    // Parent of the records that carry a link word of 0. Only its children are filled in, so code
    // that may be handed the root has to avoid its rh.
    rdm_load__rec_t root;
    // Holds a subsystem only if at least one record belongs to it, so an absent key means no
    // allocations.
    std::map<uint32_t, rdm_load__sbs_t> dsbs;
};
// NULL while no dump is held. The helpers that read or look up records use it without a check, so
// the public functions test it first.
rdm_load__state_t *rdm_load__st;

struct rdm_load__out_t {
    cifshow_dump_sink_t *sink;
};

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// each call's arguments against its format text.
void rdm_load__put(rdm_load__out_t &o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void rdm_load__put(rdm_load__out_t &o, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rdm_sink_vprintf(o.sink, fmt, ap);
    va_end(ap);
}

// Writes a status's message text and returns the status.
zeb_status_t rdm_load__report(rdm_load__out_t &o, zeb_status_t status, ...)
{
    char text[2200];
    va_list ap;
    va_start(ap, status);
    err_vformat_message(text, sizeof text, status, ap);
    va_end(ap);
    // The finished message goes through %s, so a percent sign in it, for instance from a file
    // name, is not taken as a conversion.
    rdm_load__put(o, "%s\n", text);
    // Handing the status back lets a caller report and return in one statement.
    return status;
}

// Widens a 32-bit dump address to a pointer purely so that %p can print it. It refers to memory of
// the dumped process and must not be dereferenced here.
const void *rdm_load__addr(uint32_t caddr)
{
    return reinterpret_cast<const void *>((uintptr_t)caddr);
}

// Picks the largest unit that the size reaches and gives the exact count beside it: 1536 becomes
// "1.50 KB (1536 bytes)", 1023 stays "1023 bytes". Rounding happens after the choice of unit, so
// 1048575 shows as "1024.00 KB (1048575 bytes)".
std::string rdm_load__size(uint64_t bytes)
{
    char buf[96];
    if (bytes >= 1073741824ull)
        std::snprintf(buf, sizeof buf, "%.2f GB (%lu bytes)", (double)bytes / 1073741824.0, (unsigned long)bytes);
    else if (bytes >= 1048576)
        std::snprintf(buf, sizeof buf, "%.2f MB (%lu bytes)", (double)bytes / 1048576.0, (unsigned long)bytes);
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof buf, "%.2f KB (%lu bytes)", (double)bytes / 1024.0, (unsigned long)bytes);
    else if (bytes == 1)
        std::snprintf(buf, sizeof buf, "1 byte");
    else
        std::snprintf(buf, sizeof buf, "%lu bytes", (unsigned long)bytes);
    return buf;
}

// Unprintable bytes in hex, as <xx>.
std::string rdm_load__escape(const unsigned char *s, size_t n)
{
    return rdm_escape_text(s, n, true);
}

// A text field of a header as read: at most its size, NUL or not.
std::string rdm_load__text(const char *field)
{
    return std::string(field, strnlen(field, RDMDUMP_TEXT_SIZE));
}

void rdm_load__header_table(rdm_load__out_t &o, const rdmdump_hdr_t &h)
{
    const std::string dashes(65, '-');
    // Any value other than 0, 1 and 3 is shown as "acp", including one that a forced load took
    // from a damaged header.
    const char *kind = h.app_type == 0 ? "client" : h.app_type == 1 ? "command server" : h.app_type == 3 ? "daemon" : "acp";
    const struct {
        const char *label;
        std::string value;
    } rows[] = {
        {"|EXCEPTION PROCESS              | %s\n", kind},
        {"|DUMP TIME                      | %s\n", rdm_load__text(h.dump_time)},
        {"|ZEB VERSION                    | %s\n", rdm_load__text(h.zeb_vers_string)},
        {"|KRV CLASS                      | %s\n", rdm_load__text(h.krv_class)},
        {"|HOST NAME                      | %s\n", rdm_load__text(h.host_name)},
        {"|NODE NAME                      | %s\n", rdm_load__text(h.node_name)},
        {"|TCP ENABLED                    | %s\n", rdm_load__text(h.tcp_enabled)},
        {"|Ulvorn VERSION                 | %s\n", rdm_load__text(h.gza_version)},
        {"|OPERATING SYSTEM (RUNTIME)     | %s\n", rdm_load__text(h.os_runtime_string)},
        {"|OPERATING SYSTEM (COMPILE TIME)| %s\n", rdm_load__text(h.os_compile_string)},
        {"|COMPILE DATE                   | %s\n", rdm_load__text(h.compile_date)},
    };
    for (const auto &r : rows) {
        rdm_load__put(o, "%s\n", dashes.c_str());
        // The values are the dump's texts: printed through %s only.
        char label[64];
        // Cuts the last three characters of the row's text, the percent sign, the s and the
        // newline, leaving only the label. A new row must end in exactly these three and its label
        // must fit in 63 characters.
        std::snprintf(label, sizeof label, "%.*s", (int)(std::strlen(r.label) - 3), r.label);
        rdm_load__put(o, "%s%s\n", label, r.value.c_str());
    }
    rdm_load__put(o, "%s\n", dashes.c_str());
}

// ---- reading ----

struct rdm_load__reader_t {
    FILE *f;
    // Kept by hand and must match the stream's real position: rdm_load__skip computes an absolute
    // seek target from it, and a record's offset is copied from it.
    uint64_t pos;
    // Length of the file as measured at the start of the load; 0 if it could not be found, which
    // makes the first read fail.
    uint64_t size;
};

// Reads exactly n bytes or reports failure; pos and size_read move only on success. With size 100
// and pos 90, a request for 16 bytes fails on the bounds test without touching the stream, since
// just 10 are left.
bool rdm_load__read(rdm_load__reader_t &r, void *buf, size_t n)
{
    // The min keeps the unsigned subtraction from wrapping to a huge remainder should pos ever lie
    // beyond size.
    if (n > r.size - std::min(r.pos, r.size))
        return false;
    // A request for nothing succeeds without calling fread, because the buffer may then be a null
    // pointer, as the data of an empty link vector can be.
    if (n != 0 && std::fread(buf, 1, n, r.f) != n)
        return false;
    r.pos += n;
    rdm_load__st->size_read += n;
    return true;
}

bool rdm_load__skip(rdm_load__reader_t &r, uint64_t n)
{
    // Seeking beyond the end of a file is not an error in itself, so without this test a record
    // cut short by the end of the file would pass as whole.
    if (n > r.size - std::min(r.pos, r.size))
        return false;
    // The sum cannot wrap, as n was just shown to be no more than what is left after pos.
    if (fseeko(r.f, (off_t)(r.pos + n), SEEK_SET) != 0)
        return false;
    r.pos += n;
    rdm_load__st->size_read += n;
    return true;
}

// The part of a recorded path after its last separator, upper case.
void rdm_load__module_name(char *module)
{
    // The field comes straight from the file and may lack a terminator; the loops below rely on
    // there being one.
    module[RDMDUMP_MODULE_SIZE - 1] = '\0';
    // Both kinds of slash count as separators, so "src/knl/knl_net.c" ends up as "KNL_NET.C". A
    // path that ends in a separator gives an empty name.
    const char *base = module;
    for (const char *p = module; *p != '\0'; p++)
        if (*p == '\\' || *p == '/')
            base = p + 1;
    // The result is built aside because base points into module itself, which is cleared before
    // the name is copied back.
    char out[RDMDUMP_MODULE_SIZE];
    size_t k = 0;
    // The limit on k leaves room for the terminator in out.
    for (const char *p = base; *p != '\0' && k + 1 < sizeof out; p++)
        out[k++] = (char)(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
    out[k] = '\0';
    // Clearing the whole field first supplies the terminator and wipes what is left of the longer
    // path.
    std::memset(module, 0, RDMDUMP_MODULE_SIZE);
    std::memcpy(module, out, k);
}

// Adds child to the parent's group for its type, making the group on first use. Groups stand in
// the order their types first appeared and children in the order they were linked. Nothing filters
// repeats: a record that names the same parent twice is listed twice.
void rdm_load__link(rdm_load__rec_t &parent, int32_t dtype, uint32_t child)
{
    for (auto &c : parent.children)
        if (c.first == dtype) {
            c.second.push_back(child);
            return;
        }
    parent.children.push_back({dtype, {child}});
}

// NULL means the record has no child of that type. The pointer leads into the record's own
// children, so it is good only until more links are added or the dump is unloaded.
const std::vector<uint32_t> *rdm_load__children(const rdm_load__rec_t &rec, int32_t dtype)
{
    for (const auto &c : rec.children)
        if (c.first == dtype)
            return &c.second;
    return nullptr;
}

// Closes the file and drops every table; does nothing when no state exists, so it can serve both
// as cleanup after a failed header and as a precaution before a new load. Pointers from
// rdm_load__find are dead afterwards.
void rdm_load__free(void)
{
    if (rdm_load__st == nullptr)
        return;
    // rdm_unload_dump closes the file itself and clears this field first, which keeps the stream
    // from being closed twice.
    if (rdm_load__st->file != nullptr)
        std::fclose(rdm_load__st->file);
    delete rdm_load__st;
    rdm_load__st = nullptr;
}

// Reads the bytes of a record again; false on a read failure.
bool rdm_load__record_bytes(const rdm_load__rec_t &rec, std::vector<unsigned char> &out)
{
    // Allocates one byte more than needed, then shortens the vector; shrinking keeps the storage,
    // so data() is a real address even for a record without bytes.
    out.assign((size_t)rec.rh.esize + 1, 0);
    out.resize(rec.rh.esize);
    if (rec.rh.esize == 0)
        return true;
    // The seek is needed every time, as the stream stands wherever the previous record's read left
    // it. A short read counts as failure, though out already has its full size by then, so callers
    // must test the result before using it.
    FILE *f = rdm_load__st->file;
    return f != nullptr && fseeko(f, (off_t)rec.offset, SEEK_SET) == 0 &&
           std::fread(out.data(), 1, rec.rh.esize, f) == rec.rh.esize;
}

// Finds the record that starts exactly at addr; an address inside a block does not match. The
// pointer leads into recs and its distance from recs.data() is the record's index.
const rdm_load__rec_t *rdm_load__find(uint64_t addr)
{
    // The range test has to come before the cast: 0x100000010 would be cut to 0x10 and could match
    // an unrelated record. Address 0 is refused because a 0 link word means the root.
    if (addr == 0 || addr > 0xFFFFFFFFull)
        return nullptr;
    auto it = rdm_load__st->htable.find((uint32_t)addr);
    return it != rdm_load__st->htable.end() ? &rdm_load__st->recs[it->second] : nullptr;
}

// ---- the field printer for dumped records ----

struct rdm_load__fields_t {
    rdm_load__out_t *o;
    std::string prefix;
    const unsigned char *base; // the record's bytes
    // Number of bytes at base; every offset from the dictionary is measured against it before a
    // field is read.
    size_t len;
    int depth;
};

// Declared ahead because the two functions call each other: the walk passes this callback to the
// search, and the callback starts a new walk for a nested record.
void rdmdump__write_fields(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                           ddc_offset_t *offset, void *user);

// Lists the fields of a record embedded in another one. It starts from the embedded record's
// offset, so the offsets the callback sees still count from the outer record's first byte and can
// be checked against len.
void rdm_load__walk(rdm_load__fields_t &f, const char *descriptor, ddc_offset_t base)
{
    // Limits the nesting. Depth is 0 at the first embedded record, so 17 levels are listed; for a
    // deeper one the heading appears but no fields.
    if (descriptor == nullptr || f.depth > 16)
        return;
    ddc_offset_t off = base;
    f.depth++;
    (void)ddc_find_fields_ext(descriptor, &off, "*", rdmdump__write_fields, &f, 1);
    f.depth--;
}

bool rdm_load__is_record_type(const char *type_text, const char **desc)
{
    // A negative result means the name is unknown, which leaves *desc NULL.
    int32_t dt = ddc_name_to_dtype(type_text);
    const char *d = dt >= 0 ? ddc_dtype_descriptor(dt) : nullptr;
    *desc = d;
    // Only descriptors that start with a percent sign but not with "%E" are walked as records; a
    // field of any other type goes to the text conversion at the end of the callback. *desc is set
    // whatever the answer.
    return d != nullptr && d[0] == '%' && std::strncmp(d, "%E", 2) != 0;
}

// Prints one field of a dumped record; offsets are relative to its bytes.
void rdmdump__write_fields(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                           ddc_offset_t *offset, void *user)
{
    auto &f = *static_cast<rdm_load__fields_t *>(user);
    rdm_load__out_t &o = *f.o;
    const char *pre = f.prefix.c_str();
    type_text = type_text != nullptr ? type_text : "";
    const size_t at = (size_t)*offset;
    // A field that begins past the bytes in hand is left out. One that begins exactly at the end
    // gets through with room 0, so the branches below that read bytes directly test room as well.
    if (at > f.len)
        return;
    const unsigned char *v = f.base + at;
    const size_t room = f.len - at;

    const char *desc = nullptr;
    if (kind == DDC_DTYPE_O && rdm_load__is_record_type(type_text, &desc)) {
        rdm_load__put(o, "%srecord %s\n", pre, name);
        // This append may move the string, which leaves pre pointing at freed storage; pre must
        // not be used from here on in this branch.
        f.prefix += "  ";
        rdm_load__walk(f, desc, *offset);
        // Takes off just the two blanks added above, so the next field of the outer record lines
        // up again.
        f.prefix.resize(f.prefix.size() - 2);
        return;
    }
    if (kind == DDC_DTYPE_PTR || kind == DDC_DTYPE_CSTR) {
        if (room < sizeof(uint64_t))
            return;
        uint64_t p;
        // Copied bytewise because the field need not be aligned within the buffer.
        std::memcpy(&p, v, sizeof p);
        if (p == 0) {
            rdm_load__put(o, "%sfield %s=(null)\n", pre, name);
            return;
        }
        // The value is used as a key only. A pointer to the middle of a block, to static data or
        // to an empty record is reported as not found.
        const rdm_load__rec_t *target = rdm_load__find(p);
        if (target == nullptr || target->rh.esize == 0) {
            rdm_load__put(o, "%sfield %s=%p (address not found in dump)\n", pre, name, (const void *)(uintptr_t)p);
            return;
        }
        std::vector<unsigned char> bytes;
        if (!rdm_load__record_bytes(*target, bytes)) {
            rdm_load__put(o, "%sfield %s=<FILE I/O ERROR OBTAINING RECORD FROM DUMP FILE>\n", pre, name);
            return;
        }
        if (kind == DDC_DTYPE_CSTR) {
            // The text ends at its first NUL, and the search stays within the target block. If
            // there is none, the whole block is printed with a note to that effect.
            const void *nul = std::memchr(bytes.data(), 0, bytes.size());
            size_t n = nul != nullptr ? (size_t)(static_cast<const unsigned char *>(nul) - bytes.data()) : bytes.size();
            std::string text = rdm_load__escape(bytes.data(), n);
            rdm_load__put(o, "%sfield %s=\"", pre, name);
            // Long texts go out in pieces: 2500 escaped characters are written as 999, 999 and
            // 502. A cut may fall inside an escape, which does not show because nothing is written
            // between the pieces.
            for (size_t k = 0; k < text.size(); k += 999)
                rdm_load__put(o, "%s", text.substr(k, 999).c_str());
            rdm_load__put(o, nul != nullptr ? "\"\n" : "\" (string not null terminated)\n");
            return;
        }
        // Other pointers are shown as address and type without going into the target, so records
        // that point at each other cannot make the listing run forever.
        rdm_load__put(o, "%sfield %s=%p:%s\n", pre, name, rdm_load__addr(target->rh.caddr), type_text);
        return;
    }
    if (kind == DDC_DTYPE_C || kind == DDC_DTYPE_UC) {
        // A count of 0 marks a single item rather than an empty array.
        uint32_t n = count != 0 ? count : 1;
        if (n > room)
            return;
        // A lone character is shown as a number, signed for DDC_DTYPE_C: the byte 0xFF gives -1
        // there and 255 for DDC_DTYPE_UC. Signed ones from 33 to 126 add the character, as in 65
        // ('A').
        if (n == 1) {
            int c = kind == DDC_DTYPE_C ? (int)(signed char)v[0] : (int)v[0];
            if (kind == DDC_DTYPE_C && v[0] > 32 && v[0] < 127)
                rdm_load__put(o, "%sfield %s=%d ('%c')\n", pre, name, c, (char)v[0]);
            else
                rdm_load__put(o, "%sfield %s=%d\n", pre, name, c);
            return;
        }
        // The array is printed over its full length; a NUL inside it does not end the text.
        rdm_load__put(o, "%sfield %s=[%s]\n", pre, name, rdm_load__escape(v, n).c_str());
        return;
    }
    // Everything else lies within the record's registered size, which the
    // caller checked against the bytes in hand.
    char text[2048];
    (void)ddc_convert_2_text_ex(type_text, kind, count, v, text, sizeof text, 0);
    rdm_load__put(o, "%sfield %s=%s\n", pre, name, text);
}

// The fields of a dumped record, or why they cannot be shown.
void rdm_load__record_fields(rdm_load__out_t &o, const rdm_load__rec_t &rec, const std::string &prefix,
                             const char *wild)
{
    // Each failure is explained in the listing and then the function returns, so a caller going
    // through many records carries on with the next.
    std::vector<unsigned char> bytes;
    if (!rdm_load__record_bytes(rec, bytes)) {
        rdm_load__put(o, "%sERROR: Unable to read in the record from the dump file.\n", prefix.c_str());
        rdm_load__put(o, "%sERROR: If the problem persists, unload and reload the dump.\n", prefix.c_str());
        return;
    }
    // The type number comes from the dump but its layout from the running program, so the output
    // is only meaningful if both agree on that type; the size test below catches only records that
    // are too short.
    const char *desc = ddc_dtype_descriptor(rec.rh.dtype);
    uint32_t size = ddc_dtype_size(rec.rh.dtype);
    if (desc == nullptr || size == 0) {
        rdm_load__put(o, "%sthe record at %p has dtype %d (as found in the dump), but it is not available in this executing ZEB\n",
                      prefix.c_str(), rdm_load__addr(rec.rh.caddr), (int)rec.rh.dtype);
        return;
    }
    // The conversion at the end of rdmdump__write_fields does no bounds test of its own and relies
    // on this one. A record longer than its type needs is accepted.
    if (bytes.size() < size) {
        rdm_load__put(o, "%sthe record at %p holds %u bytes, fewer than the %u of dtype %d\n", prefix.c_str(),
                      rdm_load__addr(rec.rh.caddr), (unsigned)bytes.size(), (unsigned)size, (int)rec.rh.dtype);
        return;
    }
    // base points into the local vector, so f must not outlive this call. The prefix is copied,
    // which lets the nested levels lengthen it freely.
    rdm_load__fields_t f = {&o, prefix, bytes.data(), bytes.size(), 0};
    ddc_offset_t off = 0;
    (void)ddc_find_fields_ext(desc, &off, wild, rdmdump__write_fields, &f, 1);
}

// ---- SHOW ALLOCATIONS /DUMP pieces ----

void rdm_load__help(rdm_load__out_t &o)
{
    // The NULL entry marks the place of the underline, which is made up of 80 dashes when printed.
    static const char *const lines[] = {
        "\n", "SHOW ALLOCATIONS /DUMP \n", nullptr,
        "  The SHOW ALLOCATIONS /DUMP command will show the specified memory allocations\n",
        "  from a dump file. The dump file must first be loaded into memory with the\n", "  LOAD DUMP command.\n",
        "\n", "  By default, the SHOW ALLOCATIONS /DUMP command will show all allocations found\n",
        "  in the dump file, categorized by the subsystem, module, and line where they\n",
        "  were allocated (as found in the original source code). By default the contents\n",
        "  will not be shown. If /FULL is specified, the contents of the allocation will\n",
        "  be shown. For ddc records, it will show the record. For non-ddc items, it will\n",
        "  show the memory contents in both decimal and ascii format.\n", "\n",
        "  You may narrow the view by specifying /SUBSYSTEM=, /MODULE=, or /LINE=. If\n",
        "  /LINE= is specified, /MODULE= and /SUBSYSTEM= must be present. If /MODULE=,\n",
        "  /SUBSYSTEM= must be specified. /SUBSYSTEM= can be any of the 32 subsystems found\n",
        "  in ZEB. /MODULE= can be any module found in the specified specified subsystem\n",
        "  found in the original source code. /LINE= can be any line found in the specified\n", "  module.\n", "\n",
        "  You may also directly specify an allocation with /ADDRESS=. If the address is\n",
        "  specified, then it uniquely identifies an allocation; therefore, it is mutually\n",
        "  exclusive with /SUBSYSTEM, /MODULE, or /LINE. An address specified in hexadecimal\n",
        "  format must be prefixed with '0x'. Without a '0x', it is treated as a decimal\n", "  number.\n", "\n",
        "  EXAMPLES\n", "    To dump all allocations in the knl subsystem:\n",
        "    show allocations /dump /subsystem=knl\n", "\n",
        "    To dump all allocations from line 323 in module cif_csrv.c, specify:\n",
        "    show allocations /dump /subsystem=cif /module=cif_csrv.c /line=323\n", "\n",
        "    To dump the allocation at address 0x80fdbf32, including its contents:\n",
        "    show allocations /dump /address=0x80fdbf32 /full\n"};
    for (const char *l : lines)
        rdm_load__put(o, "%s", l != nullptr ? l : (std::string(80, '-') + "\n").c_str());
}

// An unsigned 32-bit number: hexadecimal after "0x", else decimal; the
// whole text must be the number.
bool rdm_load__number(const char *text, uint32_t *out)
{
    // Accepts "31" and "0x1F" for the same value; refuses "1F" for lack of the prefix and "0X1F"
    // because only a small x counts. On refusal *out is left as it was.
    if (text == nullptr || text[0] == '\0')
        return false;
    int base = 10;
    const char *p = text;
    if (p[0] == '0' && p[1] == 'x') {
        base = 16;
        p += 2;
    }
    // Catches a bare "0x", which would otherwise pass as 0.
    if (*p == '\0')
        return false;
    uint64_t v = 0;
    for (; *p != '\0'; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        v = v * (uint64_t)base + (uint64_t)d;
        // Tested after every digit, so v stays small enough that the next multiplication cannot
        // overflow 64 bits. "4294967295" passes, while "4294967296" is refused at its last digit.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    *out = (uint32_t)v;
    return true;
}

// Prints one allocation; index must be a valid index into recs. The sizes come from the header in
// memory, and the dump file is read only when full is set.
void rdm_load__print_address(rdm_load__out_t &o, uint32_t index, bool full)
{
    const rdm_load__rec_t &rec = rdm_load__st->recs[index];
    const rdmdump_rhdr_t &rh = rec.rh;
    const void *addr = rdm_load__addr(rh.caddr);
    std::string type;
    // Three cases: a plain block, a type the running program can name, and a type number that only
    // the dump knows.
    if (rh.dtype == 0)
        type = "non-ddc";
    else if (ddc_find_dtype_name(rh.dtype) != nullptr)
        type = ddc_find_dtype_name(rh.dtype);
    else
        type = "dtype " + std::to_string(rh.dtype) + " (found in dump but not in executing ZEB)";
    const char *sbs = env_sbs_upper_name(rh.sbs);
    rdm_load__put(o, "|  |  |\n|  |  |__%s/%s/LINE %lu/ADDRESS %p\n", sbs, rh.module, (unsigned long)rh.line, addr);
    rdm_load__put(o, "|  |  |  |Type                   :%s\n", type.c_str());
    rdm_load__put(o, "|  |  |  |Requested Size         :%s\n", rdm_load__size(rh.esize).c_str());
    rdm_load__put(o, "|  |  |  |Required Size          :%s\n", rdm_load__size(rh.rsize).c_str());
    rdm_load__put(o, "|  |  |  |Actual Size            :%s\n", rdm_load__size(rh.asize).c_str());
    // Counts the link words as stored, including those of 0 and those whose parent was not found.
    rdm_load__put(o, "|  |  |  |Links to Other Records :%u\n", (unsigned)rec.links.size());
    if (!full)
        return;
    if (rh.dtype != 0) {
        if (ddc_dtype_descriptor(rh.dtype) == nullptr) {
            rdm_load__put(o, "|  |  |  |__The record at %p has dtype %d (as found in the dump), but it is not available in this executing ZEB\n",
                          addr, (int)rh.dtype);
            return;
        }
        // This read only finds out whether the contents can be had, so that the failure is worded
        // in the style of this tree; rdm_load__record_fields reads the bytes again for itself.
        std::vector<unsigned char> probe;
        if (!rdm_load__record_bytes(rec, probe)) {
            rdm_load__put(o, "|  |  |  |__The record at %p has dtype %d (as found in the dump), but there was a file I/O error in obtaining the contents of this record.\n",
                          addr, (int)rh.dtype);
            return;
        }
        rdm_load__put(o, "|  |  |  |\n|  |  |  |__RECORD AT %p\n", addr);
        rdm_load__record_fields(o, rec, "|  |  |  |  |", "*");
        return;
    }
    rdm_load__put(o, "|  |  |  |\n|  |  |  |__NON-DDC RECORD AT %p\n", addr);
    std::vector<unsigned char> bytes;
    if (!rdm_load__record_bytes(rec, bytes)) {
        rdm_load__put(o, "|  |  |  |  |  FILE I/O ERROR OBTAINING CONTENTS OF RECORD FROM DUMP FILE.\n");
        return;
    }
    // Eighteen bytes to a row. A block of 20 bytes gives a full row and one with 2 bytes, the
    // other 16 places being filled with blanks so that the text column stays in line.
    for (size_t row = 0; row < bytes.size(); row += 18) {
        std::string line;
        char b[32];
        std::snprintf(b, sizeof b, "|  |  |  |  |  %p: ", (const void *)(uintptr_t)(rh.caddr + row));
        line += b;
        for (size_t i = row; i < row + 18; i++) {
            if (i < bytes.size()) {
                std::snprintf(b, sizeof b, "%.2x ", bytes[i]);
                line += b;
            } else
                line += "   ";
        }
        line += ' ';
        // The text column has no padding, being last in the row. Bytes outside the printable range
        // appear as dots.
        for (size_t i = row; i < row + 18 && i < bytes.size(); i++)
            line += (bytes[i] > 32 && bytes[i] < 127) || bytes[i] == ' ' ? (char)bytes[i] : '.';
        line += '\n';
        // The row holds bytes from the dump, which may include percent signs, so it is passed as
        // an argument and not as the format.
        rdm_load__put(o, "%s", line.c_str());
    }
}

// Lowest level of the tree above single records. Totals appear in either case; with full each
// record of the line follows, contents included, which means file reads for each of them.
void rdm_load__print_line(rdm_load__out_t &o, uint32_t sbs, const std::string &module, uint32_t line,
                          const rdm_load__line_t &l, bool full)
{
    const char *s = env_sbs_upper_name(sbs);
    rdm_load__put(o, "|  |\n|  |__%s/%s/LINE %lu\n", s, module.c_str(), (unsigned long)line);
    rdm_load__put(o, "|  |  |Total Blocks   :%lu\n", (unsigned long)l.t.blocks);
    rdm_load__put(o, "|  |  |Requested Size :%s\n", rdm_load__size(l.t.esize).c_str());
    rdm_load__put(o, "|  |  |Required Size  :%s\n", rdm_load__size(l.t.rsize).c_str());
    rdm_load__put(o, "|  |  |Actual Size    :%s\n", rdm_load__size(l.t.asize).c_str());
    if (!full)
        return;
    if (l.recs.empty())
        rdm_load__put(o, "|  |  |\n|  |  |__This line has no associated allocations\n");
    for (uint32_t r : l.recs)
        rdm_load__print_address(o, r, true);
}

// Prints the module's totals and then its lines in rising order, handing full down to them.
void rdm_load__print_module(rdm_load__out_t &o, uint32_t sbs, const std::string &module, const rdm_load__module_t &m,
                            bool full)
{
    const char *s = env_sbs_upper_name(sbs);
    rdm_load__put(o, "|\n|__%s/%s\n", s, module.c_str());
    rdm_load__put(o, "|  |Total Blocks:   %lu\n", (unsigned long)m.t.blocks);
    rdm_load__put(o, "|  |Requested Size :%s\n", rdm_load__size(m.t.esize).c_str());
    rdm_load__put(o, "|  |Required Size  :%s\n", rdm_load__size(m.t.rsize).c_str());
    rdm_load__put(o, "|  |Actual Size    :%s\n", rdm_load__size(m.t.asize).c_str());
    if (m.lines.empty())
        rdm_load__put(o, "|  |\n|  |__This module has no associated allocations\n");
    for (const auto &l : m.lines)
        rdm_load__print_line(o, sbs, module, l.first, l.second, full);
}

void rdm_load__print_sbs(rdm_load__out_t &o, uint32_t sbs, const rdm_load__sbs_t &s, bool full)
{
    rdm_load__put(o, "\n%s\n", env_sbs_upper_name(sbs));
    rdm_load__put(o, "|Total Blocks   :%lu\n", (unsigned long)s.t.blocks);
    rdm_load__put(o, "|Requested Size :%s\n", rdm_load__size(s.t.esize).c_str());
    rdm_load__put(o, "|Required Size  :%s\n", rdm_load__size(s.t.rsize).c_str());
    rdm_load__put(o, "|Actual Size    :%s\n", rdm_load__size(s.t.asize).c_str());
    if (s.modules.empty())
        rdm_load__put(o, "|\n|__This subsystem has no associated allocations\n");
    // The map yields the modules in byte order of their names.
    for (const auto &m : s.modules)
        rdm_load__print_module(o, sbs, m.first, m.second, full);
}

// ---- LOAD DUMP steps ----

enum rdm_load__marker_t { rdm_load__m_record, rdm_load__m_end, rdm_load__m_other };

// Compares RDMDUMP_MARKER_SIZE bytes, so b must hold that many. The record marker also stands
// before the file header, which is why rdm_load_dump uses the same test for the first bytes of the
// file.
rdm_load__marker_t rdm_load__marker(const unsigned char *b)
{
    if (std::memcmp(b, rdmdump_record_marker, RDMDUMP_MARKER_SIZE) == 0)
        return rdm_load__m_record;
    if (std::memcmp(b, rdmdump_end_marker, RDMDUMP_MARKER_SIZE) == 0)
        return rdm_load__m_end;
    return rdm_load__m_other;
}

void rdm_load__corrupt_warning(rdm_load__out_t &o)
{
    rdm_load__put(o, "WARNING: The file does not appear to be a dump file or is corrupted.\n");
    rdm_load__put(o, "However, /FORCE was specified and so loading will continue. Chaotic\n");
    rdm_load__put(o, "behavior may occur, either during the load process or later during\n");
    rdm_load__put(o, "the analysis.\n");
    rdm_load__put(o, "\n");
}

// Decides whether the load may go on. The dump's numbers must be in host byte order already,
// because they are compared with the running program's own. All three differences are reported
// before the verdict, and force turns a refusal into a mere warning.
bool rdm_load__compatible(rdm_load__out_t &o, const rdmdump_hdr_t &dump, bool force)
{
    rdmdump_hdr_t mine;
    rdmdump_fill_header(&mine);
    bool same = true;
    if (dump.zeb_vers != mine.zeb_vers) {
        rdm_load__put(o, "WARNING: The exception process has a different ZEB version\n");
        same = false;
    }
    if (dump.os != mine.os) {
        rdm_load__put(o, "WARNING: The dump was written on a different operating system\n");
        same = false;
    }
    if (dump.arch != mine.arch) {
        rdm_load__put(o, "WARNING: The dump was written on a different architecture\n");
        same = false;
    }
    rdm_load__put(o, "\n");
    // On acceptance only the dump's table is shown; on refusal both tables follow, so that the
    // user can see where they differ.
    if (same || force) {
        rdm_load__header_table(o, dump);
        return true;
    }
    rdm_load__put(o, "INFORMATION FROM THE DUMP FILE\n");
    rdm_load__header_table(o, dump);
    rdm_load__put(o, "\nINFORMATION FROM THE CURRENT PROCESS\n");
    rdm_load__header_table(o, mine);
    static const char *const text[] = {
        "\n",
        "The executing ZEB process is not compatible with the ZEB that\n",
        "wrote the dump file. You need to use the same ZEB version on the\n",
        "same operating system on the same platform to analyze the dump.\n",
        "Otherwise, the offsets and data structure sizes may not match.\n",
        "Specify /FORCE to ignore this warning and continue.\n",
        "\n",
        "If /FORCE is used, here are the possible terrible things that can\n",
        "happen:\n",
        "#1  The load may fail because the current ZEB version doesn't understand\n",
        "    the file layout.\n",
        "#2  The load may be incomplete\n",
        "#3  The load may succeed, but a crash or infinite hang could occur\n",
        "    during analysis.\n",
        "#4  The load may succeed, but the analysis may silently show incorrect\n",
        "    information.\n",
        "\n",
        "In other words, only use /FORCE if you know what you're doing.\n",
    };
    for (const char *t : text)
        rdm_load__put(o, "%s", t);
    return false;
}

// Reads the records; returns 1 when the end marker ended the file, else 0.
int rdm_load__read_records(rdm_load__out_t &o, rdm_load__reader_t &r, bool force)
{
    // Every early return below keeps the records stored so far; the caller then reports the load
    // as incomplete and still builds the links from them.
    rdm_load__state_t &st = *rdm_load__st;
    uint64_t last_progress = st.size_read;
    rdm_load__put(o, "STATUS: read in %lu bytes from dump file\n", (unsigned long)st.size_read);
    for (;;) {
        unsigned char m[RDMDUMP_MARKER_SIZE];
        // A file that stops without an end marker, right after a whole record, ends up here.
        if (!rdm_load__read(r, m, sizeof m)) {
            rdm_load__report(o, ZEB_STS_LODDMPERR, "Error reading a record from ", st.path.c_str());
            return 0;
        }
        rdm_load__rec_t rec;
        // The header is filled as raw bytes since it may arrive in two parts, as the forced case
        // below shows.
        unsigned char *rh = reinterpret_cast<unsigned char *>(&rec.rh);
        size_t have = 0;
        switch (rdm_load__marker(m)) {
        case rdm_load__m_record: break;
        case rdm_load__m_end: {
            unsigned char extra;
            // The end marker is valid only as the last thing in the file, and failing to read one
            // more byte is what proves it.
            if (!rdm_load__read(r, &extra, 1))
                return 1;
            rdm_load__report(o, ZEB_STS_LODDMPERR, "The end-of-file marker is not at the end of the file. ",
                             "This error will not be ignored with /FORCE.");
            return 0;
        }
        case rdm_load__m_other:
            if (!force) {
                rdm_load__report(o, ZEB_STS_LODDMPERR, "The file does not appear to be a dump file or is corrupted. ",
                                 "Use /FORCE to force it to skip this error and continue anyway (risky)");
                return 0;
            }
            rdm_load__corrupt_warning(o);
            // Without a marker the bytes just read are taken as the start of the record header, so
            // they are moved there and only the rest is read after them. This needs the marker to
            // be no longer than the header.
            std::memcpy(rh, m, sizeof m);
            have = sizeof m;
            break;
        }
        // A short read anywhere in the record drops the record.
        if (!rdm_load__read(r, rh + have, sizeof rec.rh - have))
            return 0;
        const uint64_t left = r.size - std::min(r.pos, r.size);
        // Checked before the resize, so a wild count cannot cause a huge allocation. The product
        // is taken in 64 bits: 0x40000000 links need 4294967296 bytes, which would come out as 0
        // in 32 bits.
        if ((uint64_t)rec.rh.nr_links * 4 > left)
            return 0;
        rec.links.resize(rec.rh.nr_links);
        if (!rdm_load__read(r, rec.links.data(), (size_t)rec.rh.nr_links * 4))
            return 0;
        // Must be taken here, after the links and before the skip, since this is where the
        // contents begin.
        rec.offset = r.pos;
        // The contents are passed over, so memory use does not grow with them; the skip also
        // proves that the file really has that many bytes.
        if (!rdm_load__skip(r, rec.rh.esize))
            return 0;
        // Has to run before the record is stored, because the name later serves as a map key and
        // is printed as a terminated string.
        rdm_load__module_name(rec.rh.module);
        uint32_t index = (uint32_t)st.recs.size();
        // emplace leaves an existing entry alone, so the first record with an address keeps it.
        st.htable.emplace((uint32_t)rec.rh.caddr, index);
        // rec is emptied by the move, and index, taken before it, is the place where the record
        // now stands.
        st.recs.push_back(std::move(rec));
        if (st.size_read - last_progress >= rdm_load__progress_bytes) {
            last_progress = st.size_read;
            rdm_load__put(o, "STATUS: read in %lu bytes from dump file\n", (unsigned long)st.size_read);
        }
    }
}

// Second pass over the records, run once all are read because a link may name a record that comes
// later in the file. It fills the children lists and the statistics and returns how many link
// words led to no usable parent.
uint32_t rdm_load__reconstruct(rdm_load__out_t &o)
{
    rdm_load__state_t &st = *rdm_load__st;
    uint32_t missing = 0;
    const size_t n = st.recs.size();
    double last = 0.0;
    rdm_load__put(o, "STATUS: 0%% processed (0 records)\n");
    for (size_t i = 0; i < n; i++) {
        // The references into recs stay valid through the loop because nothing is added to that
        // vector any more.
        rdm_load__rec_t &rec = st.recs[i];
        for (uint32_t w : rec.links) {
            if (w == 0) {
                rdm_load__link(st.root, rec.rh.dtype, (uint32_t)i);
                continue;
            }
            auto it = st.htable.find(w);
            // A record that names itself as parent is counted as missing, which keeps it out of
            // its own children.
            if (it == st.htable.end() || it->second == i) {
                missing++;
                continue;
            }
            rdm_load__link(st.recs[it->second], rec.rh.dtype, (uint32_t)i);
        }
        // The map look-ups make missing entries on the way, so a subsystem, module or line comes
        // into being with its first record.
        rdm_load__sbs_t &s = st.dsbs[rec.rh.sbs];
        rdm_load__module_t &m = s.modules[rec.rh.module];
        rdm_load__line_t &l = m.lines[rec.rh.line];
        l.t.add(rec.rh);
        l.recs.push_back((uint32_t)i);
        m.t.add(rec.rh);
        s.t.add(rec.rh);
        double share = 100.0 * (double)(i + 1) / (double)n;
        // Prints only when more than five points have passed since the last line: with 1000
        // records the first one appears at record 51, as 50 is exactly 5.0.
        if (share - last > 5.0) {
            last = share;
            rdm_load__put(o, "STATUS: %.1f%% processed (%lu records)\n", share, (unsigned long)(i + 1));
        }
    }
    rdm_load__put(o, "STATUS: 100.0%% processed (%lu records)\n", (unsigned long)n);
    return missing;
}

// Subsystem numbers in the order of their lower-case names.
std::vector<uint32_t> rdm_load__sbs_order(void)
{
    std::vector<uint32_t> order;
    for (const auto &s : rdm_load__st->dsbs)
        order.push_back(s.first);
    // Numbers whose names compare equal keep their rising order, since they were taken from an
    // ordered map and the sort is stable.
    std::stable_sort(order.begin(), order.end(),
                     [](uint32_t x, uint32_t y) { return std::strcmp(env_sbs_name(x), env_sbs_name(y)) < 0; });
    return order;
}

} // namespace

// Number of records held, also after an incomplete load; 0 when no dump is loaded.
uint32_t rdm_dump_loaded_records(void)
{
    return rdm_load__st != nullptr && rdm_load__st->loaded ? (uint32_t)rdm_load__st->recs.size() : 0;
}

// Checks the arguments, opens the file, judges the header, then reads records and builds links. A
// failure up to and including the header leaves nothing loaded; later trouble changes only the
// returned status, and the dump stays available for analysis until it is unloaded.
zeb_status_t rdm_load_dump(const rdm_load_args_t *args, cifshow_dump_sink_t *sink)
{
    rdm_load__out_t o = {sink};
    if (args == nullptr || args->file == nullptr || args->file[0] == '\0') {
        rdm_load__report(o, ZEB_STS_CONFLICT, "FILE");
        rdm_load__put(o, "\nThe /FILE qualifier is required. The qualifier specifies which dump\n");
        rdm_load__put(o, "file will be loaded into memory.\n");
        return ZEB_STS_CONFLICT;
    }
    // A loaded dump is not replaced silently; the user has to unload it first.
    if (rdm_load__st != nullptr && rdm_load__st->loaded)
        return rdm_load__report(o, ZEB_STS_LODDMPERR, "Dump already loaded. Issue UNLOAD DUMP first.", "");
    rdm_load__free();
    FILE *f = std::fopen(args->file, "rb");
    if (f == nullptr)
        return rdm_load__report(o, ZEB_STS_LODDMPERR, "Unable to open file ", args->file);
    // The state must exist before the first read, because rdm_load__read adds to its size_read.
    rdm_load__st = new rdm_load__state_t;
    rdm_load__state_t &st = *rdm_load__st;
    // From here the state owns the stream, so each failure path below frees the state instead of
    // closing f.
    st.file = f;
    st.path = args->file;
    rdm_load__reader_t r = {f, 0, 0};
    if (fseeko(f, 0, SEEK_END) == 0) {
        off_t end = ftello(f);
        // A failed ftello returns a negative value, which is taken as an empty file.
        r.size = end > 0 ? (uint64_t)end : 0;
    }
    (void)fseeko(f, 0, SEEK_SET);

    // The header.
    auto fail_header = [&](zeb_status_t status) {
        // The message is already out by now, as the report is evaluated as this lambda's argument.
        // Freeing the state ends the life of st, so the caller has to return at once.
        rdm_load__free();
        return status;
    };
    unsigned char m[RDMDUMP_MARKER_SIZE];
    // An end marker in first place means that there is no header to read.
    if (!rdm_load__read(r, m, sizeof m) || rdm_load__marker(m) == rdm_load__m_end)
        return fail_header(rdm_load__report(o, ZEB_STS_LODDMPERR, "Error reading the header from file ", args->file));
    if (rdm_load__marker(m) == rdm_load__m_other) {
        if (!args->force)
            return fail_header(rdm_load__report(o, ZEB_STS_LODDMPERR,
                                                "The file does not appear to be a dump file or is corrupted. ",
                                                "Use /FORCE to force it to skip this error and continue (risky)"));
        // Unlike in the record loop, the unrecognised bytes are dropped here and the header is
        // read from behind them.
        rdm_load__corrupt_warning(o);
    }
    if (!rdm_load__read(r, &st.hdr, sizeof st.hdr))
        return fail_header(rdm_load__report(o, ZEB_STS_LODDMPERR, "Could not read header from file ", args->file));
    // These numbers are stored in network byte order; they must be converted before the comparison
    // and the table, which expect host order.
    st.hdr.zeb_vers = knl_ntohl(st.hdr.zeb_vers);
    st.hdr.os = knl_ntohl(st.hdr.os);
    st.hdr.arch = knl_ntohl(st.hdr.arch);
    st.hdr.app_type = knl_ntohl(st.hdr.app_type);
    st.hdr.extra2 = knl_ntohl(st.hdr.extra2);
    st.hdr.extra3 = knl_ntohl(st.hdr.extra3);
    if (!rdm_load__compatible(o, st.hdr, args->force != 0)) {
        rdm_load__free();
        return ZEB_STS_LODDMPERR;
    }
    // Set before the records are read, so that whatever can be read of a damaged file may be
    // looked at.
    st.loaded = true;

    // The records, then the links and the statistics.
    const int complete = rdm_load__read_records(o, r, args->force != 0);
    rdm_load__put(o, "STATUS: Finished reading dump file\n");
    rdm_load__put(o, "STATUS: Total %lu bytes read\n", (unsigned long)st.size_read);
    rdm_load__put(o, "STATUS: Total %lu records found in dump file.\n", (unsigned long)st.recs.size());
    rdm_load__put(o, "STATUS: Now reconstructing the link and allocation structures.\n");
    rdm_load__put(o, "STATUS: This may take a while, depending upon the size of the dump file.\n");
    zeb_status_t result = ZEB_STS_OK;
    if (!complete)
        result = rdm_load__report(o, ZEB_STS_LODDMPINC, (unsigned)st.recs.size());
    // Runs even after an incomplete read; links to records that were lost with the rest of the
    // file then show up in the count of missing ones.
    uint32_t missing = rdm_load__reconstruct(o);
    rdm_load__put(o, "STATUS: Finished reconstructing the link and allocation structures.\n");
    rdm_load__put(o, "STATUS: Initiating sort of all records.\n");
    if (missing != 0) {
        zeb_status_t s = rdm_load__report(o, ZEB_STS_LODDMPMIS, (unsigned)missing);
        // An incomplete load takes precedence: the missing links are reported in the text, but the
        // status keeps the earlier failure.
        if (zeb_sts_ok(result))
            result = s;
    }
    rdm_load__put(o, "STATUS: Sorting complete.\n");
    rdm_load__put(o, "STATUS: The load has been completed.\n");
    return result;
}

zeb_status_t rdm_unload_dump(cifshow_dump_sink_t *sink)
{
    rdm_load__out_t o = {sink};
    if (rdm_load__st == nullptr || !rdm_load__st->loaded) {
        rdm_load__put(o, "No dump is loaded.\n");
        return ZEB_STS_OK;
    }
    FILE *f = rdm_load__st->file;
    // Cleared before the close, so that rdm_load__free does not close the stream again. Closing
    // here, not there, is what allows an error to be reported.
    rdm_load__st->file = nullptr;
    if (f != nullptr && std::fclose(f) != 0)
        rdm_load__put(o, "\nError closing the dump file\n");
    rdm_load__free();
    return ZEB_STS_OK;
}

// Checks the combination of qualifiers, converts their texts, then descends from subsystem to
// module to line and prints the deepest level that was asked for. Wrong usage and empty results
// are explained in the output and still return ZEB_STS_OK.
zeb_status_t rdmdump_show_allocations(const rdm_show_alloc_args_t *args, cifshow_dump_sink_t *sink)
{
    rdm_load__out_t o = {sink};
    rdm_show_alloc_args_t none;
    std::memset(&none, 0, sizeof none);
    // No arguments means the same as no qualifiers: everything is listed, without contents.
    if (args == nullptr)
        args = &none;
    auto refuse = [&](std::initializer_list<const char *> lines) {
        for (const char *l : lines)
            rdm_load__put(o, "%s", l);
        rdm_load__help(o);
        return ZEB_STS_OK;
    };
    if (rdm_load__st == nullptr || !rdm_load__st->loaded)
        return refuse({"\n", "No dump is loaded. First load a dump file with the\n", "LOAD DUMP command.\n"});
    if (args->acp || args->server || args->client)
        return refuse({"\n", "The /ACP, /SERVER, and /CLIENT qualifiers are only applicable\n",
                       "when showing the current allocations. They cannot be used when\n",
                       "showing allocations from a dump.\n"});
    if (args->address != nullptr && (args->subsystem != nullptr || args->module != nullptr || args->line != nullptr))
        return refuse({"\n", "If the /ADDRESS qualifier is used, then the /SUBSYSTEM, /MODULE, and\n",
                       "/LINE qualifiers cannot be used. This restriction occurs naturally\n",
                       "because an address uniquely identifies an allocation.\n"});
    // Tested before the module rule, so a lone /LINE gets the message that names both of the
    // qualifiers it lacks.
    if (args->line != nullptr && (args->subsystem == nullptr || args->module == nullptr))
        return refuse({"\n", "The /LINE qualifier also requires the /SUBSYSTEM and /MODULE qualifiers.\n"});
    if (args->module != nullptr && args->subsystem == nullptr)
        return refuse({"\n", "The /MODULE qualifier also requires the /SUBSYSTEM qualifier.\n"});

    // One past the last valid number, standing for no subsystem chosen.
    uint32_t sbs = env_nr_subsystems;
    if (args->subsystem != nullptr) {
        std::string lower;
        // Subsystem names are looked up in lower case, so the user may type them in any case.
        for (const char *p = args->subsystem; *p != '\0'; p++)
            lower += (char)(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
        sbs = env_sbs_number(lower.c_str());
        if (sbs >= env_nr_subsystems) {
            rdm_load__put(o, "\n\"%s\" is not a valid subsystem\n", args->subsystem);
            rdm_load__help(o);
            return ZEB_STS_OK;
        }
    }
    std::string module;
    // Converted as the loader converts names. Directories are not removed here, so a module given
    // with its path finds nothing.
    if (args->module != nullptr)
        for (const char *p = args->module; *p != '\0'; p++)
            module += (char)(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
    uint32_t line = 0, address = 0;
    if (args->line != nullptr && !rdm_load__number(args->line, &line)) {
        rdm_load__put(o, "\n\"%s\" is not a valid number\n", args->line);
        rdm_load__help(o);
        return ZEB_STS_OK;
    }
    if (args->address != nullptr && !rdm_load__number(args->address, &address)) {
        rdm_load__put(o, "\n\"%s\" is not a valid address\n", args->address);
        rdm_load__help(o);
        return ZEB_STS_OK;
    }
    const bool full = args->full != 0;
    const auto &dsbs = rdm_load__st->dsbs;

    if (args->address != nullptr) {
        const rdm_load__rec_t *rec = rdm_load__find(address);
        if (rec == nullptr) {
            rdm_load__put(o, "\nThere is no record found in the dump with address %p\n", rdm_load__addr(address));
            return ZEB_STS_OK;
        }
        // rdm_load__find returns a pointer into recs, so subtracting its start gives the index.
        rdm_load__print_address(o, (uint32_t)(rec - rdm_load__st->recs.data()), full);
        return ZEB_STS_OK;
    }
    if (args->subsystem == nullptr) {
        if (dsbs.empty()) {
            rdm_load__put(o, "\nThere are no allocations found for any subsystem.\n");
            return ZEB_STS_OK;
        }
        // The order comes from the keys of this same map, so at() finds every one of them.
        for (uint32_t s : rdm_load__sbs_order())
            rdm_load__print_sbs(o, s, dsbs.at(s), full);
        return ZEB_STS_OK;
    }
    const char *sname = env_sbs_upper_name(sbs);
    auto si = dsbs.find(sbs);
    if (si == dsbs.end()) {
        rdm_load__put(o, "\nNo allocations found in the dump for subsystem %s\n", sname);
        return ZEB_STS_OK;
    }
    if (args->module == nullptr) {
        rdm_load__print_sbs(o, sbs, si->second, full);
        return ZEB_STS_OK;
    }
    auto mi = si->second.modules.find(module);
    if (mi == si->second.modules.end()) {
        rdm_load__put(o, "\nNo allocations found for module %s in subsystem %s\n", module.c_str(), sname);
        return ZEB_STS_OK;
    }
    if (args->line == nullptr) {
        rdm_load__print_module(o, sbs, module, mi->second, full);
        return ZEB_STS_OK;
    }
    auto li = mi->second.lines.find(line);
    if (li == mi->second.lines.end()) {
        rdm_load__put(o, "\nNo allocations found on line %lu in module %s in subsystem %s\n", (unsigned long)line,
                      module.c_str(), sname);
        return ZEB_STS_OK;
    }
    rdm_load__print_line(o, sbs, module, line, li->second, full);
    return ZEB_STS_OK;
}

// ---- LIST /DUMP ----

namespace {

void rdm_load__list_usage(rdm_load__out_t &o)
{
    static const char *const text[] = {
        "The specification need be one of the two following forms:\n",
        "  (1) record_address[:dtype]*:field_wildcard\n",
        "\n",
        "      The record address specifies the base record to start from.\n",
        "      It must start with '0x' and be in hexadecimal format.\n",
        "\n",
        "      Example: 0x80cd9356:ncf_ndb_t:ndb_name\n",
        "      This example starts at the record located at address 0x80cd9356,\n",
        "      and then finds the field 'ndb_name' in all children of dtype 'ncf_ndb_t'.\n",
        "\n",
        "  (2) dtype[:dtype]*:field_wildcard\n",
        "\n",
        "      This syntax causes the same behavior as #1, except that the base\n",
        "      record to start from is the rdm root.\n",
        "\n",
        "      Example: ncf_ndb_hdr_t:ncf_ndb_t:ndb_name\n",
        "      This example does the following:\n",
        "      - For each child of type ncf_ndb_hdr_t of the rdm root\n",
        "        - For each child of the ncf_ndb_hdr_t record of type ncf_ndb_t\n",
        "          - print the field 'ndb_name'\n",
        "        - end for\n",
        "     - end for\n",
    };
    for (const char *t : text)
        rdm_load__put(o, "%s", t);
}

// Yields one token more than there are colons, empty ones included: "a::b" gives "a", "" and "b",
// and an empty text gives one empty token. The result therefore has a last element in every case,
// which the callers rely on.
std::vector<std::string> rdm_load__split(const char *spec)
{
    std::vector<std::string> tokens;
    std::string cur;
    for (const char *p = spec; *p != '\0'; p++) {
        if (*p == ':') {
            tokens.push_back(cur);
            cur.clear();
        } else
            cur += *p;
    }
    tokens.push_back(cur);
    return tokens;
}

// Changes only the letters a to z, whatever the locale.
std::string rdm_load__upper(const std::string &s)
{
    std::string u = s;
    for (char &c : u)
        c = (char)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return u;
}

// The index must be either rdm_load__none or the index of a stored record.
const rdm_load__rec_t *rdm_load__rec(uint32_t index)
{
    return index == rdm_load__none ? &rdm_load__st->root : &rdm_load__st->recs[index];
}

// Walks the chain of record types from base and prints each record reached.
void rdm_load__list_walk(rdm_load__out_t &o, uint32_t index, const std::vector<std::string> &tokens, size_t at,
                         const std::string &path, const std::string &wild)
{
    const rdm_load__rec_t *rec = rdm_load__rec(index);
    const std::string indent((size_t)(at * 2), ' ');
    // The last token is the field pattern, not a type, so the chain of types ends here. For
    // "ncf_ndb_hdr_t:ncf_ndb_t:ndb_name" that is at 2, two levels below the base.
    if (at + 1 == tokens.size()) {
        rdm_load__put(o, "\n%s", path.c_str());
        // The root has no header or bytes to print, so only its path is shown.
        if (index == rdm_load__none)
            return;
        if (ddc_dtype_descriptor(rec->rh.dtype) == nullptr) {
            rdm_load__put(o, "%sthe record at %p has dtype %d (as found in the dump), but it is not available in this executing ZEB\n",
                          indent.c_str(), rdm_load__addr(rec->rh.caddr), (int)rec->rh.dtype);
            return;
        }
        rdm_load__record_fields(o, *rec, indent, wild.c_str());
        return;
    }
    int32_t dtype = ddc_name_to_dtype(tokens[at].c_str());
    // A name that is no type ends this branch without a message.
    if (dtype < 0)
        return;
    const std::vector<uint32_t> *kids = rdm_load__children(*rec, dtype);
    if (kids == nullptr)
        return;
    // Each call moves one token ahead, so the recursion is no deeper than the specification is
    // long, even if records in the dump are linked in a circle.
    for (uint32_t k : *kids) {
        char step[512];
        std::snprintf(step, sizeof step, "%s%p:%s/\n", std::string((at + 1) * 2, ' ').c_str(),
                      rdm_load__addr(rdm_load__st->recs[k].rh.caddr), tokens[at].c_str());
        // The path grows on the way down and is printed only when the end of the chain is reached,
        // so branches that lead nowhere leave no trace.
        rdm_load__list_walk(o, k, tokens, at + 1, path + step, wild);
    }
}

} // namespace

zeb_status_t rdm_list_dump_records(const char *spec, uint32_t record_types, cifshow_dump_sink_t *sink)
{
    rdm_load__out_t o = {sink};
    if (rdm_load__st == nullptr || !rdm_load__st->loaded) {
        rdm_load__put(o, "No dump is loaded. First issue the LOAD DUMP command.\n");
        return ZEB_STS_OK;
    }
    std::vector<std::string> tokens = rdm_load__split(spec != nullptr ? spec : "");
    // This form lists type names instead of fields. It starts from the root only: the first token
    // is looked up as a type name, so an address is not understood here.
    if (record_types) {
        std::vector<uint32_t> level = {rdm_load__none};
        for (size_t i = 0; i + 1 < tokens.size(); i++) {
            int32_t dtype = ddc_name_to_dtype(tokens[i].c_str());
            if (dtype < 0) {
                rdm_load__put(o, "\"%s\" is not a valid dtype specification\n", tokens[i].c_str());
                return ZEB_STS_OK;
            }
            std::vector<uint32_t> next;
            // Moves the whole level one type down. A record linked to two parents of the level is
            // taken twice, which does no harm as the names are made unique later.
            for (uint32_t r : level)
                if (const std::vector<uint32_t> *kids = rdm_load__children(*rdm_load__rec(r), dtype))
                    next.insert(next.end(), kids->begin(), kids->end());
            level.swap(next);
        }
        // Pattern and names are both put in upper case, which makes the match independent of case.
        const std::string last = rdm_load__upper(tokens.back());
        std::vector<std::string> names;
        for (uint32_t r : level)
            for (const auto &c : rdm_load__rec(r)->children) {
                const char *name = ddc_find_dtype_name(c.first);
                // One child type unknown to the running program ends the listing before any name
                // has been printed.
                if (name == nullptr) {
                    rdm_load__put(o, "although dtype %d exists in the process dump, it doesn't exist in this executing ZEB\n",
                                  (int)c.first);
                    return ZEB_STS_OK;
                }
                if (utl_str_match_wild(rdm_load__upper(name).c_str(), last.c_str()) &&
                    std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
            }
        rdm_load__put(o, "Instances matching \"%s\" with the specified link structure:\n\n", tokens.back().c_str());
        if (names.empty())
            rdm_load__put(o, "<none matched the specified wildstring>\n");
        for (const auto &n : names)
            rdm_load__put(o, "%s\n", n.c_str());
        return ZEB_STS_OK;
    }
    // The field form needs at least a starting point and a pattern.
    if (tokens.size() < 2) {
        rdm_load__put(o, "\nInvalid specification (not enough tokens)\n");
        rdm_load__list_usage(o);
        return ZEB_STS_OK;
    }
    uint32_t base = rdm_load__none;
    size_t first = 0;
    std::string path = "root/\n";
    // Something must follow the prefix, so a bare "0x" is treated as a type name.
    if (tokens[0].size() > 2 && tokens[0][0] == '0' && (tokens[0][1] == 'x' || tokens[0][1] == 'X')) {
        // Rebuilt with a small x, because rdm_load__number does not take "0X".
        std::string hex = "0x" + tokens[0].substr(2);
        uint32_t addr = 0;
        const rdm_load__rec_t *rec = rdm_load__number(hex.c_str(), &addr) ? rdm_load__find(addr) : nullptr;
        if (rec == nullptr) {
            rdm_load__put(o, "\nThere is no linkable record found at address %s\n", tokens[0].c_str());
            return ZEB_STS_OK;
        }
        base = (uint32_t)(rec - rdm_load__st->recs.data());
        const char *tname = ddc_find_dtype_name(rec->rh.dtype);
        char step[512];
        std::snprintf(step, sizeof step, "%p:%s/\n", rdm_load__addr(rec->rh.caddr), tname != nullptr ? tname : "?");
        path = step;
        // The address is used up as the starting point, so the chain of types begins with the
        // second token.
        first = 1;
    }
    // A specification that ends in a colon asks for all fields.
    std::string wild = tokens.back().empty() ? "*" : tokens.back();
    rdm_load__put(o, "fields matching \"%s\" with the given specification:\n", tokens.back().c_str());
    // Holds at least the pattern, since there are two tokens or more and at most one is dropped.
    // For "0x80cd9356:ndb_name" it is the pattern alone, and the walk prints the base record
    // itself.
    std::vector<std::string> chain(tokens.begin() + (long)first, tokens.end());
    rdm_load__list_walk(o, base, chain, 0, path, wild);
    return ZEB_STS_OK;
}
