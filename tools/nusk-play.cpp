// nusk-play --seconds N [--track FILE] [--click BPM] [--capture OUT]
// Runs the audio engine on the default devices for N seconds, playing one file track and/or a
// click on the first output pair, and logs what the stream logs. With --capture (the virtual
// device must be the default output), writes what the device's outputs received to OUT as raw
// interleaved 32-bit floats (native byte order, all of the device's output channels).
// With --record, records what it plays (the mix of the first output pair; with --multitrack also
// one mono file per channel) as WAV, or MP3 with --mp3, into DIR and prints the finished files as
// a JSON array. With --midi FILE --midi-port NAME, plays the MIDI file (each message on its own
// channel) to the MIDI destination named NAME in time with the engine.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_engine/file_track.hpp"
#include "audio_engine/stream.hpp"
#include "core/log.hpp"
#include "core/json/json.hpp"
#include "platform/audio/virtual_device.hpp"
#include "show/click.hpp"
#include "show/midi/midi_parse.hpp"
#include "show/midi/midi_playback.hpp"
#include "show/recording/take_recorder.hpp"

namespace {

namespace hal = nusk_platform::audio;
namespace vd = nusk_platform::audio::virtual_device;
using namespace nusk_audio_engine;

int usage() {
  std::fprintf(stderr, "usage: nusk-play --seconds N [--track FILE] [--click BPM] [--capture OUT]"
               " [--record DIR [--mp3] [--multitrack]] [--midi FILE --midi-port NAME]\n");
  return 2;
}

std::optional<double> positive_number(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<double> seconds, bpm;
  const char* track = nullptr;
  const char* capture = nullptr;
  std::optional<nusk_ws_server::TakeRecorder::Settings> record;
  bool mp3 = false, multitrack = false;
  const char* midi_file = nullptr;
  const char* midi_port = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--mp3" || a == "--multitrack") {
      (a == "--mp3" ? mp3 : multitrack) = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--seconds") {
      if (!(seconds = positive_number(argv[++i]))) return usage();
    } else if (a == "--click") {
      if (!(bpm = positive_number(argv[++i]))) return usage();
    } else if (a == "--track") {
      track = argv[++i];
    } else if (a == "--capture") {
      capture = argv[++i];
    } else if (a == "--record") {
      record.emplace().dir = argv[++i];
    } else if (a == "--midi" || a == "--midi-port") {
      (a == "--midi" ? midi_file : midi_port) = argv[++i];
    } else {
      return usage();
    }
  }
  if (!seconds || ((mp3 || multitrack) && !record) || (!midi_file != !midi_port)) return usage();
  nusk_core::add_console_sink();
  std::optional<nusk_ws_server::ParsedMidiTrackData> midi_track;
  if (midi_file) {
    auto parsed = nusk_ws_server::midi::parse_midi_file(midi_file, 0, true);
    if (!parsed.ok()) {
      std::fprintf(stderr, "nusk-play: %s\n", parsed.error().message.c_str());
      return 1;
    }
    midi_track.emplace();
    midi_track->output_port_name = midi_port;
    midi_track->events = std::move(parsed->events);
    midi_track->duration_us = parsed->duration_us;
  }

  hal::DeviceId out_dev = hal::kNoDevice;
  if (hal::default_output_device(out_dev) != hal::kOk || out_dev == hal::kNoDevice) {
    std::fprintf(stderr, "nusk-play: no output device\n");
    return 1;
  }
  if (capture != nullptr && out_dev != vd::kDefaultDevice) {
    std::fprintf(stderr, "nusk-play: --capture needs the virtual device, but device %u is the default output\n", out_dev);
    return 1;
  }
  double rate = 48000;
  if (hal::nominal_sample_rate(out_dev, rate) != hal::kOk) rate = 48000;

  stream::AudioStream::Started started;
  std::optional<nusk_ws_server::TakeRecorder> recorder;
  auto transport = std::make_shared<playback::PlaybackState>();
  {
    nusk_core::audio_types::StreamConfig config;
    config.sample_rate = rate;
    config.buffer_size = 256;
    config.input_channels = 2;
    config.output_channels = 2;
    config.output_mapping = {{0, true}};
    mixer::Mixer mixer(static_cast<float>(rate), config.buffer_size);
    mixer.add_bus("Main");
    std::vector<playback::FileTrackBuffer> tracks;
    if (track != nullptr) {
      auto decoded = file_track::decode_file(track, static_cast<uint32_t>(std::lround(rate)));
      if (!decoded.ok()) {
        std::fprintf(stderr, "nusk-play: %s\n", decoded.error().message.c_str());
        return 1;
      }
      playback::FileTrackBuffer t;
      t.stereo = decoded->stereo;
      t.trim_end = decoded->left.size();
      t.left = std::make_shared<const std::vector<float>>(std::move(decoded->left));
      t.right = std::make_shared<const std::vector<float>>(std::move(decoded->right));
      tracks.push_back(std::move(t));
      mixer.add_channel("Track");
    }
    std::optional<click::ClickGenerator> click;
    if (bpm) {
      // The server's click in 4/4 with the default sound, over the whole run.
      auto click_config = nusk_core::types::ServerConfig::default_config();
      click_config.stream_config.sample_rate = rate;
      click_config.click_enabled = true;
      click_config.tempo_source = nusk_core::types::TempoSource{nusk_core::types::TempoManual{*bpm, 4, 4}};
      click = nusk_ws_server::audio::build_click_generator(
          click_config, std::nullopt, static_cast<uint64_t>(std::min(std::ceil(*seconds * rate), 1e18)));
      mixer.channels[mixer.add_channel("CLICK")].is_click = true;
    }
    std::optional<recording::AudioRingPair> ring;
    if (record) {
      record->name = "nusk-play";
      record->mp3 = mp3;
      record->multitrack = multitrack;
      for (const auto& ch : mixer.channels) record->channel_names.push_back(ch.name);
      auto r = nusk_ws_server::TakeRecorder::prepare(std::move(*record));
      if (!r.ok()) {
        std::fprintf(stderr, "nusk-play: %s\n", r.error().message.c_str());
        return 1;
      }
      recorder.emplace(std::move(*r));
      ring = recorder->take_audio_side();
    }
    if (capture != nullptr) vd::set_output_capture(out_dev, true);
    auto result = stream::AudioStream::start(
        std::move(config), std::move(mixer), std::move(tracks), transport,
        recorder ? recorder->state() : std::make_shared<recording::RecordingState>(), std::move(ring),
        std::move(click));
    if (!result.ok()) {
      std::fprintf(stderr, "nusk-play: %s\n", result.error().message.c_str());
      return 1;
    }
    started = std::move(*result);
  }
  if (recorder) recorder->begin(static_cast<uint32_t>(started.sample_rate));
  // The MIDI output is open before the engine plays; the messages at the start leave right after
  // the engine is told to start. The playback follows this start (its id), from the engine's first
  // cycle that applies it.
  const playback::StartId start_id = playback::next_start_id();
  std::optional<nusk_ws_server::PreparedMidiPlayback> prepared;
  if (midi_track)
    prepared.emplace(nusk_ws_server::MidiPlaybackJob{
        .tracks = {*midi_track}, .playback = transport, .sample_rate = started.sample_rate, .start_id = start_id});
  if (!started.control.push(recorder ? stream::ControlMessage{stream::ControlMessage::Record{{}, start_id}}
                                     : stream::ControlMessage{stream::ControlMessage::Play{{}, start_id}}))
    return 1;
  std::optional<nusk_ws_server::MidiPlayback> midi;
  if (prepared) {
    prepared->send_start_events();
    midi = nusk_ws_server::MidiPlayback::start(std::move(*prepared));
  }

  // Drain the meters as the audio-management loop does, every 50 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(*seconds);
  stream::MeterData m;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (started.stream->meter_consumer.pop(m)) {
    }
    started.stream->flush_diagnostics();
  }
  if (recorder) {
    (void)started.control.push(stream::ControlMessage{stream::ControlMessage::StopRecording{}});
    auto files = recorder->finish(std::chrono::seconds(10));
    if (!files.ok()) {
      std::fprintf(stderr, "nusk-play: %s\n", files.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", nusk_core::json::to_string(*files).c_str());
  }
  midi.reset();  // silences the MIDI output and waits for the thread
  started.stream.reset();

  if (capture != nullptr) {
    const std::vector<float> out = vd::take_output(out_dev);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(capture, "wb"), std::fclose);
    if (!f || std::fwrite(out.data(), sizeof(float), out.size(), f.get()) != out.size() ||
        std::fflush(f.get()) != 0) {
      std::fprintf(stderr, "nusk-play: could not write %s\n", capture);
      return 1;
    }
    uint32_t streams = 0;
    (void)hal::stream_count(out_dev, hal::Scope::Output, streams);
    std::vector<uint32_t> per_stream(streams);
    (void)hal::stream_configuration(out_dev, hal::Scope::Output, per_stream);
    uint32_t channels = 0;
    for (uint32_t c : per_stream) channels += c;
    std::fprintf(stderr, "nusk-play: wrote %zu frames of %u channels at %g Hz to %s\n",
                 channels ? out.size() / channels : 0, channels, rate, capture);
  }
  return 0;
}
