// Layer reader: list fields, their elements in the layer's list blocks.
#include "NorlVectorDbLayerImpl.h"
#include "detail/FieldCodec.h"

namespace ky {

const NorlVectorDbLayer::Impl::ListBlock* NorlVectorDbLayer::Impl::findList(u32 fieldId) const {
    for (const ListBlock& l : m_lists) {
        if (l.fieldId == fieldId) return &l;
    }
    return nullptr;
}

// The slot's first element and count, accepted only when they lie inside the
// field's list block; computed in 64 bits so no product can wrap around.
bool NorlVectorDbLayer::Impl::listRange(u32 row, const Field& f, const ListBlock*& list, u32& first, u32& count) const {
    const detail::ListCell cell = detail::ListCell::load(slot(row, f));
    first = cell.first;
    count = cell.count;
    list = findList(static_cast<u32>(&f - m_fields.data()));
    return list && static_cast<std::uint64_t>(first) + count <= list->count;
}

u32 NorlVectorDbLayer::Impl::getFieldListSize_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftList) return 0;
    return detail::ListCell::load(slot(row, *f)).count;
}

chunk_data_t NorlVectorDbLayer::Impl::getFieldAsListView_internal(u32 row, u32 id) const {
    chunk_data_t view = {0, nullptr};
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftList) return view;
    const ListBlock* list;
    u32 first, count;
    if (!listRange(row, *f, list, first, count) || count == 0 || list->width == 0) return view;
    view.size = static_cast<size_t>(count) * list->width;
    view.pdata = list->data + static_cast<size_t>(first) * list->width;
    return view;
}

NorlVectorDbFeatureRef* NorlVectorDbLayer::Impl::getFieldListRefAt_internal(u32 row, u32 id, u32 position) const {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftList) return nullptr;
    const ListBlock* list;
    u32 first, count;
    if (!listRange(row, *f, list, first, count) || position >= count) return nullptr;
    // An element narrower than a reference would let the caller read past the list.
    if (list->width < sizeof(NorlVectorDbFeatureRef)) return nullptr;
    return reinterpret_cast<NorlVectorDbFeatureRef*>(list->data +
                                                     (static_cast<size_t>(first) + position) * list->width);
}

} // namespace ky
