// The adapter's property operations: the visible id list, value and specification reads from the
// device-control agent's table, queued writes, and the hidden mode behind the pseudo-property.
#include "VyxLibTransport.h"

#include "LockContext.h"
#include "VyxLibTypeConverter.h"

#include "VyxCamera.h"

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::PropertySpecification;
using Ovrel::Ambrel::PropertyValueType;
using Ovrel::Universal::ModuleError;
using Ovrel::Universal::UniversalError;
using Ovrel::Vyx::DeviceControl::Property;
namespace UserLevel = Ovrel::Vyx::DeviceControlProtocol;

namespace {

// The ordinary levels; every other level, 20 and the ones no table names, is a service level.
bool IsOrdinaryUserLevel(std::uint32_t level)
{
    // Listing the accepted levels, not the refused ones, means a level this code does not know
    // stays hidden until it is added here.
    return level == UserLevel::kPropertyUserLevel_0 || level == UserLevel::kPropertyUserLevel_10 ||
           level == UserLevel::kPropertyUserLevel_11;
}

// Runs a call into the camera and turns what it throws into the operation's code and text.
template <class Call>
ErrorCode Guarded(const char* errorText, const char* internalText, Call&& call)
{
    // Two exception types become error codes: a ModuleError is reported with errorText, a
    // UniversalError with internalText. An exception that matches neither handler passes through
    // to the caller, so wrapping a call here does not make it non-throwing.
    try {
        return call();
    } catch (const ModuleError& error) {
        return VyxLibTransport::HandleModuleError(error, errorText);
    } catch (const UniversalError& error) {
        return VyxLibTransport::HandleUniversalError(error, internalText);
    }
}

} // namespace

// The one visibility rule that listing, reading, writing and notification filtering share. A
// service-level property is accessible while the camera's entry in mOpenCameras has hiddenMode
// set; a camera without an entry gets false. The answer is a snapshot, since the mode can change
// as soon as the lock is released.
bool VyxLibTransport::IsPropertyAccessible(int camId, Property property)
{
    // Ordinary levels are answered before the lock and the lookup, so they count as accessible
    // even for a camera that is not in the map.
    if (IsOrdinaryUserLevel(property.descriptor.userLevel)) {
        return true;
    }
    // The lock must cover both the lookup and the read of the entry, because SetSdkCameraProperty
    // writes hiddenMode under the same mutex.
    LockContext lock(mOpenCamerasMutex);
    const auto it = mOpenCameras.find(camId);
    return it != mOpenCameras.end() && it->second.hiddenMode;
}

// Lists the ids in the order the camera returns its properties. The output vector is cleared after
// both the lookup and the listing have succeeded, so on an error the caller's vector keeps its old
// contents.
ErrorCode VyxLibTransport::GetPropertyIds(int camId, std::vector<unsigned>& ids)
{
    std::shared_ptr<Ovrel::Vyx::Camera> camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success) {
        return found;
    }
    std::list<Property> properties;
    const ErrorCode listed = Guarded("Error while while getting property list",
                                     "Internal error while getting property list", [&] {
                                         properties = camera->GetProperties();
                                         return ErrorCode::Success;
                                     });
    if (listed != ErrorCode::Success) {
        return listed;
    }
    ids.clear();
    // The full property count is an upper bound: hidden properties are skipped below, so the
    // result may be shorter.
    ids.reserve(properties.size());
    for (const Property& property : properties) {
        // A camera property that happens to carry the pseudo-property's id could never be read
        // or written: every access to that id reaches the hidden-mode switch.
        if (property.id != kSdkCameraPropertyZuZadadir && IsPropertyAccessible(camId, property)) {
            ids.push_back(property.id);
        }
    }
    return ErrorCode::Success;
}

// Common read path of both GetProperty overloads. The property is filled before its visibility is
// checked, so the caller may use it on Success alone; after PropertyNotFound it can still hold the
// data of a hidden property.
ErrorCode VyxLibTransport::GetVyxProperty(int camId, int propertyId, Property& property)
{
    std::shared_ptr<Ovrel::Vyx::Camera> camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success) {
        return found;
    }
    bool present = false;
    const ErrorCode read = Guarded("Error while getting Property", "Internal error while getting Property", [&] {
        // The cast undoes the one made by the callers, so ids above the int range survive:
        // 0x80000001 arrives as -2147483647 and becomes 0x80000001 again.
        present = camera->GetProperty(static_cast<std::uint32_t>(propertyId), property);
        return ErrorCode::Success;
    });
    if (read != ErrorCode::Success) {
        return read;
    }
    // An absent property is reported by the return value, not by an exception, so it needs its own
    // check after Guarded. Its code differs from that of a hidden property below, although the
    // text is the same.
    if (!present) {
        return AmbrelError::Error(ErrorCode::PropertyNotFoundOnCamera, "Could not find property with provided id",
                                  "GetVyxProperty");
    }
    if (!IsPropertyAccessible(camId, property)) {
        return AmbrelError::Error(ErrorCode::PropertyNotFound, "Could not find property with provided id",
                                  "GetVyxProperty");
    }
    return ErrorCode::Success;
}

ErrorCode VyxLibTransport::GetProperty(int camId, unsigned propertyId, Ovrel::Ambrel::PropertyValue& value)
{
    // The pseudo-property is answered before any camera lookup, so this read succeeds whether or
    // not the camera is open.
    if (propertyId == kSdkCameraPropertyZuZadadir) {
        return GetSdkCameraProperty(camId, propertyId, value);
    }
    Property property;
    const ErrorCode read = GetVyxProperty(camId, static_cast<int>(propertyId), property);
    if (read != ErrorCode::Success) {
        return read;
    }
    return VyxLibTypeConverter::FromVyxPropertyValue(property.state.value, value, false);
}

// Builds the specification from one snapshot of the property. The fields are filled in step by
// step and the first failed conversion ends the work, so after an error the spec may be partly
// written and must not be used.
ErrorCode VyxLibTransport::GetProperty(int camId, unsigned propertyId, PropertySpecification& spec)
{
    Property property;
    const ErrorCode read = GetVyxProperty(camId, static_cast<int>(propertyId), property);
    if (read != ErrorCode::Success) {
        return read;
    }
    const Ovrel::Vyx::DeviceControl::PropertyDescriptor& descriptor = property.descriptor;
    namespace Flags = Ovrel::Vyx::DeviceControlProtocol;
    spec.mId = propertyId;
    // Read-only and enabled come from the property's state flags, while the three settings after
    // them come from its descriptor flags; the two words have separate bit sets and must not be
    // mixed.
    spec.mReadOnly = (property.state.flags & Flags::kPropertyState_ReadOnly) != 0;
    // The bit has the opposite sense of the field: a set Disabled bit gives false, a clear one
    // gives true.
    spec.mEnabled = (property.state.flags & Flags::kPropertyState_Disabled) == 0;
    spec.mSelectOnly = (descriptor.flags & Flags::kPropertyDescriptor_SelectOnly) != 0;
    spec.mDisplayAsHex = (descriptor.flags & Flags::kPropertyDescriptor_DisplayAsHex) != 0;
    spec.mRefreshRequired = (descriptor.flags & Flags::kPropertyDescriptor_RefreshRequired) != 0;
    spec.mDisplayIndex = descriptor.displayIndex;
    spec.mUserLevel = VyxLibTypeConverter::ToUserLevel(
        static_cast<Ovrel::Vyx::DeviceControlProtocol::EnumPropertyUserLevel>(descriptor.userLevel));
    spec.mName = VyxLibTypeConverter::WithoutZeroPostfix(descriptor.name);
    spec.mGroup = VyxLibTypeConverter::WithoutZeroPostfix(descriptor.group);
    spec.mUnit = VyxLibTypeConverter::WithoutZeroPostfix(descriptor.unit);
    spec.mDescription = VyxLibTypeConverter::WithoutZeroPostfix(descriptor.description);
    // Points into the buffer of spec.mName, so mName must not be changed before the last trace
    // below has used it.
    const char* name = spec.mName.c_str();

    ErrorCode converted = VyxLibTypeConverter::FromVyxPropertyValue(property.state.value, spec.mValue, false);
    if (converted != ErrorCode::Success) {
        ovrel_ambrel_trace(1, "Failed to convert (current) propertyValue for property: %s", name);
        // The converter's own code is passed on; the new text adds which field could not be
        // converted.
        return AmbrelError::Error(converted, "Failed to convert (current) value field of PropertySpec", "GetProperty");
    }
    converted = VyxLibTypeConverter::FromVyxPropertyValue(descriptor.defaultValue, spec.mDefaultValue, true);
    if (converted != ErrorCode::Success) {
        ovrel_ambrel_trace(1, "Failed to convert (default) propertyValue for property: %s", name);
        return AmbrelError::Error(converted, "Failed to convert default value field of PropertySpec", "GetProperty");
    }
    converted = VyxLibTypeConverter::FromVyxRange(descriptor.rangeMin, descriptor.rangeMax, spec.mRange);
    if (converted != ErrorCode::Success) {
        ovrel_ambrel_trace(1, "Failed to convert range (min,max) values for property: %s", name);
        return AmbrelError::Error(converted, "Failed to convert range value (min,max) field of PropertySpec",
                                  "GetProperty");
    }
    if (!descriptor.enumValues.empty()) {
        spec.mValueList = std::vector<Ovrel::Ambrel::PropertyValue>();
        spec.mValueList.reserve(descriptor.enumValues.size());
        // The list keeps the descriptor's order. One entry that cannot be converted fails the
        // whole call, so a caller is not given a successful result with a choice missing.
        for (const Ovrel::Vyx::DeviceControl::PropertyValue& entry : descriptor.enumValues) {
            Ovrel::Ambrel::PropertyValue value;
            converted = VyxLibTypeConverter::FromVyxPropertyValue(entry, value, false);
            if (converted != ErrorCode::Success) {
                ovrel_ambrel_trace(1, "Failed to convert a VYX selection list value for %s property", name);
                return AmbrelError::Error(converted, "Failed to convert a value in the PropertySpec selection list",
                                          "GetProperty");
            }
            spec.mValueList.push_back(std::move(value));
        }
    }
    return ErrorCode::Success;
}

// Checks the property, converts the value to the type the camera names for it, then queues the
// write. Success means the camera object accepted the request, not that the device has applied the
// new value.
ErrorCode VyxLibTransport::SetProperty(int camId, unsigned propertyId, const Ovrel::Ambrel::PropertyValue& value)
{
    std::shared_ptr<Ovrel::Vyx::Camera> camera;
    const ErrorCode found = GetCamera(camId, camera);
    if (found != ErrorCode::Success) {
        return found;
    }
    // Comes after GetCamera, so switching the hidden mode needs a successful camera lookup, unlike
    // reading the pseudo-property.
    if (propertyId == kSdkCameraPropertyZuZadadir) {
        return SetSdkCameraProperty(camId, propertyId, value);
    }
    Property property;
    bool present = false;
    ErrorCode step = Guarded("Error while finding the property Id", "Internal error while finding the property Id", [&] {
        present = camera->GetProperty(propertyId, property);
        return ErrorCode::Success;
    });
    if (step != ErrorCode::Success) {
        return step;
    }
    // The order matters: the user level is meaningful only if the property was found. Missing and
    // hidden properties give the same code here, whereas GetVyxProperty tells them apart.
    if (!present || !IsPropertyAccessible(camId, property)) {
        return AmbrelError::Error(ErrorCode::PropertyNotFound, "Could not find the provided property Id", "SetProperty");
    }
    Ovrel::Vyx::EnumValueType type = Ovrel::Vyx::EnumValueType();
    step = Guarded("Error while checking the property type value",
                   "Internal error while checking the property type value", [&] {
                       type = camera->GetPropertyValueType(propertyId);
                       return ErrorCode::Success;
                   });
    if (step != ErrorCode::Success) {
        return step;
    }
    // A type of zero is traced but does not stop the write; it goes on to the converter as it is.
    if (type == 0) {
        // The agent knows no type yet; the converter decides what such a write can carry.
        ovrel_ambrel_trace(2, "Cannot find the correct VYX type for propertyId: %d", static_cast<int>(propertyId));
    }
    Ovrel::Vyx::VyxValue converted;
    step = VyxLibTypeConverter::ToVyxValue(value, converted, type);
    if (step != ErrorCode::Success) {
        return AmbrelError::Error(step, "Failed to convert the new property value into internal representation",
                                  "SetProperty");
    }
    bool queued = false;
    step = Guarded("Error while setting property", "Internal error while setting property", [&] {
        queued = camera->SetProperty(propertyId, converted);
        return ErrorCode::Success;
    });
    if (step != ErrorCode::Success) {
        return step;
    }
    // A refusal comes back as false without an exception, so it has to be turned into an error
    // here or the caller would take it for a queued write.
    if (!queued) {
        return AmbrelError::Error(ErrorCode::PropertySetFailed,
                                  "Property was not set because it might not exist, is read only, disabled, etc.",
                                  "SetProperty");
    }
    return ErrorCode::Success;
}

ErrorCode VyxLibTransport::GetSdkCameraProperty(int /*camId*/, unsigned propertyId, Ovrel::Ambrel::PropertyValue& value)
{
    // GetProperty has already compared the id; this check keeps the method correct for a caller
    // that has not.
    if (propertyId != kSdkCameraPropertyZuZadadir) {
        return AmbrelError::Error(ErrorCode::PropertyNotFound, "Property Id not found", "GetSdkCameraProperty");
    }
    // The switch reads back as off whatever its state: it is written, never queried.
    value = Ovrel::Ambrel::PropertyValue(0u);
    return ErrorCode::Success;
}

// Switches the hidden mode of one open camera. No event is posted, so a caller that wants the
// changed set of visible properties has to call GetPropertyIds again.
ErrorCode VyxLibTransport::SetSdkCameraProperty(int camId, unsigned propertyId, const Ovrel::Ambrel::PropertyValue& value)
{
    // Held to the end of the method, because the iterator found below is still used for the write
    // to hiddenMode.
    LockContext lock(mOpenCamerasMutex);
    const auto it = mOpenCameras.find(camId);
    if (it == mOpenCameras.end()) {
        return AmbrelError::Error(ErrorCode::CameraNotOpen, "The camera is not open", "SetSdkCameraProperty");
    }
    if (propertyId != kSdkCameraPropertyZuZadadir) {
        ovrel_ambrel_trace(6, "VyxLibTransport: Unhandled SDK-Camera property given\n");
        return AmbrelError::Error(ErrorCode::PropertyNotFound, "", "SetSdkCameraProperty");
    }
    // Just the two unsigned types are accepted. A signed integer or a boolean is refused with
    // PropertyNotFound, and the mode stays as it was.
    if (value.mType != PropertyValueType::UInt32 && value.mType != PropertyValueType::UInt64) {
        ovrel_ambrel_trace(6, "VyxLibTransport: Incorrect property-type\n");
        return AmbrelError::Error(ErrorCode::PropertyNotFound, "", "SetSdkCameraProperty");
    }
    // Zero turns the mode off and a positive number turns it on: 0 gives false, 1 and 5 both give
    // true.
    it->second.hiddenMode = value.IntegerAsI64() > 0;
    return ErrorCode::Success;
}

// Reduces a notification's ids to those the application may see, keeping order and duplicates:
// with 9 at a service level and the hidden mode off, {5, 9, 5} becomes {5, 5}. A camera that is
// not open or cannot be looked up gives an empty list, and PostPropertyEvents then posts nothing.
std::vector<unsigned> VyxLibTransport::filterInvisibleUserLevel(const std::vector<unsigned>& ids, int camId)
{
    std::vector<unsigned> visible;
    if (!IsOpen(camId)) {
        return visible;
    }
    std::shared_ptr<Ovrel::Vyx::Camera> camera;
    // The adapter's own lookup: a background error stays stored for the application to see.
    if (GetCameraForAdapter(camId, camera) != ErrorCode::Success) {
        ovrel_ambrel_trace(1, "Failed to get camera from Id: %d. Returning empty list", camId);
        return visible;
    }
    // The payload carries bare ids, so each property is read from the camera to learn its user
    // level.
    for (const unsigned id : ids) {
        Property property;
        if (!camera->GetProperty(id, property)) {
            ovrel_ambrel_trace(2, "PropertyFilter: Failed to get property id: %d, for camera %d", static_cast<int>(id),
                               camId);
            continue;
        }
        if (IsPropertyAccessible(camId, property)) {
            visible.push_back(id);
        }
    }
    return visible;
}
