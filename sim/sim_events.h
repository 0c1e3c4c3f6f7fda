// The simulator's event log: one JSON object per line, each with an
// "event" member, in DIR/sim/events.jsonl.
#pragma once

#include <json/json.h>

#include <string>

bool sim_events_open(const std::string& path);
// Appends one event line; "t_ms" (milliseconds since the simulator started)
// is added to every event.
void sim_event(Json::Value event);
// Shorthand: {"event": name} plus the given members.
Json::Value sim_event_object(const char* name);
