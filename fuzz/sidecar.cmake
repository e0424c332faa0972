if(TARGET velkor_sidecar_wire)
  velkor_fuzz(sidecar_frame sidecar_frame.cc velkor_sidecar_wire)
endif()
velkor_fuzz(acp_envelope acp_envelope.cc velkor_acp_protocol)
