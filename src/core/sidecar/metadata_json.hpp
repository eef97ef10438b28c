#pragma once
// The JSON form of RecoveryMetadata: a compact writer with the fixed member order and a strict reader
// that takes the object or the ten-element array form and checks every member's type and range.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "core/sidecar/sidecar.hpp"
#include "platform/io_error.hpp"

namespace zul::core::sidecar {

// The record as a JSON object with its ten members in order, absent optionals as null; never fails.
nlohmann::ordered_json metadata_to_json(const RecoveryMetadata& metadata);

// The compact JSON text of the record (no white space, members in order, texts as UTF-8); an InvalidData
// error when a text is not valid UTF-8 and so cannot be written as JSON.
platform::IoResult<std::string> serialize_metadata(const RecoveryMetadata& metadata);

// Parses a JSON text as RecoveryMetadata in object or array form; the error is a description of the first
// fault found (syntax, missing or duplicate member, wrong type or range, trailing text).  Never throws.
std::expected<RecoveryMetadata, std::string> parse_metadata(std::string_view json_text);

}  // namespace zul::core::sidecar
