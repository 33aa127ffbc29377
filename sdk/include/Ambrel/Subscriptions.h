// The subscriptions of one open camera (previews of stored images, live view, full images) and the
// manager that builds them when the camera opens and forwards the camera's confirmations to them.
#pragma once

#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/Export.h"
#include "Ambrel/ImageObjects.h"
#include "Ambrel/ProtocolRecords.h"
#include "Ambrel/ValueRecords.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Ambrel {

// A subscription says whether the camera supports it and whether it is on. It never delivers data
// itself: the data arrive as notification events. The interfaces are not deleted through; their
// objects are shared through std::shared_ptr. Application threads call them; the subscribed flags
// also change on the library's notification threads when the camera confirms.
class AMBREL_API ISubscription {
public:
    virtual bool IsSupported() const = 0;
    virtual bool IsSubscribed() const = 0;
    // Throws SdkException (-1) when the camera does not support the subscription.
    virtual void Subscribe() = 0;
    virtual void Unsubscribe() = 0;

protected:
    ~ISubscription() = default;
};

// Previews of stored images pushed by the camera, in JPEG or RGB24.
class AMBREL_API IPreviewSubscription : public virtual ISubscription {
public:
    using ISubscription::Subscribe;
    // Stores the format, then subscribes.
    virtual void Subscribe(ImageFormat format) = 0;
    virtual std::vector<ImageFormat> ImageFormatsSupported() const = 0;
    virtual ImageFormat Format() const = 0;
    // Stores the format and sends the subscription again in its present on or off state; a format
    // other than JPEG or RGB24 throws std::runtime_error once it is stored.
    virtual void SetFormat(ImageFormat format) = 0;

protected:
    ~IPreviewSubscription() = default;
};

// The live view stream and its settings. The getters and setters ask the camera's live view and
// throw the SdkException of a failed call.
class AMBREL_API ILiveViewSubscription : public virtual ISubscription {
public:
    using ISubscription::Subscribe;
    virtual std::vector<ImageFormat> ImageFormatsSupported() const = 0;
    // Subscribes, then sets the format.
    virtual void Subscribe(ImageFormat format) = 0;
    virtual ImageFormat Format() const = 0;
    virtual ValueRect Crop() const = 0;
    virtual std::uint32_t PreferredMaxDimension() const = 0;
    virtual ValueArea FullImageSize() const = 0;
    virtual float Lightness() const = 0;
    virtual void SetFormat(ImageFormat format) = 0;
    virtual void SetCrop(const ValueRect& crop) = 0;
    // The crop of the whole image.
    virtual void ResetCrop() = 0;
    virtual void SetPreferredMaxDimension(std::uint32_t dimension) = 0;
    virtual void SetWhiteBalancePoint(const ValuePoint& point) = 0;
    virtual void SetLightness(float lightness) = 0;
    // What operator<< writes for the subscription.
    virtual std::string ToString() const = 0;

protected:
    ~ILiveViewSubscription() = default;
};

// Full images as they are captured (image receiving).
class AMBREL_API IFullImageSubscription : public virtual ISubscription {
protected:
    ~IFullImageSubscription() = default;
};

// The three subscriptions of one camera. Each getter waits (at most 1 s) until the camera's
// subscriptions are set up and returns a shared reference; empty when the camera is closed or the
// set-up did not finish in time. Any application thread.
class AMBREL_API ISubscriptionManager {
public:
    virtual std::shared_ptr<IPreviewSubscription> Previews() = 0;
    virtual std::shared_ptr<ILiveViewSubscription> LiveView() = 0;
    virtual std::shared_ptr<IFullImageSubscription> FullImages() = 0;

protected:
    ~ISubscriptionManager() = default;
};

// The common part of the three subscriptions. The flags are atomic: the camera's confirmations
// write them on notification threads while application threads read and write them.
class AMBREL_API Subscription : public virtual ISubscription {
public:
    bool IsSupported() const override;
    bool IsSubscribed() const override;
    void Subscribe() override;
    void Unsubscribe() override;

    // Learns from the camera whether it supports the subscription. Called once, when the camera's
    // subscriptions are set up.
    virtual void InitHook() = 0;
    // Asks the camera to switch the subscription on or off.
    virtual void SubscribeHook(bool on) = 0;

protected:
    explicit Subscription(int camId);
    virtual ~Subscription();

    std::atomic<bool> mSupported{false};
    int mCamId;
    std::atomic<bool> mSubscribed{false};
};

class AMBREL_API PreviewSubscriptionImpl : public virtual IPreviewSubscription, public Subscription {
public:
    // Channel-3 subscription option and the public format it stands for.
    using FormatMapping = std::pair<Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions, ImageFormat>;
    static const FormatMapping vyxToApiFormatMapping[2];

    explicit PreviewSubscriptionImpl(int camId);
    ~PreviewSubscriptionImpl() override;

    bool IsSupported() const override { return Subscription::IsSupported(); }
    bool IsSubscribed() const override { return Subscription::IsSubscribed(); }
    void Subscribe() override { Subscription::Subscribe(); }
    void Unsubscribe() override { Subscription::Unsubscribe(); }
    void Subscribe(ImageFormat format) override;
    std::vector<ImageFormat> ImageFormatsSupported() const override;
    ImageFormat Format() const override;
    void SetFormat(ImageFormat format) override;

    // Support from the camera's image-enumeration capabilities.
    void InitHook() override;
    // Sends the subscription with the option of the current format; the subscribed flag follows
    // the camera's confirmation.
    void SubscribeHook(bool on) override;

    // The camera confirmed a subscription: takes its format and flag when the reply reports
    // success. Throws std::runtime_error for an option the table does not know, before anything
    // changes. Returns the subscribed flag. The camera's notification thread.
    bool SubscriptionUpdated(const Vyx::ImageEnumeration::SetSubscriptionStruct& reply);
    // Support from a capabilities record (null: not supported).
    void ApplyCapabilities(const Vyx::ImageEnumeration::Capabilities* capabilities);

    // The table's rows; std::runtime_error "Invalid subscription option" / "Invalid api format".
    static ImageFormat GetFromVYXFormat(Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions option);
    static Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions GetFromApiFormat(ImageFormat format);

private:
    // Fixed once InitHook has run, before the manager hands the subscription out under its lock.
    std::vector<ImageFormat> mSupportedFormats;
    std::atomic<ImageFormat> mFormat{ImageFormat::Rgb24};
};

class AMBREL_API LiveViewSubscriptionImpl : public ILiveViewSubscription, public virtual Subscription {
public:
    explicit LiveViewSubscriptionImpl(int camId);
    ~LiveViewSubscriptionImpl() override;

    bool IsSupported() const override { return Subscription::IsSupported(); }
    bool IsSubscribed() const override { return Subscription::IsSubscribed(); }
    void Subscribe() override { Subscription::Subscribe(); }
    void Unsubscribe() override { Subscription::Unsubscribe(); }
    std::vector<ImageFormat> ImageFormatsSupported() const override;
    void Subscribe(ImageFormat format) override;
    ImageFormat Format() const override;
    ValueRect Crop() const override;
    std::uint32_t PreferredMaxDimension() const override;
    ValueArea FullImageSize() const override;
    float Lightness() const override;
    void SetFormat(ImageFormat format) override;
    void SetCrop(const ValueRect& crop) override;
    void ResetCrop() override;
    void SetPreferredMaxDimension(std::uint32_t dimension) override;
    void SetWhiteBalancePoint(const ValuePoint& point) override;
    void SetLightness(float lightness) override;
    std::string ToString() const override;

    // Support and formats from the camera's live view capabilities.
    void InitHook() override;
    // Starts or stops live view; the subscribed flag follows the camera's state.
    void SubscribeHook(bool on) override;

    // The camera's live view state changed: subscribed while it runs. Returns the flag. The
    // camera's notification thread.
    bool SubscriptionUpdated(Vyx::LiveView::EnumLiveViewState state);
    // Support and formats from a capabilities record (null: not supported).
    void ApplyCapabilities(const Vyx::LiveView::Capabilities* capabilities);

private:
    // Fixed once InitHook has run, before the manager hands the subscription out under its lock.
    std::vector<ImageFormat> mSupportedFormats;
};

class AMBREL_API FullImageSubscriptionImpl : public virtual IFullImageSubscription, public Subscription {
public:
    explicit FullImageSubscriptionImpl(int camId);
    ~FullImageSubscriptionImpl() override;

    bool IsSupported() const override { return Subscription::IsSupported(); }
    bool IsSubscribed() const override { return Subscription::IsSubscribed(); }
    void Subscribe() override { Subscription::Subscribe(); }
    void Unsubscribe() override { Subscription::Unsubscribe(); }

    // Always supported.
    void InitHook() override;
    // Switches image receiving; subscribed only when that succeeds.
    void SubscribeHook(bool on) override;
};

// The durations of the manager, with the product's defaults.
struct SubscriptionManagerSettings {
    // How long the getters wait for the subscriptions to be set up.
    std::chrono::milliseconds initWait{1000};
};

// Owns the camera's three subscriptions. Made once per open camera and held by std::shared_ptr;
// the camera's subscription callback holds only a weak reference, so a confirmation that arrives
// after the manager has gone does nothing.
class AMBREL_API SubscriptionManager : public ISubscriptionManager {
public:
    // The camera's subscription callback: the kind and its payload (the channel-3 confirmation for
    // kind 0, the live view state for kind 1).
    using SubscriptionPayload = AmbrelC::SubscriptionPayload;
    using SubscriptionCallback = AmbrelC::SubscriptionCallback;

    // Makes the manager of a camera and registers its callback with the camera (a failure to
    // register is ignored). The calling thread.
    static std::shared_ptr<SubscriptionManager> Create(int camId,
                                                       const SubscriptionManagerSettings& settings = {});
    ~SubscriptionManager();
    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    // The camera opened: builds new subscriptions, asks the camera what each supports (which may
    // wait for the camera; the manager's lock is not held meanwhile), then hands them to the
    // getters and wakes them. Called with the camera object's lock held.
    void OnCamConnect();
    // The camera closed: drops the subscriptions; holders of copies keep objects whose calls fail.
    void OnCamDisconnect();
    // Waits until the subscriptions are set up or the settings' init wait has passed.
    void WaitForInit();

    std::shared_ptr<IPreviewSubscription> Previews() override;
    std::shared_ptr<ILiveViewSubscription> LiveView() override;
    std::shared_ptr<IFullImageSubscription> FullImages() override;

    // The callback registered for the camera: forwards to the manager while it lives. Runs on the
    // camera's image-enumeration and live-view notification threads.
    static SubscriptionCallback CallbackFor(std::weak_ptr<SubscriptionManager> manager);
    // Hands a confirmation to the subscription it belongs to, under the manager's lock.
    void OnSubscriptionNotification(Vyx::CameraSubscriptionNotifications kind, SubscriptionPayload&& payload);

private:
    SubscriptionManager(int camId, const SubscriptionManagerSettings& settings);

    int mCamId;
    std::shared_ptr<PreviewSubscriptionImpl> mPreviews;
    std::shared_ptr<LiveViewSubscriptionImpl> mLiveView;
    std::shared_ptr<FullImageSubscriptionImpl> mFullImages;
    std::mutex mMutex;
    std::condition_variable mInitialised;
    bool mIsInitialised = false;
    SubscriptionManagerSettings mSettings;
};

// "LiveView Subscription:" and the format, crop, preferred maximum dimension and lightness, one
// line each; passes on what the getters throw.
AMBREL_API std::ostream& operator<<(std::ostream& stream, const ILiveViewSubscription& subscription);

} // namespace Ambrel
} // namespace Ovrel

// Returns 1; a symbol whose presence shows that the subscriptions are linked in.
AMBREL_API int subscriptionManagerTestDummy();
