// The field cell codec: how a value of each field type is read from and
// written into its cell of a feature row. The reader's field reads, its batch
// reads and its in-place writes use it, and so does the builder for the row
// it fills, so a field type is encoded in one place.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include <norldb/NorlDbTypes.h>

#include "ByteOrder.h"
#include "Quantize.h"

namespace ky {
namespace detail {

// Scales of the normalised types: their top code.
constexpr double kU8nScale = 255.0;
constexpr double kU16nScale = 65535.0;

// What getFieldAsInt gives for a field that holds no integer (0x0BADDAF0).
constexpr int kNotAnInt = 195943152;

// What the codec needs to know of a field: its type, its cell size and, for
// the normalised types, the values of code 0 and of the top code.
struct CellFormat {
    u32 type;
    u32 size;
    double min;
    double max;
};

// Calls `use` with a function that reads a cell of a field of format `f` as
// a double, chosen once for the field, and returns what `use` returns. A type
// that holds no number reads as NaN.
template <typename Use>
inline double withFloatReader(const CellFormat& f, Use&& use) {
    switch (f.type) {
    case ftU8:
        return use([](const u8* s) -> double { return *s; });
    case ftU16:
        return use([](const u8* s) -> double { return loadLE<u16>(s); });
    case ftU32:
        return use([](const u8* s) -> double { return loadLE<u32>(s); });
    case ftI32:
        return use([](const u8* s) -> double { return loadLE<std::int32_t>(s); });
    case ftU8n: {
        const double lo = f.min, hi = f.max;
        return use([lo, hi](const u8* s) { return dequantize(*s, lo, hi, kU8nScale); });
    }
    case ftU16n: {
        const double lo = f.min, hi = f.max;
        return use([lo, hi](const u8* s) { return dequantize(loadLE<u16>(s), lo, hi, kU16nScale); });
    }
    case ftF32:
        return use([](const u8* s) -> double { return loadLE<float>(s); });
    case ftF64:
        return use([](const u8* s) { return loadLE<double>(s); });
    default:
        return use([](const u8*) { return std::numeric_limits<double>::quiet_NaN(); });
    }
}

// The integer types as an int (u32 as its bits); kNotAnInt for the others.
inline int loadCellInt(const u8* cell, u32 type) {
    switch (type) {
    case ftU8:
        return *cell;
    case ftU16:
        return loadLE<u16>(cell);
    case ftU32:
        return static_cast<int>(loadLE<u32>(cell));
    case ftI32:
        return loadLE<std::int32_t>(cell);
    default:
        return kNotAnInt;
    }
}

// A string table index of `width` bytes (2 or 4).
inline u32 loadStringIndex(const u8* cell, u32 width) { return width == 4 ? loadLE<u32>(cell) : loadLE<u16>(cell); }

// A string table index into a cell of `size` bytes: 4 or 2; a cell of any
// other size (a string column's, 0) is left alone.
inline void storeStringIndex(u8* cell, u32 size, u32 index) {
    if (size == 4)
        storeLE<u32>(cell, index);
    else if (size == 2)
        storeLE<u16>(cell, static_cast<u16>(index));
}

// Writes `value` as the field's type stores it: integers truncated toward
// zero with saturation, normalised types quantised on the range, string
// types as an index. References, lists and unknown types are left alone.
inline void storeCellNumber(u8* cell, const CellFormat& f, double value) {
    switch (f.type) {
    case ftU8:
        *cell = static_cast<u8>(saturateU32(value));
        break;
    case ftU16:
        storeLE<u16>(cell, static_cast<u16>(saturateU32(value)));
        break;
    case ftU32:
        storeLE<u32>(cell, saturateU32(value));
        break;
    case ftI32:
        storeLE<std::int32_t>(cell, saturateI32(value));
        break;
    case ftU8n:
        *cell = static_cast<u8>(quantize(value, f.min, f.max, kU8nScale));
        break;
    case ftU16n:
        storeLE<u16>(cell, static_cast<u16>(quantize(value, f.min, f.max, kU16nScale)));
        break;
    case ftF32:
        storeLE<float>(cell, static_cast<float>(value));
        break;
    case ftF64:
        storeLE<double>(cell, value);
        break;
    case ftSTR:
    case ftWSTR:
        storeStringIndex(cell, f.size, static_cast<u32>(saturateI32(value)));
        break;
    default:
        break;
    }
}

// Writes `value` as the field's type stores it: the integer types and the
// string indexes take its bits (cut to the cell), the others its value as a
// double (exact for every int).
inline void storeCellInt(u8* cell, const CellFormat& f, int value) {
    const u32 bits = static_cast<u32>(value);
    switch (f.type) {
    case ftU8:
        *cell = static_cast<u8>(bits);
        break;
    case ftU16:
        storeLE<u16>(cell, static_cast<u16>(bits));
        break;
    case ftU32:
    case ftI32:
        storeLE<u32>(cell, bits);
        break;
    case ftSTR:
    case ftWSTR:
        storeStringIndex(cell, f.size, bits);
        break;
    default:
        storeCellNumber(cell, f, static_cast<double>(value));
        break;
    }
}

// A list field's cell: the first element in the field's list block and the
// element count.
struct ListCell {
    u32 first;
    u32 count;

    static ListCell load(const u8* cell) { return ListCell{loadLE<u32>(cell), loadLE<u32>(cell + 4)}; }
    void store(u8* cell) const {
        storeLE<u32>(cell, first);
        storeLE<u32>(cell + 4, count);
    }
};

// A reference cell holds the five bytes of a NorlVectorDbFeatureRef as is.
inline void storeCellRef(u8* cell, const NorlVectorDbFeatureRef& ref) { std::memcpy(cell, &ref, sizeof ref); }

} // namespace detail
} // namespace ky
