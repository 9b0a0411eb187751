vemo_fuzz_target(dhcp_lease LIBS VEMO)
