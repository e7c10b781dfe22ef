// Layer reader: writes into the rows of the image, in place.
#include "ImplAccess.h"
#include "NorlVectorDbLayerImpl.h"
#include "detail/FieldCodec.h"

namespace ky {

void NorlVectorDbLayer::Impl::setField_internal(u32 row, u32 id, double x) {
    const Field* f = field(id);
    // Nothing is written for an unknown field, a row out of range or a zero-size cell (a string
    // column's, which has no bytes in the row).
    if (!f || !validRow(row) || f->size == 0) return;
    detail::storeCellNumber(slot(row, *f), cellFormat(*f), x);
}

// The integer types and string indexes take the int's bits cut to the cell; the other types get it
// as a double.
void NorlVectorDbLayer::Impl::setField_internal(u32 row, u32 id, int i) {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->size == 0) return;
    detail::storeCellInt(slot(row, *f), cellFormat(*f), i);
}

void NorlVectorDbLayer::Impl::setFeatureRef_internal(u32 row, u32 id, NorlVectorDbFeature* target) {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftFeatureRef || !target) return;
    const NorlVectorDbFeature::Impl* t = implOf(*target);
    // The five stored bytes name the target's layer by its index and the feature by its index
    // within that layer.
    NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(implOf(*t->layer)->layerIndex, t->index);
    detail::storeCellRef(slot(row, *f), ref);
}

} // namespace ky
