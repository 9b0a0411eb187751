// The template store, made by bin/make_bcd_template.cpp from our seed hive and kept here as
// base64 text of a gzip stream.
#include "vemosystem/bcd.hpp"

namespace vemosystem {

const char* const BCD_TEMPLATE =
#include "vemosystem/bcd_template_data.inc"
    ;

}  // namespace vemosystem
