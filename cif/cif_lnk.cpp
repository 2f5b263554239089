// Link and node settings that take effect without a restart (SET LINK, SET
// NODE, FLUSH NAME_CACHE, all in the ACP), and the registrations of
// performance-counter hosts (REGISTER COUNTER, in the command server).
//
// SET LINK changes the node blocks of the links that match its name; SET
// NODE changes node-wide settings of several subsystems, one qualifier
// after the other.  Both run in the ACP's one thread between two event
// dispatches, so the link layer never sees a block half changed.
#include "cif/cif_lnk.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "crm/crm.h"
#include "jnl/jam.h"
#include "knl/knl_n2id.h"
#include "knl/knl_user.h"
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/nio.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t ciflink__name_size = 256;

bool ciflink__present(const char *label)
{
    return cdu_present(label) == CDU_STS_PRESENT;
}

bool ciflink__negated(const char *label)
{
    return cdu_present(label) == CDU_STS_NEGATED;
}

// The qualifier given either way.
bool ciflink__given(const char *label)
{
    zeb_status_t st = cdu_present(label);
    return st == CDU_STS_PRESENT || st == CDU_STS_NEGATED;
}

// The own node's short name, as the settings' lines begin.
void ciflink__system_name(char *buf, uint32_t size)
{
    std::snprintf(buf, size, "%s", cifutil_own_node_name());
}

// A qualifier whose subsystem is not built in: it says so and fails the
// command; the other qualifiers still apply.
void ciflink__not_yet(const char *qualifier, zeb_status_t *failure)
{
    write_formatted("\nSET NODE /%s is not available yet: the system browser is not part of this node\n", qualifier);
    (void)cif_signal(ZEB_STS_FUNCNOTSUP);
    if (!zeb_sts_failed(*failure))
        *failure = ZEB_STS_FUNCNOTSUP;
}

// ---- counter records -------------------------------------------------------------
// They live in the command server, from the first registration to the end
// of the process; their types are registered at first use.

bool ciflink__types_defined = false;

void ciflink__define_types(void)
{
    if (ciflink__types_defined)
        return;
    static const char *const coll_d[] = {"%C*cc_coll_name", ""};
    static const char *const target_d[] = {"%C*ct_target_name", ""};
    static const char *const host_d[] = {"%C*ch_host_name", ""};
    static const char *const inst_d[] = {"%SQci_time_last_visit", "%O(cif_ctr_coll_t)*ci_coll",
                                         "%O(cif_ctr_host_t)*ci_host", ""};
    ddc_define_ds("cif_ctr_coll_t", CIF_DT_CTR_COLL, sizeof(cif_ctr_coll_t), alignof(cif_ctr_coll_t), 0, nullptr, "",
                  coll_d);
    ddc_define_ds("cif_ctr_target_t", CIF_DT_CTR_TARGET, sizeof(cif_ctr_target_t), alignof(cif_ctr_target_t), 0,
                  nullptr, "", target_d);
    ddc_define_ds("cif_ctr_host_t", CIF_DT_CTR_HOST, sizeof(cif_ctr_host_t), alignof(cif_ctr_host_t), 0, nullptr, "",
                  host_d);
    ddc_define_ds("cif_ctr_inst_t", CIF_DT_CTR_INST, sizeof(cif_ctr_inst_t), alignof(cif_ctr_inst_t), 0, nullptr, "",
                  inst_d);
    ciflink__types_defined = true;
}

} // namespace

// ---- shared helpers ----------------------------------------------------------------

int ciflink_unsupported_allowed(const char *label)
{
    if (cifutil_unsupported_mode() != 0)
        return 1;
    if (label == nullptr || !ciflink__present(label))
        return 0;
    // Only an operator at this node's command line may ask for it: the
    // requester as the connection showed it, never as the request claims.
    return cifcomserv_request_is_local() != 0 && cifcomserv_requester_privilege() == knl_priv_operator ? 1 : 0;
}

// ---- SET LINK ------------------------------------------------------------------------

zeb_status_t ciflink__set_links(const char *link_name, int log, const ciflink_settings_t *s)
{
    char *pattern = utl_strdup_upper(link_name);
    bool wild = std::strchr(link_name, '*') != nullptr;
    // A pattern names no node; a plain name may also reach a block by the
    // node it resolves to (an alias, an address).
    knl_net_full_id_t id;
    std::memset(&id, 0, sizeof id);
    bool resolved = ncf_is_template_name(link_name) == 0 && zeb_sts_ok(knl_net_name_to_id(link_name, &id));
    char system_name[ciflink__name_size];
    ciflink__system_name(system_name, sizeof system_name);

    uint32_t matched = 0;
    uint32_t ctx = 0;
    while (ncf_ndb_t *p_ndb = ncf_scan_ndbs(&ctx)) {
        if (p_ndb->ndb_name == nullptr)
            continue;
        char *name = utl_strdup_upper(p_ndb->ndb_name);
        bool match = utl_str_match_wild(name, pattern) != 0 ||
                     (resolved && p_ndb->ndb_idp != nullptr && cifutil_same_node(p_ndb->ndb_idp, &id));
        utl_free(name);
        if (!match)
            continue;
        matched++;
        if (s->inactivity != 0) {
            ncf_set_lw_inact(p_ndb, s->inactivity_secs);
            if (log != 0)
                write_formatted("%s%s%s%s%d%s\n", system_name, ": inactivity timeout set for : ", p_ndb->ndb_name,
                                " to ", (int)s->inactivity_secs, " seconds.");
        }
        if (s->delay != 0)
            ncf_set_link_latency(p_ndb, s->delay_secs);
        if (s->enable != 0)
            p_ndb->ndb_attr &= ~(uint32_t)(ncf_ndb_at_isolated | ncf_ndb_at_disabled);
        if (s->disable != 0)
            p_ndb->ndb_attr |= ncf_ndb_at_disabled;
        // The pending bits make the link layer agree the change with the peer.
        if (s->checksum != 0) {
            if ((p_ndb->ndb_status & ncf_ndb_st_chksum) == 0) {
                p_ndb->ndb_cn_checksum_ena++;
                nio_set_link_checksum(p_ndb, 1);
            }
        } else if ((p_ndb->ndb_status & ncf_ndb_st_chksum) != 0) {
            p_ndb->ndb_cn_checksum_dis++;
            nio_set_link_checksum(p_ndb, 0);
        }
        p_ndb->ndb_fault_injection = s->fault_injection != 0 ? 1 : 0;
        // The recorded losses are counted afresh from now.
        ncf_ndb_record_time *r = p_ndb->ndb_auto_isolate_timer_list_head;
        while (r != nullptr) {
            ncf_ndb_record_time *next = r->next;
            rdm_free_noaudit(env_sbs_ncf, r);
            r = next;
        }
        p_ndb->ndb_auto_isolate_timer_list_head = nullptr;
        if (s->isolate_enable != 0) {
            p_ndb->ndb_attr |= ncf_ndb_at_isol_ebld;
            p_ndb->ndb_auto_isolate_counter = s->count;
            p_ndb->ndb_auto_isolate_timer = s->window;
        }
        if (s->isolate_disable != 0) {
            p_ndb->ndb_attr &= ~(uint32_t)(ncf_ndb_at_linkisolated | ncf_ndb_at_isol_ebld);
            p_ndb->ndb_auto_isolate_counter = 0;
            p_ndb->ndb_auto_isolate_timer = 0;
        }
        if (!wild)
            break;
    }
    utl_free(pattern);
    if (matched == 0)
        return cif_signal(ZEB_STS_NOSUCHNOD, {link_name});
    return ZEB_STS_OK;
}

void ciflink_set_link(void)
{
    ciflink_settings_t s;
    std::memset(&s, 0, sizeof s);
    int log = ciflink__negated("LOG") ? 0 : 1;
    char link_name[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("LINK_NAME", link_name);
    if (cli_present("INACTIVITY_TIMER") != 0) {
        int32_t v = cifcli_get_sgn32("INACTIVITY_TIMER", 1, 65, 60, nullptr, 0);
        // 60 is what the qualifier gives without a value: the node's default.
        if (v == 60) {
            uint32_t period = 60;
            ncf_get_lw_inact(nullptr, &period);
            v = (int32_t)period;
        }
        s.inactivity = 1;
        s.inactivity_secs = (uint32_t)v;
    }
    if (cli_present("DELAY_TIMER") != 0) {
        s.delay = 1;
        s.delay_secs = (uint32_t)cifcli_get_sgn32("DELAY_TIMER", 0, 2147483647, 0, nullptr, 0);
    }
    s.enable = ciflink__present("ENABLE") ? 1 : 0;
    s.disable = ciflink__present("DISABLE") ? 1 : 0;
    s.checksum = ciflink__present("CHECKSUM") ? 1 : 0;
    for (const char *label : {"SUSPECT", "AUTOISOLATE"}) {
        if (ciflink__present(label))
            s.isolate_enable = 1;
        else if (ciflink__negated(label))
            s.isolate_disable = 1;
    }
    s.fault_injection = ciflink__present("FAULT_INJECTION") ? 1 : 0;
    if (cli_present("COUNT") != 0)
        s.count = (uint32_t)cifcli_get_sgn32("COUNT", 0, 2147483647, 3, nullptr, 0);
    if (cli_present("TIMER") != 0)
        s.window = (uint32_t)cifcli_get_sgn32("TIMER", 0, 2147483647, 600, nullptr, 0);
    // Out-of-range values were reported and their bounds taken; the
    // settings apply with them.
    cif_set_latest_status(ZEB_STS_OK);
    (void)ciflink__set_links(link_name, log, &s);
}

// ---- SET NODE ------------------------------------------------------------------------

namespace {

void ciflink__node_isolation(const char *label)
{
    if (ciflink__present(label))
        ncf_set_isolation(1);
    else if (ciflink__negated(label))
        ncf_set_isolation(0);
}

} // namespace

void ciflink_set_node(void)
{
    // The number getters start the status afresh; a failure of one
    // qualifier must still be the command's outcome.
    zeb_status_t failure = ZEB_STS_OK;
    auto keep = [&failure]() {
        if (cifcomserv_latest_error_failed() != 0 && !zeb_sts_failed(failure))
            failure = cif_latest_status();
    };
    int log = ciflink__negated("LOG") ? 0 : 1;
    if (ciflink__present("INACTIVITY_TIMER")) {
        int32_t v = cifcli_get_sgn32("INACTIVITY_TIMER", 1, 65, 60, nullptr, 0);
        keep();
        ncf_set_lw_inact(nullptr, (uint32_t)v);
        if (log != 0) {
            char system_name[ciflink__name_size];
            ciflink__system_name(system_name, sizeof system_name);
            write_string(3, "inactivity timeout set for node : ", system_name, "\n");
        }
    }
    ciflink__node_isolation("ISOLATE");
    ciflink__node_isolation("AUTOISOLATE");
    if (ciflink__present("RECOVERY")) {
        char value[CDU_VALUE_SIZE] = "";
        (void)cdu_get_value("RECOVERY", value);
        char *upper = utl_strdup_upper(value);
        zeb_status_t sts = crm_set_rec_protocol(upper);
        utl_free(upper);
        if (zeb_sts_failed(sts)) {
            (void)cif_signal(sts);
            keep();
        }
    }
    // The system browser's timers.  Problem detection is not built: its
    // interval is read as the browser will take it (an out-of-range value
    // says its range), then the command says that nothing was set.
    if (ciflink__present("DETECTION_INTERVAL")) {
        (void)cifcli_get_uns32("DETECTION_INTERVAL", 0, 65534, 0, nullptr, 0);
        keep();
        ciflink__not_yet("DETECTION_INTERVAL", &failure);
    }
    if (ciflink__present("INFO_CACHE_LIFETIME")) {
        const uint32_t v = cifcli_get_uns32("INFO_CACHE_LIFETIME", 0, 65534, 20, nullptr, 0);
        if (cifcomserv_latest_error_failed() == 0) {
            ncfsysb_set_info_cache_lifetime(v);
            write_formatted("\nSetting INFO_CACHE_LIFETIME to %u seconds\n", (unsigned)v);
        }
        keep();
    }
    if (ciflink__present("ROUTER_RESPONSE_TIMEOUT")) {
        const uint32_t v = cifcli_get_uns32("ROUTER_RESPONSE_TIMEOUT", 0, 65534, 30, nullptr, 0);
        if (cifcomserv_latest_error_failed() == 0) {
            ncfsysb_set_router_response_timeout(v);
            write_formatted("\nSetting ROUTER_RESPONSE_TIMEOUT to %u seconds\n", (unsigned)v);
            if (v == 0)
                write_string(1, "No attempt will be made to detect non-responsive routers\n");
        }
        keep();
    }
    if (ciflink__present("FAKE_PROBLEMS")) {
        if (ciflink_unsupported_allowed("UNSUPPORTED") == 0)
            write_string(1, "\nThis qualifier is only available in UNSUPPORTED mode.\n");
        else
            ciflink__not_yet("FAKE_PROBLEMS", &failure);
    }
    if (ciflink__present("SHOW_ICONS")) {
        if (ciflink_unsupported_allowed("UNSUPPORTED") == 0) {
            write_string(1, "\nThis qualifier is only available in UNSUPPORTED mode.\n");
        } else {
            char value[CDU_VALUE_SIZE] = "";
            (void)cdu_get_value("SHOW_ICONS", value);
            // ON by its second letter, as OFF differs from it there.
            const bool on = value[0] != '\0' && std::toupper((unsigned char)value[1]) == 'N';
            ncfsysb_set_show_icons(on ? 1 : 0);
            write_string(1, on ? "\nUsing fake data to show all icons on System Browser.\n"
                               : "\nUsing real data for the System Browser.\n");
        }
        keep();
    }
    if (ciflink__given("JOURNAL_PARTITION_FAILBACK")) {
        if (ciflink_unsupported_allowed("UNSUPPORTED") == 0) {
            (void)cif_signal(ZEB_STS_CMDRESDEV);
            keep();
        } else {
            jam_set_bpt_failback(ciflink__present("JOURNAL_PARTITION_FAILBACK") ? 1 : 0);
        }
    }
    if (ciflink__present("SWITCH_DELAY")) {
        uint32_t v = cifcli_get_uns32("SWITCH_DELAY", 0, 65534, 1800, nullptr, 0);
        keep();
        env_get_node_counters()->rsc_priswitch_delay = v;
        write_formatted(v != 0 ? "\nSetting SWITCH_DELAY to %u seconds\nPriority switching is enabled\n"
                               : "\nSetting SWITCH_DELAY to %u seconds\nPriority Switching is disabled\n",
                        (unsigned)v);
    }
    if (ciflink__present("TR_OK_DELAY")) {
        uint32_t v = cifcli_get_uns32("TR_OK_DELAY", 0, 65534, 0, nullptr, 0);
        keep();
        env_get_node_counters()->rsc_tr_ok_delay = v;
        write_formatted(v != 0 ? "\nSetting TR_OK_DELAY to %u seconds\nTR OK state checking is enabled\n"
                               : "\nSetting TR_OK_DELAY to %u seconds\nTR OK state checking is disabled\n",
                        (unsigned)v);
    }
    cif_set_latest_status(failure);
}

// ---- REGISTER COUNTER ------------------------------------------------------------------

cif_ctr_coll_t *ciflink_find_or_create_coll(const char *name)
{
    ciflink__define_types();
    uint32_t ctx = 0;
    while (auto *c = static_cast<cif_ctr_coll_t *>(rdm_find(nullptr, CIF_DT_CTR_COLL, &ctx)))
        if (utl_str_equal_nocase(c->cc_coll_name, name) != 0)
            return c;
    auto *c = static_cast<cif_ctr_coll_t *>(RDM_CREATE(env_sbs_cif, nullptr, CIF_DT_CTR_COLL));
    c->cc_coll_name = utl_strdup(name);
    return c;
}

cif_ctr_host_t *ciflink_find_or_create_host(const char *name)
{
    ciflink__define_types();
    uint32_t ctx = 0;
    while (auto *h = static_cast<cif_ctr_host_t *>(rdm_find(nullptr, CIF_DT_CTR_HOST, &ctx)))
        if (utl_str_equal_nocase(h->ch_host_name, name) != 0)
            return h;
    auto *h = static_cast<cif_ctr_host_t *>(RDM_CREATE(env_sbs_cif, nullptr, CIF_DT_CTR_HOST));
    h->ch_host_name = utl_strdup(name);
    return h;
}

cif_ctr_target_t *ciflink_find_target(const char *name)
{
    ciflink__define_types();
    char *pattern = utl_strdup_upper(name);
    knl_net_full_id_t id;
    std::memset(&id, 0, sizeof id);
    bool resolved = ncf_is_template_name(name) == 0 && zeb_sts_ok(knl_net_name_to_id(name, &id));
    cif_ctr_target_t *found = nullptr;
    uint32_t ctx = 0;
    while (auto *t = static_cast<cif_ctr_target_t *>(rdm_find(nullptr, CIF_DT_CTR_TARGET, &ctx))) {
        char *upper = utl_strdup_upper(t->ct_target_name);
        bool match = utl_str_match_wild(upper, pattern) != 0;
        utl_free(upper);
        if (!match && resolved && ncf_is_template_name(t->ct_target_name) == 0) {
            knl_net_full_id_t other;
            match = zeb_sts_ok(knl_net_name_to_id(t->ct_target_name, &other)) && cifutil_same_node(&id, &other);
        }
        if (match) {
            found = t;
            break;
        }
    }
    utl_free(pattern);
    return found;
}

cif_ctr_target_t *ciflink_find_or_create_target(const char *name)
{
    cif_ctr_target_t *t = ciflink_find_target(name);
    if (t != nullptr)
        return t;
    t = static_cast<cif_ctr_target_t *>(RDM_CREATE(env_sbs_cif, nullptr, CIF_DT_CTR_TARGET));
    t->ct_target_name = utl_strdup(name);
    return t;
}

cif_ctr_inst_t *ciflink_new_counter_inst(cif_ctr_host_t *host, cif_ctr_coll_t *coll)
{
    ciflink__define_types();
    uint32_t ctx = 0;
    while (auto *i = static_cast<cif_ctr_inst_t *>(rdm_find(coll, CIF_DT_CTR_INST, &ctx))) {
        if (i->ci_host == host) {
            RDM_DELETE(env_sbs_cif, i);
            break;
        }
    }
    auto *inst = static_cast<cif_ctr_inst_t *>(RDM_CREATE(env_sbs_cif, coll, CIF_DT_CTR_INST));
    inst->ci_time_last_visit = (int64_t)std::time(nullptr);
    inst->ci_coll = coll;
    inst->ci_host = host;
    rdm_link(host, inst);
    return inst;
}

namespace {

void ciflink__register_counter(void)
{
    char coll_name[CDU_VALUE_SIZE] = "";
    char host_name[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("COLLECTION", coll_name);
    (void)cdu_get_value("COUNTER_HOST", host_name);
    if (coll_name[0] == '\0' || host_name[0] == '\0') {
        (void)cif_signal(ZEB_STS_VALREQ);
        return;
    }
    cif_ctr_coll_t *coll = ciflink_find_or_create_coll(coll_name);
    cif_ctr_host_t *host = ciflink_find_or_create_host(host_name);
    cif_ctr_inst_t *inst = ciflink_new_counter_inst(host, coll);
    if (!ciflink__present("TARGETS"))
        return;
    char target[CDU_VALUE_SIZE];
    for (zeb_status_t st = cdu_get_value("TARGETS", target); st == CDU_STS_PRESENT || st == CDU_STS_DEFAULTED;
         st = cdu_get_value("TARGETS", target)) {
        if (target[0] == '\0')
            continue;
        cif_ctr_target_t *t = ciflink_find_or_create_target(target);
        // A target named twice (or two names of one node) is linked once.
        bool linked = false;
        uint32_t ctx = 0;
        while (void *i = rdm_find(t, CIF_DT_CTR_INST, &ctx))
            linked = linked || i == inst;
        if (!linked)
            rdm_link(t, inst);
    }
}

} // namespace

void ciflink_register_counter(void)
{
    ciflink__register_counter();
}

// FLUSH NAME_CACHE: the ACP forgets the names and addresses it resolved, so
// that a node moved to another address is found there by the next look-up.
// The other processes keep their own caches until they end.
void ciflink_flush_name_cache(void)
{
    knl_flush_name_cache();
    cif_set_latest_status(ZEB_STS_OK);
}

// ---- verb routines ----------------------------------------------------------------------

zeb_status_t cifverb_set_link(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, ciflink_set_link, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_set_node(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, ciflink_set_node, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_flush_name_cache(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_ACP, ciflink_flush_name_cache, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_register_counter(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, ciflink_register_counter, CIF_MODE_EXCLUSIVE, 1));
    return cif_latest_status();
}
