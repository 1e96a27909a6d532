// How long ago a person last used the keyboard or mouse of this machine's
// interactive session, where the platform can tell.
//
// Windows: GetLastInputInfo, which sees the input of the session the calling
// process runs in (a service in session 0 sees none). Linux: not known (no
// portable interface outside a display server), so nullopt.
#ifndef IDLEWICK_HW_USER_INPUT_H_
#define IDLEWICK_HW_USER_INPUT_H_

#include <optional>

namespace idlewick {

std::optional<double> SecondsSinceUserInput() noexcept;

}  // namespace idlewick

#endif  // IDLEWICK_HW_USER_INPUT_H_
