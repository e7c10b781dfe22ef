// Fuzz target: the input is the string of choices BuildOrderCheck.h makes its
// schema and its calls from (features, values set twice or not at all,
// features ended twice, late fields, truncate, text beyond the BMP); every
// row must read back as the calls made it.
#include <cstdint>

#include "BuildOrderCheck.h"
#include "FuzzTarget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzztarget::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fuzztarget::failOn(buildorder::run(data, size, size), "build_orders");
    return 0;
}
