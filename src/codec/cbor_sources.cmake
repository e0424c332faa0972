target_sources(velkor_codec PRIVATE
  cbor_value.cc
  cbor_reader.cc
  cbor_read.cc
)
