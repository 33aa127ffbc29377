// The process-wide trace settings behind ovrel_ambrel_trace: the application's printer and the
// flag that folds verbose levels into level 5 while the lower layers' log reaches the trace.
#pragma once

#include "Ambrel/AmbrelError.h"

class AmbrelTrace {
public:
    // A null printer silences the trace. Any thread; a trace running at the same moment may still
    // reach the old printer.
    static void SetPrinter(Ovrel::AmbrelC::MessagePrinter printer);
    static Ovrel::AmbrelC::MessagePrinter GetPrinter();
    // While on, levels above 5 reach the printer as 5. Any thread.
    static void SetPg13(bool on);
    static bool IsPg13();
};
