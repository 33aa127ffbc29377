// The shared message-agent cycle with the options the other agents use: no notify thread, a channel
// reopened after a received CommonError, the text line of a CommonError without text, and the hooks'
// calls at each opening and clearing.
#include "DeviceControlAgentRig.h"

#include "VyxMessageAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// A small agent on channel 255: development messages are counted, everything else is unknown.
class CountingAgent : public Universal::ErrorDispatcher, public BaseAgent, private MessageAgentHooks {
public:
    explicit CountingAgent(ChannelTransport& transport, bool reopenAfterCommonError)
        : BaseAgent(255, 0, transport, FastControlSettings().m_channel),
          m_cycle(*this, GetChannel(), GetAgentMutex(), *this, Options(reopenAfterCommonError))
    {
        GetChannel().Initialize();
        GetChannel().AddSupportedVersion(ProtocolVersion(1, 0));
    }
    ~CountingAgent() override { m_cycle.Stop(); }

    MessageAgentCycle& Cycle() { return m_cycle; }
    std::size_t Messages() const { return m_messages.load(); }
    std::size_t Opened() const { return m_opened.load(); }
    std::size_t Cleared() const { return m_cleared.load(); }
    std::vector<ReceivedCommonError> CommonErrors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commonErrors;
    }
    // Makes the next Stop from the calling thread hold, once it has closed the channel, until the
    // receive thread, taken from its reading, has cleared the cycle twice (it saw the stop and is
    // leaving) or the channel has been opened again: the moment in which a stop could be taken for a
    // dropped channel.
    void HoldTheNextStop()
    {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        m_stopper = std::this_thread::get_id();
        m_held = false;
        m_receiveClears = 0;
        m_openedBeforeStop = m_opened.load();
    }
    // The held Stop went on because one of the two happened, not because the bound ran out.
    bool StopHoldDecided()
    {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        return m_held && m_holdDecided;
    }

private:
    static MessageAgentOptions Options(bool reopenAfterCommonError)
    {
        MessageAgentOptions options;
        options.m_logPrefix = L"Test ch255 ";
        options.m_sendThreadName = L"Test ch255 send";
        options.m_receiveThreadName = L"Test ch255 recv";
        options.m_threadStartFailureText = L"Test ch255 failed to start all threads.";
        options.m_reopenAfterCommonError = reopenAfterCommonError;
        options.m_logEmptyCommonErrorText = true;
        return options;
    }

    // Announces each opening to the camera, so that the test knows when the host's side is open.
    void OnChannelOpened(ProtocolVersion negotiated) override
    {
        EXPECT_EQ(negotiated, ProtocolVersion(1, 0));
        {
            std::lock_guard<std::mutex> lock(m_holdMutex);
            m_sendThread = std::this_thread::get_id();
            ++m_opened;
        }
        m_holdChanged.notify_all();
        std::unique_ptr<u8[]> message = AllocateMessage(CommonMessageHeader::kSize);
        WriteCommonHeader(message.get(), kMessageClass_Development, 0x01, CommonMessageHeader::kSize,
                          CommonMessageHeader::kSize);
        m_cycle.GetSendQueue().Enqueue(MakeSendMessageCommand(L"hello", std::move(message)));
    }
    void OnCycleCleared() override
    {
        ++m_cleared;
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(m_holdMutex);
        if (m_stopper == std::thread::id())
            return;
        if (self == m_stopper) {
            if (!m_held) {
                m_held = true;
                m_holdDecided = m_holdChanged.wait_for(
                    lock, kBound, [&] { return m_receiveClears >= 2 || m_opened.load() > m_openedBeforeStop; });
            }
        } else if (self != m_sendThread) {
            ++m_receiveClears;
            m_holdChanged.notify_all();
        }
    }
    EnumMessageDispatch DispatchMessage(const CommonMessageHeader& header, Channel& channel,
                                        const Transport::AbortObjects& abortObjects) override
    {
        if (header.messageClass != kMessageClass_Development)
            return kMessageDispatch_Unknown;
        if (SkipMessageBytes(header.messageSize - CommonMessageHeader::kSize, channel, abortObjects) !=
            Platform::kIoResult_Success)
            return kMessageDispatch_EndReading;
        ++m_messages;
        return kMessageDispatch_Handled;
    }
    void OnCommonError(const ReceivedCommonError& error) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commonErrors.push_back(error);
    }

    std::atomic<std::size_t> m_messages{0};
    std::atomic<std::size_t> m_opened{0};
    std::atomic<std::size_t> m_cleared{0};
    std::mutex m_mutex;
    std::vector<ReceivedCommonError> m_commonErrors;
    std::mutex m_holdMutex;
    std::condition_variable m_holdChanged;
    std::thread::id m_stopper;
    std::thread::id m_sendThread;
    bool m_held = false;
    bool m_holdDecided = false;
    std::size_t m_receiveClears = 0;
    std::size_t m_openedBeforeStop = 0;
    MessageAgentCycle m_cycle;
};

class MessageAgentCycleTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        m_handler = std::make_shared<MessageChannelHandler>();
        m_handler->SetMessageFunction([](const ChannelContext&, const ReceivedMessage& message) {
            return message.header.messageClass == kClassDevelopment;
        });
        m_rig.Camera().SetChannelHandler(255, 0, m_handler);
    }
    // The host's side is open once its greeting of the n-th opening arrived.
    bool WaitForGreetings(std::size_t n)
    {
        return m_handler->WaitFor([n](const MessageJournal& j) { return j.received.size() >= n; }, kBound);
    }
    std::size_t CameraOpens() { return m_rig.Camera().Snapshot().Channel(255, 0)->opensAccepted; }
    LinkResult Send(const std::vector<uint8_t>& bytes) { return m_rig.Camera().SendData(255, 0, bytes); }

    LogCapture m_log;
    MemoryRig m_rig{DeviceControlScenario()};
    std::shared_ptr<MessageChannelHandler> m_handler;
};

// Without a notify thread, two threads make the agent run; a received CommonError is logged (its empty
// text too), handed to the hook and, with the option, drops and reopens the channel.
TEST_P(MessageAgentCycleTest, CommonErrorsAndUnknownMessages)
{
    const bool reopen = GetParam();
    CountingAgent agent(m_rig.Transport(), reopen);
    agent.Cycle().Start();
    ASSERT_TRUE(agent.Cycle().IsRunning());
    ASSERT_TRUE(WaitForGreetings(1));

    ASSERT_EQ(Send(BuildMessage(kClassDevelopment, 0x10, {}, {1, 2, 3})), LinkResult::Ok);
    ASSERT_EQ(Send(EncodeCommonError(0x01000001, 0xFF, 0x10)), LinkResult::Ok);
    if (!reopen) {
        ASSERT_EQ(Send(BuildMessage(kClassDevelopment, 0x11, {}, {4})), LinkResult::Ok);
    }
    ASSERT_TRUE(m_log.WaitFor(L"Test ch255 error: string = \"\"", kBound)) << m_log.Dump();
    ASSERT_TRUE(WaitUntil([&] { return agent.CommonErrors().size() == 1; }));
    EXPECT_EQ(agent.CommonErrors()[0].errorId, 0x01000001u);
    EXPECT_EQ(agent.CommonErrors()[0].sourceType, 0x10);
    EXPECT_EQ(m_log.Count(L"Test ch255 error: errorId = 0x01000001"), 1u);
    EXPECT_EQ(m_log.Count(L"Test ch255 error: source class = 255 type = 0x10"), 1u);

    if (reopen) {
        // The message behind the CommonError went with the dropped channel; after the reopening the
        // stream is read again.
        ASSERT_TRUE(WaitForGreetings(2));
        EXPECT_EQ(agent.Opened(), 2u);
    }
    ASSERT_TRUE(WaitUntil([&] { return agent.Messages() == (reopen ? 1u : 2u); }));
    const std::size_t before = agent.Messages();
    ASSERT_EQ(Send(BuildMessage(0x66, 0x42, {0, 0, 0, 0})), LinkResult::Ok);
    ASSERT_TRUE(m_handler->WaitFor([](const MessageJournal& j) { return !j.commonErrors.empty(); }, kBound));
    EXPECT_EQ(m_handler->Snapshot().commonErrors[0].sourceClass, 0x66);
    EXPECT_EQ(m_log.Count(L"Test ch255 Received unknown message: class = 102 type = 0x42"), 1u);
    ASSERT_EQ(Send(BuildMessage(kClassDevelopment, 0x12, {}, {5})), LinkResult::Ok);
    ASSERT_TRUE(WaitUntil([&] { return agent.Messages() == before + 1; }));
    EXPECT_EQ(CameraOpens(), reopen ? 3u : 2u);
    EXPECT_EQ(agent.Opened(), reopen ? 2u : 1u);

    agent.Cycle().Stop();
    EXPECT_FALSE(agent.Cycle().IsRunning());
    EXPECT_FALSE(agent.Cycle().QueueCommand([](ProtocolVersion) { return std::unique_ptr<SendMessageCommand>(); }));
    EXPECT_GE(agent.Cleared(), 1u);
}

// Stop closes the channel for good: the threads, finding it closed under them, leave instead of
// opening it again, and nothing fails on the way.
TEST_P(MessageAgentCycleTest, StopDoesNotReopenTheChannel)
{
    CountingAgent agent(m_rig.Transport(), GetParam());
    ErrorRecorder errors;
    agent.SetErrorCallback(errors.Function());
    agent.Cycle().Start();
    ASSERT_TRUE(agent.Cycle().IsRunning());
    ASSERT_TRUE(WaitForGreetings(1));
    ASSERT_EQ(CameraOpens(), 2u);
    // The receive thread is reading this opening's messages: it has handled one.
    ASSERT_EQ(Send(BuildMessage(kClassDevelopment, 0x10, {}, {1})), LinkResult::Ok);
    ASSERT_TRUE(WaitUntil([&] { return agent.Messages() == 1; }));

    agent.HoldTheNextStop();
    agent.Cycle().Stop();
    EXPECT_TRUE(agent.StopHoldDecided());
    EXPECT_FALSE(agent.Cycle().IsRunning());
    EXPECT_EQ(agent.Opened(), 1u);
    EXPECT_EQ(CameraOpens(), 2u);
    EXPECT_EQ(m_handler->Snapshot().received.size(), 1u);
    EXPECT_TRUE(errors.Codes().empty()) << m_log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Options, MessageAgentCycleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ReopenAfterCommonError" : "KeepChannel";
                         });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
