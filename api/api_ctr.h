/* Application counters and command execution (api_ctr.cpp), and the
   bounds of the process counter block's dynamic area that both sides of
   the local link rely on.

   An application's own counters live in the dynamic area at the end of its
   process counter block (rsc_prc_cntr_t): 128 signed and 128 unsigned
   32-bit slots and 64 texts of 128 bytes.  The registration request
   (API_EVT_APP2ACP_NEW_COUNTER) names a value by its byte offset in the
   block; the library only ever sends offsets of whole slots inside the
   array of the counter's kind.  The ACP must not believe an offset it is
   sent: api_ctr_offset_ok() is the check it applies before it reads a
   block at that offset (a request that fails it is dropped).

   Registration request (event 25), little-endian words:
     0  pid           operating-system process id (the link stamps it)
     4  ipc id        IPC identity (the link stamps it)
     8  12 bytes      zero
     20 offset        byte offset of the value in rsc_prc_cntr_t
     24 kind          dictionary kind: 2 signed, 0 unsigned, 6 text
     28 group name    NUL-terminated
     .. counter name  NUL-terminated, the last byte of the body
   Length: 30 + the lengths of the two names. */
#ifndef ZEB_API_API_CTR_H
#define ZEB_API_API_CTR_H

#include "zeb/zeb.h"
#include "rsc/rsc.h"

#include <cstddef>
#include <cstdint>

/* Dictionary type number of the counter handle record. */
#define API_DT_EXTERNAL_COUNTER 1691

/* Kinds of zeb_create_counter. */
#define API_CTR_KIND_SIGNED 0u
#define API_CTR_KIND_UNSIGNED 1u
#define API_CTR_KIND_TEXT 2u

/* Dictionary kind codes that travel in the registration (ext_type). */
#define API_CTR_DK_UNSIGNED 0u
#define API_CTR_DK_SIGNED 2u
#define API_CTR_DK_TEXT 6u

/* Operations of zeb_access_counter. */
#define API_CTR_OP_ADD 0u
#define API_CTR_OP_SUB 1u
#define API_CTR_OP_INC 2u
#define API_CTR_OP_DEC 3u
#define API_CTR_OP_READ 4u
#define API_CTR_OP_WRITE 5u

/* Slots per kind, and the size of a text slot (127 characters and a NUL). */
#define API_CTR_MAX_INTS 128u
#define API_CTR_MAX_UINTS 128u
#define API_CTR_MAX_STRINGS 64u
#define API_CTR_STRING_SIZE 128u
/* Longest counter or group name (characters). */
#define API_CTR_MAX_NAME 1023u

/* The arrays of the dynamic area, as byte offsets in rsc_prc_cntr_t. */
constexpr uint32_t API_CTR_INTS_OFF = (uint32_t)offsetof(rsc_prc_cntr_t, api_dyn_ints);
constexpr uint32_t API_CTR_UINTS_OFF = (uint32_t)offsetof(rsc_prc_cntr_t, api_dyn_uints);
constexpr uint32_t API_CTR_STRINGS_OFF = (uint32_t)offsetof(rsc_prc_cntr_t, api_dyn_string);
static_assert(sizeof(((rsc_prc_cntr_t *)nullptr)->api_dyn_ints) == 4 * API_CTR_MAX_INTS);
static_assert(sizeof(((rsc_prc_cntr_t *)nullptr)->api_dyn_uints) == 4 * API_CTR_MAX_UINTS);
static_assert(sizeof(((rsc_prc_cntr_t *)nullptr)->api_dyn_string) == API_CTR_STRING_SIZE * API_CTR_MAX_STRINGS);

/* Fixed offsets of the registration request. */
#define API_CTR_REG_OFFSET 20u
#define API_CTR_REG_KIND 24u
#define API_CTR_REG_NAMES 28u

/* 1 when offset names the start of a whole slot of the array that belongs
   to kind (a dictionary kind code: 2, 0 or 6), else 0.  Any other kind is
   refused. */
static inline int api_ctr_offset_ok(uint32_t kind, uint32_t offset)
{
    uint32_t base = 0, slot = 0, count = 0;
    switch (kind) {
    case API_CTR_DK_SIGNED: base = API_CTR_INTS_OFF; slot = 4; count = API_CTR_MAX_INTS; break;
    case API_CTR_DK_UNSIGNED: base = API_CTR_UINTS_OFF; slot = 4; count = API_CTR_MAX_UINTS; break;
    case API_CTR_DK_TEXT: base = API_CTR_STRINGS_OFF; slot = API_CTR_STRING_SIZE; count = API_CTR_MAX_STRINGS; break;
    default: return 0;
    }
    return offset >= base && (offset - base) % slot == 0 && (offset - base) / slot < count ? 1 : 0;
}

/* Kinds of handle (cnt_type): 0 an application's counter; 1 to 24 the
   distributed-transaction call counters, in the order of the process
   counters zeb_xa_start_calls .. zeb_xa_recovery_failure (six operations
   by calls, success, readonly, failure). */
#define API_CNT_APPLICATION 0u
#define API_CNT_XA_FIRST 1u
#define API_CNT_XA_LAST 24u

/* A counter handle; the handle an application holds is its address.  A
   typed record of subsystem 14 (no parent). */
#define API_CTR_DT_HANDLE 1691
struct api_external_counter_t {
    uint32_t ext_type;          /* API_CTR_DK_* */
    char *ext_group_name;
    char *ext_name;
    uint32_t ext_offset;        /* of the value in rsc_prc_cntr_t */
    api_external_counter_t *ext_self;
    uint32_t cnt_type;          /* API_CNT_* */
};

ZEB_BEGIN_DECLS

ZEB_NODISCARD zeb_status_t api_create_counter_body(const char *name, const char *group, uint32_t kind,
                                                   void **handle, uint32_t flags);
ZEB_NODISCARD zeb_status_t api_access_counter_body(void *handle, uint32_t operation, void *value, uint32_t len);
ZEB_NODISCARD zeb_status_t api_exec_body(const char *command, const void *unused1, const void *unused2,
                                         const void *unused3);
/* Registers the handle's record type (API_CTR_DT_HANDLE) with the type
   dictionary; once per process, from the first call of subsystem 14 and
   before the first handle is made. */
void apictr_define_types(void);
/* Sends the registration request of one counter to the ACP. */
ZEB_NODISCARD zeb_status_t api__DynCounterUpdate(const api_external_counter_t *ctr);
/* Reports every counter of the process, in creation order: called when the
   process counter block has been mapped into the shared page. */
void apictr_Mapped(void);
/* Environment variable through which zeb_exec gives the command-line
   program the descriptor for its final status. */
#define API_EXEC_STATUS_FD_ENV "ZEB_EXEC_STATUS_FD"

ZEB_END_DECLS

#endif
