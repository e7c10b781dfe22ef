/*
 * Collects one geometry in flat arrays: begin() sets the box and clears the arrays,
 * returnGeomrtryPart() appends each part's points with its length, type and first-point index,
 * grouping an external ring and its internal rings into one polygon, and udpate_bounding_box()
 * recomputes the box from all gathered points.
 */
#include <norldb/NorlVectorDbLayer.h>

#include <limits>

namespace ky {

bool GeometryUtils::begin(const double* box) {
    if (box) {
        minx = box[0];
        miny = box[1];
        maxx = box[2];
        maxy = box[3];
    } else {
        // Without a box the extent stays NaN until udpate_bounding_box() runs on at least one
        // point.
        minx = miny = maxx = maxy = std::numeric_limits<double>::quiet_NaN();
    }
    // Clear, keeping the capacity for the next geometry.
    points.clear();
    part_length.clear();
    part_type.clear();
    part_first_point.clear();
    polygon_first_part.clear();
    polygon_part_count.clear();
    return true;
}

void GeometryUtils::returnGeomrtryPart(GeometryPartEnum kind, point2_t* pts, int count) {
    switch (kind) {
    case gptPoint2:
        gtype = gtPoint;
        if (count > 0) point = pts[0];
        return;
    case gptLineString:
        gtype = gtLineString;
        break;
    case gptRingExternal:
        gtype = gtPolygon;
        polygon_first_part.push_back(static_cast<int>(part_length.size()));
        polygon_part_count.push_back(1);
        break;
    case gptRingInternal:
        if (!polygon_part_count.empty()) ++polygon_part_count.back();
        break;
    default:
        break;
    }
    // An internal ring or unknown part is dropped while the type is still point, for example an
    // internal ring with no external ring before it.
    if (kind != gptLineString && kind != gptRingExternal && gtype == gtPoint) return;
    if (count < 0) count = 0;
    part_first_point.push_back(points.size());
    part_length.push_back(count);
    part_type.push_back(kind);
    points.insert(points.end(), pts, pts + count);
}

void GeometryUtils::end() {}

void GeometryUtils::udpate_bounding_box() {
    if (points.empty()) return;
    minx = maxx = points[0].x;
    miny = maxy = points[0].y;
    for (size_t i = 1; i < points.size(); ++i) {
        const point2_t& p = points[i];
        if (p.x < minx)
            minx = p.x;
        else if (p.x > maxx)
            maxx = p.x;
        if (p.y < miny)
            miny = p.y;
        else if (p.y > maxy)
            maxy = p.y;
    }
}

} // namespace ky
