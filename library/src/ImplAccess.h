// The library's own way to the private part behind a public class. The public
// headers name ImplAccess as a friend and nothing else: users see no Impl
// accessor, and only sources that include this header can reach one.
#pragma once

#include <norldb/NorlVectorDbLayer.h>
#include <norldb/NorlVectorDbLayerBuild.h>

namespace ky {

class __attribute__((visibility("hidden"))) ImplAccess {
public:
    static NorlVectorDbLayer::Impl* of(const NorlVectorDbLayer& layer) { return layer.m_impl; }
    static NorlVectorDbFeature::Impl* of(const NorlVectorDbFeature& feature) { return feature.m_impl; }
    static NorlVectorDbLayerBuild::Impl* of(const NorlVectorDbLayerBuild& layer) { return layer.m_impl; }
};

// The private part of `object` (a layer, a feature handle or a layer builder).
template <typename Public>
inline auto implOf(const Public& object) -> decltype(ImplAccess::of(object)) {
    return ImplAccess::of(object);
}

} // namespace ky
