// Information requests in the ACP: an application names a class, selects
// rows by item values and lists the items it wants; the rows are found by
// walking the ACP's typed records along the class's record-type paths and
// every value is turned into text by the type dictionary.  Also the
// counters applications register (event 25), which become items of class
// prc, and the clean-up when an application's link is lost.
#include "api/api.h"
#include "api/api_lib.h"
#include "api/api_ctr.h"
#include "api/api_msg.h"
#include "api/api_rqif.h"

#include "crm/crm_int.h"
#include "knl/ipc.h"
#include "knl/knl_user.h"
#include "ncf/ncf.h"
#include "rsc/rsc.h"
#include "rsc/rsc_int.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/evt.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t apirqif__sbs = env_sbs_api;

api_ext_prc_cntr_root_t *apirqif__ext_root = nullptr;
api_sysb_rqif_hdr_t *apirqif__ctx_root = nullptr;
bool apirqif__acp_listening = false;

// The cache of the system browser's data that classes gcs and gfl read:
// current, or not, or being gathered.  Requests that come during a
// gathering wait for its end.
struct apirqif__gcs_cache_t {
    bool current;
    bool updating;
    uint32_t data_time;    // seconds, when the last data arrived
    uint32_t request_time; // seconds, when the last gcs or gfl request came
    uint32_t timer_id;
};
apirqif__gcs_cache_t apirqif__gcs;
// A gcs or gfl request that refreshed the cache keeps asking for it once
// in this many seconds, else the refreshing stops.
constexpr uint32_t apirqif__gcs_keep_secs = 180;

// The answer area of one row, process-wide (one request is answered at a
// time, in the event loop).
char apirqif__out[APIRQIF_MAX_DATA];

// ---- external counters ------------------------------------------------------------------

api_ext_prc_cntr_t *apirqif__find_counter(const char *full_name)
{
    if (apirqif__ext_root == nullptr)
        return nullptr;
    uint32_t ctx = 0;
    while (auto *c = static_cast<api_ext_prc_cntr_t *>(rdm_find(apirqif__ext_root, APIRQIF_DT_EXT_CNTR, &ctx)))
        if (utl_str_equal_nocase(c->ext_name, full_name))
            return c;
    return nullptr;
}

void *apirqif__ext_lookup(const char *name, uint32_t *kind)
{
    api_ext_prc_cntr_t *c = apirqif__find_counter(name);
    if (c != nullptr)
        *kind = c->ext_type;
    return c;
}

// ---- requests ----------------------------------------------------------------------------

struct apirqif__req_t {
    uint32_t ipchdl;
    uint32_t chanword;
    uint32_t cls;
    const char *selitems;
    const char *selvals;
    bool field_prefix;
    std::vector<std::string> names;       // the expanded item list
    std::vector<int> resolved;            // per name: 1 resolved
    std::vector<apirqif_item_t> items;    // per name
    rsc_fad_t *fad;                       // the facility record being walked
    zeb_status_t walk_sts;
    // Paging: the rows of the walk are counted; the first skip of them
    // were answered by earlier runs.  A run stops (paused) once the
    // channel's wait queue holds mark bytes, or ends (gone) when the
    // channel's queue was discarded.
    uint32_t skip;
    uint32_t visited;
    const void *last_row;
    // The identity of the row being walked when it is not the record
    // itself: a key-range block is one row per tree node it has.
    const void *row_id;
    uint32_t mark;
    bool paused;
    bool gone;
    // A request of the ACP to itself: rows go here, not to a channel.
    apirqif_row_sink_t sink;
    void *sink_user;
};

// The walk's stop of a run that pauses or whose channel is gone; the flags
// of the request tell which.
constexpr zeb_status_t apirqif__stop = (zeb_status_t)-1;

uint32_t apirqif__word(const uint8_t *b, uint32_t off)
{
    uint32_t w;
    std::memcpy(&w, b + off, 4);
    return w;
}

// Appends a name to the expanded list; the list, joined by commas, stays
// below 64000 bytes.
zeb_status_t apirqif__AddToNameList(std::vector<std::string> *names, size_t *bytes, const std::string &name)
{
    if (*bytes + name.size() + 1 >= APIRQIF_MAX_DATA - 1)
        return ZEB_STS_TOOMUCDAT;
    *bytes += name.size() + 1;
    names->push_back(name);
    return ZEB_STS_OK;
}

struct apirqif__collect_t {
    std::vector<std::string> found;
};

void apirqif__collect_field(const char *name, uint32_t, const char *, uint32_t, ddc_offset_t *, void *user)
{
    static_cast<apirqif__collect_t *>(user)->found.emplace_back(name);
}

// The field names of one record type that match a pattern.
void apirqif__fields_of(int32_t dtype, const char *pattern, std::vector<std::string> *out)
{
    apirqif__collect_t c;
    ddc_offset_t off = 0;
    if (zeb_sts_ok(ddc_for_each_field(dtype, &off, pattern, apirqif__collect_field, &c)))
        out->insert(out->end(), c.found.begin(), c.found.end());
}

// An item with a wildcard: the matching field names of every entry of the
// class, in entry order.  With points, the segments before the last are
// resolved as an item and the last is matched inside the record they lead
// to; the names come back whole, so that each resolves again.
zeb_status_t apirqif__FindFieldNames(apirqif__req_t *r, const std::string &item, size_t *bytes)
{
    const apirqif_class_t *c = apirqif_class(r->cls);
    const size_t dot = item.rfind('.');
    std::vector<std::string> found;
    if (dot == std::string::npos) {
        char last[128];
        for (uint32_t e = 0; e < APIRQIF_MAX_ENTRIES && c->entries[e] != nullptr; e++) {
            apirqif_last_type(c->entries[e], last, sizeof last);
            if (std::strcmp(last, APIRQIF_EXT_ENTRY) == 0) {
                if (apirqif__ext_root == nullptr)
                    continue;
                char pat[APIRQIF_MAX_SEGMENT + 1];
                (void)utl_str_upcase_n(pat, item.c_str(), APIRQIF_MAX_SEGMENT);
                uint32_t ctx = 0;
                while (auto *x =
                           static_cast<api_ext_prc_cntr_t *>(rdm_find(apirqif__ext_root, APIRQIF_DT_EXT_CNTR, &ctx))) {
                    char up[sizeof x->ext_name];
                    (void)utl_str_upcase_n(up, x->ext_name, sizeof up - 1);
                    if (utl_str_match_wild(up, pat))
                        found.emplace_back(x->ext_name);
                }
                continue;
            }
            int32_t dt = ddc_name_to_dtype(last);
            if (dt >= 0)
                apirqif__fields_of(dt, item.c_str(), &found);
        }
    } else {
        const std::string head = item.substr(0, dot);
        const std::string pattern = item.substr(dot + 1);
        apirqif_item_t it;
        if (!apirqif__has_wild_text(head.c_str()) && apirqif_resolve_item(r->cls, head.c_str(), nullptr, &it) &&
            it.kind == apirqif_item_field && it.level[it.nlevels - 1].flag_bit < 0) {
            const apirqif_level_t &l = it.level[it.nlevels - 1];
            int32_t dt = l.kind == DDC_DTYPE_O || l.kind == DDC_DTYPE_PTR || l.type == "rdm_optr_t"
                             ? ddc_name_to_dtype(l.type.c_str())
                             : -1;
            std::vector<std::string> names;
            if (dt >= 0)
                apirqif__fields_of(dt, pattern.c_str(), &names);
            for (const std::string &n : names) {
                std::string whole = head;
                whole += '.';
                whole += n;
                found.push_back(whole);
            }
        }
    }
    for (const std::string &n : found) {
        zeb_status_t sts = apirqif__AddToNameList(&r->names, bytes, n);
        if (!zeb_sts_ok(sts))
            return sts;
    }
    return ZEB_STS_OK;
}

zeb_status_t apirqif__parse_item_list(apirqif__req_t *r, const char *list)
{
    size_t bytes = 0;
    std::string cur;
    const char *p = list;
    for (;;) {
        if (*p == ',' || *p == '\0') {
            if (!cur.empty()) {
                zeb_status_t sts = cur != "$name" && apirqif__has_wild_text(cur.c_str())
                                       ? apirqif__FindFieldNames(r, cur, &bytes)
                                       : apirqif__AddToNameList(&r->names, &bytes, cur);
                if (!zeb_sts_ok(sts))
                    return sts;
            }
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
        p++;
    }
    return r->names.empty() ? ZEB_STS_INVGETITMS : ZEB_STS_OK;
}

// ---- the row walk --------------------------------------------------------------------------

typedef zeb_status_t (*apirqif__row_fn_t)(void *rec, apirqif__req_t *r, void *user);

zeb_status_t apirqif__walk(void *start, const std::vector<std::string> &path, size_t at, apirqif__req_t *r,
                           apirqif__row_fn_t fn, void *user);

zeb_status_t apirqif__reached(void *rec, const std::vector<std::string> &path, size_t at, apirqif__req_t *r,
                              apirqif__row_fn_t fn, void *user)
{
    if (rec == nullptr)
        return ZEB_STS_OK;
    rsc_fad_t *saved = r->fad;
    if (path[at] == "rsc_fad_t")
        r->fad = static_cast<rsc_fad_t *>(rec);
    zeb_status_t sts = at + 1 < path.size() ? apirqif__walk(rec, path, at + 1, r, fn, user) : fn(rec, r, user);
    r->fad = saved;
    return sts;
}

int apirqif__collect_node(rsc_node_list_t *node, void *ctx)
{
    static_cast<std::vector<rsc_node_list_t *> *>(ctx)->push_back(node);
    return 1;
}

// A router's key-range blocks, in the order of the facility's key-range
// tree: a block is reached once per tree node of it and shows that node's
// bounds (a block with alternatives covers several boxes).
zeb_status_t apirqif__walk_krb_tree(const std::vector<std::string> &path, size_t at, apirqif__req_t *r,
                                    apirqif__row_fn_t fn, void *user)
{
    std::vector<rsc_node_list_t *> nodes;
    (void)rsc_krt_traverse(r->fad->fad_krbroot, apirqif__collect_node, &nodes);
    for (rsc_node_list_t *node : nodes) {
        rsc_krb_t *krb = node->bpsb_krbptr;
        if (krb == nullptr)
            continue;
        // The block wears the node's bounds while its row is answered and
        // gets its own back before anything else runs in the ACP.
        struct bounds_t {
            uint8_t *low_data, *high_data;
            char *low, *high;
        };
        const bounds_t own{krb->krb_low_bound_data, krb->krb_high_bound_data, krb->krb_low_bound,
                           krb->krb_high_bound};
        krb->krb_low_bound_data = node->krb_low_bound_data;
        krb->krb_high_bound_data = node->krb_high_bound_data;
        krb->krb_low_bound = node->krb_low_bound;
        krb->krb_high_bound = node->krb_high_bound;
        const void *saved_id = r->row_id;
        r->row_id = node;
        zeb_status_t sts = apirqif__reached(krb, path, at, r, fn, user);
        r->row_id = saved_id;
        krb->krb_low_bound_data = own.low_data;
        krb->krb_high_bound_data = own.high_data;
        krb->krb_low_bound = own.low;
        krb->krb_high_bound = own.high;
        if (zeb_sts_failed(sts))
            return sts;
    }
    return ZEB_STS_OK;
}

// The records of path[at] below start (every one of the type when start
// is NULL), each taken on along the rest of the path.
zeb_status_t apirqif__walk(void *start, const std::vector<std::string> &path, size_t at, apirqif__req_t *r,
                           apirqif__row_fn_t fn, void *user)
{
    const std::string &type = path[at];
    const uint32_t cls = r->cls;
    if (type == "ncf_fdb_t" && r->fad != nullptr)
        return apirqif__reached(r->fad->fad_facid, path, at, r, fn, user);
    if (type == "env_node_counters_t")
        return apirqif__reached(env_get_node_counters(), path, at, r, fn, user);
    if (type == "rsc_prc_cntr_t" && start == nullptr) {
        rsc_prc_cntr_t *b = nullptr;
        uint32_t ctx = 0;
        while (rsc_get_next_process_counters(&b, &ctx) != nullptr) {
            zeb_status_t sts = apirqif__reached(b, path, at, r, fn, user);
            if (zeb_sts_failed(sts))
                return sts;
        }
        return ZEB_STS_OK;
    }
    if (cls == 5 && start != nullptr && (type == "crm_kr_block" || type == "rsc_prt_counter_t")) {
        const auto *ppb = static_cast<const rsc_ppb_t *>(start);
        if (type == "rsc_prt_counter_t")
            return apirqif__reached(rsc_get_prt_counter(ppb->ppb_krid), path, at, r, fn, user);
        crm_kr_block *krb = nullptr;
        if (r->fad == nullptr || !crmbe_find_krb(ppb->ppb_krid, r->fad->fad_facid, &krb))
            return ZEB_STS_OK;
        return apirqif__reached(krb, path, at, r, fn, user);
    }
    if (cls == 9 && start != nullptr && at > 0 && path[at - 1] == "crm_tx_kr_block") {
        const auto *tkb = static_cast<const crm_tx_kr_block *>(start);
        if (type == "crm_server_block")
            return apirqif__reached(tkb->srb_ptr, path, at, r, fn, user);
        if (type == "crm_kr_block")
            return apirqif__reached(tkb->krb_ptr, path, at, r, fn, user);
    }
    if (type == "rsc_ksd_t" && r->fad != nullptr) {
        // Key segments are no records of their own: a facility's key layout
        // is one array of descriptors, the front end's, else the router's,
        // else (a back end only) that of its first partition.
        const rsc_fad_t *fad = r->fad;
        rsc_ksd_t *ksd = nullptr;
        uint32_t n = 0;
        if (fad->fad_fe_nr_keysegs != 0) {
            ksd = fad->fad_fe_ksdarradr;
            n = fad->fad_fe_nr_keysegs;
        } else if (fad->fad_tr_nr_keysegs != 0) {
            ksd = fad->fad_tr_ksdarradr;
            n = fad->fad_tr_nr_keysegs;
        } else {
            uint32_t pctx = 0;
            if (const auto *ppb = static_cast<const rsc_ppb_t *>(rdm_find(r->fad, rsc_dt_ppb, &pctx))) {
                ksd = ppb->ppb_krd.krd_ksdptr;
                n = ppb->ppb_krd.krd_nr_segs;
            }
        }
        for (uint32_t i = 0; ksd != nullptr && i < n; i++) {
            zeb_status_t sts = apirqif__reached(&ksd[i], path, at, r, fn, user);
            if (zeb_sts_failed(sts))
                return sts;
        }
        return ZEB_STS_OK;
    }
    if (type == "rsc_krb_t" && start != nullptr && r->fad != nullptr)
        return apirqif__walk_krb_tree(path, at, r, fn, user);
    const int32_t dt = ddc_name_to_dtype(type.c_str());
    if (dt < 0 || std::strcmp(type.c_str(), APIRQIF_EXT_ENTRY) == 0)
        return ZEB_STS_OK; // a type this ACP does not keep: no records
    uint32_t ctx = 0;
    while (void *rec = rdm_find(start, dt, &ctx)) {
        zeb_status_t sts = apirqif__reached(rec, path, at, r, fn, user);
        if (zeb_sts_failed(sts))
            return sts;
    }
    return ZEB_STS_OK;
}

// ---- values ----------------------------------------------------------------------------------

// One record's value of a resolved field item into buf; the text is cut to len.
void cvt_item_to_text(const void *rec, const apirqif_item_t &it, char *buf, size_t len)
{
    if (len == 0)
        return;
    buf[0] = '\0';
    const uint8_t *base = static_cast<const uint8_t *>(rec);
    for (uint32_t i = 0; i < it.nlevels; i++) {
        const apirqif_level_t &l = it.level[i];
        const uint8_t *fa = base + l.offset;
        if (l.flag_bit >= 0) {
            uint32_t w;
            std::memcpy(&w, fa + 4 * ((uint32_t)l.flag_bit / 32), 4);
            std::snprintf(buf, len, "%s", ddc_test_flag((uint32_t)l.flag_bit % 32, &w) ? "yes" : "no");
            return;
        }
        if (l.deref) {
            const void *p = nullptr;
            std::memcpy(&p, fa, sizeof p);
            if (p == nullptr)
                return;
            base = static_cast<const uint8_t *>(p);
            continue;
        }
        (void)ddc_convert_2_text(l.type.c_str(), l.kind, l.count, fa, buf, len);
        return;
    }
}

// An external counter's value in a process's block (the block's zero word
// for a process that has not registered it).
void apirqif__ext_text(const rsc_prc_cntr_t *blk, const apirqif_item_t &it, char *buf, size_t len)
{
    auto *x = static_cast<api_ext_prc_cntr_t *>(it.ext);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(blk);
    uint32_t off = (uint32_t)offsetof(rsc_prc_cntr_t, api_dyn_mbz);
    uint32_t ctx = 0;
    while (auto *in = static_cast<api_ext_counter_instance_t *>(rdm_find(x, APIRQIF_DT_EXT_INST, &ctx)))
        if (in->inst_owner == blk) {
            off = in->inst_offset;
            break;
        }
    if (x->ext_type == DDC_DTYPE_C && off != offsetof(rsc_prc_cntr_t, api_dyn_mbz)) {
        // The offset passed api_ctr_offset_ok at registration: a whole text slot.
        const char *s = reinterpret_cast<const char *>(b + off);
        std::snprintf(buf, len, "%.*s", (int)strnlen(s, API_CTR_STRING_SIZE), s);
        return;
    }
    uint32_t w;
    std::memcpy(&w, b + off, 4);
    if (x->ext_type == DDC_DTYPE_SL)
        std::snprintf(buf, len, "%d", (int)(int32_t)w);
    else
        std::snprintf(buf, len, "%u", (unsigned)w);
}

struct apirqif__join_t {
    const apirqif_item_t *it;
    std::string text;
    uint32_t count;
};

zeb_status_t apirqif__join_one(void *rec, apirqif__req_t *, void *user)
{
    auto *j = static_cast<apirqif__join_t *>(user);
    j->count++;
    if (j->it->kind == apirqif_item_count)
        return ZEB_STS_OK;
    // The joined text is bounded by the answer area.
    if (j->text.size() >= APIRQIF_MAX_DATA)
        return ZEB_STS_OK;
    char buf[DDC_TEXT_WORK_SIZE];
    cvt_item_to_text(rec, *j->it, buf, sizeof buf);
    if (j->count > 1)
        j->text += ',';
    j->text += buf;
    return ZEB_STS_OK;
}

// The value text of name number i of the list for the row, into out (room
// bytes, terminated); 0 when there was no room for it to start.
int get_item_value(apirqif__req_t *r, size_t i, void *row, bool prefix, char *out, size_t room)
{
    if (room == 0)
        return 0;
    // "$name" is shown under the name of the class's key field.
    const apirqif_class_t *cls = apirqif_class(r->cls);
    const std::string &shown = r->names[i] == "$name" && cls->key != nullptr ? std::string(cls->key) : r->names[i];
    std::string head = prefix ? shown + ":" : std::string();
    std::string text;
    if (!r->resolved[i]) {
        text = "?" + r->names[i] + ":?";
    } else {
        const apirqif_item_t &it = r->items[i];
        if (it.kind == apirqif_item_ext) {
            char buf[DDC_TEXT_WORK_SIZE];
            apirqif__ext_text(static_cast<const rsc_prc_cntr_t *>(row), it, buf, sizeof buf);
            text = buf;
        } else if (it.entry == 0) {
            if (it.kind == apirqif_item_count) {
                text = "1";
            } else {
                char buf[DDC_TEXT_WORK_SIZE];
                cvt_item_to_text(row, it, buf, sizeof buf);
                text = buf;
            }
        } else {
            apirqif__join_t j{&it, std::string(), 0};
            const apirqif_class_t *c = apirqif_class(r->cls);
            (void)apirqif__walk(row, apirqif__split(c->entries[it.entry], ':'), 0, r, apirqif__join_one, &j);
            text = it.kind == apirqif_item_count ? std::to_string(j.count) : j.text;
        }
    }
    std::snprintf(out, room, "%s%s", head.c_str(), text.c_str());
    return 1;
}

// ---- answering one row -------------------------------------------------------------------------

std::string apirqif__upper(const std::string &s, size_t n)
{
    std::string u = s.substr(0, n);
    for (char &ch : u)
        if (ch >= 'a' && ch <= 'z')
            ch = (char)(ch - 'a' + 'A');
    return u;
}

// 1 selected, 0 not, or a failure status (negative).
zeb_status_t apirqif__check_for_selval_match(apirqif__req_t *r, void *row, int *selected)
{
    *selected = 1;
    if (r->selitems[0] == '\0')
        return ZEB_STS_OK;
    auto parts = [](const char *s) {
        std::vector<std::string> v;
        const char *p = s;
        if (*p == '%')
            p++;
        std::string cur;
        for (; *p != '\0'; p++) {
            if (*p == '%') {
                v.push_back(cur);
                cur.clear();
                if (p[1] == '%')
                    p++; // a leading '%' of the next part
            } else {
                cur += *p;
            }
        }
        v.push_back(cur);
        return v;
    };
    const std::vector<std::string> its = parts(r->selitems);
    const std::vector<std::string> vals = parts(r->selvals);
    const size_t n = its.size() < vals.size() ? its.size() : vals.size();
    for (size_t i = 0; i < n; i++) {
        if (its[i].empty())
            return ZEB_STS_SELMISSITM;
        if (vals[i].empty())
            return ZEB_STS_SELMISSVAL;
        const std::string item = its[i].substr(0, 127);
        apirqif_item_t it;
        if (!apirqif_resolve_item(r->cls, item.c_str(), apirqif__ext_lookup, &it))
            return ZEB_STS_INVSELITM;
        apirqif__req_t one{};
        one.ipchdl = r->ipchdl;
        one.cls = r->cls;
        one.fad = r->fad;
        one.names.assign(1, item);
        one.resolved.assign(1, 1);
        one.items.assign(1, it);
        std::vector<char> v(DDC_TEXT_WORK_SIZE + 256);
        (void)get_item_value(&one, 0, row, false, v.data(), v.size());
        const std::string value = apirqif__upper(v.data(), 155);
        const std::string pattern = apirqif__upper(vals[i].substr(0, 127), std::string::npos);
        if (!utl_str_match_wild(value.c_str(), pattern.c_str())) {
            *selected = 0;
            return ZEB_STS_OK;
        }
    }
    if (its.size() != vals.size())
        return ZEB_STS_SELEMERR;
    return ZEB_STS_OK;
}

zeb_status_t get_for_one_header(void *row, apirqif__req_t *r, void *)
{
    if (r->visited < r->skip) {
        r->visited++;
        return ZEB_STS_OK;
    }
    r->visited++;
    r->last_row = r->row_id != nullptr ? r->row_id : row;
    int selected = 0;
    zeb_status_t sts = apirqif__check_for_selval_match(r, row, &selected);
    if (!zeb_sts_ok(sts))
        return sts;
    if (!selected)
        return ZEB_STS_OK;
    size_t used = 0;
    for (size_t i = 0; i < r->names.size(); i++) {
        if (used >= APIRQIF_MAX_DATA || !get_item_value(r, i, row, r->field_prefix, apirqif__out + used,
                                                        APIRQIF_MAX_DATA - used))
            return ZEB_STS_TOOMUCDAT;
        used += std::strlen(apirqif__out + used) + 1;
    }
    if (r->sink != nullptr) {
        r->sink(apirqif__out, (uint32_t)used, r->sink_user);
        return ZEB_STS_OK;
    }
    api_acp2app_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.chan = (uint16_t)(r->chanword & 0xFFFFu);
    m.chan_seq = (uint16_t)(r->chanword >> 16);
    m.msgtype = zeb_mt_request_info;
    m.msglen = (uint32_t)used;
    const api_piece_t pieces[3] = {{&m, (uint32_t)sizeof m}, {apirqif__out, (uint32_t)used}, {nullptr, 0}};
    api_send_acp_msg_to_app(nullptr, api_client, r->ipchdl, r->chanword, pieces);
    // The ACP never builds more of an answer than the requester's link
    // takes: with the channel's queue at the mark the walk stops here and
    // goes on from the next row when the link drains.
    const int64_t waiting = api_send_channel_waiting(r->ipchdl, r->chanword);
    if (waiting < 0) {
        r->gone = true;
        return apirqif__stop;
    }
    if (waiting > 0 && waiting >= (int64_t)r->mark) {
        r->paused = true;
        return apirqif__stop;
    }
    return ZEB_STS_OK;
}

// The position of a row in the walk (pre-pass of a resumed run).
struct apirqif__locate_t {
    const void *row;
    uint32_t at;
    uint32_t found; // index + 1 of the row, 0 while not seen
};

zeb_status_t apirqif__locate(void *row, apirqif__req_t *r, void *user)
{
    auto *l = static_cast<apirqif__locate_t *>(user);
    l->at++;
    if ((r->row_id != nullptr ? r->row_id : row) == l->row && l->found == 0)
        l->found = l->at;
    return ZEB_STS_OK;
}

// ---- a request and its context -------------------------------------------------------------------

// The answer message before the rows of a gcs or gfl request: whether
// the data are complete, when they are refreshed, how old they are, and
// why they are incomplete.
void apirqif__send_first_gcs_msg(apirqif__req_t *r)
{
    const uint32_t now = (uint32_t)tim_get_cached_time();
    const int64_t until = (int64_t)ncfsysb_get_info_cache_lifetime() + apirqif__gcs.data_time - now;
    std::string d = ncfsysb_is_data_complete() ? "complete data" : "incomplete data";
    d += '\0';
    d += std::to_string(until > 0 ? until : 0) + " seconds until update";
    d += '\0';
    d += std::to_string(now >= apirqif__gcs.data_time ? now - apirqif__gcs.data_time : 0) + " seconds old";
    d += '\0';
    std::string reasons;
    uint32_t ctx = 0;
    while (const char *why = ncfsysb_next_icpl_reason(&ctx)) {
        const size_t add = (reasons.empty() ? 0 : 1) + std::strlen(why);
        if (sizeof(api_acp2app_msg_t) + d.size() + reasons.size() + add + 1 >= 64976)
            break;
        if (!reasons.empty())
            reasons += ',';
        reasons += why;
    }
    d += reasons;
    d += '\0';
    api_acp2app_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.chan = (uint16_t)(r->chanword & 0xFFFFu);
    m.chan_seq = (uint16_t)(r->chanword >> 16);
    m.msgtype = zeb_mt_request_info;
    m.msglen = (uint32_t)d.size();
    const api_piece_t pieces[3] = {{&m, (uint32_t)sizeof m}, {d.data(), (uint32_t)d.size()}, {nullptr, 0}};
    api_send_acp_msg_to_app(nullptr, api_client, r->ipchdl, r->chanword, pieces);
}

zeb_status_t apirqif__answer(const uint8_t *msg, uint32_t len, apirqif__req_t *r)
{
    // The check of the request found four texts, each with its NUL, from 24.
    const char *t[4];
    const char *p = reinterpret_cast<const char *>(msg) + 24;
    const char *end = reinterpret_cast<const char *>(msg) + len;
    for (const char *&s : t) {
        s = p;
        p += strnlen(p, (size_t)(end - p)) + 1;
    }
    const char *infcla = t[0];
    r->selitems = t[1];
    r->selvals = t[2];
    const char *items = t[3];
    if (r->skip == 0 && r->sink == nullptr && (std::strcmp(infcla, "gcs") == 0 || std::strcmp(infcla, "gfl") == 0))
        apirqif__send_first_gcs_msg(r);
    if (std::strncmp(items, "$field_name:", 12) == 0) {
        r->field_prefix = true;
        items += 12;
    }
    r->cls = apirqif_find_infcla(infcla);
    if (r->cls >= APIRQIF_NR_CLASSES)
        return ZEB_STS_INVINFCLA;
    zeb_status_t sts = apirqif__parse_item_list(r, items);
    if (!zeb_sts_ok(sts))
        return sts;
    r->items.resize(r->names.size());
    r->resolved.resize(r->names.size());
    for (size_t i = 0; i < r->names.size(); i++)
        r->resolved[i] = r->names[i].size() <= APIRQIF_MAX_ITEM &&
                         apirqif_resolve_item(r->cls, r->names[i].c_str(), apirqif__ext_lookup, &r->items[i]);
    const apirqif_class_t *c = apirqif_class(r->cls);
    const std::vector<std::string> path = apirqif__split(c->entries[0], ':');
    if (r->skip > 0 && r->last_row != nullptr) {
        // Rows may have come or gone while the answer waited: go on after
        // the last row answered where it still is, else after as many rows.
        apirqif__locate_t l{r->last_row, 0, 0};
        (void)apirqif__walk(nullptr, path, 0, r, apirqif__locate, &l);
        if (l.found != 0)
            r->skip = l.found;
    }
    sts = apirqif__walk(nullptr, path, 0, r, get_for_one_header, nullptr);
    if (r->paused || r->gone)
        return ZEB_STS_OK;
    return zeb_sts_failed(sts) ? sts : ZEB_STS_OK;
}

void apirqif__drop_context(api_sysb_rqif_context_t *ctx)
{
    RDM_FREE(apirqif__sbs, ctx->p_msg);
    RDM_DELETE(apirqif__sbs, ctx);
}

// One run of a request: from its first row, or from where its last run
// paused.  A run that pauses keeps the context; one that ends sends the
// closed message (unless the channel is gone) and deletes it.
void api_cb_app2acp_request_info_with_context(api_sysb_rqif_context_t *ctx)
{
    // A first run for class gcs or gfl needs current data of the system
    // browser: it waits for a gathering cycle when there are none.  The
    // class name is compared without regard to case here; the answer then
    // takes it exactly.
    if (ctx->paused == 0 && ctx->msglen > 24) {
        const char *infcla = reinterpret_cast<const char *>(ctx->p_msg) + 24;
        if (utl_str_equal_nocase(infcla, "gcs") || utl_str_equal_nocase(infcla, "gfl")) {
            apirqif__gcs.request_time = (uint32_t)tim_get_cached_time();
            if (apirqif__gcs.updating) {
                ZEB_TRACE(apirqif__sbs, "gcs update in progress, so waiting until update finished");
                ctx->waiting = 1;
                return;
            }
            if (!apirqif__gcs.current) {
                ctx->waiting = 1;
                apirqif__gcs.updating = true;
                // The cycle may end at once and answer this context.
                (void)ncf_update_gcs_gfl_data();
                return;
            }
            ctx->waiting = 0;
        }
    }
    ctx->times_called++;
    apirqif__req_t r{};
    r.ipchdl = apirqif__word(ctx->p_msg, 4);
    r.chanword = apirqif__word(ctx->p_msg, 8);
    r.cls = APIRQIF_NR_CLASSES;
    r.skip = ctx->paused != 0 ? ctx->rows_done : 0;
    r.last_row = ctx->paused != 0 ? ctx->last_row : nullptr;
    r.mark = api_send_page_mark((uint32_t)sizeof(api_acp2app_msg_t) + APIRQIF_MAX_DATA);
    zeb_status_t sts = apirqif__answer(ctx->p_msg, ctx->msglen, &r);
    if (r.paused) {
        ctx->paused = 1;
        ctx->rows_done = r.visited;
        ctx->last_row = r.last_row;
        ZEB_TRACE(apirqif__sbs, "information request of IPC %u channel 0x%08x paused after %u rows",
                  (unsigned)r.ipchdl, (unsigned)r.chanword, (unsigned)r.visited);
        return;
    }
    if (r.gone)
        ZEB_TRACE(apirqif__sbs, "information request of IPC %u channel 0x%08x ended: its channel is gone",
                  (unsigned)r.ipchdl, (unsigned)r.chanword);
    else
        (void)api_send_closed_msg(r.chanword, 0, r.ipchdl, nullptr, sts);
    apirqif__drop_context(ctx);
}

// The paused contexts of one link (every link for 0), or of one channel.
std::vector<api_sysb_rqif_context_t *> apirqif__paused(uint32_t ipchdl, bool by_chan, uint32_t chanword)
{
    std::vector<api_sysb_rqif_context_t *> v;
    if (apirqif__ctx_root == nullptr)
        return v;
    uint32_t ctx = 0;
    while (auto *x = static_cast<api_sysb_rqif_context_t *>(rdm_find(apirqif__ctx_root, APIRQIF_DT_RQIF_CTX, &ctx)))
        if (x->paused != 0 && x->waiting == 0 && x->msglen >= 12 && (ipchdl == 0 || apirqif__word(x->p_msg, 4) == ipchdl) &&
            (!by_chan || apirqif__word(x->p_msg, 8) == chanword))
            v.push_back(x);
    return v;
}

// The requester closed the channel of a paused request (or the delivery
// layer closed it for it): nothing more is answered.
void apirqif__cb_chan_closed(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    api_req_view_t v;
    if (!zeb_sts_ok(api_check_app_request(evtcod, data, len, &v)))
        return;
    for (api_sysb_rqif_context_t *x : apirqif__paused(v.ipchdl, true, v.chanword))
        apirqif__drop_context(x);
}

// The requester's privilege, from the user of its link: reading needs the
// information or the operator level.
bool apirqif__may_read(uint32_t ipchdl)
{
    uint32_t uid = 0;
    int32_t pid = 0;
    if (!rsc_peer_user(ipchdl, &uid, &pid)) {
        ZEB_TRACE(apirqif__sbs, "information request from IPC %u: requester not known, refused", (unsigned)ipchdl);
        return false;
    }
    if (knl_get_user_privilege(uid, pid) < knl_priv_info) {
        char user[64];
        knl_get_user_name(uid, user, sizeof user);
        ZEB_TRACE(apirqif__sbs, "information request refused: user %s has no privilege", user);
        return false;
    }
    return true;
}

void apirqif__cb_ipc_lost(uint32_t, uint32_t, void *data, uint32_t len)
{
    int32_t ipchdl = 0;
    if (data == nullptr || len < sizeof ipchdl)
        return;
    std::memcpy(&ipchdl, data, sizeof ipchdl);
    apirqif_app_has_died((uint32_t)ipchdl);
}

} // namespace

bool apirqif__has_wild_text(const char *s)
{
    return std::strpbrk(s, "*?%") != nullptr;
}

void api_cb_app2acp_request_info(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    api_req_view_t v;
    if (!zeb_sts_ok(api_check_app_request(evtcod, data, len, &v)))
        return;
    if (!apirqif__may_read(v.ipchdl)) {
        (void)api_send_closed_msg(v.chanword, 0, v.ipchdl, nullptr, ZEB_STS_INSUFPRIV);
        return;
    }
    if (apirqif__ctx_root == nullptr) {
        apirqif__ctx_root =
            static_cast<api_sysb_rqif_hdr_t *>(RDM_CREATE(apirqif__sbs, nullptr, APIRQIF_DT_RQIF_HDR));
        std::memset(apirqif__ctx_root, 0, sizeof *apirqif__ctx_root);
    }
    auto *ctx =
        static_cast<api_sysb_rqif_context_t *>(RDM_CREATE(apirqif__sbs, apirqif__ctx_root, APIRQIF_DT_RQIF_CTX));
    std::memset(ctx, 0, sizeof *ctx);
    ctx->sbs = sbs;
    ctx->evtcod = evtcod;
    ctx->p_msg = static_cast<uint8_t *>(RDM_MALLOC(apirqif__sbs, len));
    std::memcpy(ctx->p_msg, data, len);
    // The identity is the link's, whatever the request said.
    std::memcpy(ctx->p_msg, &v.pid, 4);
    std::memcpy(ctx->p_msg + 4, &v.ipchdl, 4);
    ctx->msglen = len;
    api_cb_app2acp_request_info_with_context(ctx);
}

// A slot of a process's counter block has one name: one that the process
// names anew loses the old (a counter left without instances goes), so
// that a process costs at most one record per slot whatever it sends.
static void apirqif__forget_slot(uint32_t ipchdl, uint32_t kind, uint32_t offset, const char *keep)
{
    uint32_t cctx = 0;
    while (auto *c = static_cast<api_ext_prc_cntr_t *>(rdm_find(apirqif__ext_root, APIRQIF_DT_EXT_CNTR, &cctx))) {
        if (c->ext_type != kind || utl_str_equal_nocase(c->ext_name, keep))
            continue;
        uint32_t ictx = 0;
        while (auto *i = static_cast<api_ext_counter_instance_t *>(rdm_find(c, APIRQIF_DT_EXT_INST, &ictx)))
            if (i->inst_ipchdl == ipchdl && i->inst_offset == offset)
                RDM_DELETE(apirqif__sbs, i);
        uint32_t left = 0;
        if (rdm_find(c, APIRQIF_DT_EXT_INST, &left) == nullptr) {
            RDM_DELETE(apirqif__sbs, c);
            apirqif__ext_root->ext_count--;
        }
    }
}

void api_cb_app2acp_new_counter(uint32_t, uint32_t evtcod, void *data, uint32_t len)
{
    api_req_view_t v;
    if (!zeb_sts_ok(api_check_app_request(evtcod, data, len, &v)))
        return;
    const auto *b = static_cast<const uint8_t *>(data);
    const uint32_t offset = apirqif__word(b, 20);
    const uint32_t kind = apirqif__word(b, 24);
    const char *group = reinterpret_cast<const char *>(b + 28);
    const char *name = group + std::strlen(group) + 1;
    // A value must be one whole slot of its kind's array in the counter block.
    if (!api_ctr_offset_ok(kind, offset)) {
        ZEB_TRACE(apirqif__sbs, "counter %s_%s of IPC %u: kind %u offset %u refused", group, name,
                  (unsigned)v.ipchdl, (unsigned)kind, (unsigned)offset);
        return;
    }
    rsc_prc_cntr_t *owner = rsc_get_process_counters_by_ipchdl(v.ipchdl);
    if (owner == nullptr) {
        ZEB_TRACE(apirqif__sbs, "counter %s_%s of IPC %u: the process has no counter block", group, name,
                  (unsigned)v.ipchdl);
        return;
    }
    if (apirqif__ext_root == nullptr) {
        apirqif__ext_root =
            static_cast<api_ext_prc_cntr_root_t *>(RDM_CREATE(apirqif__sbs, nullptr, APIRQIF_DT_EXT_ROOT));
        std::memset(apirqif__ext_root, 0, sizeof *apirqif__ext_root);
    }
    char full[sizeof(api_ext_prc_cntr_t::ext_name)];
    std::snprintf(full, sizeof full, "%s_%s", group, name);
    apirqif__forget_slot(v.ipchdl, kind, offset, full);
    api_ext_prc_cntr_t *c = apirqif__find_counter(full);
    if (c == nullptr) {
        c = static_cast<api_ext_prc_cntr_t *>(RDM_CREATE(apirqif__sbs, apirqif__ext_root, APIRQIF_DT_EXT_CNTR));
        std::memset(c, 0, sizeof *c);
        c->ext_type = kind;
        std::snprintf(c->ext_group_name, sizeof c->ext_group_name, "%s", group);
        std::snprintf(c->ext_name, sizeof c->ext_name, "%s", full);
        apirqif__ext_root->ext_count++;
    }
    api_ext_counter_instance_t *in = nullptr;
    uint32_t ctx = 0;
    while (auto *i = static_cast<api_ext_counter_instance_t *>(rdm_find(c, APIRQIF_DT_EXT_INST, &ctx)))
        if (i->inst_pid == v.pid) {
            in = i;
            break;
        }
    if (in == nullptr) {
        in = static_cast<api_ext_counter_instance_t *>(RDM_CREATE(apirqif__sbs, c, APIRQIF_DT_EXT_INST));
        std::memset(in, 0, sizeof *in);
    }
    in->inst_offset = offset;
    in->inst_owner = owner;
    in->inst_pid = v.pid;
    in->inst_ipchdl = v.ipchdl;
}

void apirqif_app_has_died(uint32_t ipchdl)
{
    if (apirqif__ext_root != nullptr) {
        uint32_t cctx = 0;
        while (auto *c = static_cast<api_ext_prc_cntr_t *>(rdm_find(apirqif__ext_root, APIRQIF_DT_EXT_CNTR, &cctx))) {
            uint32_t ictx = 0;
            while (auto *i = static_cast<api_ext_counter_instance_t *>(rdm_find(c, APIRQIF_DT_EXT_INST, &ictx)))
                if (i->inst_ipchdl == ipchdl)
                    RDM_DELETE(apirqif__sbs, i);
            uint32_t left = 0;
            if (rdm_find(c, APIRQIF_DT_EXT_INST, &left) == nullptr) {
                RDM_DELETE(apirqif__sbs, c);
                apirqif__ext_root->ext_count--;
            }
        }
    }
    if (apirqif__ctx_root != nullptr) {
        uint32_t ctx = 0;
        while (auto *x = static_cast<api_sysb_rqif_context_t *>(rdm_find(apirqif__ctx_root, APIRQIF_DT_RQIF_CTX, &ctx)))
            if (x->msglen >= 8 && apirqif__word(x->p_msg, 4) == ipchdl) {
                RDM_FREE(apirqif__sbs, x->p_msg);
                RDM_DELETE(apirqif__sbs, x);
            }
    }
}

zeb_status_t apirqif_answer_in_acp(const char *infcla, const char *selitems, const char *selvals, const char *items,
                                   apirqif_row_sink_t sink, void *user)
{
    if (infcla == nullptr || selitems == nullptr || selvals == nullptr || items == nullptr || sink == nullptr)
        return ZEB_STS_INVARGPTR;
    // The same request as one from an application, held in the caller.
    std::vector<uint8_t> msg(24, 0);
    for (const char *t : {infcla, selitems, selvals, items})
        msg.insert(msg.end(), t, t + std::strlen(t) + 1);
    if (msg.size() - 24 > APIRQIF_MAX_DATA)
        return ZEB_STS_CMDTOOLON;
    apirqif__req_t r{};
    r.cls = APIRQIF_NR_CLASSES;
    r.mark = UINT32_MAX;
    r.sink = sink;
    r.sink_user = user;
    return apirqif__answer(msg.data(), (uint32_t)msg.size(), &r);
}

void apirqif_link_writable(uint32_t ipchdl)
{
    for (api_sysb_rqif_context_t *x : apirqif__paused(ipchdl, false, 0)) {
        const uint32_t ipc = apirqif__word(x->p_msg, 4);
        const uint32_t chan = apirqif__word(x->p_msg, 8);
        const int64_t waiting = api_send_channel_waiting(ipc, chan);
        if (waiting < 0) {
            apirqif__drop_context(x);
            continue;
        }
        // Still at the mark: the rest of the queue drains first, and its
        // write readiness comes back here.
        const uint32_t mark = api_send_page_mark((uint32_t)sizeof(api_acp2app_msg_t) + APIRQIF_MAX_DATA);
        if (waiting > 0 && waiting >= (int64_t)mark)
            continue;
        api_cb_app2acp_request_info_with_context(x);
    }
}

void apirqif__gcs_timer_fired(uint32_t, uint32_t, void *, uint32_t)
{
    apirqif__gcs.timer_id = 0;
    apirqif__gcs.current = false;
    if (apirqif__gcs.updating)
        return;
    const uint32_t now = (uint32_t)tim_get_cached_time();
    const uint32_t since = now >= apirqif__gcs.request_time ? now - apirqif__gcs.request_time : 0;
    if (since > apirqif__gcs_keep_secs) {
        ZEB_TRACE(apirqif__sbs, "no GCS request in %u seconds. Discontinuing cache refresh", (unsigned)since);
        return;
    }
    apirqif__gcs.updating = true;
    (void)ncf_update_gcs_gfl_data();
}

void api_call_rqif_with_new_gcs_gfl_data(void)
{
    apirqif__gcs.data_time = (uint32_t)tim_get_cached_time();
    apirqif__gcs.current = true;
    apirqif__gcs.updating = false;
    // Every waiting request is answered in the order the requests came;
    // each run answers and deletes its context (or pauses it).
    std::vector<api_sysb_rqif_context_t *> waiting;
    if (apirqif__ctx_root != nullptr) {
        uint32_t ctx = 0;
        while (auto *x = static_cast<api_sysb_rqif_context_t *>(rdm_find(apirqif__ctx_root, APIRQIF_DT_RQIF_CTX, &ctx)))
            if (x->waiting != 0)
                waiting.push_back(x);
    }
    for (api_sysb_rqif_context_t *x : waiting) {
        x->waiting = 0;
        api_cb_app2acp_request_info_with_context(x);
    }
    const uint32_t life = ncfsysb_get_info_cache_lifetime();
    if (apirqif__gcs.timer_id != 0) {
        (void)tim_cancel_timer_id(apirqif__gcs.timer_id);
        apirqif__gcs.timer_id = 0;
    }
    if (life != 0)
        (void)tim_set_timer(env_sbs_api, API_EVT_ACP2ACP_GCS, nullptr, 0, life, &apirqif__gcs.timer_id);
    else
        apirqif__gcs.current = false;
}

void apirqif_first_call_as_acp(void)
{
    if (apirqif__acp_listening)
        return;
    apirqif__acp_listening = true;
    (void)evt_listen_ex(env_sbs_api, API_EVT_APP2ACP_GET, api_cb_app2acp_request_info,
                        "env_sbs_api API_EVT_APP2ACP_GET");
    ncfsysb_set_new_data_handler(api_call_rqif_with_new_gcs_gfl_data);
    (void)evt_listen_ex(env_sbs_api, API_EVT_APP2ACP_NEW_COUNTER, api_cb_app2acp_new_counter,
                        "env_sbs_api API_EVT_APP2ACP_NEW_COUNTER");
    (void)evt_listen_ex(env_sbs_ipc, IPC_K_LOST, apirqif__cb_ipc_lost, "env_sbs_ipc IPC_K_LOST apirqif");
    (void)evt_listen_ex(env_sbs_api, API_EVT_REQ2ACP_CLOSE, apirqif__cb_chan_closed,
                        "env_sbs_api API_EVT_REQ2ACP_CLOSE apirqif");
}
