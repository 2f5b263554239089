/* Information requests and settings: the class table, the item resolver and
   the lookups that every process may use (api_rqif_app.cpp), and the ACP's
   answering of information requests and its external counters
   (api_rqif.cpp).  Private to the library. */
#ifndef ZEB_API_API_RQIF_H
#define ZEB_API_API_RQIF_H

#include "zeb/zeb.h"

#include <cstdint>
#include <string>
#include <vector>

/* Classes in the table; an index of this value means "no such class". */
#define APIRQIF_NR_CLASSES 16u
/* Record-type entries of one class at most. */
#define APIRQIF_MAX_ENTRIES 8u
/* Levels of a dotted item. */
#define APIRQIF_MAX_LEVELS 4u
/* Longest item name taken from an item list, and longest dotted segment. */
#define APIRQIF_MAX_ITEM 135u
#define APIRQIF_MAX_SEGMENT 255u
/* Data bytes of one answer, and of the expanded item list. */
#define APIRQIF_MAX_DATA 64000u
/* The largest settings request the ACP takes (its check of event 22). */
#define APIRQIF_MAX_SET_REQ 4112u

/* Dictionary types of the application interface (subsystem 14). */
#define APIRQIF_DT_EXT_ROOT 1687
#define APIRQIF_DT_EXT_CNTR 1688
#define APIRQIF_DT_EXT_INST 1689
#define APIRQIF_DT_RQIF_HDR 1692
#define APIRQIF_DT_RQIF_CTX 1693

/* The name of the one entry that names external counters in place of a
   dictionary type's fields. */
#define APIRQIF_EXT_ENTRY "api_ext_prc_cntr_t"

struct rsc_prc_cntr_t;

/* One row of the class table. */
struct apirqif_class_t {
    const char *name;
    const char *description;
    const char *key;                          /* NULL: the class has no key field */
    const char *entries[APIRQIF_MAX_ENTRIES]; /* record-type paths, NULL-terminated */
};

/* What an item of the current class resolved to. */
enum apirqif_item_kind_t : uint32_t {
    apirqif_item_field = 0, /* a field (or a flag bit) of a record */
    apirqif_item_count = 1, /* "#" or "#type": the number of records reached */
    apirqif_item_ext = 2,   /* an external process counter */
};

struct apirqif_level_t {
    int32_t dtype;       /* the record type the field belongs to */
    std::string field;   /* its name */
    uint32_t kind;       /* ddc_field_type_t */
    std::string type;    /* its type text */
    uint32_t count;
    uint32_t offset;     /* from the start of the record (or the pointed-to record) */
    int32_t flag_bit;    /* -1 unless the level names a bit of a flag set */
    uint32_t deref;      /* 1: the next level lies in the record this field points to */
};

struct apirqif_item_t {
    uint32_t kind;       /* apirqif_item_kind_t */
    uint32_t entry;      /* index of the record-type entry it was found in */
    uint32_t nlevels;
    apirqif_level_t level[APIRQIF_MAX_LEVELS];
    void *ext;           /* apirqif_item_ext: the external counter record */
};

/* The external counters (ACP), made at the first registration. */
struct api_ext_prc_cntr_root_t {
    uint32_t ext_count; /* counters under the root */
};
struct api_ext_prc_cntr_t {
    uint32_t ext_type;          /* ddc kind code of the value: 0 UL, 2 SL, 6 text */
    char ext_group_name[64];
    char ext_name[128];         /* group, "_", counter name */
};
struct api_ext_counter_instance_t {
    uint32_t inst_offset;          /* byte offset of the value in the counter block */
    rsc_prc_cntr_t *inst_owner;    /* the process's counter block */
    uint32_t inst_pid;
    uint32_t inst_ipchdl;
};
/* The request contexts (ACP). */
struct api_sysb_rqif_hdr_t {
    uint32_t hdr_count;
};
struct api_sysb_rqif_context_t {
    uint32_t sbs;
    uint32_t evtcod;
    uint8_t *p_msg;      /* a copy of the request (plain block of subsystem api) */
    uint32_t msglen;
    uint32_t times_called;
    /* A request whose answers wait for room on the requester's link: the
       rows of the walk already taken, the last of them, 1 while paused. */
    uint32_t rows_done;
    uint32_t paused;
    const void *last_row;
    /* 1 while a gcs or gfl request waits for a gathering cycle. */
    uint32_t waiting;
};

/* ---- every process (api_rqif_app.cpp) ---- */

/* The class table (filled once) and its registered dictionary types. */
void apirqif_first_call(void);
/* The parts of s between the separators sep. */
std::vector<std::string> apirqif__split(const char *s, char sep);
const apirqif_class_t *apirqif_class(uint32_t index);
const char *apirqif_infcla_name(uint32_t index);
uint32_t apirqif_find_infcla(const char *name);
int apirqif_check_infcla_item(const char *infcla, const char *item);
/* Called per field: name, kind, type text, count, running offset, user
   (an apirqif_for_each_ctx_t). */
struct apirqif_for_each_ctx_t {
    const char *class_name;
    const char *description;
    const char *entry;
    const char *descriptor;
    uint32_t level;
    const char *prefix;
    void *user;
};
typedef void (*apirqif_field_cb_t)(const char *name, uint32_t kind, const char *type_text, uint32_t count,
                                   uintptr_t *offset, void *ctx);
void apirqif_for_each_infcla(const char *infcla, apirqif_field_cb_t cb, void *user);
/* Resolves item in class (an index); 1 found, 0 not.  ext_lookup finds
   external counters by name (NULL outside the ACP). */
typedef void *(*apirqif_ext_lookup_t)(const char *name, uint32_t *kind);
int apirqif_resolve_item(uint32_t cls, const char *item, apirqif_ext_lookup_t ext_lookup, apirqif_item_t *out);
/* 1 when the text holds a wildcard character (*, ? or %). */
bool apirqif__has_wild_text(const char *s);
/* The last type name of a record-type path, copied into buf. */
const char *apirqif_last_type(const char *path, char *buf, uint32_t size);

/* ---- the ACP (api_rqif.cpp) ---- */

/* The ACP's listeners: requests (14,21), counter registrations (14,25),
   the loss of an application's link. */
void apirqif_first_call_as_acp(void);
/* (14,26), registered in every role; only the ACP would set its timer. */
void apirqif__gcs_timer_fired(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void api_cb_app2acp_request_info(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void api_cb_app2acp_new_counter(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void apirqif_app_has_died(uint32_t ipchdl);
/* The ACP asking itself (a SHOW that runs in the ACP): the request is
   answered at once, in the caller, without a channel or the privilege
   check; every row's data (the NUL-terminated values, len bytes) goes to
   sink.  Returns the status the closed message would carry. */
typedef void (*apirqif_row_sink_t)(const char *data, uint32_t len, void *user);
zeb_status_t apirqif_answer_in_acp(const char *infcla, const char *selitems, const char *selvals, const char *items,
                                   apirqif_row_sink_t sink, void *user);
/* A gathering cycle of the system browser ended (ncf_update_gcs_gfl_data):
   the data of gcs and gfl are current; the requests that waited for them
   are answered and the cache timer (14,26) is set. */
void api_call_rqif_with_new_gcs_gfl_data(void);

#endif
