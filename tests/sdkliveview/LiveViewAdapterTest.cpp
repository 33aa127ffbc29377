// Live view through the adapter against the virtual camera: on and off; the format table in both
// directions; crop, maximum dimension and lightness round trips; the white balance point; the
// capabilities; frames posted, a malformed one dropped, and their figures reaching the automatic
// control; a stored background error outliving a running live view; two setters on two threads
// that both keep their change; and the answers for a camera that is not open.
#include "../sdkfiles/OpenCameraRig.h"
#include "../sdk/TraceCapture.h"

#include <thread>

namespace {

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::ImageFormat;
using namespace Ovrel::Vyx::Testing;

// Puts channel 5, the camera's live view channel, on top of the open-camera rig. A test fixes what
// the camera reports before opening, calls the adapter through Transport(), then looks in the
// camera's journal for what arrived. Checks that something arrived wait on the journal, because a
// setter's Success does not show that the camera has its message yet.
class LiveViewAdapter : public OpenCameraRig {
protected:
    // The configuration travels in the opening options, so it has to be complete before this call.
    // Returns the camera id, and the tests take 0 as a failure to open.
    int OpenWith(const Channel5Config& channel5)
    {
        WholeCameraOptions options;
        options.channel5 = channel5;
        return OpenCamera(options);
    }
    VirtualCameraChannel5& Channel5() { return Camera().Channel5(); }
    // One frame that the host took in whole: the host may turn a frame away on a busy machine.
    bool SendTakenFrame(FrameFault fault = FrameFault::None)
    {
        // The condition itself sends, so each poll puts another frame on the channel until one is
        // acknowledged. True therefore means one acknowledged frame, perhaps after several that
        // were turned away.
        return WaitUntil([&] { return Channel5().SendFrame(fault) == FrameOutcome::Acknowledged; });
    }
    // The last configuration the host wrote, once it has written count of them.
    CameraLiveViewConfig WrittenConfiguration(std::size_t count)
    {
        // The count is cumulative since the camera was made, so a test's second write is awaited
        // with 2, not 1. EXPECT is used because an ASSERT cannot return from a function that
        // yields a value.
        EXPECT_TRUE(Channel5().WaitFor([&](const Channel5Journal& j) { return j.setConfigurations.size() >= count; }));
        const Channel5Journal journal = Channel5().Journal();
        // The wait may have run out with nothing written, and back() on an empty vector is
        // undefined. The default record is returned then, and the test has already failed above.
        return journal.setConfigurations.empty() ? CameraLiveViewConfig() : journal.setConfigurations.back();
    }
};

// Each wait looks at the last control word, 1 for on and 0 for off, so the 1 left by switching on
// cannot satisfy the wait for off. The empty check comes first because back() needs an element.
TEST_F(LiveViewAdapter, SwitchedOnAndOff)
{
    const int camId = OpenWith(Channel5Config());
    ASSERT_NE(camId, 0);
    ASSERT_EQ(Transport().EnableLiveView(camId, true), ErrorCode::Success);
    EXPECT_TRUE(Channel5().WaitFor([](const Channel5Journal& j) { return !j.setControls.empty() && j.setControls.back() == 1; }));
    ASSERT_EQ(Transport().EnableLiveView(camId, false), ErrorCode::Success);
    EXPECT_TRUE(Channel5().WaitFor([](const Channel5Journal& j) { return !j.setControls.empty() && j.setControls.back() == 0; }));
}

// One code in the camera's configuration and what reading it must give. The text has two uses:
// with a failing result it is compared with the recorded error, with Success it is looked up among
// the traces.
struct FormatReadCase {
    std::uint32_t code;
    ErrorCode result;
    ImageFormat format;
    const char* text; // the recorded text of a failure, or the level-2 trace of None
};

class LiveViewFormatRead : public LiveViewAdapter, public ::testing::WithParamInterface<FormatReadCase> {};

TEST_P(LiveViewFormatRead, TheConfigurationsCodeGivesThePublicFormat)
{
    const FormatReadCase& c = GetParam();
    Channel5Config channel5;
    // The code is planted before opening, so the adapter meets it as the camera's own state and
    // not as something it wrote itself.
    channel5.configuration.format = c.code;
    const int camId = OpenWith(channel5);
    ASSERT_NE(camId, 0);
    // Capture starts after opening, which keeps the traces of the opening out of the lines
    // searched below.
    TraceCapture trace;
    AmbrelError::mTraceLevel = 0;
    // Ylv is the result of no case, so a read that reports Success without writing its output
    // fails the comparison below.
    ImageFormat format = ImageFormat::Ylv;
    ASSERT_EQ(Transport().GetLiveViewFormat(camId, format), c.result);
    const std::vector<TraceLine> lines = trace.Take();
    if (c.result != ErrorCode::Success) {
        // A failing read is judged by its code and recorded error alone. The output is left
        // unchecked, and the return keeps the trace check to the successful reads.
        EXPECT_EQ(TakeLastError(), (LastError{c.result, c.text}));
        return;
    }
    EXPECT_EQ(format, c.format);
    // The line must be there exactly when the result is None. Code 2 gives None and needs its
    // level-2 text among the lines, so both sides are true. Code 1 gives Rgb24, its search for an
    // empty level-2 text finds nothing, and both sides are false.
    const bool traced = std::find(lines.begin(), lines.end(), TraceLine{2, c.text}) != lines.end();
    EXPECT_EQ(traced, format == ImageFormat::None);
}

// The name generator prints the code in decimal, so 0x10000 runs as Code65536. Test names must be
// unique within the suite, so each case needs a code of its own.
INSTANTIATE_TEST_SUITE_P(
    Codes, LiveViewFormatRead,
    ::testing::Values(FormatReadCase{0x10000, ErrorCode::Success, ImageFormat::Jpeg, ""},
                      FormatReadCase{1, ErrorCode::Success, ImageFormat::Rgb24, ""},
                      FormatReadCase{2, ErrorCode::Success, ImageFormat::None, "Incoming LiveView format not supported in SDK\n"},
                      FormatReadCase{4, ErrorCode::Success, ImageFormat::None, "Incoming LiveView format not supported in SDK\n"},
                      FormatReadCase{5, ErrorCode::InternalError, ImageFormat::None, "Unsupported LiveView image format!"}),
    [](const ::testing::TestParamInfo<FormatReadCase>& info) { return "Code" + std::to_string(info.param.code); });

// The order of the steps carries the counts. Auto comes first and must write no configuration,
// Jpeg is then the first write and Rgb24 the second, and the refused formats add none.
TEST_F(LiveViewAdapter, SettingAFormatWritesItsCodeAndSwitchesTheAutomaticControl)
{
    const int camId = OpenWith(Channel5Config());
    ASSERT_NE(camId, 0);
    ImageFormat format = ImageFormat::None;

    ASSERT_EQ(Transport().SetLiveViewFormat(camId, ImageFormat::Auto), ErrorCode::Success)
        << Ovrel::AmbrelC::GetErrorMessage();
    ASSERT_EQ(Transport().GetLiveViewFormat(camId, format), ErrorCode::Success);
    EXPECT_EQ(format, ImageFormat::Auto) << "the flag decides, whatever the code";

    ASSERT_EQ(Transport().SetLiveViewFormat(camId, ImageFormat::Jpeg), ErrorCode::Success);
    EXPECT_EQ(WrittenConfiguration(1).format, 0x10000u);
    // The automatic control was on until the line above. Reading Jpeg instead of Auto shows that
    // choosing a fixed format has switched it off.
    ASSERT_EQ(Transport().GetLiveViewFormat(camId, format), ErrorCode::Success);
    EXPECT_EQ(format, ImageFormat::Jpeg);

    ASSERT_EQ(Transport().SetLiveViewFormat(camId, ImageFormat::Rgb24), ErrorCode::Success);
    EXPECT_EQ(WrittenConfiguration(2).format, 1u);
    ASSERT_EQ(Transport().GetLiveViewFormat(camId, format), ErrorCode::Success);
    EXPECT_EQ(format, ImageFormat::Rgb24);

    // Both formats are refused for good on this open camera. The error is taken inside the loop,
    // so each refusal is checked against its own record.
    for (ImageFormat refused : {ImageFormat::None, ImageFormat::Ylv}) {
        EXPECT_EQ(Transport().SetLiveViewFormat(camId, refused), ErrorCode::InternalError);
        EXPECT_EQ(TakeLastError(),
                  (LastError{ErrorCode::InternalError, "Subsystem cannot support the chosen LiveView format"}));
    }
    // Exactly two records, Jpeg's and Rgb24's. A third would mean that Auto or a refused format
    // had reached the camera.
    EXPECT_EQ(Channel5().Journal().setConfigurations.size(), 2u);
}

TEST_F(LiveViewAdapter, AutomaticFormatBelowProtocolOnePointTwoIsAFeatureTheCameraLacks)
{
    MakeCamera();
    // The version has to be forced before the camera is opened, so this test makes the camera and
    // opens it in two steps instead of calling OpenWith. Version 1.1 lies just under the 1.2 that
    // the automatic format needs.
    Camera().Camera().ForceReplyVersion(5, 1, VersionWord(1, 1));
    const int camId = OpenStarted();
    ASSERT_NE(camId, 0);
    EXPECT_EQ(Transport().SetLiveViewFormat(camId, ImageFormat::Auto), ErrorCode::FeatureNotAvailable);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::FeatureNotAvailable, "Feature not supported on camera firmware."}));
}

// Each setter sends a whole configuration record, not a single field. The third record must hold
// all three changes, which it can only do if every setter starts from the result of the one
// before.
TEST_F(LiveViewAdapter, CropMaximumDimensionAndLightnessRoundTrip)
{
    const int camId = OpenWith(Channel5Config());
    ASSERT_NE(camId, 0);
    // The four numbers all differ, so a swap of x and y, or of position and size, cannot go
    // unnoticed.
    const Ovrel::Ambrel::ValueRect crop{{16, 8}, {320, 240}};
    ASSERT_EQ(Transport().SetLiveViewCrop(camId, crop), ErrorCode::Success);
    ASSERT_EQ(Transport().SetLiveViewPreferredMaxDimension(camId, 512), ErrorCode::Success);
    ASSERT_EQ(Transport().SetLiveViewLightness(camId, 0.75f), ErrorCode::Success);

    // Three setters make three records, and the last one is checked for everything. 0.75 is exact
    // in binary floating point, so the lightness can be compared without a tolerance.
    const CameraLiveViewConfig written = WrittenConfiguration(3);
    EXPECT_EQ(written.cropX, 16u);
    EXPECT_EQ(written.cropY, 8u);
    EXPECT_EQ(written.cropWidth, 320u);
    EXPECT_EQ(written.cropHeight, 240u);
    EXPECT_EQ(written.preferredMaxDimension, 512u);
    EXPECT_EQ(written.lightness, 0.75f);

    Ovrel::Ambrel::ValueRect readCrop;
    // Dimension and lightness start at 0, which neither is expected to be, so a getter that leaves
    // its output alone fails.
    unsigned dimension = 0;
    float lightness = 0;
    ASSERT_EQ(Transport().GetLiveViewCrop(camId, readCrop), ErrorCode::Success);
    ASSERT_EQ(Transport().GetLiveViewPreferredMaxDimension(camId, dimension), ErrorCode::Success);
    ASSERT_EQ(Transport().GetLiveViewLightness(camId, lightness), ErrorCode::Success);
    EXPECT_EQ(readCrop.point.x, 16);
    EXPECT_EQ(readCrop.point.y, 8);
    EXPECT_EQ(readCrop.area.width, 320);
    EXPECT_EQ(readCrop.area.height, 240);
    EXPECT_EQ(dimension, 512u);
    EXPECT_EQ(lightness, 0.75f);
}

// Both calls must report the source size that the camera announced: the full image size is the
// capabilities' source area. Width and height differ, so an exchange of the two outputs would
// show.
TEST_F(LiveViewAdapter, TheCapabilitiesAndTheFullImageSize)
{
    Channel5Config channel5;
    channel5.capabilities.sourceWidth = 1920;
    channel5.capabilities.sourceHeight = 1080;
    const int camId = OpenWith(channel5);
    ASSERT_NE(camId, 0);
    const Ovrel::AmbrelC::LiveViewCapabilitiesResult result = Transport().GetLiveViewCapabilities(camId);
    EXPECT_EQ(result.code, ErrorCode::Success);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(result.capabilities.has_value());
    EXPECT_EQ(result.capabilities->m_sourceAreaWidth, 1920u);
    unsigned width = 0;
    unsigned height = 0;
    ASSERT_EQ(Transport().GetLiveViewFullImageSize(camId, &width, &height), ErrorCode::Success);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
}

TEST_F(LiveViewAdapter, AWhiteBalancePointReachesACameraThatTakesOne)
{
    const int camId = OpenWith(Channel5Config());
    ASSERT_NE(camId, 0);
    ASSERT_EQ(Transport().SetLiveViewWhiteBalancePoint(camId, Ovrel::Ambrel::ValuePoint{12, 34}), ErrorCode::Success);
    // The whole list is compared, so the point must arrive once only, with x before y: {12, 34}
    // passes, {34, 12} or a repeated point does not.
    EXPECT_TRUE(Channel5().WaitFor([](const Channel5Journal& j) {
        return j.whiteBalancePoints == std::vector<std::pair<uint32_t, uint32_t>>{{12, 34}};
    }));
}

TEST_F(LiveViewAdapter, AWhiteBalancePointOnACameraWithoutTheFeatureIsRefused)
{
    Channel5Config channel5;
    // Zero clears every capability flag, the one for the white balance point among them.
    channel5.capabilities.flags = 0;
    const int camId = OpenWith(channel5);
    ASSERT_NE(camId, 0);
    EXPECT_EQ(Transport().SetLiveViewWhiteBalancePoint(camId, Ovrel::Ambrel::ValuePoint{12, 34}),
              ErrorCode::InternalError);
    EXPECT_EQ(TakeLastError(),
              (LastError{ErrorCode::InternalError, "Setting while balance point is not supported on this camera"}));
    // The refusal is made on the host's side: nothing went out to the camera, which therefore had
    // no chance to turn the point down itself.
    EXPECT_TRUE(Channel5().Journal().whiteBalancePoints.empty());
}

TEST_F(LiveViewAdapter, FramesArePostedAndAMalformedOneIsDroppedWithItsTrace)
{
    const int camId = OpenWith(Channel5Config());
    ASSERT_NE(camId, 0);
    TraceCapture trace;
    AmbrelError::mTraceLevel = 0;
    ASSERT_EQ(Transport().EnableLiveView(camId, true), ErrorCode::Success);
    // A malformed frame is acknowledged like a good one, since the answer only says that the host
    // took it in. Its content is judged later, on delivery.
    ASSERT_TRUE(SendTakenFrame(FrameFault::InvalidLvim));
    ASSERT_TRUE(SendTakenFrame());
    // Waiting for the good frame's event also settles the malformed one, which was delivered
    // earlier on the same thread. Its trace is therefore in place before the lines are taken
    // below.
    const NotificationEventPtr event = WaitForEvent(EventType::CameraNewLiveViewImage);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->CamId(), camId);
    EXPECT_EQ(event->LiveView()->DestinationWidth(), Channel5().Config().width);
    // One delivery thread: the malformed frame went first and left no event behind.
    for (const std::string& kind : TakeQueuedKinds())
        EXPECT_NE(kind, EventType::CameraNewLiveViewImage.Name());
    const std::string prefix = "Camera " + std::to_string(camId) + " VYX LiveView image threw exception: ";
    // Lines are matched by level and by how they begin, so the wording of the exception stays
    // free. Exactly one is expected, as only one malformed frame was acknowledged.
    const std::vector<TraceLine> lines = trace.Take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const TraceLine& l) { return l.level == 1 && l.text.compare(0, prefix.size(), prefix) == 0; }),
              1);
}

TEST_F(LiveViewAdapter, AFramesFiguresReachTheAutomaticControl)
{
    const int camId = OpenWith(Channel5Config());
    ASSERT_NE(camId, 0);
    // Auto writes no configuration of its own, so the first record in the journal below can only
    // come from the control answering a frame. 0x10000 is the code that reads back as Jpeg.
    ASSERT_EQ(Transport().SetLiveViewFormat(camId, ImageFormat::Auto), ErrorCode::Success);
    ASSERT_EQ(Transport().EnableLiveView(camId, true), ErrorCode::Success);
    // Without a statistic window yet, an uncompressed frame makes the control ask for compressed ones.
    ASSERT_TRUE(SendTakenFrame());
    EXPECT_EQ(WrittenConfiguration(1).format, 0x10000u);
    EXPECT_TRUE(WaitForEvent(EventType::CameraNewLiveViewImage));
}

TEST_F(LiveViewAdapter, ABackgroundErrorOutlivesARunningLiveViewAndReachesTheNextCall)
{
    const int camId = OpenWith(Channel5Config());
    ASSERT_NE(camId, 0);
    ASSERT_EQ(Transport().EnableLiveView(camId, true), ErrorCode::Success);
    // An ASSERT inside a helper leaves only the helper. This wrapper ends the test too, which
    // would otherwise go on without a stored error.
    ASSERT_NO_FATAL_FAILURE(RaiseBackgroundError());
    // Frames keep coming, each looked up by the feed, which leaves the stored error alone.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SendTakenFrame());
        ASSERT_TRUE(WaitForEvent(EventType::CameraNewLiveViewImage));
        // A frame's event holds its pool buffer: the agent has but a few.
        mHistory.clear();
    }
    float lightness = 0;
    // The getter has nothing wrong of its own: it returns the error stored in the background. Only
    // the start of the text is checked.
    EXPECT_EQ(Transport().GetLiveViewLightness(camId, lightness), ErrorCode::InternalError);
    const LastError reported = TakeLastError();
    EXPECT_EQ(reported.text.compare(0, 4, "VYX "), 0) << reported.text;
    // The same call now succeeds, so a stored error is handed out once and does not block the
    // camera for good.
    EXPECT_EQ(Transport().GetLiveViewLightness(camId, lightness), ErrorCode::Success);
}

// The camera's echoes are held, so the agent's record changes only by the host's own writes: every
// record the camera receives must then carry the latest of both threads' fields.
TEST_F(LiveViewAdapter, TwoSettersOnTwoThreadsBothKeepTheirChange)
{
    const int camId = OpenWith(Channel5Config());
    ASSERT_NE(camId, 0);
    unsigned dimension = 0;
    // A read that succeeds before the replies are held shows that the agent already has a
    // configuration for the setters to change.
    ASSERT_EQ(Transport().GetLiveViewPreferredMaxDimension(camId, dimension), ErrorCode::Success);
    Channel5().HoldConfigReplies(true);
    // Each thread writes 600 times, which makes 1200 records in all. Lightness runs from 1 to 600
    // and the maximum dimension from 1001 to 1600, so either value tells which step it came from.
    const int kSteps = 600;
    std::thread lightnessSetter([&] {
        for (int i = 1; i <= kSteps; ++i)
            EXPECT_EQ(Transport().SetLiveViewLightness(camId, static_cast<float>(i)), ErrorCode::Success);
    });
    // This thread is the second setter. The loop must use EXPECT: an ASSERT would return before
    // the join, and destroying a thread that is still joinable ends the process.
    for (unsigned i = 1; i <= kSteps; ++i)
        EXPECT_EQ(Transport().SetLiveViewPreferredMaxDimension(camId, 1000 + i), ErrorCode::Success);
    lightnessSetter.join();

    // Waiting for all 1200 records means that no write is still on its way when the journal is
    // copied for the walk below.
    const CameraLiveViewConfig last = WrittenConfiguration(2 * kSteps);
    const Channel5Journal journal = Channel5().Journal();
    float lightness = 0;
    std::uint32_t maxDimension = 0;
    // Neither field may ever go down. Had one thread sent lightness 5 and the other then written
    // back an older record with 4, the 4 would fail here. Equal neighbours are normal, because a
    // write by one thread repeats the other's latest value.
    for (const CameraLiveViewConfig& written : journal.setConfigurations) {
        ASSERT_GE(written.lightness, lightness) << "a lightness change was lost";
        ASSERT_GE(written.preferredMaxDimension, maxDimension) << "a maximum dimension change was lost";
        lightness = written.lightness;
        maxDimension = written.preferredMaxDimension;
    }
    // Whichever thread wrote last, its record has to carry both final values, 600 and 1600.
    EXPECT_EQ(last.lightness, static_cast<float>(kSteps));
    EXPECT_EQ(last.preferredMaxDimension, 1000u + kSteps);
}

TEST_F(LiveViewAdapter, ACameraThatIsNotOpen)
{
    // No camera is opened in this test, so id 4 is unknown to the adapter. The outputs below serve
    // only as arguments: no check looks at their values.
    VyxLibTransport& t = Transport();
    ImageFormat format;
    Ovrel::Ambrel::ValueRect crop;
    unsigned dimension;
    float lightness;
    unsigned width;
    // Each call is wrapped to return a plain code, so that one loop can check them all and name
    // the one that failed. The capabilities call returns a structure, from which only the code is
    // taken. The lambdas refer to the locals above and must not outlive them.
    const std::vector<std::pair<const char*, std::function<ErrorCode()>>> calls = {
        {"EnableLiveView", [&] { return t.EnableLiveView(4, true); }},
        {"GetLiveViewFormat", [&] { return t.GetLiveViewFormat(4, format); }},
        {"SetLiveViewFormat", [&] { return t.SetLiveViewFormat(4, ImageFormat::Jpeg); }},
        {"GetLiveViewCrop", [&] { return t.GetLiveViewCrop(4, crop); }},
        {"SetLiveViewCrop", [&] { return t.SetLiveViewCrop(4, crop); }},
        {"GetLiveViewPreferredMaxDimension", [&] { return t.GetLiveViewPreferredMaxDimension(4, dimension); }},
        {"SetLiveViewPreferredMaxDimension", [&] { return t.SetLiveViewPreferredMaxDimension(4, 9); }},
        {"GetLiveViewLightness", [&] { return t.GetLiveViewLightness(4, lightness); }},
        {"SetLiveViewLightness", [&] { return t.SetLiveViewLightness(4, 0.5f); }},
        {"GetLiveViewFullImageSize", [&] { return t.GetLiveViewFullImageSize(4, &width, &width); }},
        {"SetLiveViewWhiteBalancePoint", [&] { return t.SetLiveViewWhiteBalancePoint(4, {1, 2}); }},
        {"GetLiveViewCapabilities", [&] { return t.GetLiveViewCapabilities(4).code; }},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call.second(), ErrorCode::CameraNotOpen) << call.first;
        // Taken after every call, so each entry point has to record the text itself as well as
        // return the code.
        EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::CameraNotOpen, "The camera is not open"})) << call.first;
    }
    // A failure must leave the optional empty, not filled with default capabilities.
    EXPECT_FALSE(t.GetLiveViewCapabilities(4).capabilities.has_value());
}

} // namespace
