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

    // Maps the file instead of reading it: the image is a private mapping of
    // the whole file, so opening costs what load's checks cost (the headers
    // and string tables are read, rows and geometries are not) whatever the
    // size of the file, images larger than memory open, and processes that
    // open one file share its pages; other pages come from the file when
    // first read. Checks the image as load does, against the file's size at open.
    // Returns null on failure after printing what load(path) prints: "Error
    // opening file: <reason>" (the reason is "not a regular file" for a
    // directory, a FIFO or a device, refused at once, without blocking),
    // "Error getting file status: <reason>", "Error reading file: <reason>"
    // when the mapping fails, and the message for an invalid image. The
    // mapping is undone when the database is destroyed.
    //
    // In-place writes (setField) work as on any image and stay in this
    // process: they never reach the file.
    //
    // The file must not change while the database lives. The mapping shows
    // the file as it is (only the pages this process wrote are its own), so
    // bytes written into the file show through, unchecked, and can make the
    // reader go astray; and reading a page past the end of a file truncated
    // since the open kills the process with SIGBUS. To replace an image,
    // write the new one under another name and rename it over the old: the
    // mapping keeps the old file until the database is destroyed.
    static NorlVectorDb* loadMapped(const char* path);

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
