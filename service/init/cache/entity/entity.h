// EventHandlerMongo: an event-handler record as the store holds it. A plain
// value owned by whoever reads it; no shared state.
#pragma once

#include <string>
#include <tuple>

#include "service/util/json/record.h"
#include "service/util/json/value.h"

namespace dravik::service::cache::entity {

// ID is "id" in JSON and the store key "_id" in the store: readers of store
// documents move "_id" to "id" at the top level before decoding.
struct EventHandlerMongo {
  std::string ID;
  std::string HandlerName;
  std::string Event;
  Value Settings;  // a document
  std::string Type;

  static constexpr auto Fields() {
    using json::F;
    return std::make_tuple(F("id", &EventHandlerMongo::ID), F("handlerName", &EventHandlerMongo::HandlerName),
                           F("event", &EventHandlerMongo::Event), F("settings", &EventHandlerMongo::Settings),
                           F("type", &EventHandlerMongo::Type));
  }
};

}  // namespace dravik::service::cache::entity
