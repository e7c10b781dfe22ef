/// @file NorlVectorDb.h
/// Loading a database image and resolving feature references.
///
/// A NorlVectorDb never copies its image: every layer, feature handle, string
/// pointer and chunk_data_t obtained from it points into the image, and stays
/// valid exactly as long as the NorlVectorDb object.
#pragma once

#include <norldb/NorlDbTypes.h>

namespace ky {

class NorlVectorDbLayer;
class NorlVectorDbFeature;

/// Called once when a database is destroyed (or rejected by load) with the
/// image pointer, its size and the user pointer given to load.
typedef void (*NorlVectorDbReleaseFn)(void* data, std::uint64_t size, void* user);

/// Release callback of load(path): frees the image with free().
NORLDB_API void free_data_buffer(void* data, std::uint64_t size, void* user);

/// A loaded image: its layers, in image order. Made by load(), destroyed
/// with delete; the layers, feature handles and every view into the image die
/// with it.
class NORLDB_API NorlVectorDb {
public:
    class Impl;

    /// Takes the image in `data` and checks every layer block once: a damaged
    /// image (bad magic, a section or string that does not fit its block, a
    /// block that does not fit the image) is rejected whole.
    ///
    /// On success the database calls release(data, size, user) when it is
    /// destroyed; with a null release the caller keeps the image alive (and
    /// unchanged, but for the in-place writes) while the database exists. On
    /// failure returns null, and release has already been called. The caller
    /// owns the returned database.
    static NorlVectorDb* load(void* data, std::uint64_t size, NorlVectorDbReleaseFn release = nullptr,
                              void* user = nullptr);

    /// Reads the whole file into memory owned by the database. Returns null and
    /// prints the reason on failure (no file, not a regular file, a damaged
    /// image). The caller owns the returned database.
    static NorlVectorDb* load(const char* path);

    ~NorlVectorDb();

    /// Number of layers in the image.
    u32 getLayerCount() const;

    /// The layer at `index` in image order, or null. Owned by the database.
    NorlVectorDbLayer* getLayer(u32 index) const;

    /// Handle of the referenced feature, or null when the layer or the feature
    /// index is out of range.
    NorlVectorDbFeature* tryGetFeature(const NorlVectorDbFeatureRef* ref) const;

    /// The whole image, as given to load (the bytes are not copied).
    chunk_data_t buffer() const;

    NorlVectorDb(const NorlVectorDb&) = delete;
    NorlVectorDb& operator=(const NorlVectorDb&) = delete;

private:
    explicit NorlVectorDb(Impl* impl);
    Impl* m_impl;
};

} // namespace ky
