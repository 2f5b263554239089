// Stand-ins of the engine's modules while they are written side by side.
// Each group is replaced by its own file; the group goes when the file
// comes.
#include "crm/crm_int.h"

#include "runtime/ddc.h"
#include "runtime/err.h"

#include <cstdio>

#include <cstring>

// Shared by the groups (stays until the last group goes).
namespace {
[[maybe_unused]] const char *const crm__empty_p[] = {""};
[[maybe_unused]] void crm__define(const char *name, int32_t dtype, uint32_t size, uint32_t align)
{
    ddc_define_ds(name, dtype, size, align, 0, nullptr, "", crm__empty_p);
}
} // namespace

// ==== crm_jnl.cpp ====
void crm_jnl_define_types(void)
{
    crm__define("crm_jnl_rec_t", crm_dt_jnl_rec, sizeof(crm_jnl_rec_t), alignof(crm_jnl_rec_t));
}
zeb_status_t crm_jnl_writeEx(const char *fac_name, jnl_je_id_t *entry, const crm_tx_dx_t *txdx, uint32_t jrc_class,
                             const jnl_je_id_t *pjr_entry, const knl_net_full_id_t *node, const void *data,
                             crm_tx_kr_block *)
{
    return crm_jnl_write(fac_name, entry, txdx, jrc_class, pjr_entry, node, data);
}
void crm_jnl_start_flush(crm_tx_kr_block *, void *, void *, const knl_net_full_id_t *node)
{
    crm_jnl_start_flush_node(node);
}
void crm_jnl_unlink_flush_waiter(crm_tx_kr_block *) {}
zeb_status_t write_to_memory(crm_tx_kr_block *, uint32_t, const void *, uint32_t)
{
    return ZEB_STS_OK;
}
void *crm_jnl_find_mem_enq(crm_tx_kr_block *, uint16_t *, uint32_t *jrc_class, uint32_t *len)
{
    *jrc_class = 0;
    *len = 0;
    return nullptr;
}
void crm_jnl_free_mem_recs(crm_tx_kr_block *) {}

// ==== crm_jstate.cpp ====
uint32_t crm_get_jnl_tx_state(const knl_net_full_id_t *, const jnl_je_id_t *, uint32_t *krid, uint32_t *first_kr_enq,
                              uint32_t *nr_kr_enqs, uint32_t *nr_tx_enqs, uint32_t *, uint32_t *kr_state,
                              uint32_t *forget, uint32_t *dtx_ope_flag, uint32_t *)
{
    *krid = 0;
    *first_kr_enq = 0xFFFFFFFFu;
    *nr_kr_enqs = *nr_tx_enqs = *forget = *dtx_ope_flag = 0;
    *kr_state = 2;
    return zeb_tx_jnl_sending;
}
void crm_get_jnl_dtx_info(const knl_net_full_id_t *, const jnl_je_id_t *, uint32_t *dtx_ope_flag, uint8_t *log_id)
{
    *dtx_ope_flag = 0;
    std::memset(log_id, 0, 16);
}

