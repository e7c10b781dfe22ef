// Fuzz target: the input is a database image. It is loaded from an
// exact-size copy; a rejected image must have been released exactly once, an
// accepted one is walked whole (every field as every type, strings, views,
// lists, references, geometries, in-place writes) and released exactly once
// when the database goes.
#include <cstdint>
#include <cstring>

#include <norldb/norldb.h>

#include "FuzzTarget.h"
#include "ImageWalk.h"

namespace {

void releaseCopy(void* data, std::uint64_t, void* user) {
    delete[] static_cast<std::uint8_t*>(data);
    ++*static_cast<int*>(user);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzztarget::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // The reader writes into the image, so it gets a copy of its own.
    std::uint8_t* copy = new std::uint8_t[size];
    if (size) std::memcpy(copy, data, size);
    int released = 0;
    ky::NorlVectorDb* db = ky::NorlVectorDb::load(copy, size, releaseCopy, &released);
    if (!db) {
        fuzztarget::failOn(released == 1 ? "" : "a rejected image was not released once", "load_and_read");
        return 0;
    }
    fuzztarget::failOn(released == 0 ? "" : "an accepted image was released", "load_and_read");
    fuzztarget::failOn(imagewalk::readEverything(db), "load_and_read");
    delete db;
    fuzztarget::failOn(released == 1 ? "" : "a destroyed database did not release its image once", "load_and_read");
    return 0;
}
