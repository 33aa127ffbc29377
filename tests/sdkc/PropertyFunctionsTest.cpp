// The C-level property functions against a whole virtual camera: the checks a new value passes in
// their order (type, read-only, enabled), the snapping of a floating value to the value list as it
// reaches the camera, the hidden pseudo-property set without a lookup, property presence, the
// group text rewritten, and a property filter that needs its property.
#include "../sdkadapter/AdapterTestSupport.h"

#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCListeners.h"

#include "VirtualCameraChannel2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::PropertyEventType;
using Ovrel::Ambrel::PropertySpecification;
using Ovrel::Ambrel::PropertyValue;
using Ovrel::Vyx::Testing::Ch2Property;
using Ovrel::Vyx::Testing::Ch2Request;
using Ovrel::Vyx::Testing::Ch2Value;
using Ovrel::Vyx::Testing::kCh2StateDisabled;
using Ovrel::Vyx::Testing::kCh2StateReadOnly;
using Ovrel::Vyx::Testing::kTypeSetPropValue;
using Ovrel::Vyx::Testing::MakeProperty;
using Ovrel::Vyx::Testing::WaitUntil;
namespace C = Ovrel::AmbrelC;

// The ids tie the virtual camera's table to the calls under test: Properties() gives them to the
// camera, and the tests pass the same numbers to the C-level functions.
const unsigned kCount = 0x3001;       // Int32, writable
const unsigned kLocked = 0x3002;      // Int32, read-only and disabled
const unsigned kDisabled = 0x3003;    // Int32, disabled
const unsigned kAperture = 0x3004;    // Float64, value list 0.1, 0.2, 0.3
// Left out of Properties() on purpose, so a lookup for it ends in PropertyNotFoundOnCamera.
const unsigned kMissing = 0x3999;

// The order of the returned list matters: PresenceValuesAndSpecifications expects GetPropertyIds
// to give the ids in the same order. A property added here must be added to that expectation too.
std::vector<Ch2Property> Properties()
{
    Ch2Property count = MakeProperty(kCount, Ch2Value::I32(5), "Count");
    // The literal holds one backslash between two levels, each with a number in braces. The
    // specification must show this as "Exposure::Metering Mode": the braced numbers are gone and
    // the backslash has become "::".
    count.group = "{1}Exposure\\{12}Metering Mode";
    Ch2Property locked = MakeProperty(kLocked, Ch2Value::I32(1), "Locked");
    // Both flags are set so that one property can show which of the two checks comes first.
    locked.stateFlags |= kCh2StateReadOnly | kCh2StateDisabled;
    Ch2Property disabled = MakeProperty(kDisabled, Ch2Value::I32(1), "Disabled");
    disabled.stateFlags |= kCh2StateDisabled;
    Ch2Property aperture = MakeProperty(kAperture, Ch2Value::F64(0.1), "Aperture");
    // These are the same double literals that the snapping test compares against, so a snapped 0.2
    // has to match the entry's bytes exactly.
    aperture.enumValues = {Ch2Value::F64(0.1), Ch2Value::F64(0.2), Ch2Value::F64(0.3)};
    return {count, locked, disabled, aperture};
}

class PropertyFunctions : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        // Property calls answer SdkNoFactory while no object factory is registered, so this comes
        // before the open and the property calls.
        ASSERT_EQ(C::RegisterDefaultFactory(), ErrorCode::Success);
        WholeCameraOptions options;
        // The table has to be in the options before AddCamera, which is handed them when it starts
        // the camera.
        options.channel2.properties = Properties();
        mCamera = &AddCamera(WholeCameraLink::Tcp, options);
        ASSERT_EQ(C::OpenIpCamera(mCamId, AddressOf(*mCamera).c_str(),
                                  mCamera->Options().authenticationCode.c_str(), 5),
                  ErrorCode::Success)
            << TakeLastError().text;
        // The camera's property table arrives after the open.
        ASSERT_TRUE(WaitUntil([&] {
            // HasProperty returns an error code until the property is known. That code is ignored
            // here, and has stays false until the table is in. The wait is for kAperture because
            // it is the last entry of Properties().
            bool has = false;
            C::HasProperty(mCamId, kAperture, has);
            return has;
        }));
    }

    // The value bytes of the camera's set requests for the property, in order, once count arrived.
    std::vector<std::vector<uint8_t>> SentValues(unsigned id, std::size_t count)
    {
        std::vector<std::vector<uint8_t>> values;
        // The result of the wait is ignored: on a timeout the values found so far are returned,
        // and the caller's comparison then shows what is absent.
        WaitUntil([&] {
            // Each poll reads the whole request log again, so without the clear a value seen in
            // two polls would be listed twice.
            values.clear();
            for (const Ch2Request& request : mCamera->Channel2().Requests()) {
                if (request.type == kTypeSetPropValue && request.id == id)
                    values.push_back(request.value);
            }
            // More than count also ends the wait, and the surplus is returned, so a value sent
            // twice makes the caller's comparison fail.
            return values.size() >= count;
        });
        return values;
    }

    // Refers to the camera that AddCamera returned; the fixture does not delete it.
    WholeCamera* mCamera = nullptr;
    // Filled in by OpenIpCamera in SetUp.
    int mCamId = 0;
};

TEST_F(PropertyFunctions, ANewValuePassesTheChecksInTheirOrder)
{
    // The rows break fewer and fewer rules. A text for kLocked fails on type, read-only and
    // disabled, and the type is reported; the integer 2 for kLocked fails on the last two, and
    // read-only is reported; kDisabled fails on one.
    const struct {
        const char* what;
        unsigned id;
        PropertyValue value;
        LastError expected;
    } rows[] = {
        {"a text for an Int32 property that is also read-only", kLocked, PropertyValue("text"),
         {ErrorCode::PropertyWrongType, "PropertyValue is not the same Type as the Property"}},
        {"read-only and disabled", kLocked, PropertyValue(2),
         {ErrorCode::PropertyReadOnly, "Property is marked as read-only"}},
        {"disabled", kDisabled, PropertyValue(2), {ErrorCode::PropertyDisabled, "Property is disabled"}},
        {"a property the camera lacks", kMissing, PropertyValue(2),
         {ErrorCode::PropertyNotFoundOnCamera, "Could not find property with provided id"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(C::SetPropertyValue(mCamId, row.id, row.value), row.expected.code) << row.what;
        EXPECT_EQ(TakeLastError(), row.expected) << row.what;
    }
    // This has to stand before the accepted value below, which adds a request of this type.
    EXPECT_EQ(mCamera->Channel2().CountRequests(kTypeSetPropValue), 0u);

    ASSERT_EQ(C::SetPropertyValue(mCamId, kCount, PropertyValue(7)), ErrorCode::Success) << TakeLastError().text;
    EXPECT_EQ(SentValues(kCount, 1), (std::vector<std::vector<uint8_t>>{Ch2Value::I32(7).data}));
}

TEST_F(PropertyFunctions, AFloatingValueNearAListEntryIsSentAsThatEntry)
{
    // 0.2000000004 is 4e-10 away from the entry 0.2 and so becomes that entry. 0.25 is 0.05 away
    // from both 0.2 and 0.3; it is neither snapped nor refused, and goes out as given.
    ASSERT_EQ(C::SetPropertyValue(mCamId, kAperture, PropertyValue(0.2000000004)), ErrorCode::Success);
    ASSERT_EQ(C::SetPropertyValue(mCamId, kAperture, PropertyValue(0.25)), ErrorCode::Success);
    EXPECT_EQ(SentValues(kAperture, 2),
              (std::vector<std::vector<uint8_t>>{Ch2Value::F64(0.2).data, Ch2Value::F64(0.25).data}));
    // (A list entry of another type never reaches the specification: the protocol layer drops it.)

}

TEST_F(PropertyFunctions, TheHiddenPseudoPropertyIsSetWithoutALookup)
{
    // The camera has no such property: a specification lookup would fail with -24.
    EXPECT_EQ(C::SetPropertyValue(mCamId, VyxLibTransport::kSdkCameraPropertyZuZadadir, PropertyValue(1u)),
              ErrorCode::Success)
        << TakeLastError().text;
    // Success here does not mean that a set request reached the camera: none is counted.
    EXPECT_EQ(mCamera->Channel2().CountRequests(kTypeSetPropValue), 0u);
}

TEST_F(PropertyFunctions, PresenceValuesAndSpecifications)
{
    // Starts as true, so the false below proves that the failed call wrote to it.
    bool has = true;
    EXPECT_EQ(C::HasProperty(mCamId, kMissing, has), ErrorCode::PropertyNotFoundOnCamera);
    EXPECT_FALSE(has);
    EXPECT_EQ(C::HasProperty(mCamId, kCount, has), ErrorCode::Success);
    EXPECT_TRUE(has);

    PropertyValue value;
    ASSERT_EQ(C::GetPropertyValue(mCamId, kCount, value), ErrorCode::Success);
    // A successful read also records its outcome: Success with an empty text.
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::Success, ""}));
    EXPECT_EQ(value, PropertyValue(5));

    PropertySpecification specification;
    ASSERT_EQ(C::GetPropertySpecification(mCamId, kCount, specification), ErrorCode::Success);
    EXPECT_EQ(specification.mGroup, "Exposure::Metering Mode");
    EXPECT_EQ(specification.mName, "Count");

    std::vector<unsigned> ids;
    ASSERT_EQ(C::GetPropertyIds(mCamId, ids), ErrorCode::Success);
    // The read-only and the disabled property are listed like the others; their state does not
    // hide them.
    EXPECT_EQ(ids, (std::vector<unsigned>{kCount, kLocked, kDisabled, kAperture}));
}

TEST_F(PropertyFunctions, APropertyFilterNeedsItsProperty)
{
    unsigned listener = 0;
    ASSERT_EQ(C::RegisterListener(listener), ErrorCode::Success);
    // The filter names the open camera, so the refusal comes from the property id.
    EXPECT_EQ(C::EnableNotification(listener, NotificationEvent::CreatePropertyEvent(
                                                  PropertyEventType::PropertyValueChange, mCamId, kMissing)),
              ErrorCode::PropertyNotFoundOnCamera);
    // The same listener and event type pass once the property exists, which also shows that the
    // refusal above left the listener usable.
    EXPECT_EQ(C::EnableNotification(listener, NotificationEvent::CreatePropertyEvent(
                                                  PropertyEventType::PropertyValueChange, mCamId, kCount)),
              ErrorCode::Success);
}

} // namespace
} // namespace AdapterTesting
