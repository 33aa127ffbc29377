// The image-enumeration agent against the virtual camera's channel 3: the list assembled from
// multi-message replies, every request kind answered, refused and answered badly, image events, the
// requests that go out one at a time, two list waiters, and the agent's cycle.
#include "AgentTestRig.h"

#include "VyxImageEnumeration.h"

#include <atomic>
#include <chrono>
#include <cwchar>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

namespace IE = ImageEnumeration;
using Agent = ImageEnumerationAgent;
using Clock = std::chrono::steady_clock;

// The error code the tests below wait for in the error callback when a malformed message has ended
// the agent's cycle.
constexpr u32 kInvalidData = Universal::kGeneralError_InvalidData;

// The status part of a delivered result, read through its own type.
const IE::AssembleStatus* StatusOf(IE::ImageEnumNotify code, const void* result)
{
    // A void pointer may only be cast back to the type that was delivered, so the code picks that
    // type and the conversion to the AssembleStatus base happens on return. Codes whose results
    // have no status part, such as the list completion that carries nothing, give null.
    switch (code) {
    case IE::kNotify_Metadata:
        return static_cast<const IE::MetadataItems*>(result);
    case IE::kNotify_Preview:
    case IE::kNotify_Tile:
        return static_cast<const IE::ImageBuffer*>(result);
    case IE::kNotify_BasicImageInfo:
        return static_cast<const IE::BasicImageInfo*>(result);
    case IE::kNotify_Capabilities:
        return static_cast<const IE::Capabilities*>(result);
    case IE::kNotify_Subscriptions:
        return static_cast<const IE::SetSubscriptionStruct*>(result);
    default:
        return nullptr;
    }
}

// The camera (over the given rig), its channel 3, a recorder as receiver and the agent.
class AgentUnderTest {
public:
    // The rig is moved into m_rig before m_channel3 is initialised from it, because members are
    // initialised in declaration order. Settings default to the fast ones; tests about waiting
    // times pass their own.
    AgentUnderTest(std::unique_ptr<CameraRig> rig, Channel3Config config,
                   ImageEnumerationAgentSettings settings = FastImageSettings())
        : m_rig(std::move(rig)), m_channel3(InstallChannel3(m_rig->Camera(), std::move(config)))
    {
        // Both callbacks are set before any test can call Start, so the notifications of the
        // start-up list and capabilities are recorded too.
        m_agent = std::make_unique<Agent>(m_rig->Transport(), settings);
        m_agent->SetClientMajorVersions(0x0101);
        m_agent->SetErrorCallback(m_errors.Function());
        m_agent->SetNotifyReceiver(m_recorder.Receiver());
    }
    // Stops the agent and destroys it while the recorder and the error recorder its callbacks lead
    // to still exist. Tests that stopped or never started the agent come through here as well, so
    // Stop has to accept that.
    ~AgentUnderTest()
    {
        m_agent->Stop();
        m_agent.reset();
    }

    // Starts and waits for the start-up list and capabilities.
    void StartAndWaitForList()
    {
        // Void because the ASSERT macros return without a value. The counts run on over the
        // recorder's whole life, so this suits the first successful start; after a restart a count
        // of 1 is already reached and the tests wait for 2 themselves.
        m_agent->Start();
        ASSERT_TRUE(m_agent->IsRunning());
        ASSERT_TRUE(m_recorder.WaitForCount(IE::kNotify_ImageListComplete, 1));
        ASSERT_TRUE(m_recorder.WaitForCount(IE::kNotify_Capabilities, 1));
    }

    // Copies the ids inside the visitor, so nothing refers to the agent's list after the call.
    // GetImageList may block here until the list completes, is refused or its wait runs out.
    std::vector<u32> ListIds()
    {
        std::vector<u32> ids;
        m_agent->GetImageList([&](const Agent::ImageList& list) {
            for (const auto& item : list)
                ids.push_back(item.m_imageId);
        });
        return ids;
    }

    // Accepted opens of channel 3 at the camera (Start opens and closes once, each cycle opens once).
    std::size_t Opens() const
    {
        // Counts from a snapshot, so the record pointer stays valid while it is read. No record
        // for the channel counts as 0 opens.
        const Journal journal = m_rig->Camera().Snapshot();
        const ChannelRecord* record = journal.Channel(3, 0);
        return record == nullptr ? 0 : record->opensAccepted;
    }
    // Waits for both ends: the camera must have accepted that many opens and hold the channel
    // open, and then the agent's own channel must report open too. After a normal start the count
    // is 2, so waiting for 3 means waiting for one reopening.
    bool WaitForOpens(std::size_t count)
    {
        return m_rig->Camera().WaitFor(
            [count](const Journal& journal) {
                const ChannelRecord* record = journal.Channel(3, 0);
                return record != nullptr && record->opensAccepted >= count &&
                       record->state == CameraChannelState::Open;
            },
            kBound) &&
               m_agent->GetChannel().WaitForOpen(10000);
    }

    Agent& agent() { return *m_agent; }
    VirtualCamera& camera() { return m_rig->Camera(); }
    VirtualCameraChannel3& camera3() { return *m_channel3; }
    ImageNotifyRecorder& recorder() { return m_recorder; }
    ErrorRecorder& errors() { return m_errors; }

private:
    // The declaration order matters: the rig is built first and destroyed last, as the channel is
    // installed on its camera and the agent works over its transport. The agent comes last, after
    // the recorders it reports to.
    std::unique_ptr<CameraRig> m_rig;
    std::shared_ptr<VirtualCameraChannel3> m_channel3;
    ImageNotifyRecorder m_recorder;
    ErrorRecorder m_errors;
    std::unique_ptr<Agent> m_agent;
};

Channel3Config FiveImageConfig()
{
    // The sizes are small so that replies are split: five list items at two per message take three
    // messages (2 + 2 + 1), and a 700-byte JPEG at 200 data bytes per message takes four.
    Channel3Config config;
    config.images = FiveImages();
    config.listItemsPerMessage = 2;
    config.basicInfoFirstBytes = 40;
    config.imageDataBytesPerMessage = 200;
    return config;
}

// Sets the image id and the format and leaves the other fields at their defaults; tests that need
// a source position or a destination size use TileInfo.
IE::ImageBufferRequestInfo PreviewInfo(u32 imageId, u32 format)
{
    IE::ImageBufferRequestInfo info;
    info.m_imageId = imageId;
    info.m_formatCode = format;
    return info;
}

// The numbers differ from one another so that a mixed-up field shows in the result. A destination
// of 40 by 30 pixels at 3 bytes each makes 3600 bytes, which is 18 messages with the configuration
// above.
IE::ImageBufferRequestInfo TileInfo(u32 imageId)
{
    IE::ImageBufferRequestInfo info;
    info.m_imageId = imageId;
    info.m_sourceX = 8;
    info.m_sourceY = 4;
    info.m_destinationWidth = 40;
    info.m_destinationHeight = 30;
    info.m_scaleFactor = 0.5f;
    info.m_formatCode = ImageEnumerationProtocol::kImageFormat_Rgb24;
    // Travels in the request and is found again as value68 in the camera's record of it.
    info.m_value36 = 100;
    return info;
}

// Copies the buffer's bytes into a vector, so that a comparison covers length and content at once.
std::vector<u8> DataOf(const IE::ImageBuffer& buffer)
{
    return std::vector<u8>(buffer.Data(), buffer.Data() + buffer.DataSize());
}

// ----------------------------------------------------------------------------------------------
// End to end, over the in-memory pipe and over TCP on loopback.

enum class Link { Memory, Tcp };

// GoogleTest finds this overload through the namespace of Link and uses it when it prints the
// parameter; without it the output would show a plain number.
void PrintTo(Link link, std::ostream* out)
{
    *out << (link == Link::Tcp ? "TCP" : "memory");
}

class EndToEnd : public ::testing::TestWithParam<Link> {
protected:
    // Called from the test body, because GetParam is valid only while a parameterised test is
    // running.
    std::unique_ptr<CameraRig> MakeRig()
    {
        // The TCP rig needs a scenario with a port to listen on; the in-memory pipe does without.
        if (GetParam() == Link::Tcp)
            return std::make_unique<TcpRig>(AgentScenario(kCameraPort));
        return std::make_unique<MemoryRig>(AgentScenario());
    }
};

// Runs the request kinds one after another on a single agent, so each reply also shows that the
// previous one was read to its end. Expected values come from MakeStoredImage, which yields the
// same image for the same id and name.
TEST_P(EndToEnd, ListsTheStoredImagesAndFetchesBasicInformationMetadataPreviewAndTile)
{
    AgentUnderTest test(MakeRig(), FiveImageConfig());
    test.StartAndWaitForList();

    // The list came in three messages; code 3 carries nothing.
    EXPECT_EQ(test.recorder().Get<void>(IE::kNotify_ImageListComplete), nullptr);
    // The visitor only collects; the order and the number of items are checked after it has
    // returned.
    std::vector<std::string> names;
    std::vector<u32> ids;
    test.agent().GetImageList([&](const Agent::ImageList& list) {
        for (const auto& item : list) {
            ids.push_back(item.m_imageId);
            names.push_back(item.GetFileName());
            EXPECT_EQ(item.m_storageDevice, 0x04u);
        }
    });
    EXPECT_EQ(ids, (std::vector<u32>{101, 102, 103, 104, 105}));
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "IMG_0101.YLV");
    // The list item keeps the first 13 characters of A_VERY_LONG_NAME.YLV, while the basic
    // information further down keeps 16. The long name is there to show both cuts.
    EXPECT_EQ(names[1], "A_VERY_LONG_N");

    // This result was not asked for by the test: the agent requests the capabilities itself when
    // it starts.
    const auto* capabilities = test.recorder().Get<IE::Capabilities>(IE::kNotify_Capabilities);
    ASSERT_NE(capabilities, nullptr);
    EXPECT_TRUE(capabilities->m_complete);
    EXPECT_EQ(capabilities->GetValue32(), 1u);
    EXPECT_EQ(capabilities->GetTileDimension1(), 64u);
    EXPECT_EQ(capabilities->GetTileDimension2(), 48u);
    EXPECT_EQ(capabilities->GetFlags(), 1u);

    // Basic information, in two messages.
    ASSERT_TRUE(test.agent().RequestBasicImageInfo(102));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_BasicImageInfo, 1));
    const auto* info = test.recorder().Get<IE::BasicImageInfo>(IE::kNotify_BasicImageInfo);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->m_complete);
    EXPECT_EQ(info->m_status, ImageEnumerationProtocol::kStatus_Success);
    EXPECT_EQ(info->m_id, 102u);
    // Rebuilds the stored image from the same id and name as in the configuration, to have the
    // expected field values at hand.
    const StoredImage stored = MakeStoredImage(102, "A_VERY_LONG_NAME.YLV");
    EXPECT_EQ(info->GetWidth(), stored.width);
    EXPECT_EQ(info->GetCaptureTime(), stored.captureTime);
    EXPECT_EQ(info->GetFileSize(), stored.fileSize);
    EXPECT_EQ(info->GetIso(), stored.iso);
    EXPECT_FLOAT_EQ(info->GetFocalLength(), stored.focalLength);
    EXPECT_EQ(info->GetFileName(), "A_VERY_LONG_NAME"); // 16 bytes, no NUL

    // Metadata: twelve ids in two requests of ten and two.
    ASSERT_TRUE(test.agent().RequestMetadata(103));
    // One call of RequestMetadata leads to two notifications, one for each request sent, so the
    // test waits for a count of 2.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Metadata, 2));
    const auto* first = test.recorder().Get<IE::MetadataItems>(IE::kNotify_Metadata, 0);
    const auto* second = test.recorder().Get<IE::MetadataItems>(IE::kNotify_Metadata, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->m_complete);
    // Ten and two add up to the twelve ids. The agent asks for the same two ids in turn, which is
    // why an image with two stored items can fill all twelve places.
    ASSERT_EQ(first->m_items.size(), 10u);
    ASSERT_EQ(second->m_items.size(), 2u);
    const StoredImage image103 = MakeStoredImage(103, "IMG_0103.JPG");
    EXPECT_EQ(first->m_items[0].m_itemId, 0x4746u);
    EXPECT_EQ(first->m_items[0].m_data, image103.metadata[0].data);
    EXPECT_EQ(first->m_items[1].m_itemId, 0x9000u);
    EXPECT_EQ(first->m_items[1].m_data, image103.metadata[1].data);
    // Reads the camera's record of requests in order of arrival, so asked[0] is the request for
    // ten ids and asked[1] the one for the rest.
    std::vector<std::vector<u32>> asked;
    for (const Ch3Request& request : test.camera3().Requests())
        if (request.type == kTypeGetMetadata)
            asked.push_back(request.metadataIds);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].size(), 10u);
    // Ids eleven and twelve continue the alternation: index 10 is even and gives 0x4746 again,
    // index 11 gives 0x9000.
    EXPECT_EQ(asked[1], (std::vector<u32>{0x4746, 0x9000}));

    // A JPEG preview that grows message by message, and an RGB24 tile.
    ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(104, ImageEnumerationProtocol::kImageFormat_Jpeg)));
    // Sent without waiting for the preview. Both kinds share one queue, so the tile request goes
    // out after the preview has been answered.
    ASSERT_TRUE(test.agent().RequestTile(TileInfo(105)));
    // Waiting for the tile is enough: the preview was ahead of it in the queue, so its result has
    // been delivered by then.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Tile, 1));
    const auto* preview = test.recorder().Get<IE::ImageBuffer>(IE::kNotify_Preview);
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->m_complete);
    // Kind 1 marks a preview and kind 2 a tile; both arrive as the same ImageBuffer type.
    EXPECT_EQ(preview->m_kind, 1u);
    EXPECT_EQ(preview->m_formatCode, 2u);
    EXPECT_EQ(DataOf(*preview), VirtualCameraChannel3::SyntheticJpeg(104, 700));
    const auto* tile = test.recorder().Get<IE::ImageBuffer>(IE::kNotify_Tile);
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(tile->m_complete);
    EXPECT_EQ(tile->m_kind, 2u);
    EXPECT_EQ(tile->m_formatCode, 4u);
    EXPECT_EQ(tile->m_destinationWidth, 40u);
    EXPECT_EQ(tile->m_destinationHeight, 30u);
    EXPECT_EQ(tile->m_sourceOffsetX, 8u);
    EXPECT_FLOAT_EQ(tile->m_scaleFactor, 0.5f);
    // The total grows with the data bytes received: 40 x 30 pixels x 3 bytes = 3600.
    EXPECT_EQ(tile->m_runningTotal, 40u * 30u * 3u);
    // The source position 8, 4 is part of the expected pattern, so a tile cut from another place
    // of the image would not match.
    EXPECT_EQ(DataOf(*tile), VirtualCameraChannel3::SyntheticRgb(105, 40, 30, 8, 4));
    // Checks what went out, not what came back: a tile request carries a time that is not zero and
    // the value 100 set in TileInfo. The preview request has another kind and is passed over.
    for (const Ch3Request& request : test.camera3().Requests()) {
        if (request.type == kTypeGetImageBuffer && request.kind == 2) {
            EXPECT_NE(request.timeMs, 0u);
            EXPECT_EQ(request.value68, 100u);
        }
    }

    // Subscriptions in force.
    ASSERT_TRUE(test.agent().SetSubscriptions(ImageEnumerationProtocol::kSubscription_PreviewImages,
                                              ImageEnumerationProtocol::kSubscriptionOption_Rgb24, true));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Subscriptions, 1));
    const auto* subscriptions = test.recorder().Get<IE::SetSubscriptionStruct>(IE::kNotify_Subscriptions);
    ASSERT_NE(subscriptions, nullptr);
    EXPECT_TRUE(subscriptions->m_complete);
    // Flag 1 is the preview subscription and option 2 the RGB24 one, both as requested above.
    EXPECT_EQ(subscriptions->GetSubscriptionFlags(), 1u);
    EXPECT_EQ(subscriptions->GetSubscriptionOptions(), 2u);
    // Compares with the camera's own state, so the reply and what the camera has in force must
    // agree.
    EXPECT_EQ(test.camera3().GetSubscriptionFlags(), 1u);
    // Split replies, queued requests and a change of subscription are normal traffic, so the error
    // callback must not have been called in the whole run.
    EXPECT_TRUE(test.errors().Codes().empty());
}

// The generated names may hold letters, digits and underscores only, so the lambda returns plain
// words and not the text that PrintTo writes.
INSTANTIATE_TEST_SUITE_P(Links, EndToEnd, ::testing::Values(Link::Memory, Link::Tcp),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return info.param == Link::Tcp ? std::string("OverTcp") : std::string("OverMemory");
                         });

// ----------------------------------------------------------------------------------------------
// Image events, edits and subscriptions.

TEST(ImageEnumerationAgentTest, EventsWithSeveralItemsPostOneNotificationPerItemInOrder)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();

    // Both images go out in one call, so two notifications show that the agent takes an event with
    // several items apart.
    ASSERT_EQ(test.camera3().AddImages({MakeStoredImage(106, "NEW_0106.YLV"), MakeStoredImage(107, "NEW_0107.YLV")}),
              LinkResult::Ok);
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageAdded, 2));
    // Keeps the id 103 and changes the name. The id tells the agent which entry to replace.
    StoredImage changed = MakeStoredImage(103, "RENAMED.YLV");
    ASSERT_EQ(test.camera3().ChangeImages({changed}), LinkResult::Ok);
    ASSERT_EQ(test.camera3().RemoveImages({101, 105}), LinkResult::Ok);
    // The change is not waited for separately: it was sent before the removals and notifications
    // keep the order of the events, so it has been delivered once both removals have.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageRemoved, 2));

    // Each item is handed over once, as its own object.
    const auto* added0 = test.recorder().Get<ImageEnumerationProtocol::ImageListItem>(IE::kNotify_ImageAdded, 0);
    const auto* added1 = test.recorder().Get<ImageEnumerationProtocol::ImageListItem>(IE::kNotify_ImageAdded, 1);
    ASSERT_NE(added0, nullptr);
    ASSERT_NE(added1, nullptr);
    // Different addresses show that the two notifications do not share one object that was
    // overwritten for the second item.
    EXPECT_NE(added0, added1);
    EXPECT_EQ(added0->m_imageId, 106u);
    EXPECT_EQ(added1->m_imageId, 107u);
    const auto* changedItem = test.recorder().Get<ImageEnumerationProtocol::ImageListItem>(IE::kNotify_ImageChanged);
    ASSERT_NE(changedItem, nullptr);
    EXPECT_EQ(changedItem->GetFileName(), "RENAMED.YLV");
    EXPECT_EQ(test.recorder().Get<ImageEnumerationProtocol::ImageListItem>(IE::kNotify_ImageRemoved, 0)->m_imageId,
              101u);
    EXPECT_EQ(test.recorder().Get<ImageEnumerationProtocol::ImageListItem>(IE::kNotify_ImageRemoved, 1)->m_imageId,
              105u);

    // Starting from 101 to 105, the additions append 106 and 107 and the removals take out 101 and
    // 105. The changed image 103 keeps its place.
    EXPECT_EQ(test.ListIds(), (std::vector<u32>{102, 103, 104, 106, 107}));
    // Looks the name up in the agent's own list, since the notification alone would not show that
    // the stored entry was replaced.
    std::string name;
    test.agent().GetImageList([&](const Agent::ImageList& list) {
        for (const auto& item : list)
            if (item.m_imageId == 103)
                name = item.GetFileName();
    });
    EXPECT_EQ(name, "RENAMED.YLV");
}

TEST(ImageEnumerationAgentTest, RateAndDeleteGoOutAndTheCamerasEventsUpdateTheList)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();

    ASSERT_TRUE(test.agent().RateImage(102, 5));
    ASSERT_TRUE(test.agent().DeleteImage(104));
    // The test waits for the image events that the camera sends after carrying out the edits, as
    // it is these that bring the agent's list up to date.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageChanged, 1));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageRemoved, 1));
    std::vector<std::pair<u32, u32>> edits;
    for (const Ch3Request& request : test.camera3().Requests())
        if (request.type == kTypeEditImageMetadata)
            edits.emplace_back(request.operation, request.value);
    // Each pair is operation and value: rating is operation 1 with the rating 5, deleting is
    // operation 2 with the value 0. The order is that of the two calls.
    EXPECT_EQ(edits, (std::vector<std::pair<u32, u32>>{{1, 5}, {2, 0}}));
    EXPECT_EQ(test.ListIds(), (std::vector<u32>{101, 102, 103, 105}));

    // Asks the camera again, so the rating read below comes from its stored image and not from
    // anything the agent kept.
    ASSERT_TRUE(test.agent().RequestBasicImageInfo(102));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_BasicImageInfo, 1));
    EXPECT_EQ(test.recorder().Get<IE::BasicImageInfo>(IE::kNotify_BasicImageInfo)->GetRating(), 5u);
}

TEST(ImageEnumerationAgentTest, SubscribedPreviewsFollowAddedImages)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    ASSERT_TRUE(test.agent().SetSubscriptions(ImageEnumerationProtocol::kSubscription_PreviewImages,
                                              ImageEnumerationProtocol::kSubscriptionOption_Jpeg, false));
    // The subscription must be in force before the image is added; an image added earlier would
    // bring no preview.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Subscriptions, 1));

    ASSERT_EQ(test.camera3().AddImages({MakeStoredImage(110, "NEW_0110.YLV")}), LinkResult::Ok);
    // No preview was requested in this test, so the one that arrives can only come from the
    // subscription.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Preview, 1));
    const auto* preview = test.recorder().Get<IE::ImageBuffer>(IE::kNotify_Preview);
    EXPECT_TRUE(preview->m_complete);
    // The unrequested preview still names its image: 110 is the one just added.
    EXPECT_EQ(preview->m_id, 110u);
    EXPECT_EQ(DataOf(*preview), VirtualCameraChannel3::SyntheticJpeg(110, 700));
}

TEST(ImageEnumerationAgentTest, MetadataItemsCutAcrossMessagesAreAssembledWhole)
{
    Channel3Config config = FiveImageConfig();
    config.metadataBytesPerMessage = 45; // the 100-byte items continue over several messages
    // images[1] is image 102, the one requested below. Its second item grows to 100 bytes, so its
    // data alone needs at least three messages of 45 bytes (45 + 45 + 10).
    config.images[1].metadata[1].data.assign(100, 0x5A);
    // The configuration is copied into the agent's rig and not moved, because the expected data is
    // read from it further down.
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), config);
    test.StartAndWaitForList();
    ASSERT_TRUE(test.agent().RequestMetadata(102));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Metadata, 2));
    const auto* first = test.recorder().Get<IE::MetadataItems>(IE::kNotify_Metadata, 0);
    ASSERT_EQ(first->m_items.size(), 10u);
    EXPECT_TRUE(first->m_complete);
    // The ids alternate between the image's two items, so even indexes must hold the first item's
    // data and odd indexes the 100 bytes of the second. Bytes lost or doubled at a message border
    // would show here.
    for (std::size_t i = 0; i < first->m_items.size(); ++i)
        EXPECT_EQ(first->m_items[i].m_data, config.images[1].metadata[i % 2].data) << "item " << i;
    EXPECT_EQ(test.recorder().Get<IE::MetadataItems>(IE::kNotify_Metadata, 1)->m_items.size(), 2u);
}

TEST(ImageEnumerationAgentTest, AnRgbPreviewHasTheImagesPreviewSize)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(101, ImageEnumerationProtocol::kImageFormat_Rgb24)));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Preview, 1));
    const auto* preview = test.recorder().Get<IE::ImageBuffer>(IE::kNotify_Preview);
    EXPECT_TRUE(preview->m_complete);
    EXPECT_EQ(preview->m_formatCode, 4u);
    EXPECT_EQ(preview->m_destinationWidth, 16u);
    // The preview measures 16 by 12 pixels, which is 576 bytes at 3 bytes per pixel and so three
    // messages of at most 200. The size comes from the image, as the request names none.
    EXPECT_EQ(DataOf(*preview), VirtualCameraChannel3::SyntheticRgb(101, 16, 12));
}

// ----------------------------------------------------------------------------------------------
// Every request kind refused with a CommonError.

struct RefusalCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    uint8_t requestType;
    uint8_t sourceType;          // what the CommonError names
    // Sent by the camera as the error's id and expected as the status of the result, unless
    // deliveredStatus says otherwise.
    u32 errorId;
    IE::ImageEnumNotify code;    // the refused request's result
    // Zero stands for "same as errorId". It is set in the rows that send the success id
    // 0x67000001, where the result must carry 0x67000020 instead.
    u32 deliveredStatus = 0;     // the status the result carries when it is not errorId
};

// 0x67000100 shares bits with 0x67000080 (its result is posted on its own); 0x00010002 does not.
const RefusalCase kRefusals[] = {
    {"BasicInfoByRequestType", kTypeBasicImageInfo, kTypeBasicImageInfo, 0x67000100, IE::kNotify_BasicImageInfo},
    {"BasicInfoByReplyType", kTypeBasicImageInfo, kTypeBasicImageInfoReply, 0x67000100, IE::kNotify_BasicImageInfo},
    {"BasicInfoOtherError", kTypeBasicImageInfo, kTypeBasicImageInfo, 0x00010002, IE::kNotify_BasicImageInfo},
    {"Metadata", kTypeGetMetadata, kTypeGetMetadata, 0x67000100, IE::kNotify_Metadata},
    {"MetadataOtherError", kTypeGetMetadata, kTypeGetMetadata, 0x00010002, IE::kNotify_Metadata},
    {"ImageBuffer", kTypeGetImageBuffer, kTypeGetImageBuffer, 0x67000100, IE::kNotify_Preview},
    {"ImageBufferOtherError", kTypeGetImageBuffer, kTypeGetImageBuffer, 0x00010002, IE::kNotify_Preview},
    {"Capabilities", kTypeGetCapabilities, kTypeGetCapabilities, 0x67000100, IE::kNotify_Capabilities},
    {"Subscriptions", kTypeSetSubscription, kTypeSetSubscription, 0x67000100, IE::kNotify_Subscriptions},
    // A CommonError cannot report a success: its result must not look like one.
    {"CapabilitiesWithTheSuccessId", kTypeGetCapabilities, kTypeGetCapabilities, 0x67000001,
     IE::kNotify_Capabilities, 0x67000020},
    {"BasicInfoWithTheSuccessId", kTypeBasicImageInfo, kTypeBasicImageInfo, 0x67000001, IE::kNotify_BasicImageInfo,
     0x67000020},
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// The refused request's result carries the error, and whatever waited behind it goes out.
TEST_P(Refusal, DeliversTheErrorAndReleasesWhatWaits)
{
    const RefusalCase& c = GetParam();
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // Set after the start, so that the start-up requests do not use it up. The fault hits the
    // first matching request only, which is why the request waiting behind it is answered
    // properly.
    test.camera3().SetFault(c.requestType, {Ch3FaultKind::CommonError, c.errorId, c.sourceType});
    // The start has already delivered one capabilities result, so the refused one is at index 1 in
    // that row. For the other kinds the count is still 0.
    const std::size_t before = test.recorder().Count(c.code);

    switch (c.requestType) {
    case kTypeBasicImageInfo:
        ASSERT_TRUE(test.agent().RequestBasicImageInfo(101));
        ASSERT_TRUE(test.agent().RequestBasicImageInfo(102)); // waits for the first one's reply
        break;
    case kTypeGetMetadata:
        // A single call here: a second one would be turned down while this one is pending, so the
        // follow-up request comes after the refusal.
        ASSERT_TRUE(test.agent().RequestMetadata(101));
        break;
    case kTypeGetImageBuffer:
        ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(101, ImageEnumerationProtocol::kImageFormat_Jpeg)));
        ASSERT_TRUE(test.agent().RequestTile(TileInfo(102))); // shares the queue
        break;
    case kTypeGetCapabilities:
        ASSERT_TRUE(test.agent().RequestCapabilities());
        break;
    case kTypeSetSubscription:
        ASSERT_TRUE(test.agent().SetSubscriptions(ImageEnumerationProtocol::kSubscription_PreviewImages,
                                                  ImageEnumerationProtocol::kSubscriptionOption_Jpeg, false));
        break;
    }
    ASSERT_TRUE(test.recorder().WaitForCount(c.code, before + 1));
    // The recorder returns the untyped pointer at the index of the new result, and StatusOf casts
    // it to the type that belongs to the code.
    const IE::AssembleStatus* refused = StatusOf(c.code, test.recorder().Get<void>(c.code, before));
    ASSERT_NE(refused, nullptr);
    // For the row with the success id 0x67000001 this expects 0x67000020, for a row without a
    // deliveredStatus the id the camera sent.
    EXPECT_EQ(refused->m_status, c.deliveredStatus != 0 ? c.deliveredStatus : c.errorId);
    EXPECT_FALSE(refused->m_complete);
    EXPECT_FALSE(refused->IsSuccess());

    // Released: the request behind it goes out and is answered, a new metadata request is accepted.
    switch (c.requestType) {
    case kTypeBasicImageInfo: {
        // Two results in all: the refusal for image 101 and the proper answer for image 102, which
        // was sent only after the refusal had come in.
        ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_BasicImageInfo, 2));
        const auto* next = test.recorder().Get<IE::BasicImageInfo>(IE::kNotify_BasicImageInfo, 1);
        EXPECT_TRUE(next->m_complete);
        EXPECT_EQ(next->m_id, 102u);
        break;
    }
    case kTypeGetMetadata:
        // The failure reaches the receiver just before the receive thread drops the pending ids.
        EXPECT_TRUE(WaitUntil([&] { return test.agent().RequestMetadata(102); }));
        // Three results are one refusal and the two parts for image 102. The refused request
        // counts once, since its remaining two ids are not asked for any more.
        ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Metadata, 3));
        // Index 1 already belongs to image 102, so nothing more was delivered for image 101 after
        // its refusal.
        EXPECT_EQ(test.recorder().Get<IE::MetadataItems>(IE::kNotify_Metadata, 1)->m_id, 102u);
        break;
    case kTypeGetImageBuffer: {
        // The tile waited in the queue behind the refused preview, so its arrival shows that the
        // refusal cleared the way.
        ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Tile, 1));
        EXPECT_TRUE(test.recorder().Get<IE::ImageBuffer>(IE::kNotify_Tile)->m_complete);
        break;
    }
    default:
        break;
    }
    // A refusal is the camera's answer, not a failure of the channel.
    EXPECT_EQ(test.Opens(), 2u);
}

INSTANTIATE_TEST_SUITE_P(EachKind, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(ImageEnumerationAgentTest, ARefusedListIsReportedWithCode3CarryingNothing)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    // Must be set before the start, because the agent asks for the list by itself as soon as the
    // channel is open.
    test.camera3().SetFault(kTypeGetImageList, {Ch3FaultKind::CommonError, 0x67000100, kTypeGetImageList});
    test.StartAndWaitForList();
    // Goes through all entries to count exactly: waiting for a count of 1 would not notice a
    // second notification for the same refusal.
    std::size_t lists = 0;
    for (const ImageNotifyRecorder::Entry& entry : test.recorder().Entries()) {
        if (entry.code == IE::kNotify_ImageListComplete) {
            ++lists;
            EXPECT_EQ(entry.result, nullptr);
        }
    }
    EXPECT_EQ(lists, 1u);
    EXPECT_EQ(test.Opens(), 2u);
}

// ----------------------------------------------------------------------------------------------
// Replies that are truncated or oversized.

TEST(ImageEnumerationAgentTest, AListEndingInAPartialItemIsCompleteWithoutIt)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    // The list reply loses its last 10 bytes. They belong to image 105, alone in the third
    // message; the four items before it came whole.
    test.camera3().SetFault(kTypeGetImageList, {Ch3FaultKind::Truncated, 0, 0, 10});
    test.StartAndWaitForList();
    EXPECT_EQ(test.ListIds(), (std::vector<u32>{101, 102, 103, 104}));
    // The channel stays open and the next request is answered.
    ASSERT_TRUE(test.agent().RequestBasicImageInfo(101));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_BasicImageInfo, 1));
    EXPECT_EQ(test.Opens(), 2u);
}

TEST(ImageEnumerationAgentTest, AMetadataReplyEndingInAPartialItemAsksAgainForWhatIsMissing)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // The last of the ten items loses 25 of its 32 bytes: 7 bytes of an item header remain.
    test.camera3().SetFault(kTypeGetMetadata, {Ch3FaultKind::Truncated, 0, 0, 25});
    // The cut reply is still a usable answer: its whole items are kept, and the id that is missing
    // goes into the next request.
    ASSERT_TRUE(test.agent().RequestMetadata(101));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Metadata, 2));
    const auto* first = test.recorder().Get<IE::MetadataItems>(IE::kNotify_Metadata, 0);
    const auto* second = test.recorder().Get<IE::MetadataItems>(IE::kNotify_Metadata, 1);
    EXPECT_TRUE(first->m_complete);
    EXPECT_EQ(first->m_items.size(), 9u);
    // Nine of twelve items arrived, so three are left for the second request: the one that was cut
    // off and the two that did not fit the first request of ten.
    EXPECT_EQ(second->m_items.size(), 3u);
    EXPECT_EQ(test.Opens(), 2u);
}

TEST(ImageEnumerationAgentTest, ASuccessfulMetadataReplyWithoutTheAskedItemsEndsTheRequest)
{
    Channel3Config config = FiveImageConfig();
    // images[0] is image 101. With nothing stored for it the camera can answer successfully and
    // yet deliver none of the ids asked for.
    config.images[0].metadata.clear();
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), config);
    test.StartAndWaitForList();
    ASSERT_TRUE(test.agent().RequestMetadata(101));
    // One empty result ends the whole request. The ids beyond the first ten are dropped as well,
    // so there is no second part to wait for.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Metadata, 1));
    EXPECT_TRUE(test.recorder().Get<IE::MetadataItems>(IE::kNotify_Metadata)->m_items.empty());
    // Not asked again for ever: the next request is accepted (once the receive thread has dropped the
    // ids, just after the delivery), and the first request sent one GetMetadata only.
    ASSERT_TRUE(WaitUntil([&] { return test.agent().RequestMetadata(102); }));
    // One result from the empty reply and two from image 102 make three; the count of requests at
    // the camera below adds up in the same way.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Metadata, 3));
    EXPECT_EQ(test.camera3().CountRequests(kTypeGetMetadata), 3u);
}

TEST(ImageEnumerationAgentTest, AStalledImageBufferFailsAfterTheItemTimeOutAndTheChannelReopens)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // Header, item header and 100 data bytes, then nothing.
    test.camera3().SetFault(kTypeGetImageBuffer, {Ch3FaultKind::Cut, 0, 0, 64 + 56 + 100});
    ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(101, ImageEnumerationProtocol::kImageFormat_Jpeg)));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Preview, 1));
    const auto* failed = test.recorder().Get<IE::ImageBuffer>(IE::kNotify_Preview);
    // The failure was found by the agent and not reported by the camera, so it shows in the local
    // error bits and not in the status.
    EXPECT_EQ(failed->m_localErrorBits, u32(IE::kLocalError_DataNotReceived));
    EXPECT_FALSE(failed->m_complete);

    // A new cycle: the list and the capabilities are asked for again, and image buffers go out again.
    ASSERT_TRUE(test.WaitForOpens(3));
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetImageList, 2, kBound));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageListComplete, 2));
    // Accepted and answered in the new cycle, so the request that stalled no longer blocks the
    // queue shared by previews and tiles.
    ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(102, ImageEnumerationProtocol::kImageFormat_Jpeg)));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Preview, 2));
    // Index 1 is the preview of image 102; the failed one stays at index 0.
    EXPECT_TRUE(test.recorder().Get<IE::ImageBuffer>(IE::kNotify_Preview, 1)->m_complete);
}

struct OversizedCase {
    const char* name;
    uint8_t requestType;
    // Handed to the camera as the value of the fault. The two rows near the 32-bit maximum must be
    // refused, while the small ones, from 8 to 12, are skipped and leave the result complete.
    u32 value;
    IE::ImageEnumNotify code;
    bool refused; // the result fails with local error 2 and the channel reopens
};

const OversizedCase kOversized[] = {
    {"ImageBufferClaims4GiB", kTypeGetImageBuffer, 0xFFFFFFF0u, IE::kNotify_Preview, true},
    {"MetadataItemClaims4GiB", kTypeGetMetadata, 0xFFFFFF00u, IE::kNotify_Metadata, true},
    {"CapabilitiesWithPayload", kTypeGetCapabilities, 12, IE::kNotify_Capabilities, false},
    {"SubscriptionsWithPayload", kTypeSetSubscription, 8, IE::kNotify_Subscriptions, false},
    {"BasicInfoLongerThanItsRecord", kTypeBasicImageInfo, 10, IE::kNotify_BasicImageInfo, false},
};

void PrintTo(const OversizedCase& c, std::ostream* out)
{
    *out << c.name;
}

class Oversized : public ::testing::TestWithParam<OversizedCase> {};

TEST_P(Oversized, IsRefusedWithoutAllocatingOrSkippedWithoutSpinning)
{
    const OversizedCase& c = GetParam();
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    test.camera3().SetFault(c.requestType, {Ch3FaultKind::Oversized, c.value});
    // One for the capabilities row because of the start-up result, zero for the others, so the
    // results of this test are found at before and before + 1.
    const std::size_t before = test.recorder().Count(c.code);
    // Sends the request of this row. It is called twice, first to meet the fault and then to show
    // that the same kind works again.
    auto request = [&] {
        switch (c.requestType) {
        case kTypeGetImageBuffer:
            return test.agent().RequestPreview(PreviewInfo(101, ImageEnumerationProtocol::kImageFormat_Rgb24));
        case kTypeGetMetadata:
            return test.agent().RequestMetadata(101);
        case kTypeGetCapabilities:
            return test.agent().RequestCapabilities();
        case kTypeSetSubscription:
            return test.agent().SetSubscriptions(ImageEnumerationProtocol::kSubscription_None,
                                                 ImageEnumerationProtocol::kSubscriptionOption_Jpeg, false);
        default:
            return test.agent().RequestBasicImageInfo(101);
        }
    };
    ASSERT_TRUE(request());
    ASSERT_TRUE(test.recorder().WaitForCount(c.code, before + 1));
    const IE::AssembleStatus* status = StatusOf(c.code, test.recorder().Get<void>(c.code, before));
    ASSERT_NE(status, nullptr);
    if (c.refused) {
        // A length the agent will not accept is its own finding, so it is recorded as a local
        // error bit. The message stream cannot be followed any further, hence the reopening.
        EXPECT_EQ(status->m_localErrorBits, u32(IE::kLocalError_ItemRejected));
        EXPECT_FALSE(status->m_complete);
        ASSERT_TRUE(test.WaitForOpens(3));
    } else {
        EXPECT_TRUE(status->m_complete);
    }
    // Either way the agent goes on answering: the same kind again, now well formed.
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetImageList, c.refused ? 2 : 1, kBound));
    // After a reopening the new cycle's list has to be complete before the request is repeated.
    // The rows that reopen are not the capabilities row, so the capabilities fetched by the new
    // cycle do not disturb the count for c.code.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageListComplete, c.refused ? 2 : 1));
    ASSERT_TRUE(request());
    ASSERT_TRUE(test.recorder().WaitForCount(c.code, before + 2));
    // An oversized but readable message is skipped within the same cycle, so the number of opens
    // stays at the 2 of a normal start.
    if (!c.refused) {
        EXPECT_EQ(test.Opens(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, Oversized, ::testing::ValuesIn(kOversized),
                         [](const ::testing::TestParamInfo<OversizedCase>& info) { return std::string(info.param.name); });

TEST(ImageEnumerationAgentTest, AFailedStatusIsDeliveredWithItsPayloadSkipped)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    test.camera3().SetFault(kTypeGetImageBuffer, {Ch3FaultKind::FailedStatus, 0x67000008});
    ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(101, ImageEnumerationProtocol::kImageFormat_Jpeg)));
    // Goes out along with the preview. Its answer can be read only if the payload of the failed
    // reply was skipped to the exact byte.
    ASSERT_TRUE(test.agent().RequestBasicImageInfo(103));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Preview, 1));
    const auto* preview = test.recorder().Get<IE::ImageBuffer>(IE::kNotify_Preview);
    EXPECT_EQ(preview->m_status, 0x67000008u);
    EXPECT_FALSE(preview->m_complete);
    // Nothing of the skipped payload may end up in the buffer, so the receiver gets a status
    // without data.
    EXPECT_EQ(preview->DataSize(), 0u);
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_BasicImageInfo, 1));
    EXPECT_TRUE(test.recorder().Get<IE::BasicImageInfo>(IE::kNotify_BasicImageInfo)->m_complete);
    EXPECT_EQ(test.Opens(), 2u);
}

// ----------------------------------------------------------------------------------------------
// Requests that go out one at a time, pending metadata, two list waiters.

TEST(ImageEnumerationAgentTest, BasicInformationRequestsGoOutOneAtATime)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // With the reply held back, the request for 101 stays outstanding for as long as the test
    // needs.
    test.camera3().HoldReplies(kTypeBasicImageInfo, true);
    ASSERT_TRUE(test.agent().RequestBasicImageInfo(101));
    ASSERT_TRUE(test.agent().RequestBasicImageInfo(102));
    // Whatever was queued before the capabilities request has reached the camera once it arrives.
    ASSERT_TRUE(test.agent().RequestCapabilities());
    // Count 2 because the start has already sent one capabilities request.
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetCapabilities, 2, kBound));
    // Both calls returned true, yet only the request for 101 has gone out; the one for 102 is kept
    // by the agent until the first is answered.
    EXPECT_EQ(test.camera3().CountRequests(kTypeBasicImageInfo), 1u);

    test.camera3().HoldReplies(kTypeBasicImageInfo, false);
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_BasicImageInfo, 1));
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeBasicImageInfo, 2, kBound));
    test.camera3().HoldReplies(kTypeBasicImageInfo, false);
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_BasicImageInfo, 2));
    // The ids show that the waiting request kept its place and was not mixed up with the first
    // one's reply.
    EXPECT_EQ(test.recorder().Get<IE::BasicImageInfo>(IE::kNotify_BasicImageInfo, 0)->m_id, 101u);
    EXPECT_EQ(test.recorder().Get<IE::BasicImageInfo>(IE::kNotify_BasicImageInfo, 1)->m_id, 102u);
}

TEST(ImageEnumerationAgentTest, ATileWaitsForTheOutstandingPreview)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    test.camera3().HoldReplies(kTypeGetImageBuffer, true);
    ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(101, ImageEnumerationProtocol::kImageFormat_Jpeg)));
    ASSERT_TRUE(test.agent().RequestTile(TileInfo(102)));
    ASSERT_TRUE(test.agent().RequestCapabilities());
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetCapabilities, 2, kBound));
    // The capabilities request, made last, has overtaken the tile. So the tile is held back by the
    // agent because of the open preview, not by slow sending.
    EXPECT_EQ(test.camera3().CountRequests(kTypeGetImageBuffer), 1u);
    test.camera3().HoldReplies(kTypeGetImageBuffer, false);
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Preview, 1));
    // The second image buffer request is the tile, released by the arrival of the preview.
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetImageBuffer, 2, kBound));
    test.camera3().HoldReplies(kTypeGetImageBuffer, false);
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Tile, 1));
}

TEST(ImageEnumerationAgentTest, MetadataWhileARequestIsPendingIsRefused)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    test.camera3().HoldReplies(kTypeGetMetadata, true);
    ASSERT_TRUE(test.agent().RequestMetadata(101));
    // Unlike basic information, metadata is not queued: while ids are pending the agent turns a
    // further call down at once and sends nothing for it.
    EXPECT_FALSE(test.agent().RequestMetadata(102));
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetMetadata, 1, kBound));
    test.camera3().HoldReplies(kTypeGetMetadata, false);
    // One call still means two requests for its twelve ids, and the second goes out only after the
    // first has been answered.
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetMetadata, 2, kBound));
    test.camera3().HoldReplies(kTypeGetMetadata, false);
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Metadata, 2));
    EXPECT_TRUE(test.agent().RequestMetadata(102));
}

TEST(ImageEnumerationAgentTest, PendingMetadataIsDroppedWhenTheChannelCycles)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    test.camera3().HoldReplies(kTypeGetMetadata, true); // never answered in this cycle
    ASSERT_TRUE(test.agent().RequestMetadata(101));
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetMetadata, 1, kBound));

    // A malformed header ends the cycle; the agent reopens.
    std::vector<uint8_t> bad(16, 0);
    MessageHeader header;
    header.messageClass = kClassImageEnumeration;
    header.messageType = kTypeBasicImageInfoReply;
    header.headerSize = 8;
    header.messageSize = 16;
    EncodeMessageHeader(header, bad.data());
    ASSERT_EQ(test.camera3().SendRaw(bad), LinkResult::Ok);
    ASSERT_TRUE(test.errors().WaitFor(kInvalidData));
    ASSERT_TRUE(test.WaitForOpens(3));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageListComplete, 2));

    // The request of the old cycle will never be answered: a new one is accepted.
    EXPECT_TRUE(test.agent().RequestMetadata(101));
    // One request from each cycle: the first was never answered, the second went out after the
    // reopening.
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetMetadata, 2, kBound));
}

TEST(ImageEnumerationAgentTest, TwoListWaitersAreBothWokenWhenTheListCompletes)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    // Held before the start, so the list is still incomplete when the two waiters arrive.
    test.camera3().HoldReplies(kTypeGetImageList, true);
    test.agent().Start();
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetImageList, 1, kBound));

    // Counts the waiters whose threads are running; the reply is not released before both have
    // reported.
    std::atomic<int> started{0};
    auto waiter = [&] {
        ++started;
        std::vector<u32> ids;
        test.agent().GetImageList([&](const Agent::ImageList& list) {
            for (const auto& item : list)
                ids.push_back(item.m_imageId);
        });
        // Takes the time right after GetImageList returns, in the waiter's own thread, so a delay
        // in collecting the futures does not count.
        return std::make_pair(Clock::now(), ids.size());
    };
    // The async policy is needed: a deferred waiter would run only at get(), so the loop below
    // would wait for ever for it to start.
    auto first = std::async(std::launch::async, waiter);
    auto second = std::async(std::launch::async, waiter);
    while (started.load() < 2)
        std::this_thread::yield();
    // Time is the subject here: give both a moment to be inside their wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read before the reply is released, so the measured times include the delivery of the list
    // and cannot come out too short.
    const auto released = Clock::now();
    test.camera3().HoldReplies(kTypeGetImageList, false);
    const auto a = first.get();
    const auto b = second.get();
    // A waiter that ran into its time limit would have seen an empty list, so a size of 5 shows
    // that the completed list woke it.
    EXPECT_EQ(a.second, 5u);
    EXPECT_EQ(b.second, 5u);
    // Both well before the 3000 ms the list wait allows.
    EXPECT_LT(a.first - released, std::chrono::milliseconds(1500));
    EXPECT_LT(b.first - released, std::chrono::milliseconds(1500));
}

TEST(ImageEnumerationAgentTest, GetImageListBeforeAnyListReturnsEmptyAfterTheListWait)
{
    ImageEnumerationAgentSettings settings = FastImageSettings();
    // Short, because this test sits the whole wait out: the reply is held back and nothing else
    // ends it.
    settings.m_listWaitMs = 40;
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig(), settings);
    test.camera3().HoldReplies(kTypeGetImageList, true);
    test.agent().Start();
    const auto start = Clock::now();
    EXPECT_TRUE(test.ListIds().empty());
    // Five milliseconds below the wait of 40, as room for differences in timing. The check is that
    // the call did wait, so there is no upper limit.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(35));
}

// ----------------------------------------------------------------------------------------------
// The agent's cycle: unknown and malformed messages, start, stop, receivers.

TEST(ImageEnumerationAgentTest, AnUnknownMessageIsAnsweredAndSkipped)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // A type the agent does not know, with five payload bytes behind it that have to be skipped.
    std::vector<uint8_t> unknown = VirtualCameraChannel3::EncodeReply(0x85, Ch3Assembly(), {1, 2, 3, 4, 5});
    ASSERT_EQ(test.camera3().SendRaw(unknown), LinkResult::Ok);
    // The answer goes to the camera, so the test looks for it in the camera's record of
    // CommonError messages.
    ASSERT_TRUE(test.camera3().WaitFor(
        [](const MessageJournal& journal) { return !journal.commonErrors.empty(); }, kBound));
    const CommonErrorMessage error = test.camera3().Snapshot().commonErrors.front();
    EXPECT_EQ(error.errorId, kErrorUnknownMessage);
    EXPECT_EQ(error.sourceClass, kClassImageEnumeration);
    EXPECT_EQ(error.sourceType, 0x85);
    // The agent finds this reply only if it skipped the unknown message together with its five
    // payload bytes.
    ASSERT_TRUE(test.agent().RequestBasicImageInfo(101));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_BasicImageInfo, 1));
    EXPECT_EQ(test.Opens(), 2u);
}

TEST(ImageEnumerationAgentTest, ACommonErrorWithATooLongTextRestartsTheCycle)
{
    LogCapture log; // outlives the agent's threads
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // Starts as a valid message with the three-letter text, so the byte changed next is the one
    // thing wrong with it.
    std::vector<uint8_t> error = EncodeCommonError(0x67000100, kClassImageEnumeration, 0x7E, "abc");
    error[24] = 200; // errorStringSize beyond the message
    ASSERT_EQ(test.camera3().SendRaw(error), LinkResult::Ok);
    // The claimed 200 characters do not fit the message, so the agent reports invalid data and
    // reopens. An error that can be read leaves the channel open, as the next test shows.
    ASSERT_TRUE(test.errors().WaitFor(kInvalidData));
    EXPECT_TRUE(log.WaitFor(L"errorStringSize (200) is too large."));
    ASSERT_TRUE(test.WaitForOpens(3));
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageListComplete, 2));
}

TEST(ImageEnumerationAgentTest, ACommonErrorIsLoggedWithItsText)
{
    LogCapture log;
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // Names type 0x7E, which none of the agent's requests uses, so no request is failed by it and
    // only the log shows it.
    ASSERT_EQ(test.camera3().SendRaw(EncodeCommonError(0x00020003, kClassImageEnumeration, 0x7E, "busy")),
              LinkResult::Ok);
    EXPECT_TRUE(log.WaitFor(L"Vyx ch3 error: string = \"busy\""));
    // Only the text line is waited for. The other two must be in the log by then, so this also
    // fixes that they are written before it.
    EXPECT_EQ(log.Count(L"Vyx ch3 error: errorId = 0x00020003"), 1u);
    EXPECT_EQ(log.Count(L"Vyx ch3 error: source class = 103 type = 0x7E"), 1u);
    ASSERT_TRUE(test.agent().RequestCapabilities());
    // The second capabilities result, after the one of the start: the agent carries on in the same
    // cycle after logging the error.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Capabilities, 2));
    EXPECT_EQ(test.Opens(), 2u);
}

TEST(ImageEnumerationAgentTest, RequestsBeforeStartAndAfterStopSendNothing)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    IE::ImageBufferRequestInfo info = PreviewInfo(101, 2);
    EXPECT_FALSE(test.agent().IsRunning());
    // Without a running cycle each request returns false at once, with no wait and nothing queued
    // for a later start.
    EXPECT_FALSE(test.agent().RequestBasicImageInfo(101));
    EXPECT_FALSE(test.agent().RequestCapabilities());
    EXPECT_FALSE(test.agent().RequestMetadata(101));
    EXPECT_FALSE(test.agent().RequestPreview(info));
    EXPECT_FALSE(test.agent().RequestTile(info));
    EXPECT_FALSE(test.agent().DeleteImage(101));
    EXPECT_FALSE(test.agent().RateImage(101, 1));
    EXPECT_FALSE(test.agent().SetSubscriptions(ImageEnumerationProtocol::kSubscription_None,
                                               ImageEnumerationProtocol::kSubscriptionOption_Jpeg, false));
    test.agent().Stop(); // stopped already: returns at once

    test.StartAndWaitForList();
    test.agent().Start(); // running: nothing
    // Still 2, so the second Start opened nothing.
    EXPECT_EQ(test.Opens(), 2u);
    test.agent().Stop();
    EXPECT_FALSE(test.agent().IsRunning());
    EXPECT_FALSE(test.agent().RequestBasicImageInfo(101));
    // The same agent object can be started again after Stop and begins a new cycle with its own
    // list.
    test.agent().Start();
    ASSERT_TRUE(test.agent().IsRunning());
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageListComplete, 2));
    EXPECT_TRUE(test.agent().RequestMetadata(101));
    // Two results for one call, so requests work as before after the restart.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Metadata, 2));
}

TEST(ImageEnumerationAgentTest, ARefusedOpenIsThrownToTheCallerOfStart)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    // The refusal hits the open that Start makes itself, which is why the error reaches its caller
    // directly and not the error callback.
    test.camera().RefuseOpen(3, 0, {OpenRefusalKind::Status, uint8_t(OpenStatus::AuthenticationFailed), -1});
    // Stays 0 if Start does not throw, so the comparison below fails in that case as well.
    u32 thrown = 0;
    try {
        test.agent().Start();
    } catch (const Universal::ModuleError& error) {
        thrown = error.GetModuleErrorId();
    }
    EXPECT_EQ(thrown, u32(kVyxError_AuthenticationFailed));
    // A failed Start leaves the agent stopped, so requests are turned down and Start can be called
    // again.
    EXPECT_FALSE(test.agent().IsRunning());
    EXPECT_FALSE(test.agent().RequestCapabilities());

    // Once the camera accepts again, the agent starts.
    test.camera().ClearRefusals();
    test.StartAndWaitForList();
}

TEST(ImageEnumerationAgentTest, ResultsWithoutAReceiverAreFreed)
{
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // An empty receiver takes the recorder's place after the start-up results have come in, so
    // results from here on have nobody to go to.
    test.agent().SetNotifyReceiver(Agent::NotifyReceiver());
    ASSERT_TRUE(test.agent().RequestBasicImageInfo(101));
    ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(101, ImageEnumerationProtocol::kImageFormat_Jpeg)));
    // Waits for the request and not for a result, since no notification will come. Stop may
    // therefore meet results at any stage.
    ASSERT_TRUE(test.camera3().WaitForRequests(kTypeGetImageBuffer, 1, kBound));
    // Dropped by the notify thread or still queued when the agent goes: freed either way (the leak
    // checker of the sanitizer build sees it otherwise).
    test.agent().Stop();
    EXPECT_EQ(test.recorder().Count(IE::kNotify_BasicImageInfo), 0u);
}

TEST(ImageEnumerationAgentTest, AThrowingReceiverIsLoggedAndNotificationsGoOn)
{
    LogCapture log;
    // Swapped to 0 by the first notification, so exactly one call throws and the later ones pass.
    std::atomic<int> throwing{1};
    AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
    test.StartAndWaitForList();
    // Installed after the start-up notifications, so the one that throws is the capabilities
    // result requested next.
    test.recorder().SetHook([&](IE::ImageEnumNotify, const void*) {
        if (throwing.exchange(0) == 1)
            throw Universal::ModuleError(Universal::kGeneralError_InvalidState, L"receiver test");
    });
    ASSERT_TRUE(test.agent().RequestCapabilities());
    // Reached although the hook throws, so the recorder counts a notification before it calls the
    // hook.
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Capabilities, 2));
    EXPECT_TRUE(log.WaitFor(L"Vyx ch3 notify receiver"));
    // The exception must not end the thread that delivers notifications; the third result shows
    // that it is still at work.
    ASSERT_TRUE(test.agent().RequestCapabilities());
    ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Capabilities, 3));
}

// ----------------------------------------------------------------------------------------------
// Failures that no reply header describes reach the request they answer.

// A refused or failed request is delivered under its own request's code and with its image id,
// whatever the factory delivered last.
TEST(ImageEnumerationAgentTest, AFailureIsDeliveredAsTheAnswerToItsRequest)
{
    enum class Ask { Preview, Tile, BasicInfo, Metadata };
    struct Case {
        const char* name;
        Ask ask;
        bool tileFirst; // a tile is fetched first, so that the factory's last code is the tile's
        uint8_t requestType;
        Ch3Fault fault;
        IE::ImageEnumNotify code;
        // The code a mix-up would deliver under; its count must not change.
        IE::ImageEnumNotify wrongCode;
    };
    const Case cases[] = {
        {"refused tile", Ask::Tile, false, kTypeGetImageBuffer, {Ch3FaultKind::CommonError, 0x67000100},
         IE::kNotify_Tile, IE::kNotify_Preview},
        {"refused tile, error outside the channel's class", Ask::Tile, false, kTypeGetImageBuffer,
         {Ch3FaultKind::CommonError, 0x01000002}, IE::kNotify_Tile, IE::kNotify_Preview},
        {"failed tile", Ask::Tile, false, kTypeGetImageBuffer, {Ch3FaultKind::FailedStatus, 0x67000008},
         IE::kNotify_Tile, IE::kNotify_Preview},
        {"refused preview after a tile", Ask::Preview, true, kTypeGetImageBuffer,
         {Ch3FaultKind::CommonError, 0x67000100}, IE::kNotify_Preview, IE::kNotify_Tile},
        {"refused basic information", Ask::BasicInfo, false, kTypeBasicImageInfo,
         {Ch3FaultKind::CommonError, 0x67000100}, IE::kNotify_BasicImageInfo, IE::kNotify_Metadata},
        {"refused metadata", Ask::Metadata, false, kTypeGetMetadata, {Ch3FaultKind::CommonError, 0x67000100},
         IE::kNotify_Metadata, IE::kNotify_BasicImageInfo},
    };
    // Differs from image 105 of the tile fetched first, so an id left over from the last delivery
    // would be noticed.
    constexpr u32 kImage = 104;
    for (const Case& c : cases) {
        // Adds the row's name to any failure message, because the rows share the same lines.
        SCOPED_TRACE(c.name);
        // A new camera and agent for each row, so faults, counts and the last delivered code do
        // not carry over.
        AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig());
        test.StartAndWaitForList();
        if (c.tileFirst) {
            ASSERT_TRUE(test.agent().RequestTile(TileInfo(105)));
            ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_Tile, 1));
        }
        const std::size_t before = test.recorder().Count(c.code);
        // One in the row that fetches a tile first, zero in the others; compared again after the
        // failure.
        const std::size_t wrongBefore = test.recorder().Count(c.wrongCode);
        test.camera3().SetFault(c.requestType, c.fault);
        switch (c.ask) {
        case Ask::Preview:
            ASSERT_TRUE(test.agent().RequestPreview(PreviewInfo(kImage, ImageEnumerationProtocol::kImageFormat_Jpeg)));
            break;
        case Ask::Tile:
            ASSERT_TRUE(test.agent().RequestTile(TileInfo(kImage)));
            break;
        case Ask::BasicInfo:
            ASSERT_TRUE(test.agent().RequestBasicImageInfo(kImage));
            break;
        case Ask::Metadata:
            ASSERT_TRUE(test.agent().RequestMetadata(kImage));
            break;
        }
        ASSERT_TRUE(test.recorder().WaitForCount(c.code, before + 1));
        const IE::AssembleStatus* failed = StatusOf(c.code, test.recorder().Get<void>(c.code, before));
        ASSERT_NE(failed, nullptr);
        // The camera's id or status must arrive unchanged, even 0x01000002 from outside the
        // channel's class.
        EXPECT_EQ(failed->m_status, c.fault.value);
        EXPECT_EQ(failed->m_id, kImage);
        EXPECT_FALSE(failed->IsSuccess());
        EXPECT_EQ(test.recorder().Count(c.wrongCode), wrongBefore);
        // Previews and tiles share a type, so the kind inside the result is checked as well: it
        // must agree with the code, 2 for a tile and 1 for a preview.
        if (c.ask == Ask::Tile || c.ask == Ask::Preview) {
            EXPECT_EQ(test.recorder().Get<IE::ImageBuffer>(c.code, before)->m_kind, c.ask == Ask::Tile ? 2u : 1u);
        }
    }
}

// A refused list request ends the list wait at once; GetImageList reports the refusal and visits
// the list as it stands (empty here).
TEST(ImageEnumerationAgentTest, ARefusedListEndsTheListWaitAtOnce)
{
    struct Case {
        const char* name;
        Ch3Fault fault;
    };
    const Case cases[] = {
        {"refused in the channel's class", {Ch3FaultKind::CommonError, 0x67000100}},
        {"refused outside the channel's class", {Ch3FaultKind::CommonError, 0x01000002}},
        {"failed status", {Ch3FaultKind::FailedStatus, 0x67000008}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each row, so the count of 1 below refers to this row's call alone. Declared
        // before the agent, it also outlives the agent's threads.
        LogCapture log;
        ImageEnumerationAgentSettings settings = FastImageSettings();
        // Longer than the bound below: only the refusal can end the wait in time.
        settings.m_listWaitMs = 2 * u32(std::chrono::milliseconds(kBound).count());
        AgentUnderTest test(std::make_unique<MemoryRig>(AgentScenario()), FiveImageConfig(), settings);
        test.camera3().SetFault(kTypeGetImageList, c.fault);
        test.agent().Start();
        // The refusal has been handled once this arrives, so the call below meets a list request
        // that is already over.
        ASSERT_TRUE(test.recorder().WaitForCount(IE::kNotify_ImageListComplete, 1));

        // Runs in another thread so that the test can put its own limit on the call instead of
        // blocking in it.
        std::future<std::vector<u32>> ids = std::async(std::launch::async, [&] { return test.ListIds(); });
        ASSERT_EQ(ids.wait_for(kBound), std::future_status::ready);
        EXPECT_TRUE(ids.get().empty());
        wchar_t line[80];
        // Builds the expected line with the row's value, for example 0x67000100. The text has 54
        // characters, so 80 leave room.
        std::swprintf(line, 80, L"Vyx ch3 image list refused by the camera (0x%08X).", unsigned(c.fault.value));
        // One call of GetImageList writes the line once; if that does not hold, the whole log is
        // added to the failure message.
        EXPECT_EQ(log.Count(line), 1u) << log.Dump();
    }
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
