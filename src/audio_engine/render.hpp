#pragma once
// The render cycle: the function the output device calls on its real-time thread for every
// buffer. It owns, for the life of the stream, the mixer, one source buffer per channel, the
// decoded file tracks, the click, the mappings and the engine's ends of the rings.
//
// One cycle: apply the waiting control messages, map the newest device input onto the input
// channels, advance the transport and play the file tracks and the click, run every channel
// through gain and effects into the buses, apply bus levels, place the buses on the device
// outputs, add the cycle to the recording block and publish the meters. It takes no lock, waits
// for nothing, writes no log line and allocates only to lengthen a buffer for a longer cycle;
// recording blocks are allocated before the stream starts and never lengthened here.
//
// A take records from the end of its count-in (to the frame) up to the song's end (to the frame).
// The block in hand goes to the writer when it is full and when the take ends; only then is the
// recording state's `active` flag cleared, so the writer finds the last block in its ring.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio_engine/click.hpp"
#include "audio_engine/control.hpp"
#include "audio_engine/input.hpp"
#include "audio_engine/mixer.hpp"
#include "audio_engine/playback.hpp"
#include "audio_engine/recording.hpp"
#include "core/audio_types.hpp"

namespace nusk_audio_engine::render {

inline constexpr size_t kMaxMeteredChannels = 32;

// The one-time diagnostic line of the render cycle. The cycle only stores the numbers; a thread
// that may log writes the line with `flush`.
struct RenderDiagnostic {
  std::atomic<bool> logged{false};  // the first cycle that runs has stored its numbers
  std::atomic<bool> ready{false};   // numbers waiting for `flush`
  std::atomic<uint64_t> num_frames{0}, out_buf_len{0}, n_out_ch{0}, input_valid_frames{0};

  // Not real-time: logs "[DIAG] Output callback: ..." at INFO if a cycle left its numbers and
  // they have not been logged yet. Returns true when it wrote the line.
  bool flush();
};

// The render cycle's share of a take: the block it is filling. A block collects cycles until it is
// full or the take ends, then goes to the writer.
struct TakeTap {
  recording::RecordingBlock block;
  bool holding = false;  // `block` was taken from the free ring and not handed over yet
};

struct RenderContext {
  mixer::Mixer mixer{48000.0f, 0};
  std::vector<std::vector<float>> source_l;  // one per channel, at the channel's index
  std::vector<std::vector<float>> source_r;
  std::vector<nusk_core::audio_types::ChannelMapping> input_mapping;   // entry j feeds channel j
  std::vector<playback::FileTrackBuffer> file_tracks;                  // in track order
  std::vector<nusk_core::audio_types::ChannelMapping> output_mapping;  // entry j places bus j
  std::optional<click::ClickGenerator> click;
  std::shared_ptr<std::atomic<bool>> running;  // absent counts as stopped
  stream::ControlConsumer control_consumer;
  std::shared_ptr<playback::PlaybackState> playback;
  std::shared_ptr<recording::RecordingState> recording;
  std::shared_ptr<stream::SharedInputBuffer> input_buffer;
  std::shared_ptr<RenderDiagnostic> diag;
  stream::MeterProducer meter_producer;
  uint64_t output_channels = 0;
  uint64_t first_file_track_channel = 0;  // equals the number of input mapping entries
  uint64_t song_length = 0;               // frames the file tracks last (the song may last longer)
  uint64_t file_track_count = 0;
  std::optional<recording::AudioRingPair> recording_ring;
  TakeTap take;

  // Completes a context whose mixer, mappings and file tracks are set: the file-track channel
  // indexes and count, the song length, each file-track channel's stereo flag (its pan gains
  // are recomputed in the first cycle), and one zeroed source pair per mixer channel of the
  // mixer's buffer size where none is given yet.
  void finish_setup();
};

// The device's output buffer: interleaved 32-bit floats.
struct OutputBuffer {
  float* data = nullptr;
  uint64_t channels = 0;
  uint64_t byte_size = 0;
};

// One render cycle of `frames` frames. Always returns 0 (success). A buffer whose size is not
// frames x output_channels x 4 bytes, or whose channel count is not `output_channels`, receives
// silence and nothing else happens in that cycle. The output never holds NaN or infinity.
int32_t render_cycle(RenderContext& ctx, uint64_t frames, OutputBuffer out);

}  // namespace nusk_audio_engine::render
