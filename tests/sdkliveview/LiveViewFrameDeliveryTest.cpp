// A live view frame's road from the agent to a listener's queue: a valid container is posted with
// its bytes left in the pool buffer, and its figures are fed to the automatic control unless it is
// compressed without a statistic; a frame that is no valid container is dropped with its trace; a
// frame whose feed throws (the control failing to adapt) is traced and still posted.
#include "LiveViewFrameDelivery.h"

#include "../sdk/ImageFixtures.h"
#include "../sdk/TraceCapture.h"

#include "VirtualCameraLiveView.h"

#include "Ambrel/EventType.h"

#include "OvrelUniversalError.h"
#include "VyxLiveViewImage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Ovrel::Ambrel::EventType;
using Ovrel::Testing::TwoBufferPool;
using namespace Ovrel::Vyx::Testing;

// The arguments of one call to the feed, in their order, kept together so that a whole call is
// compared at once.
struct Figures {
    std::uint32_t statistic;
    std::uint32_t sizeBeyondHeader;
    std::uint32_t imageSize;
    bool compressed;
};

// EXPECT_EQ on vectors of Figures needs this comparison.
bool operator==(const Figures& a, const Figures& b)
{
    return a.statistic == b.statistic && a.sizeBeyondHeader == b.sizeBeyondHeader && a.imageSize == b.imageSize &&
           a.compressed == b.compressed;
}

// GoogleTest finds PrintTo through the argument's namespace, so it has to stay beside Figures.
// Without it a mismatch is shown as raw bytes.
void PrintTo(const Figures& f, std::ostream* os)
{
    *os << "{" << f.statistic << ", " << f.sizeBeyondHeader << ", " << f.imageSize << ", " << f.compressed << "}";
}

enum class FeedBehaviour { Records, Throws };

// One frame and its expected fate. An empty fed means that the feed must not be called at all.
// Posted and traced are independent: a dropped frame is traced, and so is a posted one whose feed
// threw.
struct FrameCase {
    const char* name;
    LvimFile file;
    FeedBehaviour feed;
    bool posted;
    std::optional<Figures> fed;
    bool traced;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

// The 300 is the image size that the feed must report. Passing 0xFFFFFFFF as the statistic makes a
// file that counts as having none.
LvimFile Compressed(std::uint32_t statistic)
{
    LvimFile file = MakeLvimFile(kLvimCompressed, 32, 24, 4, 300);
    file.compressionStatistic = statistic;
    return file;
}

// Starts from a valid file and spoils only the marker, so nothing else can be the reason for the
// drop.
LvimFile Malformed()
{
    LvimFile file = MakeLvimFile(kLvimRgb24, 4, 2, 4);
    ApplyLvimFault(file, LvimFault::BadMarker);
    return file;
}

// What the control is told of a file: its size beyond a version 1.4 header.
std::uint32_t Beyond(const LvimFile& file)
{
    return file.fileSize - LvimHeaderSize(4);
}

// Each case gets its own pool, list and queue, so counts start at zero. The queue is registered as
// a catch-all and needs no entry for the live view event.
class LiveViewFrameDelivery : public ::testing::TestWithParam<FrameCase> {
protected:
    void SetUp() override
    {
        mQueue = std::make_shared<NotificationQueue>();
        mList.SetAsCatchAll(true, 1, mQueue);
    }

    TraceCapture mTrace;
    TwoBufferPool mPool;
    Ovrel::AmbrelC::NotificationList mList;
    std::shared_ptr<NotificationQueue> mQueue;
};

TEST_P(LiveViewFrameDelivery, ValidatesFeedsAndPosts)
{
    const FrameCase& c = GetParam();
    const std::vector<std::uint8_t> bytes = EncodeLvim(c.file);
    Ovrel::Vyx::ImageReceivePackage package = mPool.Receive(bytes);
    std::vector<Figures> fed;
    // The feed is a callback, so a recorder stands in for the automatic control and the test sees
    // exactly what Deliver passes on.
    LiveViewFrames::Deliver(
        3, package,
        [&](std::uint32_t statistic, std::uint32_t beyond, std::uint32_t size, bool compressed) {
            // Recorded before the throw, so the throwing case can still prove that the feed was
            // called, and with which figures.
            fed.push_back({statistic, beyond, size, compressed});
            if (c.feed == FeedBehaviour::Throws)
                Ovrel::Universal::ThrowError(
                    Ovrel::Universal::ModuleError(Ovrel::Universal::kGeneralError_InvalidData, L"format refused"));
        },
        mList);

    if (c.fed) {
        // Compared with a list of one, so a second call for the same frame fails as well.
        EXPECT_EQ(fed, std::vector<Figures>{*c.fed});
    } else {
        EXPECT_TRUE(fed.empty());
    }
    // Counted without waiting: Deliver has posted by the time it returns. ASSERT keeps the code
    // below from waiting for an event that is not there.
    ASSERT_EQ(mQueue->Count(), c.posted ? 1u : 0u);
    if (c.posted) {
        const NotificationEventPtr event = mQueue->WaitForNotification(1);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->Type(), EventType::CameraNewLiveViewImage);
        EXPECT_EQ(event->CamId(), 3);
        // The frame's bytes are those of the pool buffer they arrived in.
        const auto frame = event->LiveView();
        // Equal addresses prove that the image was not copied: its data starts at the image offset
        // inside the package's own buffer.
        EXPECT_EQ(frame->Data().get(), package.buffer.Get() + c.file.imageOffset);
        EXPECT_EQ(frame->DataSizeBytes(), c.file.image.size());
    }
    const std::vector<TraceLine> lines = mTrace.Take();
    const std::string prefix = "Camera 3 VYX LiveView image threw exception: ";
    std::vector<TraceLine> frameLines;
    for (const TraceLine& line : lines) {
        if (line.text.compare(0, prefix.size(), prefix) == 0)
            frameLines.push_back(line);
    }
    // ASSERT, because the checks below index the first line.
    ASSERT_EQ(frameLines.size(), c.traced ? 1u : 0u);
    if (c.traced) {
        EXPECT_EQ(frameLines[0].level, 1);
        // The line must be longer than the prefix plus its newline, so at least one character of
        // the error's own text is there.
        EXPECT_GT(frameLines[0].text.size(), prefix.size() + 1) << "the error's text is missing";
        EXPECT_EQ(frameLines[0].text.back(), '\n');
    }
}

// The beyond-header size is worked out from one compressed file and shared, since the compressed
// cases differ only in their statistic. The uncompressed image is 4 by 2 pixels of 3 bytes, hence
// 24. It is fed although its statistic is 0xFFFFFFFF; a compressed frame with that value is posted
// without being fed.
std::vector<FrameCase> FrameCases()
{
    const LvimFile rgb = MakeLvimFile(kLvimRgb24, 4, 2, 4);
    const std::uint32_t kBeyond = Beyond(Compressed(40));
    return {
        {"Uncompressed", rgb, FeedBehaviour::Records, true,
         Figures{0xFFFFFFFFu, Beyond(rgb), 24, false}, false},
        {"CompressedWithStatistic", Compressed(40), FeedBehaviour::Records, true, Figures{40, kBeyond, 300, true},
         false},
        {"CompressedWithoutStatisticIsPostedButNotFed", Compressed(0xFFFFFFFFu), FeedBehaviour::Records, true,
         std::nullopt, false},
        {"InvalidContainerIsDropped", Malformed(), FeedBehaviour::Records, false, std::nullopt, true},
        {"AFeedThatThrowsStillPostsTheFrame", Compressed(40), FeedBehaviour::Throws, true,
         Figures{40, kBeyond, 300, true}, true},
    };
}

// The case names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Frames, LiveViewFrameDelivery, ::testing::ValuesIn(FrameCases()),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

} // namespace
