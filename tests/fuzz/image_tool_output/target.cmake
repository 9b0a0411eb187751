vemo_fuzz_target(image_tool_output LIBS VEMO)
