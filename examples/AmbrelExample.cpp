// The SDK's main job from an application's side, through the class interface and the installed
// headers alone: list cameras, open a network camera, show and change a property, capture and save
// an image, watch a few live view frames, and close again.
//
//     ambrel-example ADDRESS CODE OUTPUT-FOLDER [LIVE-VIEW-FRAMES]
//
// ADDRESS is the camera's dotted IPv4 address and CODE its authentication code. The captured image
// is saved in OUTPUT-FOLDER under the camera's file name reduced to its last component. Every event
// waited for is printed; errors and warnings of the SDK go to stderr. Exit status: 0 when every step
// worked, 1 when a step failed, 2 for wrong arguments, 3 when an awaited event did not come in time.
#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/Camera.h"
#include "Ambrel/EventType.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/ImageObjects.h"
#include "Ambrel/Listener.h"
#include "Ambrel/NotificationEvent.h"
#include "Ambrel/PropertyValue.h"
#include "Ambrel/Subscriptions.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Ovrel;

// How long one awaited event may take: generous, since a capture of a few MB or a camera that
// starts live view may take a moment on a busy machine.
constexpr std::chrono::milliseconds kEventBound{15000};
constexpr int kConnectTimeoutSeconds = 5;
constexpr unsigned kDefaultLiveViewFrames = 5;
constexpr unsigned kMaxLiveViewFrames = 1000;

// A step that did not work: its text goes to stderr and the program exits with the status.
struct StepFailed {
    int status;
    std::string text;
};

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kTimedOut = 3;

using EventPtr = std::shared_ptr<const Ambrel::INotificationEvent>;

// Waits for the first event of the kind (compared by identity) that matches, printing every event
// that arrives meanwhile; a time-out is a failed step.
EventPtr WaitFor(Ambrel::Listener& listener, const Ambrel::BaseEventType& kind, const char* what,
                 bool (*matches)(const Ambrel::INotificationEvent&, unsigned) = nullptr, unsigned argument = 0)
{
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw StepFailed{kTimedOut, std::string("no ") + what + " within " + std::to_string(kEventBound.count()) + " ms"};
        // 0 would mean "without limit": wait at least 1 ms.
        EventPtr event = listener.WaitForNotification(unsigned(std::max<long long>(left.count(), 1)));
        if (!event)
            continue;
        std::cout << "  event: " << event->ToString() << "\n";
        if (event->Type() == kind && (matches == nullptr || matches(*event, argument)))
            return event;
    }
}

bool IsProperty(const Ambrel::INotificationEvent& event, unsigned propertyId)
{
    return event.PropertyId() == propertyId;
}

void PrintCameraList(const char* when)
{
    const std::vector<Ambrel::CameraListElement> cameras = Ambrel::Camera::AvailableCameras();
    std::cout << "Cameras " << when << ": " << cameras.size() << "\n";
    for (const Ambrel::CameraListElement& camera : cameras)
        std::cout << "  " << camera << "\n";
}

// The specifications of the visible properties, printed. A property whose value the public
// interface cannot represent is reported and left out; the others are still shown.
using Specifications = std::vector<std::pair<unsigned, Ambrel::PropertySpecification>>;

Specifications ReadSpecifications(const Ambrel::Camera& camera)
{
    const std::vector<unsigned> ids = camera.AllPropertyIds();
    std::cout << ids.size() << " properties:\n";
    Specifications specs;
    for (const unsigned id : ids) {
        try {
            specs.emplace_back(id, camera.PropertySpec(id));
            std::cout << specs.back().second << "\n";
        } catch (const Ambrel::SdkException& error) {
            std::cerr << "ambrel-example: property " << id << " cannot be shown: " << error.what() << "\n";
        }
    }
    return specs;
}

// The first enabled, writable property with a value list of two or more entries, and an entry that
// differs from its current value.
std::optional<std::pair<unsigned, Ambrel::PropertyValue>> ChooseListProperty(const Specifications& specs)
{
    for (const auto& [id, spec] : specs) {
        if (!spec.mEnabled || spec.mReadOnly || spec.mValueList.size() < 2)
            continue;
        for (const Ambrel::PropertyValue& entry : spec.mValueList) {
            if (entry != spec.mValue)
                return std::make_pair(id, entry);
        }
    }
    return std::nullopt;
}

// The camera's file name reduced to its last path component; never a path of its own, never empty,
// "." or "..".
std::string SafeFileName(std::string name)
{
    const std::size_t nul = name.find('\0');
    if (nul != std::string::npos)
        name.resize(nul);
    const std::size_t separator = name.find_last_of("/\\");
    if (separator != std::string::npos)
        name = name.substr(separator + 1);
    if (name.empty() || name == "." || name == "..")
        name = "captured-image";
    return name;
}

void SaveImage(const Ambrel::IFullImage& image, const std::filesystem::path& folder)
{
    const std::filesystem::path file = folder / SafeFileName(image.FileName());
    const std::shared_ptr<const unsigned char> data = image.Data();
    if (!data && image.DataSizeBytes() != 0)
        throw StepFailed{kFailed, "the image carries no bytes"};
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.get()), std::streamsize(image.DataSizeBytes()));
    out.close();
    if (!out)
        throw StepFailed{kFailed, "cannot write " + file.string()};
    std::cout << "Saved " << image.DataSizeBytes() << " bytes (" << image.FormatStr() << ") as " << file.string() << "\n";
}

int Run(const std::string& address, const std::string& code, const std::filesystem::path& output, unsigned frames)
{
    std::filesystem::create_directories(output);
    const Ambrel::Version version = Ambrel::GetSdkVersion();
    std::cout << "SDK " << version.major << "." << version.minor << "." << version.patch << "\n";

    // Network cameras are not discovered: the list may be empty until the camera is open.
    PrintCameraList("before opening");
    Ambrel::Camera camera = Ambrel::Camera::OpenIpCamera(address, code, kConnectTimeoutSeconds);
    std::cout << "Opened the camera at " << address << " as id " << camera.Id() << "\n";
    PrintCameraList("after opening");

    // The visible properties with their specifications, then one value-list property changed.
    const auto chosen = ChooseListProperty(ReadSpecifications(camera));
    if (!chosen)
        throw StepFailed{kFailed, "the camera has no enabled, writable property with a value list"};
    Ambrel::Listener propertyListener(camera, chosen->first, false);
    std::cout << "Setting property 0x" << std::hex << chosen->first << std::dec << " to " << chosen->second << "\n";
    camera.SetProperty(chosen->first, chosen->second);
    WaitFor(propertyListener, Ambrel::PropertyEventType::PropertyValueChange, "PropertyValueChange", IsProperty,
            chosen->first);
    std::cout << "The property now reads " << camera.Property(chosen->first) << "\n";

    // A capture, received through the full-image subscription and saved.
    const std::shared_ptr<Ambrel::ISubscriptionManager> subscriptions = camera.Subscriptions();
    const std::shared_ptr<Ambrel::IFullImageSubscription> fullImages = subscriptions ? subscriptions->FullImages() : nullptr;
    if (!fullImages)
        throw StepFailed{kFailed, "the camera offers no full-image subscription"};
    Ambrel::Listener imageListener(camera, Ambrel::EventType::CameraImageReady);
    fullImages->Subscribe();
    if (!fullImages->IsSubscribed())
        throw StepFailed{kFailed, "full images could not be subscribed"};
    camera.TriggerCapture();
    {
        // The image's pool buffer is held only as long as this event: it goes at the end of the block.
        const EventPtr ready = WaitFor(imageListener, Ambrel::EventType::CameraImageReady, "CameraImageReady");
        const std::shared_ptr<const Ambrel::IFullImage> image = ready->FullImage();
        if (!image)
            throw StepFailed{kFailed, "CameraImageReady carries no image"};
        SaveImage(*image, output);
    }

    // Live view for a few frames; each event is dropped at once, so its buffer goes back to the pool.
    const std::shared_ptr<Ambrel::ILiveViewSubscription> liveView = subscriptions->LiveView();
    if (!liveView || !liveView->IsSupported())
        throw StepFailed{kFailed, "the camera offers no live view"};
    Ambrel::Listener frameListener(camera, Ambrel::EventType::CameraNewLiveViewImage);
    liveView->Subscribe();
    for (unsigned n = 1; n <= frames; ++n) {
        const EventPtr event = WaitFor(frameListener, Ambrel::EventType::CameraNewLiveViewImage, "live view frame");
        const std::shared_ptr<const Ambrel::ILiveView> frame = event->LiveView();
        if (!frame)
            throw StepFailed{kFailed, "CameraNewLiveViewImage carries no frame"};
        std::cout << "Live view frame " << n << ": " << frame->DestinationWidth() << "x" << frame->DestinationHeight()
                  << ", " << frame->DataSizeBytes() << " bytes, " << frame->FormatStr() << "\n";
    }
    liveView->Unsubscribe();
    std::cout << "Counted " << frames << " live view frames\n";

    fullImages->Unsubscribe();
    camera.Close();
    std::cout << "Closed the camera\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: ambrel-example ADDRESS CODE OUTPUT-FOLDER [LIVE-VIEW-FRAMES]\n";
        return kUsage;
    }
    unsigned frames = kDefaultLiveViewFrames;
    if (argc == 5) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(argv[4], &end, 10);
        if (end == argv[4] || *end != '\0' || value == 0 || value > kMaxLiveViewFrames) {
            std::cerr << "ambrel-example: LIVE-VIEW-FRAMES must be a number from 1 to " << kMaxLiveViewFrames << "\n";
            return kUsage;
        }
        frames = unsigned(value);
    }

    // The SDK's errors and warnings, line by line, on stderr; the rest of its trace is not wanted here.
    Ambrel::SetSdkLoggingHandler([](const char* text, Ambrel::LogMessageLevel level) {
        if (level == Ambrel::LogMessageLevel::Error)
            std::cerr << "ambrel error: " << text;
        else if (level == Ambrel::LogMessageLevel::Warning)
            std::cerr << "ambrel warning: " << text;
    });

    int status = kFailed;
    try {
        status = Run(argv[1], argv[2], argv[3], frames);
    } catch (const StepFailed& failed) {
        std::cerr << "ambrel-example: " << failed.text << "\n";
        status = failed.status;
    } catch (const Ovrel::Ambrel::SdkException& error) {
        std::cerr << "ambrel-example: SDK error " << int(error.Code()) << ": " << error.what() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "ambrel-example: " << error.what() << "\n";
    }
    // The library's threads may trace until the SDK is closed; only then may the handler go.
    Ambrel::EnsureClosed();
    Ambrel::ClearSdkLoggingHandler();
    return status;
}
