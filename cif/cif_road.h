/* The command road: command requests and responses between the
   command-line program, the user's command server and the node's ACP, the
   current request with its status, and the process creation and published
   identities that the road needs.  (Owners: cif_comrec.cpp for the records,
   the current request and the server-side handlers; cif_csrv.cpp for the
   server process and its loop; cif_remexe.cpp for the command-line side;
   cif_util.cpp for the utilities and process creation.)

   Every record that travels keeps its layout: 32-bit words in the node's
   byte order, character fields NUL-ended. */
#ifndef ZEB_CIF_ROAD_H
#define ZEB_CIF_ROAD_H

#include "zeb/zeb_status.h"
#include "zeb/zeb_types.h"

#include "cif/cif_out.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

/* ---- records ----------------------------------------------------------- */

/* The header version that this system writes; 19961017 is that of older
   peers of the network form. */
#define CIF_HDR_VERSION 50200438u
#define CIF_HDR_VERSION_OLD 19961017u
#define CIF_NODE_NAME_SIZE 80u
#define CIF_CMD_SIZE 16000u
#define CIF_CMD_SIZE_5000 5000u

/* What a request asks for. */
enum cif_request_code_t : uint32_t {
    cif_req_aurevoir = 0,     /* end the command server ("+" in the text: its port daemon too) */
    cif_req_sample = 1,       /* take information samples */
    cif_req_srv_cmd = 2,      /* run the command in the command server */
    cif_req_acp_cmd = 3,      /* run the command in the ACP */
    cif_req_sample_multi = 4, /* several samples, parts separated by '/' */
};

/* What a response carries. */
enum cif_reply_code_t : uint32_t {
    cif_rsp_aurevoir = 0,
    cif_rsp_sample = 1,
    cif_rsp_text = 2,  /* one output line (rsp_sts ZEB_STS_OK) */
    cif_rsp_final = 3, /* the last response: the command's status */
};

/* Record type 2641: the common head of requests and responses. */
struct cif_cmd_hdr_t {
    uint32_t version;
    uint32_t request_id[2]; /* the sender's time when it sent the request */
    char rq_node_name[CIF_NODE_NAME_SIZE];
    uint32_t rq_ipchdl; /* where responses go; 0 marks a request for deletion */
    char sr_node_name[CIF_NODE_NAME_SIZE];
    uint32_t term_id; /* the requester's session; a DO_COMMAND request: its child's pid */
    uint32_t rq_pid;
};
static_assert(sizeof(cif_cmd_hdr_t) == 184, "cif_cmd_hdr_t is 184 bytes");
static_assert(offsetof(cif_cmd_hdr_t, rq_ipchdl) == 92 && offsetof(cif_cmd_hdr_t, sr_node_name) == 96 &&
                  offsetof(cif_cmd_hdr_t, term_id) == 176 && offsetof(cif_cmd_hdr_t, rq_pid) == 180,
              "cif_cmd_hdr_t offsets");

/* Record type 2644: a command request. */
struct cif_cmd_req_t {
    cif_cmd_hdr_t header;
    char cmd_dev[80];
    uint32_t output_width;
    char default_dir[80]; /* the requester's working directory: the command runs there */
    uint32_t request_code;      /* cif_request_code_t */
    int32_t latest_error_code;  /* the command's status while it runs in a server */
    char command[CIF_CMD_SIZE]; /* NUL-ended */
};
static_assert(sizeof(cif_cmd_req_t) == 16356, "cif_cmd_req_t is 16356 bytes");
static_assert(offsetof(cif_cmd_req_t, cmd_dev) == 184 && offsetof(cif_cmd_req_t, output_width) == 264 &&
                  offsetof(cif_cmd_req_t, default_dir) == 268 && offsetof(cif_cmd_req_t, request_code) == 348 &&
                  offsetof(cif_cmd_req_t, latest_error_code) == 352 && offsetof(cif_cmd_req_t, command) == 356,
              "cif_cmd_req_t offsets");
/* Bytes of a request message: the fixed part, the command and its NUL. */
#define CIF_REQ_FIXED_SIZE 356u
inline uint32_t cif_req_msg_len(const cif_cmd_req_t *req)
{
    size_t n = 0;
    while (n < CIF_CMD_SIZE && req->command[n] != '\0')
        n++;
    return (uint32_t)(CIF_REQ_FIXED_SIZE + n + 1u);
}

/* Record type 2645: the network form of a request whose command fits in
   5000 bytes with its NUL. */
struct cif_cmd_req_5000_t {
    cif_cmd_hdr_t header;
    char cmd_dev[80];
    uint32_t output_width;
    char default_dir[80];
    uint32_t request_code;
    int32_t latest_error_code;
    char command[CIF_CMD_SIZE_5000];
};
static_assert(sizeof(cif_cmd_req_5000_t) == 5356, "cif_cmd_req_5000_t is 5356 bytes");

/* Record type 2646: a response, followed by data_len bytes of data.  The
   data_ptr word is meaningless in a message (every receiver finds the data
   right after the 200 bytes) and is sent as 0. */
struct cif_cmd_rsp_t {
    cif_cmd_hdr_t header; /* a copy of the request's */
    int32_t rsp_sts;      /* ZEB_STS_OK for text; the command's status for the final response */
    uint32_t reply_code;  /* cif_reply_code_t */
    uint32_t data_len;
    uint32_t data_ptr;
};
static_assert(sizeof(cif_cmd_rsp_t) == 200, "cif_cmd_rsp_t is 200 bytes");
static_assert(offsetof(cif_cmd_rsp_t, rsp_sts) == 184 && offsetof(cif_cmd_rsp_t, data_len) == 192,
              "cif_cmd_rsp_t offsets");

/* Local message events of the road (subsystem cif). */
#define CIF_EVT_COMMAND 0u /* a request: to the command server, and from it to the ACP */
#define CIF_EVT_SRV_RSP 1u /* a response: command server to command-line program */
#define CIF_EVT_ACP_RSP 2u /* a response: ACP to command server */
/* The command server's watch on a request passed on to the ACP: 8 bytes,
   the request's queue sequence number. */
#define CIF_EVT_ACP_SILENT 15u

/* ---- the current request and its status (every process) ------------------

   Each process has at most one current request.  While one is current in a
   server, the output layer's lines go to its requester as text responses
   and the statuses signalled become its latest status; the command-line
   process keeps its status process-wide (cif_latest_status). */

cif_cmd_req_t *cifcomserv_get_current_req(void);
/* Returns the previous current request. */
cif_cmd_req_t *cifcomserv_set_current_req(cif_cmd_req_t *req);
/* Detaches the current request: none is current afterwards and the request
   stays queued, unmarked, for a later reply.  Returns it. */
cif_cmd_req_t *cifcomserv_save_cmd_for_later(void);
void cifcomserv_restore_saved_cmd(cif_cmd_req_t *req);
/* 1 while the request (one put aside by cifcomserv_save_cmd_for_later) is
   still queued and not marked for deletion; 0 once its requester went away
   and it was (or will be) freed.  The pointer is only compared. */
int cifcomserv_request_is_queued(const cif_cmd_req_t *req);
/* Marks the request for deletion (rq_ipchdl 0); the server loop frees it. */
cif_cmd_req_t *cifcomserv_delete_cmd_req(cif_cmd_req_t *req);
void cifcomserv_set_latest_error(zeb_status_t status);
zeb_status_t cifcomserv_get_latest_error(void);
/* (cifcomserv_latest_error_failed: cif_out.h) */
/* Sets ZEB_STATUS to the symbolic name of the latest status. */
void cifcomserv_set_status_symbol(void);

/* Responses (servers only). */
void cifcomserv_send_text(const char *text);
void cifcomserv_send_text_r(cif_cmd_req_t *req, const char *text);
void cifcomserv_send_final_reply(const char *text);
void cifcomserv_send_final_reply_r(cif_cmd_req_t *req, const char *text);

/* The verified requester of the current command: its privilege (0 none, 1
   information, 2 operator) as the connection's peer credentials give it,
   never as the request claims; in the command-line process the process's
   own.  And whether the command came from this node's command-line
   program (1) or from a web page or another node (0). */
uint32_t cifcomserv_requester_privilege(void);
int cifcomserv_request_is_local(void);

/* 0 when the name is this node (its name ignoring case, or a name that
   resolves to this node's id), else 1. */
int cifcsrv_remote_node(const char *node_name);

/* ---- the server process (cif_csrv.cpp) ------------------------------------ */

/* Sets the stop flag and ends the running dispatch pass. */
void cifcsrv_on_sigint(int signo);
/* When the label is present: signals the status with the label as its
   argument, then sets the latest status back to ZEB_STS_OK. */
void cifcsrv_warn_if_present(const char *label, zeb_status_t status);
void cifcsrv_count_subprocess(void);

/* ---- the server side of the road (cif_comrec.cpp, cif_csrv.cpp) ---------- */

/* Signals a status for a request that is not (or not only) the current
   one: the request is current for the duration. */
zeb_status_t cif_signal_for_req(cif_cmd_req_t *req, zeb_status_t status, std::initializer_list<cif_arg_t> args = {});
/* Delivers a response block (200 bytes and its data) to the requester of
   the request: 22/2 from the ACP, 22/1 elsewhere; nothing for a request
   marked for deletion. */
void send_reply(cif_cmd_req_t *req, cif_cmd_rsp_t *rsp, uint32_t length);
void cifcomserv_send_reply_r(cif_cmd_req_t *req, const cif_cmd_rsp_t *rsp, const void *data, uint32_t length);
cif_cmd_req_t *cifcomserv_find_matching_req(const cif_cmd_hdr_t *rsp_hdr);
cif_cmd_req_t *cifcomserv_req_still_valid(const cif_cmd_hdr_t *saved, cif_cmd_req_t *req);
cif_cmd_req_t *cifcomserv_only_req(void);
/* The arrival checks of a command request (what handle_evt_command runs
   on every request; nothing in it is believed that the link can check).
   cifcomserv_take_request: a message of `len` bytes as the transport
   delivered it (the link's IPC identity written into latest_error_code)
   copied into the zero-filled *req when its length fits the record (at
   least the fixed part and a NUL); *link_id gets the link, and the status
   word is set to ZEB_STS_OK.  cifcomserv_check_request then checks the copy against
   what the link told: every text field ends inside its field (the command
   inside the `len` bytes; a request refused for that has its fields ended
   so that a refusal may quote them), rq_ipchdl is the link, and unless the
   request came to the ACP (from a command server, checked apart) with the
   peer's pid known (peer_pid > 0), rq_pid and term_id are that pid. */
enum cif_req_verdict_t : uint32_t {
    cif_req_accepted = 0,
    cif_req_short = 1,         /* its length does not fit the record */
    cif_req_unterminated = 2,  /* a text field has no end */
    cif_req_not_the_link = 3,  /* rq_ipchdl is not the link it came on */
    cif_req_not_the_peer = 4,  /* rq_pid or term_id is not the link's process */
};
uint32_t cifcomserv_take_request(const void *data, uint32_t len, cif_cmd_req_t *req, int32_t *link_id);
uint32_t cifcomserv_check_request(cif_cmd_req_t *req, uint32_t len, int32_t link_id, int32_t peer_pid, int in_acp);
/* Event handlers of the servers. */
void handle_evt_command(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void handle_evt_srv_rsp(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void handle_evt_acp_rsp(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
void handle_evt_ipc_lost(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* A request passed on to a live ACP that gave no answer for the setting
   ACP_RESPONSE_TIMEOUT (seconds, 1..86400, default 300; a watch that saw
   answers is armed again, so the silence that ends the wait lies between
   one and two periods) ends with a line that says so and ZEB_STS_NOACP;
   the ACP's later answers to it are dropped. */
void handle_evt_acp_silent(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len);
/* ACP_RESPONSE_TIMEOUT in seconds: also the longest wait of the command
   server for the next answer to an information request of its own. */
uint32_t cifcomserv_acp_response_timeout(void);
/* Runs one request by its code (the request is current, its status OK). */
void cifcomserv_run_request(cif_cmd_req_t *req);

/* The queue: the requests in arrival order.  cifcomserv_next_req yields
   each request that arrived after *cursor (0 starts at the first) and
   moves the cursor past it; NULL at the end. */
cif_cmd_req_t *cifcomserv_next_req(uint64_t *cursor);
uint32_t cifcomserv_queued_count(void);
/* Requests not marked for deletion. */
uint32_t cifcomserv_waiting_count(void);
/* A DO_COMMAND request answered by a child: its pid (also in term_id), and
   the request of a child's pid (marked ones too), or NULL. */
void cifcomserv_set_child(cif_cmd_req_t *req, uint32_t pid);
cif_cmd_req_t *cifcomserv_find_child_req(uint32_t pid);
/* Frees a request (marked or not) and takes it out of the queue. */
void cifcomserv_free_req(cif_cmd_req_t *req);
/* Frees every request marked for deletion. */
void cifcomserv_free_marked(void);
/* The verified requester of a request: the peer's user and process id as
   the link gave them. */
uint32_t cifcomserv_requester_uid(const cif_cmd_req_t *req);

/* Limits of the queue: requests of one requester (by its link) and of all
   together; beyond, a request is refused at once with a final reply. */
#define CIF_QUEUE_PER_REQUESTER 16u
#define CIF_QUEUE_TOTAL 256u

/* Counts of what the road refused in this process. */
struct cif_road_stats_t {
    uint32_t short_requests;      /* shorter than the fixed part and a NUL, or longer than the record */
    uint32_t unterminated;        /* a text field or the command without its NUL */
    uint32_t unknown_link;        /* no verified link for the message */
    uint32_t identity_mismatch;   /* rq_ipchdl, rq_pid or term_id not those of the link */
    uint32_t not_a_command_server;/* a request to the ACP from a link that is no command server */
    uint32_t over_cap;            /* refused: the queue's limits */
    uint32_t bad_responses;       /* a response of a bad length or from a link that is not the ACP */
    uint32_t unmatched_responses; /* a response that matches no request */
    uint32_t lost_replies;        /* responses that could not be sent */
};
const cif_road_stats_t *cifcomserv_stats(void);
/* Traces every queued request ("Request list:"). */
void cifcomserv_trace_requests(void);

/* The command server's start-up and last call (roles 2); the ACP's last
   call.  (cif_csrv.cpp) */
zeb_status_t cif_first_call_as_csv(void);
void cif_last_call_as_csv(void);
void cif_last_call_as_acp(void);
/* The server's first call in every role: COMSERV_BUFFERING and the 22/19
   handler. */
void cifcsrv_first_call(void);
/* Workers (cif_csrv.cpp). */
void cifcomserv_become_comserv(void);
void cifcomserv_become_acp(void);
void cifdo_do_command(void);
void cifcsrv_start_perf(void);
void cifcsrv_stop_perf(void);
/* The current idle time-out in seconds (0 none), and the server's loop
   with its queue runner. */
uint32_t cifcsrv_idle_timeout(void);
void do_env_main_loop_and_cmds(void);
void do_commands(void);
/* In an ACP that its own start-up made (cif_first_call_as_acp) without
   BECOME ACP: the road's listeners, so that the command server's requests
   reach it (the start-up published the ACP already); the caller then runs
   do_env_main_loop_and_cmds (or do_commands after each pass).  0 outside
   the ACP role or when a listener could not be registered. */
int cifcsrv_serve_road_as_acp(void);

/* ---- utilities, published identities, process creation (cif_util.cpp) -- */

/* The node parameters of the published identities: pid with its start
   time, IPC handle and IPC lock of the ACP (group scope) and of the user's
   command server (user scope). */
uint32_t cifutil_get_acp_pid(void);
void cifutil_set_acp_pid(uint32_t pid);
uint32_t cifutil_get_csv_pid(void);
void cifutil_set_csv_pid(uint32_t pid);
uint32_t cifutil_get_acp_ipchdl(void);
void cifutil_set_acp_ipchdl(uint32_t value);
uint32_t cifutil_get_acp_ipclock(void);
void cifutil_set_acp_ipclock(uint32_t value);
uint32_t cifutil_get_csv_ipchdl(void);
void cifutil_set_csv_ipchdl(uint32_t value);
uint32_t cifutil_get_csv_ipclock(void);
void cifutil_set_csv_ipclock(uint32_t value);
/* The same pids for a caller that has a link to that process (its IPC
   handle `partner`): the process table is asked only when the published
   text or the link (one connection) changed since the last answer or the
   link's peer hung up, so that a program or server sending command after
   command does not ask it every time. */
uint32_t cifutil_get_acp_pid_on_link(int32_t partner);
uint32_t cifutil_get_csv_pid_on_link(int32_t partner);

/* The process to create: 0 the ACP, 1 the command server. */
#define CIF_PRC_ACP 0
#define CIF_PRC_COMSERV 1
/* Creates the ACP or the user's command server unless a live one is
   published; waits (bounded) until the new process publishes its handle or
   dies.  Failures are signalled; the result is that of releasing the
   creation lock. */
zeb_status_t cifutil_create_zeb_prc_if_reqd(int32_t process_type, int32_t partitions, int32_t reserve_mb);

/* Qualifier value upper-cased (buffer emptied when absent or negated). */
zeb_status_t cifutil_get_value_upcase(const char *label, char *buffer);
zeb_status_t cifutil_check_printable(const char *command_line);
/* 1 for a valid object name, else signals why and 0. */
int cifutil_valid_name(const char *name);
int cifutil_unsupported_mode(void);
const char *cifutil_get_group(void);
/* This node's name as the node network knows it (the name of its address,
   as every node of a facility names it); asked once per process. */
const char *cifutil_own_node_name(void);
/* " in group \"<name>\"" or "" (see the messages that end with it). */
const char *cifutil_group_text(const char *group);

/* ---- more of cif_util.cpp, and cif_startzeb.cpp ---------------------------- */

/* The raw published texts ("<pid> <start time>", "0" or "") of the last
   cifutil_get_acp_pid / cifutil_get_csv_pid, in static areas. */
const char *cifutil_get_acp_pid_text(void);
const char *cifutil_get_csv_pid_text(void);
/* The longest wait for a new ACP or command server to publish its handle:
   the setting PROCESS_START_TIMEOUT (seconds, 1..3600, default 60). */
uint32_t cifutil_process_start_timeout(void);

/* Node names.  A name in a definition is mapped from the environment only
   through the variable ZEB_NODE_<NAME> (the name upper-cased): 1 and its
   value (at most 255 characters, cut to size - 1) in out, else 0. */
int cifutil_node_name_from_env(const char *name, char *out, size_t size);
struct knl_net_full_id_t;
/* 1 with the id (all zero for a link template with * % ?), else the
   failure is signalled and 0. */
int cifutil_get_node_id(const char *node_name, struct knl_net_full_id_t *id);
/* The same with the operator-log entry and the stricter rules of the
   facility commands. */
int cifutil_get_node_id_logged(const char *node_name, struct knl_net_full_id_t *id);
int cifutil_same_node(const struct knl_net_full_id_t *a, const struct knl_net_full_id_t *b);

/* Counter names of the monitor: "class:field" in lower case in place, or
   ZEB_STS_FLDNFND (signalled).  The buffer holds at least 80 bytes. */
zeb_status_t cifutil_resolve_counter_name(char *buffer, size_t size);
/* The cross-reference of counters and the picture files that use them:
   switched on and off by the monitor; the current picture file is the one
   whose name and type are appended to each counter resolved. */
void cifutil_set_counter_xref(int on);
void cifutil_set_xref_file(const char *file_spec);
void cifutil_print_counter_xref(void);
void cifutil_free_counter_xref(void);

/* Workers of START ZEB (command server), STOP ZEB and DISCONNECT LINK (ACP). */
void cifstartzeb_start_zeb(void);
void cifstopzeb_stop_zeb(void);
void cifcsrv_disconnect_link(void);

/* ---- information samples, SET LOG, SET MODE (cif_samp.cpp) ------------- */

/* Information classes that a sample request may name (the application
   interface's class numbers), and the room of one class's item list. */
#define CIF_SAMPLE_CLASSES 16u
#define CIF_SAMPLE_ITEMS_MAX 15000u
#define CIF_SAMPLE_SELECTION_MAX 2048u
/* One answer of the ACP as the requester keeps it: the class name, its
   NUL, then the object's values, each NUL-ended. */
#define CIF_SAMPLE_DATA_MAX 64000u
/* Answers kept per class and node: a command server that answers without
   end must not take the command-line process's memory with it. */
#define CIF_SAMPLE_MAX_PER_CLASS 100000u

struct cif_saved_sample_rsp_t {
    uint32_t data_len;
    char *data_ptr;
};
/* The saved answers of one class on one node (a list grown 32 at a time). */
struct cif_sample_hdr_t {
    uint32_t sl_count;
    uint32_t sl_max_slots;
    cif_saved_sample_rsp_t *sl_ptr_list;
};
/* What a node record of the command-line side holds for samples: one list
   per class, as cif_cmd_node_t's `samples`. */
#define CIF_SAMPLE_LISTS 20u

/* Command-line side: the items asked for. */
void cifsamp_reset_requests(void);
/* 1-based position of the item in the class's list (appended when new);
   0 after ZEB_STS_ITMLSTTOOBIG, or for an unknown class or an item name
   that holds a comma (ZEB_STS_INVARG). */
uint32_t cifsample_add_to_sample_list(const char *class_name, const char *item);
void cifsamp_set_selection(uint32_t class_index, const char *text);
/* The selection for classes 1, 2, 5 and 15; "" for the others. */
void cifsamp_get_selection(uint32_t class_index, char *out, uint32_t size);
int cifsamp_class_requested(uint32_t class_index);
/* The request texts: one part of a class (code 1), or every requested
   class's part followed by "/" (code 4).  0 when nothing is requested or
   the text does not fit. */
uint32_t cifsamp_build_request(int32_t class_index, char *out, uint32_t size);

/* The saved answers of one node (lists: CIF_SAMPLE_LISTS entries). */
zeb_status_t cifsample_save_response(cif_sample_hdr_t *lists, const char *data, uint32_t length);
void cifsamp_clear_saved_samples(cif_sample_hdr_t *lists);
uint32_t cifsamp_sample_count_in(const cif_sample_hdr_t *lists, uint32_t class_index);
/* Field f of answer n of the class (field 0 of class 0: node_name; class
   3 skips the process and image names); NULL beyond the data. */
const char *cifsamp_get_sample_field_in(const cif_sample_hdr_t *lists, const char *node_name,
                                        uint32_t class_index, uint32_t n, uint32_t f);

/* How the command-line side sends one sample request (code 1 or 4) to the
   command servers of the current command; set by the command road.  With
   none set, cifsample_get_next_sample answers "not available yet". */
typedef zeb_status_t (*cifsamp_sender_t)(uint32_t request_code, const char *text);
void cifsamp_set_sender(cifsamp_sender_t sender);
zeb_status_t cifsample_get_next_sample(void);
/* The node table of the current command (its nodes in list order) and the
   saved answers by row; NULL / 0 beyond the table. */
void cifsamp_build_node_table(void);
const struct cif_cmd_node_t *cifsamp_get_node(uint32_t row);
uint32_t cifsamp_sample_count(uint32_t row, uint32_t class_index);
const char *cifsamp_get_sample_field(uint32_t row, uint32_t class_index, uint32_t n, uint32_t f);
/* Registers the sample routines and SET MODE's group change with the
   command-line side of the road (a first call of every role). */
zeb_status_t cifsamp_first_call(void);

/* Command-server side: performs a sample request (code 1: one part; 4:
   parts ended by "/"), each answer sent to the requester as a
   cif_rsp_sample response (tests put a sink of their own in its place);
   the outcome is the request's latest status. */
void cifsample_take_samples(cif_cmd_req_t *req);
typedef void (*cifsamp_reply_sink_t)(cif_cmd_req_t *req, const char *data, uint32_t length);
void cifsamp_set_reply_sink(cifsamp_reply_sink_t sink);

/* The workers of SET LOG and SET MODE, and the UNSUPPORTED part alone
   (CONNECT runs the /GROUP part too). */
void cifsetlog_set_log(void);
void cifmode_set_group(void);
void cifmode_set_unsupported(void);
/* ---- the command-line side of the road (cif_remexe.cpp) -------------------

   The command-line program keeps one request record, reused for every
   command it sends, and two lists of target nodes: list 0, the default that
   SET ENVIRONMENT sets, and list 1, the nodes of the command being sent.
   Commands for other nodes come with the remote command servers; for now a
   list holds this node alone and any other name is refused. */

/* A node of a list.  The responses and held-back HTML lines waiting under
   it are private to cif_remexe.cpp. */
struct cifremx__rsp_t;
struct cifremx__line_t;
struct cif_cmd_node_t {
    char node_name[CIF_NODE_NAME_SIZE]; /* as given, a trailing "::" removed */
    uint32_t list_kind;                 /* 0 the default list, 1 the command's */
    int sent_first_msg;                 /* more than 2048 characters printed */
    cifremx__rsp_t *rsp_first;          /* responses not yet handled */
    cifremx__rsp_t *rsp_last;
    cifremx__line_t *held_first; /* HTML lines held back until the final response */
    cifremx__line_t *held_last;
};

/* Once per command-line process before anything else here (every entry
   below calls it); ZEB_STS_OK or the failure of starting local messages. */
zeb_status_t cifremx__initialize(void);
/* The process's request record (NULL before the initialisation). */
cif_cmd_req_t *cifremx_request(void);
/* Runs the current command line at place 2 (the command server) or 3 (the
   ACP) through the user's command server on each node of /NODE, /CLUSTER
   or the default list.  local_last: the own node is contacted after the
   others (a group change).  Returns the latest status. */
zeb_status_t cifremexe_execute_remote_cmd(uint32_t place, int local_last, int html);
/* Runs the worker here under the node lock "zeb_cif_command", shared or
   exclusive. */
void cifremexe_execute_local_cmd(void (*worker)(void), int exclusive);
/* Rebuilds list 0 or 1 from the current command's /CLUSTER or /NODE
   (list 1 without them: list 0, or this node).  Failures are signalled. */
zeb_status_t cifremexe_build_server_list(uint32_t kind);
/* Sends the text with the request code to every node of list 1 and handles
   their responses; returns the latest status. */
zeb_status_t cifremexe_contact_servers(uint32_t request_code, const char *text, int local_last, void *unused);
/* Walks list 1: *context 0 starts; NULL after the last node. */
cif_cmd_node_t *cifremx__next_sample_node(uint32_t *context);
/* Nodes in list 0 or 1. */
uint32_t cifremx_node_count(uint32_t kind);
/* Who keeps the samples that come back (the sample commands register
   theirs); without one a sample response is traced and dropped.  The
   clearing routine runs when list 1 is rebuilt. */
typedef void (*cifremx_sample_sink_t)(cif_cmd_node_t *node, const char *data, uint32_t len);
typedef void (*cifremx_sample_clear_t)(cif_cmd_node_t *node);
void cifremx_set_sample_routines(cifremx_sample_sink_t save, cifremx_sample_clear_t clear);
void cifremx__clear_node_samples(void);
/* The worker that changes the user's group (SET MODE /GROUP), registered
   by its owner: CONNECT /GROUP runs it, and perform_in sends it to the own
   node last.  NULL until registered. */
void cifremx_set_group_routine(void (*worker)(void));
int cifremx_is_group_routine(void (*worker)(void));
/* Workers: CONNECT (command server), DISCONNECT SERVER and STOP
   HTTP_SERVER, SHOW ENVIRONMENT, SET ENVIRONMENT (command-line process). */
void cifremx_connect(void);
void cifremexe_disconnect_server(void);
void cifremx_show_environment(void);
void cifremx_set_environment(void);
/* The /OUTPUT file of a command-line command: completed to a full path
   and refused (ZEB_STS_BADOUTFIL, signalled) when it names an operator log
   file, a journal file, anything in the node's log or journal directories,
   or a file that exists; otherwise created (0600, never through a link) and
   made the destination of the output.  cifremx_end_output ends it. */
zeb_status_t cifremx_begin_output(const char *value);
void cifremx_end_output(void);
/* 1 when the full path names a file that /OUTPUT must never write. */
int cifremx_protected_output_path(const char *path);

/* ---- facility definition commands (cif_fac.cpp) --------------------------- */

struct ncf_fdb_t;
/* The workers of CREATE, ADD, EXTEND, TRIM, DELETE and SET FACILITY (run in
   the ACP). */
void cifaddfac_create_facility(void);
void cifaddfac_add_facility(void);
void cifaddfac_extend_facility(void);
void ciftrimfac_trim_facility(void);
void cifdelfac_delete_facility(void);
void cifsetfac_set_facility(void);
/* Called by the node network once a facility's block is freed: answers the
   DELETE FACILITY (or the TRIM that took the own node's last role) waiting
   for it.  The pointer is only compared, never read through. */
void cif_facility_gone(const ncf_fdb_t *p_fdb);
/* Deletions still waiting for the node network. */
uint32_t cif_facility_deletions_pending(void);

#endif
