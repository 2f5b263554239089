// cifshow_tabcheck: checks the SHOW column tables against the information
// classes they are requested from.  Every fetched field path of a table
// must be an item of its class, as the class's own item check decides; a
// fault prints the table, the column's label and the field, and the program
// exits 1, so that a table naming a field its class does not have fails the
// build.
//
//   cifshow_tabcheck                      every table of the library
//   cifshow_tabcheck CLASS FIELD...       one table of the given fields
//                                         (columns labelled by their field)
//
// It runs as a command server would (the classes' record types are those
// of the node's daemons), in a private, empty node root.
#include "mgmt/cif_show_tab.h"

#include "runtime/env.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string tabcheck_root;

int tabcheck_remove(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

void tabcheck_cleanup()
{
    if (!tabcheck_root.empty())
        nftw(tabcheck_root.c_str(), tabcheck_remove, 16, FTW_DEPTH | FTW_PHYS);
}

void tabcheck_report(const cifshow_tab_entry_t *entry, uint32_t index, const char *label, const char *field,
                     const char *what, void *)
{
    if (label[0] == '\0')
        std::fprintf(stderr, "cifshow_tabcheck: table %s, column %u (no label): field \"%s\" %s (class %s)\n",
                     entry->name, (unsigned)index, field, what, entry->infcla != nullptr ? entry->infcla : "none");
    else
        std::fprintf(stderr, "cifshow_tabcheck: table %s, column \"%s\": field \"%s\" %s (class %s)\n", entry->name,
                     label, field, what, entry->infcla != nullptr ? entry->infcla : "none");
}

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/zeb_tabcheck.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("cifshow_tabcheck: mkdtemp");
        return 2;
    }
    tabcheck_root = tmpl;
    std::atexit(tabcheck_cleanup);
    setenv("ZEB_DIRECTORY", tmpl, 1);
    env_set_process_role(env_role_comserv);
    env_all_first_calls();

    uint32_t faults = 0;
    uint32_t tables = 0;
    if (argc >= 2) {
        std::vector<cifshow_column_t> cols;
        for (int i = 2; i < argc; i++) {
            cifshow_column_t c{};
            c.label = argv[i];
            c.field = argv[i];
            c.fetched = 1;
            c.qual_mask = CIFSHOW_M_ALL;
            cols.push_back(c);
        }
        cols.push_back(cifshow_column_t{});
        const cifshow_tab_entry_t entry{"(command line)", argv[1], cols.data(), 0};
        faults = cifshow_tab_check(&entry, tabcheck_report, nullptr);
        tables = 1;
    } else {
        for (const cifshow_tab_entry_t *e = cifshow_tab_all; e->name != nullptr; e++, tables++)
            faults += cifshow_tab_check(e, tabcheck_report, nullptr);
    }
    if (faults != 0) {
        std::fprintf(stderr, "cifshow_tabcheck: %u fault(s) in %u table(s)\n", (unsigned)faults, (unsigned)tables);
        return 1;
    }
    std::printf("cifshow_tabcheck: %u table(s) checked\n", (unsigned)tables);
    return 0;
}
