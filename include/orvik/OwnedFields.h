// Storage that owns copies of fields: keys, texts and borrowed values are
// copied in, and the stored fields refer to the copies. This is the one place
// where field values are owned; a Field itself only borrows. Records reuse one
// instance each (no allocation once its capacity suffices); Logger::With
// makes an immutable one shared by every copy of the logger.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "orvik/Field.h"

namespace orvik {

// Not synchronised: one writer at a time, and no reads while Assign or Clear
// runs. The fields it hands out stay valid until the next Assign or Clear.
class OwnedFields {
 public:
  OwnedFields() = default;
  // Copies own copies of the other list's fields; moves take them over.
  OwnedFields(const OwnedFields& other) { Assign(other.Fields()); }
  OwnedFields& operator=(const OwnedFields& other) {
    if (this != &other) Assign(other.Fields());
    return *this;
  }
  OwnedFields(OwnedFields&&) noexcept = default;
  OwnedFields& operator=(OwnedFields&&) noexcept = default;

  // Replaces the contents with copies of `a` followed by copies of `b`.
  void Assign(std::span<const Field> a, std::span<const Field> b = {});
  // Empties the list and returns room for `n` bytes of text, for fields
  // kept in a list of the caller's that refer to it (valid, like the
  // fields here, until the next Assign, Text or Clear).
  char* Text(std::size_t n);
  void Clear() noexcept;

  // The fields, their number, and whether there are none.
  std::span<const Field> Fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  // Owned copies of user values are held (their destructors run on Clear).
  bool HoldsValues() const noexcept { return !held_.empty(); }
  // Bytes of storage held (kept across Clear), for pools that bound it.
  std::size_t StorageBytes() const noexcept {
    return fields_.capacity() * sizeof(Field) + arena_.capacity() +
           held_.capacity() * sizeof(detail::HeldValue);
  }

 private:
  std::vector<Field> fields_;
  // Keys and texts. A vector (not a string) so that moving keeps the bytes
  // where the fields point; it is only resized before copying.
  std::vector<char> arena_;
  // Copies of the borrowed values the fields' Interface members refer to.
  std::vector<detail::HeldValue> held_;
};

}  // namespace orvik
