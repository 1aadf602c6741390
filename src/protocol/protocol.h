#pragma once
// What the service and its clients agree on: where the service listens and
// how a reply ends. Header-only, shared by the command server and the client.

#include <cstddef>
#include <cstdint>

constexpr uint16_t kCommandPort = 55569;
constexpr const char* kCommandHost = "127.0.0.1";

// Every request and every reply of the short commands ends with this.
constexpr char kEndOfReply[] = "\r\n\r\n";
constexpr size_t kEndOfReplyLength = sizeof kEndOfReply - 1;
