vemo_fuzz_target(ipc_slot LIBS vemoagent)
