// Memory dump files: every audited allocation of the process with its audit
// data, the records it is linked under and its bytes, written on DUMP
// PROCESS and as the raw dump of a dump report (the exception handler's
// included).
//
// Addresses never reach the file: the 32-bit address fields hold the
// allocation serials of the audit records, and pointer fields of typed
// records that point at audited allocations are rewritten to the serial of
// what they point at.  Secret blocks and fields are masked on the way out.
#include "runtime/rdm_dump.h"

#include "knl/knl.h"
#include "knl/knl_dump.h"
#include "knl/knl_net.h"
#include "knl/knl_user.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/err.h"
#include "runtime/rdm_int.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

const unsigned char rdmdump_record_marker[RDMDUMP_MARKER_SIZE] = {0xFF, 0x01, 0xFE, 0x02, 0xFE, 0x03, 0xFD, 0x04};
const unsigned char rdmdump_end_marker[RDMDUMP_MARKER_SIZE] = {0x64, 0x63, 0x65, 0x62, 0x66, 0x61, 0x67, 0x60};

namespace {

// Fixed texts of the build: every process of one build writes the same.
constexpr const char *rdm_dump__version_text = "ZEB 5.2.438";
constexpr const char *rdm_dump__compile_date = __DATE__;
constexpr const char *rdm_dump__krv_class = "x86_64-linux-gnu LP64";

// Link word and pointer value of something that was not audited.
constexpr uint32_t rdm_dump__unknown = 0xFFFFFFFFu;
constexpr uint64_t rdm_dump__unknown_ptr = ~(uint64_t)0;

// ---- secrets ----

struct rdm_dump__secret_field_t {
    int32_t dtype;
    uint32_t offset;
    uint32_t length;
};
constexpr uint32_t rdm_dump__max_secret_fields = 64;
rdm_dump__secret_field_t rdm_dump__secret_fields[rdm_dump__max_secret_fields];
uint32_t rdm_dump__nsecret_fields;

void rdm_dump__mask_range(unsigned char *dst, size_t dst_len, size_t dst_start, size_t range_start,
                          size_t range_len)
{
    // The window [dst_start, dst_start + dst_len) of the block meets the
    // secret range [range_start, range_start + range_len) here.
    static const char stars[] = "********";
    size_t lo = range_start > dst_start ? range_start : dst_start;
    size_t hi_range = range_start + range_len, hi_dst = dst_start + dst_len;
    size_t hi = hi_range < hi_dst ? hi_range : hi_dst;
    for (size_t at = lo; at < hi; at++) {
        size_t k = at - range_start;
        // Stars, but the range always ends in a NUL so strings stay strings.
        unsigned char c = (k < 8 && k + 1 < range_len) ? (unsigned char)stars[k] : 0;
        dst[at - dst_start] = c;
    }
}

// A block's bytes as far as they may be read: a run its owner marked off
// limits (see rdm_bytes_readable) comes out as zeros, as a block's unused
// bytes would.  Outside sanitizer builds a plain copy.
void rdm_dump__copy_readable(void *dst, const void *src, size_t n)
{
#if defined(ZEB_SANITIZED) && defined(__SANITIZE_ADDRESS__)
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    size_t at = 0;
    while (at < n) {
        const void *bad = __asan_region_is_poisoned(const_cast<unsigned char *>(s + at), n - at);
        size_t good = bad == nullptr ? n - at : (size_t)(static_cast<const unsigned char *>(bad) - (s + at));
        std::memcpy(d + at, s + at, good);
        at += good;
        while (at < n && __asan_address_is_poisoned(s + at) != 0)
            d[at++] = 0;
    }
#else
    std::memcpy(dst, src, n);
#endif
}

// ---- writing ----

struct rdm_dump__writer_t {
    FILE *f;
    bool failed;
    std::unordered_map<const void *, uint32_t> serials; // data or record address -> serial
};

bool rdm_dump__put(rdm_dump__writer_t &w, const void *p, size_t n)
{
    if (w.failed)
        return false;
    if (n != 0 && std::fwrite(p, 1, n, w.f) != n)
        w.failed = true;
    return !w.failed;
}

// Where a block's caller data starts and how long it is.  A typed record is
// dumped from its data (its header is the manager's link machinery, which
// the link words stand for).
void rdm_dump__extent(const rdm_audit_t *a, const unsigned char **data, uint32_t *len)
{
    const unsigned char *p = static_cast<const unsigned char *>(a->data);
    uint32_t n = a->requested;
    if (rdm_audit_is_record(a)) {
        p += sizeof(rdm_hdr_t);
        n -= (uint32_t)sizeof(rdm_hdr_t);
    }
    *data = p;
    *len = n;
}

uint32_t rdm_dump__serial_of(const rdm_dump__writer_t &w, const void *p)
{
    auto it = w.serials.find(p);
    return it != w.serials.end() ? it->second : 0;
}

struct rdm_dump__walk_t {
    rdm_dump__writer_t *w;
    unsigned char *buf;
    uint32_t len;
    int depth;
};

void rdm_dump__pointer_field(const char *, uint32_t kind, const char *type_text, uint32_t count,
                             ddc_offset_t *offset, void *user);

void rdm_dump__walk_descriptor(rdm_dump__walk_t &walk, const char *descriptor, ddc_offset_t base)
{
    if (descriptor == nullptr || walk.depth > 16)
        return;
    ddc_offset_t off = base;
    walk.depth++;
    (void)ddc_find_fields_ext(descriptor, &off, "*", rdm_dump__pointer_field, &walk, 1);
    walk.depth--;
}

// Rewrites each pointer of a record copy to the serial of its target.
void rdm_dump__pointer_field(const char *, uint32_t kind, const char *type_text, uint32_t count,
                             ddc_offset_t *offset, void *user)
{
    auto &walk = *static_cast<rdm_dump__walk_t *>(user);
    const ddc_offset_t at = *offset;
    if (count == 0)
        count = 1;
    if (kind == DDC_DTYPE_PTR || kind == DDC_DTYPE_CSTR) {
        for (uint32_t i = 0; i < count; i++) {
            size_t o = at + (size_t)i * sizeof(void *);
            if (o + sizeof(void *) > walk.len)
                return;
            void *p;
            std::memcpy(&p, walk.buf + o, sizeof p);
            if (p == nullptr)
                continue;
            uint32_t serial = rdm_dump__serial_of(*walk.w, p);
            uint64_t v = serial != 0 ? (uint64_t)serial : rdm_dump__unknown_ptr;
            std::memcpy(walk.buf + o, &v, sizeof v);
        }
        return;
    }
    if (kind == DDC_DTYPE_O && type_text != nullptr) {
        int32_t dt = ddc_name_to_dtype(type_text);
        const char *desc = dt >= 0 ? ddc_dtype_descriptor(dt) : nullptr;
        uint32_t size = dt >= 0 ? ddc_dtype_size(dt) : 0;
        if (desc == nullptr || size == 0)
            return;
        for (uint32_t i = 0; i < count; i++)
            rdm_dump__walk_descriptor(walk, desc, at + (ddc_offset_t)i * size);
    }
}

// The serials of the records a typed record is linked under, in the order
// of its type tree: 0 for a type's root, rdm_dump__unknown for a record
// that has no audit record.
void rdm_dump__collect_parents(const rdm_dump__writer_t &w, const rdm_tnode_t *n, uint32_t *out, uint32_t max,
                               uint32_t *k)
{
    if (n == nullptr)
        return;
    for (const rdm_lent_t *e = n->ql.next; e != &n->ql; e = e->next) {
        if (e->link == nullptr || e != &e->link->e[1] || e->related == nullptr)
            continue;
        if (*k >= max)
            return;
        const rdm_hdr_t *parent = e->related;
        uint32_t v;
        if (parent->cparent == parent)
            v = 0;
        else {
            v = rdm_dump__serial_of(w, rdm_data_of(const_cast<rdm_hdr_t *>(parent)));
            if (v == 0)
                v = rdm_dump__unknown;
        }
        out[(*k)++] = v;
    }
    rdm_dump__collect_parents(w, n->greater, out, max, k);
    rdm_dump__collect_parents(w, n->smaller, out, max, k);
}

bool rdm_dump__write_record(rdm_dump__writer_t &w, const rdm_audit_t *a)
{
    rdmdump_rhdr_t rh;
    std::memset(&rh, 0, sizeof rh);
    const unsigned char *data;
    uint32_t len;
    rdm_dump__extent(a, &data, &len);
    rh.sbs = a->sbs;
    std::snprintf(rh.module, sizeof rh.module, "%s", a->file != nullptr ? a->file : "");
    rh.line = a->line;
    rh.caddr = a->serial;
    rh.asize = a->allocated;
    rh.rsize = a->required;
    rh.esize = len;
    const bool record = rdm_audit_is_record(a) != 0;
    rh.dtype = record ? a->dtype : 0;

    uint32_t *links = nullptr;
    uint32_t nlinks = 0;
    // A record whose header is not filled in yet has no links to give.
    if (record && rdm_hdr_of(const_cast<unsigned char *>(data))->root.ql.next != nullptr) {
        rdm_optr_t rec = const_cast<unsigned char *>(data);
        uint32_t max = rdm_tree_link_count(rec);
        if (max != 0) {
            links = static_cast<uint32_t *>(std::malloc(max * sizeof(uint32_t)));
            if (links == nullptr)
                return false; // no heap: the dump stops here, without a message
            rdm_dump__collect_parents(w, &rdm_hdr_of(rec)->root, links, max, &nlinks);
        }
    }
    rh.nr_links = nlinks;

    unsigned char *copy = static_cast<unsigned char *>(std::malloc(len != 0 ? len : 1));
    if (copy == nullptr) {
        std::free(links);
        return false;
    }
    rdm_mask_secrets(a, 0, data, copy, len);
    if (record) {
        rdm_dump__walk_t walk = {&w, copy, len, 0};
        if (len >= ddc_dtype_size(a->dtype))
            rdm_dump__walk_descriptor(walk, ddc_dtype_descriptor(a->dtype), 0);
    }

    bool ok = rdm_dump__put(w, rdmdump_record_marker, sizeof rdmdump_record_marker) &&
              rdm_dump__put(w, &rh, sizeof rh);
    for (uint32_t i = 0; ok && i < nlinks; i++)
        ok = rdm_dump__put(w, &links[i], sizeof links[i]);
    ok = ok && rdm_dump__put(w, copy, len);
    std::free(copy);
    std::free(links);
    return ok;
}

// The whole dump; false at the first failed write (no end marker then).
bool rdm_dump__write(FILE *f)
{
    rdm_dump__writer_t w;
    w.f = f;
    w.failed = false;
    if (rdm_g_audit) {
        for (uint32_t s = 0; s < env_nr_subsystems; s++)
            for (const rdm_audit_t *a = rdm_g_audit_heads[s]; a != nullptr; a = a->next) {
                const unsigned char *data;
                uint32_t len;
                rdm_dump__extent(a, &data, &len);
                w.serials.emplace(data, a->serial);
            }
    }
    rdmdump_hdr_t h;
    rdmdump_fill_header(&h);
    h.zeb_vers = knl_htonl(h.zeb_vers);
    h.os = knl_htonl(h.os);
    h.arch = knl_htonl(h.arch);
    h.app_type = knl_htonl(h.app_type);
    h.extra2 = knl_htonl(h.extra2);
    h.extra3 = knl_htonl(h.extra3);
    if (!rdm_dump__put(w, rdmdump_record_marker, sizeof rdmdump_record_marker) || !rdm_dump__put(w, &h, sizeof h))
        return false;
    if (rdm_g_audit) {
        for (uint32_t s = 0; s < env_nr_subsystems; s++)
            for (const rdm_audit_t *a = rdm_g_audit_heads[s]; a != nullptr; a = a->next)
                if (!rdm_dump__write_record(w, a))
                    return false;
    }
    return rdm_dump__put(w, rdmdump_end_marker, sizeof rdmdump_end_marker);
}

void rdm_dump__report(cifshow_dump_sink_t *sink, zeb_status_t status, const char *reason, const char *name)
{
    if (sink == nullptr || sink->write == nullptr)
        return;
    char text[2200];
    err_format_message(text, sizeof text, status, reason, name);
    sink->write(sink, text);
    sink->write(sink, "\n");
}

} // namespace

// ---- secrets ----

void rdm_mark_secret_block(void *data)
{
    if (data != nullptr && rdm_g_audit)
        rdm_audit_of(data)->flags |= rdm_audit_secret;
}

void rdm_mark_secret_record(rdm_optr_t rec)
{
    if (rec != nullptr && rdm_g_audit)
        rdm_audit_of(rdm_hdr_of(rec))->flags |= rdm_audit_secret;
}

zeb_status_t rdm_mark_secret_field(int32_t dtype, uint32_t offset, uint32_t length)
{
    for (uint32_t i = 0; i < rdm_dump__nsecret_fields; i++) {
        const auto &f = rdm_dump__secret_fields[i];
        if (f.dtype == dtype && f.offset == offset && f.length == length)
            return ZEB_STS_OK;
    }
    if (rdm_dump__nsecret_fields >= rdm_dump__max_secret_fields || length == 0)
        return ZEB_STS_FATAL(ZEB_STS_INVARGPTR);
    rdm_dump__secret_fields[rdm_dump__nsecret_fields++] = {dtype, offset, length};
    return ZEB_STS_OK;
}

void rdm_mask_secrets(const void *audit_rec, uint32_t data_offset, const void *src, void *dst, size_t n)
{
    rdm_dump__copy_readable(dst, src, n);
    const auto *a = static_cast<const rdm_audit_t *>(audit_rec);
    if (a == nullptr || n == 0)
        return;
    auto *out = static_cast<unsigned char *>(dst);
    if ((a->flags & rdm_audit_secret) != 0) {
        // The whole allocation is the secret (a password, an open string).
        rdm_dump__mask_range(out, n, data_offset, 0, (size_t)data_offset + n);
        return;
    }
    if (!rdm_audit_is_record(a))
        return;
    for (uint32_t i = 0; i < rdm_dump__nsecret_fields; i++) {
        const auto &f = rdm_dump__secret_fields[i];
        if (f.dtype == a->dtype)
            rdm_dump__mask_range(out, n, data_offset, f.offset, f.length);
    }
}

// ---- the header ----

void rdmdump_fill_header(rdmdump_hdr_t *hdr)
{
    std::memset(hdr, 0, sizeof *hdr);
    hdr->zeb_vers = RDMDUMP_ZEB_VERS;
    hdr->os = RDMDUMP_OS;
    hdr->arch = RDMDUMP_ARCH;
    switch (env_get_process_role()) {
    case env_role_cli: hdr->app_type = 0; break;
    case env_role_comserv: hdr->app_type = 1; break;
    case env_role_zebd: hdr->app_type = 3; break;
    default: hdr->app_type = 2; break;
    }
    auto text = [](char *field, const char *value) {
        std::snprintf(field, RDMDUMP_TEXT_SIZE, "%s", value != nullptr ? value : "(NULL)");
    };
    const char *host = knl_net_hostname();
    text(hdr->host_name, host != nullptr && host[0] != '\0' ? host : "(NULL)");
    const char *node = err_get_node_name();
    text(hdr->node_name, node != nullptr && node[0] != '\0' ? node : "(NULL)");
    char when[64] = "";
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv) != nullptr && asctime_r(&tmv, when) != nullptr) {
        size_t n = std::strlen(when);
        if (n > 0 && when[n - 1] == '\n')
            when[n - 1] = '\0';
    }
    text(hdr->dump_time, when);
    text(hdr->tcp_enabled, knl_net_tcp_enabled() ? "Yes" : "No");
    text(hdr->gza_version, "Disabled or not installed");
    text(hdr->zeb_vers_string, rdm_dump__version_text);
    text(hdr->os_runtime_string, knl_get_os_version_text());
    text(hdr->os_compile_string, knl_get_build_platform());
    text(hdr->compile_date, rdm_dump__compile_date);
    text(hdr->krv_class, rdm_dump__krv_class);
}

// ---- DUMP PROCESS ----

zeb_status_t rdm_dump_process(const rdm_dump_args_t *args, cifshow_dump_sink_t *sink)
{
    auto put = [sink](const char *t) {
        if (sink != nullptr && sink->write != nullptr)
            sink->write(sink, t);
    };
    if (args == nullptr || args->file == nullptr || args->file[0] == '\0') {
        char text[512];
        err_format_message(text, sizeof text, ZEB_STS_CONFLICT, "FILE");
        put(text);
        put("\n");
        put("\n");
        put("The /FILE qualifier is required. The qualifier specifies to which file\n");
        put("the memory will be dumped.\n");
        return ZEB_STS_CONFLICT;
    }
    // The dump holds every allocation of the process: only an operator may
    // have one written.
    if (args->privilege < knl_priv_operator) {
        rdm_dump__report(sink, ZEB_STS_PRCDMPERR, "operator privilege is required to write dump file ",
                         args->file);
        return ZEB_STS_PRCDMPERR;
    }
    knl_raw_dump_file_t out;
    if (!zeb_sts_ok(knl_open_named_dump_file(args->file, &out))) {
        rdm_dump__report(sink, ZEB_STS_PRCDMPERR, "cannot open file ", args->file);
        return ZEB_STS_PRCDMPERR;
    }
    bool written = rdm_dump__write(out.file);
    bool flushed = std::fflush(out.file) == 0;
    bool closed = std::fclose(out.file) == 0;
    if (!written || !flushed) {
        rdm_dump__report(sink, ZEB_STS_PRCDMPERR, "could not write to file ", out.path);
        return ZEB_STS_PRCDMPERR;
    }
    if (!closed) {
        rdm_dump__report(sink, ZEB_STS_PRCDMPERR, "cannot close file ", out.path);
        return ZEB_STS_PRCDMPERR;
    }
    return ZEB_STS_OK;
}

// ---- the raw dump ----

void rdm_write_dump(char *name, size_t len)
{
    if (name == nullptr || len == 0)
        return;
    name[0] = '\0';
    uint32_t role = env_get_process_role();
    if (role < env_role_cli || role > env_role_zebd)
        return;
    knl_raw_dump_file_t out;
    knl_open_raw_dump_file(&out);
    if (out.file == nullptr)
        return;
    (void)rdm_dump__write(out.file);
    (void)std::fclose(out.file);
    std::snprintf(name, len, "%s", out.path);
}

void rdm_write_dump_note(cifshow_dump_sink_t *sink)
{
    char name[KNL_DUMP_PATH_SIZE];
    rdm_write_dump(name, sizeof name);
    if (sink == nullptr || sink->write == nullptr)
        return;
    if (name[0] != '\0') {
        sink->write(sink, "NOTE: Raw process dump file created as ");
        sink->write(sink, name);
        sink->write(sink, ".\n\n");
    } else {
        sink->write(sink, "NOTE: Raw process dump file not created.\n");
    }
}
