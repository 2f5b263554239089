/* Node file locks: holding a lock is holding its lock file open with a
   flock in the lock's mode, in the node's lock directory under the root
   directory.  Two holders are compatible when both are shared; an exclusive
   holder excludes everybody.  A waiter holds the lock's doorbell file.
   (Owner: knl_lock.cpp.) */
#ifndef ZEB_KNL_KNL_LOCK_H
#define ZEB_KNL_KNL_LOCK_H

#include "zeb/zeb_types.h"
#include "knl/knl_mem.h"

#include <cstddef>

/* State of a lock status block; travels in the block, so fixed width. */
enum knl_lock_sts_t : int32_t {
    knl_lock_unknown = 0,
    knl_lock_queued = 1,
    knl_lock_granted = 2,
    knl_lock_not_granted = 3,
};
inline constexpr const char *knl_lock_sts_names[] = {"knl_lock_unknown", "knl_lock_queued", "knl_lock_granted",
                                                     "knl_lock_not_granted"};
static_assert(sizeof knl_lock_sts_names / sizeof knl_lock_sts_names[0] == knl_lock_not_granted + 1,
              "one name per knl_lock_sts_t member");

#define KNL_LOCK_NO_HANDLE 0xFFFFFFFFu
#define KNL_LOCK_RESOURCE_SIZE 64
#define KNL_LOCK_FILENAME_SIZE 256

/* Lock status block: owned by the caller, usually embedded in its record,
   one per lock.  In-process only. */
struct knl_lksb_t {
    uint32_t status;               /* 1 after a successful knl_get_node_lock, else 0 */
    uint32_t ui32lockid;           /* descriptor of the open lock file; KNL_LOCK_NO_HANDLE when not held */
    knl_lock_sts_t lock_sts;
    int32_t i32_xyl_efn;           /* not used on this platform */
    void *pcallbackparam;          /* the caller's, for its grant and blocking handlers */
    int32_t seqn;                  /* not used on this platform */
    uint32_t hndl;                 /* 1 for a node-wide lock (knl_init_lock_nodewide), else 0 */
    uint32_t type;                 /* the caller's lock type; kept by knl_init_lock */
    uint32_t os_status;            /* errno of the last failed open or flock */
    void *io_han;                  /* not used on this platform */
    int32_t imode;                 /* 1 shared (others may read), 0 exclusive */
    uint32_t ui32doorbellid;       /* descriptor of the doorbell file while waiting, else KNL_LOCK_NO_HANDLE */
    uint32_t ui32doorbelltimerid;  /* doorbell-test timer, 0 when none */
    uint32_t ui32blocked_timerid;  /* retry timer of a waiting request, 0 when none */
    char szresourcename[KNL_LOCK_RESOURCE_SIZE];
    char szfilename[KNL_LOCK_FILENAME_SIZE]; /* the lock file's full name */
    uint32_t block_rel_req;        /* not used here */
};

ZEB_BEGIN_DECLS

/* Registers knl_lock_sts_t (1935) and knl_lksb_t (1936) with the type
   dictionary; for the kernel's first call. */
ZEB_NODISCARD zeb_status_t knl_lock_first_call(void);

/* Clears the block (but its type) and records the resource name.  The lock
   file lives in the namespace of the process's current group, built when
   the lock is taken.  A resource name must be 1 to 63 characters of
   [A-Za-z0-9_$.-]; another name makes the later get fail. */
void knl_init_lock(knl_lksb_t *lksb, const char *resource);

/* As knl_init_lock, but the lock file is the same for every process of the
   node whatever its group (the namespace of the empty group).  The node
   parameter store takes its write lock this way, since all groups share
   one store. */
void knl_init_lock_nodewide(knl_lksb_t *lksb, const char *resource);

/* Takes the lock, shared or exclusive.  Busy and not queued:
   KNL_STS_ALREADYLOCKED (not logged).  Busy and queued: waits in the call,
   holding the doorbell file, until the lock is granted.  A grant callback
   or a blocking callback is not offered yet: asking for either fails.
   Failures are logged and give KNL_STS_NODELOCKFAILED, among them a block
   that already holds a lock, a bad resource or group name, and a lock
   directory or lock file that is not what it must be (a symbolic link, not
   a directory).  Statuses carry severity F. */
ZEB_NODISCARD zeb_status_t knl_get_node_lock(knl_lksb_t *lksb, zeb_bool_t exclusive, zeb_bool_t grant_callback,
                               zeb_bool_t blocking_callback, zeb_bool_t queued);

/* Releases a held or waiting lock; ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t knl_free_node_lock(knl_lksb_t *lksb);

/* The node's lock directory (root directory + "lock/", mode 0770, created
   when missing) into buf. */
ZEB_NODISCARD zeb_status_t knl_lock_directory(char *buf, size_t size);

/* 1 when a group name may become part of a file name: 0 to 79 characters
   of [A-Za-z0-9_$-]; so no '/', no '.', no blank. */
int knl_lock_valid_group_name(const char *group);

/* The names in the node's lock and parameter keys: this node's system name
   (host name up to the first '.', with no name-service look-up, so every
   process of the node agrees at once), and this process's user name in
   lower case ("username" when the system does not know it).  Each always
   fills the buffer. */
void knl_lock_system_name(char *buf, size_t size);
void knl_lock_user_name(char *buf, size_t size);

ZEB_END_DECLS

#endif
