// The command server's channel table and held calls (being built).
#include "cif/cif_apichan.h"

#include "cif/cif_out.h"

cif_channel_dsc_t *cifapi__create_channel(const char *, const char *, uint32_t, cif_channel_type_t) { return nullptr; }
void cifapi__delete_channel(cif_channel_dsc_t *) {}
int cifapi_channel_visible(const cif_channel_dsc_t *, uint32_t) { return 0; }
cif_channel_dsc_t *cifapi_next_channel(uint64_t *) { return nullptr; }
cif_channel_dsc_t *cifapi_find_channel(const char *, uint32_t, int, uint64_t *) { return nullptr; }
cif_channel_dsc_t *cifapi_channel_by_id(uint32_t) { return nullptr; }
uint32_t cifapi_channel_count(void) { return 0; }
int cifapi_any_channel_open(void) { return 0; }
int cifapi_name_matches(const char *, const char *) { return 0; }
zeb_status_t cifapi_remember_waiter(cif_zeb_receiver_t **out, cif_routine_t)
{
    *out = nullptr;
    return cif_signal(ZEB_STS_FUNCNOTSUP);
}
void cifapi__forget_waiter(cif_zeb_receiver_t *) {}
void cifapi__trash_a_receiver(zeb_status_t, cif_zeb_receiver_t *) {}
void cifapi__start_receive_timer(cif_zeb_receiver_t *) {}
void cifapi__pseudo_timer_fire(cif_zeb_receiver_t *) {}
cif_zeb_receiver_t *cifapi_held_call_by_handle(uint32_t) { return nullptr; }
uint32_t cifapi_held_count(void) { return 0; }
void cifapi__free_held_calls(void) {}
void cifapi__satisfy_receive(void) {}
int cifapi__api_needs_acp_tids(void) { return 0; }
void cifapi_cleanup_after_prc_death(uint32_t) {}
void cifapi_cleanup_after_acp_death(void) {}
void cifapi__check_window_exists(void) {}
void cifapi_first_call(void) {}
void cifapi_last_call(void) {}
void cifapi_show_channel(void) { (void)cif_signal(ZEB_STS_FUNCNOTSUP); }
