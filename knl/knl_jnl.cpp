// Journal disks and journal files: where journals may lie, how their files
// are named, created, sized, read and written.  All journal I/O is
// synchronous and write-through; completion routines run later from the
// event loop.
#include "knl/knl_jnl.h"

#include "knl/knl_file.h"
#include "knl/knl_int.h"
#include "knl/knl_io.h"
#include "knl/knl_thr.h"
#include "knl/knl_w32.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <vector>

#include <dirent.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr zeb_status_t knl_jnl__sts_nfw = ZEB_STS_FATAL(ZEB_STS_NFW);
constexpr zeb_status_t knl_jnl__sts_dnf = ZEB_STS_FATAL(JNL_STS_DNF);
constexpr zeb_status_t knl_jnl__sts_jouaccden = ZEB_STS_FATAL(ZEB_STS_JOUACCDEN);
constexpr zeb_status_t knl_jnl__sts_diskaccden = ZEB_STS_FATAL(ZEB_STS_DISKACCDEN);
constexpr zeb_status_t knl_jnl__sts_disk_full = ZEB_STS_FATAL(ZEB_STS_JOUDISKFULL);
constexpr zeb_status_t knl_jnl__sts_erropejou = ZEB_STS_FATAL(ZEB_STS_ERROPEJOU);
constexpr zeb_status_t knl_jnl__sts_baddskwri = ZEB_STS_FATAL(ZEB_STS_BADDSKWRI);
constexpr zeb_status_t knl_jnl__sts_readinc = ZEB_STS_FATAL(ZEB_STS_JOUREADINC);
constexpr zeb_status_t knl_jnl__sts_erraccfil = ZEB_STS_FATAL(ZEB_STS_ERRACCFIL);
constexpr zeb_status_t knl_jnl__sts_invchannel = ZEB_STS_FATAL(ZEB_STS_INVCHANNEL);

// The directory every disk keeps its journals in.
constexpr const char *knl_jnl__dir_name = "zebjnl";
constexpr const char *knl_jnl__dir_path = "zebjnl/";
// The disk a node's first start makes when it has no journal root.
constexpr const char *knl_jnl__first_disk = "DISK0";

// statfs magic numbers of the file systems that are not fixed disks.
constexpr long knl_jnl__magic_tmpfs = 0x01021994;
constexpr long knl_jnl__magic_ramfs = (long)0x858458f6;
constexpr long knl_jnl__magic_nfs = 0x6969;
constexpr long knl_jnl__magic_smb = 0x517B;
constexpr long knl_jnl__magic_cifs = (long)0xFF534D42;
constexpr long knl_jnl__magic_smb2 = (long)0xFE534D42;
constexpr long knl_jnl__magic_iso9660 = 0x9660;
constexpr long knl_jnl__magic_udf = 0x15013346;

constexpr const char *knl_jnl__drive_texts[] = {
    "drive type cannot be determined", "root directory does not exist", "drive is removable",
    "Fixed drive", "drive is remote (network drive)", "drive is a CD-ROM", "drive is a RAM disk"};
static_assert(sizeof knl_jnl__drive_texts / sizeof knl_jnl__drive_texts[0] == knl_jnl_drive_ramdisk + 1,
              "one text per drive type");

// One run-time I/O between its start and its completion.  A block with a
// completion routine outlives its slot: the KNL_JNL_WRITE_SYNCH event owns
// it then, and nothing else can free it.
struct knl_jnl_synch_t {
    knl_jnlfil_t *p_jnlfil;
    knl_jnl_iosb_t *p_flush_iosb;
    knl_jnl_complete_fn_t routine;
    void *param;
    uint32_t slot;
    // A write handed to the writer thread: what it writes, and how it went.
    uint32_t async; // knl_jnl__async_*
    int fd;
    const void *buf;
    uint32_t bytes;
    off_t off;
    int err;
};

// States of a write handed to the writer thread.
enum : uint32_t {
    knl_jnl__async_none = 0,    // written by the caller (or a read)
    knl_jnl__async_queued = 1,  // waiting for the writer, or being written
    knl_jnl__async_written = 2, // on the disk; the event loop has not taken it yet
};

void knl_jnl__drain(const knl_jnlfil_t *rec);

knl_jnl_synch_t *synch_data_ptrs[KNL_JNL_SYNCH_SLOTS];
uint32_t knl_jnl__last_slot = KNL_JNL_SYNCH_SLOTS - 1;
uint32_t knl_jnl__alive = 0;
bool knl_jnl__listening = false;

// A block of zeros for extension; 64 KiB so that the fallback of a file
// system without preallocation writes in few calls.
alignas(4096) const char knl_jnl__zeros[65536] = {};

bool knl_jnl__scan_all()
{
    return getenv("ZEB_SCAN_ALL") != nullptr;
}

const char *knl_jnl__errtext(int e, char *buf, size_t size)
{
    return knl_errno_text(e, buf, size);
}

bool knl_jnl__copy(char *out, uint32_t size, const char *text)
{
    size_t n = strlen(text);
    if (out == nullptr || size == 0 || n >= size)
        return false;
    memcpy(out, text, n + 1);
    return true;
}

bool knl_jnl__is_upper_name(const char *name)
{
    if (name[0] == '\0' || name[0] == '.')
        return false;
    bool letter = false;
    for (const char *p = name; *p; p++) {
        if (*p >= 'a' && *p <= 'z')
            return false;
        if (*p >= 'A' && *p <= 'Z')
            letter = true;
    }
    return letter;
}

// One path component that names nothing else: not empty, no '/', not a
// "." or "..".
bool knl_jnl__is_component(const char *s)
{
    return s != nullptr && s[0] != '\0' && strchr(s, '/') == nullptr && strcmp(s, ".") != 0 &&
           strcmp(s, "..") != 0;
}

// ---- Disks ------------------------------------------------------------------

struct knl_jnl_disk_entry_t {
    std::string name; // the directory's name, upper case
    std::string path; // absolute, with a trailing '/'
};

// The disks in name order; false when the disks directory cannot be read
// (errno kept).
bool knl_jnl__list_disks(std::vector<knl_jnl_disk_entry_t> &out)
{
    char dir[KNL_JNL_PATH_MAX];
    knl_jnl_disks_directory(dir, sizeof dir);
    DIR *d = opendir(dir);
    if (d == nullptr)
        return false;
    while (struct dirent *e = readdir(d)) {
        if (!knl_jnl__is_upper_name(e->d_name))
            continue;
        std::string path = std::string(dir) + e->d_name + "/";
        if (path.size() >= KNL_JNL_PATH_MAX)
            continue;
        struct stat st;
        // A symbolic link to a directory (or mount point) is a disk too.
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        out.push_back({e->d_name, path});
    }
    closedir(d);
    std::sort(out.begin(), out.end(),
              [](const knl_jnl_disk_entry_t &a, const knl_jnl_disk_entry_t &b) { return a.name < b.name; });
    return true;
}

// The disk pattern as the walk compares it: without wildcards, a name
// is upper-cased and cut at its first '/' ("disk1/data" is DISK1), an
// absolute path loses its trailing '/'.  With '*' it is used as given.
std::string knl_jnl__normalise_pattern(const char *pattern)
{
    std::string s = pattern ? pattern : "";
    if (s.find('*') != std::string::npos)
        return s;
    if (!s.empty() && s[0] == '/') {
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        return s;
    }
    s = s.substr(0, s.find('/'));
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

// A pattern that starts with '/' is compared with the disk's path,
// any other with its name.
bool knl_jnl__disk_matches(const knl_jnl_disk_entry_t &d, const std::string &pattern)
{
    if (!pattern.empty() && pattern[0] == '/') {
        std::string p = d.path.substr(0, d.path.size() - 1);
        return utl_str_match_wild(p.c_str(), pattern.c_str()) != 0;
    }
    return utl_str_match_wild(d.name.c_str(), pattern.c_str()) != 0;
}

void report_disk_dir_ok(const char *disk, uint32_t flags, knl_jnl_disk_fn_t routine, void *context)
{
    if ((flags & KNL_JNL_DISK_FOR_JOURNAL) && !knl_jnl_disk_ok_for_journal(disk)) {
        ZEB_TRACE(env_sbs_knl, "knl_get_disks: %s ain't OK for journal, though...", disk);
        return;
    }
    if (routine != nullptr)
        routine(disk, context);
}

// The journal root, when the registry names one, is the directory of the
// disks and no disk itself; there are no cluster kinds that would make it
// the only disk, so the walk always goes over its subdirectories.
zeb_status_t find_matching_disks(const char *pattern, uint32_t flags, knl_jnl_disk_fn_t routine,
                                 void *context)
{
    std::string wild = knl_jnl__normalise_pattern(pattern);
    ZEB_TRACE(env_sbs_knl, "knl_get_disks : wild_disk_name=%s", wild.c_str());
    std::vector<knl_jnl_disk_entry_t> disks;
    if (!knl_jnl__list_disks(disks)) {
        int e = errno;
        char err[128];
        char dir[KNL_JNL_PATH_MAX];
        knl_jnl_disks_directory(dir, sizeof dir);
        // No disks directory at all is no failure of the system: no disks.
        if (e != ENOENT && e != ENOTDIR)
            KNL_LOG_SYSTEM("%.128s, %.128s", "opendir of the disks directory FAILED",
                           knl_jnl__errtext(e, err, sizeof err));
        else
            ZEB_TRACE(env_sbs_knl, "no disks directory %s", dir);
        return knl_jnl__sts_nfw;
    }
    bool scan_all = knl_jnl__scan_all();
    for (const knl_jnl_disk_entry_t &d : disks) {
        knl_jnl_drive_type_t type = knl_jnl_drive_type(d.path.c_str());
        ZEB_TRACE(env_sbs_knl, "GetDriveType %s type=%u, drive %s", d.path.c_str(), (unsigned)type,
                  knl_jnl_drive_type_text(type));
        if (type != knl_jnl_drive_fixed) {
            if (!scan_all)
                continue;
            ZEB_TRACE(env_sbs_knl, "JNL: . . . but accepted anyway since in ZEB_SCAN_ALL mode");
        }
        if (!(flags & KNL_JNL_DISK_ANY_NAME) && !knl_jnl__disk_matches(d, wild))
            continue;
        report_disk_dir_ok(d.path.c_str(), flags, routine, context);
    }
    return ZEB_STS_OK;
}

void knl_jnl__count_disk(const char *, void *context)
{
    (*(uint32_t *)context)++;
}

// ---- Files ------------------------------------------------------------------

zeb_status_t knl_jnl__open_sts(int e, const char *path)
{
    ZEB_TRACE(env_sbs_knl, "Call to open FAILED (%s): errno = %d", path, e);
    if (e == EACCES || e == EPERM || e == EROFS)
        return knl_jnl__sts_jouaccden;
    if (e == ENOSPC || e == EDQUOT)
        return knl_jnl__sts_disk_full;
    return knl_jnl__sts_erropejou;
}

// The low-level open of every journal file: read only for flags 0, else
// read and write; 256 creates a new file (0600) and never opens an existing
// one.  Always write-through.  The descriptor, or -1 with errno.
int knl_jnl__file_open(const char *path, uint32_t flags)
{
    int oflags = O_CLOEXEC | O_DSYNC;
    oflags |= (flags & 3u) ? O_RDWR : O_RDONLY;
    if (flags & KNL_JNL_OPEN_CREATE)
        oflags |= O_CREAT | O_EXCL;
    int fd = open(path, oflags, 0600);
    if (fd < 0) {
        int e = errno;
        char err[128];
        ZEB_TRACE(env_sbs_knl, "open %s: %d : %s", path, e, knl_jnl__errtext(e, err, sizeof err));
        errno = e;
        return -1;
    }
    // Journal blocks are read and written all over the file.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return fd;
}

const char *knl_jnl__name(const knl_jnlfil_t *rec)
{
    return rec && rec->p_file_name ? rec->p_file_name : "";
}

bool knl_jnl__disk_full_errno(int e)
{
    return e == ENOSPC || e == EDQUOT || e == EFBIG;
}

// Writes all bytes at off (or at the current position when off < 0); the
// bytes written, with errno set when fewer.
size_t knl_jnl__write_all(int fd, const void *buf, size_t len, off_t off)
{
    size_t done = 0;
    const char *p = (const char *)buf;
    while (done < len) {
        ssize_t n = off < 0 ? write(fd, p + done, len - done) : pwrite(fd, p + done, len - done, off + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC; // a regular file takes no bytes only when full
            break;
        }
        done += (size_t)n;
    }
    return done;
}

size_t knl_jnl__read_all(int fd, void *buf, size_t len, off_t off, int *err)
{
    size_t done = 0;
    char *p = (char *)buf;
    *err = 0;
    while (done < len) {
        ssize_t n = off < 0 ? read(fd, p + done, len - done) : pread(fd, p + done, len - done, off + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *err = errno;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

// The checked write at the current position.
zeb_status_t knl_jnl__file_write_set_sts(knl_jnlfil_t *rec, const char *path, const void *buf, uint32_t len)
{
    size_t n = knl_jnl__write_all(rec->fd, buf, len, -1);
    if (n == len)
        return ZEB_STS_OK;
    int e = errno;
    char err[128];
    KNL_LOG_SYSTEM("write failed: (%s), %.128s", path, knl_jnl__errtext(e, err, sizeof err));
    if (knl_jnl__disk_full_errno(e))
        return knl_jnl__sts_disk_full;
    ZEB_TRACE(env_sbs_knl, "write incomplete (%s)", path);
    return knl_jnl__sts_baddskwri;
}

// Whole 512-byte blocks of an open file, the header included.
uint32_t knl_jnl__filesize_in_blocks(knl_jnlfil_t *rec, off_t *bytes)
{
    struct stat st;
    if (fstat(rec->fd, &st) != 0) {
        char err[128];
        char text[400];
        knl_snprintf(text, sizeof text, "obtaining journal file size fstat(%s), %.128s", knl_jnl__name(rec),
                     knl_jnl__errtext(errno, err, sizeof err));
        KNL_BUGCHECK(text);
        if (bytes)
            *bytes = 0;
        return 0;
    }
    if (bytes)
        *bytes = st.st_size;
    uint64_t b = (uint64_t)st.st_size / KNL_JNL_BLOCK_SIZE;
    return b > UINT32_MAX ? UINT32_MAX : (uint32_t)b;
}

zeb_status_t knl_jnl__truncate_journal(knl_jnlfil_t *rec, uint32_t wanted, uint32_t *result)
{
    knl_jnl__drain(rec);
    off_t old_bytes = 0;
    uint32_t old_blocks = knl_jnl__filesize_in_blocks(rec, &old_bytes);
    ZEB_TRACE(env_sbs_knl, "current_allocated_blocks = %u, requested_nr_blocks = %u", old_blocks, wanted);
    off_t size = ((off_t)wanted + 1) * KNL_JNL_BLOCK_SIZE;
    if (ftruncate(rec->fd, size) != 0) {
        int e = errno;
        char err[128];
        KNL_LOG_SYSTEM("ftruncate %s: %.128s", knl_jnl__name(rec), knl_jnl__errtext(e, err, sizeof err));
        KNL_ASSERT(knl_jnl__filesize_in_blocks(rec, nullptr) == old_blocks);
        *result = old_blocks;
        KNL_LOG_SYSTEM("cannot truncate journal file (%s) from %u to %u blocks, %.128s", knl_jnl__name(rec),
                       old_blocks, wanted, err);
        return knl_jnl__sts_baddskwri;
    }
    ZEB_TRACE(env_sbs_knl, "truncated %s from %u to %u blocks", knl_jnl__name(rec), old_blocks, wanted);
    *result = wanted;
    return ZEB_STS_OK;
}

// Extension to wanted data blocks: the file becomes (wanted + 2) x 512 bytes
// with its last block written.  The whole new range is allocated first, so
// that a disk that cannot hold the journal says so now and not in the middle
// of a later run-time write; a failure leaves the file at its old size.
zeb_status_t knl_jnl__extend_file(knl_jnlfil_t *rec, uint32_t wanted)
{
    knl_jnl__drain(rec);
    if (wanted == 0)
        return knl_jnl__sts_baddskwri;
    off_t old_bytes = 0;
    (void)knl_jnl__filesize_in_blocks(rec, &old_bytes);
    off_t last = ((off_t)wanted + 1) * KNL_JNL_BLOCK_SIZE;
    off_t new_bytes = last + KNL_JNL_BLOCK_SIZE;
    ZEB_TRACE(env_sbs_knl, "extending %s to %u blocks (%lld bytes)", knl_jnl__name(rec), wanted,
              (long long)new_bytes);
    int e = 0;
    if (new_bytes > old_bytes) {
        e = posix_fallocate(rec->fd, old_bytes, new_bytes - old_bytes);
        if (e == EOPNOTSUPP || e == EINVAL) {
            // No preallocation on this file system: zeros written are
            // blocks allocated all the same.
            e = 0;
            for (off_t at = old_bytes; at < new_bytes && e == 0;) {
                size_t n = (size_t)std::min<off_t>(new_bytes - at, (off_t)sizeof knl_jnl__zeros);
                if (knl_jnl__write_all(rec->fd, knl_jnl__zeros, n, at) != n)
                    e = errno;
                at += (off_t)n;
            }
        }
    }
    if (e == 0 && knl_jnl__write_all(rec->fd, knl_jnl__zeros, KNL_JNL_BLOCK_SIZE, last) != KNL_JNL_BLOCK_SIZE)
        e = errno;
    if (e == 0)
        return ZEB_STS_OK;
    char err[128];
    KNL_LOG_SYSTEM("cannot extend journal file(%s) to %u blocks, %.128s", knl_jnl__name(rec), wanted,
                   knl_jnl__errtext(e, err, sizeof err));
    // Give back what was allocated: the file stays as the caller knew it.
    if (ftruncate(rec->fd, old_bytes) != 0)
        ZEB_TRACE(env_sbs_knl, "cannot restore the size of %s", knl_jnl__name(rec));
    return knl_jnl__disk_full_errno(e) ? knl_jnl__sts_disk_full : knl_jnl__sts_baddskwri;
}

// ---- The writer thread -----------------------------------------------------------
//
// In the ACP a journal write with a completion routine is not done in the
// event loop: the loop hands it to one writer thread and goes on reading
// messages while the blocks go to the disk.  The writer writes in the order
// it was given, puts each finished write on a list and kicks the loop's
// wait; the wait takes the list over (knl_jnl__reap) and completes each
// write there as a synchronous one is completed.  Whoever needs a write to
// be over before it goes on (a buffer taken for another segment, a close, a
// read, a change of size) waits for it: knl_jnl_check_io_done and
// knl_jnl__drain.  The writer touches nothing but the file and its own
// lists; the buffers it writes from stay put until the loop has taken the
// write over.

struct knl_jnl__writer_t {
    std::mutex m;
    std::condition_variable work;    // the writer waits for writes
    std::condition_variable written; // waiters for one write or one file
    std::deque<knl_jnl_synch_t *> queue;     // front: being written
    std::vector<knl_jnl_synch_t *> finished; // written, not yet taken over
    std::atomic<uint32_t> unfinished{0};     // queue.size(), read without the lock
    std::atomic<uint32_t> to_reap{0};        // finished.size(), read without the lock
    pid_t pid = 0;                           // the process whose thread runs
    int32_t spin_us = 0;                     // the wait's spin before it sleeps
};
// Never destroyed: the writer thread waits on its condition for the life of
// the process, and destroying a condition that a thread waits on would hang
// the process's exit.
knl_jnl__writer_t *knl_jnl__writer = new knl_jnl__writer_t;
// A yield that returns after this long gave the CPU to another thread.
constexpr int64_t knl_jnl__yield_ran_other_us = 50;

void knl_jnl__writer_main(knl_jnl__writer_t *self)
{
    knl_jnl__writer_t &w = *self;
    std::unique_lock<std::mutex> lk(w.m);
    // As the event loop's wait: while writes come close together the writer
    // looks for the next one without sleeping for up to the budget (the
    // loop's own), so that the loop's hand-over does not wait for this
    // thread to be woken on an idle CPU; a wait that slept longer than the
    // budget turns the spin off until one ends within it again.  As there,
    // no spin starts while the machine's CPUs are all wanted, and a yield
    // that ran another thread ends it.
    bool hot = false;
    for (;;) {
        if (w.queue.empty() && hot && w.spin_us > 0 && knl_io_cpus_saturated() == 0) {
            lk.unlock();
            int64_t start = knl_io_now_us();
            for (;;) {
                int64_t now = knl_io_now_us();
                if (w.unfinished.load(std::memory_order_acquire) != 0 || now - start > w.spin_us)
                    break;
                sched_yield();
                if (knl_io_now_us() - now > knl_jnl__yield_ran_other_us)
                    break;
            }
            lk.lock();
        }
        int64_t slept = knl_io_now_us();
        bool idle = w.queue.empty();
        w.work.wait(lk, [&] { return !w.queue.empty(); });
        hot = !idle || knl_io_now_us() - slept <= w.spin_us;
        knl_jnl_synch_t *s = w.queue.front();
        lk.unlock();
        // O_DSYNC: when pwrite returns, the blocks are on the disk.
        size_t n = knl_jnl__write_all(s->fd, s->buf, s->bytes, s->off);
        int err = n == s->bytes ? 0 : errno;
        lk.lock();
        w.queue.pop_front();
        w.unfinished.store((uint32_t)w.queue.size(), std::memory_order_release);
        s->err = err;
        s->async = knl_jnl__async_written;
        w.finished.push_back(s);
        w.to_reap.store((uint32_t)w.finished.size(), std::memory_order_release);
        w.written.notify_all();
        knl_io_kick();
    }
}

// A write that failed on the disk: the records that callers were told are
// safe would not be, so the process ends, as when it failed in the loop.
void knl_jnl__write_failed(knl_jnl_synch_t *s)
{
    char err[128];
    KNL_LOG_SYSTEM("write(%s), %.128s", knl_jnl__name(s->p_jnlfil), knl_jnl__errtext(s->err, err, sizeof err));
    KNL_DIED_DOING("knl_jnl_runtime_write",
                   knl_jnl__disk_full_errno(s->err) ? knl_jnl__sts_disk_full : knl_jnl__sts_baddskwri);
}

// Takes s off the finished list (lock held).
void knl_jnl__unlist_finished(knl_jnl_synch_t *s)
{
    knl_jnl__writer_t &w = *knl_jnl__writer;
    auto it = std::find(w.finished.begin(), w.finished.end(), s);
    if (it != w.finished.end())
        w.finished.erase(it);
    w.to_reap.store((uint32_t)w.finished.size(), std::memory_order_release);
}

void knl_jnl__complete(knl_jnl_synch_t *s);

// The wait step's reaper: completes every write the writer finished.
uint32_t knl_jnl__reap()
{
    knl_jnl__writer_t &w = *knl_jnl__writer;
    if (w.to_reap.load(std::memory_order_acquire) == 0)
        return 0;
    std::vector<knl_jnl_synch_t *> done;
    {
        std::lock_guard<std::mutex> lk(w.m);
        done.swap(w.finished);
        w.to_reap.store(0, std::memory_order_release);
    }
    knl_io_note_reply_owed(-(int32_t)done.size());
    for (knl_jnl_synch_t *s : done)
        knl_jnl__complete(s);
    return (uint32_t)done.size();
}

bool knl_jnl__background = false;

// 1 when this process hands its writes to the writer thread: the ACP, whose
// event loop takes the completions over.  The thread starts at the first
// write (again in a child that went on after a fork: threads do not follow).
bool knl_jnl__writer_ready()
{
    if (!knl_jnl__background)
        return false;
    if (knl_jnl__writer->pid == getpid())
        return true;
    // A child that went on after a fork gets a record of its own: the
    // parent's writer is not here, and it may have held the lock at the fork.
    if (knl_jnl__writer->pid != 0) {
        static knl_jnl__writer_t *parents; // kept, never used again
        parents = knl_jnl__writer;
        knl_jnl__writer = new knl_jnl__writer_t;
        (void)parents;
    }
    knl_jnl__writer->spin_us = knl_io_process_spin_us();
    try {
        std::thread(knl_jnl__writer_main, knl_jnl__writer).detach();
    } catch (const std::exception &) {
        return false; // no thread: the loop writes itself
    }
    knl_jnl__writer->pid = getpid();
    knl_io_set_reaper(knl_jnl__reap);
    return true;
}

// Waits until no write of rec is queued: what follows on its file (a read,
// a change of size, a close) comes after them, as with synchronous writes.
void knl_jnl__drain(const knl_jnlfil_t *rec)
{
    knl_jnl__writer_t &w = *knl_jnl__writer;
    if (w.unfinished.load(std::memory_order_acquire) == 0 || w.pid != getpid())
        return;
    uint32_t depth = knl_glo_release_all();
    {
        std::unique_lock<std::mutex> lk(w.m);
        w.written.wait(lk, [&] {
            return std::none_of(w.queue.begin(), w.queue.end(),
                                [&](const knl_jnl_synch_t *s) { return s->p_jnlfil == rec; });
        });
    }
    knl_glo_restore(depth);
}

// ---- Run-time I/O -------------------------------------------------------------

knl_jnl_synch_t *knl_jnl__start_io(knl_jnlfil_t *rec, knl_jnl_iosb_t *iosb, knl_jnl_complete_fn_t routine,
                                   void *param)
{
    uint32_t slot = (knl_jnl__last_slot + 1) % KNL_JNL_SYNCH_SLOTS;
    knl_jnl__last_slot = slot;
    if (synch_data_ptrs[slot] != nullptr)
        knl_jnl_check_io_done(synch_data_ptrs[slot]->p_flush_iosb);
    auto *s = (knl_jnl_synch_t *)calloc(1, sizeof(knl_jnl_synch_t));
    if (s == nullptr)
        knl_fatal("no memory for a journal I/O", __func__, __FILE__, __LINE__);
    s->p_jnlfil = rec;
    s->p_flush_iosb = iosb;
    s->routine = routine;
    s->param = param;
    s->slot = slot;
    synch_data_ptrs[slot] = s;
    knl_jnl__alive++;
    iosb->iosb[0] = 0;
    iosb->iosb[1] = slot;
    return s;
}

// A failed I/O ends here: its slot is emptied and its status block done,
// and no completion routine runs (the caller has the failure status).
void knl_jnl__abandon_io(knl_jnl_synch_t *s)
{
    synch_data_ptrs[s->slot] = nullptr;
    s->p_flush_iosb->iosb[0] = 1;
    free(s);
    knl_jnl__alive--;
}

void knl_jnl__write_synch_done(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_jnl_synch_t *s = nullptr;
    if (data == nullptr || len != sizeof s)
        return;
    memcpy(&s, data, sizeof s);
    if (s->routine != nullptr)
        s->routine(s->param);
    free(s->p_flush_iosb);
    free(s);
    knl_jnl__alive--;
}

// ---- Journal files of a node ----------------------------------------------------

struct knl_jnl_files_ctx_t {
    const char *group_dir;
    const char *node;
    knl_jnl_jfile_fn_t routine;
    void *context;
    const char *disk;
};

void knl_jnl__jfile_found(const char *path, void *context)
{
    auto *c = (knl_jnl_files_ctx_t *)context;
    c->routine(c->disk, path, c->context);
}

void knljnl__jnl_disk_matsub(const char *disk, void *context)
{
    auto *c = (knl_jnl_files_ctx_t *)context;
    knl_jnl_path_components_t pc = {disk, 2, {knl_jnl__dir_name, c->group_dir}, c->node, ".J*"};
    char jfnm[KNL_JNL_PATH_MAX];
    if (!zeb_sts_ok(knl_file_name_from_components(&pc, jfnm, sizeof jfnm)))
        return;
    ZEB_TRACE(env_sbs_knl, "param %s, jfnm %s", disk, jfnm);
    c->disk = disk;
    (void)knl_get_files_chk_extension(jfnm, nullptr, knl_jnl__jfile_found, c, 1);
}

} // namespace

// ---- Journal disks ------------------------------------------------------------

int w32_get_journal_root(uint32_t size, char *buf)
{
    char value[KNL_JNL_PATH_MAX];
    if (buf == nullptr || size == 0)
        return 0;
    buf[0] = '\0';
    if (knl_w32_get_zeb_registry_entry("JOURNAL", value, sizeof value) == 0)
        return 0;
    // Only an absolute path can name a directory that several nodes share.
    if (value[0] != '/') {
        ZEB_TRACE(env_sbs_knl, "registry JOURNAL %s is not an absolute path", value);
        return 0;
    }
    if (char *z = strstr(value, "zebjnl/"))
        *z = '\0';
    size_t n = strlen(value);
    if (n > 0 && value[n - 1] != '/') {
        if (n + 1 >= sizeof value)
            return 0;
        value[n++] = '/';
        value[n] = '\0';
    }
    if (!knl_jnl__copy(buf, size, value))
        return 0;
    ZEB_TRACE(env_sbs_knl, "w32_get_journal_root returns jnl_root: %s", buf);
    return 1;
}

void knl_jnl_disks_directory(char *buf, uint32_t size)
{
    if (w32_get_journal_root(size, buf))
        return;
    std::string d = std::string(knl_get_root_directory()) + "disks/";
    if (!knl_jnl__copy(buf, size, d.c_str()) && size > 0)
        buf[0] = '\0';
}

knl_jnl_drive_type_t knl_jnl_drive_type(const char *disk)
{
    struct stat st;
    if (disk == nullptr || stat(disk, &st) != 0 || !S_ISDIR(st.st_mode))
        return knl_jnl_drive_no_root;
    struct statfs fs;
    if (statfs(disk, &fs) != 0)
        return knl_jnl_drive_unknown;
    switch ((long)fs.f_type) {
    case knl_jnl__magic_tmpfs:
    case knl_jnl__magic_ramfs:
        return knl_jnl_drive_ramdisk;
    case knl_jnl__magic_nfs:
    case knl_jnl__magic_smb:
    case knl_jnl__magic_cifs:
    case knl_jnl__magic_smb2:
        return knl_jnl_drive_remote;
    case knl_jnl__magic_iso9660:
    case knl_jnl__magic_udf:
        return knl_jnl_drive_cdrom;
    default:
        return knl_jnl_drive_fixed;
    }
}

const char *knl_jnl_drive_type_text(uint32_t code)
{
    static char unknown[48];
    if (code <= knl_jnl_drive_ramdisk)
        return knl_jnl__drive_texts[code];
    knl_snprintf(unknown, sizeof unknown, "Unknown drive type: %d", (int)code);
    return unknown;
}

zeb_status_t knl_jnl_default_journal_disk(char *buf, uint32_t size)
{
    std::vector<knl_jnl_disk_entry_t> disks;
    std::string found;
    if (knl_jnl__list_disks(disks)) {
        for (const knl_jnl_disk_entry_t &d : disks)
            if (knl_jnl_drive_type(d.path.c_str()) == knl_jnl_drive_fixed) {
                found = d.path;
                break;
            }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        char err[128];
        KNL_LOG_SYSTEM("%.128s, %.128s", "opendir of the disks directory FAILED",
                       knl_jnl__errtext(errno, err, sizeof err));
    }
    if (found.empty()) {
        // The disk a node's first start makes.
        char dir[KNL_JNL_PATH_MAX];
        knl_jnl_disks_directory(dir, sizeof dir);
        found = std::string(dir) + knl_jnl__first_disk + "/";
    }
    uint32_t lim = std::min<uint32_t>(size, KNL_JNL_PATH_MAX);
    if (lim > 0) {
        size_t n = std::min<size_t>(found.size(), lim - 1);
        memcpy(buf, found.data(), n);
        buf[n] = '\0';
    }
    return ZEB_STS_OK;
}

int knl_jnl_disk_ok_for_journal(const char *disk)
{
    if (knl_jnl__scan_all()) {
        ZEB_TRACE(env_sbs_knl, "knl_jnl_disk_ok_for_journal: yes to %s, because in ZEB_SCAN_ALL mode", disk);
        return 1;
    }
    char name[KNL_JNL_PATH_MAX];
    if (disk == nullptr)
        return 0;
    knl_snprintf(name, sizeof name, "%s", disk);
    knl_jnl_drive_type_t type = knl_jnl_drive_type(name);
    switch (type) {
    case knl_jnl_drive_no_root:
    case knl_jnl_drive_cdrom:
    case knl_jnl_drive_ramdisk:
        ZEB_TRACE(env_sbs_knl, "knl_jnl_disk_ok_for_journal: NO to %s, because %s", name,
                  knl_jnl_drive_type_text(type));
        return 0;
    case knl_jnl_drive_removable:
    case knl_jnl_drive_fixed:
    case knl_jnl_drive_remote:
        ZEB_TRACE(env_sbs_knl, "knl_jnl_disk_ok_for_journal: yes to %s, because %s", name,
                  knl_jnl_drive_type_text(type));
        return 1;
    default:
        ZEB_TRACE(env_sbs_knl, "knl_jnl_disk_ok_for_journal: allowing %s, of unknown type %d", name, (int)type);
        return 1;
    }
}

zeb_status_t knl_get_disks(char *, void *, const char *pattern, uint32_t flags, knl_jnl_disk_fn_t routine,
                           void *context)
{
    (void)find_matching_disks(pattern, flags, routine, context);
    return ZEB_STS_OK;
}

// Why a disk that is no candidate of the walk cannot hold journals.
struct knl_jnl__unfit_t {
    knl_jnl_drive_type_t type;
    zeb_status_t status;
};
constexpr knl_jnl__unfit_t knl_jnl__unfit[] = {
    {knl_jnl_drive_unknown, ZEB_STS_JOUDEVICEUNKNOWN},
    {knl_jnl_drive_remote, ZEB_STS_JOUREMOTDEVIC},
    {knl_jnl_drive_cdrom, ZEB_STS_JOUCDROM},
    {knl_jnl_drive_ramdisk, ZEB_STS_JOURAMDISK},
};

zeb_status_t knl_jnl_good_disk(const char *pattern)
{
    uint32_t n = 0;
    (void)knl_get_disks(nullptr, nullptr, pattern, KNL_JNL_DISK_FOR_JOURNAL, knl_jnl__count_disk, &n);
    if (n == 1)
        return ZEB_STS_OK;
    // The pattern names exactly one disk, but of a kind the walk passes
    // over: say which kind, to the caller and to the operator, rather than
    // that nothing matched.
    std::vector<knl_jnl_disk_entry_t> disks;
    if (n != 0 || knl_jnl__scan_all() || !knl_jnl__list_disks(disks))
        return knl_jnl__sts_nfw;
    std::string wild = knl_jnl__normalise_pattern(pattern);
    const knl_jnl_disk_entry_t *named = nullptr;
    for (const knl_jnl_disk_entry_t &d : disks) {
        if (!knl_jnl__disk_matches(d, wild))
            continue;
        if (named != nullptr)
            return knl_jnl__sts_nfw;
        named = &d;
    }
    if (named == nullptr)
        return knl_jnl__sts_nfw;
    knl_jnl_drive_type_t type = knl_jnl_drive_type(named->path.c_str());
    for (const knl_jnl__unfit_t &u : knl_jnl__unfit)
        if (u.type == type) {
            ERR_LOG(KNL_STS_JNLDISKUNFIT, named->path.c_str(), knl_jnl_drive_type_text(type));
            return ZEB_STS_FATAL(u.status);
        }
    return knl_jnl__sts_nfw;
}

int knl_jnl_is_journal_file_name(const char *name)
{
    if (name == nullptr)
        return 0;
    const char *dot = strchr(name, '.');
    if (dot == nullptr || strchr(dot + 1, '.') != nullptr || strlen(dot + 1) != 3)
        return 0;
    for (int i = 2; i <= 3; i++) {
        char c = dot[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return 0;
    }
    return 1;
}

zeb_status_t knl_get_files_chk_extension(const char *path, void *, knl_jnl_file_fn_t routine, void *context,
                                         int check)
{
    ZEB_TRACE(env_sbs_knl, "knl_get_files(%s)", path ? path : "");
    if (path == nullptr || path[0] == '\0')
        return knl_jnl__sts_nfw;
    const char *slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, (size_t)(slash - path + 1)) : std::string();
    const char *pattern = slash ? slash + 1 : path;
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
        int e = errno;
        // A directory that is not there simply holds no files.
        if (e != ENOENT && e != ENOTDIR) {
            char err[128];
            KNL_LOG_SYSTEM("opendir(%s), %.128s", path, knl_jnl__errtext(e, err, sizeof err));
        }
        return knl_jnl__sts_nfw;
    }
    std::vector<std::string> names;
    bool any = false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (!utl_str_match_wild(e->d_name, pattern))
            continue;
        std::string full = dir + e->d_name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        any = true;
        if (check && !knl_jnl_is_journal_file_name(e->d_name))
            continue;
        names.push_back(std::move(full));
    }
    closedir(d);
    if (!any)
        return knl_jnl__sts_nfw;
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        if (routine != nullptr)
            routine(n.c_str(), context);
    return ZEB_STS_OK;
}

zeb_status_t knl_get_files(const char *path, void *unused, knl_jnl_file_fn_t routine, void *context)
{
    return knl_get_files_chk_extension(path, unused, routine, context, 0);
}

zeb_status_t knl_file_name_from_components(const knl_jnl_path_components_t *c, char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return knl_jnl__sts_erraccfil;
    buf[0] = '\0';
    if (c == nullptr || c->n_dirs > 2)
        return knl_jnl__sts_erraccfil;
    std::string out = c->disk ? c->disk : "";
    if (!out.empty() && out.back() != '/')
        out += '/';
    for (uint32_t i = 0; i < c->n_dirs; i++) {
        out += c->dir[i] ? c->dir[i] : "";
        out += '/';
    }
    out += c->name ? c->name : "";
    out += c->ext ? c->ext : "";
    // Names and group directories come from commands: too long is refused,
    // never cut, so that no other file is meant.
    if (!knl_jnl__copy(buf, size, out.c_str())) {
        buf[0] = '\0';
        return knl_jnl__sts_erraccfil;
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_jnl_translate_disk_name(char *result, const char *disk)
{
    knl_snprintf(result, KNL_JNL_PATH_MAX, "%s", disk ? disk : "");
    return ZEB_STS_OK;
}

// ---- Journal files -----------------------------------------------------------

zeb_status_t knl_jnl_first_call(void)
{
    if (!knl_jnl__listening) {
        evt_listen_ex(env_sbs_knl, KNL_JNL_WRITE_SYNCH, knl_jnl__write_synch_done,
                      "env_sbs_knl KNL_JNL_WRITE_SYNCH");
        knl_jnl__listening = true;
    }
    // A node's first start gets a journal disk of its own.
    char root[KNL_JNL_PATH_MAX];
    if (!w32_get_journal_root(sizeof root, root)) {
        std::string disks = std::string(knl_get_root_directory()) + "disks";
        struct stat st;
        if (stat(disks.c_str(), &st) != 0 && errno == ENOENT) {
            if (zeb_sts_ok(knl_create_directory(disks.c_str())))
                (void)knl_create_directory((disks + "/" + knl_jnl__first_disk).c_str());
        }
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_jnl_make_journal_filename(char *file_name, char *directory, const char *disk,
                                           uint32_t disk_index, uint32_t n_disks, const char *group_dir,
                                           const char *jnl_name)
{
    if (file_name)
        file_name[0] = '\0';
    if (directory)
        directory[0] = '\0';
    if (file_name == nullptr || directory == nullptr || disk == nullptr || disk_index < 1 || n_disks > 16 ||
        disk_index > n_disks || !knl_jnl__is_component(group_dir) || !knl_jnl__is_component(jnl_name))
        return knl_jnl__sts_erraccfil;
    std::string dir = disk;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    dir += knl_jnl__dir_path;
    dir += group_dir;
    dir += '/';
    char ext[8];
    knl_snprintf(ext, sizeof ext, ".J%1X%1X", disk_index - 1, n_disks - 1);
    std::string file = dir + jnl_name + ext;
    if (file.size() >= KNL_JNL_PATH_MAX)
        return knl_jnl__sts_erraccfil;
    memcpy(directory, dir.c_str(), dir.size() + 1);
    memcpy(file_name, file.c_str(), file.size() + 1);
    ZEB_TRACE(env_sbs_knl, "Made journal file name \"%s\"", file_name);
    return ZEB_STS_OK;
}

zeb_status_t knl_jnl_create_jnl_directory(const char *path)
{
    ZEB_TRACE(env_sbs_knl, "creating %s", path ? path : "");
    if (path == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_CNTCRJOU);
    std::string p = path;
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/')
            continue;
        std::string part = p.substr(0, i);
        zeb_status_t s = knl_create_directory(part.c_str());
        if (!zeb_sts_ok(s)) {
            int e = errno;
            char err[128];
            KNL_LOG_SYSTEM("create directory(%s), %.128s", part.c_str(), knl_jnl__errtext(e, err, sizeof err));
            return s;
        }
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_jnl_open_create(knl_jnlfil_t *rec, const char *path, const void *defn)
{
    rec->open_flags = KNL_JNL_OPEN_CREATE | KNL_JNL_OPEN_WRITE;
    rec->fd = knl_jnl__file_open(path, rec->open_flags);
    if (rec->fd < 0) {
        int e = errno;
        char err[128];
        // A missing directory is the normal first creation: the caller
        // makes it and tries again, so it is no operator-log matter.
        if (e == ENOENT || e == ENOTDIR) {
            ZEB_TRACE(env_sbs_knl, "create(%s), %.128s", path, knl_jnl__errtext(e, err, sizeof err));
            return knl_jnl__sts_dnf;
        }
        KNL_LOG_SYSTEM("create(%s), %.128s", path, knl_jnl__errtext(e, err, sizeof err));
        zeb_status_t s = knl_jnl__open_sts(e, path);
        return s == knl_jnl__sts_jouaccden ? knl_jnl__sts_diskaccden : s;
    }
    if (lseek(rec->fd, 0, SEEK_SET) != 0) {
        char text[300];
        knl_snprintf(text, sizeof text, "cannot locate first block, knl_jnl_file_lseek(%s)", path);
        KNL_BUGCHECK(text);
    }
    zeb_status_t s = knl_jnl__file_write_set_sts(rec, path, defn, KNL_JNL_DEFN_SIZE);
    if (!zeb_sts_ok(s)) {
        close(rec->fd);
        rec->fd = -1;
    }
    return s;
}

int32_t knl_jnl_file_write(knl_jnlfil_t *rec, const void *buf, uint32_t len)
{
    if (rec == nullptr || rec->fd < 0 || len > INT32_MAX)
        return -1;
    size_t n = knl_jnl__write_all(rec->fd, buf, len, -1);
    return n == 0 && len != 0 ? -1 : (int32_t)n;
}

int knl_jnl_file_close(knl_jnlfil_t *rec)
{
    if (rec == nullptr || rec->fd < 0)
        return -1;
    knl_jnl__drain(rec);
    int r = close(rec->fd);
    rec->fd = -1;
    return r == 0 ? 0 : -1;
}

zeb_status_t knl_jnl_locate_block(knl_jnlfil_t *rec, uint32_t n)
{
    if (rec == nullptr || rec->fd < 0)
        return knl_jnl__sts_invchannel;
    ZEB_TRACE(env_sbs_knl, "locate block %u (disk: %d) of %s", n, rec->fd, knl_jnl__name(rec));
    off_t off = ((off_t)n + 1) * KNL_JNL_BLOCK_SIZE;
    return lseek(rec->fd, off, SEEK_SET) == off ? ZEB_STS_OK : knl_jnl__sts_invchannel;
}

zeb_status_t knl_jnl_locate_block_1_to_n(uint32_t k, knl_jnlfil_t *rec)
{
    if (rec == nullptr || k == 0) {
        KNL_BUGCHECK("broke");
        return knl_jnl__sts_invchannel;
    }
    ZEB_TRACE(env_sbs_knl, "seeking to block %u (disk: %d) of %s", k, rec->fd, knl_jnl__name(rec));
    off_t off = ((off_t)k - 1) * KNL_JNL_BLOCK_SIZE;
    if (lseek(rec->fd, off, SEEK_SET) != off) {
        char err[128];
        char text[400];
        knl_snprintf(text, sizeof text, "seek(%s) failed, %.128s", knl_jnl__name(rec),
                     knl_jnl__errtext(errno, err, sizeof err));
        KNL_BUGCHECK(text);
        return knl_jnl__sts_invchannel;
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_jnl_set_jfile_defn(const char *path, const void *defn)
{
    knl_jnlfil_t rec = {-1, KNL_JNL_OPEN_WRITE, const_cast<char *>(path)};
    rec.fd = knl_jnl__file_open(path, rec.open_flags);
    if (rec.fd < 0) {
        int e = errno;
        char err[128];
        KNL_LOG_SYSTEM("open(%s) for header write, %.128s", path, knl_jnl__errtext(e, err, sizeof err));
        return knl_jnl__open_sts(e, path);
    }
    knl_fd_guard_t guard(rec.fd);
    zeb_status_t s = knl_jnl_locate_block_1_to_n(1, &rec);
    if (zeb_sts_ok(s))
        s = knl_jnl__file_write_set_sts(&rec, path, defn, KNL_JNL_DEFN_SIZE);
    if (!zeb_sts_ok(s))
        KNL_LOG_SYSTEM("JNL write(\"%s\") first block failed", path);
    return s;
}

zeb_status_t knl_jnl_get_jfile_defn(const char *path, void *defn)
{
    int fd = knl_jnl__file_open(path, KNL_JNL_OPEN_READ);
    if (fd < 0) {
        int e = errno;
        ZEB_TRACE(env_sbs_knl, "Cannot open journal (%s) for read", path);
        return knl_jnl__open_sts(e, path);
    }
    knl_fd_guard_t guard(fd);
    int e = 0;
    size_t n = knl_jnl__read_all(fd, defn, KNL_JNL_DEFN_SIZE, 0, &e);
    if (n == KNL_JNL_DEFN_SIZE)
        return ZEB_STS_OK;
    char err[128];
    KNL_LOG_SYSTEM("incomplete or failed journal %d=read(%s), %.128s", (int)n, path,
                   e ? knl_jnl__errtext(e, err, sizeof err) : "end of file");
    return knl_jnl__sts_readinc;
}

zeb_status_t knl_jnl_get_file_blocks(const char *path, knl_jnlfil_t *rec, uint32_t *blocks, void *)
{
    if (blocks == nullptr)
        return knl_jnl__sts_erraccfil;
    *blocks = 0;
    if (rec != nullptr && rec->fd >= 0) {
        *blocks = knl_jnl__filesize_in_blocks(rec, nullptr);
        return ZEB_STS_OK;
    }
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return knl_jnl__sts_erraccfil;
    uint64_t b = ((uint64_t)st.st_size + KNL_JNL_BLOCK_SIZE - 1) / KNL_JNL_BLOCK_SIZE;
    b = b > 0 ? b - 1 : 0; // the header block is no data block
    *blocks = b > UINT32_MAX ? UINT32_MAX : (uint32_t)b;
    return ZEB_STS_OK;
}

zeb_status_t knl_jnl_change_alq(knl_jnlfil_t *rec, uint32_t current, uint32_t wanted, uint32_t *result)
{
    ZEB_TRACE(env_sbs_knl, "Enter: %s current %u wanted %u", knl_jnl__name(rec), current, wanted);
    *result = current;
    if (rec == nullptr || rec->fd < 0)
        return knl_jnl__sts_invchannel;
    if (wanted == current) {
        ZEB_TRACE(env_sbs_knl, "Exit: blocks_requested_size = blocks_current_size!");
        return ZEB_STS_OK;
    }
    if (wanted < current)
        return knl_jnl__truncate_journal(rec, wanted, result);
    zeb_status_t s = knl_jnl__extend_file(rec, wanted);
    if (zeb_sts_ok(s))
        *result = wanted;
    return s;
}

zeb_status_t knl_jnl_runtime_open(knl_jnlfil_t *rec, const char *path)
{
    if (rec == nullptr || path == nullptr || strlen(path) >= KNL_JNL_PATH_MAX)
        return knl_jnl__sts_erropejou;
    if (rec->p_file_name == nullptr) {
        rec->p_file_name = (char *)calloc(1, KNL_JNL_PATH_MAX);
        if (rec->p_file_name == nullptr)
            knl_fatal("no memory for a journal file name", __func__, __FILE__, __LINE__);
    }
    if (rec->p_file_name != path)
        memmove(rec->p_file_name, path, strlen(path) + 1);
    rec->open_flags = KNL_JNL_OPEN_RDWR;
    rec->fd = knl_jnl__file_open(rec->p_file_name, rec->open_flags);
    if (rec->fd < 0) {
        int e = errno;
        char err[128];
        KNL_LOG_SYSTEM("open(%s), %.128s", rec->p_file_name, knl_jnl__errtext(e, err, sizeof err));
        return knl_jnl__open_sts(e, rec->p_file_name);
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_jnl_runtime_close(knl_jnlfil_t *rec)
{
    if (rec == nullptr || rec->fd < 0)
        return knl_jnl__sts_invchannel;
    knl_jnl__drain(rec);
    int r = close(rec->fd);
    rec->fd = -1;
    if (r != 0) {
        int e = errno;
        char err[128];
        KNL_LOG_SYSTEM("close(%s), %.128s", knl_jnl__name(rec), knl_jnl__errtext(e, err, sizeof err));
        return knl_jnl__sts_invchannel;
    }
    return ZEB_STS_OK;
}

void knl_jnl_release_file(knl_jnlfil_t *rec)
{
    if (rec == nullptr)
        return;
    free(rec->p_file_name);
    rec->p_file_name = nullptr;
}

zeb_status_t knl_jnl_runtime_read(knl_jnlfil_t *rec, uint32_t b, void *buf, uint32_t bytes, knl_jnl_iosb_t *iosb)
{
    if (rec == nullptr || rec->fd < 0 || iosb == nullptr)
        return knl_jnl__sts_invchannel;
    knl_jnl__drain(rec);
    knl_jnl_synch_t *s = knl_jnl__start_io(rec, iosb, nullptr, nullptr);
    int e = 0;
    size_t n = knl_jnl__read_all(rec->fd, buf, bytes, (off_t)b * KNL_JNL_BLOCK_SIZE, &e);
    if (n != bytes) {
        // A journal shorter than its definition says, or a failing disk:
        // the journal decides what to do with it, the process goes on.
        char err[128];
        KNL_LOG_SYSTEM("incomplete or failed journal %d=read(%s), %.128s", (int)n, knl_jnl__name(rec),
                       e ? knl_jnl__errtext(e, err, sizeof err) : "end of file");
        knl_jnl__abandon_io(s);
        return knl_jnl__sts_readinc;
    }
    knl_jnl_check_io_done(iosb);
    return ZEB_STS_OK;
}

namespace {

// The submission ring of the batched block reads: made at the first batch
// and kept for the life of the process (one descriptor, three small
// mappings), since making it costs about as much as a few hundred reads.
// A ring belongs to the process that made it: after a fork the child reads
// block by block.  `broken` stops its use after a failure of the ring
// itself (not of a read).
struct knl_jnl__ring_t {
    int fd = -1;
    pid_t pid = 0;
    bool tried = false;
    bool broken = false;
    unsigned *sq_tail = nullptr, *sq_mask = nullptr, *sq_array = nullptr;
    unsigned *cq_head = nullptr, *cq_tail = nullptr, *cq_mask = nullptr;
    io_uring_sqe *sqes = nullptr;
    io_uring_cqe *cqes = nullptr;
    unsigned entries = 0;
};
knl_jnl__ring_t knl_jnl__ring;
std::mutex knl_jnl__ring_mutex;

constexpr unsigned knl_jnl__ring_entries = 256;

bool knl_jnl__ring_setup(knl_jnl__ring_t *r)
{
    io_uring_params p;
    memset(&p, 0, sizeof p);
    int fd = (int)syscall(__NR_io_uring_setup, knl_jnl__ring_entries, &p);
    if (fd < 0)
        return false;
    size_t sq_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    size_t cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single)
        sq_len = cq_len = std::max(sq_len, cq_len);
    void *sq = mmap(nullptr, sq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    void *cq = single ? sq
                      : mmap(nullptr, cq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                             IORING_OFF_CQ_RING);
    void *sqes = mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED || p.sq_entries == 0) {
        if (sqes != MAP_FAILED)
            munmap(sqes, p.sq_entries * sizeof(io_uring_sqe));
        if (!single && cq != MAP_FAILED)
            munmap(cq, cq_len);
        if (sq != MAP_FAILED)
            munmap(sq, sq_len);
        close(fd);
        return false;
    }
    uint8_t *sqb = (uint8_t *)sq, *cqb = (uint8_t *)cq;
    r->fd = fd;
    r->pid = getpid();
    r->sq_tail = (unsigned *)(sqb + p.sq_off.tail);
    r->sq_mask = (unsigned *)(sqb + p.sq_off.ring_mask);
    r->sq_array = (unsigned *)(sqb + p.sq_off.array);
    r->cq_head = (unsigned *)(cqb + p.cq_off.head);
    r->cq_tail = (unsigned *)(cqb + p.cq_off.tail);
    r->cq_mask = (unsigned *)(cqb + p.cq_off.ring_mask);
    r->cqes = (io_uring_cqe *)(cqb + p.cq_off.cqes);
    r->sqes = (io_uring_sqe *)sqes;
    // Never more in flight than the completion ring holds: nothing can be
    // lost to an overflow.
    r->entries = std::min(p.sq_entries, p.cq_entries);
    return true;
}

// Submits the reads of blocks[first .. first+k) and waits for every one of
// them; false when the ring failed (then no read of the batch is still in
// flight, or the process stops: the kernel would write into the caller's
// buffer later).
bool knl_jnl__ring_batch(knl_jnl__ring_t *r, int fd, const uint32_t *blocks, uint32_t first, uint32_t k,
                         uint8_t *out, uint8_t *whole)
{
    unsigned tail = __atomic_load_n(r->sq_tail, __ATOMIC_RELAXED);
    for (uint32_t i = first; i < first + k; i++) {
        unsigned idx = tail & *r->sq_mask;
        io_uring_sqe *e = &r->sqes[idx];
        memset(e, 0, sizeof *e);
        e->opcode = IORING_OP_READ;
        e->fd = fd;
        e->off = (uint64_t)blocks[i] * KNL_JNL_BLOCK_SIZE;
        e->addr = (uint64_t)(uintptr_t)(out + (size_t)i * KNL_JNL_BLOCK_SIZE);
        e->len = KNL_JNL_BLOCK_SIZE;
        e->user_data = i;
        r->sq_array[idx] = idx;
        tail++;
    }
    __atomic_store_n(r->sq_tail, tail, __ATOMIC_RELEASE);
    uint32_t to_submit = k, reaped = 0;
    bool submitted_any = false;
    while (reaped < k) {
        int rc = (int)syscall(__NR_io_uring_enter, r->fd, to_submit, k - reaped, IORING_ENTER_GETEVENTS, nullptr,
                              0);
        if (rc < 0 && (errno == EINTR || errno == EAGAIN || errno == EBUSY)) {
            // EINTR: the submissions were taken or the wait was cut short;
            // the completions below tell which.  Nothing is submitted twice:
            // an entry the kernel took is no longer before the tail.
        } else if (rc < 0) {
            if (!submitted_any && reaped == 0)
                return false; // nothing reached the kernel
            knl_fatal("journal block reads: the submission ring failed with reads in flight", __func__, __FILE__,
                      __LINE__);
        } else {
            if ((uint32_t)rc > to_submit)
                rc = (int)to_submit;
            to_submit -= (uint32_t)rc;
            if (rc > 0)
                submitted_any = true;
        }
        unsigned h = __atomic_load_n(r->cq_head, __ATOMIC_RELAXED);
        unsigned t = __atomic_load_n(r->cq_tail, __ATOMIC_ACQUIRE);
        for (; h != t; h++) {
            const io_uring_cqe *c = &r->cqes[h & *r->cq_mask];
            uint64_t i = c->user_data;
            if (i >= first && i < (uint64_t)first + k)
                whole[i] = c->res == (int32_t)KNL_JNL_BLOCK_SIZE ? 1 : 0;
            reaped++;
        }
        __atomic_store_n(r->cq_head, h, __ATOMIC_RELEASE);
    }
    return true;
}

} // namespace

void knl_jnl_read_blocks(knl_jnlfil_t *rec, const uint32_t *blocks, uint32_t n, void *out, uint8_t *whole)
{
    uint8_t *o = (uint8_t *)out;
    for (uint32_t i = 0; i < n; i++)
        whole[i] = 0;
    if (rec == nullptr || rec->fd < 0 || n == 0)
        return;
    knl_jnl__drain(rec);
    uint32_t done = 0;
    {
        // A second thread in here reads block by block rather than wait.
        std::unique_lock<std::mutex> lk(knl_jnl__ring_mutex, std::try_to_lock);
        knl_jnl__ring_t *r = &knl_jnl__ring;
        if (lk.owns_lock() && !r->tried) {
            r->tried = true;
            r->broken = !knl_jnl__ring_setup(r);
        }
        if (lk.owns_lock() && !r->broken && r->pid == getpid()) {
            while (done < n) {
                uint32_t k = std::min<uint32_t>(n - done, r->entries);
                if (!knl_jnl__ring_batch(r, rec->fd, blocks, done, k, o, whole)) {
                    r->broken = true;
                    break;
                }
                done += k;
            }
        }
    }
    for (uint32_t i = done; i < n; i++) {
        int e = 0;
        whole[i] = knl_jnl__read_all(rec->fd, o + (size_t)i * KNL_JNL_BLOCK_SIZE, KNL_JNL_BLOCK_SIZE,
                                     (off_t)blocks[i] * KNL_JNL_BLOCK_SIZE, &e) == KNL_JNL_BLOCK_SIZE
                       ? 1
                       : 0;
    }
}

namespace {
// knl_jnl_write_here_next: the next write is the caller's own.
bool knl_jnl__here_next = false;
} // namespace

void knl_jnl_write_here_next(void)
{
    knl_jnl__here_next = true;
}

zeb_status_t knl_jnl_runtime_write(knl_jnlfil_t *rec, uint32_t b, const void *buf, uint32_t bytes,
                                   knl_jnl_iosb_t *iosb, knl_jnl_complete_fn_t routine, void *param)
{
    bool here = knl_jnl__here_next;
    knl_jnl__here_next = false;
    if (rec == nullptr || rec->fd < 0 || iosb == nullptr)
        return knl_jnl__sts_invchannel;
    knl_jnl_synch_t *s = knl_jnl__start_io(rec, iosb, routine, param);
    // Written here only behind nothing: a write still with the writer, or
    // finished and not yet taken over, completes first, in its order.
    if (routine != nullptr && knl_jnl__writer_ready() &&
        !(here && knl_jnl__writer->unfinished.load(std::memory_order_acquire) == 0 &&
          knl_jnl__writer->to_reap.load(std::memory_order_acquire) == 0)) {
        knl_jnl__writer_t &w = *knl_jnl__writer;
        s->fd = rec->fd;
        s->buf = buf;
        s->bytes = bytes;
        s->off = (off_t)b * KNL_JNL_BLOCK_SIZE;
        s->err = 0;
        {
            std::lock_guard<std::mutex> lk(w.m);
            s->async = knl_jnl__async_queued;
            w.queue.push_back(s);
            w.unfinished.store((uint32_t)w.queue.size(), std::memory_order_release);
        }
        w.work.notify_one();
        // The event loop waits for the writer's answer: it may spin for it.
        knl_io_note_reply_owed(1);
        return ZEB_STS_OK;
    }
    // O_DSYNC: when pwrite returns, the blocks are on the disk.
    if (knl_jnl__write_all(rec->fd, buf, bytes, (off_t)b * KNL_JNL_BLOCK_SIZE) != bytes) {
        int e = errno;
        char err[128];
        KNL_LOG_SYSTEM("write(%s), %.128s", knl_jnl__name(rec), knl_jnl__errtext(e, err, sizeof err));
        knl_jnl__abandon_io(s);
        return knl_jnl__disk_full_errno(e) ? knl_jnl__sts_disk_full : knl_jnl__sts_baddskwri;
    }
    knl_jnl_check_io_done(iosb);
    return ZEB_STS_OK;
}

knl_jnl_iosb_t *knl_jnl_init_iosb(knl_jnl_iosb_t *iosb)
{
    iosb->iosb[0] = 1;
    iosb->iosb[1] = 0;
    return iosb;
}

int knl_jnl_io_pending(const knl_jnl_iosb_t *iosb)
{
    if (iosb->iosb[0] != 0)
        return 0;
    KNL_ASSERT(iosb->iosb[1] < KNL_JNL_SYNCH_SLOTS && synch_data_ptrs[iosb->iosb[1]] != nullptr &&
               iosb == synch_data_ptrs[iosb->iosb[1]]->p_flush_iosb);
    return 1;
}

void knl_jnl_check_io_done(knl_jnl_iosb_t *iosb)
{
    if (iosb->iosb[0] != 0)
        return;
    uint32_t slot = iosb->iosb[1];
    KNL_ASSERT(slot < KNL_JNL_SYNCH_SLOTS && synch_data_ptrs[slot] != nullptr);
    knl_jnl_synch_t *s = synch_data_ptrs[slot];
    KNL_ASSERT(iosb == s->p_flush_iosb);
    if (s->async != knl_jnl__async_none) {
        // Still with the writer, or written and not yet taken over: wait for
        // the disk, then complete it here and now.
        knl_jnl__writer_t &w = *knl_jnl__writer;
        uint32_t depth = knl_glo_release_all();
        {
            std::unique_lock<std::mutex> lk(w.m);
            w.written.wait(lk, [&] { return s->async == knl_jnl__async_written; });
            knl_jnl__unlist_finished(s);
        }
        knl_glo_restore(depth);
    }
    knl_jnl__complete(s);
}

namespace {

// The end of a run-time I/O whose data is on the disk (or read): its slot
// and status block are done, and its routine is queued for the event loop.
void knl_jnl__complete(knl_jnl_synch_t *s)
{
    if (s->async != knl_jnl__async_none && s->err != 0)
        knl_jnl__write_failed(s);
    s->async = knl_jnl__async_none;
    knl_jnl_iosb_t *iosb = s->p_flush_iosb;
    uint32_t slot = s->slot;
    synch_data_ptrs[slot] = nullptr;
    iosb->iosb[0] = 1;
    if (s->routine != nullptr) {
        // The routine runs from the event loop once the caller has returned.
        tim_set_timer(env_sbs_knl, KNL_JNL_WRITE_SYNCH, &s, sizeof s, 0, nullptr);
    } else {
        free(s);
        knl_jnl__alive--;
    }
}

} // namespace

void knl_jnl_write_in_background(int on)
{
    knl_jnl__background = on != 0;
}

knl_jnl_iosb_t *knl_jnl_alloc_flush_block(void)
{
    auto *iosb = (knl_jnl_iosb_t *)calloc(1, sizeof(knl_jnl_iosb_t));
    if (iosb == nullptr)
        knl_fatal("no memory for a journal flush block", __func__, __FILE__, __LINE__);
    return knl_jnl_init_iosb(iosb);
}

void knl_jnl_strip_file_name(const char *name, char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return;
    std::string s = name ? name : "";
    s = s.substr(0, s.find(' '));
    if (s.find(':') != std::string::npos) {
        size_t dot = s.rfind('.');
        if (dot != std::string::npos)
            s = s.substr(dot + 1);
    } else {
        s = s.substr(0, s.find('.'));
    }
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    size_t n = std::min<size_t>(s.size(), size - 1);
    memcpy(buf, s.data(), n);
    buf[n] = '\0';
}

zeb_status_t knl_jnl_get_journal_files(const char *group_dir, const knl_net_full_id_t *node,
                                       knl_jnl_jfile_fn_t routine, void *context)
{
    ZEB_TRACE(env_sbs_knl, "knl_jnl_get_journal_files: enter %s", group_dir ? group_dir : "");
    char name[128] = "";
    char stripped[128];
    knl_net_id_to_name(node, name, sizeof name);
    knl_jnl_strip_file_name(name, stripped, sizeof stripped);
    if (routine != nullptr && knl_jnl__is_component(stripped) && knl_jnl__is_component(group_dir)) {
        knl_jnl_files_ctx_t c = {group_dir, stripped, routine, context, nullptr};
        (void)knl_get_disks(nullptr, nullptr, "*", KNL_JNL_DISK_FOR_JOURNAL, knljnl__jnl_disk_matsub, &c);
    }
    ZEB_TRACE(env_sbs_knl, "knl_jnl_get_journal_files: exit");
    return ZEB_STS_OK;
}

uint32_t knl_jnl_synch_blocks_alive(void)
{
    return knl_jnl__alive;
}

int knl_jnl_remove_file(const char *path, char *errtext, uint32_t size)
{
    if (errtext != nullptr && size != 0)
        errtext[0] = '\0';
    if (::unlink(path) == 0)
        return 0;
    int e = errno;
    if (errtext != nullptr && size != 0)
        (void)knl_jnl__errtext(e, errtext, size);
    ZEB_TRACE(env_sbs_knl, "unlink %s: %d", path, e);
    return e;
}
