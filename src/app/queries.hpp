#pragma once
// Query strings shared by several handlers.

#include <string>

#include "http/query.hpp"

namespace varnhold {

// `?uuid=`: an account UUID in any accepted form, normalised by the handler.
struct UuidQuery {
  std::string uuid;
  void fields(http::QueryFields& f) { f.required("uuid", uuid); }
};

}  // namespace varnhold
