// Stand-ins of the application library's modules until each is built; each
// group goes when its module arrives.
#include "api/api_lib.h"
#include "fct/fct.h"


