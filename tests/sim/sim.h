// An in-process simulator of several ACP cores, for tests of the node
// network that need many nodes, lost or late messages, broken links and
// long time-outs, deterministically and without waiting.
//
// Each core is a real ACP (the product's start-up, link machine, link I/O
// and query/response manager) in its own copy of the tests' library, loaded
// into a link-map namespace of its own (tests/sim/core/sim_core.cpp).  The
// cores share one virtual clock and one name service, and their links run
// over a simulated transport that this file carries: every link message a
// core writes is handed to the partner core after the pair's delay, unless
// a fault drops it or the link is cut.  The simulator steps each core one
// pass of its main loop at a time; when every core is idle and nothing is
// due, it moves the clock to the next timer or delivery.  See README.md.
#ifndef ZEB_TESTS_SIM_SIM_H
#define ZEB_TESTS_SIM_SIM_H

#include "tests/common/acp_facility.h"
#include "tests/sim/sim_core_api.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One message between two cores' link layers, on its way.
struct sim_msg_t {
    int64_t due_ns;
    uint64_t seq;
    int32_t to;
    uint32_t kind; // sim_wire_kind_t
    uint64_t link;
    int32_t status;
    std::string node, object;
    uint8_t addr[4];
    std::vector<uint8_t> data;
};

// What the network does to the messages from one core to another.
struct sim_fault_t {
    int64_t delay_ns = 0;
    uint32_t drop_next = 0; // link messages still to be dropped
    bool silent = false;    // drop every message (closes too), keep the links
    bool unreachable = false; // connects are lost (the initiator's connect timer ends them)
    uint32_t dropped = 0;     // messages dropped so far
    // Link messages for which this holds are lost (drop_match_left times).
    std::function<bool(const std::vector<uint8_t> &)> drop_match;
    uint32_t drop_match_left = 0;
};

// A link the transport carries: initiator a, acceptor b.
struct sim_link_rec_t {
    int32_t a, b;
    bool closed_a = false, closed_b = false;
    bool cut = false;
};

struct sim_note_t {
    int64_t at_ns;
    int32_t core;
    uint32_t kind; // sim_note_kind_t
    std::string text;
};

struct sim_core_t {
    std::string name;
    std::string root;
    uint8_t addr[4];
    void *dl = nullptr;
    bool open = false;
    sim_core_open_fn open_fn;
    sim_core_define_facility_fn define_facility;
    sim_core_step_fn step;
    sim_core_next_due_fn next_due;
    sim_core_deliver_fn deliver;
    sim_core_probe_fn probe;
    sim_core_link_info_fn link_info;
    sim_core_set_link_watch_fn set_link_watch;
    sim_core_watch_fn watch;
    sim_core_pending_fn pending;
    sim_core_close_fn close;
    sim_core_quorum_fn quorum;
    sim_core_add_role_fn add_role;
};

struct sim_t {
    int64_t now_ns = 0;
    uint64_t seq = 0;
    std::vector<sim_core_t> cores;
    std::vector<const char *> names; // the shared name service, by core
    std::vector<std::array<uint8_t, 4>> addrs;
    std::multimap<std::pair<int64_t, uint64_t>, sim_msg_t> in_flight;
    std::map<std::pair<int32_t, int32_t>, sim_fault_t> faults; // (from, to)
    std::map<std::pair<int32_t, int32_t>, int64_t> last_due;   // per direction: links keep their order
    std::map<uint64_t, sim_link_rec_t> links;
    std::vector<sim_note_t> notes;
    uint64_t steps = 0;
    std::string error; // the first failure of the simulator itself
    // Optional, set before sim_create: the rank byte of each core's unique
    // id (default index + 1).  Complete node ids order by the unique id,
    // not by the address, so this reorders the nodes of a facility.
    std::vector<uint8_t> uid_rank;
};

// Virtual time starts here (2026-01-01 00:00:00 UTC), in nanoseconds.
constexpr int64_t sim_epoch_ns = 1767225600LL * 1000000000LL;

// Why cores cannot be loaded in this build, or NULL.  The sanitizer
// runtime must be the first library of the process and maps its shadow
// memory at a fixed place: a second copy, loaded into a core's namespace,
// can do neither, and a core cannot use the first copy (a namespace sees
// no symbol of another).  Tests skip with this reason.
const char *sim_unavailable(void);

// Loads and starts one core per name (at most 10 per process: each copy of
// the C library takes static TLS space that is never given back; run each
// scenario in sim_fork_run).  false with *why when a core fails.
bool sim_create(sim_t *s, const std::vector<std::string> &names, std::string *why);
// Runs every core's last calls and removes the roots (kept when
// ZEB_KEEP_TEST_ROOT is set).
void sim_destroy(sim_t *s);

int32_t sim_core_index(const sim_t *s, const std::string &name);

// Defines the facility on every core, each taking its own roles from the
// list (the node whose name is the core's is its own node).
zeb_status_t sim_define_facility(sim_t *s, const std::string &fac, const std::vector<zeb_acp_node_arg_t> &nodes);
// The same on one core only (a node that joins a running facility).
zeb_status_t sim_define_facility_at(sim_t *s, int32_t core, const std::string &fac,
                                    const std::vector<zeb_acp_node_arg_t> &nodes);
// Adds a role (1 FE, 2 router, 4 back end) of node to the running facility
// on one core, through the configuration dispatch; a node new to the
// facility is defined there first.
zeb_status_t sim_add_role(sim_t *s, int32_t core, const std::string &fac, const std::string &node, uint32_t role);

// Steps the cores, carries their messages and moves the clock until cond
// holds (true) or max_ms of virtual time have passed (cond's last answer).
bool sim_run_until(sim_t *s, const std::function<bool()> &cond, int64_t max_ms);
// Runs ms of virtual time.
void sim_run_for(sim_t *s, int64_t ms);
int64_t sim_now_ms(const sim_t *s); // since sim_epoch_ns

// ---- faults (per direction from -> to unless said otherwise) ----------------------
void sim_set_delay(sim_t *s, int32_t a, int32_t b, int64_t ms); // both directions
void sim_drop_next(sim_t *s, int32_t from, int32_t to, uint32_t n);
void sim_set_silent(sim_t *s, int32_t from, int32_t to, bool on);
void sim_set_unreachable(sim_t *s, int32_t a, int32_t b, bool on); // both directions
// Breaks every link between a and b now: what is in flight is lost, both
// sides' readers fail as on a reset connection.
void sim_cut(sim_t *s, int32_t a, int32_t b);
uint32_t sim_dropped(const sim_t *s, int32_t from, int32_t to);
// The next n link messages from -> to for which match holds are lost (a
// gap in the stream, as for sim_drop_next); other messages pass.
void sim_drop_matching(sim_t *s, int32_t from, int32_t to, uint32_t n,
                       std::function<bool(const std::vector<uint8_t> &)> match);
// Link messages from -> to in flight now for which match holds.
size_t sim_in_flight(const sim_t *s, int32_t from, int32_t to,
                     const std::function<bool(const std::vector<uint8_t> &)> &match);

// ---- observing ----------------------------------------------------------------------
// The notes of a core of a kind (configuration events, probe answers), oldest first.
std::vector<std::string> sim_notes(const sim_t *s, int32_t core, uint32_t kind);
bool sim_has_note(const sim_t *s, int32_t core, uint32_t kind, const std::string &text);
size_t sim_count_notes(const sim_t *s, int32_t core, uint32_t kind, const std::string &text);
// The core's operator log (its root's log/operator.log).
std::string sim_operator_log(const sim_t *s, int32_t core);
// Operator-log lines of severity F or exception reports not expected.
std::string sim_fatal_lines(const sim_t *s, const std::vector<std::string> &expected);
sim_link_info_t sim_link_info(sim_t *s, int32_t core, const std::string &peer);
bool sim_linked(sim_t *s, int32_t core, const std::string &peer); // connected
// A query of dispatch code 9 from core to peer (see sim_core_probe); its
// answer is the note "<tag> <PEER> <status hex>".
zeb_status_t sim_probe(sim_t *s, int32_t core, const std::string &peer, uint32_t subtype, uint32_t timeout_secs,
                       const std::string &tag);
void sim_set_link_watch(sim_t *s, int32_t core, uint32_t period_secs);
// Notes (sim_n_watch, "<sbs> <evtcod> <len>") every dispatch of an event of
// the core, e.g. a subsystem's own events; events still queued in a core.
zeb_status_t sim_watch_event(sim_t *s, int32_t core, uint32_t sbs, uint32_t evtcod);
uint32_t sim_pending_events(sim_t *s, int32_t core);
// The core's quorum block of the role (0 router, 1 back end) in the facility.
sim_quorum_info_t sim_quorum(sim_t *s, int32_t core, const std::string &fac, uint32_t role);

// Runs body in a child process (the cores' namespaces die with it) and
// returns its exit status, -1 when it did not exit.
int sim_fork_run(const std::function<int()> &body);

#endif
