/*
 * Turns one ControlMessage into changes of the mixer, the transport record and the recording flag.
 * number_position_move stamps a message that moves the position with its number and tells where it
 * will land; apply_message later carries the message out and publishes that number once the new
 * position is set. Mixer changes are plain writes, so no other thread may use the mixer meanwhile,
 * whereas transport changes go through TransportWrite as atomic stores that other threads can
 * read. A channel, send or bus that does not exist makes its message a no-op.
 */
#include "audio_engine/control.hpp"

#include <algorithm>
#include <functional>

namespace nusk_audio_engine::stream {

namespace {

using nusk_core::audio_types::BusSend;
using playback::PlaybackState;
constexpr auto kRelaxed = std::memory_order_relaxed;

// Joins the lambdas below into one visitor. There is no catch-all among them, so a message type
// added to the variant without a handler stops the build instead of being ignored.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

channel::Channel* find_channel(mixer::Mixer& m, uint64_t index) {
  return index < m.channels.size() ? &m.channels[index] : nullptr;
}

// Sends are matched by bus id, not by place in the vector; null when either the channel or the
// send is missing.
BusSend* find_send(mixer::Mixer& m, uint64_t channel, uint64_t bus_id) {
  channel::Channel* ch = find_channel(m, channel);
  if (!ch) return nullptr;
  for (auto& s : ch->sends)
    if (s.bus_id == bus_id) return &s;
  return nullptr;
}

// The transport record as a message changes it, one store at a time: `step` runs after each store
// (the engine's does nothing; a test runs a reader of the record there). Every change of the
// position is a jump (playback::write_jump), whose stores are release stores.
template <class Step>
struct TransportWrite {
  PlaybackState& pb;
  Step& step;

  template <class T, class V>
  void set(std::atomic<T>& field, V value) {
    field.store(static_cast<T>(value), std::memory_order_release);
    step();
  }
  template <class Stores>
  void jump(uint64_t target, Stores&& stores) {
    playback::write_jump(pb, target, stores, step);
  }

  void stop() {
    jump(0, [&] {
      set(pb.playing, false);
      set(pb.recording, false);
      set(pb.preroll, false);
    });
  }
  // Play and Record: from 0 without a count-in; with one, from its start with the pre-roll running
  // until its target. The start's id goes last.
  void start(const CountIn& ci, bool record, StartId start_id) {
    // Read before the jump, since the 2 is counted from the number as it stood then: with jump_seq
    // at 6, the start records 8 as the jump it belongs to.
    const uint64_t whole = pb.jump_seq.load(kRelaxed) + 2;  // the lock's number once this jump is written
    jump(ci.enabled ? ci.start : 0, [&] {
      // The target is stored before the flag, so a reader that sees preroll set through an acquire
      // load also sees the target that goes with it.
      if (ci.enabled) {
        set(pb.preroll_target, ci.target);
        set(pb.preroll, true);
      } else {
        set(pb.preroll, false);
      }
      // Play leaves the recording flag as it stands; the stop messages are what clear it.
      if (record) set(pb.recording, true);
      set(pb.playing, true);
      set(pb.start_jump_seq, whole);
      set(pb.start_id, start_id.value());
    });
  }
  // No flag is stored with the jump, so playing, recording and a running pre-roll stay as they
  // were.
  void seek(uint64_t position) {
    jump(position, [] {});
  }
  // After a message that moved the position: its number, published after the position it set.
  void applied(uint64_t seq) { set(pb.applied_seq, seq); }
};

}  // namespace

std::optional<uint64_t> number_position_move(ControlMessage& msg, uint64_t seq) {
  // The messages that move the position are the ones that carry a number: a start goes to its
  // count-in's start (0 without one), a seek to its position, the others to 0.
  return std::visit(
      [seq](auto& x) -> std::optional<uint64_t> {
        // Chosen at compile time by the fields a message has. The landing place must follow the
        // same rule as TransportWrite::start: a count-in starting at 48000 gives 48000 when
        // enabled and 0 when not.
        if constexpr (requires { x.seq; }) {
          x.seq = seq;
          if constexpr (requires { x.count_in; }) return x.count_in.enabled ? x.count_in.start : uint64_t{0};
          else if constexpr (requires { x.position; }) return x.position;
          else return uint64_t{0};
        } else {
          // The message is left unchanged and uses up no number.
          return std::nullopt;
        }
      },
      msg.body);
}

namespace {

template <class Step>
void apply(const ControlMessage& msg, mixer::Mixer& m, PlaybackState& pb, recording::RecordingState* rec,
           Step& step) {
  using CM = ControlMessage;
  TransportWrite<Step> transport{pb, step};
  std::visit(
      Overloaded{
          [&](const CM::SendVolume& x) {
            if (BusSend* s = find_send(m, x.channel, x.bus_id))
              s->volume = clamp_level(x.volume, 0.0f, 4.0f);
          },
          [&](const CM::SendPan& x) {
            if (BusSend* s = find_send(m, x.channel, x.bus_id)) {
              const float p = clamp_level(x.pan, -1.0f, 1.0f);
              s->pan = p;
              // A balance that only attenuates the far side: pan 0.5 gives 0.5 left and 1 right,
              // and the centre gives 1 on both.
              s->gain_l = std::min(1.0f - p, 1.0f);
              s->gain_r = std::min(1.0f + p, 1.0f);
            }
          },
          [&](const CM::ChannelVolume& x) {
            if (auto* ch = find_channel(m, x.channel)) ch->volume = clamp_level(x.volume, 0.0f, 1.0f);
          },
          [&](const CM::ChannelPan& x) {
            // Only the pan changes here; the channel's pan gains still belong to pan_cache until
            // they are computed again.
            if (auto* ch = find_channel(m, x.channel)) ch->pan = clamp_level(x.pan, -1.0f, 1.0f);
          },
          [&](const CM::ChannelMute& x) {
            if (auto* ch = find_channel(m, x.channel)) ch->mute = x.mute;
          },
          [&](const CM::ChannelSolo& x) {
            if (auto* ch = find_channel(m, x.channel)) ch->solo = x.solo;
            // Searched afresh over the channels, because clearing one solo must not drop the flag
            // while another channel is still soloed.
            m.any_solo = std::any_of(m.channels.begin(), m.channels.end(),
                                     [](const channel::Channel& c) { return c.solo; });
          },
          [&](const CM::SendMute& x) {
            if (BusSend* s = find_send(m, x.channel, x.bus_id)) s->mute = x.mute;
          },
          [&](const CM::SendHidden& x) {
            if (BusSend* s = find_send(m, x.channel, x.bus_id)) s->hidden = x.hidden;
          },
          [&](const CM::Play& x) {
            transport.start(x.count_in, false, x.start_id);
            transport.applied(x.seq);
          },
          [&](const CM::Stop& x) {
            transport.stop();
            transport.applied(x.seq);
          },
          [&](const CM::Record& x) {
            transport.start(x.count_in, true, x.start_id);
            // Separate from the transport's recording flag, and absent when rec is null; of the
            // messages here, only StopRecording lowers it again.
            if (rec) rec->active.store(true, kRelaxed);
            transport.applied(x.seq);
          },
          [&](const CM::StopRecording& x) {
            transport.stop();
            // Release: the block handed over before this message is seen with the flag.
            if (rec) rec->active.store(false, std::memory_order_release);
            transport.applied(x.seq);
          },
          [&](const CM::Seek& x) {
            transport.seek(x.position);
            transport.applied(x.seq);
          },
          [&](const CM::EqLowMid& x) {
            // The high band travels in its own message, EqHigh, so a change of all three bands
            // takes two messages.
            if (auto* ch = find_channel(m, x.channel)) {
              ch->eq.enabled = x.enabled;
              ch->eq.low = x.low;
              ch->eq.mid = x.mid;
            }
          },
          [&](const CM::EqHigh& x) {
            if (auto* ch = find_channel(m, x.channel)) ch->eq.high = x.high;
          },
          [&](const CM::Compressor& x) {
            if (auto* ch = find_channel(m, x.channel)) {
              auto& c = ch->compressor;
              c.enabled = x.enabled;
              c.threshold_db = x.threshold_db;
              c.ratio = x.ratio;
              c.knee_db = x.knee_db;
              c.attack_coef = x.attack_coef;
              c.release_coef = x.release_coef;
              c.makeup_gain = x.makeup_gain;
            }
          },
          [&](const CM::Reverb& x) {
            if (auto* ch = find_channel(m, x.channel))
              nusk_effects::reverb::apply(
                  ch->reverb, {x.enabled, x.room_size, x.damping, x.wet, x.dry, x.width});
          },
          [&](const CM::Panic& x) {
            // Stays set until ClearPanic, which does not start the transport again.
            m.panic = true;
            transport.stop();
            transport.applied(x.seq);
          },
          [&](const CM::ClearPanic&) { m.panic = false; },
          [&](const CM::BusMute& x) {
            // Buses are addressed by index here, unlike sends, which go by bus id.
            if (x.bus < m.buses.size()) m.buses[x.bus].mute = x.mute;
          },
          [&](const CM::BusVolume& x) {
            if (x.bus < m.buses.size()) m.buses[x.bus].volume = clamp_level(x.volume, 0.0f, 4.0f);
          },
      },
      msg.body);
}

}  // namespace

void apply_message(const ControlMessage& msg, mixer::Mixer& mixer, PlaybackState& playback,
                   recording::RecordingState* recording) {
  playback::NoStep step;
  apply(msg, mixer, playback, recording, step);
}

void apply_message_in_steps(const ControlMessage& msg, mixer::Mixer& mixer, PlaybackState& playback,
                            recording::RecordingState* recording, const std::function<void()>& step) {
  // Runs the same code as the engine's path. `step` must hold a function, as calling an empty
  // std::function throws; messages that touch only the mixer never call it.
  apply(msg, mixer, playback, recording, step);
}

}  // namespace nusk_audio_engine::stream
