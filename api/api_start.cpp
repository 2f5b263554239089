// Application side: the process-wide state of the library, its start-up and
// end, finding the node's ACP through node parameters, noticing its death,
// and sending one request to it.  Parts of it run in the ACP too (it
// publishes its identity here) and in the command server.
//
// Everything runs under glo_zeb_lock.  The lock is given up only while a
// send waits for room on a full link (knl_ipc_wait_link_writable) and while
// a retry pauses: nothing here sleeps holding it.
#include "api/api_ctr.h"
#include "api/api_lib.h"
#include "api/api_rqif.h"
#include "api/api_msg.h"
#include "fct/fct.h"

#include "knl/ipc.h"
#include "knl/knl_io.h"
#include "knl/knl_ipc.h"
#include "knl/knl_mem.h"
#include "knl/knl_net.h"
#include "knl/knl_proc.h"
#include "knl/knl_thr.h"
#include "knl/knl_user.h"
#include "rsc/rsc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#ifdef ZEB_FAULT_INJECTION
#include <vector>
#endif

namespace {

// The shared counter page: 11 blocks of one rsc_prc_cntr_t each.
constexpr uint32_t api__page_blocks = 11;
constexpr uint32_t api__page_size = api__page_blocks * (uint32_t)sizeof(rsc_prc_cntr_t);
static_assert(api__page_size == 141108, "a counter page is 141108 bytes");
// The part of a block the application maintains: from first_app_private_counter
// up to the end marker.
constexpr size_t api__app_counters_off = offsetof(rsc_prc_cntr_t, first_app_private_counter);
constexpr size_t api__app_counters_len = offsetof(rsc_prc_cntr_t, last_process_counter) - api__app_counters_off;
static_assert(api__app_counters_len == 12744, "the application keeps 12744 bytes of its block");

// Node parameters the ACP publishes (group scope).
constexpr const char *api__prm_pid = "acp_pid";
constexpr const char *api__prm_ipchdl = "acp_ipchdl";
constexpr const char *api__prm_ipclock = "acp_ipclock";

// Retries of a send whose link failed while the same ACP is still
// published and alive, and the pause before each (lock released).
constexpr uint32_t api__send_retries = 5;
constexpr int32_t api__retry_pause_ms = 100;

// A published value as this process last read it: the slot it came from,
// the slot's sequence word around that read (even: a clean read; odd: read
// again), the text and its number.  Every send looks for a new ACP; with
// the word unchanged that look is one load, not a search of the store, a
// copy of the slot and a parse.
struct api__prm_t {
    env_prm_slot_t *slot;
    uint32_t version;
    uint32_t number;
    char text[ENV_PRM_VALUE_SIZE];
};

struct api__state_t {
    api_glo_t *glo;
    rsc_prc_cntr_t *private_counters;
    api__prm_t pid_prm;
    api__prm_t hdl_prm;
    api__prm_t lock_prm;
    // The ACP this process has talked to: the link whose loss means the
    // ACP died, and the pair remembered as dead then.
    uint32_t attached_pid;
    uint32_t attached_hdl;
    // The handle whose peer passed the identity check, and one refused.
    uint32_t verified_hdl;
    uint32_t refused_hdl;
    uint32_t compression_read;
    // Seconds a send waits for room on a full link (ACP_SEND_WAIT).
    int32_t send_wait_ms;
    // A request joined the link's buffer under api_hold_output and no
    // output has been started since.
    uint32_t held_output;
#ifdef ZEB_FAULT_INJECTION
    api_test_send_fn_t test_send;
#endif
};

// Per thread: a send that waits with the lock released lets other threads
// send meanwhile, and their requests must not be held for this one's.
thread_local bool api__hold_tls;

api__state_t &api__st()
{
    static api__state_t st = [] {
        api__state_t s{};
        // The block is large (the channel table) and mostly never touched:
        // calloc takes it as fresh zero pages, where a value-initialising
        // new would write every byte at every process start.
        static_assert(std::is_trivially_default_constructible_v<api_glo_t> &&
                      std::is_trivially_destructible_v<api_glo_t>);
        s.glo = static_cast<api_glo_t *>(std::calloc(1, sizeof(api_glo_t)));
        if (s.glo == nullptr)
            throw std::bad_alloc();
        s.private_counters = new rsc_prc_cntr_t{};
        std::memcpy(s.private_counters->intro, "PROCESS COUNTERS", 16);
        std::memcpy(s.private_counters->last_process_counter, "THE END", 7);
        s.glo->acp_status = ZEB_STS_OK;
        s.glo->reattach_allowed = 1;
        s.glo->counters = s.private_counters;
        s.glo->implied_accept_chan = -1;
        s.glo->performance_goal = 1;
        s.send_wait_ms = -1;
        return s;
    }();
    return st;
}

uint32_t api__parse_u32(const char *text)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || errno != 0 || v > UINT32_MAX)
        return 0;
    return (uint32_t)v;
}

// The published value now ("" and 0 when absent): read from the store
// unless the slot's sequence word shows that nothing wrote it since the
// last read.
const api__prm_t &api__read_prm(const char *name, api__prm_t *p)
{
    if (p->slot != nullptr && (p->version & 1u) == 0 && env_prm_slot_version(p->slot) == p->version)
        return *p;
    env_prm_slot_t *before = p->slot;
    const uint32_t v1 = before != nullptr ? env_prm_slot_version(before) : 1u;
    (void)env_prm_get_parameter_cached(env_prm_scope_group, name, p->text, &p->slot);
    p->text[ENV_PRM_VALUE_SIZE - 1] = '\0';
    // The same even word before and after: no write came between, so the
    // text is the slot's value as of that word.
    p->version = p->slot == before && before != nullptr && env_prm_slot_version(before) == v1 ? v1 : 1u;
    p->number = api__parse_u32(p->text);
    return *p;
}

// A published number, read only while *cache holds 0 (not read yet, or
// forgotten with the ACP it named).
uint32_t api__cached_prm(const char *name, api__prm_t *p, uint32_t *cache)
{
    if (*cache == 0)
        *cache = api__read_prm(name, p).number;
    return *cache;
}

void api__log_text(zeb_status_t sts, const char *text)
{
    ERR_LOG(sts, text);
}

// The peer that answers on handle must be the node's owner or root: any
// allowed local user could otherwise publish itself as the ACP and read
// every application's requests.
bool api__acp_identity_ok(uint32_t hdl)
{
    api__state_t &st = api__st();
    if (hdl == st.verified_hdl)
        return true;
    uint32_t uid = 0;
    int32_t pid = 0;
    bool known = knl_ipc_peer_identity((int32_t)hdl, &uid, &pid) != 0;
    uint32_t owner = knl_ipc_node_owner();
    if (known && (uid == 0 || uid == owner)) {
        st.verified_hdl = hdl;
        st.glo->acp_uid = uid;
        return true;
    }
    if (st.refused_hdl != hdl) {
        st.refused_hdl = hdl;
        char text[200];
        std::snprintf(text, sizeof text,
                      "ACP %u refused: it runs as %s uid %u, not as the node's owner (uid %u) or root", (unsigned)hdl,
                      known ? "" : "unknown", (unsigned)uid, (unsigned)owner);
        api__log_text(ZEB_STS_ZEBSTS, text);
    }
    return false;
}

enum api__link_rc_t { api__link_ok, api__link_refused, api__link_error };

// The link to the ACP, made when missing, and its peer checked.
api__link_rc_t api__link_to_acp(uint32_t hdl)
{
    if (knl_ipc_find_link((int32_t)hdl) == nullptr) {
        IO_HANDLE *link = nullptr;
        if (!zeb_sts_ok(knl_ipc_init_connect((int32_t)hdl, nullptr, &link)))
            return api__link_error;
        api__st().verified_hdl = 0;
    }
    return api__acp_identity_ok(hdl) ? api__link_ok : api__link_refused;
}

// The process id published now (not the cached one): on loopback TCP a new
// ACP may get the port of the old one, and only its pid tells them apart.
uint32_t api__published_pid()
{
    return api__read_prm(api__prm_pid, &api__st().pid_prm).number;
}

int32_t api__send_wait_ms()
{
    api__state_t &st = api__st();
    if (st.send_wait_ms < 0)
        st.send_wait_ms = env_atoi_getenv("ACP_SEND_WAIT", 60, 1, 3600) * 1000;
    return st.send_wait_ms;
}

// Pauses with the lock released.
void api__pause_unlocked(int32_t ms)
{
    uint32_t depth = knl_glo_release_all();
    knl_sleep_ms(ms);
    knl_glo_restore(depth);
}

enum api__try_rc_t { api__sent, api__too_big, api__refused, api__timed_out, api__conn_error };

// One request to hdl.  A full link is waited out (lock released) up to the
// send wait; only a failing link is a connection error.
api__try_rc_t api__try_send(uint32_t evtcod, const ipc_piece_t *pieces, uint32_t hdl)
{
    api__link_rc_t lrc = api__link_to_acp(hdl);
    if (lrc == api__link_refused)
        return api__refused;
    if (lrc == api__link_error)
        return api__conn_error;
    int64_t deadline = 0;
    for (;;) {
        zeb_status_t s = ipc_send_n(env_sbs_api, evtcod, pieces, api__hold_tls ? IPC_SEND_HOLD : 1, (int32_t)hdl,
                                    nullptr);
        if (zeb_sts_ok(s))
            return api__sent;
        if (s == ipc_sts_size_f || s == ipc_sts_param_f)
            return api__too_big;
        if (s != ipc_sts_eagain_f)
            return api__conn_error;
        // A busy ACP: its socket and our ring are full.  That is no loss.
        int64_t now = api_now_ms();
        if (deadline == 0)
            deadline = now + api__send_wait_ms();
        if (now >= deadline)
            return api__timed_out;
        int32_t slice = (int32_t)(deadline - now < 200 ? deadline - now : 200);
        // The wait lets go of the lock: the poll thread and other callers go on.
        if (!knl_ipc_wait_link_writable((int32_t)hdl, slice))
            return api__conn_error;
    }
}

} // namespace

// ---- process state ---------------------------------------------------------

api_glo_t *api_glo(void)
{
    return api__st().glo;
}

int64_t api_now_ms(void)
{
    return knl_io_now_us() / 1000;
}

#ifdef ZEB_FAULT_INJECTION
void api_test_set_send_capture(api_test_send_fn_t fn)
{
    api__st().test_send = fn;
}
#endif

void api_first_call(void)
{
    api_glo_t *g = api_glo();
    g->first_call_done = 1;
    for (uint32_t c = 1; c <= ZEB_MAX_CHANNELS; c++)
        g->chan[c].in_use = 0;
    g->own_pid = (uint32_t)knl_get_my_pid();
    (void)evt_listen_ex(env_sbs_api, API_EVT_ACP2APP_MSG, api_cb_AAM, "env_sbs_api API_EVT_ACP2APP_MSG");
    (void)evt_listen_ex(env_sbs_ipc, IPC_K_LOST, api__cb_ipc_lost, "env_sbs_ipc IPC_K_LOST");
    apirqif_first_call();
}

void api_first_call_as_acp(void)
{
    apirqif_first_call_as_acp();
    // Applications look for these three; the handle and the lock go first,
    // so that a reader that sees the new process id also sees its handle.
    char text[16];
    std::snprintf(text, sizeof text, "%d", (int)ipc_get_my_pid());
    zeb_status_t s1 = env_prm_set_parameter(env_prm_scope_group, api__prm_ipchdl, text);
    // There is no separate IPC lock on this platform.
    zeb_status_t s2 = env_prm_set_parameter(env_prm_scope_group, api__prm_ipclock, "0");
    std::snprintf(text, sizeof text, "%u", (unsigned)knl_get_my_pid());
    zeb_status_t s3 = env_prm_set_parameter(env_prm_scope_group, api__prm_pid, text);
    if (!zeb_sts_ok(s1) || !zeb_sts_ok(s2) || !zeb_sts_ok(s3))
        api__log_text(ZEB_STS_ZEBSTS, "ACP: the node parameters acp_pid, acp_ipchdl, acp_ipclock could not be set");
}

void api_last_call(void)
{
    api_glo_t *g = api_glo();
    g->last_calls_done = 1;
    uint32_t role = env_get_process_role();
    if (role == env_role_application)
        api__stop_poll_thread();
    if (role == env_role_acp) {
        // Only while they still name this ACP: a newer one may have
        // published itself already.
        char buf[ENV_PRM_VALUE_SIZE] = "";
        (void)env_prm_get_parameter(env_prm_scope_group, api__prm_pid, buf, sizeof buf);
        if (api__parse_u32(buf) == (uint32_t)knl_get_my_pid()) {
            (void)env_prm_delete_parameter(env_prm_scope_group, api__prm_pid);
            (void)env_prm_delete_parameter(env_prm_scope_group, api__prm_ipchdl);
            (void)env_prm_delete_parameter(env_prm_scope_group, api__prm_ipclock);
        }
    }
    g->started = 0;
}

void api_set_active_in_comserver(void)
{
    api_glo()->in_comserver = 1;
}

void api_set_served_by_main_loop(void)
{
    api_glo()->loop_served = 1;
}

void api__reset_after_acp_death(void)
{
    api_glo()->started = 0;
    fct_app_reset_credits();
    knl_ipc_flush_all_links();
}

// ---- finding the ACP ---------------------------------------------------------

uint32_t get_acp_pid(void)
{
    api__state_t &st = api__st();
    return api__cached_prm(api__prm_pid, &st.pid_prm, &st.glo->acp_pid);
}

uint32_t get_acp_ipchdl(void)
{
    api__state_t &st = api__st();
    api_glo_t *g = st.glo;
    if (get_acp_pid() == 0) {
        g->acp_ipchdl = 0;
        return 0;
    }
    const api__prm_t &p = api__read_prm(api__prm_ipchdl, &st.hdl_prm);
    if (g->acp_ipchdl != 0 && std::strcmp(p.text, g->acp_ipchdl_text) == 0)
        return g->acp_ipchdl;
    // A copy: what follows may read the parameter again.
    char buf[ENV_PRM_VALUE_SIZE];
    std::memcpy(buf, p.text, sizeof buf);
    uint32_t hdl = p.number;
    if (hdl == 0 && g->acp_ipchdl != 0)
        detach_from_dead_acp();
    g->acp_ipchdl = hdl;
    std::snprintf(g->acp_ipchdl_text, sizeof g->acp_ipchdl_text, "%s", buf);
    g->acp_pid = 0;
    (void)get_acp_pid();
    return g->acp_ipchdl;
}

uint32_t get_acp_ipclock(void)
{
    api__state_t &st = api__st();
    return api__cached_prm(api__prm_ipclock, &st.lock_prm, &st.glo->acp_ipclock);
}

zeb_status_t api__refresh_acp_status(void)
{
    api_glo_t *g = api_glo();
    g->acp_pid = 0;
    zeb_status_t sts;
    if (g->reattach_allowed) {
        uint32_t pid = get_acp_pid();
        if (pid == 0) {
            sts = ZEB_STS_NOACP;
        } else if (knl_pid_exists((knl_pid_t)pid)) {
            uint32_t hdl = get_acp_ipchdl();
            pid = g->acp_pid;
            if (hdl != 0 && (pid != g->dead_acp_pid || hdl != g->dead_acp_ipchdl)) {
                g->dead_acp_pid = 0;
                g->dead_acp_ipchdl = 0;
                g->acp_status = ZEB_STS_OK;
                return ZEB_STS_OK;
            }
            sts = hdl == 0 ? ZEB_STS_NOACP : ZEB_STS_ACPNOTVIA;
        } else {
            sts = ZEB_STS_ACPNOTVIA;
        }
        g->acp_status = sts;
    } else {
        sts = g->acp_status;
        if (zeb_sts_ok(sts))
            return sts;
    }
    g->acp_pid = 0;
    g->acp_ipchdl = 0;
    return sts;
}

void detach_from_dead_acp(void)
{
    api__state_t &st = api__st();
    api_glo_t *g = st.glo;
    g->acp_pid = 0;
    g->acp_ipchdl = 0;
    g->acp_ipclock = 0;
    g->acp_ipchdl_text[0] = '\0';
    st.verified_hdl = 0;
    // Identifier blocks are the ACP's: a restarted ACP hands out its own,
    // and the rest of the old block may already be taken there.
    g->tid_mask = 0;
    std::memset(&g->tid_block, 0, sizeof g->tid_block);
    if (g->counter_section != nullptr) {
        std::memcpy(reinterpret_cast<uint8_t *>(st.private_counters) + api__app_counters_off,
                    reinterpret_cast<const uint8_t *>(g->counters) + api__app_counters_off, api__app_counters_len);
        (void)knl_unmap_shmem_area(g->counter_section);
        g->counters = st.private_counters;
        g->counter_section = nullptr;
    }
}

void api__cb_ipc_lost(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(int32_t))
        return;
    int32_t lost = 0;
    std::memcpy(&lost, data, sizeof lost);
    api__state_t &st = api__st();
    api_glo_t *g = st.glo;
    uint32_t hdl = (uint32_t)lost;
    if (hdl == 0 || (hdl != st.attached_hdl && hdl != g->acp_ipchdl))
        return;
    g->dead_acp_pid = st.attached_hdl == hdl && st.attached_pid != 0 ? st.attached_pid : g->acp_pid;
    g->dead_acp_ipchdl = hdl;
    g->acp_status = ZEB_STS_ACPNOTVIA;
    st.attached_hdl = 0;
    st.attached_pid = 0;
    detach_from_dead_acp();
    g->work_pending = 1;
    // Dispatched by a caller thread, the loss must still end the wait of
    // the thread that polls: it sleeps until an arrival, a timer or a kick.
    knl_io_kick_if_waiting();
}

// ---- start-up --------------------------------------------------------------

namespace {

int32_t api__level_setting(const char *name)
{
    return env_getenv_exists(name) ? env_atoi_getenv(name, 5, 0, 9) : -1;
}

void api__compression_startup(void)
{
    api_glo_t *g = api_glo();
    g->reply_threshold = env_getenv_exists("REPLY_COMPRESS")
                             ? 128u
                             : (uint32_t)env_atoi_getenv("REPLY_COMPRESS_THRESHOLD", 0, 0, 64000);
    g->reply_level = api__level_setting("REPLY_COMPRESS_LEVEL");
    g->event_threshold = (uint32_t)env_atoi_getenv("EVENT_COMPRESS_THRESHOLD", 0, 0, 64000);
    g->event_level = api__level_setting("EVENT_COMPRESS_LEVEL");
    if (g->reply_threshold != 0 || g->event_threshold != 0)
        (void)api__CompressAllocateBuffer();
    g->performance_goal = env_getenv_exists("GOAL_RESPONSE") ? 2u : 1u;
    rsc_prc_cntr_t *c = g->counters;
    c->api_compress_reply_threshold = g->reply_threshold;
    c->api_compress_reply_level = g->reply_level;
    c->api_compress_event_threshold = g->event_threshold;
    c->api_compress_event_level = g->event_level;
    c->zeb_performance_goal = g->performance_goal;
}

} // namespace

zeb_status_t api__startup(void)
{
    api__state_t &st = api__st();
    api_glo_t *g = st.glo;
#ifdef ZEB_FAULT_INJECTION
    if (st.test_send != nullptr)
        return ZEB_STS_OK;
#endif
    if (!g->first_call_done) {
        if (!env_first_calls_started()) {
            // With no node on this system there is no ACP either; starting
            // the library would make a node's files where none runs.
            rdm_first_call();
            if (env_prm_attach_space() == nullptr)
                return ZEB_STS_NOACP;
            env_all_first_calls();
        }
        if (!g->first_call_done)
            api_first_call();
    }
    // What the ACP sends to the library is all this process takes from
    // others (the ACP itself installed its own set at its start-up).
    const uint32_t role = env_get_process_role();
    const uint32_t takes = role == env_role_comserv ? env_role_comserv : env_role_application;
    if (role != env_role_acp && knl_ipc_accepting_role() != (int64_t)takes)
        knl_ipc_accept_as(takes);
    if (!knl_ipc_is_started()) {
        zeb_status_t s = ipc_first_call();
        if (zeb_sts_failed(s))
            return s;
    }
    zeb_status_t sts = ZEB_STS_OK;
    if (!g->started) {
        sts = api__refresh_acp_status();
        knl_get_my_fe_username(g->fe_user, sizeof g->fe_user);
        g->started = 1;
    }
    g->own_ipc_id = (uint32_t)ipc_get_my_pid();
    knl_process_quotas_t q{};
    zeb_status_t qs = knl_get_process_quotas(&q);
    rsc_prc_cntr_t *c = g->counters;
    c->quota_astcnt = q.xyl_astcnt;
    c->quota_pgflquota = q.xyl_pgflquota;
    c->quota_status = (uint32_t)qs;
    if (!st.compression_read) {
        st.compression_read = 1;
        api__compression_startup();
    }
    return sts;
}

void api__log_startup_error(zeb_status_t sts, const char *file, uint32_t line, const char *routine)
{
    char text[512];
    const char *base = file != nullptr ? std::strrchr(file, '/') : nullptr;
    std::snprintf(text, sizeof text, "%s, (%d:%s), %s:%u %s", "ZEB API startup error", (int)sts,
                  err_zeb_message_text(sts), base != nullptr ? base + 1 : (file != nullptr ? file : ""),
                  (unsigned)line, routine != nullptr ? routine : "");
    api__log_text(ZEB_STS_ZEBSTS, text);
}

// ---- sending -----------------------------------------------------------------

zeb_status_t api_send_n_message(uint32_t evtcod, const ipc_piece_t *pieces)
{
    api__state_t &st = api__st();
    api_glo_t *g = st.glo;
    api__note_reply_owed(evtcod);
#ifdef ZEB_FAULT_INJECTION
    if (st.test_send != nullptr) {
        std::vector<uint8_t> body;
        for (const ipc_piece_t *p = pieces; p->ptr; ++p)
            body.insert(body.end(), (const uint8_t *)p->ptr, (const uint8_t *)p->ptr + p->len);
        return st.test_send(evtcod, body.data(), (uint32_t)body.size());
    }
#endif
    uint32_t hdl = get_acp_ipchdl();
    if (hdl == 0)
        return ZEB_STS_NOACP;
    if (st.attached_hdl != 0 && (hdl != st.attached_hdl || api__published_pid() != st.attached_pid)) {
        // Another ACP has published itself since the last send: the one
        // we talked to is gone (its loss may not have been dispatched yet).
        g->dead_acp_pid = st.attached_pid;
        g->dead_acp_ipchdl = st.attached_hdl;
        st.attached_hdl = 0;
        st.attached_pid = 0;
        detach_from_dead_acp();
        hdl = get_acp_ipchdl();
        if (hdl == 0)
            return ZEB_STS_NOACP;
    }
    uint32_t retries = 0, repeats = 0;
    int saved_errno = 0;
    bool give_up = false;
    for (;;) {
        api__try_rc_t rc = api__try_send(evtcod, pieces, hdl);
        if (rc == api__sent)
            break;
        if (rc == api__too_big)
            return ZEB_STS_INVBUFLEN;
        if (rc == api__refused)
            return ZEB_STS_NOACP;
        if (rc == api__timed_out)
            return ZEB_STS_TIMOUT; // the ACP is alive but took nothing for the whole wait
        saved_errno = errno;
        zeb_status_t rs = api__refresh_acp_status();
        uint32_t now_hdl = zeb_sts_ok(rs) ? get_acp_ipchdl() : 0;
        if (zeb_sts_ok(rs) && now_hdl == hdl) {
            // The same ACP is still published and alive: a few short
            // pauses, without the lock, before it counts as lost.
            if (retries >= api__send_retries) {
                give_up = true;
                break;
            }
            retries++;
            repeats++;
            api__pause_unlocked(api__retry_pause_ms * (int32_t)retries);
            continue;
        }
        if (!(zeb_sts_ok(rs) && now_hdl != 0)) {
            detach_from_dead_acp();
            rs = api__refresh_acp_status();
            if (zeb_sts_failed(rs))
                return rs;
        } else {
            // Another ACP took over: go to it at once.
            detach_from_dead_acp();
        }
        hdl = get_acp_ipchdl();
        if (hdl == 0)
            return ZEB_STS_NOACP;
        repeats = 0;
    }
    uint64_t bytes = 0;
    uint32_t nbufs = 0;
    for (const ipc_piece_t *p = pieces; p->ptr != nullptr; p++, nbufs++)
        bytes += p->len;
    if (give_up) {
        char text[300];
        std::snprintf(text, sizeof text, "send() to acp %lu/%u bytes, %.128s, %s:%u %s", (unsigned long)bytes, nbufs,
                      std::strerror(saved_errno), __FILE_NAME__, (unsigned)__LINE__, __func__);
        api__log_text(KNL_STS_SYSTEM, text);
        g->acp_status = ZEB_STS_ACPNOTVIA;
        g->reattach_allowed = 0;
        // The polling thread meets the loss now, not at its next arrival.
        knl_io_kick_if_waiting();
        return ZEB_STS_ACPNOTVIA;
    }
    if (repeats > 0) {
        char text[300];
        std::snprintf(text, sizeof text, "send() repeated to same acp %lu/%u bytes, %.128s, %s:%u %s",
                      (unsigned long)bytes, nbufs, std::strerror(saved_errno), __FILE_NAME__, (unsigned)__LINE__,
                      __func__);
        api__log_text(KNL_STS_SYSTEM, text);
    }
    st.attached_hdl = hdl;
    st.attached_pid = g->acp_pid != 0 ? g->acp_pid : get_acp_pid();
    if (!zeb_sts_ok(g->acp_status) && g->reattach_allowed &&
        (st.attached_pid != g->dead_acp_pid || hdl != g->dead_acp_ipchdl))
        g->acp_status = ZEB_STS_OK;
    if (env_get_process_role() == env_role_application) {
        api__ensure_poll_thread();
        if (api__hold_tls) {
            st.held_output = 1;
        } else {
            // The request leaves now, not at the poll thread's next pass
            // (with whatever was held for it).
            st.held_output = 0;
            (void)knl_ipc_start_nb_socket_write();
        }
    }
    return ZEB_STS_OK;
}

void api_hold_output(int on)
{
    api__hold_tls = on != 0;
}

void api_release_held_output(void)
{
    api__state_t &st = api__st();
    if (st.held_output == 0)
        return;
    st.held_output = 0;
    (void)knl_ipc_start_nb_socket_write();
}

zeb_status_t api_send_n_message_wrap(uint32_t evtcod, const void *data, uint32_t len)
{
    ipc_piece_t p[2] = {{data, len}, {nullptr, 0}};
    return api_send_n_message(evtcod, p);
}

void api__fill_request_header(void *hdr, uint32_t channel)
{
    api_glo_t *g = api_glo();
    api_req_hdr_t h{};
    h.pid = g->own_pid != 0 ? g->own_pid : (uint32_t)knl_get_my_pid();
    h.ipc_id = g->own_ipc_id;
    if (channel >= 1 && channel <= ZEB_MAX_CHANNELS) {
        const api_chan_t &c = g->chan[channel];
        h.chanword = channel | ((uint32_t)c.seq << 16);
        h.tx_seq = c.tx_seq;
        h.fac_id = c.fac_id;
    }
    std::memcpy(hdr, &h, sizeof h);
}

// ---- the shared counter block ------------------------------------------------

void map_process_counters(const void *opened_msg, uint32_t len)
{
    if (opened_msg == nullptr || len < API_OPENED_MSG_LEN)
        return;
    api__state_t &st = api__st();
    api_glo_t *g = st.glo;
    uint32_t page = 0, slot = 0;
    std::memcpy(&page, static_cast<const uint8_t *>(opened_msg) + 72, 4);
    std::memcpy(&slot, static_cast<const uint8_t *>(opened_msg) + 76, 4);
    if (g->counter_section == nullptr) {
        // The ACP names the page; a slot outside it would point us past
        // the mapping.
        if (page == 0 || page > 999 || slot >= api__page_blocks) {
            ZEB_TRACE(env_sbs_api, "counter page %u slot %u ignored", (unsigned)page, (unsigned)slot);
            return;
        }
        auto *base = static_cast<uint8_t *>(knl_map_shmem_area(env_get_prc_ctr_section_name(page), api__page_size));
        if (base == nullptr) {
            char text[120];
            std::snprintf(text, sizeof text, "counter page %u not found: counting stays private", (unsigned)page);
            api__log_text(ZEB_STS_ZEBSTS, text);
            return;
        }
        auto *blk = reinterpret_cast<rsc_prc_cntr_t *>(base + (size_t)slot * sizeof(rsc_prc_cntr_t));
        if ((uint32_t)blk->process_id != g->own_pid) {
            char text[160];
            std::snprintf(text, sizeof text, "counter page %u slot %u belongs to process %u, not %u", (unsigned)page,
                          (unsigned)slot, (unsigned)blk->process_id, (unsigned)g->own_pid);
            api__log_text(ZEB_STS_ZEBSTS, text);
            (void)knl_unmap_shmem_area(base);
            return;
        }
        std::memcpy(reinterpret_cast<uint8_t *>(blk) + api__app_counters_off,
                    reinterpret_cast<const uint8_t *>(g->counters) + api__app_counters_off, api__app_counters_len);
        char name[sizeof blk->process_name + 1] = "";
        (void)knl_get_image_and_username(name, sizeof name);
        std::memcpy(blk->process_name, name, sizeof blk->process_name);
        char image[sizeof blk->image_name + 1] = "";
        (void)knl_get_image_file_name(nullptr, image, sizeof image);
        std::memcpy(blk->image_name, image, sizeof blk->image_name);
        blk->first_app_private_counter++;
        g->counters = blk;
        g->counter_section = base;
        // The ACP of this page learns the application's own counters now
        // (again, after a restart: its predecessor's knowledge died with it).
        apictr_Mapped();
        return;
    }
    if ((uint32_t)g->counters->process_id != g->own_pid)
        ZEB_TRACE(env_sbs_api, "counter block names process %u", (unsigned)g->counters->process_id);
}

int api__counters_mapped(void)
{
    return api_glo()->counter_section != nullptr ? 1 : 0;
}

// ---- compression -----------------------------------------------------------

zeb_status_t report_zlib_err(int zret, const char *file, uint32_t line, const char *routine)
{
    switch (zret) {
    case Z_OK: return ZEB_STS_OK;
    case Z_BUF_ERROR: return ZEB_STS_Z_BUF;
    case Z_MEM_ERROR: return ZEB_STS_Z_MEM;
    case Z_DATA_ERROR: return ZEB_STS_Z_DATA;
    case Z_STREAM_ERROR: return ZEB_STS_Z_STREAM;
    default: break;
    }
    int saved = errno;
    char text[400];
    const char *base = file != nullptr ? std::strrchr(file, '/') : nullptr;
    std::snprintf(text, sizeof text, "zlib error %d, %.128s, %s:%u %s", zret, std::strerror(saved),
                  base != nullptr ? base + 1 : (file != nullptr ? file : ""), (unsigned)line,
                  routine != nullptr ? routine : "");
    api__log_text(KNL_STS_SYSTEM, text);
    errno = saved;
    return ZEB_STS_Z_OTHER;
}

uint8_t *api__CompressAllocateBuffer(void)
{
    api_glo_t *g = api_glo();
    if (g->compress_buf == nullptr)
        g->compress_buf = static_cast<uint8_t *>(std::malloc(API_COMPRESS_BUF_LEN));
    return g->compress_buf;
}
