#pragma once
// The soak's library: the songs it generates (backing tracks that are sines at frequencies unique
// to their song, MIDI tracks and a MIDI tempo map on some, one click-only song, two setlists) and
// the model the devices keep of it from their own operations: which tracks, and so which
// frequencies, each song holds, which songs were deleted, where takes may be.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nusk_soak {

namespace fs = std::filesystem;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 1024;
constexpr float kTrackAmp = 0.1f;      // every backing track's sine amplitude
constexpr double kSongSecs = 24.0;     // every generated track's length
constexpr size_t kInputChannels = 2;   // the generated songs' input channels (before the tracks)

struct TrackModel {
  std::string file;   // as the song stores it: "backtracks/<name>.wav"
  double freq = 0;
  bool probe = false; // the track whose effects nobody changes
  bool certain = true;  // false: added to the running settings, stored only if a save came after
  // Added to the running settings and not stored when the song was renamed: a rename of the
  // active song puts the tracks its file stores back into the running settings, so no later save
  // can be counted on to store this one (it is still the song's, never another's).
  bool rename_may_drop = false;
};

struct SongModel {
  std::string id;
  std::string name;
  std::vector<TrackModel> tracks;
  bool click = false;
  bool midi = false;
  bool deleted = false;
  bool files_deleted = false;  // deleted with its folder (not only its file)
  bool made_by_soak = false;  // created or duplicated during the run (the devices may delete these)
  std::vector<std::string> old_names;  // names it had before its renames (its takes moved with them)
};

// An upload answered 200 (stored in the folder of the song it went to) or 409 (kept nowhere).
struct UploadModel {
  std::string file;     // the stored name in backtracks/
  std::string song_id;  // the song that was active when it was sent
  int status = 0;
};

// Thread-safe: the devices change it as their operations are answered.
class LibraryModel {
 public:
  // Writes the library into `home`/NUSK (which must not exist) and returns its model. `midi_port`
  // is the destination of the MIDI tracks.
  static LibraryModel generate(const fs::path& home, uint64_t seed, const std::string& midi_port);

  LibraryModel() = default;
  LibraryModel(const LibraryModel& o) { *this = o; }
  LibraryModel& operator=(const LibraryModel& o) {
    songs_ = o.songs_;
    freqs_ = o.freqs_;
    removed_folders_ = o.removed_folders_;
    file_freqs_ = o.file_freqs_;
    next_upload_ = o.next_upload_;
    song_count_ = o.song_count_;
    uploads_ = o.uploads_;
    return *this;
  }

  std::vector<double> all_freqs() const { return freqs_; }
  std::optional<SongModel> song(const std::string& id) const;
  std::vector<SongModel> songs() const;  // not deleted
  std::vector<SongModel> all_songs() const;
  std::set<std::string> deleted_ids() const;

  void add_song(SongModel s);
  // A song the soak did not make, found in the library, with the track files its file names.
  void adopt(const std::string& id, const std::string& name, const std::vector<std::string>& files);
  // The song's name as the program holds it now (read back after a rename that may have raced
  // another one); a name it had before is kept among its old names.
  void set_name(const std::string& id, const std::string& name);
  void mark_deleted(const std::string& id, bool with_files);
  // A new song holding the tracks the copy's file names (what was copied, even when the source's
  // file had been mixed up).
  void duplicate(const std::string& from, const std::string& id, const std::string& name,
                 const std::vector<std::string>& files);
  // The frequency of a track file the soak made ("backtracks/Probe-3.wav"); every name is unique.
  std::optional<double> freq_of_file(const std::string& file) const;
  // The next upload's frequency and file name; nothing when the pool is used up.
  std::optional<std::pair<double, std::string>> next_upload();
  void add_uploaded_track(const std::string& id, TrackModel t);
  // Every track of the song is now what its file stores (after an answered save of it), but for
  // those a rename may have taken out of the running settings.
  void mark_saved(const std::string& id);
  // After a rename of the song answered 200: the tracks not stored yet may have left the running
  // settings (TrackModel::rename_may_drop).
  void note_renamed(const std::string& id);
  // After a restart the song is what its file (naming `files`) stores: a track added to the running
  // settings is certain when the file names it, and went with the old process when it does not.
  void settle_after_restart(const std::string& id, const std::set<std::string>& files);
  // Folder names whose takes went with a deletion of the files.
  std::set<std::string> removed_folders() const;
  void add_upload(UploadModel u);
  std::vector<UploadModel> uploads() const;

 private:
  // A stored track of a file the soak made (its frequency; 0 for another file), mu_ held.
  TrackModel track_of(const std::string& file) const;

  mutable std::mutex mu_;
  std::map<std::string, SongModel> songs_;
  std::vector<double> freqs_;
  std::set<std::string> removed_folders_;
  std::map<std::string, double> file_freqs_;  // by file name
  size_t next_upload_ = 0;
  size_t song_count_ = 0;
  std::vector<UploadModel> uploads_;
};

// The frequency of track `t` of song `s` and of upload `u`: 40 Hz apart, never the same.
double song_freq(size_t s, size_t t);
double upload_freq(size_t u);
constexpr size_t kTracksPerSong = 3;
constexpr size_t kUploadPool = 16;

// A mono 16-bit WAV file of a sine.
bool write_sine_wav(const fs::path& path, double freq, double secs, float amp);

}  // namespace nusk_soak
