/* Message tables, message texts, the operator log and trace points.
   (Owner: err.cpp and its neighbours.) */
#ifndef ZEB_RUNTIME_ERR_H
#define ZEB_RUNTIME_ERR_H

#include "zeb/zeb_types.h"
#include "runtime/err_sts.h"

ZEB_BEGIN_DECLS

/* One operator-log entry: a status followed by its message's arguments. */
zeb_status_t err_write_operator_log(zeb_status_t status, ...);

/* Trace points: decided (and the decision cached) before anything is formatted. */
int err_trace_check(uint32_t sbs, const char *file, const char *func, const char *fmt);
void err_trace_write(uint32_t sbs, const char *file, const char *func, uint32_t line,
                     const char *fmt, int decision, ...);

ZEB_END_DECLS

/* A trace point: trace(subsystem, format, arguments...). */
#define ZEB_TRACE(sbs, fmt, ...)                                               \
    do {                                                                       \
        int zeb__trc_dec = err_trace_check((sbs), __FILE__, __func__, (fmt));  \
        if (zeb__trc_dec)                                                      \
            err_trace_write((sbs), __FILE__, __func__, __LINE__, (fmt),        \
                            zeb__trc_dec __VA_OPT__(, ) __VA_ARGS__);          \
    } while (0)

#endif
