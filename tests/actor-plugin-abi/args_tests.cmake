velkor_test(abi_tests
  SOURCES args_test.cc
  LIBS velkor_abi
  LABELS abi)
