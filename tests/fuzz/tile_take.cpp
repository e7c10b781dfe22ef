// Fuzz target: the input drives TileBoxTake::registerTileBox and take with
// boxes, levels, views and loaded flags; TileTakeCheck.h says what every
// result must satisfy.
#include <cstdint>

#include "FuzzTarget.h"
#include "TileTakeCheck.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzztarget::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fuzztarget::failOn(tiletakecheck::run(data, size), "tile_take");
    return 0;
}
