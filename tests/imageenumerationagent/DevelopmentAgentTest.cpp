// The development agent against the virtual camera's channel 255: messages both ways, empty and long
// headers, unknown messages, received CommonErrors, oversized messages and a receiver that replaces
// itself.
#include "AgentTestRig.h"

#include "VyxDevelopment.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Drives a real agent over the in-memory pipe against the virtual camera's channel 255 and checks
// both ends. What the agent delivers goes through a recorder that the tests wait on, what it sends
// is read from the camera's channel, and the camera's journal of accepted opens tells whether the
// channel was dropped. Tests start the agent through the fixture, send from either side, wait with
// a bound, and then compare; a start that succeeds accounts for two accepted opens, so each later
// reopen adds one.
struct Delivered {
    u8 type;
    std::vector<u8> payload;
    bool nullData;
};

// The receiver of the tests: records what the agent hands over (the payload is copied: it is lent).
class DevelopmentRecorder {
public:
    void OnMessage(unsigned char type, const void* data, unsigned size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const u8* bytes = static_cast<const u8*>(data);
        // A null pointer gives an empty payload without ever being used as an iterator range. The
        // separate flag is needed because an empty vector alone could not tell null data from a
        // valid pointer with size 0.
        m_delivered.push_back({type, bytes == nullptr ? std::vector<u8>() : std::vector<u8>(bytes, bytes + size),
                               data == nullptr});
        m_changed.notify_all();
    }
    // The callable is bound to this recorder's address, so the recorder must outlive every agent
    // that may still call it.
    DevelopmentAgent::NotifyReceiver Receiver()
    {
        Universal::MemberFunctionObject3<DevelopmentRecorder, void, unsigned char, const void*, unsigned> object(
            this, &DevelopmentRecorder::OnMessage);
        return DevelopmentAgent::NotifyReceiver(object);
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = kBound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate accepts any count at or above the one asked for, so messages that arrived
        // before the wait began count too. A timeout returns false.
        return m_changed.wait_for(lock, timeout, [&] { return m_delivered.size() >= count; });
    }
    // Returns a copy taken under the lock, so a test can index it while further messages are being
    // recorded.
    std::vector<Delivered> Messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Delivered> m_delivered;
};

DevelopmentAgentSettings FastDevelopmentSettings()
{
    DevelopmentAgentSettings settings;
    // The oversize test depends on this value: it sends 4097 bytes to be refused and 4096 to pass.
    settings.m_maxPayloadBytes = 4096;
    settings.m_channel.openRetryDelayMs = 10;
    return settings;
}

class DevelopmentAgentTest : public ::testing::Test {
protected:
    DevelopmentAgentTest() : m_channel255(InstallChannel255(m_rig.Camera()))
    {
        m_agent = std::make_unique<DevelopmentAgent>(m_rig.Transport(), FastDevelopmentSettings());
        m_agent->SetClientMajorVersions(0x0101);
        m_agent->SetErrorCallback(m_errors.Function());
        m_agent->SetNotifyReceiver(m_recorder.Receiver());
    }
    ~DevelopmentAgentTest() override
    {
        // The agent is stopped and destroyed while the recorders its callbacks refer to still
        // exist.
        m_agent->Stop();
        m_agent.reset();
    }

    void StartAndWaitForOpen()
    {
        m_agent->Start();
        ASSERT_TRUE(m_agent->IsRunning());
        ASSERT_TRUE(WaitForOpens(2));
    }
    // The camera accepted the count-th open and the host's channel is open again.
    bool WaitForOpens(std::size_t count)
    {
        // Both ends are checked: the camera may already have counted the open while the host's
        // side is not yet open. The record is null as long as the journal has no entry for the
        // channel, which simply keeps the wait going.
        return m_rig.Camera().WaitFor(
            [count](const Journal& journal) {
                const ChannelRecord* record = journal.Channel(255, 0);
                return record != nullptr && record->opensAccepted >= count &&
                       record->state == CameraChannelState::Open;
            },
            kBound) &&
               m_agent->GetChannel().WaitForOpen(10000);
    }
    std::size_t Opens()
    {
        const Journal journal = m_rig.Camera().Snapshot();
        // The record is used without a null check, so call this only after channel 255 has been
        // opened.
        return journal.Channel(255, 0)->opensAccepted;
    }

    // Must stay declared before m_channel255, whose initializer uses this rig's camera.
    MemoryRig m_rig{AgentScenario()};
    std::shared_ptr<VirtualCameraChannel255> m_channel255;
    DevelopmentRecorder m_recorder;
    ErrorRecorder m_errors;
    std::unique_ptr<DevelopmentAgent> m_agent;
};

TEST_F(DevelopmentAgentTest, MessagesGoBothWays)
{
    // Every message is echoed with the top bit of its type set, so 0x42 comes back as 0xC2 and
    // 0x43 as 0xC3.
    m_channel255->SetAnswerFunction([](const DevelopmentMessage& received) {
        return std::vector<DevelopmentMessage>{{u8(received.type | 0x80), received.payload}};
    });
    StartAndWaitForOpen();
    const u8 payload[] = {1, 2, 3, 0, 0xFF};
    m_agent->SendMessage(0x42, payload, sizeof payload, 1000);
    m_agent->SendMessage(0x43, nullptr, 0, 1000);
    ASSERT_TRUE(m_channel255->WaitForReceived(2, kBound));
    const std::vector<DevelopmentMessage> sent = m_channel255->Received();
    EXPECT_EQ(sent[0].type, 0x42);
    EXPECT_EQ(sent[0].headerSize, 16);
    EXPECT_EQ(sent[0].payload, std::vector<u8>(payload, payload + sizeof payload));
    EXPECT_EQ(sent[1].type, 0x43);
    EXPECT_TRUE(sent[1].payload.empty());

    // The answers: the second one without a payload reaches the receiver with null data.
    ASSERT_TRUE(m_recorder.WaitFor(2));
    const std::vector<Delivered> answers = m_recorder.Messages();
    EXPECT_EQ(answers[0].type, 0xC2);
    EXPECT_EQ(answers[0].payload, std::vector<u8>(payload, payload + sizeof payload));
    EXPECT_FALSE(answers[0].nullData);
    EXPECT_EQ(answers[1].type, 0xC3);
    EXPECT_TRUE(answers[1].nullData);

    // A longer header than 16 bytes is stepped over: only the payload is handed on.
    ASSERT_EQ(m_channel255->Send(0x10, {9, 8, 7}, 24), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitFor(3));
    // Index 2 follows the two echoed answers. Had the 8 extra header bytes been taken for payload,
    // 11 bytes would arrive here instead of 3.
    EXPECT_EQ(m_recorder.Messages()[2].payload, (std::vector<u8>{9, 8, 7}));
    EXPECT_EQ(Opens(), 2u);
    EXPECT_TRUE(m_errors.Codes().empty());
}

TEST_F(DevelopmentAgentTest, SendingWhileStoppedDropsTheMessageAndNullDataWithASizeIsRefused)
{
    m_agent->SendMessage(0x42, nullptr, 4, 1000); // stopped: dropped before anything is checked
    StartAndWaitForOpen();
    u32 thrown = 0;
    try {
        m_agent->SendMessage(0x42, nullptr, 4, 1000);
    } catch (const Universal::ModuleError& error) {
        thrown = error.GetModuleErrorId();
    }
    EXPECT_EQ(thrown, u32(Universal::kGeneralError_InvalidParameter));
    // A marker message: had either earlier call put its 0x42 on the channel, that would have been
    // received first, and both checks below would fail.
    m_agent->SendMessage(0x44, nullptr, 0, 1000);
    ASSERT_TRUE(m_channel255->WaitForReceived(1, kBound));
    EXPECT_EQ(m_channel255->Received().size(), 1u);
    EXPECT_EQ(m_channel255->Received()[0].type, 0x44);
}

TEST_F(DevelopmentAgentTest, WithoutAReceiverMessagesAreDroppedAndReadingGoesOn)
{
    StartAndWaitForOpen();
    m_agent->SetNotifyReceiver(DevelopmentAgent::NotifyReceiver());
    ASSERT_EQ(m_channel255->Send(0x01, {1}), LinkResult::Ok);
    // An unknown class: answered with a CommonError, and reading goes on.
    ASSERT_EQ(m_channel255->SendRaw(BuildMessage(kClassDeviceControl, 0x21, {0, 0, 0, 0}, {5, 5})), LinkResult::Ok);
    // The reply to the second message shows that the agent has already read past 0x01. Without
    // this wait, 0x01 could still be unread when the receiver is set again and would then reach
    // the recorder.
    ASSERT_TRUE(m_channel255->WaitFor([](const MessageJournal& j) { return !j.commonErrors.empty(); }, kBound));
    const CommonErrorMessage error = m_channel255->Snapshot().commonErrors[0];
    EXPECT_EQ(error.errorId, kErrorUnknownMessage);
    EXPECT_EQ(error.sourceClass, kClassDeviceControl);
    EXPECT_EQ(error.sourceType, 0x21);
    // Sent after the two above, so read after them.
    m_agent->SetNotifyReceiver(m_recorder.Receiver());
    ASSERT_EQ(m_channel255->Send(0x02, {2}), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitFor(1));
    EXPECT_EQ(m_recorder.Messages()[0].type, 0x02);
    EXPECT_EQ(Opens(), 2u);
}

TEST_F(DevelopmentAgentTest, AReceivedCommonErrorIsLoggedAndTheChannelReopens)
{
    StartAndWaitForOpen();
    LogCapture log;
    ASSERT_EQ(m_channel255->SendCommonError(0x01000001, kClassDevelopment, 0x42, "what?"), LinkResult::Ok);
    EXPECT_TRUE(log.WaitFor(L"Vyx ch255 error: string = \"what?\""));
    // The count is taken once the string line has appeared, so it relies on the errorId line
    // having been logged before it.
    EXPECT_EQ(log.Count(L"Vyx ch255 error: errorId = 0x01000001"), 1u);
    ASSERT_TRUE(WaitForOpens(3));
    // Messages flow again on the new cycle.
    ASSERT_EQ(m_channel255->Send(0x05, {5}), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitFor(1));
    m_agent->Stop(); // before the capture goes
}

TEST_F(DevelopmentAgentTest, AnOversizedMessageIsRefusedBeforeAnythingIsAllocated)
{
    StartAndWaitForOpen();
    // The header claims almost 4 GiB of payload; nothing of it follows.
    std::vector<u8> header(16, 0);
    MessageHeader fields;
    fields.messageClass = kClassDevelopment;
    fields.messageType = 0x77;
    fields.headerSize = 16;
    // With the 16-byte header taken off, this claims 0xFFFFFFE0 bytes of payload against a limit
    // of 4096.
    fields.messageSize = 0xFFFFFFF0u;
    EncodeMessageHeader(fields, header.data());
    ASSERT_EQ(m_channel255->SendRaw(header), LinkResult::Ok);
    ASSERT_TRUE(m_errors.WaitFor(Universal::kGeneralError_InvalidData));
    ASSERT_TRUE(WaitForOpens(3));
    // One just above the limit is refused too; one at the limit passes.
    ASSERT_EQ(m_channel255->Send(0x78, std::vector<u8>(4097, 1)), LinkResult::Ok);
    // Each refusal costs one reopen: 2 opens from the start, 3 after the huge header, 4 after the
    // 4097 bytes. Waiting here keeps the next message from being sent into the cycle that is being
    // dropped.
    ASSERT_TRUE(WaitForOpens(4));
    ASSERT_EQ(m_channel255->Send(0x79, std::vector<u8>(4096, 2)), LinkResult::Ok);
    ASSERT_TRUE(m_recorder.WaitFor(1));
    // The first recorded type being 0x79 also shows that nothing of the refused 0x77 and 0x78 was
    // handed on.
    EXPECT_EQ(m_recorder.Messages()[0].type, 0x79);
    EXPECT_EQ(m_recorder.Messages()[0].payload.size(), 4096u);
}

TEST_F(DevelopmentAgentTest, ARefusedOpenIsThrownAndNothingStarts)
{
    m_rig.Camera().RefuseOpen(255, 0, {OpenRefusalKind::Status, uint8_t(OpenStatus::AuthenticationFailed), -1});
    // Stays 0 if Start does not throw, which makes the comparison below fail.
    u32 thrown = 0;
    try {
        m_agent->Start();
    } catch (const Universal::ModuleError& error) {
        thrown = error.GetModuleErrorId();
    }
    EXPECT_EQ(thrown, u32(kVyxError_AuthenticationFailed));
    EXPECT_FALSE(m_agent->IsRunning());
    m_rig.Camera().ClearRefusals();
    StartAndWaitForOpen();
    m_agent->Start(); // running: nothing
    // Neither the refused attempt nor the second Start on a running agent adds to the accepted
    // opens.
    EXPECT_EQ(Opens(), 2u);
}

// A callback object that replaces the agent's receiver from inside its own call, and notices when it
// is destroyed while that call still runs.
struct SelfReplacingState {
    // Both pointers are borrowed from the fixture. The counters live here, outside the receiver,
    // so they can still be read after the receiver and its copies are gone.
    DevelopmentAgent* agent = nullptr;
    DevelopmentRecorder* next = nullptr;
    std::atomic<int> running{0};
    std::atomic<int> destroyedWhileRunning{0};
    std::atomic<int> calls{0};
};

class SelfReplacingReceiver
    : public Universal::FunctionInterface3<void, unsigned char, const void*, unsigned> {
public:
    explicit SelfReplacingReceiver(std::shared_ptr<SelfReplacingState> state) : m_state(std::move(state)) {}
    ~SelfReplacingReceiver() override
    {
        // True only if the object is destroyed between the two assignments in operator(), that is,
        // while its own call is still on the stack.
        if (m_running)
            ++m_state->destroyedWhileRunning;
    }
    void operator()(unsigned char, const void*, unsigned) const override
    {
        m_running = true;
        ++m_state->calls;
        // Replaces the receiver this very call came through. If the agent let go of the running
        // object at once, the assignment after this line would write to freed memory.
        m_state->agent->SetNotifyReceiver(m_state->next->Receiver());
        // This object must still be alive here.
        m_running = false;
    }
    bool IsNull() const override { return false; }
    bool Compare(const FunctionInterface3& other) const override { return &other == this; }
    // A copy shares the state, so calls to any copy add up in one place, but it starts with its
    // own m_running set to false.
    FunctionInterface3* Copy() const override { return new SelfReplacingReceiver(m_state); }

private:
    std::shared_ptr<SelfReplacingState> m_state;
    // Mutable because operator() is const. It is a plain bool kept per object, so it describes
    // only this copy's call.
    mutable bool m_running = false;
};

TEST_F(DevelopmentAgentTest, AReceiverMayReplaceItselfAndStaysAliveUntilItsCallReturns)
{
    auto state = std::make_shared<SelfReplacingState>();
    state->agent = m_agent.get();
    state->next = &m_recorder;
    {
        // The local receiver is gone before the agent starts, so the calls must reach a copy of
        // it.
        SelfReplacingReceiver receiver(state);
        m_agent->SetNotifyReceiver(DevelopmentAgent::NotifyReceiver(receiver));
    }
    StartAndWaitForOpen();
    ASSERT_EQ(m_channel255->Send(0x01, {1}), LinkResult::Ok);
    ASSERT_EQ(m_channel255->Send(0x02, {2}), LinkResult::Ok);
    // The recorder gets its first message only after the swap, so 0x01 went to the old receiver
    // and 0x02 to the new one. By then the first call has returned, and the counters checked below
    // are final for it.
    ASSERT_TRUE(m_recorder.WaitFor(1));
    EXPECT_EQ(state->calls.load(), 1);
    EXPECT_EQ(state->destroyedWhileRunning.load(), 0);
    EXPECT_EQ(m_recorder.Messages()[0].type, 0x02);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
