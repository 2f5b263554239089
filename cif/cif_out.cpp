// The output layer of the command language: one current line per process,
// tab expansion, lines broken at the output width, and each completed line
// handed to the sink of the process's role; buffering contexts for the
// command server and the ACP; and the message vectors that set a command's
// latest status.
#include "cif/cif_out.h"
#include "cif/cif_tio.h"
#include "mgmt/cif_show.h"

#include "knl/knl.h"
#include "knl/knl_tio.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <algorithm>
#include <utility>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The records of a buffering period: a header per context and its buffers
// as child records, kept in the order they were made.
struct cif_buffer_t;
struct cif_buffer_hdr_t {
    uint32_t seq_nr;           /* the buffering context number */
    cif_buffer_t *cached_last; /* the buffer being filled */
    uint32_t num_buffers;
    void *storage; /* the period owner's block, freed with the header */
};
struct cif_buffer_t {
    cif_buffer_hdr_t *only_parent;
    uint32_t max_length; /* always CIFOUTP_BUFFER_SIZE */
    uint32_t cur_length; /* at most max_length - 1 */
    char *buffer;        /* NUL-ended */
};

namespace {

constexpr int32_t cifoutp__dt_hdr = DDC_DTYPE(env_sbs_cif, 75);    /* 2715 */
constexpr int32_t cifoutp__dt_buffer = DDC_DTYPE(env_sbs_cif, 76); /* 2716 */
static_assert(cifoutp__dt_hdr == 2715 && cifoutp__dt_buffer == 2716, "record numbers");

// A completed line holds at most the width (10000) and a newline; the rest
// is room for the terminator.
constexpr size_t cifoutp__line_size = 10008;
// A drain stops after the buffer that takes its total above this, so the
// command server's loop turns between the parts of a long output.
constexpr uint32_t cifoutp__drain_limit = 16383;
// A block of lines handed to a block sink: at most this many bytes, unless
// one line alone is longer (a line holds at most cifoutp__line_size).
constexpr size_t cifoutp__block_size = 16384;

struct cifoutp__state_t {
    int16_t width = 80;
    int16_t tab_width = 8;
    int16_t column = 1; /* 1-based: where the next character goes */
    int html = 0;
    int (*line_writer)(const char *) = nullptr; /* HTML mode's writer */
    int buffering = 0;
    uint32_t context = 0;
    int16_t pending_indent = 0;
    // The line being built and the last one completed: a completed line
    // becomes the last one by trading the two, not by a copy.
    char lines[2][cifoutp__line_size] = {};
    char *line = lines[0];
    char *last_line = lines[1];
    cif_buffer_hdr_t *cached_hdr = nullptr;
    int types_defined = 0;
    // The command-line process's outcome; the servers' is the request's.
    zeb_status_t latest = ZEB_STS_OK;
    zeb_status_t *request_status = nullptr;
    cifoutp_request_sink_t request_sink = nullptr;
    cifoutp_request_block_sink_t request_block_sink = nullptr;
    void *request_ctx = nullptr;
    // The lines completed for the block sink and not yet handed on.
    size_t block_used = 0;
    char block[cifoutp__block_size + cifoutp__line_size] = {};
    uint64_t dropped_lines = 0;
    char redirect_path[4096] = {};
};

cifoutp__state_t cifoutp__st;

bool cifoutp__in_server(void)
{
    const uint32_t role = env_get_process_role();
    return role == env_role_comserv || role == env_role_acp;
}

/* ---- completing a line ---- */

// Hands the gathered lines to the block sink.  The block is emptied first:
// the sink may send a reply, and a reply flushes the block.
void cifoutp__hand_on_block(void)
{
    cifoutp__state_t &st = cifoutp__st;
    const size_t n = st.block_used;
    if (n == 0 || st.request_block_sink == nullptr) {
        st.block_used = 0;
        return;
    }
    st.block_used = 0;
    st.block[n] = '\0';
    st.request_block_sink(st.block, n, st.request_ctx);
}

// A requester shows a message line ("%ZEB-...") apart from the text around
// it (in HTML a break before the second of two in a row) and turns a CR at
// the end of a text into a newline, both judged per text it receives; so a
// message line travels alone and a line ending in CR ends its block, and a
// requester shows the blocks as it showed the lines one by one.
void cifoutp__block_line(const char *line, size_t len)
{
    cifoutp__state_t &st = cifoutp__st;
    const bool alone = len >= 5 && std::memcmp(line, "%ZEB-", 5) == 0;
    if (st.block_used > 0 && (alone || st.block_used + len > cifoutp__block_size))
        cifoutp__hand_on_block();
    std::memcpy(st.block + st.block_used, line, len);
    st.block_used += len;
    if (alone || (len > 0 && line[len - 1] == '\r'))
        cifoutp__hand_on_block();
}

void cifoutp__append_redirected(const char *text)
{
    // Opened per line without O_CREAT: a file removed meanwhile is not made
    // again, and a link put in its place is not followed.
    const int fd = ::open(cifoutp__st.redirect_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) {
            break;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void cifoutp__complete_line(bool newline)
{
    cifoutp__state_t &st = cifoutp__st;
    size_t len = static_cast<size_t>(st.column - 1);
    if (newline) {
        st.line[len++] = '\n';
    }
    st.line[len] = '\0';
    if (cifoutp__in_server()) {
        if (st.request_block_sink != nullptr) {
            cifoutp__block_line(st.line, len);
        } else if (st.request_sink != nullptr) {
            st.request_sink(st.line, st.request_ctx);
        } else {
            ++st.dropped_lines;
        }
    } else {
        if (st.html && st.line_writer != nullptr) {
            (void)st.line_writer(st.line);
        } else {
            cifoutp__line_sink(st.line);
        }
        if (st.redirect_path[0] != '\0') {
            cifoutp__append_redirected(st.line);
        }
    }
    st.column = 1;
    std::swap(st.line, st.last_line);
    st.line[0] = '\0';
}

void cifoutp__do_tab(void)
{
    cifoutp__state_t &st = cifoutp__st;
    const int32_t t = st.tab_width;
    const int32_t c = st.column;
    const int32_t stop = t * ((c - 1) / t + 1);
    if (stop > st.width) {
        cifoutp__complete_line(!st.html);
        return;
    }
    const int32_t spaces = stop - c + 1;
    std::memset(st.line + c - 1, ' ', static_cast<size_t>(spaces));
    st.column = static_cast<int16_t>(stop + 1);
}

// `following` is the character after the text (the first of the next
// string of the same call, else NUL): a line that fills the width just
// before a newline is not completed twice.
void cifoutp__direct_write(const char *text, char following = '\0')
{
    cifoutp__state_t &st = cifoutp__st;
    const bool server = cifoutp__in_server();
    for (const char *p = text; *p != '\0'; ++p) {
        const char ch = *p;
        // A run of plain characters goes into the line in one copy, up to
        // the width: only its last character can reach the width.
        const size_t room = st.column <= st.width ? static_cast<size_t>(st.width - st.column + 1) : 0;
        if (ch != '\t' && ch != '\n' && ch != '\x11' && room > 1) {
            size_t run = std::strcspn(p, "\t\n\x11");
            if (run > room)
                run = room;
            std::memcpy(st.line + st.column - 1, p, run);
            st.column = static_cast<int16_t>(st.column + run);
            p += run - 1;
            const char next = p[1] != '\0' ? p[1] : following;
            if (st.column > st.width && next != '\n') {
                cifoutp__complete_line(!st.html);
            }
            continue;
        }
        if (ch == '\t') {
            cifoutp__do_tab();
        } else if (ch == '\n') {
            cifoutp__complete_line(true);
            continue;
        } else {
            // DC1 is a TAB that the layer does not expand: the terminal
            // moves to its own stop.  Servers pass it on for their requester.
            st.line[st.column - 1] = (ch == '\x11' && !server) ? '\t' : ch;
            ++st.column;
        }
        const char next = p[1] != '\0' ? p[1] : following;
        if (st.column > st.width && next != '\n') {
            cifoutp__complete_line(!st.html);
        }
    }
}

/* ---- buffering ---- */

void cifoutp__define_types(void)
{
    if (cifoutp__st.types_defined) {
        return;
    }
    static const char *const hdr_d[] = {"%ULseq_nr", "%O(cif_buffer_t)*cached_last", "%ULnum_buffers",
                                        "%UB*storage", ""};
    static const char *const buf_d[] = {"%O(cif_buffer_hdr_t)*only_parent", "%ULmax_length", "%ULcur_length",
                                        "%C*buffer", ""};
    ddc_define_ds("cif_buffer_hdr_t", cifoutp__dt_hdr, sizeof(cif_buffer_hdr_t), alignof(cif_buffer_hdr_t), 0,
                  nullptr, "", hdr_d);
    ddc_define_ds("cif_buffer_t", cifoutp__dt_buffer, sizeof(cif_buffer_t), alignof(cif_buffer_t), 0, nullptr,
                  "", buf_d);
    cifoutp__st.types_defined = 1;
}

cif_buffer_hdr_t *cifoutp__find_hdr(uint32_t context)
{
    cif_buffer_hdr_t *cached = cifoutp__st.cached_hdr;
    if (cached != nullptr && cached->seq_nr == context) {
        return cached;
    }
    if (!cifoutp__st.types_defined) {
        return nullptr;
    }
    uint32_t ctx = 0;
    auto *hdr = static_cast<cif_buffer_hdr_t *>(rdm_find_match(nullptr, cifoutp__dt_hdr, &ctx,
                                                               offsetof(cif_buffer_hdr_t, seq_nr),
                                                               sizeof context, &context));
    if (hdr != nullptr) {
        cifoutp__st.cached_hdr = hdr;
    }
    return hdr;
}

cif_buffer_t *cifoutp__new_buffer(cif_buffer_hdr_t *hdr)
{
    auto *buf = static_cast<cif_buffer_t *>(RDM_CREATE(env_sbs_cif, hdr, cifoutp__dt_buffer));
    buf->only_parent = hdr;
    buf->max_length = CIFOUTP_BUFFER_SIZE;
    buf->cur_length = 0;
    buf->buffer = static_cast<char *>(RDM_CALLOC(env_sbs_cif, CIFOUTP_BUFFER_SIZE));
    hdr->cached_last = buf;
    ++hdr->num_buffers;
    return buf;
}

cif_buffer_hdr_t *cifoutp__new_hdr(uint32_t context)
{
    cifoutp__define_types();
    auto *hdr = static_cast<cif_buffer_hdr_t *>(RDM_CREATE(env_sbs_cif, nullptr, cifoutp__dt_hdr));
    hdr->seq_nr = context;
    ZEB_TRACE(env_sbs_cif, "created buffer header for context %u", context);
    (void)cifoutp__new_buffer(hdr);
    cifoutp__st.cached_hdr = hdr;
    return hdr;
}

void cifoutp__delete_buffer(cif_buffer_hdr_t *hdr, cif_buffer_t *buf)
{
    if (hdr->num_buffers == 0) {
        char text[1200];
        std::snprintf(text, sizeof text,
                      "attempting to delete from a buffer header that has no buffers. context: %u, string: %.1023s",
                      hdr->seq_nr, buf->buffer != nullptr ? buf->buffer : "");
        (void)KNL_BUGCHECK(text);
        return;
    }
    RDM_FREE(env_sbs_cif, buf->buffer);
    RDM_DELETE(env_sbs_cif, buf);
    --hdr->num_buffers;
    if (hdr->cached_last == buf) {
        // The newest of those left, or none.
        cif_buffer_t *newest = nullptr;
        uint32_t ctx = 0;
        while (auto *b = static_cast<cif_buffer_t *>(rdm_find(hdr, cifoutp__dt_buffer, &ctx))) {
            newest = b;
        }
        hdr->cached_last = newest;
    }
}

void cifoutp__delete_hdr(cif_buffer_hdr_t *hdr)
{
    if (hdr->num_buffers > 0) {
        ZEB_TRACE(env_sbs_cif,
                  "warning: The buffer header for context %u is being deleted while there is still more to "
                  "write from the buffer",
                  hdr->seq_nr);
        while (auto *b = static_cast<cif_buffer_t *>(rdm_first(hdr, cifoutp__dt_buffer))) {
            cifoutp__delete_buffer(hdr, b);
        }
    }
    if (hdr->storage != nullptr) {
        RDM_FREE(env_sbs_cif, hdr->storage);
    }
    if (cifoutp__st.cached_hdr == hdr) {
        cifoutp__st.cached_hdr = nullptr;
    }
    RDM_DELETE(env_sbs_cif, hdr);
}

void cifoutp__buffer_string(const char *text)
{
    cif_buffer_hdr_t *hdr = cifoutp__find_hdr(cifoutp__st.context);
    if (hdr == nullptr) {
        // Buffering turned on made the header; one drained meanwhile is
        // made again rather than losing the text.
        hdr = cifoutp__new_hdr(cifoutp__st.context);
    }
    cif_buffer_t *buf = hdr->cached_last;
    KNL_ASSERT(buf != nullptr);
    size_t left = std::strlen(text);
    while (left > 0) {
        const size_t room = buf->max_length - buf->cur_length - 1;
        const size_t n = std::min(room, left);
        std::memcpy(buf->buffer + buf->cur_length, text, n);
        buf->cur_length += static_cast<uint32_t>(n);
        buf->buffer[buf->cur_length] = '\0';
        text += n;
        left -= n;
        if (left > 0) {
            buf = cifoutp__new_buffer(hdr);
        }
    }
}

void cifoutp__write_one(const char *text, char following = '\0')
{
    if (cifoutp__st.buffering) {
        cifoutp__buffer_string(text);
    } else {
        cifoutp__direct_write(text, following);
    }
}

void cifoutp__write_spaces(int32_t n)
{
    char spaces[2048];
    n = std::clamp<int32_t>(n, 0, static_cast<int32_t>(sizeof spaces) - 1);
    std::memset(spaces, ' ', static_cast<size_t>(n));
    spaces[n] = '\0';
    cifoutp__write_one(spaces);
}

void cifoutp__record_status(zeb_status_t status)
{
    zeb_status_t *where = cifoutp__in_server() ? cifoutp__st.request_status : &cifoutp__st.latest;
    if (where != nullptr && !zeb_sts_failed(*where)) {
        *where = status;
    }
}

} // namespace

/* ---- the sink of the command-line process ---- */

void cifoutp__line_sink(const char *line)
{
    // The console's plain writer (standard output, or the redirected
    // output), the same road the HTML writer takes, so the two keep order.
    // Once the terminal is started the terminal layer writes the line and
    // keeps it on its virtual screen too.  A monitor display on the
    // screen is left first (so far there is none: its answer is ignored).
    (void)cifmonitor_enter_command_mode();
    if (knltio_is_redirected() != 0)
        tio_write_line(line);
    else
        (void)knltio_put_string(line);
    // While the terminal layer gathers (a command's answer being shown),
    // its end writes the lines at once.
    if (knltio_output_gathered() == 0)
        std::fflush(stdout);
}

/* ---- writing ---- */

void write_string(int32_t count, ...)
{
    if (count <= 0) {
        return;
    }
    va_list ap;
    va_start(ap, count);
    const char *s = va_arg(ap, const char *);
    for (int32_t i = 1; i <= count; ++i) {
        const char *next = i < count ? va_arg(ap, const char *) : nullptr;
        if (s != nullptr) {
            cifoutp__write_one(s, next != nullptr ? next[0] : '\0');
        }
        s = next;
    }
    va_end(ap);
}

// The first newline or TAB in [p, end), or end.
const char *cifoutp__newline_or_tab(const char *p, const char *end)
{
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, nl), _mm_cmpeq_epi8(v, tab)));
        if (hits != 0)
            return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
#endif
    for (; p < end; ++p)
        if (*p == '\n' || *p == '\t')
            return p;
    return end;
}

// Whole lines straight into the block of a block sink: a long listing
// (DUMP JOURNAL's final states are 275,000 lines) otherwise goes through
// the line being built, is copied from there into the block, and each line
// costs a look at the process's role.  A line is taken here only when the
// general road would give the same bytes: it starts at column 1, its TABs
// expanded it fits the width (no wrap), and it is no message line (those
// travel alone).  The first line that is not so, and everything after it,
// takes the general road.
void write_lines(const char *text, size_t len)
{
    cifoutp__state_t &st = cifoutp__st;
    if (len == 0)
        return;
    if (st.column != 1 || st.html || st.buffering || st.request_block_sink == nullptr || !cifoutp__in_server()) {
        cifoutp__write_one(text);
        return;
    }
    const char *p = text;
    const char *const end = text + len;
    const size_t width = static_cast<size_t>(st.width);
    const size_t tab = static_cast<size_t>(st.tab_width);
    const char *last = nullptr;
    size_t last_len = 0;
    while (p < end) {
        if (end - p >= 5 && std::memcmp(p, "%ZEB-", 5) == 0)
            break;
        // The line is built where the block goes on (the block has room
        // for a whole line past its limit) while its end and its TABs are
        // looked for, 16 characters at a time.
        char *out = st.block + st.block_used;
        size_t col = 0; // characters in the line so far
        const char *q = p;
        bool fits = true, whole = false;
        while (q < end) {
            const char *stop = cifoutp__newline_or_tab(q, end);
            const size_t run = static_cast<size_t>(stop - q);
            if (col + run > width) {
                fits = false;
                break;
            }
            std::memcpy(out + col, q, run);
            col += run;
            q = stop;
            if (q == end)
                break;
            if (*q == '\n') {
                whole = true;
                break;
            }
            const size_t tab_stop = tab * (col / tab + 1);
            if (tab_stop > width) {
                fits = false;
                break;
            }
            std::memset(out + col, ' ', tab_stop - col);
            col = tab_stop;
            q++;
        }
        if (!fits || !whole)
            break; // a wrap, a TAB past the width or a part line: the general road
        if (st.block_used > 0 && st.block_used + col + 1 > cifoutp__block_size) {
            // Handed on without this line; it is built again at the start.
            cifoutp__hand_on_block();
            continue;
        }
        out[col] = '\n';
        last = out;
        last_len = col + 1;
        st.block_used += col + 1;
        p = q + 1;
    }
    if (last != nullptr) {
        // The last completed line stays known, as on the general road.
        std::memcpy(st.last_line, last, last_len);
        st.last_line[last_len] = '\0';
    }
    if (p < end)
        cifoutp__direct_write(p);
}

void write_formatted(const char *format, ...)
{
    // A longer text is cut at the work area's end; it is never refused.
    char buf[CIFOUTP_FORMATTED_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    cifoutp__write_one(buf);
}

void write_number(int32_t value, int32_t field_width)
{
    char buf[2048];
    std::snprintf(buf, sizeof buf, "%*d", std::clamp<int32_t>(field_width, -2000, 2000), value);
    cifoutp__write_one(buf);
}

void write_newline(void)
{
    cifoutp__write_one("\n");
    cifoutp__st.pending_indent = 0;
}

void write_column(const char *label, const char *value, int32_t column_width)
{
    cifoutp__state_t &st = cifoutp__st;
    const int32_t label_len = static_cast<int32_t>(::strnlen(label, 2047));
    const int32_t value_len = static_cast<int32_t>(::strnlen(value, 2047));
    int32_t indent = 0;
    if (label_len > 0) {
        cifoutp__write_spaces(st.pending_indent);
        cifoutp__write_one(label);
    } else {
        indent = st.pending_indent;
    }
    const int32_t room = std::max(0, column_width - label_len - value_len);
    const int32_t gap = room >= 5 ? 5 : 1;
    indent += std::max(0, room - gap);
    if (value_len > 0) {
        cifoutp__write_spaces(indent);
        cifoutp__write_one(value);
        st.pending_indent = static_cast<int16_t>(gap);
    } else {
        st.pending_indent = static_cast<int16_t>(std::min(indent + gap, 2047));
    }
}

void configure_output(uint32_t width, int32_t tab_width)
{
    cifoutp__state_t &st = cifoutp__st;
    if (width > CIFOUTP_MAX_WIDTH) {
        ZEB_TRACE(env_sbs_cif, "Requested width %u > supported max.of %u", width, CIFOUTP_MAX_WIDTH);
        width = CIFOUTP_MAX_WIDTH;
    }
    if (width != 0) {
        st.width = static_cast<int16_t>(width);
    }
    // A tab width below 1 would leave no stops: kept as it is.
    if (tab_width > 0) {
        st.tab_width = static_cast<int16_t>(std::min<int32_t>(tab_width, CIFOUTP_MAX_WIDTH));
    }
    st.column = 1;
    st.line[0] = '\0';
}

void cifoutp_get_configuration(uint32_t *width, int32_t *tab_width, int32_t *column)
{
    if (width != nullptr) {
        *width = static_cast<uint32_t>(cifoutp__st.width);
    }
    if (tab_width != nullptr) {
        *tab_width = cifoutp__st.tab_width;
    }
    if (column != nullptr) {
        *column = cifoutp__st.column;
    }
}

int32_t cifoutp_get_pending_indent(void) { return cifoutp__st.pending_indent; }

void cifoutp_set_html(int on)
{
    cifoutp__st.html = on ? 1 : 0;
    cifoutp__st.line_writer = on ? knltio_put_string : nullptr;
    if (on) {
        ZEB_TRACE(env_sbs_cif, "Settings configured for HTML");
    } else {
        ZEB_TRACE(env_sbs_cif, "Standard settings configured");
    }
}

/* ---- buffering ---- */

void cifoutp_set_buffering(int on, uint32_t *context)
{
    if (!cifoutp__in_server()) {
        (void)KNL_BUGCHECK("write_string buffering is currently only supported in the command server and ACP "
                           "processes");
        return;
    }
    cifoutp__state_t &st = cifoutp__st;
    if (on) {
        st.buffering = 1;
        if (context != nullptr) {
            *context = st.context;
        }
        if (cifoutp__find_hdr(st.context) == nullptr) {
            (void)cifoutp__new_hdr(st.context);
        }
        ZEB_TRACE(env_sbs_cif, "turned on write buffering for context %u", st.context);
    } else {
        st.buffering = 0;
        ZEB_TRACE(env_sbs_cif, "turned off write buffering for context %u", st.context);
        ++st.context;
    }
}

int cifoutp_write_next_block(uint32_t context)
{
    cif_buffer_hdr_t *hdr = cifoutp__find_hdr(context);
    if (hdr == nullptr) {
        ZEB_TRACE(env_sbs_cif, "no buffer exists for context %u", context);
        return 0;
    }
    cifoutp__state_t &st = cifoutp__st;
    const int was_buffering = st.buffering;
    st.buffering = 0;
    uint32_t total = 0;
    while (auto *buf = static_cast<cif_buffer_t *>(rdm_first(hdr, cifoutp__dt_buffer))) {
        cifoutp__direct_write(buf->buffer);
        total += buf->cur_length + 1;
        cifoutp__delete_buffer(hdr, buf);
        if (total > cifoutp__drain_limit) {
            break;
        }
    }
    st.buffering = was_buffering;
    if (hdr->num_buffers > 0) {
        return 1;
    }
    ZEB_TRACE(env_sbs_cif, "buffer is empty for context %u", context);
    cifoutp__delete_hdr(hdr);
    return 2;
}

void *cifoutp_get_buffer_storage(uint32_t context)
{
    cif_buffer_hdr_t *hdr = cifoutp__find_hdr(context);
    if (hdr == nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "attempt to get storage from a nonexistent buffer for context %u",
                      context);
        (void)KNL_BUGCHECK(text);
        return nullptr;
    }
    return hdr->storage;
}

int cifoutp_set_buffer_storage(uint32_t context, void *block)
{
    cif_buffer_hdr_t *hdr = cifoutp__find_hdr(context);
    if (hdr == nullptr) {
        return 0;
    }
    if (hdr->storage != nullptr && hdr->storage != block) {
        RDM_FREE(env_sbs_cif, hdr->storage);
    }
    hdr->storage = block;
    return 1;
}

/* ---- last line ---- */

const char *cifoutp_get_last_line(void) { return cifoutp__st.last_line; }

const char *cifoutp_set_last_line(const char *text)
{
    std::snprintf(cifoutp__st.last_line, cifoutp__line_size, "%s", text != nullptr ? text : "");
    return cifoutp__st.last_line;
}

/* ---- sinks of the other processes and the redirected output ---- */

void cifoutp_set_request_sink(cifoutp_request_sink_t sink, void *ctx)
{
    cifoutp__hand_on_block();
    cifoutp__st.request_block_sink = nullptr;
    cifoutp__st.request_sink = sink;
    cifoutp__st.request_ctx = ctx;
}

void cifoutp_set_request_block_sink(cifoutp_request_block_sink_t sink, void *ctx)
{
    cifoutp__hand_on_block();
    cifoutp__st.request_sink = nullptr;
    cifoutp__st.request_block_sink = sink;
    cifoutp__st.request_ctx = ctx;
}

void cifoutp_flush_request_block(void) { cifoutp__hand_on_block(); }

void cifoutp_set_request_status(zeb_status_t *latest) { cifoutp__st.request_status = latest; }

uint64_t cifoutp_dropped_line_count(void) { return cifoutp__st.dropped_lines; }

zeb_status_t cifoutp_set_redirect_output(const char *path)
{
    cifoutp__st.redirect_path[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        return ZEB_STS_OK;
    }
    // The program entry made the file (exclusively); a path that is not a
    // plain file now (gone, a link, a device) is refused.
    struct stat sb = {};
    if (std::strlen(path) >= sizeof cifoutp__st.redirect_path || ::lstat(path, &sb) != 0 ||
        !S_ISREG(sb.st_mode)) {
        return ZEB_STS_BADOUTFIL;
    }
    std::snprintf(cifoutp__st.redirect_path, sizeof cifoutp__st.redirect_path, "%s", path);
    return ZEB_STS_OK;
}

const char *cifoutp_get_redirect_output(void) { return cifoutp__st.redirect_path; }

/* ---- messages ---- */

size_t cif_format_typed(char *buf, size_t size, const char *format,
                        std::initializer_list<cif_arg_t> args)
{
    size_t n = 0;
    const cif_arg_t *arg = args.begin();
    auto put = [&](const char *s, size_t len) {
        for (size_t i = 0; i < len && n + 1 < size; ++i) {
            buf[n++] = s[i];
        }
    };
    for (const char *p = format; *p != '\0';) {
        if (*p != '%') {
            put(p++, 1);
            continue;
        }
        if (p[1] == '%') {
            put("%", 1);
            p += 2;
            continue;
        }
        // One conversion: flags, width, precision and length, then the letter.
        const char *start = p++;
        while (*p != '\0' && std::strchr("-+ #0123456789.*hlLqjzt", *p) != nullptr) {
            ++p;
        }
        if (*p == '\0') {
            put(start, static_cast<size_t>(p - start));
            break;
        }
        char conv = *p++;
        char conv_fmt[32];
        size_t len = 0;
        for (const char *q = start; q < p - 1 && len + 4 < sizeof conv_fmt; ++q) {
            if (std::strchr("hlLqjzt*", *q) == nullptr) {
                conv_fmt[len++] = *q;
            }
        }
        const cif_arg_t *a = arg != args.end() ? arg++ : nullptr;
        char out[2048];
        if (conv == 's') {
            conv_fmt[len++] = 's';
            conv_fmt[len] = '\0';
            std::snprintf(out, sizeof out, conv_fmt, a != nullptr && a->is_text && a->text != nullptr ? a->text : "");
        } else if (conv == 'c') {
            conv_fmt[len++] = 'c';
            conv_fmt[len] = '\0';
            std::snprintf(out, sizeof out, conv_fmt, a != nullptr && !a->is_text ? static_cast<int>(a->number) : ' ');
        } else {
            conv_fmt[len++] = 'l';
            conv_fmt[len++] = 'l';
            conv_fmt[len++] = std::strchr("diuxXo", conv) != nullptr ? conv : 'd';
            conv_fmt[len] = '\0';
            long long v = a != nullptr && !a->is_text ? a->number : 0;
            if (conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
                // A 32-bit conversion shows a negative number as its 32-bit pattern.
                if (v < 0 && v >= INT32_MIN) {
                    v = static_cast<long long>(static_cast<uint32_t>(v));
                }
            }
            std::snprintf(out, sizeof out, conv_fmt, v);
        }
        put(out, std::strlen(out));
    }
    if (size > 0) {
        buf[n] = '\0';
    }
    return n;
}

void va_error_message(std::initializer_list<cif_msg_t> vector)
{
    bool first = true;
    for (const cif_msg_t &m : vector) {
        cifoutp__record_status(m.status);
        uint16_t nargs = 0;
        const char *fmt = err_get_message_text(m.status, &nargs);
        if (fmt == nullptr || fmt[0] == '\0') {
            return;
        }
        // A line is cut at CIFOUTP_MESSAGE_SIZE - 1 characters.
        char line[CIFOUTP_MESSAGE_SIZE];
        if (nargs > m.args.size()) {
            // Too few arguments: the format as it stands (its "%%" shown as
            // one percent sign), and the rest of the vector is dropped.
            size_t n = 0;
            for (const char *p = fmt; *p != '\0' && n + 1 < sizeof line; ++p) {
                line[n++] = *p;
                if (p[0] == '%' && p[1] == '%') {
                    ++p;
                }
            }
            line[n] = '\0';
            write_string(2, line, "\n");
            return;
        }
        cif_format_typed(line, sizeof line, fmt, m.args);
        if (!first && line[0] == '%') {
            line[0] = '-';
        }
        first = false;
        if (line[0] != '\0') {
            write_string(2, line, "\n");
        }
    }
}

zeb_status_t cif_signal(std::initializer_list<cif_msg_t> vector)
{
    va_error_message(vector);
    return ZEB_STS_OK;
}

zeb_status_t cif_signal(zeb_status_t status, std::initializer_list<cif_arg_t> args)
{
    va_error_message({{status, args}});
    return ZEB_STS_OK;
}

zeb_status_t cif_latest_status(void)
{
    if (cifoutp__in_server()) {
        return cifoutp__st.request_status != nullptr ? *cifoutp__st.request_status : ZEB_STS_OK;
    }
    return cifoutp__st.latest;
}

void cif_set_latest_status(zeb_status_t status)
{
    if (cifoutp__in_server()) {
        if (cifoutp__st.request_status != nullptr) {
            *cifoutp__st.request_status = status;
        }
        return;
    }
    cifoutp__st.latest = status;
}

int cifcomserv_latest_error_failed(void) { return zeb_sts_failed(cif_latest_status()) ? 1 : 0; }
