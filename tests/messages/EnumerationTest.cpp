// The channel-0 agent end to end against the virtual camera over the in-memory pipe: device information
// and channel list as the scenario decides them, the legacy fix-ups, malformed replies refused with the
// stream kept in step, bad header sizes, replies that stall, and data the camera sends unasked.
#include "MessagesTestRig.h"
#include "VirtualCameraChannel0.h"

#include "LogCapture.h"
#include "VyxEnumeration.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using namespace std::chrono_literals;
using Enumeration::ChannelDescriptor;
using Enumeration::ChannelDescriptorList;
using Enumeration::TcpChannelDescriptor;
using Enumeration::UsbChannelDescriptor;

// Gives a null text a spelling of its own, so that a field left out and a field that is empty do
// not compare as equal.
std::string Text(const Universal::STR_NoThrow<char>& text)
{
    return text.IsNull() ? std::string("<null>") : std::string(text.CStr());
}

// A flat copy of a channel descriptor that whole lists can be compared with in one step. The pipe
// id is the USB endpoint or the TCP port, whichever the descriptor has. The channel flags are not
// part of it, so a test that cares about them checks them separately.
struct Entry {
    u32 transportType;
    u8 channel;
    u8 subChannel;
    u8 majorFrom;
    u8 majorTo;
    u32 pipeId;
    bool burstIn;
    u32 legacyType;

    bool operator==(const Entry& other) const
    {
        return transportType == other.transportType && channel == other.channel && subChannel == other.subChannel &&
               majorFrom == other.majorFrom && majorTo == other.majorTo && pipeId == other.pipeId &&
               burstIn == other.burstIn && legacyType == other.legacyType;
    }
};

// GoogleTest finds this operator by argument lookup and prints failed comparisons with it. The
// casts to unsigned matter, because a stream would write the 8-bit numbers as characters.
std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << "{type " << entry.transportType << ", " << unsigned(entry.channel) << "." << unsigned(entry.subChannel)
               << ", majors " << unsigned(entry.majorFrom) << ".." << unsigned(entry.majorTo) << ", pipe "
               << entry.pipeId << ", burst " << entry.burstIn << ", legacy " << entry.legacyType << "}";
}

std::vector<Entry> Entries(const ChannelDescriptorList& list)
{
    std::vector<Entry> entries;
    for (const auto& descriptor : list) {
        // The burst-in setting exists only in the USB kind. For other kinds the cast gives null
        // and the entry says false.
        const auto* usb = dynamic_cast<const UsbChannelDescriptor*>(descriptor.get());
        entries.push_back({descriptor->m_transportType, descriptor->m_channel, descriptor->m_subChannel,
                           descriptor->m_majorVersionFrom, descriptor->m_majorVersionTo, descriptor->GetPipeId(),
                           usb != nullptr && usb->m_enableBurstIn, descriptor->m_legacyVersionTableType});
    }
    return entries;
}

// Runs the call and returns the id of the module error it threw, or 0 if it returned normally. The
// text is written only when there was an error, so otherwise the caller's string keeps its former
// content. Other exceptions pass through.
template <class Call>
u32 ModuleErrorOf(Call call, std::wstring* text = nullptr)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        if (text != nullptr)
            *text = error.GetExtraText().CStr();
        return error.GetModuleErrorId();
    }
    return 0;
}

// Holds one camera, its channel-0 side and the agent under test. Start builds them and TearDown
// takes them apart. Tests that loop over cases call both per case, and the framework's own
// TearDown at the end then finds the pointers empty, which does no harm.
class EnumerationTest : public ::testing::Test {
protected:
    void Start(Channel0Config config = {}, Scenario scenario = DefaultScenario(), EnumerationTimeouts timeouts = {})
    {
        m_rig = std::make_unique<Rig>(std::move(scenario));
        // The camera must have its channel-0 side in place before the agent opens the channel and
        // sends requests to it.
        m_channel0 = InstallChannel0(m_rig->Camera(), std::move(config));
        m_agent = std::make_unique<EnumerationAgent>(m_rig->Transport(), timeouts);
        ASSERT_TRUE(m_agent->Open());
    }
    void TearDown() override
    {
        // The agent works on the rig's transport, so it has to go before the rig does.
        m_agent.reset();
        m_rig.reset();
    }
    // Returns a reference into m_journal, which the next call overwrites with a new snapshot.
    // Callers should copy the number they need, as the reopening test does with openRequests.
    const ChannelRecord& Channel0Record() const
    {
        m_journal = m_rig->Camera().Snapshot();
        return *m_journal.Channel(0, 0);
    }

    // First, so that it outlives every thread that logs.
    LogCapture m_log;
    std::unique_ptr<Rig> m_rig;
    std::shared_ptr<VirtualCameraChannel0> m_channel0;
    std::unique_ptr<EnumerationAgent> m_agent;
    // Keeps the snapshot alive behind the reference that Channel0Record returns; mutable because
    // that method is const.
    mutable Journal m_journal;
};

TEST_F(EnumerationTest, ReadsTheDeviceInformationAndTheScenariosChannelList)
{
    Start();
    EXPECT_EQ(m_agent->GetChannel().GetNegotiatedVersion(), ProtocolVersion(2, 1));

    DeviceInfo info;
    ASSERT_TRUE(m_agent->GetDeviceInfo(info));
    // The expected values come from the record the camera sends, so changed defaults there need no
    // change here. The version range and the texts are spelled out.
    const DeviceInfoRecord sent = m_channel0->EffectiveDeviceInfo();
    EXPECT_EQ(info.m_deviceType, sent.deviceType);
    EXPECT_EQ(info.m_deviceFlags, sent.deviceFlags);
    EXPECT_EQ(info.m_enumerationMajorVersionFrom, 1);
    EXPECT_EQ(info.m_enumerationMajorVersionTo, 2);
    EXPECT_EQ(info.m_manufacturerId, sent.manufacturerId);
    EXPECT_EQ(info.m_modelId, sent.modelId);
    EXPECT_EQ(info.m_mountInterfaceId, sent.mountInterfaceId);
    EXPECT_EQ(info.m_hardwareRevision, sent.hardwareRevision);
    EXPECT_EQ(info.m_hardwareConfig, sent.hardwareConfig);
    EXPECT_EQ(info.m_firmwareVersion, sent.firmwareVersion);
    EXPECT_EQ(Text(info.m_firmwareVersionText), "1.5.12-vc");
    EXPECT_EQ(Text(info.m_manufacturerName), "Virtual Optics");
    EXPECT_EQ(Text(info.m_modelName), "Virtual camera");
    EXPECT_EQ(Text(info.m_mountInterfaceName), "VM-Mount");
    EXPECT_EQ(Text(info.m_serialNumber), "VC0000001");
    EXPECT_EQ(Text(info.m_additionalDescription), "Virtual camera for tests");

    ChannelDescriptorList list;
    ASSERT_TRUE(m_agent->EnumerateChannels(list));
    // The columns follow Entry: {1, 4, 2, 1, 1, 2, false, 0} is transport type 1, channel 4.2,
    // majors 1 to 1, pipe 2, no burst-in, no legacy table.
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{1, 0, 0, 1, 2, 1, false, 0},
                                                 {1, 2, 0, 1, 1, 1, false, 0},
                                                 {1, 4, 1, 1, 1, 1, false, 0},
                                                 {1, 4, 2, 1, 1, 2, false, 0},
                                                 {1, 255, 0, 1, 1, 1, false, 0}}));
    // One request, although the information was asked for directly and EnumerateChannels came
    // after it: the enumeration uses what the agent has already read.
    EXPECT_EQ(m_channel0->DeviceInfoRequests(), 1u);
    EXPECT_EQ(m_channel0->ChannelListRequests(), 1u);
    EXPECT_TRUE(m_agent->GetChannel().IsOpen());

    // The camera's range for channel 0 is majors 1 to 2, and the registry holds both ends of it as
    // versions 1.0 and 2.0.
    const ProtocolVersionRegistry::Entry registry = ProtocolVersionRegistry::GetInstance().GetEntry(0, 0);
    EXPECT_EQ(registry.m_cameraVersions.count(ProtocolVersion(1, 0)), 1u);
    EXPECT_EQ(registry.m_cameraVersions.count(ProtocolVersion(2, 0)), 1u);
}

TEST_F(EnumerationTest, TheScenarioDecidesWhichChannelsAreListedAndOnWhichPipe)
{
    Channel0Config config;
    Channel0Descriptor ch0;
    ch0.transportType = 2;
    ch0.port = 7381;
    ch0.majorFrom = 1;
    ch0.majorTo = 2;
    // The other descriptors start as copies of ch0 and change only what differs. Thus ch5 keeps
    // the majors 1 to 2, while ch2 sets its upper end to 1.
    Channel0Descriptor ch2 = ch0;
    ch2.channel = 2;
    ch2.port = 7385;
    ch2.majorTo = 1;
    Channel0Descriptor ch5 = ch0;
    ch5.channel = 5;
    ch5.subChannel = 2;
    ch5.port = 7386;
    ch5.flags = 0x80;
    config.channelList = std::vector<Channel0Descriptor>{ch0, ch2, ch5};
    Start(config);

    ChannelDescriptorList list;
    ASSERT_TRUE(m_agent->EnumerateChannels(list));
    // For TCP descriptors the sixth column is the port, where the USB lists show the endpoint.
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{2, 0, 0, 1, 2, 7381, false, 0},
                                                 {2, 2, 0, 1, 1, 7385, false, 0},
                                                 {2, 5, 2, 1, 2, 7386, false, 0}}));
    ASSERT_NE(dynamic_cast<const TcpChannelDescriptor*>(list.back().get()), nullptr);
    EXPECT_EQ(list.back()->m_channelFlags, 0x80u);
    // The range is packed into one word with the upper end in the high byte: majors 1 to 2 give
    // 0x0201.
    EXPECT_EQ(list.back()->GetMajorVersionRange(), 0x0201);
    // A second enumeration reads the list again (the device information is read only once).
    ASSERT_TRUE(m_agent->EnumerateChannels(list));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(m_channel0->DeviceInfoRequests(), 1u);
    EXPECT_EQ(m_channel0->ChannelListRequests(), 2u);
}

TEST_F(EnumerationTest, AnOldEnumerationVersionGetsTheDefaultUsbList)
{
    Channel0Config config;
    config.deviceInfo.enumerationMajorFrom = 1;
    // With major 1 as the upper end the camera does not offer enumeration major 2, and the agent
    // falls back on its built-in list.
    config.deviceInfo.enumerationMajorTo = 1;
    Start(config);
    LogCapture& log = m_log;
    // Drops what Start has logged, so that the counts below cover the enumeration alone.
    log.Clear();
    ChannelDescriptorList list;
    ASSERT_TRUE(m_agent->EnumerateChannels(list));
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{1, 0, 0, 1, 1, 1, false, 0},
                                                 {1, 1, 0, 1, 2, 1, false, 0},
                                                 {1, 2, 0, 1, 1, 1, false, 0},
                                                 {1, 4, 1, 1, 1, 1, false, 0},
                                                 {1, 4, 2, 1, 1, 2, true, 0}}));
    // The list request must not be sent at all; the five entries above come from the agent itself.
    EXPECT_EQ(m_channel0->ChannelListRequests(), 0u);
    EXPECT_EQ(log.Count(L"Vyx ch0 using default channel list"), 1u);
    EXPECT_EQ(log.Count(L"--- entry  4 ---"), 1u);
}

TEST_F(EnumerationTest, LegacyMajorsAreFixedUpFromTheLegacyTable)
{
    Channel0Config config;
    std::vector<Channel0Descriptor> list(3);
    list[0].majorFrom = 0;
    // A range of 0 to 11 is what marks these descriptors as legacy here; the three share it and
    // differ only in their channel.
    list[0].majorTo = 11;
    list[1] = list[0];
    list[1].channel = 2;
    list[2] = list[0];
    list[2].channel = 7; // not in the table: its majors stay
    config.channelList = list;
    Start(config);
    LogCapture& log = m_log;
    log.Clear();
    ChannelDescriptorList descriptors;
    ASSERT_TRUE(m_agent->EnumerateChannels(descriptors));
    // Channel 0 becomes 2 to 2 and channel 2 becomes 1 to 1. Channel 7 keeps 0 to 11 but still
    // carries the legacy table type 2, so the type is set whether or not the table knows the
    // channel.
    EXPECT_EQ(Entries(descriptors), (std::vector<Entry>{{1, 0, 0, 2, 2, 1, false, 2},
                                                        {1, 2, 0, 1, 1, 1, false, 2},
                                                        {1, 7, 0, 0, 11, 1, false, 2}}));
    // The message comes once for each of the three descriptors, including channel 7, whose majors
    // are not replaced.
    EXPECT_EQ(log.Count(L"Legacy Vyx message protocol versions detected (Brisolt) - fixing"), 3u);
    // The camera's range is recorded as it came off the wire.
    const ProtocolVersionRegistry::Entry registry = ProtocolVersionRegistry::GetInstance().GetEntry(2, 0);
    EXPECT_EQ(registry.m_cameraVersions.count(ProtocolVersion(0, 0)), 1u);
    EXPECT_EQ(registry.m_cameraVersions.count(ProtocolVersion(11, 0)), 1u);
}

TEST_F(EnumerationTest, AnOlderCamerasShortHeaderLeavesTheTextsOut)
{
    Channel0Config config;
    // The header ends right before the first text field at offset 48, while the numeric fields
    // checked below lie in front of it.
    config.deviceInfoHeaderSize = 48;
    config.deviceInfo.firmwareVersion = (1u << 24) | (5u << 16) | 12u;
    Start(config);
    DeviceInfo info;
    ASSERT_TRUE(m_agent->GetDeviceInfo(info));
    EXPECT_EQ(info.m_modelId, 0x1234u);
    EXPECT_EQ(info.m_hardwareConfig, 0xA5u);
    // Without a text from the camera the agent makes one from the number: 1 in the top byte, 5 in
    // the next, 12 in the low word. The middle part is padded to two digits, which gives 1.05.12.
    EXPECT_EQ(Text(info.m_firmwareVersionText), "1.05.12");
    // Texts that were not sent are null and not empty, so a caller can tell that the camera did
    // not provide them.
    for (const auto* text : {&info.m_manufacturerName, &info.m_modelName, &info.m_mountInterfaceName,
                             &info.m_serialNumber, &info.m_additionalDescription})
        EXPECT_TRUE(text->IsNull());
}

TEST_F(EnumerationTest, ALongerHeaderIsSkippedAndFullTextFieldsAreCut)
{
    Channel0Config config;
    config.deviceInfoHeaderSize = 300;
    // 32 characters fill the field to its last byte, with no terminating zero. The agent keeps 31
    // of them.
    config.deviceInfo.manufacturerName = std::string(32, 'M');
    config.deviceInfo.firmwareVersionText.clear();
    // With an empty version text the agent falls back on the number here too: 0x02000003 becomes
    // 2.00.3.
    config.deviceInfo.firmwareVersion = 0x02000003;
    Start(config);
    LogCapture& log = m_log;
    log.Clear();
    DeviceInfo info;
    ASSERT_TRUE(m_agent->GetDeviceInfo(info));
    // Class 100 and type 129 are the bytes 0x64 and 0x81 at the head of a device information
    // reply.
    EXPECT_EQ(log.Count(L"Skipsize > 0 for CommonMessageHeader with messageClass = 100, messageType = 129"), 1u);
    EXPECT_EQ(Text(info.m_manufacturerName), std::string(31, 'M'));
    EXPECT_EQ(Text(info.m_firmwareVersionText), "2.00.3");
    EXPECT_EQ(Text(info.m_additionalDescription), "Virtual camera for tests");
    // The 12 extra bytes were taken: the next exchange finds its reply.
    ChannelDescriptorList list;
    EXPECT_TRUE(m_agent->GetChannelList(list));
    EXPECT_EQ(list.size(), 5u);
}

// One channel list that is wrong in a single way, with the refusal it should cause and the number
// of descriptors that were read before it.
struct MalformedListCase {
    const char* name;
    std::function<void(Channel0Config&)> change;
    const wchar_t* text;     // of the 0x00650003 refusal; null: no refusal
    std::size_t listedBefore; // descriptors in the list afterwards
};

TEST_F(EnumerationTest, MalformedChannelListsAreRefusedAndTheRestOfTheReplySkipped)
{
    // Builds descriptors by channel, transport type and size. The sizes matter: 12 bytes are the
    // common part, and a TCP descriptor needs 16 because its port follows at offset 12.
    auto entry = [](u8 channel, u8 type, u16 size) {
        Channel0Descriptor descriptor;
        descriptor.channel = channel;
        descriptor.transportType = type;
        descriptor.descriptorSize = size;
        return descriptor;
    };
    const std::vector<MalformedListCase> cases = {
        {"tcp descriptor without its port", [&](Channel0Config& c) { c.channelList = {{entry(0, 1, 16), entry(2, 2, 12)}}; },
         L"Vyx ch0 channel descriptor size too small.", 1},
        {"descriptor size below 12", [&](Channel0Config& c) { c.channelList = {{entry(0, 1, 16), entry(2, 1, 8)}}; },
         L"Vyx ch0 channel descriptor header size too small.", 1},
        {"count above the descriptors",
         [&](Channel0Config& c) {
             c.channelList = {{entry(0, 1, 16), entry(2, 1, 16)}};
             // Announces three entries where two are present. Both are read before the third is
             // found missing, hence the 2 as the expected list size.
             c.channelCountOverride = 3;
         },
         L"Vyx ch0 message size too small.", 2},
        {"descriptor beyond the message",
         [&](Channel0Config& c) {
             c.channelList = {{entry(0, 1, 16), entry(2, 1, 16)}};
             // The last descriptor claims 200 bytes although the message holds just 16 for it, so
             // only the one before it ends up in the list.
             c.channelList->back().claimedSize = 200;
         },
         L"Vyx ch0 message size too small.", 1},
        {"a well-formed list", [&](Channel0Config& c) { c.channelList = {{entry(0, 1, 16), entry(2, 2, 16)}}; },
         nullptr, 2},
    };
    for (const MalformedListCase& test : cases) {
        SCOPED_TRACE(test.name);
        Channel0Config config;
        test.change(config);
        Start(config);
        DeviceInfo info;
        ASSERT_TRUE(m_agent->GetDeviceInfo(info));
        ChannelDescriptorList list;
        std::wstring text;
        // Kept apart from the error id, because a call that throws has no return value to pass on.
        bool answered = false;
        const u32 id = ModuleErrorOf([&] { answered = m_agent->GetChannelList(list); }, &text);
        if (test.text != nullptr) {
            EXPECT_EQ(id, Universal::kGeneralError_InvalidData);
            EXPECT_EQ(text, test.text);
        } else {
            EXPECT_EQ(id, 0u);
            EXPECT_TRUE(answered);
        }
        // The list is not emptied when the error is thrown: the descriptors read before the bad
        // one remain in it.
        EXPECT_EQ(list.size(), test.listedBefore);
        // The reply was consumed whole: the stream is in step for the next exchange.
        EXPECT_TRUE(m_agent->GetDeviceInfo(info));
        EXPECT_EQ(Text(info.m_serialNumber), "VC0000001");
        // Needed before the next Start, which replaces the rig first. The old agent would
        // otherwise still be there when the transport it works on is destroyed.
        TearDown();
    }
}

TEST_F(EnumerationTest, ADescriptorOfAnotherTransportIsPlainAndItsExtraBytesAreSkipped)
{
    Channel0Config config;
    Channel0Descriptor other;
    other.transportType = 7;
    other.channel = 9;
    // Eight bytes more than the common 12. The USB descriptor comes after it, so it is read
    // correctly only if those eight were skipped exactly.
    other.descriptorSize = 20;
    Channel0Descriptor usb;
    usb.channel = 2;
    usb.endpoint = 3;
    usb.enableBurstIn = true;
    config.channelList = std::vector<Channel0Descriptor>{other, usb};
    Start(config);
    ChannelDescriptorList list;
    ASSERT_TRUE(m_agent->EnumerateChannels(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(dynamic_cast<const UsbChannelDescriptor*>(list.front().get()), nullptr);
    EXPECT_EQ(dynamic_cast<const TcpChannelDescriptor*>(list.front().get()), nullptr);
    // A plain descriptor has neither endpoint nor port, and its pipe id is 0.
    EXPECT_EQ(list.front()->GetPipeId(), 0u);
    EXPECT_EQ(Entries(list).back(), (Entry{1, 2, 0, 1, 1, 3, true, 0}));
}

TEST_F(EnumerationTest, AnotherMessageKindIsConsumedAndRefused)
{
    Start();
    // The fault applies to one reply, so the calls further down get proper ones.
    m_channel0->SetDeviceInfoFault({Channel0Fault::WrongKind, 40, 1});
    DeviceInfo info;
    std::wstring text;
    EXPECT_EQ(ModuleErrorOf([&] { m_agent->GetDeviceInfo(info); }, &text), Universal::kGeneralError_UnexpectedResult);
    EXPECT_EQ(text, L"Vyx ch0 did not receive device info message.");
    m_channel0->SetChannelListFault({Channel0Fault::WrongKind, 1000, 1});
    ChannelDescriptorList list;
    EXPECT_EQ(ModuleErrorOf([&] { m_agent->GetChannelList(list); }, &text), Universal::kGeneralError_UnexpectedResult);
    EXPECT_EQ(text, L"Vyx ch0 did not receive channel list message.");
    // No Open is needed in between. The sizes in the wrong message were valid, so the agent could
    // step over it and leave channel 0 open, unlike with a bad header size.
    EXPECT_TRUE(m_agent->GetDeviceInfo(info));
    EXPECT_TRUE(m_agent->GetChannelList(list));
    EXPECT_EQ(list.size(), 5u);
}

// Sizes that cannot be right: the message cannot be stepped over, so channel 0 is closed before the
// error is thrown, and the next Open makes a fresh start instead of reading the rest as a header.
TEST_F(EnumerationTest, ABadHeaderSizeClosesChannel0BeforeTheErrorIsThrown)
{
    // Pairs each broken size field with the refusal it should cause; both are then tried on the
    // two exchanges.
    const std::vector<std::pair<Channel0Fault, const wchar_t*>> cases = {
        {Channel0Fault::BadHeaderSize, L"Vyx ch0 message header size too small."},
        {Channel0Fault::BadMessageSize, L"Vyx ch0 message size too small."},
    };
    for (const auto& test : cases) {
        Start();
        for (int exchange = 0; exchange < 2; ++exchange) {
            SCOPED_TRACE(exchange == 0 ? "device info" : "channel list");
            if (exchange == 0)
                m_channel0->SetDeviceInfoFault({test.first, 0, 1});
            else
                m_channel0->SetChannelListFault({test.first, 0, 1});
            // Copied out as a number before the failing call, since the record behind it is
            // replaced by the next snapshot.
            const std::size_t opensBefore = Channel0Record().openRequests;
            DeviceInfo info;
            ChannelDescriptorList list;
            std::wstring text;
            EXPECT_EQ(ModuleErrorOf(
                          [&] {
                              if (exchange == 0)
                                  m_agent->GetDeviceInfo(info);
                              else
                                  m_agent->GetChannelList(list);
                          },
                          &text),
                      Universal::kGeneralError_InvalidData);
            EXPECT_EQ(text, test.second);
            // The channel is found closed as soon as the error has been caught, without the test
            // having to call Close.
            EXPECT_FALSE(m_agent->GetChannel().IsOpen());

            ASSERT_TRUE(m_agent->Open());
            // Exactly one more open request reached the camera, so Open really opened the channel
            // again and did not just report an old state.
            EXPECT_EQ(Channel0Record().openRequests, opensBefore + 1);
            ASSERT_TRUE(m_agent->GetDeviceInfo(info));
            EXPECT_EQ(Text(info.m_serialNumber), "VC0000001");
            ASSERT_TRUE(m_agent->GetChannelList(list));
            EXPECT_EQ(list.size(), 5u);
        }
        // Takes agent and rig down in their order before Start builds the next pair.
        TearDown();
    }
}

// One deadline covers the whole reply: a camera that stops mid-reply, or sends nothing, ends the
// exchange with the time-out error and channel 0 closed, instead of holding the opening thread.
TEST_F(EnumerationTest, AReplyThatStallsOrNeverComesTimesOutAndClosesChannel0)
{
    // The flag channelList picks the exchange that is tried; the fault goes to that same exchange,
    // and the text is the one expected in the log.
    struct StallCase {
        const char* name;
        bool channelList;
        Channel0ReplyFault fault;
        const wchar_t* text;
    };
    // The cut at 20 + 16 + 6 = 42 bytes falls after the list header and the first descriptor, six
    // bytes into the second. The cut at 10 falls inside the 16 bytes of the common header.
    const std::vector<StallCase> cases = {
        {"device info cut in its header", false, {Channel0Fault::Truncated, 100, 1}, L"Vyx ch0 reading device info."},
        {"device info cut in its common header", false, {Channel0Fault::Truncated, 10, 1},
         L"Vyx ch0 reading device info."},
        {"device info never sent", false, {Channel0Fault::NoReply, 0, 1}, L"Vyx ch0 reading device info."},
        {"channel list cut in a descriptor", true, {Channel0Fault::Truncated, 20 + 16 + 6, 1},
         L"Vyx ch0 reading channel list."},
        {"channel list never sent", true, {Channel0Fault::NoReply, 0, 1}, L"Vyx ch0 reading channel list."},
    };
    for (const StallCase& test : cases) {
        SCOPED_TRACE(test.name);
        EnumerationTimeouts timeouts;
        // Keeps the waiting short: the five cases each have to sit out the whole deadline.
        timeouts.replyMs = 40;
        Start({}, DefaultScenario(), timeouts);
        if (test.channelList)
            m_channel0->SetChannelListFault(test.fault);
        else
            m_channel0->SetDeviceInfoFault(test.fault);
        LogCapture& log = m_log;
        log.Clear();
        const auto start = std::chrono::steady_clock::now();
        // Runs on another thread so that the test can check against its own bound that the call
        // ends at all.
        auto call = std::async(std::launch::async, [&] {
            DeviceInfo info;
            ChannelDescriptorList list;
            return test.channelList ? m_agent->GetChannelList(list) : m_agent->GetDeviceInfo(info);
        });
        ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
        // A stalled reply is reported by a false return and a log line, not by a thrown error as
        // malformed data is.
        EXPECT_FALSE(call.get());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
        // The error's number in decimal: module 101 is 0x65 and code 207 is 0xCF, the code of the
        // time-out error.
        EXPECT_EQ(log.Count(std::wstring(L"(101#207)")), 1u) << log.Dump();
        EXPECT_EQ(log.Count(test.text), 1u) << log.Dump();
        // The rest of a cut reply could still arrive and be taken for the next one, so the channel
        // must not stay open.
        EXPECT_FALSE(m_agent->GetChannel().IsOpen());
        TearDown();
    }
}

TEST_F(EnumerationTest, NothingIsAskedWhileChannel0IsClosed)
{
    Start();
    m_agent->Close();
    DeviceInfo info;
    // A leftover value that must disappear: the structure is reset even when nothing is read. The
    // version text 0.00.0 and the model id 0x00FFFFFF are what the reset leaves behind.
    info.m_modelName = "stale";
    EXPECT_FALSE(m_agent->GetDeviceInfo(info));
    EXPECT_TRUE(info.m_modelName.IsNull());
    EXPECT_EQ(Text(info.m_firmwareVersionText), "0.00.0");
    EXPECT_EQ(info.m_modelId, 0x00FFFFFFu);
    ChannelDescriptorList list;
    EXPECT_FALSE(m_agent->GetChannelList(list));
    EXPECT_FALSE(m_agent->EnumerateChannels(list));
    // Zero in total, which also shows that Open alone does not ask for the device information.
    EXPECT_EQ(m_channel0->DeviceInfoRequests(), 0u);
}

// Between its exchanges nothing reads channel 0: data the camera sends unasked must neither hold up
// the other channels of the pipe nor be taken for the next reply.
TEST_F(EnumerationTest, DataSentUnaskedBetweenExchangesIsDropped)
{
    Start();
    auto channel2 = MakeOpenChannel(m_rig->Transport(), 2, 0);
    DeviceInfo info;
    // Completes one exchange first, so that the data sent below falls between two exchanges.
    ASSERT_TRUE(m_agent->GetDeviceInfo(info));
    LogCapture& log = m_log;
    log.Clear();
    ASSERT_EQ(m_rig->Camera().SendData(0, 0, std::vector<uint8_t>(40, 0x5A)), LinkResult::Ok);
    // Channel 2 shares the pipe with channel 0 and is pinged after the data, so the reply shows
    // that the 40 bytes did not block it.
    EXPECT_EQ(m_rig->Camera().Ping(2, 0, 0x44, kBound), PingResult::Replied);
    EXPECT_TRUE(log.WaitFor(L"Vyx channel 0.0 has no reader: dropping 40 bytes of data."));
    ChannelDescriptorList list;
    // If the 40 bytes had been kept, they would be read here as the header of the list reply and
    // the call would fail.
    EXPECT_TRUE(m_agent->GetChannelList(list));
    EXPECT_EQ(list.size(), 5u);
}

// A global, because the callback wraps a plain function, which cannot capture a local. The test
// clears it before use.
std::vector<u32> g_reportedCodes;
void RecordReportedCode(const Universal::UniversalError& error)
{
    g_reportedCodes.push_back(error.GetCode());
}

TEST_F(EnumerationTest, TheErrorCallbackServesTheAgentAndItsChannel)
{
    Start();
    g_reportedCodes.clear();
    const Universal::PointerFunctionObject1<void, const Universal::UniversalError&> record(&RecordReportedCode);
    // Set on the agent alone; the second report goes through the channel and has to reach the same
    // callback.
    m_agent->SetErrorCallback(Universal::ErrorCallback(record));
    m_agent->ReportError(Universal::ModuleError(Universal::kGeneralError_InvalidData));
    m_agent->GetChannel().ReportError(Universal::ModuleError(Universal::kGeneralError_Timeout));
    // GetCode leaves out the module part: 0x00650003 is recorded as 0x03. The order shows the
    // agent's report first and the channel's second.
    EXPECT_EQ(g_reportedCodes, (std::vector<u32>{0x03, 0xCF}));
}

TEST_F(EnumerationTest, TheDeviceInformationIsLoggedLineByLine)
{
    Start();
    LogCapture& log = m_log;
    log.Clear();
    DeviceInfo info;
    ASSERT_TRUE(m_agent->GetDeviceInfo(info));
    // Each line must appear exactly once, with ids in hexadecimal and texts in quotes. The dump in
    // the failure message shows what was logged instead.
    for (const wchar_t* line :
         {L"Vyx ch0 sending msg: GetDeviceInfo", L"------ Vyx device info ------", L"- device type               = 3",
          L"- enumeration major version = 1 to 2", L"- model id                  = 0x1234",
          L"- hardware config           = 0xA5", L"- serial number             = \"VC0000001\"",
          L"-----------------------------"})
        EXPECT_EQ(log.Count(line), 1u) << log.Dump();
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
