// First form of the output layer: lines go straight to standard output.
// The layer with width, tabs, HTML mode and buffering replaces it.
#include "cif/cif_out.h"

#include "runtime/err.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
zeb_status_t g_latest = ZEB_STS_OK;
char g_last_line[10008];
} // namespace

void write_string(int32_t count, ...)
{
    va_list ap;
    va_start(ap, count);
    for (int32_t i = 0; i < count; ++i) {
        std::fputs(va_arg(ap, const char *), stdout);
    }
    va_end(ap);
}

void write_formatted(const char *format, ...)
{
    char buf[10000];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    write_string(1, buf);
}

void write_number(int32_t value, int32_t field_width) { write_formatted("%*d", field_width, value); }
void write_newline(void) { write_string(1, "\n"); }
void write_column(const char *label, const char *value, int32_t column_width)
{
    write_formatted("%s %*s", label, column_width, value);
}
void configure_output(uint32_t, int32_t) {}
void cifoutp_set_html(int) {}
const char *cifoutp_get_last_line(void) { return g_last_line; }
const char *cifoutp_set_last_line(const char *text)
{
    std::snprintf(g_last_line, sizeof g_last_line, "%s", text);
    return g_last_line;
}

size_t cif_format_typed(char *buf, size_t size, const char *format,
                        std::initializer_list<cif_arg_t> args)
{
    size_t n = 0;
    const cif_arg_t *arg = args.begin();
    auto put = [&](const char *s, size_t len) {
        for (size_t i = 0; i < len && n + 1 < size; ++i) {
            buf[n++] = s[i];
        }
    };
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            put(p++, 1);
            continue;
        }
        if (p[1] == '%') {
            put("%", 1);
            p += 2;
            continue;
        }
        // One conversion: flags, width, precision and length, then the letter.
        const char *start = p++;
        while (*p != '\0' && std::strchr("-+ #0123456789.*hlLqjzt", *p) != nullptr) {
            ++p;
        }
        if (*p == '\0') {
            put(start, static_cast<size_t>(p - start));
            break;
        }
        char conv = *p++;
        char spec[32];
        size_t len = 0;
        for (const char *q = start; q < p - 1 && len + 4 < sizeof spec; ++q) {
            if (std::strchr("hlLqjzt*", *q) == nullptr) {
                spec[len++] = *q;
            }
        }
        const cif_arg_t *a = arg != args.end() ? arg++ : nullptr;
        char out[2048];
        if (conv == 's') {
            spec[len++] = 's';
            spec[len] = '\0';
            std::snprintf(out, sizeof out, spec, a != nullptr && a->is_text ? a->text : "");
        } else if (conv == 'c') {
            spec[len++] = 'c';
            spec[len] = '\0';
            std::snprintf(out, sizeof out, spec, a != nullptr && !a->is_text ? static_cast<int>(a->number) : ' ');
        } else {
            spec[len++] = 'l';
            spec[len++] = 'l';
            spec[len++] = std::strchr("diuxXo", conv) != nullptr ? conv : 'd';
            spec[len] = '\0';
            long long v = a != nullptr && !a->is_text ? a->number : 0;
            if (conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
                // A 32-bit conversion shows a negative number as its 32-bit pattern.
                if (v < 0 && v >= INT32_MIN) {
                    v = static_cast<long long>(static_cast<uint32_t>(v));
                }
            }
            std::snprintf(out, sizeof out, spec, v);
        }
        put(out, std::strlen(out));
    }
    if (size > 0) {
        buf[n] = '\0';
    }
    return n;
}

void va_error_message(std::initializer_list<cif_msg_t> vector)
{
    bool first = true;
    for (const cif_msg_t &m : vector) {
        if (!zeb_sts_failed(g_latest)) {
            g_latest = m.status;
        }
        uint16_t nargs = 0;
        const char *fmt = err_get_message_text(m.status, &nargs);
        char line[1024];
        cif_format_typed(line, sizeof line, fmt, m.args);
        if (!first && line[0] == '%') {
            line[0] = '-';
        }
        first = false;
        write_string(2, line, "\n");
    }
}

zeb_status_t cif_signal(std::initializer_list<cif_msg_t> vector)
{
    va_error_message(vector);
    return ZEB_STS_OK;
}

zeb_status_t cif_signal(zeb_status_t status, std::initializer_list<cif_arg_t> args)
{
    va_error_message({{status, args}});
    return ZEB_STS_OK;
}

zeb_status_t cif_latest_status(void) { return g_latest; }
void cif_set_latest_status(zeb_status_t status) { g_latest = status; }
int cifcomserv_latest_error_failed(void) { return zeb_sts_failed(g_latest) ? 1 : 0; }
