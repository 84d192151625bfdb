#pragma once

namespace orvane::sys {

// Raises the soft limit on open descriptors to the hard one, as servers
// commonly do: every connection and every parked report holds a descriptor,
// and the usual soft default of 1,024 is reached long before memory is. A
// failure (a system call filter that refuses setrlimit) leaves the limit as
// it was; whoever set it then decides.
void raiseFileLimit();

}  // namespace orvane::sys
