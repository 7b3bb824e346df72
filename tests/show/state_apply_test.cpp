// Applying a song (settings, mixer batch, broadcasts, restart request), restoring the active
// song at start-up, the tempo map and regions of the active song, and its MIDI tracks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <memory>
#include <optional>

#include "support/midi_file_bytes.hpp"
#include "support/temp_home.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "state_test_support.hpp"
#include "show/apply_song.hpp"
#include "show/tempo.hpp"

namespace ws = nusk_ws_server;
namespace songs = nusk_core::songs;
namespace paths = nusk_core::paths;
namespace types = nusk_core::types;
namespace at = nusk_core::audio_types;
using nusk_audio_engine::stream::ControlMessage;
using nusk_test::run_task;
using namespace std::chrono_literals;

namespace {

// Runs song application, restart requests, start-up restore, tempo and region loading and MIDI
// parsing against a state built by make_state, then checks what came out of them. Results show up
// in four places: the control queue read through rig.consumer, the broadcast receiver, the
// captured log, and the state's locked fields or the files on disk. Draining the queue or the
// receiver consumes what it reads, so each check covers only what arrived since the previous one.
// Tests that wait install a ManualClock first and move it by hand, so a ten second limit passes
// without real waiting. The start-up tests write the songs and setlists to disk before they build
// the state.
class StateApply : public nusk_test::TempHome {
 protected:
  // Builds the song most tests apply. Ids are the zero-based indices into the name lists, and the
  // volumes differ so that a mix-up shows: channels get 0.5 and 0.75, sends 0.1, 0.2 and 0.3. Two
  // channels with three sends each and three buses become 46 control messages, a number other
  // tests rely on.
  static songs::Song two_channel_song() {
    songs::Song s;
    s.id = "song-a";
    s.name = "Alpha";
    s.channel_names = {"Kick", "Snare"};
    s.bus_names = {"Mon 1", "Mon 2", "Mon 3"};
    for (uint64_t c = 0; c < 2; ++c) {
      at::ChannelState ch;
      ch.id = c;
      ch.name = s.channel_names[c];
      ch.volume = 0.5f + static_cast<float>(c) * 0.25f;
      for (uint64_t b = 0; b < 3; ++b) {
        at::BusSend send;
        send.bus_id = b;
        send.volume = 0.1f * static_cast<float>(b + 1);
        ch.sends.push_back(send);
      }
      s.mixer_state.channels.push_back(ch);
    }
    for (uint64_t b = 0; b < 3; ++b) s.mixer_state.buses.push_back({b, s.bus_names[b], 1.0f, false});
    return s;
  }
  // Empties the receiver and returns the message types in order of arrival. Any status other than
  // Ok ends the loop, so an empty result means that nothing could be read at that moment.
  static std::vector<std::string> drain_types(ws::BroadcastRx& rx) {
    std::vector<std::string> out;
    for (;;) {
      auto r = rx.try_recv();
      if (r.status != ws::BroadcastRx::Status::Ok) return out;
      const std::string& t = *r.value->as_text()->text;
      // The name starts at index 9, right after the opening quote. For {"type":"Error" the closing
      // quote is at 14, so 14 - 9 = 5 characters are taken. This holds only while "type" is the
      // first key and there are no spaces.
      out.push_back(t.substr(9, t.find('"', 9) - 9));  // {"type":"<name>"
    }
  }
  // Keeps the kind of each message and throws the body away. A test that also checks the values
  // has to pop the messages itself.
  static std::vector<uint8_t> drain_kinds(nusk_audio_engine::stream::ControlConsumer& c) {
    std::vector<uint8_t> kinds;
    ControlMessage m;
    while (c.pop(m)) kinds.push_back(m.kind());
    return kinds;
  }
  // Keeps the entries that contain the target anywhere in the line, in log order, so a level, a
  // module name or a word of the message all work as the filter.
  std::vector<std::string> log_of(const nusk_core::LogCapture& cap, std::string_view target) {
    std::vector<std::string> out;
    for (auto& e : cap.entries())
      if (e.find(target) != std::string::npos) out.push_back(e);
    return out;
  }
};

// Taking a ControlMessage lets a bare body such as M::ChannelVolume{} convert on the way in, so
// the expected lists can be written with body types alone.
uint8_t kind(ControlMessage m) { return m.kind(); }

}  // namespace

// Every setting the engine has a message for, channel by channel, then bus by bus, with the
// stored values.
TEST_F(StateApply, MixerStateGoesToTheEngineInOneOrderedBatchThenConfigChangedThenMixerState) {
  // The four edits below each change one value away from its default, on a different channel, send
  // or bus, so that a message sent with the wrong index is noticed.
  auto rig = nusk_test::make_state();
  auto rx = rig.state->broadcast_tx.subscribe();
  auto song = two_channel_song();
  song.mixer_state.channels[1].sends[2].mute = true;
  song.mixer_state.channels[0].sends[1].hidden = true;
  song.mixer_state.buses[2].volume = 0.25f;
  song.mixer_state.buses[1].mute = true;
  run_task(ws::apply_song_to_mixer(*rig.state, song));

  using M = ControlMessage;
  // The fixed order for one channel: 4 channel messages, 4 for each of the 3 sends, then 4 effect
  // messages, which makes 20.
  std::vector<uint8_t> one_channel = {kind(M::ChannelVolume{}), kind(M::ChannelPan{}),
                                      kind(M::ChannelMute{}), kind(M::ChannelSolo{})};
  for (int b = 0; b < 3; ++b) {
    for (auto k : {kind(M::SendVolume{}), kind(M::SendPan{}), kind(M::SendMute{}), kind(M::SendHidden{})})
      one_channel.push_back(k);
  }
  for (auto k : {kind(M::EqLowMid{}), kind(M::EqHigh{}), kind(M::Compressor{}), kind(M::Reverb{})})
    one_channel.push_back(k);
  // Channel 1 starts at index 20 and the buses at 40. With 2 messages for each of 3 buses the
  // batch ends at 46.
  std::vector<uint8_t> expected = one_channel;
  expected.insert(expected.end(), one_channel.begin(), one_channel.end());
  for (int b = 0; b < 3; ++b) {
    expected.push_back(kind(M::BusVolume{}));
    expected.push_back(kind(M::BusMute{}));
  }
  EXPECT_EQ(expected.size(), 46u);
  // The messages are kept whole, because the checks below look at their bodies as well as their
  // kinds.
  std::vector<ControlMessage> sent;
  ControlMessage m;
  while (rig.consumer.pop(m)) sent.push_back(m);
  std::vector<uint8_t> kinds;
  for (const auto& x : sent) kinds.push_back(x.kind());
  EXPECT_EQ(kinds, expected);
  // The values are the stored ones.
  const auto& send_mute = std::get<M::SendMute>(sent[20 + 4 + 2 * 4 + 2].body);
  // Index 34 is 20 for channel 0, 4 channel messages of channel 1, 8 for its sends 0 and 1, then 2
  // for volume and pan. std::get throws if another kind sits there.
  EXPECT_EQ(send_mute.channel, 1u);
  EXPECT_EQ(send_mute.bus_id, 2u);
  EXPECT_TRUE(send_mute.mute);
  const auto& hidden = std::get<M::SendHidden>(sent[4 + 1 * 4 + 3].body);
  // Index 11 is 4 channel messages, 4 for send 0, then volume, pan and mute of send 1.
  EXPECT_EQ(hidden.bus_id, 1u);
  EXPECT_TRUE(hidden.hidden);
  const auto& bus_volume = std::get<M::BusVolume>(sent[40 + 2 * 2].body);
  // Index 44 is the volume of bus 2, two messages for each bus after 40. The mute of bus 1 is at
  // 43 by the same count.
  EXPECT_EQ(bus_volume.bus, 2u);
  EXPECT_EQ(bus_volume.volume, 0.25f);
  EXPECT_TRUE(std::get<M::BusMute>(sent[40 + 1 * 2 + 1].body).mute);

  EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"ConfigChanged", "MixerState"}));
  EXPECT_EQ(*rig.state->mixer_state.read_blocking(), song.mixer_state);
  auto cfg = rig.state->config.read_blocking();
  EXPECT_EQ(cfg->channel_names, song.channel_names);
  EXPECT_EQ(cfg->bus_names, song.bus_names);
}

// A ring the engine does not drain: the batch waits for its bound (on the state's clock), goes
// in not at all, and the song load says so; the song is stored and announced all the same.
TEST_F(StateApply, AMixTheEngineDoesNotTakeIsReportedAndTheSongStillApplies) {
  auto rig = nusk_test::make_state();
  ws::kit::ManualClock clock;
  // The state holds a pointer to the clock, so the clock has to stay alive for as long as anything
  // waits on it.
  rig.state->clock = &clock;
  // Fills the queue until the 46 messages of the batch no longer fit. Each Stop must report Sent,
  // otherwise the count of 1020 below would mean nothing.
  for (uint64_t i = 0; i < 1020; ++i)
    ASSERT_EQ(run_task(rig.state->send_control(ControlMessage::Stop{})), ws::Delivery::Sent);
  auto rx = rig.state->broadcast_tx.subscribe();
  nusk_core::LogCapture logs;
  // The wait for room runs on the manual clock, so the bound passes only because this step moves
  // it by 50 ms.
  EXPECT_EQ(nusk_test::run_task_with(ws::apply_song_to_mixer(*rig.state, two_channel_song()),
                                     [&] { clock.advance(50ms); }),
            ws::Delivery::RingFull);
  auto kinds = drain_kinds(rig.consumer);
  EXPECT_EQ(kinds.size(), 1020u) << "nothing of the batch went in";
  // The failure is announced before the two usual messages, and it replaces neither of them.
  EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"Error", "ConfigChanged", "MixerState"}));
  EXPECT_EQ(*rig.state->mixer_state.read_blocking(), two_channel_song().mixer_state);
  EXPECT_EQ(log_of(logs, "ERROR"),
            std::vector<std::string>{
                "ERROR nusk_ws_server::startup: The audio engine did not take the mix: its control queue stayed full"});
}

// Covers two rules. Empty stream settings, mappings and recording format leave the configuration
// as it was, while an absent tempo source or regions file clears the old one. Click and multitrack
// settings are taken from the song.
TEST_F(StateApply, SongSettingsReachTheConfigurationUnderTheirConditions) {
  auto cfg = nusk_test::test_config();
  // These fields are filled in first, so that a kept value can be told from a cleared one after
  // the bare song is applied.
  cfg.input_mapping = {{0, true}};
  cfg.recording_format = "mp3";
  cfg.tempo_source = types::TempoSource{types::TempoManual{90, 3, 4}};
  cfg.regions_file = "r.csv";
  cfg.channel_names = {"Keep"};
  auto rig = nusk_test::make_state(cfg);

  songs::Song bare;  // no stream settings, empty mappings, empty format, no tempo, no regions
  bare.recording_format = "";
  bare.click_enabled = true;
  bare.click_sound = types::ClickSound::Rim;
  bare.multitrack_recording = true;
  run_task(ws::apply_song_to_config(*rig.state, bare));
  {
    // The read guard lives only in this block. It has to be released before the second apply,
    // which writes to the same configuration.
    auto c = rig.state->config.read_blocking();
    EXPECT_EQ(c->stream_config, cfg.stream_config);
    EXPECT_EQ(c->input_mapping, cfg.input_mapping);
    EXPECT_EQ(c->recording_format, "mp3");
    EXPECT_FALSE(c->tempo_source);
    EXPECT_FALSE(c->regions_file);
    EXPECT_TRUE(c->click_enabled);
    EXPECT_EQ(c->click_sound, types::ClickSound::Rim);
    EXPECT_TRUE(c->multitrack_recording);
    EXPECT_EQ(c->channel_names, cfg.channel_names);  // topology is not this operation's
  }
  songs::Song full = bare;
  full.stream_config = cfg.stream_config;
  // The optional was filled on the line before, which this access depends on. Only the sample rate
  // then differs from the configuration.
  full.stream_config->sample_rate = 96000;
  full.output_mapping = {{4, false}};
  full.recording_format = "wav";
  full.regions_file = "song.csv";
  run_task(ws::apply_song_to_config(*rig.state, full));
  auto c = rig.state->config.read_blocking();
  EXPECT_EQ(c->stream_config.sample_rate, 96000);
  EXPECT_EQ(c->output_mapping, full.output_mapping);
  EXPECT_EQ(c->recording_format, "wav");
  EXPECT_EQ(c->regions_file, "song.csv");
}

// Runs the same call three times: without a sender, with a request nobody answers, and with a
// request that is dropped.
TEST_F(StateApply, RestartRequestIsAwaitedAtMostTenSecondsOnTheStateClock) {
  auto rig = nusk_test::make_state();
  nusk_ws_server::kit::ManualClock clock;
  rig.state->clock = &clock;
  auto song = two_channel_song();

  // No sender installed: nothing is awaited.
  run_task(ws::apply_config_and_song(*rig.state, song));
  EXPECT_EQ(rig.state->config.read_blocking()->channel_names, song.channel_names);

  auto [tx, rx] = nusk_ws_server::kit::channel<ws::RestartRequest>(ws::kRequestChannelCapacity);
  run_task(rig.state->set_restart_tx(std::move(tx)));
  // The test drives its own io_context, because it has to look at the state while the coroutine is
  // still suspended.
  boost::asio::io_context ctx;
  bool done = false;
  auto bcast = rig.state->broadcast_tx.subscribe();
  // Launches one apply in the background and sets done when it returns. It is used twice, so done
  // must be reset before the second start.
  auto start = [&] {
    boost::asio::co_spawn(
        ctx,
        [&]() -> nusk_ws_server::kit::Task<void> {
          co_await ws::apply_config_and_song(*rig.state, song);
          done = true;
        },
        boost::asio::detached);
  };
  // The song's tempo map is read (on the blocking pool) before the request goes out.
  auto next_request = [&] {
    // Runs the context in short slices, since the work on the pool finishes in real time that the
    // manual clock does not control. After about two seconds it gives up with an empty result, so
    // a request that never comes fails the test and does not hang it.
    for (int i = 0; i < 2000; ++i) {
      // An io_context that ran out of work stays stopped, and later runs return at once until
      // restart() is called.
      ctx.restart();
      ctx.run_for(1ms);
      if (auto r = rx.try_recv()) return r;
    }
    return decltype(rx.try_recv()){};
  };
  start();
  // The request stays in this variable for the whole first wait. Its reply is therefore neither
  // sent nor dropped, and only the clock can end the wait.
  auto request = next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->config.channel_names, song.channel_names);
  // The song has no stream settings of its own, so the rate of the configuration is carried over.
  EXPECT_EQ(request->config.stream_config.sample_rate, nusk_test::test_config().stream_config.sample_rate);
  EXPECT_EQ(request->config.input_mapping.size(), 2u) << "one mapping entry per channel of the song";
  EXPECT_EQ(request->song_name, song.name) << "the rebuild resolves the song's files in its own folder";
  ASSERT_TRUE(request->reply.has_value());
  // Meanwhile the configuration and the song's mixer state are stored (the new engine is handed
  // that mix), but nobody is told.
  EXPECT_EQ(*rig.state->mixer_state.read_blocking(), song.mixer_state);
  EXPECT_TRUE(drain_types(bcast).empty());
  EXPECT_FALSE(done);
  // Nine seconds must not be enough. The one second added below reaches the limit of ten exactly.
  clock.advance(9s);
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(done);
  clock.advance(1s);
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(done);
  // The messages held back during the wait go out once it ends, even though no answer came.
  EXPECT_EQ(drain_types(bcast), (std::vector<std::string>{"ConfigChanged", "MixerState"}));

  // A reply (here: the audio side dropping the request) ends the wait at once.
  done = false;
  start();
  { auto dropped = next_request(); }
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(done);
  // An early end must also remove its timer, so no wait is left on the clock.
  EXPECT_EQ(clock.pending(), 0u);
}

// A restart thread that stopped taking requests (hung in a rebuild): the requests that find room
// go on waiting in its queue (Pending after 10 s each); the first that finds none is answered
// after 10 s all the same, failed and told, instead of waiting for ever.
TEST_F(StateApply, ARestartThreadThatTakesNothingLeavesNoCallerWaitingForEver) {
  auto rig = nusk_test::make_state();
  nusk_ws_server::kit::ManualClock clock;
  rig.state->clock = &clock;
  auto [tx, rx] = nusk_ws_server::kit::channel<ws::RestartRequest>(ws::kRequestChannelCapacity);
  run_task(rig.state->set_restart_tx(std::move(tx)));
  auto bcast = rig.state->broadcast_tx.subscribe();
  nusk_core::LogCapture cap;
  boost::asio::io_context ctx;
  // Makes one request and returns its outcome after exactly ten seconds, checking that it is still
  // open at the start and after nine. poll() runs what is ready and returns, so a suspended
  // request does not block the test.
  const auto ask = [&] {
    // Shared with the coroutine, which may still be suspended when this call returns and would
    // then write to a local that is gone.
    auto outcome = std::make_shared<std::optional<ws::RestartOutcome>>();
    boost::asio::co_spawn(
        ctx,
        [&rig, outcome]() -> nusk_ws_server::kit::Task<void> {
          *outcome = co_await ws::request_restart(*rig.state, nusk_test::test_config());
        },
        boost::asio::detached);
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(*outcome);
    clock.advance(9s);
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(*outcome);
    clock.advance(1s);
    ctx.restart();
    ctx.poll();
    return *outcome;
  };
  // Nothing reads rx in this loop, so each timed-out request keeps its slot and the queue is full
  // afterwards.
  for (size_t i = 0; i < ws::kRequestChannelCapacity; ++i) {
    auto queued = ask();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->kind, ws::RestartOutcome::Kind::Pending);
  }
  // A pending outcome is not announced to clients. Only the refused request below produces an
  // Error.
  EXPECT_TRUE(drain_types(bcast).empty());
  const std::string not_taken = "The audio engine did not take the rebuild within 10 s: it is still busy with earlier ones";
  auto refused = ask();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ws::RestartOutcome::Kind::Failed);
  EXPECT_EQ(refused->error, not_taken);
  EXPECT_EQ(drain_types(bcast), std::vector<std::string>{"Error"});
  EXPECT_EQ(log_of(cap, "ERROR"), std::vector<std::string>{"ERROR nusk_ws_server::startup: " + not_taken});
  size_t queued = 0;
  while (rx.try_recv()) ++queued;
  EXPECT_EQ(queued, ws::kRequestChannelCapacity) << "the refused request was not sent";
}

// The default song is appended to the setlist. The id that cannot be loaded stays in first place
// and only loses its role as the active one.
TEST_F(StateApply, WithoutAnActiveSongADefaultSongIsCreatedRegisteredAndMadeActive) {
  ASSERT_TRUE(songs::save_named_setlist({"Gig", {"gone"}, "gone"}));  // active song is unloadable
  ASSERT_TRUE(paths::write_last_setlist("Gig"));
  auto cfg = nusk_test::test_config();
  cfg.channel_names = {"Vox"};
  auto rig = nusk_test::make_state(cfg);
  nusk_core::LogCapture cap;
  run_task(ws::ensure_active_song(*rig.state));

  auto setlist = songs::load_named_setlist("Gig").value();
  ASSERT_EQ(setlist.song_ids.size(), 2u);
  EXPECT_EQ(setlist.song_ids[0], "gone");
  // The id is not known beforehand, so it is read from the setlist and then compared with the song
  // file, the index and the log line.
  const std::string id = setlist.song_ids[1];
  EXPECT_EQ(setlist.active_song_id, id);
  auto saved = songs::song_from_json(read(paths::song_file_path("My Song")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, id);
  EXPECT_EQ(saved->channel_names, cfg.channel_names);
  {
    auto idx = rig.state->song_index.lock_blocking();
    EXPECT_EQ(idx->setlist, setlist);
    EXPECT_EQ(idx->active_song_name(), "My Song");
  }
  // The new song is built from the current configuration, as its channel names show, and no mix is
  // sent to the engine.
  EXPECT_TRUE(drain_kinds(rig.consumer).empty());  // nothing applied
  EXPECT_EQ(log_of(cap, "nusk_ws_server::startup"),
            (std::vector<std::string>{
                " INFO nusk_ws_server::startup: No active song found, creating default 'My Song'",
                " INFO nusk_ws_server::startup: Created default song 'My Song' (" + id + ")"}));
}

// The active song's file is broken: start-up restores the next song of the setlist that reads, as a
// setlist load picks it, and the setlist names it as active in memory; its file is written only by
// its next save.
TEST_F(StateApply, StartUpRestoresTheNextSongThatReadsWhenTheActiveOneDoesNot) {
  const auto song = two_channel_song();
  ASSERT_TRUE(songs::save_song(song));
  // The JSON stops in the middle of an object, so the file exists but does not parse. The id
  // "gone" has no file at all.
  write(paths::song_file_path("Broken"), R"({"id":"broken","name":)");
  ASSERT_TRUE(songs::save_named_setlist({"Gig", {"song-a", "broken", "gone"}, "broken"}));
  ASSERT_TRUE(paths::write_last_setlist("Gig"));
  // Kept to compare with the file afterwards, since the new active song may change only in memory.
  const std::string stored = read(paths::setlist_file_path("Gig"));
  auto rig = nusk_test::make_state();
  nusk_core::LogCapture cap;
  run_task(ws::ensure_active_song(*rig.state));
  EXPECT_EQ(rig.state->song_index.lock_blocking()->setlist, (songs::Setlist{"Gig", {"song-a", "broken", "gone"}, "song-a"}));
  EXPECT_EQ(read(paths::setlist_file_path("Gig")), stored);
  EXPECT_EQ(rig.state->config.read_blocking()->channel_names, song.channel_names);
  EXPECT_EQ(drain_kinds(rig.consumer).size(), 46u) << "its mix was applied";
  const auto restored = log_of(cap, "Restoring");
  EXPECT_EQ(restored, std::vector<std::string>{" INFO nusk_ws_server::startup: Restoring active song 'Alpha' (song-a)"});
  // Two of the three ids do not load, but just one line with this text is expected.
  EXPECT_EQ(log_of(cap, "cannot be read").size(), 1u);
}

// Start-up has to do more than apply the mix: it also replaces the tempo map and loads the
// regions, using the tempo that came with the song.
TEST_F(StateApply, TheActiveSongIsRestoredWithItsTempoMapAndRegions) {
  auto song = two_channel_song();
  song.tempo_source = types::TempoSource{types::TempoManual{120, 4, 4}};
  song.regions_file = "sections.csv";
  ASSERT_TRUE(songs::save_song(song));
  write(paths::song_regions_dir("Alpha") / "sections.csv",
        "#,Name,Start,End,Length,Color\n1,Verse,1.1.00,3.1.00,2.0.00,FF0000\n");
  ASSERT_TRUE(songs::save_named_setlist({"Gig", {"song-a"}, "song-a"}));
  ASSERT_TRUE(paths::write_last_setlist("Gig"));
  auto rig = nusk_test::make_state();
  *rig.state->tempo_map.write_blocking() = nusk_core::tempo::ParsedTempoMap{};  // from before
  nusk_core::LogCapture cap;
  run_task(ws::ensure_active_song(*rig.state));
  EXPECT_EQ(log_of(cap, "nusk_ws_server::startup"),
            (std::vector<std::string>{
                " INFO nusk_ws_server::startup: Restoring active song 'Alpha' (song-a)"}));
  EXPECT_EQ(drain_kinds(rig.consumer).size(), 46u);
  EXPECT_EQ(rig.state->config.read_blocking()->channel_names, song.channel_names);
  EXPECT_FALSE(rig.state->tempo_map.read_blocking()->has_value());  // manual tempo: no map
  auto regions = *rig.state->regions.read_blocking();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].name, "Verse");
  // At 120 beats a minute in 4/4, position 3.1.00 is two full bars in. That is 8 beats of 0.5 s,
  // or 4.0 s.
  EXPECT_EQ(regions[0].end_secs, 4.0);
}

// Both loaders must overwrite what is there. If old values stayed after a failure or an absent
// file, the map and regions of an earlier song would apply to this one.
TEST_F(StateApply, AMissingTempoFileDropsTheOldMapAndNoRegionsFileEmptiesTheList) {
  auto cfg = nusk_test::test_config();
  cfg.tempo_source = types::TempoSource{types::TempoMidiFile{"tempo.mid"}};
  auto rig = nusk_test::make_state(cfg);
  *rig.state->tempo_map.write_blocking() = nusk_core::tempo::ParsedTempoMap{};
  *rig.state->regions.write_blocking() = {ws::Region{"Old", 0, 1, "x"}};
  nusk_core::LogCapture cap;
  run_task(ws::load_tempo_map(*rig.state));
  EXPECT_FALSE(rig.state->tempo_map.read_blocking()->has_value());
  auto log = log_of(cap, "nusk_ws_server::tempo");
  ASSERT_EQ(log.size(), 1u);
  // rfind with position 0 matches only at the start of the line. The text after the prefix comes
  // from the parser and is left open.
  EXPECT_EQ(log[0].rfind(" WARN nusk_ws_server::tempo: Failed to parse MIDI tempo map: ", 0), 0u);
  EXPECT_TRUE(run_task(ws::load_regions_for_song(*rig.state)).empty());
  EXPECT_TRUE(rig.state->regions.read_blocking()->empty());
}

// Four tracks go in and one comes out. The track without an output port is dropped with no log
// line, and the other two each leave an error.
TEST_F(StateApply, MidiTracksAreParsedFromTheSongFolderAndFailuresLeftOut) {
  using namespace smf_bytes;
  // One note lasting 480 ticks at 480 ticks per quarter. The file sets no tempo, so the MIDI
  // default of 120 beats a minute applies and the track lasts 500000 microseconds.
  const Bytes smf = file(480, {cat({ev(0, {0x90, 60, 100}), ev(480, {0x80, 60, 0}), end_of_track(0)})});
  const auto midi_dir = paths::song_midi_dir("My Song");
  std::filesystem::create_directories(midi_dir);
  // Binary mode keeps the bytes unchanged on platforms that translate line ends. The temporary
  // stream closes at the end of the statement, so the file is complete before it is parsed.
  std::ofstream(midi_dir / "keys.mid", std::ios::binary)
      .write(reinterpret_cast<const char*>(smf.data()), static_cast<std::streamsize>(smf.size()));
  write(midi_dir / "bad.mid", "not midi");

  auto cfg = nusk_test::test_config();
  cfg.midi_tracks = {
      {"Keys", "midi/keys.mid", "Synth", 10, types::MidiChannelMode::Remap, std::nullopt},
      {"NoPort", "midi/keys.mid", "", 1, types::MidiChannelMode::Remap, std::nullopt},
      {"Broken", "midi/bad.mid", "Synth", 1, types::MidiChannelMode::Passthrough, std::nullopt},
      {"Outside", "../../x.mid", "Synth", 1, types::MidiChannelMode::Remap, std::nullopt},
  };
  auto rig = nusk_test::make_state(cfg);
  nusk_core::LogCapture cap;
  run_task(rig.state->parse_midi_tracks());
  auto tracks = *rig.state->midi_tracks.lock_blocking();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].output_port_name, "Synth");
  // Channels are configured from 1 and stored from 0, so 10 becomes 9. Remap writes it into the
  // status byte, turning 0x90 into 0x99.
  EXPECT_EQ(tracks[0].channel, 9);
  EXPECT_EQ(tracks[0].duration_us, 500000u);
  ASSERT_EQ(tracks[0].events->size(), 2u);
  EXPECT_EQ((*tracks[0].events)[0].bytes, (std::vector<uint8_t>{0x99, 60, 100}));
  auto log = log_of(cap, "nusk_ws_server::handlers");
  // Three lines for four tracks: one success and two failures, in the order of the configuration.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], " INFO nusk_ws_server::handlers: Parsed MIDI track 'Keys': 2 events, 0.5s (mode: Remap)");
  EXPECT_EQ(log[1].rfind("ERROR nusk_ws_server::handlers: Failed to parse MIDI track 'Broken': ", 0), 0u);
  EXPECT_EQ(log[2].rfind("ERROR nusk_ws_server::handlers: Failed to parse MIDI track 'Outside': ", 0), 0u);
}
