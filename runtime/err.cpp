// Status codes: the registry of message tables and the look-ups of a
// status's item, raw text, message line and code name.
//
// Every table this library defines is built here, at compile time, from its
// .def file (the same file that makes the status constants), and checked
// there: numbers without holes, a name and a text for every message, and an
// argument count equal to the conversions of the text.  The registry itself
// only points at static items; registering never copies or allocates.
#include "runtime/err.h"

#include "runtime/ddc.h"
#include "runtime/env_sbs.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

template <size_t N>
constexpr bool err__numbers_ascend(const int32_t (&numbers)[N])
{
    if (numbers[0] < INT16_MIN || numbers[N - 1] > INT16_MAX)
        return false;
    for (size_t i = 1; i < N; i++)
        if (numbers[i] != numbers[i - 1] + 1)
            return false;
    return true;
}

template <size_t N>
constexpr bool err__rows_consistent(const err_msg_item_t (&items)[N])
{
    for (const err_msg_item_t &it : items) {
        if (it.name == nullptr) {
            if (it.text != nullptr || it.nargs != 0)
                return false;
            continue;
        }
        if (it.name[0] == '\0' || it.text == nullptr || it.text[0] == '\0')
            return false;
        if (it.severity > ZEB_SEV_F)
            return false;
        if (err_count_conversions(it.text) != it.nargs)
            return false;
    }
    return true;
}

constexpr bool err__same_text(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

#define ERR__CAT2(a, b) a##b
#define ERR__CAT(a, b) ERR__CAT2(a, b)

#define ERR__TABLE_DEF "runtime/msgs/ncf.def"
#define ERR__TABLE err__ncf_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/nio.def"
#define ERR__TABLE err__nio_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/jnl.def"
#define ERR__TABLE err__jnl_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/err.def"
#define ERR__TABLE err__err_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/cdu.def"
#define ERR__TABLE err__cdu_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/qrm.def"
#define ERR__TABLE err__qrm_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/crm.def"
#define ERR__TABLE err__crm_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/knl.def"
#define ERR__TABLE err__knl_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/quo.def"
#define ERR__TABLE err__quo_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/jam.def"
#define ERR__TABLE err__jam_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/brm.def"
#define ERR__TABLE err__brm_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/cif.def"
#define ERR__TABLE err__cif_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/ipc.def"
#define ERR__TABLE err__ipc_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "runtime/msgs/rsc.def"
#define ERR__TABLE err__rsc_table
#include "runtime/msgs/err_table.inc"

#define ERR__TABLE_DEF "zeb/zeb_msgs.def"
#define ERR__TABLE err__zeb_table
#include "runtime/msgs/err_table.inc"

// The tables of the registry's overview, by subsystem.
constexpr auto err__builtin_tables = [] {
    std::array<const err_msg_table_t *, env_nr_subsystems> t{};
    t[env_sbs_ncf] = &err__ncf_table;
    t[env_sbs_nio] = &err__nio_table;
    t[env_sbs_jnl] = &err__jnl_table;
    t[env_sbs_err] = &err__err_table;
    t[env_sbs_cdu] = &err__cdu_table;
    t[env_sbs_qrm] = &err__qrm_table;
    t[env_sbs_crm] = &err__crm_table;
    t[env_sbs_knl] = &err__knl_table;
    t[env_sbs_quo] = &err__quo_table;
    t[env_sbs_jam] = &err__jam_table;
    t[env_sbs_brm] = &err__brm_table;
    t[env_sbs_cif] = &err__cif_table;
    t[env_sbs_ipc] = &err__ipc_table;
    t[env_sbs_rsc] = &err__rsc_table;
    t[env_sbs_zeb] = &err__zeb_table;
    return t;
}();

static_assert(err__zeb_table.lowest == -631 && err__zeb_table.highest == 174);
static_assert(err__err_table.lowest == -11 && err__err_table.highest == 4);
static_assert(err__knl_table.lowest == -30 && err__knl_table.highest == 1);

// The text every bad status gets from err_zeb_message_text.
constexpr const err_msg_item_t &err__invzebsts = err__zeb_table_items[-468 - err__zeb_table.lowest];
static_assert(err__same_text(err__invzebsts.name, "INVZEBSTS"));

// One head per subsystem; all empty until err_first_call installs err's.
err_msg_table_t err__heads[env_nr_subsystems];

// The look-ups answer in buffers that the next call overwrites.  The callers
// hold the global lock; one buffer per thread costs nothing and keeps a
// stray caller without it from seeing another thread's text.
thread_local char err__line[ERR_MESSAGE_LINE_SIZE];
thread_local char err__code[ERR_CODE_NAME_MAX + 1];

constexpr const char err__severity_letters[] = "WSEIF";

// A line cut at the end of the buffer may end in half a conversion; the
// line is itself a format, so drop the broken tail.
void err__drop_broken_conversion(char *line)
{
    for (char *p = line; *p != '\0';) {
        if (*p != '%') {
            p++;
            continue;
        }
        err_conversion_t c = err_parse_conversion(p);
        if (c.conv == 0) {
            *p = '\0';
            return;
        }
        p += c.length;
    }
}

} // namespace

zeb_status_t err_register_messages(uint32_t sbs, int32_t lowest, int32_t highest,
                                   const err_msg_item_t *items)
{
    if (sbs >= env_nr_subsystems) {
        ERR_LOG(ERR_STS_BADSBSID, (int)sbs);
        return ERR_STS_BADSBSID;
    }
    // A number that cannot be a message number on either end would make the
    // stored 16-bit bounds wrap and the look-ups index outside the array.
    if (highest > INT16_MAX || highest < INT16_MIN) {
        ERR_LOG(ERR_STS_BADMSGID, (int)highest);
        return ERR_STS_BADMSGID;
    }
    if (lowest < INT16_MIN || lowest > INT16_MAX) {
        ERR_LOG(ERR_STS_BADMSGID, (int)lowest);
        return ERR_STS_BADMSGID;
    }
    if (items == nullptr) {
        ERR_LOG(ERR_STS_BADMSGLIST);
        return ERR_STS_BADMSGLIST;
    }
    // lowest above highest is accepted: that table answers no number.
    err__heads[sbs] = err_msg_table_t{(int16_t)lowest, (int16_t)highest, items};
    return ZEB_STS_OK;
}

const err_msg_table_t *err_builtin_messages(uint32_t sbs)
{
    return sbs < env_nr_subsystems ? err__builtin_tables[sbs] : nullptr;
}

zeb_status_t err_register_builtin_messages(uint32_t sbs)
{
    const err_msg_table_t *t = err_builtin_messages(sbs);
    if (t == nullptr) {
        ERR_LOG(ERR_STS_BADSBSID, (int)sbs);
        return ERR_STS_BADSBSID;
    }
    return err_register_messages(sbs, t->lowest, t->highest, t->items);
}

err_msg_table_t err_registered_messages(uint32_t sbs)
{
    if (sbs >= env_nr_subsystems)
        return err_msg_table_t{0, 0, nullptr};
    return err__heads[sbs];
}

zeb_status_t err_first_call(void)
{
    for (err_msg_table_t &h : err__heads)
        h = err_msg_table_t{0, 0, nullptr};
    zeb_status_t sts = err_register_builtin_messages(env_sbs_err);
    if (!zeb_sts_ok(sts))
        return sts;
    // Log destinations and trace settings come from the node parameter
    // store; the node name follows later (err_first_call_nodename).
    return err_trace_first_call();
}

zeb_status_t zeb_first_call(void)
{
    // The public enumerations, record types 3121 to 3127, 4 bytes each and
    // numbered from 0 in the order given.
    static const char *const keyseg_d[] = {
        "E(zeb_keyseg_signed,zeb_keyseg_unsigned,zeb_keyseg_string,zeb_keyseg_partition,"
        "zeb_keyseg_rmname,zeb_keyseg_foreign_tm_id)",
        ""};
    static const char *const msg_type_d[] = {
        "E(zeb_mt_msg1,zeb_mt_msgn,zeb_mt_msg1_uncertain,zeb_mt_reply,zeb_mt_prepare,"
        "zeb_mt_zeb_event,zeb_mt_user_event,zeb_mt_accepted,zeb_mt_rejected,zeb_mt_opened,"
        "zeb_mt_closed,zeb_mt_request_info,zeb_mt_set_info,zeb_mt_rettosend,zeb_mt_tid,"
        "zeb_mt_credit,zeb_mt_dtx_completed,zeb_mt_prepared)",
        ""};
    static const char *const prt_state_d[] = {
        "E(zeb_partition_state_active,zeb_partition_state_primary,zeb_partition_state_delete,"
        "zeb_partition_state_suspend,zeb_partition_state_resume,zeb_partition_state_recover,"
        "zeb_partition_state_exitwait,zeb_partition_state_shadow,zeb_partition_state_noshadow,"
        "zeb_partition_state_endlist)",
        ""};
    static const char *const prt_policy_d[] = {
        "E(zeb_partition_fail_to_standby,zeb_partition_fail_to_shadow,"
        "zeb_partition_pre32_compatible,zeb_partition_fail_endlist)",
        ""};
    static const char *const verb_d[] = {"E(zeb_verb_set)", ""};
    static const char *const object_d[] = {
        "E(zeb_facility_object,zeb_partition_object,zeb_transaction_object)", ""};
    static const char *const jnl_state_d[] = {
        "E(zeb_tx_jnl_sending,zeb_tx_jnl_voted,zeb_tx_jnl_commit,zeb_tx_jnl_abort,zeb_tx_jnl_done,"
        "zeb_tx_jnl_pri_done,zeb_tx_jnl_sec_done,zeb_tx_jnl_pri_forget,zeb_tx_jnl_exception,"
        "zeb_tx_jnl_deferred,zeb_tx_jnl_prepare,zeb_tx_jnl_prepared,zeb_tx_jnl_endlist)",
        ""};
    struct enum_def_t {
        const char *name;
        const char *const *pieces;
    };
    static constexpr enum_def_t enums[] = {
        {"zeb_keyseg_type_t", keyseg_d},
        {"zeb_msg_type_t", msg_type_d},
        {"zeb_partition_state_t", prt_state_d},
        {"zeb_partition_failover_policy_t", prt_policy_d},
        {"zeb_verb_t", verb_d},
        {"zeb_managed_object_t", object_d},
        {"zeb_tx_jnl_state_t", jnl_state_d},
    };
    int32_t ordinal = 1;
    for (const enum_def_t &e : enums)
        ddc_define_ds(e.name, DDC_DTYPE(env_sbs_zeb, ordinal++), 4, 4, 0, nullptr, "", e.pieces);

    return err_register_builtin_messages(env_sbs_zeb);
}

const err_msg_item_t *err_find_message(zeb_status_t status)
{
    const err_msg_table_t &h = err__heads[ZEB_STS_SBS(status)];
    int32_t n = ZEB_STS_MSGNO(status);
    if (h.items == nullptr || n < h.lowest || n > h.highest)
        return nullptr;
    const err_msg_item_t *it = &h.items[n - h.lowest];
    if (it->name == nullptr || it->name[0] == '\0')
        return nullptr; // a gap in the range
    return it;
}

const char *err_zeb_message_text(zeb_status_t status)
{
    const err_msg_item_t *it = nullptr;
    if (((uint32_t)status & 0xFF00u) == 0 && ZEB_STS_MSGNO(status) != 0)
        it = err_find_message(status);
    if (it == nullptr || it->text == nullptr) {
        ZEB_TRACE(env_sbs_err, "bad message status: %d", (int)status);
        return err__invzebsts.text;
    }
    return it->text;
}

const char *err__get_message_text(zeb_status_t status, uint16_t *nargs, uint8_t *severity)
{
    uint32_t sbs = ZEB_STS_SBS(status);
    int32_t n = ZEB_STS_MSGNO(status);
    const err_msg_item_t *it = err_find_message(status);
    if (nargs != nullptr)
        *nargs = 0;
    if (severity != nullptr)
        *severity = 0;

    if (it == nullptr) {
        if ((uint32_t)status == 0x0024007Au) {
            // The log header is written before the zeb table is registered.
            std::snprintf(err__line, sizeof err__line, "%s", "%%ZEB-I-LOGFILENT, %s %s %s");
            return err__line;
        }
        ZEB_TRACE(env_sbs_err, "Bad message code: %d or subsystem: %u (%d)", (int)n, (unsigned)sbs,
                  (int)status);
        std::snprintf(err__line, sizeof err__line, "Bad status code %d for err_get_message_textEx",
                      (int)status);
        return err__line;
    }

    const char *text = it->text != nullptr ? it->text : "";
    char first[2] = {0, 0};
    const char *rest = text;
    if (text[0] != '\0') {
        // The text goes after "NAME, ": its first letter is lowered unless
        // the text starts with an upper-case word such as "ZEB".
        bool keep = std::isupper((unsigned char)text[1]) != 0;
        first[0] = keep ? text[0] : (char)std::tolower((unsigned char)text[0]);
        rest = text + 1;
    }
    char letter[2] = {it->severity <= ZEB_SEV_F ? err__severity_letters[it->severity] : '?', 0};
    int len = std::snprintf(err__line, sizeof err__line, "%%%%%.3s-%.1s-%s, %.1s%s",
                            env_sbs_upper_name(sbs), letter, it->name, first, rest);
    if (len < 0 || (size_t)len >= sizeof err__line)
        err__drop_broken_conversion(err__line);
    if (nargs != nullptr)
        *nargs = it->nargs;
    if (severity != nullptr)
        *severity = (uint8_t)it->severity;
    return err__line;
}

const char *err_get_message_text(zeb_status_t status, uint16_t *nargs)
{
    return err__get_message_text(status, nargs, nullptr);
}

const char *err_get_code_text(zeb_status_t status)
{
    const err_msg_item_t *it = err_find_message(status);
    if (it == nullptr) {
        ZEB_TRACE(env_sbs_err, "Bad message code: %d or subsystem: %d", (int)ZEB_STS_MSGNO(status),
                  (int)ZEB_STS_SBS(status));
        err__code[0] = '\0';
        return err__code;
    }
    std::snprintf(err__code, sizeof err__code, "%.*s", ERR_CODE_NAME_MAX, it->name);
    return err__code;
}
