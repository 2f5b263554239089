// Child roles that act as a node's process over network links: an echo
// server that offers a named object, and a client that opens a link to an
// object of another node by the node's name, exchanges messages, and then
// waits for the link to fail.  Both run the library's main loop; their
// completions arrive as events of one subsystem that nothing else in these
// processes listens to.
#include "e2e_roles.h"
#include "harness.h"

#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/evt.h"
#include "runtime/tim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t e2e__sbs = env_sbs_orr;
enum e2e__evt_t : uint32_t {
    e2e__ev_ind = 50,   // connect indication on the echo object
    e2e__ev_acc = 51,   // accept completion
    e2e__ev_read = 52,  // read completion
    e2e__ev_write = 53, // write completion
    e2e__ev_conn = 54,  // connect completion
    e2e__ev_tmo = 56,   // the client's overall time-out
};

std::string e2e__hex(zeb_status_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", (unsigned)s);
    return t;
}

bool e2e__evtblk(void *data, uint32_t len, knl_net_evtblk_t *b)
{
    if (data == nullptr || len != sizeof *b)
        return false;
    std::memcpy(b, data, sizeof *b);
    return true;
}

int e2e__done;   // 1: the role is over
int e2e__failed; // 1: it failed

void e2e__finish(bool ok)
{
    e2e__done = 1;
    e2e__failed = ok ? 0 : 1;
    evt_stop_dispatch();
}

int e2e__run_loop()
{
    while (!e2e__done)
        (void)env_main_loop();
    return e2e__failed;
}

// ---- the echo server ------------------------------------------------------------
// Every message m is answered with "pong:" m.  One reply buffer per link
// slot: a link has one write at a time.

char e2e__replies[KNL_NET_MAX_HANDLES][256];

void e2e__echo_ind(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!e2e__evtblk(data, len, &b) || !zeb_sts_ok(b.status))
        return;
    std::string cd(b.datptr != nullptr ? (const char *)b.datptr : "", b.datptr != nullptr ? (size_t)b.datlen : 0);
    zeb_e2e_child_result("connect_data", cd);
    (void)knl_net_accept_req(b.knlhdl.io_han, b.knlhdl.magic, "welcome", 7, e2e__ev_acc, e2e__sbs, nullptr);
}

void e2e__echo_acc(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!e2e__evtblk(data, len, &b) || !zeb_sts_ok(b.status))
        return;
    knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, e2e__ev_read, e2e__sbs, nullptr);
}

void e2e__echo_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!e2e__evtblk(data, len, &b))
        return;
    if (!zeb_sts_ok(b.status)) {
        zeb_e2e_child_result("link_end", e2e__hex(b.status));
        return;
    }
    char *r = e2e__replies[b.knlhdl.io_han % KNL_NET_MAX_HANDLES];
    int n = std::snprintf(r, sizeof e2e__replies[0], "pong:%.*s", (int)(b.datlen < 200 ? b.datlen : 200),
                          b.datptr != nullptr ? (const char *)b.datptr : "");
    knl_net_write(b.knlhdl.io_han, b.knlhdl.magic, r, n, e2e__ev_write, e2e__sbs, nullptr);
}

void e2e__echo_write(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!e2e__evtblk(data, len, &b) || !zeb_sts_ok(b.status))
        return;
    knl_net_read(b.knlhdl.io_han, b.knlhdl.magic, e2e__ev_read, e2e__sbs, nullptr);
}

// args: object, group.  Runs until it is killed.
int e2e__link_echo(const std::vector<std::string> &args)
{
    if (!zeb_sts_ok(env_set_group(args.at(1).c_str())))
        return 1;
    evt_listen_ex(e2e__sbs, e2e__ev_ind, e2e__echo_ind, "e2e echo ind");
    evt_listen_ex(e2e__sbs, e2e__ev_acc, e2e__echo_acc, "e2e echo acc");
    evt_listen_ex(e2e__sbs, e2e__ev_read, e2e__echo_read, "e2e echo read");
    evt_listen_ex(e2e__sbs, e2e__ev_write, e2e__echo_write, "e2e echo write");
    zeb_status_t s = knl_net_create_object(args.at(0).c_str(), e2e__ev_ind, e2e__sbs, nullptr);
    zeb_e2e_child_result("listening", zeb_sts_ok(s) ? "1" : e2e__hex(s));
    if (!zeb_sts_ok(s))
        return 1;
    return e2e__run_loop();
}

// ---- the client -------------------------------------------------------------------

struct e2e__client_t {
    knl_net_handle_t link;
    int count;   // messages to exchange
    int sent;    // messages sent so far
    int waiting; // 1: all exchanged, a read waits for the link's end
    char msg[64];
} e2e__cl;

void e2e__client_send()
{
    e2e__cl.sent++;
    int n = std::snprintf(e2e__cl.msg, sizeof e2e__cl.msg, "ping %d", e2e__cl.sent);
    knl_net_write(e2e__cl.link.io_han, e2e__cl.link.magic, e2e__cl.msg, n, e2e__ev_write, e2e__sbs, nullptr);
}

void e2e__client_conn(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!e2e__evtblk(data, len, &b))
        return e2e__finish(false);
    zeb_e2e_child_result("connect", e2e__hex(b.status));
    if (!zeb_sts_ok(b.status))
        return e2e__finish(e2e__cl.count == 0); // count 0: a refusal was expected
    e2e__cl.link = b.knlhdl;
    zeb_e2e_child_result("accept_data",
                         std::string(b.datptr != nullptr ? (const char *)b.datptr : "", b.datptr ? b.datlen : 0));
    if (e2e__cl.count == 0)
        return e2e__finish(false);
    e2e__client_send();
}

void e2e__client_write(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b = {};
    if (!e2e__evtblk(data, len, &b) || !zeb_sts_ok(b.status)) {
        zeb_e2e_child_result("write", e2e__hex(b.status));
        return e2e__finish(false);
    }
    knl_net_read(e2e__cl.link.io_han, e2e__cl.link.magic, e2e__ev_read, e2e__sbs, nullptr);
}

void e2e__client_read(uint32_t, uint32_t, void *data, uint32_t len)
{
    knl_net_evtblk_t b;
    if (!e2e__evtblk(data, len, &b))
        return e2e__finish(false);
    if (e2e__cl.waiting) {
        // The partner is gone: the link's failure takes the read's place.
        zeb_e2e_child_result("link_end", e2e__hex(b.status));
        return e2e__finish(!zeb_sts_ok(b.status));
    }
    if (!zeb_sts_ok(b.status)) {
        zeb_e2e_child_result("read", e2e__hex(b.status));
        return e2e__finish(false);
    }
    std::string got(b.datptr != nullptr ? (const char *)b.datptr : "", b.datptr != nullptr ? (size_t)b.datlen : 0);
    zeb_e2e_child_result("got" + std::to_string(e2e__cl.sent), got);
    if (got != "pong:ping " + std::to_string(e2e__cl.sent))
        return e2e__finish(false);
    if (e2e__cl.sent < e2e__cl.count)
        return e2e__client_send();
    zeb_e2e_child_result("exchanged", std::to_string(e2e__cl.sent));
    e2e__cl.waiting = 1;
    knl_net_read(e2e__cl.link.io_han, e2e__cl.link.magic, e2e__ev_read, e2e__sbs, nullptr);
    zeb_e2e_child_result("waiting", "1");
}

void e2e__client_tmo(uint32_t, uint32_t, void *, uint32_t)
{
    zeb_e2e_child_result("timeout", "1");
    e2e__finish(false);
}

// args: node, object, group, count (0: the connect must be refused),
// seconds at most.
int e2e__link_client(const std::vector<std::string> &args)
{
    if (!zeb_sts_ok(env_set_group(args.at(2).c_str())))
        return 1;
    e2e__cl = e2e__client_t{};
    e2e__cl.count = std::atoi(args.at(3).c_str());
    evt_listen_ex(e2e__sbs, e2e__ev_conn, e2e__client_conn, "e2e client conn");
    evt_listen_ex(e2e__sbs, e2e__ev_write, e2e__client_write, "e2e client write");
    evt_listen_ex(e2e__sbs, e2e__ev_read, e2e__client_read, "e2e client read");
    evt_listen_ex(e2e__sbs, e2e__ev_tmo, e2e__client_tmo, "e2e client tmo");
    uint32_t secs = args.size() > 4 ? (uint32_t)std::atoi(args[4].c_str()) : 60;
    (void)tim_set_timer(e2e__sbs, e2e__ev_tmo, nullptr, 0, secs, nullptr);
    static const char cdata[] = "hello from the client";
    (void)knl_net_connect(2, args.at(0).c_str(), args.at(1).c_str(), cdata, (int32_t)(sizeof cdata - 1),
                          e2e__ev_conn, e2e__sbs, nullptr, nullptr);
    return e2e__run_loop();
}

constexpr e2e_role_t e2e__link_roles[] = {
    {"link-echo", e2e__link_echo},
    {"link-client", e2e__link_client},
    {nullptr, nullptr},
};

} // namespace

const e2e_role_t *e2e_link_roles()
{
    return e2e__link_roles;
}
