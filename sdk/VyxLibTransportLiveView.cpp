// The adapter's live view: start and stop, its settings and its frames (stand-ins until they are
// built).
#include "VyxLibTransport.h"

using Ovrel::Ambrel::ErrorCode;

namespace {

ErrorCode NotYet(const char* func)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, "Not yet implemented", func);
}

} // namespace

ErrorCode VyxLibTransport::EnableLiveView(int, bool)
{
    return NotYet("EnableLiveView");
}

Ovrel::AmbrelC::LiveViewCapabilitiesResult VyxLibTransport::GetLiveViewCapabilities(int)
{
    Ovrel::AmbrelC::LiveViewCapabilitiesResult result;
    result.code = NotYet("GetLiveViewCapabilities");
    return result;
}

ErrorCode VyxLibTransport::GetLiveViewFormat(int, Ovrel::Ambrel::ImageFormat&)
{
    return NotYet("GetLiveViewFormat");
}

ErrorCode VyxLibTransport::SetLiveViewFormat(int, Ovrel::Ambrel::ImageFormat)
{
    return NotYet("SetLiveViewFormat");
}

ErrorCode VyxLibTransport::GetLiveViewCrop(int, Ovrel::Ambrel::ValueRect&)
{
    return NotYet("GetLiveViewCrop");
}

ErrorCode VyxLibTransport::SetLiveViewCrop(int, const Ovrel::Ambrel::ValueRect&)
{
    return NotYet("SetLiveViewCrop");
}

ErrorCode VyxLibTransport::GetLiveViewPreferredMaxDimension(int, unsigned&)
{
    return NotYet("GetLiveViewPreferredMaxDimension");
}

ErrorCode VyxLibTransport::SetLiveViewPreferredMaxDimension(int, unsigned)
{
    return NotYet("SetLiveViewPreferredMaxDimension");
}

ErrorCode VyxLibTransport::GetLiveViewLightness(int, float&)
{
    return NotYet("GetLiveViewLightness");
}

ErrorCode VyxLibTransport::SetLiveViewLightness(int, float)
{
    return NotYet("SetLiveViewLightness");
}

ErrorCode VyxLibTransport::GetLiveViewFullImageSize(int, unsigned*, unsigned*)
{
    return NotYet("GetLiveViewFullImageSize");
}

ErrorCode VyxLibTransport::SetLiveViewWhiteBalancePoint(int, const Ovrel::Ambrel::ValuePoint&)
{
    return NotYet("SetLiveViewWhiteBalancePoint");
}

void VyxLibTransport::LiveViewImageArrivesFromVyx(int, Ovrel::Vyx::ImageReceivePackage&)
{
}
