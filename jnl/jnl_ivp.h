/* The journal verification tool (Owner: jnl_ivp.cpp): an interactive
   program that drives the record interface of the own node's journal
   directly, outside the ACP.  Its program (tools/zebjnlivp.cpp) passes
   its arguments here. */
#ifndef ZEB_JNL_JNL_IVP_H
#define ZEB_JNL_JNL_IVP_H

#include "zeb/zeb_types.h"

ZEB_BEGIN_DECLS

/* Runs the process start-up, then the command given by the arguments
   once, or the commands read after the prompt "JNL> " until EXIT, QUIT
   or the end of the input.  Never returns: the process ends with status
   0, or 1 when the work area cannot be allocated. */
ZEB_EXPORT int zeb_jnlivp(int argc, char **argv);

ZEB_END_DECLS

#endif
