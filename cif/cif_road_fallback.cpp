// Stand-ins for the current-request calls of the command road until the
// command server's records (cif_comrec.cpp) are part of this tree.  They are
// weak: the real definitions replace them wherever both are linked.  With
// them no request is ever current, so a command's answer stays in the
// process that runs it.  This file goes when the command server arrives.
#include "cif/cif_road.h"

extern "C++" {
__attribute__((weak)) cif_cmd_req_t *cifcomserv_get_current_req(void)
{
    return nullptr;
}
__attribute__((weak)) cif_cmd_req_t *cifcomserv_set_current_req(cif_cmd_req_t *)
{
    return nullptr;
}
__attribute__((weak)) cif_cmd_req_t *cifcomserv_save_cmd_for_later(void)
{
    return nullptr;
}
__attribute__((weak)) void cifcomserv_send_final_reply_r(cif_cmd_req_t *, const char *) {}
}
