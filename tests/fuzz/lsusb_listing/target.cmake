vemo_fuzz_target(lsusb_listing LIBS VEMO)
