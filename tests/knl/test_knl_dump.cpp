// The kernel's pieces of a process dump: the stack-trace note and the I/O
// handle listing.  (Dump files themselves are tested with the dumps, in
// tests/runtime/test_rdm_dump.cpp.)
#include <gtest/gtest.h>

#include "knl/knl_dump.h"
#include "knl/knl_net.h"
#include "runtime/env.h"

#include <cstring>
#include <string>

namespace {

// The write callback of the test sinks: it takes user as a std::string, appends the text to it and
// returns the length of the text. The string must therefore outlive the sink that points to it.
size_t append(cifshow_dump_sink_t *sink, const char *text)
{
    static_cast<std::string *>(sink->user)->append(text);
    return std::strlen(text);
}

TEST(KnlDump, StackTraceNote)
{
    std::string out;
    cifshow_dump_sink_t sink = {append, &out, 1};
    knl_show_stack_trace_note(&sink);
    EXPECT_EQ(out, "\nNOTE: The stack trace may or may not be present somewhere in this file.\n\n");
}

TEST(KnlDump, IoHandlesFieldByField)
{
    env_all_first_calls();
    knl_net_first_call();
    int dummy = 0;
    IO_HANDLE *io = nullptr;
    ASSERT_EQ(knl_net_create_handleEx("DUMPLINK", 46001, 14, 16, &dummy, 100, &io), ZEB_STS_OK);
    io->lenbuf[0] = 1;
    io->lenbuf[3] = 255;
    // Bits 1 and 4 are listed as the words read and exception, each followed by a space, which is
    // why the expected line ends in a blank.
    io->registered_for = 1 | 4;
    std::string out;
    cifshow_dump_sink_t sink = {append, &out, 1};
    knl_dump_io_handles(3, &sink);
    // The address goes through the same %p conversion here, so the heading found below belongs to
    // this very handle and not to another one in the list.
    char head[64];
    std::snprintf(head, sizeof head, "\nIO_HANDLE at %p\n  qentry\n    flink=", (void *)io);
    EXPECT_NE(out.find(head), std::string::npos) << out;
    for (const char *line : {"  registered_for=read exception \n", "  objname=DUMPLINK\n", "  port=46001\n",
                             "  lenbuf=1 0 0 255\n", "  bufsiz=100\n", "  ipc_partner_id=0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // The registration is cleared before the handle is deleted; the second listing must then no
    // longer name it.
    io->registered_for = 0;
    knl_net_delete_handle(io);
    out.clear();
    knl_dump_io_handles(3, &sink);
    EXPECT_EQ(out.find("objname=DUMPLINK"), std::string::npos);
}

} // namespace
