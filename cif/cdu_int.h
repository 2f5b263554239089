/* Private records of the command-definition runtime (cdu.cpp).

   A parse context lives from the entry of cdu_parse_and_dispatch to its
   return; ten of them are static so that a routine may parse and run
   another line.  Every name and value of a command is copied once into the
   context's 2,048-byte pool; the value nodes and qualifier records come
   from small fixed arenas of the same context and are all dropped together
   when the parse ends, so nothing a query hands out outlives the routine. */
#ifndef ZEB_CIF_CDU_INT_H
#define ZEB_CIF_CDU_INT_H

#include "cif/cdu.h"

#include <cstddef>
#include <cstdint>

/* Pool of names and values of one command. */
#define CDU_POOL_SIZE 2048
/* Slot 0 is the command itself, slots 1 to 8 the parameters P1 to P8. */
#define CDU_MAX_PARAMS 8
#define CDU_SLOTS (CDU_MAX_PARAMS + 1)
/* Every value holds at least its NUL in the pool, so the pool bounds the
   value nodes; a qualifier given on the line holds at least its name, a
   defaulted one holds nothing, hence the margin for defaults. */
#define CDU_MAX_VALUE_NODES CDU_POOL_SIZE
#define CDU_MAX_QUALIFIERS (CDU_POOL_SIZE / 2 + 512)
#define CDU_STACK_SIZE 100

/* One value of a qualifier. */
struct cdu_qvalue_t {
    cdu_qvalue_t *next;
    const char *text; /* in the pool */
};

/* A qualifier as given (or defaulted) on one value node. */
struct cdu_qualifier_t {
    cdu_qualifier_t *next;
    const char *name;       /* the entity's full name */
    int32_t entity;         /* index of its entity record */
    zeb_status_t status;    /* CDU_STS_PRESENT, CDU_STS_DEFAULTED or CDU_STS_NEGATED */
    int32_t value_count;
    cdu_qvalue_t *values;
    cdu_qvalue_t *last_value;
    cdu_qvalue_t *cursor;   /* the value returned last */
    int restart;            /* 1: the next cdu_get_value starts at the first value */
};

/* One value of a parameter (slot 0 has one without text: the command). */
struct cdu_value_node_t {
    cdu_value_node_t *next;
    const char *text; /* in the pool; NULL for slot 0 */
    int32_t qual_count;
    cdu_qualifier_t *quals;
    cdu_qualifier_t *last_qual;
};

struct cdu_slot_t {
    char name[32];       /* "P0" .. "P8"; "" while the slot is unused */
    const char *label;   /* the entity's label; slot 0: its own name */
    int32_t value_count;
    zeb_status_t status; /* CDU_STS_PRESENT or CDU_STS_DEFAULTED */
    cdu_value_node_t *values;
    cdu_value_node_t *last_value;
    cdu_value_node_t *cursor; /* current value: where qualifier look-ups start */
    int restart;
};

/* The tokenizer's position in one text (the line, or a default value). */
struct cdu_lexer_t {
    const char *text;
    size_t len;
    size_t pos;
};

struct cdu_context_t {
    const cdu_syntax_t *syntaxes;
    int32_t syntax_count; /* checks only; 0 or less: not known */
    const cdu_entity_t *entities;
    int32_t entity_count;
    const cdu_disallow_t *disallow;
    int32_t disallow_count;
    int active;
    const cdu_syntax_t *verb;
    const cdu_syntax_t *syntax; /* current syntax */
    int32_t param_count;        /* parameters seen so far */
    cdu_slot_t slots[CDU_SLOTS];
    int32_t current_param;
    char pool[CDU_POOL_SIZE];
    int32_t pool_fill;
    int syntax_changed;
    cdu_error_routine_t error_routine;
    int32_t stack[CDU_STACK_SIZE];
    int32_t stack_index; /* CDU_STACK_SIZE when empty; a push decrements */
    const char *line;
    cdu_lexer_t lex;
    char token[CDU_POOL_SIZE]; /* text of the latest quoted string, quotes undone */
    cdu_value_node_t value_nodes[CDU_MAX_VALUE_NODES];
    int32_t value_node_fill;
    cdu_qvalue_t qvalues[CDU_MAX_VALUE_NODES];
    int32_t qvalue_fill;
    cdu_qualifier_t qualifiers[CDU_MAX_QUALIFIERS];
    int32_t qualifier_fill;
};

#endif
