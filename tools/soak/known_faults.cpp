#include "soak/known_faults.hpp"

#include <array>

namespace nusk_soak {

namespace {

constexpr std::string_view kShowTruth =
    "What the band hears is what the screens show, and a device fault never kills recording or leaves the PA silent";
constexpr std::string_view kManyHands =
    "The library under many hands: no song is lost, mixed up or brought back, and no failure is reported as success";

// THE LIST OF KNOWN FAULTS. Each entry: the invariant, the precise way it breaks, the open issue
// that names the fault. Remove an entry when its mend has landed.
constexpr std::array kKnown{
    KnownFault{3, Symptom::SendOrBusSettingNotInEngine, kShowTruth,
               "a song load, start-up or rebuild never sends send mutes, hidden flags or bus volume and mute to the engine"},
    KnownFault{2, Symptom::PlayingWithoutEngine, kShowTruth,
               "Play without an engine (lost device, failed rebuild) is announced as playing"},
    KnownFault{2, Symptom::StandInKeptAfterServerReturned, kShowTruth,
               "after the JACK server comes back the engine stays on the virtual device"},
    KnownFault{4, Symptom::TakeUnfinishedAfterStall, kShowTruth,
               "Stop while the JACK server stalls leaves the take open with a stale header"},
    KnownFault{7, Symptom::RecordingDeadAfterStall, kShowTruth,
               "after a stall during Stop every Record answers \"No writer ring available for recording\""},
    KnownFault{5, Symptom::SongStoresForeignTracks, kManyHands,
               "a Stop or auto-save during a load writes the next song's tracks and mix into the song being left"},
    KnownFault{2, Symptom::ActiveSongNamesMissingTracks, kManyHands,
               "the next load of a song whose file got another song's tracks is silent"},
    KnownFault{5, Symptom::SongStoresTrackless, kManyHands,
               "a Stop or auto-save during the load of a song without tracks writes its empty track list into the song "
               "being left"},
    KnownFault{5, Symptom::SongStoredTwice, kManyHands, "a save or auto-save racing a rename stores the song twice"},
    KnownFault{5, Symptom::DeletedSongBack, kManyHands, "a save or auto-save racing a delete brings the song back"},
    KnownFault{5, Symptom::SetlistNamesMissingSong, kManyHands,
               "a save racing a delete leaves the current setlist naming a song that no longer exists"},
    KnownFault{5, Symptom::DuplicateCopySurvivesRestart, kManyHands,
               "a duplicate cut short leaves its .part copy and a folder without a song file for ever"},
    KnownFault{8, Symptom::MemoryOverBudget, kManyHands,
               "decoded sample buffers freed by the cache stay with the allocator, so memory grows past the budget"},
};

}  // namespace

std::span<const KnownFault> known_faults() { return kKnown; }

const KnownFault* known_fault(int invariant, Symptom symptom) {
  for (const auto& k : kKnown)
    if (k.invariant == invariant && k.symptom == symptom) return &k;
  return nullptr;
}

std::string_view symptom_name(Symptom s) {
  switch (s) {
    case Symptom::NoAnswer: return "no answer in time";
    case Symptom::ForeignSongHeard: return "another song heard";
    case Symptom::ActiveSongNamesMissingTracks: return "active song names tracks its folder lacks";
    case Symptom::FolderWithoutSong: return "folder without a song";
    case Symptom::ActiveSongMissing: return "active song missing";
    case Symptom::PlayingWithoutEngine: return "playing without an engine";
    case Symptom::StandInKeptAfterServerReturned: return "stand-in kept after the server returned";
    case Symptom::SendOrBusSettingNotInEngine: return "send mute/hidden or bus volume/mute not in the engine";
    case Symptom::LevelMismatch: return "level differs from the state";
    case Symptom::TakeSizesWrong: return "take sizes wrong";
    case Symptom::TakeMissing: return "announced take missing";
    case Symptom::TakeUnfinishedAfterStall: return "take unfinished after a stall";
    case Symptom::RecordingDeadAfterStall: return "recording dead after a stall";
    case Symptom::SongStoresForeignTracks: return "song stores another song's tracks";
    case Symptom::SongLostTracks: return "song lost tracks";
    case Symptom::SongStoresTrackless: return "song stores no track";
    case Symptom::SongStoredTwice: return "song stored twice";
    case Symptom::DeletedSongBack: return "deleted song back";
    case Symptom::SetlistNamesMissingSong: return "setlist names a missing song";
    case Symptom::ListDisagreesWithDisk: return "song list disagrees with the disk";
    case Symptom::UnreadableSongFile: return "unreadable or repeated song file";
    case Symptom::TemporarySurvivesRestart: return "temporary survives a restart";
    case Symptom::DuplicateCopySurvivesRestart: return "duplicate's copy survives a restart";
    case Symptom::ClientMixDiffers: return "client's mix differs";
    case Symptom::ClientTransportDiffers: return "client's transport differs";
    case Symptom::QuitFailed: return "quit failed";
    case Symptom::JackClientLeftBehind: return "JACK client left behind";
    case Symptom::MemoryOverBudget: return "memory over budget";
  }
  return "?";
}

}  // namespace nusk_soak
