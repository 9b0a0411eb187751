vemo_fuzz_target(vemo_ini LIBS VEMO)
