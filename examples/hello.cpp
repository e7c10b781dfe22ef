// The smallest norldb program: take an image from a buffer and look inside.
#include <cstdio>
#include <cstring>

#include <norldb/norldb.h>

int main() {
    std::printf("norldb %s\n", ky::version());

    // An image with no layers: the magic and a zero layer count.
    unsigned char image[20] = {0};
    std::memcpy(image, "NORLVectorDB0.1", 16);
    ky::NorlVectorDb* db = ky::NorlVectorDb::load(image, sizeof image);
    if (!db) return 1;
    std::printf("loaded a %zu-byte image with %u layers\n", static_cast<size_t>(db->buffer().size),
                db->getLayerCount());
    delete db;
    return 0;
}
