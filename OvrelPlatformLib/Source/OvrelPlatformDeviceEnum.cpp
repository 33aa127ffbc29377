// The non-template parts of the generic device monitor: its error reports and log lines.
#include "OvrelPlatformDeviceEnum.h"

namespace Ovrel {
namespace Platform {
namespace DeviceEnum {
namespace Detail {

void ThrowListError(const std::exception& exception)
{
  OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
}

void LogCallbackException()
{
  Universal::LogError(Universal::ModuleError(Universal::kGeneralError_UnexpectedException),
                      L"Device monitor: Ignoring exception thrown from notify callback.");
}

void LogSlowStop()
{
  Universal::LogWarning(L"Device refresh thread taking an unexpectedly long time to stop.");
}

} // namespace Detail
} // namespace DeviceEnum
} // namespace Platform
} // namespace Ovrel
