// Placeholder for the command-line program's entry until the command language lands.
#include "zeb/zeb.h"

#include <cstdio>

extern "C" ZEB_EXPORT int zeb_main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    std::printf("zeb: runtime foundation\n");
    return 0;
}
