// TCP client socket and IPv4 socket address over the BSD socket interface.
#include "OvrelPlatformSocket.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace Ovrel {
namespace Platform {

namespace {

// The deadline of a call without a time-out.
constexpr u64 kNoDeadline = std::numeric_limits<u64>::max();
// How often a wait that has abort objects looks at them. The OS wait cannot include them, so it
// runs in slices of this length.
constexpr int kAbortCheckIntervalMs = 10;

// This and the next three functions forward to the OS unchanged. Callers read errno straight after
// a failure, so nothing that could alter it may be added behind the OS call.
int RealConnect(int descriptor, const sockaddr* address, socklen_t length)
{
  return ::connect(descriptor, address, length);
}
int RealPoll(pollfd* descriptors, nfds_t count, int timeoutMs)
{
  return ::poll(descriptors, count, timeoutMs);
}
ssize_t RealRecv(int descriptor, void* buffer, size_t size, int flags)
{
  return ::recv(descriptor, buffer, size, flags);
}
ssize_t RealSend(int descriptor, const void* data, size_t size, int flags)
{
  return ::send(descriptor, data, size, flags);
}

const Internal::SocketSystemCalls kRealSocketSystemCalls = {&RealConnect, &RealPoll, &RealRecv, &RealSend};
// Never null: SetSocketSystemCallsForTest stores the real table in place of a null pointer, so
// SystemCalls can dereference it unchecked.
std::atomic<const Internal::SocketSystemCalls*> g_pSocketSystemCalls{&kRealSocketSystemCalls};

// Receive and Send fetch the table once per call, but WaitReady fetches it anew for each wait. A
// table swapped during a transfer therefore reaches the polls before it reaches the reads or
// writes.
const Internal::SocketSystemCalls& SystemCalls()
{
  return *g_pSocketSystemCalls.load();
}

// Turns a duration into a fixed point in time, so that retries and partial transfers use up one
// allowance instead of starting it afresh. At tick 5000 a time-out of 500 gives 5500; a time-out
// of 0 gives the current tick, which still allows one poll.
u64 DeadlineFor(u32 timeoutMs)
{
  return timeoutMs == kInfiniteTimeout ? kNoDeadline : GetTickCountMs() + timeoutMs;
}

// Does not return, which the accessors below rely on: they dereference m_pAddress right after the
// check.
[[noreturn]] void ThrowNotInitialized()
{
  Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_NotInitialized, L"Socket address"));
}

[[noreturn]] void ThrowUnsupportedOption()
{
  Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"Unsupported socket option"));
}

// TCP_NODELAY besides keep-alive: the protocol writes a message as several packets and then waits
// for the answer, which Nagle's algorithm would hold back until the peer's delayed acknowledgement.
bool IsSupportedBoolOption(int level, int option)
{
  return (level == SOL_SOCKET && option == SO_KEEPALIVE) || (level == IPPROTO_TCP && option == TCP_NODELAY);
}

// Kept apart from the on/off options: SetIntOption throws for SO_KEEPALIVE, and SetBoolOption
// throws for TCP_KEEPIDLE.
bool IsKeepAliveIntOption(int level, int option)
{
  return level == IPPROTO_TCP && (option == TCP_KEEPIDLE || option == TCP_KEEPINTVL || option == TCP_KEEPCNT);
}

// Receive and Send must ask this before they classify an error, because ClassifyError reports the
// same numbers as a time-out and would end the transfer early.
bool IsRetryable(int errorNumber)
{
  return errorNumber == EINTR || errorNumber == EAGAIN || errorNumber == EWOULDBLOCK;
}

void SetNonBlocking(int descriptor, bool nonBlocking)
{
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0)
    Universal::ThrowError(Universal::StandardError(errno, L"socket get flags"));
  // Only the one flag changes and the others are kept as read. When the mode is already right, the
  // second OS call is skipped.
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(descriptor, F_SETFL, wanted) < 0)
    Universal::ThrowError(Universal::StandardError(errno, L"socket set flags"));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SocketAddress

SocketAddress::SocketAddress(int family, u16 port, u32 ipv4, int timeoutSeconds)
    : m_pAddress(new sockaddr_in()), m_timeoutSeconds(timeoutSeconds)
{
  std::memset(m_pAddress.get(), 0, sizeof(sockaddr_in));
  m_pAddress->sin_family = static_cast<sa_family_t>(family);
  // Port and address arrive in host order and are stored in network order; the getters convert
  // back. Port 443 (0x01BB) is stored as the bytes 01 BB, and 0x7F000001 is 127.0.0.1.
  m_pAddress->sin_port = htons(port);
  m_pAddress->sin_addr.s_addr = htonl(ipv4);
}

SocketAddress::SocketAddress(const sockaddr* address) : m_pAddress(new sockaddr_in()), m_timeoutSeconds(0)
{
  std::memset(m_pAddress.get(), 0, sizeof(sockaddr_in));
  if (address != nullptr && address->sa_family == AF_INET)
    std::memcpy(m_pAddress.get(), address, sizeof(sockaddr_in));
  m_pAddress->sin_family = AF_INET;
}

// Copies the address itself, so a later SetPort on one object leaves the other alone. A source
// without an address gives a copy without one.
SocketAddress::SocketAddress(const SocketAddress& other)
    : m_pAddress(other.m_pAddress ? new sockaddr_in(*other.m_pAddress) : nullptr),
      m_timeoutSeconds(other.m_timeoutSeconds)
{
}

SocketAddress& SocketAddress::operator=(const SocketAddress& other)
{
  if (this != &other) {
    // The new address is allocated before the old one is released, so if the allocation throws,
    // this object keeps its former address and time-out.
    m_pAddress.reset(other.m_pAddress ? new sockaddr_in(*other.m_pAddress) : nullptr);
    m_timeoutSeconds = other.m_timeoutSeconds;
  }
  return *this;
}

SocketAddress::~SocketAddress() = default;

// Host order, the same form that ParseIPv4Address returns. Throws when the object holds no
// address, as the other accessors do.
u32 SocketAddress::GetIPv4() const
{
  if (!m_pAddress)
    ThrowNotInitialized();
  return ntohl(m_pAddress->sin_addr.s_addr);
}

u16 SocketAddress::GetPort() const
{
  if (!m_pAddress)
    ThrowNotInitialized();
  return ntohs(m_pAddress->sin_port);
}

void SocketAddress::SetPort(u16 port)
{
  if (!m_pAddress)
    ThrowNotInitialized();
  m_pAddress->sin_port = htons(port);
}

// In seconds and used only for connecting, while Receive and Send take milliseconds. Connect sets
// a deadline only for a value above 0.
int SocketAddress::GetTimeout() const
{
  if (!m_pAddress)
    ThrowNotInitialized();
  return m_timeoutSeconds;
}

void SocketAddress::SetTimeout(int timeoutSeconds)
{
  if (!m_pAddress)
    ThrowNotInitialized();
  m_timeoutSeconds = timeoutSeconds;
}

std::string SocketAddress::ToString() const
{
  std::string address = "(null)";
  std::string port = "(null)";
  if (m_pAddress) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &m_pAddress->sin_addr, text, sizeof text) != nullptr)
      address = text;
    port = std::to_string(ntohs(m_pAddress->sin_port));
  }
  return "[ " + address + ":" + port + " ]";
}

// The pointer refers to this object's own storage and is valid until the object is assigned to or
// destroyed.
const sockaddr* SocketAddress::GetSockAddr() const
{
  if (!m_pAddress)
    ThrowNotInitialized();
  return reinterpret_cast<const sockaddr*>(m_pAddress.get());
}

socklen_t SocketAddress::GetSockAddrLength() const
{
  if (!m_pAddress)
    ThrowNotInitialized();
  return static_cast<socklen_t>(sizeof(sockaddr_in));
}

// ---------------------------------------------------------------------------------------------
// Free functions

u16 ParsePort(const char* text)
{
  // Read by hand rather than with "%u": that conversion wraps negative and over-long numbers
  // around, so that "-65535" or "4294967296" would come out as small valid ports.
  const char* p = text;
  if (p != nullptr) {
    // Leading white space and a single plus sign are skipped. A minus sign is not, so it fails the
    // digit test below.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
      ++p;
    if (*p == '+')
      ++p;
  }
  if (p == nullptr || *p < '0' || *p > '9')
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"Invalid port"));
  u32 value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<u32>(*p - '0');
    // Tested after every digit, so value never passes 65535 * 10 + 9 and cannot wrap. For "65536"
    // the last step gives 6553 * 10 + 6 = 65536, which throws.
    if (value > 0xFFFFu)
      Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"Invalid port"));
  }
  // Reading stops at the first character that is not a digit and the rest is ignored: "80/tcp"
  // gives 80. Port 0 is accepted.
  return static_cast<u16>(value);
}

u32 ParseIPv4Address(const char* text)
{
  in_addr address{};
  if (text == nullptr || ::inet_pton(AF_INET, text, &address) != 1)
    Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidData, L"Unable to parse IP address"));
  return ntohl(address.s_addr);
}

// Blocks while the resolver works. A failed lookup is logged and gives an empty list, not an
// exception. The addresses have port 0 and time-out 0, because no service is asked for, so the
// caller has to set the port before connecting.
std::vector<SocketAddress> ResolveHostName(const char* host)
{
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  const int rc = ::getaddrinfo(host, nullptr, &hints, &results);
  if (rc != 0) {
    Universal::LogInfo(L"getaddrinfo failed (error = %i)\n", rc);
    return {};
  }
  // Owns the list from here on, so it is freed even if growing the vector throws.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(results, &::freeaddrinfo);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    // The SocketAddress constructor copies a full sockaddr_in, so a shorter entry must not reach
    // it.
    if (entry->ai_addr != nullptr && entry->ai_addrlen >= sizeof(sockaddr_in) &&
        entry->ai_addr->sa_family == AF_INET)
      addresses.emplace_back(entry->ai_addr);
  }
  return addresses;
}

// ---------------------------------------------------------------------------------------------
// Socket

// One OS socket. Close shuts it down; the descriptor is closed when the last holder lets go, so
// that a Receive or Send still running on it never meets a reused descriptor number.
struct Socket::Connection {
  explicit Connection(int descriptor) : m_descriptor(descriptor) {}
  // Runs on whichever thread drops the last reference, which may be one leaving Receive or Send. A
  // failure is only logged, since a destructor must not throw.
  ~Connection()
  {
    if (::close(m_descriptor) != 0)
      Universal::LogError(Universal::StandardError(errno, L"socket close"), nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Shutdown() const
  {
    // A socket that never connected, or whose peer already reset it, has nothing to shut down.
    if (::shutdown(m_descriptor, SHUT_RDWR) != 0 && errno != ENOTCONN)
      Universal::LogError(Universal::StandardError(errno, L"socket shutdown"), nullptr);
  }

  const int m_descriptor;
};

Socket::Socket() : Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) {}

Socket::Socket(int family, int type, int protocol) : m_family(family), m_type(type), m_protocol(protocol)
{
  // A new socket is closed and disconnected, and has no descriptor until OpenConnection.
  m_closedEvent.Set();
  m_disconnectedEvent.Set();
}

// Close only wakes calls running on other threads; it does not wait for them. They still use this
// object's events and mutexes, so they must have returned before it is destroyed.
Socket::~Socket()
{
  Close();
}

void Socket::Close()
{
  // OpenConnection and CloseConnection call Close with m_mutex already held, so the mutex has to
  // let its owning thread lock it again.
  ScopedLock lock(m_mutex);
  // The events first: a call woken by the shutdown below finds them set and answers closed.
  m_closedEvent.Set();
  m_disconnectedEvent.Set();
  ConnectionPtr connection;
  {
    std::lock_guard<std::mutex> guard(m_connectionMutex);
    // Taken out under the small mutex but shut down after it is released, so AcquireConnection
    // never waits for the OS call. A second Close finds nothing here and does no harm.
    connection.swap(m_pConnection);
  }
  if (connection)
    connection->Shutdown();
}

// Closes only if connection is still the current one, so a transfer that fails late cannot close a
// newer connection. m_mutex is held over both steps, which keeps a reopening from slipping in
// between.
void Socket::CloseConnection(const ConnectionPtr& connection)
{
  ScopedLock lock(m_mutex);
  if (IsCurrent(connection))
    Close();
}

// The returned reference keeps the descriptor open for as long as the caller holds it, even
// through a Close. It is null when there is no connection.
Socket::ConnectionPtr Socket::AcquireConnection()
{
  std::lock_guard<std::mutex> guard(m_connectionMutex);
  return m_pConnection;
}

bool Socket::IsCurrent(const ConnectionPtr& connection)
{
  std::lock_guard<std::mutex> guard(m_connectionMutex);
  return connection && m_pConnection == connection;
}

bool Socket::IsOpen()
{
  return !m_closedEvent.IsSet();
}

// False during OpenConnection too, because the closed event stays set until the connect has
// succeeded.
bool Socket::IsConnected()
{
  return !m_closedEvent.IsSet() && !m_disconnectedEvent.IsSet();
}

// The event belongs to the socket: the caller may wait on it but must not delete it or use it
// after the socket is gone.
BaseEventCondition* Socket::GetClosedEvent()
{
  return &m_closedEvent;
}

BaseEventCondition* Socket::GetDisconnectedEvent()
{
  return &m_disconnectedEvent;
}

EnumIoResult Socket::OpenConnection(const SocketAddress& address)
{
  // Held for the whole connect, so a Close from another thread waits until the attempt has ended.
  ScopedLock lock(m_mutex);
  Close();
  // Reset before Connect, because a failing connect may set this event through ClassifyError. The
  // closed event is reset only after success, so until then Receive and Send answer closed.
  m_disconnectedEvent.Reset();
  EnumIoResult result = kIoResult_Closed;
  try {
    result = Connect(address);
  } catch (...) {
    Close();
    throw;
  }
  if (result == kIoResult_Success)
    m_closedEvent.Reset();
  else
    Close(); // whatever went wrong, the socket is not open and keeps no descriptor
  return result;
}

// Expects OpenConnection to hold m_mutex and to clean up. On failure the connection stays in
// m_pConnection, and the caller's Close removes it.
EnumIoResult Socket::Connect(const SocketAddress& address)
{
  const std::string addressText = address.ToString();
  // Throws for an object without an address, and does so before a descriptor exists that would
  // have to be closed.
  const sockaddr* target = address.GetSockAddr();
  const socklen_t targetLength = address.GetSockAddrLength();
  const int timeoutSeconds = address.GetTimeout();

  // Not inherited by programs the application starts.
  const int descriptor = ::socket(m_family, m_type | SOCK_CLOEXEC, m_protocol);
  if (descriptor < 0)
    return ClassifyError(L"socket create", errno);
  ConnectionPtr connection;
  try {
    // From here the Connection owns the descriptor. If the allocation fails no owner exists yet,
    // which is why the handler closes the descriptor directly.
    connection = std::make_shared<Connection>(descriptor);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  {
    std::lock_guard<std::mutex> guard(m_connectionMutex);
    // Published before the connect. Receive and Send are still held off by the closed event, but
    // the option calls look only at the connection and can already reach this socket.
    m_pConnection = connection;
  }

  const Internal::SocketSystemCalls& calls = SystemCalls();
  // A blocking connect cannot be given a deadline, so the socket is made non-blocking and
  // FinishConnect waits for the outcome.
  if (timeoutSeconds > 0) {
    SetNonBlocking(descriptor, true);
    if (calls.m_connect(descriptor, target, targetLength) != 0) {
      // Saved at once, since logging and later OS calls may overwrite errno.
      const int errorNumber = errno;
      if (errorNumber == EINPROGRESS || errorNumber == EALREADY || errorNumber == EINTR) {
        // Widened before the multiplication, so a large number of seconds does not overflow an
        // int. 5 seconds become 5000 ms.
        const u64 deadline = GetTickCountMs() + static_cast<u64>(timeoutSeconds) * 1000u;
        const EnumIoResult result = FinishConnect(descriptor, addressText, deadline);
        if (result != kIoResult_Success)
          return result;
      } else if (errorNumber != EISCONN) {
        Universal::LogDebug(L"%hs: non-blocking socket connect did not return IN_PROGRESS: %hs", "OpenConnection",
                            addressText.c_str());
        return ClassifyError(L"non-blocking socket connect", errorNumber);
      }
    }
    Universal::LogDebug(L"Connect success");
    // Back to blocking mode after success only; a failed attempt is discarded anyway. Transfers
    // pass MSG_DONTWAIT and do not depend on this mode.
    SetNonBlocking(descriptor, false);
    return kIoResult_Success;
  }

  // With no time-out set, the OS alone decides how long the attempt lasts.
  if (calls.m_connect(descriptor, target, targetLength) != 0) {
    const int errorNumber = errno;
    if (errorNumber == EINTR || errorNumber == EINPROGRESS || errorNumber == EALREADY) {
      // An interrupted connect goes on in the background; wait for its outcome.
      return FinishConnect(descriptor, addressText, kNoDeadline);
    }
    if (errorNumber != EISCONN) {
      Universal::LogDebug(L"%hs: socket connect failed for %hs", "OpenConnection", addressText.c_str());
      return ClassifyError(L"socket connect", errorNumber);
    }
  }
  return kIoResult_Success;
}

// Gets the outcome of a connect that is under way. The socket turns writable when the connect has
// ended, whether well or badly, so SO_ERROR must then be read to tell the two apart.
EnumIoResult Socket::FinishConnect(int descriptor, const std::string& addressText, u64 deadlineMs)
{
  int waitError = 0;
  switch (WaitReady(descriptor, POLLOUT, deadlineMs, nullptr, waitError)) {
  case kWait_Ready:
    break;
  case kWait_Timeout: {
    Universal::LogDebug(L"%hs: Timed out when connecting to %hs", "OpenConnection", addressText.c_str());
    const Universal::StandardError error(ETIMEDOUT, L"socket connect timed out");
    Universal::LogInfo(L"Socket connect timeout: %ls", error.GetText(false).CStr());
    return kIoResult_Timeout;
  }
  // A failed wait. An abort cannot occur, as no abort objects are passed.
  default:
    Universal::LogDebug(L"%hs: Unable to establish connection to %hs", "OpenConnection", addressText.c_str());
    return ClassifyError(L"socket connect", waitError);
  }
  int socketError = 0;
  socklen_t length = sizeof socketError;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0)
    socketError = errno;
  if (socketError != 0) {
    Universal::LogDebug(L"%hs: Unable to establish connection to %hs (errno: %i)", "OpenConnection",
                        addressText.c_str(), socketError);
    const EnumIoResult result = ClassifyError(L"socket connect failed", socketError);
    // A connect still under way when its socket reports ready has not connected.
    return result == kIoResult_Success ? kIoResult_Timeout : result;
  }
  return kIoResult_Success;
}

// Waits until the descriptor is ready, the deadline passes, an abort object is signalled or poll
// fails. errorNumber is written only in the last case, so callers must not read it after another
// result.
Socket::EnumWait Socket::WaitReady(int descriptor, short events, u64 deadlineMs,
                                   const std::vector<BaseWaitObject*>* abortObjects, int& errorNumber)
{
  const Internal::SocketSystemCalls& calls = SystemCalls();
  const bool haveAbortObjects = abortObjects != nullptr && !abortObjects->empty();
  for (;;) {
    // Looked at before every poll, so a signalled abort object wins over data that is already
    // waiting. The time-out of 0 makes this a look without a wait.
    if (haveAbortObjects &&
        WaitMultiple(nullptr, static_cast<u32>(abortObjects->size()), abortObjects->data(), false, 0))
      return kWait_Aborted;
    // A negative time makes poll wait without limit, which applies only with neither deadline nor
    // abort objects.
    int sliceMs = -1;
    if (deadlineMs != kNoDeadline) {
      const u64 now = GetTickCountMs();
      // The values are unsigned, so subtracting past the deadline would wrap to a huge wait. With
      // 0 left, poll looks once and returns.
      const u64 left = deadlineMs > now ? deadlineMs - now : 0;
      // poll takes an int. A longer wait is cut to INT_MAX, and the loop then goes round for the
      // rest.
      sliceMs = static_cast<int>(std::min<u64>(left, INT_MAX));
    }
    // With 250 ms left the slice becomes 10 ms; with 4 ms left it stays 4, so the deadline is not
    // overrun by a full slice.
    if (haveAbortObjects && (sliceMs < 0 || sliceMs > kAbortCheckIntervalMs))
      sliceMs = kAbortCheckIntervalMs;
    pollfd entry{};
    entry.fd = descriptor;
    entry.events = events;
    const int rc = calls.m_poll(&entry, 1, sliceMs);
    if (rc > 0)
      return kWait_Ready; // readiness, an error or a hang-up: the next OS call tells which
    if (rc < 0) {
      if (errno == EINTR)
        continue; // a signal: wait again for the time left
      errorNumber = errno;
      return kWait_Failed;
    }
    // An empty slice is not yet a time-out; only the deadline decides. The test follows the poll,
    // so data already there is still found when the time-out is 0.
    if (deadlineMs != kNoDeadline && GetTickCountMs() >= deadlineMs)
      return kWait_Timeout;
  }
}

EnumIoResult Socket::CheckState(const ConnectionPtr& connection)
{
  // Closed is tested first because Close sets both events. A connection replaced by a reopening
  // also counts as closed, which keeps an old transfer from going on with the new one.
  if (m_closedEvent.IsSet() || !IsCurrent(connection))
    return kIoResult_Closed;
  if (m_disconnectedEvent.IsSet())
    return kIoResult_Disconnected;
  return kIoResult_Success;
}

// Only sets the event. The descriptor stays with the socket until Close, so IsOpen can still be
// true while IsConnected is false.
void Socket::MarkDisconnected(const wchar_t* text)
{
  Universal::LogInfo(L"Socket disconnect detected: %ls", text);
  m_disconnectedEvent.Set();
}

EnumIoResult Socket::ClassifyTransferError(const wchar_t* what, int errorNumber, const ConnectionPtr& connection)
{
  // Closed under the call: the failure is the shutdown's doing.
  if (m_closedEvent.IsSet() || !IsCurrent(connection))
    return kIoResult_Closed;
  // Handled before ClassifyError, which would report a time-out. The caller would take that for
  // its own time limit and try again on a dead link.
  if (errorNumber == ETIMEDOUT) {
    // Keep-alive (or the retransmission limit) gave up on the peer: the link is dead.
    MarkDisconnected(Universal::StandardError(errorNumber, what).GetText(false).CStr());
    return kIoResult_Disconnected;
  }
  const EnumIoResult result = ClassifyError(what, errorNumber);
  // The numbers that count as success belong to connect; a read or write that fails with one has
  // not transferred its block.
  return result == kIoResult_Success ? kIoResult_Closed : result;
}

// Maps an error number to a result, and sets the disconnected event when the link or the peer is
// lost. Callers outside a connect have to convert the success result themselves.
EnumIoResult Socket::ClassifyError(const wchar_t* what, int errorNumber)
{
  const Universal::StandardError error(errorNumber, what);
  switch (errorNumber) {
  case EISCONN:
  case EALREADY:
  case EINPROGRESS:
    return kIoResult_Success;
  case EINTR:
  case EAGAIN:
#if EWOULDBLOCK != EAGAIN
  // Compiled only where the two numbers differ; equal ones would make a duplicate case label.
  case EWOULDBLOCK:
#endif
  case ETIMEDOUT:
    Universal::LogInfo(L"Socket connect timeout: %ls", error.GetText(false).CStr());
    return kIoResult_Timeout;
  case EBADF:
  case ENOTSOCK:
  case ENOTCONN:
    Universal::LogInfo(L"Socket close detected: %ls", error.GetText(false).CStr());
    return kIoResult_Closed;
  case EPIPE:
  case ENETDOWN:
  case ENETUNREACH:
  case ENETRESET:
  case ECONNABORTED:
  case ECONNRESET:
  case ECONNREFUSED:
  case EHOSTUNREACH:
    MarkDisconnected(error.GetText(false).CStr());
    return kIoResult_Disconnected;
  default:
    // Other numbers do not describe the state of the connection and leave as an exception. Nothing
    // is returned after the switch, so ThrowError must not come back.
    Universal::ThrowError(error);
  }
}

EnumIoResult Socket::Receive(void* buffer, u32 size, u32* bytesRead, int flags)
{
  return Receive(buffer, size, bytesRead, flags, nullptr, kInfiniteTimeout);
}

// Succeeds only with the whole block. After a time-out or an abort, bytesRead tells how many bytes
// are already in buffer; they are gone from the stream, so the caller must carry on behind them.
// When the result is closed or disconnected, bytesRead stays 0 even if some bytes had arrived.
EnumIoResult Socket::Receive(void* buffer, u32 size, u32* bytesRead, int flags,
                             const std::vector<BaseWaitObject*>* abortObjects, u32 timeoutMs)
{
  if (bytesRead != nullptr)
    *bytesRead = 0;
  if (m_closedEvent.IsSet())
    return kIoResult_Closed;
  if (m_disconnectedEvent.IsSet())
    return kIoResult_Disconnected;
  if (size == 0)
    return kIoResult_Success;
  // Held until the call returns, so the descriptor number stays valid even if another thread
  // closes the socket.
  const ConnectionPtr connection = AcquireConnection();
  if (!connection)
    return kIoResult_Closed;

  const Internal::SocketSystemCalls& calls = SystemCalls();
  // One deadline for the whole block: with 500 ms, three partial reads share the 500 ms.
  const u64 deadline = DeadlineFor(timeoutMs);
  unsigned char* destination = static_cast<unsigned char*>(buffer);
  u32 received = 0;
  while (received < size) {
    const EnumIoResult state = CheckState(connection);
    if (state != kIoResult_Success)
      return state;
    int waitError = 0;
    switch (WaitReady(connection->m_descriptor, POLLIN, deadline, abortObjects, waitError)) {
    case kWait_Ready:
      break;
    case kWait_Timeout:
      if (bytesRead != nullptr)
        *bytesRead = received;
      return kIoResult_Timeout;
    case kWait_Aborted:
      if (bytesRead != nullptr)
        *bytesRead = received;
      return kIoResult_Aborted;
    default:
      return ClassifyTransferError(L"socket receive", waitError, connection);
    }
    const u32 remaining = size - received;
    // Never blocks: a wait above bounds every read, so the time-out and abort objects hold.
    const ssize_t count = calls.m_recv(connection->m_descriptor, destination + received, remaining, flags | MSG_DONTWAIT);
    if (count > 0) {
      if (static_cast<u64>(count) > remaining)
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedResult),
                                   L"numBytesRead <= remaining");
      received += static_cast<u32>(count);
      continue;
    }
    // remaining is above 0 here, so a count of 0 means the end of the stream. This side's own
    // shutdown looks the same, hence the closed test before the peer is held responsible.
    if (count == 0) {
      if (m_closedEvent.IsSet() || !IsCurrent(connection))
        return kIoResult_Closed;
      // The peer ended the connection: no more bytes will come.
      MarkDisconnected(L"Connection closed by peer");
      return kIoResult_Disconnected;
    }
    const int errorNumber = errno;
    if (IsRetryable(errorNumber))
      continue; // interrupted, or nothing there after all: wait again within the time left
    return ClassifyTransferError(L"socket receive", errorNumber, connection);
  }
  // Closed while the last bytes came in: the block is dropped.
  if (m_closedEvent.IsSet())
    return kIoResult_Closed;
  if (bytesRead != nullptr)
    *bytesRead = size;
  return kIoResult_Success;
}

EnumIoResult Socket::Send(const void* data, u32 size, u32* bytesSent, int flags)
{
  return Send(data, size, bytesSent, flags, nullptr, kInfiniteTimeout);
}

// Succeeds only once the OS has accepted the whole block, which does not mean that the peer has
// read it. Unlike in Receive, every way out of the loop by break reports the bytes sent so far.
EnumIoResult Socket::Send(const void* data, u32 size, u32* bytesSent, int flags,
                          const std::vector<BaseWaitObject*>* abortObjects, u32 timeoutMs)
{
  if (bytesSent != nullptr)
    *bytesSent = 0;
  if (m_closedEvent.IsSet())
    return kIoResult_Closed;
  if (m_disconnectedEvent.IsSet())
    return kIoResult_Disconnected;
  if (size == 0)
    return kIoResult_Success;
  const ConnectionPtr connection = AcquireConnection();
  if (!connection)
    return kIoResult_Closed;

  const Internal::SocketSystemCalls& calls = SystemCalls();
  const u64 deadline = DeadlineFor(timeoutMs);
  const unsigned char* source = static_cast<const unsigned char*>(data);
  u32 sent = 0;
  EnumIoResult result = kIoResult_Success;
  while (sent < size) {
    result = CheckState(connection);
    if (result != kIoResult_Success)
      break;
    int waitError = 0;
    const EnumWait wait = WaitReady(connection->m_descriptor, POLLOUT, deadline, abortObjects, waitError);
    if (wait == kWait_Timeout) {
      result = kIoResult_Timeout;
      break;
    }
    if (wait == kWait_Aborted) {
      result = kIoResult_Aborted;
      break;
    }
    if (wait == kWait_Failed) {
      result = ClassifyTransferError(L"socket send", waitError, connection);
      break;
    }
    // A short send is normal when the OS buffer is nearly full: after 600 of 1000 bytes, the next
    // pass offers the last 400.
    const u32 remaining = size - sent;
    // A lost peer gives EPIPE, never SIGPIPE; the send takes what fits and never blocks.
    const ssize_t count =
        calls.m_send(connection->m_descriptor, source + sent, remaining, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) {
      if (static_cast<u64>(count) > remaining)
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_UnexpectedResult),
                                   L"numBytesSent <= remaining");
      sent += static_cast<u32>(count);
      continue;
    }
    const int errorNumber = errno;
    if (IsRetryable(errorNumber))
      continue;
    result = ClassifyTransferError(L"socket send", errorNumber, connection);
    break;
  }
  if (bytesSent != nullptr)
    *bytesSent = sent;
  // If nothing went out, the result is returned as it is, the connection stays open and the caller
  // may send the same block again.
  if ((result == kIoResult_Timeout || result == kIoResult_Aborted) && sent > 0) {
    // Part of the block went out: the peer would read the next block as the rest of this one.
    Universal::LogInfo(L"Socket send stopped after %u of %u bytes, closing the connection", sent, size);
    CloseConnection(connection);
    // Reported as disconnected, so the caller does not retry the block; bytesSent still holds the
    // partial count.
    return kIoResult_Disconnected;
  }
  return result;
}

// An option outside the supported set throws, even on a closed socket. False means that there is
// no connection or that the OS refused.
bool Socket::SetBoolOption(int level, int option, bool value)
{
  if (!IsSupportedBoolOption(level, option))
    ThrowUnsupportedOption();
  const ConnectionPtr connection = AcquireConnection();
  if (!connection)
    return false;
  // These options are passed to the OS as an int, so the bool cannot be handed over directly.
  const int flag = value ? 1 : 0;
  return ::setsockopt(connection->m_descriptor, level, option, &flag, sizeof flag) == 0;
}

// value is written only on success; after false it still holds what the caller put there.
bool Socket::GetBoolOption(int level, int option, bool& value)
{
  if (!IsSupportedBoolOption(level, option))
    ThrowUnsupportedOption();
  const ConnectionPtr connection = AcquireConnection();
  if (!connection)
    return false;
  int flag = 0;
  socklen_t length = sizeof flag;
  if (::getsockopt(connection->m_descriptor, level, option, &flag, &length) != 0)
    return false;
  value = flag != 0;
  return true;
}

// The value is passed on unchecked; one the OS does not accept comes back as false. The setting
// belongs to the current connection and is not carried over by OpenConnection.
bool Socket::SetIntOption(int level, int option, int value)
{
  if (!IsKeepAliveIntOption(level, option))
    ThrowUnsupportedOption();
  const ConnectionPtr connection = AcquireConnection();
  if (!connection)
    return false;
  return ::setsockopt(connection->m_descriptor, level, option, &value, sizeof value) == 0;
}

bool Socket::GetIntOption(int level, int option, int& value)
{
  if (!IsKeepAliveIntOption(level, option))
    ThrowUnsupportedOption();
  const ConnectionPtr connection = AcquireConnection();
  if (!connection)
    return false;
  // Read into a local first, so a failed call leaves the caller's value alone.
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(connection->m_descriptor, level, option, &current, &length) != 0)
    return false;
  value = current;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Test seam

namespace Internal {

// A replacement table can take from here the entries that it does not want to change.
const SocketSystemCalls& GetRealSocketSystemCalls()
{
  return kRealSocketSystemCalls;
}

// Null brings back the real table. Only the pointer is stored, so the table must outlive every
// socket call that may still be using it.
void SetSocketSystemCallsForTest(const SocketSystemCalls* calls)
{
  g_pSocketSystemCalls.store(calls != nullptr ? calls : &kRealSocketSystemCalls);
}

} // namespace Internal

} // namespace Platform
} // namespace Ovrel
