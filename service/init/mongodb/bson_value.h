// Conversions between store documents (BSON) and Value. Stateless; any
// thread. The caller owns what it passes in and what comes back.
//
// BSON to Value: int32 and int64 become int64, double stays double, text,
// bool and null stay themselves, documents become Objects in their key
// order, arrays Arrays, object ids ObjectIds and dates Times. Types that
// Value has no kind for keep their content in a readable form:
//   decimal128           its text ("1.5E+3"), exact
//   binary               {"Subtype": n, "Data": "<base64>"}
//   regular expression   {"Pattern": p, "Options": o}
//   timestamp            {"T": seconds, "I": increment}
//   JavaScript, symbol   their text
//   DBPointer            {"DB": collection, "Pointer": object id}
//   undefined, min/max key  null
// Value to BSON: int64 stays int64, double double, ObjectId an object id and
// Time a date (milliseconds, rounded down).
#pragma once

#include <bson/bson.h>

#include "service/errors/errors.h"
#include "service/init/mongodb/internal/handles.h"
#include "service/util/json/value.h"

namespace dravik::service::mongodb {

using json::Array;
using json::Object;

// The document's members in order.
Object ObjectFromBson(const bson_t& doc);
// The value of the element that `it` is at.
Value ValueFromIter(const bson_iter_t& it);

// `doc` as a BSON document. Fails for keys holding a NUL byte, which BSON
// cannot carry.
Result<internal::BsonPtr> ObjectToBson(const Object& doc);
// `v` as a BSON document: v must be an Object.
Result<internal::BsonPtr> ValueToBson(const Value& v);
// Appends `v` under `key` to `out`.
Result<void> AppendValue(bson_t& out, std::string_view key, const Value& v);

}  // namespace dravik::service::mongodb
