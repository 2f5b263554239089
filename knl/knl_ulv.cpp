// The Ulvorn transport on a platform without the protocol family.
//
// Every entry answers the way the real one answers when the protocol is
// not loaded, so the callers need no platform test of their own: the
// network first call drops Ulvorn from the preference slots, listeners and
// connects over Ulvorn are refused, and name resolution skips the Ulvorn
// step.
#include "knl/knl_ulv.h"

#include "knl/knl_int.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

bool knl_ulv__probed;
bool knl_ulv__loaded;

constexpr zeb_status_t knl_ulv__refused = ZEB_STS_FATAL(KNL_STS_REFUSED);

} // namespace

int load_gza(void)
{
    if (knl_ulv__probed)
        return knl_ulv__loaded ? 1 : 0;
    knl_ulv__probed = true;
    // The protocol enumeration finds no Ulvorn provider: not loaded.
    ZEB_TRACE(env_sbs_knl, "NET:WSAEnumProtocols() Ulvorn not found");
    knl_ulv__loaded = false;
    env_get_node_counters()->knlnet_gza_enabled = 0;
    return 0;
}

int knl_net_gza_loaded(void)
{
    return knl_ulv__loaded ? 1 : 0;
}

zeb_status_t knl_net_init_gza(IO_HANDLE *io)
{
    (void)io;
    env_node_counter_add(&env_get_node_counters()->knlnet_init_gza, 1);
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_init_gza Connection failed due to GZA not enabled");
    return knl_ulv__refused;
}

zeb_status_t knl_connect_gza(IO_HANDLE *io)
{
    env_node_counter_add(&env_get_node_counters()->knlnet_connect_gza, 1);
    if (io != nullptr)
        io->prot = knl_net_phv;
    ZEB_TRACE(env_sbs_knl, "NET: Connection failed due to GZA not enabled");
    return knl_ulv__refused;
}

int32_t knl_net_connect_ind_gza(IO_HANDLE *io, IO_HANDLE *listener, int32_t *read_connect_data)
{
    (void)io;
    if (read_connect_data != nullptr)
        *read_connect_data = 0;
    ZEB_TRACE(env_sbs_knl, "NET: %d knl_net_connect_ind_gza: no Ulvorn listener",
              listener != nullptr ? (int)listener->sd : -1);
    return -1;
}

void knl_net_gza_crdy(uint32_t sbs, uint32_t evtcod, void *data, uint32_t len)
{
    (void)sbs;
    (void)len;
    ZEB_TRACE(env_sbs_knl, "NET:knl_net_gza_crdy %p %u", data, (unsigned)evtcod);
}

void dump_TRACE(int32_t count, const void *data, int32_t width, const char *title)
{
    if (data == nullptr || count <= 0)
        return;
    int32_t n = count < 40 ? count : 40;
    int32_t w = width > 0 && width <= 40 ? width : 16;
    const auto *b = static_cast<const unsigned char *>(data);
    ZEB_TRACE(env_sbs_knl, "%s", title != nullptr ? title : "");
    ZEB_TRACE(env_sbs_knl, "FROM PID: %d SIZE %d (MAX 40 BYTES)", (int)getpid(), (int)count);
    for (int32_t row = 0; row < n; row += w) {
        char hex[40 * 4 + 1] = "";
        char chr[40 * 4 + 1] = "";
        size_t hl = 0, cl = 0;
        for (int32_t i = row; i < n && i < row + w; i++) {
            hl += (size_t)std::snprintf(hex + hl, sizeof hex - hl, "%4x", (unsigned)b[i]);
            int c = b[i] >= 0x20 && b[i] < 0x7F ? b[i] : '.';
            cl += (size_t)std::snprintf(chr + cl, sizeof chr - cl, "   %c", c);
        }
        ZEB_TRACE(env_sbs_knl, "%s", hex);
        ZEB_TRACE(env_sbs_knl, "%s", chr);
    }
}

int knl_net_gza_probe_filter(void *exception_info)
{
    (void)exception_info;
    return 1;
}

const char *knl_ulv_getnodename(void)
{
    return nullptr;
}

const knl_ulv_nodeent_t *knl_ulv_getnodebyname(const char *name)
{
    (void)name;
    return nullptr;
}

const knl_ulv_nodeent_t *knl_ulv_getnodebyaddr(const uint8_t *addr, int32_t len, int32_t family)
{
    (void)addr;
    (void)len;
    (void)family;
    return nullptr;
}

#ifdef ZEB_FAULT_INJECTION
void knl_ulv_test_reset(void)
{
    knl_ulv__probed = false;
    knl_ulv__loaded = false;
}
#endif
