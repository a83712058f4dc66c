/*
 * Turns a target's dynamic type into readable text, with its address added where instances must be
 * told apart.
 */
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "orvik/Target.h"

namespace orvik {

std::string TypeName(const Target& target) {
  const char* mangled = typeid(target).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // A name that can't be demangled is returned as it is.
  return (status == 0 && out != nullptr) ? std::string(out.get()) : std::string(mangled);
}

std::string Describe(const Target& target) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(&target));
  return TypeName(target) + "@" + addr;
}

}  // namespace orvik
