// The engine's side of the calls the partition subsystem makes that the
// engine does not act on yet: each call is traced and otherwise does
// nothing (crm_set_kr_state, crmbe_add_server and crm_s_shutdown are real,
// in crm_be_blk.cpp, and record their calls through crm_record_call).  Test
// builds also keep every call as one line, in this process (for in-process
// tests) and, when the setting ZEB_TEST_CRM_CALL_LOG is defined, in the file
// <node root>/out/crm_calls.log, so that a test that runs real processes
// sees what the ACP told the engine.  The line formats are listed in
// crm/crm.h.
#include "crm/crm_int.h"

#include "knl/knl_file.h"
#include "ncf/ncf.h"
#include "rsc/rsc_int.h"
#include "runtime/env.h"
#include "runtime/err.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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
    ZEB_TRACE(env_sbs_crm, "engine stand-in: %s", line);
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

extern "C" zeb_status_t crmbe_add_ftm_server(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t mhqid, uint32_t chan,
                                             knl_pid_t pid)
{
    crm_record_call("crmbe_add_ftm_server fac=%s krid=0x%08" PRIx32 " mhqid=%" PRIu32 " chan=0x%08" PRIx32
                " pid=%" PRIu32,
                crm_fac_name(p_fdb, "-"), krid, mhqid, chan, (uint32_t)pid);
    return ZEB_STS_OK;
}

extern "C" zeb_status_t crmbe_declare_srv_dtx_info(ncf_fdb_t *p_fdb, uint32_t ope_flags, const uint8_t *log_id16)
{
    char hex[33] = "-";
    if (log_id16 != nullptr)
        for (int i = 0; i < 16; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", log_id16[i]);
    crm_record_call("crmbe_declare_srv_dtx_info fac=%s flags=0x%08" PRIx32 " log_id=%s", crm_fac_name(p_fdb, "-"),
                    ope_flags, hex);
    return ZEB_STS_OK;
}

namespace {
// What the partition command stand-ins answer (test builds may choose).
zeb_status_t crm__prt_sts[3] = {ZEB_STS_OK, ZEB_STS_OK, ZEB_STS_OK};
} // namespace

extern "C" zeb_status_t crmbe_suspend_partition(ncf_fdb_t *p_fdb, uint32_t krid)
{
    crm_record_call("crmbe_suspend_partition fac=%s krid=0x%08" PRIx32, crm_fac_name(p_fdb, "-"), krid);
    return crm__prt_sts[0];
}

extern "C" zeb_status_t crmbe_resume_partition(ncf_fdb_t *p_fdb, uint32_t krid)
{
    crm_record_call("crmbe_resume_partition fac=%s krid=0x%08" PRIx32, crm_fac_name(p_fdb, "-"), krid);
    return crm__prt_sts[1];
}

extern "C" zeb_status_t crmbe_set_rcvy_retry_limit(ncf_fdb_t *p_fdb, uint32_t krid, uint32_t limit)
{
    crm_record_call("crmbe_set_rcvy_retry_limit fac=%s krid=0x%08" PRIx32 " limit=%" PRIu32, crm_fac_name(p_fdb, "-"),
                    krid, limit);
    return crm__prt_sts[2];
}

#ifdef ZEB_FAULT_INJECTION
extern "C" void crm_test_set_status(uint32_t call, zeb_status_t sts)
{
    if (call < 3)
        crm__prt_sts[call] = sts;
}

extern "C" void crm_test_reset_statuses(void)
{
    for (zeb_status_t &s : crm__prt_sts)
        s = ZEB_STS_OK;
}

extern "C" const char *crm_test_call_log(void)
{
    return crm__calls.c_str();
}

extern "C" void crm_test_clear_call_log(void)
{
    crm__calls.clear();
}
#endif

// ---- stand-ins of later work: server events, suspend ----

void crmbe_gen_srb_event_if_reqd(crm_server_block *srb)
{
    (void)srb;
}

void crmbe_SuspendPrtCheck(crm_kr_block *krb)
{
    (void)krb;
}
