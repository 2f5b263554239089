// The start-up of the network configuration: only the ACP declares
// listeners, and those of one event run in the documented order.  Each
// case runs in a child process of its own, because listeners cannot be
// taken back.
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/ncf_msg.h"
#include "runtime/env.h"
#include "runtime/evt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

void probe_cb(uint32_t, uint32_t, void *, uint32_t) {}

// The index a callback has (or gets) among the listeners of an event.
int32_t index_of(uint32_t evt, evt_callback_fn_t cb)
{
    return evt_listen_ex(env_sbs_ncf, evt, cb, "test");
}

TEST(NcfStartupDeathTest, OnlyTheAcpListens)
{
    EXPECT_EXIT(
        {
            env_set_process_role(env_role_cli);
            env_all_first_calls();
            ncf_startup();
            // Nothing was registered: a new callback is the first.
            std::exit(index_of(ncf_ev_facility_down, probe_cb) == 0 &&
                              index_of(ncf_ev_link_gain, probe_cb) == 0
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NcfStartupDeathTest, AcpListenersRunInTheirOrder)
{
    EXPECT_EXIT(
        {
            env_set_process_role(env_role_cli);
            env_all_first_calls();
            env_set_process_role(env_role_acp);
            ncf_startup();
            int bad = 0;
            // The operator-log callback first, then the facility's deletion.
            bad |= index_of(ncf_ev_facility_down, ncf_log_cfg_event) != 0;
            bad |= (index_of(ncf_ev_facility_down, ncf_delete_facility) != 1) << 1;
            bad |= (index_of(ncf_ev_mod_del_tr, ncf_log_cfg_event) != 0) << 2;
            bad |= (index_of(ncf_ev_mod_del_tr, ncf_role_del_mapper) != 1) << 3;
            bad |= (index_of(ncf_ev_mod_del_tr, ncf_hdl_tr_config_change) <= 1) << 4;
            bad |= (index_of(ncf_ev_link_gain, ncf_log_cfg_event) != 0) << 5;
            bad |= (index_of(ncf_ev_link_gain, ncf_hdl_link_gain) <= 0) << 6;
            bad |= (index_of(ncf_ev_delete_ndb, ncf_hdl_delete_ndb) != 0) << 7;
            // And the check query is ready for the link watch.
            const ncf_fpd_msg_t *fpd = &ncf_link_check_msg()->fpd;
            bad |= (fpd->ncf_msg_hdr.hdr_typ != NCF_MSG_TYPE || fpd->ncf_msg_hdr.hdr_subtyp != ncf_k_fac_upd ||
                    fpd->fpd_n_siz != 31 || memcmp(fpd->fpd_f_name, NCF_LINK_CHECK_NAME, 31) != 0 ||
                    fpd->fpd_f_id != 0 || fpd->fpd_attr != 0)
                   << 8;
            std::exit(bad == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
