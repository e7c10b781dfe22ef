// Fuzz target: the input is a database image. It is loaded from an
// exact-size copy; a rejected image must have been released exactly once, an
// accepted one is walked whole (every field as every type, strings, views,
// lists, references, geometries, in-place writes) and released exactly once
// when the database goes. The same bytes are then opened by mapping (a memory
// file): accepted exactly when the buffer was, and walked the same way.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <norldb/norldb.h>

#include "FuzzTarget.h"
#include "ImageWalk.h"

namespace {

void releaseCopy(void* data, std::uint64_t, void* user) {
    delete[] static_cast<std::uint8_t*>(data);
    ++*static_cast<int*>(user);
}

// Opens the input by mapping a memory file that holds it; "" when that
// agrees with what load made of the buffer, else what went wrong.
std::string checkMapped(const std::uint8_t* data, size_t size, bool accepted) {
    const int fd = memfd_create("load_and_read", 0);
    if (fd < 0) return ""; // no memory files here: nothing to compare
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::string problem;
    if (done == size) {
        ky::NorlVectorDb* mapped = ky::NorlVectorDb::loadMapped(("/proc/self/fd/" + std::to_string(fd)).c_str());
        if (!mapped != !accepted) {
            problem = accepted ? "a mapped image was rejected that loaded from a buffer"
                               : "a mapped image was accepted that a buffer rejected";
        } else if (mapped) {
            problem = imagewalk::readEverything(mapped);
        }
        delete mapped;
    }
    close(fd);
    return problem;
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
        fuzztarget::failOn(checkMapped(data, size, false), "load_and_read");
        return 0;
    }
    fuzztarget::failOn(released == 0 ? "" : "an accepted image was released", "load_and_read");
    fuzztarget::failOn(imagewalk::readEverything(db), "load_and_read");
    delete db;
    fuzztarget::failOn(released == 1 ? "" : "a destroyed database did not release its image once", "load_and_read");
    fuzztarget::failOn(checkMapped(data, size, true), "load_and_read");
    return 0;
}
