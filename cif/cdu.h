/* The command-definition runtime: a command line is parsed against a
   command-table set and the routine of its syntax runs; while it runs the
   routine reads its parameters and qualifiers by name.  (Owner: cdu.cpp;
   the command language's own set is generated at build time from
   cif/commands.def, see cif/README.md.)

   The tables are constant: syntax records, entity records (parameters,
   qualifiers and keywords alike) and DISALLOW programs.  Names are kept as
   pointers, so a table set is the 64-bit form of the six-word set: the
   counts are carried for checks but the engine reads only the records. */
#ifndef ZEB_CIF_CDU_H
#define ZEB_CIF_CDU_H

#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include <cstdint>

/* A command routine: reads its command through cdu_present and
   cdu_get_value and returns a status. */
typedef zeb_status_t (*cdu_routine_t)(void);
/* Called at most once per parse with the message line of the first error. */
typedef void (*cdu_error_routine_t)(const char *message_line);

/* One syntax: a verb (records 0 .. verbs-1, in the order abbreviations are
   tried) or a nameless sub-syntax reached by a syntax change. */
struct cdu_syntax_t {
    const char *name;      /* verb in upper case; "" for a sub-syntax; NULL ends the table */
    int32_t min_length;    /* fewest characters of the verb that must be typed; 0 for a sub-syntax */
    cdu_routine_t routine; /* NULL: the syntax only leads on through keywords */
    int32_t disallow;      /* index of the first instruction of its DISALLOW program, or -1 */
    int32_t param_count;   /* positional parameters, at most 8 */
    int32_t first_param;   /* entity index of P1; Pk is first_param + k - 1 */
    int32_t qual_count;    /* qualifiers */
    int32_t first_qual;    /* entity index of the first qualifier */
};

/* Values of cdu_entity_t.first_keyword other than an index. */
#define CDU_FREE_VALUE (-1)
#define CDU_REST_OF_LINE (-42)

/* Values of cdu_entity_t.placement. */
#define CDU_PLACE_COMMAND 3
#define CDU_PLACE_POSITIONAL 2

/* One parameter, qualifier or keyword. */
struct cdu_entity_t {
    const char *name;          /* "P1".."P8", or the qualifier's / keyword's name in upper case */
    int32_t min_length;        /* fewest characters that must be typed */
    int32_t default_present;   /* 1: counts as given (defaulted) when not named */
    int32_t negatable;         /* 1: may be given with the prefix NO */
    const char *label;         /* the name a routine asks by (parameters); else the name */
    int32_t syntax_change;     /* syntax index that takes over when given, or -1 */
    int32_t value_allowed;     /* 1: takes a value */
    const char *default_value; /* default text, possibly ""; NULL exactly when no value is allowed */
    int32_t list_allowed;      /* 1: more than one value */
    int32_t value_required;    /* parameter: must be given; qualifier: must have a value */
    int32_t first_keyword;     /* entity index of the first keyword, CDU_FREE_VALUE or CDU_REST_OF_LINE */
    int32_t keyword_count;     /* number of keyword entities */
    const char *prompt;        /* describes a parameter; carried, never shown */
    int32_t placement;         /* CDU_PLACE_COMMAND (or 1), CDU_PLACE_POSITIONAL, else the latest value */
};

/* DISALLOW instruction codes; a program is evaluated in postfix order. */
enum cdu_disallow_code_t : int32_t {
    cdu_dis_present = 0, /* push 1 when the entity of `name` is present */
    cdu_dis_and = 1,
    cdu_dis_or = 2,
    cdu_dis_not = 3,
    cdu_dis_nop = 4,     /* ignored, as is every code above 6 */
    cdu_dis_two_of = 5,  /* pop `count` values, push 1 when two or more were 1 */
    cdu_dis_end = 6,     /* pop one value: the command is illegal when it is 1 */
};

/* One DISALLOW instruction.  The operand that the 32-bit form kept in the
   word after the code is held here: the entity's name (a qualifier name, a
   parameter name or label) for cdu_dis_present, the count for
   cdu_dis_two_of. */
struct cdu_disallow_t {
    int32_t code;
    int32_t count;
    const char *name;
};

/* A command-table set. */
struct cdu_table_set_t {
    int32_t syntax_count; /* records before the terminating one */
    const cdu_syntax_t *syntaxes;
    int32_t entity_count;
    const cdu_entity_t *entities;
    int32_t disallow_count; /* instructions */
    const cdu_disallow_t *disallow;
};

/* Statuses of cdu_present and cdu_get_value, compared as whole values:
   the two negative ones carry severity F (0xFF2B009A, 0xFF2C009A) whatever
   the message table registers.  The parse errors are returned with
   severity F too (ZEB_STS_FATAL). */
#define CDU_STS_PRESENT ZEB_STS_CLIPRESENT
#define CDU_STS_DEFAULTED ZEB_STS_CLIDEFAULTED
#define CDU_STS_NEGATED ZEB_STS_FATAL(ZEB_STS_CLINEGATED)
#define CDU_STS_ABSENT ZEB_STS_FATAL(ZEB_STS_CLIABSENT)

/* The largest value a routine can receive, NUL included. */
#define CDU_VALUE_SIZE 2048
/* Parses that may nest (a routine that parses and runs another line). */
#define CDU_MAX_DEPTH 10

/* Parses `line` against the set and runs the routine of its final syntax.
   Returns the routine's status, ZEB_STS_OK for an empty line or a syntax
   without routine, or the status of the first parse error (the error
   routine gets its message line).  The input routine, prompt and prompt
   routine are accepted and not used: the engine never prompts. */
zeb_status_t cdu_parse_and_dispatch(const char *line, void *input_routine, const char *prompt,
                                    void *prompt_routine, cdu_error_routine_t error_routine,
                                    int32_t syntax_count, const cdu_syntax_t *syntaxes,
                                    int32_t entity_count, const cdu_entity_t *entities,
                                    int32_t disallow_count, const cdu_disallow_t *disallow);
/* The same with a set. */
zeb_status_t cdu_parse_with(const cdu_table_set_t *set, const char *line,
                            cdu_error_routine_t error_routine);

/* Inside a routine: ZEB_STS_CLIPRESENT, ZEB_STS_CLIDEFAULTED,
   CDU_STS_NEGATED or CDU_STS_ABSENT for a parameter name ("P1"), a parameter label, a qualifier's full name
   or "$VERB". */
zeb_status_t cdu_present(const char *name);
/* Copies the next value of the entity into buffer (CDU_VALUE_SIZE bytes);
   after the last value one call gives CDU_STS_ABSENT and an empty
   buffer, and the next begins again at the first value. */
zeb_status_t cdu_get_value(const char *name, char *buffer);
/* The line of the current parse, or "no active command". */
const char *cdu_current_command_line(void);
/* Registers the component's message table (run by env_all_first_calls). */
zeb_status_t cdu_first_call(void);

/* The command language's own table set (generated). */
const cdu_table_set_t *cif_command_tables(void);

#endif
