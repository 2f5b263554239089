/* The workers of LIST (Owner: cif_list.cpp).  Each reads its command
   through cdu_present and cdu_get_value and reports through the latest
   status. */
#ifndef ZEB_CIF_CIF_LIST_H
#define ZEB_CIF_CIF_LIST_H

/* LIST object-path: the records of each type of the path (the first at
   the type's root, each next one linked under a record of the one before)
   and the fields of the last level that match the field specification. */
void ciflist_list(void);
/* LIST/REQUEST_INFO [class]: the item lists of the information classes. */
void ciflist_list_request_info(void);

#endif
