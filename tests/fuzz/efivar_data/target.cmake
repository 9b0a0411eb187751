vemo_fuzz_target(efivar_data LIBS VEMO)
