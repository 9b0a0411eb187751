vemo_fuzz_target(sql_filter LIBS VEMO)
