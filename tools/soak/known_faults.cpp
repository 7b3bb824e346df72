/*
 * Keeps the table of breaks that are already expected and gives every symptom a readable name. A
 * break is identified by its invariant number together with its symptom, and a lookup with that
 * pair yields the matching entry or null. The entries and the names are constants with static
 * storage, so what these functions return stays valid for the whole run and nobody has to free it.
 * No call changes any state, so the functions may be called in any order.
 */
#include "soak/known_faults.hpp"

#include <array>

namespace nusk_soak {

namespace {

// THE LIST OF KNOWN FAULTS. Each entry: the invariant, the precise way it breaks, the title of the
// open issue that names the fault, and the fault as that issue describes it. Remove an entry when
// its mend has landed. Every mend named so far has landed, so the list is empty and every break
// fails the run.
constexpr std::array<KnownFault, 0> kKnown{};

}  // namespace

// The span views the constant array itself, so adding or removing an entry there is enough: its
// length follows the array's size, and with no entries it is empty.
std::span<const KnownFault> known_faults() { return kKnown; }

// Both parts must match. An entry for invariant 9 with RefusedRequestActed would not cover
// invariant 9 with ManyFieldHeadServed, nor the same symptom under another invariant.
const KnownFault* known_fault(int invariant, Symptom symptom) {
  // Goes by reference, because the address of the entry is returned: a copy would be gone once the
  // loop ends. If two entries held the same pair, the first would win.
  for (const auto& k : kKnown)
    if (k.invariant == invariant && k.symptom == symptom) return &k;
  // Null means that no entry covers this break, which is the result for every pair while the array
  // is empty.
  return nullptr;
}

// Returns views of string literals, so a caller may keep the result without copying it.
std::string_view symptom_name(Symptom s) {
  // There is no default case, which lets a compiler with switch warnings on point out an
  // enumerator that has no name here. Give each new symptom its own case.
  switch (s) {
    case Symptom::NoAnswer: return "no answer in time";
    case Symptom::MetersStalledAtTakeEnd: return "meters stalled while a take ended during a delete";
    case Symptom::ForeignSongHeard: return "another song heard";
    case Symptom::ActiveSongNamesMissingTracks: return "active song names tracks its folder lacks";
    case Symptom::FolderWithoutSong: return "folder without a song";
    case Symptom::ActiveSongMissing: return "active song missing";
    case Symptom::PlayingWithoutEngine: return "playing without an engine";
    case Symptom::StandInKeptAfterServerReturned: return "stand-in kept after the server returned";
    case Symptom::SendOrBusSettingNotInEngine: return "send mute/hidden or bus volume/mute not in the engine";
    case Symptom::LevelMismatch: return "level differs from the state";
    case Symptom::HeardDuringPanic: return "sound during panic";
    case Symptom::MidiDuringPanic: return "MIDI note during panic";
    case Symptom::MidiSilentAfterClearPanic: return "MIDI silent after ClearPanic";
    case Symptom::PlayedFromWrongPlace: return "Play after a Seek from the wrong place";
    case Symptom::PanicRefused: return "Panic refused";
    case Symptom::SeekAndPlayRaceLost: return "Seek and Play from two screens lost the sought place";
    case Symptom::EmptyTakeAnnounced: return "empty take announced";
    case Symptom::NoteLeftOn: return "MIDI note left on";
    case Symptom::TakeOfDeletedSongMisreported: return "take of a deleted song misreported";
    case Symptom::TakeSizesWrong: return "take sizes wrong";
    case Symptom::TakeMissing: return "announced take missing";
    case Symptom::TakeUnfinishedAfterStall: return "take unfinished after a stall";
    case Symptom::TakeNotAnnounced: return "take never announced after a delete held the library";
    case Symptom::RecordingDeadAfterStall: return "recording dead after a stall";
    case Symptom::SongStoresForeignTracks: return "song stores another song's tracks";
    case Symptom::SongLostTracks: return "song lost tracks";
    case Symptom::SongStoresTrackless: return "song stores no track";
    case Symptom::SongStoredTwice: return "song stored twice";
    case Symptom::DeletedSongBack: return "deleted song back";
    case Symptom::SetlistNamesMissingSong: return "setlist names a missing song";
    case Symptom::StaleSettingsTaken: return "settings read before a load taken";
    case Symptom::StaleSetlistTaken: return "setlist read before a change taken";
    case Symptom::ActiveSongNotInLibrary: return "active song not in the library";
    case Symptom::RepairedSongOverwritten: return "repaired song overwritten before its load";
    case Symptom::ListDisagreesWithDisk: return "song list disagrees with the disk";
    case Symptom::UnreadableSongFile: return "unreadable or repeated song file";
    case Symptom::UploadLost: return "upload answered 200 not in its song";
    case Symptom::UploadKeptAfterRefusal: return "refused upload stored";
    case Symptom::DeleteNeitherWholeNorGone: return "song neither whole nor gone after a killed delete";
    case Symptom::TemplateNotOnce: return "template not listed once after a killed rename";
    case Symptom::TemplateFileLost: return "template file gone after a restart";
    case Symptom::TemplateIdShared: return "two template files hold one id after a restart";
    case Symptom::OpenedSetlistLost: return "setlist in use lost after a killed rename";
    case Symptom::TemporarySurvivesRestart: return "temporary survives a restart";
    case Symptom::DuplicateCopySurvivesRestart: return "duplicate's copy survives a restart";
    case Symptom::ClientMixDiffers: return "client's mix differs";
    case Symptom::ClientTransportDiffers: return "client's transport differs";
    case Symptom::QuitFailed: return "quit failed";
    case Symptom::JackClientLeftBehind: return "JACK client left behind";
    case Symptom::SecondCopyKept: return "second copy kept running";
    case Symptom::SecondCopyOpenedDevice: return "second copy opened a device";
    case Symptom::StalledReaderKept: return "stalled reader kept or its places not given back";
    case Symptom::UpgradeWithBodySwitched: return "upgrade with a body switched";
    case Symptom::BandDeviceRefused: return "band device refused during a flood";
    case Symptom::LossToldLate: return "device loss told late in a stall";
    case Symptom::SwitchHeldUpByStall: return "switch of device held up by a stall";
    case Symptom::MemoryOverBudget: return "memory over budget";
    // Page_from_elsewhere raises this on any status but the wanted one, 401 under access control
    // and 403 without it, so a 400 counts as well.
    case Symptom::RequestFromElsewhereServed: return "request from a page elsewhere served";
    // Judged by the allowed origin alone, either "*" or the page's own, whatever the status of the
    // preflight.
    case Symptom::PreflightAllowsElsewhere: return "preflight allows a page elsewhere";
    // Covers two kinds of trailer: a few long fields past the byte bound, and 4,000 four-byte
    // fields (16,000 bytes) within it.
    case Symptom::OversizedTrailerServed: return "oversized trailer served";
    // The 100 is written out and has to follow kFieldBound in fields.cpp, whose smallest case
    // sends 98 filler fields plus Host, Content-Type and Content-Length, 101 in all. A 400 whose
    // connection stays open is reported under this name too.
    case Symptom::ManyFieldHeadServed: return "head of more than 100 fields served";
    // Found by reading the songs and settings back afterwards, so it can be raised even when the
    // answer was a proper refusal.
    case Symptom::RefusedRequestActed: return "refused request acted";
  }
  // Reached by a value without a case, so the function still returns a printable name.
  return "?";
}

}  // namespace nusk_soak
