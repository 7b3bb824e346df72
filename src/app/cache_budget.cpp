/*
 * Works out a byte budget from an environment setting or, failing that, from half the memory the
 * process may use. The no-argument decode_cache_budget passes the setting and process_memory to
 * the two-argument one, and process_memory lowers the physical size to what cgroup_memory_limit
 * finds. That search matches the process's groups with the mount table, then climbs each matching
 * hierarchy for its smallest limit. Unreadable files and unparsable numbers count as no limit, so
 * nothing here reports an error.
 */
#include "app/cache_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/files.hpp"

namespace nusk_kivo_lib {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nusk_kivo_lib";
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kMaxReadBytes = uint64_t{1} << 20;

// The pieces are views into `text`, which must outlive them. Empty pieces are kept, so field
// positions stay fixed: "0::/a" split at ':' gives "0", "" and "/a".
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool has_item(std::string_view list, std::string_view item) {
  for (auto i : split(list, ','))
    if (i == item) return true;
  return false;
}

// A failed read gives an empty string, which whole_number then rejects, so a missing limit file
// reads as no limit.
std::string read_small(const fs::path& p) {
  auto text = nusk_core::paths::read_file(p, kMaxReadBytes);
  return text.ok() ? std::move(*text) : std::string();
}

// The whole text must be digits that fit 64 bits: "max", "12x", "-1" and the empty text all give
// nothing.
std::optional<uint64_t> whole_number(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// One hierarchy holding the memory controller: where it is mounted, the part of the hierarchy the
// mount shows, and the process's group in it.
struct Hierarchy {
  std::string mount_point;
  std::string mount_root;
  std::string group;
  const char* limit_file;
};

// The smallest limit on the levels from the process's group up to the mount's top.
std::optional<uint64_t> hierarchy_limit(const fs::path& root, const Hierarchy& h) {
  // The group as a folder below the mount point; a group outside what the mount shows is read at
  // the mount's top.
  std::string_view rel;
  // With mount root "/a/b", group "/a/b/c" becomes "/c". Group "/a/bc" shares the prefix but not a
  // '/' after it, so it falls back to the mount's top.
  const std::string_view group = h.group;
  if (h.mount_root == "/")
    rel = group;
  else if (group.substr(0, h.mount_root.size()) == h.mount_root &&
           (group.size() == h.mount_root.size() || group[h.mount_root.size()] == '/'))
    rel = group.substr(h.mount_root.size());
  const fs::path top = root / fs::path(h.mount_point).relative_path();
  fs::path level = fs::path(std::string(rel)).relative_path().lexically_normal();
  // A group path that climbs out of the hierarchy would lead above the mount point, so the top is
  // read instead.
  if (!level.empty() && *level.begin() == "..") level.clear();
  std::optional<uint64_t> limit;
  for (;;) {
    std::string text = read_small(top / level / h.limit_file);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (auto v = whole_number(text)) limit = std::min(limit.value_or(*v), *v);
    // The top is tested after its own limit was read, so it counts too: for "a/b" the levels read
    // are "a/b", "a" and the top.
    if (level.empty() || level == ".") return limit;
    level = level.parent_path();
  }
}

}  // namespace

std::optional<uint64_t> cgroup_memory_limit(const fs::path& root) {
  // The process's groups: "0::<path>" in v2, "<id>:<controllers>:<path>" in v1.
  std::string v2_group, v1_group;
  bool in_v2 = false, in_v1 = false;
  const std::string groups = read_small(root / "proc/self/cgroup");
  for (auto line : split(groups, '\n')) {
    const auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    // Cut from the line rather than taken from fields[2], since a group's path may itself contain
    // ':'. The 2 is for the two separators before it.
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) {
      v2_group = path;
      in_v2 = true;
    } else if (has_item(fields[1], "memory")) {
      v1_group = path;
      in_v1 = true;
    }
  }
  // The mounts: "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type> <source> <super options>".
  std::optional<uint64_t> limit;
  // Several mounts may match; the smallest limit among them wins.
  auto take = [&](const Hierarchy& h) {
    if (auto v = hierarchy_limit(root, h)) limit = std::min(limit.value_or(*v), *v);
  };
  const std::string mounts = read_small(root / "proc/self/mountinfo");
  for (auto line : split(mounts, '\n')) {
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The optional fields vary in number, so the type and super options are counted from the "-",
    // while the root and mount point have fixed places before it.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1], super_options = dash[3];
    if (type == "cgroup2" && in_v2) {
      take({std::string(fields[4]), std::string(fields[3]), v2_group, "memory.max"});
    } else if (type == "cgroup" && in_v1 && has_item(super_options, "memory")) {
      take({std::string(fields[4]), std::string(fields[3]), v1_group, "memory.limit_in_bytes"});
    }
  }
  return limit;
}

uint64_t process_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // An unknown physical size becomes the largest value, so that any group limit is smaller and
  // wins.
  uint64_t physical = pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                                 : std::numeric_limits<uint64_t>::max();
  if (auto limit = cgroup_memory_limit()) physical = std::min(physical, *limit);
  return physical;
}

uint64_t decode_cache_budget(const char* setting, uint64_t memory) {
  if (setting != nullptr) {
    // "512" gives 536870912 bytes. From 2^44 MB on, the product would overflow 64 bits, so the
    // largest value is returned.
    if (auto mb = whole_number(setting))
      return *mb > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max() : *mb * kMiB;
    nusk_core::logf(nusk_core::LogLevel::Warn, kTarget,
                    "Ignoring NUSK_DECODE_CACHE_MB='{}': not a whole number of MB", setting);
  }
  return memory / 2;
}

uint64_t decode_cache_budget() {
  return decode_cache_budget(std::getenv("NUSK_DECODE_CACHE_MB"), process_memory());
}

}  // namespace nusk_kivo_lib
