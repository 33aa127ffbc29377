# Checks the shared library's file name and SONAME, that the foundation's code is linked into it,
# and that none of the internal classes and functions is exported.
get_filename_component(file_name "${LIBRARY}" NAME)
if(NOT file_name STREQUAL "libAmbrelCpp.so.3.1.0")
  message(FATAL_ERROR "unexpected library file name ${file_name}")
endif()
if(NOT SONAME STREQUAL "libAmbrelCpp.so.3")
  message(FATAL_ERROR "unexpected SONAME file name ${SONAME}")
endif()
execute_process(COMMAND readelf -d "${LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[libAmbrelCpp\\.so\\.3\\]")
  message(FATAL_ERROR "SONAME is not libAmbrelCpp.so.3:\n${dynamic}")
endif()

# Internal code must be present (linked whole) ...
execute_process(COMMAND nm -C "${LIBRARY}" OUTPUT_VARIABLE all_symbols RESULT_VARIABLE rc)
foreach(required "Ovrel::Universal::ModuleError::" "Ovrel::Universal::LogMsgManager::"
                 "Ovrel::Platform::Thread_Cpp::" "Ovrel::Platform::WaitMultiple" "Ovrel::Universal::Format")
  string(FIND "${all_symbols}" "${required}" pos)
  if(pos EQUAL -1)
    message(FATAL_ERROR "${required} is not linked into the library")
  endif()
endforeach()

# ... but not exported: only the C-level and class interfaces are, with the SDK layer's few
# global-namespace names listed one by one, and no template instantiation or internal class leaks
# out with them. Each symbol is judged by its own qualified name, never by its parameter types.
set(allowed_global_names
  "AmbrelError::mErrorObject"
  "AmbrelError::mTraceLevel"
  "AmbrelError::Error"
  "ovrel_ambrel_trace"
  "LockContext::LockContext"
  "LockContext::~LockContext"
  "LockContext::GetUniqueLock"
  "LockContext::unlock"
  "LockContext::mLockCount"
  "VyxLibTransport::HandleModuleError"
  "VyxLibTransport::HandleUniversalError"
  "VyxLibTransport::kDefaultHostStorageCapacityMB"
  "VyxLibTransport::kSdkCameraPropertyZuZadadir"
  "handleIoResult"
  "ExactBitMaskMatch"
  "WaitableCondition::NotifyLock"
  "WaitableCondition::WakeUpLock"
  "WaitableCondition::WaitOnLock"
  # Subscriptions
  "subscriptionManagerTestDummy")
execute_process(COMMAND nm -D -C --defined-only "${LIBRARY}" OUTPUT_VARIABLE exported RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${exported}")
set(found_global_names "")
foreach(line ${lines})
  if(line STREQUAL "" OR line MATCHES " (_init|_fini|_edata|_end|__bss_start)$" OR line MATCHES " A ")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" symbol "${line}")
  string(REGEX REPLACE "^(typeinfo for |typeinfo name for |vtable for |VTT for |TLS init function for |TLS wrapper function for |guard variable for |non-virtual thunk to |virtual thunk to )" "" symbol "${symbol}")
  # The own name ends where the parameter list begins.
  string(REGEX REPLACE "\\(.*$" "" name "${symbol}")
  if(name MATCHES "^Ovrel::Ambrel(C)?::")
    continue()
  endif()
  list(FIND allowed_global_names "${name}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "symbol outside the public interfaces exported: ${line}")
  endif()
  list(APPEND found_global_names "${name}")
endforeach()
foreach(name ${allowed_global_names})
  list(FIND found_global_names "${name}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "${name} is not exported")
  endif()
endforeach()
message(STATUS "libAmbrelCpp.so.3.1.0 checked")
