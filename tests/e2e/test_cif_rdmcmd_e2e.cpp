// The memory commands and the forms without work on this system, typed at
// the real `zeb` of a node started with `zeb START ZEB`:
// - a raw dump that the ACP writes (DUMP ACP) loaded into a session with
//   LOAD DUMP, analysed with SHOW ALLOCATIONS/DUMP and LIST/DUMP, released
//   with UNLOAD DUMP; the refusals and help texts of each, a truncated
//   dump and a file that is none;
// - DUMP PROCESS of the ACP and the command server, confined to the dump
//   directory, and its dumps loaded;
// - SHOW ALLOCATIONS of the live processes, in UNSUPPORTED mode only;
// - SHOW VARIABLE of each process;
// - FLUSH NAME_CACHE emptying the ACP's name cache, logged by the ACP;
// - WAIT, DEBUG REQUESTER, SET COUNTER and START/STOP REMOTE_CLIENT_HANDLER
//   answering "command not implemented" where they run, and failing.
#include "acp_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string exit_status(zeb_status_t s)
{
    return "<exit_status>" + std::to_string((int)s) + "</exit_status>";
}

// A path as a qualifier's value: quoted, since a slash starts a qualifier.
std::string quoted(const std::string &path)
{
    return "\"" + path + "\"";
}

// The help text of SHOW ALLOCATIONS/DUMP, word for word.
std::string dump_help_text()
{
    return "\n"
           "SHOW ALLOCATIONS /DUMP \n" +
           std::string(80, '-') + "\n"
           "  The SHOW ALLOCATIONS /DUMP command will show the specified memory allocations\n"
           "  from a dump file. The dump file must first be loaded into memory with the\n"
           "  LOAD DUMP command.\n"
           "\n"
           "  By default, the SHOW ALLOCATIONS /DUMP command will show all allocations found\n"
           "  in the dump file, categorized by the subsystem, module, and line where they\n"
           "  were allocated (as found in the original source code). By default the contents\n"
           "  will not be shown. If /FULL is specified, the contents of the allocation will\n"
           "  be shown. For ddc records, it will show the record. For non-ddc items, it will\n"
           "  show the memory contents in both decimal and ascii format.\n"
           "\n"
           "  You may narrow the view by specifying /SUBSYSTEM=, /MODULE=, or /LINE=. If\n"
           "  /LINE= is specified, /MODULE= and /SUBSYSTEM= must be present. If /MODULE=,\n"
           "  /SUBSYSTEM= must be specified. /SUBSYSTEM= can be any of the 32 subsystems found\n"
           "  in ZEB. /MODULE= can be any module found in the specified specified subsystem\n"
           "  found in the original source code. /LINE= can be any line found in the specified\n"
           "  module.\n"
           "\n"
           "  You may also directly specify an allocation with /ADDRESS=. If the address is\n"
           "  specified, then it uniquely identifies an allocation; therefore, it is mutually\n"
           "  exclusive with /SUBSYSTEM, /MODULE, or /LINE. An address specified in hexadecimal\n"
           "  format must be prefixed with '0x'. Without a '0x', it is treated as a decimal\n"
           "  number.\n"
           "\n"
           "  EXAMPLES\n"
           "    To dump all allocations in the knl subsystem:\n"
           "    show allocations /dump /subsystem=knl\n"
           "\n"
           "    To dump all allocations from line 323 in module cif_csrv.c, specify:\n"
           "    show allocations /dump /subsystem=cif /module=cif_csrv.c /line=323\n"
           "\n"
           "    To dump the allocation at address 0x80fdbf32, including its contents:\n"
           "    show allocations /dump /address=0x80fdbf32 /full\n";
}

class CifRdmCmdE2E : public zeb_e2e_acp_test_t {
protected:
    std::string diag_dir;
    int files = 0;

    void SetUp() override
    {
        zeb_e2e_acp_test_t::SetUp();
        if (IsSkipped())
            return;
        make_nodes({"rdma"}, {}, 1);
        if (HasFatalFailure())
            return;
        diag_dir = node(0).root + "/diag";
        fs::create_directories(diag_dir);
        node(0).env.emplace_back("ZEB_DUMP_DIRECTORY", diag_dir);
        std::string o;
        ASSERT_EQ(zeb({"START", "ZEB"}, &o), 0) << o << node(0).log_text();
    }

    void TearDown() override
    {
        if (!IsSkipped() && !cluster.nodes.empty()) {
            std::string o;
            EXPECT_EQ(zeb({"STOP", "ZEB"}, &o), 0) << o;
        }
    }

    // Runs zeb with the arguments on the node: its exit code and output.
    int zeb(const std::vector<std::string> &args, std::string *output)
    {
        return node(0).run_zeb(args, output, 180000);
    }

    // One session (`zeb @file`) running the lines, each through _STS_EXIT
    // so that its status follows its output; the session's output.
    std::string session(const std::vector<std::string> &lines)
    {
        std::string path = node(0).root + "/out/rdm" + std::to_string(++files) + ".com";
        {
            std::ofstream f(path);
            for (const std::string &l : lines)
                f << "_STS_EXIT " << l << "\n";
            f << "EXIT\n";
        }
        std::string o;
        (void)zeb({"@" + path}, &o);
        return o;
    }

    // The raw dump file that DUMP ACP writes beside its report.
    std::string dump_the_acp()
    {
        std::string o;
        EXPECT_EQ(zeb({"DUMP", "ACP", "/UNSUPPORTED"}, &o), 0) << o;
        const std::string note = "NOTE: Raw process dump file created as ";
        size_t at = o.find(note);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no raw dump:\n" << o.substr(0, 3000);
            return "";
        }
        at += note.size();
        std::string name = o.substr(at, o.find(".\n", at) - at);
        fs::path file = fs::path(name).is_absolute() ? fs::path(name) : fs::path(diag_dir) / name;
        EXPECT_TRUE(fs::exists(file)) << file;
        return file.string();
    }
};

// The output of one _STS_EXIT line of a session: from after the status of
// the line before to the end of this one's status.
std::vector<std::string> split_by_status(const std::string &out)
{
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at = out.find("<exit_status>"); at != std::string::npos; at = out.find("<exit_status>", from)) {
        size_t end = out.find("</exit_status>", at);
        if (end == std::string::npos)
            break;
        end += std::strlen("</exit_status>");
        pieces.push_back(out.substr(from, end - from));
        from = end;
    }
    return pieces;
}

// A dump of the ACP loaded, analysed and released in one session, with
// every refusal of the analysis commands and the help text they end with.
TEST_F(CifRdmCmdE2E, AnAcpDumpIsLoadedAnalysedAndReleased)
{
    const std::string dump = dump_the_acp();
    ASSERT_FALSE(dump.empty());
    struct row_t {
        std::string line;
        zeb_status_t status;
        std::vector<std::string> texts; // each in the command's output
    };
    const std::string help = dump_help_text();
    const std::vector<row_t> rows = {
        // nothing loaded yet
        {"SHOW ALLOCATIONS/DUMP", ZEB_STS_OK,
         {"\nNo dump is loaded. First load a dump file with the\nLOAD DUMP command.\n" + help}},
        {"LIST/DUMP ncf_ndb_hdr_t:ncf_ndb_t:ndb_name", ZEB_STS_OK,
         {"No dump is loaded. First issue the LOAD DUMP command.\n"}},
        {"UNLOAD DUMP", ZEB_STS_OK, {"No dump is loaded.\n"}},
        {"LOAD DUMP", ZEB_STS_CONFLICT,
         {"FILE", "\nThe /FILE qualifier is required. The qualifier specifies which dump\n"
                  "file will be loaded into memory.\n"}},
        {"LOAD DUMP/FILE=" + quoted(node(0).root + "/nosuch.dmp"), ZEB_STS_LODDMPERR,
         {"Reason: Unable to open file " + node(0).root + "/nosuch.dmp"}},
        // loaded
        {"LOAD DUMP/FILE=" + quoted(dump), ZEB_STS_OK,
         {"|EXCEPTION PROCESS              | acp\n", "STATUS: Finished reading dump file\n",
          "STATUS: 100.0% processed", "STATUS: The load has been completed.\n"}},
        {"LOAD DUMP/FILE=" + quoted(dump), ZEB_STS_LODDMPERR, {"Reason: Dump already loaded. Issue UNLOAD DUMP first."}},
        // the refusals, each with the help text
        {"SHOW ALLOCATIONS/DUMP/ACP", ZEB_STS_OK,
         {"\nThe /ACP, /SERVER, and /CLIENT qualifiers are only applicable\n"
          "when showing the current allocations. They cannot be used when\n"
          "showing allocations from a dump.\n" +
          help}},
        {"SHOW ALLOCATIONS/DUMP/ADDRESS=0x10/SUBSYSTEM=knl", ZEB_STS_OK,
         {"\nIf the /ADDRESS qualifier is used, then the /SUBSYSTEM, /MODULE, and\n"
          "/LINE qualifiers cannot be used. This restriction occurs naturally\n"
          "because an address uniquely identifies an allocation.\n" +
          help}},
        {"SHOW ALLOCATIONS/DUMP/LINE=12", ZEB_STS_OK,
         {"\nThe /LINE qualifier also requires the /SUBSYSTEM and /MODULE qualifiers.\n" + help}},
        {"SHOW ALLOCATIONS/DUMP/MODULE=ncf.c", ZEB_STS_OK,
         {"\nThe /MODULE qualifier also requires the /SUBSYSTEM qualifier.\n" + help}},
        {"SHOW ALLOCATIONS/DUMP/SUBSYSTEM=xyz", ZEB_STS_OK, {"\n\"xyz\" is not a valid subsystem\n" + help}},
        {"SHOW ALLOCATIONS/DUMP/ADDRESS=0X10", ZEB_STS_OK, {"\n\"0X10\" is not a valid address\n" + help}},
        {"SHOW ALLOCATIONS/DUMP/SUBSYSTEM=knl/MODULE=x.cpp/LINE=12x", ZEB_STS_OK,
         {"\n\"12x\" is not a valid number\n" + help}},
        // the statistics and the records
        {"SHOW ALLOCATIONS/DUMP", ZEB_STS_OK, {"\nNCF\n|Total Blocks   :", "|Requested Size :", "|__NCF/"}},
        {"SHOW ALLOCATIONS/DUMP/SUBSYSTEM=ncf/MODULE=nosuch.cpp", ZEB_STS_OK,
         {"No allocations found for module NOSUCH.CPP in subsystem NCF\n"}},
        {"SHOW ALLOCATIONS/DUMP/ADDRESS=4294967295", ZEB_STS_OK,
         {"\nThere is no record found in the dump with address "}},
        // the ACP's name cache: its own node's name
        {"LIST/DUMP knl_node_id_name_t:node_*", ZEB_STS_OK,
         {"fields matching \"node_*\" with the given specification:\n", "\nroot/\n", ":knl_node_id_name_t/\n",
          "field node_name=\"rdma\"\n"}},
        {"LIST/DUMP ncf_ndb_hdr_t", ZEB_STS_OK,
         {"\nInvalid specification (not enough tokens)\n"
          "The specification need be one of the two following forms:\n"
          "  (1) record_address[:dtype]*:field_wildcard\n"}},
        {"LIST/DUMP/RECORD_TYPES *_hdr_t", ZEB_STS_OK,
         {"Instances matching \"*_hdr_t\" with the specified link structure:\n\n", "\nncf_ndb_hdr_t\n"}},
        {"LIST/DUMP/RECORD_TYPES ncf_ndb_hdr_t:*", ZEB_STS_OK, {"<none matched the specified wildstring>\n"}},
        {"LIST/DUMP/RECORD_TYPES nosuch_t:*", ZEB_STS_OK, {"\"nosuch_t\" is not a valid dtype specification\n"}},
        {"UNLOAD DUMP", ZEB_STS_OK, {}},
        {"SHOW ALLOCATIONS/DUMP", ZEB_STS_OK, {"No dump is loaded. First load a dump file with the\n"}},
    };
    std::vector<std::string> lines;
    for (const row_t &r : rows)
        lines.push_back(r.line);
    const std::string out = session(lines);
    const std::vector<std::string> pieces = split_by_status(out);
    ASSERT_EQ(pieces.size(), rows.size()) << out.substr(0, 20000);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].line);
        EXPECT_NE(pieces[i].find(exit_status(rows[i].status)), std::string::npos) << pieces[i].substr(0, 6000);
        for (const std::string &t : rows[i].texts)
            EXPECT_NE(pieces[i].find(t), std::string::npos) << "missing: " << t << "\n" << pieces[i].substr(0, 6000);
    }
    // UNLOAD DUMP after a load says nothing.
    EXPECT_EQ(pieces[rows.size() - 2], "\n" + exit_status(ZEB_STS_OK)) << pieces[rows.size() - 2];
}

// On a node with a facility, the ACP's node database holds a record per
// node of it: a dump of the ACP lists their names by the path from the
// database's root (the example of LIST/DUMP's help); a pattern that
// matches no field of the record lists the records and no field.
TEST_F(CifRdmCmdE2E, TheNodeDatabaseOfANodeWithAFacilityIsListedFromADump)
{
    // A facility needs a journal, made while the node is down.
    std::string o;
    ASSERT_EQ(zeb({"STOP", "ZEB"}, &o), 0) << o;
    create_journal(0);
    ASSERT_EQ(zeb({"START", "ZEB"}, &o), 0) << o << node(0).log_text();
    ASSERT_EQ(zeb({"CREATE", "FACILITY", "F1", "/ALL_ROLES=rdma"}, &o), 0) << o << node(0).log_text();
    const std::string dump = dump_the_acp();
    ASSERT_FALSE(dump.empty());
    const std::string out = session({"LOAD DUMP/FILE=" + quoted(dump), "LIST/DUMP ncf_ndb_hdr_t:ncf_ndb_t:ndb_name",
                                     "LIST/DUMP/RECORD_TYPES ncf_ndb_hdr_t:*", "LIST/DUMP ncf_ndb_hdr_t:ncf_ndb_t:nosuch*",
                                     "UNLOAD DUMP"});
    const std::vector<std::string> pieces = split_by_status(out);
    ASSERT_EQ(pieces.size(), 5u) << out.substr(0, 20000);
    for (const std::string &p : pieces)
        EXPECT_NE(p.find(exit_status(ZEB_STS_OK)), std::string::npos) << p.substr(0, 6000);
    const std::string &names = pieces[1];
    EXPECT_NE(names.find("fields matching \"ndb_name\" with the given specification:\n"), std::string::npos)
        << names.substr(0, 6000);
    EXPECT_NE(names.find(":ncf_ndb_hdr_t/\n"), std::string::npos) << names.substr(0, 6000);
    EXPECT_NE(names.find(":ncf_ndb_t/\n"), std::string::npos) << names.substr(0, 6000);
    EXPECT_NE(names.find("field ndb_name=\"rdma\"\n"), std::string::npos) << names.substr(0, 6000);
    EXPECT_EQ(names.find("no objects found"), std::string::npos) << names.substr(0, 6000);
    EXPECT_NE(pieces[2].find("\nncf_ndb_t\n"), std::string::npos) << pieces[2].substr(0, 6000);
    EXPECT_NE(pieces[3].find(":ncf_ndb_t/\n"), std::string::npos) << pieces[3].substr(0, 6000);
    EXPECT_EQ(pieces[3].find("field "), std::string::npos) << pieces[3].substr(0, 6000);
}

// A dump cut in the middle of its records loads what comes before the cut;
// a file that is no dump is refused, and loads only with /FORCE's warning.
TEST_F(CifRdmCmdE2E, DamagedAndForeignFilesAreRefusedOrLoadedInPart)
{
    const std::string dump = dump_the_acp();
    ASSERT_FALSE(dump.empty());
    const std::string cut = node(0).root + "/out/cut.dmp";
    fs::copy_file(dump, cut);
    fs::resize_file(cut, fs::file_size(dump) * 2 / 3);
    const std::string text = node(0).root + "/out/text.dmp";
    std::ofstream(text) << std::string(20000, 'x');

    const std::string out = session({"LOAD DUMP/FILE=" + quoted(cut), "SHOW ALLOCATIONS/DUMP", "UNLOAD DUMP",
                                     "LOAD DUMP/FILE=" + quoted(text), "LOAD DUMP/FILE=" + quoted(text) + "/FORCE",
                                     "UNLOAD DUMP"});
    const std::vector<std::string> p = split_by_status(out);
    ASSERT_EQ(p.size(), 6u) << out.substr(0, 20000);
    EXPECT_NE(p[0].find("process dump was not fully loaded."), std::string::npos) << p[0];
    EXPECT_NE(p[0].find(exit_status(ZEB_STS_LODDMPINC)), std::string::npos) << p[0];
    EXPECT_NE(p[1].find("|Total Blocks   :"), std::string::npos) << p[1].substr(0, 3000);
    EXPECT_NE(p[3].find("Reason: The file does not appear to be a dump file or is corrupted. Use /FORCE"),
              std::string::npos)
        << p[3];
    EXPECT_NE(p[3].find(exit_status(ZEB_STS_LODDMPERR)), std::string::npos) << p[3];
    EXPECT_NE(p[4].find("WARNING: The file does not appear to be a dump file or is corrupted.\n"
                        "However, /FORCE was specified and so loading will continue."),
              std::string::npos)
        << p[4];
}

// The first file of that name under the node's root ("" for none).
std::string find_under(const std::string &root, const std::string &name)
{
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(root, ec))
        if (e.is_regular_file() && e.path().filename() == name)
            return e.path().string();
    return "";
}

// DUMP PROCESS writes the dump of the process it runs in into the node's
// dump directory, and nowhere else; the session loads what it wrote.
TEST_F(CifRdmCmdE2E, DumpProcessWritesTheDumpOfItsProcess)
{
    std::string o;
    EXPECT_EQ(zeb({"DUMP", "PROCESS"}, &o), 1) << o;
    EXPECT_NE(o.find("\nThe /FILE qualifier is required. The qualifier specifies to which file\n"
                     "the memory will be dumped.\n"),
              std::string::npos)
        << o;
    EXPECT_EQ(zeb({"DUMP", "PROCESS", "/FILE=\"../escape.raw\""}, &o), 1) << o;
    // (the terminal breaks the ACP's long line at its width)
    EXPECT_NE(o.find("%ZEB-E-PRCDMPERR, an error occurred while dumping the process. Reason: cannot op"),
              std::string::npos)
        << o;
    EXPECT_EQ(find_under(node(0).root, "escape.raw"), "");
    EXPECT_FALSE(fs::exists(fs::path(node(0).root).parent_path() / "escape.raw"));

    EXPECT_EQ(zeb({"DUMP", "PROCESS", "/FILE=acp.raw"}, &o), 0) << o;
    EXPECT_EQ(zeb({"DUMP", "PROCESS", "/SERVER", "/FILE=csv.raw"}, &o), 0) << o;
    const std::string acp = find_under(node(0).root, "acp.raw");
    const std::string csv = find_under(node(0).root, "csv.raw");
    ASSERT_NE(acp, "");
    ASSERT_NE(csv, "");
    const std::string out = session({"LOAD DUMP/FILE=" + quoted(acp), "SHOW ALLOCATIONS/DUMP/SUBSYSTEM=knl",
                                     "UNLOAD DUMP", "LOAD DUMP/FILE=" + quoted(csv), "UNLOAD DUMP"});
    const std::vector<std::string> p = split_by_status(out);
    ASSERT_EQ(p.size(), 5u) << out.substr(0, 20000);
    EXPECT_NE(p[0].find("|EXCEPTION PROCESS              | acp\n"), std::string::npos) << p[0];
    EXPECT_NE(p[0].find(exit_status(ZEB_STS_OK)), std::string::npos) << p[0];
    EXPECT_NE(p[1].find("\nKNL\n|Total Blocks   :"), std::string::npos) << p[1].substr(0, 3000);
    EXPECT_NE(p[3].find("|EXCEPTION PROCESS              | command server\n"), std::string::npos) << p[3];
    EXPECT_NE(p[3].find(exit_status(ZEB_STS_OK)), std::string::npos) << p[3];
}

// The live allocations of each process, in UNSUPPORTED mode only.
TEST_F(CifRdmCmdE2E, LiveAllocationsOnlyInUnsupportedMode)
{
    std::string o;
    EXPECT_EQ(zeb({"SHOW", "ALLOCATIONS"}, &o), 0) << o;
    EXPECT_NE(o.find("This command is only available in UNSUPPORTED mode."), std::string::npos) << o;
    EXPECT_EQ(o.find("Showing current memory allocations"), std::string::npos) << o;

    ASSERT_EQ(zeb({"SET", "MODE", "/UNSUPPORTED"}, &o), 0) << o;
    const struct {
        const char *where;
        const char *process;
    } rows[] = {{"/ACP", "ACP"}, {"/SERVER", "command server"}, {"/CLIENT", "CLI"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.where);
        EXPECT_EQ(zeb({"SHOW", "ALLOCATIONS", r.where, "/SUBSYSTEM=cif"}, &o), 0) << o;
        EXPECT_NE(o.find(std::string("Showing current memory allocations for the ") + r.process + " process.\n"),
                  std::string::npos)
            << o.substr(0, 3000);
        EXPECT_NE(o.find("Narrowing view to sbs CIF.\n"), std::string::npos) << o.substr(0, 3000);
        EXPECT_NE(o.find("\nSUBSYSTEM CIF\n|total blocks   : "), std::string::npos) << o.substr(0, 3000);
    }
    EXPECT_EQ(zeb({"SHOW", "ALLOCATIONS", "/ADDRESS=0x10"}, &o), 0) << o;
    EXPECT_NE(o.find("The /ADDRESS is only supported when /DUMP is used."), std::string::npos) << o;
}

// SHOW VARIABLE lists the settings each process has looked up: the ACP's
// by default.  (A server's lines reach the terminal broken at its width:
// only the short pieces are looked for.)
TEST_F(CifRdmCmdE2E, ShowVariableListsEachProcessesSettings)
{
    const struct {
        std::vector<std::string> args;
        const char *title;
    } rows[] = {{{"SHOW", "VARIABLE", "audit*"}, "\nACP Variables on node "},
                {{"SHOW", "VARIABLE", "/SERVER", "audit*"}, "\nCommand Server Variables on node "},
                {{"SHOW", "VARIABLE", "/CLIENT", "audit*"}, "\nClient Variables on node "}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.title);
        std::string o;
        EXPECT_EQ(zeb(r.args, &o), 0) << o;
        EXPECT_NE(o.find(r.title), std::string::npos) << o;
        EXPECT_NE(o.find(" Name                               Type Count     Default"), std::string::npos) << o;
        EXPECT_NE(o.find(" AUDIT_MEMORY                        int "), std::string::npos) << o;
        EXPECT_EQ(o.find("NET_PORT"), std::string::npos) << o;
    }
}

// FLUSH NAME_CACHE empties the ACP's cache of names, and the ACP writes the
// command to the operator log.
TEST_F(CifRdmCmdE2E, FlushNameCacheEmptiesTheAcpsCache)
{
    std::string o;
    ASSERT_EQ(zeb({"LIST", "/NOADDRESS", "knl_node_id_name_t:node_name"}, &o), 0) << o;
    ASSERT_NE(o.find("node_name"), std::string::npos) << "the ACP has resolved no name:\n" << o;
    EXPECT_EQ(zeb({"FLUSH", "NAME_CACHE"}, &o), 0) << o;
    EXPECT_TRUE(zeb_e2e_wait_until(
        [&] { return node(0).log_text().find("command: FLUSH NAME_CACHE") != std::string::npos; }, 30000))
        << node(0).log_text();
    ASSERT_EQ(zeb({"LIST", "/NOADDRESS", "knl_node_id_name_t:node_name"}, &o), 0) << o;
    EXPECT_NE(o.find("no objects found of type"), std::string::npos) << o;
}

// The forms without work here answer where they run and fail.
TEST_F(CifRdmCmdE2E, FormsNotImplementedAnswerSoAndFail)
{
    const struct {
        std::vector<std::string> args;
        const char *logged; // the operator-log entry of a logged form, else null
    } rows[] = {
        {{"WAIT"}, nullptr},
        {{"DEBUG", "REQUESTER"}, nullptr},
        {{"SET", "COUNTER"}, "command: SET COUNTER"},
        {{"START", "REMOTE_CLIENT_HANDLER"}, "command: START REMOTE_CLIENT_HANDLER"},
        {{"STOP", "REMOTE_CLIENT_HANDLER"}, "command: STOP REMOTE_CLIENT_HANDLER"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        std::string o;
        EXPECT_EQ(zeb(r.args, &o), 1) << o;
        EXPECT_EQ(zeb_e2e_count(o, "command not implemented\n"), 1u) << o;
        if (r.logged != nullptr) {
            EXPECT_TRUE(
                zeb_e2e_wait_until([&] { return node(0).log_text().find(r.logged) != std::string::npos; }, 30000))
                << node(0).log_text();
        }
    }
    // The status is a failure a script can read.
    const std::string out = session({"WAIT", "SET COUNTER"});
    EXPECT_EQ(zeb_e2e_count(out, exit_status(ZEB_STS_FUNCNOTSUP)), 2u) << out;
}

} // namespace
