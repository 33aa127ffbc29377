// The typed value of a camera property as the protocol carries it: a value type id and the raw bytes
// in the camera's little-endian layout, held inline up to 8 bytes and in an owned heap copy beyond.
#pragma once

#include "OvrelUniversalString.h"

#include <cstddef>

namespace Ovrel {
namespace Vyx {

// Protocol value type id (32 bits). Ids missing here (15 to 19, 24 to 29, 42 to 49, 60 to 69, above
// 73) are undefined but not refused: their size counts as 0 and each size lookup logs a warning.
enum EnumValueType : u32 {
    kValueType_None = 0,
    kValueType_I8 = 1,
    kValueType_U8 = 2,
    kValueType_I16 = 3,
    kValueType_U16 = 4,
    kValueType_I32 = 5,
    kValueType_U32 = 6,
    kValueType_I64 = 7,
    kValueType_U64 = 8,
    kValueType_F32 = 9,
    kValueType_F64 = 10,
    kValueType_Enum = 11,   // unsigned 32-bit enumeration value
    kValueType_Bool = 12,   // 1 byte, 0 false, other true
    kValueType_Time32 = 13, // unsigned 32-bit time value
    kValueType_Time64 = 14,
    kValueType_String = 20, // text of any length
    kValueType_String32 = 21, // NUL-padded text fields of fixed length
    kValueType_String80 = 22,
    kValueType_String256 = 23,
    kValueType_Point_I32 = 30, // x, y
    kValueType_Point_U32 = 31,
    kValueType_Point_F32 = 32,
    kValueType_Point_F64 = 33,
    kValueType_Area_I32 = 34, // two extents
    kValueType_Area_U32 = 35,
    kValueType_Area_F32 = 36,
    kValueType_Area_F64 = 37,
    kValueType_Rect_I32 = 38, // point then area
    kValueType_Rect_U32 = 39,
    kValueType_Rect_F32 = 40,
    kValueType_Rect_F64 = 41,
    kValueType_ColorRGB_U8 = 50,
    kValueType_ColorRGB_U16 = 51,
    kValueType_ColorRGB_U32 = 52,
    kValueType_ColorRGB_F32 = 53,
    kValueType_ColorRGB_F64 = 54,
    kValueType_ColorARGB_U8 = 55,
    kValueType_ColorARGB_U16 = 56,
    kValueType_ColorARGB_U32 = 57,
    kValueType_ColorARGB_F32 = 58,
    kValueType_ColorARGB_F64 = 59,
    kValueType_Range_I32 = 70, // min, max
    kValueType_Range_U32 = 71,
    kValueType_Range_F32 = 72,
    kValueType_Range_F64 = 73
};

// The highest defined type id; ids above it skip every size check.
constexpr u32 kValueType_Last = kValueType_Range_F64;

// The layout of a rectangle value (types 38 and 39): point, then area.
template <class T>
struct VyxRect {
    T x;
    T y;
    T width;
    T height;
};

// The layout of a point value (type 30).
template <class T>
struct VyxPoint {
    T x;
    T y;
};

// The layout of an RGB colour value (type 53).
template <class T>
struct VyxColorRGB {
    T r;
    T g;
    T b;
};

// A typed property value. The invalid flag says the camera reported the value as not valid; it
// travels with the value through copies and comparison. A value has no lock: its owner guards it.
// Values of up to 8 bytes never touch the heap.
//
// The errors below (ModuleError 0x00650002 wrong type, 0x00650005 too little data, 0x006500C9 no
// memory for the copy) are logged as errors and thrown; a throwing operation leaves the value as it was.
class VyxValue {
public:
    static constexpr std::size_t kInlineSize = 8;

    // An empty value of the type (not validated), flag false.
    explicit VyxValue(EnumValueType type = kValueType_None);
    // The type, then SetData: throws when the data is too short for the type.
    VyxValue(EnumValueType type, const void* data, u64 size);
    VyxValue(const VyxValue& other);
    VyxValue& operator=(const VyxValue& other);
    ~VyxValue();

    // Empty, flag false; the type stays.
    void Clear();
    // Sets the type, then Clear.
    void Reset(EnumValueType type);

    // Stores a copy of size bytes. Defined fixed-size types need at least their fixed size (more is
    // kept); types 0 and 20 and undefined ids take any length. Null data empties types 0, 20 and
    // undefined ids and is refused for every other type. Type and flag are not touched. The data may
    // point into this value's own bytes.
    void SetData(const void* data, u64 size);

    EnumValueType GetType() const { return m_type; }
    bool IsInvalid() const { return m_invalid; }
    void SetInvalid(bool invalid) { m_invalid = invalid; }
    u64 GetSize() const { return m_size; }
    // The bytes; never null (the zeroed inline buffer when empty).
    const u8* GetData() const { return m_pData; }

    // Equal type, flag, size and bytes.
    bool operator==(const VyxValue& other) const;
    bool operator!=(const VyxValue& other) const { return !(*this == other); }

    // The fixed size of a type (0 for types of any length); undefined ids log a warning and give 0.
    static u32 GetTypeSize(EnumValueType type);

    // Throw 0x00650002 when the value's type differs.
    void CheckType(EnumValueType type) const;
    // Throw 0x00650005 when the value holds fewer than n bytes.
    void CheckMinimumSize(u64 n) const;
    // Throw 0x00650005 when n is below the fixed size of the value's type.
    void CheckSizeForType(u64 n) const;

    // The number widened to the out-parameter; any other type throws 0x00650002 and leaves out alone.
    void GetUnsigned(u64& out) const; // types 2, 4, 6, 8
    void GetUnsigned(u32& out) const; // types 2, 4, 6
    void GetUnsigned(u16& out) const; // types 2, 4
    void GetSigned(s64& out) const;   // types 1, 3, 5, 7
    void GetSigned(s32& out) const;   // types 1, 3, 5
    void GetSigned(std::int16_t& out) const; // types 1, 3
    void GetFloat(double& out) const; // types 9, 10

private:
    [[noreturn]] void ThrowWrongType() const;
    // Frees the heap block if any and points back at the zeroed inline buffer.
    void DropData();

    EnumValueType m_type;
    bool m_invalid;
    u64 m_size;
    u8 m_inline[kInlineSize];
    u8* m_pData; // m_inline when m_size <= kInlineSize, else an owned block of m_size bytes
};

} // namespace Vyx
} // namespace Ovrel
