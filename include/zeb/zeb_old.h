/* The older, asynchronous call set of zebdll, for programs written against
   it: declare, start, enqueue, dequeue, commit and abort, each answering at
   once with an older-style condition code (1: done, or accepted with its
   completion pending) and completing later through an event flag, a
   transaction status block and a completion routine or descriptor.
   Usable from C (C17) and C++. */
#ifndef ZEB_ZEB_OLD_H
#define ZEB_ZEB_OLD_H

#include "zeb/zeb.h"

ZEB_BEGIN_DECLS

/* The transaction status block a call fills when it completes.  `code`
   (the older-style condition code) is written last: it stays 0 until the
   call completed.  `value` is the message length of a received message,
   or the reason of a rejection or acceptance.  `tid5` and `tid6` are the
   last two words of the transaction's zeb_tid_t. */
typedef struct zeb_txsb_t {
    uint32_t code;
    uint32_t value;
    uint32_t tid5;
    uint32_t tid6;
} zeb_txsb_t;

/* Older-style condition codes that programs test most. */
#define ZEB_CC_SUCCESS 1u
#define ZEB_CC_TRUNCATED 753778u  /* the buffer was shorter than the message */
#define ZEB_CC_INVCHANNEL 753794u
#define ZEB_CC_ABORT 753960u      /* the transaction was rejected */
#define ZEB_CC_ABORTPEND 754011u  /* the call met a rejection already there */
#define ZEB_CC_SYNCHCOMM 754003u  /* committed synchronously */
#define ZEB_CC_COMMIT 754033u
#define ZEB_CC_STARTTX 755265u    /* first message of a transaction */

/* A completion target (`astadr` of every call): 0 none; a value above
   0xFFFF is a completion routine, called with the call's `astprm`; a value
   from 1 to 0xFFFF is a file descriptor the application owns (an eventfd,
   or the write end of a pipe), to which the completion writes one
   zeb_old_post_t without blocking. */
typedef void (*zeb_old_ast_fn_t)(uint32_t astprm);
#define ZEB_OLD_AST_ROUTINE(fn) ((uintptr_t)(fn))
#define ZEB_OLD_AST_FD(fd) ((uintptr_t)(uint16_t)(fd))

/* What a completion to a descriptor writes: 8 bytes in the machine's byte
   order, the size an eventfd takes.  `msgnum` is ZEB_OLD_CALLBACK_MSG; the
   two words are always 0.  On an eventfd the counter rises by msgnum at
   each completion. */
typedef struct zeb_old_post_t {
    uint32_t msgnum;
    uint16_t word1;
    uint16_t word2;
} zeb_old_post_t;
/* The message number registered for "WM_ZEB_CALLBACK". */
#define ZEB_OLD_CALLBACK_MSG 0xC0A5u

/* The access argument of the declaration: a string descriptor whose second
   member points at the NUL-terminated access string. */
typedef struct zeb_str_desc_t {
    uint32_t length;
    const char *pointer;
} zeb_str_desc_t;

/* An event mask: with `count` 0, `user` is the set of user events 0 to 31
   (bit b: event b); otherwise `bytes` points at `count` bytes whose bit b
   of byte j asks for event 8j + b, the first 8 bytes user events and the
   rest ZEB events.  A NULL mask stands for user event 0. */
typedef struct zeb_old_evtmsk_t {
    uint32_t count;
    uint32_t user;
    const uint8_t *bytes;
} zeb_old_evtmsk_t;

/* The key segments of a server's declaration (its ninth argument; NULL
   for a client, and for a program that passes nothing there). */
typedef struct zeb_old_keysegs_t {
    uint32_t count;
    const zeb_keyseg_t *segs;
} zeb_old_keysegs_t;

/* The event routine of a declaration (kept, never called: events reach a
   program of the older call set through no channel of this library). */
typedef void (*zeb_old_evt_fn_t)(uint32_t astprm);

/* Flags of zeb_dcl_tx_prc: bit 0 shuts the channel in *chan down; otherwise
   the open flags of the current call set shifted left by one, so that
   ZEB_DCL_REQUESTER (2) declares a client and ZEB_DCL_SERVER (4) a server. */
#define ZEB_DCL_SHUT 0x1u
#define ZEB_DCL_REQUESTER 0x2u
#define ZEB_DCL_SERVER 0x4u
#define ZEB_DCL_FLAGS(open_flags) ((uint32_t)(open_flags) << 1)
/* Flags of zeb_enq_tx: bit 0 broadcasts the buffer as the events of the
   event mask. */
#define ZEB_ENQ_BROADCAST 0x1u

/* Declares the process on a facility (completes with the opened message;
   only then does *chan hold the channel number), or shuts *chan down.  A
   server passes its key segments in keysegs. */
ZEB_EXPORT int32_t zeb_dcl_tx_prc(uint8_t *efn, uint16_t *chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                                  uint32_t astprm, const char *facnam, const zeb_str_desc_t *access,
                                  const zeb_old_keysegs_t *keysegs, zeb_old_evt_fn_t evtast, const zeb_old_evtmsk_t *evtmsk,
                                  const void *ignored2, const char *recipient);
ZEB_EXPORT int32_t zeb_dcl_tx_prcw(uint8_t *efn, uint16_t *chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                                   uint32_t astprm, const char *facnam, const zeb_str_desc_t *access,
                                   const zeb_old_keysegs_t *keysegs, zeb_old_evt_fn_t evtast, const zeb_old_evtmsk_t *evtmsk,
                                   const void *ignored2, const char *recipient);
/* Sends (client: to the servers; server: the reply; ZEB_ENQ_BROADCAST: as
   events).  zeb_enq_txw answers exactly as zeb_enq_tx, without waiting. */
ZEB_EXPORT int32_t zeb_enq_tx(uint8_t *efn, uint16_t chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                              uint32_t astprm, const void *buffer, uint16_t length, const zeb_old_evtmsk_t *evtmsk,
                              const void *ignored, const char *recipient);
ZEB_EXPORT int32_t zeb_enq_txw(uint8_t *efn, uint16_t chan, uint32_t flags, zeb_txsb_t *txsb, uintptr_t astadr,
                               uint32_t astprm, const void *buffer, uint16_t length, const zeb_old_evtmsk_t *evtmsk,
                               const void *ignored, const char *recipient);
/* Receives the channel's next message into buffer. */
ZEB_EXPORT int32_t zeb_deq_tx(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb, uintptr_t astadr,
                              uint32_t astprm, void *buffer, uint16_t buflen);
ZEB_EXPORT int32_t zeb_deq_txw(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb, uintptr_t astadr,
                               uint32_t astprm, void *buffer, uint16_t buflen);
/* Commits the client's transaction (completes with its outcome). */
ZEB_EXPORT int32_t zeb_commit_tx(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb,
                                 uintptr_t astadr, uint32_t astprm);
ZEB_EXPORT int32_t zeb_commit_txw(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb,
                                  uintptr_t astadr, uint32_t astprm);
/* Aborts the channel's transaction with a reason. */
ZEB_EXPORT int32_t zeb_abort_tx(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb,
                                uintptr_t astadr, uint32_t astprm, int32_t reason);
ZEB_EXPORT int32_t zeb_abort_txw(uint8_t *efn, uint16_t chan, const void *ignored, zeb_txsb_t *txsb,
                                 uintptr_t astadr, uint32_t astprm, int32_t reason);

/* Once the first declaration switched the older-call mode on, the exported
   zeb_start_tx and zeb_error_text read their arguments as the older call
   set passes them.  These two declarations name the same two entries with
   the older arguments (the library reads whole registers, so that either
   form arrives intact). */

/* Starts a transaction on chan (flags ignored); the time-out text is
   "[days ]hh:mm:ss[.cc]", "mm:ss[.cc]" or "ss[.cc]", NULL or "" for none.
   txsb, when given, gets code 1.  Completes at once. */
ZEB_EXPORT int32_t zeb_old_start_tx(uint16_t chan, uint32_t flags, zeb_txsb_t *txsb, const char *timeout)
    __asm__("zeb_start_tx");

/* The text of an older-style condition code into buf (at most *buflen
   characters, NUL-terminated when shorter); the length copied goes to
   *buflen.  Answers the code of success, as a pointer-sized value. */
ZEB_EXPORT intptr_t zeb_old_error_text(uint32_t code, char *buf, uint16_t *buflen) __asm__("zeb_error_text");

ZEB_END_DECLS

#endif
