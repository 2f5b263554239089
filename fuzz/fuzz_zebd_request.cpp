// The port daemon's request reader on arbitrary bytes, arriving in
// arbitrary pieces as a connection would bring them: the reader is asked
// after each piece and once more at the end of the stream, and whatever it
// decides must be a well-formed request (texts terminated inside their
// buffers, a port request's length in 1..255, a key no longer than a key).
// An HTTP request's values, the template name check, the template
// replacement and the escaping then run on the same bytes.
//
// Input: byte 0 seeds the piece sizes, the rest is the stream.
#include "knl/knl_zebd.h"
#include "runtime/env.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void fuzz__check(const knl_zebd_request_t &req, knl_zebd_req_kind_t kind)
{
    if (kind != req.kind || kind > knl_zebd_req_bad)
        abort();
    if (strnlen(req.object, sizeof req.object) == sizeof req.object ||
        strnlen(req.group, sizeof req.group) == sizeof req.group ||
        strnlen(req.uri, sizeof req.uri) == sizeof req.uri || strnlen(req.key, sizeof req.key) == sizeof req.key)
        abort();
    if (kind == knl_zebd_req_port && (req.length < KNL_ZEBD_PORT_REQ_MIN || req.length > KNL_ZEBD_PORT_REQ_MAX))
        abort();
}

void fuzz__values(const knl_zebd_request_t &req)
{
    char value[KNL_ZEBD_VALUE_SIZE];
    if (knl_zebd_get_value(req.uri, "template", value, sizeof value)) {
        if (strnlen(value, sizeof value) == sizeof value)
            abort();
        int ok = knl_zebd_template_name_ok(value);
        // A served name stays a plain file name of the root directory: no
        // separator, no leading dot ("a..js" is a file name, not a path).
        if (ok && (value[0] == '.' || std::strchr(value, '/') != nullptr))
            abort();
        knl_zebd_buf_t page = {};
        knl_zebd_buf_put_html(&page, value);
        if (page.data != nullptr && std::strpbrk(page.data, "<>\"'") != nullptr)
            abort();
        knl_zebd_buf_free(&page);
    }
    (void)knl_zebd_get_value(req.uri, "access", value, sizeof value);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/zeb_fuzz_zebd_XXXXXX";
    if (mkdtemp(dir) != nullptr)
        setenv("ZEB_DIRECTORY", dir, 1);
    env_all_first_calls();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t seed = data[0];
    const uint8_t *stream = data + 1;
    size_t len = size - 1;

    // What the daemon keeps of a connection's bytes, read piece by piece.
    uint8_t in[KNL_ZEBD_INPUT_MAX];
    uint32_t have = 0;
    knl_zebd_request_t req;
    knl_zebd_req_kind_t kind = knl_zebd_req_more;
    size_t off = 0;
    while (off < len && have < sizeof in && kind == knl_zebd_req_more) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 97;
        if (piece > len - off)
            piece = len - off;
        if (piece > sizeof in - have)
            piece = sizeof in - have;
        std::memcpy(in + have, stream + off, piece);
        have += (uint32_t)piece;
        off += piece;
        kind = knl_zebd_parse_request(in, have, 0, &req);
        fuzz__check(req, kind);
    }
    if (kind == knl_zebd_req_more) {
        kind = knl_zebd_parse_request(in, have, 1, &req);
        fuzz__check(req, kind);
        if (kind == knl_zebd_req_more)
            abort(); // the end of the stream decides every request
    }
    if (kind == knl_zebd_req_http)
        fuzz__values(req);

    // The template replacement on the same bytes, in pieces: the output is
    // at least as long as the input less the replaced tokens' length.
    knl_zebd_subst_t s;
    knl_zebd_buf_t out = {};
    knl_zebd_subst_init(&s, "host", "46000");
    for (size_t o = 0; o < len;) {
        size_t piece = 1 + (o * 7 + seed) % 300;
        if (piece > len - o)
            piece = len - o;
        knl_zebd_subst_feed(&s, (const char *)stream + o, piece, &out);
        o += piece;
    }
    knl_zebd_subst_finish(&s, &out);
    if (out.failed || (len > 0 && out.len == 0 && std::memchr(stream, '\'', len) == nullptr))
        abort();
    knl_zebd_buf_free(&out);
    return 0;
}
