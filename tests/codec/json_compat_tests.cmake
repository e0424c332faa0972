velkor_test(codec_json_compat_tests
  SOURCES json_compat_test.cc
  LIBS velkor_codec
  LABELS codec)
