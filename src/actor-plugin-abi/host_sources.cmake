# Owned buffers and the action payload layout.
add_library(velkor_host_abi STATIC owned_buffer.cc portable.cc)
target_include_directories(velkor_host_abi PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velkor_host_abi PUBLIC velkor_support)
