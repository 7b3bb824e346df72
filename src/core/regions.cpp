/*
 * Turns the text of a regions list into regions timed in seconds. Each accepted line is cut into
 * fields, its start and end are parsed as positions, and both are converted either by a
 * fixed-tempo formula or through the tempo map, depending on the tempo source. The finished list
 * is then sorted by start. Errors travel up as results as far as `resolve_regions`, which turns
 * them into an empty list. No state is kept between calls.
 */
#include "core/regions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "core/json/number.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace nusk_core::regions {

namespace {

// The parts are views into the caller's text, so that text must outlive them. Empty parts are
// kept: n delimiters give n + 1 parts, and an empty input gives one empty part, so `parts[0]`
// always exists.
std::vector<std::string_view> split(std::string_view s, char delim) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(delim);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number in decimal notation: optional sign, digits, optional exponent ("1e2" reads 100).
// The part comes from splitting at ".", so it never holds a decimal point. Numbers too large for a
// 64-bit float are refused; too small ones read as 0.
Result<double> parse_number(std::string_view s) {
  if (s.empty()) return Error("cannot parse float from empty string");
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  const size_t digits_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  // At least one digit must precede the exponent, and one must follow the "e": "e5" and "1e" are
  // both refused.
  bool ok = i > digits_start;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    ok = i > exp_start;
  }
  if (!ok || i != s.size()) return Error("invalid float literal");
  // The syntax is checked above: plain decimal text, read without regard to the process locale.
  if (s.starts_with('+')) s.remove_prefix(1);
  const auto v = json::f64_from_text(s);
  if (!v) return Error("number too large");
  return *v;
}

struct Position {
  double measure = 0, beat = 0, hundredths = 0;
};

Result<Position> parse_position(std::string_view field) {
  const std::string_view trimmed = paths::trim_unicode_ws(field);
  const auto parts = split(trimmed, '.');
  if (parts.size() < 2) return Error(fmt::format("Invalid position format: {}", trimmed));
  Position p;
  auto m = parse_number(parts[0]);
  // The message names the part that failed; the number parser's own error is kept as its cause.
  if (!m) return Error("Invalid measure number", m.take_error());
  auto b = parse_number(parts[1]);
  if (!b) return Error("Invalid beat number", b.take_error());
  p.measure = *m;
  p.beat = *b;
  if (parts.size() >= 3) {
    // Unlike measure and beat, an unreadable third part does not fail the position: "3.2.x" reads
    // as "3.2". Parts after the third are ignored.
    auto h = parse_number(parts[2]);
    p.hundredths = h ? *h : 0.0;
  }
  return p;
}

// Key giving the IEEE 754 total order of doubles as an unsigned integer order (-0.0 before +0.0).
uint64_t total_order_key(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  // Flipping the bits of a negative value puts larger magnitudes lower, so -2.0 sorts before -1.0.
  // Setting the top bit of the others puts them above every negative.
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

const auto kRegion = json::record<Region>(
    "struct Region", "struct Region with 4 elements", json::field("name", &Region::name),
    json::field("start_secs", &Region::start_secs), json::field("end_secs", &Region::end_secs),
    json::field("color", &Region::color));

}  // namespace

bool json_read(json::Source& s, Region& v) { return json::read_record(s, v, kRegion); }
void json_write(json::Writer& w, const Region& v) { json::write_record(w, v, kRegion); }

Result<double> bar_position_to_secs(std::string_view position, double bpm, double beats_per_bar) {
  auto p = parse_position(position);
  if (!p) return p.take_error();
  // Measures and beats count from 1, hence the subtractions. At 120 bpm with 4 beats per bar,
  // "2.3.50" gives 0.5 * ((4 * 1 + 2) + 0.5) = 3.25 seconds. The third part is a count of
  // hundredths, not a decimal fraction: "1.1.5" is 0.05 beat, not half a beat.
  return (60.0 / bpm) * ((beats_per_bar * (p->measure - 1.0) + (p->beat - 1.0)) + p->hundredths / 100.0);
}

Result<double> bar_position_to_secs_midi(std::string_view position, const tempo::ParsedTempoMap& map) {
  auto p = parse_position(position);
  if (!p) return p.take_error();
  return map.bar_beat_ticks_to_secs(p->measure, p->beat, p->hundredths / 100.0);
}

Result<std::vector<Region>> parse_regions_csv(std::string_view text, const types::TempoSource& source,
                                              const tempo::ParsedTempoMap* map) {
  const auto* manual = source.manual();
  if (manual) {
    // Written as a negated comparison so that a NaN tempo is refused too; `bpm <= 0` would let it
    // through to the division.
    if (!(manual->bpm > 0) || manual->time_sig_num == 0)
      return Error(fmt::format("Invalid tempo: BPM={}, time_sig_num={}", display_f64(manual->bpm),
                               manual->time_sig_num));
  } else if (!map) {
    // A null map is accepted only with a manual tempo; this return is what makes `*map` below
    // valid.
    return Error("MIDI tempo map not loaded for regions");
  }
  const auto to_secs = [&](std::string_view pos) {
    return manual ? bar_position_to_secs(pos, manual->bpm, manual->time_sig_num)
                  : bar_position_to_secs_midi(pos, *map);
  };

  std::vector<Region> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = paths::trim_unicode_ws(line);
    if (line.empty() || line.front() == '#') continue;
    // The delimiter is chosen line by line: one semicolon anywhere makes it the separator, so the
    // commas in "1;Intro, slow;1.1;5.1;4.0;red" stay in the name.
    const auto fields = split(line, line.find(';') != std::string_view::npos ? ';' : ',');
    // Fields 1, 2, 3 and 5 hold name, start, end and color; 0 and 4 are not read.
    if (fields.size() < 6) continue;
    Region r;
    r.name = std::string(paths::trim_unicode_ws(fields[1]));
    auto start = to_secs(fields[2]);
    if (!start) return start.take_error();
    auto end = to_secs(fields[3]);
    if (!end) return end.take_error();
    r.start_secs = *start;
    r.end_secs = *end;
    r.color = std::string(paths::trim_unicode_ws(fields[5]));
    out.push_back(std::move(r));
  }
  // Comparing keys keeps the ordering valid even for NaN, where a plain `<` would break the sort's
  // requirements. Equal starts stay in file order.
  std::stable_sort(out.begin(), out.end(), [](const Region& a, const Region& b) {
    return total_order_key(a.start_secs) < total_order_key(b.start_secs);
  });
  return out;
}

}  // namespace nusk_core::regions

namespace nusk_core::tempo {

std::vector<regions::Region> resolve_regions(const std::optional<std::string>& regions_file,
                                             const std::optional<types::TempoSource>& source,
                                             const ParsedTempoMap* map, std::string_view song_name) {
  if (!regions_file || regions_file->empty() || !source) return {};
  auto text =
      paths::read_text_file(paths::resolve_song_path(song_name, std::filesystem::path("regions") / *regions_file),
                            paths::kMaxRegionsFileBytes);
  if (!text) return {};
  auto list = regions::parse_regions_csv(*text, *source, map);
  if (!list) return {};
  // `*list` is an lvalue inside the result, so without the move the vector would be copied.
  return std::move(*list);
}

}  // namespace nusk_core::tempo
