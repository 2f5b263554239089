// START ZEB, STOP ZEB and DISCONNECT LINK: their verb routines (which send
// each command to where it runs) and their workers.  START ZEB runs in the
// user's command server under the command lock exclusively and creates the
// node's ACP; STOP ZEB and DISCONNECT LINK run in the ACP.
#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/utl.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Node names compare without regard to case, patterns too.
std::string cifstartzeb__upper(const char *s)
{
    std::string u;
    for (const char *p = s; *p != '\0'; p++)
        u += (char)std::toupper((unsigned char)*p);
    return u;
}

} // namespace

/* ---- workers ---------------------------------------------------------------- */

void cifstartzeb_start_zeb(void)
{
    // Sizes that the node no longer has are only noted.
    for (const char *label : {"CACHE_PAGES", "FACILITY_TABLE_SIZE", "RELATION_TABLE_SIZE"})
        if (cli_present(label) == 1) {
            (void)cif_signal(ZEB_STS_OBSQUAL, {label});
            cif_set_latest_status(ZEB_STS_OK);
        }
    // Each qualifier's value is read once, by the number reader: the parser
    // hands a value out only once, so a second read would find none and
    // start the node with the default.
    int32_t partitions = 500;
    int32_t reserve_mb = 10;
    if (!cifcomserv_latest_error_failed())
        partitions = cifcli_get_sgn32("PARTITIONS", 1, 65536, 500, nullptr, 4);
    if (!cifcomserv_latest_error_failed())
        reserve_mb = cifcli_get_sgn32("RESERVE_MEMORY_SIZE", 1, 500, 10, nullptr, 4);
    if (cifcomserv_latest_error_failed())
        return;
    (void)cifutil_create_zeb_prc_if_reqd(CIF_PRC_ACP, partitions, reserve_mb);
}

void cifstopzeb_stop_zeb(void)
{
    // the name read once at start-up (asking the kernel again logs a
    // warning on every call where the node has no network address)
    const char *node = cifutil_own_node_name();
    const char *group = cifutil_group_text(nullptr);
    ZEB_TRACE(env_sbs_cif, "ZEB stopped on node %s %s", node, group);
    (void)cif_signal(ZEB_STS_ZEBSTOP, {node, group});
    // /ABORT ends the processes that hold declared server channels (each
    // only while its pid still names the process that declared).
    if (cli_present("ABORT") == 1)
        rsc_force_exit_declared_processes((uint32_t)ZEB_STS_ZEBWASSTO);
    cifutil_stop_zeb();
}

void cifcsrv_disconnect_link(void)
{
    const bool log = cdu_present("LOG") != CDU_STS_NEGATED;
    char value[CDU_VALUE_SIZE];
    while (!zeb_sts_failed(cdu_get_value("LINK", value))) {
        knl_net_full_id_t id;
        if (cifutil_get_node_id(value, &id) == 0)
            continue;
        const bool by_id = ncf_is_template_name(value) == 0;
        const std::string pattern = cifstartzeb__upper(value);
        uint32_t count = 0;
        uint32_t ctx = 0;
        while (ncf_ndb_t *p = ncf_scan_ndbs(&ctx)) {
            const char *name = p->ndb_name != nullptr ? p->ndb_name : "";
            bool match = utl_str_match_wild(cifstartzeb__upper(name).c_str(), pattern.c_str()) != 0;
            if (!match && by_id)
                match = cifutil_same_node(&p->ndb_id_create, &id) != 0 ||
                        (p->ndb_idp != nullptr && cifutil_same_node(p->ndb_idp, &id) != 0);
            if (!match)
                continue;
            zeb_status_t sts = ncf_disconnect_link(p);
            if ((int32_t)sts < 0) {
                write_formatted("bad call to ncf_disconnect_link %d\n", (int)sts);
                continue;
            }
            count++;
            if (log)
                (void)cif_signal(ZEB_STS_LNKDSC, {name});
        }
        if (count == 0)
            (void)cif_signal(ZEB_STS_NOSUCHNOD, {value});
    }
}

/* ---- verb routines ------------------------------------------------------------- */

zeb_status_t cifverb_start_zeb(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifstartzeb_start_zeb, CIF_MODE_EXCLUSIVE, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_stop_zeb(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, cifstopzeb_stop_zeb, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_disconnect_link(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, cifcsrv_disconnect_link, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}
