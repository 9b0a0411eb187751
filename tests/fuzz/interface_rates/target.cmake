vemo_fuzz_target(interface_rates LIBS VEMO)
