/* LIST: the typed records of the memory manager by walking the type
   dictionary (records of a type, the records of other types linked under
   each, and the fields of the last level with their values, addresses and
   offsets), and LIST/REQUEST_INFO, the item lists of the information
   classes.  Where LIST runs is decided by cifverb_list (cif_remexe.cpp);
   the walk is ciflist_list.  (Owner of this file: LIST; see cif/README.md,
   "LIST".) */
#include "cif/cif_list.h"

#include "api/api_rqif.h"
#include "cif/cdu.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The records of the path being walked, and the line of one field.
constexpr uint32_t ciflist__max_depth = 49;
// Bounds both the address columns and the text of one value in ciflist__field.
constexpr size_t ciflist__line_size = 1024;
// Longest prefix of nested item names of LIST/REQUEST_INFO.
constexpr size_t ciflist__prefix_max = 127;

// Options and running state of one LIST, handed through the recursion and, as the user pointer, to
// the field callback. The options are set once in ciflist_list; the rest changes as the walk goes
// down and up.
struct ciflist__walk_t {
    // options
    uint32_t address; // 0 none, 1 the field's, 2 the path's and the field's
    // Print each field's distance from the start of its record.
    bool offset;
    // Print field types in place of values; the walk then needs no records, just the type names.
    bool names;
    bool record_types;
    bool separator;
    bool header;
    bool level;
    // state
    uint32_t depth;
    // Addresses of the records from the top down to the current one; entry depth - 1 belongs to
    // the current level.
    const void *stack[ciflist__max_depth];
    // Set when some level of the path had no record of the wanted type; ciflist_list reports it
    // once after the walk.
    bool nothing_found;
    // Tells whether the current record printed at least one field line; reset before each record.
    bool field_found;
    // Set after a limit was reported. The walk and the field callback both test it and return at
    // once, so the message appears once.
    bool refused;
    // the record whose fields are printed, and the name prefix of nested ones
    uintptr_t record;
    // Dotted names of the enclosing structure fields, empty at the top level of a record.
    std::string prefix;
};

std::string ciflist__hex(const void *p)
{
    char buf[32];
    // Zero-filled to at least eight digits: 0x1234 gives "00001234", and longer addresses keep all
    // their digits.
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

bool ciflist__flag(const char *label)
{
    // A qualifier that is on by default counts as given; a negated or absent one does not.
    zeb_status_t s = cdu_present(label);
    return s == CDU_STS_PRESENT || s == CDU_STS_DEFAULTED;
}

// The type text of a kind for LIST/NAMES.
const char *ciflist__kind_text(uint32_t kind)
{
    switch (kind) {
    case DDC_DTYPE_UL: return "zeb_uns_32_t";
    case DDC_DTYPE_UB:
    case DDC_DTYPE_UC: return "zeb_uns_8_t";
    case DDC_DTYPE_SL: return "zeb_sgn_32_t";
    case DDC_DTYPE_SB:
    case DDC_DTYPE_C: return "zeb_sgn_8_t";
    case DDC_DTYPE_UW: return "zeb_uns_16_t";
    case DDC_DTYPE_SW: return "zeb_sgn_16_t";
    case DDC_DTYPE_B: return "zeb_bool_t";
    case DDC_DTYPE_FL: return "bit";
    case DDC_DTYPE_T: return "time";
    case DDC_DTYPE_E: return "enum";
    case DDC_DTYPE_FN: return "func";
    case DDC_DTYPE_PTR: return "pointer";
    case DDC_DTYPE_CSTR: return "string";
    case DDC_DTYPE_SQ: return "zeb_sgn_64_t";
    case DDC_DTYPE_UQ: return "zeb_uns_64_t";
    default: return "unknown dtype";
    }
}

// A structure type whose fields a nested field is printed by; -1 for the
// types printed on one line (identities, times, ids, enumerations, flag
// sets) and for unknown ones.
int32_t ciflist__nested_dtype(const char *type)
{
    // These are structures too, but they have a one-line text form of their own, so they are kept
    // whole.
    if (std::strcmp(type, "knl_net_full_id_t") == 0 || std::strcmp(type, "tim_timblk_t") == 0 ||
        std::strcmp(type, "crm_zeb_tid_t") == 0)
        return -1;
    int32_t dt = ddc_name_to_dtype(type);
    if (dt < 0)
        return -1;
    const char *d = ddc_dtype_descriptor(dt);
    // Only a descriptor that starts with "%" describes pieces that can be walked.
    if (d == nullptr || d[0] != '%')
        return -1;
    // A flag set is one FL piece.
    const char *fl = std::strstr(d, "FL(");
    // A second "%" means there are further pieces beside the flags, and then the type is walked
    // like any other structure.
    if (fl != nullptr && std::strchr(d + 1, '%') == nullptr)
        return -1;
    return dt;
}

void ciflist__field(const char *name, uint32_t kind, const char *type_text, uint32_t count, ddc_offset_t *offset,
                    void *user);

void ciflist__fields_of(ciflist__walk_t *w, int32_t dtype, uintptr_t base, const char *pat)
{
    // The running offset starts at the record's address, so the callback receives the address of
    // each field directly. With LIST/NAMES the base is 0 and it receives plain offsets.
    ddc_offset_t off = base;
    (void)ddc_for_each_field(dtype, &off, pat, ciflist__field, w);
}

// One field: address columns, offset, name, and its value or type.
void ciflist__field(const char *name, uint32_t kind, const char *type_text, uint32_t count, ddc_offset_t *offset,
                    void *user)
{
    auto *w = static_cast<ciflist__walk_t *>(user);
    // The callback returns nothing and so cannot end the iteration; after a refusal the remaining
    // fields are passed over here.
    if (w->refused)
        return;
    const uintptr_t at = *offset;
    // A field "b" inside a structure field "a" is shown as "a.b".
    std::string full = w->prefix.empty() ? std::string(name) : w->prefix + "." + name;
    if (kind == DDC_DTYPE_O) {
        int32_t nested = ciflist__nested_dtype(type_text);
        // Single structures are opened up field by field; an array of structures falls through and
        // is printed on one line.
        if (nested >= 0 && count <= 1) {
            std::string saved = w->prefix;
            w->prefix = full;
            // The user's pattern has already matched the outer name, so every field inside is
            // wanted.
            ciflist__fields_of(w, nested, at, "*");
            // Put back so that the fields after this one do not get its name as a prefix.
            w->prefix = saved;
            return;
        }
    }
    std::string line;
    // With NAMES there is no record, so there is no address to show.
    if (!w->names) {
        if (w->address == 2)
            for (uint32_t i = 0; i < w->depth && i < ciflist__max_depth; i++)
                line += ciflist__hex(w->stack[i]) + ":";
        if (w->address != 0)
            line += ciflist__hex(reinterpret_cast<const void *>(at)) + ": ";
    }
    if (w->offset) {
        char buf[32];
        // Measured from the outer record even for nested fields: a field 16 bytes in prints as "[
        // 16] ".
        std::snprintf(buf, sizeof buf, "[%4lu] ", static_cast<unsigned long>(at - w->record));
        line += buf;
    }
    // Leaves 20 characters of the line in reserve; beyond that the whole LIST stops instead of
    // printing a cut line.
    if (line.size() > ciflist__line_size - 20) {
        write_string(1, "LIST refused: the address columns do not fit the line\n");
        w->refused = true;
        return;
    }
    std::string label = full + ":";
    // Pads the name and colon to 35 characters so values line up: "size:" is followed by 30
    // blanks.
    if (label.size() < 35)
        label.append(35 - label.size(), ' ');
    line += label;
    if (w->names) {
        line += ciflist__kind_text(kind);
        // The element count is shown for arrays, that is from 2 upwards.
        if (count >= 2)
            line += " [ " + std::to_string(count) + " ]";
    } else {
        char text[ciflist__line_size + 1];
        // Emptied first, so a conversion that writes nothing leaves the value blank.
        text[0] = '\0';
        (void)ddc_convert_2_text_ex(type_text, kind, count, reinterpret_cast<const void *>(at), text, sizeof text,
                                    1);
        line += text;
    }
    line += "\n";
    write_string(1, line.c_str());
    w->field_found = true;
}

// Carries the search through the type iteration: the parent record, the wildcard for type names,
// and whether some type was printed.
struct ciflist__types_t {
    const void *record;
    const char *pat;
    bool found;
};

// LIST/RECORD_TYPES: the registered types of which a record is linked
// under the record (or, at the top, of which any record exists).
void ciflist__linked_type(int32_t dtype, const ddc_dsdef_t *def, void *user)
{
    auto *t = static_cast<ciflist__types_t *>(user);
    // Types without a name cannot be matched against the pattern and are skipped.
    if (def == nullptr || def->ds_name == nullptr || utl_str_match_wild(def->ds_name, t->pat) == 0)
        return;
    // A context of 0 starts a new search under the record; one hit is enough to list the type.
    uint32_t ctx = 0;
    if (rdm_find(const_cast<void *>(t->record), dtype, &ctx) == nullptr)
        return;
    write_formatted("%s\n", def->ds_name);
    t->found = true;
}

void ciflist__expected_fields(const char *pat)
{
    write_formatted("expected field specification <dtype>:[<dtype>:]<field_spec>, encountered %s\n", pat);
}

// One component of the path.
void ciflist__walk(ciflist__walk_t *w, const void *record, const char *path, int32_t dtype, const char *type_name,
                   const std::string &indent)
{
    // Takes the first component off the path and calls itself with the rest, once for each record
    // found. For "a_t:b_t:x*" the first call finds the a_t records, the next the b_t records under
    // each, and the last prints the fields matching "x*".
    if (w->refused)
        return;
    std::string next = indent;
    // There is no record at the top of the path or with NAMES, so the header text is passed down
    // unchanged.
    if (record != nullptr) {
        std::string ident = ciflist__hex(record) + ":" + type_name;
        // The record's own text form, when its type gives one.
        char text[256] = "";
        // The converter takes the address of the value, and the value here is the pointer itself,
        // so the pointer's address is passed.
        const void *p = record;
        (void)ddc_convert_2_text_ex(type_name, DDC_DTYPE_PTR, 1, &p, text, sizeof text, 1);
        char plain[64];
        std::snprintf(plain, sizeof plain, "%p", record);
        // A result that begins with the bare pointer is no text form of the record's own and would
        // repeat the address already shown.
        if (text[0] != '\0' && std::strcmp(text, plain) != 0 && std::strstr(text, plain) != text)
            ident += std::string(":") + text;
        // Each deeper record starts a new header line, indented by two blanks per level: none at
        // depth 1, two at depth 2, four at depth 3.
        if (w->depth > 1)
            next += "/\n" + std::string(2 * (w->depth - 1), ' ');
        next += ident;
    }
    const char *colon = std::strchr(path, ':');
    if (colon != nullptr) {
        std::string head(path, static_cast<size_t>(colon - path));
        int32_t dt = ddc_name_to_dtype(head.c_str());
        if (dt < 0) {
            write_formatted("expected dtype, encountered %s\n", head.c_str());
            return;
        }
        // Tested before depth grows, because depth - 1 indexes the stack, which has 49 entries.
        if (w->depth >= ciflist__max_depth) {
            write_formatted("LIST refused: a path of more than %u record types\n", ciflist__max_depth);
            w->refused = true;
            return;
        }
        w->depth++;
        // The trace objects have to be loaded before the search below can find records of them.
        if (head == "rdm_trace_root_t")
            err_load_trace_objects();
        if (w->level)
            write_formatted("Level %s\n", head.c_str());
        if (w->names) {
            // One descent without records: the type alone is enough to print the field names.
            ciflist__walk(w, nullptr, colon + 1, dt, head.c_str(), next);
        } else {
            // The context belongs to this call, so the searches of deeper levels do not disturb
            // the position at this one.
            uint32_t ctx = 0;
            bool any = false;
            while (void *q = rdm_find(const_cast<void *>(record), dt, &ctx)) {
                // A type's root is no record of it.
                if (rdm_parent(q) == q)
                    continue;
                any = true;
                // Recorded before the descent because the field lines may print the whole path of
                // addresses.
                w->stack[w->depth - 1] = q;
                ciflist__walk(w, q, colon + 1, dt, head.c_str(), next);
                w->stack[w->depth - 1] = nullptr;
                if (w->refused)
                    break;
            }
            if (!any)
                w->nothing_found = true;
        }
        // Pairs with the increment above; the returns for a bad type and a too long path both come
        // before that increment.
        w->depth--;
        return;
    }
    // A path ending in a colon, such as "a_t:", has an empty last part and selects all fields.
    const char *pat = path[0] != '\0' ? path : "*";
    // Comes before the test of dtype, so a path without any type still works here and searches
    // from the top.
    if (w->record_types) {
        write_formatted("\nRecords of type %s linked at this instance:\n\n", pat);
        ciflist__types_t t{record, pat, false};
        ddc_for_each_dtype(ciflist__linked_type, &t);
        if (!t.found)
            ciflist__expected_fields(pat);
        return;
    }
    // No type was named before the last part, or the type has no description to walk.
    if (dtype < 0 || ddc_dtype_descriptor(dtype) == nullptr) {
        ciflist__expected_fields(pat);
        return;
    }
    if (w->separator)
        write_newline();
    if (w->header)
        write_formatted("%s/\n", next.c_str());
    w->field_found = false;
    // Base for the offset column; with NAMES it is 0, which makes a field's address and its offset
    // the same.
    w->record = reinterpret_cast<uintptr_t>(record);
    w->prefix.clear();
    ciflist__fields_of(w, dtype, w->record, pat);
    // The type is fine but no field name matched. After a refusal the reason has already been
    // printed.
    if (!w->field_found && !w->refused)
        ciflist__expected_fields(pat);
}

} // namespace

void ciflist_list(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    // Zeroes the options, depth and flags, so each LIST starts without leftovers of the one
    // before.
    ciflist__walk_t w{};
    char value[CDU_VALUE_SIZE] = "";
    zeb_status_t a = cdu_get_value("ADDRESS", value);
    if (a == CDU_STS_NEGATED || a == CDU_STS_ABSENT)
        w.address = 0;
    else
        w.address = value[0] == 'A' || value[0] == 'a' ? 2 : 1;
    // The rest of a list, so that the next reader starts anew (a negated
    // qualifier has no values to read).
    if (a == CDU_STS_PRESENT || a == CDU_STS_DEFAULTED)
        while (cdu_get_value("ADDRESS", value) != CDU_STS_ABSENT) {
        }
    w.offset = ciflist__flag("OFFSET");
    w.names = ciflist__flag("NAMES");
    w.record_types = ciflist__flag("RECORD_TYPES");
    w.separator = ciflist__flag("SEPARATOR");
    w.header = ciflist__flag("HEADER");
    w.level = ciflist__flag("LEVEL");
    char path[CDU_VALUE_SIZE] = "";
    // The first value is the path. Further ones are read and dropped, so that the next reader of
    // OBJECT starts at the beginning.
    if (cdu_get_value("OBJECT", path) != CDU_STS_ABSENT) {
        char rest[CDU_VALUE_SIZE];
        while (cdu_get_value("OBJECT", rest) != CDU_STS_ABSENT) {
        }
    }
    // Starts above the first type, with no record and dtype -1; a path without a colon therefore
    // ends in the message about the expected form, unless record types were asked for.
    ciflist__walk(&w, nullptr, path, -1, "", "");
    if (w.nothing_found && !w.refused)
        write_formatted("no objects found of type %s\n", path);
}

// ---- LIST/REQUEST_INFO ------------------------------------------------------------

namespace {

// State kept across the items of one listing. The last class and entry show when a new heading is
// due; prefix and level follow the nesting of the current item.
struct ciflist__infcla_t {
    std::string last_class;
    std::string last_entry;
    std::string prefix;
    uint32_t level;
};

const char *ciflist__build_class(void)
{
    return "RELEASE";
}

// The type text of an item: "ui32", "bitfield(...)", a type name, ...
std::string ciflist__item_type(uint32_t kind, const char *type_text)
{
    // Bit fields and enumerations carry their member text in parentheses; a structure is shown by
    // its type name and a pointer by its target's name with "*".
    switch (kind) {
    case DDC_DTYPE_UL: return "ui32";
    case DDC_DTYPE_UB: return "ui8";
    case DDC_DTYPE_SL: return "i32";
    case DDC_DTYPE_SB: return "i8";
    case DDC_DTYPE_UW: return "ui16";
    case DDC_DTYPE_SW: return "i16";
    case DDC_DTYPE_C: return "char";
    case DDC_DTYPE_B: return "bool(yes,no)";
    case DDC_DTYPE_FL: return std::string("bitfield(") + type_text + ")";
    case DDC_DTYPE_T: return "time";
    case DDC_DTYPE_E: return std::string("enum(") + type_text + ")";
    case DDC_DTYPE_O: return type_text;
    case DDC_DTYPE_FN: return "function";
    case DDC_DTYPE_UC: return "uchar";
    case DDC_DTYPE_PTR: return std::string(type_text[0] != '\0' ? type_text : "function") + "*";
    case DDC_DTYPE_CSTR: return "char*";
    case DDC_DTYPE_SQ: return "i64";
    case DDC_DTYPE_UQ: return "ui64";
    default: return "?";
    }
}

// Passes the class name along with the state, since the field iteration hands on just one user
// pointer.
struct ciflist__nested_t {
    ciflist__infcla_t *st;
    const char *class_name;
};

void ciflist__item(ciflist__infcla_t *st, const char *class_name, const char *name, uint32_t kind,
                   const char *type_text, uint32_t count);

void ciflist__nested_item(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                          ddc_offset_t *offset, void *user)
{
    (void)offset;
    auto *n = static_cast<ciflist__nested_t *>(user);
    // Adapts the field iteration to ciflist__item, which may come back here for a structure within
    // the structure. The offset is not used, as no value is read.
    ciflist__item(n->st, n->class_name, name, kind, type_text, count);
}

void ciflist__item(ciflist__infcla_t *st, const char *class_name, const char *name, uint32_t kind,
                   const char *type_text, uint32_t count)
{
    // The three excepted types are listed as single items, as ciflist__nested_dtype does for LIST.
    if (kind == DDC_DTYPE_O && std::strcmp(type_text, "knl_net_full_id_t") != 0 &&
        std::strcmp(type_text, "tim_timblk_t") != 0 && std::strcmp(type_text, "crm_zeb_tid_t") != 0) {
        int32_t dt = ddc_name_to_dtype(type_text);
        // The 2 allows for the dot and a terminator: a prefix of 100 and a name of 25 make 127 and
        // pass, a name of 26 does not. Just this item is given up; the listing goes on with the
        // next.
        if (st->prefix.size() + std::strlen(name) + 2 > ciflist__prefix_max) {
            write_string(1, "! WARNING: internal buffer too small to enumerate further\n");
            return;
        }
        if (dt < 0 || ddc_dtype_descriptor(dt) == nullptr) {
            // After this warning the item is still printed below as one plain line with its type
            // name.
            write_string(1, "! WARNING: unknown object type, cannot enumerate\n");
        } else {
            std::string saved = st->prefix;
            st->prefix += std::string(name) + ".";
            // Nested headings count on from the entry's own level: inside an entry of level 1 the
            // first structure is shown as Level2.
            st->level++;
            write_formatted("!\n! Level%u object %s: %s\n", st->level, type_text, ddc_dtype_descriptor(dt));
            ciflist__nested_t n{st, class_name};
            ddc_offset_t off = 0;
            (void)ddc_for_each_field(dt, &off, "*", ciflist__nested_item, &n);
            // Prefix and level are restored together so that the items after the structure are
            // listed at their own depth.
            st->prefix = saved;
            st->level--;
            return;
        }
    }
    char head[512];
    std::snprintf(head, sizeof head, "%s %s%s ", class_name, st->prefix.c_str(), name);
    std::string line = head;
    // Class and item name are padded to 40 characters so the types form a column.
    if (line.size() < 40)
        line.append(40 - line.size(), ' ');
    line += ciflist__item_type(kind, type_text);
    // Bit fields and enumerations are shown without a count; for the other kinds a count other
    // than 1 is added, so 4 gives "[4]".
    if (count != 1 && kind != DDC_DTYPE_FL && kind != DDC_DTYPE_E)
        line += "[" + std::to_string(count) + "]";
    line += "\n";
    write_string(1, line.c_str());
}

void ciflist__infcla_item_cb(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                             uintptr_t *offset, void *ctx)
{
    (void)offset;
    auto *c = static_cast<apirqif_for_each_ctx_t *>(ctx);
    auto *st = static_cast<ciflist__infcla_t *>(c->user);
    // last_class starts out empty, so the first item prints the class heading too.
    if (st->last_class != c->class_name) {
        st->last_class = c->class_name;
        // Forgotten on a change of class, so the first entry of the new class gets its heading
        // even if its name equals the previous one.
        st->last_entry.clear();
        write_formatted("!\n! zeb_request_info item list for info class %s : %s\n! ZEB version id: %u KRV class: %s\n",
                        c->class_name, c->description, 50200438u, ciflist__build_class());
    }
    if (st->last_entry != c->entry) {
        st->last_entry = c->entry;
        char last[128];
        write_formatted("!\n! Level%u object %s: %s\n", c->level,
                        apirqif_last_type(c->entry, last, sizeof last), c->descriptor);
    }
    // Each item arriving here is at the top of its entry, so the nesting state starts from the
    // entry's level with no prefix.
    st->level = c->level;
    st->prefix.clear();
    ciflist__item(st, c->class_name, name, kind, type_text, count);
}

} // namespace

void ciflist_list_request_info(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    char infcla[CDU_VALUE_SIZE] = "";
    // The first value names the class; the others are read away for the next reader of INFCLA.
    // Without a value infcla stays empty, and null is passed on instead of a class name.
    if (cdu_get_value("INFCLA", infcla) != CDU_STS_ABSENT) {
        char rest[CDU_VALUE_SIZE];
        while (cdu_get_value("INFCLA", rest) != CDU_STS_ABSENT) {
        }
    }
    ciflist__infcla_t st{};
    // An unknown class prints nothing.
    apirqif_for_each_infcla(infcla[0] != '\0' ? infcla : nullptr, ciflist__infcla_item_cb, &st);
}

// ---- verb routines ----------------------------------------------------------------

zeb_status_t cifverb_list_request_info(void)
{
    // The status of perform_in becomes the latest status, and that is what the command returns.
    cif_set_latest_status(perform_in(CIF_PLACE_CLIENT, ciflist_list_request_info, CIF_MODE_DIRECT, 1));
    return cif_latest_status();
}
