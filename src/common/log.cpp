#include "common/log.h"

namespace brenlow::log {
namespace detail {
// Off until logging is set up: records made before that are dropped.
std::atomic<int> g_threshold{0};
}  // namespace detail

void write(Level, std::string_view, std::string_view) {}

}  // namespace brenlow::log
