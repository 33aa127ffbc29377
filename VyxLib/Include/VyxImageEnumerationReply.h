// Assembly of the image-enumeration channel's replies, which may span several messages and carry
// several items: one generic receive routine driving a factory per reply type into result records.
#pragma once

#include "VyxImageEnumerationProtocol.h"
#include "VyxMessage.h"
#include "VyxProtocolVersion.h"
#include "VyxTransport.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalLogMsg.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {

class Channel;

namespace ImageEnumeration {

// ---------------------------------------------------------------------------------------------
// Ownership of results on their way to the receiver.
// ---------------------------------------------------------------------------------------------

// Frees the result it owns through the typed function it was made with.
struct ResultDeleter {
    void (*m_free)(const void*) = nullptr;
    void operator()(const void* result) const
    {
        if (m_free != nullptr)
            m_free(result);
    }
};

// A result record owned until it is handed to the receiver with release(); null for code 3.
using OwnedResult = std::unique_ptr<const void, ResultDeleter>;

template <class T>
OwnedResult MakeOwnedResult(std::unique_ptr<T> result)
{
    return OwnedResult(result.release(), ResultDeleter{[](const void* p) { delete static_cast<const T*>(p); }});
}

// One delivery: the code and the result it owns. Dropping it frees the result.
struct Notification {
    ImageEnumNotify m_code = kNotify_ImageListComplete;
    OwnedResult m_result;
};

// The agent's notification queue: factories append on the receive thread, the notify thread takes.
// Its event is set exactly while entries are queued. Entries still queued when the queue is
// destroyed are freed. Any thread.
class NotifyQueue {
public:
    NotifyQueue();
    NotifyQueue(const NotifyQueue&) = delete;
    NotifyQueue& operator=(const NotifyQueue&) = delete;

    void Post(ImageEnumNotify code, OwnedResult result);
    // The oldest entry, waiting for one; false (nothing taken) when an abort object ends the wait.
    bool Take(Notification& out, const Transport::AbortObjects& abortObjects);
    // The oldest entry without waiting; false when there is none.
    bool TryTake(Notification& out);
    std::size_t GetCount() const;
    Platform::BaseEventCondition* GetEvent() { return &m_notEmpty; }

private:
    mutable Platform::Mutex_Cpp m_mutex;
    Platform::EventCondition_Cpp m_notEmpty;
    std::deque<Notification> m_entries; // guarded by m_mutex
};

// Requests of one kind of which at most one may be outstanding at the camera: the first goes to
// the send queue and marks the queue busy, later ones wait here until the reply completes. Any
// thread; the agent's request calls and the receive thread share it under its mutex.
class AwaitingRequestQueue {
public:
    // What a request asked for: a refusal carries no reply header, so only the request it answers
    // can tell which image it is about and which code it is delivered under.
    struct RequestTag {
        u32 m_imageId = 0;
        ImageEnumNotify m_code = kNotify_ImageListComplete;
    };

    explicit AwaitingRequestQueue(SendMessageQueue& sendQueue);
    AwaitingRequestQueue(const AwaitingRequestQueue&) = delete;
    AwaitingRequestQueue& operator=(const AwaitingRequestQueue&) = delete;

    // Takes the command: into the send queue when none is outstanding (busy from then on), else to
    // the end of the waiting line. A null command is ignored.
    void Send(std::unique_ptr<SendMessageCommand> command, std::optional<RequestTag> tag = std::nullopt);
    // The tag of the request the camera is answering now; none when nothing is outstanding or the
    // request was sent without one.
    std::optional<RequestTag> GetOutstanding() const;
    // The outstanding request's reply completed (or failed): the oldest waiting command goes to the
    // send queue and the queue stays busy, or the busy flag clears.
    void OnReplyComplete();
    // A channel cycle ended: busy cleared, waiting commands freed.
    void Clear();
    bool IsBusy() const;
    std::size_t GetWaitingCount() const;

private:
    mutable Platform::Mutex_Cpp m_mutex;
    bool m_busy = false; // guarded by m_mutex, as the two below
    std::deque<std::pair<std::unique_ptr<SendMessageCommand>, std::optional<RequestTag>>> m_waiting;
    std::optional<RequestTag> m_outstanding;
    SendMessageQueue* m_pSendQueue;
};

// Limits and time-outs of the assembly, with the product's defaults.
struct ReplyAssemblySettings {
    // Each read of an item header or of item data.
    u32 m_itemReadTimeoutMs = 10000;
    // The most data bytes one result may hold (an image buffer, all items of a metadata reply).
    // The default admits an RGB24 tile of more than 89 million pixels.
    u32 m_maxResultBytes = 256u * 1024u * 1024u;
};

// ---------------------------------------------------------------------------------------------
// Where the assembly reads a message from.
// ---------------------------------------------------------------------------------------------

// The rest of one message whose 16-byte common header has been read. The production source reads
// the agent's channel; tests feed bytes.
class IReplySource {
public:
    virtual ~IReplySource();
    // The common header as read, then the rest of the reply header into header (destSize bytes,
    // which is also the size the factory expects); bytes a shorter sender's header lacks keep what
    // header held.
    virtual Platform::EnumIoResult ReceiveHeader(u8* header, u32 destSize) = 0;
    // Exactly size bytes of an item header or of item data, each read bounded by the item time-out.
    virtual Platform::EnumIoResult Read(u8* destination, u32 size) = 0;
    // Reads and drops count bytes.
    virtual Platform::EnumIoResult Skip(u32 count) = 0;
    // Closes the channel; the agent opens it again.
    virtual void CloseChannel() = 0;
};

// The source over the agent's channel and abort objects (all are borrowed for the call).
class ChannelReplySource final : public IReplySource {
public:
    ChannelReplySource(const CommonMessageHeader& received, Channel& channel,
                       const Transport::AbortObjects& abortObjects, u32 itemReadTimeoutMs);

    Platform::EnumIoResult ReceiveHeader(u8* header, u32 destSize) override;
    Platform::EnumIoResult Read(u8* destination, u32 size) override;
    Platform::EnumIoResult Skip(u32 count) override;
    void CloseChannel() override;

private:
    const CommonMessageHeader& m_received;
    Channel& m_channel;
    const Transport::AbortObjects& m_abortObjects;
    u32 m_itemReadTimeoutMs;
};

// ---------------------------------------------------------------------------------------------
// Factories: one per reply type; each owns the result under construction and posts it, with its
// notification code, when it is complete or has failed. All operations run on the agent's receive
// thread unless a comment says otherwise.
// ---------------------------------------------------------------------------------------------

class IBufferAssemblerFactory {
public:
    virtual ~IBufferAssemblerFactory();

    // Reply-header bytes to receive (the size for the negotiated version).
    virtual u32 GetHeaderSize() const = 0;
    // Where the reply header is received: the factory's header image.
    virtual u8* GetHeaderBuffer() = 0;
    // messageSize minus messageHeaderSize of the received header.
    virtual u32 GetPayloadSize() const = 0;
    // The data offset of the received assembly header.
    virtual u32 GetDataOffset() const = 0;
    // Starts or continues a result.
    virtual void OnHeaderReceived() = 0;
    // All payload of a message consumed: finishes the result if the message was its last or it failed.
    virtual void OnReplyComplete() = 0;
    // The current result's local error bits are set or its status is not success.
    virtual bool IsFailed() const = 0;
    // Called at every channel open (send thread, before any reply can arrive).
    virtual void SetProtocolVersion(ProtocolVersion version) = 0;
    // Records the error in the result and delivers it. A camera error (isLocal false) that shares a
    // bit with 0x67000080 is posted as a result of its own and leaves a result in progress alone.
    virtual void FinishWithError(u32 error, bool isLocal) = 0;
    virtual void SetLocalError(u32 bits) = 0;
    virtual u8* GetDataBuffer() { return nullptr; }
    virtual u32 GetDataBufferSize() const { return 0; }
    virtual u32 GetItemHeaderSize() const { return 0; }
    virtual u8* GetItemHeaderBuffer() { return nullptr; }
    virtual void OnHeaderTaken() {}
    // Hooks around a delivery. They also run, with no result held, when a camera error posted on its
    // own releases what waits for a reply that will not come.
    virtual void OnResultComplete() {}
    virtual void OnResultDelivered(bool failed) { (void)failed; }
    // An item header arrived; false rejects the item.
    virtual bool OnItemHeader(u32 itemIndex, u32 remaining)
    {
        (void)itemIndex;
        (void)remaining;
        return true;
    }
    virtual void PostNotification(ImageEnumNotify code, OwnedResult result) = 0;
    // Hands the current result to PostNotification with the factory's code and forgets it.
    virtual void DeliverResult() = 0;

    // The reply type this factory assembles.
    virtual u8 GetReplyType() const = 0;
    // A result is in progress (the image-list factory always holds its list).
    virtual bool HasResult() const = 0;
};

// The largest header size of a kind's table: the size of its header image.
template <std::size_t N>
constexpr u32 MaxHeaderSize(const HeaderSizeRow (&rows)[N])
{
    u32 size = 0;
    for (std::size_t i = 0; i < N; ++i)
        size = rows[i].m_headerSize > size ? rows[i].m_headerSize : size;
    return size;
}

// The generic factory over a result record and a reply-header kind.
template <class Result, class ReplyHeader>
class BufferAssemblyFactory : public IBufferAssemblerFactory {
public:
    static constexpr u32 kDefaultHeaderSize = ReplyHeader::kHeaderSizes[0].m_headerSize;
    static constexpr u32 kImageSize = MaxHeaderSize(ReplyHeader::kHeaderSizes);

    BufferAssemblyFactory(NotifyQueue& queue, ImageEnumNotify code, bool keepResult)
        : m_pQueue(&queue), m_code(code), m_keepResult(keepResult)
    {
        m_presetImage.fill(0);
        WriteCommonHeader(m_presetImage.data(), kMessageClass_ImageEnumeration, ReplyHeader::kType,
                          static_cast<u16>(kDefaultHeaderSize), kDefaultHeaderSize);
        m_headerImage = m_presetImage;
        if (m_keepResult)
            m_result = std::make_unique<Result>();
    }

    u32 GetHeaderSize() const override { return m_headerSize; }
    // Each message is received over the presets, so that fields a shorter header lacks never keep
    // the previous message's values.
    u8* GetHeaderBuffer() override
    {
        m_headerImage = m_presetImage;
        return m_headerImage.data();
    }
    u32 GetPayloadSize() const override
    {
        const CommonMessageHeader common = CommonMessageHeader::Decode(m_headerImage.data());
        return common.messageSize > common.messageHeaderSize ? common.messageSize - common.messageHeaderSize : 0;
    }
    u32 GetDataOffset() const override { return GetAssemblyHeader().m_dataOffset; }

    void OnHeaderReceived() override
    {
        const ImageEnumerationProtocol::AssemblyHeader assembly = GetAssemblyHeader();
        if ((assembly.m_flags & ImageEnumerationProtocol::kAssembly_FirstMessage) != 0 && !m_keepResult) {
            if (m_result) {
                m_result->m_localErrorBits = kLocalError_Superseded;
                m_result->m_complete = false;
                Deliver(true);
            }
            m_result = NewResult();
        }
        if (m_result) {
            m_result->m_status = assembly.m_status;
            m_result->m_id = assembly.m_id;
            m_result->m_localErrorBits = 0;
            m_result->m_complete = false;
        }
        OnHeaderTaken();
    }

    void OnReplyComplete() override
    {
        if (!m_result)
            return;
        const bool failed = IsFailed();
        if ((GetAssemblyHeader().m_flags & ImageEnumerationProtocol::kAssembly_LastMessage) != 0) {
            m_result->m_complete = !failed;
            Deliver(failed);
        } else if (failed) {
            m_result->m_complete = false;
            Deliver(true);
        }
    }

    bool IsFailed() const override
    {
        return m_result && (m_result->m_localErrorBits != 0 ||
                            m_result->m_status != ImageEnumerationProtocol::kStatus_Success);
    }

    void SetProtocolVersion(ProtocolVersion version) override
    {
        m_version = version;
        const auto row = FindVersionedHeaderSize(ReplyHeader::kHeaderSizes, version);
        m_headerSize = row ? row->m_headerSize : kDefaultHeaderSize;
    }

    void FinishWithError(u32 error, bool isLocal) override
    {
        if (!isLocal && error == ImageEnumerationProtocol::kStatus_Success) {
            Universal::LogWarning(L"Vyx ch3 CommonError for reply 0x%02X carries the success status; recorded as "
                                  L"0x%08X.",
                                  unsigned(GetReplyType()), unsigned(ImageEnumerationProtocol::kStatus_UnexpectedStatus));
            error = ImageEnumerationProtocol::kStatus_UnexpectedStatus;
        }
        if (!isLocal && (error & kSeparateResultMask) != 0) {
            const bool nothingInProgress = !m_keepResult && !m_result;
            PostSeparateResult(error);
            if (nothingInProgress) {
                // The refused request has no result to finish, but whatever waits for its reply
                // must not wait for ever.
                OnResultComplete();
                OnResultDelivered(true);
            }
            return;
        }
        if (!m_result)
            m_result = NewResult();
        if (isLocal)
            m_result->m_localErrorBits = error;
        else
            m_result->m_status = error;
        const bool failed = !(m_result->m_status == ImageEnumerationProtocol::kStatus_Success &&
                              m_result->m_localErrorBits == 0);
        m_result->m_complete =
            !failed && (GetAssemblyHeader().m_flags & ImageEnumerationProtocol::kAssembly_LastMessage) != 0;
        Deliver(failed);
    }

    void SetLocalError(u32 bits) override
    {
        if (m_result)
            m_result->m_localErrorBits = bits;
    }

    void PostNotification(ImageEnumNotify code, OwnedResult result) override
    {
        m_pQueue->Post(code, std::move(result));
    }

    void DeliverResult() override { PostNotification(m_code, MakeOwnedResult(std::move(m_result))); }

    u8 GetReplyType() const override { return ReplyHeader::kType; }
    bool HasResult() const override { return m_result != nullptr; }

    ProtocolVersion GetProtocolVersion() const { return m_version; }
    ImageEnumNotify GetNotifyCode() const { return m_code; }

    // Camera errors with any of these bits are posted as results of their own.
    static constexpr u32 kSeparateResultMask = 0x67000080u;

protected:
    ImageEnumerationProtocol::AssemblyHeader GetAssemblyHeader() const
    {
        return ImageEnumerationProtocol::AssemblyHeader::Decode(m_headerImage.data() +
                                                                ReplyHeader::kAssemblyHeaderOffset);
    }
    u32 GetHeaderU32(u32 offset) const { return MessageWire::GetU32(m_headerImage.data() + offset); }
    // Sets a preset of the header image (constructors of the concrete factories).
    void PresetU16(u32 offset, u16 value)
    {
        MessageWire::PutU16(m_presetImage.data() + offset, value);
        m_headerImage = m_presetImage;
    }
    void PresetU32(u32 offset, u32 value)
    {
        MessageWire::PutU32(m_presetImage.data() + offset, value);
        m_headerImage = m_presetImage;
    }

    // A fresh zeroed result.
    virtual std::unique_ptr<Result> NewResult() { return std::make_unique<Result>(); }
    // A failed result, just before its delivery (and before the request's queue moves on): fills in
    // from the request it answers what no reply header told (its image id, its notification code).
    virtual void AttributeFailure(Result& result) { (void)result; }
    // Posts a camera error on its own, as a fresh result carrying it.
    virtual void PostSeparateResult(u32 error)
    {
        std::unique_ptr<Result> result = NewResult();
        result->m_status = error;
        AttributeFailure(*result);
        PostNotification(m_code, MakeOwnedResult(std::move(result)));
    }
    void Deliver(bool failed)
    {
        if (failed && m_result)
            AttributeFailure(*m_result);
        OnResultComplete();
        DeliverResult();
        OnResultDelivered(failed);
    }

    std::unique_ptr<Result> m_result;
    std::array<u8, kImageSize> m_presetImage{};
    std::array<u8, kImageSize> m_headerImage{}; // the last message's header over the presets
    u32 m_headerSize = kDefaultHeaderSize;
    ProtocolVersion m_version;
    NotifyQueue* m_pQueue;
    ImageEnumNotify m_code;
    bool m_keepResult;
};

// A factory whose requests go out one at a time: completing a result sends the next waiting one.
template <class Result, class ReplyHeader>
class AwaitingBufferAssemblyFactory : public BufferAssemblyFactory<Result, ReplyHeader> {
public:
    AwaitingBufferAssemblyFactory(NotifyQueue& queue, ImageEnumNotify code, AwaitingRequestQueue& awaiting)
        : BufferAssemblyFactory<Result, ReplyHeader>(queue, code, false), m_pAwaiting(&awaiting)
    {
    }

    void OnResultComplete() override { m_pAwaiting->OnReplyComplete(); }

protected:
    // The image id of the request in flight, for a failure whose reply named none.
    void AttributeFailure(Result& result) override
    {
        const std::optional<AwaitingRequestQueue::RequestTag> tag = m_pAwaiting->GetOutstanding();
        if (tag && result.m_id == 0)
            result.m_id = tag->m_imageId;
    }

    AwaitingRequestQueue* m_pAwaiting;
};

class BasicImageInfoFactory final
    : public AwaitingBufferAssemblyFactory<BasicImageInfo, ImageEnumerationProtocol::BasicImageInfoMessageHeader> {
public:
    BasicImageInfoFactory(NotifyQueue& queue, AwaitingRequestQueue& awaiting);

    u8* GetDataBuffer() override;
    u32 GetDataBufferSize() const override;
};

// Builds and queues one GetMetadata for the image with at most ten item ids. False when nothing was
// queued (the send thread is not running); throws when the request cannot be built (channel not
// open, no negotiated version). Supplied by the agent.
using MetadataSender = std::function<bool(u32 imageId, const std::vector<u32>& itemIds)>;

class MetaDataItemsFactory final
    : public BufferAssemblyFactory<MetadataItems, ImageEnumerationProtocol::MetadataMessageHeader> {
public:
    MetaDataItemsFactory(NotifyQueue& queue, MetadataSender sender, const ReplyAssemblySettings& settings);

    // Application threads. False while ids are pending. Otherwise the ids become pending and the
    // first GetMetadata goes out with the first ten; when it does not go out (nothing queued, or it
    // throws) the ids are dropped again, and the result (or the error) is the sender's.
    bool RequestItems(const std::vector<u32>& itemIds, u32 imageId);
    // A channel cycle ended: requests sent in it will not be answered. Any thread.
    void DropPendingIds();
    std::vector<u32> GetPendingIds() const;

    u8* GetDataBuffer() override;
    u32 GetDataBufferSize() const override;
    u32 GetItemHeaderSize() const override { return ImageEnumerationProtocol::MetadataItemHeader::kSize; }
    u8* GetItemHeaderBuffer() override { return m_itemHeader.data(); }
    void OnResultComplete() override;
    void OnResultDelivered(bool failed) override;
    bool OnItemHeader(u32 itemIndex, u32 remaining) override;

private:
    std::unique_ptr<MetadataItems> NewResult() override;
    // The image id of the pending request, for a failure whose reply named none.
    void AttributeFailure(MetadataItems& result) override;
    // Sends the next GetMetadata for the pending ids; drops them when it does not go out. Holds m_mutex.
    bool SendNextLocked();

    MetadataSender m_sender;
    u32 m_maxResultBytes;
    std::array<u8, ImageEnumerationProtocol::MetadataItemHeader::kSize> m_itemHeader{};
    u64 m_resultBytes = 0; // data bytes the current result has allocated
    // Guards the pending ids, the image id and the count of ids the last result removed.
    mutable Platform::Mutex_Cpp m_mutex;
    std::vector<u32> m_pendingIds;
    u32 m_imageId = 0;
    std::size_t m_removedByLastResult = 0;
};

class ImageListFactory final
    : public BufferAssemblyFactory<ImageListWrapper, ImageEnumerationProtocol::ImageListMessageHeader> {
public:
    explicit ImageListFactory(NotifyQueue& queue);

    // Application threads. Waits until the list is complete, the camera refuses it, or ms pass;
    // true when it is complete.
    bool WaitForList(u32 ms);
    // The camera's error (or the local error bits) of the last refused or failed list; 0 when the
    // last list reply succeeded, or none came since the last ResetFailure. Any thread.
    u32 GetListFailure() const;
    // A channel cycle ended: a refusal of its list request says nothing of the next one. Any thread.
    void ResetFailure();
    // Application threads. Calls visit with the stored list under the list's mutex; an empty
    // function throws std::bad_function_call.
    void VisitList(const std::function<void(const std::list<ImageEnumerationProtocol::ImageListItem>&)>& visit);
    bool IsListComplete() const;

    u32 GetItemHeaderSize() const override { return ImageEnumerationProtocol::ImageListItem::kSize; }
    u8* GetItemHeaderBuffer() override { return m_itemHeader.data(); }
    void OnHeaderTaken() override;
    bool OnItemHeader(u32 itemIndex, u32 remaining) override;
    void OnResultComplete() override;
    // Posts one notification per changed image, in message order, then code 3 for a full list. The
    // stored list itself is never handed up.
    void DeliverResult() override;

private:
    void PostSeparateResult(u32 error) override;
    u32 GetListFlags() const;

    std::array<u8, ImageEnumerationProtocol::ImageListItem::kSize> m_itemHeader{};
    // Changes of the current result waiting for its delivery, in message order.
    std::vector<std::pair<ImageEnumNotify, std::unique_ptr<ImageEnumerationProtocol::ImageListItem>>> m_changes;
    void SetFailure(u32 failure);

    mutable std::mutex m_completeMutex; // guards m_listComplete and m_listFailure
    std::condition_variable m_completeCondition;
    bool m_listComplete = false;
    u32 m_listFailure = 0;
};

class ImageBufferFactory final
    : public AwaitingBufferAssemblyFactory<ImageBuffer, ImageEnumerationProtocol::ImageBufferMessageHeader> {
public:
    ImageBufferFactory(NotifyQueue& queue, AwaitingRequestQueue& awaiting, const ReplyAssemblySettings& settings);

    u8* GetDataBuffer() override;
    u32 GetDataBufferSize() const override;
    u32 GetItemHeaderSize() const override { return ImageEnumerationProtocol::ImageBufferItemHeader::kSize; }
    u8* GetItemHeaderBuffer() override { return m_itemHeader.data(); }
    bool OnItemHeader(u32 itemIndex, u32 remaining) override;

private:
    // A failed buffer carries no item header: the request in flight tells preview from tile.
    void AttributeFailure(ImageBuffer& result) override;

    u32 m_maxResultBytes;
    std::array<u8, ImageEnumerationProtocol::ImageBufferItemHeader::kSize> m_itemHeader{};
};

class CapabilitiesFactory final
    : public BufferAssemblyFactory<Capabilities, ImageEnumerationProtocol::CapabilitiesMessageHeader> {
public:
    explicit CapabilitiesFactory(NotifyQueue& queue);
    void OnHeaderTaken() override;
};

class SetSubscriptionFactory final
    : public BufferAssemblyFactory<SetSubscriptionStruct, ImageEnumerationProtocol::SetSubscriptionsMessageHeader> {
public:
    explicit SetSubscriptionFactory(NotifyQueue& queue);
    void OnHeaderTaken() override;
};

// The agent's six factories, in the order 0x82, 0x83, 0x81, 0x84, 0x86, 0x87. The queues it is
// given must outlive it.
class ReplyFactoryTable {
public:
    ReplyFactoryTable(NotifyQueue& notifyQueue, AwaitingRequestQueue& basicInfoQueue,
                      AwaitingRequestQueue& imageBufferQueue, MetadataSender metadataSender,
                      const ReplyAssemblySettings& settings = ReplyAssemblySettings());
    ReplyFactoryTable(const ReplyFactoryTable&) = delete;
    ReplyFactoryTable& operator=(const ReplyFactoryTable&) = delete;

    // The factory of a reply type, null when the type has none.
    IBufferAssemblerFactory* Find(u8 replyType) const;
    // The factory a CommonError is about: its source type is the refused request's type or a reply
    // type. Null when neither has a factory.
    IBufferAssemblerFactory* FindForCommonError(u8 sourceType) const;
    // Every factory (send thread, at each channel open).
    void SetProtocolVersion(ProtocolVersion version);
    // A channel cycle ended (drops pending metadata ids). Any thread.
    void OnCycleCleared();

    ImageListFactory& GetImageListFactory() { return *m_pImageList; }
    MetaDataItemsFactory& GetMetadataFactory() { return *m_pMetadata; }
    std::size_t GetCount() const { return m_factories.size(); }
    IBufferAssemblerFactory& GetAt(std::size_t index) const { return *m_factories[index]; }

private:
    std::vector<std::unique_ptr<IBufferAssemblerFactory>> m_factories;
    ImageListFactory* m_pImageList = nullptr;
    MetaDataItemsFactory* m_pMetadata = nullptr;
};

// Reads the rest of one reply message (its common header has been read) and drives the factory.
// True: the next message may be read. False: the channel was closed and the receive cycle must
// start again. Every failure inside the reply is delivered as a result carrying it. A standard
// exception is delivered as local error 64, reported as an internal error and thrown as a
// StdExceptionError. Receive thread.
bool AssembleReply(IReplySource& source, IBufferAssemblerFactory& factory);
bool AssembleReply(const CommonMessageHeader& received, Channel& channel, const Transport::AbortObjects& abortObjects,
                   IBufferAssemblerFactory& factory, u32 itemReadTimeoutMs = ReplyAssemblySettings().m_itemReadTimeoutMs);

} // namespace ImageEnumeration
} // namespace Vyx
} // namespace Ovrel
