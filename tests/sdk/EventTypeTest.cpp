// The event kinds: their table, identity comparison and printing.
#include "Ambrel/EventType.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace Ovrel::Ambrel;
using Category = BaseEventType::Category;

// Pins down the published event kinds, which are constant objects compared by identity and not by
// value. The first test walks a table of references to the constants, checks what each reports and
// prints, and collects their addresses to show that no two share an object. The second builds
// local kinds with the same values as published ones and expects them to be unequal. Code that
// compares kinds must therefore refer to the constants themselves.
TEST(EventType, TheConstantsCarryTheirIdsNamesAndCategories)
{
    struct Case {
        // Held by reference, so the address collected below is that of the constant itself and not
        // of a copy in the table.
        const BaseEventType& type;
        unsigned id;
        const char* name;
        Category category;
    };
    // The Sdk kinds continue the numbering of EventType, 25 after 24, while the property kinds
    // start apart at 1000. The category does not follow from the name: CameraPreviewReady,
    // CameraTileReady and CameraImageBasicImageInfo belong to Image, not Camera.
    const Case cases[] = {
        {EventType::Invalid, 0, "Invalid", Category::None},
        {EventType::ImageTransferBegin, 1, "ImageTransferBegin", Category::Transfer},
        {EventType::ImageTransferProgress, 2, "ImageTransferProgress", Category::Transfer},
        {EventType::CameraImageReady, 3, "CameraImageReady", Category::Camera},
        {EventType::CameraDisconnected, 4, "CameraDisconnected", Category::Camera},
        {EventType::CameraLiveViewStarted, 5, "CameraLiveViewStarted", Category::Camera},
        {EventType::CameraLiveViewStopped, 6, "CameraLiveViewStopped", Category::Camera},
        {EventType::CameraNewLiveViewImage, 7, "CameraNewLiveViewImage", Category::Camera},
        {EventType::CameraPropertyAdded, 8, "CameraPropertyAdded", Category::Camera},
        {EventType::CameraPropertyRemoved, 9, "CameraPropertyRemoved", Category::Camera},
        {EventType::CameraImageAdded, 10, "CameraImageAdded", Category::Camera},
        {EventType::CameraImageRemoved, 11, "CameraImageRemoved", Category::Camera},
        {EventType::CameraImageEdited, 12, "CameraImageEdited", Category::Camera},
        {EventType::CameraImageNewList, 13, "CameraImageNewList", Category::Camera},
        {EventType::CameraPreviewReady, 14, "CameraPreviewReady", Category::Image},
        {EventType::CameraTileReady, 15, "CameraTileReady", Category::Image},
        {EventType::CameraImageBasicImageInfo, 16, "CameraImageBasicImageInfo", Category::Image},
        {EventType::FirmwareTransferBegin, 17, "FirmwareTransferBegin", Category::Transfer},
        {EventType::FirmwareTransferProgress, 18, "FirmwareTransferProgress", Category::Transfer},
        {EventType::FirmwareTransferDone, 19, "FirmwareTransferDone", Category::Transfer},
        {EventType::FirmwareTransferError, 20, "FirmwareTransferError", Category::Transfer},
        {EventType::FileTransferBegin, 21, "FileTransferBegin", Category::Transfer},
        {EventType::FileTransferProgress, 22, "FileTransferProgress", Category::Transfer},
        {EventType::FileTransferDone, 23, "FileTransferDone", Category::Transfer},
        {EventType::FileTransferError, 24, "FileTransferError", Category::Transfer},
        {PropertyEventType::PropertyValueChange, 1000, "PropertyValueChange", Category::Property},
        {PropertyEventType::PropertySpecificationChange, 1001, "PropertySpecificationChange", Category::Property},
        {SdkEventType::SdkWakeUp, 25, "SdkWakeUp", Category::Sdk},
        {SdkEventType::SdkCameraFound, 26, "SdkCameraFound", Category::Sdk},
        {SdkEventType::SdkCameraRemoved, 27, "SdkCameraRemoved", Category::Sdk},
        {SdkEventType::SdkCameraOpened, 28, "SdkCameraOpened", Category::Sdk},
        {SdkEventType::SdkCameraClosed, 29, "SdkCameraClosed", Category::Sdk},
    };
    std::set<const BaseEventType*> objects;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type.Id(), c.id);
        EXPECT_EQ(c.type.Name(), c.name);
        EXPECT_EQ(c.type.EventCategory(), c.category);
        std::ostringstream printed;
        // Printing a kind writes its bare name, with no id or category.
        printed << c.type;
        EXPECT_EQ(printed.str(), c.name);
        objects.insert(&c.type);
    }
    // The set drops repeated addresses, so 32 means that the 25 EventType, 2 property and 5 Sdk
    // rows name 32 separate objects.
    EXPECT_EQ(objects.size(), 32u);
}

TEST(EventType, KindsAreEqualOnlyToThemselves)
{
    // Same id, name and category as the published constant, so only the address can tell them
    // apart.
    const EventType local(3, "CameraImageReady", Category::Camera);
    EXPECT_TRUE(EventType::CameraImageReady == EventType::CameraImageReady);
    EXPECT_FALSE(EventType::CameraImageReady != EventType::CameraImageReady);
    EXPECT_FALSE(EventType::CameraImageReady == local);
    EXPECT_TRUE(EventType::CameraImageReady != local);
    // The comparison is tried from both sides, and == and != are both tested, since each could be
    // wrong alone.
    EXPECT_FALSE(local == EventType::CameraImageReady);
    EXPECT_TRUE(EventType::CameraImageReady != EventType::CameraDisconnected);
    // This constructor takes no category: the class supplies Sdk itself, as PropertyEventType
    // supplies Property below.
    const SdkEventType sdkLocal(28, "SdkCameraOpened");
    EXPECT_EQ(sdkLocal.EventCategory(), Category::Sdk);
    EXPECT_FALSE(sdkLocal == SdkEventType::SdkCameraOpened);
    const PropertyEventType propertyLocal(1000, "PropertyValueChange");
    EXPECT_EQ(propertyLocal.EventCategory(), Category::Property);
}
