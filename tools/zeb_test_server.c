/* zeb_test_server: a server application for tests, in C against the public
   header, linked against the shared library only.  It opens one server
   channel (facility, partition, key segments and bounds, open flags),
   receives on one or more threads or from a wakeup routine, replies,
   accepts, prepares or rejects as told, and prints one line per call and
   per message (with --quiet, in benchmarks, none for the transactions'
   traffic, and events written a batch at a time), then a summary.  Exit status: 0 when every call went as
   asked and it stopped for a reason it was given, 1 otherwise, 2 for a
   usage error, 3 (or SIGABRT) for a crash on purpose. */
#define _POSIX_C_SOURCE 200809L
#include "zeb_test_app.h"

#include <limits.h>
#include <stdatomic.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#define PROG "ZTS"
#define MAX_SEGS 16
#define MAX_THREADS 64
#define BUF_LEN 65536 /* above the largest message (64000 bytes) */

static const char usage_text[] =
    "usage: zeb_test_server --facility NAME [options]\n"
    "Opens a server channel on NAME and serves it until told to stop.\n"
    "Each event is one line on standard output:\n"
    "  ZTS open chan=C sts=HEX ms=T        ZTS ready threads=N wakeup=0|1\n"
    "  ZTS msg thread=I type=NAME chan=C sts=HEX len=N dsts=HEX usrhdl=U evt=E\n"
    "  ZTS rcv thread=I sts=HEX ms=T       (a receive that returned no message)\n"
    "  ZTS call NAME chan=C sts=HEX        (reply, accept, prepare, reject)\n"
    "  ZTS close chan=C sts=HEX            ZTS crash how=HOW\n"
    "  ZTS summary msgs=N replies=N prepares=N outcomes=N errors=N why=WHY\n"
    "Thread 0 is the wakeup routine in --wakeup mode.  Options:\n"
    "  --quiet             benchmarks: no line per transaction message or\n"
    "                      successful call (the summary counts them); an\n"
    "                      event is its event line alone, written with the\n"
    "                      others of its batch\n"
    "  --facility NAME     facility of the channel\n"
    "  --partition NAME    partition name (a key segment of partition type)\n"
    "  --seg T:LEN:OFF     a key segment: T s (signed), u (unsigned) or c\n"
    "                      (string), LEN bytes at offset OFF; repeatable\n"
    "  --low V,V,...       low bounds, one per --seg (numbers or texts)\n"
    "  --high V,V,...      high bounds, one per --seg\n"
    "  --flags F           open flags: a number or names joined by '+'\n"
    "                      (explicit-accept, explicit-prepare, shadow, ...)\n"
    "  --access TEXT       access text; --recipient NAME: recipient name\n"
    "  --explicit-accept   open with EXPLICIT_ACCEPT and accept each\n"
    "                      transaction after replying (with --outcome accept)\n"
    "  --explicit-prepare  open with EXPLICIT_PREPARE and answer prepare\n"
    "                      messages with zeb_prepare_tx\n"
    "  --outcome WHAT      accept (default), reject or none\n"
    "  --reply-size N      bytes of each reply (default: the message's size;\n"
    "                      -1: no reply)\n"
    "  --think MS          pause before replying\n"
    "  --crash-at N        crash at the N-th transaction message\n"
    "  --crash-how HOW     abort (default) or exit (_exit(3))\n"
    "  --die-on-recovered  crash (as --crash-how says) on any message delivered\n"
    "                      as recovered (msg1-uncertain), before the ledger line\n"
    "  --threads N         receiving threads, 1-64 (default 1), all on the one\n"
    "                      channel; the implied accept is process-wide, so a\n"
    "                      thread that takes a prepare accepts while another\n"
    "                      may still hold the transaction's message (recovery\n"
    "                      sends a recovered message and its prepare together):\n"
    "                      use one thread where the ledger must be exact\n"
    "  --wakeup            receive from a wakeup routine instead of threads\n"
    "  --timeout MS        time-out of each receive (default -1, no limit);\n"
    "                      a time-out is printed and the thread goes on\n"
    "  --max-msgs N        stop after N transaction messages\n"
    "  --run-ms MS         stop after MS milliseconds\n"
    "  --stop-file PATH    stop when PATH exists\n"
    "  --no-close          end without closing the channel\n"
    "  --events LO[-HI]    ask for the ZEB events LO to HI (e.g. 108-113, the\n"
    "                      key range's role); each arrives as a msg line\n"
    "                      with type=zeb-event and evt=N\n"
    "Exactly-once checks:\n"
    "  --ledger FILE       append \"<tid> recv type=T\" before replying to a\n"
    "                      transaction message, \"<tid> commit\" for an accepted\n"
    "                      and \"<tid> abort sts=HEX\" for a rejected message;\n"
    "                      each line synced to disk before the server goes on\n"
    "  --reply-nonce       bytes 4 to 11 of each reply hold a number that\n"
    "                      differs per delivery (replies of a replay differ)\n"
    "  --accepted-think MS pause after an accepted message, before the next\n"
    "                      receive (which acknowledges the outcome)\n"
    "  --prepare-think MS  pause before answering a prepare message (holds a\n"
    "                      transaction while its votes are asked for; without\n"
    "                      --explicit-accept another thread's next receive\n"
    "                      sends the implied accept, so use one thread)\n";

struct options {
    const char *facility;
    const char *partition;
    const char *access;
    const char *recipient;
    uint32_t flags;
    int explicit_accept;
    int explicit_prepare;
    const char *outcome;
    long long reply_size; /* -2: echo the message's size */
    int32_t think;
    long long crash_at;
    const char *crash_how;
    int die_on_recovered;
    int threads;
    int wakeup;
    int32_t timeout;
    long long max_msgs;
    long long run_ms;
    int no_close;
    const char *stop_file;
    /* exactly-once checks */
    const char *ledger;
    int reply_nonce;
    int32_t prepare_think;
    int32_t accepted_think;
    int quiet; /* no line per transaction message or successful call */
    /* broadcast events */
    const char *zeb_events;  /* --events LO[-HI] */
    const char *user_events; /* --user-events LO[-HI] */
    int broadcast;           /* --broadcast EVT once the receivers run; -1 none */
    const char *broadcast_to;
};

static struct options opt = {NULL, NULL, NULL, NULL, 0, 0, 0, "accept", -2, 0, 0, "abort", 0, 1, 0, -1, 0, 0, 0, NULL, NULL, 0, 0, 0, 0, NULL, NULL, -1, NULL};

static zeb_keyseg_t segs[MAX_SEGS];
static uint8_t seg_low[MAX_SEGS][256], seg_high[MAX_SEGS][256];
static uint32_t nsegs, nlow, nhigh;
static zeb_channel_t chan;

static int ledger_fd = -1;
static atomic_llong n_nonce;
static atomic_llong n_msgs, n_replies, n_prepares, n_outcomes, n_errors;
static atomic_int stop_flag, threads_running;
static atomic_int opened_seen; /* the opened message was received */
static const char *_Atomic stop_why = "none";
static int stop_is_error;

/* The usage text goes on here (one literal would be too long for C17). */
static const char usage_events[] =
    "Broadcast events:\n"
    "  --user-events LO[-HI] ask for the user events LO to HI (1 to 250)\n"
    "  --broadcast EVT     broadcast user event EVT (data \"from-server\") once\n"
    "                      the opened message came; --broadcast-to NAME: its\n"
    "                      recipient\n"
    "  Each ZEB or user event also prints \"event thread=I evt=E kind=zeb|user\n"
    "  len=N text=T\" (T: the data, NUL as '|', other unprintables as '.').\n";

static int usage(const char *why)
{
    if (why)
        fprintf(stderr, "zeb_test_server: %s\n", why);
    fputs(usage_text, stderr);
    fputs(usage_events, stderr);
    return 2;
}

/* The main thread sleeps until something it waits for happens (a stop, a
   receiver's end, the opened message): whoever makes it happen wakes it,
   so an idle server does not wake on a clock. */
static pthread_mutex_t main_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t main_cv; /* on the monotonic clock, made first in main */

static void wake_main(void)
{
    pthread_mutex_lock(&main_mu);
    pthread_cond_broadcast(&main_cv);
    pthread_mutex_unlock(&main_mu);
}

/* Waits for a wake-up or until the monotonic time deadline_ms (0: none);
   the caller checks what it waits for under main_mu first. */
static void wait_main(int64_t deadline_ms)
{
    if (deadline_ms <= 0) {
        pthread_cond_wait(&main_cv, &main_mu);
        return;
    }
    struct timespec ts = {(time_t)(deadline_ms / 1000), (long)(deadline_ms % 1000) * 1000000L};
    (void)pthread_cond_timedwait(&main_cv, &main_mu, &ts);
}

static void stop(const char *why, int error)
{
    int expected = 0;
    if (atomic_compare_exchange_strong(&stop_flag, &expected, 1)) {
        stop_why = why;
        stop_is_error = error;
    }
    wake_main();
}

/* --stop-file: a thread that sleeps in the file system's notification of
   the file's directory and stops the server when the file is there. */
static void *stop_file_watch(void *arg)
{
    const char *path = arg;
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    if (slash == NULL)
        snprintf(dir, sizeof dir, ".");
    else
        snprintf(dir, sizeof dir, "%.*s", slash == path ? 1 : (int)(slash - path), path);
    int fd = inotify_init1(IN_CLOEXEC);
    int wd = fd < 0 ? -1 : inotify_add_watch(fd, dir, IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE);
    struct stat st;
    while (!atomic_load(&stop_flag)) {
        /* Looked at after the watch is in place: a file made before it
           is seen here, one made after it wakes the read. */
        if (stat(path, &st) == 0) {
            stop("stop-file", 0);
            break;
        }
        if (wd < 0) {
            zta_sleep_ms(10); /* no notification: look now and then */
            continue;
        }
        char ev[4096];
        if (read(fd, ev, sizeof ev) < 0 && errno != EINTR)
            zta_sleep_ms(10);
    }
    if (fd >= 0)
        close(fd);
    return NULL;
}

/* "T:LEN:OFF" into the next segment. */
static int parse_seg(const char *text)
{
    char type;
    unsigned len, off;
    char tail;
    if (nsegs >= MAX_SEGS || sscanf(text, "%c:%u:%u%c", &type, &len, &off, &tail) != 3 || len == 0 || len > 255)
        return 0;
    zeb_keyseg_t *s = &segs[nsegs];
    switch (type) {
    case 's':
        s->type = zeb_keyseg_signed;
        break;
    case 'u':
        s->type = zeb_keyseg_unsigned;
        break;
    case 'c':
        s->type = zeb_keyseg_string;
        break;
    default:
        return 0;
    }
    s->length = len;
    s->offset = off;
    s->low = seg_low[nsegs];
    s->high = seg_high[nsegs];
    nsegs++;
    return 1;
}

/* One bound per segment, comma-separated: numbers little-endian in the
   segment's length, texts NUL-padded.  Bounds are given after the
   segments. */
static int parse_bounds(const char *text, uint8_t (*out)[256], uint32_t *count)
{
    char copy[2048];
    snprintf(copy, sizeof copy, "%s", text);
    char *save = NULL;
    uint32_t i = 0;
    for (char *tok = strtok_r(copy, ",", &save); tok != NULL; tok = strtok_r(NULL, ",", &save), i++) {
        if (i >= nsegs)
            return 0;
        memset(out[i], 0, 256);
        if (segs[i].type == zeb_keyseg_string) {
            size_t n = strlen(tok);
            memcpy(out[i], tok, n < segs[i].length ? n : segs[i].length);
        } else {
            long long v;
            if (!zta_number(tok, &v))
                return 0;
            for (uint32_t b = 0; b < segs[i].length && b < 8; b++)
                out[i][b] = (uint8_t)((unsigned long long)v >> (8 * b));
            if (v < 0)
                for (uint32_t b = 8; b < segs[i].length; b++)
                    out[i][b] = 0xff;
        }
    }
    *count = i;
    return 1;
}

static int parse(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        long long n = 0;
        if (strcmp(a, "--help") == 0) {
            fputs(usage_text, stdout);
            fputs(usage_events, stdout);
            exit(0);
        } else if (strcmp(a, "--facility") == 0) {
            ZTA_NEED_VALUE();
            opt.facility = v;
        } else if (strcmp(a, "--partition") == 0) {
            ZTA_NEED_VALUE();
            opt.partition = v;
        } else if (strcmp(a, "--seg") == 0) {
            ZTA_NEED_VALUE();
            if (!parse_seg(v))
                return usage("--seg takes T:LEN:OFF (T s, u or c; at most 16 segments)");
        } else if (strcmp(a, "--low") == 0) {
            ZTA_NEED_VALUE();
            if (!parse_bounds(v, seg_low, &nlow))
                return usage("bad --low (give --seg first, one value per segment)");
        } else if (strcmp(a, "--high") == 0) {
            ZTA_NEED_VALUE();
            if (!parse_bounds(v, seg_high, &nhigh))
                return usage("bad --high (give --seg first, one value per segment)");
        } else if (strcmp(a, "--flags") == 0) {
            ZTA_NEED_VALUE();
            if (!zta_flags(v, &opt.flags))
                return usage("unknown flag name");
        } else if (strcmp(a, "--access") == 0) {
            ZTA_NEED_VALUE();
            opt.access = v;
        } else if (strcmp(a, "--recipient") == 0) {
            ZTA_NEED_VALUE();
            opt.recipient = v;
        } else if (strcmp(a, "--explicit-accept") == 0) {
            opt.explicit_accept = 1;
        } else if (strcmp(a, "--explicit-prepare") == 0) {
            opt.explicit_prepare = 1;
        } else if (strcmp(a, "--outcome") == 0) {
            ZTA_NEED_VALUE();
            if (strcmp(v, "accept") != 0 && strcmp(v, "reject") != 0 && strcmp(v, "none") != 0)
                return usage("--outcome takes accept, reject or none");
            opt.outcome = v;
        } else if (strcmp(a, "--reply-size") == 0) {
            ZTA_NEED_NUMBER(-1, 64000);
            opt.reply_size = n;
        } else if (strcmp(a, "--think") == 0) {
            ZTA_NEED_NUMBER(0, INT32_MAX);
            opt.think = (int32_t)n;
        } else if (strcmp(a, "--crash-at") == 0) {
            ZTA_NEED_NUMBER(1, 1000000000LL);
            opt.crash_at = n;
        } else if (strcmp(a, "--crash-how") == 0) {
            ZTA_NEED_VALUE();
            if (strcmp(v, "abort") != 0 && strcmp(v, "exit") != 0)
                return usage("--crash-how takes abort or exit");
            opt.crash_how = v;
        } else if (strcmp(a, "--die-on-recovered") == 0) {
            opt.die_on_recovered = 1;
        } else if (strcmp(a, "--threads") == 0) {
            ZTA_NEED_NUMBER(1, MAX_THREADS);
            opt.threads = (int)n;
        } else if (strcmp(a, "--wakeup") == 0) {
            opt.wakeup = 1;
        } else if (strcmp(a, "--timeout") == 0) {
            ZTA_NEED_NUMBER(-1, INT32_MAX);
            opt.timeout = (int32_t)n;
        } else if (strcmp(a, "--max-msgs") == 0) {
            ZTA_NEED_NUMBER(1, 1000000000LL);
            opt.max_msgs = n;
        } else if (strcmp(a, "--run-ms") == 0) {
            ZTA_NEED_NUMBER(1, 1000000000LL);
            opt.run_ms = n;
        } else if (strcmp(a, "--stop-file") == 0) {
            ZTA_NEED_VALUE();
            opt.stop_file = v;
        } else if (strcmp(a, "--events") == 0) {
            ZTA_NEED_VALUE();
            unsigned lo, hi;
            if (!zta_event_range(v, &lo, &hi))
                return usage("--events takes LO or LO-HI, 1 to 250");
            opt.zeb_events = v;
        } else if (strcmp(a, "--user-events") == 0) {
            ZTA_NEED_VALUE();
            unsigned lo, hi;
            if (!zta_event_range(v, &lo, &hi))
                return usage("--user-events takes LO or LO-HI, 1 to 250");
            opt.user_events = v;
        } else if (strcmp(a, "--broadcast") == 0) {
            ZTA_NEED_NUMBER(0, 250);
            opt.broadcast = (int)n;
        } else if (strcmp(a, "--broadcast-to") == 0) {
            ZTA_NEED_VALUE();
            opt.broadcast_to = v;
        } else if (strcmp(a, "--no-close") == 0) {
            opt.no_close = 1;
        } else if (strcmp(a, "--ledger") == 0) {
            ZTA_NEED_VALUE();
            opt.ledger = v;
        } else if (strcmp(a, "--reply-nonce") == 0) {
            opt.reply_nonce = 1;
        } else if (strcmp(a, "--accepted-think") == 0) {
            ZTA_NEED_NUMBER(0, INT32_MAX);
            opt.accepted_think = (int32_t)n;
        } else if (strcmp(a, "--quiet") == 0) {
            opt.quiet = 1;
        } else if (strcmp(a, "--prepare-think") == 0) {
            ZTA_NEED_NUMBER(0, INT32_MAX);
            opt.prepare_think = (int32_t)n;
        } else {
            return usage("unknown option");
        }
#undef NEED_NUMBER
#undef NEED_VALUE
    }
    if (opt.facility == NULL)
        return usage("--facility is required");
    if (nsegs > 0 && (nlow != nsegs || nhigh != nsegs))
        return usage("every --seg needs a --low and a --high value");
    if (opt.explicit_accept)
        opt.flags |= ZEB_OPE_EXPLICIT_ACCEPT;
    if (opt.explicit_prepare)
        opt.flags |= ZEB_OPE_EXPLICIT_PREPARE;
    return 0;
}

static void call_done(const char *name, zeb_channel_t ch, zeb_status_t s)
{
    if (!opt.quiet || !zeb_sts_ok(s))
        zta_line(PROG, "call %s chan=%d sts=%08x", name, (int)ch, (unsigned)s);
    if (!zeb_sts_ok(s))
        atomic_fetch_add(&n_errors, 1);
}

/* The messages of a transaction's own traffic: with --quiet they get no
   line (the rest, opened, closed, events, still does). */
static int is_tx_traffic(uint32_t type)
{
    return type == zeb_mt_msg1 || type == zeb_mt_msgn || type == zeb_mt_msg1_uncertain || type == zeb_mt_prepare ||
           type == zeb_mt_accepted || type == zeb_mt_rejected;
}

/* One ledger line for tid; a failed write counts as an error. */
static void ledger(const zeb_tid_t *tid, const char *what, unsigned sts)
{
    if (ledger_fd < 0)
        return;
    char t[80];
    zta_tid_text(tid, t, sizeof t);
    int ok = sts == UINT32_MAX ? zta_ledger_line(ledger_fd, "%s %s", t, what)
                               : zta_ledger_line(ledger_fd, "%s %s sts=%08x", t, what, sts);
    if (!ok) {
        zta_line(PROG, "ledger-failed errno=%d", errno);
        atomic_fetch_add(&n_errors, 1);
    }
}

/* With --quiet, event lines are written into the output buffer and pushed
   out when the receiver has taken everything queued (before it waits):
   a server under a flood of broadcasts writes once per batch it takes
   in, not once per event, and every line is out by the time it waits. */
static atomic_int events_unflushed;

static void quiet_event_line(int thread, const zeb_msgsb_t *sb, const char *text)
{
    pthread_mutex_lock(&zta__out_lock);
    fprintf(stdout, "%s event thread=%d evt=%u kind=%s len=%u text=%s\n", PROG, thread, (unsigned)sb->evtnum,
            sb->msgtype == zeb_mt_zeb_event ? "zeb" : "user", (unsigned)sb->msglen, text);
    pthread_mutex_unlock(&zta__out_lock);
    atomic_store(&events_unflushed, 1);
}

static void flush_event_lines(void)
{
    if (!atomic_exchange(&events_unflushed, 0))
        return;
    pthread_mutex_lock(&zta__out_lock);
    fflush(stdout);
    pthread_mutex_unlock(&zta__out_lock);
}

/* What a received message asks of the server. */
static void handle(int thread, zeb_channel_t ch, const zeb_msgsb_t *sb, char *buf)
{
    const int is_event = sb->msgtype == zeb_mt_zeb_event || sb->msgtype == zeb_mt_user_event;
    /* Quiet, an event has its event line alone: it says all the msg line
       would. */
    if (!opt.quiet || !(is_tx_traffic(sb->msgtype) || is_event))
        zta_line(PROG, "msg thread=%d type=%s chan=%d sts=%08x len=%u dsts=%08x usrhdl=%u evt=%u", thread,
                 zta_msg_type_name(sb->msgtype), (int)ch, (unsigned)ZEB_STS_OK, (unsigned)sb->msglen,
                 (unsigned)zta_data_status(sb, buf), (unsigned)sb->usrhdl, (unsigned)sb->evtnum);
    if (sb->msgtype == zeb_mt_opened) {
        atomic_store(&opened_seen, 1);
        wake_main();
    }
    if (is_event) {
        char text[200];
        zta_event_text(buf, sb->msglen, text, sizeof text);
        if (opt.quiet)
            quiet_event_line(thread, sb, text);
        else
            zta_line(PROG, "event thread=%d evt=%u kind=%s len=%u text=%s", thread, (unsigned)sb->evtnum,
                     sb->msgtype == zeb_mt_zeb_event ? "zeb" : "user", (unsigned)sb->msglen, text);
    }
    switch (sb->msgtype) {
    case zeb_mt_msg1:
    case zeb_mt_msgn:
    case zeb_mt_msg1_uncertain: {
        long long k = atomic_fetch_add(&n_msgs, 1) + 1;
        if (opt.crash_at > 0 && k == opt.crash_at)
            zta_crash(PROG, opt.crash_how);
        if (opt.die_on_recovered && sb->msgtype == zeb_mt_msg1_uncertain)
            zta_crash(PROG, opt.crash_how);
        {
            char what[48];
            snprintf(what, sizeof what, "recv type=%s", zta_msg_type_name(sb->msgtype));
            ledger(&sb->tid, what, UINT32_MAX);
        }
        zta_sleep_ms(opt.think);
        if (opt.reply_size != -1) {
            uint32_t len = opt.reply_size == -2 ? sb->msglen : (uint32_t)opt.reply_size;
            if (opt.reply_nonce) {
                /* A number of this delivery: a replayed message gets a reply
                   that differs from the first one. */
                unsigned long long nonce = (unsigned long long)atomic_fetch_add(&n_nonce, 1) + 1;
                nonce ^= (unsigned long long)getpid() << 40;
                for (uint32_t b = 4; b < 12 && b < len; b++)
                    buf[b] = (char)(nonce >> (8 * (b - 4)));
            }
            call_done("reply", ch, zeb_reply_to_client(ch, 0, buf, len, NULL));
            atomic_fetch_add(&n_replies, 1);
        }
        if (strcmp(opt.outcome, "reject") == 0) {
            call_done("reject", ch, zeb_reject_tx(ch, 0, 0));
            atomic_fetch_add(&n_outcomes, 1);
        } else if (strcmp(opt.outcome, "accept") == 0 && opt.explicit_accept) {
            call_done("accept", ch, zeb_accept_tx(ch, 0, 0));
            atomic_fetch_add(&n_outcomes, 1);
        }
        if (opt.max_msgs > 0 && k >= opt.max_msgs)
            stop("max-msgs", 0);
        break;
    }
    case zeb_mt_prepare:
        if (!opt.explicit_prepare)
            break;
        atomic_fetch_add(&n_prepares, 1);
        zta_sleep_ms(opt.prepare_think);
        if (strcmp(opt.outcome, "reject") == 0)
            call_done("reject", ch, zeb_reject_tx(ch, 0, 0));
        else
            call_done("prepare", ch, zeb_prepare_tx(ch, 0, 0, NULL, 0));
        break;
    case zeb_mt_accepted:
        ledger(&sb->tid, "commit", UINT32_MAX);
        zta_sleep_ms(opt.accepted_think);
        break;
    case zeb_mt_rejected:
        ledger(&sb->tid, "abort", (unsigned)zta_data_status(sb, buf));
        break;
    case zeb_mt_opened:
        if (!zeb_sts_ok((zeb_status_t)zta_data_status(sb, buf)))
            stop("open-refused", 1);
        break;
    case zeb_mt_closed:
        stop("closed", 1);
        break;
    default:
        break;
    }
}

/* One receive and what it asks; 0 when the thread should end. */
static int receive_and_handle(int thread, char *buf, int32_t timeout)
{
    zeb_channel_t ch = 0;
    zeb_msgsb_t sb;
    memset(&sb, 0, sizeof sb);
    int64_t t0 = zta_now_ms();
    zeb_status_t s = ZEB_STS_TIMOUT;
    /* Event lines waiting in the buffer: take what is queued first, and
       push them out before a receive that may wait. */
    if (atomic_load(&events_unflushed) && timeout != 0) {
        s = zeb_receive_message(&ch, 0, ZEB_ALL_CHANNELS, buf, BUF_LEN, 0, &sb);
        if (s == ZEB_STS_TIMOUT)
            flush_event_lines();
    }
    if (s == ZEB_STS_TIMOUT)
        s = zeb_receive_message(&ch, 0, ZEB_ALL_CHANNELS, buf, BUF_LEN, timeout, &sb);
    if (zeb_sts_ok(s)) {
        handle(thread, ch, &sb, buf);
        return 1;
    }
    zta_line(PROG, "rcv thread=%d sts=%08x ms=%lld", thread, (unsigned)s, (long long)(zta_now_ms() - t0));
    if (s == ZEB_STS_TIMOUT)
        return 2;
    if (!atomic_load(&stop_flag))
        stop(s == ZEB_STS_ACPNOTVIA ? "acp-lost" : "receive-failed", 1);
    return 0;
}

static void *receiver(void *arg)
{
    int thread = (int)(intptr_t)arg;
    char *buf = malloc(BUF_LEN);
    if (buf == NULL) {
        stop("no-memory", 1);
    } else {
        while (!atomic_load(&stop_flag) && receive_and_handle(thread, buf, opt.timeout) != 0) {
        }
        free(buf);
    }
    atomic_fetch_sub(&threads_running, 1);
    wake_main();
    return NULL;
}

/* The wakeup routine runs on the library's poll thread after messages
   arrived; it takes everything queued (time-out 0), so it receives from
   inside the library's own thread. */
static char wakeup_buf[BUF_LEN];
static void on_wakeup(void)
{
    while (!atomic_load(&stop_flag) && receive_and_handle(0, wakeup_buf, 0) == 1) {
    }
    flush_event_lines();
}

int main(int argc, char **argv)
{
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&main_cv, &ca);
    pthread_condattr_destroy(&ca);
    int rc = parse(argc, argv);
    if (rc != 0)
        return rc;
    /* The partition name goes as one more segment, after the key's. */
    zeb_keyseg_t all[MAX_SEGS + 1];
    memcpy(all, segs, nsegs * sizeof segs[0]);
    uint32_t n = nsegs;
    if (opt.partition) {
        memset(&all[n], 0, sizeof all[n]);
        all[n].type = zeb_keyseg_partition;
        all[n].length = (uint32_t)strlen(opt.partition);
        all[n].low = opt.partition;
        n++;
    }
    if (opt.ledger) {
        ledger_fd = zta_ledger_open(opt.ledger);
        if (ledger_fd < 0) {
            zta_line(PROG, "summary msgs=0 replies=0 prepares=0 outcomes=0 errors=1 why=ledger-open-failed");
            return 1;
        }
    }
    int64_t start = zta_now_ms();
    zeb_status_t s;
    /* The routine is in place before the open: the answer may arrive, and
       the poll thread pass after it, before a later zeb_set_wakeup. */
    if (opt.wakeup) {
        s = zeb_set_wakeup(on_wakeup);
        call_done("set-wakeup", 0, s);
        if (!zeb_sts_ok(s)) {
            zta_line(PROG, "summary msgs=0 replies=0 prepares=0 outcomes=0 errors=1 why=set-wakeup-failed");
            return 1;
        }
    }
    uint8_t evl[8];
    const int has_events = (opt.zeb_events != NULL || opt.user_events != NULL) &&
                           zta_event_list(opt.zeb_events, opt.user_events, evl);
    s = zeb_open_channel(&chan, opt.flags | ZEB_OPE_SERVER, opt.facility, opt.recipient, has_events ? evl : NULL,
                         opt.access, n, n ? all : NULL);
    zta_line(PROG, "open chan=%d sts=%08x ms=%lld", (int)chan, (unsigned)s, (long long)(zta_now_ms() - start));
    if (!zeb_sts_ok(s)) {
        zta_line(PROG, "summary msgs=0 replies=0 prepares=0 outcomes=0 errors=1 why=open-failed");
        return 1;
    }
    pthread_t tids[MAX_THREADS];
    int started = 0;
    if (!opt.wakeup) {
        for (int i = 0; i < opt.threads; i++) {
            atomic_fetch_add(&threads_running, 1);
            if (pthread_create(&tids[i], NULL, receiver, (void *)(intptr_t)(i + 1)) != 0) {
                atomic_fetch_sub(&threads_running, 1);
                stop("no-thread", 1);
                break;
            }
            started++;
        }
    }
    zta_line(PROG, "ready threads=%d wakeup=%d", started, opt.wakeup);
    if (opt.broadcast >= 0) {
        /* A channel broadcasts once its opened message came. */
        int64_t until = zta_now_ms() + 30000;
        pthread_mutex_lock(&main_mu);
        while (!atomic_load(&opened_seen) && !atomic_load(&stop_flag) && zta_now_ms() < until)
            wait_main(until);
        pthread_mutex_unlock(&main_mu);
        static const char text[] = "from-server";
        int64_t t0 = zta_now_ms();
        s = zeb_broadcast_event(chan, 0, text, (uint32_t)strlen(text), (uint32_t)opt.broadcast, opt.broadcast_to, "");
        zta_line(PROG, "call broadcast chan=%d sts=%08x ms=%lld", (int)chan, (unsigned)s,
                 (long long)(zta_now_ms() - t0));
        if (!zeb_sts_ok(s))
            atomic_fetch_add(&n_errors, 1);
    }
    pthread_t watcher;
    if (opt.stop_file && pthread_create(&watcher, NULL, stop_file_watch, (void *)opt.stop_file) == 0)
        pthread_detach(watcher);
    pthread_mutex_lock(&main_mu);
    while (!atomic_load(&stop_flag)) {
        if (opt.run_ms > 0 && zta_now_ms() - start >= opt.run_ms) {
            pthread_mutex_unlock(&main_mu);
            stop("run-ms", 0);
            pthread_mutex_lock(&main_mu);
        } else if (!opt.wakeup && atomic_load(&threads_running) == 0) {
            pthread_mutex_unlock(&main_mu);
            stop("threads-ended", 1);
            pthread_mutex_lock(&main_mu);
        } else {
            wait_main(opt.run_ms > 0 ? start + opt.run_ms : 0);
        }
    }
    pthread_mutex_unlock(&main_mu);
    if (opt.wakeup)
        (void)zeb_set_wakeup(NULL);
    /* The ACP's loss wakes every receiver with it: let them all report it
       before a close changes what a late one would find. */
    if (strcmp(stop_why, "acp-lost") == 0)
        for (int k = 0; k < 200 && atomic_load(&threads_running) > 0; k++)
            zta_sleep_ms(10);
    if (!opt.no_close) {
        /* Closing wakes the receivers still waiting on the channel. */
        s = zeb_close_channel(chan, 0);
        zta_line(PROG, "close chan=%d sts=%08x", (int)chan, (unsigned)s);
    }
    /* Receivers still inside the library get a short while to leave. */
    for (int k = 0; k < 200 && atomic_load(&threads_running) > 0; k++)
        zta_sleep_ms(10);
    for (int i = 0; i < started && atomic_load(&threads_running) == 0; i++)
        pthread_join(tids[i], NULL);
    long long errors = atomic_load(&n_errors) + (stop_is_error ? 1 : 0);
    zta_line(PROG, "summary msgs=%lld replies=%lld prepares=%lld outcomes=%lld errors=%lld why=%s",
             (long long)atomic_load(&n_msgs), (long long)atomic_load(&n_replies), (long long)atomic_load(&n_prepares),
             (long long)atomic_load(&n_outcomes), errors, stop_why);
    fflush(stdout);
    /* Threads still blocked in the library are not waited for. */
    if (atomic_load(&threads_running) > 0)
        _exit(errors == 0 ? 0 : 1);
    return errors == 0 ? 0 : 1;
}
