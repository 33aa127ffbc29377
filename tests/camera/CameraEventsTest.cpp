// How the camera turns its agents' notifications, subscription results, development messages, errors
// and progress into its own: the code tables, the payload rule (the camera keeps and frees only the
// capabilities and subscription records), the receivers' order, and what a throwing receiver ends.
#include "CameraTestSupport.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

using Capabilities = ImageEnumerationAgent::Capabilities;
using SetSubscriptionStruct = ImageEnumerationAgent::SetSubscriptionStruct;

// A camera that is never initialised: only its handlers run.
class CameraEventsTest : public ::testing::Test {
protected:
    // The address only satisfies the constructor. No test of this fixture calls Initialize or
    // Open, so nothing has to listen there. The handlers are called directly through
    // CameraTestAccess, which is why most checks follow the call without a wait.
    CameraEventsTest()
        : m_camera(Transport::DeviceMoniker(Transport::TcpMoniker("events", "localhost", TestCameraAddress(),
                                                                  uint16_t(kCameraPort), 1)),
                   FastCameraSettings())
    {
    }

    // Declared before m_log, so it is constructed first and destroyed last; lines logged by its
    // constructor or destructor fall outside the capture.
    Camera m_camera;
    LogCapture m_log;
};

// One row of a translation table: the code an agent raises and the code the camera's receivers
// must hear for it.
struct CodeRow {
    u32 agentCode;
    u32 cameraCode; // 0: nothing raised
};

// All rows share one recorder and one log, so each is judged by the change against counts taken
// just before it. Row {4, 14} must add one entry with id 14; row {5, 0} must add no entry but one
// internal error.
TEST_F(CameraEventsTest, PropertyNotificationsBecomeCameraCodesWithTheIdsAsPayload)
{
    CameraNotifyRecorder notes;
    m_camera.SetNotifyReceiver(notes.Function());
    // The four known codes map to themselves plus 10; 5 and 0 lie just outside on either side, so
    // a range check that is off by one at either end shows up.
    const std::vector<CodeRow> rows = {{1, 11}, {2, 12}, {3, 13}, {4, 14}, {5, 0}, {0, 0}};
    for (const CodeRow& row : rows) {
        SCOPED_TRACE(row.agentCode);
        const std::vector<u32> ids = {0x1001, 0x1002};
        const std::size_t before = notes.Entries().size();
        // The log keeps the lines of earlier rows, so the second unknown code is proved by one
        // more error than before, not by a total.
        const std::size_t internalErrors = m_log.CountType(Universal::kLogMsgType_InternalError);
        CameraTestAccess::PropertyNotify(m_camera, row.agentCode, ids);
        const std::vector<CameraNotifyRecorder::Entry> entries = notes.Entries();
        if (row.cameraCode == 0) {
            EXPECT_EQ(entries.size(), before);
            EXPECT_EQ(m_log.CountType(Universal::kLogMsgType_InternalError), internalErrors + 1);
            EXPECT_TRUE(m_log.WaitFor(L"Vyx camera unknown property notification."));
            continue;
        }
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back().id, row.cameraCode);
        // The same address, not merely equal ids: the camera hands on the caller's vector and
        // makes no copy. The vector lives until the end of the row, so the pointer is still good
        // here.
        EXPECT_EQ(entries.back().payload, &ids);
        EXPECT_EQ(entries.back().ids, ids);
    }
}

// Differs from the property table in that no fixed offset fits: 3 becomes 53, but 4 becomes 58 and
// 8 becomes 55. The capabilities and subscription codes are tested separately, because the camera
// frees those payloads and must not be given the stack variable used here.
TEST_F(CameraEventsTest, ImageEnumerationNotificationsPassTheirPayloadOnUnchanged)
{
    CameraNotifyRecorder notes;
    m_camera.SetNotifyReceiver(notes.Function());
    const std::vector<CodeRow> rows = {{1, 51}, {2, 52}, {3, 53}, {4, 58}, {5, 54}, {6, 56},
                                       {7, 57}, {8, 55}, {11, 0}, {0, 0}};
    // One int serves as payload for every row; its type does not matter, since only its address is
    // compared.
    int payload = 0;
    for (const CodeRow& row : rows) {
        SCOPED_TRACE(row.agentCode);
        const std::size_t before = notes.Entries().size();
        const std::size_t internalErrors = m_log.CountType(Universal::kLogMsgType_InternalError);
        CameraTestAccess::ImageEnumNotify(m_camera, row.agentCode, &payload);
        const std::vector<CameraNotifyRecorder::Entry> entries = notes.Entries();
        if (row.cameraCode == 0) {
            EXPECT_EQ(entries.size(), before);
            EXPECT_EQ(m_log.CountType(Universal::kLogMsgType_InternalError), internalErrors + 1);
            // The unknown rows come last, 11 before 0, and each logs this line once: 1 + 0 = 1
            // after code 11, 1 + 1 = 2 after code 0. Reordering the rows breaks this count.
            EXPECT_EQ(m_log.Count(L"Vyx camera unknown image list notification."), 1u + (row.agentCode == 0));
            continue;
        }
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back().id, row.cameraCode);
        EXPECT_EQ(entries.back().payload, &payload);
    }
}

// A transfer status change sets the transfer-state event before the receivers hear it.
TEST_F(CameraEventsTest, ATransferStatusChangeSetsTheEventFirstAndPassesTheStatusOn)
{
    const ImageTransferAgent::TransferStatus status{true, 2048, 3};
    // Pairs the payload with the state of the event as read inside the receiver. Read after
    // TransferNotify returns, the event would be set whichever of the two steps came first.
    std::vector<std::pair<const void*, bool>> heard;
    m_camera.SetNotifyReceiver([&](Camera::EnumNotify id, const void* payload) {
        EXPECT_EQ(id, Camera::kNotify_TransferStatusChange);
        heard.emplace_back(payload, CameraTestAccess::TransferStateEventSet(m_camera));
    });
    CameraTestAccess::TransferNotify(m_camera, ImageTransferAgent::kTransferNotify_StatusChange, &status);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, &status);
    EXPECT_TRUE(heard[0].second);

    // Code 2 is no status change: the receiver is not called again and the count stays at 1, with
    // one log line instead.
    CameraTestAccess::TransferNotify(m_camera, 2, &status);
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(m_log.Count(L"Vyx camera unknown transfer notification."), 1u);
}

// A live view state change goes to the subscription callback and then, as received, to the
// receivers, and is not raised at all while no callback is registered; capabilities and
// configuration changes are raised regardless.
TEST_F(CameraEventsTest, LiveViewStateChangesNeedASubscriptionCallbackAndTheOthersDoNot)
{
    CameraNotifyRecorder notes;
    m_camera.SetNotifyReceiver(notes.Function());
    // The state travels as the pointer's own value, not as an address of one. A receiver has to
    // convert it back to a number and must never dereference it.
    const void* running = reinterpret_cast<const void*>(std::uintptr_t(LiveView::kLiveViewState_Running));
    const LiveView::Capabilities capabilities;
    const LiveView::Configuration configuration;

    // No subscription callback is registered yet, so this change is dropped before the receivers;
    // it must not turn up later either, as the count of three entries at the end shows.
    CameraTestAccess::LiveViewNotify(m_camera, LiveViewAgent::kLiveViewNotify_StateChange, running);
    EXPECT_TRUE(notes.Entries().empty());
    CameraTestAccess::LiveViewNotify(m_camera, LiveViewAgent::kLiveViewNotify_CapabilitiesChange, &capabilities);
    CameraTestAccess::LiveViewNotify(m_camera, LiveViewAgent::kLiveViewNotify_ConfigurationChange, &configuration);

    std::vector<std::string> order;
    m_camera.SetSubscriptionNotificationCallback(
        [&](Camera::SubscriptionNotifications kind, Camera::SubscriptionPayload&& payload) {
            // The asserts return from the callback only, not from the test. The index is checked
            // before std::get<2>, which throws when the payload holds another alternative.
            ASSERT_EQ(kind, Camera::kSubscription_LiveViewState);
            ASSERT_EQ(payload.index(), 2u);
            order.push_back("callback " + std::to_string(std::get<2>(payload)));
            // Checked while the callback runs: a state change already recorded at this point would
            // mean that the receivers were served first.
            EXPECT_EQ(notes.Count(Camera::kNotify_LiveViewStateChange), 0u);
        });
    CameraTestAccess::LiveViewNotify(m_camera, LiveViewAgent::kLiveViewNotify_StateChange, running);
    // An unknown code reaches neither the callback nor the receivers, although both are registered
    // by now.
    CameraTestAccess::LiveViewNotify(m_camera, 4, running);
    EXPECT_EQ(order, std::vector<std::string>{"callback 1"});
    const std::vector<CameraNotifyRecorder::Entry> entries = notes.Entries();
    // Two changes raised without a callback plus the one state change raised with it.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, Camera::kNotify_LiveViewCapabilitiesChange);
    EXPECT_EQ(entries[0].payload, &capabilities);
    EXPECT_EQ(entries[1].id, Camera::kNotify_LiveViewConfigurationChange);
    EXPECT_EQ(entries[1].payload, &configuration);
    EXPECT_EQ(entries[2].id, Camera::kNotify_LiveViewStateChange);
    EXPECT_EQ(entries[2].payload, running);
    EXPECT_EQ(m_log.Count(L"Vyx camera unknown live view notification."), 1u);
}

// The camera owns a capabilities reply: the newest replaces (and frees) the one before, and no
// notification is raised for either.
TEST_F(CameraEventsTest, ACapabilitiesReplyIsKeptAndTheNextReplacesIt)
{
    CameraNotifyRecorder notes;
    m_camera.SetNotifyReceiver(notes.Function());
    // Ownership passes to the camera with the call below, so the test must not delete the record,
    // nor read it once the second reply has replaced it.
    auto* first = new Capabilities();
    CameraTestAccess::ImageEnumNotify(m_camera, ImageEnumeration::kNotify_Capabilities, first);
    EXPECT_EQ(CameraTestAccess::StoredCapabilities(m_camera), first);
    auto* second = new Capabilities();
    // A mark set after construction; reading it back through the stored pointer shows that the
    // camera kept this record and that it is still alive.
    second->m_header[36] = 7;
    CameraTestAccess::ImageEnumNotify(m_camera, ImageEnumeration::kNotify_Capabilities, second);
    EXPECT_EQ(CameraTestAccess::StoredCapabilities(m_camera), second);
    EXPECT_EQ(CameraTestAccess::StoredCapabilities(m_camera)->m_header[36], 7);
    EXPECT_TRUE(notes.Entries().empty());
}

// A subscription result reaches only the subscription callback, and the camera frees the record
// whether or not a callback heard it (the leak checker of the sanitizer builds sees the rest).
TEST_F(CameraEventsTest, ASubscriptionResultReachesOnlyTheCallbackAndIsFreed)
{
    CameraNotifyRecorder notes;
    m_camera.SetNotifyReceiver(notes.Function());
    // Raised with no callback registered: nobody hears this record, and the camera still has to
    // free it.
    CameraTestAccess::ImageEnumNotify(m_camera, ImageEnumeration::kNotify_Subscriptions, new SetSubscriptionStruct());

    std::vector<std::pair<Camera::SubscriptionNotifications, const SetSubscriptionStruct*>> heard;
    m_camera.SetSubscriptionNotificationCallback(
        [&](Camera::SubscriptionNotifications kind, Camera::SubscriptionPayload&& payload) {
            ASSERT_EQ(payload.index(), 1u);
            // Only the address is kept. The camera frees the record after the callback, so the
            // test may compare the pointer later but not read through it.
            heard.emplace_back(kind, std::get<1>(payload));
        });
    auto* record = new SetSubscriptionStruct();
    CameraTestAccess::ImageEnumNotify(m_camera, ImageEnumeration::kNotify_Subscriptions, record);
    // One and not two: the result raised before the registration was not saved up for the
    // callback.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, Camera::kSubscription_ImageEnumeration);
    EXPECT_EQ(heard[0].second, record);
    EXPECT_TRUE(notes.Entries().empty());
}

// Both receivers hear each notification, the function object first; one that throws ends that
// notification (the second does not hear it), the error is logged, and the next one goes through.
TEST_F(CameraEventsTest, ReceiversAreCalledInOrderAndAThrowingOneEndsTheNotification)
{
    // Each row throws a different kind of exception, as the camera has to catch its own library's
    // errors as well as standard ones.
    struct Row {
        const char* name;
        std::function<void()> raise;
    };
    const std::vector<Row> rows = {
        {"module error", [] { throw Universal::ModuleError(Universal::kGeneralError_InvalidState); }},
        {"standard exception", [] { throw std::runtime_error("receiver failed"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> calls;
        bool throwNext = false;
        struct ObjectReceiver {
            std::function<void(Camera::EnumNotify)> call;
            void On(Camera::EnumNotify id, const void*) { call(id); }
        } object{[&](Camera::EnumNotify id) {
            calls.push_back("object " + std::to_string(id));
            if (throwNext)
                row.raise();
        }};
        m_camera.SetNotifyReceiver(Camera::NotifyReceiver(
            Universal::MemberFunctionObject2<ObjectReceiver, void, Camera::EnumNotify, const void*>(&object,
                                                                                                  &ObjectReceiver::On)));
        // Registering a function does not replace the object receiver set above; the camera holds
        // one of each kind.
        m_camera.SetNotifyReceiver([&](Camera::EnumNotify id, const void*) {
            calls.push_back("function " + std::to_string(id));
        });
        const std::vector<u32> ids = {1};
        // Drops the lines of the previous row, so that the count of 1 below holds for each row
        // alone.
        m_log.Clear();
        CameraTestAccess::PropertyNotify(m_camera, 4, ids);
        throwNext = true;
        CameraTestAccess::PropertyNotify(m_camera, 1, ids);
        throwNext = false;
        CameraTestAccess::PropertyNotify(m_camera, 2, ids);
        // Agent codes 4, 1 and 2 become 14, 11 and 12. The object throws on 11, so "function 11"
        // is the one call that is missing, and 12 reaches both again.
        EXPECT_EQ(calls, (std::vector<std::string>{"object 14", "function 14", "object 11", "object 12", "function 12"}));
        EXPECT_EQ(m_log.Count(L"Vyx camera notify receiver"), 1u) << m_log.Dump();
        // Both receivers refer to locals of this iteration, while the camera lives on in the
        // fixture. Without clearing them the camera would be left with dangling references.
        m_camera.SetNotifyReceiver(Camera::NotifyReceiver());
        m_camera.SetNotifyReceiver(Camera::NotifyFunction());
    }
}

// Three cases in turn: no receiver, a receiver that works and one that throws. The last must not
// let its exception out of the handler.
TEST_F(CameraEventsTest, DevelopmentMessagesReachTheReceiverOrAreDroppedWithALine)
{
    const u8 bytes[] = {1, 2, 3};
    CameraTestAccess::DevelopmentMessage(m_camera, 0x42, bytes, 3);
    EXPECT_EQ(m_log.Count(L"No development receiver registered. Message lost."), 1u);

    // Stores the type as the first byte and the data after it, and does so before it throws, so a
    // failing message is still recorded.
    struct Receiver {
        std::vector<std::vector<u8>> messages;
        bool fail = false;
        void On(unsigned char type, const void* data, unsigned size)
        {
            const u8* begin = static_cast<const u8*>(data);
            std::vector<u8> message{type};
            message.insert(message.end(), begin, begin + size);
            messages.push_back(message);
            if (fail)
                throw std::runtime_error("development receiver failed");
        }
    } receiver;
    m_camera.SetDevelopmentReceiver(Camera::DevelopmentReceiver(
        Universal::MemberFunctionObject3<Receiver, void, unsigned char, const void*, unsigned>(&receiver, &Receiver::On)));
    CameraTestAccess::DevelopmentMessage(m_camera, 0x42, bytes, 3);
    receiver.fail = true;
    CameraTestAccess::DevelopmentMessage(m_camera, 0x43, bytes, 1);
    // The second message was sent with size 1, so just the first of the three bytes follows its
    // type.
    EXPECT_EQ(receiver.messages, (std::vector<std::vector<u8>>{{0x42, 1, 2, 3}, {0x43, 1}}));
    EXPECT_EQ(m_log.Count(L"Vyx camera development receiver"), 1u);
    // 67 is 0x43 in decimal, which ties this line to the message whose receiver threw.
    EXPECT_EQ(m_log.Count(L"Got message callback from development: 67"), 1u);
}

TEST_F(CameraEventsTest, ErrorsAndProgressReachTheCameraOwnersCallbacks)
{
    std::vector<u32> errors;
    m_camera.SetErrorCallback(Universal::ErrorFunction([&](const Universal::UniversalError& error) {
        // Puts the source into the upper 16 bits and the code into the lower ones, giving one
        // number that can be compared with an error constant. The shift binds tighter than the or.
        errors.push_back(error.GetSource() << 16 | error.GetCode());
    }));
    std::vector<int> tasks;
    m_camera.SetProgressCallback(
        Universal::ProgressFunction([&](const Universal::ProgressTask& task) { tasks.push_back(task.GetType()); }));
    CameraTestAccess::ForwardError(m_camera, Universal::ModuleError(kVyxError_ConnectionLimit));
    Universal::ProgressTask task(7, nullptr);
    CameraTestAccess::ForwardProgress(m_camera, task);
    EXPECT_EQ(errors, std::vector<u32>{kVyxError_ConnectionLimit});
    EXPECT_EQ(tasks, std::vector<int>{7});
    // No agent holds a task to cancel.
    m_camera.CancelTask(7, 1);
    // The same request through the base class, as a caller that knows only a progress provider
    // makes it. Both calls must simply return.
    static_cast<Universal::ProgressProvider&>(m_camera).CancelTask(7, 1);
}

// The callback is copied under its mutex and called outside it, so replacing it while results
// arrive is no race (the thread sanitizer build watches), and a callback may replace itself.
TEST_F(CameraEventsTest, TheSubscriptionCallbackMayBeReplacedWhileResultsArrive)
{
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    // Each round posts a new record, because the camera frees the one it is given; reusing one
    // would free it twice.
    std::thread poster([&] {
        while (!stop.load())
            CameraTestAccess::ImageEnumNotify(m_camera, ImageEnumeration::kNotify_Subscriptions,
                                              new SetSubscriptionStruct());
    });
    for (int i = 0; i < 200; ++i) {
        // Captures only the counter, which outlives the posting thread.
        m_camera.SetSubscriptionNotificationCallback(
            [&calls](Camera::SubscriptionNotifications, Camera::SubscriptionPayload&&) { calls.fetch_add(1); });
    }
    // The poster may not have run at all during the 200 replacements, so wait for one call before
    // stopping it. This is not an ASSERT: returning early would destroy a joinable thread and
    // terminate the process.
    EXPECT_TRUE(WaitUntil([&] { return calls.load() > 0; }));
    stop.store(true);
    poster.join();

    int selfReplaced = 0;
    m_camera.SetSubscriptionNotificationCallback([&](Camera::SubscriptionNotifications, Camera::SubscriptionPayload&&) {
        // Replaces the callback from within itself. This would deadlock if the camera held the
        // mutex during the call, and the line after it runs only because a copy of the callback is
        // executing.
        m_camera.SetSubscriptionNotificationCallback(
            [&](Camera::SubscriptionNotifications, Camera::SubscriptionPayload&&) { selfReplaced += 10; });
        selfReplaced += 1;
    });
    CameraTestAccess::ImageEnumNotify(m_camera, ImageEnumeration::kNotify_Subscriptions, new SetSubscriptionStruct());
    CameraTestAccess::ImageEnumNotify(m_camera, ImageEnumeration::kNotify_Subscriptions, new SetSubscriptionStruct());
    // The first result runs the original callback (+1), the second its replacement (+10).
    EXPECT_EQ(selfReplaced, 11);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
