velkor_test(sidecar_protocol_test
  SOURCES round_trip_test.cc wire_test.cc
  LIBS velkor_sidecar_protocol
  LABELS protocol)
if(TARGET sidecar_protocol_test)
  target_include_directories(sidecar_protocol_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()

velkor_test(sidecar_frame_codec_test
  SOURCES frame_codec_test.cc
  LIBS velkor_sidecar_protocol
  LABELS protocol)
if(TARGET sidecar_frame_codec_test)
  target_include_directories(sidecar_frame_codec_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
