// Read first in every C++ file of a sanitizer build (-include, see the top
// CMakeLists.txt). Under AddressSanitizer and UndefinedBehaviorSanitizer,
// GCC 12 reports -Wmaybe-uninitialized inside libstdc++'s <functional>,
// where <regex> keeps std::function objects in its automaton's states. The
// header is read here once, with that warning off for its own lines only;
// every warning in the project's own code stays an error.
#pragma once
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#pragma GCC diagnostic pop
