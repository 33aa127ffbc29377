// Tests of the platform USB device and its bulk endpoints against the fake libusb: opening and
// closing, endpoint lookup, the read ring and writes, time-outs, aborts, closing and unplugging while a
// call waits, and failed transfers.
#include "UsbDeviceTestSupport.h"

#include "OvrelPlatformUsb_LibUsbWrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace Ovrel {
namespace Platform {
namespace Usb {
namespace Test {
namespace {

using namespace std::chrono_literals;

// Exercises one device and one endpoint pair directly, with no transport above them. Each test
// opens both through the fixture and then steers the fake camera: it queues IN data, scripts the
// outcome of coming transfers, sets call faults or unplugs. The first read on an open endpoint
// queues a ring of four IN transfers, and a transfer goes back into the ring once its bytes are
// used up, so the submitted and queued counts tell what a read did. Tests that interrupt a call
// run it on another thread and wait until its transfers are queued. This constant is the time-out
// for calls meant to expire; kBoundMs limits those meant to finish.
constexpr u32 kShortMs = 30;

// A device opened on the fixture's camera, with its switches set before any endpoint is made.
class UsbEndpointTest : public UsbCameraTest {
protected:
    // With 1, a lost device or an expired time-out comes back as a result code; with 0, the same
    // condition is thrown as a ModuleError. The check is an EXPECT because an ASSERT cannot be
    // used in a function that returns a value.
    std::unique_ptr<Device_Linux> OpenPlatformDevice(int asResults = 1)
    {
        std::unique_ptr<Device_Linux> device(new Device_Linux());
        device->SetDisconnectAsIoResult(asResults);
        device->SetTimeoutAsIoResult(asResults);
        EXPECT_EQ(device->Open(MonikerOf(m_camera), 0), kIoResult_Success);
        return device;
    }

    // Endpoint pair 1 of the device, open.
    static std::unique_ptr<BulkEndpoint_Linux> OpenEndpoint(Device_Linux& device)
    {
        // The endpoint is built on a reference to the device, so the device must live longer. The
        // tests declare the device first, which destroys the endpoint first.
        std::unique_ptr<BulkEndpoint_Linux> endpoint(new BulkEndpoint_Linux(device));
        EXPECT_EQ(endpoint->Open(1), kIoResult_Success);
        return endpoint;
    }

    // Starts a read that waits for data (its transfers queued) on another thread.
    static std::future<EnumIoResult> StartRead(BulkEndpoint_Linux& endpoint, std::vector<u8>& buffer, u32& got,
                                               u32 timeoutMs = kInfiniteTimeout)
    {
        // Returns at once, perhaps before the read has queued anything, so callers wait for four
        // queued transfers before they interfere. The buffer and the count are captured by
        // reference: they must stay alive, and must not be looked at until the future is ready.
        return std::async(std::launch::async, [&endpoint, &buffer, &got, timeoutMs]() {
            return endpoint.Read(buffer.data(), static_cast<u32>(buffer.size()), &got, nullptr, timeoutMs);
        });
    }

    // Starts a write that the camera withholds, and waits until its transfer is queued.
    std::future<EnumIoResult> StartWithheldWrite(BulkEndpoint_Linux& endpoint, const std::vector<u8>& data, u32& sent)
    {
        // The outcome has to be scripted before the write starts, or the camera would simply
        // accept the data.
        EXPECT_EQ(Fake().script_transfer(m_camera, kOut1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
        // The data and the count are captured by reference, so the caller keeps both alive until
        // the write has ended.
        std::future<EnumIoResult> write = std::async(std::launch::async, [&endpoint, &data, &sent]() {
            return endpoint.Write(data.data(), static_cast<u32>(data.size()), &sent, nullptr, kInfiniteTimeout);
        });
        // Once this returns, the write is known to be pending, so whatever the caller does next
        // happens in the middle of it.
        EXPECT_EQ(Fake().wait_queued(m_camera, kOut1, 1, kBoundMs), 1);
        return write;
    }
};

// ---------------------------------------------------------------------------------------------
// Device

TEST_F(UsbEndpointTest, DeviceOpensFromItsMonikerAndClosesAgain)
{
    Device_Linux device;
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
    // A device that was never opened already counts as closed and disconnected, so a wait on
    // either event would end at once.
    EXPECT_TRUE(device.GetClosedEvent()->IsSet());
    EXPECT_TRUE(device.GetDisconnectedEvent()->IsSet());
    EXPECT_EQ(device.GetConnectionType(), 0u);

    DeviceMoniker_Linux moniker = MonikerOf(m_camera);
    moniker.SetSerialNumber("SN");
    EXPECT_EQ(device.Open(moniker, 0), kIoResult_Success);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(device.IsConnected());
    EXPECT_EQ(Counters().handles, 1);
    EXPECT_EQ(device.GetMoniker(), moniker);
    EXPECT_STREQ(device.GetMoniker().GetSerialNumber(), "SN");
    // Open keeps the moniker it was given: the serial number set above survives, and the
    // manufacturer stays null because no strings are read from the device.
    EXPECT_EQ(device.GetMoniker().GetManufacturer(), nullptr);
    EXPECT_EQ(device.GetAltSetting(), 0);

    // A second Open is refused by an exception and must leave the first opening as it was.
    EXPECT_EQ(ModuleErrorOf([&] { device.Open(moniker, 0); }), Universal::kGeneralError_AlreadyOpen);
    EXPECT_TRUE(device.IsOpen());

    device.Close();
    EXPECT_FALSE(device.IsOpen());
    EXPECT_TRUE(device.GetClosedEvent()->IsSet());
    EXPECT_TRUE(device.GetDisconnectedEvent()->IsSet());
    EXPECT_EQ(Counters().handles, 0);
    // Closing a closed device is allowed and changes nothing.
    device.Close();

    // A closed device opens again.
    EXPECT_EQ(device.Open(moniker, 0), kIoResult_Success);
    EXPECT_TRUE(device.IsConnected());
}

TEST_F(UsbEndpointTest, DeviceThatIsNotThereIsReportedAsDisconnected)
{
    struct Case {
        const char* name;
        int call;  // fake fault, or -1 for a moniker that names no device
        int fault;
    };
    // The three cases lose the device at successive stages: before it is found, while it is
    // opened, and after opening while the interface is claimed. The last one must also give back
    // the handle it already has.
    const Case cases[] = {
        {"no such address", -1, 0},
        {"gone while opening", FAKEUSB_CALL_OPEN, FAKEUSB_FAULT_UNPLUG},
        {"gone while claiming", FAKEUSB_CALL_CLAIM_INTERFACE, FAKEUSB_FAULT_UNPLUG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake().reset();
        m_camera = AddCamera();
        DeviceMoniker_Linux moniker = MonikerOf(m_camera);
        if (c.call < 0)
            moniker.SetDeviceAddress(static_cast<u8>(moniker.GetDeviceAddress() + 1));
        else
            ASSERT_EQ(Fake().set_fault(m_camera, c.call, c.fault), 0);

        LogCapture log;
        {
            // The device lives in an inner block, so the log and handle counts below also cover
            // what its destructor does.
            Device_Linux device;
            device.SetDisconnectAsIoResult(1);
            EXPECT_EQ(device.Open(moniker, 0), kIoResult_Disconnected);
            EXPECT_FALSE(device.IsOpen());
            // The event must be set after a failed Open too, or a caller waiting for the loss
            // would hang.
            EXPECT_TRUE(device.GetDisconnectedEvent()->IsSet());
        }
        // The device never counted as connected, so no loss is reported.
        EXPECT_EQ(log.Count(L"USB device disconnected."), 0u);
        EXPECT_EQ(Counters().handles, 0);
    }

    // Without the switch the same finding is thrown, logged with the place's lead.
    Fake().reset();
    m_camera = AddCamera();
    DeviceMoniker_Linux absent = MonikerOf(m_camera);
    absent.SetDeviceAddress(static_cast<u8>(absent.GetDeviceAddress() + 1));
    LogCapture log;
    Device_Linux device;
    std::string extra;
    // This device keeps its default switches, so the absence that was a result code above is now
    // an exception.
    EXPECT_EQ(ModuleErrorOf([&] { device.Open(absent, 0); }, &extra), Universal::kGeneralError_NotConnected);
    EXPECT_EQ(extra, "USB device.");
    EXPECT_EQ(log.Count(L"Could not find USB device"), 1u);
    EXPECT_FALSE(device.IsOpen());
}

TEST_F(UsbEndpointTest, OpenRefusedByLibUsbThrowsTheErrorWithItsLeadAndLeavesTheDeviceClosed)
{
    // The fault stays set for each later open until it is cleared with 0 further down.
    ASSERT_EQ(Fake().set_fault(m_camera, FAKEUSB_CALL_OPEN, LIBUSB_ERROR_ACCESS), 0);
    LogCapture log;
    Device_Linux device;
    device.SetDisconnectAsIoResult(1);
    // A refused access is not a lost device, so the libusb error is thrown even though the
    // disconnect switch is on.
    EXPECT_EQ(LibUsbErrorOf([&] { device.Open(MonikerOf(m_camera), 0); }), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(log.Count(L"Could not open USB device/interface: "), 1u);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(Counters().handles, 0);

    ASSERT_EQ(Fake().set_fault(m_camera, FAKEUSB_CALL_OPEN, 0), 0);
    // The same object is used again, which shows that the failed attempt left nothing behind that
    // blocks a new one.
    EXPECT_EQ(device.Open(MonikerOf(m_camera), 0), kIoResult_Success);
}

// ---------------------------------------------------------------------------------------------
// Endpoint lookup

TEST_F(UsbEndpointTest, EndpointLookupRefusesWhatIsNotAComplete2BulkPair)
{
    struct Case {
        const char* name;
        // Each entry holds the endpoint address, the transfer type and the maximum packet size. In
        // USB descriptors type 2 is bulk and type 3 is interrupt, and bit 7 of the address marks
        // the IN direction, so 0x01 and 0x81 form pair 1.
        std::vector<FakeUsbEndpoint> endpoints;
        u8 number;
        Universal::ModuleErrorId error;
        const char* extraText;
        const wchar_t* message; // logged with the error, or null
    };
    // The cases separate three kinds of refusal: the pair is missing or incomplete (not found), an
    // endpoint has the wrong type (invalid parameter), or its packet size cannot be used (out of
    // range).
    const Case cases[] = {
        {"endpoint 0", {{0x01, 2, 512}, {0x81, 2, 512}}, 0, Universal::kGeneralError_InvalidParameter,
         "Invalid USB endpoint type.", L"Endpoint 0 must be control."},
        {"IN without OUT", {{0x81, 2, 512}}, 1, Universal::kGeneralError_NotFound, "USB endpoint 1 not found.",
         nullptr},
        {"no such number", {{0x01, 2, 512}, {0x81, 2, 512}}, 2, Universal::kGeneralError_NotFound,
         "USB endpoint 2 not found.", nullptr},
        {"interrupt endpoint", {{0x01, 2, 512}, {0x81, 3, 64}}, 1, Universal::kGeneralError_InvalidParameter,
         "Invalid USB endpoint type.", nullptr},
        {"IN packet size zero", {{0x01, 2, 512}, {0x81, 2, 0}}, 1, Universal::kGeneralError_OutOfRange,
         "USB endpoint 1 IN maximum packet size is zero.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake().reset();
        FakeUsbCamera camera;
        fakeusb_camera_defaults(&camera);
        // Replaces the default endpoints by those of the case, so a single entry leaves the camera
        // with only half a pair.
        camera.endpoint_count = static_cast<int>(c.endpoints.size());
        for (std::size_t i = 0; i < c.endpoints.size(); ++i)
            camera.endpoints[i] = c.endpoints[i];
        m_camera = Fake().add_camera(&camera, 1);
        ASSERT_GT(m_camera, 0);

        LogCapture log;
        // The device itself opens in every case; the endpoints are judged only when one of them is
        // opened.
        std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
        BulkEndpoint_Linux endpoint(*device);
        std::string extra;
        EXPECT_EQ(ModuleErrorOf([&] { endpoint.Open(c.number); }, &extra), c.error);
        EXPECT_EQ(extra, c.extraText);
        // A null message means only that the case does not check the log.
        if (c.message != nullptr) {
            EXPECT_EQ(log.Count(c.message), 1u);
        }
        // A failed Open leaves the endpoint closed with its closed event set, so nobody can block
        // on it.
        EXPECT_FALSE(endpoint.IsOpen());
        EXPECT_TRUE(endpoint.GetClosedEvent()->IsSet());
    }
}

TEST_F(UsbEndpointTest, EndpointOpensAndTellsTheBusSpeedByItsPacketSize)
{
    struct Case {
        u16 packetSize;
        const wchar_t* line;
    };
    // USB fixes the bulk packet size by speed: 512 bytes at high speed and 1024 at SuperSpeed, so
    // the size alone tells the two apart.
    const Case cases[] = {{512, L"Opening endpoint 1 with USB 2.0"},
                          {1024, L"Opening endpoint 1 with USB 3.0 superspeed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packetSize);
        Fake().reset();
        FakeUsbCamera camera;
        fakeusb_camera_defaults(&camera);
        // Both halves of the pair get the same size, as they would on a real bus running at one
        // speed.
        camera.endpoints[0].max_packet_size = c.packetSize;
        camera.endpoints[1].max_packet_size = c.packetSize;
        m_camera = Fake().add_camera(&camera, 1);

        LogCapture log;
        std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
        BulkEndpoint_Linux endpoint(*device);
        EXPECT_FALSE(endpoint.IsOpen());
        // Before opening, the address is the placeholder 0x7F; afterwards it is that of the OUT
        // half, 0x01.
        EXPECT_EQ(endpoint.GetEndpointAddress(), 0x7F);
        EXPECT_EQ(endpoint.Open(1), kIoResult_Success);
        EXPECT_EQ(log.Count(c.line), 1u);
        EXPECT_TRUE(endpoint.IsOpen());
        EXPECT_TRUE(endpoint.IsConnected());
        EXPECT_EQ(endpoint.GetEndpointAddress(), kOut1);
        // Compares pointers: the endpoint hands out the device's own event, so one loss wakes
        // waiters on either object.
        EXPECT_EQ(endpoint.GetDisconnectedEvent(), device->GetDisconnectedEvent());
        EXPECT_EQ(endpoint.IsBulkEndpoint(), 1);
        EXPECT_EQ(ModuleErrorOf([&] { endpoint.Open(1); }), Universal::kGeneralError_AlreadyOpen);

        endpoint.Close();
        EXPECT_FALSE(endpoint.IsOpen());
        EXPECT_EQ(endpoint.Open(1), kIoResult_Success);
    }
}

TEST_F(UsbEndpointTest, ReadsAndWritesOnAClosedEndpointOrDeviceAnswerClosed)
{
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    BulkEndpoint_Linux endpoint(*device);
    u8 byte = 0;
    // Starts at 7, so the zero checked below must have been written by the refused read.
    u32 count = 7;
    EXPECT_EQ(endpoint.Read(&byte, 1, &count, nullptr, 0), kIoResult_Closed);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(endpoint.Write(&byte, 1, &count, nullptr, 0), kIoResult_Closed);

    ASSERT_EQ(endpoint.Open(1), kIoResult_Success);
    // A null buffer is a caller's mistake and is thrown, while a closed endpoint is an ordinary
    // result code.
    EXPECT_EQ(ModuleErrorOf([&] { endpoint.Read(nullptr, 1, &count, nullptr, 0); }),
              Universal::kGeneralError_InvalidParameter);
    EXPECT_EQ(ModuleErrorOf([&] { endpoint.Write(nullptr, 1, &count, nullptr, 0); }),
              Universal::kGeneralError_InvalidParameter);

    // Only the device is closed here; the endpoint has to notice it without a Close of its own.
    device->Close();
    EXPECT_FALSE(endpoint.IsOpen());
    EXPECT_EQ(endpoint.Read(&byte, 1, &count, nullptr, 0), kIoResult_Closed);
    EXPECT_EQ(endpoint.Write(&byte, 1, &count, nullptr, 0), kIoResult_Closed);
}

// ---------------------------------------------------------------------------------------------
// Reads

TEST_F(UsbEndpointTest, PartOfATransferThatDoesNotFitIsServedByTheNextRead)
{
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    const std::vector<u8> sent = Pattern(100);
    // Queued before any read exists; the fake holds the bytes until a transfer asks for them.
    QueueIn(m_camera, kIn1, sent);

    std::vector<u8> received(100);
    u32 got = 0;
    EXPECT_EQ(endpoint->Read(received.data(), 16, &got, nullptr, kBoundMs), kIoResult_Success);
    EXPECT_EQ(got, 16u);
    // The first read queued four transfers. It took 16 of the 100 bytes, so the first transfer
    // still holds 84 and cannot be queued again yet.
    EXPECT_EQ(StatsOf(m_camera, kIn1).submitted, 4); // the transfer still holds 84 bytes

    // A time-out of 0 is enough because the 84 bytes are already on the host; nothing has to be
    // waited for.
    EXPECT_EQ(endpoint->Read(received.data() + 16, 84, &got, nullptr, 0), kIoResult_Success);
    EXPECT_EQ(got, 84u);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(StatsOf(m_camera, kIn1).submitted, 5); // emptied, so requeued
    // With the emptied transfer back, the ring is whole again.
    EXPECT_EQ(StatsOf(m_camera, kIn1).queued, 4);
}

TEST_F(UsbEndpointTest, ReadTakesShortTransfersInRingOrderUntilTheBufferIsFull)
{
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    // Six transfers' worth: more than the ring holds, so the read requeues as it goes.
    std::vector<u8> sent;
    for (int i = 0; i < 6; ++i) {
        // The parts are 100 to 105 bytes long, 615 in all, and each is shorter than a packet, so
        // each ends a transfer of its own. The different first bytes (0, 7, 14 and so on) make
        // parts taken out of order show up.
        const std::vector<u8> part = Pattern(100 + i, static_cast<u8>(i * 7));
        QueueIn(m_camera, kIn1, part);
        sent.insert(sent.end(), part.begin(), part.end());
    }
    std::vector<u8> received(sent.size());
    u32 got = 0;
    // The request is for exactly 615 bytes, so success means that a short transfer did not end the
    // read early; only the full buffer did.
    EXPECT_EQ(endpoint->Read(received.data(), static_cast<u32>(received.size()), &got, nullptr, kBoundMs),
              kIoResult_Success);
    EXPECT_EQ(got, sent.size());
    EXPECT_EQ(received, sent);
}

TEST_F(UsbEndpointTest, ZeroLengthTransferEndsAReadWithWhatItHas)
{
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    std::vector<u8> received(2000);
    // Starts at 99, so the zero below shows that the read itself set the count.
    u32 got = 99;

    // No bytes at all, which the camera sends as a zero-length packet. The read ends with success
    // and a count of 0 instead of waiting for its 2000 bytes.
    QueueIn(m_camera, kIn1, {});
    EXPECT_EQ(endpoint->Read(received.data(), 2000, &got, nullptr, kBoundMs), kIoResult_Success);
    EXPECT_EQ(got, 0u);

    // A full packet, then the zero-length packet that ends the device's write.
    const std::vector<u8> sent = Pattern(512, 3);
    QueueIn(m_camera, kIn1, sent, FAKEUSB_IN_ZLP);
    // The 512 bytes fill a packet exactly, so they do not end the read; the zero-length packet
    // after them does. Without it, the read would wait for the other 1488 bytes until its
    // time-out.
    EXPECT_EQ(endpoint->Read(received.data(), 2000, &got, nullptr, kBoundMs), kIoResult_Success);
    ASSERT_EQ(got, 512u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received.begin()));
}

TEST_F(UsbEndpointTest, ReadThatRunsOutOfTimeKeepsWhatArrivedAndLosesNothingLater)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    const std::vector<u8> first = Pattern(100);
    QueueIn(m_camera, kIn1, first);

    std::vector<u8> received(1000);
    u32 got = 0;
    const auto start = std::chrono::steady_clock::now();
    // Asks for 1000 bytes when only 100 will come, so the time-out is certain to decide the
    // result.
    EXPECT_EQ(endpoint->Read(received.data(), 1000, &got, nullptr, kShortMs), kIoResult_Timeout);
    // Allows 5 ms of slack, so an early timer tick, at 25 ms or later, still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortMs - 5));
    // A timed-out read still reports and delivers the bytes it got; the caller must look at the
    // count as well as the result.
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), received.begin()));
    EXPECT_EQ(log.Count(L"USB timeout."), 1u);
    // The time-out cancels nothing: all four transfers stay queued, so data that arrives between
    // two reads has somewhere to go.
    EXPECT_EQ(StatsOf(m_camera, kIn1).queued, 4);

    const std::vector<u8> later = Pattern(50, 200);
    QueueIn(m_camera, kIn1, later);
    EXPECT_EQ(endpoint->Read(received.data(), 50, &got, nullptr, kBoundMs), kIoResult_Success);
    EXPECT_EQ(got, 50u);
    EXPECT_TRUE(std::equal(later.begin(), later.end(), received.begin()));
}

// The time-out bounds the whole read, not each wait for the next transfer: data that trickles in
// faster than the time-out does not keep the read going past it.
TEST_F(UsbEndpointTest, ReadOfTricklingDataEndsAtItsTimeOutWithWhatArrived)
{
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    // Pieces come every 15 ms, well within 50 ms. A time-out that began anew with each transfer
    // would therefore not expire while the pieces keep coming.
    constexpr u32 kTimeoutMs = 50;
    constexpr std::size_t kPiece = 10; // short packets: each one ends its transfer
    std::atomic<bool> readDone{false};
    // Written by the feeder thread alone and read here only after the join, so it needs no lock.
    std::vector<u8> fed;
    std::thread feeder([&] {
        // Pieces 15 ms apart, for as long as the read runs (and far longer than its time-out).
        for (int i = 0; i < 200 && !readDone.load(); ++i) {
            // The first byte moves on by 10 with each piece and wraps at 256, so the whole stream
            // is one running count and a gap or a swap would show.
            const std::vector<u8> piece = Pattern(kPiece, static_cast<u8>(i * kPiece));
            QueueIn(m_camera, kIn1, piece);
            fed.insert(fed.end(), piece.begin(), piece.end());
            std::this_thread::sleep_for(15ms);
        }
    });

    // The feeder sends at most 200 pieces of 10 bytes, 2000 in all, so this buffer cannot fill up
    // and only the time-out can end the read.
    std::vector<u8> received(4096);
    u32 got = 0;
    const auto start = std::chrono::steady_clock::now();
    const EnumIoResult result = endpoint->Read(received.data(), static_cast<u32>(received.size()), &got, nullptr,
                                               kTimeoutMs);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Set before the join, so the feeder stops after its current piece instead of running through
    // all 200.
    readDone = true;
    feeder.join();

    EXPECT_EQ(result, kIoResult_Timeout);
    EXPECT_GE(elapsed.count(), kTimeoutMs - 5);
    // Generous for loaded machines, yet far below the 3 s that the pieces keep coming for.
    EXPECT_LT(elapsed.count(), kTimeoutMs + 400) << "ms";
    ASSERT_GT(got, 0u);
    // The received bytes must be a prefix of what was fed. The feeder may have sent more by the
    // time it stops, so the two lengths need not match.
    ASSERT_LE(got, fed.size());
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + got, fed.begin()));

    // What came after the time-out waits for the next read.
    const u32 rest = static_cast<u32>(fed.size() - got);
    u32 later = 0;
    EXPECT_EQ(endpoint->Read(received.data(), rest, &later, nullptr, kBoundMs), kIoResult_Success);
    EXPECT_EQ(later, rest);
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + later, fed.begin() + got));
}

TEST_F(UsbEndpointTest, TimeOutWithoutTheSwitchIsThrown)
{
    // With 0, both switches are off, so expired time-outs are thrown.
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice(0);
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    LogCapture log;
    u8 byte = 0;
    u32 got = 0;
    std::string extra;
    EXPECT_EQ(ModuleErrorOf([&] { endpoint->Read(&byte, 1, &got, nullptr, kShortMs); }, &extra),
              Universal::kGeneralError_Timeout);
    // The exception's text is the same for both directions; the log line is what names the read or
    // the write.
    EXPECT_EQ(extra, "USB timeout.");
    EXPECT_EQ(log.Count(L"USB read timeout."), 1u);

    // Left alone, the camera would accept the write at once, so it is withheld to let the time-out
    // expire.
    ASSERT_EQ(Fake().script_transfer(m_camera, kOut1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    EXPECT_EQ(ModuleErrorOf([&] { endpoint->Write(&byte, 1, &got, nullptr, kShortMs); }),
              Universal::kGeneralError_Timeout);
    EXPECT_EQ(log.Count(L"USB write timeout."), 1u);
}

TEST_F(UsbEndpointTest, BurstSwitchSetsTheTransferSizeWhenTheReadsAreQueued)
{
    struct Case {
        bool burst;
        int length;
    };
    // Without burst a transfer asks for one 512-byte packet, with burst for 1048576 bytes (1024
    // times 1024).
    for (const Case c : {Case{false, 512}, Case{true, 1048576}}) {
        SCOPED_TRACE(c.burst);
        std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
        std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
        // The endpoint is open, but its ring is queued only by the first read, so the switch still
        // takes effect here.
        endpoint->SetBurstIn(c.burst);
        QueueIn(m_camera, kIn1, Pattern(10));
        std::vector<u8> received(10);
        u32 got = 0;
        EXPECT_EQ(endpoint->Read(received.data(), 10, &got, nullptr, kBoundMs), kIoResult_Success);
        EXPECT_EQ(StatsOf(m_camera, kIn1).last_length, c.length);

        // Switching while the reads are queued changes nothing until the endpoint opens again.
        endpoint->SetBurstIn(!c.burst);
        // The second read empties a transfer and queues it again. That resubmission still has the
        // old length, although the switch has changed in the meantime.
        QueueIn(m_camera, kIn1, Pattern(10));
        EXPECT_EQ(endpoint->Read(received.data(), 10, &got, nullptr, kBoundMs), kIoResult_Success);
        EXPECT_EQ(StatsOf(m_camera, kIn1).last_length, c.length);
    }
}

TEST_F(UsbEndpointTest, SignalledAbortObjectEndsAReadOrWrite)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    EventCondition_Cpp idle;
    EventCondition_Cpp abort;
    abort.Set();
    // The signalled event comes second, after one that is never set, so the endpoint has to watch
    // the whole list and not just its first entry.
    const WaitObjectList aborts{&idle, &abort};
    u8 byte = 0;
    u32 count = 0;
    // The event is set before the call, so the read ends at once, long before its time-out.
    EXPECT_EQ(endpoint->Read(&byte, 1, &count, &aborts, kBoundMs), kIoResult_Aborted);
    EXPECT_EQ(log.Count(L"USB read aborted."), 1u);

    ASSERT_EQ(Fake().script_transfer(m_camera, kOut1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    // The same list is used again: the abort event is still set, so one signal ends this call too.
    EXPECT_EQ(endpoint->Write(&byte, 1, &count, &aborts, kBoundMs), kIoResult_Aborted);
    EXPECT_EQ(log.Count(L"USB write aborted."), 1u);
    EXPECT_EQ(StatsOf(m_camera, kOut1).queued, 0); // the withheld transfer was cancelled
}

TEST_F(UsbEndpointTest, ClosingTheEndpointWakesAWaitingReadAndDiscardsWhatTheTransfersHold)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    QueueIn(m_camera, kIn1, Pattern(100));
    std::vector<u8> buffer(16);
    u32 got = 0;
    // Leaves 84 of the 100 bytes in the first transfer, so that transfer is not back in the ring
    // when the next read starts.
    ASSERT_EQ(endpoint->Read(buffer.data(), 16, &got, nullptr, kBoundMs), kIoResult_Success);
    QueueIn(m_camera, kIn1, Pattern(30)); // completes the ring's second transfer

    // Takes the rest of the first transfer and the second one, then waits on the third.
    std::vector<u8> large(1000);
    std::future<EnumIoResult> read = StartRead(*endpoint, large, got);
    // Two transfers hold data at this point, so only two are queued. The count reaches 4 again
    // only when the read has emptied both and queued them anew, which proves that it is now
    // waiting.
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 4, kBoundMs), 4);
    endpoint->Close();
    ASSERT_TRUE(Finishes(read));
    EXPECT_EQ(read.get(), kIoResult_Closed);
    // The closed read still reports what it took: 84 bytes left in the first transfer plus 30 from
    // the second, 114 in all.
    EXPECT_EQ(got, 84u + 30u);
    EXPECT_EQ(log.Count(L"USB closed during read."), 1u);
    EXPECT_FALSE(endpoint->IsOpen());
    // Close cancels the waiting transfers, so none is left on the camera's side.
    EXPECT_EQ(StatsOf(m_camera, kIn1).queued, 0);
}

TEST_F(UsbEndpointTest, ClosingTheEndpointDiscardsUnreadBytes)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    QueueIn(m_camera, kIn1, Pattern(100));
    std::vector<u8> buffer(16);
    u32 got = 0;
    ASSERT_EQ(endpoint->Read(buffer.data(), 16, &got, nullptr, kBoundMs), kIoResult_Success);
    endpoint->Close();
    // Of the 100 received bytes, 16 were read; the other 84 are dropped, and the log line says how
    // many.
    EXPECT_EQ(log.Count(L"Discarding 84 received bytes from USB endpoint."), 1u);

    // Opened again, the endpoint starts with a fresh ring.
    ASSERT_EQ(endpoint->Open(1), kIoResult_Success);
    const std::vector<u8> sent = Pattern(20, 9);
    QueueIn(m_camera, kIn1, sent);
    buffer.resize(20);
    // Asks for exactly the 20 new bytes. If any of the 84 dropped ones had survived, they would
    // come first and the comparison would fail.
    EXPECT_EQ(endpoint->Read(buffer.data(), 20, &got, nullptr, kBoundMs), kIoResult_Success);
    EXPECT_EQ(buffer, sent);
}

TEST_F(UsbEndpointTest, ClosingTheDeviceWakesAWaitingRead)
{
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    std::vector<u8> buffer(10);
    u32 got = 0;
    std::future<EnumIoResult> read = StartRead(*endpoint, buffer, got);
    // All four transfers are queued and no data is there, so the read is known to be waiting.
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 4, kBoundMs), 4);
    device->Close();
    ASSERT_TRUE(Finishes(read));
    // The waiting read gets the same answer as if its own endpoint had been closed, not a
    // disconnect.
    EXPECT_EQ(read.get(), kIoResult_Closed);
    // Closing the device also ends the endpoint's transfers, although the endpoint object still
    // exists.
    EXPECT_EQ(Counters().transfers_in_flight, 0);
}

TEST_F(UsbEndpointTest, UnplugDuringAReadReportsTheLossOnceAndEveryLaterCallAnswersDisconnected)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    std::vector<u8> buffer(10);
    u32 got = 0;
    std::future<EnumIoResult> read = StartRead(*endpoint, buffer, got);
    ASSERT_EQ(Fake().wait_queued(m_camera, kIn1, 4, kBoundMs), 4);
    ASSERT_EQ(Fake().unplug(m_camera), 0);
    ASSERT_TRUE(Finishes(read));
    EXPECT_EQ(read.get(), kIoResult_Disconnected);
    // An unplug ends the connection but not the opening: the device stays open until someone
    // closes it, so IsOpen alone does not show that the camera is there.
    EXPECT_TRUE(device->IsOpen());
    EXPECT_FALSE(device->IsConnected());
    EXPECT_FALSE(endpoint->IsConnected());

    // Runs twice to show that the answer stays the same and that repeated calls do not log the
    // loss again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(endpoint->Read(buffer.data(), 10, &got, nullptr, kBoundMs), kIoResult_Disconnected);
        EXPECT_EQ(endpoint->Write(buffer.data(), 10, &got, nullptr, kBoundMs), kIoResult_Disconnected);
    }
    // Five calls have met the loss by now, the waiting read and four later ones, yet it is logged
    // once.
    EXPECT_EQ(log.Count(L"USB device disconnected."), 1u);

    // Without the switch the same state is thrown.
    device->SetDisconnectAsIoResult(0);
    // The switch is looked at on each call, so changing it on an open device affects the very next
    // read.
    EXPECT_EQ(ModuleErrorOf([&] { endpoint->Read(buffer.data(), 10, &got, nullptr, 0); }),
              Universal::kGeneralError_NotConnected);
}

// A read transfer that fails ends the read with the failure instead of passing for a zero-length
// transfer (which would end the read with nothing and let the caller read again at once, forever).
// Stalls are looked at apart (UsbStallTest.cpp).
TEST_F(UsbEndpointTest, FailedReadTransferThrowsItsErrorAndIsNotRequeued)
{
    struct Case {
        const char* name;
        libusb_transfer_status status;
        int code;
    };
    // Pairs the status that libusb puts on a finished transfer with the error code that the read
    // must throw for it.
    const Case cases[] = {
        {"error", LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO},
        {"overflow", LIBUSB_TRANSFER_OVERFLOW, LIBUSB_ERROR_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake().reset();
        m_camera = AddCamera();
        LogCapture log;
        std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
        std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
        // The ring's first transfer brings a full packet; the others fail.
        ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_FULL, 0), 0);
        // Three failures after the one full packet script the whole ring of four. The fifth
        // transfer, the first one's requeue, has no script and simply waits.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_STATUS, c.status), 0);
        const std::vector<u8> sent = Pattern(512);
        QueueIn(m_camera, kIn1, sent);

        // Larger than the 512 bytes that arrive, so the read has to go on to the second transfer
        // and meet the failure.
        std::vector<u8> buffer(1000);
        u32 got = 0;
        EXPECT_EQ(LibUsbErrorOf([&] { endpoint->Read(buffer.data(), 1000, &got, nullptr, kBoundMs); }), c.code);
        // The bytes that came before the failure are delivered and counted even though the call
        // throws.
        EXPECT_EQ(got, 512u);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
        EXPECT_EQ(log.Count(L"Asynchronous USB read failed"), 1u);
        const long long submitted = StatsOf(m_camera, kIn1).submitted;
        EXPECT_EQ(submitted, 5); // the ring and the first transfer's requeue

        // The endpoint stays failed until it is opened anew.
        EXPECT_EQ(LibUsbErrorOf([&] { endpoint->Read(buffer.data(), 1000, &got, nullptr, kBoundMs); }), c.code);
        // The repeated read throws at once with nothing read, and the unchanged submitted count
        // shows that it queued no transfer.
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(StatsOf(m_camera, kIn1).submitted, submitted);
        // These failures concern the endpoint only and must not be taken for a lost device.
        EXPECT_TRUE(device->IsConnected());
    }
}

TEST_F(UsbEndpointTest, ReadTransferEndedByALostDeviceAnswersDisconnected)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    // The camera stays on the bus; a single transfer that ends with this status is enough to count
    // the device as lost.
    ASSERT_EQ(Fake().script_transfer(m_camera, kIn1, FAKEUSB_OUTCOME_STATUS, LIBUSB_TRANSFER_NO_DEVICE), 0);
    u8 byte = 0;
    u32 got = 0;
    // In contrast to the failures above, this status obeys the disconnect switch and comes back as
    // a result code.
    EXPECT_EQ(endpoint->Read(&byte, 1, &got, nullptr, kBoundMs), kIoResult_Disconnected);
    EXPECT_EQ(log.Count(L"USB device disconnected."), 1u);
    EXPECT_FALSE(device->IsConnected());
}

// ---------------------------------------------------------------------------------------------
// Writes

TEST_F(UsbEndpointTest, WriteSendsTheWholeBlockInOneTransfer)
{
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    // Longer than five packets of 512 bytes (2560), so the single submission counted below shows
    // that the endpoint does not split the block itself.
    const std::vector<u8> sent = Pattern(3000, 1);
    u32 written = 0;
    EXPECT_EQ(endpoint->Write(sent.data(), static_cast<u32>(sent.size()), &written, nullptr, kBoundMs),
              kIoResult_Success);
    EXPECT_EQ(written, sent.size());
    EXPECT_EQ(StatsOf(m_camera, kOut1).submitted, 1);
    std::vector<u8> arrived(sent.size());
    EXPECT_EQ(Fake().read_out(m_camera, kOut1, arrived.data(), arrived.size(), kBoundMs), 3000);
    EXPECT_EQ(arrived, sent);
    // A write of no bytes succeeds, and the pointer for the count may be null.
    EXPECT_EQ(endpoint->Write(sent.data(), 0, nullptr, nullptr, kBoundMs), kIoResult_Success);
}

TEST_F(UsbEndpointTest, ShortWriteOnALiveDeviceThrows)
{
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    // The camera takes 10 of the 20 bytes and ends the transfer as if it were complete.
    ASSERT_EQ(Fake().script_transfer(m_camera, kOut1, FAKEUSB_OUTCOME_SHORT, 10), 0);
    LogCapture log;
    const std::vector<u8> data = Pattern(20);
    u32 written = 0;
    std::string extra;
    EXPECT_EQ(ModuleErrorOf([&] { endpoint->Write(data.data(), 20, &written, nullptr, kBoundMs); }, &extra),
              Universal::kGeneralError_UnexpectedResult);
    EXPECT_EQ(extra, "USB write incomplete.");
    // Set before the exception leaves, so the caller can tell how far the write got.
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(log.Count(L"WritePipe() wrote 10 of 20 bytes."), 1u);
}

TEST_F(UsbEndpointTest, WriteThatTimesOutIsCancelled)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    ASSERT_EQ(Fake().script_transfer(m_camera, kOut1, FAKEUSB_OUTCOME_WITHHOLD, 0), 0);
    const std::vector<u8> data = Pattern(20);
    // Starts at 5, so the zero below must come from the timed-out write.
    u32 written = 5;
    EXPECT_EQ(endpoint->Write(data.data(), 20, &written, nullptr, kShortMs), kIoResult_Timeout);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(log.Count(L"USB timeout."), 1u);
    // The transfer is cancelled before Write returns, so the camera cannot take the data later,
    // when the caller may have reused its buffer.
    EXPECT_EQ(StatsOf(m_camera, kOut1).queued, 0);
    // The script covered one transfer only, and the time-out did no lasting harm to the endpoint,
    // so the same write now succeeds.
    EXPECT_EQ(endpoint->Write(data.data(), 20, &written, nullptr, kBoundMs), kIoResult_Success);
}

TEST_F(UsbEndpointTest, ClosingTheEndpointWakesAWaitingWrite)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    const std::vector<u8> data = Pattern(20);
    u32 written = 0;
    std::future<EnumIoResult> write = StartWithheldWrite(*endpoint, data, written);
    // The write has no time-out of its own, so only this Close can end it.
    endpoint->Close();
    ASSERT_TRUE(Finishes(write));
    EXPECT_EQ(write.get(), kIoResult_Closed);
    EXPECT_EQ(log.Count(L"USB closed during write."), 1u);
}

// An unplug under a write is a lost device, not a short write.
TEST_F(UsbEndpointTest, UnplugDuringAWriteAnswersDisconnected)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    const std::vector<u8> data = Pattern(20);
    // Starts at 7, so the zero below shows that the interrupted write set the count.
    u32 written = 7;
    std::future<EnumIoResult> write = StartWithheldWrite(*endpoint, data, written);
    ASSERT_EQ(Fake().unplug(m_camera), 0);
    ASSERT_TRUE(Finishes(write));
    EXPECT_EQ(write.get(), kIoResult_Disconnected);
    EXPECT_EQ(written, 0u);
    // The transfer ended with fewer bytes than asked for, so the loss has to be recognised before
    // the check for a short write.
    EXPECT_EQ(log.Count(L"USB write incomplete."), 0u);
    EXPECT_EQ(log.Count(L"USB device disconnected."), 1u);
    EXPECT_FALSE(device->IsConnected());
    // A later write is refused with the same answer, although the endpoint is still open.
    EXPECT_EQ(endpoint->Write(data.data(), 20, &written, nullptr, kBoundMs), kIoResult_Disconnected);
}

// The destructor waits for a write in progress to leave before the endpoint's members go.
TEST_F(UsbEndpointTest, DestroyingTheEndpointWaitsForAWriteInProgress)
{
    LogCapture log;
    std::unique_ptr<Device_Linux> device = OpenPlatformDevice();
    std::unique_ptr<BulkEndpoint_Linux> endpoint = OpenEndpoint(*device);
    const std::vector<u8> data = Pattern(20);
    u32 written = 0;
    std::future<EnumIoResult> write = StartWithheldWrite(*endpoint, data, written);
    // Destroys the endpoint on this thread while the other one is still inside Write.
    endpoint.reset();
    // The write has logged its end before the destructor returned.
    EXPECT_EQ(log.Count(L"USB closed during write."), 1u);
    ASSERT_TRUE(Finishes(write));
    EXPECT_EQ(write.get(), kIoResult_Closed);
}

} // namespace
} // namespace Test
} // namespace Usb
} // namespace Platform
} // namespace Ovrel
