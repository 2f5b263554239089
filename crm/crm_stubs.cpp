// Stand-ins of the engine's modules while they are written side by side.
// Each group is replaced by its own file; the group goes when the file
// comes.
#include "crm/crm_int.h"

#include "runtime/ddc.h"
#include "runtime/err.h"

#include <cstdio>

#include <cstring>

// Shared by the groups (stays until the last group goes).
namespace {
[[maybe_unused]] const char *const crm__empty_p[] = {""};
[[maybe_unused]] void crm__define(const char *name, int32_t dtype, uint32_t size, uint32_t align)
{
    ddc_define_ds(name, dtype, size, align, 0, nullptr, "", crm__empty_p);
}
} // namespace

// ==== crm_start.cpp ====
crm_config_t *crm_cfg;
crm_globals_t crm_g;
crm_config_t *crm_config(void)
{
    static crm_config_t defaults;
    return crm_cfg != nullptr ? crm_cfg : &defaults;
}
void crm_anomaly(const char *fmt, ...)
{
    (void)fmt;
    crm_g.anomalies++;
}
zeb_status_t crm_first_call(void)
{
    return ZEB_STS_OK;
}
zeb_status_t crm_startup(void)
{
    return crm_jam_startup();
}
zeb_status_t crm_set_rec_protocol(const char *option)
{
    (void)option;
    return ZEB_STS_OK;
}
void crm_dump_structures(uint32_t role, cifshow_dump_sink_t *sink)
{
    (void)role;
    (void)sink;
}
const char *crm_jnl_state_name(uint32_t state)
{
    (void)state;
    return "?";
}

// ==== crm_tb.cpp ====
// Working stand-ins of the tables (BETB index, done table, replay queue)
// so that the back end's modules can be tested before the real tables come.
void crm_tb_define_types(void)
{
    crm__define("crm_be_tx_block", crm_dt_be_tx_block, sizeof(crm_be_tx_block), alignof(crm_be_tx_block));
    crm__define("crm_replay_q_entry", crm_dt_replay_q_entry, sizeof(crm_replay_q_entry), alignof(crm_replay_q_entry));
    crm__define("crm_be_tx_done_block_t", crm_dt_be_tx_done_block, sizeof(crm_be_tx_done_block_t),
                alignof(crm_be_tx_done_block_t));
    crm__define("crm_fe_tx_block", crm_dt_fe_tx_block, sizeof(crm_fe_tx_block), alignof(crm_fe_tx_block));
    crm__define("crm_tr_tx_block", crm_dt_tr_tx_block, sizeof(crm_tr_tx_block), alignof(crm_tr_tx_block));
}
void crm_tb_init(void)
{
    crm_tb_define_types();
    if (crm_g.betb_index == nullptr) {
        crm_g.betb_index = rdm_index_create(offsetof(crm_be_tx_block, tb_txdx), 28);
        crm_g.done_index = rdm_index_create(offsetof(crm_be_tx_done_block_t, tx_id), 28);
        crm_q_init(&crm_g.done_q);
    }
}
crm_be_tx_block *crmbe_create_betb(ncf_fdb_t *p_fdb, const crm_tx_dx_t *txdx)
{
    crm_tb_init();
    auto *b = static_cast<crm_be_tx_block *>(rdm_create_noaudit(crm__sbs, nullptr, crm_dt_be_tx_block));
    std::memset(b, 0, sizeof *b);
    b->tb_txdx = *txdx;
    b->fac_id = p_fdb;
    b->vreq.msg.data.xid_formatid = -1;
    rdm_index_insert(crm_g.betb_index, b);
    return b;
}
int crmbe_find_or_create_betb(ncf_fdb_t *p_fdb, crm_be_tx_block **betb, const crm_tx_dx_t *txdx)
{
    if (crmbe_find_betb(txdx->tx_id, betb))
        return 0;
    *betb = crmbe_create_betb(p_fdb, txdx);
    return 1;
}
bool crmbe_find_betb(const uint32_t *tid, crm_be_tx_block **betb)
{
    crm_tb_init();
    uint32_t cur = 0;
    *betb = static_cast<crm_be_tx_block *>(rdm_index_find(crm_g.betb_index, tid, &cur));
    return *betb != nullptr;
}
void crmbe_delete_betb(crm_be_tx_block *betb)
{
    uint32_t ctx = 0;
    while (auto *tkb = static_cast<crm_tx_kr_block *>(rdm_find(betb, crm_dt_tx_kr_block, &ctx)))
        crmbe_delete_tkb(tkb);
    rdm_index_remove(crm_g.betb_index, betb);
    rdm_delete_noaudit(crm__sbs, betb);
}
void crmbe_set_betb_state(crm_be_tx_block *betb, uint32_t new_state)
{
    if (betb->state == crm_bts_abort || (betb->state == crm_bts_commit && new_state != crm_bts_abort) ||
        (betb->state == crm_bts_vote && new_state == crm_bts_receiving))
        return;
    betb->state = new_state;
}
void crmbe_dump_betb(crm_be_tx_block *) {}
crm_fe_tx_block *crmfe_create_fetb(ncf_fdb_t *, uint32_t, uint32_t, uint32_t, const char *, const tim_timblk_t *,
                                   const uint32_t *)
{
    return nullptr;
}
bool crmfe_find_fetb(const uint32_t *, crm_fe_tx_block **fetb)
{
    *fetb = nullptr;
    return false;
}
int crmfe_find_fetb_by_seq(uint32_t, uint32_t, crm_fe_tx_block **fetb)
{
    *fetb = nullptr;
    return 0;
}
int crmfe_find_fetb_by_XID(const zeb_xid_t *, crm_fe_tx_block **fetb)
{
    *fetb = nullptr;
    return 0;
}
int crmtb__CompareXid(const zeb_xid_t *, const zeb_xid_t *)
{
    return 1;
}
void crmfe_delete_fetb(crm_fe_tx_block *) {}
int crmtr_create_trtb(ncf_fdb_t *, crm_tr_tx_block **trtb, const crm_tx_dx_t *)
{
    *trtb = nullptr;
    return 0;
}
bool crmtr_find_trtb(const uint32_t *, crm_tr_tx_block **trtb)
{
    *trtb = nullptr;
    return false;
}
void crmtr_delete_trtb(crm_tr_tx_block *) {}
void crm_init_txid_base(void) {}
void crm_rqe_add(rdm_optr_t parent, void *msg, uint32_t len)
{
    crm_tb_init();
    auto *q = static_cast<crm_replay_q_entry *>(rdm_create_noaudit(crm__sbs, parent, crm_dt_replay_q_entry));
    std::memset(q, 0, sizeof *q);
    q->msg_ptr = msg;
    q->msglen = len;
    crm_g.rqe_bytes += len;
}
void crm_delete_replay_q_messages(rdm_optr_t parent)
{
    uint32_t ctx = 0;
    while (auto *q = static_cast<crm_replay_q_entry *>(rdm_find(parent, crm_dt_replay_q_entry, &ctx))) {
        if (q->msg_ptr != nullptr) {
            crm_g.rqe_bytes -= q->msglen;
            rdm_free_noaudit(crm__sbs, q->msg_ptr);
            q->msg_ptr = nullptr;
            q->msglen = 0;
        }
    }
}
void crm_rqe_delete_all(rdm_optr_t parent)
{
    crm_delete_replay_q_messages(parent);
    uint32_t ctx = 0;
    while (auto *q = rdm_find(parent, crm_dt_replay_q_entry, &ctx))
        rdm_delete_noaudit(crm__sbs, q);
}
uint32_t crm_count_children(rdm_optr_t rec, int32_t dtype)
{
    uint32_t n = 0, ctx = 0;
    while (rdm_find(rec, dtype, &ctx) != nullptr)
        n++;
    return n;
}
char *crm_fac_id_to_name(char *buf, const ncf_fdb_t *)
{
    buf[0] = '\0';
    return buf;
}
void crm_count_dtx_op(ncf_fdb_t *, int, uint32_t, uint32_t) {}
void crm_log_tx_status(zeb_status_t, const crm_tx_dx_t *) {}
const char *crm_tid_text(const uint32_t *tid, char *buf, size_t len)
{
    std::snprintf(buf, len, "%08x-%08x-%08x", (unsigned)tid[4], (unsigned)tid[5], (unsigned)tid[6]);
    return buf;
}
void crmbe_done_insert(const uint32_t *tid, uint32_t forget_wait_secs)
{
    crm_tb_init();
    auto *d = static_cast<crm_be_tx_done_block_t *>(rdm_create_noaudit(crm__sbs, nullptr, crm_dt_be_tx_done_block));
    std::memset(d, 0, sizeof *d);
    std::memcpy(d->tx_id, tid, 28);
    d->forget_wait_secs = forget_wait_secs;
    rdm_index_insert(crm_g.done_index, d);
    crm_q_append(&crm_g.done_q, &d->done_link);
}
bool crmbe_done_find(const uint32_t *tid)
{
    crm_tb_init();
    uint32_t cur = 0;
    return rdm_index_find(crm_g.done_index, tid, &cur) != nullptr;
}
void crmfe_cb_get_tid(uint32_t, uint32_t, void *, uint32_t) {}

// ==== crm_jnl.cpp ====
void crm_jnl_define_types(void)
{
    crm__define("crm_jnl_rec_t", crm_dt_jnl_rec, sizeof(crm_jnl_rec_t), alignof(crm_jnl_rec_t));
}
zeb_status_t crm_jnl_writeEx(const char *fac_name, jnl_je_id_t *entry, const crm_tx_dx_t *txdx, uint32_t jrc_class,
                             const jnl_je_id_t *pjr_entry, const knl_net_full_id_t *node, const void *data,
                             crm_tx_kr_block *)
{
    return crm_jnl_write(fac_name, entry, txdx, jrc_class, pjr_entry, node, data);
}
void crm_jnl_start_flush(crm_tx_kr_block *, void *, void *, const knl_net_full_id_t *node)
{
    crm_jnl_start_flush_node(node);
}
void crm_jnl_unlink_flush_waiter(crm_tx_kr_block *) {}
zeb_status_t write_to_memory(crm_tx_kr_block *, uint32_t, const void *, uint32_t)
{
    return ZEB_STS_OK;
}
void *crm_jnl_find_mem_enq(crm_tx_kr_block *, uint16_t *, uint32_t *jrc_class, uint32_t *len)
{
    *jrc_class = 0;
    *len = 0;
    return nullptr;
}
void crm_jnl_free_mem_recs(crm_tx_kr_block *) {}

// ==== crm_jstate.cpp ====
uint32_t crm_get_jnl_tx_state(const knl_net_full_id_t *, const jnl_je_id_t *, uint32_t *krid, uint32_t *first_kr_enq,
                              uint32_t *nr_kr_enqs, uint32_t *nr_tx_enqs, uint32_t *, uint32_t *kr_state,
                              uint32_t *forget, uint32_t *dtx_ope_flag, uint32_t *)
{
    *krid = 0;
    *first_kr_enq = 0xFFFFFFFFu;
    *nr_kr_enqs = *nr_tx_enqs = *forget = *dtx_ope_flag = 0;
    *kr_state = 2;
    return zeb_tx_jnl_sending;
}
void crm_get_jnl_dtx_info(const knl_net_full_id_t *, const jnl_je_id_t *, uint32_t *dtx_ope_flag, uint8_t *log_id)
{
    *dtx_ope_flag = 0;
    std::memset(log_id, 0, 16);
}

