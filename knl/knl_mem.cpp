// Shared memory segments: one file per segment in the node's root
// directory, mapped MAP_SHARED.  Every process that maps a segment keeps the
// file open with a shared flock for the life of its view, so that a delete
// can tell whether anybody still uses the segment: on this system unlinking
// a mapped file would succeed and leave the users on an orphaned copy while
// the next creator starts a new one.
#include "knl/knl_mem.h"

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "runtime/err.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t knl_mem__path_size = 4096;
// Segments a process maps at once: the parameter store and at most 99
// pages of process counters.
constexpr int knl_mem__max_views = 256;

struct knl_mem__view_t {
    char *base;     // start of the mapping (the header)
    size_t length;  // bytes mapped
    int fd;         // the segment's file, holding a shared flock
    char name[KNL_SHMEM_NAME_SIZE];
};

std::mutex knl_mem__views_mutex;
knl_mem__view_t knl_mem__views[knl_mem__max_views];

// The operator-log line of a failed system call; the caller's errno is
// saved around the log write.
void knl_mem__log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void knl_mem__log(const char *fmt, ...)
{
    int saved = errno;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ERR_LOG(ZEB_STS_FATAL(KNL_STS_SYSTEM), text);
    errno = saved;
}

const char *knl_mem__errtext(int err, char *buf, size_t size)
{
    // strerror_r in its GNU form may return a static text instead of buf.
    const char *t = strerror_r(err, buf, size);
    return t != nullptr ? t : "?";
}

bool knl_mem__path(char *path, size_t size, const char *name)
{
    // The root directory exists, or the process has ended with a message.
    int n = std::snprintf(path, size, "%s%s", knl_get_root_directory(), name);
    return n > 0 && (size_t)n < size;
}

knl_mem__view_t *knl_mem__find_view(const void *data)
{
    for (auto &v : knl_mem__views)
        if (v.base != nullptr && v.base + KNL_SHMEM_HDR_SIZE == data)
            return &v;
    return nullptr;
}

// Opens the segment's file and takes the shared flock that marks this
// process as a user.  A file that was unlinked between the open and the
// lock (a concurrent delete) is opened again.  Returns the descriptor or -1
// with errno set; *created tells whether this call made the file.
int knl_mem__open(const char *path, bool create, bool *created)
{
    *created = false;
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
            if (fd < 0 && errno == EEXIST)
                continue; // lost the creation race: use the winner's file
            if (fd >= 0) {
                // The umask must not take the group's access away.
                if (fchmod(fd, 0660) != 0) {
                    int e = errno;
                    close(fd);
                    unlink(path);
                    errno = e;
                    return -1;
                }
                *created = true;
            }
        }
        if (fd < 0)
            return -1;
        int rc;
        do
            rc = flock(fd, LOCK_SH);
        while (rc != 0 && errno == EINTR);
        struct stat st_fd, st_path;
        if (rc != 0 || fstat(fd, &st_fd) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (!S_ISREG(st_fd.st_mode)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        if (st_fd.st_nlink > 0 && stat(path, &st_path) == 0 && st_path.st_dev == st_fd.st_dev &&
            st_path.st_ino == st_fd.st_ino)
            return fd;
        // Deleted under us: start again with whatever the path names now.
        close(fd);
        *created = false;
        if (!create && stat(path, &st_path) != 0) {
            errno = ENOENT;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

// Maps a segment of the given whole size; the data address or NULL with
// errno set.
void *knl_mem__map(const char *name, uint32_t whole, bool create, uint32_t prot)
{
    ZEB_TRACE(env_sbs_knl, "name %s, size %u, %s, prot %s", name ? name : "", (unsigned)whole,
              create ? "create" : "use", prot <= np_write ? knl_mem_prot_names[prot] : "unknown");
    if (!knl_mem_valid_segment_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    char path[knl_mem__path_size];
    if (!knl_mem__path(path, sizeof path, name)) {
        errno = ENOENT;
        return nullptr;
    }
    bool created = false;
    int fd = knl_mem__open(path, create, &created);
    if (fd < 0)
        return nullptr;

    struct stat st;
    if (fstat(fd, &st) != 0 || ((uint64_t)st.st_size < whole && ftruncate(fd, (off_t)whole) != 0)) {
        int e = errno;
        close(fd);
        if (created)
            unlink(path);
        errno = e;
        return nullptr;
    }
    void *p = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }

    std::lock_guard<std::mutex> guard(knl_mem__views_mutex);
    for (auto &v : knl_mem__views) {
        if (v.base == nullptr) {
            v.base = static_cast<char *>(p);
            v.length = whole;
            v.fd = fd;
            std::snprintf(v.name, sizeof v.name, "%s", name);
            return v.base + KNL_SHMEM_HDR_SIZE;
        }
    }
    munmap(p, whole);
    close(fd);
    errno = EMFILE;
    return nullptr;
}

// Forgets a view: unmaps it and closes its file (dropping its flock).
// Returns the munmap result; the name the view had goes to name_out.
int knl_mem__drop_view(void *data, char *name_out, size_t name_size, bool *found)
{
    std::lock_guard<std::mutex> guard(knl_mem__views_mutex);
    knl_mem__view_t *v = knl_mem__find_view(data);
    *found = v != nullptr;
    if (v == nullptr)
        return -1;
    if (name_out != nullptr)
        std::snprintf(name_out, name_size, "%s", v->name);
    int rc = munmap(v->base, v->length);
    int e = errno;
    close(v->fd);
    *v = knl_mem__view_t{};
    errno = e;
    return rc;
}

} // namespace

extern "C" {

int knl_mem_valid_segment_name(const char *name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '.')
        return 0;
    size_t n = 0;
    for (const char *p = name; *p; p++, n++) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '$' || c == '.' || c == '-';
        if (!ok || n >= KNL_SHMEM_NAME_SIZE - 1)
            return 0;
    }
    return 1;
}

void *knl_create_shmem_area(uint32_t prot, const char *name, uint32_t size)
{
    uint32_t whole = size + KNL_SHMEM_HDR_SIZE;
    void *data = nullptr;
    if (size <= UINT32_MAX - KNL_SHMEM_HDR_SIZE)
        data = knl_mem__map(name, whole, true, prot);
    if (data == nullptr) {
        char et[128];
        knl_mem__log("cannot create additional shared memory segment(%s,%u), %.128s, %s:%u %s",
                     name ? name : "", (unsigned)whole, knl_mem__errtext(errno, et, sizeof et), __FILE__,
                     (unsigned)__LINE__, "knl_create_shmem_area");
        return nullptr;
    }
    auto *hdr = reinterpret_cast<knl_shmem_hdr_t *>(static_cast<char *>(data) - KNL_SHMEM_HDR_SIZE);
    char hname[KNL_SHMEM_NAME_SIZE] = {};
    std::snprintf(hname, sizeof hname, "%s", name);
    std::memcpy(hdr->name, hname, sizeof hname);
    hdr->size = whole;
    return data;
}

void *knl_map_shmem_area(const char *name, uint32_t size)
{
    if (size > UINT32_MAX - KNL_SHMEM_HDR_SIZE)
        return nullptr;
    return knl_mem__map(name, size + KNL_SHMEM_HDR_SIZE, false, np_none);
}

zeb_status_t knl_unmap_shmem_area(void *data)
{
    bool found = false;
    if (knl_mem__drop_view(data, nullptr, 0, &found) != 0) {
        char et[128], text[256];
        std::snprintf(text, sizeof text, "UnmapViewOfFile(%s), %.128s", "",
                      found ? knl_mem__errtext(errno, et, sizeof et) : "not a mapped segment");
        knl_bugcheck(text, "knl_unmap_shmem_area", __FILE__, __LINE__);
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_delete_shmem_area(void *data, const char *name)
{
    char mapped_name[KNL_SHMEM_NAME_SIZE] = {};
    bool found = false;
    if (knl_mem__drop_view(data, mapped_name, sizeof mapped_name, &found) != 0) {
        char et[128];
        ZEB_TRACE(env_sbs_knl, "UnmapViewOfFile(%s), %.128s", mapped_name,
                  found ? knl_mem__errtext(errno, et, sizeof et) : "not a mapped segment");
    }
    const char *which = name != nullptr ? name : mapped_name;
    if (!knl_mem_valid_segment_name(which))
        return ZEB_STS_OK;
    char path[knl_mem__path_size];
    if (!knl_mem__path(path, sizeof path, which))
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    ZEB_TRACE(env_sbs_knl, "DeleteFile on file %s", path);

    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            char et[128];
            knl_mem__log("DeleteFile(%.256s), %.128s, %s:%u %s", path, knl_mem__errtext(errno, et, sizeof et),
                         __FILE__, (unsigned)__LINE__, "knl_delete_shmem_area");
            return ZEB_STS_FATAL(KNL_STS_SYSTEM);
        }
        return ZEB_STS_OK;
    }
    // Another process's shared flock means it still maps the segment:
    // leave the file, as a refused delete would.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char et[128];
        ZEB_TRACE(env_sbs_knl, "DeleteFile(%s), %.128s", path, knl_mem__errtext(errno, et, sizeof et));
        close(fd);
        return ZEB_STS_OK;
    }
    struct stat st_fd, st_path;
    zeb_status_t sts = ZEB_STS_OK;
    // Remove only the file we hold, not a new one made meanwhile.
    if (fstat(fd, &st_fd) == 0 && stat(path, &st_path) == 0 && st_fd.st_dev == st_path.st_dev &&
        st_fd.st_ino == st_path.st_ino && unlink(path) != 0 && errno != ENOENT) {
        char et[128];
        knl_mem__log("DeleteFile(%.256s), %.128s, %s:%u %s", path, knl_mem__errtext(errno, et, sizeof et),
                     __FILE__, (unsigned)__LINE__, "knl_delete_shmem_area");
        sts = ZEB_STS_FATAL(KNL_STS_SYSTEM);
    }
    close(fd);
    return sts;
}

} // extern "C"
