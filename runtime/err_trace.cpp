// The trace facility: trace points decided by wildcard patterns held
// node-wide in the node parameter store, each decision cached at its trace
// point until the node's settings version changes; the history ring of
// untraced points; trace lines to the operator-log files and the in-memory
// SBS trace queue; and the loading and saving of every err setting (the
// operator log's destinations included).
//
// The settings version is the first word of the value of "ERR_TRACE_ID",
// read in place in shared memory, so that a change made by any process of
// the node reaches every trace point of every other one at its next pass.
// This file maps the store a second time for that word: the view lives as
// long as the process, whoever else attaches or detaches the store.
#include "runtime/err.h"

#include "knl/knl_file.h"
#include "knl/knl_mem.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

// ---- what every trace point reads ----

namespace {
// Before the first call and after the last calls: never a text, so never
// the word of a stored version.  Trace points start with this word cached
// and an "off" decision.
uint32_t err__pre_word = 0;
// A process that has no shared version (an application started before the
// node ever had one): its settings never change.
uint32_t err__local_word = 1;
} // namespace

const uint32_t *err_g_trace_version = &err__pre_word;
err_trace_history_entry_t err_g_trace_history[ERR_TRACE_HISTORY_SIZE + 1];
uint32_t err_g_trace_history_pos;

namespace {

constexpr uint32_t err__never = 0xFFFFFFFFu; // no version word has this value
constexpr const char *err__version_name = "ERR_TRACE_ID";
// Longest piece of a log file name in one parameter value.
constexpr size_t err__piece = ENV_PRM_VALUE_SIZE - 1;
constexpr uint32_t err__pieces = 4;
static_assert(err__piece * err__pieces >= ERR_LOG_NAME_SIZE - 1, "four pieces hold a name");

struct err__width_t {
    const char *parameter;
    uint16_t err_trace_fmt_t::*field;
    uint16_t dflt;
};
constexpr err__width_t err__widths[] = {
    {"err_trace_node_length", &err_trace_fmt_t::node_length, 6},
    {"err_trace_proc_length", &err_trace_fmt_t::proc_name, 15},
    {"err_trace_date_length", &err_trace_fmt_t::date_length, 8},
    {"err_trace_sub_length", &err_trace_fmt_t::sub_length, 3},
    {"err_trace_msg_length", &err_trace_fmt_t::msg_length, 132},
    {"err_trace_time_length", &err_trace_fmt_t::time_length, 12},
};

constexpr const char *err__object_names[ERR_TRACE_OBJECTS] = {
    "SBS_OBJECT", "EVT_OBJECT", "NET_OBJECT", "MSG_OBJECT", "TXN_OBJECT", "CNT_OBJECT",
};
static_assert(sizeof err__object_names / sizeof err__object_names[0] == ERR_TRACE_OBJECTS);

bool err__initialised;
bool err__off_for_good;
bool err__busy;            // a trace check or write is under way
bool err__loading;         // a settings load is under way
bool err__loading_objects; // a trace-object load is under way
bool err__old_names_deleted;
uint32_t err__loaded_version = err__never;
uint32_t err__objects_version = err__never;
uint32_t err__saved_pos;

void *err__view;      // this file's own view of the parameter store
size_t err__view_off; // offset of the watched value in it

err_trace_conditions_t err__conditions;
err_trace_fmt_t err__fmt;
err_trace_object_t err__objects[ERR_TRACE_OBJECTS + 1];
// What the trace queues were last given, per object.
struct err__applied_t {
    bool valid;
    uint32_t state, value;
} err__applied[ERR_TRACE_OBJECTS];

// Trace buffers: static, so that tracing and logging keep working when the
// memory manager is what failed.
char err__text[ERR_TRACE_BUFFER_SIZE];
char err__line[ERR_TRACE_BUFFER_SIZE + 2];
char err__keys[3][ERR_TRACE_BUFFER_SIZE];

uint32_t err__version_word()
{
    return __atomic_load_n(err_g_trace_version, __ATOMIC_RELAXED);
}

void err__reset_records()
{
    err__conditions = err_trace_conditions_t{};
    err__fmt = err_trace_fmt_t{};
    for (const err__width_t &w : err__widths)
        err__fmt.*w.field = w.dflt;
    for (int i = 0; i < ERR_TRACE_OBJECTS; i++)
        err__objects[i] = err_trace_object_t{i, err__object_names[i], 0, 0};
    err__objects[ERR_TRACE_OBJECTS] = err_trace_object_t{-1, nullptr, 0, 0};
}

// ---- the parameter store ----

void err__get(const char *name, char *buf)
{
    buf[0] = '\0';
    // Absent or unreadable leaves the empty text: the setting's default.
    (void)env_prm_get_parameter(env_prm_scope_group, name, buf, ENV_PRM_VALUE_SIZE);
}

[[nodiscard]] zeb_status_t err__set(const char *name, const char *value)
{
    return env_prm_set_parameter(env_prm_scope_group, name, value);
}

// Leading blanks, then decimal digits; saturates at 0xFFFFFFFF.
uint32_t err__number(const char *text)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > 0xFFFFFFFFu)
            return 0xFFFFFFFFu;
    }
    return (uint32_t)v;
}

// Points the version word at "ERR_TRACE_ID" in this file's view of the
// store; false (nothing changed) when the parameter or the store is absent.
bool err__watch_shared()
{
    const char *slot = env_prm_get_parameter_slot(env_prm_scope_group, err__version_name);
    env_prm_store_t *st = env_prm_attach_space();
    if (slot == nullptr || st == nullptr)
        return false;
    const char *base = reinterpret_cast<const char *>(st);
    if (slot < base || (size_t)(slot - base) + sizeof(uint32_t) > sizeof(env_prm_store_t))
        return false;
    size_t off = (size_t)(slot - base);
    if (err__view == nullptr) {
        err__view = knl_map_shmem_area(ENV_PRM_SEGMENT_NAME, (uint32_t)sizeof(env_prm_store_t));
        if (err__view == nullptr)
            return false;
    }
    err__view_off = off;
    err_g_trace_version = reinterpret_cast<const uint32_t *>(static_cast<const char *>(err__view) + off);
    return true;
}

bool err__watching_shared()
{
    return err__view != nullptr && err_g_trace_version != &err__local_word &&
           err_g_trace_version != &err__pre_word;
}

// A name of the patterns, objects and files.
void err__name(char *buf, size_t size, const char *fmt, uint32_t a)
{
    std::snprintf(buf, size, fmt, a);
}

uint32_t err__read_patterns(const char *fmt, char (*list)[ERR_TRACE_PATTERN_SIZE])
{
    uint32_t n = 0;
    for (; n < ERR_TRACE_MAX_PATTERNS; n++) {
        char name[ENV_PRM_NAME_SIZE], value[ENV_PRM_VALUE_SIZE];
        err__name(name, sizeof name, fmt, n);
        err__get(name, value);
        if (value[0] == '\0')
            break;
        (void)utl_str_upcase_n(list[n], value, ERR_TRACE_PATTERN_SIZE - 1); // cannot fail
    }
    for (uint32_t i = n; i < ERR_TRACE_MAX_PATTERNS; i++)
        list[i][0] = '\0';
    return n;
}

// Log file k: its pieces, or the older single parameter when piece 0 is
// absent.
void err__read_file_name(uint32_t k, char *out)
{
    out[0] = '\0';
    size_t len = 0;
    for (uint32_t p = 0; p < err__pieces; p++) {
        char name[ENV_PRM_NAME_SIZE], value[ENV_PRM_VALUE_SIZE];
        std::snprintf(name, sizeof name, "err_log_file_%u%u", (unsigned)k, (unsigned)p);
        err__get(name, value);
        if (value[0] == '\0')
            break;
        size_t n = std::strlen(value);
        if (len + n >= ERR_LOG_NAME_SIZE)
            n = ERR_LOG_NAME_SIZE - 1 - len;
        std::memcpy(out + len, value, n);
        len += n;
        out[len] = '\0';
    }
    if (len == 0) {
        char name[ENV_PRM_NAME_SIZE];
        err__name(name, sizeof name, "err_log_file_%u", k);
        char value[ENV_PRM_VALUE_SIZE];
        err__get(name, value);
        std::snprintf(out, ERR_LOG_NAME_SIZE, "%s", value);
    }
}

void err__read_settings()
{
    err_trace_conditions_t &c = err__conditions;
    c.num_match_list_items = err__read_patterns("err_trace_match_%u", c.match_list);
    c.num_exclude_list_items = err__read_patterns("err_trace_exclude_%u", c.exclude_list);
    char value[ENV_PRM_VALUE_SIZE];
    err__get("file_trace_state", value);
    c.file_trace_state = err__number(value);
    for (const err__width_t &w : err__widths) {
        err__get(w.parameter, value);
        uint32_t v = err__number(value);
        err__fmt.*w.field = v == 0 || v > 65535 ? w.dflt : (uint16_t)v;
    }
    err__get(err__version_name, value);
    err__fmt.trace_id = err__number(value);

    err__get("err_output_to_tty", value);
    int tty = err__number(value) != 0;
    err__get("err_output_to_console", value);
    int console = err__number(value) != 0;
    char names[ERR_LOG_MAX_FILES][ERR_LOG_NAME_SIZE] = {};
    uint32_t count = 0;
    for (; count < ERR_LOG_MAX_FILES; count++) {
        err__read_file_name(count, names[count]);
        if (names[count][0] == '\0')
            break;
    }
    err_log_take_settings(console, tty, names, count);
}

[[nodiscard]] zeb_status_t err__bump_version()
{
    char value[ENV_PRM_VALUE_SIZE];
    err__get(err__version_name, value);
    uint32_t n = err__number(value);
    n = n == 0 || n >= 9999 ? 1 : n + 1;
    char text[16];
    std::snprintf(text, sizeof text, "%4u", (unsigned)n);
    zeb_status_t sts = err__set(err__version_name, text);
    // A process that had no shared version has one now.
    if (zeb_sts_ok(sts) && !err__watching_shared() && !err__off_for_good && err__initialised)
        err__watch_shared();
    return sts;
}

[[nodiscard]] zeb_status_t err__keep_first_failure(zeb_status_t sofar, zeb_status_t sts)
{
    return zeb_sts_ok(sofar) && !zeb_sts_ok(sts) ? sts : sofar;
}

// ---- the decision ----

// The key texts of a trace point, upper case.
void err__upcase(char *s)
{
    for (; *s != '\0'; s++)
        *s = (char)std::toupper((unsigned char)*s);
}

bool err__object_applies(uint32_t sbs)
{
    if (err__objects[0].state != 1)
        return false;
    const char *name = env_sbs_upper_name(sbs);
    size_t n = std::strlen(name);
    for (uint32_t i = 0; i < err__conditions.num_match_list_items && i < ERR_TRACE_MAX_PATTERNS; i++)
        if (std::strncmp(err__conditions.match_list[i], name, n) == 0)
            return true;
    return false;
}

bool err__any_key_matches(const char *pattern)
{
    for (const char *key : err__keys)
        if (utl_str_match_wild(key, pattern))
            return true;
    return false;
}

int err__decide(uint32_t sbs, const char *file, const char *func, const char *fmt)
{
    if (err__object_applies(sbs))
        return 1;
    if (err__conditions.file_trace_state != 1)
        return 0;
    const char *name = env_sbs_upper_name(sbs);
    fmt = fmt != nullptr ? fmt : "";
    func = func != nullptr ? func : "";
    // The source file's base name: after the last '/', before the last '.'.
    const char *base = file != nullptr ? file : "";
    if (const char *slash = std::strrchr(base, '/'))
        base = slash + 1;
    const char *dot = std::strrchr(base, '.');
    int base_len = dot != nullptr ? (int)(dot - base) : (int)std::strlen(base);
    std::snprintf(err__keys[0], sizeof err__keys[0], "%.3s<%s>", name, fmt);
    std::snprintf(err__keys[1], sizeof err__keys[1], "%.*s<%s>", base_len, base, fmt);
    std::snprintf(err__keys[2], sizeof err__keys[2], "%.3s<%.32s%s>", name, func, fmt);
    for (char *k : err__keys)
        err__upcase(k);
    // Excludes win over matches.
    for (uint32_t i = 0; i < err__conditions.num_exclude_list_items && i < ERR_TRACE_MAX_PATTERNS; i++)
        if (err__any_key_matches(err__conditions.exclude_list[i]))
            return 0;
    for (uint32_t i = 0; i < err__conditions.num_match_list_items && i < ERR_TRACE_MAX_PATTERNS; i++)
        if (err__any_key_matches(err__conditions.match_list[i]))
            return 1;
    return 0;
}

// The check behind both entry points.  *lasting is false when the answer
// only holds for this moment (a check or write is under way: the trace
// points reached from inside it are silent, but keep no such decision).
int err__check(uint32_t sbs, const char *file, const char *func, const char *fmt, bool *lasting)
{
    *lasting = true;
    if (!err__initialised || err__off_for_good)
        return 0;
    if (err__busy) {
        *lasting = false;
        return 0;
    }
    err__busy = true;
    err_load_settings();
    err_load_trace_objects();
    int d = err__decide(sbs, file, func, fmt);
    err__busy = false;
    return d;
}

#ifdef ZEB_FAULT_INJECTION
// Only the tests' reset empties the ring: a process keeps its history.
void err__clear_history()
{
    for (err_trace_history_entry_t &e : err_g_trace_history)
        e = err_trace_history_entry_t{nullptr, nullptr};
    err_g_trace_history_pos = 0;
    err__saved_pos = 0;
}
#endif

void err__register_types()
{
    static const char *const object_d[] = {"%SLtype%C*name%ULvalue%ULstate", ""};
    static const char *const conditions_d[] = {
        "%ULfile_trace_state%ULobj_trace_state%1024Cexclude_list%ULnum_exclude_list_items",
        "%1024Cmatch_list%ULnum_match_list_items", ""};
    static const char *const fmt_d[] = {
        "%ULtrace_id%UWnode_length%UWproc_name%UWdate_length%UWsub_length%UWmsg_length"
        "%UWtime_length",
        ""};
    static const char *const log_d[] = {
        "%UBoutput_to_console%UBoutput_to_tty%UWnum_files%1024Cfile_list%4UL*file_ptr", ""};
    ddc_define_ds("err_trace_object_t", err_dt_trace_object, (uint32_t)sizeof(err_trace_object_t),
                  (uint32_t)alignof(err_trace_object_t), 0, nullptr, "", object_d);
    ddc_define_ds("err_trace_conditions_t", err_dt_trace_conditions, (uint32_t)sizeof(err_trace_conditions_t),
                  (uint32_t)alignof(err_trace_conditions_t), 0, nullptr, "", conditions_d);
    ddc_define_ds("err_trace_fmt_t", err_dt_trace_fmt, (uint32_t)sizeof(err_trace_fmt_t),
                  (uint32_t)alignof(err_trace_fmt_t), 0, nullptr, "", fmt_d);
    ddc_define_ds("err_log_data_t", err_dt_log_data, (uint32_t)sizeof(err_log_data_t),
                  (uint32_t)alignof(err_log_data_t), 0, nullptr, "", log_d);
}

static_assert(err_dt_trace_object == DDC_DTYPE(env_sbs_err, 1), "err types are 9 x 120 + ordinal");
static_assert(err_dt_log_data == DDC_DTYPE(env_sbs_err, 4));
static_assert(sizeof(err_trace_conditions_t) == 2064, "the conditions record is 2064 bytes");
static_assert(sizeof(err_trace_fmt_t) == 16);

} // namespace

// ---- start and end ----

zeb_status_t err_trace_first_call(void)
{
    err__register_types();
    err__reset_records();
    err__off_for_good = false;
    err__busy = false;
    err__loaded_version = err__never;
    err__objects_version = err__never;
    if (!err__watch_shared())
        err_g_trace_version = &err__local_word;
    err__initialised = true;
    err_load_settings();
    err_load_trace_objects();
    return ZEB_STS_OK;
}

void err_trace_off(void)
{
    err__off_for_good = true;
    err_g_trace_version = &err__pre_word;
}

// ---- settings ----

void err_load_settings(void)
{
    if (!err__initialised || err__off_for_good || err__loading)
        return;
    err__loading = true;
    uint32_t role = env_get_process_role();
    if (!err__watching_shared() && (role == env_role_comserv || role == env_role_acp)) {
        // The command server and the ACP give the node its version.  No
        // node lock here: this runs inside operator-log entries, some of
        // them written while this process holds that lock.
        if (!err__watch_shared() &&
            zeb_sts_ok(env_prm_set_parameter_nolock(env_prm_scope_group, err__version_name, "0001")))
            err__watch_shared();
    }
    uint32_t v = err__version_word();
    if (v != err__loaded_version) {
        err__loaded_version = v;
        // The parameter may have moved to another slot since (deleted and
        // made again): follow it.
        if (err__watching_shared()) {
            const uint32_t *before = err_g_trace_version;
            if (err__watch_shared() && err_g_trace_version != before)
                err__loaded_version = err__version_word();
        }
        err__read_settings();
    }
    err__loading = false;
}

zeb_status_t err_save_settings(void)
{
    // What this process holds is what gets saved: no load may replace it
    // half-way (err_get_log_data below would load).
    bool was_loading = err__loading;
    err__loading = true;
    zeb_status_t sts = ZEB_STS_OK;
    char name[ENV_PRM_NAME_SIZE], value[ENV_PRM_VALUE_SIZE];
    const err_trace_conditions_t &c = err__conditions;
    for (uint32_t i = 0; i < ERR_TRACE_MAX_PATTERNS; i++) {
        err__name(name, sizeof name, "err_trace_exclude_%u", i);
        sts = err__keep_first_failure(sts, err__set(name, i < c.num_exclude_list_items ? c.exclude_list[i] : ""));
    }
    for (uint32_t i = 0; i < ERR_TRACE_MAX_PATTERNS; i++) {
        err__name(name, sizeof name, "err_trace_match_%u", i);
        sts = err__keep_first_failure(sts, err__set(name, i < c.num_match_list_items ? c.match_list[i] : ""));
    }
    auto flag = [&value](uint32_t v) {
        if (v == 0)
            value[0] = '\0';
        else
            std::snprintf(value, sizeof value, "%u", (unsigned)v);
        return value;
    };
    sts = err__keep_first_failure(sts, err__set("file_trace_state", flag(c.file_trace_state)));
    for (const err__width_t &w : err__widths) {
        std::snprintf(value, sizeof value, "%u", (unsigned)(err__fmt.*w.field));
        sts = err__keep_first_failure(sts, err__set(w.parameter, value));
    }
    const err_log_data_t *d = err_get_log_data();
    sts = err__keep_first_failure(sts, err__set("err_output_to_tty", flag(d->output_to_tty)));
    sts = err__keep_first_failure(sts, err__set("err_output_to_console", flag(d->output_to_console)));
    if (!err__old_names_deleted) {
        for (uint32_t k = 0; k < ERR_LOG_MAX_FILES; k++) {
            err__name(name, sizeof name, "err_log_file_%u", k);
            // Old names are never read again; one left behind is only clutter.
            (void)env_prm_delete_parameter(env_prm_scope_group, name);
        }
        err__old_names_deleted = true;
    }
    for (uint32_t k = 0; k < ERR_LOG_MAX_FILES; k++) {
        const char *file = k < d->num_files ? d->file_list[k] : "";
        size_t len = strnlen(file, ERR_LOG_NAME_SIZE - 1);
        for (uint32_t p = 0; p < err__pieces; p++) {
            std::snprintf(name, sizeof name, "err_log_file_%u%u", (unsigned)k, (unsigned)p);
            size_t from = p * err__piece;
            size_t n = from < len ? (len - from < err__piece ? len - from : err__piece) : 0;
            std::memcpy(value, file + (from < len ? from : len), n);
            value[n] = '\0';
            sts = err__keep_first_failure(sts, err__set(name, value));
        }
    }
    err__loading = was_loading;
    return err__keep_first_failure(sts, err__bump_version());
}

void err_load_trace_objects(void)
{
    if (!err__initialised || err__off_for_good || err__loading_objects)
        return;
    uint32_t v = err__version_word();
    if (v == err__objects_version)
        return;
    err__objects_version = v;
    err__loading_objects = true;
    for (int i = 0; i < ERR_TRACE_OBJECTS; i++) {
        err_trace_object_t &o = err__objects[i];
        char name[ENV_PRM_NAME_SIZE], value[ENV_PRM_VALUE_SIZE];
        std::snprintf(name, sizeof name, "err_trace_object_%.3s", o.name);
        err__get(name, value);
        uint32_t items = err__number(value);
        const uint32_t most = rdm_trace_max_items((uint32_t)o.type);
        if (items > most) {
            // Stored by an older or a foreign writer: keep the queue within
            // its bound, and say so once for this version of the settings.
            ERR_LOG(ZEB_STS_TOOBIG, name, (int)most);
            items = most;
        }
        std::snprintf(name, sizeof name, "err_trace_state_%.3s", o.name);
        err__get(name, value);
        uint32_t state = err__number(value);
        o.value = items;
        o.state = state;
        err__applied_t &a = err__applied[i];
        if (!a.valid || a.state != state || a.value != items) {
            a = err__applied_t{true, state, items};
            // Queues this process cannot keep answer "not supported".
            (void)rdm_trace_set_state((uint32_t)o.type, state, items);
        }
    }
    err__conditions.obj_trace_state = err__objects[0].state;
    err__loading_objects = false;
}

zeb_status_t err_set_trace_object(uint32_t index, uint32_t state, uint32_t value)
{
    if (index >= ERR_TRACE_OBJECTS)
        return ZEB_STS_INVOBJCT;
    // Every process of the node would build a queue of that size.
    if (value > rdm_trace_max_items(index))
        return ZEB_STS_TOOBIG;
    err_load_trace_objects();
    err__objects[index].state = state;
    err__objects[index].value = value;
    if (index == 0)
        err__conditions.obj_trace_state = state;
    char name[ENV_PRM_NAME_SIZE], text[ENV_PRM_VALUE_SIZE];
    std::snprintf(name, sizeof name, "err_trace_object_%.3s", err__objects[index].name);
    std::snprintf(text, sizeof text, "%u", (unsigned)value);
    zeb_status_t sts = err__set(name, text);
    std::snprintf(name, sizeof name, "err_trace_state_%.3s", err__objects[index].name);
    std::snprintf(text, sizeof text, "%u", (unsigned)state);
    sts = err__keep_first_failure(sts, err__set(name, text));
    return err__keep_first_failure(sts, err__bump_version());
}

zeb_status_t err_set_trace_conditions(const char *match, const char *exclude)
{
    err_load_settings();
    struct {
        const char *in;
        char (*list)[ERR_TRACE_PATTERN_SIZE];
        uint32_t *count;
    } lists[] = {
        {match, err__conditions.match_list, &err__conditions.num_match_list_items},
        {exclude, err__conditions.exclude_list, &err__conditions.num_exclude_list_items},
    };
    for (auto &l : lists) {
        uint32_t n = 0;
        for (; l.in != nullptr && n < ERR_TRACE_MAX_PATTERNS; n++) {
            const char *slot = l.in + (size_t)n * ERR_TRACE_PATTERN_SIZE;
            if (slot[0] == '\0')
                break;
            // A slot may fill all 32 characters without a terminator.
            char pattern[ERR_TRACE_PATTERN_SIZE + 1];
            size_t len = strnlen(slot, ERR_TRACE_PATTERN_SIZE);
            std::memcpy(pattern, slot, len);
            pattern[len] = '\0';
            (void)utl_str_upcase_n(l.list[n], pattern, ERR_TRACE_PATTERN_SIZE - 1); // cannot fail
        }
        for (uint32_t i = n; i < ERR_TRACE_MAX_PATTERNS; i++)
            l.list[i][0] = '\0';
        *l.count = n;
    }
    return err_save_settings();
}

zeb_status_t err_set_trace_format(uint32_t node, uint32_t proc, uint32_t date, uint32_t sbs, uint32_t msg,
                                  uint32_t time)
{
    err_load_settings();
    const uint32_t given[] = {node, proc, date, sbs, msg, time};
    static_assert(sizeof given / sizeof given[0] == sizeof err__widths / sizeof err__widths[0]);
    for (size_t i = 0; i < sizeof given / sizeof given[0]; i++)
        err__fmt.*err__widths[i].field =
            given[i] == 0 || given[i] > 65535 ? err__widths[i].dflt : (uint16_t)given[i];
    return err_save_settings();
}

void err_get_trace_data(err_trace_fmt_t **fmt, err_trace_conditions_t **conditions,
                        err_trace_object_t **objects)
{
    err_load_settings();
    err_load_trace_objects();
    if (fmt != nullptr)
        *fmt = &err__fmt;
    if (conditions != nullptr)
        *conditions = &err__conditions;
    if (objects != nullptr)
        *objects = err__objects;
}

namespace {

[[nodiscard]] zeb_status_t err__switch_trace(uint32_t state, zeb_status_t message, const char *what)
{
    err_load_settings();
    if (err__conditions.file_trace_state == state)
        return ZEB_STS_OK;
    ERR_LOG(message);
    err__conditions.file_trace_state = state;
    zeb_status_t sts = err_save_settings();
    char id[ENV_PRM_VALUE_SIZE], when[64];
    err__get(err__version_name, id);
    err_format_time_text(when, sizeof when);
    ZEB_TRACE(env_sbs_err, "Trace #%s %s on %s", id, what, when);
    return sts;
}

} // namespace

zeb_status_t err_enable_trace(void)
{
    return err__switch_trace(1, ERR_STS_TRACEON, "started");
}

zeb_status_t err_disable_trace(void)
{
    return err__switch_trace(0, ERR_STS_TRACEOFF, "stopped");
}

// ---- trace points ----

int err_trace_check(uint32_t sbs, const char *file, const char *func, const char *fmt)
{
    bool lasting;
    return err__check(sbs, file, func, fmt, &lasting);
}

int err_trace_decide(err_trace_site_t *site, uint32_t sbs, const char *file, const char *func,
                     const char *fmt)
{
    // The word is read before the check: a change made while it runs is
    // seen by the next pass.
    uint32_t v = err__version_word();
    bool lasting;
    int d = err__check(sbs, file, func, fmt, &lasting);
    if (lasting) {
        site->decision = d;
        site->version = v;
    }
    return d;
}

void err_trace_write(uint32_t sbs, const char *file, const char *func, uint32_t line, const char *fmt,
                     int decision, ...)
{
    if (!err__initialised || err__off_for_good || err__busy)
        return;
    bool object = err__object_applies(sbs);
    if (!object && decision != 1)
        return;
    err__busy = true;
    va_list ap;
    va_start(ap, decision);
    std::vsnprintf(err__text, sizeof err__text, fmt != nullptr ? fmt : "", ap);
    va_end(ap);

    const char *base = file;
    if (base != nullptr)
        if (const char *slash = std::strrchr(base, '/'))
            base = slash + 1;
    if (object)
        rdm_trace_record(0, sbs, base, line, err__text);

    if (decision == 1) {
        int64_t secs = 0;
        int32_t nsec = 0;
        err_get_clock(&secs, &nsec);
        std::time_t t = (std::time_t)secs;
        std::tm tm{};
        localtime_r(&t, &tm);
        char clock[48], date[48];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%09u", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      (unsigned)nsec);
        std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        const err_trace_fmt_t &f = err__fmt;
        size_t dl = std::strlen(date);
        const char *d = date + (dl > f.date_length ? dl - f.date_length : 0);
        const char *tag = err_get_process_tag();
        const char *node = err_get_node_name();
        const char *proc = err_get_process_string();
        size_t room = sizeof err__line - 1; // a newline goes behind
        if (base != nullptr)
            std::snprintf(err__line, room, "%s%.*s %.*s %-.*s %.*s %-8.8s %4u %.31s %.*s", tag, (int)f.node_length,
                          node, (int)f.proc_name, proc, (int)f.date_length, d, (int)f.time_length, clock, base,
                          (unsigned)line, func != nullptr ? func : "", (int)f.msg_length, err__text);
        else
            std::snprintf(err__line, room, "%s%.*s %.*s %-.*s %.*s %.3s %.*s", tag, (int)f.node_length, node,
                          (int)f.proc_name, proc, (int)f.date_length, d, (int)f.time_length, clock,
                          env_sbs_upper_name(sbs), (int)f.msg_length, err__text);
        if (!err_log_output_busy()) {
            if (err_get_log_data()->output_to_console)
                err_log_event(5, err__line);
            std::strcat(err__line, "\n");
            (void)err_log_to_files(err__line); // a failing file reports itself on the event log
        }
    }
    err__busy = false;
}

// ---- history ring ----

void err_trace_history_walk(err_trace_history_cb_t cb, void *user)
{
    if (cb == nullptr)
        return;
    uint32_t start = err_g_trace_history_pos >= ERR_TRACE_HISTORY_SIZE ? err__saved_pos : err_g_trace_history_pos;
    if (start >= ERR_TRACE_HISTORY_SIZE)
        start = 0;
    for (uint32_t i = start; i < ERR_TRACE_HISTORY_SIZE; i++)
        if (err_g_trace_history[i].fmt != nullptr)
            cb(user, err_g_trace_history[i].fmt);
    for (uint32_t i = 0; i < start; i++)
        if (err_g_trace_history[i].fmt != nullptr)
            cb(user, err_g_trace_history[i].fmt);
}

void err_trace_freeze_history(void)
{
    if (err_g_trace_history_pos >= ERR_TRACE_HISTORY_SIZE)
        return;
    err__saved_pos = err_g_trace_history_pos;
    err_g_trace_history_pos = ERR_TRACE_HISTORY_SIZE;
}

#ifdef ZEB_FAULT_INJECTION
void err_trace_test_reset(void)
{
    err__initialised = false;
    err__off_for_good = false;
    err__busy = false;
    err__loading = false;
    err__loading_objects = false;
    err__old_names_deleted = false;
    err__loaded_version = err__never;
    err__objects_version = err__never;
    err_g_trace_version = &err__pre_word;
    if (err__view != nullptr)
        (void)knl_unmap_shmem_area(err__view); // a failed unmap stops the process inside
    err__view = nullptr;
    err__view_off = 0;
    err__reset_records();
    for (err__applied_t &a : err__applied)
        a = err__applied_t{};
    err__clear_history();
    err_log_take_settings(0, 0, nullptr, 0);
}
#endif
