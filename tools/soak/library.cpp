/*
 * Writes a song library to disk as sine WAVs, hand-built MIDI files, song files and two setlists,
 * and keeps a model in memory of what each song should hold. The byte helpers feed write_sine_wav
 * and midi_file, and generate uses those to fill the disk and the model side by side, so a
 * frequency in the model matches a file written under the same name. After that the model changes
 * only through the methods called with the outcome of an operation, which lock mu_ and hand out
 * copies. A deleted song stays in songs_ with a flag, so later lookups by id still find it.
 */
#include "soak/library.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "app/startup.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "show/mixer_build.hpp"

namespace nusk_soak {

namespace types = nusk_core::types;
namespace songs = nusk_core::songs;

// Numbers the tracks in a row across the songs: song 0 track 0 is 330 Hz, song 1 track 1 is 330 +
// 40 * 4 = 490 Hz, and the last generated one, song 5 track 2, is 1010 Hz.
double song_freq(size_t s, size_t t) { return 330.0 + 40.0 * static_cast<double>(s * kTracksPerSong + t); }
// Starts where a ninth song's tracks would, at 330 + 40 * 24 = 1290 Hz, and the pool of 16 ends at
// 1890 Hz. Giving tracks to nine or more generated songs would make the two ranges overlap.
double upload_freq(size_t u) { return song_freq(8, 0) + 40.0 * static_cast<double>(u); }

namespace {

// Least significant byte first, as WAV fields need; bits above the given byte count are dropped.
void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Most significant byte first, as MIDI chunk lengths, header fields and tempo values need.
void be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// A MIDI variable-length number: seven bits a byte, the high bit set on every byte but the last.
// The groups come off the low end first, so they are gathered in reverse: 480 gives 0x60, then
// 0x83, and is written as 83 60. Zero still yields one byte.
void vlq(std::string& out, uint32_t v) {
  std::string rev;
  rev.push_back(static_cast<char>(v & 0x7f));
  while ((v >>= 7) != 0) rev.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.append(rev.rbegin(), rev.rend());
}
// The length counts the body alone, not the id or the length field, and is taken from the finished
// body, so a track must be complete before it is wrapped.
std::string chunk(const char* id, const std::string& body) {
  std::string out(id, 4);
  be(out, body.size(), 4);
  return out + body;
}

// A format-1 MIDI file at 480 ticks a quarter: a tempo track (120 bpm, 96 bpm from bar 5) and a
// track with one note on every beat for the song's length.
std::string midi_file() {
  std::string tempo;
  vlq(tempo, 0);
  tempo += std::string("\xff\x58\x04\x04\x02\x18\x08", 7);
  vlq(tempo, 0);
  tempo += std::string("\xff\x51\x03", 3);
  be(tempo, 500000, 3);
  // A delta time, counted from the event before it: 16 quarters are four bars of 4/4, which puts
  // the second tempo at the start of bar 5.
  vlq(tempo, 480 * 16);
  tempo += std::string("\xff\x51\x03", 3);
  be(tempo, 625000, 3);
  vlq(tempo, 0);
  // The length is passed because the bytes end in a zero, at which a plain C string would stop.
  tempo += std::string("\xff\x2f\x00", 3);
  std::string notes;
  // 16 beats of 0.5 s and 24 of 0.625 s make 8 + 15 = 23 s, so the notes end within the 24 s of
  // the backing tracks.
  for (int beat = 0; beat < 40; ++beat) {
    // Each note sounds for 240 ticks and the next waits 240 more, which keeps the note-ons 480
    // ticks, one beat, apart.
    vlq(notes, beat == 0 ? 0 : 240);
    notes += std::string("\x90\x40\x60", 3);
    vlq(notes, 240);
    notes += std::string("\x80\x40\x00", 3);
  }
  vlq(notes, 0);
  notes += std::string("\xff\x2f\x00", 3);
  std::string header;
  be(header, 1, 2);
  be(header, 2, 2);
  be(header, 480, 2);
  return chunk("MThd", header) + chunk("MTrk", tempo) + chunk("MTrk", notes);
}

// The error code from making the folder is not looked at: without the folder the open fails, the
// write then fails too, and the result is false. An existing file is replaced.
bool write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool write_sine_wav(const fs::path& path, double freq, double secs, float amp) {
  const uint32_t frames = static_cast<uint32_t>(secs * kRate);
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36, plus two bytes a frame.
  le(out, 36 + frames * 2, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);  // PCM
  le(out, 1, 2);  // mono
  le(out, kRate, 4);
  le(out, kRate * 2, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, frames * 2, 4);
  out.reserve(out.size() + frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = amp * std::sin(2 * M_PI * freq * i / kRate);
    // `amp` must stay within -1 to 1 for the sample to fit 16 bits; 0.1 peaks at 3277.
    le(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767))), 2);
  }
  return write_file(path, out);
}

LibraryModel LibraryModel::generate(const fs::path& home, uint64_t seed, const std::string& midi_port) {
  setenv("HOME", home.c_str(), 1);  // the library code finds the data folder through HOME
  (void)nusk_core::paths::ensure_nusk_dir();
  // The seed decides only the mix changes below; the song ids do not come from this generator and
  // differ between runs with one seed.
  std::mt19937_64 rng(seed ^ 0x5eed);
  LibraryModel model;
  std::vector<std::string> ids;
  constexpr size_t kSongs = 7;  // the last one clicks only
  for (size_t s = 0; s < kSongs; ++s) {
    const bool click_only = s + 1 == kSongs;
    SongModel m;
    m.id = *nusk_core::ids::new_uuid_v4();
    m.name = click_only ? "Click Only" : "Song " + std::to_string(s + 1);
    m.click = click_only;
    m.midi = s == 1 || s == 4;
    types::ServerConfig cfg = types::ServerConfig::default_config();
    cfg.stream_config.buffer_size = kPeriod;
    cfg.channel_names = {"Vox", "Gtr"};
    cfg.channel_colors.assign(2, std::nullopt);
    cfg.input_mapping = {{0, false}, {1, false}};
    cfg.click_enabled = click_only;
    cfg.tempo_source = types::TempoSource{types::TempoManual{120, 4, 4}};
    if (!click_only) {
      static const char* kNames[kTracksPerSong] = {"Probe", "Pad", "Bass"};
      for (size_t t = 0; t < kTracksPerSong; ++t) {
        TrackModel tr{"backtracks/" + std::string(kNames[t]) + "-" + std::to_string(s + 1) + ".wav", song_freq(s, t),
                      t == 0, true};
        write_sine_wav(nusk_core::paths::song_dir(m.name) / tr.file, tr.freq, kSongSecs, kTrackAmp);
        cfg.file_tracks.push_back({kNames[t], tr.file, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        m.tracks.push_back(tr);
        model.freqs_.push_back(tr.freq);
        model.file_freqs_[fs::path(tr.file).filename().string()] = tr.freq;
      }
    }
    if (m.midi) {
      write_file(nusk_core::paths::song_midi_dir(m.name) / "keys.mid", midi_file());
      cfg.midi_tracks = {{"Keys", "midi/keys.mid", midi_port, 1, types::MidiChannelMode::Remap, std::nullopt}};
      // Song 5 follows the tempo map of its MIDI file, while song 2 has the same notes but keeps
      // the manual 120 bpm.
      if (s == 4) cfg.tempo_source = types::TempoSource{types::TempoMidiFile{"midi/keys.mid"}};
    }
    nusk_kivo_lib::normalize_config(cfg);
    auto mix = nusk_ws_server::audio::build_mixer(cfg).state();
    // Stored mixes a band leaves behind: a muted or hidden in-ear send of the probe, an in-ear bus
    // turned down, a muted send of another track.
    const uint64_t probe = kInputChannels;
    // 1 + rng() % 3 picks 1 to 3, so send 0 of the probe and bus 0 stay as build_mixer set them.
    // One draw in four changes nothing here.
    switch (rng() % 4) {
      case 0: mix.channels[probe].sends[1 + rng() % 3].mute = true; break;
      case 1: mix.channels[probe].sends[1 + rng() % 3].hidden = true; break;
      case 2: mix.buses[1 + rng() % 3].volume = 0.5f; break;
      default: break;
    }
    if (!click_only && rng() % 2) mix.channels[probe + 1].sends[0].mute = true;
    (void)songs::save_song(songs::song_from_state(m.id, m.name, mix, cfg));
    ids.push_back(m.id);
    model.songs_[m.id] = m;
  }
  model.song_count_ = kSongs;
  // The whole pool is entered before any upload happens, under the names next_upload will give
  // out; the two name patterns must stay the same or track_of would find no frequency.
  for (size_t u = 0; u < kUploadPool; ++u) {
    model.freqs_.push_back(upload_freq(u));
    model.file_freqs_["Upload-" + std::to_string(u + 1) + ".wav"] = upload_freq(u);
  }
  (void)songs::save_named_setlist({"Gig", ids, ids[0]});
  (void)songs::save_named_setlist({"Encore", {ids[3], ids[1], ids[5], ids[6]}, ids[3]});
  (void)nusk_core::paths::write_last_setlist("Gig");
  return model;
}

// Also returns a song marked deleted, so callers have to look at the flag.
std::optional<SongModel> LibraryModel::song(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = songs_.find(id);
  if (it == songs_.end()) return std::nullopt;
  return it->second;
}

std::vector<SongModel> LibraryModel::songs() const {
  std::lock_guard lock(mu_);
  std::vector<SongModel> out;
  for (const auto& [id, s] : songs_)
    if (!s.deleted) out.push_back(s);
  return out;
}

std::vector<SongModel> LibraryModel::all_songs() const {
  std::lock_guard lock(mu_);
  std::vector<SongModel> out;
  for (const auto& [id, s] : songs_) out.push_back(s);
  return out;
}

std::set<std::string> LibraryModel::deleted_ids() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [id, s] : songs_)
    if (s.deleted) out.insert(id);
  return out;
}

void LibraryModel::add_song(SongModel s) {
  std::lock_guard lock(mu_);
  songs_[s.id] = std::move(s);
}

void LibraryModel::set_name(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  // An unchanged name is skipped, so reading back the same name twice adds nothing to old_names,
  // which mark_deleted later turns into folder names.
  if (auto it = songs_.find(id); it != songs_.end() && it->second.name != name) {
    it->second.old_names.push_back(it->second.name);
    it->second.name = name;
  }
}

void LibraryModel::mark_deleted(const std::string& id, bool with_files) {
  std::lock_guard lock(mu_);
  if (auto it = songs_.find(id); it != songs_.end()) {
    it->second.deleted = true;
    it->second.files_deleted = with_files;
    // Its takes went with the folder, announced under whichever name the song had then.
    if (with_files) {
      removed_folders_.insert(nusk_core::paths::sanitize_name(it->second.name));
      for (const auto& old : it->second.old_names) removed_folders_.insert(nusk_core::paths::sanitize_name(old));
    }
  }
}

void LibraryModel::adopt(const std::string& id, const std::string& name, const std::vector<std::string>& files) {
  std::lock_guard lock(mu_);
  SongModel s;
  s.id = id;
  s.name = name;
  for (const auto& f : files) s.tracks.push_back(track_of(f));
  // emplace leaves a song the model already knows untouched, where add_song would replace it.
  songs_.emplace(id, std::move(s));
}

void LibraryModel::duplicate(const std::string& from, const std::string& id, const std::string& name,
                             const std::vector<std::string>& files) {
  std::lock_guard lock(mu_);
  auto it = songs_.find(from);
  if (it == songs_.end()) return;
  // Starting from the source carries over its click and midi flags; the tracks are rebuilt from
  // `files`. A source already marked deleted still serves.
  SongModel copy = it->second;
  copy.id = id;
  copy.name = name;
  copy.deleted = false;
  copy.made_by_soak = true;
  copy.old_names.clear();
  copy.tracks.clear();
  for (const auto& f : files) copy.tracks.push_back(track_of(f));
  songs_[id] = std::move(copy);
}

// Looks in file_freqs_ directly, since freq_of_file would lock mu_ a second time and std::mutex is
// not recursive. Only the base name counts: "backtracks/Pad-2.wav" gives 490 Hz.
TrackModel LibraryModel::track_of(const std::string& file) const {
  const std::string base = fs::path(file).filename().string();
  auto fr = file_freqs_.find(base);
  return {file, fr == file_freqs_.end() ? 0.0 : fr->second, base.starts_with("Probe-"), true};
}

std::optional<double> LibraryModel::freq_of_file(const std::string& file) const {
  std::lock_guard lock(mu_);
  auto it = file_freqs_.find(fs::path(file).filename().string());
  if (it == file_freqs_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<double, std::string>> LibraryModel::next_upload() {
  std::lock_guard lock(mu_);
  if (next_upload_ >= kUploadPool) return std::nullopt;
  // A number is used up even if its upload then fails, so no two uploads share a frequency or a
  // name.
  const size_t u = next_upload_++;
  return std::pair(upload_freq(u), "Upload-" + std::to_string(u + 1) + ".wav");
}

void LibraryModel::add_uploaded_track(const std::string& id, TrackModel t) {
  std::lock_guard lock(mu_);
  if (auto it = songs_.find(id); it != songs_.end()) it->second.tracks.push_back(std::move(t));
}

void LibraryModel::mark_saved(const std::string& id) {
  std::lock_guard lock(mu_);
  // The order of save and rename matters: a track added and then saved becomes certain, and a
  // later rename leaves it so. If the rename comes first, rename_may_drop is set and later saves
  // leave the track uncertain until settle_after_restart.
  if (auto it = songs_.find(id); it != songs_.end())
    for (auto& t : it->second.tracks) t.certain = t.certain || !t.rename_may_drop;
}

void LibraryModel::note_renamed(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = songs_.find(id); it != songs_.end())
    for (auto& t : it->second.tracks) t.rename_may_drop = t.rename_may_drop || !t.certain;
}

void LibraryModel::settle_after_restart(const std::string& id, const std::set<std::string>& files) {
  std::lock_guard lock(mu_);
  auto it = songs_.find(id);
  if (it == songs_.end()) return;
  auto& tracks = it->second.tracks;
  // Compares the whole stored path, "backtracks/" included. A certain track the file does not name
  // is kept, so the model still expects it.
  std::erase_if(tracks, [&](const TrackModel& t) { return !t.certain && !files.count(t.file); });
  for (auto& t : tracks) {
    t.certain = true;
    t.rename_may_drop = false;
  }
}

std::set<std::string> LibraryModel::removed_folders() const {
  std::lock_guard lock(mu_);
  return removed_folders_;
}

void LibraryModel::add_upload(UploadModel u) {
  std::lock_guard lock(mu_);
  uploads_.push_back(std::move(u));
}

std::vector<UploadModel> LibraryModel::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

}  // namespace nusk_soak
