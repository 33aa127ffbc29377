// Tests of the USB transport device and its pipes against the fake libusb: construction, pipe ids,
// opening, the pipe's read loop under one deadline, failed transfers, and the lost-device callback.
#include "UsbDeviceTestSupport.h"

#include "VyxTransport_Usb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace Ovrel {
namespace Vyx {
namespace Transport {
namespace {

using namespace Platform::Usb::Test;
using Platform::EnumIoResult;
using Platform::kIoResult_Closed;
using Platform::kIoResult_Disconnected;
using Platform::kIoResult_Success;
using Platform::kIoResult_Timeout;

// Drives a UsbDevice and the pipes it creates through their public calls, with a scripted fake
// camera at the far end. Each test makes its own device from the fixture's camera moniker; where
// bytes are to move, the device is opened first, then the pipe, and the test queues or scripts
// transfers through the fake. Results come back in two ways: time-out, disconnection and a closed
// pipe are return values, while refused arguments and failed transfers are thrown and turned into
// codes by ModuleErrorOf and LibUsbErrorOf. Tests of a waiting read run it on a second thread and
// hold back the next event until its transfers are pending.
constexpr u32 kShortMs = 30;

// Counts the calls of the lost-device callback.
class LossCounter {
public:
    void OnLost() { ++m_calls; }
    int Calls() const { return m_calls.load(); }
    // The callback holds a bare pointer to this counter, so the counter has to outlive the device.
    // The tests declare it before the device, which destroys it after the device.
    Universal::FunctionPointer0<void> Callback()
    {
        return Universal::MemberFunctionObject0<LossCounter, void>(this, &LossCounter::OnLost);
    }

private:
    // Atomic because the device's notify thread increments it while the test's thread reads it.
    std::atomic<int> m_calls{0};
};

class UsbTransportTest : public UsbCameraTest {
protected:
    DeviceMoniker CameraMoniker() const { return DeviceMoniker(MonikerOf(m_camera)); }
};

TEST_F(UsbTransportTest, DeviceIsMadeOnlyFromAUsbMoniker)
{
    const DeviceMoniker tcp(TcpMoniker("camera", "host", 0x7F000001u, 7381, 0));
    EXPECT_EQ(ModuleErrorOf([&] { UsbDevice device(tcp); }), Universal::kGeneralError_InvalidParameter);
    DeviceMoniker none;
    std::string extra;
    EXPECT_EQ(ModuleErrorOf([&] { UsbDevice device(none); }, &extra), Universal::kGeneralError_InvalidParameter);
    EXPECT_EQ(extra, "UsbDevice constructor");

    UsbDevice device(CameraMoniker());
    EXPECT_EQ(device.GetMoniker(), CameraMoniker());
    EXPECT_EQ(device.GetConnectionType(), kConnectionType_Usb);
    // Both switches are on straight after construction; the read tests below depend on this when
    // they expect time-out and disconnection as return values.
    EXPECT_EQ(device.GetPlatformDevice().GetTimeoutAsIoResult(), 1);
    EXPECT_EQ(device.GetPlatformDevice().GetDisconnectAsIoResult(), 1);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
}

TEST_F(UsbTransportTest, PipeIdsAreEndpointNumbersOneToFifteen)
{
    UsbDevice device(CameraMoniker()); // pipes need no open device
    struct Case {
        u32 id;
        u32 pipeId; // 0: refused
    };
    // Both ends of the range are tried from either side: 1 and 15 pass, 0 and 16 are refused. The
    // default id becomes pipe 1, so GetPipeId reports the resolved number and not the id passed
    // in.
    const Case cases[] = {{kDefaultPipeId, 1}, {1, 1}, {15, 15}, {0, 0}, {16, 0}, {0xFFFFFFFEu, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.pipeId == 0) {
            // Made anew for each refused id, so the count of one internal error below belongs to
            // that id alone.
            LogCapture log;
            std::string extra;
            // The delete frees the pipe should CreatePipe return one, so a failing case does not
            // also leak.
            EXPECT_EQ(ModuleErrorOf([&] { delete device.CreatePipe(c.id); }, &extra),
                      Universal::kGeneralError_InvalidParameter);
            EXPECT_EQ(extra, "Invalid USB pipe ID.");
            EXPECT_EQ(log.CountType(Universal::kLogMsgType_InternalError), 1u);
            continue;
        }
        std::unique_ptr<PipeInterface> pipe(device.CreatePipe(c.id));
        ASSERT_NE(dynamic_cast<UsbPipe*>(pipe.get()), nullptr);
        EXPECT_EQ(pipe->GetPipeId(), c.pipeId);
        EXPECT_EQ(pipe->GetDevice(), &device);
        EXPECT_FALSE(pipe->IsOpen());
        EXPECT_TRUE(pipe->Flush());
    }
}

TEST_F(UsbTransportTest, OpenDeviceAndPipeReadAndWriteTheCamerasEndpoints)
{
    UsbDevice device(CameraMoniker());
    ASSERT_EQ(device.Open(), kIoResult_Success);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(device.IsConnected());
    // Pipe 2 writes to endpoint 0x02 and reads from 0x82, the same number with the USB direction
    // bit set.
    std::unique_ptr<PipeInterface> pipe(device.CreatePipe(2));
    ASSERT_EQ(pipe->Open(), kIoResult_Success);
    EXPECT_TRUE(pipe->IsOpen());
    EXPECT_TRUE(pipe->IsConnected());
    // The pipe hands out the device's own event, so a waiter on either one sees the same loss.
    EXPECT_EQ(pipe->GetDisconnectedEvent(), device.GetDisconnectedEvent());

    const std::vector<u8> out = Pattern(700, 5);
    u32 written = 0;
    EXPECT_EQ(pipe->Write(out.data(), static_cast<u32>(out.size()), nullptr, &written, kBoundMs), kIoResult_Success);
    EXPECT_EQ(written, 700u);
    std::vector<u8> arrived(700);
    EXPECT_EQ(Fake().read_out(m_camera, 0x02, arrived.data(), arrived.size(), kBoundMs), 700);
    EXPECT_EQ(arrived, out);

    // 4 bytes, then 6: two short transfers make one read of 10, added to the caller's count.
    QueueIn(m_camera, 0x82, Pattern(4));
    // Starts the pattern at 4, where the first piece ended, so the joined bytes equal Pattern(10)
    // only if the order was kept.
    QueueIn(m_camera, 0x82, Pattern(6, 4));
    std::vector<u8> in(10);
    u32 count = 5;
    EXPECT_EQ(pipe->Read(in.data(), 10, nullptr, &count, kBoundMs), kIoResult_Success);
    EXPECT_EQ(count, 15u);
    EXPECT_EQ(in, Pattern(10));

    u8 untouched = 0xAB;
    // Nothing is queued at this point, yet a read of 0 bytes succeeds instead of timing out, and
    // leaves both the buffer and the count alone.
    EXPECT_EQ(pipe->Read(&untouched, 0, nullptr, &count, kBoundMs), kIoResult_Success);
    EXPECT_EQ(untouched, 0xAB);
    EXPECT_EQ(count, 15u);

    pipe->Close();
    EXPECT_FALSE(pipe->IsOpen());
    // The device is still open here; closing the pipe alone is enough for reads to return
    // kIoResult_Closed.
    EXPECT_EQ(pipe->Read(in.data(), 10, nullptr, &count, kBoundMs), kIoResult_Closed);
}

TEST_F(UsbTransportTest, PipeReadSharesOneDeadlineAndCountsWhatArrivedBeforeIt)
{
    UsbDevice device(CameraMoniker());
    ASSERT_EQ(device.Open(), kIoResult_Success);
    std::unique_ptr<PipeInterface> pipe(device.CreatePipe(1));
    ASSERT_EQ(pipe->Open(), kIoResult_Success);

    // Zero-length transfers end endpoint reads early; the pipe reads on until its deadline.
    QueueIn(m_camera, kIn1, Pattern(3));
    QueueIn(m_camera, kIn1, {});
    QueueIn(m_camera, kIn1, Pattern(2, 3));
    std::vector<u8> in(10);
    u32 count = 0;
    // The deadline must outlast the three queued transfers' completions on a loaded machine too.
    constexpr u32 kDeadlineMs = 300;
    const auto start = std::chrono::steady_clock::now();
    // Only 3 + 0 + 2 = 5 of the 10 bytes exist, so the read has to end by time-out. The count
    // still reports those 5, which means a caller must look at it after a time-out too.
    EXPECT_EQ(pipe->Read(in.data(), 10, nullptr, &count, kDeadlineMs), kIoResult_Timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Allows 5 ms for timer granularity: 295 ms is accepted for a deadline of 300 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(kDeadlineMs - 5));
    EXPECT_LT(elapsed, std::chrono::milliseconds(kBoundMs));
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 5, Pattern(5).begin()));

    // Time-out 0 does not wait at all.
    count = 0;
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(pipe->Read(in.data(), 10, nullptr, &count, 0), kIoResult_Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
    EXPECT_EQ(count, 0u);
}

TEST_F(UsbTransportTest, PipeReadWithoutTimeLimitWaitsForTheData)
{
    UsbDevice device(CameraMoniker());
    ASSERT_EQ(device.Open(), kIoResult_Success);
    std::unique_ptr<PipeInterface> pipe(device.CreatePipe(1));
    ASSERT_EQ(pipe->Open(), kIoResult_Success);
    std::vector<u8> in(600);
    u32 count = 0;
    std::future<EnumIoResult> read = std::async(std::launch::async, [&]() {
        return pipe->Read(in.data(), 600, nullptr, &count, Platform::kInfiniteTimeout);
    });
    // Data is queued only once the four IN transfers are pending, so it meets transfers that were
    // already submitted and does not lie ready beforehand.
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 4, kBoundMs), 4);
    QueueIn(m_camera, kIn1, Pattern(600));
    // Checked before get(), which has no time limit of its own and would hang the test on a read
    // that does not return.
    ASSERT_TRUE(Finishes(read));
    EXPECT_EQ(read.get(), kIoResult_Success);
    EXPECT_EQ(count, 600u);
    EXPECT_EQ(in, Pattern(600));
}

// A stalled endpoint ends the pipe's read with the error; it does not spin on empty endpoint reads.
TEST_F(UsbTransportTest, FailedTransferEndsThePipeReadWithTheErrorAndTheBytesBeforeIt)
{
    UsbDevice device(CameraMoniker());
    ASSERT_EQ(device.Open(), kIoResult_Success);
    std::unique_ptr<PipeInterface> pipe(device.CreatePipe(1));
    ASSERT_EQ(pipe->Open(), kIoResult_Success);
    // The script order matters: the full transfer takes the 100 bytes first, then 16 stalls follow
    // with no completed transfer between them. Their number has to reach the endpoint's stall
    // limit, or the read would wait for more data instead of throwing.
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_FULL, 0), 0);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_STATUS, LIBUSB_TRANSFER_STALL), 0);
    QueueIn(m_camera, kIn1, Pattern(100));
    std::vector<u8> in(1000);
    u32 count = 0;
    EXPECT_EQ(LibUsbErrorOf([&] { pipe->Read(in.data(), 1000, nullptr, &count, kBoundMs); }), LIBUSB_ERROR_PIPE);
    // The count is brought up to date before the exception leaves Read, so bytes received ahead of
    // the failure are not lost to the caller.
    EXPECT_EQ(count, 100u);
}

TEST_F(UsbTransportTest, BurstSwitchOfThePipeReachesTheEndpoint)
{
    UsbDevice device(CameraMoniker());
    ASSERT_EQ(device.Open(), kIoResult_Success);
    std::unique_ptr<PipeInterface> pipe(device.CreatePipe(3));
    ASSERT_EQ(pipe->Open(), kIoResult_Success);
    dynamic_cast<UsbPipe&>(*pipe).SetEnableBurstIn(true);
    u8 byte = 0;
    u32 count = 0;
    // With time-out 0 and no data the read itself brings nothing; its purpose is to get transfers
    // submitted, whose length of 1048576 bytes (1 MiB) on endpoint 0x83 shows that the switch took
    // effect.
    EXPECT_EQ(pipe->Read(&byte, 1, nullptr, &count, 0), kIoResult_Timeout);
    EXPECT_EQ(StatsOf(m_camera, 0x83).last_length, 1048576);
}

TEST_F(UsbTransportTest, LostCameraCallsTheCallbackOnceAndClosingAfterwardsCallsNothing)
{
    LogCapture log;
    LossCounter counter;
    UsbDevice device(CameraMoniker());
    // Set before Open, because the notify thread that calls it already runs once the device is
    // opened.
    device.SetNotify(counter.Callback());
    ASSERT_EQ(device.Open(), kIoResult_Success);
    std::unique_ptr<PipeInterface> pipe(device.CreatePipe(1));
    ASSERT_EQ(pipe->Open(), kIoResult_Success);
    std::vector<u8> in(10);
    u32 count = 0;
    std::future<EnumIoResult> read = std::async(std::launch::async, [&]() {
        return pipe->Read(in.data(), 10, nullptr, &count, Platform::kInfiniteTimeout);
    });
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 4, kBoundMs), 4);
    ASSERT_EQ(Fake().unplug(m_camera), 0);
    ASSERT_TRUE(Finishes(read));
    EXPECT_EQ(read.get(), kIoResult_Disconnected);
    // IsOpen follows Open and Close, not the camera: after a loss it stays true until the owner
    // closes the device, while IsConnected drops at once.
    EXPECT_TRUE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
    EXPECT_FALSE(pipe->IsConnected());
    ASSERT_TRUE(Platform::WaitSingle(device.GetDisconnectedEvent(), kBoundMs));

    // The pipe refers to the device, so it is released before the device closes.
    pipe.reset();
    device.Close(); // waits for the notify thread, which has called the callback by then
    EXPECT_EQ(counter.Calls(), 1);
    EXPECT_EQ(log.Count(L"USB device disconnected."), 1u);
    device.Close();
    EXPECT_EQ(counter.Calls(), 1);
}

TEST_F(UsbTransportTest, ClosingAnOpenDeviceCallsTheCallbackOnce)
{
    LossCounter counter;
    UsbDevice device(CameraMoniker());
    device.SetNotify(counter.Callback());
    ASSERT_EQ(device.Open(), kIoResult_Success);
    // Closing counts as a loss even though the camera is still plugged in, so a handler must
    // expect one call per opening whichever way it ends. The second Close adds none.
    device.Close();
    EXPECT_EQ(counter.Calls(), 1);
    EXPECT_FALSE(device.IsOpen());
    device.Close();
    EXPECT_EQ(counter.Calls(), 1);

    // An open that finds no camera still runs the notify thread, which reports the loss at once.
    ASSERT_EQ(Fake().unplug(m_camera), 0);
    EXPECT_EQ(device.Open(), kIoResult_Disconnected);
    EXPECT_FALSE(device.IsOpen());
    // Close is needed after the failed Open as well: it waits for the notify thread, and only then
    // is the count settled at 1 + 1 = 2.
    device.Close();
    EXPECT_EQ(counter.Calls(), 2);
}

} // namespace
} // namespace Transport
} // namespace Vyx
} // namespace Ovrel
