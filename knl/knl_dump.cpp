// Kernel: dump files and the kernel's pieces of a process dump report.
//
// A dump file holds the bytes of every audited allocation, open strings
// and passwords among them, so it is made like the error log: private to
// the node's owner, created new (never over a file or through a link), and
// only inside the node's dump directory.
#include "knl/knl_dump.h"

#include "knl/knl_file.h"
#include "knl/knl_net.h"
#include "runtime/err_sts.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Used both to make a missing dump directory and to reset one of ours that turns out to be open to
// group or others.
constexpr mode_t knl_dump__dir_mode = 0700;
constexpr mode_t knl_dump__file_mode = 0600;
// O_EXCL makes the existence test and the creation one step, so two processes racing for a name
// cannot both get it. A symbolic link at the name, even a dangling one, fails with EEXIST like a
// file does. O_CLOEXEC keeps the descriptor out of programs started by exec.
constexpr int knl_dump__create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Opens path as a new private file; NULL (errno set) when it exists or
// cannot be made.
FILE *knl_dump__create(const char *path)
{
    int fd = open(path, knl_dump__create_flags, knl_dump__file_mode);
    if (fd < 0)
        return nullptr;
    // The umask may have taken bits the mode never had; make sure of 0600.
    (void)fchmod(fd, knl_dump__file_mode);
    // From here the stream owns the descriptor: fclose by whoever receives the stream closes both.
    // Only when fdopen fails must the descriptor be closed here.
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        // close may change errno, and knl_open_raw_dump_file decides by errno whether to try
        // another name, so the value from fdopen is put back.
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

// Sets the "nothing created" state. Both openers call it before their first step that can fail, so
// an early return leaves a null file rather than stale contents.
void knl_dump__clear(knl_raw_dump_file_t *result)
{
    result->file = nullptr;
    result->path[0] = '\0';
}

// Copies a path that is known to fit (the callers check the length).
void knl_dump__set_path(knl_raw_dump_file_t *result, const char *path)
{
    // At most 1023 bytes are copied, leaving room for the terminator. This bound matters for
    // knl_open_named_dump_file, which stores the caller's name before its length has been checked.
    size_t n = strnlen(path, sizeof result->path - 1);
    memcpy(result->path, path, n);
    result->path[n] = '\0';
}

} // namespace

// Builds the path without its final '/', checks what is there, and adds the slash last. On each
// failure after the argument check buf is an empty string, so a half-checked path is not left for
// use.
zeb_status_t knl_dump_directory(char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
    buf[0] = '\0';
    // The two parts are joined without a separator, so the root must bring its own trailing '/'.
    int n = snprintf(buf, size, "%s%s", knl_get_root_directory(), KNL_DUMP_DIRECTORY);
    // n leaves out the terminator, and the slash still has to be added, so n + 2 bytes are needed:
    // a path of 9 characters takes a buffer of at least 11. The test also catches a path that
    // snprintf cut short.
    if (n < 0 || (uint32_t)n + 2 > size) {
        buf[0] = '\0';
        return ZEB_STS_FATAL(ZEB_STS_CNTCRJOU);
    }
    // EEXIST is no failure here, but it says nothing about what exists; the lstat below decides
    // whether it will do.
    if (mkdir(buf, knl_dump__dir_mode) != 0 && errno != EEXIST) {
        buf[0] = '\0';
        return ZEB_STS_FATAL(ZEB_STS_CNTCRJOU);
    }
    // Only a real directory owned by us: a link or someone else's directory
    // in its place could send the dump where others read it.
    struct stat st;
    // lstat must see the path without a trailing slash: with one, a symbolic link would be
    // followed and its target examined instead.
    if (lstat(buf, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        buf[0] = '\0';
        return ZEB_STS_FATAL(ZEB_STS_CNTCRJOU);
    }
    // Any bit for group or others triggers the reset: 0750 & 077 is 050, so the mode goes back to
    // 0700.
    if ((st.st_mode & 077) != 0)
        (void)chmod(buf, knl_dump__dir_mode);
    // Overwrites the terminator at n; the size test above reserved the byte after it.
    buf[n] = '/';
    buf[n + 1] = '\0';
    return ZEB_STS_OK;
}

// Reports failure only through a null result->file. A null result is ignored; otherwise the caller
// owns the stream and must close it.
void knl_open_raw_dump_file(knl_raw_dump_file_t *result)
{
    if (result == nullptr)
        return;
    knl_dump__clear(result);
    char dir[KNL_DUMP_PATH_SIZE];
    if (!zeb_sts_ok(knl_dump_directory(dir, sizeof dir)))
        return;
    char path[KNL_DUMP_PATH_SIZE + 32];
    // Makes 101 attempts: 0 to 99 give the numbered names, and 100 gives the one without a number.
    for (unsigned n = 0; n <= 100; n++) {
        int len;
        if (n < 100)
            len = snprintf(path, sizeof path, "%s%s%u.%s", dir, "zeb", n, "raw");
        else
            len = snprintf(path, sizeof path, "%s%s.%s", dir, "zeb", "raw");
        // Measured against result->path, not the larger local buffer, so that the path handed back
        // is never a shortened one.
        if (len < 0 || (size_t)len >= sizeof result->path)
            return;
        FILE *f = knl_dump__create(path);
        if (f != nullptr) {
            result->file = f;
            knl_dump__set_path(result, path);
            return;
        }
        // Only a taken name is worth another try. Other errors, such as a full disk or missing
        // permission, would most likely meet the next name too.
        if (errno != EEXIST)
            return;
    }
    // Every name is taken: no dump rather than one over an older dump.
}

// Does not search for a free name: an existing file ends in KNL_STS_FILEOPEN. result->file is set
// only on success, and the caller then owns it.
zeb_status_t knl_open_named_dump_file(const char *name, knl_raw_dump_file_t *result)
{
    if (result == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
    knl_dump__clear(result);
    if (name == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
    size_t len = strlen(name);
    // Stored before the checks so that a caller can show which name was refused. It is replaced by
    // the full path once that is built, and that path stays even when the file cannot be created.
    knl_dump__set_path(result, name);
    // With '/' and the two dot names excluded, the joined path can only name an entry directly
    // inside the dump directory.
    if (len == 0 || len >= 256 || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0)
        return ZEB_STS_FATAL(KNL_STS_ACCDENIED);
    char dir[KNL_DUMP_PATH_SIZE];
    zeb_status_t s = knl_dump_directory(dir, sizeof dir);
    if (!zeb_sts_ok(s))
        return ZEB_STS_FATAL(KNL_STS_FILEOPEN);
    char path[KNL_DUMP_PATH_SIZE + 256];
    int n = snprintf(path, sizeof path, "%s%s", dir, name);
    // The local buffer has 256 bytes more than result->path, so a directory of 900 characters with
    // a name of 200 fits in it but is still refused here: 1100 exceeds 1023.
    if (n < 0 || (size_t)n >= sizeof result->path)
        return ZEB_STS_FATAL(KNL_STS_ACCDENIED);
    knl_dump__set_path(result, path);
    FILE *f = knl_dump__create(path);
    if (f == nullptr)
        return ZEB_STS_FATAL(KNL_STS_FILEOPEN);
    result->file = f;
    return ZEB_STS_OK;
}

void knl_show_stack_trace_note(cifshow_dump_sink_t *sink)
{
    if (sink == nullptr || sink->write == nullptr)
        return;
    sink->write(sink, "\n");
    sink->write(sink, "NOTE: The stack trace may or may not be present somewhere in this file.\n");
    sink->write(sink, "\n");
}

// ---- I/O handles -----------------------------------------------------------------

namespace {

// Borrows the sink for the length of one dump; callers check the sink and its write function
// beforehand, as the helpers below do not.
struct knl_dump__out_t {
    cifshow_dump_sink_t *sink;
};

// The attribute lets the compiler check each argument against its format, which the long list of
// fields below relies on.
void knl_dump__line(knl_dump__out_t &o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void knl_dump__line(knl_dump__out_t &o, const char *fmt, ...)
{
    char buf[10000];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 9999 characters is cut, so an overlong object name cannot overrun the buffer.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    o.sink->write(o.sink, buf);
}

// Prints the two links as signed decimal numbers, not in the %p form used for other pointers, and
// does not follow them.
void knl_dump__qlink(knl_dump__out_t &o, const char *name, const knl_net_qlink_t &q)
{
    knl_dump__line(o, "  %s\n", name);
    knl_dump__line(o, "    flink=%ld\n", (long)(intptr_t)q.next);
    knl_dump__line(o, "    blink=%ld\n", (long)(intptr_t)q.prev);
}

// Pointers are mostly printed as addresses without reading what they point to; objname is the
// exception and is printed as text.
void knl_dump__handle(knl_dump__out_t &o, const IO_HANDLE *io)
{
    knl_dump__line(o, "\nIO_HANDLE at %p\n", (const void *)io);
    knl_dump__qlink(o, "qentry", io->qentry);
    knl_dump__qlink(o, "data_queue", io->data_queue);
    knl_dump__qlink(o, "lis_queue", io->lis_queue);
    knl_dump__qlink(o, "command_queue", io->command_queue);
    // Only the low four bits are shown: 5 gives "read exception ", while 16 gives "(none)". All
    // four words together take 27 characters, well within the 64 of text.
    const uint8_t reg = (uint8_t)io->registered_for;
    char text[64] = "";
    if (reg & 1)
        strcat(text, "read ");
    if (reg & 2)
        strcat(text, "write ");
    if (reg & 4)
        strcat(text, "exception ");
    if (reg & 8)
        strcat(text, "other ");
    if ((reg & 0xF) == 0)
        strcat(text, "(none)");
    knl_dump__line(o, "  registered_for=%s\n", text);
    knl_dump__line(o, "  socket=%lld\n", (long long)io->sd);
    knl_dump__line(o, "  index=%d\n", io->index);
    knl_dump__line(o, "  prot=%d\n", (int)io->prot);
    knl_dump__line(o, "  listl_p=%p\n", (const void *)io->listl_p);
    knl_dump__line(o, "  type=%d\n", io->type);
    // Passing a null pointer to %s is undefined, hence the substitute text.
    knl_dump__line(o, "  objname=%s\n", io->objname != nullptr ? io->objname : "(null)");
    knl_dump__line(o, "  nodename=%p\n", (const void *)io->nodename);
    knl_dump__line(o, "  port=%u\n", io->port);
    knl_dump__line(o, "  lock=%u\n", io->lock);
    knl_dump__line(o, "  uhdl=%p\n", io->uhdl);
    knl_dump__line(o, "  revt=%u\n", (unsigned)io->revt);
    knl_dump__line(o, "  rsbs=%d\n", io->rsbs);
    knl_dump__line(o, "  wuhdl=%p\n", io->wuhdl);
    knl_dump__line(o, "  wevt=%u\n", (unsigned)io->wevt);
    knl_dump__line(o, "  wsbs=%d\n", io->wsbs);
    knl_dump__line(o, "  sevt=%u\n", (unsigned)io->sevt);
    knl_dump__line(o, "  ssbs=%d\n", io->ssbs);
    knl_dump__line(o, "  knl_cfl=%u\n", io->knl_cfl);
    knl_dump__line(o, "  evtblk\n");
    knl_dump__line(o, "    knllhdl\n");
    knl_dump__line(o, "      io_han=%p\n", (void *)(uintptr_t)io->evtblk.knlhdl.io_han);
    knl_dump__line(o, "      magic=%u\n", io->evtblk.knlhdl.magic);
    knl_dump__line(o, "    usrhdl=%p\n", io->evtblk.usrhdl);
    knl_dump__line(o, "    status=%d\n", (int)io->evtblk.status);
    knl_dump__line(o, "    datptr=%p\n", io->evtblk.datptr);
    knl_dump__line(o, "    datlen=%u\n", (unsigned)io->evtblk.datlen);
    knl_dump__line(o, "    ev_type=%d\n", io->evtblk.ev_type);
    // The bytes are shown one by one in memory order, so no byte order is assumed for the length
    // they hold.
    knl_dump__line(o, "  lenbuf=%hhu %hhu %hhu %hhu\n", io->lenbuf[0], io->lenbuf[1], io->lenbuf[2],
                   io->lenbuf[3]);
    knl_dump__line(o, "  msglen=%d\n", io->msglen);
    knl_dump__line(o, "  msgptr=%p\n", (const void *)io->msgptr);
    knl_dump__line(o, "  bufsiz=%d\n", io->bufsiz);
    knl_dump__line(o, "  curlen=%d\n", io->curlen);
    knl_dump__line(o, "  wlen=%d\n", io->wlen);
    knl_dump__line(o, "  wleft=%d\n", io->wleft);
    knl_dump__line(o, "  wptr=%p\n", (const void *)io->wptr);
    knl_dump__line(o, "  wlenb=%hhu %hhu %hhu %hhu\n", io->wlenb[0], io->wlenb[1], io->wlenb[2], io->wlenb[3]);
    knl_dump__line(o, "  cdat=%p\n", io->cdat);
    knl_dump__line(o, "  clen=%d\n", io->clen);
    knl_dump__line(o, "  magic=%u\n", io->magic);
    knl_dump__line(o, "  con_pid=%d\n", io->con_pid);
    knl_dump__line(o, "  sel_opt=%u\n", io->sel_opt);
    knl_dump__line(o, "  vsocket=%p\n", (const void *)io->vsocket);
    knl_dump__line(o, "  typ=%d\n", io->typ);
    knl_dump__line(o, "  sts=%d\n", io->sts);
    knl_dump__line(o, "  pip_flg=%d\n", io->pip_flg);
    // The pipe block of the original record is the child's two descriptors
    // here; the message buffers belong to the process layer's extension.
    knl_dump__line(o, "  pip\n");
    knl_dump__line(o, "    rmsg_p=%p\n", (void *)nullptr);
    knl_dump__line(o, "    wmsg_p=%p\n", (void *)nullptr);
    // The labels rlen and rsize carry descriptor numbers here, not lengths.
    knl_dump__line(o, "    rlen=%d\n", io->pip[0]);
    knl_dump__line(o, "    rsize=%d\n", io->pip[1]);
    knl_dump__line(o, "    wlen=%d\n", 0);
    knl_dump__line(o, "    pipe_type=%d\n", io->typ);
    knl_dump__line(o, "    role=%d\n", 0);
    knl_dump__line(o, "  hptr=%p\n", io->hptr);
    knl_dump__line(o, "  hlen=%u\n", (unsigned)io->hlen);
    knl_dump__line(o, "  rptr=%p\n", io->rptr);
    knl_dump__line(o, "  rlen=%u\n", (unsigned)io->rlen);
    knl_dump__line(o, "  pid=%u\n", (unsigned)io->pid);
    knl_dump__line(o, "  wpending=%d\n", io->wpending);
    knl_dump__line(o, "  send_rejected=%d\n", io->send_rejected);
    knl_dump__line(o, "  open_flags=%u\n", io->open_flags);
    knl_dump__line(o, "  filename=%p\n", (const void *)io->filename);
    knl_dump__line(o, "  bReadConnectData=%d\n", io->bReadConnectData);
    knl_dump__line(o, "  ipAddrIndex=%u\n", io->ipAddrIndex);
    knl_dump__line(o, "  ipc_partner_id=%u\n", io->ipc_partner_id);
}

} // namespace

// The process kind is accepted but has no effect on the output. A missing sink or write function
// makes the call do nothing.
void knl_dump_io_handles(uint32_t, cifshow_dump_sink_t *sink)
{
    if (sink == nullptr || sink->write == nullptr)
        return;
    knl_dump__out_t o = {sink};
    // The next handle is looked up from the one just written, so the sink must not close or free
    // handles while it takes the text.
    for (IO_HANDLE *io = knl_net_first_handle(); io != nullptr; io = knl_net_next_handle(io))
        knl_dump__handle(o, io);
}
