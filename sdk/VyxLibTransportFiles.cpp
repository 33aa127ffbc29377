// The adapter's transfers over the camera's programming channel: firmware and files uploaded with
// their progress turned into events (at most one per millisecond per camera), files and the
// diagnostics log downloaded, and the file ids an application may use.
#include "VyxLibTransport.h"

#include "LockContext.h"
#include "Sdk.h"

#include "Ambrel/NotificationEvent.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalString.h"

#include <algorithm>
#include <stdexcept>

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;

namespace {

// File ids and the camera's data and log types they become.
constexpr unsigned kFileIdFirmware = 10;
constexpr unsigned kFileIdLog = 104;
constexpr unsigned kFileIdShared = 201;
constexpr std::uint32_t kDataTypeFirmwareFwr = 102;
constexpr std::uint32_t kDataTypeFirmwareFwp = 106;
constexpr std::uint32_t kLogIdDiagnostics = 2;

// Reports closer together than this are dropped.
constexpr std::chrono::nanoseconds kMinimumProgressInterval{1000000};

// UTF-8 text as wide text. Each ill-formed sequence becomes one U+FFFD, or, with strict, makes the
// whole text fail (false).
bool WidenUtf8(const std::string& text, bool strict, std::wstring& wide)
{
    wide.clear();
    if (strict && text.find('\0') != std::string::npos)
        return false;
    const char* next = text.c_str();
    for (;;) {
        std::size_t length = 0;
        char32_t codePoint = 0;
        const Ovrel::Platform::Detail::EnumUtf8Step step =
            Ovrel::Platform::Detail::DecodeUtf8Step(next, length, codePoint);
        if (step == Ovrel::Platform::Detail::kUtf8Step_End)
            return true;
        if (step != Ovrel::Platform::Detail::kUtf8Step_CodePoint) {
            if (strict)
                return false;
            codePoint = 0xFFFD;
        }
        wide.push_back(static_cast<wchar_t>(codePoint));
        next += length;
    }
}

// A name as the application gave it: a single stray byte costs one character of the name, never
// the whole name.
std::wstring WidenFileName(const std::string& name)
{
    std::wstring wide;
    WidenUtf8(name, false, wide);
    return wide;
}

// A path names one of the application's own files and must come back to exactly these bytes when
// the file is opened, so a path that is not UTF-8 (or holds a NUL) is refused, never altered.
std::wstring WidenPath(const std::filesystem::path& path)
{
    std::wstring wide;
    if (!WidenUtf8(path.native(), true, wide))
        throw std::invalid_argument("The path is not valid UTF-8 text");
    return wide;
}

// The integer part of the percentage in 8 bits; an upload's position never passes its total, the
// bound only keeps a wrong report from being undefined.
unsigned char PercentOf(const Ovrel::Universal::ProgressTask& task)
{
    const double percent = std::min(std::max(task.GetPercent(), 0.0), 255.0);
    return static_cast<unsigned char>(percent);
}

} // namespace

bool VyxLibTransport::endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool VyxLibTransport::IsInHiddenMode(int camId)
{
    LockContext lock(mOpenCamerasMutex);
    const auto it = mOpenCameras.find(camId);
    return it != mOpenCameras.end() && it->second.hiddenMode;
}

ErrorCode VyxLibTransport::UpdateCameraFirmware(int camId, const unsigned char* data, unsigned long size)
{
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    const bool updated = camera->UpdateFirmware(
        [this, camId](const Ovrel::Universal::ProgressTask& task) { HandleFirmwareTransferProgressUpdate(camId, task); },
        data, size);
    return updated ? ErrorCode::Success : ErrorCode::InternalError;
}

ErrorCode VyxLibTransport::UploadFile(int camId, unsigned fileId, const unsigned char* data, unsigned long size,
                                      std::string fileName)
{
    std::uint32_t dataType = fileId;
    if (fileId == kFileIdFirmware) {
        if (endsWith(fileName, ".fwr"))
            dataType = kDataTypeFirmwareFwr;
        else if (endsWith(fileName, ".fwp"))
            dataType = kDataTypeFirmwareFwp;
        else
            return ErrorCode::NoSuchFileId;
    } else if (fileId != kFileIdShared && !IsInHiddenMode(camId)) {
        return ErrorCode::NoSuchFileId;
    }
    CameraPtr camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success)
        return found;
    const std::wstring name = WidenFileName(fileName);
    const bool uploaded = camera->UploadFile(
        [this, camId](const Ovrel::Universal::ProgressTask& task) { HandleFileTransferProgressUpdate(camId, task); },
        dataType, data, size, name.c_str());
    return uploaded ? ErrorCode::Success : ErrorCode::InternalError;
}

ErrorCode VyxLibTransport::DownloadFile(int camId, unsigned fileId, const std::filesystem::path& file)
{
    bool open = false;
    bool hidden = false;
    {
        LockContext lock(mOpenCamerasMutex);
        const auto it = mOpenCameras.find(camId);
        open = it != mOpenCameras.end();
        hidden = open && it->second.hiddenMode;
    }
    if (!open)
        return AmbrelError::Error(ErrorCode::SdkCameraNotFound, "No such camera", "DownloadFile");
    bool descramble = false;
    if (fileId == kFileIdLog)
        descramble = true;
    else if (fileId != kFileIdShared && !hidden)
        return AmbrelError::Error(ErrorCode::NoSuchFileId, "No such file id", "DownloadFile");
    CameraPtr camera;
    if (GetCamera(camId, camera) != ErrorCode::Success)
        return ErrorCode::InternalError; // the lookup's text stays recorded
    try {
        const std::wstring path = WidenPath(file);
        if (!camera->DownloadLogToFile(fileId, path.c_str(), Ovrel::Vyx::Transport::AbortObjects(), descramble))
            return AmbrelError::Error(ErrorCode::InternalError, "failed start file download", "DownloadFile");
    } catch (const std::exception& error) {
        return AmbrelError::Error(ErrorCode::InternalError, error.what(), "DownloadFile");
    }
    return ErrorCode::Success;
}

Ovrel::AmbrelC::DiagnosticsLogResult VyxLibTransport::getDiagnosticsLog(int camId)
{
    Ovrel::AmbrelC::DiagnosticsLogResult result;
    CameraPtr camera;
    result.code = GetCamera(camId, camera);
    if (result.code == ErrorCode::Success)
        result.log = camera->DownloadLog(kLogIdDiagnostics, Ovrel::Vyx::Transport::AbortObjects(), true);
    return result;
}

bool VyxLibTransport::saveDiagnosticsLog(int camId, const std::filesystem::path& file)
{
    CameraPtr camera;
    if (GetCamera(camId, camera) != ErrorCode::Success)
        return false;
    std::wstring path;
    try {
        path = WidenPath(file);
    } catch (const std::invalid_argument& error) {
        AmbrelError::Error(ErrorCode::InternalError, error.what(), "saveDiagnosticsLog");
        return false;
    }
    return camera->DownloadLogToFile(kLogIdDiagnostics, path.c_str(), Ovrel::Vyx::Transport::AbortObjects(), true);
}

bool VyxLibTransport::AdmitTransferProgress(ProgressTimes& times, int camId)
{
    const std::chrono::steady_clock::time_point now = mTransferProgressClock();
    const auto last = times.find(camId);
    if (last != times.end() && now - last->second < kMinimumProgressInterval)
        return false;
    times[camId] = now;
    return true;
}

void VyxLibTransport::HandleFirmwareTransferProgressUpdate(int camId, const Ovrel::Universal::ProgressTask& task)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "HandleFirmwareTransferProgressUpdate: Sdk not open - ignoring notification\n");
        return;
    }
    // Held to the end, the posting included, so that one camera's events keep their order.
    LockContext lock(mFirmwareProgressMutex);
    if (!AdmitTransferProgress(mFirmwareProgressTimes, camId))
        return;
    const EventType& kind =
        task.GetPosition() == 0 ? EventType::FirmwareTransferBegin : EventType::FirmwareTransferProgress;
    sdk->GetNotificationList().Notify(NotificationEvent::CreateFirmwareEvent(kind, camId, PercentOf(task)));
}

void VyxLibTransport::HandleFileTransferProgressUpdate(int camId, const Ovrel::Universal::ProgressTask& task)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "HandleFileTransferProgressUpdate: Sdk not open - ignoring notification\n");
        return;
    }
    LockContext lock(mFileProgressMutex);
    if (!AdmitTransferProgress(mFileProgressTimes, camId))
        return;
    const EventType& kind = task.GetPosition() == 0 ? EventType::FileTransferBegin : EventType::FileTransferProgress;
    sdk->GetNotificationList().Notify(NotificationEvent::CreateFileEvent(kind, camId, PercentOf(task)));
}
