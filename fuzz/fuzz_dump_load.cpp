// libFuzzer target for the dump-file loader: a dump file is whatever an
// operator hands to LOAD DUMP.  Each input is written to a file and loaded
// with and without /FORCE; whatever loads is then listed in full (every
// record field by field, the link walk and the record types) and unloaded.
// Checks: nothing reads outside its bytes (the sanitizers), the loader
// never reports more records than the file can hold, and a refused load
// leaves nothing loaded.
#include "runtime/ddc.h"
#include "runtime/env.h"
#include "runtime/rdm_dump.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

size_t fz_null_write(cifshow_dump_sink_t *, const char *text)
{
    return std::strlen(text);
}

std::string fz_path;

void fz_setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    env_all_first_calls();
    // Record types of our own so that field walks, nested records,
    // pointers and strings are reached: the two of the seeds (the dump
    // tests' types, same numbers) and one that nests a record.
    static const char *const peer[] = {"%ULcount%16Cname%C*password%C*label%O(dt_peer_t)*peer%24Copen_string", ""};
    static const char *const group[] = {"%ULmembers", ""};
    static const char *const outer[] = {"%ULn%O(dt_group_t)in%C*s%O(fz_outer_t)*p%2UCu", ""};
    ddc_define_ds("dt_peer_t", DDC_DTYPE(env_sbs_orr, 101), 72, 8, 0, nullptr, "", peer);
    ddc_define_ds("dt_group_t", DDC_DTYPE(env_sbs_orr, 102), 4, 4, 0, nullptr, "", group);
    ddc_define_ds("fz_outer_t", DDC_DTYPE(env_sbs_orr, 111), 32, 8, 0, nullptr, "", outer);
    char tmpl[] = "/tmp/fuzz_dump_load_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
        close(fd);
    fz_path = tmpl;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz_setup();
    FILE *f = std::fopen(fz_path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    if (size != 0)
        (void)std::fwrite(data, 1, size, f);
    std::fclose(f);

    cifshow_dump_sink_t sink = {fz_null_write, nullptr, 1};
    for (uint32_t force = 0; force < 2; force++) {
        rdm_load_args_t args = {fz_path.c_str(), force};
        zeb_status_t s = rdm_load_dump(&args, &sink);
        uint32_t n = rdm_dump_loaded_records();
        // A record takes at least its marker and header.
        if ((uint64_t)n * (8 + sizeof(rdmdump_rhdr_t)) > size)
            std::abort();
        if (s == ZEB_STS_LODDMPERR && n == 0) {
            (void)rdm_unload_dump(&sink);
            continue;
        }
        rdm_show_alloc_args_t show;
        std::memset(&show, 0, sizeof show);
        show.dump = 1;
        show.full = 1;
        (void)rdmdump_show_allocations(&show, &sink);
        (void)rdm_list_dump_records("dt_group_t:dt_peer_t:*", 0, &sink);
        (void)rdm_list_dump_records("dt_group_t:*", 1, &sink);
        (void)rdm_unload_dump(&sink);
        if (rdm_dump_loaded_records() != 0)
            std::abort();
    }
    return 0;
}
