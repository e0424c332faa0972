# libcbor is the yardstick for the generic decode; it is linked into this benchmark only.
find_path(LIBCBOR_INCLUDE_DIR cbor.h REQUIRED)
find_library(LIBCBOR_LIBRARY NAMES cbor REQUIRED)
velkor_bench(cbor_decode_bench cbor_decode_bench.cc velkor_abi ${LIBCBOR_LIBRARY})
target_include_directories(cbor_decode_bench PRIVATE ${LIBCBOR_INCLUDE_DIR})
