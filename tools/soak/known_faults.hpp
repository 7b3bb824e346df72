#pragma once
// The breaks the soak reports as known: each one an invariant broken in one precise way by a fault
// that an open issue names. A break that matches no entry fails the run.
#include <span>
#include <string_view>

namespace nusk_soak {

// How an invariant broke: the checks name each way with one of these codes.
enum class Symptom {
  // 1 and 7: a request without an answer, or an answer later than its bound.
  NoAnswer,
  // 1: no meter frame for over a second while a take ended at its song's end and a delete held the
  // library (what ends the take waits for the library).
  MetersStalledAtTakeEnd,
  // 2: another song's frequencies on the FOH outputs while a song plays.
  ForeignSongHeard,
  // 2: the active song's probe is missing from the FOH outputs though the state lets it through.
  ActiveSongMissing,
  // 2: the active song plays with track files its folder does not hold (its file names another
  // song's tracks), so its own sound is missing.
  ActiveSongNamesMissingTracks,
  // 2: every client is told the transport plays, yet the engine has no stream (no positions).
  PlayingWithoutEngine,
  // 2: the JACK server came back and a configuration post was answered, yet the engine still runs
  // on the virtual device (the program has no ports on the server).
  StandInKeptAfterServerReturned,
  // 3: a bus output's level disagrees with the state only in a send's mute or hidden flag or the
  // bus's volume or mute (the engine holds another value of exactly those settings).
  SendOrBusSettingNotInEngine,
  // 3: a bus output's level disagrees with the state in any other way.
  LevelMismatch,
  // 3: an output carries sound while panic is on (after a load or a rebuild, or with Play).
  HeardDuringPanic,
  // 3: a MIDI note-on reaches the MIDI input while panic is on (a Play from another screen under
  // Panic).
  MidiDuringPanic,
  // 3: once ClearPanic is taken, with the transport playing a song with MIDI, no note-on comes.
  MidiSilentAfterClearPanic,
  // 3: Play sent right after a Seek does not count in to the sought place (the transport or the
  // sound starts elsewhere, as from the top of the song).
  PlayedFromWrongPlace,
  // 3: a Panic pressed during a stall amid fader moves was refused or never shown on the screens.
  PanicRefused,
  // 3: a Seek and a Play or Record sent within a millisecond from two screens leave the transport
  // elsewhere than at (or counting in to) the sought place, as from the top of the song.
  SeekAndPlayRaceLost,
  // 4: a take's RIFF or data size does not match its file.
  TakeSizesWrong,
  // 4: a take announced with RecordingCompleted is missing.
  TakeMissing,
  // 4: a take that ran while the JACK server stalled was never finished (its sizes are stale).
  TakeUnfinishedAfterStall,
  // 4: a take that ended while a delete held the library was never announced once it was over.
  TakeNotAnnounced,
  // 4: a take that holds no audio was announced with RecordingCompleted (a rebuild cut it off).
  EmptyTakeAnnounced,
  // 4: a MIDI note still sounds after the transport stopped (a rebuild ended the take).
  NoteLeftOn,
  // 4: a take whose song was deleted during it was told wrongly: announced with RecordingCompleted
  // (or never told of) though its files went with the song, or not announced though its folder
  // stayed.
  TakeOfDeletedSongMisreported,
  // 7: Record refused for the rest of the show after a stalled server (no writer ring), while an
  // engine runs.
  RecordingDeadAfterStall,
  // 5: a song's file names tracks of another song (its settings were written with another song's).
  SongStoresForeignTracks,
  // 5: a song's file names no track at all though the song had tracks (written with the settings
  // of a song without tracks).
  SongStoresTrackless,
  // 5: a song's file lacks some tracks it had.
  SongLostTracks,
  // 5: one id stored in two song files.
  SongStoredTwice,
  // 5: a deleted song is listed, stored or found again.
  DeletedSongBack,
  // 5: a setlist names a song that no longer exists (also after a device sent back a copy it read
  // before the song was deleted), or an id no song has.
  SetlistNamesMissingSong,
  // 5: settings a screen read before another screen loaded a song, sent back, took that song's
  // place: the running settings or the song's file name tracks that are not its own, or lack its own.
  StaleSettingsTaken,
  // 5: a setlist a screen read before another screen created or loaded a song, sent back, undid that
  // change: the song created is not in the setlist, or the song loaded is not its active song.
  StaleSetlistTaken,
  // 5: the current setlist's active song is not one the library lists.
  ActiveSongNotInLibrary,
  // 5: a song whose file was repaired by hand after a start that found it cut short was written with
  // another song's settings before its own load.
  RepairedSongOverwritten,
  // 5: the song list disagrees with the disk (other than a deleted song coming back).
  ListDisagreesWithDisk,
  // 5: a song folder with a song file that cannot be read, or more than one.
  UnreadableSongFile,
  // 5: a song folder without a song file that no deletion explains (made for a song that does
  // not exist).
  FolderWithoutSong,
  // 5: an upload answered 200 is not in the folder of the song it went to.
  UploadLost,
  // 5: an upload answered 409 was stored all the same.
  UploadKeptAfterRefusal,
  // 5: after a kill -9 during its delete, a song is listed without all its files, or is gone
  // with its folder left behind.
  DeleteNeitherWholeNorGone,
  // 5: after a kill -9 during its renames, a template is listed twice, not at all or under another
  // name, or is held by more than one file.
  TemplateNotOnce,
  // 5: after a restart, a template file the soak made or copied by hand is gone.
  TemplateFileLost,
  // 5: after a restart, two template files hold one id.
  TemplateIdShared,
  // 5: after a kill -9 during renames of the setlist in use, the program opens another setlist, or
  // that setlist lost songs.
  OpenedSetlistLost,
  // 5: a temporary file survived a restart.
  TemporarySurvivesRestart,
  // 5: a duplicate's half-copied media file (".<name>.part") or its song-less folder survived a
  // restart.
  DuplicateCopySurvivesRestart,
  // 6: a client's last-known mix differs from the state.
  ClientMixDiffers,
  // 6: a client's last-known transport or recording flag differs from a fresh connection's.
  ClientTransportDiffers,
  // 7: the program did not end within its bound after SIGTERM, or ended with a failure status.
  QuitFailed,
  // 7: a JACK client of the program outlived it.
  JackClientLeftBehind,
  // 7: a second copy of the program started beside the first did not end by itself with a failure
  // status.
  SecondCopyKept,
  // 7: a second copy opened a JACK client, or the first copy's ports changed while it ran.
  SecondCopyOpenedDevice,
  // 7: a device that stopped reading with queries queued was not closed by the send deadline, or
  // its address could not open all its places again afterwards.
  StalledReaderKept,
  // 7: a WebSocket upgrade sent with a body was switched (101) instead of refused.
  UpgradeWithBodySwitched,
  // 7: a device whose token was accepted was refused (503, or its WebSocket closed with 1013)
  // while a device without rights flooded the program.
  BandDeviceRefused,
  // 7: a JACK server stalled while the screens listed the devices and pressed Play, and the loss
  // of the device reached them more than 4 s into the stall, or never.
  LossToldLate,
  // 7: a switch to the virtual device during a JACK stall was answered late or did not play.
  SwitchHeldUpByStall,
  // 8: peak resident memory above the decode-cache budget plus the margin.
  MemoryOverBudget,
  // 9: a request from this computer (loopback, or its network address to itself) with a foreign
  // Origin or a Host naming another DNS name was answered other than 403 (access control off) or
  // 401 (on).
  RequestFromElsewhereServed,
  // 9: a CORS preflight from a page elsewhere allowed its origin.
  PreflightAllowsElsewhere,
  // 9: a chunked request whose trailer is over its bound (its bytes or its fields) was answered
  // other than 400.
  OversizedTrailerServed,
  // 9: a request whose head holds more than 100 fields was answered other than 400 with its
  // connection closed.
  ManyFieldHeadServed,
  // 9: such a request changed the library or the running settings all the same.
  RefusedRequestActed,
};

struct KnownFault {
  int invariant;
  Symptom symptom;
  std::string_view issue;  // the title of the open issue that names the fault
  std::string_view fault;  // the fault, as that issue describes it
};

// The list of known faults. Empty it, entry by entry, as the mends land: an entry whose issue has
// been mended turns its break back into a failure.
std::span<const KnownFault> known_faults();

const KnownFault* known_fault(int invariant, Symptom symptom);
std::string_view symptom_name(Symptom s);

}  // namespace nusk_soak
