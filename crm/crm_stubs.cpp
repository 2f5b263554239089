// Engine entry points whose modules are being built.  Each group goes when
// its module comes.
#include "crm/crm.h"

/* ==== crm_jnl.cpp (journal layer) ==== */

zeb_status_t crm_jnl_open(const knl_net_full_id_t *)
{
    return ZEB_STS_OK;
}
void crm_jnl_close(const knl_net_full_id_t *) {}
zeb_status_t crm_jnl_write(const char *, jnl_je_id_t *, const crm_tx_dx_t *, uint32_t, const jnl_je_id_t *,
                           const knl_net_full_id_t *, const void *)
{
    return ZEB_STS_OK;
}
zeb_status_t crm_jnl_read(const jnl_je_id_t *, uint16_t *, uint32_t *, const knl_net_full_id_t *,
                          crm_jnl_record_hdr_t *, void *, uint32_t *, uint32_t *)
{
    return ZEB_STS_INVJOUCHN;
}
zeb_status_t crm_jnl_read_next(uint32_t *, jnl_je_id_t *, uint16_t *, const char *, uint32_t, uint32_t *,
                               crm_tx_dx_t *, const knl_net_full_id_t *, crm_jnl_record_hdr_t *, void *, uint32_t *)
{
    return ZEB_STS_INVJOUCHN;
}
zeb_status_t crm_jnl_delete(jnl_je_id_t *, uint32_t, const knl_net_full_id_t *)
{
    return ZEB_STS_OK;
}
void crm_jnl_start_flush_node(const knl_net_full_id_t *) {}

/* ==== crm_jsrch.cpp (journal search) ==== */

zeb_status_t crm_jam_event_handler(jam_evt_code_t, const knl_net_full_id_t *, ncf_fdb_t *)
{
    return ZEB_STS_OK;
}
zeb_status_t crm_startup(void)
{
    return ZEB_STS_OK;
}
