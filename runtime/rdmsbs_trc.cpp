// In-memory trace queues: rings of typed trace items under one root record.
// Only the SBS and TXN queues can be switched on.
#include "runtime/rdm_int.h"

#include "knl/knl.h"
#include "runtime/err.h"

#include <cstring>
#include <ctime>

// Keeps recent trace items in fixed-size rings, one per queue index, hung from a root record that
// is created on first need. rdm_trace_set_state creates, suspends, resumes or deletes a queue, and
// must have created one before rdm_trace_record stores anything in it. Recording fills the slot at
// bufptr, lets the queue's formatter add its part, adopts the item under the queue record and
// moves on, overwriting the oldest item once the ring is full.
rdm_trace_root_t *rdm_trace_root = nullptr;
// While this is null, TXN items carry just the common header fields and zeros.
rdm_trace_formatter_t rdm_g_txn_trace_formatter = nullptr;

namespace {

// SBS items: the first argument is the text.
void rdm__sbs_formatter(void *item, va_list args)
{
    rdm_sbs_trace_t *t = static_cast<rdm_sbs_trace_t *>(item);
    const char *text = va_arg(args, const char *);
    if (text == nullptr)
        text = "";
    std::strncpy(t->trace_text, text, sizeof t->trace_text - 1);
    t->trace_text[sizeof t->trace_text - 1] = '\0';
}

void rdm__txn_formatter(void *item, va_list args)
{
    // The transaction engine fills its own items.
    if (rdm_g_txn_trace_formatter != nullptr)
        rdm_g_txn_trace_formatter(item, args);
}

struct rdm__queue_kind_t {
    int32_t dtype;
    size_t item_size;
    rdm_trace_formatter_t formatter;
};
// Indexed directly by queue index, so the rows must stand in the order of the rdm_trq constants. A
// null formatter means nothing is written after the common header.
constexpr rdm__queue_kind_t rdm__queue_kinds[rdm_trq_count] = {
    {rdm_dt_sbs_trace, sizeof(rdm_sbs_trace_t), rdm__sbs_formatter},
    {rdm_dt_evt_trace, sizeof(rdm_evt_trace_t), nullptr},
    {rdm_dt_net_trace, sizeof(rdm_net_trace_t), nullptr},
    {rdm_dt_msg_trace, sizeof(rdm_msg_trace_t), nullptr},
    {rdm_dt_txn_trace, sizeof(rdm_txn_trace_t), rdm__txn_formatter},
    {rdm_dt_cnt_trace, sizeof(rdm_cnt_trace_t), nullptr},
};
static_assert(sizeof(rdm__queue_kinds) / sizeof(rdm__queue_kinds[0]) == rdm_trq_count);

#define RDM__ASSERT(cond, text)                                                \
    do {                                                                       \
        if (__builtin_expect(!(cond), 0))                                      \
            knl_assert_failed((text), __func__, __FILE__, __LINE__);           \
    } while (0)

void rdm__create_trace_root(void)
{
    RDM__ASSERT(rdm_trace_root == nullptr, "rdm_trace_root == ((void *)0)");
    rdm_trace_root = static_cast<rdm_trace_root_t *>(
        rdm__create_sized(env_sbs_rdm, nullptr, rdm_dt_trace_root, sizeof(rdm_trace_root_t), __FILE__, __LINE__));
    for (auto &q : rdm_trace_root->trace_q)
        q = nullptr;
}

// The caller must have checked that the root and this slot are not null. The root itself stays for
// later queues.
void rdm__delete_queue(uint32_t index)
{
    rdm_trace_queue_t *q = rdm_trace_root->trace_q[index];
    // The items live inside the queue's buffer, not in blocks of their own:
    // take them out of the record graph before the queue record goes.
    uint32_t ctx = 0;
    rdm_optr_t item;
    while ((item = rdm_find(q, q->dtype, &ctx)) != nullptr)
        rdm_remove_links(env_sbs_rdm, item);
    // Still null if nothing was ever recorded.
    if (q->bufstart != nullptr)
        RDM_FREE(env_sbs_rdm, q->bufstart);
    rdm_trace_root->trace_q[index] = nullptr;
    RDM_DELETE(env_sbs_rdm, q);
}

// Each slot holds a typed-record header and the item, aligned.
uint32_t rdm__slot_size(uint32_t index)
{
    // Rounds up to a multiple of rdm_k_align, which must be a power of two: with an alignment of
    // 16, a sum of 100 becomes 115 & ~15 = 112.
    return (uint32_t)((sizeof(rdm_hdr_t) + rdm__queue_kinds[index].item_size + rdm_k_align - 1) &
                      ~(rdm_k_align - 1));
}

} // namespace

uint32_t rdm_trace_max_items(uint32_t index)
{
    return index < rdm_trq_count ? RDM_TRACE_QUEUE_MAX_BYTES / rdm__slot_size(index) : 0;
}

// State 0 deletes, 2 suspends, and any other value resumes an existing queue or creates a new one.
// For an existing queue nitems is ignored, so changing the size means deleting it first, which
// loses its items. Deleting or suspending an absent queue succeeds and does nothing.
zeb_status_t rdm_trace_set_state(uint32_t index, uint32_t state, uint32_t nitems)
{
    if (index >= rdm_trq_count)
        return ZEB_STS_INVOBJCT;
    if (index != rdm_trq_sbs && index != rdm_trq_txn)
        return ZEB_STS_FUNCNOTSUP;
    rdm_trace_queue_t *q = rdm_trace_root != nullptr ? rdm_trace_root->trace_q[index] : nullptr;
    if (state == 0) {
        if (q != nullptr)
            rdm__delete_queue(index);
    } else if (state == 2) {
        if (q != nullptr)
            q->suspended = ZEB_TRUE;
    } else if (q != nullptr) {
        q->suspended = ZEB_FALSE;
    } else if (nitems > rdm_trace_max_items(index)) {
        // Refused before the root is created, so a failed call leaves nothing behind.
        return ZEB_STS_TOOBIG;
    } else {
        if (rdm_trace_root == nullptr)
            rdm__create_trace_root();
        const rdm__queue_kind_t &k = rdm__queue_kinds[index];
        q = static_cast<rdm_trace_queue_t *>(rdm__create_sized(env_sbs_rdm, rdm_trace_root, rdm_dt_trace_queue,
                                                               sizeof(rdm_trace_queue_t), __FILE__, __LINE__));
        q->suspended = ZEB_FALSE;
        q->dtype = k.dtype;
        q->nitems = nitems;
        // The whole slot, header and padding included, not the bare item size from the table.
        q->item_size = rdm__slot_size(index);
        q->isfull = ZEB_FALSE;
        // The buffer is allocated by the first rdm_trace_record, so an unused queue costs only its
        // record.
        q->bufstart = q->bufptr = q->bufend = nullptr;
        q->get_object_info = k.formatter;
        rdm_trace_root->trace_q[index] = q;
    }
    return ZEB_STS_OK;
}

void rdm_trace_record(uint32_t index, uint32_t sbs, const char *file, uint32_t line, ...)
{
    (void)sbs;
    err_load_trace_objects();
    if (index >= rdm_trq_count || rdm_trace_root == nullptr)
        return;
    rdm_trace_queue_t *q = rdm_trace_root->trace_q[index];
    // A queue of 0 items can be created but records nothing.
    if (q == nullptr || q->suspended || q->nitems == 0 || q->nitems > rdm_trace_max_items(index))
        return;
    if (q->bufstart == nullptr) {
        size_t bytes = (size_t)q->nitems * q->item_size;
        q->bufstart = static_cast<unsigned char *>(RDM_MALLOC(env_sbs_rdm, bytes));
        q->bufptr = q->bufstart;
        q->bufend = q->bufstart + bytes;
        q->isfull = ZEB_FALSE;
    }
    rdm_optr_t item = q->bufptr + sizeof(rdm_hdr_t);
    // After the first wrap each slot holds an adopted item, which must leave the record graph
    // before its memory is overwritten.
    if (q->isfull)
        rdm_remove_links(env_sbs_rdm, item);
    std::memset(item, 0, q->item_size - sizeof(rdm_hdr_t));
    rdm_trace_header_t *th = static_cast<rdm_trace_header_t *>(item);
    th->trace_time = (int64_t)std::time(nullptr);
    th->trace_line = line;
    // Keeps the first 15 characters: "runtime/rdmsbs_trc.cpp" is stored as "runtime/rdmsbs_".
    if (file != nullptr)
        std::strncpy(th->trace_file, file, 15);
    th->trace_file[15] = '\0';
    if (q->get_object_info != nullptr) {
        va_list ap;
        va_start(ap, line);
        // The formatter alone decides which argument types are read, so callers must pass what
        // that queue's formatter expects.
        q->get_object_info(item, ap);
        va_end(ap);
    }
    // The same dtype is what rdm__delete_queue searches for when it unlinks the items.
    rdm_adopt(env_sbs_rdm, item, q, q->dtype);
    q->bufptr += q->item_size;
    // With nitems 3, the third record brings bufptr to bufend, so it returns to the start and
    // isfull is set; the fourth then replaces the first.
    if (q->bufptr >= q->bufend) {
        q->bufptr = q->bufstart;
        q->isfull = ZEB_TRUE;
    }
}

#ifdef ZEB_FAULT_INJECTION
void rdm__reset_trace(void)
{
    rdm_trace_root = nullptr;
}
#endif
