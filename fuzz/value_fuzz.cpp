// Fuzz target of the typed property value: building a value of any type id from camera bytes, its
// copies, comparison, re-assignment from its own bytes, and the typed getters.
//
// Input: the type id (one byte; 0xFF: the next four bytes, little-endian, so that ids far above the
// defined ones occur too), one byte choosing the sub-range of the value's own bytes it is later set
// from, then the value's bytes.
//
// Checked besides memory safety: a value holds exactly the bytes it was given, copies compare equal
// and stay independent, a refused operation leaves the value as it was.

#include "FuzzSupport.h"

#include "VyxValue.h"

#include "OvrelUniversalError.h"

#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

bool Holds(const VyxValue& value, const Bytes& bytes)
{
    return value.GetSize() == bytes.size() && value.GetData() != nullptr &&
           (bytes.empty() || std::memcmp(value.GetData(), bytes.data(), bytes.size()) == 0);
}

// Each getter either answers or refuses by its type; none reads beyond the value.
void UseGetters(const VyxValue& value)
{
    try { u64 v; value.GetUnsigned(v); } catch (const Universal::ModuleError&) {}
    try { u32 v; value.GetUnsigned(v); } catch (const Universal::ModuleError&) {}
    try { u16 v; value.GetUnsigned(v); } catch (const Universal::ModuleError&) {}
    try { s64 v; value.GetSigned(v); } catch (const Universal::ModuleError&) {}
    try { s32 v; value.GetSigned(v); } catch (const Universal::ModuleError&) {}
    try { std::int16_t v; value.GetSigned(v); } catch (const Universal::ModuleError&) {}
    try { double v; value.GetFloat(v); } catch (const Universal::ModuleError&) {}
    try { value.CheckSizeForType(value.GetSize()); } catch (const Universal::ModuleError&) {}
}

void Run(const std::uint8_t* data, std::size_t size)
{
    InputCursor input(data, size);
    u32 typeId = input.U8();
    if (typeId == 0xFF)
        typeId = input.U32();
    const auto type = static_cast<EnumValueType>(typeId);
    const u8 range = input.U8();
    const Bytes bytes = input.Rest();

    (void)VyxValue::GetTypeSize(type);
    VyxValue value(type);
    bool taken = false;
    try {
        value = VyxValue(type, bytes.empty() ? nullptr : bytes.data(), bytes.size());
        taken = true;
    } catch (const Universal::ModuleError&) {
        if (value.GetType() != type || value.GetSize() != 0)
            Fail("a refused value changed the value it was assigned to");
    }
    if (taken && !Holds(value, bytes))
        Fail("a value of type %u does not hold the %zu bytes it was given", unsigned(typeId), bytes.size());
    UseGetters(value);

    VyxValue copy(value);
    if (!(copy == value) || (copy.GetData() == value.GetData() && value.GetSize() != 0))
        Fail("a copy is not an equal value of its own");
    copy.SetInvalid(!copy.IsInvalid());
    if (copy == value)
        Fail("the invalid flag takes no part in the comparison");

    // From a part of its own bytes, as a value that is replaced by what it holds.
    const Bytes before(value.GetData(), value.GetData() + value.GetSize());
    const std::size_t offset = before.empty() ? 0 : (range & 0x0F) % before.size();
    const std::size_t count = before.empty() ? 0 : (range >> 4) % (before.size() - offset + 1);
    const Bytes part(before.begin() + static_cast<std::ptrdiff_t>(offset),
                     before.begin() + static_cast<std::ptrdiff_t>(offset + count));
    try {
        value.SetData(value.GetData() + offset, count);
        if (!Holds(value, part))
            Fail("a value set from its own bytes does not hold them");
    } catch (const Universal::ModuleError&) {
        if (!Holds(value, before))
            Fail("a refused SetData changed the value");
    }
    UseGetters(value);
    if (!Holds(copy, before))
        Fail("a copy changed with its original");

    copy = value;
    if (!(copy == value))
        Fail("an assigned value differs from its source");
    value.Reset(kValueType_String);
    if (value.GetSize() != 0 || value.IsInvalid() || value.GetType() != kValueType_String)
        Fail("Reset leaves data or the flag");
    value.SetData(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    if (!Holds(value, bytes))
        Fail("a text value does not hold its bytes");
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
