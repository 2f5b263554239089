// Between the simulator (tests/sim/sim.cpp, in the test program) and each
// simulated core (tests/sim/core/sim_core.cpp, one copy of the library per
// core, each in a link-map namespace of its own).  Plain C records only:
// the two sides share the address space but not their C libraries, so
// memory one side allocates is never freed by the other, and every record
// handed across is copied by the receiver before the call returns.
#ifndef ZEB_TESTS_SIM_SIM_CORE_API_H
#define ZEB_TESTS_SIM_SIM_CORE_API_H

#include <cstdint>

// What travels between two cores' link layers.  A link is named by the id
// its initiator gave it; both sides use that id.
enum sim_wire_kind_t : uint32_t {
    sim_w_connect = 1, // initiator -> acceptor: node, object, connect data, initiator's address
    sim_w_refuse = 2,  // back to the initiator: no such node or object (status)
    sim_w_data = 3,    // one link message (accept and reject data included)
    sim_w_close = 4,   // the sender closed or dropped its end
    sim_w_cut = 5,     // the network broke the link (never sent by a core)
};

struct sim_wire_t {
    uint32_t kind; // sim_wire_kind_t
    int32_t status;
    uint64_t link;
    const char *node;   // sim_w_connect: the node asked for, as the caller named it
    const char *object; // sim_w_connect: the object asked for
    uint8_t addr[4];    // sim_w_connect: the initiator's address
    const uint8_t *data;
    uint32_t len;
};

// A core reports what it observes through this (text copied at once).
enum sim_note_kind_t : uint32_t {
    sim_n_event = 1,  // "<ncf event name> <node or -> <facility or ->"
    sim_n_answer = 2, // "<tag> <node> <status hex>": the answer to a probe query
    sim_n_watch = 3,  // "<subsystem> <event code> <data length>": an event the test watches
    sim_n_quorum = 4, // "<TR|BE> <facility> <state name>": a quorum event, with the state then stored
};

struct sim_core_config_t {
    uint32_t size; // sizeof(sim_core_config_t), checked by the core
    int32_t index;
    const char *root; // the node's root directory (exists)
    const char *name; // the node's name, its host name
    uint32_t n_nodes; // the name service every core shares
    const char *const *node_names;
    const uint8_t (*node_addrs)[4];
    const int64_t *clock_ns; // the virtual clock, nanoseconds since 1970
    void *host;
    void (*emit)(void *host, int32_t core, const sim_wire_t *w);
    void (*note)(void *host, int32_t core, uint32_t kind, const char *text);
};

// A node's view of its link to another node.
struct sim_link_info_t {
    int32_t known;         // 0: the node has no block for that name
    uint32_t status;       // ndb_status bits
    uint32_t connect_state;
    uint32_t isolates;     // ndb_cn_ncf_isolates
    uint32_t link_losses;  // ndb_cn_ncf_link_loss
    uint32_t seq_errors;   // ndb_cn_nio_seqerr
};

// A node's quorum block of one role in a facility, and the marks the node
// network keeps of quorum's reports.  Names are "" when none.
struct sim_quorum_info_t {
    int32_t known;          // 0: no block of that role (or no such facility)
    uint32_t state;         // quo_role_quorum_state_t
    uint32_t extended_qm;   // not QM 0, rogue 1, official 2
    uint32_t quorum_master; // official QM as reported to the node network
    uint32_t partners[3];   // quorate, reachable, configured
    uint32_t colleagues[3]; // the master's published colleague counts
    uint32_t fdb_state;     // ncf_fdb_state_t (tr_qrt, be_qrt)
    uint32_t fdb_status;    // ncf_fdb_status_t (qm_tr, qm_be)
    uint32_t quorate_partners; // partners whose role the node network marks quorate (rol_quorum)
    char qm[64];            // the block's quorum master
    char elected[64];       // the node network's master of the other side (fdb_qmbe / fdb_qmtr)
    char text[80];          // quorum_state_text
};

// The entries each core exports (extern "C", looked up by name).
extern "C" {
typedef int32_t (*sim_core_open_fn)(const sim_core_config_t *cfg);
typedef int32_t (*sim_core_define_facility_fn)(const char *fac, uint32_t n, const char *const *names,
                                               const uint32_t *roles);
typedef int32_t (*sim_core_step_fn)(void);
typedef int32_t (*sim_core_next_due_fn)(int64_t *secs);
typedef void (*sim_core_deliver_fn)(const sim_wire_t *w);
typedef int32_t (*sim_core_probe_fn)(const char *node, uint32_t subtype, uint32_t timeout_secs, const char *tag);
typedef void (*sim_core_link_info_fn)(const char *node, sim_link_info_t *out);
typedef void (*sim_core_set_link_watch_fn)(uint32_t period_secs);
typedef int32_t (*sim_core_watch_fn)(uint32_t sbs, uint32_t evtcod);
typedef uint32_t (*sim_core_pending_fn)(void);
typedef void (*sim_core_close_fn)(void);
typedef void (*sim_core_quorum_fn)(const char *fac, uint32_t role, sim_quorum_info_t *out); // role 0 router, 1 back end
typedef int32_t (*sim_core_add_role_fn)(const char *fac, const char *node, uint32_t role);
}

#endif
