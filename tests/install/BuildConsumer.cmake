# Builds the application source against the installed prefix alone and runs it: MODE "package"
# configures the consumer project (find_package(AmbrelCpp 3.1 REQUIRED)), MODE "pkgconfig" compiles it
# with the flags of `pkg-config --cflags --libs ambrelcpp`. MODE "example" builds the examples'
# project the same way as "package" (it needs a camera to run, so it is only built).
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
separate_arguments(extra_compile UNIX_COMMAND "${EXTRA_COMPILE_FLAGS}")
separate_arguments(extra_link UNIX_COMMAND "${EXTRA_LINK_FLAGS}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 90)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "package" OR MODE STREQUAL "example")
  # Nothing but the prefix under test may supply the package.
  run("configuring the consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_PROJECT}" -B "${WORK_DIR}"
      -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${COMPILER}"
      "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_PREFIX_PATH=${PREFIX}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF "-DEXPECTED_PREFIX=${PREFIX}"
      "-DCONSUMER_SOURCE=${CONSUMER_SOURCE}" "-DCMAKE_CXX_FLAGS=${EXTRA_COMPILE_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_LINK_FLAGS}")
  run("building the consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}")
  if(MODE STREQUAL "example")
    message(STATUS "the examples built against ${PREFIX}")
    return()
  endif()
  set(program "${WORK_DIR}/ambrel_consumer")
elseif(MODE STREQUAL "pkgconfig")
  find_program(PKG_CONFIG pkg-config)
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is not installed (Debian: pkg-config)")
  endif()
  # Only the prefix under test is searched.
  set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  run("pkg-config --modversion" "${PKG_CONFIG}" --modversion ambrelcpp)
  string(STRIP "${run_output}" version)
  if(NOT version STREQUAL "3.1.0")
    message(FATAL_ERROR "ambrelcpp.pc reports version '${version}', not 3.1.0")
  endif()
  run("pkg-config --cflags --libs" "${PKG_CONFIG}" --cflags --libs ambrelcpp)
  string(STRIP "${run_output}" flags_text)
  separate_arguments(flags UNIX_COMMAND "${flags_text}")
  run("pkg-config --variable=libdir" "${PKG_CONFIG}" --variable=libdir ambrelcpp)
  string(STRIP "${run_output}" libdir)
  get_filename_component(libdir "${libdir}" REALPATH)
  get_filename_component(expected_libdir "${PREFIX}/${LIBDIR}" REALPATH)
  if(NOT libdir STREQUAL expected_libdir)
    message(FATAL_ERROR "ambrelcpp.pc's libdir ${libdir} is not the prefix's ${expected_libdir}")
  endif()
  set(program "${WORK_DIR}/ambrel_consumer")
  run("compiling with pkg-config's flags" "${COMPILER}" -std=c++17 -Wall -Wextra -Werror ${extra_compile}
      "${CONSUMER_SOURCE}" -o "${program}" ${flags} -pthread ${extra_link} "-Wl,-rpath,${libdir}")
else()
  message(FATAL_ERROR "MODE must be package, pkgconfig or example")
endif()

run("running the consumer" "${program}")
message(STATUS "the consumer built through ${MODE} ran against ${PREFIX}")
