// Information requests and settings, the side of every process: the bodies
// of zeb_request_info and zeb_set_info, and the class table with its item
// resolver, which the command interface uses as well as the ACP.
#include "api/api_ctr.h"
#include "api/api_lib.h"
#include "api/api_msg.h"
#include "api/api_rqif.h"
#include "api/api_tx_int.h"

#include "knl/knl_user.h"
#include "rsc/rsc.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/utl.h"

#include <cstring>
#include <vector>

namespace {

// Sixteen classes, in the order of their numbers.  Each entry is a path of
// record types; the first entry gives the rows.
const apirqif_class_t apirqif__classes[APIRQIF_NR_CLASSES] = {
    {"zeb", "ACP specific", "knlnet_system_name", {"env_node_counters_t", nullptr}},
    {"lnk", "Link to other node", "ndb_name", {"ncf_ndb_hdr_t:ncf_ndb_t", "ncf_fac_t", "ncf_rcb_t", nullptr}},
    {"fac",
     "Per facility",
     "fdb_f_name",
     {"rsc_fad_hdr_t:rsc_fad_t", "ncf_fdb_t", "ncf_fdb_t:ncf_fac_t", "ncf_fdb_t:ncf_rcb_t", "ncf_fdb_t:quo_qri_t",
      "rsc_ksd_t", nullptr}},
    {"prc", "Per process", "process_id", {"rsc_prc_cntr_t", APIRQIF_EXT_ENTRY, nullptr}},
    // The key-range block has no krb_low_range: its key is its low bound.
    {"rpt", "Router partition", "krb_low_bound", {"rsc_fad_hdr_t:rsc_fad_t:rsc_krb_t", "ncf_fdb_t", "rsc_bpsb_t",
                                                   nullptr}},
    {"bpt",
     "Backend partition",
     "ppb_name",
     {"rsc_fad_hdr_t:rsc_fad_t:rsc_ppb_t", "crm_kr_block", "crm_server_block", "crm_tx_kr_block",
      "rsc_prt_counter_t", "rsc_tpsb_t", "ncf_ndb_t", nullptr}},
    {"ksg", "Key segment", "ksd_blid", {"rsc_fad_hdr_t:rsc_fad_t:rsc_ksd_t", "ncf_fdb_t", nullptr}},
    {"ftx", "Transactions on frontend", "tb_txdx.tx_id", {"crm_fe_tx_block", nullptr}},
    {"rtx", "Transactions on router", "tb_txdx.tx_id", {"crm_tr_tx_block", "crm_be_list_entry", nullptr}},
    {"btx",
     "Transactions on backend",
     "tb_txdx.tx_id",
     {"crm_be_tx_block", "crm_tx_kr_block", "crm_tx_kr_block:crm_kr_block", "crm_tr_block",
      "crm_tx_kr_block:crm_server_block", nullptr}},
    // Servers and clients are keyed by the process that declared the
    // channel, the first column of their tables and what /IDENTIFICATION
    // selects.
    {"srv",
     "Per server process",
     "dpb_pid",
     {"rsc_fad_hdr_t:rsc_fad_t:rsc_srv_dpb_hdr_t:rsc_dpb_t", "rsc_fad_t", "rsc_ppb_t", "ncf_fdb_t", nullptr}},
    {"cli",
     "Per client process",
     "dpb_pid",
     {"rsc_fad_hdr_t:rsc_fad_t:rsc_req_dpb_hdr_t:rsc_dpb_t", "rsc_fad_t", "ncf_fdb_t", nullptr}},
    {"hpt", "Historical partitions", "phr_name", {"rsc_fad_hdr_t:rsc_fad_t:rsc_phr_t", nullptr}},
    {"gfl", "Global facility list", "gfl_name", {"ncf_gpt_hdr_t:ncf_gfl_t", nullptr}},
    {"gcs", "Global configuration and status", "gcs_uid", {"ncf_gpt_hdr_t:ncf_gcs_t", "ncf_gst_t", "ncf_gpt_t",
                                                            nullptr}},
    {"nfc", "Link Per facility", "fac_ifn", {"ncf_fac_t", nullptr}},
};

// Set once the dictionary types of this file are registered in the process; apirqif__define_types
// returns early from then on.
bool apirqif__types_done = false;

// Registers the record types that the class table and the request contexts need.
// apirqif_first_call, apirqif_resolve_item and apirqif_for_each_infcla each call it, so whichever
// runs first does the work and type names can be looked up by the time it returns.
void apirqif__define_types(void)
{
    if (apirqif__types_done)
        return;
    apirqif__types_done = true;
    // The texts here and below list the members of the structs in api_rqif.h, in the same order
    // and with matching types and array lengths. A member added, moved or resized there has to
    // change here too, because the size and alignment come from the struct but the field list
    // comes from the text.
    static const char *const root[] = {"%ULext_count", ""};
    static const char *const cntr[] = {"%ULext_type%64Cext_group_name%128Cext_name", ""};
    static const char *const inst[] = {"%ULinst_offset%O(rsc_prc_cntr_t)*inst_owner%ULinst_pid%ULinst_ipchdl", ""};
    static const char *const hdr[] = {"%ULhdr_count", ""};
    static const char *const ctx[] = {"%ULsbs%ULevtcod%UB*p_msg%ULmsglen%ULtimes_called%ULrows_done%ULpaused%UB*last_row%ULwaiting", ""};
    ddc_define_ds("api_ext_prc_cntr_root_t", APIRQIF_DT_EXT_ROOT, sizeof(api_ext_prc_cntr_root_t),
                  alignof(api_ext_prc_cntr_root_t), 0, nullptr, "", root);
    ddc_define_ds("api_ext_prc_cntr_t", APIRQIF_DT_EXT_CNTR, sizeof(api_ext_prc_cntr_t), alignof(api_ext_prc_cntr_t),
                  0, nullptr, "", cntr);
    ddc_define_ds("api_ext_counter_instance_t", APIRQIF_DT_EXT_INST, sizeof(api_ext_counter_instance_t),
                  alignof(api_ext_counter_instance_t), 0, nullptr, "", inst);
    ddc_define_ds("api_sysb_rqif_hdr_t", APIRQIF_DT_RQIF_HDR, sizeof(api_sysb_rqif_hdr_t),
                  alignof(api_sysb_rqif_hdr_t), 0, nullptr, "", hdr);
    ddc_define_ds("api_sysb_rqif_context_t", APIRQIF_DT_RQIF_CTX, sizeof(api_sysb_rqif_context_t),
                  alignof(api_sysb_rqif_context_t), 0, nullptr, "", ctx);
    apictr_define_types();
}

bool apirqif__has_wild(const char *s)
{
    return std::strpbrk(s, "*?%") != nullptr;
}

// ---- the resolver -------------------------------------------------------------------

struct apirqif__find_t {
    const char *pattern;
    // Becomes 1 at the first match and keeps later matches from overwriting the level.
    int found;
    apirqif_level_t *lvl;
};

// Copies the field the dictionary reports into the level. A wildcard pattern may report several
// fields, and the first one reported wins. Name and type text become std::string copies, so the
// level does not depend on the dictionary's storage. The flag bit and the dereference start as
// "none" and are filled in by apirqif__resolve_rest.
void apirqif__match_field_proc(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                               ddc_offset_t *offset, void *user)
{
    auto *f = static_cast<apirqif__find_t *>(user);
    if (f->found)
        return;
    f->found = 1;
    f->lvl->field = name;
    f->lvl->kind = kind;
    f->lvl->type = type_text != nullptr ? type_text : "";
    f->lvl->count = count;
    f->lvl->offset = (uint32_t)*offset;
    f->lvl->flag_bit = -1;
    f->lvl->deref = 0;
}

// The field seg of type dtype, at base; 1 when found.
int apirqif__find_field(int32_t dtype, const char *seg, uint32_t base, apirqif_level_t *lvl)
{
    apirqif__find_t f{seg, 0, lvl};
    // The dictionary advances this offset from base, so a field found in an embedded record gets
    // its offset from the start of the outer record.
    ddc_offset_t off = base;
    zeb_status_t sts = apirqif__has_wild(seg) ? ddc_for_each_field(dtype, &off, seg, apirqif__match_field_proc, &f)
                                              : ddc_for_named_field(dtype, &off, seg, apirqif__match_field_proc, &f);
    // Both tests are needed: a walk can succeed without any field having matched the pattern.
    if (!zeb_sts_ok(sts) || !f.found)
        return 0;
    lvl->dtype = dtype;
    return 1;
}

// A field of record type "rdm_optr_t" or a typed pointer goes on in the
// record it points to; its type text names that record's type.
int32_t apirqif__pointed_dtype(const apirqif_level_t &l)
{
    // -1 tells apirqif__resolve_rest that this field leads nowhere, so an item with a further
    // segment behind a plain number or text does not resolve.
    if (l.kind != DDC_DTYPE_PTR && l.type != "rdm_optr_t")
        return -1;
    return l.type.empty() ? -1 : ddc_name_to_dtype(l.type.c_str());
}

// The segments after the first: embedded records, pointed-to records and
// flag bits.
int apirqif__resolve_rest(apirqif_item_t *it, const std::vector<std::string> &segs)
{
    // Each segment is read in the light of the level before it: a flag set takes a bit name, an
    // embedded record is replaced by its member, and a pointer opens a new level. Level 0 must
    // already be filled by the caller.
    for (size_t i = 1; i < segs.size(); i++) {
        apirqif_level_t &prev = it->level[it->nlevels - 1];
        // A flag bit ends the item; nothing can follow it.
        if (prev.flag_bit >= 0)
            return 0;
        if (prev.kind == DDC_DTYPE_FL) {
            // "flags.flags_bits.bit": a segment ending in "_bits" between a
            // flag set and one of its bits names the set's bit view and
            // leads to the same bit.
            if (i + 1 < segs.size() && segs[i].size() > 5 && segs[i].ends_with("_bits"))
                continue;
            // The level keeps the kind and offset of the whole flag set, and only flag_bit tells
            // which bit is meant. A "_bits" segment in last place is not skipped above, so it is
            // looked up here as a bit name like any other.
            int32_t bit = ddc_enum_value(prev.type.c_str(), segs[i].c_str(), (int32_t)prev.count);
            if (bit < 0)
                return 0;
            prev.flag_bit = bit;
            continue;
        }
        // Checked before the next slot is touched. An embedded record also needs that slot, as
        // scratch space, although it adds no level in the end.
        if (it->nlevels >= APIRQIF_MAX_LEVELS)
            return 0;
        apirqif_level_t &next = it->level[it->nlevels];
        // With an embedded record at offset 40 and its member at offset 8, the search starts at 40
        // and yields 48. That level replaces the one before it, so nlevels stays the same and the
        // reader needs only one offset.
        if (prev.kind == DDC_DTYPE_O) {
            int32_t dt = ddc_name_to_dtype(prev.type.c_str());
            // "queue.#type": the number of records on an embedded queue
            // head is the head's own member count.
            const char *seg = segs[i][0] == '#' && i + 1 == segs.size() ? "count" : segs[i].c_str();
            if (dt < 0 || !apirqif__find_field(dt, seg, prev.offset, &next))
                return 0;
            // An embedded record is part of the same record: the level
            // before it is only the way there.
            it->level[it->nlevels - 1] = next;
            continue;
        }
        int32_t dt = apirqif__pointed_dtype(prev);
        // The pointed-to record is a different piece of memory, so offsets start again at 0.
        if (dt < 0 || !apirqif__find_field(dt, segs[i].c_str(), 0, &next))
            return 0;
        // Tells a reader of the levels to load the pointer at this offset before applying the
        // offset of the next level.
        prev.deref = 1;
        it->nlevels++;
    }
    return 1;
}


uint32_t apirqif__current_class = APIRQIF_NR_CLASSES;

} // namespace

// The parts of s between the separators (an empty text gives one empty part).
std::vector<std::string> apirqif__split(const char *s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last part is added even when empty, so n separators always give n + 1 parts: "a." gives
    // "a" and "". apirqif_resolve_item depends on this to notice a stray dot.
    out.push_back(cur);
    return out;
}

// ---- the class table ------------------------------------------------------------------

void apirqif_first_call(void)
{
    apirqif__define_types();
    // The types guard themselves, but the listener needs its own flag so that repeated calls do
    // not register it twice.
    static bool listening = false;
    if (!listening) {
        listening = true;
        (void)evt_listen_ex(env_sbs_api, API_EVT_ACP2ACP_GCS, apirqif__gcs_timer_fired,
                            "env_sbs_api API_EVT_ACP2ACP_GCS");
    }
}

// The "no such class" value APIRQIF_NR_CLASSES gives NULL here, so the result of
// apirqif_find_infcla can be passed in unchecked as long as the pointer is tested.
const apirqif_class_t *apirqif_class(uint32_t index)
{
    return index < APIRQIF_NR_CLASSES ? &apirqif__classes[index] : nullptr;
}

// Never returns NULL: an index past the table yields the end text.
const char *apirqif_infcla_name(uint32_t index)
{
    return index < APIRQIF_NR_CLASSES ? apirqif__classes[index].name : "End-of-infcla-name-list";
}

// The comparison is exact and case-sensitive. The result is the row's position in the table, so
// "zeb" gives 0 and "prc" gives 3. Reordering the rows would change these numbers, and
// apirqif_check_infcla_item compares against 3 directly.
uint32_t apirqif_find_infcla(const char *name)
{
    if (name == nullptr)
        return APIRQIF_NR_CLASSES;
    for (uint32_t i = 0; i < APIRQIF_NR_CLASSES; i++)
        if (std::strcmp(apirqif__classes[i].name, name) == 0)
            return i;
    return APIRQIF_NR_CLASSES;
}

// For "rsc_fad_hdr_t:rsc_fad_t:rsc_krb_t" the result is "rsc_krb_t"; a path without a colon is
// copied whole. A name that does not fit is cut at size - 1 characters. Returning buf lets the
// call stand inside another one.
const char *apirqif_last_type(const char *path, char *buf, uint32_t size)
{
    const char *c = std::strrchr(path, ':');
    const char *last = c != nullptr ? c + 1 : path;
    std::snprintf(buf, size, "%s", last);
    return buf;
}

// Tries the record types of the class in table order and takes the first in which the whole item
// resolves. The levels in out mean something only after a return of 1, since a failed attempt may
// leave some of them filled.
int apirqif_resolve_item(uint32_t cls, const char *item, apirqif_ext_lookup_t ext_lookup, apirqif_item_t *out)
{
    apirqif__define_types();
    const apirqif_class_t *c = apirqif_class(cls);
    if (c == nullptr || item == nullptr)
        return 0;
    if (std::strcmp(item, "$name") == 0) {
        // srv and cli have no key: "$name" does not resolve there.
        if (c->key == nullptr)
            return 0;
        // The key goes through the same steps as an item from the caller. For ftx it is
        // "tb_txdx.tx_id", which splits into two segments below.
        item = c->key;
    }
    if (item[0] == '\0' || std::strlen(item) > APIRQIF_MAX_ITEM)
        return 0;
    std::vector<std::string> segs = apirqif__split(item, '.');
    // One segment more than there are levels is allowed, because a flag bit uses a segment but no
    // level: three pointers, a flag set and a bit make five segments in four levels.
    if (segs.size() > APIRQIF_MAX_LEVELS + 1)
        return 0;
    // Later code reads the first character of a segment without testing its length, so empty ones
    // have to be refused here.
    for (const std::string &s : segs)
        if (s.empty() || s.size() > APIRQIF_MAX_SEGMENT)
            return 0;
    out->kind = apirqif_item_field;
    out->nlevels = 0;
    out->ext = nullptr;
    char last[128];
    if (segs[0][0] == '#') {
        if (segs.size() != 1)
            return 0;
        for (uint32_t e = 0; e < APIRQIF_MAX_ENTRIES && c->entries[e] != nullptr; e++) {
            apirqif_last_type(c->entries[e], last, sizeof last);
            // A bare "#" matches at once and so counts the records of the first entry, the one
            // that gives the rows. "#type" picks the entry whose last type has that name: in class
            // fac, "#ncf_rcb_t" gives entry 3.
            if (segs[0].size() == 1 || segs[0].compare(1, std::string::npos, last) == 0) {
                out->kind = apirqif_item_count;
                out->entry = e;
                return 1;
            }
        }
        return 0;
    }
    for (uint32_t e = 0; e < APIRQIF_MAX_ENTRIES && c->entries[e] != nullptr; e++) {
        apirqif_last_type(c->entries[e], last, sizeof last);
        if (std::strcmp(last, APIRQIF_EXT_ENTRY) == 0) {
            // External counters have plain names, so a dotted item cannot be one. Without a lookup
            // function the entry is passed over.
            if (ext_lookup == nullptr || segs.size() != 1)
                continue;
            uint32_t kind = 0;
            void *x = ext_lookup(segs[0].c_str(), &kind);
            if (x == nullptr)
                continue;
            out->kind = apirqif_item_ext;
            out->entry = e;
            out->ext = x;
            out->nlevels = 1;
            // An external counter has no dictionary type and no offset here, hence -1 and 0; its
            // value is reached through out->ext. In class prc the fields of rsc_prc_cntr_t are
            // tried first, so a field hides an external counter of the same name.
            out->level[0] = apirqif_level_t{-1, segs[0], kind, kind == DDC_DTYPE_C ? "char" : "", 1, 0, -1, 0};
            return 1;
        }
        int32_t dt = ddc_name_to_dtype(last);
        if (dt < 0)
            continue;
        // Set afresh for each entry, because a failed attempt on the previous one may have raised
        // it.
        out->nlevels = 1;
        if (!apirqif__find_field(dt, segs[0].c_str(), 0, &out->level[0]))
            continue;
        out->entry = e;
        // When the first segment matches but the rest does not, the search goes on with the next
        // entry instead of failing.
        if (apirqif__resolve_rest(out, segs))
            return 1;
    }
    return 0;
}

int apirqif_check_infcla_item(const char *infcla, const char *item)
{
    uint32_t cls = apirqif_find_infcla(infcla);
    if (cls >= APIRQIF_NR_CLASSES)
        return 0;
    apirqif__current_class = cls;
    // The command-line program does not know the counters applications
    // register in the ACP: any name may be one.
    if (cls == 3 && env_get_process_role() == env_role_cli)
        return 1;
    apirqif_item_t it;
    // No lookup function is passed, so an external counter name in class prc is refused here; only
    // the fields of rsc_prc_cntr_t pass.
    return apirqif_resolve_item(cls, item, nullptr, &it);
}

namespace {

// The dictionary walk hands its callback a single user pointer, so the caller's function and its
// context travel together in this record.
struct apirqif__each_t {
    apirqif_field_cb_t cb;
    apirqif_for_each_ctx_t ctx;
};

void apirqif__each_field(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                         ddc_offset_t *offset, void *user)
{
    auto *e = static_cast<apirqif__each_t *>(user);
    // The caller's function receives the context record, not its own user pointer; that one is in
    // ctx.user.
    e->cb(name, kind, type_text, count, offset, &e->ctx);
}

} // namespace

// Calls cb for the fields of each record type in one class, or in all classes when infcla is NULL.
// An unknown class name simply gives no calls. For the external counter entry the walk shows the
// fields of the counter record itself, not the registered counters.
void apirqif_for_each_infcla(const char *infcla, apirqif_field_cb_t cb, void *user)
{
    apirqif__define_types();
    if (cb == nullptr)
        return;
    for (uint32_t i = 0; i < APIRQIF_NR_CLASSES; i++) {
        const apirqif_class_t &c = apirqif__classes[i];
        if (infcla != nullptr && std::strcmp(infcla, c.name) != 0)
            continue;
        for (uint32_t e = 0; e < APIRQIF_MAX_ENTRIES && c.entries[e] != nullptr; e++) {
            char last[128];
            int32_t dt = ddc_name_to_dtype(apirqif_last_type(c.entries[e], last, sizeof last));
            // A type this process has not registered is left out without an error.
            if (dt < 0)
                continue;
            const char *d = ddc_dtype_descriptor(dt);
            // The context lives on the stack for one entry only, so a callback that wants to keep
            // anything must copy it. Level and prefix are the same for every entry, 1 and an empty
            // text.
            apirqif__each_t each{cb, {c.name, c.description, c.entries[e], d != nullptr ? d : "", 1, "", user}};
            ddc_offset_t off = 0;
            (void)ddc_for_each_field(dt, &off, "*", apirqif__each_field, &each);
        }
    }
}

// ---- zeb_request_info ---------------------------------------------------------------------

zeb_status_t api_request_info_with_bypass(zeb_channel_t *channel, uint32_t flags, const char *infcla,
                                          const char *selitems, const char *selvals, const char *items)
{
    // Start-up and privilege are not checked in this function; api_request_info_body does that
    // before calling it. The channel is cleared first, so each failing return below leaves it at
    // 0.
    if (channel != nullptr)
        *channel = 0;
    if (flags != 0)
        return ZEB_STS_INVFLAGS;
    if (channel == nullptr || infcla == nullptr || selitems == nullptr || selvals == nullptr || items == nullptr)
        return ZEB_STS_INVARGPTR;
    // The lengths include the NUL, because the four texts are sent back to back and the NULs are
    // what separates them.
    const size_t l1 = std::strlen(infcla) + 1;
    const size_t l2 = std::strlen(selitems) + 1;
    const size_t l3 = std::strlen(selvals) + 1;
    const size_t l4 = std::strlen(items) + 1;
    // The ACP answers at most 64000 bytes per row; a request whose texts
    // are longer than that could not be answered either.
    if (l1 + l2 + l3 + l4 > APIRQIF_MAX_DATA)
        return ZEB_STS_CMDTOOLON;
    // The channel has to exist before the message is built, since its channel word goes into the
    // header. From here on a failure must release it again.
    const uint32_t ch = api_allocate_new_channel_v2(0, nullptr);
    if (ch == 0)
        return ZEB_STS_TOOMANCHA;
    uint32_t hdr[6] = {0, 0, 0, 0, 0, 0};
    api__fill_request_header(hdr, 0);
    hdr[2] = api__chanword((zeb_channel_t)ch);
    hdr[3] = hdr[4] = hdr[5] = 0;
    // The empty piece ends the list. The pieces point into the caller's texts, which spares a
    // joined copy.
    const ipc_piece_t p[] = {{hdr, sizeof hdr},        {infcla, (uint32_t)l1}, {selitems, (uint32_t)l2},
                             {selvals, (uint32_t)l3}, {items, (uint32_t)l4},  {nullptr, 0}};
    zeb_status_t sts = api_send_n_message(API_EVT_APP2ACP_GET, p);
    if (!zeb_sts_ok(sts)) {
        api__release_channel(ch);
        return sts;
    }
    *channel = (zeb_channel_t)ch;
    api__cnt()->zeb_request_info_bytes += (uint32_t)(sizeof hdr + l1 + l2 + l3 + l4);
    return ZEB_STS_OK;
}

namespace {

// The common start of a call body and the privilege every information
// or settings call needs.
zeb_status_t apirqif__call_start(const char *routine)
{
    // The order matters: a process that has made its last call is turned away before start-up
    // could run again, and the privilege is read only once the interface is started.
    api_glo_t *g = api_glo();
    if (g->last_calls_done)
        return ZEB_STS_INVCHANNEL;
    if (!g->started) {
        zeb_status_t sts = api__startup();
        if (!zeb_sts_ok(sts)) {
            api__log_startup_error(sts, __FILE__, __LINE__, routine);
            return sts;
        }
    }
    const uint32_t priv = knl_get_privilege();
    // Either of the two privileges is enough. The value is compared as a whole, not tested bit by
    // bit.
    if (priv != knl_priv_operator && priv != knl_priv_info)
        return ZEB_STS_INSUFPRIV;
    return ZEB_STS_OK;
}

} // namespace

zeb_status_t api_request_info_body(zeb_channel_t *channel, uint32_t flags, const char *infcla, const char *selitems,
                                   const char *selvals, const char *items)
{
    // Cleared here as well, because a failure in apirqif__call_start returns before
    // api_request_info_with_bypass is reached.
    if (channel != nullptr)
        *channel = 0;
    zeb_status_t sts = apirqif__call_start("zeb_request_info");
    if (zeb_sts_ok(sts))
        sts = api_request_info_with_bypass(channel, flags, infcla, selitems, selvals, items);
    // Every call adds to exactly one of the two counters, whichever step failed.
    if (!zeb_sts_ok(sts)) {
        api__cnt()->zeb_request_info_fail++;
        return sts;
    }
    api__cnt()->zeb_request_info_succ++;
    return ZEB_STS_OK;
}

// ---- zeb_set_info ---------------------------------------------------------------------------

namespace {

// Tells how long the value of one item code is. A row describes either a fixed value, by its size
// in bytes, or a text, by its greatest length without the NUL and the status for a longer one.
struct apirqif__set_row_t {
    uint32_t code;
    uint32_t fixed;      /* bytes of a fixed value; 0 for a text */
    uint32_t max_chars;  /* a text's longest */
    zeb_status_t sts;    /* when longer */
    const char *diag;
};

// The limits hold for each value alone. apirqif__set_info also limits the whole request to 4112
// bytes, so a text of code 56 sent as the only entry can have at most 3999 characters there: 104 +
// 8 + 4000 with its NUL.
const apirqif__set_row_t apirqif__set_rows[] = {
    {21, 0, 30, ZEB_STS_FACNAMLONG, "facility name too long"},
    {51, 0, 63, ZEB_STS_PARTNAMELONG, "partition name too long"},
    {52, 4, 0, ZEB_STS_OK, nullptr},
    {53, 4, 0, ZEB_STS_OK, nullptr},
    {54, 4, 0, ZEB_STS_OK, nullptr},
    {55, 4, 0, ZEB_STS_OK, nullptr},
    {56, 0, 58500, ZEB_STS_CMDTOOLON, "BE name list too long"},
    {151, 4, 0, ZEB_STS_OK, nullptr},
    {152, 4, 0, ZEB_STS_OK, nullptr},
    {153, 4, 0, ZEB_STS_OK, nullptr},
    {154, 4, 0, ZEB_STS_OK, nullptr},
    {155, 28, 0, ZEB_STS_OK, nullptr},
    // No status was ever given for these two: the one of a text too long.
    {156, 0, 128, ZEB_STS_CMDTOOLON, "transaction id too long"},
    {157, 0, 31, ZEB_STS_FENAMELONG, "frontend name too long"},
    {158, 0, 64, ZEB_STS_CMDTOOLON, "user name too long"},
    {221, 4, 0, ZEB_STS_OK, nullptr},
};

// A code outside these ranges ends the call with ZEB_STS_IVQUAL.
bool apirqif__code_listed(uint32_t code)
{
    return (code >= 20 && code <= 22) || (code >= 50 && code <= 57) || (code >= 150 && code <= 159) ||
           (code >= 220 && code <= 222);
}

// These are codes at the ends of the ranges. An entry with one of them is accepted but dropped
// before its value is looked at, so that value may even be NULL.
bool apirqif__code_skipped(uint32_t code)
{
    return code == 20 || code == 22 || code == 50 || code == 57 || code == 150 || code == 159;
}

} // namespace

// Returns the bytes the value takes in the request, including the NUL of a text. The result is 0
// for a text that is too long and -1 for a code without a row, with the reason in *sts; *diag is
// set only for the text. The value of a text must not be NULL.
int32_t api__set_item_length(uint32_t code, const void *value, zeb_status_t *sts, const char **diag)
{
    *sts = ZEB_STS_OK;
    *diag = nullptr;
    for (const apirqif__set_row_t &r : apirqif__set_rows) {
        if (r.code != code)
            continue;
        if (r.fixed != 0)
            return (int32_t)r.fixed;
        // Reads at most one character past the limit, enough to tell a text that fits from one
        // that does not. For code 21, 30 characters return 31, while 31 characters return 0 with
        // ZEB_STS_FACNAMLONG.
        const size_t n = strnlen(static_cast<const char *>(value), (size_t)r.max_chars + 1);
        if (n > r.max_chars) {
            *sts = r.sts;
            *diag = r.diag;
            return 0;
        }
        return (int32_t)n + 1;
    }
    *sts = ZEB_STS_UNKNOWQUAL;
    return -1;
}

namespace {

zeb_status_t apirqif__set_info(zeb_channel_t *channel, uint32_t flags, uint32_t verb, uint32_t object,
                               const zeb_set_item_t *selections, const zeb_set_item_t *items, uint32_t *sent)
{
    zeb_status_t sts = apirqif__call_start("zeb_set_info");
    if (!zeb_sts_ok(sts))
        return sts;
    if (flags != 0)
        return ZEB_STS_INVFLAGS;
    if (verb != 0)
        return ZEB_STS_IVVERB;
    if (object != ZEB_PARTITION_OBJECT && object != ZEB_TRANSACTION_OBJECT)
        return ZEB_STS_INVOBJCT;
    // Selections may be missing, but without items there is nothing to set.
    if (items == nullptr)
        return ZEB_STS_NOACTION;
    if (channel == nullptr)
        return ZEB_STS_INVARGPTR;

    // The entries, selections first; a list ends at code 254.
    std::vector<zeb_set_item_t> entries;
    uint32_t nsel = 0;
    const zeb_set_item_t *lists[2] = {selections, items};
    for (int l = 0; l < 2; l++) {
        // A NULL list counts as empty. The size check inside allows (4112 - 104) / 8 = 501 entries
        // from both lists together.
        for (const zeb_set_item_t *p = lists[l]; p != nullptr && p->code != ZEB_SET_ITEM_END; p++) {
            if (!apirqif__code_listed(p->code))
                return ZEB_STS_IVQUAL;
            if (apirqif__code_skipped(p->code))
                continue;
            // More entries than the largest request could hold: too long.
            if (entries.size() >= (APIRQIF_MAX_SET_REQ - 104) / 8)
                return ZEB_STS_CMDTOOLON;
            entries.push_back(*p);
        }
        // The first nsel entries are the selections and the rest are the items; the ACP can tell
        // them apart only by this number, sent at offset 96.
        if (l == 0)
            nsel = (uint32_t)entries.size();
    }
    // The request is as long as its content: the header, the entries and
    // the values; the ACP takes at most APIRQIF_MAX_SET_REQ bytes.
    std::vector<int32_t> lens(entries.size());
    // A partition name "P1" (code 51) with one four-byte value (code 52) makes 104 + 16 + 3 + 4 =
    // 127 bytes.
    size_t total = 104 + 8 * entries.size();
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].value == nullptr)
            return ZEB_STS_VALREQ;
        const char *diag = nullptr;
        lens[i] = api__set_item_length(entries[i].code, entries[i].value, &sts, &diag);
        // Covers both failures of api__set_item_length, 0 and -1; each has already put its status
        // in sts.
        if (lens[i] < 1)
            return sts;
        total += (size_t)lens[i];
    }
    if (total > APIRQIF_MAX_SET_REQ)
        return ZEB_STS_CMDTOOLON;

    // Allocated only after all arguments have passed, so the returns above have no channel to give
    // back.
    const uint32_t ch = api_allocate_new_channel_v2(0, nullptr);
    if (ch == 0)
        return ZEB_STS_TOOMANCHA;
    // The zero fill matters: header bytes not written below go out as zeros, and the user name
    // gets its NUL from it.
    std::vector<uint8_t> b(total, 0);
    auto put = [&](size_t off, uint32_t w) { std::memcpy(b.data() + off, &w, 4); };
    uint32_t hdr[5];
    api__fill_request_header(hdr, 0);
    put(0, hdr[0]);
    put(4, hdr[1]);
    char user[64] = "";
    knl_get_my_username(user, sizeof user);
    // The name has at most 63 characters, so it ends before the object word at offset 92.
    std::memcpy(b.data() + 20, user, std::strlen(user));
    put(92, object);
    put(96, nsel);
    put(100, (uint32_t)entries.size());
    size_t at = 104 + 8 * entries.size();
    for (size_t i = 0; i < entries.size(); i++) {
        put(104 + 8 * i, entries[i].code);
        // Offsets count from the start of the entry table, not of the message. With two entries
        // the first value lies at 120 and is sent as 16.
        put(108 + 8 * i, (uint32_t)(at - 104));
        std::memcpy(b.data() + at, entries[i].value, (size_t)lens[i]);
        // A text goes with its NUL, whatever followed it in the caller's memory.
        for (const apirqif__set_row_t &r : apirqif__set_rows)
            if (r.code == entries[i].code && r.fixed == 0)
                b[at + (size_t)lens[i] - 1] = 0;
        // Values follow each other without padding. After a three-byte text at 120 the next value
        // starts at 123, so a reader has to copy a number out instead of reading it in place.
        at += (size_t)lens[i];
    }
    put(8, api__chanword((zeb_channel_t)ch));
    sts = api_send_n_message_wrap(API_EVT_APP2ACP_SET, b.data(), (uint32_t)total);
    if (!zeb_sts_ok(sts)) {
        // No answer can come for a request that was not sent, so the channel is given back and the
        // caller's stays 0.
        api__release_channel(ch);
        return sts;
    }
    *channel = (zeb_channel_t)ch;
    *sent = (uint32_t)total;
    return ZEB_STS_OK;
}

} // namespace

zeb_status_t api_set_info_body(zeb_channel_t *channel, uint32_t flags, uint32_t verb, uint32_t object,
                               const zeb_set_item_t *selections, const zeb_set_item_t *items)
{
    if (channel != nullptr)
        *channel = 0;
    // Filled only when the request went out, so the byte counter never includes a failed call.
    uint32_t sent = 0;
    zeb_status_t sts = apirqif__set_info(channel, flags, verb, object, selections, items, &sent);
    if (!zeb_sts_ok(sts)) {
        if (channel != nullptr)
            *channel = 0;
        api__cnt()->zeb_set_info_fail++;
        return sts;
    }
    api__cnt()->zeb_set_info_bytes += sent;
    api__cnt()->zeb_set_info_succ++;
    return ZEB_STS_OK;
}
