// The programming agent's life against the virtual camera's channel 1: started on demand, GetLog and
// GetLogAck, both directions of the data transfer end to end, refusals of the probe and of the threads'
// open, the camera's errors and unknown messages, and stopping.
#include "ProgrammingAgentRig.h"

#include "CameraBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

bool WaitForDataState(ProgrammingAgent& agent, DataState state)
{
    return WaitUntil([&] { return agent.GetDataState() == state; });
}

class ProgrammingAgentOverLinks : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<CameraRig> MakeRig() { return GetParam() ? TcpProgrammingRig() : MemoryProgrammingRig(); }
};

// Started on demand, the agent opens channel 1 through its threads, asks for a log, uploads an object,
// receives one, and stops with the channel closed.
TEST_P(ProgrammingAgentOverLinks, StartsOnDemandExchangesBothDirectionsAndStops)
{
    ProgrammingRig rig(MakeRig());
    ProgrammingAgent& agent = rig.Agent();
    EXPECT_FALSE(agent.IsStarted());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    EXPECT_EQ(rig.CameraOpens(), 2u) << "the probe, then the send thread's open";
    EXPECT_EQ(agent.GetChannel().GetNegotiatedVersion(), ProtocolVersion(2, 0));

    // GetLog and its acknowledgement.
    agent.SendGetLog(2);
    ASSERT_TRUE(Platform::WaitSingle(&agent.GetLogAckEvent(), 10000));
    const std::optional<ProgrammingAgent::GetLogAck> ack = agent.TakeLastGetLogAck();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->logId, 2u);
    EXPECT_EQ(ack->result, 0u);
    EXPECT_EQ(ack->dataId, 0x102u);
    EXPECT_EQ(rig.Channel1().GetLogsReceived(), std::vector<uint32_t>{2});

    // An upload: the camera acknowledges the begin and the end.
    const std::vector<u8> upload = Pattern(5000);
    const u32 uploadId = agent.NextUploadId();
    agent.SetTransferState(ProgrammingAgent::TransferStateSending);
    agent.WithTransferContext([&](ProgrammingAgent::TransferContext& context) { context.dataId = uploadId; });
    agent.SetDataState(kDataState_Begin);
    agent.SendDataBegin(uploadId, 101, upload.size(), 0x1000000, "settings.bin");
    ASSERT_TRUE(WaitForDataState(agent, kDataState_Transfer));
    agent.SendDataBlock(uploadId, upload.data(), 3000);
    agent.SendDataBlock(uploadId, upload.data() + 3000, 2000);
    agent.SetDataState(kDataState_End);
    agent.SendDataEnd(uploadId, upload.size());
    ASSERT_TRUE(WaitForDataState(agent, kDataState_Idle));
    ASSERT_TRUE(rig.Channel1().WaitForUploads(1, kBound));
    const UploadedObject uploaded = rig.Channel1().Uploads().at(0);
    EXPECT_EQ(uploaded.dataType, 101u);
    EXPECT_EQ(uploaded.dataId, uploadId);
    EXPECT_EQ(uploaded.maxDataSize, upload.size());
    EXPECT_EQ(uploaded.name, "settings.bin");
    EXPECT_EQ(uploaded.bytes, upload);

    // A log from the camera's data sender: announced, acknowledged once the buffer is set, sent in
    // blocks, ended and acknowledged.
    agent.ResetTransferState();
    agent.SetTransferState(ProgrammingAgent::TransferStateReceiving);
    DataObjectSpec log;
    log.dataId = 0x102;
    log.size = 700;
    log.detail = "device.log";
    log.seed = 3;
    log.blockSize = 400;
    std::future<SendOutcome> sent =
        std::async(std::launch::async, [&] { return rig.Channel1().Sender().SendObject(log); });
    ASSERT_TRUE(WaitForDataState(agent, kDataState_Begin));
    auto buffer = std::make_shared<std::vector<u8>>(log.size);
    agent.WithTransferContext([&](ProgrammingAgent::TransferContext& context) {
        EXPECT_EQ(context.dataId, 0x102u);
        EXPECT_EQ(context.maxSize, log.size);
        EXPECT_EQ(context.detailName, std::optional<std::string>("device.log"));
        context.destination = buffer;
    });
    agent.SetDataState(kDataState_Transfer);
    agent.SendDataBeginAck(0x102);
    ASSERT_TRUE(WaitForDataState(agent, kDataState_End));
    EXPECT_EQ(FirstMismatch(log.seed, buffer->data(), buffer->size()), kNoMismatch);
    agent.SendDataEndAck(0x102);
    agent.SetDataState(kDataState_Idle);
    ASSERT_EQ(sent.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(sent.get(), SendOutcome::Acknowledged);

    agent.Stop();
    EXPECT_FALSE(agent.IsStarted());
    EXPECT_TRUE(rig.Camera().WaitForChannelState(1, 0, CameraChannelState::Closed, kBound));
    EXPECT_TRUE(agent.GetChannelClosedEvent().IsSet());
    EXPECT_TRUE(rig.Errors().Codes().empty());
    // Stopped: nothing is queued, and nothing throws.
    agent.SendGetLog(2);
    agent.SendDataAbort(1);
    EXPECT_EQ(rig.CameraOpens(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Links, ProgrammingAgentOverLinks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Memory"; });

TEST(ProgrammingAgentTest, StartTwiceDoesNothingTheSecondTime)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    rig.Agent().Start();
    EXPECT_TRUE(rig.Agent().IsStarted());
    ASSERT_TRUE(rig.Sync());
    EXPECT_EQ(rig.CameraOpens(), 2u);
}

// A probe that does not open leaves the agent stopped: quietly for a lost link, with the camera's
// refusal thrown to the caller otherwise; in either case nothing is left started.
TEST(ProgrammingAgentTest, AProbeThatFailsLeavesTheAgentStopped)
{
    struct Case {
        const char* what;
        std::optional<OpenStatus> refusal; // none: the link is dropped
        u32 thrown;
    } cases[] = {
        {"dropped link", std::nullopt, 0},
        {"connection limit", OpenStatus::ConnectionLimit, kVyxError_ConnectionLimit},
        {"authentication", OpenStatus::AuthenticationFailed, kVyxError_AuthenticationFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgrammingRig rig(MemoryProgrammingRig());
        if (c.refusal)
            rig.Camera().RefuseOpen(1, 0, {OpenRefusalKind::Status, uint8_t(*c.refusal), -1});
        else
            rig.Rig().DropConnection();
        u32 thrown = 0;
        try {
            rig.Agent().Start();
        } catch (const Universal::ModuleError& error) {
            thrown = error.GetModuleErrorId();
        }
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_FALSE(rig.Agent().IsStarted());
        EXPECT_FALSE(rig.Agent().GetSendThread().IsRunning());
        EXPECT_FALSE(rig.Agent().GetReceiveThread().IsRunning());
    }
}

// The camera takes the probe and refuses the threads' open (its connection limit reached in between):
// the refusal reaches the owner, both threads end, the agent counts as started until Stop joins them,
// and starts afresh after.
TEST(ProgrammingAgentTest, ARefusalOfTheThreadsOpenIsReportedAndEndsBothThreads)
{
    LogCapture log;
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    rig.Channel1().RefuseOpensAfter(1, {OpenRefusalKind::Status, uint8_t(OpenStatus::ConnectionLimit), 1});
    agent.Start();
    ASSERT_TRUE(rig.Errors().WaitFor(kVyxError_ConnectionLimit));
    ASSERT_TRUE(Platform::WaitSingle(&agent.GetSendThread(), 10000));
    ASSERT_TRUE(Platform::WaitSingle(&agent.GetReceiveThread(), 10000));
    EXPECT_TRUE(agent.IsStarted()) << "ended threads count until they are joined";
    agent.Start(); // started: nothing, not even a probe
    EXPECT_EQ(rig.Camera().Snapshot().Channel(1, 0)->openRequests, 2u);

    agent.Stop();
    EXPECT_FALSE(agent.IsStarted());
    EXPECT_EQ(log.Count(L"taking an unexpectedly long time to stop"), 0u);
    EXPECT_EQ(rig.Errors().Codes(), std::vector<u32>{kVyxError_ConnectionLimit});
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    EXPECT_EQ(rig.CameraOpens(), 3u);
}

// Failures on the open channel end that opening: the channel is closed and opened again, and the
// agent goes on. Malformed fields are reported to the owner; the camera's CommonError only logged.
TEST(ProgrammingAgentTest, FailuresOnTheOpenChannelCloseAndReopenIt)
{
    auto header = [](uint8_t messageClass, uint8_t type, uint16_t headerSize, uint32_t messageSize) {
        std::vector<uint8_t> bytes(16);
        EncodeMessageHeader(messageClass, type, headerSize, messageSize, bytes.data());
        bytes.resize(std::max<std::size_t>(headerSize, 16), 0);
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        u32 reported; // 0: none
        const wchar_t* log;
    } cases[] = {
        {"common error", EncodeCommonError(0x01000001, 0x65, 0x01, "busy"), 0,
         L"Error: Vyx ch1 error: string = \"busy\""},
        {"common error without text", EncodeCommonError(0x02000002, 0x02, 0x01), 0,
         L"Error: Vyx ch1 error: string = \"\""},
        {"header size 15", header(0x65, 0x81, 15, 28), Universal::kGeneralError_InvalidData,
         L"Vyx ch1 message header size too small."},
        {"message smaller than its header", header(0x65, 0x81, 28, 24), Universal::kGeneralError_InvalidData,
         L"Vyx ch1 message size too small."},
        {"common error text beyond the message",
         [] {
             std::vector<uint8_t> bytes = EncodeCommonError(1, 2, 3, "abc");
             Put16(&bytes[24], 4);
             return bytes;
         }(),
         Universal::kGeneralError_InvalidData, L"errorStringSize (4) is too large."},
        {"detail string beyond the message",
         [] {
             std::vector<uint8_t> bytes = EncodeDataBegin(0, 5, 10, 0xFFFFFFFFu, "abc");
             Put16(&bytes[48], 5);
             return bytes;
         }(),
         Universal::kGeneralError_InvalidData, L"detailStringSize (5) is too large."},
        {"data error text beyond the message",
         [] {
             std::vector<uint8_t> bytes = EncodeDataError(1, 2, 3, 5, "x");
             Put16(&bytes[24], 2);
             return bytes;
         }(),
         Universal::kGeneralError_InvalidData, L"errorStringSize (2) is too large."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ProgrammingRig rig(MemoryProgrammingRig());
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        ASSERT_EQ(rig.Channel1().Send(c.message), LinkResult::Ok);
        ASSERT_TRUE(rig.WaitForOpens(3));
        EXPECT_TRUE(log.WaitFor(c.log)) << log.Dump();
        if (c.reported != 0) {
            EXPECT_TRUE(rig.Errors().WaitFor(c.reported));
        }
        // The new opening works.
        rig.Agent().SendGetLog(4);
        EXPECT_TRUE(Platform::WaitSingle(&rig.Agent().GetLogAckEvent(), 10000));
        rig.Agent().Stop();
        EXPECT_EQ(rig.Errors().Codes().size(), c.reported != 0 ? 1u : 0u);
    }
}

// A block whose blockSize is larger than its message is refused before anything is read into the
// destination.
TEST(ProgrammingAgentTest, ABlockLargerThanItsMessageIsRefusedAndTheChannelReopens)
{
    LogCapture log;
    ProgrammingRig rig(MemoryProgrammingRig());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    ProgrammingAgent& agent = rig.Agent();
    auto buffer = std::make_shared<std::vector<u8>>(100, u8(0xAA));
    agent.SetTransferState(ProgrammingAgent::TransferStateReceiving);
    agent.WithTransferContext([&](ProgrammingAgent::TransferContext& context) {
        context.dataId = 7;
        context.maxSize = 100;
        context.destination = buffer;
    });
    agent.SetDataState(kDataState_Transfer);
    ASSERT_EQ(rig.Channel1().Send(EncodeDataBlock(7, Pattern(10), 50)), LinkResult::Ok);
    ASSERT_TRUE(rig.Errors().WaitFor(Universal::kGeneralError_InvalidData));
    EXPECT_TRUE(log.WaitFor(L"blockSize (50) is too large."));
    ASSERT_TRUE(rig.WaitForOpens(3));
    EXPECT_EQ(*buffer, std::vector<u8>(100, u8(0xAA)));
    EXPECT_EQ(agent.GetDataState(), kDataState_Idle) << "the reopening resets the transfer";
}

// Messages the agent does not know are answered with CommonError 0x01000001 and skipped; the channel
// stays open.
TEST(ProgrammingAgentTest, UnknownMessagesAreAnsweredAndSkipped)
{
    LogCapture log;
    ProgrammingRig rig(MemoryProgrammingRig());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    const struct {
        uint8_t messageClass;
        uint8_t type;
    } unknown[] = {{0x42, 0x01}, {0x65, 0x02}, {0x65, 0x01}, {0x01, 0x01}, {0x02, 0x06}, {0x02, 0x83}};
    for (const auto& u : unknown)
        ASSERT_EQ(rig.Channel1().Send(BuildMessage(u.messageClass, u.type, {1, 2, 3, 4}, {5, 6, 7})), LinkResult::Ok);
    ASSERT_TRUE(rig.Sync());
    const MessageJournal journal = rig.Channel1().Snapshot();
    ASSERT_EQ(journal.commonErrors.size(), std::size(unknown) + 1);
    for (std::size_t i = 0; i < std::size(unknown); ++i) {
        EXPECT_EQ(journal.commonErrors[i].errorId, kErrorUnknownMessage);
        EXPECT_EQ(journal.commonErrors[i].sourceClass, unknown[i].messageClass);
        EXPECT_EQ(journal.commonErrors[i].sourceType, unknown[i].type);
    }
    EXPECT_EQ(log.Count(L"Error: Vyx ch1 Received unknown message: class = 2 type = 0x06"), 1u);
    EXPECT_EQ(rig.CameraOpens(), 2u);
    EXPECT_TRUE(rig.Errors().Codes().empty());
}

// Only the latest GetLogAck is held; taking it empties the slot.
TEST(ProgrammingAgentTest, AGetLogAckReplacesAnUnreadOne)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    ASSERT_EQ(rig.Channel1().Send(EncodeGetLogAck(1, 2, 11)), LinkResult::Ok);
    ASSERT_EQ(rig.Channel1().Send(EncodeGetLogAck(3, 0, 33)), LinkResult::Ok);
    ASSERT_TRUE(rig.Sync());
    const std::optional<ProgrammingAgent::GetLogAck> ack = rig.Agent().TakeLastGetLogAck();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->logId, 3u);
    EXPECT_EQ(ack->dataId, 33u);
    EXPECT_FALSE(rig.Agent().TakeLastGetLogAck().has_value());
}

// GetLog needs version 2.0; the data-transfer writers need only 1.0.
TEST(ProgrammingAgentTest, GetLogBelowVersion2IsRefusedAndNothingIsQueued)
{
    ProgrammingRig rig(MemoryProgrammingRig(VersionWord(1, 0)), 0x0101);
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    EXPECT_EQ(rig.Agent().GetChannel().GetNegotiatedVersion(), ProtocolVersion(1, 0));
    u32 thrown = 0;
    try {
        rig.Agent().SendGetLog(2);
    } catch (const Universal::ModuleError& error) {
        thrown = error.GetModuleErrorId();
    }
    EXPECT_EQ(thrown, kVyxError_FeatureNotSupported);
    rig.Agent().SendDataAbort(9);
    ASSERT_TRUE(rig.Sync());
    EXPECT_TRUE(rig.Channel1().GetLogsReceived().empty());
    ASSERT_EQ(rig.Channel1().DataMessages().size(), 1u);
    EXPECT_EQ(rig.Channel1().DataMessages()[0].type, kDataTypeAbort);
}

// Stop while the channel is in use closes it for good: neither thread takes the closing for a
// dropped channel and opens it again.
TEST(ProgrammingAgentTest, StopDuringAnOperationNeverReopensTheChannel)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(rig.StartAndWaitForOpen()) << round;
        const std::size_t opens = rig.CameraOpens();
        agent.SetTransferState(ProgrammingAgent::TransferStateSending);
        agent.SetDataState(kDataState_Begin);
        agent.SendDataBegin(round, 1, 100, 0x1000000, nullptr);
        agent.Stop();
        EXPECT_FALSE(agent.IsStarted()) << round;
        EXPECT_EQ(rig.CameraOpens(), opens) << round;
        EXPECT_EQ(agent.GetDataState(), kDataState_Idle) << round;
        EXPECT_EQ(agent.GetTransferState(), ProgrammingAgent::TransferStateDisabled) << round;
    }
    EXPECT_TRUE(rig.Camera().WaitForChannelState(1, 0, CameraChannelState::Closed, kBound));
    EXPECT_TRUE(rig.Errors().Codes().empty());
}

// The agent ending its own threads (after a completed upload) closes the channel for good as well;
// the ended threads count as started until Stop joins them.
TEST(ProgrammingAgentTest, EndingTheThreadsNeverReopensTheChannel)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(rig.StartAndWaitForOpen()) << round;
        const std::size_t opens = rig.CameraOpens();
        agent.CloseAndStopThreads();
        ASSERT_TRUE(Platform::WaitSingle(&agent.GetSendThread(), 10000)) << round;
        ASSERT_TRUE(Platform::WaitSingle(&agent.GetReceiveThread(), 10000)) << round;
        EXPECT_TRUE(agent.IsStarted()) << round;
        EXPECT_EQ(rig.CameraOpens(), opens) << round;
        agent.Stop();
        EXPECT_FALSE(agent.IsStarted()) << round;
    }
    EXPECT_TRUE(rig.Errors().Codes().empty());
}

// State changes are logged and signalled only when the value changes.
TEST(ProgrammingAgentTest, StateChangesAreLoggedAndSignalledOnlyWhenTheyChange)
{
    LogCapture log;
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    EXPECT_EQ(agent.GetDataState(true), kDataState_Idle);
    agent.SetDataState(kDataState_Idle);
    EXPECT_FALSE(agent.GetDataStateChangeEvent().IsSet());
    agent.SetDataState(kDataState_Begin);
    EXPECT_TRUE(agent.GetDataStateChangeEvent().IsSet());
    EXPECT_EQ(agent.GetDataState(true), kDataState_Begin);
    EXPECT_FALSE(agent.GetDataStateChangeEvent().IsSet());
    agent.SetDataState(kDataState_Begin);
    EXPECT_FALSE(agent.GetDataStateChangeEvent().IsSet());
    agent.SetDataState(DataState(9));
    agent.SetTransferState(ProgrammingAgent::TransferStateSending);
    agent.SetTransferState(ProgrammingAgent::TransferStateSending);
    EXPECT_EQ(log.Count(L"Vyx ch1 data state idle -> begin"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch1 data state begin -> unknown"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch1 transfer state disabled -> sending"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch1 transfer state"), 1u);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
