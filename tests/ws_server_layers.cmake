# The folders of src/ws_server stack as layers, and every include between them points down:
#
#   4  api/  remote/          the two front doors: REST handlers, WebSocket connections
#   3  (top level)            the show's operations: engine rebuild, songs, transport, click
#   2  (top level) the state  the shared server state and what it holds (listed below)
#   1  midi/  http/           MIDI files and playback; router, sessions, extractors
#   0  kit/  wire/  recording/  async kit; messages, tokens, presets, meter frames; take writer
#
# A file may include files of its own folder (or group) and of any lower layer, never of a higher
# one nor of another folder on its own layer. Run with cmake -DNUSK_SOURCE_DIR=<repo> -P <this>.
cmake_minimum_required(VERSION 3.25)
set(state_files state song_index engine_build open_connections show_ops peers)
set(rank_kit 0)
set(rank_wire 0)
set(rank_recording 0)
set(rank_midi 1)
set(rank_http 1)
set(rank_state 2)
set(rank_operations 3)
set(rank_api 4)
set(rank_remote 4)

set(root ${NUSK_SOURCE_DIR}/src/ws_server)
if(NOT IS_DIRECTORY ${root})
  message(FATAL_ERROR "no folder ${root}")
endif()

# The group of a path below src/ws_server: its folder, or for a top-level file "state" or
# "operations".
function(group_of path out)
  if(path MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    get_filename_component(stem ${path} NAME_WE)
    if(stem IN_LIST state_files)
      set(${out} state PARENT_SCOPE)
    else()
      set(${out} operations PARENT_SCOPE)
    endif()
  endif()
endfunction()

set(problems "")
file(GLOB_RECURSE files RELATIVE ${root} ${root}/*.cpp ${root}/*.hpp)
foreach(file IN LISTS files)
  group_of(${file} from)
  if(NOT DEFINED rank_${from})
    string(APPEND problems "\n  ws_server/${file}: the folder ${from} has no layer")
    continue()
  endif()
  file(STRINGS ${root}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"ws_server/[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"ws_server/([^\"]+)\".*$" "\\1" target "${line}")
    group_of(${target} to)
    if(NOT DEFINED rank_${to})
      string(APPEND problems "\n  ws_server/${file} includes ws_server/${target}: the folder ${to} has no layer")
    elseif(NOT to STREQUAL from AND NOT rank_${to} LESS rank_${from})
      string(APPEND problems "\n  ws_server/${file} (${from}, layer ${rank_${from}}) includes "
                             "ws_server/${target} (${to}, layer ${rank_${to}})")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "Includes in src/ws_server that do not point down its layers:${problems}")
endif()
list(LENGTH files count)
message(STATUS "src/ws_server: the includes of ${count} files point down its layers")
