// The camera's channel 5: class-105 answers on 5.1 and LVIM frames as data objects on 5.2.
#include "VirtualCameraChannel5.h"

#include "CameraBytes.h"

#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace {

// Test code that plays the camera's live view side. HandleMessage decodes each class-105 request,
// records it, updates the stored settings and answers from them. SendFrame builds a frame from
// those same settings and takes it through begin, block and end, waiting for the host's answers on
// the way; the streaming thread repeats this while control is 1. Settings, journal and test
// switches are shared under m_mutex, which is released before anything is sent.
constexpr uint8_t kChannel = 5;
constexpr uint8_t kMessageSub = 1;
constexpr uint8_t kDataSub = 2;

bool Has(const DataJournal& journal, uint8_t type, uint32_t dataId)
{
    return journal.CountOf(type, dataId) > 0;
}

} // namespace

// Malformed and unknown requests count too, since HandleMessage records the type before it decodes
// the rest.
std::size_t Channel5Journal::Count(uint8_t type) const
{
    std::size_t count = 0;
    for (uint8_t request : requests)
        count += request == type ? 1 : 0;
    return count;
}

VirtualCameraChannel5::VirtualCameraChannel5(VirtualCamera& camera, Channel5Config config)
    : m_camera(camera), m_sender(InstallDataSender(camera, kChannel, kMessageSub, kDataSub)), m_config(std::move(config))
{
    m_sender->SetAnswerAborts(false);
    // Both sub-channels get the same function, so a request is handled on whichever one it
    // arrives.
    for (uint8_t sub : {kMessageSub, kDataSub}) {
        m_sender->Handler(sub)->SetMessageFunction(
            [this](const ChannelContext& context, const ReceivedMessage& message) { return HandleMessage(context, message); });
    }
}

// Streaming stops first because its thread still uses the sender and the members.
VirtualCameraChannel5::~VirtualCameraChannel5()
{
    StopStreaming();
    // The camera keeps the sub-channels' handlers; they must no longer reach this object.
    for (uint8_t sub : {kMessageSub, kDataSub})
        m_sender->Handler(sub)->SetMessageFunction(nullptr);
}

// Taken from the camera's record of 5.1, or 1.0 if there is no such record. The low byte fills the
// first field and the high byte the second: 0x0201 gives {1, 2}.
LiveViewVersion VirtualCameraChannel5::Version() const
{
    // The Testing:: is needed, as the member function Journal() hides the type of that name here.
    const Testing::Journal journal = m_camera.Snapshot();
    const ChannelRecord* record = journal.Channel(kChannel, kMessageSub);
    const uint16_t word = record != nullptr ? record->negotiatedVersion : VersionWord(1, 0);
    return LiveViewVersion{uint8_t(word & 0xFF), uint8_t(word >> 8)};
}

// Unasked reports take this path, so SetAnswering and HoldConfigReplies don't hold them back.
LinkResult VirtualCameraChannel5::SendReport(const std::vector<uint8_t>& message)
{
    return m_sender->SendRaw(message, kMessageSub);
}

bool VirtualCameraChannel5::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    if (message.header.messageClass != kClassLiveView)
        return false;
    const LiveViewVersion version{uint8_t(context.negotiatedVersion & 0xFF), uint8_t(context.negotiatedVersion >> 8)};
    const uint8_t type = message.header.messageType;
    // Stays empty when nothing is to be sent. It is filled under the lock and sent after it is
    // released.
    std::vector<uint8_t> reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_journal.requests.push_back(type);
        switch (type) {
        case kTypeLvGetCapabilities:
            if (DecodeBareRequest(message.bytes, type))
                reply = EncodeCapabilitiesMessage(m_config.capabilities, version);
            else
                ++m_journal.malformed;
            break;
        case kTypeLvGetConfiguration:
            if (!DecodeBareRequest(message.bytes, type))
                ++m_journal.malformed;
            else if (!m_holdConfig)
                reply = EncodeConfigMessage(m_config.configuration, version);
            break;
        case kTypeLvSetConfiguration: {
            CameraLiveViewConfig config;
            if (!DecodeSetConfiguration(message.bytes, config)) {
                ++m_journal.malformed;
                break;
            }
            // The journal keeps what the host sent, before fields its version lacks are replaced
            // below.
            m_journal.setConfigurations.push_back(config);
            // Older versions keep the stored value of a field they don't have: at 1.0 both
            // configId and compQuality stay as they were, at 1.1 only compQuality does, and from
            // 1.2 on the host's values are taken whole.
            if (!version.AtLeast(1, 1))
                config.configId = m_config.configuration.configId;
            if (!version.AtLeast(1, 2))
                config.compQuality = m_config.configuration.compQuality;
            m_config.configuration = config;
            // The new configuration is in force even when its reply is held.
            if (!m_holdConfig)
                reply = EncodeConfigMessage(config, version);
            break;
        }
        case kTypeLvGetControl:
            if (DecodeBareRequest(message.bytes, type))
                reply = EncodeControlMessage(m_config.control);
            else
                ++m_journal.malformed;
            break;
        case kTypeLvSetControl: {
            uint8_t control = 0;
            if (!DecodeSetControl(message.bytes, control)) {
                ++m_journal.malformed;
                break;
            }
            m_journal.setControls.push_back(control);
            const uint8_t before = m_config.control;
            m_config.control = control;
            // With the stale echo on, going from 1 to 0 stores 0 but answers 1. Setting any other
            // value is echoed as sent.
            reply = EncodeControlMessage(m_staleControl && control == 0 ? before : control);
            break;
        }
        case kTypeLvGetTime:
            if (DecodeBareRequest(message.bytes, type))
                reply = EncodeTimeMessage(m_config.currentTime);
            else
                ++m_journal.malformed;
            break;
        case kTypeLvSetWhiteBalancePoint: {
            uint32_t x = 0, y = 0;
            // Only recorded; this request gets no reply.
            if (DecodeSetWhiteBalancePoint(message.bytes, x, y))
                m_journal.whiteBalancePoints.emplace_back(x, y);
            else
                ++m_journal.malformed;
            break;
        }
        default:
            // The host sends no other type; the camera stays silent, as the host does for its unknowns.
            ++m_journal.malformed;
            break;
        }
        // Drops just the reply; the journal entry and any changed setting remain.
        if (!m_answering)
            reply.clear();
    }
    // Wakes the streaming thread when control became 1, and the tests in WaitFor. A test may thus
    // see the request before the reply has gone out.
    m_changed.notify_all();
    if (!reply.empty())
        context.Send(reply.data(), reply.size());
    return true;
}

// Takes m_mutex itself, so the caller must not hold it. The picture size comes from width and
// height, while the source area and crops come from the capabilities.
std::vector<uint8_t> VirtualCameraChannel5::MakeFrame(uint32_t dataId, FrameFault fault) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const CameraLiveViewConfig& c = m_config.configuration;
    LvimFile file;
    if (c.format == kLvimCompressed) {
        file = MakeLvimFile(kLvimCompressed, m_config.width, m_config.height, 4, m_config.compressedBytes);
        // Computed apart from the payload: 1000 compressed bytes and a factor of 3 give an
        // imageSize of 3000.
        file.imageSize = m_config.compressedBytes * m_config.compressedSizeFactor;
        file.compressionStatistic = m_config.compressionStatistic;
        file.compressionQuality = c.compQuality;
    } else {
        // Any format other than the two named here is sent as RGB24.
        const uint32_t format = c.format == kLvimRgb32 || c.format == kLvimMono8 ? c.format : kLvimRgb24;
        file = MakeLvimFile(format, m_config.width, m_config.height, 4);
    }
    file.frameNumber = dataId;
    file.sourceArea[0] = m_config.capabilities.sourceWidth;
    file.sourceArea[1] = m_config.capabilities.sourceHeight;
    // The crop covers the whole source: a 640 by 480 source gives 0, 0, 640, 480.
    file.sourceCrop[0] = file.sourceCrop[1] = 0;
    file.sourceCrop[2] = m_config.capabilities.sourceWidth;
    file.sourceCrop[3] = m_config.capabilities.sourceHeight;
    for (int i = 0; i < 4; ++i)
        file.requestedCrop[i] = file.sourceCrop[i];
    // Applied last, so that no later assignment can undo the fault.
    if (fault == FrameFault::InvalidLvim)
        ApplyLvimFault(file, LvimFault::BadMarker);
    return EncodeLvim(file);
}

// True also when the host aborted this id, so the caller must check which of the two came. Waiting
// in slices of 20 ms lets a closed or missing 5.2 end the wait early.
bool VirtualCameraChannel5::WaitForAnswer(uint8_t type, uint32_t dataId)
{
    // Bounded, and over as soon as the link is gone (a dropped connection answers nothing).
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_sender->WaitForHost(
                [&](const DataJournal& journal) {
                    return Has(journal, type, dataId) || Has(journal, kDataTypeAbort, dataId);
                },
                std::chrono::milliseconds(20)))
            return true;
        const Testing::Journal journal = m_camera.Snapshot();
        const ChannelRecord* record = journal.Channel(kChannel, kDataSub);
        if (record == nullptr || record->state != CameraChannelState::Open)
            return false;
    }
    return false;
}

// Runs one frame to its end on the calling thread. Each call takes its own id, so the journal
// lookups by id find the answers to this frame and not to an earlier one.
FrameOutcome VirtualCameraChannel5::SendFrame(FrameFault fault)
{
    const uint32_t dataId = m_nextDataId.fetch_add(1);
    // An empty frame announces size 0, skips the block and still goes through begin and end.
    const std::vector<uint8_t> frame = fault == FrameFault::Empty ? std::vector<uint8_t>() : MakeFrame(dataId, fault);
    if (m_sender->SendDataBegin(dataId, frame.size(), "liveview.lvim") != LinkResult::Ok)
        return FrameOutcome::SendFailed;
    if (!WaitForAnswer(kDataTypeBeginAck, dataId))
        return FrameOutcome::NoAnswer;
    // The wait above also ends on an abort, which has to be told apart before any data is sent.
    if (m_sender->Journal().CountOf(kDataTypeAbort, dataId) > 0)
        return FrameOutcome::Aborted;
    std::chrono::milliseconds pace;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pace = m_config.transferPace;
    }
    if (pace.count() > 0)
        std::this_thread::sleep_for(pace); // the camera's own transfer pace
    // The whole frame goes out as one block.
    if (!frame.empty() && m_sender->SendDataBlock(dataId, frame) != LinkResult::Ok)
        return FrameOutcome::SendFailed;
    if (fault == FrameFault::BeginDuringFrame) {
        // With frame 5 open, this begins 1005; the wait is then for the abort of 5, not of the
        // intruder. No end is sent for either.
        m_sender->SendDataBegin(dataId + 1000, frame.size(), "intruder.lvim");
        return WaitForAnswer(kDataTypeAbort, dataId) ? FrameOutcome::Aborted : FrameOutcome::NoAnswer;
    }
    // Counts as aborted at once, without waiting for the host.
    if (fault == FrameFault::AbortCurrent) {
        m_sender->SendDataAbort(dataId);
        return FrameOutcome::Aborted;
    }
    if (m_sender->SendDataEnd(dataId, frame.size()) != LinkResult::Ok)
        return FrameOutcome::SendFailed;
    if (!WaitForAnswer(kDataTypeEndAck, dataId))
        return FrameOutcome::NoAnswer;
    // No EndAck means the wait ended on an abort.
    if (m_sender->Journal().CountOf(kDataTypeEndAck, dataId) == 0)
        return FrameOutcome::Aborted;
    ++m_acknowledged;
    return FrameOutcome::Acknowledged;
}

// Does nothing while streaming is on. A failed send ends the thread but leaves m_streaming set, so
// StopStreaming must be called before streaming can start again.
void VirtualCameraChannel5::StartStreaming()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_streaming)
        return;
    m_streaming = true;
    m_streamThread = std::thread([this] {
        for (;;) {
            std::chrono::milliseconds interval;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Control is checked between frames only: a frame already begun is finished even
                // if the host sets 0 meanwhile.
                m_changed.wait(lock, [&] { return !m_streaming || m_config.control == 1; });
                if (!m_streaming)
                    return;
                interval = m_config.frameInterval;
            }
            // Missing answers and aborts don't end the stream; the next frame follows after the
            // interval.
            if (SendFrame() == FrameOutcome::SendFailed)
                return;
            std::unique_lock<std::mutex> lock(m_mutex);
            // The interval starts after the frame is done: 10 ms of sending and an interval of 30
            // ms make a frame every 40 ms. Stopping cuts the wait short.
            m_changed.wait_for(lock, interval, [&] { return !m_streaming; }); // the camera's frame rate
        }
    });
}

// The thread is moved out under the lock and joined outside it, because it needs m_mutex to see
// the stop. Calling this without a running stream is harmless.
void VirtualCameraChannel5::StopStreaming()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streaming = false;
        thread = std::move(m_streamThread);
    }
    m_changed.notify_all();
    if (thread.joinable())
        thread.join();
}

// Stores before sending, so a GetConfiguration arriving in between is answered with the new
// values.
LinkResult VirtualCameraChannel5::SendConfig(const CameraLiveViewConfig& config)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config.configuration = config;
    }
    return SendReport(EncodeConfigMessage(config, Version()));
}

LinkResult VirtualCameraChannel5::SendControl(uint8_t control)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config.control = control;
    }
    // Needed for the streaming thread, which may be waiting for control to become 1.
    m_changed.notify_all();
    return SendReport(EncodeControlMessage(control));
}

LinkResult VirtualCameraChannel5::SendCapabilities(const CameraLiveViewCapabilities& capabilities)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config.capabilities = capabilities;
    }
    return SendReport(EncodeCapabilitiesMessage(capabilities, Version()));
}

void VirtualCameraChannel5::SetAnswering(bool answering)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answering = answering;
}

// Ending the hold doesn't send the replies withheld meanwhile; SendConfig can send one.
void VirtualCameraChannel5::HoldConfigReplies(bool hold)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdConfig = hold;
}

void VirtualCameraChannel5::EchoStaleControl(bool stale)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_staleControl = stale;
}

// Read once per frame, after its begin is answered, so a frame past that point keeps the old pace.
void VirtualCameraChannel5::SetTransferPace(std::chrono::milliseconds pace)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.transferPace = pace;
}

// Shows only in compressed frames, from the next one built.
void VirtualCameraChannel5::SetCompressionStatistic(uint32_t statistic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.compressionStatistic = statistic;
}

// A copy of the current settings, including what the host has changed since construction.
Channel5Config VirtualCameraChannel5::Config() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

Channel5Journal VirtualCameraChannel5::Journal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_journal;
}

// The condition runs with m_mutex held, so it must look only at the journal it is given; calling
// Journal() or Config() from it would deadlock.
bool VirtualCameraChannel5::WaitFor(const std::function<bool(const Channel5Journal&)>& condition,
                                    std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return condition(m_journal); });
}

// Dropping the last returned pointer ends streaming and detaches the handlers.
std::shared_ptr<VirtualCameraChannel5> InstallChannel5(VirtualCamera& camera, Channel5Config config)
{
    return std::make_shared<VirtualCameraChannel5>(camera, std::move(config));
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
