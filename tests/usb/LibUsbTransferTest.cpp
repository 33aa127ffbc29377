// Tests of the asynchronous bulk transfers against the fake libusb: data in and out, completion
// statuses, cancellation, unplugging during a transfer, and when a transfer's record may be freed.
#include "UsbTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <future>
#include <string>
#include <vector>

namespace Ovrel {
namespace Platform {
namespace LibUsb {
namespace Test {
namespace {

using namespace std::chrono_literals;

constexpr u8 kOut1 = 0x01;
constexpr u8 kIn1 = 0x81;

template <class Call>
int ErrorCodeOf(Call&& call, std::string* extraText = nullptr)
{
    try {
        call();
    } catch (const Error& error) {
        if (extraText != nullptr)
            *extraText = ToUtf8(error.GetExtraText());
        return error.get_error_code();
    }
    ADD_FAILURE() << "no LibUsb::Error thrown";
    return 0;
}

bool WaitCompleted(Transfer& transfer, u32 timeoutMs = kBoundMs)
{
    return WaitSingle(&transfer.get_completion_event(), timeoutMs);
}

class LibUsbTransferTest : public FakeUsbTest {
protected:
    void SetUp() override
    {
        FakeUsbTest::SetUp();
        m_camera = AddCamera();
        m_context = Context::get_or_create();
        m_device = OpenDevice(m_context, m_camera);
        ASSERT_TRUE(m_device);
    }

    void TearDown() override
    {
        m_device.reset();
        m_context.reset();
        FakeUsbTest::TearDown();
    }

    int m_camera = 0;
    std::shared_ptr<Context> m_context;
    std::shared_ptr<Device> m_device;
};

// ---------------------------------------------------------------------------------------------
// Data

// A reader resubmits as soon as the completion event fires, which can be before the completion
// callback has let go of the record. The new submission must still count as held by libusb, or the
// record could be freed under it. The hook holds that moment open: until it is released, or for at
// most 50 ms when the submission itself waits for the release.
namespace ResubmitWindow {
std::mutex mutex;
std::condition_variable changed;
bool inWindow = false;
bool released = false;

void Hold()
{
    std::unique_lock<std::mutex> lock(mutex);
    inWindow = true;
    changed.notify_all();
    changed.wait_for(lock, 50ms, [] { return released; });
}
} // namespace ResubmitWindow

TEST_F(LibUsbTransferTest, ResubmittingTheMomentTheCompletionArrivesKeepsTheTransferInFlight)
{
    using namespace ResubmitWindow;
    BulkReadTransfer transfer(m_device, kIn1, 512);
    ASSERT_TRUE(transfer.submit());
    Internal::set_completion_hook_for_test(&Hold);
    const unsigned char byte = 0x5A;
    ASSERT_EQ(Fake().queue_in(m_camera, kIn1, &byte, 1, 0), 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [] { return inWindow; }));
    }
    ASSERT_TRUE(transfer.get_completion_event().IsSet());
    ASSERT_TRUE(transfer.submit());
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    Internal::set_completion_hook_for_test(nullptr);
    // Nothing more is queued, so libusb holds the transfer until it is cancelled: the finishing
    // callback of the first completion must not count it as released.
    EXPECT_FALSE(transfer.wait_until_released(50)) << "released while libusb holds it";
    EXPECT_TRUE(transfer.is_in_flight());
    transfer.cancel();
    ASSERT_TRUE(WaitCompleted(transfer));
    EXPECT_TRUE(transfer.wait_until_released(kBoundMs));
}

// ---------------------------------------------------------------------------------------------
// Completion statuses: every one ends the transfer, and gives its record back.

TEST_F(LibUsbTransferTest, EveryCompletionStatusEndsTheTransfer)
{
    const libusb_transfer_status statuses[] = {LIBUSB_TRANSFER_STALL, LIBUSB_TRANSFER_ERROR,
                                               LIBUSB_TRANSFER_OVERFLOW, LIBUSB_TRANSFER_NO_DEVICE,
                                               LIBUSB_TRANSFER_TIMED_OUT};
    for (libusb_transfer_status status : statuses) {
        SCOPED_TRACE(status);
        auto transfer = std::make_unique<BulkReadTransfer>(m_device, kIn1, 512);
        ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_STATUS, status), 0);
        ASSERT_TRUE(transfer->submit());
        ASSERT_TRUE(WaitCompleted(*transfer));
        EXPECT_EQ(transfer->get_status(), status);
        EXPECT_FALSE(transfer->is_pending());
        EXPECT_TRUE(transfer->wait_until_released(kBoundMs));
        // Freed now: the fake aborts should the record still be in flight.
        transfer.reset();
        EXPECT_EQ(Counters().transfers, 0);
    }
}

TEST_F(LibUsbTransferTest, ShortWriteReportsTheBytesTaken)
{
    const unsigned char data[20] = {};
    BulkWriteTransfer transfer(m_device, kOut1, data, sizeof data);
    ASSERT_EQ(Fake().script_transfer(m_camera, kOut1, FAKEUSB_OUTCOME_SHORT, 10), 0);
    ASSERT_TRUE(transfer.submit());
    ASSERT_TRUE(WaitCompleted(transfer));
    EXPECT_EQ(transfer.get_status(), LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(transfer.get_actual_length(), 10);
}

// ---------------------------------------------------------------------------------------------
// Cancellation and unplugging

TEST_F(LibUsbTransferTest, CancelledTransferStillCompletes)
{
    BulkReadTransfer transfer(m_device, kIn1, 512);
    transfer.cancel(); // not pending: nothing
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    ASSERT_TRUE(transfer.submit());
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 1, static_cast<int>(kBoundMs)), 1);
    fprintf(stderr, "inflight=%d pending=%d\n", (int)transfer.is_in_flight(), (int)transfer.is_pending());
    EXPECT_TRUE(transfer.is_in_flight());
    transfer.cancel();
    ASSERT_TRUE(WaitCompleted(transfer));
    EXPECT_EQ(transfer.get_status(), LIBUSB_TRANSFER_CANCELLED);
    EXPECT_FALSE(transfer.is_pending());
    EXPECT_TRUE(transfer.wait_until_released(kBoundMs));
}

TEST_F(LibUsbTransferTest, UnplugCompletesTransfersWithNoDeviceAndRefusesNewOnes)
{
    BulkReadTransfer read(m_device, kIn1, 512);
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    ASSERT_TRUE(read.submit());
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 1, static_cast<int>(kBoundMs)), 1);

    ASSERT_EQ(Fake().unplug(m_camera), 0);
    ASSERT_TRUE(WaitCompleted(read));
    EXPECT_EQ(read.get_status(), LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_FALSE(read.is_pending());

    // A submission to the gone device is refused: a false result, no error, no completion to come.
    const unsigned char data[4] = {};
    BulkWriteTransfer write(m_device, kOut1, data, sizeof data);
    LogCapture capture;
    EXPECT_FALSE(write.submit());
    EXPECT_FALSE(write.is_in_flight());
    EXPECT_TRUE(write.is_pending());
    EXPECT_FALSE(write.get_completion_event().IsSet());
    EXPECT_EQ(capture.Lines().size(), 0u) << capture.Dump();
    // A refused transfer is not known to libusb, which says so to a cancel.
    EXPECT_EQ(ErrorCodeOf([&] { write.cancel(); }), LIBUSB_ERROR_NOT_FOUND);
}

// A cancel that fails while libusb still holds the transfer: the record must stay until its
// completion has run, however long that takes.
TEST_F(LibUsbTransferTest, TransferWhoseCancelFailedIsFreedOnlyAfterItsCompletion)
{
    auto transfer = std::make_unique<BulkReadTransfer>(m_device, kIn1, 512);
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    ASSERT_TRUE(transfer->submit());
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 1, static_cast<int>(kBoundMs)), 1);

    Fake().set_fault(m_camera, FAKEUSB_CALL_CANCEL_TRANSFER, LIBUSB_ERROR_NO_DEVICE);
    std::string text;
    EXPECT_EQ(ErrorCodeOf([&] { transfer->cancel(); }, &text), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(text, "Failed to cancel USB transfer");
    EXPECT_TRUE(transfer->is_in_flight());
    EXPECT_FALSE(transfer->wait_until_released(20));

    LogCapture capture;
    std::future<void> release = std::async(std::launch::async, [&transfer] { transfer.reset(); });
    // It waits in slices, warning after each, until libusb gives the record back.
    ASSERT_TRUE(capture.WaitFor(L"still held by libusb", std::chrono::milliseconds(kBoundMs), 2))
        << capture.Dump();
    EXPECT_EQ(release.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(Counters().transfers, 1);

    Fake().set_fault(m_camera, FAKEUSB_CALL_CANCEL_TRANSFER, 0);
    ASSERT_EQ(Fake().unplug(m_camera), 0);
    ASSERT_EQ(release.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    release.get();
    EXPECT_EQ(Counters().transfers, 0);
}

// Closing the device under a transfer libusb still holds cancels it: the handle is closed only after
// the transfer's completion.
TEST_F(LibUsbTransferTest, CloseCancelsTransfersLibusbStillHolds)
{
    BulkReadTransfer transfer(m_device, kIn1, 512);
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    ASSERT_TRUE(transfer.submit());
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 1, static_cast<int>(kBoundMs)), 1);

    m_device->close();
    EXPECT_TRUE(transfer.get_completion_event().IsSet());
    EXPECT_EQ(transfer.get_status(), LIBUSB_TRANSFER_CANCELLED);
    EXPECT_FALSE(transfer.is_in_flight());
    EXPECT_EQ(Counters().handles, 0);
}

TEST_F(LibUsbTransferTest, CloseAfterAFailedCancelWaitsForTheCompletion)
{
    BulkReadTransfer transfer(m_device, kIn1, 512);
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    ASSERT_TRUE(transfer.submit());
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 1, static_cast<int>(kBoundMs)), 1);
    Fake().set_fault(m_camera, FAKEUSB_CALL_CANCEL_TRANSFER, LIBUSB_ERROR_IO);
    EXPECT_EQ(ErrorCodeOf([&] { transfer.cancel(); }), LIBUSB_ERROR_IO);

    LogCapture capture;
    std::future<void> close = std::async(std::launch::async, [this] { m_device->close(); });
    ASSERT_TRUE(capture.WaitFor(L"waiting for 1 USB transfers held by libusb", std::chrono::milliseconds(kBoundMs)))
        << capture.Dump();
    EXPECT_EQ(Counters().handles, 1);

    Fake().set_fault(m_camera, FAKEUSB_CALL_CANCEL_TRANSFER, 0);
    ASSERT_EQ(Fake().unplug(m_camera), 0);
    ASSERT_EQ(close.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    close.get();
    EXPECT_EQ(transfer.get_status(), LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(Counters().handles, 0);
}

// Cancelling on an unplugged device may fail while the completion is still to be delivered; the
// transfer then counts as held until it has been.
TEST_F(LibUsbTransferTest, FailedCancelOnUnpluggedDeviceStillEndsInACompletion)
{
    Fake().set_cancel_fails_when_unplugged(1);
    auto transfer = std::make_unique<BulkReadTransfer>(m_device, kIn1, 512);
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    ASSERT_TRUE(transfer->submit());
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 1, static_cast<int>(kBoundMs)), 1);
    ASSERT_EQ(Fake().unplug(m_camera), 0);
    // The event thread may reap the unplugged transfer before the cancel: libusb then no longer
    // knows it (NOT_FOUND), or its completion has already cleared pending (no call at all).
    try {
        transfer->cancel();
    } catch (const Error& error) {
        EXPECT_TRUE(error.get_error_code() == LIBUSB_ERROR_NO_DEVICE ||
                    error.get_error_code() == LIBUSB_ERROR_NOT_FOUND)
            << error.get_error_code();
    }
    ASSERT_TRUE(WaitCompleted(*transfer));
    EXPECT_EQ(transfer->get_status(), LIBUSB_TRANSFER_NO_DEVICE);
    transfer.reset();
    EXPECT_EQ(Counters().transfers, 0);
}

TEST_F(LibUsbTransferTest, DestroyingAHeldTransferCancelsAndWaits)
{
    auto transfer = std::make_unique<BulkReadTransfer>(m_device, kIn1, 512);
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    ASSERT_TRUE(transfer->submit());
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 1, static_cast<int>(kBoundMs)), 1);
    LogCapture capture;
    transfer.reset();
    EXPECT_EQ(Counters().transfers, 0);
    EXPECT_EQ(capture.Count(L"still held by libusb"), 0u) << capture.Dump();
}

} // namespace
} // namespace Test
} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
