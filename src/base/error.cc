/*
 * Builds the object through json::Writer, which escapes quotes and control characters in text.
 */
#include "base/error.h"

#include "base/json.h"

namespace vy {

std::string error_response(std::string_view text) {
  json::Writer w;
  w.begin_object().key("error").string(text).key("ok").boolean(false).end_object();
  return w.take();
}

}  // namespace vy
