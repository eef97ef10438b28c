#pragma once
// An optional value in a JSON record: the value itself, or null when there is none.

#include <optional>

namespace zul {

// `value` as the JSON type `Json` (nlohmann::json or nlohmann::ordered_json): its value, or null when empty.
template <typename Json, typename T>
Json optional_to_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace zul
