/* zeb_test_info: information requests and settings for tests, in C against
   the public header, linked against the shared library only.  It runs the
   commands of a script file, one per line, and prints one line per call
   and per message that answers it:

     info CLASS SELITEMS SELVALS ITEMS   zeb_request_info ("-" for an empty text)
     set OBJECT ITEM...                  zeb_set_info of OBJECT (1 partition,
                                         2 transaction); ITEM is CODE=VALUE for
                                         the set list or s:CODE=VALUE for the
                                         selection list; VALUE is a number
                                         (4 bytes), xN (a text of N 'x'),
                                         or a text
     repeat N CLASS SELITEMS SELVALS ITEMS
                                         N information requests one after the
                                         other, each answered in full; prints
                                         the microseconds of one round trip
     flood N CLASS SELITEMS SELVALS ITEMS
                                         the same N times, going on after a
                                         refused call or an error status;
                                         ITEMS *N stands for N items "*"
     spray N CLASS SELITEMS SELVALS ITEMS
                                         N requests, none of whose answers
                                         is read
     sleep MS                            waits MS milliseconds, reading
                                         nothing
     churn N FACILITY ACCESS WAIT        opens a client channel on FACILITY
                                         with the access text ACCESS and
                                         closes it, N times; WAIT 1 waits
                                         for the open's answer first

   Printed: "ZTI <line> call sts=HEX chan=C", "ZTI <line> row T1|T2|...",
   "ZTI <line> closed sts=HEX rows=N", "ZTI <line> repeat us=U",
   "ZTI <line> spray sent=N refused=N last=HEX",
   "ZTI <line> flood ok=N refused=N failed=N rows=N last=HEX" (the last
   failure's status), "ZTI <line> churn opened=N refused=N answered=N
   closed=N type=T dsts=HEX" (the last answer's type and status).
   Options before the script: --uid N runs the program as that user (and
   group, or group G with --gid G) from the start.  Exit status 0 when the script ran, 2 for a usage
   error. */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE
#include "zeb_test_app.h"

#include <grp.h>

#define PROG "ZTI"

static const char *text_arg(const char *t)
{
    return strcmp(t, "-") == 0 ? "" : t;
}

/* Receives every answer of channel ch until its closed message; prints the
   rows when quiet is 0.  The closed message's status, or the receive's
   failure. */
static zeb_status_t take_answers(int line, zeb_channel_t ch, int quiet, uint32_t *rows)
{
    static char buf[70000];
    static char text[70000];
    zeb_channel_t list[2] = {ch, 0};
    *rows = 0;
    for (;;) {
        zeb_channel_t got = 0;
        zeb_msgsb_t sb;
        memset(&sb, 0, sizeof sb);
        zeb_status_t s = zeb_receive_message(&got, 0, list, buf, sizeof buf, 30000, &sb);
        if (!zeb_sts_ok(s))
            return s;
        if (sb.msgtype == zeb_mt_closed) {
            uint32_t st = 0;
            memcpy(&st, buf, sizeof st);
            return (zeb_status_t)st;
        }
        if (sb.msgtype != zeb_mt_request_info)
            continue;
        (*rows)++;
        if (quiet)
            continue;
        size_t n = 0;
        for (uint32_t i = 0; i < sb.msglen && n + 2 < sizeof text; i++)
            text[n++] = buf[i] == '\0' ? (i + 1 < sb.msglen ? '|' : '\0') : buf[i];
        text[n] = '\0';
        zta_line(PROG, "%d row %.900s", line, text);
    }
}

static void run_info(int line, char **w, int n)
{
    if (n != 5) {
        zta_line(PROG, "%d bad-command", line);
        return;
    }
    zeb_channel_t ch = 0;
    zeb_status_t s = zeb_request_info(&ch, 0, text_arg(w[1]), text_arg(w[2]), text_arg(w[3]), text_arg(w[4]));
    zta_line(PROG, "%d call sts=%08x chan=%d", line, (unsigned)s, (int)ch);
    if (!zeb_sts_ok(s))
        return;
    uint32_t rows = 0;
    s = take_answers(line, ch, 0, &rows);
    zta_line(PROG, "%d closed sts=%08x rows=%u", line, (unsigned)s, (unsigned)rows);
}

static void run_repeat(int line, char **w, int n)
{
    long long count = 0;
    if (n != 6 || !zta_number(w[1], &count) || count < 1) {
        zta_line(PROG, "%d bad-command", line);
        return;
    }
    int64_t t0 = 0;
    for (long long i = 0; i <= count; i++) {
        if (i == 1)
            t0 = zta_now_ms(); /* the first round trip starts everything */
        zeb_channel_t ch = 0;
        zeb_status_t s = zeb_request_info(&ch, 0, text_arg(w[2]), text_arg(w[3]), text_arg(w[4]), text_arg(w[5]));
        uint32_t rows = 0;
        if (zeb_sts_ok(s))
            s = take_answers(line, ch, 1, &rows);
        if (!zeb_sts_ok(s)) {
            zta_line(PROG, "%d repeat failed sts=%08x at=%lld", line, (unsigned)s, i);
            return;
        }
    }
    int64_t ms = zta_now_ms() - t0;
    zta_line(PROG, "%d repeat us=%lld", line, (long long)(ms * 1000 / count));
}

/* "*N" as an item list: N items "*", joined by commas; else the text. */
static const char *items_arg(const char *t)
{
    static char many[140000];
    long long n = 0;
    if (t[0] != '*' || !zta_number(t + 1, &n) || n < 1)
        return text_arg(t);
    size_t k = 0;
    for (long long i = 0; i < n && k + 3 < sizeof many; i++) {
        if (i > 0)
            many[k++] = ',';
        many[k++] = '*';
    }
    many[k] = '\0';
    return many;
}

/* flood (read 1) or spray (read 0): N requests that go on past refusals
   and error statuses; a flood takes every answer, a spray none. */
static void run_requests(int line, char **w, int n, int read)
{
    long long count = 0;
    if (n != 6 || !zta_number(w[1], &count) || count < 1) {
        zta_line(PROG, "%d bad-command", line);
        return;
    }
    const char *items = items_arg(w[5]);
    long long ok = 0, refused = 0, failed = 0, rows = 0;
    zeb_status_t last = ZEB_STS_OK;
    for (long long i = 0; i < count; i++) {
        zeb_channel_t ch = 0;
        zeb_status_t s = zeb_request_info(&ch, 0, text_arg(w[2]), text_arg(w[3]), text_arg(w[4]), items);
        uint32_t r = 0;
        if (zeb_sts_ok(s) && read) {
            s = take_answers(line, ch, 1, &r);
            rows += r;
            if (!zeb_sts_ok(s))
                failed++;
        } else if (!zeb_sts_ok(s)) {
            refused++;
        }
        if (zeb_sts_ok(s))
            ok++;
        else
            last = s;
    }
    if (read)
        zta_line(PROG, "%d flood ok=%lld refused=%lld failed=%lld rows=%lld last=%08x", line, ok, refused, failed,
                 rows, (unsigned)last);
    else
        zta_line(PROG, "%d spray sent=%lld refused=%lld last=%08x", line, ok, refused, (unsigned)last);
}

static void run_churn(int line, char **w, int n)
{
    long long count = 0, wait = 0;
    if (n != 5 || !zta_number(w[1], &count) || count < 1 || !zta_number(w[4], &wait)) {
        zta_line(PROG, "%d bad-command", line);
        return;
    }
    static char buf[70000];
    long long opened = 0, refused = 0, answered = 0, closed = 0;
    uint32_t type = 0, dsts = 0;
    for (long long i = 0; i < count; i++) {
        zeb_channel_t ch = 0;
        zeb_status_t s = zeb_open_channel(&ch, ZEB_OPE_CLIENT, w[2], NULL, NULL, text_arg(w[3]), 0, NULL);
        if (!zeb_sts_ok(s)) {
            refused++;
            continue;
        }
        opened++;
        if (wait) {
            zeb_channel_t list[2] = {ch, 0};
            zeb_channel_t got = 0;
            zeb_msgsb_t sb;
            memset(&sb, 0, sizeof sb);
            if (zeb_sts_ok(zeb_receive_message(&got, 0, list, buf, sizeof buf, 30000, &sb))) {
                answered++;
                type = sb.msgtype;
                memcpy(&dsts, buf, sizeof dsts);
            }
        }
        if (zeb_sts_ok(zeb_close_channel(ch, 0)))
            closed++;
    }
    zta_line(PROG, "%d churn opened=%lld refused=%lld answered=%lld closed=%lld type=%u dsts=%08x", line, opened,
             refused, answered, closed, (unsigned)type, (unsigned)dsts);
}

#define MAX_ITEMS 32
static char value_text[MAX_ITEMS][70000];

static void run_set(int line, char **w, int n)
{
    long long object = 0;
    if (n < 2 || !zta_number(w[1], &object)) {
        zta_line(PROG, "%d bad-command", line);
        return;
    }
    zeb_set_item_t sel[MAX_ITEMS + 1], items[MAX_ITEMS + 1];
    uint32_t vals[MAX_ITEMS];
    int ns = 0, ni = 0;
    for (int i = 2; i < n && i - 2 < MAX_ITEMS; i++) {
        char *t = w[i];
        int is_sel = strncmp(t, "s:", 2) == 0;
        if (is_sel)
            t += 2;
        char *eq = strchr(t, '=');
        long long code = 0, num = 0;
        if (eq == NULL) {
            zta_line(PROG, "%d bad-command", line);
            return;
        }
        *eq = '\0';
        if (!zta_number(t, &code)) {
            zta_line(PROG, "%d bad-command", line);
            return;
        }
        const char *v = eq + 1;
        const void *value;
        long long xn = 0;
        if (zta_number(v, &num)) {
            vals[i - 2] = (uint32_t)num;
            value = &vals[i - 2];
        } else if (v[0] == 'x' && zta_number(v + 1, &xn) && xn >= 0 && xn < 69999) {
            memset(value_text[i - 2], 'x', (size_t)xn);
            value_text[i - 2][xn] = '\0';
            value = value_text[i - 2];
        } else {
            snprintf(value_text[i - 2], sizeof value_text[i - 2], "%s", v);
            value = value_text[i - 2];
        }
        zeb_set_item_t it = {(uint32_t)code, value};
        if (is_sel)
            sel[ns++] = it;
        else
            items[ni++] = it;
    }
    sel[ns].code = ZEB_SET_ITEM_END;
    sel[ns].value = NULL;
    items[ni].code = ZEB_SET_ITEM_END;
    items[ni].value = NULL;
    zeb_channel_t ch = 0;
    zeb_status_t s = zeb_set_info(&ch, 0, 0, (uint32_t)object, ns > 0 ? sel : NULL, items);
    zta_line(PROG, "%d call sts=%08x chan=%d", line, (unsigned)s, (int)ch);
    if (!zeb_sts_ok(s))
        return;
    uint32_t rows = 0;
    s = take_answers(line, ch, 0, &rows);
    zta_line(PROG, "%d closed sts=%08x rows=%u", line, (unsigned)s, (unsigned)rows);
}

int main(int argc, char **argv)
{
    int a = 1;
    long long uid = -1, gid = -1;
    if (a + 1 < argc && strcmp(argv[a], "--uid") == 0) {
        if (!zta_number(argv[a + 1], &uid) || uid < 0)
            return 2;
        gid = uid;
        a += 2;
    }
    if (a + 1 < argc && strcmp(argv[a], "--gid") == 0) {
        if (!zta_number(argv[a + 1], &gid) || gid < 0)
            return 2;
        a += 2;
    }
    if (a + 1 != argc) {
        fprintf(stderr, "usage: zeb_test_info [--uid N [--gid G]] SCRIPT\n");
        return 2;
    }
    /* The script is opened before the user changes: it lies in the test's
       own directory. */
    FILE *f = fopen(argv[a], "r");
    if (f == NULL) {
        fprintf(stderr, "zeb_test_info: cannot open %s\n", argv[a]);
        return 2;
    }
    if (uid >= 0 && (setgroups(0, NULL) != 0 || setgid((gid_t)gid) != 0 || setuid((uid_t)uid) != 0)) {
        zta_line(PROG, "0 uid-failed errno=%d", errno);
        return 2;
    }
    static char buf[140000];
    int line = 0;
    while (fgets(buf, sizeof buf, f) != NULL) {
        line++;
        char *w[64];
        int n = 0;
        for (char *t = strtok(buf, " \t\r\n"); t != NULL && n < 64; t = strtok(NULL, " \t\r\n"))
            w[n++] = t;
        if (n == 0 || w[0][0] == '#')
            continue;
        if (strcmp(w[0], "info") == 0)
            run_info(line, w, n);
        else if (strcmp(w[0], "set") == 0)
            run_set(line, w, n);
        else if (strcmp(w[0], "repeat") == 0)
            run_repeat(line, w, n);
        else if (strcmp(w[0], "flood") == 0)
            run_requests(line, w, n, 1);
        else if (strcmp(w[0], "churn") == 0)
            run_churn(line, w, n);
        else if (strcmp(w[0], "spray") == 0)
            run_requests(line, w, n, 0);
        else if (strcmp(w[0], "sleep") == 0 && n == 2)
            usleep((useconds_t)atoi(w[1]) * 1000u);
        else
            zta_line(PROG, "%d bad-command", line);
    }
    fclose(f);
    zta_line(PROG, "0 done");
    return 0;
}
