#include "core/json/value.hpp"

namespace nusk_core::json {

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const auto& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

bool Value::operator==(const Value& o) const { return v_ == o.v_; }

}  // namespace nusk_core::json
