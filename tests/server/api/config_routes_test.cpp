// The configuration routes over the real router: completion of posted settings, the refusals,
// the hot path and the engine rebuild for each restart field, the mix carried over by id, the
// broadcasts and the access settings file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

#include "support/temp_home.hpp"
#include "config_support.hpp"
#include "core/auth_settings.hpp"
#include "core/log.hpp"
#include "server/api/config.hpp"
#include "show/apply_song.hpp"
#include "show/handed_out.hpp"
#include "show/mixer_build.hpp"
#include "core/files.hpp"

namespace {

namespace types = nusk_core::types;
namespace at = nusk_core::audio_types;
namespace json = nusk_core::json;
using nusk_test_api::api_request;
using nusk_test_api::ApiRig;
using nusk_test_api::drain_types;

// Posts whole settings to the configuration route and checks what each post leaves behind: the
// answer, the running settings, the stored mix, the restart requests the rig recorded, the
// broadcasts and the log. The fixture starts from base_config and then overwrites the stored mix,
// so that a value carried over can be told from one built afresh. Settings are compared as JSON
// text, which covers every serialised field in one expectation. The rig's restart_thread flag
// decides whether a rebuild request finds anyone to carry it out.
template <class T>
std::string js(const T& v) {
  return json::to_string(v);
}

// The settings are completed here just as the route completes a post, so they can be compared
// directly with what the route stores. Without that step even an unchanged post could come back
// with different mappings or colour lists.
types::ServerConfig base_config() {
  auto cfg = nusk_test::test_config();
  types::FileTrackConfig track;
  track.name = "Backing";
  track.file_path = "backing.wav";
  cfg.file_tracks.push_back(track);
  nusk_ws_server::complete_config(cfg);
  return cfg;
}

class ConfigRoutes : public nusk_test::TempHome {
 protected:
  // The temporary home has to stand before the rig is built and a route runs, so that the files
  // they use fall under it. The table test below also calls this by hand, which replaces the rig
  // and the mix.
  void SetUp() override {
    TempHome::SetUp();
    rig = std::make_unique<ApiRig>(base_config());
    nusk_ws_server::api::bind_config_routes(rig->router, rig->rig.state, {});
    // A running mix with values that differ from a new mixer's defaults.
    at::MixerState mix = nusk_ws_server::audio::build_mixer(base_config()).state();
    for (auto& ch : mix.channels) {
      // Each channel gets a volume of its own, for example 0.28 for id 3, so a value that lands on
      // the wrong channel shows up.
      ch.volume = 0.25f + 0.01f * static_cast<float>(ch.id);
      ch.pan = -0.5f;
      ch.mute = ch.id == 1;
      for (auto& s : ch.sends) {
        s.volume = 0.5f;
        s.mute = true;
      }
    }
    mix.buses[0].volume = 0.3f;
    auto& st = rig->state();
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine's frame.
    // The closure lives until the end of this statement, which is long enough because run_task
    // finishes the task before it returns.
    nusk_test::run_task([&st, mix]() -> nusk_ws_server::kit::Task<void> {
      *co_await st.mixer_state.write() = mix;
    }());
    rig->restart_thread = true;
  }

  // The settings go out as given, without being completed, so a test can post lists whose lengths
  // do not match.
  nusk_ws_server::http::Response post(const types::ServerConfig& cfg) {
    return rig->call(api_request("POST", "/api/config", json::to_string(cfg)));
  }
  // Copies the settings while the read guard is held, so the result stays as it was when a later
  // post changes the state.
  types::ServerConfig running() {
    auto& st = rig->state();
    return nusk_test::run_task([&st]() -> nusk_ws_server::kit::Task<types::ServerConfig> {
      co_return *co_await st.config.read();
    }());
  }
  at::MixerState mix() {
    auto& st = rig->state();
    return nusk_test::run_task([&st]() -> nusk_ws_server::kit::Task<at::MixerState> {
      co_return *co_await st.mixer_state.read();
    }());
  }

  std::unique_ptr<ApiRig> rig;
};

TEST_F(ConfigRoutes, GetRoutesAnswerTheRunningSettingsWithTheirTagAndMix) {
  auto res = rig->call(api_request("GET", "/api/config"));
  EXPECT_EQ(res.status, 200);
  // The body is not the bare running settings: it carries a tag as well, and the ETag header
  // repeats that tag inside the double quotes HTTP requires.
  const auto handed_out = nusk_ws_server::settings_as_handed_out(base_config(), rig->state().show_ops.settings_song());
  EXPECT_EQ(res.body, json::to_string(handed_out));
  EXPECT_EQ(res.header("etag"), "\"" + handed_out.tag + "\"");
  res = rig->call(api_request("GET", "/api/state"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, json::to_string(mix()));
}

TEST_F(ConfigRoutes, EmptyNameListsAreRefusedFirst) {
  auto cfg = base_config();
  cfg.channel_names.clear();
  // With both lists empty only the channel message comes back, which fixes the order of the two
  // checks; the bus message appears once a channel is there.
  cfg.bus_names.clear();
  auto res = post(cfg);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "At least one input channel is required");
  cfg.channel_names = {"A"};
  res = post(cfg);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "At least one output bus is required");
  EXPECT_EQ(js(running()), js(base_config()));
  EXPECT_FALSE(std::filesystem::exists(nusk() / ".auth.json"));
}

TEST_F(ConfigRoutes, PostedSettingsAreCompleted) {
  auto cfg = base_config();
  cfg.channel_names = {"A", "B", "C"};
  // Two mappings for three channels do not match, so the whole list is replaced by mono mappings
  // to 0, 1 and 2; not even the first two entries are kept.
  cfg.input_mapping = {{5, true}, {6, true}};
  cfg.bus_names = {"X", "Y"};
  cfg.output_mapping = {{7, false}, {1, true}};  // right length: kept as posted
  // Colour lists are fitted to the number of names instead of being replaced: the fourth colour is
  // cut here, and the single bus colour below is followed by an empty one.
  cfg.channel_colors = {"#111111", std::nullopt, "#222222", "#333333"};
  cfg.bus_colors = {"#444444"};
  // The stream's own mappings are not taken from the post: both come back as copies of the
  // completed top-level ones.
  cfg.stream_config.input_mapping.clear();
  auto res = post(cfg);
  ASSERT_EQ(res.status, 200) << res.body;

  types::ServerConfig back;
  // read_text gives back something true on failure, so false means that the body was parsed.
  ASSERT_FALSE(json::read_text(res.body, back));
  const std::vector<at::ChannelMapping> in = {{0, false}, {1, false}, {2, false}};
  const std::vector<at::ChannelMapping> out = {{7, false}, {1, true}};
  EXPECT_EQ(back.input_mapping, in);
  EXPECT_EQ(back.output_mapping, out);
  EXPECT_EQ(back.stream_config.input_mapping, in);
  EXPECT_EQ(back.stream_config.output_mapping, out);
  EXPECT_EQ(back.channel_colors,
            (std::vector<std::optional<std::string>>{"#111111", std::nullopt, "#222222"}));
  EXPECT_EQ(back.bus_colors, (std::vector<std::optional<std::string>>{"#444444", std::nullopt}));
  EXPECT_EQ(js(running()), js(back));
}

TEST_F(ConfigRoutes, StreamSettingsOutsideTheLimitsAreRefusedBeforeAnythingChanges) {
  // The rates, buffer sizes and channel counts lie one step outside their limits. In the last case
  // device channels count from 0 and a stereo mapping also takes the next one, so {255, true}
  // reaches index 256, the 257th channel.
  const std::vector<std::pair<const char*, std::function<void(types::ServerConfig&)>>> cases = {
      {"rate 7999", [](auto& c) { c.stream_config.sample_rate = 7999; }},
      {"rate 384001", [](auto& c) { c.stream_config.sample_rate = 384001; }},
      {"buffer 15", [](auto& c) { c.stream_config.buffer_size = 15; }},
      {"buffer 8193", [](auto& c) { c.stream_config.buffer_size = 8193; }},
      {"257 inputs", [](auto& c) { c.stream_config.input_channels = 257; }},
      {"257 outputs", [](auto& c) { c.stream_config.output_channels = 257; }},
      {"input mapping beyond 256", [](auto& c) { c.input_mapping[0].device_channel = 300; }},
      {"stereo output mapping to 257", [](auto& c) { c.output_mapping[3] = {255, true}; }},
  };
  for (const auto& [name, change] : cases) {
    auto cfg = base_config();
    // Access control is asked for as well, so that saving the access settings ahead of the limit
    // checks would leave an auth file for the check after the loop to find.
    cfg.access_control = true;
    change(cfg);
    auto res = post(cfg);
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_FALSE(res.body.empty()) << name;
    EXPECT_EQ(js(running()), js(base_config())) << name;
  }
  EXPECT_TRUE(rig->restarts.empty());
  EXPECT_FALSE(std::filesystem::exists(nusk() / ".auth.json"));
  auto cfg = base_config();
  // The highest rate and the smallest buffer are themselves allowed: 384000 passes where 384001
  // was refused, and 16 where 15 was.
  cfg.stream_config.sample_rate = 384000;
  cfg.stream_config.buffer_size = 16;
  EXPECT_EQ(post(cfg).status, 200);
}

// The largest settings the stream limits allow (256 channels, buses and mappings on each side),
// every channel and bus named and coloured, with as many file and MIDI tracks, each text 64
// characters: the configuration route's body limit takes them with room to spare.
TEST(ConfigBodyLimit, TheLargestSettingsFitWithRoomToSpare) {
  const std::string text(64, 'n');
  auto cfg = base_config();
  cfg.channel_names.assign(256, text);
  cfg.bus_names.assign(256, text);
  cfg.channel_colors.assign(256, "#123456");
  cfg.bus_colors.assign(256, "#123456");
  // The entries are added behind those of the base settings, so these lists end up slightly longer
  // than 256, which only makes the text larger.
  for (uint64_t i = 0; i < 256; ++i) {
    cfg.input_mapping.push_back({i, false});
    cfg.output_mapping.push_back({i, false});
    cfg.file_tracks.push_back({text, text + ".wav", "#123456", 1.5, 0.25, 10.125});
    cfg.midi_tracks.push_back({text, text + ".mid", text, 16, types::MidiChannelMode::Passthrough, "#123456"});
  }
  cfg.stream_config.input_channels = cfg.stream_config.output_channels = 256;
  cfg.stream_config.input_mapping = cfg.input_mapping;
  cfg.stream_config.output_mapping = cfg.output_mapping;
  // Asking for half the limit makes this fail while real posts of this size would still be
  // accepted.
  EXPECT_LT(json::to_string(cfg).size(), nusk_ws_server::http::kConfigBodyLimit / 2);
}

TEST_F(ConfigRoutes, EachRestartFieldRebuildsAndEveryOtherFieldTakesTheHotPath) {
  struct Case {
    const char* name;
    bool restart;
    std::function<void(types::ServerConfig&)> change;
  };
  // Each row edits a fresh copy of the base settings, and its flag says whether the engine must be
  // rebuilt. A row marked false that starts to rebuild would interrupt the audio for nothing; one
  // marked true that stops doing so would leave the engine running on old settings.
  const std::vector<Case> cases = {
      {"unchanged", false, [](auto&) {}},
      {"sample rate", true, [](auto& c) { c.stream_config.sample_rate = 44100; }},
      {"buffer size", true, [](auto& c) { c.stream_config.buffer_size = 256; }},
      {"input channels", true, [](auto& c) { c.stream_config.input_channels = 4; }},
      {"output channels", true, [](auto& c) { c.stream_config.output_channels = 2; }},
      {"input device", true, [](auto& c) { c.stream_config.input_device_id = 3; }},
      {"output device", true, [](auto& c) { c.stream_config.output_device_id = 3; }},
      {"input mapping channel", true, [](auto& c) { c.input_mapping[2].device_channel = 9; }},
      {"output mapping stereo", true, [](auto& c) { c.output_mapping[1].stereo = false; }},
      {"one more channel", true, [](auto& c) { c.channel_names.push_back("New"); }},
      {"one bus less", true, [](auto& c) { c.bus_names.pop_back(); }},
      {"file track offset", true, [](auto& c) { c.file_tracks[0].offset_secs = 1.5; }},
      {"file track trim", true, [](auto& c) { c.file_tracks[0].trim_end_secs = 3.0; }},
      {"file track path", true, [](auto& c) { c.file_tracks[0].file_path = "other.wav"; }},
      {"click on", true, [](auto& c) { c.click_enabled = true; }},
      {"click sound", true, [](auto& c) { c.click_sound = types::ClickSound::Rim; }},
      {"ws port", false, [](auto& c) { c.ws_port = 4000; }},
      {"channel name", false, [](auto& c) { c.channel_names[1] = "Lead"; }},
      {"bus name", false, [](auto& c) { c.bus_names[0] = "Main"; }},
      {"colours", false, [](auto& c) { c.channel_colors[0] = "#ff0000"; }},
      {"file track name and colour", false,
       [](auto& c) {
         // A file track is compared field by field: its path, offset and trim ask for a rebuild,
         // while its name and colour do not.
         c.file_tracks[0].name = "Strings";
         c.file_tracks[0].color = "#00ff00";
       }},
      {"tempo source", false, [](auto& c) { c.tempo_source = types::TempoSource{}; }},
      {"recording", false,
       [](auto& c) {
         c.multitrack_recording = true;
         c.recording_format = "flac";
       }},
      {"access and advance", false,
       [](auto& c) {
         c.access_control = true;
         c.token_ttl_hours = 2;
         c.auto_advance = false;
       }},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh state, mix and home for each case
    auto cfg = base_config();
    c.change(cfg);
    // The route stores and hands on completed settings, so the expected ones need the same step:
    // one more channel, for instance, also changes the mappings and the colour list.
    nusk_ws_server::complete_config(cfg);
    const at::MixerState before = mix();
    // The subscription and the log capture both start before the post, so that they hold what it
    // sends and logs.
    auto rx = rig->state().broadcast_tx.subscribe();
    nusk_core::LogCapture cap;
    auto res = post(cfg);
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    EXPECT_EQ(rig->restarts.size(), c.restart ? 1u : 0u) << c.name;
    if (c.restart) {
      // The rebuild is given the completed settings, not the text as posted.
      EXPECT_EQ(js(rig->restarts[0].config), js(cfg)) << c.name;
    }
    EXPECT_EQ(js(running()), js(cfg)) << c.name;
    // Both paths announce the same three messages in the same order, so a client cannot tell from
    // them whether the engine was rebuilt.
    EXPECT_EQ(drain_types(rx), (std::vector<std::string>{"ConfigChanged", "MixerState", "RegionsLoaded"}))
        << c.name;
    const std::string line = c.restart ? "Config applied with audio engine restart (mixer state preserved)"
                                       : "Config applied without audio engine restart (hot path)";
    bool logged = false;
    for (auto& e : cap.entries()) logged = logged || e.find(line) != std::string::npos;
    EXPECT_TRUE(logged) << c.name;
    if (!c.restart) {
      // The hot path renames, nothing else.
      at::MixerState after = mix();
      ASSERT_EQ(after.channels.size(), before.channels.size());
      for (size_t j = 0; j < after.channels.size(); ++j) {
        auto expected = before.channels[j];
        // The mixer lists the input channels first and the file tracks after them. With six names,
        // index 6 is the file track, and as there is only one track, file_tracks[0] is enough.
        expected.name = j < cfg.channel_names.size() ? cfg.channel_names[j] : cfg.file_tracks[0].name;
        EXPECT_EQ(after.channels[j], expected) << c.name << " channel " << j;
      }
      EXPECT_EQ(after.buses[0].volume, 0.3f);
      EXPECT_EQ(after.buses[0].name, cfg.bus_names[0]);
    }
    TearDown();
  }
  // The test framework tears the fixture down once more after the body, so a set-up one has to be
  // standing when the loop ends.
  SetUp();
}

// Every setting of the mix is carried over (send mutes and bus levels included) and only stored:
// the rebuild hands the new engine the stored mix, so nothing goes to the old one. Without an
// audio-management thread to rebuild, the running engine gets the carried mix.
TEST_F(ConfigRoutes, RebuildCarriesChannelSettingsOverById) {
  auto cfg = base_config();
  cfg.stream_config.buffer_size = 512;
  cfg.channel_names.pop_back();  // the channel with the last id is not carried over
  const at::MixerState before = mix();
  auto res = post(cfg);
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(rig->restarts.size(), 1u);

  at::MixerState after = mix();
  // A mixer built from the same settings gives the expected number of channels and their names;
  // the levels are expected from the old mix instead.
  const auto fresh = nusk_ws_server::audio::build_mixer(cfg).state();
  ASSERT_EQ(after.channels.size(), fresh.channels.size());  // 5 inputs, 1 file track
  for (size_t j = 0; j < after.channels.size(); ++j) {
    const auto& ch = after.channels[j];
    // Ids run from 0 in list order in both mixes, so the same index means the same id.
    const auto& old = before.channels[j];
    EXPECT_EQ(ch.name, fresh.channels[j].name);
    EXPECT_EQ(ch.volume, old.volume) << j;
    EXPECT_EQ(ch.pan, old.pan) << j;
    EXPECT_EQ(ch.mute, old.mute) << j;
    for (const auto& s : ch.sends) {
      EXPECT_EQ(s.volume, 0.5f);
      EXPECT_TRUE(s.mute);  // send mutes are carried
    }
  }
  EXPECT_EQ(after.buses[0].volume, 0.3f);  // and bus levels
  // Matched by id: the saved channel 5 ("Drums R") gives its values to the file track, now id 5;
  // the saved file track (id 6) has no channel left.
  EXPECT_EQ(after.channels[5].name, "Backing");
  // This is 0.25 + 0.01 * 5 = 0.30. Matching by name would have given the track its former 0.31.
  EXPECT_EQ(after.channels[5].volume, before.channels[5].volume);
  nusk_audio_engine::stream::ControlMessage m;
  EXPECT_FALSE(rig->rig.consumer.pop(m)) << "the rebuilt engine gets the stored mix, once";

  // Nobody to rebuild: the running engine gets the carried mix, every setting of it.
  rig->restart_thread = false;
  // The running settings now hold 512, so 256 asks for a rebuild again; posting 512 a second time
  // would take the hot path.
  cfg.stream_config.buffer_size = 256;
  ASSERT_EQ(post(cfg).status, 200);
  std::vector<nusk_audio_engine::stream::ControlMessage> sent;
  while (rig->rig.consumer.pop(m)) sent.push_back(m);
  using CM = nusk_audio_engine::stream::ControlMessage;
  ASSERT_FALSE(sent.empty());
  // The mix is sent starting with a channel volume. Its value alone identifies channel 0, the only
  // one at 0.25.
  const auto* vol = std::get_if<CM::ChannelVolume>(&sent.front().body);
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol->volume, before.channels[0].volume);
  size_t send_mutes = 0;
  std::optional<float> bus0;
  // The set-up muted every send and each channel has one send per bus, so the muting messages must
  // number channels times buses. Only bus 0 was given a level of its own, so only its volume is
  // looked for.
  for (const auto& x : sent) {
    if (auto* sm = std::get_if<CM::SendMute>(&x.body)) send_mutes += sm->mute ? 1 : 0;
    if (auto* bv = std::get_if<CM::BusVolume>(&x.body); bv && bv->bus == 0) bus0 = bv->volume;
  }
  EXPECT_EQ(send_mutes, after.channels.size() * after.buses.size());
  EXPECT_EQ(bus0, 0.3f);
}

TEST_F(ConfigRoutes, AccessSettingsGoToTheAuthFile) {
  auto cfg = base_config();
  cfg.access_control = true;
  cfg.token_ttl_hours = 12;
  std::filesystem::create_directories(nusk());
  ASSERT_EQ(post(cfg).status, 200);
  // The settings are read back from the file, since the answer alone would not show that they were
  // written.
  const auto stored = nusk_core::paths::read_auth_settings();
  EXPECT_TRUE(stored.access_control);
  EXPECT_EQ(stored.token_ttl_hours, 12u);
  struct stat st {};
  ASSERT_EQ(::stat((nusk() / ".auth.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigRoutes, ADamagedAuthFileIsKeptAndAccessControlStaysOn) {
  write(nusk() / ".auth.json", "{ not json");
  ::chmod((nusk() / ".auth.json").c_str(), 0600);
  auto cfg = base_config();
  // The post asks for access control off and a lifetime of one hour. Neither may take effect while
  // the file cannot be read: access control is forced on and the lifetime keeps its running value.
  cfg.access_control = false;
  cfg.token_ttl_hours = 1;
  nusk_core::LogCapture cap;
  auto res = post(cfg);
  ASSERT_EQ(res.status, 200);
  types::ServerConfig back;
  ASSERT_FALSE(json::read_text(res.body, back));
  // The answer shows what is in force, not what was posted.
  EXPECT_TRUE(back.access_control);
  EXPECT_EQ(back.token_ttl_hours, base_config().token_ttl_hours);
  EXPECT_TRUE(running().access_control);
  std::ifstream in(nusk() / ".auth.json");
  // The file must keep its exact bytes, so whatever can still be recovered from it is not
  // overwritten by the post.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
  bool warned = false;
  for (auto& e : cap.entries()) warned = warned || e.find("access control stays on") != std::string::npos;
  EXPECT_TRUE(warned);
}

// The access settings cannot be saved (a data folder that takes no file): the rest of the post
// applies, the answer is 500 saying what was not saved, ERROR is logged, and the access control the
// engineer asked for holds for this run.
TEST_F(ConfigRoutes, UnsavedAccessSettingsAnswer500AndStayInForce) {
  auto cfg = base_config();
  cfg.access_control = true;
  // A renamed channel travels in the same post, to show that the failed save holds back neither
  // the settings nor the mix.
  cfg.channel_names[0] = "Lead";
  std::filesystem::create_directories(nusk());
  nusk_core::LogCapture cap;
  // The rename that puts the new file in place fails with EROFS, which is error 30 on Linux and
  // appears with that number in the expected text.
  nusk_core::paths::set_atomic_rename_failure_for_tests(EROFS);
  auto res = post(cfg);
  // Renames work again before the first check, so a failing check cannot leave them broken for
  // later tests.
  nusk_core::paths::set_atomic_rename_failure_for_tests(0);
  const std::string reason =
      "The access settings could not be saved: Read-only file system (os error 30); they apply until the program "
      "ends";
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, reason);
  EXPECT_TRUE(running().access_control);
  EXPECT_EQ(running().channel_names[0], "Lead");
  EXPECT_EQ(mix().channels[0].name, "Lead");
  EXPECT_FALSE(std::filesystem::exists(nusk() / ".auth.json"));
  const auto entries = cap.entries();
  // The whole entry has to match, with its level and module: the log gives the same reason, word
  // for word, as the answer.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "ERROR nusk_ws_server::api: " + reason), entries.end());
}

}  // namespace
