// Opening and closing the SDK, the object factory, the trace printer, the lower-layer log switch
// and the version texts of the C-level interface.
#pragma once

#include "Ambrel/AbiObjects.h"
#include "Ambrel/AmbrelError.h"
#include "Ambrel/Export.h"
#include "Ambrel/ValueRecords.h"

namespace Ovrel {
namespace AmbrelC {

// Any thread may call these. Closing is final for the process: once CloseSdk has begun, every call
// that needs the SDK fails with -3 and OpenSdk cannot open it again.

// Creates the SDK (discovery starts) when none exists; 0 also when it was open already.
AMBREL_API ErrorCode OpenSdk();
// Wakes and removes every listener, stops discovery, closes the cameras and deletes the factory.
// Without an open SDK: its lookup's failure when reportIfNotOpen is set, else 0.
AMBREL_API ErrorCode CloseSdk(bool reportIfNotOpen);
AMBREL_API bool IsSdkOpen();
// Replaces the trace printer; null silences the trace. The printer is called on whatever thread
// traces and must allow concurrent calls.
AMBREL_API void SetMessagePrinter(MessagePrinter printer);
// The factory through which the library hands out strings and lists; it must live until closing
// calls its Delete.
AMBREL_API ErrorCode SetFactory(ObjectFactory& factory);
// -4 when no factory is registered.
AMBREL_API ErrorCode GetFactory(ObjectFactory*& factory);
// Registers the library's own factory, once per process.
AMBREL_API ErrorCode RegisterDefaultFactory();
AMBREL_API Ambrel::Version GetSdkVersion();
// Constant texts: the build's date and time, its source revision (eight hexadecimal digits) and
// the compiler that built it.
AMBREL_API const char* GetSdkBuildDate();
AMBREL_API const char* GetSdkBuildHash();
AMBREL_API const char* GetSdkBuildCompiler();
// Lets the lower layers' log lines reach the trace printer (and folds verbose levels into level
// 5), or stops them. A verbosity switch only.
AMBREL_API void EnablePG13(bool on);

} // namespace AmbrelC
} // namespace Ovrel
