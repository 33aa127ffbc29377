// The public camera object without a camera behind it: what an empty or moved-from camera answers,
// the camera list's printing, the image capabilities, and the firmware file read before the check.
#include "CameraPimpl.h"

#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/Camera.h"
#include "Ambrel/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace Ovrel {
namespace Ambrel {
namespace {

// Checks camera objects and private parts directly, with no virtual camera, so each expected
// result comes from the object's own state or from a file on disk. A table pairs operation names
// with calls, and one test runs the whole table against four empty cameras made in different ways.
// Other tests feed hand-built list elements and capability records to the printing and the pixel
// product. The last two follow the order of steps in a firmware update from a path, and the
// handover of id and subscriptions when a private part moves.
struct CheckedOperation {
    const char* name;
    // Results are discarded: only the exception counts.
    std::function<void(Camera&)> call;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid for each caller.
const std::vector<CheckedOperation>& CheckedOperations()
{
    static const std::vector<CheckedOperation> operations = {
        {"Id", [](Camera& c) { c.Id(); }},
        {"ConnectionType", [](Camera& c) { c.ConnectionType(); }},
        {"Property", [](Camera& c) { c.Property(0x1003); }},
        {"SetProperty", [](Camera& c) { c.SetProperty(0x1003, PropertyValue(1)); }},
        {"PropertySpec", [](Camera& c) { c.PropertySpec(0x1003); }},
        {"AllPropertyIds", [](Camera& c) { c.AllPropertyIds(); }},
        {"AllImages", [](Camera& c) { c.AllImages(); }},
        {"TriggerCapture", [](Camera& c) { c.TriggerCapture(); }},
        {"SetHostStorageCapacity", [](Camera& c) { c.SetHostStorageCapacity(100); }},
        {"UpdateCameraFirmware bytes", [](Camera& c) {
             const unsigned char byte = 0;
             c.UpdateCameraFirmware(&byte, 1);
         }},
        {"UploadFile", [](Camera& c) { c.UploadFile(static_cast<UploadFileId>(201), "/nonexistent"); }},
        {"DownloadFile", [](Camera& c) { c.DownloadFile(static_cast<DownloadFileId>(104), "/tmp/x"); }},
        {"DiagnosticsLog", [](Camera& c) { c.DiagnosticsLog(); }},
        {"SaveDiagnosticsLog", [](Camera& c) { c.SaveDiagnosticsLog("/tmp/x"); }},
        {"ThrowExceptionIfNotValid", [](Camera& c) { c.ThrowExceptionIfNotValid(); }},
    };
    return operations;
}

// Default-made and moved-from cameras alike hold nothing: every checked operation throws
// CameraNotOpenExc, the unchecked ones answer empty, and closing does nothing.
TEST(PublicCameraObject, ACameraWithoutAPrivatePartAnswersAsNotOpen)
{
    Camera empty;
    Camera source;
    // The two moves give both kinds of moved-from camera: source is emptied by construction, taker
    // by assignment. Since source held nothing to begin with, taker and assigned receive nothing
    // either.
    Camera taker(std::move(source));
    Camera assigned;
    assigned = std::move(taker);
    // Pointers, so that the loop examines these four objects themselves.
    for (Camera* camera : {&empty, &source, &taker, &assigned}) {
        EXPECT_FALSE(camera->IsOpen());
        EXPECT_EQ(camera->Capabilities(), nullptr);
        EXPECT_EQ(camera->Subscriptions(), nullptr);
        EXPECT_NO_THROW(camera->Close());
        for (const CheckedOperation& operation : CheckedOperations()) {
            try {
                operation.call(*camera);
                // A non-fatal failure, so the remaining operations and cameras are still tried.
                ADD_FAILURE() << operation.name << " did not throw";
            } catch (const CameraNotOpenExc& error) {
                EXPECT_EQ(error.Code(), ErrorCode::CameraNotOpen) << operation.name;
            }
        }
    }
}

TEST(PublicCameraObject, ACameraListEntryPrintsItsStateNameSerialAndNetworkAddress)
{
    struct Row {
        TetherConnection connection;
        bool open;
        const char* expected;
    };
    const Row rows[] = {
        {TetherConnection::Network, true, "[OPEN] Cam (SN1), 10.0.0.7"},
        {TetherConnection::Network, false, "Cam (SN1), 10.0.0.7"},
        {TetherConnection::Usb, true, "[OPEN] Cam (SN1)"},
        {TetherConnection::Usb, false, "Cam (SN1)"},
    };
    for (const Row& row : rows) {
        CameraListElement element;
        element.connection = row.connection;
        element.name = "Cam";
        element.serialNumber = "SN1";
        // With an empty address the expected text ends after the serial number, without a trailing
        // comma.
        element.address = row.connection == TetherConnection::Network ? "10.0.0.7" : "";
        element.open = row.open;
        std::ostringstream printed;
        printed << element;
        EXPECT_EQ(printed.str(), row.expected);
    }
}

Vyx::ImageEnumeration::Capabilities CapabilitiesRecord(std::uint32_t first, std::uint32_t second)
{
    Vyx::ImageEnumeration::Capabilities record;
    // Writes both values least significant byte first, into header bytes 36 to 39 and 40 to 43.
    // For 1024 (0x400) the first four bytes become 00 04 00 00.
    for (int i = 0; i < 4; ++i) {
        record.m_header[36 + i] = static_cast<std::uint8_t>(first >> (8 * i));
        record.m_header[40 + i] = static_cast<std::uint8_t>(second >> (8 * i));
    }
    return record;
}

TEST(PublicCameraObject, MaxPixelsPerTileIsTheProductOfTheFirstTwoValuesInThirtyTwoBits)
{
    EXPECT_EQ(ImageCapabilities(CapabilitiesRecord(1024, 768)).MaxPixelsPerTile(), 1024u * 768u);
    // The full product is 0x100010000; its low 32 bits are 0x10000, so the overflow wraps instead
    // of saturating.
    EXPECT_EQ(ImageCapabilities(CapabilitiesRecord(0x10000, 0x10001)).MaxPixelsPerTile(), 0x10000u);

    std::ostringstream printed;
    printed << static_cast<const ICameraCapabilities&>(ImageCapabilities(CapabilitiesRecord(1024, 768)));
    EXPECT_EQ(printed.str(), "Camera capabilities:\nMax no of pixels per tile: 786432");
}

// The path form reads the file before the byte form checks the camera.
TEST(PublicCameraObject, FirmwareFromAPathReadsTheFileBeforeTheCameraIsChecked)
{
    // Never opened, so a camera check made first would show up as CameraNotOpenExc instead of the
    // file's error.
    Camera camera;
    const std::string missing = "/nonexistent/firmware.fwr";
    try {
        camera.UpdateCameraFirmware(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // A null cast proves that the exception is a plain runtime error from outside the SDK's
        // own hierarchy.
        EXPECT_EQ(dynamic_cast<const SdkException*>(&error), nullptr);
        // The text ends in a newline, which is part of what callers receive.
        EXPECT_EQ(std::string(error.what()), "File Not Found: " + missing + "\n");
    }

    // The process id keeps test processes running at the same time from sharing a file.
    const std::filesystem::path present =
        std::filesystem::temp_directory_path() / ("h33-firmware-" + std::to_string(getpid()) + ".fwr");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the camera reads it.
    std::ofstream(present, std::ios::binary) << "firmware";
    EXPECT_THROW(camera.UpdateCameraFirmware(present.string()), CameraNotOpenExc);
    std::filesystem::remove(present);

    // A directory opens but has no size: false, without the camera being asked (or checked).
    EXPECT_FALSE(camera.UpdateCameraFirmware(std::filesystem::temp_directory_path().string()));
}

// The private part's moves, which the library itself never makes: the source is left closed with
// id -1 (so its destruction closes nothing), the target answers for the source's camera.
TEST(PublicCameraObject, AMovedPrivatePartLeavesItsSourceClosedWithoutAnId)
{
    EnsureOpen();
    CameraPimpl first(41);
    // Kept for comparison after the move: the target must hand out this same object, not a new
    // one.
    const auto firstSubscriptions = first.Subscriptions();
    CameraPimpl taken(std::move(first));
    EXPECT_EQ(first.GetCApiId(), -1);
    EXPECT_TRUE(first.IsClosed());
    EXPECT_EQ(first.Subscriptions(), nullptr);
    EXPECT_EQ(taken.GetCApiId(), 41);
    EXPECT_FALSE(taken.IsClosed());
    EXPECT_EQ(taken.Subscriptions(), firstSubscriptions);

    CameraPimpl other(42);
    const auto otherSubscriptions = other.Subscriptions();
    // The target already holds id 41 here, so this covers assignment over an occupied part, unlike
    // the construction above.
    taken = std::move(other);
    EXPECT_EQ(taken.GetCApiId(), 42);
    EXPECT_EQ(taken.Subscriptions(), otherSubscriptions);
    EXPECT_EQ(other.GetCApiId(), -1);
    EXPECT_TRUE(other.IsClosed());

    taken.Close();
    EXPECT_TRUE(taken.IsClosed());
    // Closing again is harmless and reports success; the result of the first close is not checked.
    EXPECT_EQ(taken.Close(), ErrorCode::Success);
    EXPECT_EQ(taken.Subscriptions(), nullptr);
}

} // namespace
} // namespace Ambrel
} // namespace Ovrel
