#include "server/api/upload_routes.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/regions.hpp"
#include "server/api/replies.hpp"
#include "server/api/upload_rules.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "kit/blocking.hpp"
#include "show/midi/midi_parse.hpp"
#include "protocol/protocol.hpp"

namespace nusk_ws_server::api {

// ---- replies ----

struct AudioUploadResponse {
  std::string file_path;
  bool exists = false;
};
struct MidiUploadResponse {
  std::string file_path;
  double duration_secs = 0.0;
  bool exists = false;
};
struct RegionsUploadResponse {
  std::string file_path;
  uint64_t region_count = 0;
  bool exists = false;
};

namespace {
using namespace nusk_core::json;
const auto kAudioReply = record<AudioUploadResponse>(
    "struct AudioUploadResponse", "struct AudioUploadResponse with 2 elements",
    field("file_path", &AudioUploadResponse::file_path),
    field("exists", &AudioUploadResponse::exists).or_default().omit_if(Omit::IfFalse));
const auto kMidiReply = record<MidiUploadResponse>(
    "struct MidiUploadResponse", "struct MidiUploadResponse with 3 elements",
    field("file_path", &MidiUploadResponse::file_path),
    field("duration_secs", &MidiUploadResponse::duration_secs),
    field("exists", &MidiUploadResponse::exists).or_default().omit_if(Omit::IfFalse));
const auto kRegionsReply = record<RegionsUploadResponse>(
    "struct RegionsUploadResponse", "struct RegionsUploadResponse with 3 elements",
    field("file_path", &RegionsUploadResponse::file_path),
    field("region_count", &RegionsUploadResponse::region_count),
    field("exists", &RegionsUploadResponse::exists));
}  // namespace

bool json_read(Source& s, AudioUploadResponse& v) { return read_record(s, v, kAudioReply); }
void json_write(Writer& w, const AudioUploadResponse& v) { write_record(w, v, kAudioReply); }
bool json_read(Source& s, MidiUploadResponse& v) { return read_record(s, v, kMidiReply); }
void json_write(Writer& w, const MidiUploadResponse& v) { write_record(w, v, kMidiReply); }
bool json_read(Source& s, RegionsUploadResponse& v) { return read_record(s, v, kRegionsReply); }
void json_write(Writer& w, const RegionsUploadResponse& v) { write_record(w, v, kRegionsReply); }

namespace {

namespace fs = std::filesystem;
using nusk_core::LogLevel;
using nusk_core::logf;

constexpr std::string_view kTarget = "nusk_ws_server::api";
// The content passes through a few copies (connection buffer, piece, batch, file). Pieces and
// batches this small stay in the processor's caches from one copy to the next; batches of several
// megabytes made the copy into the file several times slower.
constexpr size_t kReadPiece = 128 * 1024;    // one piece of the body from the connection
constexpr size_t kWriteBatch = 1024 * 1024;  // content gathered before one write to the file
// What an upload holds besides its connection: one piece and two batches (one being filled, one
// being written) in memory, and the temporary file with, while it is checked or copied into
// place, one more file open. A remote client's upload takes them from the server's limits first.
constexpr uint64_t kUploadMemory = kReadPiece + 2 * (kWriteBatch + kReadPiece);
constexpr size_t kUploadFiles = 2;

using nusk_core::paths::sync_folder;
using nusk_core::paths::write_all;

// ---- the temporary file ----

// A file in the data folder's ".uploads" folder, removed when dropped unless it was moved into
// place. Named "upload-" followed by 16 lower-case hexadecimal digits: what a crash leaves under
// such names is removed at the next start.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close_fd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  nusk_core::Status open() {
    const fs::path dir = nusk_core::paths::nusk_dir() / ".uploads";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return nusk_core::paths::io_error(ec);
    auto created = nusk_core::paths::create_temp_file(dir, 0666, "upload-", 8);
    if (!created) return created.take_error();
    fd_ = created->fd;
    path_ = std::move(created->path);
    return {};
  }

  // Appends the data, then asks the kernel to start writing it to disk: the flush at the end then
  // finds most of the file already written instead of all of it.
  nusk_core::Status write(std::string_view data) {
    if (const int err = write_all(fd_, data); err != 0) return nusk_core::paths::io_error(err);
    (void)::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(data.size()),
                            SYNC_FILE_RANGE_WRITE);
    written_ += data.size();
    return {};
  }

  // Flushes the content to disk and closes the file.
  nusk_core::Status finish() {
    if (::fsync(fd_) != 0) return nusk_core::paths::io_error(errno);
    close_fd();
    return {};
  }

  const fs::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  // The file now lives elsewhere: nothing to remove.
  void release() { path_.clear(); }

 private:
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint64_t written_ = 0;
  fs::path path_;
};

// Writes the received content to the temporary file on the blocking pool while the next batch is
// being received: one write in flight at a time, in order. A write in flight owns its batch and
// shares the file, so a request that ends early never pulls either from under it.
class Spool {
 public:
  explicit Spool(std::shared_ptr<TempFile> file) : file_(std::move(file)) {}

  // Waits for the write in flight, then starts writing `batch` (opening the file first when no
  // write has opened it yet); `batch` is left empty with the room of an earlier batch. False when
  // a write failed (see error()).
  kit::Task<bool> write(std::string& batch) {
    if (!co_await wait()) co_return false;
    auto job = std::make_shared<Job>(Job{file_, std::move(batch), {}});
    batch = std::move(spare_);
    batch.clear();
    in_flight_.emplace(kit::spawn_blocking([job] {
      if (!job->file->is_open()) job->status = job->file->open();
      if (job->status) job->status = job->file->write(job->batch);
      return job;
    }));
    started_ = true;
    co_return true;
  }

  // Waits for the write in flight; false when it failed.
  kit::Task<bool> wait() {
    if (!in_flight_) co_return error_.empty();
    auto done = co_await in_flight_->join();
    in_flight_.reset();
    if (!done) co_return false;
    if (!(*done)->status) error_ = (*done)->status.error().message;
    spare_ = std::move((*done)->batch);
    co_return error_.empty();
  }

  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  struct Job {
    std::shared_ptr<TempFile> file;
    std::string batch;
    nusk_core::Status status;
  };
  std::shared_ptr<TempFile> file_;
  std::optional<kit::JoinHandle<std::shared_ptr<Job>>> in_flight_;
  std::string spare_;
  std::string error_;
  bool started_ = false;
};

// What an upload route needs to know of its route.
struct UploadKind {
  std::string_view default_name;
  uint64_t limit;
  std::string_view save_message;  // "Failed to save audio file: "
};

// The first part of an upload, received into a temporary file.
struct Received {
  std::shared_ptr<TempFile> file;
  std::string name;   // the part's file name, or the route's default name (not yet filtered)
  std::optional<std::string> filename;
  std::string head;   // the content's first bytes (up to 4)
  uint64_t size = 0;
  std::vector<http::Hold> holds;  // the upload's files and memory in the server's limits
};

HttpReply read_failure() { return text_reply(400, fmt::format("Failed to read upload: {}", http::kMultipartError)); }

// Reads the first part of the body into a temporary file, writing on the blocking pool in batches
// of a megabyte while the next batch arrives, so memory stays small whatever the part's size
// and the network and the disk work side by side.
//
// The upload acts only on a whole body: the body is read on to its end as its framing says (all
// of its length, or the last chunk and the trailer), within the route's limit and the body's
// deadline, before anything is answered. What follows the first part (further parts, the closing
// delimiter, an epilogue) is counted against the limit and dropped piece by piece in the same
// buffer, never held or parsed. A body that breaks, ends early, passes the limit or misses its
// deadline anywhere is refused, and the temporary file goes with it.
kit::Task<std::variant<Received, HttpReply>> receive_upload(const http::RequestContext& ctx, const UploadKind& kind) {
  auto ct = ctx.request.header("content-type");
  auto boundary = ct ? http::multipart_boundary(*ct) : std::nullopt;
  if (!boundary) co_return text_reply(400, std::string(http::kBoundaryRefusal));

  Received rec;
  if (const auto& limits = ctx.request.limits) {
    auto files = limits->take_descriptors(kUploadFiles);
    auto memory = files ? limits->take_memory(kUploadMemory) : std::nullopt;
    if (!memory) co_return text_reply(503, std::string(http::kServerBusyText));
    rec.holds = {std::move(*files), std::move(*memory)};
  }
  auto body = http::body_stream_of(ctx.request);
  http::MultipartReader reader(*boundary);
  rec.file = std::make_shared<TempFile>();
  Spool spool(rec.file);
  std::string pending;
  http::MultipartReader::Sink sink;
  sink.on_head = [&](const http::PartHead& h) {
    rec.filename = h.filename;
    return true;
  };
  sink.on_data = [&](std::string_view d) {
    if (rec.head.size() < 4) rec.head.append(d.substr(0, 4 - rec.head.size()));
    rec.size += d.size();
    if (pending.capacity() < kWriteBatch + kReadPiece) pending.reserve(kWriteBatch + kReadPiece);
    pending.append(d);
    return true;
  };
  auto save_failure = [&] { return text_reply(500, fmt::format("{}{}", kind.save_message, spool.error())); };

  std::optional<HttpReply> refusal;
  std::vector<char> buf(kReadPiece);
  uint64_t total = 0;
  for (;;) {
    http::BodyRead r = co_await body->read_some(buf);
    if (r.failed()) {
      refusal = read_failure();
      break;
    }
    if (r.end) {
      reader.finish(sink);
      break;
    }
    total += r.size;
    if (total > kind.limit) {
      refusal = read_failure();
      break;
    }
    if (reader.state() != http::MultipartReader::State::Reading) continue;  // after the part: dropped
    reader.feed(std::string_view(buf.data(), r.size), sink);
    if (reader.state() == http::MultipartReader::State::Failed) break;
    // The part's last batch is written while the rest of the body is read.
    const bool part_read = reader.state() != http::MultipartReader::State::Reading;
    if ((pending.size() >= kWriteBatch || (part_read && !pending.empty())) && !co_await spool.write(pending)) {
      refusal = save_failure();
      break;
    }
  }
  if (!refusal) {
    switch (reader.state()) {
      case http::MultipartReader::State::NoPart:
        refusal = text_reply(400, "No file in upload");
        break;
      case http::MultipartReader::State::Done:
        break;
      default:
        // Malformed, or cut off at the end of a body whose framing ended: refused like a broken
        // body, so the connection closes after the answer.
        body->refuse();
        refusal = read_failure();
    }
  }
  if (!refusal && (!pending.empty() || !spool.started()) && !co_await spool.write(pending)) refusal = save_failure();
  // Every road waits for the write in flight, so a refused upload's temporary file is gone by the
  // time the refusal is answered.
  const bool written = co_await spool.wait();
  if (refusal) co_return std::move(*refusal);
  if (!written) co_return save_failure();
  // Flushed to disk here, before the upload waits for the show-operations lock, so that placing
  // it under the lock is a rename.
  TempFile* file = rec.file.get();
  auto flushed = co_await kit::run_blocking([file] { return file->finish(); });
  if (!flushed) co_return text_reply(500, fmt::format("{}{}", kind.save_message, flushed.error().message));
  rec.name = rec.filename ? *rec.filename : std::string(kind.default_name);
  co_return std::move(rec);
}

// ---- putting the file in place ----

struct Placed {
  enum Kind { Stored, Exists, FolderFailed, SaveFailed } kind = Stored;
  std::string error;  // the operating system's text for the two failures
};

// The answer to a placement that did not store the file: a 500 naming the folder or the file of
// `what` ("audio", "MIDI", "regions") when it failed, `reply` marked as describing the file already
// there when the name is taken; nothing when the file was stored.
template <class Reply>
std::optional<HttpReply> placement_reply(const Placed& placed, std::string_view what, Reply& reply) {
  switch (placed.kind) {
    case Placed::FolderFailed:
      return text_reply(500, fmt::format("Failed to create {} directory: {}", what, placed.error));
    case Placed::SaveFailed:
      return text_reply(500, fmt::format("Failed to save {} file: {}", what, placed.error));
    case Placed::Exists:
      reply.exists = true;
      return json_reply(reply);
    case Placed::Stored:
      break;
  }
  return std::nullopt;
}

bool is_link_entry(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Moves `from` to `to`: replacing what is there with `overwrite` (the caller has made sure it is
// no link), else only when nothing is there (EEXIST otherwise). 0 or the error number.
int move_into_place(const fs::path& from, const fs::path& to, bool overwrite) {
  if (overwrite) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  return nusk_core::paths::rename_no_replace(from, to);
}

// The temporary file is on another file system than the target folder: its content is copied to a
// new temporary file beside the target, flushed, and renamed into place, so the target's name
// never shows a half-copied file. The temporary copy is removed on every failure.
Placed copy_into_place(const TempFile& tmp, const fs::path& folder, const fs::path& full, bool overwrite) {
  const int in = ::open(tmp.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {Placed::SaveFailed, nusk_core::paths::io_error(errno).message};
  auto created = nusk_core::paths::create_temp_file(folder);
  if (!created) {
    ::close(in);
    return {Placed::SaveFailed, created.error().message};
  }
  const int out = created->fd;
  int err = nusk_core::paths::copy_fd(in, out);
  ::close(in);
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0) err = move_into_place(created->path, full, overwrite);
  if (err != 0) {
    ::unlink(created->path.c_str());
    if (err == EEXIST && !overwrite) return {Placed::Exists, {}};
    return {Placed::SaveFailed, nusk_core::paths::io_error(err).message};
  }
  sync_folder(folder);
  return {Placed::Stored, {}};
}

// Creates the target folder (a sub-folder of an existing song folder: the song's own folder is
// never made here), then moves the flushed temporary file to folder/name. Without `overwrite` an
// entry of any kind at that name stays and the answer is Exists; with it, a file is replaced, and
// a symbolic link is neither followed nor replaced (the save fails). Blocking.
Placed place_upload(TempFile& tmp, const fs::path& folder, const std::string& name, bool overwrite) {
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) return {Placed::FolderFailed, nusk_core::paths::io_error(ec).message};
  const fs::path full = folder / name;
  if (nusk_core::paths::exists_no_follow(full)) {
    if (!overwrite) return {Placed::Exists, {}};
    if (is_link_entry(full)) return {Placed::SaveFailed, nusk_core::paths::io_error(ELOOP).message};
  }
  const int err = move_into_place(tmp.path(), full, overwrite);
  if (err == EXDEV) return copy_into_place(tmp, folder, full, overwrite);
  if (err == EEXIST && !overwrite) return {Placed::Exists, {}};
  if (err != 0) return {Placed::SaveFailed, nusk_core::paths::io_error(err).message};
  tmp.release();
  sync_folder(folder);
  return {Placed::Stored, {}};
}

kit::Task<Placed> place_upload_blocking(TempFile& tmp, fs::path folder, std::string name, bool overwrite) {
  TempFile* t = &tmp;
  co_return co_await kit::run_blocking([&] {
    return place_upload(*t, folder, name, overwrite);
  });
}

bool overwrite_of(const http::RequestContext& ctx) { return ctx.query.flag("overwrite").value_or(false); }

// ---- the song an upload goes to ----

// An upload goes to the song that was active when it arrived: it notes that song's id then, and
// stores its file under the show-operations lock only while that song is still the active one
// (under the name it has by then), so a rename, a delete or a load meanwhile never leaves a file
// outside its song, and a song's folder is never made again by an upload.

constexpr std::string_view kNoActiveSong = "No song is active: load a song before uploading";
constexpr std::string_view kActiveSongChanged = "The active song changed during the upload";

// The active song's id as the upload arrives; nothing when the setlist names no song the index
// knows.
kit::Task<std::optional<std::string>> noted_active_song(ServerState& state) {
  co_return co_await state.song_index.get([](const SongIndex& index) -> std::optional<std::string> {
    auto active = index.active_song();
    if (!active) return std::nullopt;
    return std::move(active->id);
  });
}

// Under the show-operations lock: the folder of song `noted` when it is still the active song,
// else the 409 answer.
kit::Task<std::variant<fs::path, HttpReply>> noted_song_folder(ServerState& state, const std::string& noted) {
  auto active = co_await state.song_index.get([](const SongIndex& index) { return index.active_song(); });
  if (!active || active->id != noted) co_return text_reply(409, std::string(kActiveSongChanged));
  co_return nusk_core::paths::song_dir(active->name);
}

// ---- the routes ----

constexpr UploadKind kAudio{"track.wav", http::kAudioUploadLimit, "Failed to save audio file: "};
constexpr UploadKind kMidi{"track.mid", http::kMidiUploadLimit, "Failed to save MIDI file: "};
constexpr UploadKind kRegions{"regions.csv", http::kRegionsUploadLimit, "Failed to save regions file: "};

kit::Task<HttpReply> upload_audio(http::RequestContext& ctx, std::shared_ptr<ServerState> state) {
  const auto noted = co_await noted_active_song(*state);
  if (!noted) co_return text_reply(409, std::string(kNoActiveSong));
  auto got = co_await receive_upload(ctx, kAudio);
  if (auto* refusal = std::get_if<HttpReply>(&got)) co_return std::move(*refusal);
  Received rec = std::move(std::get<Received>(got));

  if (!looks_like_wav_or_mp3(rec.head)) co_return text_reply(400, "File must be WAV or MP3 format");

  const std::string stored = stored_upload_name(rec.filename, kAudio.default_name);
  AudioUploadResponse reply{"backtracks/" + stored, false};
  fs::path folder;
  {
    auto show = co_await state->show_ops.lock();
    auto song = co_await noted_song_folder(*state, *noted);
    if (auto* changed = std::get_if<HttpReply>(&song)) co_return std::move(*changed);
    folder = std::get<fs::path>(song) / "backtracks";
    Placed placed = co_await place_upload_blocking(*rec.file, folder, stored, overwrite_of(ctx));
    if (auto answer = placement_reply(placed, "audio", reply)) co_return std::move(*answer);
  }
  logf(LogLevel::Info, kTarget, "Uploaded audio file: {} ({} bytes)", nusk_core::paths::path_text(folder / stored),
       rec.size);
  co_return json_reply(reply);
}

kit::Task<HttpReply> upload_midi(http::RequestContext& ctx, std::shared_ptr<ServerState> state) {
  const auto noted = co_await noted_active_song(*state);
  if (!noted) co_return text_reply(409, std::string(kNoActiveSong));
  auto got = co_await receive_upload(ctx, kMidi);
  if (auto* refusal = std::get_if<HttpReply>(&got)) co_return std::move(*refusal);
  Received rec = std::move(std::get<Received>(got));

  // The file is checked and timed as received, before anything is stored: a file that does not
  // parse, or cannot be timed, is refused and leaves nothing behind.
  const fs::path tmp_path = rec.file->path();
  auto parsed = co_await kit::run_blocking([&] { return midi::parse_midi_file(tmp_path, 0, false); });
  if (!parsed) co_return text_reply(400, "Invalid MIDI file");
  const uint64_t duration_us = parsed->duration_us;

  const std::string stored = stored_upload_name(rec.filename, kMidi.default_name);
  MidiUploadResponse reply{"midi/" + stored, static_cast<double>(duration_us) / 1000000.0, false};
  fs::path full;
  {
    auto show = co_await state->show_ops.lock();
    auto song = co_await noted_song_folder(*state, *noted);
    if (auto* changed = std::get_if<HttpReply>(&song)) co_return std::move(*changed);
    const fs::path folder = std::get<fs::path>(song) / "midi";
    full = folder / stored;
    Placed placed = co_await place_upload_blocking(*rec.file, folder, stored, overwrite_of(ctx));
    if (placed.kind == Placed::Exists) {
      // The answer describes the file already there; a symbolic link there is not followed.
      auto existing = co_await kit::run_blocking([&]() -> nusk_core::Result<midi::ParsedMidiFile> {
        if (is_link_entry(full)) return nusk_core::paths::io_error(ELOOP);
        return midi::parse_midi_file(full, 0, false);
      });
      if (!existing) co_return text_reply(500, "Failed to parse MIDI file: " + existing.error().message);
      reply.duration_secs = static_cast<double>(existing->duration_us) / 1000000.0;
    }
    if (auto answer = placement_reply(placed, "MIDI", reply)) co_return std::move(*answer);
  }
  logf(LogLevel::Info, kTarget, "Uploaded MIDI file: {} ({:.1f}s)", nusk_core::paths::path_text(full),
       reply.duration_secs);
  co_return json_reply(reply);
}

kit::Task<HttpReply> upload_regions(http::RequestContext& ctx, std::shared_ptr<ServerState> state) {
  const auto noted = co_await noted_active_song(*state);
  if (!noted) co_return text_reply(409, std::string(kNoActiveSong));
  auto got = co_await receive_upload(ctx, kRegions);
  if (auto* refusal = std::get_if<HttpReply>(&got)) co_return std::move(*refusal);
  Received rec = std::move(std::get<Received>(got));

  const fs::path tmp_path = rec.file->path();
  auto text = co_await kit::run_blocking(
      [&] { return nusk_core::paths::read_file(tmp_path, nusk_core::paths::kMaxRegionsFileBytes); });
  if (!text) co_return text_reply(500, "Failed to save regions file: " + text.error().message);
  if (!nusk_core::paths::is_valid_utf8(*text)) co_return text_reply(400, "File is not valid UTF-8 text");

  // Read against the running tempo, stored and made the running regions as one show operation.
  auto show = co_await state->show_ops.lock();
  auto song = co_await noted_song_folder(*state, *noted);
  if (auto* changed = std::get_if<HttpReply>(&song)) co_return std::move(*changed);
  std::optional<nusk_core::types::TempoSource> source = co_await state->config.get(&ServerConfig::tempo_source);
  if (!source)
    co_return text_reply(400, "No tempo source configured. Set a BPM and time signature before uploading regions.");
  nusk_core::Result<std::vector<Region>> regions = std::vector<Region>{};
  {
    auto map = co_await state->tempo_map.read();
    regions = nusk_core::regions::parse_regions_csv(*text, *source, map->has_value() ? &**map : nullptr);
  }
  if (!regions) co_return text_reply(400, "Failed to parse regions CSV: " + regions.error().message);
  text->clear();
  text->shrink_to_fit();

  const fs::path folder = std::get<fs::path>(song) / "regions";
  const std::string stored = stored_upload_name(rec.filename, kRegions.default_name);
  RegionsUploadResponse reply{stored, regions->size(), false};
  Placed placed = co_await place_upload_blocking(*rec.file, folder, stored, overwrite_of(ctx));
  if (auto answer = placement_reply(placed, "regions", reply)) co_return std::move(*answer);
  {
    auto cfg = co_await state->config.write();
    cfg->regions_file = stored;
  }
  co_await state->regions.set(*regions);
  state->broadcast(ServerMessage{ServerMessage::RegionsLoaded{std::move(*regions)}});
  show.unlock();
  logf(LogLevel::Info, kTarget, "Uploaded regions CSV: {} ({} regions)", nusk_core::paths::path_text(folder / stored),
       reply.region_count);
  co_return json_reply(reply);
}

kit::Task<HttpReply> delete_regions(std::shared_ptr<ServerState> state) {
  // A change of the running settings, made under the show-operations lock like every other: a
  // settings post checks the settings it was read from and stores its own under that lock.
  auto show = co_await state->show_ops.lock();
  {
    auto cfg = co_await state->config.write();
    cfg->regions_file.reset();
  }
  co_await state->regions.set({});
  state->broadcast(ServerMessage{ServerMessage::RegionsLoaded{}});
  logf(LogLevel::Info, kTarget, "Cleared regions for active song");
  co_return HttpReply{204, "", ""};
}

}  // namespace

void bind_upload_routes(http::Router& router, std::shared_ptr<ServerState> state) {
  router.bind(http::RouteId::UploadAudio, [state](http::RequestContext& ctx) { return upload_audio(ctx, state); });
  router.bind(http::RouteId::UploadMidi, [state](http::RequestContext& ctx) { return upload_midi(ctx, state); });
  router.bind(http::RouteId::UploadRegions,
              [state](http::RequestContext& ctx) { return upload_regions(ctx, state); });
  router.bind(http::RouteId::DeleteRegions, [state](http::RequestContext&) { return delete_regions(state); });
}

}  // namespace nusk_ws_server::api
