// Files through the public camera against a whole virtual camera on loopback: what an upload from
// a path reports for a path that is missing or cannot be read, before anything reaches the camera.
#include "PublicCameraTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

} // namespace
} // namespace AdapterTesting
