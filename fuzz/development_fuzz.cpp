// Fuzz target of the development messages: the development agent's receive thread reading class-255
// messages, CommonErrors and messages of other kinds from channel 255.0 of the virtual camera, and
// handing each development message to its receiver.
//
// Input: one byte of mode, then messages back to back. The camera sends each message as its
// messageSize says (a size above 60000 wrapped below it, unless the mode is 0xFE or 0xFF: then a
// development message goes out with its header only, which the agent must refuse by its payload
// limit of 4096 bytes). The stream ends after the first message on which the agent ends its cycle
// (refused sizes, a CommonError, a payload above the limit), before a message that could only wait
// for bytes that never come, and before the message that would take it beyond 65535 bytes.
//
// Checked: the receiver gets exactly the development messages sent before the cycle ended, type and
// payload; the agent opens the channel again when the harness expects it to, and a marker message
// reaches the receiver after the input.

#include "FuzzRig.h"

#include "VyxDevelopment.h"

#include "OvrelUniversalError.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

using namespace std::chrono_literals;

constexpr u8 kChannel = 255;
constexpr u8 kSubChannel = 0;
// The whole stream of an input goes out as one Data packet: were it split, the camera's answers to
// the host's close and reopen could go out between its packets, and the rest of a refused message
// would arrive in the new cycle as if the camera had sent it there.
constexpr u32 kStreamLimit = 65535;
constexpr u32 kMessageLimit = 60000;
constexpr u32 kMaxPayload = 4096;
constexpr u8 kMarkerType = 0x5A;

struct Delivered {
    u8 type = 0;
    Bytes payload;
    bool operator==(const Delivered& other) const { return type == other.type && payload == other.payload; }
};

class DevelopmentFuzzState {
public:
    static Scenario MakeScenario()
    {
        return ScenarioWithChannel(kChannel, kSubChannel, Testing::VersionWord(1, 0), Testing::VersionWord(1, 0));
    }

    explicit DevelopmentFuzzState(FuzzRig& rig) : m_rig(rig)
    {
        m_rig.Camera().SetChannelHandler(kChannel, kSubChannel, std::make_shared<DropHandler>());
        DevelopmentAgentSettings settings;
        settings.m_maxPayloadBytes = kMaxPayload;
        settings.m_stopSliceMs = 5000;
        settings.m_channel = FastChannelTimeouts();
        m_agent = std::make_unique<DevelopmentAgent>(m_rig.Transport(), settings);
        m_agent->SetNotifyReceiver(DevelopmentAgent::NotifyReceiver(
            Universal::MemberFunctionObject3<DevelopmentFuzzState, void, unsigned char, const void*, unsigned>(
                this, &DevelopmentFuzzState::OnMessage)));
        m_agent->SetErrorCallback(Universal::ErrorFunction([this](const Universal::UniversalError& error) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastError = Universal::FormatErrorText(error, nullptr).CStr();
        }));
        m_agent->Start();
        if (!WaitUntil([&] { return m_agent->IsRunning() && HostOpen(); }, 10s))
            Fail("the development agent did not start");
        // The agent reads only once the cycle is under way: a first marker shows that it is.
        SendAndAwaitMarker();
    }

    ~DevelopmentFuzzState()
    {
        m_agent->Stop();
    }

    void Run(InputCursor& input)
    {
        const u8 mode = input.U8();
        const bool wrap = (mode & 0xFE) != 0xFE;

        Bytes stream;
        std::vector<Delivered> expected;
        bool endsCycle = false;
        while (!input.Empty() && !endsCycle) {
            const FramedMessage message = TakeMessage(input, kMessageLimit, wrap);
            const u8 messageClass = message.bytes[4];
            const u8 messageType = message.bytes[5];
            const bool development = messageClass == kMessageClass_Development;
            const bool commonError = messageClass == kMessageClass_Common && messageType == kCommonMessageType_CommonError;
            // An oversized message is refused by its payload size only once its whole header is there.
            if ((message.oversized && (!development || message.bytes.size() < message.headerSize)) ||
                stream.size() + message.bytes.size() > kStreamLimit)
                break;
            stream.insert(stream.end(), message.bytes.begin(), message.bytes.end());
            if (message.malformed || commonError) {
                endsCycle = true;
            } else if (development) {
                if (message.messageSize - message.headerSize > kMaxPayload)
                    endsCycle = true;
                else
                    expected.push_back({messageType, Bytes(message.bytes.begin() + message.headerSize, message.bytes.end())});
            }
        }

        const std::size_t opensBefore = OpensAccepted();
        ClearDelivered();
        if (!stream.empty() && m_rig.Camera().SendData(kChannel, kSubChannel, stream, kStreamLimit) != Testing::LinkResult::Ok)
            Fail("the camera could not send");
        if (endsCycle) {
            if (!WaitUntil([&] { return (OpensAccepted() > opensBefore && HostOpen()) || !m_agent->IsRunning(); }, 10s))
                Fail("the development agent did not open its channel again after a message that ends its cycle (%s)",
                     Situation().c_str());
            if (!m_agent->IsRunning())
                Fail("the development agent stopped instead of opening its channel again (%s)", Situation().c_str());
        }
        SendAndAwaitMarker();

        std::vector<Delivered> delivered = TakeDelivered();
        delivered.pop_back(); // the marker
        if (delivered != expected)
            Fail("the receiver got %zu development messages, %zu were sent", delivered.size(), expected.size());
        if (!endsCycle && OpensAccepted() != opensBefore)
            Fail("the development agent reopened its channel after messages it should have taken");
        m_rig.ForgetPackets();
    }

private:
    void OnMessage(unsigned char type, const void* payload, unsigned size)
    {
        if ((payload == nullptr) != (size == 0))
            Fail("a development message of %u bytes with%s payload", size, payload == nullptr ? "out" : "");
        Delivered message;
        message.type = type;
        if (size != 0)
            message.payload.assign(static_cast<const u8*>(payload), static_cast<const u8*>(payload) + size);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delivered.push_back(std::move(message));
        m_changed.notify_all();
    }

    void ClearDelivered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delivered.clear();
    }

    std::vector<Delivered> TakeDelivered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Delivered> delivered;
        delivered.swap(m_delivered);
        return delivered;
    }

    void SendAndAwaitMarker()
    {
        ++m_marker;
        Delivered marker;
        marker.type = kMarkerType;
        marker.payload = {'F', 'Z', 'M', 'K', 0, 0, 0, 0};
        StoreU32(marker.payload.data() + 4, m_marker);
        Bytes message(CommonMessageHeader::kSize, 0);
        CommonMessageHeader(kMessageClass_Development, kMarkerType, CommonMessageHeader::kSize,
                            CommonMessageHeader::kSize + u32(marker.payload.size()))
            .Encode(message.data());
        message.insert(message.end(), marker.payload.begin(), marker.payload.end());
        if (m_rig.Camera().SendData(kChannel, kSubChannel, message) != Testing::LinkResult::Ok)
            Fail("the camera could not send the marker");
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool arrived =
            m_changed.wait_for(lock, 10s, [&] { return !m_delivered.empty() && m_delivered.back() == marker; });
        lock.unlock();
        if (!arrived)
            Fail("the marker did not reach the receiver: the stream is out of step (%s)", Situation().c_str());
    }

    std::size_t OpensAccepted() const
    {
        const Testing::Journal journal = m_rig.Camera().Snapshot();
        const Testing::ChannelRecord* record = journal.Channel(kChannel, kSubChannel);
        return record != nullptr ? record->opensAccepted : 0;
    }

    // For the report of a failure.
    std::string Situation()
    {
        const Testing::Journal journal = m_rig.Camera().Snapshot();
        const Testing::ChannelRecord* record = journal.Channel(kChannel, kSubChannel);
        return "agent " + std::string(m_agent->IsRunning() ? "running" : "stopped") + ", host channel state " +
               std::to_string(unsigned(m_agent->GetChannel().GetState())) + ", camera opens accepted " +
               std::to_string(record != nullptr ? record->opensAccepted : 0) + " of " +
               std::to_string(record != nullptr ? record->openRequests : 0) + " requests, delivered " +
               std::to_string(DeliveredCount()) + ", last error: " + LastError();
    }

    std::size_t DeliveredCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered.size();
    }

    std::string LastError()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (wchar_t c : m_lastError)
            text += c >= 0x20 && c < 0x7F ? char(c) : '?';
        return text;
    }

    // The host has the camera's OpenReply: data the camera sends from now on arrive after it.
    bool HostOpen() { return m_agent->GetChannel().IsOpen(); }

    FuzzRig& m_rig;
    std::unique_ptr<DevelopmentAgent> m_agent;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivered> m_delivered;
    std::wstring m_lastError;
    u32 m_marker = 0;
};

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Ovrel::Vyx::Fuzz::RunLiveInput<Ovrel::Vyx::Fuzz::DevelopmentFuzzState>(data, size);
}
