// The command parser, in the same run:
//   cif_parse  a file of 100 000 command lines read and every line parsed
//              against a command-table set whose routines do nothing (the
//              workers are not run), against reading the same file and
//              cutting every line into words with a plain split on blanks
//              and tabs.  One operation is the whole file.
// The table set is the parser's test set (tests/cif_cdu/cdu_test_tables.h):
// verbs with keyword sub-syntaxes, qualifiers with values, lists, defaults
// and positional placement, DISALLOW programs, rest-of-line parameters.
#include "bench_common.h"

#include "cif/cdu.h"
#include "runtime/err.h"
#include "tests/cif_cdu/cdu_test_tables.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 100000;

const char *const kCommands[] = {
    "LIST alpha,beta,gamma/X=(1,2,3)/FULL",
    "SHOW NODE/FULL",
    "show rd",
    "SET NODE alpha",
    "CREATE JOURNAL DISK1/BLOCKS=5000 DISK2",
    "CALL show node/full ! the rest of the line",
    "CLEAR/ALL",
    "DEFP x TEXT/NOR",
    "SEND \"a quoted \"\"text\"\" with blanks\"",
    "LIST -5/NODE=n1/FORMAT=html/OUTPUT=out.txt ! comment",
    "TWO/B",
    "DEFINE/KEY",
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

double parse_run(uint64_t n)
{
    const cdu_table_set_t *set = cdut_tables();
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
    cdut_hook = nullptr; // the routines do nothing
    static const zeb_bench_case_t c = {"cif_parse", ZEB_BENCH_COST, 10.0};
    zeb_bench_compare(c, split_run, parse_run);
    if (g_errors != 0)
        zeb_bench_fail("cif_parse", "a line was refused");
    unlink(g_file.c_str());
    return zeb_bench_exit();
}
