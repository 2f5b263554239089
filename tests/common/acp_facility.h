// Defining a facility in a process that has become its node's ACP, the way
// the command language's ADD FACILITY will: the database's definitions
// (own node first), then the configuration dispatch with the 88-byte NCF
// messages of facility add and role add.  Header only, so that programs
// that already link the product (the benchmarks, test roles) need no
// further library.  The node whose address is this node's is the own node,
// so every ACP of a set-up can be given the same list.
#ifndef ZEB_TESTS_COMMON_ACP_FACILITY_H
#define ZEB_TESTS_COMMON_ACP_FACILITY_H

#include "ncf/ncf.h"
#include "ncf/ncf_msg.h"

#include <cstdint>
#include <string>
#include <vector>

struct zeb_acp_node_arg_t {
    std::string name;
    uint32_t roles; // NCF_ROLE_FE 1, router 2, back end 4
};

inline zeb_status_t zeb_acp_define_facility(const std::string &fac, const std::vector<zeb_acp_node_arg_t> &nodes)
{
    std::string own;
    uint32_t own_roles = 0;
    std::vector<ncf_adr_t> ids(nodes.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        // A link template (a name with "*", "%" or "?") names no address:
        // it admits the incoming nodes whose names it matches.
        if (ncf_is_template_name(nodes[i].name.c_str()))
            continue;
        zeb_status_t sts = ncf_resolve_node_name(nodes[i].name.c_str(), &ids[i]);
        if (zeb_sts_failed(sts))
            return sts;
        if (own.empty() && ncf_is_own_node_id(&ids[i])) {
            own = nodes[i].name;
            own_roles = nodes[i].roles;
        }
    }
    if (own.empty())
        return NCF_STS_E_NOSUCHNOD;
    ncf_fdb_t *p_fdb = ncf_add_facility(fac.c_str(), own.c_str(), own_roles, own_roles, 0);
    if (p_fdb == nullptr)
        return NCF_STS_E_NOSUCHFAC;
    std::vector<ncf_ndb_t *> ndbs(nodes.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        bool tmpl = ncf_is_template_name(nodes[i].name.c_str()) != 0;
        ndbs[i] = ncf_add_node_to_facility(p_fdb, nodes[i].name.c_str(), tmpl ? nullptr : &ids[i], nodes[i].roles);
        if (ndbs[i] == nullptr)
            return NCF_STS_E_NOSUCHNOD;
    }
    ncf_msg_t add{};
    add.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_add};
    ncf_cfg_dispatch(ncf_get_own_ndb(), p_fdb, &add);
    for (size_t i = 0; i < nodes.size(); i++)
        for (uint32_t bit = 0; bit < 3; bit++)
            if (nodes[i].roles & (1u << bit)) {
                ncf_msg_t role{};
                role.ncf_msg_hdr = {NCF_MSG_TYPE, (uint8_t)(ncf_k_add_fe + bit)};
                ncf_cfg_dispatch(ndbs[i], p_fdb, &role);
            }
    return ZEB_STS_OK;
}

// Deleting a facility, or one role of a node in it, the way the command
// language's DELETE commands will: the 88-byte NCF message of the change
// through the configuration dispatch.  role: NCF_ROLE_FE, _TR or _BE.
inline zeb_status_t zeb_acp_delete_facility(const std::string &fac)
{
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac.c_str());
    if (p_fdb == nullptr)
        return NCF_STS_E_NOSUCHFAC;
    ncf_msg_t del{};
    del.ncf_msg_hdr = {NCF_MSG_TYPE, ncf_k_fac_del};
    ncf_cfg_dispatch(ncf_get_own_ndb(), p_fdb, &del);
    return ZEB_STS_OK;
}

inline zeb_status_t zeb_acp_delete_role(const std::string &fac, const std::string &node, uint32_t role)
{
    ncf_fdb_t *p_fdb = ncf_find_fdb_by_name(fac.c_str());
    if (p_fdb == nullptr)
        return NCF_STS_E_NOSUCHFAC;
    ncf_ndb_t *p_ndb = ncf__get_node_ptr_in_ndb(node.c_str());
    if (p_ndb == nullptr || ncf_get_fac(p_ndb, p_fdb) == nullptr)
        return NCF_STS_E_NOSUCHNOD;
    uint8_t subtype = role == NCF_ROLE_FE ? ncf_k_del_fe : role == NCF_ROLE_TR ? ncf_k_del_tr : ncf_k_del_be;
    ncf_msg_t del{};
    del.ncf_msg_hdr = {NCF_MSG_TYPE, subtype};
    ncf_cfg_dispatch(p_ndb, p_fdb, &del);
    return ZEB_STS_OK;
}

#endif
