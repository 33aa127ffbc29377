// The typed property value: size rules by type, the inline/heap storage and the numeric getters.

#include "VyxValue.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace Ovrel {
namespace Vyx {

namespace {

// Fixed sizes of the defined ids 0..73; -1 marks an undefined id.
constexpr int kTypeSizes[kValueType_Last + 1] = {
    0,  1,  1,  2,  2,  4,  4,  8,  8,  4,  8,  4,  1,  4,  8,            // 0..14
    -1, -1, -1, -1, -1,                                                 // 15..19
    0,  32, 80, 256,                                                    // 20..23
    -1, -1, -1, -1, -1, -1,                                             // 24..29
    8,  8,  8,  16, 8,  8,  8,  16, 16, 16, 16, 32,                     // 30..41
    -1, -1, -1, -1, -1, -1, -1, -1,                                     // 42..49
    3,  6,  12, 12, 24, 4,  8,  16, 16, 32,                             // 50..59
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,                             // 60..69
    8,  8,  8,  16,                                                     // 70..73
};

bool IsDefinedType(u32 type)
{
    // The range test has to come first, as it guards the table index.
    return type <= kValueType_Last && kTypeSizes[type] >= 0;
}

void WarnUnknownType(u32 type)
{
    Universal::LogWarning(L"Unknown Vyx value type %u", unsigned(type));
}

// Little-endian unsigned number of width bytes (at most 8).
u64 DecodeUnsigned(const u8* bytes, unsigned width)
{
    // Starts at the highest byte and shifts it up, so the result depends on neither the host's
    // byte order nor alignment. Bytes 34 12 (hex) with width 2 give 0x12 and then 0x1234.
    u64 value = 0;
    for (unsigned i = width; i > 0; --i)
        value = (value << 8) | bytes[i - 1];
    return value;
}

s64 DecodeSigned(const u8* bytes, unsigned width)
{
    const u64 raw = DecodeUnsigned(bytes, width);
    if (width >= 8)
        return static_cast<s64>(raw);
    // Flipping the sign bit and subtracting it again extends the sign: the byte 0xFE becomes 0x7E,
    // and minus 0x80 that is -2, while 0x05 becomes 0x85 and returns to 5. Width must be at least
    // 1, or the shift count would be negative; the getters ensure this by checking the type first.
    const u64 signBit = u64(1) << (width * 8 - 1);
    // Sign extension without relying on shifts of negative numbers.
    return static_cast<s64>((raw ^ signBit) - signBit);
}

// Width in bytes of the integer types; 0 for every other type.
unsigned IntegerWidth(EnumValueType type)
{
    switch (type) {
    case kValueType_I8:
    case kValueType_U8:
        return 1;
    case kValueType_I16:
    case kValueType_U16:
        return 2;
    case kValueType_I32:
    case kValueType_U32:
        return 4;
    case kValueType_I64:
    case kValueType_U64:
        return 8;
    default:
        return 0;
    }
}

bool IsUnsignedInteger(EnumValueType type)
{
    return type == kValueType_U8 || type == kValueType_U16 || type == kValueType_U32 || type == kValueType_U64;
}

bool IsSignedInteger(EnumValueType type)
{
    return type == kValueType_I8 || type == kValueType_I16 || type == kValueType_I32 || type == kValueType_I64;
}

[[noreturn]] void ThrowInvalidSize()
{
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidSize));
}

u8* AllocateBlock(u64 size)
{
    u8* block = nullptr;
    // Sizes are 64-bit even where size_t is narrower. The limit stops the cast from cutting a huge
    // size down to a small block that the caller's memcpy would then overrun.
    if (size <= static_cast<u64>(PTRDIFF_MAX))
        block = new (std::nothrow) u8[static_cast<std::size_t>(size)];
    if (block == nullptr)
        Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_OutOfMemory),
                              L"Vyx value of %llu bytes", static_cast<unsigned long long>(size));
    return block;
}

} // namespace

VyxValue::VyxValue(EnumValueType type)
    : m_type(type), m_invalid(false), m_size(0), m_inline(), m_pData(m_inline)
{
}

VyxValue::VyxValue(EnumValueType type, const void* data, u64 size) : VyxValue(type)
{
    // The delegated constructor has already finished here, so if SetData throws, the destructor
    // still runs on a valid, empty value.
    SetData(data, size);
}

VyxValue::VyxValue(const VyxValue& other)
    : m_type(other.m_type), m_invalid(other.m_invalid), m_size(0), m_inline(), m_pData(m_inline)
{
    // The storage rule throughout the class: up to kInlineSize bytes live in m_inline, more in a
    // heap block that this value alone owns. Copies are therefore deep.
    if (other.m_size > kInlineSize) {
        m_pData = AllocateBlock(other.m_size);
        std::memcpy(m_pData, other.m_pData, static_cast<std::size_t>(other.m_size));
    } else {
        // Copies the whole buffer and not just m_size bytes, so the zero padding that the getters
        // depend on comes along.
        std::memcpy(m_inline, other.m_inline, kInlineSize);
    }
    m_size = other.m_size;
}

VyxValue& VyxValue::operator=(const VyxValue& other)
{
    if (this == &other)
        return *this;
    // The copy is made before the old data goes, so a failed allocation leaves the target intact.
    u8* block = nullptr;
    if (other.m_size > kInlineSize) {
        block = AllocateBlock(other.m_size);
        std::memcpy(block, other.m_pData, static_cast<std::size_t>(other.m_size));
    }
    // Nothing from here on can throw, so the target changes completely or, if the allocation above
    // failed, not at all.
    DropData();
    if (block != nullptr)
        m_pData = block;
    else
        std::memcpy(m_inline, other.m_inline, kInlineSize);
    m_size = other.m_size;
    m_type = other.m_type;
    m_invalid = other.m_invalid;
    return *this;
}

VyxValue::~VyxValue()
{
    if (m_pData != m_inline)
        delete[] m_pData;
}

void VyxValue::DropData()
{
    if (m_pData != m_inline)
        delete[] m_pData;
    // Pointing back at m_inline marks that no heap block is owned; without it the destructor would
    // free the old block again. The type and the invalid flag are left as they were.
    m_pData = m_inline;
    std::memset(m_inline, 0, kInlineSize);
    m_size = 0;
}

void VyxValue::Clear()
{
    DropData();
    m_invalid = false;
}

void VyxValue::Reset(EnumValueType type)
{
    m_type = type;
    Clear();
}

u32 VyxValue::GetTypeSize(EnumValueType type)
{
    // A return of 0 does not by itself mean an undefined type, as some defined types have size 0
    // in the table too.
    if (!IsDefinedType(type)) {
        WarnUnknownType(type);
        return 0;
    }
    return static_cast<u32>(kTypeSizes[type]);
}

// Replaces the bytes and keeps the type and the invalid flag. The type's size is only a lower
// limit: a 4-byte type takes 4 or more bytes and refuses 3. Checks and allocation precede any
// change, so a throw leaves the old value in place.
void VyxValue::SetData(const void* data, u64 size)
{
    if (data == nullptr) {
        // Null data empties the value, which only the none and string types, or an undefined type
        // after a warning, allow.
        if (m_type != kValueType_None && m_type != kValueType_String) {
            if (IsDefinedType(m_type))
                ThrowInvalidSize(); // a value of a fixed-size type cannot be empty
            WarnUnknownType(m_type);
        }
        DropData();
        return;
    }

    if (m_type > kValueType_Last) {
        WarnUnknownType(m_type);
    } else if (m_type != kValueType_None && m_type != kValueType_String) {
        // An undefined id within the table's range gets size 0 after a warning, so data of any
        // length passes for it.
        if (size < GetTypeSize(m_type))
            ThrowInvalidSize();
    }

    // The new bytes are in place before the old block goes: data may point into this value.
    const u8* source = static_cast<const u8*>(data);
    // With the 8-byte inline buffer, 8 bytes stay inline and 9 go to the heap.
    if (size > kInlineSize) {
        u8* block = AllocateBlock(size);
        std::memcpy(block, source, static_cast<std::size_t>(size));
        if (m_pData != m_inline)
            delete[] m_pData;
        std::memset(m_inline, 0, kInlineSize);
        m_pData = block;
    } else {
        // The temporary buffer allows source to lie in m_inline or in the block about to be freed.
        // Its zeros also fill the tail of short data, so no old bytes remain behind the new ones.
        u8 fresh[kInlineSize] = {};
        if (size > 0)
            std::memcpy(fresh, source, static_cast<std::size_t>(size));
        if (m_pData != m_inline)
            delete[] m_pData;
        std::memcpy(m_inline, fresh, kInlineSize);
        m_pData = m_inline;
    }
    m_size = size;
}

bool VyxValue::operator==(const VyxValue& other) const
{
    if (m_type != other.m_type || m_invalid != other.m_invalid || m_size != other.m_size)
        return false;
    // Compares stored bytes, not numbers: a floating-point 0.0 and -0.0 differ here, while two
    // NaNs with the same bits are equal.
    return m_size == 0 || std::memcmp(m_pData, other.m_pData, static_cast<std::size_t>(m_size)) == 0;
}

void VyxValue::CheckType(EnumValueType type) const
{
    if (m_type != type)
        ThrowWrongType();
}

void VyxValue::CheckMinimumSize(u64 n) const
{
    // Tests the bytes actually held, whereas CheckSizeForType tests a size given by the caller
    // against the type's table entry.
    if (m_size < n)
        ThrowInvalidSize();
}

void VyxValue::CheckSizeForType(u64 n) const
{
    if (n < GetTypeSize(m_type))
        ThrowInvalidSize();
}

void VyxValue::ThrowWrongType() const
{
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidDataType));
}

// The getters read at most 8 bytes, which the storage always has: the inline buffer is 8 bytes and a
// heap block is longer. An empty value reads as 0 from the zeroed inline buffer.

void VyxValue::GetUnsigned(u64& out) const
{
    // Signed and unsigned types do not mix, even when the number would fit: an I32 holding 5 is
    // refused here. The out argument is written only after the type has passed.
    if (!IsUnsignedInteger(m_type))
        ThrowWrongType();
    out = DecodeUnsigned(m_pData, IntegerWidth(m_type));
}

void VyxValue::GetUnsigned(u32& out) const
{
    // The type decides, not the number: a U64 is refused even if it holds 5, so the cast below
    // never loses bits.
    if (!IsUnsignedInteger(m_type) || m_type == kValueType_U64)
        ThrowWrongType();
    out = static_cast<u32>(DecodeUnsigned(m_pData, IntegerWidth(m_type)));
}

void VyxValue::GetUnsigned(u16& out) const
{
    if (m_type != kValueType_U8 && m_type != kValueType_U16)
        ThrowWrongType();
    out = static_cast<u16>(DecodeUnsigned(m_pData, IntegerWidth(m_type)));
}

void VyxValue::GetSigned(s64& out) const
{
    if (!IsSignedInteger(m_type))
        ThrowWrongType();
    out = DecodeSigned(m_pData, IntegerWidth(m_type));
}

void VyxValue::GetSigned(s32& out) const
{
    // As with the unsigned getters, the wider type is refused whatever it holds; narrower ones
    // arrive sign-extended, so an I8 of -2 is read as -2.
    if (!IsSignedInteger(m_type) || m_type == kValueType_I64)
        ThrowWrongType();
    out = static_cast<s32>(DecodeSigned(m_pData, IntegerWidth(m_type)));
}

void VyxValue::GetSigned(std::int16_t& out) const
{
    if (m_type != kValueType_I8 && m_type != kValueType_I16)
        ThrowWrongType();
    out = static_cast<std::int16_t>(DecodeSigned(m_pData, IntegerWidth(m_type)));
}

void VyxValue::GetFloat(double& out) const
{
    if (m_type == kValueType_F32) {
        // The bits are assembled as an integer and copied into the float, since reading the bytes
        // through a float pointer would break aliasing and alignment rules.
        const u32 bits = static_cast<u32>(DecodeUnsigned(m_pData, 4));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        out = value;
    } else if (m_type == kValueType_F64) {
        const u64 bits = DecodeUnsigned(m_pData, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        out = value;
    } else {
        ThrowWrongType();
    }
}

} // namespace Vyx
} // namespace Ovrel
