// The journal locks taken by the journal commands, and this process's
// record of the journals it has open.  The full access manager (lock
// protocol, standby, hand-over) builds on these same resources.
#include "jnl/jam.h"
#include "jnl/jam_int.h"

#include "knl/knl.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"

#include <cstdio>
#include <cstring>

namespace {

// Open journals of this process: one slot per journal node, with the
// number of channels open on it.  As many as the journal's channel table.
constexpr uint32_t jam__max_open = 100;
struct jam__open_slot_t {
    knl_net_full_id_t node;
    uint32_t channels;
};
jam__open_slot_t jam__open[jam__max_open];

const knl_net_full_id_t *jam__node_or_own(const knl_net_full_id_t *node, knl_net_full_id_t *own)
{
    if (node != nullptr)
        return node;
    knl_net_get_my_full_id(own);
    return own;
}

// "zeb_jam_<o|s>_<NODE>"; the kernel refuses names that are not plain
// [A-Za-z0-9_$.-], so a strange node name fails the lock, never a path.
zeb_status_t jam__resource(const knl_net_full_id_t *node, char kind, char *buf, size_t size)
{
    char name[256];
    knl_node_id_to_name(node, name, sizeof name);
    int n = std::snprintf(buf, size, "zeb_jam_%c_%s", kind, name);
    if (n < 0 || (size_t)n >= size || (size_t)n >= KNL_LOCK_RESOURCE_SIZE) {
        ZEB_TRACE(env_sbs_jam, "journal lock name for \"%s\" does not fit", name);
        return ZEB_STS_FATAL(ZEB_STS_INVBCKENDNAMARG);
    }
    return ZEB_STS_OK;
}

zeb_status_t jam__owner_shared(const knl_net_full_id_t *node, knl_lksb_t *owner)
{
    char res[KNL_LOCK_RESOURCE_SIZE + 64];
    *owner = knl_lksb_t{};
    owner->type = JAM_OWNER_LOCK_TYPE;
    knl_init_lock(owner, "");
    zeb_status_t s = jam__resource(node, 'o', res, sizeof res);
    if (!zeb_sts_ok(s))
        return s;
    knl_init_lock(owner, res);
    s = knl_get_cluster_lock(owner, 0, 0, 0, 0);
    ZEB_TRACE(env_sbs_jam, "owner lock %s shared: %08x", res, (unsigned)s);
    return s;
}

bool jam__holds(const knl_lksb_t *lksb)
{
    return lksb->ui32lockid != KNL_LOCK_NO_HANDLE || lksb->ui32doorbellid != KNL_LOCK_NO_HANDLE;
}

} // namespace

extern "C" zeb_status_t jam_grab_owner_lock(const knl_net_full_id_t *node, knl_lksb_t *owner)
{
    knl_net_full_id_t own;
    return jam__owner_shared(jam__node_or_own(node, &own), owner);
}

extern "C" zeb_status_t jam_grab_jnl_lock(const knl_net_full_id_t *node, knl_lksb_t *owner, knl_lksb_t *standby)
{
    knl_net_full_id_t own;
    node = jam__node_or_own(node, &own);
    *standby = knl_lksb_t{};
    standby->type = JAM_STANDBY_LOCK_TYPE;
    knl_init_lock(standby, "");
    zeb_status_t s = jam__owner_shared(node, owner);
    // Without the owner lock the caller gives up at once: taking the
    // standby lock as well would leave it held with nobody to free it.
    if (!zeb_sts_ok(s))
        return s;
    char res[KNL_LOCK_RESOURCE_SIZE + 64];
    zeb_status_t r = jam__resource(node, 's', res, sizeof res);
    if (zeb_sts_ok(r)) {
        knl_init_lock(standby, res);
        r = knl_get_cluster_lock(standby, 1, 0, 0, 1);
    }
    if (!zeb_sts_ok(r))
        KNL_DIED_DOING("knl_get_cluster_lock(standby)", r);
    ZEB_TRACE(env_sbs_jam, "standby lock %s exclusive: %08x", res, (unsigned)r);
    return s;
}

extern "C" zeb_status_t jam_grab_owner_lock_exclusive(const knl_net_full_id_t *node, knl_lksb_t *owner, int wait)
{
    knl_net_full_id_t own;
    node = jam__node_or_own(node, &own);
    char res[KNL_LOCK_RESOURCE_SIZE + 64];
    *owner = knl_lksb_t{};
    owner->type = JAM_OWNER_LOCK_TYPE;
    knl_init_lock(owner, "");
    zeb_status_t s = jam__resource(node, 'o', res, sizeof res);
    if (!zeb_sts_ok(s))
        return s;
    knl_init_lock(owner, res);
    s = knl_get_cluster_lock(owner, 1, 0, 0, wait != 0 ? 1 : 0);
    ZEB_TRACE(env_sbs_jam, "owner lock %s exclusive: %08x", res, (unsigned)s);
    return s;
}

extern "C" zeb_status_t jam_free_jnl_locks(knl_lksb_t *owner, knl_lksb_t *standby)
{
    zeb_status_t s = ZEB_STS_OK;
    owner->block_rel_req = 0;
    standby->block_rel_req = 0;
    if (jam__holds(owner))
        s = knl_free_node_lock(owner);
    if (jam__holds(standby))
        s = knl_free_node_lock(standby);
    return s;
}

extern "C" zeb_bool_t jam_jnl_is_open_here(const knl_net_full_id_t *node)
{
    knl_net_full_id_t own;
    node = jam__node_or_own(node, &own);
    for (const jam__open_slot_t &o : jam__open)
        if (o.channels != 0 && knl_net_compare_ids(&o.node, node) == KNL_NET_ID_SAME)
            return 1;
    // In the ACP the manager may have asked its users to open it already.
    return jam__acp_has_jnl_open(node) ? 1 : 0;
}

extern "C" void jam__note_jnl_open(const knl_net_full_id_t *node, int open)
{
    knl_net_full_id_t own;
    node = jam__node_or_own(node, &own);
    jam__open_slot_t *free_slot = nullptr;
    for (jam__open_slot_t &o : jam__open) {
        if (o.channels == 0) {
            if (free_slot == nullptr)
                free_slot = &o;
            continue;
        }
        if (knl_net_compare_ids(&o.node, node) == KNL_NET_ID_SAME) {
            o.channels += open ? 1 : -1;
            return;
        }
    }
    if (open && free_slot != nullptr) {
        std::memcpy(&free_slot->node, node, sizeof *node);
        free_slot->channels = 1;
    }
}
