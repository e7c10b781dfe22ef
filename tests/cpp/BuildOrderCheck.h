// Builder and reader round trip under random call orders: a schema and the
// documented calls in an order chosen by a byte string (and a seeded generator
// once the bytes run out): features with values set once, twice or not at
// all, features ended twice, fields added after features, truncate up and
// down, text with characters beyond the BMP and empty text. A model of the
// rows says what every row must read back. Shared by the build_orders fuzz
// target and the normal suites.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <norldb/norldb.h>

namespace buildorder {

using namespace ky;

struct Cell {
    bool set = false;
    double number = 0;
    std::string text;
    std::u16string wide;
};

struct Row {
    std::vector<Cell> cells;
    bool hasPoint = false;
    point2_t point = {0, 0};
};

const unsigned kTypes[] = {ftU8, ftU16, ftU32, ftI32, ftF64, ftSTR, ftWSTR};

struct Trial {
    std::mt19937_64 rng;
    NorlVectorDbBuild build;
    NorlVectorDbLayerBuild* layer = nullptr;
    std::vector<unsigned> types;
    std::vector<Row> rows;
    bool columns = false; // text fields are string columns
    // The first text and wide text interned: what an unset table index names.
    bool anyText = false, anyWide = false;
    std::string firstText;
    std::u16string firstWide;
    std::string fault;

    // Choices come from `choices` while it lasts, then from the generator.
    const std::uint8_t* choices;
    size_t left;

    Trial(const std::uint8_t* choices, size_t size, std::uint64_t seed) : rng(seed), choices(choices), left(size) {}

    size_t pick(size_t n) {
        if (left) {
            --left;
            return *choices++ % n;
        }
        return static_cast<size_t>(rng() % n);
    }

    std::string randomText() {
        static const char* const pieces[] = {"a", "bc", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xe4\xb8\xad", " "};
        std::string s;
        for (size_t k = pick(4); k > 0; --k) s += pieces[pick(6)];
        return s;
    }

    // Wide text as the caller gives it (wchar_t, 32 bits here) and as it is
    // stored (UTF-16).
    void randomWide(std::wstring& given, std::u16string& stored) {
        static const std::uint32_t chars[] = {0x41, 0xE9, 0x4E2D, 0xFFFD, 0x10000, 0x20000, 0x1F600, 0x10FFFF};
        for (size_t k = pick(4); k > 0; --k) {
            std::uint32_t c = chars[pick(8)];
            given.push_back(static_cast<wchar_t>(c));
            if (c > 0xFFFF) {
                c -= 0x10000;
                stored.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                stored.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                stored.push_back(static_cast<char16_t>(c));
            }
        }
    }

    void addField() {
        const unsigned type = kTypes[pick(7)];
        const int count = layer->addField(("f" + std::to_string(types.size())).c_str(), type);
        if (count != static_cast<int>(types.size()) + 1) fault = "addField returned " + std::to_string(count);
        types.push_back(type);
        for (Row& r : rows) r.cells.emplace_back();
    }

    void setValue(Row& row, size_t f) {
        Cell& c = row.cells[f];
        c.set = true;
        switch (types[f]) {
        case ftSTR:
            c.text = randomText();
            if (!columns && !anyText) anyText = true, firstText = c.text;
            layer->setField(static_cast<unsigned>(f), c.text.c_str());
            break;
        case ftWSTR: {
            std::wstring given;
            c.wide.clear();
            randomWide(given, c.wide);
            if (!anyWide) anyWide = true, firstWide = c.wide;
            layer->setField(static_cast<unsigned>(f), given.c_str());
            break;
        }
        case ftF64:
            c.number = std::ldexp(static_cast<double>(rng() >> 11), -20) - 1e9;
            layer->setField(static_cast<unsigned>(f), c.number);
            break;
        default: {
            const std::uint32_t bits = static_cast<std::uint32_t>(rng());
            const std::uint32_t kept = types[f] == ftU8 ? bits & 0xFF : types[f] == ftU16 ? bits & 0xFFFF : bits;
            c.number = types[f] == ftI32 ? static_cast<double>(static_cast<std::int32_t>(bits)) : kept;
            layer->setField(static_cast<unsigned>(f), static_cast<int>(bits));
            break;
        }
        }
    }

    void addFeature() {
        Row row;
        row.cells.resize(types.size());
        layer->addFeatureBegin();
        for (int k = static_cast<int>(pick(types.size() + 2)); k > 0; --k) setValue(row, pick(types.size()));
        if (pick(3)) {
            row.hasPoint = true;
            row.point = point2_t::make(static_cast<double>(pick(1000)) / 8, -static_cast<double>(pick(1000)) / 4);
            layer->setGeometry(&row.point, 1, ginPoint2);
        }
        layer->addFeatureEnd();
        rows.push_back(row);
        if (pick(8) == 0) {
            layer->addFeatureEnd();
            rows.push_back(row);
        }
    }

    void truncate() {
        bool text = false;
        for (unsigned t : types) text = text || t == ftSTR;
        // The first truncate of a layer with text fields lays its rows out
        // anew: only before any row is it a documented order.
        if (text && !columns && !rows.empty()) return;
        if (text) columns = true;
        const size_t n = pick(rows.size() + 4);
        layer->setTableBufferMaterialized(pick(2) == 0);
        build.truncate("layer", static_cast<unsigned>(n));
        rows.resize(n);
        for (Row& r : rows) {
            r.cells.resize(types.size());
            // Every column is reset to empty entries.
            for (size_t f = 0; f < types.size(); ++f)
                if (types[f] == ftSTR) r.cells[f] = Cell();
        }
    }

    std::string check(NorlVectorDbLayer* l) const {
        if (l->getFeatureCount() != rows.size()) return "feature count";
        for (u32 r = 0; r < rows.size(); ++r) {
            if (!l->next()) return "cursor stops early";
            const Row& row = rows[r];
            for (u32 f = 0; f < types.size(); ++f) {
                const Cell& c = row.cells[f];
                const std::string where = " at row " + std::to_string(r) + " field " + std::to_string(f);
                if (types[f] == ftSTR) {
                    const chunk_data_t v = l->getFieldAsStringView(f);
                    const std::string got(reinterpret_cast<const char*>(v.pdata), v.pdata ? v.size : 0);
                    const std::string expected = c.set || columns ? c.text : anyText ? firstText : "";
                    if (got != expected) return "text" + where;
                } else if (types[f] == ftWSTR) {
                    std::u16string got;
                    // The units lie at any address: read byte-wise.
                    const unsigned char* p = reinterpret_cast<const unsigned char*>(l->getFieldAsWString(f));
                    for (; p && (p[0] | p[1]); p += 2) got.push_back(static_cast<char16_t>(p[0] | p[1] << 8));
                    if (got != (c.set ? c.wide : anyWide ? firstWide : std::u16string())) return "wide text" + where;
                } else if (l->getFieldAsFloat(f) != c.number) {
                    return "number" + where;
                }
            }
            point2_t p;
            l->getPoints(r, 1, &p);
            if (row.hasPoint ? (p.x != row.point.x || p.y != row.point.y) : !std::isnan(p.x))
                return "point at row " + std::to_string(r);
        }
        return "";
    }
};

// Returns "" when every row read back as the calls made it, else the fault.
inline std::string run(const std::uint8_t* choices, size_t size, std::uint64_t seed) {
    Trial t(choices, size, seed);
    t.build.setGeometryType(gtPoint, cfF64);
    t.layer = t.build.createLayerBegin("layer");
    for (size_t k = 1 + t.pick(4); k > 0; --k) t.addField();
    if (t.pick(2)) t.truncate();
    for (int op = static_cast<int>(t.pick(40)); op > 0; --op) {
        const size_t what = t.pick(20);
        if (what == 0 && t.types.size() < 10)
            t.addField();
        else if (what == 1)
            t.truncate();
        else
            t.addFeature();
    }
    if (!t.fault.empty()) return t.fault;
    std::vector<unsigned char> image(t.build.byteLength());
    if (t.build.postToBuffer(image.data(), image.size()) != image.size()) return "the image does not post";
    std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(image.data(), image.size()));
    if (!db) return "the image does not load";
    return t.check(db->getLayer(0));
}

} // namespace buildorder
