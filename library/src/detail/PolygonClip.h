// The polygon operations of the tile selection, over the Clipper library.
//
// This adapter is the only place that knows the polygon library. It fixes the
// conventions the selection relies on:
//   - coordinates are scaled by 128 and rounded to the nearest 64-bit integer
//     before clipping, and scaled back afterwards, so every decision is made on
//     a grid of 1/128 of a coordinate unit;
//   - subject and clip paths are closed, both read with the non-zero fill rule;
//   - a scaled coordinate below -2^61 or above 2^61 throws std::range_error
//     ("Values exceed permitted range");
//   - a run that fails leaves the solution empty.
#pragma once

#include <vector>

namespace ky {
namespace detail {

struct PointD {
    double x;
    double y;
};

typedef std::vector<PointD> PathD;
typedef std::vector<PathD> PathsD;

// Values follow the clip types of the Clipper family.
enum class ClipOperation { Union = 2, Difference = 3 };

// Clips the closed `subject` paths with the closed `clip` paths. Returns true
// and the closed result in `solution` when the run succeeded; returns false
// with an empty `solution` when it failed. `solution` may not alias an input.
// Throws std::range_error before clipping when a coordinate is out of range.
bool clipClosedPaths(ClipOperation operation, const PathsD& subject, const PathsD& clip, PathsD& solution);

} // namespace detail
} // namespace ky
