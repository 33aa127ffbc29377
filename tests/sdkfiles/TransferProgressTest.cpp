// The firmware and file progress throttles, driven by a clock of the test's own: per camera an
// event at most once a millisecond, the first report of a camera always, a begin event for
// position 0, the percentage truncated; the two throttles apart. Also what the file-id table and
// the name-suffix test refuse before any camera is asked.
#include "TransferTestAccess.h"

#include "../sdkadapter/AdapterTestSupport.h"

#include "Ambrel/EventType.h"

#include "OvrelUniversalProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
namespace C = Ovrel::AmbrelC;

std::atomic<long long> gNowNs{0};

std::chrono::steady_clock::time_point TestNow()
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(gNowNs.load()));
}

// One report: which throttle, the camera, the clock's time, and the task's position of 200.
enum class Kind { Firmware, File };
struct Report {
    Kind kind;
    int camId;
    long long atNs;
    unsigned position;
};

// "<event kind> <camera> <percent>" of what was posted.
std::vector<std::string> Posted(NotificationQueue& queue)
{
    std::vector<std::string> posted;
    while (queue.Count() != 0) {
        const NotificationEventPtr event = queue.WaitForNotification(1);
        if (event->IsTransferEvent())
            posted.push_back(event->Type().Name() + std::string(" ") + std::to_string(event->CamId()) + " " +
                             std::to_string(event->TransferProgressPercent()));
    }
    return posted;
}

class TransferProgress : public AdapterTesting::AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        AdapterTransferTestAccess::SetProgressClock(Adapter(), &TestNow);
    }

    void Run(const std::vector<Report>& reports)
    {
        VyxLibTransport& transport = OpenedSdk().GetTransport();
        for (const Report& report : reports) {
            Ovrel::Universal::ProgressTask task(1, nullptr);
            task.SetTotal(200);
            task.SetPositionNoNotify(report.position);
            gNowNs = report.atNs;
            if (report.kind == Kind::Firmware)
                transport.HandleFirmwareTransferProgressUpdate(report.camId, task);
            else
                transport.HandleFileTransferProgressUpdate(report.camId, task);
        }
    }

};

const long long kStart = 5000000000LL;

TEST_F(TransferProgress, AReportWithinAMillisecondOfTheLastPostedOneIsDropped)
{
    Run({
        {Kind::Firmware, 1, kStart, 0},             // a camera's first report: always, as the begin
        {Kind::Firmware, 1, kStart + 500000, 20},   // 0.5 ms after it: dropped
        {Kind::Firmware, 1, kStart + 999999, 30},   // still within the millisecond: dropped
        {Kind::Firmware, 1, kStart + 1000000, 41},  // 1 ms after the posted one: 20.5 % as 20
        {Kind::Firmware, 1, kStart + 1500000, 60},  // 0.5 ms after that one: dropped
        {Kind::Firmware, 2, kStart + 1500000, 100}, // another camera's first: always
        {Kind::Firmware, 1, kStart + 2000000, 200},
    });
    EXPECT_EQ(Posted(*mEvents), (std::vector<std::string>{"FirmwareTransferBegin 1 0", "FirmwareTransferProgress 1 20",
                                                          "FirmwareTransferProgress 2 50",
                                                          "FirmwareTransferProgress 1 100"}));
}

TEST_F(TransferProgress, TheFileThrottleIsApartFromTheFirmwareOne)
{
    Run({
        {Kind::Firmware, 1, kStart, 10},
        {Kind::File, 1, kStart + 100000, 0},   // the file throttle has no entry yet
        {Kind::File, 1, kStart + 200000, 50},  // but now it has
        {Kind::File, 1, kStart + 1100000, 50}, // a millisecond after the file's begin
        {Kind::Firmware, 1, kStart + 300000, 70},
    });
    EXPECT_EQ(Posted(*mEvents), (std::vector<std::string>{"FirmwareTransferProgress 1 5", "FileTransferBegin 1 0",
                                                          "FileTransferProgress 1 25"}));
}

TEST(FileNames, TheSuffixTestIsExactAndCaseSensitive)
{
    struct Case {
        const char* text;
        const char* suffix;
        bool expected;
    };
    const Case cases[] = {
        {"update.fwr", ".fwr", true}, {"update.FWR", ".fwr", false}, {".fwr", ".fwr", true},
        {"fwr", ".fwr", false},       {"update.fwr ", ".fwr", false}, {"", "", true},
        {"a.fwp", ".fwr", false},     {"x.fwp.fwr", ".fwr", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VyxLibTransport::endsWith(c.text, c.suffix), c.expected) << c.text << " / " << c.suffix;
}

// Refused ids and firmware names give -110 before the camera is looked up (so also for a camera
// that is not open), without a recorded text; accepted ones reach the lookup.
using FileIds = AdapterTesting::AdapterTest;

TEST_F(FileIds, UploadsAreRefusedByTheTableBeforeAnyCameraIsAsked)
{
    VyxLibTransport& transport = Adapter();
    struct Case {
        unsigned fileId;
        const char* name;
        ErrorCode expected;
    };
    const Case cases[] = {
        {10, "camera.FWR", ErrorCode::NoSuchFileId}, {10, "camera.Fwp", ErrorCode::NoSuchFileId},
        {10, "camera.bin", ErrorCode::NoSuchFileId}, {10, "", ErrorCode::NoSuchFileId},
        {5, "notes.txt", ErrorCode::NoSuchFileId},   {10, "camera.fwr", ErrorCode::CameraNotOpen},
        {10, "camera.fwp", ErrorCode::CameraNotOpen}, {201, "notes.txt", ErrorCode::CameraNotOpen},
    };
    const unsigned char bytes[] = {1, 2, 3};
    for (const Case& c : cases) {
        AmbrelError::Error(ErrorCode::PropertyDisabled, "before", "Test");
        EXPECT_EQ(transport.UploadFile(7, c.fileId, bytes, sizeof bytes, c.name), c.expected) << c.fileId << " " << c.name;
        if (c.expected == ErrorCode::NoSuchFileId) {
            EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::PropertyDisabled, "before"})) << c.name;
        }
    }
}

TEST_F(FileIds, ACameraThatIsNotOpenHasNoFilesAndNoLog)
{
    VyxLibTransport& transport = Adapter();
    for (unsigned fileId : {104u, 201u, 7u}) {
        EXPECT_EQ(transport.DownloadFile(7, fileId, "/tmp/never-written"), ErrorCode::SdkCameraNotFound);
        EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::SdkCameraNotFound, "No such camera"}));
    }
    EXPECT_FALSE(transport.saveDiagnosticsLog(7, "/tmp/never-written"));
    const C::DiagnosticsLogResult log = transport.getDiagnosticsLog(7);
    EXPECT_EQ(log.code, ErrorCode::CameraNotOpen);
    EXPECT_FALSE(log.log.has_value());
}

} // namespace
