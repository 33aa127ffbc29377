// Stalled bulk-IN transfers against the fake libusb: a device that stalls once and then serves costs a
// read nothing, while an endpoint that stays halted fails the read path within a bound instead of
// leaving it spinning on empty transfers.
#include "UsbDeviceTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace Ovrel {
namespace Platform {
namespace Usb {
namespace Test {
namespace {

constexpr const wchar_t* kRequeuedLine = L"USB read transfer stalled; queued again.";

class UsbStallTest : public UsbCameraTest {
protected:
    void SetUp() override
    {
        UsbCameraTest::SetUp();
        m_device.reset(new Device_Linux());
        m_device->SetDisconnectAsIoResult(1);
        m_device->SetTimeoutAsIoResult(1);
        ASSERT_EQ(m_device->Open(MonikerOf(m_camera), 0), kIoResult_Success);
        m_endpoint.reset(new BulkEndpoint_Linux(*m_device));
        ASSERT_EQ(m_endpoint->Open(1), kIoResult_Success);
    }

    void TearDown() override
    {
        m_endpoint.reset();
        m_device.reset();
        UsbCameraTest::TearDown();
    }

    void ScriptStalls(u32 count)
    {
        for (u32 i = 0; i < count; ++i)
            ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_STATUS, LIBUSB_TRANSFER_STALL), 0);
    }

    // Reads until `size` bytes arrived or `maxReads` reads were made; each read that ends with nothing
    // (as a stalled transfer ends it) is counted.
    std::vector<u8> ReadAll(u32 size, u32 maxReads, u32* emptyReads)
    {
        std::vector<u8> data;
        *emptyReads = 0;
        for (u32 i = 0; i < maxReads && data.size() < size; ++i) {
            std::vector<u8> buffer(size - data.size());
            u32 got = 0;
            EXPECT_EQ(m_endpoint->Read(buffer.data(), static_cast<u32>(buffer.size()), &got, nullptr, kBoundMs),
                      kIoResult_Success);
            if (got == 0)
                ++*emptyReads;
            data.insert(data.end(), buffer.begin(), buffer.begin() + got);
        }
        return data;
    }

    std::unique_ptr<Device_Linux> m_device;
    std::unique_ptr<BulkEndpoint_Linux> m_endpoint;
};

// Each stall short of the limit ends one read with nothing; the data behind the stalls arrives whole
// and in order, and the endpoint stays usable.
TEST_F(UsbStallTest, StallsShortOfTheLimitAreQueuedAgainAndTheDataBehindThemArrivesWhole)
{
    struct Case {
        const char* name;
        u32 stalls;
    };
    const Case cases[] = {
        {"one stall", 1},
        {"every transfer of the ring", BulkEndpoint_Linux::kReadTransferCount},
        {"one short of the limit", BulkEndpoint_Linux::kDefaultStallLimit - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        m_endpoint->Close(); // a fresh ring takes the script from its first transfer
        ASSERT_EQ(m_endpoint->Open(1), kIoResult_Success);
        ScriptStalls(c.stalls);
        const std::vector<u8> sent = Pattern(700, static_cast<u8>(c.stalls));
        QueueIn(m_camera, kIn1, sent);
        u32 emptyReads = 0;
        EXPECT_EQ(ReadAll(700, c.stalls + 3, &emptyReads), sent);
        EXPECT_EQ(emptyReads, c.stalls);
        EXPECT_EQ(log.Count(kRequeuedLine), c.stalls);
        EXPECT_TRUE(m_device->IsConnected());
        EXPECT_EQ(StatsOf(m_camera, kIn1).queued, static_cast<int>(BulkEndpoint_Linux::kReadTransferCount));
    }
}

// Only stalls with no completed transfer between them count towards the limit.
TEST_F(UsbStallTest, StallsSeparatedByDataDoNotAddUp)
{
    m_endpoint->SetStallLimit(2);
    for (int i = 0; i < 3; ++i) {
        ScriptStalls(1);
        ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_FULL, 0), 0);
    }
    const std::vector<u8> sent = Pattern(300);
    for (int i = 0; i < 3; ++i)
        QueueIn(m_camera, kIn1, std::vector<u8>(sent.begin() + 100 * i, sent.begin() + 100 * (i + 1)));
    u32 emptyReads = 0;
    EXPECT_EQ(ReadAll(300, 8, &emptyReads), sent);
    EXPECT_EQ(emptyReads, 1u); // the first stall; the later ones end reads that brought data
}

// A halted endpoint stalls every transfer: the read path resubmits a bounded number of times, then
// throws the pipe error, and goes on throwing it without touching the device again.
TEST_F(UsbStallTest, HaltedEndpointFailsAfterTheStallLimitAndStaysFailed)
{
    LogCapture log;
    ASSERT_EQ(Fake().set_halt(m_camera, kIn1, 1), 0);
    QueueIn(m_camera, kIn1, Pattern(100)); // waits behind the halt, never delivered
    constexpr u32 kLimit = BulkEndpoint_Linux::kDefaultStallLimit;
    std::vector<u8> buffer(100);
    u32 emptyReads = 0;
    int error = 0;
    for (u32 i = 0; i < kLimit + 1 && error == 0; ++i) {
        u32 got = 0;
        try {
            EXPECT_EQ(m_endpoint->Read(buffer.data(), 100, &got, nullptr, kBoundMs), kIoResult_Success);
            ++emptyReads;
        } catch (const LibUsb::Error& e) {
            error = e.get_error_code();
        }
        EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(error, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(emptyReads, kLimit - 1);
    EXPECT_EQ(log.Count(L"Asynchronous USB read failed"), 1u);
    const long long submitted = StatsOf(m_camera, kIn1).submitted;
    EXPECT_EQ(submitted, static_cast<long long>(BulkEndpoint_Linux::kReadTransferCount + kLimit - 1));

    u32 got = 0;
    EXPECT_EQ(LibUsbErrorOf([&] { m_endpoint->Read(buffer.data(), 100, &got, nullptr, kBoundMs); }), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(StatsOf(m_camera, kIn1).submitted, submitted);
    EXPECT_TRUE(m_device->IsConnected()); // the endpoint's owner decides what a dead pipe means

    // Opened anew on an endpoint that serves again, it reads what waited.
    ASSERT_EQ(Fake().set_halt(m_camera, kIn1, 0), 0);
    m_endpoint->Close();
    ASSERT_EQ(m_endpoint->Open(1), kIoResult_Success);
    EXPECT_EQ(m_endpoint->Read(buffer.data(), 100, &got, nullptr, kBoundMs), kIoResult_Success);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(buffer, Pattern(100));
}

} // namespace
} // namespace Test
} // namespace Usb
} // namespace Platform
} // namespace Ovrel
