#include "detail/PolygonClip.h"

#include <cmath>
#include <stdexcept>

#include <polyclipping/clipper.hpp>

namespace ky {
namespace detail {

namespace {

const double kScale = 128.0;
const double kInvScale = 1.0 / 128.0;
// Largest magnitude a scaled coordinate may have (2^61).
const double kMaxScaled = 2305843009213693952.0;

ClipperLib::cInt toGrid(double v) {
    double scaled = v * kScale;
    // Written so that NaN fails the check too: converting it would be undefined.
    if (!(scaled >= -kMaxScaled && scaled <= kMaxScaled)) throw std::range_error("Values exceed permitted range");
    return static_cast<ClipperLib::cInt>(std::llround(scaled));
}

void toGridPaths(const PathsD& in, ClipperLib::Paths& out) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const PathD& path = in[i];
        ClipperLib::Path& grid = out[i];
        grid.resize(path.size());
        for (size_t j = 0; j < path.size(); ++j) grid[j] = ClipperLib::IntPoint(toGrid(path[j].x), toGrid(path[j].y));
    }
}

void fromGridPaths(const ClipperLib::Paths& in, PathsD& out) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const ClipperLib::Path& grid = in[i];
        PathD& path = out[i];
        path.resize(grid.size());
        for (size_t j = 0; j < grid.size(); ++j)
            path[j] = PointD{static_cast<double>(grid[j].X) * kInvScale, static_cast<double>(grid[j].Y) * kInvScale};
    }
}

} // namespace

bool clipClosedPaths(ClipOperation operation, const PathsD& subject, const PathsD& clip, PathsD& solution) {
    solution.clear();
    // Convert both inputs first, so that an out-of-range coordinate throws
    // before any clipping work is done.
    ClipperLib::Paths gridSubject;
    ClipperLib::Paths gridClip;
    toGridPaths(subject, gridSubject);
    toGridPaths(clip, gridClip);

    ClipperLib::ClipType type = operation == ClipOperation::Union ? ClipperLib::ctUnion : ClipperLib::ctDifference;
    ClipperLib::Paths gridSolution;
    bool succeeded = false;
    try {
        ClipperLib::Clipper clipper;
        // Degenerate paths (fewer than three distinct, non-collinear points)
        // are dropped by AddPaths; they cover nothing.
        clipper.AddPaths(gridSubject, ClipperLib::ptSubject, true);
        clipper.AddPaths(gridClip, ClipperLib::ptClip, true);
        succeeded = clipper.Execute(type, gridSolution, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    } catch (const ClipperLib::clipperException&) {
        // The library's own failures count as a failed run.
        succeeded = false;
    }
    if (!succeeded) return false;
    fromGridPaths(gridSolution, solution);
    return true;
}

} // namespace detail
} // namespace ky
