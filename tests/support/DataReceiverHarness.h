// A host harness of the data-transfer receiver for tests, without an agent: two sub-channels of a
// data channel over in-memory pipes, one read loop per sub-channel, a send queue with its send loop,
// a two-buffer pool and the control cycle on a thread, against the virtual camera's data sender.
//
// Usage:
//
//     DataReceiverHarness harness;                              // channel 4: 4.1 on pipe 1, 4.2 on pipe 2
//     DataObjectSpec object;
//     object.size = 200000;
//     ASSERT_EQ(harness.Sender().SendObject(object), SendOutcome::Acknowledged);
//     ASSERT_TRUE(harness.WaitForPackages(1));
//     ImageReceivePackage package = harness.Packages()[0];
//
//     harness.PauseControl();                                   // the cycle stops taking objects on
//     harness.Sender().SendDataBegin(7, 100);                   // ... so the state stays begin
//     ASSERT_TRUE(harness.WaitForState(kDataState_Begin));
//
// The read loops dispatch class 2 to the receiver and skip everything else. A read loop that ends (a
// failed read, a malformed header, an error thrown by a handler, recorded in Errors()) closes the
// channel for the other loops and resets the transfer state; the harness does not reopen.
//
// Threads: construct, use and destroy on the test's thread; the hooks run on the harness's threads.
#pragma once

#include "VyxChannel.h"
#include "VyxChannelTransport.h"
#include "VyxDataTransfer.h"
#include "VyxMessage.h"

#include "AgentRig.h"
#include "TestWaits.h"
#include "VirtualCameraDataTransfer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// The data channel's two sub-channels, version 1.0: the message sub-channel on pipe 1 (the default
// pipe) and the data sub-channel on pipe 2.
Scenario DataChannelScenario(uint8_t channel = 4, uint8_t messageSubChannel = 1, uint8_t dataSubChannel = 2);

// An allocator that records every request and refuses (std::bad_alloc) those above its limit.
// Any thread.
class RecordingAllocator : public IAllocator<unsigned char> {
public:
    explicit RecordingAllocator(std::size_t limit = std::size_t(512) * 1024 * 1024) : m_limit(limit) {}
    unsigned char* Allocate(std::size_t size) override;
    void Free(unsigned char* pointer) override;

    void SetLimit(std::size_t limit);
    std::vector<std::size_t> Requests() const;
    std::size_t Allocations() const;
    std::size_t Frees() const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = kBound) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::size_t m_limit;
    std::vector<std::size_t> m_requests;
    std::size_t m_allocations = 0;
    std::size_t m_frees = 0;
};

struct DataReceiverHarnessOptions {
    DataReceiverSettings settings;      // channel 4's by default
    DataReceiverHooks hooks;            // called besides the harness's own (isTransferEnabled and onPackage)
    std::shared_ptr<RecordingAllocator> allocator; // null: a new one without limit
    u32 bufferCount = 2;
    u32 allocationRetryMs = 20;
    uint8_t channel = 4;
};

class DataReceiverHarness {
public:
    explicit DataReceiverHarness(DataReceiverHarnessOptions options = DataReceiverHarnessOptions());
    ~DataReceiverHarness();

    DataReceiverHarness(const DataReceiverHarness&) = delete;
    DataReceiverHarness& operator=(const DataReceiverHarness&) = delete;

    VirtualCamera& Camera() { return m_rig->Camera(); }
    VirtualCameraDataSender& Sender() { return *m_sender; }
    DataTransferReceiver& Receiver() { return *m_receiver; }
    RecordingAllocator& Allocator() { return *m_allocator; }
    SendMessageQueue& Queue() { return m_queue; }
    ErrorRecorder& Errors() { return m_errors; }
    Channel& MessageChannel() { return *m_messageChannel; }
    Channel& DataChannel() { return *m_dataChannel; }

    // What "transfer enabled" answers (default true).
    void SetTransferEnabled(bool enabled) { m_transferEnabled.store(enabled); }

    // The packages handed on, in order; the harness keeps them (and their buffers) until released.
    std::vector<ImageReceivePackage> Packages() const;
    bool WaitForPackages(std::size_t count, std::chrono::milliseconds timeout = kBound) const;
    void ReleasePackages();

    // In order: "queue <description> in <state>" for every message the receiver queued (with the
    // state at that moment) and "package <id>" for every package handed on.
    std::vector<std::string> Events() const;
    void ForgetEvents();

    bool WaitForState(DataState state, std::chrono::milliseconds timeout = kBound);

    // Messages the read loops have read whole (class 2 through the receiver, others skipped).
    std::size_t Handled() const;
    bool WaitForHandled(std::size_t count, std::chrono::milliseconds timeout = kBound) const;
    // Queues a DataEndAck of a marker id behind whatever the receiver queued, waits until the camera
    // has it and answers the host's class-2 messages before it, forgetting them and the marker (empty
    // when the marker did not arrive within the bound).
    std::vector<HostDataMessage> FlushHostMessages(std::chrono::milliseconds timeout = kBound);
    // The same; none when the marker did not arrive within the bound.
    std::optional<std::vector<HostDataMessage>> TryFlushHostMessages(std::chrono::milliseconds timeout = kBound);

    // The control cycle leaves and waits; the state stays where the handlers put it.
    void PauseControl();
    void ResumeControl();

    // Ends the threads and closes both sub-channels (the destructor does it too).
    void Stop();
    // After a read loop ended: ends the threads, opens both sub-channels again and starts afresh
    // (the camera, the pool, the receiver and what was recorded stay).
    void Reopen();
    // Whether a read loop ended (teardown).
    bool IsClosing() { return m_closing.IsSet(); }

private:
    void StartThreads();
    void StopThreads();
    void ReadLoop(Channel& channel);
    void Record(std::string event);

    std::shared_ptr<RecordingAllocator> m_allocator;
    std::unique_ptr<MemoryRig> m_rig;
    std::unique_ptr<ChannelTransport> m_dataTransport;
    std::shared_ptr<VirtualCameraDataSender> m_sender;
    std::unique_ptr<Channel> m_messageChannel;
    std::unique_ptr<Channel> m_dataChannel;
    std::unique_ptr<BufferPool> m_pool;
    SendMessageQueue m_queue;
    std::unique_ptr<DataTransferReceiver> m_receiver;
    ErrorRecorder m_errors;
    std::atomic<bool> m_transferEnabled{true};
    std::atomic<bool> m_sendRunning{false};

    Platform::EventCondition_Cpp m_stop;
    Platform::EventCondition_Cpp m_closing;
    Platform::EventCondition_Cpp m_pause;
    Platform::EventCondition_Cpp m_resume;
    Platform::EventCondition_Cpp m_cycleLeft;
    const Transport::AbortObjects m_abortObjects{&m_stop, &m_closing};
    const Transport::AbortObjects m_cycleLeaveObjects{&m_stop, &m_closing, &m_pause};

    mutable std::mutex m_mutex; // guards the members below
    mutable std::condition_variable m_changed;
    std::vector<ImageReceivePackage> m_packages;
    std::vector<std::string> m_events;
    std::size_t m_handled = 0;
    u32 m_marker = 0xFEED0000u;

    std::vector<std::thread> m_threads;
    bool m_stopped = false;
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
