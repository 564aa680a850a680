/*
 * Finds one member by name in a JSON text by walking it depth-first, and can parse what it found
 * as a string.
 */
#include "support/json_probe.h"

#include <functional>

#include "base/json.h"

namespace vy::testing {

std::string json_member(std::string_view json, std::string_view name) {
  json::Reader r(json);
  std::string out;
  std::function<bool()> walk = [&]() -> bool {
    std::string_view key;
    switch (r.peek()) {
      case json::Type::Object:
        r.begin_object();
        while (r.next_key(&key)) {
          // Matching comes before descending: for "x", {"a":{"x":1},"x":2} gives 1.
          if (key == name) {
            std::string_view raw;
            r.read_raw(&raw);
            out = std::string(raw);
            return true;
          }
          // A hit leaves the reader mid-document, so the outer levels return at once.
          if (walk()) return true;
        }
        return false;
      case json::Type::Array:
        r.begin_array();
        while (r.next_element())
          if (walk()) return true;
        return false;
      default: r.skip_value(); return false;
    }
  };
  walk();
  return out;
}

std::string json_string_member(std::string_view json, std::string_view name) {
  std::string raw = json_member(json, name);
  json::Reader r(raw);
  std::string out;
  // A failed read and an empty string look alike.
  if (!r.read_string(&out)) return "";
  return out;
}

}  // namespace vy::testing
