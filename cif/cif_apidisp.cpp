// The display of received API messages and the field line (being built).
#include "cif/cif_apichan.h"

void cifapi_print_field(const char *, const char *, const char *) {}
char *cifapi_printable(const void *, size_t, char *out, size_t size)
{
    if (size > 0)
        out[0] = '\0';
    return out;
}
void cifapi_print_message(const char *, uint32_t, const void *, const zeb_msgsb_t *) {}
const char *cifapi_msgtype_name(uint32_t) { return nullptr; }
const char *cifapi_zeb_event_name(uint32_t) { return nullptr; }
