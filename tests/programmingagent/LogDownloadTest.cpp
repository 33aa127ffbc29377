// Downloading the camera's logs: into memory and into files, descrambled or as sent, every way the
// camera can fail the download, and the buffer that a block read still holds after a failure.
#include "TransferTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using AbortObjects = ProgrammingAgent::AbortObjects;

CameraLog LogOf(std::vector<u8> content)
{
    CameraLog log;
    log.content = std::move(content);
    log.blockSize = 4000;
    return log;
}

ProgrammingAgentSettings ShortLogWaits()
{
    ProgrammingAgentSettings settings = FastProgrammingSettings();
    settings.m_getLogAckTimeoutMs = 50;
    settings.m_dataBeginTimeoutMs = 50;
    return settings;
}

using LogDownloadOverLinks = ProgrammingLinksTest;

// The camera's log, scrambled on the wire, comes back descrambled into memory and into a file; without
// the flag it comes as sent. Log id 2 is asked for as 104, other ids as they are; the agent stays
// started and the camera's data sender sees its DataEndAck.
TEST_P(LogDownloadOverLinks, DownloadsToMemoryAndToAFile)
{
    ProgrammingRig rig(MakeRig());
    ProgrammingAgent& agent = rig.Agent();
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    const std::vector<u8> content = Pattern(10007, 13);
    rig.Channel1().SetLog(LogOf(content));

    EXPECT_EQ(agent.DownloadLog(2, {}, true), content);
    EXPECT_TRUE(rig.Channel1().WaitForLogOutcome(LogOutcome::EndAcked, kBound));
    EXPECT_EQ(agent.DownloadLog(104, {}, false), ScrambleLog(content));
    EXPECT_EQ(agent.DownloadLog(201, {}, true), content);

    ScratchDirectory directory;
    const std::string path = directory.File("device.log");
    EXPECT_TRUE(agent.DownloadLogToFile(5, Wide(path).c_str(), {}, true));
    EXPECT_EQ(ReadFileBytes(path), std::optional<std::vector<u8>>(content));

    EXPECT_EQ(rig.Channel1().GetLogsReceived(), (std::vector<uint32_t>{104, 104, 201, 5}));
    EXPECT_TRUE(agent.IsStarted());
    EXPECT_EQ(agent.GetTransferState(), ProgrammingAgent::TransferStateDisabled);
    EXPECT_TRUE(rig.Errors().Codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, LogDownloadOverLinks, ::testing::Bool(), LinkName);

// Sizes and keys: an empty object gives an empty result (and an empty file), fewer bytes than
// announced under a DataEnd of what was sent give exactly those, the ninth byte wraps to key byte 0,
// and a key set in the settings replaces the built-in one.
TEST(LogDownloadTest, ResultLengthsAndDescrambling)
{
    constexpr LogDescrambleKey kOtherKey = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* what;
        std::vector<u8> content;
        std::optional<uint32_t> bytesSent;
        std::optional<LogDescrambleKey> key; // in the settings and the camera's scrambling
        std::vector<u8> expected;
    } cases[] = {
        {"empty", {}, std::nullopt, std::nullopt, {}},
        {"short", Pattern(9000), 5000, std::nullopt, Pattern(5000)},
        {"nine bytes", Pattern(9), std::nullopt, std::nullopt, Pattern(9)},
        {"key from the settings", Pattern(20), std::nullopt, kOtherKey, Pattern(20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgrammingAgentSettings settings = FastProgrammingSettings();
        if (c.key)
            settings.m_logDescrambleKey = *c.key;
        ProgrammingRig rig(MemoryProgrammingRig(), 0x0201, settings);
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        CameraLog log = LogOf(c.content);
        log.bytesSent = c.bytesSent;
        if (c.key)
            log.key = *c.key;
        rig.Channel1().SetLog(log);
        EXPECT_EQ(rig.Agent().DownloadLog(2, {}, true), c.expected);
    }

    // The ninth byte is combined with key byte 0, on both sides written apart.
    ProgrammingRig rig(MemoryProgrammingRig());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    rig.Channel1().SetLog(LogOf(std::vector<u8>(9, 0)));
    const std::vector<u8> asSent = rig.Agent().DownloadLog(2, {}, false);
    ASSERT_EQ(asSent.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(asSent[i], kDefaultLogDescrambleKey[i % 8]) << i;

    // An empty log makes an empty file.
    ScratchDirectory directory;
    const std::string path = directory.File("empty.log");
    rig.Channel1().SetLog(LogOf({}));
    EXPECT_TRUE(rig.Agent().DownloadLogToFile(2, Wide(path).c_str(), {}, true));
    EXPECT_EQ(ReadFileBytes(path), std::optional<std::vector<u8>>(std::vector<u8>()));
}

// Every way the camera or the caller can fail a download gives its own error id and text, logged;
// the agent is left without a transfer, and the next download goes through.
TEST(LogDownloadTest, EachFailureHasItsErrorAndLeavesTheAgentReady)
{
    struct Case {
        const char* what;
        std::function<void(CameraLog&)> camera;
        u32 id;
        const wchar_t* text;
        // When set, the caller's abort object is signalled once this holds.
        std::function<bool(ProgrammingRig&)> abortWhen;
    };
    auto sawGetLog = [](ProgrammingRig& rig) { return !rig.Channel1().GetLogsReceived().empty(); };
    auto inTransfer = [](ProgrammingRig& rig) { return rig.Agent().GetDataState() == kDataState_Transfer; };
    const Case cases[] = {
        {"no acknowledgement", [](CameraLog& l) { l.answerGetLog = false; }, Universal::kGeneralError_Timeout,
         L"Device did not respond to get log request.", nullptr},
        {"caller aborts before the acknowledgement", [](CameraLog& l) { l.answerGetLog = false; },
         Universal::kGeneralError_UnexpectedResult, L"Device did not receive getlogAck.", sawGetLog},
        {"other log id", [](CameraLog& l) { l.ackLogId = 7; }, Universal::kGeneralError_UnexpectedResult,
         L"Unexpected log id in get log acknowledge.", nullptr},
        {"result 1", [](CameraLog& l) { l.result = 1; }, Universal::kGeneralError_UnexpectedResult,
         L"getlogAck rewsut != ok.", nullptr},
        {"no DataBegin", [](CameraLog& l) { l.sendDataBegin = false; }, Universal::kGeneralError_Timeout,
         L"Device did not begin transfer of log.", nullptr},
        {"other data id", [](CameraLog& l) { l.beginDataId = 0x301; }, Universal::kGeneralError_UnexpectedResult,
         L"Unexpected data id in data begin message.", nullptr},
        {"above 1000 MiB", [](CameraLog& l) { l.announcedSize = 0x3E800001ull; },
         Universal::kGeneralError_NotSupported, L"Device log file is too large.", nullptr},
        {"beyond 32 bits", [](CameraLog& l) { l.announcedSize = 0x100000010ull; },
         Universal::kGeneralError_UnexpectedResult, L"Data state != DataStateBegin.", nullptr},
        {"camera's time limit", [](CameraLog& l) { l.transferTimeout = 30; l.stallAt = 100; },
         Universal::kGeneralError_Timeout, L"Device did transfer log in specified time.", nullptr},
        {"caller aborts during the blocks", [](CameraLog& l) { l.stallAt = 100; },
         Universal::kGeneralError_UnexpectedResult, L"eventDataStateChange not set", inTransfer},
        {"camera aborts after the DataBeginAck", [](CameraLog& l) { l.abortAfterBeginAck = true; },
         Universal::kGeneralError_UnexpectedResult, L"Data state != DATA_STATE_END.", nullptr},
        {"end size not what was sent", [](CameraLog& l) { l.bytesSent = 3000; l.endSize = 9000; },
         Universal::kGeneralError_UnexpectedResult, L"Data state != DATA_STATE_END.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logLines;
        ProgrammingRig rig(MemoryProgrammingRig(), 0x0201, ShortLogWaits());
        ProgrammingAgent& agent = rig.Agent();
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        CameraLog log = LogOf(Pattern(9000));
        c.camera(log);
        rig.Channel1().SetLog(log);

        std::optional<Failure> failure;
        if (c.abortWhen) {
            SignalWhen abort([&] { return c.abortWhen(rig); });
            failure = FailureOf([&] { agent.DownloadLog(2, AbortObjects{abort.Event()}, true); });
        } else {
            failure = FailureOf([&] { agent.DownloadLog(2, {}, true); });
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->id, c.id);
        EXPECT_EQ(failure->text, c.text);
        EXPECT_EQ(logLines.Count(c.text), 1u) << logLines.Dump();
        EXPECT_EQ(agent.GetTransferState(), ProgrammingAgent::TransferStateDisabled);

        // Whatever the camera still had under way has reached the agent before the next download.
        ASSERT_TRUE(WaitUntil([&] { return rig.Channel1().GetLogOutcome() != LogOutcome::Pending; }));
        ASSERT_TRUE(rig.Sync());
        rig.Channel1().SetLog(LogOf(Pattern(5000, 3)));
        EXPECT_EQ(agent.DownloadLog(2, {}, true), Pattern(5000, 3));
    }
}

// The caller's object fires once the acknowledgement has come: the download then waits for the
// DataBegin and fails with "eventDataStateChange not set."; should the acknowledgement be taken out
// of the agent's slot before the download took it, "Invalid buffer." (or, when its wait saw the
// caller's object as well, "Device did not receive getlogAck.").
TEST(LogDownloadTest, AnAbortWhileWaitingForTheDataBegin)
{
    LogCapture logLines;
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    CameraLog log = LogOf(Pattern(10));
    log.sendDataBegin = false;
    rig.Channel1().SetLog(log);
    Platform::EventCondition_Cpp abort;
    bool stolen = false;
    std::thread helper([&] {
        if (WaitUntil([&] { return agent.GetLogAckEvent().IsSet(); }))
            stolen = agent.TakeLastGetLogAck().has_value();
        abort.Set();
    });
    const std::optional<Failure> failure = FailureOf([&] { agent.DownloadLog(2, AbortObjects{&abort}, true); });
    helper.join();
    ASSERT_TRUE(failure.has_value());
    if (stolen) {
        // Taken before the download looked: its wait may also have seen the caller's object by then.
        if (failure->text != L"Device did not receive getlogAck.") {
            EXPECT_EQ(failure->id, Universal::kGeneralError_InvalidState);
            EXPECT_EQ(failure->text, L"Invalid buffer.");
        }
    } else {
        EXPECT_EQ(failure->id, Universal::kGeneralError_UnexpectedResult);
        EXPECT_EQ(failure->text, L"eventDataStateChange not set.");
    }
    EXPECT_EQ(logLines.Count(failure->text), 1u) << logLines.Dump();
    EXPECT_EQ(agent.GetTransferState(), ProgrammingAgent::TransferStateDisabled);
}

// Two downloads started at once run one after the other under the agent mutex, each on its own:
// neither finds the other's transfer under way.
TEST(LogDownloadTest, TwoDownloadsAtOnceRunOneAfterTheOther)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    const std::vector<u8> content = Pattern(50000, 9);
    rig.Channel1().SetLog(LogOf(content));
    auto download = [&] { return rig.Agent().DownloadLog(2, {}, true); };
    std::future<std::vector<u8>> first = std::async(std::launch::async, download);
    std::future<std::vector<u8>> second = std::async(std::launch::async, download);
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(first.get(), content);
    EXPECT_EQ(second.get(), content);
    EXPECT_EQ(rig.Channel1().GetLogsReceived().size(), 2u);
}

// The GetLogAck's result is named in a warning before the failure.
TEST(LogDownloadTest, ARefusedLogIsNamedInAWarning)
{
    struct Case {
        uint32_t result;
        const wchar_t* name;
    } cases[] = {{1, L"'not exist'"}, {2, L"'not available'"}, {9, L"'unknown'"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        LogCapture logLines;
        ProgrammingRig rig(MemoryProgrammingRig());
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        CameraLog log = LogOf(Pattern(10));
        log.result = c.result;
        rig.Channel1().SetLog(log);
        EXPECT_TRUE(FailureOf([&] { rig.Agent().DownloadLog(2, {}, true); }).has_value());
        EXPECT_EQ(logLines.Count(std::wstring(L"Vyx ch1 get log ack result = ") + c.name), 1u) << logLines.Dump();
    }
}

// Before anything is asked of the camera: an agent that is not started, a channel that does not
// open (the caller's object already set), another transfer under way, and a null path.
TEST(LogDownloadTest, RefusalsBeforeTheRequest)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    rig.Channel1().SetLog(LogOf(Pattern(10)));

    std::optional<Failure> failure = FailureOf([&] { agent.DownloadLog(2, {}, true); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->id, kVyxError_ProgrammingNotStarted);
    EXPECT_EQ(failure->text, L"Programming agent not started.");

    ASSERT_TRUE(rig.StartAndWaitForOpen());
    Platform::EventCondition_Cpp aborted;
    aborted.Set();
    failure = FailureOf([&] { agent.DownloadLog(2, AbortObjects{&aborted}, true); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->id, kVyxError_ProgrammingNotStarted);
    EXPECT_EQ(failure->text, L"No channel open event.");

    agent.SetTransferState(ProgrammingAgent::TransferStateSending);
    failure = FailureOf([&] { agent.DownloadLog(2, {}, true); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->id, Universal::kGeneralError_InvalidState);
    EXPECT_EQ(failure->text, L"Another data transfer is active.");
    EXPECT_EQ(agent.GetTransferState(), ProgrammingAgent::TransferStateSending) << "not the caller's to reset";
    agent.SetTransferState(ProgrammingAgent::TransferStateDisabled);

    EXPECT_FALSE(agent.DownloadLogToFile(2, nullptr, {}, true));
    EXPECT_TRUE(rig.Channel1().GetLogsReceived().empty());
}

// A file that cannot be created, and one whose bytes cannot all be written (also when only the
// final flush fails), throw after the download.
TEST(LogDownloadTest, FilesThatCannotBeWrittenThrow)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    ASSERT_TRUE(rig.StartAndWaitForOpen());

    rig.Channel1().SetLog(LogOf(Pattern(100)));
    const std::optional<Failure> failure = FailureOf(
        [&] { agent.DownloadLogToFile(2, L"/nonexistent-directory-of-this-test/device.log", {}, true); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->id, Universal::kGeneralError_UnexpectedResult);
    EXPECT_EQ(failure->text, L"FileOpen() returned NULL.");

    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    for (std::size_t size : {std::size_t(100), std::size_t(200000)}) {
        SCOPED_TRACE(size);
        rig.Channel1().SetLog(LogOf(Pattern(size)));
        int errorNumber = 0;
        try {
            agent.DownloadLogToFile(2, L"/dev/full", {}, true);
        } catch (const Universal::StandardError& error) {
            errorNumber = error.GetErrorNumber();
            EXPECT_EQ(ExtraText(error), L"/dev/full");
        }
        EXPECT_EQ(errorNumber, ENOSPC);
    }
}

// A camera that stalls in the middle of a block past its own time limit: the download fails and
// lets go of its buffer while the receive thread still reads into it; the rest of the block then
// arrives into memory that is still alive, and is dropped.
TEST(LogDownloadTest, ABlockStalledPastTheTimeLimitIsReadIntoLiveMemory)
{
    ProgrammingRig rig(TcpProgrammingRig());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    CameraLog log = LogOf(Pattern(300000));
    log.blockSize = 200000;
    log.transferTimeout = 30;
    log.stallAt = 100000; // inside the first block: its read is under way when the limit passes
    rig.Channel1().SetLog(log);
    const std::optional<Failure> failure = FailureOf([&] { rig.Agent().DownloadLog(2, {}, true); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, L"Device did transfer log in specified time.");
    ASSERT_TRUE(rig.Channel1().WaitForLogOutcome(LogOutcome::HostAborted, kBound));
    ASSERT_TRUE(rig.Sync());
    EXPECT_TRUE(rig.Errors().Codes().empty());
    rig.Channel1().SetLog(LogOf(Pattern(1000)));
    EXPECT_EQ(rig.Agent().DownloadLog(2, {}, true), Pattern(1000));
}

// Stop from another thread ends a download that waits on a camera which stopped sending without a
// time limit, and returns within the bound.
TEST(LogDownloadTest, StopEndsADownloadThatWaitsOnASilentCamera)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    CameraLog log = LogOf(Pattern(9000));
    log.stallAt = 100;
    rig.Channel1().SetLog(log);
    std::future<std::optional<Failure>> download = std::async(
        std::launch::async, [&] { return FailureOf([&] { rig.Agent().DownloadLog(2, {}, true); }); });
    ASSERT_TRUE(WaitUntil([&] { return rig.Agent().GetDataState() == kDataState_Transfer; }));
    std::future<void> stop = std::async(std::launch::async, [&] { rig.Agent().Stop(); });
    ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(download.wait_for(kBound), std::future_status::ready);
    const std::optional<Failure> failure = download.get();
    ASSERT_TRUE(failure.has_value());
    // The wait ends either on the stop itself or on the data state that the stop resets first.
    EXPECT_TRUE(failure->text == L"eventDataStateChange not set" || failure->text == L"Data state != DATA_STATE_END.")
        << failure->text;
    EXPECT_FALSE(rig.Agent().IsStarted());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
