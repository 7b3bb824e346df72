#pragma once
// The UI files compiled into the program (generated at build time from the frontend folder).
#include "platform/shell/assets.hpp"

namespace nusk_platform::shell {

const AssetTable& embedded_ui();

}  // namespace nusk_platform::shell
