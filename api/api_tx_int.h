/* Helpers that the transaction calls (api_tx.cpp) share with the
   broadcasts and channel settings (api_brd.cpp).  Private to api/. */
#ifndef ZEB_API_API_TX_INT_H
#define ZEB_API_API_TX_INT_H

#include "api/api_lib.h"

#include <cstdint>

struct rsc_prc_cntr_t;

/* The process counter block, or a scratch block before the start-up gave
   the process one; never NULL. */
rsc_prc_cntr_t *api__cnt(void);
/* Last calls, start-up (its result not examined), channel range and an
   open slot: ZEB_STS_INVCHANNEL or ZEB_STS_CHANOTOPE. */
ZEB_NODISCARD zeb_status_t api__check_channel(zeb_channel_t channel, api_chan_t **slot);
/* The channel word of an open channel: sequence in bits 16-31. */
uint32_t api__chanword(zeb_channel_t channel);
/* Checks a message format against len and gives the bytes it takes on the
   wire with its NUL (1 for none). */
ZEB_NODISCARD zeb_status_t api__check_format(const char *format, uint32_t len, uint32_t *fmt_bytes);
const char *api__format_text(const char *format);
/* Deflates data into a buffer of the caller's own (free it with
   api__free_compressed); zlib failures are mapped by report_zlib_err. */
ZEB_NODISCARD zeb_status_t api__compress(const void *data, uint32_t len, int32_t level, uint8_t **out,
                                         uint32_t *out_len);
void api__free_compressed(uint8_t *buf);
/* The data and format of a reply or a broadcast: len at most 64000 bytes,
   a format that fits (its bytes with the NUL in *fmt_bytes), no format with
   compressed data, the channel not close pending; data longer than a
   nonzero threshold compressed at level into *packed (NULL: sent as it is;
   freed with api__free_compressed), the bytes to send in *send_len. */
ZEB_NODISCARD zeb_status_t api__pack_data(const api_chan_t *s, const void *data, uint32_t len, const char *format,
                                          uint32_t threshold, int32_t level, uint32_t *fmt_bytes, uint8_t **packed,
                                          uint32_t *send_len);
/* Waits for flow-control credit of direction dir (fct_fctl_t) to send bytes
   on the channel, without waiting when the channel sends without blocking.
   A time-out sets *timed_out; an ACP that is not viable answers
   ZEB_STS_NOACP, as one that is gone.  A credit request made on the way is
   held for the caller's send to carry: a caller that returns without
   sending calls api_release_held_output. */
ZEB_NODISCARD zeb_status_t api__wait_to_send(const api_chan_t *s, zeb_channel_t channel, uint32_t dir,
                                             uint32_t bytes, int32_t timeout_ms, int *timed_out);
/* 1 unless ACCEPT_NOT_ENFORCED is defined. */
int api__accept_enforced(void);

#ifdef ZEB_FAULT_INJECTION
/* Tests: 1 enforced, 0 not, -1 read the setting again. */
void api_test_set_accept_enforced(int enforced);
#endif

#endif
