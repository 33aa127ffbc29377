// Fuzz target of the class-104 messages: the image-transfer agent's receive threads reading transfer
// status messages, image request replies and messages of unknown types from sub-channels 4.1 and 4.2
// of the virtual camera, with transfer enabled.
//
// Input: one byte of mode (bit 0: messages alternate between 4.2 and 4.1), then messages back to
// back; every message is made one of class 104 (its class byte is overwritten), cut to its
// messageSize (sizes above 60000 wrapped below it). The stream ends after a malformed header, which
// makes the agent close and reopen both sub-channels.
//
// Checked: the agent keeps running; after the input a status message with a fresh marker value reaches
// the notify receiver as a status change, so the stream is in step (after a reopening when the input
// ended with a malformed header).

#include "FuzzRig.h"

#include "DataReceiverHarness.h"
#include "VirtualCameraChannel4.h"
#include "VyxImageTransfer.h"

#include <condition_variable>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

using namespace std::chrono_literals;

constexpr u32 kMessageLimit = 60000;
constexpr std::size_t kStreamLimit = 1 << 20;
constexpr u32 kMarkerBase = 0x7F000000u;

class ImageTransferFuzzState {
public:
    static Scenario MakeScenario() { return Testing::DataChannelScenario(4); }

    explicit ImageTransferFuzzState(FuzzRig& rig) : m_rig(rig)
    {
        m_dataTransport = std::make_unique<ChannelTransport>(rig.Device(), 2, FastTransportTimeouts());
        if (m_dataTransport->Start() != Platform::kIoResult_Success)
            Fail("the data pipe did not start");
        m_channel4 = Testing::InstallChannel4(rig.Camera());
        ImageTransferAgentSettings settings;
        settings.m_idleWaitSliceMs = 10;
        settings.m_requestImageReplyMs = 100;
        settings.m_channel = FastChannelTimeouts();
        m_agent = std::make_unique<ImageTransferAgent>(std::make_shared<Allocator>(), rig.Transport(),
                                                       *m_dataTransport, settings);
        Universal::MemberFunctionObject2<ImageTransferFuzzState, void, ImageTransferAgent::EnumNotify, const void*>
            receiver(this, &ImageTransferFuzzState::OnNotify);
        m_agent->SetNotifyReceiver(ImageTransferAgent::NotifyReceiver(receiver));
        m_agent->Start();
        m_agent->SetTransferEnabled(true);
        if (!WaitUntil([&] { return m_agent->AreThreadsRunning() && m_channel4->Enabled(); }, 10s))
            Fail("the image-transfer agent did not start");
        SendAndAwaitMarker();
    }

    ~ImageTransferFuzzState()
    {
        m_agent.reset();
        m_channel4.reset();
        m_dataTransport->Stop();
    }

    void Run(InputCursor& input)
    {
        const u8 mode = input.U8();
        Bytes stream4_1;
        Bytes stream4_2;
        bool other = false;
        bool endsCycle = false;
        while (!input.Empty() && !endsCycle) {
            FramedMessage message = TakeMessage(input, kMessageLimit, true);
            if (stream4_1.size() + stream4_2.size() + message.bytes.size() > kStreamLimit)
                break;
            message.bytes[4] = kMessageClass_ImageTransfer;
            Bytes& stream = (mode & 1) != 0 && other ? stream4_1 : stream4_2;
            other = !other;
            stream.insert(stream.end(), message.bytes.begin(), message.bytes.end());
            endsCycle = message.malformed;
        }
        const std::size_t opensBefore = OpensAccepted();
        for (const auto& [subChannel, stream] : {std::make_pair(u8(1), &stream4_1), std::make_pair(u8(2), &stream4_2)}) {
            if (!stream->empty() && m_channel4->Sender().SendRaw(*stream, subChannel) != Testing::LinkResult::Ok)
                Fail("the camera could not send");
        }
        if (endsCycle && !WaitUntil([&] { return OpensAccepted() > opensBefore && m_agent->GetDataState() == kDataState_Idle &&
                                                 m_agent->IsTransferActive() && Open(); },
                                    10s))
            Fail("the agent did not reopen its sub-channels after a malformed header");
        if (!m_agent->AreThreadsRunning())
            Fail("the agent's threads ended");
        SendAndAwaitMarker();
        m_rig.ForgetPackets();
    }

private:
    void OnNotify(ImageTransferAgent::EnumNotify kind, const void* payload)
    {
        if (kind != ImageTransferAgent::kTransferNotify_StatusChange || payload == nullptr)
            Fail("a notification of kind %d", int(kind));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastPending = static_cast<const ImageTransferAgent::TransferStatus*>(payload)->pendingImages;
        m_changed.notify_all();
    }

    bool Open() { return m_agent->GetMessageChannel().IsOpen() && m_agent->GetDataChannel().IsOpen(); }

    void SendAndAwaitMarker()
    {
        const u32 marker = kMarkerBase + ++m_marker;
        // Sent until it arrives: right after a reopening the camera's first status may cross the host's
        // teardown of the previous opening.
        for (int attempt = 0; attempt < 50; ++attempt) {
            m_channel4->Sender().SendRaw(Testing::EncodeTransferStatus(marker, 2048, true));
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_changed.wait_for(lock, 200ms, [&] { return m_lastPending == marker; }))
                return;
        }
        Fail("the marker status did not reach the notify receiver: the stream is out of step");
    }

    std::size_t OpensAccepted() const
    {
        const Testing::Journal journal = m_rig.Camera().Snapshot();
        const Testing::ChannelRecord* record = journal.Channel(4, 2);
        return record != nullptr ? record->opensAccepted : 0;
    }

    FuzzRig& m_rig;
    std::unique_ptr<ChannelTransport> m_dataTransport;
    std::shared_ptr<Testing::VirtualCameraChannel4> m_channel4;
    std::unique_ptr<ImageTransferAgent> m_agent;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    u32 m_lastPending = 0;
    u32 m_marker = 0;
};

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Ovrel::Vyx::Fuzz::RunLiveInput<Ovrel::Vyx::Fuzz::ImageTransferFuzzState>(data, size);
}
