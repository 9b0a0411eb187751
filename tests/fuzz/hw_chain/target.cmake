vemo_fuzz_target(hw_chain LIBS VEMO)
