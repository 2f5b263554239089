/* The baseline of bench_cif_oneshot: a C program that links the product's
   shared library, starts it (every subsystem's first call, as an
   application does) and exits.  Not a benchmark itself. */
#include "zeb/zeb.h"

int main(void)
{
    env_all_first_calls();
    zeb_last_call();
    return 0;
}
