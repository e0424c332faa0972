velkor_bench(json_bench json_bench.cc velkor_codec)
