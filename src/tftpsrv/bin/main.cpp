#include "tftpsrv/cli_parser.hpp"

int main(int argc, char** argv) { return tftpsrv::main(argc, argv); }
