# The example agent links the installed library like any agent: not with a
# sanitizer's runtime, so the sanitized builds leave this check out.
if(PROCMNG_SANITIZE)
  target_compile_definitions(test_package PRIVATE PROCMNG_SANITIZED=1)
endif()
# What the install and the packages hold.
add_dependencies(test_package procmng_tool cri procmng_public_headers procmng_docs)
