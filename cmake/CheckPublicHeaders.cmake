# Compiles each installed header alone, with only the installed include folder on the include path,
# so that no public header depends on an internal one or on being included after another.
file(GLOB_RECURSE headers RELATIVE "${INCLUDE_DIR}" "${INCLUDE_DIR}/*.h")
if(NOT headers)
  message(FATAL_ERROR "no public headers under ${INCLUDE_DIR}")
endif()
set(failed "")
foreach(header ${headers})
  # A translation unit that only includes the header: nothing else may be needed.
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/public_header_check.cpp" "#include \"${header}\"\n")
  execute_process(
    COMMAND "${COMPILER}" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I "${INCLUDE_DIR}"
            "${CMAKE_CURRENT_BINARY_DIR}/public_header_check.cpp"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(APPEND failed "${header}")
    message(STATUS "${header} does not compile alone:\n${out}${err}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "public headers that do not compile alone: ${failed}")
endif()
list(LENGTH headers count)
message(STATUS "${count} public headers compile alone")
