#pragma once
// Compiler-specific annotations, in one place so that the rest of the code
// stays portable C++.

#if defined(__GNUC__) || defined(__clang__)
// Lets the compiler check the arguments of a printf-style function against
// its format: `formatIndex` is the format's parameter, `firstArgument` the
// first variadic one (parameters count from 1).
#define VORNICK_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define VORNICK_PRINTF_FORMAT(formatIndex, firstArgument)
#endif
