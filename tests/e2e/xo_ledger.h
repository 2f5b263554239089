// The exactly-once checker: reads the ledgers the test applications write
// (zeb_test_client --ledger, zeb_test_server --ledger) and lists every way
// they break "each transaction a client saw accepted is applied exactly
// once on every back end it touched, and nothing is ever applied twice or
// half".
#ifndef ZEB_TESTS_E2E_XO_LEDGER_H
#define ZEB_TESTS_E2E_XO_LEDGER_H

#include <map>
#include <string>
#include <utility>
#include <vector>

// What the ledgers hold of one transaction.
struct xo_tx_t {
    // client side: the outcome the client got ("" none yet, "accepted",
    // "rejected", "unknown"); a transaction may appear in several client
    // ledgers only by a fault (ids are unique)
    std::string client;
    std::string client_sts;
    int client_lines = 0;
    // per back end (index into xo_check_input_t::servers)
    std::vector<int> recv, commit, abort;
    // aborts a back end reported after it had committed the transaction; an
    // abort before the commit is an earlier delivery rolled back (a router
    // that knew no front end gave the transaction up, and the front end's
    // replay ran it again), which leaves it applied once
    std::vector<int> abort_after_commit;
    // commits of an uncertain redelivery (a "recv type=msg1-uncertain"
    // after the back end had committed the transaction): the engine hands
    // the server a committed transaction again when the back end died
    // before its COMMIT record was on disk, flagged uncertain so that the
    // server looks up whether it applied it.  A server that does applies
    // it once; these are not counted in commit.
    std::vector<int> uncertain_again;
};

struct xo_check_input_t {
    std::vector<std::string> clients;                          // client ledger paths
    std::vector<std::pair<std::string, std::string>> servers;  // back end name, ledger path
    // Every transaction the test runs sends to every back end: one the
    // client saw accepted must be committed on all of them, even one
    // whose message a back end never logged.
    bool every_tx_touches_all = false;
    // Shadow pairs (names of two back ends in servers): both must have
    // applied the same transactions in the same order.
    std::vector<std::pair<std::string, std::string>> same_order;
};

struct xo_check_result_t {
    std::vector<std::string> faults; // empty: the ledgers pass
    size_t accepted = 0, rejected = 0, unknown = 0, no_outcome = 0;
    size_t committed = 0;           // transactions with a commit line somewhere
    size_t committed_unaccepted = 0; // of those, ones no client saw accepted (complete)
    std::map<std::string, xo_tx_t> txs;
    std::string summary() const;
};

// Reads the ledgers (a missing file counts as empty: a process that never
// got to write) and checks them.
xo_check_result_t xo_check(const xo_check_input_t &in);

// The same from ledger texts (the unit test's fixtures).
xo_check_result_t xo_check_texts(const std::vector<std::string> &clients,
                                 const std::vector<std::pair<std::string, std::string>> &servers,
                                 bool every_tx_touches_all,
                                 const std::vector<std::pair<std::string, std::string>> &same_order = {});

// The faults of a shadow pair's commit lists (each back end's first
// commit of each transaction, in ledger order): "commit order differs"
// when they part within their common length (no later line mends it),
// "commit lists differ in length" when one only trails the other.
std::vector<std::string> xo_order_faults(const std::string &be_a, const std::vector<std::string> &a,
                                         const std::string &be_b, const std::vector<std::string> &b);

#endif
