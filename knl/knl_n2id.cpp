// Node identities and the name-id cache.
//
// An identity is 80 bytes that travel between nodes, so every walk over its
// entry list is bounded by the record itself: a length byte from another
// node never takes a reader past the 76 bytes of the list.  The cache holds
// typed records of the memory manager at the roots of their types, so SHOW
// and dumps see them; this module creates and frees all of them.
#include "knl/knl_n2id.h"

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_int.h"
#include "knl/knl_link.h"
#include "knl/knl_net.h"
#include "knl/knl_thr.h"
#include "knl/knl_ulv.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"
#include "runtime/utl.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// ---- state ---------------------------------------------------------------------

constexpr zeb_status_t knl_n2id__noname = ZEB_STS_FATAL(KNL_STS_NONAME);
// Pins the full condition value that knl_net_name_to_id returns when no address was found, so a
// change to the status macros that alters it stops the build.
static_assert((uint32_t)knl_n2id__noname == 0xFFF70090u, "KNL_STS_NONAME/F");

// Most IPv4 addresses taken from one resolver answer.
constexpr int knl_n2id__max_addrs = 32;
// Seconds a negative entry is believed when the setting says nothing.
constexpr int32_t knl_n2id__neg_default = 30;

bool knl_n2id__registered;
// Goes up in create_nid and down in knl_n2id__delete_entry, each time together with the node-wide
// counter knlnet_name_id_cache_entries. An entry deleted by another route would leave both counts
// too high.
uint32_t knl_n2id__entries; // live knl_node_id_name_t of this process
bool knl_n2id__loopback;    // keep 127.x addresses (knl_get_system_name found no other)
bool knl_n2id__quiet_loopback; // the fall-back to loopback is traced, not logged
// Filled on the first call of knl_n2id__local_host and kept from then on. An empty text is
// remembered as well, so a host without a name is not asked for it again.
char knl_n2id__host[256];
bool knl_n2id__have_host;
#ifdef ZEB_FAULT_INJECTION
char knl_n2id__test_host[256];
bool knl_n2id__test_host_set;
#endif

// The local Ulvorn node, when the protocol knows it.
bool knl_n2id__ulv_have_local;
char knl_n2id__ulv_name[256];
knl_ulv_nodeent_t knl_n2id__ulv_local;

// The unique id, read or made once per process.
bool knl_n2id__uid_done;
// A failure is remembered like a success: later calls of knl_net_load_unique_id return this status
// without touching the file again.
zeb_status_t knl_n2id__uid_sts;
uint8_t knl_n2id__uid[KNL_NET_UNIQ_LEN];

// Results of knl_net_dotted_decimal and knl_net_dotted_hex. The next call of the same function
// overwrites the text, so a caller that needs it longer copies it first, as create_nid does. With
// two buffers, one decimal and one hex text can be in use together.
char knl_n2id__dec_buf[256];
char knl_n2id__hex_buf[256];

// ---- the resolver and the clock --------------------------------------------------

using knl_n2id__fwd_fn = int (*)(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size);
using knl_n2id__rev_fn = int (*)(const uint8_t addr[4], char *name, size_t size);

// The IPv4 addresses of a name from the system's resolver (the hosts file
// first), in its order and without repeats, and its canonical name.
int knl_n2id__sys_fwd(const char *name, uint8_t (*addrs)[4], int max, char *canon, size_t canon_size)
{
    // Emptied before anything can fail, so a caller finds an empty canonical name rather than
    // stack contents after an early return.
    canon[0] = '\0';
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would return the same address once per type, and the
    // repeats would use up the result list.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    if (name[0] == '\0' || getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return 0;
    int n = 0;
    for (const struct addrinfo *ai = res; ai != nullptr && n < max; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(struct sockaddr_in))
            continue;
        struct sockaddr_in sin;
        // Copied out instead of cast, because ai_addr points to a generic sockaddr.
        std::memcpy(&sin, ai->ai_addr, sizeof sin);
        // Compares with the addresses already taken. The search is quadratic, but n never exceeds
        // max, which is 32 for the caller knl_n2id__get_inet.
        bool seen = false;
        for (int i = 0; i < n && !seen; i++)
            seen = std::memcmp(addrs[i], &sin.sin_addr, 4) == 0;
        if (!seen)
            std::memcpy(addrs[n++], &sin.sin_addr, 4);
    }
    // getaddrinfo puts the canonical name in the first result, and it belongs to the result list,
    // so it has to be copied before freeaddrinfo.
    if (res->ai_canonname != nullptr)
        std::snprintf(canon, canon_size, "%s", res->ai_canonname);
    freeaddrinfo(res);
    return n;
}

// Asks the resolver for the name of an IPv4 address in network byte order. NI_NAMEREQD makes
// getnameinfo fail when there is no name instead of returning the address as text, so a 1 means a
// real name and the caller builds its own dotted text after a 0.
int knl_n2id__sys_rev(const uint8_t addr[4], char *name, size_t size)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, addr, 4);
    return getnameinfo(reinterpret_cast<const struct sockaddr *>(&sin), sizeof sin, name, (socklen_t)size,
                       nullptr, 0, NI_NAMEREQD) == 0 ? 1 : 0;
}

// Whole seconds of the monotonic clock. Expiry times of negative entries are compared with it, so
// setting the system's date neither prolongs nor shortens them.
int64_t knl_n2id__sys_clock(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec;
}

// Look-ups and expiry checks go through these three pointers, which lets the test functions at the
// end put their own resolver and clock in place.
knl_n2id__fwd_fn knl_n2id__fwd = knl_n2id__sys_fwd;
knl_n2id__rev_fn knl_n2id__rev = knl_n2id__sys_rev;
int64_t (*knl_n2id__clock)(void) = knl_n2id__sys_clock;

// ---- entries of an identity ------------------------------------------------------

struct knl_n2id__ent_t {
    uint32_t off; // of the protocol byte in ids
    uint8_t proto;
    uint8_t len;
    // Points into the identity's own list, so an entry must not be used after its record is gone
    // or rewritten.
    const uint8_t *val;
};

// The entry at off, when there is one and it lies wholly inside the list;
// false at the closing 0 and at an entry that would run past the record.
bool knl_n2id__entry(const knl_net_full_id_t *id, uint32_t off, knl_n2id__ent_t *e)
{
    // An entry needs two bytes for protocol and length. At offset 75 one byte is left, so the walk
    // ends there whatever that byte holds, and the length is not read from behind the list.
    if (off + 2 > KNL_NET_ID_BYTES || id->ids[off] == 0)
        return false;
    uint8_t len = id->ids[off + 1];
    // An entry may end exactly at the end of the list: at offset 22 a length of 52 gives 76 and is
    // accepted, 53 gives 77 and is refused. knl_net_check_id is stricter, since it also wants room
    // for the closing 0.
    if (off + 2u + len > KNL_NET_ID_BYTES)
        return false;
    e->off = off;
    e->proto = id->ids[off];
    e->len = len;
    e->val = &id->ids[off + 2];
    return true;
}

uint32_t knl_n2id__next(const knl_n2id__ent_t *e)
{
    // At most 76 for an entry that knl_n2id__entry accepted, and at 76 the next call returns
    // false, so the usual loop over a record ends.
    return e->off + 2u + e->len;
}

// Offset of the closing 0, or -1 when the list has none inside the record.
int32_t knl_n2id__end(const knl_net_full_id_t *id)
{
    // In a record fresh from knl_net_init_id the first entry takes 2 + 20 bytes, so the closing 0
    // is found at 22. One IPv4 entry more moves it to 28.
    uint32_t off = 0;
    while (off < KNL_NET_ID_BYTES) {
        if (id->ids[off] == 0)
            return (int32_t)off;
        // A non-zero byte at offset 75 starts an entry whose length byte would lie outside the
        // list.
        if (off + 2 > KNL_NET_ID_BYTES)
            return -1;
        // A large length byte can carry off beyond 76. The loop condition then ends the walk and
        // the result is -1.
        off += 2u + id->ids[off + 1];
    }
    return -1;
}

// 4 and 5 are one kind of address told apart by its first byte.
uint32_t knl_n2id__norm(uint32_t proto, const uint8_t *value, uint32_t len)
{
    if (proto == knl_net_nsap || proto == knl_net_nsap_priv)
        return len > 0 && value != nullptr && value[0] == 0x49 ? (uint32_t)knl_net_nsap_priv : (uint32_t)knl_net_nsap;
    return proto;
}

bool knl_n2id__same_kind(uint32_t a, uint32_t b)
{
    // Look-ups by name need this looser test: a negative entry is filed as knl_net_nsap even when
    // the address that turns up later is a private one.
    auto nsap = [](uint32_t p) { return p == knl_net_nsap || p == knl_net_nsap_priv; };
    return a == b || (nsap(a) && nsap(b));
}

bool knl_n2id__has_entry(const knl_net_full_id_t *id, uint32_t proto, const uint8_t *value, uint32_t len)
{
    // Compares the protocol as given, without knl_n2id__norm, so a caller asking for an NSAP has
    // to pass the normalized number.
    knl_n2id__ent_t e;
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e); off = knl_n2id__next(&e))
        if (e.proto == proto && e.len == len && std::memcmp(e.val, value, len) == 0)
            return true;
    return false;
}

// The first entry of a protocol (of a fixed length when len is not 0).
bool knl_n2id__find(const knl_net_full_id_t *id, uint32_t proto, uint32_t len, knl_n2id__ent_t *out)
{
    // Entries of the protocol with another length are passed over and do not end the search. When
    // nothing fits, out is left as it was.
    knl_n2id__ent_t e;
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e); off = knl_n2id__next(&e))
        if (e.proto == proto && (len == 0 || e.len == len)) {
            *out = e;
            return true;
        }
    return false;
}

// ---- counters --------------------------------------------------------------------

using knl_n2id__ctr_t = uint32_t env_node_counters_t::*;
// Pointers to members of the node counters, so that knl_n2id__count serves both look-up directions
// and just gets a different table.
struct knl_n2id__ctr_row_t {
    knl_n2id__ctr_t hit;
    knl_n2id__ctr_t miss;
};
// Rows: total, protocol 1, protocol 3, protocols 4 and 5.
constexpr knl_n2id__ctr_row_t knl_n2id__n2id_ctrs[] = {
    {&env_node_counters_t::knlnet_n2id_tot_cache_hits, &env_node_counters_t::knlnet_n2id_tot_cache_misses},
    {&env_node_counters_t::knlnet_n2id_ip_cache_hits, &env_node_counters_t::knlnet_n2id_ip_cache_misses},
    {&env_node_counters_t::knlnet_n2id_ph4_cache_hits, &env_node_counters_t::knlnet_n2id_ph4_cache_misses},
    {&env_node_counters_t::knlnet_n2id_phv_cache_hits, &env_node_counters_t::knlnet_n2id_phv_cache_misses},
};
// Must keep the row order of the table above, because knl_n2id__group yields one index for both.
constexpr knl_n2id__ctr_row_t knl_n2id__id2n_ctrs[] = {
    {&env_node_counters_t::knlnet_id2n_tot_cache_hits, &env_node_counters_t::knlnet_id2n_tot_cache_misses},
    {&env_node_counters_t::knlnet_id2n_ip_cache_hits, &env_node_counters_t::knlnet_id2n_ip_cache_misses},
    {&env_node_counters_t::knlnet_id2n_ph4_cache_hits, &env_node_counters_t::knlnet_id2n_ph4_cache_misses},
    {&env_node_counters_t::knlnet_id2n_phv_cache_hits, &env_node_counters_t::knlnet_id2n_phv_cache_misses},
};
static_assert(sizeof knl_n2id__n2id_ctrs / sizeof knl_n2id__n2id_ctrs[0] == 4 &&
                  sizeof knl_n2id__id2n_ctrs / sizeof knl_n2id__id2n_ctrs[0] == 4,
              "total and three protocol groups");

// The counter group of a protocol: 1 ip, 2 phase IV, 3 phase V, 0 none.
uint32_t knl_n2id__group(uint32_t proto)
{
    // Indexed by protocol number: 1 gives row 1, 3 gives row 2, 4 and 5 share row 3. The others
    // give 0, and so do numbers of 9 and more, which would lie outside the table.
    constexpr uint8_t groups[] = {0, 1, 0, 2, 3, 3, 0, 0, 0};
    return proto < sizeof groups ? groups[proto] : 0;
}

void knl_n2id__count(const knl_n2id__ctr_row_t *rows, uint32_t proto, bool hit)
{
    // A look-up moves the total and, when the protocol has a group, that group's row. A hit for
    // protocol 5 adds one to rows[0].hit and one to rows[3].hit; a hit for protocol 2 moves the
    // total alone.
    env_node_counters_t *c = env_get_node_counters();
    env_node_counter_add(&(c->*(hit ? rows[0].hit : rows[0].miss)), 1);
    uint32_t g = knl_n2id__group(proto);
    if (g != 0)
        env_node_counter_add(&(c->*(hit ? rows[g].hit : rows[g].miss)), 1);
}

void knl_n2id__note_miss(char (&text)[80], uint32_t *when, const char *what)
{
    // Cuts the name to 79 characters so that it ends inside the fixed 80-byte field. A cached time
    // that is not positive is stored as 0.
    std::snprintf(text, sizeof text, "%.79s", what);
    int64_t t = tim_get_cached_time();
    *when = t > 0 ? (uint32_t)t : 0u;
}

// ---- texts ---------------------------------------------------------------------

const char *knl_n2id__dotted(char (&buf)[256], const uint8_t *value, uint32_t len, bool hex)
{
    size_t n = 0;
    buf[0] = '\0';
    for (uint32_t i = 0; value != nullptr && i < len && n <= 246; i++) {
        int w = std::snprintf(buf + n, sizeof buf - n, hex ? (i ? ".%x" : "%x") : (i ? ".%u" : "%u"),
                              (unsigned)value[i]);
        if (w > 0)
            n += (size_t)w;
    }
    return buf;
}

// Adds a name to a blank-separated list: not when empty, holding a blank,
// already there as a whole word, or when it does not fit.
void knl_n2id__add_name(char *list, uint32_t size, const char *name)
{
    size_t nl = std::strlen(name);
    if (nl == 0 || std::strchr(name, ' ') != nullptr)
        return;
    // A hit inside a longer word does not count. For the list "nodeab nodea" and the name "nodea",
    // the first hit is followed by 'b', so the search goes on one character further and finds the
    // whole word. The comparison is case-sensitive, unlike those of the cache.
    for (const char *p = std::strstr(list, name); p != nullptr; p = std::strstr(p + 1, name))
        if ((p == list || p[-1] == ' ') && (p[nl] == '\0' || p[nl] == ' '))
            return;
    size_t ll = std::strlen(list);
    // The 2 stands for the blank and the terminator, and the blank is counted even for an empty
    // list. In 256 bytes the first name can therefore have 254 characters.
    if (size < ll + nl + 2)
        return;
    if (ll != 0)
        list[ll++] = ' ';
    std::memcpy(list + ll, name, nl + 1);
}

const char *knl_n2id__local_host(void)
{
#ifdef ZEB_FAULT_INJECTION
    if (knl_n2id__test_host_set)
        return knl_n2id__test_host;
#endif
    // Takes the name from knl_net_hostname and falls back to gethostname when that gives nothing.
    // If both fail the name is empty, which knl_n2id__get_inet treats as a name that does not
    // resolve.
    if (!knl_n2id__have_host) {
        const char *h = knl_net_hostname();
        if (h != nullptr && h[0] != '\0')
            std::snprintf(knl_n2id__host, sizeof knl_n2id__host, "%s", h);
        else if (gethostname(knl_n2id__host, sizeof knl_n2id__host - 1) != 0)
            knl_n2id__host[0] = '\0';
        // gethostname need not write a terminator when it cuts a long name.
        knl_n2id__host[sizeof knl_n2id__host - 1] = '\0';
        knl_n2id__have_host = true;
    }
    return knl_n2id__host;
}

bool knl_n2id__is_self(const char *name)
{
    return name[0] == '\0' || std::strcmp(name, "0") == 0;
}

// ---- the cache -------------------------------------------------------------------

knl_node_id_name_t *knl_n2id__next_entry(uint32_t *ctx)
{
    // ctx is the position of the walk and has to be 0 at the start. Several loops here delete the
    // entry just returned and go on with the same ctx, so they depend on rdm_find continuing
    // behind a deleted record.
    return static_cast<knl_node_id_name_t *>(rdm_find(nullptr, knl_dt_node_id_name, ctx));
}

bool knl_n2id__negative(const knl_node_id_name_t *e)
{
    // An entry made without an address gets an empty id text from create_nid, and that is its mark
    // as negative; there is no separate flag.
    return e->node_id[0] == '\0';
}

int64_t knl_n2id__neg_expiry(void)
{
    // With the clock at 1000 and the default of 30 the entry is believed until 1030. With a
    // setting of 0 it counts as expired at the very next look, because the readers test
    // neg_expires <= now.
    return knl_n2id__clock() + env_atoi_getenv("NAME_CACHE_NEGATIVE_SECS", knl_n2id__neg_default, 0, 86400);
}

void knl_n2id__delete_entry(knl_node_id_name_t *e)
{
    // node_name is the start of a single block that also holds node_id and node_id_hex, so this
    // one call frees all three texts. It has to come before the record goes, since the pointer is
    // kept in the record.
    if (e->node_name != nullptr)
        RDM_FREE(env_sbs_knl, e->node_name);
    RDM_DELETE(env_sbs_knl, e);
    knl_n2id__entries--;
    // Adding the unsigned form of -1 wraps around and so takes one off the counter.
    env_node_counter_add(&env_get_node_counters()->knlnet_name_id_cache_entries, (uint32_t)-1);
}

// Which relation the entry has to a cached identity: 1 an alias (same
// protocol and address as an entry linked to it), 2 an alternate address
// (same name), 0 none.
int knl_n2id__alias_or_alternate(knl_net_full_id_t *cid, const knl_node_id_name_t *e)
{
    // The address is compared with all linked entries before names are looked at. An entry that
    // matches both ways is therefore reported as an alias, and its address is not appended to the
    // identity a second time.
    uint32_t ctx = 0;
    for (auto *le = static_cast<knl_node_id_name_t *>(rdm_find(cid, knl_dt_node_id_name, &ctx)); le != nullptr;
         le = static_cast<knl_node_id_name_t *>(rdm_find(cid, knl_dt_node_id_name, &ctx)))
        if (le->protocol == e->protocol && std::strcmp(le->node_id, e->node_id) == 0) {
            ZEB_TRACE(env_sbs_knl, "'%s' is an alias for known node '%s', protocol %u", e->node_name, le->node_name,
                      (unsigned)e->protocol);
            return 1;
        }
    ctx = 0;
    for (auto *le = static_cast<knl_node_id_name_t *>(rdm_find(cid, knl_dt_node_id_name, &ctx)); le != nullptr;
         le = static_cast<knl_node_id_name_t *>(rdm_find(cid, knl_dt_node_id_name, &ctx)))
        if (utl_str_equal_nocase(le->node_name, e->node_name)) {
            ZEB_TRACE(env_sbs_knl, "%s is an alternate ID for node '%s'", e->node_id, le->node_name);
            return 2;
        }
    return 0;
}

// Groups the entry with the other names and addresses of its node.  The
// cached identities only group; an address that does not fit one is left
// out without an operator-log entry (the identity leaves no process).
void knl_n2id__link_to_cached_id(knl_node_id_name_t *e, const uint8_t *value, uint32_t len)
{
    // A negative entry has no address by which it could be grouped, so it stays unlinked.
    if (len == 0) {
        ZEB_TRACE(env_sbs_knl, "Not linking 0-length ID");
        return;
    }
    uint32_t ctx = 0;
    for (auto *cid = static_cast<knl_net_full_id_t *>(rdm_find(nullptr, knl_dt_net_full_id, &ctx)); cid != nullptr;
         cid = static_cast<knl_net_full_id_t *>(rdm_find(nullptr, knl_dt_net_full_id, &ctx))) {
        int how = knl_n2id__alias_or_alternate(cid, e);
        if (how == 0)
            continue;
        if (how == 2) {
            ZEB_TRACE(env_sbs_knl, "Adding address %s for node '%s'", e->node_id, e->node_name);
            (void)knl_net_append_id(cid, (uint32_t)e->protocol, value, len, nullptr);
        }
        rdm_link(cid, e);
        return;
    }
    // No cached identity is related, so the entry starts a group of its own. The unique-id bytes
    // of that identity stay zero, as it serves for grouping and not to identify a node.
    auto *cid = static_cast<knl_net_full_id_t *>(RDM_CREATE(env_sbs_knl, nullptr, knl_dt_net_full_id));
    knl_net_init_id(cid);
    (void)knl_net_append_id(cid, (uint32_t)e->protocol, value, len, nullptr);
    rdm_link(cid, e);
}

// A negative entry is dropped once the name resolves under its protocol.
void knl_n2id__drop_negatives(uint32_t proto, const char *name)
{
    // create_nid calls this before it adds an entry with an address. Otherwise the cache would
    // hold a failure and a result for the same name at once.
    uint32_t ctx = 0;
    for (knl_node_id_name_t *e = knl_n2id__next_entry(&ctx); e != nullptr; e = knl_n2id__next_entry(&ctx))
        if (knl_n2id__negative(e) && knl_n2id__same_kind((uint32_t)e->protocol, proto) &&
            utl_str_equal_nocase(e->node_name, name))
            knl_n2id__delete_entry(e);
}

// ---- resolving ----------------------------------------------------------------

// Host look-up: the IPv4 addresses of a name join the identity and the
// cache (also under protocol 4, and under the name's canonical name).
void knl_n2id__get_inet(knl_net_full_id_t *id, const char *name)
{
    if (name[0] == '\0')
        name = knl_n2id__local_host();
    ZEB_TRACE(env_sbs_knl, "host %s %s '%s'", name, "", "");
    uint8_t addrs[knl_n2id__max_addrs][4];
    char canon[256];
    // An empty name at this point means that the host's own name is unknown; it counts as a failed
    // look-up without asking the resolver.
    int n = name[0] == '\0' ? 0 : knl_n2id__fwd(name, addrs, knl_n2id__max_addrs, canon, sizeof canon);
    // Leaves a negative entry for the name. Until it expires get_all_cached_ids_for_name reports
    // the name as found without adding an address, which spares the resolver the same question.
    if (n <= 0) {
        (void)create_nid(knl_net_inet, nullptr, 0, name);
        return;
    }
    // A canonical name that differs only in case is no alias, since the cache compares names
    // without regard to case.
    bool alias = canon[0] != '\0' && !utl_str_equal_nocase(canon, name);
    for (int i = 0; i < n && i < knl_n2id__max_addrs; i++) {
        const uint8_t *a = addrs[i];
        // A dropped address is not cached, and when all are dropped no negative entry is made
        // either. knl_get_system_name depends on this: after it sets knl_n2id__loopback, the same
        // name must reach the resolver again instead of being answered from the cache.
        if (a[0] == 127 && !knl_n2id__loopback && std::strcmp(name, "localhost") != 0) {
            ZEB_TRACE(env_sbs_knl, "NET: dropping address from ID: %x",
                      (unsigned)((uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3]));
            continue;
        }
        if (knl_n2id__has_entry(id, knl_net_inet, a, 4))
            continue;
        (void)create_nid(knl_net_inet, a, 4, name);
        (void)create_nid(knl_net_nsap, a, 4, name);
        (void)knl_net_append_id(id, knl_net_inet, a, 4, name);
        // The canonical name is cached for later look-ups but adds nothing to the identity, which
        // already holds the address.
        if (alias) {
            ZEB_TRACE(env_sbs_knl, "Alias #%d for '%s' is '%s'", 0, name, canon);
            (void)create_nid(knl_net_inet, a, 4, canon);
            (void)create_nid(knl_net_nsap, a, 4, canon);
        }
    }
}

// The Ulvorn step of a name (only while that protocol is enabled).
void knl_n2id__ulv_step(const char *name, knl_net_full_id_t *id)
{
    // This node itself ("" or "0") is looked up under its Ulvorn name when that is known,
    // otherwise under the empty name, for which the step ends after the cache look-up.
    const char *n = name;
    if (knl_n2id__is_self(n))
        n = knl_n2id__ulv_have_local ? knl_n2id__ulv_name : "";
    // A live negative entry counts as an answer too, so the node database is not asked again
    // before it expires.
    if (get_all_cached_ids_for_name(knl_net_phiv, id, n) || n[0] == '\0')
        return;
    const knl_ulv_nodeent_t *ne = knlnet__get_node_by_name(n);
    // A node without at least two address bytes is treated like an unknown one and leaves a
    // negative entry.
    if (ne == nullptr || ne->n_addr == nullptr || ne->n_length < 2) {
        (void)create_nid(knl_net_phiv, nullptr, 0, n);
        return;
    }
    // The protocol keeps its addresses little-endian; identities network order.
    const uint8_t b[2] = {ne->n_addr[1], ne->n_addr[0]};
    (void)create_nid(knl_net_phiv, b, 2, n);
    (void)knl_net_append_id(id, knl_net_phiv, b, 2, n);
}

// The two steps of name resolution.
void knl_n2id__resolve(const char *name, knl_net_full_id_t *id)
{
    // The order of the steps is the order of the entries in the identity: phase IV first, then
    // IPv4. With both protocols disabled nothing is added, and knl_net_name_to_id reports that no
    // address was found.
    if (knl_net_gza_enabled())
        knl_n2id__ulv_step(name, id);
    if (knl_net_tcp_enabled()) {
        // Own names are replaced by the host name before the cache is asked, so "" and "0" share
        // the cache entries of the real name.
        const char *n = knl_n2id__is_self(name) ? knl_n2id__local_host() : name;
        if (!get_all_cached_ids_for_name(knl_net_inet, id, n))
            knl_n2id__get_inet(id, n);
    }
}

// What an own identity without its unique-id file falls back to: the
// first IPv4 address, else the first NSAP, else the phase IV address.
void knl_n2id__derive_uid(knl_net_full_id_t *id)
{
    // An IPv4 address fills the first 4 of the 20 bytes and the rest stays zero from
    // knl_net_init_id. A longer NSAP is cut at 20, so that it does not run into the entries behind
    // the unique id. Without any address the unique id stays zero.
    knl_n2id__ent_t e;
    if (knl_n2id__find(id, knl_net_inet, 4, &e) || knl_n2id__find(id, knl_net_nsap, 0, &e) ||
        knl_n2id__find(id, knl_net_nsap_priv, 0, &e) || knl_n2id__find(id, knl_net_phiv, 2, &e))
        std::memcpy(&id->ids[2], e.val, e.len < KNL_NET_UNIQ_LEN ? e.len : KNL_NET_UNIQ_LEN);
}

// ---- names of addresses ---------------------------------------------------------

void knl_n2id__inet_id_to_name(const uint8_t *v, uint32_t len, char *list, uint32_t size)
{
    if (len != 4) {
        ZEB_TRACE(env_sbs_knl, "NAME: IPv4 entry of length %u ignored", (unsigned)len);
        return;
    }
    // Every node has loopback addresses, so a name for one would identify nobody. The list is left
    // as it is.
    if (v[0] == 127)
        return;
    char name[1025];
    if (knl_n2id__rev(v, name, sizeof name)) {
        size_t nl = std::strlen(name);
        // Up to 254 characters, which is also the longest name that knl_n2id__add_name takes into
        // an empty list of 256 bytes.
        if (nl + 1 <= 255)
            knl_n2id__add_name(list, size, name);
        else
            ZEB_TRACE(env_sbs_knl, "NAME: fail: hptr=%p, len=%lu", (void *)name, (unsigned long)nl);
    } else {
        ZEB_TRACE(env_sbs_knl, "NAME: fail: hptr=%p, len=%lu", (void *)nullptr, 0ul);
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
        knl_n2id__add_name(list, size, dotted);
    }
    ZEB_TRACE(env_sbs_knl, "NAME: %d=%s", 1, list);
}

void knl_n2id__ulvn4_id_to_name(const uint8_t *v, uint32_t len, char *list, uint32_t size)
{
    // A phase IV value is two bytes; another length came from a peer.
    if (len != 2) {
        ZEB_TRACE(env_sbs_knl, "NAME: phase IV entry of length %u ignored", (unsigned)len);
        return;
    }
    // Identities hold the high byte first. The bytes 4 and 1 give 1025, which the fall-back text
    // below splits into a six-bit area and a ten-bit node number: 1025 >> 10 is 1 and 1025 & 0x3FF
    // is 1, so "1.1".
    uint32_t a = (uint32_t)v[0] << 8 | v[1];
    char one[256] = "";
    if (knl_net_gza_enabled()) {
        // The node services want the low byte first, so the two bytes are swapped back for the
        // look-up.
        const uint8_t le[2] = {v[1], v[0]};
        if (knl_n2id__ulv_have_local && knl_n2id__ulv_local.n_length == 2 &&
            std::memcmp(knl_n2id__ulv_local.n_addr, le, 2) == 0)
            std::snprintf(one, sizeof one, "%s", knl_n2id__ulv_name);
        else if (const knl_ulv_nodeent_t *ne = knl_ulv_getnodebyaddr(le, 2, KNL_ULV_AF);
                 ne != nullptr && ne->n_name != nullptr)
            std::snprintf(one, sizeof one, "%s", ne->n_name);
    }
    if (one[0] == '\0')
        std::snprintf(one, sizeof one, "%u.%u", (unsigned)(a >> 10), (unsigned)(a & 0x3FF));
    knl_n2id__add_name(list, size, one);
    ZEB_TRACE(env_sbs_knl, "NAME: %d=%s", 3, list);
}

void knl_n2id__ulvn5_id_to_name(const uint8_t *v, uint32_t len, char *list, uint32_t size)
{
    char text[256];
    // There is no name look-up for these addresses, so the dotted decimal text serves as the name.
    std::snprintf(text, sizeof text, "%s", knl_net_dotted_decimal(v, len));
    knl_n2id__add_name(list, size, text);
    ZEB_TRACE(env_sbs_knl, " found %s", text);
}

// The node part of a full phase V name ("area:.dir.node"): behind its last '.'.
bool knl_extract_node_from_phv_name(char *name)
{
    const char *dot = std::strrchr(name, '.');
    if (dot == nullptr)
        return false;
    // Source and target overlap, hence memmove; the extra byte is the terminator. "area:.dir.node"
    // becomes "node". A name without a dot is left unchanged and gives false.
    std::memmove(name, dot + 1, std::strlen(dot + 1) + 1);
    return true;
}

void knl_n2id__cut_at(char *text, char c)
{
    if (char *p = std::strchr(text, c); p != nullptr)
        *p = '\0';
}

// The name of one entry of this node, as knl_get_system_name takes it.
void knl_n2id__name_one(const knl_n2id__ent_t *e, char *buf, uint32_t size)
{
    // The entry is put into an identity of its own, so the list that comes back holds names of
    // this one address. The first of them is kept.
    knl_net_full_id_t one;
    knl_net_init_id(&one);
    (void)knl_net_append_id(&one, e->proto, e->val, e->len, "compare-only");
    buf[0] = '\0';
    knl_net_id_to_nameEx(&one, buf, size, 0);
    knl_n2id__cut_at(buf, ' ');
}

// ---- the unique-id file -------------------------------------------------------------

// KNL_NET_UID_FILE, 32 bytes, little-endian:
//   0  4 magic "ZNID"
//   4  4 version (1)
//   8 20 the unique id (never all zero)
//  28  4 CRC-32 of bytes 0 to 27
constexpr size_t knl_n2id__uid_file_size = 32;
constexpr char knl_n2id__uid_magic[4] = {'Z', 'N', 'I', 'D'};
// knl_n2id__read_uid refuses any other version, so raising this number makes existing files
// unusable, and such a file is not replaced automatically.
constexpr uint32_t knl_n2id__uid_version = 1;

void knl_n2id__put_le32(uint8_t *p, uint32_t v)
{
    // Written byte by byte, so the file is the same whatever the byte order of the machine.
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t knl_n2id__get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool knl_n2id__all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// Reads and checks an open unique-id file; a reason text when it is not one.
bool knl_n2id__read_uid(int fd, uint8_t out[KNL_NET_UNIQ_LEN], char *why, size_t why_size)
{
    // Checks type, size, magic, version, checksum and content in turn, and copies the id to out
    // only after the last one. On failure out is untouched and why holds the reason for the log.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        std::snprintf(why, why_size, "fstat: %s", std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(why, why_size, "not a regular file");
        return false;
    }
    if (st.st_size != (off_t)knl_n2id__uid_file_size) {
        std::snprintf(why, why_size, "corrupt: %lld bytes, expected %u", (long long)st.st_size,
                      (unsigned)knl_n2id__uid_file_size);
        return false;
    }
    uint8_t b[knl_n2id__uid_file_size];
    size_t got = 0;
    // pread may return less than asked for or be interrupted, so reading goes on until 32 bytes
    // are there. A 0 means that the file became shorter after the size check.
    while (got < sizeof b) {
        ssize_t r = pread(fd, b + got, sizeof b - got, (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            std::snprintf(why, why_size, "read: %s", r < 0 ? std::strerror(errno) : "short file");
            return false;
        }
        got += (size_t)r;
    }
    if (std::memcmp(b, knl_n2id__uid_magic, 4) != 0) {
        std::snprintf(why, why_size, "corrupt: not a unique-id file");
        return false;
    }
    if (uint32_t v = knl_n2id__get_le32(b + 4); v != knl_n2id__uid_version) {
        std::snprintf(why, why_size, "corrupt: version %u, expected %u", (unsigned)v, (unsigned)knl_n2id__uid_version);
        return false;
    }
    // The checksum covers the 28 bytes in front of it, header included, exactly as
    // knl_n2id__make_uid computes it.
    if ((uint32_t)crc32(0L, b, 28) != knl_n2id__get_le32(b + 28)) {
        std::snprintf(why, why_size, "corrupt: checksum mismatch");
        return false;
    }
    if (knl_n2id__all_zero(b + 8, KNL_NET_UNIQ_LEN)) {
        std::snprintf(why, why_size, "corrupt: the unique id is all zero");
        return false;
    }
    std::memcpy(out, b + 8, KNL_NET_UNIQ_LEN);
    return true;
}

// Makes a new id and publishes its file under path.  The file is written
// complete under a private name first and then linked to path, which fails
// when another process was first: its id is then read instead, so every
// process of the node ends with the same id.  1 made, 0 lost the race,
// -1 failed (why set).
int knl_n2id__make_uid(const char *path, uint8_t out[KNL_NET_UNIQ_LEN], char *why, size_t why_size)
{
    uint8_t uid[KNL_NET_UNIQ_LEN];
    // Twenty zero bytes would be refused by knl_n2id__read_uid, so such a draw is repeated instead
    // of being published.
    do {
        size_t got = 0;
        while (got < sizeof uid) {
            ssize_t r = getrandom(uid + got, sizeof uid - got, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                std::snprintf(why, why_size, "getrandom: %s", std::strerror(errno));
                return -1;
            }
            got += (size_t)r;
        }
    } while (knl_n2id__all_zero(uid, sizeof uid));

    // The whole file is built in memory: 4 bytes magic, 4 version, 20 id and 4 checksum make 32.
    // The checksum comes last because it covers the others.
    uint8_t b[knl_n2id__uid_file_size];
    std::memcpy(b, knl_n2id__uid_magic, 4);
    knl_n2id__put_le32(b + 4, knl_n2id__uid_version);
    std::memcpy(b + 8, uid, sizeof uid);
    knl_n2id__put_le32(b + 28, (uint32_t)crc32(0L, b, 28));

    char tmp[KNL_FILE_PATH_MAX + 64];
    // The private name lies beside the final one, because a hard link cannot cross file systems.
    // Process id and four random bytes keep makers apart, and O_EXCL refuses a name that exists
    // all the same.
    std::snprintf(tmp, sizeof tmp, "%s.new.%u.%02x%02x%02x%02x", path, (unsigned)getpid(), uid[0], uid[1], uid[2],
                  uid[3]);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        std::snprintf(why, why_size, "create: %s", std::strerror(errno));
        return -1;
    }
    (void)fchmod(fd, 0660);
    // The data is flushed before the file gets its public name, so a crash should not leave a
    // half-written file under path.
    bool ok = knl_write_all_fd(fd, b, sizeof b) && fsync(fd) == 0;
    // Saved at once, because close and unlink below may change errno.
    int err = errno;
    // A write error can show up as late as close, so a failure here counts as a failed write.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        (void)unlink(tmp);
        std::snprintf(why, why_size, "write: %s", std::strerror(err));
        return -1;
    }
    // Unlike rename, link does not replace an existing file, so an id that another process has
    // published stays in force. The private name is removed whatever the outcome.
    int rc = link(tmp, path);
    err = errno;
    (void)unlink(tmp);
    if (rc == 0) {
        std::memcpy(out, uid, sizeof uid);
        return 1;
    }
    if (err == EEXIST)
        return 0;
    std::snprintf(why, why_size, "link: %s", std::strerror(err));
    return -1;
}

[[nodiscard]] zeb_status_t knl_n2id__uid_from_file(uint8_t out[KNL_NET_UNIQ_LEN])
{
    char path[KNL_FILE_PATH_MAX + 32];
    std::snprintf(path, sizeof path, "%s%s", knl_get_root_directory(), KNL_NET_UID_FILE);
    char why[160] = "";
    // A round opens the file or, when there is none, tries to make it. Losing the race leads to
    // another round, which reads the winner's file. Three rounds bound the loop in case the file
    // keeps disappearing.
    for (int attempt = 0; attempt < 3; attempt++) {
        // O_NONBLOCK keeps the open from waiting when the path names a FIFO, which
        // knl_n2id__read_uid then refuses. A symbolic link fails here because of O_NOFOLLOW.
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = knl_n2id__read_uid(fd, out, why, sizeof why);
            (void)close(fd);
            // A file that exists but does not pass the checks is reported and left in place.
            // Making a new one here would silently change the node's identity.
            if (!ok)
                break;
            ZEB_TRACE(env_sbs_knl, "node unique id read from %s", path);
            return ZEB_STS_OK;
        }
        if (errno != ENOENT) {
            std::snprintf(why, sizeof why, "open: %s", std::strerror(errno));
            break;
        }
        int made = knl_n2id__make_uid(path, out, why, sizeof why);
        if (made > 0) {
            ZEB_TRACE(env_sbs_knl, "node unique id created in %s", path);
            return ZEB_STS_OK;
        }
        if (made < 0)
            break;
        // Another process published its file first: read that one.
    }
    if (why[0] == '\0')
        std::snprintf(why, sizeof why, "open: file keeps vanishing");
    KNL_LOG_SYSTEM("node unique id file %s: %s", path, why);
    return knl_sts_system_f;
}

// ---- the type dictionary's text of an identity ----------------------------------

void knl_n2id__format(const void *address, int full, char *buf, size_t len)
{
    (void)full;
    knl_net_full_id_t id;
    // Works on a copy, so the address it is given needs no particular alignment.
    std::memcpy(&id, address, sizeof id);
    (void)knl_net_id_to_text(&id, buf, len);
}

} // namespace

// ---- start-up ----------------------------------------------------------------------

void knl_n2id_first_call(void)
{
    // The two record types must be defined before a record of them is created or searched for, so
    // functions that use the cache call this first. Repeated calls return at this test.
    if (knl_n2id__registered)
        return;
    knl_n2id__registered = true;
    static const char *const id_pieces[] = {KNL_NET_FULL_ID_DESCRIPTOR, ""};
    static const char *const nid_pieces[] = {"%SLprotocol%C*node_name%C*node_id%C*node_id_hex%SQneg_expires", ""};
    ddc_define_ds("knl_net_full_id_t", knl_dt_net_full_id, (uint32_t)sizeof(knl_net_full_id_t),
                  (uint32_t)alignof(knl_net_full_id_t), 0, nullptr, "", id_pieces);
    ddc_define_ds("knl_node_id_name_t", knl_dt_node_id_name, (uint32_t)sizeof(knl_node_id_name_t),
                  (uint32_t)alignof(knl_node_id_name_t), 0, nullptr, "", nid_pieces);
    // The only formatters in the process, far below the table's room.
    (void)ddc_set_text_formatter("knl_net_full_id_t", knl_n2id__format);
    (void)ddc_set_text_formatter("ncf_adr_t", knl_n2id__format);
}

// ---- identities ------------------------------------------------------------------------

void knl_net_init_id(knl_net_full_id_t *id)
{
    if (id == nullptr)
        return;
    // Clearing the record also supplies the closing 0 behind the unique-id slot, at offset 22.
    // knl_net_append_id needs it, as it adds nothing to a list without an end.
    std::memset(id, 0, sizeof *id);
    id->size = KNL_NET_ID_SIZE;
    id->ids[0] = (uint8_t)knl_net_uniq;
    id->ids[1] = KNL_NET_UNIQ_LEN;
}

int knl_net_append_id(knl_net_full_id_t *id, uint32_t protocol, const uint8_t *value, uint32_t len, const char *node)
{
    // Adds the entry where the closing 0 stands. When the result is 0 the record is unchanged.
    // Duplicates are not looked for; that is up to the caller, as knl_n2id__get_inet does with
    // knl_n2id__has_entry.
    if (id == nullptr || len > 255 || (len > 0 && value == nullptr))
        return 0;
    int32_t end = knl_n2id__end(id);
    if (end < 0)
        return 0;
    // The entry and the closing 0 must fit the 80 bytes.
    if (4u + (uint32_t)end + len + 3u > sizeof(knl_net_full_id_t)) {
        // An IPv4 entry takes 6 bytes, so a fresh identity takes eight of them, at offsets 22 to
        // 64. For a ninth the sum is 4 + 70 + 4 + 3 = 81, more than 80. A caller that passes no
        // node name gets the refusal without a log entry.
        if (node != nullptr)
            ERR_LOG(ZEB_STS_TOOMANYNETIDS, node);
        return 0;
    }
    id->ids[end] = (uint8_t)knl_n2id__norm(protocol, value, len);
    id->ids[end + 1] = (uint8_t)len;
    if (len > 0)
        std::memcpy(&id->ids[end + 2], value, len);
    // The byte may still hold something else, so the end of the list is written anew each time.
    id->ids[end + 2 + (int32_t)len] = 0;
    return 1;
}

zeb_status_t knl_net_name_to_id(const char *name, knl_net_full_id_t *id)
{
    if (id == nullptr)
        return KNL_STS_INTERNAL;
    knl_n2id_first_call();
    env_node_counter_add(&env_get_node_counters()->knlnet_name_to_id, 1);
    knl_net_init_id(id);
    if (name == nullptr)
        name = "";
    knl_n2id__resolve(name, id);
    bool any = false;
    knl_n2id__ent_t e;
    // Success is judged by the list and not by the steps: a name whose failure is cached counts as
    // found there but leaves nothing here except the unique-id slot.
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e); off = knl_n2id__next(&e)) {
        if (e.proto == knl_net_uniq)
            continue;
        any = true;
        ZEB_TRACE(env_sbs_knl, "NAME: %s, succeeded, proto=%d, id=%s", name, (int)e.proto,
                  knl_net_dotted_decimal(e.val, e.len));
    }
    if (!any) {
        ZEB_TRACE(env_sbs_knl, "NAME: lookup %s failed", name);
        return knl_n2id__noname;
    }
    return ZEB_STS_OK;
}

zeb_status_t knl_net_name_to_idEx(const char *name, knl_net_full_id_t *id, uint32_t *flags)
{
    zeb_status_t sts = knl_net_name_to_id(name, id);
    if (!zeb_sts_ok(sts) || flags == nullptr)
        return sts;
    *flags = 0;
    knl_n2id__ent_t e;
    // Sets one bit per protocol number: an identity with protocols 1 and 3 gets 0x2 | 0x8 = 0xA
    // from them. Unlike the walk in knl_net_name_to_id, this one does not pass over the unique-id
    // entry. After a failed look-up flags is not written.
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e); off = knl_n2id__next(&e)) {
        if (e.proto >= 1 && e.proto <= 8)
            *flags |= 1u << e.proto;
        else
            ZEB_TRACE(env_sbs_knl, "NAME: %s, unknown protocol %d", name != nullptr ? name : "", (int)e.proto);
    }
    return sts;
}

extern "C" ZEB_EXPORT void knl_net_get_my_full_id(knl_net_full_id_t *id)
{
    KNL_GLO_API_GUARD();
    if (id == nullptr)
        return;
    knl_n2id_first_call();
    env_node_counter_add(&env_get_node_counters()->knlnet_name_to_id, 1);
    knl_net_init_id(id);
    knl_n2id__resolve("", id);
    // Marks the unique id as filled in. knl_net_compare_ids then compares two such identities by
    // unique id alone, without looking at their addresses.
    id->cpl_flg = 1;
    uint8_t uid[KNL_NET_UNIQ_LEN];
    // The id goes into the slot that knl_net_init_id reserved at offset 2. When the file cannot be
    // used, an address of the node takes its place, so the identity is still marked complete.
    if (zeb_sts_ok(knl_net_load_unique_id(uid)))
        std::memcpy(&id->ids[2], uid, sizeof uid);
    else
        knl_n2id__derive_uid(id);
}

void knl_net_id_to_nameEx(const knl_net_full_id_t *id, char *buf, uint32_t size, int skip)
{
    if (id == nullptr || buf == nullptr || size == 0)
        return;
    knl_n2id_first_call();
    env_node_counter_add(&env_get_node_counters()->knlnet_id_to_name, 1);
    buf[0] = '\0';
    knl_n2id__ent_t e;
    // The entries add their names to one common list. For each the cache is asked first, and the
    // resolver or node services follow only on a miss. With skip set, addresses of disabled
    // protocols are passed over, cached or not.
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e); off = knl_n2id__next(&e)) {
        if (skip && e.proto == knl_net_inet && !knl_net_tcp_enabled()) {
            ZEB_TRACE(env_sbs_knl, "Skipping TCP name lookup");
            continue;
        }
        if (skip && (e.proto == knl_net_phiv || e.proto == knl_net_nsap || e.proto == knl_net_nsap_priv) &&
            !knl_net_gza_enabled()) {
            ZEB_TRACE(env_sbs_knl, "Skipping GZA name lookup");
            continue;
        }
        if (e.proto == knl_net_uniq)
            continue;
        if (get_all_cached_names_for_id(e.val, e.proto, e.len, buf, size)) {
            ZEB_TRACE(env_sbs_knl, "found in cache: prot=%d, id=%s, name=%s", (int)e.proto,
                      knl_net_dotted_decimal(e.val, e.len), buf);
            continue;
        }
        switch (e.proto) {
        case knl_net_inet:
            knl_n2id__inet_id_to_name(e.val, e.len, buf, size);
            break;
        case knl_net_phiv:
            knl_n2id__ulvn4_id_to_name(e.val, e.len, buf, size);
            break;
        case knl_net_nsap:
        case knl_net_nsap_priv:
            knl_n2id__ulvn5_id_to_name(e.val, e.len, buf, size);
            break;
        default:
            ZEB_TRACE(env_sbs_knl, "no name for protocol %d", (int)e.proto);
            continue;
        }
        // Every name now in the list is remembered for this address.
        char words[KNL_NET_NAME_LIST_SIZE];
        // knl_strtok_r cuts up the text it works on, so it gets a copy and buf stays a whole list.
        std::snprintf(words, sizeof words, "%s", buf);
        char *pos = nullptr;
        for (char *w = knl_strtok_r(words, " ", &pos); w != nullptr; w = knl_strtok_r(nullptr, " ", &pos)) {
            (void)create_nid(e.proto, e.val, e.len, w);
            ZEB_TRACE(env_sbs_knl, "cached name %s for id %s, protocol %d", w, knl_net_dotted_decimal(e.val, e.len),
                      (int)e.proto);
        }
    }
}

extern "C" ZEB_EXPORT void knl_net_id_to_name(const knl_net_full_id_t *id, char *buf, uint32_t size)
{
    KNL_GLO_API_GUARD();
    knl_net_id_to_nameEx(id, buf, size, 0);
}

char *knl_node_id_to_name(const knl_net_full_id_t *id, char *buf, uint32_t size)
{
    // The name list is built in the caller's buffer with the full KNL_NET_NAME_LIST_SIZE, whatever
    // size says, so a smaller buffer must not get past this point.
    if (size < KNL_NET_NAME_LIST_SIZE)
        knl_assert_failed("bufsize >=256", "knl_node_id_to_name", __FILE__, __LINE__);
    buf[0] = '\0';
    knl_net_id_to_nameEx(id, buf, KNL_NET_NAME_LIST_SIZE, 0);
    size_t len = std::strcspn(buf, " ");
    buf[len] = '\0';
    // An address text (a node no name service knows) stays whole: cut at
    // its first dot, two nodes of one network would get the same name and
    // so the same journal locks.
    bool address = len > 0 && std::strspn(buf, "0123456789.") == len;
    if (!address) {
        char *dot = std::strchr(buf, '.');
        if (dot != nullptr)
            *dot = '\0';
    }
    for (char *p = buf; *p != '\0'; p++)
        *p = (char)std::toupper((unsigned char)*p);
    return buf;
}

void knl_n2id_quiet_loopback(int on)
{
    knl_n2id__quiet_loopback = on != 0;
}

zeb_status_t knl_get_system_name(char *buf, uint32_t size)
{
    constexpr zeb_status_t failed = -1;
    if (buf == nullptr || size == 0)
        return failed;
    buf[0] = '\0';
    knl_n2id_first_call();
    int32_t first = 0, second = 0;
    knl_net_get_preference(&first, &second);
    // The second preference counts only when the first is 0. Of the possible values 2 leads to
    // IPv4 and 1 to Ulvorn; anything else ends in the error at the bottom.
    int32_t pref = first != 0 ? first : second;
    char name[KNL_NET_NAME_LIST_SIZE];
    knl_net_full_id_t me;

    if (pref == 2) {
        // Runs at most twice. The first pass ignores 127.x addresses; if none other is found, the
        // flag is set and the second pass accepts them or returns failure.
        for (;;) {
            knl_net_get_my_full_id(&me);
            knl_n2id__ent_t e;
            if (knl_n2id__find(&me, knl_net_inet, 4, &e)) {
                knl_n2id__name_one(&e, name, sizeof name);
                // No name was found, for example for an uncached loopback address, so the address
                // text is used.
                if (name[0] == '\0')
                    std::snprintf(name, sizeof name, "%s", knl_net_dotted_decimal(e.val, e.len));
                // A first digit is taken to mean an untranslated address. It is logged and kept
                // whole, while a real name such as "alpha.example" is cut to "alpha".
                if (name[0] >= '0' && name[0] <= '9')
                    KNL_LOG_SYSTEM("node id did not translate to name for node: %s", name);
                else
                    knl_n2id__cut_at(name, '.');
                break;
            }
            if (knl_n2id__loopback) {
                KNL_LOG_SYSTEM("no %s protocol found", "inet");
                return failed;
            }
            knl_n2id__loopback = true;
            if (knl_n2id__quiet_loopback)
                ZEB_TRACE(env_sbs_knl, "KNL-W-LOOPBACK, no network address, trying %s", "loopback");
            else
                KNL_LOG_SYSTEM("KNL-W-LOOPBACK, no network address, trying %s", "loopback");
        }
    } else if (pref == 1) {
        knl_net_get_my_full_id(&me);
        knl_n2id__ent_t e;
        bool found = knl_n2id__find(&me, knl_net_nsap, 0, &e);
        if (found)
            ZEB_TRACE(env_sbs_knl, "NET_NSAP actual length is %d, previously expected %d", (int)e.len, 20);
        // The order of preference is plain NSAP, private NSAP, then phase IV, and within a kind
        // the first entry counts.
        if (!found)
            found = knl_n2id__find(&me, knl_net_nsap_priv, 0, &e) || knl_n2id__find(&me, knl_net_phiv, 0, &e);
        if (!found) {
            KNL_LOG_SYSTEM("no %s protocol found", "Ulvorn");
            return failed;
        }
        knl_n2id__name_one(&e, name, sizeof name);
        // A colon marks a full phase V name, whose node part stands last. In other names the node
        // part stands first, so they are cut at the first dot.
        if (std::strchr(name, ':') != nullptr) {
            if (!knl_extract_node_from_phv_name(name)) {
                KNL_LOG_SYSTEM("badly formed Ulvorn full name for node: %s", name);
                return failed;
            }
        } else {
            knl_n2id__cut_at(name, '.');
        }
    } else {
        KNL_LOG_SYSTEM("no %s protocol defined", "preferred");
        return failed;
    }
    std::snprintf(buf, size, "%s", name);
    ZEB_TRACE(env_sbs_knl, "Return name \"%s\" size %u", buf, (unsigned)size);
    return ZEB_STS_OK;
}

int knl_net_compare_ids(const knl_net_full_id_t *a, const knl_net_full_id_t *b)
{
    if (a == nullptr || b == nullptr)
        return KNL_NET_ID_NOT_COMP;
    // A size of 0 marks an empty record: two of them are the same, and one beside a filled record
    // is different. The lists are not looked at.
    if (a->size == 0)
        return b->size == 0 ? KNL_NET_ID_SAME : KNL_NET_ID_DIFFERENT;
    if (b->size == 0)
        return KNL_NET_ID_DIFFERENT;
    // Checked so that a damaged record reaches the operator log; the walk
    // below stays inside the record either way.
    (void)knl_net_check_id(a, 1);
    (void)knl_net_check_id(b, 1);

    if (a->cpl_flg != 0 && b->cpl_flg != 0) {
        // a's unique-id length, kept inside both records.
        uint32_t n = a->ids[1];
        // The length byte can be as large as 255. Cut to 74, the comparison from offset 2 ends
        // with the last byte of either list.
        if (n > KNL_NET_ID_BYTES - 2)
            n = KNL_NET_ID_BYTES - 2;
        int c = std::memcmp(&a->ids[2], &b->ids[2], n);
        return c == 0 ? KNL_NET_ID_SAME : c < 0 ? KNL_NET_ID_BEFORE : KNL_NET_ID_AFTER;
    }

    // One shared address of a protocol names the same node; otherwise the
    // last pair compared decides the order.
    int remembered = 0;
    knl_n2id__ent_t ea, eb;
    for (uint32_t oa = 0; knl_n2id__entry(a, oa, &ea); oa = knl_n2id__next(&ea)) {
        if (ea.proto == knl_net_uniq)
            continue;
        for (uint32_t ob = 0; knl_n2id__entry(b, ob, &eb); ob = knl_n2id__next(&eb)) {
            if (eb.proto != ea.proto)
                continue;
            uint32_t n = ea.len < eb.len ? ea.len : eb.len;
            int c = std::memcmp(ea.val, eb.val, n);
            // When the common part is equal the shorter value comes first, so 1.2 sorts before
            // 1.2.3.
            if (c == 0 && ea.len != eb.len)
                c = ea.len < eb.len ? -1 : 1;
            if (c == 0)
                return KNL_NET_ID_SAME;
            remembered = c < 0 ? KNL_NET_ID_BEFORE : KNL_NET_ID_AFTER;
        }
    }
    // Zero stands for "no pair compared", which requires the before and after codes to be
    // non-zero.
    if (remembered != 0)
        return remembered;
    // The two have no protocol in common. If one of them is complete they are reported as
    // different; if neither is, nothing can be said.
    return a->cpl_flg != 0 || b->cpl_flg != 0 ? KNL_NET_ID_DIFFERENT : KNL_NET_ID_NOT_COMP;
}

zeb_status_t knl_net_check_id(const knl_net_full_id_t *id, int report)
{
    if (id == nullptr)
        return KNL_STS_INTERNAL;
    // The low 32 bits of the record's address, used only to mark the record in the log entries.
    const uint32_t where = (uint32_t)(uintptr_t)id;
    zeb_status_t sts = ZEB_STS_OK;
    int32_t bad_size = 0;
    if (id->size != KNL_NET_ID_SIZE) {
        sts = ZEB_STS_BADIDSIZ;
        bad_size = id->size;
    } else if (id->ids[0] == 0 || id->cpl_flg > 1) {
        sts = ZEB_STS_BADIDTYP;
    } else {
        // Entry by entry: each inside the list with room for the closing 0,
        // the unique id first, known protocols of their lengths after it.
        uint32_t off = 0;
        while (sts == ZEB_STS_OK) {
            // At offset 75 there is room for the closing 0 and nothing else, so a non-zero byte
            // there means a list without an end. The offset is then reported as the bad size.
            if (off + 2 > KNL_NET_ID_BYTES) {
                if (off >= KNL_NET_ID_BYTES || id->ids[off] != 0) {
                    sts = ZEB_STS_BADIDSIZ;
                    bad_size = (int32_t)off;
                }
                break;
            }
            uint8_t p = id->ids[off];
            if (p == 0)
                break;
            uint8_t len = id->ids[off + 1];
            bool len_ok, proto_ok;
            if (off == 0) {
                proto_ok = p == knl_net_uniq;
                len_ok = len == KNL_NET_UNIQ_LEN;
            } else {
                proto_ok = p == knl_net_inet || p == knl_net_phiv || p == knl_net_nsap || p == knl_net_nsap_priv;
                // IPv4 values have 4 bytes and phase IV values 2; what remains are the two NSAP
                // kinds, with 1 to KNL_NET_NSAP_MAX bytes.
                len_ok = p == knl_net_inet ? len == 4
                         : p == knl_net_phiv ? len == 2
                                             : len >= 1 && len <= KNL_NET_NSAP_MAX;
            }
            if (!proto_ok)
                sts = ZEB_STS_BADIDTYP;
            else if (!len_ok || off + 2u + len + 1u > KNL_NET_ID_BYTES) {
                // Besides a wrong length this covers an entry that leaves no byte for the closing
                // 0, such as one ending exactly at 76. An unknown protocol is reported before its
                // length is judged.
                sts = ZEB_STS_BADIDSIZ;
                bad_size = len;
            }
            off += 2u + len;
        }
    }
    if (sts != ZEB_STS_OK && report) {
        if (sts == ZEB_STS_BADIDSIZ)
            ERR_LOG(ZEB_STS_BADIDSIZ, (int)bad_size, (unsigned)where);
        else
            ERR_LOG(ZEB_STS_BADIDTYP, (unsigned)where);
    }
    return sts;
}

void knl_net_make_phiv_id(uint16_t addr, knl_net_full_id_t *id)
{
    if (id == nullptr)
        return;
    knl_net_init_id(id);
    // High byte first, as identities keep it: 1025 becomes 4, 1. The same bytes start the unique
    // id, but cpl_flg stays 0, so comparisons go by the address entry.
    const uint8_t b[2] = {(uint8_t)(addr >> 8), (uint8_t)addr};
    id->ids[2] = b[0];
    id->ids[3] = b[1];
    (void)knl_net_append_id(id, knl_net_phiv, b, 2, "ulvn4_id");
}

void knl_net_get_partner_id(uint32_t io_han, uint32_t magic, knl_net_full_id_t *id)
{
    IO_HANDLE *io = nullptr;
    // A handle that does not resolve leaves id untouched, so the caller has to start it off if it
    // wants to tell this case apart.
    if (id == nullptr || !zeb_sts_ok(knl_net_resolve(knl_net_handle_t{io_han, magic}, &io)))
        return;
    if (io->prot == knl_net_inet) {
        // From here on a failure leaves an identity with an empty unique id and no address.
        knl_net_init_id(id);
        struct sockaddr_storage ss = {};
        socklen_t sl = sizeof ss;
#ifdef ZEB_FAULT_INJECTION
        // A link of a test transport has no socket: the transport recorded
        // the partner's address.
        if (io->sd < 0 && knl_link_test_transport() != nullptr)
            std::memcpy(&ss, io->inet_sa, sizeof io->inet_sa);
        else
#endif
        if (getpeername(io->sd, reinterpret_cast<struct sockaddr *>(&ss), &sl) != 0) {
            KNL_LOG_SYSTEM("%.128s, %.128s", "getpeername", knl_net_errno_text());
            return;
        }
        // The storage is large enough for any address family, but just the IPv4 form is read from
        // it. The port is not kept, and cpl_flg stays 0, so such an identity is compared by
        // address.
        if (ss.ss_family != AF_INET) {
            ZEB_TRACE(env_sbs_knl, "NET: %lld partner is not an IPv4 peer (family %d)", (long long)io->sd,
                      (int)ss.ss_family);
            return;
        }
        struct sockaddr_in sin;
        std::memcpy(&sin, &ss, sizeof sin);
        uint8_t a[4];
        std::memcpy(a, &sin.sin_addr, 4);
        (void)knl_net_append_id(id, knl_net_inet, a, 4, "inet_partner");
        ZEB_TRACE(env_sbs_knl, "NET: %lld partner inet addr %s", (long long)io->sd, knl_net_dotted_decimal(a, 4));
    } else if ((io->prot == knl_net_phv || io->prot == knl_net_phiv || io->prot == knl_net_nsap) &&
               knl_net_gza_enabled()) {
        // The protocol would give the peer's phase IV address here.
        knl_net_init_id(id);
    }
}

const uint8_t *knl_net_get_inet_fromID_n(const knl_net_full_id_t *id, uint32_t n)
{
    if (id == nullptr)
        return nullptr;
    knl_n2id__ent_t e;
    // n counts IPv4 entries from 0. It goes down only for those, because && stops before n-- for
    // other entries: with IPv4, phase IV, IPv4 in the list, n = 1 returns the third entry. The
    // pointer leads into id and lives as long as it does.
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e); off = knl_n2id__next(&e))
        if (e.proto == knl_net_inet && e.len == 4 && n-- == 0)
            return e.val;
    return nullptr;
}

const uint8_t *knl_net_get_inet_fromID(const knl_net_full_id_t *id)
{
    return knl_net_get_inet_fromID_n(id, 0);
}

int knl_net_get_phiv_from_id(uint8_t out[2], const knl_net_full_id_t *id)
{
    knl_n2id__ent_t e;
    // Gives 0 while the protocol is disabled, even if the identity holds such an address, and
    // leaves out untouched then.
    if (out == nullptr || id == nullptr || !knl_net_gza_enabled() || !knl_n2id__find(id, knl_net_phiv, 2, &e))
        return 0;
    out[0] = e.val[0];
    out[1] = e.val[1];
    return 1;
}

void knl_net_get_my_phiv_addr(uint16_t *out)
{
    if (out == nullptr)
        return;
    *out = 0;
    if (!knl_net_gza_enabled())
        return;
    knl_net_full_id_t me;
    knl_net_get_my_full_id(&me);
    uint8_t b[2];
    // Puts the bytes together high byte first, the reverse of knl_net_make_phiv_id. The result
    // stays 0 when this node has no phase IV address.
    if (knl_net_get_phiv_from_id(b, &me))
        *out = (uint16_t)((uint32_t)b[0] << 8 | b[1]);
}

void knl_net_get_uniq_id(const knl_net_full_id_t *id, uint8_t out[KNL_NET_UNIQ_LEN])
{
    if (out == nullptr)
        return;
    // Cleared first, so the caller gets 20 zero bytes when the record does not begin with a proper
    // unique-id entry.
    std::memset(out, 0, KNL_NET_UNIQ_LEN);
    if (id != nullptr && id->ids[0] == knl_net_uniq && id->ids[1] == KNL_NET_UNIQ_LEN)
        std::memcpy(out, &id->ids[2], KNL_NET_UNIQ_LEN);
}

void knl_net_id_list_addresses(const knl_net_full_id_t *id, char ***protocols, char ***addresses, uint32_t *count)
{
    if (protocols != nullptr)
        *protocols = nullptr;
    if (addresses != nullptr)
        *addresses = nullptr;
    if (count != nullptr)
        *count = 0;
    if (id == nullptr || protocols == nullptr || addresses == nullptr)
        return;
    uint32_t n = 0;
    knl_n2id__ent_t e;
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e); off = knl_n2id__next(&e))
        if (e.proto != knl_net_uniq)
            n++;
    if (n == 0)
        return;
    // One element more than there are addresses: the zeroed last pointer ends the list, and
    // knl_net_id_free_address_lists stops there. The caller owns both lists and frees them with
    // that function.
    auto **p = static_cast<char **>(RDM_CALLOC(env_sbs_knl, (n + 1) * sizeof(char *)));
    auto **a = static_cast<char **>(RDM_CALLOC(env_sbs_knl, (n + 1) * sizeof(char *)));
    uint32_t i = 0;
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e) && i < n; off = knl_n2id__next(&e)) {
        if (e.proto == knl_net_uniq)
            continue;
        // Points into the shared text buffer, so it is copied before the next round overwrites it.
        const char *dotted = knl_net_dotted_decimal(e.val, e.len);
        // A protocol number is one byte, so three digits and the terminator are enough.
        p[i] = static_cast<char *>(RDM_MALLOC(env_sbs_knl, 4));
        std::snprintf(p[i], 4, "%u", (unsigned)e.proto);
        size_t dl = std::strlen(dotted) + 1;
        a[i] = static_cast<char *>(RDM_MALLOC(env_sbs_knl, dl));
        std::memcpy(a[i], dotted, dl);
        i++;
    }
    *protocols = p;
    *addresses = a;
    if (count != nullptr)
        *count = n;
}

void knl_net_id_free_address_lists(char **protocols, char **addresses)
{
    for (char **list : {protocols, addresses}) {
        if (list == nullptr)
            continue;
        // Goes by the closing null pointer and not by a count. A null list is passed over, so what
        // knl_net_id_list_addresses leaves for an identity without addresses can be handed in as
        // well.
        for (char **s = list; *s != nullptr; s++)
            RDM_FREE(env_sbs_knl, *s);
        RDM_FREE(env_sbs_knl, list);
    }
}

char *knl_net_id_to_text(const knl_net_full_id_t *id, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    if (id == nullptr)
        return buf;
    size_t n = 0;
    auto add = [&](const char *piece) {
        // snprintf returns the length the piece would have had, so n passes size once something is
        // cut, and later pieces are dropped. With size 8, "cpl=1" makes n 5; a uid piece of 13
        // characters is cut to two and makes it 18. The text stays terminated.
        if (n < size) {
            int w = std::snprintf(buf + n, size - n, "%s", piece);
            if (w > 0)
                n += (size_t)w;
        }
    };
    char piece[300];
    std::snprintf(piece, sizeof piece, "cpl=%u", (unsigned)id->cpl_flg);
    add(piece);
    if (id->ids[0] == knl_net_uniq && id->ids[1] == KNL_NET_UNIQ_LEN) {
        // The first 4 of the 20 bytes are shown, enough to tell nodes apart in a dump but not the
        // whole id.
        std::snprintf(piece, sizeof piece, " uid=%02x%02x%02x%02x", id->ids[2], id->ids[3], id->ids[4], id->ids[5]);
        add(piece);
    }
    knl_n2id__ent_t e;
    for (uint32_t off = 0; knl_n2id__entry(id, off, &e); off = knl_n2id__next(&e))
        if (e.proto != knl_net_uniq) {
            std::snprintf(piece, sizeof piece, " %u:%s", (unsigned)e.proto, knl_net_dotted_decimal(e.val, e.len));
            add(piece);
        }
    return buf;
}

// ---- the unique id ------------------------------------------------------------------

zeb_status_t knl_net_load_unique_id(uint8_t out[KNL_NET_UNIQ_LEN])
{
    // Decided once: a node's identity must not change while a process runs.
    if (!knl_n2id__uid_done) {
        // Set before the attempt, so that a failure is not tried again either.
        knl_n2id__uid_done = true;
        knl_n2id__uid_sts = knl_n2id__uid_from_file(knl_n2id__uid);
    }
    // On failure out is filled with zeros, a value that a good file never holds. A caller that
    // wants just the status passes NULL.
    if (out != nullptr) {
        if (zeb_sts_ok(knl_n2id__uid_sts))
            std::memcpy(out, knl_n2id__uid, KNL_NET_UNIQ_LEN);
        else
            std::memset(out, 0, KNL_NET_UNIQ_LEN);
    }
    return knl_n2id__uid_sts;
}

// ---- the name-id cache ----------------------------------------------------------------

knl_node_id_name_t *create_nid(uint32_t protocol, const uint8_t *address, uint32_t len, const char *name)
{
    // Returns the cache entry for this protocol, address and name, making it if need be. No
    // address means a negative entry, the record that the name did not resolve. The entry belongs
    // to the cache and goes away with a flush or, when negative, on expiry.
    knl_n2id_first_call();
    if (name == nullptr)
        name = "";
    if (address == nullptr)
        len = 0;
    uint32_t p = knl_n2id__norm(protocol, address, len);
    char dec[256], hex[256];
    std::snprintf(dec, sizeof dec, "%s", knl_net_dotted_decimal(address, len));
    std::snprintf(hex, sizeof hex, "%s", knl_net_dotted_hex(address, len));

    uint32_t ctx = 0;
    // Protocol, address text and name without regard to case form the key, so the same triple is
    // not stored twice.
    for (knl_node_id_name_t *e = knl_n2id__next_entry(&ctx); e != nullptr; e = knl_n2id__next_entry(&ctx))
        if ((uint32_t)e->protocol == p && std::strcmp(e->node_id, dec) == 0 && utl_str_equal_nocase(e->node_name, name)) {
            ZEB_TRACE(env_sbs_knl, "Already have NID for '%s', protocol %d", name, (int)p);
            // An expired negative entry is given a new term, because the caller has just seen the
            // name fail again. One still in force keeps its old time, so repeated calls do not
            // prolong it.
            if (len == 0 && e->neg_expires <= knl_n2id__clock())
                e->neg_expires = knl_n2id__neg_expiry();
            return e;
        }
    if (len > 0)
        knl_n2id__drop_negatives(p, name);

    size_t nl = std::strlen(name) + 1, dl = std::strlen(dec) + 1, hl = std::strlen(hex) + 1;
    auto *texts = static_cast<char *>(RDM_MALLOC(env_sbs_knl, nl + dl + hl));
    if (texts == nullptr)
        return nullptr;
    auto *e = static_cast<knl_node_id_name_t *>(RDM_CREATE(env_sbs_knl, nullptr, knl_dt_node_id_name));
    if (e == nullptr) {
        RDM_FREE(env_sbs_knl, texts);
        return nullptr;
    }
    knl_n2id__entries++;
    env_node_counter_add(&env_get_node_counters()->knlnet_name_id_cache_entries, 1);
    ZEB_TRACE(env_sbs_knl, "creating name-id cache entry for node %s, protocol %d, id %s", name, (int)p, dec);
    e->protocol = static_cast<knl_net_proto_t>(p);
    e->node_name = texts;
    e->node_id = texts + nl;
    e->node_id_hex = texts + nl + dl;
    std::memcpy(e->node_name, name, nl);
    std::memcpy(e->node_id, dec, dl);
    std::memcpy(e->node_id_hex, hex, hl);
    e->neg_expires = len == 0 ? knl_n2id__neg_expiry() : 0;
    // Comes last, because the grouping compares the protocol and texts just filled in.
    knl_n2id__link_to_cached_id(e, address, len);
    return e;
}

int get_all_cached_ids_for_name(uint32_t protocol, knl_net_full_id_t *id, const char *name)
{
    knl_n2id_first_call();
    if (name == nullptr)
        name = "";
    bool found = false;
    // Read once, so that all entries of this walk are judged by the same moment.
    const int64_t now = knl_n2id__clock();
    uint32_t ctx = 0;
    for (knl_node_id_name_t *e = knl_n2id__next_entry(&ctx); e != nullptr; e = knl_n2id__next_entry(&ctx)) {
        if (!knl_n2id__same_kind((uint32_t)e->protocol, protocol) || !utl_str_equal_nocase(e->node_name, name))
            continue;
        // While it is in force a negative entry counts as found but adds no address. The caller
        // then skips the resolver and ends up with an empty result.
        if (knl_n2id__negative(e)) {
            if (e->neg_expires <= now) {
                // A name that did not resolve is asked again after a while.
                ZEB_TRACE(env_sbs_knl, "negative name-id cache entry expired for node %s, protocol %d", name,
                          (int)e->protocol);
                knl_n2id__delete_entry(e);
                continue;
            }
            found = true;
            continue;
        }
        uint8_t b[80];
        // The address is kept as text and turned back into bytes here. It is stored under the
        // entry's own protocol, so a request for 4 can add an entry of 5.
        uint32_t n = undotted_decimal(e->node_id, b, sizeof b);
        if (n > 0 && id != nullptr)
            (void)knl_net_append_id(id, (uint32_t)e->protocol, b, n, name);
        found = true;
    }
    env_node_counters_t *c = env_get_node_counters();
    knl_n2id__count(knl_n2id__n2id_ctrs, protocol, found);
    if (!found) {
        knl_n2id__note_miss(c->knlnet_n2id_last_cache_miss, &c->knlnet_n2id_last_miss_time, name);
        ZEB_TRACE(env_sbs_knl, "name-id cache entry not yet found for node %s, protocol %d", name, (int)protocol);
    }
    return found ? 1 : 0;
}

int get_all_cached_names_for_id(const uint8_t *address, uint32_t protocol, uint32_t len, char *buf, uint32_t size)
{
    // A negative entry has no address, so an empty one finds nothing.
    if (address == nullptr || len == 0 || buf == nullptr)
        return 0;
    knl_n2id_first_call();
    // Normalized like the stored entries, so a caller may pass 4 or 5 for an NSAP and still find
    // it.
    uint32_t p = knl_n2id__norm(protocol, address, len);
    char dec[256];
    std::snprintf(dec, sizeof dec, "%s", knl_net_dotted_decimal(address, len));
    bool found = false;
    uint32_t ctx = 0;
    for (knl_node_id_name_t *e = knl_n2id__next_entry(&ctx); e != nullptr; e = knl_n2id__next_entry(&ctx))
        if ((uint32_t)e->protocol == p && std::strcmp(e->node_id, dec) == 0) {
            // Adds to the names already in buf and does not clear it. The result is 1 even when
            // the name was already there or did not fit.
            knl_n2id__add_name(buf, size, e->node_name);
            ZEB_TRACE(env_sbs_knl, "found name-id cache entry by id for node %s, protocol %d, id %s", e->node_name,
                      (int)p, dec);
            found = true;
        }
    env_node_counters_t *c = env_get_node_counters();
    knl_n2id__count(knl_n2id__id2n_ctrs, p, found);
    if (!found) {
        knl_n2id__note_miss(c->knlnet_id2n_last_cache_miss, &c->knlnet_id2n_last_miss_time, dec);
        ZEB_TRACE(env_sbs_knl, "name-id cache entry not yet found for id %s, protocol %d", dec, (int)p);
    }
    return found ? 1 : 0;
}

void knl_flush_name_cache(void)
{
    knl_n2id_first_call();
    uint32_t ctx = 0;
    // Entries go through knl_n2id__delete_entry, which also frees their texts and takes them off
    // both counts. The identities have no separate texts and are deleted directly after that.
    for (knl_node_id_name_t *e = knl_n2id__next_entry(&ctx); e != nullptr; e = knl_n2id__next_entry(&ctx))
        knl_n2id__delete_entry(e);
    ctx = 0;
    for (auto *cid = static_cast<knl_net_full_id_t *>(rdm_find(nullptr, knl_dt_net_full_id, &ctx)); cid != nullptr;
         cid = static_cast<knl_net_full_id_t *>(rdm_find(nullptr, knl_dt_net_full_id, &ctx)))
        RDM_DELETE(env_sbs_knl, cid);
    ZEB_TRACE(env_sbs_knl, "name-id cache flushed");
}

uint32_t knl_net_name_cache_count(void)
{
    return knl_n2id__entries;
}

// ---- address texts ---------------------------------------------------------------------

const char *knl_net_dotted_decimal(const uint8_t *value, uint32_t len)
{
    return knl_n2id__dotted(knl_n2id__dec_buf, value, len, false);
}

const char *knl_net_dotted_hex(const uint8_t *value, uint32_t len)
{
    return knl_n2id__dotted(knl_n2id__hex_buf, value, len, true);
}

uint32_t undotted_decimal(const char *text, uint8_t *buf, uint32_t buflen)
{
    uint32_t bidx = 0;
    if (text == nullptr || text[0] == '\0' || buf == nullptr || buflen == 0)
        return 0;
    const char *numstr = text;
    for (;;) {
        uint32_t next_unsigned = 0;
        while (*numstr >= '0' && *numstr <= '9') {
            next_unsigned = next_unsigned * 10 + (uint32_t)(*numstr - '0');
            // Checked after each digit, so the sum cannot grow far enough to overflow.
            KNL_ASSERT(next_unsigned < 256);
            numstr++;
        }
        // Keeps the last byte of the buffer unused: with the 80 bytes of
        // get_all_cached_ids_for_name at most 79 values are taken.
        KNL_ASSERT(bidx < buflen - 1);
        buf[bidx++] = (uint8_t)next_unsigned;
        if (*numstr == '\0')
            return bidx;
        KNL_ASSERT(*numstr == '.');
        numstr++;
    }
}

// ---- Ulvorn node data ---------------------------------------------------------------------

int knlnet__cache_local_node_data(void)
{
    knl_n2id_first_call();
    const char *n = knl_ulv_getnodename();
    if (n == nullptr) {
        ZEB_TRACE(env_sbs_knl, "knlnet__cache_local_node_data: Ulvorn socket library missing");
        return 0;
    }
    if (n[0] == '\0') {
        ZEB_TRACE(env_sbs_knl, "knlnet__cache_local_node_data: Ulvorn not started");
        return 0;
    }
    // The protocol's address record of the local node is not offered by
    // this platform's node services: no local node.
    ZEB_TRACE(env_sbs_knl, "knlnet__cache_local_node_data: no local Ulvorn address for %s", n);
    return 0;
}

const knl_ulv_nodeent_t *knlnet__get_node_by_name(const char *name)
{
    if (name == nullptr)
        return nullptr;
    if (knl_n2id__ulv_have_local && utl_str_equal_nocase(name, knl_n2id__ulv_name))
        return &knl_n2id__ulv_local;
    return knl_ulv_getnodebyname(name);
}

// ---- tests ------------------------------------------------------------------------------------

#ifdef ZEB_FAULT_INJECTION
void knl_n2id_test_set_resolver(knl_n2id_fwd_t fwd, knl_n2id_rev_t rev)
{
    // NULL brings back the system's resolver. Answers cached from the previous one stay until the
    // cache is flushed.
    knl_n2id__fwd = fwd != nullptr ? fwd : knl_n2id__sys_fwd;
    knl_n2id__rev = rev != nullptr ? rev : knl_n2id__sys_rev;
}

void knl_n2id_test_set_hostname(const char *name)
{
    knl_n2id__test_host_set = name != nullptr;
    std::snprintf(knl_n2id__test_host, sizeof knl_n2id__test_host, "%s", name != nullptr ? name : "");
}

void knl_n2id_test_set_clock(int64_t (*clock)(void))
{
    knl_n2id__clock = clock != nullptr ? clock : knl_n2id__sys_clock;
}

void knl_n2id_test_reset(void)
{
    // Clears what was learned about the node and its peers. The resolver, clock and host name set
    // by the functions above stay in place, as does the quiet-loopback switch.
    knl_flush_name_cache();
    knl_n2id__have_host = false;
    knl_n2id__loopback = false;
    // The next call of knl_net_load_unique_id goes to the file again, as a new process would.
    knl_n2id__uid_done = false;
    knl_n2id__ulv_have_local = false;
}
#endif
