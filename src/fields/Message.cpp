/*
 * Gives a message's text, either stored or rendered on demand into the caller's scratch string,
 * which must then stay alive and unchanged while the view is used.
 */
#include <exception>
#include <string>

#include "orvik/Logger.h"

namespace orvik {

std::string_view Message::Render(std::string& scratch) const noexcept {
  if (!IsDeferred()) return text_;
  return detail::RenderDeferred(deferred_, scratch);
}

namespace detail {

std::string_view RenderDeferred(DeferredText text, std::string& scratch) noexcept {
  try {
    try {
      text.render(text.self, scratch);
    } catch (const std::exception& e) {
      // Assigning drops any partial text the renderer left.
      scratch = std::string("<message not formatted: ") + e.what() + ">";
    } catch (...) {
      scratch = "<message not formatted>";
    }
  } catch (...) {
    scratch.clear();  // no memory even for the note
  }
  return scratch;
}

}  // namespace detail
}  // namespace orvik
