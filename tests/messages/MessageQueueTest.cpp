// The message layer without a channel: the common header and the two common messages against bytes
// written out from the message tables, the ownership of outgoing commands, and the send queue's order,
// events and waiting.
#include "VyxMessage.h"

#include "LogCapture.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace {

using namespace std::chrono_literals;
using Vyx::CommonMessageHeader;
using Vyx::ProtocolVersion;
using Vyx::SendMessageCommand;
using Vyx::SendMessageQueue;

// Waits return as soon as their condition holds, so this generous limit costs time only when a
// test fails.
constexpr auto kBound = 10s;

std::vector<u8> MessageBytes(const SendMessageCommand& command)
{
    return std::vector<u8>(command.GetMessage(), command.GetMessage() + command.GetMessageSize());
}

// No abort event is passed, so nothing but a command can end the wait. Call it only when one has
// been queued.
std::unique_ptr<SendMessageCommand> TakeOne(SendMessageQueue& queue)
{
    std::unique_ptr<SendMessageCommand> slot;
    EXPECT_TRUE(queue.WaitNext(slot, {}));
    return slot;
}

// Counts the buffers freed through it.
std::atomic<int> g_freed{0};
// Must use delete[], because CountedCommand allocates with new[]. The counter is global, so each
// test that checks it sets it to 0 first.
void CountingDeleter(u8* message)
{
    ++g_freed;
    delete[] message;
}

// Builds the smallest message, a bare 16-byte header. The marker goes into the type byte at offset
// 5, where tests read it back to tell commands apart. The command is given no length, so the
// header must be written before its size is asked for.
std::unique_ptr<SendMessageCommand> CountedCommand(u8 marker)
{
    u8* message = new u8[16]();
    Vyx::WriteCommonHeader(message, Vyx::kMessageClass_Development, marker, 16, 16);
    return std::make_unique<SendMessageCommand>(L"counted", &CountingDeleter, message);
}

TEST(CommonMessageHeaderTest, EncodesAndDecodesFieldByFieldLittleEndian)
{
    // Each byte of a multi-byte field is different, so swapped bytes or fields cannot go
    // unnoticed: 0x0120 must come out as 20 01.
    CommonMessageHeader header(0x66, 0x84, 0x0120, 0x01020304);
    header.reserved = 0xA1B2C3D4;
    u8 bytes[16] = {};
    header.Encode(bytes);
    const std::vector<u8> expected = {0x11, 0x22, 0x33, 0x44, 0x66, 0x84, 0x20, 0x01,
                                      0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::vector<u8>(bytes, bytes + 16), expected);

    // Decodes the table and not the output of Encode, so that a mistake made in the same way in
    // both directions cannot cancel itself out.
    const CommonMessageHeader decoded = CommonMessageHeader::Decode(expected.data());
    EXPECT_EQ(decoded.syncWord, 0x44332211u);
    EXPECT_EQ(decoded.messageClass, 0x66);
    EXPECT_EQ(decoded.messageType, 0x84);
    EXPECT_EQ(decoded.messageHeaderSize, 0x0120);
    EXPECT_EQ(decoded.messageSize, 0x01020304u);
    EXPECT_EQ(decoded.reserved, 0xA1B2C3D4u);
}

TEST(CommonMessagesTest, EnableEventsMatchesTheTable)
{
    SendMessageQueue queue;
    queue.SendEnableEvents(ProtocolVersion(1, 0), true);
    queue.SendEnableEvents(ProtocolVersion(1, 0), false);

    auto enable = TakeOne(queue);
    // Header size and message size are both 0x14 = 20, since the message has no body. The 4 bytes
    // after the common header carry the flag, lowest byte first, at offset 16.
    EXPECT_EQ(MessageBytes(*enable), (std::vector<u8>{0x11, 0x22, 0x33, 0x44, 0x01, 0x01, 0x14, 0x00, 0x14, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_STREQ(enable->GetDescription(), L"EnableEvents (1)");
    EXPECT_EQ(enable->GetTimeout(), Platform::kInfiniteTimeout);

    auto disable = TakeOne(queue);
    ASSERT_EQ(disable->GetMessageSize(), 20u);
    EXPECT_EQ(disable->GetMessage()[16], 0);
    EXPECT_STREQ(disable->GetDescription(), L"EnableEvents (0)");
}

TEST(CommonMessagesTest, CommonErrorNamesTheMessageItIsAbout)
{
    SendMessageQueue queue;
    queue.SendCommonError(Vyx::kCommonError_UnknownMessage, CommonMessageHeader(0x66, 0x42, 16, 16),
                          ProtocolVersion(2, 1));
    auto error = TakeOne(queue);
    // After the 16 common bytes come the error id 0x01000001 as 01 00 00 01, then the class and
    // type of the message complained about, 0x66 and 0x42. The final 1C 00 is the string offset,
    // 28, which is also the size of the whole message.
    EXPECT_EQ(MessageBytes(*error),
              (std::vector<u8>{0x11, 0x22, 0x33, 0x44, 0x01, 0xFF, 0x1C, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x66, 0x42, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00}));
    // The text shows the id in two parts, its high and its low one, which are both 1 here.
    EXPECT_STREQ(error->GetDescription(), L"CommonError (error=1:1)");
}

TEST(CommonMessagesTest, WithoutANegotiatedVersionNothingIsQueued)
{
    LogCapture log;
    SendMessageQueue queue;
    // Version 0.3 is here beside 0.0 because a major number of 0 alone means that nothing was
    // negotiated, whatever the minor one says.
    const std::vector<std::function<void()>> sends = {
        [&] { queue.SendEnableEvents(ProtocolVersion(0, 0), true); },
        [&] { queue.SendCommonError(0x01000001, CommonMessageHeader(0x66, 0x42, 16, 16), ProtocolVersion(0, 3)); },
    };
    for (const auto& send : sends) {
        try {
            send();
            ADD_FAILURE() << "no error";
        } catch (const Universal::ModuleError& error) {
            EXPECT_EQ(error.GetModuleErrorId(), 0x015E001Du);
            EXPECT_STREQ(error.GetExtraText().CStr(), L"Vyx feature not supported!");
        }
    }
    // The error has to be thrown before the queue is touched, so neither the count nor the events
    // may have changed.
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(queue.GetEmptyEvent()->IsSet());
    EXPECT_EQ(log.Count(L"Vyx feature not supported!"), 2u);
}

TEST(SendMessageCommandTest, FreesItsBufferOnceAndOnlyWhenItHasOne)
{
    g_freed = 0;
    CountedCommand(1).reset();
    EXPECT_EQ(g_freed.load(), 1);
    { SendMessageCommand empty(nullptr, &CountingDeleter, nullptr); }
    // The count stays at 1: a deleter was supplied, but with a null buffer it must not be called.
    EXPECT_EQ(g_freed.load(), 1);
    SendMessageCommand noDescription(L"", nullptr, nullptr);
    // An empty description is reported as null, just like a missing one, so callers have one case
    // to test for.
    EXPECT_EQ(noDescription.GetDescription(), nullptr);
    EXPECT_EQ(noDescription.GetMessageSize(), 0u);
}

TEST(SendMessageQueueTest, HandsCommandsOutInOrderAndKeepsItsEventsInStep)
{
    SendMessageQueue queue;
    EXPECT_TRUE(queue.GetEmptyEvent()->IsSet());
    EXPECT_FALSE(queue.GetNotEmptyEvent()->IsSet());

    for (u8 marker = 1; marker <= 3; ++marker)
        queue.Enqueue(CountedCommand(marker));
    EXPECT_EQ(queue.GetCount(), 3u);
    EXPECT_FALSE(queue.GetEmptyEvent()->IsSet());
    EXPECT_TRUE(queue.GetNotEmptyEvent()->IsSet());

    std::unique_ptr<SendMessageCommand> slot;
    // Reset after queueing, so that the count below covers only what taking commands destroys.
    g_freed = 0;
    for (u8 marker = 1; marker <= 3; ++marker) {
        ASSERT_TRUE(queue.WaitNext(slot, {}));
        EXPECT_EQ(slot->GetMessage()[5], marker);
        // The command the slot held before is destroyed when the next one is taken.
        EXPECT_EQ(g_freed.load(), marker - 1);
        // The two events are always opposites. They switch when the last command is taken, at
        // marker 3, although the slot still owns that command.
        EXPECT_EQ(queue.GetEmptyEvent()->IsSet(), marker == 3);
        EXPECT_EQ(queue.GetNotEmptyEvent()->IsSet(), marker != 3);
    }
}

TEST(SendMessageQueueTest, ClearDestroysEveryQueuedCommand)
{
    g_freed = 0;
    {
        SendMessageQueue queue;
        queue.Enqueue(CountedCommand(1));
        queue.Enqueue(CountedCommand(2));
        // A null command is ignored: the count below stays at 2, and a taker never receives an
        // empty slot from it.
        queue.Enqueue(nullptr);
        EXPECT_EQ(queue.GetCount(), 2u);
        queue.Clear();
        EXPECT_EQ(g_freed.load(), 2);
        EXPECT_TRUE(queue.GetEmptyEvent()->IsSet());
        EXPECT_FALSE(queue.GetNotEmptyEvent()->IsSet());
        // Queued after Clear and left there, so that the queue's destructor has something to
        // destroy and the total rises from 2 to 3.
        queue.Enqueue(CountedCommand(3));
    }
    // The destructor clears as well.
    EXPECT_EQ(g_freed.load(), 3);
}

TEST(SendMessageQueueTest, AnAbortEndsTheWaitOnlyWhenNothingIsQueued)
{
    SendMessageQueue queue;
    Platform::EventCondition_Cpp abort;
    // Set before the first wait and never reset, so both calls see the same signalled abort and
    // differ only in what is queued.
    abort.Set();
    std::unique_ptr<SendMessageCommand> slot;
    EXPECT_FALSE(queue.WaitNext(slot, {&abort}));
    EXPECT_EQ(slot, nullptr);

    queue.Enqueue(CountedCommand(7));
    // A queued command wins over the abort, so a taker that is told to stop still drains the queue
    // before WaitNext returns false.
    ASSERT_TRUE(queue.WaitNext(slot, {&abort}));
    EXPECT_EQ(slot->GetMessage()[5], 7);
}

TEST(SendMessageQueueTest, AWaitingTakerWakesForACommandFromAnotherThread)
{
    SendMessageQueue queue;
    Platform::EventCondition_Cpp abort;
    // The taker may reach WaitNext before or after the command is queued, and must get it in both
    // cases. The value -1 marks an aborted wait and cannot be mistaken for a marker.
    auto taken = std::async(std::launch::async, [&] {
        std::unique_ptr<SendMessageCommand> slot;
        const bool got = queue.WaitNext(slot, {&abort});
        return got ? int(slot->GetMessage()[5]) : -1;
    });
    queue.Enqueue(CountedCommand(9));
    ASSERT_EQ(taken.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(taken.get(), 9);

    // The queue is empty again, so this time only the abort can end the wait. The event must
    // outlive the task, which holds it by reference.
    auto aborted = std::async(std::launch::async, [&] {
        std::unique_ptr<SendMessageCommand> slot;
        return queue.WaitNext(slot, {&abort});
    });
    abort.Set();
    ASSERT_EQ(aborted.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(aborted.get());
}

} // namespace
} // namespace Ovrel
