// The camera's side of the packet and channel protocol for tests: answers the host's open, close,
// ping and data packets on each pipe, sends its own, injects faults and records everything it receives.
#include "VirtualCamera.h"

#include "OvrelPlatformSha256.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Plays a camera on a set of pipes, each with its own link and a thread that reads one packet at a
// time. RunPipe reads and checks a packet, HandlePacket journals it and decides the answer under
// m_mutex, and PerformActions then sends replies and calls the channel's handler without that
// lock. Tests steer it through faults, refusals and per-channel setups, and observe it through the
// journal, whose waiters m_changed wakes. m_pipesMutex guards only the list of pipes, and a pipe's
// thread is joined without holding it. Channels come from the scenario at construction and stay
// listed for the camera's life.
struct VirtualCamera::Pipe {
    Pipe(uint32_t pipeId, std::shared_ptr<CameraLink> pipeLink)
        : id(pipeId), link(std::move(pipeLink)), buffer(kPacketBufferSize, 0)
    {
    }

    const uint32_t id;
    const std::shared_ptr<CameraLink> link;
    std::mutex writeMutex;                 // one packet at a time on the link
    // Set by other threads and polled by the read loop, the link's abort check and the reply
    // delay, hence atomic.
    std::atomic<bool> stop{false};
    std::mutex waitMutex;                  // with waitCv: interruptible reply delays
    std::condition_variable waitCv;
    // Guards thread: the pipe may be dropped on one thread while it is attached again (and so
    // stopped) on another, and its thread must be started before anyone looks at it, and joined once.
    std::mutex threadMutex;
    std::thread thread;
    std::vector<uint8_t> buffer;           // the packet being handled; pipe thread only
    std::size_t packetsReceived = 0;       // pipe thread only
};

// Carries what was decided under m_mutex to the point where that lock is released. Writing to the
// link or calling a handler under m_mutex would deadlock, since WriteOnPipe and ContextOf lock it
// themselves.
struct VirtualCamera::Actions {
    std::vector<std::vector<uint8_t>> replies;
    uint8_t channel = 0;
    uint8_t subChannel = 0;
    // A shared copy, so a handler replaced by SetChannelHandler meanwhile lives until its call has
    // returned.
    std::shared_ptr<ChannelHandler> handler;
    bool echo = false;
    bool notifyClosed = false;             // first: the channel left the open state
    bool notifyOpened = false;             // then: the channel was (re)opened
    // Points into the pipe's buffer, so it holds until the pipe thread reads its next packet.
    const uint8_t* data = nullptr;         // then: a Data payload to hand over
    std::size_t dataSize = 0;
};

namespace {

// The pipe whose thread is running, null on other threads. StopPipe and DropLink compare against
// it so that a pipe thread does not join itself.
thread_local const void* t_currentPipe = nullptr;

using ChannelKey = std::pair<uint8_t, uint8_t>;

// Clamps the host's version into the channel's range, comparing by VersionOrder and not by the raw
// values. With orders 3 to 5 for the range, a desired order of 2 gives the minimum, 4 is kept and
// 7 gives the maximum. The minimum must not be above the maximum.
uint16_t NegotiateVersion(uint16_t desired, uint16_t minimum, uint16_t maximum)
{
    if (VersionOrder(desired) < VersionOrder(minimum))
        return minimum;
    if (VersionOrder(desired) > VersionOrder(maximum))
        return maximum;
    return desired;
}

bool DigestsEqual(const std::array<uint8_t, kAuthenticationDigestSize>& a,
                  const std::array<uint8_t, kAuthenticationDigestSize>& b)
{
    // Gathers the differing bits of all byte pairs, with no early exit: 0x5A against 0x5B leaves
    // 0x01, which no later pair can clear.
    uint8_t difference = 0;
    for (std::size_t i = 0; i < kAuthenticationDigestSize; ++i)
        difference = uint8_t(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// Builds a bare Data header for the channel with one field spoiled, so that a receiver's refusal
// can be put down to that field alone.
std::vector<uint8_t> MalformedHeaderBytes(MalformedHeader kind, uint8_t channel, uint8_t subChannel)
{
    PacketHeader header;
    header.packetType = uint8_t(PacketType::Data);
    header.channel = channel;
    header.subChannel = subChannel;
    switch (kind) {
    case MalformedHeader::BadSyncWord: header.syncWord = 0xDEADBEEFu; break;
    // 20 leaves a remainder of 4 when divided by 8.
    case MalformedHeader::HeaderLengthNotMultipleOf8: header.headerLength = 20; break;
    // 8 is a multiple of 8, so it breaks the minimum length and not the multiple rule.
    case MalformedHeader::HeaderLengthTooSmall: header.headerLength = 8; break;
    }
    std::vector<uint8_t> bytes(kPacketHeaderSize, 0);
    EncodeHeader(header, bytes.data());
    return bytes;
}

// CloseSent counts as active: the handler has not been told of the close yet, and is told when the
// CloseReply comes, the host closes or reopens, or the pipe ends.
bool IsChannelActive(CameraChannelState state) { return state != CameraChannelState::Closed; }

} // namespace

// Can be called from inside a handler, because handlers run without m_mutex, which SendData takes.
LinkResult ChannelContext::Send(const uint8_t* data, std::size_t size, std::size_t maxPayload) const
{
    return camera.SendData(channel, subChannel, data, size, maxPayload);
}

// Null for a channel the scenario does not list. On the camera's live journal the pointer may be
// used only under m_mutex; on a Snapshot it lasts as long as that copy.
const ChannelRecord* Journal::Channel(uint8_t channel, uint8_t subChannel) const
{
    const auto it = channels.find(ChannelKey(channel, subChannel));
    return it == channels.end() ? nullptr : &it->second;
}

// Packets with an invalid header are left out, since their type byte means nothing.
std::size_t Journal::CountReceived(PacketType type) const
{
    return std::size_t(std::count_if(received.begin(), received.end(), [type](const ReceivedPacket& p) {
        return p.headerValid && p.header.packetType == uint8_t(type);
    }));
}

// Counts what was handed to the link, including packets whose write failed; the type is the one
// that went out, after any reply fault was applied.
std::size_t Journal::CountSent(PacketType type) const
{
    return std::size_t(std::count_if(sent.begin(), sent.end(), [type](const SentPacket& p) {
        return p.header.packetType == uint8_t(type);
    }));
}

// Finds the ErrorReplies by decoding each sent packet, in sending order. SendData's packets are
// journaled as their header only, and fail the decoding like the other types.
std::vector<uint8_t> Journal::SentErrorCodes() const
{
    std::vector<uint8_t> codes;
    for (const SentPacket& packet : sent) {
        ErrorReplyPacket reply;
        if (DecodeErrorReply(packet.bytes.data(), packet.bytes.size(), reply) == WireStatus::Ok)
            codes.push_back(reply.code);
    }
    return codes;
}

VirtualCamera::VirtualCamera(Scenario scenario, VirtualCameraTimeouts timeouts)
    : m_scenario(std::move(scenario)), m_timeouts(timeouts), m_expectedDigest(ExpectedDigest(m_scenario.authenticationCode))
{
    for (const ChannelConfig& config : m_scenario.channels) {
        // The journal entry made here is what makes a channel exist for the camera. Checking
        // before inserting turns a channel listed twice into an exception instead of a silent
        // overwrite.
        const ChannelKey key(config.channel, config.subChannel);
        if (m_journal.channels.count(key) != 0)
            throw VirtualCameraError{"channel " + std::to_string(config.channel) + "." +
                                     std::to_string(config.subChannel) + " is listed twice"};
        m_journal.channels[key].config = config;
        // A channel with a code of its own is checked against this digest in DecideOpen; the
        // others fall back to m_expectedDigest.
        if (config.authenticationCode)
            m_channelDigests[key] = ExpectedDigest(*config.authenticationCode);
    }
}

VirtualCamera::~VirtualCamera()
{
    // The list is emptied under the lock but the pipes are stopped outside it: a handler still
    // running may call SendData, which needs m_pipesMutex, and the join would wait for it forever.
    std::map<uint32_t, std::shared_ptr<Pipe>> pipes;
    {
        std::lock_guard<std::mutex> lock(m_pipesMutex);
        pipes.swap(m_pipes);
    }
    for (auto& entry : pipes)
        StopPipe(entry.second);
    // Cleared after the pipe threads have ended, as DecideOpen reads the digests. The writes go
    // through volatile so that the compiler does not drop them as stores nobody reads.
    volatile uint8_t* digest = m_expectedDigest.data();
    for (std::size_t i = 0; i < m_expectedDigest.size(); ++i)
        digest[i] = 0;
    for (auto& entry : m_channelDigests) {
        volatile uint8_t* channelDigest = entry.second.data();
        for (std::size_t i = 0; i < entry.second.size(); ++i)
            channelDigest[i] = 0;
    }
}

// Hashes a code with SHA-256 into the form that DecideOpen compares with an OpenRequest's digest.
// The copy needs kAuthenticationDigestSize to be no smaller than kSha256DigestSize.
std::array<uint8_t, kAuthenticationDigestSize> VirtualCamera::ExpectedDigest(const std::string& code)
{
    std::array<uint8_t, kAuthenticationDigestSize> digest{};
    if (!code.empty()) {
        uint8_t computed[Platform::kSha256DigestSize];
        Platform::ComputeSha256(computed, code);
        std::copy(computed, computed + Platform::kSha256DigestSize, digest.begin());
    }
    return digest;
}

// Replaces the pipe's link: the old pipe is unlisted and stopped, then a fresh one is recorded,
// listed and started. A null link just detaches the old one.
void VirtualCamera::AttachLink(uint32_t pipeId, std::shared_ptr<CameraLink> link)
{
    std::shared_ptr<Pipe> old;
    {
        std::lock_guard<std::mutex> lock(m_pipesMutex);
        const auto it = m_pipes.find(pipeId);
        if (it != m_pipes.end()) {
            old = it->second;
            m_pipes.erase(it);
        }
    }
    // Must come before the new record: the old thread's EndPipe writes attached = false into the
    // same PipeRecord, and would otherwise mark the new link as detached.
    if (old)
        StopPipe(old);
    if (!link)
        return;

    auto pipe = std::make_shared<Pipe>(pipeId, std::move(link));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PipeRecord& record = m_journal.pipes[pipeId];
        // Counts and fault flags of the former link do not carry over; the channels' records do.
        record = PipeRecord();
        record.attached = true;
        m_changed.notify_all();
    }
    // Held until the thread exists: a DropLink that finds the pipe meanwhile waits for it and joins it.
    std::lock_guard<std::mutex> threadLock(pipe->threadMutex);
    {
        std::lock_guard<std::mutex> lock(m_pipesMutex);
        m_pipes[pipeId] = pipe;
    }
    pipe->thread = std::thread([this, pipe] { RunPipe(pipe); });
}

// Closes the pipe's link and, when called from another thread, returns after the pipe's thread has
// ended and its channels are closed. An unknown pipe is ignored.
void VirtualCamera::DropLink(uint32_t pipeId)
{
    std::shared_ptr<Pipe> pipe = FindPipe(pipeId);
    if (!pipe)
        return;
    if (t_currentPipe == pipe.get()) {
        // Called from the pipe's own thread (a handler): it ends after the current packet; whoever
        // attaches the pipe again or destroys the camera joins it.
        pipe->stop = true;
        pipe->link->Close();
        return;
    }
    // Stopped while still listed, so that an AttachLink of the same pipe meanwhile stops it too and
    // waits for its end before the new link's record starts.
    StopPipe(pipe);
    std::lock_guard<std::mutex> lock(m_pipesMutex);
    const auto it = m_pipes.find(pipeId);
    // Another thread may have attached a new pipe under this id while StopPipe was waiting; that
    // one must stay listed.
    if (it != m_pipes.end() && it->second == pipe)
        m_pipes.erase(it);
}

// Asks the thread to end, wakes it from a reply delay, closes the link and joins. It may be called
// twice for one pipe: threadMutex makes the second caller wait, and it then finds nothing
// joinable.
void VirtualCamera::StopPipe(const std::shared_ptr<Pipe>& pipe)
{
    pipe->stop = true;
    {
        // Without this lock the notification could fall between the waiter's look at stop and its
        // going to sleep, and the whole reply delay would run out first.
        std::lock_guard<std::mutex> lock(pipe->waitMutex);
        pipe->waitCv.notify_all();
    }
    pipe->link->Close();
    std::lock_guard<std::mutex> threadLock(pipe->threadMutex);
    if (pipe->thread.joinable() && t_currentPipe != pipe.get())
        pipe->thread.join();
}

// The shared pointer keeps the pipe alive for the caller after the lock is released, even if it is
// dropped meanwhile; writes then meet a closed link. A pipe whose link ended by itself is still
// found here.
std::shared_ptr<VirtualCamera::Pipe> VirtualCamera::FindPipe(uint32_t pipeId) const
{
    std::lock_guard<std::mutex> lock(m_pipesMutex);
    const auto it = m_pipes.find(pipeId);
    return it == m_pipes.end() ? nullptr : it->second;
}

// A non-null result also proves that the channel is in the journal. Callers rely on this and use
// the record without a null check, which holds because channels are not removed.
std::shared_ptr<VirtualCamera::Pipe> VirtualCamera::FindChannelPipe(uint8_t channel, uint8_t subChannel) const
{
    // The id is copied out so that m_mutex is released before FindPipe takes m_pipesMutex; the two
    // are not held together.
    uint32_t pipeId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const ChannelRecord* record = m_journal.Channel(channel, subChannel);
        if (record == nullptr)
            return nullptr;
        pipeId = record->config.pipeId;
    }
    return FindPipe(pipeId);
}

// Replaces the whole set, so one-time faults not yet used are lost unless the caller passes them
// again.
void VirtualCamera::SetFaults(const VirtualCameraFaults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

// One-time faults that SendReply has already used up are empty in the result, which shows a test
// whether they struck.
VirtualCameraFaults VirtualCamera::GetFaults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

// Takes precedence over RefuseAllOpens for this channel. The refusal's count says how many opens
// it hits: positive counts down, negative has no end, 0 hits none.
void VirtualCamera::RefuseOpen(uint8_t channel, uint8_t subChannel, const OpenRefusal& refusal)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_setups[ChannelKey(channel, subChannel)].refusal = refusal;
}

void VirtualCamera::RefuseAllOpens(const OpenRefusal& refusal)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_allRefusal = refusal;
}

// Leaves the forced versions, handlers and echo switches of the setups in place.
void VirtualCamera::ClearRefusals()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_allRefusal.reset();
    for (auto& entry : m_setups)
        entry.second.refusal.reset();
}

// A forced version is sent as it is, without the clamping of NegotiateVersion, and becomes the
// channel's negotiated version on an accepted open. An empty value returns to negotiation.
void VirtualCamera::ForceReplyVersion(uint8_t channel, uint8_t subChannel, std::optional<uint16_t> version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_setups[ChannelKey(channel, subChannel)].forcedVersion = version;
}

// Takes effect with the next packet that is decided; a call already under way finishes on the
// former handler. A null handler removes it.
void VirtualCamera::SetChannelHandler(uint8_t channel, uint8_t subChannel, std::shared_ptr<ChannelHandler> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_setups[ChannelKey(channel, subChannel)].handler = std::move(handler);
}

// Echo works only while the channel has no handler; PerformActions prefers the handler.
void VirtualCamera::SetEcho(uint8_t channel, uint8_t subChannel, bool echo)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_setups[ChannelKey(channel, subChannel)].echo = echo;
}

Journal VirtualCamera::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_journal;
}

// The condition runs under m_mutex, at first and again after notifications. It must judge by the
// journal it is given: calling Snapshot, SendData or another locking method of the camera from it
// would deadlock. False means that the condition still failed at the timeout.
bool VirtualCamera::WaitFor(const std::function<bool(const Journal&)>& condition,
                            std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return condition(m_journal); });
}

// For a channel the scenario does not list, this waits out the timeout and answers false.
bool VirtualCamera::WaitForChannelState(uint8_t channel, uint8_t subChannel, CameraChannelState state,
                                        std::chrono::milliseconds timeout) const
{
    return WaitFor(
        [&](const Journal& journal) {
            const ChannelRecord* record = journal.Channel(channel, subChannel);
            return record != nullptr && record->state == state;
        },
        timeout);
}

// The running totals are kept, so packet indices stay unique; Ping and WriteOnPipe find their
// packets by index. The counters of channels and pipes are kept too.
void VirtualCamera::ClearPackets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal.received.clear();
    m_journal.sent.clear();
}

// When off, Data packets are journaled as their header and dataReceived stops growing, which keeps
// long streams small. Handlers and echo still get the payloads.
void VirtualCamera::SetRecordDataPayloads(bool record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recordDataPayloads = record;
}

LinkResult VirtualCamera::WriteOnPipe(Pipe& pipe, const std::vector<uint8_t>& bytes)
{
    const LinkSlice whole{bytes.data(), bytes.size()};
    return WriteOnPipe(pipe, &whole, 1);
}

// Sends one packet given in pieces. The first slice must hold the header, and it is the only one
// journaled, so count must be at least 1. writeMutex is held throughout, which keeps packets of
// different threads from mixing; m_mutex is taken inside it, never around it.
LinkResult VirtualCamera::WriteOnPipe(Pipe& pipe, const LinkSlice* slices, std::size_t count)
{
    std::lock_guard<std::mutex> writeLock(pipe.writeMutex);
    // Recorded before the bytes go out, so that whoever has received them finds them in the journal.
    uint64_t index = 0;
    {
        SentPacket sent;
        sent.pipeId = pipe.id;
        DecodeHeader(slices[0].data, slices[0].size, sent.header);
        sent.bytes.assign(slices[0].data, slices[0].data + slices[0].size);
        std::lock_guard<std::mutex> lock(m_mutex);
        index = sent.index = m_journal.sentTotal++;
        m_journal.sent.push_back(std::move(sent));
    }
    std::size_t written = 0;
    const LinkResult result = count == 1 ? pipe.link->Write(slices[0].data, slices[0].size, written, m_timeouts.write)
                                         : pipe.link->WriteGathered(slices, count, written, m_timeouts.write);
    // The lock was released for the write, so that a slow link does not hold up the rest of the
    // camera. Other packets may have been added since, hence the search by index from the end;
    // after a ClearPackets the entry may be gone.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_journal.sent.rbegin(); it != m_journal.sent.rend(); ++it) {
        if (it->index == index) {
            it->result = result;
            break;
        }
    }
    m_changed.notify_all();
    return result;
}

// Used for answers to the host, on the pipe's own thread; reply faults and the delay therefore do
// not touch packets a test sends itself. The delay also holds back the reading of later packets on
// this pipe.
LinkResult VirtualCamera::SendReply(Pipe& pipe, std::vector<uint8_t> bytes)
{
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        delay = m_faults.replyDelay;
        // Each of these faults strikes one reply. If both are set, the first reply becomes the
        // malformed header and the second gets the unknown type.
        if (m_faults.malformedNextReply) {
            PacketHeader header;
            DecodeHeader(bytes.data(), bytes.size(), header);
            bytes = MalformedHeaderBytes(*m_faults.malformedNextReply, header.channel, header.subChannel);
            m_faults.malformedNextReply.reset();
        } else if (m_faults.unknownTypeNextReply && bytes.size() >= kPacketHeaderSize) {
            bytes[4] = *m_faults.unknownTypeNextReply;
            m_faults.unknownTypeNextReply.reset();
        }
    }
    if (delay.count() > 0) {
        std::unique_lock<std::mutex> lock(pipe.waitMutex);
        // True means the pipe was stopped during the delay, and the reply is not sent.
        if (pipe.waitCv.wait_for(lock, delay, [&] { return pipe.stop.load(); }))
            return LinkResult::Aborted;
    }
    return WriteOnPipe(pipe, bytes);
}

// The body of the pipe's thread. It reads a header, then the rest of the packet, and handles it
// before reading on, so packets of one pipe are answered in the order they arrive. However the
// loop ends, EndPipe closes the channels and records the result.
void VirtualCamera::RunPipe(const std::shared_ptr<Pipe>& pipe)
{
    t_currentPipe = pipe.get();
    CameraLink& link = *pipe->link;
    uint8_t* buffer = pipe->buffer.data();
    const LinkAbortCheck stopCheck = [&pipe] { return pipe->stop.load(); };
    LinkResult end = LinkResult::Ok;
    try {
        while (!pipe->stop) {
            std::size_t got = 0;
            LinkResult result = link.Read(buffer, kPacketHeaderSize, got, m_timeouts.pollSlice);
            if (got == 0) {
                // No packet has begun, so an idle slice is no error; the loop just looks at stop
                // again.
                if (result == LinkResult::Timeout || result == LinkResult::Ok)
                    continue;
                end = result;
                break;
            }
            // A packet has begun, so the longer packetCompletion bound applies. If 5 bytes came,
            // ReadFull is asked for the other kPacketHeaderSize - 5, and a timeout now ends the
            // pipe.
            if (got < kPacketHeaderSize) {
                std::size_t more = 0;
                result = ReadFull(link, buffer + got, kPacketHeaderSize - got, more, m_timeouts.packetCompletion,
                                  stopCheck, m_timeouts.pollSlice);
                if (result != LinkResult::Ok) {
                    end = result;
                    break;
                }
            }
            PacketHeader header;
            DecodeHeader(buffer, kPacketHeaderSize, header);
            if (ValidateHeader(header) != WireStatus::Ok) {
                // The packet boundaries are lost: record the header and give up the link, as the
                // stream cannot be followed any further.
                std::lock_guard<std::mutex> lock(m_mutex);
                ReceivedPacket packet;
                packet.index = m_journal.receivedTotal++;
                packet.pipeId = pipe->id;
                packet.header = header;
                packet.bytes.assign(buffer, buffer + kPacketHeaderSize);
                packet.headerValid = false;
                m_journal.received.push_back(std::move(packet));
                m_journal.pipes[pipe->id].badHeaderSeen = true;
                m_changed.notify_all();
                link.Close();
                end = LinkResult::Closed;
                break;
            }
            // The length comes from the validated header; the buffer has to hold the longest
            // packet such a header can announce.
            const std::size_t length = header.PacketLength();
            if (length > kPacketHeaderSize) {
                std::size_t more = 0;
                result = ReadFull(link, buffer + kPacketHeaderSize, length - kPacketHeaderSize, more,
                                  m_timeouts.packetCompletion, stopCheck, m_timeouts.pollSlice);
                if (result != LinkResult::Ok) {
                    end = result;
                    break;
                }
            }
            HandlePacket(pipe, header, length);
            // Counted per link, so dropLinkAfterPackets starts from zero when the pipe is attached
            // again.
            ++pipe->packetsReceived;
            std::size_t dropAfter = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                dropAfter = m_faults.dropLinkAfterPackets;
                // With a value of 3, the third packet is still handled and answered, then the link
                // closes; 0 turns the fault off. The flag is set before the close, so whoever
                // notices the closed link finds the reason in the journal.
                if (dropAfter != 0 && pipe->packetsReceived >= dropAfter) {
                    m_journal.pipes[pipe->id].droppedByFault = true;
                    m_changed.notify_all();
                }
            }
            if (dropAfter != 0 && pipe->packetsReceived >= dropAfter) {
                link.Close();
                end = LinkResult::Closed;
                break;
            }
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_journal.pipeErrors;
        m_changed.notify_all();
        end = LinkResult::Aborted;
    }
    // A stop seen by the loop condition leaves end at Ok; it is reported as Aborted.
    if (pipe->stop && end == LinkResult::Ok)
        end = LinkResult::Aborted;
    EndPipe(pipe, end);
    t_currentPipe = nullptr;
}

// Closes the pipe's active channels, tells their handlers, then marks the pipe as detached.
// Channels on other pipes are untouched.
void VirtualCamera::EndPipe(const std::shared_ptr<Pipe>& pipe, LinkResult result)
{
    std::vector<Actions> closed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_journal.channels) {
            ChannelRecord& channel = entry.second;
            if (channel.config.pipeId != pipe->id || !IsChannelActive(channel.state))
                continue;
            channel.state = CameraChannelState::Closed;
            Actions actions;
            actions.channel = entry.first.first;
            actions.subChannel = entry.first.second;
            actions.handler = m_setups[entry.first].handler;
            actions.notifyClosed = true;
            closed.push_back(std::move(actions));
        }
        m_changed.notify_all();
    }
    // The states are already Closed in the journal when OnClosed runs, and m_mutex is free for the
    // handler's own calls.
    for (Actions& actions : closed) {
        if (!actions.handler)
            continue;
        const ChannelContext context = ContextOf(actions.channel, actions.subChannel);
        CallHandler([&] { actions.handler->OnClosed(context); });
    }
    // Last, so that a test waiting for the pipe to be detached also sees the handlers' calls.
    std::lock_guard<std::mutex> lock(m_mutex);
    PipeRecord& record = m_journal.pipes[pipe->id];
    record.attached = false;
    record.endResult = result;
    m_changed.notify_all();
}

// Journals the packet and decides on it under one lock, so a snapshot never shows the packet
// without its effect on the channel. The channel's new state can therefore be seen before the host
// has received the reply.
void VirtualCamera::HandlePacket(const std::shared_ptr<Pipe>& pipe, const PacketHeader& header, std::size_t length)
{
    const uint8_t* bytes = pipe->buffer.data();
    Actions actions;
    actions.channel = header.channel;
    actions.subChannel = header.subChannel;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ReceivedPacket packet;
        packet.index = m_journal.receivedTotal++;
        packet.pipeId = pipe->id;
        packet.header = header;
        const bool headerOnly = !m_recordDataPayloads && header.packetType == uint8_t(PacketType::Data);
        packet.bytes.assign(bytes, bytes + (headerOnly ? std::min(length, kPacketHeaderSize) : length));
        if (const ChannelRecord* channel = m_journal.Channel(header.channel, header.subChannel)) {
            // The exponent is the one in force before this packet takes effect. For example,
            // exponent 3 gives a unit of 8, and a length of 44 leaves 4 and is marked misaligned.
            const std::size_t unit = std::size_t(1) << channel->hostAlignmentExponent;
            packet.misaligned = length % unit != 0;
        }
        m_journal.received.push_back(std::move(packet));
        ++m_journal.pipes[pipe->id].packetsReceived;
        DecideForChannel(pipe->id, header, bytes, length, actions);
        m_changed.notify_all();
    }
    PerformActions(pipe, actions);
}

// Called with m_mutex held; it changes the journal and fills in actions but sends nothing. The
// checks run from channel to type to length, and the first that fails chooses the error code.
void VirtualCamera::DecideForChannel(uint32_t pipeId, const PacketHeader& header, const uint8_t* bytes,
                                     std::size_t length, Actions& actions)
{
    const ChannelKey key(header.channel, header.subChannel);
    const auto found = m_journal.channels.find(key);
    // A channel that belongs to another pipe is treated like one that does not exist.
    if (found == m_journal.channels.end() || found->second.config.pipeId != pipeId) {
        // Answering an ErrorReply with another could go on without end between two peers.
        if (header.packetType != uint8_t(PacketType::ErrorReply))
            actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode::UnsupportedChannel));
        return;
    }
    ChannelRecord& channel = found->second;
    if (!IsKnownPacketType(header.packetType)) {
        actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode::UnsupportedPacketType));
        return;
    }
    if (!IsValidLengthForType(header.packetType, length, channel.hostAlignmentExponent)) {
        actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode::InvalidPacketHeader));
        return;
    }
    const ChannelSetup& setup = m_setups[key];
    actions.handler = setup.handler;
    actions.echo = setup.echo;
    const bool open = channel.state == CameraChannelState::Open;
    const bool closeSent = channel.state == CameraChannelState::CloseSent;

    switch (PacketType(header.packetType)) {
    case PacketType::OpenRequest:
        DecideOpen(header, bytes, length, actions);
        return;
    case PacketType::CloseRequest: {
        ++channel.closeRequestsReceived;
        ClosePacket reply;
        reply.channel = header.channel;
        reply.subChannel = header.subChannel;
        // Answered in each state, even when the channel is closed already; the handler hears of it
        // only if the channel was active.
        actions.replies.push_back(EncodeCloseReply(reply));
        actions.notifyClosed = IsChannelActive(channel.state);
        channel.state = CameraChannelState::Closed;
        return;
    }
    case PacketType::CloseReply:
        // A CloseReply nobody asked for is journaled and otherwise ignored.
        if (closeSent) {
            channel.state = CameraChannelState::Closed;
            actions.notifyClosed = true;
        }
        return;
    case PacketType::Data:
        if (open) {
            // The payload starts after the header length the packet states, which need not be
            // kPacketHeaderSize. payloadLength leaves the padding out.
            actions.data = bytes + header.headerLength;
            actions.dataSize = header.payloadLength;
            if (m_recordDataPayloads)
                channel.dataReceived.insert(channel.dataReceived.end(), actions.data, actions.data + actions.dataSize);
        } else if (!closeSent) {
            actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode::ChannelNotOpen));
        }
        return;
    case PacketType::PingRequest: {
        if (closeSent)
            return;
        // Comes before the ignore fault, so a ping on a closed channel is answered with an error
        // even while pings are ignored.
        if (!open) {
            actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode::ChannelNotOpen));
            return;
        }
        if (m_faults.ignorePingRequests)
            return;
        PingPacket ping;
        if (DecodePingRequest(bytes, length, ping, channel.hostAlignmentExponent) != WireStatus::Ok) {
            actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode::InvalidPayload));
            return;
        }
        PingPacket reply;
        reply.channel = header.channel;
        reply.subChannel = header.subChannel;
        reply.token = ping.token;
        // The request was decoded with the host's alignment; the reply is padded to the camera's.
        actions.replies.push_back(EncodePingReply(reply, channel.cameraAlignmentExponent));
        return;
    }
    case PacketType::OpenReply:
        // Only a camera sends OpenReplies; no state of the camera takes one.
        actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode::UnsupportedPacketType));
        return;
    case PacketType::PingReply:
    case PacketType::Null:
    case PacketType::ErrorReply:
        return;  // recorded only
    }
}

// Settles an OpenRequest; m_mutex is held by the caller. A refusal set by the test comes first,
// then the connection limit, then authentication. Except for an undecodable request and the Ignore
// and ErrorReply refusals, the host gets a full OpenReply, even when the status is a refusal.
void VirtualCamera::DecideOpen(const PacketHeader& header, const uint8_t* bytes, std::size_t length,
                               Actions& actions)
{
    const ChannelKey key(header.channel, header.subChannel);
    ChannelRecord& channel = m_journal.channels[key];
    ChannelSetup& setup = m_setups[key];
    OpenRequestPacket request;
    if (DecodeOpenRequest(bytes, length, request) != WireStatus::Ok) {
        actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode::InvalidPayload));
        return;
    }
    // Counts requests that could be decoded, refused ones included.
    ++channel.openRequests;
    channel.lastOpenRequest = request;
    channel.hostMaxPayloadLength = request.maxPayloadLength;

    std::optional<OpenRefusal> refusal;
    // Goes through pointers so that counting down changes the stored refusal. One open uses up one
    // refusal at most, the channel's own before the general one. A count of 2 becomes 1 at the
    // first open and is removed at the second; a negative count stays.
    for (std::optional<OpenRefusal>* candidate : {&setup.refusal, &m_allRefusal}) {
        if (!*candidate || (*candidate)->count == 0)
            continue;
        refusal = **candidate;
        if ((*candidate)->count > 0 && --(*candidate)->count == 0)
            candidate->reset();
        break;
    }

    // Taken before the state changes. An open on an active channel is a reopen, and the handler
    // gets OnClosed before OnOpened.
    const bool wasActive = IsChannelActive(channel.state);
    uint8_t status = uint8_t(OpenStatus::Accepted);
    if (refusal) {
        // No reply, and the state stays as it was: a channel that was open remains open.
        if (refusal->kind == OpenRefusalKind::Ignore) {
            ++channel.opensRefused;
            return;
        }
        if (refusal->kind == OpenRefusalKind::ErrorReply) {
            ++channel.opensRefused;
            actions.replies.push_back(EncodeErrorReplyFor(header, ErrorReplyCode(refusal->value)));
            actions.notifyClosed = wasActive;
            channel.state = CameraChannelState::Closed;
            return;
        }
        // Otherwise the refusal's value is sent as the status of a normal OpenReply, and the
        // digest is not looked at.
        status = refusal->value;
    } else if (m_faults.refuseConnectionLimit) {
        status = uint8_t(OpenStatus::ConnectionLimit);
    } else if (m_faults.refuseAuthentication ||
               !DigestsEqual(request.digest, m_channelDigests.count(key) != 0 ? m_channelDigests.at(key) : m_expectedDigest)) {
        status = uint8_t(OpenStatus::AuthenticationFailed);
    }

    const ChannelConfig& config = channel.config;
    OpenReplyPacket reply;
    reply.channel = header.channel;
    reply.subChannel = header.subChannel;
    reply.flags = config.reply.flags;
    reply.maxPayloadLength = config.reply.maxPayloadLength;
    reply.channelProtocolVersion = config.reply.channelProtocolVersion;
    reply.alignment = config.reply.alignment;
    reply.timeoutMs = config.reply.timeoutMs;
    reply.word28 = config.reply.word28;
    reply.protocolVersion = setup.forcedVersion
                                ? *setup.forcedVersion
                                : NegotiateVersion(request.protocolVersion, config.minVersion, config.maxVersion);
    reply.status = status;
    actions.replies.push_back(EncodeOpenReply(reply));

    // A refused reopen also closes a channel that was active.
    actions.notifyClosed = wasActive;
    if (status == uint8_t(OpenStatus::Accepted)) {
        ++channel.opensAccepted;
        channel.state = CameraChannelState::Open;
        channel.negotiatedVersion = reply.protocolVersion;
        // The upper four bits give the alignment of the host's packets, the lower four that of the
        // camera's. An alignment of 0x32 means exponents 3 and 2, so units of 8 and 4 bytes,
        // unless kMaxAlignmentExponent caps them.
        channel.hostAlignmentExponent = std::min<uint8_t>(uint8_t(reply.alignment >> 4), kMaxAlignmentExponent);
        channel.cameraAlignmentExponent = std::min<uint8_t>(uint8_t(reply.alignment & 0x0F), kMaxAlignmentExponent);
        actions.notifyOpened = true;
    } else {
        ++channel.opensRefused;
        channel.state = CameraChannelState::Closed;
    }
}

// Sends the replies before calling the handler, so the host gets its OpenReply ahead of data that
// OnOpened sends.
void VirtualCamera::PerformActions(const std::shared_ptr<Pipe>& pipe, Actions& actions)
{
    for (std::vector<uint8_t>& reply : actions.replies) {
        const LinkResult result = SendReply(*pipe, std::move(reply));
        // The remaining replies are given up, but the handler is still called below, because the
        // channel's state has already changed.
        if (result != LinkResult::Ok)
            break;
    }
    if (!actions.notifyClosed && !actions.notifyOpened && actions.data == nullptr)
        return;
    // Built after the decision, so on an accepted reopen OnClosed already sees the newly
    // negotiated version.
    const ChannelContext context = ContextOf(actions.channel, actions.subChannel);
    if (actions.handler) {
        if (actions.notifyClosed)
            CallHandler([&] { actions.handler->OnClosed(context); });
        if (actions.notifyOpened)
            CallHandler([&] { actions.handler->OnOpened(context); });
        // An empty Data packet is journaled but reaches neither handler nor echo.
        if (actions.data != nullptr && actions.dataSize != 0)
            CallHandler([&] { actions.handler->OnData(context, actions.data, actions.dataSize); });
    } else if (actions.echo && actions.data != nullptr && actions.dataSize != 0) {
        context.Send(actions.data, actions.dataSize);
    }
}

ChannelContext VirtualCamera::ContextOf(uint8_t channel, uint8_t subChannel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const ChannelRecord* record = m_journal.Channel(channel, subChannel);
    return ChannelContext{*this, channel, subChannel, record != nullptr ? record->negotiatedVersion : uint16_t(0)};
}

// Keeps a throwing handler from ending the pipe, and counts it for the test. EndPipe calls
// handlers outside RunPipe's try block, where an escaping exception would terminate the process.
void VirtualCamera::CallHandler(const std::function<void()>& call)
{
    try {
        call();
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_journal.handlerErrors;
        m_changed.notify_all();
    }
}

// Splits the data into Data packets and stops at the first failed write; packets already sent stay
// sent. The channel's state is not checked, so a test can send data on a closed channel. The lock
// on the link is per packet, so concurrent calls may interleave packets.
LinkResult VirtualCamera::SendData(uint8_t channel, uint8_t subChannel, const uint8_t* data, std::size_t size,
                                   std::size_t maxPayload)
{
    if (size == 0)
        return LinkResult::Ok;
    const std::shared_ptr<Pipe> pipe = FindChannelPipe(channel, subChannel);
    if (!pipe)
        return LinkResult::Closed;
    uint8_t exponent = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const ChannelRecord* record = m_journal.Channel(channel, subChannel);
        exponent = record->cameraAlignmentExponent;
        // 0 asks for the limit from the host's last OpenRequest, or 240 bytes if it gave none.
        if (maxPayload == 0)
            maxPayload = record->hostMaxPayloadLength != 0 ? record->hostMaxPayloadLength : 240;
    }
    // payloadLength has 16 bits, so a limit of 70000 becomes 65535.
    maxPayload = std::min<std::size_t>(maxPayload, 0xFFFF);
    // Each packet goes out as its header, the payload where the caller keeps it, and zero padding,
    // so that a stream is neither copied nor allocated per packet on this side.
    static const uint8_t kZeros[1u << kMaxAlignmentExponent] = {};
    for (std::size_t offset = 0; offset < size;) {
        // With 500 bytes and a limit of 240, the parts are 240, 240 and 20.
        const std::size_t part = std::min(maxPayload, size - offset);
        PacketHeader header;
        header.packetType = uint8_t(PacketType::Data);
        header.channel = channel;
        header.subChannel = subChannel;
        header.payloadLength = uint16_t(part);
        // Pads the whole packet to a multiple of 2^exponent. With exponent 3, a header and part of
        // 45 bytes together are padded by 3 to 48.
        header.paddingLength = uint8_t(AlignedLength(kPacketHeaderSize + part, exponent) - kPacketHeaderSize - part);
        uint8_t headerBytes[kPacketHeaderSize];
        EncodeHeader(header, headerBytes);
        const LinkSlice slices[] = {{headerBytes, kPacketHeaderSize}, {data + offset, part},
                                    {kZeros, header.paddingLength}};
        const LinkResult result = WriteOnPipe(*pipe, slices, header.paddingLength != 0 ? 3 : 2);
        if (result != LinkResult::Ok)
            return result;
        offset += part;
    }
    return LinkResult::Ok;
}

LinkResult VirtualCamera::SendData(uint8_t channel, uint8_t subChannel, const std::vector<uint8_t>& data,
                                   std::size_t maxPayload)
{
    return SendData(channel, subChannel, data.data(), data.size(), maxPayload);
}

// Sends a PingRequest and waits for the answer in the journal. The pipe's thread has to read that
// answer, so a handler running on that thread cannot receive it while it waits here.
PingResult VirtualCamera::Ping(uint8_t channel, uint8_t subChannel, uint8_t token, std::chrono::milliseconds timeout)
{
    const std::shared_ptr<Pipe> pipe = FindChannelPipe(channel, subChannel);
    if (!pipe)
        return PingResult::SendFailed;
    uint64_t firstIndex = 0;
    uint8_t cameraExponent = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken before the request goes out, so that a fast reply is counted and answers to
        // earlier pings are not.
        firstIndex = m_journal.receivedTotal;
        cameraExponent = m_journal.Channel(channel, subChannel)->cameraAlignmentExponent;
    }
    PingPacket request;
    request.channel = channel;
    request.subChannel = subChannel;
    request.token = token;
    if (WriteOnPipe(*pipe, EncodePingRequest(request, cameraExponent)) != LinkResult::Ok)
        return PingResult::SendFailed;

    PingResult outcome = PingResult::NoReply;
    WaitFor(
        [&](const Journal& journal) {
            for (const ReceivedPacket& packet : journal.received) {
                if (packet.index < firstIndex || !packet.headerValid || packet.header.channel != channel ||
                    packet.header.subChannel != subChannel)
                    continue;
                // An ErrorReply on this channel ends the wait, whichever packet it answers.
                if (packet.header.packetType == uint8_t(PacketType::ErrorReply)) {
                    outcome = PingResult::ErrorReply;
                    return true;
                }
                if (packet.header.packetType != uint8_t(PacketType::PingReply))
                    continue;
                const uint8_t hostExponent = journal.Channel(channel, subChannel)->hostAlignmentExponent;
                PingPacket reply;
                // A good reply decodes with the host's alignment, returns the token and has zeros
                // in the rest of its payload. A wrong one is reported at once, without waiting for
                // another.
                const bool good =
                    DecodePingReply(packet.bytes.data(), packet.bytes.size(), reply, hostExponent) == WireStatus::Ok &&
                    reply.token == token &&
                    std::all_of(reply.rest.begin(), reply.rest.end(), [](uint8_t b) { return b == 0; });
                outcome = good ? PingResult::Replied : PingResult::BadReply;
                return true;
            }
            return false;
        },
        timeout);
    return outcome;
}

LinkResult VirtualCamera::SendCloseRequest(uint8_t channel, uint8_t subChannel)
{
    const std::shared_ptr<Pipe> pipe = FindChannelPipe(channel, subChannel);
    if (!pipe)
        return LinkResult::Closed;
    {
        // The state changes before the request is written; otherwise a fast CloseReply would find
        // the channel Open and be ignored. On a channel that is not Open the request is still sent
        // and the state stays. After a failed write the channel remains in CloseSent.
        std::lock_guard<std::mutex> lock(m_mutex);
        ChannelRecord& record = m_journal.channels[ChannelKey(channel, subChannel)];
        if (record.state == CameraChannelState::Open)
            record.state = CameraChannelState::CloseSent;
        m_changed.notify_all();
    }
    ClosePacket request;
    request.channel = channel;
    request.subChannel = subChannel;
    return WriteOnPipe(*pipe, EncodeCloseRequest(request));
}

// Sends the bytes as they are: no padding, no change of channel state, and no reply delay or reply
// fault.
LinkResult VirtualCamera::SendRawPacket(uint32_t pipeId, const std::vector<uint8_t>& bytes)
{
    const std::shared_ptr<Pipe> pipe = FindPipe(pipeId);
    if (!pipe)
        return LinkResult::Closed;
    return WriteOnPipe(*pipe, bytes);
}

LinkResult VirtualCamera::SendMalformedHeader(uint32_t pipeId, MalformedHeader kind, uint8_t channel,
                                              uint8_t subChannel)
{
    return SendRawPacket(pipeId, MalformedHeaderBytes(kind, channel, subChannel));
}

// Sends a header without payload. The type is not checked, so a known one goes out just the same.
LinkResult VirtualCamera::SendUnknownPacketType(uint8_t channel, uint8_t subChannel, uint8_t type)
{
    const std::shared_ptr<Pipe> pipe = FindChannelPipe(channel, subChannel);
    if (!pipe)
        return LinkResult::Closed;
    PacketHeader header;
    header.packetType = type;
    header.channel = channel;
    header.subChannel = subChannel;
    return WriteOnPipe(*pipe, EncodeRaw(header, nullptr, 0));
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
