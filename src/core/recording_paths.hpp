#pragma once
// File names of one recording: "<local stamp>_<sanitised name>.<wav|mp3>" in the song's
// recordings folder, one per channel plus the mix in multitrack mode, else the mix alone.
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace nusk_core::songs {

// The highest number a clash gives a recording file name ("_999"): every name keeps room for it.
inline constexpr unsigned kMaxRecordingNameNumber = 999;

// The paths of a recording started now. Channel paths come first, in list order, and the mix path
// (named after the song) last. No two paths of the list are equal and none names an entry that
// already exists: a clash gets "_2", "_3", ... before the extension. Every file name fits the
// folder: the name part (the song's or the channel's sanitised name) is cut at a character
// boundary, and the spaces the cut leaves at its end go, so that the stamp, "_", that part, a
// number of up to kMaxRecordingNameNumber with its "_" and the extension stay within the longest
// file name the folder takes (its file system's NAME_MAX, 255 bytes on most disks). Creates
// nothing.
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

// The same names in `folder` rather than the song's recordings folder (the folder's limit, and the
// entries it holds, count).
std::vector<std::filesystem::path> recording_paths_in(const std::filesystem::path& folder, std::time_t when,
                                                      std::string_view song_name,
                                                      const std::vector<std::string>& channel_names,
                                                      bool multitrack, std::string_view recording_format);

// The recordings folder of one take, held open from the moment the take's file names are chosen
// until the take is over. The take's files are made in it by name, so when the song is renamed
// (which moves its folder with everything in it) they still go where the folder is, and never to
// the old name; the names the take is shown with follow the folder too.
class RecordingsFolder {
 public:
  // The recordings folder of the song whose folder is `song_dir`: "recordings" is made in it when
  // missing (`made` tells), the song's folder never is: a song folder that is gone is the error.
  static Result<RecordingsFolder> in_song_folder(const std::filesystem::path& song_dir, bool& made);
  // The folder `dir`, made with its missing parents; those made are added to `made`, deepest
  // first.
  static Result<RecordingsFolder> with_parents(const std::filesystem::path& dir,
                                               std::vector<std::filesystem::path>& made);

  RecordingsFolder(RecordingsFolder&& o) noexcept;
  RecordingsFolder& operator=(RecordingsFolder&& o) noexcept;
  RecordingsFolder(const RecordingsFolder&) = delete;
  RecordingsFolder& operator=(const RecordingsFolder&) = delete;
  ~RecordingsFolder();

  // The open folder, for creating and removing its files by name.
  int fd() const { return fd_; }
  // The folder's path when it was opened.
  const std::filesystem::path& opened_path() const { return opened_; }
  // Where the folder is now: under its song's new name when the song was renamed since (named as
  // the opened path names the songs folder); the path it was opened at when it is still there, or
  // when it has left the songs folder (set aside or removed with its deleted song), or when the
  // system cannot tell.
  std::filesystem::path path_now() const;
  // `path`'s file name in the folder where it is now.
  std::filesystem::path now(const std::filesystem::path& path) const { return path_now() / path.filename(); }
  // Whether the folder is still in a song folder of the songs folder (under its song's name when
  // opened or a later one): false once it has left it, set aside or removed with a deleted song.
  // When the system cannot tell where the folder is, it counts while the path it was opened at is
  // this very folder.
  bool in_song_folder_now() const;

 private:
  RecordingsFolder(int fd, std::filesystem::path opened);
  int fd_ = -1;
  std::filesystem::path opened_;
  // The songs folder and the song's folder as the system names them when the folder is opened.
  std::filesystem::path songs_real_;
  std::filesystem::path song_real_;
};

}  // namespace nusk_core::songs
