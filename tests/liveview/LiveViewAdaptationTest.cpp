// The automatic format and quality control: sequences of frame figures and the decisions they lead to.
#include "LiveViewTestSupport.h"

#include "VyxLiveViewAdaptation.h"

#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using LiveView::LiveViewAdaptation;
using LiveView::SampleWindow;

// The agent's side, recording every decision as text ("format 1", "quality 25").
class RecordingHost final : public LiveView::IAdaptationHost {
public:
    // Offers the quality range 20 to 95 and a format mask with the bits of the two formats the
    // tests expect: 1, and 65536 (0x10000) for compressed frames.
    RecordingHost()
    {
        m_capabilities.m_minCompQuality.m_value = 20;
        m_capabilities.m_maxCompQuality.m_value = 95;
        m_capabilities.m_formatMask = 0x10007;
    }

    // Only logs. The adaptation learns which format is in use from the compressed flag of the next
    // frames, so a sequence has to switch its frames itself.
    void SetFormat(u32 format) override { m_log.push_back("format " + std::to_string(format)); }
    // Clamps through the adaptation and writes the result back as the current quality, so the next
    // step starts from there: 30 becomes 25, then 20. If the clamp throws, nothing is stored or
    // logged.
    void SetCompressionQuality(u32 quality) override
    {
        const u32 clamped = m_adaptation->ClampCompressionQuality(quality);
        m_adaptation->SetCurrentCompressionQuality(clamped);
        m_log.push_back("quality " + std::to_string(clamped));
    }
    ProtocolVersion GetNegotiatedVersion() override { return m_version; }
    LiveView::Capabilities GetCachedCapabilities() override { return m_capabilities; }
    bool IsAutoFormatOn() override { return m_autoFormat; }

    // Set by the test once both objects exist, since the adaptation takes the host in its
    // constructor. It must be set before a decision can reach SetCompressionQuality.
    LiveViewAdaptation* m_adaptation = nullptr;
    std::vector<std::string> m_log;
    // The quality limits need 1.2. Tests that want them refused put 1.1 here.
    ProtocolVersion m_version{1, 2};
    LiveView::Capabilities m_capabilities;
    bool m_autoFormat = true;
};

// One step of a sequence: a frame's figures, a new last transfer time (as the control thread records
// it), or a mark in the log.
struct Step {
    // Frame uses the four figures after the kind and Last uses lastMs; Mark and LogLast need no
    // values. The helpers below fill the struct by position, so the order of the members matters.
    enum Kind { Frame, Last, Mark, LogLast } kind;
    bool compressed = false;
    u32 statistic = 0;
    u32 sizeBeyondHeader = 0;
    u32 imageSize = 0;
    u32 lastMs = 0;
};

// A compressed frame of 10000 image bytes in a file of 1000 bytes beyond the header; an uncompressed
// frame of 30000 bytes.
Step C(u32 statistic, u32 sizeBeyondHeader = 1000) { return {Step::Frame, true, statistic, sizeBeyondHeader, 10000}; }
// Carries no statistic (0xFFFFFFFF), and its file size beyond the header equals its image size
// because nothing is compressed.
Step U() { return {Step::Frame, false, 0xFFFFFFFFu, 30000, 30000}; }
Step Last(u32 ms) { return {Step::Last, false, 0, 0, 0, ms}; }
Step Mark() { return {Step::Mark}; }
Step LogLast() { return {Step::LogLast}; }

std::vector<Step> Times(int count, const Step& step) { return std::vector<Step>(count, step); }

// Joins groups of steps into one sequence. Each part is a vector, so a single step is written in
// braces, as in {Last(120)}, next to a Times(...).
std::vector<Step> Seq(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> steps;
    for (const auto& part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

// decisions is the whole expected log, including the marks and the logged transfer times, in
// order.
struct SequenceRow {
    const char* name;
    bool autoFormat;
    u32 quality; // current compression quality at the start
    std::vector<Step> steps;
    std::vector<std::string> decisions;
};

// The rows fit D as the last transfer time less the mean statistic. With 120 ms and 40, D is 80, P
// = 1000 * 1000 / 80 / 10000 = 1.25 and T = 1150 / 120, about 9.6, so the format stays. With 41 ms
// D is 1, P is 100 and T about 28, so format 1 is asked for. The quality moves separately by 5 per
// full window: down at 120 ms, up at 80 ms, not at all at 100 ms.
TEST(LiveViewAdaptation, SequencesAndTheirDecisions)
{
    // With 10000 image bytes in 1000 file bytes and a statistic of 40, P = 1000 * 1000 / D / 10000 stays
    // well below T unless D is tiny; T = 1150 / last transfer time.
    const SequenceRow rows[] = {
        {"automatic format off: nothing happens", false, 30,
         Seq({{Last(120)}, Times(12, C(40)), Times(6, U())}), {}},
        {"five compressed frames change nothing", true, 30, Seq({{Last(120)}, Times(5, C(40))}), {}},
        {"the sixth completes the window", true, 30, Seq({{Last(120)}, Times(6, C(40))}), {"quality 25"}},
        {"120 ms files step the quality down to the minimum", true, 30, Seq({{Last(120)}, Times(18, C(40))}),
         {"quality 25", "quality 20"}},
        {"80 ms files step it up to the maximum", true, 85, Seq({{Last(80)}, Times(18, C(40))}),
         {"quality 90", "quality 95"}},
        {"100 ms files leave it", true, 50, Seq({{Last(100)}, Times(18, C(40))}), {}},
        {"no statistic or an empty file adds no sample", true, 30,
         Seq({{Last(120)}, Times(5, C(40)), {C(0xFFFFFFFFu), C(40, 0), Mark(), C(40)}}), {"|", "quality 25"}},
        {"a transfer time below the mean becomes mean + 1", true, 50, Seq({{Last(30)}, Times(6, C(40)), {LogLast()}}),
         {"format 1", "quality 55", "last 41"}},
        {"a transfer time equal to the mean: infinite P, format 1", true, 50, Seq({{Last(40)}, Times(6, C(40))}),
         {"format 1", "quality 55"}},
        {"after the switch six uncompressed frames before the switch back", true, 50,
         Seq({{Last(40)}, Times(6, C(40)), {Mark(), Last(500)}, Times(5, U()), {Mark(), U()}}),
         {"format 1", "quality 55", "|", "|", "format 65536"}},
        {"fast uncompressed frames stay uncompressed", true, 50,
         Seq({{Last(40)}, Times(6, C(40)), {Mark()}, Times(6, U())}), {"format 1", "quality 55", "|"}},
        {"uncompressed frames before any statistic ask for compressed ones", true, 50,
         Seq({{Last(100)}, Times(3, U())}), {"format 65536", "format 65536", "format 65536"}},
        {"a window of zero statistics divides in double", true, 50,
         Seq({{Last(0)}, Times(6, C(0)), {LogLast()}, Times(6, U())}), {"quality 55", "last 1", "format 65536"}},
    };
    for (const SequenceRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new host and adaptation for each row, so that no half-filled window or current quality
        // carries over.
        RecordingHost host;
        LiveViewAdaptation adaptation(host);
        // Closes the circle between the two objects before the first frame can cause a decision.
        host.m_adaptation = &adaptation;
        host.m_autoFormat = row.autoFormat;
        adaptation.SetCurrentCompressionQuality(row.quality);
        for (const Step& step : row.steps) {
            switch (step.kind) {
            case Step::Frame:
                adaptation.ImageArrived(step.statistic, step.sizeBeyondHeader, step.imageSize, step.compressed);
                break;
            case Step::Last:
                adaptation.SetLastTransferTime(step.lastMs);
                break;
            case Step::Mark:
                // Splits the log, which shows on which frame a decision fell: in {"|", "quality
                // 25"} the step came after the mark, so the two frames before it added no sample.
                host.m_log.push_back("|");
                break;
            case Step::LogLast:
                host.m_log.push_back("last " + std::to_string(adaptation.GetLastTransferTime()));
                break;
            }
        }
        // Comparing the whole log also catches a decision too many. At the minimum of 20, for
        // instance, a third window must not log "quality 20" again.
        EXPECT_EQ(row.decisions, host.m_log);
    }
}

TEST(LiveViewAdaptation, WindowTakesTheMeanOfTheMiddleThreeOnTheSixthSample)
{
    struct Row {
        const char* name;
        std::vector<u32> samples;
        u32 mean;
    };
    // The sixth sample replaces the first, the five are sorted and the middle three give (a + b +
    // c + 1) / 3. Row one: 60 replaces 10, the middle is 30, 40, 50, and 121 / 3 = 40. Row two: 39
    // + 40 + 40 + 1 = 120 gives 40, where 119 would give 39. Row three: the sum wraps to
    // 0xFFFFFFFD, plus 1 and divided by 3 is 0x55555554.
    const Row rows[] = {
        {"the sixth overwrites the first", {10, 50, 20, 40, 30, 60}, 40},
        {"rounded with + 1", {7, 39, 40, 40, 0, 200}, 40},
        {"in u32 arithmetic", {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu}, 0x55555554u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SampleWindow window;
        u32 mean = 0;
        // Stops one short of the end: the first five samples must not complete the window.
        for (std::size_t i = 0; i + 1 < row.samples.size(); ++i)
            EXPECT_FALSE(window.Take(row.samples[i], mean));
        // Fatal, because without a full window there is no mean to compare.
        ASSERT_TRUE(window.Take(row.samples.back(), mean));
        EXPECT_EQ(row.mean, mean);
        // Cleared: the next full window needs six samples again.
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(window.Take(1, mean));
        EXPECT_TRUE(window.Take(1, mean));
    }
}

TEST(LiveViewAdaptation, QualityStepsNeedProtocol12)
{
    struct Row {
        u32 lastMs;
        const wchar_t* text;
    };
    // 120 ms asks for a step down, which needs the minimum, and 80 ms for a step up, which needs
    // the maximum. The text shows which limit was asked for first.
    const Row rows[] = {{120, L"minCompQuality not available in this version"},
                        {80, L"maxCompQuality not available in this version"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lastMs);
        RecordingHost host;
        LiveViewAdaptation adaptation(host);
        host.m_adaptation = &adaptation;
        host.m_version = ProtocolVersion(1, 1);
        adaptation.SetCurrentCompressionQuality(50);
        adaptation.SetLastTransferTime(row.lastMs);
        // Fills the window up to its last place, so that the next call of frame is the sixth and
        // has to decide.
        for (int i = 0; i < 5; ++i)
            adaptation.ImageArrived(40, 1000, 10000, true);
        const auto frame = [&] { adaptation.ImageArrived(40, 1000, 10000, true); };
        EXPECT_TRUE(ThrowsModuleError(frame, kVyxError_FeatureNotSupported, row.text));
        // The window was used up by the frame that threw.
        for (int i = 0; i < 5; ++i)
            EXPECT_NO_THROW(frame());
        EXPECT_TRUE(ThrowsModuleError(frame, kVyxError_FeatureNotSupported, row.text));
        EXPECT_TRUE(host.m_log.empty());
        // The statistics count as valid although the step threw, so they are marked before the
        // quality is decided.
        EXPECT_TRUE(adaptation.IsStatisticsValid());
    }
}

TEST(LiveViewAdaptation, CompressionQualityClampsIntoTheCameraRange)
{
    RecordingHost host;
    LiveViewAdaptation adaptation(host);
    // The limits 20 and 95 come from the host's cached capabilities.
    EXPECT_EQ(20u, adaptation.ClampCompressionQuality(10));
    EXPECT_EQ(95u, adaptation.ClampCompressionQuality(100));
    EXPECT_EQ(50u, adaptation.ClampCompressionQuality(50));
    // The version is asked for on each call, so the same adaptation now refuses. Even 50, which
    // lies inside the range, throws.
    host.m_version = ProtocolVersion(1, 1);
    EXPECT_TRUE(ThrowsModuleError([&] { adaptation.ClampCompressionQuality(50); }, kVyxError_FeatureNotSupported,
                                  L"minCompQuality not available in this version"));
}

TEST(LiveViewAdaptation, StatisticsValidOnlyAfterAFullWindow)
{
    RecordingHost host;
    LiveViewAdaptation adaptation(host);
    // 100 ms leads to no quality step, so whatever the log holds below is a format request.
    adaptation.SetLastTransferTime(100);
    for (int i = 0; i < 5; ++i)
        adaptation.ImageArrived(40, 1000, 10000, true);
    EXPECT_FALSE(adaptation.IsStatisticsValid());
    adaptation.ImageArrived(40, 1000, 10000, true);
    EXPECT_TRUE(adaptation.IsStatisticsValid());
    // An uncompressed frame no longer asks for the compressed format; one after statistics were
    // cleared (live view stopped) does.
    adaptation.ImageArrived(0, 30000, 30000, false);
    // A single uncompressed frame is also far from a full window, so no other decision can fall
    // here.
    EXPECT_TRUE(host.m_log.empty());
    adaptation.SetStatisticsValid(false);
    adaptation.ImageArrived(0, 30000, 30000, false);
    EXPECT_EQ(std::vector<std::string>{"format 65536"}, host.m_log);
    // An image size of 0 is ignored.
    adaptation.ImageArrived(0, 30000, 0, false);
    // The statistics are still invalid at this point, so a frame with a size would have added a
    // second request.
    EXPECT_EQ(1u, host.m_log.size());
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
