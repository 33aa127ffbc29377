// Tests of the USB device monikers (identity, owned texts) and the vendor/product filters.
#include "OvrelPlatformUsbEnum_Linux.h"

#include <gtest/gtest.h>

#include <list>
#include <utility>

namespace Ovrel {
namespace Platform {
namespace Usb {
namespace {

// Builds monikers and filters straight from literal values, so no USB device is needed. A moniker
// is identified by vendor id, product id, bus and address; its three texts take no part in
// comparison, but each moniker must own its copies of them. Filters compare the two ids, and a
// zero field in a filter matches anything. A list of filters passes a device as soon as one of
// them matches.
TEST(UsbMonikerTest, SameDeviceMeansSameIdsBusAndAddress)
{
    const DeviceMoniker_Linux base(0x1234, 0x5678, 2, 7, "Maker", "Camera", "SN-1");
    const struct {
        const char* what;
        DeviceMoniker_Linux other;
        bool same;
    } cases[] = {
        {"other serial number", {0x1234, 0x5678, 2, 7, "Maker", "Camera", "SN-2"}, true},
        {"other manufacturer and product", {0x1234, 0x5678, 2, 7, "Other", "Thing", "SN-1"}, true},
        {"no texts", {0x1234, 0x5678, 2, 7}, true},
        {"other vendor id", {0x1235, 0x5678, 2, 7, "Maker", "Camera", "SN-1"}, false},
        {"other product id", {0x1234, 0x5677, 2, 7, "Maker", "Camera", "SN-1"}, false},
        {"other bus", {0x1234, 0x5678, 1, 7, "Maker", "Camera", "SN-1"}, false},
        {"other address", {0x1234, 0x5678, 2, 9, "Maker", "Camera", "SN-1"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.same, base == c.other) << c.what;
        // Equality is asked in both operand orders, so a comparison that depended on which side a
        // moniker stands would show up here.
        EXPECT_EQ(c.same, c.other == base) << c.what;
        EXPECT_NE(c.same, base != c.other) << c.what;
    }
    // The key packs the identity from high to low: vendor 0x1234 from bit 32, product 0x5678 from
    // bit 16, bus 2 in the next byte and address 7 in the lowest.
    EXPECT_EQ(0x123456780207u, base.GetLocationKey());
}

TEST(UsbMonikerTest, CopiesOwnTheirTextsAndKeepAbsentOnesNull)
{
    DeviceMoniker_Linux original(1, 2, 3, 4, nullptr, "Camera", "");
    EXPECT_EQ(nullptr, original.GetManufacturer());
    EXPECT_EQ(nullptr, original.GetSerialNumber()); // an empty text counts as none

    const DeviceMoniker_Linux copy(original);
    EXPECT_EQ(nullptr, copy.GetManufacturer());
    EXPECT_EQ(nullptr, copy.GetSerialNumber());
    ASSERT_NE(nullptr, copy.GetProduct());
    EXPECT_STREQ("Camera", copy.GetProduct());
    // Pointers are compared, not characters: a copy sharing the original's storage would pass the
    // text check above and still fail here.
    EXPECT_NE(original.GetProduct(), copy.GetProduct());

    // Changing the original leaves the copy alone.
    original.SetProduct("Changed");
    original.SetManufacturer("Maker");
    EXPECT_STREQ("Camera", copy.GetProduct());
    EXPECT_EQ(nullptr, copy.GetManufacturer());
    original.SetManufacturer("");
    EXPECT_EQ(nullptr, original.GetManufacturer());
}

TEST(UsbMonikerTest, AssignmentCopiesBeforeItFreesSoSelfAssignmentKeepsTheTexts)
{
    DeviceMoniker_Linux moniker(1, 2, 3, 4, "Maker", "Camera", "SN-1");
    const DeviceMoniker_Linux& alias = moniker;
    // Source and target are one object here, so releasing the old texts before copying would read
    // freed memory.
    moniker = alias;
    EXPECT_STREQ("Maker", moniker.GetManufacturer());
    EXPECT_STREQ("Camera", moniker.GetProduct());
    EXPECT_STREQ("SN-1", moniker.GetSerialNumber());
    EXPECT_EQ(4, moniker.GetDeviceAddress());

    // The target starts with other ids and no product, so the assignment has to replace two texts
    // and create the third.
    DeviceMoniker_Linux other(9, 8, 7, 6, "Other", nullptr, "SN-9");
    other = moniker;
    EXPECT_TRUE(other == moniker);
    EXPECT_STREQ("SN-1", other.GetSerialNumber());
    EXPECT_STREQ("Camera", other.GetProduct());
    EXPECT_NE(moniker.GetSerialNumber(), other.GetSerialNumber());

    DeviceMoniker_Linux moved(std::move(other));
    EXPECT_STREQ("SN-1", moved.GetSerialNumber());
    EXPECT_EQ(0x000100020304u, moved.GetLocationKey());
}

TEST(UsbFilterTest, ZeroFieldsMatchEveryValue)
{
    const struct {
        DeviceEnumFilter_Linux filter;
        u16 vendor;
        u16 product;
        bool passes;
    } cases[] = {
        {{0, 0}, 0x1234, 0x5678, true},
        {{0, 0}, 0, 0, true},
        {{0x1234, 0}, 0x1234, 0x0001, true},
        {{0x1234, 0}, 0x1235, 0x0001, false},
        {{0, 0x5678}, 0xAAAA, 0x5678, true},
        {{0, 0x5678}, 0xAAAA, 0x5679, false},
        {{0x1234, 0x5678}, 0x1234, 0x5678, true},
        {{0x1234, 0x5678}, 0x1234, 0x5679, false},
        {{0x1234, 0x5678}, 0x5678, 0x1234, false},
    };
    for (const auto& c : cases) {
        const DeviceMoniker_Linux device(c.vendor, c.product, 1, 1);
        EXPECT_EQ(c.passes, c.filter.Matches(device))
            << std::hex << c.filter.m_vendorId << ":" << c.filter.m_productId << " vs " << c.vendor << ":"
            << c.product;
    }
}

TEST(UsbFilterTest, ListPassesWhenAnyFilterPassesAndEmptyListPassesNothing)
{
    const DeviceMoniker_Linux device(0x1234, 0x5678, 1, 2);
    EXPECT_FALSE(PassesAnyFilter(device, {}));
    // The second filter has the right vendor but wants product 0x0001 where the device has 0x5678,
    // so a vendor match alone does not pass.
    EXPECT_FALSE(PassesAnyFilter(device, {{0x1111, 0}, {0x1234, 0x0001}}));
    EXPECT_TRUE(PassesAnyFilter(device, {{0x1111, 0}, {0x1234, 0x5678}}));
    EXPECT_TRUE(PassesAnyFilter(device, {{0x1234, 0x5678}, {0x1111, 0}}));
    EXPECT_TRUE(PassesAnyFilter(DeviceMoniker_Linux(), {{0, 0}}));
}

} // namespace
} // namespace Usb
} // namespace Platform
} // namespace Ovrel
