# The identity tests compare the patterns' JIT code with pcre's interpreter.
target_link_libraries(test_registry PRIVATE PkgConfig::PCRE)
