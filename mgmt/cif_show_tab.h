/* The column tables and link descriptors of the table-driven SHOW commands,
   as constant data (cif_show_tab.cpp), and the check that every field a
   table requests is an item of its information class.  The build runs the
   check over every table (tools/cifshow_tabcheck.cpp): a table that names a
   field its class does not have fails the build. */
#ifndef ZEB_MGMT_CIF_SHOW_TAB_H
#define ZEB_MGMT_CIF_SHOW_TAB_H

#include "mgmt/cif_show.h"

#include <cstdint>

/* ---- link descriptors (L1 to L24) ---------------------------------------- */

extern const cifshow_link_t cifshow_link_l1, cifshow_link_l2, cifshow_link_l3, cifshow_link_l4, cifshow_link_l5,
    cifshow_link_l6, cifshow_link_l7, cifshow_link_l8, cifshow_link_l9, cifshow_link_l10, cifshow_link_l11,
    cifshow_link_l12, cifshow_link_l13, cifshow_link_l14, cifshow_link_l15, cifshow_link_l16, cifshow_link_l17,
    cifshow_link_l18, cifshow_link_l19, cifshow_link_l20, cifshow_link_l21, cifshow_link_l22, cifshow_link_l23,
    cifshow_link_l24;

/* ---- column tables (each ended by a column whose label is null) ---------- */

extern const cifshow_column_t cifshow_tab_facility[];         /* SHOW FACILITY, class fac */
extern const cifshow_column_t cifshow_tab_links[];            /* SHOW LINKS, class lnk */
extern const cifshow_column_t cifshow_tab_log[];              /* SHOW LOG (HTML), answers built by the worker */
extern const cifshow_column_t cifshow_tab_node[];             /* SHOW NODE, class zeb */
extern const cifshow_column_t cifshow_tab_node_unsupported[]; /* SHOW NODE in UNSUPPORTED mode, class zeb */
extern const cifshow_column_t cifshow_tab_process[];          /* SHOW PROCESS, class prc */
extern const cifshow_column_t cifshow_tab_ftx[];              /* SHOW TRANSACTION /FRONTEND, class ftx */
extern const cifshow_column_t cifshow_tab_rtx_std[];          /* SHOW TRANSACTION /ROUTER, class rtx */
extern const cifshow_column_t cifshow_tab_rtx_wide[];         /* the same with /FULL=WIDE */
extern const cifshow_column_t cifshow_tab_btx_std[];          /* SHOW TRANSACTION /BACKEND, class btx */
extern const cifshow_column_t cifshow_tab_btx_wide[];         /* the same with /FULL=WIDE */
extern const cifshow_column_t cifshow_tab_rpt[];              /* SHOW PARTITION /ROUTER, class rpt */
extern const cifshow_column_t cifshow_tab_bpt[];              /* SHOW PARTITION /BACKEND, class bpt */
extern const cifshow_column_t cifshow_tab_hpt[];              /* SHOW PARTITION /HISTORY, class hpt */
extern const cifshow_column_t cifshow_tab_servers[];          /* SHOW SERVER, class srv */
extern const cifshow_column_t cifshow_tab_clients[];          /* SHOW CLIENT, class cli */
extern const cifshow_column_t cifshow_tab_segments[];         /* SHOW SEGMENT, class ksg */

/* The look-up tables of SHOW TRANSACTION and SET TRANSACTION
   (cifshow__GetPartKeyId): a partition's key-range id (bpt), a
   transaction's facility and key ranges (btx), the partitions of a
   facility (bpt). */
extern const cifshow_column_t cifshow_tab_part_key[];
extern const cifshow_column_t cifshow_tab_tx_key[];
extern const cifshow_column_t cifshow_tab_tx_part[];

/* ---- the check ------------------------------------------------------------ */

/* One table with the class it is requested from (null: the worker builds
   its answers itself and requests nothing), and whether the table layout
   may show it (the wide transaction tables are shown only labelled). */
struct cifshow_tab_entry_t {
    const char *name;
    const char *infcla;
    const cifshow_column_t *table;
    uint32_t table_layout;
};

/* Every table above, ended by an entry whose name is null. */
extern const cifshow_tab_entry_t cifshow_tab_all[];

/* Called once per fault: the table, the column's label (its index when the
   label is empty), the field path and what is wrong. */
typedef void (*cifshow_tab_fault_cb_t)(const cifshow_tab_entry_t *entry, uint32_t index, const char *label,
                                       const char *field, const char *what, void *user);

/* Checks one table: every fetched, non-empty field path must be an item of
   the class (the class's own item check, apirqif_check_infcla_item); a
   column selected by state must have a state display code; in a table the
   table layout shows, the columns "Start time" and "Key-Range-Id" must stand
   after every other column that layout requests (the renderer skips them
   without /FULL and does not advance over their values).  Returns the
   number of faults; report may be null. */
uint32_t cifshow_tab_check(const cifshow_tab_entry_t *entry, cifshow_tab_fault_cb_t report, void *user);

/* cifshow_tab_check over every table of cifshow_tab_all. */
uint32_t cifshow_tab_check_all(cifshow_tab_fault_cb_t report, void *user);

#endif
