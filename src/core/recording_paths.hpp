#pragma once
// File names of one recording: "<local stamp>_<sanitised name>.<wav|mp3>" in the song's
// recordings folder, one per channel plus the mix in multitrack mode, else the mix alone.
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nusk_core::songs {

// The paths of a recording started now. Channel paths come first, in list order, and the mix path
// (named after the song) last. No two paths of the list are equal and none names an entry that
// already exists: a clash gets "_2", "_3", ... before the extension. Creates nothing.
std::vector<std::filesystem::path> generate_recording_paths(std::string_view song_name,
                                                            const std::vector<std::string>& channel_names,
                                                            bool multitrack,
                                                            std::string_view recording_format);

// The name a taken recording path moves on to: "_<n>" before the extension ("a/b.wav" and 2 give
// "a/b_2.wav"). The writer uses it too, for names taken when it opens them and for the next
// part of a file that reached its size limit.
std::filesystem::path numbered_recording_path(const std::filesystem::path& path, unsigned n);

// The same for a start at the given time (local time of the computer's zone).
std::vector<std::filesystem::path> generate_recording_paths_at(std::time_t when,
                                                               std::string_view song_name,
                                                               const std::vector<std::string>& channel_names,
                                                               bool multitrack,
                                                               std::string_view recording_format);

}  // namespace nusk_core::songs
