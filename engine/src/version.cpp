/*
 * Reports the library's version string through its C interface.
 */
#include "talvo.h"

extern "C" const char* talvo_version(void) { return "0.4.0"; }
