/* Node and cluster file locks: holding a lock is holding its lock file open
   with an open-file-description record lock in the lock's mode.  Node locks
   live in the node's lock directory under the root directory; cluster locks
   in the journal root that the node's INI file names (the directory that
   the nodes of a cluster share), else in the node's lock directory.  Two
   holders are compatible when both are shared; an exclusive holder
   excludes everybody.  A waiter holds the lock's doorbell file, which a
   holder that asked for a blocking notice tests every 3 seconds.
   (Owner: knl_lock.cpp; cluster kinds, members and the standby command:
   knl_clu.cpp.) */
#ifndef ZEB_KNL_KNL_LOCK_H
#define ZEB_KNL_KNL_LOCK_H

#include "zeb/zeb_types.h"
#include "knl/knl_mem.h"
#include "knl/knl_n2id.h"
#include "runtime/env.h"

#include <cstddef>

/* Kernel events of the locks (subsystem knl).  31 and 32 go to the lock's
   user, who registers its handler with evt_listen_ex; 35 and 36 are the
   kernel's own retry and doorbell-test events. */
enum knl_lock_evt_t : uint32_t {
    KNL_LOCK_GRANTED = 31,           /* a request with a grant callback is granted */
    KNL_LOCK_BLOCKING = 32,          /* a holder with a blocking callback has a waiter at its doorbell */
    KNL_GET_BLOCKED_LOCK = 35,       /* retry of a queued request (at once, then every second) */
    KNL_TEST_FOR_DOORBELL_LOCK = 36, /* the 3-second doorbell test of a holder */
};
#define KNL_LOCK_RETRY_SECONDS 1u
#define KNL_LOCK_DOORBELL_SECONDS 3u

/* The data of the four lock events: a handle of the block (its slot in the
   kernel's table of blocks that have events outstanding, and the slot's
   check word), never its address: the block may be freed, or its record
   deleted, before the event is dispatched.  knl_lock_event_lksb turns it
   back into the block, or NULL for a block no longer registered. */
typedef struct knl_lock_event_t {
    uint32_t slot;
    uint32_t check;
} knl_lock_event_t;
static_assert(sizeof(knl_lock_event_t) == 8, "lock event data is two words");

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
    int32_t seqn;                  /* slot + 1 in the table of blocks with events, 0 when none */
    uint32_t hndl;                 /* 1 for a node-wide lock (knl_init_lock_nodewide), else 0 */
    uint32_t type;                 /* the caller's lock type; kept by knl_init_lock */
    uint32_t os_status;            /* errno of the last failed open or lock */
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
   KNL_STS_ALREADYLOCKED (not logged).  Busy and queued without a grant
   callback: waits in the call, holding the doorbell file, until the lock
   is granted.  Busy and queued with a grant callback: returns ZEB_STS_OK
   with lock_sts knl_lock_queued; the kernel retries (event 35, at once and
   then every second) and posts KNL_LOCK_GRANTED when it holds the lock.  A
   lock held at once with a grant callback posts KNL_LOCK_GRANTED too.  With
   a blocking callback the doorbell is tested every 3 seconds while the lock
   is held, and KNL_LOCK_BLOCKING is posted each time a waiter in a
   conflicting mode holds it.  Failures are logged and give
   KNL_STS_NODELOCKFAILED, among them a block that already holds or waits
   for a lock, a bad resource or group name, and a lock directory or lock
   file that is not what it must be (a symbolic link, not a directory).
   Sets status to 1 on success, 0 on failure.  Statuses carry severity F. */
ZEB_NODISCARD zeb_status_t knl_get_node_lock(knl_lksb_t *lksb, zeb_bool_t exclusive, zeb_bool_t grant_callback,
                               zeb_bool_t blocking_callback, zeb_bool_t queued);

/* As knl_get_node_lock for a lock that the nodes of a cluster share: the
   lock file C<group>_<resource>.LCK in the cluster lock directory
   (knl_clu_lock_directory).  Failures give KNL_STS_CLUSTLOCKFAILED; status
   is left alone. */
ZEB_NODISCARD zeb_status_t knl_get_cluster_lock(knl_lksb_t *lksb, zeb_bool_t exclusive, zeb_bool_t grant_callback,
                                  zeb_bool_t blocking_callback, zeb_bool_t queued);

/* Releases a held or waiting node or cluster lock: cancels its retry and
   doorbell-test timers, closes the lock file and a waiter's doorbell file
   (so that holders stop hearing of it), and drops the block from the table
   of blocks with events, so that its events still queued are dropped.
   ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t knl_free_node_lock(knl_lksb_t *lksb);

/* The block that a lock event's data names, or NULL when the data is not a
   lock event's or the block was freed (or initialised again) since. */
knl_lksb_t *knl_lock_event_lksb(const void *data, uint32_t len);

/* Registers the kernel's listeners of the lock events: event 35 always,
   event 36 when doorbell is nonzero.  Repeating it changes nothing; a get
   with a callback registers what it needs itself. */
void knl_lock_listen(int doorbell);

/* The node namespace id: the lock directory, "N", the group (empty for a
   node-wide block) and "_".  ZEB_STS_OK, or KNL_STS_SYSTEM (F) when the
   lock directory is unusable or the group name may not be part of a file
   name.  For the trace of knl_sys_first_call and for the tests. */
ZEB_NODISCARD zeb_status_t knl_lock_node_namespace_id(char *buf, size_t size, int nodewide);

/* Blocks registered for events (held or waiting with a callback). */
uint32_t knl_lock_registered_count(void);

/* ---- Cluster kinds (knl_clu.cpp) ---- */

/* Decides the cluster kind once: knlsys_none, or knlsys_without_cluster
   when the setting STANDBY_WITHOUT_CLUSTER is defined (ZEB$ or ZEB_ form,
   any value; logged).  Fills the cluster fields of the node counters
   (kind, and the cluster id: this node's system name + ".standalone").
   Later calls return the kind decided. */
env_cluster_type_t knl_clu_decide_cluster_type(void);
/* The kind as decided so far (knlsys_unknown before the decision). */
env_cluster_type_t knl_get_cluster_type(void);

/* The directory of the cluster lock files, with a trailing '/': the
   journal root of the INI file when one is configured (it must exist and
   be a directory), else the node's lock directory.  ZEB_STS_OK, or
   KNL_STS_SYSTEM (F) with errno set. */
ZEB_NODISCARD zeb_status_t knl_clu_lock_directory(char *buf, size_t size);

/* The cluster id (knlsys_cluster_id, 80 characters) into buf; decides the
   kind first when that was not done.  ZEB_STS_OK. */
ZEB_NODISCARD zeb_status_t knl_get_cluster_name(char *buf, size_t size);
/* The members of this node's cluster one by one: 1 with the next name in
   buf (256 characters), 0 after the last (context reset to 0, buf empty).
   Without cluster software the only member is this node. */
int knl_get_cluster_node_name(int32_t *context, char *buf, size_t size, void *unused);
/* 1 when id names this node, or any node in standby mode without a
   cluster, or a member of this node's cluster; else 0. */
int knl_node_in_my_cluster(const knl_net_full_id_t *id);
/* The two-byte id option of transaction ids: setting TID_OPTION (default
   0, -1..65535; -1 means 0 here). */
uint16_t knl_get_tid_option(void);

/* Runs the standby command name (a plain file name: letters, digits, "_",
   "-", "." and not starting with '.') in standby mode without a cluster;
   in any other kind returns 0 and runs nothing.  The program is
   <directory>/<name>, the directory being the setting
   STANDBY_COMMAND_DIRECTORY (an absolute path) or else the journal
   directory (the INI journal root, else <root>/disks/).  It runs only when
   the program is a regular file owned by the node's owner (this process's
   effective uid), executable and writable by neither group nor others,
   in a directory owned by that user or root and writable by neither group
   nor others.  It is started by absolute path with the argument vector
   {path} (no shell), standard input /dev/null, its output appended to
   <root>/log/<name>.LOG (0600).  Returns its exit code; -1 when refused,
   not started or ended by a signal (each logged). */
int knl_run_standby_command(const char *name);

/* The lock layer's first call (knl_sys.cpp), run by the command
   interface's start-up in every role but application: registers the
   retry event's listener (35) and traces the node namespace id; in the
   command server and the ACP also decides the cluster kind and registers
   the doorbell test's listener (36), and in the ACP clears the
   resource-manager definitions (a hook with nothing to clear yet).  Each
   part runs once: a process that becomes the command server or the ACP
   after its start-up calls it again to run the part of its new role. */
ZEB_NODISCARD zeb_status_t knl_sys_first_call(void);

/* Tests: forget the cluster kind decided. */
void knl_clu_test_reset(void);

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
