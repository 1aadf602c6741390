#include "platform/posix/system_error.h"

#include <cstring>

std::string systemErrorText(int number) {
    // strerror_r's GNU form may return a static text instead of filling the
    // buffer; either way the result is the message.
    char buffer[256];
    return strerror_r(number, buffer, sizeof buffer);
}
