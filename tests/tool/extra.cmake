# The tests run the built tool.
add_dependencies(test_tool procmng_tool)
