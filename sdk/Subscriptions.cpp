// The subscriptions of one open camera and their manager.
#include "Ambrel/Subscriptions.h"

#include "Ambrel/AmbrelCImages.h"
#include "Ambrel/Exceptions.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

namespace Ovrel {
namespace Ambrel {

// ---- The common part ----

Subscription::Subscription(int camId) : mCamId(camId)
{
}

Subscription::~Subscription() = default;

// The flag is written by InitHook, so it reads as decided only after the manager has run the hooks
// in OnCamConnect.
bool Subscription::IsSupported() const
{
    return mSupported.load();
}

// For previews and live view this is what the camera last reported through SubscriptionUpdated,
// not what was last requested. Full images set it from the result of the request itself.
bool Subscription::IsSubscribed() const
{
    return mSubscribed.load();
}

// Template step shared by the three kinds: the checks live here and the actual request in the
// derived SubscribeHook. An unsupported subscription throws before anything is sent.
void Subscription::Subscribe()
{
    if (!mSupported.load()) {
        throw SdkException("This subscription is not supported in the camera", ErrorCode::InternalError);
    }
    if (mSubscribed.load()) {
        // Repeating a confirmed subscription succeeds silently and sends no second request.
        return;
    }
    SubscribeHook(true);
}

// Does nothing when not subscribed, so it needs no support check: an unsupported subscription
// cannot have passed Subscribe.
void Subscription::Unsubscribe()
{
    if (mSubscribed.load()) {
        SubscribeHook(false);
    }
}

// ---- Previews ----

const PreviewSubscriptionImpl::FormatMapping PreviewSubscriptionImpl::vyxToApiFormatMapping[2] = {
    {Vyx::ImageEnumerationProtocol::kSubscriptionOption_Jpeg, ImageFormat::Jpeg},
    {Vyx::ImageEnumerationProtocol::kSubscriptionOption_Rgb24, ImageFormat::Rgb24}};

PreviewSubscriptionImpl::PreviewSubscriptionImpl(int camId) : Subscription(camId)
{
}

PreviewSubscriptionImpl::~PreviewSubscriptionImpl() = default;

void PreviewSubscriptionImpl::Subscribe(ImageFormat format)
{
    // Stored before the base call because SubscribeHook takes the format to request from mFormat.
    mFormat.store(format);
    Subscription::Subscribe();
}

// Returns a copy; the list stays empty when the capabilities did not report support.
std::vector<ImageFormat> PreviewSubscriptionImpl::ImageFormatsSupported() const
{
    return mSupportedFormats;
}

ImageFormat PreviewSubscriptionImpl::Format() const
{
    return mFormat.load();
}

// Previews have no separate format request, so the present subscription state is sent again
// together with the new format. When not subscribed this sends kSubscription_None with the new
// option, which does not switch previews on.
void PreviewSubscriptionImpl::SetFormat(ImageFormat format)
{
    mFormat.store(format);
    SubscribeHook(IsSubscribed());
}

void PreviewSubscriptionImpl::InitHook()
{
    const AmbrelC::ImageEnumCapabilitiesResult result = AmbrelC::GetImageEnumCapabilities(mCamId);
    // A failed query and a successful one without capabilities are treated alike: both lead to a
    // null pointer below and so to "not supported".
    const bool usable = result.code == ErrorCode::Success && result.capabilities.has_value();
    // The pointer refers into the local result, so ApplyCapabilities may use it only during the
    // call and must not keep it.
    ApplyCapabilities(usable ? &*result.capabilities : nullptr);
}

void PreviewSubscriptionImpl::ApplyCapabilities(const Vyx::ImageEnumeration::Capabilities* capabilities)
{
    // Bit 0 of the flags decides support, whatever the other bits say: flags 0x3 give true, flags
    // 0x2 give false, and null gives false without being dereferenced.
    mSupported.store(capabilities != nullptr && (capabilities->GetFlags() & 0x1u) != 0);
    if (!mSupported.load()) {
        return;
    }
    // Both formats are offered as soon as the bit is set; they are the two that the mapping table
    // can translate.
    mSupportedFormats = {ImageFormat::Jpeg, ImageFormat::Rgb24};
    mFormat.store(ImageFormat::Rgb24);
}

// Sends a request only. mSubscribed stays as it is until the camera's reply reaches
// SubscriptionUpdated through the manager. A format outside the mapping table, such as Auto,
// throws while the arguments are evaluated, so nothing is sent.
void PreviewSubscriptionImpl::SubscribeHook(bool on)
{
    AmbrelC::SetImageEnumerationSubscriptions(mCamId,
                                              on ? Vyx::ImageEnumerationProtocol::kSubscription_PreviewImages
                                                 : Vyx::ImageEnumerationProtocol::kSubscription_None,
                                              GetFromApiFormat(mFormat.load()));
}

// Takes over the state the camera confirms and returns the resulting subscription state. The
// manager calls it with its lock held.
bool PreviewSubscriptionImpl::SubscriptionUpdated(const Vyx::ImageEnumeration::SetSubscriptionStruct& reply)
{
    // A rejected request changed nothing in the camera, so the former format and state are kept.
    if (reply.m_status != Vyx::ImageEnumerationProtocol::kStatus_Success || reply.m_localErrorBits != 0) {
        return mSubscribed.load();
    }
    // Converted before either member is written: an option missing from the table throws here and
    // leaves format and state as they were.
    const ImageFormat format = GetFromVYXFormat(
        static_cast<Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions>(reply.GetSubscriptionOptions()));
    mFormat.store(format);
    // The other subscription flags are masked out, so a reply carrying only those reads as not
    // subscribed to previews.
    mSubscribed.store((reply.GetSubscriptionFlags() & Vyx::ImageEnumerationProtocol::kSubscription_PreviewImages) != 0);
    return mSubscribed.load();
}

// Linear search of the two-row table, the inverse of GetFromApiFormat; both directions share the
// rows, so a new format needs one new row.
ImageFormat PreviewSubscriptionImpl::GetFromVYXFormat(Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions option)
{
    for (const FormatMapping& row : vyxToApiFormatMapping) {
        if (row.first == option) {
            return row.second;
        }
    }
    throw std::runtime_error("Invalid subscription option");
}

Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions PreviewSubscriptionImpl::GetFromApiFormat(ImageFormat format)
{
    for (const FormatMapping& row : vyxToApiFormatMapping) {
        if (row.second == format) {
            return row.first;
        }
    }
    throw std::runtime_error("Invalid api format");
}

// ---- Live view ----

LiveViewSubscriptionImpl::LiveViewSubscriptionImpl(int camId) : Subscription(camId)
{
}

LiveViewSubscriptionImpl::~LiveViewSubscriptionImpl() = default;

std::vector<ImageFormat> LiveViewSubscriptionImpl::ImageFormatsSupported() const
{
    return mSupportedFormats;
}

// Live view is switched on first and the format set afterwards. An unsupported camera throws
// before the format is touched, and when live view already runs the base call returns quietly, so
// the new format is still applied.
void LiveViewSubscriptionImpl::Subscribe(ImageFormat format)
{
    Subscription::Subscribe();
    SetFormat(format);
}

// Unlike the preview format, nothing is cached: each live view getter asks the camera and turns an
// error code into an exception, so it can throw when the camera has gone.
ImageFormat LiveViewSubscriptionImpl::Format() const
{
    ImageFormat format = ImageFormat::None;
    throwIfError(AmbrelC::GetLiveViewFormat(mCamId, format));
    return format;
}

ValueRect LiveViewSubscriptionImpl::Crop() const
{
    ValueRect crop{};
    throwIfError(AmbrelC::GetLiveViewCrop(mCamId, crop));
    return crop;
}

std::uint32_t LiveViewSubscriptionImpl::PreferredMaxDimension() const
{
    unsigned dimension = 0;
    throwIfError(AmbrelC::GetLiveViewPreferredMaxDimension(mCamId, dimension));
    return dimension;
}

ValueArea LiveViewSubscriptionImpl::FullImageSize() const
{
    unsigned width = 0;
    unsigned height = 0;
    throwIfError(AmbrelC::GetLiveViewFullImageSize(mCamId, &width, &height));
    ValueArea size;
    // The C-level call reports unsigned sizes while ValueArea holds signed 32-bit ones, hence the
    // explicit casts.
    size.width = static_cast<std::int32_t>(width);
    size.height = static_cast<std::int32_t>(height);
    return size;
}

float LiveViewSubscriptionImpl::Lightness() const
{
    float lightness = 0.0f;
    throwIfError(AmbrelC::GetLiveViewLightness(mCamId, lightness));
    return lightness;
}

void LiveViewSubscriptionImpl::SetFormat(ImageFormat format)
{
    throwIfError(AmbrelC::SetLiveViewFormat(mCamId, format));
}

void LiveViewSubscriptionImpl::SetCrop(const ValueRect& crop)
{
    throwIfError(AmbrelC::SetLiveViewCrop(mCamId, crop));
}

// The full size is asked from the camera each time rather than remembered. An image of 6000 by
// 4000 gives a crop area of 6000 by 4000; if the size query throws, the crop is left alone.
void LiveViewSubscriptionImpl::ResetCrop()
{
    const ValueArea size = FullImageSize();
    ValueRect crop;
    crop.area = size;
    SetCrop(crop);
}

void LiveViewSubscriptionImpl::SetPreferredMaxDimension(std::uint32_t dimension)
{
    throwIfError(AmbrelC::SetLiveViewPreferredMaxDimension(mCamId, dimension));
}

void LiveViewSubscriptionImpl::SetWhiteBalancePoint(const ValuePoint& point)
{
    throwIfError(AmbrelC::SetLiveViewWhiteBalancePoint(mCamId, point));
}

void LiveViewSubscriptionImpl::SetLightness(float lightness)
{
    throwIfError(AmbrelC::SetLiveViewLightness(mCamId, lightness));
}

// Goes through the stream operator, so it queries the camera for each value and throws if one of
// those queries fails.
std::string LiveViewSubscriptionImpl::ToString() const
{
    std::ostringstream text;
    text << *this;
    return text.str();
}

void LiveViewSubscriptionImpl::InitHook()
{
    const AmbrelC::LiveViewCapabilitiesResult result = AmbrelC::GetLiveViewCapabilities(mCamId);
    const bool usable = result.code == ErrorCode::Success && result.capabilities.has_value();
    // As with the previews, null stands for a failed or empty answer and the pointer is valid only
    // for this call.
    ApplyCapabilities(usable ? &*result.capabilities : nullptr);
}

void LiveViewSubscriptionImpl::ApplyCapabilities(const Vyx::LiveView::Capabilities* capabilities)
{
    if (capabilities == nullptr) {
        mSupported.store(false);
        return;
    }
    mSupported.store(true);
    // Cleared first so that applying capabilities again does not list a format twice.
    mSupportedFormats.clear();
    if ((capabilities->m_formatMask & 0x1u) != 0) {
        mSupportedFormats.push_back(ImageFormat::Rgb24);
    }
    if ((capabilities->m_formatMask & Vyx::LiveView::Capabilities::kFormatMask_Compressed) != 0) {
        mSupportedFormats.push_back(ImageFormat::Jpeg);
    }
    // Auto depends on its own flag, not on the mask: a mask of 0x1 with this flag set gives Rgb24
    // and Auto in that order.
    if (capabilities->m_compressedFormatSupported) {
        mSupportedFormats.push_back(ImageFormat::Auto);
    }
}

// Only asks for the change; mSubscribed follows when the camera reports its live view state.
void LiveViewSubscriptionImpl::SubscribeHook(bool on)
{
    if (on) {
        AmbrelC::EnableLiveView(mCamId);
    } else {
        AmbrelC::DisableLiveView(mCamId);
    }
}

bool LiveViewSubscriptionImpl::SubscriptionUpdated(Vyx::LiveView::EnumLiveViewState state)
{
    // Running is the sole state that counts as subscribed, so every other reported state reads as
    // not subscribed.
    mSubscribed.store(state == Vyx::LiveView::kLiveViewState_Running);
    return mSubscribed.load();
}

std::ostream& operator<<(std::ostream& stream, const ILiveViewSubscription& subscription)
{
    // Written as each getter answers, so a getter that throws leaves the lines before it written.
    stream << "LiveView Subscription:\n * Format:\t" << FormatStr(subscription.Format());
    const ValueRect crop = subscription.Crop();
    stream << "\n * Crop:\t( (" << crop.point.x << ", " << crop.point.y << ") , (" << crop.area.width << ", "
           << crop.area.height << ") )\n";
    stream << " * Pref. max dim.:\t" << subscription.PreferredMaxDimension();
    stream << "\n * Lightness:\t" << static_cast<double>(subscription.Lightness());
    return stream;
}

// ---- Full images ----

FullImageSubscriptionImpl::FullImageSubscriptionImpl(int camId) : Subscription(camId)
{
}

FullImageSubscriptionImpl::~FullImageSubscriptionImpl() = default;

// Support is taken for granted without asking the camera.
void FullImageSubscriptionImpl::InitHook()
{
    mSupported.store(true);
}

// The manager handles no notification for full images, so the result of the call decides the flag.
// On failure the former state stays.
void FullImageSubscriptionImpl::SubscribeHook(bool on)
{
    if (AmbrelC::EnableImageReceiving(mCamId, on) == ErrorCode::Success) {
        mSubscribed.store(on);
    }
}

// ---- The manager ----

SubscriptionManager::SubscriptionManager(int camId, const SubscriptionManagerSettings& settings)
    : mCamId(camId), mSettings(settings)
{
}

SubscriptionManager::~SubscriptionManager() = default;

std::shared_ptr<SubscriptionManager> SubscriptionManager::Create(int camId, const SubscriptionManagerSettings& settings)
{
    // The shared pointer has to exist before the callback is made, since CallbackFor keeps a weak
    // reference to it.
    std::shared_ptr<SubscriptionManager> manager(new SubscriptionManager(camId, settings));
    // Without an open camera there is nothing to confirm; the manager works all the same.
    AmbrelC::SetSubscriptionNotificationCallback(camId, CallbackFor(manager));
    return manager;
}

void SubscriptionManager::OnCamConnect()
{
    // The hooks ask the camera, taking its agents' locks, while the camera's notification threads
    // call the callback, which takes the manager's lock, from under those same agents' locks.
    // Holding the manager's lock around the hooks would close that circle, so the new
    // subscriptions are set up first, while nobody else can see them, and only then handed over.
    auto previews = std::make_shared<PreviewSubscriptionImpl>(mCamId);
    auto liveView = std::make_shared<LiveViewSubscriptionImpl>(mCamId);
    auto fullImages = std::make_shared<FullImageSubscriptionImpl>(mCamId);
    previews->InitHook();
    liveView->InitHook();
    fullImages->InitHook();

    // From here on the three pointers and the flag change together, so a getter or a notification
    // sees either the old set or the complete new one.
    std::lock_guard<std::mutex> lock(mMutex);
    mPreviews = std::move(previews);
    mLiveView = std::move(liveView);
    mFullImages = std::move(fullImages);
    mIsInitialised = true;
    mInitialised.notify_one();
}

// Drops the manager's references only: a subscription that a caller still holds lives on. Clearing
// the flag makes later getters wait for the next connection.
void SubscriptionManager::OnCamDisconnect()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mIsInitialised = false;
    mPreviews.reset();
    mLiveView.reset();
    mFullImages.reset();
}

// Waits at most initWait for OnCamConnect and returns at once when it has already run. The
// predicate absorbs spurious wake-ups. A timeout is not reported; the getters then return whatever
// pointer is there, possibly null. It locks mMutex itself, so callers must not hold it.
void SubscriptionManager::WaitForInit()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mInitialised.wait_for(lock, mSettings.initWait, [this] { return mIsInitialised; });
}

std::shared_ptr<IPreviewSubscription> SubscriptionManager::Previews()
{
    WaitForInit();
    // Locked anew, because WaitForInit has released the mutex; a disconnection in between simply
    // yields null.
    std::lock_guard<std::mutex> lock(mMutex);
    return mPreviews;
}

std::shared_ptr<ILiveViewSubscription> SubscriptionManager::LiveView()
{
    WaitForInit();
    std::lock_guard<std::mutex> lock(mMutex);
    return mLiveView;
}

std::shared_ptr<IFullImageSubscription> SubscriptionManager::FullImages()
{
    WaitForInit();
    std::lock_guard<std::mutex> lock(mMutex);
    return mFullImages;
}

// The callback holds the manager weakly, so registering it does not keep the manager alive. Once
// locked, the reference protects the manager until the notification has been handled; after its
// destruction notifications are dropped.
SubscriptionManager::SubscriptionCallback SubscriptionManager::CallbackFor(std::weak_ptr<SubscriptionManager> manager)
{
    return [manager](Vyx::CameraSubscriptionNotifications kind, SubscriptionPayload&& payload) {
        if (std::shared_ptr<SubscriptionManager> alive = manager.lock()) {
            alive->OnSubscriptionNotification(kind, std::move(payload));
        }
    };
}

void SubscriptionManager::OnSubscriptionNotification(Vyx::CameraSubscriptionNotifications kind,
                                                     SubscriptionPayload&& payload)
{
    std::lock_guard<std::mutex> lock(mMutex);
    switch (kind) {
    case Vyx::kSubscription_ImageEnumeration: {
        const Vyx::ImageEnumeration::SetSubscriptionStruct* reply =
            std::get<const Vyx::ImageEnumeration::SetSubscriptionStruct*>(payload);
        // The pointer is null before the first connection and after a disconnection, when a late
        // reply has nothing to update.
        if (mPreviews && reply != nullptr) {
            mPreviews->SubscriptionUpdated(*reply);
        }
        break;
    }
    case Vyx::kSubscription_LiveViewState:
        if (mLiveView) {
            mLiveView->SubscriptionUpdated(std::get<const Vyx::LiveView::EnumLiveViewState>(payload));
        }
        break;
    default:
        break;
    }
}

} // namespace Ambrel
} // namespace Ovrel

int subscriptionManagerTestDummy()
{
    return 1;
}
