vemo_fuzz_target(pciids_file LIBS VEMO)
