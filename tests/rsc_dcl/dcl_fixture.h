// Channel declaration in a process acting as the ACP: open and close
// requests built as an application's library builds them, handed to the
// handlers as the local message layer posts them, and the answers to the
// application captured where they would leave for it.
#ifndef ZEB_TESTS_RSC_DCL_DCL_FIXTURE_H
#define ZEB_TESTS_RSC_DCL_DCL_FIXTURE_H

#include "../rsc/rsc_fixture.h"

#include "api/api.h"
#include "crm/crm.h"
#include "knl/ipc.h"

#include <initializer_list>
#include <vector>

namespace rsc_dcl_test {

using namespace rsc_test;

struct seg_t {
    uint32_t type; // 0 signed, 1 unsigned, 2 string
    uint32_t len;
    uint32_t off;
};

// An open request laid out as the library lays it out: 748 bytes, the
// descriptors, the low bounds, the high bounds.
struct open_req_t {
    uint32_t pid = 4242;
    uint32_t ipchdl = 4242;
    uint32_t chan = 1;
    uint32_t flags = RSC_OPE_SERVER;
    std::string fac = "DCLFAC";
    std::string access = "acc";
    std::string prtnam;
    std::string rmname;
    uint8_t log_id[16] = {};
    std::vector<seg_t> segs;
    std::vector<uint8_t> low, high;

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> m(RSC_OREQ_FIXED_LEN, 0);
        put(m, RSC_OREQ_PID, pid);
        put(m, RSC_OREQ_IPCHDL, ipchdl);
        put(m, RSC_OREQ_CHAN, chan);
        put(m, RSC_OREQ_FLAGS, flags);
        std::memcpy(&m[RSC_OREQ_FACNAM], fac.c_str(), std::min<size_t>(fac.size(), 31));
        std::memcpy(&m[RSC_OREQ_ACCESS], access.c_str(), std::min<size_t>(access.size(), 31));
        std::memcpy(&m[RSC_OREQ_PRTNAM], prtnam.c_str(), std::min<size_t>(prtnam.size(), 63));
        std::memcpy(&m[RSC_OREQ_RMNAME], rmname.c_str(), std::min<size_t>(rmname.size(), 31));
        std::memcpy(&m[RSC_OREQ_DTX_LOG_ID], log_id, 16);
        put(m, RSC_OREQ_NR_KEYSEGS, (uint32_t)segs.size());
        for (const seg_t &s : segs) {
            size_t at = m.size();
            m.resize(at + 12);
            put(m, at, s.type);
            put(m, at + 4, s.len);
            put(m, at + 8, s.off);
        }
        m.insert(m.end(), low.begin(), low.end());
        m.insert(m.end(), high.begin(), high.end());
        return m;
    }
    static void put(std::vector<uint8_t> &m, size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            m[at + i] = (uint8_t)(v >> (8 * i));
    }
};

// A server of one 4-byte unsigned segment over [lo, hi].
inline open_req_t server(uint32_t lo, uint32_t hi, const char *prtnam = "")
{
    open_req_t o;
    o.segs = {{RSC_OREQ_KEYSEG_UNSIGNED, 4, 0}};
    o.low.resize(4);
    o.high.resize(4);
    std::memcpy(o.low.data(), &lo, 4);
    std::memcpy(o.high.data(), &hi, 4);
    o.prtnam = prtnam;
    return o;
}

inline open_req_t requester()
{
    open_req_t o;
    o.flags = RSC_OPE_CLIENT;
    return o;
}

// The same open with more flags (and another access string).
inline open_req_t with(open_req_t o, uint32_t add_flags, const char *access = nullptr)
{
    o.flags |= add_flags;
    if (access != nullptr)
        o.access = access;
    return o;
}

inline open_req_t on_fac(open_req_t o, const char *fac)
{
    o.fac = fac;
    return o;
}

inline open_req_t second_proc(open_req_t o)
{
    o.pid = o.ipchdl = 4243;
    return o;
}

// One message to an application, as captured.
struct answer_t {
    uint32_t ipchdl;
    uint32_t msgtype;
    uint32_t chan;
    uint32_t fac_id;
    zeb_status_t sts;
};

inline std::vector<answer_t> &answers()
{
    static std::vector<answer_t> v;
    return v;
}

inline void capture(uint32_t ipchdl, const void *msg, uint32_t len)
{
    api_acp2app_msg_t h{};
    if (len < sizeof h)
        return;
    std::memcpy(&h, msg, sizeof h);
    zeb_status_t sts = 0;
    if (len >= API_STATUS_MSG_LEN)
        std::memcpy(&sts, static_cast<const uint8_t *>(msg) + 64, 4);
    answers().push_back({ipchdl, h.msgtype, h.chan, h.fac_id, sts});
}

class RscDclTest : public RscTest {
protected:
    ncf_fdb_t *fac = nullptr;
    rsc_fad_t *fad = nullptr;

    void SetUp() override
    {
        RscTest::SetUp();
        api_test_set_capture(capture);
        answers().clear();
        crm_test_clear_call_log();
        fac = make_fac("DCLFAC", NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE);
        fad = rsc_find_fad(fac);
    }
    void TearDown() override
    {
        // Every process of a test goes, so no counter block outlives it;
        // replayed opens run first, or they would declare after the loss.
        // A loss can end a rundown whose parked opens then run: twice.
        for (int round = 0; round < 2; round++) {
            dispatch();
            for (uint32_t h : {4242u, 4243u, 4244u}) {
                int32_t id = (int32_t)h;
                rsc_hdl_ipc_lost(env_sbs_ipc, IPC_K_LOST, &id, sizeof id);
            }
        }
        dispatch();
        api_test_set_capture(nullptr);
        RscTest::TearDown();
    }
    static ncf_fdb_t *make_fac(const char *name, uint32_t roles)
    {
        ncf_fdb_t *f = ncf_add_facility(name, "selfnode", roles, 0, 0);
        EXPECT_NE(f, nullptr);
        f->fdb_status |= ncf_fdb_st_started;
        event(ncf_ev_facility_up, ncf_get_own_ndb(), f);
        rsc_fad_t *fad = rsc_find_fad(f);
        EXPECT_NE(fad, nullptr);
        fad->fad_flags |= rsc_fad_jnl_up; // the history has been read
        return f;
    }
    static void open(const open_req_t &o)
    {
        std::vector<uint8_t> m = o.bytes();
        deliver(o.flags & RSC_OPE_CLIENT ? API_EVT_REQ2ACP_OPEN : API_EVT_SRV2ACP_OPEN, m);
    }
    // The body arrives in a block of exactly its length, so that the
    // sanitizer build sees any read beyond it.
    static void deliver(uint32_t evt, const std::vector<uint8_t> &m)
    {
        std::vector<uint8_t> exact(m);
        exact.shrink_to_fit();
        void *p = exact.empty() ? nullptr : exact.data();
        if (evt == API_EVT_REQ2ACP_OPEN)
            rsc_r_declare(env_sbs_api, evt, p, (uint32_t)exact.size());
        else
            rsc_s_declare(env_sbs_api, evt, p, (uint32_t)exact.size());
    }
    static void close(uint32_t ipchdl, uint32_t chan, uint32_t facid, uint32_t evt = API_EVT_SRV2ACP_CLOSE)
    {
        std::vector<uint8_t> m(RSC_CREQ_LEN, 0);
        open_req_t::put(m, 0, ipchdl);
        open_req_t::put(m, RSC_CREQ_IPCHDL, ipchdl);
        open_req_t::put(m, RSC_CREQ_CHAN, chan);
        open_req_t::put(m, RSC_CREQ_FACID, facid);
        rsc_undeclare(env_sbs_api, evt, m.data(), (uint32_t)m.size());
    }
    static int parked(void *parent)
    {
        return count_children(parent, rsc_dt_ppb_actnq);
    }
    int dpbs(bool server) const
    {
        void *hdr = rdm_first(fad, server ? rsc_dt_srv_dpb_hdr : rsc_dt_req_dpb_hdr);
        return count_children(hdr, rsc_dt_dpb);
    }
    std::vector<rsc_ppb_t *> partitions() const
    {
        std::vector<rsc_ppb_t *> v;
        uint32_t ctx = 0;
        while (rsc_ppb_t *p = rsc_next_ppb(fad, &ctx))
            v.push_back(p);
        return v;
    }
    // The last answer, or a closed message with status 0 when there is none.
    static answer_t last()
    {
        return answers().empty() ? answer_t{0, 0, 0, 0, 0} : answers().back();
    }

    // The declaration blocks (rsc_dpb.cpp), the answers to applications
    // and the partition blocks (rsc_ppb.cpp) come from their own modules;
    // in a tree where those are still stand-ins the tests that need them
    // say so and skip.
    static bool partition_modules_built()
    {
        static int built = -1;
        if (built < 0) {
            std::vector<answer_t> saved = answers();
            answers().clear();
            rsc_return_declare_status(1, 1, nullptr, ZEB_STS_NOSUCHFAC, nullptr, 1);
            bool answered = !answers().empty();
            answers() = saved;
            rsc_krd_t krd{};
            std::vector<uint8_t> m = server(1, 2).bytes();
            bool krd_ok = zeb_sts_ok(rsc_fill_krd(&krd, m.data(), (uint32_t)m.size()));
            if (krd_ok)
                rsc__DestroyKrd(&krd);
            built = answered && krd_ok ? 1 : 0;
        }
        return built == 1;
    }
};

// The engine's calls so far, when its stand-ins record them (an empty
// text from stand-ins that do not).
inline std::string engine_calls()
{
    return crm_test_call_log();
}

#define NEEDS_PARTITION_MODULES()                                                                       \
    do {                                                                                                \
        if (!partition_modules_built())                                                                 \
            GTEST_SKIP() << "declaration blocks, partitions or answers to applications are stand-ins here"; \
    } while (0)

} // namespace rsc_dcl_test

#endif
