// The partition subsystem's frame in a process acting as the ACP: the
// "partition" node parameter, start-up and the facility blocks that the
// node network's events make and delete, the access hash, node-id texts
// and the SHOW dump.
#include "rsc_fixture.h"

using namespace rsc_test;

namespace {

// Each text goes through the node parameter and is read back by rsc_read_partition_param, so the
// rows cover parsing and range check together. Blanks around a number are ignored, but anything
// else after the digits refuses the whole value: " 256 " gives 256, "12abc" gives an error and not
// 12. Leading zeros do not mean octal: "00042" is 42, not 34.
TEST_F(RscTest, PartitionParameterIsANumberOfSlotsFrom1To65536)
{
    struct row_t {
        const char *value; // nullptr: not set
        zeb_status_t sts;
        uint32_t slots;
    };
    const row_t rows[] = {
        {nullptr, RSC_STS_NOPARTITION, 0},
        {"", RSC_STS_NOPARTITION, 0}, // an empty value frees the slot: not set either
        {"   ", RSC_STS_NOPARTITION, 0},
        {"0", RSC_STS_BADPARTITION, 0},
        {"65537", RSC_STS_BADPARTITION, 0},
        {"4294967297", RSC_STS_BADPARTITION, 0}, // would wrap to 1 in 32 bits
        {"99999999999999999999", RSC_STS_BADPARTITION, 0},
        {"abc", RSC_STS_BADPARTITION, 0},
        {"12abc", RSC_STS_BADPARTITION, 0},
        {"-5", RSC_STS_BADPARTITION, 0},
        {"0x10", RSC_STS_BADPARTITION, 0},
        {"1", ZEB_STS_OK, 1},
        {" 256 ", ZEB_STS_OK, 256},
        {"65535", ZEB_STS_OK, 65535},
        {"65536", ZEB_STS_OK, 65536}, // the most START ZEB /PARTITIONS takes
        {"00042", ZEB_STS_OK, 42},
    };
    for (const row_t &r : rows) {
        set_partition(r.value);
        // The 77 can only survive if the reader leaves its result alone. Refused rows expect 0, so
        // the result must be written on failure too.
        uint32_t slots = 77;
        EXPECT_EQ(rsc_read_partition_param(&slots), r.sts) << (r.value ? r.value : "(unset)");
        EXPECT_EQ(slots, r.slots) << (r.value ? r.value : "(unset)");
    }
    // The parameter is set at group scope and outlives the test, so the value the suite started
    // with is put back.
    set_partition("300");
}

TEST_F(RscTest, StartUpIsRefusedWithoutAGoodPartitionParameter)
{
    // What the suite's start-up made stays as it is when a second start-up
    // is refused: the parameter is read before anything is made.
    rsc_fad_hdr_t *roots_before = rsc_g_roots.fad_hdr;
    // The empty text takes the "not set" path and the other three the "bad value" path; both must
    // refuse the start-up with severity E.
    for (const char *bad : {"", "0", "65537", "many"}) {
        set_partition(bad);
        zeb_status_t sts = rsc_startup();
        EXPECT_TRUE(zeb_sts_failed(sts)) << bad;
        EXPECT_EQ(zeb_sts_severity(sts), (uint32_t)ZEB_SEV_E) << bad;
        // The same pointer as before shows that the refused start-up did not build a second set of
        // roots over the live one.
        EXPECT_EQ(rsc_g_roots.fad_hdr, roots_before);
        EXPECT_EQ(rsc_get_max_partition(), 300u);
    }
    set_partition("300");
    // The operator is told which value was refused.
    EXPECT_NE(read_log().find("partition is \"many\""), std::string::npos);
}

TEST_F(RscTest, StartUpSizesTheKridTableAndTheCounterArea)
{
    ASSERT_EQ(rsc_get_max_partition(), 300u);
    ASSERT_NE(rsc_g.krid_table, nullptr);
    // First, second, middle and last of the 300 entries: a free entry holds its own index.
    for (uint32_t i : {0u, 1u, 150u, 299u})
        EXPECT_EQ(rsc_g.krid_table[i], i); // free, generation 0
    // One counter record per slot and one more; nothing beyond.
    EXPECT_EQ(rsc_get_prt_counter(0), &rsc_g.prt_counters[0]);
    // Only the low 16 bits pick the record. 0x01020000 | 300 is 0x0102012C, and its low half
    // 0x012C is 300, the extra record after slots 0 to 299.
    EXPECT_EQ(rsc_get_prt_counter(0x01020000u | 300u), &rsc_g.prt_counters[300]);
    EXPECT_EQ(rsc_get_prt_counter(301), nullptr);
    EXPECT_EQ(rsc_get_prt_counter(0xFFFF), nullptr);
    // The last record is the one looked at, up to the final byte of its name, because clearing
    // that stopped one record short would show here.
    EXPECT_EQ(rsc_g.prt_counters[300].partition_id, 0u);
    EXPECT_EQ(rsc_g.prt_counters[300].image_name[63], '\0');
}

TEST_F(RscTest, FacilityUpMakesTheBlockWithItsHeadersByTheNodesRoles)
{
    struct row_t {
        const char *fac;
        uint32_t roles;
        uint32_t flags;
    };
    const row_t rows[] = {
        {"FE_ONLY", NCF_ROLE_FE, rsc_fad_fe},
        {"TR_ONLY", NCF_ROLE_TR, rsc_fad_tr},
        {"BE_ONLY", NCF_ROLE_BE, rsc_fad_be},
        {"ALL3", NCF_ROLE_FE | NCF_ROLE_TR | NCF_ROLE_BE, rsc_fad_fe | rsc_fad_tr | rsc_fad_be},
    };
    for (const row_t &r : rows) {
        ncf_fdb_t *f = ncf_add_facility(r.fac, "selfnode", r.roles, 0, 0);
        ASSERT_NE(f, nullptr);
        // Adding the facility to the node database is not enough: the block appears once the up
        // event is handled. event() calls the handler directly, so no dispatch is needed in
        // between.
        EXPECT_EQ(rsc_find_fad(f), nullptr);
        event(ncf_ev_facility_up, ncf_get_own_ndb(), f);
        rsc_fad_t *fad = rsc_find_fad(f);
        ASSERT_NE(fad, nullptr) << r.fac;
        EXPECT_EQ(rsc_get_fad(f, "test"), fad);
        // Compared as a whole, not bit by bit, so a new block may carry no flag beyond the node's
        // roles, quorum included.
        EXPECT_EQ(fad->fad_flags, r.flags) << r.fac;
        EXPECT_EQ(fad->fad_facid, f);
        EXPECT_EQ(fad->fad_key_arch, RSC_KEY_ARCH_UNKNOWN);
        EXPECT_EQ(fad->fad_krbroot, nullptr);
        ASSERT_NE(fad->fad_phr_index, nullptr);
        EXPECT_EQ(fad->fad_phr_index->nbuckets, RSC_PHR_INDEX_BUCKETS);
        EXPECT_EQ(fad->fad_phr_index->key_len, 8u);
        // All four headers are expected exactly once in every row, so code that walks them need
        // not ask for the role first. FE_ONLY has the server headers too.
        for (int32_t dtype : {rsc_dt_req_dpb_hdr, rsc_dt_fe_ems_hdr, rsc_dt_srv_dpb_hdr, rsc_dt_be_ems_hdr})
            EXPECT_EQ(count_children(fad, dtype), 1) << r.fac << " " << dtype;
        EXPECT_EQ(rsc_fac_name(f), std::string(r.fac));
    }
    EXPECT_EQ(count_children(rsc_g_roots.fad_hdr, rsc_dt_fad), 4);

    // Down deletes the block with everything under it, and only that one.
    ncf_fdb_t *f = ncf_find_fdb_by_name("TR_ONLY");
    rsc_fad_t *fad = rsc_find_fad(f);
    event(ncf_ev_facility_down, ncf_get_own_ndb(), f);
    EXPECT_EQ(rsc_find_fad(f), nullptr);
    EXPECT_EQ(count_children(rsc_g_roots.fad_hdr, rsc_dt_fad), 3);
    (void)fad;
    EXPECT_NE(rsc_find_fad(ncf_find_fdb_by_name("ALL3")), nullptr);
}

TEST_F(RscTest, FacilityEventsArriveThroughTheListenersOfStartUp)
{
    ncf_fdb_t *f = ncf_add_facility("QUEUED", "selfnode", NCF_ROLE_BE, 0, 0);
    // Here the event is queued and reaches the handler through dispatch(), which proves the
    // listeners are declared; the other tests call the handler themselves. Each event is
    // dispatched before its effect is checked.
    ncf_gen_evt(ncf_ev_facility_up, ncf_get_own_ndb(), f);
    dispatch();
    ASSERT_NE(rsc_find_fad(f), nullptr);
    ncf_gen_evt(ncf_ev_be_quo_gain, ncf_get_own_ndb(), f);
    dispatch();
    EXPECT_TRUE(rsc_find_fad(f)->fad_flags & rsc_fad_quorate);
    ncf_gen_evt(ncf_ev_facility_down, ncf_get_own_ndb(), f);
    dispatch();
    EXPECT_EQ(rsc_find_fad(f), nullptr);
}

TEST_F(RscTest, RoleAndQuorumEventsSetTheFlags)
{
    // This node starts as frontend only, while alpha holds the other two roles. A handler that
    // mixed up the nodes would therefore set flags that the first rows forbid.
    ncf_fdb_t *f = ncf_add_facility("ROLES", "selfnode", NCF_ROLE_FE, 0, 0);
    ncf_adr_t alpha_id = id_of("alpha");
    ncf_ndb_t *alpha = ncf_add_node_to_facility(f, "alpha", &alpha_id, NCF_ROLE_TR | NCF_ROLE_BE);
    ASSERT_NE(alpha, nullptr);
    ncf_ndb_t *self = ncf_get_own_ndb();
    event(ncf_ev_facility_up, self, f);
    rsc_fad_t *fad = rsc_find_fad(f);
    ASSERT_NE(fad, nullptr);

    struct row_t {
        uint32_t code;
        bool own;
        uint32_t flags_after;
    };
    const uint32_t fe = rsc_fad_fe;
    const row_t rows[] = {
        {ncf_ev_mod_add_tr, false, fe}, // another node's role: nothing
        {ncf_ev_mod_add_be, false, fe},
        {ncf_ev_mod_add_tr, true, fe | rsc_fad_tr},
        {ncf_ev_mod_add_be, true, fe | rsc_fad_tr | rsc_fad_be},
        {ncf_ev_facility_init, false, fe | rsc_fad_tr | rsc_fad_be | rsc_fad_fac_inited},
        {ncf_ev_be_quo_gain, true, fe | rsc_fad_tr | rsc_fad_be | rsc_fad_fac_inited | rsc_fad_quorate},
        {ncf_ev_be_zeb_loss, false, fe | rsc_fad_tr | rsc_fad_be | rsc_fad_fac_inited | rsc_fad_quorate},
        {ncf_ev_be_quo_loss, true, fe | rsc_fad_tr | rsc_fad_be | rsc_fad_fac_inited},
        {ncf_ev_mod_del_tr, false, fe | rsc_fad_tr | rsc_fad_be | rsc_fad_fac_inited},
        {ncf_ev_mod_del_tr, true, fe | rsc_fad_be | rsc_fad_fac_inited},
        {ncf_ev_mod_add_fe, true, fe | rsc_fad_be | rsc_fad_fac_inited},
    };
    // The rows build on each other: each starts from the flags the one before left, so their order
    // matters. Role changes count only for the own node: alpha's mod_del_tr leaves the router
    // flag, the own one clears just that flag. facility_init takes effect although it names alpha.
    for (const row_t &r : rows) {
        event(r.code, r.own ? self : alpha, f);
        EXPECT_EQ(fad->fad_flags, r.flags_after) << ncf_ev_names[r.code] << (r.own ? " own" : " other");
    }
}

TEST_F(RscTest, EventsForAFacilityWithoutABlockAreDropped)
{
    ncf_fdb_t *f = ncf_add_facility("NOBLOCK", "selfnode", NCF_ROLE_BE, 0, 0);
    // None of these events may make a block as a side effect; they find none and leave the count
    // at 0.
    for (uint32_t code : {ncf_ev_facility_down, ncf_ev_be_quo_gain, ncf_ev_mod_add_tr, ncf_ev_zeb_be_loss})
        event(code, ncf_get_own_ndb(), f);
    EXPECT_EQ(rsc_find_fad(f), nullptr);
    EXPECT_EQ(count_children(rsc_g_roots.fad_hdr, rsc_dt_fad), 0);
    // Event data too short to hold the two blocks is dropped, not read.
    uint8_t shortdata[4] = {};
    // The up event is used because it is the one that would make a block if the data were
    // accepted. Four bytes cannot hold the two pointers the handler expects.
    rsc_ncf_event(env_sbs_ncf, ncf_ev_facility_up, shortdata, sizeof shortdata);
    rsc_ncf_event(env_sbs_ncf, ncf_ev_facility_up, nullptr, 0);
    EXPECT_EQ(count_children(rsc_g_roots.fad_hdr, rsc_dt_fad), 0);
}

TEST_F(RscTest, AccessHashAddsEachByteIntoItsLaneAndComplements)
{
    struct row_t {
        const char *text;
        uint32_t length;
        uint32_t hash;
    };
    // Byte i is added to lane i modulo 4, and the sum is complemented at the end. For "abcde",
    // lane 0 gets 0x61 + 0x65 = 0xC6, so the sum is 0x646362C6 and the hash 0x9B9C9D39. With 0xFF
    // + 0x02, lane 0 becomes 0x01 and lane 1 stays 0xFF, which gives 0x000000FE. A null text
    // counts as empty whatever its length says.
    const row_t rows[] = {
        {nullptr, 5, 0xFFFFFFFFu},
        {"", 0, 0xFFFFFFFFu},
        {"abc", 0, 0xFFFFFFFFu},
        {"abc", 3, 0xFF9C9D9Eu},
        {"abcde", 5, 0x9B9C9D39u},                // 'e' wraps round into byte 0
        {"\xff\xff\xff\xff\x02", 5, 0x000000FEu}, // lanes add modulo 256, no carry
        {"abc\0d", 5, 0xFF9C9D3Au},               // the length counts, not the terminator
    };
    for (const row_t &r : rows)
        EXPECT_EQ(rsc_access_hash(r.text, r.length), r.hash) << (r.text ? r.text : "(null)") << "/" << r.length;
}

TEST_F(RscTest, NodeIdTextNamesTheNodeOrSaysWhy)
{
    EXPECT_STREQ(rsc_node_id_text(nullptr), "<null>");
    ncf_adr_t zero{};
    EXPECT_STREQ(rsc_node_id_text(&zero), "<none>");
    ncf_adr_t alpha = id_of("alpha");
    EXPECT_STREQ(rsc_node_id_text(&alpha), "alpha");
}

TEST_F(RscTest, EmsMaskTextIsTheTopFortyBytesHighestFirst)
{
    uint8_t set[RSC_EVT_ARRAY_SIZE] = {};
    // Byte 254 is printed first and byte 215 is the fortieth and last, since 254 - 39 = 215.
    set[254] = 0xAB;
    set[215] = 0x01;
    set[214] = 0xFF; // below the 40 bytes shown
    char text[2 * RSC_EMS_MASK_TEXT_BYTES + 1];
    std::string t = rsc_ems_mask_text(set, text);
    ASSERT_EQ(t.size(), 80u);
    EXPECT_EQ(t.substr(0, 2), "ab");
    EXPECT_EQ(t.substr(78, 2), "01");
    // The search starts behind "ab" and first meets a digit other than 0 at 79, the end of "01",
    // so everything between is zero.
    EXPECT_EQ(t.find_first_not_of('0', 2), 79u);
}

TEST_F(RscTest, ShowDumpListsTheFacilityBlocksAndProcessBlocks)
{
    // The role passed in decides: a client gets this one line and no walk over the roots.
    EXPECT_EQ(show(env_role_cli), "\n\nRSC not active in this process\n");

    ncf_fdb_t *f = ncf_add_facility("SHOWFAC", "selfnode", NCF_ROLE_TR, 0, 0);
    event(ncf_ev_facility_up, ncf_get_own_ndb(), f);
    rsc_fad_t *fad = rsc_find_fad(f);
    std::string t = show(env_role_acp);
    char line[160];
    // The expected line is formatted with the block's own address, so a match ties the heading to
    // this very block.
    std::snprintf(line, sizeof line, "\n\nFAD SHOWFAC at %p\n\n", (void *)fad);
    EXPECT_NE(t.find(line), std::string::npos) << t;
    // The fields come from the type dictionary.
    EXPECT_NE(t.find("fad_key_arch"), std::string::npos);
    EXPECT_NE(t.find("fad_flags"), std::string::npos);
    // Empty lists still print their total, so a reader can tell "none" from "not listed".
    std::snprintf(line, sizeof line, "\nTotal of 0 PPB for FAD SHOWFAC at %p\n\n", (void *)fad);
    EXPECT_NE(t.find(line), std::string::npos);
    std::snprintf(line, sizeof line, "\nTotal of 0 KRB for FAD SHOWFAC at %p\n\n", (void *)fad);
    EXPECT_NE(t.find(line), std::string::npos);
    EXPECT_NE(t.find("\nTotal of 0 Client DPB at header "), std::string::npos);
    // This total is for the whole process, not for one facility. It is 0 only as long as no
    // earlier test leaves a process block behind.
    EXPECT_NE(t.find("\nTotal of 0 PIDB \n\n"), std::string::npos);
    EXPECT_EQ(t.find("Server DPB"), std::string::npos); // no partition, no server header walk
}

} // namespace

namespace {

// Our own invariants: a block that is not what its caller holds it for
// ends the process with the block check's text.
TEST(RscDeathTest, BadBlocksAreFatal)
{
    // In this style the child runs the test binary afresh instead of going on from a bare fork,
    // which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The id is the first word, read as little-endian text: 0x00647378 is the bytes 78 73 64 00.
    // It differs from a good "ksd" in one letter only, so the whole id has to be compared.
    uint32_t not_a_ksd[4] = {0x00647378u /* "xsd" */, 0, 4, 0};
    EXPECT_DEATH(rsc_check_ksd_block(reinterpret_cast<const rsc_ksd_t *>(not_a_ksd)), "RSC__INVALBLID");
    EXPECT_DEATH(rsc_check_ksd_block(nullptr), "RSC__INVALBLADR");
    EXPECT_DEATH(rsc_check_ems_block(nullptr), "RSC__INVALBLADR");
    uint32_t a_ksd[4] = {0x0064736Bu /* "ksd" */, 0, 4, 0};
    // The good block is checked in the test's own process: simply returning is the pass, and a
    // false alarm would end the whole run.
    rsc_check_ksd_block(reinterpret_cast<const rsc_ksd_t *>(a_ksd));
}

} // namespace
