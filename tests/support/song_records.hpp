#pragma once
// A song record for the library tests: an id, a name, one channel "Vox" and one bus "FOH".
#include <string>
#include <utility>

#include "core/songs.hpp"

namespace nusk_test {

inline nusk_core::songs::Song make_song(std::string id, std::string name) {
  nusk_core::songs::Song s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.created_at = s.updated_at = "2025-03-14T19:30:05+00:00";
  s.channel_names = {"Vox"};
  s.bus_names = {"FOH"};
  return s;
}

}  // namespace nusk_test
