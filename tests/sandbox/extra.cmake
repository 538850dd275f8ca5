# The stand-in sandbox shim (tests install copies of it as
# containerd-shim-vexd-v2) and the CRI client the pod records are built with.
add_executable(vexd_test_shim ${CMAKE_CURRENT_SOURCE_DIR}/sandbox/shim/vexd_shim.c)
add_dependencies(test_sandbox vexd_test_shim cri)
target_compile_definitions(test_sandbox PRIVATE VEXD_TEST_SHIM="$<TARGET_FILE:vexd_test_shim>"
  PROCMNG_LIBCRI_PATH="$<TARGET_FILE:cri>")
