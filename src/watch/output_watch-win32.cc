// Windows has no output folder's watch here: the watcher compares every
// file on every export, as certlift does.
#include "watch/output_watch.h"

namespace certlift {

OutputWatch::~OutputWatch() = default;

bool OutputWatch::Start() { return false; }

bool OutputWatch::Untouched(const std::vector<std::string>&) { return false; }

bool OutputWatch::TakeTidy() { return false; }

}  // namespace certlift
