// The adapter's camera properties and the per-camera hidden mode (stand-ins until they are built).
#include "VyxLibTransport.h"

using Ovrel::Ambrel::ErrorCode;

namespace {

ErrorCode NotYet(const char* func)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, "Not yet implemented", func);
}

} // namespace

ErrorCode VyxLibTransport::GetPropertyIds(int, std::vector<unsigned>&)
{
    return NotYet("GetPropertyIds");
}

ErrorCode VyxLibTransport::GetProperty(int, unsigned, Ovrel::Ambrel::PropertyValue&)
{
    return NotYet("GetProperty");
}

ErrorCode VyxLibTransport::GetProperty(int, unsigned, Ovrel::Ambrel::PropertySpecification&)
{
    return NotYet("GetProperty");
}

ErrorCode VyxLibTransport::SetProperty(int, unsigned, const Ovrel::Ambrel::PropertyValue&)
{
    return NotYet("SetProperty");
}

ErrorCode VyxLibTransport::GetVyxProperty(int, int, Ovrel::Vyx::DeviceControl::Property&)
{
    return NotYet("GetVyxProperty");
}

bool VyxLibTransport::IsPropertyAccessible(int, Ovrel::Vyx::DeviceControl::Property)
{
    return false;
}

std::vector<unsigned> VyxLibTransport::filterInvisibleUserLevel(const std::vector<unsigned>&, int)
{
    return {};
}

ErrorCode VyxLibTransport::GetSdkCameraProperty(int, unsigned, Ovrel::Ambrel::PropertyValue&)
{
    return NotYet("GetSdkCameraProperty");
}

ErrorCode VyxLibTransport::SetSdkCameraProperty(int, unsigned, const Ovrel::Ambrel::PropertyValue&)
{
    return NotYet("SetSdkCameraProperty");
}
