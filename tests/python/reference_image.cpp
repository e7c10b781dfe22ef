// Builds, with the C++ builder alone, the image that test_round_trip.py
// builds from Python, and saves it to the path given on the command line.
// Every call here mirrors one call of build_image() there, with the overload
// the Python call reaches: the two images must be byte for byte the same.
#include <cstdint>
#include <cstring>
#include <vector>

#include <norldb/norldb.h>

namespace {

using Bytes = std::vector<unsigned char>;

void appendU32(Bytes& out, std::uint32_t v) {
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

void appendDouble(Bytes& out, double v) {
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}

// Little-endian WKB of a point or a line string.
Bytes wkbPoint(double x, double y) {
    Bytes out{1};
    appendU32(out, 1);
    appendDouble(out, x);
    appendDouble(out, y);
    return out;
}

Bytes wkbLineString(const std::vector<double>& xy) {
    Bytes out{1};
    appendU32(out, 2);
    appendU32(out, static_cast<std::uint32_t>(xy.size() / 2));
    for (double v : xy) appendDouble(out, v);
    return out;
}

void setWkt(ky::NorlVectorDbLayerBuild* layer, const char* wkt) {
    layer->setGeometry(const_cast<char*>(wkt), std::strlen(wkt), ky::ginWKT);
}

// Layer "roads": features one by one on the layer builder, with references
// (also to a feature not added yet), lists and later patches.
void buildRoads(ky::NorlVectorDbBuild& b) {
    ky::NorlVectorDbLayerBuild* roads = b.createLayerBegin("roads");
    roads->setGeometryType(ky::gtLineString, ky::cfTx24, true);
    roads->setExtent(0, 0, 100, 100);
    roads->addField("speed", ky::ftU16n, 0.0, 200.0);
    roads->addField("name", ky::ftSTR);
    roads->addField("label", ky::ftWSTR);
    roads->addField("next", ky::ftREF);
    roads->addField("lanes", ky::ftI32);
    roads->add_list_field("links", ky::ftREF);
    roads->add_list_field("heights", ky::ftF32);

    roads->addFeatureBegin();
    setWkt(roads, "LINESTRING(0 0, 10 0, 10 10)");
    roads->setField(0u, 50.5);
    roads->setField(1u, "main");
    roads->setField(2u, L"Stra\u00dfe");
    roads->setField(3u, roads->createFeatureRef(1));
    roads->setField(4u, 2);
    ky::NorlVectorDbFeatureRef place0 = ky::NorlVectorDbFeatureRef::make(1, 0);
    roads->set_field_list_refs(5, &place0, 1);
    const float heights0[] = {1.5f, 2.5f, 3.5f};
    roads->set_field_list_numeric(6, heights0, sizeof heights0);
    roads->addFeatureEnd();

    roads->addFeatureBegin();
    Bytes side = wkbLineString({20, 20, 30, 25});
    roads->setGeometry(side.data(), side.size(), ky::ginWKB);
    roads->setField(0u, 120);
    roads->setField(1u, "side");
    roads->setField(2u, static_cast<const wchar_t*>(nullptr));
    ky::NorlVectorDbFeatureRef first = ky::NorlVectorDbFeatureRef::make(0, 0);
    roads->setField(3u, &first);
    roads->setField(4u, -1);
    roads->set_field_list_numeric(6, "", 0);
    roads->addFeatureEnd();

    roads->addFeatureBegin();
    setWkt(roads, "MULTILINESTRING((40 40, 50 50), (60 40, 70 50))");
    roads->setField(0u, 199.9);
    roads->setField(1u, "main");
    roads->setField(2u, L"\u00e9t\u00e9");
    roads->setField(4u, 7);
    ky::NorlVectorDbFeatureRef place1 = ky::NorlVectorDbFeatureRef::make(1, 1);
    roads->set_field_list_refs(5, &place1, 1);
    roads->addFeatureEnd();

    roads->update_feature_ref(2, 3, roads->createFeatureRef());
    ky::NorlVectorDbFeatureRef place2 = ky::NorlVectorDbFeatureRef::make(1, 2);
    roads->update_list_ref_at(0, 5, 0, &place2);
    b.createLayerEnd();
}

// One feature pushed from a dict: the numeric keys through the double
// overload in key order, then the text keys.
void pushRow(ky::NorlVectorDbLayerBuild* layer, double pop, double height, double code, const char* name) {
    layer->addFeatureBegin();
    layer->setField(0u, pop);
    layer->setField(1u, height);
    layer->setField(3u, code);
    layer->setField(2u, name);
    layer->addFeatureEnd();
}

// Layer "places": the database builder's defaults and forwarding calls, then
// the dictionary pushes.
void buildPlaces(ky::NorlVectorDbBuild& b) {
    b.setGeometryType(ky::gtPoint);
    b.setExtent(-10, -10, 10, 10);
    ky::NorlVectorDbLayerBuild* places = b.createLayerBegin("places");
    b.addField("pop", ky::ftU32);
    b.addField("height", ky::ftF32);
    b.addField("name", ky::ftSTR);
    b.addField("code", ky::ftU8n, 0.0, 10.0);

    b.addFeatureBegin();
    const char* north = "POINT(1 2)";
    b.setGeometry(const_cast<char*>(north), std::strlen(north), ky::ginWKT);
    b.setField(0u, 1200);
    b.setField(1u, 3.25);
    b.setField(2u, "north");
    b.setField(3u, 5);
    b.addFeatureEnd();

    b.addFeatureBegin();
    Bytes point = wkbPoint(3, 4);
    b.setGeometry(point.data(), point.size(), ky::ginWKB);
    b.setField(0u, 3000000000.0);
    b.setField(2u, "west");
    b.addFeatureEnd();

    pushRow(places, 30, 1.5, 7.5, "south");
    pushRow(places, 0, 0, 0, "");
    pushRow(places, 1, 2, 0, "north");
    pushRow(places, 0, 0, 10, "east");
    b.createLayerEnd();
}

// Layer "table": a table of four rows filled a column at a time.
void buildTable(ky::NorlVectorDbBuild& b) {
    ky::NorlVectorDbLayerBuild* table = b.createLayerBegin("table");
    table->setGeometryType(ky::gtNone, ky::cfF32);
    table->addField("id", ky::ftU32);
    table->addField("score", ky::ftU16n);
    table->addField("weight", ky::ftF64);
    table->addField("code", ky::ftSTR);
    table->addField("note", ky::ftSTR);
    table->setTableBufferMaterialized(false);
    b.createLayerEnd();
    b.truncate("table", 4);

    const std::uint32_t ids[] = {10, 20, 30, 40};
    table->setNumericColumnBulk(0, ids, sizeof ids);
    const std::uint16_t scores[] = {0, 100, 65535, 7};
    table->setNumericColumnBulk(1, scores, sizeof scores);
    const double weights[] = {0.5, -1.0, 2.25, 1e300};
    table->setNumericColumnBulk(2, weights, sizeof weights);
    const unsigned int offsets[] = {0, 1, 1, 3, 6};
    table->setStringColumnBulk(3, offsets, 5, reinterpret_cast<const unsigned char*>("abcdef"), 6);
    const ky::utf8_view_t notes[] = {{"x", 1}, {"", 0}, {"yz", 2}, {"\xc3\xa9", 2}};
    table->setStringColumnFromViews(4, notes, 4);
}

// Layer "notes": raw chunks, and a string column that features fill one
// entry at a time.
void buildNotes(ky::NorlVectorDbBuild& b) {
    ky::NorlVectorDbLayerBuild* notes = b.createLayerBegin("notes");
    notes->setGeometryType(ky::gtAny, ky::cfF32);
    notes->enableStringTableU32(true);
    notes->addField("text", ky::ftSTR);
    notes->addField("n", ky::ftU8);
    b.truncate("notes", 0);

    notes->addFeatureBegin();
    unsigned char raw[] = {1, 2, 3};
    notes->setGeometry(raw, sizeof raw, ky::ginRAW);
    notes->setFieldStringView(0, "hello", 3);
    notes->setField(1u, 9);
    notes->addFeatureEnd();

    notes->addFeatureBegin();
    notes->setGeometry(nullptr, 0, ky::ginRAW);
    notes->setField(0u, "world");
    notes->setField(1u, 300);
    notes->addFeatureEnd();
    b.createLayerEnd();

    ky::NorlVectorDbLayerBuild* single = b.createLayerBegin("single");
    single->setGeometryType(ky::gtNone, ky::cfF32);
    single->addField("text", ky::ftSTR);
    b.createLayerEnd();
    b.truncate("single", 1);
    const ky::utf8_view_t view = {"abc", 3};
    single->setStringColumnFromViews(0, &view, 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ky::NorlVectorDbBuild b;
    buildRoads(b);
    buildPlaces(b);
    buildTable(b);
    buildNotes(b);
    b.save(argv[1]);
    return 0;
}
