// Fuzz target of the data-transfer messages: the receiver's handlers reading class-2 messages (and
// messages of other classes, which the harness skips) from the two sub-channels of the virtual
// camera's data channel, with its control cycle running or paused.
//
// Input: one byte of mode (bit 0: messages alternate between the data and the message sub-channel;
// bit 1: the control cycle is paused, so announcements stay in begin), then messages back to back,
// each cut to its messageSize (sizes above 60000 wrapped below it). The stream ends after a
// malformed header, which ends the read loop.
//
// Checked: the read loops take every message sent, or end through a refusal the receiver reports;
// the send path still works afterwards (a marker the host queues reaches the camera); nothing
// crashes, hangs or reads beyond a message.

#include "FuzzSupport.h"

#include "DataReceiverHarness.h"

#include <memory>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

using namespace std::chrono_literals;
using Testing::DataReceiverHarness;
using Testing::DataReceiverHarnessOptions;

constexpr u32 kMessageLimit = 60000;
constexpr std::size_t kStreamLimit = 1 << 20;

class DataTransferFuzzState {
public:
    static DataTransferFuzzState& Get()
    {
        static DataTransferFuzzState* instance = [] {
            TrapInternalErrors();
            auto* made = new DataTransferFuzzState();
            std::atexit([] { Get().m_harness.reset(); });
            return made;
        }();
        return *instance;
    }

    void Run(InputCursor& input)
    {
        if (!m_harness)
            Build();
        else if (m_harness->IsClosing())
            m_harness->Reopen();
        DataReceiverHarness& harness = *m_harness;
        harness.ReleasePackages();
        harness.ForgetEvents();
        harness.Sender().ClearJournal();
        const u8 mode = input.U8();
        const bool alternate = (mode & 1) != 0;
        if ((mode & 2) != 0)
            harness.PauseControl();

        std::size_t count = 0;
        std::size_t total = 0;
        bool endsLoop = false;
        bool other = false;
        const std::size_t handledBefore = harness.Handled();
        while (!input.Empty()) {
            const FramedMessage message = TakeMessage(input, kMessageLimit, true);
            if (total + message.bytes.size() > kStreamLimit)
                break;
            total += message.bytes.size();
            const u8 subChannel = alternate && other ? harness.Sender().MessageSubChannel()
                                                     : harness.Sender().DataSubChannel();
            other = !other;
            if (harness.Sender().SendRaw(message.bytes, subChannel) != Testing::LinkResult::Ok)
                Fail("the camera could not send");
            if (message.malformed) {
                endsLoop = true;
                break;
            }
            ++count;
        }
        // A malformed header ends a read loop once the messages before it are taken: wait for that end,
        // not only for those messages.
        if (!WaitUntil([&] { return harness.IsClosing() || (!endsLoop && harness.Handled() >= handledBefore + count); },
                       10s))
            Fail("the read loops took %zu of %zu messages and did not end",
                 harness.Handled() - handledBefore, count);
        if (harness.IsClosing())
            return;
        harness.ResumeControl();
        harness.Receiver().ResetTransferState();
        if (!harness.TryFlushHostMessages(10s) && !harness.IsClosing())
            Fail("a marker the host queued did not reach the camera");
    }

private:
    DataTransferFuzzState() = default;

    void Build()
    {
        DataReceiverHarnessOptions options;
        // Announcements of any size ask for buffers of about their size, which the allocator refuses
        // beyond a few MiB: the pool then waits and retries, as it does when memory is short.
        options.settings.minimumBufferSize = 0;
        options.allocator = std::make_shared<Testing::RecordingAllocator>(std::size_t(16) << 20);
        m_harness = std::make_unique<DataReceiverHarness>(options);
    }

    std::unique_ptr<DataReceiverHarness> m_harness;
};

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ovrel::Vyx::Fuzz::InputCursor input(data, size);
    Ovrel::Vyx::Fuzz::DataTransferFuzzState::Get().Run(input);
    return 0;
}
