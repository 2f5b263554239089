/* The journal verification tool: drives the record interface of the own
   node's journal (write, flush, read, read in order, delete) directly in a
   process of its own, outside the ACP, and keeps a cache of the entry ids
   it wrote or read so that they can be listed and deleted again.  Its
   commands are parsed by the command engine against a small table of its
   own.

   One writer: while a channel is open the tool holds the journal's owner
   lock exclusively, the lock the ACP holds while it serves its journal and
   the journal commands take shared, so the ACP, a journal command or a
   second tool never writes the journal at the same time.  An open while
   one of them has it is refused at once (or waits, with
   /WAIT_FOR_ACCESS), and one tool opens the journal on one channel at a
   time.  (See jnl/README.md, "The verification tool".) */
#include "jnl/jnl_ivp.h"

#include "cif/cdu.h"
#include "jnl/jam.h"
#include "jnl/jnl.h"
#include "knl/knl_io.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/tim.h"
#include "zeb/zeb.h"

#include <cctype>
#include <cstdarg>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *jivp__version = "V2.005";
// Channel indexes run from 1 to this number, and index 0 stays free so that open_index can use 0
// for "no channel open".
constexpr uint32_t jivp__channels = 100;
// Most buffers one record may be given. Arrays of pieces hold one more element, because a piece of
// length 0 ends the list.
constexpr uint32_t jivp__pieces = 100;
constexpr uint32_t jivp__cache_size = 100000;
// Counts the terminating zero, so a command holds at most 255 characters.
constexpr size_t jivp__line_size = 256;
// The flush events of the tool's channels: nothing else in the tool's
// process listens there.
constexpr uint32_t jivp__flush_sbs = 0;
constexpr uint32_t jivp__flush_code = 0;
// How long FLUSH waits for the journal to report the ticket written.
constexpr int jivp__flush_wait_ms = 30000;

// State of one channel. A null channel means the slot is closed, which is what jivp__open_slot
// tests. The buffers hung on pieces belong to the command that is running: each verb allocates and
// frees them itself, so between commands the list is empty.
struct jivp_slot_t {
    knl_net_full_id_t node;
    uint32_t wait;
    jnl_channel_t channel;
    jnl_ticket_t ticket;
    uint32_t read_context;
    uint16_t record_nr;
    uint32_t record_len;
    jnl_je_id_t je_id;
    // Starts at 0 with each OPEN. NEXT keeps its mask here, so a later NEXT without /CLASS_MASK
    // uses the previous one again.
    uint32_t cls;
    uint32_t cls_mask;
    jnl_piece_t pieces[jivp__pieces + 1];
};

// All state of the tool, in one zeroed allocation that zeb_jnlivp makes and jivp__leave frees. The
// code relies on the zeros: a null channel is closed, an entry number of 0 is an empty cache slot,
// and no lock is held.
struct jivp_work_t {
    jivp_slot_t scratch;
    jivp_slot_t slots[jivp__channels + 1]; // 1..100
    // A ring of entry ids. Storing into a full ring overwrites the oldest id, and a walk that
    // starts one past last_stored meets the ids from oldest to newest.
    jnl_je_id_t cache[jivp__cache_size];
    // Index of the newest id. It starts at 0, so the first id goes to index 1, and index 0 is
    // first used after 99999.
    uint32_t last_stored;
    // Offset from 'B' of the byte that fills the next written buffer, kept across commands so that
    // successive buffers differ.
    uint32_t fill;
    // the owner lock while a channel is open, and the channel's index
    knl_lksb_t owner;
    // Tells jivp__unlock whether owner holds a granted lock, so that it can be called on paths
    // where none was taken.
    bool locked;
    uint32_t open_index;
    // the highest ticket a flush event reported
    int32_t flushed_ticket;
};

jivp_work_t *jivp__w = nullptr;

// ---- output and input ----------------------------------------------------------------

void jivp__out(const char *text)
{
    // Flushed at once, because the prompt has no new line and would otherwise stay in the buffer
    // when standard output is buffered.
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void jivp__printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void jivp__printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

// Reads a line from standard input without its new line; false at the end.
bool jivp__read_line(char *line, size_t size)
{
    // A last line that ends without a new line is still returned; false comes only when nothing at
    // all could be read.
    if (std::fgets(line, static_cast<int>(size), stdin) == nullptr)
        return false;
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[--n] = '\0';
    } else if (n + 1 == size) {
        // The rest of a line too long for the tool is dropped.
        int c;
        // With a size of 256, a line of 300 characters gives its first 255 and loses the rest
        // here. Left unread, the rest would be taken as the next command. A line of exactly 255
        // characters has just its new line removed here.
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        }
    }
    return true;
}

void jivp__error(const char *what)
{
    jivp__printf("ERROR: %s\n", what);
}

// ---- the event loop's turns ----------------------------------------------------------

// Lets the journal's write completions and flush events arrive.
void jivp__pump(int wait_ms)
{
    (void)evt_dispatch_all();
    // The caller must hold the global lock. It is given up around the poll, which may sleep, so
    // that other threads can take it, and is held again before timers and events are dispatched.
    // The poll does not wait when an event or an immediate timer is already due.
    knl_glo_unlock();
    (void)knl_io_poll(evt_pending_count() != 0 || tim_immediate_timer_pending() ? 0 : wait_ms);
    knl_glo_lock();
    (void)tim_dispatch();
    (void)evt_dispatch_all();
}

// Runs inside the event dispatch of jivp__pump and hands the result to jivp_flush through
// flushed_ticket. Only a higher ticket is stored, so a report that arrives late never lowers the
// mark.
void jivp__on_flush(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)sbs;
    (void)evtcod;
    jnl_flushmsg_t m;
    if (data == nullptr || len < sizeof m || jivp__w == nullptr)
        return;
    // Copied out rather than read through a cast, since nothing here shows that data is aligned
    // for the message type.
    std::memcpy(&m, data, sizeof m);
    if (m.ticket_nr > jivp__w->flushed_ticket)
        jivp__w->flushed_ticket = m.ticket_nr;
}

// ---- numbers -------------------------------------------------------------------------

bool jivp__present(const char *name)
{
    return cdu_present(name) == CDU_STS_PRESENT;
}

// A qualifier's number: negated 0, not given d, else the text's value
// (hexadecimal after 0x), kept within lo..hi.
uint32_t jivp__number(const char *name, uint32_t d, uint32_t lo, uint32_t hi)
{
    // Three outcomes leave early and skip the range check: a negated qualifier, one that the
    // command engine defaulted, and decimal text with an illegal character. Everything else, a
    // missing qualifier included, is held to lo..hi, with a message when it had to be moved.
    char text[CDU_VALUE_SIZE] = "";
    zeb_status_t s = cdu_get_value(name, text);
    if (s == CDU_STS_NEGATED)
        return 0;
    if (s == CDU_STS_DEFAULTED)
        return d;
    // Not given, or given without a value: d, within the range like a
    // typed value (NEXT's first class mask, 0, becomes 1).
    uint64_t v = d;
    const bool typed = s != CDU_STS_ABSENT && text[0] != '\0';
    if (typed && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        v = 0;
        for (const char *p = text + 2; *p != '\0'; p++) {
            int c = std::tolower(static_cast<unsigned char>(*p));
            if (std::isxdigit(c) == 0) {
                jivp__error("number contains illegal character");
                // An illegal hexadecimal character is reported and left out while the rest still
                // counts, so 0x1G2 gives 0x12. In decimal text the whole value is dropped and d is
                // used.
                continue;
            }
            v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            // Holds the value just above 32 bits. Further digits push it over the limit again, so
            // a long number can neither wrap to a small one nor pass the check against hi.
            if (v > 0xFFFFFFFFull)
                v = 0x100000000ull;
        }
    } else if (typed) {
        const char *p = text;
        bool negative = false;
        if (*p == '+' || *p == '-')
            negative = *p++ == '-';
        bool ok = *p != '\0';
        // strtoull would accept leading blanks, a second sign or trailing text, so each character
        // after the one optional sign is checked first. An empty rest, as in a lone "-", is
        // refused too.
        for (const char *q = p; *q != '\0'; q++)
            ok = ok && std::isdigit(static_cast<unsigned char>(*q)) != 0;
        if (!ok) {
            jivp__error("number contains illegal character");
            return d;
        }
        unsigned long long n = std::strtoull(p, nullptr, 10);
        if (n > 0xFFFFFFFFull)
            n = 0x100000000ull;
        // A negative value compares as the unsigned number it gives.
        v = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(n)) : n;
    }
    if (v < lo) {
        jivp__error("number is too small");
        return lo;
    }
    if (v > hi) {
        jivp__error("number is too big");
        return hi;
    }
    return static_cast<uint32_t>(v);
}

// Packs a record's place into 32 bits: the disk, counted from 1, in the top four bits, then 14
// bits of segment and 14 bits of offset. Disk 2, segment 3, offset 5 gives 268435456 + 49152 + 5 =
// 268484613, which jivp__print_id takes apart again.
uint32_t jivp__location(uint32_t disk, uint32_t seg, uint32_t ofs)
{
    return (disk - 1) * (1u << 28) + seg * (1u << 14) + ofs;
}

void jivp__print_id(const jnl_je_id_t &id, bool brief)
{
    jivp__printf("je_id.entry_nr : %u\n", id.entry_nr);
    if (!brief) {
        uint32_t l = id.record_1_location;
        jivp__printf("je_id.rl dsk_nr: %d, segnr: %d, segofs: %d\n", static_cast<int>((l >> 28) + 1),
                     static_cast<int>((l >> 14) & 0x3FFF), static_cast<int>(l & 0x3FFF));
    }
}

// Both formats take the same two arguments, so the choice only sets the wording: "1 entry
// written", but "0 entries written" and "2 entries written".
void jivp__count_line(uint32_t n, const char *what)
{
    jivp__printf(n == 1 ? "\n%u entry %s\n" : "\n%u entries %s\n", n, what);
}

// Advances first and stores afterwards, so last_stored names the newest id itself and not the next
// free slot. Duplicates are not looked for: an id that was written and later read with
// /CACHE_ENTRY takes two slots.
void jivp__cache_store(const jnl_je_id_t &id)
{
    jivp__w->last_stored = (jivp__w->last_stored + 1) % jivp__cache_size;
    jivp__w->cache[jivp__w->last_stored] = id;
}

// The channel slot of /CHANNEL, with its channel open; else signals why.
jivp_slot_t *jivp__open_slot(zeb_status_t *status)
{
    // Without /CHANNEL this is channel 1, the same default OPEN uses, so a session on one channel
    // need not name it.
    uint32_t idx = jivp__number("CHANNEL", 1, 1, jivp__channels);
    jivp_slot_t *slot = &jivp__w->slots[idx];
    if (slot->channel == nullptr) {
        jivp__printf("channel %u is not open\n", idx);
        *status = ZEB_STS_FATAL(ZEB_STS_CHNNOTOPE);
        return nullptr;
    }
    return slot;
}

// Buffers of a read: count zeroed buffers of size bytes, ended by a piece of 0.
bool jivp__make_buffers(jnl_piece_t *pieces, uint32_t count, uint32_t size)
{
    for (uint32_t i = 0; i < count; i++) {
        pieces[i].length = size;
        pieces[i].pointer = std::calloc(1, size);
        if (pieces[i].pointer == nullptr) {
            // Makes the failed piece the end mark, so that jivp__free_buffers releases exactly the
            // buffers before it.
            pieces[i].length = 0;
            return false;
        }
    }
    pieces[count].length = 0;
    pieces[count].pointer = nullptr;
    return true;
}

// Stops at the first piece of length 0 and clears what it frees, so a second call on the same
// array finds an empty list and does nothing.
void jivp__free_buffers(jnl_piece_t *pieces)
{
    for (uint32_t i = 0; i <= jivp__pieces && pieces[i].length != 0; i++) {
        std::free(pieces[i].pointer);
        pieces[i] = jnl_piece_t{0, nullptr};
    }
}

// Prints the pieces by their own lengths, apart from the record's length, up to the end mark.
// Bytes that cannot be printed become dots, so a zero byte does not cut the text short: 0x42 0x00
// 0x43 is shown as "B.C".
void jivp__print_record(const jnl_piece_t *pieces, uint16_t record_nr, uint32_t length)
{
    jivp__printf("je_record_number: %d\n", record_nr);
    jivp__printf("je_record_length : %d\n", static_cast<int>(length));
    for (uint32_t i = 0; i < jivp__pieces && pieces[i].length != 0; i++) {
        jivp__printf("[%u:%u] ", i, pieces[i].length);
        const auto *b = static_cast<const unsigned char *>(pieces[i].pointer);
        std::string text;
        text.reserve(pieces[i].length);
        for (uint32_t k = 0; k < pieces[i].length; k++)
            text += std::isprint(b[k]) != 0 ? static_cast<char>(b[k]) : '.';
        jivp__printf("%s\n", text.c_str());
    }
}

// Safe to repeat, since locked is cleared. A failed open, CLOSE and the end of the process all
// release the lock through here.
void jivp__unlock(void)
{
    if (jivp__w->locked)
        (void)knl_free_node_lock(&jivp__w->owner);
    jivp__w->locked = false;
}

// ---- verbs ---------------------------------------------------------------------------

zeb_status_t jivp_help(void)
{
    static const char *const lines[] = {
        "  Commands  Qualifiers\n",
        "\n",
        "    OPEN    /WAIT_FOR_ACCESS /CHANNEL=idx \n",
        "    CLOSE   /CHANNEL=idx \n",
        "    WRITE   /CHANNEL=idx /CLASS=msk /BUFCNT=n /BUFSIZ=n /REPEAT=n /RECORDS=n /TRACE\n",
        "    FLUSH   /CHANNEL=idx \n",
        "    DELETE  /CHANNEL=idx /CLASS=msk /ENTRY_NUMBER=n /DISK_NR=n /SEGNR=n /SEGOFS=n /TRACE\n",
        " or DELETE  /CHANNEL=idx /CLASS=msk /TO_ENTRY=n /FROM_ENTRY=n /FIRST=n /TRACE\n",
        "    READ    /CHANNEL=idx /CLASS=msk /ENTRY_NUMBER=n /DISK_NR=n /SEGNR=n /SEGOFS=n /BUFCNT=n /BUFSIZ=n \n",
        "            /RECORD_NUMBER=n /TRACE \n",
        "    NEXT    /CHANNEL=idx /CLASS_MASK=msk /CONTEXT=n /BUFCNT=n /BUFSIZ=n /REPEAT=n /CACHE_ENTRY /TRACE \n",
        "    USAGE   /CHANNEL=idx \n",
        "    LIST    /TRACE /BRIEF /FIRST=n \n",
        "    CLEAR   /TRACE /BRIEF /FIRST=n \n",
        "    EXIT    \n",
        "    QUIT    \n",
        "    HELP    \n",
        "\n",
    };
    jivp__printf("\nZEB JNLIVP %s\n\n", jivp__version);
    for (const char *l : lines)
        jivp__out(l);
    return ZEB_STS_OK;
}

// The way out once the work area exists, taken from the EXIT verb, the end of the input and a
// command line that is too long. It must be entered with the global lock held, which it gives up
// just before the process exits.
[[noreturn]] void jivp__leave(int status)
{
    if (jivp__w != nullptr) {
        // Channels are closed while the owner lock is still held, so that whatever closing does to
        // the journal is finished before another process can get the lock.
        for (uint32_t i = 1; i <= jivp__channels; i++)
            if (jivp__w->slots[i].channel != nullptr)
                (void)jnl_close_journal(jivp__w->slots[i].channel);
        jivp__unlock();
    }
    std::fflush(stdout);
    // The work area is freed only after this call, because event handlers such as jivp__on_flush
    // still use it. The pointer is then cleared, which is the case the handler tests for.
    zeb_last_call();
    std::free(jivp__w);
    jivp__w = nullptr;
    knl_glo_unlock();
    std::exit(status);
}

// Called from within the command engine and does not come back to it, which is why no status is
// returned.
zeb_status_t jivp_exit(void)
{
    jivp__leave(0);
}

// Builds the channel's state in scratch and copies it to the slot only when both the lock and the
// open succeeded. A refused open therefore leaves the slot closed and open_index at 0.
zeb_status_t jivp_open(void)
{
    jivp_slot_t &s = jivp__w->scratch;
    s = jivp_slot_t{};
    s.wait = jivp__present("WAIT_FOR_ACCESS") ? 1 : 0;
    uint32_t idx = jivp__number("CHANNEL", 1, 1, jivp__channels);
    // Tested before the lock is asked for, because owner has room for one lock only; a second
    // request would overwrite the lock block that the open channel still needs for its release.
    if (jivp__w->open_index != 0) {
        jivp__printf("the journal is open on channel %u already: one channel at a time\n", jivp__w->open_index);
        return ZEB_STS_FATAL(ZEB_STS_JOUINUSE);
    }
    knl_net_get_my_full_id(&s.node);
    // The lock comes before the journal is opened, so the journal is not touched while another
    // process owns it. With /WAIT_FOR_ACCESS the request waits instead of being refused.
    zeb_status_t l = jam_grab_owner_lock_exclusive(&s.node, &jivp__w->owner, static_cast<int>(s.wait));
    if (!zeb_sts_ok(l)) {
        jivp__out("the journal is in use (the ACP serves it, or a journal command or another tool has it): "
                  "not opened\n");
        return ZEB_STS_FATAL(ZEB_STS_JOUINUSE);
    }
    jivp__w->locked = true;
    zeb_status_t st = jnl_open_journal(&s.node, jivp__flush_sbs, s.wait, &s.channel, jivp__flush_code);
    if (!zeb_sts_ok(st)) {
        // Without this, a failed open would keep the ACP and the journal commands out until the
        // tool ends.
        jivp__unlock();
        return st;
    }
    jivp__printf("JNL handle: %12lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.channel)));
    jivp__w->slots[idx] = s;
    jivp__w->open_index = idx;
    return st;
}

zeb_status_t jivp_close(void)
{
    zeb_status_t st = ZEB_STS_OK;
    jivp_slot_t *slot = jivp__open_slot(&st);
    if (slot == nullptr)
        return st;
    // The status is returned, but the slot is emptied and the lock released whatever it says. The
    // journal is closed first, while the lock still covers it.
    st = jnl_close_journal(slot->channel);
    slot->channel = nullptr;
    jivp__w->open_index = 0;
    jivp__unlock();
    return st;
}

zeb_status_t jivp_write(void)
{
    zeb_status_t st = ZEB_STS_OK;
    bool trace = jivp__present("TRACE");
    bool flush = jivp__present("FLUSH_ENTRY");
    jivp_slot_t *slot = jivp__open_slot(&st);
    if (slot == nullptr)
        return st;
    uint32_t cls = jivp__number("CLASS", 255, 1, 255);
    uint32_t bufcnt = jivp__number("BUFCNT", 1, 1, jivp__pieces);
    uint32_t bufsiz = jivp__number("BUFSIZ", 50, 1, 65535);
    uint32_t records = jivp__number("RECORDS", 1, 1, 10000);
    uint32_t repeat = jivp__number("REPEAT", 0, 0, 268435455);
    // REPEAT counts entries, not additional ones: 0 and 1 both write a single entry.
    uint32_t entries = repeat > 1 ? repeat : 1;
    uint32_t written = 0;
    for (uint32_t e = 0; e < entries && zeb_sts_ok(st); e++) {
        // Zeroed for each entry and then carried through its records, so that every record after
        // the first is written with the id left by the one before.
        jnl_je_id_t id{0, 0};
        for (uint32_t r = 0; r < records; r++) {
            jnl_piece_t *pieces = slot->pieces;
            bool made = true;
            for (uint32_t i = 0; i < bufcnt; i++) {
                pieces[i].length = bufsiz;
                pieces[i].pointer = std::malloc(bufsiz);
                if (pieces[i].pointer == nullptr) {
                    pieces[i].length = 0;
                    made = false;
                    break;
                }
                // fill runs from 0 to 57, giving the characters from 'B' to '{' in ASCII. All of
                // them print, so a dump by READ shows the pattern instead of dots.
                std::memset(pieces[i].pointer, 'B' + static_cast<int>(jivp__w->fill), bufsiz);
                jivp__w->fill = jivp__w->fill == 57 ? 0 : jivp__w->fill + 1;
            }
            // Set even when an allocation failed. In that case the failed piece already ends the
            // list earlier.
            pieces[bufcnt].length = 0;
            pieces[bufcnt].pointer = nullptr;
            st = made ? jnl_write_record(slot->channel, &id, cls, pieces) : ZEB_STS_FATAL(ZEB_STS_INSVIRMEM);
            // Freed on both outcomes before the status is tested, so that leaving the loop after
            // an error loses no memory.
            jivp__free_buffers(pieces);
            if (!zeb_sts_ok(st))
                break;
            if (trace)
                jivp__print_id(id, false);
            // The id is cached once per entry, as soon as its first record is written. If a later
            // record fails, the entry is still cached and counted, and DELETE can find it.
            if (r == 0) {
                jivp__cache_store(id);
                written++;
            }
            if (r + 1 == records && flush) {
                jnl_ticket_t t = 0;
                // Only asks for the flush after the entry's last record and does not wait for it.
                // A refused flush does not stop the writing or change the status.
                if (zeb_sts_ok(jnl_flush_to_disk(slot->channel, &t))) {
                    slot->ticket = t;
                    if (trace)
                        jivp__printf("flush_ticket_nr : %d\n", static_cast<int>(t));
                }
            }
        }
        // Lets completions be handled between entries, so that they do not pile up during a long
        // /REPEAT.
        jivp__pump(0);
    }
    jivp__count_line(written, "written");
    return st;
}

zeb_status_t jivp_flush(void)
{
    zeb_status_t st = ZEB_STS_OK;
    jivp_slot_t *slot = jivp__open_slot(&st);
    if (slot == nullptr)
        return st;
    // A refused flush leaves the ticket at 0 unless the call sets it, and the line below prints it
    // either way.
    jnl_ticket_t t = 0;
    st = jnl_flush_to_disk(slot->channel, &t);
    slot->ticket = t;
    jivp__printf("flush_ticket_nr : %d\n", static_cast<int>(t));
    if (zeb_sts_ok(st)) {
        // The flush is done when the journal reports the ticket written.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(jivp__flush_wait_ms);
        // Tickets are compared by order, not equality, so the report of a later ticket also
        // satisfies the wait. Each turn polls for up to 10 ms, and that polling is what lets
        // jivp__on_flush run.
        while (jivp__w->flushed_ticket < t && std::chrono::steady_clock::now() < until)
            jivp__pump(10);
        if (jivp__w->flushed_ticket < t) {
            jivp__out("the flush was not reported written in time\n");
            st = ZEB_STS_FATAL(ZEB_STS_NOFLUSH);
        }
    }
    return st;
}

// Works in one of two ways. With /ENTRY_NUMBER it deletes that one entry at the place given and
// leaves the cache alone. Otherwise it takes a run of ids from the cache, chosen by number.
zeb_status_t jivp_delete(void)
{
    zeb_status_t st = ZEB_STS_OK;
    bool trace = jivp__present("TRACE");
    jivp_slot_t *slot = jivp__open_slot(&st);
    if (slot == nullptr)
        return st;
    uint32_t entry = jivp__number("ENTRY_NUMBER", 0, 0, 268435455);
    uint32_t disk = jivp__number("DISK_NR", 1, 1, 16);
    uint32_t seg = jivp__number("SEGNR", 1, 1, 16384);
    uint32_t ofs = jivp__number("SEGOFS", 1, 1, 16384);
    uint32_t cls = jivp__number("CLASS", 255, 1, 255);
    uint32_t from = jivp__number("FROM_ENTRY", 1, 0, 0xFFFFFFFFu);
    // The default is the highest 32-bit number, so without /TO_ENTRY the run has no upper end.
    uint32_t to = jivp__number("TO_ENTRY", 0xFFFFFFFFu, 0, 0xFFFFFFFFu);
    uint32_t first = jivp__number("FIRST", jivp__cache_size, 1, jivp__cache_size);
    if (entry != 0) {
        jnl_je_id_t id{entry, jivp__location(disk, seg, ofs)};
        st = jnl_delete_records(slot->channel, &id, cls);
        jivp__count_line(zeb_sts_ok(st) ? 1 : 0, "deleted");
        return st;
    }
    // From the slot after the last stored one, once round the cache: skip
    // to the first entry at or above FROM_ENTRY, then take the following
    // ones up to TO_ENTRY, at most FIRST of them.
    jnl_je_id_t *cache = jivp__w->cache;
    uint32_t start = (jivp__w->last_stored + 1) % jivp__cache_size;
    uint32_t i = 0;
    // An empty slot has number 0, so the default FROM_ENTRY of 1 also skips the unused part of the
    // ring.
    while (i < jivp__cache_size && cache[(start + i) % jivp__cache_size].entry_nr < from)
        i++;
    uint32_t deleted = 0;
    for (; i < jivp__cache_size && deleted < first; i++) {
        jnl_je_id_t &slot_id = cache[(start + i) % jivp__cache_size];
        // The run ends at the first empty slot or the first number above TO_ENTRY; later slots are
        // not searched. With 5, 6, 7, 8 cached, /FROM=6 /TO=7 skips 5, deletes 6 and 7 and stops
        // at 8. Adding /FIRST=1 would delete 6 only.
        if (slot_id.entry_nr == 0 || slot_id.entry_nr > to)
            break;
        if (trace)
            jivp__print_id(slot_id, false);
        // The journal gets a copy, so the call cannot alter the cache. The slot is then emptied
        // whatever the status, and an entry that failed is not tried again from it.
        jnl_je_id_t id = slot_id;
        st = jnl_delete_records(slot->channel, &id, cls);
        slot_id = jnl_je_id_t{0, 0};
        if (!zeb_sts_ok(st))
            break;
        deleted++;
    }
    // Finding nothing to delete is reported as "record not found", while an error from the journal
    // keeps its own status.
    if (deleted == 0 && zeb_sts_ok(st)) {
        jivp__count_line(0, "deleted");
        return JNL_STS_RNF;
    }
    jivp__count_line(deleted, "deleted");
    return st;
}

zeb_status_t jivp_read(void)
{
    zeb_status_t st = ZEB_STS_OK;
    bool trace = jivp__present("TRACE");
    (void)trace;
    jivp_slot_t *slot = jivp__open_slot(&st);
    if (slot == nullptr)
        return st;
    // The limit of 100 keeps the value well inside 16 bits, so the cast loses nothing.
    uint16_t record_nr = static_cast<uint16_t>(jivp__number("RECORD_NUMBER", 0, 0, 100));
    uint32_t entry = jivp__number("ENTRY_NUMBER", 0, 0, 268435455);
    uint32_t disk = jivp__number("DISK_NR", 1, 1, 16);
    uint32_t seg = jivp__number("SEGNR", 1, 1, 16384);
    uint32_t ofs = jivp__number("SEGOFS", 1, 1, 16384);
    // The default here is 1, unlike the 255 of WRITE and DELETE.
    uint32_t cls = jivp__number("CLASS", 1, 1, 255);
    uint32_t bufcnt = jivp__number("BUFCNT", 1, 1, jivp__pieces);
    uint32_t bufsiz = jivp__number("BUFSIZ", 50, 1, 65535);
    jnl_je_id_t id{entry, jivp__location(disk, seg, ofs)};
    if (!jivp__make_buffers(slot->pieces, bufcnt, bufsiz)) {
        jivp__free_buffers(slot->pieces);
        return ZEB_STS_FATAL(ZEB_STS_INSVIRMEM);
    }
    uint32_t length = 0;
    int32_t version = 0;
    // Id, record number and class go in as the request and are passed by address, so what is
    // printed and saved below are the values as they stand after the call.
    st = jnl_read_record(slot->channel, &id, &record_nr, slot->pieces, &length, &cls, &version);
    if (zeb_sts_ok(st)) {
        slot->record_nr = record_nr;
        slot->record_len = length;
        slot->je_id = id;
        jivp__print_record(slot->pieces, record_nr, length);
    }
    jivp__free_buffers(slot->pieces);
    return st;
}

zeb_status_t jivp_next(void)
{
    zeb_status_t st = ZEB_STS_OK;
    bool cache_entry = jivp__present("CACHE_ENTRY");
    bool trace = jivp__present("TRACE");
    jivp_slot_t *slot = jivp__open_slot(&st);
    if (slot == nullptr)
        return st;
    slot->cls_mask = jivp__number("CLASS_MASK", slot->cls_mask, 1, 255);
    // Each command starts from 0 unless /CONTEXT is given; the context saved in the slot is not
    // picked up again. /TRACE prints the context, which can then be typed in to go on from there.
    uint32_t ctx = jivp__number("CONTEXT", 0, 0, 65535);
    uint32_t bufcnt = jivp__number("BUFCNT", 1, 1, jivp__pieces);
    uint32_t bufsiz = jivp__number("BUFSIZ", 50, 1, 65535);
    uint32_t repeat = jivp__number("REPEAT", 0, 0, 268435455);
    uint32_t count = 0;
    // At least one record is read, even with REPEAT at 0. The loop counts entries by their first
    // records: with /REPEAT=2 and entries of three records it reads all three of the first entry,
    // then record 1 of the second, and stops there.
    do {
        if (!jivp__make_buffers(slot->pieces, bufcnt, bufsiz)) {
            jivp__free_buffers(slot->pieces);
            st = ZEB_STS_FATAL(ZEB_STS_INSVIRMEM);
            break;
        }
        jnl_je_id_t id{0, 0};
        uint16_t record_nr = 0;
        uint32_t length = 0;
        uint32_t cls = 0;
        int32_t version = 0;
        st = jnl_read_next_record(slot->channel, &ctx, &id, &record_nr, slot->cls_mask, slot->pieces, &length, &cls,
                                  &version);
        if (zeb_sts_ok(st)) {
            slot->read_context = ctx;
            slot->je_id = id;
            slot->record_nr = record_nr;
            slot->record_len = length;
            // Only record 1 counts and is cached, so an entry of several records gives one id and
            // not one per record.
            if (record_nr == 1) {
                count++;
                if (cache_entry)
                    jivp__cache_store(id);
            }
            if (trace) {
                jivp__printf("je_read_context: %d\n", static_cast<int>(ctx));
                jivp__printf("je_record_class: %d (0x%x) \n", static_cast<int>(cls), cls);
                jivp__print_id(id, false);
                jivp__print_record(slot->pieces, record_nr, length);
            }
        }
        jivp__free_buffers(slot->pieces);
    } while (zeb_sts_ok(st) && count < repeat);
    // Printed on failure too. When the reading stops because no further record can be had, the
    // count shows how many entries came before.
    jivp__count_line(count, "read");
    return st;
}

zeb_status_t jivp_usage(void)
{
    zeb_status_t st = ZEB_STS_OK;
    jivp_slot_t *slot = jivp__open_slot(&st);
    if (slot == nullptr)
        return st;
    uint32_t mx = 0;
    uint32_t total = 0;
    uint32_t used = 0;
    st = jnl_get_usage(slot->channel, &mx, &total, &used);
    if (zeb_sts_ok(st))
        jivp__printf("max_nr_bytes: %12u, total_nr_bytes: %12u, nr_bytes_used: %12u\n", mx, total, used);
    return st;
}

// Shared by LIST and CLEAR. It goes from the oldest id to the newest and handles at most FIRST of
// them. With five ids cached, CLEAR /FIRST=2 empties the two oldest and reports 3, while LIST
// /FIRST=2 prints two and reports all 5.
zeb_status_t jivp__cache_walk(bool clear)
{
    bool trace = jivp__present("TRACE");
    bool brief = jivp__present("BRIEF");
    bool limited = jivp__present("FIRST");
    uint32_t limit = limited ? jivp__number("FIRST", jivp__cache_size, 1, jivp__cache_size) : jivp__cache_size;
    // Ids are not printed by default, only counted. /TRACE and /BRIEF ask for them, and for LIST a
    // FIRST below the cache size does so too, in the brief form.
    bool print = trace || brief || (!clear && limited && limit < jivp__cache_size && !trace);
    bool brief_form = brief || (!clear && limited && limit < jivp__cache_size && !trace);
    uint32_t start = (jivp__w->last_stored + 1) % jivp__cache_size;
    uint32_t seen = 0;
    uint32_t left = 0;
    for (uint32_t i = 0; i < jivp__cache_size; i++) {
        uint32_t k = (start + i) % jivp__cache_size;
        jnl_je_id_t &id = jivp__w->cache[k];
        if (id.entry_nr == 0)
            continue;
        // Ids beyond the limit are still visited, because the closing line needs the number that
        // remains.
        if (seen++ >= limit) {
            left++;
            continue;
        }
        if (print) {
            jivp__printf("[%08u]: ", k);
            jivp__print_id(id, brief_form);
        }
        if (clear)
            id = jnl_je_id_t{0, 0};
        else
            left++;
    }
    if (left == 0)
        jivp__out("\nno entries in cache");
    else
        jivp__printf("\n%u entries in cache", left);
    jivp__printf(" (cache capacity: %u entries)\n", jivp__cache_size);
    return ZEB_STS_OK;
}

zeb_status_t jivp_list_cache(void)
{
    return jivp__cache_walk(false);
}

zeb_status_t jivp_clear_cache(void)
{
    return jivp__cache_walk(true);
}

// ---- the command table ---------------------------------------------------------------

constexpr cdu_entity_t jivp__switch(const char *name, int32_t min)
{
    return cdu_entity_t{name, min, 0, 0, name, -1, 0, nullptr, 0, 0, CDU_FREE_VALUE, 0, nullptr, CDU_PLACE_COMMAND};
}
// For qualifiers that carry a value, which the verbs fetch as text and convert with jivp__number.
constexpr cdu_entity_t jivp__numq(const char *name, int32_t min)
{
    return cdu_entity_t{name, min, 0, 1, name, -1, 1, "", 0, 0, CDU_FREE_VALUE, 0, nullptr, CDU_PLACE_COMMAND};
}

// The qualifiers of each verb in turn, in the order of the verbs' table.
constexpr cdu_entity_t jivp__entities[] = {
    // CLEAR_CACHE (0)
    jivp__switch("TRACE", 1), jivp__switch("BRIEF", 1), jivp__numq("FIRST", 1),
    // LIST_CACHE (3)
    jivp__switch("TRACE", 1), jivp__switch("BRIEF", 1), jivp__numq("FIRST", 1),
    // USAGE (6)
    jivp__numq("CHANNEL", 1),
    // OPEN (7)
    jivp__switch("WAIT_FOR_ACCESS", 1), jivp__numq("CHANNEL", 1),
    // CLOSE (9)
    jivp__numq("CHANNEL", 1),
    // WRITE (10)
    jivp__switch("TRACE", 1), jivp__switch("FLUSH_ENTRY", 1), jivp__numq("CHANNEL", 2), jivp__numq("CLASS", 2),
    jivp__numq("BUFCNT", 4), jivp__numq("BUFSIZ", 4), jivp__numq("RECORDS", 3), jivp__numq("REPEAT", 3),
    // FLUSH (18)
    jivp__numq("CHANNEL", 1),
    // DELETE (19)
    jivp__switch("TRACE", 2), jivp__numq("FIRST", 2), jivp__numq("CHANNEL", 2), jivp__numq("ENTRY_NUMBER", 1),
    jivp__numq("DISK_NR", 1), jivp__numq("SEGNR", 4), jivp__numq("SEGOFS", 4), jivp__numq("CLASS", 2),
    jivp__numq("FROM_ENTRY", 2), jivp__numq("TO_ENTRY", 2),
    // READ (29)
    jivp__switch("TRACE", 1), jivp__numq("CHANNEL", 2), jivp__numq("RECORD_NUMBER", 1),
    jivp__numq("ENTRY_NUMBER", 1), jivp__numq("DISK_NR", 1), jivp__numq("SEGNR", 4), jivp__numq("SEGOFS", 4),
    jivp__numq("CLASS", 2), jivp__numq("BUFCNT", 4), jivp__numq("BUFSIZ", 4),
    // NEXT (39)
    jivp__switch("CACHE_ENTRY", 2), jivp__switch("TRACE", 1), jivp__numq("CHANNEL", 2),
    jivp__numq("CLASS_MASK", 2), jivp__numq("CONTEXT", 2), jivp__numq("BUFCNT", 4), jivp__numq("BUFSIZ", 4),
    jivp__numq("REPEAT", 1),
    // (47)
};
constexpr int32_t jivp__entity_count = static_cast<int32_t>(sizeof jivp__entities / sizeof jivp__entities[0]);
// Catches a changed total only. A qualifier added to one verb and removed from another passes, yet
// shifts the ranges in the verbs' table.
static_assert(jivp__entity_count == 47, "47 qualifier records");

// The last two numbers of a row are the count of the verb's qualifiers and the index of the first
// one in jivp__entities. WRITE with 8 and 10 owns records 10 to 17, and FLUSH follows at 18.
// Adding a qualifier means raising its verb's count and the first index of every verb whose
// qualifiers come later.
constexpr cdu_syntax_t jivp__syntaxes[] = {
    {"HELP", 1, jivp_help, -1, 0, 0, 0, 0},
    {"EXIT", 1, jivp_exit, -1, 0, 0, 0, 0},
    {"QUIT", 1, jivp_exit, -1, 0, 0, 0, 0},
    {"CLEAR_CACHE", 3, jivp_clear_cache, -1, 0, 0, 3, 0},
    {"LIST_CACHE", 1, jivp_list_cache, -1, 0, 0, 3, 3},
    {"USAGE", 1, jivp_usage, -1, 0, 0, 1, 6},
    {"OPEN", 1, jivp_open, -1, 0, 0, 2, 7},
    {"CLOSE", 3, jivp_close, -1, 0, 0, 1, 9},
    {"WRITE", 1, jivp_write, -1, 0, 0, 8, 10},
    {"FLUSH", 1, jivp_flush, -1, 0, 0, 1, 18},
    {"DELETE", 1, jivp_delete, -1, 0, 0, 10, 19},
    {"READ", 1, jivp_read, -1, 0, 0, 10, 29},
    {"NEXT", 1, jivp_next, -1, 0, 0, 8, 39},
    {nullptr, 0, nullptr, -1, 0, 0, 0, 0},
};
// Leaves out the closing null row, so a new verb must be counted here by hand.
constexpr int32_t jivp__syntax_count = 13;

void jivp__parse_error(const char *line)
{
    jivp__printf("%s\n", line);
}

// The status names the main loop prints.
const char *jivp__status_name(zeb_status_t s)
{
    static const char *const names[] = {"NORMAL",    "NOCHANGES", "OK",        "IVQUAL",    "IVVERB",
                                        "DFSDISK",   "TOOMANREC", "ERROPEJOU", "NOFLUSH",   "CHNNOTOPE",
                                        "INVJOUCHN", "JOUINUSE",  "JOUALREXI", "JOUNOTFOU", "JOUFILFUL",
                                        "JOUFORCHA", "ERRJOUNAM", "SPUJOUFIL", "DUPJOUFIL", "JOUFILMIS",
                                        "DSKNOTSET", "RNF",       "DNF",       "NOSHMEM"};
    // Only codes in the list above are given by name. For others the caller gets null and prints
    // the number.
    const char *code = err_get_code_text(s);
    if (code == nullptr || code[0] == '\0')
        return nullptr;
    for (const char *n : names)
        if (std::strcmp(code, n) == 0)
            return code;
    return nullptr;
}

zeb_status_t jivp__dispatch(const char *line)
{
    // The verb runs inside this call. The pump afterwards delivers the events it caused before the
    // next prompt appears.
    zeb_status_t s = cdu_parse_and_dispatch(line, nullptr, "JNL> ", nullptr, jivp__parse_error, jivp__syntax_count,
                                            jivp__syntaxes, jivp__entity_count, jivp__entities, 0, nullptr);
    jivp__pump(0);
    return s;
}

void jivp__report(zeb_status_t s)
{
    if (s == ZEB_STS_OK)
        return;
    const char *name = jivp__status_name(s);
    // The low five bits of a status tell which part raised it, which selects the prefix: RNF from
    // the journal is printed as status=JNL_STS_RNF.
    if (name != nullptr)
        jivp__printf("status=%s_STS_%s \n", (s & 0x1Fu) == env_sbs_jnl ? "JNL" : "ZEB", name);
    else
        jivp__printf("status=%d\n", static_cast<int>(s));
}

} // namespace

extern "C" ZEB_EXPORT int zeb_jnlivp(int argc, char **argv)
{
    // A process of its own: not the ACP, so journals it opens keep no
    // zombies and are never reformatted.
    knl_glo_lock();
    // The role is set before the start-up calls, so that they and the journal already see it.
    env_set_process_role(env_role_cli);
    env_all_first_calls();
    jnl_startup();
    jivp__w = static_cast<jivp_work_t *>(std::calloc(1, sizeof(jivp_work_t)));
    if (jivp__w == nullptr) {
        char what[64];
        std::snprintf(what, sizeof what, "jnlivp: malloc(%lu)", static_cast<unsigned long>(sizeof(jivp_work_t)));
        std::perror(what);
        knl_glo_unlock();
        // Ends directly, since there is no work area yet for jivp__leave to release.
        std::exit(1);
    }
    (void)evt_listen_ex(jivp__flush_sbs, jivp__flush_code, jivp__on_flush, "journal verification tool flush");
    if (argc > 1) {
        char line[jivp__line_size] = "";
        size_t pos = 0;
        for (int i = 1; i < argc; i++) {
            size_t len = std::strlen(argv[i]);
            // Counts the blank put before each argument and leaves room for the closing zero: a
            // single argument of 254 characters just fits, one of 255 is refused.
            if (pos + 1 + len >= sizeof line) {
                jivp__out("jnlivp: the command is longer than 255 characters\n");
                jivp__leave(1);
            }
            line[pos++] = ' ';
            std::memcpy(line + pos, argv[i], len);
            pos += len;
            line[pos] = '\0';
        }
        jivp__report(jivp__dispatch(line));
        // The exit status is 0 even when the command failed; its failure shows only in the status
        // line printed before.
        jivp__leave(0);
    }
    jivp__printf("ZEB JNLIVP %s\n", jivp__version);
    char line[jivp__line_size];
    for (;;) {
        jivp__out("JNL> ");
        if (!jivp__read_line(line, sizeof line))
            break;
        jivp__report(jivp__dispatch(line));
    }
    jivp__leave(0);
}
