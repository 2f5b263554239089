/* The NCF dialogue: the query handler of dispatch code 9 and the converter
   of version-2 queries.

   Every message here comes from another node, so nothing is read before
   the message is known to hold it: ncf_dlg_check_length knows the least
   length of each subtype and bounds the router-list counts of subtypes 27
   and 30 by the bytes received.  A refused message is traced, counted and
   answered with NCF_STS_E_RANGERR; it never reaches a handler and never
   stops the ACP. */
#include "ncf/ncf_msg.h"
#include "ncf/ncf.h"
#include "ncf/qrm.h"

#include "knl/knl.h"
#include "knl/knl_n2id.h"
#include "runtime/ddc.h"
#include "runtime/err.h"

#include <cstring>

namespace {

/* What the dialogue knows of a subtype: the least length a handler may
   rely on, and the label of the trace line ("" for subtypes that reach no
   handler). */
struct ncf__subtype_t {
    uint8_t min_len;
    const char *label;
};

constexpr uint32_t ncf__hdr_len = sizeof(ncf_msg_hdr_t);

constexpr ncf__subtype_t ncf__subtypes[ncf_k_max + 1] = {
    {ncf__hdr_len, ""},                        /* 0 */
    {sizeof(ncf_fpd_msg_t), "fac upd"},        /* 1 */
    {ncf__hdr_len, ""},                        /* 2 facility add: local only */
    {sizeof(ncf_fdl_msg_t), "fac del"},        /* 3 */
    {ncf__hdr_len, ""},                        /* 4 */
    {NCF_COUNT_MSG_LEN, "fe add"},             /* 5 */
    {NCF_COUNT_MSG_LEN, "fe del"},             /* 6 */
    {NCF_COUNT_MSG_LEN, "fe credit"},          /* 7 */
    {NCF_COUNT_MSG_LEN, "fe update"},          /* 8 */
    {ncf__hdr_len, "tr no quorum"},            /* 9: the header alone is sent */
    {ncf__hdr_len, "tr no credit"},            /* 10 */
    {ncf__hdr_len, "tr list"},                 /* 11: traced only */
    {sizeof(ncf_qtr_msg_t), "new quorate tr"}, /* 12 */
    {sizeof(ncf_fer_msg_t), "fe resign"},      /* 13 */
    {ncf__hdr_len, "tr load profile"},         /* 14: traced only */
    {ncf__hdr_len, "load update request"},     /* 15 */
    {ncf__hdr_len, ""},                        /* 16 to 21: local only */
    {ncf__hdr_len, ""},
    {ncf__hdr_len, ""},
    {ncf__hdr_len, ""},
    {ncf__hdr_len, ""},
    {ncf__hdr_len, ""},
    {ncf__hdr_len, ""},                        /* 22: nothing on receipt */
    {ncf__hdr_len, "tr resign"},               /* 23 */
    {ncf__hdr_len, "be resign"},               /* 24 */
    {ncf__hdr_len, ""},                        /* 25 */
    {sizeof(ncf_nqr_msg_t), "add quorate tr"}, /* 26 */
    {NCF_TRLST_HDR_SIZE, "fe tr list"},        /* 27 */
    {ncf__hdr_len, "be query notice"},         /* 28 */
    {ncf__hdr_len, ""},                        /* 29 */
    {NCF_TRLST_HDR_SIZE, "tr list update"},    /* 30 */
    {NCF_SYSB_HDR_SIZE + 1, "sysb"},           /* 31: header and a NUL at least */
};
static_assert(sizeof ncf__subtypes / sizeof ncf__subtypes[0] == ncf_k_max + 1, "one row per subtype");

/* The version-2 forms: the record type that describes each convertible
   subtype and its length. */
struct ncf__v2_form_t {
    uint8_t subtyp;
    int32_t dtype;
    uint8_t len;
};

constexpr ncf__v2_form_t ncf__v2_forms[] = {
    {ncf_k_fac_upd, 518, sizeof(ncf_fpd_msg_t)},   {ncf_k_fac_add, 520, sizeof(ncf_fad_msg_t)},
    {ncf_k_fac_del, 522, sizeof(ncf_fdl_msg_t)},   {ncf_k_fe_add, 524, sizeof(ncf_fra_msg_t)},
    {ncf_k_fe_del, 528, sizeof(ncf_frd_msg_t)},    {ncf_k_fe_enb, 526, sizeof(ncf_fre_msg_t)},
    {ncf_k_fe_upd, 530, sizeof(ncf_fru_msg_t)},    {ncf_k_tr_noq, 532, sizeof(ncf_noq_msg_t)},
    {ncf_k_tr_noc, 534, sizeof(ncf_noc_msg_t)},    {ncf_k_tr_lst, 536, sizeof(ncf_qls_msg_t)},
    {ncf_k_tr_qtr, 540, sizeof(ncf_qtrv2_msg_t)},  {ncf_k_fe_fer, 542, sizeof(ncf_fer_msg_t)},
    {ncf_k_ld_stm, 545, sizeof(ncf_stm_msg_t)},
};

uint32_t ncf__refused;

zeb_status_t ncf__refuse(const void *msg, uint32_t len, const char *why)
{
    ncf__refused++;
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    ZEB_TRACE(env_sbs_ncf, "ncf_hdl_dialogue(): refused %s, type %u subtype %u length %u", why,
              len > 0 ? b[0] : 0u, len > 1 ? b[1] : 0u, len);
    return NCF_STS_E_RANGERR;
}

const char *ncf__ndb_name(const ncf_ndb_t *p_ndb)
{
    return p_ndb && p_ndb->ndb_name ? p_ndb->ndb_name : "?NULNOD?";
}

const char *ncf__fdb_name(const ncf_fdb_t *p_fdb)
{
    return p_fdb ? p_fdb->fdb_f_name : "?NULFAC?";
}

} // namespace

/* The link watch's check query is a facility update cut after the first
   half of fpd_attr: 50 bytes, which every peer's link watch sends.  It is
   recognised by its name alone and nothing past those bytes is read. */
constexpr uint32_t ncf__link_check_len = offsetof(ncf_fpd_msg_t, fpd_attr) + 2;
static_assert(ncf__link_check_len == 50, "the link watch sends 50 bytes of the update");

extern "C" zeb_status_t ncf_dlg_check_length(const void *msg, uint32_t len)
{
    if (msg == nullptr || len < ncf__hdr_len)
        return NCF_STS_E_RANGERR;
    const ncf_msg_hdr_t *hdr = static_cast<const ncf_msg_hdr_t *>(msg);
    if (hdr->hdr_typ != NCF_MSG_TYPE)
        return NCF_STS_E_RANGERR;
    if (hdr->hdr_subtyp > ncf_k_max)
        return ZEB_STS_OK; /* nobody reads it */
    if (len < ncf__subtypes[hdr->hdr_subtyp].min_len && !ncf_is_link_check_msg(msg, len))
        return NCF_STS_E_RANGERR;
    if (hdr->hdr_subtyp == ncf_k_fe_trl || hdr->hdr_subtyp == ncf_k_trlst) {
        uint32_t count;
        memcpy(&count, static_cast<const uint8_t *>(msg) + offsetof(ncf_trlst_msg_t, trlst_count), sizeof count);
        if (count > (len - NCF_TRLST_HDR_SIZE) / sizeof(knl_net_full_id_t))
            return NCF_STS_E_RANGERR;
    }
    return ZEB_STS_OK;
}

extern "C" uint32_t ncf_dlg_refused_count(void)
{
    return ncf__refused;
}

extern "C" const ncf_msg_t *ncf_link_check_msg(void)
{
    static ncf_msg_t msg;
    if (msg.ncf_msg_hdr.hdr_typ == 0) {
        ncf_fpd_msg_t &fpd = msg.fpd;
        fpd.ncf_msg_hdr.hdr_typ = NCF_MSG_TYPE;
        fpd.ncf_msg_hdr.hdr_subtyp = ncf_k_fac_upd;
        fpd.fpd_n_siz = NCF_LINK_CHECK_NAME_LEN;
        memcpy(fpd.fpd_f_name, NCF_LINK_CHECK_NAME, NCF_LINK_CHECK_NAME_LEN);
    }
    return &msg;
}

extern "C" int ncf_is_link_check_msg(const void *msg, uint32_t len)
{
    if (msg == nullptr || len < ncf__link_check_len)
        return 0;
    const ncf_fpd_msg_t *fpd = static_cast<const ncf_fpd_msg_t *>(msg);
    return fpd->ncf_msg_hdr.hdr_typ == NCF_MSG_TYPE && fpd->ncf_msg_hdr.hdr_subtyp == ncf_k_fac_upd &&
           fpd->fpd_n_siz == NCF_LINK_CHECK_NAME_LEN &&
           memcmp(fpd->fpd_f_name, NCF_LINK_CHECK_NAME, NCF_LINK_CHECK_NAME_LEN) == 0;
}

extern "C" zeb_status_t ncf_hdl_dialogue(void *qid, void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb)
{
    if (p_fdb != nullptr)
        KNL_ASSERT(p_fdb->fdb_type == NCF_FDB_TYPE);
    zeb_status_t sts = ncf_dlg_check_length(msg, len);
    if (zeb_sts_failed(sts))
        return ncf__refuse(msg, len, msg && len >= ncf__hdr_len && static_cast<uint8_t *>(msg)[0] == NCF_MSG_TYPE
                                          ? "short message"
                                          : "message type");
    if (p_ndb != nullptr)
        p_ndb->ndb_cn_ncf_queries_rcvd++;

    const ncf_msg_hdr_t *hdr = static_cast<const ncf_msg_hdr_t *>(msg);
    uint8_t subtyp = hdr->hdr_subtyp;
    if (subtyp > ncf_k_max || ncf__subtypes[subtyp].label[0] == '\0')
        return ZEB_STS_OK;
    ZEB_TRACE(env_sbs_ncf, "ncf_hdl_dialogue(): %s msg rcvd, from node %s, for facility %s",
              ncf__subtypes[subtyp].label, ncf__ndb_name(p_ndb), ncf__fdb_name(p_fdb));

    switch (subtyp) {
    case ncf_k_fac_upd:
        /* The peer's link watch asks for a facility nobody has: the
           refusal is its proof of life, and the question is ours. */
        if (ncf_is_link_check_msg(msg, len)) {
            if (p_ndb != nullptr)
                ncf_LinkWatchUpdate(p_ndb);
            return ZEB_STS_FACNOTDEC;
        }
        return ncf_hdl_facility_update(qid, msg, len, p_ndb, p_fdb);
    case ncf_k_fac_del:
        return ncf_respond_facility_delete(p_ndb, p_fdb, qid, len, msg);
    case ncf_k_fe_add:
        return ncf_hdl_fe_addition(p_ndb, p_fdb, msg);
    case ncf_k_fe_del:
        return ncf_hdl_fe_deletion(p_ndb, p_fdb, msg);
    case ncf_k_fe_enb:
        return ncf_hdl_fe_credit_enable(p_ndb, p_fdb, msg);
    case ncf_k_fe_upd:
        return ncf_hdl_fe_credit_update(p_ndb, p_fdb, msg);
    case ncf_k_tr_noq:
    case ncf_k_tr_noc:
        return ncf_hdl_tr_quorum_loss_msg(p_ndb, p_fdb, msg);
    case ncf_k_tr_qtr:
        return ncf_hdl_new_quorate_tr_msg(p_ndb, p_fdb, msg);
    case ncf_k_fe_fer:
        return ncf_hdl_fe_resignation(p_ndb, p_fdb, qid, len, msg);
    case ncf_k_ld_urq:
        return ncf_hdl_load_update_request(qid, p_ndb, p_fdb);
    case ncf_k_tr_rsn:
        return ncf_hdl_tr_resignation(p_ndb, p_fdb, qid, len, msg);
    case ncf_k_be_rsn:
        return ncf_hdl_be_resignation(p_ndb, p_fdb, qid, len, msg);
    case ncf_k_tr_nqr: {
        ncf_adr_t id;
        memcpy(&id, static_cast<const uint8_t *>(msg) + offsetof(ncf_nqr_msg_t, nqr_adr), sizeof id);
        return ncfzeb_add_quorate_router(p_ndb, p_fdb, &id);
    }
    case ncf_k_fe_trl:
        return ncf_hdl_fe_config_list(p_ndb, p_fdb, msg);
    case ncf_k_be_qry:
        if (p_fdb != nullptr)
            p_fdb->fdb_cn_rfb_be_qryin++;
        return ZEB_STS_OK;
    case ncf_k_trlst:
        return ncfzeb_BEUpdateTRList(p_ndb, p_fdb, msg);
    case ncf_k_sysb:
        return ncf_hdl_sysb_msg(qid, msg, len, p_ndb, p_fdb);
    default: /* 11 and 14: the trace line is all */
        return ZEB_STS_OK;
    }
}

extern "C" zeb_status_t ncf__convert_v2_query(ncf_ndb_t *p_ndb, const void *msg, uint32_t len, void *out,
                                              uint32_t *plen_out, void *arg)
{
    if (msg == nullptr || out == nullptr || plen_out == nullptr || len < ncf__hdr_len ||
        static_cast<const uint8_t *>(msg)[0] != NCF_MSG_TYPE)
        return ncf__refuse(msg, msg ? len : 0, "version-2 message type");
    uint8_t subtyp = static_cast<const uint8_t *>(msg)[1];
    const ncf__v2_form_t *form = nullptr;
    for (const ncf__v2_form_t &f : ncf__v2_forms)
        if (f.subtyp == subtyp)
            form = &f;
    if (form == nullptr) {
        ERR_LOG(NCF_STS_I_STATUS_IS, (int)subtyp);
        return ncf__refuse(msg, len, "version-2 subtype");
    }
    /* The form, converted from the sender's representation when it differs
       from ours (a packed peer sends fewer bytes than our layout holds). */
    ncf_msg_t rec{};
    ddc_marshal_operation_t op;
    if (p_ndb != nullptr && ncf_get_arch_conversion(p_ndb, 1, &op)) {
        uint32_t need = 0;
        if (zeb_sts_failed(ddc_marshal_size(form->dtype, nullptr, &op, &need)) || need > sizeof(ncf_msg_t))
            return ncf__refuse(msg, len, "unconvertible version-2 message");
        if (len < need)
            return ncf__refuse(msg, len, "short version-2 message");
        ncf_msg_t wire{};
        memcpy(wire.bytes, msg, need);
        uint32_t conv_len = need;
        if (zeb_sts_failed(ddc_marshal_msg(&rec, sizeof rec, form->dtype, &wire, &op, &conv_len, nullptr)))
            return ncf__refuse(msg, len, "unconvertible version-2 message");
    } else {
        if (len < form->len)
            return ncf__refuse(msg, len, "short version-2 message");
        memcpy(rec.bytes, msg, form->len);
    }

    uint32_t out_len = form->len;
    if (subtyp == ncf_k_tr_qtr) {
        /* The 16-bit router address of a version-2 peer becomes the
           network id the current layout carries. */
        uint16_t addr;
        memcpy(&addr, rec.bytes + offsetof(ncf_qtrv2_msg_t, qtr_traddr), sizeof addr);
        ncf_qtr_msg_t qtr{};
        qtr.ncf_msg_hdr = rec.ncf_msg_hdr;
        knl_net_make_phiv_id(addr, &qtr.qtr_traddr);
        memcpy(rec.bytes, &qtr, sizeof qtr);
        out_len = sizeof qtr;
    }
    KNL_ASSERT(*plen_out >= out_len);
    memcpy(out, rec.bytes, out_len);
    *plen_out = out_len;
    if (arg != nullptr)
        *static_cast<int32_t *>(arg) = subtyp == ncf_k_tr_qtr ? 539 : form->dtype;
    return ZEB_STS_OK;
}

/* ---- sending ------------------------------------------------------------ */

#ifdef ZEB_FAULT_INJECTION
namespace {
ncf_dlg_send_hook_t ncf__send_hook;
ncf_dlg_respond_hook_t ncf__respond_hook;
} // namespace

extern "C" void ncf_dlg_test_set_hooks(ncf_dlg_send_hook_t send, ncf_dlg_respond_hook_t respond)
{
    ncf__send_hook = send;
    ncf__respond_hook = respond;
}
#endif

extern "C" zeb_status_t ncf_dlg_query(ncf_qxt_t which, ncf_ndb_t *const *nodes, const void *msg, uint32_t len,
                                      void *usr_ctxt, ncf_fdb_t *p_fdb, int32_t dtype)
{
#ifdef ZEB_FAULT_INJECTION
    if (ncf__send_hook != nullptr)
        return ncf__send_hook(which, nodes, msg, len, usr_ctxt, p_fdb, dtype);
#endif
    qrm_qcr_t *ctx = ncf_get_query_context(which);
    if (ctx == nullptr)
        return NCF_STS_E_RANGERR;
    return qrm_query(ctx, nodes, msg, len, usr_ctxt, p_fdb, dtype != 0 ? &dtype : nullptr, nullptr);
}

extern "C" zeb_status_t ncf_dlg_respond(void *qid, const void *msg, uint32_t len, int32_t dtype)
{
#ifdef ZEB_FAULT_INJECTION
    if (ncf__respond_hook != nullptr)
        return ncf__respond_hook(qid, msg, len, dtype);
#endif
    return qrm_respond(static_cast<const qrm_rsp_id_t *>(qid), msg, len, dtype != 0 ? &dtype : nullptr, nullptr,
                       nullptr);
}
