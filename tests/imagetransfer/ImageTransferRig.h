// The rig of the image-transfer agent tests: the virtual camera's channel 4 with 4.1 and 4.2 on pipes
// of their own over in-memory links (or both on one TCP connection), the agent with short durations,
// and recorders of what it hands over: images, status notifications, progress and errors.
#pragma once

#include "VyxImageTransfer.h"

#include "AgentRig.h"
#include "DataReceiverHarness.h"
#include "LogCapture.h"
#include "TcpCameraListener.h"
#include "TestWaits.h"
#include "VirtualCameraChannel4.h"
#include "VirtualCameraDataTransfer.h"

#include "VyxTransport_Tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Four waits are set to between 10 and 300 ms and all other settings keep their defaults. A test
// that needs another value can change the returned copy and pass it to ImageTransferRig.
inline ImageTransferAgentSettings FastImageTransferSettings()
{
    ImageTransferAgentSettings settings;
    settings.m_idleWaitSliceMs = 10;
    settings.m_requestImageReplyMs = 300;
    settings.m_allocationRetryMs = 20;
    settings.m_channel.openRetryDelayMs = 10;
    return settings;
}

// The packages the agent delivered, kept (with their buffers) until released. A hook runs first
// (on the delivery thread) and may block or throw.
class ImageRecorder {
public:
    // The lambda holds a pointer to this recorder, so the recorder must outlive the agent that
    // calls it. If the hook throws, the exception passes on to the caller and the package is not
    // recorded.
    ImageTransferAgent::ImageReceiver Receiver()
    {
        return [this](ImageReceivePackage& package) {
            std::function<void(const ImageReceivePackage&)> hook;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The hook is copied under the lock but runs outside it. A hook that blocks would
                // otherwise also block Packages, SetHook and Release, and the test could not get
                // in to unblock it.
                hook = m_hook;
            }
            if (hook)
                hook(package);
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded after the hook has returned, so while a hook blocks, its package is not yet
            // counted by WaitFor.
            m_packages.push_back(package);
            m_changed.notify_all();
        };
    }
    // Takes effect from the next delivery. One that has already copied the old hook still runs it.
    // An empty function removes the hook.
    void SetHook(std::function<void(const ImageReceivePackage&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    // Returns a snapshot that a later Release does not touch, so a test that wants to see packages
    // let go must drop its own copies too.
    std::vector<ImageReceivePackage> Packages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packages;
    }
    // Counts the packages held now, not all that were ever delivered: with 3 held, after
    // Release(2) a WaitFor(3) needs 2 more. Returns false when the timeout passes first.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = kBound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_packages.size() >= count; });
    }
    // Drops the recorder's copies (the first count, or all).
    void Release(std::size_t count = std::size_t(-1))
    {
        // Declared before the lock, so it is destroyed after the mutex is free: the copies it took
        // are let go outside the lock.
        std::vector<ImageReceivePackage> dropped;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The default count is the largest size_t, which the minimum turns into everything held. A
        // count beyond the number held is harmless for the same reason.
        const std::size_t n = std::min(count, m_packages.size());
        dropped.assign(m_packages.begin(), m_packages.begin() + std::ptrdiff_t(n));
        m_packages.erase(m_packages.begin(), m_packages.begin() + std::ptrdiff_t(n));
    }

private:
    // Mutable so that the const readers Packages and WaitFor can lock it.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ImageReceivePackage> m_packages;
    std::function<void(const ImageReceivePackage&)> m_hook;
};

// The status notifications, in order.
class StatusRecorder {
public:
    // Binds OnNotify to this object by address, so the recorder has to stay alive as long as the
    // agent may notify.
    ImageTransferAgent::NotifyReceiver Receiver()
    {
        Universal::MemberFunctionObject2<StatusRecorder, void, ImageTransferAgent::EnumNotify, const void*> object(
            this, &StatusRecorder::OnNotify);
        return ImageTransferAgent::NotifyReceiver(object);
    }
    // Copies the status out of the payload before returning, so the pointer need not stay valid
    // after the call. Other kinds, and a null payload, are dropped.
    void OnNotify(ImageTransferAgent::EnumNotify kind, const void* payload)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (kind == ImageTransferAgent::kTransferNotify_StatusChange && payload != nullptr)
            m_statuses.push_back(*static_cast<const ImageTransferAgent::TransferStatus*>(payload));
        // Signalled for dropped notifications too. That is harmless, because WaitFor tests its
        // condition again after each wake-up.
        m_changed.notify_all();
    }
    std::vector<ImageTransferAgent::TransferStatus> Statuses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }
    // The condition gets the whole history, so it can ask for an order of statuses and not just
    // the latest one. It runs with m_mutex held and must not call Statuses, which would lock the
    // same mutex again.
    bool WaitFor(const std::function<bool(const std::vector<ImageTransferAgent::TransferStatus>&)>& condition,
                 std::chrono::milliseconds timeout = kBound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return condition(m_statuses); });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ImageTransferAgent::TransferStatus> m_statuses;
};

// The values of a progress task at the moment of one report. A task that reports five times leaves
// five entries with the same id.
struct ProgressEntry {
    int id = 0;
    u64 position = 0;
    u64 total = 0;
    bool running = false;
    bool finished = false;
    std::wstring description;
    std::wstring detail;
};

class ProgressRecorder {
public:
    ImageTransferAgent::ProgressReceiver Receiver()
    {
        return [this](const Universal::ProgressTask& task) {
            ProgressEntry entry;
            entry.id = task.GetId();
            entry.position = task.GetPosition();
            entry.total = task.GetTotal();
            entry.running = task.IsRunning();
            entry.finished = task.IsFinished();
            // A null text is recorded as an empty one, so a test cannot tell the two apart from
            // the entry.
            entry.description = task.GetDescription().IsNull() ? L"" : task.GetDescription().CStr();
            entry.detail = task.GetDetail().IsNull() ? L"" : task.GetDetail().CStr();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(entry);
            m_changed.notify_all();
        };
    }
    std::vector<ProgressEntry> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Counts reports with the finished flag, not distinct tasks: two finished reports with the
    // same id count as 2.
    bool WaitForFinished(std::size_t count, std::chrono::milliseconds timeout = kBound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return std::size_t(std::count_if(m_entries.begin(), m_entries.end(),
                                             [](const ProgressEntry& e) { return e.finished; })) >= count;
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ProgressEntry> m_entries;
};

// The camera with channel 4 (and channel 2 when asked) and the agent on it. Members go in reverse:
// the agent first, then the camera's channel, the transports, the camera.
class ImageTransferRig {
public:
    // withChannel2: the camera also offers channel 2 on the default pipe, whose shutter releases
    // capture images.
    explicit ImageTransferRig(Channel4Config config = Channel4Config(),
                              ImageTransferAgentSettings settings = FastImageTransferSettings(), bool tcp = false,
                              bool withChannel2 = false)
        : m_allocator(std::make_shared<RecordingAllocator>(std::size_t(-1)))
    {
        // The scenario must be complete, with channel 2 and the pipe ids, before a rig is built
        // from it below.
        Scenario scenario = DataChannelScenario(4);
        if (withChannel2)
            scenario.channels.push_back(ChannelOn(2, TestDevice::kDefaultPipe, VersionWord(1, 1)));
        if (tcp) {
            // On TCP every channel gets the same pipe id, because they all share the one
            // connection.
            for (ChannelConfig& channel : scenario.channels)
                channel.pipeId = kCameraPort;
            m_tcp = std::make_unique<TcpRig>(scenario);
        } else {
            m_memory = std::make_unique<MemoryRig>(scenario);
            // In memory the data channel needs a second transport on the same device, which this
            // rig starts and stops itself.
            m_dataTransport = std::make_unique<ChannelTransport>(m_memory->Device(), 2);
            // Thrown rather than asserted, since the fatal assertions of googletest return from
            // the function and cannot be used in a constructor. The destructor body does not run
            // then, but the members already built are still destroyed.
            if (m_dataTransport->Start() != Platform::kIoResult_Success)
                throw VirtualCameraError{"the data pipe's transport did not start"};
        }
        // The camera's side is installed before the agent exists, so the agent has a peer from its
        // first request. config is moved from and must not be read after this.
        m_channel4 = InstallChannel4(Rig().Camera(), std::move(config));
        if (withChannel2) {
            Channel2Config channel2;
            channel2.properties = {MakeProperty(0x1001, Ch2Value::U32(1), "Mode")};
            m_channel2 = InstallChannel2(Rig().Camera(), channel2);
            // Ties the two channels together: a shutter release on channel 2 makes channel 4 offer
            // images.
            m_channel4->ConnectShutter(*m_channel2);
        }
        // Without a data transport of its own (TCP), the agent gets the same transport for both
        // arguments.
        ChannelTransport& data = m_dataTransport ? *m_dataTransport : Rig().Transport();
        m_agent = std::make_unique<ImageTransferAgent>(m_allocator, Rig().Transport(), data, settings);
        // All four receivers are set before StartEnabled starts the agent's threads, so the
        // recorders see everything from the first event on.
        m_agent->SetErrorCallback(m_errors.Function());
        m_agent->SetNotifyReceiver(m_statuses.Receiver());
        m_agent->SetProgressReceiver(m_progress.Receiver());
        m_agent->SetImageReceiver(m_images.Receiver());
    }

    // The explicit resets are needed because Stop is called here in the body, before any member is
    // destroyed. Without them the agent would still be using the data transport when it stops.
    ~ImageTransferRig()
    {
        m_agent.reset();
        m_channel4.reset();
        m_channel2.reset();
        if (m_dataTransport)
            m_dataTransport->Stop();
    }

    // Exactly one of the two rigs is set by the constructor. The casts give both branches the
    // common base type that the conditional needs.
    CameraRig& Rig() { return m_memory ? static_cast<CameraRig&>(*m_memory) : static_cast<CameraRig&>(*m_tcp); }
    VirtualCamera& Camera() { return Rig().Camera(); }
    VirtualCameraChannel4& Channel4() { return *m_channel4; }
    ImageTransferAgent& Agent() { return *m_agent; }
    // Hands out the owning pointer, so a test can destroy or replace the agent midway. Agent and
    // StartEnabled must not be used while it is empty; the destructor copes with that.
    std::unique_ptr<ImageTransferAgent>& AgentSlot() { return m_agent; }
    RecordingAllocator& Allocator() { return *m_allocator; }
    ImageRecorder& Images() { return m_images; }
    StatusRecorder& Statuses() { return m_statuses; }
    ProgressRecorder& Progress() { return m_progress; }
    ErrorRecorder& Errors() { return m_errors; }

    // Start, enable transfer, and wait until the camera has transfer on.
    void StartEnabled(u32 hostStorageMB = 4096)
    {
        m_agent->SetHostStorageSize(hostStorageMB);
        m_agent->Start();
        // A fatal assertion leaves only this function. The calling test goes on unless it checks
        // for the failure itself.
        ASSERT_TRUE(m_agent->AreThreadsRunning());
        m_agent->SetTransferEnabled(true);
        // Polls the camera's own state, since what matters to the tests is that the request has
        // arrived there.
        ASSERT_TRUE(WaitUntil([&] { return m_channel4->Enabled(); }));
    }

    // A channel that the journal does not know counts as 0 opens. The const_cast is there because
    // Camera is not const; only a snapshot is read. The record points into that local snapshot, so
    // its count is returned and not the pointer.
    std::size_t OpensAccepted(uint8_t subChannel) const
    {
        const Journal journal = const_cast<ImageTransferRig*>(this)->Camera().Snapshot();
        const ChannelRecord* record = journal.Channel(4, subChannel);
        return record != nullptr ? record->opensAccepted : 0;
    }

private:
    std::shared_ptr<RecordingAllocator> m_allocator;
    std::unique_ptr<MemoryRig> m_memory;
    std::unique_ptr<TcpRig> m_tcp;
    std::unique_ptr<ChannelTransport> m_dataTransport;
    std::shared_ptr<VirtualCameraChannel2> m_channel2;
    std::shared_ptr<VirtualCameraChannel4> m_channel4;
    // The recorders are declared before the agent and so outlive it: the callbacks it holds point
    // at them.
    ImageRecorder m_images;
    StatusRecorder m_statuses;
    ProgressRecorder m_progress;
    ErrorRecorder m_errors;
    std::unique_ptr<ImageTransferAgent> m_agent;
};

// Size and buffer are fatal checks because the comparison after them reads package.size bytes from
// the buffer. The expected bytes come from the image's seed, so no copy of the image is kept.
inline void ExpectImage(const ImageReceivePackage& package, const Ch4Image& image)
{
    EXPECT_EQ(package.dataId, image.dataId);
    EXPECT_EQ(package.fileName, image.fileName);
    ASSERT_EQ(package.size, image.size);
    ASSERT_FALSE(package.buffer.IsEmpty());
    EXPECT_EQ(FirstMismatch(image.seed, package.buffer.Get(), package.size), kNoMismatch);
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
