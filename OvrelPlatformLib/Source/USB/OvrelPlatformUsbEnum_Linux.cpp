// USB device monikers and vendor/product filters.

#include "OvrelPlatformUsbEnum_Linux.h"

#include <cstring>
#include <utility>

namespace Ovrel {
namespace Platform {
namespace Usb {

namespace {

// A new array with a copy of the text; null for a null or empty text.
std::unique_ptr<char[]> CopyText(const char* text)
{
    if (text == nullptr || *text == '\0')
        return nullptr;
    const std::size_t length = std::strlen(text);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    // The extra byte carries the terminator along, so the copy is a complete C string.
    std::memcpy(copy.get(), text, length + 1);
    return copy;
}

} // namespace

DeviceMoniker_Linux::DeviceMoniker_Linux()
    : m_vendorId(0), m_productId(0), m_busNumber(0), m_deviceAddress(0)
{
}

// The texts are copied, so the caller's buffers need not outlive this call. A null or empty text
// is held as null, which makes the two indistinguishable afterwards.
DeviceMoniker_Linux::DeviceMoniker_Linux(u16 vendorId, u16 productId, u8 busNumber, u8 deviceAddress,
                                         const char* manufacturer, const char* product,
                                         const char* serialNumber)
    : m_vendorId(vendorId),
      m_productId(productId),
      m_busNumber(busNumber),
      m_deviceAddress(deviceAddress),
      m_manufacturer(CopyText(manufacturer)),
      m_product(CopyText(product)),
      m_serialNumber(CopyText(serialNumber))
{
}

// Each moniker owns its texts alone, so copying duplicates the arrays; changing or destroying one
// moniker leaves the other's texts intact.
DeviceMoniker_Linux::DeviceMoniker_Linux(const DeviceMoniker_Linux& other)
    : m_vendorId(other.m_vendorId),
      m_productId(other.m_productId),
      m_busNumber(other.m_busNumber),
      m_deviceAddress(other.m_deviceAddress),
      m_manufacturer(CopyText(other.m_manufacturer.get())),
      m_product(CopyText(other.m_product.get())),
      m_serialNumber(CopyText(other.m_serialNumber.get()))
{
}

// The source gives up its texts but keeps its numbers, so it still has the same location key and
// compares equal to the new object.
DeviceMoniker_Linux::DeviceMoniker_Linux(DeviceMoniker_Linux&& other) noexcept = default;

DeviceMoniker_Linux& DeviceMoniker_Linux::operator=(const DeviceMoniker_Linux& other)
{
    // The copies are complete before the old texts go: assigning a moniker to itself, or a moniker
    // that shares nothing, reads only live texts, and a failed allocation changes nothing.
    DeviceMoniker_Linux copy(other);
    *this = std::move(copy);
    return *this;
}

DeviceMoniker_Linux& DeviceMoniker_Linux::operator=(DeviceMoniker_Linux&& other) noexcept
{
    if (this != &other) {
        m_vendorId = other.m_vendorId;
        m_productId = other.m_productId;
        m_busNumber = other.m_busNumber;
        m_deviceAddress = other.m_deviceAddress;
        m_manufacturer = std::move(other.m_manufacturer);
        m_product = std::move(other.m_product);
        m_serialNumber = std::move(other.m_serialNumber);
    }
    return *this;
}

DeviceMoniker_Linux::~DeviceMoniker_Linux() = default;

void DeviceMoniker_Linux::SetManufacturer(const char* text)
{
    // The copy is made before the old array is freed, so the argument may point into the current
    // text, and a failed allocation keeps the old one. Null or empty clears it.
    m_manufacturer = CopyText(text);
}

void DeviceMoniker_Linux::SetProduct(const char* text)
{
    m_product = CopyText(text);
}

void DeviceMoniker_Linux::SetSerialNumber(const char* text)
{
    m_serialNumber = CopyText(text);
}

u64 DeviceMoniker_Linux::GetLocationKey() const
{
    // Vendor takes bits 32 to 47, product 16 to 31, bus 8 to 15 and address 0 to 7, so no fields
    // overlap: 0x1234, 0x5678, bus 1, address 5 give 0x123456780105. Widening comes before the
    // shift because a u16 promotes to int, too narrow for a shift by 32.
    return (static_cast<u64>(m_vendorId) << 32) | (static_cast<u64>(m_productId) << 16) |
           (static_cast<u64>(m_busNumber) << 8) | static_cast<u64>(m_deviceAddress);
}

bool DeviceMoniker_Linux::operator==(const DeviceMoniker_Linux& other) const
{
    // The texts take no part: monikers that differ only in serial number are equal, while the same
    // device at another address is not.
    return GetLocationKey() == other.GetLocationKey();
}

bool PassesAnyFilter(const DeviceMoniker_Linux& device, const std::list<DeviceEnumFilter_Linux>& filters)
{
    for (const DeviceEnumFilter_Linux& filter : filters) {
        if (filter.Matches(device))
            return true;
    }
    // An empty list also ends here, so having no filters rejects every device.
    return false;
}

} // namespace Usb
} // namespace Platform
} // namespace Ovrel
