/* The public interface of zebdll. */
#ifndef ZEB_ZEB_H
#define ZEB_ZEB_H

#include "zeb/zeb_types.h"
#include "zeb/zeb_status.h"

ZEB_BEGIN_DECLS

/* Runs the command-line program, or the role its arguments name. */
ZEB_EXPORT int zeb_main(int argc, char **argv);

ZEB_END_DECLS

#endif
