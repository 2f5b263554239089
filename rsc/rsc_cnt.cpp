// Process and partition counters.  Every application process with a
// declared channel owns one counter block in a shared-memory page of
// process counters, which it writes itself; the ACP hands the blocks out,
// finds them and takes them back.  The partition counter records live in
// the ACP's own memory, one per krid slot.
#include "rsc/rsc_int.h"

#include "knl/knl.h"
#include "knl/knl_mem.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"

#include <cstring>
#include <unordered_map>

namespace {

constexpr char rsc__intro[] = "PROCESS COUNTERS";

// The counter blocks found by IPC handle.  The delivery of a broadcast asks
// once per channel it hands the event to, and a walk over every process's
// block each time made the fan-out to many processes cost the square of
// their number.  Emptied whenever a block is taken back or the pages go, so
// an entry never outlives its block.
struct rsc__by_ipchdl_t {
    const void *hdr = nullptr; // the root the entries were found under
    std::unordered_map<uint32_t, rsc_prc_cntr_t *> blocks;
};

// Made on first use and never destroyed: the process's last calls (run
// from an exit handler registered before the first use) empty it after
// the static objects made later are gone.
rsc__by_ipchdl_t &rsc__by_ipchdl()
{
    static rsc__by_ipchdl_t *m = new rsc__by_ipchdl_t;
    return *m;
}

void rsc__forget_blocks(void)
{
    rsc__by_ipchdl().blocks.clear();
}
constexpr char rsc__the_end[] = "THE END";
static_assert(sizeof rsc__intro <= sizeof(((rsc_prc_cntr_t *)nullptr)->intro));
static_assert(sizeof rsc__the_end == sizeof(((rsc_prc_cntr_t *)nullptr)->last_process_counter));
static_assert(RSC_PRC_CNTR_PAGE_SIZE == 141108, "a counter page holds 11 blocks of 12828 bytes");

// An earlier ACP of this node may have died with pages still there; their
// blocks would be handed out with stale counters and process ids.  Page
// numbers start at 1, 0 is looked at too, as older ACPs used it.
void rsc__remove_stale_pages(void)
{
    if (rsc_g.old_pages_removed != 0)
        return;
    rsc_g.old_pages_removed = 1;
    for (uint32_t nr = 0; nr < RSC_PRC_CNTR_MAX_PAGES; nr++) {
        const char *name = env_get_prc_ctr_section_name(nr);
        void *page = knl_map_shmem_area(name, RSC_PRC_CNTR_PAGE_SIZE);
        if (page == nullptr)
            continue;
        zeb_status_t sts = knl_delete_shmem_area(page, name);
        if (!zeb_sts_ok(sts))
            KNL_DIED_DOING("knl_delete_shmem_area( page_ptr, env_get_prc_ctr_section_name(page_nr))", sts);
        ZEB_TRACE(rsc__sbs, "old counter page %d deallocated.", (int)nr);
    }
}

rsc_prc_cntr_pageb_t *rsc__page_with_room(void)
{
    uint32_t ctx = 0;
    while (auto *pg = static_cast<rsc_prc_cntr_pageb_t *>(
               rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pageb, &ctx)))
        if (pg->use_count < RSC_PRC_CNTR_PER_PAGE)
            return pg;
    return nullptr;
}

uint32_t rsc__page_count(void)
{
    uint32_t n = 0;
    uint32_t ctx = 0;
    while (rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pageb, &ctx) != nullptr)
        n++;
    return n;
}

rsc_prc_cntr_pageb_t *rsc__new_page(void)
{
    uint32_t nr = rsc__page_count() + 1;
    // A new ACP sweeps pages 0 to 98 of an earlier one; a page numbered
    // beyond would outlive a crash unseen, so the 99th page is refused
    // (98 pages hold 1078 processes, more than the design's 1023).
    if (nr >= RSC_PRC_CNTR_MAX_PAGES)
        return nullptr;
    const char *name = env_get_prc_ctr_section_name(nr);
    auto *page = static_cast<rsc_prc_cntr_t *>(knl_create_shmem_area(np_write, name, RSC_PRC_CNTR_PAGE_SIZE));
    if (page == nullptr)
        return nullptr;
    std::memset(page, 0, RSC_PRC_CNTR_PAGE_SIZE);
    auto *pg = static_cast<rsc_prc_cntr_pageb_t *>(
        RDM_CREATE(rsc__sbs, rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pageb));
    std::memset(pg, 0, sizeof *pg);
    pg->blid = RSC_PAGEB_BLID;
    pg->page_size = RSC_PRC_CNTR_PAGE_SIZE;
    pg->page_number = nr;
    pg->page_ptr = page;
    pg->use_count = 0;
    ZEB_TRACE(rsc__sbs, "new process counter page allocated: %d", (int)nr);
    return pg;
}

rsc_prc_cntr_pageb_t *rsc__page_of(rsc_prc_cntr_pidb_t *pidb)
{
    uint32_t ctx = 0;
    return static_cast<rsc_prc_cntr_pageb_t *>(rdm_find(pidb, rsc_dt_prc_cntr_pageb, &ctx));
}

} // namespace

rsc_prc_cntr_pidb_t *rsc_find_pidb(knl_pid_t pid)
{
    if (rsc_g_roots.prc_cntr_hdr == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    return static_cast<rsc_prc_cntr_pidb_t *>(rdm_find_match(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb, &ctx,
                                                             offsetof(rsc_prc_cntr_pidb_t, process_id),
                                                             sizeof(knl_pid_t), &pid));
}

rsc_prc_cntr_pidb_t *rsc_find_pidb_of_dpb(rsc_dpb_t *dpb)
{
    uint32_t ctx = 0;
    return static_cast<rsc_prc_cntr_pidb_t *>(rdm_find(dpb, rsc_dt_prc_cntr_pidb, &ctx));
}

zeb_status_t rsc_allocate_process_counters(rsc_dpb_t *dpb)
{
    rsc__remove_stale_pages();
    // One counter block serves every channel of a process.
    if (rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb(dpb->dpb_pid)) {
        rdm_link(pidb, dpb);
        return ZEB_STS_OK;
    }
    rsc_prc_cntr_pageb_t *pg = rsc__page_with_room();
    if (pg == nullptr && (pg = rsc__new_page()) == nullptr)
        return ZEB_STS_ACPINSRES;
    uint32_t slot = 0;
    while (slot < RSC_PRC_CNTR_PER_PAGE && pg->page_ptr[slot].block_in_use == 1)
        slot++;
    // use_count below 11 means a free slot: our own bookkeeping.
    KNL_ASSERT(slot < RSC_PRC_CNTR_PER_PAGE);

    auto *pidb = static_cast<rsc_prc_cntr_pidb_t *>(
        RDM_CREATE(rsc__sbs, rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb));
    std::memset(pidb, 0, sizeof *pidb);
    pidb->blid = RSC_PIDB_BLID;
    pidb->process_id = dpb->dpb_pid;
    pidb->ipchdl = dpb->dpb_mhqid;
    pidb->page_offset = slot;
    pg->use_count++;
    rdm_link(pg, pidb);

    rsc_prc_cntr_t *blk = &pg->page_ptr[slot];
    std::memset(blk, 0, sizeof *blk);
    std::memcpy(blk->intro, rsc__intro, sizeof rsc__intro);
    std::memcpy(blk->last_process_counter, rsc__the_end, sizeof rsc__the_end);
    blk->process_id = dpb->dpb_pid;
    blk->block_in_use = 1;
    rdm_link(pidb, dpb);
    return ZEB_STS_OK;
}

void rsc_get_prc_ctr_page_and_offset(rsc_dpb_t *dpb, uint32_t *page_nr, uint32_t *offset)
{
    *page_nr = 0;
    *offset = 0;
    rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb_of_dpb(dpb);
    if (pidb == nullptr)
        pidb = rsc_find_pidb(dpb->dpb_pid);
    if (pidb == nullptr)
        return;
    if (rsc_prc_cntr_pageb_t *pg = rsc__page_of(pidb)) {
        *page_nr = pg->page_number;
        *offset = pidb->page_offset;
    }
}

rsc_prc_cntr_t *rscutl__GetProcessCountersPtr(rsc_prc_cntr_pidb_t *pidb)
{
    rsc_prc_cntr_pageb_t *pg = rsc__page_of(pidb);
    KNL_ASSERT(pg != nullptr);
    return &pg->page_ptr[pidb->page_offset];
}

void rsc_deallocate_process_counters(rsc_prc_cntr_pidb_t *pidb)
{
    uint32_t ctx = 0;
    KNL_ASSERT(rdm_find(pidb, rsc_dt_dpb, &ctx) == nullptr);
    rsc_prc_cntr_pageb_t *pg = rsc__page_of(pidb);
    KNL_ASSERT(pg != nullptr);
    rsc_prc_cntr_t *blk = &pg->page_ptr[pidb->page_offset];
    // The block is in memory every process of the node can write: a block
    // that names another process is left to it, and only told.
    if (blk->process_id == pidb->process_id) {
        std::memset(blk, 0, sizeof *blk);
        if (pg->use_count > 0)
            pg->use_count--;
    } else {
        char text[300];
        (void)knl_snprintf(text, sizeof text,
                           "****** Process id does not match in shared memory PRC CNTR process_id:0x%x PIDB DUMP "
                           "process_id:0x%x  %s:%u %s",
                           (unsigned)blk->process_id, (unsigned)pidb->process_id, __FILE__, (unsigned)__LINE__,
                           "rsc_deallocate_process_counters");
        ERR_LOG(KNL_STS_SYSTEM, text);
    }
    RDM_DELETE(rsc__sbs, pidb);
    rsc__forget_blocks();
}

void rsc_free_counter_pages(void)
{
    rsc__forget_blocks();
    if (rsc_g_roots.prc_cntr_hdr == nullptr)
        return;
    uint32_t ctx = 0;
    while (auto *pg = static_cast<rsc_prc_cntr_pageb_t *>(
               rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pageb, &ctx))) {
        uint32_t nr = pg->page_number;
        zeb_status_t sts = knl_delete_shmem_area(pg->page_ptr, nullptr);
        if (!zeb_sts_ok(sts))
            KNL_DIED_DOING("knl_delete_shmem_area", sts);
        RDM_DELETE(rsc__sbs, pg);
        ZEB_TRACE(rsc__sbs, "process counter page %d deallocated.", (int)nr);
    }
}

rsc_prc_cntr_t *rsc_get_process_counters(knl_pid_t pid)
{
    rsc_prc_cntr_pidb_t *pidb = rsc_find_pidb(pid);
    KNL_ASSERT(pidb != nullptr);
    return rscutl__GetProcessCountersPtr(pidb);
}

rsc_prc_cntr_t *rsc_get_process_counters_by_ipchdl(uint32_t ipchdl)
{
    if (rsc_g_roots.prc_cntr_hdr == nullptr)
        return nullptr;
    rsc__by_ipchdl_t &m = rsc__by_ipchdl();
    if (m.hdr != rsc_g_roots.prc_cntr_hdr) {
        m.blocks.clear();
        m.hdr = rsc_g_roots.prc_cntr_hdr;
    }
    if (auto it = m.blocks.find(ipchdl); it != m.blocks.end())
        return it->second;
    uint32_t ctx = 0;
    auto *pidb = static_cast<rsc_prc_cntr_pidb_t *>(rdm_find_match(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb,
                                                                   &ctx, offsetof(rsc_prc_cntr_pidb_t, ipchdl),
                                                                   sizeof(uint32_t), &ipchdl));
    if (pidb == nullptr)
        return nullptr;
    rsc_prc_cntr_t *blk = rscutl__GetProcessCountersPtr(pidb);
    m.blocks[ipchdl] = blk;
    return blk;
}

rsc_prc_cntr_t *rsc_get_next_process_counters(rsc_prc_cntr_t **block, uint32_t *ctx)
{
    rsc_prc_cntr_t *blk = nullptr;
    if (rsc_g_roots.prc_cntr_hdr != nullptr)
        if (auto *pidb = static_cast<rsc_prc_cntr_pidb_t *>(
                rdm_find(rsc_g_roots.prc_cntr_hdr, rsc_dt_prc_cntr_pidb, ctx)))
            blk = rscutl__GetProcessCountersPtr(pidb);
    if (block != nullptr)
        *block = blk;
    return blk;
}

void rsc_clear_channelq_full_counters(void)
{
    uint32_t ctx = 0;
    rsc_prc_cntr_t *blk = nullptr;
    while (rsc_get_next_process_counters(&blk, &ctx) != nullptr) {
        blk->fct_cli_channelq_full = 0;
        blk->fct_srv_channelq_full = 0;
    }
}

/* ---- partition counters ---- */

rsc_prt_counter_t *rsc_get_prt_counter(rsc_krid_t krid)
{
    // The slot comes from krids that other nodes send back to us: the
    // table has max_partition + 1 records and nothing beyond is ours.
    uint32_t slot = RSC_KRID_SLOT(krid);
    if (rsc_g.prt_counters == nullptr || slot > rsc_g.max_partition)
        return nullptr;
    return &rsc_g.prt_counters[slot];
}

void rsc_hist_add_ulong(rsc_hist_ulong_t *ring, uint32_t value)
{
    uint32_t i = ring->next % RSC_HIST_ENTRIES;
    ring->hist[i] = value;
    ring->next = (i + 1) % RSC_HIST_ENTRIES;
}

void rsc_hist_add_name(rsc_hist_nodename_t *ring, const char *name)
{
    uint32_t i = ring->next % RSC_HIST_ENTRIES;
    std::memset(ring->hist[i], 0, RSC_HIST_NAME_SIZE);
    if (name != nullptr)
        std::strncpy(ring->hist[i], name, RSC_HIST_NAME_SIZE - 1);
    ring->next = (i + 1) % RSC_HIST_ENTRIES;
}
