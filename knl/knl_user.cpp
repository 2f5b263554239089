// Users, privileges and the password check.  Who runs the process comes
// from its effective uid; what the user may do from uid 0 or the groups the
// process carries; a browser's log-in is checked through PAM.
#include "knl/knl_user.h"
#include "knl/knl.h"
#include "knl/knl_int.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr const char *knl_user__default_name = "username";
constexpr size_t knl_user__fe_name_chars = 20;
// getpwuid_r/getgrnam_r buffers start here and double up to the limit on
// ERANGE (large groups list every member in one entry).
constexpr size_t knl_user__nss_buf_start = 4096;
constexpr size_t knl_user__nss_buf_limit = 1u << 20;

constexpr zeb_status_t knl_user__sts_buflen = ZEB_STS_FATAL(ZEB_STS_INVBUFLEN);
constexpr zeb_status_t knl_user__sts_argptr = ZEB_STS_FATAL(ZEB_STS_INVARGPTR);

// The user name of the effective uid as the system gives it (case kept);
// 0 when the uid has no name.
int knl_user__own_name(char *buf, size_t size)
{
    std::vector<char> nss(knl_user__nss_buf_start);
    for (;;) {
        struct passwd pw;
        struct passwd *res = nullptr;
        int rc = getpwuid_r(geteuid(), &pw, nss.data(), nss.size(), &res);
        if (rc == ERANGE && nss.size() < knl_user__nss_buf_limit) {
            nss.resize(nss.size() * 2);
            continue;
        }
        if (rc != 0 || res == nullptr || res->pw_name == nullptr || res->pw_name[0] == '\0') {
            char err[128];
            ZEB_TRACE(env_sbs_knl, "getpwuid_r(%u): %.128s", (unsigned)geteuid(),
                      rc != 0 ? knl_errno_text(rc, err, sizeof err) : "no such user");
            return 0;
        }
        std::snprintf(buf, size, "%s", res->pw_name);
        return 1;
    }
}

// The gid of a group: 1 found, 0 no such group (not logged), -1 the look-up
// failed (logged).
int knl_user__group_id(const char *name, gid_t *gid)
{
    std::vector<char> nss(knl_user__nss_buf_start);
    for (;;) {
        struct group gr;
        struct group *res = nullptr;
        int rc = getgrnam_r(name, &gr, nss.data(), nss.size(), &res);
        if (rc == ERANGE && nss.size() < knl_user__nss_buf_limit) {
            nss.resize(nss.size() * 2);
            continue;
        }
        if (rc == 0 && res != nullptr) {
            *gid = res->gr_gid;
            return 1;
        }
        // A missing group is answered with rc 0 or one of these, by source.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
            return 0;
        char err[128];
        char reason[160];
        std::snprintf(reason, sizeof reason, "getgrnam_r(%.64s) failed", name);
        KNL_LOG_SYSTEM("%.128s, %.128s", reason, knl_errno_text(rc, err, sizeof err));
        return -1;
    }
}

// The groups the process carries: its effective group and its
// supplementary groups.  Empty (logged) when they cannot be read.
std::vector<gid_t> knl_user__my_groups(void)
{
    std::vector<gid_t> groups;
    int n = getgroups(0, nullptr);
    if (n >= 0) {
        groups.resize((size_t)n + 1);
        n = getgroups(n, groups.data() + 1);
    }
    if (n < 0) {
        char err[128];
        KNL_LOG_SYSTEM("%.128s, %.128s", "getgroups failed", knl_errno_text(errno, err, sizeof err));
        groups.clear();
        return groups;
    }
    groups.resize((size_t)n + 1);
    groups[0] = getegid();
    return groups;
}

const char *knl_user__setting(const char *name, const char *dflt)
{
    const char *v = env_getenv_val(name);
    return v != nullptr && v[0] != '\0' ? v : dflt;
}

struct knl_user__group_t {
    const char *name;
    uint32_t level;
    int found;
    gid_t gid;
};

// The answers PAM's modules ask for: the password for a hidden prompt, the
// user name for a visible one.  Anything else ends the conversation.
struct knl_user__conv_data_t {
    const char *user;
    const char *password;
};

void knl_user__wipe(void *p, size_t n)
{
    explicit_bzero(p, n);
}

void knl_user__free_responses(struct pam_response *r, int n)
{
    if (r == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        if (r[i].resp != nullptr) {
            knl_user__wipe(r[i].resp, std::strlen(r[i].resp));
            std::free(r[i].resp);
        }
    }
    std::free(r);
}

int knl_user__conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *appdata)
{
    if (n <= 0 || n > PAM_MAX_NUM_MSG || msg == nullptr || resp == nullptr || appdata == nullptr)
        return PAM_CONV_ERR;
    const auto *data = static_cast<const knl_user__conv_data_t *>(appdata);
    // PAM frees what we hand back with free(): it must come from malloc.
    auto *r = static_cast<struct pam_response *>(std::calloc((size_t)n, sizeof(struct pam_response)));
    if (r == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < n; i++) {
        const char *answer = nullptr;
        switch (msg[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: answer = data->password; break;
        case PAM_PROMPT_ECHO_ON: answer = data->user; break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO: continue;
        default:
            knl_user__free_responses(r, n);
            return PAM_CONV_ERR;
        }
        r[i].resp = strdup(answer);
        if (r[i].resp == nullptr) {
            knl_user__free_responses(r, n);
            return PAM_BUF_ERR;
        }
    }
    *resp = r;
    return PAM_SUCCESS;
}

// Modules delay a failed check by a few seconds; the check runs in the
// event loop of the web command server, which must not stall for it.
void knl_user__no_fail_delay(int, unsigned, void *)
{
}

// 1 when the domain names this machine: "." or its host name, full or up to
// the first '.', in any case.
int knl_user__local_domain(const char *domain)
{
    if (domain[0] == '\0' || std::strcmp(domain, ".") == 0)
        return 1;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return 0;
    if (strcasecmp(domain, host) == 0)
        return 1;
    char *dot = std::strchr(host, '.');
    if (dot != nullptr) {
        *dot = '\0';
        if (strcasecmp(domain, host) == 0)
            return 1;
    }
    return 0;
}

// One PAM transaction: authenticate, then check the account.  1 valid.
int knl_user__pam_check(const char *user, const char *password)
{
    const char *service = knl_user__setting("PAM_SERVICE", KNL_USER_PAM_SERVICE_DEFAULT);
    knl_user__conv_data_t data = {user, password};
    struct pam_conv conv = {knl_user__conversation, &data};
    pam_handle_t *pamh = nullptr;
    int rc = pam_start(service, user, &conv, &pamh);
    if (rc != PAM_SUCCESS) {
        char reason[160];
        std::snprintf(reason, sizeof reason, "pam_start(%.64s) failed", service);
        KNL_LOG_SYSTEM("%.128s, %.128s", reason, pam_strerror(pamh, rc));
        if (pamh != nullptr)
            pam_end(pamh, rc);
        return 0;
    }
    const char *step = "pam_set_item";
    rc = pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void *>(&knl_user__no_fail_delay));
    if (rc == PAM_SUCCESS) {
        step = "pam_authenticate";
        rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (rc == PAM_SUCCESS) {
        // Authentication alone accepts an expired or locked account.
        step = "pam_acct_mgmt";
        rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (rc != PAM_SUCCESS)
        ZEB_TRACE(env_sbs_knl, "%s(%s) for user '%s': %s", step, service, user, pam_strerror(pamh, rc));
    else
        ZEB_TRACE(env_sbs_knl, "user '%s' authenticated through %s", user, service);
    pam_end(pamh, rc);
    return rc == PAM_SUCCESS ? 1 : 0;
}

} // namespace

void knl_get_my_username(char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return;
    if (!knl_user__own_name(buf, size))
        std::snprintf(buf, size, "%s", knl_user__default_name);
    for (char *p = buf; *p != '\0'; p++)
        *p = (char)std::tolower((unsigned char)*p);
}

char *knl_get_my_fe_username(char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    char name[256];
    if (!knl_user__own_name(name, sizeof name))
        std::snprintf(name, sizeof name, "%s", knl_user__default_name);
    char fe[KNL_USER_FE_NAME_SIZE];
    std::snprintf(fe, sizeof fe, "%.*s.%u", (int)knl_user__fe_name_chars, name, (unsigned)getpid());
    std::snprintf(buf, size, "%s", fe);
    return buf;
}

namespace {

// The highest level that the operator and information groups give to a
// holder of the groups that carried() lists; carried is asked only when
// one of the two groups exists.
template <typename F> uint32_t knl_user__group_level(F carried, bool trace)
{
    knl_user__group_t groups[] = {
        {knl_user__setting("OPERATOR_GROUP", KNL_USER_OPERATOR_GROUP_DEFAULT), knl_priv_operator, 0, 0},
        {knl_user__setting("INFO_GROUP", KNL_USER_INFO_GROUP_DEFAULT), knl_priv_info, 0, 0},
    };
    int any = 0;
    for (auto &g : groups) {
        g.found = knl_user__group_id(g.name, &g.gid) == 1;
        any |= g.found;
        if (trace)
            ZEB_TRACE(env_sbs_knl, "Local Group \"%s\"%s defined", g.name, g.found ? " found" : " not found");
    }
    if (!any)
        return knl_priv_none;
    const std::vector<gid_t> held = carried();
    uint32_t level = knl_priv_none;
    for (const auto &g : groups) {
        if (!g.found || g.level <= level)
            continue;
        for (gid_t gid : held)
            if (gid == g.gid) {
                level = g.level;
                break;
            }
    }
    return level;
}

} // namespace

uint32_t knl_get_privilege(void)
{
    uint32_t level = geteuid() == 0 ? knl_priv_operator : knl_priv_none;
    ZEB_TRACE(env_sbs_knl, "Privilege: %s", knl_privilege_names[level]);
    if (level == knl_priv_operator)
        return level;
    // Only the groups the process carries count: a user added to a group
    // after the process started has not got it yet.
    level = knl_user__group_level([] { return knl_user__my_groups(); }, true);
    ZEB_TRACE(env_sbs_knl, "Local Group highest membership: \"%s\"", knl_privilege_names[level]);
    return level;
}

// The groups a process carries: its effective group (the "Gid:" line of
// its status file) and the "Groups:" line.  0 when the file cannot be read
// (the process is gone).
int knl_pid_groups(int32_t pid, std::vector<gid_t> *out)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return 0;
    char line[4096];
    int found = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "Gid:", 4) == 0) {
            // real, effective, saved, file system: the effective one counts
            unsigned long g[4] = {0, 0, 0, 0};
            // NOLINTNEXTLINE(cert-err34-c): the kernel writes this line
            if (std::sscanf(line + 4, "%lu %lu %lu %lu", &g[0], &g[1], &g[2], &g[3]) >= 2)
                out->push_back((gid_t)g[1]);
            continue;
        }
        if (std::strncmp(line, "Groups:", 7) != 0)
            continue;
        found = 1;
        char *p = line + 7;
        for (;;) {
            char *end;
            unsigned long g = std::strtoul(p, &end, 10);
            if (end == p)
                break;
            out->push_back((gid_t)g);
            p = end;
        }
    }
    std::fclose(f);
    return found;
}

// The groups the user database gives a uid (primary and supplementary).
void knl_uid_groups(uint32_t uid, std::vector<gid_t> *out)
{
    std::vector<char> nss(knl_user__nss_buf_start);
    struct passwd pw;
    struct passwd *res = nullptr;
    for (;;) {
        int rc = getpwuid_r((uid_t)uid, &pw, nss.data(), nss.size(), &res);
        if (rc == ERANGE && nss.size() < knl_user__nss_buf_limit) {
            nss.resize(nss.size() * 2);
            continue;
        }
        if (rc != 0 || res == nullptr)
            return;
        break;
    }
    int n = 64;
    std::vector<gid_t> groups((size_t)n);
    while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && n > (int)groups.size() &&
           n < 65536)
        groups.resize((size_t)n);
    if (n < 0 || (size_t)n > groups.size())
        n = 0;
    out->push_back(pw.pw_gid);
    out->insert(out->end(), groups.begin(), groups.begin() + n);
}


uint32_t knl_get_user_privilege(uint32_t uid, int32_t pid)
{
    if (uid == 0)
        return knl_priv_operator;
    // As for the own process, the groups the peer process carries decide
    // where the kernel tells which process it is; otherwise what the user
    // database gives the uid.
    uint32_t level = knl_user__group_level(
        [uid, pid] {
            std::vector<gid_t> theirs;
            if (pid <= 0 || !knl_pid_groups(pid, &theirs)) {
                theirs.clear();
                knl_uid_groups(uid, &theirs);
            }
            return theirs;
        },
        false);
    ZEB_TRACE(env_sbs_knl, "Privilege of uid %u (pid %d): %s", (unsigned)uid, (int)pid, knl_privilege_names[level]);
    return level;
}

void knl_get_user_name(uint32_t uid, char *buf, uint32_t size)
{
    if (buf == nullptr || size == 0)
        return;
    std::vector<char> nss(knl_user__nss_buf_start);
    for (;;) {
        struct passwd pw;
        struct passwd *res = nullptr;
        int rc = getpwuid_r((uid_t)uid, &pw, nss.data(), nss.size(), &res);
        if (rc == ERANGE && nss.size() < knl_user__nss_buf_limit) {
            nss.resize(nss.size() * 2);
            continue;
        }
        if (rc == 0 && res != nullptr && res->pw_name != nullptr && res->pw_name[0] != '\0')
            std::snprintf(buf, size, "%s", res->pw_name);
        else
            std::snprintf(buf, size, "uid %u", (unsigned)uid);
        break;
    }
    for (char *p = buf; *p != '\0'; p++)
        *p = (char)std::tolower((unsigned char)*p);
}

zeb_status_t knluser_ParseUsername(knl_user_credentials_t *credentials, const char *text)
{
    if (credentials == nullptr)
        return knl_user__sts_argptr;
    std::memset(credentials->domain, 0, sizeof credentials->domain);
    std::memset(credentials->user, 0, sizeof credentials->user);
    if (text == nullptr)
        return knl_user__sts_argptr;

    const char *slash = std::strchr(text, '\\');
    const char *user = slash != nullptr ? slash + 1 : text;
    size_t domain_len = slash != nullptr ? (size_t)(slash - text) : 0;
    size_t user_len = std::strlen(user);
    // Both come from a browser: a name that does not fit is refused, never cut
    // (a cut name could be someone else's).
    if (domain_len >= KNL_USER_NAME_SIZE || user_len >= KNL_USER_NAME_SIZE) {
        ZEB_TRACE(env_sbs_knl, "log-in name refused: domain %u, user %u characters (at most %u)",
                  (unsigned)domain_len, (unsigned)user_len, (unsigned)KNL_USER_NAME_SIZE - 1);
        return knl_user__sts_buflen;
    }
    std::memcpy(credentials->domain, text, domain_len);
    for (size_t i = 0; i < user_len; i++)
        credentials->user[i] = (char)std::tolower((unsigned char)user[i]);
    ZEB_TRACE(env_sbs_knl, "Domain '%s', username '%s'", credentials->domain, credentials->user);
    return ZEB_STS_OK;
}

zeb_status_t knl_user_set_password(knl_user_credentials_t *credentials, const char *password)
{
    if (credentials == nullptr || password == nullptr)
        return knl_user__sts_argptr;
    knl_user__wipe(credentials->password, sizeof credentials->password);
    size_t len = std::strlen(password);
    if (len >= sizeof credentials->password)
        return knl_user__sts_buflen;
    std::memcpy(credentials->password, password, len);
    return ZEB_STS_OK;
}

void knl_user_clear_credentials(knl_user_credentials_t *credentials)
{
    if (credentials != nullptr)
        knl_user__wipe(credentials, sizeof *credentials);
}

int knl_user_validate_credentials(const knl_user_credentials_t *credentials)
{
    if (credentials == nullptr)
        return 0;
    // The record may come from a caller that filled it by hand: every field
    // must be terminated inside itself.
    const size_t domain_len = strnlen(credentials->domain, sizeof credentials->domain);
    const size_t user_len = strnlen(credentials->user, sizeof credentials->user);
    const size_t password_len = strnlen(credentials->password, sizeof credentials->password);
    if (domain_len == sizeof credentials->domain || user_len == sizeof credentials->user ||
        password_len == sizeof credentials->password) {
        ZEB_TRACE(env_sbs_knl, "credentials refused: a field is not terminated");
        return 0;
    }
    if (user_len == 0 || password_len == 0) {
        ZEB_TRACE(env_sbs_knl, "credentials refused: empty user name or password");
        return 0;
    }
    // An empty domain and "." both mean this machine, so the retry with "."
    // would only repeat the same check.
    if (!knl_user__local_domain(credentials->domain)) {
        ZEB_TRACE(env_sbs_knl, "credentials refused: domain '%s' is not this machine", credentials->domain);
        return 0;
    }
    return knl_user__pam_check(credentials->user, credentials->password);
}

int knl_set_file_owner(void **owner)
{
    if (owner != nullptr)
        *owner = nullptr;
    return 0;
}
