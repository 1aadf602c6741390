#pragma once
// The handler of every service control code.

#include <cstdint>

void serviceControlHandler(uint32_t code);
