// The programming agent's end of the data-transfer sub-protocol: what each message does in each
// direction and data state, what the host answers, and blocks read into the download's buffer.
#include "ProgrammingAgentRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using State = ProgrammingAgent::TransferState;

// Drives the agent's data-transfer handling by placing it in a chosen direction, data state and
// context, sending raw messages from the simulated camera, and comparing the host's answers and
// the resulting state. The fixture's Prepare sets the starting point and remembers how many host
// messages already exist; Answers waits until the camera's messages are handled and returns only
// the newer ones. Prepare must therefore come before the send, and a sync before any look at the
// agent. The later tests play the download's part themselves by supplying the destination buffer
// that blocks are written into.
constexpr State kDisabled = ProgrammingAgent::TransferStateDisabled;
constexpr State kReceiving = ProgrammingAgent::TransferStateReceiving;
constexpr State kSending = ProgrammingAgent::TransferStateSending;

// One message the host sent: its type, DataError's error id (else 0) and the data id.
struct Answer {
    uint8_t type;
    uint32_t errorId;
    uint32_t dataId;
    // Lets whole answer lists be compared at once, so a missing, extra or reordered answer fails
    // as well as a wrong one.
    bool operator==(const Answer& other) const
    {
        return type == other.type && errorId == other.errorId && dataId == other.dataId;
    }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer)
{
    // The type is a uint8_t, which a stream would print as a character, hence the cast to int. The
    // base goes back to decimal before the data id, so ids read as they are written in the tables.
    return out << "{type 0x" << std::hex << int(answer.type) << ", error 0x" << answer.errorId << std::dec << ", id "
               << answer.dataId << "}";
}

Answer Error(uint32_t errorId, uint32_t dataId)
{
    return {kDataTypeError, errorId, dataId};
}
Answer Abort(uint32_t dataId)
{
    // The zero matches what Answers() stores for every message other than a DataError.
    return {kDataTypeAbort, 0, dataId};
}

// The agent started on the camera's channel 1, put into a transfer of object 7 of at most 100 bytes
// for each case.
class DataEndpointTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so no case runs on a
    // channel that never opened.
    void SetUp() override { ASSERT_TRUE(m_rig.StartAndWaitForOpen()); }

    // Puts the agent into one exact starting point without going through the messages that would
    // normally lead there. The defaults describe a transfer in which nothing has arrived yet.
    void Prepare(State transfer, DataState state, u32 position = 0, u32 receivedSize = 0)
    {
        ProgrammingAgent& agent = m_rig.Agent();
        // Resetting comes first so that nothing of the previous row's id, sizes or destination
        // survives into the next one.
        agent.ResetTransferState();
        agent.SetTransferState(transfer);
        // A fresh buffer for each case, filled with 0xEE so that bytes nobody wrote can be told
        // from received ones.
        m_buffer = std::make_shared<std::vector<u8>>(100, u8(0xEE));
        // Idle means nothing has begun, so the context stays as the reset left it, without object
        // 7 or a destination.
        if (state != kDataState_Idle) {
            agent.WithTransferContext([&](ProgrammingAgent::TransferContext& context) {
                context.dataId = 7;
                context.maxSize = 100;
                context.position = position;
                context.receivedSize = receivedSize;
                context.destination = m_buffer;
            });
        }
        // The state is set only after the context is filled, so the agent is never in a running
        // transfer that lacks its id, size or buffer.
        agent.SetDataState(state);
        // Host messages pile up over the whole test; remembering the count here keeps earlier
        // rows' answers out of this one.
        m_from = m_rig.Channel1().DataMessages().size();
    }

    // What the host sent since Prepare, once everything the camera sent has been handled.
    std::vector<Answer> Answers()
    {
        // Without this wait an empty list could simply mean that the message had not been handled
        // yet, and rows expecting no answer would pass for the wrong reason.
        EXPECT_TRUE(m_rig.Sync());
        std::vector<Answer> answers;
        const std::vector<HostDataMessage> all = m_rig.Channel1().DataMessages();
        for (std::size_t i = m_from; i < all.size(); ++i)
            answers.push_back({all[i].type, all[i].type == kDataTypeError ? all[i].errorId : 0, all[i].dataId});
        return answers;
    }

    ProgrammingAgent::TransferContext Context()
    {
        // Returns a copy, so the fields can be checked after the access has ended. The copy shares
        // the destination buffer and keeps it alive for as long as the copy exists.
        return m_rig.Agent().WithTransferContext([](ProgrammingAgent::TransferContext& context) { return context; });
    }

    ProgrammingRig m_rig{MemoryProgrammingRig()};
    // The test's own share of the destination, standing for the download that owns the buffer; the
    // context holds another share.
    std::shared_ptr<std::vector<u8>> m_buffer;
    // Index of the first host message that belongs to the current case.
    std::size_t m_from = 0;
};

// (direction, data state, message) -> (data state after, what the host answers).
TEST_F(DataEndpointTest, EachMessageInEachStateMovesTheStateAndIsAnsweredAsTheProtocolSays)
{
    const std::vector<u8> ten(10, u8(0x5A));
    struct Row {
        const char* what;
        State transfer;
        DataState state;
        std::vector<uint8_t> message;
        DataState after;
        // Expected in sending order: where both occur, the DataError comes before the DataAbort.
        std::vector<Answer> answers;
        // Left out by most rows, where zero will do; given where a block's end or a DataEnd's size
        // is measured against it.
        u32 position = 0;
        u32 receivedSize = 0;
    };
    // Two patterns run through the rows. A message for another object or in the wrong direction is
    // turned down without disturbing the current data state, while one for object 7 that comes at
    // the wrong moment of a running transfer moves it to Abort. Limits are inclusive: at position
    // 90 of 100 a block of 10 ends at 100 and is accepted, one of 11 would end at 101 and is
    // refused. An end size of 50 + 2^32 would look like 50 if cut to 32 bits, so it must still be
    // a mismatch.
    const Row rows[] = {
        // DataBegin: the receiving side only, from idle, within 32 bits.
        {"begin while disabled",
         kDisabled,
         kDataState_Idle,
         EncodeDataBegin(0, 9, 50, 0xFFFFFFFFu, ""),
         kDataState_Idle,
         {Error(kErrInvalidState, 9), Abort(9)}},
        {"begin during an upload",
         kSending,
         kDataState_Transfer,
         EncodeDataBegin(0, 9, 50, 0xFFFFFFFFu, ""),
         kDataState_Transfer,
         {Error(kErrInvalidState, 9), Abort(9)}},
        {"begin of another object",
         kReceiving,
         kDataState_Transfer,
         EncodeDataBegin(0, 9, 50, 0xFFFFFFFFu, ""),
         kDataState_Transfer,
         {Error(kErrInvalidState, 9), Abort(9)}},
        {"begin of the same object",
         kReceiving,
         kDataState_Transfer,
         EncodeDataBegin(0, 7, 50, 0xFFFFFFFFu, ""),
         kDataState_Abort,
         {Error(kErrInvalidState, 7), Abort(7)}},
        {"begin while aborted",
         kReceiving,
         kDataState_Abort,
         EncodeDataBegin(0, 9, 50, 0xFFFFFFFFu, ""),
         kDataState_Abort,
         {Error(kErrInvalidState, 9), Abort(9)}},
        {"begin beyond 32 bits",
         kReceiving,
         kDataState_Idle,
         EncodeDataBegin(0, 9, 0x100000000ull, 0xFFFFFFFFu, ""),
         kDataState_Abort,
         {Abort(9)}},
        {"begin accepted",
         kReceiving,
         kDataState_Idle,
         EncodeDataBegin(0, 9, 50, 0xFFFFFFFFu, ""),
         kDataState_Begin,
         {}},
        // DataBlock.
        {"block while disabled",
         kDisabled,
         kDataState_Idle,
         EncodeDataBlock(7, ten),
         kDataState_Idle,
         {Error(kErrInvalidState, 7), Abort(7)}},
        {"block of another object",
         kReceiving,
         kDataState_Transfer,
         EncodeDataBlock(9, ten),
         kDataState_Transfer,
         {Error(kErrUnknownDataId, 9), Abort(9)}},
        {"block before the acknowledgement",
         kReceiving,
         kDataState_Begin,
         EncodeDataBlock(7, ten),
         kDataState_Abort,
         {Error(kErrInvalidState, 7), Abort(7)}},
        {"block one byte past the size",
         kReceiving,
         kDataState_Transfer,
         EncodeDataBlock(7, std::vector<u8>(11, 1)),
         kDataState_Abort,
         {Error(kErrInvalidBlockSize, 7), Abort(7)},
         90},
        {"block ending at the size",
         kReceiving,
         kDataState_Transfer,
         EncodeDataBlock(7, ten),
         kDataState_Transfer,
         {},
         90},
        {"empty block", kReceiving, kDataState_Transfer, EncodeDataBlock(7, {}), kDataState_Transfer, {}},
        {"block while aborted", kReceiving, kDataState_Abort, EncodeDataBlock(7, ten), kDataState_Abort, {}},
        // DataEnd: the received size compared in 64 bits.
        {"end while disabled",
         kDisabled,
         kDataState_Idle,
         EncodeDataEnd(7, 0),
         kDataState_Idle,
         {Error(kErrInvalidState, 7), Abort(7)}},
        {"end of another object",
         kReceiving,
         kDataState_Transfer,
         EncodeDataEnd(9, 50),
         kDataState_Transfer,
         {Error(kErrUnknownDataId, 9), Abort(9)},
         50,
         50},
        {"end with the received size",
         kReceiving,
         kDataState_Transfer,
         EncodeDataEnd(7, 50),
         kDataState_End,
         {},
         50,
         50},
        {"end one byte more",
         kReceiving,
         kDataState_Transfer,
         EncodeDataEnd(7, 51),
         kDataState_Abort,
         {Error(kErrSizeMismatch, 7), Abort(7)},
         50,
         50},
        {"end 2^32 more",
         kReceiving,
         kDataState_Transfer,
         EncodeDataEnd(7, 50 + 0x100000000ull),
         kDataState_Abort,
         {Error(kErrSizeMismatch, 7), Abort(7)},
         50,
         50},
        {"end while aborted", kReceiving, kDataState_Abort, EncodeDataEnd(7, 50), kDataState_Abort, {Abort(7)}},
        {"end before the acknowledgement",
         kReceiving,
         kDataState_Begin,
         EncodeDataEnd(7, 0),
         kDataState_Abort,
         {Error(kErrInvalidState, 7), Abort(7)}},
        {"end with nothing begun",
         kReceiving,
         kDataState_Idle,
         EncodeDataEnd(7, 0),
         kDataState_Idle,
         {Error(kErrInvalidState, 7)}},
        // DataSeek, in either direction.
        {"seek of another object",
         kReceiving,
         kDataState_Transfer,
         EncodeDataSeek(9, 0),
         kDataState_Transfer,
         {Error(kErrUnknownDataId, 9), Abort(9)}},
        {"seek before the acknowledgement",
         kReceiving,
         kDataState_Begin,
         EncodeDataSeek(7, 0),
         kDataState_Abort,
         {Error(kErrInvalidState, 7), Abort(7)}},
        {"seek past the size",
         kReceiving,
         kDataState_Transfer,
         EncodeDataSeek(7, 101),
         kDataState_Abort,
         {Error(kErrSeekOutOfRange, 7), Abort(7)}},
        {"seek to the size", kReceiving, kDataState_Transfer, EncodeDataSeek(7, 100), kDataState_Transfer, {}},
        {"seek during an upload", kSending, kDataState_Transfer, EncodeDataSeek(7, 0), kDataState_Transfer, {}},
        // DataAbort, in either direction.
        {"abort with nothing begun",
         kReceiving,
         kDataState_Idle,
         EncodeDataIdMessage(kDataTypeAbort, 7),
         kDataState_Idle,
         {}},
        {"abort of the object",
         kSending,
         kDataState_Transfer,
         EncodeDataIdMessage(kDataTypeAbort, 7),
         kDataState_Idle,
         {}},
        {"abort of another object",
         kReceiving,
         kDataState_Transfer,
         EncodeDataIdMessage(kDataTypeAbort, 9),
         kDataState_Transfer,
         {Error(kErrUnknownDataId, 9)}},
        // DataBeginAck: the sending side only.
        {"begin ack while receiving",
         kReceiving,
         kDataState_Begin,
         EncodeDataIdMessage(kDataTypeBeginAck, 7),
         kDataState_Begin,
         {Error(kErrInvalidState, 7), Abort(7)}},
        {"begin ack of another object",
         kSending,
         kDataState_Begin,
         EncodeDataIdMessage(kDataTypeBeginAck, 9),
         kDataState_Begin,
         {Error(kErrUnknownDataId, 9), Abort(9)}},
        {"begin ack", kSending, kDataState_Begin, EncodeDataIdMessage(kDataTypeBeginAck, 7), kDataState_Transfer, {}},
        {"begin ack while aborted",
         kSending,
         kDataState_Abort,
         EncodeDataIdMessage(kDataTypeBeginAck, 7),
         kDataState_Abort,
         {Abort(7)}},
        {"begin ack twice",
         kSending,
         kDataState_Transfer,
         EncodeDataIdMessage(kDataTypeBeginAck, 7),
         kDataState_Abort,
         {Error(kErrInvalidState, 7), Abort(7)}},
        // DataEndAck: the sending side only.
        {"end ack while receiving",
         kReceiving,
         kDataState_End,
         EncodeDataIdMessage(kDataTypeEndAck, 7),
         kDataState_End,
         {Error(kErrInvalidState, 7), Abort(7)}},
        {"end ack of another object",
         kSending,
         kDataState_End,
         EncodeDataIdMessage(kDataTypeEndAck, 9),
         kDataState_End,
         {Error(kErrUnknownDataId, 9), Abort(9)}},
        {"end ack", kSending, kDataState_End, EncodeDataIdMessage(kDataTypeEndAck, 7), kDataState_Idle, {}},
        {"end ack while aborted",
         kSending,
         kDataState_Abort,
         EncodeDataIdMessage(kDataTypeEndAck, 7),
         kDataState_Idle,
         {}},
        {"end ack before the end",
         kSending,
         kDataState_Transfer,
         EncodeDataIdMessage(kDataTypeEndAck, 7),
         kDataState_Abort,
         {Error(kErrInvalidState, 7), Abort(7)}},
        // DataError, in either direction: never answered with a DataError.
        {"error for the object",
         kSending,
         kDataState_Transfer,
         EncodeDataError(0x02000099, 2, 4, 7, "full"),
         kDataState_Abort,
         {Abort(7)}},
        {"error for another object",
         kReceiving,
         kDataState_Transfer,
         EncodeDataError(0x02000099, 2, 4, 9),
         kDataState_Transfer,
         {}},
        {"error with nothing begun",
         kReceiving,
         kDataState_Idle,
         EncodeDataError(0x02000099, 2, 4, 7),
         kDataState_Idle,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Prepare(row.transfer, row.state, row.position, row.receivedSize);
        // If the send itself fails, the checks below would say nothing about the agent, so the
        // test ends here.
        ASSERT_EQ(m_rig.Channel1().Send(row.message), LinkResult::Ok);
        // Answers() has to come before the two state checks, because its sync guarantees that the
        // message has been handled when they read the agent.
        EXPECT_EQ(Answers(), row.answers);
        EXPECT_EQ(m_rig.Agent().GetDataState(), row.after);
        EXPECT_EQ(m_rig.Agent().GetTransferState(), row.transfer) << "a message never changes the direction";
    }
    // All rows share the connection opened in SetUp, so this is checked once, after the last of
    // them.
    EXPECT_EQ(m_rig.CameraOpens(), 2u) << "no refusal drops the channel";
    EXPECT_TRUE(m_rig.Errors().Codes().empty());
}

// The DataError names the message it answers; the camera's DataError text is logged.
TEST_F(DataEndpointTest, RefusalsNameTheMessageAndReceivedErrorsAreLogged)
{
    LogCapture log;
    Prepare(kDisabled, kDataState_Idle);
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataEnd(7, 0)), LinkResult::Ok);
    ASSERT_TRUE(m_rig.Sync());
    const std::vector<HostDataMessage> all = m_rig.Channel1().DataMessages();
    // One DataError and one DataAbort are expected. The assertion is fatal because the lines below
    // index the first of them.
    ASSERT_EQ(all.size(), m_from + 2);
    EXPECT_EQ(all[m_from].sourceClass, kClassDataTransfer);
    EXPECT_EQ(all[m_from].sourceType, kDataTypeEnd);
    EXPECT_EQ(all[m_from].stringSize, 0u);
    // The offset is filled in even though the text is empty.
    EXPECT_EQ(all[m_from].stringOffset, 32u);
    EXPECT_EQ(log.Count(L"Error: Vyx ch1 data end msg when receiving is not enabled."), 1u);

    Prepare(kSending, kDataState_Transfer);
    // The explicit length of 7 keeps the embedded null and the word after it in the message; a
    // plain literal would end at "no". The log is then expected to show only the part before the
    // null.
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataError(0x02000004, 2, 4, 7, std::string("no\0room", 7))), LinkResult::Ok);
    ASSERT_TRUE(m_rig.Sync());
    EXPECT_EQ(log.Count(L"Error: Vyx ch1 data error: errorId = 0x02000004 dataId = 7"), 1u);
    EXPECT_EQ(log.Count(L"Error: Vyx ch1 data error: source class = 2 type = 0x04"), 1u);
    EXPECT_EQ(log.Count(L"Error: Vyx ch1 data error: string = \"no\""), 1u);
}

// An accepted DataBegin starts a new context; a seek back overwrites the start while the received
// size keeps the largest end, which DataEnd must then carry.
TEST_F(DataEndpointTest, ReceivedBlocksLandAtThePositionAndTheLargestEndCounts)
{
    // Idle is the one state from which a receiving agent accepts a DataBegin.
    Prepare(kReceiving, kDataState_Idle);
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataBegin(0, 21, 30, 5000, "a.log")), LinkResult::Ok);
    ASSERT_TRUE(m_rig.Sync());
    ProgrammingAgent::TransferContext context = Context();
    EXPECT_EQ(context.dataId, 21u);
    EXPECT_EQ(context.maxSize, 30u);
    EXPECT_EQ(context.timeLimitMs, 5000u);
    EXPECT_EQ(context.detailName, std::optional<std::string>("a.log"));
    // The agent only records what was announced; the buffer has to be supplied from outside before
    // blocks can be stored.
    EXPECT_FALSE(context.destination);

    auto buffer = std::make_shared<std::vector<u8>>(30, u8(0));
    // Takes the download's role: first the buffer, then the Transfer state. In the opposite order
    // a block could be accepted with nowhere to put it, and without the state change it would be
    // refused as coming before the acknowledgement.
    m_rig.Agent().WithTransferContext([&](ProgrammingAgent::TransferContext& c) { c.destination = buffer; });
    m_rig.Agent().SetDataState(kDataState_Transfer);
    const std::vector<u8> bytes = Pattern(30);
    // Fills the whole object, leaving both position and received size at 30.
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataBlock(21, std::vector<u8>(bytes.begin(), bytes.end()))), LinkResult::Ok);
    // Moves only the position back to 0; the received size stays at 30.
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataSeek(21, 0)), LinkResult::Ok);
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataBlock(21, std::vector<u8>(5, u8(0xAB)))), LinkResult::Ok);
    ASSERT_TRUE(m_rig.Sync());
    context = Context();
    // The second block ran from 0 to 5. The position follows it, but its end is below the 30
    // already reached, so the received size does not shrink.
    EXPECT_EQ(context.position, 5u);
    EXPECT_EQ(context.receivedSize, 30u);
    std::vector<u8> expected = bytes;
    // The first 5 bytes come from the second block, the other 25 must still be those of the first.
    std::fill(expected.begin(), expected.begin() + 5, u8(0xAB));
    EXPECT_EQ(*buffer, expected);
    // Carries the largest end, 30; the current position, 5, would be a size mismatch.
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataEnd(21, 30)), LinkResult::Ok);
    ASSERT_TRUE(m_rig.Sync());
    EXPECT_EQ(m_rig.Agent().GetDataState(), kDataState_End);
    // Covers every message since Prepare, so neither the seek nor the overlapping block was
    // refused.
    EXPECT_TRUE(Answers().empty());
}

// The destination is the download's buffer, which may be smaller than the announced size: a block
// that would end beyond it is skipped, never written past its end.
TEST_F(DataEndpointTest, ABlockBeyondTheDestinationIsSkipped)
{
    // The announced size stays at 100, so the blocks below pass the size check and only the
    // smaller buffer can hold them back.
    Prepare(kReceiving, kDataState_Transfer, 40, 40);
    auto small = std::make_shared<std::vector<u8>>(50, u8(0xEE));
    m_rig.Agent().WithTransferContext([&](ProgrammingAgent::TransferContext& context) { context.destination = small; });
    // Would end at 40 + 20 = 60, inside the announced 100 but past the 50 bytes of the buffer.
    // Skipping it leaves the position at 40.
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataBlock(7, Pattern(20))), LinkResult::Ok);
    // Starts at the unchanged position 40 and ends at exactly 50, the last place that fits.
    ASSERT_EQ(m_rig.Channel1().Send(EncodeDataBlock(7, Pattern(10))), LinkResult::Ok);
    // Also syncs, so both blocks have been handled before the context is read; the skipped one
    // draws no DataError.
    EXPECT_TRUE(Answers().empty());
    const ProgrammingAgent::TransferContext context = Context();
    EXPECT_EQ(context.position, 50u) << "only the block that fits is stored";
    EXPECT_EQ(context.receivedSize, 50u);
    EXPECT_TRUE(std::equal(small->begin() + 40, small->end(), Pattern(10).begin()));
    EXPECT_EQ(m_rig.CameraOpens(), 2u);
}

// A block whose payload is still arriving is kept only if direction, state and id are unchanged once
// it is read; otherwise it is dropped, and the buffer it was read into stays alive for the read even
// when its owner has let it go.
TEST_F(DataEndpointTest, ABlockReadIsKeptOnlyIfNothingChangedMeanwhile)
{
    struct Case {
        const char* what;
        // Runs on the test's thread between the two halves of the payload, as a download giving up
        // in the middle of a block would.
        std::function<void(ProgrammingAgent&)> meanwhile;
        bool kept;
    } cases[] = {
        {"nothing changes", [](ProgrammingAgent&) {}, true},
        {"aborted", [](ProgrammingAgent& agent) { agent.SetDataState(kDataState_Abort); }, false},
        {"transfer reset", [](ProgrammingAgent& agent) { agent.ResetTransferState(); }, false},
        {"direction changed",
         [](ProgrammingAgent& agent) { agent.SetTransferState(ProgrammingAgent::TransferStateSending); }, false},
        {"another object",
         [](ProgrammingAgent& agent) {
             agent.WithTransferContext([](ProgrammingAgent::TransferContext& context) { context.dataId = 8; });
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(kReceiving, kDataState_Transfer, 10, 10);
        // Watches the buffer without owning it, so the test can tell when the last real owner is
        // gone.
        std::weak_ptr<std::vector<u8>> watch = m_buffer;
        const std::vector<u8> block = EncodeDataBlock(7, Pattern(20));
        // The header and half of the payload, then the rest once the agent has changed.
        ASSERT_EQ(m_rig.Camera().SendData(1, 0, std::vector<uint8_t>(block.begin(), block.begin() + 46)),
                  LinkResult::Ok);
        // The agent takes the destination out of the context while it reads into it, so an empty
        // one shows that the header was accepted. Without this wait the change could come before
        // the header, and the block would be judged on arrival instead of after its read.
        ASSERT_TRUE(WaitUntil([&] { return !Context().destination; })) << "the read has begun";
        c.meanwhile(m_rig.Agent());
        m_buffer.reset(); // the owner lets go: the read keeps it alive
        // The remaining 10 payload bytes complete the read, and only then does the agent decide
        // whether to keep the block.
        ASSERT_EQ(m_rig.Camera().SendData(1, 0, std::vector<uint8_t>(block.begin() + 46, block.end())), LinkResult::Ok);
        ASSERT_TRUE(m_rig.Sync());
        const ProgrammingAgent::TransferContext context = Context();
        if (c.kept) {
            ASSERT_TRUE(context.destination);
            // Started at 10 and took 20 bytes. The buffer is back in the context, which by now is
            // its owner in place of the test.
            EXPECT_EQ(context.position, 30u);
            EXPECT_EQ(context.receivedSize, 30u);
            EXPECT_TRUE(
                std::equal(context.destination->begin() + 10, context.destination->begin() + 30, Pattern(20).begin()));
        } else {
            EXPECT_FALSE(context.destination) << "dropped with its data";
            // The test gave up its share before the read ended and the context has none, so a
            // buffer still alive here would be held by a finished read.
            EXPECT_TRUE(watch.expired()) << "freed once the read was done with it";
            // Only the advance to 30 is ruled out, since a reset also changes the size that
            // Prepare had set.
            EXPECT_NE(context.receivedSize, 30u);
        }
        // A dropped block is not the camera's mistake, so it gets neither a DataError nor a
        // DataAbort.
        EXPECT_TRUE(Answers().empty());
    }
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
