/* Kernel: start-up, fatal exits, raised exceptions and bounded formatting.
   (Owner: kernel start-up module, knl.cpp.) */
#ifndef ZEB_KNL_KNL_H
#define ZEB_KNL_KNL_H

#include "zeb/zeb_types.h"

ZEB_BEGIN_DECLS

/* Internal error: reports the text and ends the process. Returns 0 only
   where the caller asked for the report without the exit. */
int knl_bugcheck(const char *text, const char *routine, const char *file, uint32_t line);
/* Failed assertion of one of our own invariants: reports and ends the process. */
void knl_assert_failed(const char *expr, const char *routine, const char *file, uint32_t line);
/* Fatal error: reports and ends the process. */
void knl_fatal(const char *text, const char *routine, const char *file, uint32_t line);

/* snprintf that reports an over-long result (see knl.cpp for the rules). */
int knl_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

ZEB_END_DECLS

#define KNL_BUGCHECK(text) knl_bugcheck((text), __func__, __FILE__, __LINE__)
#define KNL_FATAL(text) knl_fatal((text), __func__, __FILE__, __LINE__)
#define KNL_ASSERT(expr)                                                        \
    do {                                                                       \
        if (!(expr))                                                           \
            knl_assert_failed(#expr, __func__, __FILE__, __LINE__);            \
    } while (0)

#endif
