# The tests start the standalone virtual camera as a process: they need it built and its path.
add_dependencies(${name}_tests ambrel-virtual-camera)
target_compile_definitions(${name}_tests PRIVATE "AMBREL_VIRTUAL_CAMERA_PROGRAM=\"$<TARGET_FILE:ambrel-virtual-camera>\"")
# One test runs the example program against the standalone camera.
add_dependencies(${name}_tests ambrel-example)
target_compile_definitions(${name}_tests PRIVATE "AMBREL_EXAMPLE_PROGRAM=\"$<TARGET_FILE:ambrel-example>\"")
