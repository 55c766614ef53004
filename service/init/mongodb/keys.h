// The key walkers over record values: ConvertKeyUnderlineID (store to
// platform: "_id" becomes "id" at every depth), ConvertKeyID (platform to
// store: a top-level "id" becomes "_id") and RemoveEmptyOrNilArray (the
// filter sanitiser). They change the value they are given in place and keep
// no state; a value must not be shared with another thread while it is walked.
//
// Value has one map kind (Object) and one list kind (Array), so the rules
// that tell a store document from a plain map collapse: lists are converted
// in place, every emptied map in a sanitised list is left out, and an empty
// or null list under "$in" yields the sentinel.
#pragma once

#include <string_view>

#include "service/util/json/value.h"

namespace dravik::service::mongodb {

// What the sanitiser returns for a condition that can match nothing.
inline constexpr std::string_view kDropBadValueEmptyArray = "dropBadValueEmptyArray";

// Maps (at any depth, also inside lists): the value of "_id" is stored
// under "id" (replacing an "id" already there) and "_id" removed; lists
// have each element converted. Returns v.
Value& ConvertKeyUnderlineID(Value& v);

// A top-level map: "id" moves to "_id"; every value in it, the moved one
// too, is converted with ConvertKeyUnderlineID. A list: its elements are
// converted with ConvertKeyUnderlineID. Returns v.
Value& ConvertKeyID(Value& v);

// The sanitised filter, or the text kDropBadValueEmptyArray for a map whose
// "$in" is null or an empty list. Maps are sanitised in place (a map that
// yields the sentinel keeps the changes made before its "$in"): conditions
// that yield the sentinel are removed, so are "$"-keys whose list ends
// empty, "id" is renamed "_id" and a key ending in "Id" gets "._id" in place
// of those two letters; "$in" with any other value is neither walked nor
// renamed. Lists yield a new list without the maps that ended empty; the
// caller's list keeps its elements (sanitised in place where they are maps).
Value RemoveEmptyOrNilArray(Value& v);

}  // namespace dravik::service::mongodb
