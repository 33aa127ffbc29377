// The data-transfer receiver's harness: the virtual camera over two in-memory pipes, the host's two
// sub-channels with their read loops, a send loop, the pool and the control cycle.
#include "DataReceiverHarness.h"

#include "OvrelUniversalError.h"

#include <algorithm>
#include <new>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace {

constexpr uint32_t kDataPipe = 2;

// Null gives an empty string, and code units of 128 and up become '?', so event texts can be
// compared as plain narrow strings.
std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text)
        out.push_back(*text < 128 ? char(*text) : '?');
    return out;
}

// The shared test bound in the unit that Platform::WaitSingle takes.
u32 BoundMs() { return u32(std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count()); }

} // namespace

// Both entries carry the same channel number and differ in sub-channel and pipe, so each
// sub-channel needs a transport of its own on the host side.
Scenario DataChannelScenario(uint8_t channel, uint8_t messageSubChannel, uint8_t dataSubChannel)
{
    ChannelConfig message = ChannelOn(channel, TestDevice::kDefaultPipe, VersionWord(1, 0));
    message.subChannel = messageSubChannel;
    ChannelConfig data = ChannelOn(channel, kDataPipe, VersionWord(1, 0));
    data.subChannel = dataSubChannel;
    return ScenarioWith("VC-DATA-0004", {message, data});
}

// ---------------------------------------------------------------------------------------------
// The recording allocator

unsigned char* RecordingAllocator::Allocate(std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the limit check, so a refused request also shows in Requests() and wakes
    // WaitForRequests(). With a limit of 100, a request for 200 leaves Requests() at {200} and
    // Allocations() at 0.
    m_requests.push_back(size);
    m_changed.notify_all();
    if (size > m_limit)
        throw std::bad_alloc();
    ++m_allocations;
    return new unsigned char[size];
}

void RecordingAllocator::Free(unsigned char* pointer)
{
    // A null pointer is not counted, so Frees() stays comparable with Allocations(), which counts
    // just the requests within the limit.
    if (pointer == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_frees;
    delete[] pointer;
}

void RecordingAllocator::SetLimit(std::size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Applies to later requests; blocks already handed out are unaffected.
    m_limit = limit;
}

std::vector<std::size_t> RecordingAllocator::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t RecordingAllocator::Allocations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allocations;
}

std::size_t RecordingAllocator::Frees() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frees;
}

bool RecordingAllocator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts requests since construction, refused ones included, and returns at once when enough
    // were made before the call.
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

// ---------------------------------------------------------------------------------------------
// The harness

DataReceiverHarness::DataReceiverHarness(DataReceiverHarnessOptions options)
    : m_allocator(options.allocator ? options.allocator : std::make_shared<RecordingAllocator>(std::size_t(-1)))
{
    const uint8_t channel = options.channel;
    m_rig = std::make_unique<MemoryRig>(DataChannelScenario(channel));
    m_sender = InstallDataSender(m_rig->Camera(), channel, 1, 2);
    m_dataTransport = std::make_unique<ChannelTransport>(m_rig->Device(), kDataPipe);
    // A throw from here or from the opens below comes before StartThreads, so no thread is running
    // when the members are destroyed; the harness's destructor does not run in that case.
    if (m_dataTransport->Start() != Platform::kIoResult_Success)
        throw VirtualCameraError{"the data pipe's transport did not start"};

    ChannelTimeouts timeouts;
    timeouts.openRetryDelayMs = 10;
    m_messageChannel = std::make_unique<Channel>(channel, 1, m_rig->Transport(), timeouts);
    m_dataChannel = std::make_unique<Channel>(channel, 2, *m_dataTransport, timeouts);
    for (Channel* subChannel : {m_messageChannel.get(), m_dataChannel.get()}) {
        subChannel->Initialize();
        subChannel->AddSupportedVersion(ProtocolVersion(1, 0));
    }

    m_pool = std::make_unique<BufferPool>(m_allocator, options.bufferCount, 0x400000, L"Vyx ch4 ",
                                          options.allocationRetryMs);

    // The lambda tells the sink whether the send loop runs: true from StartThreads until
    // RunSendLoop has returned or thrown.
    DataTransferWriter::Sink sink =
        DataTransferWriter::QueueSink(m_queue, *m_dataChannel, [this] { return m_sendRunning.load(); });
    // The original function is copied out first; the wrapper would call itself if it went through
    // sink.enqueue.
    auto enqueue = sink.enqueue;
    sink.enqueue = [this, enqueue](std::unique_ptr<SendMessageCommand> command) {
        // Recorded before the command is moved away, while its description can still be read.
        // m_receiver is created further down, so the sink must not be used until then.
        Record("queue " + Narrow(command ? command->GetDescription() : nullptr) + " in " +
               Narrow(GetDataStateText(m_receiver->GetState())));
        enqueue(std::move(command));
    };

    DataReceiverHooks hooks = options.hooks;
    const auto enabled = options.hooks.isTransferEnabled;
    // Both answers must be yes. After SetTransferEnabled(false) the caller's hook is not even
    // asked.
    hooks.isTransferEnabled = [this, enabled] { return m_transferEnabled.load() && (!enabled || enabled()); };
    const auto onPackage = options.hooks.onPackage;
    hooks.onPackage = [this, onPackage](ImageReceivePackage package, const DataTransferContext& context) {
        // The caller's hook runs before the lock is taken, so it may call Packages() or Events()
        // without deadlocking on m_mutex, and it has finished by the time WaitForPackages() can
        // see the package.
        if (onPackage)
            onPackage(package, context);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The id is read before the package is moved, and both lists change under one lock, so a
        // test that sees the package also finds its event.
        m_events.push_back("package " + std::to_string(package.dataId));
        m_packages.push_back(std::move(package));
        m_changed.notify_all();
    };
    m_receiver = std::make_unique<DataTransferReceiver>(options.settings, hooks, *m_pool, std::move(sink));

    // Opened last, once the receiver, pool and sink that the read loops depend on exist.
    for (Channel* subChannel : {m_messageChannel.get(), m_dataChannel.get()}) {
        if (subChannel->Open() != Platform::kIoResult_Success)
            throw VirtualCameraError{"a sub-channel did not open"};
    }
    StartThreads();
}

void DataReceiverHarness::StartThreads()
{
    // Set before the thread starts, so a message queued in between does not find the send loop
    // reported as ended.
    m_sendRunning.store(true);
    m_threads.emplace_back([this] {
        try {
            m_queue.RunSendLoop(*m_messageChannel, m_abortObjects, L"Vyx ch4 ");
        } catch (const Universal::UniversalError& error) {
            m_errors.OnError(error);
        }
        m_sendRunning.store(false);
    });
    m_threads.emplace_back([this] { ReadLoop(*m_messageChannel); });
    m_threads.emplace_back([this] { ReadLoop(*m_dataChannel); });
    m_threads.emplace_back([this] {
        while (!m_stop.IsSet()) {
            m_receiver->RunTransferCycle(m_cycleLeaveObjects);
            // Tells PauseControl that the cycle is out of the receiver. The thread then waits for
            // a stop or a resume before it enters another cycle.
            m_cycleLeft.Set();
            u32 index = 0;
            Platform::WaitAny(&index, 2, static_cast<Platform::BaseWaitObject*>(&m_stop),
                              static_cast<Platform::BaseWaitObject*>(&m_resume));
            // m_closing is among the cycle's leave objects and stays set until Reopen, so another
            // round would leave at once; the thread waits for the stop instead.
            if (m_closing.IsSet())
                Platform::WaitSingle(&m_stop, Platform::kInfiniteTimeout);
        }
    });
}

void DataReceiverHarness::StopThreads()
{
    // m_stop goes first: a read loop that wakes because of m_closing then also sees m_stop and
    // leaves the state reset to this method.
    m_stop.Set();
    m_closing.Set();
    for (std::thread& thread : m_threads)
        thread.join();
    // Lets StartThreads fill the list again, and leaves nothing to join twice if Reopen throws
    // after this and the destructor stops the harness once more.
    m_threads.clear();
    // Closed after the joins, when no loop is using the channels any more; the transfer state is
    // reset last, with no handler left to change it.
    m_dataChannel->Close();
    m_messageChannel->Close();
    m_receiver->ResetTransferState();
}

void DataReceiverHarness::Reopen()
{
    StopThreads();
    // Events left set would make the new loops leave at once. Clearing m_pause also means that a
    // paused harness comes back with its control cycle running.
    for (Platform::EventCondition_Cpp* event : {&m_stop, &m_closing, &m_pause, &m_resume, &m_cycleLeft})
        event->Reset();
    for (Channel* subChannel : {m_messageChannel.get(), m_dataChannel.get()}) {
        if (subChannel->Open() != Platform::kIoResult_Success)
            throw VirtualCameraError{"a sub-channel did not open again"};
    }
    StartThreads();
}

DataReceiverHarness::~DataReceiverHarness()
{
    Stop();
}

void DataReceiverHarness::Stop()
{
    // A test may call Stop itself; the destructor's call then does nothing.
    if (m_stopped)
        return;
    m_stopped = true;
    StopThreads();
    m_dataChannel->Uninitialize();
    m_messageChannel->Uninitialize();
    // The transport ends after the channels that use it have been closed and uninitialized.
    m_dataTransport->Stop();
}

void DataReceiverHarness::ReadLoop(Channel& channel)
{
    const Transport::AbortObjects& abortObjects = m_abortObjects;
    try {
        while (!m_stop.IsSet() && !m_closing.IsSet()) {
            u8 bytes[CommonMessageHeader::kSize];
            u32 bytesRead = 0;
            // Waits without a time limit; setting m_stop or m_closing is what ends an idle read,
            // and that result leaves the loop like a failed one.
            if (channel.Read(bytes, CommonMessageHeader::kSize, abortObjects, &bytesRead, Platform::kInfiniteTimeout) !=
                Platform::kIoResult_Success)
                break;
            const CommonMessageHeader header = CommonMessageHeader::Decode(bytes);
            // Guarantees messageSize >= messageHeaderSize >= kSize, so the subtraction in the skip
            // below cannot drop under zero. The throw is caught in this method and recorded.
            if (header.messageHeaderSize < CommonMessageHeader::kSize || header.messageSize < header.messageHeaderSize)
                Universal::ThrowError(Universal::ModuleError(Universal::kGeneralError_InvalidData, L"harness header"));
            if (header.messageClass == kMessageClass_DataTransfer) {
                if (!m_receiver->HandleDataTransferMessage(header, channel, abortObjects))
                    break;
            } else if (SkipMessageBytes(header.messageSize - CommonMessageHeader::kSize, channel, abortObjects) !=
                       Platform::kIoResult_Success) {
                break;
            }
            // Reached after a message was handled or skipped in full; one that broke off or threw
            // is not counted.
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_handled;
            m_changed.notify_all();
        }
    } catch (const Universal::UniversalError& error) {
        m_errors.OnError(error);
    }
    // The loop ended by itself: m_closing aborts the other read loop, the send loop and the
    // control cycle. During a stop, StopThreads resets the state after the joins instead.
    if (!m_stop.IsSet()) {
        m_closing.Set();
        m_receiver->ResetTransferState();
    }
}

void DataReceiverHarness::Record(std::string event)
{
    // Takes m_mutex, which is not recursive, so callers must not hold it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
    m_changed.notify_all();
}

std::vector<ImageReceivePackage> DataReceiverHarness::Packages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packages;
}

bool DataReceiverHarness::WaitForPackages(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_packages.size() >= count; });
}

void DataReceiverHarness::ReleasePackages()
{
    // Declared outside the locked block, so the packages are destroyed after m_mutex is released
    // and giving up their buffers does not hold up threads that need the lock.
    std::vector<ImageReceivePackage> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        released.swap(m_packages);
    }
}

std::vector<std::string> DataReceiverHarness::Events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

bool DataReceiverHarness::WaitForState(DataState state, std::chrono::milliseconds timeout)
{
    // Goes through WaitUntil because m_changed is signalled for events, packages and handled
    // messages, not for state changes.
    return WaitUntil([&] { return m_receiver->GetState() == state; }, timeout);
}

void DataReceiverHarness::ForgetEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

std::size_t DataReceiverHarness::Handled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handled;
}

bool DataReceiverHarness::WaitForHandled(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_handled >= count; });
}

std::vector<HostDataMessage> DataReceiverHarness::FlushHostMessages(std::chrono::milliseconds timeout)
{
    std::optional<std::vector<HostDataMessage>> messages = TryFlushHostMessages(timeout);
    return messages ? std::move(*messages) : std::vector<HostDataMessage>();
}

std::optional<std::vector<HostDataMessage>> DataReceiverHarness::TryFlushHostMessages(std::chrono::milliseconds timeout)
{
    // A fresh id for each call, the first being 0xFEED0001. If that call times out, its late
    // marker cannot satisfy the next one, which looks for 0xFEED0002.
    const u32 marker = ++m_marker;
    m_receiver->GetWriter().SendDataEndAck(marker);
    const auto isMarker = [marker](const HostDataMessage& message) {
        return message.type == kDataTypeEndAck && message.dataId == marker;
    };
    if (!m_sender->WaitForHost(
            [&](const DataJournal& journal) {
                return std::any_of(journal.messages.begin(), journal.messages.end(), isMarker);
            },
            timeout))
        return std::nullopt;
    std::vector<HostDataMessage> messages = m_sender->Journal().messages;
    m_sender->ClearJournal();
    // Cuts from the marker on: a journal of A, B, marker, C yields A, B. The wait has succeeded,
    // so the marker is in the list.
    messages.erase(std::find_if(messages.begin(), messages.end(), isMarker), messages.end());
    return messages;
}

void DataReceiverHarness::PauseControl()
{
    // Both events are cleared before m_pause is set: an old m_cycleLeft would end the wait below
    // too early, and an old m_resume would send the thread straight back into a cycle.
    m_resume.Reset();
    m_cycleLeft.Reset();
    m_pause.Set();
    if (!Platform::WaitSingle(&m_cycleLeft, BoundMs()))
        throw VirtualCameraError{"the control cycle did not pause"};
}

void DataReceiverHarness::ResumeControl()
{
    // Cleared before the thread is woken; with m_pause still set the next cycle would leave again
    // immediately.
    m_pause.Reset();
    m_resume.Set();
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
