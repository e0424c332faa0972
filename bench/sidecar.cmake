if(TARGET velkor_sidecar_wire)
  velkor_bench(frame_bench frame_bench.cc velkor_sidecar_wire)
endif()
