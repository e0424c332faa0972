velkor_test(codec_json_tests
  SOURCES json_text_test.cc json_typed_test.cc
  LIBS velkor_codec
  LABELS codec)
