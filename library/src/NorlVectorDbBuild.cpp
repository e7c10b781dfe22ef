#include <norldb/NorlVectorDbBuild.h>

namespace ky {

WriteStream::~WriteStream() = default;

} // namespace ky
