// Firmware and files uploaded through the adapter to the virtual camera's channel 1, logs and files
// downloaded from it: the file-id table with the hidden mode off and on, the data types the camera
// receives, names that reach it as exactly their UTF-8 bytes (one EF BF BD for a stray byte), the
// progress events, downloads of 104, 201 and other ids, and the diagnostics log read and saved.
#include "OpenCameraRig.h"
#include "TransferTestAccess.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

namespace {

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using namespace Ovrel::Vyx::Testing;

// A file of this process in the temporary directory, removed when it goes.
class ScratchFile {
public:
    // The process id in the name keeps two runs at once apart; within one run each name must be
    // used by one object at a time. A leftover from an earlier process with the same id is removed
    // first, so bytes found later were written during this test.
    explicit ScratchFile(const std::string& name)
        : mPath(std::filesystem::temp_directory_path() /
                ("sdkfiles-" + std::to_string(static_cast<long>(getpid())) + "-" + name))
    {
        std::filesystem::remove(mPath);
    }
    ~ScratchFile() { std::filesystem::remove(mPath); }
    const std::filesystem::path& Path() const { return mPath; }
    std::vector<uint8_t> Bytes() const
    {
        // Binary mode keeps the bytes as they are. A file that was never written reads as an empty
        // vector and not as an error.
        std::ifstream in(mPath, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path mPath;
};

// Byte i is i * 7 + i / 251, cut to 8 bits. The first term alone repeats every 256 bytes; the
// second adds one more every 251 bytes, so a block that is moved or sent twice shows up in a
// comparison. For i = 251 the sum is 1757 + 1 = 1758, which is stored as 222.
std::vector<uint8_t> Pattern(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Sets the content alone; whatever else a CameraLog holds keeps its default.
CameraLog LogOf(const std::vector<uint8_t>& content)
{
    CameraLog log;
    log.content = content;
    return log;
}

class FileTransfer : public OpenCameraRig {
protected:
    // The upload that the camera completed last, after count of them.
    UploadedObject Upload(std::size_t count)
    {
        // The count is the total since the camera started, so callers pass 1, 2, 3 and so on, not
        // the number still outstanding.
        EXPECT_TRUE(Camera().Channel1().WaitForUploads(count, kBound));
        const std::vector<UploadedObject> uploads = Camera().Channel1().Uploads();
        // Count 3 reads index 2. If the wait ran out, an empty object is returned, so the caller's
        // comparisons fail and nothing is read past the end.
        return uploads.size() >= count ? uploads[count - 1] : UploadedObject();
    }
};

TEST_F(FileTransfer, TheFileIdTableChoosesTheDataTypeAndTheHiddenModeLetsOtherIdsThrough)
{
    const int camId = OpenCamera();
    ASSERT_NE(camId, 0);
    const std::vector<uint8_t> bytes = Pattern(3000);
    struct Case {
        unsigned fileId;
        const char* name;
        bool hidden;
        ErrorCode result;
        uint32_t dataType; // received by the camera when result is 0
    };
    // For id 10 the ending of the name decides: .fwr is sent as 102 and .fwp as 106. Case matters,
    // and the hidden mode does not relax this, as the camera.fw row shows. Id 201 goes out under
    // its own number in both modes, id 5 only in the hidden one.
    const Case cases[] = {
        {10, "camera.fwr", false, ErrorCode::Success, 102}, {10, "camera.fwp", false, ErrorCode::Success, 106},
        {10, "camera.FWP", false, ErrorCode::NoSuchFileId, 0}, {10, "camera.fw", true, ErrorCode::NoSuchFileId, 0},
        {201, "notes.txt", false, ErrorCode::Success, 201},  {5, "notes.txt", false, ErrorCode::NoSuchFileId, 0},
        {5, "notes.txt", true, ErrorCode::Success, 5},       {201, "notes.txt", true, ErrorCode::Success, 201},
    };
    // Counts accepted uploads only, so it is both the total expected after a refusal and, once
    // incremented, the count to wait for.
    std::size_t uploads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileId) + " " + c.name + (c.hidden ? " hidden" : ""));
        // Set for each row, since all rows use the same open camera and the mode would otherwise
        // carry over from the row before.
        AdapterTransferTestAccess::SetHiddenMode(Transport(), camId, c.hidden);
        ASSERT_EQ(Transport().UploadFile(camId, c.fileId, bytes.data(), bytes.size(), c.name), c.result);
        if (c.result != ErrorCode::Success) {
            // An unchanged total shows that the refusal sent no upload to the camera.
            EXPECT_EQ(Camera().Channel1().Uploads().size(), uploads) << "the camera was asked";
            continue;
        }
        const UploadedObject received = Upload(++uploads);
        EXPECT_EQ(received.dataType, c.dataType);
        EXPECT_EQ(received.name, c.name);
        EXPECT_EQ(received.bytes, bytes);
    }
}

TEST_F(FileTransfer, ANameReachesTheCameraAsItsUtf8BytesAndAStrayByteAsOneReplacementCharacter)
{
    const int camId = OpenCamera();
    ASSERT_NE(camId, 0);
    const std::vector<uint8_t> bytes = Pattern(100);
    // The first two names are valid UTF-8, with sequences of two, three and four bytes, and pass
    // unchanged. FF never occurs in UTF-8, and C3 needs one more byte after it, so each of them is
    // replaced by the three bytes of U+FFFD: the 4 bytes of the last name arrive as 6.
    const struct {
        std::string name;
        std::string received;
    } cases[] = {
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
        {"\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x93\xB7.bin", "\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x93\xB7.bin"},
        {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
        {"cut\xC3", "cut\xEF\xBF\xBD"},
    };
    std::size_t uploads = 0;
    for (const auto& c : cases) {
        // Id 201 accepts names of any ending, so the firmware suffix rule plays no part here.
        ASSERT_EQ(Transport().UploadFile(camId, 201, bytes.data(), bytes.size(), c.name), ErrorCode::Success);
        EXPECT_EQ(Upload(++uploads).name, c.received);
    }
}

TEST_F(FileTransfer, FirmwareAndFileUploadsPostTheirProgress)
{
    const int camId = OpenCamera();
    ASSERT_NE(camId, 0);
    const std::vector<uint8_t> firmware = Pattern(300000);
    ASSERT_EQ(Transport().UpdateCameraFirmware(camId, firmware.data(), firmware.size()), ErrorCode::Success);
    const UploadedObject received = Upload(1);
    // The update takes no file name, yet the camera receives the same data type as for a .fwr
    // upload under id 10.
    EXPECT_EQ(received.dataType, 102u);
    EXPECT_EQ(received.bytes, firmware);
    const NotificationEventPtr begin = WaitForEvent(EventType::FirmwareTransferBegin);
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->CamId(), camId);
    // The begin event is the report for position 0, so its percentage is 0 whatever the size.
    EXPECT_EQ(begin->TransferProgressPercent(), 0);

    ASSERT_EQ(Transport().UploadFile(camId, 201, firmware.data(), firmware.size(), "big.bin"), ErrorCode::Success);
    // File progress has a throttle apart from the firmware one, so the firmware reports just
    // before do not hold this event back.
    EXPECT_TRUE(WaitForEvent(EventType::FileTransferBegin));
}

TEST_F(FileTransfer, DownloadsOf104And201AndOtherIdsInHiddenMode)
{
    const int camId = OpenCamera();
    ASSERT_NE(camId, 0);
    const std::vector<uint8_t> content = Pattern(20000);
    // The log is given in plain form and leaves the camera scrambled, so each download below shows
    // whether the adapter descrambled it.
    Camera().Channel1().SetLog(LogOf(content));

    ScratchFile log("log104");
    ASSERT_EQ(Transport().DownloadFile(camId, 104, log.Path()), ErrorCode::Success) << Ovrel::AmbrelC::GetErrorMessage();
    EXPECT_EQ(log.Bytes(), content) << "104 is descrambled";

    ScratchFile shared("file201");
    ASSERT_EQ(Transport().DownloadFile(camId, 201, shared.Path()), ErrorCode::Success);
    // The expected bytes are scrambled again here, because the adapter undoes the scrambling for
    // 104 and leaves other ids alone.
    EXPECT_EQ(shared.Bytes(), ScrambleLog(content)) << "201 comes as sent";

    ScratchFile other("file7");
    EXPECT_EQ(Transport().DownloadFile(camId, 7, other.Path()), ErrorCode::NoSuchFileId);
    // A refused download records a text, unlike a refused upload, which leaves the last error as
    // it was.
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::NoSuchFileId, "No such file id"}));
    AdapterTransferTestAccess::SetHiddenMode(Transport(), camId, true);
    ASSERT_EQ(Transport().DownloadFile(camId, 7, other.Path()), ErrorCode::Success);
    EXPECT_EQ(other.Bytes(), ScrambleLog(content));

    // Id 7 was asked for twice but appears once: the refusal outside the hidden mode came before
    // any request to the camera.
    EXPECT_EQ(Camera().Channel1().GetLogsReceived(), (std::vector<uint32_t>{104, 201, 7}));
}

TEST_F(FileTransfer, AFailedDownloadAndAPathThatIsNotUtf8)
{
    const int camId = OpenCamera();
    ASSERT_NE(camId, 0);
    // Replaces the camera's answer for any log id, as the argument is ignored; the adapter then
    // reports that the download could not start.
    Camera().Channel1().SetGetLogAnswer([](uint32_t) { return GetLogAnswer{1, 0}; });
    ScratchFile log("refused");
    EXPECT_EQ(Transport().DownloadFile(camId, 104, log.Path()), ErrorCode::InternalError);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InternalError, "failed start file download"}));

    // Neither a stray byte nor a sequence cut off at the end may turn into another file's name.
    for (const char* path : {"/tmp/not-\xFF-utf8", "/tmp/cut-\xC3"}) {
        EXPECT_EQ(Transport().DownloadFile(camId, 104, std::filesystem::path(path)), ErrorCode::InternalError);
        // The code equals that of the refused start above, so only the text tells a bad path from
        // a camera that refuses.
        EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InternalError, "The path is not valid UTF-8 text"}));
    }
    EXPECT_FALSE(Transport().saveDiagnosticsLog(camId, std::filesystem::path("/tmp/not-\xFF-utf8")));
}

// The camera is open, but its lookup reports the stored background error: -1, with that error's
// text left as the last error.
TEST_F(FileTransfer, ADownloadWhoseLookupFailsGivesMinusOne)
{
    const int camId = OpenCamera();
    ASSERT_NE(camId, 0);
    // An ASSERT inside the helper only leaves the helper; this wrapper ends the test too, which
    // would otherwise go on without a stored error.
    ASSERT_NO_FATAL_FAILURE(RaiseBackgroundError());
    ScratchFile log("lookup");
    EXPECT_EQ(Transport().DownloadFile(camId, 104, log.Path()), ErrorCode::InternalError);
    const LastError reported = TakeLastError();
    EXPECT_EQ(reported.code, ErrorCode::InternalError);
    // Only the first four characters are compared, since the rest of the text depends on the error
    // raised.
    EXPECT_EQ(reported.text.compare(0, 4, "VYX "), 0) << reported.text;
    // No log request arrived, so the call ended at the lookup.
    EXPECT_TRUE(Camera().Channel1().GetLogsReceived().empty());
}

// A camera without channel 1: the firmware update reports its failure; the other transfers let
// the camera's error out to the C-level caller, which turns it into a code.
TEST_F(FileTransfer, ACameraWithoutAProgrammingChannel)
{
    WholeCameraOptions options;
    options.omittedChannels = {1};
    const int camId = OpenCamera(options);
    ASSERT_NE(camId, 0);
    const std::vector<uint8_t> bytes = Pattern(100);
    EXPECT_EQ(Transport().UpdateCameraFirmware(camId, bytes.data(), bytes.size()), ErrorCode::InternalError);
    // Gives the id of the module error that was thrown, or 0 when the call returns normally. An
    // exception of another type is not caught here and fails the test.
    auto errorIdOf = [](const std::function<void()>& call) -> unsigned {
        try {
            call();
        } catch (const Ovrel::Universal::ModuleError& error) {
            return error.GetModuleErrorId();
        }
        return 0;
    };
    // Id 201 passes the file-id table, so the call gets as far as the missing channel.
    EXPECT_EQ(errorIdOf([&] { Transport().UploadFile(camId, 201, bytes.data(), bytes.size(), "notes.txt"); }),
              unsigned(Ovrel::Universal::kGeneralError_NotAvailable));
    EXPECT_EQ(errorIdOf([&] { Transport().getDiagnosticsLog(camId); }),
              unsigned(Ovrel::Universal::kGeneralError_NotAvailable));
}

TEST_F(FileTransfer, TheDiagnosticsLogIsReadAndSavedDescrambled)
{
    const int camId = OpenCamera();
    ASSERT_NE(camId, 0);
    const std::vector<uint8_t> content = Pattern(9000);
    Camera().Channel1().SetLog(LogOf(content));

    const Ovrel::AmbrelC::DiagnosticsLogResult read = Transport().getDiagnosticsLog(camId);
    EXPECT_EQ(read.code, ErrorCode::Success);
    // Stops the test when there is no log, because the next line dereferences the optional.
    ASSERT_TRUE(read.log.has_value());
    EXPECT_EQ(std::vector<uint8_t>(read.log->begin(), read.log->end()), content);

    ScratchFile saved("diagnostics");
    // Saving descrambles as reading does, so the file matches the plain content, just as a
    // download of 104 would.
    EXPECT_TRUE(Transport().saveDiagnosticsLog(camId, saved.Path()));
    EXPECT_EQ(saved.Bytes(), content);
}

} // namespace
