// Dump reports, the dump sink and the development commands that fail a
// process on purpose (_RAISE, _TEST NOMEMORY).
//
// The sink is the runtime's (runtime/rdm.h): every subsystem's dump calls
// sink->write, so each maker here points write at the one router below,
// and the kind is told by which member is set.  A report written by the
// exception handler runs on the failing thread: the header formats into
// stack buffers and asks nothing of the network layer.
#include "mgmt/cif_show_dump.h"

#include "cif/cdu.h"
#include "cif/cif.h"
#include "cif/cif_command.h"
#include "cif/cif_lnk.h"
#include "cif/cif_out.h"
#include "crm/crm.h"
#include "jnl/jam.h"
#include "knl/knl.h"
#include "knl/knl_dump.h"
#include "knl/knl_exc.h"
#include "knl/knl_file.h"
#include "knl/knl_lock.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "ncf/ncf.h"
#include "ncf/quo.h"
#include "rsc/rsc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/env_sbs.h"
#include "runtime/err.h"
#include "runtime/rdm_dump.h"
#include "runtime/rdm_emgy.h"

#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Column at which field names end, shared by every field dump in the process. Nested records widen
// it by 2 while their fields are walked and then put it back, so each += in cifshow_dump_field
// needs its matching -=, or all later lines stay shifted.
int cifshow__width = CIFSHOW_DUMP_WIDTH;

// Default writer of every sink. Subsystems hold only the sink and call sink->write, so this sends
// their text back to cifshow_dump_write, which picks the real target. The result is the length of
// this text whatever the target returned, and 0 for null.
size_t cifshow__route(cifshow_dump_sink_t *sink, const char *text)
{
    (void)cifshow_dump_write(sink, text);
    return text != nullptr ? std::strlen(text) : 0;
}

// Common start of the four makers. It wipes the sink without freeing anything, so a buffer sink
// must be released before its structure is set up again.
void cifshow__clear(cifshow_dump_sink_t *sink)
{
    *sink = cifshow_dump_sink_t{};
    sink->format = 1;
    sink->write = cifshow__route;
}

// Appends to a buffer sink, doubling the block until the text and its NUL
// fit; what was collected is kept.
int64_t cifshow__append(cifshow_dump_sink_t *sink, const char *text)
{
    size_t len = std::strlen(text);
    // The invariant is used < size, since the NUL is stored but not counted. With size 100, used
    // 90 and a text of 15, 16 bytes are needed and 10 are left, so the block doubles to 200, where
    // 110 are free.
    if (sink->size - sink->used < len + 1) {
        size_t size = sink->size != 0 ? sink->size : CIFSHOW_DUMP_BUFFER_SIZE;
        while (size - sink->used < len + 1)
            size *= 2;
        auto *grown = static_cast<char *>(RDM_MALLOC(env_sbs_cif, size));
        // The old block is copied and freed before the new text is added, so text must not point
        // into the sink's own buffer.
        std::memcpy(grown, sink->buffer, sink->used);
        grown[sink->used] = '\0';
        RDM_FREE(env_sbs_cif, sink->buffer);
        sink->buffer = grown;
        sink->size = size;
    }
    std::memcpy(sink->buffer + sink->used, text, len + 1);
    sink->used += len;
    // The result is the total collected so far, not the length of this piece.
    return (int64_t)sink->used;
}

// "Thu Dec 17 13:01:15 2026\n" for now.
void cifshow__now_text(char *out, size_t size)
{
    char text[64] = "";
    time_t t = std::time(nullptr);
    struct tm tmv;
    if (knl_localtime_r(&t, &tmv) == nullptr || knl_asctime_r(&tmv, text) == nullptr)
        std::snprintf(text, sizeof text, "%lld\n", (long long)t);
    std::snprintf(out, size, "%s", text);
}

// Fields whose values are credentials: shown masked, whatever they hold.
bool cifshow__secret_name(const char *name)
{
    static constexpr const char *secret_words[] = {"password", "passwd", "secret", "credential", "open_string"};
    char lower[DDC_MAX_TEXT];
    size_t i = 0;
    // The bound keeps one byte for the NUL, so a name longer than the array is compared by its
    // leading part.
    for (; name[i] != '\0' && i + 1 < sizeof lower; i++)
        lower[i] = (char)std::tolower((unsigned char)name[i]);
    lower[i] = '\0';
    for (const char *w : secret_words)
        if (std::strstr(lower, w) != nullptr)
            return true;
    return false;
}

// Types that a dump writes as one value (states, identities, times): their
// text form says more than their fields would.
constexpr const char *cifshow__one_value_types[] = {
    "ncf_ev_t",
    "rsc_prt_ps_t",
    "rsc_prt_failover_policy_t",
    "rsc_krb_state_t",
    "rsc_req_sts_t",
    "rsc_evt_array_t",
    "rsc_krb_event_t",
    "rsc_ppb_event_t",
    "crm_kr_state_t",
    "crm_be_tx_state_t",
    "crm_tx_kr_server_state_t",
    "crm_invocation_t",
    "crm_fe_tx_state_t",
    "crm_tr_tx_state_t",
    "crm_tr_fe_notified_state_t",
    "crm_rqm_t",
    "crm_rec_next_tx_state_t",
    "crm_ctr_class_t",
    "crm_zeb_tid_t",
    "knl_net_full_id_t",
    "quo_role_quorum_state_t",
    "tim_timblk_t",
};

// Exact, case-sensitive match. A type left off the list is opened field by field when its
// descriptor is known.
bool cifshow__one_value_type(const char *type_name)
{
    for (const char *t : cifshow__one_value_types)
        if (std::strcmp(t, type_name) == 0)
            return true;
    return false;
}

// Tells which kinds have their zero values left out of a dump. The range test depends on the
// numeric order of the DDC_DTYPE codes: every kind up to DDC_DTYPE_SW counts as a number.
bool cifshow__is_number(uint32_t kind)
{
    return kind <= DDC_DTYPE_SW || kind == DDC_DTYPE_SQ || kind == DDC_DTYPE_UQ;
}

// Development commands: the node's UNSUPPORTED mode, or /UNSUPPORTED typed
// by an operator at this node.  A remote or web request cannot switch it
// for one command.
bool cifshow__development_allowed(void)
{
    if (ciflink_unsupported_allowed("UNSUPPORTED") != 0)
        return true;
    (void)cif_signal(ZEB_STS_CMDRESDEV);
    return false;
}

// This and the next three functions give the exception layer the signatures its service table
// expects; cifshow_dump_first_call installs them.
void cifshow__services_header(uint32_t role, cifshow_dump_sink_t *sink)
{
    cifshow_dump_header(role, sink);
}

void cifshow__services_body(uint32_t role, cifshow_dump_sink_t *sink)
{
    cifshow_dump_body(role, sink);
}

void cifshow__services_log(const char *file_name)
{
    (void)cifshow_log_process_dump(file_name);
}

const char *cifshow__services_kit(void)
{
    return cifshow_get_build_kit();
}

// Common path of the verb routines: perform_in runs the worker at the given place, and its result
// becomes the latest status as well as the return value.
zeb_status_t cifshow__verb(uint32_t place, cif_worker_t worker, int no_log)
{
    cif_set_latest_status(perform_in(place, worker, CIF_MODE_DIRECT, no_log));
    return cif_latest_status();
}

// A fault the platform reports as an access violation: a store into a
// page that may not be written.
[[noreturn]] void cifshow__access_violation(void)
{
    // PROT_NONE forbids all access to the page, so the store below must fault. The volatile access
    // keeps the compiler from dropping a store whose result is never read.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED)
        *static_cast<volatile int *>(page) = 1;
    // Without the page, the signal itself.
    (void)std::raise(SIGSEGV);
    // Reached if the raised signal is handled and returns; the function is declared noreturn, so
    // it may not fall off its end.
    std::abort();
}

} // namespace

// ---- the sink ------------------------------------------------------------------------

void cifshow_dump_sink_file(cifshow_dump_sink_t *sink, FILE *file)
{
    // The sink borrows the file: nothing here closes it, and release leaves it alone.
    cifshow__clear(sink);
    sink->file = file;
}

// Collects the text in memory. The block is non-null and terminated from the start, so the buffer
// can be read as a string even if nothing is written. The caller must end with
// cifshow_dump_sink_release.
void cifshow_dump_sink_buffer(cifshow_dump_sink_t *sink)
{
    cifshow__clear(sink);
    sink->buffer = static_cast<char *>(RDM_MALLOC(env_sbs_cif, CIFSHOW_DUMP_BUFFER_SIZE));
    sink->buffer[0] = '\0';
    sink->size = CIFSHOW_DUMP_BUFFER_SIZE;
}

void cifshow_dump_sink_callback(cifshow_dump_sink_t *sink, cifshow_dump_write_fn_t write, void *user)
{
    cifshow__clear(sink);
    // With a null callback the router stays in place, and the sink then behaves like an output
    // sink.
    if (write != nullptr)
        sink->write = write;
    sink->user = user;
}

// With no file, buffer or callback set, cifshow_dump_write falls through to the command output.
// There is nothing to release.
void cifshow_dump_sink_output(cifshow_dump_sink_t *sink)
{
    cifshow__clear(sink);
}

// May be called on any initialised sink and more than once, since only a non-null buffer is freed.
// A buffer sink written to after release no longer collects: with the buffer gone, its text goes
// to the command output.
void cifshow_dump_sink_release(cifshow_dump_sink_t *sink)
{
    if (sink == nullptr || sink->buffer == nullptr)
        return;
    RDM_FREE(env_sbs_cif, sink->buffer);
    sink->buffer = nullptr;
    sink->size = 0;
    sink->used = 0;
}

// The target is chosen in a fixed order: file, buffer, callback, command output. The meaning of
// the result depends on it; a buffer sink, for one, returns its running total.
int64_t cifshow_dump_write(cifshow_dump_sink_t *sink, const char *text)
{
    if (sink == nullptr || text == nullptr)
        return 0;
    if (sink->file != nullptr)
        return (int64_t)knl_write_file(sink->file, text);
    if (sink->buffer != nullptr)
        return cifshow__append(sink, text);
    // The comparison with the router prevents endless recursion, because the router itself calls
    // this function.
    if (sink->write != nullptr && sink->write != cifshow__route)
        return (int64_t)sink->write(sink, text);
    write_string(1, text);
    return (int64_t)std::strlen(text);
}

void cifshow_dump_printf(cifshow_dump_sink_t *sink, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char line[1024];
    // The first vsnprintf uses up ap, so the second pass over a long text needs its own copy,
    // taken beforehand.
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    // n leaves out the NUL: 1023 characters still fit in line, while 1024 take the heap path. A
    // negative n, a formatting error, writes nothing.
    if (n >= 0 && (size_t)n < sizeof line) {
        (void)cifshow_dump_write(sink, line);
    } else if (n >= 0) {
        // A long piece (a list of names) is formatted again in full.
        auto *text = static_cast<char *>(RDM_MALLOC(env_sbs_cif, (size_t)n + 1));
        std::vsnprintf(text, (size_t)n + 1, fmt, again);
        (void)cifshow_dump_write(sink, text);
        RDM_FREE(env_sbs_cif, text);
    }
    va_end(again);
    va_end(ap);
}

// ---- the report -------------------------------------------------------------------

void cifshow_dump_header(uint32_t process_kind, cifshow_dump_sink_t *sink)
{
    // The fixed width is used rather than the current one, so the header keeps its layout even
    // when a failure struck in the middle of a nested record.
    const int w = CIFSHOW_DUMP_WIDTH;
    char host[256] = "";
    bool have_host = gethostname(host, sizeof host) == 0 && host[0] != '\0';
    // gethostname need not terminate a name that it had to cut short.
    host[sizeof host - 1] = '\0';
    // The node's system name, as its locks and parameters know it: no
    // name-service look-up on a failing thread.
    char node[256] = "";
    knl_lock_system_name(node, sizeof node);
    char now[64];
    cifshow__now_text(now, sizeof now);
    const char *kind = cifmain_process_type_name(process_kind);

    (void)cifshow_dump_write(sink, "\t\t\tZ E B   D u m p   R e p o r t\n\t\t\t=============================\n\n");
    cifshow_dump_printf(sink, "%*s : %s\n", w, "Host name", have_host ? host : "(null)");
    cifshow_dump_printf(sink, "%*s : %s\n", w, "Node name", node[0] != '\0' ? node : "(null)");
    // No newline in this format: the time text brings its own.
    cifshow_dump_printf(sink, "%*s : %s", w, "Time of dump", now);
    cifshow_dump_printf(sink, "%*s : %s\n", w, "Build class", cifshow_get_build_kit());
    cifshow_dump_printf(sink, "%*s : %s\n", w, "Build platform", cifshow_get_build_platform());
    cifshow_dump_printf(sink, "%*s : %s\n", w, "Build date", cifmain_build_stamp());
    cifshow_dump_printf(sink, "%*s : %s\n", w, "TCP enabled", knl_net_tcp_enabled() != 0 ? "Yes" : "No");
    // The Ulvorn transport is not part of this platform.
    cifshow_dump_printf(sink, "%*s : %u (0 means disabled or not installed)\n", w, "Ulvorn version", 0u);
    cifshow_dump_printf(sink, "%*s : %s\n", w, "OS version", knl_get_os_version_text());
    cifshow_dump_printf(sink, "%*s : %s\n\n\n", w, "Exception process", kind != nullptr ? kind : "unknown");
}

void cifshow_dump_body(uint32_t process_kind, cifshow_dump_sink_t *sink)
{
    // The raw dump is written before the structures are walked, so it already exists should a walk
    // over damaged data fail. A name still empty afterwards is taken to mean that no file was
    // made.
    char name[KNL_DUMP_PATH_SIZE] = "";
    rdm_write_dump(name, sizeof name);
    if (name[0] != '\0') {
        (void)cifshow_dump_write(sink, "\n");
        (void)cifshow_dump_write(sink, "NOTE: Raw process dump file created as ");
        (void)cifshow_dump_write(sink, name);
        (void)cifshow_dump_write(sink, ".\n\n");
    } else {
        (void)cifshow_dump_write(sink, "\n");
        (void)cifshow_dump_write(sink, "NOTE: Raw process dump file not created.\n");
        (void)cifshow_dump_write(sink, "\n");
    }
    knl_show_stack_trace_note(sink);
    (void)cifshow_dump_write(sink, "[empty string counters and zero numeric counters omitted]\n\n");

    // Each subsystem says in one line when it is not active in this process.
    env_show_node_counters(nullptr, sink);
    ncf_show_structures(process_kind, sink);
    rsc_show_structures(process_kind, sink);
    crm_dump_structures(process_kind, sink);
    jam_dump_structures(process_kind, sink);
    quo_show_structures(process_kind, sink);
    cifcommand_dump_history(sink);
    rdm_show_heap_usage(nullptr, sink);
    knl_dump_io_handles(process_kind, sink);

    char now[64];
    cifshow__now_text(now, sizeof now);
    cifshow_dump_printf(sink, "\nDone at %s\n", now);
    // Comes last, after every part of the report has been written.
    knl_flush_all_log_buffers();
}

// Callback for ddc_for_each_field, called once per field, with the sink as user. Here *value holds
// the address of the field, not its contents. The order of tests matters: credentials are masked
// first, then nested records are opened, and what remains is converted to text and dropped if zero
// or empty.
void cifshow_dump_field(const char *name, uint32_t kind, const char *type_name, uint32_t count,
                        ddc_offset_t *value, void *user)
{
    auto *sink = static_cast<cifshow_dump_sink_t *>(user);
    if (sink == nullptr || name == nullptr || value == nullptr)
        return;
    const char *type = type_name != nullptr ? type_name : "";
    // Tested before anything looks at the value, so a credential field shows the mask even when it
    // is empty, and a record with such a name is not opened.
    if (cifshow__secret_name(name)) {
        cifshow_dump_printf(sink, "%*s : %s\n", cifshow__width, name, CIFSHOW_DUMP_MASK);
        return;
    }
    // Arrays (count above 1) and the listed one-value types skip the recursion and are written as
    // a single text.
    if (kind == DDC_DTYPE_O && count <= 1 && !cifshow__one_value_type(type)) {
        int32_t dtype = ddc_name_to_dtype(type);
        if (dtype >= 0 && ddc_dtype_descriptor(dtype) != nullptr) {
            // The nested record's lines are collected first: a record that
            // writes none is one value line, never a header alone.
            cifshow_dump_sink_t nested;
            cifshow_dump_sink_buffer(&nested);
            // Names are right-aligned, so a width of 30 becomes 32 and the inner lines sit two
            // columns further right. The width is restored before the record's own name is
            // written, which keeps that line at the outer level.
            cifshow__width += 2;
            ddc_offset_t at = *value;
            (void)ddc_for_each_field(dtype, &at, "*", cifshow_dump_field, &nested);
            cifshow__width -= 2;
            // Zero and empty fields write nothing, so a record full of them collects no text. In
            // that case control falls through to the single-value form below.
            bool wrote = nested.used != 0;
            if (wrote) {
                cifshow_dump_printf(sink, "%*s :\n", cifshow__width, name);
                (void)cifshow_dump_write(sink, nested.buffer);
            }
            cifshow_dump_sink_release(&nested);
            if (wrote)
                return;
        }
    }
    char text[1024];
    (void)ddc_convert_2_text(type, kind, count, reinterpret_cast<const void *>(*value), text, sizeof text);
    // Leaves out numbers whose text is exactly "0"; other kinds are kept even if they read the
    // same.
    if (cifshow__is_number(kind) && std::strcmp(text, "0") == 0)
        return;
    // A string that is not there is as empty as one that is.
    if (kind == DDC_DTYPE_CSTR &&
        (text[0] == '\0' || (count <= 1 && *reinterpret_cast<char *const *>(*value) == nullptr)))
        return;
    cifshow_dump_printf(sink, "%*s : %s\n", cifshow__width, name, text);
}

// Lets other dump code line up with the field lines. While a nested record is being walked, the
// value includes 2 for each level of nesting.
int cifshow_dump_width(void)
{
    return cifshow__width;
}

// Dumps one record by its type descriptor. With a file, the lines go straight there and the file
// stays open for its owner. Without one, the text is collected and sent to the log in numbered
// parts. A null record is refused before any sink is made.
zeb_status_t cifshow_DumpObject(int32_t dtype, const void *record, FILE *file)
{
    if (record == nullptr)
        return ZEB_STS_INVARGPTR;
    cifshow_dump_sink_t sink;
    if (file != nullptr)
        cifshow_dump_sink_file(&sink, file);
    else
        cifshow_dump_sink_buffer(&sink);

    zeb_status_t sts = ZEB_STS_OK;
    // Stays null for an unknown type, or one without a name; the report then gives just the type
    // number.
    const char *type_name = ddc_dtype_descriptor(dtype) != nullptr ? ddc_find_dtype_name(dtype) : nullptr;
    if (type_name != nullptr) {
        ddc_offset_t at = reinterpret_cast<ddc_offset_t>(record);
        sts = ddc_for_each_field(dtype, &at, "*", cifshow_dump_field, &sink);
    } else {
        char line[64];
        std::snprintf(line, sizeof line, "Cannot dump ddc type %d\n", (int)dtype);
        int64_t r = cifshow_dump_write(&sink, line);
        if (file != nullptr)
            sts = (zeb_status_t)r;
    }
    // The file sink owns no buffer, so leaving here skips no release.
    if (file != nullptr)
        return sts;

    const size_t length = sink.used;
    // Rounds up. If the part limit were 1000, a length of 2500 would give 3 parts, of 1000, 1000
    // and 500 bytes. A length of 0 gives none, and nothing is logged. Parts are cut by byte count,
    // so a line may be split between two entries.
    const uint32_t parts = (uint32_t)((length + CIFSHOW_DUMP_PART_MAX - 1) / CIFSHOW_DUMP_PART_MAX);
    ZEB_TRACE(env_sbs_cif, "Length %u, chunks %u", (unsigned)length, (unsigned)parts);
    // One byte beyond the limit, for the NUL that ends a full part.
    char part[CIFSHOW_DUMP_PART_MAX + 1];
    for (uint32_t i = 0; i < parts; i++) {
        size_t from = (size_t)i * CIFSHOW_DUMP_PART_MAX;
        size_t n = length - from < CIFSHOW_DUMP_PART_MAX ? length - from : CIFSHOW_DUMP_PART_MAX;
        std::memcpy(part, sink.buffer + from, n);
        part[n] = '\0';
        char title[256];
        std::snprintf(title, sizeof title, "%s (part %u of %u)", type_name != nullptr ? type_name : "dinfo-><null>",
                      (unsigned)(i + 1), (unsigned)parts);
        (void)ERR_LOG(ZEB_STS_DUMPOBJECT, static_cast<const char *>(title), static_cast<const char *>(part));
    }
    cifshow_dump_sink_release(&sink);
    // This is the status of the field walk; the results of the log calls are dropped.
    return sts;
}

// Only the communication server and the ACP roles log their dump. Any other role returns success
// with nothing logged, and a null name is logged as an empty one.
zeb_status_t cifshow_log_process_dump(const char *file_name)
{
    const char *name = file_name != nullptr ? file_name : "";
    switch (env_get_process_role()) {
    case env_role_comserv: return ERR_LOG(ZEB_STS_COMSRVFAIL, name);
    case env_role_acp: return ERR_LOG(ZEB_STS_ZEBACPFAIL, name);
    default: return ZEB_STS_OK;
    }
}

const char *cifshow_get_build_kit(void)
{
    return CIFSHOW_BUILD_KIT;
}

const char *cifshow_get_build_platform(void)
{
    return knl_get_build_platform();
}

// Gives the exception layer its way into this module. It has to run before a failure for the
// handler to find these services.
zeb_status_t cifshow_dump_first_call(void)
{
    knl_exc_services_t services{};
    services.dump_header = cifshow__services_header;
    services.dump_body = cifshow__services_body;
    services.log_process_dump = cifshow__services_log;
    services.build_kit = cifshow__services_kit;
    knl_exc_set_services(&services);
    return ZEB_STS_OK;
}

// ---- workers ----------------------------------------------------------------------

void cifshow_dump_process(void)
{
    if (!cifshow__development_allowed())
        return;
    // Runs in the process the verb was placed in, so the role and the structures reported are that
    // process's own.
    cifshow_dump_sink_t sink;
    cifshow_dump_sink_output(&sink);
    uint32_t kind = env_get_process_role();
    cifshow_dump_header(kind, &sink);
    cifshow_dump_body(kind, &sink);
}

void ciftest_raise(void)
{
    if (!cifshow__development_allowed())
        return;
    // The diagnostics land in the current directory: the dump directory
    // when one is named.
    const char *dir = std::getenv("ZEB$DUMP_DIRECTORY");
    if (dir == nullptr || dir[0] == '\0')
        dir = std::getenv("ZEB_DUMP_DIRECTORY");
    // The change applies to the whole process, not just this command.
    if (dir != nullptr && dir[0] != '\0')
        (void)knl_set_current_directory(dir);

    char what[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("P1", what);
    const char first = (char)std::toupper((unsigned char)what[0]);
    const char second = first != '\0' ? (char)std::toupper((unsigned char)what[1]) : '\0';
    // One or two letters decide. B or D gives a bugcheck, E or S an access violation; A needs the
    // second letter, AC for an access violation and AS for a failed assertion. ASSERT and AS are
    // thus the same, while AX is reported as unrecognised. A missing P1 gives an empty letter and
    // lands in the default.
    switch (first) {
    case 'B':
    case 'D': (void)knl_bugcheck("Test exception", "cifraise__all", __FILE__, __LINE__); return;
    case 'E':
    // No break is needed, because the function does not return.
    case 'S': cifshow__access_violation();
    case 'A':
        if (second == 'C')
            cifshow__access_violation();
        if (second == 'S')
            knl_assert_failed("0==strcmp( \"not\", \"equal\")", "cifraise__all", __FILE__, __LINE__);
        write_string(3, "Unrecognised: ", what, "\n");
        return;
    default: write_string(1, "Unrecognised exception\n"); return;
    }
}

void ciftest_nomemory(void)
{
    if (!cifshow__development_allowed())
        return;
    const bool check = cdu_present("CHECK") == CDU_STS_PRESENT;
    if (check)
        ZEB_TRACE(env_sbs_cif, "check present");
    // The last 20 blocks are kept to be given back; the others stay taken,
    // as a real leak would leave them.
    void *ring[20] = {};
    uint32_t slot = 0;
    // The loop ends by itself only with CHECK, which tests for emergency mode after each block.
    // Without it, blocks are taken until the allocator itself puts an end to it.
    for (;;) {
        ring[slot] = RDM_MALLOC(env_sbs_cif, 65535);
        // Slots run from 0 to 19 and wrap, overwriting the oldest pointer. After 23 blocks, slots
        // 0 to 2 hold blocks 21 to 23, slots 3 to 19 hold 4 to 20, and blocks 1 to 3 can no longer
        // be freed.
        slot = slot == 19 ? 0 : slot + 1;
        if (check && rdm_in_emergency_mode() != 0)
            break;
    }
    ZEB_TRACE(env_sbs_cif, "in emergency mode -- freeing last 20 allocated blocks");
    // Gives back up to 20 times 65535 bytes, about 1.3 MB. Slots are still null if emergency mode
    // came before the ring was full.
    for (void *&p : ring) {
        if (p != nullptr)
            RDM_FREE(env_sbs_cif, p);
        p = nullptr;
    }
}

// DUMP SYSBROWSER in the ACP: the system browser's router data (ROUTER) or
// its gathered back-end data (BACKEND), for an operator in UNSUPPORTED
// mode.
void cifconf_dump_sysbrowser(void)
{
    // Set first, so a refusal below leaves the status at success and shows only as text, unlike
    // cifshow__development_allowed, which signals an error.
    cif_set_latest_status(ZEB_STS_OK);
    if (ciflink_unsupported_allowed("UNSUPPORTED") == 0) {
        write_string(1, "\nThis command is only available in UNSUPPORTED mode.\n");
        return;
    }
    char role[CDU_VALUE_SIZE] = "";
    (void)cdu_get_value("ROLE", role);
    const char first = (char)std::toupper((unsigned char)role[0]);
    // A role starting with any other letter, or none at all, ends the command without output.
    if (first != 'B' && first != 'R')
        return;
    // The lambda captures nothing, so it can be passed as a plain function pointer, and the null
    // user argument is ignored.
    ncfsysb_dump(first == 'B' ? 1 : 0, [](const char *text, void *) { write_string(1, text); }, nullptr);
}

// ---- verb routines ----------------------------------------------------------------

zeb_status_t cifverb_dump_requester(void)
{
    // The three process dumps share one worker and differ only in the place it runs. The dump
    // verbs pass 1 for no_log; the raise and no-memory verbs below pass 0.
    return cifshow__verb(CIF_PLACE_CLIENT, cifshow_dump_process, 1);
}

zeb_status_t cifverb_dump_server(void)
{
    return cifshow__verb(CIF_PLACE_SERVER, cifshow_dump_process, 1);
}

zeb_status_t cifverb_dump_acp(void)
{
    return cifshow__verb(CIF_PLACE_ACP, cifshow_dump_process, 1);
}

zeb_status_t cifverb_dump_sysbrowser(void)
{
    // The worker reads browser data held in the ACP, so this verb has no requester or server form.
    return cifshow__verb(CIF_PLACE_ACP, cifconf_dump_sysbrowser, 1);
}

zeb_status_t cifverb_raise_requester(void)
{
    // The place decides which process is made to fail: here the requester's own, in the next two
    // the server and the ACP.
    return cifshow__verb(CIF_PLACE_CLIENT, ciftest_raise, 0);
}

zeb_status_t cifverb_raise_server(void)
{
    return cifshow__verb(CIF_PLACE_SERVER, ciftest_raise, 0);
}

zeb_status_t cifverb_raise_acp(void)
{
    return cifshow__verb(CIF_PLACE_ACP, ciftest_raise, 0);
}

zeb_status_t cifverb_test_nomemory_requester(void)
{
    // The memory is taken in the process named by the place, and the blocks that drop out of the
    // worker's ring stay taken there after the command ends.
    return cifshow__verb(CIF_PLACE_CLIENT, ciftest_nomemory, 0);
}

zeb_status_t cifverb_test_nomemory_server(void)
{
    return cifshow__verb(CIF_PLACE_SERVER, ciftest_nomemory, 0);
}

zeb_status_t cifverb_test_nomemory_acp(void)
{
    return cifshow__verb(CIF_PLACE_ACP, ciftest_nomemory, 0);
}
