# What an application takes from the build: the shared library with its SONAME and development links,
# the public headers, a CMake package (find_package(AmbrelCpp 3.1), target AmbrelCpp::AmbrelCpp) and a
# pkg-config file (ambrelcpp). libusb is no dependency of either: the library loads it at run time.
include(CMakePackageConfigHelpers)

set(AMBREL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/AmbrelCpp" CACHE STRING
  "Where the CMake package files are installed, relative to the prefix")
mark_as_advanced(AMBREL_INSTALL_CMAKEDIR)

install(TARGETS AmbrelCpp EXPORT AmbrelCppTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/sdk/include/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" FILES_MATCHING PATTERN "*.h")

install(EXPORT AmbrelCppTargets NAMESPACE AmbrelCpp:: DESTINATION "${AMBREL_INSTALL_CMAKEDIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/AmbrelCppConfig.cmake.in" "${CMAKE_BINARY_DIR}/AmbrelCppConfig.cmake"
  INSTALL_DESTINATION "${AMBREL_INSTALL_CMAKEDIR}")
# Same major version: 3.x applications keep working with any later 3.y, never with 4.
write_basic_package_version_file("${CMAKE_BINARY_DIR}/AmbrelCppConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/AmbrelCppConfig.cmake" "${CMAKE_BINARY_DIR}/AmbrelCppConfigVersion.cmake"
  DESTINATION "${AMBREL_INSTALL_CMAKEDIR}")

# The pkg-config file finds its prefix from its own place, so that the tree may be installed with
# `cmake --install --prefix` or moved; absolute folders given at configuration stay as they are.
set(AMBREL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(AMBREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(AMBREL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(AMBREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(AMBREL_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(AMBREL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/ambrelcpp.pc.in" "${CMAKE_BINARY_DIR}/ambrelcpp.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/ambrelcpp.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
