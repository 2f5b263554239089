// The child side of the journal driver (see jnl_drv.h): the child entry
// JnlDriver, which the parent starts with the command pipe on
// descriptor 3 and the answer pipe on descriptor 4.  Every answer is one
// write(2), so whatever the parent has read was said before any kill.
#include "jnl_drv.h"

#include "jnl/jnl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "tests/common/child_main.h"
#include "tests/common/pump.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

namespace {

// The flush event of the driver's channel: the one the verification tool
// uses, nothing else in a plain process listens there.
constexpr uint32_t kFlushSbs = 0;
constexpr uint32_t kFlushCode = 0;

jnl_channel_t drv__chan;
int32_t drv__event_ticket; // highest ticket of a flush event seen

int drv__fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (strcasecmp(name, "nodea") != 0 || max < 1)
        return 0;
    const uint8_t a[4] = {10, 9, 9, 9};
    std::memcpy(addrs[0], a, 4);
    std::snprintf(canon, canon_size, "nodea");
    return 1;
}

int drv__rev(const uint8_t addr[4], char *name, size_t size)
{
    if (addr[0] != 10 || addr[1] != 9 || addr[2] != 9 || addr[3] != 9)
        return 0;
    std::snprintf(name, size, "nodea");
    return 1;
}

void drv__on_flush(uint32_t, uint32_t, void *data, uint32_t len)
{
    jnl_flushmsg_t m;
    if (data == nullptr || len < sizeof m)
        return;
    std::memcpy(&m, data, sizeof m);
    if (m.channel == drv__chan && m.ticket_nr > drv__event_ticket)
        drv__event_ticket = m.ticket_nr;
}

void drv__say(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    const char *p = line;
    while (n > 0) {
        ssize_t w = write(kDrvAnsFd, p, (size_t)n);
        if (w <= 0)
            std::_Exit(3); // the parent is gone
        p += w;
        n -= (int)w;
    }
}

unsigned drv__hex(zeb_status_t s)
{
    return (unsigned)(uint32_t)s;
}

void drv__create(uint32_t desired, uint32_t maxi)
{
    jnl_all_disks_description_t req;
    std::memset(&req, 0, sizeof req);
    char disk[256] = {};
    zeb_status_t s = jnl_get_default_disk_name(disk, sizeof disk);
    if (zeb_sts_ok(s)) {
        req.nr_disks = 1;
        jnl_one_disk_description_t *d = &req.dskdsc[0];
        // A disk name that does not fit goes in cut, and create refuses it.
        size_t n = std::strlen(disk) < sizeof d->dde_disk_name ? std::strlen(disk) : sizeof d->dde_disk_name - 1;
        std::memcpy(d->dde_disk_name, disk, n);
        d->dde_disk_name_length = (uint32_t)n;
        d->dde_desi_nr_blox = desired;
        d->dde_maxi_nr_blox = maxi;
        s = jnl_create_journal(&req);
    }
    drv__say("created %x", drv__hex(s));
}

void drv__write(uint32_t entry, uint32_t r1, uint32_t cls, uint32_t len, uint64_t seed)
{
    std::vector<uint8_t> data = drv_data(seed, len);
    // Two pieces when there is room, to cover the piece list.
    uint32_t cut = len / 3;
    jnl_piece_t pieces[3] = {{cut, data.data()}, {len - cut, data.data() + cut}, {0, nullptr}};
    if (cut == 0)
        pieces[0] = pieces[1], pieces[1] = pieces[2];
    jnl_je_id_t id = {entry, r1};
    zeb_status_t s = jnl_write_record(drv__chan, &id, cls, pieces);
    drv__say("wrote %x %" PRIu32 " %x", drv__hex(s), id.entry_nr, id.record_1_location);
}

void drv__flush(bool wait)
{
    jnl_ticket_t t = 0;
    zeb_status_t s = jnl_flush_to_disk(drv__chan, &t);
    if (!wait) {
        drv__say("flushreq %x %d", drv__hex(s), (int)t);
        return;
    }
    if (zeb_sts_ok(s))
        (void)zeb_test_pump([&] { return drv__event_ticket >= t; }, 20000);
    drv__say("flushed %x %d %d", drv__hex(s), (int)t, (int)drv__event_ticket);
}

void drv__dump()
{
    uint32_t ctx = 0;
    std::vector<uint8_t> buf(65536);
    uint32_t n = 0;
    zeb_status_t s;
    for (;;) {
        jnl_je_id_t id = {0, 0};
        uint16_t nr = 0;
        uint32_t len = 0, cls = 0;
        int32_t ver = 0;
        jnl_piece_t bufs[2] = {{(uint32_t)buf.size(), buf.data()}, {0, nullptr}};
        s = jnl_read_next_record(drv__chan, &ctx, &id, &nr, 0, bufs, &len, &cls, &ver);
        if (!zeb_sts_ok(s))
            break;
        uint64_t seed = 0;
        for (uint32_t i = 0; i < 8 && i < len; i++)
            seed |= (uint64_t)buf[i] << (8 * i);
        uint32_t got = len < buf.size() ? len : (uint32_t)buf.size();
        drv__say("rec %" PRIu32 " %x %u %x %u %" PRIu64 " %" PRIx64 " %x", id.entry_nr, id.record_1_location,
                 (unsigned)nr, cls, len, seed, drv_hash(buf.data(), got), (unsigned)(uint32_t)ver);
        n++;
    }
    drv__say("end %x %u", drv__hex(s), n);
}

int drv__run()
{
    FILE *in = fdopen(kDrvCmdFd, "r");
    if (in == nullptr)
        return 2;
    char line[512];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        char cmd[32] = {};
        unsigned long long a[5] = {};
        int k = std::sscanf(line, "%31s %llu %llx %llu %llu %llu", cmd, &a[0], &a[1], &a[2], &a[3], &a[4]);
        if (k < 1)
            continue;
        std::string c = cmd;
        if (c == "create") {
            std::sscanf(line, "%*s %llu %llu", &a[0], &a[1]);
            drv__create((uint32_t)a[0], (uint32_t)a[1]);
        } else if (c == "open") {
            drv__event_ticket = 0;
            zeb_status_t s = jnl_open_journal(nullptr, kFlushSbs, 1, &drv__chan, kFlushCode);
            drv__say("opened %x", drv__hex(s));
        } else if (c == "write") {
            drv__write((uint32_t)a[0], (uint32_t)a[1], (uint32_t)a[2], (uint32_t)a[3], (uint64_t)a[4]);
        } else if (c == "delete") {
            std::sscanf(line, "%*s %llu %llx %llx", &a[0], &a[1], &a[2]);
            jnl_je_id_t id = {(uint32_t)a[0], (uint32_t)a[1]};
            drv__say("deleted %x", drv__hex(jnl_delete_records(drv__chan, &id, (uint32_t)a[2])));
        } else if (c == "flush") {
            drv__flush(true);
        } else if (c == "flushreq") {
            drv__flush(false);
        } else if (c == "pump") {
            std::sscanf(line, "%*s %llu", &a[0]);
            (void)zeb_test_pump([] { return false; }, (int)a[0]);
            drv__say("pumped %d", (int)drv__event_ticket);
        } else if (c == "dump") {
            drv__dump();
        } else if (c == "usage") {
            uint32_t mx = 0, tot = 0, used = 0;
            zeb_status_t s = jnl_get_usage(drv__chan, &mx, &tot, &used);
            drv__say("usage %x %u %u %u", drv__hex(s), mx, tot, used);
        } else if (c == "close") {
            zeb_status_t s = jnl_close_journal(drv__chan);
            drv__chan = nullptr;
            drv__say("closed %x", drv__hex(s));
        } else if (c == "quit") {
            return 0;
        } else {
            drv__say("error unknown command %s", cmd);
        }
    }
    return 0;
}

} // namespace

ZEB_TEST_CHILD(JnlDriver)
{
    // The ACP's role: the journal keeps zombies and honours JNL_FMT only there.
    env_set_process_role(std::getenv("ZEB_JNL_DRIVER_CLI") != nullptr ? env_role_cli : env_role_acp);
    // The node is "nodea" at 10.9.9.9 whatever the machine's name resolves
    // to (a loopback address names no node).
    knl_n2id_test_set_hostname("nodea");
    knl_n2id_test_set_resolver(drv__fwd, drv__rev);
    knl_glo_lock();
    env_all_first_calls();
    jnl_startup();
    (void)evt_listen_ex(kFlushSbs, kFlushCode, drv__on_flush, "jnl driver flush");
    int rc = drv__run();
    std::fflush(nullptr);
    // No last calls: a driver ends as abruptly as a killed one would.
    std::_Exit(rc);
}
