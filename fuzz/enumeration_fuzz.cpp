// Fuzz target of the channel-0 replies: the device information and the channel list, read by the
// enumeration agent from a real channel that the virtual camera answers with the input.
//
// Input: one byte of mode, then the reply message. Mode bit 0 clear: GetDeviceInfo, set:
// GetChannelList. The camera sends the message as its messageSize says (zero-padded when the input is
// shorter, cut when it is longer). A size above 70000 is wrapped below it, unless the mode is 0xFE or
// 0xFF: then the header goes out alone and the agent's reply time-out ends the exchange (kept rare,
// since each such input costs the whole time-out).
//
// After every exchange, whatever its outcome, a well-formed device information reply must be read
// correctly: the stream stayed in step (or the agent closed the channel, which then opens again).

#include "FuzzRig.h"

#include "VirtualCameraChannel0.h"
#include "VirtualCameraMessages.h"
#include "VyxEnumeration.h"

#include "OvrelUniversalError.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

using Testing::Channel0Descriptor;
using Testing::DeviceInfoRecord;
using Testing::VirtualCameraChannel0;

// The largest reply the camera sends whole; the reply time-out of the agent.
constexpr u32 kReplyLimit = 70000;
constexpr u32 kReplyMs = 40;

// Channel 0 of the camera: each request the host sends is answered with the next queued reply, or,
// when none is queued, with the good reply of its kind.
class ReplyHandler : public Testing::ChannelHandler {
public:
    ReplyHandler(Bytes goodDeviceInfo, Bytes goodChannelList)
        : m_goodDeviceInfo(std::move(goodDeviceInfo)), m_goodChannelList(std::move(goodChannelList))
    {
    }

    void Queue(Bytes reply)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued.push_back(std::move(reply));
    }
    void ClearQueue()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued.clear();
    }

    void OnOpened(const Testing::ChannelContext& context) override
    {
        (void)context;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.clear();
    }

    void OnData(const Testing::ChannelContext& context, const std::uint8_t* data, std::size_t size) override
    {
        std::vector<Bytes> replies;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending.insert(m_pending.end(), data, data + size);
            while (m_pending.size() >= 16) {
                const u8 type = m_pending[5];
                m_pending.erase(m_pending.begin(), m_pending.begin() + 16);
                if (!m_queued.empty()) {
                    replies.push_back(std::move(m_queued.front()));
                    m_queued.pop_front();
                } else {
                    replies.push_back(type == Testing::kTypeGetChannelList ? m_goodChannelList : m_goodDeviceInfo);
                }
            }
        }
        for (const Bytes& reply : replies)
            context.Send(reply.data(), reply.size());
    }

private:
    const Bytes m_goodDeviceInfo;
    const Bytes m_goodChannelList;
    std::mutex m_mutex;
    Bytes m_pending;
    std::deque<Bytes> m_queued;
};

DeviceInfoRecord GoodDeviceInfo()
{
    DeviceInfoRecord info;
    info.enumerationMajorFrom = 1;
    info.enumerationMajorTo = 2;
    info.modelName = "Fuzz camera";
    info.serialNumber = "FZ0000001";
    return info;
}

class EnumerationState {
public:
    static Scenario MakeScenario()
    {
        Scenario scenario;
        scenario.serialNumber = "FZ0000001";
        scenario.name = "Fuzz camera";
        scenario.channels.push_back(MakeChannelConfig(0, 0, Testing::VersionWord(1, 0), Testing::VersionWord(2, 1)));
        return scenario;
    }

    explicit EnumerationState(FuzzRig& rig)
        : m_rig(rig),
          m_handler(std::make_shared<ReplyHandler>(
              VirtualCameraChannel0::EncodeDeviceInfoReply(GoodDeviceInfo(), Testing::kDeviceInfoHeaderLength),
              VirtualCameraChannel0::EncodeChannelListReply(
                  VirtualCameraChannel0::DefaultChannelList(rig.Camera().GetScenario(), 1),
                  Testing::kChannelListHeaderLength, std::nullopt)))
    {
        m_rig.Camera().SetChannelHandler(0, 0, m_handler);
        EnumerationTimeouts timeouts;
        timeouts.replyMs = kReplyMs;
        m_agent = std::make_unique<EnumerationAgent>(m_rig.Transport(), timeouts, FastChannelTimeouts());
    }

    void Run(InputCursor& input)
    {
        const u8 mode = input.U8();
        const bool channelList = (mode & 1) != 0;
        const FramedMessage reply = TakeMessage(input, kReplyLimit, (mode & 0xFE) != 0xFE);
        EnsureOpen();

        m_handler->Queue(reply.bytes);
        try {
            if (channelList) {
                Enumeration::ChannelDescriptorList list;
                m_agent->GetChannelList(list);
                for (const auto& descriptor : list) {
                    if (descriptor == nullptr)
                        Fail("the channel list holds a null descriptor");
                    (void)descriptor->GetPipeId();
                    (void)descriptor->GetMajorVersionRange();
                }
            } else {
                DeviceInfo info;
                m_agent->GetDeviceInfo(info);
                CheckTexts(info);
            }
        } catch (const Universal::ModuleError&) {
            // A refused reply; the stream is checked below.
        }
        m_handler->ClearQueue();
        VerifyInStep();
        m_rig.ForgetPackets();
    }

private:
    void EnsureOpen()
    {
        if (m_agent->GetChannel().IsOpen())
            return;
        try {
            if (m_agent->Open())
                return;
        } catch (const Universal::ModuleError&) {
        }
        Fail("channel 0 does not open again");
    }

    static void CheckTexts(const DeviceInfo& info)
    {
        // Every text the camera sent is cut to its field and NUL-terminated.
        const Universal::STR_NoThrow<char>* texts[] = {&info.m_firmwareVersionText, &info.m_manufacturerName,
                                                       &info.m_modelName,           &info.m_mountInterfaceName,
                                                       &info.m_serialNumber,        &info.m_additionalDescription};
        for (const auto* text : texts) {
            if (!text->IsNull() && std::strlen(text->CStr()) >= 80)
                Fail("a device information text is longer than its field");
        }
    }

    // A good reply must be read as sent. A time-out (the reply time-out is short) is tried again.
    void VerifyInStep()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            EnsureOpen();
            DeviceInfo info;
            bool read = false;
            try {
                read = m_agent->GetDeviceInfo(info);
            } catch (const Universal::ModuleError& error) {
                Fail("after the input a good device information reply was refused (0x%08X): the stream is out of "
                     "step",
                     unsigned(error.GetModuleErrorId()));
            }
            if (!read)
                continue;
            const DeviceInfoRecord good = GoodDeviceInfo();
            if (info.m_serialNumber.IsNull() || good.serialNumber != info.m_serialNumber.CStr() ||
                info.m_modelId != good.modelId || info.m_firmwareVersion != good.firmwareVersion ||
                info.m_enumerationMajorVersionTo != good.enumerationMajorTo)
                Fail("after the input a good device information reply was misread: the stream is out of step");
            return;
        }
        Fail("after the input no good device information reply could be read");
    }

    FuzzRig& m_rig;
    std::shared_ptr<ReplyHandler> m_handler;
    std::unique_ptr<EnumerationAgent> m_agent;
};

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Ovrel::Vyx::Fuzz::RunLiveInput<Ovrel::Vyx::Fuzz::EnumerationState>(data, size);
}
