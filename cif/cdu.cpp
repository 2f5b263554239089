// The command-definition runtime: one command line is cut into elements,
// matched against a command-table set (verb, keywords, qualifiers with
// abbreviation and negation, placement, defaults, DISALLOW rules) and the
// routine of its final syntax runs; while it runs, the routine reads its
// command through cdu_present and cdu_get_value.
//
// Contexts are static and process-wide, without a lock: parsing runs only
// on the thread that holds the process's global lock, and so do the
// queries of the routine it calls.
#include "cif/cdu.h"
#include "cif/cdu_int.h"

#include "runtime/env_sbs.h"
#include "runtime/err.h"

#include <cstdio>
#include <cstring>

namespace {

cdu_context_t cdu__contexts[CDU_MAX_DEPTH];
// Index of the innermost context in use, -1 when none.
int32_t cdu_calstaidx = -1;
cdu_context_t *cdu__current;
// Set by the first error of a parse so that only the innermost, first
// message reaches an error routine.
int cdu__error_reported;

// Kinds of token.
enum cdu__tok_t : int32_t {
    cdu__tok_end,
    cdu__tok_word,
    cdu__tok_quoted,
    cdu__tok_lparen,
    cdu__tok_rparen,
    cdu__tok_comma,
    cdu__tok_comment,
    cdu__tok_equal,
    cdu__tok_slash,
    cdu__tok_hyphen,
};

struct cdu__token_t {
    int32_t kind;
    size_t start; // offset in the lexer's text
    const char *text;
    size_t len;
};

// Kinds of element.
enum cdu__elem_t : int32_t {
    cdu__elem_qualifier = 1,
    cdu__elem_parameter = 2,
    cdu__elem_continuation = 3,
};

struct cdu__element_t {
    int32_t kind;
    const char *name;   // qualifiers: upper-cased, in the pool
    const char *values; // consecutive NUL-ended texts in the pool
    int32_t count;
    size_t start;       // offset of the element in the line
};

inline char cdu__upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The characters that end a word.
struct cdu__word_end_table_t {
    bool end[256];
    constexpr cdu__word_end_table_t() : end()
    {
        const char ends[] = " \t(),!=/";
        for (const char *c = ends; *c != '\0'; c++)
            end[static_cast<unsigned char>(*c)] = true;
    }
};
constexpr cdu__word_end_table_t cdu__word_ends;

inline bool cdu__word_end(char c) { return cdu__word_ends.end[static_cast<unsigned char>(c)]; }

const char *cdu__next_text(const char *p) { return p + std::strlen(p) + 1; }

// ---- errors ----

// The message line of a status with its argument.  The line shows the
// severity the status is returned with (F), not the one its message table
// registers: "%ZEB-F-IVVERB, ...".
size_t cdu__format(char *line, size_t size, zeb_status_t sts, const char *arg)
{
    size_t n = err_format_message(line, size, sts, arg);
    char *dash = line[0] == '%' ? std::strchr(line, '-') : nullptr;
    if (dash != nullptr && dash[1] != '\0' && dash[2] == '-')
        dash[1] = "WSEIF???"[ZEB_STS_SEV(sts)];
    return n;
}

// Reports the first error of the parse to the context's error routine and
// returns the status in its fatal form.
zeb_status_t cdu__fail(cdu_context_t *ctx, zeb_status_t status, const char *arg = "")
{
    zeb_status_t sts = ZEB_STS_FATAL(status);
    if (cdu__error_reported)
        return sts;
    cdu__error_reported = 1;
    char line[CDU_VALUE_SIZE];
    cdu__format(line, sizeof line, sts, arg != nullptr ? arg : "");
    if (ctx->error_routine != nullptr)
        ctx->error_routine(line);
    return sts;
}

// A fault of the tables themselves (a DISALLOW program that over- or
// underflows its stack, an index outside the set): the command is refused
// with the internal-error status and the reason on the message line.
zeb_status_t cdu__internal(cdu_context_t *ctx, const char *what)
{
    zeb_status_t sts = ZEB_STS_FATAL(ZEB_STS_BUGCHECK);
    if (cdu__error_reported)
        return sts;
    cdu__error_reported = 1;
    char line[CDU_VALUE_SIZE];
    size_t n = cdu__format(line, sizeof line, sts, "");
    std::snprintf(line + n, sizeof line - n, " - %s", what);
    if (ctx->error_routine != nullptr)
        ctx->error_routine(line);
    return sts;
}

// ---- tables ----

const cdu_entity_t *cdu__entity(const cdu_context_t *ctx, int32_t index)
{
    if (index < 0 || (ctx->entity_count > 0 && index >= ctx->entity_count))
        return nullptr;
    return &ctx->entities[index];
}

const cdu_syntax_t *cdu__syntax(const cdu_context_t *ctx, int32_t index)
{
    if (index < 0 || (ctx->syntax_count > 0 && index > ctx->syntax_count))
        return nullptr;
    return &ctx->syntaxes[index];
}

// A syntax change named by an entity; an index outside the set is ignored.
void cdu__change_syntax(cdu_context_t *ctx, int32_t index)
{
    if (index < 0)
        return;
    const cdu_syntax_t *s = cdu__syntax(ctx, index);
    if (s == nullptr || s->name == nullptr)
        return;
    ctx->syntax = s;
    ctx->syntax_changed = 1;
}

// ---- pool and arenas ----

// Copies len bytes and a NUL into the pool; NULL when they do not fit.
char *cdu__pool_add(cdu_context_t *ctx, const char *text, size_t len)
{
    if (len >= static_cast<size_t>(CDU_POOL_SIZE - ctx->pool_fill))
        return nullptr;
    char *p = ctx->pool + ctx->pool_fill;
    if (len > 0)
        std::memcpy(p, text, len);
    p[len] = '\0';
    ctx->pool_fill += static_cast<int32_t>(len + 1);
    return p;
}

cdu_value_node_t *cdu__new_value_node(cdu_context_t *ctx, const char *text)
{
    if (ctx->value_node_fill >= CDU_MAX_VALUE_NODES)
        return nullptr;
    cdu_value_node_t *n = &ctx->value_nodes[ctx->value_node_fill++];
    n->next = nullptr;
    n->text = text;
    n->qual_count = 0;
    n->quals = nullptr;
    n->last_qual = nullptr;
    return n;
}

cdu_qvalue_t *cdu__new_qvalue(cdu_context_t *ctx, const char *text)
{
    if (ctx->qvalue_fill >= CDU_MAX_VALUE_NODES)
        return nullptr;
    cdu_qvalue_t *v = &ctx->qvalues[ctx->qvalue_fill++];
    v->next = nullptr;
    v->text = text;
    return v;
}

// ---- tokens ----

// The next token of the lexer's text.  A quoted string is copied, its
// doubled quotes undone, into qbuf (CDU_POOL_SIZE bytes).  A token longer
// than the pool could ever hold is refused (CMDTOOLON).
zeb_status_t cdu__next_token(cdu_lexer_t *lx, char *qbuf, cdu__token_t *t)
{
    const char *s = lx->text;
    size_t n = lx->len;
    size_t i = lx->pos;
    while (i < n && (s[i] == ' ' || s[i] == '\t'))
        i++;
    t->start = i;
    t->text = s + i;
    t->len = 0;
    if (i >= n) {
        t->kind = cdu__tok_end;
        lx->pos = i;
        return ZEB_STS_OK;
    }
    char c = s[i];
    int32_t kind = -1;
    switch (c) {
    case '(': kind = cdu__tok_lparen; break;
    case ')': kind = cdu__tok_rparen; break;
    case ',': kind = cdu__tok_comma; break;
    case '!': kind = cdu__tok_comment; break;
    case '=': kind = cdu__tok_equal; break;
    case '/': kind = cdu__tok_slash; break;
    case '-':
        // A hyphen before a digit begins a word: negative numbers are values.
        if (!(i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9'))
            kind = cdu__tok_hyphen;
        break;
    default: break;
    }
    if (kind >= 0) {
        t->kind = kind;
        t->len = 1;
        lx->pos = i + 1;
        return ZEB_STS_OK;
    }
    if (c == '"') {
        size_t out = 0;
        i++;
        while (i < n) {
            if (s[i] == '"') {
                if (i + 1 < n && s[i + 1] == '"') {
                    i++; // a doubled quote stands for one
                } else {
                    i++;
                    break;
                }
            }
            if (out >= CDU_POOL_SIZE - 1) {
                lx->pos = n;
                return ZEB_STS_CMDTOOLON;
            }
            qbuf[out++] = s[i++];
        }
        qbuf[out] = '\0';
        t->kind = cdu__tok_quoted;
        t->text = qbuf;
        t->len = out;
        lx->pos = i;
        return ZEB_STS_OK;
    }
    size_t j = i;
    while (j < n && !cdu__word_end(s[j]))
        j++;
    t->kind = cdu__tok_word;
    t->len = j - i;
    lx->pos = j;
    if (t->len >= CDU_POOL_SIZE)
        return ZEB_STS_CMDTOOLON;
    return ZEB_STS_OK;
}

// The text a message shows for a token.
const char *cdu__token_text(cdu_context_t *ctx, const cdu__token_t *t, char *buf, size_t size)
{
    (void)ctx;
    size_t len = t->len < size - 1 ? t->len : size - 1;
    std::memcpy(buf, t->text, len);
    buf[len] = '\0';
    return buf;
}

zeb_status_t cdu__token(cdu_context_t *ctx, cdu__token_t *t)
{
    zeb_status_t sts = cdu__next_token(&ctx->lex, ctx->token, t);
    if (!zeb_sts_ok(sts))
        return cdu__fail(ctx, sts);
    return ZEB_STS_OK;
}

// ---- elements ----

zeb_status_t cdu__add_text(cdu_context_t *ctx, cdu__element_t *el, const char *text, size_t len)
{
    char *p = cdu__pool_add(ctx, text, len);
    if (p == nullptr)
        return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
    if (el->count == 0)
        el->values = p;
    el->count++;
    return ZEB_STS_OK;
}

inline bool cdu__is_value(const cdu__token_t &t) { return t.kind == cdu__tok_word || t.kind == cdu__tok_quoted; }

// After a first value: further values while commas follow; a comma right
// after a comma stands for an empty value.
zeb_status_t cdu__more_values(cdu_context_t *ctx, cdu__element_t *el)
{
    for (;;) {
        cdu__token_t t;
        zeb_status_t sts = cdu__token(ctx, &t);
        if (!zeb_sts_ok(sts))
            return sts;
        if (t.kind != cdu__tok_comma) {
            ctx->lex.pos = t.start; // put back
            return ZEB_STS_OK;
        }
        for (;;) {
            sts = cdu__token(ctx, &t);
            if (!zeb_sts_ok(sts))
                return sts;
            if (t.kind != cdu__tok_comma)
                break;
            sts = cdu__add_text(ctx, el, "", 0);
            if (!zeb_sts_ok(sts))
                return sts;
        }
        if (!cdu__is_value(t))
            return cdu__fail(ctx, ZEB_STS_VALREQ);
        sts = cdu__add_text(ctx, el, t.text, t.len);
        if (!zeb_sts_ok(sts))
            return sts;
    }
}

// "(" seen: values up to ")".  After a value one token follows: ")" ends
// the list, anything else is the separator before the next value.
zeb_status_t cdu__value_list(cdu_context_t *ctx, cdu__element_t *el)
{
    for (;;) {
        cdu__token_t t;
        zeb_status_t sts = cdu__token(ctx, &t);
        if (!zeb_sts_ok(sts))
            return sts;
        if (t.kind == cdu__tok_comma) {
            sts = cdu__add_text(ctx, el, "", 0);
            if (!zeb_sts_ok(sts))
                return sts;
            continue;
        }
        if (!cdu__is_value(t))
            return cdu__fail(ctx, ZEB_STS_VALREQ); // "()", "(A,)", end of line
        sts = cdu__add_text(ctx, el, t.text, t.len);
        if (!zeb_sts_ok(sts))
            return sts;
        sts = cdu__token(ctx, &t);
        if (!zeb_sts_ok(sts))
            return sts;
        if (t.kind == cdu__tok_rparen)
            return ZEB_STS_OK;
        if (t.kind == cdu__tok_end)
            return cdu__fail(ctx, ZEB_STS_VALREQ);
    }
}

// Reads one element; ZEB_STS_CDUEOF (not reported) at "!" or the end.
zeb_status_t cdu__read_element(cdu_context_t *ctx, cdu__element_t *el)
{
    el->kind = 0;
    el->name = nullptr;
    el->values = nullptr;
    el->count = 0;
    cdu__token_t t;
    zeb_status_t sts = cdu__token(ctx, &t);
    if (!zeb_sts_ok(sts))
        return sts;
    el->start = t.start;
    char shown[64];
    switch (t.kind) {
    case cdu__tok_end:
    case cdu__tok_comment:
        return ZEB_STS_CDUEOF;
    case cdu__tok_word:
    case cdu__tok_quoted:
        el->kind = cdu__elem_parameter;
        sts = cdu__add_text(ctx, el, t.text, t.len);
        return zeb_sts_ok(sts) ? cdu__more_values(ctx, el) : sts;
    case cdu__tok_comma:
        el->kind = cdu__elem_continuation;
        sts = cdu__token(ctx, &t);
        if (!zeb_sts_ok(sts))
            return sts;
        if (!cdu__is_value(t))
            return cdu__fail(ctx, ZEB_STS_PARMDEL, cdu__token_text(ctx, &t, shown, sizeof shown));
        sts = cdu__add_text(ctx, el, t.text, t.len);
        return zeb_sts_ok(sts) ? cdu__more_values(ctx, el) : sts;
    case cdu__tok_slash:
    case cdu__tok_hyphen: {
        el->kind = cdu__elem_qualifier;
        sts = cdu__token(ctx, &t);
        if (!zeb_sts_ok(sts))
            return sts;
        if (t.kind != cdu__tok_word)
            return cdu__fail(ctx, ZEB_STS_NOKEYW);
        char *name = cdu__pool_add(ctx, t.text, t.len);
        if (name == nullptr)
            return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
        for (char *p = name; *p != '\0'; p++)
            *p = cdu__upper(*p);
        el->name = name;
        sts = cdu__token(ctx, &t);
        if (!zeb_sts_ok(sts))
            return sts;
        if (t.kind != cdu__tok_equal) {
            ctx->lex.pos = t.start;
            return ZEB_STS_OK;
        }
        sts = cdu__token(ctx, &t);
        if (!zeb_sts_ok(sts))
            return sts;
        if (cdu__is_value(t))
            return cdu__add_text(ctx, el, t.text, t.len);
        if (t.kind == cdu__tok_lparen)
            return cdu__value_list(ctx, el);
        return cdu__fail(ctx, ZEB_STS_VALREQ);
    }
    default: // "=", "(" or ")" where an element begins
        return cdu__fail(ctx, ZEB_STS_PARMDEL, cdu__token_text(ctx, &t, shown, sizeof shown));
    }
}

// ---- matching ----

// Length that must agree: the typed length when it is below the larger of
// the minimum and 4, else that larger value (characters beyond it are not
// looked at).
size_t cdu__match_length(size_t typed, int32_t min_length)
{
    size_t floor = min_length > 4 ? static_cast<size_t>(min_length) : 4u;
    return typed < floor ? typed : floor;
}

// The first l characters of name equal those of typed (name at least l
// long).  Most names differ in their first character, so this stops there.
bool cdu__abbrev_matches(const char *name, const char *typed, size_t l)
{
    for (size_t i = 0; i < l; i++)
        if (name[i] != typed[i] || name[i] == '\0')
            return false;
    return true;
}

// The verb: the first one in table order that matches.
zeb_status_t cdu__match_verb(cdu_context_t *ctx, const char *typed, const cdu_syntax_t **verb)
{
    size_t len = std::strlen(typed);
    for (int32_t i = 0; ctx->syntaxes[i].name != nullptr; i++) {
        if (ctx->syntax_count > 0 && i >= ctx->syntax_count)
            break;
        const cdu_syntax_t *s = &ctx->syntaxes[i];
        if (s->name[0] == '\0')
            continue; // sub-syntaxes are reached only through keywords
        size_t l = cdu__match_length(len, s->min_length);
        if (!cdu__abbrev_matches(s->name, typed, l))
            continue;
        if (static_cast<int64_t>(l) < s->min_length)
            return cdu__fail(ctx, ZEB_STS_ABVERB);
        *verb = s;
        return ZEB_STS_OK;
    }
    return cdu__fail(ctx, ZEB_STS_IVVERB, typed);
}

// A qualifier of the current syntax, without reporting: IVQUAL when none
// matches, ABKEYW when the first match is typed too short.
zeb_status_t cdu__find_qualifier(const cdu_context_t *ctx, const char *typed, int32_t *index)
{
    const cdu_syntax_t *s = ctx->syntax;
    size_t len = std::strlen(typed);
    for (int32_t k = 0; k < s->qual_count; k++) {
        const cdu_entity_t *e = cdu__entity(ctx, s->first_qual + k);
        if (e == nullptr || e->name == nullptr)
            continue;
        size_t l = cdu__match_length(len, e->min_length);
        if (!cdu__abbrev_matches(e->name, typed, l))
            continue;
        if (static_cast<int64_t>(l) < e->min_length)
            return ZEB_STS_ABKEYW;
        *index = s->first_qual + k;
        return ZEB_STS_OK;
    }
    return ZEB_STS_IVQUAL;
}

// The qualifier named `typed`, with the NO prefix tried only when the full
// name matches nothing at all.
zeb_status_t cdu__match_qualifier(cdu_context_t *ctx, const char *typed, int32_t *index, int *negated)
{
    *negated = 0;
    zeb_status_t sts = cdu__find_qualifier(ctx, typed, index);
    if (sts == ZEB_STS_IVQUAL && typed[0] == 'N' && typed[1] == 'O') {
        sts = cdu__find_qualifier(ctx, typed + 2, index);
        if (zeb_sts_ok(sts))
            *negated = 1;
    }
    if (!zeb_sts_ok(sts))
        return cdu__fail(ctx, sts, typed);
    if (*negated && !ctx->entities[*index].negatable)
        return cdu__fail(ctx, ZEB_STS_NOTNEG, typed);
    return ZEB_STS_OK;
}

// One value against the entity's keywords: every typed character must
// agree (no 4-character rule).
zeb_status_t cdu__match_keyword(cdu_context_t *ctx, const cdu_entity_t *e, const char *value,
                                const cdu_entity_t **keyword)
{
    char up[CDU_POOL_SIZE];
    size_t len = std::strlen(value);
    if (len >= sizeof up)
        len = sizeof up - 1;
    for (size_t i = 0; i < len; i++)
        up[i] = cdu__upper(value[i]);
    up[len] = '\0';
    for (int32_t k = 0; k < e->keyword_count; k++) {
        const cdu_entity_t *kw = cdu__entity(ctx, e->first_keyword + k);
        if (kw == nullptr || kw->name == nullptr)
            continue;
        if (!cdu__abbrev_matches(kw->name, up, len))
            continue;
        if (static_cast<int64_t>(len) < kw->min_length)
            return cdu__fail(ctx, len == 0 ? ZEB_STS_VALREQ : ZEB_STS_ABKEYW);
        *keyword = kw;
        return ZEB_STS_OK;
    }
    return cdu__fail(ctx, ZEB_STS_IVKEYW, up);
}

// Every value must name a keyword; the last keyword's syntax change applies.
zeb_status_t cdu__match_keywords(cdu_context_t *ctx, const cdu_entity_t *e, const char *values, int32_t count)
{
    if (e->first_keyword < 0)
        return ZEB_STS_OK;
    const cdu_entity_t *last = nullptr;
    const char *v = values;
    for (int32_t i = 0; i < count; i++, v = cdu__next_text(v)) {
        zeb_status_t sts = cdu__match_keyword(ctx, e, v, &last);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    if (last != nullptr)
        cdu__change_syntax(ctx, last->syntax_change);
    return ZEB_STS_OK;
}

// ---- parameters ----

// Appends `count` values (consecutive texts in the pool) to slot k, whose
// entity is `e`.
zeb_status_t cdu__add_parameter_at(cdu_context_t *ctx, int32_t k, const cdu_entity_t *e, const char *values,
                                   int32_t count, zeb_status_t status)
{
    cdu_slot_t *slot = &ctx->slots[k];
    if (slot->value_count + count > 1 && !e->list_allowed)
        return cdu__fail(ctx, ZEB_STS_NOLIST);
    if (e->first_keyword == CDU_REST_OF_LINE) {
        cdu__change_syntax(ctx, e->syntax_change);
    } else {
        zeb_status_t sts = cdu__match_keywords(ctx, e, values, count);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    if (slot->name[0] == '\0') {
        slot->name[0] = 'P';
        slot->name[1] = static_cast<char>('0' + k);
        slot->name[2] = '\0';
        slot->label = e->label != nullptr ? e->label : slot->name;
        slot->status = status;
        slot->restart = 1;
    }
    if (k > ctx->param_count)
        ctx->param_count = k;
    const char *v = values;
    for (int32_t i = 0; i < count; i++, v = cdu__next_text(v)) {
        cdu_value_node_t *n = cdu__new_value_node(ctx, v);
        if (n == nullptr)
            return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
        if (slot->last_value != nullptr)
            slot->last_value->next = n;
        else
            slot->values = n;
        slot->last_value = n;
        slot->value_count++;
        if (slot->cursor == nullptr)
            slot->cursor = n;
    }
    return ZEB_STS_OK;
}

// A parameter or continuation element.
zeb_status_t cdu__add_parameter(cdu_context_t *ctx, const cdu__element_t *el)
{
    int32_t k = ctx->param_count;
    if (el->kind == cdu__elem_parameter) {
        k++;
        if (k > ctx->syntax->param_count || k > CDU_MAX_PARAMS)
            return cdu__fail(ctx, ZEB_STS_MAXPARM);
    } else if (k == 0) {
        // values that continue a parameter before any parameter was given
        return cdu__fail(ctx, ZEB_STS_PARMDEL, ",");
    }
    const cdu_entity_t *e = cdu__entity(ctx, ctx->syntax->first_param + k - 1);
    if (e == nullptr)
        return cdu__internal(ctx, "parameter outside the entity table");
    return cdu__add_parameter_at(ctx, k, e, el->values, el->count, CDU_STS_PRESENT);
}

// The entity of the next parameter when it takes the rest of the line.
const cdu_entity_t *cdu__next_rest_of_line(const cdu_context_t *ctx)
{
    int32_t k = ctx->param_count + 1;
    if (k > ctx->syntax->param_count || k > CDU_MAX_PARAMS)
        return nullptr;
    const cdu_entity_t *e = cdu__entity(ctx, ctx->syntax->first_param + k - 1);
    return (e != nullptr && e->first_keyword == CDU_REST_OF_LINE) ? e : nullptr;
}

// ---- qualifiers ----

// Reads a parenthesised default, "(A,"b c")", as its words and quoted
// strings up to ")", into the pool.
zeb_status_t cdu__default_list(cdu_context_t *ctx, const char *text, const char **values, int32_t *count)
{
    cdu_lexer_t lx{text, std::strlen(text), 1};
    *count = 0;
    for (;;) {
        cdu__token_t t;
        zeb_status_t sts = cdu__next_token(&lx, ctx->token, &t);
        if (!zeb_sts_ok(sts))
            return cdu__fail(ctx, sts);
        if (t.kind == cdu__tok_end || t.kind == cdu__tok_rparen)
            return ZEB_STS_OK;
        if (!cdu__is_value(t))
            continue;
        char *p = cdu__pool_add(ctx, t.text, t.len);
        if (p == nullptr)
            return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
        if (*count == 0)
            *values = p;
        (*count)++;
    }
}

cdu_qualifier_t *cdu__find_record(cdu_value_node_t *node, const char *name)
{
    for (cdu_qualifier_t *q = node->quals; q != nullptr; q = q->next)
        if (std::strcmp(q->name, name) == 0)
            return q;
    return nullptr;
}

// Adds a qualifier: `typed` is the name given on the line, or NULL for a
// default-present qualifier of entity `index` that the command lacks.
zeb_status_t cdu__add_qualifier(cdu_context_t *ctx, const char *typed, int32_t index, const char *values,
                                int32_t count)
{
    int negated = 0;
    if (typed != nullptr) {
        zeb_status_t sts = cdu__match_qualifier(ctx, typed, &index, &negated);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    const cdu_entity_t *e = &ctx->entities[index];
    const char *shown = typed != nullptr ? typed : e->name;
    zeb_status_t status = typed == nullptr ? CDU_STS_DEFAULTED : negated ? CDU_STS_NEGATED : CDU_STS_PRESENT;
    if (negated) {
        count = 0;
    } else {
        if (count > 0 && !e->value_allowed)
            return cdu__fail(ctx, ZEB_STS_NOVALU, shown);
        if (count > 1 && !e->list_allowed)
            return cdu__fail(ctx, ZEB_STS_NOLIST);
        if (count == 0 && e->default_value != nullptr) {
            if (typed != nullptr && e->default_value[0] == '(') {
                zeb_status_t sts = cdu__default_list(ctx, e->default_value, &values, &count);
                if (!zeb_sts_ok(sts))
                    return sts;
            } else {
                // a default-present qualifier takes its default whole
                values = cdu__pool_add(ctx, e->default_value, std::strlen(e->default_value));
                if (values == nullptr)
                    return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
                count = 1;
            }
        } else if (count == 0 && e->value_required) {
            return cdu__fail(ctx, ZEB_STS_VALREQ);
        }
        zeb_status_t sts = cdu__match_keywords(ctx, e, values, count);
        if (!zeb_sts_ok(sts))
            return sts;
        cdu__change_syntax(ctx, e->syntax_change);
    }

    // Where it attaches: to the command, or to the latest value given.
    cdu_value_node_t *node = ctx->slots[0].values;
    if (e->placement == CDU_PLACE_COMMAND || e->placement == 1) {
        // the command
    } else if (e->placement == CDU_PLACE_POSITIONAL) {
        if (ctx->param_count >= 1 + ctx->syntax_changed)
            node = ctx->slots[ctx->param_count].last_value;
    } else {
        if (ctx->param_count == 0)
            return cdu__fail(ctx, ZEB_STS_IVQUAL, shown);
        node = ctx->slots[ctx->param_count].last_value;
    }

    cdu_qualifier_t *q = cdu__find_record(node, e->name);
    if (q != nullptr) {
        if (typed == nullptr)
            return ZEB_STS_OK; // a default never replaces what was given
        q->values = nullptr;   // the last one given wins
        q->last_value = nullptr;
        q->value_count = 0;
    } else {
        if (ctx->qualifier_fill >= CDU_MAX_QUALIFIERS)
            return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
        q = &ctx->qualifiers[ctx->qualifier_fill++];
        q->next = nullptr;
        q->name = e->name;
        q->entity = index;
        q->values = nullptr;
        q->last_value = nullptr;
        q->value_count = 0;
        if (node->last_qual != nullptr)
            node->last_qual->next = q;
        else
            node->quals = q;
        node->last_qual = q;
        node->qual_count++;
    }
    q->status = status;
    q->cursor = nullptr;
    q->restart = 1;
    const char *v = values;
    for (int32_t i = 0; i < count; i++, v = cdu__next_text(v)) {
        cdu_qvalue_t *n = cdu__new_qvalue(ctx, v);
        if (n == nullptr)
            return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
        if (q->last_value != nullptr)
            q->last_value->next = n;
        else
            q->values = n;
        q->last_value = n;
        q->value_count++;
    }
    return ZEB_STS_OK;
}

// ---- end of line ----

zeb_status_t cdu__complete(cdu_context_t *ctx)
{
    // Parameters not given, in order; a defaulted keyword may change the
    // syntax, so it is read afresh each time.
    for (int32_t k = ctx->param_count + 1; k <= ctx->syntax->param_count && k <= CDU_MAX_PARAMS; k++) {
        const cdu_entity_t *e = cdu__entity(ctx, ctx->syntax->first_param + k - 1);
        if (e == nullptr)
            return cdu__internal(ctx, "parameter outside the entity table");
        if (e->default_present) {
            const char *d = e->default_value != nullptr ? e->default_value : "";
            const char *v = cdu__pool_add(ctx, d, std::strlen(d));
            if (v == nullptr)
                return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
            zeb_status_t sts = cdu__add_parameter_at(ctx, k, e, v, 1, CDU_STS_DEFAULTED);
            if (!zeb_sts_ok(sts))
                return sts;
        } else if (e->value_required) {
            return cdu__fail(ctx, ZEB_STS_PARREQ, e->name);
        }
    }
    const cdu_syntax_t *s = ctx->syntax;
    for (int32_t k = 0; k < s->qual_count; k++) {
        int32_t index = s->first_qual + k;
        const cdu_entity_t *e = cdu__entity(ctx, index);
        if (e == nullptr || e->name == nullptr || !e->default_present)
            continue;
        if (cdu__find_record(ctx->slots[0].values, e->name) != nullptr)
            continue;
        zeb_status_t sts = cdu__add_qualifier(ctx, nullptr, index, nullptr, 0);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    return ZEB_STS_OK;
}

// ---- DISALLOW ----

int cdu__status_counts(zeb_status_t s) { return s == CDU_STS_PRESENT || s == CDU_STS_DEFAULTED; }

// Present: a parameter by name or label, or a qualifier given or defaulted
// on any value of any slot (negated ones count as absent).
int cdu__entity_present(const cdu_context_t *ctx, const char *name)
{
    if (name == nullptr)
        return 0;
    for (int32_t k = 0; k <= ctx->param_count; k++) {
        const cdu_slot_t *slot = &ctx->slots[k];
        if (slot->name[0] == '\0')
            continue;
        if (k > 0 && (std::strcmp(slot->name, name) == 0 || std::strcmp(slot->label, name) == 0) &&
            cdu__status_counts(slot->status))
            return 1;
        for (const cdu_value_node_t *n = slot->values; n != nullptr; n = n->next)
            for (const cdu_qualifier_t *q = n->quals; q != nullptr; q = q->next)
                if (std::strcmp(q->name, name) == 0 && cdu__status_counts(q->status))
                    return 1;
    }
    return 0;
}

// Runs the syntax's program.  *illegal is set when the command breaks the
// rule, *named to the entity to show with it.
zeb_status_t cdu__disallow(cdu_context_t *ctx, int *illegal, const char **named)
{
    *illegal = 0;
    *named = nullptr;
    const char *held = nullptr;
    ctx->stack_index = CDU_STACK_SIZE;
    auto push = [ctx](int32_t v) {
        if (ctx->stack_index <= 0)
            return false;
        ctx->stack[--ctx->stack_index] = v;
        return true;
    };
    auto pop = [ctx](int32_t *v) {
        if (ctx->stack_index >= CDU_STACK_SIZE)
            return false;
        *v = ctx->stack[ctx->stack_index++];
        return true;
    };
    for (int32_t i = ctx->syntax->disallow;; i++) {
        if (i < 0 || (ctx->disallow_count > 0 && i >= ctx->disallow_count))
            return cdu__internal(ctx, "disallow program without end");
        const cdu_disallow_t *ins = &ctx->disallow[i];
        int32_t a = 0;
        int32_t b = 0;
        switch (ins->code) {
        case cdu_dis_present: {
            int v = cdu__entity_present(ctx, ins->name);
            if (!push(v))
                return cdu__internal(ctx, "disallow stack overflow");
            if (v || held == nullptr)
                held = ins->name;
            break;
        }
        case cdu_dis_and:
        case cdu_dis_or:
            if (!pop(&a) || !pop(&b))
                return cdu__internal(ctx, "disallow stack underflow");
            push(ins->code == cdu_dis_and ? (a && b) : (a || b));
            break;
        case cdu_dis_not:
            if (!pop(&a))
                return cdu__internal(ctx, "disallow stack underflow");
            push(!a);
            break;
        case cdu_dis_two_of: {
            int32_t ones = 0;
            for (int32_t n = 0; n < ins->count; n++) {
                if (!pop(&a))
                    return cdu__internal(ctx, "disallow stack underflow");
                ones += a == 1;
            }
            if (!push(ones >= 2))
                return cdu__internal(ctx, "disallow stack overflow");
            break;
        }
        case cdu_dis_end:
            if (!pop(&a))
                return cdu__internal(ctx, "disallow stack underflow");
            if (a == 1) {
                *illegal = 1;
                *named = held;
            }
            return ZEB_STS_OK;
        default:
            break; // code 4 and unknown codes are ignored
        }
    }
}

// ---- the parse ----

// Empties the context.  Only the slots a parse used are cleared: a slot
// is clean from the start (static storage) and after every parse.
void cdu__reset(cdu_context_t *ctx)
{
    int32_t used = ctx->param_count;
    ctx->pool_fill = 0;
    ctx->value_node_fill = 0;
    ctx->qvalue_fill = 0;
    ctx->qualifier_fill = 0;
    ctx->verb = nullptr;
    ctx->syntax = nullptr;
    ctx->param_count = 0;
    ctx->current_param = 0;
    ctx->syntax_changed = 0;
    for (int32_t k = 0; k <= used && k < CDU_SLOTS; k++) {
        cdu_slot_t &s = ctx->slots[k];
        s.name[0] = '\0';
        s.label = nullptr;
        s.value_count = 0;
        s.status = CDU_STS_ABSENT;
        s.values = nullptr;
        s.last_value = nullptr;
        s.cursor = nullptr;
        s.restart = 1;
    }
    cdu_slot_t *s0 = &ctx->slots[0];
    std::memcpy(s0->name, "P0", 3);
    s0->label = s0->name;
    s0->status = CDU_STS_PRESENT;
    s0->values = cdu__new_value_node(ctx, nullptr);
    s0->last_value = s0->values;
    s0->cursor = s0->values;
}

// Steps 4 to 9 of a parse: everything between the reset and the clean-up.
zeb_status_t cdu__parse(cdu_context_t *ctx)
{
    cdu__element_t el;
    zeb_status_t sts = cdu__read_element(ctx, &el);
    if (sts == ZEB_STS_CDUEOF)
        return cdu__fail(ctx, ZEB_STS_IVVERB, ""); // blanks or a comment alone
    if (!zeb_sts_ok(sts))
        return sts;
    if (el.kind == cdu__elem_qualifier)
        return cdu__fail(ctx, ZEB_STS_IVQUAL, el.name);
    if (el.kind == cdu__elem_continuation)
        return cdu__fail(ctx, ZEB_STS_PARMDEL, ",");
    // "SHOW,NODE": a verb is one word; the values after it are not dropped
    // silently.
    if (el.count > 1)
        return cdu__fail(ctx, ZEB_STS_NOLIST);
    // The verb was copied into the pool, where it may be upper-cased in
    // place.
    char *verb = const_cast<char *>(el.values);
    for (char *p = verb; *p != '\0'; p++)
        *p = cdu__upper(*p);
    sts = cdu__match_verb(ctx, verb, &ctx->verb);
    if (!zeb_sts_ok(sts))
        return sts;
    ctx->syntax = ctx->verb;

    for (;;) {
        // A parameter that takes the rest of the line takes it verbatim,
        // qualifiers and "!" included, before the element reader sees it.
        if (const cdu_entity_t *rest = cdu__next_rest_of_line(ctx)) {
            size_t save = ctx->lex.pos;
            cdu__token_t t;
            sts = cdu__token(ctx, &t);
            if (!zeb_sts_ok(sts))
                return sts;
            if (cdu__is_value(t)) {
                const char *v = cdu__pool_add(ctx, ctx->lex.text + t.start, ctx->lex.len - t.start);
                if (v == nullptr)
                    return cdu__fail(ctx, ZEB_STS_CMDTOOLON);
                ctx->lex.pos = ctx->lex.len;
                sts = cdu__add_parameter_at(ctx, ctx->param_count + 1, rest, v, 1, CDU_STS_PRESENT);
                if (!zeb_sts_ok(sts))
                    return sts;
                continue;
            }
            ctx->lex.pos = save;
        }
        sts = cdu__read_element(ctx, &el);
        if (sts == ZEB_STS_CDUEOF)
            break;
        if (!zeb_sts_ok(sts))
            return sts;
        if (el.kind == cdu__elem_qualifier)
            sts = cdu__add_qualifier(ctx, el.name, -1, el.values, el.count);
        else
            sts = cdu__add_parameter(ctx, &el);
        if (!zeb_sts_ok(sts))
            return sts;
    }

    sts = cdu__complete(ctx);
    if (!zeb_sts_ok(sts))
        return sts;
    if (ctx->syntax->disallow >= 0 && ctx->disallow != nullptr) {
        int illegal = 0;
        const char *named = nullptr;
        sts = cdu__disallow(ctx, &illegal, &named);
        if (!zeb_sts_ok(sts))
            return sts;
        if (illegal)
            return cdu__fail(ctx, ZEB_STS_CONFLICT, named != nullptr ? named : "");
    }
    if (ctx->syntax->routine == nullptr)
        return ZEB_STS_OK;
    ctx->current_param = 1;
    return ctx->syntax->routine();
}

// ---- look-up ----

cdu_context_t *cdu__active(void)
{
    return (cdu__current != nullptr && cdu__current->active) ? cdu__current : nullptr;
}

// The slot named `name` (P and its number, or its label), 0 when none.
int32_t cdu__find_slot(const cdu_context_t *ctx, const char *name)
{
    for (int32_t k = 1; k <= ctx->param_count; k++) {
        const cdu_slot_t *s = &ctx->slots[k];
        if (s->name[0] != '\0' && (std::strcmp(s->name, name) == 0 || std::strcmp(s->label, name) == 0))
            return k;
    }
    return 0;
}

// The qualifier record: on the current value of the current parameter
// first, then on the command.
cdu_qualifier_t *cdu__lookup_qualifier(cdu_context_t *ctx, const char *name)
{
    int32_t k = ctx->current_param;
    if (k >= 1 && k <= ctx->param_count && ctx->slots[k].cursor != nullptr) {
        if (cdu_qualifier_t *q = cdu__find_record(ctx->slots[k].cursor, name))
            return q;
    }
    return cdu__find_record(ctx->slots[0].values, name);
}

void cdu__copy_value(char *buffer, const char *text)
{
    size_t len = std::strlen(text);
    if (len >= CDU_VALUE_SIZE)
        len = CDU_VALUE_SIZE - 1;
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
}

} // namespace

zeb_status_t cdu_parse_and_dispatch(const char *line, void *input_routine, const char *prompt,
                                    void *prompt_routine, cdu_error_routine_t error_routine,
                                    int32_t syntax_count, const cdu_syntax_t *syntaxes,
                                    int32_t entity_count, const cdu_entity_t *entities,
                                    int32_t disallow_count, const cdu_disallow_t *disallow)
{
    (void)input_routine; // the engine never prompts for what is missing
    (void)prompt;
    (void)prompt_routine;
    if (cdu_calstaidx + 1 >= CDU_MAX_DEPTH) {
        // Refused before anything is read; the parses around it go on.
        zeb_status_t sts = ZEB_STS_FATAL(CDU_STS_TOODEEP);
        if (error_routine != nullptr) {
            char text[CDU_VALUE_SIZE];
            cdu__format(text, sizeof text, sts, "");
            error_routine(text);
        }
        return sts;
    }
    if (syntaxes == nullptr || entities == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_BUGCHECK);
    cdu_context_t *outer = cdu__current;
    cdu_context_t *ctx = &cdu__contexts[++cdu_calstaidx];
    cdu__current = ctx;
    ctx->syntaxes = syntaxes;
    ctx->syntax_count = syntax_count;
    ctx->entities = entities;
    ctx->entity_count = entity_count;
    ctx->disallow = disallow;
    ctx->disallow_count = disallow_count;
    ctx->error_routine = error_routine;
    ctx->stack_index = CDU_STACK_SIZE;
    ctx->active = 0;
    ctx->line = nullptr;

    zeb_status_t sts = ZEB_STS_OK;
    if (line != nullptr && line[0] != '\0') {
        cdu__reset(ctx);
        cdu__error_reported = 0;
        ctx->active = 1;
        ctx->line = line;
        ctx->lex.text = line;
        ctx->lex.len = std::strlen(line);
        ctx->lex.pos = 0;
        sts = cdu__parse(ctx);
        // Nothing of the command outlives the parse.
        cdu__reset(ctx);
        ctx->active = 0;
        ctx->line = nullptr;
    }
    cdu_calstaidx--;
    cdu__current = outer;
    return sts;
}

zeb_status_t cdu_parse_with(const cdu_table_set_t *set, const char *line, cdu_error_routine_t error_routine)
{
    if (set == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_BUGCHECK);
    return cdu_parse_and_dispatch(line, nullptr, nullptr, nullptr, error_routine, set->syntax_count,
                                  set->syntaxes, set->entity_count, set->entities, set->disallow_count,
                                  set->disallow);
}

zeb_status_t cdu_present(const char *name)
{
    cdu_context_t *ctx = cdu__active();
    if (ctx == nullptr || name == nullptr)
        return CDU_STS_ABSENT;
    if (std::strcmp(name, "$VERB") == 0)
        return ctx->verb != nullptr ? CDU_STS_PRESENT : CDU_STS_ABSENT;
    if (int32_t k = cdu__find_slot(ctx, name)) {
        ctx->current_param = k;
        return ctx->slots[k].status;
    }
    if (const cdu_qualifier_t *q = cdu__lookup_qualifier(ctx, name))
        return q->status;
    return CDU_STS_ABSENT;
}

zeb_status_t cdu_get_value(const char *name, char *buffer)
{
    if (buffer != nullptr)
        buffer[0] = '\0';
    cdu_context_t *ctx = cdu__active();
    if (ctx == nullptr || name == nullptr || buffer == nullptr)
        return CDU_STS_ABSENT;
    if (std::strcmp(name, "$VERB") == 0) {
        if (ctx->verb == nullptr)
            return CDU_STS_ABSENT;
        cdu__copy_value(buffer, ctx->verb->name);
        return CDU_STS_PRESENT;
    }
    if (int32_t k = cdu__find_slot(ctx, name)) {
        ctx->current_param = k;
        cdu_slot_t *s = &ctx->slots[k];
        cdu_value_node_t *n = s->restart ? s->values : (s->cursor != nullptr ? s->cursor->next : nullptr);
        s->restart = 0;
        if (n == nullptr) {
            s->restart = 1;
            s->cursor = s->values;
            return CDU_STS_ABSENT;
        }
        s->cursor = n;
        cdu__copy_value(buffer, n->text);
        return CDU_STS_PRESENT; // defaulted values too
    }
    cdu_qualifier_t *q = cdu__lookup_qualifier(ctx, name);
    if (q == nullptr)
        return CDU_STS_ABSENT;
    if (q->status == CDU_STS_NEGATED)
        return CDU_STS_NEGATED;
    cdu_qvalue_t *v = q->restart ? q->values : (q->cursor != nullptr ? q->cursor->next : nullptr);
    q->restart = 0;
    if (v == nullptr) {
        q->restart = 1;
        q->cursor = nullptr;
        return CDU_STS_ABSENT;
    }
    q->cursor = v;
    cdu__copy_value(buffer, v->text);
    return q->status;
}

const char *cdu_current_command_line(void)
{
    if (cdu_calstaidx < 0 || cdu__current == nullptr || cdu__current->line == nullptr)
        return "no active command";
    return cdu__current->line;
}

zeb_status_t cdu_first_call(void) { return err_register_builtin_messages(env_sbs_cdu); }
