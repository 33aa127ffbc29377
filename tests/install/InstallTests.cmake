# Tests of the installed tree. A fixture installs the build into a folder of the build tree; the
# others use nothing but that folder: each header compiled alone, and one application source built
# once through the CMake package and once through pkg-config, then run against the installed library.
# Programs built outside this tree take this build's sanitizer switches, so that they load the
# sanitized library the way the tree's own programs do.
set(AMBREL_TEST_PREFIX "${CMAKE_BINARY_DIR}/install-check")
string(REPLACE ";" " " install_test_compile_flags "${OVREL_SANITIZE_COMPILE_FLAGS}")
string(REPLACE ";" " " install_test_link_flags "${OVREL_SANITIZE_LINK_FLAGS}")

add_test(NAME AmbrelCpp.Install
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DPREFIX=${AMBREL_TEST_PREFIX}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
    -DCMAKEDIR=${AMBREL_INSTALL_CMAKEDIR}
    -DSOURCE_INCLUDE_DIR=${CMAKE_SOURCE_DIR}/sdk/include
    -DLIBRARY_FILE=$<TARGET_FILE_NAME:AmbrelCpp>
    -DSONAME=$<TARGET_SONAME_FILE_NAME:AmbrelCpp>
    -DLINKER_NAME=$<TARGET_LINKER_FILE_NAME:AmbrelCpp>
    -P ${CMAKE_CURRENT_LIST_DIR}/InstallIntoPrefix.cmake)
set_tests_properties(AmbrelCpp.Install PROPERTIES TIMEOUT 60 FIXTURES_SETUP AmbrelCppInstalled)

# Every installed header compiles on its own with nothing but the installed include folder on the
# include path.
add_test(NAME AmbrelCpp.PublicHeadersStandAlone
  COMMAND ${CMAKE_COMMAND}
    -DCOMPILER=${CMAKE_CXX_COMPILER}
    -DINCLUDE_DIR=${AMBREL_TEST_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}
    -DWORK_DIR=${CMAKE_BINARY_DIR}/install-check-headers
    -P ${CMAKE_SOURCE_DIR}/cmake/CheckPublicHeaders.cmake)
set_tests_properties(AmbrelCpp.PublicHeadersStandAlone PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED AmbrelCppInstalled)

foreach(mode package pkgconfig example)
  set(project_dir ${CMAKE_CURRENT_LIST_DIR}/consumer)
  if(mode STREQUAL "package")
    set(test_name AmbrelCpp.ConsumerFindsPackage)
  elseif(mode STREQUAL "pkgconfig")
    set(test_name AmbrelCpp.ConsumerUsesPkgConfig)
  else()
    # The example program uses the installed headers and the package alone.
    set(test_name AmbrelCpp.ExampleBuildsAgainstThePackage)
    set(project_dir ${CMAKE_SOURCE_DIR}/examples)
  endif()
  add_test(NAME ${test_name}
    COMMAND ${CMAKE_COMMAND}
      -DMODE=${mode}
      -DPREFIX=${AMBREL_TEST_PREFIX}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DWORK_DIR=${CMAKE_BINARY_DIR}/install-check-${mode}
      -DCONSUMER_PROJECT=${project_dir}
      -DCONSUMER_SOURCE=${CMAKE_SOURCE_DIR}/cmake/SharedLibraryUse.cpp
      -DGENERATOR=${CMAKE_GENERATOR}
      -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
      -DCOMPILER=${CMAKE_CXX_COMPILER}
      -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
      "-DEXTRA_COMPILE_FLAGS=${install_test_compile_flags}"
      "-DEXTRA_LINK_FLAGS=${install_test_link_flags}"
      -P ${CMAKE_CURRENT_LIST_DIR}/BuildConsumer.cmake)
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED AmbrelCppInstalled)
endforeach()
