// The common rig of the agent tests: the camera over memory links or TCP, fast agent settings, and
// recorders of notifications and errors.
#include "AgentRig.h"

#include "MemoryLink.h"
#include "MemoryPipe.h"

#include <string>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace {

// Brings a camera, a transport device and a channel transport up in a rig's constructor and takes
// them down in the opposite order in its destructor. Require turns a failed step into an
// exception, so a rig whose constructor has returned is open and started. The recorders work from
// the other side: an agent's callback appends under a mutex and signals a condition variable, and
// test threads wait on it or take copies. Both notify recorders run their hook after the mutex is
// released, so a hook may call back into its recorder.
void Require(Platform::EnumIoResult result, const char* what)
{
    if (result != Platform::kIoResult_Success)
        throw VirtualCameraError{std::string(what) + " (I/O result " + std::to_string(int(result)) + ")"};
}

} // namespace

ChannelConfig ChannelOn(uint8_t channel, uint32_t pipeId, uint16_t maxVersion)
{
    // Fields not assigned here keep the defaults of ChannelConfig; maxVersion must be encoded as
    // VersionWord encodes the minimum.
    ChannelConfig config;
    config.channel = channel;
    config.pipeId = pipeId;
    config.minVersion = VersionWord(1, 0);
    config.maxVersion = maxVersion;
    return config;
}

Scenario ScenarioWith(const std::string& serialNumber, std::vector<ChannelConfig> channels)
{
    Scenario scenario;
    scenario.serialNumber = serialNumber;
    scenario.channels = std::move(channels);
    return scenario;
}

// ---------------------------------------------------------------------------------------------
// The rigs

MemoryRig::MemoryRig(Scenario scenario, ChannelTransportTimeouts timeouts) : m_camera(std::move(scenario))
{
    // Installed before Open so that no pipe can be asked for without it. The lambda captures this,
    // which ties the device to this rig's address.
    m_device.SetPipeFactory([this](TestDevice& device, u32 pipeId) -> Transport::PipeInterface* {
        auto link = std::make_shared<MemoryLink>();
        // The camera's end is attached before the host's pipe exists, so the camera is already
        // there for the host's first packet.
        m_camera.AttachLink(pipeId, link->CameraEnd());
        return new MemoryPipe(&device, pipeId, link->HostEnd());
    });
    Require(m_device.Open(), "the test device did not open");
    // Built in the body because the device must be open first. If Start fails, the throw leaves
    // the constructor unfinished: the destructor below does not run, only those of the members.
    m_transport = std::make_unique<ChannelTransport>(m_device, Transport::kDefaultPipeId, timeouts);
    Require(m_transport->Start(), "the channel transport did not start");
}

MemoryRig::~MemoryRig()
{
    m_transport->Stop();
    // Without this reset the transport would still exist during Close, because members are
    // destroyed only after the destructor's body has ended.
    m_transport.reset();
    m_device.Close();
}

void MemoryRig::DropConnection()
{
    m_camera.DropLink(TestDevice::kDefaultPipe);
}

TcpRig::TcpRig(Scenario scenario)
    : m_camera(std::move(scenario)), m_listener(std::make_unique<TcpCameraListener>(m_camera)),
      m_device(m_listener->DeviceMoniker())
{
    // The device took its moniker from the listener in the initializer list, which works because
    // m_listener is declared before m_device.
    Require(m_device.Open(), "the TCP device did not open");
    m_transport = std::make_unique<ChannelTransport>(m_device, Transport::kDefaultPipeId);
    Require(m_transport->Start(), "the channel transport did not start");
}

TcpRig::~TcpRig()
{
    m_transport->Stop();
    m_transport.reset();
    // The listener and the camera outlive this call; member destruction then removes the device,
    // the listener and the camera in that order.
    m_device.Close();
}

void TcpRig::DropConnection()
{
    // Acts on the listener's connections rather than on one pipe id as MemoryRig does; the
    // listener object itself stays.
    m_listener->CloseConnections();
}

// ---------------------------------------------------------------------------------------------
// Settings and values

DeviceControlAgentSettings FastControlSettings(u32 descriptorWaitMs)
{
    DeviceControlAgentSettings settings;
    settings.m_descriptorWaitMs = descriptorWaitMs;
    // Ten milliseconds keep a test that provokes open retries short.
    settings.m_channel.openRetryDelayMs = 10;
    return settings;
}

ImageEnumerationAgentSettings FastImageSettings()
{
    ImageEnumerationAgentSettings settings;
    settings.m_assembly.m_itemReadTimeoutMs = 300;
    settings.m_channel.openRetryDelayMs = 10;
    return settings;
}

std::vector<u32> ListedIds(const std::vector<Ch2Property>& properties)
{
    // Unlisted properties are skipped and duplicates kept: ids 1 (listed), 2 (unlisted) and 3
    // (listed) give {1, 3}.
    std::vector<u32> ids;
    for (const Ch2Property& property : properties)
        if (property.listed)
            ids.push_back(property.id);
    return ids;
}

VyxValue ValueOf(const Ch2Value& value)
{
    // The type is converted by its number, so the camera's and the host's type codes must agree.
    VyxValue result(EnumValueType(value.type));
    // With no data the value stays as its type's constructor left it, and SetData is not handed
    // the possibly null pointer of an empty vector.
    if (!value.data.empty())
        result.SetData(value.data.data(), value.data.size());
    return result;
}

// ---------------------------------------------------------------------------------------------
// PropertyNotifyRecorder

void PropertyNotifyRecorder::OnNotify(DeviceControlAgent::EnumPropertyNotify code, const std::vector<u32>& ids)
{
    // The hook is copied under the lock and called without it: std::mutex is not recursive, so a
    // hook calling Entries() would otherwise deadlock. A hook just replaced by SetHook may
    // therefore still run once more.
    std::function<void(const Entry&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored before the hook runs, so the entry stays recorded even when the hook throws.
        m_entries.push_back({code, ids});
        hook = m_hook;
        m_changed.notify_all();
    }
    if (hook)
        hook(Entry{code, ids});
}

DeviceControlAgent::NotifyReceiver PropertyNotifyRecorder::Receiver()
{
    // The object holds this recorder's address, so the recorder must live as long as the agent can
    // notify.
    Universal::MemberFunctionObject2<PropertyNotifyRecorder, void, DeviceControlAgent::EnumPropertyNotify,
                                     const std::vector<u32>&>
        object(this, &PropertyNotifyRecorder::OnNotify);
    return DeviceControlAgent::NotifyReceiver(object);
}

void PropertyNotifyRecorder::SetHook(std::function<void(const Entry&)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<PropertyNotifyRecorder::Entry> PropertyNotifyRecorder::Entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

bool PropertyNotifyRecorder::WaitFor(const std::function<bool(const std::vector<Entry>&)>& condition,
                                     std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition runs with the mutex held and must not call the recorder. Entries already
    // present count, so the wait can end at once; on a time-out the result is the condition's last
    // value.
    return m_changed.wait_for(lock, timeout, [&] { return condition(m_entries); });
}

bool PropertyNotifyRecorder::WaitForEntry(const Entry& entry, std::chrono::milliseconds timeout) const
{
    return WaitFor(
        [&](const std::vector<Entry>& entries) {
            // The ids must match in order too: {1, 2} does not equal {2, 1}. An older equal entry
            // also satisfies the wait, so call Clear first to wait for a new one.
            for (const Entry& e : entries)
                if (e == entry)
                    return true;
            return false;
        },
        timeout);
}

std::size_t PropertyNotifyRecorder::Count(DeviceControlAgent::EnumPropertyNotify code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t count = 0;
    for (const Entry& entry : m_entries)
        count += entry.code == code ? 1 : 0;
    return count;
}

void PropertyNotifyRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The hook stays installed.
    m_entries.clear();
}

// ---------------------------------------------------------------------------------------------
// ImageNotifyRecorder

ImageNotifyRecorder::~ImageNotifyRecorder()
{
    // Each result is freed by the code it came with, since the void pointer does not carry its
    // type. No lock is taken, so no notification may still be running.
    for (const Entry& entry : m_entries)
        ImageEnumeration::FreeNotifyResult(entry.code, entry.result);
}

void ImageNotifyRecorder::OnNotify(ImageEnumeration::ImageEnumNotify code, const void* result)
{
    std::function<void(ImageEnumeration::ImageEnumNotify, const void*)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back({code, result});
        hook = m_hook;
        m_changed.notify_all();
    }
    // The hook only borrows the result; the entry stored above still owns it.
    if (hook)
        hook(code, result);
}

ImageEnumerationAgent::NotifyReceiver ImageNotifyRecorder::Receiver()
{
    Universal::MemberFunctionObject2<ImageNotifyRecorder, void, ImageEnumeration::ImageEnumNotify, const void*> object(
        this, &ImageNotifyRecorder::OnNotify);
    return ImageEnumerationAgent::NotifyReceiver(object);
}

void ImageNotifyRecorder::SetHook(std::function<void(ImageEnumeration::ImageEnumNotify, const void*)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

std::size_t ImageNotifyRecorder::Count(ImageEnumeration::ImageEnumNotify code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(code);
}

bool ImageNotifyRecorder::WaitForCount(ImageEnumeration::ImageEnumNotify code, std::size_t count,
                                       std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts everything recorded since construction, so after two entries the next one is awaited
    // with a count of 3. The >= keeps a burst from overshooting the target.
    return m_changed.wait_for(lock, timeout, [&] { return CountLocked(code) >= count; });
}

std::vector<ImageNotifyRecorder::Entry> ImageNotifyRecorder::Entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copies share the result pointers, which become invalid when the recorder is destroyed.
    return m_entries;
}

std::size_t ImageNotifyRecorder::CountLocked(ImageEnumeration::ImageEnumNotify code) const
{
    // The caller must hold m_mutex; locking here would deadlock Count and the wait's predicate.
    std::size_t count = 0;
    for (const Entry& entry : m_entries)
        count += entry.code == code ? 1 : 0;
    return count;
}

// ---------------------------------------------------------------------------------------------
// ErrorRecorder

void ErrorRecorder::OnError(const Universal::UniversalError& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shift binds tighter than |: source 0x12 with code 0x34 gives 0x00120034. The code must fit
    // in 16 bits to stay clear of the source.
    m_codes.push_back(error.GetSource() << 16 | error.GetCode());
    m_changed.notify_all();
}

Universal::ErrorFunction ErrorRecorder::Function()
{
    return [this](const Universal::UniversalError& error) { OnError(error); };
}

bool ErrorRecorder::WaitFor(u32 moduleErrorId, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Searches all codes so far, so an error reported before the call ends the wait at once.
    return m_changed.wait_for(lock, timeout, [&] {
        for (u32 code : m_codes)
            if (code == moduleErrorId)
                return true;
        return false;
    });
}

std::vector<u32> ErrorRecorder::Codes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_codes;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
