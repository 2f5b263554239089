// A router's routing by key against std::map holding the same bounds, in
// the same run.  100,000 key ranges of one unsigned 32-bit segment are
// declared in key order, each with an elected primary:
//   rsc_gettxdst   rsc_gettxdst of a transaction's first message (the
//                  facility's partition block found, the length checked,
//                  one descent of the key-range tree, the primary's node and
//                  krid written, the counters counted, the state's status),
//                  against std::map::upper_bound on the low bounds, a check
//                  of the high bound and the same outputs read from the
//                  same blocks.
// The keys are a fixed pseudo-random sequence over the whole span (one in
// five falls between ranges), the same for both sides; every answer is
// checked once before timing.  The process acts as an ACP in a root of its
// own under /tmp.
#include "bench_common.h"

#include "testnode.h"

#include "ncf/ncf.h"
#include "ncf/qrm.h"
#include "rsc/rsc.h"
#include "rsc/rsc_int.h"
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/rdm.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_ranges = 100000;
constexpr uint32_t k_keys = 8192;

uint32_t low_of(uint32_t i) { return i * 10; }
uint32_t high_of(uint32_t i) { return i * 10 + 7; } // gaps of two keys between ranges

struct answer_t {
    ncf_ndb_t *pri;
    uint32_t pri_krid;
    ncf_ndb_t *shd;
    uint32_t shd_krid;
};

typedef std::map<uint32_t, std::pair<uint32_t, const rsc_krb_t *>> map_t;

// The map's look-up as a router would do it with a sorted map of low
// bounds: the same key read from the message, the same outputs.
zeb_status_t map_route(const map_t &m, const uint8_t *data, uint32_t len, answer_t *a)
{
    if (len < 4)
        return ZEB_STS_FATAL(ZEB_STS_INVTXBUFLEN);
    uint32_t key;
    std::memcpy(&key, data, 4);
    auto it = m.upper_bound(key);
    if (it == m.begin())
        return ZEB_STS_FATAL(ZEB_STS_NODSTFND);
    --it;
    if (key > it->second.first)
        return ZEB_STS_FATAL(ZEB_STS_NODSTFND);
    const rsc_krb_t *krb = it->second.second;
    if (krb->krb_pri_act_bpsbptr == nullptr)
        return ZEB_STS_FATAL(ZEB_STS_NODSTFND);
    a->pri = krb->krb_pri_act_bpsbptr->bpsb_ndbptr;
    a->pri_krid = krb->krb_pri_act_bpsbptr->bpsb_krid;
    a->shd = krb->krb_sec_act_bpsbptr != nullptr ? krb->krb_sec_act_bpsbptr->bpsb_ndbptr : nullptr;
    a->shd_krid = krb->krb_sec_act_bpsbptr != nullptr ? krb->krb_sec_act_bpsbptr->bpsb_krid : 0;
    return krb->krb_sts == rsc_kr_active ? ZEB_STS_OK : ZEB_STS_FATAL(ZEB_STS_NODSTFND);
}

bool acp_setup(std::string *root_out, std::string *why)
{
    std::string root = zeb_testnode_make_root("bench_rte");
    *root_out = root;
    if (root.empty()) {
        *why = "no node root";
        return false;
    }
    setenv("ZEB_DIRECTORY", root.c_str(), 1);
    env_all_first_calls();
    env_set_process_role(env_role_acp);
    (void)env_prm_create_space();
    if (env_prm_set_parameter(env_prm_scope_group, RSC_PARTITION_PARAM, "256") != ZEB_STS_OK) {
        *why = "the partition parameter could not be set";
        return false;
    }
    if (ncf_db_define_types() != ZEB_STS_OK || rsc_first_call() != ZEB_STS_OK || qrm_first_call() != ZEB_STS_OK ||
        rsc_startup() != ZEB_STS_OK) {
        *why = "the partition subsystem did not start";
        return false;
    }
    return true;
}

} // namespace

int main()
{
    static const zeb_bench_case_t c = {"rsc_gettxdst", ZEB_BENCH_COST, 2.0};
    std::string root, why;
    if (!acp_setup(&root, &why)) {
        zeb_bench_fail(c.name, why.c_str());
        if (!root.empty())
            (void)zeb_testnode_run({"/bin/rm", "-rf", root});
        return zeb_bench_exit();
    }

    // The facility block of the node network stands alone here: routing
    // reads only its counters, and the partition block names it.
    auto fdb = std::make_unique<ncf_fdb_t>();
    std::memset(fdb.get(), 0, sizeof(ncf_fdb_t));
    auto *fad = static_cast<rsc_fad_t *>(RDM_CREATE(env_sbs_rsc, rsc_g_roots.fad_hdr, rsc_dt_fad));
    std::memset(fad, 0, sizeof *fad);
    fad->fad_facid = fdb.get();
    fad->fad_flags = rsc_fad_tr;
    fad->fad_key_arch = (int32_t)DDC_ARCH_OWN;
    rsc_ksd_t ksd;
    std::memcpy(ksd.ksd_blid, "ksd", 4);
    ksd.ksd_dtyp = DDC_DTYPE_UL;
    ksd.ksd_length = 4;
    ksd.ksd_offset = 0;
    fad->fad_tr_nr_keysegs = 1;
    fad->fad_tr_ksdarradr = &ksd;
    fad->fad_minmsglen = 4;

    // Key-range blocks and their primaries as plain arrays: routing follows
    // the pointers, it does not look the records up.
    std::vector<rsc_krb_t> krbs(k_ranges);
    std::vector<rsc_bpsb_t> bpsbs(k_ranges);
    std::vector<ncf_ndb_t> nodes(4);
    std::vector<rsc_node_list_t *> lists(k_ranges);
    map_t map;
    for (uint32_t i = 0; i < k_ranges; i++) {
        uint32_t lo = low_of(i), hi = high_of(i);
        uint32_t count = 0;
        rsc_krb_t *ex = nullptr;
        std::memset(&krbs[i], 0, sizeof krbs[i]);
        std::memset(&bpsbs[i], 0, sizeof bpsbs[i]);
        bpsbs[i].bpsb_ndbptr = &nodes[i % 4];
        bpsbs[i].bpsb_krid = 0x01000000u + i;
        krbs[i].krb_sts = rsc_kr_active;
        krbs[i].krb_pri_act_bpsbptr = &bpsbs[i];
        if (rsc_create_node_list(1, &ksd, &ksd, &lo, &hi, 1, &lists[i], &count) != ZEB_STS_OK || count != 1 ||
            rsc_krt_insert_nodes(&fad->fad_krbroot, 1, &ksd, lists[i], 1, &krbs[i], &ex) != ZEB_STS_OK) {
            zeb_bench_fail(c.name, "the ranges could not be declared");
            return zeb_bench_exit();
        }
        map.emplace_hint(map.end(), lo, std::make_pair(hi, &krbs[i]));
    }
    std::printf("  tree height: %u (%u ranges declared in key order)\n", rsc_krt_height(fad->fad_krbroot),
                k_ranges);

    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> any(0, k_ranges * 10 - 1);
    std::vector<uint32_t> keys(k_keys);
    for (uint32_t &k : keys)
        k = any(rng);
    for (uint32_t &k : keys) {
        answer_t a{}, b{};
        const uint8_t *m = reinterpret_cast<const uint8_t *>(&k);
        zeb_status_t s1 = rsc_gettxdst(fdb.get(), m, 4, &a.pri, &a.pri_krid, &a.shd, &a.shd_krid, nullptr);
        zeb_status_t s2 = map_route(map, m, 4, &b);
        if (s1 != s2 || (s1 == ZEB_STS_OK && (a.pri != b.pri || a.pri_krid != b.pri_krid || a.shd != b.shd))) {
            zeb_bench_fail(c.name, "rsc_gettxdst and the map disagree");
            return zeb_bench_exit();
        }
    }

    auto subject = [&](uint64_t n) {
        answer_t a{};
        double t0 = zeb_bench_cpu_now();
        for (uint64_t i = 0; i < n; i++) {
            const uint8_t *m = reinterpret_cast<const uint8_t *>(&keys[i % k_keys]);
            zeb_bench_keep(rsc_gettxdst(fdb.get(), m, 4, &a.pri, &a.pri_krid, &a.shd, &a.shd_krid, nullptr));
            zeb_bench_keep(a.pri);
        }
        return zeb_bench_cpu_now() - t0;
    };
    auto baseline = [&](uint64_t n) {
        answer_t a{};
        double t0 = zeb_bench_cpu_now();
        for (uint64_t i = 0; i < n; i++) {
            const uint8_t *m = reinterpret_cast<const uint8_t *>(&keys[i % k_keys]);
            zeb_bench_keep(map_route(map, m, 4, &a));
            zeb_bench_keep(a.pri);
        }
        return zeb_bench_cpu_now() - t0;
    };
    zeb_bench_compare(c, baseline, subject);

    rsc_krt_clear(&fad->fad_krbroot);
    for (rsc_node_list_t *l : lists)
        rsc_free_node_list(l, 1);
    fad->fad_tr_ksdarradr = nullptr;
    RDM_DELETE(env_sbs_rsc, fad);
    (void)zeb_testnode_run({"/bin/rm", "-rf", root});
    return zeb_bench_exit();
}
