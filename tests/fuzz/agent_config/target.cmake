vemo_fuzz_target(agent_config LIBS vemoagent)
