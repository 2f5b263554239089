/* The SHOW command workers and the diagnostic workers beside them (SHOW
   RDM, DEBUG RDM, DEBUG KNLPRIV, DEBUG ALIGN), and the small decisions of
   theirs that tests check without a node.  (Owner: cif_show_cmd.cpp.)

   Every worker runs with the parsed command current, where its verb
   routine has placed it (perform_in), and reports through the command's
   latest status. */
#ifndef ZEB_MGMT_CIF_SHOW_CMD_H
#define ZEB_MGMT_CIF_SHOW_CMD_H

#include "knl/knl_file.h"
#include "zeb/zeb_status.h"

#include <cstddef>
#include <cstdint>

/* ---- workers ---------------------------------------------------------------- */

void cifshow_show_zeb(void);         /* SHOW ZEB, SHOW VERSION */
void cifshowfac_show_facility(void); /* SHOW FACILITY */
void cifshow_show_links(void);
void cifshow_show_log(void);
void cifshow_show_node(void);
void cifshow_show_process(void);
void cifshow_show_transaction(void);
void cifshow_show_partition(void);
void cifshow_show_server(void);
void cifshow_show_client(void); /* SHOW CLIENT, SHOW REQUESTER */
void cifshow_show_segment(void);
void cifshow_show_mode(void);
void cifshow_show_form(void);
void cifshow_show_quorum(void);
void cifshow_show_rdm(void);
void cifshow_debug_rdm(void);
void cifshow_debug_knlpriv(void);
void cifshow_debug_align(void);

/* The render callback of SHOW FACILITY /BRIEF: rewrites the values of one
   facility (or one link pass) as the brief text, in place.  A line too
   short for the parts it should hold is left as it is. */
void cifshow_fac_link_reprocess(char *line, size_t size, uint32_t first_col, uint32_t show_mask);

/* ---- decisions, for the tests ------------------------------------------------ */

/* A qualifier test: 1 when the qualifier counts as given. */
typedef int (*cifshowcmd_given_t)(const char *label, void *user);

/* SHOW ZEB's flags (CIFSHOW_F_*) from its qualifiers, added to `flags`;
   CIFSHOW_F_STATUS when none of them changed anything. */
uint32_t cifshowcmd_zeb_flags(uint32_t flags, cifshowcmd_given_t given, void *user);

/* SHOW FACILITY: flags added to `flags`, and the show mask of the flags
   (1 when no section is asked for) with /SHOW_HYPERLINKS. */
uint32_t cifshowcmd_fac_flags(uint32_t flags, cifshowcmd_given_t given, void *user);
uint32_t cifshowcmd_fac_mask(uint32_t flags, int hyperlinks);

/* SHOW LINKS: the show mask of its flags (/FACILITIES, /STATUS; /FULL sets
   both), with /SHOW_HYPERLINKS; 1 when none. */
uint32_t cifshowcmd_links_mask(uint32_t flags, int hyperlinks);

/* SHOW TRANSACTION's roles and SHOW PARTITION's tables
   (CIFSHOW_F_BACKEND, _ROUTER, _FRONTEND, _HISTORY): none given means the
   default set. */
uint32_t cifshowcmd_tx_roles(cifshowcmd_given_t given, void *user);
uint32_t cifshowcmd_partition_roles(cifshowcmd_given_t given, void *user);

/* The column set of SHOW TRANSACTION /FULL=value: *wide 1 for the wide
   tables, 0 for the standard ones; ZEB_STS_IVKEYW for any other value
   (nothing reported here). */
zeb_status_t cifshowcmd_full_variant(const char *value, int *wide);

/* SHOW LOG's cells: the size of a log file ("%lu kbytes"; "0" when it
   cannot be examined or rounds to nothing) and the free space of its
   device.  A device whose total size is unknown or 0 shows 0%. */
void cifshowcmd_log_size_text(int examined, uint64_t bytes, char *out, size_t size);
void cifshowcmd_log_free_text(const knl_disk_space_t *space, char *out, size_t size);

/* The brief facility text of one answer line, with the once flags passed
   explicitly (each cleared when its part is written); `links` asks for the
   links part.  Returns 1 when the line was rewritten, 0 when it was too
   short and left unchanged. */
int cifshowcmd_brief_text(char *line, size_t size, uint32_t *once_config, uint32_t *once_state,
                          uint32_t *once_links, int links);

#endif
