// What the data agents' threads and operations share inside the library: a call whose failure goes
// to the agent's owner instead of up the stack.
#pragma once

#include "OvrelUniversalError.h"
#include "OvrelUniversalErrorDispatcher.h"

#include <exception>

namespace Ovrel {
namespace Vyx {

// Runs call(); a UniversalError or a standard exception it throws is reported to the owner. Any thread.
template <class Call> void Reporting(Universal::ErrorDispatcher& owner, Call&& call)
{
    try {
        call();
    } catch (const Universal::UniversalError& error) {
        owner.ReportError(error);
    } catch (const std::exception& exception) {
        owner.ReportError(Universal::StdExceptionError(exception));
    }
}

} // namespace Vyx
} // namespace Ovrel
