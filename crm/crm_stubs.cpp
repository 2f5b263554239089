// Engine entry points whose modules are being built.  Each group goes when
// its module comes.
#include "crm/crm.h"

/* ==== crm_fake.cpp (the engine's calls from the partition subsystem) ==== */

void crm_set_kr_state(uint32_t, ncf_fdb_t *, uint32_t, const knl_net_full_id_t *) {}
void crmbe_add_server(ncf_fdb_t *, rsc_ppb_t *, rsc_dpb_t *) {}
zeb_status_t crmbe_add_ftm_server(ncf_fdb_t *, uint32_t, uint32_t, uint32_t, knl_pid_t)
{
    return ZEB_STS_OK;
}
void crm_s_shutdown(knl_pid_t, uint32_t) {}
zeb_status_t crmbe_declare_srv_dtx_info(ncf_fdb_t *, uint32_t, const uint8_t *)
{
    return ZEB_STS_OK;
}

#ifdef ZEB_FAULT_INJECTION
const char *crm_test_call_log(void)
{
    return "";
}
void crm_test_clear_call_log(void) {}
#endif
