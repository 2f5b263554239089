// The command server's (and the ACP's) arrival checks of a command
// request, on the record bytes as a local peer sends them: the transport
// writes the link's identity into the status word, then the server copies
// the message into a zero-filled record (cifcomserv_take_request) and
// checks it against what the link told (cifcomserv_check_request), as
// handle_evt_command does.  The message lies in a heap block of exactly
// its length, so any read past it is seen.
//
// Checks of its own on every input:
// - a message is taken exactly when its length is the fixed part and a NUL
//   up to the whole record; the copy holds its bytes, the link from the
//   status word (which then says OK), and zeros after them;
// - an accepted request has every text field ended inside its field (the
//   command inside the bytes sent), its reply handle is the link, and
//   outside the ACP a known peer pid is its rq_pid and term_id;
// - a request refused for a missing end has every field ended afterwards
//   (the refusal quotes them), within the bytes sent for the command;
// - the same bytes get the same verdict again.
//
// Input: byte 0 the mode: bit 0 in the ACP; bits 1-2 the peer's pid as
// the link tells it (0 the request's rq_pid, 1 none, 2 another, 3 its
// term_id); bit 3 the transport's stamp is the request's own rq_ipchdl (an
// honest peer), else byte 1 + 1000.  Then the message.
#include "cif/cif_road.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void fuzz__check_at(bool ok, int line)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_cif_request: check at line %d failed\n", line);
        std::abort();
    }
}
#define fuzz__check(ok) fuzz__check_at((ok), __LINE__)

bool fuzz__ended(const char *field, size_t size)
{
    return std::memchr(field, '\0', size) != nullptr;
}

uint32_t fuzz__word(const uint8_t *p, size_t off)
{
    uint32_t w;
    std::memcpy(&w, p + off, sizeof w);
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 2 + sizeof(cif_cmd_req_t) + 64)
        return 0;
    const uint8_t mode = data[0];
    const int in_acp = (mode & 1) != 0 ? 1 : 0;
    const uint32_t len = (uint32_t)(size - 2);
    auto *msg = static_cast<uint8_t *>(std::malloc(len > 0 ? len : 1));
    if (len > 0)
        std::memcpy(msg, data + 2, len);

    // What the transport does before the handler sees the message.
    const size_t stamp_at = offsetof(cif_cmd_req_t, latest_error_code);
    const size_t hdl_at = offsetof(cif_cmd_req_t, header) + offsetof(cif_cmd_hdr_t, rq_ipchdl);
    int32_t link = 1000 + data[1];
    if ((mode & 8) != 0 && len >= hdl_at + 4)
        link = (int32_t)fuzz__word(msg, hdl_at);
    if (len >= stamp_at + 4)
        std::memcpy(msg + stamp_at, &link, sizeof link);

    auto *req = static_cast<cif_cmd_req_t *>(std::malloc(sizeof(cif_cmd_req_t)));
    std::memset(req, 0xA5, sizeof *req);
    int32_t got_link = 7;
    const uint32_t taken = cifcomserv_take_request(len > 0 ? msg : nullptr, len, req, &got_link);
    const bool fits = len >= CIF_REQ_FIXED_SIZE + 1 && len <= sizeof(cif_cmd_req_t);
    fuzz__check((taken == cif_req_accepted) == fits);
    if (taken != cif_req_accepted) {
        fuzz__check(taken == cif_req_short && got_link == 0);
        std::free(req);
        std::free(msg);
        return 0;
    }
    fuzz__check(got_link == link && req->latest_error_code == (int32_t)ZEB_STS_OK);
    fuzz__check(std::memcmp(req, msg, stamp_at) == 0);
    fuzz__check(std::memcmp(reinterpret_cast<uint8_t *>(req) + stamp_at + 4, msg + stamp_at + 4,
                            len - stamp_at - 4) == 0);
    for (size_t i = len; i < sizeof *req; i++)
        fuzz__check(reinterpret_cast<uint8_t *>(req)[i] == 0);

    int32_t peer = 0;
    switch ((mode >> 1) & 3) {
    case 0:
        peer = (int32_t)req->header.rq_pid;
        break;
    case 1:
        peer = 0;
        break;
    case 2:
        peer = (int32_t)(req->header.rq_pid ^ 0x5A5Au);
        break;
    default:
        peer = (int32_t)req->header.term_id;
        break;
    }

    auto *copy = static_cast<cif_cmd_req_t *>(std::malloc(sizeof(cif_cmd_req_t)));
    std::memcpy(copy, req, sizeof *req);
    const uint32_t verdict = cifcomserv_check_request(req, len, got_link, peer, in_acp);
    fuzz__check(verdict <= cif_req_not_the_peer && verdict != cif_req_short);
    const size_t command_size = len - CIF_REQ_FIXED_SIZE;
    const bool ended = fuzz__ended(copy->command, command_size) &&
                       fuzz__ended(copy->header.rq_node_name, CIF_NODE_NAME_SIZE) &&
                       fuzz__ended(copy->header.sr_node_name, CIF_NODE_NAME_SIZE) &&
                       fuzz__ended(copy->cmd_dev, sizeof copy->cmd_dev) &&
                       fuzz__ended(copy->default_dir, sizeof copy->default_dir);
    fuzz__check((verdict == cif_req_unterminated) == !ended);
    // Whatever the verdict, every field now ends inside it: a refusal and
    // the traces may quote them.
    fuzz__check(fuzz__ended(req->command, command_size) &&
                fuzz__ended(req->header.rq_node_name, CIF_NODE_NAME_SIZE) &&
                fuzz__ended(req->header.sr_node_name, CIF_NODE_NAME_SIZE) &&
                fuzz__ended(req->cmd_dev, sizeof req->cmd_dev) && fuzz__ended(req->default_dir, sizeof req->default_dir));
    if (verdict == cif_req_accepted) {
        fuzz__check(std::memcmp(req, copy, sizeof *req) == 0);
        fuzz__check(req->header.rq_ipchdl == (uint32_t)got_link);
        if (in_acp == 0 && peer > 0)
            fuzz__check(req->header.rq_pid == (uint32_t)peer && req->header.term_id == (uint32_t)peer);
    }
    if (ended) {
        fuzz__check((verdict == cif_req_not_the_link) == (copy->header.rq_ipchdl != (uint32_t)got_link));
        if (verdict != cif_req_not_the_link)
            fuzz__check((verdict == cif_req_not_the_peer) ==
                        (in_acp == 0 && peer > 0 &&
                         (copy->header.rq_pid != (uint32_t)peer || copy->header.term_id != (uint32_t)peer)));
        // The same bytes, the same verdict.
        std::memcpy(req, copy, sizeof *req);
        fuzz__check(cifcomserv_check_request(req, len, got_link, peer, in_acp) == verdict);
    }
    std::free(copy);
    std::free(req);
    std::free(msg);
    return 0;
}
