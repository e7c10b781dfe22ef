/*
 * Tests of TileBoxTake's tile selection. tile() builds the box records that are registered and
 * Loaded answers isTileLoaded for the take's walk. takeIds runs one take, turns its result into
 * the list of ids and frees it, so each test compares plain id lists. The tests cover refused
 * levels, strict overlap, newest-first and smallest-first visiting, coverage by loaded tiles on a
 * 1/128 grid, range errors, the records carried in the result, and the kept fuzz inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <norldb/norldb.h>

#include "FuzzRegressions.h"
#include "TileTakeCheck.h"

using namespace ky;

namespace {

typedef TileBoxTake::TileBox TileBox;

// The area is width times height, so tile(1, 0, 0, 0, 0, 10, 10) has area 100; userData starts
// null.
TileBox tile(u32 id, u8 level, double time, double minx, double miny, double maxx, double maxy) {
    return TileBox{id, level, time, minx, miny, maxx, maxy, (maxx - minx) * (maxy - miny), nullptr};
}

// Reports every tile as loaded except the listed ids, and counts the questions.
struct Loaded : TileBoxTake::HandleTileAction {
    // Ids reported as not loaded; every other id counts as loaded.
    std::set<u32> missing;
    // Counts isTileLoaded calls, so a test can see how far the walk went.
    int asked = 0;
    bool isTileLoaded(TileBox const* box) override {
        ++asked;
        return missing.count(box->id) == 0;
    }
};

struct View {
    double minx, miny, maxx, maxy;
};

// The ids of a take's result in result order; empty for a null result.
std::vector<u32> takeIds(TileBoxTake& take, unsigned level, View v, TileBoxTake::HandleTileAction* action = nullptr) {
    std::vector<u32> ids;
    // A null result means nothing was selected; the helper returns it as an empty list.
    TileBoxTake::TakeResult* r = take.take(level, v.minx, v.miny, v.maxx, v.maxy, action);
    if (r) {
        // A result that is not null must hold at least one box, so empty and null are never
        // confused.
        EXPECT_GE(r->count, 1u);
        for (u32 i = 0; i < r->count; ++i) ids.push_back(r->boxes[i]->id);
    }
    // Called on null results too; the test at the end shows freeResult accepts null.
    take.freeResult(r);
    return ids;
}

typedef std::vector<u32> Ids;

} // namespace

TEST(TileBoxTake, WithoutLevelListsSelectsNothingAndWarnsOnRegistration) {
    // Zero and negative counts both leave no level lists, so every registration is refused.
    for (int levels : {0, -3}) {
        TileBoxTake take(levels);
        testing::internal::CaptureStdout();
        take.registerTileBox(tile(1, 0, 0, 0, 0, 10, 10));
        EXPECT_EQ("NorlDb WARNING:tile box level 0 has no level list, box ignored!\n",
                  testing::internal::GetCapturedStdout());
        EXPECT_EQ(nullptr, take.take(0, 1, 1, 2, 2, nullptr));
    }
}

TEST(TileBoxTake, LevelBeyondTheListsIsRefused) {
    TileBoxTake take(32);
    // With 32 lists the levels 0 to 31 are accepted; level 32 is refused with the warning.
    take.registerTileBox(tile(7, 31, 0, 0, 0, 10, 10));
    testing::internal::CaptureStdout();
    take.registerTileBox(tile(8, 32, 0, 0, 0, 10, 10));
    EXPECT_EQ("NorlDb WARNING:tile box level 32 has no level list, box ignored!\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(Ids{}, takeIds(take, 32, {1, 1, 2, 2}));
    // A requested level far past the lists gives an empty result, not a failure.
    EXPECT_EQ(Ids{}, takeIds(take, 0x80000000u, {1, 1, 2, 2}));
    EXPECT_EQ(Ids{7}, takeIds(take, 31, {1, 1, 2, 2}));
}

TEST(TileBoxTake, SelectsOnlyTilesOverlappingTheViewWithArea) {
    struct Case {
        View view;
        bool selected;
    } cases[] = {
        {{10, 0, 20, 10}, false},   // touches the right edge
        {{-5, 0, 0, 10}, false},    // touches the left edge
        {{0, 10, 10, 20}, false},   // touches the top edge
        {{10, 10, 20, 20}, false},  // touches a corner
        {{9.5, 9.5, 20, 20}, true}, // overlaps a corner
        {{2, 2, 3, 3}, true},       // inside
        {{-5, -5, 20, 20}, true},   // around
    };
    // The tile spans 0..10 on both axes; a view that only touches an edge or corner shares no area
    // and is not selected.
    for (const Case& c : cases) {
        TileBoxTake take(4);
        take.registerTileBox(tile(1, 2, 0, 0, 0, 10, 10));
        EXPECT_EQ(c.selected ? Ids{1} : Ids{}, takeIds(take, 2, c.view))
            << c.view.minx << "," << c.view.miny << "," << c.view.maxx << "," << c.view.maxy;
    }
}

TEST(TileBoxTake, LoadedTileCoveringTheViewStopsTheWalk) {
    TileBoxTake take(4);
    take.registerTileBox(tile(0, 0, 0, 0, 0, 100, 100));
    take.registerTileBox(tile(1, 2, 0, 0, 0, 25, 25));
    Loaded all;
    // Tile 1 is loaded and covers the view 5..10, so the walk ends there and never asks about the
    // parent.
    EXPECT_EQ(Ids{1}, takeIds(take, 2, {5, 5, 10, 10}, &all));
    EXPECT_EQ(1, all.asked); // the parent was never looked at
}

TEST(TileBoxTake, UnloadedChildComesWithItsLoadedParentFirst) {
    TileBoxTake take(4);
    take.registerTileBox(tile(0, 0, 0, 0, 0, 100, 100));
    take.registerTileBox(tile(1, 2, 0, 0, 0, 25, 25));
    Loaded childMissing;
    childMissing.missing = {1};
    // The child is visited first but is not loaded, so the parent is also needed; the result lists
    // coarser tiles first.
    EXPECT_EQ((Ids{0, 1}), takeIds(take, 2, {5, 5, 10, 10}, &childMissing));
}

TEST(TileBoxTake, NothingLoadedReturnsEveryOverlappingTileCoarsestFirst) {
    TileBoxTake take(4);
    take.registerTileBox(tile(0, 0, 0, 0, 0, 100, 100));
    take.registerTileBox(tile(10, 1, 0, 0, 0, 50, 50));
    take.registerTileBox(tile(11, 1, 0, 50, 0, 100, 50));
    // The view spans y 10..20 and tile 12 starts at y 50, so five of the six tiles overlap it.
    take.registerTileBox(tile(12, 1, 0, 0, 50, 50, 100)); // does not overlap the view
    take.registerTileBox(tile(20, 2, 0, 25, 0, 50, 25));
    take.registerTileBox(tile(21, 2, 0, 50, 0, 75, 25));
    Loaded none;
    none.missing = {0, 10, 11, 12, 20, 21};
    // Equal time and area keep no defined order within a level.
    std::vector<u32> ids = takeIds(take, 2, {40, 10, 60, 20}, &none);
    ASSERT_EQ(5u, ids.size());
    EXPECT_EQ(0u, ids[0]);
    EXPECT_EQ((std::set<u32>{10, 11}), (std::set<u32>{ids[1], ids[2]}));
    EXPECT_EQ((std::set<u32>{20, 21}), (std::set<u32>{ids[3], ids[4]}));
}

TEST(TileBoxTake, NewerTileIsPreferred) {
    TileBoxTake take(1);
    take.registerTileBox(tile(1, 0, 1.0, 0, 0, 10, 10));
    take.registerTileBox(tile(2, 0, 2.0, 0, 0, 10, 10));
    // Both tiles cover the view; the newer one (time 2) is visited first and, counted as loaded,
    // ends the walk.
    EXPECT_EQ(Ids{2}, takeIds(take, 0, {2, 2, 3, 3}));
}

TEST(TileBoxTake, TileWithoutATimeSortsAfterTimedTiles) {
    TileBoxTake take(1);
    // Odd ids have a NaN time and even ids the times 0 to 38, so the timed tile 38 is visited
    // first and covers the view.
    for (u32 id = 0; id < 40; ++id) take.registerTileBox(tile(id, 0, id % 2 ? NAN : id, 0, 0, 10, 10));
    EXPECT_EQ(Ids{38}, takeIds(take, 0, {2, 2, 3, 3}));
}

TEST(TileBoxTake, SmallerTileOfEqualTimeIsVisitedFirst) {
    TileBoxTake take(1);
    take.registerTileBox(tile(1, 0, 5.0, 0, 0, 100, 100));
    // At the equal time 5 the smaller tile (area 100 against 10000) is visited first.
    take.registerTileBox(tile(2, 0, 5.0, 0, 0, 10, 10));
    // Inside the large tile, not inside the small one: both are needed.
    EXPECT_EQ((Ids{1, 2}), takeIds(take, 0, {5, 5, 50, 50}));
}

TEST(TileBoxTake, TileWithoutAreaIsNeverSelected) {
    TileBoxTake take(1);
    // Zero area excludes a tile even though the view crosses it.
    take.registerTileBox(tile(1, 0, 0, 5, 0, 5, 10)); // zero width
    take.registerTileBox(tile(2, 0, 0, 0, 5, 10, 5)); // zero height
    Loaded none;
    none.missing = {1, 2};
    // The strict overlap test alone would not exclude them: the view crosses both.
    EXPECT_EQ(Ids{}, takeIds(take, 0, {1, 1, 9, 9}, &none));
}

TEST(TileBoxTake, ViewWithoutAreaStopsAtTheFirstLoadedTile) {
    TileBoxTake take(1);
    take.registerTileBox(tile(1, 0, 3, 0, 0, 10, 10));
    take.registerTileBox(tile(2, 0, 2, 0, 0, 20, 20));
    take.registerTileBox(tile(3, 0, 1, 0, 0, 30, 30));
    Loaded firstMissing;
    firstMissing.missing = {1};
    // A view of zero width: tile 1 (time 3) is unloaded, tile 2 (time 2) is loaded and stops the
    // walk before tile 3.
    EXPECT_EQ((Ids{2, 1}), takeIds(take, 0, {5, 5, 5, 8}, &firstMissing));
    EXPECT_EQ(Ids{1}, takeIds(take, 0, {5, 5, 8, 5}));
}

TEST(TileBoxTake, NullActionCountsEveryTileAsLoaded) {
    TileBoxTake take(3);
    u32 id = 0;
    for (u8 level = 0; level < 3; ++level) {
        // Level l has 2^l by 2^l tiles of side 64/2^l, for example 4 tiles of side 32 at level 1;
        // the time is the column index.
        int n = 1 << level;
        double size = 64.0 / n;
        for (int ix = 0; ix < n; ++ix)
            for (int iy = 0; iy < n; ++iy)
                take.registerTileBox(tile(id++, level, ix, ix * size, iy * size, (ix + 1) * size, (iy + 1) * size));
    }
    const View views[] = {{1, 1, 2, 2}, {10, 10, 40, 40}, {-5, -5, 70, 70}, {30, 0, 34, 64}};
    for (const View& v : views) {
        for (unsigned level = 0; level < 3; ++level) {
            Loaded all;
            // A null action must select exactly what an action reporting every tile loaded
            // selects.
            EXPECT_EQ(takeIds(take, level, v, &all), takeIds(take, level, v));
        }
    }
}

TEST(TileBoxTake, BoxRegisteredAfterTheFirstTakeStaysBehindOlderBoxes) {
    TileBoxTake take(1);
    take.registerTileBox(tile(1, 0, 1.0, 0, 0, 10, 10));
    EXPECT_EQ(Ids{1}, takeIds(take, 0, {2, 2, 3, 3}));
    // Tile 2 is newer (time 9) but registered after a take, and it stays behind tile 1; it appears
    // only once tile 1 is missing.
    take.registerTileBox(tile(2, 0, 9.0, 0, 0, 10, 10));
    EXPECT_EQ(Ids{1}, takeIds(take, 0, {2, 2, 3, 3}));
    Loaded oldMissing;
    oldMissing.missing = {1};
    EXPECT_EQ((Ids{2, 1}), takeIds(take, 0, {2, 2, 3, 3}, &oldMissing));
}

TEST(TileBoxTake, CoverageIsDecidedOnAGridOfOne128th) {
    // Tile 2 sticks out of tile 1 on the right by `excess`; it is needed only
    // when that survives rounding to the grid.
    struct Case {
        double excess;
        bool needed;
    } cases[] = {{1.0 / 64, true}, {1.0 / 128, true}, {1.0 / 512, false}, {0.0, false}};
    for (const Case& c : cases) {
        TileBoxTake take(1);
        take.registerTileBox(tile(1, 0, 2, 0, 0, 10, 10));
        // Tile 2 is older (time 1), so it is visited after tile 1; the view reaches x 15, beyond
        // both tiles.
        take.registerTileBox(tile(2, 0, 1, 0, 0, 10 + c.excess, 10));
        EXPECT_EQ(c.needed ? (Ids{2, 1}) : Ids{1}, takeIds(take, 0, {1, 1, 15, 5})) << c.excess;
    }
}

TEST(TileBoxTake, AdjacentTilesCoverTogetherWhatNeitherCoversAlone) {
    TileBoxTake take(2);
    take.registerTileBox(tile(0, 0, 0, 0, 0, 10, 15));
    take.registerTileBox(tile(1, 1, 3, 0, 0, 5, 10));
    take.registerTileBox(tile(2, 1, 2, 5, 0, 10, 10));
    // Tile 3 lies inside the union of tiles 1 and 2 but inside neither alone.
    take.registerTileBox(tile(3, 1, 1, 3, 3, 7, 7)); // inside the union of 1 and 2 only
    // Covered by the two adjacent tiles: the walk stops there.
    EXPECT_EQ((Ids{2, 1}), takeIds(take, 1, {2, 2, 8, 8}));
    // Reaching above them: tile 3 is skipped as covered, the parent fills in.
    EXPECT_EQ((Ids{0, 2, 1}), takeIds(take, 1, {2, 2, 8, 12}));
}

TEST(TileBoxTake, CoordinatesBeyondTheGridRangeRaiseTheRangeError) {
    // 2^54 times 128 is 2^61, the edge accepted here; 2e16 lies above 2^54 (about 1.8e16) and
    // raises.
    const double limit = std::ldexp(1.0, 54); // 2^61 on the grid
    struct Case {
        double lo, hi;
        bool raises;
    } cases[] = {{-limit, limit, false}, {0, 2e16, true}, {-2e16, 0, true}};
    for (const Case& c : cases) {
        TileBoxTake take(1);
        take.registerTileBox(tile(1, 0, 0, c.lo, 0, c.hi, 10));
        take.registerTileBox(tile(2, 0, 0, 100, 100, 110, 110));
        if (c.raises) {
            try {
                // The range error is thrown by take, not by registerTileBox.
                take.take(0, c.lo, 1, c.hi, 2, nullptr);
                ADD_FAILURE() << "no range error for " << c.lo << ".." << c.hi;
            } catch (const std::range_error& e) {
                EXPECT_STREQ("Values exceed permitted range", e.what());
            }
        } else {
            EXPECT_EQ(Ids{1}, takeIds(take, 0, {c.lo, 1, c.hi, 2}));
        }
        // Still usable afterwards.
        EXPECT_EQ(Ids{2}, takeIds(take, 0, {101, 101, 102, 102}));
    }
}

TEST(TileBoxTake, ResultCarriesTheRegisteredRecords) {
    TileBoxTake take(2);
    int marker = 0;
    TileBox parent = tile(40, 0, 0.5, 0, 0, 100, 100);
    parent.userData = &marker;
    take.registerTileBox(parent);
    take.registerTileBox(tile(41, 1, 0, 0, 0, 50, 50));
    Loaded childMissing;
    childMissing.missing = {41};
    TileBoxTake::TakeResult* r = take.take(1, 10, 10, 20, 20, &childMissing);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(2u, r->count);
    EXPECT_EQ(40u, r->boxes[0]->id);
    EXPECT_EQ(&marker, r->boxes[0]->userData);
    EXPECT_EQ(0.5, r->boxes[0]->time);
    // 100 by 100 gives the registered area 10000.
    EXPECT_EQ(10000.0, r->boxes[0]->area);
    EXPECT_EQ(1, r->boxes[1]->level);
    take.freeResult(r);
    take.freeResult(nullptr);
}

// The tile_take fuzz target's kept inputs, with its checks.
TEST(TileBoxTake, KeptFuzzInputsSelectSoundly) {
    // An empty report is expected, meaning every kept input passed run's checks.
    EXPECT_EQ(fuzzregressions::faultsOf("tile_take", tiletakecheck::run), "");
}
