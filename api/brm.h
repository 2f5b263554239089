/* Broadcast event routing in the ACP (subsystem brm, 21): user events that
   applications broadcast and the ZEB events the ACP raises travel from one
   role of a facility to the applications of another, as queries of
   dispatch code 3 that expect no answer; routers pick the destination
   nodes by the event masks of their declared channels, and each
   destination ACP hands the event to its matching local channels.
   (Owner: brm.cpp, brm_v2.cpp.)  Everything runs in the ACP's event loop. */
#ifndef ZEB_API_BRM_H
#define ZEB_API_BRM_H

#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include <cstddef>
#include <cstdint>

struct ddc_marshal_operation_t;

struct ncf_fdb_t;
struct ncf_ndb_t;

/* Record types of subsystem brm (120 x 21 + ordinal). */
enum brm_dtype_t : int32_t {
    brm_dt_routing_info = 2521, /* brm_routing_info_t */
    brm_dt_v3_message = 2522,   /* brm_v3_message_t */
    brm_dt_v2_message = 2523,   /* brm_v2_message_t */
};

/* Roles of source and target. */
#define BRM_ROLE_FE 0u
#define BRM_ROLE_TR 1u
#define BRM_ROLE_BE 2u

/* Routing flags (brm_routing_info_t, 32 bits).  Bits 7 to 28 are never
   set; a received broadcast with any of them is refused. */
enum brm_routing_info_t : uint32_t {
    brm_backend_to_backend = 0x01,
    brm_backend_to_all_routers = 0x02,
    brm_router_to_all_backends = 0x04,
    brm_router_to_all_frontends = 0x08,
    brm_frontend_to_router = 0x10,
    brm_frontend_to_frontend = 0x20,
    brm_data_is_compressed = 0x40,
};
#define BRM_ROUTING_UNUSED_BITS 0x1FFFFF80u /* bits 7 to 28 */

/* Message types of broadcast events (zeb_msg_type_t). */
#define BRM_MT_ZEB_EVENT 5u
#define BRM_MT_USER_EVENT 6u
/* The highest event number a broadcast may carry. */
#define BRM_MAX_EVTNUM 250u
#define BRM_RECIP_SIZE 32u

/* A broadcast between ACPs (44 bytes, little-endian), then the event data:
   the format text with its NUL padded to a multiple of 4 bytes, then the
   data bytes. */
struct brm_v3_message_t {
    uint32_t routing;      /* brm_routing_info_t */
    uint32_t event_number; /* 0 to 250 */
    char recip_spec[BRM_RECIP_SIZE]; /* wildcard pattern, NUL-padded; "*" for ZEB events */
    uint16_t message_type; /* 5 ZEB event, 6 user event */
    uint16_t padding;
};
static_assert(sizeof(brm_v3_message_t) == 44);
static_assert(offsetof(brm_v3_message_t, recip_spec) == 8 && offsetof(brm_v3_message_t, message_type) == 40);
#define BRM_V3_HDR_LEN 44u

/* The broadcast of peers of the older protocol (64 bytes), then the data
   (no format text). */
struct brm_v2_message_t {
    uint8_t v2_type;         /* 0 FE to router, 1 BE to router, 2 router to BEs, 3 router to FEs */
    uint8_t v2_evt_mask[16]; /* bit n mod 8 of byte n / 8 for event n (below 128) */
    uint8_t v2_pad[3];
    uint32_t v2_evt_sts;     /* 1 in the messages we make */
    uint32_t v2_evtnam_len;  /* at most 32 */
    char v2_evtnam[BRM_RECIP_SIZE]; /* recipient name, empty for "*" */
    uint32_t v2_data_len;
};
static_assert(sizeof(brm_v2_message_t) == 64);
static_assert(offsetof(brm_v2_message_t, v2_evt_sts) == 20 && offsetof(brm_v2_message_t, v2_evtnam_len) == 24 &&
              offsetof(brm_v2_message_t, v2_evtnam) == 28 && offsetof(brm_v2_message_t, v2_data_len) == 60);
#define BRM_V2_HDR_LEN 64u

/* A link holding more write buffers than this is skipped by broadcasts. */
#define BRM_MAX_LINK_XBUFS 150u
/* The discard messages of the operator log come at most once in this many
   seconds (one limit for both). */
#define BRM_DISCARD_LOG_SECS 10

/* What this ACP's broadcast router did, for tests and dumps. */
struct brm_stats_t {
    uint64_t created;       /* broadcasts created here (user and ZEB events) */
    uint64_t sent_nodes;    /* destination nodes a broadcast went to */
    uint64_t blocked_nodes; /* destination nodes skipped for their link's write buffers */
    uint64_t received;      /* broadcasts that came from other nodes */
    uint64_t refused;       /* received broadcasts that failed the check */
    uint64_t routed;        /* received broadcasts routed on as router */
    uint64_t delivered;     /* events handed to local channels */
    uint64_t lost;          /* events not handed to a local channel (its queue, memory) */
    uint64_t dropped_app;   /* application broadcasts dropped (no facility, a refused
                               request, a server of a shadow key range) */
    uint64_t log_lines;     /* discard and refusal lines written to the operator log */
};

ZEB_BEGIN_DECLS

/* Every role but application: the record types and nothing else (the
   message table is the runtime's). */
zeb_status_t brm_first_call(void);
/* ACP start-up: the listeners of application broadcasts (API events 7 and
   18) and of the network events that become ZEB events, the query handler
   of dispatch code 3 and the query context.  Running it again changes
   nothing. */
zeb_status_t brm_first_call_as_acp(void);

/* Creates a broadcast from this node's role src to the facility's nodes of
   role dst and sends it.  data (len bytes, len 0 for none) starts with the
   format text and its NUL; option bit 0 marks the data as compressed.
   ZEB_STS_OK also when no node was there to take it; ZEB_STS_INVBUFLEN for
   data without a format text or too long; ZEB_STS_BADPARAM for roles or a
   message type out of range. */
zeb_status_t brm_create_eventEx(ncf_fdb_t *p_fdb, uint32_t src, uint32_t dst, uint32_t evtnum, const char *rcpnam,
                                const void *data, uint32_t len, uint32_t msgtype, uint32_t option);

/* One event to one local channel (the 64-byte header and the data);
   option bit 0 sets the compressed flag. */
zeb_status_t brm_create_channel_eventEx(ncf_fdb_t *p_fdb, uint32_t chan, uint32_t ipchdl, uint32_t evtnum,
                                        uint32_t client, const void *data, uint32_t len, uint32_t msgtype,
                                        uint32_t option);

/* Sends a broadcast (header and data_len bytes after it) to the
   NULL-ended node list; the own node among them is served here. */
zeb_status_t brm_query(ncf_ndb_t *const *nodes, const brm_v3_message_t *msg, uint32_t data_len, ncf_fdb_t *p_fdb);

/* A broadcast that came from node p_ndb (the query handler's work):
   checked, then routed on (router) or delivered to the local channels.
   ZEB_STS_OK, or BRM_STS_FAIDELBRO when it was refused. */
zeb_status_t brm_qrm_query_handler(const void *msg, uint32_t len, ncf_ndb_t *p_ndb, ncf_fdb_t *p_fdb);

/* Conversions from and to the older protocol's form (brm_v2.cpp).  From:
   *out_len in is the buffer's size, out the converted length; a message
   that cannot be converted (short, name too long, type above 3, no event
   bit, data beyond the message or the buffer) gives BRM_STS_FAIDELBRO and
   *out_len 0.  To: the same contract. */
zeb_status_t brm_convert_from_v2(const void *msg, uint32_t len, int swapped, void *out, uint32_t *out_len);
zeb_status_t brm_convert_to_v2(const void *msg, uint32_t len, int swapped, void *out, uint32_t *out_len);
/* The same for a peer of another representation (op its conversion, NULL
   for our own): the data after the format text are first laid out by the
   text in the peer's layout, as brm_marshall_out does for current peers. */
zeb_status_t brm_convert_to_v2_laid_out(const void *msg, uint32_t len, int swapped, ddc_marshal_operation_t *op,
                                        void *out, uint32_t *out_len);

/* The query manager's marshaller of outgoing broadcasts (record type
   brm_dt_v3_message): to a peer of another representation (op not NULL)
   the header by its type, the format text as it is, and the data after it
   converted as the format text describes them (data it does not describe
   go unchanged).  Bytes written to out (at most cap), or 0 to leave the
   body to the manager (no conversion, or a body shorter than a header). */
uint32_t brm_marshall_out(const void *msg, uint32_t len, void *out, uint32_t cap, ddc_marshal_operation_t *op,
                          ncf_ndb_t *p_ndb);

const brm_stats_t *brm_get_stats(void);

#ifdef ZEB_FAULT_INJECTION
/* Test builds: the rotation counter, and the node list the last send gave
   the query manager (NULL-ended, valid until the next send). */
uint32_t brm_test_rotation(void);
ncf_ndb_t *const *brm_test_last_sent(void);
void brm_test_reset_stats(void);
#endif

ZEB_END_DECLS

#endif
