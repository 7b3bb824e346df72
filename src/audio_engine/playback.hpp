#pragma once
// The transport shared by the server and the render cycle, and the decoded file tracks the
// render cycle plays.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace nusk_audio_engine::playback {

// Names one start of the transport (a Play or Record message): the engine stores its value in the
// transport record as it applies the start (PlaybackState::start_id), so whoever waits for that
// particular start (MIDI playback) knows it has come. Made only by next_start_id(), from one
// counter of the process that starts at 1: the record's 0 stands for no start applied yet, and no
// start carries it, so a start never passes for one the engine applied before it.
class StartId {
 public:
  uint64_t value() const { return value_; }
  bool operator==(const StartId&) const = default;

 private:
  explicit constexpr StartId(uint64_t value) : value_(value) {}
  friend StartId next_start_id();
  uint64_t value_;
};

// A new id, for a Play or Record about to be sent (any thread).
StartId next_start_id();

// Every field is a single atomic, used with relaxed ordering where no other says. The server
// writes it directly only for reads of the position and flags; every other change travels as a
// control message and is made by the render cycle, which also advances `position` with one atomic
// add per playing cycle.
//
// A jump of the transport (a seek, a start, a stop, the song's end: the position set rather than
// played on) is written under a sequence lock (write_jump), so a reader of the whole transport
// (read_transport) never takes a new position without the jump that set it.
struct PlaybackState {
  std::atomic<uint64_t> position{0};        // frames on the song's timeline
  std::atomic<uint64_t> preroll_target{0};  // where the count-in ends
  std::atomic<bool> playing{false};
  std::atomic<bool> recording{false};  // recording was asked for
  std::atomic<bool> preroll{false};  // count-in: tracks and click play, nothing is recorded
  std::atomic<bool> ended{false};    // the song reached its end
  // Frames the song lasts at least, whatever its file tracks (its MIDI tracks, set by the server):
  // playback ends at the larger of this and the tracks' length; with both 0 it never ends.
  std::atomic<uint64_t> min_length{0};
  // The id (StartId's value) of the last Play or Record applied, 0 before any; stored
  // after the other fields of that start with release ordering: a reader that loads it with
  // acquire ordering sees the start whole.
  std::atomic<uint64_t> start_id{0};
  // The number (ControlMessage's `seq`) of the last message applied that moved the position, 0
  // before any; stored after the position that message set, with release ordering: a reader that
  // loads it with acquire ordering and finds a number reads that position or a later one.
  std::atomic<uint64_t> applied_seq{0};
  // The sequence lock of the jumps: odd while the render cycle writes one, then the next even
  // number (it rises by 2 with each jump).
  // Held (odd) across the jump's own atomic stores only: no wait, no I/O; a reader never waits.
  std::atomic<uint64_t> jump_seq{0};
  // Where the last jump set the position.
  std::atomic<uint64_t> jumped_to{0};
  // `jump_seq` as the last start (Play or Record) left it: a larger one means jumps since.
  std::atomic<uint64_t> start_jump_seq{0};
};

// Does nothing: the step of a jump written at full speed (see write_jump).
struct NoStep {
  void operator()() const {}
};

// Writes one jump of the transport to `target` under the sequence lock: the position and
// `jumped_to`, then `stores` (the fields that go with the jump: flags, a start's id), all between
// the lock's odd and even numbers. Every store inside is a release store (those of `stores` too),
// so a reader that loads any of them with acquire ordering sees the odd number after it. `step`
// runs after each store of the lock's own, so a test can run a reader there (the engine passes
// nothing). Only the render cycle writes jumps (one writer); no lock, no wait, no allocation.
template <class Stores, class Step = NoStep>
void write_jump(PlaybackState& pb, uint64_t target, Stores&& stores, Step&& step = Step{}) {
  constexpr auto kRelease = std::memory_order_release;
  const uint64_t seq = pb.jump_seq.load(std::memory_order_relaxed);
  pb.jump_seq.store(seq + 1, std::memory_order_relaxed);
  step();
  pb.position.store(target, kRelease);
  step();
  pb.jumped_to.store(target, kRelease);
  step();
  stores();
  // A reader that finds the even number sees every store above.
  pb.jump_seq.store(seq + 2, kRelease);
  step();
}

// The transport as the last jump left it and the render cycle has played it on since.
struct TransportSnapshot {
  uint64_t jump_seq = 0;        // the lock's number (even)
  uint64_t start_jump_seq = 0;  // the lock's number as the last start left it
  uint64_t jumped_to = 0;       // where the last jump set the position
  uint64_t start_id = 0;        // the last start's id (StartId's value), 0 before any
  uint64_t position = 0;        // frames
  bool playing = false;
};

// Reads the transport whole: a position a jump set comes only with that jump's number. Nothing
// while a jump is being written (look again later). Lock-free; any thread.
std::optional<TransportSnapshot> read_transport(const PlaybackState& pb);

// One decoded file track. The sample lists are shared with the decoded-audio cache and never
// written here.
struct FileTrackBuffer {
  std::shared_ptr<const std::vector<float>> left;
  std::shared_ptr<const std::vector<float>> right;  // empty (or null) for a mono file
  uint64_t offset = 0;      // frames: where the first played sample sounds on the timeline
  uint64_t trim_start = 0;  // first decoded sample played
  uint64_t trim_end = 0;    // decoded sample at which playing stops (exclusive)
  bool stereo = false;

  // offset + (trim_end - trim_start), the difference 0 when negative, saturating.
  uint64_t end_on_timeline() const;
};

// The song's length in frames: the largest track end, 0 without tracks (no song end).
uint64_t song_length(std::span<const FileTrackBuffer> tracks);

// Fills dest[0..n) with one side's samples for the cycle that starts at old position p.
void fill_track_side(std::span<const float> samples, uint64_t offset, uint64_t trim_start,
                     uint64_t trim_end, uint64_t p, float* dest, uint64_t n);

}  // namespace nusk_audio_engine::playback
