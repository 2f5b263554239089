// The symbol and setting look-up of the command language.
#include "cif/cif_cli.h"

#include "knl/knl_proc.h"

#include <cstdio>
#include <cstring>

int cifmain_get_env_value(char *buffer, const char *name, const char *table)
{
    (void)table;
    buffer[0] = '\0';
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    const char *value = knl_get_env_string(name);
    if (value == nullptr && std::strncmp(name, "ZEB$", 4) == 0) {
        // Shells cannot export a name with "$": ZEB_X stands for ZEB$X.
        char alt[CIFCLI_TEXT_SIZE];
        std::snprintf(alt, sizeof alt, "ZEB_%s", name + 4);
        value = knl_get_env_string(alt);
    }
    if (value == nullptr) {
        return 0;
    }
    std::snprintf(buffer, CIFCLI_SYMBOL_VALUE_SIZE, "%s", value);
    return 1;
}
