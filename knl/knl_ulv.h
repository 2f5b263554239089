/* Kernel: the Ulvorn transport.  (Owner: knl_ulv.cpp.)

   The Ulvorn protocol family does not exist on this platform.  Its loading
   answers "not loaded", so the network first call leaves it out of the
   preference slots and every caller takes its TCP/IP path; the listen and
   connect entries answer KNL_STS_REFUSED (severity F) with the texts the
   operators know, an incoming Ulvorn connect cannot happen (-1), and the
   node-name services of the protocol know no node.  No Ulvorn byte is ever
   built, sent or received.

   Everything here runs under glo_zeb_lock. */
#ifndef ZEB_KNL_KNL_ULV_H
#define ZEB_KNL_KNL_ULV_H

#include "zeb/zeb_types.h"
#include "knl/knl_net.h"

/* Address family and protocol number of the family (for traces). */
#define KNL_ULV_AF 12
#define KNL_ULV_PROTO 1

/* A node as the protocol's node look-ups describe it: name, address type
   (0), address length and the address bytes in the protocol's own order.
   In-process only. */
typedef struct knl_ulv_nodeent_t {
    const char *n_name;
    uint16_t n_addrtype;
    uint16_t n_length;
    const uint8_t *n_addr;
} knl_ulv_nodeent_t;

ZEB_BEGIN_DECLS

/* Loads the protocol once per process: here it always answers 0 (not
   loaded, traced "NET:WSAEnumProtocols() Ulvorn not found") and sets the
   node counter knlnet_gza_enabled to 0.  Later calls give the same answer
   without tracing again. */
int load_gza(void);
/* 1 when load_gza found the protocol (never here). */
int knl_net_gza_loaded(void);

/* Opens an Ulvorn listener on the handle: counts knlnet_init_gza, traces
   "NET:knl_net_init_gza Connection failed due to GZA not enabled" and
   returns KNL_STS_REFUSED (severity F); the handle is not touched. */
ZEB_NODISCARD zeb_status_t knl_net_init_gza(IO_HANDLE *io);
/* Starts an outgoing Ulvorn connect: counts knlnet_connect_gza, sets the
   handle's prot to knl_net_phv, traces "NET: Connection failed due to GZA
   not enabled" and returns KNL_STS_REFUSED (severity F). */
ZEB_NODISCARD zeb_status_t knl_connect_gza(IO_HANDLE *io);
/* Accepts an incoming Ulvorn connect: *read_connect_data = 0, traced, -1
   (there is no Ulvorn listener to accept on). */
int32_t knl_net_connect_ind_gza(IO_HANDLE *io, IO_HANDLE *listener, int32_t *read_connect_data);
/* Handler of KNL_NET_GZA_CRDY_ACC (12), also registered for 11 and 13: no
   Ulvorn connect is ever started, so an event here is only traced. */
void knl_net_gza_crdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);

/* Traces optional data while tracing is on: the title, "FROM PID: %d SIZE
   %d (MAX 40 BYTES)", then per row of up to `width` bytes one line of "%4x"
   per byte and one of "   %c" per byte ('.' for a byte that is not
   printable).  At most 40 bytes are shown. */
void dump_TRACE(int32_t count, const void *data, int32_t width, const char *title);
/* The guard of the probe socket: always 1 (handle the exception). */
int knl_net_gza_probe_filter(void *exception_info);

/* The protocol's node-name services (there is no protocol library here):
   the local node's name, NULL; a node by name or by address, NULL. */
const char *knl_ulv_getnodename(void);
const knl_ulv_nodeent_t *knl_ulv_getnodebyname(const char *name);
const knl_ulv_nodeent_t *knl_ulv_getnodebyaddr(const uint8_t *addr, int32_t len, int32_t family);

#ifdef ZEB_FAULT_INJECTION
/* Tests: forget the loading, so that load_gza runs (and traces) again. */
void knl_ulv_test_reset(void);
#endif

ZEB_END_DECLS

#endif
