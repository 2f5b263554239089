// Key definitions (DEFINE KEY, SHOW KEY), the key state, the keys' current
// sequences and the output capabilities, and the termcap reader.
//
// The kernel's key table (knl/knl_tio.h) is the one list of keys; this file
// keeps what changes per process beside it: each key's current sequence,
// the definitions hung on each key and the current key state.

#include "cif/cif_tio.h"

#include "knl/knl_tio.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/utl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Holds 255 characters and the terminator; tio__copy cuts longer definition text to that.
constexpr size_t tio__text_size = 256;
// Bounds the definition's state and the current state alike, so an over-long state name is cut the
// same way in both and still compares equal.
constexpr size_t tio__state_size = 32;
// Size of the definition pool shared by the whole key table, not a limit per key.
constexpr int tio__max_defs = 512;
constexpr size_t tio__cap_size = 64;
// Bounds how many tc links tiotermcap_find_entry follows. An entry that names itself gains at most
// eight more copies of its text before the loop stops.
constexpr int tio__tc_depth = 8;
// 4 MiB; text of a termcap file beyond that is not read, so an entry located there is not found.
constexpr size_t tio__termcap_file_max = 4u << 20;
// One character is set aside as for a terminator: 15999 characters of a physical line are kept and
// the rest skipped.
constexpr size_t tio__termcap_line_max = 16000;
constexpr size_t tio__entry_size = 32768;

// One definition of a key; lists are chained by index, -1 ends them.
struct tio__def_t {
    // Text handed to the reader when the key is pressed, kept without the newline that terminate
    // adds.
    char text[tio__text_size];
    // With set_state this is the state the key switches to; without it, the state that must be
    // current for the definition to apply.
    char state[tio__state_size];
    int set_state;
    int terminate;
    int lock;
    // Index into defs, not a pointer; the tail of a list and an empty head both hold -1.
    int next;
};

// cap is the two-letter termcap name looked up in an entry. builtin is the sequence used until a
// termcap gives another, with %d where a number goes.
struct tio__out_cap_t {
    const char *cap;
    const char *builtin;
    const char *description;
};

// The screen-control codes of the kernel are the indexes.
constexpr tio__out_cap_t tio__out_caps[] = {
    {"cm", "\033[%d;%dH", "Screen-relative cursor motion"},
    {"do", "\033[%dB", "Moves cursor down one line."},
    {"le", "\033[%dD", "Moves cursor left one space."},
    {"nd", "\033[%dC", "Indicates nondestructive space"},
    {"up", "\033[%dA", "Moves cursor up one line"},
    {"ks", "\033[?1h", "Put terminal in keypad-mode"},
    {"ke", "\033[?1l", "Out of keypad-mode"},
    {"cl", "\033[H\033[J", "Clear screen and home cursor"},
    {"ce", "\033[K", "Clear to end of line"},
    {"ho", "\033[H", "Home cursor"},
    {"mb", "\033[5m", "Turn on blinking attribute"},
    {"md", "\033[1m", "Turn on bold attribute"},
    {"mr", "\033[7m", "Turn on reverse-video attribute"},
    {"us", "\033[4m", "Start underscore mode"},
    {"ue", "\033[24m", "End underscore mode"},
    {"me", "\033[m", "Turn off all attributes"},
    {"is", "", "Terminal initialization string"},
    {"rs", "", "Reset terminal to sane modes"},
    {"bl", "\007", "Warning bell"},
    {"cr", "\r", "Carriage return"},
};
// Also sizes out_seq, so a new row in the table needs this count raised; the assertion below stops
// the build when they differ.
constexpr int tio__out_cap_count = 20;
static_assert(sizeof tio__out_caps / sizeof tio__out_caps[0] == tio__out_cap_count, "20 output capabilities");

// Per-process state, zero at program start. Zero is a valid index for head, so the lists cannot be
// walked until tio__ready has filled head with -1; that is why the functions that use them call it
// first.
struct tio__keys_state_t {
    int ready;
    tio__def_t defs[tio__max_defs];
    // Next free slot of defs. It grows by one per new definition and goes back to 0 when the
    // definitions are cleared; single slots are not given back.
    int used;
    // First definition of each key, indexed by key number, or -1 when the key has none.
    int head[KNLTIO_KEY_COUNT];
    char state[tio__state_size];
    // Set while a gold prefix is pending; the next call of tio_translate_key that gets past its
    // null checks uses it up.
    int gold;
    // The sequence now in force for each key: the kernel's own, or the one tio_load_termcap found.
    char cur_seq[KNLTIO_KEY_COUNT][KNLTIO_MAX_SEQUENCE];
    char out_seq[tio__out_cap_count][tio__cap_size];
    // The loaded termcap entry with its tc parts appended. At 32768 bytes it is kept here rather
    // than on the stack.
    char entry[tio__entry_size];
};
// The one instance; nothing here locks it, so callers on different threads would have to take
// turns.
tio__keys_state_t tio__k;

// Bounded copy used for the fixed buffers of this file; callers such as tio__upper walk the result
// up to its terminator.
void tio__copy(char *dst, size_t size, const char *src)
{
    (void)utl_strncpy(dst, src, size);
}

void tio__upper(char *dst, size_t size, const char *src)
{
    // Copy first, then convert in place, so the source is left alone and the loop stays within the
    // cut copy. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    tio__copy(dst, size, src);
    for (char *p = dst; *p != '\0'; p++)
        *p = (char)std::toupper((unsigned char)*p);
}

void tio__reset_sequences(void)
{
    for (uint32_t i = 0; i < KNLTIO_KEY_COUNT; i++) {
        // A number without a capability gets an empty sequence, which tio_key_for_sequence skips
        // when it compares.
        const knltio_key_t *k = knltio_get_capability(i);
        tio__copy(tio__k.cur_seq[i], sizeof tio__k.cur_seq[i], k != nullptr ? k->sequence : "");
    }
    // The output codes go back to the built-in forms too, so a value from an earlier termcap does
    // not survive a reload.
    for (int i = 0; i < tio__out_cap_count; i++)
        tio__copy(tio__k.out_seq[i], sizeof tio__k.out_seq[i], tio__out_caps[i].builtin);
}

void tio__ready(void)
{
    // Runs its body once. A second run would set each head to -1 again and lose the definitions.
    if (tio__k.ready)
        return;
    for (int &h : tio__k.head)
        h = -1;
    // The same name tio_define_key falls back to, so definitions made without a state apply from
    // the start.
    tio__copy(tio__k.state, sizeof tio__k.state, "DEFAULT");
    tio__reset_sequences();
    tio__k.ready = 1;
}

// Applies definition d: its text into buffer, the state when it sets one.
void tio__apply(const tio__def_t &d, char *buffer, size_t size)
{
    // With no room for even a terminator nothing is done, and a state change is left out as well.
    if (size == 0)
        return;
    tio__copy(buffer, size, d.text);
    if (d.terminate) {
        size_t n = std::strlen(buffer);
        // The newline needs one byte and the terminator another. With size 8, "SHOW" gets its
        // newline at index 4; a text of 7 characters fills the buffer and goes out without one.
        if (n + 1 < size) {
            buffer[n] = '\n';
            buffer[n + 1] = '\0';
        }
    }
    // The new state takes effect after this key's text is delivered, so it decides how the next
    // key is translated.
    if (d.set_state)
        tio__copy(tio__k.state, sizeof tio__k.state, d.state);
}

// The terminal's writer for SHOW KEY: plain text, bold where asked (no
// control sequence when the output is not a terminal; the kernel sees to it).
void tio__put(const char *text, int bold)
{
    // Bold is switched on and off around each piece, so no attribute is left set for whatever is
    // written next.
    if (bold)
        (void)knltio_screen_control(knltio_ctl_bold, 0, 0);
    (void)knltio_put_string(text);
    if (bold)
        (void)knltio_screen_control(knltio_ctl_normal, 0, 0);
}

} // namespace

// ---- Definitions ------------------------------------------------------------------

zeb_status_t tio_define_key(const char *key_name, const char *text, const char *set_state,
                            const char *if_state, uint32_t flags)
{
    tio__ready();
    if (key_name == nullptr || key_name[0] == '\0')
        return TIO_KEY_UNKNOWN;
    char upper[64];
    // The kernel's table is searched with the upper-cased name, so the command accepts key names
    // in either case.
    tio__upper(upper, sizeof upper, key_name);
    const knltio_key_t *k = knltio_lookup_capability(knltio_by_name, upper, 0);
    // Number 0 stands for "no key" in this file, and a nameless key could not be shown by SHOW
    // KEY, so both count as unknown.
    if (k == nullptr || k->number == 0 || k->name[0] == '\0')
        return TIO_KEY_UNKNOWN;
    // set_state wins over if_state: when both are given, if_state is ignored and the definition
    // applies in whatever state is current.
    const int set = set_state != nullptr && set_state[0] != '\0';
    char state[tio__state_size];
    // With set_state "edit" the stored state is "EDIT". With set_state empty and if_state "edit"
    // it is also "EDIT", but as a condition; with neither it is "DEFAULT".
    tio__upper(state, sizeof state, set ? set_state : (if_state != nullptr && if_state[0] != '\0') ? if_state
                                                                                                    : "DEFAULT");
    // The same key, state and kind: the new definition takes the old one's
    // place in the list.
    int *link = &tio__k.head[k->number];
    // link points at the index that leads to the current definition, either the head or some next
    // field, so a new slot can be hung on at the end without treating an empty list separately.
    while (*link >= 0) {
        tio__def_t &d = tio__k.defs[*link];
        // The kind is part of the match because the same state name may appear once as a condition
        // and once as a target.
        if (d.set_state == set && std::strcmp(d.state, state) == 0)
            break;
        link = &d.next;
    }
    int at = *link;
    // No match: the walk ended on the -1 that closes the list, and link still points at it.
    if (at < 0) {
        // Checked before anything is linked, so a full pool leaves the lists as they were.
        // Redefining an existing key and state still works then, since it needs no slot.
        if (tio__k.used >= tio__max_defs)
            return ZEB_STS_INSVIRMEM;
        at = tio__k.used++;
        // The slot may hold an old link from before a clear, so it is ended before it joins the
        // list.
        tio__k.defs[at].next = -1;
        *link = at;
    }
    tio__def_t &d = tio__k.defs[at];
    // The fields are rewritten for new and replaced definitions alike; next is left alone, so a
    // replaced one keeps its place.
    tio__copy(d.text, sizeof d.text, text != nullptr ? text : "");
    tio__copy(d.state, sizeof d.state, state);
    d.set_state = set;
    d.terminate = (flags & TIO_KEY_TERMINATE) != 0;
    d.lock = (flags & TIO_KEY_LOCK) != 0;
    return ZEB_STS_OK;
}

void tio_clear_key_definitions(void)
{
    tio__ready();
    for (int &h : tio__k.head)
        h = -1;
    // The slots are not wiped: with each head at -1 nothing refers to them, and tio_define_key
    // overwrites a slot before use.
    tio__k.used = 0;
    tio_reset_key_state();
    tio__k.gold = 0;
}

int tio_translate_key(uint32_t *code, char *buffer, size_t size)
{
    // Returns 1 with the definition's text in buffer and the code turned into an ordinary one, or
    // 0 with both left untouched. Definitions tied to the current state are tried before those
    // that set a state.
    tio__ready();
    if (code == nullptr || buffer == nullptr)
        return 0;
    uint32_t key = *code;
    // Gold lasts for one key, whether or not that key has a gold form; a key without one is
    // translated as itself.
    if (tio__k.gold) {
        tio__k.gold = 0;
        const knltio_key_t *k = knltio_get_capability(key);
        if (k != nullptr && k->gold != 0)
            key = k->gold;
    }
    // Codes outside the table have no list, and indexing head with them would read past it.
    if (key >= KNLTIO_KEY_COUNT)
        return 0;
    // First pass: a definition whose condition is the current state. At most one per key can
    // match, since tio_define_key keeps one per state and kind.
    for (int i = tio__k.head[key]; i >= 0; i = tio__k.defs[i].next) {
        const tio__def_t &d = tio__k.defs[i];
        if (!d.set_state && std::strcmp(d.state, tio__k.state) == 0) {
            tio__apply(d, buffer, size);
            *code = knltio_key_ordinary;
            return 1;
        }
    }
    // Second pass: a definition that sets a state, whatever the current state is. If a key has
    // several with different targets, the one defined first is taken.
    for (int i = tio__k.head[key]; i >= 0; i = tio__k.defs[i].next) {
        const tio__def_t &d = tio__k.defs[i];
        if (d.set_state) {
            tio__apply(d, buffer, size);
            *code = knltio_key_ordinary;
            return 1;
        }
    }
    return 0;
}

void tio_set_gold(int on)
{
    tio__ready();
    tio__k.gold = on != 0;
}

int tio_get_gold(void)
{
    return tio__k.gold;
}

const char *tio_key_state(void)
{
    tio__ready();
    return tio__k.state;
}

void tio_reset_key_state(void)
{
    tio__ready();
    // Brings back the starting state but leaves a pending gold alone; tio_clear_key_definitions
    // clears that itself.
    tio__copy(tio__k.state, sizeof tio__k.state, "DEFAULT");
}

void tio_show_keys(const char *key_pattern, const char *state_pattern)
{
    tio__ready();
    char kpat[64], spat[64];
    tio__upper(kpat, sizeof kpat, key_pattern != nullptr && key_pattern[0] != '\0' ? key_pattern : "*");
    // Without a pattern the key side takes every name but the state side takes just DEFAULT, so
    // other groups appear only when asked for.
    tio__upper(spat, sizeof spat, state_pattern != nullptr && state_pattern[0] != '\0' ? state_pattern : "DEFAULT");
    // The states in order of first appearance, each once.
    const char *states[tio__max_defs];
    // Each distinct state comes from a used definition, so the count cannot pass tio__max_defs and
    // the array needs no bound check. The pointers refer into defs and stay good because nothing
    // is defined during the listing.
    int nstates = 0;
    for (uint32_t key = 0; key < KNLTIO_KEY_COUNT; key++)
        for (int i = tio__k.head[key]; i >= 0; i = tio__k.defs[i].next) {
            const char *s = tio__k.defs[i].state;
            if (!utl_str_match_wild(s, spat))
                continue;
            int seen = 0;
            for (int j = 0; j < nstates && !seen; j++)
                seen = std::strcmp(states[j], s) == 0;
            if (!seen)
                states[nstates++] = s;
        }
    // Second pass over the table once per state, which prints each group together with its keys in
    // table order.
    for (int j = 0; j < nstates; j++) {
        tio__put("\nstate group : ", 0);
        tio__put(states[j], 1);
        tio__put("\n", 0);
        for (uint32_t key = 0; key < KNLTIO_KEY_COUNT; key++) {
            const knltio_key_t *k = knltio_get_capability(key);
            if (k == nullptr || k->name[0] == '\0' || !utl_str_match_wild(k->name, kpat))
                continue;
            for (int i = tio__k.head[key]; i >= 0; i = tio__k.defs[i].next) {
                const tio__def_t &d = tio__k.defs[i];
                // Matches conditions and targets alike, so a definition that sets state X is
                // listed under group X with /SET_STATE=X behind it.
                if (std::strcmp(d.state, states[j]) != 0)
                    continue;
                char name[16];
                std::snprintf(name, sizeof name, "%-12s", k->name);
                tio__put(name, 1);
                // Room for the text and state at full length, with 48 more for the quotes, "<cr>",
                // the two qualifier words, the newline and the terminator.
                char line[tio__text_size + tio__state_size + 48];
                std::snprintf(line, sizeof line, "\"%s%s\"%s%s%s\n", d.text, d.terminate ? "<cr>" : "",
                              d.set_state ? " /SET_STATE=" : "", d.set_state ? d.state : "",
                              d.lock ? " /LOCK_STATE" : "");
                tio__put(line, 0);
            }
        }
    }
}

// ---- Sequences ------------------------------------------------------------------

uint32_t tio_key_for_sequence(const char *seq)
{
    tio__ready();
    if (seq == nullptr || seq[0] == '\0')
        return 0;
    // Sequences now in force come first. If two keys share one, the lower number wins; number 0 is
    // skipped because it is the answer for "not found".
    for (uint32_t i = 1; i < KNLTIO_KEY_COUNT; i++)
        if (tio__k.cur_seq[i][0] != '\0' && std::strcmp(tio__k.cur_seq[i], seq) == 0)
            return i;
    // The kernel hands every key over in its built-in form, whatever the
    // terminal sent: a termcap sequence adds to the built-in one rather than
    // taking it away.
    const knltio_key_t *k = knltio_lookup_capability(knltio_by_sequence, seq, 0);
    // The argument may also be a key's name, and last of all the kernel's own sequence lookup is
    // asked.
    if (k == nullptr)
        k = knltio_lookup_capability(knltio_by_name, seq, 0);
    if (k == nullptr)
        k = knltio_lookup_key_sequence(seq);
    return k != nullptr ? k->number : 0;
}

const char *tio_key_current_sequence(uint32_t code)
{
    tio__ready();
    // Points into the table, so the text changes when a termcap is loaded; an unknown code gives
    // an empty string rather than null.
    return code < KNLTIO_KEY_COUNT ? tio__k.cur_seq[code] : "";
}

const char *tio_output_capability(int index)
{
    tio__ready();
    return index >= 0 && index < tio__out_cap_count ? tio__k.out_seq[index] : "";
}

const char *tio_output_capability_builtin(int index)
{
    return index >= 0 && index < tio__out_cap_count ? tio__out_caps[index].builtin : "";
}

const char *tio_output_capability_name(int index)
{
    return index >= 0 && index < tio__out_cap_count ? tio__out_caps[index].cap : "";
}

// ---- Termcap ------------------------------------------------------------------------

const char *tiotermcap__getstr(const char *cap, const char *entry)
{
    // One buffer for every call: the result holds until the next call, so a caller that needs it
    // longer must copy it.
    static char value[1024];
    if (cap == nullptr || entry == nullptr || std::strlen(cap) != 2)
        return nullptr;
    // The leading colon keeps the search from hitting a name inside another value. For "cl" it
    // looks for ":cl=", so numeric and flag capabilities, written without "=", are not found. The
    // first match wins, which lets an entry override the text that tc appends after it.
    char key[5] = {':', cap[0], cap[1], '=', '\0'};
    const char *p = std::strstr(entry, key);
    if (p == nullptr) {
        ZEB_TRACE(env_sbs_cif, "capability /%s/ NOT FOUND", cap);
        return nullptr;
    }
    // Steps over the colon, the two letters and the "=".
    p += 4;
    size_t n = 0;
    // A newline ends the value as a colon does, since continuations and joined tc entries are
    // separated by newlines. Values are cut at 1023 characters.
    while (*p != '\0' && *p != ':' && *p != '\n' && n + 1 < sizeof value) {
        char c = *p++;
        // The escaped character is consumed here, so an escaped colon becomes part of the value
        // instead of ending it.
        if (c == '\\' && *p != '\0') {
            c = *p++;
            switch (std::toupper((unsigned char)c)) {
            case 'E': c = '\033'; break;
            case 'A': c = '\007'; break;
            case 'B': c = '\b'; break;
            case 'F': c = '\f'; break;
            case 'N': c = '\n'; break;
            case 'R': c = '\r'; break;
            case 'T': c = '\t'; break;
            case 'V': c = '\v'; break;
            default:
                if (c >= '0' && c <= '7') {
                    // Up to three octal digits: "\033" goes 0, then 3, then 3 * 8 + 3 = 27, the
                    // escape character.
                    int v = c - '0';
                    for (int i = 0; i < 2 && *p >= '0' && *p <= '7'; i++)
                        v = v * 8 + (*p++ - '0');
                    c = (char)v;
                }
                break;
            }
        } else if (c == '^' && *p != '\0') {
            // Control notation keeps the low five bits: "^G" is 0x47, and 0x47 & 0x1f is 7, the
            // bell.
            c = (char)(*p++ & 0x1f);
        }
        value[n++] = c;
    }
    value[n] = '\0';
    ZEB_TRACE(env_sbs_cif, "capability /%s/ %.480s", cap, value);
    return value;
}

namespace {

// The logical line starting at text[at] (continuations joined, each
// backslash-newline becoming a newline) into out; the offset after it.
size_t tio__logical_line(const char *text, size_t length, size_t at, char *out, size_t out_size, size_t *out_len)
{
    size_t n = 0;
    size_t phys = 0; // characters of the current physical line
    while (at < length) {
        char c = text[at++];
        if (c == '\n') {
            // The backslash is already in out, so it is overwritten by the newline and reading
            // goes on with the next physical line.
            if (n > 0 && out[n - 1] == '\\') {
                out[n - 1] = '\n';
                phys = 0;
                continue;
            }
            break;
        }
        // Longer physical lines are cut, as a reader with a line buffer would.
        if (phys++ >= tio__termcap_line_max - 1)
            continue;
        // Once out is full the rest of the line is still read but dropped, so the returned offset
        // is right for the next line.
        if (n + 1 < out_size)
            out[n++] = c;
    }
    out[n] = '\0';
    *out_len = n;
    return at;
}

// 1 when one of the names before the first ':' is term.
int tio__names_match(const char *line, const char *term)
{
    const size_t tlen = std::strlen(term);
    const char *p = line;
    for (;;) {
        const char *end = p;
        while (*end != '\0' && *end != '|' && *end != ':' && *end != '\n')
            end++;
        // Lengths are compared first, so a name must match whole: in "vt100|vt100-am:" the term
        // "vt10" matches neither name.
        if ((size_t)(end - p) == tlen && std::strncmp(p, term, tlen) == 0)
            return 1;
        if (*end != '|')
            return 0;
        p = end + 1;
    }
}

int tio__find_one(const char *text, size_t length, const char *term, char *out, size_t out_size)
{
    if (term[0] == '\0' || out_size == 0)
        return 0;
    size_t at = 0;
    while (at < length) {
        size_t n = 0;
        // out doubles as the scratch line, so on success it already holds the wanted entry and no
        // copy is needed.
        at = tio__logical_line(text, length, at, out, out_size, &n);
        // Blank lines and comment lines hold no entry.
        if (n == 0 || out[0] == '#')
            continue;
        if (tio__names_match(out, term))
            return 1;
    }
    // Clears the last line that was tried, so a failed search does not leave some other entry
    // behind.
    out[0] = '\0';
    return 0;
}

} // namespace

int tiotermcap_find_entry(const char *file_text, size_t length, const char *term, char *out, size_t out_size)
{
    if (file_text == nullptr || term == nullptr || out == nullptr || out_size < 2)
        return 0;
    if (!tio__find_one(file_text, length, term, out, out_size))
        return 0;
    // A tc capability names an entry whose text follows; chains are cut at
    // a few links, which also ends loops.
    static char piece[tio__entry_size];
    // Start of the newest piece. Looking for tc from here rather than from out keeps the first
    // link from being found again on every round.
    const char *from = out;
    for (int depth = 0; depth < tio__tc_depth; depth++) {
        const char *tc = tiotermcap__getstr("tc", from);
        if (tc == nullptr || tc[0] == '\0')
            break;
        char name[128];
        // Copied because getstr returns its shared buffer.
        tio__copy(name, sizeof name, tc);
        // An unknown tc name ends the chain but not the call: what was gathered so far is still a
        // usable entry.
        if (!tio__find_one(file_text, length, name, piece, sizeof piece))
            break;
        size_t have = std::strlen(out);
        // There must be room for the newline, at least one character and the terminator.
        if (have + 2 >= out_size)
            break;
        const size_t tail = have + 1;
        // The newline takes the place of the old terminator and ends the last value of the part
        // before it.
        out[have] = '\n';
        tio__copy(out + tail, out_size - tail, piece);
        from = out + tail;
    }
    return 1;
}

namespace {

void tio__write_visible(FILE *f, const char *v, size_t *width)
{
    *width = 0;
    for (const char *p = v; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        // Spaces and control characters are written as octal so that a value stays on one line:
        // ESC followed by "[H" comes out as "\33[H", a width of 5.
        if (c <= 32 || c == 127) {
            *width += (size_t)std::fprintf(f, "\\%o", c);
        } else {
            std::fputc(c, f);
            (*width)++;
        }
    }
}

// LISTTC: the entry and the values it holds, and the key codes.
void tio__list_termcap(const char *entry)
{
    FILE *f = std::fopen("tc_str.txt", "w");
    if (f != nullptr) {
        std::fprintf(f, "%s\n\n", entry);
        FILE *tok = std::fopen("termcap.tok", "r");
        if (tok == nullptr) {
            std::printf("termcap.tok not found in current directory, can't list currently used termcap-entry.\n");
        } else {
            char line[512];
            while (std::fgets(line, sizeof line, tok) != nullptr) {
                // A useful line has two letters and at least one character more; shorter ones name
                // no capability.
                if (std::strlen(line) < 3)
                    continue;
                char cap[3] = {line[0], line[1], '\0'};
                const char *v = tiotermcap__getstr(cap, entry);
                if (v == nullptr)
                    continue;
                // Same size as getstr's buffer, so nothing is cut.
                char value[1024];
                tio__copy(value, sizeof value, v);
                std::fprintf(f, "%s: ", cap);
                size_t width = 0;
                tio__write_visible(f, value, &width);
                // Pads the value to 20 columns so the descriptions line up: a width of 5 gets 15
                // blanks. A longer value puts its description on a line of its own.
                if (width >= 20)
                    std::fprintf(f, "\n%16s", "");
                else
                    std::fprintf(f, "%*s", (int)(20 - width), "");
                // The description begins after the two letters and one separator, and still has
                // the newline that fgets kept. A line of exactly three characters has none, so
                // just a newline is written.
                std::fputs(std::strlen(line) > 3 ? line + 3 : "\n", f);
            }
            std::fclose(tok);
        }
        std::fclose(f);
    }
    // Written even when the first file could not be opened; the two listings do not depend on each
    // other.
    FILE *r = std::fopen("ret_code.txt", "w");
    if (r != nullptr) {
        for (uint32_t i = 0; i < KNLTIO_KEY_COUNT; i++) {
            const knltio_key_t *k = knltio_get_capability(i);
            std::fprintf(r, "%2x : %s\n", i, k != nullptr ? k->name : "");
        }
        std::fclose(r);
    }
}

int tio__read_entry(const char *term, char *out, size_t out_size)
{
    const char *tc = std::getenv("TERMCAP");
    if (tc == nullptr || tc[0] == '\0')
        return 0;
    // A value not starting with "/" is taken as the entry itself. It is used as it stands: term is
    // not compared with its names and tc is not followed.
    if (tc[0] != '/') {
        tio__copy(out, out_size, tc);
        return 1;
    }
    FILE *f = std::fopen(tc, "rb");
    if (f == nullptr)
        return 0;
    char *text = static_cast<char *>(std::malloc(tio__termcap_file_max));
    int found = 0;
    // When memory is short found stays 0, and the caller goes on with the built-in sequences.
    if (text != nullptr) {
        size_t n = std::fread(text, 1, tio__termcap_file_max, f);
        found = tiotermcap_find_entry(text, n, term, out, out_size);
        std::free(text);
    }
    std::fclose(f);
    return found;
}

} // namespace

int tio_load_termcap(const char *term)
{
    tio__ready();
    if (term == nullptr || term[0] == '\0')
        term = "vt100";
    // Done before the entry is read, so whatever the entry lacks, or a failed read, leaves the
    // built-in form instead of an earlier terminal's.
    tio__reset_sequences();
    tio__k.entry[0] = '\0';
    if (!tio__read_entry(term, tio__k.entry, sizeof tio__k.entry))
        return 0;
    const char *entry = tio__k.entry;
    for (uint32_t i = 1; i < KNLTIO_KEY_COUNT; i++) {
        const knltio_key_t *k = knltio_get_capability(i);
        if (k == nullptr || k->cap[0] == '\0')
            continue;
        // An absent or empty value keeps the built-in sequence for that key.
        const char *v = tiotermcap__getstr(k->cap, entry);
        if (v == nullptr || v[0] == '\0')
            continue;
        // Anything before the first escape character, such as padding digits, is dropped: "5\E[A"
        // leaves ESC "[A". A value without an escape is kept whole.
        const char *esc = std::strchr(v, '\033');
        tio__copy(tio__k.cur_seq[i], sizeof tio__k.cur_seq[i], esc != nullptr ? esc : v);
    }
    for (int i = 0; i < tio__out_cap_count; i++) {
        const char *v = tiotermcap__getstr(tio__out_caps[i].cap, entry);
        if (v == nullptr || v[0] == '\0')
            continue;
        char *dst = tio__k.out_seq[i];
        size_t n = 0;
        for (const char *p = v; *p != '\0' && n + 1 < tio__cap_size; p++) {
            // "%i" is left out, which brings a cursor motion into the shape of the built-in one:
            // "\E[%i%d;%dH" becomes ESC "[%d;%dH".
            if (p[0] == '%' && p[1] == 'i') {
                p++;
                continue;
            }
            dst[n++] = *p;
        }
        dst[n] = '\0';
    }
    if (std::getenv("LISTTC") != nullptr)
        tio__list_termcap(entry);
    return 1;
}
