// Conversion between protocol values and public values: golden bytes for every tag and target,
// every protocol type read back, display texts, ranges and user levels.
#include "TraceCapture.h"

#include "VyxLibTypeConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::PropertyValue;
using Tag = Ovrel::Ambrel::PropertyValueType;
namespace Vyx = Ovrel::Vyx;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies the value's whole data area, so comparing the result with an expected Bytes checks the
// length as well as the content.
Bytes Of(const Vyx::VyxValue& value)
{
    return Bytes(value.GetData(), value.GetData() + value.GetSize());
}

// The bytes followed by zeros up to size.
Bytes Padded(Bytes bytes, std::size_t size)
{
    // Keeps the given bytes and appends zeros: three letters padded to 256 are followed by 253
    // zeros. A size below the current length would cut bytes off, so callers pass at least the
    // length they already have.
    bytes.resize(size, 0);
    return bytes;
}

// Takes the type as a plain number and casts it, so that a test can also build ids that stand for
// no defined type, such as 200.
Vyx::VyxValue Protocol(unsigned type, const Bytes& bytes)
{
    Vyx::VyxValue value(static_cast<Vyx::EnumValueType>(type));
    // With no bytes, SetData is not called and the value has a type but no data. The untyped
    // records, Record(0, {}), are made this way.
    if (!bytes.empty()) {
        value.SetData(bytes.data(), bytes.size());
    }
    return value;
}

// Sets nothing but the tag; the members keep what the default constructor gave them. The tag need
// not be a defined one, which the refusal rows for tags 10 and 22 use.
PropertyValue Tagged(Tag tag)
{
    PropertyValue value;
    value.mType = tag;
    return value;
}

// Every member equal, whatever the tag.
bool SameMembers(const PropertyValue& a, const PropertyValue& b)
{
    // Floating members are compared exactly, without a tolerance. That works because the tests use
    // values such as 0.5, 0.25 and 2.0, which float and double both hold without rounding.
    // Comparing all of these members also catches a reader that fills one its tag does not use.
    return a.mType == b.mType && a.mInteger == b.mInteger && a.mFloat == b.mFloat && a.mText == b.mText &&
           a.mPoint.x == b.mPoint.x && a.mPoint.y == b.mPoint.y && a.mColor.a == b.mColor.a &&
           a.mColor.r == b.mColor.r && a.mColor.g == b.mColor.g && a.mColor.b == b.mColor.b &&
           a.mArea.width == b.mArea.width && a.mArea.height == b.mArea.height &&
           a.mAreaFloat.width == b.mAreaFloat.width && a.mAreaFloat.height == b.mAreaFloat.height &&
           a.mRect.point.x == b.mRect.point.x && a.mRect.point.y == b.mRect.point.y &&
           a.mRect.area.width == b.mRect.area.width && a.mRect.area.height == b.mRect.area.height &&
           a.mRange.min == b.mRange.min && a.mRange.max == b.mRange.max && a.mRangeFloat.min == b.mRangeFloat.min &&
           a.mRangeFloat.max == b.mRangeFloat.max && a.mDisplayText == b.mDisplayText;
}

// Joins a protocol value to the display text sent with it. The default empty text stands for a
// camera that sent none, so the converter has to make one from the value where it can.
Vyx::DeviceControl::PropertyValue Record(unsigned type, const Bytes& bytes, const std::string& text = "")
{
    Vyx::DeviceControl::PropertyValue record;
    record.value = Protocol(type, bytes);
    record.valueString = text;
    return record;
}

} // namespace

// In a row, target is the type asked for and type is the one the result must have. They differ
// where the tag alone decides: a bool becomes type 12, a string 23, an enum 11 and a point 30,
// whatever the target. Integers, floats, float areas, colours and ranges follow the target.
TEST(ToVyxValue, EveryTagAndTargetGivesTheBytesOfTheTypeTable)
{
    PropertyValue boolean = Tagged(Tag::Bool);
    // A bool is nonzero or zero, so 7 must be written as the single byte 1 and not as 7.
    boolean.mInteger = 7;
    PropertyValue time = Tagged(Tag::Time);
    time.mInteger = 0x11223344;
    PropertyValue point = Tagged(Tag::Point);
    point.mPoint = {1, -1};
    PropertyValue area = Tagged(Tag::AreaInt);
    area.mArea = {640, 480};
    PropertyValue areaFloat = Tagged(Tag::AreaFloat);
    areaFloat.mAreaFloat = {1.0, 2.0};
    PropertyValue rect = Tagged(Tag::Rect);
    rect.mRect = {{1, 2}, {3, 4}};
    PropertyValue color = Tagged(Tag::ColorARGB);
    // The four channels differ, so a swapped channel order shows in the bytes. The blue value 2.0
    // lies above 1.0 and must come through without being clamped.
    color.mColor = {1.0, 0.5, 0.25, 2.0};
    PropertyValue rgb = color;
    // Same channels under the other colour tag. The two colour tags are crossed with RGB and ARGB
    // targets below, because the target decides whether alpha is written: the ARGB tag on type 53
    // drops it, and the RGB tag on type 59 starts with 1.0.
    rgb.mType = Tag::ColorRGB;
    PropertyValue range = Tagged(Tag::RangeInt);
    // The upper limit needs more than 32 bits. Both 32-bit range targets keep its low half, so
    // 0x100000005 is written as 5, while -1 becomes four 0xFF bytes for the signed and the
    // unsigned type alike.
    range.mRange = {-1, 0x100000005};
    PropertyValue rangeFloat = Tagged(Tag::RangeFloat);
    rangeFloat.mRangeFloat = {0.5, 1.0};
    // The f constants are floats and the d constants doubles, lowest byte first. As a float, 0.5
    // is 0x3F000000, hence 00 00 00 3F; as a double it is 0x3FE0000000000000, so its last two
    // bytes are E0 3F.
    const Bytes f05 = {0x00, 0x00, 0x00, 0x3F};
    const Bytes f1 = {0x00, 0x00, 0x80, 0x3F};
    const Bytes f2 = {0x00, 0x00, 0x00, 0x40};
    const Bytes f025 = {0x00, 0x00, 0x80, 0x3E};
    const Bytes d05 = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};
    const Bytes d1 = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    const Bytes d2 = {0, 0, 0, 0, 0, 0, 0x00, 0x40};
    const Bytes d025 = {0, 0, 0, 0, 0, 0, 0xD0, 0x3F};
    // Puts component patterns one after the other, so that a record row reads as its fields in
    // protocol order: red, green, blue, with alpha in front for ARGB.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    struct Case {
        const char* name;
        PropertyValue value;
        unsigned target;
        unsigned type;
        Bytes bytes;
    };
    // The integer rows follow one rule: the value is taken as eight bytes, lowest first, and the
    // target's size decides how many are kept. For -2 these are FE and seven times FF, so i8 keeps
    // FE and i16 keeps FE FF. The float on u32 gives four zeros, which are also the first four
    // bytes of the double 0.5. The string of 255 is the longest accepted, as one byte of the 256
    // stays for the terminator.
    const Case cases[] = {
        {"int32 on i16", PropertyValue(-2), 3, 3, {0xFE, 0xFF}},
        {"int32 on i8", PropertyValue(-2), 1, 1, {0xFE}},
        {"int32 on i32", PropertyValue(-2), 5, 5, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"int32 on u64", PropertyValue(-2), 8, 8, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"uint32 on u32", PropertyValue(0xA1B2C3D4u), 6, 6, {0xD4, 0xC3, 0xB2, 0xA1}},
        {"uint32 on enum", PropertyValue(3u), 11, 11, {3, 0, 0, 0}},
        {"time on time32", time, 13, 13, {0x44, 0x33, 0x22, 0x11}},
        // A target wider than the eight-byte integer gets zeros after it.
        {"int32 on rect", PropertyValue(-2), 38, 38, Padded({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 16)},
        {"int32 on text", PropertyValue(-2), 23, 23, Padded({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 256)},
        // A target of no fixed size (variable text, an undefined id) takes no bytes.
        {"int32 on variable text", PropertyValue(-2), 20, 20, {}},
        {"uint32 on undefined id", PropertyValue(2u), 200, 200, {}},
        {"int64 on i64", PropertyValue(-2L), 7, 7, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"float on f32", PropertyValue(0.5), 9, 9, f05},
        {"float on f64", PropertyValue(0.5), 10, 10, d05},
        {"float on u32", PropertyValue(0.5), 6, 6, {0, 0, 0, 0}},
        {"float on area f64", PropertyValue(0.5), 37, 37, Padded(d05, 16)},
        {"bool on i32", boolean, 5, 12, {1}},
        {"bool false", Tagged(Tag::Bool), 38, 12, {0}},
        {"string", PropertyValue("ISO"), 20, 23, Padded({'I', 'S', 'O'}, 256)},
        {"string of 255", PropertyValue(std::string(255, 'x')), 23, 23, Padded(Bytes(255, 'x'), 256)},
        {"enum", PropertyValue::CreateEnum(7), 5, 11, {7, 0, 0, 0}},
        {"point", point, 5, 30, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"area", area, 5, 34, {0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}},
        {"area float on f32", areaFloat, 36, 36, join({f1, f2})},
        {"area float on f64", areaFloat, 37, 37, join({d1, d2})},
        {"rect", rect, 5, 38, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}},
        {"argb on rgb f32", color, 53, 53, join({f05, f025, f2})},
        {"argb on rgb f64", color, 54, 54, join({d05, d025, d2})},
        {"argb on argb f32", color, 58, 58, join({f1, f05, f025, f2})},
        {"rgb on argb f64", rgb, 59, 59, join({d1, d05, d025, d2})},
        {"range on i32", range, 70, 70, {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}},
        {"range on u32", range, 71, 71, {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}},
        {"range float on f32", rangeFloat, 72, 72, join({f05, f1})},
        {"range float on f64", rangeFloat, 73, 73, join({d05, d1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result starts with another type and a nonzero byte, so a conversion that forgot to
        // set the type or replace the data would be seen.
        Vyx::VyxValue out(Vyx::kValueType_U8, "\x55", 1);
        // Stops at a failed conversion, because the comparisons below would then look at a
        // leftover value.
        ASSERT_EQ(VyxLibTypeConverter::ToVyxValue(c.value, out, static_cast<Vyx::EnumValueType>(c.target)),
                  ErrorCode::Success);
        EXPECT_EQ(out.GetType(), c.type);
        EXPECT_EQ(Of(out), c.bytes);
    }
}

// For a refusal, three things are checked together: the returned code, the code and message left
// in the shared error object, and how far the output had been changed when the conversion gave up.
TEST(ToVyxValue, ValuesTheTargetCannotHoldAreRefusedWithTheirCodes)
{
    TraceCapture capture;
    PropertyValue areaFloat = Tagged(Tag::AreaFloat);
    struct Case {
        const char* name;
        PropertyValue value;
        unsigned target;
        ErrorCode code;
        const char* text;
        // 2 is the type out starts with, so it means that the refusal came before out was retyped.
        // Where typeAfter equals target, the type had already been set when the unsupported
        // combination was found. A caller can therefore not rely on out being unchanged after an
        // error.
        unsigned typeAfter; // out's type after the refusal
    };
    // A string of 256 characters is the first length refused, since it would need 257 bytes with
    // its terminator. The middle rows pair a tag with a target from another family, such as an
    // integer range on a float range.
    const Case cases[] = {
        {"string of 256", PropertyValue(std::string(256, 'x')), 23, ErrorCode::PropertySetFailed,
         "Strings longer than 255 bytes are not supported", 2},
        {"area float on rect", areaFloat, 38, ErrorCode::SdkNotYetImplemented,
         "SetPropertyValue: Unsupported AreaFloat type", 38},
        {"color on area", Tagged(Tag::ColorARGB), 34, ErrorCode::SdkNotYetImplemented,
         "SetPropertyValue: Unsupported color type", 34},
        {"range on float range", Tagged(Tag::RangeInt), 72, ErrorCode::SdkNotYetImplemented,
         "SetPropertyValue: Unsupported range type", 72},
        {"float range on int range", Tagged(Tag::RangeFloat), 70, ErrorCode::SdkNotYetImplemented,
         "SetPropertyValue: Unsupported rangeFloat type", 70},
        {"none", PropertyValue(), 5, ErrorCode::PropertyConversionFailed, "", 2},
        {"tag 10", Tagged(static_cast<Tag>(10)), 5, ErrorCode::PropertyConversionFailed, "", 2},
        {"tag 22", Tagged(static_cast<Tag>(22)), 5, ErrorCode::PropertyConversionFailed, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error object is shared by all conversions. Filling it with a success and another
        // text first proves that the code and message found afterwards were set by this row and
        // not left by the one before.
        AmbrelError::Error(ErrorCode::Success, "earlier", "Earlier");
        Vyx::VyxValue out(Vyx::kValueType_U8, "\x55", 1);
        EXPECT_EQ(VyxLibTypeConverter::ToVyxValue(c.value, out, static_cast<Vyx::EnumValueType>(c.target)), c.code);
        EXPECT_EQ(AmbrelError::mErrorObject.mCode, c.code);
        EXPECT_EQ(AmbrelError::mErrorObject.mMessage, c.text);
        EXPECT_EQ(out.GetType(), c.typeAfter);
    }
    const std::vector<TraceLine> lines = capture.Take();
    ASSERT_FALSE(lines.empty());
    // The string row runs first, so its trace is the first line captured. Later lines are not
    // compared here, which leaves the other rows free to trace as well.
    EXPECT_EQ(lines[0], (TraceLine{1, "VYX strings cannot be longer than 255 bytes (not counting termination character)"}));
}

// Tells how narrow types are widened. Signed ones extend the sign, so the byte FE gives -2, and
// unsigned ones fill with zeros, so the same byte gives 254.
TEST(FromVyxValue, EveryProtocolTypeGivesItsTagAndValue)
{
    struct Case {
        unsigned type;
        Bytes bytes;
        Tag tag;
        std::int64_t integer;
        double floating;
        const char* text;
    };
    // The u64 row expects -2 because mInteger is signed and receives the same 64 bits. A 32-bit
    // time is unsigned, so FE FF FF FF gives 4294967294, while the 64-bit time gives -2. The bool
    // keeps its raw 2 on reading, although writing reduces a nonzero value to 1.
    const Case cases[] = {
        {1, {0xFE}, Tag::Int32, -2, 0, ""},
        {3, {0xFE, 0xFF}, Tag::Int32, -2, 0, ""},
        {5, {0xFE, 0xFF, 0xFF, 0xFF}, Tag::Int32, -2, 0, ""},
        // Longer than the type's size: the type's own bytes count.
        {5, {0xFE, 0xFF, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44}, Tag::Int32, -2, 0, ""},
        {2, {0xFE}, Tag::UInt32, 0xFE, 0, ""},
        {4, {0xFE, 0xFF}, Tag::UInt32, 0xFFFE, 0, ""},
        {6, {0xFE, 0xFF, 0xFF, 0xFF}, Tag::UInt32, 0xFFFFFFFE, 0, ""},
        {7, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Tag::Int64, -2, 0, ""},
        {8, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Tag::UInt64, -2, 0, ""},
        {9, {0x00, 0x00, 0x00, 0x3F}, Tag::Float64, 0, 0.5, ""},
        {10, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, Tag::Float64, 0, 0.5, ""},
        {11, {7, 0, 0, 0}, Tag::Enum, 7, 0, ""},
        {12, {2}, Tag::Bool, 2, 0, ""},
        {13, {0xFE, 0xFF, 0xFF, 0xFF}, Tag::Time, 0xFFFFFFFE, 0, ""},
        {14, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Tag::Time, -2, 0, ""},
        {20, {'A', 'u', 't', 'o'}, Tag::String, 0, 0, "Auto"},
        {21, Padded({'I', 'S', 'O'}, 32), Tag::String, 0, 0, "ISO"},
        {22, Padded({}, 80), Tag::String, 0, 0, ""},
        {23, Padded({'a', 0, 'b'}, 256), Tag::String, 0, 0, nullptr}, // checked below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        PropertyValue out;
        // A marker that shows whether the text member was written: string types must replace it,
        // even with an empty text, and the others must leave it.
        out.mText = "before";
        ASSERT_EQ(VyxLibTypeConverter::FromVyxValue(Protocol(c.type, c.bytes), out), ErrorCode::Success);
        EXPECT_EQ(out.mType, c.tag);
        EXPECT_EQ(out.mInteger, c.integer);
        EXPECT_EQ(out.mFloat, c.floating);
        // A null text marks the row whose content has a zero byte in the middle. A plain C string
        // cannot express that, so its comparison is made after the loop.
        if (c.tag == Tag::String && c.text != nullptr) {
            EXPECT_EQ(out.mText, c.text);
        } else if (c.tag != Tag::String) {
            EXPECT_EQ(out.mText, "before") << "other members are left as they were";
        }
    }
    PropertyValue embedded;
    VyxLibTypeConverter::FromVyxValue(Protocol(23, Padded({'a', 0, 'b'}, 256)), embedded);
    // The length is given because the constructor would otherwise stop at the first zero and yield
    // "a". Of the 256 bytes read, the trailing zeros are dropped and the inner one is kept, which
    // leaves three characters.
    EXPECT_EQ(embedded.mText, std::string("a\0b", 3));
}

// Guards the members next to the integer: data longer than the integer must not run on into them.
TEST(FromVyxValue, AnEnumerationLongerThanEightBytesFillsOnlyTheInteger)
{
    PropertyValue out;
    out.mFloat = 2.5;
    // Minus one has all bits set, so reading 7 afterwards proves that the upper half of the
    // integer was overwritten too and not just its low four bytes.
    out.mInteger = -1;
    // The first eight bytes hold 7, lowest byte first. The last four are distinct and nonzero, so
    // that they would be noticed if they were copied into mFloat.
    const Bytes twelve = {7, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    ASSERT_EQ(VyxLibTypeConverter::FromVyxValue(Protocol(11, twelve), out), ErrorCode::Success);
    EXPECT_EQ(out.mType, Tag::Enum);
    EXPECT_EQ(out.mInteger, 7);
    EXPECT_EQ(out.mFloat, 2.5);
}

TEST(FromVyxValue, RecordTypesAndTheirReaders)
{
    TraceCapture capture;
    // Builds an expected value from the defaults, the tag and the one member a row sets.
    // Everything else stays at its default, which SameMembers then demands of the converted value.
    auto with = [](Tag tag, auto set) {
        PropertyValue value;
        value.mType = tag;
        set(value);
        return value;
    };
    struct Case {
        unsigned type;
        Bytes bytes;
        PropertyValue expected;
    };
    // Types 70 and 71 carry the same bytes but differ in sign: FF FF FF FF is a minimum of -1 for
    // the first and 4294967295 for the second. The type 53 colour has three floats and no alpha,
    // and the reader supplies an alpha of 1.0.
    const Case cases[] = {
        {30, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, with(Tag::Point, [](PropertyValue& v) { v.mPoint = {1, -1}; })},
        {34, {0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}, with(Tag::AreaInt, [](PropertyValue& v) { v.mArea = {640, 480}; })},
        {36, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}, with(Tag::AreaFloat, [](PropertyValue& v) { v.mAreaFloat = {1.0, 2.0}; })},
        {38, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0},
         with(Tag::Rect, [](PropertyValue& v) { v.mRect = {{1, 2}, {3, 4}}; })},
        {53, {0, 0, 0, 0x3F, 0, 0, 0x80, 0x3E, 0, 0, 0, 0x40},
         with(Tag::ColorARGB, [](PropertyValue& v) { v.mColor = {1.0, 0.5, 0.25, 2.0}; })},
        {70, {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}, with(Tag::RangeInt, [](PropertyValue& v) { v.mRange = {-1, 5}; })},
        {71, {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0},
         with(Tag::RangeInt, [](PropertyValue& v) { v.mRange = {0xFFFFFFFF, 5}; })},
        {72, {0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F}, with(Tag::RangeFloat, [](PropertyValue& v) { v.mRangeFloat = {0.5, 1.0}; })},
        {73, Padded({0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 16),
         with(Tag::RangeFloat, [](PropertyValue& v) { v.mRangeFloat = {0.5, 0.0}; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        PropertyValue out;
        ASSERT_EQ(VyxLibTypeConverter::FromVyxValue(Protocol(c.type, c.bytes), out), ErrorCode::Success);
        EXPECT_TRUE(SameMembers(out, c.expected)) << out.ToString() << " / " << c.expected.ToString();
    }
    // The supported types convert without a trace. Take also empties the store, so the refusals
    // below start from a clean list.
    EXPECT_TRUE(capture.Take().empty());

    // The readers refuse other types with a trace and zeros; a value without its bytes reads zeros.
    EXPECT_EQ(VyxLibTypeConverter::ToValueRect(Protocol(30, Bytes(8, 1))).area.height, 0);
    // The data is filled with ones, so a zero result can come from the refusal alone and not from
    // the bytes.
    EXPECT_EQ(VyxLibTypeConverter::ToValuePoint(Protocol(38, Bytes(16, 1))).x, 0);
    EXPECT_EQ(VyxLibTypeConverter::ToValueArea(Protocol(36, Bytes(8, 1))).width, 0);
    EXPECT_EQ(VyxLibTypeConverter::ToValueAreaFloat(Protocol(34, Bytes(8, 1))).width, 0.0);
    EXPECT_EQ(VyxLibTypeConverter::ToValueRange(Protocol(72, Bytes(8, 1))).max, 0);
    EXPECT_EQ(VyxLibTypeConverter::ToValueRangeFloat(Protocol(70, Bytes(8, 1))).max, 0.0);
    EXPECT_EQ(VyxLibTypeConverter::ToValueColorFloat(Protocol(58, Bytes(16, 1))).a, 0.0);
    const std::vector<TraceLine> refused = capture.Take();
    // The lists are compared whole, so the order must follow the calls above. The fourth line
    // belongs to the float area reader, whose message names ValueArea just as the integer reader's
    // does.
    const std::vector<TraceLine> expected = {
        {1, "Cannot convert type 30 to a ValueRect object"},    {1, "Cannot convert type 38 to a ValuePoint object"},
        {1, "Cannot convert type 36 to a ValueArea object"},    {1, "Cannot convert type 34 to a ValueArea object"},
        {1, "Cannot convert type 72 to a ValueRange object"},   {1, "Cannot convert type 70 to a ValueRangeFloat object"},
        {1, "Cannot convert VYX type 58 to ValueColorFloat!"},
    };
    EXPECT_EQ(refused, expected);
    // The type is right but no data was set: the result is zeros and no trace. The silence is
    // checked too, because a line left here would appear in the next Take and break that
    // comparison.
    EXPECT_EQ(VyxLibTypeConverter::ToValueRect(Vyx::VyxValue(Vyx::kValueType_Rect_I32)).area.height, 0);

    // Called directly, the colour reader accepts three doubles, adds an alpha of 1.0 and notes the
    // type at level 4. FromVyxValue itself refuses type 54, as the next test shows.
    const Ovrel::Ambrel::ValueColorFloat wide =
        VyxLibTypeConverter::ToValueColorFloat(Protocol(54, Padded({0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 24)));
    EXPECT_EQ(wide.a, 1.0);
    EXPECT_EQ(wide.r, 0.5);
    EXPECT_EQ(capture.Take(), (std::vector<TraceLine>{{4, "VYX Type converter got ColorRGB_F64 type from VYX layer!"}}));
}

// A refusal resets the tag to None but does not touch the integer, so callers must look at the tag
// or the returned code before using a member.
TEST(FromVyxValue, TypesWithoutAPublicFormAreRefused)
{
    TraceCapture capture;
    // The 32 bytes given to each type are enough for four doubles, so the refusal is due to the
    // type and not to missing data.
    for (unsigned type : {0u, 31u, 37u, 54u, 58u, 59u, 200u}) {
        SCOPED_TRACE(type);
        PropertyValue out(5);
        EXPECT_EQ(VyxLibTypeConverter::FromVyxValue(Protocol(type, Bytes(32, 1)), out),
                  ErrorCode::PropertyConversionFailed);
        EXPECT_EQ(out.mType, Tag::None);
        EXPECT_EQ(out.mInteger, 5);
        EXPECT_EQ(AmbrelError::mErrorObject.mMessage, "Cannot convert VYX subsystem property value type");
        // Taken inside the loop, so that the first line belongs to the current type and not to an
        // earlier one.
        const std::vector<TraceLine> lines = capture.Take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], (TraceLine{2, "VyxLibTypeConverter: Unhandled source-type: " + std::to_string(type) + "\n"}));
    }
}

TEST(FromVyxPropertyValue, TheCamerasTextOrOneMadeFromTheValue)
{
    struct Case {
        const char* name;
        Vyx::DeviceControl::PropertyValue record;
        const char* display;
    };
    // The first row has an all-zero rectangle and a camera text, and the text wins. In the made
    // texts the height comes before the width: 0x012C is 300 and 0xC8 is 200, which gives h=200
    // w=300. Whole floating numbers are written without decimals, so 1.0 appears as 1.
    const Case cases[] = {
        {"camera text", Record(38, Bytes(16, 0), "Full frame"), "Full frame"},
        {"rect", Record(38, {10, 0, 0, 0, 20, 0, 0, 0, 0x2C, 0x01, 0, 0, 0xC8, 0, 0, 0}), "[x=10 y=20 h=200 w=300]"},
        {"point", Record(30, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "[x=1 y=-1]"},
        {"area", Record(34, {0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}), "[h=480 w=640]"},
        {"area float", Record(36, {0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F}), "[h=1 w=0.5]"},
        {"colour", Record(53, {0, 0, 0, 0x3F, 0, 0, 0x80, 0x3E, 0, 0, 0, 0x40}), "[a=1 r=0.5 g=0.25 b=2]"},
        {"range", Record(70, {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}), "[min=-1 max=5]"},
        {"range float", Record(72, {0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F}), "[min=0.5 max=1]"},
        {"integer", Record(5, {5, 0, 0, 0}), ""},
        {"integer with text", Record(5, {5, 0, 0, 0}, "five"), "five"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyValue out;
        // An old text must not survive. A plain integer has no made text, so without a camera text
        // the member has to end up empty.
        out.mDisplayText = "stale";
        ASSERT_EQ(VyxLibTypeConverter::FromVyxPropertyValue(c.record, out, true), ErrorCode::Success);
        EXPECT_EQ(out.mDisplayText, c.display);
    }

    // The longest text any value makes still fits the 63 characters.
    PropertyValue out;
    // The lowest 32-bit integer, -2147483648, takes eleven characters, the most an integer here
    // can need. Four of them with labels, spaces and brackets come to 57 characters.
    const Bytes lowest = {0x00, 0x00, 0x00, 0x80};
    Bytes four;
    for (int i = 0; i < 4; ++i) {
        four.insert(four.end(), lowest.begin(), lowest.end());
    }
    ASSERT_EQ(VyxLibTypeConverter::FromVyxPropertyValue(Record(38, four), out, false), ErrorCode::Success);
    EXPECT_EQ(out.mDisplayText, "[x=-2147483648 y=-2147483648 h=-2147483648 w=-2147483648]");

    // Untyped: skipped (out unchanged) or refused.
    PropertyValue untouched(9);
    // The last argument decides what an untyped record means: true reports success and skips it,
    // false makes it an error.
    EXPECT_EQ(VyxLibTypeConverter::FromVyxPropertyValue(Record(0, {}), untouched, true), ErrorCode::Success);
    EXPECT_EQ(untouched, PropertyValue(9));
    EXPECT_EQ(VyxLibTypeConverter::FromVyxPropertyValue(Record(0, {}), untouched, false),
              ErrorCode::PropertyConversionFailed);
}

// Reuses one output for three calls, so the second also proves that the valid mark is set again
// after an earlier range had cleared it.
TEST(FromVyxRange, AnUntypedLimitGivesARangeThatIsNotValid)
{
    Ovrel::Ambrel::PropertyRange out;
    // An untyped limit is no error: the call succeeds, and mValid is what tells the caller that
    // there is no range to use.
    EXPECT_EQ(VyxLibTypeConverter::FromVyxRange(Record(5, {0, 0, 0, 0}), Record(0, {}), out), ErrorCode::Success);
    EXPECT_FALSE(out.mValid);
    EXPECT_EQ(VyxLibTypeConverter::FromVyxRange(Record(5, {0, 0, 0, 0}), Record(5, {100, 0, 0, 0}), out),
              ErrorCode::Success);
    EXPECT_TRUE(out.mValid);
    EXPECT_EQ(out.ToString(), "(0, 100)");
    // A limit with a type but no public form, here 37, is different from an untyped one: its
    // conversion error is passed on to the caller.
    EXPECT_EQ(VyxLibTypeConverter::FromVyxRange(Record(37, Bytes(16, 0)), Record(5, {1, 0, 0, 0}), out),
              ErrorCode::PropertyConversionFailed);
}

TEST(TypeConverterHelpers, UserLevelsTrailingNulsAndRecordCopies)
{
    TraceCapture capture;
    using Level = Vyx::DeviceControlProtocol::EnumPropertyUserLevel;
    // Level 0 is mapped to 5, while 10, 11 and 20 keep their numbers. An unknown level such as 30
    // gives 0 and a trace.
    EXPECT_EQ(VyxLibTypeConverter::ToUserLevel(static_cast<Level>(0)), 5);
    EXPECT_EQ(VyxLibTypeConverter::ToUserLevel(static_cast<Level>(10)), 10);
    EXPECT_EQ(VyxLibTypeConverter::ToUserLevel(static_cast<Level>(11)), 11);
    EXPECT_EQ(VyxLibTypeConverter::ToUserLevel(static_cast<Level>(20)), 20);
    EXPECT_TRUE(capture.Take().empty());
    EXPECT_EQ(VyxLibTypeConverter::ToUserLevel(static_cast<Level>(30)), 0);
    EXPECT_EQ(capture.Take(), (std::vector<TraceLine>{{1, "Un-supported VYX UserLevel (30) for property"}}));

    // The explicit lengths keep the zeros inside the strings. Zeros are removed from the end until
    // another character is met, so a text of nothing but zeros becomes empty and a zero in the
    // middle stays.
    EXPECT_EQ(VyxLibTypeConverter::WithoutZeroPostfix(std::string("abc\0\0", 5)), "abc");
    EXPECT_EQ(VyxLibTypeConverter::WithoutZeroPostfix(std::string("\0\0", 2)), "");
    EXPECT_EQ(VyxLibTypeConverter::WithoutZeroPostfix(std::string("a\0b\0", 4)), std::string("a\0b", 3));

    const Vyx::VyxRect<int> rect = VyxLibTypeConverter::ToVyxRect({{1, 2}, {3, 4}});
    // Gives each field its own decimal digit: 1 + 20 + 300 + 4000 is 4321. Any two fields swapped
    // would give another number, so one comparison covers all four.
    EXPECT_EQ(rect.x + rect.y * 10 + rect.width * 100 + rect.height * 1000, 4321);
    const Vyx::VyxPoint<int> point = VyxLibTypeConverter::ToVyxPoint({5, -6});
    EXPECT_EQ(point.y, -6);
    const Ovrel::Ambrel::ValueRect crop = VyxLibTypeConverter::ToValueRect(Vyx::VyxRect<unsigned>{1, 2, 640, 480});
    EXPECT_EQ(crop.area.width, 640);
    // The source has no alpha, so the reader fills in 1.0, as it does for protocol values.
    const Ovrel::Ambrel::ValueColorFloat colour = VyxLibTypeConverter::ToValueColorFloat(Vyx::VyxColorRGB<float>{0.5f, 1, 2});
    EXPECT_EQ(colour.a, 1.0);
    EXPECT_EQ(colour.r, 0.5);
}
