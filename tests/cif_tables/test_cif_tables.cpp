// The command language's generated tables: the verbs and their order, every
// command form reaching a routine, values and defaults, placement, the
// rest-of-line parameters, the DISALLOW programs, the secret qualifiers and
// the routines of the forms not built yet; and the generator's checks of a
// bad definition.
#include <gtest/gtest.h>

#include "cif/cdu.h"
#include "cif/cif_out.h"
#include "cif/cif_tables.h"
#include "runtime/err.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tests index straight into these arrays and also subtract `entities` from a pointer to get an
// entity's number, so this must hand out the tables themselves and never a copy.
const cdu_table_set_t &tables() { return *cif_command_tables(); }

// Splits at runs of white space and yields no empty words, but an empty string gives an empty
// vector. walk_form reads the first word without asking, so a form must have at least one.
std::vector<std::string> split(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// Follows a form ("SHOW CONFIGURATION PARENT", "DEFINE /KEY") through the
// tables by whole names: each word is a keyword of the next parameter, or
// with a slash a qualifier of the current syntax; a keyword or qualifier
// with a syntax change moves on.  Returns the final syntax index or -1.
int walk_form(const std::string &form, std::string *why = nullptr)
{
    const cdu_table_set_t &t = tables();
    std::vector<std::string> words = split(form);
    int s = -1;
    // Verbs come first, so the search can stop at the first nameless entry, where the sub-syntaxes
    // begin. Names are compared whole: this walk tests the structure of the tables and knows
    // nothing of abbreviations.
    for (int i = 0; i < t.syntax_count && t.syntaxes[i].name[0] != '\0'; ++i) {
        if (words[0] == t.syntaxes[i].name) {
            s = i;
            break;
        }
    }
    if (s < 0) {
        if (why != nullptr) {
            *why = "no verb " + words[0];
        }
        return -1;
    }
    // Counts the parameters used over the whole form and is not reset when the syntax changes,
    // because a sub-syntax lists its parameters again from P1. In SHOW CONFIGURATION PARENT the
    // word CONFIGURATION is looked up in P1 of SHOW; the new syntax is then searched at position
    // 1, its P2, for PARENT.
    int param = 0;
    for (size_t w = 1; w < words.size(); ++w) {
        const cdu_syntax_t &sy = t.syntaxes[s];
        int change = -1;
        bool found = false;
        // The slash marks a qualifier, which does not use up a parameter position: in DEFINE /KEY
        // the next plain word would still be matched against P1.
        if (words[w][0] == '/') {
            std::string q = words[w].substr(1);
            for (int k = 0; k < sy.qual_count; ++k) {
                const cdu_entity_t &e = t.entities[sy.first_qual + k];
                if (q == e.name) {
                    found = true;
                    change = e.syntax_change;
                    break;
                }
            }
        } else if (param < sy.param_count) {
            const cdu_entity_t &p = t.entities[sy.first_param + param];
            ++param;
            // a parameter without keywords takes any value (_RAISE's WHAT)
            found = p.keyword_count == 0;
            // Only a keyword that matches can change the syntax. For a parameter without keywords
            // the loop does not run, the word stays accepted and `change` stays -1.
            for (int k = 0; k < p.keyword_count; ++k) {
                const cdu_entity_t &e = t.entities[p.first_keyword + k];
                if (words[w] == e.name) {
                    found = true;
                    change = e.syntax_change;
                    break;
                }
            }
        }
        if (!found) {
            if (why != nullptr) {
                *why = "no " + words[w] + " in " + form;
            }
            return -1;
        }
        // A match without a syntax change leaves the form where it is; since -1 means none and 0
        // is a valid index, the test is for 0 and above. The next word is then looked up in the
        // new syntax, so the order of the words matters.
        if (change >= 0) {
            s = change;
        }
    }
    return s;
}

// Parameters can be asked for by position name, as P1, or by label, as MESSAGE; qualifiers only by
// name. Parameters are searched first and win when a label equals a qualifier's name. The result
// points into the table itself, which lets a caller work out the entity's number, and is null when
// nothing matches.
const cdu_entity_t *find_entity(int syntax, const std::string &name)
{
    const cdu_table_set_t &t = tables();
    const cdu_syntax_t &sy = t.syntaxes[syntax];
    for (int k = 0; k < sy.param_count; ++k) {
        const cdu_entity_t &e = t.entities[sy.first_param + k];
        if (name == e.name || name == e.label) {
            return &e;
        }
    }
    for (int k = 0; k < sy.qual_count; ++k) {
        const cdu_entity_t &e = t.entities[sy.first_qual + k];
        if (name == e.name) {
            return &e;
        }
    }
    return nullptr;
}

struct verb_row_t {
    const char *name;
    // The number of characters that must be typed at least. ZEB_GET_TID needs 9, since
    // ZEB_GET_USER_CONTEXT shares its first eight and they part at the ninth: ZEB_GET_T against
    // ZEB_GET_U.
    int min_length;
};

// A row's position is the verb's index in the syntax table, so the order counts as much as the
// contents. A new verb goes at its place in the middle, and the 90 used here and in the parse
// tests has to follow.
const verb_row_t k_verbs[] = {
    {"ADD", 2}, {"ATTACH", 2}, {"BECOME", 1}, {"CALL", 2}, {"CLEAR", 2}, {"CONNECT", 4},
    {"CONVERT", 4}, {"CREATE", 2}, {"DEBUG", 3}, {"DEFINE", 3}, {"DELETE", 3}, {"DISCONNECT", 4},
    {"DISPLAY", 4}, {"DO_COMMAND", 2}, {"DUMP", 2}, {"EVALUATE", 2}, {"EXECUTE", 3}, {"EXPORT", 3},
    {"EXIT", 3}, {"EXTEND", 3}, {"FLUSH", 1}, {"HELP", 2}, {"HIDE", 2}, {"_HTML", 2},
    {"INITIALIZE", 1}, {"LIST", 2}, {"LOAD", 3}, {"LOG", 3}, {"MODIFY", 3}, {"MONITOR", 3},
    {"PAUSE", 2}, {"PRINT", 2}, {"QUIT", 1}, {"RECALL", 3}, {"REGISTER", 3}, {"REMEMBER", 3},
    {"RESUME", 3}, {"ZEB_ACCEPT_TX", 5}, {"ZEB_BROADCAST_EVENT", 5}, {"ZEB_CLOSE_CHANNEL", 5},
    {"ZEB_ERROR_TEXT", 6}, {"ZEB_EXT_BROADCAST_EVENT", 6}, {"ZEB_GET_TID", 9},
    {"ZEB_GET_USER_CONTEXT", 9}, {"ZEB_OPEN_CHANNEL", 5}, {"ZEB_PREPARE_TX", 5},
    {"ZEB_RECEIVE_MESSAGE", 7}, {"ZEB_REJECT_TX", 7}, {"ZEB_REPLY_TO_CLIENT", 7},
    {"ZEB_REQUEST_INFO", 7}, {"ZEB_SEND_TO_SERVER", 7}, {"ZEB_SET_USER_CONTEXT", 14},
    {"ZEB_SET_USER_HANDLE", 14}, {"ZEB_START_TX", 6}, {"SCROLL", 2}, {"SEND", 3}, {"SET", 3},
    {"SHOW", 2}, {"SPAWN", 2}, {"START", 3}, {"_STS_EXIT", 2}, {"STOP", 3}, {"SUSPEND", 2},
    {"TRIM", 1}, {"UNLOAD", 3}, {"UNREGISTER", 3}, {"WAIT", 1}, {"XA_CLOSE", 5}, {"XA_COMMIT", 7},
    {"XA_COMPLETE", 7}, {"XA_END", 4}, {"XA_FORGET", 4}, {"XA_OPEN", 4}, {"XA_PREPARE", 4},
    {"XA_RECOVER", 5}, {"XA_ROLLBACK", 5}, {"XA_START", 4}, {"$ABORT_TX", 2}, {"$COMMIT_TX", 2},
    {"$DCL_TX_PRC", 3}, {"$DEQ_TX", 3}, {"$ENQ_TX", 2}, {"$START_TX", 3}, {"$SYNCH", 3},
    {"$VOTE_TX", 2}, {"_RAISE", 2}, {"_TEST", 2}, {"_FORMAT", 2}, {"_DIAGNOSTIC", 2}, {"_VIEW", 2},
};

// The 190 command forms, and SHOW HISTORY; alternatives joined by "or" are
// listed apart.
const char *const k_forms[] = {
    "ADD FACILITY", "ATTACH", "BECOME COMSERV", "BECOME ACP", "CALL", "CLEAR", "CONNECT",
    "CONVERT LOGFILE", "CREATE FACILITY", "CREATE JOURNAL", "CREATE PARTITION", "CREATE PROBLEM",
    "CREATE DATASOURCE", "CREATE CONNECTIONPOOL", "CREATE SERVICEPROVIDER", "DEBUG REQUESTER",
    "DEBUG SERVER", "DEBUG ACP", "DEBUG ALIGN", "DEBUG RDM", "DEBUG KNLPRIV", "DEFINE /KEY",
    "DELETE FACILITY", "DELETE JOURNAL", "DELETE PARTITION", "DELETE PROBLEM", "DELETE DATASOURCE",
    "DELETE CONNECTIONPOOL", "DELETE SERVICEPROVIDER", "DISCONNECT SERVER", "DISCONNECT LINK",
    "DISPLAY NUMERIC", "DISPLAY BAR", "DISPLAY TEXT", "DISPLAY SYMBOLIC", "DISPLAY STRING",
    "DO_COMMAND", "DUMP ACP", "DUMP CSS_STYLES", "DUMP JOURNAL", "DUMP PROCESS", "DUMP REQUESTER",
    "DUMP SERVER", "DUMP SYSBROWSER", "EVALUATE EXPRESSIONS", "EXECUTE", "EXPORT COUNTERS", "EXIT",
    "EXTEND FACILITY", "FLUSH NAME_CACHE", "HELP", "HIDE PROBLEM", "_HTML", "INITIALIZE JOURNAL",
    "LIST", "LIST /DUMP", "LIST /REQUEST_INFO", "LOAD DUMP", "LOG", "MODIFY JOURNAL",
    "MODIFY DATASOURCE", "MODIFY CONNECTIONPOOL", "MODIFY SERVICEPROVIDER", "MONITOR", "PAUSE",
    "PRINT", "QUIT", "RECALL", "REGISTER RM", "REGISTER RESOURCE_MANAGER", "REGISTER COUNTER",
    "REMEMBER EXPRESSION", "RESUME TRACE", "ZEB_ACCEPT_TX", "ZEB_BROADCAST_EVENT",
    "ZEB_CLOSE_CHANNEL", "ZEB_ERROR_TEXT", "ZEB_EXT_BROADCAST_EVENT", "ZEB_GET_TID",
    "ZEB_GET_USER_CONTEXT", "ZEB_OPEN_CHANNEL", "ZEB_PREPARE_TX", "ZEB_RECEIVE_MESSAGE",
    "ZEB_REJECT_TX", "ZEB_REPLY_TO_CLIENT", "ZEB_REQUEST_INFO", "ZEB_SEND_TO_SERVER",
    "ZEB_SET_USER_CONTEXT", "ZEB_SET_USER_HANDLE", "ZEB_START_TX", "SCROLL", "SEND PROBLEMS",
    "SET ENVIRONMENT", "SET LOG", "SET MODE", "SET NODE", "SET TRACE", "SET COUNTER",
    "SET FACILITY", "SET LINK", "SET TRANSACTION", "SET PARTITION", "SET JZEB",
    "SHOW ALLOCATIONS", "SHOW CHANNEL", "SHOW CLIENT", "SHOW CONFIGURATION PARENT",
    "SHOW CONFIGURATION INFORMATION", "SHOW CONFIGURATION ICONS", "SHOW CONNECTIONPOOL",
    "SHOW DATASOURCE", "SHOW DISPLAY", "SHOW ENVIRONMENT", "SHOW FACILITY", "SHOW FORM",
    "SHOW HIDDEN", "SHOW HISTORY", "SHOW JOURNAL", "SHOW KEY", "SHOW KEY /ALL", "SHOW LINKS", "SHOW LOG",
    "SHOW MODE", "SHOW NODE", "SHOW PARTITION", "SHOW PROCESS", "SHOW REQUESTER", "SHOW QUORUM",
    "SHOW RDM", "SHOW RM", "SHOW RESOURCE_MANAGER", "SHOW ZEB", "SHOW SEGMENT", "SHOW SERVER",
    "SHOW SERVICEPROVIDER", "SHOW TRACE", "SHOW TRANSACTION", "SHOW VARIABLE", "SHOW VERSION",
    "SPAWN", "START ZEB", "START REMOTE_CLIENT_HANDLER", "START HTTP_SERVER",
    "START PERFORMANCE_COUNTER_HOST", "_STS_EXIT", "STOP ZEB", "STOP REMOTE_CLIENT_HANDLER",
    "STOP HTTP_SERVER", "STOP PERFORMANCE_COUNTER_HOST", "SUSPEND TRACE", "TRIM FACILITY",
    "UNLOAD DUMP", "UNREGISTER RM", "UNREGISTER RESOURCE_MANAGER", "WAIT", "XA_CLOSE",
    "XA_COMMIT", "XA_COMPLETE", "XA_END", "XA_FORGET", "XA_OPEN", "XA_PREPARE", "XA_RECOVER",
    "XA_ROLLBACK", "XA_START", "$ABORT_TX", "$COMMIT_TX", "$DCL_TX_PRC", "$DEQ_TX", "$ENQ_TX",
    "$START_TX", "$SYNCH", "$VOTE_TX", "_RAISE BUG REQUESTER", "_RAISE BUG CLIENT",
    "_RAISE DIE SERVER", "_RAISE ERROR COMMAND_SERVER", "_RAISE SEGV ACP", "_TEST CONNECTION",
    "_TEST MESSAGE", "_TEST NOMEMORY REQUESTER", "_TEST NOMEMORY SERVER", "_TEST NOMEMORY ACP",
    "_TEST OBJECT", "_TEST WILDSTR", "_TEST HTML", "_FORMAT TIME", "_DIAGNOSTIC ACP",
    "_DIAGNOSTIC SERVER", "_DIAGNOSTIC REQUESTER", "_VIEW LOG_FILE",
};

TEST(CifTables, VerbsInTheirOrderWithTheirMinimumLengths)
{
    const cdu_table_set_t &t = tables();
    // Stops the test before the loop below can read past the end of k_verbs, should a row be
    // removed without changing the 90.
    ASSERT_EQ(sizeof k_verbs / sizeof k_verbs[0], 90u);
    for (int i = 0; i < 90; ++i) {
        SCOPED_TRACE(k_verbs[i].name);
        ASSERT_NE(t.syntaxes[i].name, nullptr);
        EXPECT_STREQ(t.syntaxes[i].name, k_verbs[i].name);
        EXPECT_EQ(t.syntaxes[i].min_length, k_verbs[i].min_length);
    }
    // after the verbs only nameless sub-syntaxes, then the end record
    for (int i = 90; i < t.syntax_count; ++i) {
        ASSERT_NE(t.syntaxes[i].name, nullptr) << i;
        // A sub-syntax has an empty name and the end record a null one. The two must not be
        // confused: walk_form takes the empty name as the end of the verbs, while the null name
        // marks the end of the whole array.
        EXPECT_STREQ(t.syntaxes[i].name, "") << i;
        EXPECT_EQ(t.syntaxes[i].min_length, 0) << i;
    }
    EXPECT_EQ(t.syntaxes[t.syntax_count].name, nullptr);
    // Only a lower bound, so that new sub-syntaxes can be added without touching the test, while a
    // table cut short still fails.
    EXPECT_GT(t.syntax_count, 200);
}

TEST(CifTables, EveryFormReachesASyntaxWithARoutine)
{
    // The count catches a row dropped from the list by accident; adding a command form means
    // adding its row and raising this number.
    ASSERT_EQ(sizeof k_forms / sizeof k_forms[0], 191u);
    const cdu_table_set_t &t = tables();
    // Collects the final syntax of each form for the check in the other direction at the end. It
    // is a set because several forms may end in the same syntax.
    std::set<int> reached;
    for (const char *form : k_forms) {
        std::string why;
        int s = walk_form(form, &why);
        // Fatal, because a form that was not found gives -1 and the next line would use it as an
        // index. `why` says which word of the form had no match.
        ASSERT_GE(s, 0) << form << ": " << why;
        EXPECT_NE(t.syntaxes[s].routine, nullptr) << form;
        reached.insert(s);
    }
    // alternatives share their syntax or routine
    EXPECT_EQ(walk_form("SHOW RM"), walk_form("SHOW RESOURCE_MANAGER"));
    EXPECT_EQ(walk_form("REGISTER RM"), walk_form("REGISTER RESOURCE_MANAGER"));
    EXPECT_EQ(walk_form("SHOW REQUESTER"), walk_form("SHOW CLIENT"));
    // The first word after _RAISE is free, as its parameter has no keywords, so BUG and DIE make
    // no difference here. Only the last word selects the syntax, and REQUESTER and CLIENT lead to
    // the same one.
    EXPECT_EQ(walk_form("_RAISE BUG REQUESTER"), walk_form("_RAISE DIE CLIENT"));
    // every syntax with a routine is the end of some form
    for (int i = 0; i < t.syntax_count; ++i) {
        // Completes the proof in the other direction: the forms each lead to a routine, and here
        // each syntax with a routine must be reached by a form. A sub-syntax added to the tables
        // without a row in k_forms fails at this point.
        if (t.syntaxes[i].routine != nullptr) {
            EXPECT_EQ(reached.count(i), 1u) << "syntax " << i << " is the end of no form";
        }
    }
}

TEST(CifTables, RecordsAreWellFormed)
{
    const cdu_table_set_t &t = tables();
    for (int i = 0; i < t.syntax_count; ++i) {
        const cdu_syntax_t &s = t.syntaxes[i];
        SCOPED_TRACE(i);
        EXPECT_LE(s.param_count, 8);
        // Fatal, as are the other range checks here, because the entries are read right after. A
        // syntax stores only a first index and a count, so its parameters must lie side by side in
        // the entity array.
        ASSERT_LE(s.first_param + s.param_count, t.entity_count);
        ASSERT_LE(s.first_qual + s.qual_count, t.entity_count);
        for (int k = 0; k < s.param_count; ++k) {
            // The name has to follow the position: with first_param 10, entry 10 is P1 and entry
            // 11 is P2. walk_form relies on it when it carries its parameter position over into a
            // sub-syntax.
            EXPECT_EQ(std::string(t.entities[s.first_param + k].name), "P" + std::to_string(k + 1));
        }
    }
    for (int i = 0; i < t.entity_count; ++i) {
        const cdu_entity_t &e = t.entities[i];
        SCOPED_TRACE(e.name);
        // a value means a default text, often empty; no value, no text
        EXPECT_EQ(e.value_allowed == 1, e.default_value != nullptr) << i;
        // find_entity compares each parameter's label with a std::string, and comparing that with
        // a null pointer is undefined, so an entity without a label must still have a text.
        EXPECT_NE(e.label, nullptr);
        EXPECT_TRUE(e.placement == CDU_PLACE_COMMAND || e.placement == CDU_PLACE_POSITIONAL) << i;
        if (e.first_keyword >= 0) {
            ASSERT_LE(e.first_keyword + e.keyword_count, t.entity_count);
            EXPECT_GT(e.keyword_count, 0);
            // The keyword typed is the value of the entity, so a list of keywords makes sense only
            // where a value is allowed.
            EXPECT_EQ(e.value_allowed, 1);
        }
        EXPECT_GE(e.syntax_change, -1);
        EXPECT_LT(e.syntax_change, t.syntax_count);
        if (e.syntax_change >= 0) {
            // Entries 0 to 89 are the verbs, so a smaller number would turn one command into
            // another in the middle of a line.
            EXPECT_GE(e.syntax_change, 90) << "a syntax change leads to a sub-syntax";
        }
    }
}

TEST(CifTables, PlacementTwoEntitiesAreExactlyThese)
{
    const struct {
        const char *form;
        const char *entity;
    } k_rows[] = {
        {"HELP", "FORMAT"},
        {"ZEB_BROADCAST_EVENT", "P1"}, {"ZEB_BROADCAST_EVENT", "TYPE_OF_FIELD"},
        {"ZEB_BROADCAST_EVENT", "LENGTH_OF_FIELD"},
        {"ZEB_EXT_BROADCAST_EVENT", "P1"}, {"ZEB_EXT_BROADCAST_EVENT", "TYPE_OF_FIELD"},
        {"ZEB_EXT_BROADCAST_EVENT", "LENGTH_OF_FIELD"},
        {"ZEB_REPLY_TO_CLIENT", "P1"}, {"ZEB_REPLY_TO_CLIENT", "TYPE_OF_FIELD"},
        {"ZEB_REPLY_TO_CLIENT", "LENGTH_OF_FIELD"},
        {"ZEB_SEND_TO_SERVER", "P1"}, {"ZEB_SEND_TO_SERVER", "TYPE_OF_FIELD"},
        {"ZEB_SEND_TO_SERVER", "LENGTH_OF_FIELD"},
        {"ZEB_RECEIVE_MESSAGE", "TYPE_OF_FIELD"},
        {"$ENQ_TX", "LENGTH"}, {"$ENQ_TX", "TYPE_OF_DATA"},
        {"CREATE JOURNAL", "BLOCKS"}, {"CREATE JOURNAL", "MAXIMUM_BLOCKS"},
        {"INITIALIZE JOURNAL", "BLOCKS"},
        {"MODIFY JOURNAL", "BLOCKS"}, {"MODIFY JOURNAL", "MAXIMUM_BLOCKS"},
    };
    for (const auto &row : k_rows) {
        int s = walk_form(row.form);
        ASSERT_GE(s, 0) << row.form;
        const cdu_entity_t *e = find_entity(s, row.entity);
        // Fatal, since the next line reads through the pointer. A qualifier renamed in the tables
        // is reported here with its form, and not as a wrong placement.
        ASSERT_NE(e, nullptr) << row.form << " " << row.entity;
        EXPECT_EQ(e->placement, CDU_PLACE_POSITIONAL) << row.form << " " << row.entity;
    }
    const cdu_table_set_t &t = tables();
    int count = 0;
    for (int i = 0; i < t.entity_count; ++i) {
        count += t.entities[i].placement == CDU_PLACE_POSITIONAL ? 1 : 0;
    }
    // The rows prove that the listed entities are positional, and the equal total proves that
    // there are no others. This counts on each row standing for an entity record of its own; two
    // rows that led to the same record would spoil the sum.
    EXPECT_EQ(count, static_cast<int>(sizeof k_rows / sizeof k_rows[0]));
}

TEST(CifTables, RestOfLineParametersAreExactlyThese)
{
    const cdu_table_set_t &t = tables();
    std::set<std::string> verbs;
    int count = 0;
    for (int i = 0; i < t.syntax_count; ++i) {
        const cdu_syntax_t &s = t.syntaxes[i];
        for (int k = 0; k < s.param_count; ++k) {
            // The field that usually holds the index of the first keyword carries a special value
            // here, so it must be compared with CDU_REST_OF_LINE before anyone uses it as an
            // index.
            if (t.entities[s.first_param + k].first_keyword == CDU_REST_OF_LINE) {
                // A sub-syntax has an empty name, so such a parameter outside the verbs would put
                // an empty string into the set and fail the comparison below.
                verbs.insert(s.name);
                ++count;
            }
        }
    }
    EXPECT_EQ(verbs, (std::set<std::string>{"ATTACH", "CALL", "DO_COMMAND", "HELP", "_HTML", "SPAWN",
                                            "_STS_EXIT"}));
    // Seven names and seven parameters together mean one for each verb; the set alone would hide a
    // second one in the same verb.
    EXPECT_EQ(count, 7);
}

// Runs each DISALLOW program symbolically: every name is an entity of its
// syntax and the program leaves exactly one value for its end.
TEST(CifTables, EveryDisallowNamesAnEntityOfItsSyntax)
{
    const cdu_table_set_t &t = tables();
    int programs = 0;
    for (int i = 0; i < t.syntax_count; ++i) {
        const cdu_syntax_t &s = t.syntaxes[i];
        // A negative index means that the syntax has no rule; 0 is the start of a real program, so
        // it must not be skipped.
        if (s.disallow < 0) {
            continue;
        }
        ++programs;
        ASSERT_LT(s.disallow, t.disallow_count);
        // The height the value stack would have at run time. For CLEAR, "ALL X Y or and", it goes
        // 1, 2, 3, then 2 after "or" and 1 after "and", which leaves the one value that decides.
        int depth = 0;
        int pc = s.disallow;
        // The bound keeps a program without its end code from running off the array; the check
        // after the loop then reports it for the syntax it belongs to.
        for (; pc < t.disallow_count && t.disallow[pc].code != cdu_dis_end; ++pc) {
            const cdu_disallow_t &d = t.disallow[pc];
            if (d.code == cdu_dis_present) {
                EXPECT_NE(find_entity(i, d.name), nullptr) << "syntax " << i << " names " << d.name;
                ++depth;
            } else if (d.code == cdu_dis_not) {
                // Takes one value and puts one back, so the height stays the same, but there must
                // be a value to take.
                EXPECT_GE(depth, 1);
            } else {
                ASSERT_TRUE(d.code == cdu_dis_and || d.code == cdu_dis_or) << d.code;
                // Takes two values and leaves one, so two must be there and the height drops by
                // one. An operator with too few operands shows here even when the final height
                // would come out right.
                EXPECT_GE(depth, 2);
                --depth;
            }
        }
        ASSERT_LT(pc, t.disallow_count) << "program of syntax " << i << " has no end";
        EXPECT_EQ(depth, 1) << "syntax " << i;
    }
    // The forms that have rules, and no others: a rule lost or added shows.
    const char *const k_ruled[] = {
        "CLEAR", "DEFINE", "ZEB_ACCEPT_TX", "ZEB_GET_TID", "ZEB_RECEIVE_MESSAGE", "ZEB_REJECT_TX",
        "ZEB_SEND_TO_SERVER", "ZEB_START_TX", "ADD FACILITY", "CREATE FACILITY", "EXTEND FACILITY", "TRIM FACILITY",
        "MODIFY JOURNAL", "DUMP JOURNAL", "SET LINK", "CREATE PARTITION", "SET PARTITION", "SET TRACE",
        "HIDE PROBLEM", "CREATE CONNECTIONPOOL", "MODIFY CONNECTIONPOOL", "DELETE CONNECTIONPOOL",
        "CREATE DATASOURCE", "MODIFY DATASOURCE", "DELETE DATASOURCE", "CREATE SERVICEPROVIDER",
        "MODIFY SERVICEPROVIDER", "DELETE SERVICEPROVIDER", "REGISTER RM", "SHOW CONFIGURATION PARENT",
        "SHOW CONFIGURATION ICONS", "SHOW CONFIGURATION INFORMATION", "SHOW FACILITY", "SHOW TRANSACTION",
        "_TEST WILDSTR", "REMEMBER EXPRESSION",
    };
    for (const char *form : k_ruled) {
        int s = walk_form(form);
        ASSERT_GE(s, 0) << form;
        EXPECT_GE(t.syntaxes[s].disallow, 0) << form;
    }
    // Each listed form has a rule, and the equal count shows that no other syntax has one. Forms
    // that share a syntax must therefore be listed once: REGISTER RM stands for REGISTER
    // RESOURCE_MANAGER too.
    EXPECT_EQ(programs, (int)std::size(k_ruled));
}

// Writes a form's rule as one line of text so that the compiled order can be compared at a glance.
// An unknown form and a form without a rule both give an empty string.
std::string program_of(const char *form)
{
    const cdu_table_set_t &t = tables();
    int s = walk_form(form);
    if (s < 0 || t.syntaxes[s].disallow < 0) {
        return "";
    }
    std::string out;
    // Has no bound of its own and relies on the end code being there, which
    // EveryDisallowNamesAnEntityOfItsSyntax checks for each program.
    for (int pc = t.syntaxes[s].disallow;; ++pc) {
        const cdu_disallow_t &d = t.disallow[pc];
        // Indexed by the operation code, so the words must stand in the numeric order of the
        // codes; a code added or moved needs the same change here. A presence test prints the
        // entity's name instead of a word.
        static const char *const k_ops[] = {"", "and", "or", "not", "nop", "two", "end"};
        out += d.code == cdu_dis_present ? d.name : k_ops[d.code];
        // Returns before the separating space is added, so the text stops right after "end" and
        // the expected strings need no trailing space.
        if (d.code == cdu_dis_end) {
            return out;
        }
        out += " ";
    }
}

TEST(CifTables, DisallowRulesCompileToPostfix)
{
    EXPECT_EQ(program_of("CLEAR"), "ALL X Y or and end");
    EXPECT_EQ(program_of("DEFINE"), "KEY not end");
    // Reads as DELTA and not COUNTERS. With /DELTA alone "not" turns 0 into 1 and the line is
    // refused; with /COUNTERS added it turns 1 into 0 and the line passes.
    EXPECT_EQ(program_of("SHOW FACILITY"), "DELTA COUNTERS not and end");
    // Two conditions joined by "or": none of the four role qualifiers given, or both names of the
    // resource manager given. For CREATE FACILITY F1 the role part is 0, "not" makes it 1, and the
    // line is refused whatever the second part says.
    EXPECT_EQ(program_of("CREATE FACILITY"),
              "FRONTEND BACKEND ROUTER ALL_ROLES or or or not RESOURCE_MANAGER RM and or end");
    // several rules of one syntax: refused when any holds
    EXPECT_EQ(program_of("SET PARTITION"), "SUSPEND RESUME and IGNORE_RECOVERY RESTART_RECOVERY and or end");
    EXPECT_EQ(program_of("SHOW NODE"), "");
}

TEST(CifTables, SecretQualifiersAreMarked)
{
    // The question is asked about a qualifier as it was typed, so any case and any length from the
    // minimum of two characters must be recognized. If an abbreviation such as PA were missed, the
    // value after it would not be treated as secret.
    EXPECT_EQ(cif_is_secret_qualifier("PASSWORD"), 1);
    EXPECT_EQ(cif_is_secret_qualifier("passw"), 1);
    EXPECT_EQ(cif_is_secret_qualifier("PA"), 1);
    EXPECT_EQ(cif_is_secret_qualifier("P"), 0);       // below its minimum length
    EXPECT_EQ(cif_is_secret_qualifier("PASSWORDS"), 0);
    EXPECT_EQ(cif_is_secret_qualifier("USER"), 0);
    EXPECT_EQ(cif_is_secret_qualifier(nullptr), 0);
    for (const char *form : {"CREATE CONNECTIONPOOL", "MODIFY CONNECTIONPOOL"}) {
        int s = walk_form(form);
        ASSERT_GE(s, 0);
        const cdu_entity_t *e = find_entity(s, "PASSWORD");
        ASSERT_NE(e, nullptr) << form;
        // The function wants the entity's number, which is the distance of the pointer from the
        // start of the array; this is why find_entity returns a pointer into the table. The next
        // entity is checked as well, to show that the mark covers this record only.
        EXPECT_EQ(cif_is_secret_entity(static_cast<int32_t>(e - tables().entities)), 1) << form;
        EXPECT_EQ(cif_is_secret_entity(static_cast<int32_t>(e - tables().entities) + 1), 0) << form;
    }
}

// A routine whose worker is not built names its form and fails.
TEST(CifTables, FormsNotBuiltSayNotAvailableAndFail)
{
    const struct {
        const char *form;
        const char *text;
    } k_rows[] = {
        {"SCROLL", "SCROLL is not available yet"},
        {"SHOW CONFIGURATION ICONS", "SHOW CONFIGURATION ICONS is not available yet"},
        {"MONITOR", "MONITOR is not available yet"},
        {"SHOW DISPLAY", "SHOW DISPLAY is not available yet"},
        {"_VIEW LOG_FILE", "_VIEW LOG_FILE is not available yet"},
        // a form that shares a routine says the name of the first
        {"SHOW RESOURCE_MANAGER", "SHOW RM is not available yet"},
    };
    // These tests do not use the CifParse fixture, so the message setup is done here. The routine
    // is called straight from the table and nothing is parsed, so cdu_first_call is not needed.
    ASSERT_EQ(err_first_call(), ZEB_STS_OK);
    ASSERT_EQ(zeb_first_call(), ZEB_STS_OK);
    for (const auto &row : k_rows) {
        int s = walk_form(row.form);
        ASSERT_GE(s, 0) << row.form;
        // Set to success first, so that the failure seen at the end of the loop must have been
        // stored by this routine and cannot be left over from the row before.
        cif_set_latest_status(ZEB_STS_OK);
        testing::internal::CaptureStdout();
        zeb_status_t st = tables().syntaxes[s].routine();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(st, ZEB_STS_FUNCNOTSUP) << row.form;
        EXPECT_TRUE(zeb_sts_failed(st));
        EXPECT_NE(out.find(row.text), std::string::npos) << out;
        // Returning the failure is not enough: the routine must also record it as the latest
        // status, which is checked apart from the value it returns.
        EXPECT_TRUE(zeb_sts_failed(cif_latest_status())) << row.form;
    }
}

// ---- the generator's checks, run as a program on small definitions ----

struct gen_result_t {
    // The generator's exit code, or -1 when it did not end by itself, for example after a signal.
    // A crash can therefore not pass for the exit code 1 of a rejected definition.
    int exit_code;
    std::string err;
    // The contents of the generated file, not what the program printed. It is also empty when the
    // file was never created.
    std::string out;
};

gen_result_t run_gentab(const std::string &def)
{
    // mkdtemp writes the final name over the X characters, so this has to be a modifiable array
    // and not a pointer to a literal. Each run gets a directory of its own, so runs side by side
    // do not disturb each other.
    char dir[] = "/tmp/cif_gentab_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/t.def";
    std::string outp = std::string(dir) + "/t.cpp";
    std::string errp = std::string(dir) + "/err.txt";
    // The stream is a temporary, destroyed at the end of this statement, which writes out and
    // closes the file before the generator starts. A named stream would still be open, and the
    // program might read an incomplete definition.
    std::ofstream(in) << def;
    std::string cmd = std::string(CIF_GENTAB) + " " + in + " " + outp + " 2>" + errp;
    int rc = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code, so it has to be taken apart with the
    // wait macros first.
    gen_result_t r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, "", ""};
    std::ifstream e(errp);
    // Reads the file character by character, white space included; the empty braces make the end
    // iterator. If the file could not be opened the two are equal at once and the text stays
    // empty.
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    std::ifstream o(outp);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(rm.c_str()), 0);
    return r;
}

TEST(CifGentab, AGoodDefinitionGivesTheTables)
{
    // A small definition that uses the main features together: a declared verb count, a keyword
    // leading to a sub-syntax, qualifiers with and without values, a DISALLOW rule and two
    // routines marked notyet.
    gen_result_t r = run_gentab("verbs 2\n"
                                "verb SHOW 2\n"
                                "param WHAT required\n"
                                "key NODE 1 -> node\n"
                                "verb SET 3 routine r_set notyet\n"
                                "qual ALL 1\n"
                                "qual X 1 value\n"
                                "disallow ALL and not X\n"
                                "sub node routine r_node notyet\n"
                                "qual FULL 2 neg\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("cif_command_tables"), std::string::npos);
    // The message carries the form as a user types it, put together from the verb and the keyword
    // that leads to the sub-syntax; the internal name "node" must not show up in it.
    EXPECT_NE(r.out.find("cif_verb_not_available(\"SHOW NODE\")"), std::string::npos);
    // The rule "ALL and not X" is compiled to postfix, so its first record is the test for ALL.
    EXPECT_NE(r.out.find("{0, 0, \"ALL\"}"), std::string::npos) << r.out;
}

TEST(CifGentab, FaultsFailWithFileAndLine)
{
    const struct {
        const char *def;
        // Counted from 1, and not always the last line. A fault that shows only when the
        // definition is complete is reported where its cause stands: a missing routine at the
        // verb, a wrong verb count at the "verbs" line, an unknown sub-syntax at the keyword that
        // names it.
        int line;
        const char *message;
    } k_rows[] = {
        {"verb SET 3 routine r\nqual ALL 1\ndisallow ALL and FOO\n", 3,
         "DISALLOW names FOO, which is no entity of SET"},
        {"verb SET 3 routine r\nqual ALL 1\ndisallow ALL and (ALL\n", 3, "')' expected"},
        {"verb SET 3 routine r\nqual ALL 1\nqual ALL 2\n", 3, "duplicate qualifier ALL"},
        {"verb SET 3 routine r\nverb SET 3 routine r\n", 2, "duplicate verb SET"},
        {"verbs 3\nverb SET 3 routine r\n", 1, "there are 1 verbs, not 3"},
        {"verb SHOW 2 routine r\nverb SHOWX 2 routine r\n", 2, "SHOWX can never be typed: SHOW comes first"},
        {"verb SET 3\nparam W required\nkey NODE 5 -> n\nsub n routine r\n", 3,
         "keyword NODE: minimum length above its length"},
        {"verb SET 3\nparam W required\nkey NODE 1 -> nowhere\n", 3, "unknown sub-syntax 'nowhere'"},
        {"verb SET 3\nparam W required\nkey NODE 1\n", 1, "SET has no routine"},
        {"verb SET 3 routine r\nparam A\nparam B\nparam C\nparam D\nparam E\nparam F\nparam G\nparam H\n"
         "param I\n",
         1, "SET has more than 8 parameters"},
        {"verb SET 3 routine r\nqual ALL 1 bogus\n", 2, "unknown word 'bogus'"},
        {"verb SET 3 routine r\nsub lost routine q\n", 2, "sub-syntax lost is never reached"},
        {"verb SET 3 routine r notyet\nverb SHOW 2 routine r\n", 2, "marked notyet in one syntax"},
        {"qual ALL 1\n", 1, "before any verb"},
    };
    for (const auto &row : k_rows) {
        gen_result_t r = run_gentab(row.def);
        EXPECT_EQ(r.exit_code, 1) << row.def;
        std::string where = ":" + std::to_string(row.line) + ": ";
        EXPECT_NE(r.err.find(where), std::string::npos) << row.def << "\n" << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << row.def << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << "no output is written for a bad definition";
    }
}

} // namespace
