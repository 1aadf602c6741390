#pragma once
// What the service reads from a package's url and what it shows of one:
// the local file name the package is known by, and the url with its
// credentials hidden for the journal.

#include <cstddef>
#include <string>

#include "platform/files.h"

constexpr size_t kLocalNameCapacity = kPathCapacity;

// The local file name for `url`: its last path segment, percent-decoded, at
// most 258 bytes. Empty when a decoded zero byte comes first.
std::string localNameFromUrl(const char* url);
// True when `name` names a file directly in the working directory.
bool isAcceptableLocalName(const std::string& name);

// `url` with the user name and password of its authority, if any, written
// as "***": "http://***@host/x". For the journal, which never shows them.
std::string redactedUrl(const std::string& url);
// `text` with the user name and password of `url`, raw or percent-decoded,
// written as "***" wherever they stand before an '@' in it: an error line may
// echo a local name taken from a url without a path, which then holds them.
std::string redactedText(const std::string& text, const std::string& url);
