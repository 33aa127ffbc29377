// The adapter's live view: switching it on and off, its settings read from and written into the
// live-view agent's configuration record, its capabilities, and the frame receiver that validates
// each frame, feeds its figures to the automatic format control and posts it.
#include "VyxLibTransport.h"

#include "LiveViewFrameDelivery.h"
#include "Sdk.h"
#include "VyxLibTransportGuarded.h"
#include "VyxLibTypeConverter.h"

#include "Ambrel/NotificationEvent.h"

#include "OvrelUniversalString.h"
#include "VyxLiveViewImage.h"

#include <utility>

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::ImageFormat;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Vyx::LiveView::Configuration;
using Ovrel::Vyx::LiveView::LiveViewImage;

namespace {

// The configuration's format codes that the public formats stand for.
constexpr std::uint32_t kFormatCodeRgb24 = 1;
constexpr std::uint32_t kFormatCodeCompressed = 0x10000;

// Frame errors are only traced, not recorded as a last error, because no application call is
// waiting for the outcome of a frame.
void TraceFrameError(int camId, const Ovrel::Universal::UniversalError& error)
{
    const Ovrel::Universal::STR_NoThrow<char> text = Ovrel::Universal::ToUtf8String(error.GetText(true));
    ovrel_ambrel_trace(1, "Camera %i VYX LiveView image threw exception: %s\n", camId, text.CStr());
}

} // namespace

// Hands out one mutex per camera object, created on first use. The key is the camera and not its
// id, so a camera object opened later under the same id gets a mutex of its own. The table's mutex
// covers only the lookup and is released before the caller locks the returned one.
std::shared_ptr<std::mutex> VyxLibTransport::LiveViewConfigurationLock(const CameraPtr& camera)
{
    std::lock_guard<std::mutex> lock(mLiveViewLocksMutex);
    // Entries of cameras that are gone are dropped on the way, so the table holds the live ones.
    for (auto it = mLiveViewLocks.begin(); it != mLiveViewLocks.end();) {
        // erase already yields the next entry, so only the other branch advances the iterator.
        if (it->first.expired())
            it = mLiveViewLocks.erase(it);
        else
            ++it;
    }
    // Indexing adds an empty slot for a camera seen for the first time, which is filled just
    // below. Later calls find the same mutex, and that is what makes the setters exclude each
    // other.
    std::shared_ptr<std::mutex>& slot = mLiveViewLocks[camera];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    // Returned as a shared pointer, so the mutex stays alive for its holder even if its table
    // entry is erased meanwhile.
    return slot;
}

// The common path of the setters that alter fields of the record. The change callback touches only
// its own fields, and the others are written back as they were read.
ErrorCode VyxLibTransport::ChangeLiveViewConfiguration(int camId, const char* errorText, const char* internalText,
                                                       const std::function<void(Configuration&)>& change)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    // Read, change and write as one step per camera, so that two setters on two threads never
    // write back a record that lacks the other's change.
    const std::shared_ptr<std::mutex> configurationLock = LiveViewConfigurationLock(camera);
    // Declared after the camera and the mutex pointer, so it is destroyed first: the mutex is
    // unlocked before the last reference to it can go.
    std::lock_guard<std::mutex> lock(*configurationLock);
    // If the read or the change throws, the write below is not reached and the camera keeps its
    // old record.
    return GuardedSection(errorText, internalText, [&] {
        Configuration configuration = camera->GetLiveViewConfiguration();
        change(configuration);
        camera->SetLiveViewConfiguration(configuration);
        return ErrorCode::Success;
    });
}

// The common path of the getters. It does a single read and writes nothing back, so it does not
// take the per-camera lock. The callback's code becomes the result, which lets a getter refuse a
// value it cannot express.
ErrorCode VyxLibTransport::ReadLiveViewConfiguration(int camId, const char* errorText, const char* internalText,
                                                     const std::function<ErrorCode(const Configuration&)>& read)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    return GuardedSection(errorText, internalText, [&] { return read(camera->GetLiveViewConfiguration()); });
}

// Starting is guarded and answers with a code; stopping can throw to the caller. Code that calls
// this with enable false has to be ready for library exceptions.
ErrorCode VyxLibTransport::EnableLiveView(int camId, bool enable)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    if (!enable) {
        // Unguarded: the agent swallows its stop request's errors, whatever else comes is the caller's.
        camera->StopLiveView();
        return ErrorCode::Success;
    }
    return GuardedSection("Error while changing LiveView state", "Internal error while changing LiveView state", [&] {
        camera->StartLiveView();
        return ErrorCode::Success;
    });
}

// When the lookup fails, the code says so and the capabilities stay as constructed, so check the
// code before using them. A library exception leaves the method without a result.
Ovrel::AmbrelC::LiveViewCapabilitiesResult VyxLibTransport::GetLiveViewCapabilities(int camId)
{
    Ovrel::AmbrelC::LiveViewCapabilitiesResult result;
    CameraPtr camera;
    result.code = GetCamera(camId, camera);
    if (result.code == ErrorCode::Success)
        result.capabilities = camera->GetLiveViewCapabilities(); // unguarded: the caller translates
    return result;
}

ErrorCode VyxLibTransport::GetLiveViewFormat(int camId, ImageFormat& format)
{
    return ReadLiveViewConfiguration(
        camId, "Error while getting liveview configuration", "Internal error while getting liveview configuration",
        [&](const Configuration& configuration) {
            // The automatic flag outranks the stored format code: while it is set, the answer is
            // Auto whatever code the record holds.
            if (configuration.m_autoFormat) {
                format = ImageFormat::Auto;
                return ErrorCode::Success;
            }
            switch (configuration.m_format) {
            case kFormatCodeCompressed:
                format = ImageFormat::Jpeg;
                return ErrorCode::Success;
            case kFormatCodeRgb24:
                format = ImageFormat::Rgb24;
                return ErrorCode::Success;
            // These codes are accepted but have no public counterpart, so the answer is None with
            // Success. A code such as 3 goes to the default branch instead, which returns
            // InternalError and leaves the caller's format as it was.
            case 0:
            case 2:
            case 4:
                ovrel_ambrel_trace(2, "Incoming LiveView format not supported in SDK\n");
                format = ImageFormat::None;
                return ErrorCode::Success;
            default:
                return AmbrelError::Error(ErrorCode::InternalError, "Unsupported LiveView image format!",
                                          "GetLiveViewFormat");
            }
        });
}

// Does not go through ChangeLiveViewConfiguration because a format change also switches the
// automatic control, which is a camera call of its own. The record is read first for every
// requested format, so a failing read also stops a change to Auto.
ErrorCode VyxLibTransport::SetLiveViewFormat(int camId, ImageFormat format)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    // This is the mutex that ChangeLiveViewConfiguration takes, so a format change cannot
    // interleave with a crop or lightness change. It is not recursive: calling that method from
    // here would lock it twice on one thread.
    const std::shared_ptr<std::mutex> configurationLock = LiveViewConfigurationLock(camera);
    std::lock_guard<std::mutex> lock(*configurationLock);
    Configuration configuration;
    const ErrorCode read = GuardedSection("Error while getting LiveView configuration",
                                          "Internal error while getting LiveView configuration", [&] {
                                              configuration = camera->GetLiveViewConfiguration();
                                              return ErrorCode::Success;
                                          });
    if (read != ErrorCode::Success)
        return read;
    switch (format) {
    case ImageFormat::Rgb24:
    case ImageFormat::Jpeg:
        // Only the format code changes; crop, dimension and lightness go back as read. Asking for
        // Jpeg puts 0x10000 into the record, the code that GetLiveViewFormat turns back into Jpeg.
        configuration.m_format = format == ImageFormat::Rgb24 ? kFormatCodeRgb24 : kFormatCodeCompressed;
        return GuardedSection("Error while setting liveview configuration",
                              "Internal error while setting liveview configuration", [&] {
                                  // The automatic control goes off before the chosen format is
                                  // written. If this call throws, the format is not sent; if the
                                  // write throws, the control stays off, since nothing switches it
                                  // back on.
                                  camera->SetLiveViewAutoFormat(false);
                                  camera->SetLiveViewConfiguration(configuration);
                                  return ErrorCode::Success;
                              });
    case ImageFormat::Auto:
        try {
            // Auto needs only this switch; the record read above is not written back. Unlike a
            // guarded section, this try handles ModuleError alone, and any other library error
            // goes on to the caller.
            camera->SetLiveViewAutoFormat(true);
        } catch (const Ovrel::Universal::ModuleError& error) {
            // A camera whose protocol lacks the feature gives its own code here.
            return HandleModuleError(error, "Auto format not supported.");
        }
        return ErrorCode::Success;
    default:
        // Reached by None and any other value without a case above. The record has been read by
        // now, but nothing is written.
        ovrel_ambrel_trace(2, "Cannot convert SDK LiveView image format to vyx image format");
        return AmbrelError::Error(ErrorCode::InternalError, "Subsystem cannot support the chosen LiveView format",
                                  "SetLiveViewFormat");
    }
}

ErrorCode VyxLibTransport::GetLiveViewCrop(int camId, Ovrel::Ambrel::ValueRect& crop)
{
    return ReadLiveViewConfiguration(camId, "Error while getting LiveView crop",
                                     "Internal error while getting LiveView crop", [&](const Configuration& c) {
                                         // The record keeps the crop as four separate unsigned
                                         // fields, which are gathered into a rectangle for the
                                         // converter. The caller's crop is assigned only after the
                                         // read has succeeded.
                                         crop = VyxLibTypeConverter::ToValueRect(Ovrel::Vyx::VyxRect<unsigned>{
                                             c.m_cropX, c.m_cropY, c.m_cropWidth, c.m_cropHeight});
                                         return ErrorCode::Success;
                                     });
}

ErrorCode VyxLibTransport::SetLiveViewCrop(int camId, const Ovrel::Ambrel::ValueRect& crop)
{
    // Converted once, before the lookup and outside the guarded section; the callback below only
    // copies the finished numbers.
    const Ovrel::Vyx::VyxRect<int> rect = VyxLibTypeConverter::ToVyxRect(crop);
    return ChangeLiveViewConfiguration(camId, "Error while changing LiveView crop",
                                       "Internal error while changing LiveView crop", [&](Configuration& c) {
                                           // All four fields change before the single write, so
                                           // the camera is not sent a mixture of the old rectangle
                                           // and the new one.
                                           c.m_cropX = static_cast<std::uint32_t>(rect.x);
                                           c.m_cropY = static_cast<std::uint32_t>(rect.y);
                                           c.m_cropWidth = static_cast<std::uint32_t>(rect.width);
                                           c.m_cropHeight = static_cast<std::uint32_t>(rect.height);
                                       });
}

ErrorCode VyxLibTransport::GetLiveViewPreferredMaxDimension(int camId, unsigned& dimension)
{
    return ReadLiveViewConfiguration(camId, "Error while getting LiveView max dimension",
                                     "Internal error while getting LiveView max dimension",
                                     [&](const Configuration& c) {
                                         // Assigned only after a successful read; on an error code
                                         // the caller's variable keeps its former value.
                                         dimension = c.m_preferredMaxDimension;
                                         return ErrorCode::Success;
                                     });
}

ErrorCode VyxLibTransport::SetLiveViewPreferredMaxDimension(int camId, unsigned dimension)
{
    // Going through the shared read, change and write keeps a crop or lightness set on another
    // thread from being lost.
    return ChangeLiveViewConfiguration(camId, "Error while changing LiveView max dimension",
                                       "Internal error while changing LiveView max dimension",
                                       [&](Configuration& c) { c.m_preferredMaxDimension = dimension; });
}

ErrorCode VyxLibTransport::GetLiveViewLightness(int camId, float& lightness)
{
    return ReadLiveViewConfiguration(camId, "Error while getting LiveView lightness",
                                     "Internal error while getting LiveView lightness", [&](const Configuration& c) {
                                         lightness = c.m_lightness;
                                         return ErrorCode::Success;
                                     });
}

ErrorCode VyxLibTransport::SetLiveViewLightness(int camId, float lightness)
{
    // The value enters the record as given, without scaling or rounding, and GetLiveViewLightness
    // hands the record's value back the same way.
    return ChangeLiveViewConfiguration(camId, "Error while changing LiveView lightness",
                                       "Internal error while changing LiveView lightness",
                                       [&](Configuration& c) { c.m_lightness = lightness; });
}

// The size is that of the source area in the capabilities, not of the crop or the preferred
// dimension in the configuration. Either pointer may be null when the caller wants just one
// figure.
ErrorCode VyxLibTransport::GetLiveViewFullImageSize(int camId, unsigned* width, unsigned* height)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    return GuardedSection("Error while getting LiveView full image dimensions",
                          "Internal error while getting LiveView full image dimensions", [&] {
                              // Fetched once, so width and height come from the same answer.
                              const Ovrel::Vyx::LiveView::Capabilities capabilities = camera->GetLiveViewCapabilities();
                              if (width != nullptr)
                                  *width = capabilities.m_sourceAreaWidth;
                              if (height != nullptr)
                                  *height = capabilities.m_sourceAreaHeight;
                              return ErrorCode::Success;
                          });
}

ErrorCode VyxLibTransport::SetLiveViewWhiteBalancePoint(int camId, const Ovrel::Ambrel::ValuePoint& point)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    return GuardedSection("Error while setting LiveView white balance point",
                          "Internal error while setting LiveView white balance point", [&] {
                              // The question is asked inside the guarded section, so an exception
                              // from it becomes a code as well. An unsupported camera is refused
                              // before anything is sent.
                              if (!camera->IsLiveViewWhiteBalancePointSupported())
                                  return AmbrelError::Error(ErrorCode::InternalError,
                                                            "Setting while balance point is not supported on this camera",
                                                            "SetLiveViewWhiteBalancePoint");
                              // The public point is first turned into the library's signed
                              // coordinates; the wire record takes unsigned ones, hence the casts
                              // below.
                              const Ovrel::Vyx::VyxPoint<int> vyx = VyxLibTypeConverter::ToVyxPoint(point);
                              Ovrel::Vyx::LiveView::WhiteBalancePoint wire;
                              wire.m_x = static_cast<std::uint32_t>(vyx.x);
                              wire.m_y = static_cast<std::uint32_t>(vyx.y);
                              camera->SetLiveViewWhiteBalancePoint(wire);
                              return ErrorCode::Success;
                          });
}

// Ties a frame to this adapter: Deliver does the checking and posting, and the callback passes the
// frame's figures to the camera. Without an Sdk there is no list to post to, so the frame is
// dropped before it is examined.
void VyxLibTransport::LiveViewImageArrivesFromVyx(int camId, Ovrel::Vyx::ImageReceivePackage& package)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "LiveViewImageArrivesFromVyx: Sdk not open - ignoring notification\n");
        return;
    }
    LiveViewFrames::Deliver(
        camId, package,
        [this, camId](std::uint32_t statistic, std::uint32_t sizeBeyondHeader, std::uint32_t imageSize, bool compressed) {
            // The adapter's own lookup: a background error stays for the application's next call.
            CameraPtr camera;
            // If the camera can no longer be found, only the figures are lost. The callback
            // returns normally and Deliver still posts the frame.
            if (GetCameraForAdapter(camId, camera) == ErrorCode::Success)
                camera->LiveViewImageArrived(statistic, sizeBeyondHeader, imageSize, compressed);
        },
        sdk->GetNotificationList());
}

// A frame passes three stages: validation, which can reject it; the feed to the format control,
// whose library errors are only traced; and the posting. The two try blocks are separate so that a
// failing control does not cost the application a valid frame.
void LiveViewFrames::Deliver(int camId, Ovrel::Vyx::ImageReceivePackage& package, const Feed& feed,
                             Ovrel::AmbrelC::NotificationList& list)
{
    // Owns the image until the release in the last statement, so a return or an exception before
    // that frees it.
    std::unique_ptr<LiveViewImage> image;
    try {
        // The construction validates the container; a frame that is not one is dropped.
        image.reset(new LiveViewImage(package));
    } catch (const Ovrel::Universal::UniversalError& error) {
        TraceFrameError(camId, error);
        return;
    }
    // Has to come before the posting, because the image is given away there and its figures can no
    // longer be read through this pointer. Only library errors are caught; another exception
    // leaves the function and the frame is not posted.
    try {
        std::uint32_t statistic = 0;
        // Validity and compression together decide about the feed. A compressed frame with a
        // statistic is fed and one without is skipped, while an uncompressed frame is fed either
        // way. All of them are posted.
        const bool statisticValid = image->GetCompressionStatistic(statistic);
        const bool compressed = image->IsCompressed();
        // A compressed frame tells the control nothing without its statistic.
        if (statisticValid || !compressed)
            feed(statistic, image->GetSizeBeyondHeader(), image->GetImageSize(), compressed);
    } catch (const Ovrel::Universal::UniversalError& error) {
        // The control failed to adapt (a refused format or quality change, say); the frame itself
        // passed its validation and still reaches the application.
        TraceFrameError(camId, error);
    }
    // The event takes the image over, also when making the event fails.
    list.Notify(NotificationEvent::CreateImageEvent(EventType::CameraNewLiveViewImage, camId, image.release()));
}
