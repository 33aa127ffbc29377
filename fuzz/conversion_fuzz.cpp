// Fuzz target of the conversions of camera property values into public values: a value with its
// camera text, a range of two values, and setting a converted value back on a property of any type.
//
// Input: for the minimum and then the maximum, the type id (one byte; 0xFF: the next four bytes,
// little-endian), the number of value bytes (one byte) and those bytes; then a flags byte (bit 0:
// skip untyped values), the target type id of the set back (one byte), and the camera text.
//
// Checked besides memory safety: a conversion answers 0 or "cannot convert"; a refused value has
// tag None; a display text made by the library stays within 63 characters; a set back answers one
// of its codes.

#include "FuzzSupport.h"

#include "VyxLibTypeConverter.h"

#include "OvrelUniversalError.h"

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

u32 TypeId(InputCursor& input)
{
    const u32 id = input.U8();
    return id == 0xFF ? input.U32() : id;
}

// A value of the type holding the bytes; one its type refuses as too short keeps the type alone.
DeviceControl::PropertyValue Record(InputCursor& input)
{
    DeviceControl::PropertyValue record;
    const auto type = static_cast<EnumValueType>(TypeId(input));
    const Bytes bytes = input.Take(input.U8());
    record.value.Reset(type);
    try {
        record.value.SetData(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    } catch (const Universal::ModuleError&) {
        record.value.Reset(type);
    }
    return record;
}

void CheckConverted(Ambrel::ErrorCode code, const Ambrel::PropertyValue& value, bool madeText)
{
    if (code == Ambrel::ErrorCode::PropertyConversionFailed) {
        if (value.mType != Ambrel::PropertyValueType::None)
            Fail("a refused value has tag %u", static_cast<unsigned>(value.mType));
        return;
    }
    if (code != Ambrel::ErrorCode::Success)
        Fail("conversion answered %d", static_cast<int>(code));
    if (madeText && value.mDisplayText.size() > 63)
        Fail("a made display text has %zu characters", value.mDisplayText.size());
}

void Run(const std::uint8_t* data, std::size_t size)
{
    InputCursor input(data, size);
    DeviceControl::PropertyValue min = Record(input);
    DeviceControl::PropertyValue max = Record(input);
    const u8 flags = input.U8();
    const auto target = static_cast<EnumValueType>(input.U8());
    const Bytes text = input.Rest();
    min.valueString.assign(text.begin(), text.end());

    Ambrel::PropertyValue value;
    Ambrel::ErrorCode code = VyxLibTypeConverter::FromVyxPropertyValue(min, value, (flags & 1) != 0);
    CheckConverted(code, value, min.valueString.empty());
    if (!min.valueString.empty() && code == Ambrel::ErrorCode::Success &&
        !(min.value.GetType() == kValueType_None && (flags & 1) != 0) && value.mDisplayText != min.valueString)
        Fail("the camera's text was not kept");

    Ambrel::PropertyRange range;
    code = VyxLibTypeConverter::FromVyxRange(min, max, range);
    if (code != Ambrel::ErrorCode::Success && code != Ambrel::ErrorCode::PropertyConversionFailed)
        Fail("range conversion answered %d", static_cast<int>(code));
    (void)range.ToString();
    (void)value.ToString();

    Vyx::VyxValue back;
    try {
        code = VyxLibTypeConverter::ToVyxValue(value, back, target);
        if (code != Ambrel::ErrorCode::Success && code != Ambrel::ErrorCode::PropertyConversionFailed &&
            code != Ambrel::ErrorCode::SdkNotYetImplemented && code != Ambrel::ErrorCode::PropertySetFailed)
            Fail("set back answered %d", static_cast<int>(code));
    } catch (const Universal::ModuleError&) {
        // A target too short for the value's own protocol type: the adapter's guard reports it.
    }
}

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ovrel::Vyx::Fuzz::TrapInternalErrors();
    Ovrel::Vyx::Fuzz::Run(data, size);
    return 0;
}
