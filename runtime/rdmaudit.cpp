// Memory audit: SHOW ALLOCATIONS of a live process.  The memory manager's
// audit lists are turned into a snapshot grouped by subsystem, module and
// line, printed, and thrown away.
//
// The snapshot lives on the process heap, not in the memory manager, so
// that building it does not change the lists it is built from.  While it
// prints, the type dictionary asks rdmaudit__is_alloc before it follows a
// pointer: printing never follows an address that is not the start of a
// live audited allocation.
#include "runtime/rdm_dump.h"

#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm_int.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Sums for one level of the listing. The same record is added once to its line, its module, its
// subsystem and the grand total, so each level's sums equal the sum of the level below it.
struct rdmaudit__totals_t {
    uint64_t blocks = 0, allocated = 0, required = 0, requested = 0;
    void add(const rdm_audit_t *a)
    {
        blocks += 1;
        allocated += a->allocated;
        required += a->required;
        requested += a->requested;
    }
};

// One source line that allocated. The addresses are borrowed records from the audit lists, not
// copies, so those records must stay alive and linked until the listing has been printed.
struct rdmaudit__line_t {
    rdmaudit__totals_t t;
    std::vector<const rdm_audit_t *> addrs;
};
// Keyed by line number in an ordered map, so lines print in ascending order without a separate
// sort.
struct rdmaudit__module_t {
    rdmaudit__totals_t t;
    std::map<uint32_t, rdmaudit__line_t> lines;
};
struct rdmaudit__sbs_t {
    rdmaudit__totals_t t;
    std::map<std::string, rdmaudit__module_t> modules; // byte order of the names
};

// Set while a listing prints: caller address -> audit record.
std::unordered_map<const void *, const rdm_audit_t *> *rdmaudit__index;

// Callback form of the size lookup. It works because a live allocation of zero bytes is reported
// as size 1, which leaves 0 to mean "not a live allocation".
int rdmaudit__is_alloc(const void *p)
{
    return rdmaudit_get_alloc_size(p) != 0;
}

// What the caller holds of an allocation: the data of a plain block, the
// record (past its header) of a typed one; and how many bytes of it.
const unsigned char *rdmaudit__caller_data(const rdm_audit_t *a, uint32_t *len)
{
    const unsigned char *p = static_cast<const unsigned char *>(a->data);
    uint32_t n = a->requested;
    // For a typed block the requested size counts the header as well, so the pointer and the
    // length have to move together. The address given back here is also the key of the index,
    // which must equal the pointer stored in other records or lookups would miss.
    if (rdm_audit_is_record(a)) {
        p += sizeof(rdm_hdr_t);
        n -= (uint32_t)sizeof(rdm_hdr_t);
    }
    *len = n;
    return p;
}

// Base name after the last '/' (or '\'), lower case, at most 19 characters.
std::string rdmaudit__module_name(const char *file)
{
    // Allocations with no file recorded are grouped under an empty module name.
    if (file == nullptr)
        return "";
    const char *base = file;
    for (const char *p = file; *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    std::string m;
    // The extension is kept and counts toward the limit: "runtime/RDM_Sink.cpp" becomes
    // "rdm_sink.cpp". Only ASCII letters are lowered, so the result does not depend on the locale.
    for (const char *p = base; *p != '\0' && m.size() < 19; p++)
        m += (char)(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    return m;
}

struct rdmaudit__out_t {
    cifshow_dump_sink_t *sink;
};

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and the values start at parameter 3.
void rdmaudit__put(rdmaudit__out_t &o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void rdmaudit__put(rdmaudit__out_t &o, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rdm_sink_vprintf(o.sink, fmt, ap);
    va_end(ap);
}

std::string rdmaudit__size(uint64_t bytes)
{
    // The longest text, for the largest 64-bit count, is under 50 characters, so nothing is cut
    // here.
    char buf[96];
    rdmaudit_size_text(bytes, buf, sizeof buf);
    return buf;
}

// Unprintable bytes in decimal, as <nnn>.
std::string rdmaudit__escape(const unsigned char *s, size_t n)
{
    return rdm_escape_text(s, n, false);
}

// ---- the field printer ----

struct rdmaudit__fields_t {
    // State shared by the walker and its callback through the user pointer. Whoever raises indent
    // or depth must lower it again, because the same object serves all nesting levels of one
    // record.
    rdmaudit__out_t *o;
    int indent;
    int depth;
};

// Declared ahead because the walker and this callback call each other: the walker reports fields
// to it, and it starts a new walk for a nested record.
void rdm__dump_field(const char *name, uint32_t kind, const char *type_text, uint32_t count, ddc_offset_t *offset,
                     void *user);

void rdmaudit__walk(rdmaudit__fields_t &f, const char *descriptor, ddc_offset_t base)
{
    // Bounds the recursion. The outermost walk enters at depth 0 and a walk at depth 16 is still
    // allowed, so at most 17 are active at once, even if a descriptor leads back to itself.
    if (descriptor == nullptr || f.depth > 16)
        return;
    // The search takes the offset by address, so it gets a local copy and the caller's base is
    // left alone. The base is a real memory address, which makes the offsets handed to the
    // callback addresses too.
    ddc_offset_t off = base;
    f.depth++;
    (void)ddc_find_fields_ext(descriptor, &off, "*", rdm__dump_field, &f, 1);
    f.depth--;
}

// Prints one field of a live record (offset is the field's address).
void rdm__dump_field(const char *name, uint32_t kind, const char *type_text, uint32_t count, ddc_offset_t *offset,
                     void *user)
{
    auto &f = *static_cast<rdmaudit__fields_t *>(user);
    rdmaudit__out_t &o = *f.o;
    const void *value = reinterpret_cast<const void *>(*offset);
    const char *pad = "                                                  ";
    // The precision in %.*s takes that many blanks from pad. Indent starts at 3 and grows by 3 per
    // nested record, so level 15 reaches 48 and level 16 would want 51; the cap keeps the count
    // within the pad string.
    const int indent = f.indent < 48 ? f.indent : 48;
    type_text = type_text != nullptr ? type_text : "";

    // An embedded record is expanded in place when its type is known and its descriptor starts
    // with '%' but not with "%E". In the other cases control falls through to the plain conversion
    // at the end, which prints it as a single value.
    if (kind == DDC_DTYPE_O) {
        int32_t dt = ddc_name_to_dtype(type_text);
        const ddc_dsdef_t *def = dt >= 0 ? ddc_dtype_dsdef(dt) : nullptr;
        const char *desc = def != nullptr ? def->ds_descriptor : nullptr;
        if (desc != nullptr && desc[0] == '%' && std::strncmp(desc, "%E", 2) != 0) {
            rdmaudit__put(o, "|   |   |   |%.*srecord %s\n", indent, pad, name);
            f.indent += 3;
            rdmaudit__walk(f, desc, *offset);
            f.indent -= 3;
            return;
        }
    }
    if (kind == DDC_DTYPE_PTR || kind == DDC_DTYPE_CSTR) {
        const void *p;
        // Copied out bytewise, since a field inside a record need not be aligned for a pointer
        // load.
        std::memcpy(&p, value, sizeof p);
        if (p == nullptr) {
            rdmaudit__put(o, "|   |   |   |%.*sfield %s=(null)\n", indent, pad, name);
            return;
        }
        // Only an exact match on an address handed to a caller counts. A pointer into the middle
        // of a block is not found, and is printed as a bare address without being read.
        auto it = rdmaudit__index->find(p);
        if (it == rdmaudit__index->end()) {
            rdmaudit__put(o, "|   |   |   |%.*sfield %s=%p (address not returned by rdm)\n", indent, pad, name, p);
            return;
        }
        if (kind == DDC_DTYPE_CSTR) {
            uint32_t n;
            const unsigned char *s = rdmaudit__caller_data(it->second, &n);
            // The target is masked in its own right, because it is a different allocation from the
            // record that points to it. The extra byte keeps the buffer non-empty when n is 0.
            std::vector<unsigned char> copy(n + 1);
            rdm_mask_secrets(it->second, 0, s, copy.data(), n);
            // The search covers n bytes and leaves out the spare one, so a string that fills its
            // block without a terminator is reported as such instead of appearing to end at the
            // padding.
            const void *nul = std::memchr(copy.data(), 0, n);
            if (nul != nullptr) {
                size_t len = static_cast<const unsigned char *>(nul) - copy.data();
                rdmaudit__put(o, "|   |   |   |%.*sfield %s=\"%s\"\n", indent, pad, name,
                              rdmaudit__escape(copy.data(), len).c_str());
            } else {
                // Without a terminator the length is unknown, so a sample is shown: a 30-byte
                // block gives its first 20 bytes and "...", while a 12-byte block gives all 12 and
                // no dots.
                size_t len = n < 20 ? n : 20;
                rdmaudit__put(o, "|   |   |   |%.*sfield %s=%s%s (string not null terminated)\n", indent, pad, name,
                              rdmaudit__escape(copy.data(), len).c_str(), n > 20 ? "..." : "");
            }
            return;
        }
    }
    // Reached by scalars, by records that were not expanded, and by plain pointers whose target is
    // a live allocation.
    char text[1024];
    (void)ddc_convert_2_text_ex(type_text, kind, count, value, text, sizeof text, 1);
    if (kind == DDC_DTYPE_C || kind == DDC_DTYPE_UC)
        rdmaudit__put(o, "|   |   |   |%.*sfield %s=\"%s\"\n", indent, pad, name,
                      rdmaudit__escape(reinterpret_cast<const unsigned char *>(text), std::strlen(text)).c_str());
    else
        rdmaudit__put(o, "|   |   |   |%.*sfield %s=%s\n", indent, pad, name, text);
}

// The contents of one allocation, masked where secret.
void rdmaudit__contents(rdmaudit__out_t &o, const rdm_audit_t *a)
{
    uint32_t n;
    const unsigned char *data = rdmaudit__caller_data(a, &n);
    // Everything below prints from this masked copy and not from the live block. One spare byte
    // keeps the buffer non-empty for a zero-length allocation.
    std::vector<unsigned char> copy(n + 1);
    rdm_mask_secrets(a, 0, data, copy.data(), n);
    if (rdm_audit_is_record(a)) {
        const char *desc = ddc_dtype_descriptor(a->dtype);
        rdmaudit__put(o, "|   |   |   |\n|   |   |   |record %s\n", ddc_dtype_name(a->dtype));
        // The walk reads as many bytes as the dictionary gives the type. A block shorter than that
        // gets its record line but no fields, since walking it would run past the end of the copy.
        if (desc != nullptr && n >= ddc_dtype_size(a->dtype)) {
            rdmaudit__fields_t f = {&o, 3, 0};
            // The base is the address of the copy, so field values come out masked. Pointers
            // inside it still hold their live values and can be looked up in the index.
            rdmaudit__walk(f, desc, reinterpret_cast<ddc_offset_t>(copy.data()));
        }
        return;
    }
    rdmaudit__put(o, "|   |   |   |\n");
    const uint32_t shown = n < 200 ? n : 200;
    // Eight bytes a row, numbers on the left and characters on the right. With n = 13 the second
    // row holds bytes 8 to 12, followed by three blank cells of four columns so that the character
    // part stays aligned.
    for (uint32_t row = 0; row < shown; row += 8) {
        std::string line = "|   |   |   |";
        char b[16];
        for (uint32_t i = row; i < row + 8; i++) {
            if (i < shown) {
                std::snprintf(b, sizeof b, "%.3d ", copy[i]);
                line += b;
            } else
                line += "    ";
        }
        line += "  ";
        // Each byte takes three columns: either a two-character escape or a character and a blank,
        // then one more blank. Byte 9 picks esc[2], which is \t.
        for (uint32_t i = row; i < row + 8 && i < shown; i++) {
            unsigned char c = copy[i];
            static const char *const esc[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
            if (c == 0)
                line += "\\0";
            else if (c >= 7 && c <= 13)
                line += esc[c - 7];
            else if (c == '"')
                line += "\\\"";
            else if (c <= ' ' || c >= 127)
                line += ". ";
            else {
                line += (char)c;
                line += ' ';
            }
            line += ' ';
        }
        line += '\n';
        rdmaudit__put(o, "%s", line.c_str());
    }
    // For 250 bytes, 25 rows are printed and this reports the remaining 50.
    if (n > 200)
        rdmaudit__put(o, "|   |   |   |[REMAINING %lu BYTES NOT PRINTED]\n", (unsigned long)(n - 200));
}

// Prints the totals of a line and, for a full listing, each of its allocations. The address shown
// is the caller's, while the sizes are those of the whole block, header included for a record.
void rdmaudit__print_line(rdmaudit__out_t &o, uint32_t line, const rdmaudit__line_t &l, bool full)
{
    rdmaudit__put(o,
                  "|   |\n|   |---line %lu\n|   |   |total blocks   : %lu\n|   |   |total requested: %s\n"
                  "|   |   |total required : %s\n|   |   |total allocated: %s\n",
                  (unsigned long)line, (unsigned long)l.t.blocks, rdmaudit__size(l.t.requested).c_str(),
                  rdmaudit__size(l.t.required).c_str(), rdmaudit__size(l.t.allocated).c_str());
    if (!full)
        return;
    for (const rdm_audit_t *a : l.addrs) {
        uint32_t n;
        const void *p = rdmaudit__caller_data(a, &n);
        rdmaudit__put(o,
                      "|   |   |\n|   |   |---address %p\n|   |   |   |requested: %s\n|   |   |   |required : %s\n"
                      "|   |   |   |allocated: %s\n",
                      p, rdmaudit__size(a->requested).c_str(), rdmaudit__size(a->required).c_str(),
                      rdmaudit__size(a->allocated).c_str());
        rdmaudit__contents(o, a);
    }
}

// Prints the heading only; the caller goes through the lines, because it may want just one of
// them.
void rdmaudit__print_module(rdmaudit__out_t &o, const std::string &name, const rdmaudit__module_t &m)
{
    rdmaudit__put(o,
                  "|\n|---module %s\n|   |total blocks   : %lu\n|   |total requested: %s\n"
                  "|   |total required : %s\n|   |total allocated: %s\n",
                  name.c_str(), (unsigned long)m.t.blocks, rdmaudit__size(m.t.requested).c_str(),
                  rdmaudit__size(m.t.required).c_str(), rdmaudit__size(m.t.allocated).c_str());
}

void rdmaudit__print_sbs(rdmaudit__out_t &o, uint32_t sbs, const rdmaudit__sbs_t &s)
{
    rdmaudit__put(o,
                  "\nSUBSYSTEM %s\n|total blocks   : %lu\n|total requested: %s\n|total required : %s\n"
                  "|total allocated: %s\n",
                  env_sbs_upper_name(sbs), (unsigned long)s.t.blocks, rdmaudit__size(s.t.requested).c_str(),
                  rdmaudit__size(s.t.required).c_str(), rdmaudit__size(s.t.allocated).c_str());
}

const char *rdmaudit__process_name(void)
{
    switch (env_get_process_role()) {
    case env_role_acp: return "ACP";
    case env_role_comserv: return "command server";
    default: return "CLI";
    }
}

} // namespace

// Makes bytes printable on one line. Quote and backslash are escaped too, so the output can stand
// between quotes. Byte 27 becomes <1b> with hex set and <027> without. A zero byte does not end
// the input; n alone does.
std::string rdm_escape_text(const unsigned char *s, size_t n, bool hex)
{
    static const char *const esc[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c >= 7 && c <= 13)
            out += esc[c - 7];
        else if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 32 || c >= 127) {
            char b[8];
            std::snprintf(b, sizeof b, hex ? "<%.2x>" : "<%.3d>", c);
            out += b;
        } else
            out += (char)c;
    }
    return out;
}

// Counts below 1024 are printed exactly; larger ones get a scaled figure with the exact count
// after it, so 1536 gives "1.50 KB (1536 bytes)".
void rdmaudit_size_text(uint64_t bytes, char *buf, size_t size)
{
    if (bytes < 1024) {
        std::snprintf(buf, size, "%lu bytes", (unsigned long)bytes);
        return;
    }
    const char *unit;
    double scaled;
    // The unit is chosen before rounding, so 1048575 stays in KB and prints as 1024.00 KB.
    if (bytes <= 1048575) {
        unit = "KB";
        scaled = (double)bytes / 1024.0;
    } else if (bytes <= 1073741823) {
        unit = "MB";
        scaled = (double)bytes / 1048576.0;
    } else {
        unit = "GB";
        scaled = (double)bytes / 1073741824.0;
    }
    // Two decimals, rounded half up on the third.
    uint64_t n = (uint64_t)(scaled * 1000.0);
    // n holds thousandths, cut off, and its last digit decides. For 1029 bytes n is 1004, giving
    // 1.00; for 1030 bytes n is 1005, giving 1.01.
    double shown = (n % 10 < 5) ? std::floor((double)n / 10.0) / 100.0 : std::ceil((double)n / 10.0) / 100.0;
    std::snprintf(buf, size, "%.2f %s (%lu bytes)", shown, unit, (unsigned long)bytes);
}

// True just while a listing prints, because the index exists only then. The lookup below depends
// on both conditions.
int rdmaudit_is_safe(void)
{
    return rdm_g_audit && rdmaudit__index != nullptr;
}

// Size of the caller's part of the allocation that starts at p, or 0 when p is null or not such a
// start. Calling it outside a listing is a fatal error, since there is no index to answer from.
size_t rdmaudit_get_alloc_size(const void *p)
{
    if (!rdmaudit_is_safe()) {
        knl_fatal("This function can only be called when it is safe to do so (auditing enabled and dump in progress).",
                  "rdmaudit_get_alloc_size", __FILE__, __LINE__);
        return 0;
    }
    if (p == nullptr)
        return 0;
    auto it = rdmaudit__index->find(p);
    if (it == rdmaudit__index->end())
        return 0;
    uint32_t n;
    (void)rdmaudit__caller_data(it->second, &n);
    // An empty allocation is still live, so it reports 1 to stay distinct from "not found".
    return n != 0 ? n : 1;
}

zeb_status_t rdm_show_allocations(const rdm_show_alloc_args_t *args, cifshow_dump_sink_t *sink)
{
    // Missing arguments act as if no option was given. Unsupported is then 0 as well, so such a
    // call ends at the UNSUPPORTED message.
    rdm_show_alloc_args_t none;
    std::memset(&none, 0, sizeof none);
    if (args == nullptr)
        args = &none;
    // Tested first, so the dump variant takes over before the mode and /ADDRESS checks, which
    // apply to the live listing only.
    if (args->dump)
        return rdmdump_show_allocations(args, sink);
    rdmaudit__out_t o = {sink};
    if (!args->unsupported) {
        rdmaudit__put(o, "\nThis command is only available in UNSUPPORTED mode.\n");
        return ZEB_STS_OK;
    }
    if (args->address != nullptr) {
        rdmaudit__put(o, "\nThe /ADDRESS is only supported when /DUMP is used.\n");
        return ZEB_STS_OK;
    }
    const char *process = rdmaudit__process_name();
    // With auditing off there are no lists to show. The advice depends on the role, because the
    // processes that need a restart differ.
    if (!rdm_g_audit) {
        rdmaudit__put(o, "Memory auditing has been disabled for the %s process\n", process);
        rdmaudit__put(o, "because the environment variable ZEB_AUDIT_MEMORY is set to \"0\".\n");
        rdmaudit__put(o, "To enable memory auditing, either remove the environment variable,\n");
        rdmaudit__put(o, "or set it to the value \"1\".\n");
        switch (env_get_process_role()) {
        case env_role_acp:
            rdmaudit__put(o, "\nThe client, command server, and ACP will need to be stopped\n");
            rdmaudit__put(o, "and restarted for the new settings to take effect in the ACP.\n");
            break;
        case env_role_comserv:
            rdmaudit__put(o, "\nThe client and command server will need to be stopped\n");
            rdmaudit__put(o, "and restarted for the new settings to take effect in the command server.\n");
            break;
        default:
            rdmaudit__put(o, "\nThe client will need to be restarted for the new settings\n");
            rdmaudit__put(o, "to take effect.\n");
            break;
        }
        return ZEB_STS_OK;
    }
    // Printed before the qualifiers are checked, so a complaint about one of them appears below
    // the syntax it refers to.
    rdmaudit__put(o, "SYNTAX: SHOW ALLOCATIONS [/ACP or /CLIENT or /SERVER]\n");
    rdmaudit__put(o, "OPTIONAL QUALIFIERS:\n");
    rdmaudit__put(o, "  /SUBS=sbs to narrow the view to a subsystem\n");
    rdmaudit__put(o, "  /MODULE=module to narrow the view to a module\n");
    rdmaudit__put(o, "  /LINE=line to narrow the view to a line\n");
    rdmaudit__put(o, "  /OUTPUT=file to direct the output to a file\n");
    rdmaudit__put(o, "  /FULL to view all addresses and their contents\n");
    rdmaudit__put(o, "\n");

    // Tested before /MODULE so that a lone /LINE is told about both qualifiers it needs. A line
    // number means nothing without its module, nor a module without its subsystem.
    if (args->line != nullptr && (args->module == nullptr || args->subsystem == nullptr)) {
        rdmaudit__put(o, "The /LINE qualifier requires the /SUBSYSTEM and /MODULE qualifiers\n");
        return ZEB_STS_OK;
    }
    if (args->module != nullptr && args->subsystem == nullptr) {
        rdmaudit__put(o, "The /MODULE qualifier requires the /SUBSYSTEM qualifier\n");
        return ZEB_STS_OK;
    }
    // The count itself is never a valid subsystem number, so it serves as the mark for "not
    // narrowed" in the snapshot loop and in the choice of layout.
    uint32_t sbs = env_nr_subsystems;
    if (args->subsystem != nullptr) {
        std::string lower = rdmaudit__module_name(args->subsystem); // lower case; no '/' in a name
        sbs = env_sbs_number(lower.c_str());
        // The slash is looked for in the original argument because the helper drops everything up
        // to the last one; otherwise "x/abc" would be looked up as "abc".
        if (sbs >= env_nr_subsystems || std::strchr(args->subsystem, '/') != nullptr) {
            rdmaudit__put(o, "%s is not a valid subsystem\n", args->subsystem);
            return ZEB_STS_OK;
        }
    }
    std::string module;
    // Lowered to match the names in the snapshot, but neither stripped of directories nor
    // shortened, so the module has to be given as the listing prints it, extension included.
    if (args->module != nullptr)
        for (const char *p = args->module; *p != '\0'; p++)
            module += (char)(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    uint32_t line = 0;
    if (args->line != nullptr) {
        char *end = nullptr;
        unsigned long v = std::strtoul(args->line, &end, 10);
        // strtoul accepts leading blanks and a sign, so the first character must be a digit; this
        // also rejects an empty string. The test on end rejects trailing text such as "12x".
        if (args->line[0] < '0' || args->line[0] > '9' || end == nullptr || *end != '\0') {
            char text[512];
            err_format_message(text, sizeof text, ZEB_STS_NUMCONILL, args->line);
            rdmaudit__put(o, "%s\n", text);
            return ZEB_STS_NUMCONILL;
        }
        // Large values are clamped before narrowing to 32 bits; otherwise they would wrap round
        // and could match an unrelated line.
        line = (uint32_t)(v > 2147483646ul ? 2147483646ul : v);
    }

    rdmaudit__put(o, "Showing current memory allocations for the %s process.\n", process);
    if (args->line != nullptr)
        rdmaudit__put(o, "Narrowing view to line %lu in module %s in sbs %s.\n", (unsigned long)line, module.c_str(),
                      env_sbs_upper_name(sbs));
    else if (args->module != nullptr)
        rdmaudit__put(o, "Narrowing view to module %s in sbs %s.\n", module.c_str(), env_sbs_upper_name(sbs));
    else if (args->subsystem != nullptr)
        rdmaudit__put(o, "Narrowing view to sbs %s.\n", env_sbs_upper_name(sbs));
    if (args->full)
        rdmaudit__put(o, "Will show addresses and their contents.\n");

    // The snapshot, from the lists in one pass.
    std::vector<rdmaudit__sbs_t> snap(env_nr_subsystems);
    rdmaudit__totals_t total;
    std::unordered_map<const void *, const rdm_audit_t *> index;
    for (uint32_t s = 0; s < env_nr_subsystems; s++) {
        for (const rdm_audit_t *a = rdm_g_audit_heads[s]; a != nullptr; a = a->next) {
            uint32_t n;
            // Indexed before the subsystem filter, and it must stay so: a record in the chosen
            // subsystem may point to an allocation of another one, which would then be reported as
            // an address not returned by rdm.
            index.emplace(rdmaudit__caller_data(a, &n), a);
            if (sbs != env_nr_subsystems && s != sbs)
                continue;
            // The brackets create a module or line group on first use, so groups exist only where
            // there is at least one allocation.
            rdmaudit__module_t &m = snap[s].modules[rdmaudit__module_name(a->file)];
            rdmaudit__line_t &l = m.lines[a->line];
            l.t.add(a);
            l.addrs.push_back(a);
            m.t.add(a);
            snap[s].t.add(a);
            total.add(a);
        }
    }
    for (auto &s : snap)
        for (auto &m : s.modules)
            for (auto &l : m.second.lines)
                std::sort(l.second.addrs.begin(), l.second.addrs.end(),
                          [](const rdm_audit_t *x, const rdm_audit_t *y) {
                              // Ordered by the address that is printed. The cast to an integer
                              // gives a defined order, which comparing pointers to unrelated
                              // blocks with < does not.
                              uint32_t n;
                              return (uintptr_t)rdmaudit__caller_data(x, &n) <
                                     (uintptr_t)rdmaudit__caller_data(y, &n);
                          });

    // The index is a local variable published through a global, and the address check relies on
    // it. Set the index first and clear it last: the check ends in a fatal error without one. Any
    // return added between here and the end must undo both.
    rdmaudit__index = &index;
    ddc_set_address_check(rdmaudit__is_alloc);
    if (sbs == env_nr_subsystems) {
        // Subsystems in the order of their names.
        std::vector<uint32_t> order;
        // Subsystems without allocations are left out of the full view, whereas a subsystem asked
        // for by name is printed even with zero totals.
        for (uint32_t s = 0; s < env_nr_subsystems; s++)
            if (snap[s].t.blocks != 0)
                order.push_back(s);
        std::sort(order.begin(), order.end(),
                  [](uint32_t x, uint32_t y) { return std::strcmp(env_sbs_name(x), env_sbs_name(y)) < 0; });
        for (uint32_t s : order) {
            rdmaudit__print_sbs(o, s, snap[s]);
            for (const auto &m : snap[s].modules) {
                rdmaudit__print_module(o, m.first, m.second);
                for (const auto &l : m.second.lines)
                    rdmaudit__print_line(o, l.first, l.second, args->full != 0);
            }
        }
        rdmaudit__put(o, "\nTOTAL BLOCKS   : %lu\nTOTAL REQUESTED: %s\nTOTAL REQUIRED : %s\nTOTAL ALLOCATED: %s\n",
                      (unsigned long)total.blocks, rdmaudit__size(total.requested).c_str(),
                      rdmaudit__size(total.required).c_str(), rdmaudit__size(total.allocated).c_str());
    } else {
        const rdmaudit__sbs_t &s = snap[sbs];
        rdmaudit__print_sbs(o, sbs, s);
        for (const auto &m : s.modules) {
            if (args->module != nullptr && m.first != module)
                continue;
            rdmaudit__print_module(o, m.first, m.second);
            for (const auto &l : m.second.lines)
                if (args->line == nullptr || l.first == line)
                    rdmaudit__print_line(o, l.first, l.second, args->full != 0);
        }
        // A narrowed view names what was asked for even when it is empty.
        static const rdmaudit__module_t empty_module;
        static const rdmaudit__line_t empty_line;
        if (args->module != nullptr) {
            // Uses find because the snapshot is const here and a lookup must not create a group.
            // An unknown module gets a zero heading, plus a zero line if one was asked for; a
            // known module lacking the line gets only the zero line. Full is passed as false since
            // there are no addresses to list.
            auto mi = s.modules.find(module);
            if (mi == s.modules.end()) {
                rdmaudit__print_module(o, module, empty_module);
                if (args->line != nullptr)
                    rdmaudit__print_line(o, line, empty_line, false);
            } else if (args->line != nullptr && mi->second.lines.find(line) == mi->second.lines.end()) {
                rdmaudit__print_line(o, line, empty_line, false);
            }
        }
    }
    ddc_set_address_check(nullptr);
    // The index goes out of scope on return, so the global must not keep pointing to it. Clearing
    // it also makes rdmaudit_is_safe report false again.
    rdmaudit__index = nullptr;
    return ZEB_STS_OK;
}
