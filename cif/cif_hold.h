/* A command that waits for the ACP's answers on an application channel
   without holding the command server's loop.

   The worker of such a command (SET TRANSACTION, the information samples)
   makes its request of the application interface and hands the channel to
   cifhold_wait.  In the command server the current request is put aside
   as a held call (cif_apichan.h: the same list, time-out and clean-ups as
   the API verbs' held calls) and the server goes on serving other
   requests and events; each answer that arrives on the channel is given
   to `message` with the request current again, and `end` runs once when
   the wait is over.  When the request is still current after `end` (it
   did not start another wait) it gets its final reply with its latest
   status.

   Without a current request (a process that runs commands for itself, the
   tests) the same routines run in a plain wait, back to back, before
   cifhold_wait returns. */
#ifndef ZEB_CIF_HOLD_H
#define ZEB_CIF_HOLD_H

#include "zeb/zeb.h"

#include <stdint.h>

ZEB_BEGIN_DECLS

typedef struct cifhold_ops_t {
    /* One message of the channel (its data cut to the buffer).  1: the wait
       is over (`end` follows with ZEB_STS_OK); 0: more are awaited. */
    int (*message)(void *ctx, const zeb_msgsb_t *sb, const char *data, uint32_t len);
    /* The wait is over: ZEB_STS_OK after `message` said so; the receive's
       failure or ZEB_STS_TIMOUT when no message came in time (the channel
       is closed then); gone = 1 when the requester went away (the channel
       is closed, the request is no longer current and nothing may be
       written).  Owns ctx from here on. */
    void (*end)(void *ctx, zeb_status_t status, int gone);
} cifhold_ops_t;

/* Waits for the channel's messages, at most timeout_ms between two of
   them (-1: no limit).  Returns at once in the command server, after the
   wait otherwise.  A failure to set the wait up is passed to `end`. */
void cifhold_wait(zeb_channel_t channel, int32_t timeout_ms, const cifhold_ops_t *ops, void *ctx);

/* Waits set up and not yet over (for tests and the dumps). */
uint32_t cifhold_waiting_count(void);

ZEB_END_DECLS

#endif
