// The exactly-once checker (xo_ledger.h) and its command-line form: the
// test program run as
//   ZEB_XO_CLIENTS=a.led:b.led ZEB_XO_SERVERS=be1=x.led:be2=y.led [ZEB_XO_ALL=1]
//   [ZEB_XO_SAME_ORDER=be1,be3] test_e2e --zeb-child=XoLedgerFiles
// (ZEB_XO_SAME_ORDER: shadow pairs whose commit lists must be equal)
// checks ledgers a run left behind (scripts/xo.sh keeps them).
#include "xo_ledger.h"
#include "tests/common/child_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Returns the whole file as one string. A file that cannot be opened gives an empty string, which
// the checker then treats as a ledger without lines.
std::string xo__read(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "<tid> <what> [sts=HEX]" lines; a line of another form is a fault (each
// line is one synced write: none may be torn).
template <class F> void xo__lines(const std::string &text, const std::string &who, std::vector<std::string> &faults,
                                  F on_line)
{
    // Hands each well-formed line to on_line in file order, which the callers need to tell a
    // commit before an abort from one after it. A malformed line is recorded with its number,
    // counted from 1, and reading goes on with the next.
    std::istringstream in(text);
    int nr = 0;
    for (std::string line; std::getline(in, line);) {
        nr++;
        std::istringstream w(line);
        std::string tid, what, sts, more;
        w >> tid >> what;
        // Only an "sts=" prefix is removed. Another third word is passed on whole, so
        // "type=msg1-uncertain" reaches the server pass unchanged.
        if (w >> sts && sts.rfind("sts=", 0) == 0)
            sts = sts.substr(4);
        // A transaction id has exactly 62 characters. A fourth word is allowed only if it begins
        // with "type=", and an empty line fails on the length of its id.
        if (tid.size() != 62 || what.empty() || (w >> more && more.rfind("type=", 0) != 0)) {
            faults.push_back(who + " line " + std::to_string(nr) + " malformed: " + line);
            continue;
        }
        on_line(tid, what, sts);
    }
}

} // namespace

std::string xo_check_result_t::summary() const
{
    std::ostringstream o;
    o << "transactions=" << txs.size() << " accepted=" << accepted << " rejected=" << rejected
      << " unknown=" << unknown << " no-outcome=" << no_outcome << " committed=" << committed
      << " committed-without-client-outcome=" << committed_unaccepted << " faults=" << faults.size();
    // The first 20 faults, then only the shadow pairs' order faults: they
    // come last, behind the commits a returning back end has not yet
    // made, and are the ones that say what went wrong.
    size_t left = 0;
    // With 25 faults, none of them about order, the first 20 are printed and "5 more" follows.
    // Order faults are recognised by their wording, so these two phrases must stay in step with
    // the texts that xo_order_faults builds.
    for (size_t i = 0; i < faults.size(); i++) {
        const bool order = faults[i].find(": commit order differs") != std::string::npos ||
                           faults[i].find(": commit lists differ") != std::string::npos;
        if (i < 20 || order)
            o << "\n  " << faults[i];
        else
            left++;
    }
    if (left != 0)
        o << "\n  ... " << left << " more";
    return o.str();
}

// Works in three stages: the client and server ledgers are gathered into one record per
// transaction, each record is judged, and then the commit lists of the shadow pairs are compared.
// Judging has to wait for all ledgers, because a client's outcome means something only beside the
// commits of every back end.
xo_check_result_t xo_check_texts(const std::vector<std::string> &clients,
                                 const std::vector<std::pair<std::string, std::string>> &servers,
                                 bool every_tx_touches_all,
                                 const std::vector<std::pair<std::string, std::string>> &same_order)
{
    xo_check_result_t r;
    const size_t nbe = servers.size();
    // Each back end's first commits, in its ledger's order.
    std::vector<std::vector<std::string>> order(nbe);
    // Finds or creates the record of a transaction and sizes its per-back-end counters on first
    // sight. This makes every index below nbe valid later, even for a transaction that only a
    // client ledger mentions.
    auto tx = [&](const std::string &tid) -> xo_tx_t & {
        xo_tx_t &t = r.txs[tid];
        if (t.recv.size() != nbe) {
            t.recv.assign(nbe, 0);
            t.commit.assign(nbe, 0);
            t.abort.assign(nbe, 0);
            t.abort_after_commit.assign(nbe, 0);
            t.uncertain_again.assign(nbe, 0);
        }
        return t;
    };
    for (size_t c = 0; c < clients.size(); c++) {
        // Made anew for each client ledger, so client_lines counts the ledgers a transaction
        // appears in and not its lines: "sent" and "accepted" in one ledger count once.
        std::set<std::string> mine;
        xo__lines(clients[c], "client ledger " + std::to_string(c), r.faults,
                  [&](const std::string &tid, const std::string &what, const std::string &sts) {
                      xo_tx_t &t = tx(tid);
                      if (mine.insert(tid).second)
                          t.client_lines++;
                      // A transaction with no line but this one keeps an empty outcome and is
                      // counted under no_outcome.
                      if (what == "sent")
                          return;
                      if (what != "accepted" && what != "rejected" && what != "unknown") {
                          r.faults.push_back("client ledger: unknown word " + what + " for " + tid);
                          return;
                      }
                      // "unknown" may be replaced by a later outcome. After "accepted" or
                      // "rejected" any further outcome is a fault, even the same word again.
                      if (!t.client.empty() && t.client != "unknown")
                          r.faults.push_back(tid + ": client got two outcomes (" + t.client + ", " + what + ")");
                      t.client = what;
                      t.client_sts = sts;
                  });
    }
    for (size_t b = 0; b < nbe; b++) {
        const std::string &be = servers[b].first;
        // Transactions delivered uncertain since their last outcome here.
        std::set<std::string> uncertain;
        xo__lines(servers[b].second, be + " ledger", r.faults,
                  [&](const std::string &tid, const std::string &what, const std::string &sts) {
                      xo_tx_t &t = tx(tid);
                      if (what == "recv") {
                          t.recv[b]++;
                          if (sts == "type=msg1-uncertain")
                              uncertain.insert(tid);
                      } else if (what == "commit") {
                          // A repeated commit after an uncertain delivery is counted apart and is
                          // no fault. The lines recv, commit, recv uncertain, commit give commit 1
                          // and uncertain_again 1; without the uncertain mark commit would be 2
                          // and reported below. Only the first commit enters the order list.
                          if (t.commit[b] > 0 && uncertain.count(tid) != 0)
                              t.uncertain_again[b]++;
                          else if (++t.commit[b] == 1)
                              order[b].push_back(tid);
                          uncertain.erase(tid);
                      } else if (what == "abort") {
                          uncertain.erase(tid);
                          t.abort[b]++;
                          // Only an abort that follows a commit in the ledger is counted here. An
                          // abort first and a commit later is accepted, as a retry would leave it.
                          if (t.commit[b] > 0)
                              t.abort_after_commit[b]++;
                      }
                      else
                          r.faults.push_back(be + " ledger: unknown word " + what + " for " + tid);
                  });
    }
    for (auto &[tid, t] : r.txs) {
        // A transaction belongs to one client, so finding its id in two client ledgers is a fault.
        if (t.client_lines > 1)
            r.faults.push_back(tid + ": in " + std::to_string(t.client_lines) + " client ledgers");
        if (t.client == "accepted")
            r.accepted++;
        else if (t.client == "rejected")
            r.rejected++;
        else if (t.client == "unknown")
            r.unknown++;
        else
            r.no_outcome++;
        // If no back end was touched, any stays false and all stays true, so all by itself does
        // not prove a commit.
        bool any = false, all = true;
        std::string where;
        for (size_t b = 0; b < nbe; b++) {
            const std::string &be = servers[b].first;
            if (t.commit[b] > 1)
                r.faults.push_back(tid + ": applied " + std::to_string(t.commit[b]) + " times on " + be);
            if (t.abort_after_commit[b] > 0)
                r.faults.push_back(tid + ": both committed and aborted on " + be);
            // With every_tx_touches_all set, a back end without a line for the transaction counts
            // as not committed. Otherwise it is left out, and only back ends that saw the
            // transaction have to agree.
            bool touched = every_tx_touches_all || t.recv[b] + t.commit[b] + t.abort[b] > 0;
            if (!touched)
                continue;
            // For a commit on be1 but not on be2 this leaves any true, all false and where as "
            // +be1 -be2", which the fault texts below append.
            if (t.commit[b] > 0) {
                any = true;
                where += " +" + be;
            } else {
                all = false;
                where += " -" + be;
            }
        }
        // Counts transactions committed on at least one back end, half-committed ones included.
        if (any)
            r.committed++;
        if (t.client == "accepted") {
            // The test of any catches an accepted transaction that no ledger of a back end
            // mentions, for which all is still true.
            if (!any || !all)
                r.faults.push_back(tid + ": accepted by its client but not committed on every back end:" + where);
        } else if (t.client == "rejected") {
            if (any)
                r.faults.push_back(tid + ": rejected (" + t.client_sts + ") at its client but committed:" + where);
        } else if (any) {
            // The client died (or lost its ACP) before it learned the
            // outcome: a commit is fine, but only a whole one.
            r.committed_unaccepted++;
            if (!all)
                r.faults.push_back(tid + ": committed half (client outcome " +
                                   (t.client.empty() ? std::string("none") : t.client) + "):" + where);
        }
    }
    for (const auto &[a, b] : same_order) {
        // nbe is one past the last valid index and stands for "not found", so a misspelt name
        // becomes a fault and never an index.
        size_t ia = nbe, ib = nbe;
        for (size_t k = 0; k < nbe; k++) {
            if (servers[k].first == a)
                ia = k;
            if (servers[k].first == b)
                ib = k;
        }
        if (ia == nbe || ib == nbe) {
            r.faults.push_back("shadow pair " + a + "," + b + " names a back end without a ledger");
            continue;
        }
        // The lists hold first commits only, so a permitted repeat on one back end does not shift
        // its list against the other.
        std::vector<std::string> f = xo_order_faults(a, order[ia], b, order[ib]);
        r.faults.insert(r.faults.end(), f.begin(), f.end());
    }
    return r;
}

// Reports at most one fault per pair. After one missing or swapped commit the later positions
// usually differ too, so only the first difference is useful. For T1,T2,T3 against T1,T3 it names
// commit 2, with T2 on one side and T3 on the other.
std::vector<std::string> xo_order_faults(const std::string &be_a, const std::vector<std::string> &a,
                                         const std::string &be_b, const std::vector<std::string> &b)
{
    std::vector<std::string> faults;
    const size_t n = std::min(a.size(), b.size());
    for (size_t k = 0; k < n; k++)
        if (a[k] != b[k]) {
            faults.push_back(be_a + "," + be_b + ": commit order differs at commit " + std::to_string(k + 1) + ": " +
                             a[k] + " on " + be_a + ", " + b[k] + " on " + be_b);
            return faults;
        }
    // Reached only when the shorter list is a prefix of the longer. Entry n of the longer one is
    // then the first commit the other lacks: with lengths 3 and 2, n is 2 and the third commit is
    // named.
    if (a.size() != b.size()) {
        const bool a_longer = a.size() > b.size();
        faults.push_back(be_a + "," + be_b + ": commit lists differ in length: " + std::to_string(a.size()) + " on " +
                         be_a + ", " + std::to_string(b.size()) + " on " + be_b + "; first missing " +
                         (a_longer ? a[n] : b[n]) + " on " + (a_longer ? be_b : be_a));
    }
    return faults;
}

// Reads the files and leaves all judging to xo_check_texts, which can therefore be called with
// texts that never were files. The order of in.servers is kept, as back ends are addressed by
// position.
xo_check_result_t xo_check(const xo_check_input_t &in)
{
    std::vector<std::string> clients;
    for (const std::string &p : in.clients)
        clients.push_back(xo__read(p));
    std::vector<std::pair<std::string, std::string>> servers;
    for (const auto &[name, path] : in.servers)
        servers.emplace_back(name, xo__read(path));
    return xo_check_texts(clients, servers, in.every_tx_touches_all, in.same_order);
}

namespace {

// A null text, which getenv returns for an unset variable, gives an empty list. Empty parts are
// dropped, so "a::b" yields two entries.
std::vector<std::string> xo__split(const char *text, char sep)
{
    std::vector<std::string> v;
    if (text == nullptr)
        return v;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        if (!part.empty())
            v.push_back(part);
    return v;
}

} // namespace

// The checker for ledgers of an earlier run; see the top of the file.
ZEB_TEST_CHILD(XoLedgerFiles)
{
    xo_check_input_t in;
    in.clients = xo__split(std::getenv("ZEB_XO_CLIENTS"), ':');
    for (const std::string &s : xo__split(std::getenv("ZEB_XO_SERVERS"), ':')) {
        // The split is at the first "=", so a path may contain "=" itself. It cannot contain ":",
        // which already separates the entries.
        size_t eq = s.find('=');
        ASSERT_NE(eq, std::string::npos) << "ZEB_XO_SERVERS takes NAME=PATH joined by ':'";
        in.servers.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    }
    const char *all = std::getenv("ZEB_XO_ALL");
    // Only the exact value "1" switches this on; unset, empty or any other text leaves it off.
    in.every_tx_touches_all = all != nullptr && std::string(all) == "1";
    for (const std::string &s : xo__split(std::getenv("ZEB_XO_SAME_ORDER"), ':')) {
        size_t comma = s.find(',');
        ASSERT_NE(comma, std::string::npos) << "ZEB_XO_SAME_ORDER takes A,B pairs joined by ':'";
        in.same_order.emplace_back(s.substr(0, comma), s.substr(comma + 1));
    }
    // Without these two checks a run with unset variables would compare nothing, find no faults
    // and pass.
    ASSERT_FALSE(in.clients.empty()) << "ZEB_XO_CLIENTS names no ledger";
    ASSERT_FALSE(in.servers.empty()) << "ZEB_XO_SERVERS names no ledger";
    xo_check_result_t r = xo_check(in);
    // Printed on success as well, so the counts show how much was really checked.
    std::printf("XO-CHECK %s\n", r.summary().c_str());
    EXPECT_TRUE(r.faults.empty()) << r.summary();
}
