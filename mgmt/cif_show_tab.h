/* TEMPORARY stand-in until wip/showtab's header is merged. */
#ifndef ZEB_MGMT_CIF_SHOW_TAB_H
#define ZEB_MGMT_CIF_SHOW_TAB_H
#include "mgmt/cif_show.h"
extern const cifshow_column_t cifshow_tab_facility[];
extern const cifshow_column_t cifshow_tab_links[];
extern const cifshow_column_t cifshow_tab_log[];
extern const cifshow_column_t cifshow_tab_node[];
extern const cifshow_column_t cifshow_tab_node_unsupported[];
extern const cifshow_column_t cifshow_tab_process[];
extern const cifshow_column_t cifshow_tab_fe_transactions[];
extern const cifshow_column_t cifshow_tab_tr_transactions[];
extern const cifshow_column_t cifshow_tab_tr_transactions_wide[];
extern const cifshow_column_t cifshow_tab_be_transactions[];
extern const cifshow_column_t cifshow_tab_be_transactions_wide[];
extern const cifshow_column_t cifshow_tab_tr_partitions[];
extern const cifshow_column_t cifshow_tab_be_partitions[];
extern const cifshow_column_t cifshow_tab_hist_partitions[];
extern const cifshow_column_t cifshow_tab_servers[];
extern const cifshow_column_t cifshow_tab_clients[];
extern const cifshow_column_t cifshow_tab_key_segments[];
#endif
