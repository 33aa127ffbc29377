// The camera's side of the packet and channel protocol for tests: answers the host's open, close,
// ping and data packets on each pipe, sends its own, injects faults and records everything it receives.
//
// Usage:
//
//     using namespace Ovrel::Vyx::Testing;
//     Scenario scenario;
//     scenario.authenticationCode = "secret";            // empty: the all-zero digest is expected
//     ChannelConfig ch0;                                 // channel 0.0 on pipe 1, versions 1.0..2.1
//     ch0.pipeId = 1;
//     ch0.minVersion = VersionWord(1, 0);
//     ch0.maxVersion = VersionWord(2, 1);
//     scenario.channels.push_back(ch0);
//     VirtualCamera camera(scenario);
//     MemoryLink link;                                   // MemoryLink.h
//     camera.AttachLink(1, link.CameraEnd());            // starts the pipe's thread
//     // ... the host (or the test) talks through link.HostEnd() ...
//     ASSERT_TRUE(camera.WaitForChannelState(0, 0, CameraChannelState::Open, std::chrono::seconds(5)));
//     camera.SendData(0, 0, bytes, 100);                 // Data packets of at most 100 payload bytes
//     EXPECT_EQ(camera.Ping(0, 0, 0x5A, std::chrono::seconds(5)), PingResult::Replied);
//     Journal journal = camera.Snapshot();               // every packet received and sent
//
// Answers: an OpenRequest gets an OpenReply with the negotiated version (the one asked for when within
// the channel's range, else the nearest end of the range) and status 0, or 6 when the digest is not
// the expected one; a CloseRequest a CloseReply; a PingRequest on an open channel a PingReply. Data on
// an open channel goes to the handler. ErrorReplies: 4 for a channel not on that pipe, 2 for an unknown
// type or an OpenReply, 1 for a length wrong for the type, 8 for an OpenRequest too short for its
// fields, 5 for Data or a PingRequest on a closed channel; an ErrorReply is never answered. A header
// with a bad sync word or header length makes the camera close that link.
// Refusals: RefuseOpen / RefuseAllOpens answer OpenRequests with a chosen OpenReply status, an
// ErrorReply code or nothing, for a number of requests. Faults (SetFaults): refuse authentication,
// refuse for the connection limit, drop the link after N packets, replace the next reply by a malformed
// header or give it an unknown packet type, delay replies, ignore PingRequests.
// The message layer of later work plugs in per channel through SetChannelHandler; without a handler,
// Data payloads are only recorded, and echoed back when SetEcho is on.
// Tests wait with WaitFor(condition, time-out), never by sleeping. The destructor stops and joins every
// pipe thread and closes the links.
#pragma once

#include "CameraWire.h"
#include "VirtualCameraLink.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

class VirtualCamera;

// Thrown by value for a scenario that cannot be served (a channel listed twice).
struct VirtualCameraError {
    std::string text;
};

// What the camera puts into an accepted OpenReply (and into a refusing one, with the status).
struct OpenReplySettings {
    uint32_t flags = 0;                    // bit 0: the camera is in debug mode
    uint16_t maxPayloadLength = 16384;     // the largest Data payload the camera takes
    uint8_t channelProtocolVersion = 1;
    uint8_t alignment = 0;                 // high nibble: host's send exponent; low nibble: the camera's
    uint32_t timeoutMs = 5000;
    uint32_t word28 = 0;
};

struct ChannelConfig {
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    uint32_t pipeId = 1;                   // the pipe the channel lives on
    uint16_t minVersion = VersionWord(1, 0);  // supported message-protocol versions, inclusive
    uint16_t maxVersion = VersionWord(1, 0);
    OpenReplySettings reply;
    // The code whose digest this channel expects; none: the scenario's authentication code.
    std::optional<std::string> authenticationCode;
};

struct Scenario {
    std::string serialNumber = "VC0000001";
    std::string name = "Virtual camera";
    std::string authenticationCode;        // empty: the camera expects the all-zero digest
    std::vector<ChannelConfig> channels;
};

// Every duration the camera uses, so tests can shorten them.
struct VirtualCameraTimeouts {
    std::chrono::milliseconds pollSlice{10};           // how often an idle pipe thread checks for stop
    std::chrono::milliseconds packetCompletion{2000};  // for the rest of a packet once it has begun
    std::chrono::milliseconds write{2000};             // for writing one packet
};

enum class OpenRefusalKind {
    Status,      // an OpenReply with the status in value
    ErrorReply,  // an ErrorReply with the code in value
    Ignore,      // no answer at all
};

struct OpenRefusal {
    OpenRefusalKind kind = OpenRefusalKind::Status;
    uint8_t value = uint8_t(OpenStatus::AuthenticationFailed);
    int count = -1;                        // number of OpenRequests refused; -1: all of them
};

enum class MalformedHeader {
    BadSyncWord,
    HeaderLengthNotMultipleOf8,            // headerLength 20
    HeaderLengthTooSmall,                  // headerLength 8
};

struct VirtualCameraFaults {
    bool refuseAuthentication = false;     // every OpenRequest is answered with status 6
    bool refuseConnectionLimit = false;    // every OpenRequest is answered with status 5
    // 0: never. Otherwise a pipe's link is dropped (closed by the camera) right after the pipe's
    // N-th received packet has been handled and answered.
    std::size_t dropLinkAfterPackets = 0;
    std::optional<MalformedHeader> malformedNextReply;  // the next reply becomes a malformed header
    std::optional<uint8_t> unknownTypeNextReply;        // the next reply goes out with this type
    std::chrono::milliseconds replyDelay{0};            // every reply waits this long first
    bool ignorePingRequests = false;
};

enum class CameraChannelState {
    Closed,
    Open,
    CloseSent,                             // the camera sent a CloseRequest and waits for the reply
};

enum class PingResult {
    Replied,                               // a PingReply echoing the token came back
    BadReply,                              // a PingReply came back, malformed or with another token
    ErrorReply,                            // the host answered with an ErrorReply
    NoReply,
    SendFailed,
};

struct ReceivedPacket {
    uint64_t index = 0;                    // counts every packet received since construction
    uint32_t pipeId = 0;
    PacketHeader header;
    std::vector<uint8_t> bytes;            // the whole packet; only 16 bytes when the header was bad
    bool headerValid = true;
    bool misaligned = false;               // not a multiple of the host's announced send exponent
};

struct SentPacket {
    uint64_t index = 0;                    // counts every packet sent since construction
    uint32_t pipeId = 0;
    PacketHeader header;
    std::vector<uint8_t> bytes;            // the whole packet; of a SendData packet only its header
    LinkResult result = LinkResult::Ok;    // of the write; Ok while it is still under way
};

struct ChannelRecord {
    ChannelConfig config;
    CameraChannelState state = CameraChannelState::Closed;
    uint16_t negotiatedVersion = 0;        // of the last accepted OpenRequest
    uint8_t hostAlignmentExponent = 0;     // announced in the last accepted OpenReply
    uint8_t cameraAlignmentExponent = 0;
    uint16_t hostMaxPayloadLength = 0;     // from the last OpenRequest
    std::optional<OpenRequestPacket> lastOpenRequest;
    std::size_t openRequests = 0;
    std::size_t opensAccepted = 0;
    std::size_t opensRefused = 0;
    std::size_t closeRequestsReceived = 0;
    std::vector<uint8_t> dataReceived;     // every Data payload byte taken while open, in order
};

struct PipeRecord {
    bool attached = false;                 // false once the link's thread has ended and its channels
                                           // have been closed, handlers included
    std::size_t packetsReceived = 0;       // since the link was attached
    bool badHeaderSeen = false;
    bool droppedByFault = false;
    LinkResult endResult = LinkResult::Ok; // why the last link's thread ended
};

// Everything the camera saw and did; read it with Snapshot or inside WaitFor.
struct Journal {
    uint64_t receivedTotal = 0;            // the index the next received packet gets
    uint64_t sentTotal = 0;                // the index the next sent packet gets
    std::vector<ReceivedPacket> received;
    std::vector<SentPacket> sent;
    std::map<std::pair<uint8_t, uint8_t>, ChannelRecord> channels;
    std::map<uint32_t, PipeRecord> pipes;
    std::size_t handlerErrors = 0;         // exceptions thrown by channel handlers (caught)
    std::size_t pipeErrors = 0;            // exceptions that ended a pipe's thread

    const ChannelRecord* Channel(uint8_t channel, uint8_t subChannel) const;
    std::size_t CountReceived(PacketType type) const;
    std::size_t CountSent(PacketType type) const;
    // The sent ErrorReply codes, in order.
    std::vector<uint8_t> SentErrorCodes() const;
};

// The hooks a channel's higher layer implements. All are called on the thread of the channel's pipe,
// with no lock of the camera held, so they may send through the context; they must not wait for the
// camera's own pipe thread (no Ping, no WaitFor on packets that the same pipe must deliver).
struct ChannelContext {
    VirtualCamera& camera;
    uint8_t channel;
    uint8_t subChannel;
    uint16_t negotiatedVersion;

    // Sends bytes on this channel in Data packets of at most maxPayload bytes (0: the host's maximum).
    LinkResult Send(const uint8_t* data, std::size_t size, std::size_t maxPayload = 0) const;
};

class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    virtual void OnOpened(const ChannelContext& context) { (void)context; }
    // A Data payload of at least one byte on an open channel.
    virtual void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) = 0;
    // The channel left the open state (CloseRequest, CloseReply, refusal of a new open, lost link).
    virtual void OnClosed(const ChannelContext& context) { (void)context; }
};

// Thread context: construct, configure, attach and destroy from the test's thread; the other members
// may be called from any thread (Ping and WaitFor not from a handler, see ChannelHandler).
class VirtualCamera {
public:
    explicit VirtualCamera(Scenario scenario, VirtualCameraTimeouts timeouts = {});
    ~VirtualCamera();

    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    const Scenario& GetScenario() const { return m_scenario; }

    // The digest the camera expects: SHA-256 of the code's bytes, all zero for an empty code.
    static std::array<uint8_t, kAuthenticationDigestSize> ExpectedDigest(const std::string& code);

    // Serves the pipe over link from now on; a link already attached to that pipe is closed and its
    // thread joined first (its channels fall back to Closed). A null link only does the latter.
    void AttachLink(uint32_t pipeId, std::shared_ptr<CameraLink> link);
    // Closes the pipe's link (the host sees the link go away); the pipe's thread ends. Nothing when no
    // link is attached.
    void DropLink(uint32_t pipeId);

    void SetFaults(const VirtualCameraFaults& faults);
    VirtualCameraFaults GetFaults() const;
    void RefuseOpen(uint8_t channel, uint8_t subChannel, const OpenRefusal& refusal);
    void RefuseAllOpens(const OpenRefusal& refusal);
    void ClearRefusals();
    // Answer OpenRequests on the channel with this version whatever was asked (nullopt: negotiate).
    void ForceReplyVersion(uint8_t channel, uint8_t subChannel, std::optional<uint16_t> version);
    // Installs the channel's handler; null restores the default (record, and echo when SetEcho is on).
    void SetChannelHandler(uint8_t channel, uint8_t subChannel, std::shared_ptr<ChannelHandler> handler);
    void SetEcho(uint8_t channel, uint8_t subChannel, bool echo);

    // Sends bytes on the channel's pipe in Data packets of at most maxPayload payload bytes (0: the
    // maximum of the host's last OpenRequest, 240 before any), padded to the camera's announced
    // exponent. Sends whatever the channel's state, so tests can provoke the host.
    LinkResult SendData(uint8_t channel, uint8_t subChannel, const uint8_t* data, std::size_t size,
                        std::size_t maxPayload = 0);
    LinkResult SendData(uint8_t channel, uint8_t subChannel, const std::vector<uint8_t>& data,
                        std::size_t maxPayload = 0);
    // Sends a PingRequest with the token and waits for the answer.
    PingResult Ping(uint8_t channel, uint8_t subChannel, uint8_t token, std::chrono::milliseconds timeout);
    // Sends a CloseRequest; the channel is CloseSent until the host's CloseReply (or CloseRequest).
    LinkResult SendCloseRequest(uint8_t channel, uint8_t subChannel);
    // Writes bytes as they are onto the pipe.
    LinkResult SendRawPacket(uint32_t pipeId, const std::vector<uint8_t>& bytes);
    LinkResult SendMalformedHeader(uint32_t pipeId, MalformedHeader kind, uint8_t channel = 0,
                                   uint8_t subChannel = 0);
    // A 16-byte packet of the given (unknown) type on the channel's pipe.
    LinkResult SendUnknownPacketType(uint8_t channel, uint8_t subChannel, uint8_t type);

    Journal Snapshot() const;
    // Waits until condition (called under the camera's lock, so it must not call the camera) is true.
    bool WaitFor(const std::function<bool(const Journal&)>& condition, std::chrono::milliseconds timeout) const;
    bool WaitForChannelState(uint8_t channel, uint8_t subChannel, CameraChannelState state,
                             std::chrono::milliseconds timeout) const;
    // Forgets the received and sent packets (channel and pipe records stay).
    void ClearPackets();
    // Off: received Data packets are journaled with their header's bytes only, and the channels'
    // records keep none of their data (long streams from the host; default on). Handlers still get
    // every byte.
    void SetRecordDataPayloads(bool record);

private:
    struct Pipe;
    struct ChannelSetup {
        std::shared_ptr<ChannelHandler> handler;
        bool echo = false;
        std::optional<uint16_t> forcedVersion;
        std::optional<OpenRefusal> refusal;
    };
    // What handling one packet asks for once the lock is released.
    struct Actions;

    void RunPipe(const std::shared_ptr<Pipe>& pipe);
    void HandlePacket(const std::shared_ptr<Pipe>& pipe, const PacketHeader& header, std::size_t length);
    void DecideOpen(const PacketHeader& header, const uint8_t* bytes, std::size_t length, Actions& actions);
    void DecideForChannel(uint32_t pipeId, const PacketHeader& header, const uint8_t* bytes, std::size_t length,
                          Actions& actions);
    void PerformActions(const std::shared_ptr<Pipe>& pipe, Actions& actions);
    void EndPipe(const std::shared_ptr<Pipe>& pipe, LinkResult result);
    void StopPipe(const std::shared_ptr<Pipe>& pipe);
    std::shared_ptr<Pipe> FindPipe(uint32_t pipeId) const;
    std::shared_ptr<Pipe> FindChannelPipe(uint8_t channel, uint8_t subChannel) const;
    LinkResult WriteOnPipe(Pipe& pipe, const std::vector<uint8_t>& bytes);
    // One packet given as slices; the journal keeps the first slice's bytes.
    LinkResult WriteOnPipe(Pipe& pipe, const LinkSlice* slices, std::size_t count);
    LinkResult SendReply(Pipe& pipe, std::vector<uint8_t> bytes);
    ChannelContext ContextOf(uint8_t channel, uint8_t subChannel);
    void CallHandler(const std::function<void()>& call);

    const Scenario m_scenario;
    const VirtualCameraTimeouts m_timeouts;
    std::array<uint8_t, kAuthenticationDigestSize> m_expectedDigest{};
    // The channels that expect a code of their own.
    std::map<std::pair<uint8_t, uint8_t>, std::array<uint8_t, kAuthenticationDigestSize>> m_channelDigests;

    // Guards m_journal, m_faults, m_setups, m_allRefusal; m_changed is signalled on every change.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Journal m_journal;
    VirtualCameraFaults m_faults;
    bool m_recordDataPayloads = true;
    std::map<std::pair<uint8_t, uint8_t>, ChannelSetup> m_setups;
    std::optional<OpenRefusal> m_allRefusal;

    // Guards m_pipes only; never held while a pipe thread is joined or a packet is written.
    mutable std::mutex m_pipesMutex;
    std::map<uint32_t, std::shared_ptr<Pipe>> m_pipes;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
