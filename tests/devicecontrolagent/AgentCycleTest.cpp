// The device-control agent's start, stop and channel cycle: refusals, a camera without properties or
// without descriptors, malformed and truncated messages that drop and reload the channel, unknown
// messages and CommonErrors, the notify receiver, and requests of an agent that is not running.
#include "DeviceControlAgentRig.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using Entry = PropertyNotifyRecorder::Entry;
constexpr auto kAdded = DeviceControlAgent::kPropertyNotify_Added;
constexpr auto kRemoved = DeviceControlAgent::kPropertyNotify_Removed;
constexpr auto kStateChange = DeviceControlAgent::kPropertyNotify_StateChange;
constexpr u32 kInvalidData = 0x00650003;
// A descriptor wait that is meant to end with replies missing: it must still outlast the replies that
// do come, on a loaded machine too.
constexpr u32 kIncompleteLoadWaitMs = 1000;

// Little-endian fields for hand-made messages.
class Le {
public:
    Le& U8(uint32_t v)
    {
        m_bytes.push_back(uint8_t(v));
        return *this;
    }
    Le& U16(uint32_t v) { return U8(v).U8(v >> 8); }
    Le& U32(uint32_t v) { return U16(v).U16(v >> 16); }
    Le& Zeros(std::size_t n)
    {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    Le& Text(const std::string& text)
    {
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// A message of class 0x66: common header, then the rest; messageSize the whole length unless given.
std::vector<uint8_t> Message(uint8_t type, uint16_t headerSize, const Le& rest,
                             std::optional<uint32_t> messageSize = std::nullopt, uint8_t messageClass = 0x66)
{
    Le message;
    message.U32(0x44332211).U8(messageClass).U8(type).U16(headerSize);
    message.U32(messageSize.value_or(uint32_t(16 + rest.Bytes().size()))).U32(0);
    std::vector<uint8_t> bytes = message.Bytes();
    bytes.insert(bytes.end(), rest.Bytes().begin(), rest.Bytes().end());
    return bytes;
}

// The fields of a descriptor header after the common 16 bytes: id 0x1001 of type 4, the given
// attribute count and the name's size and offset (the other texts absent).
Le DescriptorFields(uint16_t attributeCount, uint16_t nameSize, uint16_t nameOffset)
{
    Le fields;
    fields.U32(0x1001).U32(0).U8(4).U8(0).U16(attributeCount).U32(0);
    fields.U16(nameSize).U16(nameOffset);
    fields.Zeros(16);
    return fields;
}

// Three properties are enough for the cycle.
std::vector<Ch2Property> SmallScenario()
{
    std::vector<Ch2Property> properties = MakeScenarioProperties();
    properties.resize(3);
    return properties;
}

u32 ErrorIdOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        return error.GetModuleErrorId();
    }
    return 0;
}

class AgentCycleTest : public ::testing::Test {
protected:
    void Install(std::vector<Ch2Property> properties)
    {
        Channel2Config config;
        config.properties = std::move(properties);
        m_channel2 = InstallChannel2(m_rig.Camera(), config);
    }
    void MakeAgent(u32 descriptorWaitMs = 10000)
    {
        m_agent = std::make_unique<DeviceControlAgent>(m_rig.Transport(), FastControlSettings(descriptorWaitMs));
        m_agent->SetErrorCallback(m_errors.Function());
        m_agent->SetNotifyReceiver(m_recorder.Receiver());
    }
    // Installs the small scenario, starts and waits for the load's notification.
    void StartLoaded()
    {
        Install(SmallScenario());
        MakeAgent();
        m_agent->Start();
        ASSERT_TRUE(m_agent->IsRunning());
        ASSERT_TRUE(m_recorder.WaitForEntry({kAdded, ListedIds(SmallScenario())}));
    }
    std::size_t CameraOpens() { return m_rig.Camera().Snapshot().Channel(2, 0)->opensAccepted; }
    void TearDown() override
    {
        if (m_agent)
            m_agent->Stop();
        m_agent.reset();
    }

    LogCapture m_log;
    MemoryRig m_rig{DeviceControlScenario()};
    std::shared_ptr<VirtualCameraChannel2> m_channel2;
    PropertyNotifyRecorder m_recorder;
    ErrorRecorder m_errors;
    std::unique_ptr<DeviceControlAgent> m_agent;
};

TEST_F(AgentCycleTest, StartOpensTheChannelTwiceAndASecondStartReturnsAtOnce)
{
    StartLoaded();
    // The probe on the caller's thread, then the send thread's opening for good.
    EXPECT_EQ(CameraOpens(), 2u);
    EXPECT_EQ(m_channel2->CountRequests(kTypeGetPropList), 1u);
    m_agent->Start();
    EXPECT_EQ(CameraOpens(), 2u);
    EXPECT_TRUE(m_agent->IsRunning());
}

TEST_F(AgentCycleTest, StopEmptiesTheTableAndAStartAfterItReloads)
{
    StartLoaded();
    m_agent->Stop();
    EXPECT_FALSE(m_agent->IsRunning());
    EXPECT_TRUE(m_agent->GetPropertyIds().empty());
    EXPECT_TRUE(m_rig.Camera().WaitForChannelState(2, 0, CameraChannelState::Closed, kBound));
    m_agent->Stop(); // again: nothing to do

    m_recorder.Clear();
    m_agent->Start();
    ASSERT_TRUE(m_agent->IsRunning());
    EXPECT_EQ(m_agent->GetPropertyIds(), ListedIds(SmallScenario()));
    EXPECT_TRUE(m_recorder.WaitForEntry({kAdded, ListedIds(SmallScenario())}));
    EXPECT_EQ(m_recorder.Count(kRemoved), 0u); // the dropped table is never announced as removed
}

// A refusal of the channel reaches the caller of Start; nothing keeps running.
TEST_F(AgentCycleTest, ARefusedChannelIsThrownFromStart)
{
    struct Case {
        const char* name;
        OpenRefusal refusal;
        u32 errorId;
    };
    const Case cases[] = {
        {"authentication", {OpenRefusalKind::Status, 6, -1}, 0x015E0010},
        {"connection limit", {OpenRefusalKind::Status, 5, -1}, 0x015E000F},
        {"channel not supported", {OpenRefusalKind::ErrorReply, 4, -1}, 0x015E0018},
    };
    Install(SmallScenario());
    MakeAgent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_rig.Camera().RefuseOpen(2, 0, c.refusal);
        EXPECT_EQ(ErrorIdOf([&] { m_agent->Start(); }), c.errorId);
        EXPECT_FALSE(m_agent->IsRunning());
    }
    m_rig.Camera().ClearRefusals();
    m_agent->Start();
    EXPECT_TRUE(m_agent->IsRunning());
}

TEST_F(AgentCycleTest, StartOnALostPipeReturnsWithNothingStarted)
{
    Install(SmallScenario());
    MakeAgent();
    m_rig.DropConnection();
    ASSERT_TRUE(m_rig.Camera().WaitFor([](const Journal& j) { return !j.pipes.at(1).attached; }, kBound));
    m_agent->Start();
    EXPECT_FALSE(m_agent->IsRunning());
    EXPECT_TRUE(m_agent->GetPropertyIds().empty());
}

// An empty property list: Start waits its whole descriptor wait, logs it, and announces nothing.
TEST_F(AgentCycleTest, ACameraWithoutPropertiesEndsTheStartAfterTheWait)
{
    Install({});
    MakeAgent(50);
    m_agent->Start();
    EXPECT_TRUE(m_agent->IsRunning());
    EXPECT_EQ(m_log.Count(L"Vyx ch2 timeout (5s) waiting for all property descriptors."), 1u);
    EXPECT_EQ(m_log.Count(L"Vyx ch2 Missing 0 prop descs for: \n"), 1u) << m_log.Dump();
    // So short a wait may end before the channel is open again; the list request shows that it is.
    ASSERT_TRUE(m_channel2->WaitForRequests(kTypeGetPropList, 1, kBound));

    // The first notification is the one of a property added later.
    ASSERT_EQ(m_channel2->AddProperty(MakeProperty(0x3001, Ch2Value::U32(1), "Late")), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kAdded, {0x3001}}));
    EXPECT_EQ(m_recorder.Entries().size(), 1u);
}

// Twenty properties without descriptors: the count and the first ids up to just over 40 characters.
TEST_F(AgentCycleTest, MissingDescriptorsAreListedAfterTheWait)
{
    std::vector<Ch2Property> properties;
    for (u32 id = 4097; id < 4117; ++id)
        properties.push_back(MakeProperty(id, Ch2Value::U32(id), "P" + std::to_string(id)));
    Install(properties);
    Ch2ReplyFault silent;
    silent.kind = Ch2FaultKind::NoReply;
    silent.count = -1;
    m_channel2->SetReplyFault(kTypeGetPropDesc, silent);
    MakeAgent(kIncompleteLoadWaitMs);
    m_agent->Start();
    EXPECT_TRUE(m_agent->IsRunning());
    EXPECT_EQ(m_log.Count(L"Vyx ch2 Missing 20 prop descs for: 4097,4098,4099,4100,4101,4102,4103,4104,4105,...\n"),
              1u)
        << m_log.Dump();
    EXPECT_TRUE(m_agent->GetPropertyIds().empty());

    // Once the camera answers, each completion is announced on its own.
    m_channel2->ClearFaults();
    ASSERT_EQ(m_channel2->SendDescriptor(4100), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kAdded, {4100}}));
}

TEST(MissingIdsTextTest, StopsAfterFortyCharacters)
{
    EXPECT_EQ(DeviceControlAgent::FormatMissingIds({}), L"");
    EXPECT_EQ(DeviceControlAgent::FormatMissingIds({7}), L"7");
    EXPECT_EQ(DeviceControlAgent::FormatMissingIds({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}),
              L"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,...");
    // Exactly 40 characters is not yet longer than 40.
    EXPECT_EQ(DeviceControlAgent::FormatMissingIds({1000000000, 2000000000, 3000000000u, 4000000000u, 5}),
              L"1000000000,2000000000,3000000000,4000000000,...");
    EXPECT_EQ(DeviceControlAgent::FormatMissingIds({100000000, 200000000, 300000000, 400000000, 5}),
              L"100000000,200000000,300000000,400000000,5");
}

// A reply that ends early leaves the reader waiting for its rest: the start's wait ends and names the
// property whose descriptor never completed.
TEST_F(AgentCycleTest, ATruncatedDescriptorLeavesItsPropertyMissing)
{
    Install(SmallScenario());
    // The last property's descriptor stops after 40 bytes, and its state is not answered, so that no
    // later bytes complete the descriptor.
    Ch2ReplyFault cut;
    cut.kind = Ch2FaultKind::Cut;
    cut.cutAfter = 40;
    cut.id = 0x1003;
    m_channel2->SetReplyFault(kTypeGetPropDesc, cut);
    Ch2ReplyFault silent;
    silent.kind = Ch2FaultKind::NoReply;
    silent.id = 0x1003;
    m_channel2->SetReplyFault(kTypeGetPropState, silent);
    MakeAgent(kIncompleteLoadWaitMs);
    m_agent->Start();
    EXPECT_TRUE(m_agent->IsRunning());
    EXPECT_EQ(m_log.Count(L"Vyx ch2 Missing 1 prop descs for: 4099\n"), 1u) << m_log.Dump();
    EXPECT_EQ(m_agent->GetPropertyIds(), (std::vector<u32>{0x1001, 0x1002}));
    EXPECT_TRUE(m_recorder.WaitForEntry({kAdded, {0x1001, 0x1002}}));
    EXPECT_TRUE(m_errors.Codes().empty());
}

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> message;
    const wchar_t* logText; // a line of the refusal contains it
};

std::vector<MalformedCase> MalformedCases()
{
    std::vector<MalformedCase> cases;
    // State replies: id 0x1001, type 4.
    cases.push_back({"state value past the message",
                     Message(0x84, 32, Le().U32(0x1001).U32(8).U16(1000).U8(4).U8(0).U32(0).U16(7)),
                     L"valueSize (1000) is invalid."});
    cases.push_back({"state value shorter than its type",
                     Message(0x84, 32, Le().U32(0x1001).U32(8).U16(1).U8(4).U8(0).U32(0).U8(7)),
                     L"valueSize (1) is invalid."});
    cases.push_back({"state value string past the message",
                     Message(0x84, 32, Le().U32(0x1001).U32(8).U16(2).U8(4).U8(50).U32(0).U16(7).Text("abc")),
                     L"valueStringSize (50) is too large."});
    cases.push_back({"list count past the message", Message(0x82, 20, Le().U16(3).U16(0).U32(0x1001).U32(0x1002)),
                     L"propertyCount (3) is too large."});
    // Descriptor replies.
    {
        Le rest = DescriptorFields(1, 0, 0);
        rest.U16(4).U8(1).U8(0).U16(0).U8(0).U8(0);
        cases.push_back({"attribute smaller than its header", Message(0x83, 52, rest), L"attributeSize (4) is too large."});
    }
    cases.push_back({"attribute header past the message", Message(0x83, 52, DescriptorFields(1, 0, 0)),
                     L"Message size is too small."});
    {
        Le rest = DescriptorFields(1, 4, 54);
        rest.U16(8).U8(1).U8(0).U16(0).U8(0).U8(0).Text("Name");
        cases.push_back({"text inside the attribute records", Message(0x83, 52, rest),
                         L"string offset (54) too small."});
    }
    {
        // The text's end lies beyond 16 bits: 0xFFF0 + 0x20.
        Le rest = DescriptorFields(0, 0x20, 0xFFF0);
        rest.Text("Name");
        cases.push_back({"text ending beyond 16 bits", Message(0x83, 52, rest), L"string offset (65552) too large."});
    }
    // Common headers.
    cases.push_back({"header size below 16", Message(0x84, 8, Le()), L"Vyx ch2 message header size too small."});
    cases.push_back({"message size below its header", Message(0x84, 32, Le().Zeros(16), 20),
                     L"Vyx ch2 message size too small."});
    {
        std::vector<uint8_t> error = EncodeCommonError(0x66000009, 0x66, 0x04, "late");
        error[24] = 40; // errorStringSize 40 with 4 text bytes
        cases.push_back({"common error text past the message", error, L"errorStringSize (40) is too large."});
    }
    return cases;
}

class MalformedMessageTest : public AgentCycleTest, public ::testing::WithParamInterface<MalformedCase> {};

// Every malformed message is refused before anything is read or allocated for it; the channel is
// dropped, the table emptied without notification, and the channel reopened and the table reloaded.
TEST_P(MalformedMessageTest, DropsTheChannelAndReloadsTheTable)
{
    StartLoaded();
    const std::size_t opens = CameraOpens();
    m_recorder.Clear();

    ASSERT_EQ(m_channel2->SendRaw(GetParam().message), LinkResult::Ok);
    ASSERT_TRUE(m_errors.WaitFor(kInvalidData));
    EXPECT_GE(m_log.Count(GetParam().logText), 1u) << m_log.Dump();
    ASSERT_TRUE(m_channel2->WaitForRequests(kTypeGetPropList, 2, kBound));
    ASSERT_TRUE(m_recorder.WaitFor([](const std::vector<Entry>& entries) {
        std::size_t added = 0;
        for (const Entry& entry : entries)
            added += entry.code == kAdded ? entry.ids.size() : 0;
        return added == SmallScenario().size();
    }));
    EXPECT_EQ(CameraOpens(), opens + 1);
    EXPECT_EQ(m_recorder.Count(kRemoved), 0u);
    EXPECT_TRUE(m_agent->IsRunning());
    // EnableEvents and the list again at the new opening.
    EXPECT_EQ(m_channel2->Snapshot().enableEvents, (std::vector<bool>{true, true}));
    ASSERT_TRUE(WaitUntil([&] { return m_agent->GetPropertyIds() == ListedIds(SmallScenario()); }));
}

INSTANTIATE_TEST_SUITE_P(Messages, MalformedMessageTest, ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

// Messages with more than the reader needs are read whole, and the next message follows in step.
TEST_F(AgentCycleTest, LongerHeadersAndTrailingBytesAreSkipped)
{
    StartLoaded();
    m_recorder.Clear();
    // A state header of 40 bytes (8 unknown ones) and 5 bytes after the value and its extra word.
    const std::vector<uint8_t> state = Message(
        0x84, 40, Le().U32(0x1001).U32(8).U16(2).U8(4).U8(0).U32(0).Zeros(8).U16(300).U32(0x55).Text("tail!"));
    ASSERT_EQ(m_channel2->SendRaw(state), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1001}}));
    DeviceControl::PropertyState read;
    ASSERT_TRUE(m_agent->GetPropertyState(0x1001, read));
    EXPECT_EQ(BytesOf(read.value.value), Ch2Value::U16(300).data);
    EXPECT_EQ(read.value.extra, 0x55u);

    ASSERT_EQ(m_channel2->ChangeState(0x1003, Ch2Value::I32(-7)), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1003}}));
    EXPECT_EQ(CameraOpens(), 2u);
    EXPECT_TRUE(m_errors.Codes().empty());
}

// A message the agent does not know is answered with CommonError 0x01000001 naming it, skipped, and
// the next message is read normally; the channel stays.
TEST_F(AgentCycleTest, UnknownMessagesAreAnsweredAndSkipped)
{
    StartLoaded();
    struct Case {
        uint8_t messageClass;
        uint8_t type;
        const wchar_t* logText;
    };
    const Case cases[] = {
        {0x66, 0x85, L"Vyx ch2 Received unknown message: class = 102 type = 0x85"},
        {0x66, 0x8A, L"Vyx ch2 Received unknown message: class = 102 type = 0x8A"},
        {0x01, 0x01, L"Vyx ch2 Received unknown message: class = 1 type = 0x01"},
        {0x67, 0x82, L"Vyx ch2 Received unknown message: class = 103 type = 0x82"},
    };
    int value = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logText);
        const std::size_t answered = m_channel2->Snapshot().commonErrors.size();
        ASSERT_EQ(m_channel2->SendRaw(Message(c.type, 20, Le().U32(0xEEEEEEEE).Zeros(30), std::nullopt, c.messageClass)),
                  LinkResult::Ok);
        ASSERT_TRUE(m_channel2->WaitFor(
            [&](const MessageJournal& journal) { return journal.commonErrors.size() > answered; }, kBound));
        const CommonErrorMessage error = m_channel2->Snapshot().commonErrors.back();
        EXPECT_EQ(error.errorId, 0x01000001u);
        EXPECT_EQ(error.sourceClass, c.messageClass);
        EXPECT_EQ(error.sourceType, c.type);
        EXPECT_EQ(m_log.Count(c.logText), 1u);
        ASSERT_EQ(m_channel2->ChangeState(0x1003, Ch2Value::I32(++value)), LinkResult::Ok);
        ASSERT_TRUE(m_recorder.WaitFor([&](const std::vector<Entry>& entries) {
            DeviceControl::PropertyState state;
            return !entries.empty() && m_agent->GetPropertyState(0x1003, state) &&
                   BytesOf(state.value.value) == Ch2Value::I32(value).data;
        }));
    }
    EXPECT_EQ(CameraOpens(), 2u);
    EXPECT_TRUE(m_errors.Codes().empty());
}

// A CommonError from the camera is logged and changes nothing else.
TEST_F(AgentCycleTest, ACommonErrorFromTheCameraIsLogged)
{
    StartLoaded();
    ASSERT_EQ(m_channel2->SendRaw(EncodeCommonError(0x66000009, 0x66, 0x05, "busy")), LinkResult::Ok);
    ASSERT_EQ(m_channel2->SendRaw(EncodeCommonError(0x6600000A, 0x66, 0x07)), LinkResult::Ok);
    ASSERT_EQ(m_channel2->ChangeState(0x1001, Ch2Value::U16(250)), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1001}}));
    EXPECT_EQ(m_log.Count(L"Vyx ch2 error: errorId = 0x66000009"), 1u);
    EXPECT_EQ(m_log.Count(L"Vyx ch2 error: source class = 102 type = 0x05"), 1u);
    EXPECT_EQ(m_log.Count(L"Vyx ch2 error: string = \"busy\""), 1u);
    EXPECT_EQ(m_log.Count(L"Vyx ch2 error: errorId = 0x6600000a"), 1u);
    EXPECT_EQ(m_log.Count(L"Vyx ch2 error: source class = 102 type = 0x07"), 1u);
    EXPECT_EQ(m_log.Count(L"Vyx ch2 error: string ="), 1u); // none for the error without text
    EXPECT_EQ(CameraOpens(), 2u);
    EXPECT_TRUE(m_errors.Codes().empty());
}

// A receiver that throws: each call's error is logged and later notifications still arrive.
TEST_F(AgentCycleTest, AThrowingReceiverDoesNotStopTheNotifications)
{
    StartLoaded();
    int calls = 0;
    m_recorder.SetHook([&calls](const Entry&) {
        if (++calls == 1)
            throw Universal::ModuleError(Universal::kGeneralError_InvalidState);
        throw std::runtime_error("receiver failed");
    });
    ASSERT_EQ(m_channel2->ChangeState(0x1001, Ch2Value::U16(500)), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1001}}));
    ASSERT_EQ(m_channel2->ChangeState(0x1003, Ch2Value::I32(3)), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1003}}));
    ASSERT_TRUE(m_log.WaitFor(L"(101#203) General error: An unexpected exception occurred. - Vyx ch2 notify receiver",
                              kBound, 2))
        << m_log.Dump();
    EXPECT_TRUE(m_agent->IsRunning());
}

// A reopening that the camera refuses ends the send and receive threads: the agent is no longer
// running until the next Start.
TEST_F(AgentCycleTest, AFailedReopeningLeavesTheAgentNotRunning)
{
    StartLoaded();
    m_rig.Camera().RefuseOpen(2, 0, {OpenRefusalKind::Status, 6, -1});
    ASSERT_EQ(m_channel2->SendRaw(Message(0x84, 8, Le())), LinkResult::Ok);
    ASSERT_TRUE(m_errors.WaitFor(0x015E0010));
    ASSERT_TRUE(WaitUntil([&] { return !m_agent->IsRunning(); }));
    EXPECT_TRUE(m_agent->GetPropertyIds().empty());
    EXPECT_FALSE(m_agent->TriggerCapture());

    m_rig.Camera().ClearRefusals();
    m_recorder.Clear();
    m_agent->Start();
    ASSERT_TRUE(m_agent->IsRunning());
    EXPECT_EQ(m_agent->GetPropertyIds(), ListedIds(SmallScenario()));
}

// Requests of an agent that does not run go nowhere and say so, those for every property included.
TEST_F(AgentCycleTest, RequestsOfAStoppedAgentReportThatNothingWasQueued)
{
    Install({});
    MakeAgent(50);
    const auto expectNothingQueued = [&] {
        EXPECT_FALSE(m_agent->RestorePropertyValue(0xFFFFFFFFu));
        EXPECT_FALSE(m_agent->RefreshProperty(0xFFFFFFFFu));
        EXPECT_FALSE(m_agent->TriggerCapture());
        EXPECT_FALSE(m_agent->ExecuteCmd2(1));
        EXPECT_FALSE(m_agent->SetProperty(0x1001, ValueOf(Ch2Value::U16(100))));
    };
    expectNothingQueued();

    // Running, with an empty table: the requests for every property go out. The short wait may end
    // before the channel is open again; the list request shows that it is.
    m_agent->Start();
    ASSERT_TRUE(m_agent->IsRunning());
    ASSERT_TRUE(m_channel2->WaitForRequests(kTypeGetPropList, 1, kBound));
    EXPECT_TRUE(m_agent->RestorePropertyValue(0xFFFFFFFFu));
    EXPECT_TRUE(m_agent->RefreshProperty(0xFFFFFFFFu));
    ASSERT_TRUE(m_channel2->WaitForRequests(kTypeRefreshProp, 1, kBound));
    EXPECT_EQ(m_channel2->Requests().back().id, 0xFFFFFFFFu);
    EXPECT_EQ(m_channel2->CountRequests(kTypeRestorePropValue), 1u);

    m_agent->Stop();
    expectNothingQueued();
}

// A set whose request cannot be built leaves no pending mark: the next unchanged state of the property
// is no state change.
TEST_F(AgentCycleTest, ASetThatIsNotSentLeavesNoPendingMark)
{
    StartLoaded();
    Ch2Property owner = MakeProperty(0x1006, Ch2Value::Text("Owner"), "Owner");
    ASSERT_EQ(m_channel2->AddProperty(owner), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kAdded, {0x1006}}));

    const std::string huge(0x10000, 'x');
    EXPECT_EQ(ErrorIdOf([&] { m_agent->SetProperty(0x1006, ValueOf(Ch2Value::Text(huge))); }), 0x00650005u);

    // The camera reports the unchanged state; then an event of another property as a barrier.
    ASSERT_TRUE(m_agent->RefreshProperty(0x1006));
    ASSERT_TRUE(m_channel2->WaitForRequests(kTypeRefreshProp, 1, kBound));
    ASSERT_EQ(m_channel2->ChangeState(0x1001, Ch2Value::U16(700)), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitForEntry({kStateChange, {0x1001}}));
    EXPECT_FALSE(m_recorder.WaitForEntry({kStateChange, {0x1006}}, std::chrono::milliseconds(0)));
    EXPECT_EQ(m_channel2->CountRequests(kTypeSetPropValue), 0u);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
