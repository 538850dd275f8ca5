# The tests run the built tool.
add_dependencies(test_tool procmng_tool)
# ... with the CRI client beside it.
add_dependencies(test_tool cri)
# --version is checked against the project's version.
target_compile_definitions(test_tool PRIVATE PROCMNG_PROJECT_VERSION="${PROJECT_VERSION}")
# docs/json.md, also when the program runs outside ctest.
target_compile_definitions(test_tool PRIVATE PROCMNG_SOURCE_DIR_BUILT="${CMAKE_SOURCE_DIR}")
# The tool's readers of kernel input, tested directly.
target_link_libraries(test_tool PRIVATE procmng_tool_input)
