// Leaks on purpose, through the library's own allocations. In the
// address-sanitizer build a test passes only when LeakSanitizer reports this
// program, so a configuration that quietly turned leak detection off fails
// instead of letting every suite pass unchecked.
#include <cstdio>

#include <norldb/norldb.h>

namespace {

unsigned char kEmptyImage[20] = {'N', 'O', 'R', 'L', 'V', 'e', 'c', 't', 'o', 'r', 'D', 'B', '0', '.', '1', 0};

} // namespace

int main() {
    ky::NorlVectorDbBuild* volatile build = new ky::NorlVectorDbBuild;
    build->createLayerBegin("leaked")->addField("n", ky::ftU8);
    ky::NorlVectorDb* volatile db = ky::NorlVectorDb::load(kEmptyImage, sizeof kEmptyImage);
    std::printf("dropping a builder and a database: %d\n", db != nullptr);
    build = nullptr;
    db = nullptr;
    return 0;
}
