velkor_fuzz(bare_reader bare_reader.cc velkor_codec)
