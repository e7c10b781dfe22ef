#include <norldb/TileBoxTake.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "detail/PolygonClip.h"

namespace ky {

namespace {

using detail::ClipOperation;
using detail::PathsD;
using detail::PointD;
typedef TileBoxTake::TileBox TileBox;

// The view of one take, shaped like a box so that the polygon helpers serve
// both. `level` is carried along; the polygon helpers read only the extent.
struct tile_box_filter {
    u32 level;
    double minx;
    double miny;
    double maxx;
    double maxy;
};

// One closed path: the box grown by `margin` on every side, from its lower-left
// corner up the left edge, along the top and down the right edge.
template <class BoxLike>
PathsD make_path_from_box_like(const BoxLike& box, double margin) {
    double x0 = box.minx - margin;
    double y0 = box.miny - margin;
    double x1 = box.maxx + margin;
    double y1 = box.maxy + margin;
    return PathsD{{PointD{x0, y0}, PointD{x0, y1}, PointD{x1, y1}, PointD{x1, y0}}};
}

// True when no part of the box lies outside `polygon` on the 1/128 grid. A box
// that is empty on the grid is inside anything, even an empty polygon.
template <class BoxLike>
bool is_box_like_in_polygon(const BoxLike& box, const PathsD& polygon) {
    PathsD outside;
    detail::clipClosedPaths(ClipOperation::Difference, make_path_from_box_like(box, 0.0), polygon, outside);
    return outside.empty();
}

// Merges a chosen tile into the coverage. The tiny margin does not move any grid
// coordinate of ordinary size; tiles sharing an edge merge through the shared
// grid coordinates. A failed run keeps the coverage as it was.
void unite_box_into_coverage(const TileBox& box, PathsD& coverage) {
    const double margin = 1e-7;
    PathsD merged;
    if (detail::clipClosedPaths(ClipOperation::Union, make_path_from_box_like(box, margin), coverage, merged))
        coverage.swap(merged);
}

// Orders a < b for "larger first"; NaN sorts after every number so the
// comparison stays a strict weak ordering whatever the caller stored.
bool largerFirst(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

bool smallerFirst(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

bool overlapsStrictly(const TileBox& box, double minx, double miny, double maxx, double maxy) {
    return minx < box.maxx && maxx > box.minx && miny < box.maxy && maxy > box.miny;
}

} // namespace

class TileBoxTake::Impl {
public:
    explicit Impl(int levelCount) : levels(levelCount > 0 ? static_cast<size_t>(levelCount) : 0) {}

    void registerTileBox(TileBox const& box) {
        if (box.level >= levels.size()) {
            char message[96];
            std::snprintf(message, sizeof message, "tile box level %u has no level list, box ignored!",
                          static_cast<unsigned>(box.level));
            warning(message);
            return;
        }
        levels[box.level].push_back(box);
    }

    TakeResult* take(unsigned level, double minx, double miny, double maxx, double maxy, HandleTileAction* action);

    static void freeResult(TakeResult const* result) {
        if (result) ::operator delete(const_cast<TakeResult*>(result));
    }

private:
    // Newer tiles first; among equal times the smaller tile first. Deliberately
    // not stable: equal boxes keep no defined order.
    static void sort_level_with_time_and_area(std::vector<TileBox>& list) {
        std::sort(list.begin(), list.end(), [](const TileBox& a, const TileBox& b) {
            if (largerFirst(a.time, b.time)) return true;
            if (largerFirst(b.time, a.time)) return false;
            return smallerFirst(a.area, b.area);
        });
    }

    static TakeResult* makeResult(const std::vector<TileBox*>& selected);

    std::vector<std::vector<TileBox>> levels;
    bool needsSort = true;
};

TileBoxTake::TakeResult* TileBoxTake::Impl::take(unsigned level, double minx, double miny, double maxx, double maxy,
                                                 HandleTileAction* action) {
    // The lists are ordered once, by the first take, even one that is refused.
    if (needsSort) {
        for (std::vector<TileBox>& list : levels) sort_level_with_time_and_area(list);
        needsSort = false;
    }
    if (level >= levels.size()) return nullptr;

    const tile_box_filter view{level, minx, miny, maxx, maxy};
    // Both are local, so a range error from the polygon test leaves nothing
    // half-built behind.
    PathsD coverage;
    std::vector<TileBox*> selected;
    bool viewCovered = false;
    for (unsigned l = level + 1; l-- > 0 && !viewCovered;) {
        for (TileBox& box : levels[l]) {
            if (!overlapsStrictly(box, minx, miny, maxx, maxy)) continue;
            if (is_box_like_in_polygon(box, coverage)) continue;
            selected.push_back(&box);
            // A tile without data is returned for fetching but covers nothing.
            if (action && !action->isTileLoaded(&box)) continue;
            unite_box_into_coverage(box, coverage);
            if (is_box_like_in_polygon(view, coverage)) {
                viewCovered = true;
                break;
            }
        }
    }
    if (selected.empty()) return nullptr;
    return makeResult(selected);
}

TileBoxTake::TakeResult* TileBoxTake::Impl::makeResult(const std::vector<TileBox*>& selected) {
    static_assert(sizeof(TakeResult) % alignof(TileBox*) == 0, "box pointers follow the header unpadded");
    void* block = ::operator new(sizeof(TakeResult) + selected.size() * sizeof(TileBox*));
    TakeResult* result = new (block) TakeResult;
    result->count = static_cast<u32>(selected.size());
    result->boxes = reinterpret_cast<TileBox**>(static_cast<char*>(block) + sizeof(TakeResult));
    // Selected last (coarsest) first, so finer and newer tiles are drawn on top.
    std::reverse_copy(selected.begin(), selected.end(), result->boxes);
    return result;
}

TileBoxTake::TileBoxTake(int levelCount) : m_impl(new Impl(levelCount)) {}

TileBoxTake::~TileBoxTake() { delete m_impl; }

void TileBoxTake::registerTileBox(TileBox const& box) { m_impl->registerTileBox(box); }

TileBoxTake::TakeResult* TileBoxTake::take(unsigned level, double minx, double miny, double maxx, double maxy,
                                           HandleTileAction* action) {
    return m_impl->take(level, minx, miny, maxx, maxy, action);
}

void TileBoxTake::freeResult(TakeResult const* result) { Impl::freeResult(result); }

} // namespace ky
