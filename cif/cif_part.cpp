/* CREATE PARTITION, DELETE PARTITION and SET PARTITION (command server).

   The three act through the application interface exactly as a server
   program would: CREATE and DELETE open a special channel whose open
   request asks the ACP's partition subsystem to create or delete the
   partition, SET sends a set-information request for one partition.  The
   API answers at once only for what it checks itself; the ACP's answer
   comes later on the channel, so the call is held (cif_apichan.h) with
   the command's request, and the held call's completion prints the
   ACP's status and sends the final reply.  (Owner of this file: the
   commands listed; see cif/README.md, "Partition commands".) */
#include "cif/cif_part.h"

#include "cif/cdu.h"
#include "cif/cif_apichan.h"
#include "cif/cif_apiverbs.h"
#include "cif/cif_cli.h"
#include "cif/cif_command.h"
#include "cif/cif_out.h"
#include "cif/cif_road.h"
#include "runtime/utl.h"
#include "zeb/zeb.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- reading the command ------------------------------------------------------------

// The next value of a label ("" when it has none, is negated or absent).
std::string cifpart__value(const char *label)
{
    char value[CDU_VALUE_SIZE] = "";
    zeb_status_t s = cdu_get_value(label, value);
    return s == CDU_STS_PRESENT || s == CDU_STS_DEFAULTED ? std::string(value) : std::string();
}

bool cifpart__given(const char *label)
{
    return cdu_present(label) == CDU_STS_PRESENT;
}

bool cifpart__negated(const char *label)
{
    return cdu_present(label) == CDU_STS_NEGATED;
}

void cifpart__copy(char *dst, size_t size, const std::string &src)
{
    if (size == 0)
        return;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

std::string cifpart__upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- the JSTREAM list ----------------------------------------------------------------

struct cif_jstream_part_list_t {
    std::string p_fac_name;
    std::string p_part_name;
    bool is_jstream;
};

std::vector<cif_jstream_part_list_t> &cifpart__jstreams()
{
    static std::vector<cif_jstream_part_list_t> list;
    return list;
}

bool cifpart__same(const std::string &a, const char *b)
{
    return utl_str_equal_nocase(a.c_str(), b) != 0;
}

void cifpart__add_jstream(const char *facility, const char *partition)
{
    if (cifpart__is_jstream(facility, partition) != 0)
        return;
    cifpart__jstreams().push_back({facility, partition, true});
}

void cifpart__remove_jstream(const char *facility, const char *partition)
{
    auto &list = cifpart__jstreams();
    for (auto it = list.begin(); it != list.end();) {
        if (cifpart__same(it->p_fac_name, facility) && cifpart__same(it->p_part_name, partition))
            it = list.erase(it);
        else
            ++it;
    }
}

// ---- the held call ------------------------------------------------------------------------

char *cifpart__dup(const char *text)
{
    size_t n = std::strlen(text);
    auto *p = static_cast<char *>(std::malloc(n + 1));
    if (p != nullptr)
        std::memcpy(p, text, n + 1);
    return p;
}

// The channel word of a held partition or set-information call: the
// channel and a 0 that ends the list.
uint32_t *cifpart__channel_word(zeb_channel_t channel)
{
    auto *w = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
    if (w != nullptr)
        w[0] = static_cast<uint32_t>(channel);
    return w;
}

// Holds the call until the ACP answers on the channel.
void cifpart__hold(cif_routine_t routine, zeb_channel_t channel, uint32_t flags, const char *facility,
                   const char *partition, uint32_t set_object)
{
    cif_zeb_receiver_t *held = nullptr;
    if (zeb_sts_failed(cifapi_remember_waiter(&held, routine)) || held == nullptr) {
        // No request to answer later (the command is the process's own):
        // the ACP's answer goes nowhere, so the channel goes now.
        (void)zeb_close_channel(channel, 1);
        return;
    }
    held->channel_list_ptr = cifpart__channel_word(channel);
    held->channel_id = static_cast<uint32_t>(channel);
    held->aflags = flags;
    held->timoutms = -1;
    held->facility_name = cifpart__dup(facility);
    held->partition_name = partition != nullptr ? cifpart__dup(partition) : nullptr;
    held->set_object = set_object;
}

// Opens the special channel of a create or delete: the given segments,
// then the partition segment, always last.  False when the API refused
// the open at once (its status signalled).
bool cifpart__open_partition_channel(const char *facility, std::vector<zeb_keyseg_t> segs, const char *partition,
                                     uint32_t flags, cif_routine_t routine)
{
    zeb_keyseg_t p{};
    p.type = zeb_keyseg_partition;
    p.low = partition;
    p.high = nullptr;
    segs.push_back(p);
    zeb_channel_t channel = 0;
    zeb_status_t s = zeb_open_channel(&channel, flags, facility, nullptr, nullptr, nullptr,
                                      static_cast<uint32_t>(segs.size()), segs.data());
    if (zeb_sts_failed(s)) {
        (void)cif_signal(s);
        return false;
    }
    cifpart__hold(routine, channel, flags & ZEB_OPE_XA_MANAGED, facility, nullptr, 0);
    return true;
}

constexpr size_t cifpart__name_size = 2048;

} // namespace

// ---- the partition name ---------------------------------------------------------------------

void cifpart_get_partition_name(char *facility, size_t facility_size, char *partition, size_t partition_size)
{
    if (facility_size > 0)
        facility[0] = '\0';
    if (partition_size > 0)
        partition[0] = '\0';
    zeb_status_t p = cdu_present("PARTITION_NAME");
    if (p != CDU_STS_PRESENT && p != CDU_STS_DEFAULTED)
        return;
    std::string value = cifpart__value("PARTITION_NAME");
    if (value.empty())
        return;
    size_t colon = value.find(':');
    if (colon != std::string::npos) {
        cifpart__copy(facility, facility_size, value.substr(0, colon));
        cifpart__copy(partition, partition_size, value.substr(colon + 1));
        return;
    }
    cifpart__copy(partition, partition_size, value);
    zeb_status_t f = cdu_present("FACILITY_NAME");
    if (f == CDU_STS_PRESENT || f == CDU_STS_DEFAULTED)
        cifpart__copy(facility, facility_size, cifpart__value("FACILITY_NAME"));
}

int cifpart__is_jstream(const char *facility, const char *partition)
{
    for (const cif_jstream_part_list_t &e : cifpart__jstreams())
        if (e.is_jstream && cifpart__same(e.p_fac_name, facility) && cifpart__same(e.p_part_name, partition))
            return 1;
    return 0;
}

// ---- CREATE PARTITION -------------------------------------------------------------------------

void cifpart_create_partition(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    char facility[cifpart__name_size];
    char partition[cifpart__name_size];
    cifpart_get_partition_name(facility, sizeof facility, partition, sizeof partition);

    uint32_t flags = ZEB_OPE_CREATE_PARTITION;
    if (cifpart__negated("STANDBY"))
        flags |= ZEB_OPE_NO_STANDBY;
    if (cifpart__negated("CONCURRENT"))
        flags |= ZEB_OPE_NO_CONCURRENT;
    if (cifpart__given("SHADOW"))
        flags |= ZEB_OPE_SHADOW;
    if (cifpart__given("STRICT_ORDERING"))
        flags |= ZEB_OPE_STRICT_ORDER;
    if (cifpart__negated("RECOVERY"))
        flags |= ZEB_OPE_NO_RECOVERY;

    const bool jstream = cifpart__given("JSTREAM");
    if (jstream)
        cifpart__add_jstream(facility, partition);

    // The key segments of /KEY1 to /KEY9 (their bounds are the reader's,
    // freed once the open call has been made).
    zeb_keyseg_t read[CIFAPI_MAX_KEY_SEGMENTS] = {};
    const uint32_t nread = cifapi_get_key_segments(read, jstream ? 1 : 0);
    if (cifcomserv_latest_error_failed()) {
        cifapi_free_key_segments(read, nread);
        if (jstream)
            cifpart__remove_jstream(facility, partition);
        return;
    }
    std::vector<zeb_keyseg_t> segs(read, read + nread);
    // Without /KEYn the whole unsigned 4-byte range at offset 0.
    static const uint32_t default_low = 0;
    static const uint32_t default_high = 4294967295u;
    if (segs.empty()) {
        zeb_keyseg_t seg{};
        seg.type = zeb_keyseg_unsigned;
        seg.length = 4;
        seg.offset = 0;
        seg.low = &default_low;
        seg.high = &default_high;
        segs.push_back(seg);
    }

    // A resource manager or data source puts the partition under XA
    // control: the name goes in a segment of its own.
    std::string rmname;
    const bool datasource = cifpart__given("DATASOURCE");
    const bool named_rm = cifpart__given("RM") || cifpart__given("RESOURCE_MANAGER") || datasource;
    if (named_rm) {
        if (cifpart__given("RM"))
            rmname = cifpart__value("RM");
        if (cifpart__given("RESOURCE_MANAGER"))
            rmname = cifpart__value("RESOURCE_MANAGER");
        if (datasource)
            rmname = cifpart__value("DATASOURCE");
        if (rmname.empty() || rmname.size() >= 32) {
            cifapi_free_key_segments(read, nread);
            (void)cif_signal(ZEB_STS_INVRMNAME);
            return;
        }
        zeb_keyseg_t rm{};
        rm.type = zeb_keyseg_rmname;
        rm.length = 0;
        rm.offset = datasource && cifpart__is_jstream(facility, partition) != 0 ? 2 : 0;
        rm.low = rmname.c_str();
        rm.high = nullptr;
        segs.push_back(rm);
        flags |= ZEB_OPE_XA_MANAGED;
    }
    (void)cifpart__open_partition_channel(facility, segs, partition, flags, cifapiarn_create_partition);
    cifapi_free_key_segments(read, nread);
}

// ---- DELETE PARTITION -------------------------------------------------------------------------

void cifpart_delete_partition(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    char facility[cifpart__name_size];
    char partition[cifpart__name_size];
    cifpart_get_partition_name(facility, sizeof facility, partition, sizeof partition);
    // The entry goes once the request is on its way; a delete the API
    // refused at once leaves it.
    if (cifpart__open_partition_channel(facility, {}, partition, ZEB_OPE_DELETE_PARTITION,
                                        cifapiarn_delete_partition))
        cifpart__remove_jstream(facility, partition);
}

// ---- SET PARTITION -------------------------------------------------------------------------------

void cifpart_set_partition(void)
{
    cif_set_latest_status(ZEB_STS_OK);
    char facility[cifpart__name_size];
    char partition[cifpart__name_size];
    cifpart_get_partition_name(facility, sizeof facility, partition, sizeof partition);
    const zeb_set_item_t selection[] = {{21, facility}, {51, partition}, {ZEB_SET_ITEM_END, nullptr}};

    // Item values live until the call has been made.
    uint32_t commands[3] = {0, 0, 0};
    uint32_t retry_count = 0;
    uint32_t timeout_s = 0;
    uint32_t policy = 0;
    std::string priority;
    std::vector<zeb_set_item_t> items;

    // Commands of the partition (`zeb_partition_state_t`): one item for
    // each group given.
    if (cifpart__given("SHADOW") || cifpart__negated("SHADOW")) {
        commands[0] = cifpart__given("SHADOW") ? 7u : 8u;
        items.push_back({52, &commands[0]});
    }
    if (cifpart__given("RESTART_RECOVERY") || cifpart__given("IGNORE_RECOVERY")) {
        commands[1] = cifpart__given("IGNORE_RECOVERY") ? 6u : 5u;
        items.push_back({52, &commands[1]});
    }
    if (cifpart__given("SUSPEND") || cifpart__negated("SUSPEND") || cifpart__given("RESUME")) {
        commands[2] = cifpart__given("SUSPEND") ? 3u : 4u;
        items.push_back({52, &commands[2]});
    }
    if (cifpart__given("RECOVERY_RETRY_COUNT")) {
        // The reader takes the qualifier's value itself: a value is read
        // once, and a second read finds none (the default then went out
        // in place of what was typed).
        retry_count = cifcli_get_uns32("RECOVERY_RETRY_COUNT", 0, 4294967295u, 0, nullptr, 4);
        if (cifcomserv_latest_error_failed())
            return;
        items.push_back({53, &retry_count});
    }
    if (cifpart__given("TIMEOUT_S")) {
        timeout_s = cifcli_get_uns32("TIMEOUT_S", 0, 4294967295u, 300, nullptr, 4);
        if (cifcomserv_latest_error_failed())
            return;
        items.push_back({54, &timeout_s});
    }
    // /SERVER_TIMEOUT is accepted and not used.
    if (cifpart__given("FAILOVER_POLICY")) {
        std::string v = cifpart__upper(cifpart__value("FAILOVER_POLICY"));
        bool known = true;
        if (v.rfind('C', 0) == 0)
            policy = 2;
        else if (v.rfind("SH", 0) == 0)
            policy = 1;
        else if (v.rfind("ST", 0) == 0)
            policy = 0;
        else
            known = false;
        if (known)
            items.push_back({55, &policy});
    }
    if (cifpart__given("PRIORITY_LIST")) {
        char value[CDU_VALUE_SIZE];
        while (cdu_get_value("PRIORITY_LIST", value) != CDU_STS_ABSENT) {
            if (value[0] == '\0')
                continue;
            if (!priority.empty())
                priority += ",";
            priority += value;
        }
        if (!priority.empty())
            items.push_back({56, priority.c_str()});
    }
    items.push_back({ZEB_SET_ITEM_END, nullptr});

    zeb_channel_t channel = 0;
    zeb_status_t s = zeb_set_info(&channel, 0, 0, ZEB_PARTITION_OBJECT, selection, items.data());
    if (zeb_sts_failed(s)) {
        (void)cif_signal(s);
        return;
    }
    cifpart__hold(cifapiarn_set_info, channel, 0, facility, partition, 1);
}

// ---- verb routines -------------------------------------------------------------------------------

zeb_status_t cifverb_create_partition(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifpart_create_partition, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_delete_partition(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifpart_delete_partition, CIF_MODE_DIRECT, 0));
    return cif_latest_status();
}

zeb_status_t cifverb_set_partition(void)
{
    cif_set_latest_status(perform_in(CIF_PLACE_SERVER, cifpart_set_partition, CIF_MODE_LOCKED, 0));
    return cif_latest_status();
}
