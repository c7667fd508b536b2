/*
 * Collects routes in groups and turns them into one handler over an immutable lookup table. While
 * building, layers are only listed on their groups, whereas the fallback is wrapped at once;
 * into_handler then wraps each path's method check in its group's layers. A request goes through
 * dispatch_path to the layers and from there to dispatch_method. The order of building calls
 * matters, since a layer covers just what was added before it.
 */
#include "http/router.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace varnhold::http {

namespace asio = boost::asio;

namespace {

// The route table is built once and outlives every request it serves, so
// the dispatching below is plain calls that hand on the chosen handler's
// task: the layers' and handlers' own coroutines are the only frames a
// request makes, where each step used to be a coroutine of its own. The
// state each step needs is held by shared handle in the table's functions.

struct Wrapped {
  Layer layer;
  Handler inner;
};

struct MethodTable {
  std::vector<std::pair<bhttp::verb, Handler>> methods;
  std::string allow;
};

// An exact match wins wherever it stands in the list; GET is only remembered on the way, so a HEAD
// route of its own takes precedence over the GET handler.
asio::awaitable<Response> dispatch_method(const MethodTable& table, Request& request) {
  const bhttp::verb method = request.message.method();
  const Handler* get = nullptr;
  for (const auto& [verb, handler] : table.methods) {
    if (verb == method) return handler(request);
    if (verb == bhttp::verb::get) get = &handler;
  }
  // HEAD runs the GET handler; the connection sends only the header block.
  if (method == bhttp::verb::head && get != nullptr) return (*get)(request);
  return answer_now(method_not_allowed(table.allow));
}

// Looks paths up without copying them into a key.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const noexcept {
    return std::hash<std::string_view>{}(path);
  }
};

struct Table {
  // Each path's handler and its index (from 1; 0 is the fallback).
  std::unordered_map<std::string, std::pair<Handler, std::size_t>, PathHash, std::equal_to<>>
      by_path;
  Handler fallback;
};

asio::awaitable<Response> dispatch_path(const Table& table, Request& request) {
  auto it = table.by_path.find(request.path());
  if (it == table.by_path.end()) {
    // Set before the handler is called, so layers and handlers can already read the index.
    request.route = 0;
    return table.fallback(request);
  }
  request.route = it->second.second;
  return it->second.first(request);
}

asio::awaitable<Response> not_found(Request&) {
  co_return make_response(bhttp::status::not_found);
}

}  // namespace

Handler wrap(Layer layer, Handler inner) {
  // A layer receives its next handler by reference and may hold it across a suspension, so inner
  // lives in a shared block that stays put when the returned handler is copied.
  auto w = std::make_shared<const Wrapped>(Wrapped{std::move(layer), std::move(inner)});
  return [w](Request& request) { return w->layer(request, w->inner); };
}

Response method_not_allowed(std::string_view allow) {
  Response response = make_response(bhttp::status::method_not_allowed);
  response.set(bhttp::field::allow, allow);
  return response;
}

Router::Router() : fallback_(not_found) {}

// A group that has a layer is closed to new routes. With get("/a"), layer(auth), get("/b"), the
// second route starts a new group and stays outside auth.
Router::Group& Router::open_group() {
  if (groups_.empty() || !groups_.back().layers.empty()) {
    groups_.emplace_back();
  }
  return groups_.back();
}

// Adding the same method and path again replaces the handler, but only within the open group. An
// entry for the path in an earlier group is not touched, and into_handler prefers that one.
Router& Router::route(bhttp::verb method, std::string path, Handler handler) {
  Group& group = open_group();
  for (PathRoutes& entry : group.paths) {
    if (entry.path == path) {
      for (MethodRoute& existing : entry.methods) {
        if (existing.method == method) {
          existing.handler = std::move(handler);
          return *this;
        }
      }
      entry.methods.push_back(MethodRoute{method, std::move(handler)});
      return *this;
    }
  }
  group.paths.push_back(PathRoutes{std::move(path), {MethodRoute{method, std::move(handler)}}});
  return *this;
}

Router& Router::get(std::string path, Handler handler) {
  return route(bhttp::verb::get, std::move(path), std::move(handler));
}

Router& Router::post(std::string path, Handler handler) {
  return route(bhttp::verb::post, std::move(path), std::move(handler));
}

Router& Router::del(std::string path, Handler handler) {
  return route(bhttp::verb::delete_, std::move(path), std::move(handler));
}

Router& Router::layer(Layer layer) {
  for (Group& group : groups_) {
    // Copied for each group and appended, so the newest layer becomes the outermost; the original
    // is moved only after the loop.
    group.layers.push_back(layer);
  }
  fallback_ = wrap(std::move(layer), std::move(fallback_));
  return *this;
}

Router& Router::merge(Router other) {
  for (Group& group : other.groups_) {
    groups_.push_back(std::move(group));
  }
  if (!own_fallback_ && other.own_fallback_) {
    // The fallback taken over already carries the layers of the other router, but none of this
    // one's earlier layers.
    fallback_ = std::move(other.fallback_);
    own_fallback_ = true;
  }
  return *this;
}

Router& Router::nest(std::string_view prefix, Router inner) {
  for (Group& group : inner.groups_) {
    for (PathRoutes& entry : group.paths) {
      // "/" under "/api" is "/api" itself.
      entry.path = entry.path == "/" ? std::string(prefix) : std::string(prefix) + entry.path;
    }
    groups_.push_back(std::move(group));
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  own_fallback_ = true;
  return *this;
}

// Must walk the groups in the same order and skip repeated paths just as into_handler does, or the
// indices in request.route would name the wrong path. The keys in seen view the strings in
// groups_, which do not move here, unlike those in names.
std::vector<std::string> Router::route_templates(std::string fallback_name) const {
  std::vector<std::string> names{std::move(fallback_name)};
  std::unordered_map<std::string_view, bool> seen;
  for (const Group& group : groups_) {
    for (const PathRoutes& entry : group.paths) {
      if (seen.emplace(entry.path, true).second) names.push_back(entry.path);
    }
  }
  return names;
}

// Copies handlers and layers into the table, so the result does not depend on the router's
// lifetime or later changes.
Handler Router::into_handler() const {
  auto table = std::make_shared<Table>();
  table->fallback = fallback_;
  for (const Group& group : groups_) {
    for (const PathRoutes& entry : group.paths) {
      if (table->by_path.contains(entry.path)) {
        continue;  // the group added first keeps the path
      }
      auto methods = std::make_shared<MethodTable>();
      bool has_head = false;
      // A separate pass, because a HEAD route may come after GET and must be known before the
      // Allow text is built. GET and POST alone give "GET,HEAD,POST"; with a HEAD route, HEAD is
      // listed once, at its own place.
      for (const MethodRoute& route : entry.methods) {
        methods->methods.emplace_back(route.method, route.handler);
        has_head = has_head || route.method == bhttp::verb::head;
      }
      for (const MethodRoute& route : entry.methods) {
        if (!methods->allow.empty()) {
          methods->allow += ',';
        }
        methods->allow += bhttp::to_string(route.method);
        if (route.method == bhttp::verb::get && !has_head) {
          methods->allow += ",HEAD";
        }
      }
      std::shared_ptr<const MethodTable> frozen = methods;
      Handler handler = [frozen](Request& request) { return dispatch_method(*frozen, request); };
      // The first layer added is wrapped first and ends up innermost, so the last one added sees
      // the request first.
      for (const Layer& layer : group.layers) {
        handler = wrap(layer, std::move(handler));
      }
      // Taken before the insertion: the first path finds an empty map and gets 1, leaving 0 to the
      // fallback.
      const std::size_t index = table->by_path.size() + 1;
      table->by_path.emplace(entry.path, std::pair{std::move(handler), index});
    }
  }
  std::shared_ptr<const Table> frozen = table;
  return [frozen](Request& request) { return dispatch_path(*frozen, request); };
}

}  // namespace varnhold::http
