vemo_fuzz_target(bcd_hive LIBS vemosystem)
