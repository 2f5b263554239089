// Memory manager: size-class free lists, the four native modes, audit
// records, node counters and the heap usage table.
//
// Everything here runs under the global lock, so there are no locks of our
// own.  The mode and the audit flag are fixed at the first call: the data
// offset of every block depends on them, so they can never change while
// blocks are out.
#include "runtime/rdm_int.h"

#include "knl/knl.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm_emgy.h"

#if defined(ZEB_SANITIZED) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// The header in front of the region stays readable while a block sits on a free list, because the
// list link is stored there. Callers therefore pass h + 1 and the block size less the header.
#define RDM__POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define RDM__UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define RDM__POISON(p, n) ((void)(p), (void)(n))
#define RDM__UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int rdm_g_audit = 0;
uint32_t rdm_g_mode = rdm_mode_freelist;
// These match the fallbacks that rdm__read_settings hands to env_atoi_getenv: no byte bound, at
// least 3 blocks kept, 5 percent of the blocks in use.
rdm_settings_t rdm_g_settings = {0, 3, 5};
// One doubly linked chain per subsystem, newest record first. The records sit inside the audited
// blocks themselves, so a chain is valid only while each block on it is still allocated.
rdm_audit_t *rdm_g_audit_heads[env_nr_subsystems];
uint32_t rdm_g_audit_serial;
rdm_unlisted_t rdm_g_unlisted;
// Each hook may be null. The callers here test for that before using one, and a null free_next is
// treated as a reserve with nothing left to give.
rdm_reserve_hooks_t rdm_g_reserve_hooks = {rdm_reserve_startup, rdm_free_next_resv, rdm_set_memory_state,
                                            rdm_reserve_mb};
char *(*rdm_g_make_title)(const char *text, char *out, size_t size);

rdm_freelist_t small_blocks_freelist;
rdm_freelist_t large_blocks_freelist;
rdm_freelist_t crm_rqe_freelist;

namespace {

// Counting starts here, before any other place has been supplied. rdm_set_counters copies the
// values reached so far to the new place and moves the pointers.
rdm_node_counters_t rdm__local_counters;

// Where each subsystem's four counters start (malloc, bytes, free, bytes);
// subsystems without counters count into a sink nobody reads.
uint32_t rdm__no_counters[4];
// Cached addresses into the current counter block. They must be rebuilt whenever rdm_g_counters
// moves, or the subsystem counts and the totals would go to different blocks.
uint32_t *rdm__sbs_ctr[env_nr_subsystems];

// A marker that cannot be mistaken for a real offset; 0 would not do, since it is a possible
// position of a field in the structure.
constexpr size_t rdm__none = SIZE_MAX;
#define RDM__OFF(x) offsetof(rdm_node_counters_t, rdm_malloc_##x)
// Indexed by subsystem number, so the order of the entries matters. Each offset names the first of
// four words, and rdm__count reaches the other three by index.
constexpr size_t rdm__sbs_ctr_off[env_nr_subsystems] = {
    RDM__OFF(env), RDM__OFF(ddc), RDM__OFF(rdm), RDM__OFF(evt),
    RDM__OFF(ncf), RDM__OFF(nio), RDM__OFF(jnl), rdm__none /* cmd */,
    RDM__OFF(tio), RDM__OFF(err), RDM__OFF(cdu), rdm__none /* bld */,
    RDM__OFF(qrm), RDM__OFF(rsc), RDM__OFF(api), RDM__OFF(crm),
    RDM__OFF(knl), RDM__OFF(fct), RDM__OFF(quo), RDM__OFF(jam),
    rdm__none /* mem */, RDM__OFF(brm), RDM__OFF(cif), RDM__OFF(tim),
    RDM__OFF(utl), RDM__OFF(ipc), RDM__OFF(zeb), RDM__OFF(ios),
    rdm__none /* oor */, rdm__none /* wow */, rdm__none /* wbi */, rdm__none /* orr */,
};
#undef RDM__OFF
static_assert(sizeof(rdm__sbs_ctr_off) / sizeof(rdm__sbs_ctr_off[0]) == env_nr_subsystems);
// The four counters of a subsystem are consecutive words.
static_assert(offsetof(rdm_node_counters_t, rdm_free_api_bytes) ==
              offsetof(rdm_node_counters_t, rdm_malloc_api) + 3 * sizeof(uint32_t));

bool rdm__ready = false;
// Makes a nested rdm_first_call return at once instead of recursing, should the work done in the
// first call come back into the memory manager.
bool rdm__in_first_call = false;
// Computed once from the mode and the audit flag. Allocation adds it to the block start and free
// subtracts it from the data pointer, so both must see the same value.
size_t rdm__lead = sizeof(rdm_fl_hdr_t); // block start to data

#ifdef ZEB_FAULT_INJECTION
// The number of coming system allocations that still have to fail. With 2, the next two calls
// return null and the third goes to malloc again.
uint32_t rdm__fail_allocs = 0;
#endif

// The C library's allocator: the only place where blocks come from.
inline void *rdm__os_alloc(size_t n)
{
#ifdef ZEB_FAULT_INJECTION
    if (__builtin_expect(rdm__fail_allocs != 0, 0)) {
        rdm__fail_allocs--;
        errno = ENOMEM;
        return nullptr;
    }
#endif
    return std::malloc(n);
}

// A subsystem number out of range is redirected to env_sbs_cmd, which has no counters of its own,
// so the count ends in the sink and not beyond the array. For a free, which is 2 and the words
// touched are c[2] and c[3].
inline void rdm__count(uint32_t sbs, int which, uint32_t bytes)
{
    // which: 0 allocation, 2 free
    uint32_t *c = rdm__sbs_ctr[sbs < env_nr_subsystems ? sbs : env_sbs_cmd];
    c[which] += 1;
    c[which + 1] += bytes;
}

void rdm__wire_counters(rdm_node_counters_t *ctrs)
{
    rdm_g_counters = ctrs;
    for (uint32_t s = 0; s < env_nr_subsystems; s++)
        rdm__sbs_ctr[s] = rdm__sbs_ctr_off[s] == rdm__none
                              ? rdm__no_counters
                              : reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(ctrs) +
                                                             rdm__sbs_ctr_off[s]);
}

// A granularity of 0 marks a list whose block size is not known yet. rdm__free_freelists skips
// such a list, which also keeps it from dividing by a zero block size.
void rdm__init_list(rdm_freelist_t *fl, uint32_t granularity, uint32_t nclasses)
{
    std::memset(fl, 0, sizeof *fl);
    fl->granularity = granularity;
    fl->nclasses = nclasses;
}

[[noreturn]] void rdm__die(const char *text, const char *routine, uint32_t line)
{
    knl_bugcheck(text, routine, __FILE__, line);
    std::abort(); // knl_bugcheck does not come back from an internal error
}

#define RDM__ASSERT(cond, text)                                                \
    do {                                                                       \
        if (__builtin_expect(!(cond), 0))                                      \
            knl_assert_failed((text), __func__, __FILE__, __LINE__);           \
    } while (0)

// Reads errno for the message, so nothing that could change it may run between the failed malloc
// and this call. The 128 character limit on the error text keeps the whole message inside the
// buffer.
[[noreturn]] void rdm__os_out_of_memory(size_t size, uint32_t line)
{
    char text[256];
    std::snprintf(text, sizeof text, "out of memory malloc(%u), %.128s", (unsigned)size,
                  std::strerror(errno));
    rdm__die(text, "rdm_malloc_typed", line);
}

const char *rdm__process_kind(uint32_t role)
{
    switch (role) {
    case env_role_application: return "ZEB application";
    case env_role_cli: return "ZEB CLI";
    case env_role_comserv: return "command server";
    case env_role_zebd: return "ZEB daemon";
    default: return "unidentified ZEB process";
    }
}

// Mode 0's way to the system allocator: on failure empty the free lists,
// then (ACP) give back reserve blocks one at a time, then give up.
void *rdm__malloc(size_t size)
{
    // Each retry follows a release of memory: first whatever the free lists hold, then a reserve
    // block. When neither yields anything the process ends, so callers never see a null pointer.
    for (;;) {
        void *p = rdm__os_alloc(size);
        if (p != nullptr) {
            rdm_g_counters->rdm_malloc_os += 1;
            rdm_g_counters->rdm_malloc_os_bytes += (uint32_t)size;
            return p;
        }
        // Returns 0 only when no list has a block left, and only then is the reserve touched.
        if (rdm_trim_all_freelists() != 0)
            continue;
        char text[256];
        uint32_t role = env_get_process_role();
        if (role == env_role_acp) {
            // A result of 3 means that nothing was given back and leads to the final message. Any
            // other result is taken as a release and the allocation is tried again.
            int r = rdm_g_reserve_hooks.free_next ? rdm_g_reserve_hooks.free_next() : 3;
            if (r != 3) {
                if (rdm_g_reserve_hooks.set_memory_state)
                    rdm_g_reserve_hooks.set_memory_state(0);
                continue;
            }
            std::snprintf(text, sizeof text,
                          "The ZEBACP used up available heap memory and could not allocate %lu bytes. "
                          "Approximate heap usage total is %.2f megabytes.",
                          (unsigned long)size, rdm_heap_usage_approx_mb());
        } else {
            std::snprintf(text, sizeof text,
                          "The %s used up available heap memory and could not allocate %lu bytes. "
                          "Approximate heap usage total is %.2f megabytes.",
                          rdm__process_kind(role), (unsigned long)size, rdm_heap_usage_approx_mb());
        }
        rdm__die(text, "rdm__malloc", __LINE__);
    }
}

// The bytes must equal what was added to rdm_malloc_os_bytes for this block, or the net heap
// figure drifts. For a listed block that is the rounded class size, not the size asked for.
inline void rdm__os_free_counted(void *block, uint32_t bytes)
{
    std::free(block);
    rdm_g_counters->rdm_free_os += 1;
    rdm_g_counters->rdm_free_os_bytes += bytes;
}

// Class c of list fl for a total; the two fixed lists divide by constants.
inline uint32_t rdm__class_of(const rdm_freelist_t *fl, uint32_t total)
{
    // Subtracting 1 puts an exact multiple in the lower class: in the small list a total of 200
    // gives class 0 and 201 gives class 1. The total includes the header and so is never 0. The
    // constants must agree with the granularities set in rdm__read_settings.
    if (fl == &small_blocks_freelist)
        return (total - 1) / 200u;
    if (fl == &large_blocks_freelist)
        return (total - 1) / 4100u;
    return (total - 1) / fl->granularity;
}

// A block for total bytes; *allocated gets what it really occupies.
inline rdm_fl_hdr_t *rdm__get_from_freelist(rdm_freelist_t *fl, uint32_t total, uint32_t *allocated)
{
    uint32_t c = rdm__class_of(fl, total);
    // A class number at or past nclasses means the block is too large for the list. In the large
    // list, 73800 bytes still fall in class 17, while 73801 give 18 and take the unlisted path.
    if (__builtin_expect(c < fl->nclasses, 1)) {
        fl->requests[c] += 1;
        // Both counters only grow and may wrap; the unsigned difference stays right across a wrap.
        uint32_t in_use = fl->requests[c] - fl->returns[c];
        if (in_use > fl->max_in_use[c])
            fl->max_in_use[c] = in_use;
        *allocated = (c + 1) * fl->granularity;
        rdm_fl_hdr_t *h = fl->freelist[c];
        // The most recently returned block is handed out first. Its contents are left over from
        // the previous user, which is why the calloc forms have to clear it.
        if (h != nullptr) {
            fl->freelist[c] = h->link;
            fl->free_count[c] -= 1;
            RDM__UNPOISON(h + 1, *allocated - sizeof *h);
            return h;
        }
        fl->allocator_calls[c] += 1;
        return static_cast<rdm_fl_hdr_t *>(rdm__malloc(*allocated));
    }
    // Unlisted blocks are not rounded up, and they go back to the C library as soon as they are
    // freed.
    rdm_g_unlisted.allocs += 1;
    rdm_g_unlisted.alloc_bytes += total;
    *allocated = total;
    return static_cast<rdm_fl_hdr_t *>(rdm__malloc(total));
}

inline void rdm__return_to_freelist(rdm_fl_hdr_t *h, rdm_freelist_t *fl, uint32_t total, uint32_t c)
{
    if (__builtin_expect(c < fl->nclasses, 1)) {
        fl->returns[c] += 1;
        // Pushing at the head is what lets rdm__free recognise a block that is freed twice in a
        // row.
        h->link = fl->freelist[c];
        fl->freelist[c] = h;
        fl->free_count[c] += 1;
        // In sanitizer builds a block on a free list is off limits, so that a
        // use after free is caught here as it would be in the C library.
        RDM__POISON(h + 1, (c + 1) * fl->granularity - sizeof *h);
        // Trimming is spread out: every 1002nd return to the object.
        if (__builtin_expect(fl->return_counter > 1000, 0)) {
            fl->return_counter = 0;
            // With all set to 0 the pass leaves a working stock in every class. It covers only the
            // list whose counter ran over.
            rdm__free_freelists(fl, 0);
        } else {
            fl->return_counter += 1;
        }
        return;
    }
    rdm_g_unlisted.frees += 1;
    rdm_g_unlisted.free_bytes += total;
    rdm__os_free_counted(h, total);
}

// The record lies in the block just in front of the data, so it needs no allocation of its own and
// ends with the block. Linking it in takes constant time, however many blocks are out.
void rdm__remember_memdata(void *arec, uint32_t sbs, int32_t dtype, void *data, const char *file,
                           uint32_t line, uint32_t allocated, uint32_t required, uint32_t requested)
{
    rdm_audit_t *a = static_cast<rdm_audit_t *>(arec);
    if (sbs >= env_nr_subsystems)
        sbs = env_sbs_cmd;
    a->prev = nullptr;
    a->next = rdm_g_audit_heads[sbs];
    if (a->next != nullptr)
        a->next->prev = a;
    rdm_g_audit_heads[sbs] = a;
    a->data = data;
    // The forms without audit information pass a null file; the substitute gives readers of the
    // record a string in every case.
    a->file = file != nullptr ? file : "(unknown)";
    a->dtype = dtype;
    a->allocated = allocated;
    a->required = required;
    a->requested = requested;
    a->line = line;
    a->sbs = sbs;
    // 0 stands for "no record" in a dump's link words, so it is skipped.
    if (++rdm_g_audit_serial == 0)
        rdm_g_audit_serial = 1;
    a->serial = rdm_g_audit_serial;
    a->flags = 0;
}

// Must run while the block is still owned by the caller, since it writes into the block and into
// its neighbours' records. The head is chosen by a->sbs, which was already brought into range when
// the record was made.
void rdm__forget_memdata(void *arec)
{
    rdm_audit_t *a = static_cast<rdm_audit_t *>(arec);
    if (a->prev != nullptr)
        a->prev->next = a->next;
    else
        rdm_g_audit_heads[a->sbs] = a->next;
    if (a->next != nullptr)
        a->next->prev = a->prev;
    a->prev = a->next = nullptr;
    a->data = nullptr;
}

// Modes 1 to 4: straight from the C library.
void *rdm__alloc_native(uint32_t sbs, int32_t dtype, size_t size, const char *file, uint32_t line)
{
    const size_t audit = rdm_g_audit ? sizeof(rdm_audit_t) : 0;
    if (rdm_g_mode == rdm_mode_native) {
        // A request for 0 bytes still asks for one, because malloc(0) may return null and that
        // would look like running out of memory.
        size_t n = (size != 0 ? size : 1) + audit;
        unsigned char *block = static_cast<unsigned char *>(rdm__os_alloc(n));
        if (block == nullptr)
            rdm__os_out_of_memory(size, __LINE__);
        void *data = block + audit;
        // This mode has no block header and updates no counters; the audit record, when enabled,
        // is all that is known about the block.
        if (rdm_g_audit)
            rdm__remember_memdata(block, sbs, dtype, data, file, line, (uint32_t)n,
                                  (uint32_t)(size + audit), (uint32_t)size);
        return data;
    }
    // Leaves 256 bytes of room for the header, the trailer and the audit record, so that n still
    // fits the 32-bit counters and record fields it is cast to.
    if (size > UINT32_MAX - 256)
        rdm__os_out_of_memory(size, __LINE__);
    size_t n = size + sizeof(rdm_os_hdr_t) + rdm_k_trailer + audit;
    unsigned char *block = static_cast<unsigned char *>(rdm__os_alloc(n));
    if (block == nullptr)
        rdm__os_out_of_memory(size, __LINE__);
    // Has to come before the header is written, as it covers the whole block. The pattern makes
    // reads of data that was never set show up.
    if (rdm_g_mode == rdm_mode_native_fill)
        std::memset(block, 0xCD, n);
    rdm_os_hdr_t *h = reinterpret_cast<rdm_os_hdr_t *>(block);
    h->size = (uint32_t)size;
    h->sbs = sbs;
    // The lead is computed from rdm_fl_hdr_t, while the header here is an rdm_os_hdr_t. The two
    // must have the same size, or the record at h + 1 would not end where the data starts.
    unsigned char *data = block + rdm__lead;
    // The guard follows the last data byte directly and may be unaligned, hence the memcpy. Room
    // for the trailer is reserved in the modes without a guard too, so the free side can use one
    // size formula.
    if (rdm_g_mode >= rdm_mode_native_guard) {
        const uint32_t guard = rdm_k_guard;
        std::memcpy(data + size, &guard, sizeof guard);
    }
    // The subsystem and overall counters take the size asked for, while the system counters take
    // the full block with header, trailer and record.
    rdm__count(sbs, 0, (uint32_t)size);
    rdm_g_counters->rdm_malloc_all += 1;
    rdm_g_counters->rdm_malloc_all_bytes += (uint32_t)size;
    rdm_g_counters->rdm_malloc_os += 1;
    rdm_g_counters->rdm_malloc_os_bytes += (uint32_t)n;
    if (rdm_g_audit)
        rdm__remember_memdata(h + 1, sbs, dtype, data, file, line, (uint32_t)n, (uint32_t)n,
                              (uint32_t)size);
    return data;
}

void rdm__free_native(uint32_t sbs, void *p)
{
    RDM__ASSERT(p != nullptr, "buffer_from_rdm_malloc");
    unsigned char *data = static_cast<unsigned char *>(p);
    if (rdm_g_mode == rdm_mode_native) {
        if (rdm_g_audit)
            rdm__forget_memdata(rdm_audit_of(p));
        std::free(data - (rdm_g_audit ? sizeof(rdm_audit_t) : 0));
        return;
    }
    rdm_os_hdr_t *h = reinterpret_cast<rdm_os_hdr_t *>(data - rdm__lead);
    // Memory must be freed under the subsystem that allocated it. The check relies on the header
    // in front of the data being intact.
    RDM__ASSERT(h->sbs == sbs, "buffer_obtained_from_malloc->h.sbs == sbs");
    uint32_t size = h->size;
    if (rdm_g_mode >= rdm_mode_native_guard) {
        uint32_t guard;
        std::memcpy(&guard, data + size, sizeof guard);
        RDM__ASSERT(guard == rdm_k_guard, "heap_buffer_bounds_intact");
        // Clearing the guard means the trailer no longer passes as intact once the block has been
        // given up.
        guard = 0;
        std::memcpy(data + size, &guard, sizeof guard);
    }
    if (rdm_g_audit)
        rdm__forget_memdata(rdm_audit_of(p));
    size_t n = size + sizeof(rdm_os_hdr_t) + rdm_k_trailer + (rdm_g_audit ? sizeof(rdm_audit_t) : 0);
    // The size was read into a local above and is still needed for the counters. The value 32 lies
    // outside the subsystem numbers 0 to 31 of the counter table, so a stale header does not match
    // a real owner.
    h->size = 0x7FFFFFFFu;
    h->sbs = 32;
    rdm__count(sbs, 2, size);
    rdm_g_counters->rdm_free_all += 1;
    rdm_g_counters->rdm_free_all_bytes += size;
    rdm__os_free_counted(h, (uint32_t)n);
}

// The common allocator; file is NULL for the plain forms.
inline void *rdm__alloc(uint32_t sbs, int32_t dtype, size_t size, const char *file, uint32_t line)
{
    if (__builtin_expect(!rdm__ready, 0))
        rdm_first_call();
    if (__builtin_expect(rdm_g_mode != rdm_mode_freelist, 0))
        return rdm__alloc_native(sbs, dtype, size, file, line);

    // Keeps the sum with the lead from wrapping in 32 bits; a wrapped total would select a tiny
    // class for a huge request.
    if (__builtin_expect(size > UINT32_MAX - 1024, 0))
        rdm__os_out_of_memory(size, __LINE__);
    uint32_t total = (uint32_t)(size + rdm__lead);
    rdm_freelist_t *fl;
    if (__builtin_expect(dtype == rdm_k_crm_rqe_dtype, 0)) {
        fl = &crm_rqe_freelist;
        // The request element's size is known only once the engine has
        // registered it: the first one fixes the class.
        if (fl->granularity == 0 && fl->requests[0] == 0)
            fl->granularity = total;
        // This list has a single class, so all its blocks must have one size. A request element of
        // another size stops here before it can receive a block that is too small.
        RDM__ASSERT(total == fl->granularity, "alloc_size == crm_rqe_freelist.granularity");
    } else {
        // rdm__free repeats this choice from the stored total, so both must use the same limit and
        // the same dtype test.
        fl = total <= rdm_k_small_max_total ? &small_blocks_freelist : &large_blocks_freelist;
    }
    uint32_t allocated;
    rdm_fl_hdr_t *h = rdm__get_from_freelist(fl, total, &allocated);
    // The only record of the block's size in this mode; freeing derives the list, the class and
    // the counts from it.
    h->total = total;
    h->spare = 0;
    // Counts the total and not the class size. A total of 250 adds 250 here, while the system
    // counters grew by 400 if the block had to come from malloc.
    rdm__count(sbs, 0, total);
    rdm_g_counters->rdm_malloc_all += 1;
    rdm_g_counters->rdm_malloc_all_bytes += total;
    void *data = reinterpret_cast<unsigned char *>(h) + rdm__lead;
    if (rdm_g_audit)
        rdm__remember_memdata(h + 1, sbs, dtype, data, file, line, allocated, total, (uint32_t)size);
    return data;
}

inline void rdm__free(uint32_t sbs, int32_t dtype, void *p)
{
    if (__builtin_expect(rdm_g_mode != rdm_mode_freelist, 0)) {
        rdm__free_native(sbs, p);
        return;
    }
    RDM__ASSERT(p != nullptr, "ptr != ((void *)0)");
    rdm_fl_hdr_t *h = reinterpret_cast<rdm_fl_hdr_t *>(static_cast<unsigned char *>(p) - rdm__lead);
    // Taken out before the block is returned, because the header is then used for the list link.
    uint32_t total = h->total;
    rdm_freelist_t *fl;
    if (__builtin_expect(dtype == rdm_k_crm_rqe_dtype, 0)) {
        fl = &crm_rqe_freelist;
        RDM__ASSERT(total == fl->granularity, "alloc_size == crm_rqe_freelist.granularity");
    } else {
        fl = total > rdm_k_small_max_total ? &large_blocks_freelist : &small_blocks_freelist;
    }
    // A block freed twice in a row is still the head of its class list.
    uint32_t c = rdm__class_of(fl, total);
    // The class test comes first so that an unlisted block does not index past the list heads.
    RDM__ASSERT(c >= fl->nclasses || h != fl->freelist[c], "ptr != freelist -> freelist[freelist_idx]");
    // Has to precede the return to the list: in sanitizer builds the record is off limits
    // afterwards, and an unlisted block is already gone.
    if (rdm_g_audit)
        rdm__forget_memdata(h + 1);
    rdm__count(sbs, 2, total);
    rdm_g_counters->rdm_free_all += 1;
    rdm_g_counters->rdm_free_all_bytes += total;
    rdm__return_to_freelist(h, fl, total, c);
}

void rdm__read_settings(void)
{
    uint32_t role = env_get_process_role();
    // Applications and the port daemon never audit.
    int audit = 0;
    // Among these roles auditing is on unless AUDIT_MEMORY turns it off.
    if (role == env_role_cli || role == env_role_comserv || role == env_role_acp)
        audit = env_atoi_getenv("AUDIT_MEMORY", 1, 0, 1);
    rdm_g_audit = audit;
    rdm_g_mode = (uint32_t)env_atoi_getenv("USE_NATIVE_MALLOC", 0, 0, 4);
    rdm_g_settings.free_list_max_bytes = (uint32_t)env_atoi_getenv("FREE_LIST_MAX_BYTES", 0, 0, 2147483647);
    rdm_g_settings.free_list_min = (uint32_t)env_atoi_getenv("FREE_LIST_MIN", 3, 0, 1024);
    rdm_g_settings.free_list_min_percent = (uint32_t)env_atoi_getenv("FREE_LIST_MIN_PERCENT", 5, 0, 1024);

    const size_t audit_size = audit ? sizeof(rdm_audit_t) : 0;
    // In mode 1 the data starts at the block itself, or right after the audit record. All other
    // modes put a header in front of both.
    rdm__lead = (rdm_g_mode == rdm_mode_native ? 0 : sizeof(rdm_fl_hdr_t)) + audit_size;

    // The 21 classes run from 200 to 4200 bytes, and the 18 classes of the large list from 4100 to
    // 73800, both including the lead.
    rdm__init_list(&small_blocks_freelist, 200, 21);
    rdm__init_list(&large_blocks_freelist, 4100, 18);
    // Granularity fixed by the first request element (see rdm__alloc).
    rdm__init_list(&crm_rqe_freelist, 0, 1);
    std::memset(rdm_g_audit_heads, 0, sizeof rdm_g_audit_heads);
}

} // namespace

rdm_node_counters_t *rdm_g_counters = &rdm__local_counters;

void rdm_first_call(void)
{
    if (rdm__ready || rdm__in_first_call)
        return;
    rdm__in_first_call = true;
    // The counters are wired before the settings are read, so the cached pointers are valid by
    // then. The ready flag follows last, when the lead and the lists are usable.
    rdm__wire_counters(rdm_g_counters);
    rdm__read_settings();
    rdm__ready = true;
    rdm__in_first_call = false;
}

void rdm_set_counters(rdm_node_counters_t *where)
{
    // Copying a block onto itself would change nothing, and a null pointer keeps the current
    // place. The block passed in must stay valid as long as it is in use for counting.
    if (where == nullptr || where == rdm_g_counters)
        return;
    *where = *rdm_g_counters;
    rdm__wire_counters(where);
}

void *rdm_malloc_typed(uint32_t sbs, int32_t dtype, size_t size)
{
    return rdm__alloc(sbs, dtype, size, nullptr, 0);
}

// The dtype must be the one given at allocation: it alone decides whether the block belongs to the
// request element list.
void rdm_free_typed(uint32_t sbs, int32_t dtype, void *p)
{
    rdm__free(sbs, dtype, p);
}

void *rdm_malloc_noaudit(uint32_t sbs, size_t size)
{
    return rdm__alloc(sbs, 0, size, nullptr, 0);
}

void *rdm_malloc_audit(uint32_t sbs, size_t size, const char *file, uint32_t line)
{
    return rdm__alloc(sbs, 0, size, file, line);
}

void *rdm_calloc_noaudit(uint32_t sbs, size_t size)
{
    void *p = rdm__alloc(sbs, 0, size, nullptr, 0);
    // Clearing is needed on each call, since a block taken from a free list or from malloc may
    // hold old data.
    std::memset(p, 0, size);
    return p;
}

void *rdm_calloc_audit(uint32_t sbs, size_t size, const char *file, uint32_t line)
{
    void *p = rdm__alloc(sbs, 0, size, file, line);
    std::memset(p, 0, size);
    return p;
}

void rdm_free_noaudit(uint32_t sbs, void *p)
{
    rdm__free(sbs, 0, p);
}

void rdm_free_audit(uint32_t sbs, void *p)
{
    rdm__free(sbs, 0, p);
}

// Internal entry for typed records: dtype and the caller's file and line.
void *rdm__alloc_typed_at(uint32_t sbs, int32_t dtype, size_t size, const char *file, uint32_t line)
{
    return rdm__alloc(sbs, dtype, size, file, line);
}

uint32_t rdm__free_freelists(rdm_freelist_t *fl, int all)
{
    rdm_g_counters->rdm_free_freelists += 1;
    std::time_t start = std::time(nullptr);
    uint32_t freed = 0;
    for (uint32_t c = 0; c < fl->nclasses && fl->granularity != 0; c++) {
        const uint32_t block_size = (c + 1) * fl->granularity;
        // The stock to keep follows the demand: with the default settings, 50 blocks in use give 2
        // by percentage, which the minimum raises to 3.
        const uint32_t in_use = fl->requests[c] - fl->returns[c];
        uint32_t keep = 0;
        if (!all) {
            // The percentage goes through the single-precision constant, as
            // it always has: 5 % of 100 blocks keeps 4.
            keep = (uint32_t)((double)rdm_g_settings.free_list_min_percent * (double)0.01f * (double)in_use);
            if (keep < rdm_g_settings.free_list_min)
                keep = rdm_g_settings.free_list_min;
        }
        // A nonzero byte bound releases at most that many bytes' worth of
        // blocks, but at least one block, so that a pass always progresses.
        uint32_t limit = 0;
        if (rdm_g_settings.free_list_max_bytes != 0) {
            // With a bound of 1000 bytes, a class of 200-byte blocks may release 5 per pass, while
            // a class of 2000-byte blocks gets 0 here and is raised to 1. The bound applies to
            // each class separately.
            limit = rdm_g_settings.free_list_max_bytes / block_size;
            if (limit == 0)
                limit = 1;
        }
        ZEB_TRACE(env_sbs_rdm, "List index %u, usage %u, initial depth %u, target depth %u, limit %u", c,
                  in_use, fl->free_count[c], keep, limit);
        uint32_t released = 0;
        while (fl->free_count[c] > keep && (limit == 0 || released < limit)) {
            rdm_fl_hdr_t *h = fl->freelist[c];
            fl->freelist[c] = h->link;
            fl->free_count[c] -= 1;
            fl->system_frees[c] += 1;
            // The block must be accessible again before it goes to the C library, and the link
            // must be read before that, as h is invalid afterwards.
            RDM__UNPOISON(h + 1, block_size - sizeof *h);
            rdm__os_free_counted(h, block_size);
            released++;
        }
        freed += released;
    }
    unsigned long elapsed = (unsigned long)(std::time(nullptr) - start);
    ZEB_TRACE(env_sbs_rdm, "Exit, blocks freed: %u, elapsed %lu s", freed, elapsed);
    // Times are whole seconds, so this reports a pass in which the C library took noticeably long
    // to take the blocks back.
    if (elapsed > 2)
        ERR_LOG(ZEB_STS_OSFREETHRASH, freed, (unsigned)elapsed);
    return freed;
}

uint32_t rdm_trim_all_freelists(void)
{
    // Passing 1 sets the stock to keep to 0, but the byte bound still holds, so one call may leave
    // blocks behind. rdm__malloc copes by calling again after each failed attempt until the result
    // is 0.
    uint32_t n = rdm__free_freelists(&small_blocks_freelist, 1);
    n += rdm__free_freelists(&large_blocks_freelist, 1);
    n += rdm__free_freelists(&crm_rqe_freelist, 1);
    return n;
}

void rdm_reserve_init(void)
{
    if (rdm_g_reserve_hooks.startup != nullptr)
        rdm_g_reserve_hooks.startup();
}

double rdm_heap_usage_approx_mb(void)
{
    // Blocks waiting on free lists are included, because only a real free lowers this figure. The
    // unsigned difference survives a wrap of either counter.
    uint32_t net = rdm_g_counters->rdm_malloc_os_bytes - rdm_g_counters->rdm_free_os_bytes;
    double mb = (double)net / 1048576.0;
    if (env_get_process_role() == env_role_acp && rdm_g_reserve_hooks.reserve_mb != nullptr)
        mb += rdm_g_reserve_hooks.reserve_mb();
    return mb;
}

// ---------------------------------------------------------------------
// Heap usage table
// ---------------------------------------------------------------------
namespace {

size_t rdm__stdout_write(cifshow_dump_sink_t *, const char *text)
{
    std::fputs(text, stdout);
    return std::strlen(text);
}

// Running sums over the lists; the caller zeroes them once and passes the same object for each
// list.
struct rdm__totals_t {
    uint32_t requests, calls, frees, in_use, free_count, bytes;
};

void rdm__show_list(cifshow_dump_sink_t *sink, const char *title, const rdm_freelist_t *fl,
                    rdm__totals_t *t)
{
    sink->write(sink, title);
    sink->write(sink, "     Index Block size  Frequency   malloc()     free()     In use        Max       Free      Bytes\n");
    for (uint32_t c = 0; c < fl->nclasses; c++) {
        uint32_t size = (c + 1) * fl->granularity;
        uint32_t in_use = fl->requests[c] - fl->returns[c];
        // Blocks on the free list count as allocated, at full class size: 3 in use and 2 free of
        // 400 bytes give 2000.
        uint32_t bytes = size * (in_use + fl->free_count[c]);
        rdm_sink_printf(sink, "%10u %10u %10u %10u %10d %10u %10d %10d %10u\n", c, size, fl->requests[c],
                         fl->allocator_calls[c], (int)fl->system_frees[c], in_use, (int)fl->max_in_use[c],
                         (int)fl->free_count[c], bytes);
        t->requests += fl->requests[c];
        t->calls += fl->allocator_calls[c];
        t->frees += fl->system_frees[c];
        t->in_use += in_use;
        t->free_count += fl->free_count[c];
        t->bytes += bytes;
    }
}

} // namespace

namespace {

void rdm__heap_table(cifshow_dump_sink_t *sink)
{
    const bool html = sink->format == 2;
    if (html)
        sink->write(sink, "<PRE>\n");
    sink->write(sink, "\n");
    char title[256];
    if (rdm_g_make_title != nullptr) {
        rdm_g_make_title("Heap memory usage", title, sizeof title);
    } else {
        char when[64] = "";
        std::time_t now = std::time(nullptr);
        // If the local time cannot be had, the string stays empty and the title is printed without
        // a date.
        if (const std::tm *tmv = std::localtime(&now))
            std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", tmv);
        std::snprintf(title, sizeof title, "%s on node %s%s at %s", "Heap memory usage", "node?", "", when);
    }
    sink->write(sink, title);
    sink->write(sink, "\n\n");
    sink->write(sink,
                "Columns are:\n    Block index\n    Block size, in bytes\n"
                "    Frequency, the number of times a block of this size was requested\n"
                "    malloc(), the number of calls made to malloc to satisfy block requests\n"
                "    free(), the number of calls made to free to relinquish blocks\n"
                "    In use, the number of such blocks currently in use by ZEB\n"
                "    Max, the maximum number of blocks in use at any time\n"
                "    Free, the number of blocks currently on the free list\n"
                "    the net number of bytes currently allocated\n\n");
    rdm__totals_t t = {};
    rdm__show_list(sink, "Small Block List:\n", &small_blocks_freelist, &t);
    rdm__show_list(sink, "Large Block List:\n", &large_blocks_freelist, &t);
    rdm__show_list(sink, "CRM RQE List:\n", &crm_rqe_freelist, &t);
    const rdm_unlisted_t &u = rdm_g_unlisted;
    // Each unlisted request is one call to malloc, so the same number fills the frequency and
    // malloc columns. There is no free list and no recorded maximum, so those columns stay blank.
    rdm_sink_printf(sink, "Unlisted              %10u %10u %10u %10u                       %10u\n", u.allocs,
                     u.allocs, u.frees, u.allocs - u.frees, u.alloc_bytes - u.free_bytes);
    // The unlisted blocks are added here, as the sums from rdm__show_list cover only the three
    // lists. No maximum is shown, since the classes may have peaked at different times.
    rdm_sink_printf(sink, "Totals                %10u %10u %10u %10u            %10u %10u\n",
                     t.requests + u.allocs, t.calls + u.allocs, t.frees + u.frees,
                     t.in_use + (u.allocs - u.frees), t.free_count, t.bytes + (u.alloc_bytes - u.free_bytes));
    if (html)
        sink->write(sink, "</PRE>\n");
}

} // namespace

void rdm_show_heap_usage(void *, cifshow_dump_sink_t *sink)
{
    rdm__heap_table(sink);
    sink->write(sink, "\nNB: RDM node counters are displayed by ENV\n\n");
}

void rdm_print_heap_usage(void)
{
    // Format 1 leaves out the PRE tags, and the writer ignores its sink argument, so the null
    // context is never used.
    cifshow_dump_sink_t sink = {rdm__stdout_write, nullptr, 1};
    rdm__heap_table(&sink);
}

#ifdef ZEB_FAULT_INJECTION
void rdm_test_fail_allocs(uint32_t n)
{
    rdm__fail_allocs = n;
}

void rdm__reset_records(void);

void rdm_test_reinit(void)
{
    // Without this rdm_first_call would return at once and the settings would not be read again.
    // Blocks from before the call must not be freed afterwards, because the mode and the lead may
    // have changed.
    rdm__ready = false;
    rdm__local_counters = rdm_node_counters_t{};
    rdm_g_unlisted = rdm_unlisted_t{};
    rdm_g_audit_serial = 0;
    // Points counting back at the local block, in case rdm_set_counters had moved it elsewhere.
    rdm__wire_counters(&rdm__local_counters);
    rdm__reset_records();
    rdm_first_call();
}
#endif
