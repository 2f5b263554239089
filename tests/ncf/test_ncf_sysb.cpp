// The system browser's gathering on a back end, with the messages between
// ACPs captured and forged by hand: the gather request it sends, the
// router's answer it merges (and the ones it must not trust), and a
// router's own answer to a request.
#include "ncf_fixture.h"

#include "api/api_rqif.h"
#include "ncf/ncf_msg.h"

#include <algorithm>
#include <set>

namespace {

using ncf_test::NcfTest;

struct sent_t {
    ncf_qxt_t which;
    std::vector<ncf_ndb_t *> nodes;
    std::vector<uint8_t> msg;
};
std::vector<sent_t> g_sent;
int g_new_data = 0;

zeb_status_t capture(ncf_qxt_t which, ncf_ndb_t *const *nodes, const void *msg, uint32_t len, void *, ncf_fdb_t *,
                     int32_t)
{
    sent_t s{which, {}, {}};
    for (ncf_ndb_t *const *n = nodes; n != nullptr && *n != nullptr; n++)
        s.nodes.push_back(*n);
    s.msg.assign(static_cast<const uint8_t *>(msg), static_cast<const uint8_t *>(msg) + len);
    g_sent.push_back(s);
    return ZEB_STS_OK;
}

void on_new_data(void)
{
    g_new_data++;
}

// A message of the browser: the header (separators given as six
// characters) and the text; nul false leaves its NUL out.
std::vector<uint8_t> sysb(uint32_t type, uint32_t seq, uint32_t cpl, uint32_t last, const std::string &text,
                          const char *seps = "/^|~%&", bool nul = true)
{
    ncf_sysb_msg_t h{};
    h.hdr_typ = 94;
    h.hdr_subtyp = 31;
    h.sysbrowser_version = 1;
    h.tr_sysbrowser_version = 1;
    h.msg_type = type;
    h.data_cpl = cpl;
    h.is_last_packet = last;
    h.seq_nr = seq;
    std::memcpy(&h.entry_separator, seps, 6);
    h.unused4 = '(';
    h.unused5 = ')';
    std::vector<uint8_t> m(sizeof h + text.size() + (nul ? 1 : 0), 0);
    std::memcpy(m.data(), &h, sizeof h);
    std::memcpy(m.data() + sizeof h, text.data(), text.size());
    return m;
}

void collect(const char *data, uint32_t len, void *user)
{
    std::string row;
    for (const char *p = data; p < data + len; p += std::strlen(p) + 1)
        row += std::string(row.empty() ? "" : "|") + p;
    static_cast<std::vector<std::string> *>(user)->push_back(row);
}

std::vector<std::string> rows(const char *cls, const char *items)
{
    std::vector<std::string> v;
    EXPECT_EQ(apirqif_answer_in_acp(cls, "", "", items, collect, &v), ZEB_STS_OK);
    std::sort(v.begin(), v.end());
    return v;
}

std::string dump(uint32_t kind)
{
    std::string t;
    ncfsysb_dump(kind, [](const char *text, void *user) { *static_cast<std::string *>(user) += text; }, &t);
    return t;
}

std::vector<std::string> reasons()
{
    std::vector<std::string> v;
    uint32_t ctx = 0;
    while (const char *r = ncfsysb_next_icpl_reason(&ctx))
        v.emplace_back(r);
    return v;
}

class NcfSysbTest : public NcfTest {
protected:
    ncf_fdb_t *fac = nullptr;
    ncf_ndb_t *alpha = nullptr;

    void SetUp() override
    {
        NcfTest::SetUp();
        static bool once = false;
        if (!once) {
            once = true;
            ncfsysb_define_types();
            apirqif_first_call();
            ncf_initialize_system_browser();
        }
        ncfsysb_set_new_data_handler(on_new_data);
        ncf_dlg_test_set_hooks(capture, nullptr);
        g_sent.clear();
        g_new_data = 0;
        // The own node is a back end of FAC1; alpha its router, linked.
        fac = ncf_add_facility("FAC1", "selfnode", NCF_ROLE_BE, 0, 0);
        ASSERT_NE(fac, nullptr);
        fac->fdb_status |= ncf_fdb_st_started;
        alpha = add_node_to(fac, "alpha", NCF_ROLE_TR);
        ASSERT_NE(alpha, nullptr);
        alpha->ndb_vers = 60000000;
        ncf_fac_t *f = ncf_get_fac(alpha, fac);
        f->fac_reasons |= ncf_rsn_betrlnk;
        f->fac_event_bits |= ncf_fev_be_zeb_gain;
    }
    void TearDown() override
    {
        ncf_dlg_test_set_hooks(nullptr, nullptr);
        ncfsysb_set_new_data_handler(nullptr);
        NcfTest::TearDown();
    }
    uint32_t seq_of_request()
    {
        uint32_t seq = 0;
        std::memcpy(&seq, g_sent.at(0).msg.data() + 24, 4);
        return seq;
    }
    void deliver(const std::vector<uint8_t> &m, ncf_ndb_t *from)
    {
        std::vector<uint8_t> copy = m;
        EXPECT_EQ(ncf_hdl_sysb_msg(nullptr, copy.data(), (uint32_t)copy.size(), from, fac), ZEB_STS_OK);
    }
};

// The address text of a node, as the browser writes it.
std::string ids_of(const ncf_ndb_t *n)
{
    char **protos = nullptr, **addrs = nullptr;
    uint32_t count = 0;
    knl_net_id_list_addresses(n->ndb_idp, &protos, &addrs, &count);
    std::string t;
    for (uint32_t i = 0; i < count; i++)
        t += std::string(i > 0 ? "\\^" : "") + protos[i] + "\\^" + addrs[i];
    knl_net_id_free_address_lists(protos, addrs);
    return t;
}

// A node item of a router's answer: name, address text, roles, cluster,
// os, version, browser version, partitions; then the problems.
std::string item(const std::string &name, const std::string &addr, const std::string &roles,
                 const std::string &os, const std::string &ptns, const std::string &problems)
{
    return name + "\\/" + addr + "\\/" + roles + "\\/\\/" + os + "\\/\\/1\\/" + ptns + "\\&" + problems;
}

TEST_F(NcfSysbTest, TheBackEndAsksItsRouterAndMergesItsAnswer)
{
    ASSERT_EQ(ncf_update_gcs_gfl_data(), ZEB_STS_OK);
    // One 37-byte gather request to alpha; the cycle waits for it.
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].which, ncf_qxt_sysb_gather);
    EXPECT_EQ(g_sent[0].nodes, std::vector<ncf_ndb_t *>{alpha});
    ASSERT_EQ(g_sent[0].msg.size(), 37u);
    EXPECT_EQ(g_sent[0].msg[1], 31);
    EXPECT_EQ(g_sent[0].msg[12], ncf_gather_data);
    EXPECT_EQ(g_new_data, 0);
    const uint32_t seq = seq_of_request();

    // What must not be trusted changes nothing: a text without its NUL,
    // an answer of another cycle, an unknown type.
    deliver(sysb(ncf_send_data, seq, 1, 1, "FAC1\\%", "/^|~%&", false), alpha);
    deliver(sysb(ncf_send_data, seq + 7, 1, 1, "FAC1\\%"), alpha);
    deliver(sysb(9, seq, 1, 1, "FAC1\\%"), alpha);
    EXPECT_EQ(g_new_data, 0);

    // A first packet, with '#' for its entry separator: the front end
    // gamma (connected), the back end beta whose router link is missing,
    // and a node item of seven fields.
    std::string beta = item("beta", "1\\^10.0.0.2", "NO CON\\^NO \\^YESDIS", "", "P1\\^12\\^id1\\^\\^\\^P1b\\^3\\^id1\\^\\^",
                            "DISK\\^WARNING\\^almost, full");
    // The entry separator of this sender is '#': "\#" stands for "\/".
    std::string hashed = "FAC1\\%gamma\\#1\\^10.0.0.3\\#YESCON\\^NO \\^NO CON\\#\\#Orl64\\#\\#1\\#\\&";
    hashed += "\\|x\\#1\\^10.0.0.9\\#YES\\^NO \\^NO \\#\\#\\#\\#\\&";
    deliver(sysb(ncf_send_data, seq, 1, 0, hashed, "#^|~%&"), alpha);
    EXPECT_EQ(g_new_data, 0);
    // The last packet: beta, and alpha as the router reports itself.
    deliver(sysb(ncf_send_data, seq, 0, 1,
                 "FAC1\\%" + beta + "\\|" + item("alpha", ids_of(alpha), "NO CON\\^YES\\^NO CON", "", "", "")),
            alpha);
    EXPECT_EQ(g_new_data, 1);

    EXPECT_EQ(rows("gfl", "gfl_name"), std::vector<std::string>{"FAC1"});
    EXPECT_EQ(rows("gcs", "gcs_uid,gcs_connected,gcs_os,gpt_ptn,gpt_id,gst_name,gst_mesg"),
              (std::vector<std::string>{
                  "FAC1alpharouter|ncf_disconn|Data not available|||*CONNECT*|This router is not connected to "
                  "backend beta.",
                  "FAC1betabackend|ncf_disconn|Data not available|P1|id1|DISK,*CONNECT*|almost  full,This backend "
                  "is not connected to router alpha.",
                  "FAC1gammafrontend|ncf_conn|Orl64||||",
                  "FAC1selfnodebackend|ncf_conn|Data not available||||",
              }));
    EXPECT_FALSE(ncfsysb_is_data_complete());
    EXPECT_EQ(reasons(), (std::vector<std::string>{
                             "Router alpha sent malformed data for facility FAC1. The facility has malformed node "
                             "configuration information. If the problem persists then contact the appropriate "
                             "support personnel.",
                             "Router alpha in facility FAC1 sent incomplete data.",
                         }));

    // A late packet of the ended cycle is ignored.
    deliver(sysb(ncf_send_data, seq, 1, 1, "FAC1\\%" + item("delta", "1\\^10.0.0.4", "YESCON\\^NO \\^NO CON", "",
                                                               "", "")),
            alpha);
    EXPECT_EQ(g_new_data, 1);
    EXPECT_EQ(rows("gcs", "gcs_uid").size(), 4u);
}

// A router's partition fields are taken five parts at a time: an
// incomplete last group is dropped, a state that is no number reads as 0,
// and a second back end's partition of an id already named in the
// facility is shown under the first name.
TEST_F(NcfSysbTest, PartitionFieldsOfARouterAreTakenInWholeGroups)
{
    ASSERT_EQ(ncf_update_gcs_gfl_data(), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    const std::string con = "NO CON\\^NO \\^YESCON";
    deliver(sysb(ncf_send_data, seq_of_request(), 1, 1,
                 "FAC1\\%" + item("beta", "1\\^10.0.0.2", con, "", "P1\\^12\\^id1\\^\\^\\^P2\\^1", "") + "\\|" +
                     item("delta", "1\\^10.0.0.4", con, "", "Q\\^x\\^idq\\^\\^\\^Other\\^13\\^id1\\^\\^", "")),
            alpha);
    EXPECT_EQ(g_new_data, 1);
    EXPECT_EQ(rows("gcs", "gcs_node,gpt_ptn,gpt_id,gpt_state"),
              (std::vector<std::string>{"alpha|||", "beta|P1|id1|ncf_ps_active",
                                        "delta|Q,P1|idq,id1|ncf_ps_wt_tr_ok,ncf_ps_pri_act",
                                        "selfnode|||"}));
    EXPECT_TRUE(ncfsysb_is_data_complete());
}

// Without a linked router the cycle ends at once: the own entry and the
// router are disconnected, each with its "*CONNECT*" problem, and the data
// say why they are incomplete.
TEST_F(NcfSysbTest, AnUnlinkedRouterEndsTheCycleAtOnce)
{
    ncf_get_fac(alpha, fac)->fac_reasons = 0;
    ASSERT_EQ(ncf_update_gcs_gfl_data(), ZEB_STS_OK);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(g_new_data, 1);
    EXPECT_EQ(rows("gcs", "gcs_uid,gcs_connected,gst_mesg,severity"),
              (std::vector<std::string>{
                  "FAC1alpharouter|ncf_disconn|This router is not connected to backend selfnode.|ERROR",
                  "FAC1selfnodebackend|ncf_disconn|This backend is not connected to router alpha.|ERROR"}));
    EXPECT_EQ(reasons(), std::vector<std::string>{"The requesting node selfnode has a disconnected link with  "
                                                  "router alpha. Hence the requesting node could not gather all "
                                                  "of the requested information."});
    // The back-end dump writes the same records in full; a kind that is
    // neither dump writes nothing.
    EXPECT_EQ(dump(1), "\n    Dump of System Browser Backend Data\n  ======================================"
                       "\n    GFL:\n      FAC1"
                       "\n\n    GCS:"
                       "\n\n      UID:   FAC1selfnodebackend\n      NODE:  selfnode\n      FAC:   FAC1"
                       "\n      ROLE:  backend\n      CLUST: \n      PARTITIONS:\n      STATUS PROBLEMS:"
                       "\n        NAME:*CONNECT*\n        SEV: ERROR"
                       "\n        MSG: This backend is not connected to router alpha."
                       "\n\n      UID:   FAC1alpharouter\n      NODE:  alpha\n      FAC:   FAC1"
                       "\n      ROLE:  router\n      CLUST: \n      PARTITIONS:\n      STATUS PROBLEMS:"
                       "\n        NAME:*CONNECT*\n        SEV: ERROR"
                       "\n        MSG: This router is not connected to backend selfnode."
                       "\n");
    EXPECT_EQ(dump(2), "");
    // The router dump walks the facility's node blocks (alpha's alone
    // here), each ending its line: no problem reports are kept, so no
    // node is named.
    EXPECT_EQ(dump(0), "\n    Dump of System Browser Router Data\n  ======================================"
                       "\n  FACILITY: FAC1\n\n");
}

// A router answers a gather request with every node of the facility, in
// one last packet that echoes the request's cycle.
TEST_F(NcfSysbTest, ARouterAnswersWithEveryNodeOfTheFacility)
{
    ASSERT_NE(add_node_to(fac, "selfnode", NCF_ROLE_BE), nullptr);
    deliver(sysb(ncf_gather_data, 41, 1, 1, ""), alpha);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].which, ncf_qxt_sysb_answer);
    EXPECT_EQ(g_sent[0].nodes, std::vector<ncf_ndb_t *>{alpha});
    const std::vector<uint8_t> &m = g_sent[0].msg;
    ASSERT_GT(m.size(), 37u);
    ncf_sysb_msg_t h;
    std::memcpy(&h, m.data(), sizeof h);
    EXPECT_EQ(h.msg_type, ncf_send_data);
    EXPECT_EQ(h.seq_nr, 41u);
    EXPECT_EQ(h.is_last_packet, 1u);
    EXPECT_EQ(h.data_cpl, 1u);
    EXPECT_EQ(m.back(), 0);
    const std::string text(reinterpret_cast<const char *>(m.data()) + 36);
    EXPECT_EQ(text.rfind("FAC1\\%", 0), 0u) << text;
    EXPECT_NE(text.find("selfnode\\/"), std::string::npos) << text;
    EXPECT_NE(text.find("alpha\\/"), std::string::npos) << text;
    EXPECT_NE(text.find("NO CON\\^YES\\^NO CON"), std::string::npos) << text;
    EXPECT_EQ(alpha->ndb_cn_sysb_gather_b_recd, 37u);
}

// A router that keeps sending (packets that are never its last, distinct
// nodes, malformed items) costs a bounded number of records and reasons.
TEST_F(NcfSysbTest, AFloodingRouterIsBounded)
{
    ASSERT_EQ(ncf_update_gcs_gfl_data(), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    const uint32_t seq = seq_of_request();
    uint32_t n = 0;
    for (int p = 0; p < 14; p++) {
        std::string t = "FAC1\\%";
        for (int i = 0; i < 1500; i++, n++)
            t += (i > 0 ? "\\|" : "") + item("n" + std::to_string(n), "1\\^10." + std::to_string(n), "YESCON\\^NO \\^NO CON",
                                               "", "", "");
        deliver(sysb(ncf_send_data, seq, 1, 0, t), alpha);
    }
    std::string bad = "FAC1\\%";
    for (int i = 0; i < 100; i++)
        bad += std::string(i > 0 ? "\\|" : "") + "x" + std::to_string(i) + "\\/only\\&";
    deliver(sysb(ncf_send_data, seq, 1, 1, bad), alpha);
    EXPECT_EQ(g_new_data, 1);
    const size_t kept = rows("gcs", "gcs_uid").size();
    EXPECT_LT(kept, 16384u);
    EXPECT_GT(kept, 10000u);
    const std::vector<std::string> r = reasons();
    EXPECT_EQ(r.size(), 64u);
    EXPECT_NE(std::find(r.begin(), r.end(), "More than 16384 entries were reported; the rest are left out."), r.end());
    EXPECT_FALSE(ncfsysb_is_data_complete());
}

// With SHOW_ICONS on a cycle asks nobody and gives the sample picture,
// complete; every partition state appears once, in order, on the
// all_images_fac back ends.  Turned off, the next cycle gathers again.
TEST_F(NcfSysbTest, ShowIconsGivesTheSamplePicture)
{
    ncfsysb_set_show_icons(1);
    ASSERT_EQ(ncf_update_gcs_gfl_data(), ZEB_STS_OK);
    ncfsysb_set_show_icons(0);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(g_new_data, 1);
    EXPECT_TRUE(ncfsysb_is_data_complete());
    EXPECT_TRUE(reasons().empty());
    EXPECT_EQ(rows("gfl", "gfl_name"),
              (std::vector<std::string>{"all_images_fac", "error_facility", "fatal_facility", "good_facility",
                                        "large_facility", "typical_facility", "warning_facility"}));
    const std::vector<std::string> all = rows("gcs", "gcs_uid");
    EXPECT_EQ(all.size(), 1055u + 28u + 28u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    std::vector<std::string> states;
    std::vector<std::string> v;
    EXPECT_EQ(apirqif_answer_in_acp("gcs", "gcs_fac", "all_images_fac", "gcs_role,gcs_node,gpt_ptn,gpt_state",
                                    collect, &v),
              ZEB_STS_OK);
    for (const std::string &r : v)
        if (r.rfind("backend|", 0) == 0)
            states.push_back(r);
    ASSERT_EQ(states.size(), 18u);
    EXPECT_EQ(states.front(), "backend|a_ncf_ps_wt_tr_ok|part1|ncf_ps_wt_tr_ok");
    EXPECT_EQ(states.back(), "backend|q_ncf_ps_rundown|part1|ncf_ps_rundown");
    EXPECT_EQ(rows("gcs", "gcs_uid,gcs_os,gcs_version,gst_name,gst_mesg,severity")[0],
              "all_images_faca_good_node1frontend|DOS 1.0|ZEB (Punchcard version)|||");
    v.clear();
    EXPECT_EQ(apirqif_answer_in_acp("gcs", "gcs_node", "beryl", "gcs_uid,gst_mesg,severity", collect, &v), ZEB_STS_OK);
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<std::string>{"large_facilityberylrouter||",
                                           "typical_facilityberylfrontend|The journal is 85 percent full|error"}));

    ASSERT_EQ(ncf_update_gcs_gfl_data(), ZEB_STS_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    deliver(sysb(ncf_send_data, seq_of_request(), 1, 1, "FAC1\\%"), alpha);
    EXPECT_EQ(g_new_data, 2);
    EXPECT_EQ(rows("gfl", "gfl_name"), std::vector<std::string>{"FAC1"});
}

// A router keeps each node's last problem report: its answers carry the
// platform texts, the browser version and the problems, and its dump shows
// them.  "*ALLOK*" drops the problems but not the platform; a report of a
// newer router-side version, one without entries and one from a node of
// no node block in the facility keep nothing.
TEST_F(NcfSysbTest, ARouterKeepsTheProblemReportsOfItsNodes)
{
    ncf_ndb_t *gamma = add_node_to(fac, "gamma", NCF_ROLE_FE);
    ASSERT_NE(gamma, nullptr);
    const std::string report = "*PM*\\^WARNING\\^Linux 6.1#ZEB 5.0\\/DISK\\^ERROR\\^disk, full\\/";
    deliver(sysb(ncf_sts_change, 3, 1, 1, report), gamma);
    EXPECT_EQ(gamma->ndb_cn_sysb_sts_chg_pbs_recd, 1u);
    auto answer = [&]() {
        g_sent.clear();
        deliver(sysb(ncf_gather_data, 5, 1, 1, ""), alpha);
        EXPECT_EQ(g_sent.size(), 1u);
        return g_sent.empty() ? std::string() : std::string(reinterpret_cast<const char *>(g_sent[0].msg.data()) + 36);
    };
    const std::string gamma_head = "gamma\\/" + ids_of(gamma) + "\\/YESDIS\\^NO \\^NO CON\\/\\/"; // its link is not up
    std::string t = answer();
    EXPECT_NE(t.find(gamma_head + "Linux 6.1\\/ZEB 5.0\\/1\\/\\&DISK\\^ERROR\\^disk, full"), std::string::npos) << t;
    const std::string router_dump = dump(0);
    EXPECT_NE(router_dump.find("\n    NODE: gamma\n      OS: Linux 6.1\n      VERSION: ZEB 5.0\n      SYSBROWSER VERSION: 1"
                               "\n        PROBLEM 1: \n        NAME: DISK\n        SEVERITY: ERROR\n        MSG: disk, full\n"),
              std::string::npos)
        << router_dump;

    // Refused or empty: the report stays as it was.
    std::vector<uint8_t> newer = sysb(ncf_sts_change, 3, 1, 1, "X\\^FATAL\\^gone\\/");
    newer[8] = 2;
    deliver(newer, gamma);
    deliver(sysb(ncf_sts_change, 3, 1, 1, ""), gamma);
    ncf_fdb_t *fac2 = ncf_add_facility("FAC2", "selfnode", NCF_ROLE_BE, 0, 0);
    ASSERT_NE(fac2, nullptr);
    ncf_ndb_t *stranger = add_node_to(fac2, "delta", NCF_ROLE_FE);
    ASSERT_NE(stranger, nullptr);
    deliver(sysb(ncf_sts_change, 3, 1, 1, "Y\\^ERROR\\^m\\/"), stranger);
    t = answer();
    EXPECT_NE(t.find(gamma_head + "Linux 6.1\\/ZEB 5.0\\/1\\/\\&DISK\\^ERROR\\^disk, full"), std::string::npos) << t;
    EXPECT_EQ(t.find("delta"), std::string::npos) << t;

    deliver(sysb(ncf_sts_change, 3, 1, 1, "*ALLOK*\\^WARNING\\^\\/"), gamma);
    t = answer();
    EXPECT_NE(t.find(gamma_head + "Linux 6.1\\/ZEB 5.0\\/unknown\\/\\&"), std::string::npos) << t;
    EXPECT_EQ(t.find("DISK"), std::string::npos) << t;
}

} // namespace
