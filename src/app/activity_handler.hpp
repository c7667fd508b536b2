#pragma once
// The activity record in the server: the sinks every event goes to, and
// GET /api/activity, which reads the record newest first.
//
// The route exists only when the record is on (`activity = true`); without
// it the path is the static fallback's, as before.

#include <memory>

#include "activity/activity_record.hpp"
#include "app/app_state.hpp"
#include "app/handlers.hpp"
#include "config.hpp"

namespace varnhold {

// GET /api/activity?kind=&user=&account=&since=&until=&join_id=&limit=&cursor=
HandlerResult get_activity(const AppState& state, http::Request& request);

// Gives the state its sinks: the operator log always, the record when there
// is one; the sign-in table emits into them too.
void wire_events(AppState& state, std::shared_ptr<ActivityRecord> record);

// The record's settings from config.toml; the file is activity.sqlite3 in
// the working directory.
ActivityOptions activity_options(const Config& config);

}  // namespace varnhold
