# A program that only waits; tests install copies of it as "kubelet".
add_executable(k8s_idle ${CMAKE_CURRENT_SOURCE_DIR}/k8s/idle/idle.c)
add_dependencies(test_k8s k8s_idle)
target_compile_definitions(test_k8s PRIVATE K8S_IDLE_PROGRAM="$<TARGET_FILE:k8s_idle>")
# The CRI client is loaded from the application directory the tests fill.
add_dependencies(test_k8s cri)
target_compile_definitions(test_k8s PRIVATE PROCMNG_LIBCRI_PATH="$<TARGET_FILE:cri>")
