// The record of the calls the partition subsystem makes of the engine
// (crm_set_kr_state, crmbe_add_server, crm_s_shutdown, SET PARTITION's
// suspend, resume and retry limit, the foreign-TM and DTX declarations):
// each real call traces its line first.  Test builds also keep every line
// in this process (for in-process tests) and, when the setting
// ZEB_TEST_CRM_CALL_LOG is defined, in the file <node root>/out/crm_calls.log,
// so that a test that runs real processes sees what the ACP told the
// engine.  The line formats are listed in crm/crm.h.
#include "crm/crm_int.h"

#include "knl/knl_file.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
#ifdef ZEB_FAULT_INJECTION
std::string crm__calls;
#endif
} // namespace

// One call: traced always; recorded in test builds.
void crm_record_call(const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ZEB_TRACE(env_sbs_crm, "partition call: %s", line);
#ifdef ZEB_FAULT_INJECTION
    crm__calls += line;
    crm__calls += '\n';
    if (env_getenv_exists("TEST_CRM_CALL_LOG")) {
        // Opened per call: the calls are few, and a line must be on disk
        // before a test that kills the process reads it.
        FILE *f = knl_fopen_zeb_path("out/crm_calls.log", "a");
        if (f != nullptr) {
            std::fprintf(f, "%s\n", line);
            std::fclose(f);
        }
    }
#endif
}

#ifdef ZEB_FAULT_INJECTION
extern "C" const char *crm_test_call_log(void)
{
    return crm__calls.c_str();
}

extern "C" void crm_test_clear_call_log(void)
{
    crm__calls.clear();
}
#endif
