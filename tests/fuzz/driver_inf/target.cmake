vemo_fuzz_target(driver_inf LIBS VEMO)
