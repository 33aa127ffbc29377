// Test seams of the C-level listener functions: a call made inside WaitForNotification between
// finding the listener's queue and waiting in it, so that a test can act in exactly that gap.
#pragma once

// Called with the listener id on the waiting thread, with no lock held. Null (the default) calls
// nothing. Set it before the threads that wait start and clear it after they have ended.
using WaitForNotificationGapHook = void (*)(unsigned listenerId);
void SetWaitForNotificationGapHook(WaitForNotificationGapHook hook);
