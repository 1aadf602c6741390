#pragma once
// For the back-ends: file results from the C runtime's error numbers, which
// name the same failures in both C runtimes (ENOENT, EEXIST, EXDEV).

#include "platform/files.h"

// The result for an errno value; 0 is success.
FileResult fileResultOf(int number);

// 0 when a C runtime call that returns 0 on success succeeded, else its errno.
int errnoOfCall(int callResult);
