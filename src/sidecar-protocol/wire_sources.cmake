# The frame codec.
if(TARGET velkor_sidecar_protocol AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/protocol.h)
  add_library(velkor_sidecar_wire STATIC wire.cc)
  target_include_directories(velkor_sidecar_wire PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velkor_sidecar_wire PUBLIC velkor_sidecar_protocol velkor_codec)
endif()
