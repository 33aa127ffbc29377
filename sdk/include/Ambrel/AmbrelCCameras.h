// The C-level functions for cameras and their properties: opening, closing and listing cameras by
// integer id, and reading, describing and setting property values with the checks a value must pass.
#pragma once

#include "Ambrel/AbiObjects.h"
#include "Ambrel/AmbrelError.h"
#include "Ambrel/Export.h"
#include "Ambrel/PropertyValue.h"
#include "Ambrel/TetherConnection.h"

#include <string>
#include <vector>

namespace Ovrel {
namespace AmbrelC {

// Every function below may be called on any application thread; camera ids come from the opening
// functions (from 1, never given twice). Without an open SDK each reports the lookup's failure
// (-3) under its own name. Failures are also recorded as the thread's last error.

// Opens the USB camera with that serial number (null or empty: the first one found); the
// authentication code may be null. Runs the camera's first exchanges on the calling thread.
AMBREL_API ErrorCode OpenUsbCamera(int& camId, const char* serial, const char* authCode);
// Opens the network camera at the dotted IPv4 address, port 7381, connecting for at most
// connectTimeout seconds (0: a blocking connect). A null or empty address gives -15.
AMBREL_API ErrorCode OpenIpCamera(int& camId, const char* ipAddress, const char* authCode, int connectTimeout);
// Stops the camera's live view (a failure is only traced), then closes it.
AMBREL_API ErrorCode CloseCamera(int camId);
// open tells whether the id belongs to an open camera; 0, nothing recorded.
AMBREL_API ErrorCode IsCameraOpen(int camId, bool& open);
AMBREL_API ErrorCode ConnectionType(int camId, Ambrel::TetherConnection& connection);
// Appends one entry per camera present or open; its strings come from the registered object
// factory (-4 without one) and are the caller's to hand back once read (the library's Vector does
// that for its elements when it is cleared).
AMBREL_API ErrorCode GetCameraList(IVector<CameraSpecification>& list);

// The ids of the properties visible under the camera's hidden mode, in the camera's order.
AMBREL_API ErrorCode GetPropertyIds(int camId, std::vector<unsigned>& ids);
// has tells whether the property can be read; the result is the read's code.
AMBREL_API ErrorCode HasProperty(int camId, unsigned id, bool& has);
// The last value the camera reported; no camera traffic. Needs an object factory (-4).
AMBREL_API ErrorCode GetPropertyValue(int camId, unsigned id, Ambrel::PropertyValue& value);
// The property's specification with its group text rewritten by replaceGroupName. Needs an object
// factory (-4, nothing recorded).
AMBREL_API ErrorCode GetPropertySpecification(int camId, unsigned id, Ambrel::PropertySpecification& specification);
// Checks the value against the property's specification (the same type as its current or default
// value, not read-only, enabled; a Float64 within 1e-6 of a value-list entry becomes that entry)
// and queues it to the camera; returns without waiting for the camera's answer. The hidden
// pseudo-property skips the checks.
AMBREL_API ErrorCode SetPropertyValue(int camId, unsigned id, Ambrel::PropertyValue value);
// Replaces value by the first Float64 entry of the specification's value list that lies within
// 1e-6 of it and answers true; false, value unchanged, when none does or the walk meets an entry of
// another type first. camId is not used.
AMBREL_API bool AdjustFloatValueIfPropertyHasValueSetWithMatchingValue(int camId, unsigned id, double& value,
                                                                       const Ambrel::PropertySpecification& specification);
// Rewrites the camera's group text "{1}Exposure\{12}Metering Mode" into "Exposure::Metering Mode":
// the names after each "{digits}" joined with "::", everything else dropped. A text without such a
// name stays as it is. Runs in time and stack independent of the text's length.
AMBREL_API void replaceGroupName(std::string& group);

} // namespace AmbrelC
} // namespace Ovrel
