/* Shared memory segments of a node: a named file under the node's root
   directory (knl_get_root_directory), mapped MAP_SHARED into every process
   that names it.  (Owner: knl_mem.cpp.) */
#ifndef ZEB_KNL_KNL_MEM_H
#define ZEB_KNL_KNL_MEM_H

#include "zeb/zeb_types.h"
#include "runtime/env_sbs.h"
#include "runtime/err_sts.h"

#include <cstddef>

/* Protection argument of knl_create_shmem_area: traced only, every mapping
   is read-write. */
enum knl_mem_prot_t : uint32_t {
    np_none = 0,
    np_read = 1,
    np_write = 2,
};
inline constexpr const char *knl_mem_prot_names[] = {"np_none", "np_read", "np_write"};
static_assert(sizeof knl_mem_prot_names / sizeof knl_mem_prot_names[0] == np_write + 1,
              "one name per knl_mem_prot_t member");

/* Header at the start of every segment, in the file and in every mapping;
   callers get the address just behind it. */
#define KNL_SHMEM_NAME_SIZE 32
struct knl_shmem_hdr_t {
    char name[KNL_SHMEM_NAME_SIZE]; /* segment name, 0-terminated, at most 31 characters */
    uint32_t size;                  /* data size + 36: the whole segment */
};
static_assert(sizeof(knl_shmem_hdr_t) == 36, "segment header is 36 bytes");
static_assert(offsetof(knl_shmem_hdr_t, size) == 32, "segment size at offset 32");
#define KNL_SHMEM_HDR_SIZE ((uint32_t)sizeof(knl_shmem_hdr_t))

ZEB_BEGIN_DECLS

/* Maps the segment, creating its file (mode 0660, owner and node group) when
   it does not exist, and writes the header.  Existing data is kept; a
   process that loses the creation race maps the segment the winner made.
   Returns the data address, or NULL after an operator-log entry. */
void *knl_create_shmem_area(uint32_t prot, const char *name, uint32_t size);

/* Maps an existing segment; NULL (nothing logged) when there is none. */
void *knl_map_shmem_area(const char *name, uint32_t size);

/* Unmaps the view whose data address is given.  An address that this
   process did not map is an internal error. */
ZEB_NODISCARD zeb_status_t knl_unmap_shmem_area(void *data);

/* Unmaps the view and removes the segment's file (of the given name, or of
   the name the segment was mapped under when NULL) unless another process
   still maps it, in which case the file stays.  ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t knl_delete_shmem_area(void *data, const char *name);

/* 1 when a segment name is acceptable: 1 to 31 characters of
   [A-Za-z0-9_$.-], not beginning with '.'. */
int knl_mem_valid_segment_name(const char *name);

ZEB_END_DECLS

#endif
