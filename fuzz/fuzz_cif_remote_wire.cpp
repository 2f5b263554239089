// The decoders of the records that cross a link between two command
// servers, on bytes as a hostile peer may send them: requests (server
// side), responses (requester side), connect data and accept data.  The
// message lies in a heap block of exactly its length, so any read past it
// is seen.
//
// Checks of its own on every input:
// - an accepted request has every text field ended inside its field and
//   its command ended inside the bytes sent; encoded again it is accepted
//   again with the same command (the wire form of its length);
// - an accepted response counts exactly the bytes after its 200-byte head,
//   and a text response ends with its NUL inside them;
// - accepted connect data holds a token of 32 lower-case hex digits;
// - the same bytes get the same verdict again.
//
// Input: byte 0 selects the decoder (its value modulo 4: request,
// response, connect data, accept data); the rest is the message.
#include "cif/cif_remsrv.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void fuzz__check_at(bool ok, int line)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_cif_remote_wire: check at line %d failed\n", line);
        std::abort();
    }
}
#define FUZZ_CHECK(c) fuzz__check_at((c), __LINE__)

bool fuzz__ends(const char *field, size_t size)
{
    return std::memchr(field, '\0', size) != nullptr;
}

void fuzz__request(const uint8_t *msg, uint32_t len)
{
    static cif_cmd_req_t req, again;
    uint32_t v = cifremsrv_decode_request(msg, len, &req);
    FUZZ_CHECK(cifremsrv_decode_request(msg, len, &again) == v);
    if (v != cif_wire_ok)
        return;
    FUZZ_CHECK(len > CIF_REQ_FIXED_SIZE && len <= sizeof(cif_cmd_req_t));
    FUZZ_CHECK(fuzz__ends(req.header.rq_node_name, CIF_NODE_NAME_SIZE));
    FUZZ_CHECK(fuzz__ends(req.header.sr_node_name, CIF_NODE_NAME_SIZE));
    FUZZ_CHECK(fuzz__ends(req.cmd_dev, sizeof req.cmd_dev));
    FUZZ_CHECK(fuzz__ends(req.default_dir, sizeof req.default_dir));
    FUZZ_CHECK(fuzz__ends(req.command, len - CIF_REQ_FIXED_SIZE));
    static uint8_t out[sizeof(cif_cmd_req_t)];
    uint32_t n = cifremsrv_encode_request(&req, out, sizeof out);
    size_t clen = std::strlen(req.command);
    FUZZ_CHECK(n == (clen + 1 <= CIF_CMD_SIZE_5000 ? CIF_REQ_5000_MSG_LEN : CIF_REQ_FIXED_SIZE + clen + 1));
    FUZZ_CHECK(cifremsrv_decode_request(out, n, &again) == cif_wire_ok);
    FUZZ_CHECK(std::strcmp(again.command, req.command) == 0);
}

void fuzz__response(const uint8_t *msg, uint32_t len)
{
    cif_cmd_rsp_t head;
    const uint8_t *body = nullptr;
    uint32_t v = cifremsrv_decode_response(msg, len, &head, &body);
    cif_cmd_rsp_t head2;
    const uint8_t *body2 = nullptr;
    FUZZ_CHECK(cifremsrv_decode_response(msg, len, &head2, &body2) == v);
    if (v != cif_wire_ok)
        return;
    FUZZ_CHECK(len >= CIF_NET_RSP_HEAD_LEN && head.data_len == len - CIF_NET_RSP_HEAD_LEN);
    FUZZ_CHECK(body == msg + CIF_NET_RSP_HEAD_LEN);
    FUZZ_CHECK(head.reply_code <= cif_rsp_final);
    if (head.reply_code != cif_rsp_sample && head.data_len > 0)
        FUZZ_CHECK(body[head.data_len - 1] == '\0');
    FUZZ_CHECK(fuzz__ends(head.header.sr_node_name, CIF_NODE_NAME_SIZE));
}

void fuzz__connect(const uint8_t *msg, uint32_t len, bool accept)
{
    cif_conn_rec_t rec;
    char token[CIF_CONN_TOKEN_SIZE + 1];
    if (accept) {
        uint32_t v = cifremsrv_decode_accept_data(msg, len, &rec);
        FUZZ_CHECK(v != cif_wire_ok || len == sizeof(cif_conn_rec_t));
        return;
    }
    uint32_t v = cifremsrv_decode_connect_data(msg, len, &rec, token);
    if (v != cif_wire_ok) {
        FUZZ_CHECK(token[0] == '\0');
        return;
    }
    FUZZ_CHECK(len == sizeof(cif_conn_data_t) && std::strlen(token) == CIF_CONN_TOKEN_SIZE);
    for (size_t i = 0; i < CIF_CONN_TOKEN_SIZE; i++)
        FUZZ_CHECK((token[i] >= '0' && token[i] <= '9') || (token[i] >= 'a' && token[i] <= 'f'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    std::vector<uint8_t> copy(data + 1, data + size);
    // Exactly the message's bytes in their own block.
    auto *msg = static_cast<uint8_t *>(std::malloc(copy.empty() ? 1 : copy.size()));
    if (msg == nullptr)
        return 0;
    std::memcpy(msg, copy.data(), copy.size());
    uint32_t len = (uint32_t)copy.size();
    switch (data[0] % 4) {
    case 0:
        fuzz__request(msg, len);
        break;
    case 1:
        fuzz__response(msg, len);
        break;
    case 2:
        fuzz__connect(msg, len, false);
        break;
    default:
        fuzz__connect(msg, len, true);
        break;
    }
    std::free(msg);
    return 0;
}
