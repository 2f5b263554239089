/* Kernel: the exception handler and its error log.  (Owner: knl_exc.cpp.)

   In the product's own processes (every role but the application) the
   handler catches two kinds of failure and writes down what can be known:
   - raised exceptions (bugcheck 0xE0000000, assertion 0xE0000001, fatal
     error 0xE0000002), through the kernel's exception hook: after
     knl_raise_exception has written its line, the hook runs the filter and
     returns, and the raiser aborts;
   - hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL), caught with
     sigaction on an alternate stack: the filter runs, the signal's default
     action is restored and the signal raised again, so the process ends by
     that signal (and dumps core where the system is set to).
   A fatal error gets the brief report (its text, on the terminal); every
   other exception the full report, written to "./zeb_error.log" in the
   current directory, rotated over ten generations ("./zeb_error0.log" to
   "./zeb_error9.log", next index in "./zebindx.dat"), created 0600 with
   O_EXCL|O_NOFOLLOW.

   The handler formats into stack buffers and writes with write(2); it only
   leaves that discipline for the parts that are documented to run last
   (the subsystems' dump and the kernel's last call), under a watchdog that
   ends the process by its signal should they hang. */
#ifndef ZEB_KNL_KNL_EXC_H
#define ZEB_KNL_KNL_EXC_H

#include "zeb/zeb_types.h"
#include "runtime/rdm.h" /* cifshow_dump_sink_t */

/* Exception codes of hardware faults (raised codes are in knl/knl.h). */
#define KNL_EXC_DATATYPE_MISALIGNMENT 0x80000002u
#define KNL_EXC_BREAKPOINT 0x80000003u
#define KNL_EXC_SINGLE_STEP 0x80000004u
#define KNL_EXC_ACCESS_VIOLATION 0xC0000005u
#define KNL_EXC_IN_PAGE_ERROR 0xC0000006u
#define KNL_EXC_ILLEGAL_INSTRUCTION 0xC000001Du
#define KNL_EXC_NONCONTINUABLE 0xC0000025u
#define KNL_EXC_INVALID_DISPOSITION 0xC0000026u
#define KNL_EXC_ARRAY_BOUNDS_EXCEEDED 0xC000008Cu
#define KNL_EXC_FLT_DENORMAL_OPERAND 0xC000008Du
#define KNL_EXC_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define KNL_EXC_FLT_INEXACT_RESULT 0xC000008Fu
#define KNL_EXC_FLT_INVALID_OPERATION 0xC0000090u
#define KNL_EXC_FLT_OVERFLOW 0xC0000091u
#define KNL_EXC_FLT_STACK_CHECK 0xC0000092u
#define KNL_EXC_FLT_UNDERFLOW 0xC0000093u
#define KNL_EXC_INT_DIVIDE_BY_ZERO 0xC0000094u
#define KNL_EXC_INT_OVERFLOW 0xC0000095u
#define KNL_EXC_PRIV_INSTRUCTION 0xC0000096u
#define KNL_EXC_STACK_OVERFLOW 0xC00000FDu

/* Error-log file names, relative to the current directory. */
#define KNL_EXC_ERROR_LOG "./zeb_error.log"
#define KNL_EXC_INDEX_FILE "./zebindx.dat"
#define KNL_EXC_GENERATIONS 10
/* Frames of the stack trace. */
#define KNL_EXC_MAX_FRAMES 100

/* What is known of one exception.  Raised exceptions carry three
   parameters: the text, the source file (pointers) and the line.  An access
   violation carries two: 1 for a write (else a read) and the address. */
typedef struct knl_exception_info_t {
    uint32_t code;
    uint32_t nparams;
    uintptr_t address; /* the instruction, or the raiser's return address */
    uintptr_t params[3];
} knl_exception_info_t;

/* The failing thread's instruction, frame and stack pointers. */
typedef struct knl_exception_context_t {
    uintptr_t ip;
    uintptr_t fp;
    uintptr_t sp;
} knl_exception_context_t;

typedef struct knl_exception_pointers_t {
    const knl_exception_info_t *record;
    const knl_exception_context_t *context;
} knl_exception_pointers_t;

/* Services of the layers above that the report includes when they are
   there; any of them may be NULL.  The dump writers receive a sink that
   writes to the open error log. */
typedef struct knl_exc_services_t {
    /* process dump header: title, host, node, time, build, OS, process */
    void (*dump_header)(uint32_t role, cifshow_dump_sink_t *sink);
    /* every subsystem's dump of its records; flushes the log buffers.  Without
       it the report ends with the raw memory dump and its note. */
    void (*dump_body)(uint32_t role, cifshow_dump_sink_t *sink);
    /* the operator-log note that diagnostics were written to the file */
    void (*log_process_dump)(const char *file_name);
    /* the build kit identifier ("Build class") */
    const char *(*build_kit)(void);
    /* the command server's last call, run in role 2 after the report */
    void (*comserv_last_call)(void);
} knl_exc_services_t;

ZEB_BEGIN_DECLS

/* Installs the handler in the product's own processes (role other than 0);
   an application keeps its own signal handling.  Run by the kernel's first
   call; ZEB_STS_OK also when there is nothing to install. */
ZEB_NODISCARD zeb_status_t knl_exc_first_call(void);

/* Installs the hook and the signal handlers whatever the role (the first
   call's work; tests call it directly).  Precomputes what the handler
   needs: program and library paths, processor data, the time zone.
   Again after a fork (or a change of directory) is harmless. */
ZEB_NODISCARD zeb_status_t knl_exc_install(void);
/* Removes the hook and restores the signal actions found at install. */
void knl_exc_uninstall(void);

/* The services of the layers above (copied; NULL removes them). */
void knl_exc_set_services(const knl_exc_services_t *services);

/* Writes the report of one exception (brief for a fatal error, else full),
   runs the last calls, and returns 0 so that the exception goes on to the
   system's handling, which ends the process. */
int knl_exception_filter(const knl_exception_pointers_t *pointers);

/* The exception's text in a static buffer (overwritten by the next call). */
const char *knl_exception_text(const knl_exception_info_t *record);

/* Writes the stack trace of the failing thread to fd: the program's and the
   library's paths, then one line per frame from the failing instruction on,
   at most KNL_EXC_MAX_FRAMES. */
void NtStackTrace(int fd, const knl_exception_context_t *context);

ZEB_END_DECLS

#endif
