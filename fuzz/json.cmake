velkor_fuzz(json_read json_read.cc velkor_codec)
