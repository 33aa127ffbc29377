// The adapter's translation of camera notifications into SDK events (a stand-in that handles only
// the lost device until the rest is built).
#include "VyxLibTransport.h"

#include "Sdk.h"

using Ovrel::Ambrel::ErrorCode;

namespace {

ErrorCode NotYet(const char* func)
{
    return AmbrelError::Error(ErrorCode::SdkNotYetImplemented, "Not yet implemented", func);
}

} // namespace

void VyxLibTransport::VyxCameraNotify(Ovrel::Vyx::Camera::EnumNotify kind, const void*, int camId)
{
    if (mClosing.load()) {
        ovrel_ambrel_trace(5, "VyxLibTransport::VyxCameraNotify: Sdk/VyxLibTransport not open - ignoring notification (%d)\n",
                           static_cast<int>(kind));
        return;
    }
    if (Sdk::GetInstance(false) == nullptr) {
        ovrel_ambrel_trace(1, "VyxLibTransport::VyxCameraNotify: Sdk not open - ignoring notification (%d)\n",
                           static_cast<int>(kind));
        return;
    }
    if (kind == Ovrel::Vyx::Camera::kNotify_DeviceDisconnected) {
        OnCameraDisconnected(camId);
    }
}

ErrorCode VyxLibTransport::SetSubscriptionNotificationCallback(int, const Ovrel::Vyx::Camera::SubscriptionCallback&)
{
    return NotYet("SetSubscriptionNotificationCallback");
}
