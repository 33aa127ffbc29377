// The SDK singleton: its creation, lookups, the closing states and the object factory.
#include "Sdk.h"

#include "Ambrel/AmbrelError.h"

using Ovrel::Ambrel::ErrorCode;
using Ovrel::AmbrelC::ObjectFactory;

namespace {

std::atomic<bool> gClosing{false};
std::atomic<bool> gClosed{false};
// The instance stays allocated after closing, for threads still inside a call; this keeps it.
std::atomic<Sdk*> gAllocated{nullptr};

} // namespace

std::mutex Sdk::gSingletonMutex;
std::atomic<Sdk*> Sdk::mInstance{nullptr};

Sdk::FactoryInUse::FactoryInUse(Sdk& sdk) : mLock(sdk.mFactoryUse), mFactory(sdk.mFactory.load())
{
}

Sdk::Sdk() : mTransport(new VyxLibTransport())
{
}

Sdk::~Sdk()
{
    gClosed = true;
}

bool Sdk::CreateInstance()
{
    if (IsClosedOrClosing()) {
        ovrel_ambrel_trace(2, "SDK is marked close. We reject creating a new instance\n");
        return false;
    }
    std::lock_guard<std::mutex> lock(gSingletonMutex);
    if (mInstance.load() != nullptr || gAllocated.load() != nullptr) {
        return false;
    }
    // Published only once built: a lookup during the construction (a discovery report on the
    // constructing thread or a monitor thread) finds no SDK instead of waiting for this mutex.
    Sdk* instance = new Sdk();
    gAllocated.store(instance);
    mInstance.store(instance);
    return true;
}

Sdk* Sdk::GetInstance(bool ignoreClosing)
{
    if (gClosed.load()) {
        AmbrelError::Error(ErrorCode::SdkNotOpen, "SDK not open (closed/deleted)", "GetInstance");
        ovrel_ambrel_trace(1, "SDK cannot be used after destruction.\n");
        return nullptr;
    }
    if (gClosing.load() && !ignoreClosing) {
        AmbrelError::Error(ErrorCode::SdkNotOpen, "SDK not open (closing)", "GetInstance");
        ovrel_ambrel_trace(2, "SDK is marked for closing. No SDK instance returned.\n");
        return nullptr;
    }
    Sdk* instance = mInstance.load();
    if (instance == nullptr) {
        AmbrelError::Error(ErrorCode::SdkNotOpen, "SDK not open (not opened yet)", "GetInstance");
    }
    return instance;
}

bool Sdk::MarkForClosing()
{
    return !gClosing.exchange(true);
}

void Sdk::MarkAsClosed()
{
    gClosed = true;
    std::lock_guard<std::mutex> lock(gSingletonMutex);
    mInstance.store(nullptr);
}

bool Sdk::IsClosedOrClosing()
{
    return gClosing.load() || gClosed.load();
}

ObjectFactory* Sdk::GetFactory()
{
    Sdk* instance = GetInstance(false);
    return instance != nullptr ? instance->mFactory.load() : nullptr;
}

void Sdk::SetObjectFactory(ObjectFactory& factory)
{
    mFactory.store(&factory);
}

void Sdk::TerminateObjectFactory()
{
    std::unique_lock<std::shared_mutex> lock(mFactoryUse);
    if (ObjectFactory* factory = mFactory.exchange(nullptr)) {
        factory->Delete();
    }
}

void Sdk::RemoveAndWakeAllListeners()
{
    ovrel_ambrel_trace(6, "Sdk::RemoveAndWakeAllListeners()...\n");
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        for (auto it = mListeners.begin(); it != mListeners.end();) {
            // Closed rather than only woken: a thread that found the queue but has not begun its
            // wait yet returns at once instead of waiting on a queue nobody posts to.
            if (it->second) {
                it->second->Close();
            }
            it = mListeners.erase(it);
        }
    }
    ovrel_ambrel_trace(6, "Sdk::RemoveAndWakeAllListeners() done!\n");
}
