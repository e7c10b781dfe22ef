/*
 * Gives a feature handle its field reads and writes, its cookie and its geometry by passing the
 * handle's stored row index to the layer implementation reached through m_impl->rows. The handle
 * holds no field data of its own: every value read comes from the layer's rows, and every write
 * lands there. layer() answers from the handle's own stored pointer and does not go through rows.
 * The batch calls read the rows pointer once and then loop over the single-field accessors.
 */
#include <norldb/NorlVectorDbLayer.h>

#include "NorlVectorDbLayerImpl.h"

namespace ky {

// A handle is its layer and its row; every operation is the layer's row
// accessor applied to that row.

NorlVectorDbFeature::NorlVectorDbFeature(Impl* impl) : m_impl(impl) {}

// Every accessor below reaches the rows through this macro. It is undefined after the last use, so
// the name does not leak into later code in the same unit.
#define NORLDB_ROWS (m_impl->rows)

NorlVectorDbLayer* NorlVectorDbFeature::layer() const { return m_impl->layer; }

double NorlVectorDbFeature::getFieldAsFloat(u32 field) const {
    return NORLDB_ROWS->getFieldAsFloat_internal(m_impl->index, field);
}
int NorlVectorDbFeature::getFieldAsInt(u32 field) const {
    return NORLDB_ROWS->getFieldAsInt_internal(m_impl->index, field);
}
const char* NorlVectorDbFeature::getFieldAsString(u32 field) const {
    return NORLDB_ROWS->getFieldAsString_internal(m_impl->index, field);
}
const u16* NorlVectorDbFeature::getFieldAsWString(u32 field) const {
    return NORLDB_ROWS->getFieldAsWString_internal(m_impl->index, field);
}
chunk_data_t NorlVectorDbFeature::getFieldAsStringView(u32 field) const {
    return NORLDB_ROWS->getFieldAsStringView_internal(m_impl->index, field);
}
NorlVectorDbFeatureRef* NorlVectorDbFeature::getFieldAsFeatureRef(u32 field) const {
    return NORLDB_ROWS->getFieldAsFeatureRef_internal(m_impl->index, field);
}
chunk_data_t NorlVectorDbFeature::getFieldAsListView(u32 field) const {
    return NORLDB_ROWS->getFieldAsListView_internal(m_impl->index, field);
}
u32 NorlVectorDbFeature::getFieldListSize(u32 field) const {
    return NORLDB_ROWS->getFieldListSize_internal(m_impl->index, field);
}
NorlVectorDbFeatureRef* NorlVectorDbFeature::getFieldListRefAt(u32 field, u32 position) const {
    return NORLDB_ROWS->getFieldListRefAt_internal(m_impl->index, field, position);
}
chunk_data_t NorlVectorDbFeature::getGeometryLikeChunk() const {
    return NORLDB_ROWS->getGeometryLikeChunk_internal(m_impl->index);
}
const void* NorlVectorDbFeature::getAddress() const { return NORLDB_ROWS->getFeatureAddress(m_impl->index); }
void NorlVectorDbFeature::setField(u32 field, double value) {
    NORLDB_ROWS->setField_internal(m_impl->index, field, value);
}
void NorlVectorDbFeature::setField(u32 field, int value) {
    NORLDB_ROWS->setField_internal(m_impl->index, field, value);
}
void NorlVectorDbFeature::setField(u32 field, NorlVectorDbFeature* target) {
    NORLDB_ROWS->setFeatureRef_internal(m_impl->index, field, target);
}

// There is no bound check on count: zero or a negative count reads nothing. out must have room for
// count values, written in the order of fields.
void NorlVectorDbFeature::getFieldsAsDoubles(const u32* fields, int count, double* out) const {
    NorlVectorDbLayer::Impl* rows = NORLDB_ROWS;
    for (int i = 0; i < count; ++i) out[i] = rows->getFieldAsFloat_internal(m_impl->index, fields[i]);
}

// Each field/value pair is written in order, so a field listed twice ends up with its later value.
void NorlVectorDbFeature::setFieldsFromDoubles(const u32* fields, const double* values, int count) {
    NorlVectorDbLayer::Impl* rows = NORLDB_ROWS;
    for (int i = 0; i < count; ++i) rows->setField_internal(m_impl->index, fields[i], values[i]);
}

void* NorlVectorDbFeature::setFeatureCookie(void* cookie) {
    return NORLDB_ROWS->setFeatureCookie_internal(m_impl->index, cookie);
}
void* NorlVectorDbFeature::getFeatureCookie() const { return NORLDB_ROWS->getFeatureCookie_internal(m_impl->index); }
// The decoded geometry goes straight to the caller's sink; the handle adds nothing to it.
void NorlVectorDbFeature::fetchGeometry(GeometryReturn* sink) const {
    NORLDB_ROWS->fetchGeometry_internal(m_impl->index, sink);
}

#undef NORLDB_ROWS

} // namespace ky
