// The registry (a read-only INI file), error texts, libraries.
//
// The registry file is outside input: anybody who can write the node's root
// directory can write it, and a bad line must never take a process down or
// bend a value.  So the parser never cuts: a line, name or value over its
// limit is ignored as a whole, the first of duplicate entries wins, and
// entries outside a valid section header belong to no key.
#include "knl/knl_w32.h"

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_int.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Socket error numbers and their texts.

struct knl_w32__sock_err_t {
    uint32_t number;
    const char *text;
};

// Searched from top to bottom, so the order of rows has no effect on the result. The small numbers
// 6, 8 and 87 are also errno values on Linux, where knl_w32_get_error_text gives the system's text
// for them; these rows are seen only through a direct call of knl_w32_socket_error_text.
constexpr knl_w32__sock_err_t knl_w32__sock_errs[] = {
    {10013, "WSAEACCES, Permission denied."},
    {10048, "WSAEADDRINUSE, Address already in use."},
    {10049, "WSAEADDRNOTAVAIL, Cannot assign requested address."},
    {10047, "WSAEAFNOSUPPORT, Address family not supported by protocol family."},
    {10037, "WSAEALREADY, Operation already in progress."},
    {10053, "WSAECONNABORTED, Software caused connection abort."},
    {10061, "WSAECONNREFUSED, Connection refused."},
    {10054, "WSAECONNRESET, Connection reset by peer."},
    {10014, "WSAEFAULT, Bad address."},
    {10064, "WSAEHOSTDOWN, Host is down."},
    {10065, "WSAEHOSTUNREACH, No route to host."},
    {10036, "WSAEINPROGRESS, Operation now in progress."},
    {10004, "WSAEINTR, Interrupted function call."},
    {10022, "WSAEINVAL, Invalid argument."},
    {10056, "WSAEISCONN, Socket is already connected."},
    {10024, "WSAEMFILE, Too many open files."},
    {10040, "WSAEMSGSIZE, Message too long."},
    {10050, "WSAENETDOWN, Network is down."},
    {10052, "WSAENETRESET, Network dropped connection on reset."},
    {10051, "WSAENETUNREACH, Network is unreachable."},
    {10055, "WSAENOBUFS, No buffer space available."},
    {10042, "WSAENOPROTOOPT, Bad protocol option."},
    {10057, "WSAENOTCONN, Socket is not connected."},
    {10038, "WSAENOTSOCK, Socket operation on non-socket."},
    {10045, "WSAEOPNOTSUPP, Operation not supported."},
    {10046, "WSAEPFNOSUPPORT, Protocol family not supported."},
    {10067, "WSAEPROCLIM, Too many processes."},
    {10043, "WSAEPROTONOSUPPORT, Protocol not supported."},
    {10041, "WSAEPROTOTYPE, Protocol wrong type for socket."},
    {10058, "WSAESHUTDOWN, Cannot send after socket shutdown."},
    {10044, "WSAESOCKTNOSUPPORT, Socket type not supported."},
    {10060, "WSAETIMEDOUT, Connection timed out."},
    {10035, "WSAEWOULDBLOCK, Resource temporarily unavailable."},
    {11001, "WSAHOST_NOT_FOUND, Host not found."},
    {6, "WSA_INVALID_HANDLE, Specified event object handle is invalid."},
    {87, "WSA_INVALID_PARAMETER, One or more parameters are invalid."},
    {997, "WSA_IO_PENDING, Overlapped operations will complete later."},
    {996, "WSA_IO_INCOMPLETE, Overlapped I/O event object not in signaled state."},
    {8, "WSA_NOT_ENOUGH_MEMORY, Insufficient memory available."},
    {10093, "WSANOTINITIALISED, Successful WSAStartup not yet performed."},
    {11004, "WSANO_DATA, Valid name, no data record of requested type."},
    {11003, "WSANO_RECOVERY, This is a non-recoverable error."},
    {10107, "WSASYSCALLFAILURE, System call failure."},
    {10091, "WSASYSNOTREADY, Network subsystem is unavailable."},
    {11002, "WSATRY_AGAIN, Non-authoritative host not found."},
    {10092, "WSAVERNOTSUPPORTED, WINSOCK.DLL version out of range."},
    {10101, "WSAEDISCON, Graceful shutdown in progress."},
    {995, "WSA_OPERATION_ABORTED, Overlapped operation aborted."},
};
static_assert(sizeof knl_w32__sock_errs / sizeof knl_w32__sock_errs[0] == 48,
              "48 socket error texts");

// Drops trailing carriage returns and line feeds.
void knl_w32__trim_line_end(char *text)
{
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = '\0';
}

// ---------------------------------------------------------------------------
// INI parser.

bool knl_w32__is_blank(char c)
{
    // The carriage return counts as a blank, so files with CR LF line ends parse like files with
    // plain LF. A line feed can't occur here because the parser has already split the text at it.
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Folds ASCII letters only and ignores the locale, so a key matches the same way in each process.
// Bytes from 0x80 up stay as they are: accented letters in a name must match byte for byte.
char knl_w32__lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

bool knl_w32__equal_nocase(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (knl_w32__lower(*a) != knl_w32__lower(*b))
            return false;
    // The loop stops at the end of the shorter text, so this is true only when both ended
    // together: "ROOT" against "ROOTS" compares '\0' with 'S' and fails.
    return *a == *b;
}

// Trims blanks on both sides of [*pb, *pe).
void knl_w32__trim(const char **pb, const char **pe)
{
    while (*pb < *pe && knl_w32__is_blank(**pb))
        (*pb)++;
    while (*pe > *pb && knl_w32__is_blank((*pe)[-1]))
        (*pe)--;
}

// Copies [b, e) into out (max + 1 bytes); false when longer than max.
bool knl_w32__take(const char *b, const char *e, char *out, size_t max)
{
    // The caller's range holds no NUL byte, since the parser drops lines that contain one. Hence
    // strlen on the copy gives back n, which the callbacks rely on.
    size_t n = (size_t)(e - b);
    if (n > max)
        return false;
    memcpy(out, b, n);
    out[n] = '\0';
    return true;
}

// Carries one look-up through the parser's callback. The pointers are borrowed from the caller of
// knl_w32_ini_lookup and need to live only as long as that call.
struct knl_w32__lookup_ctx_t {
    const char *section;
    const char *name;
    char *buf;
    size_t size;
    int32_t length; // -1 until found
};

int knl_w32__lookup_cb(void *vctx, const char *section, const char *name, const char *value)
{
    auto *ctx = static_cast<knl_w32__lookup_ctx_t *>(vctx);
    // A section header arrives with a null name and must be sorted out first, before the name is
    // compared. Sections with the same name act as one: a miss in the first goes on to the next.
    if (name == nullptr || !knl_w32__equal_nocase(section, ctx->section) ||
        !knl_w32__equal_nocase(name, ctx->name))
        return 0;
    // The first entry wins, whether or not it fits: a later duplicate is
    // never taken in its place.
    size_t n = strlen(value);
    // size includes the terminator, so a value of 7 characters needs a size of 8. When it does not
    // fit, length stays -1 and buf stays empty, which the caller can't tell from a missing entry.
    if (n + 1 <= ctx->size) {
        memcpy(ctx->buf, value, n + 1);
        ctx->length = (int32_t)n;
    }
    return 1;
}

// The child component of a section below key ("key\\child\\..."), or
// false when the section is not below key.
bool knl_w32__child_of(const char *section, const char *key, size_t key_len,
                       const char **child, size_t *child_len)
{
    // The length test comes first because it makes reading section[key_len] valid. With the key
    // "A\B" (key_len 3), the section "A\B\C\D" passes and yields the child "C"; "A\B" itself and
    // "A\B\" are too short, and "A\BX\C" fails at the separator.
    if (strlen(section) <= key_len + 1 || section[key_len] != '\\')
        return false;
    for (size_t i = 0; i < key_len; i++)
        if (knl_w32__lower(section[i]) != knl_w32__lower(key[i]))
            return false;
    const char *c = section + key_len + 1;
    const char *end = strchr(c, '\\');
    size_t n = end ? (size_t)(end - c) : strlen(c);
    // Two backslashes in a row, as in "A\B\\D", would give an empty child. It is refused, because
    // a subkey of length 0 would look like the end of the enumeration to the caller.
    if (n == 0)
        return false;
    *child = c;
    *child_len = n;
    return true;
}

} // namespace

// An open enumeration: the distinct subkey names, collected when the key
// was opened, one after the other with their terminators.
struct knl_w32_regkey_t {
    // Owned by the handle and freed with it in knl_w32__close_key. With the subkeys "AB" and "C"
    // it holds "AB\0C\0", so reaching entry i means stepping over i terminators.
    char *names;
    uint32_t count;
};

// Walks the image once, line by line, and hands each valid header or entry to cb straight away.
// The section, name and value passed to cb sit in buffers on this stack frame that later lines
// overwrite, so a callback that wants to keep them must copy them.
int knl_w32_ini_parse(const char *data, size_t len, knl_w32_ini_cb_t cb, void *ctx,
                      knl_w32_ini_stats_t *stats)
{
    knl_w32_ini_stats_t local = {};
    knl_w32_ini_stats_t *st = stats ? stats : &local;
    *st = knl_w32_ini_stats_t{};
    // Current section; valid is false before the first header and after a
    // malformed one, so that entries never slip into the previous section.
    char section[KNL_W32_INI_MAX_NAME + 1] = "";
    bool valid = false;
    char name[KNL_W32_INI_MAX_NAME + 1];
    char value[KNL_W32_INI_MAX_VALUE + 1];

    const char *p = data;
    const char *end = data + len;
    // A byte-order mark in front of the first line is not part of it.
    if (len >= 3 && (unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB &&
        (unsigned char)p[2] == 0xBF)
        p += 3;
    // Each pass moves p behind the line before anything is checked, so each continue below goes on
    // with the next line. A last line without a line feed is still parsed, and a final line feed
    // does not add an empty line to the count.
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        const char *le = nl ? nl : end;
        const char *b = p;
        const char *e = le;
        p = nl ? nl + 1 : end;
        st->lines++;
        // The limit applies to the raw line, with its blanks, carriage return and comment text:
        // 4095 bytes pass, 4096 do not. The NUL test has to come before any copy, since a NUL
        // inside a name would make it compare as a shorter one.
        if ((size_t)(e - b) > KNL_W32_INI_MAX_LINE || memchr(b, '\0', (size_t)(e - b))) {
            st->malformed++;
            continue;
        }
        knl_w32__trim(&b, &e);
        // Only a line that starts with ';' or '#' is a comment. Behind a value these characters
        // belong to the value.
        if (b == e || *b == ';' || *b == '#')
            continue;
        if (*b == '[') {
            // "[name]" and nothing behind it but blanks.
            const char *close = static_cast<const char *>(memchr(b, ']', (size_t)(e - b)));
            const char *nb = b + 1;
            const char *ne = close;
            if (close != nullptr)
                knl_w32__trim(&nb, &ne);
            // The first ']' ends the name, so a name can't contain one, and "[a]b]" is malformed
            // because text follows it. Testing close first keeps the null ne out of the later
            // conditions. A failed take leaves the old name in section, so valid has to be cleared
            // below.
            if (close == nullptr || close + 1 != e || nb == ne ||
                !knl_w32__take(nb, ne, section, KNL_W32_INI_MAX_NAME)) {
                valid = false;
                st->malformed++;
                continue;
            }
            valid = true;
            st->sections++;
            if (cb != nullptr && cb(ctx, section, nullptr, nullptr) != 0)
                return 1;
            continue;
        }
        // Splits at the first '=', so a name can't contain one but a value can: "a=b=c" gives the
        // name "a" and the value "b=c".
        const char *eq = static_cast<const char *>(memchr(b, '=', (size_t)(e - b)));
        if (eq == nullptr || !valid) {
            st->malformed++;
            continue;
        }
        const char *kb = b, *ke = eq, *vb = eq + 1, *ve = e;
        knl_w32__trim(&kb, &ke);
        knl_w32__trim(&vb, &ve);
        // A value in double quotes keeps its blanks; the quotes go.
        if (ve - vb >= 2 && *vb == '"' && ve[-1] == '"') {
            vb++;
            ve--;
        }
        // Only the name must not be empty; "ROOT=" is counted as an entry with the value "". The
        // length limit on the value applies after the quotes are gone.
        if (kb == ke || !knl_w32__take(kb, ke, name, KNL_W32_INI_MAX_NAME) ||
            !knl_w32__take(vb, ve, value, KNL_W32_INI_MAX_VALUE)) {
            st->malformed++;
            continue;
        }
        st->entries++;
        if (cb != nullptr && cb(ctx, section, name, value) != 0)
            return 1;
    }
    return 0;
}

int32_t knl_w32_ini_lookup(const char *data, size_t len, const char *section, const char *name,
                           char *buf, size_t size)
{
    if (buf != nullptr && size > 0)
        buf[0] = '\0';
    if (data == nullptr || section == nullptr || name == nullptr || buf == nullptr || size == 0)
        return -1;
    knl_w32__lookup_ctx_t ctx = {section, name, buf, size, -1};
    // The return value is not needed: a stop without a fitting value and a walk to the end without
    // a match both leave ctx.length at -1.
    knl_w32_ini_parse(data, len, knl_w32__lookup_cb, &ctx, nullptr);
    return ctx.length;
}

// Built anew on each call, so a changed ZEB_DIRECTORY takes effect at once. The buffer is shared:
// the next call overwrites the text, and concurrent calls write to the same memory. An empty
// result means the path did not fit.
const char *knl_w32_ini_path(void)
{
    static char path[4096];
    const char *dir = getenv("ZEB_DIRECTORY");
    if (dir == nullptr)
        dir = knl_file_default_root();
    size_t n = strlen(dir);
    // Adds the slash only where it is missing: "/srv/node" and "/srv/node/" both give
    // "/srv/node/zeb.ini". A variable that is set but empty gives "/zeb.ini", not the default
    // root.
    const char *sep = (n > 0 && dir[n - 1] == '/') ? "" : "/";
    if (snprintf(path, sizeof path, "%s%s%s", dir, sep, KNL_W32_INI_NAME) >= (int)sizeof path)
        path[0] = '\0';
    return path;
}

char *knl_w32_ini_read_file(size_t *len)
{
    *len = 0;
    const char *path = knl_w32_ini_path();
    if (path[0] == '\0')
        return nullptr;
    // O_NONBLOCK matters when the path names a FIFO: a plain open would wait for a writer, and the
    // file type can only be checked on the open descriptor.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        ZEB_TRACE(env_sbs_knl, "W32:registry?%s, open(%.128s)", strerror(errno), path);
        return nullptr;
    }
    struct stat st;
    // Checks the open descriptor and not the path, so the file judged is the file read. The size
    // limit comes before the allocation and bounds the memory a look-up can take.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t)KNL_W32_INI_MAX_FILE) {
        ZEB_TRACE(env_sbs_knl, "W32:registry?not a regular file of at most %u bytes (%.128s)",
                  KNL_W32_INI_MAX_FILE, path);
        close(fd);
        return nullptr;
    }
    // One byte more than the file for the terminator. An empty file therefore gives a valid empty
    // buffer with *len 0, which differs from the null pointer of a failure.
    size_t cap = (size_t)st.st_size + 1;
    char *data = static_cast<char *>(RDM_MALLOC(env_sbs_knl, cap));
    size_t got = 0;
    // The file may grow while we read: never more than we sized for.
    while (got < cap - 1) {
        ssize_t r = read(fd, data + got, cap - 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            ZEB_TRACE(env_sbs_knl, "W32:registry?%s, read(%.128s)", strerror(errno), path);
            close(fd);
            RDM_FREE(env_sbs_knl, data);
            return nullptr;
        }
        // The file became shorter after fstat. What was read so far counts as the content, and
        // *len reports got, not the earlier size.
        if (r == 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    data[got] = '\0';
    *len = got;
    return data;
}

// Reads and parses the whole file on each call, so an edit shows up in the next look-up. The
// result 0 also stands for an entry that exists with an empty value. When subkey is null, buf is
// left untouched.
uint32_t knl_w32_get_zeb_registry_entry(const char *subkey, char *buf, uint32_t size)
{
    if (subkey == nullptr || buf == nullptr || size == 0)
        return 0;
    buf[0] = '\0';
    size_t len;
    char *data = knl_w32_ini_read_file(&len);
    if (data == nullptr) {
        ZEB_TRACE(env_sbs_knl, "W32:knl_w32_get_zeb_registry_entry?%s, RegOpenKeyEx(%.128s)",
                  "no registry file", subkey);
        return 0;
    }
    int32_t n = knl_w32_ini_lookup(data, len, KNL_W32_PRODUCT_KEY, subkey, buf, size);
    RDM_FREE(env_sbs_knl, data);
    if (n < 0) {
        ZEB_TRACE(env_sbs_knl, "W32:knl_w32_get_zeb_registry_entry?%s, RegEnumValue(%.128s, %.128s)",
                  "no such value or too long", KNL_W32_PRODUCT_KEY, subkey);
        return 0;
    }
    return (uint32_t)n;
}

uint32_t knl_w32_get_registry_entry(const char *key, const char *value_name, char *buf,
                                    uint32_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    // Cleared before the key and name are checked, so buf is a valid empty string on each failure
    // path after this point.
    buf[0] = '\0';
    if (key == nullptr || value_name == nullptr)
        return 0;
    size_t len;
    char *data = knl_w32_ini_read_file(&len);
    if (data == nullptr) {
        ZEB_TRACE(env_sbs_knl, "W32:knl_w32_get_registry_entry?%s, RegOpenKeyEx(%.128s)",
                  "no registry file", key);
        return 0;
    }
    int32_t n = knl_w32_ini_lookup(data, len, key, value_name, buf, size);
    RDM_FREE(env_sbs_knl, data);
    if (n < 0) {
        ZEB_TRACE(env_sbs_knl, "W32:knl_w32_get_registry_entry?%s, RegQueryValueEx(%.128s, %.128s)",
                  "no such value or too long", key, value_name);
        return 0;
    }
    return (uint32_t)n;
}

namespace {

// Subkeys of one key are collected at most this many; the rest are not
// enumerated (the registry file is small, and the walk below is quadratic).
constexpr uint32_t knl_w32__max_subkeys = 1024;

// State of the walk that gathers subkeys. key_exists is kept apart from count, because a key with
// a section but without subkeys must open successfully and enumerate nothing.
struct knl_w32__collect_t {
    const char *key;
    size_t key_len;
    bool key_exists;
    char *names; // capacity: the file's length + 1
    size_t used;
    uint32_t count;
};

int knl_w32__collect_cb(void *vctx, const char *section, const char *name, const char *)
{
    auto *ctx = static_cast<knl_w32__collect_t *>(vctx);
    // Only headers matter here; returning 0 for entries, and for everything else below, makes the
    // parser go through the whole file.
    if (name != nullptr)
        return 0;
    const char *c;
    size_t n;
    if (knl_w32__equal_nocase(section, ctx->key))
        ctx->key_exists = true;
    if (!knl_w32__child_of(section, ctx->key, ctx->key_len, &c, &n))
        return 0;
    // A key exists even when only a section below it is present: "[A\B]" alone makes "A" a key.
    // This is set before the limit test, so the limit never hides the key.
    ctx->key_exists = true;
    if (ctx->count >= knl_w32__max_subkeys)
        return 0;
    const char *q = ctx->names;
    // Compares with the names collected so far, without regard to case. "[K\A]", "[K\a\X]" and
    // "[K\A\Y]" together give the single subkey "A", in the spelling of its first appearance.
    for (uint32_t i = 0; i < ctx->count; i++) {
        size_t qn = strlen(q);
        bool same = qn == n;
        for (size_t j = 0; j < n && same; j++)
            same = knl_w32__lower(q[j]) == knl_w32__lower(c[j]);
        if (same)
            return 0;
        q += qn + 1;
    }
    // Each child is a piece of a section name of the file, so the names
    // never need more room than the file has bytes.
    memcpy(ctx->names + ctx->used, c, n);
    ctx->names[ctx->used + n] = '\0';
    ctx->used += n + 1;
    ctx->count++;
    return 0;
}

void knl_w32__close_key(knl_w32_regkey_t **p_key)
{
    if (*p_key != nullptr) {
        if ((*p_key)->names != nullptr)
            RDM_FREE(env_sbs_knl, (*p_key)->names);
        RDM_FREE(env_sbs_knl, *p_key);
        *p_key = nullptr;
    }
}

// Opens the key: NULL when the file or the key is missing.
knl_w32_regkey_t *knl_w32__open_key(const char *key_name)
{
    // The parser never reports a section name above this limit, so a longer key can't match and
    // the file need not be read. Excluding the empty key also keeps sections that start with a
    // backslash from being taken as its children.
    if (key_name == nullptr || key_name[0] == '\0' || strlen(key_name) > KNL_W32_INI_MAX_NAME)
        return nullptr;
    size_t len;
    char *data = knl_w32_ini_read_file(&len);
    if (data == nullptr)
        return nullptr;
    knl_w32__collect_t ctx = {};
    ctx.key = key_name;
    ctx.key_len = strlen(key_name);
    ctx.names = static_cast<char *>(RDM_MALLOC(env_sbs_knl, len + 1));
    knl_w32_ini_parse(data, len, knl_w32__collect_cb, &ctx, nullptr);
    // The names were copied by the callback, so the file image can go now. The handle is a
    // snapshot: later changes to the file show only after the key is closed and opened again.
    RDM_FREE(env_sbs_knl, data);
    if (!ctx.key_exists) {
        RDM_FREE(env_sbs_knl, ctx.names);
        return nullptr;
    }
    auto *key = static_cast<knl_w32_regkey_t *>(RDM_CALLOC(env_sbs_knl, sizeof(knl_w32_regkey_t)));
    key->names = ctx.names;
    key->count = ctx.count;
    return key;
}

} // namespace

// One call does one step, chosen by *p_key and *p_index. With two subkeys, the first call opens
// the key and returns name 0, the second returns name 1, the third returns 0 and resets the index,
// and the fourth closes the handle. A key without subkeys returns 0 on the first call but leaves
// the handle open, so look at *p_key and not at the result to see whether a closing call is due.
uint32_t knl_w32_get_registry_entry_subkey(knl_w32_subkey_args_t *a)
{
    if (a == nullptr || a->p_key == nullptr || a->p_index == nullptr)
        return 0;
    if (a->name_buffer != nullptr && a->buffer_size > 0)
        a->name_buffer[0] = '\0';
    // key_name picks the key only here. While the handle is open it appears only in trace texts,
    // and changing it does not switch keys.
    if (*a->p_key == nullptr) {
        *a->p_key = knl_w32__open_key(a->key_name);
        if (*a->p_key == nullptr) {
            ZEB_TRACE(env_sbs_knl, "W32:knl_w32_get_registry_entry_subkey?%s, RegOpenKeyEx(%.128s)",
                      "no such key", a->key_name ? a->key_name : "(null)");
            return 0;
        }
    } else if (*a->p_index == 0) {
        knl_w32__close_key(a->p_key);
        return 0;
    }
    knl_w32_regkey_t *key = *a->p_key;
    // Advanced before the end test, so an open handle with index 0 can only mean a finished or
    // stopped enumeration. That is what the branch above takes as the request to close.
    uint32_t index = (*a->p_index)++;
    if (index >= key->count) {
        *a->p_index = 0;
        return 0;
    }
    const char *name = key->names;
    for (uint32_t i = 0; i < index; i++)
        name += strlen(name) + 1;
    size_t n = strlen(name);
    if (a->name_buffer == nullptr || n + 1 > a->buffer_size) {
        ZEB_TRACE(env_sbs_knl, "W32:knl_get_registry_entry_subkey?%s, RegEnumKeyEx(%.128s %u)",
                  "name buffer too small", a->key_name ? a->key_name : "(null)", index);
        // Unlike the normal end, this closes the handle at once. The state is then the same as
        // before the first call, so another call would open the key again and start over.
        knl_w32__close_key(a->p_key);
        *a->p_index = 0;
        return 0;
    }
    memcpy(a->name_buffer, name, n + 1);
    return (uint32_t)n;
}

// ---------------------------------------------------------------------------
// Error texts.

const char *knl_w32_socket_error_text(uint32_t error)
{
    for (const auto &e : knl_w32__sock_errs)
        if (e.number == error)
            return e.text;
    return nullptr;
}

char *knl_w32_get_error_text(uint32_t error, char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    // strerrordesc_np tells whether the system knows the number at all
    // (strerror_r makes up "Unknown error N" for every other number); the
    // text itself comes from strerror_r, in the process's language.
    if (error <= (uint32_t)INT32_MAX && strerrordesc_np((int)error) != nullptr) {
        char tmp[256];
        // This is the GNU form of strerror_r, which returns the text and may leave tmp unused, so
        // t has to be printed and not tmp. Unlike a socket text, a system text that is too long is
        // cut to size.
        const char *t = strerror_r((int)error, tmp, sizeof tmp);
        snprintf(buf, size, "%s", t);
        knl_w32__trim_line_end(buf);
        return buf;
    }
    int lookup_error = EINVAL;
    const char *sock = knl_w32_socket_error_text(error);
    if (sock != nullptr && strlen(sock) < size) {
        memcpy(buf, sock, strlen(sock) + 1);
        knl_w32__trim_line_end(buf);
        return buf;
    }
    // Also reached when a socket text exists but does not fit. The longest fall-back text has 43
    // characters, with a ten-digit error and the two digits of EINVAL, so the minimum leaves room
    // to spare.
    KNL_ASSERT(size >= KNL_W32_ERROR_TEXT_MIN);
    snprintf(buf, size, "*No message text found for %lu (%lu)*", (unsigned long)error,
             (unsigned long)lookup_error);
    return buf;
}

// ---------------------------------------------------------------------------
// Libraries.

namespace {

void knl_w32__clear_symbols(knl_w32_symbol_t *symbols)
{
    if (symbols == nullptr)
        return;
    for (knl_w32_symbol_t *s = symbols; s->name != nullptr; s++) {
        void *none = nullptr;
        // p_function is the address of a function pointer of unknown type, so the value is copied
        // bytewise instead of written through a cast pointer type. This needs function and data
        // pointers of the same size, as POSIX systems with dlsym have.
        if (s->p_function != nullptr)
            memcpy(s->p_function, &none, sizeof none);
    }
}

// A load failure: operator log when asked for, else the trace.
void knl_w32__report(int report, const char *text, unsigned line_no)
{
    if (report) {
        knl_log_system(__FILE_NAME__, line_no, "knl_w32_load_library", "%s", text);
    } else {
        ZEB_TRACE(env_sbs_knl, "W32:%s", text);
    }
}

} // namespace

uint32_t knl_w32_load_library(void **p_module, const char *file, knl_w32_symbol_t *symbols,
                              int report)
{
    if (p_module == nullptr)
        return EINVAL;
    *p_module = nullptr;
    // Done before any check can fail, so that pointers left from an earlier load are gone on the
    // early error returns as well.
    knl_w32__clear_symbols(symbols);
    char text[1100];
    // A relative path with a directory would be looked up from the current
    // directory; only absolute paths and bare names (the system's library
    // search, which does not look there) are taken.
    if (file == nullptr || file[0] == '\0' || (file[0] != '/' && strchr(file, '/') != nullptr)) {
        snprintf(text, sizeof text, "%s, %s load failure",
                 "library path must be absolute or a bare name", file ? file : "(null)");
        knl_w32__report(report, text, __LINE__);
        return EINVAL;
    }
    errno = 0;
    void *h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        // dlopen reports through dlerror and need not set errno, hence the reset before the call
        // and ENOENT when it is still 0. It is saved at once because the calls below may change
        // it.
        uint32_t rc = errno != 0 ? (uint32_t)errno : (uint32_t)ENOENT;
        const char *why = dlerror();
        // The cap of 900 on the reason leaves nearly 200 bytes of text for the file name behind
        // it.
        snprintf(text, sizeof text, "%.900s, %s load failure", why ? why : "dlopen failed", file);
        knl_w32__report(report, text, __LINE__);
        return rc;
    }
    *p_module = h;
    for (knl_w32_symbol_t *s = symbols; s != nullptr && s->name != nullptr; s++) {
        // Drops any older message, so that the dlerror call after a failed dlsym reports this
        // symbol. Without it, a symbol whose address is null could be logged with an unrelated
        // reason.
        dlerror();
        void *addr = dlsym(h, s->name);
        // A single missing symbol fails the whole load. An entry with a null p_function is still
        // looked up, so it can demand that a symbol exists without storing its address.
        if (addr == nullptr) {
            const char *why = dlerror();
            snprintf(text, sizeof text, "%.900s, GetProcAddress(%s) failure",
                     why ? why : "symbol is NULL", s->name);
            knl_w32__report(report, text, __LINE__);
            // Needs *p_module, which is why the handle is stored before the symbols are resolved.
            // It returns early when dlclose fails, so the lines below repeat the clearing for that
            // case.
            knl_w32_unload_library(p_module, file, symbols);
            // The library stays unloaded even when dlclose failed: the
            // caller sees NULL and no function pointers.
            *p_module = nullptr;
            knl_w32__clear_symbols(symbols);
            return ENOENT;
        }
        if (s->p_function != nullptr)
            memcpy(s->p_function, &addr, sizeof addr);
    }
    ZEB_TRACE(env_sbs_knl, "W32:LoadLibrary(%s)", file);
    return 0;
}

void knl_w32_unload_library(void **p_module, const char *file, knl_w32_symbol_t *symbols)
{
    if (p_module == nullptr || *p_module == nullptr)
        return;
    // On failure the handle and the function pointers stay as they were, so the caller can still
    // use the library or try again. They are cleared only after success, when the code they point
    // to may no longer be mapped.
    if (dlclose(*p_module) != 0) {
        const char *why = dlerror();
        KNL_LOG_SYSTEM("%.900s, FreeLibrary(%s %p) failure", why ? why : "dlclose failed",
                           file ? file : "(null)", *p_module);
        return;
    }
    *p_module = nullptr;
    knl_w32__clear_symbols(symbols);
    ZEB_TRACE(env_sbs_knl, "W32:FreeLibrary(%s)", file ? file : "(null)");
}

int knl_w32_is_service_started(const char *service)
{
    ZEB_TRACE(env_sbs_knl, "W32:knl_w32_is_service_started(%s) %s Type %u",
              service ? service : "(null)", "NO", 0u);
    return 0;
}

uint32_t knl_w32_wide_to_narrow(const wchar_t *wide, uint32_t len, char *out, uint32_t *size)
{
    if (size == nullptr)
        return EINVAL;
    // *size is both input and output, so the capacity is saved before it is set to 0. Each error
    // return below then reports 0 bytes, although out may already hold the characters converted
    // before the error.
    uint32_t cap = *size;
    *size = 0;
    if (wide == nullptr && len > 0)
        return EINVAL;
    uint32_t n = 0;
    for (uint32_t i = 0; i < len; i++) {
        // A wchar_t is a 32-bit code point here, not a character to widen.
        uint32_t c = (uint32_t)wide[i]; // NOLINT(bugprone-signed-char-misuse)
        unsigned char enc[4];
        uint32_t k;
        // Surrogates are not joined into pairs but refused. A negative wchar_t has become a large
        // unsigned number by now and fails the first test.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return EILSEQ;
        if (c < 0x80) {
            enc[0] = (unsigned char)c;
            k = 1;
        } else if (c < 0x800) {
            enc[0] = (unsigned char)(0xC0 | (c >> 6));
            enc[1] = (unsigned char)(0x80 | (c & 0x3F));
            k = 2;
        } else if (c < 0x10000) {
            // The lead byte takes the top bits and each further byte six more: 0x20AC gives E2 82
            // AC. In the same way 0xE9 takes two bytes, C3 A9, and 0x1F600 takes four, F0 9F 98
            // 80.
            enc[0] = (unsigned char)(0xE0 | (c >> 12));
            enc[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            enc[2] = (unsigned char)(0x80 | (c & 0x3F));
            k = 3;
        } else {
            enc[0] = (unsigned char)(0xF0 | (c >> 18));
            enc[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            enc[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            enc[3] = (unsigned char)(0x80 | (c & 0x3F));
            k = 4;
        }
        // n never exceeds cap, so the subtraction can't wrap. A character is written whole or not
        // at all. A null out fails here at the first character, so it can't be used to ask for the
        // size needed.
        if (out == nullptr || cap - n < k)
            return E2BIG;
        memcpy(out + n, enc, k);
        n += k;
    }
    if (out != nullptr && n < cap)
        out[n] = '\0';
    *size = n;
    return 0;
}
