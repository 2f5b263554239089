// Node file locks.  A lock is a flock on a lock file in the node's lock
// directory: LOCK_SH for a shared holder, LOCK_EX for an exclusive one, so
// the compatibility rules of share modes hold (shared with shared, exclusive
// with nobody).  Each get opens its own descriptor, so two blocks of one
// process, or a parent and its forked child, exclude each other like any
// two processes.  Lock files are created 0660 and never truncated, and are
// opened without following symbolic links: their names hold the process's
// group name, which an operator chooses.
#include "knl/knl_lock.h"
#include "knl/knl_user.h"

#include "knl/knl_file.h"
#include "knl/knl.h"
#include "runtime/ddc.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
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

[[nodiscard]] zeb_status_t knl_lock__fail(knl_lksb_t *lksb, const char *reason)
{
    ERR_LOG(ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED), lksb->szresourcename, reason);
    lksb->lock_sts = knl_lock_not_granted;
    lksb->status = 0;
    return ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED);
}

// Opens (creating 0660 when missing) a lock or doorbell file for reading,
// never truncating and never following a symbolic link.  -1 with errno.
int knl_lock__open(const char *path)
{
    int fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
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
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

int knl_lock__flock(int fd, int op)
{
    int rc;
    do
        rc = flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc;
}

void knl_lock__close(uint32_t *id)
{
    if (*id != KNL_LOCK_NO_HANDLE) {
        close((int)*id);
        *id = KNL_LOCK_NO_HANDLE;
    }
}

// Waits in place for a busy lock: first the doorbell (so that a holder can
// hear of the waiter), then the lock file itself.
int knl_lock__wait(knl_lksb_t *lksb, int lock_fd, int mode)
{
    char doorbell[KNL_LOCK_FILENAME_SIZE];
    std::snprintf(doorbell, sizeof doorbell, "%s", lksb->szfilename);
    size_t n = std::strlen(doorbell);
    std::memcpy(doorbell + n - 4, ".BLK", 4);
    int dfd = knl_lock__open(doorbell);
    if (dfd < 0)
        return -1;
    lksb->ui32doorbellid = (uint32_t)dfd;
    lksb->lock_sts = knl_lock_queued;
    int rc = knl_lock__flock(dfd, mode);
    if (rc == 0)
        rc = knl_lock__flock(lock_fd, mode);
    int e = errno;
    knl_lock__close(&lksb->ui32doorbellid);
    errno = e;
    return rc;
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

void knl_init_lock(knl_lksb_t *lksb, const char *resource)
{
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
    ZEB_TRACE(env_sbs_knl, "get lock(%s) %s %sQUEUED GrantCB %c BlockingCB %c", lksb->szresourcename,
              exclusive ? "EXCLUSIVE" : "SHARED", queued ? "" : "NON", grant_callback ? 'T' : 'F',
              blocking_callback ? 'T' : 'F');
    char reason[512];
    if (lksb->ui32lockid != KNL_LOCK_NO_HANDLE) {
        std::snprintf(reason, sizeof reason, "knl_get_node_lock?lock id %u invalid", (unsigned)lksb->ui32lockid);
        ERR_LOG(ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED), lksb->szresourcename, reason);
        return ZEB_STS_FATAL(KNL_STS_NODELOCKFAILED);
    }
    if (grant_callback || blocking_callback)
        return knl_lock__fail(lksb, "knl_get_node_lock?grant and blocking callbacks are not available");
    if (!knl_lock__valid_resource(lksb->szresourcename))
        return knl_lock__fail(lksb, "knl_get_node_lock?invalid resource name");

    char group[ENV_PRM_VALUE_SIZE] = {};
    if (lksb->hndl != 1) {
        // The stored name as it is: a bad one fails here rather than
        // quietly using another namespace.
        // Absent or unreadable leaves the empty text: the default group.
        (void)env_prm_get_parameter(env_prm_scope_user, "group", group, sizeof group);
        if (!knl_lock_valid_group_name(group))
            return knl_lock__fail(lksb, "knl_get_node_lock?invalid group name");
    }
    char dir[knl_lock__path_size];
    if (!zeb_sts_ok(knl_lock_directory(dir, sizeof dir))) {
        char et[128];
        std::snprintf(reason, sizeof reason, "lock directory?%s, %.256s",
                      knl_lock__errtext(errno, et, sizeof et), dir);
        return knl_lock__fail(lksb, reason);
    }
    int n = std::snprintf(lksb->szfilename, sizeof lksb->szfilename, "%sN%s_%s.LCK", dir, group,
                          lksb->szresourcename);
    if (n <= 0 || (size_t)n >= sizeof lksb->szfilename) {
        lksb->szfilename[0] = '\0';
        return knl_lock__fail(lksb, "knl_get_node_lock?lock file name too long");
    }

    lksb->imode = exclusive ? 0 : 1;
    int mode = exclusive ? LOCK_EX : LOCK_SH;
    int fd = knl_lock__open(lksb->szfilename);
    int rc = fd < 0 ? -1 : knl_lock__flock(fd, mode | LOCK_NB);
    if (rc != 0 && fd >= 0 && errno == EWOULDBLOCK) {
        if (!queued) {
            close(fd);
            lksb->lock_sts = knl_lock_not_granted;
            lksb->status = 0;
            return ZEB_STS_FATAL(KNL_STS_ALREADYLOCKED);
        }
        rc = knl_lock__wait(lksb, fd, mode);
    }
    if (rc != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        lksb->os_status = (uint32_t)e;
        char et[128];
        std::snprintf(reason, sizeof reason, "CreateFile?%s, %s", knl_lock__errtext(e, et, sizeof et),
                      lksb->szfilename);
        return knl_lock__fail(lksb, reason);
    }
    lksb->ui32lockid = (uint32_t)fd;
    lksb->lock_sts = knl_lock_granted;
    lksb->status = 1;
    return ZEB_STS_OK;
}

zeb_status_t knl_free_node_lock(knl_lksb_t *lksb)
{
    ZEB_TRACE(env_sbs_knl, "free lock(%s)", lksb->szresourcename);
    knl_lock__close(&lksb->ui32lockid);
    knl_lock__close(&lksb->ui32doorbellid);
    lksb->lock_sts = knl_lock_not_granted;
    lksb->status = 0;
    return ZEB_STS_OK;
}

} // extern "C"
