// Message framing in both directions over a channel to the virtual camera: the send loop, several
// messages in one Data stream, one message over many packets, versioned headers longer and shorter
// than the reader's, unread bytes skipped, CommonError for unknown messages and EnableEvents.
#include "MessagesTestRig.h"
#include "VirtualCameraMessages.h"

#include "LogCapture.h"
#include "VyxMessage.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;

// Fills size bytes with a run counting up from first. The u8 counter wraps from 0xFF to 0x00, so
// long fillers repeat every 256 bytes. A shifted read still shows up, because neighbouring bytes
// always differ.
std::vector<u8> Filler(std::size_t size, u8 first)
{
    std::vector<u8> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// A message of class 0x66: the common header, headerFields, then body.
std::vector<u8> Message(u8 type, std::size_t headerFields, std::size_t body, u8 first = 0)
{
    return BuildMessage(kClassDeviceControl, type, Filler(headerFields, first), Filler(body, u8(first + 0x80)));
}

// Takes exactly the 16 common bytes off the channel and leaves the remaining header fields and the
// body unread. The caller must consume those before calling this again, or the next header is
// decoded from the middle of a message. The check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
CommonMessageHeader ReadCommonHeader(Channel& channel)
{
    u8 bytes[CommonMessageHeader::kSize] = {};
    EXPECT_EQ(channel.Read(bytes, CommonMessageHeader::kSize, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    return CommonMessageHeader::Decode(bytes);
}

// A host channel 2.0 with a message handler on the camera side, and a send thread draining a queue.
class FramingTest : public ::testing::Test {
protected:
    // The payload limit has to be in the scenario before the rig is built from it. The camera's
    // handler is installed before the host opens the channel, so it is in place for the first
    // message.
    void SetUp() override
    {
        Scenario scenario = DefaultScenario();
        scenario.channels[1].reply.maxPayloadLength = 240;
        m_rig = std::make_unique<Rig>(scenario);
        m_handler = std::make_shared<MessageChannelHandler>();
        m_rig->Camera().SetChannelHandler(2, 0, m_handler);
        m_channel = MakeOpenChannel(m_rig->Transport(), 2, 0);
    }
    // The order matters: the send thread uses *m_channel, so it must have ended before the channel
    // is destroyed, and the channel was opened on the rig's transport, so it goes before the rig.
    void TearDown() override
    {
        StopSendLoop();
        m_channel.reset();
        m_rig.reset();
    }

    // The task borrows this fixture's queue, channel and stop event, so all three must stay alive
    // until the future has been waited for. Messages may be queued before or after this call.
    void StartSendLoop()
    {
        m_sendLoop = std::async(std::launch::async,
                                [this] { return m_queue.RunSendLoop(*m_channel, {&m_stopSending}, L"T "); });
    }
    // The future is invalid if the loop was never started or its result has already been taken, so
    // TearDown can call this again after a test has stopped the loop itself. Success then only
    // means that there was nothing to stop. The result can be fetched once, because get() empties
    // the future.
    Platform::EnumIoResult StopSendLoop()
    {
        if (!m_sendLoop.valid())
            return Platform::kIoResult_Success;
        m_stopSending.Set();
        EXPECT_EQ(m_sendLoop.wait_for(kBound), std::future_status::ready);
        return m_sendLoop.get();
    }
    // The bytes are copied into a buffer from AllocateMessage, whose ownership passes to the
    // command and then to the queue. The caller's vector is free to go at once.
    void Enqueue(std::vector<u8> bytes, const wchar_t* description)
    {
        auto message = AllocateMessage(u32(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), message.get());
        m_queue.Enqueue(MakeSendMessageCommand(description, std::move(message)));
    }

    // First, so that it outlives every thread that logs.
    LogCapture m_log;
    std::unique_ptr<Rig> m_rig;
    std::shared_ptr<MessageChannelHandler> m_handler;
    std::unique_ptr<Channel> m_channel;
    SendMessageQueue m_queue;
    Platform::EventCondition_Cpp m_stopSending;
    // Declared last and so destroyed first. The destructor of a future from std::async waits for
    // its thread, and the members that the thread uses still exist at that point.
    std::future<Platform::EnumIoResult> m_sendLoop;
};

TEST_F(FramingTest, TheSendLoopWritesEachMessageWholeAndInOrder)
{
    LogCapture& log = m_log;
    log.Clear();
    // With the 240-byte payload limit from SetUp, 4 * 240 = 960 bytes fill four packets and the
    // last 56 go into a fifth.
    const std::vector<u8> first = Message(0x02, 4, 996, 1);  // 1016 bytes: five packets
    const std::vector<u8> second = Message(0x03, 0, 0, 2);
    Enqueue(first, L"first");
    // A command without a buffer sits between two real ones. The loop has to pass over it without
    // sending or logging anything and still go on to the second message.
    m_queue.Enqueue(std::make_unique<SendMessageCommand>(L"nothing", nullptr, nullptr));
    Enqueue(second, L"second");
    StartSendLoop();
    // Both answers must be counted before the loop is stopped and the journal is read, since
    // sending and handling run on other threads.
    ASSERT_TRUE(
        m_handler->WaitFor([](const MessageJournal& journal) { return journal.unknownAnswered >= 2; }, kBound));
    EXPECT_TRUE(m_queue.GetEmptyEvent()->IsSet());
    // The queue is empty by now, so the loop is waiting for work and the stop event is what ends
    // it. That shows as Aborted, not Success.
    EXPECT_EQ(StopSendLoop(), Platform::kIoResult_Aborted);

    const MessageJournal journal = m_handler->Snapshot();
    ASSERT_EQ(journal.received.size(), 2u);
    EXPECT_EQ(journal.received[0].bytes, first);
    EXPECT_EQ(journal.received[1].bytes, second);
    EXPECT_EQ(journal.unknownAnswered, 2u); // the plain handler knows neither
    EXPECT_EQ(log.Count(L"T sending msg: first"), 1u);
    EXPECT_EQ(log.Count(L"T sending msg: second"), 1u);
    EXPECT_EQ(log.Count(L"nothing"), 0u);
}

TEST_F(FramingTest, TheSendLoopEndsWithTheChannelsResultAndFreesTheMessage)
{
    // Closing before the loop starts makes the very first send fail, so the outcome does not
    // depend on thread timing.
    m_channel->Close();
    LogCapture& log = m_log;
    log.Clear();
    Enqueue(Message(0x02, 0, 0), L"late");
    StartSendLoop();
    ASSERT_EQ(m_sendLoop.wait_for(kBound), std::future_status::ready);
    // Nobody sets the stop event here: the loop ends by itself and hands on the channel's own
    // result. Taking it with get() leaves TearDown nothing to stop.
    EXPECT_EQ(m_sendLoop.get(), Platform::kIoResult_Closed);
    EXPECT_EQ(log.Count(L"T aborted sending msg: late"), 1u);
    EXPECT_TRUE(m_queue.IsEmpty());
}

TEST_F(FramingTest, SeveralMessagesInOneDataPacketAreReadOneByOne)
{
    // The three messages are 28, 32 and 19 bytes, 79 together, which fits in one packet under the
    // limit of 1000 passed to SendData. Each Read must therefore leave the rest of the packet for
    // the next one.
    const std::vector<u8> a = Message(0x82, 4, 8, 0x10);
    const std::vector<u8> b = Message(0x84, 16, 0, 0x20);
    const std::vector<u8> c = Message(0x83, 0, 3, 0x30);
    std::vector<u8> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), c.begin(), c.end());
    ASSERT_EQ(m_rig->Camera().SendData(2, 0, stream, 1000), LinkResult::Ok);

    for (const std::vector<u8>* expected : {&a, &b, &c}) {
        const CommonMessageHeader header = ReadCommonHeader(*m_channel);
        ASSERT_EQ(header.messageSize, expected->size());
        // What follows the common header is the other header fields and the body together, 12
        // bytes for the first message.
        std::vector<u8> rest(header.messageSize - CommonMessageHeader::kSize);
        ASSERT_EQ(m_channel->Read(rest.data(), u32(rest.size()), {}, nullptr, kBoundMs), Platform::kIoResult_Success);
        EXPECT_EQ(std::vector<u8>(expected->begin() + 16, expected->end()), rest);
    }
}

TEST_F(FramingTest, OneMessageOverManyPacketsAndItsUnreadBytesSkippedInChunks)
{
    // 2516 bytes in packets of at most 100: the skip crosses its 1024-byte chunks and the packets.
    const std::vector<u8> big = Message(0x84, 0, 2500, 1);
    const std::vector<u8> next = Message(0x82, 4, 0, 0x55);
    ASSERT_EQ(m_rig->Camera().SendData(2, 0, big, 100), LinkResult::Ok);
    ASSERT_EQ(m_rig->Camera().SendData(2, 0, next, 100), LinkResult::Ok);

    const CommonMessageHeader header = ReadCommonHeader(*m_channel);
    EXPECT_EQ(header.messageSize, 2516u);
    // The 2500 bytes are skipped as 1024 + 1024 + 452. Neither chunk boundary falls on a packet
    // boundary, so a miscount would leave the next header read misaligned.
    EXPECT_EQ(SkipMessageBytes(header.messageSize - 16, *m_channel, {}), Platform::kIoResult_Success);
    const CommonMessageHeader second = ReadCommonHeader(*m_channel);
    EXPECT_EQ(second.messageType, 0x82);
    u8 fields[4] = {};
    EXPECT_EQ(m_channel->Read(fields, 4, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
    EXPECT_EQ(std::vector<u8>(fields, fields + 4), (std::vector<u8>{0x55, 0x56, 0x57, 0x58}));
    // Everything sent has been consumed by now, so a skip of zero must return without trying to
    // read.
    EXPECT_EQ(SkipMessageBytes(0, *m_channel, {}), Platform::kIoResult_Success);
}

TEST_F(FramingTest, ALongerHeaderIsCutToTheReadersSizeAndAShorterOneKeepsItsDefaults)
{
    LogCapture& log = m_log;
    log.Clear();
    const std::vector<u8> longer = Message(0x84, 24, 2, 0x40);  // header 40
    const std::vector<u8> shorter = Message(0x83, 4, 0, 0x60);  // header 20
    const std::vector<u8> last = Message(0x82, 0, 0, 0x70);
    std::vector<u8> stream = longer;
    stream.insert(stream.end(), shorter.begin(), shorter.end());
    stream.insert(stream.end(), last.begin(), last.end());
    // The stream is 42 + 20 + 16 = 78 bytes. Packets of 7 split even the 16-byte common headers,
    // so every read has to join several packets.
    ASSERT_EQ(m_rig->Camera().SendData(2, 0, stream, 7), LinkResult::Ok);

    std::vector<u8> header(28, 0xAB);
    CommonMessageHeader common = ReadCommonHeader(*m_channel);
    // The reader knows a 28-byte header but 40 arrive. It gets the 16 common bytes and the first
    // 12 extra ones, and the other 12 are dropped from the channel and logged once.
    ASSERT_EQ(CommonMessageHeader::ReceiveHeader(header.data(), 28, 28, common, *m_channel, {}),
              Platform::kIoResult_Success);
    EXPECT_EQ(std::vector<u8>(header.begin(), header.end()), std::vector<u8>(longer.begin(), longer.begin() + 28));
    EXPECT_EQ(log.Count(L"Skipsize > 0 for CommonMessageHeader with messageClass = 102, messageType = 132"), 1u);
    // ReceiveHeader has consumed the full 40 bytes, not just the 28 it kept, so only the 2 body
    // bytes are left to skip.
    EXPECT_EQ(SkipMessageBytes(common.messageSize - common.messageHeaderSize, *m_channel, {}),
              Platform::kIoResult_Success);

    // The buffer is filled again so that bytes the shorter header does not supply can be
    // recognised. Of the 28, the first 20 are overwritten and the last 8 must stay 0xAB.
    std::fill(header.begin(), header.end(), 0xAB);
    common = ReadCommonHeader(*m_channel);
    ASSERT_EQ(CommonMessageHeader::ReceiveHeader(header.data(), 28, 28, common, *m_channel, {}),
              Platform::kIoResult_Success);
    EXPECT_EQ(std::vector<u8>(header.begin(), header.begin() + 20), shorter);
    EXPECT_EQ(std::vector<u8>(header.begin() + 20, header.end()), std::vector<u8>(8, 0xAB));

    EXPECT_EQ(ReadCommonHeader(*m_channel).messageType, 0x82);
    // The count is still the one from the longer header: a shorter header is no reason for the log
    // line.
    EXPECT_EQ(log.Count(L"Skipsize"), 1u);
}

// A header size below 16 from the camera is refused with an error; it must not end the process.
TEST_F(FramingTest, AHeaderShorterThanItsCommonPartIsRefused)
{
    LogCapture& log = m_log;
    log.Clear();
    std::vector<u8> header(28, 0);
    // The claimed header size of 8 is less than the 16 bytes already read. The camera has sent
    // nothing in this test, so the refusal must come before any attempt to read.
    CommonMessageHeader received(0x66, 0x84, 8, 28);
    try {
        CommonMessageHeader::ReceiveHeader(header.data(), 28, 28, received, *m_channel, {});
        ADD_FAILURE() << "no error";
    } catch (const Universal::ModuleError& error) {
        EXPECT_EQ(error.GetModuleErrorId(), Universal::kGeneralError_InvalidData);
    }
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_Assertion), 0u);

    // A destination smaller than the header the caller expects is the caller's defect.
    received.messageHeaderSize = 28;
    try {
        CommonMessageHeader::ReceiveHeader(header.data(), 20, 28, received, *m_channel, {});
        ADD_FAILURE() << "no error";
    } catch (const Universal::ModuleError& error) {
        EXPECT_EQ(error.GetModuleErrorId(), Universal::kGeneralError_InvalidParameter);
    }
    EXPECT_EQ(log.CountType(Universal::kLogMsgType_InternalError), 1u);
}

TEST_F(FramingTest, TheOptionalTimeOutBoundsAHeaderOrASkipThatStalls)
{
    const std::vector<u8> message = Message(0x84, 24, 100);
    // Only 30 of the 140 bytes are sent. After the common header 14 remain, but ReceiveHeader
    // needs 24, so it runs into its time-out.
    ASSERT_EQ(m_rig->Camera().SendData(2, 0, message.data(), 30), LinkResult::Ok);
    const CommonMessageHeader common = ReadCommonHeader(*m_channel);
    std::vector<u8> header(40);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommonMessageHeader::ReceiveHeader(header.data(), 40, 40, common, *m_channel, {}, 30),
              Platform::kIoResult_Timeout);
    EXPECT_EQ(SkipMessageBytes(100, *m_channel, {}, 20), Platform::kIoResult_Timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The two time-outs add up to 30 + 20 = 50 ms. The lower bound allows a little for timer
    // rounding, and the upper one only has to tell a bounded wait from a hang.
    EXPECT_GE(elapsed, 45ms);
    EXPECT_LT(elapsed, 5s);
}

TEST_F(FramingTest, AnUnknownMessageIsAnsweredWithCommonErrorInBothDirections)
{
    StartSendLoop();
    const ProtocolVersion negotiated = m_channel->GetNegotiatedVersion();

    // Host to camera: the camera does not know 0x66/0x77 and says so.
    Enqueue(Message(0x77, 0, 0), L"unknown");
    const CommonMessageHeader common = ReadCommonHeader(*m_channel);
    EXPECT_EQ(common.messageClass, kMessageClass_Common);
    EXPECT_EQ(common.messageType, kCommonMessageType_CommonError);
    std::vector<u8> error(28, 0);
    // The buffer receives the whole 28-byte CommonError header, with the common part at its start,
    // so the kCommonErrorOffset values count from the first byte of the message.
    ASSERT_EQ(CommonMessageHeader::ReceiveHeader(error.data(), 28, 28, common, *m_channel, {}),
              Platform::kIoResult_Success);
    EXPECT_EQ(MessageWire::GetU32(error.data() + kCommonErrorOffset_ErrorId), kCommonError_UnknownMessage);
    EXPECT_EQ(error[kCommonErrorOffset_SourceClass], 0x66);
    EXPECT_EQ(error[kCommonErrorOffset_SourceType], 0x77);
    EXPECT_EQ(MessageWire::GetU16(error.data() + kCommonErrorOffset_ErrorStringSize), 0);

    // Camera to host: the host answers the unknown kind and steps over the rest of it.
    const std::vector<u8> strange = BuildMessage(0x6A, 0x13, {1, 2, 3, 4}, Filler(50, 0));
    const std::vector<u8> after = Message(0x82, 0, 0);
    ASSERT_EQ(m_rig->Camera().SendData(2, 0, strange), LinkResult::Ok);
    ASSERT_EQ(m_rig->Camera().SendData(2, 0, after), LinkResult::Ok);
    const CommonMessageHeader unknown = ReadCommonHeader(*m_channel);
    m_queue.SendCommonError(kCommonError_UnknownMessage, unknown, negotiated);
    // Only the common header has been read, so the skip covers the 4 extra header bytes as well as
    // the body: 70 - 16 = 54.
    ASSERT_EQ(SkipMessageBytes(unknown.messageSize - 16, *m_channel, {}), Platform::kIoResult_Success);
    EXPECT_EQ(ReadCommonHeader(*m_channel).messageType, 0x82);
    // SendCommonError only queues the answer. The send thread delivers it later, so the journal
    // has to be waited for.
    ASSERT_TRUE(
        m_handler->WaitFor([](const MessageJournal& journal) { return !journal.commonErrors.empty(); }, kBound));
    const CommonErrorMessage answer = m_handler->Snapshot().commonErrors.front();
    EXPECT_EQ(answer.errorId, 0x01000001u);
    EXPECT_EQ(answer.sourceClass, 0x6A);
    EXPECT_EQ(answer.sourceType, 0x13);
    // The string offset points just past the 28-byte header even though no string follows.
    EXPECT_EQ(answer.errorStringOffset, 28);
}

TEST_F(FramingTest, EnableEventsReachesTheCamera)
{
    StartSendLoop();
    const ProtocolVersion negotiated = m_channel->GetNegotiatedVersion();
    m_queue.SendEnableEvents(negotiated, true);
    // Waiting here shows that enabling takes effect by itself, before the disabling message is
    // queued.
    ASSERT_TRUE(m_handler->WaitFor([](const MessageJournal& journal) { return journal.EventsEnabled(); }, kBound));
    m_queue.SendEnableEvents(negotiated, false);
    ASSERT_TRUE(
        m_handler->WaitFor([](const MessageJournal& journal) { return journal.enableEvents.size() == 2; }, kBound));
    EXPECT_EQ(m_handler->Snapshot().enableEvents, (std::vector<bool>{true, false}));
    // Zero shows that the camera recognised both messages and did not answer either with an error.
    EXPECT_EQ(m_handler->Snapshot().unknownAnswered, 0u);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
