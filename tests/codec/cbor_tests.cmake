velkor_test(codec_cbor_tests
  SOURCES cbor_reader_test.cc cbor_read_test.cc
  LIBS velkor_codec
  LABELS codec)
