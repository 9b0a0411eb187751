vemo_fuzz_target(mysql_read_only LIBS VEMO)
