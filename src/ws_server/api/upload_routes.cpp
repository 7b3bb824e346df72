/*
 * Receives audio, MIDI and region files as multipart uploads and stores them in the active song's
 * folder. Each upload route runs the same stages: receive_upload streams the first part into a
 * TempFile, the route checks the content, and place_upload moves the file to its final name on the
 * blocking pool. A refusal at any stage drops the TempFile, which removes what was received. A
 * stored regions file also becomes the running one: the config, the in-memory region list and the
 * connected clients are updated in that order. Deleting regions resets the same state and leaves
 * the song's files alone.
 */
#include "ws_server/api/upload_routes.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/library_json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/regions.hpp"
#include "ws_server/api/upload_rules.hpp"
#include "ws_server/http/body_stream.hpp"
#include "ws_server/http/extract.hpp"
#include "ws_server/http/multipart.hpp"
#include "ws_server/kit/blocking.hpp"
#include "ws_server/midi_parse.hpp"
#include "ws_server/protocol.hpp"

namespace nusk_ws_server::api {

// ---- replies ----

struct AudioUploadResponse {
  std::string file_path;
  // True when an entry of that name was already there and the upload was dropped; left out of the
  // JSON when false.
  bool exists = false;
};
struct MidiUploadResponse {
  std::string file_path;
  // Describes the file that ends up under file_path: the uploaded one when it was stored, the one
  // already there when exists is true.
  double duration_secs = 0.0;
  bool exists = false;
};
struct RegionsUploadResponse {
  // The bare file name, without a folder prefix such as the "midi/" of the MIDI reply. The same
  // text goes into the config's regions_file.
  std::string file_path;
  // Counted from the uploaded text, even when exists is true and another file keeps the name.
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
// Unlike the two replies above, exists is written here even when false.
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
using nusk_core::HttpReply;
using nusk_core::LogLevel;
using nusk_core::logf;
using nusk_core::library_json::json_reply;

constexpr std::string_view kTarget = "nusk_ws_server::api";
constexpr size_t kReadPiece = 256 * 1024;   // one read from the connection
constexpr size_t kWriteBatch = 1024 * 1024;  // content gathered before one write to the file

HttpReply text_reply(uint16_t status, std::string message) {
  return nusk_core::error_reply({status, std::move(message)});
}

// ---- the temporary file ----

// A file in the data folder's ".uploads" folder, removed when dropped unless it was moved into
// place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // path_ is set only once open() has created the file, so dropping an unopened TempFile removes
  // nothing.
  ~TempFile() {
    close_fd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  nusk_core::Status open() {
    const fs::path dir = nusk_core::paths::nusk_dir() / ".uploads";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return nusk_core::paths::io_error(ec);
    std::random_device rd;
    // Only a name collision leads to another attempt; any other error ends the search at once.
    // After 16 collisions the caller gets EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
      // Two 32-bit draws fill the high and low halves of a 64-bit number, printed below as 16 hex
      // digits with leading zeros.
      const uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
      fs::path p = dir / fmt::format("upload-{:016x}", r);
      // O_EXCL makes the name check and the creation one step, so two uploads that draw the same
      // number cannot share a file.
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(p);
        return {};
      }
      if (errno != EEXIST) return nusk_core::paths::io_error(errno);
    }
    return nusk_core::paths::io_error(EEXIST);
  }

  nusk_core::Status write(std::string_view data) {
    // write may take less than it was given. If 1,000,000 bytes of a 1,048,576-byte batch are
    // taken, the next turn starts at the remaining 48,576.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same data is tried
        // again.
        if (errno == EINTR) continue;
        return nusk_core::paths::io_error(errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Flushes the content to disk and closes the file.
  nusk_core::Status finish() {
    // place_upload calls this before the file gets its final name, so a content that cannot be
    // flushed is reported as a failed save and does not appear in the song's folder.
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
    // The reset to -1 makes a second call harmless: the destructor calls this again after finish()
    // and must not close a descriptor number that has since been reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  fs::path path_;
};

// What an upload route needs to know of its route.
struct UploadKind {
  std::string_view default_name;
  // Largest accepted request body in bytes, with the multipart boundaries and part headers counted
  // in.
  uint64_t limit;
  std::string_view save_message;  // "Failed to save audio file: "
};

// The first part of an upload, received into a temporary file.
struct Received {
  std::unique_ptr<TempFile> file;
  std::string name;   // the part's file name, or the route's default name (not yet filtered)
  // Kept as optional next to `name`, because the routes hand it with the default name to
  // stored_upload_name to get the name used on disk.
  std::optional<std::string> filename;
  std::string head;   // the content's first bytes (up to 4)
  uint64_t size = 0;
};

// Writes what was gathered to the temporary file (opening it first) on the blocking pool.
kit::Task<bool> flush_pending(TempFile& file, std::string& pending, std::optional<std::string>& error) {
  // The swap leaves `pending` empty for the next pieces, while the batch lives in this coroutine's
  // frame until the blocking write is done.
  std::string batch;
  batch.swap(pending);
  TempFile* f = &file;
  auto st = co_await kit::run_blocking([&]() -> nusk_core::Status {
    // The file is created by the first flush, so an upload refused before a batch has gathered
    // leaves the disk untouched.
    if (!f->is_open()) {
      if (auto opened = f->open(); !opened) return opened;
    }
    return f->write(batch);
  });
  if (!st) error = st.error().message;
  co_return st.ok();
}

HttpReply read_failure() { return text_reply(400, fmt::format("Failed to read upload: {}", http::kMultipartError)); }

// Reads the first part of the body into a temporary file, writing on the blocking pool in batches
// of about a megabyte, so memory stays small whatever the part's size.
kit::Task<std::variant<Received, HttpReply>> receive_upload(const http::RequestContext& ctx, const UploadKind& kind) {
  auto ct = ctx.request.header("content-type");
  auto boundary = ct ? http::multipart_boundary(*ct) : std::nullopt;
  // Without a boundary the body cannot be split, so the request is refused before any of it is
  // read.
  if (!boundary) co_return text_reply(400, std::string(http::kBoundaryRefusal));

  auto body = http::body_stream_of(ctx.request);
  http::MultipartReader reader(*boundary);
  Received rec;
  // TempFile can be neither copied nor moved; held by pointer, it passes from here to the route
  // along with the rest of Received.
  rec.file = std::make_unique<TempFile>();
  std::string pending;
  http::MultipartReader::Sink sink;
  sink.on_head = [&](const http::PartHead& h) {
    rec.filename = h.filename;
    return true;
  };
  sink.on_data = [&](std::string_view d) {
    // The first bytes may be spread over several calls: after a 3-byte piece, one more byte is
    // taken from the next. A content shorter than 4 bytes leaves a shorter head.
    if (rec.head.size() < 4) rec.head.append(d.substr(0, 4 - rec.head.size()));
    rec.size += d.size();
    pending.append(d);
    return true;
  };

  std::optional<std::string> write_error;


  std::vector<char> buf(kReadPiece);
  uint64_t total = 0;
  // The loop ends as soon as the reader leaves the Reading state, so whatever follows in the body
  // is not waited for.
  while (reader.state() == http::MultipartReader::State::Reading) {
    http::BodyRead r = co_await body->read_some(buf);
    if (r.failed()) co_return read_failure();
    // The body has ended; finish() lets the reader settle its state, and the switch below tells a
    // complete part from a body that broke off.
    if (r.end) {
      reader.finish(sink);
      break;
    }
    total += r.size;
    // Checked before the piece is fed to the reader. A body of exactly the limit passes; one byte
    // more gets the same 400 as a broken connection.
    if (total > kind.limit) co_return read_failure();
    reader.feed(std::string_view(buf.data(), r.size), sink);
    // Tested after each piece, so `pending` can pass the 1 MiB mark by about one 256 KiB read
    // before it is written out.
    if (pending.size() >= kWriteBatch && !co_await flush_pending(*rec.file, pending, write_error))
      co_return text_reply(500, fmt::format("{}{}", kind.save_message, *write_error));
  }
  switch (reader.state()) {
    case http::MultipartReader::State::NoPart:
      co_return text_reply(400, "No file in upload");
    case http::MultipartReader::State::Done:
      break;
    default:
      co_return read_failure();
  }
  // Writes the rest that never filled a batch. An empty part has nothing pending but still goes
  // through here, because the routes need a file that exists and is open.
  if ((!pending.empty() || !rec.file->is_open()) && !co_await flush_pending(*rec.file, pending, write_error))
    co_return text_reply(500, fmt::format("{}{}", kind.save_message, *write_error));
  rec.name = rec.filename ? *rec.filename : std::string(kind.default_name);
  co_return std::move(rec);
}

// ---- putting the file in place ----

struct Placed {
  enum Kind { Stored, Exists, FolderFailed, SaveFailed } kind = Stored;
  std::string error;  // the operating system's text for the two failures
};

// An entry that cannot be examined, a missing one included, counts as no link.
bool is_link_entry(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates the target folder, then moves the temporary file to folder/name. Without `overwrite` an
// entry of any kind at that name stays and the answer is Exists; with it, a file is replaced, and
// a symbolic link is neither followed nor replaced (the save fails). Blocking.
Placed place_upload(TempFile& tmp, const fs::path& folder, const std::string& name, bool overwrite) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {Placed::FolderFailed, nusk_core::paths::io_error(ec).message};
  const fs::path full = folder / name;
  // This early look avoids flushing a file that will not be stored. It does not settle the matter:
  // an entry created after it is caught by the no-replace calls below.
  if (nusk_core::paths::exists_no_follow(full)) {
    if (!overwrite) return {Placed::Exists, {}};
    if (is_link_entry(full)) return {Placed::SaveFailed, nusk_core::paths::io_error(ELOOP).message};
  }
  if (auto st = tmp.finish(); !st) return {Placed::SaveFailed, st.error().message};
  // A plain rename swaps the new file in as one step, so readers see the old content or the new
  // one. RENAME_NOREPLACE fails with EEXIST instead of replacing.
  int rc = overwrite ? ::rename(tmp.path().c_str(), full.c_str())
                     : ::renameat2(AT_FDCWD, tmp.path().c_str(), AT_FDCWD, full.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !overwrite && errno == EEXIST) return {Placed::Exists, {}};
  if (rc != 0 && errno == EINVAL && !overwrite) {
    // A file system without the no-replace rename: a hard link never replaces anything either.
    rc = ::link(tmp.path().c_str(), full.c_str());
    if (rc != 0 && errno == EEXIST) return {Placed::Exists, {}};
    if (rc == 0) return {Placed::Stored, {}};  // the temporary name is removed with `tmp`
  }
  // errno comes from the last call tried, the rename or the hard link, so a link refused across
  // file systems also ends up in the copy.
  if (rc != 0 && errno == EXDEV) {
    // The songs folder is on another file system: copy, never through a link at the target.
    if (is_link_entry(full)) return {Placed::SaveFailed, nusk_core::paths::io_error(ELOOP).message};
    // With copy_options::none an existing target is reported as file_exists and kept. The
    // temporary file stays behind after a copy, and `tmp` removes it since release() is not
    // called.
    fs::copy_file(tmp.path(), full, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
    if (ec == std::errc::file_exists) return {Placed::Exists, {}};
    if (ec) return {Placed::SaveFailed, nusk_core::paths::io_error(ec).message};
    return {Placed::Stored, {}};
  }
  if (rc != 0) return {Placed::SaveFailed, nusk_core::paths::io_error(errno).message};
  tmp.release();
  return {Placed::Stored, {}};
}

// The folder and name are held by value in this frame during the blocking work. `tmp` is a
// reference, so the caller has to keep it alive until the task completes.
kit::Task<Placed> place_upload_blocking(TempFile& tmp, fs::path folder, std::string name, bool overwrite) {
  TempFile* t = &tmp;
  co_return co_await kit::run_blocking([&] {
    return place_upload(*t, folder, name, overwrite);
  });
}

bool overwrite_of(const http::RequestContext& ctx) { return ctx.query.flag("overwrite").value_or(false); }

// ---- the routes ----

constexpr UploadKind kAudio{"track.wav", http::kAudioUploadLimit, "Failed to save audio file: "};
constexpr UploadKind kMidi{"track.mid", http::kMidiUploadLimit, "Failed to save MIDI file: "};
constexpr UploadKind kRegions{"regions.csv", http::kRegionsUploadLimit, "Failed to save regions file: "};

kit::Task<HttpReply> upload_audio(http::RequestContext& ctx, std::shared_ptr<ServerState> state) {
  auto got = co_await receive_upload(ctx, kAudio);
  if (auto* refusal = std::get_if<HttpReply>(&got)) co_return std::move(*refusal);
  Received rec = std::move(std::get<Received>(got));

  // The format is judged from the head alone, which holds at most the first four bytes.
  if (!looks_like_wav_or_mp3(rec.head)) co_return text_reply(400, "File must be WAV or MP3 format");

  // Asked after the body has arrived, so a song change during a long upload sends the file to the
  // song that is active at the end.
  const std::string song = co_await state->active_song_name();
  const fs::path folder = nusk_core::paths::song_dir(song) / "backtracks";
  const std::string stored = stored_upload_name(rec.filename, kAudio.default_name);
  AudioUploadResponse reply{"backtracks/" + stored, false};
  Placed placed = co_await place_upload_blocking(*rec.file, folder, stored, overwrite_of(ctx));
  switch (placed.kind) {
    case Placed::FolderFailed:
      co_return text_reply(500, "Failed to create audio directory: " + placed.error);
    case Placed::SaveFailed:
      co_return text_reply(500, "Failed to save audio file: " + placed.error);
    case Placed::Exists:
      reply.exists = true;
      co_return json_reply(reply);
    case Placed::Stored:
      break;
  }
  logf(LogLevel::Info, kTarget, "Uploaded audio file: {} ({} bytes)", nusk_core::paths::path_text(folder / stored),
       rec.size);
  co_return json_reply(reply);
}

kit::Task<HttpReply> upload_midi(http::RequestContext& ctx, std::shared_ptr<ServerState> state) {
  auto got = co_await receive_upload(ctx, kMidi);
  if (auto* refusal = std::get_if<HttpReply>(&got)) co_return std::move(*refusal);
  Received rec = std::move(std::get<Received>(got));

  // The file is checked and timed as received, before anything is stored: a file that does not
  // parse, or cannot be timed, is refused and leaves nothing behind.
  const fs::path tmp_path = rec.file->path();
  // The file can be parsed by path while still open for writing: its batches have already been
  // handed to the system, and the flush to disk comes only when it is placed.
  auto parsed = co_await kit::run_blocking([&] { return midi::parse_midi_file(tmp_path, 0, false); });
  if (!parsed) co_return text_reply(400, "Invalid MIDI file");
  const uint64_t duration_us = parsed->duration_us;

  const std::string song = co_await state->active_song_name();
  const fs::path folder = nusk_core::paths::song_dir(song) / "midi";
  const std::string stored = stored_upload_name(rec.filename, kMidi.default_name);
  const fs::path full = folder / stored;
  // Microseconds become seconds: 2,500,000 gives 2.5.
  MidiUploadResponse reply{"midi/" + stored, static_cast<double>(duration_us) / 1000000.0, false};
  Placed placed = co_await place_upload_blocking(*rec.file, folder, stored, overwrite_of(ctx));
  switch (placed.kind) {
    case Placed::FolderFailed:
      co_return text_reply(500, "Failed to create MIDI directory: " + placed.error);
    case Placed::SaveFailed:
      co_return text_reply(500, "Failed to save MIDI file: " + placed.error);
    case Placed::Exists: {
      // The answer describes the file already there; a symbolic link there is not followed.
      auto existing = co_await kit::run_blocking([&]() -> nusk_core::Result<midi::ParsedMidiFile> {
        if (is_link_entry(full)) return nusk_core::paths::io_error(ELOOP);
        return midi::parse_midi_file(full, 0, false);
      });
      if (!existing) co_return text_reply(500, "Failed to parse MIDI file: " + existing.error().message);
      reply.duration_secs = static_cast<double>(existing->duration_us) / 1000000.0;
      reply.exists = true;
      co_return json_reply(reply);
    }
    case Placed::Stored:
      break;
  }
  logf(LogLevel::Info, kTarget, "Uploaded MIDI file: {} ({:.1f}s)", nusk_core::paths::path_text(full),
       reply.duration_secs);
  co_return json_reply(reply);
}

kit::Task<HttpReply> upload_regions(http::RequestContext& ctx, std::shared_ptr<ServerState> state) {
  auto got = co_await receive_upload(ctx, kRegions);
  if (auto* refusal = std::get_if<HttpReply>(&got)) co_return std::move(*refusal);
  Received rec = std::move(std::get<Received>(got));

  const fs::path tmp_path = rec.file->path();
  auto text = co_await kit::run_blocking(
      [&] { return nusk_core::paths::read_file(tmp_path, nusk_core::paths::kMaxRegionsFileBytes); });
  // A text that cannot be read back, for example one beyond the size cap given to read_file, is
  // answered with 500 rather than 400.
  if (!text) co_return text_reply(500, "Failed to save regions file: " + text.error().message);
  if (!nusk_core::paths::is_valid_utf8(*text)) co_return text_reply(400, "File is not valid UTF-8 text");

  std::optional<nusk_core::types::TempoSource> source;
  {
    // The tempo source is copied out so that the config lock is released before the tempo map lock
    // is taken.
    auto cfg = co_await state->config.read();
    source = cfg->tempo_source;
  }
  if (!source)
    co_return text_reply(400, "No tempo source configured. Set a BPM and time signature before uploading regions.");
  nusk_core::Result<std::vector<Region>> regions = std::vector<Region>{};
  {
    auto map = co_await state->tempo_map.read();
    // The parser gets a pointer into the shared map, or null when there is none, so the read lock
    // is held until parsing is done.
    regions = nusk_core::regions::parse_regions_csv(*text, *source, map->has_value() ? &**map : nullptr);
  }
  if (!regions) co_return text_reply(400, "Failed to parse regions CSV: " + regions.error().message);
  // clear() alone keeps the buffer; shrink_to_fit asks for the memory back before the file is
  // placed.
  text->clear();
  text->shrink_to_fit();

  const std::string song = co_await state->active_song_name();
  const fs::path folder = nusk_core::paths::song_regions_dir(song);
  const std::string stored = stored_upload_name(rec.filename, kRegions.default_name);
  RegionsUploadResponse reply{stored, regions->size(), false};
  Placed placed = co_await place_upload_blocking(*rec.file, folder, stored, overwrite_of(ctx));
  switch (placed.kind) {
    case Placed::FolderFailed:
      co_return text_reply(500, "Failed to create regions directory: " + placed.error);
    case Placed::SaveFailed:
      co_return text_reply(500, "Failed to save regions file: " + placed.error);
    case Placed::Exists:
      // Returning here leaves the running config and region list as they were, and no client is
      // notified.
      reply.exists = true;
      co_return json_reply(reply);
    case Placed::Stored:
      break;
  }
  {
    auto cfg = co_await state->config.write();
    // Reached only once the file is stored, so a failed save cannot leave the config naming it.
    cfg->regions_file = stored;
  }
  {
    // The list is copied, because the broadcast below takes over the parsed one. The log line
    // after that uses the count saved in the reply, not the moved-from list.
    auto list = co_await state->regions.write();
    *list = *regions;
  }
  state->broadcast(ServerMessage{ServerMessage::RegionsLoaded{std::move(*regions)}});
  logf(LogLevel::Info, kTarget, "Uploaded regions CSV: {} ({} regions)", nusk_core::paths::path_text(folder / stored),
       reply.region_count);
  co_return json_reply(reply);
}

// Clears the config entry and the in-memory list and sends clients an empty region list. The CSV
// in the song's folder is not deleted, so a later upload of the same name without overwrite can
// still be answered with exists.
kit::Task<HttpReply> delete_regions(std::shared_ptr<ServerState> state) {
  {
    auto cfg = co_await state->config.write();
    cfg->regions_file.reset();
  }
  {
    auto list = co_await state->regions.write();
    list->clear();
  }
  state->broadcast(ServerMessage{ServerMessage::RegionsLoaded{}});
  logf(LogLevel::Info, kTarget, "Cleared regions for active song");
  co_return HttpReply{204, "", ""};
}

}  // namespace

// Each handler passes its shared pointer by value, so the route's coroutine holds its own
// reference to the state. The request context goes by reference and must outlive the returned
// task.
void bind_upload_routes(http::Router& router, std::shared_ptr<ServerState> state) {
  router.bind(http::RouteId::UploadAudio, [state](http::RequestContext& ctx) { return upload_audio(ctx, state); });
  router.bind(http::RouteId::UploadMidi, [state](http::RequestContext& ctx) { return upload_midi(ctx, state); });
  router.bind(http::RouteId::UploadRegions,
              [state](http::RequestContext& ctx) { return upload_regions(ctx, state); });
  router.bind(http::RouteId::DeleteRegions, [state](http::RequestContext&) { return delete_regions(state); });
}

}  // namespace nusk_ws_server::api
