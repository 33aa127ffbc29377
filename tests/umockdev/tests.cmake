# The emulated USB bus needs umockdev; without it the program still builds and every test skips.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET umockdev-1.0)
endif()
if(UMOCKDEV_FOUND)
  target_link_libraries(${name}_tests PRIVATE PkgConfig::UMOCKDEV)
  target_compile_definitions(${name}_tests PRIVATE OVREL_HAVE_UMOCKDEV=1
    OVREL_UMOCKDEV_TSAN_SUPPRESSIONS="${dir}/tsan.supp")
else()
  message(STATUS "umockdev-1.0 not found: the tests against the real libusb over an emulated bus will skip")
endif()
# These tests load the real libusb, never the fake.
set(test_env "")
