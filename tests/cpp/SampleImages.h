// Small images of every kind the builder makes: every geometry type in every
// coordinate format with and without boxes, every field type, lists, string
// columns, bulk and lazy tables, several layers referring to each other.
// Each sample is a recipe, so it can be built again as often as needed: the
// fuzz seed corpus writes them out, and the build stress test builds and posts
// them on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <norldb/norldb.h>

namespace samples {

typedef void (*Recipe)(ky::NorlVectorDbBuild& build, int variant);

struct Sample {
    std::string name;
    Recipe recipe;
    int variant;
};

namespace detail {

using namespace ky;

const CoordinateFormatEnum kFormats[] = {cfF32, cfF64, cfTx16, cfTx24, cfTx32};

// variant: geometry type * 10 + format index * 2 + box flag.
inline void geometryLayer(NorlVectorDbBuild& build, int variant) {
    const GeometryLikeEnum type = static_cast<GeometryLikeEnum>(variant / 10 == 9 ? -1 : variant / 10);
    const CoordinateFormatEnum format = kFormats[(variant % 10) / 2];
    build.setExtent(-100, -50, 100, 50);
    build.setGeometryType(type, format, variant % 2 != 0);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("geometry");
    layer->addField("id", ftU16);
    layer->addField("name", ftSTR);
    for (int i = 0; i < 4; ++i) {
        layer->addFeatureBegin();
        layer->setField(0, i);
        layer->setField(1, i % 2 ? "odd" : "even");
        const double d = i * 7.25;
        switch (type) {
        case gtAny: {
            const std::string raw(static_cast<size_t>(i * 3), static_cast<char>('a' + i));
            layer->setGeometry(const_cast<char*>(raw.data()), raw.size(), ginRAW);
            break;
        }
        case gtPoint: {
            point2_t p = point2_t::make(-d, d / 2);
            if (i != 3) layer->setGeometry(&p, 1, ginPoint2); // the last one has none
            break;
        }
        case gtLineString:
            if (i == 0) {
                point2_t line[3] = {{-d, -d / 2}, {0, 0}, {d, d / 2}};
                layer->setGeometry(line, 3, ginLineString);
            } else if (i == 1) {
                layer->setGeometry(const_cast<char*>("MULTILINESTRING((1 2,3 4),(-5 -6,7 8,9.5 10.25))"), 0, ginWKT);
            } else if (i == 2) {
                layer->setGeometry(nullptr, 0, ginLineString); // no vertices
            }
            break;
        case gtPolygon:
            if (i == 0) {
                layer->setGeometry(
                    const_cast<char*>("POLYGON((-20 -20,20 -20,20 20,-20 20,-20 -20),(-1 -1,1 -1,1 1,-1 -1))"), 0,
                    ginWKT);
            } else if (i == 1) {
                layer->setGeometry(
                    const_cast<char*>("MULTIPOLYGON(((0 0,10 0,10 10,0 0)),((30 30,40 30,40 40,30 30)))"), 0, ginWKT);
            } else if (i == 2) {
                layer->setGeometry(const_cast<char*>("LINESTRING(0 0,1 1)"), 0, ginWKT); // refused
            }
            break;
        default:
            break;
        }
        layer->addFeatureEnd();
    }
}

// variant 0: 16-bit string indexes; 1: 32-bit.
inline void everyField(NorlVectorDbBuild& build, int variant) {
    build.enableStringTableU32(variant != 0);
    build.setGeometryType(gtPoint, cfF64);
    NorlVectorDbLayerBuild* target = build.createLayerBegin("target");
    target->addField("v", ftI32);
    for (int i = 0; i < 3; ++i) {
        target->addFeatureBegin();
        target->setField(0, -i);
        point2_t p = point2_t::make(i, -i);
        target->setGeometry(&p, 1, ginPoint2);
        target->addFeatureEnd();
    }
    build.createLayerEnd();
    build.setGeometryType(gtNone);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("fields");
    const unsigned int types[] = {ftU8, ftU16, ftU32, ftI32, ftU8n, ftU16n, ftF32, ftF64, ftSTR, ftWSTR, ftFeatureRef};
    for (unsigned int t : types) layer->addField(("f" + std::to_string(t)).c_str(), t, -10.0, 10.0);
    const unsigned int first = sizeof types / sizeof types[0];
    layer->add_list_field("nums", ftU16);
    layer->add_list_field("refs", ftFeatureRef);
    layer->add_list_field("reals", ftF64);
    // Each row's numbers at and around the ends of their types' ranges.
    const double edges[4][8] = {{0, 0, 0, -2147483648.0, -10, -10, -3.4e38, -1.7e308},
                                {255, 65535, 4294967295.0, 2147483647.0, 10, 10, 3.4e38, 1.7e308},
                                {1, 1, 1, -1, 0, 0, 1e-45, 5e-324},
                                {128, 32768, 2147483648.0, 0, 9.99, -9.99, -0.0, 0.1}};
    for (int r = 0; r < 4; ++r) {
        layer->addFeatureBegin();
        for (unsigned int f = 0; f < 8; ++f) layer->setField(f, edges[r][f]);
        layer->setField(8, r % 2 ? "odd" : "");
        layer->setField(9, r % 2 ? L"wide \u00e9" : L"w");
        const NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(0, static_cast<u32>(r % 3));
        layer->setField(10, &ref);
        const std::uint16_t nums[4] = {1, 2, 3, static_cast<std::uint16_t>(r)};
        layer->set_field_list_numeric(first, nums, static_cast<unsigned int>(2 * r));
        std::vector<NorlVectorDbFeatureRef> refs;
        for (int k = 0; k <= r; ++k) refs.push_back(NorlVectorDbFeatureRef::make(k % 2, static_cast<u32>(k % 3)));
        layer->set_field_list_refs(first + 1, refs.data(), static_cast<unsigned int>(refs.size()));
        const double reals[2] = {0.5 * r, -0.5 * r};
        if (r != 2) layer->set_field_list_numeric(first + 2, reals, sizeof reals);
        layer->addFeatureEnd();
    }
    // A reference to a later feature of the same layer, patched afterwards.
    layer->update_feature_ref(0, 10, layer->createFeatureRef(3));
    const NorlVectorDbFeatureRef back = NorlVectorDbFeatureRef::make(1, 0);
    layer->update_list_ref_at(3, first + 1, 2, &back);
}

// variant 0: string columns from bulk offsets (one of them with no bytes at
// all) and from views with a validity mask; 1: the same over a table that
// is never materialised.
inline void columns(NorlVectorDbBuild& build, int variant) {
    build.setGeometryType(gtNone);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("columns");
    layer->addField("tag", ftSTR);
    layer->addField("k", ftI32);
    layer->addField("none", ftSTR);
    layer->addField("q", ftU8n, -1, 1);
    layer->addField("label", ftSTR);
    if (variant) layer->setTableBufferMaterialized(false);
    build.truncate("columns", 4);
    const unsigned int tagOffsets[5] = {0, 3, 3, 4, 9};
    layer->setStringColumnBulk(0, tagOffsets, 5, reinterpret_cast<const unsigned char*>("roadxtrack"), 9);
    const std::int32_t ks[4] = {-2, 0, 2, 2147483647};
    layer->setNumericColumnBulk(1, ks, sizeof ks);
    const unsigned int noOffsets[5] = {0, 0, 0, 0, 0};
    layer->setStringColumnBulk(2, noOffsets, 5, nullptr, 0);
    const std::uint8_t qs[4] = {0, 64, 128, 255};
    layer->setNumericColumnBulk(3, qs, sizeof qs);
    const utf8_view_t labels[4] = {{"north", 5}, {"", 0}, {"east", 4}, {"west", 4}};
    const u8 valid[4] = {1, 1, 0, 1};
    layer->setStringColumnFromViews(4, labels, 4, valid);
}

// Layers that refer to each other, one of them without features, and a
// truncated one whose rows stay empty.
inline void layers(NorlVectorDbBuild& build, int) {
    build.setGeometryType(gtLineString, cfTx16, true);
    build.setExtent(0, 0, 1000, 500);
    NorlVectorDbLayerBuild* roads = build.createLayerBegin("roads");
    roads->addField("lanes", ftU8);
    roads->addField("next", ftFeatureRef);
    roads->addField("wname", ftWSTR);
    const point2_t a[2] = {{0, 0}, {1000, 500}};
    const point2_t b[3] = {{250, 125}, {500, 250}, {750, 375}};
    roads->addFeatureBegin();
    roads->setField(0, 2);
    roads->setField(2, L"M\u00e4in");
    roads->setGeometry(const_cast<point2_t*>(a), 2, ginLineString);
    roads->addFeatureEnd();
    NorlVectorDbFeatureRef* first = roads->createFeatureRef();
    roads->addFeatureBegin();
    roads->setField(0, 4);
    roads->setField(1, first);
    roads->setGeometry(const_cast<point2_t*>(b), 3, ginLineString);
    roads->addFeatureEnd();
    build.createLayerEnd();
    build.setGeometryType(gtPoint, cfTx24);
    build.createLayerBegin("nothing");
    build.createLayerEnd();
    build.setGeometryType(gtAny);
    NorlVectorDbLayerBuild* blobs = build.createLayerBegin("blobs");
    blobs->addField("to", ftFeatureRef);
    for (int i = 0; i < 3; ++i) {
        blobs->addFeatureBegin();
        const NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(static_cast<u32>(i), 1);
        blobs->setField(0, &ref);
        blobs->addFeatureEnd();
    }
    build.createLayerEnd();
    build.setGeometryType(gtNone);
    NorlVectorDbLayerBuild* empty = build.createLayerBegin("truncated");
    empty->addField("x", ftF32);
    empty->addField("s", ftSTR);
    build.truncate("truncated", 5);
}

inline void nothing(NorlVectorDbBuild&, int) {}

} // namespace detail

inline std::vector<Sample> all() {
    std::vector<Sample> out;
    out.push_back({"empty", detail::nothing, 0});
    const char* types[] = {"any", "point", "line", "polygon"};
    for (int t = 0; t < 4; ++t) {
        for (int f = 0; f < (t == 0 ? 1 : 5); ++f) {
            for (int box = 0; box < (t >= 2 ? 2 : 1); ++box) {
                out.push_back({std::string("geometry_") + types[t] + "_cf" + std::to_string(detail::kFormats[f]) +
                                   (box ? "_box" : ""),
                               detail::geometryLayer, t * 10 + f * 2 + box});
            }
        }
    }
    out.push_back({"geometry_none", detail::geometryLayer, 90});
    out.push_back({"fields_u16", detail::everyField, 0});
    out.push_back({"fields_u32", detail::everyField, 1});
    out.push_back({"columns", detail::columns, 0});
    out.push_back({"columns_lazy", detail::columns, 1});
    out.push_back({"layers", detail::layers, 0});
    return out;
}

// Builds the sample with a fresh builder and posts it into a buffer of
// exactly its length; empty when posting failed.
inline std::vector<std::uint8_t> post(const Sample& sample) {
    ky::NorlVectorDbBuild build;
    sample.recipe(build, sample.variant);
    std::vector<std::uint8_t> image(build.byteLength());
    if (build.postToBuffer(image.data(), image.size()) != image.size()) image.clear();
    return image;
}

} // namespace samples
