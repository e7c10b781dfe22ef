// Symbol visibility of the public interface. The library is built with hidden
// visibility; only what is marked here is exported from libnorldb.so.
#pragma once

#if defined(_WIN32)
#define NORLDB_API
#else
#define NORLDB_API __attribute__((visibility("default")))
#endif
