/* A client written against the older call set (zeb/zeb_old.h) for tests:
   declares itself on a facility, runs three transactions against a server
   whose key range takes --key, and tries the refusals of the calls on the
   way.  Transaction 1 commits with the waiting forms and completions to a
   pipe and to a routine; transaction 2 is aborted; transaction 3 completes
   through an eventfd and event flags polled by the program.  Last it shuts
   its channel down.  With --serve N it is a server instead: it declares a
   server channel, replies to every message and ends after N outcomes.

   One line per step, "ZTO <what> key=value ... at=MS" (MS since the first
   line), condition codes in decimal; transactions 1 and 3 start with
   ten-minute time-outs, so that a loaded machine does not time them out;
   the last line is "ZTO summary errors=N".  Exit status 0 when every step
   went as expected, 1 otherwise, 2 for a usage error. */
#define _POSIX_C_SOURCE 200809L

#include "zeb/zeb_old.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

static int errors;
static volatile uint32_t routine_calls;
static volatile uint32_t routine_param;

static void line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void line(const char *fmt, ...)
{
    static struct timespec t0;
    struct timespec now;
    if (t0.tv_sec == 0)
        clock_gettime(CLOCK_MONOTONIC, &t0);
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (long)(now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printf("ZTO %s at=%ld\n", buf, ms);
    fflush(stdout);
}

static void expect(const char *what, uint32_t got, uint32_t want)
{
    if (got != want) {
        errors++;
        line("error what=%s got=%u want=%u", what, (unsigned)got, (unsigned)want);
    }
}

static void completion_routine(uint32_t astprm)
{
    routine_param = astprm;
    routine_calls++;
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Waits for an event flag set by the library (at most ms). */
static int wait_flag(const volatile uint8_t *efn, long ms)
{
    for (long waited = 0; waited < ms; waited += 5) {
        if (*efn != 0)
            return 1;
        sleep_ms(5);
    }
    return *efn != 0;
}

/* Reads one completion record from a descriptor (at most ms). */
static int read_record(int fd, zeb_old_post_t *rec, long ms)
{
    for (long waited = 0; waited < ms; waited += 5) {
        ssize_t n = read(fd, rec, sizeof *rec);
        if (n == (ssize_t)sizeof *rec)
            return 1;
        if (n < 0 && errno != EAGAIN)
            return 0;
        sleep_ms(5);
    }
    return 0;
}

static void fill(uint8_t *buf, uint32_t len, uint32_t key)
{
    memset(buf, 'o', len);
    memcpy(buf, &key, 4);
}

static void usage(FILE *to)
{
    fprintf(to, "usage: zeb_test_old_client --facility NAME [--key K] [--size N]\n"
                "       zeb_test_old_client --facility NAME --serve TXS --low K --high K [--partition P]\n");
}

/* Server: declares a server channel of the partition for keys low..high (4
   bytes at offset 0, unsigned), replies to every transaction message with
   the same bytes, and ends after the outcomes of `outcomes` transactions
   (or 30 s after the last reply). */
static int serve(const char *facility, const char *partition, uint32_t outcomes, uint32_t low, uint32_t high)
{
    uint8_t efn = 0;
    uint16_t chan = 0;
    zeb_txsb_t sb;
    static uint8_t buf[64000];
    zeb_keyseg_t seg[2] = {{zeb_keyseg_unsigned, 4, 0, &low, &high},
                           {zeb_keyseg_partition, (uint32_t)strlen(partition), 0, partition, NULL}};
    zeb_old_keysegs_t segs = {2, seg};
    int32_t code = zeb_dcl_tx_prcw(&efn, &chan, ZEB_DCL_SERVER, &sb, 0, 0, facility, NULL, &segs, NULL, NULL, NULL,
                                   NULL);
    line("srv name=dcl code=%d sbcode=%u chan=%u", code, (unsigned)sb.code, (unsigned)chan);
    expect("srv.dcl", (uint32_t)code, 1);
    expect("srv.dcl.sb", sb.code, 1);
    if (code != 1 || sb.code != 1)
        return 1;
    code = zeb_commit_tx(&efn, chan, NULL, &sb, 0, 0);
    line("srv name=commit code=%d", code);
    expect("srv.commit", (uint32_t)code, 753898u);
    /* An outcome that arrives while no receive waits is not reported (the
       next receive starts the next transaction), so the outcomes seen are
       counted, not waited for: the server ends after its last reply and
       one more receive of at most 30 s. */
    uint32_t firsts = 0, replies = 0, accepted = 0, rejected = 0;
    for (;;) {
        memset(&sb, 0, sizeof sb);
        efn = 0;
        code = zeb_deq_tx(&efn, chan, NULL, &sb, 0, 0, buf, sizeof buf);
        if (code == 1 && !wait_flag(&efn, firsts == outcomes ? 30000 : 600000)) {
            line("srv name=deq code=%d waited=1", code);
            break;
        }
        line("srv name=deq code=%d sbcode=%u value=%u", code, (unsigned)sb.code, (unsigned)sb.value);
        if (code == (int32_t)ZEB_CC_ABORTPEND || sb.code == ZEB_CC_ABORT) {
            rejected++;
        } else if (code != 1) {
            expect("srv.deq", (uint32_t)code, 1);
            break;
        } else if (sb.code == 753906u) {
            accepted++; /* accepted while the receive waited */
        } else if (sb.code == ZEB_CC_STARTTX || sb.code == ZEB_CC_SUCCESS) {
            firsts += sb.code == ZEB_CC_STARTTX;
            code = zeb_enq_txw(&efn, chan, 0, &sb, 0, 0, buf, (uint16_t)sb.value, NULL, NULL, NULL);
            line("srv name=reply code=%d sbcode=%u", code, (unsigned)sb.code);
            expect("srv.reply", (uint32_t)code, 1);
            replies++;
        } else {
            expect("srv.deq.sb", sb.code, ZEB_CC_STARTTX);
            break;
        }
        if (firsts == outcomes && accepted + rejected >= outcomes)
            break;
    }
    code = zeb_dcl_tx_prcw(&efn, &chan, ZEB_DCL_SHUT, &sb, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    line("srv name=shut code=%d", code);
    expect("srv.shut", (uint32_t)code, 1);
    line("summary role=server firsts=%u replies=%u accepted=%u rejected=%u errors=%d", (unsigned)firsts,
         (unsigned)replies, (unsigned)accepted, (unsigned)rejected, errors);
    return errors == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    const char *facility = NULL;
    uint32_t key = 150;
    uint32_t size = 100;
    uint32_t outcomes = 0, low = 0, high = 0;
    const char *partition = "PRT1";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            usage(stderr);
            return 2;
        }
        if (strcmp(argv[i], "--facility") == 0)
            facility = argv[++i];
        else if (strcmp(argv[i], "--key") == 0)
            key = (uint32_t)strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--size") == 0)
            size = (uint32_t)strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--serve") == 0)
            outcomes = (uint32_t)strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--partition") == 0)
            partition = argv[++i];
        else if (strcmp(argv[i], "--low") == 0)
            low = (uint32_t)strtoul(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--high") == 0)
            high = (uint32_t)strtoul(argv[++i], NULL, 10);
        else {
            usage(stderr);
            return 2;
        }
    }
    if (facility == NULL || size < 4 || size > 64000) {
        usage(stderr);
        return 2;
    }

    if (outcomes > 0)
        return serve(facility, partition, outcomes, low, high);

    uint8_t efn = 0;
    uint16_t chan = 0;
    zeb_txsb_t sb;
    static uint8_t msg[64000], reply[64000];
    int32_t code;

    /* Before any declaration: channel 0 is no channel, and no channel is open. */
    code = zeb_deq_tx(&efn, 0, NULL, &sb, 0, 0, reply, sizeof reply);
    line("check what=chan0 code=%d", code);
    expect("chan0", (uint32_t)code, ZEB_CC_INVCHANNEL);
    code = zeb_deq_tx(&efn, 5, NULL, &sb, 0, 0, reply, sizeof reply);
    line("check what=nochan code=%d", code);
    expect("nochan", (uint32_t)code, 753714u);
    code = zeb_dcl_tx_prc(&efn, &chan, ZEB_DCL_REQUESTER, &sb, 0, 0, "", NULL, NULL, NULL, NULL, NULL, NULL);
    line("check what=nofac code=%d", code);
    expect("nofac", (uint32_t)code, 753810u);

    /* Declare; the channel number arrives with the completion. */
    memset(&sb, 0, sizeof sb);
    code = zeb_dcl_tx_prcw(&efn, &chan, ZEB_DCL_REQUESTER, &sb, 0, 0, facility, NULL, NULL, NULL, NULL, NULL, NULL);
    line("call name=dcl code=%d sbcode=%u chan=%u efn=%u", code, (unsigned)sb.code, (unsigned)chan, (unsigned)efn);
    expect("dcl", (uint32_t)code, 1);
    expect("dcl.sb", sb.code, 1);
    if (code != 1 || chan == 0) {
        line("summary errors=%d", errors + 1);
        return 1;
    }
    code = zeb_deq_tx(&efn, 1024, NULL, &sb, 0, 0, reply, sizeof reply);
    line("check what=chan1024 code=%d", code);
    expect("chan1024", (uint32_t)code, chan == 1024 ? 753698u : 753690u);
    code = zeb_deq_tx(&efn, 1025, NULL, &sb, 0, 0, reply, sizeof reply);
    line("check what=chan1025 code=%d", code);
    expect("chan1025", (uint32_t)code, ZEB_CC_INVCHANNEL);

    int pfd[2];
    if (pipe(pfd) != 0 || fcntl(pfd[0], F_SETFL, O_NONBLOCK) != 0) {
        line("error what=pipe");
        return 1;
    }
    int evfd = eventfd(0, EFD_NONBLOCK);

    /* Transaction 1: a time-out text that does not read is refused. */
    code = zeb_old_start_tx(chan, 0, &sb, "soon");
    line("call name=start tx=1 timeout=soon code=%d", code);
    expect("start.badtime", (uint32_t)code == 1 ? 1u : 0u, 0);
    code = zeb_old_start_tx(chan, 0, &sb, "0 00:10:00.00");
    line("call name=start tx=1 code=%d sbcode=%u", code, (unsigned)sb.code);
    expect("start1", (uint32_t)code, 1);
    code = zeb_old_start_tx(chan, 0, &sb, NULL);
    line("check what=start-again code=%d", code);
    expect("start-again", (uint32_t)code, 753706u);

    fill(msg, size, key);
    efn = 0;
    code = zeb_enq_tx(&efn, chan, 0, &sb, ZEB_OLD_AST_FD(pfd[1]), 0, msg, (uint16_t)size, NULL, NULL, NULL);
    zeb_old_post_t rec;
    memset(&rec, 0, sizeof rec);
    int got = read_record(pfd[0], &rec, 10000);
    line("call name=enq tx=1 code=%d sbcode=%u efn=%u post=%d msgnum=%u", code, (unsigned)sb.code, (unsigned)efn, got,
         (unsigned)rec.msgnum);
    expect("enq1", (uint32_t)code, 1);
    expect("enq1.sb", sb.code, 1);
    expect("enq1.post", got ? rec.msgnum : 0, ZEB_OLD_CALLBACK_MSG);

    code = zeb_deq_txw(&efn, chan, NULL, &sb, ZEB_OLD_AST_ROUTINE(completion_routine), 77, reply, sizeof reply);
    line("call name=deqw tx=1 code=%d sbcode=%u value=%u routine=%u param=%u", code, (unsigned)sb.code,
         (unsigned)sb.value, (unsigned)routine_calls, (unsigned)routine_param);
    expect("deq1", (uint32_t)code, 1);
    expect("deq1.sb", sb.code, 1);
    expect("deq1.routine", routine_calls, 1);
    expect("deq1.param", routine_param, 77);

    code = zeb_commit_txw(&efn, chan, NULL, &sb, 0, 0);
    line("call name=commitw tx=1 code=%d sbcode=%u", code, (unsigned)sb.code);
    expect("commit1", (uint32_t)code, 1);
    expect("commit1.sb", sb.code == ZEB_CC_SYNCHCOMM ? 1u : sb.code, 1);

    /* Transaction 2: aborted after its reply. */
    code = zeb_old_start_tx(chan, 0, &sb, "");
    line("call name=start tx=2 code=%d", code);
    expect("start2", (uint32_t)code, 1);
    code = zeb_enq_txw(&efn, chan, 0, &sb, 0, 0, msg, (uint16_t)size, NULL, NULL, NULL);
    line("call name=enqw tx=2 code=%d sbcode=%u", code, (unsigned)sb.code);
    expect("enq2", (uint32_t)code, 1);
    code = zeb_deq_txw(&efn, chan, NULL, &sb, 0, 0, reply, sizeof reply);
    line("call name=deqw tx=2 code=%d sbcode=%u value=%u", code, (unsigned)sb.code, (unsigned)sb.value);
    expect("deq2", (uint32_t)code, 1);
    expect("deq2.sb", sb.code, 1);
    code = zeb_abort_txw(&efn, chan, NULL, &sb, 0, 0, 42);
    line("call name=abortw tx=2 code=%d sbcode=%u", code, (unsigned)sb.code);
    expect("abort2", (uint32_t)code, 1);
    code = zeb_commit_tx(&efn, chan, NULL, &sb, 0, 0);
    line("check what=commit-after-abort code=%d", code);
    expect("commit-after-abort", (uint32_t)code, 753698u);

    /* Transaction 3: completions to an eventfd, event flags polled here. */
    code = zeb_old_start_tx(chan, 0, &sb, "600");
    line("call name=start tx=3 code=%d", code);
    expect("start3", (uint32_t)code, 1);
    code = zeb_enq_tx(&efn, chan, 0, &sb, ZEB_OLD_AST_FD(evfd), 0, msg, (uint16_t)size, NULL, NULL, NULL);
    uint64_t evval = 0;
    int evgot = 0;
    for (int i = 0; i < 2000 && !evgot; i++) {
        evgot = read(evfd, &evval, sizeof evval) == (ssize_t)sizeof evval;
        if (!evgot)
            sleep_ms(5);
    }
    line("call name=enq tx=3 code=%d eventfd=%llu", code, (unsigned long long)evval);
    expect("enq3", (uint32_t)code, 1);
    expect("enq3.eventfd", (uint32_t)evval, ZEB_OLD_CALLBACK_MSG);
    efn = 0;
    code = zeb_deq_tx(&efn, chan, NULL, &sb, 0, 0, reply, 10);
    int set = wait_flag(&efn, 60000);
    line("call name=deq tx=3 code=%d efn=%d sbcode=%u value=%u", code, set, (unsigned)sb.code, (unsigned)sb.value);
    expect("deq3", (uint32_t)code, 1);
    expect("deq3.efn", (uint32_t)set, 1);
    /* A reply longer than the buffer: the code says so, 10 bytes copied. */
    expect("deq3.sb", sb.code, size > 10 ? ZEB_CC_TRUNCATED : 1u);
    efn = 0;
    code = zeb_commit_tx(&efn, chan, NULL, &sb, 0, 0);
    set = wait_flag(&efn, 60000);
    line("call name=commit tx=3 code=%d efn=%d sbcode=%u", code, set, (unsigned)sb.code);
    expect("commit3", (uint32_t)code, 1);
    expect("commit3.efn", (uint32_t)set, 1);

    /* The text of a condition code. */
    char text[128];
    uint16_t tlen = sizeof text;
    code = (int32_t)zeb_old_error_text(ZEB_CC_ABORT, text, &tlen);
    line("call name=error-text code=%d len=%u text=%s", code, (unsigned)tlen, text);
    expect("error-text", (uint32_t)code, 1);
    expect("error-text.len", tlen > 0 ? 1u : 0u, 1);
    tlen = sizeof text;
    code = (int32_t)zeb_old_error_text(12345, text, &tlen);
    line("call name=error-text-unknown code=%d text=%s", code, text);
    expect("error-text-unknown", strcmp(text, "Not an ZEB error code - no text") == 0 ? 1u : 0u, 1);

    /* Shut down; afterwards no channel is open. */
    code = zeb_dcl_tx_prcw(&efn, &chan, ZEB_DCL_SHUT, &sb, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    line("call name=shut code=%d sbcode=%u", code, (unsigned)sb.code);
    expect("shut", (uint32_t)code, 1);
    code = zeb_deq_tx(&efn, chan, NULL, &sb, 0, 0, reply, sizeof reply);
    line("check what=after-shut code=%d", code);
    expect("after-shut", (uint32_t)code, 753714u);

    close(pfd[0]);
    close(pfd[1]);
    if (evfd >= 0)
        close(evfd);
    line("summary errors=%d", errors);
    return errors == 0 ? 0 : 1;
}
