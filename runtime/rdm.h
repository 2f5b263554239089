/* Memory manager and typed records.  (Owner: rdmsbs.cpp.) */
#ifndef ZEB_RUNTIME_RDM_H
#define ZEB_RUNTIME_RDM_H

#include "zeb/zeb_types.h"

ZEB_BEGIN_DECLS

/* Set when blocks carry audit records in this process. */
extern int rdm_g_audit;

void *rdm_malloc_typed(uint32_t sbs, int32_t dtype, size_t size);
void rdm_free_typed(uint32_t sbs, int32_t dtype, void *p);
void *rdm_malloc_noaudit(uint32_t sbs, size_t size);
void *rdm_malloc_audit(uint32_t sbs, size_t size, const char *file, uint32_t line);
void *rdm_calloc_noaudit(uint32_t sbs, size_t size);
void *rdm_calloc_audit(uint32_t sbs, size_t size, const char *file, uint32_t line);
void rdm_free_noaudit(uint32_t sbs, void *p);
void rdm_free_audit(uint32_t sbs, void *p);

ZEB_END_DECLS

/* Allocate through the audited form when auditing is on, as every caller must. */
#define RDM_MALLOC(sbs, size)                                                   \
    (rdm_g_audit ? rdm_malloc_audit((sbs), (size), __FILE__, __LINE__)        \
                 : rdm_malloc_noaudit((sbs), (size)))
#define RDM_CALLOC(sbs, size)                                                   \
    (rdm_g_audit ? rdm_calloc_audit((sbs), (size), __FILE__, __LINE__)        \
                 : rdm_calloc_noaudit((sbs), (size)))
#define RDM_FREE(sbs, p)                                                        \
    (rdm_g_audit ? rdm_free_audit((sbs), (p)) : rdm_free_noaudit((sbs), (p)))

#endif
