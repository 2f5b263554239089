// Journal files of any content and length through the header reader and the
// size measurement, and arbitrary texts through the file-name checks: no
// out-of-bounds access, and each answer consistent with the bytes given.
#include "knl/knl_jnl.h"
#include "runtime/err_sts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string fuzz__dir;
std::string fuzz__path;

void fuzz__cleanup()
{
    unlink(fuzz__path.c_str());
    rmdir(fuzz__dir.c_str());
}

const std::string &fuzz__file()
{
    if (fuzz__path.empty()) {
        char tmpl[] = "/tmp/zeb_fuzz_jnl_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        fuzz__dir = tmpl;
        fuzz__path = fuzz__dir + "/NODEA.J00";
        atexit(fuzz__cleanup);
    }
    return fuzz__path;
}

// The journal extension as a second, plain reading of the rule.
bool fuzz__reference_ext(const std::string &name)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos || name.size() - dot - 1 != 3)
        return false;
    for (size_t i = dot + 2; i <= dot + 3; i++)
        if (!isdigit((unsigned char)name[i]) && !(name[i] >= 'A' && name[i] <= 'F'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = fuzz__file();
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != (ssize_t)size)
        abort();
    close(fd);

    char defn[KNL_JNL_DEFN_SIZE + 16];
    memset(defn, 0x5A, sizeof defn);
    zeb_status_t s = knl_jnl_get_jfile_defn(path.c_str(), defn);
    if (size >= KNL_JNL_DEFN_SIZE) {
        if (s != ZEB_STS_OK || memcmp(defn, data, KNL_JNL_DEFN_SIZE) != 0)
            abort();
    } else if (s != ZEB_STS_FATAL(ZEB_STS_JOUREADINC)) {
        abort();
    }
    // Nothing past the definition is touched.
    for (size_t i = KNL_JNL_DEFN_SIZE; i < sizeof defn; i++)
        if (defn[i] != 0x5A)
            abort();

    uint32_t blocks = 12345;
    if (knl_jnl_get_file_blocks(path.c_str(), nullptr, &blocks, nullptr) != ZEB_STS_OK)
        abort();
    size_t whole = (size + KNL_JNL_BLOCK_SIZE - 1) / KNL_JNL_BLOCK_SIZE;
    if (blocks != (whole > 0 ? whole - 1 : 0))
        abort();
    knl_jnlfil_t rec = {open(path.c_str(), O_RDONLY | O_CLOEXEC), 0, nullptr};
    if (knl_jnl_get_file_blocks(nullptr, &rec, &blocks, nullptr) != ZEB_STS_OK || blocks != size / 512)
        abort();
    close(rec.fd);

    // The same bytes as a file name, a node name and a group directory.
    std::string text((const char *)data, strnlen((const char *)data, size));
    if ((knl_jnl_is_journal_file_name(text.c_str()) != 0) != fuzz__reference_ext(text))
        abort();
    char stripped[128];
    knl_jnl_strip_file_name(text.c_str(), stripped, sizeof stripped);
    if (strlen(stripped) >= sizeof stripped)
        abort();
    char file[KNL_JNL_PATH_MAX], dir[KNL_JNL_PATH_MAX];
    if (knl_jnl_make_journal_filename(file, dir, "/j/DISK0/", 1, 1, text.c_str(), stripped) == ZEB_STS_OK) {
        // A name that was taken stays inside its disk's journal directory.
        std::string f = file;
        if (f.rfind("/j/DISK0/zebjnl/", 0) != 0 || f.find("/../") != std::string::npos ||
            f.size() >= KNL_JNL_PATH_MAX || strncmp(file, dir, strlen(dir)) != 0)
            abort();
    }
    return 0;
}
