// Side by side: norldb against GDAL/OGR (FlatGeobuf and GeoPackage) on the
// workloads P, L and G of Workload.h, in one process and one run, so that the
// ratios hold on a noisy machine. Built only with NORLDB_BUILD_BENCH_GDAL.
//
//   build/<W>/...   from the workload's arrays to a finished image or file
//   read/<W>/...    open, visit every feature, read id, height and name, sum
//                   every vertex; plain = the same loop over the arrays
//   open/<W>/...    open (and close) a finished image or file
//   query/<W>/...   the rows in the box (10, 20)-(46, 38), 1 % of the area,
//                   and a read of each (fields and vertices): the first query
//                   on a fresh image, repeated ones, the selection alone
//   limits/...      memcpy and an integer summing pass over 256 MiB
//
// After the benchmarks it prints the absolute figures, the sizes, a table of
// ratios (ours against each peer) and the targets met. Own options:
//   --norl_dir=DIR     where the files go (default: the temporary directory)
//   --norl_csv=FILE    writes the ratio table as CSV (for plot_ratios.py)
//   --norl_table=FILE  writes the report as Markdown
// Times are the CPU time of the benchmark thread; with
// --benchmark_repetitions=N the medians are used.

#include <benchmark/benchmark.h>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <norldb/norldb.h>

#include "TestImageWriter.h"
#include "Workload.h"

using namespace ky;

namespace {

// ---------------------------------------------------------------------------
// Workloads and the variants measured

const bench::Workload& workload(bench::WorkloadKind kind) {
    // One slot per workload kind, indexed by the kind's integer value and filled on first request.
    // The arrays then stay for the whole process, so every benchmark, check and report line sees
    // the same data.
    static std::unique_ptr<bench::Workload> cache[3];
    std::unique_ptr<bench::Workload>& w = cache[static_cast<int>(kind)];
    if (!w) w.reset(new bench::Workload(bench::makeWorkload(kind)));
    return *w;
}

// This order sets both the registration order of the benchmarks and the order of the report's
// sections.
const bench::WorkloadKind kKinds[3] = {bench::WorkloadKind::P, bench::WorkloadKind::L, bench::WorkloadKind::G};

// One way of storing a workload in our format.
struct Variant {
    // A variant is the coordinate format plus whether per-feature boxes are stored. The boxes flag
    // is passed as setGeometryType's third argument.
    CoordinateFormatEnum format;
    bool boxes;

    // Gives, e.g., "cfTx24+box" for {cfTx24, true}. The same string is used in benchmark names,
    // image cache keys and size keys, so the report's lookups only match if it stays the same
    // here.
    std::string name() const {
        const char* f = format == cfF32 ? "cfF32" : format == cfF64 ? "cfF64" : "cfTx24";
        return std::string(f) + (boxes ? "+box" : "");
    }
};

// P yields three variants (cfF32, cfF64, cfTx24). L and G yield six, since each format is also
// tried with boxes.
std::vector<Variant> variants(bench::WorkloadKind kind) {
    std::vector<Variant> v;
    for (CoordinateFormatEnum f : {cfF32, cfF64, cfTx24}) {
        v.push_back({f, false});
        // Per-feature boxes exist only for line strings and polygons.
        if (kind != bench::WorkloadKind::P) v.push_back({f, true});
    }
    return v;
}

// The peers: GDAL drivers and the files they write.
struct Peer {
    // The key becomes part of benchmark names, size keys and file names. That keeps the two
    // FlatGeobuf peers, which share a driver and extension, in separate files.
    const char* key;    // name in the results
    const char* driver; // GDAL driver
    const char* ext;
    // Used only when the driver is FlatGeobuf, to set its SPATIAL_INDEX creation option.
    bool index; // FlatGeobuf spatial index
};

// Unindexed FlatGeobuf, indexed FlatGeobuf, and GeoPackage. Build, read and open run all three;
// the box queries skip the unindexed one.
const Peer kPeers[3] = {
    {"fgb", "FlatGeobuf", "fgb", false},
    {"fgb-index", "FlatGeobuf", "fgb", true},
    {"gpkg", "GPKG", "gpkg", false},
};

// Replaced by --norl_dir in main before any benchmark runs, so every path() call sees the final
// directory.
std::string g_dir = P_tmpdir;
// Keys look like "P/norl:cfF32" or "P/gpkg". The report splits them at the first '/' into workload
// and system.
std::map<std::string, double> g_sizes; // bytes per feature, by "<W>/<system>"
// Removed by removeFiles after the report. The file-writing paths here register their outputs in
// it.
std::vector<std::string> g_files;      // removed at the end

// All files share one prefix, e.g. "<dir>/norldb_vs_gdal_P-fgb.fgb".
std::string path(const std::string& name) { return g_dir + "/norldb_vs_gdal_" + name; }

// Returns 0 when stat fails, so a file that was never written shows up as a size of 0 bytes per
// feature.
std::uint64_t fileSize(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// ---------------------------------------------------------------------------
// Our side

GeometryLikeEnum geometryType(bench::WorkloadKind kind) {
    // Maps P, L and G to point, line string and polygon. Every other value falls through to
    // polygon.
    return kind == bench::WorkloadKind::P ? gtPoint : kind == bench::WorkloadKind::L ? gtLineString : gtPolygon;
}

// Builds one feature at a time. Feature i owns parts partFirst[i] .. partFirst[i+1]−1, and part p
// owns vertices vertexFirst[p] .. vertexFirst[p+1]−1 of the interleaved xy array. Fields are added
// as id, height (0..100) and name, which fixes the indices 0, 1 and 2 used by every reader below.
std::unique_ptr<NorlVectorDbBuild> buildOurs(const bench::Workload& w, Variant v) {
    std::unique_ptr<NorlVectorDbBuild> b(new NorlVectorDbBuild);
    b->setExtent(-180.0, -90.0, 180.0, 90.0);
    b->setGeometryType(geometryType(w.kind), v.format, v.boxes);
    b->createLayerBegin(w.name);
    b->addField("id", ftU32);
    b->addField("height", ftU16n, 0.0, 100.0);
    b->addField("name", ftSTR);
    std::vector<u32> partLengths;
    for (std::uint32_t i = 0; i < w.featureCount; ++i) {
        b->addFeatureBegin();
        const std::uint32_t part = w.partFirst[i];
        const std::uint32_t v0 = w.vertexFirst[part];
        // Treats the interleaved x, y doubles starting at vertex v0 as point2_t values. This
        // relies on point2_t having the layout of an x, y pair of doubles.
        const point2_t* first = reinterpret_cast<const point2_t*>(&w.xy[2 * static_cast<size_t>(v0)]);
        if (w.kind == bench::WorkloadKind::P) {
            b->setGeometry(const_cast<point2_t*>(first), 1, ginPoint2);
        } else {
            // Line strings and polygons (outer ring, then holes) go in as
            // their parts' vertex arrays, which the workload keeps back to back.
            const std::uint32_t parts = w.partFirst[i + 1] - part;
            // Up to eight part lengths fit in the stack array. Features with more parts use
            // partLengths, which grows only when a larger count appears and is then reused. For
            // example, vertexFirst values 0, 33, 50 for a two-part feature give lengths 33 and 17.
            u32 few[8];
            if (parts > 8) partLengths.resize(parts);
            u32* lengths = parts > 8 ? partLengths.data() : few;
            for (std::uint32_t k = 0; k < parts; ++k)
                lengths[k] = w.vertexFirst[part + k + 1] - w.vertexFirst[part + k];
            b->setGeometryParts(first, lengths, parts);
        }
        // The id is passed as int, and the readers cast it back to u32, so ids above INT_MAX
        // round-trip to the same sum that readPlain computes.
        b->setField(0u, static_cast<int>(w.ids[i]));
        b->setField(1u, w.heights[i]);
        b->setField(2u, w.names[w.nameOf[i]].c_str());
        b->addFeatureEnd();
    }
    // The layer stays open: ending it prints its summary.
    return b;
}

// The query box, (10, 20)-(46, 38): 36 x 18 degrees of the workloads' 360 x
// 180, 1 % of the area.
const double kBox[4] = {10, 20, 46, 38};

// An image kept in memory for the buffer loads, plus the path of the same image saved as a file
// for the file loads.
struct Image {
    std::vector<unsigned char> bytes;
    std::string file;
};

// Built once per workload and variant, and saved to a file as well.
const Image& ourImage(bench::WorkloadKind kind, Variant v) {
    // Keyed by "<W>-<variant>", e.g. "L-cfF32+box". The first request builds, posts and saves the
    // image, so that cost falls inside whichever benchmark asks first.
    static std::map<std::string, std::unique_ptr<Image>> cache;
    const bench::Workload& w = workload(kind);
    std::string key = std::string(w.name) + "-" + v.name();
    std::unique_ptr<Image>& img = cache[key];
    if (!img) {
        img.reset(new Image);
        auto b = buildOurs(w, v);
        // The buffer is sized by byteLength() before postToBuffer. The same open builder then also
        // writes the file, so both copies come from one build.
        img->bytes.resize(b->byteLength());
        b->postToBuffer(img->bytes.data(), img->bytes.size());
        img->file = path(key + ".norl");
        b->save(img->file.c_str());
        g_files.push_back(img->file);
        // Records the image size per feature under "<W>/norl:<variant>" for the size ratios in the
        // report.
        g_sizes[std::string(w.name) + "/norl:" + v.name()] = static_cast<double>(img->bytes.size()) / w.featureCount;
    }
    return *img;
}

// Sums the vertices it receives.
struct SumSink : GeometryReturn {
    // Receives fetched geometry parts and accumulates x + y of every vertex together with the
    // vertex count, so that each reader's totals can be checked against readPlain.
    double sum = 0;
    std::uint64_t vertices = 0;
    bool begin(const double*) override { return true; }
    void returnGeomrtryPart(GeometryPartEnum, point2_t* pts, int n) override {
        for (int i = 0; i < n; ++i) sum += pts[i].x + pts[i].y;
        vertices += static_cast<std::uint64_t>(n);
    }
    void end() override {}
};

// What a read-all pass saw; compared between the readers so that a fast
// reader that skips work shows up.
struct Totals {
    // Integer fields are compared exactly by checkTotals. The two double sums are compared within
    // tolerances.
    std::uint64_t features = 0;
    std::uint64_t ids = 0;
    std::uint64_t nameBytes = 0;
    std::uint64_t vertices = 0;
    double heights = 0;
    double coordinates = 0;
};

// One feature's fields and vertices; `Row` is the layer (its cursor row) or a
// feature handle, which read alike.
template <typename Row>
void visit(Row* row, Totals& t, SumSink& sink) {
    // Fields 0, 1 and 2 are id, height and name, in the order buildOurs added them. The id is cast
    // to u32 so the sum matches readPlain's unsigned one.
    t.ids += static_cast<u32>(row->getFieldAsInt(0));
    t.heights += row->getFieldAsFloat(1);
    t.nameBytes += row->getFieldAsStringView(2).size;
    row->fetchGeometry(&sink);
    ++t.features;
}

// Walks the layer's cursor from the start. The rewind is needed because the layer is obtained from
// a fresh load each time, and a walk without it could start past row 0.
Totals readCursor(NorlVectorDb* db) {
    Totals t;
    SumSink sink;
    NorlVectorDbLayer* layer = db->getLayer(0);
    layer->rewind();
    while (layer->next()) visit(layer, t, sink);
    t.coordinates = sink.sum;
    t.vertices = sink.vertices;
    return t;
}

// Takes a feature handle for each index from 0 to count−1 instead of moving the cursor.
Totals readHandles(NorlVectorDb* db) {
    Totals t;
    SumSink sink;
    NorlVectorDbLayer* layer = db->getLayer(0);
    const u32 n = layer->getFeatureCount();
    for (u32 i = 0; i < n; ++i) visit(layer->tryGetFeatureAt(i), t, sink);
    t.coordinates = sink.sum;
    t.vertices = sink.vertices;
    return t;
}

// The batch reads: id and height of a block of rows in one call, the names'
// views in another, and for points the block's points in a third; the
// vertices of lines and polygons still come from the cursor.
Totals readBatch(NorlVectorDb* db) {
    // Blocks of 512 rows use fixed stack buffers. getFieldsAsDoubles fills two values per row, id
    // at values[2r] and height at values[2r+1], and returns the number of rows it read. That count
    // is smaller in the last block: with 1000 rows, the block at 512 returns 488.
    const u32 kBlock = 512;
    const u32 fields[2] = {0, 1};
    double values[2 * kBlock];
    chunk_data_t names[kBlock];
    point2_t points[kBlock];
    Totals t;
    SumSink sink;
    NorlVectorDbLayer* layer = db->getLayer(0);
    // Points can be fetched by block with getPoints. Other geometry types still need the cursor,
    // which is why it is rewound before the loop.
    const bool pointLayer = layer->getGeometryType() == gtPoint;
    const u32 n = layer->getFeatureCount();
    layer->rewind();
    for (u32 first = 0; first < n; first += kBlock) {
        const u32 rows = layer->getFieldsAsDoubles(first, kBlock, fields, 2, values);
        layer->getFieldAsStringViews(2, first, kBlock, names);
        for (u32 r = 0; r < rows; ++r) {
            t.ids += static_cast<u32>(values[2 * r]);
            t.heights += values[2 * r + 1];
            t.nameBytes += names[r].size;
        }
        if (pointLayer) {
            layer->getPoints(first, kBlock, points);
            for (u32 r = 0; r < rows; ++r) sink.sum += points[r].x + points[r].y;
            sink.vertices += rows;
        } else {
            // Moves the cursor one row per row of the block, so after each block the cursor stands
            // at the row that starts the next block. The loop ends early if next() fails.
            for (u32 r = 0; r < rows && layer->next(); ++r) layer->fetchGeometry(&sink);
        }
        t.features += rows;
    }
    t.coordinates = sink.sum;
    t.vertices = sink.vertices;
    return t;
}

// The ragged arrays: fields by the batch reads and the geometries of a
// block of rows by getGeometries, into caller buffers reused from block to
// block (small enough to stay in the cache), as a caller streams a layer.
Totals readArrays(NorlVectorDb* db) {
    // Blocks of 1024 rows. The buffers are static: they persist across calls and benchmarks, and
    // they only grow. The offset arrays get one more slot than their element count, which leaves
    // room for the closing offset.
    const u32 kBlock = 1024;
    const u32 fields[2] = {0, 1};
    static std::vector<double> values(2 * kBlock);
    static std::vector<chunk_data_t> names(kBlock);
    static std::vector<point2_t> coords;
    static std::vector<std::int64_t> parts, polygons, geometries(kBlock + 1);
    Totals t;
    double sum = 0;
    NorlVectorDbLayer* layer = db->getLayer(0);
    const u32 n = layer->getFeatureCount();
    for (u32 first = 0; first < n; first += kBlock) {
        const u32 rows = layer->getFieldsAsDoubles(first, kBlock, fields, 2, values.data());
        layer->getFieldAsStringViews(2, first, kBlock, names.data());
        for (u32 r = 0; r < rows; ++r) {
            t.ids += static_cast<u32>(values[2 * r]);
            t.heights += values[2 * r + 1];
            t.nameBytes += names[r].size;
        }
        // Asks for the block's array sizes first, grows the buffers to fit, then fills them.
        // getGeometries writes into the caller's arrays, so they must be large enough before the
        // call.
        const GeometryArraySizes sizes = layer->getGeometrySizes(first, kBlock);
        if (coords.size() < sizes.coords) coords.resize(sizes.coords);
        if (parts.size() <= sizes.parts) parts.resize(sizes.parts + 1);
        if (polygons.size() <= sizes.polygons) polygons.resize(sizes.polygons + 1);
        GeometryArrays out;
        out.coords = coords.data();
        out.partOffsets = parts.data();
        out.polygonOffsets = polygons.data();
        out.geometryOffsets = geometries.data();
        layer->getGeometries(first, kBlock, out);
        // Sums only the first sizes.coords entries. The coords buffer may be longer than this
        // block needs because an earlier, larger block grew it.
        for (std::uint64_t k = 0; k < sizes.coords; ++k) sum += coords[k].x + coords[k].y;
        t.vertices += sizes.coords;
        t.features += rows;
    }
    t.coordinates = sum;
    return t;
}

// The workload's offsets in the ragged layout setGeometries reads (int64,
// made once): vertices of each part, and the parts of each feature.
struct RaggedWorkload {
    // The workload's uint32 offsets widened to int64, because that is the width setGeometries
    // reads.
    std::vector<std::int64_t> vertexFirst, partFirst;
};

// Cached per kind. An empty vertexFirst marks an entry not yet built, so the widening copy happens
// once per kind.
const RaggedWorkload& raggedWorkload(bench::WorkloadKind kind) {
    static std::map<int, RaggedWorkload> cache;
    RaggedWorkload& r = cache[static_cast<int>(kind)];
    if (r.vertexFirst.empty()) {
        const bench::Workload& w = workload(kind);
        r.vertexFirst.assign(w.vertexFirst.begin(), w.vertexFirst.end());
        r.partFirst.assign(w.partFirst.begin(), w.partFirst.end());
    }
    return r;
}

// The block calls: truncate, the columns in bulk, the geometries of every
// row in one setGeometries.
std::unique_ptr<NorlVectorDbBuild> buildOursBlock(const bench::Workload& w, Variant v) {
    // Builds the whole layer in bulk instead of feature by feature. truncate first sets the row
    // count to featureCount, then each column and the geometries are written over all rows at
    // once.
    const RaggedWorkload& ragged = raggedWorkload(w.kind);
    std::unique_ptr<NorlVectorDbBuild> b(new NorlVectorDbBuild);
    b->setExtent(-180.0, -90.0, 180.0, 90.0);
    b->setGeometryType(geometryType(w.kind), v.format, v.boxes);
    NorlVectorDbLayerBuild* layer = b->createLayerBegin(w.name);
    layer->addField("id", ftU32);
    layer->addField("height", ftU16n, 0.0, 100.0);
    layer->addField("name", ftSTR);
    b->truncate(w.name, w.featureCount);
    std::vector<u16> heights(w.featureCount);
    // Converts heights of 0..100 to 16-bit codes by × 655.35 (= 65535 / 100), truncating. For
    // example, 50.0 becomes 32767.5, stored as 32767.
    for (std::uint32_t i = 0; i < w.featureCount; ++i) heights[i] = static_cast<u16>(w.heights[i] * 655.35);
    // The views point into the cached workload's name strings, which outlive the builder because
    // the workload is kept for the whole process.
    std::vector<utf8_view_t> names(w.featureCount);
    for (std::uint32_t i = 0; i < w.featureCount; ++i) {
        const std::string& s = w.names[w.nameOf[i]];
        names[i] = utf8_view_t{s.data(), static_cast<u32>(s.size())};
    }
    // Byte lengths of the columns: 4 bytes per u32 id and 2 bytes per u16 height code.
    layer->setNumericColumnBulk(0, w.ids.data(), 4ull * w.featureCount);
    layer->setNumericColumnBulk(1, heights.data(), 2ull * w.featureCount);
    layer->setStringColumnFromViews(2, names.data(), w.featureCount);
    GeometryArraysView g;
    g.coords = reinterpret_cast<const point2_t*>(w.xy.data());
    // xy holds x and y interleaved, so the coordinate count is half its length.
    g.coordCount = w.xy.size() / 2;
    // For L, each feature is one line, and partFirst maps features to their parts. For G,
    // partFirst is read as the polygon offsets instead. For P, only coords and coordCount are set.
    if (w.kind == bench::WorkloadKind::L) {
        g.partOffsets = ragged.vertexFirst.data();
        g.partCount = ragged.vertexFirst.size() - 1;
        g.geometryOffsets = ragged.partFirst.data();
    } else if (w.kind == bench::WorkloadKind::G) {
        // One polygon per row: its rings are the feature's parts.
        g.partOffsets = ragged.vertexFirst.data();
        g.partCount = ragged.vertexFirst.size() - 1;
        g.polygonOffsets = ragged.partFirst.data();
        g.polygonCount = w.featureCount;
    }
    // One call sets the geometry of every row from 0 to featureCount, using the ragged arrays
    // filled above.
    layer->setGeometries(0, w.featureCount, geometryType(w.kind), g);
    return b;
}

// A query and the read of what it selected through the reads of listed rows:
// fields, names, and points or geometries, one call each.
Totals queryOursRows(NorlVectorDbLayer* layer, std::vector<u32>& rows) {
    // The row buffer is sized to the whole layer, so getRowsInBox has room even if every row
    // matches. n is the number of row indices it wrote.
    rows.resize(layer->getFeatureCount());
    const u32 n = layer->getRowsInBox(kBox[0], kBox[1], kBox[2], kBox[3], rows.data(), static_cast<u32>(rows.size()));
    // Static buffers, resized to this query's exact sizes, so the coords loop below sums exactly
    // sizes.coords entries.
    static std::vector<double> values;
    static std::vector<chunk_data_t> names;
    static std::vector<point2_t> coords;
    static std::vector<std::int64_t> parts, polygons, geometries;
    values.resize(2 * static_cast<size_t>(n));
    names.resize(n);
    const u32 fields[2] = {0, 1};
    // The OfRows reads take the listed row indices instead of a contiguous block. They fill the
    // same interleaved id and height layout as getFieldsAsDoubles.
    layer->getFieldsAsDoublesOfRows(rows.data(), n, fields, 2, values.data());
    layer->getFieldAsStringViewsOfRows(2, rows.data(), n, names.data());
    Totals t;
    for (u32 i = 0; i < n; ++i) {
        t.ids += static_cast<u32>(values[2 * i]);
        t.heights += values[2 * i + 1];
        t.nameBytes += names[i].size;
    }
    const GeometryArraySizes sizes = layer->getGeometrySizesOfRows(rows.data(), n);
    coords.resize(sizes.coords);
    parts.resize(sizes.parts + 1);
    polygons.resize(sizes.polygons + 1);
    geometries.resize(static_cast<size_t>(n) + 1);
    GeometryArrays out;
    out.coords = coords.data();
    out.partOffsets = parts.data();
    out.polygonOffsets = polygons.data();
    out.geometryOffsets = geometries.data();
    layer->getGeometriesOfRows(rows.data(), n, out);
    double sum = 0;
    // Safe to sum the whole vector only because it was resized to sizes.coords above.
    for (const point2_t& p : coords) sum += p.x + p.y;
    t.features = n;
    t.vertices = sizes.coords;
    t.coordinates = sum;
    return t;
}

// ---------------------------------------------------------------------------
// GDAL's side

OGRwkbGeometryType ogrType(bench::WorkloadKind kind) {
    // Maps P, L and G to OGR point, line string and polygon; any other kind becomes polygon.
    return kind == bench::WorkloadKind::P ? wkbPoint : kind == bench::WorkloadKind::L ? wkbLineString : wkbPolygon;
}

// Reads the interleaved xy doubles as OGRRawPoint x, y pairs starting at the given vertex.
const OGRRawPoint* rawPoints(const bench::Workload& w, std::uint32_t vertex) {
    return reinterpret_cast<const OGRRawPoint*>(&w.xy[2 * static_cast<size_t>(vertex)]);
}

// Writes the workload with GDAL the way a careful user would: one feature
// object and one geometry reused, GeoPackage inside one transaction.
bool writeGdal(const bench::Workload& w, const Peer& peer, const std::string& file) {
    // Returns false if the driver, the dataset or the layer cannot be made, or if any feature or
    // the commit fails. The dataset is closed on every path after it has been created.
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(peer.driver);
    if (!driver) return false;
    // Removes any file left by an earlier write, so each write starts a new file.
    VSIUnlink(file.c_str());
    GDALDataset* ds = driver->Create(file.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (!ds) return false;
    OGRSpatialReference srs;
    // WGS84 with traditional GIS axis order, so x is longitude and y latitude, as in the
    // workload's arrays.
    srs.SetWellKnownGeogCS("WGS84");
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    char** options = nullptr;
    if (std::strcmp(peer.driver, "FlatGeobuf") == 0)
        options = CSLSetNameValue(options, "SPATIAL_INDEX", peer.index ? "YES" : "NO");
    OGRLayer* layer = ds->CreateLayer(w.name, &srs, ogrType(w.kind), options);
    CSLDestroy(options);
    if (!layer) {
        GDALClose(ds);
        return false;
    }
    OGRFieldDefn id("id", OFTInteger), height("height", OFTReal), name("name", OFTString);
    layer->CreateField(&id);
    layer->CreateField(&height);
    layer->CreateField(&name);
    // GeoPackage features are written inside one transaction; FlatGeobuf gets none.
    const bool transaction = std::strcmp(peer.driver, "GPKG") == 0;
    if (transaction) ds->StartTransaction();
    // One feature and one geometry are reused for every row. SetGeometryDirectly gives the
    // geometry to the feature, and the raw point, line and polygon pointers are kept to modify it
    // in place. DestroyFeature later frees both.
    OGRFeature* f = OGRFeature::CreateFeature(layer->GetLayerDefn());
    OGRPoint* point = nullptr;
    OGRLineString* line = nullptr;
    OGRPolygon* polygon = nullptr;
    switch (w.kind) {
    case bench::WorkloadKind::P:
        f->SetGeometryDirectly(point = new OGRPoint());
        break;
    case bench::WorkloadKind::L:
        f->SetGeometryDirectly(line = new OGRLineString());
        break;
    case bench::WorkloadKind::G:
        f->SetGeometryDirectly(polygon = new OGRPolygon());
        break;
    }
    bool ok = true;
    for (std::uint32_t i = 0; i < w.featureCount && ok; ++i) {
        // Clears the FID the previous CreateFeature left on the reused feature, so the driver
        // assigns a new one for this row.
        f->SetFID(OGRNullFID);
        f->SetField(0, static_cast<int>(w.ids[i]));
        f->SetField(1, w.heights[i]);
        f->SetField(2, w.names[w.nameOf[i]].c_str());
        const std::uint32_t p0 = w.partFirst[i], p1 = w.partFirst[i + 1];
        switch (w.kind) {
        case bench::WorkloadKind::P: {
            const OGRRawPoint* p = rawPoints(w, w.vertexFirst[p0]);
            point->setX(p->x);
            point->setY(p->y);
            break;
        }
        case bench::WorkloadKind::L:
            // A line feature takes only its first part, the range from vertexFirst[p0] to
            // vertexFirst[p0 + 1].
            line->setPoints(static_cast<int>(w.vertexFirst[p0 + 1] - w.vertexFirst[p0]),
                            rawPoints(w, w.vertexFirst[p0]));
            break;
        case bench::WorkloadKind::G:
            // Drops the previous feature's rings. Then one ring per part is added, outer ring
            // first, and the polygon takes ownership of each.
            polygon->empty();
            for (std::uint32_t p = p0; p < p1; ++p) {
                OGRLinearRing* ring = new OGRLinearRing();
                ring->setPoints(static_cast<int>(w.vertexFirst[p + 1] - w.vertexFirst[p]),
                                rawPoints(w, w.vertexFirst[p]));
                polygon->addRingDirectly(ring);
            }
            break;
        }
        // The loop stops at the first feature the driver rejects.
        ok = layer->CreateFeature(f) == OGRERR_NONE;
    }
    OGRFeature::DestroyFeature(f);
    // The commit is attempted even after a failed feature. ok stays true only if every feature and
    // the commit succeeded.
    if (transaction) ok = ds->CommitTransaction() == OGRERR_NONE && ok;
    GDALClose(ds);
    return ok;
}

// The file each peer reads, written once.
const std::string& peerFile(bench::WorkloadKind kind, const Peer& peer) {
    // Writes each peer's file once per workload, on first request. A failed write is reported on
    // stderr, but the path is still cached and recorded, with its size per feature taken from
    // fileSize (0 if absent).
    static std::map<std::string, std::string> files;
    const bench::Workload& w = workload(kind);
    std::string key = std::string(w.name) + "-" + peer.key;
    auto it = files.find(key);
    if (it == files.end()) {
        std::string file = path(key + "." + peer.ext);
        if (!writeGdal(w, peer, file)) std::fprintf(stderr, "GDAL could not write %s\n", file.c_str());
        g_files.push_back(file);
        g_sizes[std::string(w.name) + "/" + peer.key] = static_cast<double>(fileSize(file)) / w.featureCount;
        it = files.emplace(key, file).first;
    }
    return it->second;
}

// Opens read-only as a vector dataset. Returns null when GDAL cannot open the file.
GDALDataset* openGdal(const std::string& file) {
    return static_cast<GDALDataset*>(
        GDALOpenEx(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
}

// Adds x + y of every point of the curve and counts the points into vertices.
double sumRing(const OGRSimpleCurve* c, std::uint64_t& vertices) {
    double s = 0;
    const int n = c->getNumPoints();
    for (int i = 0; i < n; ++i) s += c->getX(i) + c->getY(i);
    vertices += static_cast<std::uint64_t>(n);
    return s;
}

// Every feature the layer's reading gives (all, or those its spatial filter
// passes).
Totals readGdalLayer(OGRLayer* layer) {
    Totals t;
    layer->ResetReading();
    double sum = 0;
    // Each feature returned here belongs to the caller and is destroyed at the end of the
    // iteration.
    while (OGRFeature* f = layer->GetNextFeature()) {
        t.ids += static_cast<std::uint32_t>(f->GetFieldAsInteger(0));
        t.heights += f->GetFieldAsDouble(1);
        // GDAL returns the name as a C string, so its length comes from strlen. That length only
        // equals ours for names without embedded zero bytes.
        t.nameBytes += std::strlen(f->GetFieldAsString(2));
        if (const OGRGeometry* g = f->GetGeometryRef()) {
            // wkbFlatten drops Z/M flags, so 2.5D variants are summed as their plain types. Other
            // geometry types are counted as features with no vertices.
            switch (wkbFlatten(g->getGeometryType())) {
            case wkbPoint:
                sum += g->toPoint()->getX() + g->toPoint()->getY();
                ++t.vertices;
                break;
            case wkbLineString:
                sum += sumRing(g->toLineString(), t.vertices);
                break;
            case wkbPolygon:
                for (const OGRLinearRing* ring : *g->toPolygon()) sum += sumRing(ring, t.vertices);
                break;
            default:
                break;
            }
        }
        ++t.features;
        OGRFeature::DestroyFeature(f);
    }
    t.coordinates = sum;
    return t;
}

Totals readGdal(const std::string& file) {
    GDALDataset* ds = openGdal(file);
    if (!ds) return Totals();
    const Totals t = readGdalLayer(ds->GetLayer(0));
    GDALClose(ds);
    return t;
}

// ---------------------------------------------------------------------------
// Box queries: the rows in 1 % of the area, and a read of each

// Ours: the rows whose bounds meet the box, then for each its id, height,
// name and vertices: for P by the batch reads of one row (getPoints for the
// point), which need no feature handles; for L and G through the row's
// feature handle, the one way to a row's geometry.
Totals queryOurs(NorlVectorDbLayer* layer, std::vector<u32>& rows) {
    // The row buffer holds the whole layer so no match is cut off, and n is how many rows met the
    // box.
    rows.resize(layer->getFeatureCount());
    const u32 n = layer->getRowsInBox(kBox[0], kBox[1], kBox[2], kBox[3], rows.data(), static_cast<u32>(rows.size()));
    Totals t;
    SumSink sink;
    if (layer->getGeometryType() == gtPoint) {
        const u32 fields[2] = {0, 1};
        for (u32 i = 0; i < n; ++i) {
            const u32 r = rows[i];
            double values[2];
            chunk_data_t name;
            point2_t p;
            // Each read takes one row starting at r, so every selected point costs three
            // single-row calls.
            layer->getFieldsAsDoubles(r, 1, fields, 2, values);
            layer->getFieldAsStringViews(2, r, 1, &name);
            layer->getPoints(r, 1, &p);
            t.ids += static_cast<u32>(values[0]);
            t.heights += values[1];
            t.nameBytes += name.size;
            sink.sum += p.x + p.y;
            ++sink.vertices;
        }
        t.features = n;
    } else {
        // Line and polygon rows are read through their feature handles, with the same visit() the
        // full reads use.
        for (u32 i = 0; i < n; ++i) visit(layer->tryGetFeatureAt(rows[i]), t, sink);
    }
    t.coordinates = sink.sum;
    t.vertices = sink.vertices;
    return t;
}

// GDAL: the layer's spatial filter (the index of the indexed FlatGeobuf, the
// R-tree of GeoPackage), then every feature it passes, read as in read all.
Totals queryGdal(OGRLayer* layer) {
    // The rectangle is stored on the layer and applies to the readGdalLayer that follows. Repeated
    // queries set the same rectangle again.
    layer->SetSpatialFilterRect(kBox[0], kBox[1], kBox[2], kBox[3]);
    return readGdalLayer(layer);
}

// ---------------------------------------------------------------------------
// The ceiling: the same loop over the workload's own arrays

Totals readPlain(const bench::Workload& w, const std::vector<std::uint32_t>& nameLengths) {
    // The upper bound: the same sums taken straight from the workload's arrays, with no decoding.
    // Its result is also the reference every reader is checked against.
    Totals t;
    double sum = 0;
    const std::uint32_t n = w.featureCount;
    if (w.kind == bench::WorkloadKind::P) {
        for (std::uint32_t i = 0; i < n; ++i) {
            t.ids += w.ids[i];
            t.heights += w.heights[i];
            // Name lengths come from a table made once (nameLengths) rather than from the strings,
            // so the plain loop does no string work.
            t.nameBytes += nameLengths[w.nameOf[i]];
            sum += w.xy[2 * static_cast<size_t>(i)] + w.xy[2 * static_cast<size_t>(i) + 1];
        }
        t.vertices = n;
    } else {
        for (std::uint32_t i = 0; i < n; ++i) {
            t.ids += w.ids[i];
            t.heights += w.heights[i];
            t.nameBytes += nameLengths[w.nameOf[i]];
            for (std::uint32_t p = w.partFirst[i]; p < w.partFirst[i + 1]; ++p) {
                const std::uint32_t v1 = w.vertexFirst[p + 1];
                for (std::uint32_t v = w.vertexFirst[p]; v < v1; ++v)
                    sum += w.xy[2 * static_cast<size_t>(v)] + w.xy[2 * static_cast<size_t>(v) + 1];
            }
        }
        // For L and G the vertex count is the workload's total, which covers every part the loop
        // visited.
        t.vertices = w.vertexCount();
    }
    t.features = n;
    t.coordinates = sum;
    return t;
}

// ---------------------------------------------------------------------------
// Results

// Work done by one iteration of a benchmark, to turn its time into rates.
struct Work {
    // Used both for the rate counters added in add() and for the rates in the report's absolute
    // table. Zero fields mean that rate is left out.
    double features = 0;
    double vertices = 0;
    double bytes = 0;
};

// Keyed by the registered benchmark name, the same key CollectingReporter uses for g_seconds.
std::map<std::string, Work> g_work;
// Filled by CollectingReporter as runs finish.
std::map<std::string, double> g_seconds; // CPU seconds per iteration (median with repetitions)
// Names of the benchmarks whose totals failed checkTotals, listed at the end of the report.
std::vector<std::string> g_mismatches;
// The last measured selection count of each query benchmark, printed in the report.
std::map<std::string, std::uint64_t> g_selected; // features a query selected, by benchmark

// Forwards every run to the console as usual, and also records its CPU seconds per iteration for
// the report.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // GetAdjustedCPUTime is in the run's time unit. Dividing by the unit's multiplier
            // gives seconds, e.g. 12.5 ms / 1000 = 0.0125 s.
            const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // With repetitions only the median aggregate is kept. A plain run is kept only when
            // there are no repetitions, so individual repetitions never overwrite the median.
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") g_seconds[run.run_name.function_name] = seconds;
            } else if (run.repetitions <= 1) {
                g_seconds[run.run_name.function_name] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Our heights are stored as 16-bit codes of 0..100 (truncated, so off by up
// to 100/65535 each) and our coordinates as float or 24-bit codes (off by up
// to 360/2^24 each); GDAL keeps doubles but may sum in another order.
void checkTotals(const std::string& who, const Totals& got, const Totals& expected, bool quantisedHeights,
                 bool exactCoordinates) {
    // Counts, ids, name bytes and vertices must match exactly. Only the two floating-point sums
    // get tolerances.
    bool same = got.features == expected.features && got.ids == expected.ids && got.nameBytes == expected.nameBytes &&
                got.vertices == expected.vertices;
    const double dh = std::abs(got.heights - expected.heights);
    const double dc = std::abs(got.coordinates - expected.coordinates);
    // Relative 1e-9 plus an absolute 1e-6, enough to absorb a different summation order of exact
    // doubles.
    const double loose = 1e-9 * std::max(1.0, std::abs(expected.coordinates)) + 1e-6;
    // With quantised heights the allowance is 0.002 per feature, above the truncation error of 100
    // / 65535 ≈ 0.0015 per height.
    same = same && dh <= (quantisedHeights ? 0.002 * expected.features : 1e-9 * std::abs(expected.heights) + 1e-6);
    // For inexact coordinates the allowance is 6e-5 per vertex: x + y, each allowed 3e-5, which
    // exceeds 360 / 2^24 ≈ 2.15e-5.
    same = same && dc <= (exactCoordinates ? loose : 2.0 * 3e-5 * expected.vertices);
    if (!same) g_mismatches.push_back(who);
}

// ---------------------------------------------------------------------------
// Registration

typedef std::function<void(benchmark::State&)> BenchFn;

// Registers a benchmark under name and records its work for the report. The wrapper runs fn, then
// adds features/s and vertices/s counters for the non-zero parts of work.
benchmark::internal::Benchmark* add(const std::string& name, const Work& work, BenchFn fn) {
    g_work[name] = work;
    return benchmark::RegisterBenchmark(name.c_str(), [fn, work](benchmark::State& state) {
        fn(state);
        if (work.features > 0)
            state.counters["features/s"] = benchmark::Counter(work.features * static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
        if (work.vertices > 0)
            state.counters["vertices/s"] = benchmark::Counter(work.vertices * static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
    });
}

// Lengths of the pool's names, indexed like w.names.
std::vector<std::uint32_t> nameLengths(const bench::Workload& w) {
    std::vector<std::uint32_t> lengths;
    for (const std::string& s : w.names) lengths.push_back(static_cast<std::uint32_t>(s.size()));
    return lengths;
}

// 256 MiB = 268,435,456 bytes.
const std::size_t kLimitBytes = 256u << 20;

// Two machine baselines over kLimitBytes: a memcpy and a summing pass. The report compares
// cursor-read image throughput against both.
void registerLimits() {
    Work work;
    work.bytes = static_cast<double>(kLimitBytes);
    add("limits/memcpy", work, [](benchmark::State& state) {
        // The buffers are allocated and filled before the timed loop. ClobberMemory keeps each
        // copy from being dropped as unused.
        std::vector<unsigned char> a(kLimitBytes, 1), b(kLimitBytes, 0);
        for (auto _ : state) {
            std::memcpy(b.data(), a.data(), kLimitBytes);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLimitBytes));
    })->Unit(benchmark::kMillisecond);
    add("limits/sum", work, [](benchmark::State& state) {
        // 32 Mi uint64 values, filled with their indices outside the timed loop.
        std::vector<std::uint64_t> a(kLimitBytes / 8);
        for (size_t i = 0; i < a.size(); ++i) a[i] = i;
        for (auto _ : state) {
            std::uint64_t s = 0;
            for (std::uint64_t v : a) s += v;
            benchmark::DoNotOptimize(s);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLimitBytes));
    })->Unit(benchmark::kMillisecond);
}

// Registers the build, read-all and open benchmarks of one workload, with names of the form
// "<measure>/<W>/<system>[:<variant>]" that report() looks up again.
void registerWorkload(bench::WorkloadKind kind) {
    const bench::Workload& w = workload(kind);
    const std::string W = w.name;
    Work work;
    work.features = w.featureCount;
    work.vertices = static_cast<double>(w.vertexCount());

    // The reference totals of a read-all pass, from the arrays.
    static std::map<int, Totals> expected;
    // Computed at registration, before any run. The lambdas below reach it as a function-local
    // static, so nothing needs to be captured for it.
    expected[static_cast<int>(kind)] = readPlain(w, nameLengths(w));

    // ---- build
    for (Variant v : variants(kind)) {
        // Each iteration builds the whole image and posts it into a new buffer. A short post marks
        // the run as an error.
        add("build/" + W + "/norl-post:" + v.name(), work, [kind, v](benchmark::State& state) {
            const bench::Workload& w = workload(kind);
            for (auto _ : state) {
                auto b = buildOurs(w, v);
                const size_t length = b->byteLength();
                std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
                if (b->postToBuffer(buffer.get(), length) != length) state.SkipWithError("postToBuffer failed");
                benchmark::DoNotOptimize(buffer.get());
            }
        })->Unit(benchmark::kMillisecond);
        // The int64 offsets are made before the timed loop, so copying them is not counted against
        // the block build.
        add("build/" + W + "/norl-block-post:" + v.name(), work, [kind, v](benchmark::State& state) {
            const bench::Workload& w = workload(kind);
            raggedWorkload(kind);
            for (auto _ : state) {
                auto b = buildOursBlock(w, v);
                const size_t length = b->byteLength();
                std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
                if (b->postToBuffer(buffer.get(), length) != length) state.SkipWithError("postToBuffer failed");
                benchmark::DoNotOptimize(buffer.get());
            }
        })->Unit(benchmark::kMillisecond);
        // Building plus writing the file is timed. Removing the file between iterations is not.
        add("build/" + W + "/norl-save:" + v.name(), work, [kind, v, W](benchmark::State& state) {
            const bench::Workload& w = workload(kind);
            const std::string file = path("build-" + W + ".norl");
            for (auto _ : state) {
                auto b = buildOurs(w, v);
                b->save(file.c_str());
                state.PauseTiming();
                std::remove(file.c_str());
                state.ResumeTiming();
            }
        })->Unit(benchmark::kMillisecond);
    }
    for (const Peer& peer : kPeers) {
        // peer refers into the static kPeers array, so capturing it by reference stays valid while
        // the benchmarks run.
        auto* b = add("build/" + W + "/" + peer.key, work, [kind, &peer, W](benchmark::State& state) {
                      const bench::Workload& w = workload(kind);
                      const std::string file = path(std::string("build-") + W + "." + peer.ext);
                      for (auto _ : state) {
                          if (!writeGdal(w, peer, file)) state.SkipWithError("GDAL write failed");
                          state.PauseTiming();
                          VSIUnlink(file.c_str());
                          state.ResumeTiming();
                      }
                  })->Unit(benchmark::kMillisecond);
        // GeoPackage and the indexed FlatGeobuf take seconds per write.
        if (std::strcmp(peer.key, "fgb") != 0) b->Iterations(1);
    }

    // ---- read all
    add("read/" + W + "/plain", work, [kind](benchmark::State& state) {
        const bench::Workload& w = workload(kind);
        const std::vector<std::uint32_t> lengths = nameLengths(w);
        for (auto _ : state) {
            Totals t = readPlain(w, lengths);
            benchmark::DoNotOptimize(t);
        }
    })->Unit(benchmark::kMillisecond);
    // The four ways of reading an image, each run on every variant.
    typedef Totals (*Reader)(NorlVectorDb*);
    const std::pair<const char*, Reader> readers[4] = {{"norl-cursor", readCursor},
                                                       {"norl-handles", readHandles},
                                                       {"norl-batch", readBatch},
                                                       {"norl-arrays", readArrays}};
    for (Variant v : variants(kind)) {
        for (const auto& reader : readers) {
            const std::string name = "read/" + W + "/" + reader.first + ":" + v.name();
            Reader read = reader.second;
            // Each iteration loads the image from its in-memory bytes, so the load is timed with
            // the walk. Only the totals of the last iteration are checked.
            add(name, work, [kind, v, read, name](benchmark::State& state) {
                const Image& img = ourImage(kind, v);
                Totals t;
                for (auto _ : state) {
                    NorlVectorDb* db =
                        NorlVectorDb::load(const_cast<unsigned char*>(img.bytes.data()), img.bytes.size());
                    t = read(db);
                    delete db;
                    benchmark::DoNotOptimize(t);
                }
                // Our heights are always quantised. Coordinates are exact only in cfF64.
                checkTotals(name, t, expected[static_cast<int>(kind)], true, v.format == cfF64);
            })->Unit(benchmark::kMillisecond);
        }
    }
    // From the file as well, in the default format: load(path) reads the
    // whole file before the walk.
    const std::string fileName = "read/" + W + "/norl-cursor-file:cfF32";
    // The file variant exists only for cfF32 without boxes. load(path) reads the whole file inside
    // every iteration.
    add(fileName, work, [kind, fileName](benchmark::State& state) {
        const Image& img = ourImage(kind, Variant{cfF32, false});
        Totals t;
        for (auto _ : state) {
            NorlVectorDb* db = NorlVectorDb::load(img.file.c_str());
            t = readCursor(db);
            delete db;
            benchmark::DoNotOptimize(t);
        }
        checkTotals(fileName, t, expected[static_cast<int>(kind)], true, false);
    })->Unit(benchmark::kMillisecond);
    // GDAL keeps heights and coordinates as doubles, so they are checked with the tight
    // tolerances.
    for (const Peer& peer : kPeers) {
        const std::string name = "read/" + W + "/" + peer.key;
        add(name, work, [kind, &peer, name](benchmark::State& state) {
            const std::string& file = peerFile(kind, peer);
            Totals t;
            for (auto _ : state) {
                t = readGdal(file);
                benchmark::DoNotOptimize(t);
            }
            checkTotals(name, t, expected[static_cast<int>(kind)], false, true);
        })->Unit(benchmark::kMillisecond);
    }

    // ---- open
    Work none;
    // Times load plus fetching the first layer, then deletion, with no reads.
    add("open/" + W + "/norl-buffer:cfF32", none, [kind](benchmark::State& state) {
        const Image& img = ourImage(kind, Variant{cfF32, false});
        for (auto _ : state) {
            NorlVectorDb* db = NorlVectorDb::load(const_cast<unsigned char*>(img.bytes.data()), img.bytes.size());
            benchmark::DoNotOptimize(db->getLayer(0));
            delete db;
        }
    })->Unit(benchmark::kMicrosecond);
    add("open/" + W + "/norl-file:cfF32", none, [kind](benchmark::State& state) {
        const Image& img = ourImage(kind, Variant{cfF32, false});
        for (auto _ : state) {
            NorlVectorDb* db = NorlVectorDb::load(img.file.c_str());
            benchmark::DoNotOptimize(db->getLayer(0));
            delete db;
        }
    })->Unit(benchmark::kMicrosecond);
    for (const Peer& peer : kPeers) {
        add("open/" + W + "/" + peer.key, none, [kind, &peer](benchmark::State& state) {
            const std::string& file = peerFile(kind, peer);
            for (auto _ : state) {
                GDALDataset* ds = openGdal(file);
                benchmark::DoNotOptimize(ds->GetLayer(0));
                GDALClose(ds);
            }
        })->Unit(benchmark::kMicrosecond);
    }
}

// The ways of storing a workload the queries run on.
std::vector<Variant> queryVariants(bench::WorkloadKind kind) {
    // P has no box variants. L and G are queried in cfF32 with and without boxes and in cfTx24
    // with boxes.
    if (kind == bench::WorkloadKind::P) return {{cfF32, false}, {cfTx24, false}};
    return {{cfF32, false}, {cfF32, true}, {cfTx24, true}};
}

// Box queries: the first one on a freshly loaded image (index build included)
// and repeated ones (index and feature handles made before), ours against the
// indexed FlatGeobuf and GeoPackage, opened for the first and open for the
// repeated ones.
void registerQueries(bench::WorkloadKind kind) {
    // Registers our six query forms per variant and, for the indexed FlatGeobuf and GeoPackage, a
    // first and a repeated query.
    const std::string W = workload(kind).name;
    Work none;
    for (Variant v : queryVariants(kind)) {
        // Load, query with reads, and delete in every iteration, so any index built by the first
        // query on an image is timed each time.
        const std::string first = "query/" + W + "/norl-first:" + v.name();
        add(first, none, [kind, v, first](benchmark::State& state) {
            const Image& img = ourImage(kind, v);
            std::vector<u32> rows;
            Totals t;
            for (auto _ : state) {
                NorlVectorDb* db = NorlVectorDb::load(const_cast<unsigned char*>(img.bytes.data()), img.bytes.size());
                t = queryOurs(db->getLayer(0), rows);
                delete db;
                benchmark::DoNotOptimize(t);
            }
            g_selected[first] = t.features;
        })->Unit(benchmark::kMillisecond);
        // Like the first query, but only getRowsInBox runs after the load; no row is read.
        const std::string firstSelect = "query/" + W + "/norl-first-select:" + v.name();
        add(firstSelect, none, [kind, v, firstSelect](benchmark::State& state) {
            const Image& img = ourImage(kind, v);
            std::vector<u32> rows;
            u32 n = 0;
            for (auto _ : state) {
                NorlVectorDb* db = NorlVectorDb::load(const_cast<unsigned char*>(img.bytes.data()), img.bytes.size());
                NorlVectorDbLayer* layer = db->getLayer(0);
                rows.resize(layer->getFeatureCount());
                n = layer->getRowsInBox(kBox[0], kBox[1], kBox[2], kBox[3], rows.data(), static_cast<u32>(rows.size()));
                delete db;
                benchmark::DoNotOptimize(n);
            }
            g_selected[firstSelect] = n;
        })->Unit(benchmark::kMillisecond);
        // The image is loaded once outside the loop, so only repeated getRowsInBox calls are
        // timed.
        const std::string select = "query/" + W + "/norl-select:" + v.name();
        add(select, none, [kind, v, select](benchmark::State& state) {
            const Image& img = ourImage(kind, v);
            NorlVectorDb* db = NorlVectorDb::load(const_cast<unsigned char*>(img.bytes.data()), img.bytes.size());
            NorlVectorDbLayer* layer = db->getLayer(0);
            std::vector<u32> rows(layer->getFeatureCount());
            u32 n = 0;
            for (auto _ : state) {
                n = layer->getRowsInBox(kBox[0], kBox[1], kBox[2], kBox[3], rows.data(), static_cast<u32>(rows.size()));
                benchmark::DoNotOptimize(n);
            }
            delete db;
            g_selected[select] = n;
        })->Unit(benchmark::kMicrosecond);
        // A fresh load per iteration, then the selection and its reads through the listed-row
        // calls.
        const std::string rowsFirst = "query/" + W + "/norl-rows-first:" + v.name();
        add(rowsFirst, none, [kind, v, rowsFirst](benchmark::State& state) {
            const Image& img = ourImage(kind, v);
            std::vector<u32> rows;
            Totals t;
            for (auto _ : state) {
                NorlVectorDb* db = NorlVectorDb::load(const_cast<unsigned char*>(img.bytes.data()), img.bytes.size());
                t = queryOursRows(db->getLayer(0), rows);
                delete db;
                benchmark::DoNotOptimize(t);
            }
            g_selected[rowsFirst] = t.features;
        })->Unit(benchmark::kMillisecond);
        // One untimed query runs before the loop, so whatever the first query on a layer prepares
        // is already in place for the timed ones.
        const std::string rowsRepeat = "query/" + W + "/norl-rows-repeat:" + v.name();
        add(rowsRepeat, none, [kind, v, rowsRepeat](benchmark::State& state) {
            const Image& img = ourImage(kind, v);
            NorlVectorDb* db = NorlVectorDb::load(const_cast<unsigned char*>(img.bytes.data()), img.bytes.size());
            std::vector<u32> rows;
            Totals t = queryOursRows(db->getLayer(0), rows);
            for (auto _ : state) {
                t = queryOursRows(db->getLayer(0), rows);
                benchmark::DoNotOptimize(t);
            }
            delete db;
            g_selected[rowsRepeat] = t.features;
        })->Unit(benchmark::kMicrosecond);
        // Same warm-up as the listed-row repeat, then queryOurs with its per-row reads or feature
        // handles.
        const std::string repeat = "query/" + W + "/norl-repeat:" + v.name();
        add(repeat, none, [kind, v, repeat](benchmark::State& state) {
            const Image& img = ourImage(kind, v);
            NorlVectorDb* db = NorlVectorDb::load(const_cast<unsigned char*>(img.bytes.data()), img.bytes.size());
            std::vector<u32> rows;
            Totals t = queryOurs(db->getLayer(0), rows);
            for (auto _ : state) {
                t = queryOurs(db->getLayer(0), rows);
                benchmark::DoNotOptimize(t);
            }
            delete db;
            g_selected[repeat] = t.features;
        })->Unit(benchmark::kMicrosecond);
    }
    for (const Peer& peer : kPeers) {
        // The unindexed FlatGeobuf has no index to query.
        if (std::strcmp(peer.key, "fgb") == 0) continue; // no index
        const std::string first = "query/" + W + "/" + peer.key + "-first";
        // Open, filter, read and close in every iteration, so the peer's first query also pays for
        // opening.
        add(first, none, [kind, &peer, first](benchmark::State& state) {
            const std::string& file = peerFile(kind, peer);
            Totals t;
            for (auto _ : state) {
                GDALDataset* ds = openGdal(file);
                t = queryGdal(ds->GetLayer(0));
                GDALClose(ds);
                benchmark::DoNotOptimize(t);
            }
            g_selected[first] = t.features;
        })->Unit(benchmark::kMillisecond);
        const std::string repeat = "query/" + W + "/" + peer.key + "-repeat";
        // One untimed query on the open dataset, then repeated filtered reads on the same layer.
        add(repeat, none, [kind, &peer, repeat](benchmark::State& state) {
            GDALDataset* ds = openGdal(peerFile(kind, peer));
            Totals t = queryGdal(ds->GetLayer(0));
            for (auto _ : state) {
                t = queryGdal(ds->GetLayer(0));
                benchmark::DoNotOptimize(t);
            }
            GDALClose(ds);
            g_selected[repeat] = t.features;
        })->Unit(benchmark::kMicrosecond);
    }
}

// A 1 GiB image: P in cfF32 and a table layer of zero rows that fills the
// rest, written without holding its rows (the lazy table).
const std::uint64_t kLargeImage = 1ull << 30;

// Posts the 1 GiB image into a new buffer; returns its length, 0 on failure.
size_t postLargeImage(std::unique_ptr<unsigned char[]>& image) {
    // Layer 0 is the P workload in cfF32. A second, lazy table layer pads the image past 1 GiB.
    const bench::Workload& w = workload(bench::WorkloadKind::P);
    auto b = buildOurs(w, Variant{cfF32, false});
    // Opening the table layer first keeps the settings below off the point
    // layer.
    NorlVectorDbLayerBuild* table = b->createLayerBegin("table");
    // Issued after createLayerBegin("table"), so these settings land on the table layer, not the
    // points.
    b->setGeometryType(gtNone);
    b->addField("id", ftU32);
    b->addField("value", ftF64);
    table->setTableBufferMaterialized(false);
    // A u32 plus an f64 make 12 bytes per row.
    const std::uint64_t rowBytes = 12;
    // Enough rows to fill the rest of 1 GiB, plus one. For example, if the points take 30,000,000
    // bytes, (1,073,741,824 − 30,000,000) / 12 + 1 = 86,978,486 rows.
    const std::uint64_t rows = (kLargeImage - b->byteLength()) / rowBytes + 1;
    b->truncate("table", static_cast<unsigned int>(rows));
    const size_t length = b->byteLength();
    image.reset(new unsigned char[length]);
    return b->postToBuffer(image.get(), length) == length ? length : 0;
}

// The 1 GiB image as a file, written once; "" when that failed.
const std::string& largeImageFile() {
    // written is set before the attempt, so a failed attempt is not repeated and later callers get
    // "".
    static std::string file;
    static bool written = false;
    if (!written) {
        written = true;
        std::unique_ptr<unsigned char[]> image;
        const size_t length = postLargeImage(image);
        const std::string p = path("1GiB.norl");
        FILE* f = length ? std::fopen(p.c_str(), "wb") : nullptr;
        if (f) {
            // The path is returned only when every byte was written. It is listed for removal
            // whenever the file was opened.
            if (std::fwrite(image.get(), 1, length, f) == length) file = p;
            std::fclose(f);
            g_files.push_back(p);
        }
    }
    return file;
}

// An image of a few points and a table layer of `rows` rows of 16 bytes that
// lie in a hole of a sparse file: the same headers and string tables whatever
// the file's size.
const std::string& sparseImageFile(const std::string& name, std::uint64_t rows) {
    // Cached by name. A failed write leaves the entry empty, so a later call tries again and lists
    // the path once more for removal.
    static std::map<std::string, std::string> files;
    std::string& file = files[name];
    if (!file.empty()) return file;
    const std::string p = path(name + ".norl");
    const bool ok = testimg::writeSparseTableImage(p, 16, rows) != 0;
    g_files.push_back(p);
    if (ok) file = p;
    return file;
}

// Registers opens of large images, where layer 1 is the table layer. The 1 GiB image is posted
// inside the benchmark before its timed loop, and the file-based variants share one written file.
void registerLargeOpen() {
    add("open/1GiB/norl-buffer", Work(), [](benchmark::State& state) {
        std::unique_ptr<unsigned char[]> image;
        const size_t length = postLargeImage(image);
        if (!length) {
            state.SkipWithError("postToBuffer failed");
            return;
        }
        for (auto _ : state) {
            NorlVectorDb* db = NorlVectorDb::load(image.get(), length);
            benchmark::DoNotOptimize(db->getLayer(1));
            delete db;
        }
        state.counters["image_bytes"] = static_cast<double>(length);
    })->Unit(benchmark::kMicrosecond);
    // The same image from its file: mapped, and read whole by load(path).
    add("open/1GiB/norl-mapped", Work(), [](benchmark::State& state) {
        const std::string& file = largeImageFile();
        for (auto _ : state) {
            // If the file could not be written, both a missing path and a failed map end the run
            // as an error.
            NorlVectorDb* db = file.empty() ? nullptr : NorlVectorDb::loadMapped(file.c_str());
            if (!db) {
                state.SkipWithError("no mapped image");
                return;
            }
            benchmark::DoNotOptimize(db->getLayer(1));
            delete db;
        }
    })->Unit(benchmark::kMicrosecond);
    // Two iterations only, since each one reads the whole 1 GiB file.
    add("open/1GiB/norl-file", Work(),
        [](benchmark::State& state) {
            const std::string& file = largeImageFile();
            for (auto _ : state) {
                NorlVectorDb* db = file.empty() ? nullptr : NorlVectorDb::load(file.c_str());
                if (!db) {
                    state.SkipWithError("no image");
                    return;
                }
                benchmark::DoNotOptimize(db->getLayer(1));
                delete db;
            }
        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
    // Mapped open of an image of about a kilobyte and of one of 10 GiB (a
    // sparse file) with the same headers and string tables.
    const std::pair<const char*, std::uint64_t> sizes[2] = {{"1KiB", 16}, {"10GiB", (10ull << 30) / 16}};
    // 16 rows of 16 bytes for the small image. (10 × 2^30) / 16 = 671,088,640 rows for the 10 GiB
    // sparse one.
    for (const auto& size : sizes) {
        const std::string name = size.first;
        const std::uint64_t rows = size.second;
        add("open/" + name + "/norl-mapped", Work(), [name, rows](benchmark::State& state) {
            const std::string& file = sparseImageFile(name, rows);
            for (auto _ : state) {
                NorlVectorDb* db = file.empty() ? nullptr : NorlVectorDb::loadMapped(file.c_str());
                if (!db) {
                    state.SkipWithError("no mapped image");
                    return;
                }
                benchmark::DoNotOptimize(db->getLayer(1));
                delete db;
            }
            state.counters["image_bytes"] = static_cast<double>(fileSize(file));
        })->Unit(benchmark::kMicrosecond);
    }
}

// ---------------------------------------------------------------------------
// The report

std::string fmt(const char* f, double v) {
    // Formats one double with a printf format into a string of at most 63 characters.
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// True when the benchmark produced a time, i.e. it ran without error and was selected by any
// filter.
bool has(const std::string& name) { return g_seconds.count(name) != 0; }

// Speed ratio ours / peer from the times per iteration (same work each).
double speedup(const std::string& ours, const std::string& peer) {
    // Returns 0 when either time is missing. Otherwise it divides the peer's time by ours, e.g.
    // peer 300 ms and ours 20 ms give 15.
    if (!has(ours) || !has(peer)) return 0;
    return g_seconds[peer] / g_seconds[ours];
}

struct RatioRow {
    // A row of the ratio table. A ratio of 0 or less means a side did not run, and such rows are
    // dropped from both the Markdown and the CSV.
    std::string measure;  // "read", "build", "open", "size"
    std::string workload; // P, L, G, 1GiB
    std::string ours;     // our system
    std::string peer;
    std::string unit; // "speed x" or "bytes ratio" / "time ratio"
    double ratio;
};

// The CPU model comes from the first "model name" line of /proc/cpuinfo, with text after ": ".
// Memory in GiB is pages × page size / 2^30, rounded.
std::string machineLine() {
    std::string cpu = "unknown CPU";
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    std::ostringstream s;
    s << cpu << ", " << cores << " cores, " << fmt("%.0f", static_cast<double>(pages) * pageSize / (1 << 30))
      << " GiB; GDAL " << GDALVersionInfo("RELEASE_NAME") << "; norldb " << version();
    return s.str();
}

// Builds the Markdown report from g_seconds, g_work, g_sizes, g_selected and g_mismatches, prints
// it, and writes the Markdown and CSV files when their paths are given.
void report(const char* csvPath, const char* mdPath) {
    std::ostringstream md;
    std::vector<RatioRow> rows;
    char date[32];
    std::time_t now = std::time(nullptr);
    // The date is taken in UTC.
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
    md << "Run of " << date << " on " << machineLine() << ".\n\n";

    // Absolute figures.
    md << "### Absolute figures (CPU time per pass)\n\n";
    md << "| benchmark | ms | M features/s | M vertices/s | GB/s |\n|---|---:|---:|---:|---:|\n";
    // g_seconds is a map, so the rows come out sorted by benchmark name. The rates use work per
    // iteration divided by seconds per iteration.
    for (const auto& kv : g_seconds) {
        const Work& w = g_work[kv.first];
        const double s = kv.second;
        md << "| " << kv.first << " | " << fmt("%.3f", s * 1e3) << " | "
           << (w.features ? fmt("%.2f", w.features / s / 1e6) : "") << " | "
           << (w.vertices ? fmt("%.1f", w.vertices / s / 1e6) : "") << " | "
           << (w.bytes ? fmt("%.2f", w.bytes / s / 1e9) : "") << " |\n";
    }

    // Sizes.
    md << "\n### Bytes per feature\n\n| workload | system | bytes/feature |\n|---|---|---:|\n";
    // The key is split at its first '/', e.g. "P/norl:cfF32" into "P" and "norl:cfF32".
    for (const auto& kv : g_sizes) {
        const size_t slash = kv.first.find('/');
        md << "| " << kv.first.substr(0, slash) << " | " << kv.first.substr(slash + 1) << " | "
           << fmt("%.1f", kv.second) << " |\n";
    }

    // Ratios.
    const double memcpyRate = has("limits/memcpy") ? kLimitBytes / g_seconds["limits/memcpy"] : 0;
    // Both baseline rates stay 0 when their benchmark did not run, which disables the limits
    // section below.
    const double sumRate = has("limits/sum") ? kLimitBytes / g_seconds["limits/sum"] : 0;
    // Rows are pushed even when a side is missing, because speedup gives 0 then, and the output
    // loops skip them.
    for (bench::WorkloadKind kind : kKinds) {
        const std::string W = workload(kind).name;
        for (Variant v : variants(kind)) {
            for (const char* how : {"norl-cursor", "norl-handles", "norl-batch", "norl-arrays"}) {
                const std::string ours = "read/" + W + "/" + how + ":" + v.name();
                for (const Peer& peer : kPeers)
                    rows.push_back({"read", W, std::string(how) + ":" + v.name(), peer.key, "speed x",
                                    speedup(ours, "read/" + W + "/" + peer.key)});
                rows.push_back({"read", W, std::string(how) + ":" + v.name(), "plain", "speed x",
                                speedup(ours, "read/" + W + "/plain")});
            }
            for (const char* how : {"norl-post", "norl-block-post", "norl-save"}) {
                const std::string ours = "build/" + W + "/" + how + ":" + v.name();
                for (const Peer& peer : kPeers)
                    rows.push_back({"build", W, std::string(how) + ":" + v.name(), peer.key, "speed x",
                                    speedup(ours, "build/" + W + "/" + peer.key)});
            }
            // The size keys must match the ones ourImage and peerFile write, "<W>/norl:<variant>"
            // and "<W>/<peer key>".
            const std::string sizeKey = W + "/norl:" + v.name();
            for (const Peer& peer : kPeers) {
                const std::string peerKey = W + "/" + peer.key;
                if (g_sizes.count(sizeKey) && g_sizes.count(peerKey))
                    rows.push_back(
                        {"size", W, "norl:" + v.name(), peer.key, "bytes ratio", g_sizes[sizeKey] / g_sizes[peerKey]});
            }
        }
        // The file read exists only as cfF32, so it gets its own ratio rows outside the variant
        // loop.
        const std::string cursorFile = "read/" + W + "/norl-cursor-file:cfF32";
        for (const Peer& peer : kPeers)
            rows.push_back({"read", W, "norl-cursor-file:cfF32", peer.key, "speed x",
                            speedup(cursorFile, "read/" + W + "/" + peer.key)});
        rows.push_back(
            {"read", W, "norl-cursor-file:cfF32", "plain", "speed x", speedup(cursorFile, "read/" + W + "/plain")});
        // Open is reported as ours divided by the peer's time, so below 1 means quicker.
        for (const char* how : {"norl-buffer:cfF32", "norl-file:cfF32"}) {
            const std::string ours = "open/" + W + "/" + how;
            for (const Peer& peer : kPeers) {
                const std::string p = "open/" + W + "/" + peer.key;
                if (has(ours) && has(p))
                    rows.push_back({"open", W, how, peer.key, "time ratio", g_seconds[ours] / g_seconds[p]});
            }
        }
    }
    // The 1 GiB image is compared with the FlatGeobuf open of the P workload.
    if (has("open/1GiB/norl-buffer") && has("open/P/fgb"))
        rows.push_back({"open", "1GiB", "norl-buffer", "fgb (P)", "time ratio",
                        g_seconds["open/1GiB/norl-buffer"] / g_seconds["open/P/fgb"]});
    if (has("open/1GiB/norl-mapped") && has("open/P/fgb"))
        rows.push_back({"open", "1GiB", "norl-mapped", "fgb (P)", "time ratio",
                        g_seconds["open/1GiB/norl-mapped"] / g_seconds["open/P/fgb"]});
    // The file time over the mapped time: how many times faster mapping opens the same 1 GiB
    // image.
    if (has("open/1GiB/norl-mapped") && has("open/1GiB/norl-file"))
        rows.push_back({"open", "1GiB", "norl-mapped", "norl-file", "speed x",
                        g_seconds["open/1GiB/norl-file"] / g_seconds["open/1GiB/norl-mapped"]});
    // The time of mapping 10 GiB over that of mapping about 1 KiB, both with the same headers.
    if (has("open/10GiB/norl-mapped") && has("open/1KiB/norl-mapped"))
        rows.push_back({"open", "10GiB", "norl-mapped", "norl-mapped (1KiB)", "time ratio",
                        g_seconds["open/10GiB/norl-mapped"] / g_seconds["open/1KiB/norl-mapped"]});
    // Box queries: repeated and selection alone against the peers' repeated
    // queries, the first against the peers' first and against our cursor read.
    for (bench::WorkloadKind kind : kKinds) {
        const std::string W = workload(kind).name;
        for (Variant v : queryVariants(kind)) {
            const std::string q = "query/" + W + "/";
            // For each indexed peer: our repeated queries and our selection alone against its
            // repeated query, and our first query against its first.
            for (const char* peer : {"fgb-index", "gpkg"}) {
                for (const char* how : {"norl-repeat:", "norl-rows-repeat:", "norl-select:"})
                    rows.push_back({"query", W, how + v.name(), std::string(peer) + "-repeat", "speed x",
                                    speedup(q + how + v.name(), q + peer + "-repeat")});
                rows.push_back({"query", W, "norl-first:" + v.name(), std::string(peer) + "-first", "speed x",
                                speedup(q + "norl-first:" + v.name(), q + peer + "-first")});
            }
            const std::string cursor = "read/" + W + "/norl-cursor:" + v.name();
            // Our first queries as a time ratio to a full cursor read of the same image. Below 1
            // means the query is quicker than reading everything.
            for (const char* how : {"norl-first:", "norl-rows-first:", "norl-first-select:"}) {
                const std::string first = q + how + v.name();
                if (has(first) && has(cursor))
                    rows.push_back({"query", W, how + v.name(), "norl-cursor", "time ratio",
                                    g_seconds[first] / g_seconds[cursor]});
            }
        }
    }

    md << "\n### Ratios (ours against each peer, same run)\n\n"
       << "`speed x`: how many times faster ours is (above 1 is faster). `bytes ratio`, `time ratio`: ours "
          "divided by the peer's (below 1 is smaller or quicker).\n\n";
    md << "| measure | workload | ours | peer | unit | ratio |\n|---|---|---|---|---|---:|\n";
    // Ratios under 10 get two decimals and larger ones one decimal.
    for (const RatioRow& r : rows) {
        if (r.ratio <= 0) continue;
        md << "| " << r.measure << " | " << r.workload << " | " << r.ours << " | " << r.peer << " | " << r.unit << " | "
           << fmt(r.ratio < 10 ? "%.2f" : "%.1f", r.ratio) << " |\n";
    }

    // Read-all against the machine's limits, in image bytes per second.
    if (memcpyRate > 0 && sumRate > 0) {
        // Only the cursor read is compared, in image bytes per second against both baselines, e.g.
        // 5 GB/s of a 10 GB/s memcpy shows as 50.0 %.
        md << "\n### Read-all against the machine's limits\n\n"
           << "memcpy of 256 MiB: " << fmt("%.2f", memcpyRate / 1e9)
           << " GB/s; summing pass over 256 MiB: " << fmt("%.2f", sumRate / 1e9) << " GB/s.\n\n"
           << "| read-all | image GB/s | of memcpy | of summing pass |\n|---|---:|---:|---:|\n";
        for (bench::WorkloadKind kind : kKinds) {
            const std::string W = workload(kind).name;
            for (Variant v : variants(kind)) {
                const std::string name = "read/" + W + "/norl-cursor:" + v.name();
                if (!has(name)) continue;
                const double rate = static_cast<double>(ourImage(kind, v).bytes.size()) / g_seconds[name];
                md << "| " << name << " | " << fmt("%.2f", rate / 1e9) << " | "
                   << fmt("%.1f %%", 100 * rate / memcpyRate) << " | " << fmt("%.1f %%", 100 * rate / sumRate)
                   << " |\n";
            }
        }
    }

    // Targets.
    auto find = [&rows](const std::string& measure, const std::string& W, const std::string& ours,
                        const std::string& peer) {
        // Returns the first matching row's ratio, or 0 when there is none.
        for (const RatioRow& r : rows)
            if (r.measure == measure && r.workload == W && r.ours == ours && r.peer == peer) return r.ratio;
        return 0.0;
    };
    md << "\n### Targets\n\n| target | measured | met |\n|---|---:|---|\n";
    // A value of 0 or less prints "not run" and "-". Otherwise it prints the value with the given
    // format and yes or **no**.
    auto target = [&md](const std::string& what, double value, bool met, const char* f) {
        md << "| " << what << " | " << (value > 0 ? fmt(f, value) : "not run") << " | "
           << (value > 0 ? (met ? "yes" : "**no**") : "-") << " |\n";
    };
    for (const char* W : {"P", "L", "G"}) {
        // Read targets: P must be at least 30× FlatGeobuf and 30 % of the plain loop, while L and
        // G need 8× and 40 %. They are checked for the cfF32 cursor, handle and batch reads.
        const double fgb = std::string(W) == "P" ? 30 : 8;
        const double plain = std::string(W) == "P" ? 0.30 : 0.40;
        for (const char* how : {"norl-cursor", "norl-handles", "norl-batch"}) {
            const std::string ours = std::string(how) + ":cfF32";
            double r = find("read", W, ours, "fgb");
            target(std::string("read ") + W + " " + ours + " >= " + fmt("%.0f", fgb) + "x fgb", r, r >= fgb, "%.1fx");
            r = find("read", W, ours, "plain");
            // Both the measured value and the format are in percent, hence the × 100 on the ratio.
            target(std::string("read ") + W + " " + ours + " >= " + fmt("%.0f %%", plain * 100) + " of plain", r * 100,
                   r >= plain, "%.0f %%");
        }
    }
    for (const char* W : {"L", "G"}) {
        for (const char* f : {"cfF32", "cfTx24"}) {
            // The ragged-array read of L and G must reach 60 % of the plain loop in cfF32 and 40 %
            // in cfTx24.
            const double least = std::string(f) == "cfF32" ? 0.60 : 0.40;
            const std::string ours = std::string("norl-arrays:") + f;
            const double r = find("read", W, ours, "plain");
            target(std::string("read ") + W + " " + ours + " >= " + fmt("%.0f %%", least * 100) + " of plain", r * 100,
                   r >= least, "%.0f %%");
        }
    }
    for (const char* W : {"P", "L", "G"}) {
        for (const char* f : {"cfF32", "cfTx24"}) {
            // Building by posting must be at least 5× the unindexed FlatGeobuf write. The block
            // build must reach 10×, checked only for L and G.
            const std::string ours = std::string("norl-post:") + f;
            double r = find("build", W, ours, "fgb");
            target(std::string("build ") + W + " " + ours + " >= 5x fgb", r, r >= 5, "%.1fx");
            if (std::string(W) == "P") continue;
            r = find("build", W, std::string("norl-block-post:") + f, "fgb");
            target(std::string("build ") + W + " norl-block-post:" + f + " >= 10x fgb", r, r >= 10, "%.1fx");
        }
    }
    for (const char* W : {"P", "L", "G"}) {
        // Our cfTx24 image must be at most 0.2× FlatGeobuf's bytes per feature for P and 0.4× for
        // L and G.
        const double limit = std::string(W) == "P" ? 0.2 : 0.4;
        const double r = find("size", W, "norl:cfTx24", "fgb");
        target(std::string("size ") + W + " cfTx24 <= " + fmt("%.1f", limit) + "x fgb", r, r > 0 && r <= limit,
               "%.3fx");
    }
    {
        // The 1 GiB opens are judged against the FlatGeobuf open of P. The buffer open must be
        // strictly quicker, the mapped open no slower.
        const double r = find("open", "1GiB", "norl-buffer", "fgb (P)");
        target("open 1 GiB image from a buffer < fgb open of P", r, r > 0 && r < 1, "%.3fx");
    }
    {
        const double r = find("open", "1GiB", "norl-mapped", "fgb (P)");
        target("open 1 GiB image by mapping <= fgb open of P", r, r > 0 && r <= 1, "%.3fx");
    }
    for (const char* W : {"P", "L", "G"}) {
        // P is checked only in cfF32, while L and G are also checked with boxes. Repeated queries
        // need 10× the indexed FlatGeobuf, and first queries must take no longer than a cursor
        // read.
        for (const char* v : {"cfF32", "cfF32+box"}) {
            if (std::string(W) == "P" && std::string(v) != "cfF32") continue;
            double r = find("query", W, std::string("norl-repeat:") + v, "fgb-index-repeat");
            target(std::string("query ") + W + " " + v + " repeated, with the read, >= 10x fgb with its index", r,
                   r >= 10, "%.1fx");
            r = find("query", W, std::string("norl-rows-repeat:") + v, "fgb-index-repeat");
            target(std::string("query ") + W + " " + v + " repeated, read by listed rows, >= 10x fgb with its index", r,
                   r >= 10, "%.1fx");
            r = find("query", W, std::string("norl-rows-first:") + v, "norl-cursor");
            target(std::string("query ") + W + " " + v + " first, read by listed rows, <= a cursor read", r,
                   r > 0 && r <= 1, "%.2fx");
            r = find("query", W, std::string("norl-first:") + v, "norl-cursor");
            target(std::string("query ") + W + " " + v + " first (index built), with the read, <= a cursor read", r,
                   r > 0 && r <= 1, "%.2fx");
        }
    }

    // What each query selected: ours by bounds, GDAL by geometry.
    if (!g_selected.empty()) {
        // The counts can differ between systems, since ours selects rows by their bounds and GDAL
        // filters by geometry.
        md << "\n### Features selected by the box queries\n\n| benchmark | features |\n|---|---:|\n";
        for (const auto& kv : g_selected) md << "| " << kv.first << " | " << kv.second << " |\n";
    }
    if (!g_mismatches.empty()) {
        // Lists the benchmarks whose last totals failed checkTotals against readPlain.
        md << "\nReaders whose totals differ from the arrays':";
        for (const std::string& m : g_mismatches) md << " " << m;
        md << "\n";
    }

    // The report is printed after the console output of all benchmarks.
    std::printf("\n%s", md.str().c_str());
    if (mdPath) {
        std::ofstream out(mdPath);
        out << md.str();
    }
    // Writes the ratio rows as CSV with a header, skipping those that did not run, in the same
    // order as the Markdown table.
    if (csvPath) {
        std::ofstream out(csvPath);
        out << "measure,workload,ours,peer,unit,ratio\n";
        for (const RatioRow& r : rows)
            if (r.ratio > 0)
                out << r.measure << "," << r.workload << "," << r.ours << "," << r.peer << "," << r.unit << ","
                    << r.ratio << "\n";
    }
}

// Removes every file in g_files through GDAL's VSI layer, including those written by our own
// builder.
void removeFiles() {
    for (const std::string& file : g_files) VSIUnlink(file.c_str());
}

// Finds the first argument of the form "name=value", returns a pointer to its value, and removes
// it from argv by shifting the later arguments down. Google Benchmark then never sees it. Returns
// null when the option is absent.
const char* option(int& argc, char** argv, const char* name) {
    const size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
            const char* value = argv[i] + n + 1;
            for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
            --argc;
            return value;
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    // Our options are taken out before benchmark::Initialize, otherwise
    // ReportUnrecognizedArguments would reject them.
    const char* dir = option(argc, argv, "--norl_dir");
    const char* csv = option(argc, argv, "--norl_csv");
    const char* table = option(argc, argv, "--norl_table");
    if (dir) g_dir = dir;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Registers GDAL's drivers before any benchmark looks one up. The SQLite synchronous setting
    // is turned off for the GeoPackage writes.
    GDALAllRegister();
    CPLSetConfigOption("OGR_SQLITE_SYNCHRONOUS", "OFF");

    // Builds all three workloads before registration and prints their sizes and checksums, so that
    // runs can be compared on the same data.
    for (bench::WorkloadKind kind : kKinds) {
        const bench::Workload& w = workload(kind);
        std::printf("workload %s: %u features, %zu vertices, checksum %016llx\n", w.name, w.featureCount,
                    w.vertexCount(), static_cast<unsigned long long>(bench::checksum(w)));
    }
    // Registration only names the benchmarks. Images and peer files are made lazily by the first
    // benchmark that needs them.
    registerLimits();
    for (bench::WorkloadKind kind : kKinds) registerWorkload(kind);
    for (bench::WorkloadKind kind : kKinds) registerQueries(kind);
    registerLargeOpen();

    // The collecting reporter fills g_seconds while the runs are shown on the console as usual.
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The report needs every time collected, and the files are removed only after it, since it
    // still loads our images for the limits table.
    report(csv, table);
    removeFiles();
    benchmark::Shutdown();
    return 0;
}
