// The operator log, first form: one status and its message's arguments,
// formatted as the message line and written with a timestamp to the
// standard error stream.  Log files, the event log, the node-wide settings
// and the entry header come with the full operator log; callers keep the
// same call.
#include "runtime/err.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *err__missing_argument = "<ATTN: Missing Argument>";
// Longest entry text, as the full operator log will allow.
constexpr size_t err__entry_size = 4096 + 1;

struct err__out_t {
    char *buf;
    size_t size; // > 0
    size_t len;  // < size
};

void err__put_text(err__out_t &o, const char *s)
{
    size_t room = o.size - 1 - o.len;
    size_t n = std::strlen(s);
    if (n > room)
        n = room;
    std::memcpy(o.buf + o.len, s, n);
    o.len += n;
    o.buf[o.len] = '\0';
}

void err__put_char(err__out_t &o, char ch)
{
    if (o.len + 1 < o.size) {
        o.buf[o.len++] = ch;
        o.buf[o.len] = '\0';
    }
}

// Formats one conversion straight into the output, with its "*" values.
template <typename T>
void err__put_value(err__out_t &o, const char *spec, int nstars, const int *stars, T value)
{
    size_t room = o.size - o.len;
    int n;
    if (nstars == 0)
        n = std::snprintf(o.buf + o.len, room, spec, value);
    else if (nstars == 1)
        n = std::snprintf(o.buf + o.len, room, spec, stars[0], value);
    else
        n = std::snprintf(o.buf + o.len, room, spec, stars[0], stars[1], value);
    if (n < 0) {
        o.buf[o.len] = '\0';
        return;
    }
    o.len += (size_t)n < room ? (size_t)n : room - 1;
}

// Reads the argument of one conversion as its letter and size ask.
void err__put_argument(err__out_t &o, const char *spec, const err_conversion_t &c, va_list &ap)
{
    int stars[2] = {0, 0};
    for (int i = 0; i < c.stars; i++)
        stars[i] = va_arg(ap, int);
    switch (c.conv) {
    case 'd':
    case 'i':
        switch (c.size) {
        case 'l': err__put_value(o, spec, c.stars, stars, va_arg(ap, long)); break;
        case 'q': err__put_value(o, spec, c.stars, stars, va_arg(ap, long long)); break;
        case 'z': err__put_value(o, spec, c.stars, stars, va_arg(ap, ptrdiff_t)); break;
        case 'j': err__put_value(o, spec, c.stars, stars, va_arg(ap, intmax_t)); break;
        case 't': err__put_value(o, spec, c.stars, stars, va_arg(ap, ptrdiff_t)); break;
        default: err__put_value(o, spec, c.stars, stars, va_arg(ap, int)); break;
        }
        break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        switch (c.size) {
        case 'l': err__put_value(o, spec, c.stars, stars, va_arg(ap, unsigned long)); break;
        case 'q': err__put_value(o, spec, c.stars, stars, va_arg(ap, unsigned long long)); break;
        case 'z': err__put_value(o, spec, c.stars, stars, va_arg(ap, size_t)); break;
        case 'j': err__put_value(o, spec, c.stars, stars, va_arg(ap, uintmax_t)); break;
        case 't': err__put_value(o, spec, c.stars, stars, va_arg(ap, size_t)); break;
        default: err__put_value(o, spec, c.stars, stars, va_arg(ap, unsigned int)); break;
        }
        break;
    case 'c':
        err__put_value(o, spec, c.stars, stars, va_arg(ap, int));
        break;
    case 's': {
        const char *s = va_arg(ap, const char *);
        // A number passed where a text is expected must not be followed.
        if ((uintptr_t)s < 4096)
            s = "(null)";
        err__put_value(o, spec, c.stars, stars, s);
        break;
    }
    case 'p':
        err__put_value(o, spec, c.stars, stars, va_arg(ap, void *));
        break;
    default: // e E f F g G a A
        if (c.size == 'L')
            err__put_value(o, spec, c.stars, stars, va_arg(ap, long double));
        else
            err__put_value(o, spec, c.stars, stars, va_arg(ap, double));
        break;
    }
}

// The time text of an entry: "Sun Dec 13 14:41:34.123 2026".
void err__time_text(char *buf, size_t size)
{
    std::timespec ts{};
    if (std::timespec_get(&ts, TIME_UTC) == 0)
        ts.tv_sec = std::time(nullptr);
    std::time_t secs = ts.tv_sec;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char day[32], year[16];
    std::strftime(day, sizeof day, "%a %b %d", &tm);
    std::strftime(year, sizeof year, "%Y", &tm);
    std::snprintf(buf, size, "%s %02d:%02d:%02d.%03u %s", day, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  (unsigned)(ts.tv_nsec / 1000000), year);
}

} // namespace

size_t err_vformat_message(char *buf, size_t size, zeb_status_t status, va_list ap)
{
    if (buf == nullptr || size == 0)
        return 0;
    err__out_t o{buf, size, 0};
    buf[0] = '\0';

    uint16_t nargs = 0;
    // The line lives in a buffer the next look-up overwrites: keep a copy.
    char line[ERR_MESSAGE_LINE_SIZE];
    std::snprintf(line, sizeof line, "%s", err__get_message_text(status, &nargs, nullptr));

    va_list args;
    va_copy(args, ap);
    unsigned left = nargs;
    for (const char *p = line; *p != '\0';) {
        if (*p != '%') {
            err__put_char(o, *p++);
            continue;
        }
        err_conversion_t c = err_parse_conversion(p);
        if (c.conv == 0) {
            err__put_char(o, *p++);
            continue;
        }
        if (c.conv == '%') {
            err__put_char(o, '%');
            p += c.length;
            continue;
        }
        // Only the message's own count of arguments is read; a line that
        // asks for more (the fallback lines take none) shows the gap.
        if (left < 1u + c.stars) {
            err__put_text(o, err__missing_argument);
            left = 0;
            p += c.length;
            continue;
        }
        left -= 1u + c.stars;
        char spec[32];
        if (c.length >= sizeof spec) {
            err__put_text(o, err__missing_argument);
            p += c.length;
            continue;
        }
        std::memcpy(spec, p, c.length);
        spec[c.length] = '\0';
        err__put_argument(o, spec, c, args);
        p += c.length;
    }
    va_end(args);
    return o.len;
}

size_t err_format_message(char *buf, size_t size, zeb_status_t status, ...)
{
    va_list ap;
    va_start(ap, status);
    size_t n = err_vformat_message(buf, size, status, ap);
    va_end(ap);
    return n;
}

zeb_status_t err_write_operator_log(zeb_status_t status, ...)
{
    char text[err__entry_size];
    va_list ap;
    va_start(ap, status);
    err_vformat_message(text, sizeof text, status, ap);
    va_end(ap);

    char when[64];
    err__time_text(when, sizeof when);
    std::fprintf(stderr, "%s %s\n", when, text);
    std::fflush(stderr);
    return ZEB_STS_OK;
}
