# The metadata fetch runs against a real containerd started by the test
# fixture, through a copy of the freshly built libcri.so.
target_sources(bench_cri PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/Containerd.cpp)
target_include_directories(bench_cri PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_cri PRIVATE cri_api PkgConfig::JSONCPP)
add_dependencies(bench_cri cri)
target_compile_definitions(bench_cri PRIVATE PROCMNG_LIBCRI_PATH="$<TARGET_FILE:cri>")
