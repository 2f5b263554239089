// The exported entries of the C API.  Each one takes glo_zeb_lock in an
// application (role 0), calls its body with the arguments unchanged and
// hands back the body's result; in the product's own processes the main
// thread holds the lock already and the guard takes nothing.  The bodies
// live in the module that owns each call.
#include "api/api_ctr.h"
#include "api/api_lib.h"
#include "api/api_old_int.h"

#include "knl/knl_thr.h"
#include "runtime/env.h"

extern "C" {

// Each entry turns an exported call into one call of an internal body, so argument checks and
// state changes happen in the body and only the choice of body and a few fixed arguments are
// settled here. The start entry picks between two bodies by the mode of the older call set. In
// that older set, a waiting form calls its plain exported form, which takes and drops the lock by
// itself, and three of the four forms that return 1 through it then block in ios_synch, while the
// send returns without blocking. Arguments that a body does not take are dropped at this layer.
ZEB_EXPORT zeb_status_t zeb_open_channel(zeb_channel_t *channel, uint32_t flags, const char *facility,
                                         const char *recipient, const uint8_t *event_list, const char *access,
                                         uint32_t nsegs, const zeb_keyseg_t *segs)
{
    // The guard has to be the first statement and stays in force until the function's scope ends.
    // The return expression is therefore evaluated, and the body finished, before the lock is
    // given up.
    KNL_GLO_API_GUARD();
    return api_open_channel_body(channel, flags, facility, recipient, event_list, access, nsegs, segs);
}

ZEB_EXPORT zeb_status_t zeb_close_channel(zeb_channel_t channel, uint32_t flags)
{
    KNL_GLO_API_GUARD();
    return api_close_channel_body(channel, flags);
}

ZEB_EXPORT zeb_status_t zeb_receive_message(zeb_channel_t *channel, uint32_t flags, const zeb_channel_t *list,
                                            void *buffer, uint32_t buflen, int32_t timeout_ms, zeb_msgsb_t *msgsb)
{
    KNL_GLO_API_GUARD();
    return api_receive_message_body(channel, flags, list, buffer, buflen, timeout_ms, msgsb);
}

// The older call set's start entry takes over here once that call set has
// switched its mode on: its third argument is then a status block pointer
// and its fourth a time-out text.  The definition reads the third argument
// as a whole register so that the pointer arrives intact; callers of the
// current form pass an int32_t there, of which only the low half is used.
ZEB_EXPORT zeb_status_t api_start_tx_entry(zeb_channel_t channel, uint32_t flags, intptr_t arg3, const void *arg4)
    __asm__("zeb_start_tx");
// The exported symbol is zeb_start_tx, set by the asm label on the declaration above, because GCC
// accepts such a label on a declaration but not on a definition. The parameter types here differ
// from the public form, so the C++ name has to differ too.
ZEB_EXPORT zeb_status_t api_start_tx_entry(zeb_channel_t channel, uint32_t flags, intptr_t arg3, const void *arg4)
{
    KNL_GLO_API_GUARD();
    // The mode is tested under the lock, and the body chosen runs under that same hold. In this
    // branch flags is not passed on, and arg3 and arg4 are only reinterpreted as pointers, not
    // checked.
    if (ios_v2_mode())
        return ios_start_tx_v2((uint32_t)channel, (zeb_txsb_t *)arg3, (const char *)arg4);
    // The cast drops the upper half of the register, which a caller passing an int32_t need not
    // have set. A time-out of -1 may arrive as 0x00000000FFFFFFFF, which is 4294967295 as an
    // intptr_t, and the cast makes it -1 again.
    return api_start_tx_body(channel, flags, (int32_t)arg3, arg4);
}

ZEB_EXPORT zeb_status_t zeb_send_to_server(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                           const char *format)
{
    KNL_GLO_API_GUARD();
    return api_send_to_server_body(channel, flags, data, len, format);
}

ZEB_EXPORT zeb_status_t zeb_reply_to_client(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                            const char *format)
{
    KNL_GLO_API_GUARD();
    return api_reply_to_client_body(channel, flags, data, len, format);
}

ZEB_EXPORT zeb_status_t zeb_accept_tx(zeb_channel_t channel, uint32_t flags, int32_t reason)
{
    KNL_GLO_API_GUARD();
    return api_accept_tx_body(channel, flags, reason);
}

ZEB_EXPORT zeb_status_t zeb_prepare_tx(zeb_channel_t channel, uint32_t flags, int32_t reason, const void *data,
                                       uint32_t len)
{
    KNL_GLO_API_GUARD();
    // The last argument is the body's extra parameter, which the public call does not offer.
    // Callers of this entry always get 0, as in zeb_reject_tx.
    return api_prepare_tx_body(channel, flags, reason, data, len, 0);
}

ZEB_EXPORT zeb_status_t zeb_reject_tx(zeb_channel_t channel, uint32_t flags, int32_t reason)
{
    KNL_GLO_API_GUARD();
    return api_reject_tx_body(channel, flags, reason, 0);
}

ZEB_EXPORT zeb_status_t zeb_get_tid(zeb_channel_t channel, uint32_t flags, void *tid)
{
    KNL_GLO_API_GUARD();
    return api_get_tid_body(channel, flags, tid);
}

ZEB_EXPORT zeb_status_t zeb_broadcast_event(zeb_channel_t channel, uint32_t flags, const void *data, uint32_t len,
                                            uint32_t evtnum, const char *recipient, const char *format)
{
    KNL_GLO_API_GUARD();
    // The same body serves zeb_ext_broadcast_event. This call equals that one with a timeout_ms of
    // -1, so a change to how the body treats -1 changes this entry too.
    return api_broadcast_event_body(channel, flags, data, len, evtnum, recipient, format, -1);
}

ZEB_EXPORT zeb_status_t zeb_ext_broadcast_event(zeb_channel_t channel, uint32_t flags, const void *data,
                                                uint32_t len, uint32_t evtnum, const char *recipient,
                                                const char *format, int32_t timeout_ms)
{
    KNL_GLO_API_GUARD();
    return api_broadcast_event_body(channel, flags, data, len, evtnum, recipient, format, timeout_ms);
}

ZEB_EXPORT zeb_status_t zeb_set_user_handle(zeb_channel_t channel, uint32_t usrhdl)
{
    KNL_GLO_API_GUARD();
    return api_set_user_handle_body(channel, usrhdl);
}

ZEB_EXPORT zeb_status_t zeb_set_user_context(zeb_channel_t channel, void *context)
{
    KNL_GLO_API_GUARD();
    return api_set_user_context_body(channel, context);
}

ZEB_EXPORT void *zeb_get_user_context(zeb_channel_t channel)
{
    KNL_GLO_API_GUARD();
    // The result is the context pointer itself with no status beside it, so this entry has no
    // separate way to report a failure.
    return api_get_user_context_body(channel);
}

ZEB_EXPORT zeb_status_t zeb_set_wakeup(zeb_wakeup_fn_t routine)
{
    KNL_GLO_API_GUARD();
    return api_set_wakeup_body(routine);
}

// One function under two names: it reads nothing, takes no lock and does
// nothing.
ZEB_EXPORT int32_t zeb_get_txi(void)
{
    return 0;
}

// An alias must name a symbol defined in this same source file by its linkage name. The plain
// string works because extern "C" keeps zeb_get_txi unmangled. Both names share one address.
ZEB_EXPORT int32_t zeb_set_txi(void) __attribute__((alias("zeb_get_txi")));

ZEB_EXPORT zeb_status_t zeb_request_info(zeb_channel_t *channel, uint32_t flags, const char *infcla,
                                         const char *selitems, const char *selvals, const char *items)
{
    KNL_GLO_API_GUARD();
    // This is the checked form of the request. api_request_info_with_bypass makes the same request
    // without the last-call, start-up and privilege checks, so it must not be substituted here.
    return api_request_info_body(channel, flags, infcla, selitems, selvals, items);
}

ZEB_EXPORT zeb_status_t zeb_set_info(zeb_channel_t *channel, uint32_t flags, uint32_t verb, uint32_t object,
                                     const zeb_set_item_t *selections, const zeb_set_item_t *items)
{
    KNL_GLO_API_GUARD();
    return api_set_info_body(channel, flags, verb, object, selections, items);
}

// Counters and command execution.
ZEB_EXPORT zeb_status_t zeb_create_counter(const char *name, const char *group, uint32_t kind, void **handle,
                                           uint32_t flags)
{
    KNL_GLO_API_GUARD();
    return api_create_counter_body(name, group, kind, handle, flags);
}

ZEB_EXPORT zeb_status_t zeb_access_counter(void *handle, uint32_t operation, void *value, uint32_t len)
{
    KNL_GLO_API_GUARD();
    return api_access_counter_body(handle, operation, value, len);
}

ZEB_EXPORT zeb_status_t zeb_exec(const char *command, const void *unused1, const void *unused2,
                                 const void *unused3)
{
    KNL_GLO_API_GUARD();
    // Despite their names, the three pointers are handed on, so it is the body that decides
    // whether they matter.
    return api_exec_body(command, unused1, unused2, unused3);
}

// ---- the older call set (bodies in api_old_calls.cpp) ----------------------------
// The waiting forms make the call under the lock and wait for its
// completion without it: the completion comes from the wakeup routine,
// which needs the lock.

ZEB_EXPORT int32_t zeb_dcl_tx_prc(uint8_t *efn, uint16_t *chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                                  uint32_t astprm, const char *facnam, const zeb_str_desc_t *access,
                                  const zeb_old_keysegs_t *keysegs, zeb_old_evt_fn_t evtast,
                                  const zeb_old_evtmsk_t *evtmsk, const void *, const char *recipient)
{
    KNL_GLO_API_GUARD();
    // The unnamed pointer before recipient only holds its place in the argument list: 13 arguments
    // come in and 12 go to the body.
    return ios_dcl_tx_prc_body(efn, chan, flags, txsb, astadr, astprm, facnam, access, keysegs, evtast, evtmsk,
                               recipient);
}

ZEB_EXPORT int32_t zeb_dcl_tx_prcw(uint8_t *efn, uint16_t *chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                                   uint32_t astprm, const char *facnam, const zeb_str_desc_t *access,
                                   const zeb_old_keysegs_t *keysegs, zeb_old_evt_fn_t evtast,
                                   const zeb_old_evtmsk_t *evtmsk, const void *ignored, const char *recipient)
{
    // This goes through the exported entry, not the body, so that the lock is released again when
    // the call returns. Taking the guard in this function would keep the lock held through the
    // wait below.
    int32_t code = zeb_dcl_tx_prc(efn, chan, flags, txsb, astadr, astprm, facnam, access, keysegs, evtast, evtmsk,
                                  ignored, recipient);
    // Only 1 leads to a wait; any other code goes straight back to the caller. The code returned
    // is that of the call itself, since nothing from ios_synch replaces it.
    if (code == 1)
        ios_synch(efn, txsb);
    return code;
}

ZEB_EXPORT int32_t zeb_enq_tx(uint8_t *efn, uint16_t chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                              uint32_t astprm, const void *buffer, uint16_t length, const zeb_old_evtmsk_t *evtmsk,
                              const void *, const char *recipient)
{
    KNL_GLO_API_GUARD();
    // The length is 16 bits wide, so 65535 is the most it can express, which still covers
    // API_MAX_DATA (64000). A caller's 70000 would be converted to 4464 before this line sees it.
    return ios_enq_tx_body(efn, chan, flags, txsb, astadr, astprm, buffer, length, evtmsk, recipient);
}

// A held send would wait for credit: the waiting form answers at once.
ZEB_EXPORT int32_t zeb_enq_txw(uint8_t *efn, uint16_t chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                               uint32_t astprm, const void *buffer, uint16_t length, const zeb_old_evtmsk_t *evtmsk,
                               const void *ignored, const char *recipient)
{
    return zeb_enq_tx(efn, chan, flags, txsb, astadr, astprm, buffer, length, evtmsk, ignored, recipient);
}

ZEB_EXPORT int32_t zeb_deq_tx(uint8_t *efn, uint16_t chan, const void *, zeb_txsb_t *txsb, uintptr_t astadr,
                              uint32_t astprm, void *buffer, uint16_t buflen)
{
    KNL_GLO_API_GUARD();
    return ios_deq_tx_body(efn, chan, txsb, astadr, astprm, buffer, buflen);
}

ZEB_EXPORT int32_t zeb_deq_txw(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb, uintptr_t astadr,
                               uint32_t astprm, void *buffer, uint16_t buflen)
{
    int32_t code = zeb_deq_tx(efn, chan, ignored, txsb, astadr, astprm, buffer, buflen);
    // The buffer, efn and txsb must stay valid until the wait ends, not just until the plain call
    // returns.
    if (code == 1)
        ios_synch(efn, txsb);
    return code;
}

ZEB_EXPORT int32_t zeb_commit_tx(uint8_t *efn, uint16_t chan, const void *, zeb_txsb_t *txsb, uintptr_t astadr,
                                 uint32_t astprm)
{
    KNL_GLO_API_GUARD();
    int32_t code = ios_commit_tx_body(efn, chan, txsb, astadr, astprm);
    // For this one code the entry fills in the status block itself: the block gets IOS_CC_ABORT
    // while the caller still gets IOS_CC_ABORTPEND. The store is made under the guard, so in an
    // application a completion that needs the lock cannot come between the body and this line. A
    // null txsb skips the store and leaves the returned code unchanged.
    if (code == (int32_t)IOS_CC_ABORTPEND && txsb != nullptr)
        txsb->code = IOS_CC_ABORT;
    return code;
}

ZEB_EXPORT int32_t zeb_commit_txw(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb,
                                  uintptr_t astadr, uint32_t astprm)
{
    int32_t code = zeb_commit_tx(efn, chan, ignored, txsb, astadr, astprm);
    // A commit that was taken returns 1 even if the transaction then ends otherwise, so the return
    // value alone does not tell the outcome.
    if (code == 1)
        ios_synch(efn, txsb);
    return code;
}

ZEB_EXPORT int32_t zeb_abort_tx(uint8_t *efn, uint16_t chan, const void *, zeb_txsb_t *txsb, uintptr_t astadr,
                                uint32_t astprm, int32_t reason)
{
    KNL_GLO_API_GUARD();
    return ios_abort_tx_body(efn, chan, txsb, astadr, astprm, reason);
}

ZEB_EXPORT int32_t zeb_abort_txw(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb,
                                 uintptr_t astadr, uint32_t astprm, int32_t reason)
{
    int32_t code = zeb_abort_tx(efn, chan, ignored, txsb, astadr, astprm, reason);
    // The abort waits like the commit does, on the same efn and txsb that were given to the call,
    // so both must be passed on unchanged.
    if (code == 1)
        ios_synch(efn, txsb);
    return code;
}

} // extern "C"
