// USB device identity on Linux: the moniker that names one attached device (ids, bus location and
// its texts) and the vendor/product filter that selects the devices a monitor reports.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

namespace Ovrel {
namespace Platform {
namespace Usb {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u64 = std::uint64_t;

// One device as found on the bus. The moniker owns its three texts; each is null when the device
// gave no text or an empty one (an empty text given to a setter is stored as null). Copies are
// deep; an assignment builds its copies before it lets the old texts go, so it may take a moniker's
// own texts. A failed allocation throws std::bad_alloc and leaves the target unchanged.
// A moniker is a value: one object is not shared between threads while it changes.
class DeviceMoniker_Linux {
public:
    // Ids, bus number and address 0, no texts.
    DeviceMoniker_Linux();
    DeviceMoniker_Linux(u16 vendorId, u16 productId, u8 busNumber, u8 deviceAddress,
                        const char* manufacturer = nullptr, const char* product = nullptr,
                        const char* serialNumber = nullptr);
    DeviceMoniker_Linux(const DeviceMoniker_Linux& other);
    DeviceMoniker_Linux(DeviceMoniker_Linux&& other) noexcept;
    DeviceMoniker_Linux& operator=(const DeviceMoniker_Linux& other);
    DeviceMoniker_Linux& operator=(DeviceMoniker_Linux&& other) noexcept;
    ~DeviceMoniker_Linux();

    u16 GetVendorId() const { return m_vendorId; }
    u16 GetProductId() const { return m_productId; }
    u8 GetBusNumber() const { return m_busNumber; }
    u8 GetDeviceAddress() const { return m_deviceAddress; }
    // The texts, null when absent.
    const char* GetManufacturer() const { return m_manufacturer.get(); }
    const char* GetProduct() const { return m_product.get(); }
    const char* GetSerialNumber() const { return m_serialNumber.get(); }

    void SetVendorId(u16 vendorId) { m_vendorId = vendorId; }
    void SetProductId(u16 productId) { m_productId = productId; }
    void SetBusNumber(u8 busNumber) { m_busNumber = busNumber; }
    void SetDeviceAddress(u8 deviceAddress) { m_deviceAddress = deviceAddress; }
    void SetManufacturer(const char* text);
    void SetProduct(const char* text);
    void SetSerialNumber(const char* text);

    // The 48 bits that identify the device: vendor id, product id, bus number, device address.
    u64 GetLocationKey() const;

    // Same device: the same vendor id, product id, bus number and device address. The texts take
    // no part; a device plugged in again gets a new address and so counts as another device.
    bool operator==(const DeviceMoniker_Linux& other) const;
    bool operator!=(const DeviceMoniker_Linux& other) const { return !(*this == other); }

private:
    u16 m_vendorId;
    u16 m_productId;
    u8 m_busNumber;
    u8 m_deviceAddress;
    std::unique_ptr<char[]> m_manufacturer;
    std::unique_ptr<char[]> m_product;
    std::unique_ptr<char[]> m_serialNumber;
};

// Selects devices by vendor and product id; a field of 0 matches every value.
struct DeviceEnumFilter_Linux {
    u16 m_vendorId;
    u16 m_productId;

    bool Matches(u16 vendorId, u16 productId) const
    {
        return (m_vendorId == 0 || m_vendorId == vendorId) &&
               (m_productId == 0 || m_productId == productId);
    }
    bool Matches(const DeviceMoniker_Linux& device) const
    {
        return Matches(device.GetVendorId(), device.GetProductId());
    }
};

// The device passes at least one filter of the list, tried in list order; an empty list lets no
// device pass.
bool PassesAnyFilter(const DeviceMoniker_Linux& device, const std::list<DeviceEnumFilter_Linux>& filters);

} // namespace Usb
} // namespace Platform
} // namespace Ovrel
