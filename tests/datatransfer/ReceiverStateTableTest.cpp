// The receiver's state table: for each data state and each message of the camera, the state that
// follows and the messages the host sends, run through the harness against the virtual camera with
// the control cycle paused (so that begin and end hold still), with channel 4's and channel 5's
// settings.
#include "DataReceiverHarness.h"
#include "VyxLiveView.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// The id of the transfer that Reach opens. kOther is never begun on the way to a row's starting
// state, so a message that carries it is foreign to the running transfer.
constexpr uint32_t kCurrent = 1;
constexpr uint32_t kOther = 2;
constexpr uint32_t kMaxSize = 1000;
// The transfer's received size and position in every state reached through transfer.
constexpr uint32_t kReceived = 100;

// BeginHuge is separate from Begin because it announces a fixed size of 2^32 bytes, the first one
// that no longer fits 32 bits, and ignores the row's value.
enum class Camera { Begin, BeginHuge, Block, Seek, End, Abort, Error };

// The value is 64 bits wide for the end sizes. One row ends with 100 + 2^32, which would look like
// the received 100 if its upper half were dropped, so that row shows that the receiver compares
// the full size.
struct Sent {
    Camera kind;
    uint32_t dataId;
    uint64_t value = 0; // Begin: max size; Block: payload length; Seek: offset; End: endSize
};

// One message from the host, reduced to what the table compares. The error id stays 0 for messages
// that are not errors, which lets an abort be written with just its type and data id.
struct Answer {
    uint8_t type;
    uint32_t dataId;
    uint32_t errorId = 0;
    bool operator==(const Answer& other) const
    {
        return type == other.type && dataId == other.dataId && errorId == other.errorId;
    }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer)
{
    // The type is cast to unsigned because a uint8_t would print as a character. The stream is set
    // back to decimal at the end, so that later output in the same failure message is not shown in
    // hex.
    return out << "{type 0x" << std::hex << unsigned(answer.type) << " id " << std::dec << answer.dataId
               << " error 0x" << std::hex << answer.errorId << std::dec << "}";
}

// The arguments come in the order in which the rows read, error first and then id, while the
// struct stores the id before the error.
Answer Error(uint32_t errorId, uint32_t dataId) { return {kDataTypeError, dataId, errorId}; }
Answer Abort(uint32_t dataId) { return {kDataTypeAbort, dataId}; }

// One line of the table: the starting state, the message sent in it, and the state and answers
// that must follow. The answers are compared as a sequence, so an error expected before its abort
// must also be sent before it.
struct Row {
    const char* name;
    bool channel5;
    DataState from;
    bool transferDisabled;
    Sent message;
    DataState to;
    std::vector<Answer> answers;
    std::optional<uint32_t> receivedAfter = std::nullopt; // the context's received size afterwards
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's name instead of
// dumping the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The live-view agent's own settings, so that the rows check what channel 5 runs.
DataReceiverSettings Channel5Settings()
{
    return LiveViewAgent::GetDataReceiverSettings();
}

LinkResult Send(VirtualCameraDataSender& sender, const Sent& message)
{
    switch (message.kind) {
    case Camera::Begin:
        return sender.SendDataBegin(message.dataId, message.value, "next.raw");
    case Camera::BeginHuge:
        return sender.SendDataBegin(message.dataId, uint64_t(1) << 32, "huge.raw");
    case Camera::Block:
        // The row's value gives only the payload length, so a value of 0 sends a block without
        // data.
        return sender.SendDataBlock(message.dataId, ObjectBytes(7, 0, std::size_t(message.value)));
    case Camera::Seek:
        return sender.SendDataSeek(message.dataId, message.value);
    case Camera::End:
        return sender.SendDataEnd(message.dataId, message.value);
    case Camera::Abort:
        return sender.SendDataAbort(message.dataId);
    // The error case shares the default branch, so every path of the function returns a result.
    case Camera::Error:
    default:
        return sender.SendDataError(0x02000099u, message.dataId, "camera side");
    }
}

class ReceiverStateTable : public ::testing::TestWithParam<Row> {
protected:
    // Sends one message, waits until the host has read it, and answers what the host sent for it.
    std::vector<Answer> Exchange(DataReceiverHarness& harness, const Sent& message)
    {
        // The count is taken before sending. Taken afterwards, it could already include this
        // message, and the wait would then be for one that never comes.
        const std::size_t handled = harness.Handled();
        EXPECT_EQ(Send(harness.Sender(), message), LinkResult::Ok);
        EXPECT_TRUE(harness.WaitForHandled(handled + 1));
        std::vector<Answer> answers;
        // Flushing also removes the messages, so an exchange returns only what was sent since the
        // last flush. This is why Reach has to use up the DataBeginAck before a row's message goes
        // out.
        for (const HostDataMessage& sent : harness.FlushHostMessages())
            answers.push_back({sent.type, sent.dataId, sent.errorId});
        return answers;
    }

    // From idle to the row's state, with the cycle paused where it holds the object.
    void Reach(DataReceiverHarness& harness, DataState state)
    {
        // The cycle is paused even for idle, because a row may send a DataBegin from there and the
        // Begin state that follows must not move on before it is checked.
        harness.PauseControl();
        if (state == kDataState_Idle)
            return;
        Exchange(harness, {Camera::Begin, kCurrent, kMaxSize});
        // A failed ASSERT in this helper leaves only the helper and not the test. The test
        // therefore checks the receiver's state again after calling Reach.
        ASSERT_TRUE(harness.WaitForState(kDataState_Begin));
        if (state == kDataState_Begin)
            return;
        // The step from Begin to Transfer is made by the control cycle, which also leads to the
        // DataBeginAck. It has to run for a moment and is paused again afterwards, so that a later
        // End state holds still too.
        harness.ResumeControl();
        ASSERT_TRUE(harness.WaitForState(kDataState_Transfer));
        harness.PauseControl();
        ASSERT_EQ(harness.FlushHostMessages().size(), 1u); // the DataBeginAck
        // The states reached from here on all start with 100 received bytes. A block within the
        // limits draws no answer, so the exchange must come back empty.
        ASSERT_TRUE(Exchange(harness, {Camera::Block, kCurrent, kReceived}).empty());
        // The end size equals the 100 bytes received, so the receiver accepts it silently and
        // enters End, where the paused cycle keeps it.
        if (state == kDataState_End) {
            ASSERT_TRUE(Exchange(harness, {Camera::End, kCurrent, kReceived}).empty());
        }
        // Abort is provoked with a seek to 1001, one past the announced 1000. The host answers
        // with an error and an abort, which makes the two messages expected here, and the received
        // size stays at 100.
        if (state == kDataState_Abort) {
            ASSERT_EQ(Exchange(harness, {Camera::Seek, kCurrent, kMaxSize + 1}).size(), 2u);
        }
        ASSERT_TRUE(harness.WaitForState(state));
    }
};

// Runs one row: bring a fresh harness to the starting state, send the single message, then compare
// the answers, the new state and, where the row gives one, the received size. Each row has its own
// harness, so no state carries over between rows.
TEST_P(ReceiverStateTable, NextStateAndHostMessages)
{
    const Row& row = GetParam();
    DataReceiverHarnessOptions options;
    if (row.channel5)
        options.settings = Channel5Settings();
    DataReceiverHarness harness(options);
    Reach(harness, row.from);
    ASSERT_EQ(harness.Receiver().GetState(), row.from);

    // Transfers are disabled only after Reach, so the starting state is reached with them enabled
    // and the switch affects nothing but the row's own message.
    harness.SetTransferEnabled(!row.transferDisabled);
    EXPECT_EQ(Exchange(harness, row.message), row.answers);
    EXPECT_EQ(harness.Receiver().GetState(), row.to);
    if (row.receivedAfter) {
        // The context belongs to the receiver, so it is read under the receiver's lock. The block
        // ends the lock before the error check below.
        Platform::ScopedLock lock(harness.Receiver().GetLock());
        EXPECT_EQ(harness.Receiver().GetContext().receivedSize, *row.receivedAfter);
    }
    // Refusing a message is part of the protocol and must not be reported as an error of the host,
    // so this list has to stay empty even in rows that answer with DataError.
    EXPECT_TRUE(harness.Errors().Codes().empty());
}

// Short aliases for the data states, so that most rows of the table fit on one line.
const DataState I = kDataState_Idle;
const DataState B = kDataState_Begin;
const DataState T = kDataState_Transfer;
const DataState E = kDataState_End;
const DataState A = kDataState_Abort;

// On channel 4, a message with a foreign id is refused for that id while the running transfer
// keeps its state; on channel 5, a foreign begin, block or end also aborts the current transfer,
// hence the extra Abort(kCurrent). The camera's own abort leads to idle on channel 4 but to Abort
// on channel 5. The limits sit one byte apart: after 100 bytes, a block of 900 ends at exactly
// 1000 and is taken, while 901 is refused and the received size stays at 100.
const Row kRows[] = {
    // Channel 4.
    {"Idle_Begin", false, I, false, {Camera::Begin, kCurrent, kMaxSize}, B, {}},
    {"Idle_BeginOf4GiB", false, I, false, {Camera::BeginHuge, kCurrent}, A, {Abort(kCurrent)}},
    {"Idle_BeginWhileDisabled", false, I, true, {Camera::Begin, kCurrent, kMaxSize}, A, {Abort(kCurrent)}},
    {"Idle_Block", false, I, false, {Camera::Block, kCurrent, 10}, I, {Error(kErrInvalidState, kCurrent)}},
    {"Idle_Seek", false, I, false, {Camera::Seek, kCurrent, 0}, I, {Error(kErrInvalidState, kCurrent)}},
    {"Idle_End", false, I, false, {Camera::End, kCurrent, 0}, I, {Error(kErrInvalidState, kCurrent)}},
    {"Idle_Abort", false, I, false, {Camera::Abort, kCurrent}, I, {}},
    {"Idle_Error", false, I, false, {Camera::Error, kCurrent}, I, {}},

    {"Begin_BeginSameId", false, B, false, {Camera::Begin, kCurrent, kMaxSize}, A,
     {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"Begin_BeginOtherId", false, B, false, {Camera::Begin, kOther, kMaxSize}, B,
     {Error(kErrInvalidState, kOther), Abort(kOther)}},
    {"Begin_Block", false, B, false, {Camera::Block, kCurrent, 10}, A,
     {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"Begin_BlockOtherId", false, B, false, {Camera::Block, kOther, 10}, B,
     {Error(kErrUnknownDataId, kOther), Abort(kOther)}},
    {"Begin_Seek", false, B, false, {Camera::Seek, kCurrent, 0}, A, {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"Begin_End", false, B, false, {Camera::End, kCurrent, 0}, A, {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"Begin_Abort", false, B, false, {Camera::Abort, kCurrent}, I, {}},
    {"Begin_AbortOtherId", false, B, false, {Camera::Abort, kOther}, B, {Error(kErrUnknownDataId, kOther)}},
    {"Begin_Error", false, B, false, {Camera::Error, kCurrent}, A, {Abort(kCurrent)}},
    {"Begin_ErrorOtherId", false, B, false, {Camera::Error, kOther}, B, {}},

    {"Transfer_BeginSameId", false, T, false, {Camera::Begin, kCurrent, kMaxSize}, A,
     {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"Transfer_BeginOtherIdLeavesTheTransfer", false, T, false, {Camera::Begin, kOther, kMaxSize}, T,
     {Error(kErrInvalidState, kOther), Abort(kOther)}},
    {"Transfer_EmptyBlock", false, T, false, {Camera::Block, kCurrent, 0}, T, {}, kReceived},
    {"Transfer_BlockEndingAtMaxSize", false, T, false, {Camera::Block, kCurrent, kMaxSize - kReceived}, T, {}, kMaxSize},
    {"Transfer_BlockOneBeyondMaxSize", false, T, false, {Camera::Block, kCurrent, kMaxSize - kReceived + 1}, A,
     {Error(kErrInvalidBlockSize, kCurrent), Abort(kCurrent)}, kReceived},
    {"Transfer_BlockOtherId", false, T, false, {Camera::Block, kOther, 10}, T,
     {Error(kErrUnknownDataId, kOther), Abort(kOther)}, kReceived},
    {"Transfer_SeekToMaxSize", false, T, false, {Camera::Seek, kCurrent, kMaxSize}, T, {}},
    {"Transfer_SeekBeyondMaxSize", false, T, false, {Camera::Seek, kCurrent, kMaxSize + 1}, A,
     {Error(kErrSeekOutOfRange, kCurrent), Abort(kCurrent)}},
    {"Transfer_SeekOtherId", false, T, false, {Camera::Seek, kOther, 0}, T,
     {Error(kErrUnknownDataId, kOther), Abort(kOther)}},
    {"Transfer_EndOfReceivedSize", false, T, false, {Camera::End, kCurrent, kReceived}, E, {}},
    {"Transfer_EndOneByteMore", false, T, false, {Camera::End, kCurrent, kReceived + 1}, A,
     {Error(kErrSizeMismatch, kCurrent), Abort(kCurrent)}},
    {"Transfer_EndOf4GiBMore", false, T, false, {Camera::End, kCurrent, kReceived + (uint64_t(1) << 32)}, A,
     {Error(kErrSizeMismatch, kCurrent), Abort(kCurrent)}},
    {"Transfer_EndOtherId", false, T, false, {Camera::End, kOther, kReceived}, T,
     {Error(kErrUnknownDataId, kOther), Abort(kOther)}},
    {"Transfer_Abort", false, T, false, {Camera::Abort, kCurrent}, I, {}},
    {"Transfer_AbortOtherId", false, T, false, {Camera::Abort, kOther}, T, {Error(kErrUnknownDataId, kOther)}},
    {"Transfer_Error", false, T, false, {Camera::Error, kCurrent}, A, {Abort(kCurrent)}},
    {"Transfer_ErrorOtherId", false, T, false, {Camera::Error, kOther}, T, {}},

    {"End_BeginOtherId", false, E, false, {Camera::Begin, kOther, kMaxSize}, E,
     {Error(kErrInvalidState, kOther), Abort(kOther)}},
    {"End_Block", false, E, false, {Camera::Block, kCurrent, 10}, A, {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"End_Seek", false, E, false, {Camera::Seek, kCurrent, 0}, A, {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"End_End", false, E, false, {Camera::End, kCurrent, kReceived}, A,
     {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"End_Abort", false, E, false, {Camera::Abort, kCurrent}, I, {}},

    {"Abort_BeginSameIdStartsAfresh", false, A, false, {Camera::Begin, kCurrent, kMaxSize}, B, {}, 0},
    {"Abort_BeginOtherId", false, A, false, {Camera::Begin, kOther, kMaxSize}, B, {}},
    {"Abort_BlockIsDropped", false, A, false, {Camera::Block, kCurrent, 10}, A, {}, kReceived},
    {"Abort_BlockBeyondMaxSize", false, A, false, {Camera::Block, kCurrent, kMaxSize}, A,
     {Error(kErrInvalidBlockSize, kCurrent)}},
    {"Abort_SeekMovesOnly", false, A, false, {Camera::Seek, kCurrent, 0}, A, {}},
    {"Abort_EndRepeatsTheAbort", false, A, false, {Camera::End, kCurrent, kReceived}, A, {Abort(kCurrent)}},
    {"Abort_Abort", false, A, false, {Camera::Abort, kCurrent}, I, {}},
    {"Abort_AbortOtherId", false, A, false, {Camera::Abort, kOther}, A, {Error(kErrUnknownDataId, kOther)}},

    // Channel 5's settings.
    {"Ch5_Transfer_BeginOtherIdAbortsBoth", true, T, false, {Camera::Begin, kOther, kMaxSize}, A,
     {Error(kErrInvalidState, kOther), Abort(kOther), Abort(kCurrent)}},
    {"Ch5_Transfer_BeginSameId", true, T, false, {Camera::Begin, kCurrent, kMaxSize}, A,
     {Error(kErrInvalidState, kCurrent), Abort(kCurrent)}},
    {"Ch5_Transfer_BlockOtherIdAbortsBoth", true, T, false, {Camera::Block, kOther, 10}, A,
     {Error(kErrUnknownDataId, kOther), Abort(kOther), Abort(kCurrent)}},
    {"Ch5_Transfer_EndOtherIdAbortsBoth", true, T, false, {Camera::End, kOther, kReceived}, A,
     {Error(kErrUnknownDataId, kOther), Abort(kOther), Abort(kCurrent)}},
    {"Ch5_Transfer_AbortLeadsToAbort", true, T, false, {Camera::Abort, kCurrent}, A, {}, kReceived},
    {"Ch5_Transfer_AbortOtherIdOnlyLogged", true, T, false, {Camera::Abort, kOther}, T, {}},
    {"Ch5_Abort_AbortStays", true, A, false, {Camera::Abort, kCurrent}, A, {}},
    {"Ch5_Idle_BeginWhileDisabled", true, I, true, {Camera::Begin, kCurrent, kMaxSize}, A, {Abort(kCurrent)}},
    {"Ch5_Begin_BeginOtherIdAbortsBoth", true, B, false, {Camera::Begin, kOther, kMaxSize}, A,
     {Error(kErrInvalidState, kOther), Abort(kOther), Abort(kCurrent)}},
    {"Ch5_End_BeginOtherIdAbortsBoth", true, E, false, {Camera::Begin, kOther, kMaxSize}, A,
     {Error(kErrInvalidState, kOther), Abort(kOther), Abort(kCurrent)}},
    {"Ch5_Abort_BeginCancelsTheAbort", true, A, false, {Camera::Begin, kOther, kMaxSize}, B, {}},
};

// The row names become part of the test names, so each must be unique and consist only of letters,
// digits and underscores. A single row can then be selected with a test filter.
INSTANTIATE_TEST_SUITE_P(Rows, ReceiverStateTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
