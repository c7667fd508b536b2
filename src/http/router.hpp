#pragma once
// Route table primitives: groups of exact paths with per-method handlers,
// layers around groups, nesting under a prefix, merging, and a fallback.
//
// Routing happens in two steps. The path picks a group (exact, raw path: no
// percent-decoding, no trailing-slash folding); a path in no group goes to the
// fallback. Then the group's layers run, and inside them the method check:
// a wrong method gives 405 with an `Allow` header, HEAD runs the GET handler
// (the connection drops the body of a HEAD answer). Because the method check
// is inside the layers, an authentication layer on a group answers before any
// 405 of that group.
//
//   Router api;
//   api.get("/session", current_session).post("/logout", logout).layer(auth);
//   Router pub;
//   pub.post("/login", login);
//   Router root;
//   root.nest("/api", std::move(pub.merge(std::move(api))));
//   root.fallback(static_files("static")).layer(security_headers(origin));
//   Handler handler = root.into_handler();

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace varnhold::http {

// Something that runs around a handler: it may answer by itself or call `next`
// and change its response.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// `inner` wrapped in `layer`.
Handler wrap(Layer layer, Handler inner);

// The answer of a path that is known with another method: 405, empty body,
// `Allow` listing `allow` (for example "GET,HEAD").
Response method_not_allowed(std::string_view allow);

class Router {
 public:
  Router();

  // Adds `handler` for `method` on the exact path `path`. A GET route also
  // answers HEAD unless a HEAD route is added for the same path.
  Router& route(bhttp::verb method, std::string path, Handler handler);
  Router& get(std::string path, Handler handler);
  Router& post(std::string path, Handler handler);
  Router& del(std::string path, Handler handler);

  // Wraps every route added so far (with its method check) and the current
  // fallback in `layer`. Routes and a fallback added later are not wrapped.
  Router& layer(Layer layer);

  // Takes over the routes of `other`, each keeping its own layers. A path that
  // is in both keeps the routes of the group added first. `other`'s fallback
  // replaces this one only when this router has none of its own.
  Router& merge(Router other);

  // Takes over the routes of `inner` under `prefix` ("/api" + "/login"); the
  // fallback of `inner` is not used.
  Router& nest(std::string_view prefix, Router inner);

  // Answers every path that is in no group (404 with an empty body by default).
  Router& fallback(Handler handler);

  // The finished table as one handler, for the connection level. It sets
  // each request's `route` to the path's index in route_templates.
  Handler into_handler() const;
  // The paths in the order of their indices, `fallback_name` first (index 0).
  std::vector<std::string> route_templates(std::string fallback_name) const;

 private:
  struct MethodRoute {
    bhttp::verb method;
    Handler handler;
  };
  struct PathRoutes {
    std::string path;
    std::vector<MethodRoute> methods;
  };
  struct Group {
    std::vector<PathRoutes> paths;
    std::vector<Layer> layers;  // innermost first
  };

  Group& open_group();

  std::vector<Group> groups_;
  Handler fallback_;
  bool own_fallback_ = false;
};

}  // namespace varnhold::http
