// The compression library's allocations go through the memory manager,
// charged to link I/O (nio), like every other allocation of the system.
#include "runtime/rdm.h"
#include "runtime/env_sbs.h"

#include <cstring>
#include <zlib.h>

void *zutil_alloc(void *, unsigned items, unsigned size)
{
    size_t bytes = (size_t)items * (size_t)size;
    return RDM_CALLOC(env_sbs_nio, bytes);
}

void zutil_free(void *, void *ptr)
{
    RDM_FREE(env_sbs_nio, ptr);
}

namespace {

void zutil__hooks(z_stream *s)
{
    std::memset(s, 0, sizeof *s);
    s->zalloc = zutil_alloc;
    s->zfree = zutil_free;
    s->opaque = Z_NULL;
}

} // namespace

// compress2 and uncompress with the library's own allocator replaced by ours:
// the same results and return codes.
int zutil_compress2(unsigned char *dest, unsigned long *dest_len, const unsigned char *source,
                    unsigned long source_len, int level)
{
    z_stream s;
    zutil__hooks(&s);
    int rc = deflateInit(&s, level);
    if (rc != Z_OK)
        return rc;
    s.next_in = const_cast<Bytef *>(source);
    s.avail_in = (uInt)source_len;
    s.next_out = dest;
    s.avail_out = (uInt)*dest_len;
    if ((unsigned long)s.avail_in != source_len || (unsigned long)s.avail_out != *dest_len) {
        deflateEnd(&s);
        return Z_BUF_ERROR;
    }
    rc = deflate(&s, Z_FINISH);
    *dest_len = s.total_out;
    deflateEnd(&s);
    return rc == Z_STREAM_END ? Z_OK : (rc == Z_OK ? Z_BUF_ERROR : rc);
}

int zutil_uncompress(unsigned char *dest, unsigned long *dest_len, const unsigned char *source,
                     unsigned long source_len)
{
    z_stream s;
    zutil__hooks(&s);
    s.next_in = const_cast<Bytef *>(source);
    s.avail_in = (uInt)source_len;
    int rc = inflateInit(&s);
    if (rc != Z_OK)
        return rc;
    s.next_out = dest;
    s.avail_out = (uInt)*dest_len;
    if ((unsigned long)s.avail_in != source_len || (unsigned long)s.avail_out != *dest_len) {
        inflateEnd(&s);
        return Z_BUF_ERROR;
    }
    rc = inflate(&s, Z_FINISH);
    *dest_len = s.total_out;
    inflateEnd(&s);
    if (rc == Z_STREAM_END)
        return Z_OK;
    // As uncompress: a short input is a data error, a full output a buffer error.
    if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && s.avail_out != 0))
        return Z_DATA_ERROR;
    return rc == Z_OK ? Z_BUF_ERROR : rc;
}
