// The column tables and link descriptors of the table-driven SHOW commands,
// and their check against the information classes.  The order of the
// columns is the order of the fields requested and so of the values in each
// answer; the engine walks them as described in cif_show.h.
//
// Word order of a column: label, field path, significant width, table
// width, label+value width, separator, fetched, comma list, display code,
// qualifier mask, section title, selection kind, link, value colspan,
// heading colspan, heading title.
#include "mgmt/cif_show_tab.h"

#include "api/api_rqif.h"

#include <cstring>

namespace {

// Separators of the labelled text layout.
constexpr const char *k_nl = "\n";
// Joins columns of label+value width 24, three to a line: 24 + 3 + 24 + 3 + 24 makes 78
// characters. Rows with fewer values may start with an empty, unfetched column of the same width,
// which holds the first place so that the values behind it stay under those of the row above.
constexpr const char *k_3sp = "   ";
// Joins two columns of label+value width 36: 36 + 5 + 36 makes 77, which is the width given to
// columns that take a whole line, such as Tid. A change to this separator or to either width has
// to keep that sum, or the long lines no longer end where the pairs do.
constexpr const char *k_5sp = "     ";

} // namespace

// ---- link descriptors ----
constexpr cifshow_link_t cifshow_link_l1 = {"&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=form!object=set_fac!ident=(%s)&", "fac", nullptr};
// Used by the Link to column of FACILITY, whose field fac_ndb names the node at the other end.
// Both templates lead to the same link display, and the class lnk stands in the fourth word, not
// the third.
constexpr cifshow_link_t cifshow_link_l2 = {"&verb=show&p1=link&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=link&p2=%s!full!show_hyperlink&", nullptr, "lnk"};
// Used by To Node, the first column of LINKS. The display is that of the link itself, while the
// second template opens the set_lnk form with the node in parentheses as its ident; this is the
// same pattern as the first column of FACILITY has with set_fac.
constexpr cifshow_link_t cifshow_link_l3 = {"&verb=show&p1=link&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=form!object=set_lnk!ident=(%s)&", "lnk", nullptr};
// Used by the In facility column of LINKS, the counterpart of Link to in the facility table: from
// a link the operator gets to the facilities that use it. Neither template opens a form.
constexpr cifshow_link_t cifshow_link_l4 = {"&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=facility&p2=%s!full!show_hyperlink&", nullptr, "fac"};
// Used by the Tid column of the frontend transactions. The frontend qualifier matters because
// router and backend transactions are shown by the same verb and object and differ only in that
// word. There is no second template and no class, so code that uses the descriptor has to allow
// for null in the last three words.
constexpr cifshow_link_t cifshow_link_l5 = {"&verb=show&p1=transaction&p2=%s!frontend!full&",
    nullptr, nullptr, nullptr};
// Shared by the Facility columns of the frontend table and of both router transaction tables. An
// edit here changes all three. Unlike the facility descriptor of the backend tables, it carries no
// class in either of the last two words.
constexpr cifshow_link_t cifshow_link_l6 = {"&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=facility&p2=%s!full!show_hyperlink&", nullptr, nullptr};
// Shared by the columns that name a node in the frontend and router transaction tables: Router in
// the first, FE-Connected and Backend in the standard and the wide router layout. Each of them
// hands over a node, so one link template serves them all.
constexpr cifshow_link_t cifshow_link_l7 = {"&verb=show&p1=link&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=link&p2=%s!full!show_hyperlink&", nullptr, nullptr};
// Used by the Tid column of both router layouts, standard and wide. It keeps the operator on the
// router's view of the transaction through the router qualifier, and like the frontend's
// descriptor it has no second template.
constexpr cifshow_link_t cifshow_link_l8 = {"&verb=show&p1=transaction&p2=%s!router!full&",
    nullptr, nullptr, nullptr};
// Used by the Tid column of both backend layouts. Of the three transaction descriptors this is the
// one with a form: set_btx takes the transaction id in parentheses, and the class btx goes with
// it. Frontend and router transactions have no such form here.
constexpr cifshow_link_t cifshow_link_l9 = {"&verb=show&p1=transaction&p2=%s!backend!full&",
    "&verb=show&p1=form!object=set_btx!ident=(%s)&", "btx", nullptr};
// Used by the Facility column of both backend transaction layouts. The templates are those of the
// frontend and router tables, but the class fac stands in both of the last words, which is why the
// backend tables have a descriptor of their own.
constexpr cifshow_link_t cifshow_link_l10 = {"&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=facility&p2=%s!full!show_hyperlink&", "fac", "fac"};
// Shared by Router and Journal-Node in both backend layouts. The two columns read different
// fields, tr_ndbptr and jnl_node_id, and both lead to the display of the link to that node. The
// class lnk is given in both of the last words, where the node columns of the router tables give
// none.
constexpr cifshow_link_t cifshow_link_l11 = {"&verb=show&p1=link&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=link&p2=%s!full!show_hyperlink&", "lnk", "lnk"};
// Used by Server-Pid in both backend layouts. The process id goes into the ident qualifier, not
// into p2, so the target is the list of server channels of that process. The same columns select
// by CIFSHOW_SEL_IDENT, which fits the qualifier used here.
constexpr cifshow_link_t cifshow_link_l12 = {"&verb=show&p1=server!ident=%s&",
    "&verb=show&p1=server!ident=%s&", nullptr, nullptr};
// Used by Partition name, the first column of BACKEND PARTITIONS. The display needs the back
// qualifier because router partitions are shown under the same object word. The second template
// opens the set_par form with the partition as ident.
constexpr cifshow_link_t cifshow_link_l13 = {"&verb=show&p1=partition&p2=%s!back!full!show_hyperlink&",
    "&verb=show&p1=form!object=set_par!ident=(%s)&", "bpt", nullptr};
// Shared by the Facility columns of router and backend partitions. The fields differ, fdb_f_name
// in the one and ppb_fdbptr in the other, but both stand for a facility that the template can take
// as p2.
constexpr cifshow_link_t cifshow_link_l14 = {"&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=facility&p2=%s!full!show_hyperlink&", "fac", "fac"};
// Shared by Primary main and Shadow main of the router partitions. Both fields follow a pointer to
// a backend entry and end in bpsb_ndbptr, a node, so the link display is the right target for
// either.
constexpr cifshow_link_t cifshow_link_l15 = {"&verb=show&p1=link&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=link&p2=%s!full!show_hyperlink&", nullptr, nullptr};
// Shared by Last Rcvy BE and Master router of the backend partitions. It has the same four words
// as the descriptor of Link to in FACILITY but is a separate object, so a change made here leaves
// the facility table as it is.
constexpr cifshow_link_t cifshow_link_l16 = {"&verb=show&p1=link&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=link&p2=%s!full!show_hyperlink&", nullptr, "lnk"};
// Used by Process-id in SERVERS. The target is the server display again, narrowed to one process,
// which is what the column's heading title promises: a click selects the channels of that process.
// No full qualifier is given, and there is no second template.
constexpr cifshow_link_t cifshow_link_l17 = {"&verb=show&p1=server!ident=%s&",
    nullptr, nullptr, nullptr};
// Used by the Facility column of SERVERS. Its words equal those of the facility descriptors of the
// backend transactions and the partitions; only the columns that point to it decide which table an
// edit reaches.
constexpr cifshow_link_t cifshow_link_l18 = {"&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=facility&p2=%s!full!show_hyperlink&", "fac", "fac"};
// Used by Partition name in SERVERS, which leads from a server channel to the backend partition it
// serves. Both templates show the partition; the set_par form is reached from the partition's own
// table and not from here.
constexpr cifshow_link_t cifshow_link_l19 = {"&verb=show&p1=partition&p2=%s!back!full!show_hyperlink&",
    "&verb=show&p1=partition&p2=%s!back!full!show_hyperlink&", "bpt", "bpt"};
// Used by the Channel column of SERVERS. It has two places to fill, the channel first and the
// process ident second, because a channel is looked up together with its process. Whoever fills
// the template has to supply both values in that order; one value is enough for the other server
// descriptors.
constexpr cifshow_link_t cifshow_link_l20 = {"&verb=show&p1=server!channel=%s!ident=%s!full!show_hyperlink&",
    "&verb=show&p1=server!channel=%s!ident=%s!full!show_hyperlink&", nullptr, nullptr};
// Used by Process-id in CLIENTS, the counterpart of the server descriptor with one ident. It
// selects the channels of one client process and has neither a second template nor a class.
constexpr cifshow_link_t cifshow_link_l21 = {"&verb=show&p1=client!ident=%s&",
    nullptr, nullptr, nullptr};
// Used by the Facility column of CLIENTS, with the same words as the one of SERVERS. The two
// tables have separate descriptors, so that one can be given other targets without touching the
// other.
constexpr cifshow_link_t cifshow_link_l22 = {"&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=facility&p2=%s!full!show_hyperlink&", "fac", "fac"};
// Used by the Channel column of CLIENTS. As with server channels, the first place takes the
// channel and the second the process ident; swapping the two would ask for a channel numbered like
// a process.
constexpr cifshow_link_t cifshow_link_l23 = {"&verb=show&p1=client!channel=%s!ident=%s!full!show_hyperlink&",
    "&verb=show&p1=client!channel=%s!ident=%s!full!show_hyperlink&", nullptr, nullptr};
// Used by the Facility column of KEY SEGMENTS, the one column of that table with a link. Data
// type, length and offset describe a segment and have no object of their own to show.
constexpr cifshow_link_t cifshow_link_l24 = {"&verb=show&p1=facility&p2=%s!full!show_hyperlink&",
    "&verb=show&p1=facility&p2=%s!full!show_hyperlink&", "fac", "fac"};

// FACILITY
constexpr cifshow_column_t cifshow_tab_facility[] = {
    {"Facility", "fdb_f_name", 31, 36, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l1, 3, 0, nullptr},
    {"Not displayed", "", 0, 1, 36, k_nl, 1, 0, CIFSHOW_DC_MONI_LINKS, CIFSHOW_M_HYPERLINKS, "Online Monitors:-", CIFSHOW_SEL_NONE, nullptr, 0, 3, nullptr},
    {"Frontend", "fdb_attr.fdb_attr_bits.is_fe", 0, 12, 24, k_3sp, 1, 0, CIFSHOW_DC_NONE, 3u, "Configuration:-", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router", "fdb_attr.fdb_attr_bits.is_zeb", 0, 12, 24, k_3sp, 1, 0, CIFSHOW_DC_NONE, 3u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend", "fdb_attr.fdb_attr_bits.is_be", 0, 12, 24, k_nl, 1, 0, CIFSHOW_DC_NONE, 3u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Reply Checksum", "fdb_attr.fdb_attr_bits.reply_enabled", 0, 4, 24, k_3sp, 1, 0, CIFSHOW_DC_NONE, 2u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router call-out", "fdb_attr.fdb_attr_bits.tr_call_out", 0, 4, 24, k_3sp, 1, 0, CIFSHOW_DC_NONE, 2u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend call-out", "fdb_attr.fdb_attr_bits.be_call_out", 0, 4, 24, k_nl, 1, 0, CIFSHOW_DC_NONE, 2u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"", "", 0, 0, 24, k_3sp, 0, 0, CIFSHOW_DC_NONE, 2u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Load balance", "fdb_attr.fdb_attr_bits.feshare", 0, 4, 24, k_3sp, 1, 0, CIFSHOW_DC_NONE, 2u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Quorum-check off", "fdb_attr.fdb_attr_bits.qrt_chk", 0, 4, 24, k_nl, 1, 0, CIFSHOW_DC_NONE, 2u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"FE -> TR", "fdb_trsrch", 0, 4, 24, k_3sp, 1, 0, CIFSHOW_DC_NCF_STATE, 4u, "State:-", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router quorate", "fdb_state.fdb_state_bits.tr_qrt", 0, 4, 24, k_3sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend quorate", "fdb_state.fdb_state_bits.be_qrt", 0, 4, 24, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"", "", 0, 0, 24, k_3sp, 0, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Quorum threshold", "fdb_iqt_cnt", 0, 10, 24, k_3sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Min bcst rate", "fdb_cn_fct_min_brd_out_rate", 0, 10, 24, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Frontends connected", "fdb_fecnt", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 16u, "Load:-", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Frontends allowed", "fdb_fecdt", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 16u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Load coordinator", "fdb_status.fdb_status_bits.qm_be", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 16u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Quorate routers", "fdb_trtot", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 16u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Total Frontends", "fdb_fetot", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 16u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Current Credit", "fdb_curcdt", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 16u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"FE -> TR", "fdb_trsrch", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NCF_STATE, 16u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Link to", "fac_ndb", 64, 36, 36, k_nl, 1, 1, CIFSHOW_DC_NONE, 8u, "Links:-", CIFSHOW_SEL_NONE, &cifshow_link_l2, 3, 0, nullptr},
    {"Frontend", "fac_fe.rol_bits.rol_cfg", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router", "fac_tr.rol_bits.rol_cfg", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend", "fac_be.rol_bits.rol_cfg", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router -> Frontend", "fac_reasons.fac_reason_bits.trfelnk", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Frontend -> Router", "fac_reasons.fac_reason_bits.fetrlnk", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"", "", 0, 0, 24, k_3sp, 0, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend -> Router", "fac_reasons.fac_reason_bits.betrlnk", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router -> Backend", "fac_reasons.fac_reason_bits.trbelnk", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"", "", 0, 0, 24, k_3sp, 0, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router quorate", "fac_tr.rol_bits.rol_quorum", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend quorate", "fac_be.rol_bits.rol_quorum", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"", "", 0, 0, 24, k_3sp, 0, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router current", "fac_tr.rol_bits.rol_cur", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend coordinator", "fac_be.rol_bits.rol_qmaster", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 8u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// LINKS
constexpr cifshow_column_t cifshow_tab_links[] = {
    {"To Node", "ndb_name", 64, 32, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l3, 2, 0, nullptr},
    {"Address", "ndb_idp", 64, 32, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 2, 0, nullptr},
    {"Not displayed", "", 0, 1, 36, k_nl, 1, 0, CIFSHOW_DC_MONI_LINKS, CIFSHOW_M_HYPERLINKS, "Online Monitors:-", CIFSHOW_SEL_NONE, nullptr, 0, 3, nullptr},
    {"Outgoing message sequence nr", "ndb_xcnt", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "Status:-", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Incoming message sequence nr", "ndb_rcnt", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Current receive buffer size", "ndb_credit", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Current transmit buffer size", "ndb_cdt_out", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Current number of link users", "ndb_reasons", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Write buffer timed out", "ndb_status.wbuftmo", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Write buffer full, may be sent", "ndb_status.wbufrdy", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Write buffer allocated", "ndb_status.wbufalc", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"I/O error detected in write", "ndb_status.wrerror", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"I/O error detected in read", "ndb_status.rderror", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Pipe temporarily blocked", "ndb_status.blocked", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Connection broken", "ndb_status.aborted", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Write issued, not completed", "ndb_status.writing", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Read is pending", "ndb_status.reading", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Node initiated the connection", "ndb_status.initiator", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Connection established", "ndb_status.connected", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Connection in progress", "ndb_status.connecting", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Node is configured", "ndb_status.configured", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Autoisolation enabled", "ndb_attr.attr_bits.isol_ebld", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Link disabled", "ndb_attr.attr_bits.disabled", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Link isolated", "ndb_attr.attr_bits.linkisolated", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Checksum enabled", "ndb_status.chksum", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, 4u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"In facility", "fac_ifn", 31, 32, 36, k_nl, 1, 1, CIFSHOW_DC_NONE, 32u, "Facilities:-", CIFSHOW_SEL_NONE, &cifshow_link_l4, 3, 0, nullptr},
    {"Frontend", "fac_fe.rol_bits.rol_cfg", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router", "fac_tr.rol_bits.rol_cfg", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend", "fac_be.rol_bits.rol_cfg", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router -> Frontend", "fac_reasons.fac_reason_bits.trfelnk", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Frontend -> Router", "fac_reasons.fac_reason_bits.fetrlnk", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"", "", 0, 0, 24, k_3sp, 0, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend -> Router", "fac_reasons.fac_reason_bits.betrlnk", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router -> Backend", "fac_reasons.fac_reason_bits.trbelnk", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"", "", 0, 0, 24, k_3sp, 0, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router quorate", "fac_tr.rol_bits.rol_quorum", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend quorate", "fac_be.rol_bits.rol_quorum", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"", "", 0, 0, 24, k_3sp, 0, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router current", "fac_tr.rol_bits.rol_cur", 0, 4, 24, k_3sp, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend coordinator", "fac_be.rol_bits.rol_qmaster", 0, 4, 24, k_nl, 1, 1, CIFSHOW_DC_NONE, 32u, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// LOG
constexpr cifshow_column_t cifshow_tab_log[] = {
    {"Log destination", "not-used", 31, 36, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, "Logging may be directed to the operator console, and 0 or more log files, as detailed below."},
    {"State/size", "not-used", 31, 36, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, "This column shows the state of operator console logging, and the current size of any defined log files."},
    {"Free space", "not-used", 31, 36, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, "Free space remaining on device or partition."},
    {}};

// NODE
constexpr cifshow_column_t cifshow_tab_node[] = {
    {"Network state", "ncf_isolated", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NETSTATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, nullptr, 0, 0, nullptr},
    {"Auto isolation", "ncf_isol_ebld", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_AUTOISOL, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Inactivity timer/s", "ncf_lw_inact", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Detection interval", "ncf_detection_interval", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Info cache lifetime", "ncf_cache_lifetime", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router response timeout", "ncf_router_timeout", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Priority Switch Delay", "rsc_priswitch_delay", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Wait TR ok timer", "rsc_tr_ok_delay", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// NODE UNSUPPORTED
constexpr cifshow_column_t cifshow_tab_node_unsupported[] = {
    {"Network state", "ncf_isolated", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NETSTATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, nullptr, 0, 0, nullptr},
    {"Auto isolation", "ncf_isol_ebld", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_AUTOISOL, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Inactivity timer/s", "ncf_lw_inact", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Detection interval", "ncf_detection_interval", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Info cache lifetime", "ncf_cache_lifetime", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Router response timeout", "ncf_router_timeout", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Faking problems mode", "ncf_fake_pbms_mode", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_FAKEPBM, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Showing icons", "ncf_show_icons_mode", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_ICONS, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Priority Switch Delay", "rsc_priswitch_delay", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Wait TR ok timer", "rsc_tr_ok_delay", 0, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// PROCESS
constexpr cifshow_column_t cifshow_tab_process[] = {
    {"Process-id", "process_id", 0, 13, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Process Name", "process_name", 0, 20, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// FRONTEND TRANSACTIONS
constexpr cifshow_column_t cifshow_tab_ftx[] = {
    {"Tid", "tb_txdx.tx_id", 0, 36, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l5, 3, 0, nullptr},
    {"Facility", "fac_id", 31, 22, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, &cifshow_link_l6, 3, 0, nullptr},
    {"FE-User", "tb_txdx.fe_user", 0, 13, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_USER, nullptr, 0, 0, nullptr},
    {"State", "state", 0, 8, 36, k_nl, 1, 0, CIFSHOW_DC_FE_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_STATE, nullptr, 0, 0, nullptr},
    {"Start time", "tb_txdx.tx_start_time", 0, 25, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_START_TIME, nullptr, 0, 0, nullptr},
    {"Router", "tr_ndbptr", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l7, 0, 0, nullptr},
    {"Nr-Enqs", "enqs_from_rq", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Nr-Replies", "replys_rcvd", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// ROUTER TRANSACTIONS, standard
constexpr cifshow_column_t cifshow_tab_rtx_std[] = {
    {"Tid", "tb_txdx.tx_id", 0, 36, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l8, 3, 0, nullptr},
    {"Facility", "fac_id", 31, 22, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, &cifshow_link_l6, 3, 0, nullptr},
    {"FE-User", "tb_txdx.fe_user", 0, 13, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_USER, nullptr, 0, 0, nullptr},
    {"State", "state", 0, 8, 36, k_nl, 1, 0, CIFSHOW_DC_TR_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_STATE, nullptr, 0, 0, nullptr},
    {"Start time", "tb_txdx.tx_start_time", 0, 25, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_START_TIME, nullptr, 0, 0, nullptr},
    {"Key-Range-Id", "kr_id", 127, 20, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_KEY_RANGE, nullptr, 0, 0, nullptr},
    {"Frontend", "fe_node_id", 0, 0, 36, k_5sp, 0, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"FE-Connected", "fe_ndbptr", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l7, 0, 0, nullptr},
    {"Total-Tx-Enqs", "nr_tx_enqs", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"First-Enq", "first_enq_nr", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Nr-Enqs", "nr_enqs", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend", "be_ndbptr", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l7, 0, 0, nullptr},
    {"Key-Range-State", "kr_state", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_KRS_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Journal-State", "be_state", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_JNL_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// ROUTER TRANSACTIONS, wide
constexpr cifshow_column_t cifshow_tab_rtx_wide[] = {
    {"Tid", "tb_txdx.tx_id", 0, 36, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l8, 3, 0, nullptr},
    {"Facility", "fac_id", 31, 22, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, &cifshow_link_l6, 3, 0, nullptr},
    {"Start time", "tb_txdx.tx_start_time", 0, 25, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_START_TIME, nullptr, 0, 0, nullptr},
    {"State", "state", 0, 8, 36, k_nl, 1, 0, CIFSHOW_DC_TR_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_STATE, nullptr, 0, 0, nullptr},
    {"FE-User", "tb_txdx.fe_user", 0, 13, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_USER, nullptr, 0, 0, nullptr},
    {"Frontend", "fe_node_id", 0, 0, 36, k_nl, 0, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"FE-Connected", "fe_ndbptr", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l7, 0, 0, nullptr},
    {"Total-Tx-Enqs", "nr_tx_enqs", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"First-Enq", "first_enq_nr", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Nr-Enqs", "nr_enqs", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Key-Range-Id", "kr_id", 230, 20, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_KEY_RANGE, nullptr, 0, 0, nullptr},
    {"Key-Range-State", "kr_state", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_KRS_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backend", "be_ndbptr", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l7, 0, 0, nullptr},
    {"Journal-State", "be_state", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_JNL_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// BACKEND TRANSACTIONS, standard
constexpr cifshow_column_t cifshow_tab_btx_std[] = {
    {"Tid", "tb_txdx.tx_id", 0, 36, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l9, 3, 0, nullptr},
    {"Facility", "fac_id", 31, 22, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, &cifshow_link_l10, 3, 0, nullptr},
    {"Frontend", "fe_node_id", 0, 0, 36, k_5sp, 0, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"FE-User", "tb_txdx.fe_user", 0, 13, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_USER, nullptr, 0, 0, nullptr},
    {"State", "state", 0, 8, 36, k_5sp, 1, 0, CIFSHOW_DC_BE_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_STATE, nullptr, 0, 0, nullptr},
    {"Start time", "tb_txdx.tx_start_time", 0, 25, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_START_TIME, nullptr, 0, 0, nullptr},
    {"Key-Range-Id", "kr_id", 127, 20, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_KEY_RANGE, nullptr, 0, 0, nullptr},
    {"Router", "tr_ndbptr", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l11, 0, 0, nullptr},
    {"Invocation", "invocation", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_INVOCATION, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Active-Key-Ranges", "#crm_tx_kr_block", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Recovering-Key-Ranges", "#crm_tr_block", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Total-Tx-Enqs", "nr_tx_enqs", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Server-Pid", "pid", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_IDENT, &cifshow_link_l12, 0, 0, nullptr},
    {"Server-State", "sr_state", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_TKS_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Journal-Node", "jnl_node_id", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l11, 0, 0, nullptr},
    {"Journal-State", "jnl_state", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_JNL_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"First-Enq", "first_enq_nr", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Nr-Enqs", "enqs_from_tr", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Nr-Replies", "nr_replys", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// BACKEND TRANSACTIONS, wide
constexpr cifshow_column_t cifshow_tab_btx_wide[] = {
    {"Tid", "tb_txdx.tx_id", 0, 36, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l9, 3, 0, nullptr},
    {"Facility", "fac_id", 31, 22, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, &cifshow_link_l10, 3, 0, nullptr},
    {"Frontend", "fe_node_id", 0, 0, 36, k_5sp, 0, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"FE-User", "tb_txdx.fe_user", 0, 13, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_USER, nullptr, 0, 0, nullptr},
    {"State", "state", 0, 8, 36, k_5sp, 1, 0, CIFSHOW_DC_BE_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_STATE, nullptr, 0, 0, nullptr},
    {"Start time", "tb_txdx.tx_start_time", 0, 25, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_START_TIME, nullptr, 0, 0, nullptr},
    {"Router", "tr_ndbptr", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l11, 0, 0, nullptr},
    {"Active-Key-Ranges", "#crm_tx_kr_block", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Total-Tx-Enqs", "nr_tx_enqs", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Recovering-Key-Ranges", "#crm_tr_block", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"First-Enq", "first_enq_nr", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Nr-Enqs", "enqs_from_tr", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Nr-Replies", "nr_replys", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Server-Pid", "pid", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_IDENT, &cifshow_link_l12, 0, 0, nullptr},
    {"Server-State", "sr_state", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_TKS_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Invocation", "invocation", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_INVOCATION, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Journal-Node", "jnl_node_id", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l11, 0, 0, nullptr},
    {"Journal-State", "jnl_state", 230, 0, 77, k_nl, 1, 0, CIFSHOW_DC_JNL_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Key-Range-Id", "kr_id", 230, 20, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_KEY_RANGE, nullptr, 0, 0, nullptr},
    {}};

// ROUTER PARTITIONS
constexpr cifshow_column_t cifshow_tab_rpt[] = {
    {"Facility", "fdb_f_name", 31, 31, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, &cifshow_link_l14, 1, 0, nullptr},
    {"State", "krb_sts", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_KRB_STATE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Low bound", "krb_low_bound", 0, 17, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"High bound", "krb_high_bound", 0, 17, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Failover policy", "krb_failover_policy", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NO_RSC_PRT, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Backends", "bpsb_ndbptr", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {" States", "bpsb_pst.prt_ps", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NO_RSC_PS, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {" Relative priorities", "bpsb_seq_nr", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Primary main", "krb_pri_act_bpsbptr.bpsb_ndbptr", 0, 14, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l15, 0, 0, nullptr},
    {"Shadow main", "krb_sec_act_bpsbptr.bpsb_ndbptr", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l15, 0, 0, nullptr},
    {}};

// BACKEND PARTITIONS
constexpr cifshow_column_t cifshow_tab_bpt[] = {
    {"Partition name", "$name", 0, 35, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l13, 4, 0, nullptr},
    {"Not displayed", "", 0, 1, 36, k_nl, 1, 0, CIFSHOW_DC_MONI_LINKS, CIFSHOW_M_HYPERLINKS, "Online Monitors:-", CIFSHOW_SEL_NONE, nullptr, 0, 3, nullptr},
    {"Facility", "ppb_fdbptr", 31, 31, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "Configuration:-", CIFSHOW_SEL_FACILITY, &cifshow_link_l14, 1, 0, nullptr},
    {"State", "ppb_pst.prt_ps", 0, 14, 36, k_nl, 1, 0, CIFSHOW_DC_NO_RSC_PS, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Low bound", "ppb_krd.krd_low_bound", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"High bound", "ppb_krd.krd_high_bound", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Active servers", "srb_active_q.#crm_server_block", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Free servers", "srb_free_q.#crm_server_block", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Transaction presentation", "ppb_tx_presentation_state", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NO_RSC_TX, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Last Rcvy BE", "rec_be", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l16, 0, 0, nullptr},
    {"Active transaction count", "tkb_q.#crm_tx_kr_block", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Transactions recovered", "rec_be_txs", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Failover policy", "ppb_failover_policy", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NO_RSC_PRT, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Key range ID", "ppb_krid", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Master router", "ppb_master_tpsb", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l16, 0, 0, nullptr},
    {"Relative priority", "ppb_seq_nr", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Recovery Retry Count", "ppb_rcvy_retry_count", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Resource Manager", "ppb_rminame", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Features", "ppb_curflg", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_PART_FEATURES, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// HISTORICAL PARTITIONS
constexpr cifshow_column_t cifshow_tab_hpt[] = {
    {"Partition name", "$name", 0, 31, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Facility", "phr_fdb", 0, 31, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, nullptr, 0, 0, nullptr},
    {"Low Bound", "phr_krd.krd_low_bound", 0, 17, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"High Bound", "phr_krd.krd_high_bound", 0, 17, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Creation time", "phr_creation_time", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// SERVERS
constexpr cifshow_column_t cifshow_tab_servers[] = {
    {"Process-id", "dpb_pid", 0, 13, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l17, 0, 0, "Click on a process to select channels belonging to that process."},
    {"Not displayed", "", 0, 1, 36, k_nl, 1, 0, CIFSHOW_DC_MONI_LINKS, CIFSHOW_M_HYPERLINKS, "Online Monitors:-", CIFSHOW_SEL_NONE, nullptr, 0, 3, nullptr},
    {"Facility", "fdb_f_name", 31, 33, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "Configuration:-", CIFSHOW_SEL_FACILITY, &cifshow_link_l18, 3, 0, nullptr},
    {"Channel", "dpb_chan", 0, 10, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_CHANNEL, &cifshow_link_l20, 0, 0, nullptr},
    {"Flags", "dpb_dclflg", 23, 10, 36, k_nl, 1, 0, CIFSHOW_DC_CHAN_FLAGS, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"State", "ppb_pst.prt_ps", 12, 10, 36, k_5sp, 1, 0, CIFSHOW_DC_NO_RSC_PS, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Low Bound", "ppb_krd.krd_low_bound", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"High Bound", "ppb_krd.krd_high_bound", 0, 0, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"rcpnam", "dpb_evtnam", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_QUOTED, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"User Events", "dpb_user_evtnum", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"ZEB Events", "dpb_zeb_evtnum", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Partition name", "ppb_name", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l19, 2, 0, nullptr},
    {}};

// CLIENTS
constexpr cifshow_column_t cifshow_tab_clients[] = {
    {"Process-id", "dpb_pid", 0, 13, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, &cifshow_link_l21, 0, 0, nullptr},
    {"Not displayed", "", 0, 1, 36, k_nl, 1, 0, CIFSHOW_DC_MONI_LINKS, CIFSHOW_M_HYPERLINKS, "Online Monitors:-", CIFSHOW_SEL_NONE, nullptr, 0, 3, nullptr},
    {"Facility", "fdb_f_name", 31, 33, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "Configuration:-", CIFSHOW_SEL_FACILITY, &cifshow_link_l22, 3, 0, nullptr},
    {"Channel", "dpb_chan", 0, 10, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_CHANNEL, &cifshow_link_l23, 0, 0, nullptr},
    {"Flags", "dpb_dclflg", 0, 10, 36, k_nl, 1, 0, CIFSHOW_DC_CHAN_FLAGS, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"State", "dpb_req_sts", 0, 10, 36, k_5sp, 1, 0, CIFSHOW_DC_NO_RSC_RS, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"rcpnam", "dpb_evtnam", 0, 0, 36, k_nl, 1, 0, CIFSHOW_DC_QUOTED, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"User Events", "dpb_user_evtnum", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"ZEB Events", "dpb_zeb_evtnum", 0, 0, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// KEY SEGMENTS
constexpr cifshow_column_t cifshow_tab_segments[] = {
    {"Facility", "fdb_f_name", 31, 32, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_FACILITY, &cifshow_link_l24, 1, 0, nullptr},
    {"Data Type", "ksd_dtyp", 0, 23, 36, k_nl, 1, 0, CIFSHOW_DC_KSD_TYPE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Length", "ksd_length", 0, 12, 36, k_5sp, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Offset", "ksd_offset", 0, 12, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// ---- look-up tables of SHOW TRANSACTION and SET TRANSACTION ----
constexpr cifshow_column_t cifshow_tab_part_key[] = {
    {"Partition name", "$name", 0, 35, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Key range ID", "ppb_krid", 0, 20, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};
// Fetches the facility and key range of a backend transaction, in that order; the order is also
// that of the values in the answer, so code that reads them by position depends on it. The
// selection kinds are CIFSHOW_SEL_NONE, unlike the same fields in the full backend tables, so this
// table offers no selection. Key-Range-Id has to stay behind Facility, since the check below
// reports a requested column with a table width that follows it.
constexpr cifshow_column_t cifshow_tab_tx_key[] = {
    {"Facility", "fac_id", 31, 22, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Key-Range-Id", "kr_id", 127, 20, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};
// Fetches the name and the facility of backend partitions. It differs from the partition-key table
// above in its second field: ppb_fdbptr here, ppb_krid there. Both belong to class bpt and are
// listed in the check, so a misspelled field is reported under the table's own name.
constexpr cifshow_column_t cifshow_tab_tx_part[] = {
    {"Partition name", "$name", 0, 35, 77, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {"Facility", "ppb_fdbptr", 31, 31, 36, k_nl, 1, 0, CIFSHOW_DC_NONE, CIFSHOW_M_ALL, "", CIFSHOW_SEL_NONE, nullptr, 0, 0, nullptr},
    {}};

// ---- the check ----

constexpr cifshow_tab_entry_t cifshow_tab_all[] = {
    {"FACILITY", "fac", cifshow_tab_facility, 1},
    {"LINKS", "lnk", cifshow_tab_links, 1},
    {"LOG", nullptr, cifshow_tab_log, 1},
    {"NODE", "zeb", cifshow_tab_node, 0},
    {"NODE UNSUPPORTED", "zeb", cifshow_tab_node_unsupported, 0},
    {"PROCESS", "prc", cifshow_tab_process, 1},
    {"FRONTEND TRANSACTIONS", "ftx", cifshow_tab_ftx, 1},
    {"ROUTER TRANSACTIONS (standard)", "rtx", cifshow_tab_rtx_std, 1},
    {"ROUTER TRANSACTIONS (wide)", "rtx", cifshow_tab_rtx_wide, 0},
    {"BACKEND TRANSACTIONS (standard)", "btx", cifshow_tab_btx_std, 1},
    {"BACKEND TRANSACTIONS (wide)", "btx", cifshow_tab_btx_wide, 0},
    {"ROUTER PARTITIONS", "rpt", cifshow_tab_rpt, 1},
    {"BACKEND PARTITIONS", "bpt", cifshow_tab_bpt, 1},
    {"HISTORICAL PARTITIONS", "hpt", cifshow_tab_hpt, 1},
    {"SERVERS", "srv", cifshow_tab_servers, 1},
    {"CLIENTS", "cli", cifshow_tab_clients, 1},
    {"KEY SEGMENTS", "ksg", cifshow_tab_segments, 1},
    {"PARTITION KEY", "bpt", cifshow_tab_part_key, 1},
    {"TRANSACTION KEY", "btx", cifshow_tab_tx_key, 1},
    {"TRANSACTION PARTITIONS", "bpt", cifshow_tab_tx_part, 1},
    {nullptr, nullptr, nullptr, 0}};

namespace {

// Tells the check which columns appear in table layout with /FULL alone. The decision rests on the
// label and not on the field, so a renamed label takes the column out of the rule without any
// fault being reported.
bool cifshow__full_only(const char *label)
{
    // The match is exact in case and punctuation. Key-Range-Id of the transaction tables matches,
    // while Key range ID of the partition tables does not, and neither does Creation time of the
    // historical partitions. The label must not be null here; the loop in cifshow_tab_check ends
    // before it could pass one.
    return std::strcmp(label, "Start time") == 0 || std::strcmp(label, "Key-Range-Id") == 0;
}

// Reports one fault and counts it. The count comes back as the result so that each test in
// cifshow_tab_check can add it in one statement, and reporting and counting cannot drift apart.
// The index is the column's position in its table, starting at 0 and counting the empty columns
// too.
uint32_t cifshow__fault(const cifshow_tab_entry_t *entry, uint32_t index, const cifshow_column_t &c, const char *what,
                        cifshow_tab_fault_cb_t report, void *user)
{
    // Without a callback the fault is still counted, so a caller that wants nothing but the number
    // can pass null. A null field is handed on as an empty string, so the callback can print the
    // field without a test. The label needs no such care, because a column with a null label ends
    // the table.
    if (report != nullptr)
        report(entry, index, c.label, c.field != nullptr ? c.field : "", what, user);
    // One call stands for one fault, whether or not anyone was told of it.
    return 1;
}

} // namespace

// Checks one table against three rules and returns the number of faults. First, each requested
// field has to be an item of the information class. Second, a column selected by state has to have
// a transaction-state display code. Third, in tables used for table layout, no ordinary column may
// follow a /FULL-only one. The rules are tested independently, so one column can add up to three
// faults. The table itself is read and never changed.
uint32_t cifshow_tab_check(const cifshow_tab_entry_t *entry, cifshow_tab_fault_cb_t report, void *user)
{
    // A null entry or an entry without a table gives 0, the same result as a table that passes.
    // The order of the two tests matters, since the entry must be known to exist before its table
    // is read.
    if (entry == nullptr || entry->table == nullptr)
        return 0;
    // The sum over all columns. The check goes on after a fault, so one run reports everything
    // that is wrong with a table and not just the first error.
    uint32_t faults = 0;
    // Index of the first "Start time" or "Key-Range-Id" column the table
    // layout requests; every column it requests after that is misplaced.
    int64_t first_full_only = -1;
    // The closing {} of each table has a null label, and that alone ends the walk. Empty columns
    // have the label "", which is not null, so they are passed over like any other column and do
    // not cut the table short. A table without its closing {} would be read past its end.
    for (uint32_t i = 0; entry->table[i].label != nullptr; i++) {
        // A reference, because the fault report passes the label and field pointers of the table's
        // own column on to the callback.
        const cifshow_column_t &c = entry->table[i];
        // A column counts as requested if it is marked as fetched and names a field. Two kinds
        // drop out: Frontend with fe_node_id in the transaction tables, which has fetched 0, and
        // the monitor-link column Not displayed, which has fetched 1 but an empty field. The null
        // test has to come before the look at the first character.
        const bool requested = c.fetched == 1 && c.field != nullptr && c.field[0] != '\0';
        // An entry without a class skips this test; LOG is such an entry, and its field not-used
        // would otherwise be looked up although it belongs to no class. Paths are passed whole,
        // including counted items such as tkb_q.#crm_tx_kr_block and the special $name. A result
        // of 0 from the look-up means that the class does not have the item.
        if (requested && entry->infcla != nullptr && apirqif_check_infcla_item(entry->infcla, c.field) == 0)
            faults += cifshow__fault(entry, i, c, "is not an item of the class", report, user);
        // Selection by state has to turn an operator's word into a state, and the words depend on
        // the transaction kind: COMMITTING is known to the router table, COMMIT to the backend
        // table. The display code says which list applies. This test does not ask whether the
        // column is requested. State columns of partitions and channels have CIFSHOW_SEL_NONE and
        // are not concerned.
        if (c.sel_kind == CIFSHOW_SEL_STATE && c.display != CIFSHOW_DC_FE_STATE && c.display != CIFSHOW_DC_TR_STATE &&
            c.display != CIFSHOW_DC_BE_STATE)
            faults += cifshow__fault(entry, i, c, "is selected by state without a state display code", report, user);
        // The last rule is about table layout, so it leaves out entries not used in that layout
        // and columns with table width 0. It stands after the two other rules because those hold
        // for every table. The wide router table shows the effect: Start time comes before State
        // and FE-User there, which would count as two faults if its entry had table_layout 1.
        if (entry->table_layout == 0 || c.tab_width == 0)
            continue;
        // A /FULL-only column is never a fault itself; it marks the point from which ordinary
        // columns are no longer allowed. In the standard router table Start time is at index 4 and
        // Key-Range-Id at 5, and the columns behind them have table width 0, so the table passes.
        if (cifshow__full_only(c.label)) {
            // Keeps the first position and ignores later ones, so Key-Range-Id behind Start time
            // is accepted. The index is signed and starts at -1 because 0 is a possible position.
            if (first_full_only < 0)
                first_full_only = i;
        } else if (first_full_only >= 0 && requested) {
            // The column order is also the order of the values in an answer, so a column left out
            // of the request would shift the position of those behind it. With the /FULL-only
            // columns last, the ordinary ones keep their places in either form. If State at index
            // 3 of the standard router table were moved behind Start time, it would be reported
            // here once.
            faults += cifshow__fault(entry, i, c, "follows a /FULL-only column in table layout", report, user);
        }
    }
    // 0 means that the table passed, or that there was nothing to check.
    return faults;
}

// Runs the check over all entries of cifshow_tab_all and returns the total. A table is covered
// only if it has an entry there, so a new table needs a line with its name, class and layout flag
// ahead of the null entry. Tables with two layouts have two entries, so a field wrong in both
// counts twice.
uint32_t cifshow_tab_check_all(cifshow_tab_fault_cb_t report, void *user)
{
    // The total alone does not tell which table failed; the callback gets the entry with each
    // fault and can print its name.
    uint32_t faults = 0;
    // The entry with a null name ends the list. LOG has a null class but a name, so it does not
    // stop the walk, and the tables after it are still checked. The callback and the user pointer
    // go unchanged to each table, so one counter or file can serve the whole run.
    for (const cifshow_tab_entry_t *e = cifshow_tab_all; e->name != nullptr; e++)
        faults += cifshow_tab_check(e, report, user);
    // A result of 0 says that no listed table broke a rule, for the fields as the information
    // classes define them in the running build.
    return faults;
}
