// One (channel, sub-channel) connection to a camera over the channel transport of its pipe: the
// open/close handshake with version negotiation and authentication digest, pings, and the data path.

#include "VyxChannel.h"

#include "VyxAdaptiveSpin.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformSha256.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <cstring>

namespace Ovrel {
namespace Vyx {

using Platform::EnumIoResult;
using Universal::ModuleError;

namespace {

// The time left until a deadline on the tick clock, 0 once it has passed.
u32 TimeLeft(u64 deadline)
{
    const u64 now = Platform::GetTickCountMs();
    // Tested before the subtraction, which is unsigned and would wrap to a huge time once the
    // deadline has passed.
    if (deadline <= now)
        return 0;
    // With the deadline at 5000 and the clock at 4200 this gives 800. The cap stays one below
    // kInfiniteTimeout, so that a very long limit is not taken for a wait without end.
    return static_cast<u32>(std::min<u64>(deadline - now, Platform::kInfiniteTimeout - 1));
}

// A limit in milliseconds as the whole seconds the log lines give (rounded up).
u32 WholeSeconds(u32 ms)
{
    // 1500 ms gives 2 and 2000 ms gives 2. The sum is made in 64 bits because a limit near the top
    // of u32 would wrap when 999 is added.
    return static_cast<u32>((u64(ms) + 999) / 1000);
}

// The PacketLength a ping of 24 bytes has once padded to a multiple of 2^exponent.
u32 AlignedPingLength(u8 exponent)
{
    // Exponent 3 gives a unit of 8 and leaves 24 as it is. Exponent 5 gives 32: 24 + 31 is 55, and
    // clearing the low five bits leaves 32. The cap on the exponent keeps the shift in range.
    const u32 unit = u32(1) << std::min<u8>(exponent, kMaxAlignmentExponent);
    return (kPingPacketLength + unit - 1) & ~(unit - 1);
}

// The action of a state handler that has no request or no reply time-out.
struct NoAction {
    // RunState calls its actions without testing for null, so a state without one passes this.
    void operator()() const {}
};

// No index of a wait list: the wait's "none yet", and the place of an event a state does not wait for.
constexpr u32 kNoIndex = 0xFFFFFFFFu;

} // namespace

// ---------------------------------------------------------------------------------------------
// Authentication digest

AuthenticationDigest::AuthenticationDigest()
{
    std::memset(m_bytes, 0, kSize);
}

AuthenticationDigest::AuthenticationDigest(const u8 (&bytes)[kSize])
{
    std::memcpy(m_bytes, bytes, kSize);
}

AuthenticationDigest::AuthenticationDigest(const AuthenticationDigest& other)
{
    std::memcpy(m_bytes, other.m_bytes, kSize);
}

AuthenticationDigest& AuthenticationDigest::operator=(const AuthenticationDigest& other)
{
    // memcpy must not be given overlapping ranges, which an assignment to itself would do.
    if (this != &other)
        std::memcpy(m_bytes, other.m_bytes, kSize);
    return *this;
}

// Each digest wipes its own bytes, temporary copies included, so that none stay in freed stack or
// heap memory.
AuthenticationDigest::~AuthenticationDigest()
{
    SecureClear(m_bytes, kSize);
}

// The bytes are gathered without an early exit, so the time taken does not depend on where the
// first nonzero byte stands.
bool AuthenticationDigest::IsZero() const
{
    u8 any = 0;
    for (u8 byte : m_bytes)
        any = static_cast<u8>(any | byte);
    return any == 0;
}

// Differences are collected over the whole length and tested once at the end. The time taken then
// says nothing about how many leading bytes agree, which a memcmp could reveal.
bool AuthenticationDigest::operator==(const AuthenticationDigest& other) const
{
    u8 difference = 0;
    for (std::size_t i = 0; i < kSize; ++i)
        difference = static_cast<u8>(difference | (m_bytes[i] ^ other.m_bytes[i]));
    return difference == 0;
}

// Null and an empty code skip the hash and return the digest as constructed, all zero, which
// IsZero recognizes. Otherwise the hash covers the characters without their terminator.
AuthenticationDigest MakeAuthenticationDigest(const char* code)
{
    AuthenticationDigest digest;
    if (code != nullptr && *code != '\0')
        Platform::ComputeSha256(digest.GetBytes(), code, std::strlen(code));
    return digest;
}

// The texts are literals, so the pointer stays valid for good. A number that is no known state
// gives a text too, never null.
const wchar_t* GetChannelStateText(u32 state)
{
    switch (state) {
    case kChannelState_Offline: return L"Offline";
    case kChannelState_Closed: return L"Closed";
    case kChannelState_OpenSend: return L"OpenSend";
    case kChannelState_OpenReceive: return L"OpenReceive";
    case kChannelState_Open: return L"Open";
    case kChannelState_CloseSend: return L"CloseSend";
    case kChannelState_CloseReceive: return L"CloseReceive";
    default: return L"Unknown";
    }
}

// ---------------------------------------------------------------------------------------------
// Life

Channel::Channel(u8 channel, u8 subChannel, ChannelTransport& transport, const ChannelTimeouts& timeouts)
    : Universal::ErrorDispatcher(),
      VyxMessageProtocolInfo(
          channel, subChannel, [this]() { return IsOpen(); }, [this]() { EnsureOpen(); }),
      m_channel(channel),
      m_subChannel(subChannel),
      m_transport(transport),
      m_timeouts(timeouts),
      m_stateThread(Universal::Format(L"Vyx channel %u.%u state thread", channel, subChannel).CStr()),
      m_receiveThread(Universal::Format(L"Vyx channel %u.%u receive thread", channel, subChannel).CStr()),
      m_receiveBuffers(new u8[2 * kMaxPacketLength]())
{
    // These set the events for a channel that is offline and not open. The two requests set below
    // keep it there: nothing goes online or opens before Initialize and Open take them back.
    m_offlineEvent.Set();
    m_notOpenEvent.Set();
    m_offlineRequest.Set();
    m_closeRequest.Set();
}

// The threads run member functions of this object, so they must have ended before any member is
// destroyed.
Channel::~Channel()
{
    Uninitialize();
}

// Sets up the transport first, then the requests, then the threads, so that both threads find
// everything ready. A second call does nothing. The error path enters Uninitialize with m_apiMutex
// held, so that mutex has to allow the same thread to take it again.
void Channel::Initialize()
{
    Platform::ScopedLock api(m_apiMutex);
    if (m_initialized.load())
        return;
    // Set before the work, since Uninitialize returns at once without it, and a setup that fails
    // halfway needs that clean-up.
    m_initialized.store(true);
    try {
        m_transport.SetChannelTimeout(m_channel, m_subChannel, m_timeouts.registeredWriteTimeoutMs);
        m_transport.RegisterChannel(m_channel, m_subChannel, true);
        m_transport.SetPacketSink(m_channel, m_subChannel, &m_directSink);
        // With this cleared and the online request set, the state thread's first pass through
        // HandleOffline takes the channel to Closed.
        m_offlineRequest.Reset();
        m_onlineRequest.Set();
        // A packet handed over before an earlier Uninitialize is not taken again.
        m_packetReady.Reset();
        m_pPacket.store(nullptr);
        const Universal::MemberFunctionObject2<Channel, void, Platform::Thread_Cpp&, void*> receiveBody(
            this, &Channel::ReceiveThreadBody);
        m_receiveThread.Create(receiveBody, nullptr, Platform::kInfiniteTimeout);
        const Universal::MemberFunctionObject2<Channel, void, Platform::Thread_Cpp&, void*> stateBody(
            this, &Channel::StateThreadBody);
        m_stateThread.Create(stateBody, nullptr, Platform::kInfiniteTimeout);
    } catch (...) {
        Uninitialize();
        throw;
    }
}

// Does not return before the thread has ended. Each slice that passes in vain is logged and
// followed by another, because a thread left running would go on using this channel's members.
void Channel::StopThread(Platform::Thread_Cpp& thread)
{
    if (thread.IsRunning()) {
        Universal::LogInfo(L"Stopping %ls", thread.GetName().CStr());
        while (!thread.Stop(m_timeouts.stopSliceMs))
            Universal::LogError(L"%ls taking an unexpectedly long time to stop.", thread.GetName().CStr());
    }
    thread.Close();
}

// The order matters: the close handshake needs both threads, so it comes first; then the channel
// goes offline and leaves the transport; only then are the threads stopped. Errors are logged and
// not thrown, as the destructor calls this.
void Channel::Uninitialize()
{
    Platform::ScopedLock api(m_apiMutex);
    if (!m_initialized.load())
        return;
    try {
        CloseLocked();
        m_onlineRequest.Reset();
        m_offlineRequest.Set();
        // A transport that fails here must not keep the threads below from being stopped.
        try {
            m_transport.SetPacketSink(m_channel, m_subChannel, nullptr);
            m_transport.RegisterChannel(m_channel, m_subChannel, false);
        } catch (...) {
        }
        StopThread(m_receiveThread);
        StopThread(m_stateThread);
    } catch (const Universal::UniversalError& error) {
        Universal::LogError(error, L"Vyx channel %u.%u uninitialize", m_channel, m_subChannel);
    } catch (const std::exception& exception) {
        Universal::LogError(Universal::StdExceptionError(exception), L"Vyx channel %u.%u uninitialize", m_channel,
                            m_subChannel);
    }
    // Cleared last, so that Open and EnsureOpen do not report the channel as uninitialized while
    // its threads still run.
    m_initialized.store(false);
}

// ---------------------------------------------------------------------------------------------
// Queries and settings

bool Channel::IsOpen() const
{
    // The state alone is not enough: the transport can be closed before the state thread has
    // noticed.
    return m_state.load() == kChannelState_Open && m_transport.IsOpen();
}

bool Channel::IsConnected() const
{
    return m_transport.IsConnected();
}

// Only waits for an open that someone else performs. It does not ask for one, and false means that
// the time ran out.
bool Channel::WaitForOpen(u32 timeoutMs)
{
    if (IsOpen())
        return true;
    return Platform::WaitSingle(&m_openEvent, timeoutMs);
}

void Channel::SetDebug(bool debug)
{
    m_hostDebug.store(debug);
    if (debug)
        Universal::LogWarning(L"Vyx channel %u.%u debug enabled. Timeouts disabled.", m_channel, m_subChannel);
    // Either side can ask for debug mode. Switching the host's off leaves the transport in it
    // while the camera still reports its own.
    m_transport.SetChannelDebug(m_channel, m_subChannel, debug || m_cameraDebug.load());
}

// The digest is read when an OpenRequest is built, so a new one takes effect at the next open and
// does not touch a channel that is already open.
void Channel::SetAuthenticationDigest(const AuthenticationDigest& digest)
{
    std::lock_guard<std::mutex> lock(m_digestMutex);
    m_authenticationDigest = digest;
}

// The two errors tell a channel never initialized, or already taken down, from one that merely is
// not open. Writers can call this before they build a packet.
void Channel::EnsureOpen() const
{
    if (!m_initialized.load())
        Universal::ThrowError(ModuleError(Universal::kGeneralError_NotInitialized,
                                          Universal::Format(L"Vyx channel %u.%u not initialized.", m_channel,
                                                            m_subChannel)
                                              .CStr()));
    if (IsOpen())
        return;
    Universal::ThrowError(ModuleError(Universal::kGeneralError_NotOpen,
                                      Universal::Format(L"Vyx channel %u.%u not open.", m_channel, m_subChannel).CStr()));
}

// ---------------------------------------------------------------------------------------------
// Open and close

bool Channel::IsStateThreadRunning()
{
    return m_stateThread.IsRunning();
}

// Success and a lost connection are return values; the other failures are thrown. The work is done
// by the state thread: this sets the request and waits for the outcome. m_apiMutex is held
// throughout, so a Close from another thread waits until the attempt has ended.
EnumIoResult Channel::Open()
{
    Platform::ScopedLock api(m_apiMutex);
    if (!m_initialized.load())
        Universal::ThrowError(ModuleError(
            Universal::kGeneralError_NotInitialized,
            Universal::Format(L"Vyx channel %u.%u not initialized.", m_channel, m_subChannel).CStr()));
    if (IsOpen())
        return Platform::kIoResult_Success;
    if (!m_transport.IsOpen())
        Universal::ThrowError(ModuleError(Universal::kGeneralError_NotOpen,
                                          Universal::Format(L"Vyx channel transport is closed. Cannot open Vyx "
                                                            L"channel %u.%u .",
                                                            m_channel, m_subChannel)
                                              .CStr()));
    try {
        // Brings a handshake left over from before to its end, so that the attempt begins from
        // Closed or Offline.
        CloseLocked();

        // The state thread may not yet have taken the channel online.
        while (m_onlineRequest.IsSet() && m_state.load() == kChannelState_Offline) {
            // The loop looks at its condition again after each slice that passes. It ends when the
            // channel is online or an offline request is set, and an ended state thread is an
            // error, since nobody would then take the request.
            Platform::BaseWaitObject* objects[3] = {&m_notOfflineEvent, &m_offlineRequest, &m_stateThread};
            u32 index = 0xFFFFFFFFu;
            if (!Platform::WaitMultiple(&index, 3, objects, false, m_timeouts.onlineWaitSliceMs))
                continue;
            if (index == 2)
                OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_NotInitialized),
                                           L"State thread not running.");
            break;
        }

        // Taken once for all attempts, so retries do not extend the limit.
        const u64 deadline = Platform::GetTickCountMs() + m_timeouts.openLimitMs;
        bool unlimited = false;
        int retriesLeft = 2;
        for (;;) {
            {
                // A result of the previous attempt must be gone before the request is set, or the
                // wait below would end on it.
                Platform::ScopedLock result(m_openResultMutex);
                m_openResultReady.Reset();
                m_openResultKind = 0;
                m_openResultStatus = 0;
                m_openResultCode = 0;
            }
            // CloseLocked left this set. If it stayed so, HandleOpen would close the channel as
            // soon as it opened, so it is taken back before the open request goes out.
            m_closeRequest.Reset();
            m_openRequest.Set();

            u32 index = 0xFFFFFFFFu;
            for (;;) {
                Platform::BaseWaitObject* objects[4] = {&m_openEvent, &m_openResultReady, &m_offlineEvent,
                                                        &m_stateThread};
                if (Platform::WaitMultiple(&index, 4, objects, false,
                                           unlimited ? Platform::kInfiniteTimeout : TimeLeft(deadline)))
                    break;
                Universal::LogWarning(L"Vyx channel %u.%u open taking longer than %u seconds.", m_channel, m_subChannel,
                                      WholeSeconds(m_timeouts.openLimitMs));
                // Passing the limit is not a failure. It is logged once and the wait goes on
                // without one, because HandleOpenSend has its own time-out and records a result
                // when no reply comes.
                unlimited = true;
            }

            switch (index) {
            case 0:
                return Platform::kIoResult_Success;
            case 1:
                switch (EvaluateOpenResult(retriesLeft > 0)) {
                case kEvaluation_Success: return Platform::kIoResult_Success;
                case kEvaluation_Offline: return Platform::kIoResult_Disconnected;
                // This leaves only the inner switch, and the retry follows below it.
                case kEvaluation_Retry: break;
                }
                Platform::Sleep(m_timeouts.openRetryDelayMs);
                // Two retries allow three requests in all: the count goes from 2 to 1 to 0, and
                // with 0 EvaluateOpenResult throws where it would have asked for a retry.
                --retriesLeft;
                continue;
            case 2:
                return Platform::kIoResult_Disconnected;
            case 3:
                OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_NotInitialized),
                                           L"State thread not running.");
            default:
                OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult),
                                           L"Vyx channel %u.%u open wait ended with %u.", m_channel, m_subChannel,
                                           index);
            }
        }
    } catch (...) {
        // An open that fails must not leave a half-open channel or a pending request behind.
        CloseLocked();
        throw;
    }
}

// Judges what RecordOpenResult stored, on the thread of the caller of Open. Failures for which
// another attempt is of no use are thrown directly. The mutex keeps kind and value together as one
// result.
Channel::EnumEvaluation Channel::EvaluateOpenResult(bool retryAllowed)
{
    Platform::ScopedLock lock(m_openResultMutex);
    switch (m_openResultKind) {
    case kOpenResult_OpenReply:
        if (m_openResultStatus == 0)
            return kEvaluation_Success;
        // The statuses 1 to 6 have errors of their own, so 3 becomes kVyxError_OpenStatusBase + 3.
        // Higher ones share one general error.
        if (m_openResultStatus <= 6)
            Universal::ThrowError(ModuleError(kVyxError_OpenStatusBase + m_openResultStatus));
        Universal::ThrowError(ModuleError(Universal::kGeneralError_UnexpectedError));
    case kOpenResult_ErrorReply:
        // This code can be the late answer to a packet of the connection before, so it does not
        // prove that the new request was refused.
        if (m_openResultCode == kErrorReplyCode_InvalidPacketTypeForState && retryAllowed)
            return kEvaluation_Retry;
        if (m_openResultCode >= 1 && m_openResultCode <= 8)
            Universal::ThrowError(ModuleError(kVyxError_ErrorReplyBase + m_openResultCode));
        Universal::ThrowError(ModuleError(Universal::kGeneralError_UnexpectedError));
    case kOpenResult_NoReply:
        // A missing reply is tried again as well, and becomes a time-out error once the retries
        // are used up.
        if (retryAllowed)
            return kEvaluation_Retry;
        Universal::ThrowError(ModuleError(Universal::kGeneralError_Timeout,
                                          Universal::Format(L"Vyx channel %u.%u open timeout.", m_channel, m_subChannel)
                                              .CStr()));
    case kOpenResult_Refused:
        // An OpenReply that this side refused: the camera accepted, the channel did not open.
        if (m_state.load() == kChannelState_Offline)
            return kEvaluation_Offline;
        Universal::ThrowError(ModuleError(
            Universal::kGeneralError_UnexpectedError,
            Universal::Format(L"Vyx channel %u.%u open reply refused.", m_channel, m_subChannel).CStr()));
    default:
        OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult),
                                   L"Vyx channel %u.%u unknown open result %u.", m_channel, m_subChannel,
                                   m_openResultKind);
    }
}

// An uninitialized channel is only logged here, whereas Open throws for it, so that closing can
// stand in a clean-up path.
void Channel::Close()
{
    Platform::ScopedLock api(m_apiMutex);
    if (!m_initialized.load()) {
        Universal::LogError(ModuleError(Universal::kGeneralError_NotInitialized,
                                        Universal::Format(L"Vyx channel %u.%u not initialized.", m_channel,
                                                          m_subChannel)
                                            .CStr()),
                            nullptr);
        return;
    }
    CloseLocked();
}

// The caller must hold m_apiMutex. Both kinds of exception handled below end in the log, so Open
// can call this from its own handler without losing the error it is about to throw again.
void Channel::CloseLocked()
{
    try {
        // Asked before the request is set, because afterwards the state no longer tells whether
        // there was anything to close. It decides whether OnClosed is called.
        const bool wasOpen = IsOpen();
        // Withdrawn first, or the state thread would open the channel again as soon as it reached
        // Closed.
        m_openRequest.Reset();
        // This stays set until the next Open takes it back.
        m_closeRequest.Set();
        // Only the state thread sets the events waited for, so without it the wait could never
        // end.
        if (IsStateThreadRunning()) {
            // The thread itself is in the list, so that its end during the close also ends the
            // wait.
            Platform::BaseWaitObject* objects[3] = {&m_closedEvent, &m_offlineEvent, &m_stateThread};
            if (!Platform::WaitMultiple(nullptr, 3, objects, false, m_timeouts.closeLimitMs)) {
                Universal::LogWarning(L"Vyx channel %u.%u close taking longer than %u seconds.", m_channel,
                                      m_subChannel, WholeSeconds(m_timeouts.closeLimitMs));
                // The limit only leads to the warning. Returning earlier would let Open or
                // Uninitialize run into a handshake that is still under way.
                Platform::WaitMultiple(nullptr, 3, objects, false, Platform::kInfiniteTimeout);
            }
        }
        if (wasOpen) {
            Universal::LogInfo(L"Vyx channel %u.%u closed.", m_channel, m_subChannel);
            // Runs on the thread that closes, after the handshake, with m_apiMutex still held.
            OnClosed();
        }
    } catch (const Universal::UniversalError& error) {
        Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException,
                                        Universal::FormatErrorText(error, nullptr).CStr()),
                            L"Vyx channel %u.%u close", m_channel, m_subChannel);
    } catch (const std::exception& exception) {
        Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException,
                                        Universal::StdExceptionError(exception).GetText(false).CStr()),
                            L"Vyx channel %u.%u close", m_channel, m_subChannel);
    }
}

// ---------------------------------------------------------------------------------------------
// State

void Channel::SetState(EnumChannelState state)
{
    // Most handlers already hold this mutex when they come here, so it has to allow the same
    // thread to take it again.
    Platform::ScopedLock lock(m_stateMutex);
    const EnumChannelState old = m_state.load();
    // A state set twice touches no event, so nobody is woken for a change that did not happen.
    if (old == state)
        return;
    Universal::LogInfo(L"Vyx channel %u.%u state %ls -> %ls", m_channel, m_subChannel, GetChannelStateText(old),
                       GetChannelStateText(state));
    // Other threads read the state and then wait on the events (Open right after Initialize, Read):
    // the events that no longer hold are reset before the new state shows, and the ones that now
    // hold are set after it, so that no one sees the new state together with an event of the old.
    if (old == kChannelState_Offline)
        m_offlineEvent.Reset();
    if (old == kChannelState_Closed)
        m_closedEvent.Reset();
    if (old == kChannelState_Open)
        m_openEvent.Reset();
    if (state == kChannelState_Open)
        m_notOpenEvent.Reset();
    if (state == kChannelState_Offline)
        m_notOfflineEvent.Reset();
    // The data gate likewise: shut before the state leaves Open and opened before Open shows, so that
    // a writer that finds the channel open never finds its gate shut.
    if (old == kChannelState_Open)
        m_dataGate.store(false);
    if (state == kChannelState_Open)
        m_dataGate.store(true);
    // OpenSend, CloseSend and CloseReceive have no event of their own. Going from Closed to
    // OpenSend resets the closed event and sets nothing, so a thread waiting for Closed or Open
    // sleeps on through the handshake.
    m_state.store(state);
    if (old == kChannelState_Offline)
        m_notOfflineEvent.Set();
    if (old == kChannelState_Open)
        m_notOpenEvent.Set();
    if (state == kChannelState_Closed)
        m_closedEvent.Set();
    if (state == kChannelState_Open)
        m_openEvent.Set();
    if (state == kChannelState_Offline)
        m_offlineEvent.Set();
}

// The value is kept only for the two kinds that carry one; for the others it is ignored.
void Channel::RecordOpenResult(EnumOpenResultKind kind, u32 value)
{
    Platform::ScopedLock lock(m_openResultMutex);
    m_openResultKind = kind;
    if (kind == kOpenResult_OpenReply)
        m_openResultStatus = value;
    else if (kind == kOpenResult_ErrorReply)
        m_openResultCode = value;
    // Withdrawn before Open is woken: the state thread must not send another OpenRequest from
    // Closed on its own. Whether to try again is for Open to decide.
    m_openRequest.Reset();
    m_openResultReady.Set();
}

// ---------------------------------------------------------------------------------------------
// Threads

void Channel::ReportThreadError(const Universal::UniversalError& error, Platform::Thread_Cpp& thread)
{
    // The registered listeners get the original error, while the log line below adds the name of
    // the thread. The callers' handlers stand outside their loops, so the thread ends after this.
    ReportError(error);
    Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException), L"Unexpected exception in %ls",
                        thread.GetName().CStr());
}

// Reads packets into two buffers in turn and hands them over one at a time. Packet A goes into
// buffer 0 and is announced. B is read into buffer 1 meanwhile, but is announced only when A has
// been released, at which point buffer 0 is free for the next.
void Channel::ReceiveThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    // No packet is out yet, so the first one must not wait for a release.
    m_packetConsumed.Set();
    try {
        unsigned index = 0;
        while (!thread.IsStopRequested()) {
            u8* buffer = m_receiveBuffers.get() + index * kMaxPacketLength;
            if (!m_transport.ReadPacket(m_channel, m_subChannel, buffer))
                break;
            // When this takes the packet, the same buffer is filled again in the next round, so
            // DeliverDirect must be finished with the bytes by the time it returns true.
            if (DeliverDirect(buffer))
                continue;
            u32 which = 0xFFFFFFFFu;
            // The wait protects the buffer that is filled next: it is the one handed over last
            // time, and the state thread may still be reading it. Index 0 is the stop event.
            Platform::WaitAny(&which, 2, static_cast<Platform::BaseWaitObject*>(thread.GetStopEvent()),
                              static_cast<Platform::BaseWaitObject*>(&m_packetConsumed));
            if (which == 0)
                break;
            // Stored before the ready event is set, so that the state thread does not wake to the
            // pointer of the packet before.
            m_pPacket.store(buffer);
            index ^= 1;
            // Must come before the ready event. The state thread could otherwise take and release
            // the packet at once, this reset would wipe its signal, and the receive thread would
            // wait for a release that has already happened.
            m_packetConsumed.Reset();
            m_packetReady.Set();
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error, thread);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception), thread);
    }
}

// A handler returns after a stop, a request, a time-out or a change of state, and the loop then
// picks the handler for whatever state now holds. Nothing here remembers the previous one.
void Channel::StateThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    try {
        while (!thread.IsStopRequested()) {
            switch (m_state.load()) {
            case kChannelState_Offline: HandleOffline(); break;
            case kChannelState_Closed: HandleClosed(); break;
            case kChannelState_OpenSend: HandleOpenSend(); break;
            case kChannelState_Open: HandleOpen(); break;
            case kChannelState_CloseSend: HandleCloseSend(); break;
            case kChannelState_CloseReceive: HandleCloseReceive(); break;
            // States without a handler, OpenReceive among them, sleep until the thread is stopped;
            // the loop would otherwise spin.
            default: Platform::WaitSingle(thread.GetStopEvent(), Platform::kInfiniteTimeout); break;
            }
        }
    } catch (const Universal::UniversalError& error) {
        ReportThreadError(error, thread);
    } catch (const std::exception& exception) {
        ReportThreadError(Universal::StdExceptionError(exception), thread);
    }
}

// What a state's handler waits for besides the stop event (always first) and the next packet (always
// last), and how long it waits for the camera's reply.
struct Channel::StateWait {
    explicit StateWait(EnumChannelState waitState) : state(waitState) {}

    EnumChannelState state;
    // The request this state acts on (online, open or close), or null.
    Platform::EventCondition_Cpp* request = nullptr;
    // The wait for the camera's reply; kInfiniteTimeout waits without limit. When it passes while the
    // transport is in debug mode, ignoringTimeoutText is logged and the wait goes on without limit.
    u32 replyTimeoutMs = Platform::kInfiniteTimeout;
    // Used as a format with the channel and sub-channel numbers. A state with a limited reply time
    // has to set it, as it may be logged.
    const wchar_t* ignoringTimeoutText = nullptr;
    // Polls the events before each blocking wait (the wait of a state on the data path), or null.
    Detail::AdaptiveSpin* spin = nullptr;
};

template <class OnRequest, class OnTimeout>
void Channel::RunState(const StateWait& wait, OnRequest&& onRequest, OnTimeout&& onTimeout)
{
    // Offline waits for no offline request: it is where that request leads.
    constexpr u32 kMaxEvents = 4;
    // The place in this list is what the wait returns. Open has stop 0, offline 1, close request 2
    // and packet 3. Offline has stop 0, online request 1 and packet 2. OpenSend has stop 0,
    // offline 1 and packet 2.
    Platform::BaseEventCondition* events[kMaxEvents];
    u32 count = 0;
    events[count++] = m_stateThread.GetStopEvent();
    const u32 offlineIndex = wait.state != kChannelState_Offline ? count++ : kNoIndex;
    if (offlineIndex != kNoIndex)
        events[offlineIndex] = &m_offlineRequest;
    const u32 requestIndex = wait.request != nullptr ? count++ : kNoIndex;
    if (requestIndex != kNoIndex)
        events[requestIndex] = wait.request;
    events[count++] = &m_packetReady;
    // The same events once more as wait objects: polling needs their IsSet, while WaitMultiple
    // takes an array of the base type, and arrays of pointers do not convert.
    Platform::BaseWaitObject* objects[kMaxEvents];
    for (u32 i = 0; i < count; ++i)
        objects[i] = events[i];

    const bool limited = wait.replyTimeoutMs != Platform::kInfiniteTimeout;
    // A fixed point in time, not a span per wait, so packets that leave the state as it is do not
    // extend the time for the reply.
    const u64 deadline = limited ? Platform::GetTickCountMs() + wait.replyTimeoutMs : 0;
    bool unlimited = !limited;
    for (;;) {
        // What the polling saw is not used: the wait that follows finds out which event is set and
        // returns at once if there is one.
        if (wait.spin != nullptr) {
            // The next packet first: on a stream it is what ends the wait.
            wait.spin->Poll([&events, count] {
                for (u32 i = count; i-- > 0;) {
                    if (events[i]->IsSet())
                        return true;
                }
                return false;
            });
        }
        u32 index = kNoIndex;
        const bool signalled = Platform::WaitMultiple(&index, count, objects, false,
                                                      unlimited ? Platform::kInfiniteTimeout : TimeLeft(deadline));
        if (wait.spin != nullptr)
            wait.spin->Done();
        if (!signalled) {
            // Asked when the time has passed and not at the start, so debug mode switched on
            // during the wait still counts.
            if (m_transport.IsDebug()) {
                Universal::LogWarning(wait.ignoringTimeoutText, m_channel, m_subChannel);
                unlimited = true;
                continue;
            }
            onTimeout();
            return;
        }
        // A stop leaves the state untouched; the thread's loop sees the request and ends.
        if (index == 0)
            return;
        if (offlineIndex != kNoIndex && index == offlineIndex) {
            SetState(kChannelState_Offline);
            return;
        }
        if (requestIndex != kNoIndex && index == requestIndex) {
            // The action must either clear the request or leave the state. Otherwise the handler
            // is entered again with the event still set, and the thread runs in circles.
            onRequest();
            return;
        }
        // A packet ends the wait only if handling it changed the state. If not, as with a Null
        // packet, the loop goes on with the same deadline.
        TakePacket(wait.state);
        if (m_state.load() != wait.state)
            return;
    }
}

void Channel::HandleOffline()
{
    // Offline takes part in nothing: a packet is dropped unanswered, so that the pipe's other channels
    // keep receiving.
    StateWait wait(kChannelState_Offline);
    wait.request = &m_onlineRequest;
    RunState(
        wait,
        [this] {
            Platform::ScopedLock lock(m_stateMutex);
            SetState(kChannelState_Closed);
            // Cleared after the state has left Offline. Open waits while the request is set and
            // the state is Offline; in the other order it could see the request gone with the
            // channel still offline, and carry on too early.
            m_onlineRequest.Reset();
        },
        NoAction());
}

void Channel::HandleClosed()
{
    StateWait wait(kChannelState_Closed);
    wait.request = &m_openRequest;
    RunState(
        wait,
        [this] {
            Platform::ScopedLock lock(m_stateMutex);
            // The wait held no lock, so the state is tested again under the mutex before anything
            // is sent. The other handlers do the same.
            if (m_state.load() == kChannelState_Closed)
                SendOpenRequest();
        },
        NoAction());
}

void Channel::HandleOpenSend()
{
    StateWait wait(kChannelState_OpenSend);
    wait.replyTimeoutMs = m_timeouts.openReplyMs;
    wait.ignoringTimeoutText = L"Vyx channel %u.%u ignoring timeout waiting for open-reply.";
    RunState(wait, NoAction(), [this] {
        Platform::ScopedLock lock(m_stateMutex);
        if (m_state.load() == kChannelState_OpenSend) {
            Universal::LogError(L"Vyx channel %u.%u timeout waiting for open-reply.", m_channel, m_subChannel);
            // The camera may have opened its side while its reply was lost, so it is told to
            // close. The result is recorded after this, so that when Open wakes for a retry the
            // state has already left OpenSend.
            SendCloseRequest();
            RecordOpenResult(kOpenResult_NoReply, 0);
        }
    });
}

void Channel::HandleOpen()
{
    // The wait for the next packet of an open channel is the state thread's part of the data path.
    thread_local Detail::AdaptiveSpin spin;
    StateWait wait(kChannelState_Open);
    wait.request = &m_closeRequest;
    wait.spin = &spin;
    RunState(
        wait,
        [this] {
            Platform::ScopedLock lock(m_stateMutex);
            if (m_state.load() == kChannelState_Open)
                SendCloseRequest();
        },
        NoAction());
}

void Channel::HandleCloseSend()
{
    StateWait wait(kChannelState_CloseSend);
    wait.replyTimeoutMs = m_timeouts.closeReplyMs;
    wait.ignoringTimeoutText = L"Vyx channel %u.%u ignoring timeout waiting for close-reply.";
    RunState(wait, NoAction(), [this] {
        Platform::ScopedLock lock(m_stateMutex);
        if (m_state.load() == kChannelState_CloseSend) {
            Universal::LogError(L"Vyx channel %u.%u timeout waiting for close-reply.", m_channel, m_subChannel);
            // A camera that does not answer cannot hold up a close: after closeReplyMs the channel
            // counts as closed anyway, and CloseLocked wakes.
            SetState(kChannelState_Closed);
        }
    });
}

void Channel::HandleCloseReceive()
{
    Platform::ScopedLock lock(m_stateMutex);
    // There is nothing to wait for here: the camera asked, so the reply is sent and the channel is
    // closed. If the reply cannot be sent, SendCloseReply has already set Offline, and the
    // condition keeps Closed from overwriting it.
    if (m_state.load() == kChannelState_CloseReceive && SendCloseReply())
        SetState(kChannelState_Closed);
}

// ---------------------------------------------------------------------------------------------
// Received packets

void Channel::TakePacket(EnumChannelState expected)
{
    const u8* packet = m_pPacket.load();
    // Cleared before the packet is released. After the release the receive thread may announce the
    // next one at once, and a later reset would lose it.
    m_packetReady.Reset();
    // The destructor releases the buffer on each way out, exceptions included. It is declared
    // before the lock, so the state mutex is free again when the receive thread is woken.
    struct Release {
        Platform::EventCondition_Cpp& consumed;
        ~Release() { consumed.Set(); }
    } release{m_packetConsumed};
    if (expected == kChannelState_Offline || packet == nullptr)
        return;
    Platform::ScopedLock lock(m_stateMutex);
    // The state may have changed between the wait and the lock. A packet meant for the old state
    // is then dropped, not judged by the rules of the new one.
    if (m_state.load() == expected)
        HandlePacket(packet);
}

// On false the packet has already been answered, and the state may have changed with it, so the
// caller must simply return. On true the fields that the current state reads are known to be
// within the payload.
bool Channel::CheckPacket(const u8* packet, const CommonPacketHeader& header, bool closeOnError)
{
    // A longer header is accepted, which is why the payload is found by headerLength and not by a
    // fixed offset.
    if (header.headerLength < kPacketHeaderLength) {
        Universal::LogError(L"Vyx channel %u.%u received invalid packet header length %u.", m_channel, m_subChannel,
                            unsigned(header.headerLength));
        AnswerError(kErrorReplyCode_InvalidPacketHeader, header, closeOnError);
        return false;
    }
    if (!IsKnownPacketType(header.packetType)) {
        Universal::LogError(L"Vyx channel %u.%u received unknown packet type 0x%X.", m_channel, m_subChannel,
                            unsigned(header.packetType));
        AnswerError(kErrorReplyCode_UnsupportedPacketType, header, closeOnError);
        return false;
    }
    const u32 length = header.PacketLength();
    const EnumChannelState state = m_state.load();
    bool lengthOk = true;
    // The payload bytes this state reads of the packet: an OpenReply's fields while the open is
    // pending, a PingRequest's token while open, an ErrorReply's code always (it is logged).
    u32 fieldsLength = 0;
    switch (header.packetType) {
    case kPacketType_OpenRequest:
    case kPacketType_CloseRequest:
    case kPacketType_CloseReply:
        lengthOk = length == kControlPacketLength;
        break;
    case kPacketType_OpenReply:
        lengthOk = length == kControlPacketLength;
        fieldsLength = state == kChannelState_OpenSend ? kOpenReplyFieldsLength : 0;
        break;
    case kPacketType_ErrorReply:
        lengthOk = length == kControlPacketLength;
        fieldsLength = 1;
        break;
    // Both lengths are accepted. With a read exponent of 6 a ping may have 24 bytes or 64, as 24 +
    // 63 is 87 and clearing the low six bits leaves 64.
    case kPacketType_PingRequest:
    case kPacketType_PingReply:
        // A camera that sends with an alignment of 16 bytes or more pads its pings.
        lengthOk = length == kPingPacketLength ||
                   length == AlignedPingLength(m_transport.GetChannelSettings(m_channel, m_subChannel).readAlignment);
        fieldsLength = header.packetType == kPacketType_PingRequest && state == kChannelState_Open ? 1 : 0;
        break;
    default:
        // Data and Null packets vary in length, so only the two ends are tested: at least a
        // header, and no more than a receive buffer holds.
        lengthOk = length >= kPacketHeaderLength && length <= kMaxPacketLength;
        break;
    }
    if (!lengthOk || header.payloadLength < fieldsLength) {
        Universal::LogError(L"Vyx channel %u.%u received invalid packet length %u for type 0x%X.", m_channel,
                            m_subChannel, length, unsigned(header.packetType));
        AnswerError(kErrorReplyCode_InvalidPacketHeader, header, closeOnError);
        return false;
    }
    (void)packet;
    return true;
}

// If not even the error can be sent, the connection is taken as lost, and a CloseRequest after it
// would be pointless.
void Channel::AnswerError(u8 code, const CommonPacketHeader& header, bool closeAfter)
{
    if (!m_transport.SendErrorReply(code, header)) {
        SetState(kChannelState_Offline);
        return;
    }
    if (closeAfter)
        SendCloseRequest();
}

// TakePacket calls this with the state mutex held, so the state read below stays valid for the
// whole switch unless a case here changes it.
void Channel::HandlePacket(const u8* packet)
{
    const CommonPacketHeader header = CommonPacketHeader::Decode(packet);
    // A packet of another channel here is a mistake on this side, so it is reported internally and
    // the camera gets no answer.
    if (header.channelNumber != m_channel || header.subChannelNumber != m_subChannel) {
        OVREL_REPORT_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_InvalidData),
                                    L"packet.channelNumber == m_channel && packet.subChannelNumber == m_subChannel");
        return;
    }
    const EnumChannelState state = m_state.load();
    // Only while opening or open is there a connection to give up. In the other states a bad
    // packet is answered and the state stays as it is.
    const bool closeOnError = state == kChannelState_OpenSend || state == kChannelState_Open;
    if (!CheckPacket(packet, header, closeOnError))
        return;

    const u8 type = header.packetType;
    u8 code = 0;
    if (type == kPacketType_ErrorReply) {
        // CheckPacket has made sure that the payload holds this byte. It is read before the switch
        // because the log and two of the states need it.
        DecodeFirstPayloadByte(packet, header, code);
        Universal::LogError(L"Vyx channel %u.%u received %ls: %u - %ls", m_channel, m_subChannel,
                            GetPacketTypeText(type), unsigned(code), GetErrorReplyCodeText(code));
    } else if (type != kPacketType_Null && !(type == kPacketType_Data && state == kChannelState_Open)) {
        Universal::LogInfo(L"Vyx channel %u.%u received %ls", m_channel, m_subChannel, GetPacketTypeText(type));
    }

    switch (state) {
    case kChannelState_Closed:
        switch (type) {
        case kPacketType_OpenRequest: AnswerError(kErrorReplyCode_UnsupportedPacketType, header, false); break;
        // Answered even though nothing is open here, so that the camera can finish its own close.
        // A well-formed ErrorReply is never answered with another, which keeps the two sides from
        // trading errors without end.
        case kPacketType_CloseRequest: SendCloseReply(); break;
        case kPacketType_Data:
        case kPacketType_PingRequest:
        case kPacketType_OpenReply:
        case kPacketType_PingReply: AnswerError(kErrorReplyCode_InvalidPacketTypeForState, header, false); break;
        default: break; // Null, CloseReply, ErrorReply
        }
        break;
    case kChannelState_OpenSend:
        switch (type) {
        case kPacketType_OpenRequest: AnswerError(kErrorReplyCode_UnsupportedPacketType, header, true); break;
        // No result is recorded in this case and the open request stays set. Once the reply has
        // taken the channel to Closed, HandleClosed therefore sends a new OpenRequest.
        case kPacketType_CloseRequest: SetState(kChannelState_CloseReceive); break;
        case kPacketType_Data:
        case kPacketType_PingRequest:
        case kPacketType_CloseReply:
        case kPacketType_PingReply: AnswerError(kErrorReplyCode_InvalidPacketTypeForState, header, true); break;
        case kPacketType_OpenReply: HandleOpenReply(packet, header); break;
        case kPacketType_ErrorReply:
            // A camera that does not have the channel holds nothing to close, so the handshake is
            // skipped. Any other code is followed by a CloseRequest.
            if (code == kErrorReplyCode_UnsupportedChannel)
                SetState(kChannelState_Closed);
            else
                SendCloseRequest();
            // Recorded after the state has moved on, for the same reason as after a time-out.
            RecordOpenResult(kOpenResult_ErrorReply, code);
            break;
        default: break; // Null
        }
        break;
    case kChannelState_Open:
        switch (type) {
        case kPacketType_OpenRequest: AnswerError(kErrorReplyCode_UnsupportedPacketType, header, true); break;
        case kPacketType_CloseRequest: SetState(kChannelState_CloseReceive); break;
        case kPacketType_Data: DeliverData(packet + header.headerLength, header.payloadLength); break;
        case kPacketType_PingRequest: SendPingReply(packet, header); break;
        case kPacketType_OpenReply:
        case kPacketType_CloseReply: AnswerError(kErrorReplyCode_InvalidPacketTypeForState, header, true); break;
        case kPacketType_ErrorReply:
            if (code == kErrorReplyCode_UnsupportedChannel)
                SetState(kChannelState_Closed);
            else
                SendCloseRequest();
            break;
        default: break; // Null, PingReply
        }
        break;
    case kChannelState_CloseSend:
        switch (type) {
        case kPacketType_OpenRequest: AnswerError(kErrorReplyCode_UnsupportedPacketType, header, false); break;
        // Both sides asked to close at the same time. The camera gets its reply, but the state
        // stays until the answer to this side's own request arrives or its time runs out.
        case kPacketType_CloseRequest: SendCloseReply(); break;
        case kPacketType_CloseReply: SetState(kChannelState_Closed); break;
        // Packets sent before the camera saw the CloseRequest may still come in. They are dropped
        // without an answer.
        default: break;
        }
        break;
    default:
        break;
    }
}

// Takes over the camera's terms one after another and opens only when all have been accepted. A
// refusal sends an error and a CloseRequest, as the camera believes the channel to be open.
void Channel::HandleOpenReply(const u8* packet, const CommonPacketHeader& header)
{
    OpenReplyFields reply;
    DecodeOpenReply(packet, header, reply);

    // Here it was the camera that refused, so it has nothing open and no CloseRequest is needed.
    if (reply.status != 0) {
        SetState(kChannelState_Closed);
        RecordOpenResult(kOpenResult_OpenReply, reply.status);
        return;
    }
    if (reply.channelProtocolVersion != 1) {
        Universal::LogError(L"Vyx channel %u.%u invalid channel protocol version %u", m_channel, m_subChannel,
                            unsigned(reply.channelProtocolVersion));
        RefuseOpenReply(header);
        return;
    }
    // Bit 0 of the flags; the other bits are not looked at.
    const bool cameraDebug = (reply.flags & 1u) != 0;
    m_cameraDebug.store(cameraDebug);
    if (cameraDebug)
        Universal::LogWarning(L"Vyx channel %u.%u server in debug mode. Timeouts disabled.", m_channel,
                              m_subChannel);
    m_transport.SetChannelDebug(m_channel, m_subChannel, m_hostDebug.load() || cameraDebug);

    // One byte holds both exponents, write above read. 0x45 means writing in multiples of 16 bytes
    // and reading in multiples of 32.
    const u8 writeExponent = static_cast<u8>(reply.alignment >> 4);
    const u8 readExponent = static_cast<u8>(reply.alignment & 0x0F);
    // The first test limits the write exponent to 8, the second limits the read exponent; neither
    // covers the other's half of the byte.
    if (reply.alignment > 0x8F || readExponent > kMaxAlignmentExponent) {
        Universal::LogError(L"Vyx channel %u.%u invalid packet alignment 0x%X.", m_channel, m_subChannel,
                            unsigned(reply.alignment));
        RefuseOpenReply(header);
        return;
    }
    m_transport.SetChannelAlignment(m_channel, m_subChannel, writeExponent, readExponent);

    // Rounded down to the write alignment, so a full payload stays aligned and within what the
    // camera accepts. With exponent 4, 1000 becomes 992.
    const u32 maxPayload = reply.maxPayloadLength & ~((u32(1) << writeExponent) - 1);
    // The test is on the rounded value: with exponent 8, 300 becomes 256 and passes, while 250
    // becomes 0 and is refused.
    if (maxPayload < 240) {
        Universal::LogError(L"Vyx channel %u.%u unsupported maximum payload length %u", m_channel, m_subChannel,
                            unsigned(reply.maxPayloadLength));
        RefuseOpenReply(header);
        return;
    }
    m_maxPayloadLength.store(static_cast<u16>(maxPayload));

    // Ten seconds are added to the camera's figure, so 5000 becomes 15000. The largest value that
    // still gets them is 0xFFFFD8EE, which gives 0xFFFFFFFE. Anything above is used as it is,
    // since the sum would reach 0xFFFFFFFF or wrap.
    const u32 timeoutMs = reply.timeoutMs > 0xFFFFD8EEu ? reply.timeoutMs : reply.timeoutMs + 10000;
    m_transport.SetChannelTimeout(m_channel, m_subChannel, timeoutMs);

    // The last say belongs to OnOpenReply, which judges the protocol version. It is asked before
    // Open shows, so no writer can use a channel that is then refused.
    if (!OnOpenReply(ProtocolVersion::FromWord(reply.protocolVersion))) {
        RefuseOpenReply(header);
        return;
    }
    SetState(kChannelState_Open);
    // Open may already have woken on the open event. Recording is still needed, since it also
    // withdraws the open request.
    RecordOpenResult(kOpenResult_OpenReply, 0);
}

void Channel::RefuseOpenReply(const CommonPacketHeader& header)
{
    // Leaves the channel in CloseSend, or in Offline if a packet could not be written.
    AnswerError(kErrorReplyCode_InvalidPacketPayload, header, true);
    // Recorded once the refusal is on its way, so that Open sees whether the channel went Offline.
    RecordOpenResult(kOpenResult_Refused, 0);
}

// ---------------------------------------------------------------------------------------------
// Control packets

void Channel::SendOpenRequest()
{
    Universal::LogInfo(L"Vyx channel %u.%u sending %ls", m_channel, m_subChannel,
                       GetPacketTypeText(kPacketType_OpenRequest));
    u8 packet[kControlPacketLength];
    {
        // The copy is made under the digest's own mutex, so a digest set at the same time is taken
        // whole or not at all. The block ends before the write, so the copy is wiped by then.
        AuthenticationDigest digest;
        {
            std::lock_guard<std::mutex> lock(m_digestMutex);
            digest = m_authenticationDigest;
        }
        EncodeOpenRequest(packet, m_channel, m_subChannel, m_hostDebug.load(), GetDesiredVersion().ToWord(),
                          digest.GetBytes());
    }
    const EnumIoResult result = m_transport.WritePacket(packet);
    // The packet carries the digest too, so it is wiped whether or not the write succeeded.
    SecureClear(packet, sizeof(packet));
    // A quick reply cannot be missed: packets are handled on the state thread, which is busy here,
    // and HandleClosed holds the state mutex until the new state is set.
    SetState(result == Platform::kIoResult_Success ? kChannelState_OpenSend : kChannelState_Offline);
}

void Channel::SendCloseRequest()
{
    Universal::LogInfo(L"Vyx channel %u.%u sending %ls", m_channel, m_subChannel,
                       GetPacketTypeText(kPacketType_CloseRequest));
    u8 packet[kControlPacketLength];
    EncodeClosePacket(packet, kPacketType_CloseRequest, m_channel, m_subChannel);
    // A Data packet behind the CloseRequest would reach a camera whose channel is closed, and its
    // ErrorReply could arrive as the answer to the next OpenRequest.
    m_dataGate.store(false);
    const EnumIoResult result = m_transport.WritePacket(packet);
    SetState(result == Platform::kIoResult_Success ? kChannelState_CloseSend : kChannelState_Offline);
}

// Success leaves the state to the caller: Closed and CloseSend stay as they are, and
// HandleCloseReceive moves on to Closed. Failure has already set Offline.
bool Channel::SendCloseReply()
{
    Universal::LogInfo(L"Vyx channel %u.%u sending %ls", m_channel, m_subChannel,
                       GetPacketTypeText(kPacketType_CloseReply));
    u8 packet[kControlPacketLength];
    EncodeClosePacket(packet, kPacketType_CloseReply, m_channel, m_subChannel);
    if (m_transport.WritePacket(packet) == Platform::kIoResult_Success)
        return true;
    SetState(kChannelState_Offline);
    return false;
}

void Channel::SendPingReply(const u8* packet, const CommonPacketHeader& header)
{
    Universal::LogInfo(L"Vyx channel %u.%u sending %ls", m_channel, m_subChannel,
                       GetPacketTypeText(kPacketType_PingReply));
    u8 token = 0;
    // The token goes back unchanged, so that the camera can match the reply to its request.
    // CheckPacket has made sure that it is there.
    DecodeFirstPayloadByte(packet, header, token);
    u8 reply[kPingPacketLength];
    EncodePingReply(reply, m_channel, m_subChannel, token);
    // A reply that cannot be written means the connection is gone; no CloseRequest is tried.
    if (m_transport.WritePacket(reply) != Platform::kIoResult_Success)
        SetState(kChannelState_Offline);
}

} // namespace Vyx
} // namespace Ovrel
