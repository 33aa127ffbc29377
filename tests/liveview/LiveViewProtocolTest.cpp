// The class-105 messages on both sides against the golden vectors, the records' equality, and the
// cached reply's age.
#include "LiveViewTestSupport.h"
#include "LiveViewWireGolden.h"

#include "VyxLiveView.h"
#include "VyxLiveViewProtocol.h"

#include <cmath>
#include <limits>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

namespace Golden = LiveViewGolden;
namespace Proto = LiveViewProtocol;
using LiveView::Capabilities;
using LiveView::Configuration;

constexpr ProtocolVersion kV10(1, 0);
constexpr ProtocolVersion kV11(1, 1);
constexpr ProtocolVersion kV12(1, 2);

// Copying the whole message into a vector lets one EXPECT_EQ compare length and content together,
// so a message with extra bytes at its end fails as well.
std::vector<uint8_t> Bytes(const SendMessageCommand& command)
{
    return std::vector<uint8_t>(command.GetMessage(), command.GetMessage() + command.GetMessageSize());
}

// A null description becomes an empty string here, because building a std::wstring from a null
// pointer is undefined behaviour.
std::wstring Description(const SendMessageCommand& command)
{
    return command.GetDescription() != nullptr ? command.GetDescription() : L"";
}

// The configuration the golden configuration messages carry.
Configuration GoldenConfiguration()
{
    // Neighbouring fields hold different values, so a swapped pair or a wrong byte order shows up
    // in the comparison. The id 0x0102 is 258 in decimal, which is how the SetConfiguration
    // descriptions print it.
    Configuration c;
    c.m_configId.m_value = 0x0102;
    c.m_flags = 0x11223344;
    c.m_cropX = 1;
    c.m_cropY = 2;
    c.m_cropWidth = 640;
    c.m_cropHeight = 480;
    c.m_preferredMaxDimension = 800;
    // Both 0.5 and -1.0 are exact in binary floating point, so the tests can compare them with ==
    // and need no tolerance.
    c.m_quality = 0.5f;
    c.m_lightness = -1.0f;
    c.m_format = 0x10000;
    c.m_colorMode = 2;
    c.m_noDownsample = true;
    c.m_compQuality.m_value = 85;
    return c;
}

// The camera's own record of the values in GoldenConfiguration(). The same golden bytes check
// both, so a value changed in one has to change in the other and in the golden vectors too.
CameraLiveViewConfig GoldenCameraConfig()
{
    CameraLiveViewConfig c;
    c.flags = 0x11223344;
    c.cropX = 1;
    c.cropY = 2;
    c.cropWidth = 640;
    c.cropHeight = 480;
    c.preferredMaxDimension = 800;
    c.quality = 0.5f;
    c.lightness = -1.0f;
    c.format = 0x10000;
    c.colorMode = 2;
    c.noDownsample = 1;
    c.configId = 0x0102;
    c.compQuality = 85;
    return c;
}

// Capabilities as the camera holds them, before the host sorts anything.
// HostDecodesTheGoldenCapabilities expects these same numbers back.
CameraLiveViewCapabilities GoldenCameraCapabilities()
{
    CameraLiveViewCapabilities c;
    c.flags = 1;
    c.sourceWidth = 640;
    c.sourceHeight = 480;
    c.maxDimension = 1024;
    // The A value is the larger one here, so the host has to put the pair in order: 80 and 20 must
    // come out as minimum 20 and maximum 80. The lightness pair below is already in order.
    c.qualityA = 80.0f;
    c.qualityB = 20.0f;
    c.lightnessA = -1.0f;
    c.lightnessB = 1.0f;
    c.formatMask = 0x10007;
    c.colorMask = 3;
    c.minCompQuality = 20;
    c.maxCompQuality = 95;
    return c;
}

// Each request is built for a given version and compared byte for byte, together with the
// description that the command carries.
TEST(LiveViewRequests, MatchGoldenVectors)
{
    Configuration colorModeWide = GoldenConfiguration();
    // 0x302 has the low byte 0x02, the same as the golden value 2, so the 1.2 row can use the
    // unchanged golden message.
    colorModeWide.m_colorMode = 0x302; // only its low byte goes out
    struct Row {
        const char* name;
        // Building is put off until the loop runs, so a failure or exception in a builder falls
        // under that row's SCOPED_TRACE.
        std::function<std::unique_ptr<SendMessageCommand>()> build;
        std::vector<uint8_t> golden;
        std::wstring description;
    };
    // Descriptions follow what is sent and not what was passed in: under 1.0 the id reads 0
    // although the configuration holds 258, and control 7 reads 0. Version 2.0 gives the same
    // bytes as 1.2. The 1.2 row captures colorModeWide by reference, so that variable has to
    // outlive the table.
    const Row rows[] = {
        {"GetCapabilities", [] { return Proto::BuildGetCapabilities(kV12); }, Golden::kGetCapabilities,
         L"GetCapabilities"},
        {"GetConfiguration", [] { return Proto::BuildGetConfiguration(kV10); }, Golden::kGetConfiguration,
         L"GetConfiguration"},
        {"GetControl", [] { return Proto::BuildGetControl(kV11); }, Golden::kGetControl, L"GetControl"},
        {"GetTime", [] { return Proto::BuildGetTime(kV10); }, Golden::kGetTime, L"GetTime"},
        {"SetConfiguration 1.0: 56 bytes, no configID",
         [] { return Proto::BuildSetConfiguration(kV10, GoldenConfiguration()); }, Golden::Configuration(0x03, 0),
         L"SetConfiguration (id = 0, crop = 640 x 480 (1, 2), ...)"},
        {"SetConfiguration 1.1: 56 bytes with configID",
         [] { return Proto::BuildSetConfiguration(kV11, GoldenConfiguration()); }, Golden::Configuration(0x03, 1),
         L"SetConfiguration (id = 258, crop = 640 x 480 (1, 2), ...)"},
        {"SetConfiguration 1.2: 60 bytes with compQuality",
         [&] { return Proto::BuildSetConfiguration(kV12, colorModeWide); }, Golden::Configuration(0x03, 2),
         L"SetConfiguration (id = 258, crop = 640 x 480 (1, 2), ...)"},
        {"SetConfiguration above every row takes the last",
         [] { return Proto::BuildSetConfiguration(ProtocolVersion(2, 0), GoldenConfiguration()); },
         Golden::Configuration(0x03, 2), L"SetConfiguration (id = 258, crop = 640 x 480 (1, 2), ...)"},
        {"SetControl run", [] { return Proto::BuildSetControl(kV10, 1); }, Golden::kSetControlRun,
         L"SetControl (control=1)"},
        {"SetControl 7 is sent as stop", [] { return Proto::BuildSetControl(kV12, 7); }, Golden::kSetControlStop,
         L"SetControl (control=0)"},
        {"SetWhiteBalancePoint",
         [] { return Proto::BuildSetWhiteBalancePoint(kV10, LiveView::WhiteBalancePoint{256, 42}); },
         Golden::kSetWhiteBalancePoint, L"SetWhiteBalancePoint (wbPoint=256,42)"},
    };
    // The checks are EXPECT and not ASSERT, so one wrong row does not hide the results of the rows
    // after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<SendMessageCommand> command = row.build();
        EXPECT_EQ(row.golden, Bytes(*command));
        EXPECT_EQ(row.description, Description(*command));
    }
}

TEST(LiveViewRequests, RefusedWithoutANegotiatedVersion)
{
    // Major 0 counts as no negotiated version even though the minor is not zero, so a check for
    // 0.0 alone would not be enough.
    const ProtocolVersion none(0, 3);
    // The returned commands are dropped, since only the exception matters. A new request builder
    // needs an entry here to be covered by the same rule.
    const std::function<void()> builders[] = {
        [&] { Proto::BuildGetCapabilities(none); },
        [&] { Proto::BuildGetConfiguration(none); },
        [&] { Proto::BuildSetConfiguration(none, Configuration()); },
        [&] { Proto::BuildGetControl(none); },
        [&] { Proto::BuildSetControl(none, 1); },
        [&] { Proto::BuildGetTime(none); },
        [&] { Proto::BuildSetWhiteBalancePoint(none, {}); },
    };
    // ThrowsModuleError compares both the id and the extra text, so the wording is part of what is
    // checked. It catches ModuleError only; another exception type would leave the helper and fail
    // the test.
    for (const auto& build : builders)
        EXPECT_TRUE(ThrowsModuleError(build, kVyxError_FeatureNotSupported, L"Vyx feature not supported!"));
}

// The camera's decoder reads the golden requests back.
TEST(LiveViewRequests, CameraDecodesTheGoldenRequests)
{
    for (int minor = 0; minor <= 2; ++minor) {
        SCOPED_TRACE(minor);
        // Declared inside the loop so that no value of a longer message is left over from another
        // turn: the zeros expected below for absent fields must come from this decode.
        CameraLiveViewConfig sent;
        // ASSERT ends the test here, because the fields say nothing once decoding has failed.
        ASSERT_TRUE(DecodeSetConfiguration(Golden::Configuration(0x03, minor), sent));
        EXPECT_EQ(0x11223344u, sent.flags);
        EXPECT_EQ(640u, sent.cropWidth);
        EXPECT_EQ(480u, sent.cropHeight);
        EXPECT_EQ(1u, sent.cropX);
        EXPECT_EQ(2u, sent.cropY);
        EXPECT_EQ(800u, sent.preferredMaxDimension);
        EXPECT_EQ(0.5f, sent.quality);
        EXPECT_EQ(-1.0f, sent.lightness);
        EXPECT_EQ(0x10000u, sent.format);
        EXPECT_EQ(2u, sent.colorMode);
        EXPECT_EQ(1u, sent.noDownsample);
        // The fields arrive one version at a time: minor 0 gives id 0 and quality 0, minor 1 gives
        // 258 and 0, minor 2 gives 258 and 85.
        EXPECT_EQ(minor >= 1 ? 0x0102 : 0, sent.configId);
        EXPECT_EQ(minor >= 2 ? 85 : 0, sent.compQuality);
    }
    // Starting from 9, a value neither message carries, shows that the 1 below was written by the
    // decoder.
    uint8_t control = 9;
    EXPECT_TRUE(DecodeSetControl(Golden::kSetControlRun, control));
    EXPECT_EQ(1u, control);
    uint32_t x = 0, y = 0;
    EXPECT_TRUE(DecodeSetWhiteBalancePoint(Golden::kSetWhiteBalancePoint, x, y));
    EXPECT_EQ(256u, x);
    EXPECT_EQ(42u, y);
    EXPECT_TRUE(DecodeBareRequest(Golden::kGetTime, kTypeLvGetTime));
    // The same bytes are refused when another type is asked for, so the decoder checks the message
    // type and not just its shape.
    EXPECT_FALSE(DecodeBareRequest(Golden::kGetTime, kTypeLvGetControl));
    EXPECT_FALSE(DecodeSetControl(Golden::kSetWhiteBalancePoint, control));
}

TEST(LiveViewReports, CameraWritesTheGoldenReports)
{
    for (int minor = 0; minor <= 2; ++minor) {
        SCOPED_TRACE(minor);
        // The cast is needed because brace initialisation does not allow an int variable to be
        // narrowed to a smaller type.
        const LiveViewVersion version{1, uint8_t(minor)};
        EXPECT_EQ(Golden::Capabilities(minor), EncodeCapabilitiesMessage(GoldenCameraCapabilities(), version));
        // The golden configuration serves both directions: 0x03 selects the request that sets it,
        // 0x83 the camera's report. The fields are otherwise checked against the same values.
        EXPECT_EQ(Golden::Configuration(0x83, minor), EncodeConfigMessage(GoldenCameraConfig(), version));
    }
    EXPECT_EQ(Golden::kControlPaused, EncodeControlMessage(2));
    EXPECT_EQ(Golden::kTime, EncodeTimeMessage(0x12345678));
}

// The decoders take the header as the handler received it into its newest layout.
std::vector<uint8_t> Received(const std::vector<uint8_t>& message, u32 layoutSize)
{
    // Zero filling matters for short messages: fields the camera did not send read as 0 and not as
    // stray memory. A message longer than layoutSize is cut off there, so the decoder can read the
    // full layout in both cases.
    std::vector<uint8_t> header(layoutSize, 0);
    std::copy(message.begin(), message.begin() + std::min<std::size_t>(message.size(), layoutSize), header.begin());
    return header;
}

TEST(LiveViewReports, HostDecodesTheGoldenCapabilities)
{
    // cameraMinor picks the message the camera wrote, negotiated the version the host decodes it
    // under. They differ on purpose: in the row with 2 and 1.1 the bytes hold 20 and 95, yet both
    // limits must read 0.
    struct Row {
        int cameraMinor;
        ProtocolVersion negotiated;
        u8 minComp;
        u8 maxComp;
    };
    // The limits count only from 1.2 on, whatever bytes 53 and 54 hold.
    const Row rows[] = {{0, kV10, 0, 0}, {2, kV11, 0, 0}, {2, kV12, 20, 95}, {2, ProtocolVersion(2, 0), 20, 95}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.negotiated.GetOrder());
        const auto header = Received(Golden::Capabilities(row.cameraMinor), Proto::kCapabilitiesMessageSize);
        const Proto::CapabilitiesReport report = Proto::DecodeCapabilitiesMessage(header.data(), row.negotiated);
        const Capabilities& c = report.m_capabilities;
        EXPECT_EQ(1u, c.m_flags);
        EXPECT_EQ(640u, c.m_sourceAreaWidth);
        EXPECT_EQ(480u, c.m_sourceAreaHeight);
        EXPECT_EQ(1024u, c.m_maxDimension);
        // The report keeps A and B as they were sent, while the capabilities hold them sorted, so
        // both forms are checked.
        EXPECT_EQ(80.0f, report.m_qualityA);
        EXPECT_EQ(20.0f, report.m_qualityB);
        EXPECT_EQ(20.0f, c.m_qualityMin);
        EXPECT_EQ(80.0f, c.m_qualityMax);
        EXPECT_EQ(-1.0f, c.m_lightnessMin);
        EXPECT_EQ(1.0f, c.m_lightnessMax);
        EXPECT_EQ(0x10007u, c.m_formatMask);
        EXPECT_TRUE(c.m_compressedFormatSupported);
        EXPECT_EQ(3u, c.m_colorMask);
        EXPECT_EQ(row.minComp, c.m_minCompQuality.m_value);
        EXPECT_EQ(row.maxComp, c.m_maxCompQuality.m_value);
        // The texts are the same in every row, even where the limits are 20 and 95. They therefore
        // do not tell whether a limit is present.
        EXPECT_STREQ(L"minCompQuality not available in this version", c.m_minCompQuality.m_text);
        EXPECT_STREQ(L"maxCompQuality not available in this version", c.m_maxCompQuality.m_text);
    }
}

TEST(LiveViewReports, HostDecodesTheGoldenConfiguration)
{
    // The last row is the opposite case of a long message: a 1.1 message under 1.2 has no
    // compQuality, and the zero fill from Received() makes it 0.
    struct Row {
        int cameraMinor;
        ProtocolVersion negotiated;
        u16 configId;
        u8 compQuality;
    };
    // A camera message longer than the negotiated layout: its later fields are not taken.
    const Row rows[] = {{0, kV10, 0, 0}, {1, kV11, 0x0102, 0}, {2, kV11, 0x0102, 0}, {2, kV12, 0x0102, 85},
                        {1, kV12, 0x0102, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.cameraMinor << " under " << row.negotiated.GetOrder());
        const auto header = Received(Golden::Configuration(0x83, row.cameraMinor), Proto::kConfigMessageSize);
        const Proto::ConfigReport report = Proto::DecodeConfigMessage(header.data(), row.negotiated);
        Configuration expected = GoldenConfiguration();
        expected.m_configId.m_value = row.configId;
        expected.m_compQuality.m_value = row.compQuality;
        // Equality covers most fields at once but reports only true or false. The id and quality
        // are compared again below so that a failure prints their values, and m_autoFormat is
        // checked separately because == leaves it out.
        EXPECT_TRUE(expected == report.m_configuration);
        EXPECT_EQ(row.configId, report.m_configuration.m_configId.m_value);
        EXPECT_EQ(row.compQuality, report.m_configuration.m_compQuality.m_value);
        EXPECT_FALSE(report.m_configuration.m_autoFormat);
        EXPECT_EQ(0x10000u, report.m_configuration.m_format);
        EXPECT_TRUE(report.m_configuration.m_noDownsample);
    }
    // Any non-zero no-downsample byte is true.
    std::vector<uint8_t> header = Received(Golden::Configuration(0x83, 2), Proto::kConfigMessageSize);
    // 0x80 has its low bit clear and is not 1, so a decoder that tested either of those would fail
    // here.
    header[53] = 0x80;
    EXPECT_TRUE(Proto::DecodeConfigMessage(header.data(), kV12).m_configuration.m_noDownsample);
}

TEST(LiveViewReports, ControlAboveTwoCountsAsStop)
{
    struct Row {
        u8 control;
        LiveView::EnumLiveViewState state;
        bool unknown;
    };
    // The raw control value is kept even when it is not known: 3 gives state Stopped, m_control 3
    // and m_unknown true. A real stop, 0, gives the same state with m_unknown false.
    const Row rows[] = {{0, LiveView::kLiveViewState_Stopped, false},
                        {1, LiveView::kLiveViewState_Running, false},
                        {2, LiveView::kLiveViewState_Paused, false},
                        {3, LiveView::kLiveViewState_Stopped, true},
                        {255, LiveView::kLiveViewState_Stopped, true}};
    for (const Row& row : rows) {
        // Without the cast a u8 would be printed as a character and not as a number.
        SCOPED_TRACE(int(row.control));
        const std::vector<uint8_t> message = EncodeControlMessage(row.control);
        const Proto::ControlReport report = Proto::DecodeControlMessage(message.data());
        EXPECT_EQ(row.control, report.m_control);
        EXPECT_EQ(row.state, report.m_state);
        EXPECT_EQ(row.unknown, report.m_unknown);
    }
    // Here the input is the golden message and not the encoder's output, so an error made alike in
    // encoder and decoder cannot cancel out.
    EXPECT_EQ(LiveView::kLiveViewState_Paused, Proto::DecodeControlMessage(Golden::kControlPaused.data()).m_state);
    EXPECT_EQ(0x12345678u, Proto::DecodeTimeMessage(Golden::kTime.data()));
}

TEST(LiveViewRecords, CapabilitiesEqualityLeavesOutTheFlagAndTexts)
{
    // The vector from Received() is a temporary that lives until the end of this full expression,
    // long enough for the decoder to read it. Decoding under 1.2 fills the compression limits, 20
    // and 95, so changing them to 1 is a real change.
    const Capabilities base = Proto::DecodeCapabilitiesMessage(
                                  Received(Golden::Capabilities(2), Proto::kCapabilitiesMessageSize).data(), kV12)
                                  .m_capabilities;
    // Each entry alters exactly one field that equality must compare. A field added to the
    // comparison needs an entry here, or leaving it out would go unnoticed.
    const std::function<void(Capabilities&)> changes[] = {
        [](Capabilities& c) { c.m_flags ^= 2; },
        [](Capabilities& c) { c.m_sourceAreaWidth++; },
        [](Capabilities& c) { c.m_sourceAreaHeight++; },
        [](Capabilities& c) { c.m_maxDimension++; },
        [](Capabilities& c) { c.m_qualityMin = 21.0f; },
        [](Capabilities& c) { c.m_qualityMax = 81.0f; },
        [](Capabilities& c) { c.m_lightnessMin = -2.0f; },
        [](Capabilities& c) { c.m_lightnessMax = 2.0f; },
        [](Capabilities& c) { c.m_formatMask = 1; },
        [](Capabilities& c) { c.m_colorMask = 1; },
        [](Capabilities& c) { c.m_minCompQuality.m_value = 1; },
        [](Capabilities& c) { c.m_maxCompQuality.m_value = 1; },
    };
    for (std::size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
        // Every turn starts from a fresh copy, so a difference comes from this one change and not
        // from an earlier one.
        Capabilities changed = base;
        changes[i](changed);
        EXPECT_TRUE(base != changed) << "change " << i;
    }
    Capabilities same = base;
    same.m_compressedFormatSupported = !same.m_compressedFormatSupported;
    same.m_minCompQuality.m_text = L"";
    EXPECT_TRUE(base == same);

    // A NaN is never equal, not even to itself: every report of such capabilities is a change.
    Capabilities withNaN = base;
    withNaN.m_qualityMax = std::numeric_limits<float>::quiet_NaN();
    // Comparing the object with itself also rules out a shortcut that calls two records equal
    // because their addresses match.
    EXPECT_FALSE(withNaN == withNaN);
}

TEST(LiveViewRecords, ConfigurationEqualityLeavesOutAutoFormatAndTexts)
{
    const Configuration base = GoldenConfiguration();
    const std::function<void(Configuration&)> changes[] = {
        [](Configuration& c) { c.m_configId.m_value++; },
        [](Configuration& c) { c.m_flags ^= 1; },
        [](Configuration& c) { c.m_cropX++; },
        [](Configuration& c) { c.m_cropY++; },
        [](Configuration& c) { c.m_cropWidth++; },
        [](Configuration& c) { c.m_cropHeight++; },
        [](Configuration& c) { c.m_preferredMaxDimension++; },
        [](Configuration& c) { c.m_quality = 0.25f; },
        [](Configuration& c) { c.m_lightness = 0.0f; },
        [](Configuration& c) { c.m_format = 1; },
        [](Configuration& c) { c.m_colorMode = 1; },
        [](Configuration& c) { c.m_noDownsample = false; },
        [](Configuration& c) { c.m_compQuality.m_value = 80; },
    };
    // The index goes into the failure message because the entries have no names; it counts from 0
    // in the order of the table.
    for (std::size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
        Configuration changed = base;
        changes[i](changed);
        EXPECT_TRUE(base != changed) << "change " << i;
    }
    Configuration same = base;
    same.m_autoFormat = true;
    same.m_configId.m_text = L"";
    EXPECT_TRUE(base == same);
    // Floats compare as floats: -0.0 equals 0.0.
    Configuration zero = base, negativeZero = base;
    zero.m_lightness = 0.0f;
    // The two zeros differ in their sign bit, so a bytewise comparison of the records would fail
    // this check.
    negativeZero.m_lightness = -0.0f;
    EXPECT_TRUE(zero == negativeZero);
}

// The cached reply gets its clock as a plain function, so the time it returns has to live outside
// the test body. A test using it sets the start value first.
u32 g_tick = 0;
u32 FakeTick() { return g_tick; }

TEST(LiveViewCachedReply, AgeAndEvents)
{
    g_tick = 0xFFFFFF00u; // the age runs across the wrap of the 32-bit tick
    LiveView::CachedReply<u32> reply(&FakeTick);
    // Before any reply the age is 0 and not the distance from tick 0, which would be huge with
    // this start value.
    EXPECT_FALSE(reply.Read().m_arrived);
    EXPECT_EQ(0u, reply.Read().m_ageMs);

    EXPECT_TRUE(reply.StoreReply(5));
    EXPECT_TRUE(reply.GetArrivedEvent().IsSet());
    EXPECT_TRUE(reply.GetChangedEvent().IsSet());
    // The tick wraps to 0x200. Unsigned subtraction still gives the right age: 0x200 - 0xFFFFFF00
    // = 0x300, or 768 ms.
    g_tick += 0x300;
    LiveView::CachedReply<u32>::Snapshot snapshot = reply.Read();
    EXPECT_TRUE(snapshot.m_arrived);
    EXPECT_EQ(5u, snapshot.m_value);
    EXPECT_EQ(0x300u, snapshot.m_ageMs);

    // The same value again: the age starts over, nothing changed.
    reply.GetChangedEvent().Reset();
    EXPECT_FALSE(reply.StoreReply(5));
    EXPECT_FALSE(reply.GetChangedEvent().IsSet());
    EXPECT_EQ(0u, reply.Read().m_ageMs);

    // A close resets the arrived event; the value stays for the next comparison.
    reply.GetArrivedEvent().Reset();
    // The age goes on from the second store even though the arrived event is reset, so m_arrived
    // and m_ageMs have to be read as separate facts.
    g_tick += 1001;
    snapshot = reply.Read();
    EXPECT_FALSE(snapshot.m_arrived);
    EXPECT_EQ(1001u, snapshot.m_ageMs);
    // 6 is compared with the 5 kept from before the reset. The changed event has been clear since
    // its own reset, so only this store can have set it.
    EXPECT_TRUE(reply.StoreReply(6));
    EXPECT_TRUE(reply.GetChangedEvent().IsSet());
}

TEST(LiveViewCachedReply, CapabilitiesWithANaNAlwaysChange)
{
    // No clock is passed, as this test never looks at the age.
    LiveView::CachedReply<Capabilities> reply;
    Capabilities c;
    c.m_qualityMin = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(reply.StoreReply(c));
    reply.GetChangedEvent().Reset();
    // The very same record is stored twice, but its NaN makes it unequal to the kept copy, so
    // StoreReply reports a change and sets the event again.
    EXPECT_TRUE(reply.StoreReply(c));
    EXPECT_TRUE(reply.GetChangedEvent().IsSet());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
