// Files through the public camera against a whole virtual camera on loopback: what an upload from
// a path reports for a path that is missing or cannot be read, before anything reaches the camera;
// uploads, a refused firmware, the diagnostics log read and saved, downloads.
#include "PublicCameraTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include <unistd.h>

namespace AdapterTesting {
namespace {

using namespace Ovrel::Ambrel;

TEST_F(PublicCameraTest, AnUploadFromAPathThatCannotBeReadThrowsItsTextAndSendsNothing)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    Camera camera = OpenPublic(virtualCamera);
    const std::string missing = "/nonexistent/upload.bin";
    const std::string directory = std::filesystem::temp_directory_path().string();
    const struct {
        std::string path;
        std::string text;
    } rows[] = {
        {missing, "File not found: " + missing},
        {directory, "Could not open file: " + directory},
    };
    for (const auto& row : rows) {
        try {
            camera.UploadFile(UploadFileId::Data, row.path);
            ADD_FAILURE() << row.path << " was uploaded";
        } catch (const SdkException& error) {
            ADD_FAILURE() << row.path << ": " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), row.text);
        }
    }
    EXPECT_EQ(virtualCamera.Channel1().Uploads().size(), 0u);
}

// An upload from a path, a refused firmware from bytes, the diagnostics log read and saved, a
// download and a refused one: through the public camera to the virtual camera's programming channel.
TEST_F(PublicCameraTest, FilesFirmwareAndTheLogTravelThroughThePublicCamera)
{
    WholeCamera& virtualCamera = AddCamera(WholeCameraLink::Tcp);
    Camera camera = OpenPublic(virtualCamera);
    const std::filesystem::path upload =
        std::filesystem::temp_directory_path() / ("h33-upload-" + std::to_string(getpid()) + ".bin");
    const std::vector<std::uint8_t> content = {'p', 'a', 'y', 'l', 'o', 'a', 'd', 0, 0xFF};
    std::ofstream(upload, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    Listener files;
    files.EnableNotification(camera, EventType::FileTransferDone);
    files.EnableNotification(camera, EventType::FirmwareTransferError);

    EXPECT_TRUE(camera.UploadFile(UploadFileId::Data, upload));
    std::filesystem::remove(upload);
    ASSERT_TRUE(virtualCamera.Channel1().WaitForUploads(1, kBound));
    const auto uploaded = virtualCamera.Channel1().Uploads().front();
    EXPECT_EQ(uploaded.bytes, content);
    EXPECT_EQ(uploaded.name, upload.filename().string());
    const auto done = files.WaitForNotification(kBoundMs);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->Type(), EventType::FileTransferDone);
    EXPECT_EQ(done->TransferProgressPercent(), 100);

    // A refused firmware is false, never an exception.
    virtualCamera.Channel1().SetUploadFault(Ovrel::Vyx::Testing::UploadFault::ErrorForBegin);
    const unsigned char firmware[] = {1, 2, 3, 4};
    EXPECT_FALSE(camera.UpdateCameraFirmware(firmware, sizeof firmware));
    const auto refused = files.WaitForNotification(kBoundMs);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Type(), EventType::FirmwareTransferError);

    Ovrel::Vyx::Testing::CameraLog log;
    log.content = {'l', 'o', 'g', '\n'};
    virtualCamera.Channel1().SetLog(log);
    EXPECT_EQ(camera.DiagnosticsLog(), log.content);
    const std::filesystem::path saved =
        std::filesystem::temp_directory_path() / ("h33-log-" + std::to_string(getpid()) + ".txt");
    EXPECT_TRUE(camera.SaveDiagnosticsLog(saved));
    std::ifstream savedFile(saved, std::ios::binary);
    const std::vector<std::uint8_t> savedBytes((std::istreambuf_iterator<char>(savedFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(savedBytes, log.content);
    std::filesystem::remove(saved);

    // A download of the device log lands in the file; an id outside the camera's hidden mode is
    // refused with the plain exception of -110.
    const std::filesystem::path downloaded =
        std::filesystem::temp_directory_path() / ("h33-download-" + std::to_string(getpid()) + ".txt");
    EXPECT_TRUE(camera.DownloadFile(DownloadFileId::DeviceLog, downloaded));
    std::ifstream downloadedFile(downloaded, std::ios::binary);
    const std::vector<std::uint8_t> downloadedBytes((std::istreambuf_iterator<char>(downloadedFile)),
                                                    std::istreambuf_iterator<char>());
    EXPECT_EQ(downloadedBytes, log.content);
    std::filesystem::remove(downloaded);
    try {
        camera.DownloadFile(static_cast<DownloadFileId>(7), downloaded);
        ADD_FAILURE() << "file id 7 was downloaded";
    } catch (const SdkException& error) {
        EXPECT_EQ(error.Code(), ErrorCode::NoSuchFileId);
        EXPECT_EQ(typeid(error), typeid(SdkException));
    }
    virtualCamera.Channel1().StopLogSender();
}

} // namespace
} // namespace AdapterTesting
