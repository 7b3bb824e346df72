#pragma once
// What a change of the show or its library returns: its value, or why it failed, in words the
// doors turn into their own answers (a status over REST).
#include <variant>

#include "core/result.hpp"

namespace nusk_ws_server {

struct ShowError {
  enum class Kind {
    NotFound,  // what the change names is not there
    Library,   // a library write failed; the error says whether a name conflict, a missing file or a name too long
    Failed,    // anything else
  };
  Kind kind = Kind::Failed;
  nusk_core::Error error;
};

template <class T>
using ShowResult = std::variant<T, ShowError>;

}  // namespace nusk_ws_server
