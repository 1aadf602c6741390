#pragma once
// Reading the lines of a download's reply, without their CR LF.

#include <string>

// True for a line that reports a failure: it starts with kErrorLinePrefix.
bool isErrorLine(const std::string& text);

// The libcurl result code in the line of a failed transfer,
// "ERROR 2.7 curl_easy_perform returned N". False for any other line.
bool transferResultCode(const std::string& text, int* code);
