# The tests start the standalone virtual camera as a process: they need it built and its path.
add_dependencies(${name}_tests ambrel-virtual-camera)
target_compile_definitions(${name}_tests PRIVATE "AMBREL_VIRTUAL_CAMERA_PROGRAM=\"$<TARGET_FILE:ambrel-virtual-camera>\"")
