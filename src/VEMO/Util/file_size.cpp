#include "VEMO/Util/file_size.hpp"

#include <cmath>

namespace VEMO::Util {

std::string formatFileSize(int64_t sizeInBytes, int base) {
  struct Row {
    double limit;
    double divisor;
    const char* unit;
  };
  static constexpr Row decimal[] = {
      {1e3, 1, "B"}, {1e6, 1e3, "kB"}, {1e9, 1e6, "MB"}, {1e12, 1e9, "GB"}, {INFINITY, 1e12, "TB"}};
  static constexpr Row binary[] = {{1024.0, 1, "B"},
                                   {1048576.0, 1024.0, "KiB"},
                                   {1073741824.0, 1048576.0, "MiB"},
                                   {1099511627776.0, 1073741824.0, "GiB"},
                                   {INFINITY, 1099511627776.0, "TiB"}};
  const Row* rows = base == 10 ? decimal : binary;
  const double size = static_cast<double>(sizeInBytes);
  const Row* row = rows;
  while (size >= row->limit) ++row;
  // nearbyint under the default rounding mode sends an exact half to the even neighbour.
  const double rounded = std::nearbyint(size / row->divisor);
  return std::to_string(static_cast<int64_t>(rounded)) + row->unit;
}

}  // namespace VEMO::Util
