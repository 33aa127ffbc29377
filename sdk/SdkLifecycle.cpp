// The C-level functions around the SDK singleton: opening and closing, the factory, the printer and
// the bridge from the lower layers' log bus into the trace.
#include "Ambrel/SdkLifecycle.h"

#include "Ambrel/DefaultFactory.h"

#include "AmbrelCGuard.h"
#include "AmbrelTrace.h"
#include "Sdk.h"

#include "OvrelUniversalString.h"

#include <mutex>

using Ovrel::Ambrel::ErrorCode;

namespace {

// Held by RegisterDefaultFactory over its whole check, build and register sequence, so that two
// concurrent calls cannot both find gDefaultFactory null and register a factory each.
std::mutex registerFactoryMutex;
// Serves only as the mark that a registration succeeded. It is compared with null and not
// dereferenced here, because closing the SDK may already have deleted the object it points to.
Ovrel::AmbrelC::ObjectFactory* gDefaultFactory = nullptr;

// The handler object that the lower-layer log switch adds to and removes from the log bus.
const Ovrel::Universal::LogMsgHandler gLogHandler{
    Ovrel::Universal::PointerFunctionObject2<void, Ovrel::Universal::EnumLogMsgType, const wchar_t*>(
        &Ovrel::AmbrelC::OvrelSdkLogMsgHandler)};

} // namespace

namespace Ovrel {
namespace AmbrelC {

ErrorCode OpenSdk()
{
    return GuardedCall("OpenSdk", [] {
        ovrel_ambrel_trace(5, "Open SDK...\n");
        if (!Sdk::IsClosedOrClosing()) {
            if (!Sdk::CreateInstance()) {
                // CreateInstance answers false both when an instance exists and when the SDK was
                // closed. Only this second look at the flags tells "already open", which counts as
                // success, from a close that has begun meanwhile.
                if (!Sdk::IsClosedOrClosing()) {
                    return AmbrelError::Error(ErrorCode::Success, "SDK is already open", "OpenSdk");
                }
            } else if (Sdk::GetInstance(false) != nullptr) {
                return AmbrelError::Error(ErrorCode::Success, "", "OpenSdk");
            } else if (!Sdk::IsClosedOrClosing()) {
                return AmbrelError::Error(ErrorCode::InternalError, "SDK is created, but we fail to get access",
                                          "OpenSdk");
            }
        }
        // Closing has begun (perhaps while this call ran): the lookup records why, for good.
        Sdk::GetInstance(false);
        return AmbrelError::Error("OpenSdk");
    });
}

// The order matters: the closing flag goes up first, so new lookups fail while the steps below
// run. Waiting threads are then woken, the transport is shut down, the factory is deleted once no
// call uses it, and the closed flag comes last.
ErrorCode CloseSdk(bool reportIfNotOpen)
{
    return GuardedCall("CloseSdk", [&] {
        // The lookup comes before the flag is set: with no instance the condition below stops at
        // its first half, so closing an SDK that was not opened leaves the flag clear and a later
        // OpenSdk still works.
        Sdk* sdk = Sdk::GetInstance(false);
        // A second closer that found the instance before the first set the flag stops here.
        if (sdk != nullptr && !Sdk::MarkForClosing()) {
            // The flag is already set by the other closer, so this lookup yields null, records the
            // reason and leads into the branch below.
            sdk = Sdk::GetInstance(false);
        }
        if (sdk == nullptr) {
            return reportIfNotOpen ? AmbrelError::Error("CloseSdk") : AmbrelError::Error(ErrorCode::Success, "", "CloseSdk");
        }
        ovrel_ambrel_trace(5, "SDK::CloseSdk(): Waking and removing all listeners...\n");
        // From here on the pointer found above must be used, since GetInstance(false) answers null
        // once closing has begun.
        sdk->RemoveAndWakeAllListeners();
        ovrel_ambrel_trace(5, "SDK::CloseSdk(): Deinitializing transport layer...\n");
        sdk->GetTransport().Deinitialize();
        ovrel_ambrel_trace(5, "SDK::CloseSdk(): Terminating object factory...\n");
        sdk->TerminateObjectFactory();
        ovrel_ambrel_trace(5, "SDK::CloseSdk(): Deleting SDK...\n");
        Sdk::MarkAsClosed();
        return AmbrelError::Error(ErrorCode::Success, "", "CloseSdk");
    });
}

// False also while the SDK is closing or its instance is still being built. A false answer has a
// side effect: the failed lookup records its error.
bool IsSdkOpen()
{
    return GuardedCall(
        "IsSdkOpen", [] { return Sdk::GetInstance(false) != nullptr; }, [](ErrorCode) { return false; });
}

void SetMessagePrinter(MessagePrinter printer)
{
    GuardedCall(
        "SetMessagePrinter", [&] { AmbrelTrace::SetPrinter(printer); }, [](ErrorCode) {});
}

// The SDK keeps the address and tells the factory to delete itself on closing, so the object must
// be one that can do so, not a local variable.
ErrorCode SetFactory(ObjectFactory& factory)
{
    return GuardedCall("SetFactory", [&] {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("SetFactory");
        }
        sdk->SetObjectFactory(factory);
        return AmbrelError::Error(ErrorCode::Success, "", "SetFactory");
    });
}

ErrorCode GetFactory(ObjectFactory*& factory)
{
    return GuardedCall("GetFactory", [&] {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr) {
            return AmbrelError::Error("GetFactory");
        }
        // The temporary holds the factory only until the end of this statement; the pointer handed
        // out afterwards does not delay a close. On either failure the caller's variable stays
        // unchanged.
        ObjectFactory* registered = Sdk::FactoryInUse(*sdk).Get();
        if (registered == nullptr) {
            return AmbrelError::Error(ErrorCode::SdkNoFactory, "", "GetFactory");
        }
        factory = registered;
        return ErrorCode::Success;
    });
}

ErrorCode RegisterDefaultFactory()
{
    return GuardedCall("RegisterDefaultFactory", [] {
        std::lock_guard<std::mutex> lock(registerFactoryMutex);
        if (gDefaultFactory != nullptr) {
            return ErrorCode::Success;
        }
        // Owned here until registration succeeds, so a refused or throwing SetFactory frees it.
        std::unique_ptr<DefaultFactory> factory(new DefaultFactory());
        const ErrorCode code = SetFactory(*factory);
        // Remembered only once registered: a call before the SDK opened must not make a later
        // call answer success without registering anything.
        if (code == ErrorCode::Success) {
            // Ownership ends here, as the registered factory is deleted through
            // TerminateObjectFactory.
            gDefaultFactory = factory.release();
        }
        return code;
    });
}

void EnablePG13(bool on)
{
    GuardedCall(
        "EnablePG13",
        [&] {
            AmbrelTrace::SetPg13(on);
            if (on) {
                ovrel_ambrel_trace(4, "\n\tEnabling Rated PG-13 log content - Parental Discretion Iz Advised!\n\n");
                Universal::LogMsgManager::AddHandler(gLogHandler);
            } else {
                Universal::LogMsgManager::RemoveHandler(gLogHandler);
            }
        },
        [](ErrorCode) {});
}

void OvrelSdkLogMsgHandler(Universal::EnumLogMsgType type, const wchar_t* text)
{
    GuardedCall(
        "OvrelSdkLogMsgHandler",
        [&] {
            // Error, internal error and assertion lines keep this level; the other known types
            // replace it below.
            int level = 1;
            switch (type) {
            case Universal::kLogMsgType_Debug:
                level = 5;
                break;
            case Universal::kLogMsgType_Info:
                level = 4;
                break;
            case Universal::kLogMsgType_Warning:
                level = 2;
                break;
            case Universal::kLogMsgType_Error:
            case Universal::kLogMsgType_InternalError:
            case Universal::kLogMsgType_Assertion:
                break;
            default:
                ovrel_ambrel_trace(2, "PG-13 rated log content received unsupported LogMsgType!");
                return;
            }
            // A named local, because the pointers from CStr must stay valid through the trace
            // calls below.
            const Universal::STR_NoThrow<char> narrow = Universal::ToNarrowString(text, Universal::kTextEncoding_Utf8);
            // The line is the lower layers' (and perhaps the camera's) text: an argument, never a format.
            if (type == Universal::kLogMsgType_InternalError) {
                ovrel_ambrel_trace(level, "INTERNAL ERROR: %s", narrow.CStr());
            } else if (type == Universal::kLogMsgType_Assertion) {
                ovrel_ambrel_trace(level, "ASSERT FAILED: %s", narrow.CStr());
            } else {
                ovrel_ambrel_trace(level, "%s", narrow.CStr());
            }
        },
        [](ErrorCode) {});
}

} // namespace AmbrelC
} // namespace Ovrel
