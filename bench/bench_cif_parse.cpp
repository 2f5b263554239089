// The command parser, in the same run:
//   cif_parse  a file of 100 000 command lines read and every line parsed
//              against the command language's tables with every routine
//              replaced by one that does nothing (the workers are not run),
//              against reading the same file and cutting every line into
//              words with a plain split on blanks and tabs.  One operation
//              is the whole file.
#include "bench_common.h"

#include "cif/cdu.h"
#include "tests/cif_cdu/cdu_test_tables.h"
#include "runtime/err.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 100000;

const char *const kCommands[] = {
    "SHOW NODE/FULL",
    "sh rd",
    "SHOW RESOURCE_MANAGER",
    "SET TRANSACTION/STATE=V/NEW_STATE=DO",
    "CLEAR/X=1/Y=2",
    "CREATE FACILITY/ALL_ROLES=(A,B)",
    "SHOW NODE ! a comment",
    "HELP SHOW NODE/FULL ! all of it is the topic",
    "CREATE JOURNAL DISK1/BLOCKS=5000 DISK2",
    "INITIALIZE JOURNAL A,B/BLOCKS=7",
    "ZEB_SEND_TO_SERVER A/TYPE=SIGNED,B",
    "MODIFY JOURNAL A/BLOCKS=9 B/MAXIMUM_BLOCKS=2",
};

std::string g_file;
std::vector<char> g_buf;

bool write_file()
{
    char name[] = "/tmp/zeb_bench_cif_parse.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return false;
    std::string all;
    for (int i = 0; i < kLines; i++) {
        all += kCommands[i % (sizeof kCommands / sizeof kCommands[0])];
        all += '\n';
    }
    bool ok = write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
    close(fd);
    g_file = name;
    g_buf.resize(all.size() + 1);
    return ok;
}

// Reads the whole file into g_buf, NUL-ended; its length or -1.
long read_file()
{
    FILE *f = std::fopen(g_file.c_str(), "rb");
    if (f == nullptr)
        return -1;
    size_t n = std::fread(g_buf.data(), 1, g_buf.size() - 1, f);
    std::fclose(f);
    g_buf[n] = '\0';
    return static_cast<long>(n);
}

// Calls fn(line) for every line of the buffer, each NUL-ended in place.
template <typename F> void each_line(long len, F fn)
{
    char *p = g_buf.data();
    char *end = p + len;
    while (p < end) {
        char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr)
            nl = end;
        *nl = '\0';
        fn(p);
        p = nl + 1;
    }
}

double split_run(uint64_t n)
{
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        long len = read_file();
        if (len < 0)
            return -1;
        uint64_t words = 0;
        each_line(len, [&](char *line) {
            char *save = nullptr;
            for (char *w = strtok_r(line, " \t", &save); w != nullptr; w = strtok_r(nullptr, " \t", &save))
                words += std::strlen(w);
        });
        zeb_bench_keep(words);
        zeb_bench_clobber();
    }
    return zeb_bench_cpu_now() - t0;
}

int g_errors;
void on_error(const char *) { g_errors++; }

zeb_status_t do_nothing(void) { return ZEB_STS_OK; }

// The command language's tables, every routine replaced by do_nothing.
const cdu_table_set_t *tables(void)
{
    return cdu_test_real_tables_routed(do_nothing);
}

double parse_run(uint64_t n)
{
    const cdu_table_set_t *set = tables();
    double t0 = zeb_bench_cpu_now();
    for (uint64_t i = 0; i < n; i++) {
        long len = read_file();
        if (len < 0)
            return -1;
        uint64_t ok = 0;
        each_line(len, [&](char *line) { ok += zeb_sts_ok(cdu_parse_with(set, line, on_error)); });
        if (ok != kLines)
            return -1;
        zeb_bench_keep(ok);
        zeb_bench_clobber();
    }
    return zeb_bench_cpu_now() - t0;
}

} // namespace

int main()
{
    zeb_bench_pin_cpu(0);
    if (!zeb_sts_ok(err_first_call()) || !zeb_sts_ok(zeb_first_call()) || !zeb_sts_ok(cdu_first_call()) ||
        !write_file()) {
        zeb_bench_fail("cif_parse", "set-up failed");
        return zeb_bench_exit();
    }
    for (const char *line : kCommands) {
        if (!zeb_sts_ok(cdu_parse_with(tables(), line, on_error))) {
            std::printf("  refused: %s\n", line);
            zeb_bench_fail("cif_parse", "a line of the file is refused");
            return zeb_bench_exit();
        }
    }
    static const zeb_bench_case_t c = {"cif_parse", ZEB_BENCH_COST, 10.0};
    zeb_bench_compare(c, split_run, parse_run);
    if (g_errors != 0)
        zeb_bench_fail("cif_parse", "a line was refused");
    unlink(g_file.c_str());
    return zeb_bench_exit();
}
