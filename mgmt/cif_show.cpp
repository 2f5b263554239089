/* The SHOW engine: the common options of every SHOW, the table-driven show
   (one information request, its answers rendered as they arrive), the
   rendering of one object in table or labelled layout, text or HTML, the
   selection qualifiers, the special displays, links and pop-up menus, the
   item-list (counters) show, and the small helpers other subsystems use:
   titles, the time text, wildcard matching and the page frame.

   Answers come from the ACP, but a SHOW must survive an ACP that dies or
   sends something it should not: every value is found inside the answer's
   length before it is used, and a malformed answer ends the show with a
   message and a failure status, never an assertion. */
#include "mgmt/cif_show.h"

#include "api/api_rqif.h"

#include "cif/cdu.h"
#include "cif/cif_cli.h"
#include "cif/cif_out.h"
#include "cif/cif_part.h"
#include "cif/cif_road.h"
#include "knl/knl_proc.h"
#include "knl/knl_user.h"
#include "ncf/ncf.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

// Turns an information class and a column table into a report on standard output. The table names
// the fields to request; the answer comes back as NUL-terminated values in the same field order,
// is split by the same table, filtered by the qualifiers and rendered as a table row or a labelled
// block. The option block defined here is shared by every step and must be filled by the options
// routine before a show runs. In HTML it also carries the open-row mark and the pop-up count, so
// rows must be closed before free-standing rows are written, and the menus are written after the
// tables that link to them.
cifshow_options_t cifshow_g_options;

namespace {

/* A table longer than this is refused: its values are indexed on the stack. */
constexpr uint32_t cifshow__max_columns = 512;

/* One pop-up link made and its menu not yet written, in creation order. */
struct cifshow__popup_t {
    // Both strings in div are private copies owned by this record and released with it in
    // cifshow__free_popup. Either may be null when its copy could not be allocated, which
    // cifshow__write_menu treats as an empty text.
    cif_popup_div_t div;
    cifshow__popup_t *next;
};
// Head and tail of one singly linked list. Both are null when it is empty; code that empties the
// list must reset the tail too, or the next cifshow__add_popup would append to a freed record.
cifshow__popup_t *cifshow__popups_first = nullptr;
cifshow__popup_t *cifshow__popups_last = nullptr;

/* The base URL of the user's web server, read once per command. */
char cifshow__base_url[512];
// Set even when the URL turned out empty, so a user without a web server is looked up once per
// command and not once per link. cifshow__get_common_options clears it.
int cifshow__base_url_known = 0;

/* ---- small text helpers ---- */

void cifshow__out(const char *text)
{
    // The first argument of write_string is the number of text pieces that follow; it must agree
    // with the list in every call.
    write_string(1, text);
}

/* Copies at most size - 1 characters; always terminated. */
void cifshow__copy(char *out, size_t size, const char *in)
{
    // A size of zero leaves no room even for the terminator, so nothing is written at all.
    if (size == 0)
        return;
    if (in == nullptr)
        in = "";
    // strnlen looks at no more than size - 1 bytes, so a long source is cut without being read to
    // its end. The copy is a memmove because in may point into out.
    size_t n = strnlen(in, size - 1);
    std::memmove(out, in, n);
    out[n] = '\0';
}

/* in without leading and trailing blanks into out (size bytes). */
void cifshow__trim_copy(char *out, size_t size, const char *in)
{
    // Every byte up to and including the blank counts as white space, so tabs and line ends go
    // too. The unsigned cast keeps bytes above 127 from comparing as negative and being trimmed.
    while (*in != '\0' && (unsigned char)*in <= ' ')
        in++;
    size_t n = std::strlen(in);
    while (n > 0 && (unsigned char)in[n - 1] <= ' ')
        n--;
    // The cut comes after trimming, so leading blanks use up no room. size must be at least 1,
    // because size - 1 is computed without a check.
    if (n >= size)
        n = size - 1;
    std::memcpy(out, in, n);
    out[n] = '\0';
}

/* The first value of a qualifier; the rest of its list is read too, so
   that the worker's own reading starts at the first value again. */
void cifshow__value(const char *label, char *buf)
{
    char rest[CDU_VALUE_SIZE];
    // buf stays untouched when the qualifier has no value. Callers therefore set buf[0] to NUL
    // first, and buf must hold CDU_VALUE_SIZE bytes.
    if (cdu_get_value(label, buf) != CDU_STS_PRESENT)
        return;
    // Draining goes on until the parser reports no further value; the guard ends it after 10000 in
    // case that report never comes.
    int guard = 0;
    while (cdu_get_value(label, rest) == CDU_STS_PRESENT && ++guard < 10000) {
    }
}

// The output form is decided by one flag, set once while the options are read. All rendering code
// asks here, so one show cannot mix text rows with HTML rows.
bool cifshow__html(void)
{
    return (cifshow_g_options.flags & CIFSHOW_F_FORMAT) != 0;
}

// A column belongs to a show when it shares at least one bit with the show's mask. A column whose
// mask is 0 is therefore in no show.
bool cifshow__mask_meets(const cifshow_column_t *c, uint32_t show_mask)
{
    return (c->qual_mask & show_mask) != 0;
}

// These two columns are displayed only with the full-columns flag, yet cifshow__in_request does
// not look at this. Their values are still fetched and split, so the time and key-range selections
// can work on a column that is not displayed.
bool cifshow__full_only(const cifshow_column_t *c)
{
    // Asked for every column of every row: the first letter rules out
    // most labels before a comparison.
    const char *l = c->label;
    return (l[0] == 'S' && std::strcmp(l, "Start time") == 0) || (l[0] == 'K' && std::strcmp(l, "Key-Range-Id") == 0);
}

// Columns without a field are pure decoration or links: they are not requested, take no value from
// the answer and get no colon after their label.
bool cifshow__has_field(const cifshow_column_t *c)
{
    return c->field != nullptr && c->field[0] != '\0';
}

/* Whether the column's value stands in the answer: it was requested. */
bool cifshow__in_request(const cifshow_column_t *c, int table_layout, uint32_t show_mask)
{
    // This one rule both builds the request and splits its answer. If the two ever differed by a
    // column, each later value would be shown under the wrong label. The table layout also leaves
    // out columns of tab width 0, the labelled layout does not.
    return c->fetched == 1 && cifshow__mask_meets(c, show_mask) && (table_layout == 0 || c->tab_width != 0) &&
           cifshow__has_field(c);
}

/* Escapes into a std::string (no size limit; the callers cut). */
std::string cifshow__esc(const char *text, uint32_t context)
{
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (const char *p = text; *p != '\0'; p++) {
        // The unsigned copy keeps the shifts below and the calls to isalnum within range for bytes
        // above 127.
        unsigned char c = (unsigned char)*p;
        switch (context) {
        case CIFSHOW_ESC_URL:
            // Only the unreserved characters pass; any other byte becomes a percent sign and two
            // hex digits. For example "A/B" gives "A%2FB", since the slash is 0x2F.
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += (char)c;
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            break;
        case CIFSHOW_ESC_JS:
            // \xHH for anything but letters and digits: safe inside a
            // single-quoted string and inside the attribute around it.
            if (std::isalnum(c) || c == ' ' || c == '_' || c == '-' || c == '.') {
                out += (char)c;
            } else {
                // The quote, 0x27, becomes \x27 here. The browser resolves it only inside the
                // script string, after the HTML attribute around it has been read.
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            break;
        default:
            // Every other context, text and attribute alike, uses entities. Both kinds of quote
            // are replaced, so one form serves element text and quoted attributes.
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += (char)c; break;
            }
            break;
        }
    }
    return out;
}

// Shorthand for text between tags. Values that come from an answer or from the command line pass
// through it, or through another context of cifshow__esc, before they reach an HTML page.
std::string cifshow__html_text(const char *text)
{
    return cifshow__esc(text, CIFSHOW_ESC_TEXT);
}

/* A URL component made safe for a double-quoted attribute. */
std::string cifshow__url_attr(const char *text)
{
    return cifshow__esc(cifshow__esc(text, CIFSHOW_ESC_URL).c_str(), CIFSHOW_ESC_ATTR);
}

/* fmt with its first "%s" replaced by a and its second by b; any other
   "%" stands as it is.  The formats are ours, the values are not: no
   printf conversion ever sees a value as a format. */
std::string cifshow__fill(const char *fmt, const std::string &a, const std::string &b)
{
    std::string out;
    int n = 0;
    for (const char *p = fmt; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == 's') {
            // A third or later "%s" yields nothing. Inserted text is not scanned again: filling
            // "&p2=%s!full" with "A%2FB" gives "&p2=A%2FB!full", and the percent sign of the value
            // stays as it is.
            out += n == 0 ? a : n == 1 ? b : std::string();
            n++;
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// The returned pointer is to static storage and holds an empty string when the user has no port
// defined. Links are then relative to the page instead of absolute.
const char *cifshow__base_url_cached(void)
{
    if (!cifshow__base_url_known) {
        (void)cifshow_get_own_http_url(cifshow__base_url, sizeof cifshow__base_url);
        cifshow__base_url_known = 1;
    }
    return cifshow__base_url;
}

/* ---- rows ---- */

/* A row of one cell: text + "\n", or an HTML row with a class attribute. */
void cifshow__text_row(const char *text, const char *class_attr)
{
    // In text output the class attribute is ignored. In HTML it is written unescaped into the tag,
    // so callers must pass literal markup, while text is escaped below.
    if (!cifshow__html()) {
        write_string(2, text, "\n");
        return;
    }
    // A row left open by cell output must be ended first, or this row would be nested in it.
    // row_open has to be cleared together with writing the end tag.
    if (cifshow_g_options.row_open) {
        cifshow__out("  </TR>\n");
        cifshow_g_options.row_open = 0;
    }
    std::string t = cifshow__html_text(text);
    write_string(5, "  <TR ", class_attr, ">\n    <TD>", t.c_str(), "</TD>\n  </TR>\n");
}

// Writes a visibly blank line: a newline in text, a cell of 80 non-breaking blanks in HTML, which
// keeps a table without answers from collapsing to nothing.
void cifshow__empty_row(void)
{
    if (!cifshow__html()) {
        cifshow__out("\n");
        return;
    }
    if (cifshow_g_options.row_open) {
        cifshow__out("  </TR>\n");
        cifshow_g_options.row_open = 0;
    }
    std::string nbsp;
    for (int i = 0; i < 80; i++)
        nbsp += "&nbsp;";
    write_string(3, "  <TR>\n    <TD>", nbsp.c_str(), "    </TD>\n  </TR>\n");
}

// Does nothing when no row is open, so it can be called before any free-standing row. That
// includes text output, where row_open stays 0.
void cifshow__close_row(void)
{
    if (cifshow_g_options.row_open) {
        cifshow__out("  </TR>\n");
        cifshow_g_options.row_open = 0;
    }
}

/* A width above 255 is reduced, and said once per occasion in the log. */
uint32_t cifshow__reduce_width(const char *label, uint32_t width, uint32_t limit, const char *routine)
{
    if (width <= limit)
        return width;
    // The log entry is written on each call that reduces, so a too wide column in a table is
    // reported again for each row that shows it. The limit is returned, never the requested width.
    char text[512];
    std::snprintf(text, sizeof text, "field %s min_field_width significant width reduced to %" PRIu32 " %s:%u %s",
                  label, limit, __FILE__, (unsigned)__LINE__, routine);
    (void)ERR_LOG(KNL_STS_SYSTEM, text);
    return limit;
}

/* The malformed-answer refusal: a line and a failure status. */
void cifshow__bad_answer(const char *infcla, const char *what)
{
    // Both steps matter: the line tells the user which class and what was wrong, the signalled
    // status makes the command fail. All malformed answers share the one status, whatever their
    // defect.
    write_formatted("Malformed answer to the information request of class %s: %s\n", infcla, what);
    (void)cif_signal(ZEB_STS_INVMSGLEN);
}

/* Splits an answer into the values of the requested columns: vals[k] is
   the value of column k, or null when the column stands in no answer.
   Returns 0 when a requested value lies outside the answer. */
int cifshow__split_answer(const char *answer, uint32_t len, const cifshow_column_t *table, int table_layout,
                          uint32_t show_mask, const char **vals, uint32_t *lens, uint32_t count)
{
    // Example: with columns 0 and 2 of three requested, the five bytes "A", NUL, "BC", NUL give
    // vals[0] = "A" with length 1, vals[1] = null and vals[2] = "BC" with length 2. The table,
    // layout and mask must be those the request was built from.
    const char *cur = answer;
    const char *end = answer + len;
    for (uint32_t k = 0; k < count; k++) {
        vals[k] = nullptr;
        lens[k] = 0;
        if (!cifshow__in_request(&table[k], table_layout, show_mask))
            continue;
        // An answer with fewer values than were requested is refused. An empty value still has its
        // NUL, so it is told apart from a missing one. Bytes after the last requested value are
        // not looked at.
        if (cur >= end)
            return 0;
        // The search is bounded by the answer's end. Once a NUL is found, the value can be used as
        // an ordinary C string by all later code.
        const void *nul = std::memchr(cur, '\0', (size_t)(end - cur));
        if (nul == nullptr)
            return 0;
        // The values are not copied: each pointer leads into the answer buffer and is good only
        // until the next message is received into it.
        vals[k] = cur;
        lens[k] = (uint32_t)(static_cast<const char *>(nul) - cur);
        cur = static_cast<const char *>(nul) + 1;
    }
    return 1;
}

// Tables end with an entry whose label is null. An empty label does not end one, since unlabelled
// columns are legitimate.
uint32_t cifshow__count_columns(const cifshow_column_t *table)
{
    uint32_t n = 0;
    while (table[n].label != nullptr)
        n++;
    return n;
}

/* Display text of a whole value in a table, "" when unknown. */
const char *cifshow__lookup(const cifshow_name_t *names, const char *value)
{
    // The empty string stands for both "no table" and "no such key". Callers that want to fall
    // back on the raw value test for it.
    if (names == nullptr)
        return "";
    for (const cifshow_name_t *n = names; n->key != nullptr; n++)
        if (std::strcmp(n->key, value) == 0)
            return n->text;
    return "";
}

/* Each comma-separated token mapped through the table; others kept. */
void cifshow__map_tokens(const cifshow_name_t *names, const char *value, char *out, size_t size)
{
    // Example: with keys "1" and "2" named "up" and "down", the value "1,7,2" becomes "up,7,down".
    // The unknown 7 stays as it is, so a newer state is still visible.
    if (std::strchr(value, ',') == nullptr) {
        // One token (a state of every row): no list to build.
        const char *text = cifshow__lookup(names, value);
        cifshow__copy(out, size, text[0] != '\0' ? text : value);
        return;
    }
    std::string r;
    const char *p = value;
    for (;;) {
        const char *comma = std::strchr(p, ',');
        std::string tok = comma != nullptr ? std::string(p, (size_t)(comma - p)) : std::string(p);
        const char *text = cifshow__lookup(names, tok.c_str());
        r += text[0] != '\0' ? std::string(text) : tok;
        if (comma == nullptr)
            break;
        r += ',';
        p = comma + 1;
    }
    cifshow__copy(out, size, r.c_str());
}

// Removes each occurrence of piece, for example "rsc_rs_" from "rsc_rs_a,rsc_rs_b", leaving "a,b".
// The search resumes where the piece was cut out. piece must not be empty, as an empty piece is
// found again at the same place and the loop would not end.
void cifshow__remove_all(const char *value, const char *piece, char *out, size_t size)
{
    std::string r = value;
    size_t n = std::strlen(piece);
    for (size_t at = r.find(piece); at != std::string::npos; at = r.find(piece, at))
        r.erase(at, n);
    cifshow__copy(out, size, r.c_str());
}

// Gives the key name and verb word used to build links for a class. Null means the class has no
// such links, and the link displays then write nothing.
const cifshow_object_key_t *cifshow__object_key(const char *infcla)
{
    for (const cifshow_object_key_t *k = cifshow_object_keys; k->infcla != nullptr; k++)
        if (std::strcmp(k->infcla, infcla) == 0)
            return k;
    return nullptr;
}

/* A decimal number of at most 4 digits at *p (after up to two blanks),
   followed by one of the characters in `after`, or by the end or white
   space when after is ""; advances *p past it. */
int cifshow__number(const char **p, const char *after, int *out)
{
    const char *s = *p;
    int v = 0, n = 0;
    // Blanks are skipped for fields padded to a fixed width, such as the day in "Dec  7": after
    // the month and its blank the text goes on with " 7".
    while (*s == ' ' && n == 0 && v == 0 && s != *p + 2)
        s++;
    // At most four digits are taken. A longer number then fails the test below, because its fifth
    // digit is not the expected end character, so v cannot overflow.
    while (std::isdigit((unsigned char)*s) && n < 4) {
        v = v * 10 + (*s - '0');
        s++;
        n++;
    }
    // strchr also finds the terminating NUL of its string, so the end of the text has to be
    // refused explicitly when a certain character was expected. On failure neither *p nor *out is
    // changed.
    if (n == 0 || (after[0] == '\0' ? *s != '\0' && std::isspace((unsigned char)*s) == 0
                                     : std::strchr(after, *s) == nullptr || *s == '\0'))
        return 0;
    *out = v;
    *p = after[0] == '\0' ? s : s + 1;
    return 1;
}

/* asctime-form time "Thu Dec 17 13:04:05 2026" as a time block. */
int cifshow__parse_asctime(const char *text, tim_timblk_t *out)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Day of week (ignored) and month name: three letters and a blank each.
    if (std::strlen(text) < 8 || text[3] != ' ' || text[7] != ' ')
        return 0;
    // The three letters are looked up in one string of all months. "Dec" is found at offset 33,
    // which gives month 11. A match such as "anF" at offset 1 straddles two names and is refused
    // by the modulo test.
    char mon[4] = {text[4], text[5], text[6], '\0'};
    const char *m = std::strstr(months, mon);
    if (m == nullptr || (m - months) % 3 != 0)
        return 0;
    // Each number must be closed by its own separator, so the order is fixed: day, hour, minute,
    // second, year. A line end after the year is accepted as white space.
    const char *p = text + 8;
    int day = 0, hh = 0, mm = 0, ss = 0, year = 0;
    if (!cifshow__number(&p, " ", &day) || !cifshow__number(&p, ":", &hh) || !cifshow__number(&p, ":", &mm) ||
        !cifshow__number(&p, " ", &ss) || !cifshow__number(&p, "", &year))
        return 0;
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so 2026 is stored as 126. The
    // daylight-saving field below is set to -1, the usual sign for "not known".
    tm.tm_year = year - 1900;
    tm.tm_mon = (int)((m - months) / 3);
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    tm.tm_isdst = -1;
    (void)tim_make_timblk(&tm, 0.0, out);
    return 1;
}

/* ---- pop-up records ---- */

char *cifshow__dup(const char *text)
{
    // The result is allocated from the command subsystem's memory and must be given back with
    // RDM_FREE under the same subsystem. Null on failure; there is no message.
    size_t n = std::strlen(text);
    auto *p = static_cast<char *>(RDM_MALLOC(env_sbs_cif, n + 1));
    if (p != nullptr)
        std::memcpy(p, text, n + 1);
    return p;
}

// The strings are copied because the caller's name is a temporary that is gone when rendering
// returns. Appending at the tail keeps creation order, on which the menu numbers depend: the first
// link made refers to LinkMenu1.
void cifshow__add_popup(const char *infcla, const char *name)
{
    auto *p = static_cast<cifshow__popup_t *>(RDM_MALLOC(env_sbs_cif, sizeof(cifshow__popup_t)));
    if (p == nullptr)
        return;
    p->div.p_infcla = cifshow__dup(infcla);
    p->div.p_node_name = cifshow__dup(name);
    p->next = nullptr;
    if (cifshow__popups_last != nullptr)
        cifshow__popups_last->next = p;
    else
        cifshow__popups_first = p;
    cifshow__popups_last = p;
}

// Frees a record with its two strings. The record must already be out of the list, and its next
// pointer must have been read before this call.
void cifshow__free_popup(cifshow__popup_t *p)
{
    if (p->div.p_infcla != nullptr)
        RDM_FREE(env_sbs_cif, p->div.p_infcla);
    if (p->div.p_node_name != nullptr)
        RDM_FREE(env_sbs_cif, p->div.p_node_name);
    RDM_FREE(env_sbs_cif, p);
}

// Forgets the menus of an earlier command whose page never wrote them. Without this, the numbers
// of the new links, which start again at 1, would meet the old menus.
void cifshow__drop_popups(void)
{
    while (cifshow__popups_first != nullptr) {
        cifshow__popup_t *p = cifshow__popups_first;
        cifshow__popups_first = p->next;
        cifshow__free_popup(p);
    }
    cifshow__popups_last = nullptr;
}

/* ---- the request and its channel ---- */

/* The command request a show serves, and a copy of its header to know it
   again after a receive (its requester may have gone meanwhile). */
struct cifshow__served_t {
    cif_cmd_req_t *req;
    cif_cmd_hdr_t saved;
};

// Must be called before the first wait. The header is copied by value, because once the requester
// has gone the request itself can no longer be relied on to tell which one it was. saved is left
// unset when there is no request.
void cifshow__serve_begin(cifshow__served_t *s)
{
    s->req = cifcomserv_get_current_req();
    if (s->req != nullptr)
        s->saved = s->req->header;
}

/* 1 while the request is still there (or the show serves none). */
int cifshow__served_valid(const cifshow__served_t *s)
{
    // The saved header is handed over with the pointer, so the check can tell the original request
    // from another one at the same address.
    return s->req == nullptr || cifcomserv_req_still_valid(&s->saved, s->req) != nullptr;
}

void cifshow__close_channel(zeb_channel_t ch)
{
    // A failure to close is only traced. The show has its result or its error by now, and a second
    // failure would hide the first.
    zeb_status_t st = zeb_close_channel(ch, 0);
    if (zeb_sts_failed(st))
        ZEB_TRACE(env_sbs_cif, "zeb_close_channel error: '%s' (%d)", zeb_error_text(st), (int)st);
}

/* Receives the next message of the channel; the served request is detached
   while the receive waits, and attached again only when still valid.
   Returns the receive's status; *gone is set when the requester left.
   secs bounds the wait (the ACP's response time-out, read once per show:
   a show receives once per row). */
zeb_status_t cifshow__receive(zeb_channel_t ch, cifshow__served_t *s, char *buf, uint32_t size, zeb_msgsb_t *sb,
                              int *gone, uint32_t secs)
{
    *gone = 0;
    // Checked before waiting as well as after, since the requester may have left while the
    // previous row was being written. OK is returned here, so callers must test gone before the
    // status.
    if (s->req != nullptr && !cifshow__served_valid(s)) {
        ZEB_TRACE(env_sbs_cif, "Client has exited: 1");
        *gone = 1;
        return ZEB_STS_OK;
    }
    // From here until the request is attached again, this show has no current request. Every way
    // out of the wait must either attach it again or report gone.
    if (s->req != nullptr)
        (void)cifcomserv_set_current_req(nullptr);
    zeb_channel_t list[2] = {ch, 0};
    zeb_channel_t got = ch;
    std::memset(sb, 0, sizeof *sb);
    // A live ACP that stops answering keeps the channel open: the wait for
    // its next answer is bounded, so that the show ends with a message.
    zeb_status_t st = zeb_receive_message(&got, 0, list, buf, size, (int32_t)(secs * 1000u), sb);
    if (s->req != nullptr) {
        // The request is not attached again when it is no longer valid, because later output would
        // be directed at a requester that has left.
        if (!cifshow__served_valid(s)) {
            ZEB_TRACE(env_sbs_cif, "Client has exited: 2");
            *gone = 1;
            return st;
        }
        (void)cifcomserv_set_current_req(s->req);
    }
    // The time-out has its own line naming the node and the seconds waited. It is then turned into
    // "no ACP", so the calling loop signals one status and ends.
    if (st == ZEB_STS_TIMOUT) {
        write_formatted("the ACP of node %s did not answer within %u seconds\n", cifutil_own_node_name(),
                        (unsigned)secs);
        st = ZEB_STS_NOACP;
    }
    return st;
}

/* The answers of a request the ACP makes to itself: taken whole when the
   request is made (a SHOW that runs in the ACP, SHOW NODE: one row), then
   handed out one by one as the receive loop asks, the closing message with
   the final status last. */
struct cifshow__local_t {
    bool on = false;
    std::vector<std::string> rows;
    size_t next = 0;
    zeb_status_t final_status = ZEB_STS_OK;
};

// Matches the callback form of apirqif_answer_in_acp; user carries the cifshow__local_t. The row
// is copied with its length, because it holds several values with NULs between them and may not be
// treated as one C string.
void cifshow__local_row(const char *data, uint32_t len, void *user)
{
    static_cast<cifshow__local_t *>(user)->rows.emplace_back(data, len);
}

zeb_status_t cifshow__local_next(cifshow__local_t *l, char *buf, uint32_t size, zeb_msgsb_t *sb)
{
    std::memset(sb, 0, sizeof *sb);
    // Rows leave in the order they were made. msglen reports the full size even when only part
    // fits the buffer, so the caller's length check refuses an oversized row just as it would one
    // from a channel.
    if (l->next < l->rows.size()) {
        const std::string &row = l->rows[l->next++];
        sb->msgtype = zeb_mt_request_info;
        sb->msglen = (uint32_t)row.size();
        std::memcpy(buf, row.data(), row.size() < size ? row.size() : size);
        return ZEB_STS_OK;
    }
    // Once the rows are used up, an end message of the same form as the ACP's is made up: type
    // closed, with a four-byte status as its text. The receive loop thus needs no separate case
    // for local answers, and buf must hold at least those four bytes.
    sb->msgtype = zeb_mt_closed;
    sb->msglen = sizeof(int32_t);
    const int32_t st = (int32_t)l->final_status;
    std::memcpy(buf, &st, sizeof st);
    return ZEB_STS_OK;
}

/* The information request of a show: to the ACP over a channel, or, in the
   ACP itself, answered in place into *local. */
zeb_status_t cifshow__ask(cifshow__local_t *local, zeb_channel_t *ch, const char *infcla, const char *selector_field,
                          const char *selector_value, const char *items)
{
    *ch = 0;
    if (env_get_process_role() == env_role_acp) {
        // The ACP does not serve requests from its own mailbox while it
        // runs a command: it answers them in place.
        local->on = true;
        // All rows are produced inside this call. Its status is not returned here but kept for the
        // closing message, so rows made before a failure are still shown. ch stays 0, since there
        // is no channel to close.
        local->final_status =
            apirqif_answer_in_acp(infcla, selector_field, selector_value, items, cifshow__local_row, local);
        return ZEB_STS_OK;
    }
    // On failure the channel number may still have been set. Callers look at it and close the
    // channel when it is not 0.
    return zeb_request_info(ch, 0, infcla, selector_field, selector_value, items);
}

/* The next message of the request: the next answer kept in place, or one
   received from the channel (see cifshow__receive). */
zeb_status_t cifshow__next(cifshow__local_t *local, zeb_channel_t ch, cifshow__served_t *s, char *buf, uint32_t size,
                           zeb_msgsb_t *sb, int *gone, uint32_t secs)
{
    // Local answers are there already, so there is no wait, no detaching of the request and no
    // requester check.
    if (local->on) {
        *gone = 0;
        return cifshow__local_next(local, buf, size, sb);
    }
    return cifshow__receive(ch, s, buf, size, sb, gone, secs);
}

/* Closes the request's channel (nothing to close for one answered in place). */
void cifshow__end(const cifshow__local_t *local, zeb_channel_t ch)
{
    // For callers that do not know how the request was answered. After a closing message it must
    // not be called, since that message has already ended the channel.
    if (!local->on)
        cifshow__close_channel(ch);
}

} // namespace

/* ---- options ------------------------------------------------------------- */

extern "C" void cifshow__get_common_options(void)
{
    // Fills the shared option block for one SHOW. tx_show_active is read here, not set, so a
    // transaction show must set it beforehand. Patterns that are not given become "*", so the
    // selection code can match them without asking whether they were present.
    cifshow_options_t *o = &cifshow_g_options;
    char value[CDU_VALUE_SIZE];

    // The state of the previous command goes first: flags, pop-up numbers, open row, recorded
    // menus and the cached URL. The pop-up count and the list must be cleared together, as menu
    // numbers are positions in that list.
    o->flags = 0;
    o->popup_count = 0;
    o->row_open = 0;
    cifshow__drop_popups();
    cifshow__base_url_known = 0;

    if (cdu_present("QUICHE") == CDU_STS_NEGATED && cifutil_unsupported_mode() == 0)
        (void)cif_signal(ZEB_STS_CMDRESDEV);
    if (cli_present("FACILITIES"))
        o->flags |= CIFSHOW_F_FACILITIES;

    // Transaction list.
    if (cdu_present("TRANSACTION_ID") == CDU_STS_PRESENT) {
        // The values are collected into one comma-separated list, read one after another until the
        // parser has no more. A list longer than the option field is cut when copied.
        std::string list;
        while (cdu_get_value("TRANSACTION_ID", value) == CDU_STS_PRESENT) {
            if (!list.empty())
                list += ",";
            list += value;
        }
        cifshow__copy(o->transactions, sizeof o->transactions, list.c_str());
    } else {
        cifshow__copy(o->transactions, sizeof o->transactions, "*");
    }

    // Facility pattern.
    value[0] = '\0';
    // Two qualifier names can carry the facility; the second is consulted only when the first gave
    // no value. Defaulted values count as given, so a default in the command table wins over the
    // "*" below.
    if (cdu_present("FACILITY_NAME") == CDU_STS_PRESENT || cdu_present("FACILITY_NAME") == CDU_STS_DEFAULTED)
        cifshow__value("FACILITY_NAME", value);
    if (value[0] == '\0' && (cdu_present("FACILITY") == CDU_STS_PRESENT || cdu_present("FACILITY") == CDU_STS_DEFAULTED))
        cifshow__value("FACILITY", value);
    cifshow__trim_copy(o->facility, sizeof o->facility, value);
    if (o->facility[0] == '\0')
        cifshow__copy(o->facility, sizeof o->facility, "*");

    // Partition pattern (SHOW TRANSACTION reads /PARTITION below).
    if (!o->tx_show_active) {
        // "FAC:PRT" names the facility too, as for the partition
        // commands; without a colon the facility read above stays.
        char fac[CIFSHOW_PATTERN_SIZE] = "";
        char part[CIFSHOW_PATTERN_SIZE] = "";
        // The partition reader delivers facility and partition in separate buffers. For "FAC1:P1"
        // the facility becomes FAC1 and the partition P1, replacing a facility read above; for
        // "P1" alone fac stays empty and nothing is replaced.
        if (cli_present("PARTITION_NAME")) {
            char fac_value[CDU_VALUE_SIZE];
            char part_value[CDU_VALUE_SIZE];
            cifpart_get_partition_name(fac_value, sizeof fac_value, part_value, sizeof part_value);
            cifshow__trim_copy(fac, sizeof fac, fac_value);
            cifshow__trim_copy(part, sizeof part, part_value);
        }
        if (fac[0] != '\0')
            cifshow__copy(o->facility, sizeof o->facility, fac);
        cifshow__trim_copy(o->partition, sizeof o->partition, part);
        if (o->partition[0] == '\0')
            cifshow__copy(o->partition, sizeof o->partition, "*");
    }

    value[0] = '\0';
    if (cli_present("CHANNEL"))
        cifshow__value("CHANNEL", value);
    cifshow__copy(o->channel, sizeof o->channel, value[0] != '\0' ? value : "*");

    // Identification: a hexadecimal process id, shown in its extended form.
    cifshow__copy(o->ident, sizeof o->ident, "*");
    if (cdu_present("IDENTIFICATION") == CDU_STS_PRESENT) {
        // Cleared because cifshow__value leaves its buffer alone when there is no value. An empty
        // text then fails the conversion test below and is reported instead of old contents being
        // used.
        value[0] = '\0';
        cifshow__value("IDENTIFICATION", value);
        if (std::strcmp(value, "*") != 0) {
            // The whole text must be hexadecimal. For example 1A2F is 6703 and is handed on as the
            // decimal text "6703", the form from which knl_extend_pid makes the identification
            // that answers are matched against.
            char *endp = nullptr;
            unsigned long pid = std::strtoul(value, &endp, 16);
            if (endp == value || *endp != '\0')
                (void)cif_signal(ZEB_STS_PROCIDILL, {static_cast<const char *>(value)});
            char pid_text[32];
            std::snprintf(pid_text, sizeof pid_text, "%lu", pid);
            (void)knl_extend_pid(o->ident, sizeof o->ident, pid_text);
        }
    }

    if (o->tx_show_active) {
        // In a transaction show the partition selects by key range, so the flag is set only when
        // the qualifier is present. Without it the partition stays empty and is not replaced by
        // "*".
        value[0] = '\0';
        if (cdu_present("PARTITION") == CDU_STS_PRESENT) {
            cifshow__value("PARTITION", value);
            o->flags |= CIFSHOW_F_KEYRANGE_SEL;
        }
        cifshow__trim_copy(o->partition, sizeof o->partition, value);
    }

    // State and user have no "match all" default; they are empty and their flag is clear. The
    // selection tests the flag first, so an unset filter is not matched as an empty pattern.
    o->state[0] = '\0';
    o->user[0] = '\0';
    if (cdu_present("STATE") == CDU_STS_PRESENT) {
        cifshow__value("STATE", value);
        cifshow__trim_copy(o->state, sizeof o->state, value);
        o->flags |= CIFSHOW_F_STATE_SEL;
    }
    if (cdu_present("USER") == CDU_STS_PRESENT) {
        cifshow__value("USER", value);
        cifshow__trim_copy(o->user, sizeof o->user, value);
        o->flags |= CIFSHOW_F_USER_SEL;
    }

    // Time range: a failed parse has reported itself and ends the options.
    o->before_text[0] = '\0';
    o->since_text[0] = '\0';
    if (cdu_present("BEFORE") == CDU_STS_PRESENT) {
        if (zeb_sts_failed(cifcli_datetime("BEFORE", &o->before)))
            return;
        tim_timblk_to_string(o->before, o->before_text, sizeof o->before_text);
        o->flags |= CIFSHOW_F_TIME_SEL;
    }
    if (cdu_present("SINCE") == CDU_STS_PRESENT) {
        if (zeb_sts_failed(cifcli_datetime("SINCE", &o->since)))
            return;
        tim_timblk_to_string(o->since, o->since_text, sizeof o->since_text);
        o->flags |= CIFSHOW_F_TIME_SEL;
    }

    // Two flags are set: one picks the full form of links, the other adds the columns held back by
    // cifshow__full_only. Code can thus ask for either effect alone.
    if (cli_present("FULL"))
        o->flags |= CIFSHOW_F_FULL | CIFSHOW_F_FULL_COLUMNS;
    if (cli_present("FIELD_NAMES"))
        o->flags |= CIFSHOW_F_FIELD_NAMES;

    // The tilde means that no counters were asked for, and the counter code compares with it. It
    // differs from "*", which is used when the qualifier is given without a name and selects all
    // counters.
    cifshow__copy(o->counters, sizeof o->counters, "~");
    if (cli_present("COUNTERS")) {
        o->flags |= CIFSHOW_F_COUNTERS;
        value[0] = '\0';
        cifshow__value("COUNTERS", value);
        char trimmed[CIFSHOW_PATTERN_SIZE];
        cifshow__trim_copy(trimmed, sizeof trimmed, value);
        for (char *p = trimmed; *p != '\0'; p++)
            *p = (char)std::tolower((unsigned char)*p);
        cifshow__copy(o->counters, sizeof o->counters, trimmed[0] != '\0' ? trimmed : "*");
    }

    if (cli_present("FORMAT")) {
        o->flags |= CIFSHOW_F_FORMAT;
        configure_output(1024, 0);
    }
    if (cli_present("SHOW_HYPERLINKS"))
        o->flags |= CIFSHOW_F_HYPERLINKS;
}

/* ---- one object --------------------------------------------------------- */

namespace {

/* The selection over an answer already split into vals (count columns). */
int cifshow__pass_selection(const cifshow_column_t *table, const char *const *vals, uint32_t count)
{
    // Facility, identification and channel are checked unconditionally, since their patterns
    // default to "*". The other filters apply only when their flag is set. The first column that
    // fails rejects the object; an object with no checked column passes.
    const cifshow_options_t *o = &cifshow_g_options;
    for (uint32_t k = 0; k < count; k++) {
        const cifshow_column_t *c = &table[k];
        const char *v = vals[k];
        // A column the request did not name has no value to check.
        if (c->sel_kind == CIFSHOW_SEL_NONE || v == nullptr)
            continue;
        switch (c->sel_kind) {
        case CIFSHOW_SEL_FACILITY:
            if (!cifshow_match_nocase(v, o->facility)) {
                ZEB_TRACE(env_sbs_cif, "FurtherSelection: facility: %s does not match %s", v, o->facility);
                return 0;
            }
            break;
        case CIFSHOW_SEL_IDENT:
            if (!cifshow_match_nocase(v, o->ident)) {
                ZEB_TRACE(env_sbs_cif, "FurtherSelection: ID: %s does not match %s", v, o->ident);
                return 0;
            }
            break;
        case CIFSHOW_SEL_CHANNEL:
            if (!cifshow_match_nocase(v, o->channel)) {
                ZEB_TRACE(env_sbs_cif, "FurtherSelection: Channel: %s does not match %s", v, o->channel);
                return 0;
            }
            break;
        case CIFSHOW_SEL_USER:
            if ((o->flags & CIFSHOW_F_USER_SEL) != 0 && !cifshow_match_nocase(v, o->user))
                return 0;
            break;
        case CIFSHOW_SEL_STATE:
            if ((o->flags & CIFSHOW_F_STATE_SEL) != 0) {
                // The user gives a state by its display text, so the raw value is translated
                // before it is matched. A state without a name gives the empty text, so it passes
                // only a pattern that matches empty text.
                const cifshow_name_t *names = c->display == CIFSHOW_DC_FE_STATE || c->display == CIFSHOW_DC_TR_STATE ||
                                                      c->display == CIFSHOW_DC_BE_STATE
                                                  ? cifshow_names_of_code(c->display)
                                                  : nullptr;
                if (!cifshow_match_nocase(cifshow__lookup(names, v), o->state))
                    return 0;
            }
            break;
        case CIFSHOW_SEL_KEY_RANGE:
            if ((o->flags & CIFSHOW_F_KEYRANGE_SEL) != 0) {
                // The value may be a list of key ranges and one equal element is enough. Whole
                // elements are compared by length and content, so looking for "12" finds it in
                // "7,12" but not in "7,120".
                bool found = false;
                const char *p = v;
                size_t n = std::strlen(o->key_range);
                for (;;) {
                    const char *comma = std::strchr(p, ',');
                    size_t len = comma != nullptr ? (size_t)(comma - p) : std::strlen(p);
                    if (len == n && std::strncmp(p, o->key_range, n) == 0)
                        found = true;
                    if (comma == nullptr || found)
                        break;
                    p = comma + 1;
                }
                if (!found)
                    return 0;
            }
            break;
        case CIFSHOW_SEL_START_TIME:
            if ((o->flags & CIFSHOW_F_TIME_SEL) != 0) {
                // Both limits are inclusive: a time equal to SINCE or to BEFORE passes. Each limit
                // is compared only when its text is set, because the time block of an unset one
                // holds nothing of this command.
                tim_timblk_t t;
                // A time that cannot be read is not known to lie inside.
                if (!cifshow__parse_asctime(v, &t))
                    return 0;
                if (o->since_text[0] != '\0' && tim_cmp_timblk(&t, &o->since) < 0)
                    return 0;
                if (o->before_text[0] != '\0' && tim_cmp_timblk(&t, &o->before) > 0)
                    return 0;
            }
            break;
        default:
            break;
        }
    }
    return 1;
}

} // namespace

// The selection for callers that hold only a raw answer. It splits the answer itself, so layout
// and mask must be those of the request. An answer that cannot be split, or a table too large to
// index, counts as not selected and is not reported here.
extern "C" int cif__PassFurtherSelection(const cifshow_column_t *table, const char *answer, uint32_t answer_len,
                                         int table_layout, uint32_t show_mask)
{
    uint32_t count = cifshow__count_columns(table);
    if (count > cifshow__max_columns)
        return 0;
    const char *vals[cifshow__max_columns];
    uint32_t lens[cifshow__max_columns];
    if (!cifshow__split_answer(answer, answer_len, table, table_layout, show_mask, vals, lens, count))
        return 0;
    return cifshow__pass_selection(table, vals, count);
}

// Control characters are shown as a two-digit hex code in angle brackets, so a tab in "a", tab,
// "b" gives "a<09>b" and no value can move the cursor or break a row. Bytes above 127 pass
// unchanged.
extern "C" void cifshow__make_printable(const char *value, char *out, size_t size)
{
    if (size == 0)
        return;
    size_t n = 0;
    for (const char *p = value; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 32 || c == 127) {
            // A code takes four characters plus room for the terminator. If it does not fit, the
            // text ends before it, so no half-written code appears in the output.
            if (n + 4 >= size)
                break;
            std::snprintf(out + n, 5, "<%2.2x>", (unsigned)c);
            n += 4;
        } else {
            if (n + 1 >= size)
                break;
            out[n++] = (char)c;
        }
    }
    out[n] = '\0';
}

// Translates one raw value according to the column's display code. Most codes fill out; the two
// link codes write their own HTML rows straight to the output and leave out empty. first_value
// must already hold the object's name for those, so the naming column has to come first in the
// table.
extern "C" void cifshow__special_display(const char *first_value, uint32_t code, const char *value, char *out,
                                         const char *infcla, size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    switch (code) {
    case CIFSHOW_DC_CHAN_FLAGS: {
        // Each named flag that shares a bit with the value adds its name and takes its bits away;
        // what is left is shown in hex in front. If a table named only bit 2, as X, the value 10
        // would become "8,X".
        unsigned long long v = std::strtoull(value, nullptr, 10);
        uint64_t left = v;
        std::string names;
        for (const cifshow_chan_flag_t *f = cifshow_chan_flag_names; f->short_name != nullptr; f++) {
            if ((left & f->mask) != 0) {
                if (!names.empty())
                    names += ",";
                names += f->short_name;
                left &= ~(uint64_t)f->mask;
            }
        }
        char hex[32] = "";
        if (left != 0)
            std::snprintf(hex, sizeof hex, "%" PRIx64 ",", left);
        std::string r = std::string(hex) + names;
        // The bits left over end in a comma even with no names after them.
        if (r.size() + 1 > size)
            r = std::string("!") + value;
        cifshow__copy(out, size, r.c_str());
        break;
    }
    case CIFSHOW_DC_NO_RSC_RS: cifshow__remove_all(value, "rsc_rs_", out, size); break;
    case CIFSHOW_DC_QUOTED: std::snprintf(out, size, "\"%s\"", value); break;
    case CIFSHOW_DC_NO_RSC_PS: cifshow__remove_all(value, "rsc_ps_", out, size); break;
    case CIFSHOW_DC_NO_RSC_TX: cifshow__remove_all(value, "rsc_tx_", out, size); break;
    case CIFSHOW_DC_NO_RSC_PRT: cifshow__remove_all(value, "rsc_prt_", out, size); break;
    case CIFSHOW_DC_PART_FEATURES: {
        // The bits do not all point the same way: 0x40 set means shadow, while 0x80 and 0x100 set
        // mean no standby and no concurrent. The value 160, which is 0x80 + 0x20, therefore gives
        // "Callout,NoShadow,NoStandby,Concurrent".
        unsigned long long v = std::strtoull(value, nullptr, 10);
        std::string r;
        if ((v & 0x20) != 0)
            r += "Callout,";
        if ((v & 0x40) == 0)
            r += "No";
        r += "Shadow,";
        if ((v & 0x80) != 0)
            r += "No";
        r += "Standby,";
        if ((v & 0x100) != 0)
            r += "No";
        r += "Concurrent";
        if ((v & 0x80000) != 0)
            r += ",StrictShdOrd";
        if ((v & 0x100000) != 0)
            r += ",NonRecoverable";
        cifshow__copy(out, size, r.c_str());
        break;
    }
    case CIFSHOW_DC_MONI_LINKS: {
        const cifshow_object_key_t *key = cifshow__object_key(infcla);
        if (!cifshow__html() || key == nullptr)
            break;
        // The links are complete rows of their own, so a row still open from earlier cells has to
        // end first.
        cifshow__close_row();
        std::string base = cifshow__esc(cifshow__base_url_cached(), CIFSHOW_ESC_ATTR);
        // The object's name is URL-encoded, while the base URL is only escaped for the attribute:
        // encoding the base would destroy its colons and slashes.
        std::string obj = cifshow__url_attr(first_value);
        for (const cifshow_monitor_page_t *m = cifshow_monitor_pages; m->infcla != nullptr; m++) {
            if (std::strcmp(m->infcla, infcla) != 0)
                continue;
            std::string line = "  <TR>\n    <TD class=\"ZebShowNoBriefLabelCell\"><a href=\"";
            line += base;
            line += "&verb=moni&p1=";
            line += m->picture;
            line += "!";
            line += key->key_name;
            line += "=";
            line += obj;
            line += "&\">";
            line += cifshow__html_text(m->title);
            line += "</a></TD>\n  </TR>\n";
            cifshow__out(line.c_str());
        }
        break;
    }
    case CIFSHOW_DC_COUNTERS_LINK: {
        const cifshow_object_key_t *key = cifshow__object_key(infcla);
        if (!cifshow__html() || key == nullptr)
            break;
        cifshow__close_row();
        std::string base = cifshow__esc(cifshow__base_url_cached(), CIFSHOW_ESC_ATTR);
        // The key format of the class places the object's name inside the link. The format is
        // filled, not printed, so percent signs from the encoded name stay as they are.
        std::string keypart = cifshow__fill(key->key_format, cifshow__url_attr(first_value), "");
        std::string line = "  <TR class=\"ZebShowNoBriefH2\">\n    <TD>Counters</TD>\n  </TR>\n  <TR>\n"
                           "    <TD class=\"ZebShowNoBriefLabelCell\"><a href=\"" +
                           base + "&verb=show&p1=" + key->verb_word + keypart +
                           "!counter&\">Show Counters</a></TD>\n  </TR>\n";
        cifshow__out(line.c_str());
        break;
    }
    default: {
        // Codes not handled above may still have a name table. Without one the value is shown
        // unchanged, so an unknown code does not hide anything.
        const cifshow_name_t *names = cifshow_names_of_code(code);
        if (names != nullptr)
            cifshow__map_tokens(names, value, out, size);
        else
            cifshow__copy(out, size, value);
        break;
    }
    }
}

// Turns a printable value into the content of an HTML cell: plain escaped text, a direct link, or
// a link that opens a pop-up menu. The cell tags are left to the caller. Rendering a pop-up link
// has a side effect: it takes the next menu number and records a menu.
extern "C" char *cifshow__RenderItem(const char *value, const cifshow_column_t *column, const char *selector_value,
                                     uint32_t show_mask, char *out, size_t size)
{
    (void)show_mask;
    if (size == 0)
        return out;
    const cifshow_options_t *o = &cifshow_g_options;
    std::string result;
    const cifshow_link_t *link = column->link;
    if (link == nullptr || column->display == CIFSHOW_DC_MONI_LINKS || value[0] == '\0') {
        result = cifshow__html_text(value);
    } else {
        // The link text is the first word of the value; a value of blanks
        // links the column's label to the selector value.
        const char *p = value;
        // For "NODE1 up" the link reads NODE1 and points to NODE1; the words after it are not
        // shown. Text and argument are the same here and differ only for a value of blanks.
        while (*p == ' ')
            p++;
        std::string text, arg;
        if (*p == '\0') {
            text = column->label;
            arg = selector_value != nullptr ? selector_value : "";
        } else {
            text = std::string(p, std::strcspn(p, " "));
            arg = text;
        }
        bool full = (o->flags & CIFSHOW_F_FULL) != 0;
        const char *fmt = full ? link->url_full : link->url_std;
        const char *popup = full ? link->popup_full : link->popup_std;
        // No link is made when the link table has no address for this level of detail, or when the
        // value is the printed form of a null pointer, which names no object.
        if (fmt == nullptr || arg == "(nil)") {
            result = cifshow__html_text(text.c_str());
        } else if (popup != nullptr) {
            // The number is taken before the menu is recorded, so it equals the record's place in
            // the list as long as every record is added. cifshow_write_popups counts from 1 again
            // in the same order, and that is all that ties a link to its menu.
            unsigned n = ++cifshow_g_options.popup_count;
            char menu[64];
            std::snprintf(menu, sizeof menu, "'LinkMenu%u'", n);
            result = std::string("<a href=\"javascript:;\" onMouseOver=\"MM_showOnlyLayers(") + menu +
                     ", '' , 'show');\">" + cifshow__html_text(text.c_str()) + "</a>";
            cifshow__add_popup(popup, text.c_str());
        } else {
            // The first place in the address takes the object, the second the process
            // identification of the current selection. An address with one place simply ignores
            // the second.
            std::string path = cifshow__fill(fmt, cifshow__url_attr(arg.c_str()), cifshow__url_attr(o->ident));
            result = "<a href=\"" + cifshow__esc(cifshow__base_url_cached(), CIFSHOW_ESC_ATTR) + path + "\">" +
                     cifshow__html_text(text.c_str()) + "</a>";
        }
    }
    // Cut only whole: a cut link would leave a tag open.
    if (result.size() + 1 > size)
        result = cifshow__html_text(value).substr(0, size - 1);
    cifshow__copy(out, size, result.c_str());
    return out;
}

// Writes the heading line once, before the first row. Its column choice must follow that of the
// rows in cifshow_ShowForEachSample, or headings and values would not line up. A show with a
// render callback gets no column headings, as its rows are laid out by the callback.
extern "C" void cifshow_write_headings(const cifshow_column_t *table, uint32_t show_mask, cifshow_render_cb_t render)
{
    const bool html = cifshow__html();
    const bool full_cols = (cifshow_g_options.flags & CIFSHOW_F_FULL_COLUMNS) != 0;
    if (html)
        cifshow__out("  <TR class=\"ZebShowTableHdr\">\n");
    for (const cifshow_column_t *c = table; c->label != nullptr; c++) {
        if (!full_cols && cifshow__full_only(c))
            continue;
        if (!cifshow__mask_meets(c, show_mask) || render != nullptr || c->tab_width == 0)
            continue;
        if (html) {
            std::string cell = "    <td ";
            if (c->head_colspan != 0)
                cell += " colspan=\"" + std::to_string(c->head_colspan) + "\"";
            if (c->head_title != nullptr)
                cell += std::string(" title=\"") + cifshow__esc(c->head_title, CIFSHOW_ESC_ATTR) + "\"";
            cell += ">" + cifshow__html_text(c->label) + "</td>\n";
            cifshow__out(cell.c_str());
        } else {
            // The label is padded and cut to the same tab width as the values, with the width
            // passed twice: once as minimum, once as maximum.
            uint32_t w = cifshow__reduce_width(c->label, c->tab_width, CIFSHOW_MAX_WIDTH, __func__);
            write_formatted("%-*.*s", (int)w, (int)w, c->label);
        }
    }
    if (html)
        cifshow__out("  </TR>\n");
}

// Shows one object and returns 1, returns 0 when the selection rejects it, and -1 when the answer
// is malformed, which the caller takes as the end of the show. The answer buffer is changed:
// commas of list values are overwritten with NULs. cursors is working storage supplied by the
// caller, one entry per column.
extern "C" int cifshow_ShowForEachSample(char *answer, uint32_t answer_len, const char *title, const char *infcla,
                                         const cifshow_column_t *table, const char *selector_value,
                                         const char *selector_field, int table_layout, cifshow_render_cb_t render,
                                         uint32_t show_mask, uint32_t counters_flag, uint32_t row_number,
                                         const char **cursors, uint32_t ncursors)
{
    (void)title;
    (void)selector_field;
    cifshow_options_t *o = &cifshow_g_options;
    const bool html = cifshow__html();
    const uint32_t count = cifshow__count_columns(table);
    // Checked before the arrays below are filled; they have a fixed size on the stack and are
    // indexed by column number.
    if (count > cifshow__max_columns || count > ncursors) {
        cifshow__bad_answer(infcla, "column table larger than its cursors");
        return -1;
    }
    const char *vals[cifshow__max_columns];
    uint32_t lens[cifshow__max_columns];
    const char *ends[cifshow__max_columns];
    if (!cifshow__split_answer(answer, answer_len, table, table_layout, show_mask, vals, lens, count)) {
        cifshow__bad_answer(infcla, "a value lies outside the answer");
        return -1;
    }
    // Has to come before the loop. The key-range selection searches comma-separated lists, and the
    // loop replaces those commas.
    if (!cifshow__pass_selection(table, vals, count))
        return 0;

    // A plain text row is built whole and written once: the output layer
    // then takes one string per row instead of one per column.  Nothing
    // else is written while it is built.
    const bool plain_row = table_layout != 0 && !html && render == nullptr;
    std::string row;
    if (plain_row) {
        // A row begins with its newline instead of ending with one. The last row is finished by
        // the line ends the caller writes when the request closes.
        row.reserve(256);
        row = "\n";
    } else if (!html) {
        cifshow__out("\n");
    }

    const bool field_names = (o->flags & CIFSHOW_F_FIELD_NAMES) != 0;
    const bool full_cols = (o->flags & CIFSHOW_F_FULL_COLUMNS) != 0;
    const char *row_class = (row_number % 2) == 0 ? "class=\"ZebRowEven\"" : "class=\"ZebRowOdd\"";
    // State of the repeating group: its first list column, the number of elements, and the pass
    // being shown. A group_start of -1 means that no list column has been met yet.
    int32_t group_start = -1;
    uint32_t group_count = 0;
    uint32_t pass = 0;
    uint32_t object_rows = 0;
    char oneline[CIFSHOW_ONELINE_SIZE];
    size_t oneline_len = 0;
    uint32_t first_collected = 0;
    bool collected = false;
    oneline[0] = '\0';
    o->first_value[0] = '\0';

    // Hands the collected line to the callback, which may rewrite it in place up to the size of
    // the buffer. The last byte is set to NUL afterwards, so the line is terminated whatever the
    // callback wrote. The buffer is then emptied for the next pass.
    auto flush_oneline = [&]() {
        if (render == nullptr || oneline_len == 0)
            return;
        render(oneline, sizeof oneline, first_collected, show_mask);
        oneline[sizeof oneline - 1] = '\0';
        write_string(2, oneline, "\n");
        oneline[0] = '\0';
        oneline_len = 0;
        collected = false;
    };

    uint32_t k = 0;
    while (k < count) {
        const cifshow_column_t *c = &table[k];
        const bool skipped = !full_cols && cifshow__full_only(c);
        const bool takes_part =
            !skipped && cifshow__mask_meets(c, show_mask) && (table_layout == 0 || c->tab_width != 0);
        if (takes_part) {
            // Positions are set on the first pass only. Later passes of a group continue from
            // where the previous one stopped.
            if (pass == 0) {
                cursors[k] = vals[k];
                ends[k] = vals[k] != nullptr ? vals[k] + lens[k] : nullptr;
                if (c->comma_list == 1 && c->label[0] != '\0' && vals[k] != nullptr) {
                    if (group_start < 0)
                        group_start = (int32_t)k;
                    // The same address as vals[k], reached through the writable answer pointer.
                    // Cutting "a,b,c" at its commas leaves three C strings one after another and a
                    // count of 3; lens[k] still covers them all, so ends[k] stays right.
                    char *v = answer + (vals[k] - answer);
                    uint32_t n = lens[k] == 0 ? 0 : 1;
                    for (uint32_t i = 0; i < lens[k]; i++)
                        if (v[i] == ',') {
                            v[i] = '\0';
                            n++;
                        }
                    group_count = n;
                }
            }

            // Sections of the labelled layout.
            if (table_layout == 0 && c->section != nullptr && c->section[0] != '\0') {
                // The section title appears on the first pass only; repeats of a group are set
                // apart by a blank row. In HTML the trailing ":-" of the title is dropped because
                // the row's class marks it as a heading.
                if (pass == 0) {
                    cifshow__text_row("", "");
                    std::string t = c->section;
                    if (html) {
                        size_t at = t.find(":-");
                        if (at != std::string::npos)
                            t.erase(at);
                    }
                    cifshow__text_row(t.c_str(), "class=\"ZebShowNoBriefH2\"");
                    cifshow__text_row("", "");
                } else {
                    cifshow__text_row("", "");
                }
            }

            // The value.
            const char *raw = "";
            std::string element;
            bool colon = true;
            if (c->comma_list == 1 && cursors[k] != nullptr) {
                // The next element of the list, or empty once it ran out.
                if (cursors[k] < ends[k] || (cursors[k] == vals[k] && lens[k] == 0)) {
                    element = cursors[k];
                    cursors[k] += element.size() + 1;
                }
                raw = element.c_str();
            } else if (vals[k] != nullptr) {
                raw = vals[k];
            }
            char special[CIFSHOW_PRINTABLE_SIZE];
            const char *value;
            // The order of these cases decides what is shown. Field names replace any value when
            // asked for; a display code comes before the test for a field, because link columns
            // have a code but no field to fetch.
            if (field_names) {
                value = c->field != nullptr ? c->field : "";
            } else if (c->display != CIFSHOW_DC_NONE) {
                cifshow__special_display(o->first_value, c->display, raw, special, infcla, sizeof special);
                value = special;
            } else if (!cifshow__has_field(c)) {
                value = "";
                colon = false;
            } else if (c->fetched != 1) {
                value = "*tbs*";
            } else {
                value = raw;
            }
            if (!cifshow__has_field(c))
                colon = false;
            // The first column names the object. It is kept in display form for the link columns
            // further on, so it must be stored before they are rendered.
            if (k == 0)
                cifshow__copy(o->first_value, sizeof o->first_value, value);

            char printable[CIFSHOW_PRINTABLE_SIZE];
            cifshow__make_printable(value, printable, sizeof printable);

            if (table_layout != 0 && html) {
                char cell[CIFSHOW_HTML_CELL_SIZE];
                (void)cifshow__RenderItem(printable, c, selector_value, show_mask, cell, sizeof cell);
                // The row starts with its first cell, not before the loop, because a column's
                // special display may write rows of its own in between.
                if (!o->row_open) {
                    write_string(3, "  <TR ", row_class, ">\n");
                    o->row_open = 1;
                }
                write_string(3, "    <TD>", cell, "</td>\n");
            } else if (table_layout != 0) {
                uint32_t shown = c->sig_width != 0 ? c->sig_width : c->tab_width;
                shown = cifshow__reduce_width(c->label, shown, CIFSHOW_MAX_WIDTH, __func__);
                uint32_t tab = cifshow__reduce_width(c->label, c->tab_width, CIFSHOW_MAX_WIDTH, __func__);
                // With a callback, the columns after the first are gathered into one
                // blank-separated line instead of being written. first_collected tells the
                // callback at which column that line starts.
                if (render != nullptr && k != 0) {
                    size_t len = std::strlen(printable);
                    if (len > shown)
                        len = shown;
                    // A value that does not fit the one line is cut there.
                    if (oneline_len + len + 2 > sizeof oneline)
                        len = oneline_len + 2 < sizeof oneline ? sizeof oneline - oneline_len - 2 : 0;
                    if (!collected) {
                        first_collected = k;
                        collected = true;
                    }
                    std::memcpy(oneline + oneline_len, printable, len);
                    oneline_len += len;
                    oneline[oneline_len++] = ' ';
                    oneline[oneline_len] = '\0';
                } else if (render != nullptr && std::strcmp(c->label, "Facility") == 0) {
                    write_formatted("%s:     %-*.*s\n", c->label, (int)tab, (int)shown, printable);
                } else {
                    // A value never takes its column's last place: the next
                    // column always follows a blank (a transaction id of
                    // seven words would otherwise run into the facility).
                    if (tab > 1 && shown > tab - 1)
                        shown = tab - 1;
                    if (plain_row) {
                        // As "%-*.*s" with tab and shown.
                        const size_t n = strnlen(printable, shown);
                        row.append(printable, n);
                        if (tab > n)
                            row.append(tab - n, ' ');
                    } else {
                        write_formatted("%-*.*s", (int)tab, (int)shown, printable);
                    }
                }
            } else if (!html) {
                // The value is right-aligned so that label, colon and value together fill
                // lv_width. With a width of 40, the label "Facility" and its colon take 9 and
                // leave 31. A label longer than the width leaves 0, and the value follows
                // directly.
                size_t label_len = std::strlen(c->label) + (colon ? 1 : 0);
                int32_t field_width = (int32_t)c->lv_width - (int32_t)label_len;
                if (field_width < 0)
                    field_width = 0;
                const char *sep = c->separator != nullptr ? c->separator : "";
                // An explicit significant width may exceed the field, in which case a long value
                // pushes the line wider rather than being cut at the alignment width.
                uint32_t shown = c->sig_width != 0 ? c->sig_width : (uint32_t)field_width;
                size_t seplen = std::strlen(sep);
                if (shown + seplen > CIFSHOW_MAX_WIDTH)
                    shown = cifshow__reduce_width(c->label, shown, (uint32_t)(CIFSHOW_MAX_WIDTH - seplen), __func__);
                if ((uint32_t)field_width > CIFSHOW_MAX_WIDTH)
                    field_width = (int32_t)CIFSHOW_MAX_WIDTH;
                if (c->display == CIFSHOW_DC_LEFT)
                    write_formatted("%s%s %-.*s%s", c->label, colon ? ":" : "", (int)shown, printable, sep);
                else
                    write_formatted("%s%s%*.*s%s", c->label, colon ? ":" : "", (int)field_width, (int)shown,
                                    printable, sep);
            } else if (c->qual_mask != CIFSHOW_M_HYPERLINKS) {
                char cell[CIFSHOW_HTML_CELL_SIZE];
                (void)cifshow__RenderItem(printable, c, selector_value, show_mask, cell, sizeof cell);
                if (!o->row_open) {
                    cifshow__out(object_rows == 0 ? "  <TR class=\"ZebShowNoBriefH1\">\n" : "  <TR>\n");
                    o->row_open = 1;
                }
                std::string label = cifshow__html_text(c->label);
                write_string(4, "    <TD class=\"ZebShowNoBriefLabelCell\">", label.c_str(), colon ? ":" : "",
                             "</TD>\n");
                char colspan[40] = "";
                if (c->value_colspan != 0)
                    std::snprintf(colspan, sizeof colspan, " colspan=\"%" PRIu32 "\"", c->value_colspan);
                write_string(5, "    <TD class=\"ZebShowNoBriefValueCell\"", colspan, ">", cell, "</TD>\n");
                // A newline as separator ends the HTML row. With another separator the next label
                // and value go into the same row, which puts several pairs side by side as in text
                // output.
                if (c->separator != nullptr && std::strcmp(c->separator, "\n") == 0) {
                    cifshow__out("  </TR>\n");
                    o->row_open = 0;
                    object_rows++;
                }
            }
        }

        // The repeating group: after its last list column, another pass
        // while its lists have elements left.
        const uint32_t next = k + 1;
        // Neighbouring list columns are walked in step. For "a,b,c" beside "x,y,z" the passes show
        // a and x, then b and y, then c and z: after pass 0, 3 > 1 leads back to group_start, and
        // after pass 2 the test 3 > 3 fails and the loop goes on to the next column.
        const bool group_ends = next >= count || table[next].comma_list != 1;
        if (group_ends && group_start >= 0 && group_count > pass + 1 && k >= (uint32_t)group_start) {
            // Each pass is a line of its own, so the collected text has to be written before the
            // columns are visited again.
            flush_oneline();
            pass++;
            k = (uint32_t)group_start;
            continue;
        }
        k = next;
    }
    // Single write of the collected text row. The render line is flushed after it; only one of the
    // two can hold text, since a plain row needs a null callback.
    if (plain_row)
        write_string(1, row.c_str());
    flush_oneline();

    if (html)
        cifshow__close_row();
    if (table_layout == 0) {
        if (html)
            cifshow__text_row("", "");
        else
            cifshow__out("\n");
    }
    if (counters_flag != 0 && std::strcmp(o->counters, "~") != 0) {
        // The raw first value is preferred over the displayed one, because it is sent back as the
        // name to look up. This inner show makes its own request and uses its own buffer, so the
        // outer request and its answer are not disturbed.
        char name[CIFSHOW_FIRST_VALUE_SIZE];
        cifshow__copy(name, sizeof name, vals[0] != nullptr ? vals[0] : o->first_value);
        (void)cifshow__itmlst_based_show("\nCounters:-", 0, infcla, name, o->counters);
    }
    return 1;
}

/* ---- the table-driven show ---------------------------------------------- */

extern "C" uint32_t cifshow__table_based_show(const char *title, const char *infcla, const cifshow_column_t *table,
                                              const char *selector_value, const char *selector_field,
                                              int table_layout, cifshow_render_cb_t render, uint32_t show_mask,
                                              uint32_t counters_flag)
{
    cifshow_options_t *o = &cifshow_g_options;
    const bool html = cifshow__html();
    o->row_open = 0;

    // The field names go out in table order, separated by commas, and the values return in that
    // order. The order of the table is therefore part of the protocol between this loop and
    // cifshow__split_answer.
    std::string fields;
    const uint32_t count = cifshow__count_columns(table);
    for (uint32_t k = 0; k < count; k++) {
        if (!cifshow__in_request(&table[k], table_layout, show_mask))
            continue;
        if (!fields.empty())
            fields += ",";
        fields += table[k].field;
    }

    cifshow__served_t served;
    cifshow__serve_begin(&served);

    zeb_channel_t ch = 0;
    cifshow__local_t local;
    zeb_status_t st = cifshow__ask(&local, &ch, infcla, selector_field != nullptr ? selector_field : "",
                                   selector_value != nullptr ? selector_value : "", fields.c_str());
    if (zeb_sts_failed(st)) {
        (void)cif_signal(st);
        if (ch != 0)
            cifshow__close_channel(ch);
        return 0;
    }
    // The requester may have left while the request was made. Nothing has been written yet, so the
    // show ends without output or message.
    if (!cifshow__served_valid(&served)) {
        cifshow__end(&local, ch);
        return 0;
    }

    char title_text[2048];
    (void)cifshow_make_title(title, title_text, sizeof title_text);
    if (html) {
        std::string t = cifshow__html_text(title_text);
        write_string(3, "<TABLE  class=\"ZebShowTable\">\n<CAPTION><B>", t.c_str(), "</B></CAPTION>\n");
    } else {
        write_string(3, "\n", title_text, "\n\n");
    }

    // One entry more than there are columns, so that the size is not zero for an empty table. The
    // buffers are allocated once and used again for each answer.
    auto *cursors = static_cast<const char **>(RDM_MALLOC(env_sbs_cif, (count + 1) * sizeof(const char *)));
    auto *buf = static_cast<char *>(RDM_MALLOC(env_sbs_cif, CIFSHOW_ANSWER_SIZE));
    if (cursors == nullptr || buf == nullptr) {
        if (cursors != nullptr)
            RDM_FREE(env_sbs_cif, cursors);
        if (buf != nullptr)
            RDM_FREE(env_sbs_cif, buf);
        cifshow__end(&local, ch);
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return 0;
    }
    for (uint32_t k = 0; k <= count; k++)
        cursors[k] = nullptr;

    uint32_t answers = 0;
    bool open = !local.on; // the channel is ours to close
    const uint32_t wait_secs = local.on ? 0 : cifcomserv_acp_response_timeout();
    for (;;) {
        zeb_msgsb_t sb;
        int gone = 0;
        st = cifshow__next(&local, ch, &served, buf, CIFSHOW_ANSWER_SIZE, &sb, &gone, wait_secs);
        if (gone)
            break;
        if (zeb_sts_failed(st)) {
            // A truncated message stays queued: receiving again would find
            // it again.  Any failure ends the show.
            (void)cif_signal(st);
            break;
        }
        // An error signalled earlier in the command, for example while an object was shown, ends
        // the show here instead of adding more rows after it.
        if (cifcomserv_latest_error_failed())
            break;
        // Must come before any use of msglen as a length of readable bytes: the whole splitting
        // relies on the answer lying inside buf.
        if (sb.msglen > CIFSHOW_ANSWER_SIZE) {
            cifshow__bad_answer(infcla, "longer than its buffer");
            break;
        }
        if (sb.msgtype == zeb_mt_request_info) {
            // Headings wait for the first answer, so a show that finds nothing prints none. The
            // labelled layout has its labels in each object and needs no heading line.
            if (answers == 0 && table_layout != 0)
                cifshow_write_headings(table, show_mask, render);
            if (render != nullptr && table_layout != 0) {
                // These marks are set anew for each object, so that a callback can write each of
                // the three parts once per object rather than once per show.
                o->once_config = (o->flags & CIFSHOW_F_CONFIGURATION) != 0;
                o->once_state = (o->flags & CIFSHOW_F_STATUS) != 0;
                o->once_links = (o->flags & CIFSHOW_F_LINKS) != 0;
            }
            // Counted before the row is shown, so the first row has number 1. The number also
            // picks the odd or even row class, which means that rejected objects take a number
            // too.
            answers++;
            int r = cifshow_ShowForEachSample(buf, sb.msglen, title, infcla, table, selector_value, selector_field,
                                              table_layout, render, show_mask, counters_flag, answers, cursors,
                                              count + 1);
            if (r < 0)
                break;
            // Showing a row may itself have waited, for instance for counters, so the requester is
            // checked again before the next receive.
            if (!cifshow__served_valid(&served))
                break;
            continue;
        }
        if (!fields.empty()) {
            if (answers > 0)
                cifshow__text_row("", "");
            else
                cifshow__empty_row();
        }
        if (sb.msgtype != zeb_mt_closed) {
            cifshow__bad_answer(infcla, "a message that is neither an answer nor the end");
            break;
        }
        // The closing message has closed the channel.
        open = false;
        // The status of the whole request arrives with the end. It is copied out byte by byte,
        // because a character buffer gives no promise of alignment for an integer.
        if (sb.msglen < sizeof(int32_t)) {
            cifshow__bad_answer(infcla, "a closing message without its status");
        } else {
            int32_t final_status = 0;
            std::memcpy(&final_status, buf, sizeof final_status);
            if (final_status != ZEB_STS_OK)
                (void)cif_signal((zeb_status_t)final_status);
        }
        if (html)
            cifshow__out("</TABLE>\n");
        else
            cifshow__out(table_layout != 0 ? "\n\n" : "\n");
        break;
    }
    if (open)
        cifshow__close_channel(ch);
    // Reached from every break of the loop. The channel is closed here only when no closing
    // message was received.
    RDM_FREE(env_sbs_cif, cursors);
    RDM_FREE(env_sbs_cif, buf);
    return answers;
}

/* ---- counters ------------------------------------------------------------ */

namespace {

struct cifshow__items_t {
    std::string list;
    bool wild;
};

// Called for each field that matches the counter pattern; builds the comma-separated list of
// names. The separator is included in the length that is tested, so the list stays below 16384
// characters. Because the test is per name, a shorter name after a skipped one may still get in.
void cifshow__item_cb(const char *name, uint32_t, const char *, uint32_t, ddc_offset_t *, void *user)
{
    auto *items = static_cast<cifshow__items_t *>(user);
    size_t add = std::strlen(name) + (items->list.empty() ? 0 : 1);
    // A name that does not fit is left out.
    if (items->list.size() + add >= 16384)
        return;
    if (!items->list.empty())
        items->list += ",";
    items->list += name;
}

// Names the structure whose fields are the counters of a class. Null stands for classes without
// one: processes are handled separately by the caller, others are not supported.
const char *cifshow__counter_type(const char *infcla)
{
    static const struct {
        const char *infcla;
        const char *type;
    } types[] = {{"fac", "ncf_fdb_t"},
                 {"lnk", "ncf_ndb_t"},
                 {"zeb", "env_node_counters_t"},
                 {"rpt", "rsc_prt_state_t"},
                 {"bpt", "rsc_prt_counter_t"}};
    for (const auto &t : types)
        if (std::strcmp(t.infcla, infcla) == 0)
            return t.type;
    return nullptr;
}

} // namespace

// Shows counters by name for one object or, with "*", for each object of the class. Matching names
// are found locally in the structure description and only those fields are requested, so the
// answer carries bare values. Processes are the exception: their pattern is sent along and each
// value comes back with its name in front.
extern "C" zeb_status_t cifshow__itmlst_based_show(const char *title, int title_line, const char *infcla,
                                                   const char *object_name, const char *counters_pattern)
{
    const bool html = cifshow__html();
    const bool is_prc = std::strcmp(infcla, "prc") == 0;
    const char *type = cifshow__counter_type(infcla);
    std::string items;
    const bool wild = std::strpbrk(counters_pattern, "*?%") != nullptr;
    if (html && counters_pattern[0] == '*' && (is_prc || std::strcmp(infcla, "zeb") == 0)) {
        cifshow__out("Use of '*' not supported for this counter class\n");
        cifshow__out("</table>\n");
        return ZEB_STS_OK;
    }
    if (is_prc) {
        items = std::string("$field_name:") + counters_pattern;
    } else if (type != nullptr) {
        int32_t dtype = ddc_name_to_dtype(type);
        cifshow__items_t acc{std::string(), wild};
        ddc_offset_t off = 0;
        // A type that is not known gives no names and ends in the "no counter matches" message
        // below, not in an error status.
        if (dtype > 0) {
            if (wild)
                (void)ddc_for_each_field(dtype, &off, counters_pattern, cifshow__item_cb, &acc);
            else
                (void)ddc_for_named_field(dtype, &off, counters_pattern, cifshow__item_cb, &acc);
        }
        items = acc.list;
    } else {
        write_string(3, "\n", title, "\n\n");
        (void)cif_signal(ZEB_STS_FUNCNOTSUP);
        return ZEB_STS_FUNCNOTSUP;
    }
    // An empty request is not sent. A pattern that matches nothing is an ordinary result, so the
    // status is OK.
    if (items.empty()) {
        write_formatted("No counter of class %s matches %s\n", infcla, counters_pattern);
        return ZEB_STS_OK;
    }

    cifshow__served_t served;
    cifshow__serve_begin(&served);
    zeb_channel_t ch = 0;
    cifshow__local_t local;
    zeb_status_t st = cifshow__ask(&local, &ch, infcla, "$name", object_name, items.c_str());
    if (zeb_sts_failed(st)) {
        (void)cif_signal(st);
        if (ch != 0)
            cifshow__end(&local, ch);
        if (html)
            cifshow__out("</table>\n");
        return st;
    }
    // Callers that show a whole class get the full title with node and time. For counters below
    // one object the title is written as it is, and in HTML it becomes the caption of the table
    // opened with each answer.
    if (title_line) {
        char t[2048];
        (void)cifshow_make_title(title, t, sizeof t);
        write_string(3, "\n", t, "\n\n");
    } else if (!html) {
        write_string(3, "\n", title, "\n\n");
    }

    // The item names, once.
    std::vector<std::string> names;
    // Splits the request list again, so that names[i] belongs to the i-th value of every answer.
    // For "a,b" the entries are "a" and "b". The process class sends its names itself and leaves
    // this empty.
    if (!is_prc) {
        size_t at = 0;
        while (at <= items.size()) {
            size_t comma = items.find(',', at);
            names.push_back(items.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
    }

    auto *buf = static_cast<char *>(RDM_MALLOC(env_sbs_cif, CIFSHOW_ANSWER_SIZE));
    if (buf == nullptr) {
        cifshow__end(&local, ch);
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return ZEB_STS_INSVIRMEM;
    }
    zeb_status_t result = ZEB_STS_OK;
    bool open = !local.on;
    const uint32_t wait_secs = local.on ? 0 : cifcomserv_acp_response_timeout();
    for (;;) {
        zeb_msgsb_t sb;
        int gone = 0;
        st = cifshow__next(&local, ch, &served, buf, CIFSHOW_ANSWER_SIZE, &sb, &gone, wait_secs);
        if (gone)
            break;
        if (zeb_sts_failed(st)) {
            (void)cif_signal(st);
            result = st;
            break;
        }
        if (sb.msglen > CIFSHOW_ANSWER_SIZE) {
            cifshow__bad_answer(infcla, "longer than its buffer");
            result = ZEB_STS_INVMSGLEN;
            break;
        }
        if (sb.msgtype == zeb_mt_request_info) {
            if (html) {
                // Each object gets a table of its own, so the table open so far is ended first.
                // The last one is ended after the loop.
                cifshow__close_row();
                std::string t = cifshow__html_text(title);
                write_string(3, "</table>\n<table class=\"ZebShowTable\"><caption><b>", t.c_str(),
                             "</b></caption>\n");
            }
            const char *cur = buf;
            const char *end = buf + sb.msglen;
            // Takes one value per round, up to the end of the answer. Bytes after the last NUL are
            // dropped, as they do not form a complete value.
            for (size_t i = 0; cur < end; i++) {
                const void *nul = std::memchr(cur, '\0', (size_t)(end - cur));
                if (nul == nullptr)
                    break;
                std::string name, value;
                if (is_prc) {
                    // Process values have the form name:value. The search is safe to run as a C
                    // string search because a NUL inside the answer was found just before; only
                    // the first colon separates, so a value may contain others.
                    const char *colon = std::strchr(cur, ':');
                    name = colon != nullptr ? std::string(cur, (size_t)(colon - cur)) : std::string(cur);
                    value = colon != nullptr ? std::string(colon + 1) : std::string();
                } else {
                    // More values than names were asked for cannot be labelled, so the rest of the
                    // answer is left out.
                    if (i >= names.size())
                        break;
                    name = names[i];
                    value = cur;
                }
                cur = static_cast<const char *>(nul) + 1;
                char printable[256];
                cifshow__make_printable(value.c_str(), printable, sizeof printable);
                if (html) {
                    std::string n = cifshow__html_text(name.c_str());
                    std::string v = cifshow__html_text(printable);
                    write_string(9, "  <tr ", (i % 2) == 0 ? "class=\"ZebRowEven\"" : "class=\"ZebRowOdd\"",
                                 ">\n", "    <td class=\"ZebShowNoBriefLabelCell\">", n.c_str(), "</td>\n",
                                 "    <td  class=\"ZebShowNoBriefCtrValueCell\">", v.c_str(), "</td>\n  </tr>\n");
                } else {
                    // Values are right-aligned to end at position 50: a name of 9 characters gets
                    // a width of 40, and 9 + 1 for the colon + 40 is 50. Names of 48 characters or
                    // more keep a width of 1, so the value still appears in full.
                    int width = 49 - (int)name.size();
                    if (width < 1)
                        width = 1;
                    write_formatted("%s:%*.*s\n", name.c_str(), width, 255, printable);
                }
            }
            if (!html)
                cifshow__out("\n");
            continue;
        }
        if (sb.msgtype != zeb_mt_closed) {
            cifshow__bad_answer(infcla, "a message that is neither an answer nor the end");
            result = ZEB_STS_INVMSGLEN;
            break;
        }
        open = false;
        if (sb.msglen >= sizeof(int32_t)) {
            int32_t final_status = 0;
            std::memcpy(&final_status, buf, sizeof final_status);
            if (final_status != ZEB_STS_OK) {
                (void)cif_signal((zeb_status_t)final_status);
                result = (zeb_status_t)final_status;
            }
        }
        break;
    }
    if (open)
        cifshow__end(&local, ch);
    RDM_FREE(env_sbs_cif, buf);
    if (html)
        cifshow__out("</table>\n");
    return result;
}

// Counters for every object of a class under one title. Returns at once with OK when no counters
// were asked for, so it can be called without testing the qualifier.
extern "C" zeb_status_t cifshow__class_counters(const char *infcla)
{
    if (std::strcmp(cifshow_g_options.counters, "~") == 0)
        return ZEB_STS_OK;
    return cifshow__itmlst_based_show("Counters", 1, infcla, "*", cifshow_g_options.counters);
}

/* ---- partition and transaction look-ups ---------------------------------- */

extern "C" void cifshow__GetPartKeyId(const char *infcla, const cifshow_column_t *table, const char *selector_value,
                                      const char *selector_field, int table_layout, uint32_t show_mask)
{
    // Results are left in the shared options instead of being returned. key_range is cleared
    // first, so a failed look-up cannot leave the range of an earlier one to select by.
    cifshow_options_t *o = &cifshow_g_options;
    o->key_range[0] = '\0';
    const uint32_t count = cifshow__count_columns(table);
    if (count > cifshow__max_columns)
        return;
    std::string fields;
    for (uint32_t k = 0; k < count; k++) {
        const cifshow_column_t *c = &table[k];
        // The same condition is used again when the answer is read. Both must be changed together,
        // since the values are found by counting the wanted columns.
        bool wanted = c->fetched == 1 && cifshow__has_field(c) &&
                      (table_layout != 0 ? c->tab_width != 0 : cifshow__mask_meets(c, show_mask));
        if (!wanted)
            continue;
        if (!fields.empty())
            fields += ",";
        fields += c->field;
    }
    cifshow__served_t served;
    cifshow__serve_begin(&served);
    zeb_channel_t ch = 0;
    zeb_status_t st = zeb_request_info(&ch, 0, infcla, selector_field, selector_value, fields.c_str());
    if (zeb_sts_failed(st)) {
        (void)cif_signal(st);
        if (ch != 0)
            cifshow__close_channel(ch);
        return;
    }
    auto *buf = static_cast<char *>(RDM_MALLOC(env_sbs_cif, CIFSHOW_ANSWER_SIZE));
    if (buf == nullptr) {
        cifshow__close_channel(ch);
        return;
    }
    bool open = true;
    // The selector decides what is collected. A look-up by "$name" stores the key range of a
    // partition or the facility of a transaction; any other selector stores the partition name of
    // the first answer and counts the answers.
    const bool by_name = std::strcmp(selector_field, "$name") == 0;
    const uint32_t wait_secs = cifcomserv_acp_response_timeout();
    for (;;) {
        zeb_msgsb_t sb;
        int gone = 0;
        st = cifshow__receive(ch, &served, buf, CIFSHOW_ANSWER_SIZE, &sb, &gone, wait_secs);
        if (gone)
            break;
        if (zeb_sts_failed(st)) {
            (void)cif_signal(st);
            break;
        }
        // The final NUL is what makes the strlen calls below safe: no value can run past the end
        // of the message.
        if (sb.msglen > CIFSHOW_ANSWER_SIZE || sb.msglen == 0 || buf[sb.msglen - 1] != '\0') {
            cifshow__bad_answer(infcla, "not a list of texts");
            break;
        }
        if (sb.msgtype == zeb_mt_request_info) {
            if (by_name) {
                // The values in field order: find the key-range column's.
                const char *cur = buf;
                const char *end = buf + sb.msglen;
                // cur moves on only for wanted columns, which keeps it on the value of column k.
                // The loop also ends when the answer is used up.
                for (uint32_t k = 0; k < count && cur < end; k++) {
                    const cifshow_column_t *c = &table[k];
                    bool wanted = c->fetched == 1 && cifshow__has_field(c) &&
                                  (table_layout != 0 ? c->tab_width != 0 : cifshow__mask_meets(c, show_mask));
                    if (!wanted)
                        continue;
                    if (std::strcmp(infcla, "bpt") == 0 && std::strcmp(c->field, "ppb_krid") == 0)
                        cifshow__copy(o->key_range, sizeof o->key_range, cur);
                    // Steps over the value and its NUL to the next one.
                    cur += std::strlen(cur) + 1;
                }
                if (std::strcmp(infcla, "btx") == 0)
                    cifshow__copy(o->facility, sizeof o->facility, buf);
            } else {
                // Only the first name is kept, while every answer is counted. The caller can then
                // tell a single match from several, and must set answer_count to 0 before the
                // call.
                if (o->answer_count == 0)
                    cifshow__copy(o->partition, sizeof o->partition, buf);
                o->answer_count++;
            }
            continue;
        }
        if (sb.msgtype != zeb_mt_closed) {
            cifshow__bad_answer(infcla, "a message that is neither an answer nor the end");
            break;
        }
        open = false;
        if (sb.msglen >= sizeof(int32_t)) {
            int32_t final_status = 0;
            std::memcpy(&final_status, buf, sizeof final_status);
            if (final_status != ZEB_STS_OK)
                (void)cif_signal((zeb_status_t)final_status);
        }
        break;
    }
    if (open)
        cifshow__close_channel(ch);
    RDM_FREE(env_sbs_cif, buf);
}

extern "C" void cifshow_get_tx_key_range(char *out, const char *transaction_id)
{
    static const cifshow_column_t tx_columns[] = {
        {"Facility", "fac_id", 0, 31, 31, "\n", 1, 0, 0, 1, "", 0, nullptr, 0, 0, nullptr},
        {"Key-Range-Id", "kr_id", 0, 31, 31, "\n", 1, 0, 0, 1, "", 0, nullptr, 0, 0, nullptr},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
    };
    static const cifshow_column_t part_columns[] = {
        {"Partition name", "$name", 0, 31, 31, "\n", 1, 0, 0, 1, "", 0, nullptr, 0, 0, nullptr},
        {"Facility", "ppb_fdbptr", 0, 31, 31, "\n", 1, 0, 0, 1, "", 0, nullptr, 0, 0, nullptr},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
    };
    cifshow_options_t *o = &cifshow_g_options;
    const int table_layout = (o->flags & CIFSHOW_F_FULL) == 0;
    // out must hold two fields of 2048 bytes: the facility at its start and the partition at
    // offset 2048. Both are emptied first, so a failed look-up leaves empty texts. The facility
    // and partition patterns in the shared options are overwritten on the way.
    out[0] = '\0';
    out[2048] = '\0';
    o->facility[0] = '\0';
    // First step: from the transaction to its facility. If this finds none, there is nothing to
    // search partitions by, and the function ends with both fields empty.
    cifshow__GetPartKeyId("btx", tx_columns, transaction_id, "$name", table_layout, 1);
    cifshow__copy(out, 2048, o->facility);
    if (out[0] == '\0')
        return;
    char fac[CIFSHOW_PATTERN_SIZE];
    cifshow__copy(fac, sizeof fac, o->facility);
    o->answer_count = 0;
    cifshow__GetPartKeyId("bpt", part_columns, fac, "", table_layout, 1);
    // Second step: the partition is reported only when exactly one answer came. With several there
    // is no way to tell which is meant, so the field stays empty.
    if (o->answer_count == 1)
        cifshow__copy(out + 2048, 2048, o->partition);
    o->answer_count = 0;
}

/* ---- pop-up menus --------------------------------------------------------- */

namespace {

// Writes the script behind the pop-up links. It must know the number of menus, since showing one
// menu means hiding all the others by number. Menus open at the last mouse position, which
// cursorUpdate keeps; a nonzero cursor_offset moves them up by 150 pixels.
void cifshow__write_script(int cursor_offset)
{
    const unsigned n = cifshow_g_options.popup_count;
    write_formatted("<script>\n   var totalMenu = %u;\n", n);
    cifshow__out("<!--\n"
                 "   var leftVal = 0;\n"
                 "   var topVal = 0;\n"
                 "   function cursorUpdate(e) {\n"
                 "      if (document.layers || (e && e.pageX !== undefined)) {\n"
                 "         leftVal = e.pageX;\n");
    write_formatted("         topVal = e.pageY%s;\n", cursor_offset != 0 ? " - 150" : "");
    // MM_showOnlyLayers gets the number from the name by cutting the first 8 characters, the
    // length of "LinkMenu", so "LinkMenu3" gives 3. Whoever renames the menus has to change that
    // cut as well.
    cifshow__out("      } else {\n"
                 "         leftVal = window.event.clientX + document.body.scrollLeft;\n"
                 "         topVal = window.event.clientY + document.body.scrollTop;\n"
                 "      }\n"
                 "   }\n"
                 "   document.onmousemove = cursorUpdate;\n"
                 "   function MM_findObj(n, d) {\n"
                 "      var p, i, x;\n"
                 "      if (!d) d = document;\n"
                 "      if (!(x = d[n]) && d.all) x = d.all[n];\n"
                 "      for (i = 0; !x && d.forms && i < d.forms.length; i++) x = d.forms[i][n];\n"
                 "      for (i = 0; !x && d.layers && i < d.layers.length; i++) x = MM_findObj(n, d.layers[i].document);\n"
                 "      for (i = 0; !x && d.frames && i < d.frames.length; i++) x = MM_findObj(n, d.frames[i].document);\n"
                 "      if (!x && d.getElementById) x = d.getElementById(n);\n"
                 "      return x;\n"
                 "   }\n"
                 "   function MM_placeObj(obj, v) {\n"
                 "      if (obj.style) { obj = obj.style; v = (v == 'show') ? 'visible' : (v == 'hide') ? 'hidden' : v; }\n"
                 "      obj.visibility = v;\n"
                 "      obj.left = leftVal + 'px';\n"
                 "      obj.top = topVal + 'px';\n"
                 "   }\n"
                 "   function MM_showHideLayers(list) {\n"
                 "      var args = list.split(','), i, obj;\n"
                 "      for (i = 0; i + 2 < args.length; i += 3) {\n"
                 "         var name = args[i].replace(/'/g, ''), v = args[i + 2].replace(/'/g, '');\n"
                 "         if ((obj = MM_findObj(name)) != null) MM_placeObj(obj, v);\n"
                 "      }\n"
                 "   }\n"
                 "   function MM_displayMenu(name, v) {\n"
                 "      var obj = MM_findObj(name);\n"
                 "      if (obj != null) MM_placeObj(obj, v);\n"
                 "   }\n"
                 "   function MM_showOnlyLayers(name, unused, v) {\n"
                 "      var n = parseInt(name.substring(8), 10), i;\n"
                 "      MM_displayMenu('menucloser', 'show');\n"
                 "      for (i = 1; i <= totalMenu; i++)\n"
                 "         MM_displayMenu('LinkMenu' + i, i == n ? v : 'hide');\n"
                 "   }\n");
    // The list holds three parts per layer: name, an unused part and the action. For one menu it
    // is 'menucloser','','hide','LinkMenu1','','hide', with a comma at the end; the script steps
    // by three and ignores the empty rest.
    std::string tmp = "   var tmpstring = \"'menucloser','','hide',";
    for (unsigned i = 1; i <= n; i++)
        tmp += "'LinkMenu" + std::to_string(i) + "','','hide',";
    tmp += "\";\n";
    cifshow__out(tmp.c_str());
    cifshow__out("\n//-->\n</script>\n");
}

// Writes one line of a menu. url must already be escaped for an attribute and text for HTML, since
// both are inserted as they are. tail has to close the href quote and the tag, and may add a
// target in between.
void cifshow__menu_item(const std::string &url, const char *tail, const std::string &text)
{
    std::string item = "    <tr bgcolor=\"#FFFFFF\"> \n      <td onMouseOver=\"this.bgColor = '#cccccc'\" "
                       "onMouseOut=\"this.bgColor = '#ffffff'\" nowrap>\n         <a href=\"" +
                       url + tail + "<span id=\"menuStyle\">" + text + "</span></a>\n      </td>\n    </tr>\n";
    cifshow__out(item.c_str());
}

void cifshow__write_menu(const cif_popup_div_t *div, unsigned n)
{
    static const struct {
        const char *cls, *noun, *show_url, *set_url;
    } kinds[] = {
        {"bpt", "partition", "&verb=show&p1=partition&p2=%s!back!full!show_hyperlink&",
         "&verb=show&p1=form!object=set_par!ident=(%s)&"},
        {"fac", "facility", "&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
         "&verb=show&p1=form!object=set_fac!ident=(%s)&"},
        {"lnk", "link", "&verb=show&p1=link&p2=%s!full!show_hyperlink&",
         "&verb=show&p1=form!object=set_lnk!ident=(%s)&"},
        {"btx", "transaction", "&verb=show&p1=transaction&p2=%s!backend!full&",
         "&verb=show&p1=form!object=set_btx!ident=(%s)&"},
    };
    // Either string may be null after a failed allocation and is then treated as empty.
    const char *name = div->p_node_name != nullptr ? div->p_node_name : "";
    const char *cls = div->p_infcla != nullptr ? div->p_infcla : "";
    // The div is written whatever the class is, so the number n the script counts to has a layer.
    // An unknown class only leaves a trace and gets entries without an address.
    write_formatted("<div id=\"LinkMenu%u\" style=\"position:absolute; visibility: hidden\">\n", n);
    cifshow__out("  <table border=\"1\" cellspacing=\"0\" cellpadding=\"3\"  name=\"link_holder\" "
                 "bordercolor=\"#000000\">\n");
    const std::string url_name = cifshow__url_attr(name);
    const std::string text_name = cifshow__html_text(name);
    const char *noun = "";
    std::string show_url, set_url;
    bool known = false;
    for (const auto &k : kinds)
        if (std::strcmp(k.cls, cls) == 0) {
            noun = k.noun;
            show_url = cifshow__fill(k.show_url, url_name, "");
            set_url = cifshow__fill(k.set_url, url_name, "");
            known = true;
        }
    if (!known)
        ZEB_TRACE(env_sbs_cif, "Bad infcla : %s", cls);
    cifshow__menu_item(show_url, "\">", std::string("Show ") + noun + " " + text_name + " details");
    cifshow__menu_item(set_url, "\">", std::string("Set ") + noun + " " + text_name);
    if (std::strcmp(cls, "lnk") == 0) {
        // The management frame of that node, on its own web server.
        char bare[512] = "";
        const char *host = name;
        // A node name may carry a prefix for the transport. If it does, the bare host name is used
        // in the web address, while the target node in the query keeps the full name.
        if (ncf_get_name_type(name, bare, sizeof bare) == ncf_tcppref && bare[0] != '\0')
            host = bare;
        std::string url = "http://" + cifshow__url_attr(host) + ":46000/" +
                          cifshow__fill("&verb=show&p1=form!object=navig_main!target_node=(%s)&", url_name, "");
        cifshow__menu_item(url, "\" target=_top >", "Manage computer " + text_name);
        cifshow__menu_item(url, "\" target=_blank >", "Manage computer " + text_name + " in new window");
    }
    cifshow__out("  </table>\n</div>\n");
}

} // namespace

// To be called once per page, after the tables with their links. It writes the script, a
// page-sized layer that hides the menus when the mouse moves onto it, and then the menus
// themselves. Without pop-up links nothing is written.
extern "C" void cifshow_write_popups(int cursor_offset)
{
    if (cifshow__popups_first == nullptr)
        return;
    cifshow__write_script(cursor_offset);
    cifshow__out("<div id=\"menucloser\" style=\"position:absolute; left:0; top:0; width:99%; height:100%;  "
                 "visibility: hidden\" class=\"hider\">\n   <a href=\"javascript:;\" "
                 "onMouseOver=\"MM_showHideLayers(tmpstring);\"> \n   <img src=\"images/transparent.gif\" "
                 "width=\"99%\" height=\"100%\" class=\"hider\" name=\"trans\" border=\"0\"></a></div>\n");
    unsigned n = 0;
    // Each record is taken out of the list before it is freed. Counting with ++n in list order
    // gives each menu the number its link was made with.
    while (cifshow__popups_first != nullptr) {
        cifshow__popup_t *p = cifshow__popups_first;
        cifshow__popups_first = p->next;
        cifshow__write_menu(&p->div, ++n);
        cifshow__free_popup(p);
    }
    cifshow__popups_last = nullptr;
    // Back to 0 together with the emptied list, so the links of a following page start at
    // LinkMenu1 again.
    cifshow_g_options.popup_count = 0;
}

/* ---- helpers for other subsystems ----------------------------------------- */

extern "C" size_t cifshow_escape(const char *text, uint32_t context, char *out, size_t size)
{
    if (size == 0)
        return 0;
    std::string r;
    // Whole entities only: escape character by character and stop at the
    // first that does not fit.
    char one[2] = {0, 0};
    // For "a<b" and a size of 5 the result is "a": the entity of 4 characters plus the terminator
    // would need 6 bytes. The loop ends there and does not go on to the shorter "b", so the result
    // is an escaped beginning of the text.
    for (const char *p = text; *p != '\0'; p++) {
        one[0] = *p;
        std::string e = cifshow__esc(one, context);
        if (r.size() + e.size() + 1 > size)
            break;
        r += e;
    }
    // Returns the length without the terminator. The loop kept one byte free for it, so the copy
    // including the NUL fits.
    std::memcpy(out, r.c_str(), r.size() + 1);
    return r.size();
}

// Builds the title line from the text, the node, the group text and the current time, cut to size
// if needed. It returns out for use within an expression; a size of 0 writes nothing. The
// signature must stay as it is, because cifshow_first_call hands the function to another subsystem
// as a pointer.
extern "C" char *cifshow_make_title(const char *text, char *out, size_t size)
{
    if (size == 0)
        return out;
    tim_timblk_t now;
    (void)tim_get_current_time(&now);
    char when[64];
    tim_timblk_to_string(now, when, sizeof when);
    std::snprintf(out, size, "%s on node %s%s at %s", text, cifutil_own_node_name(), cifutil_group_text(nullptr),
                  when);
    return out;
}

// Returns 2 for HTML and 1 for text. The qualifier itself is asked when the flag is not set, so
// the answer is also right before the common options have been read.
extern "C" int cifshow_get_format(void)
{
    if ((cifshow_g_options.flags & CIFSHOW_F_FORMAT) != 0)
        return 2;
    return cli_present("FORMAT") ? 2 : 1;
}

// Must be called between the start of a table and its first row, as it writes only the caption
// element. The caption is escaped here, so the caller passes plain text.
extern "C" zeb_status_t cifshow_html_table_caption(const char *caption)
{
    std::string t = cifshow__html_text(caption);
    write_string(3, "<CAPTION><B>", t.c_str(), "</B></CAPTION>\n");
    return ZEB_STS_OK;
}

extern "C" const char *cifhttp_GetStyleLink(void)
{
    return "<LINK REL=\"stylesheet\" TYPE=\"text/css\" HREF=\"/zebhead.html\">\n";
}

extern "C" zeb_status_t cifmonitor_enter_command_mode(void)
{
    // No display to leave until the monitor exists; a caller that needs
    // the display mode learns that it is not there.
    return ZEB_STS_FUNCNOTSUP;
}

// Begins an HTML page and does nothing in text output. text is written into the page as it is, so
// it must already be HTML. Each call needs its counterpart cifmoni__html_page_tail under the same
// format.
extern "C" void cifmoni__html_page_head(const char *text)
{
    if (cifshow_get_format() != 2)
        return;
    write_string(3, "<HTML>\n<HEAD>\n", cifhttp_GetStyleLink(), "</HEAD>\n<BODY class=\"ZebDefault\">\n");
    if (text != nullptr)
        cifshow__out(text);
}

extern "C" void cifmoni__html_page_tail(void)
{
    if (cifshow_get_format() != 2)
        return;
    cifshow__out("</BODY>\n</HTML>\n");
}

extern "C" char *cifshow_get_own_http_port(char *out, size_t size)
{
    if (size == 0)
        return out;
    out[0] = '\0';
    char user[256] = "";
    // The port is kept in a group parameter named after the user the process runs as. If the
    // parameter cannot be read, the result is an empty string, which means that there is no web
    // server.
    knl_get_user_name((uint32_t)getuid(), user, sizeof user);
    char name[300];
    std::snprintf(name, sizeof name, "ZEB$%s", user);
    char value[256] = "";
    if (zeb_sts_failed(env_prm_get_parameter(env_prm_scope_group, name, value, sizeof value)))
        return out;
    // Only the first word is the port: "8080 extra" gives "8080". Anything after the blank would
    // spoil the URL built from it.
    value[std::strcspn(value, " ")] = '\0';
    cifshow__copy(out, size, value);
    return out;
}

extern "C" char *cifshow_get_own_http_url(char *out, size_t size)
{
    if (size == 0)
        return out;
    char port[64];
    (void)cifshow_get_own_http_port(port, sizeof port);
    char host[256] = "";
    // One byte is held back and set to NUL afterwards, because gethostname need not terminate a
    // name that it had to cut.
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    host[sizeof host - 1] = '\0';
    // Without a port there is no URL at all, not one with an empty port. Callers put the result in
    // front of a link's query part, and the ending slash is already included.
    if (port[0] == '\0') {
        out[0] = '\0';
        return out;
    }
    std::snprintf(out, size, "http://%s:%s/", host, port);
    return out;
}

// Writes the local time in the layout of ctime, for example "Thu Dec 17 13:04:05 2026" with a line
// end. out must hold 26 bytes. The names come from fixed tables, so the text does not change with
// the locale.
extern "C" char *cifshow_time_text(char *out)
{
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    time_t now = std::time(nullptr);
    struct tm tm = {};
    (void)localtime_r(&now, &tm);
    char text[64];
    // The parts add up to exactly 25 characters: 3 + 1 + 3 + 3 + 1 + 8 + 1 + 4 + 1. The day takes
    // three places including its leading blank, and the year is kept to four digits by the modulo;
    // the copy of 25 bytes below depends on this.
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", &days[tm.tm_wday * 3],
                  &months[tm.tm_mon * 3], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (tm.tm_year + 1900) % 10000);
    std::memcpy(out, text, 25);
    out[25] = '\0';
    return out;
}

// Wildcard match without regard to case: both sides are converted to upper case in copies, so the
// arguments stay unchanged. A null argument counts as an empty text. The result is exactly 1 or 0.
extern "C" int cifshow_match_nocase(const char *text, const char *pattern)
{
    std::string t = text != nullptr ? text : "";
    std::string p = pattern != nullptr ? pattern : "";
    for (char &ch : t)
        ch = (char)std::toupper((unsigned char)ch);
    for (char &ch : p)
        ch = (char)std::toupper((unsigned char)ch);
    return utl_str_match_wild(t.c_str(), p.c_str()) != 0 ? 1 : 0;
}

// Connects the title function to the subsystem that calls it through a pointer. It has to run
// before that subsystem makes its first title.
extern "C" void cifshow_first_call(void)
{
    rdm_g_make_title = cifshow_make_title;
}
