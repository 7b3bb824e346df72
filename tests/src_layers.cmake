# The modules of src/ stack as layers, and every include between them points down:
#
#   8  app/           start-up, the audio-management loop, the desktop commands, the program
#   7  server/        the doors: HTTP server and router, REST handlers, WebSocket connections
#   6  show/          the shared state and everything that runs the show on it
#   5  protocol/      messages, tokens, presets, meter frames
#   4  kit/           the async primitives
#   3  audio_engine/  mixer, render, streams, file tracks, recording rings
#   2  platform/      audio devices, MIDI ports, the desktop shell
#   1  effects/       EQ, compressor, reverb
#   0  core/          records, JSON, paths, library files, logging
#
# A file may include files of its own module and of any lower one, never of a higher one. Inside
# show/ and server/ the folders stack too (listed below), and a file may include files of its own
# folder (or group) and of a lower layer of its module, never of a higher one nor of another folder
# on its own layer. tools/, bench/ and fuzz/ may use any layer. Run with
# cmake -DNUSK_SOURCE_DIR=<repo> -P <this>.
cmake_minimum_required(VERSION 3.25)
set(modules core effects platform audio_engine kit protocol show server app)

# Inside show/:
#   3  (top level)   the show's operations: engine rebuild, songs, transport, click
#   2  state/        the shared state and what it holds: song index, engine build, show lock
#   1  midi/         MIDI files and playback
#   0  recording/    the take writer and the WAV and MP3 files it writes
set(rank_show_recording 0)
set(rank_show_midi 1)
set(rank_show_state 2)
set(rank_show_operations 3)
# Inside server/:
#   1  api/  remote/          the two front doors: REST handlers, WebSocket connections
#   0  http/  (top level)     router, sessions, extractors; the compiled Beast
set(rank_server_top 0)
set(rank_server_http 0)
set(rank_server_api 1)
set(rank_server_remote 1)

set(src ${NUSK_SOURCE_DIR}/src)
if(NOT IS_DIRECTORY ${src})
  message(FATAL_ERROR "no folder ${src}")
endif()

# The group of a path below a module's folder, for the modules with layers inside: its folder, or
# for a top-level file of show/ "operations", of server/ "top".
function(group_of module path out)
  if(path MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(module STREQUAL "show")
    set(${out} operations PARENT_SCOPE)
  else()
    set(${out} top PARENT_SCOPE)
  endif()
endfunction()

set(problems "")
set(count 0)
foreach(module IN LISTS modules)
  list(FIND modules ${module} from_rank)
  file(GLOB_RECURSE files RELATIVE ${src}/${module} ${src}/${module}/*.cpp ${src}/${module}/*.hpp)
  list(LENGTH files n)
  math(EXPR count "${count} + ${n}")
  foreach(file IN LISTS files)
    set(layered FALSE)
    if(module STREQUAL "show" OR module STREQUAL "server")
      set(layered TRUE)
      group_of(${module} ${file} from)
      if(NOT DEFINED rank_${module}_${from})
        string(APPEND problems "\n  ${module}/${file}: the folder ${from} has no layer")
        continue()
      endif()
    endif()
    file(STRINGS ${src}/${module}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"/]+)/([^\"]+)\".*$" "\\1;\\2" parts "${line}")
      list(GET parts 0 to_module)
      list(GET parts 1 target)
      list(FIND modules ${to_module} to_rank)
      if(to_rank LESS 0)
        continue()  # not a module of src/ (a system or generated header)
      endif()
      if(to_rank GREATER from_rank)
        string(APPEND problems "\n  ${module}/${file} (layer ${from_rank}) includes "
                               "${to_module}/${target} (layer ${to_rank})")
      elseif(to_rank EQUAL from_rank AND layered)
        group_of(${module} ${target} to)
        if(NOT DEFINED rank_${module}_${to})
          string(APPEND problems "\n  ${module}/${file} includes ${module}/${target}: the folder ${to} has no layer")
        elseif(NOT to STREQUAL from AND NOT rank_${module}_${to} LESS rank_${module}_${from})
          string(APPEND problems "\n  ${module}/${file} (${from}, layer ${rank_${module}_${from}}) includes "
                                 "${module}/${target} (${to}, layer ${rank_${module}_${to}})")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "Includes in src/ that do not point down its layers:${problems}")
endif()
message(STATUS "src/: the includes of ${count} files point down its layers")
