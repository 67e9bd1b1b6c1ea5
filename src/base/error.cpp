/*
 * Joins an error's context texts, outermost first, into one ": "-separated line.
 */
#include "base/error.hpp"

namespace talvenix {

std::string Error::full() const {
  std::string joined;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) joined += ": ";
    joined += chain_[i];
  }
  return joined;
}

}  // namespace talvenix
