# Compiles each installed header alone, with only the installed include folder on the include path,
# so that no public header depends on an internal one, on a file outside the include folder, or on
# being included after another. Each header opens with the comment that says what it is for.
file(GLOB_RECURSE headers RELATIVE "${INCLUDE_DIR}" "${INCLUDE_DIR}/*.h")
if(NOT headers)
  message(FATAL_ERROR "no public headers under ${INCLUDE_DIR}")
endif()
if(NOT WORK_DIR)
  set(WORK_DIR "${CMAKE_CURRENT_BINARY_DIR}")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failed "")
foreach(header ${headers})
  file(STRINGS "${INCLUDE_DIR}/${header}" first_line LIMIT_COUNT 1)
  if(NOT first_line MATCHES "^// ")
    list(APPEND failed "${header}")
    message(STATUS "${header} does not open with a comment saying what it is for")
  endif()
  # A translation unit that only includes the header: nothing else may be needed.
  string(MAKE_C_IDENTIFIER "${header}" unit)
  file(WRITE "${WORK_DIR}/${unit}.cpp" "#include \"${header}\"\n")
  execute_process(
    COMMAND "${COMPILER}" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I "${INCLUDE_DIR}"
            "${WORK_DIR}/${unit}.cpp"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(APPEND failed "${header}")
    message(STATUS "${header} does not compile alone:\n${out}${err}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "public headers that fail: ${failed}")
endif()
list(LENGTH headers count)
message(STATUS "${count} public headers compile alone")
