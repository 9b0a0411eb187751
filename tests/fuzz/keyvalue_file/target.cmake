vemo_fuzz_target(keyvalue_file LIBS vemoscript)
