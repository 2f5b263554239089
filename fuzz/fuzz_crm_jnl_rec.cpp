// Engine journal records as a journal read hands them over: whatever
// bytes a journal file holds, of any record version and any length, are
// laid into the 100-byte header buffer and the data buffer, converted to
// the current layout, and walked as the records of one entry the way the
// journal state of a transaction is worked out; each record's data is also
// read as a DTX information body.
//
// Checks: the data length given to the walk never exceeds the data buffer
// nor the bytes read; the state is one the walk can give (never
// pri_forget or prepared); forget is 0 or 1; without an ENQ, VOTE or
// PREPARE record the first ENQ number stays all ones and the caller's CSN
// is left alone.
//
// Input: byte 0 the record version (0 current, 1 and 2 the two older ones,
// 3 a newer one, else the next 4 bytes), then records: 1 byte class index
// (into the classes below, or raw when 0xFF: 4 bytes follow), 2 bytes the
// record number, 2 bytes the length read, then that many bytes (cut at the
// end of the input).
#include "crm/crm_jstate.h"

#include "runtime/env.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t fuzz__classes[] = {
    CRM_JRC_ENQ,       CRM_JRC_VOTE,     CRM_JRC_COMMIT,   CRM_JRC_ABORT,    CRM_JRC_PRI_DONE,
    CRM_JRC_SEC_DONE,  CRM_JRC_PRI_FORGET, CRM_JRC_EXCEPTION, CRM_JRC_DONE,  CRM_JRC_PREPARE,
    CRM_JRC_PREPARED,  CRM_JRC_DEFERRED, CRM_JRC_DTX_INFO, CRM_JRC_PARTITION,
};
constexpr size_t fuzz__nclasses = sizeof fuzz__classes / sizeof fuzz__classes[0];

void fuzz__check(bool ok)
{
    if (!ok)
        std::abort();
}

struct fuzz__reader_t {
    const uint8_t *p;
    size_t left;
    bool take(void *out, size_t n)
    {
        if (left < n)
            return false;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        env_all_first_calls();
        ready = true;
    }
    static std::vector<uint8_t> dbuf(CRM_JNL_MAX_DATA);
    fuzz__reader_t in{data, size};
    uint8_t mode = 0;
    if (!in.take(&mode, 1))
        return 0;
    uint32_t version = CRM_JNL_RECORD_VERSION;
    switch (mode) {
    case 0:
        break;
    case 1:
        version = CRM_JNL_VERSION_V1;
        break;
    case 2:
        version = CRM_JNL_VERSION_V2;
        break;
    case 3:
        version = CRM_JNL_RECORD_VERSION + 1;
        break;
    default:
        if (!in.take(&version, 4))
            return 0;
        break;
    }

    crm_jstate_walk_t w;
    crm_jstate_begin(&w, 0x5A5A5A5Au);
    bool body_seen = false;
    for (int records = 0; records < 64; records++) {
        uint8_t ci = 0;
        uint16_t recnr = 0, len = 0;
        if (!in.take(&ci, 1))
            break;
        uint32_t cls = fuzz__classes[ci % fuzz__nclasses];
        if (ci == 0xFF && !in.take(&cls, 4))
            break;
        if (!in.take(&recnr, 2) || !in.take(&len, 2))
            break;
        uint32_t n = len < in.left ? len : (uint32_t)in.left;

        // What the journal puts in the caller's buffers: the header buffer
        // first, the data buffer after it.
        crm_jnl_record_hdr_t hdr;
        std::memset(&hdr, 0, sizeof hdr);
        uint32_t h = n < CRM_JNL_HDR_LEN ? n : CRM_JNL_HDR_LEN;
        std::memcpy(&hdr, in.p, h);
        if (n > h)
            std::memcpy(dbuf.data(), in.p + h, n - h);
        in.p += n;
        in.left -= n;
        jnl_piece_t bufs[3] = {{CRM_JNL_HDR_LEN, &hdr}, {CRM_JNL_MAX_DATA, dbuf.data()}, {0, nullptr}};
        if (version != CRM_JNL_RECORD_VERSION)
            crmjnl_ConvertRecord(bufs, version, n, cls);
        uint32_t dlen = crm_jnl_read_data_len(version, n, &hdr);
        fuzz__check(dlen <= CRM_JNL_MAX_DATA && dlen <= n);

        // Only what was read may be looked at: the rest of the data buffer
        // is copied to a block of exactly dlen bytes.
        std::vector<uint8_t> body(dbuf.begin(), dbuf.begin() + dlen);
        crm_jstate_record(&w, cls, recnr, &hdr, body.data(), dlen, nullptr);
        body_seen = body_seen || cls == CRM_JRC_ENQ || cls == CRM_JRC_VOTE || cls == CRM_JRC_PREPARE;
        uint32_t flag = 0;
        uint8_t log_id[16];
        (void)crm_jstate_dtx_body(body.data(), dlen, &flag, log_id);
    }
    crm_jstate_end(&w);
    fuzz__check(w.state <= zeb_tx_jnl_prepare && w.state != zeb_tx_jnl_pri_forget);
    fuzz__check(w.forget <= 1);
    if (!body_seen)
        fuzz__check(w.first_kr_enq == 0xFFFFFFFFu && w.commit_seq_nr == 0x5A5A5A5Au);
    return 0;
}
