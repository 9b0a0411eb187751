vemo_fuzz_target(sfdisk_listing LIBS VEMO)
