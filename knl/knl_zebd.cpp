// The port daemon: one process per node that answers port look-ups for the
// node's named listeners, serves the node's entry page and page templates,
// and stops on a stop request from this machine that carries the node's
// stop key.
//
// Connections are served side by side from one poll loop: each one's bytes
// are gathered until its request is whole, so a request split over several
// segments is answered like one that came at once, and a client that says
// nothing, resets, or reads slowly costs only its own connection.  Every
// connection has its own time-out; the daemon never blocks on a peer.
//
// What a peer does wrong (resets, short or oversized requests, time-outs)
// is traced and counted, never written to the operator log: a remote
// client must not be able to fill the node's log.  Failures of our own
// calls (socket, bind, listen, accept) are logged.
#include "knl/knl_zebd.h"

#include "knl/knl.h"
#include "knl/knl_link.h"
#include "knl/knl_file.h"
#include "knl/knl_int.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "knl/knl_proc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Status values that the client side hands back when no connection comes about. The asserts below
// pin their 32-bit form, so a change to the macro or to either code stops the build instead of
// reaching callers unnoticed.
constexpr zeb_status_t knl_zebd__refused = ZEB_STS_FATAL(KNL_STS_REFUSED);
constexpr zeb_status_t knl_zebd__unreach = ZEB_STS_FATAL(KNL_STS_UNREACH);
static_assert((uint32_t)knl_zebd__refused == 0xFFFE0090u, "KNL_STS_REFUSED/F");
static_assert((uint32_t)knl_zebd__unreach == 0xFFFD0090u, "KNL_STS_UNREACH/F");

// Bytes of the template file read at a time.
constexpr size_t knl_zebd__tmpl_chunk = 2048;
// Most web command servers listed on the entry page.
constexpr uint32_t knl_zebd__max_servers = 100;
// How long accepting rests after the process ran out of descriptors.
constexpr int64_t knl_zebd__accept_pause_ms = 100;
// Bytes sent to one connection per turn: a reader that keeps up with a
// large template must not hold the other connections (and the listener)
// for the whole of it.
constexpr uint32_t knl_zebd__write_turn = 64 * 1024;
// Send buffer of a connection: without a bound the system grows it to
// megabytes for a client that does not read, and the daemon would fill
// that much for each of its connections, on every turn of the loop.
constexpr int knl_zebd__sndbuf = 64 * 1024;

// Kept outside the daemon state on purpose of lifetime: knl_net_deliver_name frees that state when
// it returns, while these counters stay readable through knl_zebd_get_stats.
knl_zebd_stats_t knl_zebd__stats;

// Reads the monotonic clock, so setting the system time neither expires connections nor keeps them
// alive. 12 s and 345678901 ns give 12345. Values can be compared with one another but say nothing
// about the time of day.
int64_t knl_zebd__now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Takes the first byte as the highest: 00 00 00 10 gives 16. The casts come before the shifts
// because a byte would otherwise be promoted to a signed int, and a high p[0] shifted by 24 would
// run into the sign bit.
uint32_t knl_zebd__get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A fixed set of blanks instead of isspace: the result does not depend on the locale, and a
// negative char is no problem.
bool knl_zebd__is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next blank-separated word of text[*pos..len) into out (size bytes):
// leading blanks skipped, the word cut to size - 1.
void knl_zebd__word(const char *text, uint32_t len, uint32_t *pos, char *out, size_t size)
{
    // A missing word comes out as the empty text, with *pos at the end, so the caller can ask for
    // the next word without a check. size must be at least 1, since the terminator is written in
    // any case.
    uint32_t i = *pos;
    while (i < len && knl_zebd__is_space(text[i]))
        i++;
    size_t n = 0;
    while (i < len && text[i] != '\0' && !knl_zebd__is_space(text[i])) {
        // A word that is too long is cut but still read to its end; otherwise its tail would be
        // taken for the next word. With size 4, "abcdef" gives "abc" and *pos stands behind the f.
        if (n + 1 < size)
            out[n++] = text[i];
        i++;
    }
    out[n] = '\0';
    *pos = i;
}

const uint8_t *knl_zebd__find(const uint8_t *hay, uint32_t len, const char *needle)
{
    // Searches by length, because request bytes carry no terminator. A needle of 6 bytes in 10 is
    // tried at offsets 0 to 4, so the comparison does not read past the end.
    size_t nl = std::strlen(needle);
    if (nl == 0 || len < nl)
        return nullptr;
    for (uint32_t i = 0; i + nl <= len; i++)
        if (hay[i] == (uint8_t)needle[0] && std::memcmp(hay + i, needle, nl) == 0)
            return hay + i;
    return nullptr;
}

// ---- the daemon's connections ------------------------------------------------

enum knl_zebd__phase_t : uint8_t {
    knl_zebd__reading = 0,   // gathering the request
    knl_zebd__writing = 1,   // sending the answer
    knl_zebd__lingering = 2, // answer sent, waiting for the peer's end
};

// One slot of the connection table. io alone tells whether it is taken: closing leaves the phase,
// deadline and input as they were, so code that has just served a connection must look at io
// before it trusts phase.
struct knl_zebd__conn_t {
    IO_HANDLE *io; // NULL: the slot is free
    char peer[INET_ADDRSTRLEN];
    // The four address bytes in network order, as knl_zebd__die_allowed compares them with the
    // node's own addresses; peer is the same address as text for the traces.
    uint8_t peer_addr[4];
    knl_zebd__phase_t phase;
    // Set on entry to each phase and not moved by progress within it. A peer that trickles bytes
    // therefore gains no time: the request, the answer and the wait for the end each have one
    // fixed limit.
    int64_t deadline; // monotonic milliseconds
    int64_t since;    // monotonic milliseconds: accepted, or began writing
    // Raw bytes without a terminator, valid up to in_len. They are parsed again from the start
    // after each read, so no parser state has to be kept between segments.
    uint8_t in[KNL_ZEBD_INPUT_MAX];
    uint32_t in_len;
    int32_t eof;
    // The bytes before out_off are sent, those from out_off to out.len are still due. For a
    // template the buffer holds one chunk at a time and is filled again once it has gone out.
    knl_zebd_buf_t out;
    uint32_t out_off;
    // Owned by the slot while it is not -1. Zero would be a valid descriptor, so the zeroed table
    // gets -1 written into each slot before the first connection.
    int32_t tmpl_fd; // template being sent; -1 none
    knl_zebd_subst_t subst;
};

// The whole state of one run, allocated zeroed so that each slot starts free and no pause is set.
// It holds the input buffers of all connections, which is why it lives on the heap.
struct knl_zebd__daemon_t {
    int64_t timeout_ms;
    int64_t accept_paused_until;
    int32_t stop;   // 1: an allowed stop request came
    int32_t failed; // 1: the listener failed
    // An empty key means that stop requests are refused; knl_zebd__publish empties it when no key
    // could be made or published.
    char key[KNL_ZEBD_KEY_LEN + 1];
    // The longest escape, &quot;, takes 6 bytes, so a name of 255 characters needs at most 1530
    // bytes and fits with its terminator.
    char host_html[256 * 6]; // the host name, escaped for HTML
    char port_text[12];      // the node's ZEB_NET_PORT
    knl_zebd__conn_t conns[KNL_ZEBD_MAX_CONNECTIONS];
};

// Set only while knl_net_deliver_name runs. The functions here use it without a check, so
// knlnet_zebd_accept_sync too must be called only from inside that run.
knl_zebd__daemon_t *knl_zebd__d;

// Releases what the slot owns: template file, output buffer and handle with its socket. Clearing
// io last marks the slot free, and a second call returns at once, so the final sweep over the
// table may hit free slots.
void knl_zebd__close(knl_zebd__conn_t *c)
{
    if (c->io == nullptr)
        return;
    if (c->tmpl_fd >= 0)
        close(c->tmpl_fd);
    c->tmpl_fd = -1;
    knl_zebd_buf_free(&c->out);
    knl_net_delete_handle(c->io); // closes the socket
    c->io = nullptr;
}

// A request the peer spoiled: traced and counted only.
void knl_zebd__drop(knl_zebd__conn_t *c, const char *why)
{
    ZEB_TRACE(env_sbs_knl, "zebd dropped connection, partner inet addr %s: %s", c->peer, why);
    // Counts each dropped connection, whatever the reason passed in: bad input, time-outs, failed
    // sends, missing memory. A connection closed to make room is counted here and in evicted.
    knl_zebd__stats.bad_requests++;
    knl_zebd__close(c);
}

// ---- answers ---------------------------------------------------------------------

void knl_zebd__answer_port(knl_zebd__conn_t *c, const knl_zebd_request_t *req)
{
    ZEB_TRACE(env_sbs_knl, "LEN %d", (int)req->length);
    ZEB_TRACE(env_sbs_knl, "ZEBdaemon V2: OBJNAME:|%s| ZEB_GROUP:|%s|", req->object, req->group);
    // Port and pid start at 0, and a failed look-up leaves them so: an unknown name is answered
    // with port 0 rather than with silence, and the client need not wait for its own time-out.
    char value[32];
    uint16_t port = 0;
    uint32_t pid = 0;
    if (zeb_sts_ok(env_prm_get_group_parameter(req->group, req->object, value, sizeof value)))
        (void)knl_link_parse_object_param(value, &port, &pid);
    ZEB_TRACE(env_sbs_knl, "PORT_NB %d PID %u", (int)port, pid);
    // A registered owner that no longer runs turns the answer into port 0, so that a client is not
    // sent to a port which its listener has left. An entry with pid 0 names no owner and is
    // answered without this test.
    if (pid != 0 && !knl_pid_exists(pid)) {
        ZEB_TRACE(env_sbs_knl, "ACP pid %u invalid - denying request", pid);
        port = 0;
    }
    // The reply has the same frame as the request: a four-byte length, high byte first, then that
    // many bytes. Port 46000 is 0xB3B0 and goes out as 00 00 00 02 B3 B0.
    knl_zebd_port_reply_t reply;
    reply.length[0] = reply.length[1] = reply.length[2] = 0;
    reply.length[3] = 2;
    reply.port[0] = (uint8_t)(port >> 8);
    reply.port[1] = (uint8_t)port;
    knl_zebd_buf_append(&c->out, (const char *)&reply, sizeof reply);
    knl_zebd__stats.port_replies++;
}

void knl_zebd__not_found_page(const char *name, knl_zebd_buf_t *out)
{
    // The body is put together in a buffer of its own because the page builder takes finished
    // texts. name is the client's text, so it passes through the HTML escape before it is shown.
    knl_zebd_buf_t body = {};
    knl_zebd_buf_puts(&body, "Template file <em>'");
    knl_zebd_buf_put_html(&body, name);
    knl_zebd_buf_puts(&body, "'</em> not found.");
    knl_zebd_build_full_page("", body.failed ? "" : body.data, out);
    knl_zebd_buf_free(&body);
}

// A template: "HTTP/1.1 200 " CR LF, then the file with its tokens
// replaced, sent piece by piece as the connection takes it.
void knl_zebd__answer_template(knl_zebd__conn_t *c, const char *name)
{
    ZEB_TRACE(env_sbs_knl, "Template file name: '%s'", name);
    int fd = -1;
    // The name is checked before a path is built from it. A refused name takes the same way as a
    // missing file, so the answer does not tell the two apart.
    if (knl_zebd_template_name_ok(name)) {
        // Root directory and name are joined with nothing in between, so the root text has to end
        // in its own separator.
        char path[KNL_FILE_PATH_MAX * 2];
        std::snprintf(path, sizeof path, "%s%s", knl_get_root_directory(), name);
        // No links, and nothing that could block the daemon (a FIFO).  A
        // file with a second name may be a hard link to a file that is not
        // a page (the parameter store holds the stop key): refused too.
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        // The checks look at the open descriptor and not at the path: what was checked is then the
        // very file that is read, even if the name is given to another file meanwhile.
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        knl_zebd__not_found_page(name, &c->out);
        return;
    }
    // From here the slot owns the descriptor: knl_zebd__refill closes it at the end of the file,
    // knl_zebd__close if the connection ends earlier.
    c->tmpl_fd = fd;
    knl_zebd_subst_init(&c->subst, knl_zebd__d->host_html, knl_zebd__d->port_text);
    // Only the status line is queued now. The file is read chunk by chunk from knl_zebd__write, so
    // a large template does not have to fit in memory.
    knl_zebd_buf_puts(&c->out, KNL_ZEBD_TEMPLATE_STATUS);
}

// Two look-ups in the empty group: anon_http_server holds the name of another parameter, and that
// one's value holds port and pid. If a step fails or the process is gone, port stays 0 and the
// page says that no server is registered.
void knl_zebd__answer_anonymous(knl_zebd__conn_t *c)
{
    char server[ENV_PRM_VALUE_SIZE];
    // Absent or unreadable parameters leave the empty text: no server.
    (void)env_prm_get_group_parameter("", "anon_http_server", server, sizeof server);
    uint32_t port = 0;
    if (server[0] != '\0') {
        char value[ENV_PRM_VALUE_SIZE];
        (void)env_prm_get_group_parameter("", server, value, sizeof value);
        ZEB_TRACE(env_sbs_knl, "HTTP: using anonymous HTTP server '%s' '%s'", server, value);
        uint16_t p = 0;
        uint32_t pid = 0;
        if (zeb_sts_ok(knl_link_parse_object_param(value, &p, &pid)) && p > 0 && pid != 0 && knl_pid_exists(pid))
            port = p;
    }
    knl_zebd_build_anonymous_page(knl_net_hostname(), port, &c->out);
}

void knl_zebd__answer_http(knl_zebd__conn_t *c, const knl_zebd_request_t *req)
{
    // The request in slices, for the trace.
    uint32_t n = c->in_len > 4 ? c->in_len - 4 : 0;
    // 150 bytes behind the "GET " are traced as slices of 64, 64 and 22. Each slice is copied out
    // to get a terminator, which the input buffer does not have.
    for (uint32_t off = 0; off < n; off += 64) {
        char slice[65];
        uint32_t k = n - off < 64 ? n - off : 64;
        std::memcpy(slice, c->in + 4 + off, k);
        slice[k] = '\0';
        ZEB_TRACE(env_sbs_knl, "HTTP: request %.64s", slice);
    }
    // The URI decides the page, in this order: a template value wins, then access with the exact
    // value "anonymous", and anything else, an empty URI included, gets the entry page.
    char value[KNL_ZEBD_VALUE_SIZE];
    if (knl_zebd_get_value(req->uri, "template", value, sizeof value)) {
        knl_zebd__answer_template(c, value);
    } else if (knl_zebd_get_value(req->uri, "access", value, sizeof value) && std::strcmp(value, "anonymous") == 0) {
        knl_zebd__answer_anonymous(c);
    } else {
        knl_zebd_http_server_t *servers = (knl_zebd_http_server_t *)RDM_MALLOC(
            env_sbs_knl, sizeof(knl_zebd_http_server_t) * knl_zebd__max_servers);
        // When there is no memory for the list, the page is still built, with count 0 and complete
        // 0, so it shows the warning instead of claiming that no servers run.
        int complete = 1;
        uint32_t count = 0;
        if (servers != nullptr)
            count = knl_zebd_collect_http_servers(servers, knl_zebd__max_servers, &complete);
        else
            complete = 0;
        knl_zebd_build_entry_page(servers, count, complete, knl_net_hostname(), (uint32_t)knl_net_port(), &c->out);
        if (servers != nullptr)
            RDM_FREE(env_sbs_knl, servers);
    }
    knl_zebd__stats.http_replies++;
}

// A stop request: from this machine, with the node's key.
bool knl_zebd__die_allowed(const knl_zebd__conn_t *c, const knl_zebd_request_t *req)
{
    // The whole 127 network counts as this machine. A local client may also have connected through
    // one of the node's outside addresses and then shows that address as its own, hence the walk
    // over the node's addresses until NULL ends them.
    bool local = c->peer_addr[0] == 127;
    if (!local) {
        knl_net_full_id_t me;
        knl_net_get_my_full_id(&me);
        for (uint32_t i = 0;; i++) {
            const uint8_t *a = knl_net_get_inet_fromID_n(&me, i);
            if (a == nullptr)
                break;
            if (std::memcmp(a, c->peer_addr, 4) == 0) {
                local = true;
                break;
            }
        }
    }
    if (!local)
        return false;
    const char *key = knl_zebd__d->key;
    // Both tests are needed before the loop below, which reads KNL_ZEBD_KEY_LEN characters from
    // either key without looking for an end. They also cover a stop request that was cut short.
    if (key[0] == '\0' || std::strlen(req->key) != KNL_ZEBD_KEY_LEN)
        return false;
    // The whole key is compared whatever differs first.
    uint8_t diff = 0;
    // Differences are gathered with OR, so one that was found cannot be cancelled by a later pair:
    // 'A' against 'C' leaves 0x02 for good. No early exit means that the time taken does not show
    // how much of a guess was right.
    for (size_t i = 0; i < KNL_ZEBD_KEY_LEN; i++)
        diff = (uint8_t)(diff | ((uint8_t)key[i] ^ (uint8_t)req->key[i]));
    return diff == 0;
}

// ---- one connection's turn ---------------------------------------------------------

void knl_zebd__start_writing(knl_zebd__conn_t *c)
{
    // The limit covers the whole answer. knl_zebd__write does not renew it, so a large template
    // must get through within one time-out. since is set anew because knl_zebd__free_slot picks
    // the longest writer by it.
    c->phase = knl_zebd__writing;
    c->out_off = 0;
    c->since = knl_zebd__now_ms();
    c->deadline = c->since + knl_zebd__d->timeout_ms;
}

void knl_zebd__start_lingering(knl_zebd__conn_t *c)
{
    // Our side is done; reading on until the peer closes keeps unread bytes
    // of its request from turning our close into a reset that could cost
    // it the answer.
    (void)shutdown(c->io->sd, SHUT_WR);
    c->phase = knl_zebd__lingering;
    // The wait for the peer's end has its own limit; a client that keeps its side open is closed
    // by knl_zebd__expire.
    c->deadline = knl_zebd__now_ms() + KNL_ZEBD_LINGER_MS;
}

// The request is whole (or final): answer it.
void knl_zebd__serve(knl_zebd__conn_t *c, knl_zebd_req_kind_t kind, const knl_zebd_request_t *req)
{
    // Afterwards the connection is either writing or closed, and callers test io before phase to
    // learn which. A stop request gets no answer, granted or not: the close itself is what
    // knlzebd_send_exit waits for.
    switch (kind) {
    case knl_zebd_req_port:
        knl_zebd__answer_port(c, req);
        break;
    case knl_zebd_req_http:
        knl_zebd__answer_http(c, req);
        break;
    case knl_zebd_req_die:
        if (knl_zebd__die_allowed(c, req)) {
            ZEB_TRACE(env_sbs_knl, "zebd stop request from %s", c->peer);
            knl_zebd__d->stop = 1;
        } else {
            ZEB_TRACE(env_sbs_knl, "zebd stop request refused, partner inet addr %s", c->peer);
            knl_zebd__stats.die_refused++;
        }
        knl_zebd__close(c);
        return;
    default:
        knl_zebd__drop(c, "bad request");
        return;
    }
    // One test is enough for all answers: once an append has failed, later appends to that buffer
    // do nothing and the mark stays. Without it a page with its end missing would go out as if
    // complete.
    if (c->out.failed) {
        knl_zebd__drop(c, "no memory for the answer");
        return;
    }
    knl_zebd__start_writing(c);
}

// Gathers what the socket holds, then tries to parse it. The loop ends when the buffer is full,
// the peer has finished or nothing more is there; MSG_DONTWAIT keeps the call from waiting in any
// case.
void knl_zebd__read(knl_zebd__conn_t *c)
{
    while (c->in_len < sizeof c->in && !c->eof) {
        ssize_t n = recv(c->io->sd, c->in + c->in_len, sizeof c->in - c->in_len, MSG_DONTWAIT);
        if (n > 0) {
            c->in_len += (uint32_t)n;
            continue;
        }
        if (n == 0) {
            // The end of the peer's sending side is not yet an error: it is passed on as "final",
            // and a request that is complete by then is still answered.
            c->eof = 1;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        ZEB_TRACE(env_sbs_knl, "zebd %d=recv(), partner inet addr %s, %.128s", (int)n, c->peer,
                  knl_net_errno_text());
        knl_zebd__drop(c, "receive failed");
        return;
    }
    knl_zebd_request_t req;
    knl_zebd_req_kind_t kind = knl_zebd_parse_request(c->in, c->in_len, c->eof, &req);
    // Not whole yet: the bytes stay in the slot, and the next POLLIN brings control back here. The
    // deadline stays where it was.
    if (kind == knl_zebd_req_more)
        return;
    // Serves the trace only. Input that opens with neither verb was read as a length, and the two
    // texts tell a length out of range from a body that ended too early. The drop itself happens
    // in knl_zebd__serve.
    if (kind == knl_zebd_req_bad && c->in_len >= 4 && std::memcmp(c->in, "GET ", 4) != 0 &&
        std::memcmp(c->in, "DIE ", 4) != 0) {
        uint32_t l = knl_zebd__get_be32(c->in);
        if (l < KNL_ZEBD_PORT_REQ_MIN || l > KNL_ZEBD_PORT_REQ_MAX)
            ZEB_TRACE(env_sbs_knl, "zebd recv() invalid length %d, partner inet addr %s", (int)l, c->peer);
        else
            ZEB_TRACE(env_sbs_knl, "zebd %d=recv() < %d, partner inet addr %s", (int)(c->in_len - 4), (int)l,
                      c->peer);
    }
    knl_zebd__serve(c, kind, &req);
}

// Refills the output from the template file once it was sent: false when
// the template is done (or failed).
bool knl_zebd__refill(knl_zebd__conn_t *c)
{
    if (c->tmpl_fd < 0)
        return false;
    // Emptied but not freed, so the next chunk uses the same memory again.
    c->out.len = 0;
    c->out_off = 0;
    char chunk[knl_zebd__tmpl_chunk];
    for (;;) {
        ssize_t n = read(c->tmpl_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            knl_zebd_subst_feed(&c->subst, chunk, (size_t)n, &c->out);
        } else {
            knl_zebd_subst_finish(&c->subst, &c->out);
            close(c->tmpl_fd);
            c->tmpl_fd = -1;
        }
        break;
    }
    return c->out.len > 0;
}

void knl_zebd__write(knl_zebd__conn_t *c)
{
    // Ends a turn after about 64 KB even if the socket would take more. The phase stays writing,
    // and poll reports the socket again on the next round, after the others had their turn.
    for (uint32_t sent = 0; sent < knl_zebd__write_turn;) {
        if (c->out_off >= c->out.len && !knl_zebd__refill(c)) {
            knl_zebd__start_lingering(c);
            return;
        }
        if (c->out.failed) {
            knl_zebd__drop(c, "no memory for the answer");
            return;
        }
        // MSG_NOSIGNAL matters here: sending to a peer that has closed would otherwise raise
        // SIGPIPE, whose default action ends the whole daemon. With it the call fails and costs
        // one connection.
        ssize_t n = send(c->io->sd, c->out.data + c->out_off, c->out.len - c->out_off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c->out_off += (uint32_t)n;
            sent += (uint32_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The send buffer is full. out_off remembers how far the answer got, and POLLOUT resumes
        // it from there.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        ZEB_TRACE(env_sbs_knl, "zebd send(%lu), partner inet addr %s, %.128s", (unsigned long)(c->out.len - c->out_off),
                  c->peer, knl_net_errno_text());
        knl_zebd__drop(c, "send failed");
        return;
    }
}

void knl_zebd__linger(knl_zebd__conn_t *c)
{
    // What still arrives is thrown away; of interest is just the moment when the peer ends.
    uint8_t sink[512];
    for (;;) {
        ssize_t n = recv(c->io->sd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        knl_zebd__close(c); // the peer's end, or its error: done either way
        return;
    }
}

void knl_zebd__expire(knl_zebd__conn_t *c)
{
    switch (c->phase) {
    case knl_zebd__reading: {
        // Time is up: decide on what came (a request line may do).
        knl_zebd_request_t req;
        // Parsing with final set accepts a GET whose headers never ended, so a client that sent
        // only part of them still gets a page. A stop request with a short key comes through as
        // well and is refused by its length. An incomplete port request is reported as bad and
        // dropped.
        knl_zebd_req_kind_t kind = knl_zebd_parse_request(c->in, c->in_len, 1, &req);
        if (kind == knl_zebd_req_http || kind == knl_zebd_req_die) {
            knl_zebd__serve(c, kind, &req);
            // Serving has set a new deadline for the answer; the first bytes go out at once
            // instead of waiting for the next poll.
            if (c->io != nullptr && c->phase == knl_zebd__writing)
                knl_zebd__write(c);
        } else {
            knl_zebd__drop(c, "request timed out");
        }
        break;
    }
    case knl_zebd__writing:
        knl_zebd__drop(c, "answer timed out");
        break;
    case knl_zebd__lingering:
        knl_zebd__close(c);
        break;
    }
}

// Returns a slot that is ready to be filled, closing a connection for it if it must. The table is
// not empty, so the second search finds a victim whenever the first one does not.
knl_zebd__conn_t *knl_zebd__free_slot()
{
    for (knl_zebd__conn_t &c : knl_zebd__d->conns)
        if (c.io == nullptr)
            return &c;
    // All taken: the connection nearest its time-out that has not sent a
    // whole request (or only waits for the peer's end) makes room; when all
    // are writing, the one that has been writing longest (a reader that
    // does not keep up).  Slow readers thus never keep a look-up out.
    knl_zebd__conn_t *victim = nullptr;
    for (knl_zebd__conn_t &c : knl_zebd__d->conns)
        if (c.phase != knl_zebd__writing && (victim == nullptr || c.deadline < victim->deadline))
            victim = &c;
    if (victim == nullptr)
        for (knl_zebd__conn_t &c : knl_zebd__d->conns)
            if (victim == nullptr || c.since < victim->since)
                victim = &c;
    // A lingering connection has its answer already, so closing it is neither counted nor traced
    // as a loss. Both branches close the victim, which leaves the slot free for the caller.
    if (victim->phase == knl_zebd__lingering) {
        knl_zebd__close(victim);
    } else {
        knl_zebd__stats.evicted++;
        knl_zebd__drop(victim, "closed to make room");
    }
    return victim;
}

// Linux reports network errors that are already pending on a new connection as errors of accept
// itself. They belong to that one connection, so the listener goes on; taking them as fatal would
// let a remote event stop the daemon.
bool knl_zebd__transient_accept_error(int err)
{
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second case label for it would not
    // compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED: // the peer reset before we took it
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: // a firewall rule refused it
        return true;
    default:
        return false;
    }
}

// ---- listener set-up ------------------------------------------------------------------

// The key that a stop request must carry: 16 random bytes in hexadecimal.
bool knl_zebd__make_key(char *out)
{
    uint8_t raw[KNL_ZEBD_KEY_LEN / 2];
    size_t got = 0;
    // getrandom may be interrupted or give fewer bytes than asked for, so the loop goes on until
    // raw is full. A real failure returns false, and a half-filled key is not used.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    // Each byte gives two digits, the high half first: 0x3F becomes "3F". out needs room for
    // KNL_ZEBD_KEY_LEN characters and the terminator.
    for (size_t i = 0; i < sizeof raw; i++) {
        out[2 * i] = hex[raw[i] >> 4];
        out[2 * i + 1] = hex[raw[i] & 15];
    }
    out[KNL_ZEBD_KEY_LEN] = '\0';
    return true;
}

// The listener: its handle with the socket bound and listening, or NULL
// (logged).
IO_HANDLE *knl_zebd__listen(void)
{
    // Builds the listener step by step. The handle comes first; once the socket is stored in it,
    // deleting the handle closes the socket as well, so the later failure paths need just that one
    // call.
    uint32_t port = (uint32_t)knl_net_port();
    uint32_t addr = htonl(INADDR_ANY);
    const char *bind_host = env_getenv_val("BIND_HOST");
    // Unset or empty means all interfaces. A name that cannot be resolved stops the start: falling
    // back to all interfaces would open the port more widely than the setting asks for.
    if (bind_host != nullptr && bind_host[0] != '\0') {
        knl_net_full_id_t id;
        const uint8_t *a = nullptr;
        if (zeb_sts_ok(knl_net_name_to_id(bind_host, &id)))
            a = knl_net_get_inet_fromID(&id);
        if (a == nullptr) {
            char text[300];
            std::snprintf(text, sizeof text, "host name '%.255s'", bind_host);
            ERR_LOG(ZEB_STS_FATAL(ZEB_STS_NOBINDADDR), text);
            return nullptr;
        }
        // The address bytes are in network order already and are copied as they stand, like the
        // result of htonl above.
        std::memcpy(&addr, a, 4);
    }
    IO_HANDLE *io = nullptr;
    if (!zeb_sts_ok(knl_net_create_handleEx("deliver_name", port, 0, KNL_NET_NO_SBS, nullptr, 0, &io)))
        return nullptr;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = addr;
    std::memcpy(io->inet_sa, &sa, sizeof sa);
    char where[INET_ADDRSTRLEN + 8];
    char at[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, at, sizeof at);
    std::snprintf(where, sizeof where, "%s:%u", at, (unsigned)port);

    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        KNL_LOG_SYSTEM("create socket(%s), %.128s", "AF_INET", knl_net_errno_text());
        knl_net_delete_handle(io);
        return nullptr;
    }
    io->sd = sd;
    io->prot = knl_net_inet;
    knl_net_count_socket(1);
    // Lets a restarted daemon bind while connections of the previous one are still in TIME_WAIT.
    // If the option cannot be set, that is logged and bind decides whether it mattered.
    int on = 1;
    if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        KNL_LOG_SYSTEM("ZEBD: setsockopt(SO_REUASEADDR) FAILED (%ld), %.128s", (long)knl_get_errno(),
                       knl_net_errno_text());
    if (bind(sd, (const struct sockaddr *)&sa, sizeof sa) != 0) {
        KNL_LOG_SYSTEM("bind(%s), %.128s", where, knl_net_errno_text());
        knl_net_delete_handle(io);
        return nullptr;
    }
    if (listen(sd, KNL_ZEBD_BACKLOG) != 0) {
        KNL_LOG_SYSTEM("listen(%s, %d), %.128s", where, KNL_ZEBD_BACKLOG, knl_net_errno_text());
        knl_net_delete_handle(io);
        return nullptr;
    }
    (void)knl_net_nonblock(sd);
    // The accept loop runs until accept would block, so it counts on the mode set just above. On a
    // blocking listener it would hang there as soon as the queue was empty, and all connections
    // with it.
    return io;
}

// The key first, then the pid: whoever sees the pid finds the key too.
void knl_zebd__publish(void)
{
    knl_zebd__daemon_t *d = knl_zebd__d;
    if (!knl_zebd__make_key(d->key)) {
        KNL_LOG_SYSTEM("zebd getrandom(), %.128s: no stop key, stop requests are refused", knl_net_errno_text());
        // If no one can read the key, no one can send it either; emptying it makes the refusal
        // explicit. The daemon still runs and answers look-ups.
        d->key[0] = '\0';
    } else if (!zeb_sts_ok(env_prm_set_group_parameter(KNL_ZEBD_GROUP, KNL_ZEBD_KEY_NAME, d->key))) {
        KNL_LOG_SYSTEM("zebd cannot publish %s: stop requests are refused", KNL_ZEBD_KEY_NAME);
        d->key[0] = '\0';
    }
    knl_pid_t pid = knl_get_my_pid();
    char value[ENV_PRM_VALUE_SIZE];
    // The pid and its start-time text stand side by side without a separator.
    // knl_net_check_zebd_alive reads the leading digits as the pid and hands the whole text to
    // knl_pid_matches, so the two places must agree on this form.
    std::snprintf(value, sizeof value, "%u%s", (unsigned)pid, knl_get_pid_start_time_text(pid));
    if (!zeb_sts_ok(env_prm_set_group_parameter(KNL_ZEBD_GROUP, KNL_ZEBD_PID_NAME, value)))
        KNL_LOG_SYSTEM("zebd cannot publish %s", KNL_ZEBD_PID_NAME);
    ZEB_TRACE(env_sbs_knl, "zebd pid is: 0x%x, 0d%d", (unsigned)pid, (int)pid);
}

} // namespace

// ---- the daemon ------------------------------------------------------------------------

int knlnet_zebd_accept_sync(IO_HANDLE *listener)
{
    // Takes connections until the queue is empty. 1 means go on, also when accepting was paused or
    // a stop request came; 0 means that the listener itself failed, and the main loop then ends.
    knl_zebd__daemon_t *d = knl_zebd__d;
    for (;;) {
        struct sockaddr_in sa = {};
        socklen_t salen = sizeof sa;
        int sd = accept4(listener->sd, (struct sockaddr *)&sa, &salen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (sd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return 1;
            if (knl_zebd__transient_accept_error(err)) {
                ZEB_TRACE(env_sbs_knl, "zebd accept(%s), %.128s: passed over", listener->objname,
                          knl_net_errno_text());
                continue;
            }
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of resources: rest a moment rather than spin or stop.
                // A flood of connections brings it: the line is throttled.
                static knl_log_throttle_t thr;
                KNL_LOG_THROTTLED(&thr, "zebd accept(%s), %.128s", listener->objname, knl_net_errno_text());
                // The connection that could not be taken stays in the queue, so poll would report
                // the listener again at once. Until this time the main loop leaves the listener
                // out of its set, and closing connections can free descriptors meanwhile.
                d->accept_paused_until = knl_zebd__now_ms() + knl_zebd__accept_pause_ms;
                return 1;
            }
            KNL_LOG_SYSTEM("zebd accept(%s), %.128s", listener->objname, knl_net_errno_text());
            return 0;
        }
        knl_zebd__conn_t *c = knl_zebd__free_slot();
        IO_HANDLE *io = nullptr;
        if (c == nullptr || !zeb_sts_ok(knl_net_create_handleEx("ZEBD", 0, 0, KNL_NET_NO_SBS, nullptr, 0, &io))) {
            // The handle does not own the socket yet, so it is closed by hand here; after the
            // assignment below that is the handle's business.
            close(sd);
            continue;
        }
        io->sd = sd;
        io->prot = knl_net_inet;
        knl_net_count_socket(1);
        (void)setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &knl_zebd__sndbuf, sizeof knl_zebd__sndbuf);
        std::memcpy(io->inet_sa, &sa, sizeof sa);
        // Storing the handle marks the slot as taken. All fields that a former connection may have
        // left behind must be set before the first read below.
        c->io = io;
        c->phase = knl_zebd__reading;
        c->since = knl_zebd__now_ms();
        c->deadline = c->since + d->timeout_ms;
        std::memcpy(c->peer_addr, &sa.sin_addr, 4);
        inet_ntop(AF_INET, &sa.sin_addr, c->peer, sizeof c->peer);
        c->in_len = 0;
        c->eof = 0;
        // Overwritten without a free: knl_zebd__close has released the former buffer, and in an
        // unused slot it is still zero.
        c->out = knl_zebd_buf_t{};
        c->out_off = 0;
        c->tmpl_fd = -1;
        knl_zebd__stats.accepted++;
        ZEB_TRACE(env_sbs_knl, "zebd connection from %s:%u", c->peer, (unsigned)ntohs(sa.sin_port));
        // Most requests are there already.
        knl_zebd__read(c);
        // A short answer is often sent right here, without another round through poll.
        if (c->io != nullptr && c->phase == knl_zebd__writing)
            knl_zebd__write(c);
        // The request just read may have been a granted stop request; what is still queued is then
        // left alone.
        if (d->stop)
            return 1;
    }
}

// Runs the daemon until a granted stop request (returns 0) or a failure (returns 1). The order is
// state, listener, published key and pid, then the poll loop; at the end the same things are taken
// down again.
int32_t knl_net_deliver_name(const char *arg)
{
    knl_zebd__daemon_t *d = (knl_zebd__daemon_t *)RDM_CALLOC(env_sbs_knl, sizeof(knl_zebd__daemon_t));
    if (d == nullptr) {
        KNL_LOG_SYSTEM("zebd %s: no memory", arg != nullptr ? arg : "");
        return 1;
    }
    knl_zebd__d = d;
    // The setting is in seconds, the deadlines are in milliseconds: 10 becomes 10000. The client
    // functions below read the same setting for their own waits.
    d->timeout_ms = (int64_t)env_atoi_getenv("ZEBD_TIMOUT", 10, 1, 60) * 1000;
    std::snprintf(d->port_text, sizeof d->port_text, "%u", (unsigned)knl_net_port());
    knl_zebd_buf_t host = {};
    knl_zebd_buf_put_html(&host, knl_net_hostname());
    // Escaped once and kept, since each template uses the same host text. Without memory for it
    // the token is replaced by nothing, and the daemon starts all the same.
    std::snprintf(d->host_html, sizeof d->host_html, "%s", host.data != nullptr && !host.failed ? host.data : "");
    knl_zebd_buf_free(&host);
    for (knl_zebd__conn_t &c : d->conns)
        c.tmpl_fd = -1;
    ZEB_TRACE(env_sbs_knl, "zebd %s starting on port %s", arg != nullptr ? arg : "", d->port_text);

    IO_HANDLE *listener = knl_zebd__listen();
    if (listener == nullptr) {
        knl_zebd__d = nullptr;
        RDM_FREE(env_sbs_knl, d);
        return 1;
    }
    // Published after the socket listens, so whoever finds the new pid or key can connect already.
    knl_zebd__publish();

    // Rebuilt on each round: one entry for each open connection plus one for the listener. owner
    // runs in step with fds and holds NULL for the listener.
    struct pollfd fds[KNL_ZEBD_MAX_CONNECTIONS + 1];
    knl_zebd__conn_t *owner[KNL_ZEBD_MAX_CONNECTIONS + 1];
    while (!d->stop && !d->failed) {
        int64_t now = knl_zebd__now_ms();
        nfds_t n = 0;
        // The nearest moment at which something has to happen, a deadline or the end of the pause.
        // -1 means that there is none, and poll then waits without limit.
        int64_t next = -1;
        // The listener is always waited for (a full table makes room by
        // closing a connection), except for a moment after running out of
        // descriptors.
        bool paused = now < d->accept_paused_until;
        if (!paused) {
            fds[n] = {listener->sd, POLLIN, 0};
            owner[n++] = nullptr;
        } else {
            next = d->accept_paused_until;
        }
        for (knl_zebd__conn_t &c : d->conns) {
            if (c.io == nullptr)
                continue;
            fds[n] = {c.io->sd, (short)(c.phase == knl_zebd__writing ? POLLOUT : POLLIN), 0};
            owner[n++] = &c;
            if (next < 0 || c.deadline < next)
                next = c.deadline;
        }
        int wait = -1;
        // A moment already past gives 0, one 75000 ms ahead gives 60000. The cap keeps the value
        // within an int; waking early costs just one more round, which works out the wait anew.
        if (next >= 0)
            wait = next <= now ? 0 : (int)(next - now > 60000 ? 60000 : next - now);
        int r = poll(fds, n, wait);
        if (r < 0) {
            // A signal interrupted the wait. The round starts over, because the time has moved on
            // and the wait must be worked out again.
            if (errno == EINTR)
                continue;
            KNL_LOG_SYSTEM("zebd poll(), %.128s", knl_net_errno_text());
            d->failed = 1;
            break;
        }
        for (nfds_t i = 0; i < n && !d->stop; i++) {
            knl_zebd__conn_t *c = owner[i];
            // Any event leads on to the phase's own function, errors and hang-ups included: the
            // recv or send there reports the error, so it is dealt with in one place.
            if (fds[i].revents == 0)
                continue;
            if (c == nullptr) {
                if (!knlnet_zebd_accept_sync(listener))
                    d->failed = 1;
                continue;
            }
            // The listener stands first in the set, and accepting may have closed this slot or
            // given it to a newer connection. The descriptor number shows most such cases; if the
            // number too was reused, the calls below do not wait and simply find nothing to do.
            if (c->io == nullptr || c->io->sd != fds[i].fd)
                continue; // closed to make room meanwhile
            switch (c->phase) {
            case knl_zebd__reading:
                knl_zebd__read(c);
                if (c->io != nullptr && c->phase == knl_zebd__writing)
                    knl_zebd__write(c);
                break;
            case knl_zebd__writing:
                knl_zebd__write(c);
                break;
            case knl_zebd__lingering:
                knl_zebd__linger(c);
                break;
            }
        }
        // The time is read again because serving took some. The check runs on each round, whether
        // or not the connection had an event, so a busy one cannot outlive its deadline.
        now = knl_zebd__now_ms();
        for (knl_zebd__conn_t &c : d->conns)
            if (!d->stop && c.io != nullptr && c.deadline <= now)
                knl_zebd__expire(&c);
    }

    // Connections still open, also those halfway through an answer, are closed without lingering.
    for (knl_zebd__conn_t &c : d->conns)
        knl_zebd__close(&c);
    knl_net_delete_handle(listener);
    int32_t result = d->stop ? 0 : 1;
    ZEB_TRACE(env_sbs_knl, "zebd stops (%s)", d->stop ? "stop request" : "listener failed");
    // Cleared before the memory is freed, so that the pointer does not outlive the state.
    knl_zebd__d = nullptr;
    RDM_FREE(env_sbs_knl, d);
    return result;
}

// Points standard input, output and error at /dev/null. If it cannot be opened, the three stay as
// they are.
void knl_zebd_detach_std_handles(void)
{
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    // open takes the lowest free number. If 1 was closed beforehand, fd may itself be 1: it then
    // stays in place as standard output and is not closed below, which is why fd is compared in
    // the loop and tested against 2 after it.
    for (int std_fd = 0; std_fd <= 2; std_fd++)
        if (fd != std_fd)
            (void)dup2(fd, std_fd); // dup2 clears close-on-exec on the copy
    if (fd > 2)
        close(fd);
}

// Gives the address of the live counters and not a copy: the values go on changing while the
// daemon serves.
const knl_zebd_stats_t *knl_zebd_get_stats(void)
{
    return &knl_zebd__stats;
}

// ---- keeping the daemon alive, stopping it ------------------------------------------------

void knl_net_check_zebd_alive(void)
{
    if (!knl_net_tcp_enabled())
        return;
    char value[64];
    // Absent or unreadable leaves the empty text: no daemon known.
    (void)env_prm_get_group_parameter(KNL_ZEBD_GROUP, KNL_ZEBD_PID_NAME, value, sizeof value);
    // strtoul stops at the first character that is no digit, which leaves the pid from the front
    // of the value. An empty value gives 0, and that counts as no daemon.
    unsigned long pid = std::strtoul(value, nullptr, 10);
    // unsigned long may be wider than 32 bits; without the range check a damaged value could be
    // cut down by the cast to some other process's pid.
    if (pid != 0 && pid <= 0xFFFFFFFFul && knl_pid_matches((knl_pid_t)pid, value)) {
        ZEB_TRACE(env_sbs_knl, "zebd pid 0x%x, 0d%d OK", (unsigned)pid, (int)pid);
        return;
    }
    ZEB_TRACE(env_sbs_knl, "zebd pid 0x%x, 0d%d is dead - restarting", (unsigned)pid, (int)pid);
    // The variable only has to exist; an empty value too keeps the daemon from being started.
    if (std::getenv("ZEB_NO_ZEBD") != nullptr)
        return;
    knl_process_quotas_t quotas = {};
    // The result of the start is not used. If it fails, the published pid still matches no live
    // daemon, and the next check tries again.
    quotas.process_type = knl_process_zebd;
    (void)knl_exec("zeb zebd", &quotas);
}

zeb_status_t knl_stop_zebd(void)
{
    return knlzebd_send_exit();
}

// Connects the handle to the port on its node, or on localhost when it names none. The handle gets
// the socket only on success; after a failure io->sd is untouched, and the caller still has the
// handle to delete.
zeb_status_t knlzebd_connect(IO_HANDLE *io, uint32_t port)
{
    if (port == 0) {
        ZEB_TRACE(env_sbs_knl, "NET: Connection failed due to null port");
        return knl_zebd__refused;
    }
    const char *name = io->nodename != nullptr && io->nodename[0] != '\0' ? io->nodename : "localhost";
    struct addrinfo hints = {};
    // Limits the answer to IPv4, because the first result is copied into a sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return knl_zebd__unreach;
    struct sockaddr_in sa = {};
    std::memcpy(&sa, res->ai_addr, sizeof sa);
    freeaddrinfo(res);
    sa.sin_port = htons((uint16_t)port);

    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sd < 0) {
        KNL_LOG_SYSTEM("create socket(%s), %.128s", "AF_INET", knl_net_errno_text());
        return knl_zebd__refused;
    }
    // The socket is non-blocking here, so connect normally returns at once with EINPROGRESS and
    // poll does the waiting, with a limit. An immediate success skips that block.
    int rc = connect(sd, (const struct sockaddr *)&sa, sizeof sa);
    if (rc != 0 && errno == EINPROGRESS) {
        // A daemon whose backlog is full must not hold the caller for long.
        struct pollfd p = {sd, POLLOUT, 0};
        int wait = env_atoi_getenv("ZEBD_TIMOUT", 10, 1, 60) * 1000;
        int r;
        do
            r = poll(&p, 1, wait);
        while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t el = sizeof err;
        // POLLOUT alone proves nothing: a refused connection becomes writable too. SO_ERROR tells
        // how the attempt ended, and just a 0 there counts as connected.
        if (r == 1 && getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0)
            rc = 0;
        else
            errno = r == 0 ? ETIMEDOUT : err;
    }
    if (rc != 0) {
        close(sd);
        ZEB_TRACE(env_sbs_knl, "NET: Connection failed due to socket error");
        return knl_zebd__refused;
    }
    (void)knl_net_block(sd);
    // Set back to blocking just above, as knlzebd_send_exit expects: it sends its request with a
    // single call and does not handle a full send buffer.
    io->sd = sd;
    io->prot = knl_net_inet;
    std::memcpy(io->inet_sa, &sa, sizeof sa);
    knl_net_count_socket(1);
    ZEB_TRACE(env_sbs_knl, "NET: %lld connecting to port %d on %s", (long long)sd, (int)port, name);
    return ZEB_STS_OK;
}

// Reads the published key, connects and sends "DIE " with it. ZEB_STS_OK does not mean that the
// daemon agreed: it closes the connection in either case and sends no word about its decision.
zeb_status_t knlzebd_send_exit(void)
{
    int32_t port = env_atoi_getenv("NET_PORT", 46000, 0, 65535);
    ZEB_TRACE(env_sbs_knl, "env ZEB_NET_PORT %u", (unsigned)port);
    char key[ENV_PRM_VALUE_SIZE];
    // Absent or unreadable leaves the empty text, refused just below.
    (void)env_prm_get_group_parameter(KNL_ZEBD_GROUP, KNL_ZEBD_KEY_NAME, key, sizeof key);
    if (std::strlen(key) != KNL_ZEBD_KEY_LEN) {
        ZEB_TRACE(env_sbs_knl, "zebd: no stop key published");
        return knl_zebd__refused;
    }
    IO_HANDLE *io = nullptr;
    zeb_status_t sts = knl_net_create_handleEx("kill zebd", (uint32_t)port, 0, KNL_NET_NO_SBS, nullptr, 0, &io);
    if (!zeb_sts_ok(sts))
        return sts;
    // The connection has to come from this machine to be accepted, hence localhost. Without memory
    // for the name the field stays empty, and knlzebd_connect falls back to the same host.
    io->nodename = (char *)RDM_MALLOC(env_sbs_knl, sizeof "localhost");
    if (io->nodename != nullptr)
        std::memcpy(io->nodename, "localhost", sizeof "localhost");
    sts = knlzebd_connect(io, (uint32_t)port);
    if (!zeb_sts_ok(sts)) {
        knl_net_delete_handle(io);
        return sts;
    }
    // Verb and key without a terminator: the daemon takes a fixed number of characters behind the
    // verb and need not wait for an end mark.
    char msg[4 + KNL_ZEBD_KEY_LEN];
    std::memcpy(msg, "DIE ", 4);
    std::memcpy(msg + 4, key, KNL_ZEBD_KEY_LEN);
    ssize_t n = send(io->sd, msg, sizeof msg, MSG_NOSIGNAL);
    if (n != (ssize_t)sizeof msg) {
        KNL_LOG_SYSTEM("%d=send(DIE ), %.128s", (int)n, knl_net_errno_text());
    } else {
        // The daemon closes the connection once it has read the request;
        // waiting for that keeps our close from overtaking the request.
        int64_t until = knl_zebd__now_ms() + (int64_t)env_atoi_getenv("ZEBD_TIMOUT", 10, 1, 60) * 1000;
        char sink[64];
        for (;;) {
            // The end of the wait was fixed before the loop, so bytes that trickle in cannot
            // prolong it. The setting is capped at 60 s, and the rest in milliseconds fits an int.
            int64_t left = until - knl_zebd__now_ms();
            if (left <= 0)
                break;
            struct pollfd p = {io->sd, POLLIN, 0};
            int r = poll(&p, 1, (int)left);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            ssize_t got = recv(io->sd, sink, sizeof sink, 0);
            // A close or an error ends the wait; bytes that arrive are dropped, and an interrupted
            // call is tried again.
            if (got <= 0 && !(got < 0 && errno == EINTR))
                break;
        }
    }
    knl_net_delete_handle(io);
    return ZEB_STS_OK;
}

// ---- the request reader --------------------------------------------------------------------

knl_zebd_req_kind_t knl_zebd_parse_request(const uint8_t *data, uint32_t len, int final, knl_zebd_request_t *req)
{
    // Works on nothing but its arguments, so it may be called again and again on a growing buffer.
    // Zeroing first leaves each text field of req terminated and empty in all outcomes.
    std::memset(req, 0, sizeof *req);
    req->kind = knl_zebd_req_more;
    if (data == nullptr)
        len = 0;
    if (len > KNL_ZEBD_INPUT_MAX)
        len = KNL_ZEBD_INPUT_MAX;
    // The first four bytes tell the forms apart: a verb, or the length of a port request. With
    // fewer there is nothing to decide on yet.
    if (len < 4) {
        req->kind = final ? knl_zebd_req_bad : knl_zebd_req_more;
        return req->kind;
    }
    const uint8_t *body = data + 4;
    uint32_t n = len - 4;

    if (std::memcmp(data, "GET ", 4) == 0) {
        // Enough input, or the end of the input, makes a GET whole without a look at its headers;
        // this bounds how long a header block is waited for.
        bool whole = n >= KNL_ZEBD_HTTP_MAX || (final && n > 0);
        if (!whole) {
            const uint8_t *nl = (const uint8_t *)std::memchr(body, '\n', n);
            if (nl != nullptr) {
                // "/\n" is whole at its line end, while "/ HTTP/1.1\r\n" waits for the empty line
                // behind the headers. That line is found as "\n\n" or "\n\r\n", so clients with
                // bare line feeds are understood too.
                uint32_t line = (uint32_t)(nl - body);
                if (knl_zebd__find(body, line, " HTTP/") == nullptr)
                    whole = true; // a request line without version has no headers
                else if (knl_zebd__find(body, n, "\n\n") != nullptr || knl_zebd__find(body, n, "\n\r\n") != nullptr)
                    whole = true;
            }
        }
        if (!whole) {
            req->kind = final ? knl_zebd_req_bad : knl_zebd_req_more;
            return req->kind;
        }
        knl_zebd_copy_uri((const char *)body, n, req->uri, sizeof req->uri);
        req->kind = knl_zebd_req_http;
        return req->kind;
    }

    if (std::memcmp(data, "DIE ", 4) == 0) {
        if (n < KNL_ZEBD_KEY_LEN && !final)
            return req->kind;
        // Reached with a short key only when no more input will come. The short text is passed on
        // as it is, and knl_zebd__die_allowed turns it down by its length. Bytes behind a full key
        // are ignored.
        uint32_t k = n < KNL_ZEBD_KEY_LEN ? n : KNL_ZEBD_KEY_LEN;
        std::memcpy(req->key, body, k);
        req->key[k] = '\0';
        req->kind = knl_zebd_req_die;
        return req->kind;
    }

    uint32_t l = knl_zebd__get_be32(data);
    req->length = l;
    // Tested before the body is waited for, so a senseless length is turned down at once, and
    // before l is used to copy into text, whose size rests on this limit.
    if (l < KNL_ZEBD_PORT_REQ_MIN || l > KNL_ZEBD_PORT_REQ_MAX) {
        req->kind = knl_zebd_req_bad;
        return req->kind;
    }
    if (n < l) {
        req->kind = final ? knl_zebd_req_bad : knl_zebd_req_more;
        return req->kind;
    }
    char text[KNL_ZEBD_PORT_REQ_MAX + 1];
    std::memcpy(text, body, l);
    text[l] = '\0';
    // A zero byte inside the body ends the text early, so a client may send its strings with a
    // terminator. The body "FOO BAR" gives the object FOO and the group BAR; with one word the
    // group stays empty.
    uint32_t tl = (uint32_t)std::strlen(text);
    uint32_t pos = 0;
    knl_zebd__word(text, tl, &pos, req->object, sizeof req->object);
    knl_zebd__word(text, tl, &pos, req->group, sizeof req->group);
    req->kind = knl_zebd_req_port;
    return req->kind;
}

// request begins behind the "GET ". "/a?x=1 HTTP/1.1" gives "/a?x=1"; without a version the line
// up to its end is taken, less a carriage return. With neither version nor line end, out stays
// empty and the request ends up at the entry page.
void knl_zebd_copy_uri(const char *request, uint32_t len, char *out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    if (request == nullptr)
        return;
    const uint8_t *r = (const uint8_t *)request;
    const uint8_t *nl = (const uint8_t *)std::memchr(r, '\n', len);
    uint32_t line = nl != nullptr ? (uint32_t)(nl - r) : len;
    const uint8_t *v = knl_zebd__find(r, line, " HTTP/");
    uint32_t n;
    if (v != nullptr) {
        n = (uint32_t)(v - r);
    } else if (nl != nullptr) {
        n = line;
        if (n > 0 && r[n - 1] == '\r')
            n--;
    } else {
        ZEB_TRACE(env_sbs_knl, "HTTP: couldn't find URI in %.100s", "(request without line end)");
        return;
    }
    // A URI that is too long is cut and not refused. A value that loses its closing "&" this way
    // is no longer found by knl_zebd_get_value.
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, r, n);
    out[n] = '\0';
}

// Finds name only where it stands between an "&" before it and an "&" behind its value:
// "/x?&template=a.html&" gives "a.html", "/x?template=a.html" gives nothing. The value is copied
// as it stands, without decoding percent signs.
int knl_zebd_get_value(const char *uri, const char *name, char *out, uint32_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (uri == nullptr || name == nullptr || out == nullptr || size == 0)
        return 0;
    char pattern[64];
    // snprintf returns the length it would have needed. A name of more than 61 characters does not
    // fit between "&" and "=" with the terminator, and a cut pattern could match some other name.
    if ((size_t)std::snprintf(pattern, sizeof pattern, "&%s=", name) >= sizeof pattern)
        return 0;
    const char *p = std::strstr(uri, pattern);
    if (p == nullptr)
        return 0;
    p += std::strlen(pattern);
    const char *end = std::strchr(p, '&');
    if (end == nullptr)
        return 0;
    size_t n = (size_t)(end - p);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, p, n);
    out[n] = '\0';
    ZEB_TRACE(env_sbs_knl, "Returns %s", out);
    return 1;
}

// Accepts a plain file name. No slash is among the allowed characters and the first may not be a
// dot, so the name cannot lead out of the root directory or to a hidden file. "A.HTML" passes,
// since the suffix is compared without regard to case.
int knl_zebd_template_name_ok(const char *name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '.')
        return 0;
    size_t n = std::strlen(name);
    if (n > 64)
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok)
            return 0;
    }
    // The root directory also holds the parameter store, the registry, the
    // node's unique id and its logs: only page files are templates.
    static constexpr const char *suffixes[] = {".html", ".htm", ".js", ".css"};
    for (const char *s : suffixes) {
        size_t sl = std::strlen(s);
        if (n > sl && strncasecmp(name + n - sl, s, sl) == 0)
            return 1;
    }
    return 0;
}

// ---- output buffers and escaping -------------------------------------------------------------

void knl_zebd_buf_append(knl_zebd_buf_t *buf, const char *text, size_t len)
{
    // Failure is lasting: after it nothing more is added, so callers may chain many appends and
    // test once at the end. Appending nothing to a new buffer leaves data NULL, which is why users
    // of data check for that.
    if (buf == nullptr || buf->failed || len == 0)
        return;
    // Written as a subtraction so that the sum cannot overflow; the contents stay within
    // 0x7FFFFFFF bytes.
    if (len > 0x7FFFFFFFu - buf->len) {
        buf->failed = 1;
        return;
    }
    // One byte more than the contents, for the terminator that follows each append. The page
    // builders rely on it when they pass data on as a string.
    uint32_t need = buf->len + (uint32_t)len + 1;
    if (need > buf->cap) {
        // Doubling keeps many small appends cheap. With cap 1024, 1000 bytes in use and 5000 to
        // add, need is 6001 and cap goes over 2048 and 4096 to 8192. Near the upper end need
        // itself is taken, because another doubling could overflow.
        uint32_t cap = buf->cap < 1024 ? 1024 : buf->cap;
        while (cap < need)
            cap = cap > 0x3FFFFFFFu ? need : cap * 2;
        char *p = (char *)RDM_MALLOC(env_sbs_knl, cap);
        if (p == nullptr) {
            buf->failed = 1;
            return;
        }
        // The old memory is freed before the new text is copied in, so text must not point into
        // this same buffer.
        if (buf->data != nullptr) {
            std::memcpy(p, buf->data, buf->len);
            RDM_FREE(env_sbs_knl, buf->data);
        }
        buf->data = p;
        buf->cap = cap;
    }
    std::memcpy(buf->data + buf->len, text, len);
    buf->len += (uint32_t)len;
    buf->data[buf->len] = '\0';
}

void knl_zebd_buf_puts(knl_zebd_buf_t *buf, const char *text)
{
    if (text != nullptr)
        knl_zebd_buf_append(buf, text, std::strlen(text));
}

// Leaves an empty buffer with the failure mark cleared, so it may be used or freed again.
void knl_zebd_buf_free(knl_zebd_buf_t *buf)
{
    if (buf == nullptr)
        return;
    if (buf->data != nullptr)
        RDM_FREE(env_sbs_knl, buf->data);
    *buf = knl_zebd_buf_t{};
}

// Escapes both kinds of quotes as well, so the result fits into text and into attribute values of
// either quoting. Other bytes, those of multi-byte characters included, pass unchanged.
void knl_zebd_buf_put_html(knl_zebd_buf_t *buf, const char *text)
{
    if (text == nullptr)
        return;
    for (const char *p = text; *p != '\0'; p++) {
        switch (*p) {
        case '&': knl_zebd_buf_puts(buf, "&amp;"); break;
        case '<': knl_zebd_buf_puts(buf, "&lt;"); break;
        case '>': knl_zebd_buf_puts(buf, "&gt;"); break;
        case '"': knl_zebd_buf_puts(buf, "&quot;"); break;
        case '\'': knl_zebd_buf_puts(buf, "&#39;"); break;
        default: knl_zebd_buf_append(buf, p, 1); break;
        }
    }
}

// Makes text fit for a script string in either kind of quotes. Everything outside a short list of
// plain characters becomes a hex escape: a quote turns into \x27, and "<" into \x3C, so the text
// cannot close the script block either.
void knl_zebd_buf_put_js(knl_zebd_buf_t *buf, const char *text)
{
    if (text == nullptr)
        return;
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                     c == '.' || c == '_' || c == '-';
        if (plain) {
            knl_zebd_buf_append(buf, p, 1);
        } else {
            char esc[5];
            // Four characters and the terminator fill esc exactly. The value comes from an
            // unsigned char, so two digits are enough; a negative char would print more.
            std::snprintf(esc, sizeof esc, "\\x%02X", (unsigned)c);
            knl_zebd_buf_append(buf, esc, 4);
        }
    }
}

// ---- template tokens ------------------------------------------------------------------------------

void knl_zebd_subst_init(knl_zebd_subst_t *s, const char *host, const char *port)
{
    // Keeps the pointers and makes no copy, so both texts must live until the template is
    // finished. They are inserted as they are; knl_net_deliver_name has escaped the host name
    // beforehand.
    s->host = host != nullptr ? host : "";
    s->port = port != nullptr ? port : "";
    s->npending = 0;
}

namespace {

// The order is part of the contract: knl_zebd__token_state returns 2 for the first entry and 3 for
// the second, and knl_zebd_subst_feed picks host or port by that number.
constexpr const char *knl_zebd__tokens[] = {KNL_ZEBD_TOKEN_HOST, KNL_ZEBD_TOKEN_PORT};
static_assert(sizeof KNL_ZEBD_TOKEN_HOST <= sizeof(knl_zebd_subst_t::pending) &&
                  sizeof KNL_ZEBD_TOKEN_PORT <= sizeof(knl_zebd_subst_t::pending),
              "a partial token fits the pending buffer");

// 0: pending is no token's start; 1: it may become one; 2 + i: it is token i.
int knl_zebd__token_state(const knl_zebd_subst_t *s)
{
    // Compares just the characters pending so far, so a token is recognised while it arrives, even
    // when it is split between two chunks of the file.
    bool prefix = false;
    for (int i = 0; i < 2; i++) {
        size_t tl = std::strlen(knl_zebd__tokens[i]);
        if (s->npending <= tl && std::memcmp(s->pending, knl_zebd__tokens[i], s->npending) == 0) {
            if (s->npending == tl)
                return 2 + i;
            prefix = true;
        }
    }
    return prefix ? 1 : 0;
}

} // namespace

// Feeds one character at a time through pending, which holds the start of a possible token. Were a
// token spelled "@AB", the input "@@AB" would send out the first "@", keep the second as a new
// start and then replace "@AB". Inserted text is not searched for tokens.
void knl_zebd_subst_feed(knl_zebd_subst_t *s, const char *in, size_t len, knl_zebd_buf_t *out)
{
    for (size_t k = 0; k < len; k++) {
        s->pending[s->npending++] = in[k];
        for (;;) {
            int st = knl_zebd__token_state(s);
            if (st >= 2) {
                knl_zebd_buf_puts(out, st == 2 ? s->host : s->port);
                s->npending = 0;
                break;
            }
            if (st == 1)
                break;
            // The first pending character starts no token: it goes out, and
            // the rest is looked at again (it may start one).
            knl_zebd_buf_append(out, s->pending, 1);
            // The count is lowered within the call, so exactly the characters left over move to
            // the front.
            std::memmove(s->pending, s->pending + 1, --s->npending);
            if (s->npending == 0)
                break;
        }
    }
}

void knl_zebd_subst_finish(knl_zebd_subst_t *s, knl_zebd_buf_t *out)
{
    // The text ended within what looked like a token; those characters were ordinary text and go
    // out unchanged.
    knl_zebd_buf_append(out, s->pending, s->npending);
    s->npending = 0;
}

// ---- pages ------------------------------------------------------------------------------------------

namespace {

// The fixed pieces of the pages follow. Several of them end in the middle of a statement or an
// element, so the order in which knl_zebd_build_entry_page writes them is part of the script's
// syntax.
constexpr const char *knl_zebd__style[] = {
    "<STYLE>\n",
    "h2.ZebDaemon { font-stretch: ultra-condensed; text-align: center;",
    "font-weight: bold; font-family: \"helvetica\", \"times roman\", \"arial\";",
    "color: #003366; }\n",
    "</STYLE>\n",
};

constexpr const char *knl_zebd__warning[] = {
    "WARNING: An internal error prevented all ZEB HTTP servers from\n",
    "being displayed. Reloading this page may eliminate this warning.\n",
};

// Ends inside an open string literal: the host name must come next, and the first line of the
// following piece closes it.
constexpr const char *knl_zebd__head_start[] = {
    "<TITLE>Select the ZEB HTTP Server</TITLE>\n",
    "<SCRIPT>\n",
    "var nodename='",
};

// Sends the browser on to the node's own name if the page was reached under another one, so that
// the host in later addresses is the same. It ends inside a string again; the node's port and the
// closing quote have to follow.
constexpr const char *knl_zebd__head_redirect[] = {
    "';\n",
    "var filename=unescape(window.location.pathname);\n",
    "var ports = new Array();\n",
    "if (nodename.toLowerCase() != window.location.hostname.toLowerCase())\n",
    "{\n",
    "  document.open();\n",
    "  document.write('Redirecting to known hostname ' + nodename);\n",
    "  document.close();\n",
    "  top.location = 'http://' + nodename + ':",
};

// The cookie holds the port chosen earlier. If a server is still listed on it, the browser goes
// there at once. The closing "if (false) {}" lets each server add an "else if" of the same form,
// without a special case for the first.
constexpr const char *knl_zebd__head_cookie[] = {
    "if (document.cookie)\n",
    "{\n",
    "  if (ports[document.cookie])\n",
    "  {\n",
    "    top.location='http://' + nodename + ':' + document.cookie + filename;\n",
    "  }\n",
    "  else\n",
    "  {\n",
    "    document.cookie = '';\n",
    "  }\n",
    "}\n",
    "function goToCommandServer()\n",
    "{\n",
    "  var choices=window.document.forms[0].choices;\n",
    "  if (false) {}\n",
};

// Leaves the SELECT element open for the options; the entry page closes it, the form and the
// centring behind the last one.
constexpr const char *knl_zebd__body_select[] = {
    "<H2 class=\"ZebDaemon\">Zebrano</H2>\n",
    "<DIV style=\"font-size: 1.1em;font-style: italic;font-family:'arial', 'helvetica', 'times roman', ; \">\n",
    "Select the ZEB HTTP Server\n",
    "</DIV>\n",
    "<FONT face=\"Verdana,Arial,Helvetica\" size=\"2\">ZEB HTTP servers are currently\n",
    "running on behalf of the following users.\n",
    "Select the ZEB HTTP server to which you wish to connect, and\n",
    "you will be prompted for a username and password.\n",
    "Enter the same username as the one selected below,\n",
    "and the correct password for that username. The selection\n",
    "will be permanent for your browser session. To switch to a different\n",
    "ZEB HTTP server, close and re-open the browser window and reload this page.\n",
    "If there is no ZEB HTTP server running for the user you desire, issue the\n",
    "START HTTP command as the desired user, and then refresh this page.\n",
    "</FONT>\n",
    "<CENTER>\n",
    "<FORM>\n",
    "<SELECT onclick='goToCommandServer();' align=center ",
    "NAME='choices' ID='choices' SIZE=\"3\">\n",
};

constexpr const char *knl_zebd__body_none[] = {
    "<FONT face=\"Verdana,Arial,Helvetica\" size=\"2\">There are no\n",
    "ZEB HTTP servers available.\n",
    "To start an ZEB HTTP server, issue the ZEB command START HTTP, and then\n",
    "reload this page.</FONT>\n",
};

// The number of lines comes from the array's type, so a piece can grow or shrink without a count
// to keep in step.
template <size_t N>
void knl_zebd__put_all(knl_zebd_buf_t *buf, const char *const (&lines)[N])
{
    for (const char *l : lines)
        knl_zebd_buf_puts(buf, l);
}

// fmt must hold a single %u, and the result must fit in 15 characters: "ports[65535" takes 11.
// Anything longer would be cut.
void knl_zebd__put_uint(knl_zebd_buf_t *buf, const char *fmt, uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, fmt, (unsigned)v);
    knl_zebd_buf_puts(buf, text);
}

// The host name inside the page's script: escaped for HTML first (the
// script writes it into the document), then for the string literal.
void knl_zebd__put_script_host(knl_zebd_buf_t *buf, const char *host)
{
    // A host with "&" becomes "&amp;" first and then "\x26amp\x3B" in the script. The other order
    // would leave backslash escapes in the text before the HTML escape saw it, and the name would
    // not come out right.
    knl_zebd_buf_t html = {};
    knl_zebd_buf_put_html(&html, host);
    // The failure is carried over to the page's buffer; otherwise it would vanish with this
    // temporary one and the script would go out without its host.
    if (html.failed)
        buf->failed = 1;
    else if (html.data != nullptr)
        knl_zebd_buf_put_js(buf, html.data);
    knl_zebd_buf_free(&html);
}

// Finishes a page and frees both parts, so callers must not touch head and body afterwards. A
// failure in either becomes the failure of out, where knl_zebd__serve finds it and drops the
// connection.
void knl_zebd__join(knl_zebd_buf_t *head, knl_zebd_buf_t *body, knl_zebd_buf_t *out)
{
    if (head->failed || body->failed)
        out->failed = 1;
    else
        knl_zebd_build_full_page(head->data != nullptr ? head->data : "", body->data != nullptr ? body->data : "",
                                 out);
    knl_zebd_buf_free(head);
    knl_zebd_buf_free(body);
}

} // namespace

// Both texts go in as they are. Whoever builds them has to escape foreign text such as user names,
// host names or file names first.
void knl_zebd_build_full_page(const char *head, const char *body, knl_zebd_buf_t *out)
{
    knl_zebd_buf_puts(out, KNL_ZEBD_PAGE_STATUS);
    knl_zebd_buf_puts(out, "<html>\n<head>\n");
    knl_zebd_buf_puts(out, KNL_ZEBD_STYLE_LINK);
    knl_zebd_buf_puts(out, head);
    knl_zebd_buf_puts(out, "</head>\n<body>\n");
    knl_zebd_buf_puts(out, body);
    knl_zebd_buf_puts(out, "</body>\n</html>\n");
}

// Two pages in one: without servers a short notice, otherwise a script and a selection list.
// complete set to 0 adds the warning to either, so a list with gaps is not taken for the full one.
// A NULL servers counts as an empty list.
void knl_zebd_build_entry_page(const knl_zebd_http_server_t *servers, uint32_t count, int complete, const char *host,
                               uint32_t net_port, knl_zebd_buf_t *out)
{
    knl_zebd_buf_t head = {}, body = {};
    if (servers == nullptr)
        count = 0;
    if (count == 0) {
        knl_zebd_buf_puts(&head, "<TITLE>No ZEB HTTP Servers Available</TITLE>\n");
        knl_zebd_buf_puts(&head, "<SCRIPT>document.cookie='';</SCRIPT>\n");
        knl_zebd__put_all(&head, knl_zebd__style);
        knl_zebd_buf_puts(&body, "<H2 class=\"ZebDaemon\">Zebrano</H2>\n");
        if (!complete)
            knl_zebd__put_all(&body, knl_zebd__warning);
        knl_zebd__put_all(&body, knl_zebd__body_none);
        knl_zebd__join(&head, &body, out);
        return;
    }

    knl_zebd__put_all(&head, knl_zebd__head_start);
    knl_zebd__put_script_host(&head, host);
    knl_zebd__put_all(&head, knl_zebd__head_redirect);
    // Continues the string left open by the redirect piece: the port, then the quote and the file
    // name, then the brace that closes its block.
    knl_zebd__put_uint(&head, "%u", net_port);
    knl_zebd_buf_puts(&head, "' + filename;\n");
    knl_zebd_buf_puts(&head, "}\n");
    // The table that the cookie is looked up in: a server on port 8080 gives "ports[8080] = '1';".
    // It must stand before the cookie piece, which reads it.
    for (uint32_t i = 0; i < count; i++) {
        knl_zebd__put_uint(&head, "ports[%u", servers[i].port);
        knl_zebd_buf_puts(&head, "] = '1';\n");
    }
    knl_zebd__put_all(&head, knl_zebd__head_cookie);
    // One branch for each server: the choice "id8080" stores 8080 in the cookie and leads the
    // browser to that port. The id must be spelled as in the option list further down, or the
    // selection does nothing.
    for (uint32_t i = 0; i < count; i++) {
        knl_zebd_buf_puts(&head, "  else if (choices.value == '");
        knl_zebd__put_uint(&head, "id%u", servers[i].port);
        knl_zebd_buf_puts(&head, "')\n");
        knl_zebd_buf_puts(&head, "  {\n");
        knl_zebd_buf_puts(&head, "    document.cookie='");
        knl_zebd__put_uint(&head, "%u", servers[i].port);
        knl_zebd_buf_puts(&head, "';\n");
        knl_zebd_buf_puts(&head, "    top.location = 'http://' + nodename + ':");
        knl_zebd__put_uint(&head, "%u", servers[i].port);
        knl_zebd_buf_puts(&head, "' + filename;\n");
        knl_zebd_buf_puts(&head, "  }\n");
    }
    knl_zebd_buf_puts(&head, "}\n");
    knl_zebd_buf_puts(&head, "</SCRIPT>\n");
    knl_zebd__put_all(&head, knl_zebd__style);

    if (!complete)
        knl_zebd__put_all(&body, knl_zebd__warning);
    knl_zebd__put_all(&body, knl_zebd__body_select);
    for (uint32_t i = 0; i < count; i++) {
        knl_zebd_buf_puts(&body, "<OPTION value='");
        knl_zebd__put_uint(&body, "id%u", servers[i].port);
        knl_zebd_buf_puts(&body, "'>");
        // The user name comes from a parameter's name and is escaped like any foreign text.
        knl_zebd_buf_put_html(&body, servers[i].user);
        knl_zebd_buf_puts(&body, " on port ");
        knl_zebd__put_uint(&body, "%u", servers[i].port);
        knl_zebd_buf_puts(&body, "\n");
    }
    knl_zebd_buf_puts(&body, "</SELECT>\n");
    knl_zebd_buf_puts(&body, "</CENTER>");
    knl_zebd_buf_puts(&body, "</FORM>\n");
    knl_zebd__join(&head, &body, out);
}

// anon_port 0 stands for "no server" and gives an explanation; any other value gives a page that
// refreshes to the server at once and holds a link for browsers that do not follow the refresh.
void knl_zebd_build_anonymous_page(const char *host, uint32_t anon_port, knl_zebd_buf_t *out)
{
    knl_zebd_buf_t head = {}, body = {};
    if (anon_port == 0) {
        knl_zebd_buf_puts(&body, "Your request requires the presence of an ZEB HTTP server enabled for anonymous "
                                 "access. No such server is currently registered.<p>");
        knl_zebd_buf_puts(&body, "Refer to the ZEB system management documentation for how to start one.");
        knl_zebd__join(&head, &body, out);
        return;
    }
    // The anonymous server is named: the page leads the browser there.
    knl_zebd_buf_t url = {};
    knl_zebd_buf_puts(&url, "http://");
    knl_zebd_buf_put_html(&url, host);
    knl_zebd__put_uint(&url, ":%u/", anon_port);
    // Points into url's memory, so url may be freed only after both uses below. Its host part is
    // escaped, which lets the address stand inside the quoted attributes.
    const char *u = url.data != nullptr && !url.failed ? url.data : "";
    knl_zebd_buf_puts(&head, "<TITLE>ZEB HTTP Server for anonymous access</TITLE>\n");
    knl_zebd_buf_puts(&head, "<META http-equiv=\"refresh\" content=\"0; url=");
    knl_zebd_buf_puts(&head, u);
    knl_zebd_buf_puts(&head, "\">\n");
    knl_zebd_buf_puts(&body, "<A href=\"");
    knl_zebd_buf_puts(&body, u);
    knl_zebd_buf_puts(&body, "\">ZEB HTTP server for anonymous access</A>\n");
    knl_zebd_buf_free(&url);
    knl_zebd__join(&head, &body, out);
}

// Fills servers from the parameters u.<user>.http_info and returns how many were stored, at most
// max. An entry that cannot be parsed clears complete; one whose process is gone is skipped
// silently, since a stopped server is no gap in the list.
uint32_t knl_zebd_collect_http_servers(knl_zebd_http_server_t *servers, uint32_t max, int *complete)
{
    if (complete != nullptr)
        *complete = 1;
    char **slots = env_find_wild_shmem_sbs(env_sbs_knl, "u.*.http_info");
    if (slots == nullptr)
        return 0;
    uint32_t count = 0;
    static constexpr char suffix[] = ".http_info";
    for (char **p = slots; *p != nullptr && count < max; p++) {
        const env_prm_slot_t *slot = (const env_prm_slot_t *)*p;
        char name[ENV_PRM_NAME_SIZE + 1];
        char value[ENV_PRM_VALUE_SIZE + 1];
        // The fields are copied with their full fixed size and given a terminator of their own, so
        // the code does not depend on one being there when a field is filled to its end.
        std::memcpy(name, slot->name, ENV_PRM_NAME_SIZE);
        name[ENV_PRM_NAME_SIZE] = '\0';
        std::memcpy(value, slot->value, ENV_PRM_VALUE_SIZE);
        value[ENV_PRM_VALUE_SIZE] = '\0';
        // The user is everything between "u." and ".http_info" (a user name
        // may hold dots).
        size_t nl = std::strlen(name);
        // "u." and ".http_info" take 12 characters, so a longer name has at least one left for the
        // user. "u.jo.smith.http_info" has 20 and gives "jo.smith". The length test comes first,
        // so the suffix comparison cannot start before the name.
        if (nl <= 2 + sizeof suffix - 1 || std::strncmp(name, "u.", 2) != 0 ||
            std::strcmp(name + nl - (sizeof suffix - 1), suffix) != 0)
            continue;
        uint16_t port = 0;
        uint32_t pid = 0;
        if (!zeb_sts_ok(knl_link_parse_object_param(value, &port, &pid))) {
            ZEB_TRACE(env_sbs_knl, "could not obtain port and pid information from '%s'", value);
            if (complete != nullptr)
                *complete = 0;
            continue;
        }
        if (pid == 0 || !knl_pid_exists(pid)) {
            ZEB_TRACE(env_sbs_knl, "HTTP server with pid=%u and port=%u is not running", pid, port);
            continue;
        }
        // The count goes up only here, after all checks, so skipped entries leave no holes in the
        // array.
        knl_zebd_http_server_t *s = &servers[count++];
        size_t ul = nl - 2 - (sizeof suffix - 1);
        // A user name that is too long is cut to fit; port and pid are still right, and the list
        // merely shows the shortened name.
        if (ul >= sizeof s->user)
            ul = sizeof s->user - 1;
        std::memcpy(s->user, name + 2, ul);
        s->user[ul] = '\0';
        s->pid = pid;
        s->port = port;
        ZEB_TRACE(env_sbs_knl, "stored entry with username=%s, pid=%u, port=%u", s->user, pid, port);
    }
    // By now all that is needed has been copied into servers, so nothing there points into the
    // list that is freed.
    env_free_wild_shmem_sbs(env_sbs_knl, slots);
    return count;
}
