// Tests of the typed property value: fixed sizes of every type, refusal of short data, inline and
// heap storage, copies, equality with the invalid flag, and the numeric getters.

#include "VyxValue.h"

#include "LogCapture.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace {

using Bytes = std::vector<u8>;

// A size of 0 means the type has no minimum. It is the expected result for kValueType_None and
// kValueType_String, so tests that need data one byte too short have to skip those rows.
struct TypeSize {
    EnumValueType type;
    u32 size;
};

// Every defined type with its fixed size.
const TypeSize kDefinedTypes[] = {
    {kValueType_None, 0},          {kValueType_I8, 1},
    {kValueType_U8, 1},            {kValueType_I16, 2},
    {kValueType_U16, 2},           {kValueType_I32, 4},
    {kValueType_U32, 4},           {kValueType_I64, 8},
    {kValueType_U64, 8},           {kValueType_F32, 4},
    {kValueType_F64, 8},           {kValueType_Enum, 4},
    {kValueType_Bool, 1},          {kValueType_Time32, 4},
    {kValueType_Time64, 8},        {kValueType_String, 0},
    {kValueType_String32, 32},     {kValueType_String80, 80},
    {kValueType_String256, 256},   {kValueType_Point_I32, 8},
    {kValueType_Point_U32, 8},     {kValueType_Point_F32, 8},
    {kValueType_Point_F64, 16},    {kValueType_Area_I32, 8},
    {kValueType_Area_U32, 8},      {kValueType_Area_F32, 8},
    {kValueType_Area_F64, 16},     {kValueType_Rect_I32, 16},
    {kValueType_Rect_U32, 16},     {kValueType_Rect_F32, 16},
    {kValueType_Rect_F64, 32},     {kValueType_ColorRGB_U8, 3},
    {kValueType_ColorRGB_U16, 6},  {kValueType_ColorRGB_U32, 12},
    {kValueType_ColorRGB_F32, 12}, {kValueType_ColorRGB_F64, 24},
    {kValueType_ColorARGB_U8, 4},  {kValueType_ColorARGB_U16, 8},
    {kValueType_ColorARGB_U32, 16}, {kValueType_ColorARGB_F32, 16},
    {kValueType_ColorARGB_F64, 32}, {kValueType_Range_I32, 8},
    {kValueType_Range_U32, 8},     {kValueType_Range_F32, 8},
    {kValueType_Range_F64, 16},
};

// Ids for which GetTypeSize must return 0 and log a warning. An id that becomes a defined type has
// to move from here to kDefinedTypes, or the tests that loop over this list fail.
const u32 kUndefinedTypes[] = {15, 16, 17, 18, 19, 24, 25, 29, 42, 44, 49, 60, 65, 69, 74, 100, 1000, 0xFFFFFFFF};

EnumValueType Type(u32 id) { return static_cast<EnumValueType>(id); }

// The bytes count up from start and wrap after 255, so Pattern(300) has 255 at index 254, 0 at
// index 255 and 1 at index 256. Neighbouring bytes always differ, which makes a shifted or
// truncated copy visible. Pattern(0) gives an empty vector.
Bytes Pattern(std::size_t n, u8 start = 1)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<u8>(start + i);
    return bytes;
}

// Returns a separate copy of the held bytes, so the result stays usable after the value is
// changed. A size of 0 gives an empty vector.
Bytes Held(const VyxValue& value) { return Bytes(value.GetData(), value.GetData() + value.GetSize()); }

// Decides by address alone: inline bytes lie within the value object itself, from its first byte
// up to but not including sizeof(VyxValue), while a heap block lies outside that range.
bool IsInline(const VyxValue& value)
{
    const u8* self = reinterpret_cast<const u8*>(&value);
    return value.GetData() >= self && value.GetData() < self + sizeof(VyxValue);
}

// The module error id an action throws, 0 when it throws none.
template <class Action>
u32 ThrownId(Action action)
{
    // Only ModuleError is turned into an id. Another exception type passes through and fails the
    // calling test instead of being mistaken for a refusal.
    try {
        action();
    } catch (const Universal::ModuleError& error) {
        return error.GetModuleErrorId();
    }
    return 0;
}

// The id is written in decimal, so 0xFFFFFFFF is expected in the log as 4294967295. The text has
// to follow the logged line exactly, including the final line break.
std::wstring UnknownTypeLine(u32 id) { return L"| Warning: Unknown Vyx value type " + std::to_wstring(id) + L"\n"; }

// ---------------------------------------------------------------------------------------------

TEST(ValueTest, EveryDefinedTypeHasItsFixedSizeWithoutWarning)
{
    // One capture spans the whole loop, so the single check at the end covers every type. It also
    // separates the legitimate size 0 of None and String from the size 0 of an undefined type,
    // which comes with a warning.
    LogCapture log;
    for (const TypeSize& t : kDefinedTypes) {
        SCOPED_TRACE(testing::Message() << "type " << t.type);
        EXPECT_EQ(VyxValue::GetTypeSize(t.type), t.size);
    }
    EXPECT_EQ(log.Lines().size(), 0u) << log.Dump();
}

TEST(ValueTest, UndefinedTypesHaveSizeZeroAndWarnOnEachLookup)
{
    for (u32 id : kUndefinedTypes) {
        SCOPED_TRACE(testing::Message() << "type " << id);
        // A fresh capture for each id keeps the counts below from adding up across the loop.
        LogCapture log;
        EXPECT_EQ(VyxValue::GetTypeSize(Type(id)), 0u);
        // The second, identical lookup shows that the warning is repeated each time and not given
        // once per id.
        EXPECT_EQ(VyxValue::GetTypeSize(Type(id)), 0u);
        EXPECT_EQ(log.Count(UnknownTypeLine(id)), 2u) << log.Dump();
        // Together with the count above, this shows that nothing but the two warnings was logged.
        EXPECT_EQ(log.Lines().size(), 2u);
    }
}

TEST(ValueTest, FixedSizeTypesRefuseShortDataAndKeepLongerData)
{
    for (const TypeSize& t : kDefinedTypes) {
        // Without this skip, t.size - 1 would wrap from 0 to 4294967295 and Pattern would try to
        // build a buffer of that length.
        if (t.size == 0)
            continue;
        SCOPED_TRACE(testing::Message() << "type " << t.type << ", size " << t.size);
        const Bytes exact = Pattern(t.size);
        VyxValue value(t.type, exact.data(), exact.size());
        EXPECT_EQ(Held(value), exact);

        // Too short: refused, logged, the value as it was.
        LogCapture log;
        // For a one-byte type this is an empty buffer, so zero bytes are refused there too.
        // Starting at 0x80 makes each byte differ from the one in exact at the same index, so even
        // a partly written refusal would show.
        const Bytes shortData = Pattern(t.size - 1, 0x80);
        EXPECT_EQ(ThrownId([&] { value.SetData(shortData.data(), shortData.size()); }),
                  Universal::kGeneralError_InvalidSize);
        EXPECT_EQ(Held(value), exact);
        // Checked before the refused constructor below, so that the count covers the SetData call
        // alone.
        EXPECT_EQ(log.CountType(Universal::kLogMsgType_Error), 1u);
        // The constructor applies the same minimum as SetData, and since it throws, no object
        // named refused comes into being.
        EXPECT_EQ(ThrownId([&] { VyxValue refused(t.type, shortData.data(), shortData.size()); }),
                  Universal::kGeneralError_InvalidSize);

        // Longer: accepted, every byte kept.
        const Bytes longer = Pattern(t.size + 5, 0x40);
        // Five extra bytes also change the storage for some types: 4 bytes inline become 9 on the
        // heap, whereas 3 bytes become 8 and stay inline.
        value.SetData(longer.data(), longer.size());
        EXPECT_EQ(Held(value), longer);
        EXPECT_EQ(value.GetType(), t.type);
    }
}

TEST(ValueTest, AnyLengthTypesAndUndefinedTypesTakeAnyData)
{
    std::vector<u32> types = {kValueType_None, kValueType_String};
    types.insert(types.end(), std::begin(kUndefinedTypes), std::end(kUndefinedTypes));
    for (u32 id : types) {
        SCOPED_TRACE(testing::Message() << "type " << id);
        // 8 is the last inline length and 9 the first on the heap. 300 is more than a single byte
        // could count.
        for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(8), std::size_t(9), std::size_t(300)}) {
            const Bytes data = Pattern(n);
            VyxValue value(Type(id));
            value.SetData(data.data(), data.size());
            EXPECT_EQ(Held(value), data);
        }
    }
}

TEST(ValueTest, NullDataEmptiesOnlyTypesThatMayBeEmpty)
{
    // The type is a plain u32 so that undefined ids such as 16 and 100 can stand beside the
    // enumerators. refused means that SetData throws, warned that it logs the unknown type line.
    struct Case {
        u32 type;
        bool refused;
        bool warned;
    };
    const Case cases[] = {
        {kValueType_None, false, false}, {kValueType_String, false, false}, {16, false, true},
        {100, false, true},              {kValueType_U32, true, false},     {kValueType_String32, true, false},
        {kValueType_Range_F64, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        // 40 bytes satisfy the largest minimum among the cases, the 32 of String32, so each value
        // can be built. They also lie on the heap, so the later IsInline check proves a real
        // change of storage.
        const Bytes before = Pattern(40);
        VyxValue value(Type(c.type), before.data(), before.size());
        value.SetInvalid(true);
        // Started only after the value is built, so that a warning from the constructor cannot
        // enter the count below.
        LogCapture log;
        if (c.refused) {
            EXPECT_EQ(ThrownId([&] { value.SetData(nullptr, 0); }), Universal::kGeneralError_InvalidSize);
            EXPECT_EQ(Held(value), before);
        } else {
            // A null pointer outweighs the length: 12 is passed, yet the value ends up with size
            // 0.
            value.SetData(nullptr, 12);
            EXPECT_EQ(value.GetSize(), 0u);
            EXPECT_TRUE(IsInline(value));
        }
        EXPECT_TRUE(value.IsInvalid()); // SetData never touches the flag
        // Exactly one warning for one SetData call, so looking up the size twice within a call
        // would fail here.
        EXPECT_EQ(log.Count(UnknownTypeLine(c.type)), c.warned ? 1u : 0u) << log.Dump();
    }
}

TEST(ValueTest, UpToEightBytesStayInlineAndLongerDataGoesToTheHeap)
{
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(9),
                          std::size_t(12), std::size_t(256)}) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        const Bytes data = Pattern(n);
        VyxValue value(kValueType_String, data.data(), data.size());
        // An empty value counts as inline too, so GetData points into the object even when there
        // is nothing to read.
        EXPECT_EQ(IsInline(value), n <= VyxValue::kInlineSize);
        EXPECT_EQ(Held(value), data);
    }

    // 4 bytes on an unsigned 32-bit value: inline, read back as the number.
    const u8 four[] = {0x78, 0x56, 0x34, 0x12};
    // The lowest byte comes first, so 78 56 34 12 reads as 0x12345678.
    VyxValue u32Value(kValueType_U32, four, sizeof four);
    EXPECT_TRUE(IsInline(u32Value));
    u64 number = 0;
    u32Value.GetUnsigned(number);
    EXPECT_EQ(number, 0x12345678u);
    s64 signedNumber = 0;
    // The refusal depends on the type and not on the number, since 0x12345678 would fit easily
    // into an s64.
    EXPECT_EQ(ThrownId([&] { u32Value.GetSigned(signedNumber); }), Universal::kGeneralError_InvalidDataType);

    // 12 bytes of an RGB colour of singles: a heap copy.
    const Bytes rgb = Pattern(12);
    VyxValue colour(kValueType_ColorRGB_F32, rgb.data(), rgb.size());
    EXPECT_FALSE(IsInline(colour));
}

TEST(ValueTest, ClearAndResetDropTheDataAndTheFlag)
{
    // With every byte at 0xFF, a single byte left behind by Clear would make the number read below
    // nonzero.
    const Bytes eight(8, 0xFF);
    VyxValue value(kValueType_U64, eight.data(), eight.size());
    value.SetInvalid(true);
    value.Clear();
    EXPECT_EQ(value.GetType(), kValueType_U64);
    EXPECT_FALSE(value.IsInvalid());
    EXPECT_EQ(value.GetSize(), 0u);
    // Preset to 1, so that a result of 0 can only come from the getter writing it.
    u64 number = 1;
    value.GetUnsigned(number); // the zeroed inline buffer
    EXPECT_EQ(number, 0u);

    const Bytes twenty = Pattern(20);
    // Reset takes a new type, whereas Clear keeps the old one. The 20 bytes that follow go to the
    // heap, so the next Reset has a block to give up and a flag to drop.
    value.Reset(kValueType_String);
    value.SetData(twenty.data(), twenty.size());
    value.SetInvalid(true);
    // Reset may leave a U8 value empty, although SetData would refuse zero bytes for that type.
    value.Reset(kValueType_U8);
    EXPECT_EQ(value.GetType(), kValueType_U8);
    EXPECT_FALSE(value.IsInvalid());
    EXPECT_EQ(value.GetSize(), 0u);
    EXPECT_TRUE(IsInline(value));
    u16 small = 1;
    value.GetUnsigned(small);
    EXPECT_EQ(small, 0u);
}

TEST(ValueTest, CopiesAreIndependent)
{
    const Bytes rgb = Pattern(12);
    // 12 bytes are on the heap, where a copy that only took over the pointer would share the block
    // with the original.
    VyxValue original(kValueType_ColorRGB_F32, rgb.data(), rgb.size());
    original.SetInvalid(true);

    VyxValue copy(original);
    EXPECT_EQ(copy, original);
    EXPECT_NE(copy.GetData(), original.GetData());
    EXPECT_TRUE(copy.IsInvalid());

    const Bytes other = Pattern(16, 0x90);
    // 16 bytes pass the 12-byte minimum of this type. The original changes while the copy must
    // still hold the first pattern.
    original.SetData(other.data(), other.size());
    EXPECT_EQ(Held(copy), rgb);

    // Assignment in every direction of storage, and onto itself.
    const u8 two[] = {1, 2};
    VyxValue small(kValueType_U16, two, sizeof two);
    VyxValue target(kValueType_None);
    target = original; // inline -> heap
    // The original is flagged and equality compares the flag, so this also proves that assignment
    // carries the flag over.
    EXPECT_EQ(target, original);
    EXPECT_FALSE(IsInline(target));
    target = small; // heap -> inline
    EXPECT_EQ(target, small);
    EXPECT_TRUE(IsInline(target));
    // The flag that came with the previous assignment must be overwritten as well, not just the
    // type and the bytes.
    EXPECT_FALSE(target.IsInvalid());
    // Puts 12 bytes back on the heap, so that the next assignment replaces one heap block with
    // another of a different size.
    target = copy; // inline -> heap again
    target = original; // heap -> heap
    EXPECT_EQ(Held(target), other);
    // Going through a reference gives a true self-assignment without the warning some compilers
    // issue for target = target. If the old block were freed before its bytes were copied, the
    // check below would fail.
    VyxValue& same = target;
    target = same;
    EXPECT_EQ(Held(target), other);
    EXPECT_EQ(target.GetType(), kValueType_ColorRGB_F32);
}

TEST(ValueTest, DataFromTheValueItselfIsCopiedBeforeTheOldBytesGo)
{
    const Bytes sixteen = Pattern(16);
    VyxValue value(kValueType_String, sixteen.data(), sixteen.size());

    // The source lies in the block being replaced, so the new block must be filled before the old
    // one is freed. Of the bytes 1 to 16, this leaves 5 to 16.
    value.SetData(value.GetData() + 4, 12); // heap -> heap
    EXPECT_EQ(Held(value), Bytes(sixteen.begin() + 4, sixteen.end()));

    // Offset 2 in 5 to 16 gives 7 to 12, which are sixteen[6] to sixteen[11]. The heap block may
    // go only once these bytes are in the inline buffer.
    value.SetData(value.GetData() + 2, 6); // heap -> inline
    EXPECT_TRUE(IsInline(value));
    EXPECT_EQ(Held(value), Bytes(sixteen.begin() + 6, sixteen.begin() + 12));

    // The source is inline bytes 1 to 3 and the target bytes 0 to 2, so the copy must tolerate
    // overlap, and the buffer may not be zeroed before the source has been read. The result is 8,
    // 9, 10.
    value.SetData(value.GetData() + 1, 3); // inline, overlapping
    EXPECT_EQ(Held(value), Bytes(sixteen.begin() + 7, sixteen.begin() + 10));
    // The rest of the inline buffer is zero again.
    EXPECT_EQ(Bytes(value.GetData(), value.GetData() + VyxValue::kInlineSize),
              (Bytes{sixteen[7], sixteen[8], sixteen[9], 0, 0, 0, 0, 0}));
}

TEST(ValueTest, EqualityComparesTypeFlagSizeAndBytes)
{
    const u8 a[] = {1, 2, 3, 4};
    const u8 b[] = {1, 2, 3, 5};
    // Both this and a look like 1, 2, 3, 4, 0, 0, 0, 0 in a zero-filled inline buffer, so only a
    // comparison of the sizes can tell them apart.
    const u8 longer[] = {1, 2, 3, 4, 0};
    VyxValue base(kValueType_U32, a, sizeof a);

    VyxValue sameBytes(kValueType_U32, a, sizeof a);
    VyxValue flagged(kValueType_U32, a, sizeof a);
    flagged.SetInvalid(true);
    VyxValue otherType(kValueType_I32, a, sizeof a);
    VyxValue otherBytes(kValueType_U32, b, sizeof b);
    VyxValue otherSize(kValueType_U32, longer, sizeof longer);

    EXPECT_TRUE(base == sameBytes);
    EXPECT_FALSE(base == flagged);
    EXPECT_FALSE(base == otherType);
    EXPECT_FALSE(base == otherBytes);
    EXPECT_FALSE(base == otherSize);
    EXPECT_TRUE(base != flagged);

    EXPECT_EQ(VyxValue(kValueType_String), VyxValue(kValueType_String));
    EXPECT_NE(VyxValue(kValueType_String), VyxValue(kValueType_None));
    VyxValue emptyFlagged(kValueType_String);
    // The flag counts even when there are no bytes to compare.
    emptyFlagged.SetInvalid(true);
    EXPECT_NE(emptyFlagged, VyxValue(kValueType_String));

    const Bytes big = Pattern(300);
    // Two separate heap blocks with the same content must be equal, so the comparison has to look
    // at the bytes and not at the pointers.
    EXPECT_EQ(VyxValue(kValueType_String, big.data(), big.size()), VyxValue(kValueType_String, big.data(), big.size()));
}

TEST(ValueTest, CheckersRefuseWrongTypeAndShortSizes)
{
    const Bytes four = Pattern(4);
    VyxValue value(kValueType_U32, four.data(), four.size());
    LogCapture log;

    EXPECT_EQ(ThrownId([&] { value.CheckType(kValueType_U32); }), 0u);
    EXPECT_EQ(ThrownId([&] { value.CheckType(kValueType_I32); }), Universal::kGeneralError_InvalidDataType);
    EXPECT_EQ(ThrownId([&] { value.CheckMinimumSize(4); }), 0u);
    EXPECT_EQ(ThrownId([&] { value.CheckMinimumSize(5); }), Universal::kGeneralError_InvalidSize);
    // The bytes held and the fixed size of the type are both 4. So 4 passes both size checks,
    // while 5 is too much to demand and 3 too little to offer.
    EXPECT_EQ(ThrownId([&] { value.CheckSizeForType(4); }), 0u);
    EXPECT_EQ(ThrownId([&] { value.CheckSizeForType(3); }), Universal::kGeneralError_InvalidSize);
    // One error line for each of the three refusals, and none for the checks that pass.
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_Error), 3u) << log.Dump();

    // An undefined type is never an error, only a warning.
    VyxValue unknown(Type(44));
    // The size looked up for an undefined type is 0, so even zero bytes are enough. The capture
    // was already running when the value was built, so the single warning also shows that building
    // it without data logs none.
    EXPECT_EQ(ThrownId([&] { unknown.CheckSizeForType(0); }), 0u);
    EXPECT_EQ(log.Count(UnknownTypeLine(44)), 1u);
}

// One getter call: the out-parameter afterwards (preset to 7) and the error id thrown, 0 for none.
enum class Getter { U64, U32, U16, S64, S32, S16, Float };

// A long double takes integer and floating results alike, so one table can list the expected
// numbers of all getters.
struct GetterResult {
    u32 error;
    long double number;
};

// T is named by the caller and selects the getter overload through the type of out. Read is
// deduced from the lambda.
template <class T, class Read>
GetterResult CallWith(Read read)
{
    // No row that expects success has the number 7, so a 7 afterwards means that the getter did
    // not write.
    T out = 7;
    GetterResult result{0, 0};
    try {
        read(out);
    } catch (const Universal::ModuleError& error) {
        result.error = error.GetModuleErrorId();
    }
    // Recorded after the try block, on failure too, so that a getter which writes first and throws
    // afterwards is caught.
    result.number = out;
    return result;
}

GetterResult Call(const VyxValue& value, Getter getter)
{
    switch (getter) {
    case Getter::U64:
        return CallWith<u64>([&](u64& out) { value.GetUnsigned(out); });
    case Getter::U32:
        return CallWith<u32>([&](u32& out) { value.GetUnsigned(out); });
    case Getter::U16:
        return CallWith<u16>([&](u16& out) { value.GetUnsigned(out); });
    case Getter::S64:
        return CallWith<s64>([&](s64& out) { value.GetSigned(out); });
    case Getter::S32:
        return CallWith<s32>([&](s32& out) { value.GetSigned(out); });
    case Getter::S16:
        return CallWith<std::int16_t>([&](std::int16_t& out) { value.GetSigned(out); });
    case Getter::Float:
        return CallWith<double>([&](double& out) { value.GetFloat(out); });
    }
    // Each enumerator returns within the switch, so this is reached only by a Getter value outside
    // the enumeration.
    return GetterResult{0, 0};
}

TEST(ValueTest, GettersWidenTheirOwnTypesAndRefuseAllOthers)
{
    const u32 kWrong = Universal::kGeneralError_InvalidDataType;
    const float single = 1.5f;
    const double dbl = -2.25;
    u8 singleBytes[4];
    u8 doubleBytes[8];
    std::memcpy(singleBytes, &single, 4); // the host is little-endian like the wire
    std::memcpy(doubleBytes, &dbl, 8);

    // An error of 0 means that the call must succeed. The expected number is compared only then,
    // so the 0 in the refused rows has no meaning.
    struct Case {
        EnumValueType type;
        Bytes bytes;
        Getter getter;
        u32 error;
        long double expected;
    };
    // Inputs mostly have the top bit set to expose wrong extension: 34 82 must widen to 0x8234
    // unsigned, while FE FF must widen to -2 signed. Refusal goes by type: 255 in a U8 would fit
    // an s64 but is still refused. Each row must supply at least the fixed size of its type, or
    // the constructor throws before the getter is called.
    const Case cases[] = {
        {kValueType_U8, {0xFF}, Getter::U64, 0, 255},
        {kValueType_U8, {0xFF}, Getter::U32, 0, 255},
        {kValueType_U8, {0xFF}, Getter::U16, 0, 255},
        {kValueType_U8, {0xFF}, Getter::S64, kWrong, 0},
        {kValueType_U16, {0x34, 0x82}, Getter::U16, 0, 0x8234},
        {kValueType_U16, {0x34, 0x82}, Getter::U64, 0, 0x8234},
        {kValueType_U32, {0xFF, 0xFF, 0xFF, 0xFF}, Getter::U64, 0, 4294967295.0L},
        {kValueType_U32, {0xFF, 0xFF, 0xFF, 0xFF}, Getter::U32, 0, 4294967295.0L},
        {kValueType_U32, {0xFF, 0xFF, 0xFF, 0xFF}, Getter::U16, kWrong, 0},
        {kValueType_U64, {1, 0, 0, 0, 0, 0, 0, 0x80}, Getter::U64, 0, 9223372036854775809.0L},
        {kValueType_U64, {1, 0, 0, 0, 0, 0, 0, 0x80}, Getter::U32, kWrong, 0},
        {kValueType_I8, {0x80}, Getter::S64, 0, -128},
        {kValueType_I8, {0x80}, Getter::S32, 0, -128},
        {kValueType_I8, {0x7F}, Getter::S16, 0, 127},
        {kValueType_I8, {0x80}, Getter::U64, kWrong, 0},
        {kValueType_I16, {0x00, 0x80}, Getter::S16, 0, -32768},
        {kValueType_I16, {0xFE, 0xFF}, Getter::S64, 0, -2},
        {kValueType_I32, {0x00, 0x00, 0x00, 0x80}, Getter::S64, 0, -2147483648.0L},
        {kValueType_I32, {0x00, 0x00, 0x00, 0x80}, Getter::S32, 0, -2147483648.0L},
        {kValueType_I32, {0x00, 0x00, 0x00, 0x80}, Getter::S16, kWrong, 0},
        {kValueType_I64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Getter::S64, 0, -1},
        {kValueType_I64, {0, 0, 0, 0, 0, 0, 0, 0x80}, Getter::S64, 0, -9223372036854775807.0L - 1},
        {kValueType_I64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Getter::S32, kWrong, 0},
        {kValueType_F32, Bytes(singleBytes, singleBytes + 4), Getter::Float, 0, 1.5},
        {kValueType_F64, Bytes(doubleBytes, doubleBytes + 8), Getter::Float, 0, -2.25},
        {kValueType_F32, Bytes(singleBytes, singleBytes + 4), Getter::U32, kWrong, 0},
        {kValueType_I32, {1, 0, 0, 0}, Getter::Float, kWrong, 0},
        // Types read by the layers that know their layout: no numeric getter.
        {kValueType_Enum, {1, 0, 0, 0}, Getter::U64, kWrong, 0},
        {kValueType_Enum, {1, 0, 0, 0}, Getter::U32, kWrong, 0},
        {kValueType_Bool, {1}, Getter::U16, kWrong, 0},
        {kValueType_Time64, Bytes(8, 1), Getter::S64, kWrong, 0},
        {kValueType_Range_F32, Bytes(8, 0), Getter::Float, kWrong, 0},
        {kValueType_String, {'4', '2'}, Getter::U64, kWrong, 0},
        // Only the first bytes of a longer value count.
        {kValueType_U16, {0x01, 0x02, 0xFF, 0xFF}, Getter::U64, 0, 0x0201},
        {kValueType_I8, {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Getter::S64, 0, 5},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Several rows share a type, so the zero-based row index is needed to find the one that
        // failed.
        SCOPED_TRACE(testing::Message() << "case " << index++ << ", type " << c.type);
        const VyxValue value(c.type, c.bytes.data(), c.bytes.size());
        const GetterResult result = Call(value, c.getter);
        EXPECT_EQ(result.error, c.error);
        if (c.error == 0)
            EXPECT_EQ(result.number, c.expected);
        else
            EXPECT_EQ(result.number, 7); // the out-parameter was not written
    }
}

TEST(ValueTest, EmptyNumericValuesReadAsZero)
{
    const struct {
        EnumValueType type;
        Getter getter;
    } cases[] = {{kValueType_U8, Getter::U64}, {kValueType_U64, Getter::U64}, {kValueType_I64, Getter::S64},
                 {kValueType_I16, Getter::S16}, {kValueType_F64, Getter::Float}, {kValueType_F32, Getter::Float}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        // Building from the type alone skips the minimum size check, so even an F64 may be empty.
        // The temporary lives until the full expression ends, which covers the whole call.
        const GetterResult result = Call(VyxValue(c.type), c.getter);
        EXPECT_EQ(result.error, 0u);
        // The out-parameter was preset to 7, so 0 proves that the getter wrote the number rather
        // than quietly returning.
        EXPECT_EQ(result.number, 0);
    }
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
