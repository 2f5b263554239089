// Formatting onto a dump sink: the one helper that every subsystem's dump
// and SHOW page writes through.
//
// Most pieces are short and fit the line buffer on the stack; a piece that
// does not (a long list of names, a wide record) is formatted again into a
// buffer of its own, so a dump never loses the end of a line.
#include "runtime/rdm.h"

#include "runtime/ddc.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void rdm_sink_vprintf(cifshow_dump_sink_t *sink, const char *fmt, va_list ap)
{
    if (sink == nullptr || sink->write == nullptr)
        return;
    char line[512];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    if (n >= 0 && (size_t)n < sizeof line) {
        sink->write(sink, line);
    } else if (n >= 0) {
        std::vector<char> text((size_t)n + 1);
        std::vsnprintf(text.data(), text.size(), fmt, again);
        sink->write(sink, text.data());
    }
    va_end(again);
}

void rdm_sink_printf(cifshow_dump_sink_t *sink, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rdm_sink_vprintf(sink, fmt, ap);
    va_end(ap);
}

void rdm_sink_line(const char *text, void *user)
{
    auto *sink = static_cast<cifshow_dump_sink_t *>(user);
    if (sink == nullptr || sink->write == nullptr)
        return;
    sink->write(sink, text);
    sink->write(sink, "\n");
}

void rdm_sink_fields(cifshow_dump_sink_t *sink, int32_t dtype, const void *rec)
{
    (void)ddc_print_record(dtype, rec, "*", rdm_sink_line, sink);
}
