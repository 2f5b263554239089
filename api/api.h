/* Application interface, ACP side: the messages the ACP sends to an
   application (api_acp2app_msg_t) and the calls other subsystems make to
   send them.  (Owner: api_acp.cpp.) */
#ifndef ZEB_API_API_H
#define ZEB_API_API_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"

#include <cstddef>
#include <cstdint>

struct ncf_fdb_t;

/* Event codes of subsystem api (14) that exist so far. */
enum api_evt_t : uint32_t {
    API_EVT_ACP2APP_MSG = 1,
    API_EVT_REQ2ACP_OPEN = 2,
    API_EVT_REQ2ACP_CLOSE = 3,
    API_EVT_SRV2ACP_OPEN = 14,
    API_EVT_SRV2ACP_CLOSE = 15,
    API_EVT_APP2ACP_SET = 22, /* managed-object set request (rsc_api_set_partition for partitions) */
};

/* Message types (zeb_msg_type_t) sent so far. */
#define API_MT_ZEB_EVENT 5u
#define API_MT_OPENED 9u
#define API_MT_CLOSED 10u

/* Header of every message from the ACP to an application (64 bytes,
   little-endian), followed by msglen bytes of data. */
struct api_acp2app_msg_t {
    uint16_t chan;
    uint16_t chan_seq;
    uint32_t fac_id;
    uint32_t msgtype;
    uint32_t usrhdl;
    uint32_t msglen;
    uint32_t tid[7];
    uint32_t evtnum;
    uint32_t kr_id;
    uint32_t first_kr_enq;
    uint32_t compressed;
};
static_assert(sizeof(api_acp2app_msg_t) == 64, "api_acp2app_msg_t is 64 bytes");
#define API_STATUS_MSG_LEN 72u  /* status at 64, reason at 68 */
#define API_OPENED_MSG_LEN 80u  /* + counter page at 72, slot at 76 */

ZEB_BEGIN_DECLS

/* The channel word of a request carries the channel number in bits 0-15
   and the channel sequence in bits 16-31; both go back in the answer. */
ZEB_NODISCARD zeb_status_t api_send_opened_msg(uint32_t chan, uint32_t server_kind, uint32_t ipchdl,
                                               ncf_fdb_t *p_fdb, uint32_t page, uint32_t slot, zeb_status_t sts);
/* p_fdb may be NULL (facility id 0). */
ZEB_NODISCARD zeb_status_t api_send_closed_msg(uint32_t chan, uint32_t server_kind, uint32_t ipchdl,
                                               ncf_fdb_t *p_fdb, zeb_status_t sts);
/* A ZEB event to one declared channel (type 5, evtnum set, no data). */
zeb_status_t brm_create_channel_event(ncf_fdb_t *p_fdb, uint32_t chan, uint32_t ipchdl, uint32_t evtnum,
                                      uint32_t client, const void *data, uint32_t len, uint32_t msgtype);

/* A broadcast event from this node's role src (0 front end, 1 router, 2
   back end) to the facility's nodes of role dst, recipient rcpnam ("*" or
   NULL for every receiver), data of len bytes (format text first), message
   kind msgtype (5: ZEB event).  The broadcast router that carries it to the
   other nodes' channels comes with the application interface; until then
   the event is traced and counted. */
zeb_status_t brm_create_event(ncf_fdb_t *p_fdb, uint32_t src, uint32_t dst, uint32_t evtnum, const char *rcpnam,
                              const void *data, uint32_t len, uint32_t msgtype);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: events raised by brm_create_event since the last reset, by
   event number (0 to 255), and the data of the last one. */
uint32_t api_test_brm_count(uint32_t evtnum);
const void *api_test_brm_last(uint32_t *len);
void api_test_brm_reset(void);
/* Test builds: every message to an application goes to fn instead of the
   local message layer (NULL: sent again). */
typedef void (*api_test_capture_fn_t)(uint32_t ipchdl, const void *msg, uint32_t len);
void api_test_set_capture(api_test_capture_fn_t fn);
#endif

ZEB_END_DECLS

#endif
