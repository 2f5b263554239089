/* The API verbs: an operator types the application interface's calls as
   commands (ZEB_OPEN_CHANNEL, ZEB_SEND_TO_SERVER, ZEB_RECEIVE_MESSAGE and
   the rest, CALL, the XA verbs, PAUSE).  The workers run in the user's
   command server, which keeps the channels and the held calls
   (cif_apichan.h).  Declared here: what other commands share (the key
   segments of KEY1..KEY9, whether a node name is another node) and the
   argument builders, which the unit tests drive directly.  (Owner:
   cif_apiverbs.cpp.) */
#ifndef ZEB_CIF_CIF_APIVERBS_H
#define ZEB_CIF_CIF_APIVERBS_H

#include "zeb/zeb.h"
#include "zeb/zeb_status.h"

#include <cstdint>
#include <string>
#include <vector>

/* The most bytes an outgoing message may hold. */
#define CIFAPI_MAX_MESSAGE 64000u
/* The most channels one receive may name. */
#define CIFAPI_MAX_RECEIVE_CHANNELS 64u
/* The most key segments KEY1..KEY9 give. */
#define CIFAPI_MAX_KEY_SEGMENTS 9u

/* One value of the MESSAGE list with what was typed for it: the field type
   (cif_rcvmsg_t: 1 string, 2 unsigned, 3 signed) and /LENGTH_OF_FIELD as
   typed (NULL or "" when not given: 4 for numbers, text length + 1 for
   strings). */
struct cifapi_field_t {
    std::string text;
    uint32_t type;
    std::string length;
};

/* The field type of a /TYPE_OF_FIELD or /TYPE_OF_KEY keyword by its second
   letter: "I" signed, "N" unsigned, anything else string. */
uint32_t cifapi_field_type(const char *keyword);

/* Builds the message bytes (little-endian numbers, strings cut or padded
   with zeros to their field) and the format of its fields ("%SB".."%SQ",
   "%UB".."%UQ", "%<n>C").  A failure is signalled (ZEB_STS_MSGTOOBIG past
   64000 bytes, ZEB_STS_INVMSGSIZE for a number that is not 1, 2, 4 or 8
   bytes, the getters' statuses for a bad number) and returned. */
zeb_status_t cifapi_build_message(const std::vector<cifapi_field_t> &fields, std::vector<uint8_t> *msg,
                                  std::string *format);

/* The event list of ZEB_OPEN_CHANNEL from the values of /EVENTS (none:
   /EVENTS without a value, every user and ZEB event).  ZEB_STS_OK, or the
   failure of a bad number (signalled). */
zeb_status_t cifapi_build_event_list(const std::vector<std::string> &values, std::vector<uint8_t> *list);

/* One key segment from the values of a KEYn qualifier (keyword, value,
   keyword, value ...).  jstream 1: a journal stream's partition (offset 2,
   OFFSET refused).  On success seg->low is one malloc'ed block of 2 x length
   bytes (the low bound, then the high bound at seg->high); free it with
   cifapi_free_key_segments.  A failure is signalled and returned, and
   nothing is left allocated. */
zeb_status_t cifapi_key_segment(const char *qualifier, const std::vector<std::string> &values, int jstream,
                                zeb_keyseg_t *seg);
/* Reads KEY1..KEY9 of the current command into segs (at least
   CIFAPI_MAX_KEY_SEGMENTS), packed in order; stops at the first error (its
   status is the latest status).  Returns the number of segments filled. */
uint32_t cifapi_get_key_segments(zeb_keyseg_t *segs, int jstream);
void cifapi_free_key_segments(zeb_keyseg_t *segs, uint32_t count);

/* The join identifier of ZEB_START_TX of kind 2 (XA) from its text: an XID
   of formatID 669 whose data are the text and its NUL.
   ZEB_STS_INVJOINTXID (not signalled) when that is over 128 bytes. */
zeb_status_t cifapi_xa_join_xid(const char *text, zeb_xid_t *xid);

/* The routine names CALL completes (19, ordered by name), and the
   completion of a routine word: the number of names that match "word*", or
   failing that "ZEB_word*"; *name is the last match. */
extern const char *const cifapi_routine_names[19];
uint32_t cifapi_complete_routine(const char *word, const char **name);

/* The name of an XA return code ("XA_OK", "XAER_NOTA", ... "UNKNOWN"). */
const char *cifapi_xa_code_name(int32_t code);

/* 1 when the node name denotes another node (not this node's name in any
   case, and not resolving to this node's identity; a name that does not
   resolve counts as another node). */
int cif_remote_node(const char *name);

/* The worker of CALL: completes the routine word of COMMAND_LINE and runs
   the line as that verb. */
void cifapi_call_api_routine(void);

#endif
