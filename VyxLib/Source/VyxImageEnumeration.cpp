// The image-enumeration agent: its parts of the shared message-agent cycle (first requests, reply
// dispatch, CommonErrors, the notify loop) and the request operations that queue channel-3 messages.

#include "VyxImageEnumeration.h"

#include "VyxMessageAgent.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Ovrel {
namespace Vyx {

namespace Proto = ImageEnumerationProtocol;
using Universal::ModuleError;

// Carries out the requests and replies of channel 3 for the agent around it. A public operation
// builds its message with a Proto function and puts it on the send queue of m_cycle, directly or
// through one of the two awaiting queues. The cycle calls back through the hooks: DispatchMessage
// finds the factory for a reply in m_table and lets AssembleReply read it from the channel. The
// factories share m_notifyQueue, which RunNotifyLoop empties into the receiver. Requests therefore
// return before their answer exists, and the cycle must be started before they can succeed.
struct ImageEnumerationAgent::Impl final : MessageAgentHooks {
    Impl(ImageEnumerationAgent& owner, const ImageEnumerationAgentSettings& settings);
    // The cycle goes first: its last clearing still reaches the queues and factories.
    ~Impl() { m_cycle.reset(); }

    // The agent's parts of the cycle.
    void OnCycleCleared() override;
    void OnChannelOpened(ProtocolVersion negotiated) override;
    EnumMessageDispatch DispatchMessage(const CommonMessageHeader& header, Channel& channel,
                                        const Transport::AbortObjects& abortObjects) override;
    void OnCommonError(const ReceivedCommonError& error) override;
    void RunNotifyLoop(Platform::Thread_Cpp& thread) override;

    // Requests: false (nothing built) while the send thread does not run.
    bool Queue(const std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)>& build);
    bool QueueAwaiting(ImageEnumeration::AwaitingRequestQueue& awaiting,
                       const ImageEnumeration::AwaitingRequestQueue::RequestTag& tag,
                       const std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)>& build);

    // Static because the constructor calls it from its initialiser list, before the object is
    // complete.
    static MessageAgentOptions MakeOptions(const ImageEnumerationAgentSettings& settings);

    ImageEnumerationAgent& m_owner;
    // An own copy, so that the limits read later by GetImageList and DispatchMessage do not depend
    // on the caller's object.
    const ImageEnumerationAgentSettings m_settings;

    // The receiver is shared with a call in progress, so that replacing it never frees the object
    // that runs.
    Platform::Mutex_Cpp m_receiverMutex;
    std::shared_ptr<const NotifyReceiver> m_receiver; // under m_receiverMutex

    // Members are built in this order and it matters: both awaiting queues take the send queue out
    // of m_cycle, and m_table takes the notify queue and both awaiting queues.
    NotifyQueue m_notifyQueue;
    std::unique_ptr<MessageAgentCycle> m_cycle;
    ImageEnumeration::AwaitingRequestQueue m_basicInfoQueue;
    ImageEnumeration::AwaitingRequestQueue m_imageBufferQueue;
    ImageEnumeration::ReplyFactoryTable m_table;
};

MessageAgentOptions ImageEnumerationAgent::Impl::MakeOptions(const ImageEnumerationAgentSettings& settings)
{
    MessageAgentOptions options;
    options.m_logPrefix = L"Vyx ch3 ";
    options.m_sendThreadName = L"Vyx ch3 send";
    options.m_receiveThreadName = L"Vyx ch3 recv";
    options.m_notifyThreadName = L"Vyx ch3 ntfy";
    options.m_logEmptyCommonErrorText = true;
    options.m_stopSliceMs = settings.m_stopSliceMs;
    // Follows the channel's own opening limit instead of a second setting, so the two cannot drift
    // apart.
    options.m_openWaitMs = settings.m_channel.openLimitMs;
    return options;
}

// The cycle receives this object as its hooks while the later members do not exist yet. No hook
// may run before the constructor is done; the cycle is started later, by
// ImageEnumerationAgent::Start.
ImageEnumerationAgent::Impl::Impl(ImageEnumerationAgent& owner, const ImageEnumerationAgentSettings& settings)
    : m_owner(owner), m_settings(settings),
      m_cycle(std::make_unique<MessageAgentCycle>(owner, owner.GetChannel(), owner.GetAgentMutex(), *this,
                                                  MakeOptions(settings))),
      m_basicInfoQueue(m_cycle->GetSendQueue()), m_imageBufferQueue(m_cycle->GetSendQueue()),
      m_table(m_notifyQueue, m_basicInfoQueue, m_imageBufferQueue,
              // Called under the metadata factory's lock, also on the receive thread: it must not wait.
              [this](u32 imageId, const std::vector<u32>& itemIds) {
                  // Goes straight to QueueCommand, since Queue would first call WaitForOpen. The
                  // inner lambda holds references to the arguments, so it relies on being run
                  // before QueueCommand returns.
                  return m_cycle->QueueCommand(
                      [&](ProtocolVersion version) { return Proto::BuildGetMetadata(version, imageId, itemIds); });
              },
              settings.m_assembly)
{
}

void ImageEnumerationAgent::Impl::OnCycleCleared()
{
    // Requests outstanding in the cycle will not be answered: nothing may wait for them.
    m_basicInfoQueue.Clear();
    m_imageBufferQueue.Clear();
    m_table.OnCycleCleared();
}

void ImageEnumerationAgent::Impl::OnChannelOpened(ProtocolVersion negotiated)
{
    // The negotiated version is at hand, so these requests need neither Queue nor its wait. If the
    // version is below 1.0, the first builder throws, and neither the queue nor the table's
    // version is touched.
    SendMessageQueue& queue = m_cycle->GetSendQueue();
    queue.Enqueue(Proto::BuildGetImageList(negotiated));
    queue.Enqueue(Proto::BuildGetCapabilities(negotiated));
    m_table.SetProtocolVersion(negotiated);
}

EnumMessageDispatch ImageEnumerationAgent::Impl::DispatchMessage(const CommonMessageHeader& header, Channel& channel,
                                                                 const Transport::AbortObjects& abortObjects)
{
    // The table is searched by type alone, so the class has to be checked first; otherwise a
    // message of another class with the same type number would reach one of these factories.
    if (header.messageClass != kMessageClass_ImageEnumeration)
        return kMessageDispatch_Unknown;
    ImageEnumeration::IBufferAssemblerFactory* factory = m_table.Find(header.messageType);
    if (factory == nullptr)
        return kMessageDispatch_Unknown;
    // A false result asks the cycle to end reading, which is a different answer from an unknown
    // message, where nothing was read here.
    return ImageEnumeration::AssembleReply(header, channel, abortObjects, *factory,
                                           m_settings.m_assembly.m_itemReadTimeoutMs)
               ? kMessageDispatch_Handled
               : kMessageDispatch_EndReading;
}

// An error whose source type has no factory is passed over here without a log entry.
void ImageEnumerationAgent::Impl::OnCommonError(const ReceivedCommonError& error)
{
    // The source type is the refused request's type (or a reply's): either finds its factory.
    if (ImageEnumeration::IBufferAssemblerFactory* factory = m_table.FindForCommonError(error.sourceType))
        factory->FinishWithError(error.errorId, false);
}

void ImageEnumerationAgent::Impl::RunNotifyLoop(Platform::Thread_Cpp& thread)
{
    // With the thread's stop event among the abort objects, a stop can end the wait in Take; the
    // loop then returns without a notification.
    const Transport::AbortObjects abortObjects{thread.GetStopEvent()};
    while (!thread.IsStopRequested()) {
        // Declared inside the loop, so a result that was not released is freed at the end of each
        // round.
        ImageEnumeration::Notification notification;
        if (!m_notifyQueue.Take(notification, abortObjects))
            return;
        // Held until the end of the round, the call included. Another thread in SetNotifyReceiver
        // waits for a running call, so once it returns the old receiver is no longer being called.
        Platform::ScopedLock lock(m_receiverMutex);
        const std::shared_ptr<const NotifyReceiver> receiver = m_receiver;
        if (!receiver || receiver->IsNull())
            continue; // the result is freed with the notification
        Universal::LogInfo(L"Vyx ch3 calling notify receiver.");
        // A UniversalError or standard exception costs only this notification, and the loop goes
        // on. The result was released before the receiver's body ran, so even a throwing receiver
        // stays its owner.
        try {
            // From here on the receiver owns the result.
            (*receiver)(notification.m_code, notification.m_result.release());
        } catch (const Universal::UniversalError&) {
            Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, L"Vyx ch3 notify receiver"),
                                nullptr);
        } catch (const std::exception&) {
            Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, L"Vyx ch3 notify receiver"),
                                nullptr);
        }
        Universal::LogInfo(L"Vyx ch3 notify receiver returned.");
    }
}

bool ImageEnumerationAgent::Impl::Queue(const std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)>& build)
{
    // Gives a request made shortly after Start the chance to see the channel open. The outcome of
    // the wait is not looked at, because the result of QueueCommand decides.
    m_cycle->WaitForOpen();
    return m_cycle->QueueCommand(build);
}

// Differs from Queue in that the command is handed to an awaiting queue together with its tag, the
// image id and notify code. That queue takes a finished command, so the version has to be fetched
// here first.
bool ImageEnumerationAgent::Impl::QueueAwaiting(
    ImageEnumeration::AwaitingRequestQueue& awaiting, const ImageEnumeration::AwaitingRequestQueue::RequestTag& tag,
    const std::function<std::unique_ptr<SendMessageCommand>(ProtocolVersion)>& build)
{
    ProtocolVersion negotiated;
    m_cycle->WaitForOpen();
    if (!m_cycle->GetOpenVersion(negotiated))
        return false;
    // The command is built before Send is entered, so a builder that throws leaves the queues as
    // they were.
    awaiting.Send(build(negotiated), tag);
    if (!m_cycle->IsSendThreadRunning()) {
        // The send thread ended meanwhile: the request would wait for the next start.
        awaiting.Clear();
        // The awaiting queue was built on the send queue, so the command may already have moved
        // there; clearing one of them would not be enough. This drops other callers' requests too,
        // which could not be sent either.
        m_cycle->GetSendQueue().Clear();
        return false;
    }
    return true;
}

namespace {

// Library errors pass unchanged; a standard exception is reported as an internal error and thrown
// as a StdExceptionError.
template <class Operation>
auto Guarded(Operation operation) -> decltype(operation())
{
    try {
        // Also valid for an operation without a result, such as the one in GetImageList.
        return operation();
    } catch (const std::exception& exception) {
        // The macro must throw: no value follows it for the operations that return bool.
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

} // namespace

// The base classes come first because Impl asks for the channel and the agent mutex while it is
// being built.
ImageEnumerationAgent::ImageEnumerationAgent(ChannelTransport& transport, const ImageEnumerationAgentSettings& settings)
    : Universal::ErrorDispatcher(), BaseAgent(3, 0, transport, settings.m_channel),
      m_impl(std::make_unique<Impl>(*this, settings))
{
    GetChannel().Initialize();
    GetChannel().AddSupportedVersion(ProtocolVersion(1, 0));
}

ImageEnumerationAgent::~ImageEnumerationAgent()
{
    // The cycle's threads use the hooks in Impl and the channel in the base class. They have to
    // end here, before m_impl and then the base are destroyed.
    m_impl->m_cycle->Stop();
}

void ImageEnumerationAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    Universal::ErrorDispatcher::SetErrorCallback(callback);
    // The channel reports errors through its own dispatcher, so it needs the callback as well.
    GetChannel().SetErrorCallback(callback);
}

void ImageEnumerationAgent::Start()
{
    m_impl->m_cycle->Start();
}

void ImageEnumerationAgent::Stop()
{
    m_impl->m_cycle->Stop();
}

bool ImageEnumerationAgent::IsRunning()
{
    return m_impl->m_cycle->IsRunning();
}

void ImageEnumerationAgent::SetNotifyReceiver(const NotifyReceiver& receiver)
{
    // The agent mutex is taken before the receiver mutex; code that needs both must keep this
    // order.
    Platform::ScopedLock agentLock(GetAgentMutex());
    Platform::ScopedLock receiverLock(m_impl->m_receiverMutex);
    // Compares addresses: only a reference to the stored copy itself counts as unchanged, while an
    // equal receiver elsewhere is copied again.
    if (m_impl->m_receiver && &receiver == m_impl->m_receiver.get())
        return;
    // The copy is made before m_receiver changes, so a failing copy keeps the old receiver. A null
    // receiver leaves the pointer empty, and the notify loop then discards results.
    std::shared_ptr<const NotifyReceiver> fresh;
    if (!receiver.IsNull())
        fresh = std::make_shared<const NotifyReceiver>(receiver);
    m_impl->m_receiver = std::move(fresh);
}

void ImageEnumerationAgent::GetImageList(const ImageListFunction& visit)
{
    Guarded([&] {
        ImageListFactory& factory = m_impl->m_table.GetImageListFactory();
        // When the wait fails with failure code 0, nothing is logged; only a refusal with a code
        // is.
        if (!factory.WaitForList(m_impl->m_settings.m_listWaitMs) && factory.GetListFailure() != 0)
            Universal::LogError(L"Vyx ch3 image list refused by the camera (0x%08X).",
                                unsigned(factory.GetListFailure()));
        // Runs whatever the wait brought, so after a timeout the visitor sees what the factory
        // holds at that moment.
        factory.VisitList(visit);
    });
}

// True means that the request was queued, not that it was answered.
bool ImageEnumerationAgent::RequestBasicImageInfo(u32 imageId)
{
    return Guarded([&] {
        return m_impl->QueueAwaiting(m_impl->m_basicInfoQueue, {imageId, ImageEnumeration::kNotify_BasicImageInfo}, [&](ProtocolVersion version) {
            return Proto::BuildBasicImageInfo(version, imageId);
        });
    });
}

bool ImageEnumerationAgent::RequestCapabilities()
{
    return Guarded([&] {
        return m_impl->Queue([](ProtocolVersion version) { return Proto::BuildGetCapabilities(version); });
    });
}

bool ImageEnumerationAgent::SetSubscriptions(Proto::EnumSetSubscriptionFlags flags, Proto::EnumSubscriptionOptions options,
                                             bool third)
{
    return Guarded([&] {
        return m_impl->Queue([&](ProtocolVersion version) {
            return Proto::BuildSetSubscription(version, flags, options, third);
        });
    });
}

bool ImageEnumerationAgent::RequestMetadata(u32 imageId)
{
    return Guarded([&] {
        // The waiting is done here because the table's queueing callback must not wait under the
        // factory's lock.
        m_impl->m_cycle->WaitForOpen();
        // Checked before the factory is asked, so that it does not take on items whose request
        // cannot be sent.
        if (!m_impl->m_cycle->IsSendThreadRunning())
            return false;
        // BuildGetMetadata throws for more than ten ids, so whoever splits this list must keep
        // each message within that limit.
        const std::vector<u32> ids(kMetadataItemIds.begin(), kMetadataItemIds.end());
        return m_impl->m_table.GetMetadataFactory().RequestItems(ids, imageId);
    });
}

bool ImageEnumerationAgent::RequestPreview(const ImageBufferRequestInfo& info)
{
    return Guarded([&] {
        // Previews and tiles share one awaiting queue; the notify code in the tag keeps them apart
        // for the same image.
        return m_impl->QueueAwaiting(m_impl->m_imageBufferQueue, {info.m_imageId, ImageEnumeration::kNotify_Preview},
                                     [&](ProtocolVersion version) {
            return Proto::BuildGetImageBuffer(version, Proto::kBufferKind_Preview, info);
        });
    });
}

bool ImageEnumerationAgent::RequestTile(const ImageBufferRequestInfo& info)
{
    return Guarded([&] {
        return m_impl->QueueAwaiting(m_impl->m_imageBufferQueue, {info.m_imageId, ImageEnumeration::kNotify_Tile},
                                     [&](ProtocolVersion version) {
            return Proto::BuildGetImageBuffer(version, Proto::kBufferKind_Tile, info);
        });
    });
}

// Not run through Guarded, so a standard exception reaches the caller unconverted; the same holds
// for RateImage. The 0 fills the field that carries the rating there.
bool ImageEnumerationAgent::DeleteImage(u32 imageId)
{
    return m_impl->Queue([&](ProtocolVersion version) {
        return Proto::BuildEditImageMetadata(version, imageId, Proto::kEditOperation_Delete, 0);
    });
}

bool ImageEnumerationAgent::RateImage(u32 imageId, u32 rating)
{
    // The rating goes into the message as given, so its range is up to the caller.
    return m_impl->Queue([&](ProtocolVersion version) {
        return Proto::BuildEditImageMetadata(version, imageId, Proto::kEditOperation_Rate, rating);
    });
}

} // namespace Vyx
} // namespace Ovrel
