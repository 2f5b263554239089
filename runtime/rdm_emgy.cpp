// Emergency memory reserve of the ACP: blocks taken at start-up and given
// back one at a time when the heap runs out, the emergency mode they switch
// on, and the timer that refills the reserve.
//
// The blocks are taken from the C library's heap and never touched: on
// this platform untouched memory still counts against the address-space
// limit and the commit charge, which is what makes an allocation fail, and
// touching it would only waste resident pages.
#include "runtime/rdm_emgy.h"

#include "knl/knl.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/rdm_index.h"
#include "runtime/tim.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct rdm__reserve_t {
    uint32_t target_kb;
    uint32_t block_kb;
    uint32_t capacity;
    uint32_t blocks;
    uint32_t current_kb;
    int32_t state;
    uint32_t timer_id;
    void **table; // used as a stack of blocks
};

rdm__reserve_t rdm__resv = {0, RDM_RESERVE_BLOCK_KB, 0, 0, 0, rdm_mem_sufficient, 0, nullptr};
bool rdm__started = false;
// Set while rdm_set_memory_state runs: arming the timer allocates, and an
// allocation that fails there comes back here through the memory manager.
bool rdm__changing_state = false;

#ifdef ZEB_FAULT_INJECTION
int32_t rdm__test_block_limit = -1;
uint32_t rdm__test_block_failures = 0;
#endif

// Results of rdm__malloc_next_resv.
enum : int { rdm__resv_full = 0, rdm__resv_took = 1, rdm__resv_no_memory = 2 };

inline double rdm__current_mb()
{
    return (double)rdm__resv.current_kb / 1024.0;
}

void *rdm__heap_block(size_t n)
{
#ifdef ZEB_FAULT_INJECTION
    if (rdm__test_block_failures != 0) {
        rdm__test_block_failures--;
        return nullptr;
    }
    if (rdm__test_block_limit == 0)
        return nullptr;
    if (rdm__test_block_limit > 0)
        rdm__test_block_limit--;
#endif
    return std::malloc(n);
}

void rdm__log_low_memory(void)
{
    // What is left in the reserve now, not what it should hold.
    char reserve[32], total[32];
    std::snprintf(reserve, sizeof reserve, "%.2f", rdm__current_mb());
    std::snprintf(total, sizeof total, "%.2f", rdm_heap_usage_mb());
    ERR_LOG(ZEB_STS_ACPLOWMEMORY, reserve, total);
}

// ---- the reserve ----

// "resmemsize" as an unsigned decimal number: leading digits, 0 when there
// are none; a value beyond 32 bits saturates (and is refused as too big).
uint32_t rdm__parse_size(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        v = v * 10 + (uint64_t)(*text - '0');
        if (v > 0xFFFFFFFFu)
            v = 0xFFFFFFFFu;
    }
    return (uint32_t)v;
}

void rdm__set_mem_resv_target(uint32_t size_mb)
{
    rdm__resv.target_kb = size_mb * 1024u;
    rdm__resv.block_kb = RDM_RESERVE_BLOCK_KB;
    rdm__resv.capacity = rdm__resv.target_kb / rdm__resv.block_kb;
    ZEB_TRACE(env_sbs_rdm, "memory reserve size set to %luMB", (unsigned long)size_mb);
    const size_t bytes = (size_t)rdm__resv.capacity * sizeof(void *);
    rdm__resv.table = static_cast<void **>(std::calloc(rdm__resv.capacity, sizeof(void *)));
    if (rdm__resv.table == nullptr) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Unable to allocate %u bytes of memory necessary for process initialization. "
                      "Please increase the available memory.",
                      (unsigned)bytes);
        knl_fatal(text, "rdm__set_mem_resv_target", __FILE__, __LINE__);
    }
}

int rdm__malloc_next_resv(void)
{
    if (rdm__resv.blocks >= rdm__resv.capacity) {
        ZEB_TRACE(env_sbs_rdm, "at %.2fMB, the memory reserve is full", rdm__current_mb());
        return rdm__resv_full;
    }
    const size_t bytes = (size_t)rdm__resv.block_kb * 1024u;
    void *block;
    while ((block = rdm__heap_block(bytes)) == nullptr) {
        // Our own free blocks go first; only when none were left is the
        // heap really exhausted.
        if (rdm_trim_all_freelists() == 0) {
            ZEB_TRACE(env_sbs_rdm, "at %.2fMB, unable to allocate reserve memory block", rdm__current_mb());
            return rdm__resv_no_memory;
        }
    }
    rdm__resv.table[rdm__resv.blocks++] = block;
    rdm__resv.current_kb += rdm__resv.block_kb;
    ZEB_TRACE(env_sbs_rdm, "now %.2fMB, successfully allocated memory reserve block", rdm__current_mb());
    return rdm__resv_took;
}

int rdm__fill(void)
{
    int r;
    while ((r = rdm__malloc_next_resv()) == rdm__resv_took) {
    }
    return r;
}

void rdm__cancel_timer(void)
{
    if (rdm__resv.timer_id != 0) {
        (void)tim_cancel_timer_id(rdm__resv.timer_id);
        rdm__resv.timer_id = 0;
    }
}

} // namespace

void rdm_reserve_startup(void)
{
    if (rdm__started)
        return;
    rdm__started = true;
    evt_listen_ex(env_sbs_rdm, rdm_evt_check_mem, rdm_check_mem_event, "env_sbs_rdm rdm_evt_check_mem");

    rdm__resv.target_kb = 0;
    rdm__resv.current_kb = 0;
    rdm__resv.blocks = 0;
    rdm__resv.timer_id = 0;
    rdm__resv.block_kb = RDM_RESERVE_BLOCK_KB;
    rdm__resv.state = rdm_mem_sufficient;
    rdm__resv.table = nullptr;

    char value[ENV_PRM_VALUE_SIZE] = "";
    // Absent or unreadable leaves the empty text, checked with bad values below.
    (void)env_prm_get_parameter(env_prm_scope_group, RDM_RESERVE_PARAMETER, value, sizeof value);
    uint32_t size = rdm__parse_size(value);
    if (size < rdm_reserve_size_min || size > rdm_reserve_size_max) {
        ERR_LOG(ZEB_STS_RESERVECORRUPT, (unsigned)size, (unsigned)rdm_reserve_size_default);
        size = rdm_reserve_size_default;
    }
    rdm__set_mem_resv_target(size);

    if (rdm__fill() == rdm__resv_no_memory) {
        if (rdm__resv.blocks == 0)
            knl_fatal("Cannot allocate enough memory. Please increase available memory to the ACP",
                      "rdm_reserve_startup", __FILE__, __LINE__);
        ZEB_TRACE(env_sbs_rdm,
                  "ACP entered emergency mode upon startup because it cannot allocate all of its reserve memory");
        rdm_set_memory_state(rdm_mem_emergency);
        return;
    }
    ZEB_TRACE(env_sbs_rdm, "successfully allocated all of our reserve memory");
    rdm_set_memory_state(rdm_mem_sufficient);
}

int rdm_free_next_resv(void)
{
    if (rdm__resv.blocks == 0) {
        ZEB_TRACE(env_sbs_rdm, "the memory reserve is empty");
        return 3;
    }
    void *block = rdm__resv.table[--rdm__resv.blocks];
    rdm__resv.table[rdm__resv.blocks] = nullptr;
    std::free(block);
    rdm__resv.current_kb -= rdm__resv.block_kb;
    ZEB_TRACE(env_sbs_rdm, "the memory reserve has been reduced to %.2fMB", rdm__current_mb());
    return 1;
}

void rdm_set_memory_state(int state)
{
    // A change already under way finishes the work of a nested call.
    if (rdm__changing_state)
        return;
    rdm__changing_state = true;
    const int32_t next = state == rdm_mem_emergency ? rdm_mem_emergency : rdm_mem_sufficient;
    rdm__cancel_timer();
    if (next == rdm_mem_emergency) {
        uint32_t id = 0;
        (void)tim_set_timer(env_sbs_rdm, rdm_evt_check_mem, nullptr, 0, RDM_RESERVE_CHECK_SECS, &id);
        rdm__resv.timer_id = id;
    }
    if (next != rdm__resv.state) {
        if (next == rdm_mem_sufficient)
            ERR_LOG(ZEB_STS_ACPSUFMEMORY);
        else
            rdm__log_low_memory();
    }
    rdm__resv.state = next;
    rdm__changing_state = false;
}

void rdm_check_mem_event(uint32_t, uint32_t, void *, uint32_t)
{
    rdm__resv.timer_id = 0; // it has fired
    if (rdm__fill() == rdm__resv_no_memory)
        rdm_set_memory_state(rdm_mem_emergency); // the next check in 90 seconds
    else
        rdm_set_memory_state(rdm_mem_sufficient);
}

int rdm_in_emergency_mode(void)
{
    return env_get_process_role() == env_role_acp && rdm__resv.state == rdm_mem_emergency ? 1 : 0;
}

double rdm_reserve_mb(void)
{
    return rdm__current_mb();
}

void rdm_reserve_get_info(rdm_reserve_info_t *info)
{
    info->target_kb = rdm__resv.target_kb;
    info->block_kb = rdm__resv.block_kb;
    info->capacity = rdm__resv.capacity;
    info->blocks = rdm__resv.blocks;
    info->current_kb = rdm__resv.current_kb;
    info->state = rdm__resv.state;
    info->timer_id = rdm__resv.timer_id;
}

#ifdef ZEB_FAULT_INJECTION
void rdm_reserve_test_limit_blocks(int32_t n)
{
    rdm__test_block_limit = n < 0 ? -1 : n;
}

void rdm_reserve_test_fail_blocks(uint32_t n)
{
    rdm__test_block_failures = n;
}
#endif
