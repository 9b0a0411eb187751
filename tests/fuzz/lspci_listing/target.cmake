vemo_fuzz_target(lspci_listing LIBS VEMO)
