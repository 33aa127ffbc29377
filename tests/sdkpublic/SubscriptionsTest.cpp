// The subscriptions and their manager without a camera: support from capability records, the
// camera's confirmations through the registered callback, the manager's bounded wait, and the
// callback outliving its manager.
#include "Ambrel/Exceptions.h"
#include "Ambrel/Subscriptions.h"

#include "TestWaits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace Ovrel;
using namespace Ovrel::Ambrel;

namespace {

using Reply = Vyx::ImageEnumeration::SetSubscriptionStruct;

// Builds the camera's answer to a subscription request. Note the parameter order, options before
// flags: Confirmation(kOk, 0, 2, 1) means option 2 with flag 1.
Reply Confirmation(std::uint32_t status, std::uint32_t localErrors, std::uint32_t options, std::uint32_t flags)
{
    Reply reply;
    reply.m_status = status;
    reply.m_localErrorBits = localErrors;
    for (int i = 0; i < 4; ++i) {
        // Both words are stored lowest byte first, flags in bytes 32 to 35 and options in 36 to
        // 39. Flags of 1 thus give byte 32 the value 1 and leave 33 to 35 at 0.
        reply.m_header[32 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
        reply.m_header[36 + i] = static_cast<std::uint8_t>(options >> (8 * i));
    }
    return reply;
}

// A manager whose camera subscriptions were set up (the hooks find no SDK, so nothing is
// supported), with its registered callback.
struct ConnectedManager {
    // The short wait keeps a getter that finds nothing set up from holding a test for the default
    // 1000 ms. The manager must stay declared before the callback, which is made from it during
    // member initialisation.
    std::shared_ptr<SubscriptionManager> manager = SubscriptionManager::Create(3, {std::chrono::milliseconds(50)});
    SubscriptionManager::SubscriptionCallback callback = SubscriptionManager::CallbackFor(manager);

    ConnectedManager() { manager->OnCamConnect(); }
    void ConfirmPreviews(const Reply& reply) { callback(Vyx::kSubscription_ImageEnumeration, &reply); }
    void LiveViewState(Vyx::LiveView::EnumLiveViewState state) { callback(Vyx::kSubscription_LiveViewState, state); }
};

constexpr std::uint32_t kOk = Vyx::ImageEnumerationProtocol::kStatus_Success;

TEST(PreviewSubscriptionTest, FollowsOnlyConfirmationsThatReportSuccess)
{
    const struct {
        Reply reply;
        bool subscribed;
        ImageFormat format;
    } cases[] = {
        {Confirmation(kOk, 0, 2, 1), true, ImageFormat::Rgb24},
        {Confirmation(kOk, 0, 1, 1), true, ImageFormat::Jpeg},
        {Confirmation(kOk, 0, 1, 0), false, ImageFormat::Jpeg},
        // Failures change nothing: the flag stays off and the format RGB24.
        {Confirmation(0x67000002, 0, 1, 1), false, ImageFormat::Rgb24},
        {Confirmation(kOk, 8, 1, 1), false, ImageFormat::Rgb24},
    };
    // Each case gets a new manager, so a flag or format left by one case cannot make the next one
    // pass.
    for (const auto& c : cases) {
        ConnectedManager camera;
        camera.ConfirmPreviews(c.reply);
        const auto previews = camera.manager->Previews();
        ASSERT_TRUE(previews);
        EXPECT_EQ(previews->IsSubscribed(), c.subscribed) << "status " << std::hex << c.reply.m_status;
        EXPECT_EQ(previews->Format(), c.format);
    }
}

TEST(PreviewSubscriptionTest, UnknownOptionThrowsBeforeAnythingChanges)
{
    ConnectedManager camera;
    // Moves both values off their starting state, unsubscribed and RGB24, so that a later change
    // to either would show.
    camera.ConfirmPreviews(Confirmation(kOk, 0, 1, 1));
    // Flags of 0 would clear the subscribed state if they were applied before option 3 is turned
    // down, and the check after this would then fail.
    EXPECT_THROW(camera.ConfirmPreviews(Confirmation(kOk, 0, 3, 0)), std::runtime_error);
    const auto previews = camera.manager->Previews();
    EXPECT_TRUE(previews->IsSubscribed());
    EXPECT_EQ(previews->Format(), ImageFormat::Jpeg);
}

TEST(PreviewSubscriptionTest, SupportAndFormatsComeFromBitZeroOfTheFifthCapability)
{
    PreviewSubscriptionImpl unsupported(1);
    Vyx::ImageEnumeration::Capabilities capabilities;
    capabilities.m_header[52] = 0xFE; // every flag but bit 0
    unsupported.ApplyCapabilities(&capabilities);
    EXPECT_FALSE(unsupported.IsSupported());
    EXPECT_TRUE(unsupported.ImageFormatsSupported().empty());
    try {
        // A try block instead of EXPECT_THROW, because the error code and the message are checked
        // as well as the type.
        unsupported.Subscribe();
        ADD_FAILURE() << "Subscribe on an unsupported subscription throws";
    } catch (const SdkException& e) {
        EXPECT_EQ(e.Code(), ErrorCode::InternalError);
        EXPECT_STREQ(e.what(), "This subscription is not supported in the camera");
    }

    PreviewSubscriptionImpl supported(1);
    // The same record with only bit 0 set: together with 0xFE above, this shows that the other
    // seven bits neither give support nor take it away.
    capabilities.m_header[52] = 0x01;
    supported.ApplyCapabilities(&capabilities);
    EXPECT_TRUE(supported.IsSupported());
    EXPECT_EQ(supported.ImageFormatsSupported(), (std::vector<ImageFormat>{ImageFormat::Jpeg, ImageFormat::Rgb24}));
    // Applying capabilities does not choose a format: it stays RGB24 although JPEG comes first in
    // the list.
    EXPECT_EQ(supported.Format(), ImageFormat::Rgb24);
}

TEST(PreviewSubscriptionTest, FormatsOutsideTheTableAreRefusedWhenSent)
{
    EXPECT_EQ(PreviewSubscriptionImpl::GetFromApiFormat(ImageFormat::Jpeg), Vyx::ImageEnumerationProtocol::kSubscriptionOption_Jpeg);
    EXPECT_EQ(PreviewSubscriptionImpl::GetFromVYXFormat(Vyx::ImageEnumerationProtocol::kSubscriptionOption_Rgb24),
              ImageFormat::Rgb24);
    // Auto has no counterpart among the preview options. Live view does offer it, so a format
    // valid there may be refused here.
    EXPECT_THROW(PreviewSubscriptionImpl::GetFromApiFormat(ImageFormat::Auto), std::runtime_error);

    PreviewSubscriptionImpl previews(1);
    EXPECT_THROW(previews.SetFormat(ImageFormat::Auto), std::runtime_error);
    EXPECT_EQ(previews.Format(), ImageFormat::Auto) << "the format is stored before it is refused";
}

TEST(FullImageSubscriptionTest, FailedImageReceivingLeavesItUnsubscribedWithoutThrowing)
{
    FullImageSubscriptionImpl fullImages(1); // no SDK: image receiving cannot be switched on
    fullImages.InitHook();
    ASSERT_TRUE(fullImages.IsSupported());
    // The failure is reported only through IsSubscribed, so a caller has to check the flag after
    // Subscribe.
    EXPECT_NO_THROW(fullImages.Subscribe());
    EXPECT_FALSE(fullImages.IsSubscribed());
}

TEST(LiveViewSubscriptionTest, SubscribedOnlyWhileLiveViewRuns)
{
    ConnectedManager camera;
    const auto liveView = camera.manager->LiveView();
    ASSERT_TRUE(liveView);
    camera.LiveViewState(Vyx::LiveView::kLiveViewState_Running);
    EXPECT_TRUE(liveView->IsSubscribed());
    camera.LiveViewState(Vyx::LiveView::kLiveViewState_Paused);
    EXPECT_FALSE(liveView->IsSubscribed());
    // Runs again first, because the flag is already off after Paused and the check for Stopped
    // would otherwise prove nothing.
    camera.LiveViewState(Vyx::LiveView::kLiveViewState_Running);
    camera.LiveViewState(Vyx::LiveView::kLiveViewState_Stopped);
    EXPECT_FALSE(liveView->IsSubscribed());
}

TEST(LiveViewSubscriptionTest, FormatsFollowTheMaskInTheirOrder)
{
    // Bit 0 of the mask gives RGB24, bit 16 gives JPEG, and the compressed flag adds Auto. Mask
    // 0x10001 with the flag set gives all three, in that order; mask 0 with the flag set gives
    // Auto alone and still counts as supported.
    const struct {
        std::uint32_t mask;
        bool compressed;
        std::vector<ImageFormat> formats;
    } cases[] = {
        {0x10001, true, {ImageFormat::Rgb24, ImageFormat::Jpeg, ImageFormat::Auto}},
        {0x10000, false, {ImageFormat::Jpeg}},
        {0x00001, false, {ImageFormat::Rgb24}},
        {0x00000, true, {ImageFormat::Auto}},
    };
    for (const auto& c : cases) {
        LiveViewSubscriptionImpl liveView(1);
        Vyx::LiveView::Capabilities capabilities;
        capabilities.m_formatMask = c.mask;
        capabilities.m_compressedFormatSupported = c.compressed;
        liveView.ApplyCapabilities(&capabilities);
        EXPECT_TRUE(liveView.IsSupported());
        EXPECT_EQ(liveView.ImageFormatsSupported(), c.formats) << "mask " << std::hex << c.mask;
    }
    LiveViewSubscriptionImpl none(1);
    // Support hangs on there being a record at all: a null one is accepted without an exception
    // and leaves the subscription unsupported.
    none.ApplyCapabilities(nullptr);
    EXPECT_FALSE(none.IsSupported());
}

// A live view subscription with fixed settings, to print.
class FixedLiveView : public ILiveViewSubscription {
public:
    bool IsSupported() const override { return true; }
    bool IsSubscribed() const override { return false; }
    void Subscribe() override {}
    void Unsubscribe() override {}
    std::vector<ImageFormat> ImageFormatsSupported() const override { return {}; }
    void Subscribe(ImageFormat) override {}
    ImageFormat Format() const override { return ImageFormat::Jpeg; }
    ValueRect Crop() const override { return {{0, 0}, {640, 480}}; }
    std::uint32_t PreferredMaxDimension() const override { return 1024; }
    // Differs from the crop and is absent from the expected text, so printing the full size in
    // place of the crop would be noticed.
    ValueArea FullImageSize() const override { return {6000, 4000}; }
    float Lightness() const override { return 0.5f; }
    void SetFormat(ImageFormat) override {}
    void SetCrop(const ValueRect&) override {}
    void ResetCrop() override {}
    void SetPreferredMaxDimension(std::uint32_t) override {}
    void SetWhiteBalancePoint(const ValuePoint&) override {}
    void SetLightness(float) override {}
    // Empty on purpose for the print test: the expected text has to come from the stream operator
    // reading the getters, not from this method.
    std::string ToString() const override { return {}; }
};

TEST(LiveViewSubscriptionTest, PrintsFormatCropDimensionAndLightness)
{
    std::ostringstream text;
    text << FixedLiveView();
    EXPECT_EQ(text.str(), "LiveView Subscription:\n * Format:\tJPEG\n * Crop:\t( (0, 0) , (640, 480) )\n"
                          " * Pref. max dim.:\t1024\n * Lightness:\t0.5");
}

TEST(SubscriptionManagerTest, GettersGiveUpAfterTheInitWaitWhenNeverSetUp)
{
    const auto bound = std::chrono::milliseconds(40);
    const auto manager = SubscriptionManager::Create(1, {bound});
    // A steady clock, so that a change of the system time during the wait cannot distort the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->Previews());
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the getter really waited the 40 ms and did not return empty at
    // once; the upper one shows that the wait ends.
    EXPECT_GE(waited, bound);
    EXPECT_LT(waited, Vyx::Testing::kBound);
    // The default is checked by value only, which spares the test a full second of waiting.
    EXPECT_EQ(SubscriptionManagerSettings().initWait, std::chrono::milliseconds(1000));
}

TEST(SubscriptionManagerTest, WaitingGetterReturnsOnceTheCameraIsSetUp)
{
    // The wait is as long as the test's own bound, so that a slow start of OnCamConnect does not
    // make the getter give up first.
    const auto manager = SubscriptionManager::Create(1, {std::chrono::duration_cast<std::chrono::milliseconds>(Vyx::Testing::kBound)});
    // The getter may run before or after OnCamConnect, and both orders must give the subscription.
    // If it runs first, it blocks until the set-up wakes it.
    auto waiting = std::async(std::launch::async, [&] { return manager->FullImages(); });
    manager->OnCamConnect();
    // Checked before get(), which would otherwise block without a limit of its own.
    ASSERT_EQ(waiting.wait_for(Vyx::Testing::kBound), std::future_status::ready);
    const auto fullImages = waiting.get();
    ASSERT_TRUE(fullImages);
    EXPECT_TRUE(fullImages->IsSupported()) << "full images are always supported";
    EXPECT_TRUE(manager->Previews());
    EXPECT_TRUE(manager->LiveView());
}

TEST(SubscriptionManagerTest, DisconnectDropsTheSubscriptionsButCopiesStayUsable)
{
    ConnectedManager camera;
    // Taken before the disconnect: this shared pointer keeps the subscription alive after the
    // manager has let go of it.
    const auto kept = camera.manager->LiveView();
    camera.manager->OnCamDisconnect();
    EXPECT_FALSE(camera.manager->Previews());
    EXPECT_FALSE(camera.manager->LiveView());
    EXPECT_FALSE(camera.manager->FullImages());
    EXPECT_FALSE(kept->IsSubscribed());
    // The manager is still alive here, so the callback does reach it but finds no live view
    // subscription to update.
    camera.LiveViewState(Vyx::LiveView::kLiveViewState_Running);
    EXPECT_FALSE(kept->IsSubscribed()) << "a dropped subscription no longer follows the camera";
}

// The camera's notification threads may call the callback until the camera's close has joined
// them, which can be after the application destroyed its camera object and the manager with it.
TEST(SubscriptionManagerTest, CallbackDoesNothingOnceTheManagerHasGone)
{
    // Held by pointer so that the manager can be destroyed in the middle of the test.
    auto camera = std::make_unique<ConnectedManager>();
    const auto previews = camera->manager->Previews();
    // A copy, because the callback inside the struct is destroyed together with it.
    SubscriptionManager::SubscriptionCallback callback = camera->callback;
    // A weak pointer can tell whether the manager has gone without keeping it alive itself.
    std::weak_ptr<SubscriptionManager> watch = camera->manager;
    camera.reset();
    ASSERT_TRUE(watch.expired()) << "the callback must not keep the manager alive";

    const Reply reply = Confirmation(kOk, 0, 1, 1);
    // Both kinds of notification are sent, since they carry different arguments: a pointer to a
    // reply and a state value.
    callback(Vyx::kSubscription_ImageEnumeration, &reply);
    callback(Vyx::kSubscription_LiveViewState, Vyx::LiveView::kLiveViewState_Running);
    EXPECT_FALSE(previews->IsSubscribed());
}

TEST(SubscriptionManagerTest, CallbackRacingTheManagersEndIsSafe)
{
    // Where the reset falls among the calls is up to the scheduler, so repeated rounds try
    // different points. There is no expectation to check: the test passes when every round
    // finishes without a crash.
    for (int round = 0; round < 20; ++round) {
        auto camera = std::make_unique<ConnectedManager>();
        SubscriptionManager::SubscriptionCallback callback = camera->callback;
        std::thread notifier([&callback] {
            for (int i = 0; i < 50; ++i) {
                // Alternates the states, starting with Stopped at i = 0, so that successive calls
                // keep changing the flag while the manager exists.
                callback(Vyx::kSubscription_LiveViewState,
                         i % 2 ? Vyx::LiveView::kLiveViewState_Running : Vyx::LiveView::kLiveViewState_Stopped);
            }
        });
        // Drops the test's own reference while the notifier may be inside a call. The copied
        // callback lives on, so only the manager's lifetime is raced.
        camera.reset();
        // The thread refers to this round's callback by reference, so it must end before that goes
        // out of scope.
        notifier.join();
    }
}

} // namespace

