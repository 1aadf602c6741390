#pragma once
// errno values: the system's own text for each. The calls of this back-end
// report errno itself, which is already the C runtime's number that
// fileResultOf() reads, so no code needs mapping here.

#include <string>

// The message for an errno value, without a line end.
std::string systemErrorText(int number);
