/* Kernel: node identities and the name-id cache.  (Owner: knl_n2id.cpp.)

   A node is known by its network identity, knl_net_full_id_t: 80 bytes
   that list the node's addresses behind a 20-byte unique id.  Identities
   travel in the messages of most subsystems and in journal records, so the
   layout is fixed.  A partial identity (cpl_flg 0) comes from a name
   look-up or a link's peer address and compares by address; a complete one
   (cpl_flg 1) is this node's own, built by knl_net_get_my_full_id, and
   compares by its unique id.  The unique id is made at random the first
   time any process of the node asks for it and kept in the file
   KNL_NET_UID_FILE of the node's root directory, so it survives restarts
   and differs between nodes that share a machine.

   The name-id cache remembers every (protocol, name, address) learnt in
   this process, so a name goes to the resolver at most once until the
   cache is flushed; a name that did not resolve is remembered as a
   negative entry for ZEB_NAME_CACHE_NEGATIVE_SECS seconds (default 30).

   Identities from other nodes are outside input: check them with
   knl_net_check_id before use.  Every reader here stays inside the 80 bytes
   whatever the record holds.

   Everything here runs under glo_zeb_lock. */
#ifndef ZEB_KNL_KNL_N2ID_H
#define ZEB_KNL_KNL_N2ID_H

#include "zeb/zeb_types.h"
#include "zeb/zeb.h"
#include "knl/knl_net.h"
#include "knl/knl_ulv.h"

#include <cstddef>

/* The value of `size`: the bytes that follow it. */
#define KNL_NET_ID_SIZE 78
/* Bytes of the entry list. */
#define KNL_NET_ID_BYTES 76
/* Length of the unique id. */
#define KNL_NET_UNIQ_LEN 20
/* Longest NSAP value. */
#define KNL_NET_NSAP_MAX 20
/* The unique-id file in the node's root directory. */
#define KNL_NET_UID_FILE "zeb_node.uid"
/* Size of a name list that holds every name the id-to-name calls give. */
#define KNL_NET_NAME_LIST_SIZE 256

/* A node's network identity (record type 1921; ncf_adr_t has the same
   layout).  `ids` holds entries {u8 protocol, u8 length, value[length]}
   ended by a protocol byte 0; the first entry is always {6, 20, unique id};
   unused bytes are 0.  `size` and `cpl_flg` are in the writer's byte order
   (ours: little-endian).  The struct itself is public (zeb/zeb.h). */
static_assert(sizeof(knl_net_full_id_t) == 80, "knl_net_full_id_t is 80 bytes");
static_assert(sizeof(knl_net_full_id_t::ids) == KNL_NET_ID_BYTES, "entry list of knl_net_full_id_t");
static_assert(offsetof(knl_net_full_id_t, size) == 0 && offsetof(knl_net_full_id_t, cpl_flg) == 2 &&
                  offsetof(knl_net_full_id_t, ids) == 4,
              "layout of knl_net_full_id_t");
static_assert(alignof(knl_net_full_id_t) == 2, "knl_net_full_id_t has no padding");

/* The type dictionary's descriptor of knl_net_full_id_t. */
#define KNL_NET_FULL_ID_DESCRIPTOR "%UWsize%UWcpl_flg%76UCids"

/* One learnt (protocol, name, address) of the name-id cache (record type
   1940, in-process only).  The three texts live in one block of subsystem
   knl that node_name points to; the entry's owner is this module, which
   frees it with its texts.  node_id is the dotted decimal text of the
   address, node_id_hex the dotted hexadecimal one; both are empty in a
   negative entry (the name did not resolve under that protocol), which
   expires at neg_expires (monotonic seconds). */
typedef struct knl_node_id_name_t {
    knl_net_proto_t protocol;
    char *node_name;
    char *node_id;
    char *node_id_hex;
    int64_t neg_expires;
} knl_node_id_name_t;

/* Results of knl_net_compare_ids. */
#define KNL_NET_ID_SAME 0       /* the same node */
#define KNL_NET_ID_BEFORE 1     /* a orders before b */
#define KNL_NET_ID_AFTER 2      /* a orders after b */
#define KNL_NET_ID_NOT_COMP 3   /* nothing to compare */
#define KNL_NET_ID_DIFFERENT 4  /* different nodes */

ZEB_BEGIN_DECLS

/* Registers record types 1921 and 1940 and the text form of identities
   with the type dictionary.  Idempotent; every entry below runs it. */
void knl_n2id_first_call(void);

/* ---- identities -------------------------------------------------------- */

/* A fresh partial identity: 80 zero bytes, size 78, {6, 20, 0 x 20}. */
void knl_net_init_id(knl_net_full_id_t *id);
/* Appends an entry {protocol, len, value} (4 and 5 normalised by the first
   value byte) when it and the closing 0 fit: 1.  Otherwise 0, and the
   operator log gets ZEB_STS_TOOMANYNETIDS with node (NULL: no log entry).
   An identity whose list is not well formed takes nothing (0). */
int knl_net_append_id(knl_net_full_id_t *id, uint32_t protocol, const uint8_t *value, uint32_t len,
                      const char *node);

/* The partial identity of a node name: its Ulvorn address (when that
   protocol is enabled), then its IPv4 addresses (when TCP/IP is enabled),
   from the cache or the resolver.  "" or "0" (or NULL) mean this node.
   ZEB_STS_OK when an address was found, else KNL_STS_NONAME (severity F,
   0xFFF70090) with only the unique-id entry.  The identity is always
   initialised. */
ZEB_NODISCARD zeb_status_t knl_net_name_to_id(const char *name, knl_net_full_id_t *id);
/* The same; on success, *flags (when not NULL) = OR of 1 << protocol over
   the entries (0x40 always, for the unique id). */
ZEB_NODISCARD zeb_status_t knl_net_name_to_idEx(const char *name, knl_net_full_id_t *id, uint32_t *flags);
/* This node's complete identity: every address of the local host and the
   node's unique id (knl_net_load_unique_id; when that fails, derived from
   the first address as older nodes do). */
ZEB_EXPORT void knl_net_get_my_full_id(knl_net_full_id_t *id);

/* The node's names, blank-separated, into buf (at most size - 1
   characters; size 0 or a NULL identity leave buf untouched).  skip: pass
   over entries of protocols that are not enabled.  An address that no name
   service knows gives its dotted text. */
void knl_net_id_to_nameEx(const knl_net_full_id_t *id, char *buf, uint32_t size, int skip);
ZEB_EXPORT void knl_net_id_to_name(const knl_net_full_id_t *id, char *buf, uint32_t size);

/* The node's short name: its first name, without domain, in upper case
   ("alpha.example.com beta" gives "ALPHA"); an address text that no name
   service knows stays whole ("10.1.2.3").  buf must hold 256 bytes (size
   is checked; less is a programming error and fatal).  Returns buf. */
char *knl_node_id_to_name(const knl_net_full_id_t *id, char *buf, uint32_t size);

/* This node's name as its preferred protocol names it, without domain:
   ZEB_STS_OK, or -1 (logged) when the preferred protocol gives no address. */
ZEB_NODISCARD zeb_status_t knl_get_system_name(char *buf, uint32_t size);
/* on 1: the fall-back to loopback addresses (a host name that names only
   127.x, as a fresh machine's hosts file often has it) is traced instead
   of written to the operator log.  For the command-line program, which
   names its node in messages and would otherwise show the warning with
   every command; the ACP still logs it. */
void knl_n2id_quiet_loopback(int on);

/* Compares two identities: KNL_NET_ID_SAME (0) when they name the same
   node (equal unique ids of two complete identities, or one shared address
   of the same protocol otherwise; two identities of size 0), 1 or 2 for
   the order of the last differing addresses compared, 3 when neither is
   complete and no protocol is shared (or a NULL), 4 when they differ (one
   of size 0, or one complete and no protocol shared). */
int knl_net_compare_ids(const knl_net_full_id_t *a, const knl_net_full_id_t *b);
/* Checks a record: KNL_STS_INTERNAL for NULL; ZEB_STS_BADIDSIZ when size is
   not 78 or an entry's length breaks the record (the value past the list,
   no closing 0, a fixed-length entry of another length); ZEB_STS_BADIDTYP
   when the list is empty, does not start with the unique id, holds an
   unknown protocol or a protocol that is never stored, or cpl_flg is not 0
   or 1.  report 1: the failure also goes to the operator log. */
ZEB_NODISCARD zeb_status_t knl_net_check_id(const knl_net_full_id_t *id, int report);

/* A partial identity for a peer that announces only a phase IV address
   (host order): the address in network order in the unique id's first two
   bytes and as the one phase IV entry. */
void knl_net_make_phiv_id(uint16_t addr, knl_net_full_id_t *id);
/* The partial identity of a link's peer (an IPv4 entry for a TCP link).
   Nothing happens when (io_han, magic) does not name a live link; the
   identity is left as passed for transports without a peer address. */
void knl_net_get_partner_id(uint32_t io_han, uint32_t magic, knl_net_full_id_t *id);
/* The 4 value bytes of the n-th IPv4 entry (from 0), or NULL. */
const uint8_t *knl_net_get_inet_fromID_n(const knl_net_full_id_t *id, uint32_t n);
const uint8_t *knl_net_get_inet_fromID(const knl_net_full_id_t *id);
/* 1 and the phase IV value bytes as stored; 0 when there is none or Ulvorn
   is not enabled. */
int knl_net_get_phiv_from_id(uint8_t out[2], const knl_net_full_id_t *id);
/* This node's phase IV address in host order; 0 when there is none. */
void knl_net_get_my_phiv_addr(uint16_t *out);
/* Copies the unique id (zeros when the identity has none). */
void knl_net_get_uniq_id(const knl_net_full_id_t *id, uint8_t out[KNL_NET_UNIQ_LEN]);
/* Two NULL-ended arrays, one element per entry but the unique id: the
   protocol number as "%u" and the dotted decimal address (subsystem knl).
   Both NULL and count 0 for an identity without addresses.  Free them with
   knl_net_id_free_address_lists. */
void knl_net_id_list_addresses(const knl_net_full_id_t *id, char ***protocols, char ***addresses,
                               uint32_t *count);
void knl_net_id_free_address_lists(char **protocols, char **addresses);
/* A short text of an identity without any look-up: "cpl=%u" then
   " <protocol>:<dotted address>" per entry but the unique id, "uid=" and
   its first 4 bytes in hex; cut to size - 1.  Returns buf. */
char *knl_net_id_to_text(const knl_net_full_id_t *id, char *buf, size_t size);

/* ---- the unique id ------------------------------------------------------ */

/* This node's unique id: read from KNL_NET_UID_FILE in the root directory,
   or made at random and stored there (mode 0660, published complete with
   link(2) so that two starting processes agree on one id).  The answer is
   kept for the life of the process.  ZEB_STS_OK, or KNL_STS_SYSTEM
   (severity F, logged) when the file is corrupt, not a regular file, or
   cannot be read or made; a corrupt file is left as it is. */
ZEB_NODISCARD zeb_status_t knl_net_load_unique_id(uint8_t out[KNL_NET_UNIQ_LEN]);

/* ---- the name-id cache -------------------------------------------------- */

/* Finds or creates the entry (normalised protocol, dotted text of the
   address, name ignoring case) and links it to a cached identity.  address
   NULL / len 0 makes a negative entry. */
knl_node_id_name_t *create_nid(uint32_t protocol, const uint8_t *address, uint32_t len, const char *name);
/* Appends the cached addresses of a name (protocols 4 and 5 count as one)
   to the identity: 1 when the name is in the cache, also as a negative
   entry that has not expired; 0 otherwise. */
int get_all_cached_ids_for_name(uint32_t protocol, knl_net_full_id_t *id, const char *name);
/* Adds the cached names of an address to a blank-separated list: 1 when
   any was found. */
int get_all_cached_names_for_id(const uint8_t *address, uint32_t protocol, uint32_t len, char *buf,
                                uint32_t size);
/* FLUSH NAME_CACHE: deletes every entry and every cached identity. */
void knl_flush_name_cache(void);
/* Live entries of this process's cache. */
uint32_t knl_net_name_cache_count(void);

/* ---- address texts ------------------------------------------------------ */

/* Dotted decimal ("%u" joined by ".") and dotted hexadecimal ("%x") texts
   of bytes, in static buffers that the next call overwrites. */
const char *knl_net_dotted_decimal(const uint8_t *value, uint32_t len);
const char *knl_net_dotted_hex(const uint8_t *value, uint32_t len);
/* A dotted decimal text of this module back into bytes: their number (at
   most buflen - 1).  The texts are our own; a malformed one is an
   assertion failure. */
uint32_t undotted_decimal(const char *text, uint8_t *buf, uint32_t buflen);

/* ---- Ulvorn node data ---------------------------------------------------- */

/* Caches the local Ulvorn node's name and address: 1 when the protocol
   knows them, 0 when not (always here). */
int knlnet__cache_local_node_data(void);
/* The Ulvorn node of a name: the local node for its own name (ignoring
   case), else the protocol's look-up; NULL when unknown. */
const knl_ulv_nodeent_t *knlnet__get_node_by_name(const char *name);

#ifdef ZEB_FAULT_INJECTION
/* Tests: the resolver.  fwd fills up to max IPv4 addresses of a name and
   its canonical name ("" when none), returning their number (0 unknown);
   rev fills the name of an IPv4 address and returns 1, or 0.  NULL: the
   system's resolver. */
typedef int (*knl_n2id_fwd_t)(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size);
typedef int (*knl_n2id_rev_t)(const uint8_t addr[4], char *name, size_t size);
void knl_n2id_test_set_resolver(knl_n2id_fwd_t fwd, knl_n2id_rev_t rev);
/* Tests: the local host name (NULL: the system's) and the monotonic clock
   in seconds (NULL: the system's). */
void knl_n2id_test_set_hostname(const char *name);
void knl_n2id_test_set_clock(int64_t (*clock)(void));
/* Tests: flushes the cache and forgets the host name, the loopback flag
   and the unique id read. */
void knl_n2id_test_reset(void);
#endif

ZEB_END_DECLS

#endif
