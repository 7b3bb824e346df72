/*
 * Builds a render context with its mixer, mappings, rings and shared buffers, and keeps the other
 * ends of the rings for the test. A test constructs the rig, adds tracks, a click or recording,
 * calls finish(), then sends messages and captures input ahead of the cycle that should see them.
 * Everything runs on the test's thread, so the output and the context can be read as soon as
 * cycle() returns.
 */
#pragma once
// A render context driven by hand: no device, the test hands it input and reads its output.
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/render.hpp"

namespace engine_test {

using namespace nusk_audio_engine;
using CM = stream::ControlMessage;
using nusk_core::audio_types::ChannelMapping;

struct Rig {
  render::RenderContext ctx;
  stream::ControlProducer control;
  stream::MeterConsumer meters;
  std::optional<recording::WriterRingPair> writer;
  std::vector<float> out;

  // `inputs` input channels on device inputs 0.., `buses` buses on stereo outputs 0/1, 2/3, ...
  Rig(size_t inputs, size_t buses, uint64_t output_channels = 2, uint64_t buffer = 128,
      uint64_t device_inputs = 8) {
    ctx.mixer = mixer::Mixer(48000.0f, buffer);
    for (size_t b = 0; b < buses; ++b) {
      ctx.mixer.add_bus("Bus " + std::to_string(b));
      ctx.output_mapping.push_back(ChannelMapping{2 * b, true});
    }
    for (size_t i = 0; i < inputs; ++i) {
      ctx.mixer.add_channel("In " + std::to_string(i));
      ctx.input_mapping.push_back(ChannelMapping{i, false});
    }
    ctx.output_channels = output_channels;
    ctx.running = std::make_shared<std::atomic<bool>>(true);
    ctx.playback = std::make_shared<playback::PlaybackState>();
    ctx.recording = std::make_shared<recording::RecordingState>();
    ctx.input_buffer = std::make_shared<stream::SharedInputBuffer>(device_inputs, buffer);
    ctx.diag = std::make_shared<render::RenderDiagnostic>();
    auto [cp, cc] = stream::make_control_ring();
    control = std::move(cp);
    ctx.control_consumer = std::move(cc);
    auto [mp, mc] = stream::make_meter_ring();
    ctx.meter_producer = std::move(mp);
    meters = std::move(mc);
  }

  // Adds a file track (and its channel, after the inputs). Call before finish().
  void add_track(std::vector<float> left, std::vector<float> right, uint64_t offset,
                 uint64_t trim_start, uint64_t trim_end) {
    playback::FileTrackBuffer t;
    // Read before the move below empties `right`; with no right side the track is mono.
    t.stereo = !right.empty();
    t.left = std::make_shared<const std::vector<float>>(std::move(left));
    t.right = std::make_shared<const std::vector<float>>(std::move(right));
    t.offset = offset;
    t.trim_start = trim_start;
    t.trim_end = trim_end;
    // Channel indices follow the order of the calls: with one input, a track and then a click get
    // channels 1 and 2.
    ctx.mixer.add_channel("Track " + std::to_string(ctx.file_tracks.size()));
    ctx.file_tracks.push_back(std::move(t));
  }
  void add_click(std::vector<float> accent, std::vector<float> normal,
                 std::vector<click::ClickEvent> events) {
    const uint64_t id = ctx.mixer.add_channel("CLICK");
    ctx.mixer.channels[id].is_click = true;
    click::ClickGenerator g;
    g.accent = std::move(accent);
    g.normal = std::move(normal);
    g.events = std::make_shared<const std::vector<click::ClickEvent>>(std::move(events));
    ctx.click = std::move(g);
  }
  void add_recording(uint64_t channels) {
    auto [a, w] = recording::create_recording_ring(channels);
    ctx.recording_ring = std::move(a);
    writer = std::move(w);
  }
  void finish() { ctx.finish_setup(); }

  // A fatal assertion returns from send() only, so after a push that fails the test goes on,
  // marked as failed.
  void send(CM m) { ASSERT_TRUE(control.push(m)); }

  // Publishes one captured input cycle: channel i holds in[i].
  void capture(const std::vector<std::vector<float>>& in, uint64_t frames) {
    const uint64_t stride = in.size();
    std::vector<float> inter(frames * stride);
    // With two channels, frame 3 of channel 1 lands at 3 * 2 + 1 = 7. A channel shorter than
    // `frames` is filled up with zeros.
    for (uint64_t i = 0; i < stride; ++i)
      for (uint64_t k = 0; k < frames; ++k) inter[k * stride + i] = k < in[i].size() ? in[i][k] : 0;
    stream::deliver_input(*ctx.input_buffer, inter, stride, stride);
  }

  void cycle(uint64_t n) {
    // Filled with -1 so that a sample the cycle leaves unwritten cannot pass for silence.
    out.assign(n * ctx.output_channels, -1.0f);
    // The last value is the buffer's size in bytes and has to fit the frame count, or the cycle
    // gives silence: 128 frames of 2 channels make 128 * 2 * 4 = 1024.
    EXPECT_EQ(render::render_cycle(ctx, n, {out.data(), ctx.output_channels,
                                            n * ctx.output_channels * 4}),
              0);
  }
  float at(uint64_t frame, uint64_t channel) const { return out[frame * ctx.output_channels + channel]; }

  std::vector<stream::MeterData> drain_meters() {
    std::vector<stream::MeterData> v;
    stream::MeterData m;
    while (meters.pop(m)) v.push_back(m);
    return v;
  }
  playback::PlaybackState& pb() { return *ctx.playback; }
  channel::Channel& ch(size_t i) { return ctx.mixer.channels[i]; }
};

// Each value tells its own index, so a rendered sample shows which source frame it came from:
// ramp(5000)[3000] is 3000.
inline std::vector<float> ramp(size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

}  // namespace engine_test
