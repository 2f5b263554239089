/* What the engine sent, caught by the send capture instead of the network:
   the bytes of each message and the nodes it went to.  Shared by the
   tests of the front end, the router and its scan. */
#ifndef ZEB_TESTS_CRM_SENT_H
#define ZEB_TESTS_CRM_SENT_H

#include "crm/crm_int.h"
#include "crm/crm_msg.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

struct crm_sent_t {
    std::vector<uint8_t> bytes;
    std::vector<ncf_ndb_t *> to;
    uint8_t code() const { return bytes.empty() ? 0xFF : bytes[0]; }
    // The message as the given layout; bytes it lacks read as 0.
    template <typename M> M as() const
    {
        M m{};
        std::memcpy(&m, bytes.data(), std::min(bytes.size(), sizeof m));
        return m;
    }
    crm_msg_hdr_t hdr() const { return as<crm_msg_hdr_t>(); }
    crm_enq_msg_t enq() const { return as<crm_enq_msg_t>(); }
    crm_vote_msg_t vote() const { return as<crm_vote_msg_t>(); }
    crm_vreq_msg_t vreq() const { return as<crm_vreq_msg_t>(); }
};

inline std::vector<crm_sent_t> &crm_sent()
{
    static std::vector<crm_sent_t> v;
    return v;
}

// The captured messages of one code, in the order they were sent.
inline std::vector<crm_sent_t> crm_sent_of(uint8_t code)
{
    std::vector<crm_sent_t> v;
    for (const crm_sent_t &s : crm_sent())
        if (s.code() == code)
            v.push_back(s);
    return v;
}

// The send capture (crm_test_set_send_capture): records, sends nothing.
inline void crm_sent_capture(ncf_fdb_t *, const void *msg, uint32_t len, ncf_ndb_t *const *nodes)
{
    crm_sent_t s;
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    s.bytes.assign(b, b + len);
    for (ncf_ndb_t *const *p = nodes; p != nullptr && *p != nullptr; p++)
        s.to.push_back(*p);
    crm_sent().push_back(s);
}

#endif
