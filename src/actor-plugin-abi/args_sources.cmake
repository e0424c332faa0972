add_library(velkor_abi STATIC
  args.cc
)
target_include_directories(velkor_abi PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(velkor_abi PUBLIC velkor_codec)
