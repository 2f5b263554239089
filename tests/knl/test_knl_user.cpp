// Users, privileges and the password check.  The privilege and password
// tests make real local users and groups (they need root, as CI has) and
// remove them again.
#include <algorithm>
#include <gtest/gtest.h>

#include "knl/knl_user.h"
#include "zeb/zeb_status.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct scoped_env {
    std::string name;
    scoped_env(const char *n, const char *value) : name(n) { setenv(n, value, 1); }
    ~scoped_env() { unsetenv(name.c_str()); }
};

// Runs a program by absolute path with stdin from `input`; its exit code,
// or -1.  Its output goes to /dev/null.
int run(const std::vector<std::string> &args, const std::string &input = "")
{
    int in[2];
    if (pipe(in) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return -1;
    }
    if (!input.empty())
        (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string unique(const char *prefix)
{
    return std::string(prefix) + std::to_string(getpid());
}

// ---- Names ---------------------------------------------------------------------

struct parse_row {
    const char *text;
    zeb_status_t status;
    const char *domain;
    const char *user;
};

TEST(KnlUserParse, SplitsDomainAndFoldsUser)
{
    const std::string u31(31, 'U');
    const std::string u32(32, 'U');
    const std::string d31 = std::string(31, 'd') + "\\bob";
    const std::string d32 = std::string(32, 'd') + "\\bob";
    const std::string l31(31, 'u');
    const std::string dom31(31, 'd');
    const parse_row rows[] = {
        {"CORP\\MixedCase", ZEB_STS_OK, "CORP", "mixedcase"}, // domain keeps its case
        {"Alice", ZEB_STS_OK, "", "alice"},
        {"\\bob", ZEB_STS_OK, "", "bob"},
        {"a\\b\\c", ZEB_STS_OK, "a", "b\\c"}, // split at the first backslash only
        {"", ZEB_STS_OK, "", ""},
        {u31.c_str(), ZEB_STS_OK, "", l31.c_str()},
        {d31.c_str(), ZEB_STS_OK, dom31.c_str(), "bob"},
        // Too long for the 32-byte fields: refused, never cut.
        {u32.c_str(), ZEB_STS_FATAL(ZEB_STS_INVBUFLEN), "", ""},
        {d32.c_str(), ZEB_STS_FATAL(ZEB_STS_INVBUFLEN), "", ""},
    };
    for (const auto &r : rows) {
        knl_user_credentials_t c;
        std::memset(&c, 'x', sizeof c); // stale contents must not survive
        EXPECT_EQ(knluser_ParseUsername(&c, r.text), r.status) << r.text;
        EXPECT_STREQ(c.domain, r.domain) << r.text;
        EXPECT_STREQ(c.user, r.user) << r.text;
    }
    knl_user_credentials_t c{};
    EXPECT_EQ(knluser_ParseUsername(&c, nullptr), ZEB_STS_FATAL(ZEB_STS_INVARGPTR));
    EXPECT_EQ(knluser_ParseUsername(nullptr, "x"), ZEB_STS_FATAL(ZEB_STS_INVARGPTR));
}

TEST(KnlUserParse, PasswordFieldLimitAndClear)
{
    knl_user_credentials_t c{};
    const std::string p255(255, 'p');
    const std::string p256(256, 'p');
    EXPECT_EQ(knl_user_set_password(&c, p255.c_str()), ZEB_STS_OK);
    EXPECT_EQ(std::string(c.password), p255);
    EXPECT_EQ(knl_user_set_password(&c, p256.c_str()), ZEB_STS_FATAL(ZEB_STS_INVBUFLEN));
    EXPECT_STREQ(c.password, "");

    ASSERT_EQ(knluser_ParseUsername(&c, "d\\u"), ZEB_STS_OK);
    ASSERT_EQ(knl_user_set_password(&c, "secret"), ZEB_STS_OK);
    knl_user_clear_credentials(&c);
    const knl_user_credentials_t zero{};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

TEST(KnlUserParse, UnterminatedOrEmptyFieldsAreNotValid)
{
    knl_user_credentials_t c{};
    std::memset(c.user, 'a', sizeof c.user); // no terminator
    std::strcpy(c.password, "x");
    EXPECT_EQ(knl_user_validate_credentials(&c), 0);
    knl_user_credentials_t empty{};
    EXPECT_EQ(knl_user_validate_credentials(&empty), 0);
    EXPECT_EQ(knl_user_validate_credentials(nullptr), 0);
}

TEST(KnlUserNames, OwnNames)
{
    struct passwd *pw = getpwuid(geteuid());
    std::string expect = pw != nullptr ? pw->pw_name : "username";
    std::string lower = expect;
    for (char &ch : lower)
        ch = (char)std::tolower((unsigned char)ch);

    char buf[64];
    knl_get_my_username(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), lower);
    char small[3];
    knl_get_my_username(small, sizeof small);
    EXPECT_EQ(std::string(small), lower.substr(0, 2));

    std::string fe = expect.substr(0, 20) + "." + std::to_string(getpid());
    EXPECT_EQ(std::string(knl_get_my_fe_username(buf, sizeof buf)), fe);
    // Cut to the buffer, always terminated.
    char cut[5];
    EXPECT_EQ(std::string(knl_get_my_fe_username(cut, sizeof cut)), fe.substr(0, 4));

    void *owner = &owner;
    EXPECT_EQ(knl_set_file_owner(&owner), 0);
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(knl_set_file_owner(nullptr), 0);
}

// ---- Privileges and passwords with real users --------------------------------------

// A user and two groups made for one test, removed at its end.
class KnlUserReal : public ::testing::Test {
protected:
    std::string user, op_group, info_group, pam_service, pam_file;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to create users and groups";
        user = unique("zebtu");
        op_group = unique("zebtop");
        info_group = unique("zebtin");
        ASSERT_EQ(run({"/usr/sbin/groupadd", op_group}), 0);
        ASSERT_EQ(run({"/usr/sbin/groupadd", info_group}), 0);
        ASSERT_EQ(run({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user}), 0);
        // A service of our own that uses the system's common stacks.
        pam_service = unique("zeb_test_");
        pam_file = "/etc/pam.d/" + pam_service;
        FILE *f = std::fopen(pam_file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("@include common-auth\n@include common-account\n", f);
        std::fclose(f);
    }

    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        run({"/usr/sbin/userdel", user});
        run({"/usr/sbin/groupdel", op_group});
        run({"/usr/sbin/groupdel", info_group});
        if (!pam_file.empty())
            unlink(pam_file.c_str());
    }

    // knl_get_privilege in a child that runs as the test user with the
    // given supplementary groups (names), or with the groups the group file
    // gives it when `from_group_file`.
    int privilege_as_user(const std::vector<std::string> &groups, bool from_group_file)
    {
        struct passwd *pw = getpwnam(user.c_str());
        if (pw == nullptr)
            return -1;
        uid_t uid = pw->pw_uid;
        gid_t gid = pw->pw_gid;
        std::vector<gid_t> gids;
        for (const auto &g : groups) {
            struct group *gr = getgrnam(g.c_str());
            if (gr == nullptr)
                return -1;
            gids.push_back(gr->gr_gid);
        }
        pid_t pid = fork();
        if (pid == 0) {
            int ok = from_group_file ? initgroups(user.c_str(), gid) == 0
                                     : setgroups(gids.size(), gids.data()) == 0;
            if (!ok || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(100);
            _exit((int)knl_get_privilege());
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    int check(const char *text, const char *password)
    {
        knl_user_credentials_t c{};
        if (knluser_ParseUsername(&c, text) != ZEB_STS_OK || knl_user_set_password(&c, password) != ZEB_STS_OK)
            return -1;
        int valid = knl_user_validate_credentials(&c);
        knl_user_clear_credentials(&c);
        return valid;
    }
};

TEST_F(KnlUserReal, PrivilegeByUidAndCarriedGroups)
{
    scoped_env op("ZEB_OPERATOR_GROUP", op_group.c_str());
    scoped_env info("ZEB_INFO_GROUP", info_group.c_str());
    EXPECT_EQ(knl_get_privilege(), (uint32_t)knl_priv_operator); // root, no group needed

    struct row {
        std::vector<std::string> groups;
        int level;
    } rows[] = {
        {{}, knl_priv_none},
        {{info_group}, knl_priv_info},
        {{op_group}, knl_priv_operator},
        {{info_group, op_group}, knl_priv_operator},
    };
    for (const auto &r : rows)
        EXPECT_EQ(privilege_as_user(r.groups, false), r.level) << r.groups.size() << " groups";

    // In the group file but not carried by the process: does not count.
    ASSERT_EQ(run({"/usr/sbin/usermod", "-a", "-G", op_group, user}), 0);
    EXPECT_EQ(privilege_as_user({}, false), knl_priv_none);
    // Carried once the process takes its groups from the group file.
    EXPECT_EQ(privilege_as_user({}, true), knl_priv_operator);
}

TEST_F(KnlUserReal, PrivilegeOfAPeerByItsProcessOrItsUser)
{
    scoped_env op("ZEB_OPERATOR_GROUP", op_group.c_str());
    scoped_env info("ZEB_INFO_GROUP", info_group.c_str());
    struct passwd *pw = getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    struct group *gr = getgrnam(info_group.c_str());
    ASSERT_NE(gr, nullptr);
    gid_t carried = gr->gr_gid;

    // A peer process of the user that carries the information group only.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        if (setgroups(1, &carried) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(100);
        char c;
        (void)read(fds[0], &c, 1);
        _exit(0);
    }
    close(fds[0]);
    ASSERT_GT(pid, 0);
    // The process is set up once its status shows the uid.
    for (int i = 0; i < 500; i++) {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        if (all.find("Uid:\t" + std::to_string(uid)) != std::string::npos)
            break;
        usleep(10000);
    }
    // The user database gives the operator group; the process does not carry it.
    ASSERT_EQ(run({"/usr/sbin/usermod", "-a", "-G", op_group, user}), 0);
    EXPECT_EQ(knl_get_user_privilege(uid, pid), (uint32_t)knl_priv_info);
    EXPECT_EQ(knl_get_user_privilege(uid, 0), (uint32_t)knl_priv_operator);
    EXPECT_EQ(knl_get_user_privilege(0, pid), (uint32_t)knl_priv_operator);
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Gone: the user database decides.
    EXPECT_EQ(knl_get_user_privilege(uid, pid), (uint32_t)knl_priv_operator);

    char name[KNL_USER_NAME_SIZE];
    knl_get_user_name(uid, name, sizeof name);
    EXPECT_EQ(std::string(name), user);
    knl_get_user_name(4000000000u, name, sizeof name);
    EXPECT_STREQ(name, "uid 4000000000");
}

TEST_F(KnlUserReal, PrivilegeWhenGroupsDoNotExist)
{
    // The setting names groups that are not there: nobody gets a level from them.
    scoped_env op("ZEB_OPERATOR_GROUP", (op_group + "_none").c_str());
    scoped_env info("ZEB_INFO_GROUP", (info_group + "_none").c_str());
    EXPECT_EQ(privilege_as_user({op_group, info_group}, false), knl_priv_none);
}

TEST_F(KnlUserReal, DefaultGroupNames)
{
    // Without the settings the groups are zeb_operator and zeb_info.
    const char *names[] = {KNL_USER_OPERATOR_GROUP_DEFAULT, KNL_USER_INFO_GROUP_DEFAULT};
    const int levels[] = {knl_priv_operator, knl_priv_info};
    for (int i = 0; i < 2; i++) {
        bool made = getgrnam(names[i]) == nullptr;
        if (made) {
            ASSERT_EQ(run({"/usr/sbin/groupadd", names[i]}), 0);
        }
        EXPECT_EQ(privilege_as_user({names[i]}, false), levels[i]) << names[i];
        if (made)
            run({"/usr/sbin/groupdel", names[i]});
    }
}

TEST_F(KnlUserReal, PasswordCheck)
{
    scoped_env svc("ZEB_PAM_SERVICE", pam_service.c_str());
    const std::string password = "Zq-7pass word!";
    ASSERT_EQ(run({"/usr/sbin/chpasswd"}, user + ":" + password + "\n"), 0);

    std::string upper = user;
    for (char &ch : upper)
        ch = (char)std::toupper((unsigned char)ch);
    char host[256] = "";
    gethostname(host, sizeof host - 1);

    struct row {
        std::string text;
        std::string password;
        int valid;
    } rows[] = {
        {user, password, 1},
        {user, "wrong", 0},
        {user, password + "x", 0},
        {user, "", 0},
        {upper, password, 1},               // the user name is folded to lower case
        {".\\" + user, password, 1},        // "." is this machine
        {std::string(host) + "\\" + user, password, 1},
        {"OTHERDOMAIN\\" + user, password, 0}, // accounts of other machines cannot be checked here
        {user + "x", password, 0},          // no such user
        {user, password, 1},                // a wrong password left the process able to check
    };
    // A refusal must not stall the caller's event loop for the modules'
    // delay (two seconds or more): it may take no longer than the slowest
    // acceptance plus a margin, so a loaded machine that slows the hashing
    // for both does not count as a delay.
    std::chrono::steady_clock::duration slowest_ok{}, slowest_refusal{};
    std::string slowest_text;
    for (const auto &r : rows) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(check(r.text.c_str(), r.password.c_str()), r.valid) << r.text << " / " << r.password.size();
        auto took = std::chrono::steady_clock::now() - t0;
        if (r.valid)
            slowest_ok = std::max(slowest_ok, took);
        else if (took > slowest_refusal) {
            slowest_refusal = took;
            slowest_text = r.text;
        }
    }
    EXPECT_LT(slowest_refusal, slowest_ok + std::chrono::milliseconds(1500)) << slowest_text;
}

TEST_F(KnlUserReal, LockedOrExpiredAccountIsRefused)
{
    scoped_env svc("ZEB_PAM_SERVICE", pam_service.c_str());
    const std::string password = "An0ther-pass";
    ASSERT_EQ(run({"/usr/sbin/chpasswd"}, user + ":" + password + "\n"), 0);
    ASSERT_EQ(check(user.c_str(), password.c_str()), 1);

    // Expired account: the password is right, the account check refuses it.
    ASSERT_EQ(run({"/usr/sbin/usermod", "-e", "1970-01-02", user}), 0);
    EXPECT_EQ(check(user.c_str(), password.c_str()), 0);
    ASSERT_EQ(run({"/usr/sbin/usermod", "-e", "", user}), 0);
    EXPECT_EQ(check(user.c_str(), password.c_str()), 1);

    ASSERT_EQ(run({"/usr/sbin/usermod", "-L", user}), 0);
    EXPECT_EQ(check(user.c_str(), password.c_str()), 0);
}

} // namespace
