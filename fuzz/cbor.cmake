velkor_fuzz(cbor_reader cbor_reader.cc velkor_codec)
velkor_fuzz(action_args action_args.cc velkor_abi)
