/* The display-name tables of the SHOW engine: the words operators see for
   enumerated values, the channel flags' names, the monitor pictures and the
   object keys of the classes that link to monitors and counters.  Other
   subsystems index the enumerator-keyed tables by value to name states in
   their traces, so each of those keeps the pair of value v at position v. */
#include "mgmt/cif_show.h"

#include "crm/crm.h"
#include "ncf/ncf.h"

#include <cstddef>

extern "C" {

// Each mask is a single bit, so a combined value is read by testing it against row after row:
// 0x41, for example, holds 0x1 and 0x40 and so matches CLI/CLIENT and SHD/SHADOW. The masks 0x1000
// and 0x2000 have no row, and a channel with those bits gets no word for them. The row of null
// names ends the walk.
const cifshow_chan_flag_t cifshow_chan_flag_names[] = {
    {"CLI", "CLIENT", 0x1},
    {"SRV", "SERVER", 0x2},
    {"EXA", "EXPLICIT_ACCEPT", 0x4},
    {"FEC", "FE_CALL_OUT", 0x8},
    {"TRC", "TR_CALL_OUT", 0x10},
    {"BEC", "BE_CALL_OUT", 0x20},
    {"SHD", "SHADOW", 0x40},
    {"NSB", "NO_STANDBY", 0x80},
    {"NCC", "NO_CONCURRENT", 0x100},
    {"EXP", "EXPLICIT_PREPARE", 0x200},
    {"DTM", "KOLVANE_MANAGED", 0x400},
    {"XAM", "XA_MANAGED", 0x800},
    {"FTM", "FOREIGN_TM", 0x4000},
    {"REP", "RECEIVE_REPLIES", 0x8000},
    {"SNB", "NONBLOCK_SEND", 0x10000},
    {"NPP", "NTFY_PREP_PEND", 0x20000},
    {"EXS", "EXPLICIT_START", 0x40000},
    {nullptr, nullptr, 0},
};

// Pairs an enumerator's own name with the operator's word. The order follows the enumerator
// values, and no size check at the end of the file covers this table, so a new state has to be
// added here by hand at its own position.
const cifshow_name_t cifshow_fe_state_names[] = {
    {"crm_fts_sending_enqs", "SENDING"},
    {"crm_fts_voting", "VOTING"},
    {nullptr, nullptr},
};

// The keys are the state values written as decimal text, not enumerator names as in the frontend
// and backend tables. Key and position must agree: value 2 is found at position 2 as COMMITTING.
const cifshow_name_t cifshow_tr_state_names[] = {
    {"0", "SENDING"},
    {"1", "VOTING"},
    {"2", "COMMITTING"},
    {"3", "ABORTING"},
    {nullptr, nullptr},
};

// The operator words differ slightly from the enumerator names, as VOTED does for crm_bts_vote, so
// the words can't be derived from the keys.
const cifshow_name_t cifshow_be_state_names[] = {
    {"crm_bts_receiving", "RECEIVING"},
    {"crm_bts_vote", "VOTED"},
    {"crm_bts_commit", "COMMIT"},
    {"crm_bts_abort", "ABORT"},
    {nullptr, nullptr},
};

// Twelve pairs and the end pair. The size check below ties this count to the last enumerator,
// zeb_tx_jnl_prepared, so a state added after it stops the build until it has a name here.
const cifshow_name_t cifshow_jnl_state_names[] = {
    {"zeb_tx_jnl_sending", "SENDING"},
    {"zeb_tx_jnl_voted", "VOTED"},
    {"zeb_tx_jnl_commit", "COMMIT"},
    {"zeb_tx_jnl_abort", "ABORT"},
    {"zeb_tx_jnl_done", "DONE"},
    {"zeb_tx_jnl_pri_done", "PRI_DONE"},
    {"zeb_tx_jnl_sec_done", "SEC_DONE"},
    {"zeb_tx_jnl_pri_forget", "PRI_FORGET"},
    {"zeb_tx_jnl_exception", "EXCEPTION"},
    {"zeb_tx_jnl_deferred", "DEFER"},
    {"zeb_tx_jnl_prepare", "PREPARE"},
    {"zeb_tx_jnl_prepared", "PREPARED"},
    {nullptr, nullptr},
};

// Several words, such as VOTED, COMMIT and ABORT, also appear in the backend and journal tables. A
// word alone therefore does not tell which kind of state it names; the display code of the column
// does.
const cifshow_name_t cifshow_tks_state_names[] = {
    {"crm_tks_wait", "WAITING"},
    {"crm_tks_deq", "RECEIVING"},
    {"crm_tks_vreq", "VREQ"},
    {"crm_tks_voted", "VOTED"},
    {"crm_tks_commit", "COMMIT"},
    {"crm_tks_abort", "ABORT"},
    {"crm_tks_done", "DONE"},
    {"crm_tks_exception", "WaitOnExcept"},
    {nullptr, nullptr},
};

// Shown for the search state of a facility, in lower case unlike the transaction states. Position
// 0 is the unused state, so a zero value still has a word.
const cifshow_name_t cifshow_ncf_state_names[] = {
    {"ncf_unused", "unused"},
    {"ncf_waiting", "waiting"},
    {"ncf_cncting", "connecting"},
    {"ncf_asking", "negotiating"},
    {"ncf_abort", "aborting"},
    {"ncf_current", "current"},
    {nullptr, nullptr},
};

// The keys run from 0 to 17 without a gap, as position look-up by value requires. A data type of
// 15 reads as string, for example.
const cifshow_name_t cifshow_ksd_type_names[] = {
    {"0", "unsigned longword"},  {"1", "unsigned byte"},   {"2", "signed longword"},  {"3", "signed byte"},
    {"4", "unsigned shortword"}, {"5", "signed shortword"}, {"6", "signed char"},     {"7", "boolean"},
    {"8", "flag"},               {"9", "time"},             {"10", "enum"},           {"11", "object"},
    {"12", "function pointer"},  {"13", "unsigned char"},   {"14", "data pointer"},   {"15", "string"},
    {"16", "signed quadword"},   {"17", "unsigned quadword"}, {nullptr, nullptr},
};

// The words are abbreviated to at most eight characters, as in sec_chup for crm_krs_catchup_sec.
const cifshow_name_t cifshow_krs_state_names[] = {
    {"crm_krs_lcl_rec", "locl_rec"},
    {"crm_krs_shd_rec", "shad_rec"},
    {"crm_krs_active", "active"},
    {"crm_krs_sec_act", "sec_act"},
    {"crm_krs_pri_act", "pri_act"},
    {"crm_krs_pri_lone", "pri_lone"},
    {"crm_krs_catchup_sec", "sec_chup"},
    {nullptr, nullptr},
};

// WaitOnExcept is also the word for crm_tks_exception in the server-state table; the two tables
// name different values and are kept apart.
const cifshow_name_t cifshow_invocation_names[] = {
    {"crm_original", "ORIGINAL"},
    {"crm_replay", "REPLAY"},
    {"crm_recovery", "RECOVERY"},
    {"crm_waitonexception", "WaitOnExcept"},
    {nullptr, nullptr},
};

/* The router's key-range states start at 1: position 0 holds the value
   that names no state, so that the pair of value v stays at position v. */
const cifshow_name_t cifshow_krb_state_names[] = {
    {"rsc_kr_not_defined", "NOT_DEFINED"},
    {"rsc_kr_blocked", "BLOCKED"},
    {"rsc_kr_active", "ACTIVE"},
    {"rsc_kr_catchup", "CATCHUP"},
    {"rsc_kr_takeovr", "TAKEOVR"},
    {"rsc_kr_lagging", "LAGGING"},
    {nullptr, nullptr},
};

// Here 0 reads as enabled, while in the auto-isolation table below 0 reads as disabled, so the two
// settings cannot share one table.
const cifshow_name_t cifshow_netstate_names[] = {{"0", "enabled"}, {"1", "isolated"}, {nullptr, nullptr}};
const cifshow_name_t cifshow_autoisol_names[] = {{"0", "disabled"}, {"1", "enabled"}, {nullptr, nullptr}};
const cifshow_name_t cifshow_fakepbm_names[] = {
    {"0", "off"}, {"1", "automatic"}, {"2", "manual"}, {nullptr, nullptr}};
const cifshow_name_t cifshow_icons_names[] = {{"0", "off"}, {"1", "on"}, {nullptr, nullptr}};

} /* extern "C" */

// Each row gives a class, the monitor picture's name and its title. The macro expands to the same
// eleven pictures for srv and for cli, so one edit inside it changes both classes; the null row
// must stay last.
const cifshow_monitor_page_t cifshow_monitor_pages[] = {
    {"fac", "event", "Event Routing"},
    {"fac", "downstream", "Flow Control Down Stream"},
    {"fac", "upstream", "Flow Control Up Stream"},
    {"fac", "frontend", "Frontend Status"},
    {"fac", "quorum", "Quorum Status"},
    {"fac", "routing", "Routing Counts"},
    {"fac", "routers", "Transaction Routing Counts"},
    {"lnk", "flow", "Flow Control"},
    {"lnk", "connects", "Link Summary"},
    {"lnk", "netstat", "Link Detail"},
    {"lnk", "traffic", "Link Traffic"},
    {"lnk", "stalls", "Network IO"},
    {"bpt", "queues", "Queues"},
    {"bpt", "recovery", "Recovery"},
    {"bpt", "partit", "Summary"},
#define CIFSHOW__APP_PAGES(cls)                                                                                     \
    {cls, "calls", "API Calls"}, {cls, "tps", "TPS Rate"}, {cls, "active", "Application Transaction Counts"},      \
        {cls, "broadcast", "Broadcast Reception"}, {cls, "channel", "Channel Type Detail"},                        \
        {cls, "appdelay", "Flow Control Stalls"}, {cls, "rejects", "Rejected Transaction Summary"},                \
        {cls, "rejhist", "Rejected Transaction History"}, {cls, "response", "Transaction Completion Times"},       \
        {cls, "v2calls", "ZEB V2 API Call Counts"}, {cls, "oZEB", "oZEB Transaction Controllers"}
    CIFSHOW__APP_PAGES("srv"),
    CIFSHOW__APP_PAGES("cli"),
#undef CIFSHOW__APP_PAGES
    {nullptr, nullptr, nullptr},
};

// The classes differ in how an object is addressed: facility, link and partition go in as the p2
// parameter, processes as the ident qualifier. Partitions also carry the backend qualifier.
const cifshow_object_key_t cifshow_object_keys[] = {
    {"fac", "facility", "&p2=%s", "facility"},
    {"lnk", "link", "&p2=%s", "link"},
    {"prc", "ident", "!ident=%s", "ident"},
    {"cli", "ident", "!ident=%s", "process"},
    {"srv", "ident", "!ident=%s", "process"},
    {"bpt", "partition", "&p2=%s!backend", "partition"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Maps a column's display code to its table of pairs. The result points to a constant table that
// the caller must not free.
const cifshow_name_t *cifshow_names_of_code(uint32_t code)
{
    switch (code) {
    case CIFSHOW_DC_FE_STATE: return cifshow_fe_state_names;
    case CIFSHOW_DC_TR_STATE: return cifshow_tr_state_names;
    case CIFSHOW_DC_BE_STATE: return cifshow_be_state_names;
    case CIFSHOW_DC_JNL_STATE: return cifshow_jnl_state_names;
    case CIFSHOW_DC_TKS_STATE: return cifshow_tks_state_names;
    case CIFSHOW_DC_NCF_STATE: return cifshow_ncf_state_names;
    case CIFSHOW_DC_KSD_TYPE: return cifshow_ksd_type_names;
    case CIFSHOW_DC_KRS_STATE: return cifshow_krs_state_names;
    case CIFSHOW_DC_INVOCATION: return cifshow_invocation_names;
    case CIFSHOW_DC_KRB_STATE: return cifshow_krb_state_names;
    case CIFSHOW_DC_NETSTATE: return cifshow_netstate_names;
    case CIFSHOW_DC_AUTOISOL: return cifshow_autoisol_names;
    case CIFSHOW_DC_FAKEPBM: return cifshow_fakepbm_names;
    case CIFSHOW_DC_ICONS: return cifshow_icons_names;
    // Codes that have no table in this file's switch, such as CIFSHOW_DC_NONE,
    // CIFSHOW_DC_CHAN_FLAGS or CIFSHOW_DC_NO_RSC_PS, end here, so a caller has to test for null
    // before it walks the pairs.
    default: return nullptr;
    }
}

/* Tables read by position: one pair per enumerator and the end pair. */
static_assert(sizeof(cifshow_jnl_state_names) / sizeof(cifshow_name_t) == zeb_tx_jnl_prepared + 2u,
              "one journal-state name per zeb_tx_jnl_state_t value");
// Seven names and the end pair make 8, which equals crm_krs_catchup_sec (6) plus 2. The check
// compares the count alone: two pairs in swapped positions would still build.
static_assert(sizeof(cifshow_krs_state_names) / sizeof(cifshow_name_t) == crm_krs_catchup_sec + 2u,
              "one key-range-state name per crm_kr_state_t value");
// Six names and the end pair make 7, so ncf_current has to be 5.
static_assert(sizeof(cifshow_ncf_state_names) / sizeof(cifshow_name_t) == ncf_current + 2u,
              "one search-state name per ncf_fdb_trsrch_t value");
