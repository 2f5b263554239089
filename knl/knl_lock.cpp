// Node and cluster file locks.  A lock is an open-file-description record
// lock over the whole of a lock file: F_RDLCK for a shared holder, F_WRLCK
// for an exclusive one, so the compatibility rules of share modes hold
// (shared with shared, exclusive with nobody).  Such locks belong to the
// open file, not to the process: two blocks of one process exclude each
// other like two processes, they work on shared file systems, and they go
// when the holder's descriptor closes, also when the holder dies.  Lock
// files are created 0660 and never truncated, and are opened without
// following symbolic links: their names hold the process's group name,
// which an operator chooses.
//
// A waiter holds the lock's doorbell file (".BLK") in its own mode; a
// holder that asked for a blocking notice tests every 3 seconds whether
// that lock conflicts with its own mode.  Blocks with events or timers
// outstanding are kept in a small table, and the events carry (slot, check
// word), so an event of a block freed in the meantime is dropped.
#include "knl/knl_lock.h"
#include "knl/knl_user.h"

#include "knl/knl_file.h"
#include "knl/knl.h"
#include "knl/knl_int.h"
#include "runtime/ddc.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t knl_lock__path_size = 4096;

constexpr const char *knl_lock__sts_pieces[] = {
    "E(knl_lock_unknown,knl_lock_queued,knl_lock_granted,knl_lock_not_granted)",
    "",
};
constexpr const char *knl_lock__lksb_pieces[] = {
    "%ULstatus%ULui32lockid%O(knl_lock_sts_t)lock_sts%SLi32_xyl_efn%O(void)*pcallbackparam",
    "%SLseqn%ULhndl%ULtype%ULos_status%O(void)*io_han%SLimode%ULui32doorbellid",
    "%ULui32doorbelltimerid%ULui32blocked_timerid%64Cszresourcename%256Cszfilename%ULblock_rel_req",
    "",
};

// The blocks that have events or timers outstanding: held or waiting with
// a grant or blocking callback.  A slot is free when lksb is NULL; every
// registration takes a new check word, so an event made for an earlier
// tenant of the slot no longer matches.
struct knl_lock__slot_t {
    knl_lksb_t *lksb;
    uint32_t check;
};
std::vector<knl_lock__slot_t> knl_lock__slots;
uint32_t knl_lock__last_check;
uint32_t knl_lock__registered;
bool knl_lock__listening_blocked;
bool knl_lock__listening_doorbell;

// The flavour of a get: node or cluster, with its status and its name in
// the log lines.
struct knl_lock__kind_t {
    zeb_status_t failed;
    const char *routine;
    bool cluster;
};
constexpr knl_lock__kind_t knl_lock__node = {ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED), "knl_get_node_lock", false};
constexpr knl_lock__kind_t knl_lock__cluster = {ZEB_STS_FATAL(KNL_STS_CLUSTLOCKFAILED), "knl_get_cluster_lock",
                                                true};

bool knl_lock__valid_chars(const char *s, size_t max, bool dot)
{
    size_t n = 0;
    for (const char *p = s; *p; p++, n++) {
        unsigned char c = (unsigned char)*p;
        if (n >= max || !(std::isalnum(c) || c == '_' || c == '$' || c == '-' || (dot && c == '.')))
            return false;
    }
    return true;
}

bool knl_lock__valid_resource(const char *r)
{
    return r[0] != '\0' && r[0] != '.' && knl_lock__valid_chars(r, KNL_LOCK_RESOURCE_SIZE - 1, true);
}

const char *knl_lock__errtext(int err, char *buf, size_t size)
{
    const char *t = strerror_r(err, buf, size);
    return t != nullptr ? t : "?";
}

[[nodiscard]] zeb_status_t knl_lock__fail(knl_lksb_t *lksb, const knl_lock__kind_t &k, const char *reason)
{
    ERR_LOG(k.failed, lksb->szresourcename, reason);
    lksb->lock_sts = knl_lock_not_granted;
    if (!k.cluster)
        lksb->status = 0;
    return k.failed;
}

// Opens (creating 0660 when missing) a lock or doorbell file for reading
// and writing (an exclusive record lock needs write access), never
// truncating and never following a symbolic link.  -1 with errno.
int knl_lock__open(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
        if (fchmod(fd, 0660) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

struct flock knl_lock__whole_file(bool exclusive)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0; // to the end, however long the file grows
    fl.l_pid = 0; // must be 0 for open-file-description locks
    return fl;
}

bool knl_lock__busy(int err)
{
    return err == EAGAIN || err == EACCES;
}

// Takes the lock on fd: 0, or -1 with errno (EAGAIN/EACCES when busy).
// With wait, blocks until it is granted.
int knl_lock__set(int fd, bool exclusive, bool wait)
{
    struct flock fl = knl_lock__whole_file(exclusive);
    int rc;
    do
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// 1 when another open file holds a lock on fd's file that conflicts with
// the mode, 0 when none does, -1 with errno.
int knl_lock__conflicts(int fd, bool exclusive)
{
    struct flock fl = knl_lock__whole_file(exclusive);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

void knl_lock__close(uint32_t *id)
{
    if (*id != KNL_LOCK_NO_HANDLE) {
        close((int)*id);
        *id = KNL_LOCK_NO_HANDLE;
    }
}

// The doorbell file's name: the lock file's with ".BLK" for ".LCK".
void knl_lock__doorbell_name(const knl_lksb_t *lksb, char *buf, size_t size)
{
    std::snprintf(buf, size, "%s", lksb->szfilename);
    size_t n = std::strlen(buf);
    if (n >= 4)
        std::memcpy(buf + n - 4, ".BLK", 4);
}

// Opens the doorbell and tries to take it in the block's mode: 1 held (its
// descriptor in ui32doorbellid), 0 busy, -1 with errno.
int knl_lock__take_doorbell(knl_lksb_t *lksb, bool wait)
{
    char doorbell[KNL_LOCK_FILENAME_SIZE];
    knl_lock__doorbell_name(lksb, doorbell, sizeof doorbell);
    int dfd = knl_lock__open(doorbell);
    if (dfd < 0)
        return -1;
    if (knl_lock__set(dfd, lksb->imode == 0, wait) != 0) {
        int e = errno;
        close(dfd);
        errno = e;
        return knl_lock__busy(e) ? 0 : -1;
    }
    lksb->ui32doorbellid = (uint32_t)dfd;
    return 1;
}

// Opens the lock file and tries to take it: 1 held (descriptor in
// ui32lockid), 0 busy, -1 with errno.
int knl_lock__take_lock_file(knl_lksb_t *lksb, bool wait)
{
    int fd = knl_lock__open(lksb->szfilename);
    if (fd < 0)
        return -1;
    if (knl_lock__set(fd, lksb->imode == 0, wait) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return knl_lock__busy(e) ? 0 : -1;
    }
    lksb->ui32lockid = (uint32_t)fd;
    return 1;
}

// ---- the table of blocks with events ----

knl_lock__slot_t *knl_lock__slot_of(const knl_lksb_t *lksb)
{
    // seqn may be anything in a block that was never initialised: only a
    // slot that names this very block counts.
    if (lksb->seqn <= 0 || (size_t)lksb->seqn > knl_lock__slots.size())
        return nullptr;
    knl_lock__slot_t *s = &knl_lock__slots[(size_t)lksb->seqn - 1];
    return s->lksb == lksb ? s : nullptr;
}

knl_lock_event_t knl_lock__register(knl_lksb_t *lksb)
{
    knl_lock__slot_t *s = knl_lock__slot_of(lksb);
    if (s == nullptr) {
        size_t i = 0;
        while (i < knl_lock__slots.size() && knl_lock__slots[i].lksb != nullptr)
            i++;
        if (i == knl_lock__slots.size())
            knl_lock__slots.push_back({});
        s = &knl_lock__slots[i];
        if (++knl_lock__last_check == 0)
            knl_lock__last_check = 1;
        s->lksb = lksb;
        s->check = knl_lock__last_check;
        lksb->seqn = (int32_t)(i + 1);
        knl_lock__registered++;
    }
    return knl_lock_event_t{(uint32_t)lksb->seqn - 1, s->check};
}

void knl_lock__unregister(knl_lksb_t *lksb)
{
    knl_lock__slot_t *s = knl_lock__slot_of(lksb);
    if (s != nullptr) {
        s->lksb = nullptr;
        s->check = 0;
        knl_lock__registered--;
    }
    lksb->seqn = 0;
}

knl_lksb_t *knl_lock__lookup(const void *data, uint32_t len)
{
    if (data == nullptr || len != sizeof(knl_lock_event_t))
        return nullptr;
    knl_lock_event_t ev;
    std::memcpy(&ev, data, sizeof ev);
    if (ev.slot >= knl_lock__slots.size() || ev.check == 0)
        return nullptr;
    const knl_lock__slot_t &s = knl_lock__slots[ev.slot];
    return s.check == ev.check ? s.lksb : nullptr;
}

void knl_lock__post(knl_lksb_t *lksb, uint32_t code)
{
    knl_lock_event_t ev = knl_lock__register(lksb);
    zeb_status_t sts = evt_gen(env_sbs_knl, code, &ev, sizeof ev);
    if (!zeb_sts_ok(sts))
        KNL_LOG_SYSTEM("lock(%s) event %u not posted, status %08X", lksb->szresourcename, (unsigned)code,
                       (unsigned)sts);
}

void knl_lock__set_timer(knl_lksb_t *lksb, uint32_t code, uint32_t secs, uint32_t *id)
{
    knl_lock_event_t ev = knl_lock__register(lksb);
    (void)tim_set_timer(env_sbs_knl, code, &ev, sizeof ev, secs, id);
}

void knl_lock__cancel_timer(uint32_t *id)
{
    if (*id != 0) {
        (void)tim_cancel_timer_id(*id);
        *id = 0;
    }
}

// An unexpected error while retrying or testing.  Ending the process here
// would take a whole ACP down for one bad moment of a shared disk: the
// error is logged once per block and errno, and the timer tries again.
void knl_lock__retry_error(knl_lksb_t *lksb, const char *what, const char *file)
{
    int e = errno;
    if (lksb->os_status == (uint32_t)e)
        return;
    lksb->os_status = (uint32_t)e;
    char et[128];
    KNL_LOG_SYSTEM("%s(%.256s), %.128s", what, file, knl_lock__errtext(e, et, sizeof et));
}

// KNL_GET_BLOCKED_LOCK: the retry of a queued request with a grant
// callback.  First the doorbell (so that the holders hear of the waiter),
// then the lock file; whatever is busy is tried again in a second.
void knl_lock__cb_get_blocked_lock(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_lksb_t *lksb = knl_lock__lookup(data, len);
    if (lksb == nullptr || lksb->lock_sts != knl_lock_queued || lksb->ui32lockid != KNL_LOCK_NO_HANDLE) {
        ZEB_TRACE(env_sbs_knl, "KNL_GET_BLOCKED_LOCK for a block no longer waiting, dropped");
        return;
    }
    // This is the one retry outstanding (the first event or the timer
    // that has just expired); the next is set below when still busy.
    lksb->ui32blocked_timerid = 0;
    int got = 1;
    if (lksb->ui32doorbellid == KNL_LOCK_NO_HANDLE) {
        char doorbell[KNL_LOCK_FILENAME_SIZE];
        knl_lock__doorbell_name(lksb, doorbell, sizeof doorbell);
        got = knl_lock__take_doorbell(lksb, false);
        if (got < 0)
            knl_lock__retry_error(lksb, "doorbell open", doorbell);
    }
    if (got == 1) {
        got = knl_lock__take_lock_file(lksb, false);
        if (got < 0)
            knl_lock__retry_error(lksb, "lock file open", lksb->szfilename);
    }
    if (got != 1) {
        knl_lock__set_timer(lksb, KNL_GET_BLOCKED_LOCK, KNL_LOCK_RETRY_SECONDS, &lksb->ui32blocked_timerid);
        return;
    }
    knl_lock__close(&lksb->ui32doorbellid);
    lksb->os_status = 0;
    lksb->lock_sts = knl_lock_granted;
    ZEB_TRACE(env_sbs_knl, "lock(%s) granted after waiting", lksb->szresourcename);
    knl_lock__post(lksb, KNL_LOCK_GRANTED);
}

// KNL_TEST_FOR_DOORBELL_LOCK: every 3 seconds for a holder that asked for
// a blocking notice.  A lock on the doorbell that conflicts with the
// holder's own mode is a waiter.  Only tested, never taken, so the test
// does not stand in a waiter's way.
void knl_lock__cb_test_for_doorbell_lock(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_lksb_t *lksb = knl_lock__lookup(data, len);
    if (lksb == nullptr) {
        ZEB_TRACE(env_sbs_knl, "KNL_TEST_FOR_DOORBELL_LOCK for a freed block, dropped");
        return;
    }
    lksb->ui32doorbelltimerid = 0;
    if (lksb->ui32lockid != KNL_LOCK_NO_HANDLE) {
        char doorbell[KNL_LOCK_FILENAME_SIZE];
        knl_lock__doorbell_name(lksb, doorbell, sizeof doorbell);
        int dfd = knl_lock__open(doorbell);
        int waiter = dfd < 0 ? -1 : knl_lock__conflicts(dfd, lksb->imode == 0);
        if (waiter < 0)
            knl_lock__retry_error(lksb, "doorbell test", doorbell);
        if (dfd >= 0)
            close(dfd);
        if (waiter == 1) {
            ZEB_TRACE(env_sbs_knl, "lock(%s) has a waiter", lksb->szresourcename);
            knl_lock__post(lksb, KNL_LOCK_BLOCKING);
        }
    }
    knl_lock__set_timer(lksb, KNL_TEST_FOR_DOORBELL_LOCK, KNL_LOCK_DOORBELL_SECONDS,
                        &lksb->ui32doorbelltimerid);
}

// Releases whatever the block holds or waits for; the block stays as it is
// otherwise.
void knl_lock__release(knl_lksb_t *lksb)
{
    knl_lock__cancel_timer(&lksb->ui32blocked_timerid);
    knl_lock__close(&lksb->ui32lockid);
    knl_lock__cancel_timer(&lksb->ui32doorbelltimerid);
    knl_lock__close(&lksb->ui32doorbellid);
    knl_lock__unregister(lksb);
}

[[nodiscard]] zeb_status_t knl_lock__get(knl_lksb_t *lksb, const knl_lock__kind_t &k, zeb_bool_t exclusive,
                                         zeb_bool_t grant_callback, zeb_bool_t blocking_callback, zeb_bool_t queued)
{
    ZEB_TRACE(env_sbs_knl, "get lock(%s) %s %sQUEUED GrantCB %c BlockingCB %c", lksb->szresourcename,
              exclusive ? "EXCLUSIVE" : "SHARED", queued ? "" : "NON", grant_callback ? 'T' : 'F',
              blocking_callback ? 'T' : 'F');
    char reason[512];
    // A block that holds its lock, or still waits for it, cannot be used
    // again before it is freed.
    if (lksb->ui32lockid != KNL_LOCK_NO_HANDLE || knl_lock__slot_of(lksb) != nullptr) {
        std::snprintf(reason, sizeof reason, "%s?lock id %u invalid", k.routine, (unsigned)lksb->ui32lockid);
        ERR_LOG(k.failed, lksb->szresourcename, reason);
        return k.failed;
    }
    lksb->ui32doorbellid = KNL_LOCK_NO_HANDLE;
    lksb->ui32doorbelltimerid = 0;
    lksb->ui32blocked_timerid = 0;
    lksb->os_status = 0;
    if (!knl_lock__valid_resource(lksb->szresourcename)) {
        std::snprintf(reason, sizeof reason, "%s?invalid resource name", k.routine);
        return knl_lock__fail(lksb, k, reason);
    }

    char group[ENV_PRM_VALUE_SIZE] = {};
    if (lksb->hndl != 1) {
        // The stored name as it is: a bad one fails here rather than
        // quietly using another namespace.
        // Absent or unreadable leaves the empty text: the default group.
        (void)env_prm_get_parameter(env_prm_scope_user, "group", group, sizeof group);
        if (!knl_lock_valid_group_name(group)) {
            std::snprintf(reason, sizeof reason, "%s?invalid group name", k.routine);
            return knl_lock__fail(lksb, k, reason);
        }
    }
    char dir[knl_lock__path_size];
    zeb_status_t dsts = k.cluster ? knl_clu_lock_directory(dir, sizeof dir) : knl_lock_directory(dir, sizeof dir);
    if (!zeb_sts_ok(dsts)) {
        char et[128];
        std::snprintf(reason, sizeof reason, "lock directory?%s, %.256s", knl_lock__errtext(errno, et, sizeof et),
                      dir);
        return knl_lock__fail(lksb, k, reason);
    }
    int n = std::snprintf(lksb->szfilename, sizeof lksb->szfilename, "%s%c%s_%s.LCK", dir, k.cluster ? 'C' : 'N',
                          group, lksb->szresourcename);
    if (n <= 0 || (size_t)n >= sizeof lksb->szfilename) {
        lksb->szfilename[0] = '\0';
        std::snprintf(reason, sizeof reason, "%s?lock file name too long", k.routine);
        return knl_lock__fail(lksb, k, reason);
    }

    lksb->imode = exclusive ? 0 : 1;
    int got = knl_lock__take_lock_file(lksb, false);
    if (got == 0) {
        if (!queued) {
            lksb->lock_sts = knl_lock_not_granted;
            if (!k.cluster)
                lksb->status = 0;
            return ZEB_STS_FATAL(KNL_STS_ALREADYLOCKED);
        }
        if (grant_callback) {
            // The kernel waits for the caller: at once, then every second.
            knl_lock_listen(blocking_callback);
            lksb->lock_sts = knl_lock_queued;
            knl_lock__post(lksb, KNL_GET_BLOCKED_LOCK);
        } else {
            // Waits here: the doorbell first, so that a holder can hear of
            // the waiter, then the lock file itself.
            got = knl_lock__take_doorbell(lksb, true);
            if (got == 1) {
                lksb->lock_sts = knl_lock_queued;
                got = knl_lock__take_lock_file(lksb, true);
                int e = errno;
                knl_lock__close(&lksb->ui32doorbellid);
                errno = e;
            }
            if (got == 0) // a blocking wait only ends in a grant or an error
                got = -1;
        }
    }
    if (got < 0) {
        int e = errno;
        lksb->os_status = (uint32_t)e;
        char et[128];
        std::snprintf(reason, sizeof reason, "CreateFile?%s, %s", knl_lock__errtext(e, et, sizeof et),
                      lksb->szfilename);
        return knl_lock__fail(lksb, k, reason);
    }
    if (lksb->ui32lockid != KNL_LOCK_NO_HANDLE) {
        lksb->lock_sts = knl_lock_granted;
        if (grant_callback) {
            knl_lock_listen(blocking_callback);
            knl_lock__post(lksb, KNL_LOCK_GRANTED);
        }
    }
    if (blocking_callback) {
        knl_lock_listen(1);
        knl_lock__set_timer(lksb, KNL_TEST_FOR_DOORBELL_LOCK, KNL_LOCK_DOORBELL_SECONDS,
                            &lksb->ui32doorbelltimerid);
    }
    if (!k.cluster)
        lksb->status = 1;
    return ZEB_STS_OK;
}

} // namespace

extern "C" {

zeb_status_t knl_lock_first_call(void)
{
    ddc_define_ds("knl_lock_sts_t", knl_dt_lock_sts, 4, 4, 0, nullptr, "", knl_lock__sts_pieces);
    ddc_define_ds("knl_lksb_t", knl_dt_lksb, (uint32_t)sizeof(knl_lksb_t), (uint32_t)alignof(knl_lksb_t), 0,
                  nullptr, "", knl_lock__lksb_pieces);
    return ZEB_STS_OK;
}

void knl_lock_listen(int doorbell)
{
    if (!knl_lock__listening_blocked) {
        evt_listen_ex(env_sbs_knl, KNL_GET_BLOCKED_LOCK, knl_lock__cb_get_blocked_lock,
                      "env_sbs_knl KNL_GET_BLOCKED_LOCK");
        knl_lock__listening_blocked = true;
    }
    if (doorbell && !knl_lock__listening_doorbell) {
        evt_listen_ex(env_sbs_knl, KNL_TEST_FOR_DOORBELL_LOCK, knl_lock__cb_test_for_doorbell_lock,
                      "env_sbs_knl KNL_TEST_FOR_DOORBELL_LOCK");
        knl_lock__listening_doorbell = true;
    }
}

int knl_lock_valid_group_name(const char *group)
{
    return group != nullptr && knl_lock__valid_chars(group, 79, false);
}

void knl_lock_system_name(char *buf, size_t size)
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::snprintf(host, sizeof host, "localhost");
    char *dot = std::strchr(host, '.');
    if (dot != nullptr && dot != host)
        *dot = '\0';
    std::snprintf(buf, size, "%s", host);
}

void knl_lock_user_name(char *buf, size_t size)
{
    knl_get_my_username(buf, (uint32_t)std::min<size_t>(size, UINT32_MAX));
}

zeb_status_t knl_lock_directory(char *buf, size_t size)
{
    // Examined without the trailing '/', which would follow a link.
    int n = std::snprintf(buf, size, "%slock", knl_get_root_directory());
    if (n <= 0 || (size_t)n + 1 >= size)
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    struct stat st;
    if (lstat(buf, &st) != 0) {
        if (errno != ENOENT)
            return ZEB_STS_FATAL(KNL_STS_SYSTEM);
        if (mkdir(buf, 0770) == 0)
            chmod(buf, 0770); // the umask must not take the group's access away
        else if (errno != EEXIST)
            return ZEB_STS_FATAL(KNL_STS_SYSTEM);
        if (lstat(buf, &st) != 0)
            return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    }
    // A symbolic link here would send every lock file elsewhere.
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    }
    buf[n] = '/';
    buf[n + 1] = '\0';
    return ZEB_STS_OK;
}

zeb_status_t knl_lock_node_namespace_id(char *buf, size_t size, int nodewide)
{
    char group[ENV_PRM_VALUE_SIZE] = {};
    if (!nodewide) {
        (void)env_prm_get_parameter(env_prm_scope_user, "group", group, sizeof group);
        if (!knl_lock_valid_group_name(group)) {
            errno = EINVAL;
            return ZEB_STS_FATAL(KNL_STS_SYSTEM);
        }
    }
    char dir[knl_lock__path_size];
    if (!zeb_sts_ok(knl_lock_directory(dir, sizeof dir)))
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    int n = std::snprintf(buf, size, "%sN%s_", dir, group);
    if (n <= 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    }
    return ZEB_STS_OK;
}

void knl_init_lock(knl_lksb_t *lksb, const char *resource)
{
    // A block initialised again while it still holds or waits with
    // callbacks would leave its descriptors and timers behind, and its
    // events would reach the reused block: release it first.
    if (knl_lock__slot_of(lksb) != nullptr)
        knl_lock__release(lksb);
    uint32_t type = lksb->type;
    *lksb = knl_lksb_t{};
    lksb->type = type;
    // A name that does not fit is left empty, and the get refuses it.
    if (resource != nullptr && std::strlen(resource) < sizeof lksb->szresourcename)
        std::snprintf(lksb->szresourcename, sizeof lksb->szresourcename, "%s", resource);
    lksb->ui32lockid = KNL_LOCK_NO_HANDLE;
    lksb->ui32doorbellid = KNL_LOCK_NO_HANDLE;
}

void knl_init_lock_nodewide(knl_lksb_t *lksb, const char *resource)
{
    knl_init_lock(lksb, resource);
    lksb->hndl = 1;
}

zeb_status_t knl_get_node_lock(knl_lksb_t *lksb, zeb_bool_t exclusive, zeb_bool_t grant_callback,
                               zeb_bool_t blocking_callback, zeb_bool_t queued)
{
    return knl_lock__get(lksb, knl_lock__node, exclusive, grant_callback, blocking_callback, queued);
}

zeb_status_t knl_get_cluster_lock(knl_lksb_t *lksb, zeb_bool_t exclusive, zeb_bool_t grant_callback,
                                  zeb_bool_t blocking_callback, zeb_bool_t queued)
{
    return knl_lock__get(lksb, knl_lock__cluster, exclusive, grant_callback, blocking_callback, queued);
}

zeb_status_t knl_free_node_lock(knl_lksb_t *lksb)
{
    ZEB_TRACE(env_sbs_knl, "free lock(%s)", lksb->szresourcename);
    knl_lock__release(lksb);
    lksb->lock_sts = knl_lock_not_granted;
    lksb->status = 0;
    return ZEB_STS_OK;
}

knl_lksb_t *knl_lock_event_lksb(const void *data, uint32_t len)
{
    return knl_lock__lookup(data, len);
}

uint32_t knl_lock_registered_count(void)
{
    return knl_lock__registered;
}

} // extern "C"
