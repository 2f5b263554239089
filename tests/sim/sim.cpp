// The simulator: loads the cores, carries their link messages through the
// faults, and drives the virtual clock.  See sim.h and README.md.
#include "tests/sim/sim.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef ZEB_SIM_CORE_PATH
#define ZEB_SIM_CORE_PATH ""
#endif

namespace {

constexpr int64_t sim__ns_per_ms = 1000000;
constexpr int64_t sim__ns_per_s = 1000000000;
// The timers take a jump of a minute or more for a clock step and shift
// themselves; the clock moves less than that at a time.
constexpr int64_t sim__max_advance_ns = 59 * sim__ns_per_s;
// Passes at one instant before the simulator calls it a livelock.
constexpr int sim__max_passes = 1000000;

// A non-empty ZEB_SIM_CORE wins over the path built in; a variable that is set but empty counts as
// unset.
const char *sim__core_path()
{
    const char *p = std::getenv("ZEB_SIM_CORE");
    return p != nullptr && *p != '\0' ? p : ZEB_SIM_CORE_PATH;
}

// F is deduced from the sim_core_t field passed in, so the cast takes the field's type on trust: a
// signature changed in the library alone still loads and then misbehaves at the call.
template <typename F> bool sim__sym(void *dl, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(dl, name));
    return *out != nullptr;
}

// The node's unique-id file, written before the core starts so that every
// run gives the nodes the same ids (their order decides link collisions).
bool sim__write_uid(const std::string &root, uint8_t rank)
{
    // A record of 32 bytes: the first 28 are covered by the checksum and the last 4 hold it. The
    // rank at offset 9 is the one input that differs between nodes, apart from the checksum it
    // changes.
    uint8_t rec[32] = {'Z', 'N', 'I', 'D', 1, 0, 0, 0};
    rec[8] = 0x51;
    rec[9] = rank;
    uint32_t crc = (uint32_t)crc32(0L, rec, 28);
    // The checksum is stored low byte first whatever the host's order: 0x11223344 becomes 44 33 22
    // 11.
    for (int i = 0; i < 4; i++)
        rec[28 + i] = (uint8_t)(crc >> (8 * i));
    std::string path = root + "/zeb_node.uid";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(rec, 1, sizeof rec, f) == sizeof rec;
    // fclose stands on the left of && so that the file is closed even after a short write, and a
    // flush that fails here still makes the result false.
    ok = std::fclose(f) == 0 && ok;
    // The umask may have narrowed the mode fopen gave the file, so it is set outright.
    return ok && chmod(path.c_str(), 0660) == 0;
}

sim_fault_t &sim__fault(sim_t *s, int32_t from, int32_t to)
{
    // The first use of a direction creates an entry without faults. References into the map stay
    // valid when other entries are added, so sim__emit may hold one across its call to
    // sim__schedule.
    return s->faults[{from, to}];
}

// Queues m for m.to, which the caller must have set. With keep_order a message is not due before
// the one sent ahead of it in the same direction, even when the delay has since been lowered: sent
// at 0 ms with delay 50 it is due at 50, and one sent at 20 ms with delay 10 is raised from 30 to
// 50.
void sim__schedule(sim_t *s, int32_t from, sim_msg_t m, bool keep_order = true)
{
    int64_t due = s->now_ns + sim__fault(s, from, m.to).delay_ns;
    int64_t &last = s->last_due[{from, m.to}];
    if (keep_order && due < last)
        due = last;
    if (keep_order)
        last = due;
    m.due_ns = due;
    // The sequence number breaks ties in the queue's key, so messages due at the same instant
    // leave in the order they were sent.
    m.seq = ++s->seq;
    s->in_flight.emplace(std::make_pair(due, m.seq), std::move(m));
}

// A core's outgoing record: routed, faulted and queued here, copied at once.
void sim__emit(void *host, int32_t core, const sim_wire_t *w)
{
    sim_t *s = static_cast<sim_t *>(host);
    sim_msg_t m{};
    m.kind = w->kind;
    m.link = w->link;
    m.status = w->status;
    if (w->data != nullptr && w->len > 0)
        m.data.assign(w->data, w->data + w->len);
    if (w->kind == sim_w_connect) {
        m.node = w->node != nullptr ? w->node : "";
        m.object = w->object != nullptr ? w->object : "";
        std::memcpy(m.addr, w->addr, 4);
        // Only the connect names its partner. Later messages carry just the link id and are routed
        // through the record made below.
        m.to = sim_core_index(s, m.node);
        if (m.to < 0 || m.to == core) {
            // The core's name service knows every core; a name of its own
            // would be a link to itself, which the link machine never asks.
            if (s->error.empty())
                s->error = "core " + s->cores[(size_t)core].name + " connects to " + m.node;
            return;
        }
        // The link is recorded before the faults are looked at, so a connect lost here still
        // leaves a record that the initiator's later close can find.
        s->links[w->link] = {core, m.to};
        sim_fault_t &f = sim__fault(s, core, m.to);
        if (f.unreachable || f.silent) {
            f.dropped++;
            return;
        }
        sim__schedule(s, core, std::move(m));
        return;
    }
    // A link with no record has been closed by both sides or was not set up here; its messages
    // vanish without counting as dropped.
    auto it = s->links.find(w->link);
    if (it == s->links.end())
        return;
    // This reference dies with the erase below, so the receiver and the cut flag are read from it
    // first.
    sim_link_rec_t &l = it->second;
    m.to = core == l.a ? l.b : l.a;
    // The close is noted before any fault can drop it: the sender has given up its end whether or
    // not the partner hears of it.
    if (w->kind == sim_w_close)
        (core == l.a ? l.closed_a : l.closed_b) = true;
    bool gone = l.cut;
    if (l.closed_a && l.closed_b)
        s->links.erase(it);
    // On a cut link closes are still recorded, so that the record can go once both sides have
    // closed, but nothing travels any more.
    if (gone)
        return;
    sim_fault_t &f = sim__fault(s, core, m.to);
    // Silence loses every kind of message, while drop_next counts data messages alone. Data lost
    // to silence still uses up drop_next.
    if (f.silent || (w->kind == sim_w_data && f.drop_next > 0)) {
        if (w->kind == sim_w_data && f.drop_next > 0)
            f.drop_next--;
        f.dropped++;
        return;
    }
    // The predicate comes last, so it runs only on data that got past the faults above and only
    // while its count lasts. A message lost to drop_next does not use up drop_match_left.
    if (w->kind == sim_w_data && f.drop_match_left > 0 && f.drop_match && f.drop_match(m.data)) {
        f.drop_match_left--;
        f.dropped++;
        return;
    }
    sim__schedule(s, core, std::move(m));
}

void sim__note(void *host, int32_t core, uint32_t kind, const char *text)
{
    sim_t *s = static_cast<sim_t *>(host);
    // The text is copied and stamped with virtual time, so notes stay in the order the cores made
    // them.
    s->notes.push_back({s->now_ns, core, kind, text != nullptr ? text : ""});
}

// Indexed by the wire kind, so the order must follow the kinds' values; sim__trace maps a kind
// above sim_w_cut to the first entry.
const char *const sim__kind_names[] = {"?", "connect", "refuse", "data", "close", "cut"};

// ZEB_SIM_TRACE set: every delivery on standard output.
void sim__trace(const sim_t *s, const sim_msg_t &m)
{
    // The variable is read once per process, at the first delivery; setting it later has no
    // effect.
    static const bool on = std::getenv("ZEB_SIM_TRACE") != nullptr;
    if (!on)
        return;
    std::printf("sim %lld ms: %s link %llx -> %s, %zu bytes, status %08x\n", (long long)sim_now_ms(s),
                sim__kind_names[m.kind <= sim_w_cut ? m.kind : 0], (unsigned long long)m.link,
                s->cores[(size_t)m.to].name.c_str(), m.data.size(), (unsigned)m.status);
}

// The record handed over points into m, so its strings and data hold only until the core's deliver
// entry returns. The caller must keep m alive until then.
void sim__deliver(sim_t *s, const sim_msg_t &m)
{
    sim__trace(s, m);
    sim_wire_t w{};
    w.kind = m.kind;
    w.status = m.status;
    w.link = m.link;
    w.node = m.node.c_str();
    w.object = m.object.c_str();
    std::memcpy(w.addr, m.addr, 4);
    w.data = m.data.empty() ? nullptr : m.data.data();
    w.len = (uint32_t)m.data.size();
    s->cores[(size_t)m.to].deliver(&w);
}

// Hands every message due now to its core; true when there was one.
bool sim__deliver_due(sim_t *s)
{
    bool any = false;
    // The head of the queue is read afresh each time round, so a message that is queued during a
    // delivery with no delay goes out in this same call.
    while (!s->in_flight.empty() && s->in_flight.begin()->first.first <= s->now_ns) {
        // The message is taken out of the queue before the core runs, because a core's output
        // comes back through sim__emit and changes the queue.
        sim_msg_t m = std::move(s->in_flight.begin()->second);
        s->in_flight.erase(s->in_flight.begin());
        auto it = s->links.find(m.link);
        // Connects and data need a link that is recorded and not cut. A cut notice must pass
        // because its link is already marked cut, and a close must pass because the second side's
        // close erases the record while it is still on its way.
        if (m.kind != sim_w_cut && (it == s->links.end() || it->second.cut) && m.kind != sim_w_close)
            continue; // cut while in flight
        sim__deliver(s, m);
        any = true;
    }
    return any;
}

bool sim__load(sim_t *s, size_t i, std::string *why)
{
    sim_core_t &c = s->cores[i];
    // A new namespace gives each core its own copy of the library's globals, so several cores can
    // live in one process without sharing state.
    c.dl = dlmopen(LM_ID_NEWLM, sim__core_path(), RTLD_NOW | RTLD_LOCAL);
    if (c.dl == nullptr) {
        // dlerror clears the message as it returns it, so it is fetched once and kept.
        const char *e = dlerror();
        *why = std::string("loading the core library ") + sim__core_path() + ": " + (e != nullptr ? e : "?");
        return false;
    }
    // The chain stops at the first missing symbol and leaves the later fields unset, so a core
    // that fails here must not be called.
    bool ok = sim__sym(c.dl, "sim_core_open", &c.open_fn) &&
              sim__sym(c.dl, "sim_core_define_facility", &c.define_facility) &&
              sim__sym(c.dl, "sim_core_step", &c.step) && sim__sym(c.dl, "sim_core_next_due", &c.next_due) &&
              sim__sym(c.dl, "sim_core_deliver", &c.deliver) && sim__sym(c.dl, "sim_core_probe", &c.probe) &&
              sim__sym(c.dl, "sim_core_link_info", &c.link_info) &&
              sim__sym(c.dl, "sim_core_set_link_watch", &c.set_link_watch) &&
              sim__sym(c.dl, "sim_core_watch", &c.watch) && sim__sym(c.dl, "sim_core_pending", &c.pending) &&
              sim__sym(c.dl, "sim_core_close", &c.close) && sim__sym(c.dl, "sim_core_quorum", &c.quorum) &&
              sim__sym(c.dl, "sim_core_add_role", &c.add_role);
    if (!ok) {
        *why = "the core library lacks an entry";
        return false;
    }
    // The configuration points into s: its strings, its node tables and its clock. The sim_t must
    // therefore stay at one address, and its cores, names and addrs must not grow, while a core is
    // open.
    sim_core_config_t cfg{};
    cfg.size = sizeof cfg;
    cfg.index = (int32_t)i;
    cfg.root = c.root.c_str();
    cfg.name = c.name.c_str();
    cfg.n_nodes = (uint32_t)s->names.size();
    cfg.node_names = s->names.data();
    cfg.node_addrs = reinterpret_cast<const uint8_t(*)[4]>(s->addrs.data());
    // All cores read the same variable, so sim_run_until moves time for every one of them by
    // assigning now_ns.
    cfg.clock_ns = &s->now_ns;
    cfg.host = s;
    cfg.emit = sim__emit;
    cfg.note = sim__note;
    int32_t sts = c.open_fn(&cfg);
    // Set before the status is checked, so that sim_destroy also runs the close entry of a core
    // whose start-up failed part way.
    c.open = true;
    if (!zeb_sts_ok((zeb_status_t)sts)) {
        char t[64];
        std::snprintf(t, sizeof t, "core %s start-up: %08x", c.name.c_str(), (unsigned)sts);
        *why = t;
        return false;
    }
    return true;
}

} // namespace

// The cast of the address table in sim__load relies on this: the arrays must lie end to end with
// no padding.
static_assert(sizeof(std::array<uint8_t, 4>) == 4, "the address table is an array of 4-byte addresses");

const char *sim_unavailable(void)
{
#ifdef ZEB_SANITIZED
    return "the sanitizer runtime cannot be loaded again into a core's link-map namespace (it must come first "
           "in the process and owns the one shadow memory); the simulator runs in the release build";
#else
    return nullptr;
#endif
}

bool sim_create(sim_t *s, const std::vector<std::string> &names, std::string *why)
{
    if (sim_unavailable() != nullptr) {
        *why = sim_unavailable();
        return false;
    }
    // The clock is set before any core is loaded, since each start-up already sees it through its
    // configuration.
    s->now_ns = sim_epoch_ns;
    // Sized once, before any pointer into a core's strings is taken; growing the vector later
    // would move the strings and leave the name table dangling.
    s->cores.resize(names.size());
    for (size_t i = 0; i < names.size(); i++) {
        sim_core_t &c = s->cores[i];
        c.name = names[i];
        std::string tmpl = "/tmp/zeb_sim_" + names[i] + "_XXXXXX";
        // mkdtemp writes the unique suffix into tmpl itself, which is then the root's real path.
        if (mkdtemp(tmpl.data()) == nullptr) {
            *why = "no root directory";
            return false;
        }
        c.root = tmpl;
        // 10.77.0.x: addresses of no real network; nothing is ever sent there.
        s->addrs.push_back({10, 77, 0, (uint8_t)(i + 1)});
        // A uid_rank shorter than the list of cores covers just the first ones: with {9} and two
        // cores, core 0 gets rank 9 and core 1 its default 2.
        uint8_t rank = i < s->uid_rank.size() ? s->uid_rank[i] : (uint8_t)(i + 1);
        if (!sim__write_uid(c.root, rank)) {
            *why = "cannot write the unique id of " + names[i];
            return false;
        }
    }
    for (const sim_core_t &c : s->cores)
        s->names.push_back(c.name.c_str());
    // Loading waits until the names, addresses and id files of all cores are ready, because every
    // core is given the complete tables. After a failure the cores already started stay open, so
    // the caller still needs sim_destroy.
    for (size_t i = 0; i < s->cores.size(); i++)
        if (!sim__load(s, i, why))
            return false;
    return true;
}

void sim_destroy(sim_t *s)
{
    for (sim_core_t &c : s->cores) {
        // A core that did not get as far as its start-up call may lack the close entry, so the
        // flag is tested first.
        if (c.open)
            c.close();
        c.open = false;
        // The namespace is not unloaded: its C library's thread-local space
        // is not given back anyway, and the process ends soon.
        if (!c.root.empty() && std::getenv("ZEB_KEEP_TEST_ROOT") == nullptr) {
            std::error_code ec;
            // The error-code form does not throw; a root that cannot be removed is left behind
            // silently.
            std::filesystem::remove_all(c.root, ec);
        }
    }
}

int32_t sim_core_index(const sim_t *s, const std::string &name)
{
    // Names compare without regard to case, and the first match wins. The -1 for an unknown name
    // must not reach the functions that take a core index, since they use it unchecked.
    for (size_t i = 0; i < s->cores.size(); i++)
        if (strcasecmp(s->cores[i].name.c_str(), name.c_str()) == 0)
            return (int32_t)i;
    return -1;
}

zeb_status_t sim_define_facility(sim_t *s, const std::string &fac, const std::vector<zeb_acp_node_arg_t> &nodes)
{
    std::vector<const char *> names;
    std::vector<uint32_t> roles;
    for (const zeb_acp_node_arg_t &n : nodes) {
        names.push_back(n.name.c_str());
        roles.push_back(n.roles);
    }
    for (sim_core_t &c : s->cores) {
        bool member = false;
        // A core that is not in the list is skipped, so it knows nothing of the facility.
        for (const zeb_acp_node_arg_t &n : nodes)
            member = member || strcasecmp(n.name.c_str(), c.name.c_str()) == 0;
        if (!member)
            continue;
        zeb_status_t sts = (zeb_status_t)c.define_facility(fac.c_str(), (uint32_t)names.size(), names.data(),
                                                           roles.data());
        // The first failure ends the loop; cores defined before it keep the facility.
        if (zeb_sts_failed(sts))
            return sts;
    }
    return ZEB_STS_OK;
}

zeb_status_t sim_define_facility_at(sim_t *s, int32_t core, const std::string &fac,
                                    const std::vector<zeb_acp_node_arg_t> &nodes)
{
    // Unlike sim_define_facility, this does not check that the core is in the list. The name
    // pointers borrow from nodes and are good for this call.
    std::vector<const char *> names;
    std::vector<uint32_t> roles;
    for (const zeb_acp_node_arg_t &n : nodes) {
        names.push_back(n.name.c_str());
        roles.push_back(n.roles);
    }
    return (zeb_status_t)s->cores[(size_t)core].define_facility(fac.c_str(), (uint32_t)names.size(), names.data(),
                                                                roles.data());
}

zeb_status_t sim_add_role(sim_t *s, int32_t core, const std::string &fac, const std::string &node, uint32_t role)
{
    return (zeb_status_t)s->cores[(size_t)core].add_role(fac.c_str(), node.c_str(), role);
}

bool sim_run_until(sim_t *s, const std::function<bool()> &cond, int64_t max_ms)
{
    // The deadline is fixed at entry in virtual time, so time spent in real terms has no influence
    // on it.
    const int64_t deadline = s->now_ns + max_ms * sim__ns_per_ms;
    for (;;) {
        // Everything that happens at this instant.
        for (int pass = 0;; pass++) {
            bool work = false;
            // Every core is stepped in index order before anything is delivered. This fixed order
            // keeps a run repeatable.
            for (sim_core_t &c : s->cores)
                if (c.step() != 0)
                    work = true;
            s->steps++;
            if (sim__deliver_due(s))
                work = true;
            // The simulator's own failure is checked before cond, so a run that went wrong cannot
            // report success.
            if (!s->error.empty())
                return false;
            // Tested after every pass, so the run can stop in the middle of an instant. Messages
            // still due then stay queued for the next run.
            if (cond && cond())
                return true;
            // A pass in which no core worked and nothing was delivered ends the instant; only then
            // may the clock move.
            if (!work)
                break;
            if (pass >= sim__max_passes) {
                s->error = "the cores never become idle";
                return false;
            }
        }
        // All idle: on to the next delivery or timer.
        int64_t next = INT64_MAX;
        if (!s->in_flight.empty())
            next = s->in_flight.begin()->first.first;
        for (sim_core_t &c : s->cores) {
            int64_t secs = 0;
            // Timers are known in whole seconds of virtual time, while deliveries are in
            // nanoseconds.
            if (c.next_due(&secs) != 0) {
                int64_t at = secs * sim__ns_per_s;
                // With the clock at 10.4 s, a timer at second 10 would not move it and the loop
                // would spin; it is taken as due at 11 s instead.
                if (at <= s->now_ns) // due within this second already seen: the next second
                    at = (s->now_ns / sim__ns_per_s + 1) * sim__ns_per_s;
                next = std::min(next, at);
            }
        }
        if (next > deadline) {
            // Nothing more before the deadline: the clock still gets there.
            while (s->now_ns < deadline) {
                // Steps of at most 59 s, with the cores stepped after each, so that no core sees a
                // jump it would take for a clock step: 150 s are covered as 59, 59 and 32.
                s->now_ns = std::min(deadline, s->now_ns + sim__max_advance_ns);
                for (sim_core_t &c : s->cores)
                    (void)c.step();
            }
            return cond ? cond() : true;
        }
        // A far event is approached over several rounds of the outer loop. The clock cannot go
        // back here: messages due by now have been delivered, and timers were moved past now
        // above.
        s->now_ns = std::min(next, s->now_ns + sim__max_advance_ns);
    }
}

// Without a condition, only the deadline or a simulator failure ends the run; the failure shows in
// s->error, as the result is dropped.
void sim_run_for(sim_t *s, int64_t ms)
{
    (void)sim_run_until(s, nullptr, ms);
}

int64_t sim_now_ms(const sim_t *s)
{
    return (s->now_ns - sim_epoch_ns) / sim__ns_per_ms;
}

void sim_set_delay(sim_t *s, int32_t a, int32_t b, int64_t ms)
{
    // Applies to messages sent from now on; those in flight keep the time they were given.
    sim__fault(s, a, b).delay_ns = ms * sim__ns_per_ms;
    sim__fault(s, b, a).delay_ns = ms * sim__ns_per_ms;
}

void sim_drop_next(sim_t *s, int32_t from, int32_t to, uint32_t n)
{
    // Replaces the count rather than adding to it, so 0 calls off drops still outstanding.
    sim__fault(s, from, to).drop_next = n;
}

void sim_set_silent(sim_t *s, int32_t from, int32_t to, bool on)
{
    sim__fault(s, from, to).silent = on;
}

void sim_set_unreachable(sim_t *s, int32_t a, int32_t b, bool on)
{
    // Only connects look at this flag: links already up between the two go on carrying data.
    sim__fault(s, a, b).unreachable = on;
    sim__fault(s, b, a).unreachable = on;
}

// Marks the links and leaves their records in place: sim__deliver_due needs the mark to discard
// what is in flight, and sim__emit erases a record once both sides have closed.
void sim_cut(sim_t *s, int32_t a, int32_t b)
{
    for (auto &[id, l] : s->links) {
        if (l.cut || !((l.a == a && l.b == b) || (l.a == b && l.b == a)))
            continue;
        l.cut = true;
        // Each side that still holds its end learns it at once.
        for (int32_t side : {l.a, l.b}) {
            // A side that has already closed its end has no reader left to fail, so it gets no
            // notice.
            if (side == l.a ? l.closed_a : l.closed_b)
                continue;
            // The notice is queued directly and not through sim__schedule: delays, faults and the
            // order behind earlier messages do not hold it up, and it is due at this very instant.
            sim_msg_t m{};
            m.to = side;
            m.kind = sim_w_cut;
            m.link = id;
            m.due_ns = s->now_ns;
            m.seq = ++s->seq;
            s->in_flight.emplace(std::make_pair(m.due_ns, m.seq), std::move(m));
        }
    }
}

uint32_t sim_dropped(const sim_t *s, int32_t from, int32_t to)
{
    // Looks the direction up without creating it, which the const sim_t requires; a direction
    // without an entry has dropped nothing.
    auto it = s->faults.find({from, to});
    return it != s->faults.end() ? it->second.dropped : 0;
}

void sim_drop_matching(sim_t *s, int32_t from, int32_t to, uint32_t n,
                       std::function<bool(const std::vector<uint8_t> &)> match)
{
    sim_fault_t &f = sim__fault(s, from, to);
    // Each direction has one predicate, so a second call replaces the first together with its
    // remaining count.
    f.drop_match = std::move(match);
    f.drop_match_left = n;
}

size_t sim_in_flight(const sim_t *s, int32_t from, int32_t to,
                     const std::function<bool(const std::vector<uint8_t> &)> &match)
{
    size_t k = 0;
    for (const auto &[key, m] : s->in_flight) {
        if (m.kind != sim_w_data || m.to != to)
            continue;
        // Data on an erased or cut link will be discarded when it falls due, so it does not count
        // as in flight.
        auto it = s->links.find(m.link);
        if (it == s->links.end() || it->second.cut)
            continue;
        // A message holds only its receiver; the sender is the link's other end.
        int32_t sender = it->second.a == to ? it->second.b : it->second.a;
        if (sender == from && match(m.data))
            k++;
    }
    return k;
}

std::vector<std::string> sim_notes(const sim_t *s, int32_t core, uint32_t kind)
{
    std::vector<std::string> out;
    for (const sim_note_t &n : s->notes)
        if (n.core == core && n.kind == kind)
            out.push_back(n.text);
    return out;
}

size_t sim_count_notes(const sim_t *s, int32_t core, uint32_t kind, const std::string &text)
{
    size_t k = 0;
    for (const sim_note_t &n : s->notes)
        if (n.core == core && n.kind == kind && n.text == text)
            k++;
    return k;
}

bool sim_has_note(const sim_t *s, int32_t core, uint32_t kind, const std::string &text)
{
    return sim_count_notes(s, core, kind, text) != 0;
}

std::string sim_operator_log(const sim_t *s, int32_t core)
{
    // A log that does not exist yet reads as an empty string, the same as an empty log.
    std::ifstream f(s->cores[(size_t)core].root + "/log/operator.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string sim_fatal_lines(const sim_t *s, const std::vector<std::string> &expected)
{
    std::string out;
    for (size_t i = 0; i < s->cores.size(); i++) {
        std::istringstream in(sim_operator_log(s, (int32_t)i));
        std::string line;
        while (std::getline(in, line)) {
            // Two kinds of line count: any with an exception report, and any whose first dash
            // after the first percent sign begins "-F-". So "%ABC-F-XYZ" is fatal and "%ABC-E-XYZ"
            // is not.
            bool fatal = line.find("ZEB exception") != std::string::npos;
            size_t pct = line.find('%');
            if (pct != std::string::npos) {
                size_t dash = line.find('-', pct);
                fatal = fatal || (dash != std::string::npos && line.compare(dash, 3, "-F-") == 0);
            }
            bool allowed = false;
            // An expected text excuses every line that contains it anywhere, so a short one can
            // hide more than was meant.
            for (const std::string &e : expected)
                allowed = allowed || line.find(e) != std::string::npos;
            if (fatal && !allowed)
                out += s->cores[i].name + ": " + line + "\n";
        }
    }
    return out;
}

sim_link_info_t sim_link_info(sim_t *s, int32_t core, const std::string &peer)
{
    sim_link_info_t info{};
    s->cores[(size_t)core].link_info(peer.c_str(), &info);
    return info;
}

bool sim_linked(sim_t *s, int32_t core, const std::string &peer)
{
    sim_link_info_t i = sim_link_info(s, core, peer);
    // The status bits mean something only when the core knows the peer, hence the test of known
    // first.
    return i.known != 0 && (i.status & ncf_ndb_st_connected) != 0;
}

zeb_status_t sim_probe(sim_t *s, int32_t core, const std::string &peer, uint32_t subtype, uint32_t timeout_secs,
                       const std::string &tag)
{
    return (zeb_status_t)s->cores[(size_t)core].probe(peer.c_str(), subtype, timeout_secs, tag.c_str());
}

void sim_set_link_watch(sim_t *s, int32_t core, uint32_t period_secs)
{
    s->cores[(size_t)core].set_link_watch(period_secs);
}

zeb_status_t sim_watch_event(sim_t *s, int32_t core, uint32_t sbs, uint32_t evtcod)
{
    return (zeb_status_t)s->cores[(size_t)core].watch(sbs, evtcod);
}

uint32_t sim_pending_events(sim_t *s, int32_t core)
{
    return s->cores[(size_t)core].pending();
}

sim_quorum_info_t sim_quorum(sim_t *s, int32_t core, const std::string &fac, uint32_t role)
{
    sim_quorum_info_t q{};
    s->cores[(size_t)core].quorum(fac.c_str(), role, &q);
    return q;
}

int sim_fork_run(const std::function<int()> &body)
{
    // Output still buffered at the fork would be held by both processes and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int rc = body();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and with
        // them the flush of stdio, which is why it is done by hand above. Only the low 8 bits of
        // rc reach the parent, so 256 would read as 0.
        _exit(rc);
    }
    int st = 0;
    // A child ended by a signal has no exit status and gives -1, which no normal exit can produce
    // since those lie in 0 to 255.
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}
