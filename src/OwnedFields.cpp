/*
 * Copies two lists of fields into storage of its own, so they no longer depend on the caller's
 * data. Key and text bytes share one arena, interface values become held copies, and the stored
 * fields refer to both. Emptying keeps the arena's size for reuse.
 */
#include "orvik/OwnedFields.h"

#include <cstring>

namespace orvik {

namespace {
std::size_t textBytes(std::span<const Field> fs) {
  std::size_t n = 0;
  for (const Field& f : fs) n += f.Key.size() + f.String.size();
  return n;
}
}  // namespace

// Neither span may refer to this object's own fields, which are cleared before anything is read.
void OwnedFields::Assign(std::span<const Field> a, std::span<const Field> b) {
  fields_.clear();
  held_.clear();
  const std::size_t need = textBytes(a) + textBytes(b);
  // Size the arena before any view into it is taken; growing it later would
  // move the bytes the fields refer to.
  if (arena_.size() < need) arena_.resize(need);
  fields_.reserve(a.size() + b.size());
  char* out = arena_.data();
  auto copy = [&out](std::string_view s) -> std::string_view {
    if (s.empty()) return {};
    std::memcpy(out, s.data(), s.size());
    std::string_view v(out, s.size());
    out += s.size();
    return v;
  };
  for (std::span<const Field> part : {a, b}) {
    for (const Field& f : part) {
      Field& g = fields_.emplace_back();
      g.Key = copy(f.Key);
      g.Type = f.Type;
      g.Integer = f.Integer;
      g.Float = f.Float;
      g.String = copy(f.String);
      if (f.Interface.HasValue()) {
        g.Interface = held_.emplace_back(f.Interface.vtable()->owned(f.Interface.get())).view();
      }
    }
  }
}

// Fields are dropped first, since their views would otherwise show whatever the caller writes into
// the arena.
char* OwnedFields::Text(std::size_t n) {
  fields_.clear();
  held_.clear();
  if (arena_.size() < n) arena_.resize(n);
  return arena_.data();
}

void OwnedFields::Clear() noexcept {
  fields_.clear();
  held_.clear();
}

}  // namespace orvik
