// Uploading data, files and firmware to the camera: objects checked byte for byte on the camera
// side, block sizes, progress, every way the camera can refuse or drop an upload, and the sizes and
// names the host must not send.
#include "TransferTestSupport.h"

#include "CameraBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using AbortObjects = ProgrammingAgent::AbortObjects;

// A completed upload closes the channel and ends the threads; the next one starts the agent again,
// as the camera does on demand.
::testing::AssertionResult Restart(ProgrammingRig& rig)
{
    rig.Agent().Stop();
    return rig.StartAndWaitForOpen();
}

using UploadOverLinks = ProgrammingLinksTest;

// Data, a file and firmware (from memory and from a file) reach the camera whole, each under its data
// type, its name and the next data id; each completed upload closes the channel and ends the
// agent's threads.
TEST_P(UploadOverLinks, DataFilesAndFirmwareArriveWhole)
{
    ProgrammingRig rig(MakeRig());
    ProgrammingAgent& agent = rig.Agent();
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    const std::vector<u8> data = Pattern(70001);
    EXPECT_TRUE(agent.UploadData(101, {}, data.data(), data.size(), L"settings.bin"));
    EXPECT_TRUE(rig.Camera().WaitForChannelState(1, 0, CameraChannelState::Closed, kBound));
    EXPECT_TRUE(Platform::WaitSingle(&agent.GetSendThread(), 10000));
    EXPECT_TRUE(Platform::WaitSingle(&agent.GetReceiveThread(), 10000));

    ASSERT_TRUE(Restart(rig));
    const std::vector<u8> firmware = Pattern(40000, 5);
    EXPECT_TRUE(agent.UpdateFirmware({}, firmware.data(), firmware.size()));

    ScratchDirectory directory;
    const std::string file = directory.File("camera.cfg");
    const std::vector<u8> fileBytes = Pattern(3333, 11);
    WriteFileBytes(file, fileBytes);
    ASSERT_TRUE(Restart(rig));
    EXPECT_TRUE(agent.UploadFileFromPath(7, Wide(file).c_str(), {}));
    ASSERT_TRUE(Restart(rig));
    EXPECT_TRUE(agent.UpdateFirmwareFromFile(Wide(file).c_str(), {}));

    ASSERT_TRUE(rig.Channel1().WaitForUploads(4, kBound));
    const std::vector<UploadedObject> uploads = rig.Channel1().Uploads();
    ASSERT_EQ(uploads.size(), 4u);
    struct Expected {
        uint32_t dataType;
        const char* name;
        const std::vector<u8>& bytes;
    } expected[] = {{101, "settings.bin", data}, {102, ".fwr", firmware}, {7, "camera.cfg", fileBytes},
                    {102, ".fwr", fileBytes}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uploads[i].dataType, expected[i].dataType);
        EXPECT_EQ(uploads[i].dataId, i + 1);
        EXPECT_EQ(uploads[i].name, expected[i].name);
        EXPECT_EQ(uploads[i].maxDataSize, expected[i].bytes.size());
        EXPECT_TRUE(uploads[i].bytes == expected[i].bytes);
        EXPECT_TRUE(uploads[i].complete);
    }
    EXPECT_TRUE(rig.Errors().Codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, UploadOverLinks, ::testing::Bool(), LinkName);

// Blocks of 16 MiB: none for an empty object, one of exactly 16 MiB, then a second of 1 byte; the
// DataBegin announces the size and the block size, the DataEnd the size.
TEST(UploadTest, ObjectsGoOutInBlocksOf16MiB)
{
    struct Case {
        std::size_t size;
        std::vector<std::size_t> blocks;
    } cases[] = {{0, {}}, {0x1000000, {0x1000000}}, {0x1000001, {0x1000000, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ProgrammingRig rig(MemoryProgrammingRig());
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        const std::vector<u8> data = Pattern(c.size);
        EXPECT_TRUE(rig.Agent().UploadData(101, {}, data.data(), data.size(), L"big.bin"));
        ASSERT_TRUE(rig.Channel1().WaitForUploads(1, kBound));
        const UploadedObject uploaded = rig.Channel1().Uploads().at(0);
        EXPECT_TRUE(uploaded.bytes == data);
        std::vector<std::size_t> blocks;
        uint64_t endSize = ~0ull;
        for (const HostDataMessage& message : rig.Channel1().DataMessages()) {
            if (message.type == kDataTypeBlock)
                blocks.push_back(message.payload.size());
            if (message.type == kDataTypeEnd)
                endSize = message.size;
        }
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(endSize, c.size);
        EXPECT_EQ(uploaded.maxDataSize, c.size);
    }
}

// Progress: position 0 once the camera took the DataBegin, then after each queued block that moved
// it by at least a hundredth of the total; file uploads on the file provider, firmware on the
// firmware provider, each task typed with the data type and totalled with the size.
TEST(UploadTest, ProgressAfterEachBlockOnTheRightProvider)
{
    constexpr std::size_t kMiB16 = 0x1000000;
    struct Case {
        bool firmware;
        std::size_t size;
        std::vector<u64> positions;
    } cases[] = {
        {false, 50, {0, 50}},
        {true, 2 * kMiB16, {0, kMiB16, 2 * kMiB16}},
        {false, kMiB16 + 1, {0, kMiB16}}, // the last byte moves it by less than 1 %
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ProgrammingRig rig(MemoryProgrammingRig());
        ProgrammingAgent& agent = rig.Agent();
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        std::vector<u64> positions;
        std::vector<std::pair<int, u64>> tasks;
        std::size_t elsewhere = 0;
        auto record = [&](const Universal::ProgressTask& task) {
            positions.push_back(task.GetPosition());
            tasks.emplace_back(task.GetType(), task.GetTotal());
        };
        auto wrong = [&](const Universal::ProgressTask&) { ++elsewhere; };
        agent.SetFirmwareProgressReceiver(c.firmware ? std::function<void(const Universal::ProgressTask&)>(record)
                                                     : std::function<void(const Universal::ProgressTask&)>(wrong));
        agent.SetFileProgressReceiver(c.firmware ? std::function<void(const Universal::ProgressTask&)>(wrong)
                                                 : std::function<void(const Universal::ProgressTask&)>(record));
        const std::vector<u8> data = Pattern(c.size);
        if (c.firmware)
            EXPECT_TRUE(agent.UpdateFirmware({}, data.data(), data.size()));
        else
            EXPECT_TRUE(agent.UploadData(33, {}, data.data(), data.size(), L"p.bin"));
        EXPECT_EQ(positions, c.positions);
        EXPECT_EQ(elsewhere, 0u);
        for (const auto& task : tasks) {
            EXPECT_EQ(task.first, c.firmware ? 102 : 33);
            EXPECT_EQ(task.second, c.size);
        }
    }
}

// Every way the camera refuses or drops an upload gives false: refusals of the DataBegin, aborts
// during the blocks, a DataAbort or DataError in place of the DataEndAck (only the acknowledgement
// means the camera took the object), and a silent camera that the caller gives up on. The agent
// then has no transfer left, and the next upload goes through under the next data id.
TEST(UploadTest, EachRefusalOrDropGivesFalseAndTheNextUploadGoesThrough)
{
    auto sawHost = [](uint8_t type) {
        return [type](ProgrammingRig& rig) { return rig.Channel1().HostMessageCount(type) > 0; };
    };
    struct Case {
        const char* what;
        UploadFault fault;
        std::function<bool(ProgrammingRig&)> abortWhen; // the caller's object fires once this holds
        // The end was reached, which closes the channel; not known for a camera that gives up during
        // the blocks, which may have been queued before its answer came.
        std::optional<bool> threadsEnd;
    } cases[] = {
        {"DataError for the DataBegin", UploadFault::ErrorForBegin, nullptr, false},
        {"DataAbort for the DataBegin", UploadFault::AbortForBegin, nullptr, false},
        {"DataError during the blocks", UploadFault::ErrorInBlocks, nullptr, std::nullopt},
        {"DataAbort during the blocks", UploadFault::AbortInBlocks, nullptr, std::nullopt},
        {"DataError for the DataEnd", UploadFault::ErrorForEnd, nullptr, true},
        {"DataAbort for the DataEnd", UploadFault::AbortForEnd, nullptr, true},
        {"silent at the DataBegin", UploadFault::SilentAtBegin, sawHost(kDataTypeBegin), false},
        {"silent at the DataEnd", UploadFault::SilentAtEnd, sawHost(kDataTypeEnd), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgrammingRig rig(MemoryProgrammingRig());
        ProgrammingAgent& agent = rig.Agent();
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        rig.Channel1().SetUploadFault(c.fault);
        // Two blocks where the camera gives up between them; one small block elsewhere.
        const bool inBlocks = c.fault == UploadFault::ErrorInBlocks || c.fault == UploadFault::AbortInBlocks;
        const std::vector<u8> data = Pattern(inBlocks ? 0x1000000 + 500 : 5000);
        bool result = true;
        if (c.abortWhen) {
            SignalWhen abort([&] { return c.abortWhen(rig); });
            result = agent.UploadData(101, AbortObjects{abort.Event()}, data.data(), data.size(), L"a.bin");
        } else {
            result = agent.UploadData(101, {}, data.data(), data.size(), L"a.bin");
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(agent.GetTransferState(), ProgrammingAgent::TransferStateDisabled);
        EXPECT_EQ(agent.GetDataState(), kDataState_Idle);
        if (c.threadsEnd == true) {
            EXPECT_TRUE(Platform::WaitSingle(&agent.GetSendThread(), 10000));
        } else if (c.threadsEnd == false) {
            // The agent aborted the object itself unless the camera had.
            if (c.abortWhen) {
                EXPECT_TRUE(WaitUntil([&] { return rig.Channel1().HostMessageCount(kDataTypeAbort) > 0; }));
            }
            EXPECT_TRUE(agent.GetChannelOpenEvent().IsSet()) << "an incomplete upload keeps the agent running";
        }

        ASSERT_TRUE(Restart(rig));
        rig.Channel1().SetUploadFault(UploadFault::None);
        const std::vector<u8> next = Pattern(1000, 3);
        EXPECT_TRUE(agent.UploadData(101, {}, next.data(), next.size(), L"b.bin"));
        ASSERT_TRUE(rig.Channel1().WaitForUploads(1, kBound));
        const UploadedObject uploaded = rig.Channel1().Uploads().back();
        EXPECT_EQ(uploaded.dataId, 2u);
        EXPECT_TRUE(uploaded.bytes == next);
    }
}

// An incomplete upload leaves the agent ready at once, without a restart: the next operation is not
// refused as another transfer.
TEST(UploadTest, AnIncompleteUploadLeavesTheStartedAgentReady)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    rig.Channel1().SetUploadFault(UploadFault::ErrorForBegin);
    const std::vector<u8> data = Pattern(100);
    EXPECT_FALSE(agent.UploadData(101, {}, data.data(), data.size(), L"a.bin"));
    rig.Channel1().SetUploadFault(UploadFault::None);
    ASSERT_TRUE(rig.Sync());
    EXPECT_TRUE(agent.UploadData(101, {}, data.data(), data.size(), L"a.bin"));
}

// Stop from another thread ends an upload that the camera never acknowledges: the upload returns
// false and Stop returns, both within the bound, although the upload held the agent mutex.
TEST(UploadTest, StopEndsAnUploadThatTheCameraNeverAcknowledges)
{
    for (UploadFault fault : {UploadFault::SilentAtBegin, UploadFault::SilentAtEnd}) {
        SCOPED_TRACE(int(fault));
        ProgrammingRig rig(MemoryProgrammingRig());
        ProgrammingAgent& agent = rig.Agent();
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        rig.Channel1().SetUploadFault(fault);
        const std::vector<u8> data = Pattern(2000);
        std::future<bool> upload = std::async(std::launch::async, [&] {
            return agent.UploadData(101, {}, data.data(), data.size(), L"a.bin");
        });
        const uint8_t last = fault == UploadFault::SilentAtBegin ? kDataTypeBegin : kDataTypeEnd;
        ASSERT_TRUE(WaitUntil([&] { return rig.Channel1().HostMessageCount(last) > 0; }));
        std::future<void> stop = std::async(std::launch::async, [&] { agent.Stop(); });
        ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
        ASSERT_EQ(upload.wait_for(kBound), std::future_status::ready);
        EXPECT_FALSE(upload.get());
        EXPECT_FALSE(agent.IsStarted());
    }
}

// Without running threads nothing waits: an agent never started, and one whose probe found no
// channel, return false at once.
TEST(UploadTest, AnAgentWithoutThreadsReturnsFalseAtOnce)
{
    const std::vector<u8> data = Pattern(10);
    {
        ProgrammingRig rig(MemoryProgrammingRig());
        EXPECT_FALSE(rig.Agent().UploadData(101, {}, data.data(), data.size(), L"a.bin"));
        EXPECT_FALSE(rig.Agent().UpdateFirmware({}, data.data(), data.size()));
    }
    {
        ProgrammingRig rig(MemoryProgrammingRig());
        rig.Rig().DropConnection();
        rig.Agent().Start();
        ASSERT_FALSE(rig.Agent().IsStarted());
        EXPECT_FALSE(rig.Agent().UploadData(101, {}, data.data(), data.size(), L"a.bin"));
    }
}

// Sizes of 4 GiB and more are refused before anything is sent, from memory and from a (sparse) file,
// and nothing is read; an empty file is refused, a missing file throws, a null path gives false.
TEST(UploadTest, SizesAndFilesThatCannotBeUploaded)
{
    ProgrammingRig rig(MemoryProgrammingRig());
    ProgrammingAgent& agent = rig.Agent();
    ASSERT_TRUE(rig.StartAndWaitForOpen());
    const std::size_t tooLarge = (std::size_t(1) << 32) + 10;
    const std::vector<u8> small = Pattern(10);
    std::optional<Failure> failure =
        FailureOf([&] { agent.UploadData(101, {}, small.data(), tooLarge, L"a.bin"); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->id, Universal::kGeneralError_InvalidSize);
    failure = FailureOf([&] { agent.UpdateFirmware({}, small.data(), tooLarge); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->id, Universal::kGeneralError_InvalidSize);

    ScratchDirectory directory;
    const std::string sparse = directory.File("huge.bin");
    const std::string empty = directory.File("empty.bin");
    {
        const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(tooLarge)), 0);
        close(fd);
        WriteFileBytes(empty, {});
    }
    struct Case {
        const char* what;
        std::string path;
        u32 id;
        std::wstring text;
    } cases[] = {
        {"4 GiB and 10 bytes", sparse, Universal::kGeneralError_InvalidSize, Wide(sparse)},
        {"empty", empty, Universal::kGeneralError_InvalidSize, Wide(empty)},
        {"missing", directory.File("missing.bin"), Universal::kGeneralError_UnexpectedResult,
         L"FileOpen() returned NULL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool firmware : {false, true}) {
            failure = FailureOf([&] {
                if (firmware)
                    agent.UpdateFirmwareFromFile(Wide(c.path).c_str(), {});
                else
                    agent.UploadFileFromPath(7, Wide(c.path).c_str(), {});
            });
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->id, c.id);
            EXPECT_EQ(failure->text, c.text);
        }
    }
    EXPECT_FALSE(agent.UploadFileFromPath(7, nullptr, {}));
    EXPECT_FALSE(agent.UploadFirmwareFromFile(102, nullptr, {}));
    ASSERT_TRUE(rig.Sync());
    EXPECT_TRUE(rig.Channel1().DataMessages().empty()) << "nothing was sent";
    EXPECT_EQ(agent.GetTransferState(), ProgrammingAgent::TransferStateDisabled);
}

// Names reach the camera as UTF-8, whatever the process's locale; an empty name sends none.
TEST(UploadTest, NamesGoOutAsUtf8)
{
    struct Case {
        const wchar_t* name;
        std::string sent;
    } cases[] = {{L"caf\u00e9.txt", "caf\xc3\xa9.txt"}, {L"\u65e5\u672c.bin", "\xe6\x97\xa5\xe6\x9c\xac.bin"},
                 {L"", ""}, {nullptr, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        ProgrammingRig rig(MemoryProgrammingRig());
        ASSERT_TRUE(rig.StartAndWaitForOpen());
        const std::vector<u8> data = Pattern(10);
        EXPECT_TRUE(rig.Agent().UploadData(101, {}, data.data(), data.size(), c.name));
        ASSERT_TRUE(rig.Channel1().WaitForUploads(1, kBound));
        EXPECT_EQ(rig.Channel1().Uploads().at(0).name, c.sent);
        for (const HostDataMessage& message : rig.Channel1().DataMessages())
            if (message.type == kDataTypeBegin) {
                EXPECT_EQ(message.stringSize, c.sent.empty() ? 0u : c.sent.size() + 1);
            }
    }
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
