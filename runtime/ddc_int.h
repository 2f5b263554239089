/* Type dictionary: what the ddc*.cpp files share. */
#ifndef ZEB_RUNTIME_DDC_INT_H
#define ZEB_RUNTIME_DDC_INT_H

#include "runtime/ddc.h"

/* Largest total size one descriptor may lay out; anything larger is treated
   as malformed, so that offsets never wrap. */
#define DDC_MAX_LAYOUT 0x7FFFFFFFu
/* Deepest nesting of O types followed by the layout computations. */
#define DDC_MAX_NESTING 32

/* One unpacked piece.  Texts are views into the descriptor. */
struct ddc_piece_t {
    uint32_t count;
    uint32_t kind;        /* after "*": DDC_DTYPE_PTR or DDC_DTYPE_CSTR */
    uint32_t letters;     /* the kind the letters name */
    uint32_t is_ptr;
    const char *type_text; /* text inside "( )", or "" */
    uint32_t type_len;
    const char *name;
    uint32_t name_len;
    uint32_t piece_pos;   /* offset of the piece (its "%", if any) */
    uint32_t paren_pos;   /* offset after "(", 0 without one */
};

/* Unpacks the piece at *pos of the descriptor and moves *pos past it.
   ZEB_STS_OK; ZEB_STS_INVDSDEF for a malformed piece (no kind letter, an
   unknown one, E/FL/O without "(...)", a count above 0x7FFFFFFF, a piece,
   type text or name longer than DDC_MAX_TEXT).  *pos must be below the
   descriptor's length. */
ZEB_NODISCARD zeb_status_t ddc_parse_piece(const char *descriptor, uint32_t len, uint32_t *pos, ddc_piece_t *piece);
/* Checks every piece of a descriptor. */
ZEB_NODISCARD zeb_status_t ddc_check_syntax(const char *descriptor);

/* Element size and alignment of a kind on this platform (O: 0, see below). */
uint32_t ddc_kind_element_size(uint32_t kind);
uint32_t ddc_kind_alignment(uint32_t kind);
/* Size of an O element of the named type: registered, else built-in, else 4. */
uint32_t ddc_named_type_size(const char *type_name);
/* Size of a whole field as the native walk lays it out (64-bit: may exceed
   DDC_MAX_LAYOUT for hostile counts; callers check). */
uint64_t ddc_piece_size(const ddc_piece_t *piece);

/* Alignment of a type by name: registered (stored, or computed from its
   descriptor and stored), built-in, or 4. */
uint32_t ddc__find_required_alignment(const char *type_name);
/* Rounds *offset up to the kind's alignment (for O the named type's, 4 when
   that is 0) and returns the alignment. */
uint32_t ddc__crank_over_padding_bytes(uint32_t kind, ddc_offset_t *offset, const char *type_name);

/* Copies a view into a NUL-terminated buffer of DDC_MAX_TEXT + 1 bytes. */
void ddc_copy_view(char *out, const char *text, uint32_t len);

/* Whole-string wildcard match: '*' any run, '?' and '%' one character. */
int ddc_match_wild(const char *string, const char *pattern);

/* The registered definition of a type name, or NULL. */
const ddc_dsdef_t *ddc_find_dsdef_by_name(const char *name);

/* The address check set by the memory audit (NULL when none). */
extern ddc_address_check_t ddc_g_address_check;

#endif
