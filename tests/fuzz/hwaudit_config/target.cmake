vemo_fuzz_target(hwaudit_config LIBS VEMO)
