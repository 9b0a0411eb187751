vemo_fuzz_target(inf_file LIBS vemosystem)
