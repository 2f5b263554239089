// The scripted router of the ACP driver (e2e_crm_router.cpp): until the
// engine's router exists, a router node's ACP speaks the engine messages to
// a back end from a script, and reports every engine message it receives.
#ifndef ZEB_TESTS_E2E_E2E_CRM_ROUTER_H
#define ZEB_TESTS_E2E_E2E_CRM_ROUTER_H

#include <string>

// Starts the script (a file read as it grows) in the running ACP; fac is the
// facility the messages belong to unless the script names another.  False
// (with a "failed=" report) when the build has no receive hook.
bool e2e_crm_router_start(const std::string &script, const std::string &fac);

// Counts the finished writes of the node's journals (the engine's flush
// event) and reports "flushes=<n>" each second when the count changed.
void e2e_crm_count_flushes_start();
void e2e_crm_count_flushes_tick();

// Each second, when one changed, reports "blocks=fe=<n> tr=<n> be=<n>
// anomalies=<n>": the engine's transaction blocks of each role now (the
// records of its indexes) and the peer-caused anomalies counted so far;
// on a node with its journal open also "jnl-txs=<n> used=<bytes>": the
// transaction entries in that journal and the bytes it uses.
void e2e_crm_count_blocks_start();

#endif
