// The command-line program: everything it does lives in the library.
#include "zeb/zeb.h"

int main(int argc, char **argv)
{
    return zeb_main(argc, argv);
}
