// The journal verification tool: everything it does lives in the library.
#include "jnl/jnl_ivp.h"

int main(int argc, char **argv)
{
    return zeb_jnlivp(argc, argv);
}
