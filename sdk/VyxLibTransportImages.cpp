// The adapter's capture, image receiving and image-transfer progress (stand-ins until they are
// built).
#include "VyxLibTransport.h"

using Ovrel::Ambrel::ErrorCode;

namespace {

ErrorCode NotYet(const char* func)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, "Not yet implemented", func);
}

} // namespace

ErrorCode VyxLibTransport::TriggerCapture(int)
{
    return NotYet("TriggerCapture");
}

ErrorCode VyxLibTransport::SetImageReceiving(int, bool)
{
    return NotYet("SetImageReceiving");
}

ErrorCode VyxLibTransport::SetHostStorageCapacity(int, unsigned)
{
    return NotYet("SetHostStorageCapacity");
}

bool VyxLibTransport::HasUserRegisteredHostCapacity(int)
{
    return false;
}

ErrorCode VyxLibTransport::RequestImage(int, unsigned)
{
    return NotYet("RequestImage");
}

void VyxLibTransport::FullImageArrivesFromVyx(int, Ovrel::Vyx::ImageReceivePackage&)
{
}

void VyxLibTransport::HandleImageTransferProgressUpdate(int, const Ovrel::Universal::ProgressTask&)
{
}
