# The tests run the built tool.
add_dependencies(test_tool procmng_tool)
# ... with the CRI client beside it.
add_dependencies(test_tool cri)
