/* Basic types and status helpers shared by the library and its applications. */
#ifndef ZEB_ZEB_TYPES_H
#define ZEB_ZEB_TYPES_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
#define ZEB_EXTERN_C extern "C"
#define ZEB_BEGIN_DECLS extern "C" {
#define ZEB_END_DECLS }
#else
#define ZEB_EXTERN_C
#define ZEB_BEGIN_DECLS
#define ZEB_END_DECLS
#endif

/* Entry points of zebdll carry ZEB_EXPORT; everything else stays hidden. */
#define ZEB_EXPORT __attribute__((visibility("default")))

/*
 * A function whose status must not be dropped.  C++ callers that mean to
 * ignore one say so with a (void) cast.  C before C23 gets nothing: GCC's
 * warn_unused_result cannot be silenced by a cast, which would leave C
 * callers no clean way to ignore a status on purpose.
 */
#if defined(__cplusplus)
#define ZEB_NODISCARD [[nodiscard]]
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L
#define ZEB_NODISCARD [[nodiscard]]
#else
#define ZEB_NODISCARD
#endif

typedef uint8_t zeb_uns_8_t;
typedef uint16_t zeb_uns_16_t;
typedef uint32_t zeb_uns_32_t;
typedef int16_t zeb_sgn_16_t;
typedef int32_t zeb_sgn_32_t;
typedef int32_t zeb_bool_t;
typedef void *zeb_pointer_t;
typedef char *zeb_string_t;

#define ZEB_TRUE 1
#define ZEB_FALSE 0

/*
 * A status is 32 bits: subsystem in bits 0-4, severity in bits 5-7, zero in
 * bits 8-15, a signed message number in bits 16-31.  Failures have negative
 * message numbers, so a failing status is a negative value.
 */
typedef int32_t zeb_status_t;

enum {
    ZEB_SEV_W = 0, /* warning */
    ZEB_SEV_S = 1, /* success */
    ZEB_SEV_E = 2, /* error */
    ZEB_SEV_I = 3, /* informational */
    ZEB_SEV_F = 4  /* fatal */
};

#define ZEB_STS_MAKE(sbs, msgno, sev)                                          \
    ((zeb_status_t)(((uint32_t)(uint16_t)(int16_t)(msgno) << 16) |          \
                    (((uint32_t)(sev) & 7u) << 5) | ((uint32_t)(sbs) & 31u)))

#define ZEB_STS_SBS(s) ((uint32_t)(s) & 31u)
#define ZEB_STS_SEV(s) (((uint32_t)(s) >> 5) & 7u)
#define ZEB_STS_MSGNO(s) ((int16_t)(uint16_t)((uint32_t)(s) >> 16))
/* The same message with another severity, as callers that use "fatal forms" do. */
#define ZEB_STS_WITH_SEV(s, sev)                                               \
    ((zeb_status_t)(((uint32_t)(s) & ~0xE0u) | (((uint32_t)(sev) & 7u) << 5)))
#define ZEB_STS_FATAL(s) ZEB_STS_WITH_SEV(s, ZEB_SEV_F)

#ifdef __cplusplus
/* A status is good when its message number is not negative. */
static inline bool zeb_sts_ok(zeb_status_t s) { return s >= 0; }
static inline bool zeb_sts_failed(zeb_status_t s) { return s < 0; }
static inline uint32_t zeb_sts_severity(zeb_status_t s) { return ZEB_STS_SEV(s); }
static inline bool zeb_sts_same(zeb_status_t a, zeb_status_t b)
{
    /* same subsystem and message, whatever the severity */
    return ((uint32_t)a & 0xFFFF001Fu) == ((uint32_t)b & 0xFFFF001Fu);
}
#else
#define zeb_sts_ok(s) ((zeb_status_t)(s) >= 0)
#define zeb_sts_failed(s) ((zeb_status_t)(s) < 0)
#endif

#endif
