#include "audio_engine/render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "core/log.hpp"
#include "effects/compressor.hpp"
#include "effects/eq.hpp"
#include "effects/reverb.hpp"

namespace nusk_audio_engine::render {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr float kPi = 3.1415927f;

// Lengthens `v` to at least `n` zeros; never shortens. Allocates only when a cycle is longer
// than every earlier one.
void grow(std::vector<float>& v, uint64_t n) {
  if (v.size() < n) v.resize(n, 0.0f);
}

void zero(std::vector<float>& v, uint64_t n) {
  std::fill_n(v.data(), std::min<uint64_t>(n, v.size()), 0.0f);
}

void map_inputs(RenderContext& ctx, uint64_t n) {
  const stream::InputBlock* block = nullptr;
  uint64_t valid = 0;
  if (ctx.input_buffer) {
    ctx.input_buffer->take();
    block = &ctx.input_buffer->front_block();
    valid = ctx.input_buffer->valid_frames();
  }
  if (ctx.diag && !ctx.diag->logged.load(kRelaxed)) {
    ctx.diag->logged.store(true, kRelaxed);
    ctx.diag->num_frames.store(n, kRelaxed);
    ctx.diag->out_buf_len.store(n * ctx.output_channels, kRelaxed);
    ctx.diag->n_out_ch.store(ctx.output_channels, kRelaxed);
    ctx.diag->input_valid_frames.store(valid, kRelaxed);
    ctx.diag->ready.store(true, std::memory_order_release);
  }
  const size_t count = std::min(ctx.input_mapping.size(), ctx.source_l.size());
  const uint64_t nb = block ? block->channels.size() : 0;
  for (size_t j = 0; j < count; ++j) {
    std::vector<float>& dest = ctx.source_l[j];
    const uint64_t t = std::min<uint64_t>(dest.size(), n);
    uint64_t m = valid == 0 ? 0 : std::min<uint64_t>({dest.size(), valid, n});
    const uint64_t d = ctx.input_mapping[j].device_channel;
    const bool stereo = ctx.input_mapping[j].stereo;
    float* out = dest.data();
    uint64_t copied = 0;
    if (d < nb) {
      const std::vector<float>& a = block->channels[d];
      m = std::min<uint64_t>(m, a.size());
      if (stereo && d + 1 < nb) {
        const std::vector<float>& b = block->channels[d + 1];
        m = std::min<uint64_t>(m, b.size());
        for (uint64_t k = 0; k < m; ++k) out[k] = (a[k] + b[k]) * 0.5f;
      } else if (stereo) {
        for (uint64_t k = 0; k < m; ++k) out[k] = a[k] * 0.5f;
      } else {
        std::copy_n(a.data(), m, out);
      }
      copied = m;
    }
    if (copied < t) std::fill(out + copied, out + t, 0.0f);
  }
}

// What one playing cycle did to the transport.
struct TransportStep {
  uint64_t p = 0;      // the position before the advance
  uint64_t end = 0;    // where the song ends (0: it has no end)
  bool ended = false;  // the song reached its end in this cycle
};

// Advances the transport and plays the file tracks.
TransportStep run_transport(RenderContext& ctx, uint64_t n) {
  playback::PlaybackState& pb = *ctx.playback;
  const uint64_t p = pb.position.fetch_add(n, kRelaxed);
  for (size_t i = 0; i < ctx.file_tracks.size(); ++i) {
    const uint64_t ch = ctx.first_file_track_channel + i;
    if (ch >= ctx.source_l.size()) break;
    const playback::FileTrackBuffer& t = ctx.file_tracks[i];
    const std::span<const float> left =
        t.left ? std::span<const float>(*t.left) : std::span<const float>();
    playback::fill_track_side(left, t.offset, t.trim_start, t.trim_end, p,
                              ctx.source_l[ch].data(), n);
    if (t.stereo && ch < ctx.source_r.size()) {
      const std::span<const float> right =
          t.right ? std::span<const float>(*t.right) : std::span<const float>();
      playback::fill_track_side(right, t.offset, t.trim_start, t.trim_end, p,
                                ctx.source_r[ch].data(), n);
    }
  }
  if (pb.preroll.load(kRelaxed)) {
    const uint64_t target = pb.preroll_target.load(kRelaxed);
    if (p >= target || target - p <= n) pb.preroll.store(false, kRelaxed);  // p + n >= target
  }
  const uint64_t end = std::max(ctx.song_length, pb.min_length.load(kRelaxed));
  if (end != 0 && pb.position.load(kRelaxed) >= end) {
    playback::write_jump(pb, 0, [&] {
      constexpr auto kRelease = std::memory_order_release;
      pb.playing.store(false, kRelease);
      pb.recording.store(false, kRelease);
      pb.preroll.store(false, kRelease);
      pb.ended.store(true, kRelease);
    });
    return {p, end, true};
  }
  return {p, end, false};
}

void silence_file_tracks(RenderContext& ctx, uint64_t n) {
  const uint64_t end = ctx.first_file_track_channel + ctx.file_track_count;
  for (uint64_t ch = ctx.first_file_track_channel; ch < end; ++ch) {
    if (ch < ctx.source_l.size()) zero(ctx.source_l[ch], n);
    if (ch < ctx.source_r.size()) zero(ctx.source_r[ch], n);
  }
}

// Largest magnitude; NaN samples are passed over so that a peak is always a number. Eight
// running maxima let the compiler use vector instructions; the maximum is exact in any order.
float peak_of(const float* v, uint64_t m) {
  float lanes[8] = {};
  uint64_t k = 0;
  for (; k + 8 <= m; k += 8)
    for (int i = 0; i < 8; ++i) {
      const float a = std::fabs(v[k + i]);
      lanes[i] = a > lanes[i] ? a : lanes[i];
    }
  float peak = 0.0f;
  for (; k < m; ++k) {
    const float a = std::fabs(v[k]);
    peak = a > peak ? a : peak;
  }
  for (float l : lanes) peak = l > peak ? l : peak;
  return peak;
}

void mix_channels(RenderContext& ctx, uint64_t n) {
  mixer::Mixer& mx = ctx.mixer;
  const size_t bus_count = mx.buses.size();
  for (size_t j = 0; j < mx.channels.size(); ++j) {
    channel::Channel& ch = mx.channels[j];
    if (ch.mute || (mx.any_solo && !ch.solo)) continue;
    const float* left;
    uint64_t m;
    if (j < ctx.source_l.size()) {
      left = ctx.source_l[j].data();
      m = std::min<uint64_t>(ctx.source_l[j].size(), n);
    } else {
      left = mx.silence.data();
      m = n;
    }
    const float* right = ch.stereo && j < ctx.source_r.size() ? ctx.source_r[j].data() : nullptr;
    if (right) m = std::min<uint64_t>(m, ctx.source_r[j].size());
    grow(ch.work_l, m);
    grow(ch.work_r, m);

    if (ch.pan != ch.pan_cache) {
      if (ch.stereo) {
        ch.pan_gain_l = std::min(1.0f - ch.pan, 1.0f);
        ch.pan_gain_r = std::min(1.0f + ch.pan, 1.0f);
      } else {
        const float theta = (ch.pan + 1.0f) * 0.25f * kPi;
        ch.pan_gain_l = std::cos(theta);
        ch.pan_gain_r = std::sin(theta);
      }
      ch.pan_cache = ch.pan;
    }

    float* wl = ch.work_l.data();
    float* wr = ch.work_r.data();
    const float vol = ch.volume;
    for (uint64_t k = 0; k < m; ++k) wl[k] = vol * left[k];
    const float* r_src = right ? right : left;
    for (uint64_t k = 0; k < m; ++k) wr[k] = vol * r_src[k];

    nusk_effects::eq::process(ch.eq, wl, wr, m);
    nusk_effects::compressor::process(ch.compressor, wl, wr, m);
    nusk_effects::reverb::process(ch.reverb, wl, wr, m);

    ch.peak_l = peak_of(wl, m);
    ch.peak_r = peak_of(wr, m);

    for (const auto& send : ch.sends) {
      if (send.bus_id >= bus_count || send.mute || send.hidden) continue;
      float gl, gr;
      if (send.bus_id == 0) {
        gl = ch.pan_gain_l * send.volume * send.gain_l;
        gr = ch.pan_gain_r * send.volume * send.gain_r;
      } else {
        gl = send.volume * send.gain_l;
        gr = send.volume * send.gain_r;
      }
      float* bl = mx.bus_buffers[send.bus_id].left.data();
      float* br = mx.bus_buffers[send.bus_id].right.data();
      for (uint64_t k = 0; k < m; ++k) bl[k] += gl * wl[k];
      for (uint64_t k = 0; k < m; ++k) br[k] += gr * wr[k];
    }
  }
  for (size_t b = 0; b < bus_count; ++b) {
    auto& buf = mx.bus_buffers[b];
    if (mx.buses[b].mute) {
      zero(buf.left, n);
      zero(buf.right, n);
    } else if (mx.buses[b].volume != 1.0f) {
      const float v = mx.buses[b].volume;
      for (uint64_t k = 0; k < n; ++k) buf.left[k] *= v;
      for (uint64_t k = 0; k < n; ++k) buf.right[k] *= v;
    }
  }
}

void place_outputs(RenderContext& ctx, uint64_t n, float* out) {
  const uint64_t c = ctx.output_channels;
  std::fill_n(out, n * c, 0.0f);
  const mixer::Mixer& mx = ctx.mixer;
  const size_t count = std::min(mx.bus_buffers.size(), ctx.output_mapping.size());
  for (size_t j = 0; j < count; ++j) {
    const uint64_t d = ctx.output_mapping[j].device_channel;
    const auto& buf = mx.bus_buffers[j];
    const uint64_t len = std::min<uint64_t>({buf.left.size(), buf.right.size(), n});
    if (ctx.output_mapping[j].stereo) {
      if (d >= c || d + 1 >= c) continue;
      for (uint64_t k = 0; k < len; ++k) {
        out[d + k * c] += buf.left[k];
        out[d + 1 + k * c] += buf.right[k];
      }
    } else {
      if (d >= c) continue;
      for (uint64_t k = 0; k < len; ++k) out[d + k * c] += (buf.left[k] + buf.right[k]) * 0.5f;
    }
  }
  // Nothing that is not a finite number reaches the device.
  for (uint64_t i = 0; i < n * c; ++i)
    if (!std::isfinite(out[i])) out[i] = 0.0f;
}

// Hands the block in hand to the writer. The filled ring has a slot for every block, so the push
// succeeds; were it ever full, the block's frames would be counted as lost and the block kept.
void hand_over_block(RenderContext& ctx) {
  TakeTap& t = ctx.take;
  if (!t.holding || !ctx.recording_ring) return;
  if (ctx.recording_ring->filled_producer.push(std::move(t.block))) {
    t.holding = false;
    return;
  }
  if (ctx.recording) ctx.recording->dropped_frames.fetch_add(t.block.frames, kRelaxed);
  t.block.frames = 0;
}

// The take has ended: its last block goes to the writer, then the writer may finish.
void end_take(RenderContext& ctx) {
  hand_over_block(ctx);
  if (ctx.recording) ctx.recording->active.store(false, std::memory_order_release);
}

// Adds frames [from, to) of this cycle to the take, handing blocks over as they fill. Frames that
// find no free block are counted, never waited for.
void record_frames(RenderContext& ctx, uint64_t from, uint64_t to) {
  recording::AudioRingPair& rp = *ctx.recording_ring;
  TakeTap& t = ctx.take;
  std::span<const float> foh_l, foh_r;
  if (!ctx.mixer.bus_buffers.empty()) {
    const auto& bus0 = ctx.mixer.bus_buffers[0];
    foh_l = std::span<const float>(bus0.left.data(), std::min<uint64_t>(bus0.left.size(), to));
    foh_r = std::span<const float>(bus0.right.data(), std::min<uint64_t>(bus0.right.size(), to));
  }
  const auto from_on = [](std::span<const float> s, uint64_t k) {
    return s.subspan(std::min<uint64_t>(k, s.size()));
  };
  // Without a bus the front-of-house pair is silent, so the block still holds this cycle.
  const bool multitrack = ctx.recording && ctx.recording->multitrack.load(kRelaxed);
  std::optional<recording::RecordingState::Reader> reader;
  if (multitrack) reader.emplace(*ctx.recording);
  const std::span<const uint64_t> selected = reader ? reader->inputs() : std::span<const uint64_t>();
  const uint64_t width = multitrack ? selected.size() + 2 : 2;

  uint64_t k = from;
  while (k < to) {
    if (!t.holding) {
      if (!rp.free_consumer.pop(t.block)) break;  // the writer holds every block
      t.holding = true;
      t.block.frames = 0;
    }
    if (t.block.frames == 0) t.block.channels = width;
    if (t.block.channels != width) {  // the layout changed under a started block
      hand_over_block(ctx);
      continue;
    }
    const uint64_t room = t.block.capacity() - std::min(t.block.frames, t.block.capacity());
    if (room == 0) {
      if (t.block.frames == 0) break;  // a block too small for one frame of this layout
      hand_over_block(ctx);
      continue;
    }
    const uint64_t m = std::min(room, to - k);
    if (multitrack)
      t.block.append_multitrack_with_foh(ctx.source_l, k, selected, from_on(foh_l, k), from_on(foh_r, k), m);
    else
      t.block.append_interleaved(from_on(foh_l, k), from_on(foh_r, k), m);
    k += m;
    if (t.block.frames == t.block.capacity()) hand_over_block(ctx);
  }
  if (k < to && ctx.recording) ctx.recording->dropped_frames.fetch_add(to - k, kRelaxed);
}

void publish_meters(RenderContext& ctx) {
  if (!ctx.meter_producer) return;
  std::array<stream::MeterData, kMaxMeteredChannels> meters;
  const size_t count = std::min(ctx.mixer.channels.size(), kMaxMeteredChannels);
  for (size_t i = 0; i < count; ++i) {
    const auto& ch = ctx.mixer.channels[i];
    meters[i] = stream::MeterData{ch.id, ch.peak_l, ch.peak_r};
  }
  ctx.meter_producer.push_some(std::span<const stream::MeterData>(meters.data(), count));
}

}  // namespace

bool RenderDiagnostic::flush() {
  if (!ready.exchange(false, std::memory_order_acquire)) return false;
  nusk_core::logf(nusk_core::LogLevel::Info, "nusk_audio_engine::stream",
                  "[DIAG] Output callback: num_frames={}, out_buf_len={}, n_out_ch={}, "
                  "input_valid_frames={}",
                  num_frames.load(kRelaxed), out_buf_len.load(kRelaxed), n_out_ch.load(kRelaxed),
                  input_valid_frames.load(kRelaxed));
  return true;
}

void RenderContext::finish_setup() {
  first_file_track_channel = input_mapping.size();
  file_track_count = file_tracks.size();
  song_length = playback::song_length(file_tracks);
  for (size_t i = 0; i < file_tracks.size(); ++i) {
    const uint64_t ch = first_file_track_channel + i;
    if (ch >= mixer.channels.size()) break;
    mixer.channels[ch].stereo = file_tracks[i].stereo;
    mixer.channels[ch].pan_cache = std::numeric_limits<float>::quiet_NaN();
  }
  const size_t count = mixer.channels.size();
  if (source_l.size() < count) source_l.resize(count, std::vector<float>(mixer.buffer_size, 0.0f));
  if (source_r.size() < count) source_r.resize(count, std::vector<float>(mixer.buffer_size, 0.0f));
}

int32_t render_cycle(RenderContext& ctx, uint64_t n, OutputBuffer out) {
  // A buffer of another shape than the stream's is silenced and nothing else happens.
  if (out.channels != ctx.output_channels || out.byte_size / 4 != n * out.channels ||
      out.byte_size % 4 != 0) {
    if (out.data) std::fill_n(out.data, out.byte_size / sizeof(float), 0.0f);
    return 0;
  }
  // A stream that is stopping, or has no transport yet, plays silence.
  if (!ctx.running || !ctx.running->load(kRelaxed) || !ctx.playback) {
    std::fill_n(out.data, n * out.channels, 0.0f);
    return 0;
  }
  // The control messages queued since the last cycle, in order.
  if (ctx.control_consumer) {
    stream::ControlMessage msg;
    while (ctx.control_consumer.pop(msg)) {
      using CM = stream::ControlMessage;
      if (std::holds_alternative<CM::StopRecording>(msg.body)) {
        hand_over_block(ctx);  // before the message clears `active`
      } else if (std::holds_alternative<CM::Record>(msg.body) && ctx.take.holding) {
        ctx.take.block.frames = 0;  // a new take never starts with frames of an earlier one
      }
      stream::apply_message(msg, ctx.mixer, *ctx.playback, ctx.recording.get());
    }
  }
  // Every source buffer is long enough for this cycle.
  if (ctx.source_r.size() < ctx.source_l.size()) ctx.source_r.resize(ctx.source_l.size());
  for (auto& s : ctx.source_l) grow(s, n);
  for (auto& s : ctx.source_r) grow(s, n);
  // Device input onto the input channels (and the one-time diagnostic numbers).
  map_inputs(ctx, n);
  // Transport and file tracks. The recording flags as the cycle starts decide what it records.
  const playback::PlaybackState& pb = *ctx.playback;
  const bool playing = pb.playing.load(kRelaxed);
  // A take whose writer has given up (every file failed) is no longer tapped, while the transport
  // plays on.
  const bool recording =
      pb.recording.load(kRelaxed) && (!ctx.recording || ctx.recording->active.load(std::memory_order_acquire));
  const bool preroll = pb.preroll.load(kRelaxed);
  const uint64_t preroll_target = pb.preroll_target.load(kRelaxed);
  TransportStep step;
  if (playing) {
    step = run_transport(ctx, n);
  } else {
    silence_file_tracks(ctx, n);
  }
  const uint64_t p = step.p;
  // The click, on its own channel after the file tracks.
  const uint64_t cc = ctx.first_file_track_channel + ctx.file_track_count;
  if (ctx.click && cc < ctx.source_l.size()) {
    zero(ctx.source_l[cc], n);
    zero(ctx.source_r[cc], n);
    if (playing) ctx.click->render(p, n, ctx.source_l[cc].data(), ctx.source_r[cc].data());
  }
  // Channels into buses (none while panic is on).
  for (auto& b : ctx.mixer.bus_buffers) {
    grow(b.left, n);
    grow(b.right, n);
    zero(b.left, n);
    zero(b.right, n);
  }
  grow(ctx.mixer.silence, n);
  if (!ctx.mixer.panic) mix_channels(ctx, n);
  // Buses onto the device outputs.
  place_outputs(ctx, n, out.data);
  // Recording tap: from the count-in's target on, up to the song's end.
  if (ctx.recording_ring && playing && recording) {
    uint64_t from = 0;
    if (preroll) from = preroll_target <= p ? 0 : std::min<uint64_t>(preroll_target - p, n);
    uint64_t to = n;
    if (step.end != 0) to = p >= step.end ? 0 : std::min<uint64_t>(step.end - p, n);
    if (from < to) record_frames(ctx, from, to);
  }
  if (step.ended) end_take(ctx);
  // Meters.
  publish_meters(ctx);
  return 0;
}

}  // namespace nusk_audio_engine::render
