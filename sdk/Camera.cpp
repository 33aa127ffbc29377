// The public camera and its private part: every operation checks that the camera is open, calls the
// C-level function with the camera's id and turns a failure code into its exception.
#include "CameraPimpl.h"

#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCImages.h"
#include "Ambrel/AmbrelError.h"
#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/DefaultFactory.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/Subscriptions.h"

#include <fstream>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Ovrel {
namespace Ambrel {

namespace {

// Translates calls on the public camera into C-level calls keyed by an integer camera id. Opening
// makes sure the SDK is open, obtains an id, wraps it in a private part and runs NotifyOpen before
// the camera is handed out. After that, operations check the open state first and then go through
// the private part or straight to the C level with its id. The private part does the closing: an
// atomic flag lets one Close reach the C level, while a mutex guards the subscription manager and
// capabilities pointers. Failure codes become exceptions through throwIfError, except where a
// forwarder returns the code or a bool.
std::string TextOf(const AmbrelC::IString* text)
{
    if (text == nullptr || text->Data() == nullptr) {
        return std::string();
    }
    return std::string(text->Data());
}

// A directory opens for reading and reports the largest position there is as its end, which would
// be taken for the size of the file to read.
bool IsDirectory(const std::filesystem::path& path)
{
    // The error_code overload does not throw; a path that cannot be queried simply counts as no
    // directory.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

} // namespace

// ---- ImageCapabilities ----

ImageCapabilities::ImageCapabilities(const Vyx::ImageEnumeration::Capabilities& record) : mRecord(record) {}

ImageCapabilities::~ImageCapabilities() = default;

std::uint32_t ImageCapabilities::MaxPixelsPerTile() const
{
    // Dimensions of 2048 and 1024 give 2097152; a product beyond 32 bits wraps, so 65536 by 65536
    // gives 0.
    return mRecord.GetTileDimension1() * mRecord.GetTileDimension2();
}

// ---- CameraPimpl ----

CameraPimpl::CameraPimpl(int cameraId)
    : mCameraId(cameraId), mSubscriptionManager(SubscriptionManager::Create(cameraId))
{
}

CameraPimpl::~CameraPimpl()
{
    // Close must run while the manager still exists, because it tells the manager about the
    // disconnect. On a moved-from part the closed flag is already set, so nothing is closed for id
    // -1.
    Close();
    mCapabilities.reset();
    mSubscriptionManager.reset();
}

CameraPimpl::CameraPimpl(CameraPimpl&& other) noexcept
    : mCameraId(other.mCameraId), mClosed(other.mClosed.load()), mSubscriptionManager(other.mSubscriptionManager)
{
    other.mCameraId = -1;
    // Without this the source's destructor would close the camera that now belongs to this object.
    other.mClosed = true;
}

CameraPimpl& CameraPimpl::operator=(CameraPimpl&& other) noexcept
{
    // Self-assignment would otherwise run the Close below on the very camera that is to be kept.
    if (this == &other) {
        return *this;
    }
    // The camera this part held would otherwise stay open with nothing left to close it, and its
    // subscriptions would answer for the wrong camera.
    Close();
    mCameraId = other.mCameraId;
    mClosed = other.mClosed.load();
    {
        // Both mutexes are taken in one step, which std::scoped_lock does without deadlock, so two
        // assignments in opposite directions cannot block each other for good.
        std::scoped_lock lock(mMutex, other.mMutex);
        mSubscriptionManager = std::move(other.mSubscriptionManager);
        mCapabilities = std::move(other.mCapabilities);
    }
    other.mCameraId = -1;
    other.mClosed = true;
    return *this;
}

void CameraPimpl::NotifyOpen()
{
    // Held over both the connect call and the capabilities query, so a concurrent Subscriptions or
    // Capabilities waits until the setup is complete.
    std::lock_guard<std::mutex> lock(mMutex);
    mSubscriptionManager->OnCamConnect();
    // A camera without image enumeration reports no capabilities; that is no reason to fail.
    AmbrelC::ImageEnumCapabilitiesResult result = AmbrelC::GetImageEnumCapabilities(mCameraId);
    if (result.capabilities) {
        // When nothing is reported the pointer stays empty, so Capabilities can return null for an
        // open camera too.
        mCapabilities = std::make_shared<ImageCapabilities>(*result.capabilities);
    }
}

ErrorCode CameraPimpl::Close()
{
    // One caller wins; any other, also on another thread, finds it closed.
    if (mClosed.exchange(true)) {
        return ErrorCode::Success;
    }
    {
        std::shared_ptr<SubscriptionManager> manager;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Only the pointer is copied under the lock. OnCamDisconnect then runs without the
            // mutex held, and the copy keeps the manager alive during the call.
            manager = mSubscriptionManager;
        }
        if (manager) {
            manager->OnCamDisconnect();
        }
    }
    // Comes last so that the manager gets its notice before the id is given to the C-level close.
    return AmbrelC::CloseCamera(mCameraId);
}

int CameraPimpl::GetIdFromCamera(const Camera& camera)
{
    // Only a camera without a private part, default-constructed or moved from, throws here. A
    // closed camera still yields its id, unlike Camera::Id.
    if (!camera.mPimpl) {
        throw CameraNotOpenExc(ErrorCode::CameraNotOpen);
    }
    return camera.mPimpl->GetCApiId();
}

std::shared_ptr<ISubscriptionManager> CameraPimpl::Subscriptions()
{
    // Tested before the lock is taken, so a caller racing with Close may still receive the
    // manager; the shared pointer then keeps it alive.
    if (IsClosed()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return mSubscriptionManager;
}

std::shared_ptr<ImageCapabilities> CameraPimpl::Capabilities()
{
    // Null has two meanings for the caller: the camera is closed, or it reported no capabilities
    // when it was opened.
    if (IsClosed()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return mCapabilities;
}

// This and the following forwarders pass the id on without asking IsClosed; Camera's methods make
// that check before they call in.
void CameraPimpl::TriggerCapture()
{
    throwIfError(AmbrelC::TriggerCapture(mCameraId));
}

void CameraPimpl::EnableImageReceiving(bool enable)
{
    throwIfError(AmbrelC::EnableImageReceiving(mCameraId, enable));
}

void CameraPimpl::SetHostStorageCapacity(unsigned megabytes)
{
    throwIfError(AmbrelC::SetHostStorageCapacity(mCameraId, megabytes));
}

void CameraPimpl::RequestImage(unsigned imageId)
{
    throwIfError(AmbrelC::RequestImage(mCameraId, imageId));
}

void CameraPimpl::RequestMetadata(unsigned imageId)
{
    throwIfError(AmbrelC::RequestMetadata(mCameraId, imageId));
}

void CameraPimpl::RequestPreview(Vyx::ImageEnumeration::ImageBufferRequestInfo& request)
{
    throwIfError(AmbrelC::RequestPreview(mCameraId, request));
}

// The code goes back unconverted, as in DeleteImage and RateImage, so a refusal shows only in the
// return value, whereas RequestPreview throws.
ErrorCode CameraPimpl::RequestTile(Vyx::ImageEnumeration::ImageBufferRequestInfo& request)
{
    return AmbrelC::RequestTile(mCameraId, request);
}

ErrorCode CameraPimpl::DeleteImage(unsigned imageId)
{
    return AmbrelC::DeleteImage(mCameraId, imageId);
}

ErrorCode CameraPimpl::RateImage(unsigned imageId, unsigned rating)
{
    return AmbrelC::RateImage(mCameraId, imageId, rating);
}

PropertyValue CameraPimpl::GetProperty(unsigned propertyId)
{
    // Filled in by the C-level call. On failure the exception discards it, so a caller never sees
    // a partly filled value.
    PropertyValue value;
    throwIfError(AmbrelC::GetPropertyValue(mCameraId, propertyId, value));
    return value;
}

void CameraPimpl::SetProperty(unsigned propertyId, const PropertyValue& value)
{
    throwIfError(AmbrelC::SetPropertyValue(mCameraId, propertyId, value));
}

bool CameraPimpl::UpdateCameraFirmware(int cameraId, const unsigned char* data, unsigned long size)
{
    // Each code other than Success becomes false, so the caller learns that the update failed but
    // not why.
    return AmbrelC::UpdateCameraFirmware(cameraId, data, size) == ErrorCode::Success;
}

bool CameraPimpl::DownloadFile(DownloadFileId fileId, const std::filesystem::path& destination)
{
    throwIfError(AmbrelC::DownloadFile(mCameraId, fileId, destination));
    // Reached only after success; a failure has already left as an exception, so false is never
    // returned.
    return true;
}

std::vector<std::uint8_t> CameraPimpl::GetDiagnosticsLog()
{
    AmbrelC::DiagnosticsLogResult result = AmbrelC::GetDiagnosticsLog(mCameraId);
    throwIfError(result.code);
    // A success code without a log gives an empty vector, not an exception.
    if (!result.log) {
        return {};
    }
    return std::vector<std::uint8_t>(result.log->begin(), result.log->end());
}

bool CameraPimpl::SaveDiagnosticsLog(const std::filesystem::path& file)
{
    const AmbrelC::SaveDiagnosticsLogResult result = AmbrelC::SaveDiagnosticsLog(mCameraId, file);
    throwIfError(static_cast<ErrorCode>(result.code));
    // Two answers must be read: an error code throws, but after a success code the saved flag is
    // still passed on and the caller has to look at it.
    return result.saved;
}

bool CameraPimpl::UploadFile(UploadFileId fileId, const std::filesystem::path& path)
{
    std::error_code error;
    // This overload reports through the type instead of throwing: none when the query failed,
    // not_found when the path is missing. Both end in the same message below.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::none || status.type() == std::filesystem::file_type::not_found) {
        throw std::runtime_error("File not found: " + path.string());
    }
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so the position is the size: a 10-byte file gives 10. A
    // file that did not open, a directory and a failed tellg all give -1, which lets one test
    // cover them.
    const std::streamoff end = file.is_open() && !IsDirectory(path) ? std::streamoff(file.tellg()) : -1;
    if (end < 0) {
        throw std::runtime_error("Could not open file: " + path.string());
    }
    // An empty file passes with end 0 and is uploaded with size 0.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(end), 0);
    // Opening at the end left the position there; without the seek the read would find no bytes.
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), end);
    file.close();
    // A path such as "data/a.bin" is uploaded under the name "a.bin".
    const std::string name = path.filename().string();
    throwIfError(AmbrelC::UploadFile(mCameraId, fileId, bytes.data(), bytes.size(), name));
    return true;
}

// ---- Camera ----

Camera::Camera() = default;

Camera::Camera(std::unique_ptr<CameraPimpl> pimpl) : mPimpl(std::move(pimpl)) {}

// Defined here because deleting the private part needs its complete type, which the public header
// does not have. Destroying an open camera closes it.
Camera::~Camera() = default;

Camera::Camera(Camera&& other) noexcept : mPimpl(std::move(other.mPimpl)) {}

Camera& Camera::operator=(Camera&& other) noexcept
{
    // Without this test, moving a camera onto itself would destroy its private part and close it.
    if (this != &other) {
        mPimpl.reset(); // closes the camera held so far
        mPimpl = std::move(other.mPimpl);
    }
    return *this;
}

Camera Camera::OpenUsbCamera(const std::string& serialNumber, const std::string& authenticationCode)
{
    Sdk::EnsureOpen();
    // If the open call fails, throwIfError leaves before a private part is built around this
    // value, so there is nothing to close.
    int cameraId = -1;
    // An empty serial number is passed as a null pointer, while an empty authentication code is
    // passed as an empty string.
    throwIfError(AmbrelC::OpenUsbCamera(cameraId, serialNumber.empty() ? nullptr : serialNumber.c_str(),
                                        authenticationCode.c_str()));
    Camera camera(std::make_unique<CameraPimpl>(cameraId));
    // Should this throw, the camera object goes and closes the camera again.
    camera.mPimpl->NotifyOpen();
    return camera;
}

Camera Camera::OpenIpCamera(const std::string& ipAddress, const std::string& authenticationCode,
                            int connectTimeoutSeconds)
{
    Sdk::EnsureOpen();
    int cameraId = -1;
    // The address goes through as it stands even when empty; the C level's code decides, and its
    // connection failures arrive as CameraCouldNotConnectExc.
    throwIfError(AmbrelC::OpenIpCamera(cameraId, ipAddress.c_str(), authenticationCode.c_str(), connectTimeoutSeconds));
    // Level 6 is above 5, so it reaches the printer as 5 while the Pg13 flag is on.
    ovrel_ambrel_trace(6, "OpenIpCamera: Got camera-id: %u\n", static_cast<unsigned>(cameraId));
    Camera camera(std::make_unique<CameraPimpl>(cameraId));
    camera.mPimpl->NotifyOpen();
    return camera;
}

std::vector<CameraListElement> Camera::AvailableCameras()
{
    Sdk::EnsureOpen();
    AmbrelC::Vector<AmbrelC::CameraSpecification> list;
    // The entries' strings go back to their factory however this ends.
    struct HandBack {
        AmbrelC::Vector<AmbrelC::CameraSpecification>& list;
        // The guard is declared after the list it refers to, so it is destroyed first and the
        // reference is still valid when Clear runs.
        ~HandBack() { list.Clear(); }
    } handBack{list};
    throwIfError(AmbrelC::GetCameraList(list));
    std::vector<CameraListElement> cameras;
    cameras.reserve(list.Size());
    for (unsigned i = 0; i < list.Size(); ++i) {
        const AmbrelC::CameraSpecification* entry = list.Get(static_cast<int>(i));
        // Null entries are skipped, so the result can be shorter than the list: three entries with
        // one null give two.
        if (entry == nullptr) {
            continue;
        }
        CameraListElement element;
        element.connection = entry->mConnection;
        // TextOf makes its own copy, needed because the original strings are handed back on
        // return. A missing string becomes an empty one.
        element.name = TextOf(entry->mName);
        element.serialNumber = TextOf(entry->mSerialNumber);
        element.address = TextOf(entry->mAddress);
        element.open = entry->mOpen;
        cameras.push_back(std::move(element));
    }
    return cameras;
}

bool Camera::IsOpen() const
{
    // False for a camera that was default-constructed or moved from as well as for one that was
    // closed.
    return mPimpl && !mPimpl->IsClosed();
}

void Camera::Close()
{
    // Does nothing on an empty camera. The code of the C-level close is dropped here, so a failed
    // close goes unreported.
    if (mPimpl) {
        mPimpl->Close();
    }
}

void Camera::ThrowExceptionIfNotValid() const
{
    // The check and the call that follows are separate steps: if another thread closes the camera
    // in between, the C level's own answer decides.
    if (!IsOpen()) {
        throw CameraNotOpenExc(ErrorCode::CameraNotOpen);
    }
}

int Camera::Id() const
{
    ThrowExceptionIfNotValid();
    return mPimpl->GetCApiId();
}

TetherConnection Camera::ConnectionType() const
{
    ThrowExceptionIfNotValid();
    TetherConnection connection = TetherConnection::None;
    throwIfError(AmbrelC::ConnectionType(mPimpl->GetCApiId(), connection));
    return connection;
}

std::shared_ptr<ICameraCapabilities> Camera::Capabilities() const
{
    // Asks without throwing: an empty or closed camera gives null, here and in Subscriptions, so
    // callers must test the pointer.
    if (!mPimpl) {
        return nullptr;
    }
    return mPimpl->Capabilities();
}

std::shared_ptr<ISubscriptionManager> Camera::Subscriptions() const
{
    if (!mPimpl) {
        return nullptr;
    }
    return mPimpl->Subscriptions();
}

PropertyValue Camera::Property(unsigned propertyId) const
{
    ThrowExceptionIfNotValid();
    return mPimpl->GetProperty(propertyId);
}

void Camera::SetProperty(unsigned propertyId, const PropertyValue& value)
{
    ThrowExceptionIfNotValid();
    mPimpl->SetProperty(propertyId, value);
}

PropertySpecification Camera::PropertySpec(unsigned propertyId) const
{
    ThrowExceptionIfNotValid();
    PropertySpecification specification;
    throwIfError(AmbrelC::GetPropertySpecification(mPimpl->GetCApiId(), propertyId, specification));
    return specification;
}

std::vector<unsigned> Camera::AllPropertyIds() const
{
    ThrowExceptionIfNotValid();
    const int cameraId = mPimpl->GetCApiId();
    ovrel_ambrel_trace(6, "AllPropertyIds: For C-API camera-id: %u\n", static_cast<unsigned>(cameraId));
    std::vector<unsigned> ids;
    throwIfError(AmbrelC::GetPropertyIds(cameraId, ids));
    return ids;
}

std::vector<std::shared_ptr<IStoredImageHandle>> Camera::AllImages() const
{
    ThrowExceptionIfNotValid();
    const int cameraId = mPimpl->GetCApiId();
    // The trace uses the C-level name GetImageEnumeration, so look for that name, not AllImages,
    // in a log.
    ovrel_ambrel_trace(6, "GetImageEnumeration: For C-API camera-id: %u\n", static_cast<unsigned>(cameraId));
    std::vector<std::shared_ptr<IStoredImageHandle>> images;
    throwIfError(AmbrelC::GetImageEnumeration(cameraId, images));
    return images;
}

void Camera::TriggerCapture()
{
    ThrowExceptionIfNotValid();
    mPimpl->TriggerCapture();
}

void Camera::SetHostStorageCapacity(unsigned megabytes)
{
    ThrowExceptionIfNotValid();
    mPimpl->SetHostStorageCapacity(megabytes);
}

bool Camera::UpdateCameraFirmware(const unsigned char* data, unsigned long size)
{
    ThrowExceptionIfNotValid();
    // A closed camera throws above, whereas a failed update only returns false.
    return CameraPimpl::UpdateCameraFirmware(mPimpl->GetCApiId(), data, size);
}

bool Camera::UpdateCameraFirmware(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened throws, while one whose size cannot be determined, or a
    // directory, gives false further down.
    if (!file.is_open()) {
        throw std::runtime_error("File Not Found: " + path + "\n");
    }
    const std::streamoff start = file.tellg();
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    if (start < 0 || end < 0 || end < start || IsDirectory(path)) {
        return false;
    }
    // The size is the distance between the two positions: start 0 and end 4096 give 4096 bytes.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(end - start));
    file.read(reinterpret_cast<char*>(bytes.data()), end - start);
    file.close();
    // The open check sits in this overload, so for a closed camera the exception comes only after
    // the file has been read.
    return UpdateCameraFirmware(bytes.data(), bytes.size());
}

bool Camera::UploadFile(UploadFileId fileId, const std::filesystem::path& path)
{
    ThrowExceptionIfNotValid();
    return mPimpl->UploadFile(fileId, path);
}

bool Camera::DownloadFile(DownloadFileId fileId, const std::filesystem::path& destination)
{
    ThrowExceptionIfNotValid();
    return mPimpl->DownloadFile(fileId, destination);
}

std::vector<std::uint8_t> Camera::DiagnosticsLog()
{
    ThrowExceptionIfNotValid();
    return mPimpl->GetDiagnosticsLog();
}

bool Camera::SaveDiagnosticsLog(const std::filesystem::path& file)
{
    ThrowExceptionIfNotValid();
    return mPimpl->SaveDiagnosticsLog(file);
}

std::ostream& operator<<(std::ostream& stream, const CameraListElement& element)
{
    // An open network camera "Cam" with serial number 12 prints as "[OPEN] Cam (12), " and its
    // address; other connections end after the bracket.
    if (element.open) {
        stream << "[OPEN] ";
    }
    stream << element.name << " (" << element.serialNumber << ")";
    if (element.connection == TetherConnection::Network) {
        stream << ", " << element.address;
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const ICameraCapabilities& capabilities)
{
    // No newline is written at the end; the caller adds one if needed.
    stream << "Camera capabilities:\n"
           << "Max no of pixels per tile: " << capabilities.MaxPixelsPerTile();
    return stream;
}

} // namespace Ambrel
} // namespace Ovrel
