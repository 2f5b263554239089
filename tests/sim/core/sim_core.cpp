// One simulated core: this file and the tests' copy of the library make the
// shared library that the simulator loads once per core, each copy in a
// link-map namespace of its own, so that every core has its own process
// globals (event queues, timers, handles, node database, C library with
// its own environment).
//
// The core is a real ACP: the product's start-up, its link machine, link
// I/O and query/response manager.  Only three things are the simulator's:
// the clock (timers, time-outs and the wall clock read the virtual clock),
// the name service (a table shared by all cores) and the transport under
// the link layer (knl_link_test_set_transport): listeners and links stay
// the kernel's handles, but their messages leave through the simulator's
// emit callback and arrive through sim_core_deliver.
//
// Nothing here blocks: the simulator steps the core one pass of its main
// loop at a time.
#include "tests/sim/sim_core_api.h"

#include "cif/cif.h"
#include "knl/knl.h"
#include "knl/knl_io.h"
#include "knl/knl_link.h"
#include "knl/knl_n2id.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "ncf/ncf_link.h"
#include "ncf/ncf_msg.h"
#include "ncf/qrm.h"
#include "ncf/quo_int.h"
#include "runtime/env_prm.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "rsc/rsc_msg.h"
#include "tests/common/acp_facility.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#ifndef ZEB_FAULT_INJECTION
#error "a simulated core needs the fault-injection points"
#endif

#define SIM_CORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr zeb_status_t sim__refused = ZEB_STS_FATAL(KNL_STS_REFUSED);
constexpr zeb_status_t sim__unreach = ZEB_STS_FATAL(KNL_STS_UNREACH);
constexpr zeb_status_t sim__nomoreaddr = ZEB_STS_FATAL(KNL_STS_NOMOREADDR);
constexpr zeb_status_t sim__objfailed = ZEB_STS_FATAL(KNL_STS_OBJCREATEFAILED);

sim_core_config_t sim__cfg;
std::string sim__name;
std::vector<std::string> sim__names;
std::vector<std::array<uint8_t, 4>> sim__addrs;
uint8_t sim__own_addr[4];

// ---- clock and name service --------------------------------------------------

int64_t sim__secs()
{
    return *sim__cfg.clock_ns / 1000000000;
}

void sim__timespec(knl_timespec_t *now)
{
    int64_t ns = *sim__cfg.clock_ns;
    now->seconds = ns / 1000000000;
    now->nanoseconds = (int32_t)(ns % 1000000000);
}

int sim__find_name(const char *name)
{
    for (size_t i = 0; i < sim__names.size(); i++)
        if (strcasecmp(sim__names[i].c_str(), name) == 0)
            return (int)i;
    return -1;
}

int sim__fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    if (canon != nullptr && canon_size > 0)
        canon[0] = '\0';
    int i = sim__find_name(name);
    if (i < 0 || max < 1)
        return 0;
    std::memcpy(addrs[0], sim__addrs[(size_t)i].data(), 4);
    return 1;
}

int sim__rev(const uint8_t addr[4], char *name, size_t size)
{
    for (size_t i = 0; i < sim__addrs.size(); i++)
        if (std::memcmp(sim__addrs[i].data(), addr, 4) == 0) {
            std::snprintf(name, size, "%s", sim__names[i].c_str());
            return 1;
        }
    return 0;
}

// ---- the transport ------------------------------------------------------------
// A link is named by the id its initiator gave it; each side keeps its
// handle and the messages that arrived before a read asked for them.

struct sim__link_t {
    IO_HANDLE *io; // compared, read only through the handle table
    int32_t index;
    uint32_t serial;
    bool connecting; // outgoing, no accept or reject data yet
    bool peer_gone;  // the partner closed, or the network cut the link
    bool cut;
    std::deque<std::vector<uint8_t>> inq;
};

std::map<uint64_t, sim__link_t> sim__links;
uint64_t sim__link_count;

void sim__emit(uint32_t kind, uint64_t link, const void *data, uint32_t len, zeb_status_t status = ZEB_STS_OK)
{
    sim_wire_t w{};
    w.kind = kind;
    w.link = link;
    w.data = (const uint8_t *)data;
    w.len = len;
    w.status = status;
    sim__cfg.emit(sim__cfg.host, sim__cfg.index, &w);
}

// The link of a handle of ours (live or closing), or the end.
std::map<uint64_t, sim__link_t>::iterator sim__link_of(const IO_HANDLE *io)
{
    for (auto it = sim__links.begin(); it != sim__links.end(); ++it)
        if (it->second.io == io && io->serial == it->second.serial)
            return it;
    return sim__links.end();
}

// The handle of a link id while it is live.
IO_HANDLE *sim__live(uint64_t link, sim__link_t **out)
{
    auto it = sim__links.find(link);
    if (it == sim__links.end())
        return nullptr;
    IO_HANDLE *io = knl_net_handle_at(it->second.index);
    if (io != it->second.io || io->serial != it->second.serial || io->magic == 0 ||
        io->magic == KNL_NET_MAGIC_CLOSING) {
        sim__links.erase(it);
        return nullptr;
    }
    *out = &it->second;
    return io;
}

void sim__set_peer(IO_HANDLE *io, const uint8_t addr[4])
{
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, addr, 4);
    static_assert(sizeof sa <= sizeof io->inet_sa);
    std::memcpy(io->inet_sa, &sa, sizeof sa);
}

// The message into the handle's read buffer (grown as the kernel grows it).
void sim__fill(IO_HANDLE *io, const uint8_t *data, uint32_t len)
{
    if ((int32_t)len > io->bufsiz) {
        int32_t size = knl_link_rx_grow_size((int32_t)len);
        char *nb = (char *)RDM_MALLOC(env_sbs_knl, (size_t)size);
        if (nb == nullptr) {
            KNL_FATAL("no memory for a read buffer");
            return;
        }
        if (io->msgptr != nullptr)
            RDM_FREE(env_sbs_knl, io->msgptr);
        io->msgptr = nb;
        io->bufsiz = size;
    }
    if (len > 0)
        std::memcpy(io->msgptr, data, len);
}

IO_HANDLE *sim__new_handle(const char *objname, void *uhdl)
{
    IO_HANDLE *io = nullptr;
    if (!zeb_sts_ok(knl_net_create_handleEx(objname, 0, 0, KNL_NET_NO_SBS, uhdl, KNL_NET_DEFAULT_BUFSIZ, &io)))
        return nullptr;
    io->prot = knl_net_inet;
    // The address check wants readiness slots, as on every socket link.
    io->vsocket = knl_alloc_vsocket(KNL_IO_NSLOTS);
    (void)knl_link_state(io);
    return io;
}

// A connect that ends before the partner answered: one failed completion.
void sim__connect_failed(IO_HANDLE *io, zeb_status_t sts)
{
    int32_t evt = io->sevt, sbs = io->ssbs;
    io->ssbs = KNL_NET_NO_SBS;
    io->magic = KNL_NET_MAGIC_CLOSING;
    knl_link_post(evt, sbs, {0, 0}, io->uhdl, sts, nullptr, 0, 0);
    (void)knl_net_post_free_handle(io);
}

// Completes the pending read from the queue, or fails it once the
// partner is gone and the queue is empty (as a socket reports its end only
// after the messages before it).
void sim__pump(IO_HANDLE *io, sim__link_t *l)
{
    if (io->rsbs == KNL_NET_NO_SBS)
        return;
    knl_link_state_t *st = knl_link_state(io);
    if (!l->inq.empty()) {
        std::vector<uint8_t> m = std::move(l->inq.front());
        l->inq.pop_front();
        sim__fill(io, m.data(), (uint32_t)m.size());
        int32_t evt = io->revt, sbs = io->rsbs;
        void *uhdl = st->ruhdl;
        io->rsbs = KNL_NET_NO_SBS;
        st->ruhdl = nullptr;
        io->evtblk.knlhdl = knl_net_handle_of(io);
        io->evtblk.usrhdl = uhdl;
        io->evtblk.status = ZEB_STS_OK;
        io->evtblk.datptr = io->msgptr;
        io->evtblk.datlen = (int32_t)m.size();
        knl_link_post(evt, sbs, io->evtblk.knlhdl, uhdl, ZEB_STS_OK, io->msgptr, (int32_t)m.size(),
                      io->evtblk.ev_type);
        return;
    }
    if (!l->peer_gone)
        return;
    if (l->cut)
        knl_net_log_link_loss(io->nodename, "read", -1);
    io->knl_cfl = 1;
    int32_t evt = io->revt, sbs = io->rsbs;
    void *uhdl = st->ruhdl;
    io->rsbs = KNL_NET_NO_SBS;
    st->ruhdl = nullptr;
    knl_link_close_io(io, evt, sbs, uhdl);
}

zeb_status_t sim__create_object(const char *name, int32_t evtcod, int32_t sbs, void *uhdl)
{
    IO_HANDLE *io = nullptr;
    if (!zeb_sts_ok(knl_net_create_handleEx(name, 0, evtcod, sbs, uhdl, 0, &io)))
        return sim__objfailed;
    io->prot = knl_net_inet;
    knl_net_listener_insert(io);
    return ZEB_STS_OK;
}

zeb_status_t sim__connect(int32_t protocol, const char *node, const char *object, const void *data, int32_t len,
                          int32_t evtcod, int32_t sbs, void *uhdl, knl_net_handle_t *out, uint32_t index)
{
    if (out != nullptr)
        *out = {0, 0};
    IO_HANDLE *io = sim__new_handle(object != nullptr ? object : "", uhdl);
    if (io == nullptr) {
        knl_link_post(evtcod, sbs, {0, 0}, uhdl, sim__refused, nullptr, 0, 0);
        return ZEB_STS_OK;
    }
    io->type = KNL_NET_TYPE_OUTGOING;
    io->sevt = evtcod;
    io->ssbs = sbs;
    io->ipAddrIndex = index;
    const char *nn = node != nullptr ? node : "";
    size_t nl = std::strlen(nn);
    io->nodename = (char *)RDM_MALLOC(env_sbs_knl, nl + 1);
    if (io->nodename == nullptr) {
        KNL_FATAL("no memory for a node name");
        return ZEB_STS_OK;
    }
    std::memcpy(io->nodename, nn, nl + 1);
    int target = sim__find_name(nn);
    zeb_status_t sts = ZEB_STS_OK;
    if (len < 0 || len > KNL_LINK_MAX_MSG || (len > 0 && data == nullptr))
        sts = sim__refused;
    else if (protocol != 2 || target < 0)
        sts = sim__unreach;
    else if (index > 0) // every simulated node has one address
        sts = sim__nomoreaddr;
    if (!zeb_sts_ok(sts)) {
        sim__connect_failed(io, sts);
        return ZEB_STS_OK;
    }
    sim__set_peer(io, sim__addrs[(size_t)target].data());
    uint64_t link = ((uint64_t)(uint32_t)(sim__cfg.index + 1) << 40) | ++sim__link_count;
    sim__links[link] = {io, io->index, io->serial, true, false, false, {}};
    sim_wire_t w{};
    w.kind = sim_w_connect;
    w.link = link;
    w.node = nn;
    w.object = io->objname;
    std::memcpy(w.addr, sim__own_addr, 4);
    w.data = (const uint8_t *)data;
    w.len = (uint32_t)len;
    sim__cfg.emit(sim__cfg.host, sim__cfg.index, &w);
    if (out != nullptr)
        *out = knl_net_handle_of(io);
    return ZEB_STS_OK;
}

int sim__read(IO_HANDLE *io, int32_t evtcod, int32_t sbs, void *uhdl)
{
    auto it = sim__link_of(io);
    if (it == sim__links.end())
        return 0;
    knl_link_state_t *st = knl_link_state(io);
    io->revt = evtcod;
    io->rsbs = sbs;
    st->ruhdl = uhdl;
    sim__pump(io, &it->second);
    return 1;
}

int sim__write(IO_HANDLE *io, const void *data, int32_t len, int32_t evtcod, int32_t sbs, void *uhdl)
{
    auto it = sim__link_of(io);
    if (it == sim__links.end())
        return 0;
    if (len < 0 || len > KNL_LINK_MAX_MSG || (len > 0 && data == nullptr)) {
        // The partner would break the link on such a prefix.
        knl_link_stats_rw()->write_too_long++;
        knl_net_log_link_loss(io->nodename, "write", len);
        io->knl_cfl = 1;
        knl_link_close_io(io, evtcod, sbs, uhdl);
        return 1;
    }
    // Bytes written to a link whose partner is gone vanish, as in a socket
    // buffer; the reader reports the end.
    if (!it->second.peer_gone)
        sim__emit(sim_w_data, it->first, data, (uint32_t)len);
    knl_link_post(evtcod, sbs, knl_net_handle_of(io), uhdl, ZEB_STS_OK, nullptr, 0, io->evtblk.ev_type);
    return 1;
}

void sim__closing(IO_HANDLE *io)
{
    auto it = sim__link_of(io);
    if (it == sim__links.end())
        return;
    if (!it->second.peer_gone)
        sim__emit(sim_w_close, it->first, nullptr, 0);
    sim__links.erase(it);
}

const knl_link_test_transport_t sim__transport = {
    sim__create_object, sim__connect, sim__read, sim__write, sim__closing,
};

// The partner asks for a link to one of our objects.
void sim__accept(const sim_wire_t *w)
{
    IO_HANDLE *listener = nullptr;
    for (IO_HANDLE *l = knl_net_first_listener(); l != nullptr; l = knl_net_next_listener(l))
        if (l->magic != 0 && l->magic != KNL_NET_MAGIC_CLOSING && l->rsbs != KNL_NET_NO_SBS &&
            std::strcmp(l->objname, w->object != nullptr ? w->object : "") == 0) {
            listener = l;
            break;
        }
    IO_HANDLE *io = listener != nullptr ? sim__new_handle(listener->objname, nullptr) : nullptr;
    if (io == nullptr) {
        sim__emit(sim_w_refuse, w->link, nullptr, 0, sim__refused);
        return;
    }
    knl_net_data_queue_insert(listener, io);
    sim__set_peer(io, w->addr);
    sim__links[w->link] = {io, io->index, io->serial, false, false, false, {}};
    sim__fill(io, w->data, w->len);
    io->evtblk = {};
    io->evtblk.knlhdl = knl_net_handle_of(io);
    io->evtblk.usrhdl = listener->uhdl;
    io->evtblk.datptr = io->msgptr;
    io->evtblk.datlen = (int32_t)w->len;
    knl_link_post(listener->revt, listener->rsbs, knl_net_handle_of(io), listener->uhdl, ZEB_STS_OK, io->msgptr,
                  (int32_t)w->len, 0);
}

// ---- observation -------------------------------------------------------------------

void sim__note(uint32_t kind, const std::string &text)
{
    sim__cfg.note(sim__cfg.host, sim__cfg.index, kind, text.c_str());
}

std::string sim__node_text(ncf_ndb_t *p_ndb)
{
    return p_ndb != nullptr && ncf_is_valid_ndb(p_ndb) && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "-";
}

void sim__on_event(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    ncf_event_data_t ed{};
    if (data != nullptr && len >= sizeof ed)
        std::memcpy(&ed, data, sizeof ed);
    const char *evt = evtcod < NCF_EV_COUNT && ncf_ev_names[evtcod] ? ncf_ev_names[evtcod] : "?";
    std::string fac = ed.p_fdb != nullptr && ncf_recheck_fdb(ed.p_fdb) ? ed.p_fdb->fdb_f_name : "-";
    sim__note(sim_n_event, std::string(evt) + " " + sim__node_text(ed.p_ndb) + " " + fac);
}

std::map<uint32_t, qrm_qcr_t *> sim__probe_ctx; // by time-out
std::deque<std::string> sim__probe_tags;

zeb_status_t sim__probe_answer(zeb_status_t status, void *usr_ctxt, void *, uint32_t, uint32_t, ncf_ndb_t *p_ndb)
{
    size_t i = (size_t)(uintptr_t)usr_ctxt;
    char sts[16];
    std::snprintf(sts, sizeof sts, "%08x", (unsigned)status);
    std::string tag = i < sim__probe_tags.size() ? sim__probe_tags[i] : "?";
    sim__note(sim_n_answer, tag + " " + sim__node_text(p_ndb) + " " + sts);
    return ZEB_STS_OK;
}

// The environment of this core's C library: the program's, less the
// node's own settings, plus the root.  A scenario gives every core a
// setting NAME by putting ZEB_SIMCORE_NAME in the program's environment
// (the core sees ZEB_NAME).  The array the program started with is shared
// with the other namespaces, so it is left as it is.
void sim__environment(const char *root)
{
    std::vector<std::string> keep;
    constexpr std::string_view core_prefix = "ZEB_SIMCORE_";
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        if (std::strncmp(*e, core_prefix.data(), core_prefix.size()) == 0)
            keep.push_back("ZEB_" + std::string(*e + core_prefix.size()));
        else if (std::strncmp(*e, "ZEB_", 4) != 0 && std::strncmp(*e, "ZEB$", 4) != 0)
            keep.emplace_back(*e);
    }
    (void)clearenv();
    for (const std::string &kv : keep) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos && eq > 0)
            (void)setenv(kv.substr(0, eq).c_str(), kv.c_str() + eq + 1, 1);
    }
    (void)setenv("ZEB_DIRECTORY", root, 1);
    // Operator-log lines reach the file as they are written, so that what
    // the simulator reads is what happened up to now.
    (void)setenv("ZEB_LOG_BUFFER_DISABLE", "1", 1);
}

// A quorum event: the role, the facility and the state the block holds
// when the event is dispatched (quorum stores it before posting).
void sim__on_quorum(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    ncf_fdb_t *p_fdb = nullptr;
    if (data != nullptr && len >= sizeof p_fdb)
        std::memcpy(&p_fdb, data, sizeof p_fdb);
    if (p_fdb == nullptr || ncf_recheck_fdb(p_fdb) == nullptr)
        return;
    bool tr = evtcod == QUO_EVT_NEW_ROUTER_QUORUM;
    quo_role_quorum_state_t st = tr ? quo_get_router_quorum_state(p_fdb) : quo_get_backend_quorum_state(p_fdb);
    sim__note(sim_n_quorum, std::string(tr ? "TR " : "BE ") + p_fdb->fdb_f_name + " " + quo_rqs_name(st));
}

void sim__copy_name(char *out, size_t size, ncf_ndb_t *p_ndb)
{
    std::snprintf(out, size, "%s",
                  p_ndb != nullptr && ncf_is_valid_ndb(p_ndb) && p_ndb->ndb_name != nullptr ? p_ndb->ndb_name : "");
}

} // namespace

SIM_CORE_EXPORT int32_t sim_core_open(const sim_core_config_t *cfg)
{
    if (cfg == nullptr || cfg->size != sizeof(sim_core_config_t))
        return (int32_t)sim__refused;
    sim__cfg = *cfg;
    sim__name = cfg->name;
    for (uint32_t i = 0; i < cfg->n_nodes; i++) {
        sim__names.emplace_back(cfg->node_names[i]);
        std::array<uint8_t, 4> a;
        std::memcpy(a.data(), cfg->node_addrs[i], 4);
        sim__addrs.push_back(a);
    }
    int me = sim__find_name(sim__name.c_str());
    if (me < 0)
        return (int32_t)sim__unreach;
    std::memcpy(sim__own_addr, sim__addrs[(size_t)me].data(), 4);
    sim__environment(cfg->root);
    (void)mkdir((std::string(cfg->root) + "/log").c_str(), 0700);

    tim_test_set_clock(sim__secs);
    knl_test_set_clock(sim__timespec);
    knl_n2id_test_set_clock(sim__secs);
    knl_n2id_test_set_hostname(sim__name.c_str());
    knl_n2id_test_set_resolver(sim__fwd, sim__rev);
    knl_link_test_set_transport(&sim__transport);

    env_set_process_role(env_role_cli);
    knl_glo_lock();
    env_all_first_calls();
    const char *bad = nullptr;
    zeb_status_t sts = err_set_log_files(0, 0, 1, "operator.log", nullptr, nullptr, nullptr, &bad);
    if (!zeb_sts_ok(sts))
        return (int32_t)sts;
    // The node set-up of the command language gives every node its number
    // of partition slots before an ACP starts.
    sts = env_prm_set_parameter(env_prm_scope_group, "partition", "256");
    if (!zeb_sts_ok(sts))
        return (int32_t)sts;
    sts = cif_first_call_as_acp();
    if (zeb_sts_failed(sts))
        return (int32_t)sts;
    // After the start-up's own listeners: a note tells what the network
    // configuration already made of the event.
    for (uint32_t evt = 0; evt <= ncf_ev_mod_del_be; evt++)
        (void)evt_listen_ex(env_sbs_ncf, evt, sim__on_event, "sim note");
    for (uint32_t evt : {QUO_EVT_NEW_BACKEND_QUORUM, QUO_EVT_NEW_ROUTER_QUORUM})
        (void)evt_listen_ex(env_sbs_quo, evt, sim__on_quorum, "sim quorum note");
    return (int32_t)ZEB_STS_OK;
}

SIM_CORE_EXPORT int32_t sim_core_define_facility(const char *fac, uint32_t n, const char *const *names,
                                                 const uint32_t *roles)
{
    std::vector<zeb_acp_node_arg_t> nodes;
    for (uint32_t i = 0; i < n; i++)
        nodes.push_back({names[i], roles[i]});
    return (int32_t)zeb_acp_define_facility(fac, nodes);
}

// One pass of the main loop without waiting: the events, the I/O that is
// ready, the timers due.  1 when the pass found work or left some.
SIM_CORE_EXPORT int32_t sim_core_step(void)
{
    int busy = evt_pending_count() != 0 || tim_immediate_timer_pending();
    (void)evt_dispatch_all();
    (void)knl_io_poll(0);
    if (tim_dispatch())
        busy = 1;
    return busy || evt_pending_count() != 0 || tim_immediate_timer_pending();
}

SIM_CORE_EXPORT int32_t sim_core_next_due(int64_t *secs)
{
    return tim_test_next_due(secs);
}

SIM_CORE_EXPORT void sim_core_deliver(const sim_wire_t *w)
{
    if (w->kind == sim_w_connect) {
        sim__accept(w);
        return;
    }
    sim__link_t *l = nullptr;
    IO_HANDLE *io = sim__live(w->link, &l);
    if (io == nullptr)
        return; // a link we closed meanwhile
    switch (w->kind) {
    case sim_w_refuse:
        if (l->connecting) {
            sim__links.erase(w->link);
            sim__connect_failed(io, w->status);
        }
        break;
    case sim_w_data:
        if (l->connecting) {
            // The partner's accept or reject data is the connect completion.
            l->connecting = false;
            int32_t evt = io->sevt, sbs = io->ssbs;
            io->ssbs = KNL_NET_NO_SBS;
            sim__fill(io, w->data, w->len);
            knl_link_post(evt, sbs, knl_net_handle_of(io), io->uhdl, ZEB_STS_OK, io->msgptr, (int32_t)w->len, 0);
            break;
        }
        l->inq.emplace_back(w->data, w->data + w->len);
        sim__pump(io, l);
        break;
    case sim_w_close:
    case sim_w_cut:
        l->peer_gone = true;
        l->cut = w->kind == sim_w_cut;
        if (l->connecting) {
            l->connecting = false;
            io->knl_cfl = 1;
            int32_t evt = io->sevt, sbs = io->ssbs;
            io->ssbs = KNL_NET_NO_SBS;
            knl_link_close_io(io, evt, sbs, io->uhdl);
            break;
        }
        sim__pump(io, l);
        break;
    default:
        break;
    }
}

// Sends the node a query of dispatch code 9 carrying an NCF message of the
// subtype (the header alone), under a guaranteed-delivery context with the
// time-out; the answer, or the failure, comes back as a note with the tag.
SIM_CORE_EXPORT int32_t sim_core_probe(const char *node, uint32_t subtype, uint32_t timeout_secs, const char *tag)
{
    ncf_ndb_t *p_ndb = nullptr;
    zeb_status_t sts = ncf_find_ndb_by_name(node, &p_ndb);
    if (!zeb_sts_ok(sts) || p_ndb == nullptr)
        return (int32_t)(zeb_sts_ok(sts) ? NCF_STS_E_NOSUCHNOD : sts);
    qrm_qcr_t *&ctx = sim__probe_ctx[timeout_secs];
    if (ctx == nullptr) {
        sts = qrm_dcl_query_context(&ctx, qrm_guaranteed_delivery, qrm_k_sbs_ncf, sim__probe_answer, timeout_secs, 1,
                                    NCF_MSG_SIZE, nullptr);
        if (zeb_sts_failed(sts))
            return (int32_t)sts;
    }
    sim__probe_tags.emplace_back(tag != nullptr ? tag : "");
    ncf_ndb_t *nodes[2] = {p_ndb, nullptr};
    ncf_msg_t msg{};
    msg.ncf_msg_hdr = {NCF_MSG_TYPE, (uint8_t)subtype};
    return (int32_t)qrm_query(ctx, nodes, &msg, sizeof(ncf_msg_hdr_t),
                              (void *)(uintptr_t)(sim__probe_tags.size() - 1), nullptr, nullptr, nullptr);
}

SIM_CORE_EXPORT void sim_core_link_info(const char *node, sim_link_info_t *out)
{
    *out = {};
    ncf_ndb_t *p = nullptr;
    if (!zeb_sts_ok(ncf_find_ndb_by_name(node, &p)) || p == nullptr)
        return;
    out->known = 1;
    out->status = p->ndb_status;
    out->connect_state = p->ndb_cn_ncf_connect_state;
    out->isolates = p->ndb_cn_ncf_isolates;
    out->link_losses = p->ndb_cn_ncf_link_loss;
    out->seq_errors = p->ndb_cn_nio_seqerr;
}

static void sim__on_watched(uint32_t sbs, uint32_t evtcod, void *, uint32_t len)
{
    sim__note(sim_n_watch, std::to_string(sbs) + " " + std::to_string(evtcod) + " " + std::to_string(len));
}

// Notes every dispatch of the event (after the listeners registered
// before this call).
SIM_CORE_EXPORT int32_t sim_core_watch(uint32_t sbs, uint32_t evtcod)
{
    return (int32_t)evt_listen_ex(sbs, evtcod, sim__on_watched, "sim watch");
}

// Events queued and not yet dispatched.
SIM_CORE_EXPORT uint32_t sim_core_pending(void)
{
    return evt_pending_count();
}

// The link watch's period of every link (seconds; see ncf_set_lw_inact).
SIM_CORE_EXPORT void sim_core_set_link_watch(uint32_t period_secs)
{
    ncf_set_lw_inact(nullptr, period_secs);
}

// The quorum block of the role (0 router, 1 back end) in the facility.
SIM_CORE_EXPORT void sim_core_quorum(const char *fac, uint32_t role, sim_quorum_info_t *out)
{
    *out = {};
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac);
    if (p_fdb == nullptr || role > 1)
        return;
    out->fdb_state = p_fdb->fdb_state;
    out->fdb_status = p_fdb->fdb_status;
    ncf_fac_t *elected = role == 0 ? p_fdb->fdb_qmbe : p_fdb->fdb_qmtr;
    sim__copy_name(out->elected, sizeof out->elected, elected != nullptr ? elected->fac_ndb : nullptr);
    for (ncf_fac_t *p = p_fdb->fdb_nlink; p != nullptr; p = p->fac_nlink)
        if (((role == 0 ? p->fac_be : p->fac_tr) & ncf_rol_quorum) != 0)
            out->quorate_partners++;
    quo_qri_t *qri = find_role_qri(p_fdb, role == 0 ? quo_qct_router : quo_qct_backend);
    if (qri == nullptr)
        return;
    out->known = 1;
    out->state = qri->quorum_state;
    out->extended_qm = qri->extended_qm_status;
    out->quorum_master = qri->quorum_master ? 1 : 0;
    out->partners[0] = qri->partners.nr_quorate;
    out->partners[1] = qri->partners.nr_reachable;
    out->partners[2] = qri->partners.nr_configured;
    out->colleagues[0] = qri->best_colleagues.nr_quorate;
    out->colleagues[1] = qri->best_colleagues.nr_reachable;
    out->colleagues[2] = qri->best_colleagues.nr_configured;
    sim__copy_name(out->qm, sizeof out->qm, qri->p_ndb_my_partner_qm);
    std::snprintf(out->text, sizeof out->text, "%s", qri->quorum_state_text);
}

// Adds a role (NCF_ROLE_FE, _TR or _BE) of a node to a running facility,
// as the command language's ADD does: a node new to the facility gets its
// block with the role not yet added, then the role add goes through the
// configuration dispatch like every change.
SIM_CORE_EXPORT int32_t sim_core_add_role(const char *fac, const char *node, uint32_t role)
{
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac);
    if (p_fdb == nullptr)
        return (int32_t)NCF_STS_E_NOSUCHFAC;
    if (role != NCF_ROLE_FE && role != NCF_ROLE_TR && role != NCF_ROLE_BE)
        return (int32_t)NCF_STS_W_BADPARAM;
    ncf_ndb_t *p_ndb = ncf__get_node_ptr_in_ndb(node);
    if (p_ndb == nullptr || ncf_get_fac(p_ndb, p_fdb) == nullptr) {
        ncf_adr_t id;
        zeb_status_t sts = ncf_resolve_node_name(node, &id);
        if (zeb_sts_failed(sts))
            return (int32_t)sts;
        p_ndb = ncf_add_node_to_facility(p_fdb, node, &id, role);
        if (p_ndb == nullptr)
            return (int32_t)NCF_STS_E_NOSUCHNOD;
        ncf_fac_t *p_fac = ncf_get_fac(p_ndb, p_fdb);
        (role == NCF_ROLE_FE ? p_fac->fac_fe : role == NCF_ROLE_TR ? p_fac->fac_tr : p_fac->fac_be) = 0;
    }
    ncf_msg_t add{};
    uint8_t bit = role == NCF_ROLE_FE ? 0 : role == NCF_ROLE_TR ? 1 : 2;
    add.ncf_msg_hdr = {NCF_MSG_TYPE, (uint8_t)(ncf_k_add_fe + bit)};
    ncf_cfg_dispatch(p_ndb, p_fdb, &add);
    return (int32_t)ZEB_STS_OK;
}

// The core's last calls; its descriptors and files are closed after them.
SIM_CORE_EXPORT void sim_core_close(void)
{
    env_run_last_calls();
    knl_link_test_set_transport(nullptr);
    knl_glo_unlock();
}

// Partition messages between cores.  op 0, on a back end: builds the DCLSRV
// of a made-up partition (one UL and one C segment, in catch-up) and sends
// that one buffer to each router the facility's back end is connected to,
// one send per router; the message as built (host order) goes to buf and
// the answer is the number of routers.  op 1: the last partition message
// this core's dispatcher handed to a handler (host order) goes to buf, the
// answer is the number of DCLSRV received.  *len is the message's length.
SIM_CORE_EXPORT int32_t sim_core_rsc_msg(const char *fac, uint32_t op, uint8_t *buf, uint32_t cap, uint32_t *len)
{
    *len = 0;
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac);
    if (p_fdb == nullptr)
        return -1;
    if (op == 1) {
        uint32_t l = 0;
        const void *m = rsc_msg_test_last(&l, nullptr);
        if (m != nullptr && l <= cap) {
            std::memcpy(buf, m, l);
            *len = l;
        }
        return (int32_t)rsc_msg_get_counters()->received[QRMMSG_K_DCLSRV];
    }
    const rsc_ksd_t ksd[2] = {{"ksd", DDC_DTYPE_UL, 4, 0}, {"ksd", DDC_DTYPE_C, 2, 4}};
    uint8_t low[6], high[6];
    const uint32_t lo = 100, hi = 0x01020304;
    std::memcpy(low, &lo, 4);
    std::memcpy(low + 4, "AA", 2);
    std::memcpy(high, &hi, 4);
    std::memcpy(high + 4, "ZZ", 2);
    rsc_ppb_t ppb{};
    if (zeb_sts_failed(rsc_krd_build(&ppb.ppb_krd, 2, ksd, low, high)))
        return -1;
    ppb.ppb_pst = rsc_ps_catchup;
    ppb.ppb_krid = 0x01000007;
    ppb.ppb_seq_nr = 3;
    ppb.ppb_access = rsc_access_hash("simaccess", 9);
    ppb.ppb_fdbptr = p_fdb;
    std::snprintf(ppb.ppb_name, sizeof ppb.ppb_name, "SIMPART");
    uint32_t l = 0;
    rsc_qrmmsg_dclsrv_t *m = rsc__build_dclsrv_msg(&ppb, 0, &l);
    ncf_ndb_t **routers = nullptr;
    uint32_t n = 0;
    (void)ncf_get_address_list_ex(env_sbs_rsc, p_fdb, NCF_KIND_CONNECTED, NCF_SEL_BE_ROUTERS, 0, &routers, &n);
    for (uint32_t i = 0; i < n; i++) {
        ncf_ndb_t *one[2] = {routers[i], nullptr};
        rsc_send_qrmmsg(one, m, l, p_fdb);
    }
    ncf_free_address_list(env_sbs_rsc, routers);
    if (l <= cap) {
        std::memcpy(buf, m, l);
        *len = l;
    }
    RDM_FREE(env_sbs_rsc, m);
    rsc_krd_destroy(&ppb.ppb_krd);
    return (int32_t)n;
}
