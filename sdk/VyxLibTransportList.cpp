// The adapter's camera list, which merges discovery with the open cameras, and an open camera's
// connection kind.
#include "VyxLibTransport.h"

using Ovrel::Ambrel::ErrorCode;

ErrorCode VyxLibTransport::List(Ovrel::AmbrelC::IVector<Ovrel::AmbrelC::CameraSpecification>&)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, "Not yet implemented", "List");
}

Ovrel::AmbrelC::IString* VyxLibTransport::CopyString(const Ovrel::Universal::STR_NoThrow<char>&)
{
    return nullptr;
}

Ovrel::AmbrelC::IString* VyxLibTransport::CopyString(const std::string&)
{
    return nullptr;
}

ErrorCode VyxLibTransport::ConnectionType(int, Ovrel::Ambrel::TetherConnection&)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, "Not yet implemented", "ConnectionType");
}
