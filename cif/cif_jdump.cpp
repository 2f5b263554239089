// DUMP JOURNAL: reads every record of the node's journal and prints it, the
// final state of each transaction found and counts of records by class.
//
// The dump runs in the command server without a node lock.  A journal may
// hold millions of records, so the worker only starts the dump: it opens
// the journal, puts its request aside and posts the cif event
// CIF_EVT_DUMP_JOURNAL; each event runs one step (ten records, or ten
// transactions of the final-state list) with the request current again, and
// the next step is posted through a zero-second timer, so that every other
// event and command of the server runs in between.  The event carries a
// 32-bit handle of this file's registry, never the context's address: a
// step of a dump that ended (or a forged datum) finds nothing and does
// nothing.
//
// Everything read from the journal is outside input here: a damaged file
// may hold any bytes, so every length and offset of a record body is
// checked against what was read before it is used.
#include "cif/cif_jdump.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "crm/crm.h"
#include "jnl/jam.h"
#include "jnl/jnl.h"
#include "knl/knl_file.h"
#include "knl/knl_lock.h"
#include "knl/knl_n2id.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"
#include "zeb/zeb.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>

namespace {

// ---- sizes and tables ---------------------------------------------------------

constexpr uint32_t cifjnl__hdr_size = CRM_JNL_HDR_LEN;
// The engine writes at most this much behind a header and reads no more of
// a record: a longer (damaged or foreign) record is cut where the engine
// cuts it, so the dump shows what recovery would use.
constexpr uint32_t cifjnl__body_size = CRM_JNL_MAX_DATA;
constexpr uint32_t cifjnl__read_mask = 0x33FFF;
constexpr uint32_t cifjnl__tx_classes = 0x3FFF;
constexpr uint32_t cifjnl__step_records = 10;
constexpr uint32_t cifjnl__buckets = 1024;
constexpr uint32_t cifjnl__pattern_size = CDU_VALUE_SIZE;

// Qualifier mask bits.
enum : uint32_t {
    cifjnl__m_full = 0x1,
    cifjnl__m_user = 0x2,
    cifjnl__m_facility = 0x4,
    cifjnl__m_tid = 0x8,
    cifjnl__m_csn = 0x10,
    cifjnl__m_msgnr = 0x20,
    cifjnl__m_all_msgs = 0x40,
    cifjnl__m_raw = 0x80,
    cifjnl__m_before = 0x100,
    cifjnl__m_since = 0x200,
    cifjnl__m_class = 0x400,
    cifjnl__m_final = 0x800,
    cifjnl__m_partition = 0x1000,
    cifjnl__m_stats = 0x2000,
    cifjnl__m_format = 0x4000,
};

// The counters of a transaction, in the order of the record-class table.
enum cifjnl__ctr_t : uint32_t {
    cifjnl__c_enq,
    cifjnl__c_prepare,
    cifjnl__c_vote,
    cifjnl__c_commit,
    cifjnl__c_abort,
    cifjnl__c_pri_done,
    cifjnl__c_sec_done,
    cifjnl__c_pri_forget,
    cifjnl__c_sec_down,
    cifjnl__c_pri_start,
    cifjnl__c_exception,
    cifjnl__c_deferred,
    cifjnl__c_prepared,
    cifjnl__c_other,
    cifjnl__c_count
};

struct cifjnl__class_t {
    uint32_t bit;
    const char *name;
    uint32_t counter; // cifjnl__c_count: not counted per transaction
};
constexpr cifjnl__class_t cifjnl__classes[] = {
    {0x1, "send", cifjnl__c_enq},
    {0x2, "vote", cifjnl__c_vote},
    {0x4, "commit", cifjnl__c_commit},
    {0x8, "abort", cifjnl__c_abort},
    {0x10, "pri_done", cifjnl__c_pri_done},
    {0x20, "sec_done", cifjnl__c_sec_done},
    {0x40, "pri_forget", cifjnl__c_pri_forget},
    {0x80, "sec_down", cifjnl__c_sec_down},
    {0x100, "pri_start", cifjnl__c_pri_start},
    {0x200, "exception", cifjnl__c_exception},
    {0x800, "prepare", cifjnl__c_prepare},
    {0x1000, "prepared", cifjnl__c_prepared},
    {0x2000, "deferred", cifjnl__c_deferred},
    {0x10000, "dtx_info", cifjnl__c_count},
    {0x20000, "partition", cifjnl__c_count},
};

const cifjnl__class_t *cifjnl__class_of(uint32_t cls)
{
    for (const cifjnl__class_t &c : cifjnl__classes)
        if (c.bit == cls)
            return &c;
    return nullptr;
}

constexpr const char *cifjnl__state_names[] = {
    "zeb_tx_jnl_sending",     "zeb_tx_jnl_voted",     "zeb_tx_jnl_commit",    "zeb_tx_jnl_abort",
    "zeb_tx_jnl_done",        "zeb_tx_jnl_pri_done",  "zeb_tx_jnl_sec_done",  "zeb_tx_jnl_pri_forget",
    "zeb_tx_jnl_exception",   "zeb_tx_jnl_deferred",  "zeb_tx_jnl_prepare",   "zeb_tx_jnl_prepared",
};
static_assert(sizeof cifjnl__state_names / sizeof cifjnl__state_names[0] == zeb_tx_jnl_prepared + 1,
              "a name per journal state");

constexpr const char *cifjnl__kr_state_names[] = {
    "crm_krs_lcl_rec", "crm_krs_shd_rec",  "crm_krs_active",      "crm_krs_sec_act",
    "crm_krs_pri_act", "crm_krs_pri_lone", "crm_krs_catchup_sec",
};
static_assert(sizeof cifjnl__kr_state_names / sizeof cifjnl__kr_state_names[0] == crm_krs_catchup_sec + 1,
              "a name per key-range state");

constexpr const char *cifjnl__segment_names[] = {
    "unsigned longword", "unsigned byte", "signed longword", "signed byte",   "unsigned shortword",
    "signed shortword",  "signed char",   "boolean",         "flag",          "time",
    "enum",              "object",        "function pointer", "unsigned char", "data pointer",
    "string",            "signed quadword", "unsigned quadword",
};

// The first bit of this list found in a /FINAL_STATE mask gives the state.
struct cifjnl__final_t {
    uint32_t bit;
    zeb_tx_jnl_state_t state;
};
constexpr cifjnl__final_t cifjnl__finals[] = {
    {0x1, zeb_tx_jnl_sending},     {0x800, zeb_tx_jnl_prepare}, {0x2, zeb_tx_jnl_voted},
    {0x4, zeb_tx_jnl_commit},      {0x8, zeb_tx_jnl_abort},     {0x400, zeb_tx_jnl_done},
    {0x10, zeb_tx_jnl_pri_done},   {0x20, zeb_tx_jnl_sec_done}, {0x40, zeb_tx_jnl_pri_forget},
    {0x200, zeb_tx_jnl_exception},
};

// ---- records of a running dump ----------------------------------------------

struct cifjnl__partition_t {
    cifjnl__partition_t *next;
    jnl_je_id_t je_id;
    char partname[64];
};

struct cifjnl__link_t {
    cifjnl__link_t *next;
    const cifjnl__partition_t *partition;
};

struct cifjnl__tx_state_t {
    cifjnl__tx_state_t *next;        // in creation order
    cifjnl__tx_state_t *bucket_next; // in the index
    cifjnl__link_t first_link;       // a transaction's usual one partition
    tim_timblk_t tx_start_time;
    uint32_t tx_id[7];
    uint32_t final_state;
    uint32_t csn;
    char fe_user[17];
    char fac_name[32];
    uint8_t fe_user_len, fac_name_len;
    uint32_t counters[cifjnl__c_count];
    cifjnl__link_t *partitions;
};

// The transaction states are made in blocks of many: a journal holds one per
// entry, and one allocation each was most of the reading's cost.
constexpr uint32_t cifjnl__slab_states = 256;
struct cifjnl__tx_slab_t {
    cifjnl__tx_slab_t *next;
    uint32_t used;
    cifjnl__tx_state_t states[cifjnl__slab_states];
};

// Dump statistics, in the order they are printed.
struct cifjnl__stats_t {
    uint32_t send, prepare, prepared, vote, commit, abort, pri_done, sec_done, pri_forget, sec_down, pri_start,
        exception, deferred, others, dtx_info, partition, total, restart_txns, shadow_txns;
};

struct cifjnl__match_t {
    uint32_t csn;
    uint32_t class_mask;
    uint32_t final_state;
    char facility[cifjnl__pattern_size];
    char partition[cifjnl__pattern_size];
    char user[cifjnl__pattern_size];
    char tid[cifjnl__pattern_size];
    FILE *raw;
    tim_timblk_t before, since;
    uint32_t nitems;
    uint32_t msg_numbers[CIFJNL_MAX_MSG_NUMBERS];
};

struct cifjnl__ctx_t {
    zeb_status_t status;
    uint32_t handle;
    uint32_t read_ctx;
    uint16_t record_nr;
    jnl_je_id_t je_id;
    uint32_t cls, body_len;
    int32_t version;
    jnl_channel_t channel;
    bool channel_open;
    jnl_je_id_t part_entry;
    bool part_matched;
    uint32_t record_counter;
    // The record's header, read as the engine's structure: aligned.
    alignas(8) uint8_t hdr[cifjnl__hdr_size];
    // The record's body: where the journal keeps it, when it lies whole in
    // one block of the memory the journal's reader keeps, or else in rec,
    // where the journal copies a record that crosses a block's end (and
    // where the body of an older layout is converted).  Read by copies
    // (cifjnl__u32, memcpy): it need not be aligned.
    const uint8_t *body;
    alignas(8) uint8_t rec[cifjnl__hdr_size + cifjnl__body_size];
    jnl_piece_t pieces[3];
    char fac_name[32];
    char user_name[17];
    char tid_text[256];
    cifjnl__stats_t stats;
    uint32_t partitions_remembered;
    cifjnl__tx_state_t **index; // null: found by searching
    uint32_t buckets;           // of the index
    uint8_t *seen;              // a bit per 1/8 bucket, in the index's block
    cifjnl__tx_state_t *unindexed; // the first of those made since, not yet in the index
    uint32_t nr_unindexed;
    uint32_t tx_count;
    cifjnl__tx_state_t *tx_first, *tx_last;
    cifjnl__tx_state_t *tx_recent; // the last one found or made
    cifjnl__tx_slab_t *slabs;      // the newest first
    uint32_t extra_links;          // links made apart from the states
    cifjnl__partition_t *part_first;
    uint32_t mask;
    cifjnl__match_t match;
    cif_cmd_req_t *req;
    uint32_t request_id[2];
    uint32_t rq_ipchdl;
    bool locked;
    knl_lksb_t owner_lock, standby_lock;
    uint32_t progress;
    uint32_t hooked_records; // taken from the open-time scan
    uint32_t phase;
    uint32_t tx_number;
    cifjnl__tx_state_t *cursor;
    bool abandoned;
    uint32_t step_secs;
    // The start-time text of the last final state printed: transactions of
    // the same second share it, and the conversion of a time is dear.
    bool when_known;
    int64_t when_secs;
    char when_text[64];
    size_t when_len;
};

// ---- the registry of running dumps --------------------------------------------
//
// A handle is the slot number (low 8 bits) and the slot's generation (the
// rest): a handle of a dump that ended no longer matches its slot.

struct cifjnl__slot_t {
    cifjnl__ctx_t *ctx;
    uint32_t generation;
};
cifjnl__slot_t cifjnl__slots[CIFJNL_MAX_DUMPS];

uint32_t cifjnl__register(cifjnl__ctx_t *ctx)
{
    for (uint32_t i = 0; i < CIFJNL_MAX_DUMPS; i++) {
        if (cifjnl__slots[i].ctx != nullptr)
            continue;
        cifjnl__slots[i].generation = (cifjnl__slots[i].generation + 1) & 0xFFFFFFu;
        if (cifjnl__slots[i].generation == 0)
            cifjnl__slots[i].generation = 1;
        cifjnl__slots[i].ctx = ctx;
        return (cifjnl__slots[i].generation << 8) | i;
    }
    return 0;
}

cifjnl__ctx_t *cifjnl__lookup(uint32_t handle)
{
    uint32_t i = handle & 0xFFu;
    if (handle == 0 || i >= CIFJNL_MAX_DUMPS || cifjnl__slots[i].ctx == nullptr ||
        cifjnl__slots[i].generation != (handle >> 8))
        return nullptr;
    return cifjnl__slots[i].ctx;
}

void cifjnl__unregister(uint32_t handle)
{
    uint32_t i = handle & 0xFFu;
    if (i < CIFJNL_MAX_DUMPS && cifjnl__slots[i].generation == (handle >> 8))
        cifjnl__slots[i].ctx = nullptr;
}

// ---- small helpers -------------------------------------------------------------

bool cifjnl__given(const char *label)
{
    zeb_status_t s = cdu_present(label);
    return s == CDU_STS_PRESENT || s == CDU_STS_DEFAULTED;
}

uint32_t cifjnl__u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Copies at most n characters, stopping at a NUL, always terminated; what
// is not printable becomes '?', so a damaged record cannot put control
// characters into the requester's output.  Returns the length copied.
size_t cifjnl__text(char *out, const void *in, size_t n)
{
    const auto *p = static_cast<const unsigned char *>(in);
    size_t i = 0;
    for (; i < n && p[i] != '\0'; i++)
        out[i] = (p[i] >= 32 && p[i] < 127) ? (char)p[i] : '?';
    out[i] = '\0';
    return i;
}

void cifjnl__upper(char *s)
{
    for (; *s != '\0'; s++)
        *s = (char)std::toupper((unsigned char)*s);
}

bool cifjnl__match_upper(const char *name, const char *pattern)
{
    char n[cifjnl__pattern_size];
    char p[cifjnl__pattern_size];
    std::snprintf(n, sizeof n, "%s", name);
    std::snprintf(p, sizeof p, "%s", pattern);
    cifjnl__upper(n);
    cifjnl__upper(p);
    return utl_str_match_wild(n, p) != 0;
}

// Text being built without printf: a dump writes hundreds of thousands of
// lines, and the pieces are texts of known length and plain decimal
// numbers.  Whatever does not fit is cut (the terminator always does).
struct cifjnl__line_t {
    char text[2048];
    size_t used;
};

void cifjnl__put_n(cifjnl__line_t *l, const char *s, size_t n)
{
    size_t room = sizeof l->text - 1 - l->used;
    if (n > room)
        n = room;
    std::memcpy(l->text + l->used, s, n);
    l->used += n;
}

// A literal: its length is known where it is written.
template <size_t N> void cifjnl__put_lit(cifjnl__line_t *l, const char (&s)[N])
{
    cifjnl__put_n(l, s, N - 1);
}

void cifjnl__put(cifjnl__line_t *l, const char *s)
{
    cifjnl__put_n(l, s, strnlen(s, sizeof l->text - 1 - l->used));
}

void cifjnl__end(cifjnl__line_t *l)
{
    l->text[l->used] = '\0';
}

// "00" .. "99" and "00" .. "ff": numbers are written two digits at a time.
struct cifjnl__pairs_t {
    char dec[200];
    char hex[512];
};
constexpr cifjnl__pairs_t cifjnl__make_pairs()
{
    cifjnl__pairs_t t{};
    for (int i = 0; i < 100; i++) {
        t.dec[2 * i] = (char)('0' + i / 10);
        t.dec[2 * i + 1] = (char)('0' + i % 10);
    }
    for (int i = 0; i < 256; i++) {
        t.hex[2 * i] = "0123456789abcdef"[i >> 4];
        t.hex[2 * i + 1] = "0123456789abcdef"[i & 0xF];
    }
    return t;
}
constexpr cifjnl__pairs_t cifjnl__pairs = cifjnl__make_pairs();

// As "%u", and "%d" of a negative number.
void cifjnl__put_number(cifjnl__line_t *l, int64_t v)
{
    char out[24];
    char *end = out + sizeof out;
    char *p = end;
    uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    while (u >= 100) {
        p -= 2;
        std::memcpy(p, cifjnl__pairs.dec + 2 * (u % 100), 2);
        u /= 100;
    }
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, cifjnl__pairs.dec + 2 * u, 2);
    } else {
        *--p = (char)('0' + u);
    }
    if (v < 0)
        *--p = '-';
    cifjnl__put_n(l, p, (size_t)(end - p));
}

// The transaction id as seven lower-case hexadecimal words without leading
// zeros, separated by commas (the text of utl_format_tid); out holds at
// least UTL_TID_TEXT_SIZE characters.  Returns the length.
size_t cifjnl__format_tid(const uint32_t tx_id[7], char *out)
{
    size_t used = 0;
    for (int i = 0; i < 7; i++) {
        uint32_t w = tx_id[i];
        // Digits without the leading zeros: one at least.
        size_t digits = w == 0 ? 1 : (size_t)(35 - __builtin_clz(w)) / 4;
        char *p = out + used + digits;
        for (size_t left = digits; left >= 2; left -= 2) {
            p -= 2;
            std::memcpy(p, cifjnl__pairs.hex + 2 * (w & 0xFFu), 2);
            w >>= 8;
        }
        if ((digits & 1) != 0)
            p[-1] = cifjnl__pairs.hex[2 * (w & 0xFu) + 1];
        used += digits;
        if (i < 6)
            out[used++] = ',';
    }
    out[used] = '\0';
    return used;
}

const char *cifjnl__state_name(uint32_t state, char *buf, size_t size)
{
    if (state < sizeof cifjnl__state_names / sizeof cifjnl__state_names[0])
        return cifjnl__state_names[state];
    std::snprintf(buf, size, "%s", utl_bad_index_text((int)state, __FILE__, __LINE__));
    return buf;
}

const char *cifjnl__kr_state_name(uint32_t state, char *buf, size_t size)
{
    if (state < sizeof cifjnl__kr_state_names / sizeof cifjnl__kr_state_names[0])
        return cifjnl__kr_state_names[state];
    std::snprintf(buf, size, "%s", utl_bad_index_text((int)state, __FILE__, __LINE__));
    return buf;
}

void cifjnl__hex_dump(const uint8_t *data, uint32_t len)
{
    write_string(1, "    Offset  Bytes                                            Text\n");
    uint32_t offset = 0;
    const uint8_t *cursor = data;
    uint32_t left = len;
    char line[160];
    while (left > 0) {
        cifjnl_hex_dump_line(line, sizeof line, &offset, &cursor, &left);
        write_string(1, line);
    }
}

// ---- the selection ------------------------------------------------------------------

// The record-class mask of the values of a qualifier: each value adds its
// bit; a value that names no class is reported and the rest still read.
uint32_t cifjnl__record_class_mask(const char *label)
{
    uint32_t mask = 0;
    char value[CDU_VALUE_SIZE];
    for (;;) {
        value[0] = '\0';
        if (cdu_get_value(label, value) == CDU_STS_ABSENT)
            break;
        for (char *p = value; *p != '\0'; p++)
            *p = (char)std::toupper((unsigned char)*p);
        uint32_t bit = cifjnl_record_class_bit(value);
        if (bit == 0)
            (void)cif_signal(ZEB_STS_IVKEYW, {value});
        mask |= bit;
    }
    return mask;
}

// ---- transaction states -------------------------------------------------------------

// A word at a time: a byte at a time was a chain of 28 multiplications.
uint32_t cifjnl__hash(const uint32_t tx_id[7])
{
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 7; i++)
        h = (h ^ tx_id[i]) * 0xFF51AFD7ED558CCDull;
    return (uint32_t)(h >> 32);
}

// The index's block: the buckets, then a bit for each eighth of a bucket
// that is set once a transaction of that hash is made.  Nearly every
// transaction is new when its first record is read, and the bits (an
// eighth of the buckets' size) stay in the cache where the buckets do not:
// a clear bit answers "new" without touching its bucket.  New states go
// into their buckets in batches (before a look-up that needs the buckets,
// or every 256), whose cache misses overlap instead of costing one wait
// each.
cifjnl__tx_state_t **cifjnl__new_index(uint32_t buckets)
{
    return static_cast<cifjnl__tx_state_t **>(
        RDM_CALLOC(env_sbs_cif, (sizeof(cifjnl__tx_state_t *) + 1) * buckets));
}

void cifjnl__mark_seen(cifjnl__ctx_t *c, uint32_t h)
{
    uint32_t bit = h & (c->buckets * 8 - 1);
    c->seen[bit >> 3] = (uint8_t)(c->seen[bit >> 3] | (1u << (bit & 7)));
}

bool cifjnl__maybe_seen(const cifjnl__ctx_t *c, uint32_t h)
{
    uint32_t bit = h & (c->buckets * 8 - 1);
    return (c->seen[bit >> 3] & (1u << (bit & 7))) != 0;
}

// The index starts with a bucket for each entry of the journal (at least
// 1,024) and doubles whenever it holds more transactions than buckets, so
// that a journal of any size keeps short chains.
void cifjnl__grow_index(cifjnl__ctx_t *c)
{
    uint32_t n = c->buckets * 2;
    auto **index = cifjnl__new_index(n);
    if (index == nullptr)
        return; // longer chains, still correct
    RDM_FREE(env_sbs_cif, c->index);
    c->index = index;
    c->buckets = n;
    c->seen = reinterpret_cast<uint8_t *>(index + n);
    c->unindexed = nullptr;
    c->nr_unindexed = 0;
    for (cifjnl__tx_state_t *t = c->tx_first; t != nullptr; t = t->next) {
        uint32_t h = cifjnl__hash(t->tx_id);
        uint32_t b = h & (n - 1);
        t->bucket_next = index[b];
        index[b] = t;
        cifjnl__mark_seen(c, h);
    }
}

void cifjnl__index_unindexed(cifjnl__ctx_t *c)
{
    for (cifjnl__tx_state_t *t = c->unindexed; t != nullptr; t = t->next) {
        uint32_t b = cifjnl__hash(t->tx_id) & (c->buckets - 1);
        t->bucket_next = c->index[b];
        c->index[b] = t;
    }
    c->unindexed = nullptr;
    c->nr_unindexed = 0;
}

// A slab's states are zeroed one by one as they are made (the slab is not
// zeroed as a whole, which went over its memory once more).  Slabs go back
// at the dump's end: a dump is rare, and its memory is not kept.
cifjnl__tx_slab_t *cifjnl__take_slab(void)
{
    auto *slab = static_cast<cifjnl__tx_slab_t *>(RDM_MALLOC(env_sbs_cif, sizeof(cifjnl__tx_slab_t)));
    if (slab == nullptr)
        return nullptr;
    slab->next = nullptr;
    slab->used = 0;
    return slab;
}

void cifjnl__give_back_slab(cifjnl__tx_slab_t *slab)
{
    RDM_FREE(env_sbs_cif, slab);
}

cifjnl__tx_state_t *cifjnl__find_or_create_tx_state_indexed(cifjnl__ctx_t *c, const crm_jnl_record_hdr_t *h)
{
    cifjnl__tx_state_t *t = nullptr;
    uint32_t hash = c->index != nullptr ? cifjnl__hash(h->tx_id) : 0;
    if (c->index != nullptr) {
        if (cifjnl__maybe_seen(c, hash)) {
            cifjnl__index_unindexed(c);
            for (t = c->index[hash & (c->buckets - 1)]; t != nullptr; t = t->bucket_next)
                if (std::memcmp(t->tx_id, h->tx_id, sizeof t->tx_id) == 0)
                    return t;
        }
    } else {
        for (t = c->tx_first; t != nullptr; t = t->next)
            if (std::memcmp(t->tx_id, h->tx_id, sizeof t->tx_id) == 0)
                return t;
    }
    if (c->slabs == nullptr || c->slabs->used == cifjnl__slab_states) {
        cifjnl__tx_slab_t *slab = cifjnl__take_slab();
        if (slab == nullptr)
            return nullptr;
        slab->next = c->slabs;
        c->slabs = slab;
    }
    t = &c->slabs->states[c->slabs->used++];
    // Zeroed here, as it is made: the slab is not zeroed as a whole.
    std::memset(static_cast<void *>(t), 0, sizeof *t);
    std::memcpy(t->tx_id, h->tx_id, sizeof t->tx_id);
    t->tx_start_time = h->tx_start_time;
    t->final_state = zeb_tx_jnl_sending;
    t->fac_name_len = (uint8_t)cifjnl__text(t->fac_name, h->fac_name, 31);
    t->fe_user_len = (uint8_t)cifjnl__text(t->fe_user, h->fe_user, 16);
    if (c->tx_last != nullptr)
        c->tx_last->next = t;
    else
        c->tx_first = t;
    c->tx_last = t;
    if (c->index != nullptr) {
        cifjnl__mark_seen(c, hash);
        if (c->unindexed == nullptr)
            c->unindexed = t;
        if (++c->tx_count > c->buckets)
            cifjnl__grow_index(c);
        else if (++c->nr_unindexed == 256)
            cifjnl__index_unindexed(c);
    }
    return t;
}

cifjnl__tx_state_t *cifjnl__find_or_create_tx_state(cifjnl__ctx_t *c, const crm_jnl_record_hdr_t *h)
{
    // A transaction's records mostly follow each other: the one found last
    // is asked first.
    cifjnl__tx_state_t *t = c->tx_recent;
    if (t != nullptr && std::memcmp(t->tx_id, h->tx_id, sizeof t->tx_id) == 0)
        return t;
    t = c->tx_recent = cifjnl__find_or_create_tx_state_indexed(c, h);
    return t;
}

cifjnl__tx_state_t *cifjnl__update_tx_state(cifjnl__ctx_t *c, const crm_jnl_record_hdr_t *h)
{
    cifjnl__tx_state_t *t = cifjnl__find_or_create_tx_state(c, h);
    if (t == nullptr)
        return nullptr;
    switch (c->cls) {
    case CRM_JRC_ENQ:
        t->final_state = zeb_tx_jnl_sending;
        break;
    case CRM_JRC_PREPARE:
        t->final_state = zeb_tx_jnl_prepare;
        break;
    case CRM_JRC_PREPARED:
        t->final_state = zeb_tx_jnl_prepared;
        break;
    case CRM_JRC_VOTE:
        if (c->body_len >= 20)
            t->csn = cifjnl__u32(c->body + 16);
        t->final_state = t->counters[cifjnl__c_enq] != 0 ? zeb_tx_jnl_voted : zeb_tx_jnl_done;
        break;
    case CRM_JRC_ABORT:
        t->final_state = zeb_tx_jnl_abort;
        break;
    case CRM_JRC_EXCEPTION:
        t->final_state = zeb_tx_jnl_exception;
        break;
    case CRM_JRC_DEFERRED:
        t->final_state = zeb_tx_jnl_deferred;
        break;
    default:
        if (t->final_state == zeb_tx_jnl_done)
            break;
        if (c->cls == CRM_JRC_COMMIT)
            t->final_state = zeb_tx_jnl_commit;
        else if (c->cls == CRM_JRC_PRI_DONE)
            t->final_state = zeb_tx_jnl_pri_done;
        else if (c->cls == CRM_JRC_SEC_DONE)
            t->final_state = zeb_tx_jnl_sec_done;
        break;
    }
    const cifjnl__class_t *k = cifjnl__class_of(c->cls);
    uint32_t ctr = k != nullptr && k->counter < cifjnl__c_count ? k->counter : cifjnl__c_other;
    t->counters[ctr]++;
    return t;
}

// The name of the partition record a header names, linked to the
// transaction once; "<NONE FOUND>" when none was read (yet).
const char *cifjnl__find_partinfo(cifjnl__ctx_t *c, const crm_jnl_record_hdr_t *h, cifjnl__tx_state_t *t)
{
    for (const cifjnl__partition_t *p = c->part_first; p != nullptr; p = p->next) {
        if (jnl_je_id_equal(&p->je_id, &h->pjr_entry) == 0)
            continue;
        if (t != nullptr) {
            bool linked = false;
            for (const cifjnl__link_t *l = t->partitions; l != nullptr && !linked; l = l->next)
                linked = l->partition == p;
            if (!linked) {
                auto *l = t->partitions == nullptr
                              ? &t->first_link
                              : static_cast<cifjnl__link_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifjnl__link_t)));
                if (l != nullptr && l != &t->first_link)
                    c->extra_links++;
                if (l != nullptr) {
                    l->partition = p;
                    l->next = t->partitions;
                    t->partitions = l;
                }
            }
        }
        return p->partname;
    }
    return "<NONE FOUND>";
}

void cifjnl__add_partition(cifjnl__ctx_t *c, const char *name)
{
    auto *p = static_cast<cifjnl__partition_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifjnl__partition_t)));
    if (p == nullptr)
        return;
    p->je_id = c->je_id;
    std::snprintf(p->partname, sizeof p->partname, "%s", name);
    p->next = c->part_first;
    c->part_first = p;
    c->partitions_remembered++;
}

// ---- printing a record -------------------------------------------------------------

void cifjnl__short_body(const cifjnl__ctx_t *c)
{
    write_formatted("\t    (record body of %u bytes is too short to decode)\n", (unsigned)c->body_len);
}

void cifjnl__print_body(cifjnl__ctx_t *c)
{
    const uint8_t *b = c->body;
    const uint32_t n = c->body_len;
    char s1[UTL_BAD_INDEX_TEXT_SIZE];
    char s2[UTL_BAD_INDEX_TEXT_SIZE];
    switch (c->cls) {
    case CRM_JRC_VOTE:
        if (n < 25) {
            cifjnl__short_body(c);
            return;
        }
        write_formatted("\t    %s %d \t%s %d\n", "kr_id           = ", (int)cifjnl__u32(b), "first_kr_enq    = ",
                        (int)cifjnl__u32(b + 4));
        write_formatted("\t    %s %d \t\t%s %d\n", "nr_kr_enqs      = ", (int)cifjnl__u32(b + 8),
                        "nr_tx_enqs      = ", (int)cifjnl__u32(b + 20));
        write_formatted("\t    %s %s\t%s %s\n", "state           = ",
                        cifjnl__state_name((uint32_t)(int32_t)(int8_t)b[12], s1, sizeof s1), "kr_state        = ",
                        cifjnl__kr_state_name(b[24], s2, sizeof s2));
        write_formatted("\t    %s %d\n", "commit_seq_nr   = ", (int)cifjnl__u32(b + 16));
        return;
    case CRM_JRC_ENQ: {
        if (n < 16) {
            cifjnl__short_body(c);
            return;
        }
        uint32_t buflen = cifjnl__u32(b + 12);
        write_formatted("\t    %s %d \t%s %d\n", "kr_id           = ", (int)cifjnl__u32(b), "first_kr_enq    = ",
                        (int)cifjnl__u32(b + 4));
        write_formatted("\t    %s %d \t\t%s %u\n", "enq_nr          = ", (int)cifjnl__u32(b + 8),
                        "buflen          = ", (unsigned)buflen);
        write_formatted("\n\t%s\n", "Message: ");
        uint32_t have = n - 16;
        uint32_t show = buflen < have ? buflen : have;
        cifjnl__hex_dump(b + 16, show < 256 ? show : 256);
        return;
    }
    case CRM_JRC_PREPARE: {
        if (n < 152) {
            cifjnl__short_body(c);
            return;
        }
        uint32_t bloblen = cifjnl__u32(b + 4);
        uint32_t gtrid = cifjnl__u32(b + 16);
        uint32_t bqual = cifjnl__u32(b + 20);
        write_formatted("\t    %s %d \t%s %d\n", "kr_id           = ", (int)cifjnl__u32(b), "nr_tx_enqs      = ",
                        (int)cifjnl__u32(b + 8));
        write_formatted("\t    %s %d \t%s %d\n", "xid_formatid    = ", (int)cifjnl__u32(b + 12),
                        "blobLen         = ", (int)bloblen);
        write_formatted("\t    %s %d \t%s %d\n", "xid_gtrid_len   = ", (int)gtrid, "xid_bqual_len   = ", (int)bqual);
        write_formatted("\n\t%s\n", "Transaction identifier: ");
        uint64_t xid = (uint64_t)gtrid + bqual;
        cifjnl__hex_dump(b + 24, xid < 128 ? (uint32_t)xid : 128);
        write_formatted("\n\t%s\n", "Blob: ");
        uint32_t have = n - 152;
        uint32_t show = bloblen < have ? bloblen : have;
        cifjnl__hex_dump(b + 152, show < 256 ? show : 256);
        return;
    }
    case CRM_JRC_DTX_INFO: {
        if (n < 20) {
            cifjnl__short_body(c);
            return;
        }
        const auto *h = reinterpret_cast<const crm_jnl_record_hdr_t *>(c->hdr);
        char when[64];
        tim_timblk_to_string(h->tx_start_time, when, sizeof when);
        write_formatted("\t%s %s\n", "created         = ", when);
        uint16_t w1, w2;
        std::memcpy(&w1, b + 8, 2);
        std::memcpy(&w2, b + 10, 2);
        const uint8_t *x = b + 12;
        write_formatted("\t%s %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X\n", "dtx log id      = ",
                        (unsigned)cifjnl__u32(b + 4), (unsigned)w1, (unsigned)w2, x[0], x[1], x[2], x[3], x[4], x[5],
                        x[6], x[7]);
        return;
    }
    case CRM_JRC_PARTITION: {
        if (n < 112) {
            cifjnl__short_body(c);
            return;
        }
        char name[65];
        cifjnl__text(name, b + 12, 64);
        uint32_t kr = cifjnl__u32(b + 76);
        uint32_t nseg = cifjnl__u32(b + 84);
        uint32_t segs = cifjnl__u32(b + 92);
        uint32_t lo = cifjnl__u32(b + 104);
        uint32_t hi = cifjnl__u32(b + 108);
        char low[256] = "";
        char high[256] = "";
        if (lo < n)
            cifjnl__text(low, b + lo, std::min<size_t>(n - lo, sizeof low - 1));
        if (hi < n)
            cifjnl__text(high, b + hi, std::min<size_t>(n - hi, sizeof high - 1));
        write_formatted("\t%*s =  %s\n", 15, "Partition name", name);
        write_formatted("\t%*s =  %d (0x%x)\n", 15, "Key range ID", (int)kr, (unsigned)kr);
        write_formatted("\t%*s =  %d\n", 15, "No. of Segments", (int)nseg);
        write_formatted("\t%*s =  %s\n", 15, "Low bound(s)", low);
        write_formatted("\t%*s =  %s\n", 15, "High bound(s)", high);
        write_formatted("\t%*s%7s%7s %s\n", 15, "Segment Number", "Offset", "Length", "Type");
        for (uint32_t i = 0; i < nseg; i++) {
            uint64_t at = (uint64_t)segs + 16ull * i;
            if (at + 16 > n) {
                write_formatted("\t    (segment table ends outside the record after %u segments)\n", (unsigned)i);
                break;
            }
            write_formatted("\t%*d%7u%7u %s\n", 15, (int)(i + 1), (unsigned)cifjnl__u32(b + at + 12),
                            (unsigned)cifjnl__u32(b + at + 8), cifjnl_segment_type_name(cifjnl__u32(b + at + 4)));
        }
        return;
    }
    default:
        return;
    }
}

void cifjnl__write_log_record(cifjnl__ctx_t *c, cifjnl__tx_state_t *t)
{
    const auto *h = reinterpret_cast<const crm_jnl_record_hdr_t *>(c->hdr);
    const bool tx = (c->cls & cifjnl__tx_classes) != 0;
    const char *partname = tx ? cifjnl__find_partinfo(c, h, t) : "";
    if ((c->mask & cifjnl__m_full) == 0)
        return;
    write_formatted("\n    %s #%d\t\t\tEntry (%u,%u)\n", "Record ", (int)c->record_counter++,
                    (unsigned)c->je_id.entry_nr, (unsigned)c->je_id.record_1_location);
    write_formatted("\t%s %s\n", "Facility name   = ", c->fac_name);
    if (tx) {
        char when[64];
        tim_timblk_to_string(h->tx_start_time, when, sizeof when);
        write_formatted("\t%s %s\n", "Txid            = ", c->tid_text);
        write_formatted("\t%s %s\n", "Tx start        = ", when);
        write_formatted("\t%s %s\n", "FE user name    = ", c->user_name);
        write_formatted("\t%s %s\n", "Partition name  = ", partname);
    }
    const cifjnl__class_t *k = cifjnl__class_of(c->cls);
    write_formatted("\tRecord class    =  %s\n", k != nullptr ? k->name : "?");
    write_formatted("\t%s %u\n", "Record version  = ", (unsigned)c->version);
    if ((c->cls & 0x3A03u) != 0) {
        write_formatted("\t%s (%u,%u)\n", "PJR address     = ", (unsigned)h->pjr_entry.entry_nr,
                        (unsigned)h->pjr_entry.record_1_location);
        if (c->cls != CRM_JRC_EXCEPTION && c->cls != CRM_JRC_DEFERRED)
            write_string(1, "\tRecord state:\n");
    }
    cifjnl__print_body(c);
}

zeb_status_t cifjnl__write_raw_data(cifjnl__ctx_t *c)
{
    const uint8_t *b = c->body;
    uint32_t have = c->body_len > 16 ? c->body_len - 16 : 0;
    uint32_t n = cifjnl__u32(b + 12);
    if (n > have)
        n = have;
    uint32_t t = (uint32_t)std::strlen(c->tid_text);
    uint8_t head[268];
    std::memset(head, 0, sizeof head);
    std::memcpy(head, b + 8, 4);
    std::memcpy(head + 4, &n, 4);
    std::memcpy(head + 8, &t, 4);
    zeb_status_t s = knl_fwrite(c->match.raw, head, sizeof head);
    if (zeb_sts_ok(s))
        s = knl_fwrite(c->match.raw, c->tid_text, t);
    if (zeb_sts_ok(s) && n > 0)
        s = knl_fwrite(c->match.raw, b + 16, n);
    return s;
}

// ---- one step of reading ------------------------------------------------------------

// Whether the record passes the selection of the qualifiers.
bool cifjnl__selected(cifjnl__ctx_t *c)
{
    const auto *h = reinterpret_cast<const crm_jnl_record_hdr_t *>(c->hdr);
    const cifjnl__match_t &m = c->match;
    if ((c->mask & cifjnl__m_facility) != 0 && !cifjnl__match_upper(c->fac_name, m.facility))
        return false;
    if ((c->mask & cifjnl__m_partition) != 0) {
        if (c->cls == CRM_JRC_PARTITION) {
            char name[65] = "";
            if (c->body_len >= 76)
                cifjnl__text(name, c->body + 12, 64);
            if (!cifjnl__match_upper(name, m.partition))
                return false;
            c->part_entry = c->je_id;
            c->part_matched = true;
        } else if (c->cls != CRM_JRC_DTX_INFO) {
            if (!c->part_matched || jnl_je_id_equal(&h->pjr_entry, &c->part_entry) == 0)
                return false;
        }
    }
    if ((c->mask & cifjnl__m_user) != 0 && utl_str_match_wild(c->user_name, m.user) == 0)
        return false;
    if ((c->mask & cifjnl__m_tid) != 0 && utl_str_match_wild(c->tid_text, m.tid) == 0)
        return false;
    if ((c->mask & cifjnl__m_before) != 0 && tim_cmp_timblk(&h->tx_start_time, &m.before) >= 0)
        return false;
    if ((c->mask & cifjnl__m_since) != 0 && tim_cmp_timblk(&h->tx_start_time, &m.since) < 0)
        return false;
    return true;
}

// Whether a selected record is printed (and a raw-data entry written).
bool cifjnl__printed(cifjnl__ctx_t *c)
{
    const cifjnl__match_t &m = c->match;
    if ((c->mask & cifjnl__m_class) != 0 && (c->cls & m.class_mask) == 0)
        return false;
    if ((c->mask & cifjnl__m_final) != 0)
        return false;
    if ((c->mask & cifjnl__m_tid) != 0 && (c->mask & cifjnl__m_msgnr) != 0) {
        if (c->cls != CRM_JRC_ENQ || c->body_len < 16)
            return false;
        if ((c->mask & cifjnl__m_all_msgs) == 0) {
            uint32_t nr = cifjnl__u32(c->body + 8);
            bool found = false;
            for (uint32_t i = 0; i < m.nitems && !found; i++)
                found = m.msg_numbers[i] == nr;
            if (!found)
                return false;
        }
        if ((c->mask & cifjnl__m_raw) != 0) {
            c->status = cifjnl__write_raw_data(c);
            if (!zeb_sts_ok(c->status))
                (void)cif_signal(c->status, {"raw data file"});
        }
    }
    if ((c->mask & cifjnl__m_csn) != 0) {
        if (c->cls != CRM_JRC_VOTE || c->body_len < 20 || cifjnl__u32(c->body + 16) != m.csn ||
            (c->mask & cifjnl__m_full) == 0)
            return false;
    }
    return true;
}

// What taking one record came to.
enum cifjnl__took_t {
    cifjnl__took_next,   // taken (or passed over): on to the next
    cifjnl__took_end,    // the reading ends (c->status says why)
    cifjnl__took_unsure, // quiet: the record asks for a line or a failure, which the open's scan cannot give
};

// Takes one record read (its data, as long as length says, at most rec's
// size of it): the selection, the transaction's state, the statistics, and
// the record's lines.  Quiet (while the journal's open-time scan hands the
// records over, with no record printed) nothing is written: a record that
// would write something answers unsure, and the reading starts again after
// the open.
cifjnl__took_t cifjnl__take_record(cifjnl__ctx_t *c, const uint8_t *data, uint32_t length, uint32_t cls, bool quiet)
{
    // The header holds the record's first bytes: a shorter record leaves
    // zeros after them.  The body is read where it lies; the body of an
    // older layout is moved to the front of rec and converted there, in
    // place.
    const uint32_t have = std::min(length, (uint32_t)sizeof c->rec);
    const uint32_t in_hdr = std::min(have, cifjnl__hdr_size);
    std::memcpy(c->hdr, data, in_hdr);
    if (in_hdr < sizeof c->hdr)
        std::memset(c->hdr + in_hdr, 0, sizeof c->hdr - in_hdr);
    auto *h = reinterpret_cast<crm_jnl_record_hdr_t *>(c->hdr);
    c->body = data + in_hdr;
    if ((uint32_t)c->version != CRM_JNL_RECORD_VERSION) {
        std::memmove(c->rec, data + in_hdr, have - in_hdr);
        c->body = c->rec;
        crmjnl_ConvertRecord(c->pieces, (uint32_t)c->version, length, cls);
    }
    c->body_len = crm_jnl_read_data_len((uint32_t)c->version, length, h);
    uint32_t kept = cls & cifjnl__read_mask;
    if (kept == CRM_JRC_DONE || cifjnl__class_of(kept) == nullptr) {
        if (quiet)
            return cifjnl__took_unsure;
        write_formatted("SKIPPING UNEXPECTED Record Class %d\n", (int)cls);
        return cifjnl__took_next;
    }
    c->cls = kept;
    // The names and the id's text serve the selection and /FULL's lines;
    // the final states take theirs from the transaction's own record.
    if ((c->mask & (cifjnl__m_facility | cifjnl__m_user | cifjnl__m_tid | cifjnl__m_full)) != 0) {
        cifjnl__text(c->fac_name, h->fac_name, 31);
        cifjnl__text(c->user_name, h->fe_user, 16);
        cifjnl__format_tid(h->tx_id, c->tid_text);
    }
    if (!cifjnl__selected(c))
        return cifjnl__took_next;
    cifjnl__tx_state_t *t = nullptr;
    if (c->cls == CRM_JRC_DTX_INFO) {
        c->stats.dtx_info++;
        c->stats.total++;
    } else if (c->cls == CRM_JRC_PARTITION) {
        c->stats.partition++;
        c->stats.total++;
    } else {
        t = cifjnl__update_tx_state(c, h);
        if (t == nullptr) {
            if (quiet)
                return cifjnl__took_unsure;
            c->status = ZEB_STS_INSVIRMEM;
            (void)cif_signal(c->status);
            return cifjnl__took_end;
        }
    }
    if (!cifjnl__printed(c))
        return cifjnl__took_next;
    if (c->cls == CRM_JRC_PARTITION) {
        char name[65] = "";
        if (c->body_len >= 76)
            cifjnl__text(name, c->body + 12, 64);
        cifjnl__add_partition(c, name);
    }
    cifjnl__write_log_record(c, t);
    return zeb_sts_ok(c->status) ? cifjnl__took_next : cifjnl__took_end;
}

// Reads up to ten records; true when the reading is over.
bool cifjnl__initial_dump(cifjnl__ctx_t *c)
{
    if (!zeb_sts_ok(c->status))
        return true;
    for (uint32_t i = 0; i < cifjnl__step_records; i++) {
        uint32_t length = 0;
        uint32_t cls = 0;
        const uint8_t *data = nullptr;
        c->status = jnl_view_next_record(c->channel, &c->read_ctx, &c->je_id, &c->record_nr, cifjnl__read_mask,
                                         c->rec, (uint32_t)sizeof c->rec, &data, &length, &cls, &c->version);
        if (!zeb_sts_ok(c->status))
            return true;
        if (cifjnl__take_record(c, data, length, cls, false) == cifjnl__took_end)
            return true;
    }
    c->progress += cifjnl__step_records;
    return false;
}

// The journal's open-time scan hands over each record it indexes: taken as
// the reading would take it, so that when the scan's index is what the
// reading would go through (nothing was deleted), the records are not read
// a second time.  The records the reading passes over are passed over.
int cifjnl__scan_hook(void *arg, const jnl_je_id_t *je_id, uint16_t record_nr, uint32_t cls, int32_t version,
                      const uint8_t *data, uint32_t length)
{
    auto *c = static_cast<cifjnl__ctx_t *>(arg);
    if ((cls & cifjnl__read_mask) == 0)
        return 0;
    c->je_id = *je_id;
    c->record_nr = record_nr;
    c->version = version;
    c->hooked_records++;
    return cifjnl__take_record(c, data, length, cls, true) == cifjnl__took_next ? 0 : 1;
}

// ---- final states ---------------------------------------------------------------------

void cifjnl__add_tx_counters(cifjnl__stats_t *s, const cifjnl__tx_state_t *t)
{
    const uint32_t *k = t->counters;
    s->send += k[cifjnl__c_enq];
    s->prepare += k[cifjnl__c_prepare];
    s->prepared += k[cifjnl__c_prepared];
    s->vote += k[cifjnl__c_vote];
    s->commit += k[cifjnl__c_commit];
    s->abort += k[cifjnl__c_abort];
    s->pri_done += k[cifjnl__c_pri_done];
    s->sec_done += k[cifjnl__c_sec_done];
    s->pri_forget += k[cifjnl__c_pri_forget];
    s->sec_down += k[cifjnl__c_sec_down];
    s->pri_start += k[cifjnl__c_pri_start];
    s->exception += k[cifjnl__c_exception];
    s->deferred += k[cifjnl__c_deferred];
    s->others += k[cifjnl__c_other];
    for (uint32_t i = 0; i < cifjnl__c_count; i++)
        s->total += k[i];
}

// The names joined by commas, cut at size - 1 characters; returns the
// length.
size_t cifjnl__partition_names(const cifjnl__tx_state_t *t, char *out, size_t size)
{
    out[0] = '\0';
    size_t used = 0;
    for (const cifjnl__link_t *l = t->partitions; l != nullptr && used + 1 < size; l = l->next) {
        if (used != 0)
            out[used++] = ',';
        size_t n = strnlen(l->partition->partname, size - 1 - used);
        std::memcpy(out + used, l->partition->partname, n);
        used += n;
        out[used] = '\0';
    }
    if (used == 0)
        used = (size_t)std::max(0, std::snprintf(out, size, "%s", "<NONE FOUND>"));
    return std::min(used, size - 1);
}

const char *cifjnl__when(cifjnl__ctx_t *c, tim_timblk_t t)
{
    int64_t secs = tim_timblk_secs(&t);
    if (!c->when_known || secs != c->when_secs) {
        tim_timblk_to_string(t, c->when_text, sizeof c->when_text);
        c->when_len = strnlen(c->when_text, sizeof c->when_text - 1);
        c->when_secs = secs;
        c->when_known = true;
    }
    return c->when_text;
}

// Prints up to ten final states; true when every state was taken.
bool cifjnl__final_dump(cifjnl__ctx_t *c)
{
    uint32_t counted = 0;
    const bool print = (c->mask & cifjnl__m_stats) == 0 &&
                       (c->match.class_mask == 0 || (c->match.class_mask & cifjnl__tx_classes) != 0);
    while (c->cursor != nullptr) {
        cifjnl__tx_state_t *t = c->cursor;
        c->cursor = t->next;
        if ((c->mask & cifjnl__m_csn) != 0 && t->csn != c->match.csn)
            continue;
        if ((c->mask & cifjnl__m_final) != 0 && t->final_state != c->match.final_state)
            continue;
        if (t->final_state == zeb_tx_jnl_voted || t->final_state == zeb_tx_jnl_prepare ||
            t->final_state == zeb_tx_jnl_commit)
            c->stats.restart_txns++;
        else if (t->final_state == zeb_tx_jnl_pri_done)
            c->stats.shadow_txns++;
        cifjnl__add_tx_counters(&c->stats, t);
        if (print) {
            uint32_t records = 0;
            for (uint32_t i = 0; i < cifjnl__c_count; i++)
                records += t->counters[i];
            char tid[UTL_TID_TEXT_SIZE];
            char parts[481];
            size_t tid_len = cifjnl__format_tid(t->tx_id, tid);
            size_t parts_len = cifjnl__partition_names(t, parts, sizeof parts);
            char unknown[64];
            const char *state = cifjnl__state_names[0];
            if (t->final_state <= zeb_tx_jnl_prepared)
                state = cifjnl__state_names[t->final_state];
            else {
                std::snprintf(unknown, sizeof unknown, "UNKNOWN (%d)", (int)t->final_state);
                state = unknown;
            }
            // One write for the block, built without printf: the output
            // layer's cost is per call, and a dump prints thousands.
            cifjnl__line_t l;
            l.used = 0;
            cifjnl__put_lit(&l, "\n    TX  #");
            cifjnl__put_number(&l, ++c->tx_number);
            cifjnl__put_lit(&l, "\n\tfacility name   =  ");
            cifjnl__put_n(&l, t->fac_name, t->fac_name_len);
            cifjnl__put_lit(&l, "\n\ttxid            =  ");
            cifjnl__put_n(&l, tid, tid_len);
            cifjnl__put_lit(&l, "\n\tpartition names =  ");
            cifjnl__put_n(&l, parts, parts_len);
            cifjnl__put_lit(&l, "\n\ttx start        =  ");
            (void)cifjnl__when(c, t->tx_start_time);
            cifjnl__put_n(&l, c->when_text, c->when_len);
            cifjnl__put_lit(&l, "\n\tfe user         =  ");
            cifjnl__put_n(&l, t->fe_user, t->fe_user_len);
            cifjnl__put_lit(&l, "\n\tfinal tx state  =  ");
            cifjnl__put(&l, state);
            cifjnl__put_lit(&l, "\n\tnumber of enqs  =  ");
            cifjnl__put_number(&l, (int32_t)t->counters[cifjnl__c_enq]);
            cifjnl__put_lit(&l, "\n\tnum of records  =  ");
            cifjnl__put_number(&l, (int32_t)records);
            cifjnl__put_lit(&l, "\n\tcommit_seq_nr   =  ");
            cifjnl__put_number(&l, (int32_t)t->csn);
            cifjnl__put_lit(&l, "\n");
            cifjnl__end(&l);
            write_lines(l.text, l.used);
        }
        if (++counted == cifjnl__step_records) {
            c->progress += cifjnl__step_records;
            return false;
        }
    }
    return true;
}

// ---- statistics ----------------------------------------------------------------------------

void cifjnl__print_stats_text(const cifjnl__stats_t &s)
{
    write_string(1, "\n\n   Journal Record Statistics\n ===================================\n");
    const struct {
        const char *label;
        uint32_t value;
    } rows[] = {
        {"  total records processed   = ", s.total}, {"   send       = ", s.send},
        {"   prepare    = ", s.prepare},             {"   prepared   = ", s.prepared},
        {"   vote       = ", s.vote},                {"   commit     = ", s.commit},
        {"   abort      = ", s.abort},               {"   pri_done   = ", s.pri_done},
        {"   sec_done   = ", s.sec_done},            {"   pri_forget = ", s.pri_forget},
        {"   sec_down   = ", s.sec_down},            {"   pri_start  = ", s.pri_start},
        {"   dtx_info   = ", s.dtx_info},            {"   partition  = ", s.partition},
        {"   exception  = ", s.exception},           {"   deferred   = ", s.deferred},
        {"   others     = ", s.others},
    };
    for (const auto &r : rows)
        write_formatted("%s %d\n", r.label, (int)r.value);
    write_formatted("\n%s %d\n", " restart recovery txns   = ", (int)s.restart_txns);
    write_formatted("%s %d\n\n", " shadow recovery txns    = ", (int)s.shadow_txns);
}

void cifjnl__print_stats_html(const cifjnl__stats_t &s)
{
    write_string(1, "<TABLE Class=\"ZebShowTable\">\n");
    write_formatted("%s %s %s", "<CAPTION><B>\n", "Journal Record Statistics", "</B></CAPTION>\n");
    const struct {
        const char *cell;
        uint32_t value;
    } rows[] = {
        {"<td>total records processed  </td><td> ", s.total},
        {"<td>send</td><td> ", s.send},
        {"<td>   prepare    </td><td> ", s.prepare},
        {"<td>   vote        </td><td>", s.vote},
        {"<td>   commit     </td><td> ", s.commit},
        {"<td>   abort      </td><td> ", s.abort},
        {"<td>   done as primary (pri_done)   </td><td> ", s.pri_done},
        {"<td>   done on secondary (sec_done)   </td><td> ", s.sec_done},
        {"<td>  forget at primary (pri_forget) </td><td> ", s.pri_forget},
        {"<td>   secondary down (sec_down)   </td><td> ", s.sec_down},
        {"<td>   started as primary (pri_start)  </td><td>", s.pri_start},
        {"<td>dtx_info   </td><td>", s.dtx_info},
        {"<td>partition  </td><td>", s.partition},
        {"<td>exception  </td><td> ", s.exception},
        {"<td>others    </td><td>", s.others},
    };
    const size_t n = sizeof rows / sizeof rows[0];
    for (size_t i = 0; i < n; i++) {
        write_string(2, i % 2 == 0 ? "<TR Class=\"ZebRowOdd\">" : "<TR Class=\"ZebRowEven\">", "\n");
        write_formatted("%s %d %s\n", rows[i].cell, (int)rows[i].value,
                        i + 1 == n ? "</td></TR>\n</table>" : "</td></TR>");
    }
    write_string(1, "<TABLE Class=\"ZebShowTable\">\n");
    write_formatted("%s %s %s", "<CAPTION><B>\n", " Journal Transaction Counts", "</B></CAPTION>\n");
    write_string(2, "<TR Class=\"ZebRowOdd\">", "\n");
    write_formatted("\n%s %d %s\n", "<td>restart recovery txns  </td><td> ", (int)s.restart_txns, "</td></TR>");
    write_string(2, "<TR Class=\"ZebRowEven\">", "\n");
    write_formatted("%s %d %s\n\n", "<td> shadow recovery txns </td><td>", (int)s.shadow_txns,
                    "</td></TR></table>");
}

// ---- the context ----------------------------------------------------------------------------

// Forgets what the reading of the records made (states, partitions, their
// index, the statistics), as before the first record.
void cifjnl__forget_reading(cifjnl__ctx_t *c)
{
    // Most transactions name one partition, held in the state itself: the
    // states are walked only when links were made apart.
    for (cifjnl__tx_state_t *t = c->extra_links != 0 ? c->tx_first : nullptr; t != nullptr; t = t->next) {
        for (cifjnl__link_t *l = t->partitions; l != nullptr;) {
            cifjnl__link_t *ln = l->next;
            if (l != &t->first_link)
                RDM_FREE(env_sbs_cif, l);
            l = ln;
        }
    }
    for (cifjnl__tx_slab_t *slab = c->slabs; slab != nullptr;) {
        cifjnl__tx_slab_t *next = slab->next;
        cifjnl__give_back_slab(slab);
        slab = next;
    }
    for (cifjnl__partition_t *p = c->part_first; p != nullptr;) {
        cifjnl__partition_t *next = p->next;
        RDM_FREE(env_sbs_cif, p);
        p = next;
    }
    if (c->index != nullptr)
        RDM_FREE(env_sbs_cif, c->index);
    c->slabs = nullptr;
    c->part_first = nullptr;
    c->partitions_remembered = 0;
    c->part_matched = false;
    c->part_entry = jnl_je_id_t{};
    c->index = nullptr;
    c->buckets = 0;
    c->seen = nullptr;
    c->unindexed = nullptr;
    c->nr_unindexed = 0;
    c->tx_count = 0;
    c->tx_first = c->tx_last = c->tx_recent = nullptr;
    c->extra_links = 0;
    c->stats = cifjnl__stats_t{};
}

void cifjnl__delete_context(cifjnl__ctx_t *c)
{
    cifjnl__forget_reading(c);
    if (c->handle != 0)
        cifjnl__unregister(c->handle);
    RDM_FREE(env_sbs_cif, c);
}

// The index of the transactions' states, sized for entries.
void cifjnl__make_index(cifjnl__ctx_t *c, uint32_t entries)
{
    if (env_getenv_exists("SLOW_DUMP_JOURNAL") != 0)
        return;
    uint32_t buckets = cifjnl__buckets;
    while (buckets < entries && buckets < (1u << 24))
        buckets *= 2;
    c->index = cifjnl__new_index(buckets);
    c->buckets = buckets;
    if (c->index != nullptr)
        c->seen = reinterpret_cast<uint8_t *>(c->index + buckets);
}

// Whether the request put aside is still the one that asked: its requester
// may have gone, and the slot may hold another request since.
bool cifjnl__request_alive(const cifjnl__ctx_t *c)
{
    return c->req != nullptr && cifcomserv_request_is_queued(c->req) != 0 &&
           c->req->header.request_id[0] == c->request_id[0] && c->req->header.request_id[1] == c->request_id[1] &&
           c->req->header.rq_ipchdl == c->rq_ipchdl;
}

void cifjnl__conclude_dump(cifjnl__ctx_t *c)
{
    if (!c->abandoned) {
        if ((c->mask & cifjnl__m_format) != 0)
            write_string(1, "</PRE>\n");
        if (zeb_sts_same(c->status, JNL_STS_RNF)) {
            if ((c->mask & cifjnl__m_format) != 0)
                cifjnl__print_stats_html(c->stats);
            else
                cifjnl__print_stats_text(c->stats);
        } else if (!zeb_sts_ok(c->status)) {
            (void)cif_signal(c->status);
        }
    }
    if (c->channel_open)
        (void)jnl_close_journal(c->channel);
    c->channel_open = false;
    if (c->req != nullptr && !c->abandoned)
        cifcomserv_send_final_reply_r(c->req, "");
    if (c->locked)
        (void)jam_free_jnl_locks(&c->owner_lock, &c->standby_lock);
    if (c->match.raw != nullptr)
        (void)knl_close_file(c->match.raw);
    c->match.raw = nullptr;
    cifjnl__delete_context(c);
}

// One step; true when the dump concluded.
bool cifjnl__step(cifjnl__ctx_t *c)
{
    if (c->phase == 0) {
        if (cifjnl__initial_dump(c)) {
            c->phase = 1;
            c->progress = 0;
            c->cursor = c->tx_first;
            if ((c->mask & cifjnl__m_stats) == 0 &&
                (c->match.class_mask == 0 || (c->match.class_mask & cifjnl__tx_classes) != 0) &&
                c->tx_first != nullptr)
                write_string(1, "\n\n    Final Tx States\n ===================================\n");
        }
        return false;
    }
    if (cifjnl__final_dump(c)) {
        cifjnl__conclude_dump(c);
        return true;
    }
    return false;
}

// A warning for the requester that does not make the command fail.
void cifjnl__warn(zeb_status_t status)
{
    zeb_status_t before = cifcomserv_get_latest_error();
    (void)cif_signal(status);
    cifcomserv_set_latest_error(before);
}

// Journal files shorter than the blocks their definition gives them were
// cut: the journal reads what is left (and may grow the file back with
// empty blocks), so the loss is told here, before the open.
uint32_t cifjnl__cut_files(const knl_net_full_id_t *own)
{
    jnl_all_disks_description_t defn;
    std::memset(&defn, 0, sizeof defn);
    if (!zeb_sts_ok(jnl_get_journal_defn(own, &defn)))
        return 0;
    uint32_t cut = 0;
    for (uint32_t i = 0; i < defn.nr_disks && i < JNL_MAX_DISKS; i++) {
        const jnl_one_disk_description_t &d = defn.dskdsc[i];
        char path[JNL_FILE_NAME_SIZE + 1];
        size_t n = std::min<size_t>(d.dde_file_name_length, JNL_FILE_NAME_SIZE);
        std::memcpy(path, d.dde_file_name, n);
        path[n] = '\0';
        struct stat st{};
        // The blocks it was made with: a journal grows, it never shrinks.
        if (path[0] == '\0' || ::stat(path, &st) != 0 || d.dde_desi_nr_blox == 0)
            continue;
        uint64_t want = (uint64_t)d.dde_desi_nr_blox * 512u;
        if ((uint64_t)st.st_size >= want)
            continue;
        char shown[JNL_FILE_NAME_SIZE + 1];
        cifjnl__text(shown, path, JNL_FILE_NAME_SIZE);
        write_formatted("Journal file %s is cut short (%llu of %llu bytes): records beyond its end are lost\n", shown,
                        (unsigned long long)st.st_size, (unsigned long long)want);
        cut++;
    }
    return cut;
}

// Opens a /RAW_DATA file where a dump file may go: inside the node's root
// directory, not in its log or journal directories, created new (0600,
// never through a link, never over an existing file).
zeb_status_t cifjnl__open_raw_data(const char *value, FILE **out)
{
    *out = nullptr;
    char named[KNL_FILE_PATH_MAX];
    char path[KNL_FILE_PATH_MAX];
    zeb_status_t s = knl_file_substitute_pid(value, named, sizeof named);
    if (zeb_sts_ok(s))
        s = knl_confine_path(named, path, sizeof path);
    char shown[CDU_VALUE_SIZE];
    cifjnl__text(shown, value, 255);
    if (!zeb_sts_ok(s) || cifremx_protected_output_path(path) != 0) {
        write_string(1, "/RAW_DATA must name a new file in the node's directory, outside its log and journal "
                        "directories\n");
        (void)cif_signal(KNL_STS_ACCDENIED, {shown});
        return KNL_STS_ACCDENIED;
    }
    s = knl_open_private_file(path, 0, out);
    if (!zeb_sts_ok(s)) {
        write_string(1, "/RAW_DATA file exists already or cannot be created\n");
        *out = nullptr;
        (void)cif_signal(KNL_STS_FILEOPEN, {shown});
        return KNL_STS_FILEOPEN;
    }
    return ZEB_STS_OK;
}

// Reads the qualifiers into the context; false when the command ends.
bool cifjnl__read_qualifiers(cifjnl__ctx_t *c)
{
    cifjnl__match_t &m = c->match;
    if (cifjnl__given("FORMAT"))
        c->mask |= cifjnl__m_format;
    const struct {
        const char *label;
        char *buf;
        uint32_t bit;
    } texts[] = {
        {"FACILITY", m.facility, cifjnl__m_facility},
        {"PARTITION", m.partition, cifjnl__m_partition},
        {"USER_NAME", m.user, cifjnl__m_user},
        {"TID", m.tid, cifjnl__m_tid},
    };
    for (const auto &q : texts) {
        if (!cifjnl__given(q.label))
            continue;
        q.buf[0] = '\0';
        (void)cdu_get_value(q.label, q.buf);
        if (q.buf[0] == '\0') {
            (void)cif_signal(ZEB_STS_VALREQ);
            return false;
        }
        c->mask |= q.bit;
    }
    if ((c->mask & cifjnl__m_tid) != 0 && cifjnl__given("MESSAGE_NUMBER")) {
        char value[CDU_VALUE_SIZE];
        for (;;) {
            value[0] = '\0';
            if (cdu_get_value("MESSAGE_NUMBER", value) == CDU_STS_ABSENT)
                break;
            if (std::strcmp(value, "*") == 0) {
                m.nitems = 0;
                while (cdu_get_value("MESSAGE_NUMBER", value) != CDU_STS_ABSENT) {
                }
                break;
            }
            if (m.nitems == CIFJNL_MAX_MSG_NUMBERS) {
                (void)cif_signal(ZEB_STS_TOOMANYSELITM);
                return false;
            }
            uint32_t nr = cifcli_get_uns32(nullptr, 0, UINT32_MAX, 0, value, 4);
            if (cifcomserv_latest_error_failed())
                return false;
            m.msg_numbers[m.nitems++] = nr;
        }
        c->mask |= cifjnl__m_msgnr;
        if (m.nitems == 0)
            c->mask |= cifjnl__m_all_msgs;
        if (cifjnl__given("RAW_DATA")) {
            char name[CDU_VALUE_SIZE] = "";
            (void)cdu_get_value("RAW_DATA", name);
            if (zeb_sts_ok(cifjnl__open_raw_data(name, &m.raw)))
                c->mask |= cifjnl__m_raw;
        }
    }
    if (cifjnl__given("BEFORE")) {
        if (!zeb_sts_ok(cifcli_datetime("BEFORE", &m.before)))
            return false;
        c->mask |= cifjnl__m_before;
    }
    if (cifjnl__given("SINCE")) {
        if (!zeb_sts_ok(cifcli_datetime("SINCE", &m.since)))
            return false;
        c->mask |= cifjnl__m_since;
    }
    if (cifjnl__given("RECORD_CLASS")) {
        m.class_mask = cifjnl__record_class_mask("RECORD_CLASS");
        if (m.class_mask == 0)
            return false;
        c->mask |= cifjnl__m_class | cifjnl__m_full;
    }
    if (cifjnl__given("FINAL_STATE")) {
        char value[CDU_VALUE_SIZE] = "";
        (void)cdu_get_value("FINAL_STATE", value);
        char rest[CDU_VALUE_SIZE];
        while (cdu_get_value("FINAL_STATE", rest) != CDU_STS_ABSENT) {
        }
        for (char *p = value; *p != '\0'; p++)
            *p = (char)std::toupper((unsigned char)*p);
        uint32_t bits = cifjnl_record_class_bit(value);
        bool found = false;
        for (const cifjnl__final_t &f : cifjnl__finals) {
            if ((bits & f.bit) != 0) {
                m.final_state = f.state;
                found = true;
                break;
            }
        }
        if (!found) {
            (void)cif_signal(ZEB_STS_IVKEYW, {value});
            return false;
        }
        c->mask |= cifjnl__m_final;
    }
    if (cifjnl__given("FULL"))
        c->mask |= cifjnl__m_full;
    else if (cifjnl__given("STATISTICS"))
        c->mask |= cifjnl__m_stats;
    if (cifjnl__given("COMMIT_SEQUENCE_NUMBER")) {
        m.csn = cifcli_get_uns32("COMMIT_SEQUENCE_NUMBER", 0, UINT32_MAX, 0, nullptr, 4);
        if (cifcomserv_latest_error_failed())
            return false;
        c->mask |= cifjnl__m_csn;
    }
    return true;
}

// Runs the dump: in steps on the cif event while a request is current,
// else all at once.
void cifjnl__start(cifjnl__ctx_t *c)
{
    // The command server keeps no journal open otherwise: the journal's
    // tables of this process are set up before its first dump.
    static bool started = false;
    if (!started && cifjnl_dumps_running() == 1) {
        jnl_startup();
        started = true;
    }
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    uint32_t cut = cifjnl__cut_files(&own);
    // The records are taken as the open's scan reads them, unless a record
    // is printed (its lines come after what the open says) or written to
    // the raw-data file.
    c->pieces[0] = {cifjnl__hdr_size, c->hdr};
    c->pieces[1] = {cifjnl__body_size, c->rec};
    c->pieces[2] = {0, nullptr};
    const bool hooked = (c->mask & (cifjnl__m_full | cifjnl__m_raw)) == 0;
    if (hooked)
        cifjnl__make_index(c, 0);
    zeb_status_t s = hooked ? jnl_open_journal_to_read_hooked(&own, env_sbs_cif, &c->channel, cifjnl__scan_hook, c)
                            : jnl_open_journal_to_read(&own, env_sbs_cif, &c->channel);
    if (!zeb_sts_ok(s)) {
        (void)cif_signal(s);
        if (c->locked)
            (void)jam_free_jnl_locks(&c->owner_lock, &c->standby_lock);
        if (c->match.raw != nullptr)
            (void)knl_close_file(c->match.raw);
        c->match.raw = nullptr;
        cifjnl__delete_context(c);
        return;
    }
    c->channel_open = true;
    // The journal reads what it can of a damaged file and names each loss
    // in the operator log; the requester learns of it here.
    uint32_t losses = jnl_get_scan_reports(c->channel);
    if (losses != 0)
        write_formatted("The journal file is damaged: %u damaged part(s) were passed over and their records are "
                        "not in this dump (the operator log names them)\n",
                        (unsigned)losses);
    if (losses != 0 || cut != 0)
        (void)cif_signal(ZEB_STS_JOUREADINC);
    if (hooked && jnl_hook_saw_all(c->channel)) {
        // The scan gave every record the reading would give, in its order:
        // the reading is over.
        c->status = ZEB_STS_FATAL(JNL_STS_RNF);
        c->progress = c->hooked_records;
    } else {
        // Something the scan gave was deleted after it (or a record asked
        // for a line): the records are read through as they stand.
        cifjnl__forget_reading(c);
        uint32_t entries = 0;
        (void)jnl_get_entry_count(c->channel, &entries);
        cifjnl__make_index(c, entries);
    }
    if ((c->mask & cifjnl__m_format) != 0)
        write_string(1, "<PRE>\n");
    if (cifcomserv_get_current_req() == nullptr) {
        while (!cifjnl__step(c)) {
        }
        return;
    }
    c->req = cifcomserv_save_cmd_for_later();
    c->request_id[0] = c->req->header.request_id[0];
    c->request_id[1] = c->req->header.request_id[1];
    c->rq_ipchdl = c->req->header.rq_ipchdl;
    (void)cifjnl_register_dump_event();
    zeb_status_t g = evt_gen(env_sbs_cif, CIF_EVT_DUMP_JOURNAL, &c->handle, sizeof c->handle);
    if (!zeb_sts_ok(g)) {
        // No step will come: the dump ends here with the reason.
        cifcomserv_restore_saved_cmd(c->req);
        c->status = g;
        c->phase = 1;
        c->cursor = nullptr;
        cifjnl__conclude_dump(c);
        (void)cifcomserv_save_cmd_for_later();
    }
}

} // namespace

// ---- the interface ------------------------------------------------------------------------

uint32_t cifjnl_record_class_bit(const char *v)
{
    if (v == nullptr || v[0] == '\0')
        return 0;
    switch (v[0]) {
    case 'A':
        return 0x8;
    case 'C':
        return 0x4;
    case 'D':
        return 0x400;
    case 'E':
        return v[1] == 'X' ? 0x200 : 0x1;
    case 'I':
        return 0x10000;
    case 'V':
        return 0x2;
    case 'P':
        if (v[1] == 'A')
            return 0x20000;
        if (std::strncmp(v, "PRI_D", 5) == 0)
            return 0x10;
        if (std::strncmp(v, "PRI_F", 5) == 0)
            return 0x40;
        if (std::strncmp(v, "PRI_S", 5) == 0)
            return 0x100;
        if (std::strcmp(v, "PREPARE") == 0)
            return 0x800;
        return 0;
    case 'S':
        if (std::strncmp(v, "SEN", 3) == 0)
            return 0x1;
        if (std::strncmp(v, "SEC_DON", 7) == 0)
            return 0x20;
        return 0x80;
    default:
        return 0;
    }
}

void cifjnl_hex_dump_line(char *out, size_t size, uint32_t *offset, const uint8_t **cursor, uint32_t *left)
{
    char text[128];
    size_t used = (size_t)std::snprintf(text, sizeof text, " %06X ", (unsigned)*offset);
    uint32_t n = *left < 16 ? *left : 16;
    for (uint32_t i = 0; i < 16; i++) {
        if (i < n)
            used += (size_t)std::snprintf(text + used, sizeof text - used, " %02X", (*cursor)[i]);
        else
            used += (size_t)std::snprintf(text + used, sizeof text - used, "   ");
    }
    used += (size_t)std::snprintf(text + used, sizeof text - used, "  ");
    for (uint32_t i = 0; i < 16 && used + 1 < sizeof text; i++) {
        unsigned char ch = i < n ? (*cursor)[i] : ' ';
        text[used++] = i < n ? (ch >= 32 && ch < 127 ? (char)ch : '.') : ' ';
    }
    text[used] = '\0';
    std::snprintf(out, size, "%s %s\n", "  ", text);
    *cursor += n;
    *left -= n;
    *offset += n;
}

const char *cifjnl_segment_type_name(uint32_t type)
{
    if (type < sizeof cifjnl__segment_names / sizeof cifjnl__segment_names[0])
        return cifjnl__segment_names[type];
    return "?";
}

uint32_t cifjnl_dumps_running(void)
{
    uint32_t n = 0;
    for (const cifjnl__slot_t &s : cifjnl__slots)
        if (s.ctx != nullptr)
            n++;
    return n;
}

zeb_status_t cifjnl_register_dump_event(void)
{
    (void)evt_listen_ex(env_sbs_cif, CIF_EVT_DUMP_JOURNAL, cifjnl_interruptible_dump,
                        "env_sbs_cif cif_evt_dump_journal");
    return ZEB_STS_OK;
}

void cifjnl_interruptible_dump(uint32_t, uint32_t, void *data, uint32_t len)
{
    uint32_t handle = 0;
    if (data == nullptr || len != sizeof handle)
        return;
    std::memcpy(&handle, data, sizeof handle);
    cifjnl__ctx_t *c = cifjnl__lookup(handle);
    if (c == nullptr) {
        ZEB_TRACE(env_sbs_cif, "dump step for no running dump (%08x)", (unsigned)handle);
        return;
    }
    if (!cifjnl__request_alive(c)) {
        // Nobody waits for the output any more: the dump ends quietly.
        ZEB_TRACE(env_sbs_cif, "journal dump abandoned: its requester is gone");
        c->abandoned = true;
        cifjnl__conclude_dump(c);
        return;
    }
    cifcomserv_restore_saved_cmd(c->req);
    if (cifjnl__step(c)) {
        (void)cifcomserv_save_cmd_for_later();
        return;
    }
    (void)cifcomserv_save_cmd_for_later();
    (void)tim_set_timer(env_sbs_cif, CIF_EVT_DUMP_JOURNAL, &c->handle, sizeof c->handle, c->step_secs, nullptr);
}

void cifjournal_dump_journal(void)
{
    cifcomserv_set_latest_error(ZEB_STS_OK);
    if (cifjnl_dumps_running() >= CIFJNL_MAX_DUMPS) {
        write_formatted("at most %u journal dumps run at once\n", (unsigned)CIFJNL_MAX_DUMPS);
        (void)cif_signal(ZEB_STS_TOOMANYOBJ);
        return;
    }
    auto *c = static_cast<cifjnl__ctx_t *>(RDM_CALLOC(env_sbs_cif, sizeof(cifjnl__ctx_t)));
    if (c == nullptr) {
        (void)cif_signal(ZEB_STS_INSVIRMEM);
        return;
    }
    c->status = ZEB_STS_OK;
    c->record_counter = 1;
    // Seconds between two steps: 0, unless a test makes a small journal
    // take long enough to run other commands beside it.
    c->step_secs = (uint32_t)env_atoi_getenv("DUMP_JOURNAL_STEP_SECS", 0, 0, 60);
    if (!cifjnl__read_qualifiers(c)) {
        if (c->match.raw != nullptr)
            (void)knl_close_file(c->match.raw);
        cifjnl__delete_context(c);
        return;
    }
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    if (cifjnl__given("LOCK")) {
        if (!zeb_sts_ok(jam_grab_jnl_lock(&own, &c->owner_lock, &c->standby_lock))) {
            (void)cif_signal(ZEB_STS_JOUINUSE);
            if (c->match.raw != nullptr)
                (void)knl_close_file(c->match.raw);
            cifjnl__delete_context(c);
            return;
        }
        c->locked = true;
        cifjnl__warn(ZEB_STS_JOULOCKED);
    } else {
        // A running ACP always holds the owner lock: the dump then reads
        // what the ACP has written so far, with the warning.
        knl_lksb_t owner{};
        if (zeb_sts_ok(jam_grab_owner_lock(&own, &owner)))
            (void)knl_free_node_lock(&owner);
        else
            cifjnl__warn(ZEB_STS_JOUINUSE);
    }
    c->handle = cifjnl__register(c);
    cifjnl__start(c);
}

zeb_status_t cifverb_dump_journal(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifjournal_dump_journal, CIF_MODE_DIRECT, 1));
    return cif_latest_status();
}
