vemo_fuzz_target(ini_file LIBS vemoscript)
