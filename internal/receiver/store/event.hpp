#pragma once

#include "internal/receiver/base/error.hpp"
#include "internal/receiver/store/store.hpp"

#include <string>
#include <string_view>

namespace tarnwick::store {

// How deep JSON containers may nest: in a webhook body, and in the raw
// fragments the server writes back.
inline constexpr int kMaxJSONDepth = 10000;

// Readers of the webhook body. Each validates the whole body as one JSON value
// (only white space after it, nesting bounded) and matches member names
// without regard to letter case, an exact match first, the later of two
// duplicates winning; unknown members are ignored and JSON null leaves a field
// empty. On failure the error message describes the fault, without a prefix.

// The "event" member of the envelope: empty when the body is null, has no
// "event" member or its value is null. Fails when the body is not an object or
// null, or "event" is neither a string nor null.
Result<std::string> DecodeEventName(std::string_view body);

Result<StartEvent> DecodeStartEvent(std::string_view body);
Result<CompleteEvent> DecodeCompleteEvent(std::string_view body);

}  // namespace tarnwick::store
