// The data-transfer sub-protocol shared by the data channels (1, 4 and 5): the receiving state of one
// data object and the finished object as it travels upward to the camera's owner.
#pragma once

#include "BufferPool.h"
#include "OvrelUniversalString.h"

#include <string>

namespace Ovrel {
namespace Vyx {

// The receiving state of one data object on a data channel.
enum DataState : u32 {
    kDataState_Idle = 0,
    kDataState_Begin = 1,
    kDataState_Transfer = 2,
    kDataState_End = 3,
    kDataState_Abort = 4,
};

// One finished data object. A value: copying it copies the name and retains the pool buffer once
// more; the buffer returns to its pool when the last BufferPtr on it goes, which may be long after
// delivery (and after the camera closed) when the application keeps the image.
//
// fileName is the camera's name for the object (the detail string of its DataBegin), read up to its
// first NUL within the bytes the camera sent. It is text for the application to show or to choose a
// file name from; the library never uses it as a path.
struct ImageReceivePackage {
    u32 dataId = 0;       // the dataId of the transfer
    std::string fileName; // the camera's name for the object (narrow text, UTF-8)
    BufferPtr buffer;     // the pool buffer holding the bytes from offset 0
    u32 size = 0;         // number of valid bytes (the transfer's received size)
};

} // namespace Vyx
} // namespace Ovrel
