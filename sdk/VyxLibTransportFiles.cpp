// The adapter's firmware update, file upload and download and the diagnostics log (stand-ins
// until they are built).
#include "VyxLibTransport.h"

using Ovrel::Ambrel::ErrorCode;

namespace {

ErrorCode NotYet(const char* func)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, "Not yet implemented", func);
}

} // namespace

ErrorCode VyxLibTransport::UpdateCameraFirmware(int, const unsigned char*, unsigned long)
{
    return NotYet("UpdateCameraFirmware");
}

ErrorCode VyxLibTransport::UploadFile(int, unsigned, const unsigned char*, unsigned long, std::string)
{
    return NotYet("UploadFile");
}

ErrorCode VyxLibTransport::DownloadFile(int, unsigned, const std::filesystem::path&)
{
    return NotYet("DownloadFile");
}

Ovrel::AmbrelC::DiagnosticsLogResult VyxLibTransport::getDiagnosticsLog(int)
{
    Ovrel::AmbrelC::DiagnosticsLogResult result;
    result.code = NotYet("getDiagnosticsLog");
    return result;
}

bool VyxLibTransport::saveDiagnosticsLog(int, const std::filesystem::path&)
{
    return false;
}

void VyxLibTransport::HandleFirmwareTransferProgressUpdate(int, const Ovrel::Universal::ProgressTask&)
{
}

void VyxLibTransport::HandleFileTransferProgressUpdate(int, const Ovrel::Universal::ProgressTask&)
{
}

bool VyxLibTransport::endsWith(const std::string&, const std::string&)
{
    return false;
}
