/*
 * Turns one field's value into text on a byte sink. Field::ValueString is the way in: it calls
 * valueString, which switches on the field's type tag and reads the value from String, Integer,
 * Float or the type-erased Interface. Lists and maps hand each element to a callback that ends in
 * writeElement. Text, times and floats pass through quoteString with the caller's predicate, while
 * integers, booleans and durations are written bare.
 */
#include "orvik/Field.h"

#include <charconv>
#include <string>

#include "orvik/DefaultFormatter.h"
#include "orvik/Text.h"

namespace orvik {

namespace {

Error writeAll(ByteSink& w, std::string_view s) { return w.Write(s).err; }

// An element of a list or a map value: a LogWriter writes itself, a value
// with a text form quote-writes it, anything else quote-writes "%v".
Error writeElement(ByteSink& w, const AnyValue& v, QuotePredicate q) {
  if (v.HasValue()) {
    const detail::AnyVTable* vt = v.vtable();
    // The value's own writer comes first and is not given the predicate, so nothing here adds
    // quotes to its output.
    if (vt->logWrite != nullptr) return vt->logWrite(v.get(), w);
    if (vt->stringer != nullptr) {
      std::string s;
      vt->stringer(v.get(), s);
      return quoteString(w, s, q);
    }
  }
  // An empty value also ends up here, not just one without either hook.
  std::string s;
  detail::AppendValueText(s, v);
  return quoteString(w, s, q);
}

// State for the callbacks, which capture nothing and get it back through a void pointer. It lives
// on the caller's stack, so it is valid only during the iteration.
struct ListCtx {
  ByteSink* w;
  QuotePredicate q;
};

Error writeList(ByteSink& w, const AnyValue& v, QuotePredicate q) {
  ListCtx ctx{&w, q};
  if (!v.HasValue()) return {};
  const detail::AnyVTable* vt = v.vtable();
  auto elem = [](void* c, const AnyValue& e) -> Error {
    auto* x = static_cast<ListCtx*>(c);
    if (Error err = writeElement(*x->w, e, x->q)) return err;
    // The separator follows each element, the last included: two elements give two separators.
    return writeAll(*x->w, Comma);
  };
  if (vt->forEach != nullptr) return vt->forEach(v.get(), elem, &ctx);
  // Not a list: the value stands for a list of one.
  return elem(&ctx, v);
}

Error writeMap(ByteSink& w, const AnyValue& v, QuotePredicate q) {
  if (!v.HasValue()) return {};
  const detail::AnyVTable* vt = v.vtable();
  if (vt->forEachEntry == nullptr) return writeList(w, v, q);
  ListCtx ctx{&w, q};
  auto entry = [](void* c, const AnyValue& k, const AnyValue& val) -> Error {
    auto* x = static_cast<ListCtx*>(c);
    std::string key;
    // Text keys are written without quotes. Other keys become a placeholder holding only their
    // type, and an empty key gives "<nil Value>".
    if (k.HasValue() && k.vtable()->isText) {
      k.vtable()->text(k.get(), key);
    } else {
      key += '<';
      key += k.HasValue() ? k.vtable()->typeName() : std::string_view("nil");
      key += " Value>";
    }
    if (Error e = writeAll(*x->w, key)) return e;
    if (Error e = writeAll(*x->w, Equals)) return e;
    if (Error e = writeElement(*x->w, val, x->q)) return e;
    return writeAll(*x->w, Comma);
  };
  return vt->forEachEntry(v.get(), entry, &ctx);
}

Error valueString(const Field& f, ByteSink& w, QuotePredicate q) {
  char num[32];
  auto writeNum = [&](auto v) {
    // 32 bytes hold any 64-bit integer (at most 20 characters), so the conversion result needs no
    // check.
    const auto r = std::to_chars(num, num + sizeof num, v);
    return writeAll(w, std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
  };
  const AnyValue& iv = f.Interface;
  switch (f.Type) {
    case UnknownType: {
      std::string s;
      detail::AppendValueText(s, iv);
      return writeAll(w, s);
    }
    case StringType:
      return quoteString(w, f.String, q);
    case StringerType: {
      // An empty value counts as empty text, but a value without a text form is an error and has
      // no fallback.
      if (!iv.HasValue()) return quoteString(w, {}, q);
      if (iv.vtable()->stringer == nullptr) {
        return Error::New("the value for field " + std::string(f.Key) +
                          " cannot describe itself as text");
      }
      std::string s;
      iv.vtable()->stringer(iv.get(), s);
      return quoteString(w, s, q);
    }
    case StructType: {
      if (iv.HasValue() && iv.vtable()->logWrite != nullptr) {
        return iv.vtable()->logWrite(iv.get(), w);
      }
      std::string s;
      detail::AppendValueText(s, iv);
      return writeAll(w, s);
    }
    case ErrorType: {
      std::string s;
      detail::AppendValueText(s, iv);
      return quoteString(w, s, q);
    }
    case BoolType:
      return writeAll(w, f.Integer != 0 ? "true" : "false");
    case TimestampMillisType: {
      std::string s;
      AppendTimestampMillis(s, f.Integer);
      return quoteString(w, s, q);
    }
    case TimeType: {
      std::chrono::system_clock::time_point instant;
      std::chrono::seconds offset{0};
      // The order matters: the time hook runs only once the value and the hook are known to exist.
      if (!iv.HasValue() || iv.vtable()->time == nullptr ||
          !iv.vtable()->time(iv.get(), instant, offset)) {
        return Error::New("invalid time");
      }
      std::string s;
      AppendZonedTime(s, instant, offset);
      return quoteString(w, s, q);
    }
    case DurationType: {
      std::string s;
      AppendDuration(s, f.Integer);
      return writeAll(w, s);
    }
    case Int64Type:
    case Int32Type:
    case IntType:
      return writeNum(f.Integer);
    case Uint64Type:
    case Uint32Type:
    case UintType:
      // Integer carries the unsigned value's bits, so a stored -1 prints as 18446744073709551615.
      return writeNum(static_cast<std::uint64_t>(f.Integer));
    case Float64Type:
    case Float32Type: {
      std::string s;
      // The two widths need different digits: a float 0.1 held as a double would print as
      // 0.10000000149011612, while AppendFloat32 narrows it first and gives 0.1.
      if (f.Type == Float64Type) {
        AppendFloat(s, f.Float);
      } else {
        AppendFloat32(s, f.Float);
      }
      return quoteString(w, s, q);
    }
    case BinaryType: {
      std::string s = "[";
      // Without an Interface value the raw bytes are in String; bytes 0A and FF give "[0AFF]".
      if (!iv.HasValue()) {
        AppendHex(s, f.String);
      } else if (iv.vtable()->bytes != nullptr) {
        AppendHex(s, iv.vtable()->bytes(iv.get()));
      } else {
        iv.vtable()->text(iv.get(), s);
      }
      s += ']';
      return writeAll(w, s);
    }
    case ArrayType:
      return writeList(w, iv, q);
    case MapType:
      return writeMap(w, iv, q);
    default:
      return Error::New("invalid type " + std::to_string(f.Type));
  }
}

}  // namespace

// A null predicate means no quotes. The text's own bytes are written unchanged either way.
Error quoteString(ByteSink& w, std::string_view s, QuotePredicate shouldQuote) {
  if (shouldQuote != nullptr && shouldQuote(s)) {
    if (Error e = writeAll(w, Quote)) return e;
    if (Error e = writeAll(w, s)) return e;
    return writeAll(w, Quote);
  }
  return writeAll(w, s);
}

Error Field::ValueString(ByteSink& w, QuotePredicate shouldQuote) const {
  // Value hooks and string growth can throw; callers get an Error instead. Bytes already written
  // stay in the sink.
  try {
    return valueString(*this, w, shouldQuote);
  } catch (...) {
    return detail::ErrorFromException(std::current_exception());
  }
}

}  // namespace orvik
