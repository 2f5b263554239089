// Files, directories and buffered log files.
//
// The operator log appends every line through knl_write_to_log_file.  A
// burst of lines should cost one open, write and close, so text is gathered
// per file and written by a timer; a failed write keeps the text for a few
// more flushes (retry blocks) before it is given up and counted.
#include "knl/knl_file.h"

#include "knl/knl.h"
#include "knl/knl_int.h"
#include "knl/knl_w32.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Statuses of this module, in the fatal form the kernel returns.
constexpr zeb_status_t knl_file__sts_accdenied = ZEB_STS_FATAL(KNL_STS_ACCDENIED);
// Also returned where no open was tried: a name that is too long once the pid is put in, a missing
// stream pointer, a refused path, or random bytes that cannot be had.
constexpr zeb_status_t knl_file__sts_fileopen = ZEB_STS_FATAL(KNL_STS_FILEOPEN);
constexpr zeb_status_t knl_file__sts_fileclose = ZEB_STS_FATAL(KNL_STS_FILECLOSE);
constexpr zeb_status_t knl_file__sts_filewrite = ZEB_STS_FATAL(KNL_STS_FILEWRITE);
constexpr zeb_status_t knl_file__sts_nfw = ZEB_STS_FATAL(ZEB_STS_NFW);
constexpr zeb_status_t knl_file__sts_cntcrjou = ZEB_STS_FATAL(ZEB_STS_CNTCRJOU);
constexpr zeb_status_t knl_file__sts_reservfile = ZEB_STS_FATAL(ZEB_STS_RESERVFILE);
static_assert((uint32_t)knl_file__sts_nfw == 0xFFB1009Au);

// Mode of the files and directories the node shares between its processes
// (and its group).
constexpr mode_t knl_file__shared_mode = 0660;
// For the owner only. knl_open_private_file sets it a second time with fchmod, so that the umask
// has no say in it.
constexpr mode_t knl_file__private_mode = 0600;
// Passed to mkdir alone, so the umask still takes bits away: with umask 027 a new directory gets
// 0750.
constexpr mode_t knl_file__dir_mode = 0770;

// A log buffer larger than this is taken for a typing error in the setting.
constexpr unsigned long knl_file__max_log_buffer = 64ul * 1024 * 1024;

// Valid only while knl_file__root_built is true, and then ends in '/'. knl_get_root_directory
// hands out this very buffer, so it must not be rewritten once callers hold it.
char knl_file__root[KNL_FILE_PATH_MAX];
bool knl_file__root_built = false;
// A pointer and not the macro itself, so that the fault injection reset can put another directory
// in its place.
const char *knl_file__default_root_dir = KNL_W32_DEFAULT_ROOT;

char knl_file__pid_text[32];
// 0 is never the pid of a process that asks for its own, so the first use builds the text.
pid_t knl_file__pid_of_text = 0;

// Linked through p_next, newest first. A block whose file is no longer current stays in this list
// as long as it has retry blocks or owes its file the report of a loss.
knl_log_buffer_block_t *knl_file__blocks = nullptr;  // every block
// Null or a member of knl_file__blocks. It is the one block whose flush_interval is not 0, and
// that is what makes knl_file__flush keep it even when nothing is left to write.
knl_log_buffer_block_t *knl_file__current = nullptr; // the file written last
uint32_t knl_file__last_block_id = 0;
// Nothing but the fault injection reset clears it. While it is set, knl_write_to_log_file flushes
// after each text, yet text that fails to go out still waits in retry blocks.
bool knl_file__buffering_off = false;
bool knl_file__listening = false;
#ifdef ZEB_FAULT_INJECTION
// While this is not 0, knl_file__write_all fails with it as the error number.
int knl_file__fail_writes_err = 0;
// Bytes that the next failing write still puts into the file. A value not below the length of that
// text counts as 0.
uint32_t knl_file__fail_writes_partial = 0;
#endif

const char *knl_file__errtext(int err, char *buf, size_t size)
{
    return knl_w32_get_error_text((uint32_t)err, buf, (uint32_t)size);
}

// ---------------------------------------------------------------------------
// Directories.

// The directory test: drops one trailing '/' (not of "/" itself), makes a
// relative path absolute, and accepts only an existing directory; out gets
// the text with a trailing '/'.
bool knl_file__test_dir(const char *path, char *out, size_t size)
{
    // An empty name is refused here because joining it to the working directory would otherwise
    // accept the working directory itself.
    if (path == nullptr || path[0] == '\0')
        return false;
    char abs[PATH_MAX];
    if (path[0] == '/') {
        if (strlen(path) >= sizeof abs)
            return false;
        memcpy(abs, path, strlen(path) + 1);
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return false;
        size_t n = strlen(cwd);
        int w = snprintf(abs, sizeof abs, "%s%s%s", cwd, (n > 0 && cwd[n - 1] == '/') ? "" : "/", path);
        if (w < 0 || (size_t)w >= sizeof abs)
            return false;
    }
    // Only one '/' is dropped, so "/data/" and "/data" both come out as "/data/", while "/data//"
    // keeps one of its own and gains none.
    size_t n = strlen(abs);
    if (n > 1 && abs[n - 1] == '/')
        abs[--n] = '\0';
    struct stat st;
    if (stat(abs, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // "/" kept its slash above, so a second one must not be added to it.
    const char *sep = (n > 0 && abs[n - 1] == '/') ? "" : "/";
    int w = snprintf(out, size, "%s%s", abs, sep);
    // A text that was cut to fit counts as no directory; out then holds the cut text and must not
    // be used.
    return w >= 0 && (size_t)w < size;
}

// Ends the process through knl_exit. Callers rely on it not coming back, as they go on to mark the
// root directory as built.
__attribute__((noreturn)) void knl_file__no_root(const char *tried)
{
    // Room for the name, which the precision in the format limits to KNL_FILE_PATH_MAX characters,
    // plus the fixed words and the default root.
    char text[KNL_FILE_PATH_MAX + 160];
    snprintf(text, sizeof text,
             "No usable root directory (%.*s). Please use e.g. export ZEB_DIRECTORY=%s\n",
             KNL_FILE_PATH_MAX, tried ? tried : "", KNL_W32_DEFAULT_ROOT);
    knl_exit(1, text);
}

// Splits a path into its components, dropping "" and "."; false for "..".
// out receives "/a/b" (or "/" for none).
bool knl_file__normalize(const char *path, char *out, size_t size)
{
    // o is the length written so far. Each component is added as '/' plus its text, so "/a//./b/"
    // grows from "/a" to "/a/b" and a trailing '/' never gets in.
    size_t o = 0;
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        const char *e = strchr(p, '/');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n == 1 && p[0] == '.') {
            p += n;
            continue;
        }
        // Refused rather than resolved: taking off the component before it by text alone can name
        // another directory than the kernel would reach when that component is a symbolic link. A
        // name such as "..." is an ordinary component.
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return false;
        // Space for the '/', the n characters and the final zero. With size 5 the path "/abc"
        // still fits, since 0 + 1 + 3 + 1 is 5.
        if (o + 1 + n + 1 > size)
            return false;
        out[o++] = '/';
        memcpy(out + o, p, n);
        o += n;
        p += n;
    }
    // No component was left, as for "/", "." or an empty text; all of them mean the top directory.
    if (o == 0) {
        if (size < 2)
            return false;
        out[o++] = '/';
    }
    out[o] = '\0';
    return true;
}

// true when path is dir itself or lies below it (both normalized, without
// trailing '/' except for "/").
bool knl_file__below(const char *path, const char *dir)
{
    size_t n = strlen(dir);
    // "/" ends in its own slash, so the test below would look at the first letter of a name in
    // path[1] and refuse it.
    if (n == 1 && dir[0] == '/')
        return true;
    // The character after the prefix decides: with dir "/srv/zeb" the path "/srv/zeb/x" is below
    // it, but "/srv/zebra" is not, because path[8] is 'r'.
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// ---------------------------------------------------------------------------
// Opening files.

// Opens for writing: appended, or truncated when truncate is set; a file
// that does not exist is created with mode (exactly, whatever the umask).
// -1 with *err set when it does not open.
int knl_file__open_fd(const char *path, bool truncate, mode_t mode, int *err)
{
    // O_NONBLOCK so that a FIFO without reader cannot hang the process; it
    // is taken off again once the file is open.
    int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
    // The file can appear and vanish between the two opens, so the pair is tried again when the
    // create finds it already there. Three rounds bound this; after the last one the caller gets
    // EEXIST.
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = open(path, flags);
        if (fd < 0 && errno == ENOENT) {
            // O_EXCL makes sure that the fchmod below touches only a file made right here; the
            // mode of a file that was there before is left alone. With umask 027 a plain create
            // would turn 0660 into 0640.
            fd = open(path, flags | O_CREAT | O_EXCL, mode);
            if (fd >= 0)
                (void)fchmod(fd, mode);
            else if (errno == EEXIST)
                continue; // made by somebody else meanwhile: open it
        }
        if (fd < 0)
            break;
        // Only the open needed O_NONBLOCK. Left on, a write to a full FIFO would fail with EAGAIN
        // instead of waiting, and knl_file__write_all would take that for an error.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return fd;
    }
    *err = errno;
    return -1;
}

// Writes all of len bytes; returns the bytes written (less on error, *err set).
size_t knl_file__write_all(int fd, const char *data, size_t len, int *err)
{
    // Counts what has reached the descriptor, and is returned even after an error. Callers use it
    // as the offset of the unwritten rest and to tell whether the file now ends in the middle of a
    // line.
    size_t done = 0;
#ifdef ZEB_FAULT_INJECTION
    if (knl_file__fail_writes_err != 0) {
        size_t part = knl_file__fail_writes_partial < len ? knl_file__fail_writes_partial : 0;
        // Cleared at once, so only the first failing write is a partial one; those after it write
        // nothing until the setting is made again.
        knl_file__fail_writes_partial = 0;
        if (part > 0 && write(fd, data, part) != (ssize_t)part)
            part = 0;
        *err = knl_file__fail_writes_err;
        return part;
    }
#endif
    while (done < len) {
        ssize_t w = write(fd, data + done, len - done);
        // A signal came before any byte was written, so the same piece is simply tried again.
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 is treated as EIO, since trying again without progress could loop for
        // ever.
        if (w <= 0) {
            *err = w < 0 ? errno : EIO;
            break;
        }
        done += (size_t)w;
    }
    return done;
}

// ---------------------------------------------------------------------------
// Buffered log files.

// Text that will never reach its file: counted in bytes and in lines (a
// line cut by a failed write counts, its start may be in the file).
void knl_file__lose(knl_log_buffer_block_t *b, const char *text, size_t len, int err)
{
    // Text written without a block has nowhere to be counted.
    if (b == nullptr || len == 0)
        return;
    // Line ends are counted, plus one for an unfinished last line: "a\nb\n" and "a\nb" both give
    // 2.
    uint32_t lines = 0;
    for (const char *p = text, *end = text + len; (p = (const char *)memchr(p, '\n', (size_t)(end - p))) != nullptr;
         p++)
        lines++;
    if (text[len - 1] != '\n')
        lines++;
    // Two sets of counters are kept: the totals only grow, while the unreported ones go back to 0
    // once knl_file__report_loss has told the file about them.
    b->bytes_dropped += (uint32_t)len;
    b->lines_lost += lines;
    b->lines_lost_unreported += lines;
    b->bytes_lost_unreported += (uint32_t)len;
    // Only the latest cause is kept, so one report that covers several losses names the last
    // error.
    b->lost_error = err;
}

// After a loss, the first text that reaches the file is preceded by an
// entry that says how much is missing; a log that lost lines quietly
// would read as if nothing had happened.  false: the file took nothing.
bool knl_file__report_loss(knl_log_buffer_block_t *b, int fd)
{
    // With nothing to report, or no block at all, the caller may go on and write; true does not
    // mean that an entry was written.
    if (b == nullptr || b->lines_lost_unreported == 0)
        return true;
    char why[128], entry[640];
    size_t at = 0;
    // A partial write left an unfinished line in the file. The newline closes it, so that the
    // report begins a line of its own instead of being glued to that piece.
    if (b->file_ends_mid_line)
        entry[at++] = '\n';
    at += err_format_log_entry(entry + at, sizeof entry - at, ERR_STS_LOGLOST, (unsigned)b->lines_lost_unreported,
                               (unsigned)b->bytes_lost_unreported,
                               knl_file__errtext(b->lost_error, why, sizeof why));
    int err = 0;
    size_t w = knl_file__write_all(fd, entry, at, &err);
    if (w != at) {
        // Not counted as lost: it is the report, and it is made again.
        b->nr_write_errors++;
        b->last_write_error = err;
        if (w > 0)
            b->file_ends_mid_line = 1;
        return false;
    }
    b->bytes_written_last_flush += (uint32_t)w;
    // Cleared only here, after the complete entry went out; clearing before the write would let a
    // failed report hide the loss.
    b->lines_lost_unreported = 0;
    b->bytes_lost_unreported = 0;
    b->file_ends_mid_line = 0;
    return true;
}

// Reads a positive decimal number from the environment. Anything else gives dflt without a
// message: unset, empty, "0", "4096k", a number above max or one that overflows.
uint32_t knl_file__setting(const char *name, uint32_t dflt, unsigned long max)
{
    const char *v = getenv(name);
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
    // first character has to be a digit.
    if (v == nullptr || *v < '0' || *v > '9')
        return dflt;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    // 0 is refused with the rest: a flush_interval of 0 means inside this module that the block is
    // to be released after its flush.
    if (errno != 0 || *end != '\0' || n == 0 || n > max)
        return dflt;
    return (uint32_t)n;
}

// Has to run before any flush that the timer did not start, because knl_file__flush forgets
// timer_id without cancelling it. The id is cleared even when the cancel fails, so it is never
// cancelled twice.
void knl_file__cancel_timer(knl_log_buffer_block_t *b)
{
    if (b->timer_id == 0)
        return;
    if (!tim_cancel_timer_id(b->timer_id))
        KNL_LOG_SYSTEM("Cannot cancel timer id %u", b->timer_id);
    b->timer_id = 0;
}

// The block must have no timer running, as the new id replaces the old one. The timer carries the
// block's id and not its address, so a timer that fires late finds no block instead of released
// memory.
void knl_file__set_timer(knl_log_buffer_block_t *b, uint32_t secs)
{
    uint32_t id = 0;
    tim_set_timer(env_sbs_knl, KNL_FLUSH_LOG_BUFFERS, &b->block_id, sizeof b->block_id, secs, &id);
    b->timer_id = id;
}

// Callers use the result without a test; a failed allocation goes to KNL_BUGCHECK with the given
// text and is not reported back to them.
char *knl_file__alloc_buffer(uint32_t size, const char *what)
{
    char *p = static_cast<char *>(RDM_MALLOC(env_sbs_knl, size));
    if (p == nullptr)
        KNL_BUGCHECK(what);
    return p;
}

void knl_file__free_retry(knl_log_buffer_block_t *b, knl_log_buf_flush_retry_block_t *r,
                          bool free_buffer)
{
    // r is always the oldest: retry blocks leave in the order they came.
    b->p_retry_first = r->p_next;
    if (b->p_retry_first == nullptr)
        b->p_retry_last = nullptr;
    // Counts the list and must change together with it. knl_file__retry_current is the only place
    // that adds to it.
    b->nr_flush_retry_blocks--;
    // free_buffer is false when the caller has taken the buffer over for further use; only the
    // retry block itself is then freed.
    if (free_buffer && r->p_log_buffer != nullptr)
        RDM_FREE(env_sbs_knl, r->p_log_buffer);
    rdm_free_typed(env_sbs_knl, KNL_DT_LOG_BUF_FLUSH_RETRY_BLOCK, r);
}

// The block's current text becomes the newest retry block; the block gets
// kept (a spare buffer of its size) or a new buffer, or none when it is to
// be released.
void knl_file__retry_current(knl_log_buffer_block_t *b, char *kept)
{
    auto *r = static_cast<knl_log_buf_flush_retry_block_t *>(
        rdm_malloc_typed(env_sbs_knl, KNL_DT_LOG_BUF_FLUSH_RETRY_BLOCK, sizeof(knl_log_buf_flush_retry_block_t)));
    memset(r, 0, sizeof *r);
    // The buffer changes hands without a copy. From here on the retry block owns it, so the block
    // must get another one or null below, or the same memory would be filled again and freed
    // twice.
    r->p_log_buffer = b->p_log_buffer;
    r->log_buffer_used = b->log_buffer_used;
    r->log_buffer_msgs = b->log_buffer_msgs;
    // Later flushes count this down, not the one that makes the block. With 3 and a file that
    // never opens, the next two flushes leave 2 and 1, and the third reaches 0 and gives the text
    // up.
    r->nr_flush_retries_outstanding = b->nr_flush_retries_on_error;
    r->log_buffer_capacity = b->log_buffer_size;
    if (b->p_retry_last != nullptr)
        b->p_retry_last->p_next = r;
    else
        b->p_retry_first = r;
    b->p_retry_last = r;
    b->nr_flush_retry_blocks++;
    // An interval of 0 means that the file is no longer the current one. No new text is gathered
    // for it then, so a buffer would lie idle; knl_file__make_current allocates one if the file
    // comes back.
    if (b->flush_interval != 0) {
        b->p_log_buffer = kept != nullptr ? kept
                                          : knl_file__alloc_buffer(b->log_buffer_size,
                                                                   "Failed to allocate error log buffer for flush retry");
    } else {
        b->p_log_buffer = nullptr;
        if (kept != nullptr)
            RDM_FREE(env_sbs_knl, kept);
    }
    b->log_buffer_used = 0;
    b->log_buffer_msgs = 0;
}

// Takes the block out of the list and frees it with everything it owns. It writes nothing: text
// still held in retry blocks is only added to bytes_dropped. The timer must be off already, and b
// is invalid afterwards.
void knl_file__release(knl_log_buffer_block_t *b)
{
    // pp points at the link that leads to the block, either the list head or a p_next, so the
    // first block needs no case of its own.
    for (knl_log_buffer_block_t **pp = &knl_file__blocks; *pp != nullptr; pp = &(*pp)->p_next)
        if (*pp == b) {
            *pp = b->p_next;
            break;
        }
    // Otherwise the next write would compare its file name with freed memory.
    if (knl_file__current == b)
        knl_file__current = nullptr;
    while (b->p_retry_first != nullptr) {
        b->bytes_dropped += b->p_retry_first->log_buffer_used;
        knl_file__free_retry(b, b->p_retry_first, true);
    }
    if (b->p_log_buffer != nullptr)
        RDM_FREE(env_sbs_knl, b->p_log_buffer);
    rdm_free_typed(env_sbs_knl, KNL_DT_LOG_BUFFER_BLOCK, b);
}

// Called only for flushes whose file opened and took any report that was due; failed attempts
// appear in the error counters and not in these averages.
void knl_file__update_stats(knl_log_buffer_block_t *b)
{
    uint64_t n = b->nr_flushes_since_log_start;
    if (n == 0) {
        b->avg_bytes_written_per_flush = b->bytes_written_last_flush;
        b->avg_msgs_written_per_flush = b->msgs_written_last_flush;
    } else {
        // Running mean without a history: with an average of 100 over 3 flushes and 200 bytes now,
        // (100 * 3 + 200) / 4 gives 125. The product is formed in 64 bits because it can exceed
        // 32, and the division drops fractions.
        b->avg_bytes_written_per_flush =
            (uint32_t)(((uint64_t)b->avg_bytes_written_per_flush * n + b->bytes_written_last_flush) / (n + 1));
        b->avg_msgs_written_per_flush =
            (uint32_t)(((uint64_t)b->avg_msgs_written_per_flush * n + b->msgs_written_last_flush) / (n + 1));
    }
    b->nr_flushes_since_log_start++;
    tim_timblk_t now;
    int64_t now_secs = tim_get_current_time(&now);
    // A clock that was set back gives a negative difference, which the test below leaves out
    // instead of adding it as a huge unsigned number.
    int64_t since = now_secs - tim_timblk_secs(&b->last_flush_time);
    if (since > 0)
        b->seconds_carryover += (uint32_t)since;
    // Whole minutes move over and the rest is carried on: 45 seconds and then 30 make 75, which is
    // 1 minute with 15 kept. Without the carry, flushes less than a minute apart would never add
    // up.
    b->nr_minutes_since_log_start += b->seconds_carryover / 60;
    b->seconds_carryover %= 60;
    // No rate is worked out within the first minute, as that would divide by 0.
    if (b->nr_minutes_since_log_start != 0)
        b->avg_flushes_per_minute = b->nr_flushes_since_log_start / b->nr_minutes_since_log_start;
    b->last_flush_time = now;
}

// The pid goes into the name here, at each open, while blocks are looked up by the name as given.
// A forked child that inherits a block therefore opens the file of its own pid.
int knl_file__open_log(const char *filename, int *err)
{
    char path[KNL_FILE_PATH_MAX];
    if (!zeb_sts_ok(knl_file_substitute_pid(filename, path, sizeof path))) {
        *err = ENAMETOOLONG;
        return -1;
    }
    return knl_file__open_fd(path, false, knl_file__shared_mode, err);
}

// Flushes a block (the caller has cancelled its timer, or the timer fired).
// The block may be released.
void knl_file__flush(knl_log_buffer_block_t *b)
{
    int err = 0;
    int fd = knl_file__open_log(b->log_filename, &err);
    if (fd >= 0) {
        // Set to 0 before the report of a loss is written, since the report adds its own bytes to
        // this flush.
        b->bytes_written_last_flush = 0;
        b->msgs_written_last_flush = 0;
    }
    // Nothing goes out ahead of the report of a loss: a file that takes
    // no report is treated as one that does not open.
    if (fd >= 0 && !knl_file__report_loss(b, fd)) {
        err = b->last_write_error;
        // The report failed although the file had opened. It is closed and fd set to -1, so that
        // the branch for files that do not open keeps the text and counts down the retries.
        if (close(fd) != 0) {
            b->nr_close_errors++;
            b->last_close_error = errno;
        }
        fd = -1;
    } else if (fd < 0) {
        b->nr_open_errors++;
        b->last_open_error = err;
    }
    if (fd >= 0) {
        bool retry_failed = false;
        // Oldest text first. The loop stops at the first failure, because writing younger text
        // past it would put the file out of order.
        while (b->p_retry_first != nullptr) {
            knl_log_buf_flush_retry_block_t *r = b->p_retry_first;
            int werr = 0;
            size_t w = knl_file__write_all(fd, r->p_log_buffer, r->log_buffer_used, &werr);
            if (w == r->log_buffer_used) {
                b->bytes_written_last_flush += (uint32_t)w;
                b->msgs_written_last_flush += r->log_buffer_msgs;
                knl_file__free_retry(b, r, true);
                continue;
            }
            b->nr_write_errors++;
            b->last_write_error = werr;
            if (r->nr_flush_retries_outstanding > 0)
                r->nr_flush_retries_outstanding--;
            // Given up either when the retries have run out or when part of it went out. With 100
            // bytes and w at 40, the last 60 are counted as lost even if retries remain.
            if (r->nr_flush_retries_outstanding == 0 || w > 0) {
                // A piece of it is in the file already: writing it again
                // would double that piece, so the rest is given up.
                knl_file__lose(b, r->p_log_buffer + w, r->log_buffer_used - w, werr);
                if (w > 0)
                    b->file_ends_mid_line = 1;
                b->bytes_written_last_flush += (uint32_t)w;
                knl_file__free_retry(b, r, true);
            }
            // Remembered apart from the list, because the block that failed may have been freed
            // just above and left the list empty. The current text must still wait then, so that
            // the report of the loss gets into the file before it.
            retry_failed = true;
            break;
        }
        if (!retry_failed && b->p_retry_first == nullptr && b->log_buffer_used > 0) {
            int werr = 0;
            size_t w = knl_file__write_all(fd, b->p_log_buffer, b->log_buffer_used, &werr);
            if (w == b->log_buffer_used) {
                b->msgs_written_last_flush += b->log_buffer_msgs;
            } else {
                b->nr_write_errors++;
                b->last_write_error = werr;
                knl_file__lose(b, b->p_log_buffer + w, b->log_buffer_used - w, werr);
                if (w > 0)
                    b->file_ends_mid_line = 1;
            }
            b->bytes_written_last_flush += (uint32_t)w;
        } else if (b->log_buffer_used > 0 && b->p_log_buffer != nullptr) {
            // Older text is still waiting: this text waits behind it rather
            // than overtake it or be lost.
            knl_file__retry_current(b, nullptr);
        }
        if (close(fd) != 0) {
            b->nr_close_errors++;
            b->last_close_error = errno;
        }
    } else {
        // A buffer saved from a retry block that has run out. It becomes the block's next buffer,
        // which avoids a free and an allocation of the same size; at most one is kept.
        char *kept = nullptr;
        for (knl_log_buf_flush_retry_block_t *r = b->p_retry_first; r != nullptr;) {
            // Read now, because r may be freed before the loop moves on.
            knl_log_buf_flush_retry_block_t *next = r->p_next;
            if (r->nr_flush_retries_outstanding > 0)
                r->nr_flush_retries_outstanding--;
            if (r->nr_flush_retries_outstanding == 0) {
                // Only the oldest can run out first: all count down together
                // and the older ones started earlier.
                knl_file__lose(b, r->p_log_buffer, r->log_buffer_used, err);
                // The capacity has to match, as the buffer will be filled up to log_buffer_size.
                bool keep = kept == nullptr && r->log_buffer_capacity == b->log_buffer_size;
                if (keep)
                    kept = r->p_log_buffer;
                knl_file__free_retry(b, r, !keep);
            }
            r = next;
        }
        // Comes after the countdown, so that the text that is new in the retry list does not lose
        // one of its retries in the flush that put it there.
        if (b->log_buffer_used > 0 && b->p_log_buffer != nullptr)
            knl_file__retry_current(b, kept);
        else if (kept != nullptr)
            RDM_FREE(env_sbs_knl, kept);
    }
    // A block that owes its file the report of a loss stays, so that the
    // next text of the file finds it.
    if (b->flush_interval != 0 || b->p_retry_first != nullptr || b->lines_lost_unreported != 0) {
        // By now the text was written, counted as lost or handed to a retry block, so the buffer
        // starts again from empty. The old timer is gone, which leaves timer_id free for a new
        // one.
        b->timer_id = 0;
        b->log_buffer_used = 0;
        b->log_buffer_msgs = 0;
        // Waiting text is tried again after 1 second, whatever the flush interval is. A block that
        // only owes a report gets no timer and waits for the next text of its file.
        if (b->p_retry_first != nullptr)
            knl_file__set_timer(b, 1);
        if (fd >= 0)
            knl_file__update_stats(b);
        return;
    }
    // Reached only for a file that is no longer current and has nothing waiting and nothing to
    // report.
    knl_file__release(b);
}

// Writes a text that does not fit into a buffer straight to the file.
void knl_file__write_through(knl_log_buffer_block_t *b, const char *filename, const char *text,
                             size_t len)
{
    int err = 0;
    int fd = knl_file__open_log(filename, &err);
    // b is null for text written before buffering can start. Such a text goes out in the same way,
    // but its errors are not counted anywhere.
    if (b != nullptr)
        b->nr_written_through++;
    if (fd < 0) {
        if (b != nullptr) {
            b->nr_open_errors++;
            b->last_open_error = err;
            knl_file__lose(b, text, len, err);
        }
        return;
    }
    size_t w = 0;
    // Without a block this is true at once, so the other branch may use b without a test.
    if (knl_file__report_loss(b, fd))
        w = knl_file__write_all(fd, text, len, &err);
    else
        err = b->last_write_error;
    if (b != nullptr && w != len) {
        b->nr_write_errors++;
        b->last_write_error = err;
        // There is no retry for text written this way; what did not go out is counted as lost and
        // reported ahead of the next text.
        knl_file__lose(b, text + w, len - w, err);
        if (w > 0)
            b->file_ends_mid_line = 1;
    }
    if (close(fd) != 0 && b != nullptr) {
        b->nr_close_errors++;
        b->last_close_error = errno;
    }
}

// Compares the names as they were given, with %PID% still in them. Two spellings of one file
// therefore get two blocks.
knl_log_buffer_block_t *knl_file__find(const char *filename)
{
    for (knl_log_buffer_block_t *b = knl_file__blocks; b != nullptr; b = b->p_next)
        if (strcmp(b->log_filename, filename) == 0)
            return b;
    return nullptr;
}

// Used by the timer callback. Null is a normal answer: the block may have been released since the
// timer was set.
knl_log_buffer_block_t *knl_file__find_id(uint32_t id)
{
    for (knl_log_buffer_block_t *b = knl_file__blocks; b != nullptr; b = b->p_next)
        if (b->block_id == id)
            return b;
    return nullptr;
}

// Makes (or takes up again) the block of a file as the current block.
knl_log_buffer_block_t *knl_file__make_current(const char *filename)
{
    uint32_t interval = knl_file__setting("ZEB_LOG_BUFFER_FLUSH_INTERVAL",
                                          KNL_LOG_BUFFER_FLUSH_INTERVAL_DEFAULT, UINT32_MAX);
    if (getenv("ZEB_LOG_BUFFER_DISABLE") != nullptr || env_get_process_role() == env_role_zebd)
        knl_file__buffering_off = true;
    // A block that is still retrying old text of this file is taken up
    // again, so that its old text keeps going out first.
    knl_log_buffer_block_t *b = knl_file__find(filename);
    // Only the interval is read afresh. Buffer size and number of retries stay as they were when
    // the block was made, so its present buffer still fits log_buffer_size.
    if (b != nullptr) {
        b->flush_interval = interval;
        // The buffer went to a retry block while the interval was 0, and none was put in its
        // place.
        if (b->p_log_buffer == nullptr)
            b->p_log_buffer = knl_file__alloc_buffer(b->log_buffer_size, "Failed to allocate error log buffer");
        knl_file__current = b;
        return b;
    }
    b = static_cast<knl_log_buffer_block_t *>(
        rdm_malloc_typed(env_sbs_knl, KNL_DT_LOG_BUFFER_BLOCK, sizeof(knl_log_buffer_block_t)));
    memset(b, 0, sizeof *b);
    // The name must be shorter than KNL_FILE_PATH_MAX; knl_write_to_log_file sends longer ones
    // straight to the file before it gets here.
    memcpy(b->log_filename, filename, strlen(filename) + 1);
    b->log_buffer_size = knl_file__setting("ZEB_LOG_BUFFER_SIZE", KNL_LOG_BUFFER_SIZE_DEFAULT,
                                           knl_file__max_log_buffer);
    b->flush_interval = interval;
    b->nr_flush_retries_on_error = knl_file__setting("ZEB_LOG_BUFFER_MAX_RETRIES_ON_ERROR",
                                                     KNL_LOG_BUFFER_MAX_RETRIES_DEFAULT, UINT32_MAX);
    b->p_log_buffer = knl_file__alloc_buffer(b->log_buffer_size, "Failed to allocate error log buffer");
    tim_get_current_time(&b->last_flush_time);
    // Steps over 0 when the counter wraps, so no block ever has the id 0.
    if (++knl_file__last_block_id == 0)
        ++knl_file__last_block_id;
    b->block_id = knl_file__last_block_id;
    b->p_next = knl_file__blocks;
    knl_file__blocks = b;
    knl_file__current = b;
    return b;
}

// Buffering starts once the kernel's first call has finished; the flush
// handler is registered then (here, should the first call not have done so).
bool knl_file__buffering_ready(void)
{
    // Tested first, so once the handler is registered no write has to ask for the state of the
    // kernel again.
    if (knl_file__listening)
        return true;
    if (!knl_is_started())
        return false;
    (void)knl_file_first_call(); // only registers a listener; always OK
    return true;
}

// Reserved device names, by length of the base name.
constexpr const char *knl_file__reserved3[] = {"AUX", "COM", "CON", "LPT", "NUL", "PRN"};

// Folds only a to z, whatever the locale. Both texts must have n characters or differ before the
// shorter one ends.
bool knl_file__equal_nocase_n(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = (char)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = (char)(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// A null out means that the caller does not want this part. Any other must have room for
// KNL_FILE_PATH_MAX characters; a longer part is cut without notice.
void knl_file__copy_part(char *out, const char *b, size_t n)
{
    if (out == nullptr)
        return;
    if (n > KNL_FILE_PATH_MAX - 1)
        n = KNL_FILE_PATH_MAX - 1;
    memcpy(out, b, n);
    out[n] = '\0';
}

} // namespace

// ---------------------------------------------------------------------------
// Directories.

zeb_status_t knl_get_current_directory(char *buf, uint32_t size)
{
    char err[128];
    if (buf == nullptr || size < 2) {
        ZEB_TRACE(env_sbs_knl, "GetCurrentDirectory(%d), %.128s", (int)size, "buffer too small");
        return knl_file__sts_nfw;
    }
    // One character stays free for the trailing '/'.
    if (getcwd(buf, size - 1) == nullptr) {
        ZEB_TRACE(env_sbs_knl, "GetCurrentDirectory(%d), %.128s", (int)size,
                  knl_file__errtext(errno, err, sizeof err));
        buf[0] = '\0';
        return knl_file__sts_nfw;
    }
    size_t n = strlen(buf);
    // Only "/" comes back from getcwd with its slash already there.
    if (n == 0 || buf[n - 1] != '/') {
        buf[n] = '/';
        buf[n + 1] = '\0';
    }
    return ZEB_STS_OK;
}

namespace {
// Tells others that the working directory has changed since they last looked. Only changes made
// through knl_set_current_directory are counted, not a direct chdir elsewhere.
std::atomic<uint32_t> knl_file__cwd_changes{0};
} // namespace

zeb_status_t knl_set_current_directory(const char *path)
{
    char err[128];
    if (path == nullptr || chdir(path) != 0) {
        ZEB_TRACE(env_sbs_knl, "SetCurrentDirectory(%s), %.128s", path ? path : "(null)",
                  knl_file__errtext(path ? errno : EINVAL, err, sizeof err));
        return knl_file__sts_nfw;
    }
    // Relaxed order is enough to count, but it orders no other memory: a reader that sees the new
    // number may rely on nothing else because of it.
    knl_file__cwd_changes.fetch_add(1, std::memory_order_relaxed);
    return ZEB_STS_OK;
}

uint32_t knl_current_directory_changes(void)
{
    return knl_file__cwd_changes.load(std::memory_order_relaxed);
}

// Makes one level only; a missing parent is an error. A directory that is already there counts as
// success, so calling it again does no harm.
zeb_status_t knl_create_directory(const char *path)
{
    char err[128];
    if (path == nullptr || path[0] == '\0') {
        ZEB_TRACE(env_sbs_knl, "CreateDirectory(%s), %.128s", "", "empty path");
        return knl_file__sts_cntcrjou;
    }
    if (mkdir(path, knl_file__dir_mode) == 0) {
        ZEB_TRACE(env_sbs_knl, "Directory (%s) created", path);
        return ZEB_STS_OK;
    }
    // Saved because the stat below may overwrite errno, and the trace has to name the reason why
    // mkdir failed.
    int e = errno;
    struct stat st;
    if (e == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        ZEB_TRACE(env_sbs_knl, "Directory (%s) already exists", path);
        return ZEB_STS_OK;
    }
    // A file of that name is in the way: that is no directory.
    ZEB_TRACE(env_sbs_knl, "CreateDirectory(%s), %.128s", path, knl_file__errtext(e, err, sizeof err));
    return knl_file__sts_cntcrjou;
}

const char *knl_file_default_root(void)
{
    return knl_file__default_root_dir;
}

// Worked out once and then kept, so later changes to ZEB_DIRECTORY or to the working directory
// have no effect. The environment comes first, then the ROOT entry, then the default; the process
// ends if none can be used.
const char *knl_get_root_directory(void)
{
    if (knl_file__root_built)
        return knl_file__root;
    const char *env = getenv("ZEB_DIRECTORY");
    // A variable that is set but empty counts as set: the directory test refuses it and the
    // process ends.
    if (env != nullptr) {
        // Set but unusable: the operator meant this node, not another.
        if (!knl_file__test_dir(env, knl_file__root, sizeof knl_file__root))
            knl_file__no_root(env);
    } else {
        char reg[KNL_FILE_PATH_MAX + 1];
        uint32_t n = knl_w32_get_zeb_registry_entry("ROOT", reg, sizeof reg);
        // Unlike the environment, an entry that is missing, relative or no directory is passed
        // over in favour of the default.
        if (n == 0 || reg[0] != '/' || !knl_file__test_dir(reg, knl_file__root, sizeof knl_file__root)) {
            const char *dflt = knl_file_default_root();
            char tmp[KNL_FILE_PATH_MAX];
            // One that cannot be made fails the test just below.
            if (!knl_file__test_dir(dflt, tmp, sizeof tmp))
                (void)knl_create_directory(dflt);
            // Never a parent directory in its place: node files in "/" or
            // in another node's tree would be worse than no start.
            if (!knl_file__test_dir(dflt, knl_file__root, sizeof knl_file__root))
                knl_file__no_root(dflt);
        }
    }
    knl_file__root_built = true;
    return knl_file__root;
}

// Turns a name into a normalized absolute path inside the root directory. The text is checked
// first, then what exists on disk. out stays empty until everything has passed, so a caller that
// ignores the status gets no usable path.
zeb_status_t knl_confine_path(const char *path, char *out, uint32_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (path == nullptr || path[0] == '\0' || out == nullptr || size == 0 ||
        strlen(path) >= KNL_FILE_PATH_MAX) {
        ZEB_TRACE(env_sbs_knl, "path refused: %.128s", path ? path : "(null)");
        return knl_file__sts_accdenied;
    }
    char root[KNL_FILE_PATH_MAX];
    // Takes off the trailing '/' that the root carries, which knl_file__below needs in order to
    // compare at a component boundary.
    if (!knl_file__normalize(knl_get_root_directory(), root, sizeof root))
        return knl_file__sts_accdenied;
    char joined[2 * KNL_FILE_PATH_MAX + 2];
    // An absolute path is not put under the root; it has to name a place there already. With the
    // root "/srv/zeb", "log/a" becomes "/srv/zeb/log/a", while "/etc/a" stays as it is and is
    // refused below.
    snprintf(joined, sizeof joined, "%s%s%s", path[0] == '/' ? "" : root, path[0] == '/' ? "" : "/", path);
    char norm[2 * KNL_FILE_PATH_MAX + 2];
    if (!knl_file__normalize(joined, norm, sizeof norm) || !knl_file__below(norm, root) ||
        strlen(norm) >= size || strlen(norm) >= KNL_FILE_PATH_MAX) {
        ZEB_TRACE(env_sbs_knl, "path refused: %.128s", path);
        return knl_file__sts_accdenied;
    }
    // The part that exists must not lead out through a symbolic link.
    char real_root[PATH_MAX];
    // The root may itself be reached through a symbolic link. Comparing resolved paths with the
    // unresolved root would then refuse everything below it.
    if (realpath(root, real_root) == nullptr)
        return knl_file__sts_accdenied;
    char probe[sizeof norm];
    memcpy(probe, norm, strlen(norm) + 1);
    char real[PATH_MAX];
    // The file may not exist yet, so components are taken off the end until a path resolves. For
    // "/srv/zeb/new/a" without "new" that is "/srv/zeb", and this is the path that gets compared.
    for (;;) {
        if (realpath(probe, real) != nullptr)
            break;
        // Only a missing part is a reason to go one level up. Any other error, such as a directory
        // that may not be searched or a loop of links, leaves the target unknown and is refused.
        if (errno != ENOENT && errno != ENOTDIR) {
            ZEB_TRACE(env_sbs_knl, "path refused: %.128s", path);
            return knl_file__sts_accdenied;
        }
        char *slash = strrchr(probe, '/');
        if (slash == nullptr || slash == probe) {
            strcpy(probe, "/");
            if (realpath(probe, real) == nullptr)
                return knl_file__sts_accdenied;
            break;
        }
        *slash = '\0';
    }
    if (!knl_file__below(real, real_root)) {
        ZEB_TRACE(env_sbs_knl, "path refused (leaves the root directory): %.128s", path);
        return knl_file__sts_accdenied;
    }
    // The caller gets the normalized path and not the resolved one, so symbolic links inside the
    // root keep their names.
    memcpy(out, norm, strlen(norm) + 1);
    return ZEB_STS_OK;
}

// buf must hold KNL_FILE_PATH_MAX characters. 1 means that a path was chosen, 0 that only the bare
// file name was put there.
int knl_get_help_library_path(char *buf)
{
    static const char name[] = "zeb.hlb";
    const char *help = getenv("ZEBHELP");
    // Taken as it is, without a look whether the file exists. A value that is too long is passed
    // over and the search goes on.
    if (help != nullptr && strlen(help) < KNL_FILE_PATH_MAX) {
        memcpy(buf, help, strlen(help) + 1);
        return 1;
    }
    char dir[KNL_FILE_PATH_MAX];
    const char *dirs[2] = {nullptr, knl_get_root_directory()};
    // The working directory is searched before the root. Both texts end in '/', so the name can be
    // joined on directly.
    if (zeb_sts_ok(knl_get_current_directory(dir, sizeof dir)))
        dirs[0] = dir;
    for (const char *d : dirs) {
        if (d == nullptr)
            continue;
        int w = snprintf(buf, KNL_FILE_PATH_MAX, "%s%s", d, name);
        if (w < 0 || w >= KNL_FILE_PATH_MAX)
            continue;
        // Opened only to see whether it can be read; O_NONBLOCK keeps a FIFO of that name from
        // stopping the search.
        int fd = open(buf, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
            return 1;
        }
    }
    memcpy(buf, name, sizeof name);
    return 0;
}

FILE *knl_fopen_zeb_path(const char *name, const char *mode)
{
    char path[KNL_FILE_PATH_MAX];
    if (name == nullptr || mode == nullptr || !zeb_sts_ok(knl_confine_path(name, path, sizeof path)))
        return nullptr;
    return fopen(path, mode);
}

// ---------------------------------------------------------------------------
// Files.

// Written complete under a private name, synced, then renamed over the old
// file and the directory synced: a crash leaves the old contents or the
// new, never a torn file, and what was written is on disk when this
// returns.
zeb_status_t knl_replace_file_durably(const char *name, const void *data, uint32_t len)
{
    char path[KNL_FILE_PATH_MAX];
    if (name == nullptr || (data == nullptr && len != 0) || !zeb_sts_ok(knl_confine_path(name, path, sizeof path)))
        return knl_file__sts_fileopen;
    char tmp[KNL_FILE_PATH_MAX + 32];
    // The pid keeps processes that replace the same file apart, and being in the same directory
    // keeps the rename within one file system. A leftover from an earlier process with this pid is
    // removed first, or O_EXCL would fail.
    snprintf(tmp, sizeof tmp, "%s.new.%u", path, (unsigned)getpid());
    (void)unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0)
        return knl_file__sts_fileopen;
    // The data must be on disk before the rename; otherwise a crash could leave the new name on a
    // file whose contents never got there.
    bool ok = knl_write_all_fd(fd, data, len) && fsync(fd) == 0;
    // Some file systems report a failed write only at close, so the old file must not be replaced
    // after that either.
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp, path) != 0) {
        (void)unlink(tmp);
        return knl_file__sts_filewrite;
    }
    char dir[KNL_FILE_PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash != nullptr) {
        // Cuts behind the slash and not at it, so that a file directly in "/" gives "/" and not an
        // empty name.
        slash[1] = '\0';
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            // The rename is a change to the directory. Until that is synced, a crash can bring the
            // old entry back.
            ok = fsync(dfd) == 0;
            (void)close(dfd);
        }
    }
    return ok ? ZEB_STS_OK : knl_file__sts_filewrite;
}

zeb_status_t knl_random_bytes(void *buf, uint32_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint32_t got = 0;
    // getrandom may return fewer bytes than asked for when the request is long or a signal
    // arrives, so the rest is asked for again. After a failure the buffer is only partly filled
    // and must not be used.
    while (got < len) {
        ssize_t r = getrandom(p + got, len - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return knl_file__sts_fileopen;
        got += (uint32_t)r;
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_file_substitute_pid(const char *path, char *out, uint32_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (path == nullptr || out == nullptr || size == 0)
        return knl_file__sts_fileopen;
    // Made once, and again in a child that was forked without exec.
    pid_t pid = getpid();
    if (pid != knl_file__pid_of_text) {
        snprintf(knl_file__pid_text, sizeof knl_file__pid_text, "%u", (unsigned)pid);
        knl_file__pid_of_text = pid;
    }
    // Only the first %PID% is replaced. For pid 42, "log.%PID%.txt" becomes "log.42.txt"; at + 5
    // skips the five characters of the mark.
    const char *at = strstr(path, "%PID%");
    int w;
    if (at == nullptr)
        w = snprintf(out, size, "%s", path);
    else
        w = snprintf(out, size, "%.*s%s%s", (int)(at - path), path, knl_file__pid_text, at + 5);
    // A name that was cut could belong to another file, so out is emptied rather than left with
    // it.
    if (w < 0 || (uint32_t)w >= size) {
        out[0] = '\0';
        return knl_file__sts_fileopen;
    }
    return ZEB_STS_OK;
}

// A write_flag other than 0 starts the file empty, 0 appends. On success the caller owns *stream
// and closes it; on failure it is null. The third argument is not used.
zeb_status_t knl_open_file(const char *path, FILE **stream, void *, int write_flag)
{
    char full[KNL_FILE_PATH_MAX];
    char err[128];
    const char *mode = write_flag ? "w" : "a";
    if (stream != nullptr)
        *stream = nullptr;
    if (!zeb_sts_ok(knl_file_substitute_pid(path, full, sizeof full))) {
        ZEB_TRACE(env_sbs_knl, "fopen( %s, %s, ...) : %d (%s)", path ? path : "(null)", mode,
                  ENAMETOOLONG, "path too long");
        return knl_file__sts_fileopen;
    }
    int e = 0;
    int fd = knl_file__open_fd(full, write_flag != 0, knl_file__shared_mode, &e);
    // fdopen never truncates, not even with "w"; knl_file__open_fd has done that already.
    FILE *f = fd >= 0 ? fdopen(fd, mode) : nullptr;
    if (f == nullptr) {
        if (fd >= 0) {
            // Saved before close, which may change errno.
            e = errno;
            close(fd);
        }
        ZEB_TRACE(env_sbs_knl, "fopen( %s, %s, ...) : %d (%s)", full, mode, e,
                  knl_file__errtext(e, err, sizeof err));
        return knl_file__sts_fileopen;
    }
    // Without a stream only the question whether the file opens is answered, and the file is
    // closed again.
    if (stream == nullptr) {
        if (fclose(f) != 0) {
            ZEB_TRACE(env_sbs_knl, "fclose(%s), %.128s", full, knl_file__errtext(errno, err, sizeof err));
            return knl_file__sts_fileclose;
        }
        return ZEB_STS_OK;
    }
    *stream = f;
    return ZEB_STS_OK;
}

// Goes through a real open for writing: a missing file is created, and with write_flag set an
// existing one is emptied.
zeb_status_t knl_open_file_check(const char *path, int write_flag)
{
    return knl_open_file(path, nullptr, nullptr, write_flag);
}

// Always makes a new file. With replace set the old name is removed first; without it an existing
// file is an error. stream is required here, unlike in knl_open_file.
zeb_status_t knl_open_private_file(const char *path, int replace, FILE **stream)
{
    char full[KNL_FILE_PATH_MAX];
    char err[128];
    if (stream != nullptr)
        *stream = nullptr;
    if (stream == nullptr || !zeb_sts_ok(knl_file_substitute_pid(path, full, sizeof full)))
        return knl_file__sts_fileopen;
    if (replace && unlink(full) != 0 && errno != ENOENT) {
        ZEB_TRACE(env_sbs_knl, "unlink(%s), %.128s", full, knl_file__errtext(errno, err, sizeof err));
        return knl_file__sts_fileopen;
    }
    // O_EXCL refuses any name that is present, a symbolic link included, so the mode belongs to a
    // file made by this call and never to an older one.
    int fd = open(full, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, knl_file__private_mode);
    if (fd < 0) {
        ZEB_TRACE(env_sbs_knl, "fopen( %s, %s, ...) : %d (%s)", full, "wx", errno,
                  knl_file__errtext(errno, err, sizeof err));
        return knl_file__sts_fileopen;
    }
    (void)fchmod(fd, knl_file__private_mode);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return knl_file__sts_fileopen;
    }
    *stream = f;
    return ZEB_STS_OK;
}

// OK means that the stream took the text. It may still be in the stream's buffer, so an error on
// disk can show up as late as knl_close_file.
zeb_status_t knl_write_file(FILE *stream, const char *text)
{
    if (stream == nullptr || text == nullptr || fputs(text, stream) == EOF) {
        ZEB_TRACE(env_sbs_knl, "ERROR: knl_write_file: fputs : %d", errno);
        return knl_file__sts_filewrite;
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_fwrite(FILE *stream, const void *data, uint32_t length)
{
    if (stream == nullptr || (data == nullptr && length > 0)) {
        ZEB_TRACE(env_sbs_knl, "ERROR: knl_fwrite: fwrite: %d", EINVAL);
        return knl_file__sts_filewrite;
    }
    if (length > 0)
        (void)fwrite(data, length, 1, stream);
    // The error mark of a stream stays set until it is cleared, so an earlier failure on the same
    // stream makes this call fail too, even with length 0.
    if (ferror(stream)) {
        ZEB_TRACE(env_sbs_knl, "ERROR: knl_fwrite: fwrite: %d", errno);
        return knl_file__sts_filewrite;
    }
    return ZEB_STS_OK;
}

// The stream is gone after this call even when fclose reports an error, so it must not be closed
// again.
zeb_status_t knl_close_file(FILE *stream)
{
    if (stream == nullptr || fclose(stream) != 0) {
        ZEB_TRACE(env_sbs_knl, "ERROR: knl_close_file: fclose : %d", errno);
        return knl_file__sts_fileclose;
    }
    return ZEB_STS_OK;
}

// 0 stands for a file that is missing or cannot be looked at, so callers cannot tell the reason
// from the result.
int64_t knl_file_mtime(const char *path)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return 0;
    return (int64_t)st.st_mtime;
}

int knl_same_physical_file(const char *path1, const char *path2)
{
    char err[128];
    struct stat a, b;
    if (path1 == nullptr || stat(path1, &a) != 0) {
        ZEB_TRACE(env_sbs_knl, "CreateFile(\"%s\"), %.128s", path1 ? path1 : "(null)",
                  knl_file__errtext(errno, err, sizeof err));
        return 0;
    }
    if (path2 == nullptr || stat(path2, &b) != 0) {
        ZEB_TRACE(env_sbs_knl, "CreateFile(\"%s\"), %.128s", path2 ? path2 : "(null)",
                  knl_file__errtext(errno, err, sizeof err));
        return 0;
    }
    // An inode number is unique only within its device, so both have to match. Hard links and
    // symbolic links to one file compare as the same.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Looks only at the part before the first '.', in either case: "nul.txt" and "Com1" are refused,
// while "COM10" with its five characters and "console" pass. name must come without a directory,
// as a '/' is not treated specially.
zeb_status_t knl_check_reserved_device_name(const char *name)
{
    if (name == nullptr)
        return ZEB_STS_OK;
    size_t n = strnlen(name, 255);
    const char *dot = static_cast<const char *>(memchr(name, '.', n));
    size_t base = dot ? (size_t)(dot - name) : n;
    if (base == 4 && name[3] >= '0' && name[3] <= '9' &&
        (knl_file__equal_nocase_n(name, "COM", 3) || knl_file__equal_nocase_n(name, "LPT", 3)))
        return knl_file__sts_reservfile;
    if (base == 3)
        for (const char *r : knl_file__reserved3)
            if (knl_file__equal_nocase_n(name, r, 3))
                return knl_file__sts_reservfile;
    return ZEB_STS_OK;
}

// Splits at the last '/' and at the last '.' after it: "/var/log/a.b.c" gives directory
// "/var/log/", name "a.b" and type "c" without its dot. device always comes out empty. A part
// passed as null is skipped.
void knl_parse_file_spec(const char *filespec, char *device, char *directory, char *name, char *type)
{
    if (filespec == nullptr)
        filespec = "";
    size_t n = strnlen(filespec, KNL_FILE_PATH_MAX - 1);
    knl_file__copy_part(device, filespec, 0);
    const char *p = filespec;
    const char *end = filespec + n;
    const char *slash = nullptr;
    for (const char *q = p; q < end; q++)
        if (*q == '/')
            slash = q;
    const char *rest = slash ? slash + 1 : p;
    knl_file__copy_part(directory, p, (size_t)(rest - p));
    const char *dot = nullptr;
    // The search starts behind the slash, so a dot in a directory name such as "/etc/x.d/file" is
    // not taken for a type.
    for (const char *q = rest; q < end; q++)
        if (*q == '.')
            dot = q;
    if (dot != nullptr) {
        knl_file__copy_part(name, rest, (size_t)(dot - rest));
        knl_file__copy_part(type, dot + 1, (size_t)(end - dot - 1));
    } else {
        knl_file__copy_part(name, rest, (size_t)(end - rest));
        knl_file__copy_part(type, end, 0);
    }
}

// Fills each part that filespec lacks from dflt, and an empty directory from the working
// directory. "x.dat" with "/tmp/def.log" gives "/tmp/x.dat", and "x" with "/tmp/def.log" gives
// "/tmp/x.log".
char *knl_merge_file_spec(char *result, uint32_t result_size, const char *filespec, const char *dflt,
                          char *device, char *directory, char *name, char *type)
{
    char sp[4][KNL_FILE_PATH_MAX], df[4][KNL_FILE_PATH_MAX], cwd[KNL_FILE_PATH_MAX];
    knl_parse_file_spec(filespec, sp[0], sp[1], sp[2], sp[3]);
    knl_parse_file_spec(dflt, df[0], df[1], df[2], df[3]);
    const char *part[4];
    for (int i = 0; i < 4; i++)
        part[i] = sp[i][0] != '\0' ? sp[i] : df[i];
    if (part[1][0] == '\0') {
        if (!zeb_sts_ok(knl_get_current_directory(cwd, sizeof cwd)))
            cwd[0] = '\0';
        part[1] = cwd;
    }
    char *outs[4] = {device, directory, name, type};
    for (int i = 0; i < 4; i++)
        if (outs[i] != nullptr)
            knl_file__copy_part(outs[i], part[i], strlen(part[i]));
    if (result == nullptr || result_size == 0)
        return result;
    int w = snprintf(result, result_size, "%s%s%s%s%s", part[0], part[1], part[2],
                     part[3][0] != '\0' ? "." : "", part[3]);
    // A result that does not fit becomes empty; a cut path could name another file. The separate
    // parts have been filled in by then.
    if (w < 0 || (uint32_t)w >= result_size)
        result[0] = '\0';
    return result;
}

// Points into path, so it lives only as long as path does. A path that ends in '/' gives an empty
// text.
const char *knl_file_basename(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

zeb_status_t knl_report_event_log(uint32_t severity, const char *text)
{
    // openlog needs to run only once per process. It may keep the pointer to the name it gets,
    // which is fine for a literal.
    static bool opened = false;
    if (!opened) {
        openlog("ZQ ZEB", LOG_PID, LOG_USER);
        opened = true;
    }
    int prio = LOG_INFO;
    if (severity == ZEB_SEV_W)
        prio = LOG_WARNING;
    else if (severity == ZEB_SEV_E || severity == ZEB_SEV_F)
        prio = LOG_ERR;
    // The text is never a format: it may quote outside input.
    syslog(prio, "%s", text ? text : "");
    return ZEB_STS_OK;
}

// Returns buf in each case; an empty text tells the caller that there was no room.
char *knl_get_host_filename(char *buf, uint32_t size)
{
    static const char hosts[] = "/etc/hosts";
    if (buf == nullptr || size == 0)
        return buf;
    if (size < sizeof hosts) {
        buf[0] = '\0';
        ZEB_TRACE(env_sbs_knl, "no hosts file %.128s %.128s", hosts, "buffer too small");
        return buf;
    }
    memcpy(buf, hosts, sizeof hosts);
    return buf;
}

void knl_get_file_system_info(const char *path, knl_disk_space_t *info)
{
    if (info == nullptr)
        return;
    // Cleared first, so a caller that does not look for errors reads 0 space instead of leftovers.
    memset(info, 0, sizeof *info);
    if (path == nullptr || path[0] == '\0')
        return;
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        char err[128];
        KNL_LOG_SYSTEM("statvfs( '%s', . . ., %.128s", path, knl_file__errtext(errno, err, sizeof err));
        memset(info, 0, sizeof *info);
        return;
    }
    // Splits bytes into units of 1048576 and the rest: 5242881 bytes give 5 and 1. A count that
    // does not fit into 32 bits is held at the largest value.
    auto split = [](uint64_t bytes, uint32_t *mb, uint32_t *rem) {
        uint64_t m = bytes >> 20;
        *mb = m > UINT32_MAX ? UINT32_MAX : (uint32_t)m;
        *rem = (uint32_t)(bytes & 0xFFFFFu);
    };
    split((uint64_t)vfs.f_blocks * vfs.f_frsize, &info->total_mb, &info->total_rem_bytes);
    // f_bavail counts what ordinary processes may still use; blocks reserved for the superuser are
    // left out, so this can be less than what is really free.
    split((uint64_t)vfs.f_bavail * vfs.f_frsize, &info->free_mb, &info->free_rem_bytes);
}

// ---------------------------------------------------------------------------
// Buffered log files.

zeb_status_t knl_write_to_log_file(const char *filename, const char *text)
{
    if (filename == nullptr || text == nullptr)
        return ZEB_STS_OK;
    size_t len = strlen(text);
    if (!knl_file__buffering_ready() || strlen(filename) >= KNL_FILE_PATH_MAX) {
        // Too early for timers (or a name no block can hold): straight to
        // the file rather than lost.
        knl_file__write_through(nullptr, filename, text, len);
        return ZEB_STS_OK;
    }
    knl_log_buffer_block_t *b = knl_file__current;
    if (b != nullptr && strcmp(b->log_filename, filename) == 0) {
        // A text that would fill the buffer exactly also forces a flush: with size 100 and 60
        // bytes used, 40 more reach the limit. An empty buffer is not flushed, as that would open
        // the file for nothing.
        if (b->log_buffer_used > 0 && b->log_buffer_used + len >= b->log_buffer_size) {
            knl_file__cancel_timer(b);
            // b is still valid afterwards, because the current block has an interval other than 0
            // and is therefore never released by a flush. Its buffer may be a different one, so
            // p_log_buffer must not be remembered across this call.
            knl_file__flush(b);
            b->log_buffer_overflows++;
        }
    } else {
        if (b != nullptr) {
            // Tells the flush that this file is finished with: the block is released if everything
            // goes out, and otherwise stays in the list with its own retry timer.
            b->flush_interval = 0;
            knl_file__cancel_timer(b);
            knl_file__current = nullptr;
            knl_file__flush(b);
        }
        b = knl_file__make_current(filename);
    }
    if (len >= b->log_buffer_size) {
        // It would not fit even into an empty buffer: whatever was gathered
        // went out above, so the order of the file is kept.
        knl_file__write_through(b, filename, text, len);
    } else {
        // It fits: len is below the size, and if there was text in the buffer that would not have
        // left room, the flush above has emptied it. No final zero is stored, as log_buffer_used
        // gives the length.
        memcpy(b->p_log_buffer + b->log_buffer_used, text, len);
        b->log_buffer_used += (uint32_t)len;
        b->log_buffer_msgs++;
    }
    // Tested after the text is in the buffer, so unbuffered writes take the same way through the
    // flush, with its retries and reports.
    if (knl_file__buffering_off) {
        knl_file__cancel_timer(b);
        knl_file__flush(b);
    } else if (b->timer_id == 0 && (b->log_buffer_used > 0 || b->p_retry_first != nullptr)) {
        // Set only when no timer runs, so the interval counts from the first text in the buffer
        // and later lines do not push the flush back.
        knl_file__set_timer(b, b->log_buffer_used > 0 ? b->flush_interval : 1);
    }
    return ZEB_STS_OK;
}

void knl_cb_flush_log_buffers(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint32_t id;
    if (data == nullptr || len != sizeof id)
        return;
    // Copied out byte by byte, since data need not be aligned for a 32-bit number.
    memcpy(&id, data, sizeof id);
    knl_log_buffer_block_t *b = knl_file__find_id(id);
    if (b == nullptr) {
        ZEB_TRACE(env_sbs_knl, "flush of log block %u: block is gone", id);
        return;
    }
    // Cleared before the flush, or a later cancel would go to a timer that no longer exists.
    b->timer_id = 0; // this timer has fired
    knl_file__flush(b);
}

// Meant for the end of the process: all gathered text goes out now, and buffering stays off so
// that later lines do not wait for a timer. A block whose file fails keeps its text and gets a
// retry timer again.
void knl_flush_all_log_buffers(void)
{
    knl_file__current = nullptr;
    for (knl_log_buffer_block_t *b = knl_file__blocks; b != nullptr;) {
        // Fetched first, because the flush may release b.
        knl_log_buffer_block_t *next = b->p_next;
        knl_file__cancel_timer(b);
        b->flush_interval = 0;
        knl_file__flush(b);
        b = next;
    }
    knl_file__buffering_off = true;
}

// May be called any number of times; the handler is registered only once.
zeb_status_t knl_file_first_call(void)
{
    if (!knl_file__listening) {
        evt_listen_ex(env_sbs_knl, KNL_FLUSH_LOG_BUFFERS, knl_cb_flush_log_buffers,
                      "env_sbs_knl KNL_FLUSH_LOG_BUFFERS");
        knl_file__listening = true;
    }
    return ZEB_STS_OK;
}

// Takes the name as it was given to knl_write_to_log_file, with %PID% unreplaced. The block can be
// released by the next write or flush, so the pointer must not be kept.
const knl_log_buffer_block_t *knl_file_find_log_block(const char *filename)
{
    return filename ? knl_file__find(filename) : nullptr;
}

const knl_log_buffer_block_t *knl_file_first_log_block(void)
{
    return knl_file__blocks;
}

#ifdef ZEB_FAULT_INJECTION
// Throws away all blocks with their unwritten text and returns to the state before the first
// write. The flush handler stays registered, so knl_file__listening is left as it is.
void knl_file_test_reset(const char *default_root)
{
    while (knl_file__blocks != nullptr) {
        knl_log_buffer_block_t *b = knl_file__blocks;
        if (b->timer_id != 0)
            tim_cancel_timer_id(b->timer_id);
        b->timer_id = 0;
        knl_file__release(b);
    }
    knl_file__current = nullptr;
    knl_file__buffering_off = false;
    knl_file__root_built = false;
    knl_file__root[0] = '\0';
    // Makes the next substitution build the pid text again.
    knl_file__pid_of_text = 0;
    // A copy in static storage, so the caller's text may go away after the call.
    static char dflt[KNL_FILE_PATH_MAX];
    snprintf(dflt, sizeof dflt, "%s", default_root ? default_root : KNL_W32_DEFAULT_ROOT);
    knl_file__default_root_dir = dflt;
    knl_file__fail_writes_err = 0;
    knl_file__fail_writes_partial = 0;
}

// Makes each later log write fail with err until it is called with 0. The first of them still
// writes partial bytes, if the text is longer than that.
void knl_file_test_fail_log_writes(int err, uint32_t partial)
{
    knl_file__fail_writes_err = err;
    knl_file__fail_writes_partial = err != 0 ? partial : 0;
}
#endif
