// The C-level functions for cameras and properties: thin frames over the adapter, with the factory
// requirement, the rewriting of the camera's group texts and the checks of a new property value.
#include "Ambrel/AmbrelCCameras.h"

#include "Ambrel/AmbrelCImages.h"

#include "AmbrelCForward.h"

#include <cmath>
#include <cstring>

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::PropertyValueType;

namespace {

// A digit, or a character of a group name: a word character (letter, digit, underscore), white
// space, a hyphen or a slash, as the camera's group texts use them (bytes, the "C" classification).
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '-' || c == '/';
}

// The length of the match of "\{\d+\}[name characters]+\\?" at position, or 0 for none; the name
// is at nameBegin with nameLength characters. The optional backslash needs no look-ahead: the name
// run ends at the first other character, and a name can never contain a backslash.
std::size_t MatchGroupAt(const std::string& text, std::size_t position, std::size_t& nameBegin, std::size_t& nameLength)
{
    const std::size_t size = text.size();
    std::size_t i = position;
    if (i >= size || text[i] != '{') {
        return 0;
    }
    ++i;
    const std::size_t digitsBegin = i;
    while (i < size && IsDigit(text[i])) {
        ++i;
    }
    if (i == digitsBegin || i >= size || text[i] != '}') {
        return 0;
    }
    ++i;
    nameBegin = i;
    while (i < size && IsNameCharacter(text[i])) {
        ++i;
    }
    nameLength = i - nameBegin;
    if (nameLength == 0) {
        return 0;
    }
    if (i < size && text[i] == '\\') {
        ++i;
    }
    return i - position;
}

} // namespace

namespace Ovrel {
namespace AmbrelC {

ErrorCode OpenUsbCamera(int& camId, const char* serial, const char* authCode)
{
    return WithSdk("OpenUsbCamera",
                   [&](Sdk& sdk) { return sdk.GetTransport().OpenUsbCamera(camId, serial, authCode); });
}

ErrorCode OpenIpCamera(int& camId, const char* ipAddress, const char* authCode, int connectTimeout)
{
    return WithSdk("OpenIpCamera", [&](Sdk& sdk) {
        if (ipAddress == nullptr || *ipAddress == '\0') {
            return AmbrelError::Error(ErrorCode::InvalidIpAddress, "Empty or null IP addresss", "OpenIpCamera");
        }
        return sdk.GetTransport().OpenIpCamera(camId, ipAddress, authCode, connectTimeout);
    });
}

ErrorCode CloseCamera(int camId)
{
    return WithSdk("CloseCamera", [&](Sdk& sdk) {
        if (DisableLiveView(camId) != ErrorCode::Success) {
            ovrel_ambrel_trace(2, "Failed to disable LiveView before closing camera!\n");
        }
        return sdk.GetTransport().CloseCamera(camId);
    });
}

ErrorCode IsCameraOpen(int camId, bool& open)
{
    return WithSdk("IsCameraOpen", [&](Sdk& sdk) {
        open = sdk.GetTransport().IsOpen(camId);
        return ErrorCode::Success;
    });
}

ErrorCode ConnectionType(int camId, Ambrel::TetherConnection& connection)
{
    return WithSdk("ConnectionType",
                   [&](Sdk& sdk) { return sdk.GetTransport().ConnectionType(camId, connection); });
}

ErrorCode GetCameraList(IVector<CameraSpecification>& list)
{
    return WithSdk("GetCameraList", [&](Sdk& sdk) {
        // Only checked here: the adapter holds the factory while it makes each string (a second
        // shared hold on this thread could deadlock against a waiting closer).
        if (Sdk::FactoryInUse(sdk).Get() == nullptr) {
            return AmbrelError::Error(ErrorCode::SdkNoFactory, "No ABIFactory registered", "GetCameraList");
        }
        return sdk.GetTransport().List(list);
    });
}

ErrorCode GetPropertyIds(int camId, std::vector<unsigned>& ids)
{
    return WithSdk("GetPropertyIds", [&](Sdk& sdk) { return sdk.GetTransport().GetPropertyIds(camId, ids); });
}

ErrorCode HasProperty(int camId, unsigned id, bool& has)
{
    return WithSdk("HasProperty", [&](Sdk& sdk) {
        Ambrel::PropertyValue scratch;
        const ErrorCode code = sdk.GetTransport().GetProperty(camId, id, scratch);
        has = code == ErrorCode::Success;
        return code;
    });
}

ErrorCode GetPropertyValue(int camId, unsigned id, Ambrel::PropertyValue& value)
{
    return WithSdk("GetPropertyValue", [&](Sdk& sdk) {
        if (Sdk::FactoryInUse(sdk).Get() == nullptr) {
            return AmbrelError::Error(ErrorCode::SdkNoFactory, "", "GetPropertyValue");
        }
        const ErrorCode code = sdk.GetTransport().GetProperty(camId, id, value);
        if (code != ErrorCode::Success) {
            return code;
        }
        return AmbrelError::Error(ErrorCode::Success, "", "GetPropertyValue");
    });
}

ErrorCode GetPropertySpecification(int camId, unsigned id, Ambrel::PropertySpecification& specification)
{
    return WithSdk("GetPropertySpecification", [&](Sdk& sdk) {
        if (Sdk::FactoryInUse(sdk).Get() == nullptr) {
            return ErrorCode::SdkNoFactory;
        }
        const ErrorCode code = sdk.GetTransport().GetProperty(camId, id, specification);
        if (code == ErrorCode::Success) {
            replaceGroupName(specification.mGroup);
        }
        return code;
    });
}

ErrorCode SetPropertyValue(int camId, unsigned id, Ambrel::PropertyValue value)
{
    return WithSdk("SetPropertyValue", [&](Sdk& sdk) {
        if (Sdk::FactoryInUse(sdk).Get() == nullptr) {
            return AmbrelError::Error(ErrorCode::SdkNoFactory, "No object factory has been initialized",
                                      "SetPropertyValue");
        }
        VyxLibTransport& transport = sdk.GetTransport();
        if (id == VyxLibTransport::kSdkCameraPropertyZuZadadir) {
            return transport.SetProperty(camId, id, value);
        }
        Ambrel::PropertySpecification specification;
        const ErrorCode code = GetPropertySpecification(camId, id, specification);
        if (code != ErrorCode::Success) {
            return code;
        }
        if (value.mType != specification.mValue.mType && value.mType != specification.mDefaultValue.mType) {
            return AmbrelError::Error(ErrorCode::PropertyWrongType, "PropertyValue is not the same Type as the Property",
                                      "SetPropertyValue");
        }
        if (specification.mReadOnly) {
            return AmbrelError::Error(ErrorCode::PropertyReadOnly, "Property is marked as read-only", "SetPropertyValue");
        }
        if (!specification.mEnabled) {
            return AmbrelError::Error(ErrorCode::PropertyDisabled, "Property is disabled", "SetPropertyValue");
        }
        if (value.mType == PropertyValueType::Float64) {
            const double before = value.mFloat;
            if (AdjustFloatValueIfPropertyHasValueSetWithMatchingValue(camId, id, value.mFloat, specification)) {
                ovrel_ambrel_trace(5, "SetProperty adjusting: %f to %f\n", before, value.mFloat);
            }
        }
        return transport.SetProperty(camId, id, value);
    });
}

bool AdjustFloatValueIfPropertyHasValueSetWithMatchingValue(int camId, unsigned id, double& value,
                                                            const Ambrel::PropertySpecification& specification)
{
    (void)camId;
    return GuardedCall(
        "AdjustFloatValueIfPropertyHasValueSetWithMatchingValue",
        [&] {
            for (const Ambrel::PropertyValue& entry : specification.mValueList) {
                if (entry.mType != PropertyValueType::Float64) {
                    ovrel_ambrel_trace(2, "SetProperty discovered an inconsistency in ValueList for property (%d) %s!",
                                       static_cast<int>(id), specification.mName.c_str());
                    return false;
                }
                const double difference = std::fabs(entry.mFloat - value);
                ovrel_ambrel_trace(5, "SetProperty abs(Diff): %f\n", difference);
                if (difference < 1e-6) {
                    value = entry.mFloat;
                    return true;
                }
            }
            return false;
        },
        [](ErrorCode) { return false; });
}

void replaceGroupName(std::string& group)
{
    GuardedCall(
        "replaceGroupName",
        [&] {
            // One pass from the left, as a regular-expression search for successive matches: at each
            // position either a match starts (taken whole, the search going on after it) or the
            // position is skipped. No match can start inside an earlier one, and no step recurses.
            std::string joined;
            bool matched = false;
            std::size_t position = 0;
            while (position < group.size()) {
                std::size_t nameBegin = 0;
                std::size_t nameLength = 0;
                const std::size_t length = MatchGroupAt(group, position, nameBegin, nameLength);
                if (length == 0) {
                    const void* next = std::memchr(group.data() + position + 1, '{', group.size() - position - 1);
                    position = next != nullptr ? static_cast<std::size_t>(static_cast<const char*>(next) - group.data())
                                               : group.size();
                    continue;
                }
                if (matched) {
                    joined += "::";
                }
                joined.append(group, nameBegin, nameLength);
                matched = true;
                position += length;
            }
            if (matched) {
                group.swap(joined);
            }
        },
        [](ErrorCode) {});
}

} // namespace AmbrelC
} // namespace Ovrel
