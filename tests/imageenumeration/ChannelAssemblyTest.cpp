// Reply assembly over a real channel 3.0: the virtual camera sends replies in Data packets that cut
// across message boundaries, and a stalled reply closes the channel once the item time-out passes.

#include "ImageEnumerationTestSupport.h"

#include "MemoryLink.h"
#include "MemoryPipe.h"
#include "TestDevice.h"
#include "VirtualCamera.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"

#include <map>
#include <mutex>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace ImageEnumTest;
namespace IE = ImageEnumeration;
using Testing::CameraChannelState;

// Runs reply assembly over the full path: the camera's packets cross an in-memory link and pipe
// and reach the channel through its transport, and AssembleReply reads them from there. The
// factories and queues come from the base fixture. Each test first sends its bytes through the
// camera, then calls ReceiveOne once per message on the test's own thread, so the results can be
// taken from the notify queue right afterwards.
constexpr auto kBound = std::chrono::seconds(10);

// The virtual camera with channel 3.0 on pipe 1, reached over an in-memory link, and an open host
// channel 3.0 that supports version 1.0.
class ChannelAssembly : public AssemblyFixture {
protected:
    ChannelAssembly() : m_camera(MakeScenario())
    {
        m_device.SetPipeFactory([this](Testing::TestDevice& device, u32 pipeId) -> Transport::PipeInterface* {
            auto link = std::make_shared<Testing::MemoryLink>();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_links[pipeId] = link;
            }
            m_camera.AttachLink(pipeId, link->CameraEnd());
            return new Testing::MemoryPipe(&device, pipeId, link->HostEnd());
        });
        EXPECT_EQ(m_device.Open(), Platform::kIoResult_Success);
        m_transport = std::make_unique<ChannelTransport>(m_device, Transport::kDefaultPipeId);
        EXPECT_EQ(m_transport->Start(), Platform::kIoResult_Success);
        m_channel = std::make_unique<Channel>(3, 0, *m_transport);
        m_channel->Initialize();
        m_channel->AddSupportedVersion(ProtocolVersion(1, 0));
        m_channel->SetClientMajorVersions(0x0101);
        EXPECT_EQ(m_channel->Open(), Platform::kIoResult_Success);
        // Replaces the 1.0 set by the base fixture with the version the channel settled on, so it
        // has to follow Open.
        m_table->SetProtocolVersion(m_channel->GetNegotiatedVersion());
    }

    ~ChannelAssembly() override
    {
        // The channel was built on the transport, so it is destroyed before the transport is
        // stopped.
        m_channel.reset();
        m_transport->Stop();
    }

    static Testing::Scenario MakeScenario()
    {
        Testing::Scenario scenario;
        Testing::ChannelConfig ch3;
        ch3.channel = 3;
        ch3.pipeId = 1;
        scenario.channels.push_back(ch3);
        return scenario;
    }

    // Reads one message from the channel as the agent's receive loop does and assembles it.
    bool ReceiveOne(u32 itemReadTimeoutMs = 10000)
    {
        u8 bytes[16];
        // The 10000 ms here limits only the wait for the 16 header bytes; itemReadTimeoutMs takes
        // effect in AssembleReply.
        if (m_channel->Read(bytes, 16, {&m_stop}, nullptr, 10000) != Platform::kIoResult_Success) {
            ADD_FAILURE() << "no message header";
            return false;
        }
        const CommonMessageHeader header = CommonMessageHeader::Decode(bytes);
        IE::IBufferAssemblerFactory* factory = m_table->Find(header.messageType);
        if (factory == nullptr) {
            ADD_FAILURE() << "no factory";
            return false;
        }
        return IE::AssembleReply(header, *m_channel, {&m_stop}, *factory, itemReadTimeoutMs);
    }

    // Declared before m_device, so it outlives the device whose pipe factory refers to it.
    Testing::VirtualCamera m_camera;
    Testing::TestDevice m_device;
    std::mutex m_mutex;
    std::map<u32, std::shared_ptr<Testing::MemoryLink>> m_links;
    std::unique_ptr<ChannelTransport> m_transport;
    std::unique_ptr<Channel> m_channel;
    Platform::EventCondition_Cpp m_stop;
};

TEST_F(ChannelAssembly, RepliesCutAcrossPacketsAreAssembled)
{
    Bytes stream;
    // The list spans two messages: 56 header bytes and two 24-byte entries (104), then 56 and one
    // entry (80). The capabilities take 56 + 12 = 68.
    Bytes first = MakeReply(kImageListLayout, {kFirst, kSuccess, 0, 0},
                            [] {
                                Bytes items = ListItem(1, 10, "A.YLV", 1);
                                Append(items, ListItem(2, 20, "B.YLV", 2));
                                return items;
                            }());
    Put32(first, 32, 0x6);
    Bytes second = MakeReply(kImageListLayout, {kLast, kSuccess, 0, 0}, ListItem(3, 30, "C.YLV", 4));
    Put32(second, 32, 0x2);
    Bytes caps = MakeReply(kCapabilitiesLayout, {kFirst | kLast, kSuccess, 0, 0}, Pattern(12, 1));
    Put32(caps, 36, 512);
    Put32(caps, 40, 256);
    Append(stream, first);
    Append(stream, second);
    Append(stream, caps);
    // 252 bytes at 37 a packet make seven packets. The third covers bytes 74 to 110, so it holds
    // the end of the first message and the start of the second, at 104; the fifth ends with the
    // first byte of the third message, at 184.
    ASSERT_EQ(m_camera.SendData(3, 0, stream, 37), Testing::LinkResult::Ok);

    EXPECT_TRUE(ReceiveOne());
    EXPECT_TRUE(ReceiveOne());
    EXPECT_TRUE(ReceiveOne());
    EXPECT_TRUE(List().WaitForList(0));
    std::vector<u32> ids;
    List().VisitList([&](const std::list<ImageEnumerationProtocol::ImageListItem>& list) {
        for (const auto& item : list)
            ids.push_back(item.m_imageId);
    });
    EXPECT_EQ(ids, (std::vector<u32>{1, 2, 3}));
    const auto delivered = TakeAll();
    // Three messages give two notifications, because the list is announced once, after the part
    // flagged kLast.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].m_code, IE::kNotify_ImageListComplete);
    EXPECT_EQ(delivered[1].m_code, IE::kNotify_Capabilities);
    EXPECT_EQ(As<IE::Capabilities>(delivered[1]).GetTileDimension1(), 512u);
    EXPECT_TRUE(m_channel->IsOpen());
}

TEST_F(ChannelAssembly, StalledReplyClosesTheChannelAfterTheItemTimeout)
{
    const Bytes message = MakeReply(kBasicInfoLayout, {kFirst | kLast, kSuccess, 0, 9}, Pattern(76, 2));
    // The message announces 32 + 76 = 108 bytes but 62 are sent: the whole header and 30 bytes of
    // the record. The other 46 never come.
    ASSERT_EQ(m_camera.SendData(3, 0, Bytes(message.begin(), message.begin() + 32 + 30), 100), Testing::LinkResult::Ok);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReceiveOne(50));
    // Shows that the 50 ms limit ended the read, since the default of 10000 ms would run past five
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto delivered = TakeAll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(StatusOf(delivered[0]).m_localErrorBits, IE::kLocalError_DataNotReceived);
    EXPECT_EQ(StatusOf(delivered[0]).m_id, 9u);
    EXPECT_FALSE(m_channel->IsOpen());
    EXPECT_TRUE(m_camera.WaitForChannelState(3, 0, CameraChannelState::Closed, kBound));
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
