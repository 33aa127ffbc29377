// The shared library's own translation unit: the SDK layer's sources join it here, and the
// foundation and protocol libraries are linked into it whole.
#include "Ambrel/Export.h"
