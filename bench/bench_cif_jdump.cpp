// DUMP JOURNAL of a journal of 100,000 records, its output written to a
// file, against reading the same journal sequentially in the same run.
//
// The journal is written here in the transaction engine's layout: 25,000
// transactions of three messages (64 bytes each) and a vote, and one
// partition record they name; the file is sized to hold them (50,000
// blocks).
//   baseline  the journal file read sequentially, start to end, in 16 KB
//             pieces (as bench_jnl_rec's open-scan case reads it);
//   subject   DUMP JOURNAL run as the command server runs it (this process
//             takes the server's role), its lines written to a file: the
//             journal's open (which scans the file), every record read,
//             the transaction index, the 25,000 final states and the
//             statistics.  The dump's steps run back to back here; in
//             a server each step of ten records is one more event.
// Target: at most 3x.
#include "bench_common.h"

#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "crm/crm.h"
#include "jnl/jnl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_thr.h"
#include "runtime/env.h"
#include "tests/common/private_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kTransactions = 25000;
constexpr uint32_t kMsgsPerTx = 3;
constexpr uint32_t kMsgSize = 64;
constexpr uint32_t kJournalBlocks = 50000;

// The dump's lines reach the harness in blocks of up to 16 KB (the output
// layer's block sink, as the command server takes them), each written to
// the file with write(2), as the baseline reads in 16 KB pieces: the
// harness adds no stdio lock, copy or call per line of its own to the
// dump's cost.
int bench__out = -1;
uint64_t bench__bytes = 0;
bool bench__write_failed = false;

void bench__sink(const char *text, size_t len, void *)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(bench__out, text + done, len - done);
        if (n <= 0) {
            bench__write_failed = true;
            break;
        }
        done += (size_t)n;
    }
    bench__bytes += len;
}

uint64_t bench__count_lines(const std::string &path)
{
    uint64_t lines = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got <= 0)
            break;
        lines += (uint64_t)std::count(buf.data(), buf.data() + got, '\n');
    }
    ::close(fd);
    return lines;
}

bool bench__write(jnl_channel_t chan, jnl_je_id_t *entry, uint32_t cls, const uint32_t tid[7],
                  const jnl_je_id_t &pjr, const void *body, uint32_t len)
{
    crm_jnl_record_hdr_t h;
    std::memset(&h, 0, sizeof h);
    h.hdr_len = CRM_JNL_HDR_LEN;
    h.jrc_class = cls;
    if (tid != nullptr)
        std::memcpy(h.tx_id, tid, sizeof h.tx_id);
    h.pjr_entry = pjr;
    std::snprintf(h.fe_user, sizeof h.fe_user, "bench");
    std::snprintf(h.fac_name, sizeof h.fac_name, "BENCH");
    jnl_piece_t p[3] = {{sizeof h, &h}, {len, const_cast<void *>(body)}, {0, nullptr}};
    return zeb_sts_ok(jnl_write_record(chan, entry, cls, p));
}

bool bench__make_journal(uint32_t *records)
{
    jnl_all_disks_description_t req;
    std::memset(&req, 0, sizeof req);
    char disk[256] = {};
    if (!zeb_sts_ok(jnl_get_default_disk_name(disk, sizeof disk)) ||
        std::strlen(disk) >= sizeof req.dskdsc[0].dde_disk_name)
        return false;
    req.nr_disks = 1;
    std::memcpy(req.dskdsc[0].dde_disk_name, disk, std::strlen(disk));
    req.dskdsc[0].dde_disk_name_length = (uint32_t)std::strlen(disk);
    req.dskdsc[0].dde_desi_nr_blox = kJournalBlocks;
    req.dskdsc[0].dde_maxi_nr_blox = kJournalBlocks;
    jnl_channel_t chan = nullptr;
    if (!zeb_sts_ok(jnl_create_journal(&req)) || !zeb_sts_ok(jnl_open_journal(nullptr, 0, 1, &chan, 0)))
        return false;
    *records = 0;
    std::vector<uint8_t> part(136, 0);
    uint32_t w = 136;
    std::memcpy(part.data() + 8, &w, 4);
    std::memcpy(part.data() + 12, "PRT1", 4);
    jnl_je_id_t pjr{};
    if (!bench__write(chan, &pjr, CRM_JRC_PARTITION, nullptr, jnl_je_id_t{}, part.data(), (uint32_t)part.size()))
        return false;
    (*records)++;
    uint8_t enq[16 + kMsgSize + 1] = {};
    uint8_t vote[44] = {};
    for (uint32_t t = 0; t < kTransactions; t++) {
        uint32_t tid[7] = {t + 1, 0x1234, 0x5678, 0x9abc, 0xdef0, 0x1111, 0x2222};
        jnl_je_id_t entry{};
        for (uint32_t m = 1; m <= kMsgsPerTx; m++) {
            uint32_t f[4] = {3, 1, m, kMsgSize};
            std::memcpy(enq, f, sizeof f);
            std::memset(enq + 16, 'a' + (int)(m % 26), kMsgSize);
            if (!bench__write(chan, &entry, CRM_JRC_ENQ, tid, pjr, enq, sizeof enq))
                return false;
            (*records)++;
        }
        uint32_t csn = t + 1;
        std::memcpy(vote + 16, &csn, 4);
        vote[12] = 1;
        if (!bench__write(chan, &entry, CRM_JRC_VOTE, tid, pjr, vote, sizeof vote))
            return false;
        (*records)++;
    }
    // Closed as the ACP closes it: everything written goes to the file.
    return zeb_sts_ok(jnl_close_journal(chan));
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/zeb_bench_jdump_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    std::string why;
    if (!zeb_test_private_node_name(dir, &why)) {
        zeb_bench_fail("cif_jdump_100k", why.c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }
    setenv("ZEB_DIRECTORY", dir.c_str(), 1);
    env_set_process_role(env_role_acp);
    knl_glo_lock();
    env_all_first_calls();
    jnl_startup();
    uint32_t records = 0;
    if (!bench__make_journal(&records)) {
        zeb_bench_fail("cif_jdump_100k", "cannot write the journal");
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::string jpath;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir + "/disks"))
        if (e.is_regular_file() && e.path().string().find("/zebjnl/") != std::string::npos)
            jpath = e.path().string();
    if (jpath.empty()) {
        zeb_bench_fail("cif_jdump_100k", "no journal file");
        return 1;
    }
    std::printf("  journal of %u records, file of %llu bytes\n", (unsigned)records,
                (unsigned long long)std::filesystem::file_size(jpath));

    env_set_process_role(env_role_comserv);
    configure_output(132, 8);
    zeb_status_t status = ZEB_STS_OK;
    cifoutp_set_request_block_sink(bench__sink, nullptr);
    cifoutp_set_request_status(&status);
    const std::string out_path = dir + "/dump.txt";
    bool failed = false;

    static const zeb_bench_case_t c = {"cif_jdump_100k", ZEB_BENCH_COST, 3.0, 11, 0.1};
    zeb_bench_compare(
        c,
        [&](uint64_t n) {
            std::vector<char> buf(16384);
            double t0 = zeb_bench_cpu_now();
            for (uint64_t i = 0; i < n; i++) {
                int fd = ::open(jpath.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    return -1.0;
                uint64_t total = 0;
                for (;;) {
                    ssize_t got = ::read(fd, buf.data(), buf.size());
                    if (got <= 0)
                        break;
                    zeb_bench_keep(buf[0]);
                    total += (uint64_t)got;
                }
                ::close(fd);
                if (total == 0)
                    return -1.0;
            }
            return zeb_bench_cpu_now() - t0;
        },
        [&](uint64_t n) {
            double t0 = zeb_bench_cpu_now();
            for (uint64_t i = 0; i < n; i++) {
                bench__out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (bench__out < 0)
                    return -1.0;
                status = ZEB_STS_OK;
                bench__bytes = 0;
                (void)cifcommand_process_one_command("DUMP JOURNAL");
                cifoutp_flush_request_block();
                ::close(bench__out);
                bench__out = -1;
                if (bench__write_failed)
                    return -1.0;
                if (!zeb_sts_ok(status) && !failed) {
                    failed = true;
                    std::printf("  the dump answered %08x\n", (unsigned)status);
                }
                if (bench__bytes < kTransactions)
                    return -1.0;
            }
            return zeb_bench_cpu_now() - t0;
        });
    cifoutp_set_request_sink(nullptr, nullptr);
    std::printf("  the dump wrote %llu lines, %llu bytes\n", (unsigned long long)bench__count_lines(out_path),
                (unsigned long long)std::filesystem::file_size(out_path));
    cifoutp_set_request_status(nullptr);
    // ZEB_BENCH_KEEP=1 keeps the journal and the last dump's text, so that
    // the output of two builds can be compared byte for byte.
    if (getenv("ZEB_BENCH_KEEP") != nullptr)
        std::printf("  kept: %s (journal under disks/, the dump in dump.txt)\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    return zeb_bench_exit();
}
