// TEMPORARY weak stand-ins so that every module links while its neighbours
// are being written; each is replaced by the owner's strong definition.
// This file is deleted when the foundation is integrated.
#include "knl/knl.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Gives one-line bodies to the allocation, logging, tracing and failure calls, so a program links
// even where no strong definition exists. The allocators and frees go straight to the C heap, so a
// block from one variant can go back through another. Assertion and fatal calls both end in
// knl_bugcheck, which aborts.
#define ZEB_WEAK __attribute__((weak))

extern "C" {
ZEB_WEAK int rdm_g_audit = 0;
// A size of 0 becomes 1, because malloc(0) may return null and a caller would take that for
// exhausted memory.
ZEB_WEAK void *rdm_malloc_typed(uint32_t, int32_t, size_t size) { return std::malloc(size ? size : 1); }
ZEB_WEAK void rdm_free_typed(uint32_t, int32_t, void *p) { std::free(p); }
ZEB_WEAK void *rdm_malloc_noaudit(uint32_t, size_t size) { return std::malloc(size ? size : 1); }
ZEB_WEAK void *rdm_malloc_audit(uint32_t, size_t size, const char *, uint32_t) { return std::malloc(size ? size : 1); }
ZEB_WEAK void *rdm_calloc_noaudit(uint32_t, size_t size) { return std::calloc(1, size ? size : 1); }
ZEB_WEAK void *rdm_calloc_audit(uint32_t, size_t size, const char *, uint32_t) { return std::calloc(1, size ? size : 1); }
ZEB_WEAK void rdm_free_noaudit(uint32_t, void *p) { std::free(p); }
ZEB_WEAK void rdm_free_audit(uint32_t, void *p) { std::free(p); }

ZEB_WEAK zeb_status_t err_write_operator_log(zeb_status_t status, ...)
{
    // Prints the status alone; the variable arguments are dropped.
    std::fprintf(stderr, "operator log: status 0x%08x\n", (unsigned)status);
    return ZEB_STS_OK;
}
ZEB_WEAK int err_trace_check(uint32_t, const char *, const char *, const char *) { return 0; }
ZEB_WEAK void err_trace_write(uint32_t, const char *, const char *, uint32_t, const char *, int, ...) {}

ZEB_WEAK int knl_bugcheck(const char *text, const char *routine, const char *file, uint32_t line)
{
    // The precision in %.256s cuts a long text at 256 characters.
    std::fprintf(stderr, "ZEB exception: %s:%u: %s: %.256s\n", file, (unsigned)line, routine, text);
    std::abort();
}
ZEB_WEAK void knl_assert_failed(const char *expr, const char *routine, const char *file, uint32_t line)
{
    knl_bugcheck(expr, routine, file, line);
}
ZEB_WEAK void knl_fatal(const char *text, const char *routine, const char *file, uint32_t line)
{
    knl_bugcheck(text, routine, file, line);
}
ZEB_WEAK int knl_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // Truncation counts as failure: "abcd" into 4 bytes makes vsnprintf return 4, so the result is
    // -1 while the buffer holds "abc".
    return (n >= 0 && (size_t)n < size) ? n : -1;
}
}
