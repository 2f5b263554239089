// Qualifier values: presence, numbers in range, hexadecimal words and
// date-times read from the parsed command, and the string helpers of the
// command language.
#include "cif/cif_cli.h"

#include "cif/cdu.h"
#include "cif/cif_out.h"
#include "knl/knl.h"
#include "knl/knl_thr.h"
#include "runtime/err.h"
#include "runtime/tim.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

/* The value of a label (its next value), or the text when the label is
   NULL, cut to the work area.  The parser's status when it could not be
   read. */
zeb_status_t cifcli__value(const char *label, const char *text, char *buf)
{
    // With no label the text itself is the value, and a NULL text counts as empty. snprintf cuts
    // it to the work area, so buf must hold CIFCLI_TEXT_SIZE bytes.
    if (label == nullptr) {
        std::snprintf(buf, CIFCLI_TEXT_SIZE, "%s", text != nullptr ? text : "");
        return ZEB_STS_OK;
    }
    // cdu_get_value is given no buffer size, so this compile-time check is what ties the parser's
    // value size to buf.
    static_assert(CDU_VALUE_SIZE <= CIFCLI_TEXT_SIZE, "a parser value fits the work area");
    const zeb_status_t st = cdu_get_value(label, buf);
    buf[CIFCLI_TEXT_SIZE - 1] = '\0';
    return st;
}

// The value of one hexadecimal digit in either case, or -1, which cifcli__hex takes as the end of
// valid input.
int cifcli__hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* Algorithm of both hex converters; *failed set when a message went out. */
uint64_t cifcli__hex(const char *text, uint32_t n, bool *failed)
{
    const char *p = text != nullptr ? text : "";
    // Leading zeros are skipped before counting, so they do not use up the digit limit: with n =
    // 1, "0001F" is still two digits and gives 31.
    while (*p == '0') {
        ++p;
    }
    uint64_t value = 0;
    for (uint32_t taken = 0; *p != '\0'; ++p, ++taken) {
        const int d = cifcli__hex_digit(*p);
        // A bad digit is tested before the width. The message shows the text from the bad
        // character on, and the digits read so far are returned: "12G4" reports "G4" and gives
        // 0x12.
        if (d < 0) {
            (void)cif_signal(ZEB_STS_NUMCONILL, {p});
            *failed = true;
            return value;
        }
        // n is a width in bytes, so 2 * n digits fit. With n = 1, "1FF" stops at the third digit
        // and returns 0x1F with *failed set. Callers keep n at 8 or less, so the shift by 16
        // cannot overflow the 64-bit value.
        if (taken == 2 * n) {
            (void)cif_signal(ZEB_STS_VALTOOBIG, {text, n});
            *failed = true;
            return value;
        }
        value = value * 16 + static_cast<uint64_t>(d);
    }
    return value;
}

// Reading v[1] is in bounds even for an empty string, because v[0] must be '0' first. Callers rely
// on a true result to skip the two prefix characters with v + 2.
bool cifcli__is_hex_form(const char *v)
{
    return v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
}

/* Whether a decimal conversion would use a digit: white space and one
   sign, then a digit. */
bool cifcli__has_digits(const char *v)
{
    // The getters need this test because the decimal conversions return 0 both for "0" and for
    // text without digits such as "abc". It accepts the same leading blanks and single sign as
    // those conversions.
    while (std::isspace(static_cast<unsigned char>(*v))) {
        ++v;
    }
    if (*v == '+' || *v == '-') {
        ++v;
    }
    return std::isdigit(static_cast<unsigned char>(*v)) != 0;
}

/* The range messages of the signed getter go to the operator log too. */
void cifcli__range_message(zeb_status_t status, const char *name, int64_t limit, bool log)
{
    (void)cif_signal(status, {name, limit});
    if (log) {
        (void)ERR_LOG(status, name, static_cast<int>(limit));
    }
}

} // namespace

/* ---- presence and numbers ---- */

int cli_present(const char *label)
{
    // Being present by default counts as present; a negated or absent qualifier counts as not
    // present. Any other parser status is treated as an internal error and ends in the bugcheck
    // below.
    const zeb_status_t st = cdu_present(label);
    if (st == ZEB_STS_CLIPRESENT || st == ZEB_STS_CLIDEFAULTED) {
        return 1;
    }
    if (zeb_sts_same(st, ZEB_STS_CLINEGATED) || zeb_sts_same(st, ZEB_STS_CLIABSENT)) {
        return 0;
    }
    char line[CIFOUTP_MESSAGE_SIZE];
    uint16_t nargs = 0;
    (void)cif_format_typed(line, sizeof line, err_get_message_text(st, &nargs), {});
    // The extra 64 bytes leave room for the 19 characters of "died_doing(cdusts) " in front of a
    // message line of full size.
    char text[CIFOUTP_MESSAGE_SIZE + 64];
    std::snprintf(text, sizeof text, "died_doing(%.31s) %s", "cdusts", line);
    (void)KNL_BUGCHECK(text);
    return 0;
}

// The width is held to 4 bytes so that the result fits the return type. The failed flag stays
// local: after a bad text the caller gets the digits converted before the stop, and the return
// value does not show the failure.
uint32_t cifcli_hex_to_uns32(const char *text, uint32_t n)
{
    bool failed = false;
    return static_cast<uint32_t>(cifcli__hex(text, n > 4 ? 4 : n, &failed));
}

// Works like the 32-bit converter with a limit of 8 bytes, that is 16 digits after the leading
// zeros.
uint64_t cifcli_hex_to_uns64(const char *text, uint32_t n)
{
    bool failed = false;
    return cifcli__hex(text, n > 8 ? 8 : n, &failed);
}

// Reads a signed number in three stages: fetch the text, convert it as decimal or "0x"
// hexadecimal, then hold it to minimum..maximum. Failures do not stop the caller: a message goes
// out and a usable number is returned, such as 0 for text without digits or the nearer limit for a
// number out of range.
int32_t cifcli_get_sgn32(const char *label, int32_t minimum, int32_t maximum, int32_t dflt,
                         const char *text, int32_t hex_width)
{
    cif_set_latest_status(ZEB_STS_OK);
    char v[CIFCLI_TEXT_SIZE];
    (void)cifcli__value(label, text, v);
    // Range messages name the label; when the text was passed directly, they show that text
    // instead.
    const char *name = label != nullptr ? label : v;
    bool failed = false;
    int32_t value = dflt;
    // An empty value selects the default, which still passes through the range check at the end.
    if (v[0] == '\0') {
        value = dflt;
    } else if (!cifcli__is_hex_form(v)) {
        errno = 0;
        char *end = nullptr;
        // The conversion is done in 64 bits so that a value just outside 32 bits can be seen. On
        // overflow strtoll returns its own largest or smallest value, which the INT32 comparisons
        // below also catch.
        const long long n = std::strtoll(v, &end, 10);
        if (!cifcli__has_digits(v)) {
            (void)cif_signal(ZEB_STS_NUMCONILL, {v});
            (void)ERR_LOG(ZEB_STS_NUMCONILL, v);
            failed = true;
            value = 0;
        } else if (n < INT32_MIN) {
            cifcli__range_message(ZEB_STS_TOOSMALL, name, minimum, true);
            failed = true;
            value = minimum;
        } else if (n > INT32_MAX) {
            cifcli__range_message(ZEB_STS_TOOBIG, name, maximum, true);
            failed = true;
            value = maximum;
        } else {
            value = static_cast<int32_t>(n);
        }
    } else if (hex_width == 1 || hex_width == 2 || hex_width == 4) {
        // Up to 8 digits whatever the width, then the width's low bits as a
        // signed number: 0xFF of width 1 is -1.
        const auto u = static_cast<uint32_t>(cifcli__hex(v + 2, 4, &failed));
        // The casts extend the sign from the chosen width: 0x8000 of width 2 becomes -32768, while
        // the same text of width 4 stays 32768.
        value = hex_width == 1   ? static_cast<int8_t>(u & 0xFFu)
                : hex_width == 2 ? static_cast<int16_t>(u & 0xFFFFu)
                                 : static_cast<int32_t>(u);
    }
    // A failed conversion has already sent its message, so the range check is left out to avoid a
    // second one. The value returned here may therefore lie outside minimum..maximum, for instance
    // 0 for "abc" with a minimum of 1.
    if (failed) {
        return value;
    }
    if (value < minimum) {
        cifcli__range_message(ZEB_STS_TOOSMALL, name, minimum, true);
        return minimum;
    }
    if (value > maximum) {
        cifcli__range_message(ZEB_STS_TOOBIG, name, maximum, true);
        return maximum;
    }
    return value;
}

// The unsigned counterpart of cifcli_get_sgn32, with the same stages and the same clamping, but
// its messages are signalled without being written to the operator log.
uint32_t cifcli_get_uns32(const char *label, uint32_t minimum, uint32_t maximum, uint32_t dflt,
                          const char *text, int32_t hex_width)
{
    cif_set_latest_status(ZEB_STS_OK);
    char v[CIFCLI_TEXT_SIZE];
    (void)cifcli__value(label, text, v);
    const char *name = label != nullptr ? label : v;
    bool failed = false;
    uint32_t value = dflt;
    if (v[0] == '\0') {
        value = dflt;
    } else if (!cifcli__is_hex_form(v)) {
        // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
        // make the test below reject a good number.
        errno = 0;
        char *end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (!cifcli__has_digits(v)) {
            (void)cif_signal(ZEB_STS_NUMCONILL, {v});
            failed = true;
            value = 0;
        } else if (errno == ERANGE || n > UINT32_MAX) {
            // A negative text is taken as too big, not as its wrapped value.
            (void)cif_signal(ZEB_STS_TOOBIG, {name, maximum});
            failed = true;
            value = maximum;
        } else {
            value = static_cast<uint32_t>(n);
        }
    } else if (hex_width == 1 || hex_width == 2 || hex_width == 4) {
        // Here the width limits the digits, where the signed getter reads up to eight and keeps
        // the low bits. 0x1FF of width 1 is refused as too big and returns 0x1F, the digits read
        // before the limit.
        value = static_cast<uint32_t>(cifcli__hex(v + 2, static_cast<uint32_t>(hex_width), &failed));
    }
    if (failed) {
        return value;
    }
    // The default is checked as well, so a dflt outside the range is reported and replaced by the
    // nearer limit.
    if (value < minimum) {
        (void)cif_signal(ZEB_STS_TOOSMALL, {name, minimum});
        return minimum;
    }
    if (value > maximum) {
        (void)cif_signal(ZEB_STS_TOOBIG, {name, maximum});
        return maximum;
    }
    return value;
}

namespace {

// The 64-bit getters, signed or unsigned: the kernel's 64-bit decimal
// conversion reports no overflow, so the range check alone catches what is
// out of range; a "0x" text is read only for hex width 8.
template <typename T>
T cifcli__get64(const char *label, T minimum, T maximum, T dflt, const char *text, int32_t hex_width)
{
    cif_set_latest_status(ZEB_STS_OK);
    char v[CIFCLI_TEXT_SIZE];
    (void)cifcli__value(label, text, v);
    const char *name = label != nullptr ? label : v;
    bool failed = false;
    T value = dflt;
    if (v[0] == '\0') {
        value = dflt;
    } else if (!cifcli__is_hex_form(v)) {
        if (!cifcli__has_digits(v)) {
            (void)cif_signal(ZEB_STS_NUMCONILL, {v});
            failed = true;
            value = 0;
        } else {
            char *end = nullptr;
            // The choice is made at compile time from T, so each instantiation contains one
            // conversion whose result type matches its own sign.
            if constexpr (std::is_signed_v<T>)
                value = knl_strtoi64(v, &end, 10);
            else
                value = knl_strtou64(v, &end, 10);
        }
    } else if (hex_width == 8) {
        // For the signed type the 64 bits are reinterpreted: sixteen F digits give -1.
        value = static_cast<T>(cifcli__hex(v + 2, 8, &failed));
    }
    if (failed) {
        return value;
    }
    // The messages show the limit's low 32 bits.
    if (value < minimum) {
        (void)cif_signal(ZEB_STS_TOOSMALL, {name, static_cast<int32_t>(static_cast<uint32_t>(minimum))});
        return minimum;
    }
    if (value > maximum) {
        (void)cif_signal(ZEB_STS_TOOBIG, {name, static_cast<int32_t>(static_cast<uint32_t>(maximum))});
        return maximum;
    }
    return value;
}

} // namespace

int64_t cifcli_get_sgn64(const char *label, int64_t minimum, int64_t maximum, int64_t dflt,
                         const char *text, int32_t hex_width)
{
    return cifcli__get64<int64_t>(label, minimum, maximum, dflt, text, hex_width);
}

uint64_t cifcli_get_uns64(const char *label, uint64_t minimum, uint64_t maximum, uint64_t dflt,
                          const char *text, int32_t hex_width)
{
    return cifcli__get64<uint64_t>(label, minimum, maximum, dflt, text, hex_width);
}

// Reads count comma-separated hexadecimal words into array, whose room is size bytes. Returns 1
// when the list has the expected form, 0 for unusable arguments, otherwise an error status. Words
// stored before an error stay in array. With count 3, "1F,,A" gives 0x1F, 0 and 0xA.
int32_t cifcli_get_hex_list(uint32_t *array, const char *text, int32_t size, int32_t count)
{
    if (array == nullptr || size < 1 || count < 1) {
        return 0;
    }
    const char *p = text != nullptr ? text : "";
    for (int32_t i = 0; i < count; ++i) {
        // The remaining room is checked before each word, so the store at the end of the loop
        // stays inside array.
        if (size < 4) {
            return ZEB_STS_NUMCONILL;
        }
        size -= 4;
        // Eight digits and the NUL; both branches check the length against 8 before they copy.
        char word[9];
        size_t len = 0;
        if (i < count - 1) {
            const char *comma = std::strchr(p, ',');
            // Every word but the last must end in a comma. It may be empty, which stands for 0.
            if (comma == nullptr || comma - p > 8) {
                return ZEB_STS_INVJOINTXID;
            }
            len = static_cast<size_t>(comma - p);
            std::memcpy(word, p, len);
            word[len] = '\0';
            p = comma + 1;
        } else {
            len = std::strlen(p);
            // The last word runs to the end of the text and, unlike the earlier ones, may not be
            // empty.
            if (len < 1 || len > 8) {
                return ZEB_STS_INVJOINTXID;
            }
            std::memcpy(word, p, len + 1);
        }
        array[i] = len == 0 ? 0 : cifcli_hex_to_uns32(word, 4);
    }
    return 1;
}

/* ---- date-times ---- */

namespace {

// Offsets are kept in milliseconds as doubles, which hold whole milliseconds exactly even for the
// largest delta of 9999 days.
constexpr double cifcli__day_ms = 86400000.0;

// The days are the most a month can have in any year; cifcli__date lowers February to 28 outside
// leap years.
struct cifcli__month_t {
    const char *name;
    int days;
};
constexpr cifcli__month_t cifcli__months[12] = {{"JAN", 31}, {"FEB", 29}, {"MAR", 31}, {"APR", 30},
                                                 {"MAY", 31}, {"JUN", 30}, {"JUL", 31}, {"AUG", 31},
                                                 {"SEP", 30}, {"OCT", 31}, {"NOV", 30}, {"DEC", 31}};

// A typed word matches when it is a prefix of name with least to most letters. The minimum keeps
// abbreviations unambiguous: "Y" is enough for YESTERDAY, but "TO" would fit both TOMORROW and
// TODAY, so these need three letters.
struct cifcli__day_word_t {
    const char *name;
    size_t least;
    size_t most;
    double offset_ms;
};
constexpr cifcli__day_word_t cifcli__day_words[3] = {
    {"YESTERDAY", 1, 9, -cifcli__day_ms}, {"TOMORROW", 3, 8, cifcli__day_ms}, {"TODAY", 3, 5, 0.0}};

bool cifcli__digit(char c) { return c >= '0' && c <= '9'; }

/* Up to `most` digits at *p; -1 when there is none. */
int cifcli__digits(const char **p, int most)
{
    // Starting at -1 lets callers tell a missing number from a typed 0. Digits beyond the limit
    // are left at *p, where the caller's next check meets them: in "123:00" the hour is 12 and the
    // left-over 3 makes the time invalid.
    int v = -1;
    for (int i = 0; i < most && cifcli__digit(**p); ++i, ++*p) {
        v = (v < 0 ? 0 : v * 10) + (**p - '0');
    }
    return v;
}

const char *cifcli__skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return p;
}

// Declared ahead because a delta contains a time of day and a time of day may end in a delta.
bool cifcli__time_of_day(const char *p, double *ms);

/* A delta: a sign, optionally days ("dddd-", or a second "-" for none),
   then a time of day holding no further sign. */
bool cifcli__delta(const char *p, double *ms)
{
    const bool negative = *p == '-';
    ++p;
    double days = 0;
    // A second hyphen stands for an empty day count, so "--2:30" means the same as "-2:30".
    if (*p == '-') {
        ++p;
    } else {
        // Looks ahead with q, since digits are days only if a hyphen follows. "-1-02:30" is one
        // day and 2.5 hours, -95400000 ms in all; in "+12:00" no hyphen follows, so p stays put
        // and 12 is read as the hour.
        const char *q = p;
        const int d = cifcli__digits(&q, 4);
        if (d >= 0 && *q == '-') {
            days = d;
            p = q + 1;
        }
    }
    // Refusing any further sign also bounds the recursion: the time of day read next cannot
    // contain another delta.
    if (std::strpbrk(p, "+-") != nullptr) {
        return false;
    }
    double t = 0;
    if (!cifcli__time_of_day(p, &t)) {
        return false;
    }
    *ms = (days * cifcli__day_ms + t) * (negative ? -1.0 : 1.0);
    return true;
}

/* HH:MM:SS.CC, every part optional; a signed remainder is a delta added. */
bool cifcli__time_of_day(const char *p, double *ms)
{
    // Each part starts as missing and becomes 0 below, so "10", "10:" and "10:00" name the same
    // time. Example: "12:30:15.25" is 45015 seconds and 25 hundredths, 45015250 ms.
    int h = cifcli__digits(&p, 2);
    int m = -1;
    int s = -1;
    int c = -1;
    if (*p == ':') {
        ++p;
        m = cifcli__digits(&p, 2);
        if (*p == ':') {
            ++p;
            s = cifcli__digits(&p, 2);
        }
    }
    if (*p == '.') {
        ++p;
        c = cifcli__digits(&p, 2);
    }
    h = h < 0 ? 0 : h;
    m = m < 0 ? 0 : m;
    s = s < 0 ? 0 : s;
    c = c < 0 ? 0 : c;
    // The hour ends at 23, so "24:00" is refused. This holds inside a delta too, where longer
    // spans need the day count.
    if (h > 23 || m >= 60 || s >= 60 || c >= 100) {
        return false;
    }
    double rest = 0;
    p = cifcli__skip_blanks(p);
    // After the time only a signed delta may follow: "10:00 -0:30" gives 9.5 hours, 34200000 ms.
    // Any other left-over character makes the text invalid.
    if (*p != '\0') {
        if ((*p != '+' && *p != '-') || !cifcli__delta(p, &rest)) {
            return false;
        }
    }
    *ms = ((h * 3600.0 + m * 60.0 + s) * 100.0 + c) * 10.0 + rest;
    return true;
}

/* The time after a date or a day word: a delta, a time of day, or nothing. */
bool cifcli__time(const char *p, double *ms)
{
    // Blanks are skipped first, so a date followed by nothing but blanks means midnight of that
    // day.
    p = cifcli__skip_blanks(p);
    *ms = 0;
    if (*p == '\0') {
        return true;
    }
    if (*p == '+' || *p == '-') {
        return cifcli__delta(p, ms);
    }
    return cifcli__time_of_day(p, ms);
}

bool cifcli__leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Reads the day, then an optional month and year, which default to those already in tm. "5-" is
// the 5th of the current month and "5--2024" the same in 2024. "5-JAN-2024:10:30" sets the date in
// tm and *ms to 37800000. tm may already be changed when the time part fails, so the caller passes
// a copy.
bool cifcli__date(const char *p, struct tm *tm, double *ms)
{
    const int day = cifcli__digits(&p, 2);
    ++p; /* the hyphen, checked by the caller */
    int month = tm->tm_mon;
    int year = tm->tm_year + 1900;
    char name[4] = {};
    size_t n = 0;
    while (n < 3 && std::isalpha(static_cast<unsigned char>(*p))) {
        name[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p++)));
    }
    if (n > 0) {
        // Month names need exactly their three letters; -1 marks a name not in the table and must
        // be refused before month is used as an index.
        month = -1;
        for (int i = 0; i < 12; ++i) {
            if (std::strcmp(name, cifcli__months[i].name) == 0) {
                month = i;
            }
        }
        if (month < 0) {
            return false;
        }
    }
    // A hyphen right after the month always begins a four-digit year. A negative delta without a
    // year therefore needs a separator, as in "5-JAN -1:00".
    if (*p == '-') {
        ++p;
        const char *start = p;
        const int y = cifcli__digits(&p, 4);
        if (y < 0 || p - start != 4) {
            return false;
        }
        year = y;
    }
    int most = cifcli__months[month].days;
    if (month == 1 && !cifcli__leap(year)) {
        most = 28;
    }
    if (day < 1 || day > most) {
        return false;
    }
    // One colon or blank separates the date from the time. It is removed here because cifcli__time
    // would read a leading colon as a missing hour.
    if (*p == ':' || *p == ' ') {
        ++p;
    }
    tm->tm_mday = day;
    tm->tm_mon = month;
    tm->tm_year = year - 1900;
    return cifcli__time(p, ms);
}

bool cifcli__day_word(const char *p, double *ms)
{
    // Nine letters, the length of YESTERDAY, and the NUL. A tenth letter stays at p and is refused
    // by the time reader.
    char word[10] = {};
    size_t n = 0;
    while (n < 9 && std::isalpha(static_cast<unsigned char>(*p))) {
        word[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p++)));
    }
    const cifcli__day_word_t *found = nullptr;
    for (const cifcli__day_word_t &w : cifcli__day_words) {
        if (n >= w.least && n <= w.most && std::strncmp(word, w.name, n) == 0) {
            found = &w;
            break;
        }
    }
    if (found == nullptr) {
        return false;
    }
    if (*p == ':' || *p == ' ') {
        ++p;
    }
    // The day offset is added to the time that follows the word: "YESTERDAY+12:00" is 43200000 -
    // 86400000 = -43200000 ms, counted from midnight today.
    if (!cifcli__time(p, ms)) {
        return false;
    }
    *ms += found->offset_ms;
    return true;
}

} // namespace

// Splits a date-time text into a calendar base and a millisecond offset. The offset may be
// negative or exceed a day and is not folded into *tm_out, so callers must combine the two. now
// supplies whatever the text leaves out, and both outputs are written on success only.
zeb_status_t cifcli__datetime_parse(const char *text, const struct tm *now, struct tm *tm_out, double *ms_out)
{
    char v[CIFCLI_TEXT_SIZE];
    const char *p = cifcli__skip_blanks(text != nullptr ? text : "");
    std::snprintf(v, sizeof v, "%s", p);
    size_t len = std::strlen(v);
    while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t')) {
        v[--len] = '\0';
    }
    struct tm tm = *now;
    tm.tm_wday = 0;
    tm.tm_yday = 0;
    // In the C library's struct tm, -1 means that it is not known whether daylight saving applies;
    // the flag of now need not hold for another date.
    tm.tm_isdst = -1;
    double ms = 0;
    bool ok = false;
    if (v[0] == '\0') {
        ok = false; // an empty value names no time
    } else if (v[0] == '+' || v[0] == '-') {
        ok = cifcli__delta(v, &ms);
    } else {
        tm.tm_hour = 0;
        tm.tm_min = 0;
        tm.tm_sec = 0;
        // One or two digits and a hyphen mark a date; other text starting with a digit is a time
        // of day. The tests run left to right, so v[2] is read only after v[1] proved to be a
        // digit.
        if (cifcli__digit(v[0]) && (v[1] == '-' || (cifcli__digit(v[1]) && v[2] == '-'))) {
            ok = cifcli__date(v, &tm, &ms);
        } else if (std::isalpha(static_cast<unsigned char>(v[0]))) {
            ok = cifcli__day_word(v, &ms);
        } else {
            ok = cifcli__time_of_day(v, &ms);
        }
    }
    if (!ok) {
        return ZEB_STS_INVDATETIME;
    }
    *tm_out = tm;
    *ms_out = ms;
    return ZEB_STS_OK;
}

// Resolves the text against the current local time and converts it to a time block. On failure the
// message is signalled, the status is returned and *out is left untouched.
zeb_status_t cifcli__datetime_text(const char *text, tim_timblk_t *out)
{
    cif_set_latest_status(ZEB_STS_OK);
    const time_t t = std::time(nullptr);
    struct tm now = {};
    (void)knl_localtime_r(&t, &now);
    struct tm tm = {};
    double ms = 0;
    const zeb_status_t st = cifcli__datetime_parse(text, &now, &tm, &ms);
    if (zeb_sts_failed(st)) {
        (void)cif_signal(st, {text != nullptr ? text : ""});
        return st;
    }
    (void)tim_make_timblk(&tm, ms, out);
    return ZEB_STS_OK;
}

// Reads the label's next value and hands it to cifcli__datetime_text. A NULL label yields an empty
// text, which is refused as an invalid date-time.
zeb_status_t cifcli_datetime(const char *label, tim_timblk_t *out)
{
    cif_set_latest_status(ZEB_STS_OK);
    char v[CIFCLI_TEXT_SIZE];
    const zeb_status_t st = cifcli__value(label, "", v);
    // When the value cannot be read, the message is the date-time one, but the caller gets the
    // parser's own status.
    if (zeb_sts_failed(st)) {
        (void)cif_signal(ZEB_STS_INVDATETIME, {v});
        return st;
    }
    return cifcli__datetime_text(v, out);
}

/* ---- string helpers ---- */

char *cifstr_strip_suffix(char *dest, const char *suffix, const char *source)
{
    const size_t n = std::strlen(source);
    const size_t s = std::strlen(suffix);
    size_t keep = n;
    // Testing s <= n first keeps source + n - s inside the string. ".dat" is removed from
    // "report.dat" by keeping 10 - 4 = 6 characters; the comparison is case-sensitive.
    if (s > 0 && s <= n && std::strcmp(source + n - s, suffix) == 0) {
        keep = n - s;
    }
    // memmove allows dest and source to be the same buffer.
    std::memmove(dest, source, keep);
    dest[keep] = '\0';
    return dest;
}

char *cifstr_strip_prefix(char *dest, const char *prefix, const char *source)
{
    const size_t p = std::strlen(prefix);
    const char *from = std::strncmp(source, prefix, p) == 0 ? source + p : source;
    // Stripping in place shifts the text left within one buffer, which needs memmove; when nothing
    // is to be removed there, the copy is skipped.
    if (dest != from) {
        std::memmove(dest, from, std::strlen(from) + 1);
    }
    return dest;
}

// Drops the enclosing double quotes and turns a doubled quote inside a quoted part into one, so
// "a""b" becomes a"b. The output never runs ahead of the input, so dest may be source. The result
// is cut to CIFCLI_TEXT_SIZE - 1 characters.
char *cifstr_remove_quotes(char *dest, const char *source)
{
    size_t n = 0;
    bool quoted = false;
    for (const char *p = source; *p != '\0' && n < CIFCLI_TEXT_SIZE - 1; ++p) {
        if (*p != '"') {
            dest[n++] = *p;
        } else if (!quoted) {
            quoted = true;
        } else if (p[1] == '"') {
            dest[n++] = '"';
            ++p;
        } else {
            quoted = false;
        }
    }
    dest[n] = '\0';
    return dest;
}

uint32_t cifstr_find_substring(const char *pattern, const char *text)
{
    // An empty pattern counts as not found, although strstr would report a match at position 0.
    if (pattern == nullptr || text == nullptr || pattern[0] == '\0') {
        return CIFSTR_NOT_FOUND;
    }
    const char *hit = std::strstr(text, pattern);
    return hit != nullptr ? static_cast<uint32_t>(hit - text) : CIFSTR_NOT_FOUND;
}

uint32_t cifstr_find_char(int c, const char *text)
{
    // strchr would find the terminating NUL, so a search for it is turned away here.
    if (text == nullptr || c == '\0') {
        return CIFSTR_NOT_FOUND;
    }
    const char *hit = std::strchr(text, c);
    return hit != nullptr ? static_cast<uint32_t>(hit - text) : CIFSTR_NOT_FOUND;
}

/* ---- symbols ---- */

char *substitute_symbols(char *dest, const char *line)
{
    constexpr size_t cap = CIFCLI_TEXT_SIZE - 1;
    size_t n = 0;
    // All output goes through here, so whatever exceeds the room is cut silently and one byte
    // remains for the final NUL.
    auto put = [&](const char *s, size_t len) {
        for (size_t i = 0; i < len && n < cap; ++i) {
            dest[n++] = s[i];
        }
    };
    enum { outside, quoted, reference } state = outside;
    char name[CIFCLI_TEXT_SIZE];
    size_t name_len = 0;
    const char *p = line != nullptr ? line : "";
    for (;;) {
        const char ch = *p;
        if (state == reference) {
            if (ch == '$' || ch == '_' || std::isalnum(static_cast<unsigned char>(ch))) {
                // Characters beyond the buffer are dropped while the scan goes on, which leaves
                // room for the NUL at name[name_len].
                if (name_len < cap) {
                    name[name_len++] = ch;
                }
                ++p;
                continue;
            }
            name[name_len] = '\0';
            char upper[CIFCLI_TEXT_SIZE];
            // The loop includes the NUL, so upper is terminated too. Lookup uses the upper-case
            // name, while an undefined name is put back from name in the case it was typed.
            for (size_t i = 0; i <= name_len; ++i) {
                upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
            }
            char value[CIFCLI_SYMBOL_VALUE_SIZE];
            const bool found = cifmain_get_env_value(value, upper, nullptr) != 0;
            if (found) {
                put(value, std::strlen(value));
            } else {
                put("'", 1);
                put(name, name_len);
            }
            state = outside;
            if (ch == '\'') {
                // The closing quote: dropped after a value, kept as typed
                // after an undefined name; it opens no new reference.
                if (!found) {
                    put("'", 1);
                }
                ++p;
                continue;
            }
            // Any other ending character is read again outside, so a
            // double quote still opens a quoted part.
        }
        // Tested after the reference state, so a name cut off by the end of the line is still
        // looked up and written before the loop ends.
        if (ch == '\0') {
            break;
        }
        // Quotes are copied along with their content; here they only switch substitution off and
        // on.
        if (state == quoted) {
            put(&ch, 1);
            if (ch == '"') {
                state = outside;
            }
        } else if (ch == '\'') {
            state = reference;
            name_len = 0;
        } else {
            put(&ch, 1);
            if (ch == '"') {
                state = quoted;
            }
        }
        ++p;
    }
    dest[n] = '\0';
    return dest;
}
