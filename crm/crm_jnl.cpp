// The engine's journal layer: one access block per journal node, opens
// and closes with a use count, writes of engine records (a 100-byte header
// and the class's data), reads by entry and in journal order filtered by
// facility, conversion of older record versions, deletes and flushes.
//
// Only the record classes the partition subsystem needs carry data today
// (PARTITION and DTX_INFO); the engine adds the others.  The waiters on a
// flush (the engine's transaction and recovery blocks) come with the
// engine too: crm__process_done_flushes is where they will be completed.
#include "crm/crm_int.h"

#include "knl/knl.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"

#include <cctype>
#include <cstring>

namespace {

bool crm__jnl_types_defined;
// A journal-full condition is reported once, until a write succeeds again.
bool crm__jnl_full_reported;
// Data buffer of reads whose caller asked for the header only: the krid of
// a partition record is read from its data all the same.
uint8_t crm__scratch[CRM_JNL_MAX_DATA];

const char *const crm__jab_p[] = {
    "%O(knl_net_full_id_t)node_id%O(rdm_optr_t)channel%ULuse_count%SLlast_flush_started%SLlast_flush_done"
    "%ULjnl_delete_errors%Bown_node_jnl",
    ""};

// The waiters of a finished flush.  The engine's TKB, TRB and TCB queues
// hang under the access block; until they exist there is nothing to
// complete.
void crm__process_done_flushes(crm_jnl_access_block *jab)
{
    ZEB_TRACE(crm__sbs, "journal %p flushed up to ticket %d", (void *)jab->channel, (int)jab->last_flush_done);
}

// A flush finished (event CRM_EVTNUM_JNL_FLUSHED).  The channel is looked
// up among the access blocks, never dereferenced.
void crm__jnl_flush_dispatch(uint32_t, uint32_t, void *data, uint32_t len)
{
    if (data == nullptr || len < sizeof(jnl_flushmsg_t))
        return;
    jnl_flushmsg_t m;
    std::memcpy(&m, data, sizeof m);
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx))) {
        if (jab->channel != m.channel)
            continue;
        if (!crm_jnl_ticket_done(jab->last_flush_done, m.ticket_nr))
            jab->last_flush_done = m.ticket_nr;
        crm__process_done_flushes(jab);
        return;
    }
    // A journal closed before its last flush event arrived: nothing waits.
    ZEB_TRACE(crm__sbs, "flush event for channel %p without an access block", (void *)m.channel);
}

// Upper case, at most 31 characters, always terminated.
void crm__fac_upper(const char *in, size_t max, char out[32])
{
    size_t i = 0;
    for (; i < 31 && i < max && in[i] != '\0'; i++)
        out[i] = (char)std::toupper((unsigned char)in[i]);
    out[i] = '\0';
}

uint32_t crm__data_length(uint32_t jrc_class, const void *data)
{
    if (data == nullptr)
        return 0;
    switch (jrc_class) {
    case CRM_JRC_PARTITION: {
        // The partition record says its own length in its third word.
        uint32_t n;
        std::memcpy(&n, static_cast<const uint8_t *>(data) + 8, sizeof n);
        return n;
    }
    case CRM_JRC_DTX_INFO:
        return 20;
    default:
        KNL_FATAL("crm_jnl_write? invalid class");
    }
    return 0;
}

zeb_status_t crm__read_bufs(crm_jnl_access_block *jab, jnl_je_id_t *entry, uint16_t *recnr, uint32_t *rd_ctx,
                            uint32_t mask, crm_jnl_record_hdr_t *hdr, void *data, uint32_t *data_len,
                            uint32_t *jrc_class, uint32_t *version)
{
    void *dbuf = data != nullptr ? data : crm__scratch;
    jnl_piece_t bufs[3] = {{CRM_JNL_HDR_LEN, hdr}, {CRM_JNL_MAX_DATA, dbuf}, {0, nullptr}};
    uint32_t length = 0;
    // A read by entry with record number 0 takes the entry's first record
    // of the classes asked for.
    uint32_t cls = (rd_ctx == nullptr && jrc_class != nullptr) ? *jrc_class : 0;
    int32_t ver = 0;
    std::memset(hdr, 0, sizeof *hdr);
    zeb_status_t sts = rd_ctx != nullptr
                           ? jnl_read_next_record(jab->channel, rd_ctx, entry, recnr, mask, bufs, &length, &cls, &ver)
                           : jnl_read_record(jab->channel, entry, recnr, bufs, &length, &cls, &ver);
    if (!zeb_sts_ok(sts))
        return sts;
    if ((uint32_t)ver != CRM_JNL_RECORD_VERSION)
        crmjnl_ConvertRecord(bufs, (uint32_t)ver, length, cls);
    // Data length behind the (current) header, bounded by the buffer.
    uint32_t dlen = 0;
    if ((uint32_t)ver == CRM_JNL_VERSION_V1 || (uint32_t)ver == CRM_JNL_VERSION_V2)
        dlen = length > CRM_JNL_OLD_HDR_LEN ? length - CRM_JNL_OLD_HDR_LEN : 0;
    else if ((uint32_t)ver > CRM_JNL_RECORD_VERSION && length >= CRM_JNL_HDR_LEN && hdr->hdr_len > CRM_JNL_HDR_LEN)
        dlen = length > hdr->hdr_len ? length - hdr->hdr_len : 0;
    else
        dlen = length > CRM_JNL_HDR_LEN ? length - CRM_JNL_HDR_LEN : 0;
    if (dlen > CRM_JNL_MAX_DATA)
        dlen = CRM_JNL_MAX_DATA;
    if (data_len != nullptr)
        *data_len = dlen;
    if (jrc_class != nullptr)
        *jrc_class = cls;
    if (version != nullptr)
        *version = (uint32_t)ver;
    return sts;
}

} // namespace

void crm_jnl_first_use(void)
{
    if (crm__jnl_types_defined)
        return;
    crm__jnl_types_defined = true;
    ddc_define_ds("crm_jnl_access_block", crm_dt_jnl_access_block, sizeof(crm_jnl_access_block),
                  alignof(crm_jnl_access_block), 0, nullptr, "", crm__jab_p);
    (void)evt_listen_ex(crm__sbs, CRM_EVTNUM_JNL_FLUSHED, crm__jnl_flush_dispatch,
                        "env_sbs_crm CRM_EVTNUM_JNL_FLUSHED");
}

int crm_jnl_ticket_done(jnl_ticket_t last_done, jnl_ticket_t ticket)
{
    return (int32_t)((uint32_t)last_done - (uint32_t)ticket) >= 0;
}

crm_jnl_access_block *crm_jnl_find_jab(const knl_net_full_id_t *node)
{
    crm_jnl_first_use();
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    const knl_net_full_id_t *id = node != nullptr ? node : &own;
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx)))
        if (knl_net_compare_ids(&jab->node_id, id) == KNL_NET_ID_SAME)
            return jab;
    auto *jab = static_cast<crm_jnl_access_block *>(RDM_CREATE(crm__sbs, nullptr, crm_dt_jnl_access_block));
    std::memset(jab, 0, sizeof *jab);
    jab->node_id = *id;
    jab->own_node_jnl = knl_net_compare_ids(id, &own) == KNL_NET_ID_SAME ? 1 : 0;
    return jab;
}

zeb_status_t crm_jnl_open(const knl_net_full_id_t *node)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count != 0) {
        jab->use_count++;
        return ZEB_STS_OK;
    }
    zeb_status_t sts = jnl_open_journal(&jab->node_id, crm__sbs, 1, &jab->channel, CRM_EVTNUM_JNL_FLUSHED);
    if (zeb_sts_ok(sts)) {
        jab->use_count = 1;
        // Tickets start again with every open.
        jab->last_flush_started = jab->last_flush_done = 0;
    } else {
        jab->channel = nullptr;
    }
    return sts;
}

uint32_t crm_jnl_free_bytes(void)
{
    if (!crm__jnl_types_defined)
        return 0;
    // Looked up without creating an access block: flow control asks every
    // second, also on nodes that never open a journal.
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx))) {
        if (!jab->own_node_jnl || jab->use_count == 0 || jab->channel == nullptr)
            continue;
        uint32_t max = 0, total = 0, used = 0;
        if (zeb_sts_failed(jnl_get_usage(jab->channel, &max, &total, &used)))
            return 0;
        return max > used ? max - used : 0;
    }
    return 0;
}

void crm_jnl_close(const knl_net_full_id_t *node)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count == 0)
        return;
    if (--jab->use_count != 0)
        return;
    zeb_status_t sts = jnl_close_journal(jab->channel);
    if (!zeb_sts_ok(sts))
        KNL_DIED_DOING("jnl_close_journal(p_jab->channel)", sts);
    jab->channel = nullptr;
}

zeb_status_t crm_jnl_write(const char *fac_name, jnl_je_id_t *entry, const crm_tx_dx_t *txdx, uint32_t jrc_class,
                           const jnl_je_id_t *pjr_entry, const knl_net_full_id_t *node, const void *data)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count == 0)
        return ZEB_STS_OK; // no journal: nothing is kept

    crm_jnl_record_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.hdr_len = CRM_JNL_HDR_LEN;
    hdr.jrc_class = jrc_class;
    if (txdx != nullptr) {
        std::memcpy(hdr.tx_id, txdx->tx_id, sizeof hdr.tx_id);
        hdr.tx_start_time = txdx->tx_start_time;
        std::memcpy(hdr.fe_user, txdx->fe_user, sizeof hdr.fe_user);
    }
    if (pjr_entry != nullptr)
        hdr.pjr_entry = *pjr_entry;
    if (fac_name != nullptr)
        std::strncpy(hdr.fac_name, fac_name, sizeof hdr.fac_name - 1);

    uint32_t dlen = crm__data_length(jrc_class, data);
    if (dlen > CRM_JNL_MAX_DATA)
        return ZEB_STS_FATAL(ZEB_STS_INVBUFLEN);

    if (entry->record_1_location == 0 && entry->entry_nr == 0 && (jrc_class & CRM_JRC_MAY_START_ENTRY) == 0) {
        // The entry is gone (its start could not be written, or the
        // journal was full): later records of it are lost, and said so.
        if (jrc_class != CRM_JRC_ABORT)
            (void)ERR_LOG(ZEB_STS_JOUOVERFL);
        return ZEB_STS_OK;
    }

    jnl_piece_t pieces[3] = {{CRM_JNL_HDR_LEN, &hdr}, {dlen, const_cast<void *>(data)}, {0, nullptr}};
    if (dlen == 0)
        pieces[1] = jnl_piece_t{0, nullptr};
    zeb_status_t sts = jnl_write_record(jab->channel, entry, jrc_class, pieces);
    if (!zeb_sts_ok(sts)) {
        bool full = zeb_sts_same(sts, ZEB_STS_JOUFILFUL);
        if (full && !crm__jnl_full_reported) {
            (void)ERR_LOG(ZEB_STS_JOUFILFUL);
            crm__jnl_full_reported = true;
        }
        if ((jrc_class & CRM_JRC_FAIL_DELETES_ENTRY) != 0) {
            (void)crm_jnl_delete(entry, CRM_JRC_ALL_TX, node);
            if (full)
                (void)ERR_LOG(ZEB_STS_JOUFULDEL);
        }
    } else if (crm__jnl_full_reported) {
        (void)ERR_LOG(ZEB_STS_JOUNOTFUL);
        crm__jnl_full_reported = false;
    }
    // The engine's deferred flush (be_deferred_flush_reqd) comes with the
    // engine; callers that need the record on disk start a flush.
    return sts;
}

zeb_status_t crm_jnl_read(const jnl_je_id_t *entry, uint16_t *recnr, uint32_t *jrc_class,
                          const knl_net_full_id_t *node, crm_jnl_record_hdr_t *hdr, void *data, uint32_t *data_len,
                          uint32_t *version)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count == 0)
        return ZEB_STS_INVJOUCHN;
    jnl_je_id_t id = *entry;
    return crm__read_bufs(jab, &id, recnr, nullptr, 0, hdr, data, data_len, jrc_class, version);
}

zeb_status_t crm_jnl_read_next(uint32_t *read_ctx, jnl_je_id_t *entry, uint16_t *recnr, const char *fac_name,
                               uint32_t mask, uint32_t *jrc_class, crm_tx_dx_t *txdx, const knl_net_full_id_t *node,
                               crm_jnl_record_hdr_t *hdr, void *data, uint32_t *data_len)
{
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    if (jab->use_count == 0)
        return ZEB_STS_INVJOUCHN;
    if (mask == 0)
        mask = CRM_JRC_ALL_TX;
    char want[32];
    crm__fac_upper(fac_name != nullptr ? fac_name : "", 31, want);
    for (;;) {
        uint32_t cls = 0;
        uint32_t dlen = 0;
        void *dbuf = data != nullptr ? data : crm__scratch;
        zeb_status_t sts = crm__read_bufs(jab, entry, recnr, read_ctx, mask, hdr, dbuf, &dlen, &cls, nullptr);
        if (!zeb_sts_ok(sts))
            return sts;
        // A partition record of the own journal holds a krid that is in
        // use here, whichever facility it belongs to.  A record too short
        // to hold the word names no krid.
        if (cls == CRM_JRC_PARTITION && jab->own_node_jnl && dlen >= 80) {
            uint32_t krid;
            std::memcpy(&krid, static_cast<const uint8_t *>(dbuf) + 76, sizeof krid);
            rsc_set_krid(1, krid);
        }
        char got[32];
        crm__fac_upper(hdr->fac_name, sizeof hdr->fac_name, got);
        if (std::strcmp(got, want) != 0)
            continue;
        if (jrc_class != nullptr)
            *jrc_class = cls;
        if (data_len != nullptr)
            *data_len = dlen;
        if (txdx != nullptr) {
            std::memcpy(txdx->tx_id, hdr->tx_id, sizeof txdx->tx_id);
            txdx->tx_start_time = hdr->tx_start_time;
            std::memcpy(txdx->fe_user, hdr->fe_user, sizeof txdx->fe_user);
        }
        return sts;
    }
}

void crmjnl_ConvertRecord(const jnl_piece_t *bufs, uint32_t version, uint32_t length, uint32_t jrc_class)
{
    (void)jrc_class;
    bool old = version == CRM_JNL_VERSION_V1 || version == CRM_JNL_VERSION_V2;
    bool newer = false;
    if (!old && version > CRM_JNL_RECORD_VERSION && bufs[0].length >= 4 && length >= 4) {
        uint32_t hl;
        std::memcpy(&hl, bufs[0].pointer, sizeof hl);
        newer = hl > CRM_JNL_HDR_LEN;
    }
    if (!old && !newer)
        return;

    // Gather what was read (never more than the buffers hold).
    uint32_t cap = 0;
    for (const jnl_piece_t *b = bufs; b->length != 0; b++)
        cap += b->length;
    uint32_t n = length < cap ? length : cap;
    auto *tmp = static_cast<uint8_t *>(RDM_MALLOC(crm__sbs, n + 1));
    uint32_t at = 0;
    for (const jnl_piece_t *b = bufs; b->length != 0 && at < n; b++) {
        uint32_t k = b->length < n - at ? b->length : n - at;
        std::memcpy(tmp + at, b->pointer, k);
        at += k;
    }

    crm_jnl_record_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    uint32_t data_from;
    if (old) {
        // 88 bytes: class, tx id, start time, user, facility; no length
        // word and no partition record entry.
        uint8_t o[CRM_JNL_OLD_HDR_LEN] = {};
        std::memcpy(o, tmp, n < sizeof o ? n : sizeof o);
        hdr.hdr_len = CRM_JNL_HDR_LEN;
        std::memcpy(&hdr.jrc_class, o + 0, 4);
        std::memcpy(hdr.tx_id, o + 4, 28);
        std::memcpy(&hdr.tx_start_time, o + 32, 8);
        std::memcpy(hdr.fe_user, o + 40, 16);
        std::memcpy(hdr.fac_name, o + 56, 31);
        hdr.fac_name[31] = '\0';
        data_from = CRM_JNL_OLD_HDR_LEN;
    } else {
        std::memcpy(&hdr, tmp, n < sizeof hdr ? n : sizeof hdr);
        std::memcpy(&data_from, tmp, sizeof data_from);
    }
    std::memcpy(bufs[0].pointer, &hdr, bufs[0].length < sizeof hdr ? bufs[0].length : sizeof hdr);
    uint32_t left = n > data_from ? n - data_from : 0;
    const uint8_t *src = tmp + (n > data_from ? data_from : n);
    for (const jnl_piece_t *b = bufs + 1; b->length != 0 && left != 0; b++) {
        uint32_t k = b->length < left ? b->length : left;
        std::memcpy(b->pointer, src, k);
        src += k;
        left -= k;
    }
    RDM_FREE(crm__sbs, tmp);
}

zeb_status_t crm_jnl_delete(jnl_je_id_t *entry, uint32_t mask, const knl_net_full_id_t *node)
{
    if (entry->entry_nr == 0 && entry->record_1_location == 0)
        return ZEB_STS_OK;
    if (mask == 0)
        mask = CRM_JRC_ALL_TX;
    crm_jnl_access_block *jab = crm_jnl_find_jab(node);
    zeb_status_t sts = ZEB_STS_OK;
    if (jab->use_count != 0) {
        sts = jnl_delete_records(jab->channel, entry, mask);
        if (!zeb_sts_ok(sts)) {
            jab->jnl_delete_errors++;
            ZEB_TRACE(crm__sbs, "Delete journal record failed with status %d delclass 0x%x location[%u %u]",
                      (int)sts, (unsigned)mask, (unsigned)entry->entry_nr, (unsigned)entry->record_1_location);
        }
    }
    if (mask == CRM_JRC_ALL_TX)
        *entry = jnl_je_id_t{0, 0};
    return sts;
}

namespace {

jnl_ticket_t crm__start_flush(crm_jnl_access_block *jab)
{
    if (jab->use_count != 0) {
        jnl_ticket_t t = 0;
        zeb_status_t sts = jnl_flush_to_disk(jab->channel, &t);
        if (zeb_sts_ok(sts)) {
            jab->last_flush_started = t;
            return t;
        }
        if (!zeb_sts_same(sts, ZEB_STS_NOFLUSH))
            KNL_DIED_DOING("sts", sts);
    }
    if (jab->last_flush_started != jab->last_flush_done)
        return jab->last_flush_started;
    // Everything written is on disk: the waiters are completed by the
    // event, never inside the caller that asked.
    jnl_flushmsg_t m{jab->channel, jab->last_flush_done};
    (void)evt_gen(crm__sbs, CRM_EVTNUM_JNL_FLUSHED, &m, sizeof m);
    return jab->last_flush_done;
}

} // namespace

void crm_jnl_start_flush_node(const knl_net_full_id_t *node)
{
    if (node != nullptr) {
        (void)crm__start_flush(crm_jnl_find_jab(node));
        return;
    }
    crm_jnl_first_use();
    uint32_t ctx = 0;
    while (auto *jab = static_cast<crm_jnl_access_block *>(rdm_find(nullptr, crm_dt_jnl_access_block, &ctx)))
        (void)crm__start_flush(jab);
}
