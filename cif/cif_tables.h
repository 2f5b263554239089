/* What the generated command tables provide besides cif_command_tables
   (cif/cdu.h), and the answer of every command whose worker is not built.
   (Owners: the generated cif_tables.cpp, cif_notyet.cpp; the source is
   cif/commands.def, see cif/README.md "The command tables".) */
#ifndef ZEB_CIF_TABLES_H
#define ZEB_CIF_TABLES_H

#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include <cstdint>

/* 1 when `name` names a secret qualifier (its value is a password or the
   like): the whole name or an abbreviation of at least its minimum length,
   in any case, without the slash.  The history, SHOW HISTORY, the
   operator log and argument vectors mask the values of such qualifiers. */
int cif_is_secret_qualifier(const char *name);
/* 1 when entity `index` of the command tables is a secret qualifier. */
int cif_is_secret_entity(int32_t index);
/* Length of the DISALLOW programs counted in words (an instruction with an
   operand counts two). */
int32_t cif_table_disallow_words(void);

/* The routine of a command form whose worker is not built: writes
   "<FORM> is not available yet" and signals ZEB_STS_FUNCNOTSUP, which it
   returns (a failure). */
zeb_status_t cif_verb_not_available(const char *form);

#endif
