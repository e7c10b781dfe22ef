// What every fuzz target shares: the library's own messages go to /dev/null
// (libFuzzer reports on standard error), and a failed check ends the run the
// way a crash does, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzztarget {

// Warnings and summaries are printed for many inputs; set
// NORLDB_FUZZ_VERBOSE to see them.
inline void quietStdout() {
    if (!std::getenv("NORLDB_FUZZ_VERBOSE")) {
        if (!std::freopen("/dev/null", "w", stdout)) std::perror("freopen");
    }
}

inline void failOn(const std::string& fault, const char* target) {
    if (fault.empty()) return;
    std::fprintf(stderr, "%s: %s\n", target, fault.c_str());
    std::abort();
}

} // namespace fuzztarget
