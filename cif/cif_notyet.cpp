// The answer of every command form whose worker is not built yet.  The
// generated tables route each such form here (cif/commands.def marks them
// "notyet"), so no form of the language runs silently: it says so and the
// command fails.
#include "cif/cif_out.h"
#include "cif/cif_tables.h"

zeb_status_t cif_verb_not_available(const char *form) {
  write_formatted("%s is not available yet\n", form);
  // the command's outcome is the failure, whatever the output layer returns
  cif_signal(ZEB_STS_FUNCNOTSUP);
  return ZEB_STS_FUNCNOTSUP;
}
