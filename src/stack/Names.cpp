// Function names, package names and caller strings. Everything here is pure
// text work and runs on whichever thread resolves a stack (the engine worker,
// or a caller of GetPackageName).

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stack/Stack.h"

namespace orvik::detail {

std::string_view getPackageName(std::string_view name) noexcept {
  for (;;) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return name;
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos && slash > dot) return name;
    name = name.substr(0, dot);
  }
}

void calcCaller(std::span<const StackFrame> frames, std::string& out) {
  out.clear();
  for (const StackFrame& f : frames) {
    if (f.File.empty()) continue;
    formatCaller(f.File, f.Line, out);
    return;
  }
}

void formatCaller(std::string_view path, std::int64_t line, std::string& out) {
  out.clear();
  const auto cut = path.rfind('/');
  std::string_view dir =
      cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut + 1);
  const std::string_view file = cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::string_view element;
  if (dir.empty()) {
    element = ".";
  } else {
    const auto last = dir.find_last_not_of('/');
    if (last == std::string_view::npos) {
      element = "/";
    } else {
      dir = dir.substr(0, last + 1);
      const auto sep = dir.rfind('/');
      element = sep == std::string_view::npos ? dir : dir.substr(sep + 1);
    }
  }
  out.reserve(element.size() + file.size() + 22);
  out.append(element);
  out += '/';
  out.append(file);
  out += ':';
  char num[24];
  const auto r = std::to_chars(num, num + sizeof num, line);
  out.append(num, r.ptr);
}

// Bringing a demangled C++ name into path/package.name form.
//
// 1. Everything that is not part of the name itself goes: the return type
//    (anything before a space at the outer level), template arguments, the
//    parameter lists, cv/ref qualifiers and noexcept after the last one,
//    "[abi:...]" tags, " [clone ...]" suffixes and "thunk to" prefixes.
//    A lambda "{lambda(int)#2}" becomes "{lambda#2}".
// 2. What is left is split on "::" into components.
// 3. A demangled name does not tell namespaces from classes, so the leading
//    components count as namespaces while they start with a lower-case
//    letter or '_', did not carry a parameter list (a function's own scope,
//    as in "run()::{lambda()#1}", is not a namespace) and are not the last
//    one. They form the "/"-separated package path; the first component that
//    starts with anything else (a type, by the usual naming) ends it.
// 4. A namespace named "detail", and an anonymous namespace, hold the
//    internals of the namespace around them: they end the package path and
//    are themselves dropped, so orvik::detail::Core::run is orvik.Core.run
//    and orvik::(anonymous namespace)::drain is orvik.drain, both in
//    package orvik. Anonymous namespaces are dropped wherever they appear.
// 5. The remaining components are joined with "."; the path, if any, comes
//    first, followed by ".". A '.' or '/' inside a remaining component (as
//    in operator/) becomes '_', so that only the separators above are read
//    by getPackageName.
//
// So app::store::Pool::Get(int) const is app/store.Pool.Get (package
// app/store), main is main, and app::run()::{lambda()#1}::operator()() is
// app.run.{lambda#1}.operator() (package app).
namespace {

struct Component {
  std::string text;
  bool function = false;  // followed by a parameter list
};

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Index just past the group that opens at s[i] ('(', '<', '[' or '{'), or
// s.size() when it does not close. Brackets of the other kinds nest inside;
// '<' and '>' count only for a '<' group and outside parentheses, since
// inside a parameter list or an expression they may be operators.
std::size_t skipGroup(std::string_view s, std::size_t i) {
  const char open = s[i];
  int paren = 0, angle = 0, square = 0, brace = 0;
  for (; i < s.size(); ++i) {
    switch (s[i]) {
      case '(':
        ++paren;
        break;
      case ')':
        --paren;
        break;
      case '[':
        ++square;
        break;
      case ']':
        --square;
        break;
      case '{':
        ++brace;
        break;
      case '}':
        --brace;
        break;
      case '<':
        if (open == '<' && paren == 0) ++angle;
        break;
      case '>':
        if (open == '<' && paren == 0) --angle;
        break;
      default:
        break;
    }
    const bool closed = paren == 0 && angle == 0 && square == 0 && brace == 0;
    if (closed) return i + 1;
  }
  return s.size();
}

// The operator name that starts at s[i] (just after "operator"), appended to
// `text`; returns the index after it.
std::size_t takeOperator(std::string_view s, std::size_t i, std::string& text) {
  static constexpr std::string_view symbols[] = {
      "<=>", "<<=", ">>=", "->*", "()", "[]", "->", "<<", ">>", "<=", ">=", "==", "!=",
      "&&",  "||",  "++",  "--",  "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "+",
      "-",   "*",   "/",   "%",   "^",  "&",  "|",  "~",  "!",  "=",  "<",  ">",  ","};
  for (std::string_view op : symbols) {
    if (s.substr(i).starts_with(op)) {
      text += op;
      return i + op.size();
    }
  }
  // A word operator: new, delete (with "[]"), co_await, a literal suffix or
  // a conversion to a type, which runs up to the parameter list.
  std::size_t j = i;
  while (j < s.size() && s[j] == ' ') ++j;
  text += ' ';
  while (j < s.size() && s[j] != '(') {
    if (s[j] == '<') {
      j = skipGroup(s, j);
      continue;
    }
    if (s[j] == '[' && !s.substr(j).starts_with("[]")) {
      j = skipGroup(s, j);
      continue;
    }
    text += s[j++];
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return j;
}

std::vector<Component> splitName(std::string_view s) {
  for (;;) {
    const auto clone = s.rfind(" [clone ");
    if (clone == std::string_view::npos || s.back() != ']') break;
    s = s.substr(0, clone);
  }
  std::vector<Component> comps;
  Component cur;
  std::size_t i = 0;
  auto reset = [&] {
    comps.clear();
    cur = Component{};
  };
  while (i < s.size()) {
    const char c = s[i];
    if (cur.text.empty() && s.substr(i).starts_with("(anonymous namespace)")) {
      cur.text = "(anonymous namespace)";
      i += std::string_view("(anonymous namespace)").size();
      continue;
    }
    if (cur.text.empty() && s.substr(i).starts_with("operator") &&
        (i + 8 == s.size() || !isIdentChar(s[i + 8]))) {
      cur.text = "operator";
      i = takeOperator(s, i + 8, cur.text);
      continue;
    }
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      comps.push_back(std::move(cur));
      cur = Component{};
      i += 2;
      continue;
    }
    if (c == '<' || c == '[') {
      i = skipGroup(s, i);
      continue;
    }
    if (c == '{') {
      const std::size_t end = skipGroup(s, i);
      for (std::size_t k = i; k < end;) {
        if (s[k] == '(') {
          k = skipGroup(s, k);
        } else {
          cur.text += s[k++];
        }
      }
      i = end;
      continue;
    }
    if (c == '(') {
      i = skipGroup(s, i);
      cur.function = true;
      if (s.substr(i).starts_with("::")) continue;
      break;  // the function's own parameter list: only qualifiers follow
    }
    if (c == ' ' && i + 1 < s.size() && s[i + 1] == '<') {
      ++i;  // "operator< <int>": the space only keeps the two '<' apart
      continue;
    }
    if (c == ' ') {
      // At the outer level a space ends a return type or a prefix such as
      // "non-virtual thunk to"; the name proper starts after it.
      reset();
      ++i;
      continue;
    }
    cur.text += c;
    ++i;
  }
  if (!cur.text.empty()) comps.push_back(std::move(cur));
  return comps;
}

bool startsNamespace(const std::string& t) {
  return !t.empty() && ((t[0] >= 'a' && t[0] <= 'z') || t[0] == '_');
}

}  // namespace

std::string qualifiedName(std::string_view demangled) {
  const std::vector<Component> comps = splitName(demangled);
  std::string path, rest;
  bool inPath = true;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const Component& c = comps[i];
    const bool last = i + 1 == comps.size();
    if (!last && !c.function) {
      if (c.text == "(anonymous namespace)") {
        inPath = false;
        continue;
      }
      if (inPath && c.text == "detail") {
        inPath = false;
        continue;
      }
      if (inPath && startsNamespace(c.text)) {
        if (!path.empty()) path += '/';
        path += c.text;
        continue;
      }
    }
    inPath = false;
    if (!rest.empty()) rest += '.';
    for (char ch : c.text) rest += (ch == '.' || ch == '/') ? '_' : ch;
  }
  if (path.empty() || rest.empty()) return path + rest;
  return path + '.' + rest;
}

}  // namespace orvik::detail
