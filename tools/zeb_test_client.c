/* zeb_test_client: a client application for tests, in C against the public
   header, linked against the shared library only.  It opens client
   channels, runs transactions (send, wait for the reply, accept or reject,
   wait for the outcome), and prints one line per call and per message it
   receives, then a summary.  Exit status: 0 when every call and message
   went as asked, 1 when one failed, 2 for a usage error, 3 (or SIGABRT)
   for a crash on purpose. */
#define _POSIX_C_SOURCE 200809L
#include "zeb_test_app.h"

#include <sys/stat.h>

/* Runs one client test from start to end on a single thread, in a fixed order of stages: opens,
   hold, idle receive, broadcasts, listening, transactions, closes, summary. parse fills the global
   opt, which the later stages read, and open_all appends to chans, which the broadcasts,
   transactions and closes use. The stages hand on a flag, ok: once one fails, the later ones are
   skipped, except the closes and the summary. Most receives go through receive_one, which prints
   what came, and wait_for builds on it to find the reply or outcome that run_tx needs. The n_
   counters collect results from all stages for the summary line and the exit status. */
#define PROG "ZTC"

static const char usage_text[] =
    "usage: zeb_test_client --facility NAME [options]\n"
    "Opens client channels on NAME, runs transactions and closes the channels.\n"
    "Each event is one line on standard output:\n"
    "  ZTC open chan=C sts=HEX ms=T        ZTC close chan=C sts=HEX\n"
    "  ZTC msg type=NAME chan=C sts=HEX len=N dsts=HEX usrhdl=U evt=E\n"
    "  ZTC rcv sts=HEX ms=T (a receive that returned no message)\n"
    "  ZTC call NAME chan=C sts=HEX ms=T   (start, send, accept, reject)\n"
    "  ZTC idle sts=HEX ms=T               ZTC crash how=HOW\n"
    "  ZTC summary opened=N txs=N replies=N accepted=N rejected=N errors=N ms=T\n"
    "Statuses are 8 hex digits.  Options:\n"
    "  --facility NAME     facility to open the channels on\n"
    "  --flags F           open flags: a number or names joined by '+'\n"
    "                      (explicit-start, nonblock-send, receive-replies, ...)\n"
    "  --access TEXT       access text of the open (default none)\n"
    "  --channels N        client channels to open, 1-1024 (default 1)\n"
    "  --size N            bytes per message, 4-64000 (default 1024)\n"
    "  --count N           transactions, spread over the channels (default 0)\n"
    "  --msgs-per-tx N     messages per transaction (default 1)\n"
    "  --key N             value of the first 4 bytes of every message\n"
    "                      (default: the transaction's number)\n"
    "  --timeout MS        receive time-out for opened, reply and outcome\n"
    "                      messages (default 10000; -1 no limit)\n"
    "  --tx-timeout MS     transaction time-out given to zeb_start_tx (default 0)\n"
    "  --outcome WHAT      accept (default), reject or none after the replies\n"
    "  --explicit-start    call zeb_start_tx before each transaction\n"
    "                      (and open with EXPLICIT_START)\n"
    "  --think MS          pause before each transaction\n"
    "  --crash-at N        crash when about to send the N-th message\n"
    "  --crash-how HOW     abort (default) or exit (_exit(3))\n"
    "  --hold-file PATH    after the opens, wait until PATH exists\n"
    "  --reopen            after the hold, open the channels once more\n"
    "  --idle-receive MS   one receive on all channels with this time-out,\n"
    "                      after the opens (expected to return no message)\n"
    "  --no-open           open nothing (with --idle-receive)\n"
    "  --no-wait           do not wait for the opened messages\n"
    "  --no-close          end without closing the channels\n"
    "Messages of their own (each --msg adds one to every transaction, in\n"
    "place of --msgs-per-tx and --key):\n"
    "  --msg KEY[:FLAGS[:nowait]]\n"
    "                      a message whose first 4 bytes are KEY, sent with\n"
    "                      the send flags FLAGS (a number: 1 accept,\n"
    "                      2 expendable, 4 read-only, 8 return to sender);\n"
    "                      nowait: no reply is awaited (a returned message\n"
    "                      counts as the reply of any other)\n"
    "  --outcome-hold PATH before the outcome, wait until PATH exists\n"
    "Exactly-once checks:\n"
    "  --ledger FILE       append \"<tid> sent sts=HEX\" after the first send of\n"
    "                      each transaction and its outcome: \"<tid> accepted\",\n"
    "                      \"<tid> rejected sts=HEX\" (the status in the message)\n"
    "                      or \"<tid> unknown sts=HEX\" (no outcome came); each\n"
    "                      line synced to disk before the client goes on\n"
    "  --keys K,K,...      message m of a transaction carries key K[m mod n]\n"
    "                      (with --msgs-per-tx: one transaction, several keys)\n"
    "  --accept-think MS   pause after the replies, before accept or reject\n"
    "  --stop-file PATH    start no more transactions once PATH exists\n";

/* The usage text goes on here (one literal would be too long for C17). */
static const char usage_events[] =
    "Broadcast events (after the opens, before the transactions):\n"
    "  --recipient NAME    recipient name of the opens\n"
    "  --events LO[-HI]    ask for the ZEB events LO to HI (1 to 250)\n"
    "  --user-events LO[-HI] ask for the user events LO to HI\n"
    "  --broadcast EVT     broadcast user event EVT on the first channel;\n"
    "                      --broadcast-count N times (default 1), to\n"
    "                      --broadcast-to NAME (default every recipient), with\n"
    "                      --broadcast-size N data bytes (default 8); up to 10\n"
    "                      broadcasts print a call line each, more only their\n"
    "                      failures; then \"broadcasts sent=N errors=N ms=T\"\n"
    "  --listen-ms MS      receive on all channels for MS milliseconds; each\n"
    "                      event prints \"event chan=C evt=E kind=zeb|user\n"
    "                      len=N text=T\"; --listen-events N stops after N events\n";

/* The parsed command line, in one global that the stages read directly. It is settled once parse
   returns, apart from timeout, which run_tx lowers for a moment and puts back. */
struct options {
    const char *facility;
    uint32_t flags;
    const char *access;
    int channels;
    uint32_t size;
    long long count;
    long long msgs_per_tx;
    long long key;
    /* Kept apart from key because 0 is a valid key: without this flag, --key 0 could not be told
       from no --key, where the transaction's number is used. */
    int key_set;
    int32_t timeout;
    /* Reaches the library only through zeb_start_tx, so it has no effect unless explicit_start is
       set. */
    int32_t tx_timeout;
    const char *outcome;
    int explicit_start;
    int32_t think;
    /* Counts sends from 1 across all transactions and channels, not within one transaction; 0
       means no crash. */
    long long crash_at;
    const char *crash_how;
    const char *hold_file;
    int reopen;
    /* A flag of its own, since each idle_ms from -1 up is a legal time-out and none is left to
       mean "not asked for". */
    int idle_set;
    int32_t idle_ms;
    int no_open;
    int no_close;
    int no_wait;
    /* --msg and --outcome-hold */
    int nmsgs;
    /* The three msg_ arrays run in parallel: entry m describes message m of every transaction, and
       only the first nmsgs entries are valid. */
    uint32_t msg_key[16];
    uint32_t msg_flags[16];
    int msg_nowait[16];
    const char *outcome_hold;
    /* exactly-once checks */
    const char *ledger;
    uint32_t keys[16];
    int nkeys;
    int32_t accept_think;
    const char *stop_file;
    /* broadcast events */
    const char *recipient;
    /* Kept as the text from the command line; parse has checked the range, and open_all turns it
       into an event list for each open. */
    const char *zeb_events;
    const char *user_events;
    int broadcast; /* -1: none */
    long long broadcast_count;
    const char *broadcast_to;
    uint32_t broadcast_size;
    int32_t listen_ms; /* -1: no listening */
    long long listen_events;
};

/* The values are positional, so a field added to or moved in struct options needs the same change
   here. Several defaults are not zero: channels 1, size 1024, msgs_per_tx 1, timeout 10000,
   broadcast_count 1, broadcast_size 8, and -1 for broadcast and listen_ms, where 0 is a value the
   user may give. */
static struct options opt = {NULL, 0, NULL, 1, 1024, 0, 1, 0, 0, 10000, 0, "accept", 0, 0, 0, "abort",
                             NULL, 0, 0, 0, 0, 0, 0, 0, {0}, {0}, {0}, NULL, NULL, {0}, 0, 0, NULL,
                             NULL, NULL, NULL, -1, 1, NULL, 8, -1, 0};

/* Entries 0 to nchans-1 are the channels whose open call succeeded. A second open_all adds to them
   and replaces none, so the closing loop in main reaches both sets. */
static zeb_channel_t chans[ZEB_MAX_CHANNELS];
static int nchans;
/* n_sent counts send attempts, failed ones included, and is not printed; it exists for --crash-at.
   The others go into the summary. */
static long long n_opened, n_txs, n_replies, n_accepted, n_rejected, n_errors, n_sent;
/* Shared by sends and receives: a receive overwrites what was last sent, so run_tx has to fill it
   again for each message. */
static char buffer[65536]; /* above the largest message (64000 bytes) */
/* Stays -1 without --ledger, and ledger() then writes nothing. */
static int ledger_fd = -1;

/* Gives back 2 so that a caller can write "return usage(...)"; parse hands the value to main,
   which exits with it. */
static int usage(const char *why)
{
    if (why)
        fprintf(stderr, "zeb_test_client: %s\n", why);
    fputs(usage_text, stderr);
    fputs(usage_events, stderr);
    return 2;
}

/* One --msg KEY[:FLAGS[:nowait]]; 0 when it is malformed. */
static int parse_msg(const char *v)
{
    char text[64];
    /* Both limits protect fixed storage: the arrays in opt hold 16 messages, and the text must fit
       the local copy with its terminating zero before strcpy runs. */
    if (opt.nmsgs >= 16 || strlen(v) >= sizeof text)
        return 0;
    strcpy(text, v);
    /* The copy is cut in place at the colons. "7:2:nowait" becomes key "7", flags "2" and wait
       "nowait"; a plain "7" leaves flags and wait NULL, which gives send flags 0 and a message
       whose reply is awaited. */
    char *flags = strchr(text, ':');
    char *wait = NULL;
    if (flags) {
        *flags++ = '\0';
        wait = strchr(flags, ':');
        if (wait) {
            *wait++ = '\0';
            if (strcmp(wait, "nowait") != 0)
                return 0;
        }
    }
    long long key = 0, f = 0;
    /* Signed and unsigned 32-bit keys are both accepted and stored as the same four bytes: -1 and
       4294967295 both become 0xffffffff. */
    if (!zta_number(text, &key) || key < INT32_MIN || key > (long long)UINT32_MAX)
        return 0;
    if (flags && (!zta_number(flags, &f) || f < 0 || f > 31))
        return 0;
    /* Nothing is stored until every part has passed, so a malformed --msg leaves opt as it was. */
    opt.msg_key[opt.nmsgs] = (uint32_t)key;
    opt.msg_flags[opt.nmsgs] = (uint32_t)f;
    opt.msg_nowait[opt.nmsgs] = wait != NULL;
    opt.nmsgs++;
    return 1;
}

/* Returns 0 when the options can be used, else the exit status from usage. Checks that involve two
   options wait until after the loop, so the options may come in any order. */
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
        } else if (strcmp(a, "--recipient") == 0) {
            ZTA_NEED_VALUE();
            opt.recipient = v;
        } else if (strcmp(a, "--events") == 0 || strcmp(a, "--user-events") == 0) {
            ZTA_NEED_VALUE();
            unsigned lo, hi;
            /* lo and hi serve only to refuse a bad range here, before any channel is opened; the
               text itself is what is kept. */
            if (!zta_event_range(v, &lo, &hi))
                return usage("an event range is LO or LO-HI, 1 to 250");
            /* The third character tells the two options apart: 'e' in "--events", 'u' in
               "--user-events". */
            if (a[2] == 'e')
                opt.zeb_events = v;
            else
                opt.user_events = v;
        } else if (strcmp(a, "--broadcast") == 0) {
            ZTA_NEED_NUMBER(0, 250);
            opt.broadcast = (int)n;
        } else if (strcmp(a, "--broadcast-count") == 0) {
            ZTA_NEED_NUMBER(1, 1000000000LL);
            opt.broadcast_count = n;
        } else if (strcmp(a, "--broadcast-to") == 0) {
            ZTA_NEED_VALUE();
            opt.broadcast_to = v;
        } else if (strcmp(a, "--broadcast-size") == 0) {
            ZTA_NEED_NUMBER(0, 64000);
            opt.broadcast_size = (uint32_t)n;
        } else if (strcmp(a, "--listen-ms") == 0) {
            ZTA_NEED_NUMBER(0, INT32_MAX);
            opt.listen_ms = (int32_t)n;
        } else if (strcmp(a, "--listen-events") == 0) {
            ZTA_NEED_NUMBER(1, 1000000000LL);
            opt.listen_events = n;
        } else if (strcmp(a, "--facility") == 0) {
            ZTA_NEED_VALUE();
            opt.facility = v;
        } else if (strcmp(a, "--flags") == 0) {
            ZTA_NEED_VALUE();
            if (!zta_flags(v, &opt.flags))
                return usage("unknown flag name");
        } else if (strcmp(a, "--access") == 0) {
            ZTA_NEED_VALUE();
            opt.access = v;
        } else if (strcmp(a, "--channels") == 0) {
            ZTA_NEED_NUMBER(1, ZEB_MAX_CHANNELS);
            opt.channels = (int)n;
        } else if (strcmp(a, "--size") == 0) {
            ZTA_NEED_NUMBER(4, 64000);
            opt.size = (uint32_t)n;
        } else if (strcmp(a, "--count") == 0) {
            ZTA_NEED_NUMBER(0, 1000000000LL);
            opt.count = n;
        } else if (strcmp(a, "--msgs-per-tx") == 0) {
            ZTA_NEED_NUMBER(1, 1000000);
            opt.msgs_per_tx = n;
        } else if (strcmp(a, "--key") == 0) {
            /* The range spans signed and unsigned 32-bit values; run_tx reduces the number to its
               low 32 bits. */
            ZTA_NEED_NUMBER(INT32_MIN, UINT32_MAX);
            opt.key = n;
            opt.key_set = 1;
        } else if (strcmp(a, "--timeout") == 0) {
            ZTA_NEED_NUMBER(-1, INT32_MAX);
            opt.timeout = (int32_t)n;
        } else if (strcmp(a, "--tx-timeout") == 0) {
            ZTA_NEED_NUMBER(-1, INT32_MAX);
            opt.tx_timeout = (int32_t)n;
        } else if (strcmp(a, "--outcome") == 0) {
            ZTA_NEED_VALUE();
            if (strcmp(v, "accept") != 0 && strcmp(v, "reject") != 0 && strcmp(v, "none") != 0)
                return usage("--outcome takes accept, reject or none");
            opt.outcome = v;
        } else if (strcmp(a, "--explicit-start") == 0) {
            opt.explicit_start = 1;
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
        } else if (strcmp(a, "--hold-file") == 0) {
            ZTA_NEED_VALUE();
            opt.hold_file = v;
        } else if (strcmp(a, "--reopen") == 0) {
            opt.reopen = 1;
        } else if (strcmp(a, "--idle-receive") == 0) {
            ZTA_NEED_NUMBER(-1, INT32_MAX);
            opt.idle_set = 1;
            opt.idle_ms = (int32_t)n;
        } else if (strcmp(a, "--no-open") == 0) {
            opt.no_open = 1;
        } else if (strcmp(a, "--no-close") == 0) {
            opt.no_close = 1;
        } else if (strcmp(a, "--no-wait") == 0) {
            opt.no_wait = 1;
        } else if (strcmp(a, "--msg") == 0) {
            ZTA_NEED_VALUE();
            if (!parse_msg(v))
                return usage("--msg takes KEY[:FLAGS[:nowait]], at most 16 times");
        } else if (strcmp(a, "--outcome-hold") == 0) {
            ZTA_NEED_VALUE();
            opt.outcome_hold = v;
        } else if (strcmp(a, "--ledger") == 0) {
            ZTA_NEED_VALUE();
            opt.ledger = v;
        } else if (strcmp(a, "--stop-file") == 0) {
            ZTA_NEED_VALUE();
            opt.stop_file = v;
        } else if (strcmp(a, "--accept-think") == 0) {
            ZTA_NEED_NUMBER(0, INT32_MAX);
            opt.accept_think = (int32_t)n;
        } else if (strcmp(a, "--keys") == 0) {
            ZTA_NEED_VALUE();
            char copy[512];
            /* strtok_r writes into the string it splits, so it works on a copy and leaves argv
               alone. */
            snprintf(copy, sizeof copy, "%s", v);
            char *save = NULL;
            /* A repeated --keys replaces the earlier list instead of adding to it. */
            opt.nkeys = 0;
            for (char *tok = strtok_r(copy, ",", &save); tok != NULL; tok = strtok_r(NULL, ",", &save)) {
                if (opt.nkeys == 16 || !zta_number(tok, &n) || n < 0 || n > UINT32_MAX)
                    return usage("--keys takes up to 16 numbers joined by ','");
                opt.keys[opt.nkeys++] = (uint32_t)n;
            }
            /* strtok_r skips empty fields, so "1,,2" gives two keys, while "," gives none and is
               refused here. An empty list must not pass as one, as run_tx takes the message number
               modulo nkeys. */
            if (opt.nkeys == 0)
                return usage("--keys takes up to 16 numbers joined by ','");
        } else {
            return usage("unknown option");
        }
#undef NEED_NUMBER
#undef NEED_VALUE
    }
    /* Without a facility the run is still allowed when nothing is opened; nchans then stays 0, and
       main skips the broadcasts and transactions. */
    if (opt.facility == NULL && !opt.no_open)
        return usage("--facility is required");
    if (opt.explicit_start)
        opt.flags |= ZEB_OPE_EXPLICIT_START;
    /* Done after the loop so that --msg wins over --msgs-per-tx wherever each stands. run_tx
       indexes msg_key with the message number, so the two counts must agree. */
    if (opt.nmsgs > 0)
        opt.msgs_per_tx = opt.nmsgs;
    return 0;
}

/* One receive; prints the message or the failed receive.  Returns the
   receive status; *type gets the message type (or UINT32_MAX). */
static zeb_status_t receive_one(const zeb_channel_t *list, int32_t timeout, zeb_channel_t *chan, uint32_t *type,
                                uint32_t *dsts)
{
    zeb_msgsb_t sb;
    memset(&sb, 0, sizeof sb);
    *chan = 0;
    *type = UINT32_MAX;
    *dsts = 0;
    int64_t t0 = zta_now_ms();
    zeb_status_t s = zeb_receive_message(chan, 0, list, buffer, sizeof buffer, timeout, &sb);
    if (!zeb_sts_ok(s)) {
        /* A time-out takes this path too. Counting it as an error is left to the caller, because
           only the caller knows whether a message had to come. */
        zta_line(PROG, "rcv sts=%08x ms=%lld", (unsigned)s, (long long)(zta_now_ms() - t0));
        return s;
    }
    *type = sb.msgtype;
    *dsts = zta_data_status(&sb, buffer);
    zta_line(PROG, "msg type=%s chan=%d sts=%08x len=%u dsts=%08x usrhdl=%u evt=%u", zta_msg_type_name(sb.msgtype),
             (int)*chan, (unsigned)s, (unsigned)sb.msglen, (unsigned)*dsts, (unsigned)sb.usrhdl,
             (unsigned)sb.evtnum);
    return s;
}

/* Opens the channels and waits for each one's opened message; 0 when one
   failed. */
static int open_all(void)
{
    /* Marks where this call's channels begin. With --channels 3 and --reopen, the second call
       starts with first 3, ends with nchans 6 and waits for 3 opened messages, not 6. */
    int first = nchans;
    for (int i = 0; i < opt.channels; i++) {
        zeb_channel_t ch = 0;
        int64_t t0 = zta_now_ms();
        uint8_t evl[8];
        /* evl is filled only when an event option was given; otherwise the && stops before
           zta_event_list and the open gets NULL in place of the uninitialised array. */
        const int has_events = (opt.zeb_events != NULL || opt.user_events != NULL) &&
                               zta_event_list(opt.zeb_events, opt.user_events, evl);
        zeb_status_t s = zeb_open_channel(&ch, opt.flags | ZEB_OPE_CLIENT, opt.facility, opt.recipient,
                                          has_events ? evl : NULL, opt.access, 0, NULL);
        zta_line(PROG, "open chan=%d sts=%08x ms=%lld", (int)ch, (unsigned)s, (long long)(zta_now_ms() - t0));
        /* Gives up at the first refused open. The channels opened before it are already in chans,
           so main still closes them. */
        if (!zeb_sts_ok(s)) {
            n_errors++;
            return 0;
        }
        chans[nchans++] = ch;
    }
    /* With --no-wait the opened messages are left to later receives, which print them but do not
       count them, so the summary shows opened=0. */
    int waiting = opt.no_wait ? 0 : nchans - first;
    while (waiting > 0) {
        zeb_channel_t ch;
        uint32_t type, dsts;
        /* Listens on all channels, as the opened messages may come in any order; they are counted,
           not matched to channels. Other types, except closed, are printed by receive_one and
           passed over. */
        zeb_status_t s = receive_one(ZEB_ALL_CHANNELS, opt.timeout, &ch, &type, &dsts);
        if (!zeb_sts_ok(s)) {
            n_errors++;
            return 0;
        }
        if (type == zeb_mt_opened) {
            waiting--;
            /* A successful receive says only that a message came. Whether the open itself worked
               is in the status the message carries. */
            if (!zeb_sts_ok((zeb_status_t)dsts)) {
                n_errors++;
                return 0;
            }
            n_opened++;
        } else if (type == zeb_mt_closed) {
            n_errors++;
            return 0;
        }
    }
    return 1;
}

/* Has no limit: it looks every 20 ms until stat succeeds, and any stat failure counts as "not
   there yet". Both --hold-file and --outcome-hold wait here, so both print the same line. */
static void wait_for_file(const char *path)
{
    struct stat st;
    while (stat(path, &st) != 0)
        zta_sleep_ms(20);
    zta_line(PROG, "hold-released");
}

/* Prints and counts the result of a call in one place, then returns s unchanged so that run_tx can
   test it in the same expression. t0 must be taken just before the call for ms to be its duration. */
static zeb_status_t call_done(const char *name, zeb_channel_t ch, zeb_status_t s, int64_t t0)
{
    zta_line(PROG, "call %s chan=%d sts=%08x ms=%lld", name, (int)ch, (unsigned)s, (long long)(zta_now_ms() - t0));
    if (!zeb_sts_ok(s))
        n_errors++;
    return s;
}

/* Waits on one channel for a message of type want (or for an outcome);
   prints everything else it sees.  0 on a failed receive or a closed
   channel. */
static int wait_for(zeb_channel_t ch, uint32_t want, uint32_t *got, uint32_t *status)
{
    /* The list of channels to receive from ends with a 0 entry, so one channel needs two elements. */
    zeb_channel_t list[2] = {ch, 0};
    for (;;) {
        zeb_channel_t c;
        uint32_t type, dsts;
        /* The time-out applies to each receive, not to the whole wait: an unrelated message starts
           it afresh. */
        zeb_status_t s = receive_one(list, opt.timeout, &c, &type, &dsts);
        if (!zeb_sts_ok(s)) {
            *status = (uint32_t)s;
            n_errors++;
            return 0;
        }
        /* The channel is gone and no reply or outcome can follow, so waiting ends here. The status
           from the message goes back to the caller, which writes it to the ledger. */
        if (type == zeb_mt_closed) {
            *status = dsts;
            n_errors++;
            return 0;
        }
        /* An outcome ends the wait whatever was wanted, since the transaction is then over and no
           reply will come; the caller must look at *got. A returned message counts only while a
           reply is awaited. */
        if (type == want || type == zeb_mt_accepted || type == zeb_mt_rejected ||
            (want == zeb_mt_reply && type == zeb_mt_rettosend)) {
            *got = type;
            *status = dsts;
            return 1;
        }
    }
}

/* --broadcast: the broadcasts on the first channel; 0 when one failed. */
static int broadcast_all(void)
{
    /* Static, to keep 64000 bytes off the stack; parse holds --broadcast-size to the same limit. */
    static char data[64000];
    memset(data, 'b', opt.broadcast_size);
    const int64_t t0 = zta_now_ms();
    long long sent = 0, failed = 0;
    for (long long k = 0; k < opt.broadcast_count; k++) {
        /* Tells the broadcasts apart by their first four bytes, copied from k as it lies in
           memory: on a little-endian machine the second one starts 1,0,0,0. Data shorter than four
           bytes stays all 'b'. */
        if (opt.broadcast_size >= 4)
            memcpy(data, &k, 4);
        const int64_t t1 = zta_now_ms();
        zeb_status_t s = zeb_broadcast_event(chans[0], 0, data, opt.broadcast_size, (uint32_t)opt.broadcast,
                                             opt.broadcast_to, "");
        /* A failure does not stop the loop: all the broadcasts are tried, and the result is judged
           after the last. */
        if (zeb_sts_ok(s))
            sent++;
        else
            failed++;
        if (opt.broadcast_count <= 10 || !zeb_sts_ok(s))
            zta_line(PROG, "call broadcast chan=%d sts=%08x ms=%lld", (int)chans[0], (unsigned)s,
                     (long long)(zta_now_ms() - t1));
    }
    n_errors += failed;
    zta_line(PROG, "broadcasts sent=%lld errors=%lld ms=%lld", sent, failed, (long long)(zta_now_ms() - t0));
    return failed == 0;
}

/* --listen-ms: every message on every channel for that long (or until
   --listen-events events came); 0 when a receive failed otherwise than by
   its time-out. */
static int listen_all(void)
{
    const int64_t end = zta_now_ms() + opt.listen_ms;
    long long events = 0;
    for (;;) {
        /* Worked out anew for each receive, so messages do not stretch the listening time: with
           --listen-ms 1000, an event after 400 ms leaves 600 for the next receive. It cannot
           exceed listen_ms, which fits in 32 bits, so the cast below loses nothing. */
        const int64_t left = end - zta_now_ms();
        if (left <= 0 || (opt.listen_events > 0 && events >= opt.listen_events))
            return 1;
        zeb_channel_t ch = 0;
        zeb_msgsb_t sb;
        zeb_status_t s = zeb_receive_message(&ch, 0, ZEB_ALL_CHANNELS, buffer, sizeof buffer, (int32_t)left, &sb);
        /* Running out of time is the normal end here, so it is neither printed nor counted as an
           error. */
        if (s == ZEB_STS_TIMOUT)
            return 1;
        if (!zeb_sts_ok(s)) {
            zta_line(PROG, "rcv sts=%08x ms=0", (unsigned)s);
            n_errors++;
            return 0;
        }
        /* Only events count towards --listen-events; other messages, such as opened ones left over
           by --no-wait, are printed below and do not bring the limit nearer. */
        if (sb.msgtype == zeb_mt_zeb_event || sb.msgtype == zeb_mt_user_event) {
            char text[200];
            zta_event_text(buffer, sb.msglen, text, sizeof text);
            zta_line(PROG, "event chan=%d evt=%u kind=%s len=%u text=%s", (int)ch, (unsigned)sb.evtnum,
                     sb.msgtype == zeb_mt_zeb_event ? "zeb" : "user", (unsigned)sb.msglen, text);
            events++;
        } else {
            zta_line(PROG, "msg type=%s chan=%d sts=%08x len=%u dsts=%08x usrhdl=%u evt=%u",
                     zta_msg_type_name(sb.msgtype), (int)ch, (unsigned)s, (unsigned)sb.msglen,
                     (unsigned)zta_data_status(&sb, buffer), (unsigned)sb.usrhdl, (unsigned)sb.evtnum);
        }
    }
}

/* One ledger line about tid; a failed write counts as an error. */
static void ledger(const zeb_tid_t *tid, const char *what, zeb_status_t s)
{
    /* Lets run_tx report without asking whether a ledger was requested. */
    if (ledger_fd < 0)
        return;
    char t[80];
    if (!zta_ledger_line(ledger_fd, "%s %s sts=%08x", zta_tid_text(tid, t, sizeof t), what, (unsigned)s)) {
        zta_line(PROG, "ledger-failed errno=%d", errno);
        n_errors++;
    }
}

/* One transaction on channel ch; 0 when it went wrong. */
static int run_tx(zeb_channel_t ch, long long txnum)
{
    /* Goes through an optional start, the messages with their replies, then accept or reject and
       the wait for the outcome. Returning 0 makes main start no further transaction. */
    int64_t t0;
    zeb_status_t s;
    zta_sleep_ms(opt.think);
    if (opt.explicit_start) {
        t0 = zta_now_ms();
        s = zeb_start_tx(ch, 0, opt.tx_timeout, NULL);
        if (!zeb_sts_ok(call_done("start", ch, s, t0)))
            return 0;
    }
    /* Counted after the explicit start, so a transaction whose start failed is not in txs. */
    n_txs++;
    uint32_t key = (uint32_t)(opt.key_set ? opt.key : txnum);
    zeb_tid_t tid;
    int have_tid = 0;
    for (long long m = 0; m < opt.msgs_per_tx; m++) {
        uint32_t send_flags = 0;
        if (opt.nmsgs > 0) {
            key = opt.msg_key[m];
            send_flags = opt.msg_flags[m];
        } else if (opt.nkeys > 0) {
            /* The keys are used in turn: with three keys, message 4 (counting from 0) takes
               keys[1]. --msg comes first when both options are given. */
            key = opt.keys[m % opt.nkeys];
        }
        /* Tested before the send, so --crash-at 3 leaves exactly two messages sent by this
           process, whichever transactions they belong to. */
        if (opt.crash_at > 0 && n_sent + 1 == opt.crash_at)
            zta_crash(PROG, opt.crash_how);
        /* The letter follows the transaction number, so its data can be recognised: 1 gives 'b',
           25 gives 'z', 26 gives 'a' again. The key then covers the first four bytes, which is why
           --size starts at 4. */
        memset(buffer, (int)('a' + (txnum % 26)), opt.size);
        memcpy(buffer, &key, 4);
        t0 = zta_now_ms();
        s = zeb_send_to_server(ch, send_flags, buffer, opt.size, NULL);
        n_sent++;
        /* The first send starts the transaction (and gives it its id); a
           failed send may still have reached the ACP. */
        if (!have_tid && ledger_fd >= 0 && zeb_sts_ok(zeb_get_tid(ch, 0, &tid))) {
            /* Set once per transaction, so "sent" is written only once. Without a ledger it stays
               0, and the ledger calls below are skipped. */
            have_tid = 1;
            ledger(&tid, "sent", s);
        }
        if (!zeb_sts_ok(call_done("send", ch, s, t0))) {
            if (have_tid)
                ledger(&tid, "unknown", s);
            return 0;
        }
        if (opt.nmsgs > 0 && opt.msg_nowait[m])
            continue;
        uint32_t got = 0, dsts = 0;
        if (!wait_for(ch, zeb_mt_reply, &got, &dsts)) {
            if (have_tid)
                ledger(&tid, "unknown", (zeb_status_t)dsts);
            return 0;
        }
        /* An outcome came in place of the reply: the transaction has ended, so the remaining
           messages and the accept or reject are dropped. An early accept counts as success; a
           reject stops the run. */
        if (got != zeb_mt_reply && got != zeb_mt_rettosend) {
            if (have_tid)
                ledger(&tid, got == zeb_mt_rejected ? "rejected" : "accepted", (zeb_status_t)dsts);
            if (got == zeb_mt_rejected)
                n_rejected++;
            else
                n_accepted++;
            return got == zeb_mt_accepted;
        }
        n_replies++;
    }
    /* Leaves the transaction undecided: its ledger entry stays at "sent", and this client waits
       for no outcome. */
    if (strcmp(opt.outcome, "none") == 0)
        return 1;
    if (opt.outcome_hold)
        wait_for_file(opt.outcome_hold);
    zta_sleep_ms(opt.accept_think);
    int accept = strcmp(opt.outcome, "accept") == 0;
    /* Taken after the hold and the pause, so the printed time covers the call alone. */
    t0 = zta_now_ms();
    s = accept ? zeb_accept_tx(ch, 0, 0) : zeb_reject_tx(ch, 0, 0);
    if (!zeb_sts_ok(call_done(accept ? "accept" : "reject", ch, s, t0))) {
        /* The transaction may have ended while we thought (an abort the
           ACP already delivered): its outcome is then queued. */
        uint32_t got = 0, dsts = (uint32_t)s;
        /* wait_for takes its time-out from opt, so the value is swapped for two seconds and
           restored. A queued outcome should come at once, and with --timeout -1 the wait could
           otherwise last for ever. */
        int32_t keep = opt.timeout;
        opt.timeout = 2000;
        int known = wait_for(ch, zeb_mt_accepted, &got, &dsts);
        opt.timeout = keep;
        if (known && got == zeb_mt_rejected)
            n_rejected++;
        /* If no outcome was found, the ledger gets the status of the failed accept or reject
           rather than that of the receive after it. */
        if (have_tid)
            ledger(&tid, known && got == zeb_mt_rejected ? "rejected" : "unknown",
                   known ? (zeb_status_t)dsts : s);
        return 0;
    }
    uint32_t got = 0, dsts = 0;
    if (!wait_for(ch, zeb_mt_accepted, &got, &dsts)) {
        if (have_tid)
            ledger(&tid, "unknown", (zeb_status_t)dsts);
        return 0;
    }
    if (have_tid)
        ledger(&tid, got == zeb_mt_accepted ? "accepted" : got == zeb_mt_rejected ? "rejected" : "unknown",
               (zeb_status_t)dsts);
    if (got == zeb_mt_accepted)
        n_accepted++;
    else if (got == zeb_mt_rejected)
        n_rejected++;
    /* A reject in answer to our own reject is the expected result; only an accept that did not end
       in accepted is an error. */
    if (accept && got != zeb_mt_accepted) {
        n_errors++;
        return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    int rc = parse(argc, argv);
    if (rc != 0)
        return rc;
    /* Opened before any channel, so a run that cannot keep its ledger does nothing at all. The
       summary line is still printed, with errors=1, for whoever reads the output. */
    if (opt.ledger) {
        ledger_fd = zta_ledger_open(opt.ledger);
        if (ledger_fd < 0) {
            zta_line(PROG, "summary opened=0 txs=0 replies=0 accepted=0 rejected=0 errors=1 ms=0");
            return 1;
        }
    }
    int64_t start = zta_now_ms();
    int ok = 1;
    if (!opt.no_open)
        ok = open_all();
    if (ok && opt.hold_file) {
        wait_for_file(opt.hold_file);
        /* Reached only after a hold, so --reopen does nothing without --hold-file. */
        if (opt.reopen)
            ok = open_all();
    }
    if (ok && opt.idle_set) {
        int64_t t0 = zta_now_ms();
        zeb_channel_t ch = 0;
        zeb_msgsb_t sb;
        zeb_status_t s = zeb_receive_message(&ch, 0, ZEB_ALL_CHANNELS, buffer, sizeof buffer, opt.idle_ms, &sb);
        zta_line(PROG, "idle sts=%08x ms=%lld", (unsigned)s, (long long)(zta_now_ms() - t0));
        /* Either result is only reported: neither a time-out nor an unexpected message changes ok
           or n_errors, so whoever reads the output has to judge the idle line. */
        if (zeb_sts_ok(s))
            zta_line(PROG, "msg type=%s chan=%d sts=%08x len=%u dsts=%08x usrhdl=%u evt=%u",
                     zta_msg_type_name(sb.msgtype), (int)ch, (unsigned)s, (unsigned)sb.msglen,
                     (unsigned)zta_data_status(&sb, buffer), (unsigned)sb.usrhdl, (unsigned)sb.evtnum);
    }
    /* The broadcasts use chans[0], so at least one channel must be open. */
    if (ok && opt.broadcast >= 0 && nchans > 0)
        ok = broadcast_all();
    if (ok && opt.listen_ms >= 0)
        ok = listen_all();
    for (long long t = 0; ok && t < opt.count && nchans > 0; t++) {
        struct stat st;
        /* Looked at between transactions only, so one that has begun runs to its outcome. Stopping
           this way is not an error. */
        if (opt.stop_file && stat(opt.stop_file, &st) == 0)
            break;
        /* Transactions run one after another, taking the channels in turn: with three channels, t
           = 4 uses chans[1] and is transaction 5. Numbers start at 1, so the default key is never
           0 for the first one. */
        ok = run_tx(chans[t % nchans], t + 1);
    }
    /* Not tied to ok, so channels opened before a failure are closed too; a failed close is
       counted and the loop goes on to the rest. */
    if (!opt.no_close) {
        for (int i = 0; i < nchans; i++) {
            zeb_status_t s = zeb_close_channel(chans[i], 0);
            zta_line(PROG, "close chan=%d sts=%08x", (int)chans[i], (unsigned)s);
            if (!zeb_sts_ok(s)) {
                n_errors++;
                ok = 0;
            }
        }
    }
    zta_line(PROG, "summary opened=%lld txs=%lld replies=%lld accepted=%lld rejected=%lld errors=%lld ms=%lld",
             n_opened, n_txs, n_replies, n_accepted, n_rejected, n_errors, (long long)(zta_now_ms() - start));
    /* Both tests are needed: a reject that comes in place of a reply clears ok without raising
       n_errors, while a failed ledger write raises n_errors and leaves ok set. */
    return ok && n_errors == 0 ? 0 : 1;
}
