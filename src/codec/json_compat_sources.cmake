target_sources(velkor_codec PRIVATE json_compat.cc)
