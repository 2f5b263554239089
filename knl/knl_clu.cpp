// Cluster kinds, the cluster's members, the cluster lock directory and the
// standby command.  This platform has no cluster software: the kind is
// "none", or "without cluster" when the operator says that nodes stand in
// for each other through a shared journal directory alone.  The nodes that
// do so share the journal root that their INI files name; the cluster lock
// files live there.
#include "knl/knl_lock.h"

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_int.h"
#include "knl/knl_jnl.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

env_cluster_type_t knl_clu__type = knlsys_unknown;

// Longest standby command name: its log file name "<name>.LOG" must fit
// the operator-log name size with room to spare.
constexpr size_t knl_clu__standby_name_max = 64;

// This node's system name in upper case: the host name up to its first
// '.', as the node's short names are compared.
void knl_clu__system_name(char *buf, size_t size)
{
    knl_lock_system_name(buf, size);
    for (char *p = buf; *p; p++)
        *p = (char)std::toupper((unsigned char)*p);
}

void knl_clu__fill_counters(void)
{
    env_node_counters_t *c = env_get_node_counters();
    if (c == nullptr)
        return;
    c->knlsys_cluster_type = (uint32_t)knl_clu__type;
    // Room is left for the suffix.
    char name[sizeof c->knlsys_cluster_id - 16];
    knl_clu__system_name(name, sizeof name);
    std::snprintf(c->knlsys_cluster_id, sizeof c->knlsys_cluster_id, "%s.standalone", name);
}

bool knl_clu__valid_command_name(const char *name)
{
    size_t n = name != nullptr ? std::strlen(name) : 0;
    if (n == 0 || n > knl_clu__standby_name_max || name[0] == '.')
        return false;
    for (const char *p = name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

// The directory of the standby commands, with a trailing '/'; false (and
// logged) when the setting names no absolute path or the name is too long.
bool knl_clu__standby_directory(char *buf, size_t size)
{
    const char *dir = env_getenv_val("STANDBY_COMMAND_DIRECTORY");
    if (dir == nullptr || dir[0] == '\0') {
        knl_jnl_disks_directory(buf, (uint32_t)size);
        return buf[0] == '/';
    }
    // Only an absolute path says which directory is meant whatever the
    // current directory of the ACP.
    if (dir[0] != '/') {
        KNL_LOG_SYSTEM("standby command directory %.200s is not an absolute path", dir);
        return false;
    }
    size_t n = std::strlen(dir);
    int w = std::snprintf(buf, size, "%s%s", dir, dir[n - 1] == '/' ? "" : "/");
    if (w <= 0 || (size_t)w >= size) {
        KNL_LOG_SYSTEM("standby command directory %.200s is too long", dir);
        return false;
    }
    return true;
}

// The checks that keep anybody but the node's owner from choosing what the
// ACP runs: the program and its directory belong to the owner (the
// directory may be root's), and neither is writable by group or others.
bool knl_clu__may_run(const char *dir, const char *path)
{
    uid_t me = geteuid();
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        KNL_LOG_SYSTEM("standby command directory %.200s is not a directory", dir);
        return false;
    }
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        KNL_LOG_SYSTEM("standby command directory %.200s refused: not the node owner's or writable by others",
                       dir);
        return false;
    }
    if (lstat(path, &st) != 0) {
        char et[128];
        KNL_LOG_SYSTEM("standby command %.200s, %.128s", path, knl_errno_text(errno, et, sizeof et));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        KNL_LOG_SYSTEM("standby command %.200s refused: not a regular file", path);
        return false;
    }
    if (st.st_uid != me) {
        KNL_LOG_SYSTEM("standby command %.200s refused: owned by uid %u, not by the node's owner %u", path,
                       (unsigned)st.st_uid, (unsigned)me);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        KNL_LOG_SYSTEM("standby command %.200s refused: writable by group or others", path);
        return false;
    }
    if ((st.st_mode & S_IXUSR) == 0) {
        KNL_LOG_SYSTEM("standby command %.200s refused: not executable", path);
        return false;
    }
    return true;
}

// Starts path with its output appended to log and waits for it: its exit
// code, or -1.
int knl_clu__spawn_logged(const char *path, const char *log)
{
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        char et[128];
        KNL_LOG_SYSTEM("standby command log %.200s, %.128s", log, knl_errno_text(errno, et, sizeof et));
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out, STDERR_FILENO);
    char *argv[] = {const_cast<char *>(path), nullptr};
    int rc = knl_sys_spawn_wait(path, argv, &fa);
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    return rc;
}

} // namespace

extern "C" {

env_cluster_type_t knl_clu_decide_cluster_type(void)
{
    if (knl_clu__type != knlsys_unknown)
        return knl_clu__type;
    knl_clu__type = knlsys_none;
    if (env_getenv_exists("STANDBY_WITHOUT_CLUSTER")) {
        ERR_LOG(ZEB_STS_ZEBLOGENT, "ZEB_STANDBY_WITHOUT_CLUSTER is set");
        knl_clu__type = knlsys_without_cluster;
    }
    knl_clu__fill_counters();
    ZEB_TRACE(env_sbs_knl, "cluster kind %s", env_cluster_type_names[knl_clu__type]);
    return knl_clu__type;
}

env_cluster_type_t knl_get_cluster_type(void)
{
    return knl_clu__type;
}

zeb_status_t knl_clu_lock_directory(char *buf, size_t size)
{
    if (size == 0)
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    buf[0] = '\0';
    char root[KNL_JNL_PATH_MAX];
    if (!w32_get_journal_root(sizeof root, root))
        return knl_lock_directory(buf, size);
    // The shared directory is the operator's to make (often a mount
    // point): it is never created here.
    int n = std::snprintf(buf, size, "%s", root); // also names the directory in a failure's text
    if (n <= 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    }
    struct stat st;
    if (stat(root, &st) != 0)
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return ZEB_STS_FATAL(KNL_STS_SYSTEM);
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_get_cluster_name(char *buf, size_t size)
{
    (void)knl_clu_decide_cluster_type();
    env_node_counters_t *c = env_get_node_counters();
    if (size > 0)
        std::snprintf(buf, size, "%s", c != nullptr ? c->knlsys_cluster_id : "");
    return ZEB_STS_OK;
}

int knl_get_cluster_node_name(int32_t *context, char *buf, size_t size, void *unused)
{
    (void)unused;
    (void)knl_clu_decide_cluster_type();
    // Without cluster software the member list is this node alone.
    if (*context == 0) {
        knl_clu__system_name(buf, size);
        *context = 1;
        return 1;
    }
    *context = 0;
    if (size > 0)
        buf[0] = '\0';
    return 0;
}

int knl_node_in_my_cluster(const knl_net_full_id_t *id)
{
    if (id == nullptr)
        return 0;
    knl_net_full_id_t me;
    knl_net_get_my_full_id(&me);
    if (knl_net_compare_ids(id, &me) == KNL_NET_ID_SAME)
        return 1;
    if (knl_clu_decide_cluster_type() == knlsys_without_cluster)
        return 1;
    char name[256];
    knl_node_id_to_name(id, name, sizeof name);
    int32_t ctx = 0;
    char member[256];
    while (knl_get_cluster_node_name(&ctx, member, sizeof member, nullptr)) {
        if (std::strcmp(name, member) == 0)
            return 1;
    }
    return 0;
}

uint16_t knl_get_tid_option(void)
{
    int32_t v = env_atoi_getenv("TID_OPTION", 0, -1, 65535);
    if (v == -1) {
        ZEB_TRACE(env_sbs_knl, "ignoring ZEB_TID_OPTION of -1: supported only on Xylanos");
        v = 0;
    }
    ZEB_TRACE(env_sbs_knl, "ZEB_TID_OPTION = %u\n", (unsigned)v);
    ZEB_TRACE(env_sbs_knl, "leaving w/two_byte_id = %u\n", (unsigned)v);
    return (uint16_t)v;
}

int knl_run_standby_command(const char *name)
{
    if (knl_clu__type != knlsys_without_cluster)
        return 0;
    if (!knl_clu__valid_command_name(name)) {
        KNL_LOG_SYSTEM("standby command name %.80s refused: not a plain file name", name != nullptr ? name : "");
        return -1;
    }
    char dir[KNL_JNL_PATH_MAX];
    if (!knl_clu__standby_directory(dir, sizeof dir))
        return -1;
    char path[KNL_JNL_PATH_MAX + knl_clu__standby_name_max + 1];
    std::snprintf(path, sizeof path, "%s%s", dir, name);
    char logname[knl_clu__standby_name_max + 8];
    std::snprintf(logname, sizeof logname, "%s.LOG", name);
    char log[ERR_LOG_NAME_SIZE + KNL_FILE_PATH_MAX];
    if (!err_log_confine_name(logname, log, sizeof log)) {
        KNL_LOG_SYSTEM("standby command log %.80s: no log directory", logname);
        return -1;
    }
    // The directory is checked without its trailing '/'.
    char dircheck[sizeof dir];
    std::snprintf(dircheck, sizeof dircheck, "%s", dir);
    size_t n = std::strlen(dircheck);
    if (n > 1 && dircheck[n - 1] == '/')
        dircheck[n - 1] = '\0';
    if (!knl_clu__may_run(dircheck, path))
        return -1;
    char line[2 * KNL_FILE_PATH_MAX + 8];
    std::snprintf(line, sizeof line, "%.200s > %.200s", path, log);
    ERR_LOG(ZEB_STS_ZEBLOGENT, line);
    int rc = knl_clu__spawn_logged(path, log);
    ZEB_TRACE(env_sbs_knl, "standby command %s: %d", path, rc);
    return rc;
}

void knl_clu_test_reset(void)
{
    knl_clu__type = knlsys_unknown;
}

} // extern "C"
