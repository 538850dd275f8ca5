# The CRI client is loaded from an application directory the tests fill with
# a copy of the freshly built libcri.so.
add_dependencies(test_processor cri)
target_compile_definitions(test_processor PRIVATE PROCMNG_LIBCRI_PATH="$<TARGET_FILE:cri>")
