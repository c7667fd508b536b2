#pragma once
// The operator log as a sink of events: the lines it has always written, word
// for word, for the events it has always reported (sign-ins, failed renewals,
// join results, changes of users). Other events write nothing there, so a
// server without the activity record prints exactly what it did before.

#include "core/event.hpp"

namespace varnhold::oplog {

// Writes the event's line through oplog::event, if the event has one.
void write_event(const Event& event);

// write_event as a sink.
EventSinks::Sink sink();

}  // namespace varnhold::oplog
