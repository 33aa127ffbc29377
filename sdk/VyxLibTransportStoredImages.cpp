// The adapter's requests about the images stored in the camera (stand-ins until they are built).
#include "VyxLibTransport.h"

using Ovrel::Ambrel::ErrorCode;

namespace {

ErrorCode NotYet(const char* func)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, "Not yet implemented", func);
}

} // namespace

ErrorCode VyxLibTransport::RequestMetadata(int, unsigned)
{
    return NotYet("RequestMetadata");
}

ErrorCode VyxLibTransport::RequestPreview(int, Ovrel::Vyx::ImageEnumerationAgent::ImageBufferRequestInfo&)
{
    return NotYet("RequestPreview");
}

ErrorCode VyxLibTransport::RequestTile(int, Ovrel::Vyx::ImageEnumerationAgent::ImageBufferRequestInfo&)
{
    return NotYet("RequestTile");
}

ErrorCode VyxLibTransport::DeleteImage(int, unsigned)
{
    return NotYet("DeleteImage");
}

ErrorCode VyxLibTransport::RateImage(int, unsigned, unsigned)
{
    return NotYet("RateImage");
}

ErrorCode VyxLibTransport::SetImageEnumerationSubscriptions(int, Ovrel::Vyx::ImageEnumerationProtocol::EnumSetSubscriptionFlags,
                                                            Ovrel::Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions, bool)
{
    return NotYet("SetImageEnumerationSubscriptions");
}

ErrorCode VyxLibTransport::RequestBasicImageInfo(int, unsigned)
{
    return NotYet("RequestBasicImageInfo");
}

ErrorCode VyxLibTransport::GetImageIds(int, std::vector<std::shared_ptr<Ovrel::Ambrel::IStoredImageHandle>>&)
{
    return NotYet("GetImageIds");
}

Ovrel::AmbrelC::ImageEnumCapabilitiesResult VyxLibTransport::GetImageEnumCapabilities(int)
{
    Ovrel::AmbrelC::ImageEnumCapabilitiesResult result;
    result.code = NotYet("GetImageEnumCapabilities");
    return result;
}
