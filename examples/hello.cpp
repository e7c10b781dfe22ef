// The smallest round trip: build a layer of cities, post the image into a
// buffer, load it back in place and read every feature.
#include <cstdio>
#include <vector>

#include <norldb/norldb.h>

int main() {
    std::printf("norldb %s\n", ky::version());

    struct City {
        const char* name;
        double lon, lat;
        double population; // millions
    } cities[] = {
        {"Lisboa", -9.14, 38.72, 0.55},
        {"Helsinki", 24.94, 60.17, 0.66},
        {"Kyiv", 30.52, 50.45, 2.95},
        {"Reykjavik", -21.94, 64.15, 0.14},
    };

    ky::NorlVectorDbBuild builder;
    builder.setGeometryType(ky::gtPoint, ky::cfTx24);
    builder.setExtent(-180, -90, 180, 90);
    builder.createLayerBegin("cities");
    const int name = builder.addField("name", ky::ftSTR) - 1;
    const int population = builder.addField("population", ky::ftU16n, 0.0, 10.0) - 1;
    for (const City& c : cities) {
        ky::point2_t at = ky::point2_t::make(c.lon, c.lat);
        builder.addFeatureBegin();
        builder.setGeometry(&at, 1, ky::ginPoint2);
        builder.setField(name, c.name);
        builder.setField(population, c.population);
        builder.addFeatureEnd();
    }
    builder.createLayerEnd();

    // The buffer is sized by byteLength, and any other count from postToBuffer ends the program
    // with 1 before a partial image is loaded.
    std::vector<unsigned char> image(builder.byteLength());
    if (builder.postToBuffer(image.data(), image.size()) != image.size()) return 1;
    std::printf("posted %zu bytes\n", image.size());

    // With no release function the database never copies or frees the image, so the vector must
    // stay alive and unmoved until the database is deleted.
    ky::NorlVectorDb* db = ky::NorlVectorDb::load(image.data(), image.size());
    if (!db) return 1;
    ky::NorlVectorDbLayer* layer = db->getLayer(0);
    ky::GeometryUtils point;
    // next() steps through every feature in insertion order; the field indexes from building are
    // reused here to read them back.
    while (layer->next()) {
        layer->fetchGeometry(&point);
        std::printf("%-10s %8.3f %8.3f  population %.2f M\n", layer->getFieldAsString(name), point.point.x,
                    point.point.y, layer->getFieldAsFloat(population));
    }
    // The database is deleted while the vector still holds the image it points into.
    delete db;
    return 0;
}
