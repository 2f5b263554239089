/* Type dictionary (subsystem ddc): record types by number and by name, their
   descriptors, native layouts, field walks and the text form of field values.
   (Owner: ddc.cpp, ddc_text.cpp.)

   A record type number (dtype) is 120 x subsystem + ordinal, 0 .. 3839; each
   subsystem registers its types from its first call with ddc_define_ds.

   Descriptor language, one piece per field in declaration order:
       "%" [count] KIND ["(" text ")"] ["*"] name
   KIND is UL UB UC UQ UW SL SB SQ SW C B T E FL FN O (after U, S and F the
   second letter is always consumed: "UX" reads as UL, "SZ" as SL, "FX" as FL).
   E, FL and O take the parenthesised text (members for E and FL, the type
   name for O).  "*" makes the field a pointer (C* and UC* are strings).
   An enumeration type's descriptor is "E(a,b,c)"; a flag set's is one FL
   piece.  Layouts are the native LP64 ones: pointers and function pointers
   are 8 bytes aligned to 8, and a record is aligned to its largest field. */
#ifndef ZEB_RUNTIME_DDC_H
#define ZEB_RUNTIME_DDC_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"
#include "runtime/env_sbs.h"

/* Slots per subsystem and size of the dictionary. */
#define DDC_SLOTS_PER_SBS 120
#define DDC_MAX_DTYPES ((int32_t)env_nr_subsystems * DDC_SLOTS_PER_SBS)
/* The dtype of ordinal k of subsystem s. */
#define DDC_DTYPE(sbs, ordinal) ((int32_t)(sbs) * DDC_SLOTS_PER_SBS + (int32_t)(ordinal))

/* Longest piece, type text and field name the walkers accept. */
#define DDC_MAX_TEXT 2048
/* Work area of the value-to-text conversion (text and terminator). */
#define DDC_TEXT_WORK_SIZE 2049

/* Kind codes of fields. */
enum ddc_field_type_t : uint32_t {
    DDC_DTYPE_UL = 0,    /* unsigned 32-bit */
    DDC_DTYPE_UB = 1,    /* unsigned byte */
    DDC_DTYPE_SL = 2,    /* signed 32-bit */
    DDC_DTYPE_SB = 3,    /* signed byte */
    DDC_DTYPE_UW = 4,    /* unsigned 16-bit */
    DDC_DTYPE_SW = 5,    /* signed 16-bit */
    DDC_DTYPE_C = 6,     /* character array */
    DDC_DTYPE_B = 7,     /* boolean, 32 bits */
    DDC_DTYPE_FL = 8,    /* flag set, count = bits, 4 bytes per started 32 */
    DDC_DTYPE_T = 9,     /* time, 32-bit seconds since 1970 */
    DDC_DTYPE_E = 10,    /* enumeration, 32 bits */
    DDC_DTYPE_O = 11,    /* object of the named type */
    DDC_DTYPE_FN = 12,   /* function pointer */
    DDC_DTYPE_UC = 13,   /* byte array */
    DDC_DTYPE_PTR = 14,  /* any pointer */
    DDC_DTYPE_CSTR = 15, /* pointer to a NUL-terminated string */
    DDC_DTYPE_SQ = 16,   /* signed 64-bit */
    DDC_DTYPE_UQ = 17,   /* unsigned 64-bit */
    DDC_DTYPE_COUNT = 18
};

/* "UL", "UB", ... "PTR", "CSTR", ... ; "?" for a code above 17. */
const char *ddc_field_type_name(uint32_t kind);

/* One field of a registered structure (sorted by name, strcmp order). */
struct ddc_field_t {
    const char *fld_name;
    zeb_uns_32_t fld_offset;     /* byte offset in the structure */
    zeb_uns_32_t fld_kind;       /* ddc_field_type_t */
    const char *fld_type;        /* declared type: "zeb_uns_32_t", "char", or the text in "( )" */
    zeb_uns_32_t fld_count;
    zeb_uns_32_t fld_is_ptr;     /* 1 for every pointer field, strings included */
    zeb_uns_32_t fld_size;       /* count x element size */
    zeb_uns_32_t fld_piece_pos;  /* position of the field's piece in the descriptor */
    zeb_uns_32_t fld_paren_pos;  /* first character after "(", 0 without one */
};

/* One registered type. */
struct ddc_dsdef_t {
    const char *ds_name;         /* owned by the registering subsystem */
    const char *ds_descriptor;   /* joined descriptor */
    const ddc_field_t *ds_fields; /* NULL for enumerations and flag sets */
    const char *ds_values;       /* reserved, always "" */
    zeb_uns_32_t ds_nfields;
    zeb_uns_32_t ds_size;        /* bytes (4 for enumerations and flag sets) */
    zeb_uns_32_t ds_alignment;   /* 1, 2, 4 or 8; 0 until first computed */
    zeb_uns_32_t ds_flags;       /* DDC_DSF_* (ours) */
    char *ds_joined;             /* the joined descriptor when we allocated it */
    ddc_field_t *ds_built_fields; /* field records built from the descriptor */
};
#define DDC_DSF_FIELDS_BUILT 0x1u

/* Built-in type of an "O(...)" name that is not registered. */
struct ddc_builtin_type_t {
    const char *type_name;
    zeb_uns_32_t type_size;
    zeb_uns_32_t type_alignment;
};

/* Record offsets: a relative offset from 0, or the record's address. */
typedef uintptr_t ddc_offset_t;

/* Field callback: field name, kind code, type text (member list for E and
   FL, type name for O and typed pointers, "" otherwise), count, running
   offset (pointing at the field during the call), user pointer. */
typedef void (*ddc_field_cb_t)(const char *name, uint32_t kind, const char *type_text,
                               uint32_t count, ddc_offset_t *offset, void *user);
typedef void (*ddc_dtype_cb_t)(int32_t dtype, const ddc_dsdef_t *def, void *user);
/* Receives one text (a line, or one line of a record print). */
typedef void (*ddc_line_writer_t)(const char *text, void *user);

/* Text form of a special type, registered by the subsystem that owns the
   type (for example the kernel for knl_pid_t).  address is the value's
   address; full is 1 for the live form, 0 for the dump form. */
typedef void (*ddc_text_formatter_t)(const void *address, int full, char *buf, size_t len);
/* 1 when p is the start of a live audited allocation. */
typedef int (*ddc_address_check_t)(const void *p);

/* Marshalling operation (record marshalling, ddc_marshal.cpp).  Filled by
   ddc_get_marshal_op (or by hand: architectures and flags); words 3 to 6 are
   set by every ddc_marshal_msg call.  In-process only. */
struct ddc_marshal_operation_t {
    zeb_uns_32_t mo_src_arch;    /* architecture given first */
    zeb_uns_32_t mo_dst_arch;    /* architecture given second */
    const void *mo_last_field;   /* buffer-side address of the last field */
    zeb_uns_32_t mo_last_size;   /* its buffer-side size */
    const void *mo_buffer_end;   /* buffer + length */
    zeb_uns_32_t mo_flags;       /* DDC_MOP_*; after a call the flags applied */
};

/* Operation flags. */
#define DDC_MOP_SWAP 0x01u       /* reverse the bytes of integers, B, T, E */
#define DDC_MOP_PACKED 0x02u     /* buffer side packed (no padding) */
#define DDC_MOP_INCOMING 0x04u   /* buffer to record; else record to buffer */
#define DDC_MOP_INVERT 0x08u     /* invert DDC_MOP_SWAP for this call */
#define DDC_MOP_FLAG_BYTES 0x10u /* reverse the four bytes of flag-set words */
#define DDC_MOP_FLAG_BITS 0x20u  /* reverse the bits within each flag byte */

/* Node architecture codes (the node blocks' ndb_arch) that have a
   representation: 0 .. DDC_ARCH_COUNT - 1; 16 (error) and 17 (unknown)
   never convert.  DDC_ARCH_OWN is the code this library announces: little-
   endian, fields at their natural alignment, which is this machine's
   layout for every record that crosses nodes (they hold no pointers). */
#define DDC_ARCH_COUNT 16u
#define DDC_ARCH_OWN 3u

ZEB_BEGIN_DECLS

/* ---- registration and look-up (ddc.cpp) ---- */

/* Fills the bit masks; registers no types of its own. */
ZEB_NODISCARD zeb_status_t ddc_first_call(void);

/* Registers (or replaces) dtype.  size is the native sizeof, alignment the
   native alignof or 0 (computed from the descriptor on first use).  fields
   may be NULL with nfields 0: the dictionary then builds the field records
   from the descriptor when they are first needed.  pieces is an array of
   texts ending with "" (or NULL); one piece is used in place, several are
   joined.  A dtype outside 0..3839 or a malformed descriptor is an
   internal error of the registering subsystem. */
void ddc_define_ds(const char *name, int32_t dtype, uint32_t size, uint32_t alignment,
                   uint32_t nfields, const ddc_field_t *fields, const char *values,
                   const char *const *pieces);

/* dtype of a registered name, or -1. */
int32_t ddc_name_to_dtype(const char *name);
/* Registered size; 0 when out of range or not registered. */
uint32_t ddc_dtype_size(int32_t dtype);
/* Alignment of a registered type (computed and stored when registered as 0);
   0 when out of range or not registered. */
uint32_t ddc_dtype_alignment(int32_t dtype);
const ddc_dsdef_t *ddc_dtype_dsdef(int32_t dtype);
/* Name, or NULL when out of range or not registered. */
const char *ddc_find_dtype_name(int32_t dtype);
/* Name, or "unknown dtype". */
const char *ddc_dtype_name(int32_t dtype);
/* Descriptor, or NULL. */
const char *ddc_dtype_descriptor(int32_t dtype);
/* The first registered dtype at or after *cursor whose name matches the
   wildcard ('*' any run, '?' and '%' one character); its name is copied
   (cut to fit) into name and *cursor left on it.  -1 and "" when none. */
int32_t ddc_find_dtype_wild(const char *wild, char *name, size_t name_len, int32_t *cursor);
/* The built-in entry, or the default {zeb_sgn_32_t, 4, 4}. */
const ddc_builtin_type_t *ddc_find_builtin_type(const char *name);
void ddc_for_each_dtype(ddc_dtype_cb_t cb, void *user);

/* Walks every field of a descriptor in declaration order: aligns the running
   offset, calls cb for each field whose name matches the wildcard, advances
   the offset by the field, and rounds the end up to the largest alignment.
   With descend 0 an O field whose name matched is not advanced over: the
   callback walks into it with the same running offset.  The whole
   descriptor is checked before the first call: a malformed one calls
   nothing and gives ZEB_STS_INVDSDEF. */
ZEB_NODISCARD zeb_status_t ddc_find_fields_ext(const char *descriptor, ddc_offset_t *offset, const char *wild,
                                 ddc_field_cb_t cb, void *user, int descend);
ZEB_NODISCARD zeb_status_t ddc_find_fields(const char *descriptor, ddc_offset_t *offset, const char *wild,
                             ddc_field_cb_t cb, void *user);
/* Each matching field of a registered type in name order, the offset set to
   base + field offset during the call; afterwards base + size. */
ZEB_NODISCARD zeb_status_t ddc_for_each_field(int32_t dtype, ddc_offset_t *offset, const char *wild,
                                ddc_field_cb_t cb, void *user);
/* The one field of exactly that name (nothing when none); then base + size. */
ZEB_NODISCARD zeb_status_t ddc_for_named_field(int32_t dtype, ddc_offset_t *offset, const char *field,
                                 ddc_field_cb_t cb, void *user);
/* Native size and alignment of a descriptor as the walk lays it out;
   ZEB_STS_INVDSDEF when malformed. */
ZEB_NODISCARD zeb_status_t ddc_descriptor_layout(const char *descriptor, uint32_t *size, uint32_t *alignment);
/* Packed size (no padding); ZEB_STS_INVMSGFMT when a field has no fixed
   packed size (FL, O, FN, pointers) or the descriptor cannot be read (the
   sum of the other fields is stored all the same). */
ZEB_NODISCARD zeb_status_t ddc_descriptor_size(const char *descriptor, uint32_t *size);
/* Checks a registration against its descriptor: the walked size and
   alignment must equal the registered ones.  ZEB_STS_OK or ZEB_STS_INVDSDEF
   (traced with both layouts). */
ZEB_NODISCARD zeb_status_t ddc_check_dtype(int32_t dtype);

/* Index of the member called name among the first n members of a member
   list ("a,b,c", or a descriptor holding "(a,b,c)"), or -1. */
int32_t ddc_enum_value(const char *members, const char *name, int32_t n);
/* Nonzero when bit (0..31) of the flag word is set. */
uint32_t ddc_test_flag(uint32_t bit, const zeb_uns_32_t *flags);

/* ---- values as text (ddc_text.cpp) ---- */

/* The value of one field as text.  full 1: the live form (pointers are
   followed); full 0: the form for records of a loaded dump (addresses are
   printed, never followed).  ZEB_STS_OK, or ZEB_STS_TRUNCATED when the text
   was cut to the buffer ("...[truncated]", or "?" below 15 bytes). */
ZEB_NODISCARD zeb_status_t ddc_convert_2_text_ex(const char *type_text, uint32_t kind, uint32_t count,
                                   const void *value, char *buf, size_t len, int full);
ZEB_NODISCARD zeb_status_t ddc_convert_2_text(const char *type_text, uint32_t kind, uint32_t count,
                                const void *value, char *buf, size_t len);
/* Prints a record, one "name: value" text per field in declaration order;
   nested structures print as "outer.inner", arrays of them as "name[i]". */
ZEB_NODISCARD zeb_status_t ddc_print_record(int32_t dtype, const void *record, const char *wild,
                              ddc_line_writer_t writer, void *user);
/* The alignment-check program for the matching types, one line per call. */
void ddc_print_alignment_program(const char *wild, ddc_line_writer_t writer, void *user);

/* The text form of a type whose text needs another subsystem (elapsed
   times, process ids, node identities).  NULL removes it.  Up to 32. */
ZEB_NODISCARD zeb_status_t ddc_set_text_formatter(const char *type_name, ddc_text_formatter_t fn);
/* Set by the memory audit while SHOW ALLOCATIONS prints; NULL otherwise. */
void ddc_set_address_check(ddc_address_check_t fn);

/* ---- record marshalling (ddc_marshal.cpp) ---- */

/* Clears *op; when records between architectures a and b need converting
   in that direction (0 outgoing: a is our own; 1 incoming: a is the
   peer's), fills the architectures and flags and returns 1, else 0.  The
   order of a and b does not change the flags; unknown codes give 0. */
int ddc_get_marshal_op(uint32_t arch_a, uint32_t direction, uint32_t arch_b,
                       ddc_marshal_operation_t *op);

/* Converts one record between its native layout at record and the other
   node's layout at buffer (buffer to record when op has DDC_MOP_INCOMING),
   driven by the dtype's descriptor, or by descriptor when dtype is 0.
   record_len: the bytes at record (at least the record's native size).
   *length: in, the bytes the buffer holds (incoming: the bytes received)
   or may take (outgoing); out, the buffer-side length of the record.
   Fills words 3 to 6 of op.  With no flags left (after DDC_MOP_INVERT)
   the record is copied unchanged: the registered size, or the
   descriptor's native size when dtype is 0.  Nothing is read or written outside the two areas:
   ZEB_STS_TRUNCATED when the buffer is shorter than the record needs
   (*length set to the length needed, nothing converted);
   ZEB_STS_INVMSGFMT for an unknown dtype, a malformed descriptor, a
   pointer, string pointer or function pointer, a nested type without a
   descriptor, nesting deeper than 32; ZEB_STS_INVDSDEF when record_len is
   below the native size or a registration disagrees with its descriptor;
   ZEB_STS_INVARGPTR for null arguments or areas that overlap (only the
   same address with an aligned buffer side, an in-place swap, is
   allowed).  On failure *length is 0 unless truncated, and nothing has
   been converted. */
ZEB_NODISCARD zeb_status_t ddc_marshal_msg(void *record, uint32_t record_len, int32_t dtype, void *buffer,
                             ddc_marshal_operation_t *op, uint32_t *length, const char *descriptor);

/* The buffer-side length of one record under op (the flags as
   ddc_marshal_msg would apply them), without converting anything.  Same
   statuses as ddc_marshal_msg for the type. */
ZEB_NODISCARD zeb_status_t ddc_marshal_size(int32_t dtype, const char *descriptor, const ddc_marshal_operation_t *op,
                              uint32_t *length);

/* Converts count consecutive records of dtype (first .. first + count x
   size, within records_len bytes), each buffer position starting where the
   previous record ended.  *total: in, the bytes the buffer holds or may
   take; out, the buffer-side length of all records (count 0: 0, nothing
   converted).  The whole array is checked before the first record is
   converted; statuses as ddc_marshal_msg (ZEB_STS_TRUNCATED sets *total
   to the length needed, saturated at 0xFFFFFFFF). */
ZEB_NODISCARD zeb_status_t ddc_marshal_array(void *first, uint32_t records_len, void *buffer, ddc_marshal_operation_t *op,
                               uint32_t count, int32_t dtype, uint32_t *total);

uint16_t ddc_swap16(uint16_t v);
uint32_t ddc_swap32(uint32_t v);
uint64_t ddc_swap64(uint64_t v);
/* Reverses len bytes of buf in place. */
void ddc_reverse_bytes(void *buf, uint32_t len);

ZEB_END_DECLS

#endif
