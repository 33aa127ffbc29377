// Export macro of the shared library's C-level and class interfaces.
// Everything else in the library is built with hidden visibility and stays internal.
#pragma once

#if defined(AMBREL_BUILDING_LIBRARY)
#define AMBREL_API __attribute__((visibility("default")))
#else
#define AMBREL_API
#endif
