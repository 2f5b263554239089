/* DUMP JOURNAL: the worker, its step listener and the helpers its tests
   call.  (Owner: cif_jdump.cpp.) */
#ifndef ZEB_CIF_CIF_JDUMP_H
#define ZEB_CIF_CIF_JDUMP_H

#include "zeb/zeb_types.h"

#include <cstddef>
#include <cstdint>

/* The cif event that carries a dump from one step to the next; its data is
   the dump's 32-bit handle (never a pointer). */
#define CIF_EVT_DUMP_JOURNAL 20u

/* At most this many dumps run at once in one process; one more is refused
   (ZEB_STS_TOOMANYOBJ) before it opens anything. */
#define CIFJNL_MAX_DUMPS 32u
/* /MESSAGE_NUMBER takes at most this many numbers; more are refused. */
#define CIFJNL_MAX_MSG_NUMBERS 100u

ZEB_BEGIN_DECLS

/* The worker (command server, direct, not logged).  It reads its qualifiers,
   opens the node's journal and, with a current request, puts the request
   aside and goes on in steps of ten records on the cif event; without one
   (a process that runs commands for itself) it runs every step at once. */
void cifjournal_dump_journal(void);

/* Registers cifjnl_interruptible_dump for subsystem cif, event 20; a second
   call changes nothing. */
zeb_status_t cifjnl_register_dump_event(void);
/* One step of the dump whose handle the data holds; a handle of no running
   dump is passed over. */
void cifjnl_interruptible_dump(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* Dumps running in this process. */
uint32_t cifjnl_dumps_running(void);

/* The record-class bit of a /RECORD_CLASS or /FINAL_STATE keyword (upper
   case, abbreviations as the command takes them); 0 when it names none. */
uint32_t cifjnl_record_class_bit(const char *keyword);
/* One hex-dump line of at most 16 bytes from *cursor (with *left bytes
   left; both move on), its first byte's offset *offset (moves on): offset,
   bytes, their characters and "\n". */
void cifjnl_hex_dump_line(char *out, size_t size, uint32_t *offset, const uint8_t **cursor, uint32_t *left);
/* Name of a key-segment field type; "?" for a number without one. */
const char *cifjnl_segment_type_name(uint32_t type);

ZEB_END_DECLS

#endif
