vemo_fuzz_target(icmp_reply LIBS VEMO)
