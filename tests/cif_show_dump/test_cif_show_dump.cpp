// The dump sink, the field writer, record dumps to the operator log, and
// the development commands DUMP, _RAISE and _TEST NOMEMORY as the ACP runs
// them (the node fixture of the link commands: an ACP's node database, a
// current request whose lines are collected, the operator log in a file).
#include "tests/cif_lnk/lnk_fixture.h"

#include "mgmt/cif_show_dump.h"
#include "runtime/ddc.h"
#include "runtime/env_sbs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- record types of the test's own ----

struct dt_inner_t {
    uint32_t count;
    char *label;
};
struct dt_outer_t {
    uint32_t zero;
    int32_t negative;
    char *empty;
    char *name;
    dt_inner_t filled;
    dt_inner_t blank; // all zero: written as one value, never a header alone
    char *password;
    uint32_t after;
};
struct dt_wide_t {
    char *text[6]; // six string fields of their own
};
constexpr int32_t dt_inner = DDC_DTYPE(env_sbs_orr, 111);
constexpr int32_t dt_outer = DDC_DTYPE(env_sbs_orr, 112);
constexpr int32_t dt_wide = DDC_DTYPE(env_sbs_orr, 113);
constexpr int32_t dt_unregistered = DDC_DTYPE(env_sbs_orr, 119);

void register_types()
{
    static const char *const inner[] = {"%ULcount%C*label", ""};
    static const char *const outer[] = {
        "%ULzero%SLnegative%C*empty%C*name%O(dt_inner_t)filled%O(dt_inner_t)blank%C*password%ULafter", ""};
    static const char *const wide[] = {"%C*text0%C*text1%C*text2%C*text3%C*text4%C*text5", ""};
    ddc_define_ds("dt_inner_t", dt_inner, sizeof(dt_inner_t), alignof(dt_inner_t), 0, nullptr, "", inner);
    ddc_define_ds("dt_outer_t", dt_outer, sizeof(dt_outer_t), alignof(dt_outer_t), 0, nullptr, "", outer);
    ddc_define_ds("dt_wide_t", dt_wide, sizeof(dt_wide_t), alignof(dt_wide_t), 0, nullptr, "", wide);
}

std::string buffer_text(const cifshow_dump_sink_t &s)
{
    return s.buffer != nullptr ? std::string(s.buffer, s.used) : std::string();
}

size_t count_of(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        n++;
    return n;
}

class CifShowDumpTest : public CifLnkTest {
protected:
    void SetUp() override
    {
        CifLnkTest::SetUp();
        register_types();
    }
};

// ---- the sink ----

// A buffer grows to the first doubling that holds the text and its NUL,
// keeping what it held; used and the result follow the text.
TEST_F(CifShowDumpTest, BufferSinkGrowsByDoublingAndKeepsItsText)
{
    struct row_t {
        size_t before; // characters already collected
        size_t text;   // length of the next text
        size_t size;   // capacity afterwards
    };
    const row_t rows[] = {
        {0, 0, 2048},       {0, 2047, 2048},    {0, 2048, 4096},    {1000, 1047, 2048},
        {1000, 1048, 4096}, {2047, 1, 4096},    {0, 5000, 8192},    {100, 20000, 32768},
    };
    for (const row_t &r : rows) {
        cifshow_dump_sink_t s;
        cifshow_dump_sink_buffer(&s);
        ASSERT_EQ(s.size, CIFSHOW_DUMP_BUFFER_SIZE);
        std::string first(r.before, 'a'), next(r.text, 'b');
        if (r.before != 0) {
            ASSERT_EQ(cifshow_dump_write(&s, first.c_str()), (int64_t)r.before);
        }
        EXPECT_EQ(cifshow_dump_write(&s, next.c_str()), (int64_t)(r.before + r.text));
        EXPECT_EQ(s.size, r.size) << r.before << "+" << r.text;
        EXPECT_EQ(buffer_text(s), first + next);
        EXPECT_EQ(s.buffer[s.used], '\0');
        cifshow_dump_sink_release(&s);
        EXPECT_EQ(s.buffer, nullptr);
    }
}

size_t count_calls(cifshow_dump_sink_t *s, const char *text)
{
    static_cast<std::string *>(s->user)->append(text);
    return 4242;
}

// Every kind is reached alike through cifshow_dump_write and through the
// sink's own write, which the subsystems' dump functions call.
TEST_F(CifShowDumpTest, EveryKindTakesTextThroughBothEntries)
{
    // buffer
    cifshow_dump_sink_t b;
    cifshow_dump_sink_buffer(&b);
    (void)cifshow_dump_write(&b, "one ");
    b.write(&b, "two");
    EXPECT_EQ(buffer_text(b), "one two");
    cifshow_dump_sink_release(&b);

    // callback: its own result comes back
    std::string got;
    cifshow_dump_sink_t c;
    cifshow_dump_sink_callback(&c, count_calls, &got);
    EXPECT_EQ(cifshow_dump_write(&c, "x"), 4242);
    c.write(&c, "y");
    EXPECT_EQ(got, "xy");

    // file: the status of the write
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    cifshow_dump_sink_t fs;
    cifshow_dump_sink_file(&fs, f);
    EXPECT_EQ(cifshow_dump_write(&fs, "file "), (int64_t)ZEB_STS_OK);
    fs.write(&fs, "text\n");
    std::fflush(f);
    std::rewind(f);
    char line[64] = "";
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "file text\n");
    std::fclose(f);

    // output: the requester's lines
    cifshow_dump_sink_t o;
    cifshow_dump_sink_output(&o);
    EXPECT_EQ(cifshow_dump_write(&o, "to the requester\n"), 17);
    o.write(&o, "and more\n");
    EXPECT_NE(text().find("to the requester\nand more\n"), std::string::npos) << text();
}

// ---- the field writer ----

std::string dump_fields(int32_t dtype, const void *rec)
{
    cifshow_dump_sink_t s;
    cifshow_dump_sink_buffer(&s);
    ddc_offset_t at = reinterpret_cast<ddc_offset_t>(rec);
    EXPECT_EQ(ddc_for_each_field(dtype, &at, "*", cifshow_dump_field, &s), ZEB_STS_OK);
    std::string t = buffer_text(s);
    cifshow_dump_sink_release(&s);
    return t;
}

TEST_F(CifShowDumpTest, FieldWriterOmitsZeroAndEmptyNestsRecordsAndMasksSecrets)
{
    char name[] = "alpha";
    char label[] = "inner label";
    char empty[] = "";
    char password[] = "hunter2";
    dt_outer_t rec{};
    rec.negative = -7;
    rec.empty = empty;
    rec.name = name;
    rec.filled.count = 3;
    rec.filled.label = label;
    rec.password = password;
    rec.after = 9;

    // Fields come in name order; names right-aligned at 35, nested ones at 37.
    std::string t = dump_fields(dt_outer, &rec);
    auto line = [](int width, const char *name, const char *value) {
        std::string n(name);
        return std::string((size_t)width - n.size(), ' ') + n + " :" + (value != nullptr ? std::string(" ") + value : "") +
               "\n";
    };
    const std::string head = line(35, "after", "9");
    const std::string nested = line(35, "filled", nullptr) + line(37, "count", "3") + line(37, "label", "inner label") +
                               line(35, "name", "alpha") + line(35, "negative", "-7") +
                               line(35, "password", CIFSHOW_DUMP_MASK);
    EXPECT_EQ(t.rfind(head, 0), 0u) << t;
    EXPECT_NE(t.find(nested), std::string::npos) << t;
    // zero and empty (or absent) strings: no line at all
    EXPECT_EQ(t.find(" zero :"), std::string::npos) << t;
    EXPECT_EQ(t.find(" empty :"), std::string::npos) << t;
    // a nested record with no line is one value line, not a header alone
    EXPECT_EQ(t.find("blank :\n"), std::string::npos) << t;
    EXPECT_NE(t.find(std::string(30, ' ') + "blank : "), std::string::npos) << t;
    // the secret never shows
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
    EXPECT_EQ(cifshow_dump_width(), CIFSHOW_DUMP_WIDTH);

    // all zero: only the nested records' value lines and the mask remain
    dt_outer_t none{};
    std::string z = dump_fields(dt_outer, &none);
    EXPECT_EQ(count_of(z, "\n"), 3u) << z;
    EXPECT_EQ(z.find(" :\n"), std::string::npos) << z;
}

// ---- a record to a file or to the operator log ----

TEST_F(CifShowDumpTest, DumpObjectToFileAndUnknownType)
{
    char name[] = "to the file";
    dt_outer_t rec{};
    rec.name = name;
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cifshow_DumpObject(dt_outer, &rec, f), ZEB_STS_OK);
    EXPECT_EQ(cifshow_DumpObject(dt_unregistered, &rec, f), ZEB_STS_OK);
    std::fflush(f);
    std::rewind(f);
    std::string all;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr)
        all += buf;
    std::fclose(f);
    EXPECT_NE(all.find("name : to the file\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Cannot dump ddc type " + std::to_string(dt_unregistered) + "\n"), std::string::npos) << all;
}

// A dump of about 5,000 characters without a file: three operator-log
// entries titled part 1 of 3 to 3 of 3, which together hold every line.
TEST_F(CifShowDumpTest, LongDumpGoesToTheOperatorLogInNumberedParts)
{
    std::vector<std::string> texts;
    dt_wide_t rec{};
    for (int i = 0; i < 6; i++) {
        texts.push_back("v" + std::to_string(i) + std::string(800, (char)('a' + i)));
        rec.text[i] = texts.back().data();
    }
    cifshow_dump_sink_t probe;
    cifshow_dump_sink_buffer(&probe);
    ddc_offset_t at = reinterpret_cast<ddc_offset_t>(&rec);
    ASSERT_EQ(ddc_for_each_field(dt_wide, &at, "*", cifshow_dump_field, &probe), ZEB_STS_OK);
    const size_t length = probe.used;
    cifshow_dump_sink_release(&probe);
    ASSERT_GT(length, 2u * CIFSHOW_DUMP_PART_MAX);
    ASSERT_LE(length, 3u * CIFSHOW_DUMP_PART_MAX);

    const size_t before = ncf_test::read_log().size();
    EXPECT_EQ(cifshow_DumpObject(dt_wide, &rec, nullptr), ZEB_STS_OK);
    std::string log = ncf_test::read_log().substr(before);
    size_t p1 = log.find("dt_wide_t (part 1 of 3):");
    size_t p2 = log.find("dt_wide_t (part 2 of 3):");
    size_t p3 = log.find("dt_wide_t (part 3 of 3):");
    EXPECT_NE(p1, std::string::npos) << log;
    EXPECT_NE(p2, std::string::npos) << log;
    EXPECT_NE(p3, std::string::npos) << log;
    EXPECT_TRUE(p1 < p2 && p2 < p3) << log;
    EXPECT_EQ(log.find("part 4"), std::string::npos);
    // every value arrives whole except where a part boundary cuts it
    EXPECT_NE(log.find(texts[0]), std::string::npos);
    EXPECT_NE(log.find(texts[5].substr(texts[5].size() - 100)), std::string::npos) << log;
}

// ---- the operator-log line of a failure, by process ----

TEST_F(CifShowDumpTest, FailureLineNamesTheDiagnosticsFileByProcess)
{
    struct row_t {
        uint32_t role;
        const char *line; // nullptr: nothing written
    };
    const row_t rows[] = {
        {env_role_comserv, "COMSRVFAIL, command server failed - diagnostics written to /x/diag_2.log"},
        {env_role_acp, "ZEBACPFAIL, ZEBACP failed - diagnostics written to /x/diag_3.log"},
        {env_role_cli, nullptr},
    };
    for (const row_t &r : rows) {
        std::string file = "/x/diag_" + std::to_string(r.role) + ".log";
        size_t before = ncf_test::read_log().size();
        env_set_process_role(r.role);
        (void)cifshow_log_process_dump(file.c_str());
        env_set_process_role(env_role_acp);
        std::string log = ncf_test::read_log().substr(before);
        if (r.line != nullptr)
            EXPECT_NE(log.find(r.line), std::string::npos) << log;
        else
            EXPECT_EQ(log.find(file), std::string::npos) << log;
    }
}

// ---- the commands ----

// DUMP ACP is refused outside UNSUPPORTED mode and writes nothing; inside
// it, the report: header, the subsystems in their order, the end.
TEST_F(CifShowDumpTest, DumpAcpOnlyInUnsupportedMode)
{
    EXPECT_EQ(run("DUMP ACP"), ZEB_STS_CMDRESDEV);
    EXPECT_EQ(text().find("D u m p"), std::string::npos) << text();

    set_unsupported(true);
    EXPECT_TRUE(zeb_sts_ok(run("DUMP ACP"))) << text();
    std::string t = text();
    const char *in_order[] = {
        "Z E B   D u m p   R e p o r t\n",
        "                          Host name : ",
        "                       Time of dump : ",
        "                        Build class : " CIFSHOW_BUILD_KIT "\n",
        "                     Ulvorn version : 0 (0 means disabled or not installed)\n",
        "                  Exception process : ",
        "NOTE: Raw process dump file ",
        "[empty string counters and zero numeric counters omitted]\n",
        "ENV Node Counters at ",
        "End of environment variables section.",
        "CRM Data Structure",
        "JAM not active in this process\n",
        "QUO Data Structure",
        "Command history",
        "\nDone at ",
    };
    size_t at = 0;
    for (const char *piece : in_order) {
        size_t found = t.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << t.substr(0, 4000);
        if (found != std::string::npos)
            at = found;
    }
}

TEST_F(CifShowDumpTest, RaiseAnswersWhatItDoesNotKnow)
{
    EXPECT_EQ(run("_RAISE ABC ACP"), ZEB_STS_CMDRESDEV);
    EXPECT_EQ(text().find("Unrecognised"), std::string::npos) << text();
    set_unsupported(true);
    struct row_t {
        const char *line;
        const char *says;
    };
    const row_t rows[] = {
        {"_RAISE ABC ACP", "Unrecognised: ABC\n"},
        {"_RAISE XYZ ACP", "Unrecognised exception\n"},
        {"_RAISE Q ACP", "Unrecognised exception\n"},
    };
    for (const row_t &r : rows) {
        (void)run(r.line);
        EXPECT_NE(text().find(r.says), std::string::npos) << r.line << "\n" << text();
    }
}

} // namespace
