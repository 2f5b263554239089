// Application side: an application's own counters in its process counter
// block, and one command of the command-line program run as a child.
//
// Counters: the values live in the dynamic area of the process counter
// block, which is private memory until the ACP's opened message names a
// slot in a shared page and private again when the ACP dies (api_start.cpp
// moves the whole application part, the values with it).  The ACP learns
// each counter's name, kind and offset from a registration request, sent
// at creation when the block is shared and again, for every counter, each
// time the block is mapped into a (new) ACP's page.
//
// Commands: the program is the product's own "zeb" (beside the library,
// never looked up in PATH), started without a shell with the command text
// as its one argument.  The status is what the program reports at its
// exit on a descriptor of its own (its exit code says only whether that
// status failed, and must agree), never anything read from its output.
//
// Everything runs under glo_zeb_lock; zeb_exec gives it up while it waits
// for the child.
#include "api/api_ctr.h"
#include "api/api_lib.h"
#include "api/api_msg.h"

#include "knl/knl_io.h"
#include "knl/knl_ipc.h"
#include "knl/knl_proc.h"
#include "knl/knl_thr.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Every handle this process has made, in creation order.  A handle is
// believed only when it is found here: an application's wild pointer is
// refused, never followed.
std::vector<api_external_counter_t *> &apictr__handles()
{
    static auto *v = new std::vector<api_external_counter_t *>();
    return *v;
}

// The maxima held in the process once the free counts have been set.
struct apictr__max_t {
    uint32_t ints, uints, strings;
    uint32_t set;
};
apictr__max_t apictr__max;

rsc_prc_cntr_t *apictr__cnt(void)
{
    return api_glo()->counters;
}

#define APICTR__COUNT(field)                               \
    do {                                                   \
        if (rsc_prc_cntr_t *apictr__c = apictr__cnt())     \
            apictr__c->field++;                            \
    } while (0)

// The first counter call of the process sets the free counts.
void apictr__first_use(void)
{
    if (apictr__max.set)
        return;
    rsc_prc_cntr_t *c = apictr__cnt();
    if (c == nullptr)
        return;
    c->api_dyn_free_int = API_CTR_MAX_INTS;
    c->api_dyn_free_uint = API_CTR_MAX_UINTS;
    c->api_dyn_free_string = API_CTR_MAX_STRINGS;
    apictr__max = {API_CTR_MAX_INTS, API_CTR_MAX_UINTS, API_CTR_MAX_STRINGS, 1};
}

bool apictr__name_ok(const char *name)
{
    return name != nullptr && name[0] != '\0' && strnlen(name, API_CTR_MAX_NAME + 1) <= API_CTR_MAX_NAME;
}

// Group names of the product's own counters.
bool apictr__reserved_group(const char *group)
{
    static const char *const reserved[] = {"ZEB", "RSC", "QUOTA", "KNL", "PROCESS", "KNLIPC", "IOS", "API"};
    for (const char *r : reserved)
        if (strncasecmp(group, r, std::strlen(r)) == 0)
            return true;
    return false;
}

api_external_counter_t *apictr__find(const char *group, const char *name)
{
    for (api_external_counter_t *h : apictr__handles())
        if (h->cnt_type == API_CNT_APPLICATION && strcasecmp(h->ext_group_name, group) == 0 &&
            strcasecmp(h->ext_name, name) == 0)
            return h;
    return nullptr;
}

api_external_counter_t *apictr__known(const void *handle)
{
    for (api_external_counter_t *h : apictr__handles())
        if (h == handle)
            return h;
    return nullptr;
}

char *apictr__copy(const char *text)
{
    size_t n = std::strlen(text);
    char *p = new (std::nothrow) char[n + 1];
    if (p != nullptr)
        std::memcpy(p, text, n + 1);
    return p;
}

// The distributed-transaction call counters by handle kind 1 to 24.
#define APICTR__XA(op) &rsc_prc_cntr_t::zeb_xa_##op##_calls
#define APICTR__XA_ROW(suffix)                                                                                     \
    &rsc_prc_cntr_t::zeb_xa_start_##suffix, &rsc_prc_cntr_t::zeb_xa_end_##suffix,                                  \
        &rsc_prc_cntr_t::zeb_xa_prepare_##suffix, &rsc_prc_cntr_t::zeb_xa_commit_##suffix,                         \
        &rsc_prc_cntr_t::zeb_xa_rollback_##suffix, &rsc_prc_cntr_t::zeb_xa_recovery_##suffix
constexpr uint32_t rsc_prc_cntr_t::*apictr__xa_counters[API_CNT_XA_LAST] = {
    APICTR__XA_ROW(calls), APICTR__XA_ROW(success), APICTR__XA_ROW(readonly), APICTR__XA_ROW(failure)};

uint8_t *apictr__value(const api_external_counter_t *h)
{
    return reinterpret_cast<uint8_t *>(apictr__cnt()) + h->ext_offset;
}

// Operations on a number counter (signed or unsigned: the arithmetic wraps
// the same way on the 32 bits).
zeb_status_t apictr__number(const api_external_counter_t *h, uint32_t op, void *value, uint32_t len)
{
    uint8_t *at = apictr__value(h);
    uint32_t v = 0;
    std::memcpy(&v, at, 4);
    uint32_t arg = 0;
    if ((op == API_CTR_OP_ADD || op == API_CTR_OP_SUB || op == API_CTR_OP_WRITE)) {
        if (value == nullptr)
            return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
        std::memcpy(&arg, value, 4);
    }
    switch (op) {
    case API_CTR_OP_ADD: v += arg; break;
    case API_CTR_OP_SUB: v -= arg; break;
    case API_CTR_OP_INC: v += 1; break;
    case API_CTR_OP_DEC: v -= 1; break;
    case API_CTR_OP_WRITE: v = arg; break;
    case API_CTR_OP_READ:
        if (value == nullptr)
            return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
        if (len < 4) {
            std::memcpy(value, &v, len);
            return ZEB_STS_FATAL(ZEB_STS_TRUNCATED);
        }
        std::memcpy(value, &v, 4);
        return ZEB_STS_OK;
    default: return ZEB_STS_CTRBADOPER;
    }
    std::memcpy(at, &v, 4);
    return ZEB_STS_OK;
}

zeb_status_t apictr__text(const api_external_counter_t *h, uint32_t op, void *value, uint32_t len)
{
    char *at = reinterpret_cast<char *>(apictr__value(h));
    switch (op) {
    case API_CTR_OP_ADD:
    case API_CTR_OP_SUB:
    case API_CTR_OP_INC:
    case API_CTR_OP_DEC: return ZEB_STS_CTRBADTOPER;
    case API_CTR_OP_READ: {
        if (value == nullptr)
            return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
        size_t n = strnlen(at, API_CTR_STRING_SIZE - 1);
        char *out = static_cast<char *>(value);
        if (len == 0)
            return ZEB_STS_FATAL(ZEB_STS_TRUNCATED);
        if (n + 1 > len) {
            std::memcpy(out, at, len - 1);
            out[len - 1] = '\0';
            return ZEB_STS_FATAL(ZEB_STS_TRUNCATED);
        }
        std::memcpy(out, at, n);
        out[n] = '\0';
        return ZEB_STS_OK;
    }
    case API_CTR_OP_WRITE: {
        if (value == nullptr)
            return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
        const char *in = static_cast<const char *>(value);
        size_t n = strnlen(in, API_CTR_STRING_SIZE);
        zeb_status_t sts = ZEB_STS_OK;
        if (n > API_CTR_STRING_SIZE - 1) {
            n = API_CTR_STRING_SIZE - 1;
            sts = ZEB_STS_FATAL(ZEB_STS_TRUNCATED);
        }
        std::memcpy(at, in, n);
        std::memset(at + n, 0, API_CTR_STRING_SIZE - n);
        return sts;
    }
    default: return ZEB_STS_CTRBADOPER;
    }
}

} // namespace

// ---- zeb_create_counter -------------------------------------------------------

zeb_status_t api_create_counter_body(const char *name, const char *group, uint32_t kind, void **handle,
                                     uint32_t flags)
{
    api_glo_t *g = api_glo();
    auto fail = [](zeb_status_t sts) {
        APICTR__COUNT(zeb_create_counter_fail);
        return sts;
    };
    if (g->last_calls_done)
        return fail(ZEB_STS_INVCHANNEL);
    (void)api__startup(); // counting goes on privately without an ACP
    apictr__first_use();
    if (kind != API_CTR_KIND_SIGNED && kind != API_CTR_KIND_UNSIGNED && kind != API_CTR_KIND_TEXT)
        return fail(ZEB_STS_CTRINVTYP);
    if (handle == nullptr || flags != 0)
        return fail(ZEB_STS_FATAL(ZEB_STS_INVARGPTR));
    *handle = nullptr;
    if (!apictr__name_ok(name))
        return fail(ZEB_STS_CTRINVNAM);
    if (!apictr__name_ok(group))
        return fail(ZEB_STS_CTRINVGNAM);
    if (apictr__reserved_group(group))
        return fail(ZEB_STS_CTRNAMRSVD);
    if (api_external_counter_t *old = apictr__find(group, name)) {
        *handle = old;
        APICTR__COUNT(zeb_create_counter_succ);
        return ZEB_STS_CTREXISTS;
    }

    rsc_prc_cntr_t *c = apictr__cnt();
    uint32_t *free_count = nullptr, max = 0, base = 0, size = 0, dk = 0;
    switch (kind) {
    case API_CTR_KIND_SIGNED:
        free_count = &c->api_dyn_free_int, max = apictr__max.ints, base = API_CTR_INTS_OFF, size = 4;
        dk = API_CTR_DK_SIGNED;
        break;
    case API_CTR_KIND_UNSIGNED:
        free_count = &c->api_dyn_free_uint, max = apictr__max.uints, base = API_CTR_UINTS_OFF, size = 4;
        dk = API_CTR_DK_UNSIGNED;
        break;
    default:
        free_count = &c->api_dyn_free_string, max = apictr__max.strings, base = API_CTR_STRINGS_OFF;
        size = API_CTR_STRING_SIZE, dk = API_CTR_DK_TEXT;
        break;
    }
    // The free count is in memory the ACP shares: one that has gone above
    // the maximum is not believed.
    if (*free_count == 0 || *free_count > max)
        return fail(ZEB_STS_CTRINSFMEM);
    const uint32_t slot = max - *free_count;

    apictr_define_types();
    auto *h = static_cast<api_external_counter_t *>(RDM_CREATE(env_sbs_api, nullptr, API_CTR_DT_HANDLE));
    if (h == nullptr)
        return fail(ZEB_STS_INSVIRMEM);
    h->ext_group_name = apictr__copy(group);
    h->ext_name = apictr__copy(name);
    if (h->ext_group_name == nullptr || h->ext_name == nullptr) {
        delete[] h->ext_group_name;
        delete[] h->ext_name;
        RDM_DELETE(env_sbs_api, h);
        return fail(ZEB_STS_INSVIRMEM);
    }
    h->ext_type = dk;
    h->ext_offset = base + size * slot;
    h->ext_self = h;
    h->cnt_type = API_CNT_APPLICATION;
    apictr__handles().push_back(h);
    (*free_count)--;
    *handle = h;

    if (api__counters_mapped()) {
        zeb_status_t sts = api__DynCounterUpdate(h);
        if (!zeb_sts_ok(sts))
            return fail(sts);
    }
    APICTR__COUNT(zeb_create_counter_succ);
    return ZEB_STS_OK;
}

void apictr_define_types(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static const char *const handle[] = {"%ULext_type%C*ext_group_name%C*ext_name%ULext_offset"
                                         "%O(api_external_counter_t)*ext_self%ULcnt_type",
                                         ""};
    ddc_define_ds("api_external_counter_t", API_CTR_DT_HANDLE, sizeof(api_external_counter_t),
                  alignof(api_external_counter_t), 0, nullptr, "", handle);
}

// ---- zeb_access_counter -------------------------------------------------------

zeb_status_t api_access_counter_body(void *handle, uint32_t operation, void *value, uint32_t len)
{
    auto fail = [](zeb_status_t sts) {
        APICTR__COUNT(zeb_access_counter_fail);
        return sts;
    };
    if (handle == nullptr)
        return fail(ZEB_STS_CTRBADREF);
    api_external_counter_t *h = apictr__known(handle);
    if (h == nullptr)
        return fail(ZEB_STS_CTRBADREF);
    if (h->cnt_type >= API_CNT_XA_FIRST && h->cnt_type <= API_CNT_XA_LAST) {
        if (rsc_prc_cntr_t *c = apictr__cnt())
            (c->*apictr__xa_counters[h->cnt_type - API_CNT_XA_FIRST])++;
        APICTR__COUNT(zeb_access_counter_succ);
        return ZEB_STS_OK;
    }
    if (h->cnt_type != API_CNT_APPLICATION)
        return fail(ZEB_STS_CTRBADOPER);
    api_glo_t *g = api_glo();
    if (g->last_calls_done)
        return fail(ZEB_STS_INVCHANNEL);
    (void)api__startup();
    apictr__first_use();
    if (h->ext_self != h || !api_ctr_offset_ok(h->ext_type, h->ext_offset))
        return fail(ZEB_STS_CTRBADREF);
    if (operation > API_CTR_OP_WRITE)
        return fail(ZEB_STS_CTRBADOPER);
    zeb_status_t sts = h->ext_type == API_CTR_DK_TEXT ? apictr__text(h, operation, value, len)
                                                      : apictr__number(h, operation, value, len);
    APICTR__COUNT(zeb_access_counter_succ);
    return sts;
}

// ---- reporting to the ACP -----------------------------------------------------

zeb_status_t api__DynCounterUpdate(const api_external_counter_t *ctr)
{
    if (ctr == nullptr || !api_ctr_offset_ok(ctr->ext_type, ctr->ext_offset))
        return ZEB_STS_CTRBADREF;
    uint8_t head[API_CTR_REG_NAMES];
    std::memset(head, 0, sizeof head);
    api__fill_request_header(head, 0);
    std::memcpy(head + API_CTR_REG_OFFSET, &ctr->ext_offset, 4);
    std::memcpy(head + API_CTR_REG_KIND, &ctr->ext_type, 4);
    const uint32_t glen = (uint32_t)std::strlen(ctr->ext_group_name) + 1;
    const uint32_t nlen = (uint32_t)std::strlen(ctr->ext_name) + 1;
    ipc_piece_t pieces[4] = {{head, (uint32_t)sizeof head},
                             {ctr->ext_group_name, glen},
                             {ctr->ext_name, nlen},
                             {nullptr, 0}};
    return api_send_n_message(API_EVT_APP2ACP_NEW_COUNTER, pieces);
}

void apictr_Mapped(void)
{
    for (const api_external_counter_t *h : apictr__handles()) {
        if (h->cnt_type != API_CNT_APPLICATION)
            continue;
        zeb_status_t sts = api__DynCounterUpdate(h);
        if (!zeb_sts_ok(sts)) {
            ZEB_TRACE(env_sbs_api, "counter %s/%s not reported (%d)", h->ext_group_name, h->ext_name, (int)sts);
            break; // the ACP is gone: the next mapping reports them all again
        }
    }
}

// ---- zeb_exec -----------------------------------------------------------------

namespace {

// The child's file descriptor for its status, and the environment entry
// that names it.
constexpr int apictr__status_fd = 3;

// The environment of the child: this process's, with the status
// descriptor's entry in place of any that was there.
std::vector<std::string> apictr__child_env(void)
{
    std::vector<std::string> env;
    const std::string key = std::string(API_EXEC_STATUS_FD_ENV) + "=";
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        if (std::strncmp(*e, key.c_str(), key.size()) != 0)
            env.emplace_back(*e);
    env.push_back(key + std::to_string(apictr__status_fd));
    return env;
}

// Reads the status descriptor to its end (the child's end closes it), with
// glo_zeb_lock released; the product's own processes serve their events
// meanwhile, as the main loop would.  Up to 8 bytes are kept.
uint32_t apictr__read_status(int fd, uint8_t *buf)
{
    uint32_t got = 0;
    const bool app = env_get_process_role() == env_role_application;
    for (;;) {
        uint32_t depth = knl_glo_release_all();
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, app ? 200 : 50);
        ssize_t n = 0;
        int err = 0;
        if (rc > 0) {
            uint8_t tmp[64];
            n = read(fd, tmp, sizeof tmp);
            err = errno;
            for (ssize_t i = 0; i < n && got < 8; i++)
                buf[got++] = tmp[i];
        }
        knl_glo_restore(depth);
        if (rc > 0 && (n == 0 || (n < 0 && err != EINTR && err != EAGAIN)))
            return got;
        if (!app)
            (void)evt_dispatch_all();
    }
}

} // namespace

zeb_status_t api_exec_body(const char *command, const void *, const void *, const void *)
{
    api_glo_t *g = api_glo();
    auto fail = [](zeb_status_t sts) {
        APICTR__COUNT(zeb_exec_fail);
        return sts;
    };
    if (g->last_calls_done)
        return fail(ZEB_STS_INVCHANNEL);
    (void)api__startup();
    if (env_get_process_role() == env_role_application)
        (void)knl_ipc_start_nb_socket_write();
    if (command == nullptr)
        return fail(ZEB_STS_FATAL(ZEB_STS_INVARGPTR));

    knl_proc_argv_t prog;
    if (!zeb_sts_ok(knl_proc_build_argv(KNL_CHILD_KIND_COMMAND, "zeb", &prog))) {
        ERR_LOG(ZEB_STS_CREPRCFAIL, "the command-line program zeb was not found beside the library");
        return fail(ZEB_STS_CREPRCFAIL);
    }
    int st[2];
    if (pipe2(st, O_CLOEXEC) != 0)
        return fail(ZEB_STS_CREPRCFAIL);
    // The write end must not already be the child's descriptor number: a
    // dup2 onto itself would leave it closed on exec.
    if (st[1] == apictr__status_fd) {
        int moved = fcntl(st[1], F_DUPFD_CLOEXEC, apictr__status_fd + 1);
        close(st[1]);
        st[1] = moved;
        if (moved < 0) {
            close(st[0]);
            return fail(ZEB_STS_CREPRCFAIL);
        }
    }
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul < 0) {
        close(st[0]);
        close(st[1]);
        return fail(ZEB_STS_CREPRCFAIL);
    }
    std::vector<std::string> env = apictr__child_env();
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The command is one argument: nothing splits or interprets it.
    char *argv[3] = {const_cast<char *>(prog.argv[0]), const_cast<char *>(command), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, nul, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, nul, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, nul, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&fa, st[1], apictr__status_fd);
    posix_spawn_file_actions_addclosefrom_np(&fa, apictr__status_fd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    for (int s : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&dfl, s);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    // Its own session: no signal of this process's terminal reaches it.
    posix_spawnattr_setflags(&attr, (short)(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(st[1]);
    close(nul);
    if (rc != 0) {
        close(st[0]);
        char text[400];
        std::snprintf(text, sizeof text, "posix_spawn FAILED for command '%.255s', %.100s", argv[0], std::strerror(rc));
        ERR_LOG(ZEB_STS_CREPRCFAIL, text);
        return fail(ZEB_STS_CREPRCFAIL);
    }
    ZEB_TRACE(env_sbs_api, "zeb_exec pid %d: %.200s", (int)pid, command);

    uint8_t rec[8];
    const uint32_t got = apictr__read_status(st[0], rec);
    close(st[0]);
    int wst = 0;
    {
        uint32_t depth = knl_glo_release_all();
        while (waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
        }
        knl_glo_restore(depth);
    }

    zeb_status_t result = ZEB_STS_INVZEBSTS;
    if (got == 4 && WIFEXITED(wst)) {
        zeb_status_t reported = 0;
        std::memcpy(&reported, rec, 4);
        // The exit code says whether the command failed; a status that
        // disagrees with it is not the command's.
        if (WEXITSTATUS(wst) == (zeb_sts_failed(reported) ? 1 : 0))
            result = reported;
    }
    APICTR__COUNT(zeb_exec_succ);
    return result;
}
