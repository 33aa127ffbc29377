// Tests of the device-control property table: list updates and ordering, completeness, change
// detection and the notifications it posts, batching, the all-descriptors signal, reads, and the
// checks and queuing of set, restore and refresh, with the table's outlet recorded.

#include "DeviceControlTestSupport.h"

#include "LogCapture.h"
#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"
#include "VyxDeviceControlTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace DeviceControl;
using namespace DeviceControlProtocol;
using Testing::RecordingOutlet;
using Testing::ThrownId;
using Notification = RecordingOutlet::Notification;
using Ids = std::vector<u32>;

// Packs the number lowest byte first by shifting, so the bytes come out the same on any host:
// 0x1234 becomes 34 12 00 00.
VyxValue U32Value(u32 number)
{
    const u8 bytes[4] = {u8(number), u8(number >> 8), u8(number >> 16), u8(number >> 24)};
    return VyxValue(kValueType_U32, bytes, 4);
}

// Casts to unsigned before shifting, because right-shifting a negative signed number is left to
// the implementation in older C++. -1 becomes four 0xFF bytes.
VyxValue I32Value(s32 number)
{
    const u32 raw = static_cast<u32>(number);
    const u8 bytes[4] = {u8(raw), u8(raw >> 8), u8(raw >> 16), u8(raw >> 24)};
    return VyxValue(kValueType_I32, bytes, 4);
}

// Takes the state's type apart from the value's own type, so a test can build states that the
// table has to refuse, such as one of type kValueType_None with an empty value.
PropertyState State(u32 id, u32 type, const VyxValue& value, u32 flags = 0)
{
    PropertyState state;
    state.id = id;
    state.valueType = type;
    state.flags = flags;
    state.value.value = value;
    return state;
}

PropertyState U32State(u32 id, u32 number, u32 flags = 0)
{
    return State(id, kValueType_U32, U32Value(number), flags);
}

// An empty name turns into "prop" plus the id, so id 1 gives "prop1". The expected log lines rely
// on this, and two calls with the same arguments give equal descriptors, which the change
// detection tests need.
PropertyDescriptor Descriptor(u32 id, u32 type, const std::string& name = "")
{
    PropertyDescriptor descriptor;
    descriptor.id = id;
    descriptor.valueType = type;
    descriptor.name = name.empty() ? "prop" + std::to_string(id) : name;
    return descriptor;
}

// The value stays empty for requests that carry none. Only a set passes one, and comparing it with
// the queue then checks the payload as well as the type and id.
PropertyRequest Request(EnumMessageType type, u32 id, const VyxValue& value = VyxValue())
{
    return PropertyRequest{type, id, value};
}

// GoogleTest builds a fresh fixture for each test, so every test starts with an empty table whose
// first list still counts as pending.
class PropertyTableTest : public ::testing::Test {
protected:
    // Both overloads take a copy because the table completes or marks the record it is given. A
    // test that wants to see those edits calls the table directly with its own variable.
    void Apply(PropertyDescriptor descriptor) { table.ApplyPropertyDescriptor(descriptor); }
    void Apply(PropertyState state) { table.ApplyPropertyState(state); }

    // Lists the ids and completes each with a u32 descriptor and state, as a load does.
    void Load(const Ids& ids)
    {
        table.UpdatePropertyList(ids);
        // A new table counts its list as pending, and while that holds it does not report itself
        // loaded, so the helper ends the request by hand.
        table.SetListPending(false);
        for (u32 id : ids) {
            Apply(Descriptor(id, kValueType_U32));
            Apply(U32State(id, 0));
        }
        // Drops the requests and the Added notifications caused by loading, so a test sees only
        // what it triggers itself. Each loaded property is left as a u32 with value 0.
        outlet.Forget();
    }

    std::vector<Notification> Notified() const { return outlet.Notifications(); }

    LogCapture log;
    RecordingOutlet outlet;
    // Declared after the outlet it is given. Members are destroyed in reverse order, so the table
    // goes away while the outlet still exists.
    PropertyTable table{outlet};
};

// ---- Lists ----

TEST_F(PropertyTableTest, ListDropsUndefinedAndRepeatedIdsAndRequestsEachNewProperty)
{
    // The two zeros share one log line, and 7 is reported once although it is repeated twice. The
    // first occurrence of each id fixes its place, which leaves 5, 7.
    table.UpdatePropertyList({5, 0, 7, 5, 0, 7, 7});
    EXPECT_EQ(log.Count(L"Vyx ch2 ignoring undefined ids in property list."), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch2 ignoring duplicate id (5) in property list."), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch2 ignoring duplicate id (7) in property list."), 1u);
    Ids incomplete;
    EXPECT_TRUE(table.GetIdsWithoutDescriptor(&incomplete));
    EXPECT_EQ(incomplete, (Ids{5, 7}));
    EXPECT_EQ(outlet.Queued(),
              (std::vector<PropertyRequest>{Request(kMessageType_GetPropDesc, 5), Request(kMessageType_GetPropState, 5),
                                            Request(kMessageType_GetPropDesc, 7),
                                            Request(kMessageType_GetPropState, 7)}));
    // Listing alone announces nothing. A property is notified as added only once it has both its
    // descriptor and its state.
    EXPECT_TRUE(Notified().empty());
}

TEST_F(PropertyTableTest, NewListRemovesReordersAndAdds)
{
    Load({5, 7});
    // 5 is missing from the new list and is removed, 7 is already complete and is not asked for
    // again, and 9 is new, so it is the only one that causes requests.
    table.UpdatePropertyList({7, 9});
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_Removed, {5}}}));
    EXPECT_EQ(outlet.Queued(), (std::vector<PropertyRequest>{Request(kMessageType_GetPropDesc, 9),
                                                             Request(kMessageType_GetPropState, 9)}));
    EXPECT_FALSE(table.HasProperty(5));
    Apply(Descriptor(9, kValueType_U32));
    Apply(U32State(9, 1));
    // 9 takes the place the list gave it, after 7.
    EXPECT_EQ(table.GetPropertyIds(), (Ids{7, 9}));
}

TEST_F(PropertyTableTest, ReorderingPostsNothing)
{
    Load({5, 7, 9});
    // Same ids in another order: the table must move its entries without dropping them, since a
    // dropped entry would show up as a Removed notification and as new requests.
    table.UpdatePropertyList({9, 5, 7});
    EXPECT_TRUE(Notified().empty());
    EXPECT_TRUE(outlet.Queued().empty());
    EXPECT_EQ(table.GetPropertyIds(), (Ids{9, 5, 7}));
    table.UpdatePropertyList({7, 9, 5});
    EXPECT_EQ(table.GetPropertyIds(), (Ids{7, 9, 5}));
}

TEST_F(PropertyTableTest, RemovedNotificationNamesOnlyCompletePropertiesInTableOrder)
{
    Load({1, 2, 3});
    table.UpdatePropertyList({1, 2, 3, 4}); // 4 stays incomplete
    outlet.Forget();
    // Removes 1, 3 and 4 in one step. They share a single notification, and 4 is left out of it
    // because listeners were never told that it had been added.
    table.UpdatePropertyList({2});
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_Removed, {1, 3}}}));

    // A listed property removed before it was complete is never notified.
    table.UpdatePropertyList({2, 8});
    outlet.Forget();
    table.UpdatePropertyList({2});
    EXPECT_TRUE(Notified().empty());
}

TEST_F(PropertyTableTest, StillIncompletePropertiesAreAskedAgainByTheNextList)
{
    table.UpdatePropertyList({1, 2});
    // Completes 1 only, so the second, identical list has to repeat both requests for 2 and none
    // for 1.
    Apply(Descriptor(1, kValueType_U32));
    Apply(U32State(1, 0));
    outlet.Forget();
    table.UpdatePropertyList({1, 2});
    EXPECT_EQ(outlet.Queued(), (std::vector<PropertyRequest>{Request(kMessageType_GetPropDesc, 2),
                                                             Request(kMessageType_GetPropState, 2)}));
}

// ---- Completeness ----

TEST_F(PropertyTableTest, StateThenDescriptorCompletesOnce)
{
    table.UpdatePropertyList({4});
    // One half is not enough: the state is kept, but the property still counts as absent and its
    // type reads as kValueType_None until the descriptor arrives.
    Apply(U32State(4, 10));
    EXPECT_FALSE(table.HasProperty(4));
    EXPECT_EQ(table.GetPropertyValueType(4), kValueType_None);
    Apply(Descriptor(4, kValueType_U32, "Gain"));
    EXPECT_TRUE(table.HasProperty(4));
    EXPECT_EQ(table.GetPropertyValueType(4), kValueType_U32);
    // Sending both halves again with equal content must give neither a second Added nor a change
    // notification.
    Apply(Descriptor(4, kValueType_U32, "Gain"));
    Apply(U32State(4, 10));
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_Added, {4}}}));
}

TEST_F(PropertyTableTest, TypeDisagreementKeepsThePropertyIncompleteUntilResolved)
{
    table.UpdatePropertyList({4});
    Apply(U32State(4, 1));
    Apply(Descriptor(4, kValueType_F32));
    // The message names the state's type first and the descriptor's second. Both halves have
    // arrived by now, yet the property stays incomplete because they disagree.
    EXPECT_EQ(log.Count(L"Vyx ch2 property (id=4) state/descriptor type mismatch (6!=9)."), 1u) << log.Dump();
    EXPECT_FALSE(table.HasProperty(4));
    const u8 oneAndHalf[4] = {0x00, 0x00, 0xC0, 0x3F};
    // While the property is incomplete a later state may still bring another type. This one agrees
    // with the descriptor, so it completes the property and posts Added.
    Apply(State(4, kValueType_F32, VyxValue(kValueType_F32, oneAndHalf, 4)));
    EXPECT_EQ(table.GetPropertyValueType(4), kValueType_F32);
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_Added, {4}}}));
}

TEST_F(PropertyTableTest, UnlistedDescriptorAndStateAreAppended)
{
    Load({1});
    Apply(Descriptor(30, kValueType_U32, "Late"));
    EXPECT_FALSE(table.HasProperty(30));
    // The name can be read as soon as the descriptor is stored, even though the property is still
    // incomplete and GetProperty refuses it.
    EXPECT_EQ(table.GetPropertyName(30), "Late");
    Property property;
    EXPECT_FALSE(table.GetProperty(30, property));
    EXPECT_EQ(property, Property()) << "out stays untouched";
    Apply(U32State(30, 3));
    EXPECT_EQ(table.GetPropertyIds(), (Ids{1, 30}));
    // The order of the halves makes no difference: whichever record comes first for an unlisted id
    // creates the entry at the end of the table.
    Apply(U32State(31, 3)); // state first, at the end as well
    Apply(Descriptor(31, kValueType_U32));
    EXPECT_EQ(table.GetPropertyIds(), (Ids{1, 30, 31}));
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_Added, {30}}, {kPropertyNotify_Added, {31}}}));
}

TEST_F(PropertyTableTest, InvalidRecordsAreLoggedAndDropped)
{
    Load({1});
    // Ids 0 and 0xFFFFFFFF are refused for descriptors and states alike, and so is a record
    // without a type.
    Apply(Descriptor(0, kValueType_U32, "Zero"));
    Apply(Descriptor(0xFFFFFFFF, kValueType_U32, "All"));
    Apply(Descriptor(2, kValueType_None, "Untyped"));
    Apply(U32State(0, 1));
    Apply(U32State(0xFFFFFFFF, 1));
    Apply(State(1, kValueType_None, VyxValue()));
    // Once a property is complete its type is fixed, so a record of another type is dropped. This
    // differs from an incomplete property, where a new type can still settle a mismatch.
    Apply(Descriptor(1, kValueType_I32)); // complete property of another type
    Apply(State(1, kValueType_I32, I32Value(-1)));
    EXPECT_EQ(log.Count(L"Vyx ch2 property descriptor with invalid id = 0. [Zero]"), 1u) << log.Dump();
    EXPECT_EQ(log.Count(L"Vyx ch2 property descriptor with invalid id = 4294967295. [All]"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch2 property descriptor (id=2) has undefined type. [Untyped]"), 1u);
    // States carry no name, so the brackets show the name the table knows for the id: empty here,
    // but "prop1" for the states sent to id 1.
    EXPECT_EQ(log.Count(L"Vyx ch2 property state with invalid id = 0. []"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch2 property state with invalid id = 4294967295. []"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch2 property state (id=1) has undefined type. [prop1]"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch2 property descriptor (id=1) type mismatch. [prop1]"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch2 property state (id=1) type mismatch. [prop1]"), 1u);
    EXPECT_EQ(table.GetPropertyIds(), (Ids{1}));
    EXPECT_EQ(table.GetPropertyValueType(1), kValueType_U32);
    // An empty name shows that the untyped descriptor for 2 was not stored.
    EXPECT_EQ(table.GetPropertyName(2), "");
    EXPECT_TRUE(Notified().empty());
}

TEST_F(PropertyTableTest, UnknownFlagsAndLevelsAreStoredAndTheDescriptorIsCompleted)
{
    table.UpdatePropertyList({6});
    PropertyDescriptor descriptor = Descriptor(6, kValueType_U32, "Mode");
    descriptor.flags = 0x18;
    descriptor.userLevel = 3;
    PropertyAttribute value;
    value.attributeType = kAttributeType_EnumValue;
    value.value.value = U32Value(2);
    descriptor.attributes.push_back(value);
    // Called directly and not through Apply, because the checks below look at what the table wrote
    // into the caller's own descriptor.
    table.ApplyPropertyDescriptor(descriptor);
    // The descriptor came without a display index, so the id, 6, is filled in. The enum value list
    // is likewise built from the attribute of type kAttributeType_EnumValue.
    EXPECT_EQ(descriptor.displayIndex, 6u) << "completed in place";
    EXPECT_EQ(descriptor.enumValues.size(), 1u);
    PropertyState state = U32State(6, 2, 0x21);
    table.ApplyPropertyState(state);
    EXPECT_TRUE(state.value.value.IsInvalid()) << "flag 0x1 marks the value in place";

    EXPECT_EQ(log.Count(L"Vyx ch2 property descriptor (id=6) has unknown flags (0x18). [Mode]"), 1u) << log.Dump();
    EXPECT_EQ(log.Count(L"Vyx ch2 property descriptor (id=6) has unknown user level (3). [Mode]"), 1u);
    // The whole flag field is logged, including bit 0x1, which the table does understand and has
    // just acted on.
    EXPECT_EQ(log.Count(L"Vyx ch2 property state (id=6) has unknown flags (0x21). [Mode]"), 1u);
    Property stored;
    ASSERT_TRUE(table.GetProperty(6, stored));
    // Unknown bits and levels are only reported. They are stored unchanged, so a reader gets
    // exactly what was received.
    EXPECT_EQ(stored.descriptor.flags, 0x18u);
    EXPECT_EQ(stored.descriptor.userLevel, 3u);
    EXPECT_EQ(stored.descriptor.displayIndex, 6u);
    ASSERT_EQ(stored.descriptor.enumValues.size(), 1u);
    EXPECT_EQ(stored.state.flags, 0x21u);
    EXPECT_TRUE(stored.state.value.value.IsInvalid());
    EXPECT_EQ(stored.valueType, kValueType_U32);
}

// ---- Change detection ----

TEST_F(PropertyTableTest, StateChangesAndTheSetPendingMark)
{
    Load({3});
    // Load left the value at 0, so the first state is a change and the second, equal one is not:
    // one notification for two states.
    Apply(U32State(3, 1));
    Apply(U32State(3, 1));
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_StateChange, {3}}}));
    outlet.Forget();

    // A queued set marks the property, and the next state is then notified even if its value is
    // unchanged. That state uses up the mark.
    ASSERT_TRUE(table.SetProperty(3, U32Value(8)));
    Apply(U32State(3, 1)); // the camera kept the value: still the answer to the set
    Apply(U32State(3, 1)); // the mark is gone
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_StateChange, {3}}}));
    outlet.Forget();

    // A mismatching state clears the mark as well.
    ASSERT_TRUE(table.SetProperty(3, U32Value(8)));
    // The I32 state is dropped for its type and posts nothing, but it still uses up the mark. The
    // following state equals the stored value 1 and therefore stays silent.
    Apply(State(3, kValueType_I32, I32Value(8)));
    Apply(U32State(3, 1));
    EXPECT_TRUE(Notified().empty());
}

TEST_F(PropertyTableTest, DescriptorChanges)
{
    Load({3});
    PropertyDescriptor same = Descriptor(3, kValueType_U32);
    // The display index does not count when descriptors are compared, so 99 neither posts a change
    // nor replaces the stored 3.
    same.displayIndex = 99;
    Apply(same);
    EXPECT_TRUE(Notified().empty());
    PropertyDescriptor stored;
    ASSERT_TRUE(table.GetPropertyDescriptor(3, stored));
    EXPECT_EQ(stored.displayIndex, 3u) << "the stored descriptor is kept";

    PropertyDescriptor renamed = Descriptor(3, kValueType_U32, "Renamed");
    Apply(renamed);
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_DescriptorChange, {3}}}));
    ASSERT_TRUE(table.GetPropertyDescriptor(3, stored));
    EXPECT_EQ(stored.name, "Renamed");
}

TEST_F(PropertyTableTest, EventsOfEveryKindArriveInOrder)
{
    table.UpdatePropertyList({1, 2});
    table.SetListPending(false);
    Apply(Descriptor(1, kValueType_U32));
    Apply(U32State(1, 0));
    // Property 2 gets its halves in the opposite order to property 1. Added is posted by whichever
    // record completes the pair.
    Apply(U32State(2, 0));
    Apply(Descriptor(2, kValueType_U32));
    Apply(U32State(1, 5));
    Apply(Descriptor(2, kValueType_U32, "Changed"));
    table.UpdatePropertyList({2});
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_Added, {1}},
                                                     {kPropertyNotify_Added, {2}},
                                                     {kPropertyNotify_StateChange, {1}},
                                                     {kPropertyNotify_DescriptorChange, {2}},
                                                     {kPropertyNotify_Removed, {1}}}));
}

// ---- Batching and the load signal ----

TEST_F(PropertyTableTest, BatchingCollectsAddedPropertiesInCompletionOrder)
{
    table.SetPropertyListActive(true);
    Ids listed;
    for (u32 id = 1; id <= 10; ++id)
        listed.push_back(id);
    table.UpdatePropertyList(listed);
    // Completes the properties from 10 down to 1, against the list order, so the expected ids show
    // that the batch follows completion and not the table. The unsigned counter ends at 0 and does
    // not wrap.
    for (u32 id = 10; id >= 1; --id) {
        Apply(U32State(id, 0));
        Apply(Descriptor(id, kValueType_U32));
    }
    EXPECT_TRUE(Notified().empty());
    table.SetPropertyListActive(true); // already on: nothing
    // Switching the batching off posts everything collected as one Added notification. Switching
    // it off again finds nothing left to post.
    table.SetPropertyListActive(false);
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_Added, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}}}));
    table.SetPropertyListActive(false);
    EXPECT_EQ(Notified().size(), 1u);
    // With batching off, a completed property is notified at once and by itself.
    Apply(U32State(11, 0));
    Apply(Descriptor(11, kValueType_U32));
    EXPECT_EQ(Notified().back(), (Notification{kPropertyNotify_Added, {11}}));
}

TEST_F(PropertyTableTest, AllDescriptorsSignalAndLoadState)
{
    Platform::EventCondition_Cpp& loaded = table.GetAllDescriptorsEvent();
    // Starts with a leftover id to show that the call empties the vector before filling it.
    Ids missing{99};
    // True means that loading is not finished. The table has no entries here, but its first list
    // is still pending, so the result is true with no ids.
    EXPECT_TRUE(table.GetIdsWithoutDescriptor(&missing)) << "empty table";
    EXPECT_TRUE(missing.empty());

    table.UpdatePropertyList({1, 2});
    EXPECT_TRUE(table.IsListPending());
    table.SetListPending(false);
    Apply(Descriptor(1, kValueType_U32));
    Apply(U32State(1, 0));
    // The list has arrived and 1 is complete, but 2 still lacks its descriptor, and one missing
    // descriptor is enough to hold the signal back.
    EXPECT_FALSE(loaded.IsSet());
    EXPECT_TRUE(table.GetIdsWithoutDescriptor(&missing));
    EXPECT_EQ(missing, (Ids{2}));
    Apply(Descriptor(2, kValueType_U32));
    Apply(U32State(2, 0));
    EXPECT_TRUE(loaded.IsSet());
    EXPECT_FALSE(table.GetIdsWithoutDescriptor(&missing));
    EXPECT_TRUE(missing.empty());
    // A null pointer is accepted by callers that only want the yes or no answer.
    EXPECT_FALSE(table.GetIdsWithoutDescriptor(nullptr));

    // A list request in flight: not loaded, whatever the table holds.
    table.SetListPending(true);
    EXPECT_FALSE(loaded.IsSet());
    EXPECT_TRUE(table.GetIdsWithoutDescriptor(nullptr));
    table.SetListPending(false);

    // A property added from a descriptor takes the signal back.
    Apply(U32State(2, 0));
    Apply(Descriptor(3, kValueType_U32));
    EXPECT_FALSE(loaded.IsSet());
}

TEST_F(PropertyTableTest, SignalIsNotSetWhileTheFirstListIsPending)
{
    // The only property is complete, so the pending list is the one thing that can keep the signal
    // from being set.
    Apply(Descriptor(1, kValueType_U32));
    Apply(U32State(1, 0));
    EXPECT_TRUE(table.HasProperty(1));
    EXPECT_FALSE(table.GetAllDescriptorsEvent().IsSet());
    EXPECT_TRUE(table.GetIdsWithoutDescriptor(nullptr));
}

TEST_F(PropertyTableTest, ClearingDropsEverythingSilently)
{
    table.SetPropertyListActive(true);
    // Batching is on, so the Added ids of 1 and 2 wait inside the table, and the outlet's Forget
    // at the end of Load does not reach them.
    Load({1, 2});
    table.UpdatePropertyList({1, 2, 3}); // 3 incomplete, its requests queued
    ASSERT_FALSE(outlet.Queued().empty());
    // Compared as a difference, so the check does not depend on how often the queue was cleared
    // before.
    const int clears = outlet.ClearCount();
    table.ClearProperties();
    EXPECT_EQ(outlet.ClearCount(), clears + 1);
    EXPECT_TRUE(outlet.Queued().empty());
    EXPECT_TRUE(table.GetPropertyIds().empty());
    EXPECT_TRUE(table.GetProperties().empty());
    EXPECT_EQ(table.GetPropertyName(1), "");
    EXPECT_FALSE(table.GetAllDescriptorsEvent().IsSet());
    // Would post Added for 1 and 2 if clearing had left the batch in place, naming properties that
    // no longer exist.
    table.SetPropertyListActive(false); // the batched ids went with the table
    EXPECT_TRUE(Notified().empty());
    EXPECT_FALSE(table.IsListPending()) << "clearing leaves the flag alone";
}

TEST_F(PropertyTableTest, ReadsCopyCompletePropertiesInTableOrder)
{
    table.UpdatePropertyList({2, 1, 3});
    table.SetListPending(false);
    // Completes 1 before 2 although the list has 2 first. The copies must come out as 2, 1, and
    // the incomplete 3 must be missing.
    for (u32 id : {1u, 2u}) {
        Apply(Descriptor(id, kValueType_U32));
        Apply(U32State(id, id * 10));
    }
    const std::list<Property> properties = table.GetProperties();
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties.front().id, 2u);
    EXPECT_EQ(properties.front().state.value.value, U32Value(20));
    EXPECT_EQ(properties.back().id, 1u);
    PropertyState state;
    ASSERT_TRUE(table.GetPropertyState(1, state));
    EXPECT_EQ(state.value.value, U32Value(10));
    EXPECT_FALSE(table.GetPropertyState(3, state));
    EXPECT_EQ(state.value.value, U32Value(10)) << "out stays untouched";
    PropertyDescriptor descriptor;
    EXPECT_FALSE(table.GetPropertyDescriptor(3, descriptor));
    EXPECT_FALSE(table.GetPropertyDescriptor(77, descriptor));
}

// ---- Set, restore, refresh ----

TEST_F(PropertyTableTest, SetPropertyChecks)
{
    Load({1, 2, 3, 4});
    // Property 2 has both flags and property 3 only the read-only one. Disabled is tested first,
    // so 2 is logged as disabled and not as read-only as well.
    Apply(U32State(2, 0, kPropertyState_Disabled | kPropertyState_ReadOnly));
    Apply(U32State(3, 0, kPropertyState_ReadOnly));
    outlet.Forget();
    log.Clear();

    // A value holds at least its type's fixed size; more is refused here, before the table is asked.
    const u8 eight[8] = {};
    const VyxValue longU32(kValueType_U32, eight, 8);
    // Id 77 does not exist, yet the size error is thrown and not a plain false, which shows that
    // the size is checked before the lookup.
    EXPECT_EQ(ThrownId([&] { table.SetProperty(77, longU32); }), Universal::kGeneralError_InvalidSize);
    EXPECT_EQ(ThrownId([&] { table.SetProperty(1, longU32); }), Universal::kGeneralError_InvalidSize);
    // The size fits, so this gets past the size check and fails on the type, which must match the
    // property's own.
    EXPECT_EQ(ThrownId([&] { table.SetProperty(1, I32Value(1)); }), Universal::kGeneralError_InvalidDataType);
    EXPECT_EQ(log.Count(L"Vyx device control set property."), 3u) << log.Dump();

    // Empty values, invalid values, unknown ids and blocked properties return false without
    // throwing. Only a wrong size or type is an error.
    EXPECT_FALSE(table.SetProperty(1, VyxValue()));
    VyxValue invalid = U32Value(1);
    invalid.SetInvalid(true);
    EXPECT_FALSE(table.SetProperty(1, invalid));
    EXPECT_FALSE(table.SetProperty(77, U32Value(1)));
    EXPECT_FALSE(table.SetProperty(2, U32Value(1)));
    EXPECT_FALSE(table.SetProperty(3, U32Value(1)));
    EXPECT_EQ(log.Count(L"Vyx ch2 Ignoring attempt to set disabled property (id=2)"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch2 Ignoring attempt to set read-only property (id=2)"), 0u);
    EXPECT_EQ(log.Count(L"Vyx ch2 Ignoring attempt to set read-only property (id=3)"), 1u);
    EXPECT_TRUE(outlet.Queued().empty());

    EXPECT_TRUE(table.SetProperty(4, U32Value(0x1234)));
    // The set is followed by a state request for the same id, so that the resulting value is read
    // back. The order in the queue matters.
    EXPECT_EQ(outlet.Queued(), (std::vector<PropertyRequest>{Request(kMessageType_SetPropValue, 4, U32Value(0x1234)),
                                                             Request(kMessageType_GetPropState, 4)}));
}

TEST_F(PropertyTableTest, TextOfAnyLengthPassesTheSizeCheck)
{
    table.UpdatePropertyList({5});
    table.SetListPending(false);
    Apply(Descriptor(5, kValueType_String));
    Apply(State(5, kValueType_String, VyxValue(kValueType_String, "old", 3)));
    // Text has no fixed size, so 13 characters may replace the 3 stored ones.
    EXPECT_TRUE(table.SetProperty(5, VyxValue(kValueType_String, "a longer text", 13)));
}

// A set that never went out must not turn the next unchanged state into a notification.
TEST_F(PropertyTableTest, SetThatWasNotQueuedLeavesNoPendingMark)
{
    Load({1});
    Apply(U32State(1, 5));
    outlet.Forget();

    // Three ways for a set to fail follow, each undone before the next so that they are tested
    // separately: a stopped send thread returns false, while an unsupported version and a refused
    // request throw.
    outlet.SetSendThreadRunning(false);
    EXPECT_FALSE(table.SetProperty(1, U32Value(6))) << "nothing was queued";
    outlet.SetSendThreadRunning(true);

    outlet.SetVersion(ProtocolVersion(0, 0));
    EXPECT_EQ(ThrownId([&] { table.SetProperty(1, U32Value(6)); }), kVyxError_FeatureNotSupported);
    outlet.SetVersion(ProtocolVersion(1, 0));

    outlet.FailRequestsOfType(kMessageType_SetPropValue);
    EXPECT_EQ(ThrownId([&] { table.SetProperty(1, U32Value(6)); }), Universal::kGeneralError_NotOpen);
    outlet.FailRequestsOfType(std::nullopt);

    // Equal to the stored 5, so it could only be notified if one of the failed sets had left its
    // mark behind.
    Apply(U32State(1, 5));
    EXPECT_TRUE(Notified().empty());
    EXPECT_TRUE(outlet.Queued().empty());
}

TEST_F(PropertyTableTest, TextTooLargeToSendLeavesNoPendingMark)
{
    table.UpdatePropertyList({5});
    table.SetListPending(false);
    Apply(Descriptor(5, kValueType_String));
    Apply(State(5, kValueType_String, VyxValue(kValueType_String, "x", 1)));
    outlet.Forget();
    // 65536 characters. Text skips the fixed size check, so this length is refused as too large to
    // send, and the mark must not survive that failure either.
    const std::string tooLarge(0x10000, 'y');
    EXPECT_EQ(ThrownId([&] { table.SetProperty(5, VyxValue(kValueType_String, tooLarge.data(), tooLarge.size())); }),
              Universal::kGeneralError_InvalidSize);
    Apply(State(5, kValueType_String, VyxValue(kValueType_String, "x", 1)));
    EXPECT_TRUE(Notified().empty());
}

// Once the set is out, a failing state request does not take the mark back.
TEST_F(PropertyTableTest, SetThatWentOutKeepsItsMarkWhenTheStateRequestFails)
{
    Load({1});
    Apply(U32State(1, 5));
    outlet.Forget();
    // Only the second of the two requests fails. The call throws although the set is already
    // queued, so an exception from SetProperty does not prove that nothing was sent.
    outlet.FailRequestsOfType(kMessageType_GetPropState);
    EXPECT_EQ(ThrownId([&] { table.SetProperty(1, U32Value(6)); }), Universal::kGeneralError_NotOpen);
    outlet.FailRequestsOfType(std::nullopt);
    EXPECT_EQ(outlet.Queued(), (std::vector<PropertyRequest>{Request(kMessageType_SetPropValue, 1, U32Value(6))}));
    // Unchanged, but notified, because this state counts as the answer to the set that went out.
    Apply(U32State(1, 5));
    EXPECT_EQ(Notified(), (std::vector<Notification>{{kPropertyNotify_StateChange, {1}}}));
}

TEST_F(PropertyTableTest, RestoreAndRefresh)
{
    // Every property, whatever the table holds.
    EXPECT_TRUE(table.RestorePropertyValue(kAllProperties));
    EXPECT_TRUE(table.RefreshProperty(kAllProperties));
    EXPECT_EQ(outlet.Queued(), (std::vector<PropertyRequest>{Request(kMessageType_RestorePropValue, kAllProperties),
                                                             Request(kMessageType_RefreshProp, kAllProperties)}));
    outlet.Forget();

    table.UpdatePropertyList({1, 2});
    table.SetListPending(false);
    Apply(Descriptor(1, kValueType_U32));
    Apply(U32State(1, 0));
    // Clears the requests that the list queued, so the empty queue below speaks only for the
    // refused calls.
    outlet.Forget();
    EXPECT_FALSE(table.RefreshProperty(2)) << "incomplete";
    EXPECT_FALSE(table.RestorePropertyValue(2));
    EXPECT_FALSE(table.RefreshProperty(9)) << "unknown";
    EXPECT_TRUE(outlet.Queued().empty());
    EXPECT_TRUE(table.RefreshProperty(1));
    EXPECT_TRUE(table.RestorePropertyValue(1));
    EXPECT_EQ(outlet.Queued(), (std::vector<PropertyRequest>{Request(kMessageType_RefreshProp, 1),
                                                             Request(kMessageType_RestorePropValue, 1)}));
}

// A stopped agent sends nothing, so it must not report success.
TEST_F(PropertyTableTest, RestoreAndRefreshReportFailureWhenNothingIsQueued)
{
    Load({1});
    outlet.SetSendThreadRunning(false);
    EXPECT_FALSE(table.RestorePropertyValue(kAllProperties));
    EXPECT_FALSE(table.RefreshProperty(kAllProperties));
    EXPECT_FALSE(table.RestorePropertyValue(1));
    EXPECT_FALSE(table.RefreshProperty(1));
    // The version is changed before the thread runs again. With the thread running, an unsupported
    // version is an exception and no longer a plain false.
    outlet.SetVersion(ProtocolVersion(0, 0));
    outlet.SetSendThreadRunning(true);
    EXPECT_EQ(ThrownId([&] { table.RefreshProperty(kAllProperties); }), kVyxError_FeatureNotSupported);
    EXPECT_TRUE(outlet.Queued().empty());
}

// ---- Threads ----

// The receive thread applies while callers read: every access holds the table lock.
TEST_F(PropertyTableTest, ReadsWhileStatesArrive)
{
    Load({1, 2, 3});
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            // Works on its own copy of the list, so the loop below needs no lock while the other
            // thread keeps changing the table.
            const std::list<Property> properties = table.GetProperties();
            for (const Property& property : properties)
                EXPECT_EQ(property.valueType, u32(kValueType_U32));
            PropertyState state;
            table.GetPropertyState(2, state);
            // Queues sets and marks property 3 while the main thread applies states to it, so both
            // threads write to the same entry.
            table.SetProperty(3, U32Value(1));
        }
    });
    for (u32 round = 0; round < 2000; ++round) {
        // Goes through the ids in turn: rounds 0, 1, 2 and 3 give ids 1, 2, 3 and 1.
        Apply(U32State(1 + round % 3, round));
        // Runs in rounds 0, 500, 1000 and 1500. The list has the same three ids, so entries may
        // move but are not removed, and the final count must still be 3.
        if (round % 500 == 0)
            table.UpdatePropertyList({3, 2, 1});
    }
    // Must come before the join, since the reader loops until it sees the flag. It is atomic
    // because both threads use it without a lock.
    done = true;
    reader.join();
    EXPECT_EQ(table.GetPropertyIds().size(), 3u);
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
