// String utilities of subsystem utl: wildcard matching, trimming and
// padding, copies, splitting, replacing, joining, growable strings and
// number conversions.  Every string returned here is a block of subsystem
// utl, freed with utl_free.
#include "runtime/utl.h"
#include "runtime/utl_int.h"

#include "knl/knl.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

char *utl__alloc(size_t size)
{
    return static_cast<char *>(RDM_MALLOC(env_sbs_utl, size));
}

char *utl__dup_n(const char *text, size_t len)
{
    char *out = utl__alloc(len + 1);
    std::memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

inline bool utl__is_blank(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

inline bool utl__is_one_char_wild(char c)
{
    return c == '?' || c == '%';
}

// Wildcard scan.  '*' remembers where it stands in the pattern and where
// its run starts in the string; on a mismatch only the most recent '*'
// takes one more character and the rest of the pattern is tried again from
// there.  Earlier stars never need to give anything back: whatever the
// later part matched after an earlier star, the most recent star can match
// as well, so the scan is linear in the string times the length of the
// pattern's last fixed segment, never exponential.  Runs of '*' count as
// one.
int utl__match_scan(const char *s, const char *p)
{
    const char *star_p = nullptr; // pattern just behind the most recent '*'
    const char *star_s = nullptr; // string where that star's run ends for now
    for (;;) {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (*p == '\0')
                return 1; // a trailing star takes the rest
            star_p = p;
            star_s = s;
        } else if (*s == '\0') {
            return *p == '\0'; // a longer star run cannot help once the string is used up
        } else if (*p != '\0' && (utl__is_one_char_wild(*p) || *p == *s)) {
            ++p;
            ++s;
            continue;
        } else if (star_p == nullptr) {
            return 0;
        } else {
            p = star_p;
            s = ++star_s;
        }
        // The star's run may only end where the character behind the star
        // occurs; when it occurs no more, nothing can match.
        if (!utl__is_one_char_wild(*p)) {
            s = std::strchr(s, *p);
            if (s == nullptr)
                return 0;
            star_s = s;
        }
    }
}

// Size of a growable string's block after adding add bytes; a string may
// not pass 4 GB, which the memory manager could not serve anyway.
zeb_uns_32_t utl__vect_size(uint64_t size)
{
    if (size > 0xFFFFFFFFu)
        KNL_FATAL("growable string beyond 4 GB");
    return static_cast<zeb_uns_32_t>(size);
}

} // namespace

// ---- wildcards ----

int utl_str_match_wild(const char *string, const char *pattern)
{
    if (string == nullptr || pattern == nullptr)
        return 0;
    if (pattern[0] == '*' && pattern[1] == '\0')
        return 1;
    // A text equal to its pattern always matches, wildcards or not: '*'
    // matches the "*" itself and '?' or '%' their own character.  So the
    // usual literal comparison is one strcmp, with no search for wildcard
    // characters first.  Any other text goes to the scan, which compares a
    // pattern's leading fixed part character by character and stops at the
    // first difference, so a literal pattern that does not match is never
    // read past that difference either.
    if (std::strcmp(string, pattern) == 0)
        return 1;
    return utl__match_scan(string, pattern);
}

// ---- trimming and padding ----

char *utl_TrimLeft(char *out, const char *in)
{
    while (*in != '\0' && utl__is_blank(*in))
        ++in;
    std::memmove(out, in, std::strlen(in) + 1);
    return out;
}

char *utl_TrimRight(char *out, const char *in)
{
    size_t len = std::strlen(in);
    if (out != in)
        std::memmove(out, in, len + 1);
    while (len > 0 && utl__is_blank(out[len - 1]))
        --len;
    out[len] = '\0';
    return out;
}

char *utl_Trim(char *out, const char *in)
{
    utl_TrimLeft(out, in);
    return utl_TrimRight(out, out);
}

char *utl_str_pad(char *out, const char *in, char fill, zeb_uns_32_t n)
{
    size_t len = std::strlen(in);
    if (out != in)
        std::memmove(out, in, len + 1);
    if (len < n) {
        std::memset(out + len, fill, n - len);
        out[n] = '\0';
    }
    return out;
}

// ---- copies and conversions ----

char *utl_strdup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    return utl__dup_n(text, std::strlen(text));
}

char *utl_strdup_upper(const char *text)
{
    char *out = utl_strdup(text);
    if (out != nullptr)
        for (char *p = out; *p != '\0'; ++p)
            *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return out;
}

char *utl_strdup_lower(const char *text)
{
    char *out = utl_strdup(text);
    if (out != nullptr)
        for (char *p = out; *p != '\0'; ++p)
            *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return out;
}

char *utl_strdup_until(const char *text, char c)
{
    if (text == nullptr)
        return nullptr;
    const char *end = c == '\0' ? nullptr : std::strchr(text, c);
    return utl__dup_n(text, end != nullptr ? static_cast<size_t>(end - text) : std::strlen(text));
}

zeb_status_t utl_str_upcase_n(char *out, const char *in, zeb_uns_32_t n)
{
    zeb_uns_32_t i = 0;
    for (; i < n && in[i] != '\0'; ++i)
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
    out[i] = '\0';
    return UTL_STS_NORMAL;
}

int utl_str_equal_nocase(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    for (;; ++a, ++b) {
        int ca = std::tolower(static_cast<unsigned char>(*a));
        int cb = std::tolower(static_cast<unsigned char>(*b));
        if (ca != cb)
            return 0;
        if (ca == '\0')
            return 1;
    }
}

const char *utl_str_find_nocase(const char *string, const char *pattern)
{
    if (*pattern == '\0')
        return string;
    for (const char *start = string; *start != '\0'; ++start) {
        const char *s = start;
        const char *p = pattern;
        while (*s != '\0' &&
               std::toupper(static_cast<unsigned char>(*s)) == std::toupper(static_cast<unsigned char>(*p))) {
            ++s;
            ++p;
            if (*p == '\0')
                return start;
        }
        if (*s == '\0')
            return nullptr; // the rest of the string is shorter than the pattern
    }
    return nullptr;
}

char *utl_strncpy(char *out, const char *in, size_t size)
{
    if (size == 0)
        return out;
    std::strncpy(out, in, size);
    out[size - 1] = '\0';
    return out;
}

char *utl_num_to_str(const zeb_uns_32_t *value, int kind)
{
    char *out = utl__alloc(UTL_NUM_TEXT_SIZE);
    switch (kind) {
    case 1:
    case 2:
    case 3:
        knl_snprintf(out, UTL_NUM_TEXT_SIZE, "%" PRIu32, *value);
        break;
    default:
        knl_snprintf(out, UTL_NUM_TEXT_SIZE, "%" PRId32, static_cast<int32_t>(*value));
        break;
    }
    return out;
}

int utl_str_to_number(const char *text, zeb_uns_32_t *value)
{
    if (text == nullptr || *text == '\0') {
        *value = 0;
        return 0;
    }
    int base = (text[0] == '0' && text[1] == 'x' && text[2] != '\0') ? 16 : 10;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, base);
    bool out_of_range = errno == ERANGE;
    // A leading '-' makes strtoul negate in unsigned long; keep the meaning
    // it has for 32-bit numbers ("-1" is 0xFFFFFFFF) and refuse magnitudes
    // beyond 32 bits, which a 32-bit value cannot hold.
    const char *q = text;
    while (std::isspace(static_cast<unsigned char>(*q)))
        ++q;
    bool negative = *q == '-';
    unsigned long magnitude = negative ? 0UL - v : v;
    if (out_of_range || magnitude > 0xFFFFFFFFUL) {
        *value = 0xFFFFFFFFu;
        return 0;
    }
    zeb_uns_32_t v32 = static_cast<zeb_uns_32_t>(magnitude);
    *value = negative ? 0u - v32 : v32;
    return end != text && *end == '\0';
}

// ---- arrays, splitting, replacing, joining ----

char **utl_str_array_alloc(zeb_uns_32_t n, zeb_uns_32_t length)
{
    char **array = static_cast<char **>(RDM_MALLOC(env_sbs_utl, (static_cast<size_t>(n) + 1) * sizeof(char *)));
    for (zeb_uns_32_t i = 0; i < n; ++i)
        array[i] = utl__alloc(static_cast<size_t>(length) + 1);
    array[n] = nullptr;
    return array;
}

void utl_str_array_free(char **array)
{
    if (array == nullptr)
        return;
    for (char **p = array; *p != nullptr; ++p)
        RDM_FREE(env_sbs_utl, *p);
    RDM_FREE(env_sbs_utl, array);
}

// Splitting and replacing search with this rather than strstr: some strstr
// implementations (and the sanitizers' interceptors) measure the whole rest
// of the text on every call, which makes a text with many separators
// quadratic.
static const char *utl__find(const char *p, const char *pat, size_t patlen)
{
    for (; *p != '\0'; ++p) {
        if (*p != pat[0])
            continue;
        size_t i = 1;
        while (i < patlen && p[i] == pat[i])
            ++i;
        if (i == patlen)
            return p;
    }
    return nullptr;
}

// Each element is as long as its own piece.  Sizing every element for the
// longest piece would let one long piece among many separators (texts
// arrive from other nodes) ask for count x longest bytes.
char **utl_str_split(const char *string, char ***array, zeb_uns_32_t *count, const char *separator, int drop)
{
    size_t seplen = separator != nullptr ? std::strlen(separator) : 0;
    size_t pieces = 0;
    if (*string == '\0' || seplen == 0) {
        pieces = 1;
    } else {
        const char *last = string; // ends on the piece behind the last separator
        for (const char *hit; (hit = utl__find(last, separator, seplen)) != nullptr; last = hit + seplen)
            ++pieces;
        if (!(drop && *last == '\0'))
            ++pieces;
    }
    if (pieces > 0xFFFFFFFEu)
        KNL_FATAL("text to split has more than 4G pieces");

    char **out = static_cast<char **>(RDM_MALLOC(env_sbs_utl, (pieces + 1) * sizeof(char *)));
    const char *p = string;
    for (size_t i = 0; i < pieces; ++i) {
        const char *hit = seplen != 0 ? utl__find(p, separator, seplen) : nullptr;
        size_t len = hit != nullptr ? static_cast<size_t>(hit - p) : std::strlen(p);
        out[i] = utl__dup_n(p, len);
        if (hit != nullptr)
            p = hit + seplen;
        else
            p += len;
    }
    out[pieces] = nullptr;
    *count = static_cast<zeb_uns_32_t>(pieces);
    *array = out;
    return out;
}

char *utl_str_replace_all(const char *string, const char *pattern, const char *replacement)
{
    size_t plen = std::strlen(pattern);
    if (plen == 0)
        return utl_strdup(string);
    size_t rlen = std::strlen(replacement);
    size_t slen = std::strlen(string);
    size_t hits = 0;
    for (const char *p = string, *hit; (hit = utl__find(p, pattern, plen)) != nullptr; p = hit + plen)
        ++hits;
    // slen - hits * plen cannot go below 0: the occurrences do not overlap.
    size_t kept = slen - hits * plen;
    if (rlen != 0 && hits > (SIZE_MAX - kept - 1) / rlen)
        KNL_FATAL("replacement result beyond the address space");
    char *out = utl__alloc(kept + hits * rlen + 1);
    char *o = out;
    const char *p = string;
    for (const char *hit; (hit = utl__find(p, pattern, plen)) != nullptr; p = hit + plen) {
        std::memcpy(o, p, static_cast<size_t>(hit - p));
        o += hit - p;
        std::memcpy(o, replacement, rlen);
        o += rlen;
    }
    std::strcpy(o, p);
    return out;
}

char *utl_str_concat(zeb_uns_32_t n, ...)
{
    va_list ap;
    va_start(ap, n);
    va_list again;
    va_copy(again, ap);
    size_t total = 0;
    for (zeb_uns_32_t i = 0; i < n; ++i) {
        const char *t = va_arg(ap, const char *);
        if (t != nullptr)
            total += std::strlen(t);
    }
    va_end(ap);
    char *out = utl__alloc(total + 1);
    char *o = out;
    for (zeb_uns_32_t i = 0; i < n; ++i) {
        const char *t = va_arg(again, const char *);
        if (t != nullptr) {
            size_t len = std::strlen(t);
            std::memcpy(o, t, len);
            o += len;
        }
    }
    va_end(again);
    *o = '\0';
    return out;
}

void utl_free(void *block)
{
    if (block != nullptr)
        RDM_FREE(env_sbs_utl, block);
}

// ---- growable strings ----

utl_vect_t *utl_str_new(void)
{
    utl_vect_t *v = static_cast<utl_vect_t *>(RDM_MALLOC(env_sbs_utl, sizeof(utl_vect_t)));
    v->array_len = 100;
    v->str_len = 0;
    v->text = utl__alloc(v->array_len);
    v->text[0] = '\0';
    return v;
}

utl_vect_t *utl_str_clone(const utl_vect_t *vect)
{
    utl_vect_t *v = static_cast<utl_vect_t *>(RDM_MALLOC(env_sbs_utl, sizeof(utl_vect_t)));
    v->array_len = vect->array_len;
    v->str_len = vect->str_len;
    v->text = utl__alloc(v->array_len);
    std::memcpy(v->text, vect->text, v->array_len);
    return v;
}

zeb_uns_32_t utl_str_length(const utl_vect_t *vect)
{
    return vect->str_len;
}

char *utl_str_text(const utl_vect_t *vect)
{
    return vect->text;
}

void utl_str_free(utl_vect_t *vect)
{
    if (vect == nullptr)
        return;
    RDM_FREE(env_sbs_utl, vect->text);
    RDM_FREE(env_sbs_utl, vect);
}

zeb_uns_32_t utl_append_str(utl_vect_t *vect, const char *text)
{
    size_t tlen = std::strlen(text);
    uint64_t needed = static_cast<uint64_t>(vect->str_len) + tlen + 1;
    if (vect->array_len < needed) {
        // grow by the text and 100 more, so that short appends rarely reallocate
        zeb_uns_32_t newlen = utl__vect_size(static_cast<uint64_t>(vect->array_len) + tlen + 100);
        char *block = utl__alloc(newlen);
        std::memcpy(block, vect->text, vect->str_len);
        std::memcpy(block + vect->str_len, text, tlen + 1);
        RDM_FREE(env_sbs_utl, vect->text);
        vect->text = block;
        vect->array_len = newlen;
        vect->str_len += static_cast<zeb_uns_32_t>(tlen);
    } else {
        std::memcpy(vect->text + vect->str_len, text, tlen + 1);
        vect->str_len += static_cast<zeb_uns_32_t>(tlen);
        KNL_ASSERT(vect->str_len < vect->array_len);
    }
    return vect->str_len;
}

zeb_uns_32_t utl_prepend_str(utl_vect_t *vect, const char *text)
{
    size_t tlen = std::strlen(text);
    zeb_uns_32_t newlen = utl__vect_size(static_cast<uint64_t>(vect->array_len) + tlen + 50);
    char *block = utl__alloc(newlen);
    std::memcpy(block, text, tlen);
    std::memcpy(block + tlen, vect->text, static_cast<size_t>(vect->str_len) + 1);
    RDM_FREE(env_sbs_utl, vect->text);
    vect->text = block;
    vect->array_len = newlen;
    vect->str_len += static_cast<zeb_uns_32_t>(tlen);
    return vect->str_len;
}
