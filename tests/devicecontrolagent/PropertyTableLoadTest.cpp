// The device-control agent against the virtual camera: the whole property table loaded, sets the
// camera accepts and refuses, property events of each kind in order, and the shutter release.
#include "DeviceControlAgentRig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using Entry = PropertyNotifyRecorder::Entry;
constexpr auto kAdded = DeviceControlAgent::kPropertyNotify_Added;
constexpr auto kRemoved = DeviceControlAgent::kPropertyNotify_Removed;
constexpr auto kDescriptorChange = DeviceControlAgent::kPropertyNotify_DescriptorChange;
constexpr auto kStateChange = DeviceControlAgent::kPropertyNotify_StateChange;

enum class Link { Memory, Tcp };

std::unique_ptr<CameraRig> MakeRig(Link link)
{
    if (link == Link::Tcp)
        return std::make_unique<TcpRig>(DeviceControlScenario(kCameraPort));
    return std::make_unique<MemoryRig>(DeviceControlScenario());
}

void ExpectValue(const Ch2Value& expected, const DeviceControl::PropertyValue& actual, const std::string& what)
{
    SCOPED_TRACE(what);
    if (expected.data.empty())
        EXPECT_EQ(actual.value.GetType(), kValueType_None);
    else
        EXPECT_EQ(actual.value.GetType(), EnumValueType(expected.type));
    EXPECT_EQ(BytesOf(actual.value), expected.data);
    EXPECT_EQ(actual.valueString, expected.text);
    EXPECT_EQ(actual.extra, expected.extra.value_or(0));
}

// Everything the camera described arrived in the agent's copy.
void ExpectProperty(const Ch2Property& expected, const DeviceControl::Property& actual)
{
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.valueType, expected.valueType);

    EXPECT_EQ(actual.state.id, expected.id);
    EXPECT_EQ(actual.state.flags, expected.stateFlags);
    ExpectValue(expected.value, actual.state.value, "state value");
    EXPECT_EQ(actual.state.value.value.IsInvalid(), (expected.stateFlags & kCh2StateNotValid) != 0);

    const DeviceControl::PropertyDescriptor& d = actual.descriptor;
    EXPECT_EQ(d.flags, expected.descriptorFlags);
    EXPECT_EQ(d.userLevel, expected.userLevel);
    EXPECT_EQ(d.displayIndex, expected.displayIndex != 0 ? expected.displayIndex : expected.id);
    EXPECT_EQ(d.name, expected.name);
    EXPECT_EQ(d.text2, expected.text2);
    EXPECT_EQ(d.group, expected.group);
    EXPECT_EQ(d.unit, expected.unit);
    EXPECT_EQ(d.description, expected.description);
    ASSERT_EQ(d.enumValues.size(), expected.enumValues.size());
    for (std::size_t i = 0; i < d.enumValues.size(); ++i)
        ExpectValue(expected.enumValues[i], d.enumValues[i], "value list entry " + std::to_string(i));
    ExpectValue(expected.rangeMin.value_or(Ch2Value()), d.rangeMin, "range minimum");
    ExpectValue(expected.rangeMax.value_or(Ch2Value()), d.rangeMax, "range maximum");
    ExpectValue(expected.defaultValue.value_or(Ch2Value()), d.defaultValue, "default");
    EXPECT_EQ(d.auxValue, expected.aux.value_or(0));
}

class PropertyLoadTest : public ::testing::TestWithParam<Link> {};

// The agent loads every property of every value type, sets one and sees its state event, and releases
// the shutter; the same over the in-memory pipe and over TCP on loopback.
TEST_P(PropertyLoadTest, LoadsTheWholeTableSetsAPropertyAndReleasesTheShutter)
{
    std::unique_ptr<CameraRig> rig = MakeRig(GetParam());
    Channel2Config config;
    config.properties = MakeScenarioProperties();
    auto channel2 = InstallChannel2(rig->Camera(), config);
    PropertyNotifyRecorder recorder;
    ErrorRecorder errors;
    const std::vector<u32> ids = ListedIds(config.properties);
    {
        DeviceControlAgent agent(rig->Transport(), FastControlSettings());
        agent.SetErrorCallback(errors.Function());
        agent.SetNotifyReceiver(recorder.Receiver());
        agent.Start();
        ASSERT_TRUE(agent.IsRunning());

        // The whole table was complete when Start returned, in the camera's order, announced at once.
        EXPECT_EQ(agent.GetPropertyIds(), ids);
        ASSERT_TRUE(recorder.WaitFor([](const std::vector<Entry>& entries) { return !entries.empty(); }));
        EXPECT_EQ(recorder.Entries().front(), (Entry{kAdded, ids}));
        for (const Ch2Property& expected : config.properties) {
            DeviceControl::Property actual;
            ASSERT_TRUE(agent.GetProperty(expected.id, actual)) << expected.name;
            ExpectProperty(expected, actual);
        }
        EXPECT_EQ(agent.GetProperties().size(), ids.size());
        EXPECT_TRUE(channel2->Snapshot().EventsEnabled());

        ASSERT_TRUE(agent.SetProperty(0x1001, ValueOf(Ch2Value::U16(800))));
        ASSERT_TRUE(recorder.WaitForEntry({kStateChange, {0x1001}}));
        DeviceControl::PropertyState state;
        ASSERT_TRUE(agent.GetPropertyState(0x1001, state));
        EXPECT_EQ(BytesOf(state.value.value), Ch2Value::U16(800).data);
        EXPECT_EQ(channel2->FindProperty(0x1001)->value.data, Ch2Value::U16(800).data);

        ASSERT_TRUE(agent.TriggerCapture());
        ASSERT_TRUE(channel2->WaitForRequests(kTypeExecuteCmd, 1, kBound));
        EXPECT_EQ(channel2->ShutterReleases(), 1u);
        agent.Stop();
        EXPECT_FALSE(agent.IsRunning());
        EXPECT_TRUE(agent.GetPropertyIds().empty());
    }
    EXPECT_TRUE(errors.Codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, PropertyLoadTest, ::testing::Values(Link::Memory, Link::Tcp),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return info.param == Link::Memory ? "MemoryPipe" : "TcpLoopback";
                         });

// A loaded agent on the in-memory pipe.
class LoadedAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Channel2Config config;
        config.properties = MakeScenarioProperties();
        config.refusedSetErrorId = 0x66000005u;
        m_channel2 = InstallChannel2(m_rig.Camera(), config);
        m_agent = std::make_unique<DeviceControlAgent>(m_rig.Transport(), FastControlSettings());
        m_agent->SetErrorCallback(m_errors.Function());
        m_agent->SetNotifyReceiver(m_recorder.Receiver());
        m_agent->Start();
        ASSERT_TRUE(m_agent->IsRunning());
        ASSERT_TRUE(m_recorder.WaitFor([](const std::vector<Entry>& entries) { return !entries.empty(); }));
        m_recorder.Clear();
    }
    void TearDown() override
    {
        m_agent->Stop();
        m_agent.reset();
    }

    std::vector<u8> StateBytes(u32 id)
    {
        DeviceControl::PropertyState state;
        EXPECT_TRUE(m_agent->GetPropertyState(id, state));
        return BytesOf(state.value.value);
    }

    // The camera's record of the last SetPropValue.
    Ch2Request LastSet()
    {
        const std::vector<Ch2Request> requests = m_channel2->Requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->type == kTypeSetPropValue)
                return *it;
        ADD_FAILURE() << "no SetPropValue";
        return Ch2Request();
    }

    LogCapture m_log;
    MemoryRig m_rig{DeviceControlScenario()};
    std::shared_ptr<VirtualCameraChannel2> m_channel2;
    PropertyNotifyRecorder m_recorder;
    ErrorRecorder m_errors;
    std::unique_ptr<DeviceControlAgent> m_agent;
};

// Every set goes out and is followed by a state notification, whether the camera took the value (the
// new value) or refused it (the old value stays; the camera's CommonError is only logged).
TEST_F(LoadedAgentTest, SetsTheCameraAcceptsAndRefuses)
{
    struct Case {
        const char* name;
        u32 id;
        Ch2Value value;
        Ch2SetVerdict verdict;
    };
    const Case cases[] = {
        {"in range", 0x1001, Ch2Value::U16(1600), Ch2SetVerdict::Accepted},
        {"below the range", 0x1001, Ch2Value::U16(50), Ch2SetVerdict::OutOfRange},
        {"above the signed range", 0x1003, Ch2Value::I32(31), Ch2SetVerdict::OutOfRange},
        {"of the value list", 0x1002, Ch2Value::Enum(4), Ch2SetVerdict::Accepted},
        {"not of the value list", 0x1002, Ch2Value::Enum(9), Ch2SetVerdict::NotInList},
        {"a text", 0x1006, Ch2Value::Text("New owner"), Ch2SetVerdict::Accepted},
        {"a rectangle", 0x1029, Ch2Value::Of(39, std::vector<uint8_t>(16, 0x42)), Ch2SetVerdict::Accepted},
    };
    std::size_t sets = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u8> before = StateBytes(c.id);
        const std::size_t notified = m_recorder.Entries().size();
        ASSERT_TRUE(m_agent->SetProperty(c.id, ValueOf(c.value)));
        ++sets;
        ASSERT_TRUE(m_channel2->WaitForRequests(kTypeSetPropValue, sets, kBound));
        EXPECT_EQ(LastSet().verdict, c.verdict);
        // A state notification, also when nothing changed.
        ASSERT_TRUE(m_recorder.WaitFor([&](const std::vector<Entry>& entries) { return entries.size() > notified; }));
        EXPECT_EQ(m_recorder.Entries()[notified], (Entry{kStateChange, {c.id}}));
        if (c.verdict == Ch2SetVerdict::Accepted)
            EXPECT_EQ(StateBytes(c.id), c.value.data);
        else
            EXPECT_EQ(StateBytes(c.id), before);
    }
    EXPECT_EQ(m_log.Count(L"Vyx ch2 error: errorId = 0x66000005"), 3u);
    EXPECT_TRUE(m_errors.Codes().empty());
}

// Read-only and disabled properties are refused by the agent itself: nothing goes out.
TEST_F(LoadedAgentTest, ReadOnlyAndDisabledPropertiesAreNotSent)
{
    EXPECT_FALSE(m_agent->SetProperty(0x1004, ValueOf(Ch2Value::U8(10))));
    EXPECT_FALSE(m_agent->SetProperty(0x1007, ValueOf(Ch2Value::Bool(true))));
    EXPECT_EQ(m_log.Count(L"Vyx ch2 Ignoring attempt to set read-only property (id=4100)"), 1u);
    EXPECT_EQ(m_log.Count(L"Vyx ch2 Ignoring attempt to set disabled property (id=4103)"), 1u);
    // A set that does go out afterwards is the first the camera sees.
    ASSERT_TRUE(m_agent->SetProperty(0x1001, ValueOf(Ch2Value::U16(400))));
    ASSERT_TRUE(m_channel2->WaitForRequests(kTypeSetPropValue, 1, kBound));
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1001}}));
    EXPECT_EQ(m_channel2->CountRequests(kTypeSetPropValue), 1u);
    EXPECT_EQ(m_channel2->Requests().back().id, 0x1001u);
}

// Added, descriptor-changed, state-changed and removed notifications arrive in the order of the
// camera's events, each with its id, and the table follows them.
TEST_F(LoadedAgentTest, PropertyEventsOfEachKindArriveInOrder)
{
    Ch2Property added = MakeProperty(0x2001, Ch2Value::U32(5), "Added later");
    added.group = "Late";
    ASSERT_EQ(m_channel2->AddProperty(added), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kAdded, {0x2001}}));

    Ch2Property changed = added;
    changed.unit = "mm";
    changed.rangeMax = Ch2Value::U32(99);
    ASSERT_EQ(m_channel2->ChangeDescriptor(changed), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kDescriptorChange, {0x2001}}));

    ASSERT_EQ(m_channel2->ChangeState(0x2001, Ch2Value::U32(6)), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x2001}}));

    // The same state again changes nothing; a second descriptor event that changes nothing neither.
    ASSERT_EQ(m_channel2->SendState(0x2001), LinkResult::Ok);
    ASSERT_EQ(m_channel2->SendDescriptor(0x2001), LinkResult::Ok);

    ASSERT_EQ(m_channel2->RemoveProperty(0x1003), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kRemoved, {0x1003}}));

    const std::vector<Entry> expected = {
        {kAdded, {0x2001}}, {kDescriptorChange, {0x2001}}, {kStateChange, {0x2001}}, {kRemoved, {0x1003}}};
    EXPECT_EQ(m_recorder.Entries(), expected);

    DeviceControl::Property property;
    ASSERT_TRUE(m_agent->GetProperty(0x2001, property));
    EXPECT_EQ(property.descriptor.unit, "mm");
    EXPECT_EQ(BytesOf(property.descriptor.rangeMax.value), Ch2Value::U32(99).data);
    EXPECT_EQ(BytesOf(property.state.value.value), Ch2Value::U32(6).data);
    EXPECT_FALSE(m_agent->HasProperty(0x1003));
    const std::vector<u32> ids = m_agent->GetPropertyIds();
    EXPECT_EQ(ids.back(), 0x2001u);
    EXPECT_EQ(ids.size(), MakeScenarioProperties().size());
}

// Restore puts the camera's default back, refresh asks again; command 2 carries its argument.
TEST_F(LoadedAgentTest, RestoreRefreshAndCommandTwo)
{
    ASSERT_TRUE(m_agent->SetProperty(0x1001, ValueOf(Ch2Value::U16(3200))));
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1001}}));
    m_recorder.Clear();

    ASSERT_TRUE(m_agent->RestorePropertyValue(0x1001));
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1001}}));
    EXPECT_EQ(StateBytes(0x1001), Ch2Value::U16(100).data);

    // Refresh of an unchanged property: asked, answered, nothing to notify.
    ASSERT_TRUE(m_agent->RefreshProperty(0x1005));
    ASSERT_TRUE(m_channel2->WaitForRequests(kTypeRefreshProp, 1, kBound));
    EXPECT_EQ(m_channel2->Requests().back().id, 0x1005u);
    EXPECT_FALSE(m_agent->RefreshProperty(0x7777)); // not in the table: nothing goes out

    ASSERT_TRUE(m_agent->ExecuteCmd2(0xABCD));
    ASSERT_TRUE(m_channel2->WaitForRequests(kTypeExecuteCmd, 1, kBound));
    const Ch2Request command = m_channel2->Requests().back();
    EXPECT_EQ(command.id, kCh2Command2);
    EXPECT_EQ(command.secondWord, 0u);
    EXPECT_EQ(command.argument, 0xABCDu);
    EXPECT_EQ(m_channel2->ShutterReleases(), 0u);
    EXPECT_EQ(m_channel2->CountRequests(kTypeRefreshProp), 1u);
    // An event after the refresh's answers: by its notification, those answers have been applied, and
    // nothing but the restore's state came through before.
    ASSERT_EQ(m_channel2->ChangeState(0x1003, Ch2Value::I32(5)), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1003}}));
    EXPECT_EQ(m_recorder.Entries(), (std::vector<Entry>{{kStateChange, {0x1001}}, {kStateChange, {0x1003}}}));
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
