/// @file TileBoxTake.h
/// Choosing the tiles that show a view.
///
/// TileBoxTake keeps the boxes of all known tiles, one list per level (level 0
/// is the coarsest). For a view rectangle and a requested level, take() prefers
/// tiles of that level (newer first, then smaller), falls back to coarser
/// levels wherever no usable tile covers the view, leaves out tiles whose area
/// is already supplied, and stops as soon as the usable tiles chosen cover the
/// whole view. Coverage is decided on a grid of 1/128 of a coordinate unit.
///
/// Whether a tile is usable is the caller's decision (HandleTileAction): a tile
/// that is not usable yet is still returned, so the caller can fetch it, but
/// coarser or older usable tiles are returned for its area as well.
///
/// No locking: one thread at a time.
#pragma once

#include <norldb/NorlDbTypes.h>

namespace ky {

class NORLDB_API TileBoxTake {
public:
    class Impl;

    /// One tile. Copied on registration; the selection reads only level, time,
    /// area and the extent. id and userData are the caller's and come back
    /// unchanged in results.
    struct TileBox {
        u32 id;
        u8 level;
        /// Larger times are preferred within a level.
        double time;
        double minx;
        double miny;
        double maxx;
        double maxy;
        /// Among equal times smaller areas are preferred. Filled by the caller,
        /// never computed or checked here.
        double area;
        void* userData;
    };

    /// The answer of one take(): a single heap block owned by the caller until
    /// freeResult(). `boxes` points into the same block and holds `count`
    /// (at least 1) pointers to the records kept inside the TileBoxTake, the
    /// coarsest level reached first and the preferred tile of the requested
    /// level last, so drawing in this order paints finer and newer tiles on top.
    /// The records stay valid until the next registerTileBox() or the
    /// destruction of the TileBoxTake.
    struct TakeResult {
        u32 count;
        TileBox** boxes;
    };

    /// The caller's answer to "is this tile's data available?".
    class NORLDB_API HandleTileAction {
    public:
        virtual ~HandleTileAction() = default;
        virtual bool isTileLoaded(TileBox const* box) = 0;
    };

    /// Makes `levelCount` empty level lists (none when it is 0 or negative).
    explicit TileBoxTake(int levelCount);
    ~TileBoxTake();

    /// Appends a copy of `box` to the list of its level. Boxes registered after
    /// the first take() are not sorted in: they stay at the end of their list.
    /// A box whose level has no list is ignored with a warning.
    void registerTileBox(TileBox const& box);

    /// The tiles to show the view at `level`, or null when nothing overlaps the
    /// view or `level` has no list. Only boxes that overlap the view with a
    /// positive area count; touching an edge is not enough. With a null
    /// `action` every tile counts as loaded.
    /// Throws std::range_error ("Values exceed permitted range") when a
    /// coordinate that reaches the polygon test is beyond about +-1.8e16; the
    /// TileBoxTake stays usable.
    TakeResult* take(unsigned level, double minx, double miny, double maxx, double maxy,
                     HandleTileAction* action = nullptr);

    /// Releases a result of take(). Null is ignored.
    void freeResult(TakeResult const* result);

    TileBoxTake(const TileBoxTake&) = delete;
    TileBoxTake& operator=(const TileBoxTake&) = delete;

private:
    Impl* m_impl;
};

} // namespace ky
