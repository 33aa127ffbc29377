// The device-control readers and requests on a real channel 2.0 to the virtual camera over an
// in-memory pipe: replies cut into small Data packets are read whole and leave the stream in step,
// a reply the camera stops sending ends the read without a record, and requests arrive intact.

#include "DeviceControlTestSupport.h"

#include "LogCapture.h"
#include "MemoryLink.h"
#include "MemoryPipe.h"
#include "TestDevice.h"
#include "VirtualCamera.h"
#include "VirtualCameraMessages.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxDeviceControlProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace {

using namespace DeviceControlProtocol;
using namespace Testing;
using DeviceControl::PropertyDescriptor;
using DeviceControl::PropertyState;

// The same ten-second limit as kBoundMs, in the form that futures and the handler's WaitFor take;
// channel reads and writes take milliseconds, so change the two together.
constexpr auto kBound = std::chrono::seconds(10);
constexpr u32 kBoundMs = 10000;

// A camera with channel 2.0 on pipe 1, the host's transport on it and an open channel 2.0.
class ChannelReadTest : public ::testing::Test {
protected:
    // Builds from the camera up to the channel. The pipe factory must be in place before the
    // device opens, and the transport must be started before the channel on it opens. A failed
    // assertion returns early and leaves the later pointers null.
    void SetUp() override
    {
        Scenario scenario;
        ChannelConfig config;
        config.channel = 2;
        config.subChannel = 0;
        config.pipeId = 1;
        config.minVersion = VersionWord(1, 0);
        config.maxVersion = VersionWord(2, 0);
        scenario.channels.push_back(config);
        m_camera = std::make_unique<VirtualCamera>(scenario);
        m_handler = std::make_shared<MessageChannelHandler>();
        m_camera->SetChannelHandler(2, 0, m_handler);
        m_device.SetPipeFactory([this](TestDevice& device, u32 pipeId) -> Transport::PipeInterface* {
            auto link = std::make_shared<MemoryLink>();
            {
                // The lock covers the map entry alone and is released before the camera is called.
                // The map keeps a reference to the link after the factory returns; a second pipe
                // with the same id would replace it.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_links[pipeId] = link;
            }
            m_camera->AttachLink(pipeId, link->CameraEnd());
            return new MemoryPipe(&device, pipeId, link->HostEnd());
        });
        ASSERT_EQ(m_device.Open(), Platform::kIoResult_Success);
        m_transport = std::make_unique<ChannelTransport>(m_device, Transport::kDefaultPipeId);
        ASSERT_EQ(m_transport->Start(), Platform::kIoResult_Success);
        m_channel = std::make_unique<Channel>(2, 0, *m_transport);
        m_channel->Initialize();
        // All three versions lie within the camera's range of 1.0 to 2.0, and they are registered
        // before Open.
        for (ProtocolVersion version : {ProtocolVersion(1, 0), ProtocolVersion(1, 1), ProtocolVersion(2, 0)})
            m_channel->AddSupportedVersion(version);
        m_channel->SetClientMajorVersions(0x0201);
        ASSERT_EQ(m_channel->Open(), Platform::kIoResult_Success);
    }

    void TearDown() override
    {
        // The channel refers to the transport, so it goes first. The transport is null when
        // opening the device failed in SetUp.
        m_channel.reset();
        if (m_transport)
            m_transport->Stop();
        m_transport.reset();
    }

    // Takes exactly the common header off the stream, so the next read starts at the type-specific
    // fields. EXPECT is used because ASSERT cannot return from a function with a result; the
    // zeroed buffer keeps Decode off uninitialized bytes if the read fails.
    CommonMessageHeader ReadCommonHeader()
    {
        u8 bytes[CommonMessageHeader::kSize] = {};
        EXPECT_EQ(m_channel->Read(bytes, CommonMessageHeader::kSize, {}, nullptr, kBoundMs), Platform::kIoResult_Success);
        return CommonMessageHeader::Decode(bytes);
    }

    std::unique_ptr<VirtualCamera> m_camera;
    std::shared_ptr<MessageChannelHandler> m_handler;
    TestDevice m_device;
    std::mutex m_mutex;
    std::map<u32, std::shared_ptr<MemoryLink>> m_links;
    std::unique_ptr<ChannelTransport> m_transport;
    std::unique_ptr<Channel> m_channel;
};

// The common header takes 16 bytes; the count 3 and the zero after it bring the header to 20, and
// three 4-byte ids bring the message to 32.
Bytes ListReply()
{
    return WireBytes().Common(0x82, 20, 32).U16(3).U16(0).U32(4).U32(5).U32(6).Get();
}

// The header ends at 52 and its one 12-byte attribute at 64. The strings are given as length and
// offset from the message start: 4 at 64, 2 at 68 and 5 at 70. They end at 75, and five zeros pad
// the message to 80. A change in any part shifts the offsets and the total.
Bytes DescriptorReply()
{
    WireBytes bytes;
    bytes.Common(0x83, 52, 80).U32(5).U32(1).U8(6).U8(20).U16(1).U32(2);
    bytes.U16(4).U16(64).U16(0).U16(0).U16(0).U16(0).U16(2).U16(68).U16(5).U16(70);
    bytes.U16(12).U8(kAttributeType_DefaultValue).U8(0).U16(4).U8(6).U8(0).U32(42);
    bytes.Text("Zoom").Text("mm").Text("Focal").Zeros(5);
    return bytes.Get();
}

// The header is 32 bytes long; the value 35 and the extra word 0x99 make up the other 8 of the 40.
Bytes StateReply()
{
    return WireBytes().Common(0x84, 32, 40).U32(5).U32(2).U16(4).U8(6).U8(0).U32(0).U32(35).U32(0x99).Get();
}

TEST_F(ChannelReadTest, RepliesSplitIntoSmallPacketsAreReadWholeAndInStep)
{
    Bytes stream = ListReply();
    const Bytes descriptor = DescriptorReply();
    const Bytes state = StateReply();
    stream.insert(stream.end(), descriptor.begin(), descriptor.end());
    stream.insert(stream.end(), state.begin(), state.end());
    // The 152 bytes go out in pieces of at most 7, which divides none of the message sizes 32, 80
    // and 40. Packets therefore straddle messages: the fifth carries the last 4 bytes of the list
    // and the first 3 of the descriptor.
    ASSERT_EQ(m_camera->SendData(2, 0, stream, 7), LinkResult::Ok);

    const Transport::AbortObjects none;
    CommonMessageHeader header = ReadCommonHeader();
    ASSERT_EQ(header.messageType, kMessageType_PropListMessage);
    std::vector<u32> ids;
    ASSERT_TRUE(ReadPropListMessage(header, *m_channel, none, ids));
    EXPECT_EQ(ids, (std::vector<u32>{4, 5, 6}));

    // The descriptor in two steps, as the receive thread reads it to log the name first.
    header = ReadCommonHeader();
    // This also checks the list reader: had it taken a byte too many or too few, the header would
    // be decoded from the wrong place.
    ASSERT_EQ(header.messageType, kMessageType_PropDescMessage);
    ChannelByteSource source(*m_channel, none);
    MessageReader reader(source, header);
    PropDescMessage descHeader;
    ASSERT_TRUE(ReceivePropDescHeader(reader, descHeader));
    EXPECT_EQ(descHeader.id, 5u);
    EXPECT_EQ(descHeader.attributeCount, 1u);
    PropertyDescriptor read;
    ASSERT_TRUE(ReadPropDescBody(reader, descHeader, read));
    // Zero means the five padding bytes were consumed too; left behind, they would be taken for
    // the start of the state message.
    EXPECT_EQ(reader.GetRemaining(), 0u);
    EXPECT_EQ(read.name, "Zoom");
    EXPECT_EQ(read.unit, "mm");
    EXPECT_EQ(read.description, "Focal");
    EXPECT_EQ(read.userLevel, 20u);
    EXPECT_EQ(read.displayIndex, 2u);
    ASSERT_EQ(read.attributes.size(), 1u);
    EXPECT_EQ(read.attributes[0].attributeType, u32(kAttributeType_DefaultValue));

    header = ReadCommonHeader();
    ASSERT_EQ(header.messageType, kMessageType_PropStateMessage);
    PropertyState stateRead;
    ASSERT_TRUE(ReadPropStateMessage(header, *m_channel, none, stateRead));
    EXPECT_EQ(stateRead.id, 5u);
    EXPECT_EQ(stateRead.flags, 2u);
    EXPECT_EQ(stateRead.value.extra, 0x99u);
    // The result of GetUnsigned is not checked; starting from 0 lets the comparison with 35 catch
    // a value that was not delivered.
    u32 number = 0;
    stateRead.value.value.GetUnsigned(number);
    EXPECT_EQ(number, 35u);
}

TEST_F(ChannelReadTest, ReplyThatStopsArrivingEndsTheReadWithoutARecord)
{
    Bytes partial = DescriptorReply();
    // Keeps the 52 header bytes and the first 8 of the attribute, so its value 42 and the strings
    // are absent while the header still announces 80 bytes.
    partial.resize(60); // header and half an attribute
    ASSERT_EQ(m_camera->SendData(2, 0, partial, 0), LinkResult::Ok);
    const CommonMessageHeader header = ReadCommonHeader();

    // The receive thread's stop event ends the read that waits for the rest.
    Platform::EventCondition_Cpp stop;
    const Transport::AbortObjects abortObjects{&stop};
    // The read blocks, so it runs on its own thread while this one sets the event. The lambda uses
    // locals by reference; they stay valid because the future, declared after them, waits for the
    // thread when destroyed.
    auto reading = std::async(std::launch::async, [&] {
        PropertyDescriptor descriptor;
        const bool consumed = ReadPropDescMessage(header, *m_channel, abortObjects, descriptor);
        return std::make_pair(consumed, descriptor.id);
    });
    // A timeout is the expected result: the read has not returned before the event is set. A slow
    // thread start cannot make this check fail.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    stop.Set();
    ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready);
    const auto result = reading.get();
    EXPECT_FALSE(result.first);
    // Id 5 was among the bytes that arrived, so 0 shows that an incomplete message leaves the
    // caller's descriptor without its id.
    EXPECT_EQ(result.second, 0u);
}

TEST_F(ChannelReadTest, RequestsArriveAsBuilt)
{
    // Taken as known, so the camera sends nothing back that nobody reads.
    m_handler->SetMessageFunction([](const ChannelContext&, const ReceivedMessage&) { return true; });
    const ProtocolVersion version = m_channel->GetNegotiatedVersion();
    std::vector<std::unique_ptr<SendMessageCommand>> commands;
    commands.push_back(BuildGetPropList(version));
    commands.push_back(BuildGetPropDesc(version, 5));
    // Four different bytes, so a changed order would show in the comparison below.
    const u8 bytes[4] = {1, 2, 3, 4};
    commands.push_back(BuildSetPropValue(version, 5, VyxValue(kValueType_U32, bytes, 4)));
    commands.push_back(BuildExecuteCmd(version, kCommand_ReleaseShutter, 0, 0));
    for (const auto& command : commands)
        ASSERT_EQ(m_channel->Write(command->GetMessage(), command->GetMessageSize(), {}, nullptr, kBoundMs),
                  Platform::kIoResult_Success);
    // Waits for at least four messages, since they arrive asynchronously; the exact count on the
    // snapshot then rejects extras and guards the indexing in the loop.
    ASSERT_TRUE(m_handler->WaitFor([](const MessageJournal& j) { return j.received.size() >= 4; }, kBound));
    const MessageJournal journal = m_handler->Snapshot();
    ASSERT_EQ(journal.received.size(), 4u);
    for (std::size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(journal.received[i].bytes,
                  Bytes(commands[i]->GetMessage(), commands[i]->GetMessage() + commands[i]->GetMessageSize()));
    EXPECT_EQ(journal.received[3].header.messageType, kMessageType_ExecuteCmd);
}

} // namespace
} // namespace Vyx
} // namespace Ovrel
