// Built against an installed norldb: loads an image from a file and from a
// buffer and walks the features of every layer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <norldb/norldb.h>

int walk(ky::NorlVectorDb* db) {
    int features = 0;
    for (ky::u32 i = 0; i < db->getLayerCount(); ++i) {
        ky::NorlVectorDbLayer* layer = db->getLayer(i);
        while (layer->next()) ++features;
    }
    return features;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ky::NorlVectorDb* fromFile = ky::NorlVectorDb::load(argv[1]);
    if (!fromFile) return 1;
    ky::chunk_data_t image = fromFile->buffer();
    std::vector<unsigned char> copy(image.pdata, image.pdata + image.size);
    ky::NorlVectorDb* fromBuffer = ky::NorlVectorDb::load(copy.data(), copy.size());
    if (!fromBuffer) return 1;
    int a = walk(fromFile), b = walk(fromBuffer);
    std::printf("norldb %s: %u layers, %d features\n", ky::version(), fromFile->getLayerCount(), a);
    delete fromBuffer;
    delete fromFile;
    return a == b && a > 0 ? 0 : 1;
}
