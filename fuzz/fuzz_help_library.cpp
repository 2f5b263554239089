// libFuzzer target for the help library reader: a library file comes from
// the disk (ZEBHELP may name any file).  Whatever the bytes, the reader
// refuses them or reads them without leaving the buffer, and a library it
// accepts can be walked by the dialog: every topic ("*"), a path of words
// taken from the input's tail, and the HTML page.
#include "cif/cif_help.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

int fuzz__answers;

zeb_status_t fuzz__reader(const char *, char *buffer, int32_t size)
{
    // A few answers, then the end of input, so the dialog always ends.
    if (++fuzz__answers > 8 || size < 2)
        return ZEB_STS_CDUEOF;
    buffer[0] = fuzz__answers % 3 == 0 ? '*' : '\n';
    buffer[1] = '\0';
    return ZEB_STS_OK;
}

void fuzz__writer(const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cifhelp_library_t *lib = nullptr;
    zeb_status_t s = cifhelp_parse(data, size, &lib);
    if ((lib != nullptr) != (s == ZEB_STS_OK) || (lib == nullptr && s != ZEB_STS_HLBNCPTBL))
        __builtin_trap();
    if (lib == nullptr)
        return 0;
    for (int32_t i = 0; i < cifhelp_topic_count(lib); ++i)
        if (cifhelp_topic_name(lib, i) == nullptr)
            __builtin_trap();
    std::string words;
    for (int32_t i = 0; i < cifhelp_topic_count(lib) && i < 4; ++i)
        words += std::string(cifhelp_topic_name(lib, i)) + " ";
    (void)cifhelp_find_topic(lib, words.c_str());
    fuzz__answers = 0;
    (void)cifhelp_run(lib, "*", fuzz__reader, fuzz__writer, 5, 40, 0);
    fuzz__answers = 0;
    (void)cifhelp_run(lib, words.c_str(), fuzz__reader, fuzz__writer, 3, 20, 0);
    fuzz__answers = 0;
    (void)cifhelp_run(lib, "", fuzz__reader, fuzz__writer, 2048, 0, 1);
    cifhelp_free(lib);
    return 0;
}
