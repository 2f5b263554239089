// The command parser on arbitrary bytes as a command line (what an operator
// types, a command file holds or a web page sends), against the parser's
// test table set.  Each routine that runs asks for every name of the set
// (parameters by name and label, qualifiers, keywords, "$VERB") with both
// queries and walks every value; a routine reached through NEST parses its
// rest of line again, so nested parses and the depth limit are fuzzed too.
// Checks: a refused line calls the error routine exactly once with a
// non-empty message line and a status of severity F, a line that ran calls
// it never; every value fits the caller's buffer; no context stays in use.
// Byte 0: bit 0 lets NEST parse its line again; the rest is the line (up to
// a NUL).
#include "cif/cdu.h"
#include "runtime/err.h"
#include "tests/cif_cdu/cdu_test_tables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fuzz__errors;
int fuzz__nest;

void fuzz__on_error(const char *line)
{
    if (line == nullptr || line[0] == '\0')
        abort();
    fuzz__errors++;
}

void fuzz__ask(const char *name)
{
    char buf[CDU_VALUE_SIZE + 16];
    std::memset(buf + CDU_VALUE_SIZE, 0x5a, 16);
    (void)cdu_present(name);
    for (int i = 0; i < 3000; i++) {
        zeb_status_t s = cdu_get_value(name, buf);
        if (std::memchr(buf, '\0', CDU_VALUE_SIZE) == nullptr || buf[CDU_VALUE_SIZE] != 0x5a)
            abort();
        if (s == CDU_STS_ABSENT || s == CDU_STS_NEGATED)
            return;
    }
    abort(); // a walk that never ends
}

zeb_status_t fuzz__routine(int tag)
{
    const cdu_table_set_t *set = cdut_tables();
    fuzz__ask("$VERB");
    for (int k = 0; k <= 9; k++) {
        char p[4] = {'P', static_cast<char>('0' + k), '\0', '\0'};
        fuzz__ask(p);
    }
    for (int32_t i = 0; i < set->entity_count; i++) {
        fuzz__ask(set->entities[i].name);
        fuzz__ask(set->entities[i].label);
    }
    if (tag == cdut_nest && fuzz__nest) {
        char inner[CDU_VALUE_SIZE];
        // the inner parse's first error is the only one reported
        if (cdu_get_value("COMMAND_LINE", inner) == CDU_STS_PRESENT)
            return cdu_parse_with(set, inner, fuzz__on_error);
    }
    return ZEB_STS_OK;
}

bool fuzz__started;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz__started) {
        if (!zeb_sts_ok(err_first_call()) || !zeb_sts_ok(zeb_first_call()) || !zeb_sts_ok(cdu_first_call()))
            abort();
        fuzz__started = true;
    }
    if (size == 0)
        return 0;
    fuzz__nest = data[0] & 1;
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    cdut_hook = fuzz__routine;
    fuzz__errors = 0;
    zeb_status_t s = cdu_parse_with(cdut_tables(), line.c_str(), fuzz__on_error);
    cdut_hook = nullptr;
    if (zeb_sts_ok(s) ? fuzz__errors != 0 : (fuzz__errors != 1 || ZEB_STS_SEV(s) != ZEB_SEV_F))
        abort();
    if (std::strcmp(cdu_current_command_line(), "no active command") != 0)
        abort();
    return 0;
}
