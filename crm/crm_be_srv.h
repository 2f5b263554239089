/* Back end, messages to and from servers: what crm_be_srv.cpp offers the
   folder besides its declarations in crm_int.h.  Private to crm/.  (Owner:
   crm_be_srv.cpp.) */
#ifndef ZEB_CRM_CRM_BE_SRV_H
#define ZEB_CRM_CRM_BE_SRV_H

#include "crm/crm_int.h"

#include <cstdint>

/* Offsets of the 64-byte header of a message to a server (api_acp2app_msg_t)
   as the back end fills it. */
#define CRMBE_SRV_MSG_HDR_LEN 64u
/* Data of an accepted or rejected message: the status, then reasons. */
#define CRMBE_SRV_OUTCOME_LEN 8u
/* A held accepted message: header and its 8 data bytes. */
#define CRMBE_HELD_COMMIT_LEN (CRMBE_SRV_MSG_HDR_LEN + CRMBE_SRV_OUTCOME_LEN)

ZEB_BEGIN_DECLS

/* The server's reply once its TKB is known: body is the reply event's
   body (api_reply_hdr_t, format text with its NUL, data) of len bytes.
   crmbe_cb_reply_from_server finds the TKB and calls it. */
void crmbe_reply_from_tkb(crm_tx_kr_block *tkb, const void *body, uint32_t len);

ZEB_END_DECLS

#endif
