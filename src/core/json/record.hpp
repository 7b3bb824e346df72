#pragma once
// Field tables: a record declares its fields once, in declaration order, and read_record /
// write_record do the rest: object and array forms, unknown keys skipped, "duplicate field",
// "missing field" and "invalid length" errors, defaults, omission rules and error paths.
//
//   const auto kBusRecord = record<Bus>("struct Bus", "struct Bus with 4 elements",
//       field("id", &Bus::id), field("name", &Bus::name), field("volume", &Bus::volume),
//       field("mute", &Bus::mute).or_default());
//   bool json_read(Source& s, Bus& v) { return read_record(s, v, kBusRecord); }
//   void json_write(Writer& w, const Bus& v) { write_record(w, v, kBusRecord); }
//
// Include this only in the .cpp files that define records.
#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/codec.hpp"

namespace nusk_core::json {

// What a field that is not in the input becomes.
enum class Missing {
  Required,  // "missing field `k`" (object form) or "invalid length" (array form)
  None,      // an optional value: absent in the object form; required in the array form
  Default,   // the default value in both forms
};

// When the writer leaves a field out.
enum class Omit { Never, IfNone, IfFalse };

template <class Rec, class M, class C = Codec<M>>
struct FieldDef {
  using Record = Rec;
  using Member = M;
  using Coder = C;
  std::string_view key;
  M Rec::*member;
  Missing missing = Missing::Required;
  Omit omit = Omit::Never;
  M (*make_default)() = nullptr;
  std::string_view alias = {};  // a second key read as this field (never written)

  // Missing in either form gives `def()` (or M{} when no function is given).
  constexpr FieldDef or_default(M (*def)() = nullptr) const {
    FieldDef f = *this;
    f.missing = Missing::Default;
    f.make_default = def;
    return f;
  }
  // Missing in the object form gives an absent value (for std::optional members).
  constexpr FieldDef optional() const {
    FieldDef f = *this;
    f.missing = Missing::None;
    return f;
  }
  // Also reads the field under another key; both keys count as one for "duplicate field", whose
  // message names the main key.
  constexpr FieldDef also_as(std::string_view other) const {
    FieldDef f = *this;
    f.alias = other;
    return f;
  }
  constexpr FieldDef omit_if(Omit o) const {
    FieldDef f = *this;
    f.omit = o;
    return f;
  }
};

template <class Rec, class M>
constexpr FieldDef<Rec, M> field(std::string_view key, M Rec::*member) {
  return {key, member};
}

// A field read and written by a codec of its own (e.g. UsizeCodec).
template <class C, class Rec, class M>
constexpr FieldDef<Rec, M, C> field_with(std::string_view key, M Rec::*member) {
  return {key, member};
}

template <class Rec, class... F>
struct RecordDef {
  std::string_view expecting;         // "struct Bus"
  std::string_view length_expecting;  // "struct Bus with 4 elements"
  std::tuple<F...> fields;
};

template <class Rec, class... F>
constexpr RecordDef<Rec, F...> record(std::string_view expecting, std::string_view length_expecting,
                                      F... fields) {
  return {expecting, length_expecting, std::tuple<F...>(fields...)};
}

namespace detail {

template <class Rec, class F>
bool read_field(Source& s, Rec& out, const F& f) {
  return F::Coder::read(s, out.*(f.member));
}

template <class Rec, class F>
void set_default(Rec& out, const F& f) {
  using M = typename F::Member;
  out.*(f.member) = f.make_default ? f.make_default() : M{};
}

// Calls fn(field) for the field at position idx of the table.
template <class Tuple, class Fn, size_t... I>
void visit_at(size_t idx, const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (void)((idx == I ? (fn(std::get<I>(t)), true) : false) || ...);
}

// Calls fn(field, position) for each field in order while fn returns true.
template <class Tuple, class Fn>
bool all_of(const Tuple& t, Fn&& fn) {
  size_t i = 0;
  return std::apply([&](const auto&... f) { return (fn(f, i++) && ...); }, t);
}

template <class Rec, class... F>
bool read_map(Source& s, Cursor& cur, Rec& out, const RecordDef<Rec, F...>& def) {
  constexpr size_t N = sizeof...(F);
  std::array<bool, N> seen{};
  std::string key;
  for (;;) {
    bool done = false;
    if (!s.next_key(cur, key, done)) return false;
    if (done) break;
    size_t idx = N;
    all_of(def.fields, [&](const auto& f, size_t i) {
      if (f.key != key && (f.alias.empty() || f.alias != key)) return true;
      idx = i;
      return false;
    });
    if (idx == N) {
      if (!s.skip_field_value(cur, key)) return false;
      continue;
    }
    if (seen[idx]) {
      std::string_view main_key;
      visit_at(idx, def.fields, [&](const auto& f) { main_key = f.key; }, std::index_sequence_for<F...>{});
      return s.fail("duplicate field `" + std::string(main_key) + "`");
    }
    seen[idx] = true;
    if (!s.begin_field_value(cur)) return false;
    s.push_key(key);
    bool ok = false;
    visit_at(idx, def.fields, [&](const auto& f) { ok = read_field(s, out, f); },
             std::index_sequence_for<F...>{});
    if (!ok) return false;
    s.pop_path();
  }
  return all_of(def.fields, [&](const auto& f, size_t i) {
    if (seen[i]) return true;
    switch (f.missing) {
      case Missing::Required: return s.fail("missing field `" + std::string(f.key) + "`");
      case Missing::None: return true;
      case Missing::Default: set_default(out, f); return true;
    }
    return true;
  });
}

template <class Rec, class... F>
bool read_seq(Source& s, Cursor& cur, Rec& out, const RecordDef<Rec, F...>& def) {
  return all_of(def.fields, [&](const auto& f, size_t i) {
    bool done = false;
    if (!s.next_element(cur, done)) return false;
    if (done) {
      if (f.missing == Missing::Default) {
        set_default(out, f);
        return true;
      }
      return s.fail_invalid_length(i, def.length_expecting);
    }
    s.push_index(i);
    if (!read_field(s, out, f)) return false;
    s.pop_path();
    return true;
  });
}

template <class F, class Rec>
bool omitted(const F& f, const Rec& v) {
  using M = typename F::Member;
  if (f.omit == Omit::Never) return false;
  if constexpr (std::is_same_v<M, bool>) {
    return f.omit == Omit::IfFalse && !(v.*(f.member));
  } else if constexpr (requires { (v.*(f.member)).has_value(); }) {
    return f.omit == Omit::IfNone && !(v.*(f.member)).has_value();
  } else {
    return false;
  }
}

}  // namespace detail

template <class Rec, class... F>
bool read_record(Source& s, Rec& out, const RecordDef<Rec, F...>& def) {
  Cursor cur;
  Form form;
  if (!s.begin_struct(def.expecting, form, cur)) return false;
  const bool ok = form == Form::Map ? detail::read_map(s, cur, out, def) : detail::read_seq(s, cur, out, def);
  return s.end_struct(form, cur, ok);
}

// The fields of a record as members of an object that is already open (for tagged variants).
template <class Rec, class... F>
void write_fields(Writer& w, const Rec& v, const RecordDef<Rec, F...>& def) {
  std::apply(
      [&](const auto&... f) {
        ((detail::omitted(f, v) ? void() : (w.key(f.key), std::decay_t<decltype(f)>::Coder::write(w, v.*(f.member)))),
         ...);
      },
      def.fields);
}

template <class Rec, class... F>
void write_record(Writer& w, const Rec& v, const RecordDef<Rec, F...>& def) {
  w.begin_object();
  write_fields(w, v, def);
  w.end_object();
}

// A simple enum: its JSON texts in declaration order.
template <class E, size_t N>
bool read_enum(Source& s, E& v, const std::array<std::string_view, N>& names) {
  size_t index = 0;
  if (!s.read_unit_variant(names, index)) return false;
  v = static_cast<E>(index);
  return true;
}

template <class E, size_t N>
void write_enum(Writer& w, E v, const std::array<std::string_view, N>& names) {
  w.string(names[static_cast<size_t>(v)]);
}

}  // namespace nusk_core::json
