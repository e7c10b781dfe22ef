/// @file NorlVectorTileDb.h
/// A cache of tile databases for a map view.
///
/// Every tile is one database image file, registered once with its level, time
/// value and extent. take() chooses the tiles that show a view (TileBoxTake) and
/// makes sure each chosen tile gets loaded, either inside take() or, in
/// background mode, on a loader thread the cache owns. Tiles still loading are
/// returned anyway, together with loaded coarser or older tiles that stand in
/// for them, so a view can be drawn from whatever is in memory.
///
/// The cache owns the loaded databases. Callers see them only through a take
/// result, between take() and freeResult(); loaded tiles stay in memory until
/// shrink() unloads them.
///
/// Threads: registerTile(), take(), freeResult() and shrink() are called by the
/// thread(s) that use the view. A non-null take result holds the view lock until
/// freeResult(): free every result, on the thread that took it, before that
/// thread calls take() or shrink() again.
#pragma once

#include <atomic>

#include <norldb/NorlDbTypes.h>
#include <norldb/NorlVectorDb.h>
#include <norldb/TileBoxTake.h>

namespace ky {

class NORLDB_API NorlVectorTileDb {
public:
    class Impl;

    /// The public part of a tile's handle; a take result's boxes carry it in
    /// `userData`. Handles never move and live as long as the cache.
    struct TileDataHandle {
        /// The tile's file path; a copy owned by the handle.
        const char* path;
        /// The loaded database, or null while the tile is not loaded. Set and
        /// cleared only by the cache, which owns the database. In background
        /// mode the loader may set it while a result is held, hence atomic.
        std::atomic<NorlVectorDb*> db;
    };

    /// The selection's own result block: `count` boxes, coarsest first; each
    /// box's `userData` is the tile's TileDataHandle.
    typedef TileBoxTake::TakeResult TakeResult;

    /// With `threaded` true, tiles are loaded on a loader thread started here.
    explicit NorlVectorTileDb(bool threaded);

    /// Stops and joins the loader (waiting for a load in progress), then
    /// destroys every handle and loaded database. Every result must have been
    /// freed before.
    virtual ~NorlVectorTileDb();

    /// Registers one tile. Register from the thread that uses the cache while
    /// no result is outstanding, in practice before the first take(). A level
    /// of 32 or more is ignored with a warning.
    void registerTile(const char* path, unsigned char level, double time, double minx, double miny, double maxx,
                      double maxy);

    /// The tiles for the view at `level` (0 to 31), or null when nothing is
    /// selected. Tiles without a database are loaded at once (synchronous
    /// mode) or queued for the loader (background mode). A non-null result
    /// keeps the view lock until freeResult().
    /// Throws std::range_error ("Values exceed permitted range") for coordinates
    /// beyond about +-1.8e16, and passes on what a synchronous
    /// loadTileDataInternal() throws; the view lock is released first.
    TakeResult* take(unsigned level, double minx, double miny, double maxx, double maxy);

    /// Releases a result of take() and, for a non-null one, the view lock.
    void freeResult(TakeResult const* result);

    /// Unloads tiles until at most `keep` stay loaded. The tiles returned by the
    /// most recent takes are kept; evicted tiles load again when taken again.
    void shrink(unsigned keep);

    NorlVectorTileDb(const NorlVectorTileDb&) = delete;
    NorlVectorTileDb& operator=(const NorlVectorTileDb&) = delete;

protected:
    /// Returns a new database for the tile, or null on failure; the cache takes
    /// ownership. The default loads the file at handle->path and prints
    /// "Can't load tile db <path>" when that fails. In background mode this runs
    /// on the loader thread, concurrently with the caller's use of the cache,
    /// and must not throw there. A tile that fails in background mode stays
    /// queued and is tried again at once.
    virtual NorlVectorDb* loadTileDataInternal(TileDataHandle* handle);

    /// Stops the loader thread and waits for it, including a load in progress.
    /// A subclass that overrides loadTileDataInternal() with state of its own
    /// calls this first thing in its destructor, so the loader never runs into
    /// torn-down state. Idempotent; afterwards queued tiles are no longer loaded.
    void stopLoading();

private:
    Impl* m_impl;
};

} // namespace ky
