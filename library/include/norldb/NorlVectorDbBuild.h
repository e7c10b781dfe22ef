/// @file NorlVectorDbBuild.h
/// Building a database image: the builder front, write streams and memory
/// resources.
///
/// A NorlVectorDbBuild collects layers and writes them as one contiguous image,
/// front to back, into a WriteStream, a file, a caller's buffer or a block from
/// a FinalBackingResource. Allocations handed out by a resource belong to the
/// caller, are deleted through their virtual destructor and may outlive the
/// resource that made them.
#pragma once

#include <cstddef>

#include <norldb/NorlDbTypes.h>

namespace ky {

class NorlVectorDbLayerBuild;

/// Byte sink an image is written into, front to back, in one pass.
class NORLDB_API WriteStream {
public:
    virtual ~WriteStream();
    virtual void write(void* data, size_t len) = 0;
};

/// Collects everything written in one growable block it owns. Growth at least
/// doubles the content, so appending is amortised constant time per byte.
class NORLDB_API MemoryStream : public WriteStream {
public:
    class Impl;

    MemoryStream();
    ~MemoryStream() override;

    void write(void* data, size_t len) override;

    /// View of the content, {0, nullptr} when the stream holds no storage. Valid
    /// until the next write that grows the storage, reset() or destruction.
    chunk_data_t data() const;

    /// Drops the content and releases the storage.
    void reset();

    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

private:
    Impl* m_impl;
};

/// Writes into a caller's buffer of fixed capacity. A write is accepted whole or
/// not at all; the first refused write marks the stream overflowed for good.
/// Allocates nothing, so the builder can place it on the stack over the final
/// destination of an image.
class NORLDB_API FixedBufferWriteStream : public WriteStream {
public:
    FixedBufferWriteStream(void* buffer, size_t capacity);
    ~FixedBufferWriteStream() override;

    void write(void* data, size_t len) override;

    size_t bytesWritten() const;
    bool overflowed() const;

private:
    // Kept inline rather than behind an Impl: the stream must not allocate.
    unsigned char* m_buffer;
    size_t m_capacity;
    size_t m_bytesWritten;
    bool m_overflowed;
};

/// A temporary block handed out by a ScratchAllocator; deleting it gives the
/// block back.
class NORLDB_API ScratchAllocation {
public:
    virtual ~ScratchAllocation();
    virtual void* data() = 0;
    virtual size_t size() const = 0;
};

class NORLDB_API ScratchAllocator {
public:
    virtual ~ScratchAllocator();
    /// Returns a new allocation owned by the caller.
    virtual ScratchAllocation* allocate(size_t size, size_t alignment) = 0;
};

/// Block that will hold a finished image. Open after creation; commit() makes
/// it hold an image of usedSize() bytes, rollback() gives the block up. Neither
/// can be undone.
class NORLDB_API FinalBackingAllocation {
public:
    virtual ~FinalBackingAllocation();
    virtual void* data() = 0;
    virtual size_t size() const = 0;
    virtual size_t usedSize() const = 0;
    virtual bool committed() const = 0;
    virtual bool rolledBack() const = 0;
    virtual bool commit(size_t usedSize) = 0;
    virtual void rollback() = 0;
};

/// Where NorlVectorDbBuild::postToFinalBacking gets its block. The builder asks
/// for allocate(imageLength, 8), writes the image into data()/size(), then
/// commits and hands the block to its caller, or rolls it back and deletes it.
class NORLDB_API FinalBackingResource {
public:
    virtual ~FinalBackingResource();
    /// Returns a new allocation owned by the caller, or null.
    virtual FinalBackingAllocation* allocate(size_t size, size_t alignment) = 0;
};

class HeapScratchAllocator;
class HeapFinalBackingResource;

/// Zero-filled heap block. Made by HeapScratchAllocator::allocate (counted) or
/// directly (counted only as a release, and only with an owner).
class NORLDB_API HeapScratchAllocation : public ScratchAllocation {
public:
    class Impl;

    HeapScratchAllocation(size_t size, HeapScratchAllocator* owner);
    ~HeapScratchAllocation() override;

    /// Null when the block is empty.
    void* data() override;
    size_t size() const override;

    HeapScratchAllocation(const HeapScratchAllocation&) = delete;
    HeapScratchAllocation& operator=(const HeapScratchAllocation&) = delete;

private:
    Impl* m_impl;
};

/// Scratch blocks from the general-purpose heap, with counters of allocations
/// made and released. The alignment argument is not consulted: heap blocks are
/// aligned for any fundamental type.
class NORLDB_API HeapScratchAllocator : public ScratchAllocator {
public:
    class Impl;

    HeapScratchAllocator();
    ~HeapScratchAllocator() override;

    ScratchAllocation* allocate(size_t size, size_t alignment) override;

    size_t allocationCount() const;
    size_t releaseCount() const;

    HeapScratchAllocator(const HeapScratchAllocator&) = delete;
    HeapScratchAllocator& operator=(const HeapScratchAllocator&) = delete;

private:
    friend class HeapScratchAllocation;
    Impl* m_impl;
};

/// Zero-filled heap block with the open / committed / rolled back states.
class NORLDB_API HeapFinalBackingAllocation : public FinalBackingAllocation {
public:
    class Impl;

    HeapFinalBackingAllocation(size_t size, HeapFinalBackingResource* owner);
    ~HeapFinalBackingAllocation() override;

    /// Null when rolled back or when the block is empty.
    void* data() override;
    /// 0 after a rollback.
    size_t size() const override;
    size_t usedSize() const override;
    bool committed() const override;
    bool rolledBack() const override;
    /// Refused (false, nothing changes) when rolled back, already committed or
    /// when usedSize exceeds size().
    bool commit(size_t usedSize) override;
    /// Frees the block at once; ignored when committed or already rolled back.
    void rollback() override;

    HeapFinalBackingAllocation(const HeapFinalBackingAllocation&) = delete;
    HeapFinalBackingAllocation& operator=(const HeapFinalBackingAllocation&) = delete;

private:
    Impl* m_impl;
};

/// Final-backing blocks from the general-purpose heap, with counters of
/// allocations, commits and rollbacks. The counters stay valid for allocations
/// that outlive the resource.
class NORLDB_API HeapFinalBackingResource : public FinalBackingResource {
public:
    class Impl;

    HeapFinalBackingResource();
    ~HeapFinalBackingResource() override;

    FinalBackingAllocation* allocate(size_t size, size_t alignment) override;

    size_t allocationCount() const;
    size_t commitCount() const;
    size_t rollbackCount() const;

    HeapFinalBackingResource(const HeapFinalBackingResource&) = delete;
    HeapFinalBackingResource& operator=(const HeapFinalBackingResource&) = delete;

private:
    friend class HeapFinalBackingAllocation;
    Impl* m_impl;
};

/// The database builder front. Keeps the layer builders in creation order (a
/// layer's position is its layer index), forwards description and row calls to
/// the open layer, and posts the whole image.
///
/// Before the first byte of an image is written every layer's string columns
/// are checked; when one is inconsistent nothing is written, a warning names
/// the layer and the field, post writes nothing, save creates no file,
/// postToBuffer returns 0 and postToFinalBacking returns null.
class NORLDB_API NorlVectorDbBuild {
public:
    class Impl;

    NorlVectorDbBuild();
    /// Destroys every layer builder it created.
    ~NorlVectorDbBuild();

    /// Stores a name for the build; not part of the image.
    void begin(const char* name);

    /// Creates a layer with the current defaults, makes it the open layer and
    /// returns it. The layer belongs to this builder.
    NorlVectorDbLayerBuild* createLayerBegin(const char* name);
    /// Prints the open layer's summary and closes it.
    void createLayerEnd();

    /// The following set a default for later layers and, if a layer is open,
    /// apply to it too.
    void enableStringTableU32(bool enable = true);
    void setGeometryType(GeometryLikeEnum type, CoordinateFormatEnum format = cfDefault, bool aabbox = false);
    void setExtent(double minX, double minY, double maxX, double maxY);

    /// Forwarded to the open layer; -1 from addField and nothing otherwise
    /// without one. addField returns the number of fields now defined, or -1
    /// when the field is not added (see NorlVectorDbLayerBuild::addField).
    int addField(const char* name, unsigned int type, double rangeMin = 0.0, double rangeMax = 1.0);
    void addFeatureBegin();
    void setGeometry(void* data, size_t size, GeometryLikeFormat format);
    void setGeometryParts(const point2_t* points, const u32* partLengths, u32 partCount);
    void setField(unsigned int index, double value);
    void setField(unsigned int index, int value);
    void setField(unsigned int index, const char* text);
    void setField(unsigned int index, const wchar_t* text);
    void addFeatureEnd();

    /// Resets the first layer named `layerName` (cut to 63 bytes at a whole
    /// UTF-8 character, as layer names are) to `rows` rows: rows kept hold
    /// what they held, rows added are empty, and every row keeps its own
    /// geometry chunk (rows added get the empty one, which in a point layer
    /// of a quantised format holds the codes (0,0), without the warning a
    /// feature ended without a point gives: the rows are there to be filled,
    /// setGeometries sets their geometries). More than 2147483647
    /// rows, the most a reader's cursor walks, are refused with a warning.
    void truncate(const char* layerName, unsigned int rows);

    /// Exact length of the image post would write now; computed from counters.
    size_t byteLength();
    /// Row bytes held in memory by all layers.
    size_t tableBufferBytes();

    /// Writes the whole image into `stream`, front to back, in one pass;
    /// nothing for a null stream. The stream's own failures are its own to
    /// report (FixedBufferWriteStream::overflowed, for one).
    void post(WriteStream* stream);
    /// Writes the image to a file: to a new file beside it first, renamed
    /// over it once every byte is written and flushed, so that a failure
    /// leaves the file as it was. Returns false on failure, after a warning
    /// naming the path and the system's error (or the refusal's warning);
    /// errno then holds that error (EINVAL for an image that was refused).
    bool save(const char* path);
    /// Returns the image length, or 0 when the buffer is null, too small, or the
    /// image could not be written whole.
    size_t postToBuffer(void* buffer, size_t capacity);
    /// Returns a committed allocation owned by the caller, or null.
    FinalBackingAllocation* postToFinalBacking(FinalBackingResource* resource);

    NorlVectorDbBuild(const NorlVectorDbBuild&) = delete;
    NorlVectorDbBuild& operator=(const NorlVectorDbBuild&) = delete;

private:
    Impl* m_impl;
};

} // namespace ky
