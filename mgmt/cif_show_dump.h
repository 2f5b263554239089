/* Management views: dump reports, the dump sink and the test faults.
   (Owner: cif_show_dump.cpp.)

   A dump report is the readable picture of one process: a header with the
   build and the machine, then the records of every subsystem field by
   field.  DUMP REQUESTER, SERVER and ACP write it to the command output;
   the exception handler writes it into its diagnostics file when a command
   server or the ACP fails.  Every piece of it goes through one sink
   (runtime/rdm.h), of one of four kinds:
   - file: an open text file (cifshow_dump_sink_file);
   - buffer: collects the text in a memory-manager block of the command
     interface, 2048 bytes at first, doubled until a text fits
     (cifshow_dump_sink_buffer; cifshow_dump_sink_release frees it);
   - callback: a write function of the caller's (cifshow_dump_sink_callback);
   - output: the command output (cifshow_dump_sink_output).
   Each maker also sets the sink's write member, so that the subsystems'
   dump functions, which call sink->write, reach the same kinds.

   Dumps never show secrets: the command history holds masked lines, and
   the field writer masks fields named as passwords or secrets. */
#ifndef ZEB_MGMT_CIF_SHOW_DUMP_H
#define ZEB_MGMT_CIF_SHOW_DUMP_H

#include "zeb/zeb_types.h"
#include "runtime/ddc.h"
#include "runtime/rdm.h"

#include <stdio.h>

/* The first capacity of a buffer sink. */
#define CIFSHOW_DUMP_BUFFER_SIZE 2048u
/* The width of field names in dump lines; raised by 2 per nested record. */
#define CIFSHOW_DUMP_WIDTH 35
/* The longest piece of a record dump that goes into one operator-log entry. */
#define CIFSHOW_DUMP_PART_MAX 2047u
/* The build kit identifier of reports and SHOW VERSION. */
#define CIFSHOW_BUILD_KIT "KIT_20090508_438_52_RUV1"
/* What a masked field shows. */
#define CIFSHOW_DUMP_MASK "********"

ZEB_BEGIN_DECLS

typedef size_t (*cifshow_dump_write_fn_t)(cifshow_dump_sink_t *sink, const char *text);

/* Sink makers: each clears the sink first (format 1, plain text). */
void cifshow_dump_sink_file(cifshow_dump_sink_t *sink, FILE *file);
void cifshow_dump_sink_buffer(cifshow_dump_sink_t *sink);
void cifshow_dump_sink_callback(cifshow_dump_sink_t *sink, cifshow_dump_write_fn_t write, void *user);
void cifshow_dump_sink_output(cifshow_dump_sink_t *sink);
/* Frees a buffer sink's buffer (nothing for the other kinds). */
void cifshow_dump_sink_release(cifshow_dump_sink_t *sink);

/* Writes one text through the sink.  File: the status of knl_write_file;
   buffer: the new used length; callback: its result; output: the text's
   length. */
int64_t cifshow_dump_write(cifshow_dump_sink_t *sink, const char *text);
/* printf onto a sink (one write). */
void cifshow_dump_printf(cifshow_dump_sink_t *sink, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The report's header and body for a process kind (the process roles 1
   command-line program, 2 command server, 3 ACP). */
void cifshow_dump_header(uint32_t process_kind, cifshow_dump_sink_t *sink);
void cifshow_dump_body(uint32_t process_kind, cifshow_dump_sink_t *sink);

/* The field callback of ddc_for_each_field whose user is a sink: one line
   "%*s : %s" per field; nested records under a header line, indented by 2;
   numbers that are 0 and empty strings left out. */
void cifshow_dump_field(const char *name, uint32_t kind, const char *type_name, uint32_t count,
                        ddc_offset_t *value, void *sink);
/* The current width of field names (35 outside a nested record). */
int cifshow_dump_width(void);

/* One record, field by field: to the open file, or without one to the
   operator log as ZEB_STS_DUMPOBJECT entries of at most 2047 characters,
   titled "<type> (part i of n)".  No record: ZEB_STS_INVARGPTR. */
zeb_status_t cifshow_DumpObject(int32_t dtype, const void *record, FILE *file);

/* The operator-log line that a failure's diagnostics are in the file:
   ZEB_STS_COMSRVFAIL in a command server, ZEB_STS_ZEBACPFAIL in the ACP,
   nothing elsewhere (ZEB_STS_OK). */
zeb_status_t cifshow_log_process_dump(const char *file_name);

const char *cifshow_get_build_kit(void);
const char *cifshow_get_build_platform(void);

/* Hands the header, the body and the log line to the exception handler. */
zeb_status_t cifshow_dump_first_call(void);

/* Workers: DUMP REQUESTER / SERVER / ACP, _RAISE, _TEST NOMEMORY.  Each
   runs only in the node's UNSUPPORTED mode, or with /UNSUPPORTED typed by
   an operator of this node; otherwise ZEB_STS_CMDRESDEV. */
void cifshow_dump_process(void);
void ciftest_raise(void);
void ciftest_nomemory(void);
/* Worker of DUMP SYSBROWSER ROUTER or BACKEND in the ACP (UNSUPPORTED mode
   or an operator's /UNSUPPORTED; otherwise a notice and nothing else). */
void cifconf_dump_sysbrowser(void);

ZEB_END_DECLS

#endif
