// TCP client socket and IPv4 socket address over the BSD socket interface: connect with a time-out,
// whole-block reads and writes with time-outs and abort objects, and OS errors turned into I/O results.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelUniversalString.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace Ovrel {
namespace Platform {

// An IPv4 socket address (the OS's 16-byte AF_INET record, network byte order inside) and the
// time-out of a connect to it. A value type; it is not shared between threads while it changes.
class SocketAddress {
public:
  // ipv4 in host byte order (a.b.c.d is a*2^24 + b*2^16 + c*2^8 + d). timeoutSeconds 0 or less
  // makes the connect block without limit.
  SocketAddress(int family, u16 port, u32 ipv4, int timeoutSeconds);
  // Copies the 16-byte record when the source is of family AF_INET; otherwise (null included) the
  // address is 0.0.0.0 port 0. Family AF_INET, time-out 0.
  explicit SocketAddress(const sockaddr* address);
  SocketAddress(const SocketAddress& other);
  SocketAddress& operator=(const SocketAddress& other);
  // A moved-from address has no record: its getters throw kGeneralError_NotInitialized.
  SocketAddress(SocketAddress&& other) noexcept = default;
  SocketAddress& operator=(SocketAddress&& other) noexcept = default;
  ~SocketAddress();

  // Host byte order.
  u32 GetIPv4() const;
  u16 GetPort() const;
  void SetPort(u16 port);
  int GetTimeout() const;
  void SetTimeout(int timeoutSeconds);

  // "[ 10.0.0.5:7381 ]"; "(null)" stands for each part when there is no record.
  std::string ToString() const;

  // The record for the OS calls, and its length (16 bytes). Throws kGeneralError_NotInitialized
  // when there is no record.
  const sockaddr* GetSockAddr() const;
  socklen_t GetSockAddrLength() const;

private:
  std::unique_ptr<sockaddr_in> m_pAddress;
  int m_timeoutSeconds;
};

// The text as one unsigned decimal number (leading blanks and one '+' allowed, reading stops at the
// first non-digit). No digit, or a value above 65535, throws kGeneralError_InvalidParameter with the
// extra text "Invalid port".
u16 ParsePort(const char* text);
// The dotted IPv4 address in host byte order; anything else throws kGeneralError_InvalidData with
// the extra text "Unable to parse IP address".
u32 ParseIPv4Address(const char* text);
// The IPv4 addresses of a host name in the order of the OS lookup (time-out 0 each); a failed lookup
// logs its error code and gives an empty vector. Blocks for as long as the lookup takes.
std::vector<SocketAddress> ResolveHostName(const char* host);

// A TCP client socket, owned by value by its user.
//
// Threads: OpenConnection and Close are serialised by the socket mutex. One thread may Receive while
// another Sends and a third Closes; the events may be tested and waited on from any thread. Close
// sets the closed event and shuts the connection down, which ends a blocked Receive or Send with
// kIoResult_Closed; the descriptor itself is closed only when no call uses it any more, so a call
// in progress never reaches a descriptor number that the OS has given to something else.
class Socket {
public:
  // AF_INET, SOCK_STREAM, IPPROTO_TCP; no connection, both events set.
  Socket();
  Socket(int family, int type, int protocol);
  // Closes the socket. No other thread may still use it.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Closes any earlier connection, then connects: within the address's time-out in seconds when it
  // is positive (kIoResult_Timeout when it passes), else blocking without limit. Refused or
  // unreachable peers give kIoResult_Disconnected (and set the disconnected event). After any result
  // other than success the socket is closed. An error number that ClassifyError does not know is
  // thrown as a Universal::StandardError.
  EnumIoResult OpenConnection(const SocketAddress& address);
  // Sets the closed and the disconnected event and shuts the connection down. Any thread.
  void Close();

  // The closed event is not set / neither event is set.
  bool IsOpen();
  bool IsConnected();
  // Set while the socket is not open / once the connection is known to be lost (and by Close).
  BaseEventCondition* GetClosedEvent();
  BaseEventCondition* GetDisconnectedEvent();

  // Reads exactly size bytes. Success only when all of them arrived; kIoResult_Closed when the
  // socket is or gets closed, kIoResult_Disconnected when the connection is lost (the peer ended it,
  // reset it, or keep-alive found it dead: the disconnected event is set), kIoResult_Timeout when
  // timeoutMs (kInfiniteTimeout: none) passes and kIoResult_Aborted when one of the abort objects
  // (events or threads; the pointer may be null) is signalled. bytesRead (may be null) receives the
  // bytes stored so far on a time-out or abort, 0 on closed and disconnected, size on success.
  // Signals that interrupt the wait are ridden out.
  EnumIoResult Receive(void* buffer, u32 size, u32* bytesRead, int flags,
                       const std::vector<BaseWaitObject*>* abortObjects, u32 timeoutMs);
  // Without limit and without abort objects.
  EnumIoResult Receive(void* buffer, u32 size, u32* bytesRead, int flags);

  // Writes the whole block, sending again after each partial send, never raising SIGPIPE. Results
  // as for Receive. A time-out or abort before any byte went out answers kIoResult_Timeout or
  // kIoResult_Aborted; one that stops the block part-way leaves the byte stream out of step, so the
  // socket is closed and the answer is kIoResult_Disconnected. bytesSent (may be null) receives the
  // number of bytes the OS took.
  EnumIoResult Send(const void* data, u32 size, u32* bytesSent, int flags,
                    const std::vector<BaseWaitObject*>* abortObjects, u32 timeoutMs);
  // Without limit and without abort objects.
  EnumIoResult Send(const void* data, u32 size, u32* bytesSent, int flags);

  // Only SOL_SOCKET with SO_KEEPALIVE and IPPROTO_TCP with TCP_NODELAY; any other pair throws
  // kGeneralError_InvalidParameter. True when the OS took the value (false without a connection).
  // Any thread.
  bool SetBoolOption(int level, int option, bool value);
  bool GetBoolOption(int level, int option, bool& value);
  // Only IPPROTO_TCP with TCP_KEEPIDLE, TCP_KEEPINTVL or TCP_KEEPCNT; as above.
  bool SetIntOption(int level, int option, int value);
  bool GetIntOption(int level, int option, int& value);

  // The I/O result of an OS error number of a connect, logged as information: EISCONN, EALREADY and
  // EINPROGRESS are success; EINTR and EAGAIN a time-out; EBADF, ENOTSOCK and ENOTCONN closed; the
  // lost-connection numbers (EPIPE, ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET,
  // ECONNREFUSED, EHOSTUNREACH) disconnected, setting the disconnected event; ETIMEDOUT a time-out.
  // Any other number is logged and thrown as a Universal::StandardError.
  EnumIoResult ClassifyError(const wchar_t* what, int errorNumber);

private:
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;
  enum EnumWait { kWait_Ready, kWait_Timeout, kWait_Aborted, kWait_Failed };

  // The current connection, shared with the call that uses it.
  ConnectionPtr AcquireConnection();
  bool IsCurrent(const ConnectionPtr& connection);
  // Closes the socket only while that connection is still the current one.
  void CloseConnection(const ConnectionPtr& connection);
  // Closed or disconnected while the connection is in use: the result to answer, or success.
  EnumIoResult CheckState(const ConnectionPtr& connection);
  // ClassifyError for a failed read or write: ETIMEDOUT (keep-alive found the link dead) is a lost
  // connection there, and a connection that is no longer the current one answers closed.
  EnumIoResult ClassifyTransferError(const wchar_t* what, int errorNumber,
                                     const ConnectionPtr& connection);
  void MarkDisconnected(const wchar_t* text);
  // Waits for the descriptor to become ready for events until the deadline (kNoDeadline: none) or an
  // abort object; interrupted waits go on with the time left. errorNumber receives the poll error.
  EnumWait WaitReady(int descriptor, short events, u64 deadlineMs,
                     const std::vector<BaseWaitObject*>* abortObjects, int& errorNumber);
  EnumIoResult Connect(const SocketAddress& address);
  EnumIoResult FinishConnect(int descriptor, const std::string& addressText, u64 deadlineMs);

  int m_family;
  int m_type;
  int m_protocol;
  Mutex_Cpp m_mutex;           // serialises OpenConnection and Close
  EventCondition_Cpp m_closedEvent;
  EventCondition_Cpp m_disconnectedEvent;
  std::mutex m_connectionMutex;  // guards m_pConnection
  ConnectionPtr m_pConnection;   // null while there is no descriptor
};

// Test seam: the OS calls the socket makes while connecting, reading and writing. Each entry may be
// replaced by a function that fails on purpose and passes the other calls on to the real one.
namespace Internal {
struct SocketSystemCalls {
  int (*m_connect)(int descriptor, const sockaddr* address, socklen_t length);
  int (*m_poll)(pollfd* descriptors, nfds_t count, int timeoutMs);
  ssize_t (*m_recv)(int descriptor, void* buffer, size_t size, int flags);
  ssize_t (*m_send)(int descriptor, const void* data, size_t size, int flags);
};
// The real calls.
const SocketSystemCalls& GetRealSocketSystemCalls();
// Replaces the calls of every socket (null restores the real ones). The table must outlive its use;
// each socket call reads the table once, when it starts.
void SetSocketSystemCallsForTest(const SocketSystemCalls* calls);
} // namespace Internal

} // namespace Platform
} // namespace Ovrel
