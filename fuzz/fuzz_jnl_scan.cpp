// A journal file damaged at random through the open-time scan and read
// back with read-next: no crash, no out-of-bounds access, every answer
// within its limits.
//
// Once per process a real journal is made in a node root of its own
// (created, records written over three segments with deletes among them,
// flushed, closed) and its file cut to four segments; that file is the
// pristine image.  Each input is a list of mutations applied to a copy of
// the image before the journal is opened as the ACP opens it:
//   byte 0 mod 6, then
//   0: offset (4 bytes, mod file size), n (1 byte), n bytes: overwrite
//   1: block (2 bytes, mod blocks), field (1 byte: segment id, earliest id,
//      next location, first position), value (4 bytes): one header field
//   2: block (2), byte (1): fill a block
//   3: from block (2), to block (2): copy a block (an older incarnation's)
//   4: bytes (4, mod size + 1): cut the file after that many bytes
//   5: offset (2, mod 64 KB), value (4): one word of the data, aimed at the
//      first segments where the record headers lie
#include "jnl/jnl.h"
#include "tests/common/private_node.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kSegments = 4;

std::string fuzz__root;
std::string fuzz__path;
std::vector<uint8_t> fuzz__image;

void fuzz__cleanup()
{
    if (!fuzz__root.empty())
        std::filesystem::remove_all(fuzz__root);
}

void fuzz__die(const char *what)
{
    std::fprintf(stderr, "fuzz_jnl_scan: %s\n", what);
    abort();
}

void fuzz__write_some(jnl_channel_t ch)
{
    // Three segments' worth: entries of 1 to 3 records, every third deleted
    // (some after their segment was left behind), fillers from the flushes.
    std::vector<jnl_je_id_t> ids;
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 13 + 7);
    for (uint32_t i = 0; i < 60; i++) {
        jnl_je_id_t id = {0, 0};
        uint32_t len = (i * 397) % 2500;
        jnl_piece_t p[2] = {{len, data.data()}, {0, nullptr}};
        if (!zeb_sts_ok(jnl_write_record(ch, &id, 1u << (i % 3), p)))
            fuzz__die("cannot write the image's records");
        for (uint32_t r = 0; r < i % 3; r++)
            (void)jnl_write_record(ch, &id, 8, p);
        ids.push_back(id);
        if (i % 3 == 2)
            (void)jnl_delete_records(ch, &ids[i - 1], 0x7FFFFFFF);
        if (i % 7 == 0) {
            jnl_ticket_t t;
            (void)jnl_flush_to_disk(ch, &t);
            for (int k = 0; k < 5; k++) {
                (void)evt_dispatch_all();
                (void)tim_dispatch();
            }
        }
    }
    jnl_ticket_t t;
    (void)jnl_flush_to_disk(ch, &t);
    for (int k = 0; k < 5; k++) {
        (void)evt_dispatch_all();
        (void)tim_dispatch();
    }
}

void fuzz__setup()
{
    char tmpl[] = "/tmp/zeb_fuzz_jscan_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        fuzz__die("mkdtemp");
    fuzz__root = tmpl;
    atexit(fuzz__cleanup);
    std::string why;
    if (!zeb_test_private_node_name(fuzz__root, &why))
        fuzz__die(why.c_str());
    setenv("ZEB_DIRECTORY", tmpl, 1);
    env_set_process_role(env_role_acp);
    knl_glo_lock();
    env_all_first_calls();
    jnl_startup();

    jnl_all_disks_description_t req;
    std::memset(&req, 0, sizeof req);
    char disk[256] = {};
    if (!zeb_sts_ok(jnl_get_default_disk_name(disk, sizeof disk)))
        fuzz__die("no journal disk");
    req.nr_disks = 1;
    if (std::strlen(disk) >= sizeof req.dskdsc[0].dde_disk_name)
        fuzz__die("the journal disk's name is too long");
    std::memcpy(req.dskdsc[0].dde_disk_name, disk, std::strlen(disk));
    req.dskdsc[0].dde_disk_name_length = (uint32_t)std::strlen(disk);
    if (!zeb_sts_ok(jnl_create_journal(&req)))
        fuzz__die("cannot create the journal");
    jnl_channel_t ch = nullptr;
    if (!zeb_sts_ok(jnl_open_journal(nullptr, 0, 1, &ch, 0)))
        fuzz__die("cannot open the new journal");
    fuzz__write_some(ch);
    (void)jnl_close_journal(ch);
    (void)evt_dispatch_all();

    for (const auto &e : std::filesystem::recursive_directory_iterator(fuzz__root + "/disks"))
        if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
            fuzz__path = e.path().string();
    if (fuzz__path.empty())
        fuzz__die("no journal file");
    std::vector<uint8_t> all(16 * 1024 * 1024);
    int fd = open(fuzz__path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, all.data(), all.size());
    if (fd >= 0)
        close(fd);
    if (n < (ssize_t)((1 + 32 * kSegments) * kBlock))
        fuzz__die("journal file too short");
    all.resize((1 + 32 * kSegments) * kBlock);
    fuzz__image = all;
}

uint32_t fuzz__get(const uint8_t *&p, const uint8_t *end, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint32_t)(p < end ? *p++ : 0) << (8 * i);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz__image.empty())
        fuzz__setup();
    std::vector<uint8_t> f = fuzz__image;
    const uint8_t *p = data, *end = data + size;
    int ops = 0;
    while (p < end && ops++ < 64) {
        uint32_t op = *p++ % 6;
        uint32_t blocks = (uint32_t)(f.size() / kBlock);
        if (op == 0) {
            uint32_t off = fuzz__get(p, end, 4) % (uint32_t)f.size();
            uint32_t n = fuzz__get(p, end, 1);
            for (uint32_t i = 0; i < n && p < end && off + i < f.size(); i++)
                f[off + i] = *p++;
        } else if (op == 1 && blocks > 1) {
            uint32_t b = 1 + fuzz__get(p, end, 2) % (blocks - 1);
            uint32_t field = fuzz__get(p, end, 1) % 4;
            uint32_t v = fuzz__get(p, end, 4);
            uint8_t *h = &f[(size_t)b * kBlock + field * 4];
            int w = field == 3 ? 2 : 4;
            for (int i = 0; i < w; i++)
                h[i] = (uint8_t)(v >> (8 * i));
        } else if (op == 2 && blocks > 1) {
            uint32_t b = 1 + fuzz__get(p, end, 2) % (blocks - 1);
            std::memset(&f[(size_t)b * kBlock], (int)fuzz__get(p, end, 1), kBlock);
        } else if (op == 3 && blocks > 1) {
            uint32_t a = 1 + fuzz__get(p, end, 2) % (blocks - 1);
            uint32_t b = 1 + fuzz__get(p, end, 2) % (blocks - 1);
            std::memmove(&f[(size_t)b * kBlock], &f[(size_t)a * kBlock], kBlock);
        } else if (op == 4) {
            // Anywhere, also inside a block: the last segment's read then
            // comes back short.
            f.resize((size_t)(fuzz__get(p, end, 4) % ((uint32_t)f.size() + 1)));
        } else if (op == 5 && f.size() > kBlock + 4) {
            uint32_t off = kBlock + fuzz__get(p, end, 2) % (uint32_t)(f.size() - kBlock - 4);
            uint32_t v = fuzz__get(p, end, 4);
            for (int i = 0; i < 4; i++)
                f[off + i] = (uint8_t)(v >> (8 * i));
        }
        if (f.empty())
            break;
    }
    int fd = open(fuzz__path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || (!f.empty() && write(fd, f.data(), f.size()) != (ssize_t)f.size()))
        fuzz__die("cannot write the journal file");
    close(fd);

    // A damaged definition block may refuse the open; damaged data never.
    jnl_channel_t ch = nullptr;
    zeb_status_t s = jnl_open_journal(nullptr, 0, 1, &ch, 0);
    // (A file of its header alone counts as missing.)
    bool defn_intact = f.size() > kBlock && std::memcmp(f.data(), fuzz__image.data(), kBlock) == 0;
    if (!zeb_sts_ok(s)) {
        if (defn_intact)
            fuzz__die("a journal with an intact definition block did not open");
        return 0;
    }
    uint32_t ctx = 0, n = 0;
    std::vector<uint8_t> buf(70000);
    for (;;) {
        jnl_je_id_t id;
        uint16_t nr = 0;
        uint32_t len = 0, cls = 0;
        int32_t ver = 0;
        jnl_piece_t bufs[2] = {{(uint32_t)buf.size(), buf.data()}, {0, nullptr}};
        if (!zeb_sts_ok(jnl_read_next_record(ch, &ctx, &id, &nr, 0, bufs, &len, &cls, &ver)))
            break;
        // The version is whatever the header holds; delete records and
        // fillers are never data, and the class comes without bit 31.
        if (len > 65535 || nr == 0xFFFF || (cls & 0x80000000u) != 0)
            fuzz__die("read-next returned a record no header can describe");
        // Four segments hold at most this many records.
        if (++n > kSegments * 32 * 498 / 16)
            fuzz__die("read-next does not end");
    }
    (void)jnl_close_journal(ch);
    for (int k = 0; k < 3; k++) {
        (void)evt_dispatch_all();
        (void)tim_dispatch();
    }
    return 0;
}
