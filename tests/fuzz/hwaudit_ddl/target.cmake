vemo_fuzz_target(hwaudit_ddl LIBS VEMO)
