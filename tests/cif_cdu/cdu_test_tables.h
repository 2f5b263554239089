// A small command-table set for the parser's tests, its fuzz target and
// its benchmark: a few verbs with keyword parameters that lead to
// sub-syntaxes, qualifiers of every kind (negatable or not, values, lists,
// keywords, defaults, placements), DISALLOW programs and rest-of-line
// parameters.  Every routine calls cdut_hook with its tag (nothing when
// the hook is not set).
#ifndef ZEB_TESTS_CIF_CDU_TEST_TABLES_H
#define ZEB_TESTS_CIF_CDU_TEST_TABLES_H

#include "cif/cdu.h"

#include <vector>

// Builds a small set of command tables in memory and makes it visible which command a parse has
// run. Entities, syntaxes and DISALLOW programs sit in three arrays that refer to each other by
// index, so entities that belong together must be added one after the other. The first call of
// cdut_tables fills the arrays and later calls return the same set. A syntax's routine passes its
// tag to cdut_hook, which a user sets before parsing to learn what was reached. A second function
// copies the real command tables and sends their routines to one given routine.
enum cdut_tag_t : int {
    cdut_send,
    cdut_setnode,
    cdut_setlog,
    cdut_showreq,
    cdut_showrdm,
    cdut_shownode,
    cdut_crjnl,
    cdut_call,
    cdut_list,
    cdut_clear,
    cdut_defkey,
    cdut_nest,
    cdut_two,
    cdut_defp,
    cdut_tag_count,
};

// Indexed by tag, so the order must follow cdut_tag_t. The assertion below compares only the
// number of names and would not notice two that are swapped.
inline const char *const cdut_tag_names[] = {"send",  "setnode", "setlog", "showreq", "showrdm",
                                             "shownode", "crjnl", "call",  "list",    "clear",
                                             "defkey", "nest",   "two",    "defp"};
static_assert(sizeof cdut_tag_names / sizeof cdut_tag_names[0] == cdut_tag_count, "one name per tag");

// As an inline variable it is one object for the whole program, so a hook set in one source file
// is seen by routines used from another.
inline zeb_status_t (*cdut_hook)(int tag) = nullptr;

// A table routine takes no arguments, so the tag is built into the function: each tag gets an
// instance of its own with the plain signature.
template <int T> zeb_status_t cdut_routine(void) { return cdut_hook != nullptr ? cdut_hook(T) : ZEB_STS_OK; }

// Syntax indices: the verbs in the order abbreviations are tried, then
// the sub-syntaxes.
enum cdut_syntax_t : int32_t {
    cdut_sy_send,
    cdut_sy_set,
    cdut_sy_show,
    cdut_sy_create,
    cdut_sy_call,
    cdut_sy_list,
    cdut_sy_clear,
    cdut_sy_define,
    cdut_sy_nest,
    cdut_sy_two,
    cdut_sy_defp,
    // From here on the syntaxes have an empty name and are entered through the syntax_change of a
    // keyword or qualifier.
    cdut_sy_setnode,
    cdut_sy_setlog,
    cdut_sy_showreq,
    cdut_sy_showrdm,
    cdut_sy_shownode,
    cdut_sy_crjnl,
    cdut_sy_defkey,
    // Both the number of syntaxes and the index of the empty entry that closes the array.
    cdut_sy_count,
};

// The common base of the three builders below. Fields not set here are zero, but syntax_change
// needs -1 for "none" because 0 is a real index, that of SEND.
inline cdu_entity_t cdut_entity(const char *name, int32_t min_length)
{
    cdu_entity_t e{};
    e.name = name;
    e.min_length = min_length;
    e.label = name;
    e.syntax_change = -1;
    e.first_keyword = CDU_FREE_VALUE;
    e.placement = CDU_PLACE_COMMAND;
    return e;
}

inline cdu_entity_t cdut_keyword(const char *name, int32_t min_length, int32_t syntax_change = -1)
{
    cdu_entity_t e = cdut_entity(name, min_length);
    e.syntax_change = syntax_change;
    return e;
}

// The name gives the position, such as P1, and the label says what is wanted there. The empty
// default text has no effect on default_present, which stays 0 until a caller sets it.
inline cdu_entity_t cdut_param(const char *name, const char *label, int32_t required, int32_t list = 0)
{
    cdu_entity_t e = cdut_entity(name, 0);
    e.label = label;
    e.value_allowed = 1;
    e.default_value = "";
    e.value_required = required;
    e.list_allowed = list;
    return e;
}

// The default also decides whether a value may be given: with a null pointer the qualifier is a
// plain switch, while an empty string permits a value without naming one. LEVEL, which demands a
// value but has no default, sets value_allowed itself.
inline cdu_entity_t cdut_qualifier(const char *name, int32_t min_length, int32_t negatable, const char *default_value)
{
    cdu_entity_t e = cdut_entity(name, min_length);
    e.negatable = negatable;
    e.default_value = default_value;
    e.value_allowed = default_value != nullptr;
    return e;
}

inline const cdu_table_set_t *cdut_tables(void)
{
    static std::vector<cdu_entity_t> e;
    static std::vector<cdu_syntax_t> s;
    static std::vector<cdu_disallow_t> d;
    static cdu_table_set_t set;
    // The syntaxes are filled last, so a non-empty s means that the whole set is built.
    if (!s.empty())
        return &set;
    // Returns the index of the new entity. Indices stay valid while the vector grows, whereas
    // pointers into it would not.
    auto add = [](cdu_entity_t x) {
        e.push_back(x);
        return static_cast<int32_t>(e.size() - 1);
    };

    // keywords
    const int32_t kw_set = add(cdut_keyword("NODE", 1, cdut_sy_setnode));
    add(cdut_keyword("LOG", 1, cdut_sy_setlog));
    const int32_t kw_show = add(cdut_keyword("REQUESTER", 3, cdut_sy_showreq));
    add(cdut_keyword("RDM", 2, cdut_sy_showrdm));
    add(cdut_keyword("NODE", 1, cdut_sy_shownode));
    const int32_t kw_create = add(cdut_keyword("JOURNAL", 1, cdut_sy_crjnl));
    const int32_t kw_format = add(cdut_keyword("TEXT", 1));
    add(cdut_keyword("HTML", 1));
    const int32_t kw_defp = add(cdut_keyword("TEXT", 2));

    // parameters
    const int32_t p_send = add(cdut_param("P1", "WHAT", 0));
    // One entity is changed and added repeatedly. add() stores a copy, so later changes do not
    // reach the entries already made.
    cdu_entity_t k = cdut_param("P1", "WHAT", 1);
    k.first_keyword = kw_set;
    k.keyword_count = 2;
    const int32_t p_set = add(k);
    // Must directly follow p_set: SET NODE takes two parameters from there and gets WHAT and
    // NODE_NAME, while SET LOG takes one and stops before this entry.
    add(cdut_param("P2", "NODE_NAME", 1));
    k.first_keyword = kw_show;
    k.keyword_count = 3;
    const int32_t p_show = add(k);
    k.first_keyword = kw_create;
    k.keyword_count = 1;
    const int32_t p_create = add(k);
    // These two follow p_create for the same reason, as CREATE JOURNAL reads three parameters from
    // that index.
    add(cdut_param("P2", "JOURNAL_NAME", 0));
    add(cdut_param("P3", "DISK", 0));
    cdu_entity_t rest = cdut_param("P1", "COMMAND_LINE", 0);
    rest.first_keyword = CDU_REST_OF_LINE;
    const int32_t p_call = add(rest);
    // CALL and NEST differ in this field alone: the rest of the line may be missing for CALL but
    // not for NEST.
    rest.value_required = 1;
    const int32_t p_nest = add(rest);
    const int32_t p_list = add(cdut_param("P1", "WHAT", 1, 1));
    cdu_entity_t dp = cdut_param("P1", "FIRST", 0);
    dp.default_present = 1;
    dp.default_value = "dflt";
    const int32_t p_defp = add(dp);
    dp = cdut_param("P2", "SECOND", 0);
    dp.default_present = 1;
    // The default is itself an abbreviation: "te" has just the two letters that the keyword at
    // kw_defp requires for TEXT.
    dp.default_value = "te";
    dp.first_keyword = kw_defp;
    dp.keyword_count = 1;
    add(dp);

    // qualifiers of LIST
    const int32_t q_list = add(cdut_qualifier("FULL", 1, 1, nullptr));
    add(cdut_qualifier("NODE", 2, 1, ""));
    add(cdut_qualifier("CLUSTER", 2, 0, nullptr));
    cdu_entity_t q = cdut_qualifier("X", 1, 0, "");
    q.list_allowed = 1;
    add(q);
    q = cdut_qualifier("FORMAT", 2, 0, "");
    q.first_keyword = kw_format;
    q.keyword_count = 2;
    add(q);
    q = cdut_qualifier("OUTPUT", 2, 0, "SYS$OUTPUT");
    q.default_present = 1;
    add(q);
    // A default list with a quoted element that contains a blank. Unlike OUTPUT, default_present
    // stays 0 here.
    q = cdut_qualifier("COLOURS", 2, 0, "(RED,\"dark blue\")");
    q.list_allowed = 1;
    add(q);
    q = cdut_qualifier("LEVEL", 2, 0, nullptr);
    q.value_allowed = 1;
    q.value_required = 1;
    add(q);
    q = cdut_qualifier("ITEM", 2, 0, "");
    q.placement = 0;
    add(q);
    // Counted from the array, so a qualifier added to LIST above this line is included by itself.
    // Anything else added in between would become a qualifier of LIST as well.
    const int32_t n_list_quals = static_cast<int32_t>(e.size()) - q_list;

    const int32_t q_shownode = add(cdut_qualifier("FULL", 1, 1, nullptr));
    q = cdut_qualifier("BLOCKS", 1, 0, "");
    q.placement = CDU_PLACE_POSITIONAL;
    const int32_t q_crjnl = add(q);
    const int32_t q_clear = add(cdut_qualifier("ALL", 1, 0, nullptr));
    add(cdut_qualifier("X", 1, 0, nullptr));
    add(cdut_qualifier("Y", 1, 0, nullptr));
    q = cdut_qualifier("KEY", 1, 0, nullptr);
    // Here a qualifier and not a keyword changes the syntax. DEFINE and the syntax it leads to
    // both use this entry, and the DISALLOW program of DEFINE refuses the command when KEY is
    // absent.
    q.syntax_change = cdut_sy_defkey;
    const int32_t q_define = add(q);
    const int32_t q_two = add(cdut_qualifier("A", 1, 0, nullptr));
    add(cdut_qualifier("B", 1, 0, nullptr));
    add(cdut_qualifier("C", 1, 0, nullptr));
    q = cdut_qualifier("Q", 1, 0, "qd");
    q.default_present = 1;
    q.placement = CDU_PLACE_POSITIONAL;
    const int32_t q_defp = add(q);
    q = cdut_qualifier("R", 1, 1, nullptr);
    // Present by default though it has no value, and negatable, so a command line can switch it
    // off.
    q.default_present = 1;
    add(q);

    // DISALLOW programs
    auto dis = [](int32_t code, const char *name = nullptr, int32_t count = 0) {
        d.push_back(cdu_disallow_t{code, count, name});
        return static_cast<int32_t>(d.size() - 1);
    };
    // CLEAR: ALL AND (X OR Y)
    const int32_t d_clear = dis(cdu_dis_present, "ALL");
    dis(cdu_dis_present, "X");
    dis(cdu_dis_present, "Y");
    dis(cdu_dis_nop);
    dis(cdu_dis_or);
    dis(cdu_dis_and);
    dis(cdu_dis_end);
    // DEFINE: NOT KEY
    const int32_t d_define = dis(cdu_dis_present, "KEY");
    dis(cdu_dis_not);
    dis(cdu_dis_end);
    // TWO: at most one of A, B, C
    const int32_t d_two = dis(cdu_dis_present, "A");
    dis(cdu_dis_present, "B");
    dis(cdu_dis_present, "C");
    // The count of 3 covers the three presence tests just before it. A with C makes two and is
    // refused, B alone is accepted.
    dis(cdu_dis_two_of, nullptr, 3);
    dis(cdu_dis_end);

    // Sized beforehand because syn() assigns by index; the extra place is for the closing entry.
    s.resize(cdut_sy_count + 1);
    // The arguments are not in the order of the structure: disallow comes last here so that it can
    // default to -1, for no program, but is stored ahead of the parameter count.
    auto syn = [](int32_t i, const char *name, int32_t min, cdu_routine_t r, int32_t nparams, int32_t first_param,
                  int32_t nquals = 0, int32_t first_qual = 0, int32_t disallow = -1) {
        s[i] = cdu_syntax_t{name, min, r, disallow, nparams, first_param, nquals, first_qual};
    };
    syn(cdut_sy_send, "SEND", 3, cdut_routine<cdut_send>, 1, p_send);
    syn(cdut_sy_set, "SET", 3, nullptr, 1, p_set);
    syn(cdut_sy_show, "SHOW", 2, nullptr, 1, p_show);
    syn(cdut_sy_create, "CREATE", 2, nullptr, 1, p_create);
    syn(cdut_sy_call, "CALL", 2, cdut_routine<cdut_call>, 1, p_call);
    syn(cdut_sy_list, "LIST", 2, cdut_routine<cdut_list>, 1, p_list, n_list_quals, q_list);
    syn(cdut_sy_clear, "CLEAR", 2, cdut_routine<cdut_clear>, 0, 0, 3, q_clear, d_clear);
    syn(cdut_sy_define, "DEFINE", 3, nullptr, 0, 0, 1, q_define, d_define);
    syn(cdut_sy_nest, "NEST", 4, cdut_routine<cdut_nest>, 1, p_nest);
    syn(cdut_sy_two, "TWO", 3, cdut_routine<cdut_two>, 0, 0, 3, q_two, d_two);
    syn(cdut_sy_defp, "DEFP", 4, cdut_routine<cdut_defp>, 2, p_defp, 2, q_defp);
    syn(cdut_sy_setnode, "", 0, cdut_routine<cdut_setnode>, 2, p_set);
    syn(cdut_sy_setlog, "", 0, cdut_routine<cdut_setlog>, 1, p_set);
    syn(cdut_sy_showreq, "", 0, cdut_routine<cdut_showreq>, 1, p_show);
    syn(cdut_sy_showrdm, "", 0, cdut_routine<cdut_showrdm>, 1, p_show);
    syn(cdut_sy_shownode, "", 0, cdut_routine<cdut_shownode>, 1, p_show, 1, q_shownode);
    syn(cdut_sy_crjnl, "", 0, cdut_routine<cdut_crjnl>, 3, p_create, 1, q_crjnl);
    syn(cdut_sy_defkey, "", 0, cdut_routine<cdut_defkey>, 0, 0, 1, q_define);
    s[cdut_sy_count] = cdu_syntax_t{nullptr, 0, nullptr, -1, 0, 0, 0, 0};

    // The addresses are taken only now, after the last entity and DISALLOW step are added, because
    // a growing vector may move its elements.
    set = cdu_table_set_t{cdut_sy_count, s.data(), static_cast<int32_t>(e.size()), e.data(),
                          static_cast<int32_t>(d.size()), d.data()};
    return &set;
}

// The command language's own tables with every routine replaced by
// `routine`: a parse runs it in place of the worker.  Made once per
// program, by the first call (its routine stays).
inline const cdu_table_set_t *cdu_test_real_tables_routed(cdu_routine_t routine)
{
    static std::vector<cdu_syntax_t> syntaxes;
    static cdu_table_set_t set;
    if (syntaxes.empty()) {
        const cdu_table_set_t *real = cif_command_tables();
        // One more than syntax_count, so that the closing entry is copied too.
        syntaxes.assign(real->syntaxes, real->syntaxes + real->syntax_count + 1);
        for (cdu_syntax_t &s : syntaxes)
            if (s.routine != nullptr)
                s.routine = routine;
        // Entities and DISALLOW programs remain shared with the real tables; only the syntax array
        // is replaced by the changed copy.
        set = *real;
        set.syntaxes = syntaxes.data();
    }
    return &set;
}

#endif
