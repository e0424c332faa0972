velkor_test(acp_protocol_test
  SOURCES messages_test.cc
  LIBS velkor_acp_protocol
  LABELS protocol)
if(TARGET acp_protocol_test)
  target_include_directories(acp_protocol_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
