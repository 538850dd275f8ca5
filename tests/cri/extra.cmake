# The client library under test is loaded from an application directory the
# tests fill with a copy of the freshly built libcri.so.
add_dependencies(test_cri cri)
target_compile_definitions(test_cri PRIVATE PROCMNG_LIBCRI_PATH="$<TARGET_FILE:cri>")
