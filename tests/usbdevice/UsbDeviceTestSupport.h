// Shared pieces of the USB device, transport and monitor tests: the fake-libusb fixture with a camera
// on the bus, monikers of fake cameras, and small helpers for errors and threads.
#pragma once

#include "../usb/UsbTestSupport.h"

#include "LogCapture.h"
#include "OvrelPlatformUsbDevice_Linux.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace Ovrel {
namespace Platform {
namespace Usb {
namespace Test {

using LibUsb::Test::Fake;
using LibUsb::Test::FakeUsbTest;
using LibUsb::Test::kBoundMs;
using LibUsb::Test::ToUtf8;

constexpr u8 kOut1 = 0x01;
constexpr u8 kIn1 = 0x81;
constexpr u16 kVendor = 0x1234;
constexpr u16 kProduct = 0x5678;

// The moniker that names a fake camera where it sits now.
inline DeviceMoniker_Linux MonikerOf(int camera, u16 productId = kProduct)
{
    return DeviceMoniker_Linux(kVendor, productId, 1, static_cast<u8>(Fake().device_address(camera)));
}

inline FakeUsbEndpointStats StatsOf(int camera, u8 endpoint)
{
    FakeUsbEndpointStats stats;
    std::memset(&stats, 0, sizeof stats);
    EXPECT_EQ(Fake().endpoint_stats(camera, endpoint, &stats), 0);
    return stats;
}

inline void QueueIn(int camera, u8 endpoint, const std::vector<u8>& data, int flags = 0)
{
    ASSERT_GE(Fake().queue_in(camera, endpoint, data.data(), data.size(), flags), 0);
}

// Bytes 0, 1, 2, ... of the given length, starting at first.
inline std::vector<u8> Pattern(std::size_t length, u8 first = 0)
{
    std::vector<u8> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<u8>(first + i);
    return bytes;
}

// The module error id a call throws (0 and a failure when it throws none); the extra text on request.
template <class Call>
Universal::ModuleErrorId ModuleErrorOf(Call&& call, std::string* extraText = nullptr)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        if (extraText != nullptr)
            *extraText = ToUtf8(error.GetExtraText());
        return error.GetModuleErrorId();
    }
    ADD_FAILURE() << "no ModuleError thrown";
    return 0;
}

// The libusb code a call throws (0 and a failure when it throws none).
template <class Call>
int LibUsbErrorOf(Call&& call)
{
    try {
        call();
    } catch (const LibUsb::Error& error) {
        return error.get_error_code();
    }
    ADD_FAILURE() << "no LibUsb::Error thrown";
    return 0;
}

// Waits for a call that runs on another thread; false when it has not ended within the bound.
template <class T>
bool Finishes(std::future<T>& future, std::chrono::milliseconds bound = std::chrono::milliseconds(kBoundMs))
{
    return future.wait_for(bound) == std::future_status::ready;
}

// The fake-libusb fixture with one default camera plugged in.
class UsbCameraTest : public FakeUsbTest {
protected:
    void SetUp() override
    {
        FakeUsbTest::SetUp();
        m_camera = AddCamera();
    }

    int m_camera = 0;
};

} // namespace Test
} // namespace Usb
} // namespace Platform
} // namespace Ovrel
