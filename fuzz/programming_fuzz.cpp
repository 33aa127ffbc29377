// Fuzz target of channel 1: the programming agent's receive thread reading GetLogAcks, CommonErrors,
// the data-transfer messages of both directions and messages of other kinds from channel 1.0 of the
// virtual camera, with the agent put into a chosen direction and data state first.
//
// Input: one byte of direction (modulo 3), one byte of data state (modulo 5), then messages back to
// back, each as its messageSize says (sizes above 60000 wrapped below it), sent as one Data packet of
// at most 65535 bytes. The agent's transfer is object 7 of at most 1000 bytes with a destination of
// that size.
//
// Checked: nothing crashes or corrupts memory (the sanitizers), a received block never lands outside
// the destination, and after the input the agent answers a marker message on its open channel: on the
// same opening when the input held nothing that ends it, else on the next, which it opens by itself.

#include "FuzzRig.h"

#include "VyxProgramming.h"

#include "VirtualCameraMessages.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

using namespace std::chrono_literals;

constexpr u8 kChannel = 1;
constexpr u32 kStreamLimit = 65535;
constexpr u32 kMessageLimit = 60000;
constexpr u8 kMarkerClass = 0x77;
constexpr u32 kObjectSize = 1000;

// Watches the host's stream for the CommonErrors that answer the markers and drops everything else.
class MarkerWatch : public Testing::ChannelHandler {
public:
    void OnOpened(const Testing::ChannelContext&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stream.Reset();
    }
    void OnData(const Testing::ChannelContext&, const std::uint8_t* data, std::size_t size) override
    {
        std::vector<std::vector<std::uint8_t>> messages;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stream.Append(data, size, messages);
        for (const std::vector<std::uint8_t>& message : messages) {
            Testing::CommonErrorMessage error;
            if (message[4] == Testing::kClassCommon && message[5] == Testing::kTypeCommonError &&
                Testing::DecodeCommonError(message, error) && error.sourceClass == kMarkerClass)
                m_answered.insert(error.sourceType);
        }
        m_changed.notify_all();
    }
    bool Answered(u8 type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answered.count(type) != 0;
    }
    bool WaitForAnswer(u8 type, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_answered.count(type) != 0; });
    }
    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answered.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Testing::MessageStream m_stream;
    std::set<u8> m_answered;
};

class ProgrammingFuzzState {
public:
    static Scenario MakeScenario()
    {
        return ScenarioWithChannel(kChannel, 0, Testing::VersionWord(1, 0), Testing::VersionWord(2, 0));
    }

    explicit ProgrammingFuzzState(FuzzRig& rig) : m_rig(rig), m_watch(std::make_shared<MarkerWatch>())
    {
        m_rig.Camera().SetChannelHandler(kChannel, 0, m_watch);
        ProgrammingAgentSettings settings;
        settings.m_stopSliceMs = 5000;
        settings.m_channel = FastChannelTimeouts();
        m_agent = std::make_unique<ProgrammingAgent>(m_rig.Transport(), settings);
        m_agent->SetClientMajorVersions(0x0201);
        m_agent->Start();
        if (!WaitUntil([&] { return m_agent->IsStarted() && HostOpen(); }, 10s))
            Fail("the programming agent did not start");
        if (!AnswersMarker())
            Fail("the programming agent does not read its channel");
    }

    ~ProgrammingFuzzState() { m_agent->Stop(); }

    void Run(InputCursor& input)
    {
        const auto direction = ProgrammingAgent::TransferState(input.U8() % 3);
        const auto state = DataState(input.U8() % 5);
        Bytes stream;
        while (!input.Empty()) {
            const FramedMessage message = TakeMessage(input, kMessageLimit, true);
            if (stream.size() + message.bytes.size() > kStreamLimit)
                break;
            stream.insert(stream.end(), message.bytes.begin(), message.bytes.end());
        }

        auto destination = std::make_shared<std::vector<u8>>(kObjectSize);
        m_agent->ResetTransferState();
        m_agent->SetTransferState(direction);
        if (state != kDataState_Idle) {
            m_agent->WithTransferContext([&](ProgrammingAgent::TransferContext& context) {
                context.dataId = 7;
                context.maxSize = kObjectSize;
                context.destination = destination;
            });
        }
        m_agent->SetDataState(state);

        const std::size_t opensBefore = OpensAccepted();
        if (!stream.empty() && m_rig.Camera().SendData(kChannel, 0, stream, kStreamLimit) != Testing::LinkResult::Ok)
            Fail("the camera could not send");
        // Either this opening still reads and answers, or the input ended it and the threads open the
        // channel again by themselves.
        const u8 marker = SendMarker();
        if (!WaitUntil([&] { return m_watch->Answered(marker) || OpensAccepted() > opensBefore; }, 10s))
            Fail("the programming agent neither answered nor opened its channel again");
        if (!m_watch->Answered(marker)) {
            if (!WaitUntil([&] { return HostOpen(); }, 10s))
                Fail("the programming agent did not open its channel again");
            if (!AnswersMarker())
                Fail("the programming agent does not read its reopened channel");
        }
        if (Platform::WaitSingle(&m_agent->GetSendThread(), 0) || Platform::WaitSingle(&m_agent->GetReceiveThread(), 0))
            Fail("a thread of the programming agent ended");
        if (!m_agent->IsStarted())
            Fail("the programming agent stopped");
        const ProgrammingAgent::TransferContext context =
            m_agent->WithTransferContext([](ProgrammingAgent::TransferContext& c) { return c; });
        if (context.position > kObjectSize || context.receivedSize > kObjectSize)
            Fail("a block went beyond the object (position %u, received %u)", unsigned(context.position),
                 unsigned(context.receivedSize));
        m_agent->TakeLastGetLogAck();
        m_watch->Forget();
        m_rig.ForgetPackets();
    }

private:
    // Sends a message of a kind the agent does not know, which it answers with a CommonError.
    u8 SendMarker()
    {
        const u8 type = ++m_marker;
        Bytes message(CommonMessageHeader::kSize, 0);
        CommonMessageHeader(kMarkerClass, type, CommonMessageHeader::kSize, CommonMessageHeader::kSize)
            .Encode(message.data());
        if (m_rig.Camera().SendData(kChannel, 0, message) != Testing::LinkResult::Ok)
            Fail("the camera could not send the marker");
        return type;
    }
    bool AnswersMarker() { return m_watch->WaitForAnswer(SendMarker(), 10s); }

    std::size_t OpensAccepted() const
    {
        const Testing::Journal journal = m_rig.Camera().Snapshot();
        const Testing::ChannelRecord* record = journal.Channel(kChannel, 0);
        return record != nullptr ? record->opensAccepted : 0;
    }

    // The host has the camera's OpenReply and its threads the channel: data sent now is read.
    bool HostOpen() { return m_agent->GetChannel().IsOpen() && m_agent->GetChannelOpenEvent().IsSet(); }

    FuzzRig& m_rig;
    std::shared_ptr<MarkerWatch> m_watch;
    std::unique_ptr<ProgrammingAgent> m_agent;
    u8 m_marker = 0;
};

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Ovrel::Vyx::Fuzz::RunLiveInput<Ovrel::Vyx::Fuzz::ProgrammingFuzzState>(data, size);
}
