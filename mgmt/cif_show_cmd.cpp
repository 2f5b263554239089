// The SHOW command workers: SHOW ZEB and VERSION, FACILITY, LINKS, LOG,
// NODE, PROCESS, TRANSACTION, PARTITION, SERVER, CLIENT, SEGMENT, MODE,
// FORM and QUORUM, the development workers SHOW RDM, DEBUG RDM, DEBUG
// KNLPRIV and DEBUG ALIGN, and their verb routines.  The table-driven ones
// hand an information class and a column table to the SHOW engine; the
// others write what they read themselves.
#include "mgmt/cif_show_cmd.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "knl/knl.h"
#include "knl/knl_proc.h"
#include "knl/knl_user.h"
#include "mgmt/cif_show.h"
#include "mgmt/cif_show_tab.h"
#include "ncf/quo.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <sys/stat.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// ---- small helpers ----------------------------------------------------------

// Given or defaulted on the command line.
int cifshowcmd__present(const char *label)
{
    // A qualifier that the command definition supplies by default counts the same as one the user
    // typed. Every other status, a negated qualifier included, gives 0.
    zeb_status_t s = cdu_present(label);
    return s == CDU_STS_PRESENT || s == CDU_STS_DEFAULTED ? 1 : 0;
}

// Adapts the command-line test to the cifshowcmd_given_t callback, so the decision functions below
// depend on a callback and not on the parser. The user pointer is not needed here because the
// parser holds the current command itself.
int cifshowcmd__given_cdu(const char *label, void * /*user*/)
{
    return cifshowcmd__present(label);
}

// The text into out, cut to fit.
void cifshowcmd__copy(char *out, size_t size, const char *text)
{
    // With a size of 0 there is no room even for the terminator, and size - 1 below would wrap to
    // a huge number.
    if (size == 0)
        return;
    // A null text is treated as an empty one, so out is still terminated.
    size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n >= size)
        n = size - 1;
    // The length test keeps a null text away from memcpy, which must not be given a null pointer
    // even for zero bytes.
    if (n > 0)
        std::memcpy(out, text, n);
    out[n] = '\0';
}

// The value of a qualifier or parameter ("" when absent), blanks trimmed.
void cifshowcmd__value(const char *label, char *out, size_t size)
{
    char buf[CDU_VALUE_SIZE];
    (void)cdu_get_value(label, buf);
    // cdu_get_value walks a list; one more call starts it again for the
    // next reader.
    char rest[CDU_VALUE_SIZE];
    while (cdu_get_value(label, rest) != CDU_STS_ABSENT) {
    }
    // Trimming moves b forward over leading blanks and then shrinks n over trailing ones, leaving
    // buf unchanged. For two blanks, ABC and one blank, b ends at the A and n is 3. A value of
    // blanks alone gives n = 0 and an empty result.
    const char *b = buf;
    while (*b == ' ' || *b == '\t')
        b++;
    size_t n = std::strlen(b);
    while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == '\t'))
        n--;
    if (size == 0)
        return;
    // A value longer than the caller's buffer is cut without notice, so callers that must accept a
    // full value pass a buffer of CDU_VALUE_SIZE.
    if (n >= size)
        n = size - 1;
    std::memcpy(out, b, n);
    out[n] = '\0';
}

// The answer comes from the shared option flags, so a worker must have its options in place before
// it writes anything that depends on the output format.
bool cifshowcmd__html(void)
{
    return (cifshow_g_options.flags & CIFSHOW_F_FORMAT) != 0;
}

// The HTML frame around the tables of the workers that make pop-up menus.
void cifshowcmd__html_prologue(void)
{
    if (cifshowcmd__html())
        write_string(2, "<table class=\"ZebShowTable\">\n<tr><td>&nbsp;&nbsp;</td></tr></table>\n",
                     "             <DIV id=\"menulayer\" style=\"position:absolute; visibility: visible;\">\n");
}

// Closes the DIV that the prologue opened. Both test the same flag, so CIFSHOW_F_FORMAT must not
// change between the two calls or the markup becomes unbalanced.
void cifshowcmd__html_epilogue(void)
{
    if (cifshowcmd__html())
        write_string(1, "</DIV>\n");
}

// A name from the command for a message line: in HTML output as element
// text, so that a pattern holding markup is shown, never interpreted.
const char *cifshowcmd__message_text(const char *text, char *out, size_t size)
{
    // The result is either text itself or out, so both must stay alive until the message has been
    // signalled. Callers size out at six times a name's length to leave room for escapes that are
    // longer than the character they replace.
    if (!cifshowcmd__html())
        return text;
    (void)cifshow_escape(text, CIFSHOW_ESC_TEXT, out, size);
    return out;
}

// Table layout is the default and CIFSHOW_F_FULL switches it off. Callers that compute it after
// reading the FULL qualifier themselves therefore get a different answer from those that compute
// it before.
bool cifshowcmd__table_layout(void)
{
    return (cifshow_g_options.flags & CIFSHOW_F_FULL) == 0;
}

// Returns the flag bit itself or 0, not a 0/1 truth value; it is handed on to the SHOW engine in
// that form.
uint32_t cifshowcmd__counters_flag(void)
{
    return cifshow_g_options.flags & CIFSHOW_F_COUNTERS;
}

// Failure is read from the latest recorded status, not from a return value. Workers ask right
// after reading the options and after each table, because the engine's return value is an answer
// count and is often discarded.
bool cifshowcmd__failed(void)
{
    return cifcomserv_latest_error_failed() != 0;
}

// Outside UNSUPPORTED mode the development commands answer so.  The mode
// is the node's, set by its operator (SET MODE); no qualifier of a single
// command, which may come from another node or a web page, opens them.
bool cifshowcmd__development_allowed(void)
{
    // The refusal is already signalled when this returns false, so the caller just returns without
    // a message of its own.
    if (cifutil_unsupported_mode() != 0)
        return true;
    (void)cif_signal(ZEB_STS_CMDRESDEV);
    return false;
}

} // namespace

// ---- decisions ------------------------------------------------------------------

uint32_t cifshowcmd_zeb_flags(uint32_t flags, cifshowcmd_given_t given, void *user)
{
    // Kept so that the end of the function can tell whether any qualifier added something.
    const uint32_t before = flags;
    if (given("PARAMETERS", user) != 0)
        flags |= CIFSHOW_F_PARAMETERS;
    if (given("STATUS", user) != 0)
        flags |= CIFSHOW_F_STATUS;
    if (given("VERSION", user) != 0)
        flags |= CIFSHOW_F_VERSION;
    // FULL adds counters and status only; the version and the parameter dump still need their own
    // qualifiers.
    if (given("FULL", user) != 0)
        flags |= CIFSHOW_F_COUNTERS | CIFSHOW_F_STATUS;
    // Nothing was added, so status is the default. With VERSION alone the flags differ from before
    // and the status line stays off. A qualifier whose bit was already set on entry adds nothing
    // and so does not prevent the default.
    if (flags == before)
        flags |= CIFSHOW_F_STATUS;
    return flags;
}

// Only adds bits and has no default of its own: when no qualifier is given the flags come back
// unchanged, and cifshowcmd_fac_mask turns that into the plain listing.
uint32_t cifshowcmd_fac_flags(uint32_t flags, cifshowcmd_given_t given, void *user)
{
    if (given("CONFIGURATION", user) != 0)
        flags |= CIFSHOW_F_CONFIGURATION;
    if (given("STATE", user) != 0)
        flags |= CIFSHOW_F_STATUS;
    if (given("LINKS", user) != 0)
        flags |= CIFSHOW_F_LINKS;
    if (given("BALANCE", user) != 0)
        flags |= CIFSHOW_F_BALANCE;
    if (given("BRIEF", user) != 0)
        flags |= CIFSHOW_F_BRIEF;
    // FULL leaves out BALANCE and BRIEF, so load balance details appear only on their own request
    // and the layout does not become the brief one.
    if (given("FULL", user) != 0)
        flags |= CIFSHOW_F_COUNTERS | CIFSHOW_F_STATUS | CIFSHOW_F_CONFIGURATION | CIFSHOW_F_LINKS;
    return flags;
}

// Translates option flags into the column mask for the facility table. Configuration, state and
// links together give 2 + 4 + 8 = 14, and balance would make it 30.
uint32_t cifshowcmd_fac_mask(uint32_t flags, int hyperlinks)
{
    // From the flags, so that /FULL (configuration, state and links) shows
    // those sections as the qualifiers themselves would.
    uint32_t mask = 0;
    if ((flags & CIFSHOW_F_CONFIGURATION) != 0)
        mask |= 2;
    if ((flags & CIFSHOW_F_STATUS) != 0)
        mask |= 4;
    if ((flags & CIFSHOW_F_LINKS) != 0)
        mask |= 8;
    if ((flags & CIFSHOW_F_BALANCE) != 0)
        mask |= 16;
    if (hyperlinks != 0)
        mask |= CIFSHOW_M_HYPERLINKS;
    // Mask 1 stands for the plain listing and is used only when nothing else was selected.
    // Hyperlinks alone count as a selection, so the mask is then CIFSHOW_M_HYPERLINKS without bit
    // 1; cifshowfac_show_facility tests for both values.
    return mask == 0 ? 1 : mask;
}

// Same scheme as the facility mask with the bits of the links table: facilities and status
// together give 32 + 4 = 36, and no selection gives 1.
uint32_t cifshowcmd_links_mask(uint32_t flags, int hyperlinks)
{
    // From the flags, so that /FULL (facilities and status) shows them.
    uint32_t mask = 0;
    if ((flags & CIFSHOW_F_FACILITIES) != 0)
        mask |= 32;
    if ((flags & CIFSHOW_F_STATUS) != 0)
        mask |= 4;
    if (hyperlinks != 0)
        mask |= CIFSHOW_M_HYPERLINKS;
    return mask == 0 ? 1 : mask;
}

// Naming roles narrows the display. ROUTER alone gives only the router bit, ROUTER with BACKEND
// gives two, and naming none gives all three. The result holds role bits only, so the caller
// clears the old ones before merging it.
uint32_t cifshowcmd_tx_roles(cifshowcmd_given_t given, void *user)
{
    uint32_t roles = 0;
    if (given("BACKEND", user) != 0)
        roles |= CIFSHOW_F_BACKEND;
    if (given("ROUTER", user) != 0)
        roles |= CIFSHOW_F_ROUTER;
    if (given("FRONTEND", user) != 0)
        roles |= CIFSHOW_F_FRONTEND;
    return roles == 0 ? CIFSHOW_F_BACKEND | CIFSHOW_F_ROUTER | CIFSHOW_F_FRONTEND : roles;
}

uint32_t cifshowcmd_partition_roles(cifshowcmd_given_t given, void *user)
{
    uint32_t roles = 0;
    if (given("BACKEND", user) != 0)
        roles |= CIFSHOW_F_BACKEND;
    if (given("ROUTER", user) != 0)
        roles |= CIFSHOW_F_ROUTER;
    if (given("HISTORY", user) != 0)
        roles |= CIFSHOW_F_HISTORY;
    // History is left out of the default and shows only when asked for. HISTORY alone also
    // switches the other two off, since roles is then no longer 0.
    return roles == 0 ? CIFSHOW_F_BACKEND | CIFSHOW_F_ROUTER : roles;
}

// Decides between the standard and the wide column set from the value of the FULL qualifier,
// ignoring case. On ZEB_STS_IVKEYW the caller's wide is left as it was.
zeb_status_t cifshowcmd_full_variant(const char *value, int *wide)
{
    char up[64];
    size_t n = 0;
    // Copies at most 63 characters and leaves room for the terminator. The cast to unsigned char
    // is needed because toupper is undefined for negative char values.
    for (const char *p = value != nullptr ? value : ""; *p != '\0' && n + 1 < sizeof up; p++)
        up[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    up[n] = '\0';
    // The copy above cuts long values, so the original length is checked here and a value of 64
    // characters or more is refused.
    if (value != nullptr && std::strlen(value) >= sizeof up)
        return ZEB_STS_IVKEYW;
    // An abbreviation of STANDARD (the empty value too) is the standard
    // set; one of WIDE, also written WIDESTANDARD, the wide set.
    static const char wide_word[] = "WIDESTANDARD";
    static const char std_word[] = "STANDARD";
    // Comparing just the n characters typed makes each prefix match: W, WIDE and WIDEST are
    // accepted, while WIDEX fails at its fifth character. The length test rules out values longer
    // than the word itself.
    bool is_wide = n <= sizeof wide_word - 1 && std::strncmp(wide_word, up, n) == 0;
    bool is_std = n <= sizeof std_word - 1 && std::strncmp(std_word, up, n) == 0;
    // An empty value has n = 0 and matches both words, so the standard set must be tested first
    // for it to be the default.
    if (is_std) {
        *wide = 0;
        return ZEB_STS_OK;
    }
    if (is_wide) {
        *wide = 1;
        return ZEB_STS_OK;
    }
    return ZEB_STS_IVKEYW;
}

// Sizes are rounded to the nearest kilobyte: 511 bytes give 0, 512 give 1 and 1536 give 2. A file
// that could not be examined, an empty one and one under 512 bytes all show a bare 0 without a
// unit.
void cifshowcmd_log_size_text(int examined, uint64_t bytes, char *out, size_t size)
{
    uint64_t kb = examined != 0 ? (bytes + 512) / 1024 : 0;
    if (kb == 0)
        std::snprintf(out, size, "0");
    else
        std::snprintf(out, size, "%" PRIu64 " %s", kb, "kbytes");
}

void cifshowcmd_log_free_text(const knl_disk_space_t *space, char *out, size_t size)
{
    // 64-bit arithmetic: free megabytes times 100 leaves 32 bits on a
    // device of more than 42 terabytes.  A total of 0 (the device could
    // not be examined) shows 0% rather than dividing by it.
    const uint64_t total = space->total_mb;
    // From one megabyte up, the text counts whole megabytes and the percentage is cut, not
    // rounded. With 250 of 1000 megabytes free it reads 250 Mbyte (25%).
    if (space->free_mb >= 1) {
        uint64_t pct = total != 0 ? static_cast<uint64_t>(space->free_mb) * 100 / total : 0;
        std::snprintf(out, size, "%" PRIu32 " Mbyte (%" PRIu64 "%%)", space->free_mb, pct);
    } else {
        // Below one megabyte the remainder in bytes is used. Multiplying by 100 before the shift
        // by 20 keeps two decimal digits of a megabyte. For 524288 bytes free on a device of 10
        // megabytes, 52428800 >> 20 is 50 and 50 / 10 gives 512 Kbyte (5%).
        uint64_t pct = total != 0 ? ((static_cast<uint64_t>(space->free_rem_bytes) * 100) >> 20) / total : 0;
        std::snprintf(out, size, "%" PRIu32 " Kbyte (%" PRIu64 "%%)", space->free_rem_bytes / 1024, pct);
    }
}

// ---- the brief facility text ---------------------------------------------------

namespace {

// The words of an answer line, read one after the other.
struct cifshowcmd__words_t {
    // Points into the caller's line, which must stay unchanged until the last word has been read.
    const char *at;
    // Set once a word is asked for past the end of the line and not cleared again, so one test
    // after the reading covers all the words.
    bool short_of_words;
};

// Reads one blank-separated word and leaves the position just behind it. At the end of the line it
// returns an empty word and records the shortage, so callers can read on without testing each
// step.
void cifshowcmd__next_word(cifshowcmd__words_t *w, char *out, size_t size)
{
    while (*w->at == ' ')
        w->at++;
    size_t n = 0;
    if (*w->at == '\0')
        w->short_of_words = true;
    while (*w->at != '\0' && *w->at != ' ') {
        if (n + 1 < size)
            out[n++] = *w->at;
        // The position moves on even when out is full. A word too long for the buffer is cut, but
        // the next call still starts at the next word.
        w->at++;
    }
    out[n] = '\0';
}

// Only the first letter counts, in either case. A missing word reads as false, and the shortage
// flag tells that apart from a real no.
bool cifshowcmd__next_true(cifshowcmd__words_t *w)
{
    char word[64];
    cifshowcmd__next_word(w, word, sizeof word);
    return word[0] == 'y' || word[0] == 'Y';
}

// A word that is not a decimal number, or is missing, gives 0.
long cifshowcmd__next_number(cifshowcmd__words_t *w)
{
    char word[64];
    cifshowcmd__next_word(w, word, sizeof word);
    return std::strtol(word, nullptr, 10);
}

// "a, b, c" of the non-empty role texts, in the order backend, router,
// frontend.
void cifshowcmd__roles(char *out, size_t size, const char *be, const char *tr, const char *fe)
{
    // A separator is written only when the text before it is present and another follows. Backend
    // and frontend without a router give "Backend, Frontend", because the first separator looks at
    // both later roles.
    std::snprintf(out, size, "%s%s%s%s%s", be, be[0] != '\0' && (tr[0] != '\0' || fe[0] != '\0') ? ", " : "", tr,
                  tr[0] != '\0' && fe[0] != '\0' ? ", " : "", fe);
}

} // namespace

// Replaces an answer line of bare words by readable text, in place. The words come in a fixed
// order: 8 for the configuration, 5 for the state and 12 for a link, each group present only when
// its flag is set. Returns 1 on success. On 0, when words are missing or the text does not fit,
// the line and the once flags are unchanged.
int cifshowcmd_brief_text(char *line, size_t size, uint32_t *once_config, uint32_t *once_state,
                          uint32_t *once_links, int links)
{
    // The reader works on the same buffer that receives the result, so each section is built in an
    // array of its own and line is overwritten only at the end.
    cifshowcmd__words_t w{line, false};
    char config[512] = "";
    char state[512] = "";
    char link[512] = "";
    bool did_config = false, did_state = false, did_links = false;

    // The flag both asks for the section and says that its words are in this line. If it did not
    // match the columns the line holds, each later word would be taken for the wrong field.
    if (*once_config != 0) {
        // The initialisers of one declaration run from left to right, which is what keeps the
        // words in step. Passed as arguments of a single call, they would have no fixed order. The
        // line gives frontend, router, backend, while the text shows the backend first.
        bool fe = cifshowcmd__next_true(&w), tr = cifshowcmd__next_true(&w), be = cifshowcmd__next_true(&w);
        bool checksum = cifshowcmd__next_true(&w), tr_callout = cifshowcmd__next_true(&w);
        bool be_callout = cifshowcmd__next_true(&w), balance = cifshowcmd__next_true(&w);
        bool qrt_off = cifshowcmd__next_true(&w);
        const char *fe_text = fe ? (balance ? "Frontend, Load balance" : "Frontend, No load balance") : "";
        const char *tr_text = tr ? (tr_callout ? "Router callout" : "Router") : "";
        const char *be_text = be ? (be_callout ? "Backend callout" : "Backend") : "";
        char roles[128];
        cifshowcmd__roles(roles, sizeof roles, be_text, tr_text, fe_text);
        // The words y y n n n n y n give "Configuration:  Router, Frontend, Load balance": the
        // backend is absent, and neither the quorum nor the checksum remark applies.
        std::snprintf(config, sizeof config, "Configuration:  %s%s%s%s\n\n", roles, qrt_off ? " Quorum-check off" : "",
                      qrt_off && checksum ? ", " : "", checksum ? " Reply checksum" : "");
        did_config = true;
    }
    if (*once_state != 0) {
        char word[64];
        cifshowcmd__next_word(&w, word, sizeof word);
        bool tr_qrt = cifshowcmd__next_true(&w), be_qrt = cifshowcmd__next_true(&w);
        long threshold = cifshowcmd__next_number(&w), rate = cifshowcmd__next_number(&w);
        char st[64];
        // Two state words are replaced by plainer ones, compared with case; any other word is
        // shown as it came.
        cifshowcmd__copy(st, sizeof st,
                         std::strcmp(word, "unused") == 0    ? "idle"
                         : std::strcmp(word, "current") == 0 ? "connected to router"
                                                             : word);
        // Capitalises the first letter. For an empty word this touches only the terminator, which
        // toupper leaves alone.
        st[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(st[0])));
        // The words current y n 2 30 give "Connected to router, Router quorate" and, on the next
        // line, "Quorum threshold 2, Minimum broadcast rate 30".
        std::snprintf(state, sizeof state, "State:          %s%s%s%s%s\n %s %ld, %s %ld\n\n", st,
                      tr_qrt || be_qrt ? ", " : "", tr_qrt ? "Router quorate" : "", tr_qrt && be_qrt ? ", " : "",
                      be_qrt ? "Backend quorate" : "", "Quorum threshold", threshold, "Minimum broadcast rate", rate);
        did_state = true;
    }
    // Unlike the other two sections, a link is formatted for each line; only its heading depends
    // on a once flag.
    if (links != 0) {
        char node[256];
        cifshowcmd__next_word(&w, node, sizeof node);
        bool fe = cifshowcmd__next_true(&w), tr = cifshowcmd__next_true(&w), be = cifshowcmd__next_true(&w);
        bool trfe = cifshowcmd__next_true(&w);
        (void)cifshowcmd__next_true(&w); // frontend -> router: the router's side tells
        bool betr = cifshowcmd__next_true(&w), trbe = cifshowcmd__next_true(&w);
        bool tr_qrt = cifshowcmd__next_true(&w), be_qrt = cifshowcmd__next_true(&w);
        bool tr_cur = cifshowcmd__next_true(&w), be_coord = cifshowcmd__next_true(&w);
        const char *fe_text = !fe ? "" : trfe ? "Frontend connected" : "Frontend";
        // The first true condition wins, so the most specific state is shown: a router that is
        // both current and quorate reads "Current router". A link seen from either the frontend or
        // the backend side is enough for "Router connected". The backend text below follows the
        // same principle, with the coordinator first.
        const char *tr_text = !tr       ? ""
                              : tr_cur  ? "Current router"
                              : tr_qrt  ? "Router quorate"
                              : (trfe || trbe) ? "Router connected"
                                               : "Router";
        const char *be_text = !be ? "" : be_coord ? "Backend coordinator" : be_qrt ? "Backend quorate" : betr ? "Backend connected" : "Backend";
        char roles[128];
        cifshowcmd__roles(roles, sizeof roles, be_text, tr_text, fe_text);
        std::snprintf(link, sizeof link, "%s%s  (%s)%s", *once_links != 0 ? "Links:-\n\n" : "", node, roles, "");
        did_links = true;
    }
    // One test covers each section read above. Nothing has been written to line yet, so the caller
    // keeps the original words.
    if (w.short_of_words)
        return 0;
    // The count includes the terminator. A text that does not fit is refused as a whole, so no
    // line is shown cut in the middle.
    size_t need = std::strlen(config) + std::strlen(state) + std::strlen(link) + 1;
    if (need > size)
        return 0;
    std::snprintf(line, size, "%s%s%s", config, state, link);
    // The once flags are cleared only after the text has been stored. A line that could not be
    // converted therefore does not use up the section, which stays due for the next line.
    if (did_config)
        *once_config = 0;
    if (did_state)
        *once_state = 0;
    if (did_links)
        *once_links = 0;
    return 1;
}

// Render callback for the brief facility display. The once flags live in the shared options, so
// they carry over from line to line of one command. The result is ignored because a line that
// cannot be converted is simply shown as it stands.
void cifshow_fac_link_reprocess(char *line, size_t size, uint32_t /*first_col*/, uint32_t /*show_mask*/)
{
    cifshow_options_t &o = cifshow_g_options;
    (void)cifshowcmd_brief_text(line, size, &o.once_config, &o.once_state, &o.once_links,
                                (o.flags & CIFSHOW_F_LINKS) != 0 ? 1 : 0);
}

// ---- SHOW ZEB and SHOW VERSION ---------------------------------------------------

namespace {

// Names the role of the process whose view the parameter dump shows; a role outside these three
// gives an empty text.
const char *cifshowcmd__process_kind(void)
{
    switch (env_get_process_role()) {
    case CIF_PLACE_CLIENT:
        return "cli";
    case CIF_PLACE_SERVER:
        return "csv";
    case CIF_PLACE_ACP:
        return "acp";
    default:
        return "";
    }
}

void cifshowcmd__parameter_dump(void)
{
    char value[CDU_VALUE_SIZE];
    cifshowcmd__value("PARAMETERS", value, sizeof value);
    const char *v = value;
    // A value that begins with a slash loses its first four characters, or all of them when it has
    // fewer. What is left is the search text, and an empty rest selects every parameter.
    if (v[0] == '/')
        v += std::strlen(v) >= 4 ? 4 : std::strlen(v);
    char pattern[CDU_VALUE_SIZE + 2];
    // The search text is wrapped in stars so that it matches anywhere in a name; the pattern
    // buffer is two bytes larger than the value for them. Without a text a single star matches
    // every name.
    if (v[0] == '\0')
        cifshowcmd__copy(pattern, sizeof pattern, "*");
    else
        std::snprintf(pattern, sizeof pattern, "*%.2045s*", v);
    write_string(4, "ZEB Shared Memory Dump as seen by : ", cifshowcmd__process_kind(), "\n",
                 "=======================================");
    write_string(1, "\n\n");
    uint32_t index = 0;
    int64_t names = 0, values = 0;
    // The loop ends when env_prm_next_slot returns null; index is the cursor it moves along.
    while (env_prm_slot_t *live = env_prm_next_slot(&index)) {
        env_prm_slot_t slot;
        // The work is done on a local copy of the slot, and both texts are terminated in that
        // copy, so the string functions below stay inside the arrays whatever the live slot holds.
        env_prm_read_slot(live, &slot);
        slot.name[sizeof slot.name - 1] = '\0';
        slot.value[sizeof slot.value - 1] = '\0';
        // The totals count each slot, not just the matching ones, and include the terminators: a
        // three-letter name adds 4.
        names += static_cast<int64_t>(std::strlen(slot.name)) + 1;
        values += static_cast<int64_t>(std::strlen(slot.value)) + 1;
        if (utl_str_match_wild(slot.name, pattern) != 0) {
            char col[160];
            // The cursor has already moved past this slot, so the slot's own number is index - 1.
            std::snprintf(col, sizeof col, "[%4" PRIu32 "] \"%s\"", index - 1, slot.name);
            write_column(col, "", 48);
            std::snprintf(col, sizeof col, "\"%s\"", slot.value);
            write_column(col, "", 64);
            write_newline();
        }
    }
    write_formatted("total Byte-usage  names : %" PRId64 " \t values : %" PRId64, names, values);
    write_string(3, "\n", "================================================", "\n\n");
}

void cifshowcmd__version_text(void)
{
    const bool details = cifutil_unsupported_mode() != 0;
    char line1[256];
    std::snprintf(line1, sizeof line1, "ZEB version:\t%s", env_get_version_text());
    // Starts as a bare newline so that the version line is ended even when no build details are
    // added.
    char part2[128] = "\n";
    char part3[256] = "";
    // The build stamp, platform and data model are added only in UNSUPPORTED mode; otherwise the
    // version line stands alone.
    if (details) {
        std::snprintf(part2, sizeof part2, " (%s) \n", cifmain_build_stamp());
        char model[32];
        (void)knl_get_data_model_text(model, sizeof model);
        std::snprintf(part3, sizeof part3, "KRV version:\t%s (%s%s)\n", "KIT_20090508_438_52_RUV1",
                      knl_get_build_platform(), model);
    }
    if (cifshowcmd__html())
        write_string(6, "<p class=\"ZebP\">", line1, part2, "<br>", part3, "</p>\n");
    else
        write_string(5, "\n", line1, part2, part3, "\n");
}

} // namespace

void cifshow_show_zeb(void)
{
    // Clears the status of an earlier command, since the test for failure below looks at the
    // latest recorded status.
    cif_set_latest_status(ZEB_STS_OK);
    cifshow__get_common_options();
    if (cifshowcmd__failed())
        return;
    cifshow_options_t &o = cifshow_g_options;
    o.flags = cifshowcmd_zeb_flags(o.flags, cifshowcmd__given_cdu, nullptr);
    // The parameter dump and the version come before the check of the ACP, so they are shown even
    // when ZEB is not running. The dump also needs UNSUPPORTED mode.
    if ((o.flags & CIFSHOW_F_PARAMETERS) != 0 && cifutil_unsupported_mode() != 0)
        cifshowcmd__parameter_dump();
    if ((o.flags & CIFSHOW_F_VERSION) != 0)
        cifshowcmd__version_text();
    // Two cases end the command here. A pid of 0 means no ACP is recorded and ZEB counts as not
    // started; a recorded pid without a living process is reported as an ACP that is not viable.
    uint32_t acp = cifutil_get_acp_pid();
    if (acp == 0) {
        (void)cif_signal(ZEB_STS_ZEBNOTSTA);
        return;
    }
    if (knl_pid_exists(static_cast<knl_pid_t>(acp)) == 0) {
        (void)cif_signal(ZEB_STS_ACPNOTVIA);
        return;
    }
    if ((o.flags & CIFSHOW_F_STATUS) != 0) {
        char title[256];
        (void)cifshow_make_title("ZEB running", title, sizeof title);
        if (cifshowcmd__html())
            write_string(3, "<p class=\"ZebP\">", title, "</p>\n");
        else
            write_string(3, "\n", title, "\n\n");
    }
    // Signalled whenever PARAMETERS was given and the ACP is alive, whether or not the dump was
    // printed above.
    if ((o.flags & CIFSHOW_F_PARAMETERS) != 0)
        (void)cif_signal(ZEB_STS_OPTSUPSED, {"/parameter"});
    if ((o.flags & CIFSHOW_F_COUNTERS) != 0)
        (void)cifshow__class_counters("zeb");
}

// ---- SHOW FACILITY -------------------------------------------------------------------

void cifshowfac_show_facility(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    cifshow__get_common_options();
    if (cifshowcmd__failed())
        return;
    cifshow_options_t &o = cifshow_g_options;
    // The order matters: the common options fill the flags, the qualifiers add to them, and the
    // mask is then derived from the result.
    o.flags = cifshowcmd_fac_flags(o.flags, cifshowcmd__given_cdu, nullptr);
    const uint32_t mask = cifshowcmd_fac_mask(o.flags, cifshowcmd__present("SHOW_HYPERLINKS"));
    const bool brief = (o.flags & CIFSHOW_F_BRIEF) != 0;
    // One row per facility is used for the plain listing, with or without hyperlinks, and for the
    // brief form; any other section changes the layout.
    const int table_layout = mask == 1 || mask == CIFSHOW_M_HYPERLINKS || brief ? 1 : 0;
    cifshow_render_cb_t render = nullptr;
    // The line converter is needed only when brief output also includes configuration, state or
    // links. BRIEF alone keeps a null callback and leaves the rows as the engine makes them.
    if (brief && (o.flags & (CIFSHOW_F_LINKS | CIFSHOW_F_CONFIGURATION | CIFSHOW_F_STATUS)) != 0)
        render = cifshow_fac_link_reprocess;
    // The facility name is P2; SHOW FACILITY without one shows them all.
    char pattern[CIFSHOW_PATTERN_SIZE];
    cifshowcmd__copy(pattern, sizeof pattern, o.facility);
    cifshowcmd__html_prologue();
    uint32_t answers = cifshow__table_based_show("Facilities", "fac", cifshow_tab_facility, pattern, "$name",
                                                 table_layout, render, mask, cifshowcmd__counters_flag());
    if (cifshowcmd__failed())
        return;
    if (answers != 0) {
        cifshowcmd__html_epilogue();
        cifshow_write_popups(table_layout);
        return;
    }
    // No answers can also mean that the requester has gone. A server without a current request has
    // nobody to tell, so it leaves a trace and skips the message that the facility does not exist.
    if (env_get_process_role() == CIF_PLACE_SERVER && cifcomserv_get_current_req() == nullptr) {
        ZEB_TRACE(env_sbs_cif, "Client has exited");
        return;
    }
    char shown[6 * CIFSHOW_PATTERN_SIZE];
    // A star means that there are no facilities at all; any other pattern is named in the message,
    // escaped for HTML output.
    if (std::strcmp(pattern, "*") == 0)
        (void)cif_signal(ZEB_STS_NOFACILIT);
    else
        (void)cif_signal(ZEB_STS_NOSUCHFAC, {cifshowcmd__message_text(pattern, shown, sizeof shown)});
}

// ---- SHOW LINKS --------------------------------------------------------------------------

void cifshow_show_links(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    cifshow__get_common_options();
    if (cifshowcmd__failed())
        return;
    cifshow_options_t &o = cifshow_g_options;
    char node[CIFSHOW_PATTERN_SIZE];
    cifshowcmd__value("LINK_NAME", node, sizeof node);
    if (node[0] == '\0')
        cifshowcmd__copy(node, sizeof node, "*");
    // The node pattern is stored in the shared options as well as passed to the engine as the
    // selector, so both hold the same value, the default star included.
    cifshowcmd__copy(o.node, sizeof o.node, node);
    if (cifshowcmd__present("STATUS") != 0)
        o.flags |= CIFSHOW_F_STATUS;
    // FULL implies the facilities and status sections, which cifshowcmd_links_mask turns into 36
    // before any hyperlink bit.
    if (cifshowcmd__present("FULL") != 0)
        o.flags |= CIFSHOW_F_FULL | CIFSHOW_F_FACILITIES | CIFSHOW_F_STATUS | CIFSHOW_F_COUNTERS;
    const uint32_t mask = cifshowcmd_links_mask(o.flags, cifshowcmd__present("SHOW_HYPERLINKS"));
    const int table_layout = mask == 1 ? 1 : 0;
    cifshowcmd__html_prologue();
    uint32_t answers = cifshow__table_based_show("Links", "lnk", cifshow_tab_links, node, "$name", table_layout,
                                                 nullptr, mask, cifshowcmd__counters_flag());
    if (cifshowcmd__failed())
        return;
    if (answers != 0) {
        cifshowcmd__html_epilogue();
        cifshow_write_popups(table_layout);
        return;
    }
    char shown[6 * CIFSHOW_PATTERN_SIZE];
    if (std::strcmp(node, "*") == 0)
        (void)cif_signal(ZEB_STS_NOFACILIT);
    else
        (void)cif_signal(ZEB_STS_NOSUCHNOD, {cifshowcmd__message_text(node, shown, sizeof shown)});
}

// ---- SHOW LOG ------------------------------------------------------------------------------

namespace {

// The cells of one file: its size and the free space of its device.
void cifshowcmd__log_cells(const char *path, char *size_text, size_t size_len, char *free_text, size_t free_len)
{
    // The structure starts as zeros and a failed stat is passed on as not examined, so a missing
    // file shows a size of 0 and the rest of the table still appears.
    struct stat st{};
    int examined = ::stat(path, &st) == 0 ? 1 : 0;
    cifshowcmd_log_size_text(examined, examined != 0 ? static_cast<uint64_t>(st.st_size) : 0, size_text, size_len);
    // Starts as zeros too. If nothing is filled in, the text becomes 0 Kbyte (0%), because a total
    // of 0 is not divided by.
    knl_disk_space_t space{};
    knl_get_file_system_info(path, &space);
    cifshowcmd_log_free_text(&space, free_text, free_len);
}

// One row of the HTML log table: three NUL-terminated texts.
void cifshowcmd__log_row(uint32_t row, const char *a, const char *b, const char *c)
{
    // Builds the same kind of answer the engine formats for other classes, so that one log row
    // goes through the common table code. Each text is cut to 510 characters plus a terminator, so
    // three take at most 1533 of the 1536 bytes.
    char answer[3 * 512];
    size_t n = 0;
    for (const char *v : {a, b, c}) {
        size_t l = std::strlen(v);
        if (l > 510)
            l = 510;
        std::memcpy(answer + n, v, l);
        n += l;
        answer[n++] = '\0';
    }
    const char *cursors[4] = {nullptr, nullptr, nullptr, nullptr};
    (void)cifshow_ShowForEachSample(answer, static_cast<uint32_t>(n), "Logging configuration", "log", cifshow_tab_log,
                                    "*", "", 1, nullptr, CIFSHOW_M_ALL, 0, row, cursors, 4);
}

} // namespace

void cifshow_show_log(void)
{
    cifshow_options_t &o = cifshow_g_options;
    // This worker does not read the common options, and the flags outlive a single command. FORMAT
    // is therefore set or cleared explicitly, or the format of an earlier command would decide
    // this one.
    if (cifshowcmd__present("FORMAT") != 0)
        o.flags |= CIFSHOW_F_FORMAT;
    else
        o.flags &= ~CIFSHOW_F_FORMAT;
    cif_set_latest_status(ZEB_STS_OK);
    const err_log_data_t *d = err_get_log_data();
    cifmoni__html_page_head(nullptr);
    // Logging counts as active when there is at least one destination: a file, the console or the
    // terminal. Without log data or a destination only the message is given.
    if (d != nullptr && (d->num_files != 0 || d->output_to_console != 0 || d->output_to_tty != 0)) {
        char title[2048];
        (void)cifshow_make_title("Logging configuration", title, sizeof title);
        if (cifshowcmd__html()) {
            configure_output(1024, 0);
            (void)cifshow_html_table_caption(title);
            cifshow_write_headings(cifshow_tab_log, CIFSHOW_M_ALL, nullptr);
            uint32_t row = 1;
            // The console takes row 1 and the files follow. It has no size, so that column tells
            // whether it is enabled.
            cifshowcmd__log_row(row++, "Operator console", d->output_to_console != 0 ? "enabled" : "disabled",
                                "Not available");
            // The index is bounded by the array size as well as by the recorded count, so a count
            // larger than ERR_LOG_MAX_FILES cannot lead past the end of file_list.
            for (uint32_t i = 0; i < d->num_files && i < ERR_LOG_MAX_FILES; i++) {
                char size_text[64], free_text[64];
                cifshowcmd__log_cells(d->file_list[i], size_text, sizeof size_text, free_text, sizeof free_text);
                cifshowcmd__log_row(row++, d->file_list[i], size_text, free_text);
            }
            write_string(1, "</TABLE>\n");
        } else {
            write_string(3, "\n", title, ":-\n");
            write_string(5, "\n", "Messages ", d->output_to_console == 0 ? "not " : "",
                         "being sent to operator console", "\n");
            for (uint32_t i = 0; i < d->num_files && i < ERR_LOG_MAX_FILES; i++)
                write_formatted("Log file[%1" PRIu32 "]:\t%s\n", i, d->file_list[i]);
        }
    } else {
        (void)cif_signal(ZEB_STS_LOGNOTACT);
    }
    // Written on both paths, also when logging is not active, because the page head was written
    // before the test.
    cifmoni__html_page_tail();
}

// ---- SHOW NODE, PROCESS --------------------------------------------------------------------

void cifshow_show_node(void)
{
    cifshow__get_common_options();
    if (cifshowcmd__failed())
        return;
    cifshow_g_options.flags |= CIFSHOW_F_FULL;
    // UNSUPPORTED mode selects a different column table for the same class; the request itself
    // stays the same.
    const cifshow_column_t *table =
        cifutil_unsupported_mode() != 0 ? cifshow_tab_node_unsupported : cifshow_tab_node;
    (void)cifshow__table_based_show("Node properties", "zeb", table, "*", "$name", 0, nullptr, 1,
                                    cifshowcmd__counters_flag());
}

void cifshow_show_process(void)
{
    cifshow__get_common_options();
    if (cifshowcmd__failed())
        return;
    const int table_layout = cifshowcmd__table_layout() ? 1 : 0;
    (void)cifshow__table_based_show("Processes", "prc", cifshow_tab_process, cifshow_g_options.ident, "$name",
                                    table_layout, nullptr, 1, cifshowcmd__counters_flag());
    // The pop-up menus belong to a table that was shown, so they are left out when the engine
    // failed.
    if (!cifshowcmd__failed())
        cifshow_write_popups(table_layout);
}

// ---- SHOW TRANSACTION ------------------------------------------------------------------------

namespace {

// What SHOW TRANSACTION leaves behind on every way out: the next command
// of the process starts without the transaction variant of the options.
void cifshowcmd__tx_cleanup(void)
{
    // The options are shared and outlive the command. A selection left here, such as a user or a
    // state, would silently filter a later display.
    cifshow_options_t &o = cifshow_g_options;
    o.before_text[0] = '\0';
    o.since_text[0] = '\0';
    o.user[0] = '\0';
    o.state[0] = '\0';
    o.partition[0] = '\0';
    o.key_range[0] = '\0';
    o.flags &= ~(CIFSHOW_F_TIME_SEL | CIFSHOW_F_FULL_COLUMNS | CIFSHOW_F_STATE_SEL | CIFSHOW_F_KEYRANGE_SEL);
    o.tx_show_active = 0;
}

// The body of SHOW TRANSACTION; every return leads to the clean-up.
void cifshowcmd__show_transaction(void)
{
    cifshow_options_t &o = cifshow_g_options;
    cifshow__get_common_options();
    if (cifshowcmd__failed())
        return;
    const int table_layout = cifshowcmd__table_layout() ? 1 : 0;
    // Selection by partition or key range takes an extra step: the part key must be found before
    // any transaction is read, and a failure there ends the command.
    const bool by_partition = (o.flags & CIFSHOW_F_KEYRANGE_SEL) != 0;
    if (by_partition) {
        cifshow__GetPartKeyId("bpt", cifshow_tab_part_key, o.partition, "$name", table_layout, 1);
        if (cifshowcmd__failed())
            return;
    }
    // Old role bits are removed first, since merging into them could only widen the selection.
    o.flags &= ~(CIFSHOW_F_BACKEND | CIFSHOW_F_ROUTER | CIFSHOW_F_FRONTEND);
    o.flags |= cifshowcmd_tx_roles(cifshowcmd__given_cdu, nullptr);
    int wide = 0;
    if (cifshowcmd__present("FULL") != 0) {
        o.flags |= CIFSHOW_F_FULL;
        char value[CDU_VALUE_SIZE];
        cifshowcmd__value("FULL", value, sizeof value);
        // FULL without a value means the standard set, so STANDARD is filled in before the value
        // is checked.
        if (value[0] == '\0')
            cifshowcmd__copy(value, sizeof value, "STANDARD");
        if (cifshowcmd_full_variant(value, &wide) != ZEB_STS_OK) {
            char shown[6 * 64];
            (void)cif_signal(ZEB_STS_IVKEYW, {cifshowcmd__message_text(value, shown, sizeof shown)});
            return;
        }
    } else {
        o.flags &= ~CIFSHOW_F_FULL;
    }
    const uint32_t counters = cifshowcmd__counters_flag();
    // Frontend transactions are skipped when a partition was selected, even if FRONTEND was asked
    // for. The later sections still run according to their roles.
    if ((o.flags & CIFSHOW_F_FRONTEND) != 0 && !by_partition) {
        (void)cifshow__table_based_show("Frontend transactions", "ftx", cifshow_tab_ftx, o.transactions,
                                        "$name", table_layout, nullptr, 1, counters);
        if (cifshowcmd__failed())
            return;
    }
    // The wide and standard variants differ only in the column table; the class, the selector and
    // the mask are the same. The frontend display has a single table and ignores the variant.
    if ((o.flags & CIFSHOW_F_ROUTER) != 0) {
        (void)cifshow__table_based_show("Router transactions", "rtx",
                                        wide != 0 ? cifshow_tab_rtx_wide : cifshow_tab_rtx_std,
                                        o.transactions, "$name", table_layout, nullptr, 1, counters);
        if (cifshowcmd__failed())
            return;
    }
    if ((o.flags & CIFSHOW_F_BACKEND) != 0) {
        cifshowcmd__html_prologue();
        (void)cifshow__table_based_show("Backend transactions", "btx",
                                        wide != 0 ? cifshow_tab_btx_wide : cifshow_tab_btx_std,
                                        o.transactions, "$name", table_layout, nullptr, 1, counters);
        if (cifshowcmd__failed())
            return;
        cifshowcmd__html_epilogue();
    }
    cifshow_write_popups(table_layout);
}

} // namespace

void cifshow_show_transaction(void)
{
    // Must be set before the body reads the common options, so that they are read in their
    // transaction form. The clean-up resets it. The body sits in a function of its own so that its
    // early returns cannot skip that step.
    cifshow_g_options.tx_show_active = 1;
    cifshowcmd__show_transaction();
    cifshowcmd__tx_cleanup();
}

// ---- SHOW PARTITION ----------------------------------------------------------------------------

void cifshow_show_partition(void)
{
    cifshow__get_common_options();
    if (cifshowcmd__failed())
        return;
    cifshow_options_t &o = cifshow_g_options;
    // The three role bits are replaced, not merged, so the choice depends only on this command.
    // BACKEND and ROUTER are the default and HISTORY must be named.
    o.flags &= ~(CIFSHOW_F_BACKEND | CIFSHOW_F_ROUTER | CIFSHOW_F_HISTORY);
    o.flags |= cifshowcmd_partition_roles(cifshowcmd__given_cdu, nullptr);
    if (cifshowcmd__present("FULL") != 0)
        o.flags |= CIFSHOW_F_FULL;
    const int table_layout = cifshowcmd__table_layout() ? 1 : 0;
    const uint32_t counters = cifshowcmd__counters_flag();
    // Router partitions are listed without a selection, while the backend and history tables use
    // the partition name from the options.
    if ((o.flags & CIFSHOW_F_ROUTER) != 0) {
        (void)cifshow__table_based_show("Router partitions", "rpt", cifshow_tab_rpt, "*", "", table_layout,
                                        nullptr, 1, counters);
        if (cifshowcmd__failed())
            return;
    }
    if ((o.flags & CIFSHOW_F_BACKEND) != 0) {
        cifshowcmd__html_prologue();
        // 129 is the plain mask 1 with bit 128 added, used when hyperlinks are wanted.
        const uint32_t mask = (o.flags & CIFSHOW_F_HYPERLINKS) != 0 ? 129u : 1u;
        (void)cifshow__table_based_show("Backend partitions", "bpt", cifshow_tab_bpt, o.partition, "$name",
                                        table_layout, nullptr, mask, counters);
        if (cifshowcmd__failed())
            return;
        cifshowcmd__html_epilogue();
    }
    if ((o.flags & CIFSHOW_F_HISTORY) != 0) {
        (void)cifshow__table_based_show("Historical partitions", "hpt", cifshow_tab_hpt, o.partition,
                                        "$name", table_layout, nullptr, 1, counters);
        if (cifshowcmd__failed())
            return;
    }
    cifshow_write_popups(table_layout);
}

// ---- SHOW SERVER, CLIENT, SEGMENT ---------------------------------------------------------------

namespace {

// The common body of the displays that consist of one table. A null selector means the ident from
// the options; a text is used as given. The hyperlink mask is used only if the caller allows it
// and the option is set.
void cifshowcmd__simple_show(const char *title, const char *infcla, const cifshow_column_t *table,
                             const char *selector, const char *field, bool hyperlink_mask)
{
    cifshow__get_common_options();
    if (cifshowcmd__failed())
        return;
    cifshow_options_t &o = cifshow_g_options;
    if (cifshowcmd__present("FULL") != 0)
        o.flags |= CIFSHOW_F_FULL;
    const int table_layout = cifshowcmd__table_layout() ? 1 : 0;
    const uint32_t mask = hyperlink_mask && (o.flags & CIFSHOW_F_HYPERLINKS) != 0 ? 129u : 1u;
    char sel[CIFSHOW_PATTERN_SIZE];
    // The ident is read only here, after the common options have filled it. Callers pass null for
    // it because its value is not yet known when they make the call.
    cifshowcmd__copy(sel, sizeof sel, selector != nullptr ? selector : o.ident);
    cifshowcmd__html_prologue();
    (void)cifshow__table_based_show(title, infcla, table, sel, field, table_layout, nullptr, mask,
                                    cifshowcmd__counters_flag());
    if (cifshowcmd__failed())
        return;
    cifshowcmd__html_epilogue();
    cifshow_write_popups(table_layout);
}

} // namespace

void cifshow_show_server(void)
{
    cifshowcmd__simple_show("Servers", "srv", cifshow_tab_servers, nullptr, "$name", true);
}

void cifshow_show_client(void)
{
    cifshowcmd__simple_show("Clients", "cli", cifshow_tab_clients, nullptr, "$name", true);
}

// Segments are listed without a selection and without hyperlinks, unlike servers and clients,
// which select by $name.
void cifshow_show_segment(void)
{
    cifshowcmd__simple_show("Key Segments", "ksg", cifshow_tab_segments, "*", "", false);
}

// ---- SHOW MODE, FORM, QUORUM ------------------------------------------------------------------

void cifshow_show_mode(void)
{
    write_newline();
    if (cifutil_unsupported_mode() != 0)
        write_string(1, "UNSUPPORTED mode is enabled\n\n");
    // Starts empty, so the message still prints a well-formed pair of quotes if no name is stored;
    // the status of the call is not used.
    char group[64] = "";
    (void)env_get_group(group, sizeof group);
    write_string(3, "GROUP name is \"", group, "\"\n\n");
}

void cifshow_show_form(void)
{
    // The management forms come with the web server's pages.
    write_string(1, "SHOW FORM is not available yet\n");
    (void)cif_signal(ZEB_STS_FUNCNOTSUP);
}

namespace {

// Line callback for the quorum display and the alignment program. It adds the newline, so the
// texts handed to it are expected to come without one.
void cifshowcmd__write_line(const char *text, void * /*user*/)
{
    write_string(2, text, "\n");
}

} // namespace

void cifshow_show_quorum(void)
{
    const int anomalies = cifshowcmd__present("ANOMALY");
    const bool full = cifshowcmd__present("FULL") != 0;
    const bool router = cifshowcmd__present("ROUTER") != 0;
    const bool backend = cifshowcmd__present("BACKEND") != 0;
    char pattern[CDU_VALUE_SIZE];
    cifshowcmd__value("FACILITY_NAME", pattern, sizeof pattern);
    if (pattern[0] == '\0')
        cifshowcmd__copy(pattern, sizeof pattern, "*");
    // Naming one side switches the other off, and naming neither or both shows both. With ROUTER
    // alone, show_router is 1 and show_backend is 0; FULL forces both to 1.
    const int show_router = full || router || !backend ? 1 : 0;
    const int show_backend = full || backend || !router ? 1 : 0;
    quo_display_quorum_info(pattern, anomalies, show_router, show_backend, cifshowcmd__write_line, nullptr);
}

// ---- development: SHOW RDM, DEBUG RDM, KNLPRIV, ALIGN --------------------------------------------

namespace {

// Lets the dump routines write through the ordinary command output. It reports the whole text as
// written, since write_string gives no count here.
size_t cifshowcmd__sink_write(cifshow_dump_sink_t * /*sink*/, const char *text)
{
    write_string(1, text);
    return std::strlen(text);
}

} // namespace

void cifshow_show_rdm(void)
{
    if (!cifshowcmd__development_allowed())
        return;
    // The sink lives on the stack and is valid only during the call below. It takes its format
    // from the SHOW options.
    cifshow_dump_sink_t sink{cifshowcmd__sink_write, nullptr, cifshow_get_format()};
    rdm_show_heap_usage(nullptr, &sink);
}

void cifshow_debug_rdm(void)
{
    if (!cifshowcmd__development_allowed())
        return;
    uint32_t n = rdm_trim_all_freelists();
    write_formatted("%" PRIu32 " free blocks given back\n", n);
}

void cifshow_debug_knlpriv(void)
{
    if (!cifshowcmd__development_allowed())
        return;
    // Reports the privilege level found where this worker runs; a value outside 0 to 2 is shown as
    // an error and not mapped to a level.
    switch (knl_get_privilege()) {
    case 0:
        write_string(1, "\nPrivilege = NONE \n\n");
        break;
    case 1:
        write_string(1, "\nPrivilege = INFO \n\n");
        break;
    case 2:
        write_string(1, "\nPrivilege = OPERATOR \n\n");
        break;
    default:
        write_string(1, "\nERROR: Unrecognised privilege\n\n");
        break;
    }
}

namespace {

struct cifshowcmd__walk_t {
    // Serves both as the indentation of the printed line and as the bound on recursion.
    uint32_t depth;
};

// Called for each field of a descriptor. It prints the offset in decimal and hex, the type and the
// name, then moves the offset past an object field itself, since the walker leaves that to it. For
// nested records it recurses through ddc_find_fields with itself as the callback.
void cifshowcmd__walk_field(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                            ddc_offset_t *offset, void *user)
{
    auto *walk = static_cast<cifshowcmd__walk_t *>(user);
    char line[DDC_MAX_TEXT + 128];
    int n = std::snprintf(line, sizeof line, "%*s(%4" PRIuPTR ") %#6" PRIxPTR ": %s\t%s\n",
                          static_cast<int>(walk->depth), "", *offset, *offset,
                          kind == DDC_DTYPE_O ? type_text : ddc_field_type_name(kind), name);
    if (n > 0)
        write_string(1, line);
    if (kind != DDC_DTYPE_O)
        return;
    // A nested record: walk into it (the walker does not advance over an O
    // field); a built-in type advances by its size.
    int32_t dtype = ddc_name_to_dtype(type_text);
    // A count of 0 means a single field, not an empty array.
    const uint32_t times = count == 0 ? 1 : count;
    // Nesting is followed to a depth of 16, which also ends a type that contains itself. A deeper
    // record is looked up as a built-in type instead.
    if (dtype >= 0 && ddc_dtype_descriptor(dtype) != nullptr && walk->depth < 16) {
        cifshowcmd__walk_t inner{walk->depth + 1};
        // The offset is shared with the outer walk, so each pass continues where the last one
        // ended. An array of 3 records walks the descriptor three times and leaves the offset
        // behind the third.
        for (uint32_t i = 0; i < times; i++)
            (void)ddc_find_fields(ddc_dtype_descriptor(dtype), offset, "*", cifshowcmd__walk_field, &inner);
        return;
    }
    const ddc_builtin_type_t *b = ddc_find_builtin_type(type_text);
    // The name found must equal the one asked for exactly; anything else counts as undefined. The
    // offset then stays where it is, which shows later as a size difference in
    // cifshowcmd__traverse.
    if (b == nullptr || b->type_name == nullptr || std::strcmp(b->type_name, type_text) != 0) {
        write_string(3, "undefined object type ", type_text, "\n");
        return;
    }
    *offset += static_cast<ddc_offset_t>(times) * b->type_size;
}

// Checks one type by walking its fields and comparing the offset reached with the size recorded
// for the type. Agreement gives a short line, a mismatch gives both sizes and the difference.
void cifshowcmd__traverse(const char *name, int32_t dtype)
{
    const char *descriptor = ddc_dtype_descriptor(dtype);
    if (descriptor == nullptr) {
        write_string(3, "No such dtype ", name, "\n");
        return;
    }
    ddc_offset_t offset = 0;
    cifshowcmd__walk_t walk{0};
    (void)ddc_find_fields(descriptor, &offset, "*", cifshowcmd__walk_field, &walk);
    const auto walked = static_cast<int32_t>(offset);
    const auto size = static_cast<int32_t>(ddc_dtype_size(dtype));
    write_string(1, "pointer cranked by ");
    write_number(walked, 0);
    write_newline();
    if (walked == size) {
        write_string(1, "Size same");
        write_newline();
        return;
    }
    write_string(1, "ddc size:      ");
    write_number(size, 0);
    write_newline();
    write_string(1, "cranked size:  ");
    write_number(walked, 0);
    write_newline();
    write_string(3, "Size different for ", name, "! - by ");
    // The difference is the recorded size minus the walked one: 48 against 44 prints 4, and a
    // negative number means the walk went further than the recorded size.
    write_number(size - walked, 0);
    write_newline();
}

} // namespace

void cifshow_debug_align(void)
{
    // Outside UNSUPPORTED mode this command ends without output or message, unlike the development
    // commands above, which signal the refusal.
    if (cifutil_unsupported_mode() == 0)
        return;
    char pattern[CDU_VALUE_SIZE];
    cifshowcmd__value("NAMES", pattern, sizeof pattern);
    if (pattern[0] == '\0')
        cifshowcmd__copy(pattern, sizeof pattern, "*");
    // Without TRAVERSE the types matching the pattern go into an alignment program printed line by
    // line. With it, the layout is checked here, type by type.
    if (cifshowcmd__present("TRAVERSE") == 0) {
        ddc_print_alignment_program(pattern, cifshowcmd__write_line, nullptr);
        return;
    }
    int32_t cursor = 0;
    char name[256];
    for (;;) {
        int32_t dtype = ddc_find_dtype_wild(pattern, name, sizeof name, &cursor);
        if (dtype < 0)
            break;
        cifshowcmd__traverse(name, dtype);
        // The search resumes behind the type just found; otherwise it would return the same one
        // again. The loop ends when the search gives a negative number.
        cursor = dtype + 1;
    }
}

// ---- verb routines ------------------------------------------------------------------------------

namespace {

// The path shared by the verb routines: it runs the worker at the given place and records the
// outcome as the latest status. The value returned is then read back from there, so the caller and
// later readers of the status see the same result.
zeb_status_t cifshowcmd__run(uint32_t place, cif_worker_t worker, uint32_t mode)
{
    cif_set_latest_status(perform_in(place, worker, mode, 1));
    return cif_latest_status();
}

} // namespace

zeb_status_t cifverb_show_facility(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshowfac_show_facility, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_links(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_links, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_log(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_log, CIF_MODE_LOCKED);
}
// SHOW NODE runs in the ACP: the SHOW engine answers the ACP's own request
// for class zeb in place, without a channel.
zeb_status_t cifverb_show_node(void)
{
    return cifshowcmd__run(CIF_PLACE_ACP, cifshow_show_node, CIF_MODE_DIRECT);
}
zeb_status_t cifverb_show_process(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_process, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_transaction(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_transaction, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_partition(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_partition, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_server(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_server, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_client(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_client, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_segment(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_segment, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_mode(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_mode, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_form(void)
{
    return cifshowcmd__run(CIF_PLACE_SERVER, cifshow_show_form, CIF_MODE_LOCKED);
}
zeb_status_t cifverb_show_quorum(void)
{
    // Runs in the ACP with direct mode, as do SHOW NODE and the RDM and KNLPRIV commands; the
    // table displays other than SHOW NODE go to the server in locked mode.
    return cifshowcmd__run(CIF_PLACE_ACP, cifshow_show_quorum, CIF_MODE_DIRECT);
}
zeb_status_t cifverb_show_rdm(void)
{
    return cifshowcmd__run(CIF_PLACE_ACP, cifshow_show_rdm, CIF_MODE_DIRECT);
}
zeb_status_t cifverb_debug_rdm(void)
{
    return cifshowcmd__run(CIF_PLACE_ACP, cifshow_debug_rdm, CIF_MODE_DIRECT);
}
zeb_status_t cifverb_debug_knlpriv(void)
{
    return cifshowcmd__run(CIF_PLACE_ACP, cifshow_debug_knlpriv, CIF_MODE_DIRECT);
}
zeb_status_t cifverb_debug_align(void)
{
    // The only worker here that runs at the client's place, so the UNSUPPORTED mode test and the
    // type walk take place there.
    return cifshowcmd__run(CIF_PLACE_CLIENT, cifshow_debug_align, CIF_MODE_DIRECT);
}
