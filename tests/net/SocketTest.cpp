// Tests of the TCP client socket against a raw loopback peer: connecting (listening, refusing and
// silent peers), whole-block reads and writes, lost connections, time-outs, abort objects, closing
// under a blocked call, signals, high descriptor numbers, options, addresses and error numbers.
#include "LoopbackPeer.h"
#include "OvrelPlatformSocket.h"
#include "ScriptedSocketCalls.h"

#include "LogCapture.h"
#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Ovrel {
namespace Platform {
namespace {

using namespace std::chrono_literals;
using Testing::ConnectRaw;
using Testing::Descriptor;
using Testing::LoopbackListener;
using Testing::PatternBlock;

// Bound for waits that must end; generous so that loaded machines and sanitizers never hit it.
constexpr auto kBound = 10s;

// Expects the call to throw a ModuleError with the id and extra text.
template <class Call>
void ExpectModuleError(Call call, Universal::ModuleErrorId id, const wchar_t* extraText)
{
  // A null extraText skips the check of the text. Errors of other types are not caught here and
  // reach the test framework as unexpected exceptions.
  try {
    call();
    ADD_FAILURE() << "no error thrown";
  } catch (const Universal::ModuleError& error) {
    EXPECT_EQ(error.GetModuleErrorId(), id);
    if (extraText != nullptr) {
      EXPECT_STREQ(error.GetExtraText().CStr(), extraText);
    }
  }
}

// A connected pair: the socket under test and the raw descriptor the listener accepted.
struct Connected {
  // Members are destroyed in reverse order: the peer's descriptor first, then the socket, then the
  // listener.
  LoopbackListener listener;
  Socket socket;
  Descriptor peer;

  explicit Connected(int timeoutSeconds = 5)
  {
    // The kernel completes the connection in the listener's queue, so one thread can connect first
    // and accept afterwards.
    const EnumIoResult result = socket.OpenConnection(listener.Address(timeoutSeconds));
    // ASSERT macros return from the function and cannot be used in a constructor, so these checks
    // are EXPECTs and a failed setup still goes on to the test body.
    EXPECT_EQ(result, kIoResult_Success);
    peer = listener.Accept();
    EXPECT_TRUE(peer.IsValid());
  }
};

// ---------------------------------------------------------------------------------------------
// The system-call seam: scripted failures in front of the real calls.

class SocketSeamTest : public ::testing::Test {
protected:
  // Arms the gate: the next poll blocks until ReleaseGate.
  void ArmGate() { m_script.ArmGate(); }
  // The gate is used in a fixed order: arm it before the call under test starts, wait here until a
  // poll is held, change the state, then release it. Tests have to check the answer, as the wait
  // is limited by kBound.
  bool WaitGateEntered() { return m_script.WaitGateEntered(kBound); }
  void ReleaseGate() { m_script.ReleaseGate(); }

  // The framework builds a new fixture for each test, so counters left over from one test do not
  // reach the next.
  Testing::ScriptedSocketCalls m_script;
};

// ---------------------------------------------------------------------------------------------
// State of a socket

TEST(SocketTest, NewSocketIsClosedAndAnswersClosedAtOnce)
{
  Socket socket;
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_FALSE(socket.IsConnected());
  // Both events are set from the beginning, so a wait on either one does not block on a socket
  // that was never opened.
  EXPECT_TRUE(socket.GetClosedEvent()->IsSet());
  EXPECT_TRUE(socket.GetDisconnectedEvent()->IsSet());

  unsigned char buffer[4] = {};
  // The value 99 marks a count that was not written: a call that fails has to store 0.
  u32 count = 99;
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer, &count, 0), kIoResult_Closed);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(socket.Send(buffer, sizeof buffer, &count, 0), kIoResult_Closed);
  EXPECT_EQ(count, 0u);
  // Closing a socket that was never opened is allowed and changes nothing.
  socket.Close();
  EXPECT_FALSE(socket.IsOpen());
}

// ---------------------------------------------------------------------------------------------
// Connecting

struct ConnectCase {
  // Also becomes the suffix of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* name;
  bool listening;
  // 0 sets no limit of the caller's own; 5 limits the connect to 5 seconds.
  int timeoutSeconds;
  EnumIoResult expected;
};

// The test framework prints a parameter through this operator; without it a failure would show the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ConnectCase& c)
{
  return out << c.name;
}

class SocketConnectTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(SocketConnectTest, AnswersTheConnectResultAndTheMatchingState)
{
  const ConnectCase& c = GetParam();
  LogCapture log;
  // Without listening, requests to the address are refused, which is a quick answer and not a
  // time-out.
  LoopbackListener listener(c.listening);
  Socket socket;

  EXPECT_EQ(socket.OpenConnection(listener.Address(c.timeoutSeconds)), c.expected);

  if (c.expected == kIoResult_Success) {
    EXPECT_TRUE(socket.IsOpen());
    EXPECT_TRUE(socket.IsConnected());
    Descriptor peer = listener.Accept();
    ASSERT_TRUE(peer.IsValid());
    // One byte from the accepted end shows that the socket is connected to this listener and can
    // be used at once.
    const unsigned char byte = 0x5A;
    ASSERT_TRUE(Testing::WriteAll(peer.Get(), &byte, 1));
    unsigned char got = 0;
    EXPECT_EQ(socket.Receive(&got, 1, nullptr, 0), kIoResult_Success);
    EXPECT_EQ(got, byte);
  } else {
    // Refused: a lost peer, reported through the disconnected event; the socket stays closed.
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_TRUE(socket.GetDisconnectedEvent()->IsSet());
    EXPECT_EQ(log.Count(L"Socket disconnect detected: Connection refused"), 1u) << log.Dump();
    unsigned char buffer[1];
    // The connect answered Disconnected, but a later transfer answers Closed, because the failed
    // connect leaves no open socket behind.
    EXPECT_EQ(socket.Receive(buffer, 1, nullptr, 0), kIoResult_Closed);
  }
}

// Both kinds of peer with and without a time-out, so that the plain and the bounded connect each
// meet success and refusal.
INSTANTIATE_TEST_SUITE_P(
    Peers, SocketConnectTest,
    ::testing::Values(ConnectCase{"ListeningBlocking", true, 0, kIoResult_Success},
                      ConnectCase{"ListeningBounded", true, 5, kIoResult_Success},
                      ConnectCase{"RefusingBlocking", false, 0, kIoResult_Disconnected},
                      ConnectCase{"RefusingBounded", false, 5, kIoResult_Disconnected}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST(SocketTest, ConnectToASilentPeerTimesOutAfterTheTimeout)
{
  // A listener whose queue is full drops further connection requests without an answer.
  LoopbackListener listener(true, 0);
  // Holds the connections that fill the queue. They have to stay open to the end of the test, or a
  // place would become free.
  std::vector<Descriptor> fillers;
  fillers.push_back(ConnectRaw(listener.Address(0)));
  // Non-blocking, because this connect may get no answer either and would hold up the test. Its
  // result is of no interest.
  fillers.push_back(Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
  const SocketAddress address = listener.Address(1);
  ::connect(fillers.back().Get(), address.GetSockAddr(), address.GetSockAddrLength());

  LogCapture log;
  Socket socket;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket.OpenConnection(address), kIoResult_Timeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Slightly less than the 1 second asked for, to allow for clock rounding. The upper limit leaves
  // room for a slow machine but still tells the caller's time-out from the system's much longer
  // one.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(log.Count(L"Socket connect timeout: "), 1u) << log.Dump();
}

TEST(SocketTest, OpenConnectionReplacesAnEarlierConnection)
{
  Connected first;
  LoopbackListener second;
  // Called on an open socket with no Close before it.
  ASSERT_EQ(first.socket.OpenConnection(second.Address(5)), kIoResult_Success);
  Descriptor peer = second.Accept();
  ASSERT_TRUE(peer.IsValid());
  // The first peer sees the end of its connection.
  unsigned char byte = 0;
  // A result of 0 is the end of the stream: the earlier connection has really been closed, not
  // just dropped from the object.
  EXPECT_EQ(::recv(first.peer.Get(), &byte, 1, 0), 0);
  const unsigned char data = 7;
  EXPECT_EQ(first.socket.Send(&data, 1, nullptr, 0), kIoResult_Success);
  ASSERT_TRUE(Testing::ReadAll(peer.Get(), &byte, 1));
  EXPECT_EQ(byte, data);
}

TEST_F(SocketSeamTest, SignalsDuringConnectDoNotEndTheConnect)
{
  // The connect itself and the wait for its outcome are both interrupted.
  LoopbackListener listener;
  // 0 and 5 take the connect without and with a limit, as both have to survive a signal.
  for (int timeoutSeconds : {0, 5}) {
    SCOPED_TRACE(timeoutSeconds);
    // One scripted interruption for the connect and two for the waits after it. An interrupted
    // connect goes on in the kernel, so its outcome has to be waited for and EINTR must not be
    // taken as a failure.
    m_script.connectEintr = 1;
    m_script.pollEintr = 2;
    Socket socket;
    ASSERT_EQ(socket.OpenConnection(listener.Address(timeoutSeconds)), kIoResult_Success);
    EXPECT_TRUE(socket.IsConnected());
    Descriptor peer = listener.Accept();
    ASSERT_TRUE(peer.IsValid());
    const unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(socket.Send(data, sizeof data, nullptr, 0), kIoResult_Success);
    unsigned char got[3] = {};
    ASSERT_TRUE(Testing::ReadAll(peer.Get(), got, sizeof got));
    EXPECT_EQ(std::memcmp(got, data, sizeof data), 0);
  }
}

TEST_F(SocketSeamTest, ConnectTimedOutByTheSystemIsATimeout)
{
  LoopbackListener listener;
  Socket socket;
  // The caller set no limit, yet the system itself can give up on the peer. While connecting this
  // is a time-out; during a transfer the same error number means a lost connection, as
  // SocketDeadLinkTest shows.
  m_script.connectError = ETIMEDOUT;
  EXPECT_EQ(socket.OpenConnection(listener.Address(0)), kIoResult_Timeout);
  EXPECT_FALSE(socket.IsOpen());
}

// ---------------------------------------------------------------------------------------------
// Whole blocks

TEST(SocketTest, SendAndReceiveMoveWholeBlocks)
{
  Connected c;
  // 8 MiB out and 3 MiB back. With reads of at most 4096 bytes the peer needs at least 2048 of
  // them for the first block.
  const std::vector<unsigned char> outgoing = PatternBlock(8u << 20, 1);
  const std::vector<unsigned char> incoming = PatternBlock(3u << 20, 2);

  // The peer reads slowly, in small pieces, and answers in small pieces: both sides see many
  // partial OS transfers behind one call.
  auto peer = std::async(std::launch::async, [&] {
    // The peer takes the whole block before it writes anything, so a Send followed by a Receive on
    // one thread cannot leave both ends waiting for each other.
    std::vector<unsigned char> got(outgoing.size());
    for (std::size_t done = 0; done < got.size();) {
      const ssize_t n = ::recv(c.peer.Get(), got.data() + done, std::min<std::size_t>(4096, got.size() - done), 0);
      // Covers the end of the stream as well as an error. Either one makes the final check of the
      // peer's result fail.
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    // 3,145,728 bytes in pieces of 1000 make 3146 writes; std::min cuts the last one to 728.
    for (std::size_t done = 0; done < incoming.size(); done += 1000) {
      if (!Testing::WriteAll(c.peer.Get(), incoming.data() + done, std::min<std::size_t>(1000, incoming.size() - done)))
        return false;
    }
    return got == outgoing;
  });

  u32 sent = 0;
  EXPECT_EQ(c.socket.Send(outgoing.data(), static_cast<u32>(outgoing.size()), &sent, 0), kIoResult_Success);
  EXPECT_EQ(sent, outgoing.size());
  std::vector<unsigned char> received(incoming.size());
  u32 read = 0;
  EXPECT_EQ(c.socket.Receive(received.data(), static_cast<u32>(received.size()), &read, 0), kIoResult_Success);
  EXPECT_EQ(read, incoming.size());
  EXPECT_TRUE(received == incoming);
  // Waited for with a limit first, because get alone would block for as long as the peer does.
  ASSERT_EQ(peer.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(peer.get());
}

TEST(SocketTest, ReceiveOfNothingSucceedsAtOnce)
{
  Connected c;
  u32 read = 99;
  // A null buffer is accepted with a length of 0. The peer has sent nothing, so the call may not
  // wait for data either.
  EXPECT_EQ(c.socket.Receive(nullptr, 0, &read, 0), kIoResult_Success);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(c.socket.Send(nullptr, 0, &read, 0), kIoResult_Success);
  EXPECT_EQ(read, 0u);
}

TEST_F(SocketSeamTest, InterruptedAndEmptyTransfersAreRetriedNotReportedAsSuccess)
{
  Connected c;
  const std::vector<unsigned char> block = PatternBlock(64 * 1024, 3);
  // Each counter is a number of scripted failures, spread over the waits and the transfers. They
  // have to be retried inside Send and Receive, unseen by the caller.
  m_script.pollEintr = 3;
  m_script.recvEintr = 2;
  m_script.recvEagain = 2;
  m_script.sendEintr = 2;
  m_script.sendEagain = 2;
  // The block of 65,536 bytes then needs at least 66 sends: 65 of 1000 bytes and one of 536.
  m_script.sendLimit = 1000; // many partial sends

  u32 sent = 0;
  // Sends on a second thread, so that this one can drain the peer's end meanwhile. The count is
  // read only after the future is ready.
  auto sender = std::async(std::launch::async, [&] {
    return c.socket.Send(block.data(), static_cast<u32>(block.size()), &sent, 0);
  });
  std::vector<unsigned char> relay(block.size());
  ASSERT_TRUE(Testing::ReadAll(c.peer.Get(), relay.data(), relay.size()));
  ASSERT_EQ(sender.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(sender.get(), kIoResult_Success);
  EXPECT_EQ(sent, block.size());
  EXPECT_TRUE(relay == block);

  // The peer's block arrives in two parts; the first part alone is not a success.
  std::vector<unsigned char> got(block.size());
  u32 read = 0;
  auto receiver = std::async(std::launch::async, [&] {
    return c.socket.Receive(got.data(), static_cast<u32>(got.size()), &read, 0);
  });
  // 100 bytes first and the other 65,436 after them, so a receive that returned with the first
  // part would show a wrong count.
  ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), block.data(), 100));
  ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), block.data() + 100, block.size() - 100));
  ASSERT_EQ(receiver.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(receiver.get(), kIoResult_Success);
  EXPECT_EQ(read, block.size());
  EXPECT_TRUE(got == block);
  // Counters at zero prove that the scripted failures were really met; otherwise the test could
  // pass without a single retry.
  EXPECT_EQ(m_script.pollEintr.load(), 0);
  EXPECT_EQ(m_script.recvEagain.load(), 0);
  EXPECT_EQ(m_script.sendEagain.load(), 0);
}

// A handler that does nothing, installed without SA_RESTART, so that blocking calls see EINTR.
void IgnoreSignal(int) {}

TEST_F(SocketSeamTest, RealSignalsDuringABlockedReceiveAreRiddenOut)
{
  struct sigaction action {};
  // A handler is needed at all because the default action of SIGUSR1 ends the process.
  action.sa_handler = &IgnoreSignal;
  sigemptyset(&action.sa_mask);
  // Left installed: a signal still pending when the test ends must not end the process.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

  Connected c;
  unsigned char got[4] = {};
  // Carries the receiver's own thread id back, because pthread_kill has to interrupt exactly that
  // thread.
  std::promise<pthread_t> threadId;
  auto receiver = std::async(std::launch::async, [&] {
    threadId.set_value(::pthread_self());
    return c.socket.Receive(got, sizeof got, nullptr, 0);
  });
  const pthread_t thread = threadId.get_future().get();
  // Signal until one has interrupted the wait for data at least once.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // A signal can arrive before the receiver is in its wait and then interrupts nothing. The loop
  // therefore sends more until an interrupted poll has been counted or the time is up.
  while (m_script.realPollEintr.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    ::pthread_kill(thread, SIGUSR1);
    std::this_thread::yield();
  }
  EXPECT_GT(m_script.realPollEintr.load(), 0);
  // A wait of 0 ms only asks for the state: after all the signals the receive has to be still
  // waiting, with no result.
  EXPECT_NE(receiver.wait_for(0ms), std::future_status::ready);
  const unsigned char data[4] = {9, 8, 7, 6};
  ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), data, sizeof data));
  ASSERT_EQ(receiver.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(receiver.get(), kIoResult_Success);
  EXPECT_EQ(std::memcmp(got, data, sizeof data), 0);
}

// ---------------------------------------------------------------------------------------------
// Lost connections

TEST(SocketTest, PeerCloseIsADisconnectionThatLaterCallsSee)
{
  LogCapture log;
  Connected c;
  const unsigned char part[3] = {1, 2, 3};
  // 3 of the 8 bytes asked for, followed by the end of the connection.
  ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), part, sizeof part));
  c.peer.Reset();

  unsigned char buffer[8] = {};
  u32 read = 99;
  EXPECT_EQ(c.socket.Receive(buffer, sizeof buffer, &read, 0), kIoResult_Disconnected);
  // The 3 bytes that did arrive are not reported. A time-out differs here: it answers the bytes
  // read so far.
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(c.socket.GetDisconnectedEvent()->IsSet());
  // A lost connection leaves the socket open but not connected. That is why later calls answer
  // Disconnected and not Closed.
  EXPECT_TRUE(c.socket.IsOpen());
  EXPECT_FALSE(c.socket.IsConnected());
  EXPECT_EQ(log.Count(L"Socket disconnect detected: "), 1u) << log.Dump();

  EXPECT_EQ(c.socket.Receive(buffer, sizeof buffer, &read, 0), kIoResult_Disconnected);
  EXPECT_EQ(c.socket.Send(buffer, sizeof buffer, &read, 0), kIoResult_Disconnected);

  // It can be opened again.
  ASSERT_EQ(c.socket.OpenConnection(c.listener.Address(5)), kIoResult_Success);
  // Opening again clears the lost state, with no Close needed in between.
  EXPECT_TRUE(c.socket.IsConnected());
}

TEST(SocketTest, SendToAResetPeerIsADisconnectionWithoutSigpipe)
{
  Connected c;
  // Writing to a reset connection raises SIGPIPE unless the sender suppresses it, and its default
  // action ends the process. Getting past the loop is therefore part of the check.
  Testing::CloseWithReset(c.peer);
  const std::vector<unsigned char> block(4096, 0x11);
  // Starts as success so that the loop is entered. The loop ends with the first other result or
  // after 10,000 sends.
  EnumIoResult result = kIoResult_Success;
  // The reset may arrive after the first sends have been taken.
  for (int i = 0; i < 10000 && result == kIoResult_Success; ++i)
    result = c.socket.Send(block.data(), static_cast<u32>(block.size()), nullptr, 0);
  EXPECT_EQ(result, kIoResult_Disconnected);
  EXPECT_TRUE(c.socket.GetDisconnectedEvent()->IsSet());
}

struct DeadLinkCase {
  const char* name;
  // Chooses the direction: true lets recv fail, false lets send fail.
  bool receive;
};

std::ostream& operator<<(std::ostream& out, const DeadLinkCase& c)
{
  return out << c.name;
}

// SocketSeamTest already derives from the framework's Test class, so only the parameter interface
// is added. TestWithParam would bring in a second Test base.
class SocketDeadLinkTest : public SocketSeamTest, public ::testing::WithParamInterface<DeadLinkCase> {};

TEST_P(SocketDeadLinkTest, KeepAliveTimeOutIsADisconnection)
{
  // Keep-alive that finds the peer gone fails the transfer with ETIMEDOUT.
  LogCapture log;
  Connected c;
  unsigned char buffer[16] = {};
  EnumIoResult result;
  if (GetParam().receive) {
    ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), buffer, 4)); // so that the read reaches recv
    // ClassifyError turns ETIMEDOUT into a time-out, which fits a connect. In a transfer it means
    // that the peer is gone, so the result expected here is Disconnected.
    m_script.recvError = ETIMEDOUT;
    result = c.socket.Receive(buffer, sizeof buffer, nullptr, 0);
  } else {
    m_script.sendError = ETIMEDOUT;
    result = c.socket.Send(buffer, sizeof buffer, nullptr, 0);
  }
  EXPECT_EQ(result, kIoResult_Disconnected);
  EXPECT_TRUE(c.socket.GetDisconnectedEvent()->IsSet());
  EXPECT_FALSE(c.socket.IsConnected());
  EXPECT_EQ(log.Count(L"Socket disconnect detected: Connection timed out"), 1u) << log.Dump();
  // The lost state stays: a further call answers the same.
  EXPECT_EQ(c.socket.Receive(buffer, 1, nullptr, 0), kIoResult_Disconnected);
}

INSTANTIATE_TEST_SUITE_P(Transfers, SocketDeadLinkTest,
                         ::testing::Values(DeadLinkCase{"Receive", true}, DeadLinkCase{"Send", false}),
                         [](const ::testing::TestParamInfo<DeadLinkCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Time-outs and abort objects

TEST(SocketTest, ReceiveTimeOutAnswersTheBytesSoFarAndKeepsTheConnection)
{
  Connected c;
  const std::vector<unsigned char> block = PatternBlock(8, 4);
  // 3 of the 8 bytes asked for, so the receive has to wait for a rest that does not come in time.
  ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), block.data(), 3));

  unsigned char got[8] = {};
  u32 read = 0;
  const auto start = std::chrono::steady_clock::now();
  // The time-out is in milliseconds, while the one in a SocketAddress is in seconds.
  EXPECT_EQ(c.socket.Receive(got, sizeof got, &read, 0, nullptr, 30), kIoResult_Timeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 25ms);
  EXPECT_LT(elapsed, 2s);
  // The 3 bytes have left the connection and are in the buffer. The caller needs this count, or
  // they would be lost.
  EXPECT_EQ(read, 3u);
  EXPECT_TRUE(c.socket.IsConnected());

  // The caller goes on where the read stopped.
  ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), block.data() + 3, 5));
  // Goes on at got + 3 and asks for 8 - 3 = 5 bytes. Both arguments are worked out before the call
  // writes the new count into the same variable.
  EXPECT_EQ(c.socket.Receive(got + read, sizeof got - read, &read, 0, nullptr, 5000), kIoResult_Success);
  EXPECT_EQ(std::memcmp(got, block.data(), block.size()), 0);
}

TEST(SocketTest, AbortObjectsEndAReceive)
{
  Connected c;
  EventCondition_Cpp abort;
  // Holds plain pointers, so the event has to outlive each call that is given the list.
  const std::vector<BaseWaitObject*> abortObjects = {&abort};
  unsigned char got[8] = {};
  u32 read = 0;

  // Already set: at once, nothing read.
  abort.Set();
  // With no time-out, nothing but the abort object can end this call.
  EXPECT_EQ(c.socket.Receive(got, sizeof got, &read, 0, &abortObjects, kInfiniteTimeout), kIoResult_Aborted);
  EXPECT_EQ(read, 0u);
  // The event stays set until it is reset; without this the next receive would be aborted at once
  // as well.
  abort.Reset();

  // Set while the read waits for the rest of the block. On a loaded machine the abort can come
  // before the read has taken the first bytes; they are still waiting then, and the read is taken
  // again.
  ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), got, 2));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  do {
    abort.Reset();
    auto receiver = std::async(std::launch::async, [&] {
      return c.socket.Receive(got, sizeof got, &read, 0, &abortObjects, kInfiniteTimeout);
    });
    // Still waiting after 20 ms: two bytes of eight are not enough to return.
    EXPECT_EQ(receiver.wait_for(20ms), std::future_status::timeout);
    abort.Set();
    ASSERT_EQ(receiver.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(receiver.get(), kIoResult_Aborted);
    // 2 when the receive took the bytes before the abort, 0 when the abort came first. Any other
    // count would mean lost or invented bytes.
    ASSERT_TRUE(read == 0u || read == 2u) << read;
  } while (read == 0u && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(read, 2u);
  EXPECT_TRUE(c.socket.IsConnected());
}

TEST(SocketTest, SendThatStallsPartWayClosesTheConnection)
{
  // The peer reads nothing, so the OS buffers fill and the block can only go out in part.
  LogCapture log;
  Connected c;
  // 64 MiB, meant to be far more than the buffers of a loopback connection hold.
  const std::vector<unsigned char> block(64u << 20, 0x22);
  u32 sent = 0;
  // The 50 ms run out, but the answer is Disconnected and not Timeout. Part of the block is
  // already on its way, so the peer would take the start of the next block for the rest of this
  // one.
  EXPECT_EQ(c.socket.Send(block.data(), static_cast<u32>(block.size()), &sent, 0, nullptr, 50), kIoResult_Disconnected);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, block.size());
  // Unlike a connection lost by the peer, this one is closed by the socket itself, so later calls
  // answer Closed.
  EXPECT_FALSE(c.socket.IsOpen());
  EXPECT_EQ(log.Count(L"closing the connection"), 1u) << log.Dump();
  EXPECT_EQ(c.socket.Send(block.data(), 1, nullptr, 0), kIoResult_Closed);
}

TEST(SocketTest, SendAbortedPartWayClosesTheConnection)
{
  Connected c;
  const std::vector<unsigned char> block(64u << 20, 0x33);
  EventCondition_Cpp abort;
  const std::vector<BaseWaitObject*> abortObjects = {&abort};
  u32 sent = 0;
  auto sender = std::async(std::launch::async, [&] {
    return c.socket.Send(block.data(), static_cast<u32>(block.size()), &sent, 0, &abortObjects, kInfiniteTimeout);
  });
  // Gives the send time to fill the buffers and shows that it is stuck, so that the abort meets it
  // part way.
  EXPECT_EQ(sender.wait_for(20ms), std::future_status::timeout);
  abort.Set();
  ASSERT_EQ(sender.wait_for(kBound), std::future_status::ready);
  // The abort is not answered as Aborted, for the same reason as with the time-out: a block cut in
  // two leaves the stream unusable.
  EXPECT_EQ(sender.get(), kIoResult_Disconnected);
  EXPECT_GT(sent, 0u);
  EXPECT_FALSE(c.socket.IsOpen());
}

TEST_F(SocketSeamTest, SendStoppedBeforeAnyByteKeepsTheConnection)
{
  Connected c;
  const unsigned char data[4] = {1, 2, 3, 4};
  u32 sent = 99;

  // The connection cannot take data within the time-out.
  m_script.pollTimeouts = 1000000;
  // The script lets each wait end without room for data, so no byte goes out in the 20 ms. The
  // stream is still whole, which is why this is a plain time-out and the connection stays.
  EXPECT_EQ(c.socket.Send(data, sizeof data, &sent, 0, nullptr, 20), kIoResult_Timeout);
  EXPECT_EQ(sent, 0u);
  // Cleared so that the last send of the test finds the connection ready again.
  m_script.pollTimeouts = 0;
  EXPECT_TRUE(c.socket.IsConnected());

  EventCondition_Cpp abort;
  abort.Set();
  const std::vector<BaseWaitObject*> abortObjects = {&abort};
  // Set before the call, so the send is stopped before its first byte and the connection is kept
  // here as well.
  EXPECT_EQ(c.socket.Send(data, sizeof data, &sent, 0, &abortObjects, kInfiniteTimeout), kIoResult_Aborted);
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(c.socket.IsConnected());

  EXPECT_EQ(c.socket.Send(data, sizeof data, &sent, 0, nullptr, 5000), kIoResult_Success);
  unsigned char got[4] = {};
  // These are the first bytes the peer gets. Had one of the two stopped sends let a byte out, the
  // comparison would fail.
  ASSERT_TRUE(Testing::ReadAll(c.peer.Get(), got, sizeof got));
  EXPECT_EQ(std::memcmp(got, data, sizeof data), 0);
}

// ---------------------------------------------------------------------------------------------
// Closing under a blocked call

TEST_F(SocketSeamTest, CloseDuringABlockedReceiveAnswersClosed)
{
  Connected c;
  unsigned char got[8] = {};
  u32 read = 99;
  // Armed before the thread starts, so that its first poll is caught. Otherwise Close could run
  // before the receive had begun, and the same answer would prove nothing about a blocked call.
  ArmGate();
  auto receiver = std::async(std::launch::async, [&] { return c.socket.Receive(got, sizeof got, &read, 0); });
  ASSERT_TRUE(WaitGateEntered());
  ReleaseGate(); // the receive now blocks in the real wait for data
  EXPECT_EQ(receiver.wait_for(20ms), std::future_status::timeout);
  // Comes from another thread and has to wake the receive, which has no time-out and no abort
  // object.
  c.socket.Close();
  ASSERT_EQ(receiver.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(receiver.get(), kIoResult_Closed);
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(c.socket.IsOpen());
}

TEST(SocketTest, CloseDuringASendBlockedOnAFullConnectionAnswersClosed)
{
  // The peer reads nothing, so the send waits for room that never comes.
  Connected c;
  const std::vector<unsigned char> block(64u << 20, 0x44);
  u32 sent = 0;
  auto sender = std::async(std::launch::async, [&] {
    return c.socket.Send(block.data(), static_cast<u32>(block.size()), &sent, 0);
  });
  EXPECT_EQ(sender.wait_for(20ms), std::future_status::timeout);
  c.socket.Close();
  ASSERT_EQ(sender.wait_for(kBound), std::future_status::ready);
  // Closed and not Disconnected, although part of the block may be out: a Close by the owner
  // decides the answer.
  EXPECT_EQ(sender.get(), kIoResult_Closed);
  // How much went out before the Close depends on the buffers, so only the upper limit is checked.
  EXPECT_LT(sent, block.size());
}

TEST_F(SocketSeamTest, CloseKeepsTheDescriptorUntilTheCallUsingItEnds)
{
  Connected c;
  unsigned char got[8] = {};
  ArmGate(); // holds the receive between taking the descriptor and the system call
  auto receiver = std::async(std::launch::async, [&] { return c.socket.Receive(got, sizeof got, nullptr, 0); });
  ASSERT_TRUE(WaitGateEntered());
  // The number handed to the held poll, that is, the descriptor the receive is about to wait on.
  const int inUse = m_script.lastPollDescriptor.load();
  ASSERT_GE(inUse, 0);

  // Returns while the receive is still held at the gate: Close does not wait for calls in
  // progress.
  c.socket.Close();
  // Whatever the process opens now cannot get the number the blocked call is about to use.
  Descriptor fresh(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fresh.IsValid());
  // open gives the lowest free number. If Close had freed the descriptor, a new file could get its
  // number, and the held receive would then work on that file.
  EXPECT_NE(fresh.Get(), inUse);
  // F_GETFD fails on a number that is not open, so this shows that the descriptor still exists
  // after Close.
  EXPECT_NE(::fcntl(inUse, F_GETFD), -1);

  ReleaseGate();
  ASSERT_EQ(receiver.wait_for(kBound), std::future_status::ready);
  // Once the receive has returned, the last use of the descriptor is over and it can really be
  // closed.
  EXPECT_EQ(receiver.get(), kIoResult_Closed);
  // Closed once the call let go of it.
  EXPECT_EQ(::fcntl(inUse, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// ---------------------------------------------------------------------------------------------
// Descriptor numbers of 1024 and above

TEST_F(SocketSeamTest, DescriptorNumbersAbove1023Work)
{
  // select works on a set of 1024 descriptor numbers, so from 1024 up the waits have to be done in
  // another way, such as poll. This test makes the socket use such numbers.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = 1200;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is below " << wanted;
  // A process may raise its soft limit up to the hard one without special rights. Only a hard
  // limit below 1200 makes the test skip.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  // Take every low number, so that the socket's descriptors come above 1023.
  std::vector<Descriptor> fillers;
  for (;;) {
    Descriptor d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(d.IsValid());
    // open always hands out the lowest free number, so when 1040 appears the lower ones are taken
    // and later descriptors come above it. The limit of 1200 leaves room for them.
    const bool enough = d.Get() >= 1040;
    fillers.push_back(std::move(d));
    if (enough)
      break;
  }

  {
    // In a block of its own, so that the pair is closed before the old limit is put back.
    Connected c(5); // the bounded connect waits on the descriptor
    const unsigned char data[5] = {5, 4, 3, 2, 1};
    EXPECT_EQ(c.socket.Send(data, sizeof data, nullptr, 0), kIoResult_Success);
    // Proves that the waits really ran on a high number; otherwise the checks around it would say
    // nothing.
    EXPECT_GE(m_script.lastPollDescriptor.load(), 1024);
    unsigned char relay[5] = {};
    ASSERT_TRUE(Testing::ReadAll(c.peer.Get(), relay, sizeof relay));
    ASSERT_TRUE(Testing::WriteAll(c.peer.Get(), relay, sizeof relay));
    unsigned char got[5] = {};
    EXPECT_EQ(c.socket.Receive(got, sizeof got, nullptr, 0, nullptr, 5000), kIoResult_Success);
    EXPECT_EQ(std::memcmp(got, data, sizeof data), 0);
    // Nothing is left to read, so the wait has to run its full 20 ms and not report data by
    // mistake.
    EXPECT_EQ(c.socket.Receive(got, 1, nullptr, 0, nullptr, 20), kIoResult_Timeout);
  }
  fillers.clear();
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---------------------------------------------------------------------------------------------
// Options

TEST(SocketTest, OnlyTheKeepAliveAndNoDelayOptionsAreAccepted)
{
  Socket closed;
  // Each option has one setter that fits its type: SO_KEEPALIVE is refused as an integer, and
  // TCP_KEEPIDLE is refused as a bool below.
  ExpectModuleError([&] { closed.SetIntOption(SOL_SOCKET, SO_KEEPALIVE, 1); },
                    Universal::kGeneralError_InvalidParameter, nullptr);
  ExpectModuleError([&] { closed.SetBoolOption(IPPROTO_TCP, TCP_KEEPIDLE, true); },
                    Universal::kGeneralError_InvalidParameter, nullptr);
  ExpectModuleError([&] { closed.SetIntOption(IPPROTO_TCP, TCP_NODELAY, 1); },
                    Universal::kGeneralError_InvalidParameter, nullptr);
  // An accepted option on a closed socket answers false, while a refused one throws. The choice of
  // option is thus checked even without a connection.
  EXPECT_FALSE(closed.SetBoolOption(SOL_SOCKET, SO_KEEPALIVE, true)); // nothing to set it on

  Connected c;
  // With 1 second of silence, 1 second between probes and 3 probes, a dead peer is noticed after
  // about 1 + 3 * 1 = 4 seconds.
  EXPECT_TRUE(c.socket.SetIntOption(IPPROTO_TCP, TCP_KEEPIDLE, 1));
  EXPECT_TRUE(c.socket.SetIntOption(IPPROTO_TCP, TCP_KEEPINTVL, 1));
  EXPECT_TRUE(c.socket.SetIntOption(IPPROTO_TCP, TCP_KEEPCNT, 3));
  EXPECT_TRUE(c.socket.SetBoolOption(SOL_SOCKET, SO_KEEPALIVE, true));
  int count = 0;
  EXPECT_TRUE(c.socket.GetIntOption(IPPROTO_TCP, TCP_KEEPCNT, count));
  EXPECT_EQ(count, 3);
  bool on = false;
  EXPECT_TRUE(c.socket.GetBoolOption(SOL_SOCKET, SO_KEEPALIVE, on));
  EXPECT_TRUE(on);
  // Set back to false, so that the true expected below has to come from the next read.
  on = false;
  EXPECT_TRUE(c.socket.SetBoolOption(IPPROTO_TCP, TCP_NODELAY, true));
  EXPECT_TRUE(c.socket.GetBoolOption(IPPROTO_TCP, TCP_NODELAY, on));
  EXPECT_TRUE(on);
}

// ---------------------------------------------------------------------------------------------
// Error numbers

struct ClassifyCase {
  int errorNumber;
  EnumIoResult expected;
  // Whether the error has to set the disconnected event as well. In the table this goes together
  // with the Disconnected result.
  bool disconnects;
};

TEST(SocketTest, ClassifyErrorMapsErrorNumbersToResults)
{
  // The first three tell of a connect that is done or under way, so they are no failures. EINTR
  // and EAGAIN only mean that nothing has happened yet and are answered as time-outs.
  const ClassifyCase cases[] = {
      {EISCONN, kIoResult_Success, false},     {EALREADY, kIoResult_Success, false},
      {EINPROGRESS, kIoResult_Success, false}, {EINTR, kIoResult_Timeout, false},
      {EAGAIN, kIoResult_Timeout, false},      {ETIMEDOUT, kIoResult_Timeout, false},
      {EBADF, kIoResult_Closed, false},        {ENOTSOCK, kIoResult_Closed, false},
      {ENOTCONN, kIoResult_Closed, false},     {EPIPE, kIoResult_Disconnected, true},
      {ENETDOWN, kIoResult_Disconnected, true}, {ENETUNREACH, kIoResult_Disconnected, true},
      {ENETRESET, kIoResult_Disconnected, true}, {ECONNABORTED, kIoResult_Disconnected, true},
      {ECONNRESET, kIoResult_Disconnected, true}, {ECONNREFUSED, kIoResult_Disconnected, true},
      {EHOSTUNREACH, kIoResult_Disconnected, true},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.errorNumber);
    // A new pair for each entry, because an error that sets the disconnected event would leave it
    // set for the next one.
    Connected pair;
    EXPECT_EQ(pair.socket.ClassifyError(L"test", c.errorNumber), c.expected);
    EXPECT_EQ(pair.socket.GetDisconnectedEvent()->IsSet(), c.disconnects);
  }

  LogCapture log;
  Socket socket;
  try {
    // EFAULT is not among the mapped numbers. Such an error is thrown with its number kept, not
    // turned into a result.
    socket.ClassifyError(L"test", EFAULT);
    ADD_FAILURE() << "no error thrown";
  } catch (const Universal::StandardError& error) {
    EXPECT_EQ(error.GetErrorNumber(), EFAULT);
  }
  EXPECT_EQ(log.CountType(Universal::kLogMsgType_Error), 1u);
}

// ---------------------------------------------------------------------------------------------
// Addresses

TEST(SocketAddressTest, ToStringGivesDottedAddressAndUnsignedPort)
{
  // The address is a number in host order: 0xC0A8010A is C0 = 192, A8 = 168, 01 = 1, 0A = 10.
  // Ports 40000 and 65535 are above 32767 and would print as negative if taken as signed.
  const struct {
    u32 ipv4;
    u16 port;
    const char* text;
  } cases[] = {
      {0xC0A8010Au, 7381, "[ 192.168.1.10:7381 ]"},
      {0x0A000005u, 40000, "[ 10.0.0.5:40000 ]"},
      {0u, 0, "[ 0.0.0.0:0 ]"},
      {0xFFFFFFFFu, 65535, "[ 255.255.255.255:65535 ]"},
  };
  for (const auto& c : cases) {
    const SocketAddress address(AF_INET, c.port, c.ipv4, 3);
    EXPECT_EQ(address.ToString(), c.text);
    EXPECT_EQ(address.GetIPv4(), c.ipv4);
    EXPECT_EQ(address.GetPort(), c.port);
    EXPECT_EQ(address.GetTimeout(), 3);
  }
}

TEST(SocketAddressTest, CopiesOnlyIPv4SystemAddresses)
{
  const SocketAddress original(AF_INET, 7381, 0x0A000005u, 3);
  const SocketAddress copied(original.GetSockAddr());
  EXPECT_EQ(copied.ToString(), "[ 10.0.0.5:7381 ]");
  // The system's address record has no time-out, so the 3 seconds of the original are not carried
  // over.
  EXPECT_EQ(copied.GetTimeout(), 0);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // The port lies at the same place in the IPv6 and IPv4 records. A copy that did not look at the
  // family would therefore show 80 here and not 0.
  v6.sin6_port = htons(80);
  const SocketAddress other(reinterpret_cast<const sockaddr*>(&v6));
  EXPECT_EQ(other.ToString(), "[ 0.0.0.0:0 ]");
  // A null pointer is accepted and gives the same zero address as a foreign family.
  const SocketAddress none(static_cast<const sockaddr*>(nullptr));
  EXPECT_EQ(none.ToString(), "[ 0.0.0.0:0 ]");

  SocketAddress port(AF_INET, 1, 0x7F000001u, 0);
  port.SetPort(65535);
  EXPECT_EQ(port.ToString(), "[ 127.0.0.1:65535 ]");
}

TEST(SocketAddressTest, AnAddressWithoutARecordSaysSo)
{
  SocketAddress moved(AF_INET, 7381, 0x0A000005u, 3);
  // The move takes the record away, which leaves the source without one.
  const SocketAddress taker(std::move(moved));
  EXPECT_EQ(taker.ToString(), "[ 10.0.0.5:7381 ]");
  // A moved-from address can still be printed, for instance into a log, while reading or changing
  // its parts throws.
  EXPECT_EQ(moved.ToString(), "[ (null):(null) ]"); // NOLINT(bugprone-use-after-move)
  ExpectModuleError([&] { moved.GetIPv4(); }, Universal::kGeneralError_NotInitialized, nullptr);
  ExpectModuleError([&] { moved.SetPort(1); }, Universal::kGeneralError_NotInitialized, nullptr);
}

TEST(SocketAddressTest, ParsePortReadsOneDecimalNumberUpTo65535)
{
  const struct {
    const char* text;
    u16 port;
  } good[] = {{"65535", 65535}, {"0", 0}, {"7381", 7381}, {" 80", 80}, {"+22", 22}, {"443/tcp", 443}};
  // Leading blanks, a plus sign and text after the digits are accepted: "443/tcp" gives 443.
  for (const auto& c : good)
    EXPECT_EQ(ParsePort(c.text), c.port) << c.text;

  // 65536 is the first number too large. Cut to 16 bits, -65535 would become 1, and 4294967296
  // would become 0 in 32 bits, so the range has to be checked before narrowing. The 20-digit
  // number does not even fit 64 bits.
  const char* bad[] = {"65536", "", "abc", "-1", "-65535", "4294967296", "99999999999999999999", nullptr};
  for (const char* text : bad) {
    // Streaming a null character pointer is not allowed, so it is replaced for the trace text.
    SCOPED_TRACE(text != nullptr ? text : "(null)");
    ExpectModuleError([&] { ParsePort(text); }, Universal::kGeneralError_InvalidParameter, L"Invalid port");
  }
}

TEST(SocketAddressTest, ParseIPv4AddressGivesHostByteOrder)
{
  // The first part of the text ends up in the highest byte, whatever the byte order of the
  // machine.
  EXPECT_EQ(ParseIPv4Address("192.168.1.10"), 0xC0A8010Au);
  EXPECT_EQ(ParseIPv4Address("0.0.0.0"), 0u);
  // An octet above 255, a missing part and a host name are all refused: names are not looked up
  // here.
  for (const char* text : {"300.1.1.1", "1.2.3", "localhost", ""})
    ExpectModuleError([&] { ParseIPv4Address(text); }, Universal::kGeneralError_InvalidData,
                      L"Unable to parse IP address");
}

TEST(SocketAddressTest, ResolveHostNameGivesIPv4AddressesOrNothing)
{
  const std::vector<SocketAddress> local = ResolveHostName("localhost");
  ASSERT_FALSE(local.empty());
  // The name may have more than one address, so the loopback address only has to be among them.
  EXPECT_TRUE(std::any_of(local.begin(), local.end(),
                          [](const SocketAddress& a) { return a.GetIPv4() == 0x7F000001u; }));
  for (const SocketAddress& a : local)
    EXPECT_EQ(a.GetTimeout(), 0);
  const std::vector<SocketAddress> numeric = ResolveHostName("10.1.2.3");
  // Exactly one entry: getaddrinfo can list the same address once for each socket type, and such
  // repeats must not reach the caller.
  ASSERT_EQ(numeric.size(), 1u);
  EXPECT_EQ(numeric[0].GetIPv4(), 0x0A010203u);

  LogCapture log;
  // A failed lookup is answered with an empty list and one log entry, not with an exception, so
  // callers have to check for an empty result.
  EXPECT_TRUE(ResolveHostName("").empty());
  EXPECT_EQ(log.Count(L"getaddrinfo failed (error = "), 1u) << log.Dump();
}

} // namespace
} // namespace Platform
} // namespace Ovrel
