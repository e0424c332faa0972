velkor_test(codec_bare_tests
  SOURCES bare_test.cc debug_form_test.cc
  LIBS velkor_codec
  LABELS codec)
