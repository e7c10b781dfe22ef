// Whole blocks of geometry as the ragged arrays shapely takes and gives
// (shapely.from_ragged_array, shapely.to_ragged_array), the rows in a box, and
// the listed-row forms of the batch reads. The library calls run without the
// interpreter; the callers (reader.i, builder.i) keep the owner busy
// meanwhile, so that nothing changes the layer or frees its database.
#pragma once

#include <Python.h>

#include <vector>

#include <norldb/NorlVectorDbLayer.h>
#include <norldb/NorlVectorDbLayerBuild.h>

namespace norldb4py {

// shapely.GeometryType values.
enum ShapelyType { kPoint = 0, kLineString = 1, kPolygon = 3, kMultiLineString = 5, kMultiPolygon = 6 };

// The row numbers of a `rows` argument: a one-dimensional integer array (or a
// sequence NumPy turns into one). TypeError for anything else, IndexError for
// a row below 0 or at or past `featureCount`.
std::vector<ky::u32> rowNumbers(PyObject* rows, ky::u32 featureCount);

// (geometry_type, coords, offsets) of rows firstRow + `rows` (the count from
// layerRows), or of the listed rows; with `withMissing` a fourth item, a bool
// array that is True for rows without geometry. ValueError for a layer whose
// geometries are not points, line strings or polygons.
PyObject* layerGeometries(ky::NorlVectorDbLayer* layer, ky::u32 firstRow, ky::u32 rows,
                          const std::vector<ky::u32>* listed, bool withMissing);

// The rows whose bounds meet the box, as a new uint32 array.
PyObject* layerRowsInBox(ky::NorlVectorDbLayer* layer, double minx, double miny, double maxx, double maxy, bool exact);

// The listed-row batch reads.
PyObject* layerFieldsOfRows(const ky::NorlVectorDbLayer* layer, PyObject* ids, const std::vector<ky::u32>& rows);
PyObject* layerPointsOfRows(const ky::NorlVectorDbLayer* layer, const std::vector<ky::u32>& rows);

// set_geometries: checks every argument (TypeError, ValueError) before the
// library is called, so that nothing is half written, then sets the block
// without the interpreter. Returns the rows set.
ky::u32 setGeometries(ky::NorlVectorDbLayerBuild* layer, PyObject* geometryType, PyObject* coords, PyObject* offsets,
                      ky::u32 firstRow);

} // namespace norldb4py
