// The device-control agent: its start, the handlers of the camera's property messages, the
// notification queue and notify thread, and the requests it queues.

#include "VyxDeviceControl.h"

#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"
#include "OvrelUniversalString.h"

#include <exception>
#include <string>
#include <utility>

namespace Ovrel {
namespace Vyx {

using Universal::ModuleError;
using namespace DeviceControlProtocol;

namespace {

// Fields that are not set here keep the defaults of MessageAgentOptions.
MessageAgentOptions MakeCycleOptions(const DeviceControlAgentSettings& settings)
{
    MessageAgentOptions options;
    options.m_logPrefix = L"Vyx ch2 ";
    options.m_sendThreadName = L"Vyx ch2 send";
    options.m_receiveThreadName = L"Vyx ch2 recv";
    options.m_notifyThreadName = L"Vyx ch2 ntfy";
    options.m_stopSliceMs = settings.m_stopSliceMs;
    options.m_openWaitMs = settings.m_channel.openLimitMs;
    return options;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Notification queue

void DeviceControlAgent::NotifyQueue::Post(EnumPropertyNotify code, const std::vector<u32>& ids)
{
    // The entry is added and the event set under one lock, matching the reset in Take(), so the
    // event cannot end up reset while an entry is queued. A standard exception, such as a failed
    // allocation, leaves as a library error.
    try {
        Platform::ScopedLock lock(m_mutex);
        Entry entry;
        entry.code = code;
        entry.ids = ids;
        m_entries.push_back(std::move(entry));
        m_notEmptyEvent.Set();
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

// Blocks until there is an entry, which it moves out in the order of posting, or until an abort
// object is signalled, in which case it returns false and leaves the entry argument alone.
bool DeviceControlAgent::NotifyQueue::Take(const Transport::AbortObjects& abortObjects, Entry& entry)
{
    try {
        // The abort objects come first, so an index below their count means an abort and the index
        // equal to it means the queue's event. With one abort object, 0 is the abort and 1 the
        // queue.
        std::vector<Platform::BaseWaitObject*> waitList(abortObjects);
        waitList.push_back(&m_notEmptyEvent);
        for (;;) {
            {
                // The queue is looked at before each wait and the lock is released before waiting;
                // otherwise Post() could never add the entry being waited for.
                Platform::ScopedLock lock(m_mutex);
                if (!m_entries.empty()) {
                    entry = std::move(m_entries.front());
                    m_entries.pop_front();
                    // Reset only when the last entry goes, so that the event stays set for those
                    // that remain.
                    if (m_entries.empty())
                        m_notEmptyEvent.Reset();
                    return true;
                }
            }
            u32 index = 0xFFFFFFFFu;
            Platform::WaitMultiple(&index, static_cast<u32>(waitList.size()), waitList.data(), false,
                                   Platform::kInfiniteTimeout);
            // Any other index leads back to the queue check, which alone decides whether there is
            // an entry.
            if (index < abortObjects.size())
                return false;
        }
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), nullptr);
    }
}

// A snapshot: other threads may post or take entries as soon as the lock is released.
std::size_t DeviceControlAgent::NotifyQueue::GetCount() const
{
    Platform::ScopedLock lock(m_mutex);
    return m_entries.size();
}

// ---------------------------------------------------------------------------------------------
// Construction, start and stop

DeviceControlAgent::DeviceControlAgent(ChannelTransport& transport, const DeviceControlAgentSettings& settings)
    : Universal::ErrorDispatcher(), BaseAgent(2, 0, transport, settings.m_channel), m_settings(settings),
      m_table(static_cast<DeviceControl::PropertyTableOutlet&>(*this)),
      m_cycle(*this, GetChannel(), GetAgentMutex(), static_cast<MessageAgentHooks&>(*this), MakeCycleOptions(settings))
{
    // The agent acts as both the table's outlet and the cycle's hooks. Both members only receive
    // references here; the channel is prepared before Start() can set the cycle going.
    GetChannel().Initialize();
    GetChannel().AddSupportedVersion(ProtocolVersion(1, 0));
    GetChannel().AddSupportedVersion(ProtocolVersion(1, 1));
    GetChannel().AddSupportedVersion(ProtocolVersion(2, 0));
}

DeviceControlAgent::~DeviceControlAgent()
{
    // The cycle calls hooks that use the table and the notification queue, so it must stop before
    // the members are destroyed.
    m_cycle.Stop();
}

void DeviceControlAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    Universal::ErrorDispatcher::SetErrorCallback(callback);
    GetChannel().SetErrorCallback(callback);
}

void DeviceControlAgent::Start()
{
    m_cycle.Start();
}

void DeviceControlAgent::Stop()
{
    m_cycle.Stop();
}

bool DeviceControlAgent::IsRunning()
{
    return m_cycle.IsRunning();
}

void DeviceControlAgent::OnThreadsStarting()
{
    // Properties completed while the first list loads are announced together once Start is done.
    m_table.SetPropertyListActive(true);
}

// Builds a comma-separated list for the log and cuts it once the text is longer than 40
// characters. With five-digit ids, six take 35 characters, so a seventh is added, giving 41; an
// eighth is then replaced by the closing dots.
std::wstring DeviceControlAgent::FormatMissingIds(const std::vector<u32>& ids)
{
    std::wstring text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (text.size() > 40) {
            text += L",...";
            break;
        }
        if (!text.empty())
            text += L",";
        text += std::to_wstring(ids[i]);
    }
    return text;
}

// Holds up the start until the table has all descriptors or the wait runs out. A timeout is only
// logged: the agent goes on with the properties it has, and later descriptors are still applied as
// they arrive.
void DeviceControlAgent::OnThreadsStarted()
{
    if (!Platform::WaitSingle(&m_table.GetAllDescriptorsEvent(), m_settings.m_descriptorWaitMs)) {
        Universal::LogError(L"Vyx ch2 timeout (5s) waiting for all property descriptors.");
        std::vector<u32> ids;
        if (m_table.GetIdsWithoutDescriptor(&ids))
            Universal::LogError(L"Vyx ch2 Missing %u prop descs for: %ls", unsigned(ids.size()),
                                FormatMissingIds(ids).c_str());
    }
    // Done after a timeout as well, since it ends the state that OnThreadsStarting() began.
    m_table.SetPropertyListActive(false);
}

// ---------------------------------------------------------------------------------------------
// The cycle's hooks

void DeviceControlAgent::OnCycleCleared()
{
    m_table.ClearProperties();
}

// Runs with the version just negotiated, because the layout of the requests depends on it.
// Enabling events is queued ahead of the property list request.
void DeviceControlAgent::OnChannelOpened(ProtocolVersion negotiated)
{
    SendMessageQueue& queue = m_cycle.GetSendQueue();
    queue.SendEnableEvents(negotiated, true);
    std::unique_ptr<SendMessageCommand> command = BuildGetPropList(negotiated);
    // Set before the request is queued: the answer is handled on the receiving side and clears the
    // mark, so setting it afterwards could overwrite that and leave the list pending. The command
    // is built earlier still, so a failure to build it does not set the mark.
    m_table.SetListPending(true);
    queue.Enqueue(std::move(command));
}

// Unknown classes and types are reported before anything is read here. A handler that returns
// false has stopped partway through its message, so reading must end; the next bytes would not be
// a header.
EnumMessageDispatch DeviceControlAgent::DispatchMessage(const CommonMessageHeader& header, Channel& channel,
                                                        const Transport::AbortObjects& abortObjects)
{
    if (header.messageClass != kMessageClass_DeviceControl)
        return kMessageDispatch_Unknown;
    bool complete = false;
    switch (header.messageType) {
    case kMessageType_PropListMessage:
        complete = HandlePropertyList(header, channel, abortObjects);
        break;
    case kMessageType_PropDescMessage:
        complete = HandlePropertyDescriptor(header, channel, abortObjects);
        break;
    case kMessageType_PropStateMessage:
        complete = HandlePropertyState(header, channel, abortObjects);
        break;
    default:
        return kMessageDispatch_Unknown;
    }
    return complete ? kMessageDispatch_Handled : kMessageDispatch_EndReading;
}

bool DeviceControlAgent::HandlePropertyList(const CommonMessageHeader& header, Channel& channel,
                                            const Transport::AbortObjects& abortObjects)
{
    std::vector<u32> ids;
    if (!ReadPropListMessage(header, channel, abortObjects, ids))
        return false;
    Universal::LogInfo(L"Vyx ch2 prop list msg (count=%u)", unsigned(ids.size()));
    m_table.UpdatePropertyList(std::move(ids));
    // Cleared only after the table has taken the new ids, so that the list no longer counts as
    // pending only when its content is in place. A failed read leaves it pending.
    m_table.SetListPending(false);
    return true;
}

// Reads in wire order, the fixed fields first and then the body they describe. The descriptor
// reaches the table only when it is complete, so an interrupted read changes nothing there.
bool DeviceControlAgent::HandlePropertyDescriptor(const CommonMessageHeader& header, Channel& channel,
                                                  const Transport::AbortObjects& abortObjects)
{
    ChannelByteSource source(channel, abortObjects);
    MessageReader reader(source, header);
    PropDescMessage fields;
    if (!ReceivePropDescHeader(reader, fields))
        return false;
    // Asked before the new descriptor is applied: an empty name means that the table had none for
    // this id, and the name that arrives is then logged below.
    const std::string name = m_table.GetPropertyName(fields.id);
    if (name.empty())
        Universal::LogDebug(L"Vyx ch2 prop desc msg (id=%u, #attr=%u)", unsigned(fields.id),
                            unsigned(fields.attributeCount));
    else
        Universal::LogDebug(L"Vyx ch2 prop desc msg (id=%u, #attr=%u) [%hs]", unsigned(fields.id),
                            unsigned(fields.attributeCount), name.c_str());
    DeviceControl::PropertyDescriptor descriptor;
    if (!ReadPropDescBody(reader, fields, descriptor))
        return false;
    if (name.empty())
        Universal::LogDebug(L"Vyx ch2 prop id = %u -> [%hs]", unsigned(descriptor.id), descriptor.name.c_str());
    m_table.ApplyPropertyDescriptor(descriptor);
    return true;
}

// Follows the same pattern as the descriptor handler: a state that could not be read to its end is
// not applied.
bool DeviceControlAgent::HandlePropertyState(const CommonMessageHeader& header, Channel& channel,
                                             const Transport::AbortObjects& abortObjects)
{
    ChannelByteSource source(channel, abortObjects);
    MessageReader reader(source, header);
    PropStateMessage fields;
    if (!ReceivePropStateHeader(reader, fields))
        return false;
    Universal::LogDebug(L"Vyx ch2 prop state msg (id=%u) [%hs]", unsigned(fields.id),
                        m_table.GetPropertyName(fields.id).c_str());
    DeviceControl::PropertyState state;
    if (!ReadPropStateBody(reader, fields, state))
        return false;
    m_table.ApplyPropertyState(state);
    return true;
}

// Body of the notify thread. Receiver code runs here and not on the thread that posted the
// notification, so a slow receiver does not hold up the reading of messages. Entries still queued
// at a stop are not delivered by this loop.
void DeviceControlAgent::RunNotifyLoop(Platform::Thread_Cpp& thread)
{
    // The stop event is the only abort object, so a stop also wakes the thread while it waits on
    // an empty queue.
    const Transport::AbortObjects abortObjects{thread.GetStopEvent()};
    while (!thread.IsStopRequested()) {
        NotifyQueue::Entry entry;
        if (!m_notifyQueue.Take(abortObjects, entry))
            break;
        // Locked after Take() has returned, so the wait for entries never blocks
        // SetNotifyReceiver(). The lock is held during the call, so the receiver is not replaced
        // by another thread while it runs.
        Platform::ScopedLock lock(m_receiverLock);
        if (m_receiver.IsNull())
            continue; // nobody listens: the notification is dropped
        Universal::LogDebug(L"Vyx ch2 calling notify receiver.");
        try {
            // An error of the receiver, library error or standard exception alike, stays here.
            m_receiver(entry.code, entry.ids);
            Universal::LogDebug(L"Vyx ch2 notify receiver returned.");
        } catch (...) {
            Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException, L"Vyx ch2 notify receiver"),
                                nullptr);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The table's outlet

void DeviceControlAgent::PostPropertyNotify(EnumPropertyNotify code, const std::vector<u32>& ids)
{
    m_notifyQueue.Post(code, ids);
}

// Does not wait for an open channel itself; the property operations below do so before they enter
// the table. The request is captured by reference, so the builder must run before QueueCommand()
// returns.
bool DeviceControlAgent::QueuePropertyRequest(const PropertyRequest& request)
{
    return m_cycle.QueueCommand(
        [&request](ProtocolVersion negotiated) { return BuildPropertyRequest(negotiated, request); });
}

void DeviceControlAgent::ClearQueuedRequests()
{
    m_cycle.GetSendQueue().Clear();
}

// ---------------------------------------------------------------------------------------------
// Receiver, commands and property operations

void DeviceControlAgent::SetNotifyReceiver(const NotifyReceiver& receiver)
{
    Platform::ScopedLock agentLock(GetAgentMutex());
    Platform::ScopedLock lock(m_receiverLock);
    // Assigning the stored receiver to itself is skipped.
    if (&receiver == &m_receiver)
        return;
    m_receiver = receiver;
}

// Waits for the channel first, since the command is built for the negotiated version. The result
// is that of QueueCommand(); no answer from the camera is awaited here.
bool DeviceControlAgent::TriggerCapture()
{
    m_cycle.WaitForOpen();
    return m_cycle.QueueCommand([](ProtocolVersion negotiated) {
        return BuildExecuteCmd(negotiated, kCommand_ReleaseShutter, 0, 0);
    });
}

bool DeviceControlAgent::ExecuteCmd2(u32 argument)
{
    m_cycle.WaitForOpen();
    return m_cycle.QueueCommand(
        [argument](ProtocolVersion negotiated) { return BuildExecuteCmd(negotiated, kCommand_2, 0, argument); });
}

// This and the getters down to GetPropertyIds() only ask the table. They neither wait for the
// channel nor send a request, so they show what the messages handled so far have left there.
bool DeviceControlAgent::HasProperty(u32 id) const
{
    return m_table.HasProperty(id);
}

EnumValueType DeviceControlAgent::GetPropertyValueType(u32 id) const
{
    return m_table.GetPropertyValueType(id);
}

bool DeviceControlAgent::GetProperty(u32 id, DeviceControl::Property& out) const
{
    return m_table.GetProperty(id, out);
}

bool DeviceControlAgent::GetPropertyState(u32 id, DeviceControl::PropertyState& out) const
{
    return m_table.GetPropertyState(id, out);
}

bool DeviceControlAgent::GetPropertyDescriptor(u32 id, DeviceControl::PropertyDescriptor& out) const
{
    return m_table.GetPropertyDescriptor(id, out);
}

std::list<DeviceControl::Property> DeviceControlAgent::GetProperties() const
{
    return m_table.GetProperties();
}

std::vector<u32> DeviceControlAgent::GetPropertyIds() const
{
    return m_table.GetPropertyIds();
}

bool DeviceControlAgent::SetProperty(u32 id, const VyxValue& value)
{
    // Before the table's locks are taken: the reopening needs them.
    m_cycle.WaitForOpen();
    return m_table.SetProperty(id, value);
}

// Like SetProperty() and RefreshProperty(), waits for the channel before entering the table, for
// the reason given in SetProperty().
bool DeviceControlAgent::RestorePropertyValue(u32 id)
{
    m_cycle.WaitForOpen();
    return m_table.RestorePropertyValue(id);
}

bool DeviceControlAgent::RefreshProperty(u32 id)
{
    m_cycle.WaitForOpen();
    return m_table.RefreshProperty(id);
}

} // namespace Vyx
} // namespace Ovrel
