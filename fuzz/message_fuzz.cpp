// Fuzz target of the message layer's header reading: the 16-byte common message header, the reading
// of the rest of a header into a caller's preset image (CommonMessageHeader::ReceiveHeader), the
// skipping of message bytes, and the message agents' reading of a received CommonError
// (MessageAgentCycle::ReadCommonError), live on channel 2.0 of the virtual camera.
//
// Input: two bytes choosing the caller's image (destination size 16 + (byte 0 & 63), minimum header
// size 16 + byte 1 modulo what that allows), then one message. The camera sends the message as its
// messageSize says (a size above 70000 wrapped below it unless byte 0 has both top bits set), never
// less than its header size, and a marker message after it.
//
// A CommonError whose sizes the agents' receive loop accepts is read by ReadCommonError instead.
//
// Checked exactly: the image holds the 16 received bytes, then the header bytes that fit, then the
// caller's presets; a header size below 16 is refused before anything is read; a CommonError gives
// the fields and text it carries, and one whose text is longer than its message is refused after
// its header; afterwards the marker is the next thing on the stream.

#include "FuzzRig.h"

#include "VyxChannel.h"
#include "VyxMessage.h"
#include "VyxMessageAgent.h"

#include "OvrelUniversalError.h"

#include <algorithm>
#include <cstring>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

constexpr u8 kChannel = 2;
constexpr u8 kSubChannel = 0;
constexpr u32 kMessageLimit = 70000;
constexpr u32 kBoundMs = 10000;
constexpr u8 kPreset = 0xA5;

class MessageFuzzState {
public:
    static Scenario MakeScenario()
    {
        return ScenarioWithChannel(kChannel, kSubChannel, Testing::VersionWord(1, 0), Testing::VersionWord(1, 0));
    }

    explicit MessageFuzzState(FuzzRig& rig) : m_rig(rig)
    {
        m_rig.Camera().SetChannelHandler(kChannel, kSubChannel, std::make_shared<DropHandler>());
        m_channel = std::make_unique<Channel>(kChannel, kSubChannel, m_rig.Transport(), FastChannelTimeouts());
        m_channel->Initialize();
        m_channel->AddSupportedVersion(ProtocolVersion(1, 0));
        m_channel->SetClientMajorVersions(0x0101);
    }

    ~MessageFuzzState() { m_channel->Uninitialize(); }

    void Run(InputCursor& input)
    {
        const u8 imageByte = input.U8();
        const u32 destSize = CommonMessageHeader::kSize + (imageByte & 0x3F);
        const u32 minHeaderSize = CommonMessageHeader::kSize + input.U8() % (destSize - CommonMessageHeader::kSize + 1);
        FramedMessage message = TakeMessage(input, kMessageLimit, (imageByte & 0xC0) != 0xC0);
        if (message.headerSize >= CommonMessageHeader::kSize && message.bytes.size() < message.headerSize)
            message.bytes.resize(message.headerSize, 0);
        EnsureOpen();

        ++m_marker;
        Bytes marker(CommonMessageHeader::kSize, 0);
        CommonMessageHeader(kMessageClass_Development, 0x5A, CommonMessageHeader::kSize, CommonMessageHeader::kSize)
            .Encode(marker.data());
        StoreU32(marker.data() + 12, m_marker);
        Bytes stream = message.bytes;
        stream.insert(stream.end(), marker.begin(), marker.end());
        if (m_rig.Camera().SendData(kChannel, kSubChannel, stream) != Testing::LinkResult::Ok)
            Fail("the camera could not send");

        // The receive loop's step: the common header, decoded.
        u8 common[CommonMessageHeader::kSize];
        Read(common, sizeof common, "the common header");
        const CommonMessageHeader received = CommonMessageHeader::Decode(common);
        u8 again[CommonMessageHeader::kSize];
        received.Encode(again);
        if (std::memcmp(common, again, sizeof again) != 0)
            Fail("the common message header does not encode back to its bytes");

        std::size_t consumed = 0;
        if (received.messageClass == kMessageClass_Common && received.messageType == kCommonMessageType_CommonError &&
            !message.malformed && !message.oversized)
            consumed = CheckCommonError(received, message.bytes);
        else
            consumed = CheckReceiveHeader(received, message.bytes, destSize, minHeaderSize);

        // The rest of the message, skipped; then the marker must follow.
        const u32 rest = static_cast<u32>(message.bytes.size() - consumed);
        if (SkipMessageBytes(rest, *m_channel, Transport::AbortObjects(), kBoundMs) != Platform::kIoResult_Success)
            Fail("skipping %u bytes that are on the stream failed", unsigned(rest));
        u8 next[CommonMessageHeader::kSize];
        Read(next, sizeof next, "the marker");
        if (std::memcmp(next, marker.data(), sizeof next) != 0)
            Fail("the stream is out of step after a message (header size %u, message size %u, image %u)",
                 unsigned(received.messageHeaderSize), unsigned(received.messageSize), unsigned(destSize));
        m_rig.ForgetPackets();
    }

private:
    void EnsureOpen()
    {
        for (int attempt = 0; attempt < 3 && !m_channel->IsOpen(); ++attempt) {
            try {
                m_channel->Open();
            } catch (const Universal::ModuleError&) {
            }
        }
        if (!m_channel->IsOpen())
            Fail("channel 2.0 does not open");
    }

    void Read(u8* destination, u32 size, const char* what)
    {
        if (m_channel->Read(destination, size, Transport::AbortObjects(), nullptr, kBoundMs) != Platform::kIoResult_Success)
            Fail("%s could not be read", what);
    }

    // ReceiveHeader into a preset image; the bytes of the message it consumed.
    std::size_t CheckReceiveHeader(const CommonMessageHeader& received, const Bytes& sent, u32 destSize,
                                   u32 minHeaderSize)
    {
        Bytes image(destSize, kPreset);
        bool refused = false;
        Platform::EnumIoResult result = Platform::kIoResult_Success;
        try {
            result = CommonMessageHeader::ReceiveHeader(image.data(), destSize, minHeaderSize, received, *m_channel,
                                                        Transport::AbortObjects(), kBoundMs);
        } catch (const Universal::ModuleError&) {
            refused = true;
        }
        if (refused != (received.messageHeaderSize < CommonMessageHeader::kSize))
            Fail("a header size of %u was %s", unsigned(received.messageHeaderSize), refused ? "refused" : "taken");
        if (refused)
            return CommonMessageHeader::kSize;
        if (result != Platform::kIoResult_Success)
            Fail("ReceiveHeader answered %u with all header bytes on the stream", unsigned(result));
        CheckImage(image, sent, received.messageHeaderSize);
        return received.messageHeaderSize;
    }

    // ReadCommonError; the bytes of the message it consumed.
    std::size_t CheckCommonError(const CommonMessageHeader& received, const Bytes& sent)
    {
        // What the 28-byte header holds over its presets (no text, text at 28).
        u8 fields[28] = {};
        StoreU16(fields + 26, 28);
        std::memcpy(fields, sent.data(), std::min<std::size_t>(received.messageHeaderSize, sizeof fields));
        const u32 textSize = LoadU16(fields + 24);
        const u32 remaining = received.messageSize - received.messageHeaderSize;

        ReceivedCommonError error;
        bool refused = false;
        try {
            if (!MessageAgentCycle::ReadCommonError(received, *m_channel, Transport::AbortObjects(), L"Vyx fuzz ", error))
                Fail("ReadCommonError ended early with the whole message on the stream");
        } catch (const Universal::ModuleError&) {
            refused = true;
        }
        if (refused != (textSize > remaining))
            Fail("a CommonError text of %u bytes in %u was %s", unsigned(textSize), unsigned(remaining),
                 refused ? "refused" : "taken");
        if (refused)
            return received.messageHeaderSize;
        const Bytes text(sent.begin() + received.messageHeaderSize, sent.begin() + received.messageHeaderSize + textSize);
        if (error.errorId != LoadU32(fields + 16) || error.sourceClass != fields[20] || error.sourceType != fields[21] ||
            error.text.size() != text.size() ||
            !std::equal(text.begin(), text.end(), error.text.begin(),
                        [](u8 a, char b) { return a == static_cast<u8>(b); }))
            Fail("a CommonError was read with other fields or text than it carries");
        return received.messageSize;
    }

    static void CheckImage(const Bytes& image, const Bytes& sent, u32 headerSize)
    {
        const std::size_t filled = std::min<std::size_t>(headerSize, image.size());
        if (std::memcmp(image.data(), sent.data(), CommonMessageHeader::kSize) != 0)
            Fail("the image does not start with the received common header");
        if (std::memcmp(image.data() + CommonMessageHeader::kSize, sent.data() + CommonMessageHeader::kSize,
                        filled - CommonMessageHeader::kSize) != 0)
            Fail("the image does not hold the header bytes that were sent");
        for (std::size_t i = filled; i < image.size(); ++i) {
            if (image[i] != kPreset)
                Fail("the image's preset at %zu was overwritten (header size %u, image %zu)", i, unsigned(headerSize),
                     image.size());
        }
    }

    FuzzRig& m_rig;
    std::unique_ptr<Channel> m_channel;
    u32 m_marker = 0;
};

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Ovrel::Vyx::Fuzz::RunLiveInput<Ovrel::Vyx::Fuzz::MessageFuzzState>(data, size);
}
