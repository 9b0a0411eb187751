vemo_fuzz_target(broadcast_addresses LIBS VEMO)
