vemo_fuzz_target(txtsetup_oem LIBS VEMO)
