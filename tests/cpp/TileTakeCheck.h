// Tile selection under arbitrary input: a byte string drives registerTileBox
// and take with boxes, levels, views and loaded flags, and every result is
// checked against an exact model of what a selection may never contain:
//
//   - a box that does not overlap the view strictly, or of a finer level than
//     requested, or out of coarsest-first order, or twice;
//   - a box wholly covered by the loaded boxes selected before it (later in
//     the result);
//   - any box selected once the loaded boxes before it cover the whole view.
//
// The model decides coverage exactly, on the real coordinates; the selection
// decides it on a 1/128 grid. Rounding to a grid is monotone, so whatever is
// covered exactly is covered on the grid too, and the model may only find
// fewer covered tiles than the selection, never more.
//
// Shared by the tile_take fuzz target, its seed corpus and the normal suites.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <norldb/TileBoxTake.h>

namespace tiletakecheck {

// Bounds that keep one input cheap for the exact model.
const size_t kMaxTiles = 32;
const size_t kMaxTakes = 16;

// Operations of the input; the op byte's low two bits select one.
enum Op : std::uint8_t {
    opRegister = 0,
    opRegisterToo = 1,
    opTake = 2,
    opToggleLoaded = 3,
};
// Flags in the op byte.
const std::uint8_t kLoadedFlag = 0x80;    // register: the tile starts loaded
const std::uint8_t kNoActionFlag = 0x80;  // take: no HandleTileAction
const std::uint8_t kHugeLevelFlag = 0x40; // take: a level near 2^32

// How a coordinate is encoded: a tag byte, then its payload.
enum CoordTag : std::uint8_t {
    coordSmall = 0,  // one signed byte: whole units, so edges are shared often
    coordEighth = 1, // signed 16 bits in eighths
    coordRaw = 2,    // eight bytes: any double, NaN and infinities included
    coordScaled = 3, // signed 16 bits times 2^(byte % 64): large, exact values
};

// Reads the input front to back; past its end every read gives zeros.
class Reader {
public:
    Reader(const std::uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t u16() {
        std::uint16_t lo = byte();
        return static_cast<std::uint16_t>(lo | (byte() << 8));
    }
    double coord() {
        switch (byte() & 3) {
        case coordSmall:
            return static_cast<std::int8_t>(byte());
        case coordEighth:
            return static_cast<std::int16_t>(u16()) / 8.0;
        case coordRaw: {
            std::uint8_t b[8];
            for (std::uint8_t& x : b) x = byte();
            double v;
            std::memcpy(&v, b, sizeof v);
            return v;
        }
        default: {
            const double m = static_cast<std::int16_t>(u16());
            const int e = byte() % 64;
            return m * static_cast<double>(std::uint64_t(1) << e);
        }
        }
    }

private:
    const std::uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Writes inputs in the format Reader reads; used for the seed corpus.
class Writer {
public:
    Writer& levels(int count) { return byte(static_cast<std::uint8_t>(count)); }
    Writer& tile(int level, double time, double x0, double y0, double x1, double y1, bool loaded) {
        byte(static_cast<std::uint8_t>(opRegister | (loaded ? kLoadedFlag : 0)));
        byte(static_cast<std::uint8_t>(level));
        for (double v : {time, x0, y0, x1, y1}) coord(v);
        return *this;
    }
    Writer& take(int level, double x0, double y0, double x1, double y1, bool withAction = true) {
        byte(static_cast<std::uint8_t>(opTake | (withAction ? 0 : kNoActionFlag)));
        byte(static_cast<std::uint8_t>(level));
        for (double v : {x0, y0, x1, y1}) coord(v);
        return *this;
    }
    Writer& toggle(int tile) {
        byte(opToggleLoaded);
        byte(static_cast<std::uint8_t>(tile));
        return byte(static_cast<std::uint8_t>(tile >> 8));
    }
    // Whole numbers in -128..127 take two bytes, eighths three, the rest nine.
    Writer& coord(double v) {
        if (v >= -128 && v <= 127 && v == static_cast<double>(static_cast<std::int8_t>(v))) {
            byte(coordSmall);
            return byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
        }
        if (v * 8 >= -32768 && v * 8 <= 32767 && v * 8 == static_cast<double>(static_cast<std::int16_t>(v * 8))) {
            const std::uint16_t e = static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 8));
            byte(coordEighth);
            byte(static_cast<std::uint8_t>(e));
            return byte(static_cast<std::uint8_t>(e >> 8));
        }
        byte(coordRaw);
        std::uint8_t b[8];
        std::memcpy(b, &v, sizeof v);
        for (std::uint8_t x : b) byte(x);
        return *this;
    }
    Writer& byte(std::uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

namespace detail {

struct Rect {
    double minx, miny, maxx, maxy;
};

inline Rect ordered(double x0, double y0, double x1, double y1) {
    return Rect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// Whether `t` minus the union of `cover` has no area. Exact: the edges of the
// rectangles cut `t` into cells, and each cell lies wholly inside or wholly
// outside every rectangle, so its centre decides.
inline bool coveredExactly(const Rect& t, const std::vector<Rect>& all) {
    // Only rectangles sharing area with `t` can cover any of it.
    std::vector<Rect> cover;
    for (const Rect& c : all)
        if (c.minx < t.maxx && c.maxx > t.minx && c.miny < t.maxy && c.maxy > t.miny) cover.push_back(c);
    std::vector<double> xs = {t.minx, t.maxx}, ys = {t.miny, t.maxy};
    for (const Rect& c : cover) {
        for (double x : {c.minx, c.maxx})
            if (x > t.minx && x < t.maxx) xs.push_back(x);
        for (double y : {c.miny, c.maxy})
            if (y > t.miny && y < t.maxy) ys.push_back(y);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        const double cx = xs[i] + (xs[i + 1] - xs[i]) / 2;
        for (size_t j = 0; j + 1 < ys.size(); ++j) {
            const double cy = ys[j] + (ys[j + 1] - ys[j]) / 2;
            bool inside = false;
            for (const Rect& c : cover) {
                if (c.minx <= cx && cx <= c.maxx && c.miny <= cy && cy <= c.maxy) {
                    inside = true;
                    break;
                }
            }
            if (!inside) return false;
        }
    }
    return true;
}

struct Model : ky::TileBoxTake::HandleTileAction {
    std::vector<ky::TileBoxTake::TileBox> tiles;
    std::vector<bool> loaded;
    bool isTileLoaded(ky::TileBoxTake::TileBox const* box) override { return loaded.at(box->id); }
};

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline std::string checkResult(const ky::TileBoxTake::TakeResult* r, unsigned level, double vx0, double vy0, double vx1,
                               double vy1, const Model& model, bool withAction) {
    if (r->count == 0) return "an empty result that is not null";
    std::vector<bool> seen(model.tiles.size(), false);
    std::vector<Rect> rects;
    std::vector<bool> usable;
    for (ky::u32 i = 0; i < r->count; ++i) {
        const ky::TileBoxTake::TileBox* b = r->boxes[i];
        if (!b || b->id >= model.tiles.size()) return "a result box that was never registered";
        const ky::TileBoxTake::TileBox& reg = model.tiles[b->id];
        if (b->level != reg.level || !sameBits(b->time, reg.time) || !sameBits(b->minx, reg.minx) ||
            !sameBits(b->miny, reg.miny) || !sameBits(b->maxx, reg.maxx) || !sameBits(b->maxy, reg.maxy) ||
            !sameBits(b->area, reg.area) || b->userData != reg.userData)
            return "a result box differs from the box registered";
        if (seen[b->id]) return "a box selected twice";
        seen[b->id] = true;
        if (b->level > level) return "a box finer than the level requested";
        if (i > 0 && r->boxes[i - 1]->level > b->level) return "result boxes not coarsest first";
        if (!(vx0 < b->maxx && vx1 > b->minx && vy0 < b->maxy && vy1 > b->miny))
            return "a box that does not overlap the view strictly";
        rects.push_back(Rect{b->minx, b->miny, b->maxx, b->maxy});
        usable.push_back(!withAction || model.loaded[b->id]);
    }
    // Selection order is the reverse of the result: the boxes chosen before
    // result entry i are the entries after it.
    const Rect view = ordered(vx0, vy0, vx1, vy1);
    std::vector<Rect> before;
    for (ky::u32 i = r->count; i-- > 0;) {
        if (coveredExactly(rects[i], before)) return "a box wholly covered by the loaded boxes selected before it";
        if (!before.empty() && coveredExactly(view, before))
            return "a box selected after the loaded boxes had covered the view";
        if (usable[i]) before.push_back(rects[i]);
    }
    return "";
}

} // namespace detail

// Returns "" when every result held up, else the first fault found.
inline std::string run(const std::uint8_t* data, size_t size) {
    using namespace detail;
    Reader in(data, size);
    const int levelCount = in.byte() % 34;
    ky::TileBoxTake take(levelCount);
    Model model;
    size_t takes = 0;
    while (!in.done() && takes < kMaxTakes) {
        const std::uint8_t op = in.byte();
        switch (op & 3) {
        case opRegister:
        case opRegisterToo: {
            ky::TileBoxTake::TileBox box{};
            box.level = in.byte();
            box.time = in.coord();
            const double x0 = in.coord(), y0 = in.coord(), x1 = in.coord(), y1 = in.coord();
            const Rect r = ordered(x0, y0, x1, y1);
            box.minx = r.minx;
            box.miny = r.miny;
            box.maxx = r.maxx;
            box.maxy = r.maxy;
            box.area = (r.maxx - r.minx) * (r.maxy - r.miny);
            if (box.level >= levelCount || model.tiles.size() >= kMaxTiles) {
                // Refused with a warning, or beyond what the model affords.
                if (box.level >= levelCount) take.registerTileBox(box);
                break;
            }
            box.id = static_cast<ky::u32>(model.tiles.size());
            box.userData = reinterpret_cast<void*>(static_cast<std::uintptr_t>(box.id) + 1);
            model.tiles.push_back(box);
            model.loaded.push_back((op & kLoadedFlag) != 0);
            take.registerTileBox(box);
            break;
        }
        case opTake: {
            ++takes;
            unsigned level = in.byte();
            if (op & kHugeLevelFlag) level = 0xFFFFFFFFu - level;
            const double x0 = in.coord(), y0 = in.coord(), x1 = in.coord(), y1 = in.coord();
            const bool withAction = (op & kNoActionFlag) == 0;
            ky::TileBoxTake::TakeResult* r = nullptr;
            try {
                r = take.take(level, x0, y0, x1, y1, withAction ? &model : nullptr);
            } catch (const std::range_error& e) {
                if (std::string(e.what()) != "Values exceed permitted range") return "an unexpected range error";
                continue;
            }
            if (!r) continue;
            std::string fault = checkResult(r, level, x0, y0, x1, y1, model, withAction);
            take.freeResult(r);
            if (!fault.empty()) return fault;
            break;
        }
        default: {
            const std::uint16_t which = in.u16();
            if (!model.tiles.empty()) {
                const size_t i = which % model.tiles.size();
                model.loaded[i] = !model.loaded[i];
            }
            break;
        }
        }
    }
    return "";
}

} // namespace tiletakecheck
