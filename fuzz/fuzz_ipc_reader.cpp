// The local message reader on arbitrary bytes, cut into arbitrary reads:
// every message it hands out must have a header that passes the checks and
// a body of exactly msglen bytes; a refused header must name a reason; no
// read or write may leave the buffers.  After a refusal the reader starts
// again on the rest, as a new connection would.
//
// Input: byte 0 chooses the link (transport, whether the peer's process id
// and the partner's identity are known) and the set of messages the
// process takes (the ACP's, an application's, or a role's that takes
// nothing from others), byte 1
// seeds the read sizes, the rest is the stream.
#include "knl/knl_ipc.h"
#include "knl/knl_net.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int32_t kPeer = 4242;

struct seen_t {
    uint32_t messages;
};

void fuzz__deliver(IO_HANDLE *io, const knl_ipc_hdr_t *h, void *body, void *ctx)
{
    if (knl_ipc_check_header(io, h) != knl_ipc_bad_none)
        abort();
    if (h->msglen == 0 || h->msglen > IPC_MSGMAX || h->sbs >= env_nr_subsystems || h->evtcod > EVT_K_MAX_EVTCOD)
        abort();
    // Touch every byte of the body: it must be msglen bytes long.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < h->msglen; i++)
        sum = (uint8_t)(sum + static_cast<uint8_t *>(body)[i]);
    static_cast<seen_t *>(ctx)->messages++;
    RDM_FREE(env_sbs_evt, body);
}

void fuzz__link(IO_HANDLE *io, uint8_t kind)
{
    std::memset(io, 0, sizeof *io);
    io->prot = (kind & 1) != 0 ? knl_net_inet : knl_net_unix;
    io->con_pid = (kind & 2) != 0 ? kPeer : 0;
    io->pid = (kind & 4) != 0 ? kPeer : 0;
    io->sd = -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/zeb_fuzz_ipc_XXXXXX";
    if (mkdtemp(dir) != nullptr)
        setenv("ZEB_DIRECTORY", dir, 1);
    env_all_first_calls();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t kind = data[0];
    uint32_t seed = data[1];
    switch ((kind >> 3) & 3) {
    case 1: knl_ipc_accept_as(env_role_acp); break;
    case 2: knl_ipc_accept_as(env_role_application); break;
    default: knl_ipc_accept_as(env_role_cli); break;
    }
    const uint8_t *p = data + 2;
    size_t left = size - 2;
    IO_HANDLE io;
    fuzz__link(&io, kind);
    seen_t seen = {0};
    uint32_t step = 0;
    while (left > 0) {
        // Read sizes from 1 byte to a whole header and more.
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % ((step++ & 3) == 0 ? 70000u : 31u);
        if (chunk > left)
            chunk = left;
        uint32_t used = 0;
        knl_ipc_bad_t bad = knl_ipc_reader_feed(&io, p, (uint32_t)chunk, fuzz__deliver, &seen, &used);
        if (used > chunk)
            abort();
        if (bad != knl_ipc_bad_none) {
            if (bad >= knl_ipc_bad_count || io.hlen != KNL_IPC_HDR_SIZE || io.rptr != nullptr)
                abort();
            // The link would be closed: the rest goes to a new one.
            knl_ipc_reader_reset(&io);
            fuzz__link(&io, kind);
        } else if (used != chunk) {
            abort();
        }
        p += used;
        left -= used;
    }
    if (io.hlen < 0 || io.hlen > KNL_IPC_HDR_SIZE)
        abort();
    knl_ipc_reader_reset(&io);
    return 0;
}
