// TEMPORARY: one-column tables that stand in for the column tables until
// they are merged; removed then.
#include "mgmt/cif_show_tab.h"

// Defines the column tables of the show displays as constant data, with no code of its own. Each
// table is an array of cifshow_column_t rows, one row per column, closed by a row of nulls and
// zeros. No row count is stored beside a table, so that closing row is what marks its end and has
// to stay last. A const array at namespace scope has internal linkage in C++ unless an earlier
// declaration says extern, so the include must stay ahead of these definitions for other files to
// link to them.
const cifshow_column_t cifshow_tab_facility[] = {
    {"Facility", "fdb_f_name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
// The second member is "$name" here, where the facility table gives fdb_f_name, the spelling of a
// member of ncf_fdb_t.
const cifshow_column_t cifshow_tab_links[] = {
    {"Link", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
// Three columns come before the closing row, so this array has four elements where its neighbours
// have two. The second member reads "not-used" in each row, so the rows differ only in their
// headings.
const cifshow_column_t cifshow_tab_log[] = {
    {"Log destination", "not-used", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {"State/size", "not-used", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {"Free space", "not-used", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_node[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
// Same row as cifshow_tab_node, but a separate array, so either can change without touching the
// other.
const cifshow_column_t cifshow_tab_node_unsupported[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_process[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_fe_transactions[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_tr_transactions[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
// The row equals that of cifshow_tab_tr_transactions, so the wide table adds no column to the
// narrow one.
const cifshow_column_t cifshow_tab_tr_transactions_wide[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_be_transactions[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
// Also holds the same single column as its narrow counterpart.
const cifshow_column_t cifshow_tab_be_transactions_wide[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_tr_partitions[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_be_partitions[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_hist_partitions[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_servers[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
const cifshow_column_t cifshow_tab_clients[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
// Rows are filled by position, 16 values each, so a change in the member order of cifshow_column_t
// affects every row above too. A new column goes before the null row.
const cifshow_column_t cifshow_tab_key_segments[] = {
    {"Name", "$name", 31, 36, 36, "\n", 1, 0, 0, CIFSHOW_M_ALL, "", 0, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr},
};
