// Camera property values, ranges and specifications as the public interface hands them to the
// application, with their text forms. Plain value classes: each object is used by one thread at a time.
#pragma once

#include "Ambrel/Export.h"
#include "Ambrel/ValueRecords.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Ovrel {
namespace AmbrelC {
struct PropertyValue;
struct PropertyRange;
struct PropertySpecification;
} // namespace AmbrelC

namespace Ambrel {

// The type tag of a value; the same numbers at the C-level boundary. 10, 14, 15 and 17 are never
// produced; a tag may hold any number, named or not.
enum class PropertyValueType : std::uint32_t {
    None = 0,
    Bool = 1,
    Int32 = 2,
    UInt32 = 3,
    Int64 = 4,
    UInt64 = 5,
    Float64 = 6,
    String = 7,
    Enum = 8,
    Point = 9,
    AreaInt = 11,
    AreaFloat = 12,
    Rect = 13,
    ColorRGB = 16,
    ColorARGB = 18,
    RangeInt = 19,
    RangeFloat = 20,
    Time = 21
};

// A tagged value. Every member exists whatever the tag; the tag says which one holds the value.
class AMBREL_API PropertyValue {
public:
    PropertyValueType mType = PropertyValueType::None;
    std::int64_t mInteger = 0; // Bool, Int32, UInt32, Int64, UInt64, Enum, Time
    double mFloat = 0.0;       // Float64
    std::string mText;         // String
    ValuePoint mPoint;
    ValueColorFloat mColor; // ColorRGB (r, g, b) and ColorARGB
    ValueArea mArea;
    ValueAreaFloat mAreaFloat;
    ValueRect mRect;
    ValueRange mRange;
    ValueRangeFloat mRangeFloat;
    // The camera's own text for the value, or one made from a point, area, rectangle, colour or
    // range; empty unless the value came from the camera.
    std::string mDisplayText;

    PropertyValue() = default;
    PropertyValue(const std::string& text); // String
    // String; a null pointer throws std::logic_error.
    PropertyValue(const char* text);
    PropertyValue(const int& value);           // Int32, sign-extended
    PropertyValue(const unsigned& value);      // UInt32
    PropertyValue(const long& value);          // Int64
    PropertyValue(const unsigned long& value); // UInt64
    PropertyValue(const double& value);        // Float64

    // An Enum holding the index.
    static PropertyValue CreateEnum(unsigned index);

    // The integer member read as the named width, whatever the tag.
    std::uint32_t IntegerAsU32() const;
    std::int32_t IntegerAsI32() const;
    std::uint64_t IntegerAsU64() const;
    std::int64_t IntegerAsI64() const;

    // Same tag and equal value (floating areas and ranges within 0.001); the display text is not
    // compared. Tags without a comparison (None, Point, ColorRGB and the unnamed ones) throw
    // std::logic_error.
    bool operator==(const PropertyValue& other) const;
    bool operator!=(const PropertyValue& other) const;

    // "Bool", "Int32", ... ; "(Unknown)" for None, Point, ColorRGB and unnamed tags.
    std::string TypeString() const;
    // The display text when there is one, else the value formatted by its tag ("?" when it has no form).
    std::string StringValue() const;
    // "(" TypeString ") " StringValue
    std::string ToString() const;
};

class AMBREL_API PropertyRange {
public:
    bool mValid = false;
    PropertyValue mMin;
    PropertyValue mMax;

    // "-" when not valid, else "(min, max)" with the values' StringValue.
    std::string ToString() const;
};

// Everything known about one property.
class AMBREL_API PropertySpecification {
public:
    std::uint32_t mId = 0xFFFFFFFFu;
    PropertyValue mValue;
    std::string mName;
    std::string mGroup;
    bool mReadOnly = false;
    bool mEnabled = true;
    std::int32_t mUserLevel = 0;
    bool mSelectOnly = false;
    bool mDisplayAsHex = false;
    bool mRefreshRequired = false;
    std::string mUnit;
    std::string mDescription;
    std::uint32_t mDisplayIndex = 0;
    PropertyValue mDefaultValue;
    PropertyRange mRange;
    std::vector<PropertyValue> mValueList; // the values the property may take

    // A multi-line description: one labelled line per member, then the value list as a column.
    std::string ToString() const;
};

// "True" or "False".
AMBREL_API std::string PrintBoolean(bool value);

// Each writes the object's ToString.
AMBREL_API std::ostream& operator<<(std::ostream& stream, const PropertyValue& value);
AMBREL_API std::ostream& operator<<(std::ostream& stream, const PropertyRange& range);
AMBREL_API std::ostream& operator<<(std::ostream& stream, const PropertySpecification& specification);

// Copies of the C-level records. They never fail: a missing text or an unknown tag is traced
// (level 2) and the copy goes on. Any thread; the record must not change meanwhile.
AMBREL_API PropertyValue CreatePropertyValueFromCType(const AmbrelC::PropertyValue& value);
AMBREL_API PropertyRange CreatePropertyRangeFromCType(const AmbrelC::PropertyRange& range);
AMBREL_API PropertySpecification CreatePropertySpecificationFromCType(const AmbrelC::PropertySpecification& spec);

} // namespace Ambrel
} // namespace Ovrel
