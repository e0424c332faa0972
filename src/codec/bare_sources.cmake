target_sources(velkor_codec PRIVATE bare.cc debug_form.cc)
