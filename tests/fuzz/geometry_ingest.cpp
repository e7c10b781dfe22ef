// Fuzz target: the input is WKT text or WKB bytes (the first byte selects),
// set into layers of every geometry type and coordinate format, posted and
// read back; GeometryIngestCheck.h says what must hold.
#include <cstdint>

#include "FuzzTarget.h"
#include "GeometryIngestCheck.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzztarget::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fuzztarget::failOn(ingestcheck::run(data, size), "geometry_ingest");
    return 0;
}
