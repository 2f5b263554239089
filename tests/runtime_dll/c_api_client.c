/* An application written in C against the public headers, linked against
   the shared library only: the headers must compile as C17 and every call
   here must reach the export of the same signature (time stamps go by
   value).  Exits 0 when every check holds; prints each failed check. */
#define _XOPEN_SOURCE 700
#include "zeb/zeb.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int failures;

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                        \
        }                                                                      \
    } while (0)

/* A subsystem that has no listeners of its own (the one kept for
   applications' tests). */
enum { client_sbs = 29, client_evt = 7 };

static char seen[64];

static void on_timer(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    snprintf(seen, sizeof seen, "%u:%u:%.*s", (unsigned)sbs, (unsigned)evtcod, (int)len, (const char *)data);
    evt_stop_dispatch();
}

static int remove_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
    (void)st;
    (void)flag;
    (void)ftw;
    return remove(path);
}

int main(void)
{
    /* The node root: a fresh directory of our own, never a real node's. */
    char root[] = "/tmp/zeb_capi.XXXXXX";
    if (mkdtemp(root) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    setenv("ZEB_DIRECTORY", root, 1);

    /* Before any node ran on this root: no store, no start-up. */
    CHECK(strcmp(zeb_error_text(ZEB_STS_OK), "ZEB not running") == 0);

    env_all_first_calls();
    env_all_first_calls();
    CHECK(strcmp(zeb_error_text(ZEB_STS_NOSUCHFAC), "No facility matched %s") == 0);
    CHECK(strcmp(zeb_error_text(ZEB_STS_MAKE(ZEB_SBS_ZEB, 0, ZEB_SEV_E)), "Invalid ZEB error code") == 0);

    /* A timer of 0 seconds ends the main loop through its listener. */
    CHECK(evt_listen_ex(client_sbs, client_evt, on_timer, "client timer") == 0);
    uint32_t id = 0;
    CHECK(tim_set_timer(client_sbs, client_evt, "tick", 4, 0, &id) >= 1u);
    CHECK(id != 0);
    zeb_status_t sts = env_main_loop();
    CHECK(zeb_sts_failed(sts));
    CHECK(strcmp(seen, "29:7:tick") == 0);
    CHECK(tim_set_timer(client_sbs, client_evt, NULL, 0, 60, &id) >= 2u);
    CHECK(tim_cancel_timer_id(id) == 1);
    CHECK(tim_cancel_timer_id(id) == 0);

    /* Time stamps by value, both ways of reading them. */
    tim_timblk_t now;
    int64_t secs = tim_get_current_time(&now);
    CHECK(secs - (int64_t)time(NULL) <= 1 && (int64_t)time(NULL) - secs <= 2);
    CHECK((now.l1 & 0xFFFFu) == 0);
    int32_t d = tim_timblk_to_secs(now);
    CHECK(d <= 0 && d >= -2);
    char text[64];
    memset(text, 'x', sizeof text);
    tim_timblk_to_string(now, text, sizeof text);
    CHECK(strlen(text) == 24 && text[3] == ' ' && text[7] == ' ');
    /* A stamp about 114 years ahead: one step of l2 is 2^32 units of 100 ns
       (about 7 minutes), 2^23 steps are beyond what 32-bit seconds hold. */
    tim_timblk_t later = now;
    later.l2 += 1u << 23;
    CHECK(tim_timblk_to_secs(later) == 2147483647);
    tim_timblk_to_string(now, text, 4);
    CHECK(strlen(text) == 3);

    /* Strings and the process. */
    char trimmed[32];
    CHECK(strcmp(utl_Trim(trimmed, "  a b \t"), "a b") == 0);
    char words[] = "one,,two";
    char *pos = NULL;
    CHECK(strcmp(knl_strtok_r(words, ",", &pos), "one") == 0);
    CHECK(strcmp(knl_strtok_r(NULL, ",", &pos), "two") == 0);
    CHECK(knl_strtok_r(NULL, ",", &pos) == NULL);
    CHECK(knl_get_my_pid() == (knl_pid_t)getpid());
    CHECK(knl_get_my_parent_pid() == (knl_pid_t)getppid());
    CHECK(knl_get_env_string("ZEB_DIRECTORY") != NULL &&
          strcmp(knl_get_env_string("ZEB_DIRECTORY"), root) == 0);
    CHECK(knl_kill_process(0) == 0);
    knl_sleep(0);

    char cwd[4096];
    CHECK(zeb_sts_ok(knl_get_current_directory(cwd, sizeof cwd)));
    CHECK(zeb_sts_ok(knl_set_current_directory(root)));
    char here[4096];
    CHECK(zeb_sts_ok(knl_get_current_directory(here, sizeof here)));
    CHECK(strncmp(here, root, strlen(root)) == 0 && here[strlen(root)] == '/');
    CHECK(zeb_sts_ok(knl_set_current_directory(cwd)));

    /* The node's own identity: complete, with its unique id first. */
    knl_net_full_id_t me;
    memset(&me, 0xAB, sizeof me);
    knl_net_get_my_full_id(&me);
    CHECK(sizeof me == 80);
    CHECK(me.size == 78 && me.cpl_flg == 1);
    CHECK(me.ids[0] == 6 && me.ids[1] == 20);
    char names[256];
    memset(names, 'x', sizeof names);
    knl_net_id_to_name(&me, names, sizeof names);
    CHECK(memchr(names, '\0', sizeof names) != NULL);

    zeb_last_call();

    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("c api client: all checks passed\n");
    return 0;
}
