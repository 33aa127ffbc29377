// The image-enumeration agent of channel 3.0: keeps a copy of the camera's stored-image list and, on
// request, fetches basic information, metadata, previews, tiles, capabilities and subscriptions.
#pragma once

#include "VyxAgent.h"
#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxImageEnumerationProtocol.h"
#include "VyxImageEnumerationReply.h"
#include "VyxMessage.h"

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalErrorDispatcher.h"
#include "OvrelUniversalFunPtr_Template.h"

#include <array>
#include <functional>
#include <list>
#include <memory>

namespace Ovrel {
namespace Vyx {

// The durations and limits of the image-enumeration agent, with the product's defaults.
struct ImageEnumerationAgentSettings {
    // GetImageList waits this long for a complete list.
    u32 m_listWaitMs = 3000;
    // One slice of waiting for a thread to stop; each slice that ends without it is logged.
    u32 m_stopSliceMs = Transport::kThreadStopSliceMs;
    // The item read time-out and the largest result of the reply assembly.
    ImageEnumeration::ReplyAssemblySettings m_assembly;
    ChannelTimeouts m_channel;
};

// Ownership: every result reaches the receiver as a new heap object that the receiver owns from
// then on and frees according to its code (ImageEnumeration::FreeNotifyResult does it for an
// untyped holder): 1, 2, 4 an ImageListItem; 5 MetadataItems; 6, 7 an ImageBuffer; 8 BasicImageInfo;
// 9 Capabilities; 10 SetSubscriptionStruct; code 3 always carries null. The stored image list stays
// the agent's; GetImageList lends it for the call. Results that arrive while no receiver is set are
// freed by the agent.
//
// Threads: Start, Stop, SetNotifyReceiver, GetImageList and the requests on application threads; the
// agent runs "Vyx ch3 send" (the only writer of the channel), "Vyx ch3 recv" (the only reader) and
// "Vyx ch3 ntfy" (the only caller of the receiver). Requests never wait for the camera's answer.
class ImageEnumerationAgent : public Universal::ErrorDispatcher, public BaseAgent {
public:
    using ImageEnumNotify = ImageEnumeration::ImageEnumNotify;
    using AssembleStatus = ImageEnumeration::AssembleStatus;
    using BasicImageInfo = ImageEnumeration::BasicImageInfo;
    using MetadataItem = ImageEnumeration::MetadataItem;
    using MetadataItems = ImageEnumeration::MetadataItems;
    using ImageListWrapper = ImageEnumeration::ImageListWrapper;
    using ImageBuffer = ImageEnumeration::ImageBuffer;
    using Capabilities = ImageEnumeration::Capabilities;
    using SetSubscriptionStruct = ImageEnumeration::SetSubscriptionStruct;
    using ImageBufferRequestInfo = ImageEnumeration::ImageBufferRequestInfo;
    using NotifyQueue = ImageEnumeration::NotifyQueue;
    using IBufferAssemblerFactory = ImageEnumeration::IBufferAssemblerFactory;
    using BasicImageInfoFactory = ImageEnumeration::BasicImageInfoFactory;
    using MetaDataItemsFactory = ImageEnumeration::MetaDataItemsFactory;
    using ImageListFactory = ImageEnumeration::ImageListFactory;
    using ImageBufferFactory = ImageEnumeration::ImageBufferFactory;
    using CapabilitiesFactory = ImageEnumeration::CapabilitiesFactory;
    using SetSubscriptionFactory = ImageEnumeration::SetSubscriptionFactory;

    using NotifyReceiver = Universal::FunctionPointer2<void, ImageEnumNotify, const void*>;
    using ImageList = std::list<ImageEnumerationProtocol::ImageListItem>;
    using ImageListFunction = std::function<void(const ImageList&)>;

    // The metadata items RequestMetadata asks for, in this order.
    static constexpr std::array<u32, 12> kMetadataItemIds = {0x4746, 0x9000, 0x4746, 0x9000, 0x4746, 0x9000,
                                                             0x4746, 0x9000, 0x4746, 0x9000, 0x4746, 0x9000};

    // Initializes the channel (its threads start) and registers version 1.0; no thread of the agent
    // runs yet. The transport must outlive the agent.
    explicit ImageEnumerationAgent(ChannelTransport& transport,
                                   const ImageEnumerationAgentSettings& settings = ImageEnumerationAgentSettings());
    // Stop, then frees the factories, queues, threads and receiver (queued results included).
    ~ImageEnumerationAgent() override;

    // On the agent and on its channel.
    void SetErrorCallback(const Universal::ErrorCallback& callback) override;
    using Universal::ErrorDispatcher::SetErrorCallback;

    // Opens the channel on the caller's thread, closes it again and starts the three threads; nothing
    // while they all run. A refusal of the channel (authentication, connection limit) is thrown; any
    // other failed open returns with nothing started.
    void Start();
    // Ends the cycle and joins the threads. Results still queued are delivered after the next Start.
    void Stop();
    // The notify, send and receive threads all run.
    bool IsRunning();

    // Keeps a copy of the receiver (an empty one removes it). Waits for a call of the receiver in
    // progress on another thread; a receiver must not replace itself.
    void SetNotifyReceiver(const NotifyReceiver& receiver);

    // Waits up to the list wait for a complete list, then calls visit with the stored list under the
    // list's lock, whether or not the wait ended in time.
    void GetImageList(const ImageListFunction& visit);

    // Each queues its request and returns true, or returns false with nothing sent while the send
    // thread is not running. The channel's not-open error is thrown when it is not open, and
    // ModuleError 0x015E001D "Vyx feature not supported!" without a negotiated version.
    // BasicImageInfo and the image buffers go out one at a time: later ones wait for the reply.
    bool RequestBasicImageInfo(u32 imageId);
    bool RequestCapabilities();
    bool SetSubscriptions(ImageEnumerationProtocol::EnumSetSubscriptionFlags flags,
                          ImageEnumerationProtocol::EnumSubscriptionOptions options, bool third);
    // False while an earlier metadata request is pending.
    bool RequestMetadata(u32 imageId);
    bool RequestPreview(const ImageBufferRequestInfo& info);
    bool RequestTile(const ImageBufferRequestInfo& info);
    bool DeleteImage(u32 imageId);
    bool RateImage(u32 imageId, u32 rating);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Vyx
} // namespace Ovrel
