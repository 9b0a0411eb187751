vemo_fuzz_target(dmidecode_listing LIBS VEMO)
