// The public property values, ranges and specifications: construction, comparison, text forms
// and the copies of the C-level records.
#include "Ambrel/PropertyValue.h"

#include "Ambrel/AbiObjects.h"
#include "Ambrel/AmbrelError.h"

#include "ValueRecordCompare.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace Ovrel {
namespace Ambrel {

namespace {

using T = PropertyValueType;

// The labelled lines of a specification's text: a line feed, two blanks, the label padded to 18.
void Label(std::ostream& stream, const char* label)
{
    std::string padded(label);
    // Values line up after 20 characters, the two blanks included: "ID:" gets 15 blanks and
    // "Refresh Required:" gets one. A label of 18 characters or more gets none, so its value would
    // follow directly.
    if (padded.size() < 18) {
        padded.append(18 - padded.size(), ' ');
    }
    stream << "\n  " << padded;
}

// Builds the string from Size() instead of searching for a terminator, so embedded zero characters
// survive. A null object and null data both give an empty string.
std::string CopyOf(const AmbrelC::IString* text)
{
    if (text == nullptr || text->Data() == nullptr) {
        return std::string();
    }
    return std::string(text->Data(), text->Size());
}

} // namespace

PropertyValue::PropertyValue(const std::string& text) : mType(T::String), mText(text)
{
}

// The null check has to sit in the initializer, because constructing a std::string from a null
// pointer is undefined. The throw happens before any object exists.
PropertyValue::PropertyValue(const char* text)
    : mType(T::String), mText(text != nullptr ? text : throw std::logic_error("PropertyValue: null text"))
{
}

// All integer kinds share the signed 64-bit mInteger, and mType decides how it is read back. An
// int is sign-extended, so -1 stays -1.
PropertyValue::PropertyValue(const int& value) : mType(T::Int32), mInteger(value)
{
}

// Widened without a sign, so 4294967295 stays positive in mInteger.
PropertyValue::PropertyValue(const unsigned& value) : mType(T::UInt32), mInteger(value)
{
}

PropertyValue::PropertyValue(const long& value) : mType(T::Int64), mInteger(value)
{
}

// Values above the signed maximum are stored as negative numbers, and IntegerAsU64 turns them
// back. With a 64-bit unsigned long, 18446744073709551615 is held as -1.
PropertyValue::PropertyValue(const unsigned long& value)
    : mType(T::UInt64), mInteger(static_cast<std::int64_t>(value))
{
}

PropertyValue::PropertyValue(const double& value) : mType(T::Float64), mFloat(value)
{
}

PropertyValue PropertyValue::CreateEnum(unsigned index)
{
    PropertyValue value(static_cast<long>(index));
    // The long constructor has tagged the value Int64, so the tag is replaced afterwards. Without
    // this the value would print as Int64 and never equal an enum with the same index.
    value.mType = T::Enum;
    return value;
}

// Keeps the low 32 bits whatever the type tag says: a stored -1 reads as 4294967295.
std::uint32_t PropertyValue::IntegerAsU32() const
{
    return static_cast<std::uint32_t>(mInteger);
}

// Cuts to the low 32 bits first and then reads them as signed, so a stored 4294967295 gives -1.
std::int32_t PropertyValue::IntegerAsI32() const
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(mInteger));
}

std::uint64_t PropertyValue::IntegerAsU64() const
{
    return static_cast<std::uint64_t>(mInteger);
}

std::int64_t PropertyValue::IntegerAsI64() const
{
    return mInteger;
}

bool PropertyValue::operator==(const PropertyValue& other) const
{
    // No conversion between types takes place: Int32 5 and Int64 5 are unequal. The display text
    // is not compared either, so two values may be equal and still print differently.
    if (mType != other.mType) {
        return false;
    }
    switch (mType) {
    case T::Bool:
    case T::Enum:
    case T::Time:
    case T::Int64:
    case T::UInt64:
        return mInteger == other.mInteger;
    case T::Int32:
    case T::UInt32:
        // Only the low 32 bits count, so an Int32 held as -1 equals one held as 4294967295.
        return IntegerAsU32() == other.IntegerAsU32();
    case T::Float64:
        // Exact comparison: results that differ in the last bit are unequal, and NaN does not
        // equal itself.
        return mFloat == other.mFloat;
    case T::String:
        return mText == other.mText;
    case T::AreaInt:
        return ValueRecordCompare::Same(mArea, other.mArea);
    case T::AreaFloat:
        return ValueRecordCompare::Near(mAreaFloat, other.mAreaFloat);
    case T::Rect:
        return ValueRecordCompare::Same(mRect, other.mRect);
    case T::ColorARGB:
        return ValueRecordCompare::Same(mColor, other.mColor);
    case T::RangeInt:
        return ValueRecordCompare::Same(mRange, other.mRange);
    case T::RangeFloat:
        return ValueRecordCompare::Near(mRangeFloat, other.mRangeFloat);
    default:
        throw std::logic_error("Unknown PropertyValue type - cannot compare!");
    }
}

bool PropertyValue::operator!=(const PropertyValue& other) const
{
    return !(*this == other);
}

// Gives the name shown in brackets by ToString and on the specification's Type line. A type
// without a name here yields a placeholder, so printing does not throw.
std::string PropertyValue::TypeString() const
{
    switch (mType) {
    case T::Bool: return "Bool";
    case T::Int32: return "Int32";
    case T::UInt32: return "UInt32";
    case T::Int64: return "Int64";
    case T::UInt64: return "UInt64";
    case T::Float64: return "Float64";
    case T::String: return "String";
    case T::Enum: return "Enum";
    case T::AreaInt: return "Area(Int)";
    case T::AreaFloat: return "Area(Float)";
    case T::Rect: return "Rect";
    case T::ColorARGB: return "ARGB(Float)";
    case T::RangeInt: return "Range(Int)";
    case T::RangeFloat: return "Range(Float)";
    case T::Time: return "Time";
    default: return "(Unknown)";
    }
}

std::string PropertyValue::StringValue() const
{
    // A display text replaces the formatted value for every type, so an enum with the text "Auto"
    // prints that and not its index.
    if (!mDisplayText.empty()) {
        return mDisplayText;
    }
    std::ostringstream text;
    switch (mType) {
    case T::Bool:
        text << PrintBoolean(mInteger != 0);
        break;
    case T::Int32:
        text << IntegerAsI32();
        break;
    case T::UInt32:
        text << IntegerAsU32();
        break;
    case T::Int64:
        text << mInteger;
        break;
    case T::UInt64:
    case T::Enum:
    case T::Time:
        // Read as unsigned, so a UInt64 held as -1 prints as 18446744073709551615.
        text << IntegerAsU64();
        break;
    case T::Float64:
        // Uses the stream's default of six significant digits: 1234567.0 prints as 1.23457e+06.
        // The text is for display and cannot restore the exact value.
        text << mFloat;
        break;
    case T::String:
        text << mText;
        break;
    case T::AreaInt:
        text << "{ W: " << mArea.width << ", H: " << mArea.height << " }";
        break;
    case T::AreaFloat:
        text << "{ W: " << mAreaFloat.width << ", H: " << mAreaFloat.height << " }";
        break;
    case T::Rect:
        text << "{ X: " << mRect.point.x << ", Y: " << mRect.point.y << ", W: " << mRect.area.width
             << ", H: " << mRect.area.height << " }";
        break;
    case T::ColorARGB:
        text << "{ A: " << mColor.a << ", R: " << mColor.r << ", G: " << mColor.g << ", B: " << mColor.b << " }";
        break;
    case T::RangeInt:
        text << " { min: " << mRange.min << ", max: " << mRange.max << " }";
        break;
    case T::RangeFloat:
        text << " { min: " << mRangeFloat.min << ", max: " << mRangeFloat.max << " }";
        break;
    default:
        text << "?";
        break;
    }
    return text.str();
}

std::string PropertyValue::ToString() const
{
    return "(" + TypeString() + ") " + StringValue();
}

std::string PropertyRange::ToString() const
{
    if (!mValid) {
        return "-";
    }
    // The bounds are printed without their type names, for instance "(0, 100)".
    return "(" + mMin.StringValue() + ", " + mMax.StringValue() + ")";
}

std::string PropertySpecification::ToString() const
{
    std::ostringstream text;
    text << "PropertySpecification:";
    Label(text, "ID:");
    text << mId;
    Label(text, "Name/String:");
    text << mName;
    Label(text, "Value:");
    text << mValue.StringValue();
    Label(text, "Type:");
    text << mValue.TypeString();
    Label(text, "Group:");
    text << mGroup;
    Label(text, "Read Only:");
    text << PrintBoolean(mReadOnly);
    Label(text, "Description:");
    text << mDescription;
    Label(text, "Enabled:");
    text << PrintBoolean(mEnabled);
    Label(text, "User Level:");
    text << mUserLevel;
    Label(text, "Select Only:");
    text << PrintBoolean(mSelectOnly);
    Label(text, "DisplayAsHex:");
    text << PrintBoolean(mDisplayAsHex);
    Label(text, "Refresh Required:");
    text << PrintBoolean(mRefreshRequired);
    Label(text, "Unit:");
    text << mUnit;
    Label(text, "Display Index:");
    text << mDisplayIndex;
    Label(text, "Default:");
    // ToString adds the type name, unlike the Value line above, whose type has its own line.
    text << mDefaultValue.ToString();
    Label(text, "Range:");
    text << mRange.ToString();
    Label(text, "ValueList:");
    text << mValueList.size() << " entr" << (mValueList.size() == 1 ? "y" : "ies");
    if (!mValueList.empty()) {
        text << " {\n";
        // All texts are built before any is written, because the column width depends on the
        // longest one.
        std::vector<std::string> entries;
        entries.reserve(mValueList.size());
        std::size_t longest = 0;
        for (const PropertyValue& entry : mValueList) {
            entries.push_back(entry.ToString());
            longest = std::max(longest, entries.back().size());
        }
        // Taking the longest text into account also keeps the unsigned subtraction below from
        // wrapping. Texts of 12 and 30 characters give width 30 and padding of 18 and 0; texts of
        // 9 and 12 give width 25 and padding of 16 and 13.
        const std::size_t width = std::max<std::size_t>(25, longest);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The number in brackets is the raw integer, which keeps an enum's index visible when
            // its display text hides it.
            text << "\t* " << entries[i] << std::string(width - entries[i].size(), ' ') << " ( "
                 << mValueList[i].IntegerAsI64() << " )\n";
        }
        text << " }";
    }
    return text.str();
}

std::string PrintBoolean(bool value)
{
    return value ? "True" : "False";
}

std::ostream& operator<<(std::ostream& stream, const PropertyValue& value)
{
    // The text is finished before it reaches the stream, so a caller's std::hex or precision does
    // not alter the digits, while a field width applies to the text as a whole.
    return stream << value.ToString();
}

std::ostream& operator<<(std::ostream& stream, const PropertyRange& range)
{
    return stream << range.ToString();
}

std::ostream& operator<<(std::ostream& stream, const PropertySpecification& specification)
{
    return stream << specification.ToString();
}

std::ostream& operator<<(std::ostream& stream, const ValuePoint& point)
{
    // Written piece by piece, so the caller's number flags do apply to the coordinates, unlike in
    // the PropertyValue overload.
    return stream << "( " << point.x << " , " << point.y << " )";
}

std::ostream& operator<<(std::ostream& stream, const ValueArea& area)
{
    return stream << "( " << area.width << " , " << area.height << " )";
}

std::ostream& operator<<(std::ostream& stream, const ValueRect& rect)
{
    // Reuses the two overloads above: point 1, 2 with area 640, 480 gives "{ ( 1 , 2 ) , ( 640 ,
    // 480 ) }".
    return stream << "{ " << rect.point << " , " << rect.area << " }";
}

std::ostream& operator<<(std::ostream& stream, const Version& version)
{
    return stream << version.major << "." << version.minor << "." << version.patch;
}

PropertyValue CreatePropertyValueFromCType(const AmbrelC::PropertyValue& value)
{
    PropertyValue result;
    // The tag is copied even when no payload follows. The switch then copies just the member that
    // the tag selects, and the others keep their defaults.
    result.mType = value.mType;
    switch (value.mType) {
    case T::Float64:
        result.mFloat = value.mFloat;
        break;
    case T::Point:
        result.mPoint = value.mPoint;
        break;
    case T::AreaInt:
        result.mArea = value.mArea;
        break;
    case T::AreaFloat:
        result.mAreaFloat = value.mAreaFloat;
        break;
    case T::Rect:
        result.mRect = value.mRect;
        break;
    case T::ColorRGB:
    case T::ColorARGB:
        result.mColor = value.mColor;
        break;
    case T::RangeInt:
        result.mRange = value.mRange;
        break;
    case T::RangeFloat:
        result.mRangeFloat = value.mRangeFloat;
        break;
    // Listed so that a value without content does not reach the unhandled-type trace.
    case T::None:
        break;
    case T::String:
        // A missing text is only traced: the result is still a String, with mText left empty.
        if (value.mText == nullptr) {
            ovrel_ambrel_trace(2, "TypesConversion: Unexpected missing string for string-property-type\n");
        }
        break;
    default:
        // Integer kinds have no cases of their own; the helper decides which tags use mInteger.
        // Any other tag is traced and keeps its type without a payload.
        if (ValueRecordCompare::HoldsInteger(value.mType)) {
            result.mInteger = value.mInteger;
        } else {
            ovrel_ambrel_trace(2, "TypesConversion: Unhandled property-type: %u\n", static_cast<unsigned>(value.mType));
        }
        break;
    }
    // Texts are copied whatever the type. They become strings owned by the result, so it does not
    // depend on the C-level text objects afterwards.
    if (value.mText != nullptr) {
        result.mText = CopyOf(value.mText);
    }
    if (value.mDisplayText != nullptr) {
        result.mDisplayText = CopyOf(value.mDisplayText);
    }
    return result;
}

PropertyRange CreatePropertyRangeFromCType(const AmbrelC::PropertyRange& range)
{
    PropertyRange result;
    result.mValid = range.mValid;
    // The bounds of an invalid range are not read, so they cause no conversion traces, and the
    // result prints as "-".
    if (range.mValid) {
        result.mMin = CreatePropertyValueFromCType(range.mMin);
        result.mMax = CreatePropertyValueFromCType(range.mMax);
    }
    return result;
}

PropertySpecification CreatePropertySpecificationFromCType(const AmbrelC::PropertySpecification& spec)
{
    PropertySpecification result;
    result.mId = spec.mId;
    result.mValue = CreatePropertyValueFromCType(spec.mValue);
    result.mName = CopyOf(spec.mName);
    result.mGroup = CopyOf(spec.mGroup);
    result.mReadOnly = spec.mReadOnly;
    result.mEnabled = spec.mEnabled;
    result.mUserLevel = spec.mUserLevel;
    result.mSelectOnly = spec.mSelectOnly;
    result.mDisplayAsHex = spec.mDisplayAsHex;
    result.mRefreshRequired = spec.mRefreshRequired;
    result.mUnit = CopyOf(spec.mUnit);
    result.mDescription = CopyOf(spec.mDescription);
    result.mDisplayIndex = spec.mDisplayIndex;
    result.mDefaultValue = CreatePropertyValueFromCType(spec.mDefaultValue);
    result.mRange = CreatePropertyRangeFromCType(spec.mRange);
    // A null list is treated like an empty one.
    if (spec.mValueList != nullptr) {
        const unsigned count = spec.mValueList->Size();
        for (unsigned i = 0; i < count; ++i) {
            const AmbrelC::PropertyValue* element = spec.mValueList->Get(static_cast<int>(i));
            // Null elements are skipped, so the result can be shorter than the source and later
            // entries move up: four elements with a null second one give three values, the third
            // landing at index 1.
            if (element != nullptr) {
                result.mValueList.push_back(CreatePropertyValueFromCType(*element));
            }
        }
    }
    return result;
}

} // namespace Ambrel
} // namespace Ovrel
