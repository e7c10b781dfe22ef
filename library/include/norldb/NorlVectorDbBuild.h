// Building a database image: the builder front, write streams and memory
// resources.
#pragma once

#include <cstddef>

#include <norldb/NorlDbTypes.h>

namespace ky {

// Byte sink an image is written into, front to back, in one pass.
class NORLDB_API WriteStream {
public:
    virtual ~WriteStream();
    virtual void write(void* data, size_t len) = 0;
};

} // namespace ky
