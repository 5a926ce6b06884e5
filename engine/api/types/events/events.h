// Records of the engine's event stream: one Message per thing that happened
// to a container, image, network, volume, ... and the options of an events
// call.
//
//   events::ListOptions opts{.Since = "1s"};
//   opts.Filters.Add("type", events::ContainerEventType);
//   ... msg.Type == events::ContainerEventType && msg.Action == "start"
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json/record.h"
#include "engine/api/types/filters/args.h"

namespace engine::api::types::events {

// Object types an event is about (Message::Type).
inline constexpr const char ContainerEventType[] = "container";
inline constexpr const char DaemonEventType[] = "daemon";
inline constexpr const char ImageEventType[] = "image";
inline constexpr const char NetworkEventType[] = "network";
inline constexpr const char PluginEventType[] = "plugin";
inline constexpr const char VolumeEventType[] = "volume";
inline constexpr const char ServiceEventType[] = "service";
inline constexpr const char NodeEventType[] = "node";
inline constexpr const char SecretEventType[] = "secret";
inline constexpr const char ConfigEventType[] = "config";
inline constexpr const char BuilderEventType[] = "builder";

// The object an event is about.
struct Actor {
  std::string ID;
  // Labels, the name and other facts about the object.
  std::map<std::string, std::string> Attributes;

  friend bool operator==(const Actor&, const Actor&) = default;
};
QV_JSON_RECORD(Actor, QV_FIELD(ID, "ID"), QV_FIELD(Attributes, "Attributes"));

struct Message {
  // Older forms of Action, Actor.ID and the container's image.
  std::string Status;
  std::string ID;
  std::string From;

  std::string Type;    // "container", "image", ...
  std::string Action;  // "create", "start", "die", ...
  events::Actor Actor;
  std::string Scope;  // "local" or "swarm"

  int64_t Time = 0;      // seconds since the epoch
  int64_t TimeNano = 0;  // nanoseconds since the epoch

  friend bool operator==(const Message&, const Message&) = default;
};
QV_JSON_RECORD(Message, QV_FIELD(Status, "status", OmitEmpty), QV_FIELD(ID, "id", OmitEmpty),
               QV_FIELD(From, "from", OmitEmpty), QV_FIELD(Type, "Type"), QV_FIELD(Action, "Action"),
               QV_FIELD(Actor, "Actor"), QV_FIELD(Scope, "scope", OmitEmpty), QV_FIELD(Time, "time", OmitEmpty),
               QV_FIELD(TimeNano, "timeNano", OmitEmpty));

// Options of an events call. Since and Until take what GetTimestamp reads.
struct ListOptions {
  std::string Since;
  std::string Until;
  filters::Args Filters;
};

}  // namespace engine::api::types::events
