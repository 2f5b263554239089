/* Test application of the counter and command calls: makes counters of
   each kind before and after its counter block is shared with the ACP,
   keeps them across a restart of the ACP, runs commands through zeb_exec,
   and tries the transaction-manager-bound opens.  Every result is a line
   "ZTK <what> key=value ...".  Exit 0 when every step ran, 1 when one
   failed, 2 for bad options. */
#define _POSIX_C_SOURCE 200809L
#include "zeb_test_app.h"

#include <sys/stat.h>

#define ZTK "ZTK"

static int ztk_usage(const char *why)
{
    fprintf(stderr,
            "zeb_test_ctr: %s\n"
            "usage: zeb_test_ctr [--facility NAME --hold-file PATH --end-file PATH] [--exec COMMAND]...\n"
            "                    [--tm-opens]\n",
            why);
    return 2;
}

static void ztk_wait_file(const char *path)
{
    struct stat st;
    while (stat(path, &st) != 0)
        zta_sleep_ms(20);
}

/* Opens a client channel and takes its opened message; a refused or
   unanswered open is tried again (a front end learns the routers' key
   information a while after its start) for up to 120 s. */
static zeb_status_t ztk_open(const char *facility, zeb_channel_t *ch)
{
    zeb_status_t sts = ZEB_STS_INVZEBSTS;
    int64_t until = zta_now_ms() + 120000;
    while (zta_now_ms() < until) {
        *ch = 0;
        sts = zeb_open_channel(ch, ZEB_OPE_CLIENT, facility, NULL, NULL, NULL, 0, NULL);
        if (zeb_sts_ok(sts)) {
            char buf[256];
            zeb_msgsb_t sb;
            zeb_channel_t got = 0;
            sts = zeb_receive_message(&got, 0, ZEB_ALL_CHANNELS, buf, sizeof buf, 30000, &sb);
            if (zeb_sts_ok(sts) && sb.msgtype == zeb_mt_opened && zeb_sts_ok((zeb_status_t)zta_data_status(&sb, buf)))
                return ZEB_STS_OK;
            zta_line(ZTK, "open-retry sts=%08x type=%s data=%08x", (unsigned)sts,
                     zeb_sts_ok(sts) ? zta_msg_type_name(sb.msgtype) : "none",
                     zeb_sts_ok(sts) ? (unsigned)zta_data_status(&sb, buf) : 0u);
            if (zeb_sts_ok(sts) && sb.msgtype == zeb_mt_opened)
                (void)zeb_close_channel(*ch, 0);
        }
        zta_sleep_ms(500);
    }
    return sts;
}

static int ztk_counters(const char *facility, const char *hold, const char *end)
{
    int ok = 1;
    void *orders = NULL, *bytes = NULL, *state = NULL, *late = NULL, *again = NULL;
    /* Made while the block is private. */
    zeb_status_t s1 = zeb_create_counter("orders", "Shop", ZEB_CTR_SIGNED, &orders, 0);
    zeb_status_t s2 = zeb_create_counter("bytes", "Shop", ZEB_CTR_UNSIGNED, &bytes, 0);
    zeb_status_t s3 = zeb_create_counter("state", "Shop", ZEB_CTR_TEXT, &state, 0);
    int32_t minus5 = -5;
    uint32_t seven = 7;
    zeb_status_t w1 = zeb_access_counter(orders, ZEB_CTR_WRITE, &minus5, 4);
    zeb_status_t w2 = zeb_access_counter(bytes, ZEB_CTR_WRITE, &seven, 4);
    zeb_status_t w3 = zeb_access_counter(state, ZEB_CTR_WRITE, (void *)"ready", 6);
    zta_line(ZTK, "private create=%08x,%08x,%08x write=%08x,%08x,%08x", (unsigned)s1, (unsigned)s2, (unsigned)s3,
             (unsigned)w1, (unsigned)w2, (unsigned)w3);
    ok &= zeb_sts_ok(s1) && zeb_sts_ok(s2) && zeb_sts_ok(s3) && zeb_sts_ok(w1) && zeb_sts_ok(w2) && zeb_sts_ok(w3);

    zeb_channel_t ch = 0;
    zeb_status_t os = ztk_open(facility, &ch);
    zta_line(ZTK, "open sts=%08x pid=%u", (unsigned)os, (unsigned)getpid());
    if (!zeb_sts_ok(os))
        return 1;

    /* Made while the block is shared: reported at once. */
    zeb_status_t s4 = zeb_create_counter("late", "Shop", ZEB_CTR_UNSIGNED, &late, 0);
    for (int i = 0; i < 3; i++)
        (void)zeb_access_counter(late, ZEB_CTR_INCREMENT, NULL, 0);
    zeb_status_t s5 = zeb_create_counter("ORDERS", "shop", ZEB_CTR_UNSIGNED, &again, 0);
    zta_line(ZTK, "shared create=%08x dup=%08x same=%d", (unsigned)s4, (unsigned)s5, again == orders ? 1 : 0);
    ok &= zeb_sts_ok(s4) && again == orders;

    /* The rest of the signed slots, then one too many. */
    int made = 0;
    zeb_status_t bs = ZEB_STS_OK;
    for (int i = 0; i < 200; i++) {
        char name[32];
        void *h = NULL;
        snprintf(name, sizeof name, "n%d", i);
        bs = zeb_create_counter(name, "Bulk", ZEB_CTR_SIGNED, &h, 0);
        if (!zeb_sts_ok(bs))
            break;
        made++;
    }
    void *u = NULL;
    zeb_status_t us = zeb_create_counter("after", "Bulk", ZEB_CTR_UNSIGNED, &u, 0);
    zta_line(ZTK, "bulk made=%d sts=%08x unsigned=%08x", made, (unsigned)bs, (unsigned)us);
    zta_line(ZTK, "ready stage=1");

    ztk_wait_file(hold);
    /* The ACP was restarted: a new open maps the block into its page. */
    zeb_channel_t ch2 = 0;
    zeb_status_t rs = ztk_open(facility, &ch2);
    zeb_status_t inc = zeb_access_counter(orders, ZEB_CTR_INCREMENT, NULL, 0);
    int32_t now = 0;
    zeb_status_t rd = zeb_access_counter(orders, ZEB_CTR_READ, &now, 4);
    char text[8];
    zeb_status_t rt = zeb_access_counter(state, ZEB_CTR_READ, text, sizeof text);
    zta_line(ZTK, "reopen sts=%08x inc=%08x read=%08x orders=%d state=%s readtext=%08x", (unsigned)rs, (unsigned)inc,
             (unsigned)rd, (int)now, text, (unsigned)rt);
    ok &= zeb_sts_ok(rs) && now == -4;
    zta_line(ZTK, "ready2 stage=2");
    ztk_wait_file(end);
    return ok ? 0 : 1;
}

static int ztk_tm_opens(const char *facility)
{
    static const uint32_t low = 1, high = 9;
    zeb_keyseg_t segs[2] = {{zeb_keyseg_unsigned, 4, 0, &low, &high}, {zeb_keyseg_rmname, 0, 0, "RM1", NULL}};
    zeb_channel_t ch = 0;
    zeb_status_t xa = zeb_open_channel(&ch, ZEB_OPE_SERVER | ZEB_OPE_XA_MANAGED, facility, NULL, NULL, NULL, 2, segs);
    zeb_channel_t ch2 = 0;
    zeb_status_t kv =
        zeb_open_channel(&ch2, ZEB_OPE_SERVER | ZEB_OPE_KOLVANE_MANAGED, facility, NULL, NULL, NULL, 1, segs);
    zta_line(ZTK, "tm-opens xa=%08x kolvane=%08x chans=%d,%d", (unsigned)xa, (unsigned)kv, (int)ch, (int)ch2);
    return 0;
}

int main(int argc, char **argv)
{
    const char *facility = NULL, *hold = NULL, *end = NULL;
    const char *execs[16];
    int nexec = 0, tm = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--tm-opens") == 0) {
            tm = 1;
            continue;
        }
        if (v == NULL)
            return ztk_usage("an option lacks its value");
        if (strcmp(a, "--facility") == 0)
            facility = v;
        else if (strcmp(a, "--hold-file") == 0)
            hold = v;
        else if (strcmp(a, "--end-file") == 0)
            end = v;
        else if (strcmp(a, "--exec") == 0 && nexec < 16)
            execs[nexec++] = v;
        else
            return ztk_usage("unknown option");
        i++;
    }
    for (int i = 0; i < nexec; i++) {
        zeb_status_t sts = zeb_exec(execs[i], NULL, NULL, NULL);
        zta_line(ZTK, "exec n=%d sts=%08x", i, (unsigned)sts);
    }
    int rc = 0;
    if (tm) {
        if (facility == NULL)
            return ztk_usage("--tm-opens needs --facility");
        rc |= ztk_tm_opens(facility);
    }
    if (hold != NULL) {
        if (facility == NULL || end == NULL)
            return ztk_usage("--hold-file needs --facility and --end-file");
        rc |= ztk_counters(facility, hold, end);
    }
    zta_line(ZTK, "done rc=%d", rc);
    return rc;
}
