#ifndef FC_TOOLS_JSONFLOAT_H
#define FC_TOOLS_JSONFLOAT_H

// JSON values whose numbers with a fraction or exponent are single-precision
// floats. Features are floats, so they are written with the shortest text
// that reads back as the same float and parsed straight into a float,
// bit-exact both ways, never through a double.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fctool {

using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, float>;

/// Shortest decimal text that reads back as exactly x, always with a point or
/// an exponent ("1.0", "-0.0", "1e-05"). x must be finite.
inline std::string floatText(float x) { return Json(x).dump(); }

}  // namespace fctool

#endif  // FC_TOOLS_JSONFLOAT_H
