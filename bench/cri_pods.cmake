# Drives a real containerd through the test fixture.
target_sources(bench_cri_pods PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/Containerd.cpp)
target_include_directories(bench_cri_pods PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_cri_pods PRIVATE cri_api PkgConfig::JSONCPP)
# The asking mode runs the library and reads the kernel's process events.
target_link_libraries(bench_cri_pods PRIVATE procmng_tool_input)
