// The facility update as another ACP sends it: requests of any length and
// content go through the dialogue into the answering side, and answers of
// any length and status (also through the version-2 converter) into the
// response handler of a request of ours.  The database holds one started
// facility with the own node its router and back end, a back end, a front
// end and a link template.  Nothing may be read outside the bytes received
// (the message sits in a heap block of exactly its length), an accepted
// answer always reaches the ok step with all 52 bytes, and every role
// control block ends exactly once.
//
// Input: byte 0 the mode (bit 0 an answer, else a request; bit 1 through
// the version-2 converter; bit 2 keep the type and subtype as given; bits
// 3-4 the sender: back end, front end, template match, own node; bits 5-6
// the event of our request), for answers bytes 1-4 the status, then the
// message.
#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"
#include "ncf/qrm.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

ncf_fdb_t *fuzz__fdb;
ncf_ndb_t *fuzz__senders[4];
int fuzz__ends;

void fuzz__setup()
{
    env_set_process_role(env_role_acp);
    (void)knl_glo_lock();
    env_all_first_calls();
    ncf_db_create_roots();
    fuzz__fdb = ncf_add_facility("FUZZFAC", "localhost", 6, 6, 0);
    if (fuzz__fdb == nullptr)
        return;
    ncf_adr_t own{}, be{}, fe{};
    (void)ncf_resolve_node_name("localhost", &own);
    knl_net_make_phiv_id(0x0401, &be);
    knl_net_make_phiv_id(0x0402, &fe);
    fuzz__senders[3] = ncf_add_node_to_facility(fuzz__fdb, "localhost", &own, 6);
    fuzz__senders[0] = ncf_add_node_to_facility(fuzz__fdb, "fuzzbe", &be, 4);
    fuzz__senders[1] = ncf_add_node_to_facility(fuzz__fdb, "fuzzfe", &fe, 1);
    (void)ncf_add_node_to_facility(fuzz__fdb, "fuzzt*", nullptr, 4);
    fuzz__senders[2] = ncf_get_node_ptr("fuzztmpl", nullptr);
    fuzz__fdb->fdb_status |= ncf_fdb_st_started;
    fuzz__fdb->fdb_state |= ncf_fdb_state_tr_qrt;
    fuzz__fdb->fdb_attr |= ncf_fdb_at_feshare;
    fuzz__fdb->fdb_fecdt = 1000;
}

void fuzz__ok(ncf_rcb_t *rcb, void *answer, zeb_status_t sts)
{
    if (answer == nullptr || !zeb_sts_ok(sts))
        abort();
    ncf_fpd_msg_t m;
    memcpy(&m, answer, sizeof m); // all 52 bytes must be there
    if (m.ncf_msg_hdr.hdr_typ != NCF_MSG_TYPE)
        abort();
    fuzz__ends++;
    ncf_free_rcb(rcb);
}

void fuzz__fail(ncf_rcb_t *rcb, void *answer, zeb_status_t sts)
{
    if (answer != nullptr || (!zeb_sts_failed(sts) && !zeb_sts_same(sts, ZEB_STS_FACSTOPPED)))
        abort();
    fuzz__ends++;
    ncf_free_rcb(rcb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz__setup(), true);
    (void)ready;
    if (size < 1 || size > 4096 || fuzz__fdb == nullptr)
        return 0;
    const uint8_t mode = data[0];
    data++;
    size--;
    zeb_status_t status = ZEB_STS_OK;
    if ((mode & 1) != 0) {
        if (size < 4)
            return 0;
        memcpy(&status, data, 4);
        data += 4;
        size -= 4;
    }
    std::vector<uint8_t> msg(data, data + size);
    if ((mode & 4) == 0 && msg.size() >= 2) {
        msg[0] = NCF_MSG_TYPE;
        msg[1] = ncf_k_fac_upd;
    }
    ncf_ndb_t *sender = fuzz__senders[(mode >> 3) & 3];

    std::vector<uint8_t> conv;
    if ((mode & 2) != 0) {
        conv.resize(sizeof(ncf_msg_t) + 16);
        uint32_t out_len = (uint32_t)conv.size();
        zeb_status_t s = ncf__convert_v2_fpd_response(sender, msg.data(), (uint32_t)msg.size(), conv.data(),
                                                      &out_len, nullptr);
        if (!zeb_sts_ok(s))
            return 0;
        if (out_len != sizeof(ncf_fpd_msg_t))
            abort();
        conv.resize(out_len);
        msg = conv;
    }
    uint8_t *exact = static_cast<uint8_t *>(malloc(msg.empty() ? 1 : msg.size()));
    if (!msg.empty())
        memcpy(exact, msg.data(), msg.size());

    if ((mode & 1) == 0) {
        // No answer is wanted by this query: the handler's answer finds no
        // query and is dropped, the checks before it all run.
        qrm_rsp_id_t qid{0, qrm_k_sbs_ncf};
        (void)ncf_hdl_dialogue(&qid, exact, (uint32_t)msg.size(), sender, nullptr);
    } else {
        static const uint32_t events[4] = {ncf_ev_zeb_be_gain, ncf_ev_be_zeb_gain, ncf_ev_fe_zeb_gain,
                                           ncf_ev_zeb_be_gain};
        ncf_rcb_t *rcb = ncf_get_rcb();
        rcb->rcb_event = events[(mode >> 5) & 3];
        rcb->rcb_fdbe = fuzz__fdb;
        rcb->rcb_facb = ncf_get_fac(fuzz__senders[0], fuzz__fdb);
        rcb->rcb_ok_call = fuzz__ok;
        rcb->rcb_fail_call = fuzz__fail;
        if ((mode & 0x80) != 0)
            rcb->rcb_reason_bits |= ncf_rcb_mrkdel; // a late answer to a superseded request
        int before = fuzz__ends;
        (void)ncf_hdl_fpd_response(status, rcb, msg.empty() ? nullptr : exact, (uint32_t)msg.size(), 0, sender);
        if (fuzz__ends != before + ((mode & 0x80) != 0 ? 0 : 1))
            abort();
    }
    free(exact);
    (void)evt_dispatch_all(); // the gains posted, so that nothing piles up
    return 0;
}
