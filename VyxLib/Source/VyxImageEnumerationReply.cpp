// The image-enumeration reply assembly: the generic receive routine, the per-reply-type factories,
// the notification queue and the queues of requests that go out one at a time.

#include "VyxImageEnumerationReply.h"

#include "VyxChannel.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace ImageEnumeration {

namespace Proto = ImageEnumerationProtocol;
using MessageWire::GetU32;
using MessageWire::PutU16;
using MessageWire::PutU32;

// ---------------------------------------------------------------------------------------------
// NotifyQueue

NotifyQueue::NotifyQueue() = default;

// The entry is added and the event set under one lock, so the event matches the state of the
// queue: it is signalled while m_entries holds something. TryTake relies on the same lock when it
// resets it.
void NotifyQueue::Post(ImageEnumNotify code, OwnedResult result)
{
    try {
        Platform::ScopedLock lock(m_mutex);
        m_entries.push_back(Notification{code, std::move(result)});
        m_notEmpty.Set();
    } catch (const std::exception& exception) {
        // The result is freed with the argument.
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

// Returns false at once when the queue is empty and then leaves out untouched. Otherwise the
// oldest entry moves into out, and ownership of its result goes with it.
bool NotifyQueue::TryTake(Notification& out)
{
    try {
        Platform::ScopedLock lock(m_mutex);
        if (m_entries.empty())
            return false;
        out = std::move(m_entries.front());
        m_entries.pop_front();
        // The event goes down only with the last entry. With two entries queued, the first take
        // leaves it set, so a second thread in Take still wakes.
        if (m_entries.empty())
            m_notEmpty.Reset();
        return true;
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

// Blocks until an entry arrives or an abort object is signalled. A true return means that out was
// filled, a false one that the wait was aborted.
bool NotifyQueue::Take(Notification& out, const Transport::AbortObjects& abortObjects)
{
    std::vector<Platform::BaseWaitObject*> waitList(abortObjects.begin(), abortObjects.end());
    // The abort objects keep positions 0 to size - 1 and the queue's own event comes last. With
    // two abort objects, index 0 or 1 means abort and index 2 means that there is something to
    // take.
    waitList.push_back(&m_notEmpty);
    for (;;) {
        // The start value lies above the abort positions, so an index that the wait left unset is
        // not mistaken for an abort.
        u32 index = 0xFFFFFFFFu;
        Platform::WaitMultiple(&index, static_cast<u32>(waitList.size()), waitList.data(), false,
                               Platform::kInfiniteTimeout);
        if (index < abortObjects.size())
            return false;
        // Another thread may have emptied the queue between the wake-up and this call. TryTake
        // then returns false and the loop waits again.
        if (TryTake(out))
            return true;
    }
}

std::size_t NotifyQueue::GetCount() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_entries.size();
}

// ---------------------------------------------------------------------------------------------
// AwaitingRequestQueue

AwaitingRequestQueue::AwaitingRequestQueue(SendMessageQueue& sendQueue) : m_pSendQueue(&sendQueue) {}

// Lets one request out at a time. If A, B and C are sent in a row, A goes to the send queue, B and
// C wait here with their tags, and B leaves when OnReplyComplete is called for A. A null command
// is ignored and does not make the queue busy.
void AwaitingRequestQueue::Send(std::unique_ptr<SendMessageCommand> command, std::optional<RequestTag> tag)
{
    if (!command)
        return;
    Platform::ScopedLock lock(m_mutex);
    if (m_busy) {
        m_waiting.emplace_back(std::move(command), tag);
        return;
    }
    // Enqueue comes before the state changes: if it throws, the queue is still idle and does not
    // wait for the reply to a request that never left.
    m_pSendQueue->Enqueue(std::move(command));
    m_outstanding = tag;
    m_busy = true;
}

// The tag counts only while the queue is busy. The result is also empty when the outstanding
// request was sent without a tag, so an empty value does not prove that the queue is idle; IsBusy
// tells that.
std::optional<AwaitingRequestQueue::RequestTag> AwaitingRequestQueue::GetOutstanding() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_busy ? m_outstanding : std::nullopt;
}

// Must be called once for each finished request, whether it succeeded or failed, because the
// waiting requests leave only from here. The longest waiting one goes out next and its tag becomes
// the outstanding one.
void AwaitingRequestQueue::OnReplyComplete()
{
    Platform::ScopedLock lock(m_mutex);
    m_busy = false;
    m_outstanding.reset();
    if (m_waiting.empty())
        return;
    std::unique_ptr<SendMessageCommand> next = std::move(m_waiting.front().first);
    m_outstanding = m_waiting.front().second;
    m_waiting.pop_front();
    m_pSendQueue->Enqueue(std::move(next));
    // Set only after Enqueue has returned. If that throws, m_busy stays false and GetOutstanding
    // does not report the tag already stored above.
    m_busy = true;
}

// Forgets the outstanding request and drops the waiting ones. A command already passed to the send
// queue is not recalled.
void AwaitingRequestQueue::Clear()
{
    // Declared outside the locked block so that the discarded commands are destroyed after the
    // mutex is released. Their destructors then neither hold up other callers nor run under the
    // lock.
    std::deque<std::pair<std::unique_ptr<SendMessageCommand>, std::optional<RequestTag>>> discarded;
    {
        Platform::ScopedLock lock(m_mutex);
        m_busy = false;
        m_outstanding.reset();
        discarded.swap(m_waiting);
    }
}

bool AwaitingRequestQueue::IsBusy() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_busy;
}

std::size_t AwaitingRequestQueue::GetWaitingCount() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_waiting.size();
}

// ---------------------------------------------------------------------------------------------
// Reply sources

IReplySource::~IReplySource() = default;

ChannelReplySource::ChannelReplySource(const CommonMessageHeader& received, Channel& channel,
                                       const Transport::AbortObjects& abortObjects, u32 itemReadTimeoutMs)
    : m_received(received), m_channel(channel), m_abortObjects(abortObjects), m_itemReadTimeoutMs(itemReadTimeoutMs)
{
}

Platform::EnumIoResult ChannelReplySource::ReceiveHeader(u8* header, u32 destSize)
{
    return CommonMessageHeader::ReceiveHeader(header, destSize, destSize, m_received, m_channel, m_abortObjects);
}

// Applies the item read timeout given at construction, so a stalled transfer ends with an error
// result. Skip passes no such limit.
Platform::EnumIoResult ChannelReplySource::Read(u8* destination, u32 size)
{
    return m_channel.Read(destination, size, m_abortObjects, nullptr, m_itemReadTimeoutMs);
}

Platform::EnumIoResult ChannelReplySource::Skip(u32 count)
{
    return SkipMessageBytes(count, m_channel, m_abortObjects);
}

void ChannelReplySource::CloseChannel()
{
    m_channel.Close();
}

// ---------------------------------------------------------------------------------------------
// Factories

IBufferAssemblerFactory::~IBufferAssemblerFactory() = default;

BasicImageInfoFactory::BasicImageInfoFactory(NotifyQueue& queue, AwaitingRequestQueue& awaiting)
    : AwaitingBufferAssemblyFactory(queue, kNotify_BasicImageInfo, awaiting)
{
}

// Gives null without a result, in step with GetDataBufferSize, which then gives 0. AssembleSteps
// asks for the size first and fetches the pointer only when there is room to fill.
u8* BasicImageInfoFactory::GetDataBuffer()
{
    return m_result ? m_result->m_record.data() : nullptr;
}

u32 BasicImageInfoFactory::GetDataBufferSize() const
{
    return m_result ? BasicImageInfo::kRecordSize : 0;
}

MetaDataItemsFactory::MetaDataItemsFactory(NotifyQueue& queue, MetadataSender sender,
                                           const ReplyAssemblySettings& settings)
    : BufferAssemblyFactory(queue, kNotify_Metadata, false), m_sender(std::move(sender)),
      m_maxResultBytes(settings.m_maxResultBytes)
{
    // The field starts with the size of the item header that OnItemHeader decodes.
    PresetU16(Proto::MetadataMessageHeader::kOffset_ItemHeaderSize, static_cast<u16>(Proto::MetadataItemHeader::kSize));
}

// The byte count belongs to one result, which may be spread over several messages, so it restarts
// here and not with each message.
std::unique_ptr<MetadataItems> MetaDataItemsFactory::NewResult()
{
    m_resultBytes = 0;
    return std::make_unique<MetadataItems>();
}

// A failed reply may carry no image id. It then gets the id of the current request, but only while
// ids are pending, since m_imageId otherwise still names an earlier request.
void MetaDataItemsFactory::AttributeFailure(MetadataItems& result)
{
    Platform::ScopedLock lock(m_mutex);
    if (result.m_id == 0 && !m_pendingIds.empty())
        result.m_id = m_imageId;
}

// The caller must hold m_mutex, and the sender runs under it. The ids are copied from the front,
// at most kMaxIds of them, and stay in m_pendingIds until OnResultComplete finds them in a reply.
// A longer list therefore goes out in portions, the next one sent by OnResultDelivered.
bool MetaDataItemsFactory::SendNextLocked()
{
    const std::size_t count = std::min(m_pendingIds.size(), Proto::GetMetadata::kMaxIds);
    const std::vector<u32> ids(m_pendingIds.begin(), m_pendingIds.begin() + static_cast<std::ptrdiff_t>(count));
    bool sent = false;
    try {
        sent = m_sender ? m_sender(m_imageId, ids) : false;
    } catch (...) {
        // An unsent request is never answered: nothing may stay pending for it.
        m_pendingIds.clear();
        throw;
    }
    // A refused or missing sender is treated like a throwing one: left in place, the ids would
    // make RequestItems turn down later requests.
    if (!sent)
        m_pendingIds.clear();
    return sent;
}

// One request runs at a time: while ids are pending, a new one is refused and the running one is
// left as it is. A false return therefore means either that a request is still open or that the
// sender did not send.
bool MetaDataItemsFactory::RequestItems(const std::vector<u32>& itemIds, u32 imageId)
{
    Platform::ScopedLock lock(m_mutex);
    if (!m_pendingIds.empty())
        return false;
    m_imageId = imageId;
    m_pendingIds = itemIds;
    return SendNextLocked();
}

void MetaDataItemsFactory::DropPendingIds()
{
    Platform::ScopedLock lock(m_mutex);
    m_pendingIds.clear();
}

std::vector<u32> MetaDataItemsFactory::GetPendingIds() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_pendingIds;
}

// The data go to the item added last, the one OnItemHeader has just appended or is continuing. An
// item of zero bytes gives null here and size 0 below, so AssembleSteps moves on to the next item
// header.
u8* MetaDataItemsFactory::GetDataBuffer()
{
    if (!m_result || m_result->m_items.empty() || m_result->m_items.back().m_data.empty())
        return nullptr;
    return m_result->m_items.back().m_data.data();
}

u32 MetaDataItemsFactory::GetDataBufferSize() const
{
    if (!m_result || m_result->m_items.empty())
        return 0;
    return static_cast<u32>(m_result->m_items.back().m_data.size());
}

bool MetaDataItemsFactory::OnItemHeader(u32 itemIndex, u32 remaining)
{
    (void)remaining;
    if (!m_result)
        return false;
    // Only the first item of a message can continue an earlier one. Nothing is appended then, so
    // the last stored item remains the target and GetDataOffset tells where its next bytes go.
    if (itemIndex == 0 && (GetAssemblyHeader().m_flags & Proto::kAssembly_ContinuesItem) != 0) {
        if (m_result->m_items.empty()) {
            Universal::LogError(L"Vyx ch3 metadata reply continues an item that never began.");
            return false;
        }
        return true;
    }
    const Proto::MetadataItemHeader header = Proto::MetadataItemHeader::Decode(m_itemHeader.data());
    // Compares with what is left of the limit, and the min keeps the subtraction from going below
    // zero. With a limit of 100 and 70 bytes used, an item of 30 passes and one of 40 is rejected.
    // The test comes before the allocation below, so a huge byte count reserves no memory.
    if (header.m_byteCount > m_maxResultBytes - std::min<u64>(m_resultBytes, m_maxResultBytes)) {
        Universal::LogError(L"Vyx ch3 metadata item 0x%08X of %u bytes exceeds the limit of %u bytes.",
                            unsigned(header.m_itemId), unsigned(header.m_byteCount), unsigned(m_maxResultBytes));
        return false;
    }
    // Counts the announced size, not the bytes received, so an item continued in a later message
    // is not counted twice.
    m_resultBytes += header.m_byteCount;
    m_result->m_items.push_back(MetadataItem{header.m_itemId, std::vector<u8>(header.m_byteCount, 0)});
    return true;
}

// Strikes the ids that the reply answered and counts them for OnResultDelivered, so it has to run
// first. Each item removes one entry: an id that is pending twice needs two items.
void MetaDataItemsFactory::OnResultComplete()
{
    Platform::ScopedLock lock(m_mutex);
    m_removedByLastResult = 0;
    if (!m_result)
        return;
    for (const MetadataItem& item : m_result->m_items) {
        auto pending = std::find(m_pendingIds.begin(), m_pendingIds.end(), item.m_itemId);
        if (pending != m_pendingIds.end()) {
            m_pendingIds.erase(pending);
            ++m_removedByLastResult;
        }
    }
}

// Carries a long request forward. If three ids are pending and the reply brought two, the third is
// asked for again. A failure drops whatever is left, which frees RequestItems for a new request.
void MetaDataItemsFactory::OnResultDelivered(bool failed)
{
    Platform::ScopedLock lock(m_mutex);
    if (failed) {
        m_pendingIds.clear();
        return;
    }
    if (m_pendingIds.empty())
        return;
    if (m_removedByLastResult == 0) {
        // Asking again for the same ids would get the same answer for ever.
        Universal::LogWarning(L"Vyx ch3 metadata reply for image %u brought none of the requested items; the request ends.",
                              unsigned(m_imageId));
        m_pendingIds.clear();
        return;
    }
    SendNextLocked();
}

ImageListFactory::ImageListFactory(NotifyQueue& queue)
    : BufferAssemblyFactory(queue, kNotify_ImageListComplete, true)
{
}

// Reads from the header of the message received last, so the flags describe that message and not
// the stored list.
u32 ImageListFactory::GetListFlags() const
{
    return GetHeaderU32(Proto::ImageListMessageHeader::kOffset_ListFlags);
}

// The stored list outlives single replies. Only the first message of a full list empties it; later
// parts add to it, and messages about single changes edit it.
void ImageListFactory::OnHeaderTaken()
{
    const u32 listFlags = GetListFlags();
    if ((GetAssemblyHeader().m_flags & Proto::kAssembly_FirstMessage) == 0 ||
        (listFlags & (Proto::kImageList_PartOfFullList | Proto::kImageList_FullList)) == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_completeMutex);
        // Withdrawn before the list is emptied, so that IsListComplete does not report a complete
        // list while it is being rebuilt. The two mutexes are taken one after the other, not
        // nested.
        m_listComplete = false;
    }
    Platform::ScopedLock lock(m_result->m_mutex);
    m_result->m_list.clear();
}

// Updates the stored list and, for single changes, also notes a notification for DeliverResult. It
// returns true on every path, so a list item does not lead to kLocalError_ItemRejected.
bool ImageListFactory::OnItemHeader(u32 itemIndex, u32 remaining)
{
    (void)itemIndex;
    (void)remaining;
    const Proto::ImageListItem item = Proto::ImageListItem::Decode(m_itemHeader.data());
    const u32 flags = GetListFlags();
    {
        Platform::ScopedLock lock(m_result->m_mutex);
        std::list<Proto::ImageListItem>& list = m_result->m_list;
        if ((flags & (Proto::kImageList_PartOfFullList | Proto::kImageList_ImageAdded)) != 0) {
            list.push_back(item);
        } else if ((flags & (Proto::kImageList_ImageRemoved | Proto::kImageList_ImageChanged)) != 0) {
            auto entry = std::find_if(list.begin(), list.end(), [&](const Proto::ImageListItem& stored) {
                return stored.m_imageId == item.m_imageId;
            });
            if (entry != list.end()) {
                // The erase returns the position after the removed entry, and inserting there puts
                // the changed item in its old place. In a list 5, 7, 9 a change to 7 keeps that
                // order. An id that is not stored leaves the list as it is.
                entry = list.erase(entry);
                if ((flags & Proto::kImageList_ImageChanged) != 0)
                    list.insert(entry, item);
            }
        }
    }
    // Parts of a full list are not announced one by one; DeliverResult posts a single notification
    // for them.
    if ((flags & (Proto::kImageList_PartOfFullList | Proto::kImageList_FullList)) != 0)
        return true;
    ImageEnumNotify code;
    if ((flags & Proto::kImageList_ImageAdded) != 0)
        code = kNotify_ImageAdded;
    else if ((flags & Proto::kImageList_ImageRemoved) != 0)
        code = kNotify_ImageRemoved;
    else if ((flags & Proto::kImageList_ImageChanged) != 0)
        code = kNotify_ImageChanged;
    else
        return true;
    // The notification gets its own copy of the item, because the list entry may be changed or
    // removed before the receiver looks at it.
    m_changes.emplace_back(code, std::make_unique<Proto::ImageListItem>(item));
    return true;
}

void ImageListFactory::OnResultComplete()
{
    // A failed list reply (a refusal, a broken message) is no complete list, but whoever waits for
    // the list learns of it at once.
    const u32 failure = m_result->m_localErrorBits != 0 ? m_result->m_localErrorBits
                        : m_result->m_status != Proto::kStatus_Success ? m_result->m_status
                                                                       : 0;
    {
        std::lock_guard<std::mutex> lock(m_completeMutex);
        if (failure == 0)
            m_listComplete = true;
        m_listFailure = failure;
    }
    m_completeCondition.notify_all();
}

// Wakes the threads in WaitForList. A non-zero value ends their wait, while m_listComplete keeps
// its value.
void ImageListFactory::SetFailure(u32 failure)
{
    {
        std::lock_guard<std::mutex> lock(m_completeMutex);
        m_listFailure = failure;
    }
    m_completeCondition.notify_all();
}

u32 ImageListFactory::GetListFailure() const
{
    std::lock_guard<std::mutex> lock(m_completeMutex);
    return m_listFailure;
}

void ImageListFactory::ResetFailure()
{
    std::lock_guard<std::mutex> lock(m_completeMutex);
    m_listFailure = 0;
}

void ImageListFactory::DeliverResult()
{
    std::vector<std::pair<ImageEnumNotify, std::unique_ptr<Proto::ImageListItem>>> changes;
    // Swapping first leaves m_changes empty even if a post throws, so a change is not announced
    // again with the next reply.
    changes.swap(m_changes);
    for (auto& change : changes)
        PostNotification(change.first, MakeOwnedResult(std::move(change.second)));
    // The notification carries no list. The receiver reads the stored one through VisitList.
    if ((GetListFlags() & (Proto::kImageList_PartOfFullList | Proto::kImageList_FullList)) != 0)
        PostNotification(kNotify_ImageListComplete, OwnedResult());
}

void ImageListFactory::PostSeparateResult(u32 error)
{
    // Code 3 carries no record; the stored list is never handed up.
    PostNotification(kNotify_ImageListComplete, OwnedResult());
    // Ends the wait of a thread in WaitForList, which would otherwise sit out its full time.
    SetFailure(error);
}

// Returns at once if the list is already complete or a failure is stored. False stands for both a
// timeout and a failure; GetListFailure tells them apart, being non-zero only for a failure.
bool ImageListFactory::WaitForList(u32 ms)
{
    std::unique_lock<std::mutex> lock(m_completeMutex);
    m_completeCondition.wait_for(lock, std::chrono::milliseconds(ms),
                                 [this] { return m_listComplete || m_listFailure != 0; });
    return m_listComplete;
}

// The callback runs with the list mutex held, which keeps the list unchanged during the visit but
// holds up OnItemHeader meanwhile. References into the list must not be kept after the callback
// returns.
void ImageListFactory::VisitList(
    const std::function<void(const std::list<Proto::ImageListItem>&)>& visit)
{
    if (!visit)
        throw std::bad_function_call();
    Platform::ScopedLock lock(m_result->m_mutex);
    visit(m_result->m_list);
}

bool ImageListFactory::IsListComplete() const
{
    std::lock_guard<std::mutex> lock(m_completeMutex);
    return m_listComplete;
}

ImageBufferFactory::ImageBufferFactory(NotifyQueue& queue, AwaitingRequestQueue& awaiting,
                                       const ReplyAssemblySettings& settings)
    : AwaitingBufferAssemblyFactory(queue, kNotify_Preview, awaiting), m_maxResultBytes(settings.m_maxResultBytes)
{
    PresetU16(Proto::ImageBufferMessageHeader::kOffset_ItemHeaderSize, static_cast<u16>(Proto::ImageBufferItemHeader::kSize));
    Proto::PutF32(m_itemHeader.data() + Proto::ImageBufferItemHeader::kOffset_ScaleFactor, 1.0f);
}

u8* ImageBufferFactory::GetDataBuffer()
{
    return m_result && !m_result->m_data.empty() ? m_result->m_data.data() : nullptr;
}

u32 ImageBufferFactory::GetDataBufferSize() const
{
    return m_result ? static_cast<u32>(m_result->m_data.size()) : 0;
}

// A reply that fails before its item header is read has no kind yet. The tag of the outstanding
// request then decides between preview and tile. This has to happen before the awaiting queue's
// OnReplyComplete, which replaces the tag.
void ImageBufferFactory::AttributeFailure(ImageBuffer& result)
{
    AwaitingBufferAssemblyFactory::AttributeFailure(result);
    const std::optional<AwaitingRequestQueue::RequestTag> tag = m_pAwaiting->GetOutstanding();
    if (!tag || result.m_kind != 0 || (tag->m_code != kNotify_Preview && tag->m_code != kNotify_Tile))
        return;
    m_code = tag->m_code;
    result.m_kind = tag->m_code == kNotify_Tile ? Proto::kBufferKind_Tile : Proto::kBufferKind_Preview;
}

bool ImageBufferFactory::OnItemHeader(u32 itemIndex, u32 remaining)
{
    (void)itemIndex;
    if (!m_result)
        return false;
    ImageBuffer& result = *m_result;
    const u32 flags = GetAssemblyHeader().m_flags;
    const bool first = (flags & Proto::kAssembly_FirstMessage) != 0;
    const Proto::ImageBufferItemHeader header = Proto::ImageBufferItemHeader::Decode(m_itemHeader.data());

    // The size the data will have, checked before anything is allocated.
    const u32 kind = first ? header.m_kind : result.m_kind;
    const u32 format = first ? header.m_formatCode : result.m_formatCode;
    // A JPEG preview grows with each message, while other buffers get their full size from the
    // first header.
    const bool growing = format == Proto::kImageFormat_Jpeg && kind == Proto::kBufferKind_Preview;
    // Summed in 64 bits so that two large 32-bit values cannot wrap round and pass the limit. With
    // a limit of 1000, a JPEG preview holding 600 bytes is refused when 500 more arrive.
    const u64 size = u64(first ? header.m_dataSize : result.m_data.size()) + (growing ? remaining : 0);
    if (size > m_maxResultBytes) {
        Universal::LogError(L"Vyx ch3 image buffer of %llu bytes for image %u exceeds the limit of %u bytes.",
                            static_cast<unsigned long long>(size), unsigned(result.m_id), unsigned(m_maxResultBytes));
        return false;
    }

    if (first) {
        result.m_kind = header.m_kind;
        result.m_destinationWidth = header.m_destinationWidth;
        result.m_destinationHeight = header.m_destinationHeight;
        result.m_sourceOffsetX = header.m_sourceOffsetX;
        result.m_sourceOffsetY = header.m_sourceOffsetY;
        result.m_sourceWidth = header.m_sourceWidth;
        result.m_sourceHeight = header.m_sourceHeight;
        result.m_formatCode = header.m_formatCode;
        result.m_scaleFactor = header.m_scaleFactor;
        result.m_value16 = Proto::GetU64(m_headerImage.data() + Proto::ImageBufferMessageHeader::kOffset_Value16);
        result.m_value32 = GetHeaderU32(Proto::ImageBufferMessageHeader::kOffset_Value32);
        result.m_value40 = GetHeaderU32(Proto::ImageBufferMessageHeader::kOffset_Value40);
        // A kind that is neither preview nor tile leaves the notification code as it was.
        if (header.m_kind == Proto::kBufferKind_Preview)
            m_code = kNotify_Preview;
        else if (header.m_kind == Proto::kBufferKind_Tile)
            m_code = kNotify_Tile;
    }
    if ((flags & Proto::kAssembly_LastMessage) != 0)
        result.m_receiveTimeMs = Proto::GetSystemTimeMs();
    // Must come before the resize below, which adds to the current size. A JPEG preview announced
    // with 0 bytes has 4096 after a first message with 4096 bytes left, and 6144 after a second
    // one with 2048.
    if (first)
        result.m_data.assign(header.m_dataSize, 0);
    if (result.m_formatCode == Proto::kImageFormat_Jpeg && result.m_kind == Proto::kBufferKind_Preview)
        result.m_data.resize(result.m_data.size() + remaining);
    result.m_runningTotal += GetHeaderU32(Proto::ImageBufferMessageHeader::kOffset_RunningValue);
    return true;
}

CapabilitiesFactory::CapabilitiesFactory(NotifyQueue& queue)
    : BufferAssemblyFactory(queue, kNotify_Capabilities, false)
{
    PresetU32(Proto::CapabilitiesMessageHeader::kOffset_Value32, 1);
}

// Builds a fresh header image from single fields instead of copying the received one. The zero
// fill makes sure that bytes not written below read as 0 and not as remains of an earlier reply.
void CapabilitiesFactory::OnHeaderTaken()
{
    if (!m_result)
        return;
    using Header = Proto::CapabilitiesMessageHeader;
    std::array<u8, Capabilities::kImageSize>& image = m_result->m_header;
    image.fill(0);
    WriteCommonHeader(image.data(), kMessageClass_ImageEnumeration, Header::kType, static_cast<u16>(m_headerSize),
                      m_headerSize);
    const Proto::AssemblyHeader assembly = GetAssemblyHeader();
    PutU32(image.data() + 16, assembly.m_flags);
    PutU32(image.data() + 20, assembly.m_status);
    PutU32(image.data() + Header::kOffset_Value32, 1);
    // The upper bound is inclusive: the word at kOffset_Flags is copied too.
    for (u32 offset = Header::kOffset_TileDimension1; offset <= Header::kOffset_Flags; offset += 4)
        PutU32(image.data() + offset, GetHeaderU32(offset));
}

SetSubscriptionFactory::SetSubscriptionFactory(NotifyQueue& queue)
    : BufferAssemblyFactory(queue, kNotify_Subscriptions, false)
{
}

// Works as in CapabilitiesFactory, but takes over just the flags and the options from the received
// header.
void SetSubscriptionFactory::OnHeaderTaken()
{
    if (!m_result)
        return;
    using Header = Proto::SetSubscriptionsMessageHeader;
    std::array<u8, SetSubscriptionStruct::kImageSize>& image = m_result->m_header;
    image.fill(0);
    WriteCommonHeader(image.data(), kMessageClass_ImageEnumeration, Header::kType, static_cast<u16>(m_headerSize),
                      m_headerSize);
    const Proto::AssemblyHeader assembly = GetAssemblyHeader();
    PutU32(image.data() + 16, assembly.m_flags);
    PutU32(image.data() + 20, assembly.m_status);
    PutU32(image.data() + Header::kOffset_Flags, GetHeaderU32(Header::kOffset_Flags));
    PutU32(image.data() + Header::kOffset_Options, GetHeaderU32(Header::kOffset_Options));
}

// ---------------------------------------------------------------------------------------------
// ReplyFactoryTable

ReplyFactoryTable::ReplyFactoryTable(NotifyQueue& notifyQueue, AwaitingRequestQueue& basicInfoQueue,
                                     AwaitingRequestQueue& imageBufferQueue, MetadataSender metadataSender,
                                     const ReplyAssemblySettings& settings)
{
    auto metadata = std::make_unique<MetaDataItemsFactory>(notifyQueue, std::move(metadataSender), settings);
    auto imageList = std::make_unique<ImageListFactory>(notifyQueue);
    // The raw pointers are taken before the moves below empty the local variables. They stay valid
    // because moving a unique_ptr does not move its object, which lives as long as its entry in
    // m_factories.
    m_pMetadata = metadata.get();
    m_pImageList = imageList.get();
    m_factories.push_back(std::make_unique<BasicImageInfoFactory>(notifyQueue, basicInfoQueue));
    m_factories.push_back(std::move(metadata));
    m_factories.push_back(std::move(imageList));
    // Image buffers have an awaiting queue of their own, apart from the one for basic image info,
    // so a slow preview or tile does not hold back an info request.
    m_factories.push_back(std::make_unique<ImageBufferFactory>(notifyQueue, imageBufferQueue, settings));
    m_factories.push_back(std::make_unique<CapabilitiesFactory>(notifyQueue));
    m_factories.push_back(std::make_unique<SetSubscriptionFactory>(notifyQueue));
}

// The table keeps ownership of the returned factory. Null means that no factory handles this type.
IBufferAssemblerFactory* ReplyFactoryTable::Find(u8 replyType) const
{
    for (const auto& factory : m_factories) {
        if (factory->GetReplyType() == replyType)
            return factory.get();
    }
    return nullptr;
}

// A common error may name the request or the reply it belongs to, so the type is compared both as
// it is and with the reply bit cleared. Were that bit 0x80, a factory for 0x85 would be found by
// 0x85 and by 0x05.
IBufferAssemblerFactory* ReplyFactoryTable::FindForCommonError(u8 sourceType) const
{
    for (const auto& factory : m_factories) {
        const u8 replyType = factory->GetReplyType();
        if (replyType == sourceType || (replyType & static_cast<u8>(~Proto::kReplyTypeBit)) == sourceType)
            return factory.get();
    }
    return nullptr;
}

void ReplyFactoryTable::SetProtocolVersion(ProtocolVersion version)
{
    for (const auto& factory : m_factories)
        factory->SetProtocolVersion(version);
}

// Clears what would carry over into the next cycle: pending ids would make RequestItems refuse,
// and an old failure would end WaitForList at once.
void ReplyFactoryTable::OnCycleCleared()
{
    m_pMetadata->DropPendingIds();
    m_pImageList->ResetFailure();
}

// ---------------------------------------------------------------------------------------------
// AssembleReply

namespace {

// The channel is out of step or the reply unusable: deliver the failure and close.
bool FailAndClose(IReplySource& source, IBufferAssemblerFactory& factory, u32 localError)
{
    factory.FinishWithError(localError, true);
    source.CloseChannel();
    return false;
}

// Reads one message and spreads its payload over the factory's items. For 150 payload bytes with
// 16-byte item headers and items of 50 and 68 bytes, the first pass takes 66 and leaves 84, and
// the second takes 84 and ends the reply. While the channel stays open, each path uses up the
// whole payload, so that the next read starts at a message header.
bool AssembleSteps(IReplySource& source, IBufferAssemblerFactory& factory)
{
    const Platform::EnumIoResult headerResult = source.ReceiveHeader(factory.GetHeaderBuffer(), factory.GetHeaderSize());
    if (headerResult == Platform::kIoResult_Timeout)
        Universal::LogError(Universal::ModuleError(Universal::kGeneralError_Timeout, L"Vyx ch3 get basic image info."),
                            nullptr);
    if (headerResult != Platform::kIoResult_Success) {
        // The header image is only partly overwritten: its flags must not start or finish anything.
        return FailAndClose(source, factory, kLocalError_HeaderNotReceived);
    }
    // Has to run before the payload size and the result are asked for, as both depend on the
    // header just received.
    factory.OnHeaderReceived();
    u32 remaining = factory.GetPayloadSize();

    if (!factory.HasResult()) {
        // A continuation of a result this factory does not hold: nowhere for its bytes to go.
        Universal::LogWarning(L"Vyx ch3 reply 0x%02X continues no result in progress; %u bytes dropped.",
                              unsigned(factory.GetReplyType()), unsigned(remaining));
        source.Skip(remaining);
        return true;
    }
    if (remaining == 0) {
        factory.OnReplyComplete();
        return true;
    }

    for (u32 itemIndex = 0;; ++itemIndex) {
        // Checked before each item, because the header or an earlier item may have marked the
        // reply as failed. Its payload is still read past, which keeps the channel usable.
        if (factory.IsFailed()) {
            source.Skip(remaining);
            factory.OnReplyComplete();
            return true;
        }
        u32 consumed = 0;

        const u32 itemHeaderSize = factory.GetItemHeaderSize();
        // A header size without a buffer means that this factory takes no item headers now.
        // Nothing is read for one then, and OnItemHeader is not called.
        u8* const itemHeader = itemHeaderSize != 0 ? factory.GetItemHeaderBuffer() : nullptr;
        if (itemHeader != nullptr) {
            if (remaining < itemHeaderSize) {
                // Never hand on a header of which only a part arrived.
                Universal::LogWarning(L"Vyx ch3 reply 0x%02X ends in %u bytes of an item header; they are dropped.",
                                      unsigned(factory.GetReplyType()), unsigned(remaining));
                source.Skip(remaining);
                factory.OnReplyComplete();
                return true;
            }
            if (source.Read(itemHeader, itemHeaderSize) != Platform::kIoResult_Success)
                return FailAndClose(source, factory, kLocalError_DataNotReceived);
            remaining -= itemHeaderSize;
            consumed += itemHeaderSize;
        }
        if (itemHeaderSize == 0 || itemHeader != nullptr) {
            // Called before the buffer size is asked for, since this call may create or enlarge
            // the buffer. With an item header size of 0 it is still called, but without a header
            // read.
            if (!factory.OnItemHeader(itemIndex, remaining))
                return FailAndClose(source, factory, kLocalError_ItemRejected);
        }

        // Only the first item of a message can start in the middle of its buffer; later items
        // start at 0.
        const u32 offset = itemIndex == 0 ? factory.GetDataOffset() : 0;
        const u32 size = factory.GetDataBufferSize();
        if (size != 0 && offset >= size)
            return FailAndClose(source, factory, kLocalError_BadDataOffset);
        if (size == 0 && offset != 0) {
            // An offset into a buffer that holds nothing: the data have nowhere to go.
            source.Skip(remaining);
            return FailAndClose(source, factory, kLocalError_DataNotReceived);
        }
        // Cannot wrap: after the two checks above, either offset is below size or both are 0. With
        // size 100, offset 60 and 70 bytes remaining, room is 40, so 40 bytes are read and 30 are
        // left for the next item.
        const u32 room = size - offset;
        if (room != 0) {
            u8* const data = factory.GetDataBuffer();
            if (data == nullptr) {
                source.Skip(remaining);
                return FailAndClose(source, factory, kLocalError_DataNotReceived);
            }
            const u32 count = std::min(remaining, room);
            // After a failed read the rest is not skipped: closing the channel discards it, and a
            // skip without a time limit would wait for a camera that has stalled.
            if (source.Read(data + offset, count) != Platform::kIoResult_Success)
                return FailAndClose(source, factory, kLocalError_DataNotReceived);
            remaining -= count;
            consumed += count;
        }

        if (remaining == 0) {
            factory.OnReplyComplete();
            return true;
        }
        // A pass that took no bytes would repeat for ever, as remaining would not fall.
        if (consumed == 0) {
            // A reply kind without items or data that still carries a payload: step over it.
            source.Skip(remaining);
            factory.OnReplyComplete();
            return true;
        }
    }
}

} // namespace

// Returns true when the channel can go on to the next message, even if the reply itself failed,
// and false when the channel was closed. Standard exceptions are turned into a failed result for
// the factory and then reported as an internal error.
bool AssembleReply(IReplySource& source, IBufferAssemblerFactory& factory)
{
    try {
        return AssembleSteps(source, factory);
    } catch (const std::exception& exception) {
        // Finishing the factory may throw as well. That second exception is swallowed here so that
        // it does not replace the first.
        try {
            factory.FinishWithError(kLocalError_Exception, true);
        } catch (const std::exception&) {
            // The report below names the first exception.
        }
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

bool AssembleReply(const CommonMessageHeader& received, Channel& channel, const Transport::AbortObjects& abortObjects,
                   IBufferAssemblerFactory& factory, u32 itemReadTimeoutMs)
{
    // The source lives on the stack for this one reply, so the factory must not hold on to it
    // after the call.
    ChannelReplySource source(received, channel, abortObjects, itemReadTimeoutMs);
    return AssembleReply(source, factory);
}

} // namespace ImageEnumeration
} // namespace Vyx
} // namespace Ovrel
