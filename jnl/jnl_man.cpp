// Journal management: reading a journal's definition back from its files,
// creating, deleting and resizing the set of files, and opening and
// closing a journal for run-time use.
//
// A journal is one file per journal disk (1..16).  Every file starts with a
// 340-byte definition block that names its disk, its number among the
// journal's disks, the number of disks and the desired and maximum sizes;
// the definition of a journal is what those blocks say together, so a file
// that does not fit the others (a second file for one disk number, a
// different number of disks, impossible numbers) makes the journal
// unusable until an operator resolves it.
#include "jnl/jnl.h"
#include "jnl/jnl_int.h"
#include "jnl/jam.h"

#include "knl/knl.h"
#include "knl/knl_file.h"
#include "knl/knl_jnl.h"
#include "runtime/env.h"
#include "runtime/env_prm.h"
#include "runtime/err.h"
#include "runtime/err_sts.h"
#include "runtime/rdm.h"
#include "runtime/tim.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Defines, resizes and opens journals through callbacks run over the files that
// knl_jnl_get_journal_files finds for a group and node. The administrative calls check the names
// first, take the journal's locks unless this process already has the journal open, work on the
// files, and release the locks again. Callbacks return nothing, so they report through a status in
// their context, which the caller turns into the result. Opening builds a jnl_hsd_t, lets
// jnlinit__startup_init fill it, and then either publishes it as a channel or takes all of it
// down. Closing finishes the I/O before the files go, and unlinks the channel before its memory is
// freed.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "journal files are little-endian");

namespace {

// The definition block at the front of every journal file (little-endian).
#pragma pack(push, 1)
struct jnlman__file_defn_t {
    uint8_t format;          // 0
    uint8_t reserved_1[3];
    uint16_t version;        // 5
    // Written by jnlman__fixed_text with zeros up to the end. A file's contents are not bound by
    // that, so read the name back with jnlman__field_text, not as a C string.
    char disk_name[128];     // the disk the file was created on
    char file_name[128];     // its path when created (or last corrected)
    // Valid from 1 to nr_disks; the matching slot in dskdsc is disk_nr - 1.
    uint16_t disk_nr;        // 1-based
    uint16_t nr_disks;
    uint16_t reserved_2;
    uint32_t desired_blocks;
    uint32_t maximum_blocks;
    char see[12];            // "see jnlman!"
    uint8_t reserved_3[20];
    char group_name[32];
};
#pragma pack(pop)
// The block is copied to and from disk as raw bytes, so a moved field would misread existing
// files. The offsets follow from packing: 6 + 128 = 134 for file_name, 134 + 128 = 262 for
// disk_nr, 276 + 12 = 288 for reserved_3, and 308 + 32 = 340 for the whole.
static_assert(sizeof(jnlman__file_defn_t) == KNL_JNL_DEFN_SIZE, "definition block is 340 bytes");
static_assert(offsetof(jnlman__file_defn_t, version) == 4);
static_assert(offsetof(jnlman__file_defn_t, disk_name) == 6);
static_assert(offsetof(jnlman__file_defn_t, file_name) == 134);
static_assert(offsetof(jnlman__file_defn_t, disk_nr) == 262);
static_assert(offsetof(jnlman__file_defn_t, nr_disks) == 264);
static_assert(offsetof(jnlman__file_defn_t, desired_blocks) == 268);
static_assert(offsetof(jnlman__file_defn_t, maximum_blocks) == 272);
static_assert(offsetof(jnlman__file_defn_t, see) == 276);
static_assert(offsetof(jnlman__file_defn_t, reserved_3) == 288);
static_assert(offsetof(jnlman__file_defn_t, group_name) == 308);

constexpr uint8_t jnlman__defn_format = 0;
constexpr uint16_t jnlman__defn_version = 5;
constexpr char jnlman__see_text[] = "see jnlman!";
// Eleven characters and the NUL fill the see field exactly, so a memcpy of the field's size reads
// neither too little nor past the text.
static_assert(sizeof jnlman__see_text == 12);

// Sizes: 0 in a create asks for the default; the sizes of a file must stay
// below the limit (block numbers of 19 bits).
constexpr uint32_t jnlman__default_blocks = 1000;
// The limit itself is refused: 524287 blocks is the largest size that check_journal_size accepts.
constexpr uint32_t jnlman__size_limit = 524288;

// Context of a definition read: the definition being filled, the path
// each disk's file was found at, the status so far.
struct jnlman__get_ctx_t {
    jnl_all_disks_description_t *defn;
    char paths[JNL_MAX_DISKS][KNL_JNL_PATH_MAX];
    // Starts as OK and is overwritten by failures alone. The search goes on after a bad file, so a
    // good file met later does not clear the error, and with several bad files the last one's
    // status is returned.
    zeb_status_t status;
};

// Marker of a delete that has found nothing yet: no status of any table.
constexpr zeb_status_t jnlman__nothing_found = (zeb_status_t)0xFFFFFFFF;

struct jnlman__del_ctx_t {
    zeb_status_t status;
};

// Compares against ASCII ranges, so the locale has no say. Dots, blanks and path separators are
// refused because the names become part of file names. An empty string passes here; the callers
// refuse it by its length.
bool jnlman__name_chars_ok(const char *s)
{
    for (; *s != '\0'; s++) {
        char c = *s;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '$' || c == '-'))
            return false;
    }
    return true;
}

// Refuses text that would leave no room for the NUL and then leaves the target untouched: 127
// characters fit a 128-byte field, 128 do not. The rest is zeroed, so no old memory contents reach
// the disk with the block.
bool jnlman__fixed_text(char *out, size_t size, const char *text)
{
    size_t n = std::strlen(text);
    if (n >= size)
        return false;
    std::memcpy(out, text, n);
    std::memset(out + n, 0, size - n);
    return true;
}

// The text of a fixed field, NUL-terminated or not: never read past it.
void jnlman__field_text(const char *field, size_t size, char *out, size_t out_size)
{
    // A field filled to its last byte gives n = 128, which is why a caller that wants the name
    // whole passes a buffer one byte larger than the field. out_size must be at least 1, or the
    // subtraction below wraps around.
    size_t n = strnlen(field, size);
    if (n >= out_size)
        n = out_size - 1;
    std::memcpy(out, field, n);
    out[n] = '\0';
}

// A journal file that makes its journal unusable, named in the operator
// log with the reason.  Opens are retried (a standby waits for disks to
// fail over): the same file and status are logged once, not at every try.
void jnlman__log_unusable(const char *path, zeb_status_t sts, const char *why)
{
    static char last_path[KNL_JNL_PATH_MAX];
    static zeb_status_t last_sts;
    // One file and status are remembered for the whole process; a call with another file or
    // another status replaces them and is logged again.
    if (last_sts == sts && std::strncmp(last_path, path, sizeof last_path) == 0) {
        ZEB_TRACE(env_sbs_jnl, "journal file %s unusable again: %s", path, why);
        return;
    }
    std::snprintf(last_path, sizeof last_path, "%s", path);
    last_sts = sts;
    char text[KNL_JNL_PATH_MAX + 200];
    std::snprintf(text, sizeof text, "Journal file \"%s\" cannot be used, the journal cannot be opened: %s", path,
                  why);
    ERR_LOG(KNL_STS_SYSTEM, text);
}

// Called for each file found. It checks the file's block, then fills the slot of its disk number;
// a file that fails leaves its slot zero, or as an earlier file filled it. A non-zero
// dde_alq_nr_blox is the mark of a filled slot, both here and in jnlman__get_jnl_defn.
void jnlman__get_jnl_file_matsub(const char *disk, const char *path, void *context)
{
    auto *c = (jnlman__get_ctx_t *)context;
    jnl_all_disks_description_t *d = c->defn;
    jnlman__file_defn_t blk;
    zeb_status_t s = knl_jnl_get_jfile_defn(path, &blk);
    if (!zeb_sts_ok(s)) {
        jnlman__log_unusable(path, s, "its definition block cannot be read (file cut or unreadable)");
        c->status = s;
        return;
    }
    if (blk.format != jnlman__defn_format || blk.version != jnlman__defn_version) {
        char why[96];
        std::snprintf(why, sizeof why, "definition block of format %u version %u, not %u and %u",
                      (unsigned)blk.format, (unsigned)blk.version, (unsigned)jnlman__defn_format,
                      (unsigned)jnlman__defn_version);
        c->status = ZEB_STS_FATAL(ZEB_STS_JOUFORCHA);
        jnlman__log_unusable(path, c->status, why);
        return;
    }
    // Numbers that no creator writes: the file is not one of ours, or it
    // was damaged.  Never index the disk table with them.
    if (blk.nr_disks == 0 || blk.nr_disks > JNL_MAX_DISKS || blk.disk_nr == 0 || blk.disk_nr > blk.nr_disks) {
        char why[96];
        std::snprintf(why, sizeof why, "spurious or damaged: disk %u of %u", (unsigned)blk.disk_nr,
                      (unsigned)blk.nr_disks);
        c->status = ZEB_STS_FATAL(ZEB_STS_SPUJOUFIL);
        jnlman__log_unusable(path, c->status, why);
        return;
    }
    // The first file with plausible numbers fixes the number of disks for the journal. If it says
    // 2 and the next file says 3, the second one is refused and logged, whichever of them is the
    // stray.
    if (d->nr_disks == 0)
        d->nr_disks = blk.nr_disks;
    if (d->nr_disks != blk.nr_disks) {
        char why[96];
        std::snprintf(why, sizeof why, "its definition block says %u disks, another file of the journal %u",
                      (unsigned)blk.nr_disks, (unsigned)d->nr_disks);
        c->status = ZEB_STS_FATAL(ZEB_STS_SPUJOUFIL);
        jnlman__log_unusable(path, c->status, why);
        return;
    }
    uint32_t i = blk.disk_nr - 1u;
    jnl_one_disk_description_t *dd = &d->dskdsc[i];
    // The slot is taken already. The same physical file reached by a second path is no conflict
    // and is passed over; a different file claiming the same disk number makes the journal
    // unusable.
    if (dd->dde_alq_nr_blox != 0) {
        if (knl_same_physical_file(path, c->paths[i])) {
            ZEB_TRACE(env_sbs_jnl, "%s is %s", path, c->paths[i]);
            return;
        }
        char text[2 * KNL_JNL_PATH_MAX + 64];
        std::snprintf(text, sizeof text, "Spurious journal file \"%s\" for \"%s\"", path, c->paths[i]);
        ERR_LOG(KNL_STS_SYSTEM, text);
        c->status = ZEB_STS_FATAL(ZEB_STS_SPUJOUFIL);
        return;
    }
    // The names go into the slot before the file's size is known, so the failure branches from
    // here on clear the slot again. Otherwise a name would stay behind in a slot that counts as
    // empty.
    if (!jnlman__fixed_text(dd->dde_file_name, sizeof dd->dde_file_name, path) ||
        !jnlman__fixed_text(dd->dde_disk_name, sizeof dd->dde_disk_name, disk)) {
        ZEB_TRACE(env_sbs_jnl, "path %s or disk %s too long for a journal definition", path, disk);
        c->status = ZEB_STS_FATAL(ZEB_STS_ERRACCFIL);
        std::memset(dd, 0, sizeof *dd);
        return;
    }
    uint32_t blocks = 0;
    s = knl_jnl_get_file_blocks(path, nullptr, &blocks, nullptr);
    // Zero blocks must be an error of its own: stored in dde_alq_nr_blox it would look like an
    // empty slot, and the file would be reported as missing.
    if (zeb_sts_ok(s) && blocks == 0) {
        // Nothing to read and nothing the journal could promise.
        s = ZEB_STS_FATAL(ZEB_STS_JOUREADINC);
        jnlman__log_unusable(path, s, "it holds no journal block (cut to its header)");
    }
    if (!zeb_sts_ok(s)) {
        c->status = s;
        std::memset(dd, 0, sizeof *dd);
        return;
    }
    dd->dde_file_name_length = (uint32_t)std::strlen(path);
    dd->dde_disk_name_length = (uint32_t)std::strlen(disk);
    std::snprintf(c->paths[i], sizeof c->paths[i], "%s", path);
    // Set after everything that can fail, since this value marks the slot as filled. The allocated
    // size comes from the file itself, while the desired and maximum sizes are what its block
    // records.
    dd->dde_alq_nr_blox = blocks;
    dd->dde_usable_nr_blox = blocks;
    dd->dde_desi_nr_blox = blk.desired_blocks;
    dd->dde_maxi_nr_blox = blk.maximum_blocks;
}

void jnlman__delete_jnl_file_matsub(const char *disk, const char *path, void *context)
{
    (void)disk;
    auto *c = (jnlman__del_ctx_t *)context;
    char err[128];
    int e = knl_jnl_remove_file(path, err, sizeof err);
    if (e == 0) {
        // Success replaces the marker and nothing else, so a failure on one file is not hidden by
        // a later file that could be removed.
        if (c->status == jnlman__nothing_found)
            c->status = ZEB_STS_OK;
        return;
    }
    char text[KNL_JNL_PATH_MAX + 160];
    std::snprintf(text, sizeof text, "remove(\"%s\") JNL file failed %s", path, err);
    ERR_LOG(KNL_STS_SYSTEM, text);
    // The file was listed but was gone when its turn came. This counts as not found even when
    // other files of the journal were removed.
    if (e == ENOENT)
        c->status = ZEB_STS_FATAL(ZEB_STS_JOUNOTFOU);
    else if (e == EACCES || e == EPERM)
        c->status = ZEB_STS_JOUACCDEN;
    else
        c->status = ZEB_STS_FATAL(ZEB_STS_SPUJOUFIL);
}

// The caller's group, "SYSTEM" when it has none; checked.
zeb_status_t jnlman__caller_group(char *buf, uint32_t size)
{
    char g[64] = "";
    if (!zeb_sts_ok(env_get_group(g, sizeof g)))
        g[0] = '\0';
    const char *group = g[0] != '\0' ? g : "SYSTEM";
    // Checked before the copy: a name longer than JNL_GROUP_NAME_MAX is refused, so the snprintf
    // below does not cut a name short and make it address another group's files.
    zeb_status_t s = jnlman__check_group_name(group);
    if (!zeb_sts_ok(s))
        return s;
    std::snprintf(buf, size, "%s", group);
    return ZEB_STS_OK;
}

// The node's journal name, checked.
zeb_status_t jnlman__node_name(const knl_net_full_id_t *node, char *buf, uint32_t size)
{
    knl_net_full_id_t own;
    if (node == nullptr) {
        knl_net_get_my_full_id(&own);
        node = &own;
    }
    const char *name = jnlint_jnl_node_name(node);
    zeb_status_t s = jnlman__check_node_name(name);
    if (!zeb_sts_ok(s))
        return s;
    std::snprintf(buf, size, "%s", name);
    return ZEB_STS_OK;
}

// Removes whatever files the search finds for this group and node, without looking at their
// definition blocks. The create path uses it for cleaning up as well, so it must run under the
// journal's locks.
zeb_status_t jnlman__delete_files_of(const knl_net_full_id_t *node, const char *group)
{
    jnlman__del_ctx_t c = {jnlman__nothing_found};
    knl_net_full_id_t own;
    if (node == nullptr) {
        knl_net_get_my_full_id(&own);
        node = &own;
    }
    (void)knl_jnl_get_journal_files(group, node, jnlman__delete_jnl_file_matsub, &c);
    return c.status == jnlman__nothing_found ? ZEB_STS_FATAL(ZEB_STS_JOUNOTFOU) : c.status;
}

struct jnlman__disk_ctx_t {
    char *path;
    uint32_t size;
    uint32_t found;
};

void jnlman__disk_matsub(const char *disk, void *context)
{
    auto *c = (jnlman__disk_ctx_t *)context;
    // Counts every match but copies the first alone. With two matches the path is filled and found
    // is 2, which jnlman__resolve_disk refuses, so its path may be used after an OK status only.
    if (c->found++ == 0)
        std::snprintf(c->path, c->size, "%s", disk);
}

// The directory of the one journal disk that a disk pattern names
// (jnl_good_disk has made sure there is exactly one).
zeb_status_t jnlman__resolve_disk(const char *spec, char *path, uint32_t size)
{
    jnlman__disk_ctx_t c = {path, size, 0};
    path[0] = '\0';
    (void)knl_get_disks(nullptr, nullptr, spec, KNL_JNL_DISK_FOR_JOURNAL, jnlman__disk_matsub, &c);
    return c.found == 1 ? ZEB_STS_OK : ZEB_STS_FATAL(ZEB_STS_NFW);
}

// What the command interface shows its user; until it has its own channel
// the operator log carries it, which also keeps a record of the change.
void jnlman__signal(zeb_status_t status, const char *arg)
{
    ERR_LOG(status, arg);
}

} // namespace

/* ---- names ------------------------------------------------------------- */

zeb_status_t jnlman__check_group_name(const char *group)
{
    // A null name counts as length 0, and the test below stops there, before the character check
    // would follow the pointer.
    size_t n = group != nullptr ? std::strlen(group) : 0;
    if (n == 0 || n > JNL_GROUP_NAME_MAX || !jnlman__name_chars_ok(group)) {
        ZEB_TRACE(env_sbs_jnl, "group name refused for journal files: \"%.64s\"", group ? group : "");
        return ZEB_STS_FATAL(ZEB_STS_GRPNAMILL);
    }
    return ZEB_STS_OK;
}

zeb_status_t jnlman__check_node_name(const char *name)
{
    size_t n = name != nullptr ? std::strlen(name) : 0;
    if (n == 0 || n > JNL_NODE_NAME_MAX || !jnlman__name_chars_ok(name)) {
        ZEB_TRACE(env_sbs_jnl, "node name refused for journal files: \"%.64s\"", name ? name : "");
        return ZEB_STS_FATAL(ZEB_STS_INVBCKENDNAMARG);
    }
    return ZEB_STS_OK;
}

/* ---- definition -------------------------------------------------------- */

zeb_status_t jnlman__get_jnl_defn(const knl_net_full_id_t *node, jnl_all_disks_description_t *defn,
                                  const char *group)
{
    // Cleared ahead of the checks, so a refused name leaves an empty definition. A failure found
    // later among the files can leave it partly filled: go by the status, not by nr_disks.
    std::memset(defn, 0, sizeof *defn);
    zeb_status_t s = jnlman__check_group_name(group);
    if (!zeb_sts_ok(s))
        return s;
    // The name is wanted for its check alone; the search below goes by the node id.
    char name[JNL_NODE_NAME_MAX + 1];
    s = jnlman__node_name(node, name, sizeof name);
    if (!zeb_sts_ok(s))
        return s;
    knl_net_full_id_t own;
    if (node == nullptr) {
        knl_net_get_my_full_id(&own);
        node = &own;
    }
    // The context holds a full path for each of the 16 possible disks, so it lives on the heap and
    // not on the stack. The zeroed memory also starts the paths as empty strings.
    jnlman__get_ctx_t *c = (jnlman__get_ctx_t *)RDM_CALLOC(env_sbs_jnl, sizeof(jnlman__get_ctx_t));
    c->defn = defn;
    c->status = ZEB_STS_OK;
    (void)knl_jnl_get_journal_files(group, node, jnlman__get_jnl_file_matsub, c);
    s = c->status;
    RDM_FREE(env_sbs_jnl, c);
    if (zeb_sts_ok(s)) {
        // Reached when no file was refused, so JOUNOTFOU means that there is no file at all;
        // jnl_create_journal relies on this to go ahead. With files for disks 1 and 3 of 3, slot 1
        // is still zero and the result is JOUFILMIS.
        if (defn->nr_disks == 0)
            s = ZEB_STS_FATAL(ZEB_STS_JOUNOTFOU);
        for (uint32_t i = 0; zeb_sts_ok(s) && i < defn->nr_disks; i++)
            if (defn->dskdsc[i].dde_alq_nr_blox == 0) {
                ZEB_TRACE(env_sbs_jnl, "file of disk %u of %u missing", i + 1, (unsigned)defn->nr_disks);
                s = ZEB_STS_FATAL(ZEB_STS_JOUFILMIS);
            }
    }
    ZEB_TRACE(env_sbs_jnl, "jnlman__get_jnl_defn: %u disks, %08x", (unsigned)defn->nr_disks, (unsigned)s);
    return s;
}

zeb_status_t jnlman__read_channel_defn(const knl_net_full_id_t *node, jnl_all_disks_description_t *defn)
{
    char group[JNL_GROUP_NAME_MAX + 1];
    zeb_status_t s = jnlman__caller_group(group, sizeof group);
    if (!zeb_sts_ok(s)) {
        // jnlman__get_jnl_defn, which would clear the definition, is not reached on this path.
        std::memset(defn, 0, sizeof *defn);
        return s;
    }
    return jnlman__get_jnl_defn(node, defn, group);
}

/* The caller's group and the own node's journal name, both checked: what
   create, delete and modify work on. */
static zeb_status_t jnlman__caller_names(char (&group)[JNL_GROUP_NAME_MAX + 1], char (&name)[JNL_NODE_NAME_MAX + 1])
{
    zeb_status_t s = jnlman__caller_group(group, sizeof group);
    if (zeb_sts_ok(s))
        s = jnlman__node_name(nullptr, name, sizeof name);
    return s;
}

zeb_status_t check_journal_size(const jnl_all_disks_description_t *req)
{
    // A modify request arrives here without a check of its disk count, so the count is capped
    // before it is used as an index. A size of 0 passes: it stands for the default in a create and
    // for no change in a modify.
    uint32_t n = req->nr_disks < JNL_MAX_DISKS ? req->nr_disks : JNL_MAX_DISKS;
    for (uint32_t i = 0; i < n; i++)
        if (req->dskdsc[i].dde_desi_nr_blox >= jnlman__size_limit ||
            req->dskdsc[i].dde_maxi_nr_blox >= jnlman__size_limit)
            return ZEB_STS_EXCMAXSIZ;
    return ZEB_STS_OK;
}

/* ---- create ------------------------------------------------------------ */

zeb_status_t jnlman__create_1_jnl_file(const char *node_name, const char *disk, uint32_t disk_nr,
                                       uint32_t nr_disks, uint32_t desired, uint32_t maximum, const char *group)
{
    char file[KNL_JNL_PATH_MAX], dir[KNL_JNL_PATH_MAX];
    zeb_status_t s = knl_jnl_make_journal_filename(file, dir, disk, disk_nr, nr_disks, group, node_name);
    if (!zeb_sts_ok(s))
        return s;
    jnlman__file_defn_t blk;
    // The block goes to disk as it stands, so the reserved fields must not carry stack contents.
    std::memset(&blk, 0, sizeof blk);
    blk.format = jnlman__defn_format;
    blk.version = jnlman__defn_version;
    // Both names must come back whole when the definition is read into a
    // disk description: refuse what would not, before any file exists.
    if (std::strlen(file) >= sizeof(((jnl_one_disk_description_t *)nullptr)->dde_file_name) ||
        std::strlen(disk) >= sizeof(((jnl_one_disk_description_t *)nullptr)->dde_disk_name) ||
        !jnlman__fixed_text(blk.disk_name, sizeof blk.disk_name, disk) ||
        !jnlman__fixed_text(blk.file_name, sizeof blk.file_name, file) ||
        !jnlman__fixed_text(blk.group_name, sizeof blk.group_name, group)) {
        ZEB_TRACE(env_sbs_jnl, "journal file name %s too long", file);
        return ZEB_STS_FATAL(ZEB_STS_ERRACCFIL);
    }
    blk.disk_nr = (uint16_t)disk_nr;
    blk.nr_disks = (uint16_t)nr_disks;
    blk.desired_blocks = desired;
    blk.maximum_blocks = maximum;
    std::memcpy(blk.see, jnlman__see_text, sizeof blk.see);

    // New files are 0600 by the kernel's own rule; no process-wide
    // protection needs changing around the create.
    knl_jnlfil_t rec = {-1, 0, nullptr};
    s = knl_jnl_open_create(&rec, file, &blk);
    // The directory is missing, reported plain or as fatal. It is made and the create tried once
    // more; if it cannot be made, that status becomes the result.
    if (s == ZEB_STS_FATAL(JNL_STS_DNF) || s == JNL_STS_DNF) {
        zeb_status_t d = knl_jnl_create_jnl_directory(dir);
        s = zeb_sts_ok(d) ? knl_jnl_open_create(&rec, file, &blk) : d;
    }
    if (zeb_sts_ok(s)) {
        s = jnlbkt__format_segments(&rec, 1, desired);
        if (!zeb_sts_ok(s)) {
            char text[KNL_JNL_PATH_MAX + 160];
            std::snprintf(text, sizeof text, "Journal creation failed while writing file: %s %s:%u %s", file,
                          __FILE__, (unsigned)__LINE__, __func__);
            ERR_LOG(KNL_STS_SYSTEM, text);
        }
    }
    // The file is closed after a failure too, and a close error counts only when nothing went
    // wrong before it, so the first cause is reported. An fd of -1 means the file was never
    // opened.
    if (rec.fd >= 0 && knl_jnl_file_close(&rec) != 0 && zeb_sts_ok(s))
        s = ZEB_STS_FATAL(ZEB_STS_BADDSKWRI);
    knl_jnl_release_file(&rec);
    // Removes the group's whole set on this node, not just this file: the files made for earlier
    // disks of the same create go with it.
    if (!zeb_sts_ok(s)) {
        ZEB_TRACE(env_sbs_jnl, "create of %s failed: %08x", file, (unsigned)s);
        (void)jnlman__delete_files_of(nullptr, group);
    }
    return s;
}

zeb_status_t jnlman__delete_jnl_files(const knl_net_full_id_t *node, const char *group)
{
    return jnlman__delete_files_of(node, group);
}

extern "C" zeb_status_t jnl_create_journal(const jnl_all_disks_description_t *request)
{
    // A copy, because the defaults are written into it and the caller's request is const. Each
    // size is defaulted by itself: a request of 500 desired and 0 maximum becomes 500 and 1000.
    jnl_all_disks_description_t req;
    std::memcpy(&req, request, sizeof req);
    if (req.nr_disks == 0 || req.nr_disks > JNL_MAX_DISKS)
        return ZEB_STS_FATAL(ZEB_STS_DSKNOTSET);
    for (uint32_t i = 0; i < req.nr_disks; i++) {
        if (req.dskdsc[i].dde_desi_nr_blox == 0)
            req.dskdsc[i].dde_desi_nr_blox = jnlman__default_blocks;
        if (req.dskdsc[i].dde_maxi_nr_blox == 0)
            req.dskdsc[i].dde_maxi_nr_blox = jnlman__default_blocks;
    }
    char group[JNL_GROUP_NAME_MAX + 1], name[JNL_NODE_NAME_MAX + 1];
    zeb_status_t s = jnlman__caller_names(group, name);
    if (!zeb_sts_ok(s))
        return s;

    knl_lksb_t owner, standby;
    // Taken before the definition is read, so that the answer "no journal here" still holds when
    // the files are made. From here to the release below there is no return, only a break out of
    // the loop; keep it so, or the locks stay held.
    if (!zeb_sts_ok(jam_grab_jnl_lock(nullptr, &owner, &standby)))
        return ZEB_STS_FATAL(ZEB_STS_JOUINUSE);
    jnl_all_disks_description_t cur;
    s = jnlman__get_jnl_defn(nullptr, &cur, group);
    if (zeb_sts_ok(s)) {
        s = ZEB_STS_FATAL(ZEB_STS_JOUALREXI);
    } else if (s == ZEB_STS_FATAL(ZEB_STS_JOUNOTFOU)) {
        // JOUNOTFOU is the one status that lets a create go on. A journal with a missing or
        // damaged file comes back with its own status and its files are left alone.
        s = check_journal_size(&req);
        bool created = false;
        for (uint32_t i = 0; zeb_sts_ok(s) && i < req.nr_disks; i++) {
            jnl_one_disk_description_t *dd = &req.dskdsc[i];
            char disk[sizeof dd->dde_disk_name];
            // The name is taken by its length, not up to a NUL. A length equal to the field's size
            // is refused as well, since the NUL added below would not fit.
            uint32_t len = dd->dde_disk_name_length < sizeof disk ? dd->dde_disk_name_length : 0;
            if (dd->dde_disk_name_length >= sizeof disk) {
                s = ZEB_STS_FATAL(ZEB_STS_ERRACCFIL);
                break;
            }
            std::memcpy(disk, dd->dde_disk_name, len);
            disk[len] = '\0';
            s = jnl_good_disk(disk);
            if (zeb_sts_ok(s)) {
                // The check matched exactly one disk: create on that one.
                char path[KNL_JNL_PATH_MAX];
                s = jnlman__resolve_disk(disk, path, sizeof path);
                if (zeb_sts_ok(s))
                    s = jnlman__create_1_jnl_file(name, path, i + 1, req.nr_disks, dd->dde_desi_nr_blox,
                                                  dd->dde_maxi_nr_blox, group);
            }
            // If jnl_good_disk refuses disk 3 of 4, the files of disks 1 and 2 are deleted again,
            // because the two left behind would read back as a journal with files missing.
            if (zeb_sts_ok(s))
                created = true;
            else if (created)
                (void)jnlman__delete_jnl_files(nullptr, group);
        }
    }
    (void)jam_free_jnl_locks(&owner, &standby);
    return s;
}

/* ---- delete ------------------------------------------------------------ */

extern "C" zeb_status_t jnl_delete_journal(void)
{
    char group[JNL_GROUP_NAME_MAX + 1], name[JNL_NODE_NAME_MAX + 1];
    zeb_status_t s = jnlman__caller_names(group, name);
    if (!zeb_sts_ok(s))
        return s;
    knl_lksb_t owner, standby;
    if (!zeb_sts_ok(jam_grab_jnl_lock(nullptr, &owner, &standby)))
        return ZEB_STS_FATAL(ZEB_STS_JOUINUSE);
    // The definition is not read first, so a journal that is damaged or has lost a file can still
    // be deleted.
    s = jnlman__delete_jnl_files(nullptr, group);
    (void)jam_free_jnl_locks(&owner, &standby);
    return s;
}

/* ---- modify ------------------------------------------------------------ */

zeb_status_t jnl__modify_locked_journal(const jnl_all_disks_description_t *req)
{
    jnl_all_disks_description_t cur;
    // Stops before anything is written when the set of files is incomplete or one of them does not
    // fit.
    zeb_status_t s = jnlman__read_channel_defn(nullptr, &cur);
    if (!zeb_sts_ok(s)) {
        ZEB_TRACE(env_sbs_jnl, "cannot modify: %08x", (unsigned)s);
        return s;
    }
    uint32_t nreq = req->nr_disks < JNL_MAX_DISKS ? req->nr_disks : JNL_MAX_DISKS;
    bool matched = false, written = false, path_moved = false;
    zeb_status_t write_sts = ZEB_STS_OK;
    for (uint32_t i = 0; i < cur.nr_disks; i++) {
        const char *path = cur.dskdsc[i].dde_file_name;
        jnlman__file_defn_t blk;
        s = knl_jnl_get_jfile_defn(path, &blk);
        if (!zeb_sts_ok(s))
            return s;
        if (blk.format != jnlman__defn_format || blk.version != jnlman__defn_version)
            return ZEB_STS_FATAL(ZEB_STS_JOUFORCHA);
        char recorded[sizeof blk.file_name + 1];
        jnlman__field_text(blk.file_name, sizeof blk.file_name, recorded, sizeof recorded);
        if (std::strcmp(recorded, path) != 0)
            path_moved = true;
        const jnl_one_disk_description_t *r = nullptr;
        // A request is matched by its file path, not by its position, so it should start from a
        // definition read back with jnl_get_journal_defn. The first match wins, and request
        // entries that match no file are passed over.
        for (uint32_t k = 0; k < nreq && r == nullptr; k++) {
            const jnl_one_disk_description_t *q = &req->dskdsc[k];
            if (q->dde_file_name_length < sizeof q->dde_file_name &&
                std::strlen(path) == q->dde_file_name_length &&
                std::memcmp(q->dde_file_name, path, q->dde_file_name_length) == 0)
                r = q;
        }
        if (r == nullptr)
            continue;
        matched = true;
        // A size of 0 means "leave as it is". With 1000 and 2000 recorded, a request of 0 and 3000
        // writes 1000 and 3000, while 1000 and 0 is no change and the file is not written.
        bool change = (r->dde_desi_nr_blox != 0 && r->dde_desi_nr_blox != blk.desired_blocks) ||
                      (r->dde_maxi_nr_blox != 0 && r->dde_maxi_nr_blox != blk.maximum_blocks);
        if (!change)
            continue;
        if (r->dde_desi_nr_blox != 0)
            blk.desired_blocks = r->dde_desi_nr_blox;
        if (r->dde_maxi_nr_blox != 0)
            blk.maximum_blocks = r->dde_maxi_nr_blox;
        // Names recorded under an old path are corrected along with a size change; a moved file
        // whose sizes stay the same is not rewritten.
        if (path_moved) {
            char dname[sizeof r->dde_disk_name];
            uint32_t dl = r->dde_disk_name_length < sizeof dname ? r->dde_disk_name_length : 0;
            std::memcpy(dname, r->dde_disk_name, dl);
            dname[dl] = '\0';
            (void)jnlman__fixed_text(blk.file_name, sizeof blk.file_name, path);
            (void)jnlman__fixed_text(blk.disk_name, sizeof blk.disk_name, dname);
        }
        write_sts = knl_jnl_set_jfile_defn(path, &blk);
        if (zeb_sts_ok(write_sts)) {
            written = true;
            char dname[sizeof blk.disk_name + 1];
            jnlman__field_text(blk.disk_name, sizeof blk.disk_name, dname, sizeof dname);
            jnlman__signal(ZEB_STS_JOURNALMOD, dname);
        }
    }
    if (!zeb_sts_ok(write_sts))
        return write_sts;
    // Two ways of having done nothing are told apart: no request entry named a file of the
    // journal, or the entries that did held the sizes already recorded.
    if (!matched)
        return ZEB_STS_FATAL(ZEB_STS_DSKNOTSET);
    if (!written)
        return ZEB_STS_NOCHANGES;
    // Must follow the writes: jnlint__extend reads the definition back from the files to learn the
    // new maximum, then tries to grow the local journals open in this process.
    jnlbkt_refresh_open_journals();
    return ZEB_STS_OK;
}

extern "C" zeb_status_t jnl_modify_journal(const jnl_all_disks_description_t *request)
{
    // Done before the locks are taken, so a size over the limit on any disk refuses the request
    // with no file touched.
    if (!zeb_sts_ok(check_journal_size(request)))
        return ZEB_STS_EXCMAXSIZ;
    char group[JNL_GROUP_NAME_MAX + 1], name[JNL_NODE_NAME_MAX + 1];
    zeb_status_t s = jnlman__caller_names(group, name);
    if (!zeb_sts_ok(s))
        return s;
    // The ACP that serves the journal holds its locks already.
    if (jam_jnl_is_open_here(nullptr))
        return jnl__modify_locked_journal(request);
    knl_lksb_t owner, standby;
    if (!zeb_sts_ok(jam_grab_jnl_lock(nullptr, &owner, &standby)))
        return ZEB_STS_FATAL(ZEB_STS_JOUINUSE);
    s = jnl__modify_locked_journal(request);
    (void)jam_free_jnl_locks(&owner, &standby);
    return s;
}

/* ---- open and close ---------------------------------------------------- */

namespace {

void jnlman__free_segarrs(jnl_hsd_t *hsd)
{
    // Goes over all the slots and not up to the journal's disk count, because a failed open can
    // stop before that count is set. Clearing the pointers lets a second call do nothing.
    for (uint32_t d = 0; d < JNL_MAX_DISKS; d++) {
        if (hsd->segarr[d] != nullptr)
            RDM_FREE(env_sbs_jnl, hsd->segarr[d]);
        hsd->segarr[d] = nullptr;
        hsd->nr_segments[d] = 0;
    }
}

void jnlman__close_files(jnl_hsd_t *hsd)
{
    for (uint32_t d = 0; d < JNL_MAX_DISKS; d++) {
        if (hsd->jnlfil[d].fd >= 0) {
            zeb_status_t s = knl_jnl_runtime_close(&hsd->jnlfil[d]);
            if (!zeb_sts_ok(s))
                KNL_DIED_DOING("knl_jnl_runtime_close", s);
        }
        knl_jnl_release_file(&hsd->jnlfil[d]);
    }
}

} // namespace

namespace {

zeb_status_t jnlman__open(const knl_net_full_id_t *node, uint32_t subsystem, jnl_channel_t *chan, uint32_t event_code,
                          int keep, jnl_scan_hook_t hook = nullptr, void *hook_arg = nullptr)
{
    knl_net_full_id_t own;
    knl_net_get_my_full_id(&own);
    int remote = node != nullptr && node != &own && knl_net_compare_ids(node, &own) != KNL_NET_ID_SAME;

    jnlint__make_iobufs();
    auto *hsd = (jnl_hsd_t *)RDM_CALLOC(env_sbs_jnl, sizeof(jnl_hsd_t));
    // The id is copied, so the caller's node need not outlive the call.
    std::memcpy(&hsd->jnl_node_id, remote ? node : &own, sizeof hsd->jnl_node_id);
    hsd->is_remote = remote;
    JNL_CTR(hsd, mem_bytes_got) += (uint32_t)sizeof(jnl_hsd_t);
    hsd->last_segment_id = 1;
    // Zeroed memory would leave fd 0, which is a valid descriptor: after a failed open
    // jnlman__close_files would close it although it is not the journal's.
    for (uint32_t d = 0; d < JNL_MAX_DISKS; d++)
        hsd->jnlfil[d] = knl_jnlfil_t{-1, 0, nullptr};
    // Both queues must be set up before start-up runs, since the open-time scan adds the records
    // it finds to record_queue through jnlint__insert_record.
    jnlq_init(&hsd->record_queue, offsetof(jnl_record_t, jnl_link));
    jnlq_init(&hsd->zombies_to_kill, offsetof(jnl_zombie_t, deleted_link));
    // The ACP writes during its open (zombies, formats): it keeps nothing.
    hsd->keep = keep && env_get_process_role() != env_role_acp;
    // Goes by the caller's keep and not by hsd->keep, so a reading open in the ACP still gets its
    // hook although it keeps no segments.
    hsd->scan_hook = keep ? hook : nullptr;
    hsd->scan_hook_arg = hook_arg;

    zeb_status_t s = jnlinit__startup_init(hsd);
    if (!zeb_sts_ok(s)) {
        ZEB_TRACE(env_sbs_jnl, "open failed: %08x", (unsigned)s);
        JNL_CTR(hsd, stfail_open)++;
        // Nothing of the journal survives a failed open: files, index,
        // segment arrays and the control block go, and the segment buffers
        // too when no other journal is open.
        jnlman__close_files(hsd);
        if (hsd->format_queue != nullptr)
            RDM_DELETE(env_sbs_jnl, hsd->format_queue);
        jnlman__free_segarrs(hsd);
        jnlint__free_index_slots(hsd);
        jnlint__free_zombie_slots(hsd);
        jnlint__drop_kept(hsd);
        JNL_CTR(hsd, mem_bytes_freed) += (uint32_t)sizeof(jnl_hsd_t);
        hsd->valid_mark = JNL_CLOSED_MARK;
        jnlint__release_iobufs(hsd);
        RDM_FREE(env_sbs_jnl, hsd);
        return s;
    }
    *chan = hsd;
    // jnlint__get_data_ptr bugchecks on a channel without this mark, so it is set once start-up
    // has succeeded and before jnlint__channel_add puts the journal on the open list.
    hsd->valid_mark = JNL_VALID_MARK;
    hsd->flush_evt_sbs = subsystem;
    hsd->flush_evt_code = event_code;
    hsd->unwritten_data = 0;
    hsd->next_ticket = 1;
    JNL_CTR(hsd, open_journals)++;
    jnlint__channel_add(hsd);
    JNL_CTR(hsd, stsucc_open)++;
    jam__note_jnl_open(&hsd->jnl_node_id, 1);
    return ZEB_STS_OK;
}

} // namespace

extern "C" zeb_status_t jnl_open_journal(const knl_net_full_id_t *node, uint32_t subsystem, uint32_t access,
                                         jnl_channel_t *chan, uint32_t event_code)
{
    (void)access;
    return jnlman__open(node, subsystem, chan, event_code, 0);
}

extern "C" zeb_status_t jnl_open_journal_to_read(const knl_net_full_id_t *node, uint32_t subsystem,
                                                 jnl_channel_t *chan)
{
    // The last argument lets the channel keep segments in memory, so later reads are served
    // without going to the files. The first write, delete or extension on the channel drops them.
    return jnlman__open(node, subsystem, chan, 0, 1);
}

extern "C" zeb_status_t jnl_open_journal_to_read_hooked(const knl_net_full_id_t *node, uint32_t subsystem,
                                                        jnl_channel_t *chan, jnl_scan_hook_t hook, void *arg)
{
    return jnlman__open(node, subsystem, chan, 0, 1, hook, arg);
}

extern "C" int jnl_hook_saw_all(jnl_channel_t chan)
{
    if (chan == nullptr)
        return 0;
    const jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    // jnlint__remove_record counts into removals, so one record taken out is enough for a 0: the
    // hook may have been shown a record that is no longer live.
    return hsd->scan_hook != nullptr && !hsd->hook_stopped && hsd->removals == 0;
}

extern "C" zeb_status_t jnl_close_journal(jnl_channel_t chan)
{
    int acp = env_get_process_role() == env_role_acp;
    if (chan == nullptr) {
        env_get_node_counters()->jnl_lcl_stfail_close++;
        if (acp)
            jnlint__poscache_clear(0);
        return ZEB_STS_FATAL(ZEB_STS_CHNNOTOPE);
    }
    jnl_hsd_t *hsd = jnlint__get_data_ptr(chan);
    // Writes and deletes raise unwritten_data. The flush is only started here; the loop below
    // waits for it.
    if (acp && hsd->unwritten_data != 0) {
        jnlint_start_flush(hsd);
        JNL_CTR(hsd, stsucc_flush)++;
    }
    // Buffer numbers start at 1, as 0 stands for "no buffer". The buffers are shared by the open
    // journals, hence the owner test. This must come before the files are closed, or I/O would
    // still be under way on a closed descriptor.
    for (uint32_t i = 1; i <= JNL_NR_IOBUFS; i++)
        if (jnl_g_iobufs[i - 1] != nullptr && jnl_iobuf(i)->owner == hsd)
            jnlint__complete_buffer_io(i);
    jnlman__close_files(hsd);

    jnlint_free_zombies_to_kill(hsd);
    if (hsd->format_queue != nullptr)
        RDM_DELETE(env_sbs_jnl, hsd->format_queue);
    hsd->format_queue = nullptr;

    // Marked closed and taken off the open list while the memory is still there, so that
    // jnlbkt_refresh_open_journals, which walks the list, does not meet a freed journal.
    hsd->valid_mark = JNL_CLOSED_MARK;
    JNL_CTR(hsd, open_journals)--;
    jnlint__channel_remove(hsd);
    if (hsd->flush_timer_id != 0) {
        (void)tim_cancel_timer_id(hsd->flush_timer_id);
        hsd->flush_timer_id = 0;
    }
    jnlint__end_hold(hsd);

    // Must come before jnlman__free_segarrs: it resets the entry queue in every segment of the
    // arrays, and reads the live counts for the statistics.
    jnlint__free_index(hsd);
    jnlint__free_zombie_slots(hsd);
    jnlint__drop_kept(hsd);
    jnlman__free_segarrs(hsd);
    jnlint__release_iobufs(hsd);

    // What is needed after the free is copied out first; the counters and the position cache below
    // depend on it.
    int remote = hsd->is_remote;
    knl_net_full_id_t node;
    std::memcpy(&node, &hsd->jnl_node_id, sizeof node);
    JNL_CTR(hsd, mem_bytes_freed) += (uint32_t)sizeof(jnl_hsd_t);
    RDM_FREE(env_sbs_jnl, hsd);
    jam__note_jnl_open(&node, 0);
    // Closing a remote journal clears just the remote positions from the cache, so those of a
    // local journal stay usable; closing a local one clears them all.
    if (remote) {
        env_get_node_counters()->jnl_rmt_stsucc_close++;
        if (acp)
            jnlint__poscache_clear(1);
    } else {
        env_get_node_counters()->jnl_lcl_stsucc_close++;
        if (acp)
            jnlint__poscache_clear(0);
    }
    return ZEB_STS_OK;
}
