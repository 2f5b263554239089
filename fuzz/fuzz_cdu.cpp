// The command parser on arbitrary bytes as a command line (what an operator
// types, a command file holds or a web page sends), against the parser's
// test table set or the command language's own tables (with every routine
// replaced, so that no worker runs).  Each routine that runs asks for every name of the set
// (parameters by name and label, qualifiers, keywords, "$VERB") with both
// queries and walks every value; a routine reached through NEST parses its
// rest of line again, so nested parses and the depth limit are fuzzed too.
// Checks: a refused line calls the error routine exactly once with a
// non-empty message line and a status of severity F, a line that ran calls
// it never; every value fits the caller's buffer; no context stays in use.
// Byte 0: bit 0 lets NEST parse its line again, bit 1 takes the command
// language's tables; the rest is the line (up to a NUL).
#include "cif/cdu.h"
#include "runtime/err.h"
#include "tests/cif_cdu/cdu_test_tables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

int fuzz__errors;
int fuzz__nest;
const cdu_table_set_t *fuzz__set; // the set being parsed
const std::vector<std::string> *fuzz__names; // every distinct name and label of it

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
    // "$VERB" is no walk: every call gives the verb
    int calls = std::strcmp(name, "$VERB") == 0 ? 1 : 3000;
    for (int i = 0; i < calls; i++) {
        zeb_status_t s = cdu_get_value(name, buf);
        if (std::memchr(buf, '\0', CDU_VALUE_SIZE) == nullptr || buf[CDU_VALUE_SIZE] != 0x5a)
            abort();
        if (s == CDU_STS_ABSENT || s == CDU_STS_NEGATED)
            return;
    }
    if (calls > 1)
        abort(); // a walk that never ends
}

std::vector<std::string> fuzz__names_of(const cdu_table_set_t *set)
{
    std::set<std::string> names = {"$VERB"};
    for (int k = 0; k <= 9; k++)
        names.insert("P" + std::to_string(k));
    for (int32_t i = 0; i < set->entity_count; i++) {
        if (set->entities[i].name != nullptr)
            names.insert(set->entities[i].name);
        if (set->entities[i].label != nullptr)
            names.insert(set->entities[i].label);
    }
    return std::vector<std::string>(names.begin(), names.end());
}

zeb_status_t fuzz__routine(int tag)
{
    const cdu_table_set_t *set = fuzz__set;
    for (const std::string &name : *fuzz__names)
        fuzz__ask(name.c_str());
    if (tag == cdut_nest && fuzz__nest) {
        char inner[CDU_VALUE_SIZE];
        // the inner parse's first error is the only one reported
        if (set == cdut_tables() && cdu_get_value("COMMAND_LINE", inner) == CDU_STS_PRESENT)
            return cdu_parse_with(set, inner, fuzz__on_error);
    }
    return ZEB_STS_OK;
}

zeb_status_t fuzz__real_routine(void) { return fuzz__routine(-1); }

// The command language's tables with fuzz__real_routine for every routine.
const cdu_table_set_t *fuzz__real_tables(void)
{
    return cdu_test_real_tables_routed(fuzz__real_routine);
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
    static const std::vector<std::string> test_names = fuzz__names_of(cdut_tables());
    static const std::vector<std::string> real_names = fuzz__names_of(fuzz__real_tables());
    bool real = (data[0] & 2) != 0;
    fuzz__set = real ? fuzz__real_tables() : cdut_tables();
    fuzz__names = real ? &real_names : &test_names;
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    cdut_hook = fuzz__routine;
    fuzz__errors = 0;
    zeb_status_t s = cdu_parse_with(fuzz__set, line.c_str(), fuzz__on_error);
    cdut_hook = nullptr;
    if (zeb_sts_ok(s) ? fuzz__errors != 0 : (fuzz__errors != 1 || ZEB_STS_SEV(s) != ZEB_SEV_F))
        abort();
    if (std::strcmp(cdu_current_command_line(), "no active command") != 0)
        abort();
    return 0;
}
