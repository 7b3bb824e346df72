#pragma once
// How much memory the decoded-audio cache may hold: a deployment setting, the environment
// variable NUSK_DECODE_CACHE_MB, or else half of what this process may use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nusk_kivo_lib {

// The memory limit of this process's control group: the smallest limit set on its group or any
// group above it, in the cgroup v2 hierarchy (memory.max) and in the v1 memory hierarchy
// (memory.limit_in_bytes); nothing when no level sets one ("max"). The mount table and the
// process's groups are read from proc/self/ under `root`, the limits from the mounted hierarchies
// under `root`.
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& root = "/");

// What this process may use: the smaller of the machine's physical memory and the control
// group's limit.
uint64_t process_memory();

// The cache budget in bytes for the setting's text (unset: null) and the process's memory: the
// setting's whole number of MB (1 MB = 2^20 bytes; 0 keeps only the active song), else half the
// memory. A setting that is not a whole number is logged as a warning and the default is taken.
uint64_t decode_cache_budget(const char* setting, uint64_t memory);

// The budget for this process, from its environment and its memory.
uint64_t decode_cache_budget();

}  // namespace nusk_kivo_lib
