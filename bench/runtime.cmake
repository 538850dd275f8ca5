# The in-process peer asks the engine over the same socket through libcurl.
target_link_libraries(bench_runtime PRIVATE PkgConfig::CURL)
