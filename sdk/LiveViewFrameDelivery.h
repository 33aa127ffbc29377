// One live view frame on its way from the live-view agent to the listeners' queues: validated as a
// container, its figures fed back to the automatic format control, and posted as an event.
#pragma once

#include "NotificationList.h"

#include "VyxDataTransfer.h"

#include <cstdint>
#include <functional>

namespace LiveViewFrames {

// Hands a frame's figures to the camera's automatic format control: the compression statistic as
// read, the file size beyond the header, the image size and whether the frame is compressed.
using Feed = std::function<void(std::uint32_t statistic, std::uint32_t sizeBeyondHeader, std::uint32_t imageSize,
                                bool compressed)>;

// Validates the package as a live view container, feeds its figures (unless it is compressed and
// carries no valid statistic) and posts CameraNewLiveViewImage for camId, which refers to the
// package's pool buffer without a copy. A package that is no valid container is traced and
// dropped; a feed that throws is traced and the frame is posted all the same. The live-view
// delivery thread; never throws a protocol error object.
void Deliver(int camId, Ovrel::Vyx::ImageReceivePackage& package, const Feed& feed,
             Ovrel::AmbrelC::NotificationList& list);

} // namespace LiveViewFrames
