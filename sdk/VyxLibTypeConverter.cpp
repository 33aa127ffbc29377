// Conversion between protocol values and public values. Every read of a protocol value stays
// within the bytes the value holds: bytes it lacks read as zero.
#include "VyxLibTypeConverter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::PropertyValue;
using Tag = Ovrel::Ambrel::PropertyValueType;
namespace Vyx = Ovrel::Vyx;
namespace Ambrel = Ovrel::Ambrel;

namespace {

// Translates in both directions between tagged public values and the protocol's typed byte values.
// On the way out, ToVyxValue picks the source member by tag, lays its fields out in memory and
// stores them through Make or a helper built on it. On the way in, FromVyxValue picks the tag by
// protocol type and reads numbers through Read. FromVyxPropertyValue adds a display text to that
// result, and FromVyxRange runs it once for each limit. Both directions must agree on field order
// and offsets: a rectangle is x, y, width, height at bytes 0, 4, 8 and 12.
constexpr std::size_t kMaxTextBytes = 255;
// One byte more than the longest accepted text, so that even a text of 255 bytes is followed by a
// zero.
constexpr std::size_t kTextValueBytes = 256;

// n bytes of the value from offset, zero beyond the value's own bytes.
void ReadBytes(const Vyx::VyxValue& value, std::size_t offset, void* out, std::size_t n)
{
    // Clearing comes first because the copy below may fill only part of out, or nothing at all.
    std::memset(out, 0, n);
    const std::uint64_t size = value.GetSize();
    // This test also keeps size - offset from wrapping below zero. With 6 bytes held, a 4-byte
    // read at offset 4 copies 2 bytes and leaves 2 zeros; one at offset 8 copies nothing.
    if (offset < size) {
        // The minimum is taken in 64 bits, so a large size is not cut to std::size_t before it is
        // compared; the result is at most n and fits again.
        std::memcpy(out, value.GetData() + offset, static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset)));
    }
}

// Reads one field by copying its bytes, so the offset need not be aligned for T. T must be
// trivially copyable, and the bytes are taken in the machine's own order.
template <typename T>
T Read(const Vyx::VyxValue& value, std::size_t offset)
{
    // Needs no initial value, since ReadBytes writes all of its bytes even when the value is too
    // short.
    T result;
    ReadBytes(value, offset, &result, sizeof result);
    return result;
}

// Resets out to type and stores the bytes.
void Make(Vyx::VyxValue& out, Vyx::EnumValueType type, const void* bytes, std::size_t n)
{
    out.Reset(type);
    out.SetData(bytes, n);
}

// A value of type target holding as many of the source's bytes as target's fixed size; a target
// larger than the source gets zeros after it.
void MakeFromLowBytes(Vyx::VyxValue& out, Vyx::EnumValueType type, Vyx::EnumValueType target, const void* source,
                      std::size_t sourceSize)
{
    // The length follows target, not type, and the zeros set here are what remains after the
    // source when target is the larger one.
    std::vector<std::uint8_t> bytes(Vyx::VyxValue::GetTypeSize(target), 0);
    // A target whose type size is 0 gives an empty vector; out then gets the type with a null
    // pointer and length 0.
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), source, std::min(bytes.size(), sourceSize));
    }
    Make(out, type, bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

// Takes the array by reference so that sizeof gives the length of the whole array: two doubles
// store 16 bytes. A pointer parameter would give the size of a pointer instead. The elements must
// already have the protocol's width and order.
template <typename T, std::size_t N>
void MakeFrom(Vyx::VyxValue& out, Vyx::EnumValueType type, const T (&fields)[N])
{
    Make(out, type, fields, sizeof fields);
}

// Gives the area, colour and range failures one code and one recorded function name, and hands the
// code back so that a case can return it directly.
ErrorCode Unsupported(const char* text)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, text, "ToVyxValue");
}

// The format must contain exactly one %d, because the type number is the single argument passed.
void TraceCannotConvert(const char* format, const Vyx::VyxValue& value)
{
    ovrel_ambrel_trace(1, format, static_cast<int>(value.GetType()));
}

} // namespace

// The tag decides which member of value is read. Bool, String, Enum, Point, AreaInt and Rect have
// one fixed protocol type and ignore target; floating areas, colours and ranges take their layout
// from it. A text that is too long and a tag without a case return before out is touched.
ErrorCode VyxLibTypeConverter::ToVyxValue(const PropertyValue& value, Vyx::VyxValue& out, Vyx::EnumValueType target)
{
    switch (value.mType) {
    case Tag::Bool: {
        // Any non-zero integer becomes 1, so a Bool holding 2 is sent as 1.
        const std::uint8_t byte = value.mInteger != 0 ? 1 : 0;
        Make(out, Vyx::kValueType_Bool, &byte, 1);
        break;
    }
    case Tag::Int32:
    case Tag::UInt32:
    case Tag::Int64:
    case Tag::Time: {
        const std::int64_t integer = value.mInteger;
        const Vyx::EnumValueType type = value.mType == Tag::Int64 ? Vyx::kValueType_I64 : target;
        // On a little-endian machine the first bytes of the integer are its low ones, so a shorter
        // target keeps the value modulo its width: 300 (0x012C) in a one-byte target becomes 0x2C,
        // which is 44. In a four-byte target -1 becomes four bytes of 0xFF.
        MakeFromLowBytes(out, type, target, &integer, sizeof integer);
        break;
    }
    case Tag::Float64:
        if (target == Vyx::kValueType_F32) {
            // Narrowing has to be a numeric conversion, since the first four bytes of a double are
            // not the float of the same value.
            const float narrowed = static_cast<float>(value.mFloat);
            Make(out, Vyx::kValueType_F32, &narrowed, sizeof narrowed);
        } else {
            MakeFromLowBytes(out, target, target, &value.mFloat, sizeof value.mFloat);
        }
        break;
    case Tag::String: {
        // Checked before the copy below, which relies on the text fitting into the fixed buffer.
        if (value.mText.size() > kMaxTextBytes) {
            ovrel_ambrel_trace(1, "VYX strings cannot be longer than 255 bytes (not counting termination character)");
            return AmbrelError::Error(ErrorCode::PropertySetFailed, "Strings longer than 255 bytes are not supported",
                                      "ToVyxValue");
        }
        // The whole buffer is stored whatever the text's length, so the zeros matter: "AB" is sent
        // as 2 characters and 254 zero bytes. WithoutZeroPostfix removes such padding on the way
        // back.
        std::uint8_t bytes[kTextValueBytes] = {};
        std::memcpy(bytes, value.mText.data(), value.mText.size());
        Make(out, Vyx::kValueType_String256, bytes, sizeof bytes);
        break;
    }
    case Tag::Enum: {
        const std::uint32_t index = value.IntegerAsU32();
        Make(out, Vyx::kValueType_Enum, &index, sizeof index);
        break;
    }
    case Tag::Point: {
        // ToValuePoint reads the fields back in this order, x at byte 0 and y at byte 4.
        const std::int32_t fields[] = {value.mPoint.x, value.mPoint.y};
        MakeFrom(out, Vyx::kValueType_Point_I32, fields);
        break;
    }
    case Tag::AreaInt: {
        // Width comes before height here, although the display text made in FromVyxPropertyValue
        // names the height first.
        const std::int32_t fields[] = {value.mArea.width, value.mArea.height};
        MakeFrom(out, Vyx::kValueType_Area_I32, fields);
        break;
    }
    case Tag::AreaFloat:
        // Done before target is checked, so that the unsupported branch returns with out already
        // set to target. The supported branches reset it again through MakeFrom.
        out.Reset(target);
        if (target == Vyx::kValueType_Area_F64) {
            const double fields[] = {value.mAreaFloat.width, value.mAreaFloat.height};
            MakeFrom(out, target, fields);
        } else if (target == Vyx::kValueType_Area_F32) {
            const float fields[] = {static_cast<float>(value.mAreaFloat.width),
                                    static_cast<float>(value.mAreaFloat.height)};
            MakeFrom(out, target, fields);
        } else {
            return Unsupported("SetPropertyValue: Unsupported AreaFloat type");
        }
        break;
    case Tag::Rect: {
        // The order must match the offsets that ToValueRect reads.
        const std::int32_t fields[] = {value.mRect.point.x, value.mRect.point.y, value.mRect.area.width,
                                       value.mRect.area.height};
        MakeFrom(out, Vyx::kValueType_Rect_I32, fields);
        break;
    }
    case Tag::ColorRGB:
    case Tag::ColorARGB: {
        const Ambrel::ValueColorFloat& c = value.mColor;
        // The target, not the tag, decides whether alpha is sent. As with floating areas, out
        // takes the target type before an unsupported one is refused.
        out.Reset(target);
        if (target == Vyx::kValueType_ColorRGB_F32) {
            // Alpha is dropped for the RGB targets: a=0.5 r=1 g=0 b=0 is stored as 1, 0, 0.
            const float fields[] = {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b)};
            MakeFrom(out, target, fields);
        } else if (target == Vyx::kValueType_ColorRGB_F64) {
            const double fields[] = {c.r, c.g, c.b};
            MakeFrom(out, target, fields);
        } else if (target == Vyx::kValueType_ColorARGB_F32) {
            // Alpha is the first field in the ARGB layouts, so the same colour is stored as 0.5,
            // 1, 0, 0.
            const float fields[] = {static_cast<float>(c.a), static_cast<float>(c.r), static_cast<float>(c.g),
                                    static_cast<float>(c.b)};
            MakeFrom(out, target, fields);
        } else if (target == Vyx::kValueType_ColorARGB_F64) {
            const double fields[] = {c.a, c.r, c.g, c.b};
            MakeFrom(out, target, fields);
        } else {
            return Unsupported("SetPropertyValue: Unsupported color type");
        }
        break;
    }
    case Tag::RangeInt:
        out.Reset(target);
        if (target == Vyx::kValueType_Range_I32 || target == Vyx::kValueType_Range_U32) {
            // One unsigned array serves both targets because the cast keeps the low 32 bits: -1 is
            // stored as 0xFFFFFFFF, which ToValueRange reads as -1 from a Range_I32.
            const std::uint32_t fields[] = {static_cast<std::uint32_t>(value.mRange.min),
                                            static_cast<std::uint32_t>(value.mRange.max)};
            MakeFrom(out, target, fields);
        } else {
            return Unsupported("SetPropertyValue: Unsupported range type");
        }
        break;
    case Tag::RangeFloat:
        out.Reset(target);
        if (target == Vyx::kValueType_Range_F32) {
            // Each limit is rounded to float by itself; the F64 branch below stores both limits
            // unchanged.
            const float fields[] = {static_cast<float>(value.mRangeFloat.min),
                                    static_cast<float>(value.mRangeFloat.max)};
            MakeFrom(out, target, fields);
        } else if (target == Vyx::kValueType_Range_F64) {
            const double fields[] = {value.mRangeFloat.min, value.mRangeFloat.max};
            MakeFrom(out, target, fields);
        } else {
            return Unsupported("SetPropertyValue: Unsupported rangeFloat type");
        }
        break;
    default:
        return AmbrelError::Error(ErrorCode::PropertyConversionFailed, "", "ToVyxValue");
    }
    return ErrorCode::Success;
}

// The protocol type selects both the tag and the member to fill. Each integer is read at its own
// width and signedness before it is widened to mInteger, and a value shorter than its type is
// completed with zeros by ReadBytes. The display text is left alone; FromVyxPropertyValue sets it.
ErrorCode VyxLibTypeConverter::FromVyxValue(const Vyx::VyxValue& value, PropertyValue& out)
{
    switch (value.GetType()) {
    case Vyx::kValueType_I8:
        out.mType = Tag::Int32;
        // The signed type makes the widening extend the sign: the byte 0xFF becomes -1 here but
        // 255 in the U8 case.
        out.mInteger = Read<std::int8_t>(value, 0);
        break;
    case Vyx::kValueType_I16:
        out.mType = Tag::Int32;
        out.mInteger = Read<std::int16_t>(value, 0);
        break;
    case Vyx::kValueType_I32:
        out.mType = Tag::Int32;
        out.mInteger = Read<std::int32_t>(value, 0);
        break;
    case Vyx::kValueType_U8:
        out.mType = Tag::UInt32;
        out.mInteger = Read<std::uint8_t>(value, 0);
        break;
    case Vyx::kValueType_U16:
        out.mType = Tag::UInt32;
        out.mInteger = Read<std::uint16_t>(value, 0);
        break;
    case Vyx::kValueType_U32:
        out.mType = Tag::UInt32;
        out.mInteger = Read<std::uint32_t>(value, 0);
        break;
    case Vyx::kValueType_I64:
        out.mType = Tag::Int64;
        out.mInteger = Read<std::int64_t>(value, 0);
        break;
    case Vyx::kValueType_U64:
        out.mType = Tag::UInt64;
        // Keeps the 64 bits as they are, so values from 2^63 up appear negative in mInteger: 2^64
        // - 1 is held as -1. The UInt64 tag tells a reader to take them as unsigned.
        out.mInteger = static_cast<std::int64_t>(Read<std::uint64_t>(value, 0));
        break;
    case Vyx::kValueType_F32:
        out.mType = Tag::Float64;
        out.mFloat = Read<float>(value, 0);
        break;
    case Vyx::kValueType_F64:
        out.mType = Tag::Float64;
        out.mFloat = Read<double>(value, 0);
        break;
    case Vyx::kValueType_Enum:
        // A camera value may be longer than its type's four bytes; only the integer's eight are read.
        out.mType = Tag::Enum;
        // With a four-byte value the upper half reads as zero, so on a little-endian machine the
        // index 0xFFFFFFFF becomes 4294967295 and not -1.
        out.mInteger = Read<std::int64_t>(value, 0);
        break;
    case Vyx::kValueType_Bool:
        out.mType = Tag::Bool;
        // The byte is kept as received, so a true value need not be 1; test mInteger against zero.
        out.mInteger = Read<std::uint8_t>(value, 0);
        break;
    case Vyx::kValueType_Time32:
        out.mType = Tag::Time;
        // Read as unsigned, so a time with the top bit set stays positive when widened.
        out.mInteger = Read<std::uint32_t>(value, 0);
        break;
    case Vyx::kValueType_Time64:
        out.mType = Tag::Time;
        out.mInteger = Read<std::int64_t>(value, 0);
        break;
    case Vyx::kValueType_String:
    case Vyx::kValueType_String32:
    case Vyx::kValueType_String80:
    case Vyx::kValueType_String256:
        out.mType = Tag::String;
        // The text is built from the value's full size, not up to the first NUL, so only the
        // padding at the end is lost and embedded NULs survive.
        out.mText = WithoutZeroPostfix(
            std::string(reinterpret_cast<const char*>(value.GetData()), static_cast<std::size_t>(value.GetSize())));
        break;
    case Vyx::kValueType_Point_I32:
        out.mType = Tag::Point;
        // This case has already matched the type that ToValuePoint checks again, so its trace and
        // zero record do not arise from here. The same holds for the record cases below.
        out.mPoint = ToValuePoint(value);
        break;
    case Vyx::kValueType_Area_I32:
        out.mType = Tag::AreaInt;
        out.mArea = ToValueArea(value);
        break;
    case Vyx::kValueType_Area_F32:
        out.mType = Tag::AreaFloat;
        out.mAreaFloat = ToValueAreaFloat(value);
        break;
    case Vyx::kValueType_Rect_I32:
        out.mType = Tag::Rect;
        out.mRect = ToValueRect(value);
        break;
    case Vyx::kValueType_ColorRGB_F32:
        // Tagged ARGB although the protocol type has no alpha, because ToValueColorFloat fills in
        // an alpha of 1.0.
        out.mType = Tag::ColorARGB;
        out.mColor = ToValueColorFloat(value);
        break;
    case Vyx::kValueType_Range_I32:
    case Vyx::kValueType_Range_U32:
        out.mType = Tag::RangeInt;
        out.mRange = ToValueRange(value);
        break;
    case Vyx::kValueType_Range_F32:
    case Vyx::kValueType_Range_F64:
        out.mType = Tag::RangeFloat;
        out.mRangeFloat = ToValueRangeFloat(value);
        break;
    default:
        ovrel_ambrel_trace(2, "VyxLibTypeConverter: Unhandled source-type: %u\n", static_cast<unsigned>(value.GetType()));
        // Clears the tag so that a reused out does not pass for a value of its earlier type.
        out.mType = Tag::None;
        return AmbrelError::Error(ErrorCode::PropertyConversionFailed, "Cannot convert VYX subsystem property value type",
                                  "FromVyxValue");
    }
    return ErrorCode::Success;
}

ErrorCode VyxLibTypeConverter::FromVyxPropertyValue(const Vyx::DeviceControl::PropertyValue& record,
                                                    PropertyValue& out, bool skipUntyped)
{
    // When skipUntyped is false, an untyped record goes on to FromVyxValue and fails there, as
    // None has no case.
    if (record.value.GetType() == Vyx::kValueType_None && skipUntyped) {
        return ErrorCode::Success;
    }
    // Must run before the text is made, as the switch below works on the tag and members it sets.
    // On failure the display text keeps its earlier content.
    const ErrorCode code = FromVyxValue(record.value, out);
    if (code != ErrorCode::Success) {
        return code;
    }
    // A text from the record wins over a made one, for every type.
    if (!record.valueString.empty()) {
        out.mDisplayText = record.valueString;
        return ErrorCode::Success;
    }
    // At most 63 characters, as the camera's own texts.
    char text[64] = "";
    // A rectangle with x 1, y 2, width 3 and height 4 gives "[x=1 y=2 h=4 w=3]". snprintf cuts a
    // longer text to the buffer and still terminates it.
    switch (out.mType) {
    case Tag::Point:
        std::snprintf(text, sizeof text, "[x=%d y=%d]", out.mPoint.x, out.mPoint.y);
        break;
    case Tag::AreaInt:
        std::snprintf(text, sizeof text, "[h=%d w=%d]", out.mArea.height, out.mArea.width);
        break;
    case Tag::AreaFloat:
        std::snprintf(text, sizeof text, "[h=%g w=%g]", out.mAreaFloat.height, out.mAreaFloat.width);
        break;
    case Tag::Rect:
        std::snprintf(text, sizeof text, "[x=%d y=%d h=%d w=%d]", out.mRect.point.x, out.mRect.point.y,
                      out.mRect.area.height, out.mRect.area.width);
        break;
    // ColorRGB needs no case here because FromVyxValue tags colours as ColorARGB.
    case Tag::ColorARGB:
        std::snprintf(text, sizeof text, "[a=%g r=%g g=%g b=%g]", out.mColor.a, out.mColor.r, out.mColor.g,
                      out.mColor.b);
        break;
    case Tag::RangeInt:
        std::snprintf(text, sizeof text, "[min=%ld max=%ld]", static_cast<long>(out.mRange.min),
                      static_cast<long>(out.mRange.max));
        break;
    case Tag::RangeFloat:
        std::snprintf(text, sizeof text, "[min=%g max=%g]", out.mRangeFloat.min, out.mRangeFloat.max);
        break;
    // Plain numbers, enums, times and texts get no made text; the empty buffer then replaces
    // whatever display text out held before.
    default:
        break;
    }
    out.mDisplayText = text;
    return ErrorCode::Success;
}

ErrorCode VyxLibTypeConverter::FromVyxRange(const Vyx::DeviceControl::PropertyValue& min,
                                            const Vyx::DeviceControl::PropertyValue& max, Ambrel::PropertyRange& out)
{
    // One untyped limit is enough to drop the range. The result is still Success, so callers must
    // look at mValid; mMin and mMax keep their earlier contents.
    if (min.value.GetType() == Vyx::kValueType_None || max.value.GetType() == Vyx::kValueType_None) {
        out.mValid = false;
        return ErrorCode::Success;
    }
    out.mValid = true;
    // Untyped limits were sorted out above, so the false for skipUntyped changes nothing for
    // either limit.
    const ErrorCode code = FromVyxPropertyValue(min, out.mMin, false);
    if (code != ErrorCode::Success) {
        return code;
    }
    return FromVyxPropertyValue(max, out.mMax, false);
}

int VyxLibTypeConverter::ToUserLevel(Vyx::DeviceControlProtocol::EnumPropertyUserLevel level)
{
    switch (level) {
    case Vyx::DeviceControlProtocol::kPropertyUserLevel_0:
        return 5;
    case Vyx::DeviceControlProtocol::kPropertyUserLevel_10:
    case Vyx::DeviceControlProtocol::kPropertyUserLevel_11:
    case Vyx::DeviceControlProtocol::kPropertyUserLevel_20:
        return static_cast<int>(level);
    default:
        ovrel_ambrel_trace(1, "Un-supported VYX UserLevel (%d) for property", static_cast<int>(level));
        // No known level maps to 0, so a caller can tell this result from the 5, 10, 11 and 20
        // returned above.
        return 0;
    }
}

std::string VyxLibTypeConverter::WithoutZeroPostfix(std::string text)
{
    // The search is for a single character; passed as a string literal, the NUL would end the set
    // and leave it empty. For "A", NUL, "B", NUL, NUL it finds index 2, and three characters stay.
    const std::size_t end = text.find_last_not_of('\0');
    // npos means that the text is empty or holds nothing but NULs, and erasing from 0 then leaves
    // it empty.
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

Vyx::VyxRect<int> VyxLibTypeConverter::ToVyxRect(const Ambrel::ValueRect& rect)
{
    // Filled by position, so the order must stay x, y, width, height.
    return {rect.point.x, rect.point.y, rect.area.width, rect.area.height};
}

Vyx::VyxPoint<int> VyxLibTypeConverter::ToVyxPoint(const Ambrel::ValuePoint& point)
{
    return {point.x, point.y};
}

Ambrel::ValueRect VyxLibTypeConverter::ToValueRect(const Vyx::VyxRect<int>& rect)
{
    Ambrel::ValueRect result;
    result.point.x = rect.x;
    result.point.y = rect.y;
    result.area.width = rect.width;
    result.area.height = rect.height;
    return result;
}

Ambrel::ValueRect VyxLibTypeConverter::ToValueRect(const Vyx::VyxRect<unsigned>& rect)
{
    // Braces do not allow an implicit change from unsigned to int, hence the casts. A value above
    // the int range turns negative: 4294967295 becomes -1.
    return ToValueRect(Vyx::VyxRect<int>{static_cast<int>(rect.x), static_cast<int>(rect.y),
                                         static_cast<int>(rect.width), static_cast<int>(rect.height)});
}

Ambrel::ValueRect VyxLibTypeConverter::ToValueRect(const Vyx::VyxValue& value)
{
    if (value.GetType() != Vyx::kValueType_Rect_I32) {
        TraceCannotConvert("Cannot convert type %d to a ValueRect object", value);
        return Ambrel::ValueRect();
    }
    // Four 32-bit fields, 16 bytes in all. A value of only 8 bytes gives its point and an area of
    // 0 by 0, without a trace.
    return ToValueRect(Vyx::VyxRect<int>{Read<std::int32_t>(value, 0), Read<std::int32_t>(value, 4),
                                         Read<std::int32_t>(value, 8), Read<std::int32_t>(value, 12)});
}

Ambrel::ValuePoint VyxLibTypeConverter::ToValuePoint(const Vyx::VyxValue& value)
{
    // Created before the type check so that a mismatch can return it unfilled; the other record
    // readers below do the same.
    Ambrel::ValuePoint result;
    if (value.GetType() != Vyx::kValueType_Point_I32) {
        TraceCannotConvert("Cannot convert type %d to a ValuePoint object", value);
        return result;
    }
    result.x = Read<std::int32_t>(value, 0);
    result.y = Read<std::int32_t>(value, 4);
    return result;
}

Ambrel::ValueArea VyxLibTypeConverter::ToValueArea(const Vyx::VyxValue& value)
{
    Ambrel::ValueArea result;
    if (value.GetType() != Vyx::kValueType_Area_I32) {
        TraceCannotConvert("Cannot convert type %d to a ValueArea object", value);
        return result;
    }
    result.width = Read<std::int32_t>(value, 0);
    result.height = Read<std::int32_t>(value, 4);
    return result;
}

Ambrel::ValueAreaFloat VyxLibTypeConverter::ToValueAreaFloat(const Vyx::VyxValue& value)
{
    Ambrel::ValueAreaFloat result;
    if (value.GetType() != Vyx::kValueType_Area_F32) {
        TraceCannotConvert("Cannot convert type %d to a ValueArea object", value);
        return result;
    }
    // Both floats widen to the record's type without changing value.
    result.width = Read<float>(value, 0);
    result.height = Read<float>(value, 4);
    return result;
}

Ambrel::ValueRange VyxLibTypeConverter::ToValueRange(const Vyx::VyxValue& value)
{
    Ambrel::ValueRange result;
    if (value.GetType() == Vyx::kValueType_Range_I32) {
        // The two branches differ in signedness only: the bytes of 0xFFFFFFFF are read as -1 here
        // and as 4294967295 from a Range_U32.
        result.min = Read<std::int32_t>(value, 0);
        result.max = Read<std::int32_t>(value, 4);
    } else if (value.GetType() == Vyx::kValueType_Range_U32) {
        result.min = Read<std::uint32_t>(value, 0);
        result.max = Read<std::uint32_t>(value, 4);
    } else {
        TraceCannotConvert("Cannot convert type %d to a ValueRange object", value);
    }
    return result;
}

Ambrel::ValueRangeFloat VyxLibTypeConverter::ToValueRangeFloat(const Vyx::VyxValue& value)
{
    Ambrel::ValueRangeFloat result;
    if (value.GetType() == Vyx::kValueType_Range_F32) {
        result.min = Read<float>(value, 0);
        result.max = Read<float>(value, 4);
    } else if (value.GetType() == Vyx::kValueType_Range_F64) {
        result.min = Read<double>(value, 0);
        // The second limit starts after one element, so its offset is 8 for doubles and 4 for
        // floats.
        result.max = Read<double>(value, 8);
    } else {
        TraceCannotConvert("Cannot convert type %d to a ValueRangeFloat object", value);
    }
    return result;
}

Ambrel::ValueColorFloat VyxLibTypeConverter::ToValueColorFloat(const Vyx::VyxValue& value)
{
    Ambrel::ValueColorFloat result;
    if (value.GetType() == Vyx::kValueType_ColorRGB_F32) {
        // Hands over to the overload for a colour record, which supplies the alpha.
        return ToValueColorFloat(
            Vyx::VyxColorRGB<float>{Read<float>(value, 0), Read<float>(value, 4), Read<float>(value, 8)});
    }
    // FromVyxValue passes on ColorRGB_F32 alone, so this branch serves direct callers. The doubles
    // lie 8 bytes apart and are taken without a detour through float.
    if (value.GetType() == Vyx::kValueType_ColorRGB_F64) {
        ovrel_ambrel_trace(4, "VYX Type converter got ColorRGB_F64 type from VYX layer!");
        result.a = 1.0;
        result.r = Read<double>(value, 0);
        result.g = Read<double>(value, 8);
        result.b = Read<double>(value, 16);
        return result;
    }
    TraceCannotConvert("Cannot convert VYX type %d to ValueColorFloat!", value);
    return result;
}

Ambrel::ValueColorFloat VyxLibTypeConverter::ToValueColorFloat(const Vyx::VyxColorRGB<float>& color)
{
    Ambrel::ValueColorFloat result;
    // The source has no alpha, so the colour counts as fully opaque.
    result.a = 1.0;
    result.r = color.r;
    result.g = color.g;
    result.b = color.b;
    return result;
}
