// The process-wide SDK object behind every C-level call: the listener map, the notification list,
// the object factory and the adapter, with the one-way states open, closing and closed.
#pragma once

#include "Ambrel/AbiObjects.h"

#include "NotificationList.h"
#include "NotificationQueue.h"
#include "VyxLibTransport.h"

#include "OvrelUniversalLogMsg.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

class Sdk {
public:
    // Listener id to its queue; the queue is shared with any thread waiting in it.
    using ListenerMap = std::map<unsigned, std::shared_ptr<NotificationQueue>>;

    // Holds the instance's object factory in shared use for as long as it lives, so that closing
    // does not delete the factory under a call still making strings with it. The calling thread.
    class FactoryInUse {
    public:
        explicit FactoryInUse(Sdk& sdk);
        // The factory; null when none is registered or closing deleted it.
        Ovrel::AmbrelC::ObjectFactory* Get() const { return mFactory; }

    private:
        std::shared_lock<std::shared_mutex> mLock;
        Ovrel::AmbrelC::ObjectFactory* mFactory;
    };

    // Builds the list and the adapter, which starts discovery. Throws what the adapter throws.
    Sdk();
    // Marks the SDK closed. The library never destroys its instance.
    virtual ~Sdk();
    Sdk(const Sdk&) = delete;
    Sdk& operator=(const Sdk&) = delete;

    // Builds the instance when none exists and the SDK was never closed; true when this call built
    // it. Serialised on gSingletonMutex; what construction throws leaves it with no instance.
    static bool CreateInstance();
    // The instance, or null after recording -3 under "GetInstance" with the reason: closed,
    // closing (unless ignoreClosing) or not opened yet (also while the instance is being built).
    // Never waits for the instance's construction. Any thread.
    static Sdk* GetInstance(bool ignoreClosing);
    // Sets the closing flag; true for the call that set it. Any thread.
    static bool MarkForClosing();
    // Sets the closed flag and forgets the instance, which stays allocated.
    static void MarkAsClosed();
    static bool IsClosedOrClosing();
    // The factory of the instance that GetInstance(false) finds, else null. The pointer is not
    // protected against closing: a caller that makes objects with it uses FactoryInUse.
    static Ovrel::AmbrelC::ObjectFactory* GetFactory();

    // Stores the factory; the previous one is neither deleted nor told. Any thread.
    void SetObjectFactory(Ovrel::AmbrelC::ObjectFactory& factory);
    // Once no FactoryInUse holds it, tells the factory to delete itself and forgets it.
    void TerminateObjectFactory();
    // Closes and wakes every listener's queue and empties the map; the queues live on while a
    // thread still waits in them, and the list's entries stay. Any thread.
    void RemoveAndWakeAllListeners();

    // Guards the listener map and the next listener id; taken before the list's and queues' locks.
    std::recursive_mutex& GetMutex() { return mMutex; }
    // Under GetMutex.
    ListenerMap& GetListeners() { return mListeners; }
    unsigned& NextListenerId() { return mNextListenerId; }
    Ovrel::AmbrelC::NotificationList& GetNotificationList() { return mNotificationList; }
    VyxLibTransport& GetTransport() { return *mTransport; }

    // Serialises the instance's creation only; lookups never take it.
    static std::mutex gSingletonMutex;

private:
    static std::atomic<Sdk*> mInstance;

    std::recursive_mutex mMutex;
    std::atomic<Ovrel::AmbrelC::ObjectFactory*> mFactory{nullptr};
    std::shared_mutex mFactoryUse;
    unsigned mNextListenerId = 0;
    ListenerMap mListeners;
    Ovrel::AmbrelC::NotificationList mNotificationList;
    std::unique_ptr<VyxLibTransport> mTransport;
};

namespace Ovrel {
namespace AmbrelC {

// The lower layers' log bus handler while the lower-layer log is switched on: each line reaches
// the trace as one "%s" argument at the level of its type. The thread that posted the line.
AMBREL_API void OvrelSdkLogMsgHandler(Universal::EnumLogMsgType type, const wchar_t* text);

} // namespace AmbrelC
} // namespace Ovrel
