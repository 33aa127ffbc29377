// The public property values, ranges and specifications: text forms, comparison, and the copies
// of the C-level records.
#include "TraceCapture.h"

#include "Ambrel/AbiObjects.h"
#include "Ambrel/DefaultFactory.h"
#include "Ambrel/PropertyValue.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

using namespace Ovrel::Ambrel;
using Tag = PropertyValueType;

namespace {

// The tag is set by number, so values the library does not handle can be built too. The other
// members keep their defaults until the caller fills the one that belongs to the tag.
PropertyValue Tagged(unsigned tag)
{
    PropertyValue value;
    value.mType = static_cast<Tag>(tag);
    return value;
}

// This goes through the stream operator, so the tests can hold it against ToString.
template <typename T>
std::string Printed(const T& object)
{
    std::ostringstream stream;
    stream << object;
    return stream.str();
}

} // namespace

TEST(PropertyValueText, EveryTagHasItsTypeTextAndValueForm)
{
    struct Case {
        const char* name;
        PropertyValue value;
        const char* expected; // ToString
    };
    PropertyValue areaInt = Tagged(11);
    areaInt.mArea = {640, -480};
    PropertyValue areaFloat = Tagged(12);
    areaFloat.mAreaFloat = {1.5, 0.25};
    PropertyValue rect = Tagged(13);
    rect.mRect = {{1, -2}, {3, 4}};
    PropertyValue argb = Tagged(18);
    // The order is alpha, red, green, blue, as the expected text shows with A: 1 and B: 0.125.
    argb.mColor = {1.0, 0.5, 0.25, 0.125};
    PropertyValue rangeInt = Tagged(19);
    // The upper limit does not fit in 32 bits, so a narrowed range would print a wrong number.
    rangeInt.mRange = {-5, 5000000000};
    PropertyValue rangeFloat = Tagged(20);
    rangeFloat.mRangeFloat = {0.1, 1e6};
    PropertyValue time = Tagged(21);
    // A time is printed as an unsigned 64-bit number, so -1 appears as 18446744073709551615.
    time.mInteger = -1;
    PropertyValue boolean = Tagged(1);
    // Any nonzero integer counts as true, not just 1.
    boolean.mInteger = 7;
    PropertyValue point = Tagged(9);
    // The point is filled in, yet its tag has no text form and prints a question mark. With a
    // display text, as in the next value, that text is shown while the type stays unknown.
    point.mPoint = {3, 4};
    PropertyValue pointWithText = point;
    pointWithText.mDisplayText = "[x=3 y=4]";
    PropertyValue rgb = Tagged(16);
    PropertyValue intWithText(5);
    intWithText.mDisplayText = "five";
    // The L and UL literals select the 64-bit constructors, which relies on long being 64 bits
    // wide. Floating values print with the stream's default six significant digits, hence 1e+06
    // for a million.
    const Case cases[] = {
        {"none", PropertyValue(), "((Unknown)) ?"},
        {"bool true", boolean, "(Bool) True"},
        {"bool false", Tagged(1), "(Bool) False"},
        {"int -1", PropertyValue(-1), "(Int32) -1"},
        {"uint max", PropertyValue(4294967295u), "(UInt32) 4294967295"},
        {"int64", PropertyValue(-5000000000L), "(Int64) -5000000000"},
        {"uint64", PropertyValue(18446744073709551615UL), "(UInt64) 18446744073709551615"},
        {"float", PropertyValue(0.1), "(Float64) 0.1"},
        {"float million", PropertyValue(1000000.0), "(Float64) 1e+06"},
        {"string", PropertyValue("Auto"), "(String) Auto"},
        {"enum", PropertyValue::CreateEnum(7), "(Enum) 7"},
        {"point", point, "((Unknown)) ?"},
        {"point with text", pointWithText, "((Unknown)) [x=3 y=4]"},
        {"area", areaInt, "(Area(Int)) { W: 640, H: -480 }"},
        {"area float", areaFloat, "(Area(Float)) { W: 1.5, H: 0.25 }"},
        {"rect", rect, "(Rect) { X: 1, Y: -2, W: 3, H: 4 }"},
        {"rgb", rgb, "((Unknown)) ?"},
        {"argb", argb, "(ARGB(Float)) { A: 1, R: 0.5, G: 0.25, B: 0.125 }"},
        {"range", rangeInt, "(Range(Int))  { min: -5, max: 5000000000 }"},
        {"range float", rangeFloat, "(Range(Float))  { min: 0.1, max: 1e+06 }"},
        {"time", time, "(Time) 18446744073709551615"},
        {"tag 10", Tagged(10), "((Unknown)) ?"},
        {"tag 22", Tagged(22), "((Unknown)) ?"},
        {"display text wins", intWithText, "(Int32) five"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.ToString(), c.expected);
        // ToString and the stream operator must give the same text for each case.
        EXPECT_EQ(Printed(c.value), c.expected);
    }
}

TEST(PropertyValueText, ConstructorsSetTagAndIntegerWidths)
{
    // A negative int is sign-extended into the 64-bit member, so it reads back as -1 at full
    // width, while its low 32 bits read as unsigned give 4294967295.
    const PropertyValue minusOne(-1);
    EXPECT_EQ(minusOne.mType, Tag::Int32);
    EXPECT_EQ(minusOne.IntegerAsI64(), -1);
    EXPECT_EQ(minusOne.IntegerAsU32(), 4294967295u);
    // An unsigned value is widened with zeros, so it stays 4294967295 at full width and becomes -1
    // only when its low 32 bits are read as signed.
    const PropertyValue big(4294967295u);
    EXPECT_EQ(big.IntegerAsI64(), 4294967295);
    EXPECT_EQ(big.IntegerAsI32(), -1);
    EXPECT_EQ(PropertyValue(std::string("abc")).mText, "abc");
    // Enum values are widened as unsigned too, so a set top bit does not make them negative.
    EXPECT_EQ(PropertyValue::CreateEnum(4294967295u).IntegerAsI64(), 4294967295);
    // A null text is refused with an exception and not turned into an empty string.
    EXPECT_THROW(PropertyValue(static_cast<const char*>(nullptr)), std::logic_error);
}

TEST(PropertyValueCompare, EachTagComparesItsOwnMembers)
{
    struct Case {
        const char* name;
        PropertyValue a;
        PropertyValue b;
        bool equal;
    };
    auto areaFloat = [](double w, double h) {
        PropertyValue v = Tagged(12);
        v.mAreaFloat = {w, h};
        return v;
    };
    auto rangeFloat = [](double min, double max) {
        PropertyValue v = Tagged(20);
        v.mRangeFloat = {min, max};
        return v;
    };
    // Only the first and the last member vary, x in the point and the height in the area; the rest
    // stay fixed.
    auto rect = [](int x, int h) {
        PropertyValue v = Tagged(13);
        v.mRect = {{x, 2}, {3, h}};
        return v;
    };
    auto argb = [](double a) {
        PropertyValue v = Tagged(18);
        v.mColor = {a, 0.5, 0.5, 0.5};
        return v;
    };
    // The number is 2^32 + 5. Its low 32 bits are 5, so as an Int32 it equals 5, while the Int64
    // with the same bits further down does not.
    PropertyValue int32High = PropertyValue(5);
    int32High.mInteger = 0x100000005;
    PropertyValue withText(5);
    withText.mDisplayText = "five";
    PropertyValue int64High(5L);
    int64High.mInteger = 0x100000005;
    // Areas and ranges of floats are compared with a tolerance: a difference of 0.0009 passes and
    // 0.002 does not. Plain floats and colours are compared exactly, so even 1e-12 or 0.000001
    // makes them unequal.
    const Case cases[] = {
        {"different tags", PropertyValue(5), PropertyValue(5u), false},
        {"int32 low bits only", PropertyValue(5), int32High, true},
        {"int64 all bits", PropertyValue(5L), int64High, false},
        {"display text ignored", PropertyValue(5), withText, true},
        {"float exact", PropertyValue(1.0), PropertyValue(1.0 + 1e-12), false},
        {"float same", PropertyValue(0.5), PropertyValue(0.5), true},
        {"string", PropertyValue("a"), PropertyValue("a"), true},
        {"string differs", PropertyValue("a"), PropertyValue("b"), false},
        {"enum", PropertyValue::CreateEnum(3), PropertyValue::CreateEnum(3), true},
        {"area float within", areaFloat(1.0, 2.0), areaFloat(1.0009, 2.0), true},
        {"area float beyond", areaFloat(1.0, 2.0), areaFloat(1.002, 2.0), false},
        {"range float within", rangeFloat(0.0, 1.0), rangeFloat(0.0005, 0.9995), true},
        {"range float beyond", rangeFloat(0.0, 1.0), rangeFloat(0.0, 1.002), false},
        {"rect same", rect(1, 4), rect(1, 4), true},
        {"rect height", rect(1, 4), rect(1, 5), false},
        {"argb exact", argb(1.0), argb(1.0), true},
        {"argb alpha", argb(1.0), argb(0.999999), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Inequality is checked for each pair as well, so the two operators cannot drift apart.
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
    // These tags have no comparison. Even a value set against one just like it throws, and so does
    // the inequality, so a caller gets no answer for such tags. The cast to void only discards the
    // unused result.
    for (unsigned tag : {0u, 9u, 10u, 14u, 15u, 16u, 17u, 22u, 1000u}) {
        SCOPED_TRACE(tag);
        EXPECT_THROW((void)(Tagged(tag) == Tagged(tag)), std::logic_error);
        EXPECT_THROW((void)(Tagged(tag) != Tagged(tag)), std::logic_error);
    }
}

TEST(PropertyValueText, RangesAndRecordsPrint)
{
    // A new range is not valid and prints a dash whatever its limits hold. Once valid, it prints
    // both limits without their type names.
    PropertyRange range;
    EXPECT_EQ(range.ToString(), "-");
    range.mValid = true;
    range.mMin = PropertyValue(0);
    range.mMax = PropertyValue(100);
    EXPECT_EQ(range.ToString(), "(0, 100)");
    EXPECT_EQ(Printed(range), "(0, 100)");
    EXPECT_EQ(Printed(ValueRect{{1, 2}, {3, 4}}), "{ ( 1 , 2 ) , ( 3 , 4 ) }");
    EXPECT_EQ(Printed(ValuePoint{-1, 2}), "( -1 , 2 )");
    EXPECT_EQ(Printed(ValueArea{5, 6}), "( 5 , 6 )");
    EXPECT_EQ(Printed(Version{3, 1, 8}), "3.1.8");
    EXPECT_EQ(PrintBoolean(true), "True");
    EXPECT_EQ(PrintBoolean(false), "False");
}

TEST(PropertySpecificationText, LabelledLinesThenTheValueListColumn)
{
    PropertySpecification spec;
    // Defaults, an empty list.
    std::string text = spec.ToString();
    // Labels are padded to 18 characters, the length of the longest one with its space, "Refresh
    // Required: ". The default id has all 32 bits set. The value line leaves out the type, which
    // has its own line, while the default line shows both.
    EXPECT_EQ(text,
              "PropertySpecification:"
              "\n  ID:               4294967295"
              "\n  Name/String:      "
              "\n  Value:            ?"
              "\n  Type:             (Unknown)"
              "\n  Group:            "
              "\n  Read Only:        False"
              "\n  Description:      "
              "\n  Enabled:          True"
              "\n  User Level:       0"
              "\n  Select Only:      False"
              "\n  DisplayAsHex:     False"
              "\n  Refresh Required: False"
              "\n  Unit:             "
              "\n  Display Index:    0"
              "\n  Default:          ((Unknown)) ?"
              "\n  Range:            -"
              "\n  ValueList:        0 entries");

    spec.mValueList = {PropertyValue(-7)};
    text = spec.ToString();
    // The entry text "(Int32) -7" has 10 characters and is padded to the minimum column of 25, so
    // 15 spaces follow before the integer in parentheses. A single entry is also announced in the
    // singular.
    const std::string one = "\n  ValueList:        1 entry {\n\t* (Int32) -7" + std::string(25 - 10, ' ') + " ( -7 )\n }";
    // This guards the subtraction below: the sizes are unsigned, so a text that is too short would
    // wrap round to a huge offset.
    ASSERT_GE(text.size(), one.size());
    EXPECT_EQ(text.substr(text.size() - one.size()), one);

    // The column is as wide as the longest entry when that exceeds 25; doubles and texts print 0.
    spec.mValueList = {PropertyValue("a very long value text that is wide"), PropertyValue(2.5)};
    text = spec.ToString();
    const std::string longest = "(String) a very long value text that is wide";
    // The longest entry has 44 characters and sets the column. "(Float64) 2.5" has 13, so it gets
    // 31 spaces of padding, and the longest entry gets none beyond the separator.
    const std::string two = "\n  ValueList:        2 entries {\n\t* " + longest + " ( 0 )\n\t* (Float64) 2.5" +
                            std::string(longest.size() - 13, ' ') + " ( 0 )\n }";
    ASSERT_GE(text.size(), two.size());
    EXPECT_EQ(text.substr(text.size() - two.size()), two);
}

TEST(PropertyValueFromCType, CopiesTheMemberOfTheTagAndBothTexts)
{
    TraceCapture capture;
    Ovrel::AmbrelC::DefaultFactory* factory = new Ovrel::AmbrelC::DefaultFactory;
    Ovrel::AmbrelC::IString* text = factory->NewString();
    Ovrel::AmbrelC::IString* display = factory->NewString();
    // The length is passed explicitly and covers the zero byte in the middle, so the five bytes
    // show whether the copy goes by length or stops at the zero.
    text->AssignData("te\0xt", 5);
    display->AssignData("shown", 5);

    Ovrel::AmbrelC::PropertyValue c;
    c.mType = Tag::Rect;
    c.mRect = {{1, 2}, {3, 4}};
    c.mInteger = 99; // not the member of the tag
    c.mDisplayText = display;
    PropertyValue v = CreatePropertyValueFromCType(c);
    EXPECT_EQ(v.mType, Tag::Rect);
    EXPECT_EQ(v.mRect.area.height, 4);
    // The 99 is left behind: only the member that belongs to the tag is converted, and the others
    // keep their defaults.
    EXPECT_EQ(v.mInteger, 0);
    EXPECT_EQ(v.mDisplayText, "shown");
    EXPECT_TRUE(capture.Take().empty());

    // An unhandled tag is kept and traced; texts present are still copied.
    c = Ovrel::AmbrelC::PropertyValue();
    // The whole record was reset first, so the rectangle and the 99 of the earlier case cannot
    // affect this one.
    c.mType = static_cast<Tag>(10);
    c.mText = text;
    c.mDisplayText = display;
    v = CreatePropertyValueFromCType(c);
    EXPECT_EQ(static_cast<unsigned>(v.mType), 10u);
    // The expected string is built with its length, because the literal alone would end at the
    // zero byte. The text is copied although the tag is not String.
    EXPECT_EQ(v.mText, std::string("te\0xt", 5));
    EXPECT_EQ(v.mDisplayText, "shown");
    std::vector<TraceLine> lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (TraceLine{2, "TypesConversion: Unhandled property-type: 10\n"}));

    c = Ovrel::AmbrelC::PropertyValue();
    // A string tag without a string object still gives a usable value with empty text; the missing
    // object is only traced.
    c.mType = Tag::String;
    v = CreatePropertyValueFromCType(c);
    EXPECT_EQ(v.mType, Tag::String);
    EXPECT_EQ(v.mText, "");
    lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (TraceLine{2, "TypesConversion: Unexpected missing string for string-property-type\n"}));

    // The conversions did not take these strings over, so each is deleted here exactly once,
    // through its own Delete.
    text->Delete();
    display->Delete();
    factory->Delete();
}

TEST(PropertyValueFromCType, ASpecificationCopiesEveryMemberAndSkipsNullListEntries)
{
    Ovrel::AmbrelC::DefaultFactory* factory = new Ovrel::AmbrelC::DefaultFactory;
    Ovrel::AmbrelC::IString* name = factory->NewString();
    name->AssignData("ISO", 3);
    Ovrel::AmbrelC::Vector<Ovrel::AmbrelC::PropertyValue> list;
    Ovrel::AmbrelC::PropertyValue entry;
    entry.mType = Tag::Enum;
    entry.mInteger = 2;
    list.Add(entry);
    // The list stored a copy of the entry, so changing the variable now does not alter the element
    // already added; the first converted entry is still 2.
    entry.mInteger = 3;
    list.Add(entry);

    Ovrel::AmbrelC::PropertySpecification c;
    c.mId = 0x1003;
    // At this point the entry holds 3, which is why the converted value is compared with enum 3
    // below.
    c.mValue = entry;
    c.mName = name;
    // The flags and numbers from here on differ from the defaults of the public specification, so
    // a member that was not copied would show.
    c.mReadOnly = true;
    c.mEnabled = false;
    c.mUserLevel = 10;
    c.mSelectOnly = true;
    c.mDisplayAsHex = true;
    c.mRefreshRequired = true;
    c.mDisplayIndex = 4;
    c.mRange.mValid = true;
    // The lower limit gets only its type and keeps the integer 0, which gives the "(0, 9)"
    // expected below.
    c.mRange.mMin.mType = Tag::Int32;
    c.mRange.mMax.mType = Tag::Int32;
    c.mRange.mMax.mInteger = 9;
    // The record only points to the list, so the list must outlive the conversion. The result
    // holds its own copies.
    c.mValueList = &list;
    const PropertySpecification spec = CreatePropertySpecificationFromCType(c);
    EXPECT_EQ(spec.mId, 0x1003u);
    EXPECT_EQ(spec.mName, "ISO");
    // No group string was set in the record, and a missing string converts to empty text.
    EXPECT_EQ(spec.mGroup, "");
    EXPECT_TRUE(spec.mReadOnly);
    EXPECT_FALSE(spec.mEnabled);
    EXPECT_EQ(spec.mUserLevel, 10);
    EXPECT_TRUE(spec.mSelectOnly && spec.mDisplayAsHex && spec.mRefreshRequired);
    EXPECT_EQ(spec.mDisplayIndex, 4u);
    EXPECT_EQ(spec.mValue, PropertyValue::CreateEnum(3));
    EXPECT_EQ(spec.mRange.ToString(), "(0, 9)");
    ASSERT_EQ(spec.mValueList.size(), 2u);
    EXPECT_EQ(spec.mValueList[0], PropertyValue::CreateEnum(2));

    // A range that is not valid converts no limit.
    c.mRange.mValid = false;
    c.mValueList = nullptr;
    const PropertySpecification bare = CreatePropertySpecificationFromCType(c);
    EXPECT_FALSE(bare.mRange.mValid);
    // The record's upper limit still holds an Int32 of 9, so the tag None shows that the limit was
    // skipped and not merely marked invalid.
    EXPECT_EQ(bare.mRange.mMax.mType, Tag::None);
    // A null list pointer converts to an empty list.
    EXPECT_TRUE(bare.mValueList.empty());

    name->Delete();
    factory->Delete();
}
