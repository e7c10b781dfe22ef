/*
 * Prints prefixed warnings to standard output and returns the library version string.
 */
#include <norldb/NorlDbTypes.h>

#include <cstdio>

#include "NorlDbVersion.h"

namespace ky {

void warning(const char* message) { std::printf("NorlDb WARNING:%s\n", message ? message : ""); }

const char* version() { return NORLDB_VERSION_STRING; }

} // namespace ky
