target_sources(velkor_codec PRIVATE json.cc json_boost.cc)
