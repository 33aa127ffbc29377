// Tests of the TCP transport device and of opening its pipes: device states and the lost-device
// callback, the default pipe, pipe ids that are no port, refused and timed-out connects, keep-alive.
#include "VyxTransport_Tcp.h"

#include "LogCapture.h"
#include "TcpTestSupport.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;
using Transport::PipeInterface;
using Transport::TcpDevice;

// CreatePipe returns a bare pointer that the caller has to delete. Tests declare the pipe after
// its device, so the pipe is destroyed first.
std::unique_ptr<PipeInterface> MakePipe(TcpDevice& device, u32 id = Transport::kDefaultPipeId)
{
    return std::unique_ptr<PipeInterface>(device.CreatePipe(id));
}

// ---------------------------------------------------------------------------------------------
// Device states and the lost-device callback

TEST(TcpDeviceTest, OpensWithoutContactingTheCamera)
{
    // Nothing listens: the device opens all the same, and the first pipe meets the refusal.
    RawListener silent(0, false);
    TcpDevice device(silent.Moniker());
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
    // Both events are set before the first Open, so a wait on either returns at once for a device
    // that was never opened.
    EXPECT_TRUE(device.GetClosedEvent()->IsSet());
    EXPECT_TRUE(device.GetDisconnectedEvent()->IsSet());
    EXPECT_EQ(device.GetConnectionType(), Transport::kConnectionType_Tcp);
    EXPECT_TRUE(device.GetMoniker() == silent.Moniker());

    // Open succeeds without a listener because no socket is involved yet. IsConnected therefore
    // means that no loss has been noticed, not that a camera has answered.
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(device.IsConnected());

    auto pipe = MakePipe(device);
    EXPECT_EQ(pipe->Open(), Platform::kIoResult_Disconnected);

    device.Close();
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
}

TEST(TcpDeviceTest, ClosingAnOpenDeviceCallsTheCallbackOnceOnTheNotifyThread)
{
    LostCounter lost;
    // The listener is a temporary and gone after this line. Only its moniker is needed, since no
    // pipe is opened in this test.
    TcpDevice device(RawListener().Moniker());
    device.SetNotify(lost.Callback());
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    device.Close();
    // Checked without waiting: Close must not return before the callback has run, although that
    // happens on another thread.
    EXPECT_EQ(lost.Count(), 1);
    EXPECT_NE(lost.LastThread(), std::this_thread::get_id());
    device.Close();
    EXPECT_EQ(lost.Count(), 1);

    // Reopened, lost, then closed: only the loss is reported.
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    // Setting the event by hand plays the part of a pipe that finds the camera gone. The count
    // goes from 1, left by the first Close, to 2.
    device.GetDisconnectedEvent()->Set();
    ASSERT_TRUE(lost.WaitFor(2));
    // Lost and closed are separate states: a lost device stays open until Close is called, and
    // that Close reports nothing more.
    EXPECT_TRUE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
    device.Close();
    EXPECT_EQ(lost.Count(), 2);
}

TEST(TcpDeviceTest, CreatePipeGivesTheDefaultPortAndOnlyWarnsOnAClosedDevice)
{
    LogCapture log;
    TcpDevice device(Transport::DeviceMoniker(Transport::TcpMoniker("cam", "host", 0x0A000005u, 7381, 0)));

    // On a closed device the call still returns a usable pipe object and only logs a warning, so
    // callers cannot take a non-null pipe as a sign of an open device.
    auto closedPipe = MakePipe(device);
    ASSERT_NE(closedPipe, nullptr);
    // The default pipe id is replaced by the moniker's port when the pipe is made, so GetPipeId
    // answers 7381 even before Open.
    EXPECT_EQ(closedPipe->GetPipeId(), 7381u);
    EXPECT_EQ(closedPipe->GetDevice(), &device);
    EXPECT_FALSE(closedPipe->IsOpen());
    EXPECT_TRUE(closedPipe->Flush());
    EXPECT_EQ(log.Count(L"CreatePipe invoked on a closed device"), 1u) << log.Dump();

    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    auto other = MakePipe(device, 7382);
    EXPECT_EQ(other->GetPipeId(), 7382u);
    auto big = MakePipe(device, 70000); // accepted here, refused by Open
    EXPECT_EQ(big->GetPipeId(), 70000u);
    // Still 1: the pipes 7382 and 70000 were made on an open device and added no warning.
    EXPECT_EQ(log.Count(L"CreatePipe invoked on a closed device"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Opening pipes

TEST(TcpPipeOpenTest, PipeIdsAbove65535AreNoPort)
{
    TcpDevice device(RawListener().Moniker());
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    // 65536 is the first id that does not fit into 16 bits. Cut down to a port it would silently
    // become 0.
    auto pipe = MakePipe(device, 65536);
    try {
        // A bad id is thrown as an error, not returned as an I/O result, so the line after this
        // one is reached only when the check is missing.
        pipe->Open();
        ADD_FAILURE() << "no error thrown";
    } catch (const Universal::ModuleError& error) {
        EXPECT_EQ(error.GetModuleErrorId(), Universal::kGeneralError_OutOfRange);
        EXPECT_STREQ(error.GetExtraText().CStr(), L"Unable to cast pipeId to a valid port number");
    }
    EXPECT_FALSE(pipe->IsOpen());
    // The wrong id is the caller's mistake and says nothing about the camera, so the device must
    // not be marked lost.
    EXPECT_TRUE(device.IsConnected());
}

TEST(TcpPipeOpenTest, PipeIdIsThePortConnectedTo)
{
    // The moniker's port is elsewhere: the pipe id alone decides, up to the last port.
    RawListener listener(65535);
    // The last argument is the connect time-out, and 7381 is a port this listener does not use: a
    // pipe that took the moniker's port would not reach it.
    const Transport::TcpMoniker moniker("cam", "localhost", listener.Ipv4(), 7381, 5);
    TcpDevice device{Transport::DeviceMoniker(moniker)};
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    LogCapture log;
    auto pipe = MakePipe(device, 65535);
    ASSERT_EQ(pipe->Open(), Platform::kIoResult_Success);
    RawDescriptor peer = listener.Accept();
    EXPECT_TRUE(peer.IsValid());
    EXPECT_TRUE(pipe->IsOpen());
    EXPECT_TRUE(pipe->IsConnected());

    const std::string text = moniker.GetAddressText();
    // The address text holds only digits and dots, so widening it character by character is
    // enough. The port in the log is the pipe's 65535, not the moniker's.
    const std::wstring address = L"[ " + std::wstring(text.begin(), text.end()) + L":65535 ]";
    EXPECT_EQ(log.Count(L"Opening connection to: " + address), 1u) << log.Dump();
    EXPECT_EQ(log.Count(L"Connected to: " + address), 1u);
    pipe->Close();
    EXPECT_EQ(log.Count(L"Closing connection to: " + address), 1u);
    EXPECT_FALSE(pipe->IsOpen());
}

TEST(TcpPipeOpenTest, RefusedConnectMarksTheDeviceLostOnce)
{
    LogCapture log;
    RawListener silent(0, false);
    LostCounter lost;
    TcpDevice device(silent.Moniker());
    device.SetNotify(lost.Callback());
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);

    auto first = MakePipe(device);
    EXPECT_EQ(first->Open(), Platform::kIoResult_Disconnected);
    // The callback comes from another thread, so the test waits for it before it looks at the
    // device's state.
    ASSERT_TRUE(lost.WaitFor(1));
    EXPECT_TRUE(device.IsOpen());
    EXPECT_FALSE(device.IsConnected());
    EXPECT_FALSE(first->IsOpen());
    EXPECT_EQ(log.Count(L"unsuccessful"), 1u) << log.Dump();

    // A second pipe failing the same way reports nothing more, nor does closing the lost device.
    auto second = MakePipe(device);
    // The device is already lost, so this pipe gets the same answer without a new report. The
    // count at the end must still be 1.
    EXPECT_EQ(second->Open(), Platform::kIoResult_Disconnected);
    second.reset();
    first.reset();
    device.Close();
    EXPECT_EQ(lost.Count(), 1);
}

TEST(TcpPipeOpenTest, ConnectTimeOutIsNoLoss)
{
    ScriptedSocketCalls script;
    RawListener listener;
    LostCounter lost;
    TcpDevice device(listener.Moniker(0));
    device.SetNotify(lost.Callback());
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    auto pipe = MakePipe(device);
    // The error applies to one connect only: the second Open below succeeds without the script
    // being touched.
    script.connectError = ETIMEDOUT;
    EXPECT_EQ(pipe->Open(), Platform::kIoResult_Timeout);
    EXPECT_FALSE(pipe->IsOpen());
    // A time-out leaves the device connected, unlike a refusal, so the same pipe can simply be
    // opened again.
    EXPECT_TRUE(device.IsConnected());

    // A pipe opens again after a failure.
    EXPECT_EQ(pipe->Open(), Platform::kIoResult_Success);
    pipe.reset();
    // The device is still connected here and its Close would call the callback, so it is detached
    // to keep the final count at 0.
    device.SetNotify(Universal::FunctionPointer0<void>());
    device.Close();
    EXPECT_EQ(lost.Count(), 0);
}

// The host's own descriptor of the connection whose far end is peer.
int FindHostDescriptor(const RawDescriptor& peer)
{
    sockaddr_in wanted{};
    socklen_t length = sizeof wanted;
    // Both ends of the connection live in this process. The far address as peer sees it is the
    // local address of the host's socket, and that is what the scan looks for.
    if (::getpeername(peer.Get(), reinterpret_cast<sockaddr*>(&wanted), &length) != 0)
        return -1;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The scan ends at the process limit or at 65536, whichever comes first: with a limit of
    // 1048576 it still stops after descriptor 65535.
    for (int descriptor = 0; descriptor < static_cast<int>(limit.rlim_cur) && descriptor < 65536; ++descriptor) {
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        // getsockname fails for numbers that are closed or no socket, which skips them. The family
        // is checked before port and address are read as IPv4 fields.
        if (descriptor == peer.Get() ||
            ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            local.sin_family != AF_INET)
            continue;
        // Both sides are in network byte order, so they are compared as they stand. The listening
        // socket has another port than the host's end and does not match.
        if (local.sin_port == wanted.sin_port && local.sin_addr.s_addr == wanted.sin_addr.s_addr)
            return descriptor;
    }
    return -1;
}

TEST(TcpPipeOpenTest, EveryConnectionHasKeepAliveAndNoDelay)
{
    RawListener listener;
    TcpDevice device(listener.Moniker());
    ASSERT_EQ(device.Open(), Platform::kIoResult_Success);
    auto pipe = MakePipe(device);
    ASSERT_EQ(pipe->Open(), Platform::kIoResult_Success);
    RawDescriptor peer = listener.Accept();
    ASSERT_TRUE(peer.IsValid());

    // The options belong to the connecting socket, and the pipe does not hand out its descriptor,
    // so it is searched for among those of the process.
    const int host = FindHostDescriptor(peer);
    ASSERT_GE(host, 0);
    struct Option {
        int level;
        int name;
        int expected;
    };
    // On Linux, probing starts after 1 s of silence and repeats each second. After 3 unanswered
    // probes the connection is dropped, so a silent peer is noticed in about 1 + 3 * 1 = 4 s.
    for (const Option& option : {Option{SOL_SOCKET, SO_KEEPALIVE, 1}, Option{IPPROTO_TCP, TCP_KEEPIDLE, 1},
                                 Option{IPPROTO_TCP, TCP_KEEPINTVL, 1}, Option{IPPROTO_TCP, TCP_KEEPCNT, 3},
                                 Option{IPPROTO_TCP, TCP_NODELAY, 1}}) {
        // Starts at a value that no option expects, so a result that was never written cannot
        // pass.
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(host, option.level, option.name, &value, &length), 0);
        EXPECT_EQ(value, option.expected) << "option " << option.name;
    }
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
