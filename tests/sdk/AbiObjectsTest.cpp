// The C-level boundary's objects: the library's factory and strings, the two vectors, and the
// records' range check and comparison.
#include "TraceCapture.h"

#include "Ambrel/AbiObjects.h"
#include "Ambrel/DefaultFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

using namespace Ovrel::AmbrelC;
using Tag = Ovrel::Ambrel::PropertyValueType;

namespace {

// A factory that the test deletes itself, with a string counter baseline.
class FactoryTest : public ::testing::Test {
protected:
    // One test deletes the factory itself and sets the pointer to null, so only a factory that is
    // still there is deleted here. This body runs before the members go, so the capture still
    // takes whatever Delete traces.
    ~FactoryTest() override
    {
        if (mFactory != nullptr) {
            mFactory->Delete();
        }
    }

    // The result of AssignData is ignored because an empty text has length 0, for which it returns
    // false and still leaves a valid empty string. The caller has to hand the string back, or the
    // factory traces it when deleted.
    IString* Made(const char* text)
    {
        IString* string = mFactory->NewString();
        EXPECT_NE(string, nullptr);
        string->AssignData(text, static_cast<unsigned>(std::strlen(text)));
        return string;
    }

    // Declared before the factory so that it is constructed first and already captures while the
    // factory is made.
    TraceCapture mCapture;
    DefaultFactory* mFactory = new DefaultFactory;
    // The counter is static and outlives a single test, so tests check differences from this
    // value, never absolute counts.
    const int mBaseline = String::mCreationCount;
};

// Both numbers are stored whatever the tag, so one record can carry an integer and a floating
// bound at once, as the range test needs.
PropertyValue Value(Tag tag, std::int64_t integer = 0, double floating = 0.0)
{
    PropertyValue value;
    value.mType = tag;
    value.mInteger = integer;
    value.mFloat = floating;
    return value;
}

} // namespace

TEST_F(FactoryTest, AssignDataStoresExactlyTheGivenBytes)
{
    IString* string = Made("");
    EXPECT_TRUE(string->AssignData("abc", 2));
    EXPECT_STREQ(string->Data(), "ab");
    EXPECT_EQ(string->Size(), 2u);
    // The given length decides, not the terminator: all three bytes are kept, which is why the
    // check builds a std::string from Data and Size.
    EXPECT_TRUE(string->AssignData("a\0b", 3));
    EXPECT_EQ(std::string(string->Data(), string->Size()), std::string("a\0b", 3));
    EXPECT_FALSE(string->AssignData("abc", 0));
    EXPECT_EQ(string->Size(), 0u);
    EXPECT_STREQ(string->Data(), "");
    // Filled again so that the null case has content to clear; otherwise the size of 0 would prove
    // nothing.
    string->AssignData("x", 1);
    EXPECT_FALSE(string->AssignData(nullptr, 4));
    EXPECT_EQ(string->Size(), 0u);
    string->Delete();
    EXPECT_EQ(String::mCreationCount, mBaseline);
}

TEST_F(FactoryTest, StringsAreCountedAndHandedBackOnceOnly)
{
    IString* a = Made("a");
    IString* b = Made("b");
    EXPECT_EQ(String::mCreationCount, mBaseline + 2);
    EXPECT_TRUE(mFactory->DeleteString(nullptr));
    EXPECT_TRUE(mFactory->DeleteString(a));
    EXPECT_EQ(String::mCreationCount, mBaseline + 1);
    // A string that is not (or no longer) the factory's is not destroyed a second time.
    String foreign;
    EXPECT_FALSE(mFactory->DeleteString(&foreign));
    b->Delete();
    // Back at the baseline although foreign still exists: a string made outside a factory is not
    // counted.
    EXPECT_EQ(String::mCreationCount, mBaseline);
    // A string without a factory ignores Delete.
    foreign.AssignData("kept", 4);
    foreign.Delete();
    EXPECT_STREQ(foreign.Data(), "kept");
}

TEST_F(FactoryTest, DeletingTheFactoryTracesEveryStringNeverHandedBack)
{
    IString* a = Made("first");
    IString* b = Made("second");
    // Drops what was traced so far, so the two lines below can only come from deleting the
    // factory.
    mCapture.Take();
    mFactory->Delete();
    // Keeps the fixture's destructor from deleting the factory a second time.
    mFactory = nullptr;
    std::vector<TraceLine> lines = mCapture.Take();
    ASSERT_EQ(lines.size(), 2u);
    // Sorted so that the test does not depend on the order in which the factory walks its strings.
    std::sort(lines.begin(), lines.end(), [](const TraceLine& x, const TraceLine& y) { return x.text < y.text; });
    EXPECT_EQ(lines[0], (TraceLine{2, "DefaultFactory: Undeleted string: \"first\"\n"}));
    EXPECT_EQ(lines[1], (TraceLine{2, "DefaultFactory: Undeleted string: \"second\"\n"}));
    // The strings stay alive; their owner destroys them.
    EXPECT_STREQ(a->Data(), "first");
    delete a;
    delete b;
}

TEST_F(FactoryTest, StringsMayBeMadeAndHandedBackOnSeveralThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 200; ++i) {
                // 800 strings in all pass through one factory and one counter; a lost update would
                // leave the count off the baseline after the joins.
                Made("x")->Delete();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(String::mCreationCount, mBaseline);
}

TEST_F(FactoryTest, VectorClearHandsTheElementsStringsBackAndVectorSimpleDoesNot)
{
    PropertyValue value = Value(Tag::String);
    value.mText = Made("text");
    value.mDisplayText = Made("shown");
    CameraSpecification camera;
    camera.mName = Made("name");
    camera.mSerialNumber = Made("serial");
    camera.mAddress = Made("");

    VectorSimple<PropertyValue> simple;
    // The same record goes into both vectors, so its two strings must survive the clearing of this
    // one: the count stays at 2 + 3 = 5 above the baseline.
    ASSERT_TRUE(simple.Add(value));
    simple.Clear();
    EXPECT_EQ(simple.Size(), 0u);
    EXPECT_EQ(String::mCreationCount, mBaseline + 5);

    Vector<PropertyValue> values;
    ASSERT_TRUE(values.Reserve(4));
    ASSERT_TRUE(values.Add(value));
    // Hands back mText and mDisplayText, 5 - 2 = 3; the three strings left belong to the camera
    // record.
    values.Clear();
    EXPECT_EQ(values.Size(), 0u);
    EXPECT_EQ(String::mCreationCount, mBaseline + 3);

    Vector<CameraSpecification> cameras;
    ASSERT_TRUE(cameras.Add(camera));
    // Delete empties the vector and returns the name, serial number and address, the empty one
    // included. The vector object itself stays usable, as the Size call after it shows.
    cameras.Delete();
    EXPECT_EQ(cameras.Size(), 0u);
    EXPECT_EQ(String::mCreationCount, mBaseline);
    mCapture.Take();
}

TEST(AbiVector, GetAndGetRefRefuseIndicesOutOfRange)
{
    Vector<PropertyValue> values;
    PropertyValue five = Value(Tag::Int32, 5);
    values.Add(five);
    ASSERT_NE(values.Get(0), nullptr);
    EXPECT_EQ(values.Get(0)->mInteger, 5);
    // The Bool tag is a marker: a refused GetRef must leave the output untouched.
    PropertyValue out = Value(Tag::Bool, 1);
    // With one element these are just below the range, just past its end and far outside.
    for (int index : {-1, 1, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(values.Get(index), nullptr);
        EXPECT_FALSE(values.GetRef(index, out));
        EXPECT_EQ(out.mType, Tag::Bool);
    }
    EXPECT_TRUE(values.GetRef(0, out));
    EXPECT_EQ(out.mInteger, 5);
    const int vectors = VectorSimple<PropertyValue>::mCreationCount;
    {
        VectorSimple<PropertyValue> another;
        EXPECT_EQ(VectorSimple<PropertyValue>::mCreationCount, vectors + 1);
    }
    EXPECT_EQ(VectorSimple<PropertyValue>::mCreationCount, vectors);
}

TEST(AbiRecords, IsInRangeComparesIntegersAndFloatsInclusively)
{
    TraceCapture capture;
    PropertyRange range;
    // Integer bounds 0 to 5 and floating bounds -1.5 to 1.5 share one range. The tag of the
    // checked value picks the pair, so Float64 values are compared with the floating bounds
    // although the bounds are tagged Int32.
    range.mMin = Value(Tag::Int32, 0, -1.5);
    range.mMax = Value(Tag::Int32, 5, 1.5);
    struct Case {
        PropertyValue value;
        bool inside;
    };
    const Case cases[] = {
        {Value(Tag::Int32, 5), true},     {Value(Tag::Int32, 0), true},    {Value(Tag::Int32, 6), false},
        {Value(Tag::Int64, -1), false},   {Value(Tag::Enum, 3), true},     {Value(Tag::Time, 5), true},
        {Value(Tag::Float64, 0, 1.5), true}, {Value(Tag::Float64, 0, -1.6), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.value.mType));
        // Starts as the opposite of the expected answer, so a call that never writes its output
        // fails.
        bool inside = !c.inside;
        EXPECT_EQ(range.IsInRange(c.value, inside), ErrorCode::Success);
        EXPECT_EQ(inside, c.inside);
    }
    bool inside = true;
    EXPECT_EQ(range.IsInRange(Value(Tag::String), inside), ErrorCode::PropertyOutOfRange);
    EXPECT_FALSE(inside);
    EXPECT_EQ(AmbrelError::mErrorObject.mMessage, "Range checks are not supported on this PropertyType");
}

TEST(AbiRecords, IsEqualToComparesByTagAndAnswersFalseWhereItCannot)
{
    TraceCapture capture;
    // Shifts both components by d: 0.0005 still counts as equal and 0.002 does not, so areas are
    // compared with a tolerance between the two.
    auto areaFloat = [](double d) {
        PropertyValue v = Value(Tag::AreaFloat);
        v.mAreaFloat = {1.0 + d, 2.0 + d};
        return v;
    };
    DefaultFactory* factory = new DefaultFactory;
    IString* a = factory->NewString();
    IString* b = factory->NewString();
    // Two separate objects with equal content, so the texts compare equal only if the characters
    // are compared, not the pointers.
    a->AssignData("same", 4);
    b->AssignData("same", 4);
    PropertyValue textA = Value(Tag::String);
    textA.mText = a;
    PropertyValue textB = Value(Tag::String);
    textB.mText = b;
    PropertyValue point = Value(Tag::Point);
    point.mPoint = {1, 2};
    PropertyValue otherPoint = point;
    otherPoint.mPoint.y = 3;
    EXPECT_TRUE(Value(Tag::Int32, 7).IsEqualTo(Value(Tag::Int32, 7)));
    EXPECT_FALSE(Value(Tag::Int32, 7).IsEqualTo(Value(Tag::UInt32, 7)));
    // Plain floats get no such tolerance here: a difference of 0.0000001 already makes them
    // unequal.
    EXPECT_FALSE(Value(Tag::Float64, 0, 1.0).IsEqualTo(Value(Tag::Float64, 0, 1.0000001)));
    EXPECT_TRUE(areaFloat(0.0).IsEqualTo(areaFloat(0.0005)));
    EXPECT_FALSE(areaFloat(0.0).IsEqualTo(areaFloat(0.002)));
    EXPECT_TRUE(textA.IsEqualTo(textB));
    EXPECT_TRUE(point.IsEqualTo(point));
    EXPECT_FALSE(point.IsEqualTo(otherPoint));
    // None of the comparisons so far traced anything, the unequal ones included; a trace line
    // marks a missing comparator, not a difference.
    EXPECT_TRUE(capture.Take().empty());
    // Equal values still give false, because this tag has no comparator.
    EXPECT_FALSE(Value(Tag::Time, 1).IsEqualTo(Value(Tag::Time, 1)));
    const std::vector<TraceLine> lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (TraceLine{2, "Missing equal comparator for PropertyType: 21\n"}));
    // Strings go back before the factory is deleted, since each Delete needs its factory alive.
    a->Delete();
    b->Delete();
    factory->Delete();
}
